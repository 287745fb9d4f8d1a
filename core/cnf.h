// The configuration facility: option producers register with a name and a
// set function; their numbered options (up to 1024 bytes each, integers
// big-endian) live in an in-memory database and in the options file, which
// is rewritten whole after every change.
#pragma once

#include <stdio.h>

#include "pf/types.h"

// Producer code: instance in bits 16-31, module in bits 4-15, bits 0-3 zero.
typedef UINT32 CnfProducer;

#define CNF_PRODUCER(module, index) ((CnfProducer)(((UINT32)(index) << 16) | ((UINT32)(module) << 4)))
#define CNF_MODULE(code) (((code) >> 4) & 0xFFFu)
#define CNF_INDEX(code) ((code) >> 16)
#define CNF_RESERVED(code) ((code) & 0xFu)

#define CNF_MAX_OPT_LEN 1024
#define CNF_MAX_PRODUCERS 32

// Option record types and flags of a list function's menu.
enum { CNF_BOOL = 0, CNF_DATA = 1, CNF_INT = 2, CNF_LIST = 3, CNF_MENU = 4, CNF_STR = 5 };
#define CNF_OPT_HIDDEN 0x8

struct CnfOptionRecord;

// A menu: count and records.
typedef struct CnfMenu {
    int count;
    struct CnfOptionRecord* records;
} CnfMenu;

typedef struct CnfOptionRecord {
    int type;
    char label[16];
    const char* help;
    int word1;
    UINT32 flags;  // CNF_OPT_HIDDEN
    int word2;
    union {
        struct { int current, deflt, pending; } b;
        struct { int max, min, current, deflt, pending; } i;
        struct { int ignored[2]; UINT32 current, deflt, pending; const char (*names)[20]; } l;
        struct { void* ptr; int len; } d[3];
        CnfMenu m;
        struct { const char* current; const char* deflt; const char* pending; } s;
        int words[6];
    } v;
} CnfOptionRecord;

// Interface record of an info function.
typedef struct CnfIfInfo {
    int ifType;
    int connLoc;
    UINT8 byte0;
    UINT8 pciBus;
    UINT8 pciDevFn;  // device << 3 | function
    UINT32 pktsIn, pktsOut;
    UINT32 bytesIn, bytesOut;
    UINT32 errsIn, errsOut;
    UINT32 qlenIn, qlenOut;
    UINT32 mtu;
    UINT32 speed;
    int speedUnit;
    int adminStatus;
    int operStatus;
} CnfIfInfo;

// Producer functions. The set function returns 1 to store the value as
// given, 0 to delete the stored option, -1 to refuse (with its errno); it is
// called with the registration lock held and the database lock free.
typedef int (*CnfSetFunc)(CnfProducer* producer, int optId, void* buf, int len);
typedef int (*CnfListFunc)(CnfProducer* producer, CnfMenu* result, int arg);
typedef int (*CnfInfoFunc)(CnfProducer* producer, int arg);
typedef int (*CnfNetFunc)(CnfProducer* producer, int a, int b);

// One registration, in this order.
typedef struct CnfRegEntry {
    CnfListFunc listFn;
    CnfSetFunc setFn;
    CnfInfoFunc infoFn;
    CnfNetFunc netFn;
    CnfProducer producer;
    char* name;  // owned copy
} CnfRegEntry;

// One stored option; next and prev are its node on the database list.
typedef struct CnfDbNode {
    struct CnfDbNode* next;
    struct CnfDbNode* prev;
    CnfProducer producer;
    UINT32 optId;
    UINT32 length;
    UINT8* value;  // owned
} CnfDbNode;

PF_BEGIN_DECLS

// Starts the facility and loads the options file (NULL: the standard one).
// 0, or -1 when the file could not be opened or was bad (the facility is
// usable either way), or when already started.
int CNFinit(const char* fileName);
// Reboot hook: frees the database and deletes the locks; afterwards every
// operation fails until the next start. 0.
int CNFshut(void);

int CNFregister(CnfListFunc listFn, CnfSetFunc setFn, CnfInfoFunc infoFn, CnfNetFunc netFn,
                CnfProducer* producer, const char* name);
int CNFunreg(CnfProducer* producer);
// Copies min(*len, stored length) bytes and sets *len to that count. Returns
// the stored length when it all fitted, minus it when it did not, -1 with
// ENODATA when nothing is stored.
int CNFget(CnfProducer* producer, int optId, void* buf, int* len);
// Stores, replaces or deletes an option through the producer's set function
// and rewrites the options file. 0, or -1 (also when the file could not be
// rewritten: the new value then stays in memory only).
int setCNF(CnfProducer* producer, int optId, void* buf, int len);
// Deletes an option of a registered producer without asking it; 0 also when
// none was stored, -1 when the file could not be rewritten.
int remCNF(CnfProducer* producer, int optId);
int listCNF(CnfMenu* result, CnfProducer* producer, int arg);
int infoCNF(CnfProducer* producer, int arg);
int netCNF(CnfProducer* producer, int a, int b);
// Pairs (code, name pointer) per producer followed by the names; the number
// of producers, or -1 with ENOSPC.
int memberCNF(void* buf, int size);

// Value readers for set functions (values are big-endian).
int getInt(const void* buf, int len);
int boolTrue(const void* buf);
int boolFalse(const void* buf);

// Texts of the codes.
const char* cnfModName(int code);
const char* cnfOptTypeName(int type);
const char* cnfIfName(int type);
const char* cnfClName(int loc);
const char* cnfUnits(int unit);
const char* cnfStName(int status);

// The two locks: wait in periods of cnfStall seconds, tracing each stall.
int cnfRegLock(void);
int cnfRegUnlock(void);
int cnfDBLock(void);
int cnfDBUnlock(void);

// Shell commands.
int optShow(int module, int index, int showHelp);
int cnfDbShow(void);
int cnfDbNodeShow(CnfDbNode* node);
int cnfInfoShow(CnfIfInfo* info, FILE* stream);

extern const char* const cnfModNames[];
extern CnfRegEntry cnfRegDev[CNF_MAX_PRODUCERS];
extern int cnfDevRegistered;
extern CnfProducer cnfPcode;
extern int cnfStall;
extern int CNFdebug;
extern int cnfDebug;

PF_END_DECLS
