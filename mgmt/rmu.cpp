// The library-control page: the changer's element status, MOVE MEDIUM and
// tape operations asked through the page's form fields.
#include "mgmt/rmu.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "core/amem.h"
#include "mgmt/httpd.h"
#include "mgmt/tapetest.h"
#include "mgmt/tcode.h"
#include "routing/maplib.h"

namespace {

// Builds the changer page from READ ELEMENT STATUS data. httpdChangerPage holds the tape lock,
// makes sure chg_index names a changer that is ready, carries out the move or drive operation
// found in the query, and only then reads the element status, so the page shows the state after
// the operation. The option lists, counts and element tables get their descriptors through walk,
// which keeps the bounds checks in one place. driveLun turns a drive number of the form into a
// router LUN by a status read of its own.
constexpr int kResBuf = 8192;
constexpr int kMaxLun = 2047;

// Walks the element status pages: fn(page type, descriptor, descriptor
// length, the page's volume tag flags) for each.
template <typename Fn>
void walk(const UINT8* d, int len, Fn fn) {
    if (len < 8) return;
    // The 24-bit length counts what follows the 8-byte header. Callers pass the buffer size as
    // len, so this field decides where the data ends and len is just the upper limit: 200 reported
    // bytes end at 208 in a larger buffer.
    int bytes = d[5] << 16 | d[6] << 8 | d[7];
    int end = 8 + bytes < len ? 8 + bytes : len;
    for (int page = 8; page + 8 <= end;) {
        int type = d[page];
        int dlen = d[page + 2] << 8 | d[page + 3];
        int pbytes = d[page + 5] << 16 | d[page + 6] << 8 | d[page + 7];
        int pend = page + 8 + pbytes < end ? page + 8 + pbytes : end;
        // The callbacks read up to byte 11 of a descriptor, so shorter ones are passed over. The
        // test also keeps a descriptor length of 0 out of the loop below, which would otherwise
        // not advance.
        if (dlen >= 12)
            for (int e = page + 8; e + dlen <= pend; e += dlen) fn(type, d + e, dlen, d[page + 1]);
        if (pbytes <= 0) break;
        page += 8 + pbytes;
    }
}

// One option per element of type, valued with its address, numbered from 1.
void options(FILE* f, const UINT8* data, int len, int type, const char* what, int selected) {
    int k = 0;
    walk(data, len, [&](int t, const UINT8* x, int, int) {
        if (t != type) return;
        int addr = x[0] << 8 | x[1];
        fprintf(f, "%s", addr == selected ? "<SELECTED OPTION VALUE=" : "<OPTION VALUE=");
        fprintf(f, what, addr, ++k);
    });
}

// The router LUN of the changer's drive n (1..: its data transfer elements
// in address order): the tape device whose identifier the changer reports
// for the element, else the one at the SCSI address it reports on the
// changer's own bus; -1 when neither is known.
int driveLun(int n) {
    if (n < 1) return -1;
    UINT8* buf = static_cast<UINT8*>(ioMalloc(TAPE_BUF_SIZE));
    if (!buf) return -1;
    int r = -1;
    // A result of 2 gets one more try after tapeSenseCheck; success or another failure leaves the
    // loop at once. The buffer is cleared before each try so that no bytes of the first one
    // remain.
    for (int t = 0; t < 2; t++) {
        memset(buf, 0, TAPE_BUF_SIZE);
        r = sendRESIds(buf, TAPE_BUF_SIZE, 4, 0, 128);
        if (r != 2) break;
        tapeSenseCheck();
    }
    int lun = -1, k = 0;
    if (r == 0)
        walk(buf, TAPE_BUF_SIZE, [&](int t, const UINT8* x, int dlen, int tags) {
            // k grows for type 4 descriptors alone, because the type test comes first. With n = 2
            // the first drive makes k 1 and returns, and the second goes on.
            if (t != 4 || ++k != n) return;
            // The identifier follows the 12 fixed bytes and whichever 36-byte volume tags the page
            // flags announce: offset 12 with none, 48 with one, 84 with both.
            int at = 12 + (tags & 0x80 ? 36 : 0) + (tags & 0x40 ? 36 : 0);
            void* dev = nullptr;
            // Byte 3 of the identifier's header is its length. The 4 header bytes and that many
            // more must lie inside this descriptor; otherwise the SCSI address is tried instead.
            if (at + 4 <= dlen && x[at + 3] != 0 && at + 4 + x[at + 3] <= dlen) {
                dev = mapFindDevByIden(1, x[at] & 0x0F, x[at + 1] >> 4 & 3, x[at + 1] & 0x0F, x[at + 3], x + at + 4);
            } else if ((x[6] & 0xB0) == 0x30) {  // id and LUN valid, on the changer's bus
                // The mask takes in the bit for "not on this bus" (0x80) as well as the two valid
                // bits (0x20, 0x10). An address on another bus therefore fails the comparison, as
                // its ID says nothing about the changer's channel.
                MapDevice c;
                if (mapGetDevice(chg_index, &c) >= 0 && c.type == MAP_TYPE_SCSI) {
                    dev = mapFindScsiDev(c.chan, x[7], x[6] & 7);
                    // The address may belong to something other than a tape device (type 1).
                    // Dropping it leaves lun at -1, and the caller then issues no command.
                    if (dev && static_cast<TDEV*>(dev)->DeviceType != 1) dev = nullptr;
                }
            }
            if (dev) lun = mapGetDevLunByHandle(dev);
        });
    ioFree(buf);
    return lun;
}

}  // namespace

extern "C" {

int getElementCount(const UINT8* data, int len, int type, int* first, int* count) {
    *first = *count = -1;
    // The outputs are already -1 here, which matters to httpdChangerPage: it ignores the return
    // value and uses the count as a loop limit. f is the address of the first matching descriptor
    // in the data, not the lowest one.
    int n = 0, f = -1;
    walk(data, len, [&](int t, const UINT8* x, int, int) {
        if (t != type) return;
        if (n++ == 0) f = x[0] << 8 | x[1];
    });
    if (n == 0) {
        if (rmuDebug) printf("Type %d - No Elements\n", type);
        return -1;
    }
    *first = f;
    *count = n;
    return 0;
}

int listElementState(FILE* file, const UINT8* data, int len, int type) {
    int n = 0;
    walk(data, len, [&](int t, const UINT8* x, int, int) {
        if (t != type) return;
        // The heading is printed with the first match, so a type without elements leaves no trace
        // on the page.
        if (n == 0) {
            if (type >= 0 && type <= 4) fprintf(file, "<pre><BR><B>%s</B>\n", elemTypes[type]);
            else fprintf(file, "<pre><BR><B>Type %d</B>\n", type);
        }
        int addr = x[0] << 8 | x[1];
        fprintf(file, "<pre>%4d  [%4d] - ", ++n, addr);
        fprintf(file, x[2] & 1 ? "Full  " : "Empty ");
        if (x[2] & 0x04) fprintf(file, "Exeption: Sense %02xh/%02xh ", x[4], x[5]);
        if (x[9] & 0x08) fprintf(file, "Source %d ", x[10] << 8 | x[11]);
        if (type == 4) fprintf(file, "SCSI Flags %02xh ID %02xh ", x[6], x[7]);
        fprintf(file, "\n");
        // Listing has a side effect: an element whose export or import bit is set becomes
        // tape_export or tape_import. With several such elements the last one listed stays.
        if (x[2] & 0x10) tape_export = addr;
        if (x[2] & 0x20) tape_import = addr;
    });
    return n;
}

int httpdRES(UINT8* buf, int type, int start, int count) {
    int r = -1;
    for (int t = 0; t < 2; t++) {
        // The request is made for TAPE_BUF_SIZE bytes whatever the caller owns, so buf must be at
        // least that large.
        r = sendRES(buf, TAPE_BUF_SIZE, type, start, count);
        if (r != 2) break;
        tapeSenseCheck();
    }
    if (rmuDebug) {
        if (r == 0)
            printf("Type %d - First %d, Elements %d, Length %d\n", type, buf[0] << 8 | buf[1], buf[2] << 8 | buf[3],
                   buf[5] << 16 | buf[6] << 8 | buf[7]);
        else
            printf("Type %d Status %d\n", type, r);
    }
    return r;
}

int setChgIndex(void) {
    // The scan goes upward from LUN 0 and stops at the first device of type 8, whose chgSet result
    // becomes the answer. With two changers the one at the lower LUN is taken.
    for (int lun = 0; lun <= kMaxLun; lun++) {
        TDEV* t = static_cast<TDEV*>(mapGetDeviceFromSsaLun(lun));
        if (t && t->DeviceType == 8) return chgSet(lun);
    }
    return -1;
}

int httpdChangerPage(char* path, int number) {
    // Without the lock there is nothing to release, so this return stays outside the block. Later
    // failures use break and meet at tapeUnlock below.
    if (tapeLock() != 0) return -1;
    int made = -1;
    do {
        if (chg_index < 0 && setChgIndex() != 0) break;
        int ready = -1;
        // Up to six tries, since a positive result may clear with the next one; a negative result
        // ends them early. If none gives 0, no page is made.
        for (int k = 0; k < 6 && ready != 0; k++) {
            ready = tTur(chg_index);
            if (ready < 0) break;
        }
        if (ready != 0) break;
        const char* q = strchr(path, '?');
        if (rmuDebug) {
            printf("Changer Page :%s\n", path);
            printf("Scan for ? returns %p\n", (const void*)q);
        }
        int src = -1, dst = -1, drive = -1, op = -1, count = -1;
        int moved = 2, done = 2;  // 2: nothing asked
        // Both numbers must be present. The empty first option sends "Source=&Destination=", where
        // %d matches nothing, so no move starts; "Source=5&Destination=256" moves from 5 to 256.
        if (q && sscanf(q + 1, "Source=%d&Destination=%d", &src, &dst) == 2) {
            if (rmuDebug) printf("Move %d to %d\n", src, dst);
            moved = mt((char*)"move", src, dst, 0);
            if (rmuDebug) printf("Move returns %d\n", moved);
        } else if (q && sscanf(q + 1, "Drive=%d&Operation=%d&Count=%d", &drive, &op, &count) == 3) {
            // The drive's own LUN; an unknown drive fails untouched.
            int lun = driveLun(drive);
            done = lun >= 0 ? tapeCmdOn(lun, op, count) : -1;
            if (rmuDebug) printf("tapeCmd returns %d\n", done);
        }
        // The operation has already run by now. If the file cannot be opened the caller gets -1,
        // although the medium may have moved.
        FILE* f = httpdOpenTempFile(path, number);
        if (!f) {
            if (rmuDebug) printf("Failed to open temp file\n");
            break;
        }
        httpdMakePageTop(f, "KXR Changer Status");
        fprintf(f, "<BR><H2>KXR Changer Status</H2><HR>\n");
        UINT8* buf = static_cast<UINT8*>(ioMalloc(kResBuf));
        int r = -1;
        if (buf) {
            memset(buf, 0, 64);
            for (int t = 0; t < 2; t++) {
                r = sendRES(buf, kResBuf, 0, 0, 128);
                if (r != 2) break;
                tapeSenseCheck();
            }
            if (rmuDebug) printf("Type %d Status %d\n", 0, r);
        }
        fprintf(f, "</center>");
        // r is still -1 when the buffer could not be allocated, so that case shows the same text
        // as a failed status read. The page counts as made in both.
        if (r != 0) {
            fprintf(f, "Library Not Ready\n");
        } else {
            int len = TAPE_BUF_SIZE;
            int dFirst, dCount;
            getElementCount(buf, len, 4, &dFirst, &dCount);
            fprintf(f, "<FORM>\n<P><B> Move Control</B>\n");
            for (int list = 0; list < 2; list++) {
                int sel = list == 0 ? src : dst;
                fprintf(f, list == 0 ? "  Source <SELECT NAME=\"Source\">" : "  Destination <SELECT NAME=\"Destination\">  ");
                fprintf(f, "<OPTION VALUE=\"\">\n");
                options(f, buf, len, 3, "\"%d\">Mailbox %d\n", sel);
                options(f, buf, len, 4, "\"%d\">Drive %d\n", sel);
                options(f, buf, len, 2, "\"%d\">Slot %d\n", sel);
                fprintf(f, "</SELECT>");
            }
            fprintf(f, "<INPUT TYPE=\"SUBMIT\" VALUE=\"Move Medium\" METHOD=\"Send\"></p>\n");
            fprintf(f, "</FORM>\n");
            if (moved != 2) {
                fprintf(f, "<p>Move from %d to %d - ", src, dst);
                fprintf(f, moved == 0 ? "Success\n</p>" : "Failed\n</p>");
            }
            fprintf(f, "<FORM>\n<P><B> Drive Control</B>\n");
            fprintf(f, "  Source <SELECT NAME=\"Drive\">");
            // The values are drive numbers from 1, the numbering driveLun resolves, and not
            // element addresses. A dCount of -1 gives an empty list.
            for (int k = 1; k <= dCount; k++) fprintf(f, "<OPTION VALUE=\"%d\">Drive %d\n", k, k);
            fprintf(f, "</SELECT>");
            fprintf(f, "  Operation <SELECT NAME=\"Operation\">  \n");
            for (int k = 0; k < 16; k++)
                fprintf(f, "<OPTION VALUE=\"%d\">%6s - %s\n", tape_op_list[k].opcode, tape_op_list[k].name,
                        tape_op_list[k].help);
            fprintf(f, "</SELECT>");
            fprintf(f, "  Count <SELECT NAME=\"Count\">");
            for (int k = 0; k < 32; k++) fprintf(f, "<OPTION VALUE=\"%d\">%d\n", k, k);
            fprintf(f, "</SELECT>");
            fprintf(f, "<INPUT TYPE=\"SUBMIT\" VALUE=\"Command\" METHOD=\"Send\"></p>\n");
            fprintf(f, "</FORM>\n");
            if (done != 2) {
                const char* name = "?";
                // The table ends at a negative opcode. An operation number that is not in it keeps
                // the name "?".
                for (const TapeOp* o = tape_op_list; o->opcode >= 0; o++)
                    if (o->opcode == op) name = o->name;
                fprintf(f, "<p>Command Status: Drive %d - %s : Count %d ", drive, name, count);
                fprintf(f, done == 0 ? "Success\n" : "Failed\n");
            }
            for (int type : {1, 3, 4, 2}) listElementState(f, buf, len, type);
        }
        httpdMakePageBottom(f);
        fclose(f);
        if (buf) ioFree(buf);
        made = 0;
    } while (false);
    tapeUnlock();
    return made;
}

}  // extern "C"
