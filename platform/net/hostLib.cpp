// The host table: a list of names with their addresses, searched by name
// and by address. Changed and read only by tasks holding the processor.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pf/hostLib.h"
#include "pf/shell.h"
#include "pf/stdio.h"

namespace {

// hostAdd allocates each entry, and hostDelete or hostTblInit frees it. The address stays in
// network byte order, as inet_aton delivers it, so it can be compared and printed without
// conversion.
struct HostEntry {
    HostEntry* next;
    char name[MAXHOSTNAMELEN + 1];
    in_addr_t addr;
};

HostEntry* hostList = nullptr;
bool hostTblReady = false;

// Writes *out on success alone. The null and shellArgIsString tests come first so that inet_aton
// reads only an argument that passed both.
bool parseAddr(const char* text, in_addr_t* out) {
    in_addr a;
    if (!text || !shellArgIsString(text) || inet_aton(text, &a) == 0) return false;
    *out = a.s_addr;
    return true;
}

void ensureTbl() {
    if (!hostTblReady) hostTblInit();
}

HostEntry* findName(const char* name) {
    for (HostEntry* e = hostList; e; e = e->next)
        if (strcmp(e->name, name) == 0) return e;
    return nullptr;
}

}  // namespace

extern "C" {

char targetName[MAXHOSTNAMELEN + 1] = "";

// May be called again at any time: it drops every entry and leaves a table holding just localhost.
STATUS hostTblInit(void) {
    while (HostEntry* e = hostList) {
        // The head moves on before the free, since the next pointer lies in the entry being freed.
        hostList = e->next;
        free(e);
    }
    // Must be set before the call to hostAdd, which runs ensureTbl; with the flag still false the
    // two would call each other without end.
    hostTblReady = true;
    return hostAdd((char*)"localhost", (char*)"127.0.0.1");
}

STATUS hostAdd(char* name, char* addr) {
    ensureTbl();
    in_addr_t a;
    // A name of exactly MAXHOSTNAMELEN characters is accepted, because the entry has one more byte
    // for the terminator.
    if (!name || !shellArgIsString(name) || !*name || strlen(name) > MAXHOSTNAMELEN || !parseAddr(addr, &a)) {
        errno = S_hostLib_INVALID_PARAMETER;
        return ERROR;
    }
    // Names are unique but addresses are not: a second name for a known address is stored and
    // becomes its alias.
    if (findName(name)) {
        errno = S_hostLib_HOST_ALREADY_ENTERED;
        return ERROR;
    }
    HostEntry* e = (HostEntry*)calloc(1, sizeof(HostEntry));
    if (!e) {
        errno = ENOMEM;
        return ERROR;
    }
    strcpy(e->name, name);
    e->addr = a;
    // Kept in the order entered: the first name of an address is its name.
    HostEntry** tail = &hostList;
    while (*tail) tail = &(*tail)->next;
    *tail = e;
    return OK;
}

STATUS hostDelete(char* name, char* addr) {
    ensureTbl();
    in_addr_t a;
    if (!name || !shellArgIsString(name) || !parseAddr(addr, &a)) {
        errno = S_hostLib_INVALID_PARAMETER;
        return ERROR;
    }
    // Name and address must both match. Walking by pointer to link lets the head be removed like
    // any other entry.
    for (HostEntry** p = &hostList; *p; p = &(*p)->next)
        if (strcmp((*p)->name, name) == 0 && (*p)->addr == a) {
            HostEntry* e = *p;
            *p = e->next;
            free(e);
            return OK;
        }
    errno = S_hostLib_UNKNOWN_HOST;
    return ERROR;
}

int hostGetByName(char* name) {
    ensureTbl();
    if (!name || !shellArgIsString(name)) {
        errno = S_hostLib_INVALID_PARAMETER;
        return ERROR;
    }
    // The table goes first, so an entered name wins even if it reads as a number.
    if (HostEntry* e = findName(name)) return (int)e->addr;
    in_addr a;
    // The all-ones address is refused here because as an int it is -1, the same value as ERROR.
    if (inet_aton(name, &a) && a.s_addr != INADDR_NONE) return (int)a.s_addr;
    errno = S_hostLib_UNKNOWN_HOST;
    return ERROR;
}

// A caller passing a buffer must give it MAXHOSTNAMELEN + 1 bytes; with a null name the call only
// tests whether the address is known.
STATUS hostGetByAddr(int addr, char* name) {
    ensureTbl();
    for (HostEntry* e = hostList; e; e = e->next)
        if (e->addr == (in_addr_t)addr) {
            if (name) strcpy(name, e->name);
            return OK;
        }
    errno = S_hostLib_UNKNOWN_HOST;
    return ERROR;
}

void hostShow(void) {
    ensureTbl();
    pf_printf("%-16s %-18s %s\n", "hostname", "inet address", "aliases");
    pf_printf("%-16s %-18s %s\n", "--------", "------------", "-------");
    // One line per address: its first name, the later ones as aliases.
    for (HostEntry* e = hostList; e; e = e->next) {
        bool first = true;
        for (HostEntry* f = hostList; f != e; f = f->next)
            if (f->addr == e->addr) first = false;
        if (!first) continue;
        char text[INET_ADDRSTRLEN];
        in_addr ia{e->addr};
        inet_ntop(AF_INET, &ia, text, sizeof text);
        pf_printf("%-16s %-18s", e->name, text);
        for (HostEntry* f = e->next; f; f = f->next)
            if (f->addr == e->addr) pf_printf(" %s", f->name);
        pf_printf("\n");
    }
}

}  // extern "C"
