// Show routines of the network stack. The stack is the host's (sockets over
// host sockets), so the protocol counters, the ARP table and the buffer
// figures are the host's as /proc/net gives them; inetstatShow lists the
// router's own sockets. Each prints on the caller's standard output.
#pragma once

#include "pf/types.h"

PF_BEGIN_DECLS

void inetstatShow(void);
void ipstatShow(int zero);
void icmpstatShow(void);
void tcpstatShow(void);
void udpstatShow(void);
void arptabShow(void);
void mbufShow(void);
// The I/O utilities of the shell.
void ioHelp(void);

PF_END_DECLS
