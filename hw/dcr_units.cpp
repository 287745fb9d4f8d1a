// Models of the processor's device control register units that hold board
// configuration: chip control and clocking, the SDRAM controller (bank
// registers, ECC status, bus error address), the external bus controller's
// bank registers, the on-chip memory controller and the Ethernet DMA
// controller's configuration register. Registers not modelled read as stored
// and are reported once when written.
#include <cstdio>
#include <mutex>

#include "hw/bus.h"
#include "hw/dcr_units.h"
#include "hw/uic.h"
#include "pf/kernel.h"

namespace {

struct Units {
    std::mutex m;
    bool claimed = false;
    UINT32 pllmr = 0, cr0 = 0, cr1 = 0, psr = 0;
    UINT32 sdramAddr = 0;
    UINT32 sdram[0x100 / 4] = {};  // word-indexed registers 0x00..0xFC
    UINT32 ebcAddr = 0;
    UINT32 ebc[0x20] = {};
    HwEbcBankHook ebcHook[8] = {};
    void* ebcHookArg[8] = {};
    UINT32 ocm[4] = {};
    UINT32 malCfg = 0;
    int malResets = 0;
    bool reported[0x100] = {};
};

Units& D = *new Units;

void unimplementedOnce(UINT32 reg, const char* unit) {
    if (reg < 0x100 && !D.reported[reg]) {
        D.reported[reg] = true;
        char buf[96];
        snprintf(buf, sizeof buf, "%s: register 0x%02x is not emulated (stored only)\n", unit, reg);
        kernelPolledPuts(buf);
    }
}

// Bank size code of bits 0x000E0000: 4 MiB << code.
UINT32 bankCfgFor(UINT32 mib, UINT32 base) {
    if (!mib) return 0;
    UINT32 code = 0;
    while (code < 7 && (4u << code) < mib) code++;
    return (base & 0xFFC00000u) | (code << 17) | 1u;
}

void eccLineLocked() {
    hwUicInput(HW_ECC_UIC_SOURCE, (D.sdram[SDRAM0_ECCESR / 4] & (ECCESR_CE | ECCESR_UE)) != 0);
}

UINT32 dcrRead(void*, int dcrn) {
    std::lock_guard<std::mutex> lk(D.m);
    switch (dcrn) {
        case CPC0_PLLMR: return D.pllmr;
        case CPC0_CR0: return D.cr0;
        case CPC0_CR1: return D.cr1;
        case CPC0_PSR: return D.psr;
        case SDRAM0_CFGADDR: return D.sdramAddr;
        case SDRAM0_CFGDATA: return D.sdram[(D.sdramAddr & 0xFC) / 4];
        case EBC0_CFGADDR: return D.ebcAddr;
        case EBC0_CFGDATA: return D.ebc[D.ebcAddr & 0x1F];
        case OCM0_ISARC: case OCM0_ISCNTL: case OCM0_DSARC: case OCM0_DSCNTL:
            return D.ocm[dcrn - OCM0_ISARC];
        case MAL0_CFG: return D.malCfg;
    }
    return 0;
}

void dcrWrite(void*, int dcrn, UINT32 v) {
    HwEbcBankHook hook = nullptr;
    void* hookArg = nullptr;
    int bank = -1;
    UINT32 oldCfg = 0;
    {
        std::lock_guard<std::mutex> lk(D.m);
        switch (dcrn) {
            case CPC0_PLLMR: D.pllmr = v; break;
            case CPC0_CR0: D.cr0 = v; break;
            case CPC0_CR1: D.cr1 = v; break;
            case CPC0_PSR: break;  // strapping pins: read only
            case SDRAM0_CFGADDR: D.sdramAddr = v; break;
            case SDRAM0_CFGDATA: {
                UINT32 reg = D.sdramAddr & 0xFC;
                if (reg == SDRAM0_ECCESR) {
                    D.sdram[reg / 4] &= ~v;  // write 1 to clear
                    eccLineLocked();
                } else if (reg == SDRAM0_BESR0 || reg == SDRAM0_BEAR ||
                           (reg >= SDRAM0_B0CR && reg <= SDRAM0_B0CR + 12) || reg == SDRAM0_CFG ||
                           reg == SDRAM0_ECCCFG) {
                    D.sdram[reg / 4] = v;
                } else {
                    D.sdram[reg / 4] = v;
                    unimplementedOnce(reg, "sdram0");
                }
                break;
            }
            case EBC0_CFGADDR: D.ebcAddr = v; break;
            case EBC0_CFGDATA: {
                UINT32 reg = D.ebcAddr & 0x1F;
                if (reg < 8) {
                    bank = (int)reg;
                    oldCfg = D.ebc[reg];
                    hook = D.ebcHook[reg];
                    hookArg = D.ebcHookArg[reg];
                }
                D.ebc[reg] = v;
                break;
            }
            case OCM0_ISARC: case OCM0_ISCNTL: case OCM0_DSARC: case OCM0_DSCNTL:
                D.ocm[dcrn - OCM0_ISARC] = v;
                break;
            case MAL0_CFG:
                // A software reset completes at once: the bit reads back 0.
                if (v & 0x80000000u) {
                    D.malResets++;
                    D.malCfg = 0;
                } else {
                    D.malCfg = v;
                }
                break;
        }
    }
    if (hook && oldCfg != v) hook(bank, oldCfg, v, hookArg);
}

}  // namespace

extern "C" {

STATUS hwDcrUnitsInit(const HwDcrConfig* cfg) {
    {
        std::lock_guard<std::mutex> lk(D.m);
        D.pllmr = cfg->pllmr;
        D.psr = cfg->psr;
        D.cr0 = D.cr1 = 0;
        for (auto& w : D.sdram) w = 0;
        UINT32 base = 0;
        for (int b = 0; b < 4; b++) {
            D.sdram[SDRAM0_B0CR / 4 + b] = bankCfgFor(cfg->bankMiB[b], base);
            base += cfg->bankMiB[b] << 20;
        }
        D.malCfg = 0;
        eccLineLocked();
        if (D.claimed) return OK;
        D.claimed = true;
    }
    static const struct { int first, count; const char* name; } ranges[] = {
        {CPC0_PLLMR, 5, "cpc0"}, {SDRAM0_CFGADDR, 2, "sdram0"}, {EBC0_CFGADDR, 2, "ebc0"},
        {OCM0_ISARC, 4, "ocm0"}, {MAL0_CFG, 1, "mal0"}};
    for (auto& r : ranges)
        if (hwDcrClaim(r.first, r.count, dcrRead, dcrWrite, nullptr, r.name) != OK) return ERROR;
    return OK;
}

void hwSdramEccInject(UINT32 status, UINT32 busAddr) {
    std::lock_guard<std::mutex> lk(D.m);
    D.sdram[SDRAM0_ECCESR / 4] |= status & (ECCESR_CE | ECCESR_UE);
    D.sdram[SDRAM0_BEAR / 4] = busAddr;
    eccLineLocked();
}

UINT32 hwEbcBankCfg(int bank) {
    std::lock_guard<std::mutex> lk(D.m);
    return bank >= 0 && bank < 8 ? D.ebc[bank] : 0;
}

void hwEbcBankCfgSet(int bank, UINT32 cfg) {
    std::lock_guard<std::mutex> lk(D.m);
    if (bank >= 0 && bank < 8) D.ebc[bank] = cfg;
}

void hwEbcBankHookSet(int bank, HwEbcBankHook hook, void* arg) {
    std::lock_guard<std::mutex> lk(D.m);
    if (bank < 0 || bank >= 8) return;
    D.ebcHook[bank] = hook;
    D.ebcHookArg[bank] = arg;
}

int hwMalResetCount(void) {
    std::lock_guard<std::mutex> lk(D.m);
    return D.malResets;
}

}  // extern "C"
