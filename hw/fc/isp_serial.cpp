// The serial parts wired to the ISP controller: the GBIC slot on the GPIO
// pins of the ISP2300 family (module-definition pins, transmitter fault,
// loss of signal, transmitter disable, and the module's serial-ID EEPROM
// on a two-wire bus the driver clocks in software), and the controller's
// own NVRAM EEPROM behind the NVRAM interface register (Microwire).
//
// Serial-ID reads: after the read address (A1h) the module sends one dummy
// byte (FFh) before the data from the word address on, so a sequential read
// of n bytes from address 0 gives the dummy and bytes 0 .. n-2.
#include <cstring>

#include "hw/fc/isp_priv.h"

namespace hwfc {

namespace {

enum { I2C_IDLE, I2C_RX, I2C_ACK, I2C_TX, I2C_MACK };
enum { RX_ADDR = 1, RX_WORD, RX_DATA };

int sclLevel(const Isp& s) { return (s.gpioEnable & 0x40) && !(s.gpioData & 0x40) ? 0 : 1; }
int sdaHost(const Isp& s) { return (s.gpioEnable & 0x80) && !(s.gpioData & 0x80) ? 0 : 1; }
bool serialModule(const Isp& s) { return s.is2300 && s.modDef == 6; }
int sdaLevel(const Isp& s) { return sdaHost(s) && (s.sdaOut || !serialModule(s)) ? 1 : 0; }

void txLoad(Isp& s) {
    if (s.i2cFirst) {
        s.i2cTx = 0xFF;
        s.i2cFirst = false;
    } else {
        s.i2cTx = s.gbicRom[s.i2cAddr & 0x7F];
        s.i2cAddr = (s.i2cAddr + 1) & 0x7F;
    }
    s.i2cBits = 0;
    s.sdaOut = (s.i2cTx >> 7) & 1;
    s.i2cState = I2C_TX;
}

void i2cEdge(Isp& s, int scl, int sda) {
    if (scl && s.sclPrev && sda != s.sdaPrev) {
        if (!sda) {  // START
            s.i2cState = I2C_RX;
            s.i2cNext = RX_ADDR;
            s.i2cBits = s.i2cByte = 0;
        } else {     // STOP
            s.i2cState = I2C_IDLE;
        }
        s.sdaOut = 1;
        return;
    }
    if (scl && !s.sclPrev) {  // rising: the receiver samples
        if (s.i2cState == I2C_RX) {
            s.i2cByte = (s.i2cByte << 1 | sda) & 0xFF;
            s.i2cBits++;
        } else if (s.i2cState == I2C_MACK) {
            s.i2cMasterAck = sda == 0;
        }
        return;
    }
    if (!scl && s.sclPrev) {  // falling: the sender changes its line
        switch (s.i2cState) {
            case I2C_RX:
                if (s.i2cBits < 8) return;
                if (s.i2cNext == RX_ADDR) {
                    if ((s.i2cByte & 0xFE) != 0xA0) {
                        s.i2cState = I2C_IDLE;  // not for this module: no acknowledge
                        return;
                    }
                    s.i2cNext = (s.i2cByte & 1) ? -1 : RX_WORD;
                    s.i2cFirst = (s.i2cByte & 1) != 0;
                } else if (s.i2cNext == RX_WORD) {
                    s.i2cAddr = s.i2cByte & 0x7F;
                    s.i2cNext = RX_DATA;
                }  // data bytes written to the module are acknowledged and ignored
                s.sdaOut = 0;
                s.i2cState = I2C_ACK;
                return;
            case I2C_ACK:
                s.sdaOut = 1;
                if (s.i2cNext < 0) txLoad(s);
                else {
                    s.i2cState = I2C_RX;
                    s.i2cBits = s.i2cByte = 0;
                }
                return;
            case I2C_TX:
                if (++s.i2cBits < 8) s.sdaOut = (s.i2cTx >> (7 - s.i2cBits)) & 1;
                else {
                    s.sdaOut = 1;
                    s.i2cState = I2C_MACK;
                    s.i2cMasterAck = false;
                }
                return;
            case I2C_MACK:
                if (s.i2cMasterAck) txLoad(s);
                else s.i2cState = I2C_IDLE;
                return;
            default: return;
        }
    }
}

}  // namespace

void gpioChanged(Isp& s) {
    if (s.is2300) {
        int scl = sclLevel(s), sda = sdaLevel(s);
        if (serialModule(s)) i2cEdge(s, scl, sda);
        s.sclPrev = scl;
        s.sdaPrev = sdaLevel(s);
        // Transmitter disable takes the link down; enabling it brings it back.
        bool off = (s.gpioEnable & 0x10) && (s.gpioData & 0x10);
        if (off && s.linkUp) linkDown(s);
        else if (!off && !s.linkUp && s.initialised && s.firmware && s.modDef != 7 && !s.los)
            linkBringUp(s, true);
    }
}

UINT16 gpioRead(Isp& s) {
    UINT16 out = (UINT16)(s.gpioData & s.gpioEnable & 0x13);
    if (!s.is2300) return (UINT16)(s.gpioData & s.gpioEnable);
    UINT16 v = (UINT16)(out | (s.txFault ? 0x04 : 0) | (s.los ? 0x08 : 0));
    v |= (UINT16)((s.modDef & 1) << 5);
    if (sclLevel(s) && ((s.modDef >> 1) & 1)) v |= 0x40;
    if (sdaLevel(s) && ((s.modDef >> 2) & 1)) v |= 0x80;
    return v;
}

void nvramWrite(Isp& s, UINT16 v) {
    s.nvReg = v & 7;
    int clk = v & 1;
    if (!(v & 2)) {  // deselected: the part is ready for the next command
        s.nvBits = 0;
        s.nvCmd = 0;
        s.nvReadLeft = 0;
        s.nvOut = 1;
        s.nvClkPrev = clk;
        return;
    }
    if (clk && !s.nvClkPrev) {
        if (s.nvReadLeft > 0) {
            s.nvOut = (s.nvData >> 15) & 1;
            s.nvData = (UINT16)(s.nvData << 1);
            s.nvReadLeft--;
        } else if (s.nvBits > 0 || (v & 4)) {  // leading zeros before the start bit are ignored
            s.nvCmd = s.nvCmd << 1 | ((v & 4) ? 1 : 0);
            s.nvBits++;
            int op = (int)(s.nvCmd >> 8) & 3;
            if (s.nvBits == 11) {
                int a = (int)s.nvCmd & 0xFF;
                switch (op) {
                    case 2:  // READ
                        s.nvData = s.nvram[a & 0x7F];
                        s.nvReadLeft = 16;
                        s.nvOut = 0;  // the dummy zero before the data
                        break;
                    case 3:  // ERASE
                        if (s.nvWriteEnabled) s.nvram[a & 0x7F] = 0xFFFF;
                        s.nvOut = 1;
                        break;
                    case 0:  // write enable / disable
                        s.nvWriteEnabled = (a & 0xC0) == 0xC0;
                        break;
                    default: break;  // WRITE: the data bits follow
                }
            } else if (s.nvBits == 27 && ((s.nvCmd >> 24) & 3) == 1) {
                int a = (int)(s.nvCmd >> 16) & 0xFF;
                if (s.nvWriteEnabled) s.nvram[a & 0x7F] = (UINT16)s.nvCmd;
                s.nvOut = 1;
            }
        }
    }
    s.nvClkPrev = clk;
}

UINT16 nvramRead(Isp& s) { return (UINT16)(s.nvReg | (s.nvOut ? 0x8 : 0)); }

}  // namespace hwfc

using namespace hwfc;

extern "C" {

void hwIspGbicSet(HwIsp* isp, int modDef, int txFault, int los, const UINT8* serialId) {
    std::lock_guard<std::recursive_mutex> lk(world().m);
    isp->modDef = modDef & 7;
    isp->txFault = txFault != 0;
    isp->los = los != 0;
    if (serialId) memcpy(isp->gbicRom, serialId, sizeof isp->gbicRom);
    isp->i2cState = 0;
    isp->sdaOut = 1;
    if ((isp->los || isp->modDef == 7) && isp->linkUp) {
        isp->signalLoss++;
        linkDown(*isp);
    } else {
        gpioChanged(*isp);
    }
}

int hwIspTxDisabled(const HwIsp* isp) {
    std::lock_guard<std::recursive_mutex> lk(world().m);
    return (isp->gpioEnable & 0x10) && (isp->gpioData & 0x10) ? 1 : 0;
}

void hwIspNvramSet(HwIsp* isp, const UINT8* block) {
    std::lock_guard<std::recursive_mutex> lk(world().m);
    for (int k = 0; k < 128; k++) isp->nvram[k] = (UINT16)(block[2 * k] << 8 | block[2 * k + 1]);
}

void hwIspNvramGet(const HwIsp* isp, UINT8* block) {
    std::lock_guard<std::recursive_mutex> lk(world().m);
    for (int k = 0; k < 128; k++) {
        block[2 * k] = (UINT8)(isp->nvram[k] >> 8);
        block[2 * k + 1] = (UINT8)isp->nvram[k];
    }
}

}  // extern "C"
