// The boot-line library: parsing and building the boot line, the labelled
// display, the field-by-field prompt and the netmask and lease parts of an
// address field.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>

#include "pf/bootlib.h"
#include "pf/ios.h"
#include "pf/shell.h"
#include "pf/stdio.h"

namespace {

const char* skipSpace(const char* p) {
    while (*p == ' ' || *p == '\t') p++;
    return p;
}

bool isDelim(char c, const char* delims) { return c == '\0' || strchr(delims, c) != nullptr; }

// Copies the word at p up to a delimiter into field (cut to its size).
const char* getWord(const char* p, char* field, size_t size, const char* delims) {
    size_t n = 0;
    while (!isDelim(*p, delims)) {
        if (n + 1 < size) field[n++] = *p;
        p++;
    }
    field[n] = '\0';
    return p;
}

// A decimal number (optional sign); NULL when there is none.
const char* getNum(const char* p, int* value) {
    const char* q = p;
    if (*q == '-' || *q == '+') q++;
    if (!isdigit((unsigned char)*q)) return nullptr;
    char* end;
    long v = strtol(p, &end, 10);
    *value = (int)v;
    return end;
}

// The flags value: "0x" hexadecimal or decimal, the whole text.
bool parseFlags(const char* text, int* value) {
    if (!*text) return false;
    char* end;
    errno = 0;
    unsigned long v;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        if (!isxdigit((unsigned char)text[2])) return false;
        v = strtoul(text + 2, &end, 16);
    } else {
        if (!isdigit((unsigned char)*text)) return false;
        v = strtoul(text, &end, 10);
    }
    if (*end || errno == ERANGE || v > 0xffffffffUL) return false;
    *value = (int)v;
    return true;
}

struct StrField {
    const char* key;
    size_t offset;
    size_t size;
};

#define BP_FIELD(key, member) {key, offsetof(BOOT_PARAMS, member), sizeof(((BOOT_PARAMS*)0)->member)}
constexpr StrField kAssignFields[] = {
    BP_FIELD("e", ead),     BP_FIELD("b", bad),           BP_FIELD("h", had),
    BP_FIELD("g", gad),     BP_FIELD("u", usr),           BP_FIELD("pw", passwd),
    BP_FIELD("tn", targetName), BP_FIELD("s", startupScript), BP_FIELD("o", other),
};

char* fieldOf(BOOT_PARAMS* bp, const StrField& f) { return reinterpret_cast<char*>(bp) + f.offset; }
const char* fieldOf(const BOOT_PARAMS* bp, const StrField& f) {
    return reinterpret_cast<const char*>(bp) + f.offset;
}

bool hasBlank(const char* s) {
    for (; *s; s++)
        if (isspace((unsigned char)*s)) return true;
    return false;
}

}  // namespace

extern "C" {

char* bootStringToStruct(const char* bootString, BOOT_PARAMS* bp) {
    memset(bp, 0, sizeof *bp);
    const char* p = skipSpace(bootString);
    if (!*p) return const_cast<char*>(p);

    // device(unit,proc)host:file. A head cut short reports the element that
    // is incomplete, never the end of the line (which would read as success).
    const char* elem = p;
    p = getWord(p, bp->bootDev, sizeof bp->bootDev, "( \t:");
    if (*p != '(') return const_cast<char*>(elem);
    const char* q = getNum(p + 1, &bp->unitNum);
    if (!q || *q != ',') return const_cast<char*>(p);
    q = getNum(q + 1, &bp->procNum);
    if (!q || *q != ')') return const_cast<char*>(p);
    p = q + 1;
    elem = p;
    p = getWord(p, bp->hostName, sizeof bp->hostName, ": \t");
    if (*p != ':') return const_cast<char*>(elem);
    p = getWord(p + 1, bp->bootFile, sizeof bp->bootFile, " \t");

    // key=value assignments, in any order.
    for (;;) {
        p = skipSpace(p);
        if (!*p) return const_cast<char*>(p);
        elem = p;
        const char* eq = p;
        while (!isDelim(*eq, "= \t")) eq++;
        if (*eq != '=' || eq == p) return const_cast<char*>(elem);
        size_t keyLen = (size_t)(eq - p);
        const char* value = eq + 1;
        if (keyLen == 1 && *p == 'f') {
            char text[BOOT_FIELD_LEN];
            p = getWord(value, text, sizeof text, " \t");
            if (!parseFlags(text, &bp->flags) || (size_t)(p - value) >= sizeof text)
                return const_cast<char*>(elem);
            continue;
        }
        const StrField* f = nullptr;
        for (const StrField& cand : kAssignFields)
            if (strlen(cand.key) == keyLen && strncmp(cand.key, p, keyLen) == 0) f = &cand;
        if (!f) return const_cast<char*>(elem);
        p = getWord(value, fieldOf(bp, *f), f->size, " \t");
    }
}

STATUS bootStructToString(char* paramString, const BOOT_PARAMS* bp) {
    paramString[0] = '\0';
    // Fields that would not read back as written are refused.
    bool bad = hasBlank(bp->bootDev) || strchr(bp->bootDev, '(') || strchr(bp->bootDev, ':') ||
               hasBlank(bp->hostName) || strchr(bp->hostName, ':') || hasBlank(bp->bootFile);
    for (const StrField& f : kAssignFields) bad = bad || hasBlank(fieldOf(bp, f));
    if (bad) {
        errno = EINVAL;
        return ERROR;
    }
    char line[4 * BOOT_LINE_SIZE];
    int n = snprintf(line, sizeof line, "%.*s(%d,%d)%.*s:%.*s", BOOT_DEV_LEN - 1, bp->bootDev,
                     bp->unitNum, bp->procNum, BOOT_HOST_LEN - 1, bp->hostName, BOOT_FILE_LEN - 1,
                     bp->bootFile);
    for (const StrField& f : kAssignFields) {
        const char* v = fieldOf(bp, f);
        if (*v) n += snprintf(line + n, sizeof line - (size_t)n, " %s=%.*s", f.key, (int)f.size - 1, v);
        if (strcmp(f.key, "pw") == 0 && bp->flags != 0)
            n += snprintf(line + n, sizeof line - (size_t)n, " f=0x%x", (unsigned)bp->flags);
    }
    if (n > BOOT_LINE_SIZE) {
        errno = EINVAL;
        return ERROR;
    }
    memcpy(paramString, line, (size_t)n + 1);
    return OK;
}

void bootParamsErrorPrint(const char* bootString, const char* pError) {
    pf_printf("Error in boot line:\n%s\n%*c\n", bootString, (int)(pError - bootString) + 1, '^');
}

namespace {

// One line from standard input without its line end; -1 at end of input.
int readLine(char* buf, int size) {
    int n = 0;
    for (;;) {
        char c;
        ssize_t r = pf_read(STD_IN, &c, 1);
        if (r <= 0) {
            if (n == 0) return -1;
            break;
        }
        if (c == '\n') break;
        if (c == '\r') continue;
        if (c == 0x04 && n == 0) return -1;  // ^D
        if (n + 1 < size) buf[n++] = c;
    }
    buf[n] = '\0';
    return n;
}

enum PromptKind { PK_STR, PK_NUM, PK_HEX, PK_SECRET, PK_ADDR };

// An internet address as the prompt takes it: four parts of 0 to 255, with
// a mask of up to eight hexadecimal digits after a colon.
bool addressText(const char* s) {
    char quad[16];
    size_t n = strcspn(s, ":");
    if (n >= sizeof quad) return false;
    memcpy(quad, s, n);
    quad[n] = '\0';
    in_addr a;
    if (inet_pton(AF_INET, quad, &a) != 1) return false;
    if (s[n] == '\0') return true;
    const char* m = s + n + 1;
    size_t digits = strspn(m, "0123456789abcdefABCDEF");
    return m[digits] == '\0' && digits >= 1 && digits <= 8;
}

struct ParamField {
    const char* label;
    PromptKind kind;
    size_t offset;
    size_t size;
};

#define PF_STR(label, member, kind) {label, kind, offsetof(BOOT_PARAMS, member), sizeof(((BOOT_PARAMS*)0)->member)}
constexpr ParamField kParamFields[] = {
    PF_STR("boot device", bootDev, PK_STR),
    PF_STR("unit number", unitNum, PK_NUM),
    PF_STR("processor number", procNum, PK_NUM),
    PF_STR("host name", hostName, PK_STR),
    PF_STR("file name", bootFile, PK_STR),
    PF_STR("inet on ethernet (e)", ead, PK_ADDR),
    PF_STR("inet on backplane (b)", bad, PK_ADDR),
    PF_STR("host inet (h)", had, PK_ADDR),
    PF_STR("gateway inet (g)", gad, PK_ADDR),
    PF_STR("user (u)", usr, PK_STR),
    PF_STR("ftp password (pw)", passwd, PK_SECRET),
    PF_STR("flags (f)", flags, PK_HEX),
    PF_STR("target name (tn)", targetName, PK_STR),
    PF_STR("startup script (s)", startupScript, PK_STR),
    PF_STR("other (o)", other, PK_STR),
};

// A parameter's label and value (a pass phrase that is set as "********"),
// then end.
void fieldText(const ParamField& f, const BOOT_PARAMS* bp, const char* end, char* buf, size_t size) {
    const char* field = reinterpret_cast<const char*>(bp) + f.offset;
    const int* num = reinterpret_cast<const int*>(field);
    switch (f.kind) {
        case PK_STR:
        case PK_ADDR: snprintf(buf, size, "%-21s: %s%s", f.label, field, end); break;
        case PK_SECRET: snprintf(buf, size, "%-21s: %s%s", f.label, *field ? "********" : "", end); break;
        case PK_NUM: snprintf(buf, size, "%-21s: %d%s", f.label, *num, end); break;
        case PK_HEX: snprintf(buf, size, "%-21s: 0x%x%s", f.label, (unsigned)*num, end); break;
    }
}

void fieldShow(const ParamField& f, const BOOT_PARAMS* bp, const char* end) {
    char text[BOOT_FIELD_LEN + 40];
    fieldText(f, bp, end, text, sizeof text);
    pf_printf("%s", text);
}

void stdOut(const char* text) { pf_printf("%s", text); }

// Every parameter on a line of its own; empty texts are left out.
void showParams(const BOOT_PARAMS* bp) {
    pf_printf("\n");
    for (const ParamField& f : kParamFields) {
        bool text = f.kind == PK_STR || f.kind == PK_SECRET || f.kind == PK_ADDR;
        if (!text || reinterpret_cast<const char*>(bp)[f.offset]) fieldShow(f, bp, "\n");
    }
    pf_printf("\n");
}

}  // namespace

void bootParamsShow(const char* paramString) {
    if (!shellArgIsString(paramString)) {
        pf_printf("Usage: bootParamsShow \"boot line\"\n");
        return;
    }
    BOOT_PARAMS bp;
    const char* end = bootStringToStruct(paramString, &bp);
    if (*end) {
        bootParamsErrorPrint(paramString, end);
        return;
    }
    showParams(&bp);
}

void bootParamsPrompt(char* string) {
    if (!shellArgIsString(string)) {
        pf_printf("bootParamsPrompt: no boot line buffer given; bootChange changes the boot line\n");
        return;
    }
    bootParamsPromptIo(string, readLine, stdOut);
}

void bootParamsPromptIo(char* string, int (*readLine)(char* buf, int size), void (*out)(const char* text)) {
    BOOT_PARAMS bp;
    const char* end = bootStringToStruct(string, &bp);
    if (*end) memset(&bp, 0, sizeof bp);  // start from nothing on a bad line
    out("\n'.' = clear field;  '-' = go to previous field;  ^D = quit\n\n");
    int k = 0;
    while (k < (int)NELEMENTS(kParamFields)) {
        const ParamField& f = kParamFields[k];
        char* field = reinterpret_cast<char*>(&bp) + f.offset;
        int* num = reinterpret_cast<int*>(field);
        char text[BOOT_FIELD_LEN + 40];
        fieldText(f, &bp, " ", text, sizeof text);
        out(text);
        char in[BOOT_FIELD_LEN + 2];
        int n = readLine(in, sizeof in);
        if (n < 0) {
            out("\n");
            break;
        }
        const char* v = skipSpace(in);
        if (*v == '\0') {
            k++;
            continue;
        }
        if (strcmp(v, "-") == 0) {
            if (k > 0) k--;
            continue;
        }
        bool clear = strcmp(v, ".") == 0;
        if (f.kind == PK_ADDR && !clear && !addressText(v)) {
            out("not an internet address (four parts of 0 to 255, then :mask in hex)\n");
            continue;  // ask again
        }
        if (f.kind == PK_STR || f.kind == PK_SECRET || f.kind == PK_ADDR) {
            if (clear) field[0] = '\0';
            else snprintf(field, f.size, "%s", v);
        } else if (clear) {
            *num = 0;
        } else {
            int value;
            char* e;
            if (f.kind == PK_HEX) {
                if (!parseFlags(v, &value)) continue;  // ask again
            } else {
                long l = strtol(v, &e, 10);
                if (*e) continue;
                value = (int)l;
            }
            *num = value;
        }
        k++;
    }
    char line[BOOT_LINE_SIZE + 1];
    if (bootStructToString(line, &bp) == OK)
        strcpy(string, line);
    else
        out("Boot line not changed: a field holds a blank or the line is too long.\n");
}

int bootNetmaskExtract(char* string, int* pNetmask) {
    char* colon = strchr(string, ':');
    if (!colon) return 0;
    const char* m = colon + 1;
    char* end;
    if (!isxdigit((unsigned char)*m)) return -1;
    unsigned long v = strtoul(m, &end, 16);
    if ((*end && *end != ':') || end - m > 8) return -1;
    *pNetmask = (int)v;
    *colon = '\0';
    return 1;
}

int bootLeaseExtract(char* string, ULONG* pLeaseLen, ULONG* pLeaseStart) {
    char* first = strchr(string, ':');
    char* lease = first ? strchr(first + 1, ':') : nullptr;
    if (!lease) return 0;
    const char* p = lease + 1;
    char* end;
    if (!isxdigit((unsigned char)*p)) return -1;
    unsigned long len = strtoul(p, &end, 16);
    int found = 1;
    unsigned long start = 0;
    if (*end == ':') {
        p = end + 1;
        if (!isxdigit((unsigned char)*p)) return -1;
        start = strtoul(p, &end, 16);
        found = 2;
    }
    if (*end) return -1;
    if (pLeaseLen) *pLeaseLen = len;
    if (pLeaseStart && found == 2) *pLeaseStart = start;
    *lease = '\0';
    return found;
}

}  // extern "C"
