// The FTP client routines: connection and login, commands and replies,
// passive data connections, and a whole transfer set up in one call.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pf/ftpLib.h"
#include "pf/net.h"
#include "pf/hostLib.h"
#include "pf/sockLib.h"
#include "pf/stdio.h"

namespace {

// One reply line, without its end; false when the connection ended.
bool readLine(int s, char* line, int max) {
    int n = 0;
    for (;;) {
        char c;
        if (pf_recv(s, &c, 1, 0) != 1) return false;
        if (c == '\n') break;
        if (c != '\r' && n < max - 1) line[n++] = c;
    }
    line[n] = '\0';
    return true;
}

// Reads a whole reply into last (its final line); its code, or -1.
int replyCode(int s, char* last, int max) {
    char line[512];
    if (!readLine(s, line, sizeof line)) return -1;
    if (strlen(line) < 3) return -1;
    char code[4] = {line[0], line[1], line[2], 0};
    if (line[3] == '-') {
        // A reply of several lines ends with its code and a blank.
        for (;;) {
            if (!readLine(s, line, sizeof line)) return -1;
            if (strncmp(line, code, 3) == 0 && line[3] == ' ') break;
        }
    }
    if (last) snprintf(last, (size_t)max, "%s", line);
    return atoi(code);
}

}  // namespace

extern "C" {

int ftpReplyGet(int ctrlSock, BOOL) {
    int code = replyCode(ctrlSock, nullptr, 0);
    return code < 0 ? -1 : code / 100;
}

int ftpCommand(int ctrlSock, char* fmt, int a1, int a2, int a3, int a4, int a5, int a6) {
    char cmd[600];
    int n = snprintf(cmd, sizeof cmd - 2, fmt, a1, a2, a3, a4, a5, a6);
    if (n < 0 || n > (int)sizeof cmd - 3) {
        errno = EINVAL;
        return -1;
    }
    // A line end inside the command would start another one.
    if (strpbrk(cmd, "\r\n")) {
        errno = EINVAL;
        return -1;
    }
    cmd[n++] = '\r';
    cmd[n++] = '\n';
    if (pf_send(ctrlSock, cmd, (size_t)n, 0) != n) return -1;
    return ftpReplyGet(ctrlSock, FALSE);
}

int ftpHookup(char* host) {
    int a = host ? hostGetByName(host) : -1;
    if (a == -1) return -1;
    int s = pf_socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(21);
    to.sin_addr.s_addr = (in_addr_t)a;
    if (pf_connect(s, (sockaddr*)&to, sizeof to) != 0 || ftpReplyGet(s, FALSE) != FTP_COMPLETE) {
        int e = errno;
        pf_close(s);
        errno = e;
        return -1;
    }
    return s;
}

STATUS ftpLogin(int ctrlSock, char* user, char* passwd, char* account) {
    int r = ftpCommand(ctrlSock, (char*)"USER %s", (int)(intptr_t)(user ? user : ""), 0, 0, 0, 0, 0);
    if (r == FTP_CONTINUE)
        r = ftpCommand(ctrlSock, (char*)"PASS %s", (int)(intptr_t)(passwd ? passwd : ""), 0, 0, 0, 0, 0);
    if (r == FTP_CONTINUE && account && *account)
        r = ftpCommand(ctrlSock, (char*)"ACCT %s", (int)(intptr_t)account, 0, 0, 0, 0, 0);
    if (r != FTP_COMPLETE) {
        errno = EACCES;
        return ERROR;
    }
    return OK;
}

int ftpDataConnInitPassive(int ctrlSock) {
    if (pf_send(ctrlSock, "PASV\r\n", 6, 0) != 6) return -1;
    char last[512];
    int code = replyCode(ctrlSock, last, sizeof last);
    const char* p = strchr(last, '(');
    unsigned h[6];
    if (code != 227 || !p || sscanf(p + 1, "%u,%u,%u,%u,%u,%u", &h[0], &h[1], &h[2], &h[3], &h[4], &h[5]) != 6) {
        errno = EPROTO;
        return -1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(h[0] << 24 | h[1] << 16 | h[2] << 8 | h[3]);
    to.sin_port = htons((uint16_t)(h[4] << 8 | h[5]));
    // The server names its host port; the connect maps the router's view.
    netSrcUnmap(&to);
    int s = pf_socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    if (pf_connect(s, (sockaddr*)&to, sizeof to) != 0) {
        int e = errno;
        pf_close(s);
        errno = e;
        return -1;
    }
    return s;
}

STATUS ftpXfer(char* host, char* user, char* passwd, char* acct, char* cmd, char* dirname, char* filename,
               int* pCtrlSock, int* pDataSock) {
    int c = ftpHookup(host);
    if (c < 0) return ERROR;
    int d = -1;
    bool ok = ftpLogin(c, user, passwd, acct) == OK;
    if (ok && dirname && *dirname)
        ok = ftpCommand(c, (char*)"CWD %s", (int)(intptr_t)dirname, 0, 0, 0, 0, 0) == FTP_COMPLETE;
    if (ok) ok = ftpCommand(c, (char*)"TYPE I", 0, 0, 0, 0, 0, 0) == FTP_COMPLETE;
    if (ok && pDataSock) ok = (d = ftpDataConnInitPassive(c)) >= 0;
    if (ok) {
        int r = ftpCommand(c, cmd, (int)(intptr_t)filename, 0, 0, 0, 0, 0);
        ok = pDataSock ? r == FTP_PRELIM : r == FTP_COMPLETE;
        if (!ok) errno = ENOENT;
    }
    if (!ok) {
        int e = errno;
        if (d >= 0) pf_close(d);
        pf_close(c);
        errno = e;
        return ERROR;
    }
    if (pCtrlSock)
        *pCtrlSock = c;
    else
        pf_close(c);
    if (pDataSock) *pDataSock = d;
    return OK;
}

}  // extern "C"
