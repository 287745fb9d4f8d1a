// The GBIC of an ISP2300-family port: identification from the
// module-definition pins or the serial-ID EEPROM (a two-wire bus clocked in
// software on GPIO bits 6 and 7), the speed step-down for a 1-Gbps module,
// the module display and the transmitter control.
#include <stdio.h>
#include <string.h>

#include "core/csSrvc.h"
#include "fc/fcIsp.h"

// Identifies the plugged module and keeps the result in FcCtrl, from where fcGbicShow prints it.
// The bus helpers build on each other: line levels, then start, stop and acknowledge, then bytes,
// then whole reads that begin with readHead. gpioData and gpioEnable are copies of what was last
// written to the chip, changed bit by bit so that the other pins keep their state. The public
// routines that change these copies hold ledSem, and the bus helpers rely on their caller for
// that.
int fcI2cDelay = 100;

namespace {

constexpr UINT16 SCL = 0x40, SDA = 0x80, TXDIS = 0x10;

// One row per module-definition code, as defOf returns it. Type 1 stands for a 1 Gbps module,
// which makes fcIdentifyGBIC lower the port speed.
struct ModDef {
    const char* name;
    UINT32 media, type;
};
// Media and type of row 4 are not used, since that code sends the identification to the EEPROM.
const ModDef modDefs[8] = {
    {"GBIC not present", 20, 0},
    {"Copper, 1 Gbps, Intra-enclosure", 1, 1},
    {"Copper, 1 Gbps, Inter-enclosure", 1, 1},
    {"Optical LW, 1 Gbps, SC connector", 7, 1},
    {"Serial Module Definition Protocol", 0, 0},
    {"Optical SW, 1 Gbps, SC connector", 2, 1},
    {"Optical LW, 1 Gbps and 1.25 Gbps, SC connector", 7, 1},
    {"Optical SW, 1 Gbps and 1.25 Gbps, SC connector", 2, 1},
};

// The volatile counter keeps the loop from being optimised away. The real time depends on the
// processor speed, and a delay of 1 or less means no wait.
void wait() {
    volatile int k = 1;
    while (k < fcI2cDelay) k = k + 1;
}

// Data goes first, so a pin that becomes an output starts at the right level.
void gpioOut(FcCtrl* c) {
    fcWr16(c, FC_REG_GPIO_DATA, c->gpioData);
    fcWr16(c, FC_REG_GPIO_ENABLE, c->gpioEnable);
}

// The line is not driven high: the pin becomes an input and the bus pull-up raises it, which lets
// the module hold it low.
void release(FcCtrl* c, UINT16 line) {
    c->gpioEnable &= (UINT16)~line;
    fcWr16(c, FC_REG_GPIO_ENABLE, c->gpioEnable);
}

// The data bit is cleared before the output is enabled; in the other order the pin could briefly
// drive the line high.
void pullLow(FcCtrl* c, UINT16 line) {
    c->gpioData &= (UINT16)~line;
    fcWr16(c, FC_REG_GPIO_DATA, c->gpioData);
    c->gpioEnable |= line;
    fcWr16(c, FC_REG_GPIO_ENABLE, c->gpioEnable);
}

int sdaRead(FcCtrl* c) { return (fcRd16(c, FC_REG_GPIO_DATA) & SDA) ? 1 : 0; }

FcCtrl* ctrl2300(int ispId) {
    FcCtrl* c = fcCtrlOf(ispId);
    return c && fcIs2300(c) ? c : nullptr;
}

// The three pins at bits 5 to 7 are read in reverse order and inverted. GPIO 0xC0 gives v = 6,
// reversed 3, and so code 4; with all three pins high the code is 0, no module.
int defOf(UINT16 gpio) {
    int v = (gpio >> 5) & 7;
    int rev = (v & 1) << 2 | (v & 2) | (v >> 2 & 1);
    return 7 - rev;
}

}  // namespace

PF_BEGIN_DECLS

void fcSclHi(FcCtrl* c) { release(c, SCL); }
void fcSclLo(FcCtrl* c) { pullLow(c, SCL); }
void fcSdaHi(FcCtrl* c) { release(c, SDA); }
void fcSdaLo(FcCtrl* c) { pullLow(c, SDA); }

// A fall of SDA while SCL is high is the start condition. SCL is left low so that the first data
// bit can be set.
void fcI2cSendStart(FcCtrl* c) {
    fcSclHi(c);
    fcSdaHi(c);
    fcSdaLo(c);
    fcSclLo(c);
}

// SDA must rise while SCL is high, which the bus reads as stop.
void fcI2cSendStop(FcCtrl* c) {
    fcSdaLo(c);
    fcSclHi(c);
    wait();
    fcSdaHi(c);
}

void fcI2cSendAck(FcCtrl* c) {
    fcSdaLo(c);
    fcSclHi(c);
    wait();
    fcSclLo(c);
    // SDA is released so that the module can drive the next byte.
    fcSdaHi(c);
}

void fcI2cSendNack(FcCtrl* c) {
    fcSdaHi(c);
    fcSclHi(c);
    fcSclLo(c);
}

// Returns the level of SDA during the clock pulse: 0 means that the module acknowledged.
int fcI2cGetAck(FcCtrl* c) {
    fcSdaHi(c);
    fcSclHi(c);
    int v = sdaRead(c);
    fcSclLo(c);
    return v;
}

// Holds the clock high for up to 999 further samples until SDA has the level. A timeout is not
// reported; the transfer simply goes on.
void fcI2cAwaitAck(FcCtrl* c, int level) {
    fcSdaHi(c);
    fcSclHi(c);
    wait();
    for (int k = 0; k < 999 && sdaRead(c) != level; k++) {
    }
    fcSclLo(c);
    wait();
}

void fcI2cSendByte(FcCtrl* c, int byte) {
    // SDA stays driven; its data bit carries each bit.
    c->gpioEnable |= SDA;
    for (int b = 7; b >= 0; b--) {
        // The bit is put out while SCL is low, because SDA may change only then. The highest bit
        // goes first: 0xA0 is sent as 1, 0, 1 and five zeros.
        if ((byte >> b) & 1) c->gpioData |= SDA;
        else c->gpioData &= (UINT16)~SDA;
        gpioOut(c);
        fcSclHi(c);
        wait();
        fcSclLo(c);
        wait();
    }
    // The module needs the line free to acknowledge.
    fcSdaHi(c);
}

int fcI2cGetByte(FcCtrl* c) {
    fcSdaHi(c);
    int v = 0;
    for (int b = 7; b >= 0; b--) {
        fcSclHi(c);
        // SDA is valid only while SCL is high, so the sample lies between the two clock edges.
        v |= sdaRead(c) << b;
        fcSclLo(c);
        wait();
    }
    return v;
}

void fcI2cReset(FcCtrl* c) {
    fcSdaHi(c);
    fcSclLo(c);
    // Nine clocks let a module that was stopped in the middle of a byte finish its eight bits and
    // the acknowledge.
    for (int k = 0; k < 9; k++) {
        fcSclHi(c);
        for (int n = 0; n < 999 && !sdaRead(c); n++) wait();  // a line held low does not hang us
        fcSclLo(c);
    }
    fcI2cSendStart(c);
    fcI2cSendStop(c);
}

// A random read first writes the word address to device 0xA0, then starts anew with 0xA1, whose
// low bit asks for reading. The caller has to fetch the bytes and send the stop.
static void readHead(FcCtrl* c, int wordAddress) {
    fcI2cSendStart(c);
    fcI2cSendByte(c, 0xA0);
    fcI2cAwaitAck(c, 0);
    fcI2cSendByte(c, wordAddress & 0xFF);
    fcI2cAwaitAck(c, 0);
    fcI2cSendStart(c);
    fcI2cSendByte(c, 0xA1);
    fcI2cAwaitAck(c, 0);
}

int fcI2cReadRandomByte(FcCtrl* c, int wordAddress) {
    readHead(c, wordAddress);
    int v = fcI2cGetByte(c);
    fcI2cSendNack(c);
    fcI2cSendStop(c);
    return v;
}

void fcI2cReadSequentialBytes(FcCtrl* c, int wordAddress, int count, UINT8* buf) {
    readHead(c, wordAddress);
    for (int k = 0; k < count; k++) {
        buf[k] = (UINT8)fcI2cGetByte(c);
        // Each byte but the last is acknowledged; the missing acknowledge tells the module to stop
        // sending.
        if (k + 1 < count) fcI2cSendAck(c);
        else fcI2cSendNack(c);
    }
    fcI2cSendStop(c);
}

int fcIdentifyGBIC(int ispId) {
    FcCtrl* c = ctrl2300(ispId);
    if (c == nullptr) return -1;
    semTake(c->ledSem, WAIT_FOREVER);
    int def = defOf(fcRd16(c, FC_REG_GPIO_DATA));
    c->gbicModDef = (UINT32)def;
    if (def != 4) {
        c->gbicMedia = modDefs[def].media;
        c->gbicType = modDefs[def].type;
    } else {
        UINT8* id = c->gbicSerialId;
        memset(id, 0, sizeof c->gbicSerialId);
        fcI2cReadSequentialBytes(c, 0, 96, id);
        // The first byte received is dropped, so all offsets below count from the second one.
        memmove(id, id + 1, 95);
        c->gpioEnable &= (UINT16)~(SCL | SDA);
        fcWr16(c, FC_REG_GPIO_ENABLE, c->gpioEnable);
        UINT8 sum = 0;
        for (int k = 0; k < 63; k++) sum = (UINT8)(sum + id[k]);
        // The check byte is the sum of the 63 bytes before it, modulo 256. On a mismatch id[0]
        // becomes 0, which leaves type and media at 0 and makes fcGbicShow report an unidentified
        // module.
        if (sum != id[63]) id[0] = 0;
        c->gbicMedia = 0;
        c->gbicType = 0;
        if (id[0] == 1) {
            int rate = id[12], conn = id[2];
            bool lw = (id[8] & 0x10) != 0, sw = (id[8] & 0x60) != 0;
            // The rate is in units of 100 Mbps: 12 falls in class 1, 21 in class 2, and anything
            // outside 10 to 29 in class 0.
            int cls = rate >= 10 && rate <= 19 ? 1 : rate >= 20 && rate <= 29 ? 2 : 0;
            c->gbicType = (UINT32)cls;
            if (cls) {
                // Rows are speed classes; columns are SC long wave, SC short wave, DB9 and HSSDC.
                // Rate 21 on an SC short-wave module gives 14, and a combination not covered keeps
                // media 0.
                static const UINT32 media[2][4] = {{9, 8, 13, 12}, {15, 14, 19, 18}};
                const UINT32* m = media[cls - 1];
                if (conn == 1 && lw) c->gbicMedia = m[0];
                else if (conn == 1 && sw) c->gbicMedia = m[1];
                else if (conn == 2) c->gbicMedia = m[2];
                else if (conn == 3) c->gbicMedia = m[3];
            }
        }
    }
    semGive(c->ledSem);
    // A module of unknown class has type 0 and does not change the speed.
    if (c->gbicType == 1 && c->speed == 2) {
        csLogMsg(c->producer, "1 Gbps GBIC found; downshifting to 1 Gbps");
        fcFibreSpeedSet(ispId, 1);
    }
    return 0;
}

int fcTxEnable(int ispId) {
    FcCtrl* c = ctrl2300(ispId);
    if (c == nullptr) return -1;
    semTake(c->ledSem, WAIT_FOREVER);
    c->gpioData &= (UINT16)~TXDIS;
    fcWr16(c, FC_REG_GPIO_DATA, c->gpioData);
    semGive(c->ledSem);
    return 0;
}

int fcTxDisable(int ispId) {
    FcCtrl* c = ctrl2300(ispId);
    if (c == nullptr) return -1;
    semTake(c->ledSem, WAIT_FOREVER);
    c->gpioData |= TXDIS;
    fcWr16(c, FC_REG_GPIO_DATA, c->gpioData);
    semGive(c->ledSem);
    return 0;
}

int fcTxDisableGet(int ispId) {
    FcCtrl* c = ctrl2300(ispId);
    if (c == nullptr) return -1;
    semTake(c->ledSem, WAIT_FOREVER);
    // This is the level last requested, not a reading of the pin.
    int v = (c->gpioData & TXDIS) ? 1 : 0;
    semGive(c->ledSem);
    return v;
}

int fcTxFaultGet(int ispId) {
    FcCtrl* c = ctrl2300(ispId);
    // Reads the pin itself, so the result is the present state; -1 means no ISP2300-family port.
    return c ? (fcRd16(c, FC_REG_GPIO_DATA) >> 2) & 1 : -1;
}

int fcRxLosGet(int ispId) {
    FcCtrl* c = ctrl2300(ispId);
    return c ? (fcRd16(c, FC_REG_GPIO_DATA) >> 3) & 1 : -1;
}

const char* fcGbicModDefName(int def) { return def >= 0 && def < 8 ? modDefs[def].name : ""; }

// 0 lists all ports, 99 lists them with the media code, and 1 or 2 shows one port. Only a port
// asked for by number can turn the result into -1.
int fcGbicShow(int ispId) {
    if (ispId != 0 && ispId != 1 && ispId != 2 && ispId != 99) {
        printf("Invalid ISP ID specified\n");
        return -1;
    }
    printf("----------------------------------------------------------------------\n");
    printf(" Ctlr : Module :           Module\n");
    printf("  ID  :  Code  :         Information\n");
    printf("----------------------------------------------------------------------\n");
    int rc = 0;
    for (int p = 1; p <= FC_MAX_CTRLS; p++) {
        if (ispId == 1 || ispId == 2) {
            if (p != ispId) continue;
        }
        FcCtrl* c = fcCtrlOf(p);
        if (c == nullptr) {
            if (ispId == p) {
                printf("  %2d  :  ----  : Port not installed \n", p);
                rc = -1;
            }
            continue;
        }
        if (!fcIs2300(c)) {  // an ISP2100/2200 port has no module pins
            if (ispId == p) rc = -1;
            continue;
        }
        // A copy taken under the semaphore keeps the printed values consistent without holding it
        // during the output.
        UINT8 id[96];
        semTake(c->ledSem, WAIT_FOREVER);
        int def = (int)c->gbicModDef;
        UINT32 media = c->gbicMedia;
        memcpy(id, c->gbicSerialId, sizeof id);
        semGive(c->ledSem);
        if (ispId == 99) printf("  %2d  :   %d    : %s ------ Media %d\n", p, def, fcGbicModDefName(def), media);
        else printf("  %2d  :   %d    : %s\n", p, def, fcGbicModDefName(def));
        if (def != 4) continue;
        if (id[0] != 1) {
            printf("               : GBIC not identified \n");
            continue;
        }
        static const char* const conns[6] = {"Unknown", "SC", "DB9", "HSSDC", "BNC/TNC", "Coax Header"};
        printf("               :   Connector -------------------- %s\n", id[2] < 6 ? conns[id[2]] : "Reserved/Vendor");
        // Tenths of a gigabit: 21 prints as 2.1.
        printf("               :   Nominal Speed ---------------- %d.%d Gb/sec\n", id[12] / 10, id[12] % 10);
        printf("               :   Link Length 9/125 ------------ %d m\n", id[15] * 100);
        printf("               :   Link Length 50/125 ----------- %d m\n", id[16] * 10);
        printf("               :   Link Length 62.5/125 --------- %d m\n", id[17] * 10);
        // The text fields have no terminating zero, so the precision has to bound each one.
        printf("               :   Vendor Name ------------------ %.16s\n", (const char*)id + 20);
        printf("               :   Vendor OUI ------------------- %02x%02x%02x\n", id[37], id[38], id[39]);
        printf("               :   Vendor Part Number ----------- %.16s\n", (const char*)id + 40);
        printf("               :   Vendor Revision -------------- %.4s\n", (const char*)id + 56);
        printf("               :   Vendor Serial Number --------- %.16s\n", (const char*)id + 68);
        printf("               :   Vendor Mfg. Date ------------- %c%c-%c%c-20%c%c\n", id[86], id[87], id[88],
               id[89], id[84], id[85]);
        // These bits tell whether the module offers the signal at all; fcRxLosGet and fcTxFaultGet
        // read the present state.
        printf("               :   Loss of Signal --------------- %s\n", (id[65] & 2) ? "Yes" : "No");
        printf("               :   Transmitter Fault ------------ %s\n", (id[65] & 8) ? "Yes" : "No");
        printf("               :   Transmitter Disable ---------- %s\n", (id[65] & 0x10) ? "Yes" : "No");
    }
    return rc;
}

PF_END_DECLS
