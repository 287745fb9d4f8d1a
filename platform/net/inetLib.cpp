// Internet address texts and byte order, and name lookups through the
// router's host table.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>

#include "pf/kernel.h"
#include "pf/hostLib.h"
#include "pf/sockLib.h"

namespace {

// The hostent's pointers lead into this same record, so it must stay where it was filled; a plain
// copy would still point into the original.
struct HostEnt {
    hostent h;
    char name[MAXHOSTNAMELEN + 1];
    in_addr addr;
    char* addrList[2];
    char* aliases[1];
};

// Overwrites the whole previous answer. The address list has one entry and its null end; the alias
// list is just the null end.
hostent* fill(HostEnt* e, const char* name, in_addr_t addr) {
    strncpy(e->name, name, MAXHOSTNAMELEN);
    e->name[MAXHOSTNAMELEN] = '\0';
    e->addr.s_addr = addr;
    e->addrList[0] = (char*)&e->addr;
    e->addrList[1] = nullptr;
    e->aliases[0] = nullptr;
    e->h.h_name = e->name;
    e->h.h_aliases = e->aliases;
    e->h.h_addrtype = AF_INET;
    e->h.h_length = 4;
    e->h.h_addr_list = e->addrList;
    return &e->h;
}

// The answers a caller reads after the call: the task's own.
HostEnt& taskHostEnt() { return *static_cast<HostEnt*>(kernelTaskLocal(KLOCAL_INET, sizeof(HostEnt) + INET_ADDR_LEN)); }
// The text buffer follows the HostEnt in the same task-local block, in the INET_ADDR_LEN bytes
// added to its size. An address text and a host answer therefore don't overwrite each other.
char* ntoaBufOf() { return reinterpret_cast<char*>(&taskHostEnt() + 1); }

}  // namespace

extern "C" {

in_addr_t pf_inet_addr(const char* text) { return text ? inet_addr(text) : INADDR_NONE; }
int pf_inet_aton(const char* text, struct in_addr* addr) { return text ? inet_aton(text, addr) : 0; }
in_addr_t pf_inet_network(const char* text) { return text ? inet_network(text) : INADDR_NONE; }

void inet_ntoa_b(struct in_addr addr, char* buf) { inet_ntop(AF_INET, &addr, buf, INET_ADDR_LEN); }

// The text lasts until the same task calls this again, so two results can't be used in one printf
// call.
char* pf_inet_ntoa(struct in_addr addr) {
    char* buf = ntoaBufOf();
    inet_ntoa_b(addr, buf);
    return buf;
}

const char* pf_inet_ntop(int af, const void* src, char* dst, socklen_t size) {
    return inet_ntop(af, src, dst, size);
}
int pf_inet_pton(int af, const char* src, void* dst) { return inet_pton(af, src, dst); }

uint32_t pf_htonl(uint32_t v) { return htonl(v); }
uint16_t pf_htons(uint16_t v) { return htons(v); }
uint32_t pf_ntohl(uint32_t v) { return ntohl(v); }
uint16_t pf_ntohs(uint16_t v) { return ntohs(v); }

struct hostent* pf_gethostbyname(const char* name) {
    if (!name) {
        errno = S_hostLib_INVALID_PARAMETER;
        return nullptr;
    }
    int a = hostGetByName((char*)name);
    if (a == -1 && strcmp(name, "255.255.255.255") != 0) return nullptr;
    return fill(&taskHostEnt(), name, (in_addr_t)a);
}

struct hostent* pf_gethostbyaddr(const void* addr, socklen_t len, int type) {
    if (!addr || len != 4 || type != AF_INET) {
        errno = S_hostLib_INVALID_PARAMETER;
        return nullptr;
    }
    in_addr_t a;
    // Copied bytewise because the caller's pointer may not be aligned for a word.
    memcpy(&a, addr, 4);
    char name[MAXHOSTNAMELEN + 1];
    if (hostGetByAddr((int)a, name) != 0) return nullptr;
    return fill(&taskHostEnt(), name, a);
}

int pf_gethostname(char* name, size_t len) {
    if (!name || len == 0) {
        errno = EINVAL;
        return -1;
    }
    strncpy(name, targetName, len);
    // strncpy leaves no terminator when the name fills the buffer. A five-letter name with len 4
    // comes back as its first three letters.
    name[len - 1] = '\0';
    return 0;
}

int pf_sethostname(const char* name, size_t len) {
    if (!name || len > MAXHOSTNAMELEN) {
        errno = EINVAL;
        return -1;
    }
    // The name needs no terminator, only len readable bytes. A len of MAXHOSTNAMELEN still leaves
    // room for the zero that follows.
    memcpy(targetName, name, len);
    targetName[len] = '\0';
    return 0;
}

}  // extern "C"
