// Start of the management services and the file rename of the shell
// utilities.
#include "core/utils.h"

#include <ctype.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include "board/bnx.h"
#include "board/firmwareMode.h"
#include "board/sysLib.h"
#include "core/util.h"
#include "mgmt/nettime.h"
#include "pf/bootlib.h"
#include "pf/hostLib.h"
#include "pf/hwio.h"
#include "pf/ifLib.h"
#include "pf/routeLib.h"
#include "pf/shell.h"
#include "pf/sockLib.h"
#include "pf/sym.h"
#include "pf/task.h"
#include "pf/tty.h"

#include "mgmt/hostRC.h"
#include "mgmt/route.h"
#include "mgmt/userRC.h"
#include "pf/ios.h"

extern "C" {

// Starts the management services and carries out the shell commands for the boot line, the network
// settings, file display and the support dump. The setters that change the boot line share one
// path: parseBootLine turns the text in memory into a BOOT_PARAMS record, the command overwrites
// its fields, and storeBootLine writes the record back to memory and NVRAM. No parsed record is
// kept between calls, so a command sees what the one before it stored. Most messages go through
// say, sayErr and sayStderr, which stay silent outside the shell task, so other tasks can call the
// commands for their result alone.
extern const char* nvfsRoot;

// The image loader, until the image has it.
__attribute__((weak)) int fwlInit(void) { return 0; }

}  // extern "C"

extern "C" {

int utilsStart(void) {
    // The results of mkdir and of the starts before the last are dropped, so one that fails does
    // not keep the later ones from running. The caller learns only how fwlInit ended.
    char dir[128];
    snprintf(dir, sizeof dir, "%s/mgmt", nvfsRoot);
    mkdir(dir, 0777);
    snprintf(dir, sizeof dir, "%s/mt", nvfsRoot);
    mkdir(dir, 0777);
    hostRC();
    routeRC();
    userRC();
    varnelithSnmpInit();
    hlthChkInit();
    return fwlInit();
}

int fileRename(char* from, char* to) {
    if (!from || !to) {
        errno = EINVAL;
        return -1;
    }
    // A missing source leaves the target as it is.
    struct stat st;
    if (stat(from, &st) != 0) return -1;
    // The result is not checked because the target need not exist. Once it is removed, a rename
    // that fails leaves only the source behind.
    remove(to);
    if (rename(from, to) == 0) return 0;
    // errno is read directly after rename, before another call can change it. This one status
    // leads to the copy; with any other the caller gets -1 and can still read the reason in errno.
    if (errno != S_ioLib_UNKNOWN_REQUEST) return -1;
    if (mgmt::fileCopy(from, to) != 0) {
        printf("Could not copy %s to  %s\n", from, to);
        perror("copy");
        return -1;
    }
    return 0;
}

}  // extern "C"

// ---- boot-line and network commands, file display, support dump

namespace {

// The interface calls take the name with its unit number. The boot record's other field takes the
// driver name without it, hence two constants.
constexpr char kIf[] = "korEmac0";
constexpr char kIfDriver[] = "korEmac";
constexpr size_t kAddrField = 30;

// A shellTaskId of 0 means there is no shell task to compare with, so the answer is then false for
// every caller.
bool fromShell() { return shellTaskId != 0 && taskIdSelf() == shellTaskId; }

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    if (!fromShell()) return;
    va_list ap;
    va_start(ap, format);
    vprintf(format, ap);
    va_end(ap);
}

// perror adds the text for the current errno, so call this before anything else can overwrite
// errno.
void sayErr(const char* text) {
    if (fromShell()) perror(text);
}

void sayStderr(const char* text) {
    if (fromShell()) fprintf(stderr, "%s", text);
}

// The boot line in memory, parsed; false (reported with cmd's text) when it
// does not parse.
bool parseBootLine(const char* cmd, BOOT_PARAMS* bp) {
    // Works on a copy with one byte more than the boot line, so the text is terminated even if the
    // memory holds no zero. When there is no address for the line, the copy stays empty and the
    // empty string is parsed.
    char line[BOOT_LINE_SIZE + 1] = "";
    const char* mem = static_cast<const char*>(sysLowAddr(SYS_BOOT_LINE_ADRS));
    if (mem) {
        memcpy(line, mem, BOOT_LINE_SIZE);
        line[BOOT_LINE_SIZE] = 0;
    }
    // The parser returns the place where it stopped. Only a stop at the terminator means that the
    // whole line was understood; otherwise end points at the rest, which is printed for the
    // operator.
    char* end = bootStringToStruct(line, bp);
    if (end && *end == 0) return true;
    char text[64];
    snprintf(text, sizeof text, "%s: Invalid boot string", cmd);
    sayErr(text);
    if (fromShell()) fprintf(stderr, "Remainder of boot line is [%s]\n", end ? end : "");
    return false;
}

// Writes the record back as the boot line in memory and in NVRAM.
int storeBootLine(const char* cmd, const BOOT_PARAMS* bp) {
    char line[BOOT_LINE_SIZE + 1] = {};
    char text[64];
    // The text is built in a local buffer first, so a record that cannot be converted leaves both
    // stored copies untouched.
    if (bootStructToString(line, bp) != OK) {
        snprintf(text, sizeof text, "%s: Error creating boot string", cmd);
        sayErr(text);
        return -1;
    }
    char* mem = static_cast<char*>(sysLowAddr(SYS_BOOT_LINE_ADRS));
    if (mem) {
        // Clearing the whole area removes the tail of a longer old line. It also supplies the
        // terminator, since the copy below moves only the characters.
        memset(mem, 0, BOOT_LINE_SIZE + 1);
        memcpy(mem, line, strlen(line));
    }
    // Memory is already updated here, so after a failed NVRAM write the next command still reads
    // the new line. The length includes the terminator.
    if (sysNvRamSet(line, (int)strlen(line) + 1, 0) != OK) {
        snprintf(text, sizeof text, "%s: Error storing boot string", cmd);
        sayErr(text);
        return -1;
    }
    return 0;
}

// A dotted address, or a host name of the host table as its dotted form.
bool addressText(const char* address, char* out, size_t size) {
    if (!address || !*address) return false;
    if (inet_addr(address) != (in_addr_t)-1 || strcmp(address, "255.255.255.255") == 0) {
        snprintf(out, size, "%s", address);
        return true;
    }
    int a = hostGetByName(const_cast<char*>(address));
    if (a == -1) return false;
    struct in_addr ia;
    ia.s_addr = (in_addr_t)a;
    char dotted[INET_ADDR_LEN];
    inet_ntoa_b(ia, dotted);
    snprintf(out, size, "%s", dotted);
    return true;
}

void copyOut(char* buf, int len, const char* text, int limit) {
    if (!buf || len <= 0) return;
    int n = (int)strcspn(text, ":");
    if (n > len - 1) n = len - 1;
    if (n > limit) n = limit;
    memcpy(buf, text, (size_t)n);
    buf[n] = 0;
}

}  // namespace

extern "C" {

int ethAddrSet(char* address, char* mask) {
    BOOT_PARAMS bp;
    // The boot line is parsed before the interface is touched, so an unreadable line changes
    // nothing at all.
    if (!parseBootLine("ethAddrSet", &bp)) return -1;
    // Without a mask the running interface gets this default, but the boot field is then written
    // without a mask part.
    const char* maskText = mask ? mask : "255.255.255.0";
    in_addr_t m = inet_addr(maskText);
    if (m == (in_addr_t)-1 && strcmp(maskText, "255.255.255.255") != 0) {
        sayErr("ethAddrSet: Error translating Mask");
        return -1;
    }
    unsigned long hostMask = ntohl(m);
    if (ifMaskSet(const_cast<char*>(kIf), (int)hostMask) == OK)
        say("Inet Mask set to %lx for Ethernet interface\n", hostMask);
    else
        sayErr("Inet Mask set Failed\n");
    char text[kAddrField + 1];
    if (!addressText(address, text, sizeof text)) {
        sayStderr("ethAddrSet: Invalid address string\n");
        return -1;
    }
    if (ifAddrSet(const_cast<char*>(kIf), text) != OK) {
        // ENXIO is not treated as a failure, so the address can be stored for the next boot while
        // the interface is not running.
        if (errno == ENXIO) {
            say("Network not Enabled\n");
        } else {
            sayErr("ethAddrSet: Error setting current IP address");
            return -1;
        }
    }
    char field[kAddrField + 16];
    if (mask)
        snprintf(field, sizeof field, "%s:%02lx%02lx%02lx%02lx", text, hostMask >> 24 & 0xFF, hostMask >> 16 & 0xFF,
                 hostMask >> 8 & 0xFF, hostMask & 0xFF);
    else
        snprintf(field, sizeof field, "%s", text);
    field[kAddrField] = 0;
    snprintf(bp.ead, sizeof bp.ead, "%.*s", (int)(sizeof bp.ead - 1), field);
    if (storeBootLine("ethAddrSet", &bp) != 0) return -1;
    say("Host Address set to %s for Ethernet interface\n", text);
    return 0;
}

int ethChange(int enable) {
    BOOT_PARAMS bp;
    if (!parseBootLine("ethChange", &bp)) return -1;
    // The driver name in this field enables the interface at the next boot and an empty field
    // disables it. Only the value 1 enables; the running interface is not changed.
    snprintf(bp.other, sizeof bp.other, "%s", enable == 1 ? kIfDriver : "");
    if (storeBootLine("ethChange", &bp) != 0) return -1;
    say("Ethernet will be %s on next boot\n", enable == 1 ? "enabled" : "disabled");
    if (enable == 1 && !bp.ead[0]) say("You must set the \"inet on ethernet\" address (use: ethAddrSet \"address\")\n");
    return 0;
}

int ethEnable(void) { return ethChange(1); }
int ethDisable(void) { return ethChange(0); }

int ethAddrGet(char* buf, int len) {
    BOOT_PARAMS bp;
    // The buffer is emptied before anything can fail, so the caller finds a valid string there
    // even when the result is -1.
    if (buf && len > 0) buf[0] = 0;
    if (!parseBootLine("ethAddrSet", &bp)) return -1;
    if (bp.ead[0])
        say("IP Address set to %s\n", bp.ead);
    else
        say("No IP address currently set\n");
    copyOut(buf, len, bp.ead, 20);
    return 0;
}

int gateAddrSet(char* address) {
    BOOT_PARAMS bp;
    if (!parseBootLine("gateAddrSet", &bp)) return -1;
    // The old gateway is needed after its field has been overwritten, to delete its route. The
    // extra byte terminates the copy even if the field is filled to its end.
    char old[sizeof bp.gad + 1];
    memcpy(old, bp.gad, sizeof bp.gad);
    old[sizeof bp.gad] = 0;
    char text[kAddrField + 1];
    if (!addressText(address, text, sizeof text)) {
        sayStderr("gateAddrSet: Invalid address string\n");
        return -1;
    }
    snprintf(bp.gad, sizeof bp.gad, "%.*s", (int)(sizeof bp.gad - 1), text);
    printf("gateAddrSet: Changing gateway address boot parameter...\n");
    if (storeBootLine("gateAddrSet", &bp) != 0) return -1;
    printf("gateAddrSet: Gateway address boot parameter set to %s.\n", text);
    printf("Updating the current IP routing table...\n");
    if (old[0]) routeDelete(const_cast<char*>("0.0.0.0"), old);
    if (routeAdd(const_cast<char*>("0.0.0.0"), text) == OK) {
        say("Gateway Address set to %s for Ethernet interface\n", text);
        return 0;
    }
    perror("gateAddrSet: Routes could not be updated at this time - error setting current gateway addr");
    printf("gateAddrSet: The change to the gateway address boot parameter remains in effect.\n");
    return -1;
}

int gateAddrGet(char* buf, int len) {
    BOOT_PARAMS bp;
    if (buf && len > 0) buf[0] = 0;
    if (!parseBootLine("gateAddrSet", &bp)) return -1;
    if (bp.gad[0]) {
        say("Gateway Address set to %s\n", bp.gad);
    } else {
        say("No current gateway address set\n");
        return 0;
    }
    // The unit's own address, which the Fibre Channel node identification
    // takes as the management address.
    if (buf && len > 0) {
        int n = (int)strlen(bp.ead);
        // At most 20 bytes are written however large the buffer is: a len of 64 gives a limit of
        // 20 and thus 19 characters plus the terminator. A len of 1 gives an empty string.
        int lim = len < 20 ? len : 20;
        if (n > lim - 1) n = lim - 1;
        if (n < 0) n = 0;
        memcpy(buf, bp.ead, (size_t)n);
        buf[n] = 0;
    }
    return 0;
}

int hostNameSet(char* name) {
    if (!name || !*name) {
        sayStderr("No name to set\n");
        errno = EINVAL;
        return -1;
    }
    if (strlen(name) >= 20) {
        errno = EINVAL;
        sayErr("hostNameSet: Name too long");
        return -1;
    }
    for (const char* p = name; *p; p++) {
        unsigned char c = (unsigned char)*p;
        // The first part refuses control characters other than white space, and the strchr list
        // then takes out separators and the number sign that the first part lets through. The
        // unsigned value matters, because the ctype functions are not defined for negative
        // characters.
        if (!(isalnum(c) || isspace(c) || ispunct(c)) || strchr(" \t\n\r#", c)) {
            errno = EINVAL;
            sayStderr("hostNameSet: Illegal char in name\n");
            return -1;
        }
    }
    // The running name changes before the boot line is read, so a later -1 can mean that the name
    // holds only until the next start.
    if (sethostname(name, strlen(name)) != 0) {
        sayErr("hostNameSet: Error setting current hostname");
        return -1;
    }
    BOOT_PARAMS bp;
    if (!parseBootLine("hostNameSet", &bp)) return -1;
    snprintf(bp.targetName, sizeof bp.targetName, "%s", name);
    if (storeBootLine("hostNameSet", &bp) != 0) return -1;
    say("Target hostname set to %s\n", name);
    setPrompt();
    return 0;
}

int hostNameGet(char* buf, int len) {
    char name[64] = {};
    // An empty name counts as a failure. The caller's buffer is then left as it was, unlike in the
    // address getters, which empty it first.
    if (gethostname(name, sizeof name) != 0 || !name[0]) {
        sayErr("hostNameGet: could not get hostname");
        return -1;
    }
    say("%s\n", name);
    if (buf && len > 0) {
        snprintf(buf, (size_t)len, "%s", name);
    }
    return 0;
}

int myIdShow(void) {
    // The low 16 bits of my_id_hi are the first two bytes and my_id_lo holds the other four. Bytes
    // are printed without leading zeros, so 0x0A appears as a.
    printf("Enet MAC Address: %x.%x.%x.%x.%x.%x\n", (unsigned)(my_id_hi >> 8 & 0xFF), (unsigned)(my_id_hi & 0xFF),
           (unsigned)(my_id_lo >> 24), (unsigned)(my_id_lo >> 16 & 0xFF), (unsigned)(my_id_lo >> 8 & 0xFF),
           (unsigned)(my_id_lo & 0xFF));
    return 0;
}

int macShow(void) { return myIdShow(); }
int nicShow(void) { return myIdShow(); }

int bootSet(char* device, char* file, char* script) {
    BOOT_PARAMS bp;
    if (!parseBootLine("bootSet", &bp)) return -1;
    struct {
        const char* value;
        char* field;
        size_t size;
    } const sets[] = {{device, bp.bootDev, sizeof bp.bootDev},
                      {file, bp.bootFile, sizeof bp.bootFile},
                      {script, bp.startupScript, sizeof bp.startupScript}};
    for (const auto& s : sets) {
        // A null or empty argument keeps the present field and a single dot clears it. bootSet(0,
        // "app", ".") keeps the device, sets the file and empties the script.
        if (!s.value || !*s.value) continue;
        snprintf(s.field, s.size, "%s", strcmp(s.value, ".") == 0 ? "" : s.value);
    }
    return storeBootLine("bootSet", &bp);
}

int bootShow(void) {
    char line[BOOT_LINE_SIZE + 1] = "";
    const char* mem = static_cast<const char*>(sysLowAddr(SYS_BOOT_LINE_ADRS));
    // The initialiser has zeroed the buffer, so the byte after the copied text still ends it.
    if (mem) memcpy(line, mem, BOOT_LINE_SIZE);
    bootParamsShow(line);
    return 0;
}

int cat(char* f1, char* f2, char* f3, char* f4, char* f5, char* f6, char* f7, char* f8) {
    char* files[] = {f1, f2, f3, f4, f5, f6, f7, f8};
    // All names are checked before the first file is opened, so a number passed in place of a
    // string prints the usage and no file contents. The first null ends the list.
    for (char* name : files) {
        if (!name) break;
        if (!shellArgIsString(name)) {
            printf("Usage: cat \"file\", ...\n");
            return -1;
        }
    }
    for (char* name : files) {
        if (!name) break;
        FILE* f = fopen(name, "r");
        if (!f) {
            perror("fopen");
            return -1;
        }
        char piece[80];
        // A line longer than 79 characters arrives in several pieces. fgets keeps the newline, so
        // printing the pieces one after another restores the line.
        while (fgets(piece, sizeof piece, f)) {
            for (char* p = piece; *p; p++) {
                unsigned char c = (unsigned char)*p;
                if (!(isalnum(c) || isspace(c) || ispunct(c)) && c != '\r' && c != '\n') *p = '*';
            }
            printf("%s", piece);
        }
        fclose(f);
    }
    return 0;
}

}  // extern "C"

namespace {

// One section of the support dump: a show command looked up by name in
// the image, with its arguments; commands not in the image are skipped.
struct DumpStep {
    const char* heading;
    const char* name;
    int a1, a2;
    bool waitOutput;
};

int runShow(const char* name, int a1, int a2) {
    char* value = nullptr;
    SYM_TYPE type = 0;
    // The lookup happens at run time, so this file links without the show commands being present.
    if (!sysSymTbl || symFindByName(sysSymTbl, name, &value, &type) != OK || !value) {
        printf("%s is not in this image\n", name);
        return -1;
    }
    // Both arguments are passed to every command; those that take fewer ignore the rest.
    return reinterpret_cast<int (*)(int, int)>(value)(a1, a2);
}

// One answer of y or n in character mode; false for n.
bool confirmed() {
    for (;;) {
        int c = consoleKey(stderr, "Have you suspended all I/O? (y or n) ", OPT_TERMINAL);
        // A negative key value counts as no, so the dump does not start without a clear yes. Any
        // other key asks again.
        if (c < 0 || c == 'n' || c == 'N') return false;
        if (c == 'y' || c == 'Y') return true;
        fprintf(stderr, "\n");
    }
}

}  // namespace

extern "C" {

int supportDump(void) {
    fprintf(stderr, "\nAll I/O should be suspended before this command is initiated.\n");
    if (!confirmed()) return 0;
    printf("\nSupport Dump\n\n");
    date();
    const bool xfq = getFirmwareMode() == 1;
    const DumpStep steps[] = {
        {"\n************ envShow ************\n", "envShow", 0, 0, true},
        {"\n************ version ************\n", "version", 0, 0, true},
        {"\n************ showBox ************\n", "showBox", 0, 0, true},
        {"\n************ sysVpdShowAll ************\n", "sysVpdShowAll", 0, 0, true},
        {"\n************ sysConfigShow ************\n", "sysConfigShow", 0, 0, true},
        {xfq ? "\n************ xfqShow ************\n" : "\n************ pvlShow ************\n", "pvlShow", 0, 0,
         true},
        {"\n************ hostTypeShow ************\n", "hostTypeShow", 0, 0, true},
        {"\n************ targets ************\n", "targets", 0, 0, true},
        {"\n******** getScsiScanTime ********\n", "getScsiScanTime", 0, 0, false},
        {"\n************ scsiShow ************\n", "scsiShow", 0, 0, true},
        {"\n************ fcShow 2 ************\n", "fcShow", 2, 0, true},
        {"\n************ fcShowDevs ************\n", "fcShowDevs", 0, 0, true},
        {"\n************ mapShowDevs ************\n", "mapShowDevs", 0, 0, true},
        {"\n************ mapShowDatabase ************\n", "mapShowDatabase", 0, 0, true},
        {"\n************ showScsiAssign ************\n", "showScsiAssign", 0, 0, true},
        {"\n************ tpathShow ************\n", "tpathShow", 0, 0, true},
        {"\n************ mapMultipathShow ************\n", "mapMultipathShow", 0, 0, true},
        {"\n************ ghostIOShow ************\n", "ghostIOShow", 0, 0, true},
        {"\n************ fctShowChan 1 ************\n", "fctShowChan", 1, 0, true},
        {"\n************ fctShowChan 2 ************\n", "fctShowChan", 2, 0, true},
        {"\n************ cleShowAll ************\n", "cleShowAll", 0, 0, true},
        {"\n************ loggerDumpCurrent ************\n", "loggerDumpCurrent", 99, 0, true},
        {"\n************ envMonShow ************\n", "envMonShow", 0, 0, true},
        {"\n************ dmva ************\n", "dmva", 0, 0, true},
        {"\n************ reserveShow ************\n", "reserveShow", 1, 0, true},
        {"\n************ uptime ************\n", "uptime", 0, 0, true},
    };
    int r = 0;
    for (const DumpStep& s : steps) {
        printf("%s", s.heading);
        r = runShow(s.name, s.a1, s.a2);
        // The text held by stdio is pushed out first, so that checkOutputBuf finds it in the
        // output before the next section starts.
        fflush(stdout);
        if (s.waitOutput) checkOutputBuf();
    }
    return r;
}

}  // extern "C"
