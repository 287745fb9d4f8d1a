// Exception vectors and the exception report.
//
// Every vector is entered through a stub copied into the vector table at the
// vector prefix plus the vector offset. The stub saves a working register,
// calls the entry routine (which builds the frame), opens a stack frame,
// re-applies the data and instruction relocation bits of excMmuBits (the
// translation variants), calls the handler and leaves through the exit
// routine. The connect routines copy the stub and patch its three
// branch-and-link words; a target out of a branch's reach leaves the
// placeholder and the connect answers non-zero. The timer vectors are 16
// bytes apart, so the interval and fixed-interval timers' vectors hold one
// branch to their stubs at 0x1080 and 0x10C0 (0x1060 and 0x10B0 for the
// translation variants); the watchdog's stub sits at 0x1020 itself.
#include "board/excArchLib.h"

#include <cstdio>
#include <cstring>

#include "board/uprintf.h"
#include "pf/hwio.h"
#include "pf/intr.h"
#include "pf/log.h"
#include "pf/reboot.h"
#include "pf/sym.h"
#include "pf/task.h"
#include "platform/bsp/excCore.h"
#include "platform/bsp/sysALib.h"

extern "C" STATUS cacheTextUpdate(void* address, size_t bytes) __attribute__((weak));

namespace {

// Instruction words of the stubs. BL is the placeholder a connect patches;
// LIS and LWZ load excMmuBits (their immediates are patched with its
// address).
constexpr UINT32 MTSPR_SPRG3_R3 = 0x7C7343A6;  // save r3 in SPRG3
constexpr UINT32 MTSPR_SPRG2_R3 = 0x7C7243A6;  // save r3 in SPRG2
constexpr UINT32 MFMSR_R3 = 0x7C6000A6;
constexpr UINT32 CLEAR_CE_R3 = 0x5463045E;     // rlwinm r3,r3,0,17,15: clear MSR[CE]
constexpr UINT32 MTMSR_R3 = 0x7C600124;
constexpr UINT32 MFLR_R3 = 0x7C6802A6;
constexpr UINT32 BL = 0x48000001;
constexpr UINT32 ADDI_R3_R1_8 = 0x38610008;    // the frame as argument
constexpr UINT32 STWU_R1 = 0x9421FFF0;         // open a 16-byte stack frame
constexpr UINT32 ADDI_R1_16 = 0x38210010;      // drop it
constexpr UINT32 ISYNC = 0x4C00012C;
constexpr UINT32 MFMSR_R0 = 0x7C0000A6;
constexpr UINT32 LIS_R4 = 0x3C800000;          // lis r4,hi(excMmuBits)
constexpr UINT32 LWZ_R4_R4 = 0x80840000;       // lwz r4,lo(excMmuBits)(r4)
constexpr UINT32 MASK_RELOC_R4 = 0x54840636;   // rlwinm r4,r4,0,26,27: bits 0x30
constexpr UINT32 OR_R0_R0_R4 = 0x7C002378;
constexpr UINT32 MTMSR_R0 = 0x7C000124;

// Normal stub with the translation step (17 instructions).
const UINT32 excMmuConnectCode[17] = {
    MTSPR_SPRG3_R3, MFMSR_R3, CLEAR_CE_R3, MTMSR_R3, MFLR_R3, BL, ADDI_R3_R1_8, STWU_R1, MFMSR_R0,
    LIS_R4, LWZ_R4_R4, MASK_RELOC_R4, OR_R0_R0_R4, MTMSR_R0, BL, ADDI_R1_16, BL};
// Critical stub with the translation step (13 instructions).
const UINT32 excMmuCrtConnectCode[13] = {
    MTSPR_SPRG2_R3, MFLR_R3, BL, ADDI_R3_R1_8, STWU_R1, MFMSR_R0, LIS_R4, LWZ_R4_R4, MASK_RELOC_R4,
    OR_R0_R0_R4, MTMSR_R0, BL, BL};
// Normal stub without it (12 instructions).
const UINT32 excPlainConnectCode[12] = {
    MTSPR_SPRG3_R3, MFMSR_R3, CLEAR_CE_R3, MTMSR_R3, MFLR_R3, BL, ADDI_R3_R1_8, STWU_R1, ISYNC, BL,
    ADDI_R1_16, BL};
// Critical stub without it (8 instructions).
const UINT32 excPlainCrtConnectCode[8] = {
    MTSPR_SPRG2_R3, MFLR_R3, BL, ADDI_R3_R1_8, STWU_R1, ISYNC, BL, BL};

struct StubKind {
    const UINT32* code;
    int words;
    int entry, handler, exit;  // word indexes of the three branches
    int lis;                   // word index of the excMmuBits load, -1 none
};

const StubKind MMU = {excMmuConnectCode, 17, 5, 14, 16, 9};
const StubKind MMU_CRT = {excMmuCrtConnectCode, 13, 2, 11, 12, 6};
const StubKind PLAIN = {excPlainConnectCode, 12, 5, 9, 11, -1};
const StubKind PLAIN_CRT = {excPlainCrtConnectCode, 8, 2, 6, 7, -1};

UINT32* word(UINT32 phys) { return (UINT32*)sysLowAddr(phys); }

int vecNum(VOIDFUNCPTR* vector) { return (int)(intptr_t)vector; }

// Copies a stub to at and patches it; the core takes vector through it.
STATUS connectStub(int vector, UINT32 at, const StubKind& k, void (*ent)(void), VOIDFUNCPTR handler,
                   void (*exit)(void)) {
    int key = intLock();
    for (int i = 0; i < k.words; i++) *word(at + 4 * (UINT32)i) = k.code[i];
    STATUS fail = 0;
    const struct {
        int index;
        FUNCPTR target;
    } patches[] = {{k.entry, PF_FUNC(ent)}, {k.handler, (FUNCPTR)(void*)handler}, {k.exit, PF_FUNC(exit)}};
    for (auto& p : patches) {
        UINT32 a = at + 4 * (UINT32)p.index;
        UINT32 b = excGenBranch(a, p.target);
        if (b)
            *word(a) = b;
        else
            fail = 1;
    }
    if (k.lis >= 0) {
        UINT32 addr = (UINT32)(uintptr_t)&excMmuBits;
        UINT32 lo = addr & 0xFFFF, hi = (addr >> 16) + ((lo & 0x8000) ? 1 : 0);
        *word(at + 4 * (UINT32)k.lis) = LIS_R4 | (hi & 0xFFFF);
        *word(at + 4 * (UINT32)(k.lis + 1)) = LWZ_R4_R4 | lo;
    }
    if (cacheTextUpdate) fail |= cacheTextUpdate(word(at), 4 * (size_t)k.words) != OK;
    excVecAttach(vector);
    intUnlock(key);
    return fail;
}

STATUS connectAt(VOIDFUNCPTR* vector, VOIDFUNCPTR routine, const StubKind& k, bool intStyle, bool crit) {
    int v = vecNum(vector);
    UINT32 at = excVecBaseGet() + ((UINT32)v & 0xFFFF);
    void (*ent)(void) = crit ? (intStyle ? intCrtEnt : excCrtEnt) : (intStyle ? intEnt : excEnt);
    void (*ex)(void) = crit ? (intStyle ? intCrtExit : excCrtExit) : (intStyle ? intExit : excExit);
    return connectStub(v, at, k, ent, routine, ex);
}

// Timer vectors: a branch at the vector to the stub further up.
STATUS connectTimer(VOIDFUNCPTR* vector, VOIDFUNCPTR routine, bool mmu) {
    int v = vecNum(vector);
    UINT32 base = excVecBaseGet();
    UINT32 off;
    switch (v) {
        case 0x1000: off = mmu ? 0x1060 : 0x1080; break;
        case 0x1010: off = mmu ? 0x10B0 : 0x10C0; break;
        case 0x1020: return connectAt(vector, routine, mmu ? MMU_CRT : PLAIN_CRT, true, true);
        default: return ERROR;
    }
    int key = intLock();
    *word(base + (UINT32)v) = 0x48000000u | ((off - (UINT32)v) & 0x03FFFFFCu);  // b stub
    STATUS r = connectStub(v, base + off, mmu ? MMU : PLAIN, intEnt, routine, intExit);
    intUnlock(key);
    return r;
}

// The stub a vector's branch leads to, and the word of its handler call
// (the second branch-and-link).
UINT32 handlerWord(VOIDFUNCPTR* vector) {
    UINT32 at = excVecBaseGet() + ((UINT32)vecNum(vector) & 0xFFFF);
    UINT32 w = *word(at);
    if ((w >> 26) == 18 && !(w & 3)) at += (UINT32)((INT32)((w & 0x03FFFFFC) << 6) >> 6);
    int calls = 0;
    for (int i = 0; i < 20; i++) {
        UINT32 a = at + 4 * (UINT32)i, x = *word(a);
        if ((x >> 26) == 18 && (x & 1) && ++calls == 2) return a;
    }
    return 0;
}

VOIDFUNCPTR vecGet(VOIDFUNCPTR* vector) {
    UINT32 a = handlerWord(vector);
    return a ? (VOIDFUNCPTR)(void*)excBranchTarget(a, *word(a)) : nullptr;
}

void vecSet(VOIDFUNCPTR* vector, VOIDFUNCPTR routine) {
    int key = intLock();
    UINT32 a = handlerWord(vector);
    UINT32 b = a ? excGenBranch(a, (FUNCPTR)(void*)routine) : 0;
    if (b) {
        *word(a) = b;
        if (cacheTextUpdate) cacheTextUpdate(word(a), 4);
    }
    intUnlock(key);
}


}  // namespace

extern "C" {

UINT32 excMmuBits;

STATUS excMmuConnect(VOIDFUNCPTR* v, VOIDFUNCPTR r) { return connectAt(v, r, MMU, false, false); }
STATUS excMmuIntConnect(VOIDFUNCPTR* v, VOIDFUNCPTR r) { return connectAt(v, r, MMU, true, false); }
STATUS excMmuCrtConnect(VOIDFUNCPTR* v, VOIDFUNCPTR r) { return connectAt(v, r, MMU_CRT, false, true); }
STATUS excMmuIntCrtConnect(VOIDFUNCPTR* v, VOIDFUNCPTR r) { return connectAt(v, r, MMU_CRT, true, true); }
STATUS excMmuIntConnectTimer(VOIDFUNCPTR* v, VOIDFUNCPTR r) { return connectTimer(v, r, true); }
STATUS excPlainConnect(VOIDFUNCPTR* v, VOIDFUNCPTR r) { return connectAt(v, r, PLAIN, false, false); }
STATUS excPlainIntConnect(VOIDFUNCPTR* v, VOIDFUNCPTR r) { return connectAt(v, r, PLAIN, true, false); }
STATUS excPlainCrtConnect(VOIDFUNCPTR* v, VOIDFUNCPTR r) { return connectAt(v, r, PLAIN_CRT, false, true); }
STATUS excPlainIntCrtConnect(VOIDFUNCPTR* v, VOIDFUNCPTR r) { return connectAt(v, r, PLAIN_CRT, true, true); }
STATUS excPlainIntConnectTimer(VOIDFUNCPTR* v, VOIDFUNCPTR r) { return connectTimer(v, r, false); }

STATUS excConnect(VOIDFUNCPTR* v, VOIDFUNCPTR r) { return excMmuConnect(v, r); }
STATUS excIntConnect(VOIDFUNCPTR* v, VOIDFUNCPTR r) { return excMmuIntConnect(v, r); }
STATUS excCrtConnect(VOIDFUNCPTR* v, VOIDFUNCPTR r) { return excMmuCrtConnect(v, r); }
STATUS excIntCrtConnect(VOIDFUNCPTR* v, VOIDFUNCPTR r) { return excMmuIntCrtConnect(v, r); }
STATUS excIntConnectTimer(VOIDFUNCPTR* v, VOIDFUNCPTR r) { return excPlainIntConnectTimer(v, r); }

VOIDFUNCPTR excMmuVecGet(VOIDFUNCPTR* v) { return vecGet(v); }
void excMmuVecSet(VOIDFUNCPTR* v, VOIDFUNCPTR r) { vecSet(v, r); }
VOIDFUNCPTR excPlainVecGet(VOIDFUNCPTR* v) { return vecGet(v); }
void excPlainVecSet(VOIDFUNCPTR* v, VOIDFUNCPTR r) { vecSet(v, r); }
VOIDFUNCPTR excVecGet(VOIDFUNCPTR* v) { return excMmuVecGet(v); }
void excVecSet(VOIDFUNCPTR* v, VOIDFUNCPTR r) { excMmuVecSet(v, r); }

EXC_TBL excBlTbl[] = {
    {0x100, excMmuIntCrtConnect, (VOIDFUNCPTR)excIntHandle, "Critical input int"},
    {0x200, excMmuCrtConnect, (VOIDFUNCPTR)excExcHandle, "Machine Check"},
    {0x300, excMmuConnect, (VOIDFUNCPTR)excExcHandle, "Data Storage Int"},
    {0x400, excMmuConnect, (VOIDFUNCPTR)excExcHandle, "Instruction Storage Int"},
    {0x500, excMmuIntConnect, (VOIDFUNCPTR)excIntHandle, "External Int"},
    {0x600, excMmuConnect, (VOIDFUNCPTR)excExcHandle, "Alignment"},
    {0x700, excMmuConnect, (VOIDFUNCPTR)excExcHandle, "Program"},
    {0xC00, excMmuConnect, (VOIDFUNCPTR)excExcHandle, "System Call"},
    {0x1000, excPlainIntConnectTimer, (VOIDFUNCPTR)excIntHandle, "PIT"},
    {0x1010, excPlainIntConnectTimer, (VOIDFUNCPTR)excIntHandle, "FIT"},
    {0x1020, excPlainIntCrtConnect, (VOIDFUNCPTR)excIntHandle, "Watchdog Timer"},
    {0x1100, excMmuConnect, (VOIDFUNCPTR)excExcHandle, "Data TLB Miss"},
    {0x1200, excMmuConnect, (VOIDFUNCPTR)excExcHandle, "Instruction TLB Miss"},
    {0x2000, excMmuCrtConnect, (VOIDFUNCPTR)excExcHandle, "Debug"},
    {0, nullptr, nullptr, nullptr},
};

STATUS excVecInit(void) {
    STATUS r = 0;
    for (EXC_TBL* t = excBlTbl; t->connect; t++) r |= t->connect((VOIDFUNCPTR*)(intptr_t)t->vector, t->handler);
    return r;
}

const char* excVecStr(int vector) {
    for (EXC_TBL* t = excBlTbl; t->connect; t++)
        if (t->vector == vector) return t->name;
    return "Unknown Vector";
}

int excPrtRtn(UINT32 callAddr, UINT32 funcAddr) {
    char name[MAX_SYS_SYM_LEN + 1] = "";
    int value = 0;
    SYM_TYPE type = 0;
    if (!sysSymTbl || symFindByValue(sysSymTbl, callAddr, name, &value, &type) != OK) {
        name[0] = 0;
        value = 0;
        type = N_ABS;
    }
    char typeText[16];
    switch (type & ~N_EXT) {
        case N_ABS: strcpy(typeText, "Abs "); break;
        case N_TEXT: strcpy(typeText, "Text"); break;
        case N_DATA: strcpy(typeText, "Data"); break;
        case N_BSS: strcpy(typeText, "BSS "); break;
        case N_COMM: strcpy(typeText, "Comm"); break;
        default: snprintf(typeText, sizeof typeText, "0x%08x", type); break;
    }
    uprintf("%8x (%4s)%-20s +%3x ", callAddr, typeText, name, callAddr - (UINT32)value);
    if (funcAddr == (UINT32)-1) {
        uprintf("\n");
        return 0;
    }
    char fname[MAX_SYS_SYM_LEN + 1];
    int fvalue = 0;
    SYM_TYPE ftype;
    if (sysSymTbl && symFindByValue(sysSymTbl, funcAddr, fname, &fvalue, &ftype) == OK &&
        (UINT32)fvalue == funcAddr)
        uprintf(": %s ()\n", fname);
    else
        uprintf(": %x ()\n", funcAddr);
    return 0;
}

void excPrint(int vector, ESFPPC* frame, REG_SET* regs) {
    uprintf("%s at ", excVecStr(vector));
    excPrtRtn(regs->pc, (UINT32)-1);
    uprintf("\n");
    uprintf("  vecOff 0x%08x  _errno 0x%08x\n", frame->vecOff, frame->errNo);
    uprintf("    dear 0x%08x    bear 0x%08x besr 0x%08x\n", frame->dear, frame->bear, frame->besr);
    uprintf("      pc 0x%08x      lr 0x%08x  ctr 0x%08x\n", regs->pc, regs->lr, regs->ctr);
    uprintf("     msr 0x%08x      cr 0x%08x  xer 0x%08x\n", regs->msr, regs->cr, regs->xer);
    uprintf("      sp 0x%08x      fp 0x%08x\n", regs->gpr[1], regs->gpr[31]);
    uprintf("    SRR0 0x%08x    SRR1 0x%08x\n", sysRegGetSRR0(), sysRegGetSRR1());
    uprintf("    SRR2 0x%08x    SRR3 0x%08x\n", sysRegGetSRR2(), sysRegGetSRR3());
    uprintf("  GP Regs:\n");
    for (int r = 0; r < 32; r += 8)
        uprintf("    %08x %08x %08x %08x %08x %08x %08x %08x\n", regs->gpr[r], regs->gpr[r + 1], regs->gpr[r + 2],
                regs->gpr[r + 3], regs->gpr[r + 4], regs->gpr[r + 5], regs->gpr[r + 6], regs->gpr[r + 7]);
}

void excExcHandle(ESFPPC* frame) {
    int vector = (int)(frame->vecOff & 0xFFFC);
    REG_SET* regs = &frame->regSet;
    uputs("\n##### E X C E P T I O N #####\n");
    excPrint(vector, frame, regs);
    uputs("\n  Stack Trace:\n");
    trcStack(regs, excPrtRtn, 0);

    EXC_INFO info;
    UINT32 instr = 0;
    if (excInstrGet(regs->pc, &instr) == OK && instr == EXC_TRAP_INSTR) {
        if (_func_excTrapRtn) {
            excGetInfoFromESF(vector, frame, &info);
            _func_excTrapRtn(frame, regs, &info, TRUE);
        }
        return;
    }
    excGetInfoFromESF(vector, frame, &info);
    if (_func_excBaseHook && _func_excBaseHook(vector, frame) == 0) return;

    if (intCount() > 0) {
        if (_func_excPanicHook) {
            _func_excPanicHook(vector, frame, regs, &info);
        } else {
            uputs("\n##### E X C E P T I O N   P A N I C #####\n");
            excPrint(vector, frame, regs);
        }
        reboot(0);
        return;
    }

    int tid = taskIdSelf();
    WIND_TCB* tcb = taskTcb(tid);
    if (tcb) {
        tcb->pExcRegSet = regs;
        tcb->excCnt++;
        memcpy(tcb->excInfo, &info, sizeof info);
    }
    taskIdDefault(tid);
    if (_func_sigExcKill) _func_sigExcKill(vector, vector, regs);
    if (_func_excInfoShow) _func_excInfoShow(&info, TRUE);
    if (excExcepHook) excExcepHook(tid, vector, frame);

    if (!strcmp(taskName(tid), "tShell")) {
        uputs("\nRestarting Shell...\n");
        taskRestart(tid);
        return;
    }
    taskSuspend(0);
    if (tcb) tcb->pExcRegSet = nullptr;
}

void excIntHandle(void) {
    if (_func_excIntHook) _func_excIntHook();
    if (_func_logMsg) _func_logMsg("excInt", 0, 0, 0, 0, 0, 0);
    uputs("EXCEPTION INTERRUPT\n");
}

}  // extern "C"
