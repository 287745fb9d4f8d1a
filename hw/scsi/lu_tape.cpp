// The sequential-access logical unit: a tape drive with fixed and
// variable blocks, filemarks and setmarks, spacing and locating, early
// warning and end of medium, buffered mode with deferred errors, densities
// and the drive's mode pages, on a cartridge that persists as a file.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "hw/scsi/lu_common.h"
#include "hw/scsi/lu_medium.h"

namespace {

// Largest block length that fits the 24-bit length fields of the CDBs and of the mode block
// descriptor. blockLimits reports it to the host and select checks against it.
const UINT32 MAX_BLOCK = 0xFFFFFF;  // READ BLOCK LIMITS
const UINT32 MIN_BLOCK = 1;

// One row of the density table. densitySupport turns each row into a descriptor, and select
// accepts a density code only when a row has it.
struct Density {
    UINT8 code;
    UINT32 bpmm, capacityMB;
    UINT16 width, tracks;
    const char* name;
    const char* desc;
};
const Density densities[] = {
    {0x40, 4880, 100000, 127, 384, "U-18", "Ultrium 1/8T"},
    {0x42, 7398, 200000, 127, 512, "U-28", "Ultrium 2/8T"},
};

// The drive's own state, hung on lu->priv and changed under the unit's lock. A non-null m belongs
// to the drive until unload or destroy frees it or luTapeEject hands it out. Data records,
// filemarks and setmarks each take one index in pos, which stays within 0 to recs.size().
struct Tape {
    LuTapeMedium* m;
    size_t pos;       // index of the next record (recs.size(): end of data)
    // Kept apart from m because an unload command leaves the cartridge in the drive: m stays set
    // while loaded goes to 0, and ready then refuses medium access.
    int loaded;       // threaded and ready (a cartridge that is in but unloaded is not)
    UINT32 bs;        // fixed block length, 0 variable
    UINT32 bsPowerOn;
    UINT8 density;
    int buffered, speed;
    int writeProtect;
    // Passed to luMediumOpen, which uses it only when it makes an image. An existing image brings
    // the capacity from its own header.
    UINT64 capacity;  // for new media
    char file[256];
};

Tape* T(HwLu* lu) { return (Tape*)lu->priv; }
const Tape* T(const HwLu* lu) { return (const Tape*)lu->priv; }

UINT32 be24(const UINT8* p) { return (UINT32)p[0] << 16 | (UINT32)p[1] << 8 | p[2]; }
// Sign-extends the 24-bit count of SPACE: 0xFFFFFE has bit 23 set, becomes 0xFFFFFFFE and reads as
// -2.
INT32 sbe24(const UINT8* p) {
    UINT32 v = be24(p);
    return (INT32)(v & 0x800000 ? v | 0xFF000000 : v);
}

// The used-byte count past which writes report early warning: the last 2% of the capacity, but at
// least 64 KiB. A 1 MiB cartridge has 1048576 / 50 = 20971, so 65536 applies and the warning
// starts after 983040 bytes. At a capacity of 64 KiB or less the result is 0 and the first record
// already warns.
UINT64 earlyWarning(const LuTapeMedium* m) {
    UINT64 ew = std::max<UINT64>(m->capacity / 50, 65536);
    return m->capacity > ew ? m->capacity - ew : 0;
}

// Whether setmarks are reported to the host, read afresh from the device configuration page so
// that a MODE SELECT takes effect at the next command. Without that page they are not.
bool rsmk(HwLu* lu) {
    LuPage* p = luPage(lu, 0x10);
    return p && (p->cur[8] & 0x20);
}

// The missing cartridge is tested first, because loaded is 0 in that case too and the host would
// be told to load a drive that is empty.
int ready(HwLu* lu, HwLuTask* t) {
    Tape* d = T(lu);
    if (!d->m) return luCheck(t, HW_LU_NOT_READY, 0x3A, 0x00);        // MEDIUM NOT PRESENT
    if (!d->loaded) return luCheck(t, HW_LU_NOT_READY, 0x04, 0x02);   // INITIALIZING COMMAND REQUIRED
    return 0;
}

// ---- reading and spacing

// Reads (or, with out NULL, verifies) up to `count` blocks or one variable
// record into the answer; sets the sense of what stopped it.
void readCmd(HwLu* lu, HwLuTask* t, bool verify) {
    Tape* d = T(lu);
    const UINT8* c = t->cdb;
    // Bit 1 of byte 1 has two meanings: in a read it suppresses the report of a wrong length, in a
    // verify it asks for a byte compare, which is refused.
    bool fixed = c[1] & 0x01, sili = !verify && (c[1] & 0x02);
    if (verify && (c[1] & 0x02)) return (void)luBadField(t, 1, 1, 1);  // no byte compare
    if (fixed && sili) return (void)luBadField(t, 1, 1, 1);
    if (ready(lu, t)) return;
    UINT32 len = be24(c + 2);
    if (fixed && !d->bs) return (void)luBadField(t, 1, 1, 0);
    if (!len) return luGood(t);
    // The product is taken in 64 bits, since a 24-bit count times a 24-bit block length overflows
    // 32. The 64 MiB limit below then makes the casts to UINT32 lossless.
    UINT64 total = fixed ? (UINT64)len * d->bs : len;
    if (total > 64u << 20) return (void)luBadField(t, 1, 2, -1);
    std::vector<UINT8> tmp;
    UINT8* buf = nullptr;
    if (!verify) {
        buf = luBuffer(t, (UINT32)total);
        if (!buf) return;
    } else {
        // A verify needs only room for one record at a time. At least one byte is kept so that
        // data() is a real address in variable mode, where bs is 0.
        tmp.resize(std::max<UINT32>(d->bs, 1));
    }
    LuTapeMedium* m = d->m;
    UINT32 moved = 0, blocks = 0, want = fixed ? len : 1;
    // A key of -1 means nothing stopped the loop. Zero cannot serve for that, because NO SENSE is
    // itself reported for marks and wrong lengths.
    int key = -1, asc = 0, ascq = 0, flags = 0;
    INT32 info = 0;
    while (blocks < want) {
        if (d->pos >= m->recs.size()) {
            key = HW_LU_BLANK_CHECK, asc = 0x00, ascq = 0x05;  // END-OF-DATA DETECTED
            // In fixed mode the information field counts blocks not read: 10 wanted and 4 read
            // gives 6. In variable mode it is the whole requested length.
            info = fixed ? (INT32)(want - blocks) : (INT32)len;
            break;
        }
        UINT64 bad;
        // Injected faults are matched by record index, the same number READ POSITION reports. The
        // position moves past the bad record, so the next read goes on behind it.
        if (luMediumFault(lu, d->pos, 1, &bad)) {
            key = HW_LU_MEDIUM_ERROR, asc = 0x11, ascq = 0x00;
            info = fixed ? (INT32)(want - blocks) : (INT32)len;
            d->pos++;
            break;
        }
        const LuTapeRec& r = m->recs[d->pos];
        if (r.type != LU_REC_DATA) {
            if (r.type == LU_REC_SETMARK && !rsmk(lu)) {
                d->pos++;  // setmarks are not reported: passed over
                continue;
            }
            // The position ends up behind the mark before the stop is reported, so repeating the
            // read continues with the next file instead of meeting the same mark.
            d->pos++;
            key = HW_LU_NO_SENSE, asc = 0x00, ascq = r.type == LU_REC_FILEMARK ? 0x01 : 0x03;
            flags = 0x80;  // FILEMARK (also for a setmark)
            info = fixed ? (INT32)(want - blocks) : (INT32)len;
            break;
        }
        UINT32 want1 = fixed ? d->bs : len;
        // A record longer than the request is cut to it, and the rest is not returned by a later
        // read because pos moves on a whole record. Each pass adds at most want1 bytes, so moved
        // cannot outgrow the buffer of total bytes.
        UINT32 n = std::min(r.len, want1);
        UINT8* dst = verify ? tmp.data() : buf + moved;
        if (verify && n > tmp.size()) tmp.resize(n), dst = tmp.data();
        if (luMediumRead(m, d->pos, dst, n) != 0) {
            key = HW_LU_MEDIUM_ERROR, asc = 0x11, ascq = 0x00;
            info = fixed ? (INT32)(want - blocks) : (INT32)len;
            break;
        }
        d->pos++;
        if (!verify) moved += n;
        if (r.len != want1) {
            // Only a short record in variable mode can be passed over silently. One longer than
            // the request is still reported, even with the suppress bit set.
            if (!fixed && r.len < want1 && sili) {
                blocks++;
                break;
            }
            key = HW_LU_NO_SENSE, asc = 0x00, ascq = 0x00;
            flags = 0x20;  // ILI
            // The mismatched block is not counted in fixed mode: 10 wanted, three good and a short
            // fourth gives 7, although the fourth's bytes are sent. In variable mode the
            // difference is signed: 1000 asked of a 600-byte record gives 400, of a 1500-byte
            // record -500.
            info = fixed ? (INT32)(want - blocks) : (INT32)len - (INT32)r.len;
            break;
        }
        blocks++;
    }
    if (!verify) {
        t->stream = 0;
        t->len = t->left = moved;
        t->phase = moved ? HW_LU_DATA_IN : HW_LU_STATUS;
    }
    t->status = HW_LU_GOOD;
    if (key >= 0) {
        luCheckInfo(t, key, asc, ascq, (UINT32)info, flags);
        if (!verify) {
            // Set again after the sense, so that the bytes read before the stop still go to the
            // host ahead of the CHECK CONDITION.
            t->len = t->left = moved;
            t->phase = moved ? HW_LU_DATA_IN : HW_LU_STATUS;
        }
    } else if (verify) {
        luGood(t);
    }
}

// SPACE: codes 0 blocks, 1 filemarks, 2 sequential filemarks, 3 end of
// data, 4 setmarks, 5 sequential setmarks.
void spaceCmd(HwLu* lu, HwLuTask* t) {
    Tape* d = T(lu);
    int code = t->cdb[1] & 0x07;
    INT32 count = sbe24(t->cdb + 2);
    if (code > 5) return (void)luBadField(t, 1, 1, 2);
    if (ready(lu, t)) return;
    LuTapeMedium* m = d->m;
    size_t n = m->recs.size();
    bool marksAreSet = code == 4 || code == 5;
    UINT8 mark = marksAreSet ? LU_REC_SETMARK : LU_REC_FILEMARK;
    if (code == 3) {
        d->pos = n;
        return luGood(t);
    }
    // A count of zero moves nothing, but only after ready has passed. Code 3 is handled earlier
    // because it ignores the count.
    if (!count) return luGood(t);
    auto stopAt = [&](int key, int asc, int ascq, INT32 residue, int flags) {
        luCheckInfo(t, key, asc, ascq, (UINT32)residue, flags);
    };
    if (code == 2 || code == 5) {  // count consecutive marks
        if (count < 0) {
            // Negating is safe here: a 24-bit count goes no lower than -8388608.
            INT32 want = -count;
            // Tries each record before the position as the last mark of a run and counts backwards
            // from it. Any other record breaks the run, setmarks included even when they are not
            // reported.
            for (size_t i = d->pos; i-- > 0;) {
                INT32 run = 0;
                size_t j = i;
                while (run < want && m->recs[j].type == mark) {
                    run++;
                    // The index is unsigned, so the count has to stop at record 0 rather than step
                    // below it.
                    if (!j) break;
                    j--;
                }
                if (run == want) {
                    // Lands on the beginning side of the run. With records D F D F F D, position 6
                    // and count -2, the run ends at i = 4 and the position becomes 4 + 1 - 2 = 3,
                    // the first of the two marks.
                    d->pos = i + 1 - (size_t)want;
                    return luGood(t);
                }
            }
            d->pos = 0;
            return stopAt(HW_LU_NO_SENSE, 0x00, 0x04, 0, 0x40);
        }
        // The forward search ends behind the run: in D F D F F D from 0 with count 2, the single
        // mark at 1 is not enough, the run starts at i = 3 and the position becomes 5.
        for (size_t i = d->pos; i < n; i++) {
            INT32 run = 0;
            while (i + (size_t)run < n && m->recs[i + (size_t)run].type == mark && run < count) run++;
            if (run == count) {
                d->pos = i + (size_t)run;
                return luGood(t);
            }
        }
        d->pos = n;
        return stopAt(HW_LU_BLANK_CHECK, 0x00, 0x05, 0, 0);
    }
    bool blocks = code == 0;
    INT32 done = 0, want = count < 0 ? -count : count;
    if (count > 0) {
        while (done < want) {
            if (d->pos >= n) return stopAt(HW_LU_BLANK_CHECK, 0x00, 0x05, want - done, 0);
            const LuTapeRec& r = m->recs[d->pos];
            // Advancing before the type is looked at leaves the position behind a mark that stops
            // the command. Spacing 4 blocks from 0 over D D F D stops at position 3 with a residue
            // of 2.
            d->pos++;
            if (blocks) {
                if (r.type == LU_REC_DATA) {
                    done++;
                } else if (r.type == LU_REC_FILEMARK || rsmk(lu)) {
                    return stopAt(HW_LU_NO_SENSE, 0x00, r.type == LU_REC_FILEMARK ? 0x01 : 0x03, want - done, 0x80);
                }
            } else if (r.type == mark) {
                // Data records are passed over without counting when spacing by marks. Filemarks
                // are likewise passed over when setmarks are wanted, while a reported setmark
                // stops a search for filemarks.
                done++;
            } else if (!marksAreSet && r.type == LU_REC_SETMARK && rsmk(lu)) {
                return stopAt(HW_LU_NO_SENSE, 0x00, 0x03, want - done, 0x80);
            }
        }
        return luGood(t);
    }
    while (done < want) {
        if (d->pos == 0) return stopAt(HW_LU_NO_SENSE, 0x00, 0x04, want - done, 0x40);  // BEGINNING-OF-PARTITION
        // Going backwards, the record next to be crossed is the one before the position, which the
        // test above has shown to exist.
        const LuTapeRec& r = m->recs[d->pos - 1];
        if (blocks) {
            if (r.type != LU_REC_DATA && (r.type == LU_REC_FILEMARK || rsmk(lu)))
                // Stops on the beginning side of the mark.
                return (void)(d->pos--, stopAt(HW_LU_NO_SENSE, 0x00, r.type == LU_REC_FILEMARK ? 0x01 : 0x03,
                                               want - done, 0x80));
            // A setmark that is not reported is crossed here too, but does not count as a block.
            d->pos--;
            if (r.type == LU_REC_DATA) done++;
        } else {
            d->pos--;
            if (r.type == mark)
                done++;
            else if (!marksAreSet && r.type == LU_REC_SETMARK && rsmk(lu))
                return stopAt(HW_LU_NO_SENSE, 0x00, 0x03, want - done, 0x80);
        }
    }
    luGood(t);
}

// ---- writing

// The sense of a write that met the end of the medium, or of a failed
// write: at once, or, in buffered mode, as a deferred error.
void writeFailed(HwLu* lu, HwLuTask* t, int key, int asc, int ascq, UINT32 info, int flags) {
    // The sense is built on the task first, since the deferred path takes it from t->sense.
    luCheckInfo(t, key, asc, ascq, info, flags);
    if (T(lu)->buffered && (key == HW_LU_MEDIUM_ERROR || key == HW_LU_HARDWARE_ERROR)) {
        // The command had been answered GOOD from the buffer: the error
        // comes with the next command. The end of the medium is known
        // before the data is taken, so it is told at once.
        luDeferred(lu, t->initiator, t->sense);
        // Ends the command GOOD only after the sense has been handed over. Setting the status
        // earlier would put the deferred error at risk.
        luGood(t);
    }
}

// Writes `count` records of len bytes from data (marks: data NULL). Returns
// the number written; sets the status.
UINT32 writeRecords(HwLu* lu, HwLuTask* t, UINT8 type, const UINT8* data, UINT32 len, UINT32 count, bool fixed) {
    Tape* d = T(lu);
    LuTapeMedium* m = d->m;
    // A write ends the tape where it happens: whatever lay from the position on is dropped first,
    // so each append below lands at the position. At the end of data this does nothing.
    if (luMediumTruncate(m, d->pos) != 0) {
        writeFailed(lu, t, HW_LU_MEDIUM_ERROR, 0x0C, 0x00, count, 0);
        return 0;
    }
    UINT64 ew = earlyWarning(m);
    UINT32 done = 0;
    for (; done < count; done++) {
        // Both sides leave out the 16-byte image header, but each record's 5-byte header counts,
        // so a filemark also uses up capacity.
        UINT64 used = luMediumUsed(m, m->recs.size());
        if (used + 5 + (type == LU_REC_DATA ? len : 0) > m->capacity) {
            // Physical end: nothing more fits.
            writeFailed(lu, t, HW_LU_VOLUME_OVERFLOW, 0x00, 0x02, fixed || type != LU_REC_DATA ? count - done : len,
                        0x40);
            return done;
        }
        UINT64 bad;
        // The index tested is the one the new record would get, so a fault set at a position hits
        // writes and reads of it alike.
        if (luMediumFault(lu, m->recs.size(), 1, &bad)) {
            writeFailed(lu, t, HW_LU_MEDIUM_ERROR, 0x0C, 0x00, fixed || type != LU_REC_DATA ? count - done : len, 0);
            return done;
        }
        if (luMediumAppend(m, type, data ? data + (size_t)done * len : nullptr, type == LU_REC_DATA ? len : 0) != 0) {
            writeFailed(lu, t, HW_LU_MEDIUM_ERROR, 0x0C, 0x00, fixed || type != LU_REC_DATA ? count - done : len, 0);
            return done;
        }
        // Moved after every record, so that a failure part way leaves the position behind the last
        // record that reached the medium.
        d->pos = m->recs.size();
    }
    // Tested once after the loop: a command that crosses the warning point still writes all its
    // records, and the residue is therefore 0.
    if (luMediumUsed(m, m->recs.size()) > ew)
        // Early warning: everything was written; the host hears of the end.
        luCheckInfo(t, HW_LU_NO_SENSE, 0x00, 0x02, 0, 0x40);
    else
        luGood(t);
    return done;
}

// Checks the command and asks for its data; the records are written when dataOut or dataOutFrom
// runs. Medium and write protection are tested before any data is taken.
void writeCmd(HwLu* lu, HwLuTask* t) {
    Tape* d = T(lu);
    const UINT8* c = t->cdb;
    bool fixed = c[1] & 0x01;
    if (ready(lu, t)) return;
    if (d->writeProtect) return (void)luCheck(t, HW_LU_DATA_PROTECT, 0x27, 0x00);
    UINT32 len = be24(c + 2);
    if (fixed && !d->bs) return (void)luBadField(t, 1, 1, 0);
    if (!fixed && len > MAX_BLOCK) return (void)luBadField(t, 1, 2, -1);
    if (!len) return luGood(t);
    UINT64 total = fixed ? (UINT64)len * d->bs : len;
    if (total > 64u << 20) return (void)luBadField(t, 1, 2, -1);
    // The result needs no test, since luCollect sets the status itself when it finds no memory.
    luCollect(t, (UINT32)total);
}

void writeMarks(HwLu* lu, HwLuTask* t) {
    Tape* d = T(lu);
    if (ready(lu, t)) return;
    if (d->writeProtect) return (void)luCheck(t, HW_LU_DATA_PROTECT, 0x27, 0x00);
    UINT32 n = be24(t->cdb + 2);
    if (!n) return luGood(t);  // flushes the buffer: it is always on the medium
    // Passing fixed as true makes the residue of a failed command a count of marks.
    writeRecords(lu, t, (t->cdb[1] & 0x02) ? LU_REC_SETMARK : LU_REC_FILEMARK, nullptr, 0, n, true);
}

// ---- positions

void readPosition(HwLu* lu, HwLuTask* t) {
    // Positions are record indexes with marks included, the same numbering LOCATE takes, so a host
    // can save one and return to it.
    Tape* d = T(lu);
    int sa = t->cdb[1] & 0x1F;
    if (sa != 0 && sa != 1 && sa != 6 && sa != 8) return (void)luBadField(t, 1, 1, 4);
    if (ready(lu, t)) return;
    LuTapeMedium* m = d->m;
    bool bop = d->pos == 0, eop = luMediumUsed(m, d->pos) > earlyWarning(m);
    UINT8 a[32] = {};
    if (sa == 0 || sa == 1) {
        a[0] = (UINT8)((bop ? 0x80 : 0) | (eop ? 0x40 : 0));
        bfPutBe32(a + 4, (UINT32)d->pos);
        // First and last location are equal because no blocks wait in a buffer.
        bfPutBe32(a + 8, (UINT32)d->pos);
        return luDataIn(t, a, 20, 20);
    }
    UINT64 files = 0, sets = 0;
    // File and set numbers are not stored anywhere; they are counted from the beginning of the
    // tape, so the cost grows with the position.
    for (size_t i = 0; i < d->pos; i++) {
        files += m->recs[i].type == LU_REC_FILEMARK;
        sets += m->recs[i].type == LU_REC_SETMARK;
    }
    if (sa == 6) {
        a[0] = (UINT8)((bop ? 0x80 : 0) | (eop ? 0x40 : 0));
        // The long form has 8-byte fields. Only their low halves are filled, at 12, 20 and 28, and
        // the zeroed array supplies the high halves.
        bfPutBe32(a + 12, (UINT32)d->pos);
        bfPutBe32(a + 20, (UINT32)files);
        bfPutBe32(a + 28, (UINT32)sets);
        return luDataIn(t, a, 32, 32);
    }
    // Extended form.
    a[0] = (UINT8)((bop ? 0x80 : 0) | (eop ? 0x40 : 0));
    bfPutBe16(a + 2, 28);
    bfPutBe32(a + 16, (UINT32)d->pos);
    bfPutBe32(a + 24, (UINT32)d->pos);
    luDataIn(t, a, 32, bfGetBe16(t->cdb + 7));
}

void locateCmd(HwLu* lu, HwLuTask* t) {
    Tape* d = T(lu);
    const UINT8* c = t->cdb;
    if ((c[1] & 0x02) && c[8]) return (void)luBadField(t, 1, 8, -1);  // one partition only
    if (ready(lu, t)) return;
    UINT32 to = bfGetBe32(c + 3);
    // The index equal to recs.size() is valid and means the end of data. Anything beyond it leaves
    // the drive there and reports BLANK CHECK.
    if (to > d->m->recs.size()) {
        d->pos = d->m->recs.size();
        return (void)luCheck(t, HW_LU_BLANK_CHECK, 0x00, 0x05);
    }
    d->pos = to;
    luGood(t);
}

void densitySupport(HwLu* lu, HwLuTask* t) {
    Tape* d = T(lu);
    const UINT8* c = t->cdb;
    if ((c[1] & 0x01) && !d->m) return (void)luCheck(t, HW_LU_NOT_READY, 0x3A, 0x00);
    if (c[1] & 0x02) return (void)luBadField(t, 1, 1, 1);  // medium type reports
    // Four header bytes, filled in once the descriptors are behind them.
    std::vector<UINT8> a(4);
    for (const Density& den : densities) {
        UINT8 e[52] = {};
        e[0] = e[1] = den.code;
        e[2] = (UINT8)(0x80 | (den.code == d->density ? 0x20 : 0));  // WRTOK, DEFLT
        e[5] = (UINT8)(den.bpmm >> 16);
        e[6] = (UINT8)(den.bpmm >> 8);
        e[7] = (UINT8)den.bpmm;
        bfPutBe16(e + 8, den.width);
        bfPutBe16(e + 10, den.tracks);
        bfPutBe32(e + 12, den.capacityMB);
        luPadCopy(e + 16, "LTO-CVE", 8);
        luPadCopy(e + 24, den.name, 8);
        luPadCopy(e + 32, den.desc, 20);
        a.insert(a.end(), e, e + 52);
    }
    // The length field does not count itself: two descriptors of 52 bytes and the 4-byte header
    // make 108, so it says 106. The allocation length may cut the answer but does not change this
    // number.
    bfPutBe16(a.data(), (UINT16)(a.size() - 2));
    luDataIn(t, a.data(), (UINT32)a.size(), bfGetBe16(c + 7));
}

// Answers without a cartridge, since the limits belong to the drive.
void blockLimits(HwLu* lu, HwLuTask* t) {
    (void)lu;
    UINT8 a[6] = {0, (UINT8)(MAX_BLOCK >> 16), (UINT8)(MAX_BLOCK >> 8), (UINT8)MAX_BLOCK, 0, MIN_BLOCK};
    luDataIn(t, a, 6, 6);
}

// Builds each page's defaults in p and its changeable bits in m. Both are cleared between pages,
// or bits of one page would leak into the next. A page whose mask stays zero offers the host
// nothing to change.
void addPages(HwLu* lu) {
    UINT8 p[LU_PAGE_MAX], m[LU_PAGE_MAX];
    memset(p, 0, sizeof p);
    memset(m, 0, sizeof m);
    p[0] = 0x01;  // read-write error recovery
    p[3] = 5;
    p[8] = 5;
    m[2] = 0x04;  // TB...
    luAddPage(lu, p, m, 12);
    memset(p, 0, sizeof p);
    memset(m, 0, sizeof m);
    p[0] = 0x02;  // disconnect-reconnect
    for (int i = 2; i < 16; i++) m[i] = 0xFF;
    luAddPage(lu, p, m, 16);
    memset(p, 0, sizeof p);
    memset(m, 0, sizeof m);
    p[0] = 0x0A;  // control
    luAddPage(lu, p, m, 12);
    memset(p, 0, sizeof p);
    memset(m, 0, sizeof m);
    p[0] = 0x0F;  // data compression
    p[2] = 0xC0;  // DCE, DCC
    p[3] = 0x80;  // DDE
    bfPutBe32(p + 4, 0x00000001);
    bfPutBe32(p + 8, 0x00000001);
    m[2] = 0x80;
    m[3] = 0x80;
    luAddPage(lu, p, m, 16);
    memset(p, 0, sizeof p);
    memset(m, 0, sizeof m);
    p[0] = 0x10;  // device configuration
    p[4] = p[5] = 0x40;  // buffer full and empty ratios
    bfPutBe16(p + 6, 100);
    p[8] = 0x40;  // BIS
    p[10] = 0x18; // EEG, SEW
    p[14] = 0x01; // default compression
    m[4] = m[5] = 0xFF;
    m[6] = m[7] = 0xFF;
    m[8] = 0x21;  // RSmk, REW
    m[10] = 0x08; // SEW
    // This bit is what lets a host turn on the setmark reports that rsmk looks up; the default of
    // byte 8 leaves them off.
    m[11] = m[12] = m[13] = 0xFF;
    m[14] = 0xFF;
    luAddPage(lu, p, m, 16);
    memset(p, 0, sizeof p);
    memset(m, 0, sizeof m);
    p[0] = 0x11;  // medium partition
    p[4] = 0x10;  // partition sizes in MB (PSUM)
    p[5] = 0x03;  // medium format recognition
    luAddPage(lu, p, m, 10);
}

// ---- slots

int init(HwLu* lu, const HwLuConfig* cfg, const char* stateDir) {
    (void)stateDir;
    // The parentheses zero the whole record, so the drive starts empty, at position 0 and not
    // loaded.
    Tape* d = new Tape();
    d->bs = d->bsPowerOn = cfg->blockSize;
    d->density = densities[1].code;
    d->buffered = 1;
    d->writeProtect = cfg->writeProtect;
    // The configured size is in 512-byte units; without one a new cartridge gets 64 MiB.
    d->capacity = cfg->blocks ? cfg->blocks * 512 : 64ULL << 20;
    snprintf(d->file, sizeof d->file, "%s", cfg->file);
    lu->priv = d;
    if (cfg->loaded) {
        char path[512];
        luPath(lu, cfg->file, path, sizeof path);
        if (!(d->m = luMediumOpen(path, d->capacity))) {
            // errno is saved across the delete, because the caller reads the reason for the failed
            // open from it.
            int e = errno;
            delete d;
            errno = e;
            return -1;
        }
        d->loaded = 1;
    }
    addPages(lu);
    return 0;
}

void destroy(HwLu* lu) {
    // Freeing accepts an empty drive, and for a file image it also cuts off stale bytes behind the
    // last record.
    luMediumFree(T(lu)->m);
    delete T(lu);
}

// Returns 1 once the command has a status or a data phase, errors included. An operation code not
// listed returns 0 and goes to the shared commands.
int command(HwLu* lu, HwLuTask* t) {
    Tape* d = T(lu);
    const UINT8* c = t->cdb;
    switch (c[0]) {
    case 0x08: readCmd(lu, t, false); return 1;
    case 0x13: readCmd(lu, t, true); return 1;  // VERIFY(6)
    case 0x0A: writeCmd(lu, t); return 1;
    case 0x10: writeMarks(lu, t); return 1;
    case 0x11: spaceCmd(lu, t); return 1;
    case 0x01:  // REWIND
        if (ready(lu, t)) return 1;
        d->pos = 0;
        luGood(t);
        return 1;
    case 0x2B: locateCmd(lu, t); return 1;
    case 0x34: readPosition(lu, t); return 1;
    case 0x05: blockLimits(lu, t); return 1;
    case 0x44: densitySupport(lu, t); return 1;
    case 0x19:  // ERASE: from here to the end
        if (ready(lu, t)) return 1;
        if (d->writeProtect) return luCheck(t, HW_LU_DATA_PROTECT, 0x27, 0x00), 1;
        // Dropping the records is the whole erase. The position stays where it was, which is now
        // the end of data.
        if (luMediumTruncate(d->m, d->pos) != 0) return luCheck(t, HW_LU_MEDIUM_ERROR, 0x0C, 0x00), 1;
        luGood(t);
        return 1;
    case 0x04:  // FORMAT MEDIUM
        if (ready(lu, t)) return 1;
        // Formatting is only taken at the beginning of the tape, and it is refused before write
        // protection is looked at.
        if (d->pos) return luIllegal(t, 0x3B, 0x0C), 1;  // POSITION PAST BEGINNING OF MEDIUM
        if (d->writeProtect) return luCheck(t, HW_LU_DATA_PROTECT, 0x27, 0x00), 1;
        if (bfGetBe16(c + 3)) return luBadField(t, 1, 3, -1), 1;
        luMediumTruncate(d->m, 0);
        luGood(t);
        return 1;
    case 0x1B:  // LOAD UNLOAD
        // ready is not used here: it would refuse the unloaded cartridge that this command has to
        // load.
        if (!d->m) return luCheck(t, HW_LU_NOT_READY, 0x3A, 0x00), 1;
        if (c[4] & 0x01) {
            d->loaded = 1;
            if (!(c[4] & 0x04)) d->pos = 0;
            else d->pos = d->m->recs.size();  // EOT: to the end of data
        } else {
            // An unload is refused while any initiator prevents removal, unless the hold bit
            // (0x08) is set. The cartridge stays in the drive either way.
            if (lu->prevent && !(c[4] & 0x08)) return luIllegal(t, 0x53, 0x02), 1;
            d->pos = 0;
            d->loaded = 0;
        }
        luGood(t);
        return 1;
    case 0x0F:  // READ REVERSE
    case 0x14:  // RECOVER BUFFERED DATA: the buffer is always written out
        if (ready(lu, t)) return 1;
        luIllegal(t, 0x20, 0x00);
        // Has to follow luIllegal, since it adds to a sense already set. The value marks the field
        // pointer as valid and pointing into the CDB, at byte 0, the operation code.
        luSenseKeySpecific(t, 0xC00000);
        return 1;
    }
    return 0;
}

// Writes a WRITE command's data, either straight from the port's bytes or, through dataOut, from
// t->buf. The data is on the medium when writeRecords returns, so the port's bytes are not needed
// after the call.
void dataOutFrom(HwLu* lu, HwLuTask* t, const UINT8* data) {
    bool fixed = t->cdb[1] & 0x01;
    if (fixed) {
        // The block length is the one the command was taken with: a MODE
        // SELECT since may have changed the drive's.
        UINT32 n = be24(t->cdb + 2);
        // The block length is recovered from the collected size: 4096 bytes for 8 blocks gives
        // 512. The division is safe because writeCmd answers a count of zero without collecting
        // data.
        writeRecords(lu, t, LU_REC_DATA, data, t->len / n, n, true);
    } else
        writeRecords(lu, t, LU_REC_DATA, data, t->len, 1, false);
}

void dataOut(HwLu* lu, HwLuTask* t) { dataOutFrom(lu, t, t->buf); }

// Only a power cycle rewinds and restores the block length and buffered mode. Any other reset
// leaves the position and the mode settings alone.
void reset(HwLu* lu, int powerOn) {
    Tape* d = T(lu);
    if (powerOn) {
        d->pos = 0;
        d->bs = d->bsPowerOn;
        d->buffered = 1;
    }
}

// Packs write protection in bit 7, the buffered mode in bits 4 to 6 and the speed in the low four.
// An unprotected drive in buffered mode at speed 0 gives 0x10.
UINT8 devSpecific(HwLu* lu) {
    Tape* d = T(lu);
    return (UINT8)((d->writeProtect ? 0x80 : 0) | (d->buffered & 7) << 4 | (d->speed & 0xF));
}

// The block count in bytes 1 to 3 stays 0. The length is big-endian in bytes 5 to 7, so 512 reads
// 00 02 00 and variable mode reads as zeros.
void blockDesc(HwLu* lu, UINT8* b) {
    Tape* d = T(lu);
    memset(b, 0, 8);
    b[0] = d->density;
    b[5] = (UINT8)(d->bs >> 16);
    b[6] = (UINT8)(d->bs >> 8);
    b[7] = (UINT8)d->bs;
}

// Takes the settings from a MODE SELECT. All checks come before the first assignment, so a refused
// parameter list leaves the drive as it was.
int select(HwLu* lu, HwLuTask* t, UINT8 devSpec, const UINT8* b) {
    Tape* d = T(lu);
    // The parameter header is 8 bytes for MODE SELECT(10) and 4 for the 6-byte form. The field
    // pointers below are offsets from the start of the list and depend on it.
    int hdr = t->cdb[0] == 0x55 ? 8 : 4;
    int mode = (devSpec >> 4) & 7;
    if (mode > 1) return luBadField(t, 0, hdr == 8 ? 3 : 2, 6);
    if (b) {
        UINT32 bs = be24(b + 5);
        if (bs && (bs < MIN_BLOCK || bs > MAX_BLOCK)) return luBadField(t, 0, hdr + 5, -1);
        // Density codes 0 and 7Fh keep the current density; others must be in the table.
        if (b[0] != 0 && b[0] != 0x7F) {
            bool ok = false;
            for (const Density& den : densities) ok |= den.code == b[0];
            if (!ok) return luBadField(t, 0, hdr, -1);
            d->density = b[0];
        }
        // Reached only with a block descriptor; without one the block length and density stay. A
        // length of 0 switches to variable blocks.
        d->bs = bs;
    }
    d->buffered = mode;
    d->speed = devSpec & 0x0F;
    return 0;
}

int load(HwLu* lu, const char* file) {
    Tape* d = T(lu);
    if (d->m) {
        errno = EBUSY;
        return -1;
    }
    char path[512];
    luPath(lu, file, path, sizeof path);
    // A failed open leaves m null, so the drive simply stays empty and errno tells why.
    if (!(d->m = luMediumOpen(path, d->capacity))) return -1;
    d->loaded = 1;
    d->pos = 0;
    luUaAll(lu, HW_LU_ALL, 0x28, 0x00);  // NOT READY TO READY CHANGE, MEDIUM MAY HAVE CHANGED
    return 0;
}

int unload(HwLu* lu) {
    Tape* d = T(lu);
    // Closes the image, where luTapeEject passes it on still open.
    luMediumFree(d->m);
    d->m = nullptr;
    d->loaded = 0;
    d->pos = 0;
    return 0;
}

// A cartridge that was unloaded but not taken out still counts as present.
int present(const HwLu* lu) { return T(lu)->m != nullptr; }

}  // namespace

// On success the drive takes over the medium and will free it. On -1 it still belongs to the
// caller.
int luTapeInsert(HwLu* lu, LuTapeMedium* m) {
    std::lock_guard<std::mutex> g(lu->mu);
    Tape* d = T(lu);
    // Has to come before any use of d, because in a unit of another kind priv is not a Tape.
    if (lu->kind != HW_LU_TAPE) {
        errno = ENOTSUP;
        return -1;
    }
    if (d->m) {
        errno = EBUSY;
        return -1;
    }
    d->m = m;
    d->loaded = 1;
    d->pos = 0;
    luUaAll(lu, HW_LU_ALL, 0x28, 0x00);
    return 0;
}

// Hands the open medium to the caller, who then has to free it or insert it elsewhere. The prevent
// count is not looked at here.
LuTapeMedium* luTapeEject(HwLu* lu) {
    std::lock_guard<std::mutex> g(lu->mu);
    if (lu->kind != HW_LU_TAPE) return nullptr;
    Tape* d = T(lu);
    LuTapeMedium* m = d->m;
    d->m = nullptr;
    d->loaded = 0;
    d->pos = 0;
    return m;
}

// The entries are positional and must keep the order of LuType's members. The streaming slots are
// empty because reads build their whole answer in a buffer and writes are collected, never
// streamed.
const LuType luTapeType = {
    init,   destroy, command,   dataOut, nullptr, nullptr, nullptr, reset, ready,
    devSpecific, nullptr, blockDesc, select, nullptr, nullptr, nullptr, 0, load, unload, present, dataOutFrom,
};
