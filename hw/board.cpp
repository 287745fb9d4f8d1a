// The board description reader and the board's construction from it.
#include "hw/board.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "hw/bus.h"
#include "hw/core_regs.h"
#include "hw/dcr_units.h"
#include "hw/emac.h"
#include "hw/hostgate.h"
#include "hw/nvram.h"
#include "hw/pci.h"
#include "hw/siop.h"
#include "hw/ssa/ssa.h"
#include "hw/strataflash.h"
#include "hw/toml.h"
#include "hw/uic.h"

namespace {

// A private copy, so the pointer hwBoardDesc hands out stays good after the caller's description
// is gone. A second hwBoardInit overwrites it in place.
HwBoardDesc built;
bool isBuilt = false;

// Cuts a string that is too long and still ends it with a zero byte. Where a cut would change the
// meaning, as with a PCI kind or cable, the caller checks the length first.
void copy(char* dst, size_t n, const std::string& s) { snprintf(dst, n, "%s", s.c_str()); }

// Decides whether a flattened, dotted key may appear in a description at all. A setting added to
// hwBoardParse must be added here too, or every file that uses it is refused as unknown.
bool knownKey(const std::string& k) {
    static const char* const fixed[] = {"board.name", "board.state", "board.pvr", "board.pll_mode",
                                        "board.strapping", "board.sdram_mib", "boot.default_line",
                                        "boot.countdown", "ethernet.phy", "ethernet.speed", "ethernet.loopback",
                                        "network.port_offset", "gate.port"};
    for (const char* f : fixed)
        if (k == f) return true;
    // rfind with position 0 tests for a prefix. The array itself is in the list above; its
    // elements arrive as board.sdram_mib.0 and so on.
    if (k.rfind("board.sdram_mib.", 0) == 0) return true;
    for (const char* s : {"serial.0.", "serial.1."}) {
        if (k.rfind(s, 0) == 0) {
            std::string rest = k.substr(strlen(s));
            return rest == "connect" || rest == "port" || rest == "link";
        }
    }
    if (hwPeriphKnownKey(k) || hwLuBoardKnownKey(k) || hwFcBoardKnownKey(k)) return true;
    if (k.rfind("pci.", 0) == 0) {
        // The search starts after "pci.", so for pci.12.kind it finds the dot at 6 and leaves
        // "kind". The index between the dots is not examined here.
        size_t dot = k.find('.', 4);
        if (dot == std::string::npos) return false;
        std::string rest = k.substr(dot + 1);
        return rest == "at" || rest == "kind" || rest == "cable";
    }
    return false;
}

}  // namespace

extern "C" {

// Whatever is not set below stays zero: no PCI functions, no TCP ports, no pty links, no host
// gate, no loop-back connector.
void hwBoardDefaults(HwBoardDesc* d) {
    memset(d, 0, sizeof *d);
    copy(d->name, sizeof d->name, "Tarnwick");
    copy(d->stateDir, sizeof d->stateDir, "state");
    d->pvr = 0x40110145;
    d->pllmr = 0xA602C800;
    d->psr = 0x00000400;
    // The two banks must add up to HW_RAM_SIZE, 32 MiB, the same sum hwBoardParse demands of a
    // file.
    d->bankMiB[0] = 16;
    d->bankMiB[1] = 16;
    d->serial[0].connect = HW_UART_STDIO;
    d->serial[1].connect = HW_UART_NONE;
    d->phyAddr = 1;
    d->ethSpeed = 100;
    copy(d->defaultBootLine, sizeof d->defaultBootLine,
         "korEmac(0,0)host:vxWorks h=192.168.1.128 e=192.168.1.200 u=user pw=quiltbox");
    d->countdown = 3;
    d->portOffset = -1;
    hwPeriphDefaults(&d->periph);
}

// Settings are written into d as they are read, so d should hold the defaults beforehand, and
// after ERROR it may be partly changed. Most checks carry on after a failure; r.err decides the
// result at the end.
STATUS hwBoardParse(const char* text, const char* name, HwBoardDesc* d, char* err, int errLen) {
    TomlDoc doc;
    std::string e;
    std::string nm = name ? name : "board";
    if (!tomlParse(text, nm, doc, e)) {
        snprintf(err, (size_t)errLen, "%s", e.c_str());
        return ERROR;
    }
    std::string readErr;
    TomlReader r{doc, nm, readErr};
    // A misspelt key would otherwise leave its default in force without a word.
    for (auto& entry : doc.entries)
        if (!knownKey(entry.first)) r.fail(&entry.second, "unknown setting " + entry.first);
    r.str("board.name", d->name, sizeof d->name);
    r.str("board.state", d->stateDir, sizeof d->stateDir);
    r.num("board.pvr", 0, 0xFFFFFFFFLL, &d->pvr);
    r.num("board.pll_mode", 0, 0xFFFFFFFFLL, &d->pllmr);
    r.num("board.strapping", 0, 0xFFFFFFFFLL, &d->psr);
    if (const TomlValue* v = doc.find("board.sdram_mib")) {
        if (v->kind != TomlValue::ARRAY) r.fail(v, "board.sdram_mib must be an array of four sizes");
        int n = doc.count("board.sdram_mib");
        if (n > 4) r.fail(v, "board.sdram_mib has more than four banks");
        UINT32 sum = 0;
        for (int b = 0; b < 4; b++) {
            // A list shorter than four clears the remaining banks instead of keeping their
            // defaults: [32] gives 32, 0, 0, 0.
            d->bankMiB[b] = 0;
            if (b >= n) continue;
            r.num("board.sdram_mib." + std::to_string(b), 0, 512, &d->bankMiB[b]);
            UINT32 s = d->bankMiB[b];
            // A power of two shares no bit with the number below it: 16 & 15 is 0, while 24 & 23
            // is 16 and is refused.
            if (s && (s < 4 || (s & (s - 1))))
                r.fail(v, "a bank size must be 0 or a power of two from 4 to 512 MiB");
            sum += s;
        }
        // Although a single bank may be read as up to 512, the sum must be exactly 32, so [16, 16]
        // passes and [16, 8] fails with 24.
        if (sum != HW_RAM_SIZE >> 20)
            r.fail(v, "the banks add up to " + std::to_string(sum) + " MiB; the board has " +
                          std::to_string(HW_RAM_SIZE >> 20));
    }
    r.str("boot.default_line", d->defaultBootLine, sizeof d->defaultBootLine);
    r.num("boot.countdown", 0, 3600, &d->countdown);
    // The limit is 12748, so that even port 52787 plus the offset stays within 65535. The default
    // of -1 lies outside the range and can only mean that nothing was set.
    r.num("network.port_offset", 0, 65535 - 52787, &d->portOffset);  // the highest well-known port
    r.num("gate.port", 1, 65535, &d->gatePort);
    for (int c = 0; c < 2; c++) {
        std::string p = "serial." + std::to_string(c) + ".";
        char connect[16] = "";
        r.str(p + "connect", connect, sizeof connect);
        const TomlValue* cv = doc.find(p + "connect");
        // Without a connect key the channel keeps the connection it already had in d.
        if (cv) {
            static const struct { const char* name; int kind; } kinds[] = {
                {"none", HW_UART_NONE}, {"stdio", HW_UART_STDIO}, {"pty", HW_UART_PTY}, {"tcp", HW_UART_TCP}};
            bool ok = false;
            for (auto& k : kinds)
                if (!strcmp(connect, k.name)) {
                    d->serial[c].connect = k.kind;
                    ok = true;
                }
            if (!ok) r.fail(cv, p + "connect must be \"stdio\", \"pty\", \"tcp\" or \"none\"");
        }
        r.num(p + "port", 1, 65535, &d->tcpPort[c]);
        r.str(p + "link", d->ptyLink[c], sizeof d->ptyLink[c]);
        // Tested after both settings are read, so their order in the file does not matter.
        if (d->serial[c].connect == HW_UART_TCP && !d->tcpPort[c])
            r.fail(cv, p + "port is needed with connect = \"tcp\"");
    }
    // Channel 0 uses standard I/O by default, so a file that gives it to channel 1 must also move
    // channel 0 elsewhere.
    if (d->serial[0].connect == HW_UART_STDIO && d->serial[1].connect == HW_UART_STDIO)
        r.fail(doc.find("serial.1.connect"), "only one serial channel can use standard I/O");
    r.num("ethernet.phy", -1, 31, &d->phyAddr);
    if (const TomlValue* v = doc.find("ethernet.speed")) {
        r.num("ethernet.speed", 10, 100, &d->ethSpeed);
        // The range check alone would let 50 through.
        if (d->ethSpeed != 10 && d->ethSpeed != 100) r.fail(v, "ethernet.speed must be 10 or 100");
    }
    r.flag("ethernet.loopback", &d->ethLoop);
    int n = doc.count("pci");
    // Entries in the file replace the functions already in d; they are not added to them. A file
    // with no pci entries leaves that list alone.
    if (n > 0) d->pciCount = 0;
    for (int k = 0; k < n && r.err.empty(); k++) {
        std::string p = "pci." + std::to_string(k) + ".";
        const TomlValue* at = doc.find(p + "at");
        const TomlValue* kind = doc.find(p + "kind");
        if (!at || !kind || at->kind != TomlValue::STRING || kind->kind != TomlValue::STRING) {
            r.fail(at ? at : kind, "every [[pci]] entry needs at = \"bus.device.function\" and kind");
            break;
        }
        if (d->pciCount >= HW_BOARD_MAX_PCI) {
            r.fail(at, "too many PCI functions");
            break;
        }
        // The entry is filled in place but counted only at the end of the loop body, so one that
        // fails a check never becomes part of the list.
        HwBoardPci& f = d->pci[d->pciCount];
        char tail;
        // The extra %c catches trailing text: "1.4.0" converts three items, "1.4.0x" four and
        // "1.4" two, and only three is accepted.
        if (sscanf(at->str.c_str(), "%d.%d.%d%c", &f.segment, &f.dev, &f.fn, &tail) != 3 || f.segment < 0 ||
            f.segment > 8 || f.dev < 0 || f.dev > 31 || f.fn < 0 || f.fn > 7) {
            r.fail(at, "bad PCI position \"" + at->str + "\" (bus.device.function)");
            break;
        }
        if (f.segment == 0 && f.dev == 0) {
            r.fail(at, "0.0.x is the host bridge");
            break;
        }
        // The size must stay below the array's, leaving room for the final zero: 31 characters at
        // most.
        if (kind->str.size() >= sizeof f.kind) {
            r.fail(kind, "kind too long");
            break;
        }
        copy(f.kind, sizeof f.kind, kind->str);
        // The slot may still hold a cable from the list being replaced.
        f.cable[0] = 0;
        if (const TomlValue* c = doc.find(p + "cable")) {
            if (c->kind != TomlValue::STRING || c->str.size() >= sizeof f.cable || c->str.rfind("scsi.", 0) != 0) {
                r.fail(c, "cable names a SCSI channel, \"scsi.<n>\"");
                break;
            }
            copy(f.cable, sizeof f.cable, c->str);
        }
        d->pciCount++;
    }
    // Each of these parsers runs only while there is no error, so the first message is the one
    // reported.
    if (r.err.empty()) hwPeriphParse(doc, nm, &d->periph, r.err);
    if (r.err.empty()) hwLuBoardParse(doc, nm, &d->units, r.err);
    if (r.err.empty()) hwFcBoardParse(doc, nm, &d->fc, r.err);
    if (!r.err.empty()) {
        snprintf(err, (size_t)errLen, "%s", r.err.c_str());
        return ERROR;
    }
    return OK;
}

STATUS hwBoardLoad(const char* path, HwBoardDesc* d, char* err, int errLen) {
    std::ifstream in(path);
    if (!in) {
        snprintf(err, (size_t)errLen, "%s: %s", path, strerror(errno));
        return ERROR;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    return hwBoardParse(ss.str().c_str(), path, d, err, errLen);
}

const char* hwBoardDefaultPath(void) {
    // The shipped description lies in the source tree's hw/boards (the
    // build gives that folder's path).
    return BF_HW_DIR "/boards/default.toml";
}

// Builds the models in order and stops at the first failure. Nothing already built is taken down
// again, and hwBoardDesc answers from here on even when a later step fails.
STATUS hwBoardInit(const HwBoardDesc* d) {
    built = *d;
    isBuilt = true;
    HwDcrConfig dc{};
    dc.pllmr = d->pllmr;
    dc.psr = d->psr;
    for (int b = 0; b < 4; b++) dc.bankMiB[b] = d->bankMiB[b];
    if (hwUicInit() != OK || hwDcrUnitsInit(&dc) != OK || hwCoreRegsInit(d->pvr) != OK) return ERROR;
    // External bus banks as the boot ROM leaves them: flash (read only),
    // the FPGA, the NVRAM (read only until a write opens it).
    hwEbcBankCfgSet(0, 0xFF86A000);
    hwEbcBankCfgSet(2, 0xF1018000);
    hwEbcBankCfgSet(3, 0xF0008000);
    // The flash and the NVRAM keep their contents in the state folder; a
    // board without one keeps them in memory for the process's life.
    std::string state = d->stateDir;
    // With an empty state folder these paths would point at the root, which is why null is passed
    // in their place below.
    std::string flash = state + "/" HW_FLASH_STATE_FILE, nvram = state + "/" HW_NVRAM_STATE_FILE;
    if (hwFlashInit(state.empty() ? nullptr : flash.c_str()) != OK ||
        hwNvramInit(state.empty() ? nullptr : nvram.c_str(), HW_NVRAM_BYTE_WIDE) != OK) {
        fprintf(stderr, "board: the flash and NVRAM state files in %s: %s\n", d->stateDir, strerror(errno));
        return ERROR;
    }
    if (hwEmacInit(d->phyAddr, d->ethSpeed) != OK) return ERROR;
    hwEmacWireLoopSet(d->ethLoop);
    for (int c = 0; c < 2; c++) {
        // Works on a copy because the link and port are filled in here and d is const.
        HwUartConfig u = d->serial[c];
        // Declared outside the if because u.ptyLink points into it and must still be valid when
        // hwUartCreate runs.
        std::string link;
        if (u.connect == HW_UART_PTY && d->ptyLink[c][0]) {
            // With the state folder "state", a link "tty0" becomes "state/tty0", while "/tmp/tty0"
            // is used as it stands.
            link = d->ptyLink[c][0] == '/' || !d->stateDir[0] ? std::string(d->ptyLink[c])
                                                              : std::string(d->stateDir) + "/" + d->ptyLink[c];
            u.ptyLink = link.c_str();
        }
        u.tcpPort = d->tcpPort[c] ? d->tcpPort[c] : u.tcpPort;
        if (hwUartCreate(c, &u) != OK) return ERROR;
    }
    if (hwPeriphInit(&d->periph, d->stateDir) != OK) return ERROR;
    // The storage units, before the transports that look them up.
    if (hwLuBoardInit(&d->units, d->stateDir) != OK) return ERROR;
    if (hwFcBoardInit(&d->fc) != OK) return ERROR;
    if (hwPciInit() != OK) return ERROR;
    // Translates the description's bus numbers into the PCI model's segments; -1 marks a bus no
    // bridge has made yet. Bus 0 exists from the start.
    int segOf[16];
    for (int& s : segOf) s = -1;
    segOf[0] = 0;
    int nextBus = 1;
    for (int k = 0; k < d->pciCount; k++) {
        const HwBoardPci& p = d->pci[k];
        if (p.segment >= 16 || segOf[p.segment] < 0) {
            fprintf(stderr, "board: PCI function %d.%d.%d: no bridge before it makes bus %d\n", p.segment,
                    p.dev, p.fn, p.segment);
            return ERROR;
        }
        int secondary = -1;
        if (!hwPciCreateKind(segOf[p.segment], p.dev, p.fn, p.kind, &secondary)) {
            fprintf(stderr, "board: PCI function %d.%d.%d: unknown kind \"%s\" or slot taken\n", p.segment,
                    p.dev, p.fn, p.kind);
            return ERROR;
        }
        // Buses are numbered in list order: the first entry that yields a secondary segment makes
        // bus 1, the next makes bus 2, wherever it sits. A bridge must therefore come before the
        // functions behind it, and reordering bridges renumbers their buses.
        if (secondary >= 0 && nextBus < 16) segOf[nextBus++] = secondary;
    }
    // The SSA devices: LUN 0 of every unit on bus "ssa.N" is a node of
    // adapter N's loop, its UID from the unit's world-wide name (16 bits
    // high, 32 low) or made from the bus and id.
    for (int k = 0; k < d->units.count; k++) {
        const HwLuBoardUnit& u = d->units.unit[k];
        int n = -1;
        if (u.lun != 0 || sscanf(u.bus, "ssa.%d", &n) != 1 || !hwSsaAt(n)) continue;
        UINT64 w = u.cfg.id.wwn;
        // A world-wide name 0x5000123489ABCDEF gives 0x1234 and 0x89ABCDEF, its top 16 bits
        // dropped. With no name, id 5 on ssa.1 gives 0x0004 and 0xAC000105, so bus and id keep the
        // made-up UIDs apart.
        UINT32 hi = w ? (UINT32)(w >> 32) & 0xFFFF : 0x0004, lo = w ? (UINT32)w : 0xAC000000u | (UINT32)n << 8 | (UINT32)u.id;
        hwSsaDeviceAdd(n, u.id, hi, lo);
    }
    // Channels cabled to another channel's bus (the channel-to-channel
    // diagnostics' wiring).
    for (int k = 0; k < d->pciCount; k++) {
        const HwBoardPci& p = d->pci[k];
        if (!p.cable[0]) continue;
        HwSiop* s = hwSiopFind(segOf[p.segment], p.dev, p.fn);
        HwSiop* to = nullptr;
        // Runs until hwSiopAt returns null. The search does not stop at a match, so the last
        // channel with that name is taken.
        for (int i = 0; HwSiop* o = hwSiopAt(i); i++)
            if (strcmp(hwSiopBusName(o), p.cable) == 0) to = o;
        // Refuses a function that is not a SCSI channel, a name no channel bears, and a channel
        // cabled to itself.
        if (!s || !to || s == to || hwSiopBusSet(s, hwSiopBus(to)) != OK) {
            fprintf(stderr, "board: PCI function %d.%d.%d cannot be cabled to %s\n", p.segment, p.dev, p.fn, p.cable);
            return ERROR;
        }
    }
    // Started last, when all the models are in place.
    if (d->gatePort > 0 && hwGateStart(d->gatePort) != OK) return ERROR;
    return OK;
}

const HwBoardDesc* hwBoardDesc(void) { return isBuilt ? &built : nullptr; }

}  // extern "C"
