// BSD sockets of the platform over host sockets. A socket is a descriptor of
// the I/O system (read, write, ioctl and close go through it); the driver's
// value is the host socket. Every call that waits (accept, connect, recv,
// send on a full buffer, select) gives the emulated processor up meanwhile,
// so other tasks run; a time-out (SO_RCVTIMEO, SO_SNDTIMEO, select) is
// counted in clock ticks. Firmware calls these by their standard names; the
// signatures are the host's. Addresses are mapped as pf/net.h says.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>

#include "pf/types.h"

PF_BEGIN_DECLS

// Installs the socket driver in the I/O system; maxFds is kept for the
// show routine (the host bounds the count). Called once; 0 or -1.
STATUS sockLibInit(int maxFds);

int pf_socket(int domain, int type, int protocol);
int pf_bind(int fd, const struct sockaddr* addr, socklen_t len);
int pf_listen(int fd, int backlog);
int pf_accept(int fd, struct sockaddr* addr, socklen_t* len);
int pf_connect(int fd, const struct sockaddr* addr, socklen_t len);
ssize_t pf_send(int fd, const void* buf, size_t n, int flags);
ssize_t pf_sendto(int fd, const void* buf, size_t n, int flags, const struct sockaddr* to,
                  socklen_t tolen);
ssize_t pf_recv(int fd, void* buf, size_t n, int flags);
ssize_t pf_recvfrom(int fd, void* buf, size_t n, int flags, struct sockaddr* from,
                    socklen_t* fromlen);
ssize_t pf_sendmsg(int fd, const struct msghdr* msg, int flags);
ssize_t pf_recvmsg(int fd, struct msghdr* msg, int flags);
int pf_setsockopt(int fd, int level, int name, const void* val, socklen_t len);
int pf_getsockopt(int fd, int level, int name, void* val, socklen_t* len);
int pf_getsockname(int fd, struct sockaddr* addr, socklen_t* len);
int pf_getpeername(int fd, struct sockaddr* addr, socklen_t* len);
int pf_shutdown(int fd, int how);
// select over descriptors of the I/O system: sockets natively, other
// devices through their FIOSELECT and FIOUNSELECT ioctls (pf/selectLib.h).
int pf_select(int width, fd_set* readFds, fd_set* writeFds, fd_set* exceptFds,
              struct timeval* timeout);

// Address texts and byte order.
in_addr_t pf_inet_addr(const char* text);
int pf_inet_aton(const char* text, struct in_addr* addr);
char* pf_inet_ntoa(struct in_addr addr);  // per-task buffer
void inet_ntoa_b(struct in_addr addr, char* buf);  // buf of INET_ADDR_LEN
const char* pf_inet_ntop(int af, const void* src, char* dst, socklen_t size);
int pf_inet_pton(int af, const char* src, void* dst);
in_addr_t pf_inet_network(const char* text);
uint32_t pf_htonl(uint32_t v);
uint16_t pf_htons(uint16_t v);
uint32_t pf_ntohl(uint32_t v);
uint16_t pf_ntohs(uint16_t v);

// Names come from the router's host table (pf/hostLib.h), never the host's.
struct hostent* pf_gethostbyname(const char* name);  // per-task record
struct hostent* pf_gethostbyaddr(const void* addr, socklen_t len, int type);
int pf_gethostname(char* name, size_t len);
int pf_sethostname(const char* name, size_t len);

// TRUE when fd is a socket descriptor; its host socket, or -1 (ENOTSOCK).
BOOL sockIsSocket(int fd);
int sockHostFd(int fd);
// Open sockets: descriptor, host socket, type, local and peer address.
void sockShow(void);

PF_END_DECLS

#define INET_ADDR_LEN 18
