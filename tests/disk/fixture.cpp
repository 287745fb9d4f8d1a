/*
 * Plays the disk end of a command and sets up the fixture around it. SetUp makes scsintDiskParse
 * the device's parse and DiskModel::entry its handler, so a host command passes through the disk
 * code and what that sends to the device arrives here. Each arrival is noted in seen before it is
 * served from the image or failed with sense in the nexus, so failed commands are noted too. The
 * result is the SCSI status.
 */
#include "fixture.h"

#include "routing/maplib.h"
#include "scsi/scCmd.h"

int DiskModel::entry(XACT* x) {
    const UINT8* c = x->cdb;
    DiskCmd cmd;
    cmd.cdb.assign(c, c + x->cdbLen);
    cmd.attr = x->sno->taskAttr;
    if (x->flags & XACT_SEND_DATA_TO_TARGET) {
        const UINT8* b = static_cast<const UINT8*>(x->buffer);
        cmd.dataOut.assign(b, b + x->length);
    }
    UINT8 op = c[0];
    bool rw = op == 0x08 || op == 0x0A || op == 0x28 || op == 0x2A || op == 0xA8 || op == 0xAA || op == 0x2E;
    if (rw) {
        int len = 0;
        scsintdiskRwCdb(c, &cmd.lba, &cmd.blocks, &len);
    }
    seen.push_back(cmd);
    x->residual = 0;
    auto check = [&](int key, int asc, int ascq) {
        ITL* i = x->itl;
        memset(i->sense, 0, 18);
        i->sense[0] = 0x70;
        i->sense[2] = (UINT8)key;
        i->sense[7] = 10;
        i->sense[12] = (UINT8)asc;
        i->sense[13] = (UINT8)ascq;
        i->senseLen = 18;
        i->flags |= ITL_FLAG_SENSE_VALID;
        return 2;
    };
    if (rw) {
        // Only the starting LBA counts: with 100 marked bad, 8 blocks read from 96 still succeed.
        if (badLbas.count(cmd.lba)) return check(3, 0x11, 0x00);
        size_t at = (size_t)cmd.lba * blockSize, n = (size_t)cmd.blocks * blockSize;
        if (at + n > image.size()) return check(5, 0x21, 0x00);
        // Bit 1 tells the writes (0A, 2A, AA, 2E) from the reads (08, 28, A8).
        if (op & 0x02)
            memcpy(image.data() + at, x->buffer, n);
        else
            memcpy(x->buffer, image.data() + at, n);
        return 0;
    }
    switch (op) {
        case 0x25: {
            // Each READ CAPACITY uses up one scripted answer; a scripted 0, or an empty script,
            // gives the real capacity.
            if (!capAnswers.empty()) {
                int s = capAnswers.front();
                capAnswers.pop_front();
                if (s == 2) return check(6, 0x29, 0x00);
                if (s != 0) return s;
            }
            UINT8* b = static_cast<UINT8*>(x->buffer);
            // The last LBA, not the count: 16384 blocks answer 16383.
            bfPutBe32(b, blocks - 1);
            bfPutBe32(b + 4, blockSize);
            return 0;
        }
        case 0x1A: {
            if (modeSenseStatus == 2) return check(5, 0x24, 0x00);
            UINT8* b = static_cast<UINT8*>(x->buffer);
            memset(b, 0, (size_t)x->length);
            // The length byte does not count itself: a 20-byte page after the 4-byte header gives
            // 23.
            b[0] = (UINT8)(3 + cachePage.size());
            memcpy(b + 4, cachePage.data(), cachePage.size());
            x->residual = x->length - (int)(4 + cachePage.size());
            return 0;
        }
        case 0x12: {
            int n = std::min(x->length, 96);
            memcpy(x->buffer, x->tdev->inquiry, (size_t)n);
            x->residual = x->length - n;
            return 0;
        }
        default: return 0;
    }
}

void DiskTest::SetUp() {
    ASSERT_EQ(vcmInit(), 0);
    lbufPoolInit(0);
    disk.size(512, 16384);
    d.entry = [this](XACT* x) { return disk.entry(x); };
    d.parse = scsintDiskParse;
    identity("BFTEST  ", "DISK            ");
    itl = rt::nexus(h, d);
    rt::settleUa(itl);
}

int DiskTest::parse(std::initializer_list<UINT8> cdb, int hostLen, UINT32 flags) {
    SNO* sno = rt::command(itl, cdb, ++tag);
    sno->hostLen = hostLen;
    sno->flags |= flags;
    int r = scsintDiskParse(sno);
    vcmFreeSno(sno);
    return r;
}
