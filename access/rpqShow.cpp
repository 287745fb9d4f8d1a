// Shell displays of the mirrored disks and of their stored file.
#include <stdio.h>

#include "access/rpq.h"
#include "core/byteOrder.h"
#include "core/csSrvc.h"

extern "C" {

// Prints one decoded record as it is stored, without judging it. The member loop runs over the
// full slot array and prints unused slots too, so the output can be compared with the file slot by
// slot. Slots are numbered from 1 here: slot 0 appears as M 1.
int rpqPerRecShow(int number, const RpqDevRecord* r) {
    printf("  Rec %2d: Id %d, Flags %08xh, pInfo %8p, Mcount %d\n", number, (int)r->id, r->flags,
           static_cast<void*>(r->pInfo), (int)r->memberCount);
    printf("  Block Size %d, Blocks %u, SCSI Flags %08xh\n", (int)r->blockSize, r->blocks, r->scsiFlags);
    for (int m = 0; m < RPQ_MAX_MBRS; m++)
        printf("    M %2d: Lun %d, Flags %08xh\n", m + 1, (int)r->members[m].lun, r->members[m].flags);
    return 0;
}

// The level picks the depth: 0 prints the disk and its valid members, -1 adds the routing
// structures behind them, -2 hands those to rpqDump. A member refused by rpqTdevMbrAdd still
// counts as a member, but not as online.
int rpqInfoShow(RpqDevice* d, int level) {
    if (d == nullptr) return -1;
    TDEV* t = d->tdev;
    printf("RPQ %2d: LUN %2d, Flags %08xh, State %08xh, Status %02xh \n", (int)d->id, (int)d->lun, d->flags, d->state,
           d->status);
    printf("      : %d Members, %d Online: Blocks %u, Block Size %d, Flags %d\n", d->memberCount, d->onlineCount,
           t->blocks, (int)t->blockSize, (int)t->t_info);
    if (level == -1) vcmTdevShow(t);
    for (int s = 0; s < RPQ_MAX_MBRS; s++) {
        RpqMember* m = &d->members[s];
        if (!(m->flags & RPQ_M_VALID)) continue;
        printf("    Mbr %d: LUN %3d, Flags %08xh, State %08xh, Status %02xh, Sync Block %d\n", s + 1, (int)m->lun,
               m->flags, m->state, m->status, (int)m->syncPoint);
        if (level == -1 && m->itl != nullptr) {
            // The idev is shown with the first member of disk 1 alone, so that a long listing does
            // not repeat it.
            if (d->id == 1 && s == 0 && m->itl->idev != nullptr) vcmIdevShow(m->itl->idev);
            vcmItlShow(m->itl);
            if (m->itl->tdev != nullptr) vcmTdevShow(m->itl->tdev);
        }
        if (level == -2 && m->itl != nullptr) rpqDump(m->itl, m->itl->idev, m->itl->tdev, nullptr);
    }
    printf("\n");
    return 0;
}

int rpqShow(int level) {
    // The message does not end the display: the walks below cope with an empty list and a null
    // table.
    if (rpqState != RPQ_STATE_RUNNING) printf("RPQ Not Initialized\n");
    printf("%s - Version %s\n", "Replicor - RPQ (TM)", "2.05");
    for (RpqDevice* d = rpqCtrl; d != nullptr; d = d->next) rpqInfoShow(d, level);
    // Then the disks loaded but never brought online (no member was): they
    // wait for a restore and are on no list.
    for (int i = 0; rpqPerTab != nullptr && i < RPQ_MAX_DEVS; i++) {
        RpqDevice* d = rpqPerTab[i].pInfo;
        bool listed = false;
        for (RpqDevice* o = rpqCtrl; d != nullptr && o != nullptr && !listed; o = o->next) listed = o == d;
        if (d != nullptr && !listed) rpqInfoShow(d, level);
    }
    return 0;
}

int rpq(void) { return rpqShow(0); }
int rpql(void) { return rpqShow(-1); }
int rpqs(void) { return rpqShow(-2); }

// Reads the stored file rather than the table in memory, so changes not yet written do not appear.
// Returns -1 when the file cannot be opened or its header is refused, and 0 otherwise, even when
// records are missing at the end.
int rpqFileShow(void) {
    char path[96];
    snprintf(path, sizeof path, "%s/%s", rpqFileRoot, "config/rpq.pif");
    FILE* fp = fopen(path, "rb");
    if (fp == nullptr) {
        perror("rpqFileShow: fopen");
        return -1;
    }
    UINT8 h[RPQ_HDR_SIZE];
    if (fread(h, 1, sizeof h, fp) != sizeof h) {
        perror("rpqFileRShow: read header");
        fclose(fp);
        return -1;
    }
    UINT32 magic = bfGetBe32(h), count = bfGetBe32(h + 4);
    printf("RPQ File: '%s'\n", path);
    printf("  MagicNumber = 0x%08x, State = %d, Devs = %d, Writes = %d.\n", magic, (int)bfGetBe32(h + 8), (int)count,
           (int)bfGetBe32(h + 12));
    // The header is printed before this test so that a wrong one can be seen. The count comes from
    // the file and drives the loop below, hence its bound; it is unsigned, so FFFFFFFFh is refused
    // too.
    if (magic != RPQ_MAGIC || count > RPQ_MAX_DEVS) {
        printf("rpqFileShow: Header Error: 0x%x, %d\n", magic, (int)count);
        fclose(fp);
        return -1;
    }
    if (fseek(fp, RPQ_HDR_SIZE, SEEK_SET) != 0) {
        perror("rpqFileRead: fseek");
        fclose(fp);
        return -1;
    }
    UINT32 got = 0;
    for (; got < count; got++) {
        UINT8 rec[RPQ_REC_SIZE];
        if (fread(rec, 1, sizeof rec, fp) != sizeof rec) {
            perror("rpqFileShow: fread");
            break;
        }
        RpqDevRecord r;
        rpqRecDecode(rec, &r);
        rpqPerRecShow((int)got + 1, &r);
    }
    fclose(fp);
    // A short file still shows the records it holds: with a count of 5 and three whole records,
    // got stops at 3 and the message reads "Expected 5 devs, got 3."
    if (got < count) csLogMsg(rpqPCode, "File Error: Expected %d devs, got %d.", (int)count, (int)got);
    return 0;
}

}  // extern "C"
