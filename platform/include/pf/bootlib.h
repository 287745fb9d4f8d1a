// The boot-line library: the boot parameters as a line of text
// ("device(unit,proc)host:file e=... b=... h=... g=... u=... pw=... f=0x...
// tn=... s=... o=...") and as a record.
#pragma once

#include "pf/types.h"

// Field sizes, each with its terminating zero.
#define BOOT_DEV_LEN 20
#define BOOT_HOST_LEN 20
#define BOOT_ADDR_LEN 30
#define BOOT_TARGET_ADDR_LEN 50  // address, ":mask" and DHCP lease fields
#define BOOT_FILE_LEN 80
#define BOOT_USR_LEN 20
#define BOOT_PASSWORD_LEN 20
#define BOOT_OTHER_LEN 80
#define BOOT_FIELD_LEN 80  // the longest field
#define BOOT_LINE_SIZE 255 // longest boot line, without its terminating zero

// Boot flags (the f= field).
#define SYSFLG_NO_SYS_CONTROLLER 0x01
#define SYSFLG_DEBUG 0x02
#define SYSFLG_NO_AUTOBOOT 0x04
#define SYSFLG_QUICK_AUTOBOOT 0x08
#define SYSFLG_NO_STARTUP_SCRIPT 0x10
#define SYSFLG_NO_SECURITY 0x20
#define SYSFLG_AUTOCONFIG 0x40
#define SYSFLG_TFTP 0x80
#define SYSFLG_PROXY 0x100
#define SYSFLG_WDB 0x200
#define SYSFLG_VENDOR_0 0x1000
#define SYSFLG_VENDOR_1 0x2000
#define SYSFLG_VENDOR_2 0x4000
#define SYSFLG_VENDOR_3 0x8000

typedef struct {
    char bootDev[BOOT_DEV_LEN];             // boot device
    char hostName[BOOT_HOST_LEN];           // host name
    char targetName[BOOT_HOST_LEN];         // tn=
    char ead[BOOT_TARGET_ADDR_LEN];         // e= inet on ethernet [":" mask]
    char bad[BOOT_TARGET_ADDR_LEN];         // b= inet on backplane
    char had[BOOT_ADDR_LEN];                // h= host inet
    char gad[BOOT_ADDR_LEN];                // g= gateway inet
    char bootFile[BOOT_FILE_LEN];           // boot file
    char startupScript[BOOT_FILE_LEN];      // s=
    char usr[BOOT_USR_LEN];                 // u=
    char passwd[BOOT_PASSWORD_LEN];         // pw= ftp pass phrase
    char other[BOOT_OTHER_LEN];             // o=
    int procNum;                            // processor number
    int flags;                              // f=
    int unitNum;                            // unit number
} BOOT_PARAMS;

PF_BEGIN_DECLS

// Parses a boot line into *params (cleared first). Returns a pointer into
// bootString: at its terminating zero on success, else at the text that
// could not be parsed. A value longer than its field is cut to the field.
// Never blocks.
char* bootStringToStruct(const char* bootString, BOOT_PARAMS* params);
// Writes the line of *params into paramString (at least BOOT_LINE_SIZE + 1
// bytes). Empty fields and a zero flags word are left out. -1 with errno
// EINVAL, and paramString empty, when a field holds a blank or the line
// would be longer than BOOT_LINE_SIZE (it could not be read back).
STATUS bootStructToString(char* paramString, const BOOT_PARAMS* params);
// Prints the parameters of a boot line, one labelled line each (the pass
// phrase masked), or the parse error.
void bootParamsShow(const char* paramString);
// Prints where a boot line stops parsing: the line and a caret under pError.
void bootParamsErrorPrint(const char* bootString, const char* pError);
// Asks for each parameter of the boot line in string on standard input,
// showing the current value ('.' clears a field, '-' goes back one, end of
// input stops), and writes the new line back into string (BOOT_LINE_SIZE + 1
// bytes). Blocks on standard input.
void bootParamsPrompt(char* string);
// The same through the caller's line reader (the line without its end, -1
// at the end of input or ^D) and output (the boot ROM's, before any task).
void bootParamsPromptIo(char* string, int (*readLine)(char* buf, int size), void (*out)(const char* text));
// "addr:mask[...]": the mask (hexadecimal) into *pNetmask and the string cut
// before the ':'. 1 when a mask was found, 0 when there is none, -1 (string
// unchanged) when it is not a hexadecimal number.
int bootNetmaskExtract(char* string, int* pNetmask);
// "addr[:mask]:lease[:start]": the DHCP lease length and start (hexadecimal)
// and the string cut before the lease. 2 when both were found, 1 for the
// length only, 0 for none, -1 (string unchanged) when malformed.
int bootLeaseExtract(char* string, ULONG* pLeaseLen, ULONG* pLeaseStart);

PF_END_DECLS
