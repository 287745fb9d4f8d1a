// The FTP server: a daemon task accepting on port 21 and one task per
// session, serving the I/O system's files. Logins are checked by the login
// routine given at start; data goes over passive (PASV, EPSV) or active
// (PORT, to the client's own address only) connections.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "pf/ftpLib.h"
#include "pf/net.h"
#include "pf/ios.h"
#include "pf/login.h"
#include "pf/sockLib.h"
#include "pf/stdio.h"
#include "pf/task.h"
#include "netpriv.h"

extern "C" int ftpdTask(int, int, int, int, int, int, int, int, int, int);

namespace {

constexpr int ftpPort = 21;
constexpr int cmdMax = 512;
constexpr int xferBuf = 8192;

// The host's accept queue holds a burst of connects: each client then gets
// its greeting or a refusal, none is left waiting in a full queue.
constexpr int listenBacklog = 128;

FUNCPTR loginRtn = nullptr;
int stackSize = 10000;
int listenFd = -1;
int daemonId = 0;
int sessionSeq = 0;
int sessionCount = 0;  // sessions running (under taskLock)

struct Session {
    Session* next;
    int ctrl;
    int task;
    bool loggedIn;
    bool binary;
    char user[81];
    char cwd[IOS_PATH_MAX];
    char renameFrom[IOS_PATH_MAX];
    int pasvFd;           // listening data socket, -1 none
    sockaddr_in portTo;   // active data address, port 0 none
    char in[cmdMax + 1];  // command line reader
    int inLen, inPos;
};
Session* sessions = nullptr;

void reply(Session* s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void reply(Session* s, const char* fmt, ...) {
    char buf[600];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf - 2, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    if (n > (int)sizeof buf - 3) n = (int)sizeof buf - 3;
    buf[n++] = '\r';
    buf[n++] = '\n';
    pf_send(s->ctrl, buf, (size_t)n, 0);
}

// One command line without its end; false when the connection ended.
// A line longer than cmdMax is read to its end and returned empty.
bool readLine(Session* s, char* line) {
    int n = 0;
    bool tooLong = false;
    for (;;) {
        if (s->inPos == s->inLen) {
            if (ftpdIdleTimeout > 0) {
                fd_set rd;
                FD_ZERO(&rd);
                FD_SET(s->ctrl, &rd);
                timeval tv{ftpdIdleTimeout, 0};
                int ready = pf_select(s->ctrl + 1, &rd, nullptr, nullptr, &tv);
                if (ready == 0) {
                    reply(s, "421 Timeout (%d seconds): closing control connection.", ftpdIdleTimeout);
                    return false;
                }
                if (ready < 0) return false;
            }
            ssize_t r = pf_recv(s->ctrl, s->in, cmdMax, 0);
            if (r <= 0) return false;
            s->inLen = (int)r;
            s->inPos = 0;
        }
        char c = s->in[s->inPos++];
        if (c == '\n') break;
        if (c == '\r') continue;
        if (n < cmdMax)
            line[n++] = c;
        else
            tooLong = true;
    }
    line[tooLong ? 0 : n] = '\0';
    if (tooLong) reply(s, "500 Command line too long.");
    return true;
}

// The full name of arg relative to the session's directory, with "." and
// ".." resolved. false when it would be too long.
bool fullName(Session* s, const char* arg, char* out) {
    char tmp[IOS_PATH_MAX * 2];
    if (!arg || !*arg)
        snprintf(tmp, sizeof tmp, "%s", s->cwd);
    else if (arg[0] == '/')
        snprintf(tmp, sizeof tmp, "%s", arg);
    else
        snprintf(tmp, sizeof tmp, "%s/%s", s->cwd, arg);
    // Resolve the components.
    char res[IOS_PATH_MAX * 2] = "";
    size_t len = 0;
    char* save = nullptr;
    for (char* p = strtok_r(tmp, "/", &save); p; p = strtok_r(nullptr, "/", &save)) {
        if (strcmp(p, ".") == 0) continue;
        if (strcmp(p, "..") == 0) {
            char* slash = strrchr(res, '/');
            if (slash) *slash = '\0';
            len = strlen(res);
            continue;
        }
        size_t pl = strlen(p);
        if (len + pl + 2 >= sizeof res) return false;
        res[len++] = '/';
        memcpy(res + len, p, pl + 1);
        len += pl;
    }
    if (!res[0]) strcpy(res, "/");
    if (strlen(res) >= IOS_PATH_MAX) return false;
    strcpy(out, res);
    return true;
}

void closePasv(Session* s) {
    if (s->pasvFd >= 0) pf_close(s->pasvFd);
    s->pasvFd = -1;
}

// The data connection of a transfer, after the 150 reply: -1 on failure
// (the 425 reply sent).
int openData(Session* s) {
    int fd = -1;
    if (s->pasvFd >= 0) {
        fd = pf_accept(s->pasvFd, nullptr, nullptr);
        closePasv(s);
    } else if (s->portTo.sin_port) {
        fd = pf_socket(AF_INET, SOCK_STREAM, 0);
        if (fd >= 0 && pf_connect(fd, (sockaddr*)&s->portTo, sizeof s->portTo) != 0) {
            pf_close(fd);
            fd = -1;
        }
        s->portTo.sin_port = 0;
    }
    if (fd < 0) reply(s, "425 Can't open data connection.");
    return fd;
}

bool needData(Session* s) {
    if (s->pasvFd >= 0 || s->portTo.sin_port) return true;
    reply(s, "425 Use PORT or PASV first.");
    return false;
}

// Sends n bytes on the data connection, as CR LF lines in ASCII mode.
bool sendData(int fd, const char* p, int n, bool binary) {
    if (binary) return pf_send(fd, p, (size_t)n, 0) == n;
    char out[xferBuf * 2];
    int o = 0;
    for (int k = 0; k < n; k++) {
        if (p[k] == '\n') out[o++] = '\r';
        out[o++] = p[k];
    }
    return pf_send(fd, out, (size_t)o, 0) == o;
}

// One line of a listing: the name alone, or as ls -l shows it.
void listLine(char* buf, size_t size, const char* name, const struct stat* st, bool namesOnly) {
    if (namesOnly) {
        snprintf(buf, size, "%s\n", name);
        return;
    }
    char date[16] = "Jan  1 00:00";
    time_t t = st->st_mtime;
    struct tm tmv;
    if (gmtime_r(&t, &tmv)) strftime(date, sizeof date, "%b %e %H:%M", &tmv);
    bool dir = S_ISDIR(st->st_mode);
    snprintf(buf, size, "%crw%cr--r--   1 %-8s %-8s %8lu %s %s\n", dir ? 'd' : '-', dir ? 'x' : '-', "root",
             "root", (unsigned long)st->st_size, date, name);
}

// Sends one line of a listing; listings go as ASCII.
bool sendLine(int fd, const char* name, const struct stat* st, bool namesOnly) {
    char line[IOS_PATH_MAX + 80];
    listLine(line, sizeof line, name, st, namesOnly);
    return sendData(fd, line, (int)strlen(line), false);
}

// The root lists the devices with a name of their own below it ("/nvfs").
bool listDevices(int fd, bool namesOnly) {
    struct stat st {};
    st.st_mode = S_IFDIR;
    for (DEV_HDR* d = iosNextDevGet(nullptr); d; d = iosNextDevGet(d)) {
        const char* n = d->name;
        if (n[0] != '/' || !n[1] || n[strlen(n) - 1] == '/' || strchr(n + 1, '/')) continue;
        if (!sendLine(fd, n + 1, &st, namesOnly)) return false;
    }
    return true;
}

// The entries of directory d (path), without "." and "..".
bool listDir(DIR* d, const char* path, int fd, bool namesOnly) {
    while (dirent* e = pf_readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        struct stat cs {};
        if (!namesOnly) {
            char child[IOS_PATH_MAX * 2];
            snprintf(child, sizeof child, "%s/%s", strcmp(path, "/") ? path : "", e->d_name);
            pf_stat(child, &cs);
        }
        if (!sendLine(fd, e->d_name, &cs, namesOnly)) return false;
    }
    return true;
}

void doList(Session* s, const char* arg, bool namesOnly) {
    // Options of ls ("-l", "-a") are taken as no argument.
    if (arg && arg[0] == '-') arg = strchr(arg, ' ') ? strchr(arg, ' ') + 1 : "";
    char path[IOS_PATH_MAX];
    if (!fullName(s, arg, path)) {
        reply(s, "550 Name too long.");
        return;
    }
    bool root = strcmp(path, "/") == 0;
    struct stat st;
    DIR* d = nullptr;
    if (!root) {
        bool isDir = pf_stat(path, &st) == 0 ? S_ISDIR(st.st_mode) : false;
        d = isDir ? pf_opendir(path) : nullptr;
        if (!d && (isDir || pf_stat(path, &st) != 0)) {
            reply(s, "550 %s: %s.", arg && *arg ? arg : path, pf_strerror(errno));
            return;
        }
    }
    int fd = -1;
    if (needData(s)) {
        reply(s, "150 Opening ASCII mode data connection for file list.");
        fd = openData(s);
    }
    if (fd < 0) {
        if (d) pf_closedir(d);
        return;
    }
    bool ok;
    if (root) {
        ok = listDevices(fd, namesOnly);
    } else if (d) {
        ok = listDir(d, path, fd, namesOnly);
        pf_closedir(d);
    } else {
        const char* base = strrchr(path, '/') ? strrchr(path, '/') + 1 : path;
        ok = sendLine(fd, base, &st, namesOnly);
    }
    pf_close(fd);
    reply(s, ok ? "226 Transfer complete." : "426 Data connection closed.");
}

void doRetr(Session* s, const char* arg) {
    char path[IOS_PATH_MAX];
    struct stat st;
    if (!fullName(s, arg, path) || pf_stat(path, &st) != 0) {
        reply(s, "550 %s: %s.", arg, pf_strerror(errno));
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        reply(s, "550 %s: Not a plain file.", arg);
        return;
    }
    int f = pf_open(path, O_RDONLY, 0);
    if (f < 0) {
        reply(s, "550 %s: %s.", arg, pf_strerror(errno));
        return;
    }
    if (!needData(s)) {
        pf_close(f);
        return;
    }
    reply(s, "150 Opening %s mode data connection for %s (%lu bytes).", s->binary ? "BINARY" : "ASCII", arg,
          (unsigned long)st.st_size);
    int fd = openData(s);
    if (fd < 0) {
        pf_close(f);
        return;
    }
    char* buf = (char*)malloc(xferBuf);
    bool ok = buf != nullptr, readErr = false;
    ssize_t n;
    while (ok && (n = pf_read(f, buf, xferBuf)) != 0) {
        if (n < 0) {
            readErr = true;
            break;
        }
        ok = sendData(fd, buf, (int)n, s->binary);
    }
    free(buf);
    pf_close(f);
    pf_close(fd);
    if (readErr)
        reply(s, "451 Local error in processing: %s.", pf_strerror(errno));
    else if (!ok)
        reply(s, "426 Data connection closed.");
    else
        reply(s, "226 Transfer complete.");
}

void doStor(Session* s, const char* arg, bool append) {
    char path[IOS_PATH_MAX];
    if (!arg || !*arg || !fullName(s, arg, path)) {
        reply(s, "501 Syntax error in parameters.");
        return;
    }
    if (!needData(s)) return;
    int f = pf_open(path, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0644);
    if (f < 0) {
        closePasv(s);
        s->portTo.sin_port = 0;
        reply(s, "553 %s: %s.", arg, pf_strerror(errno));
        return;
    }
    reply(s, "150 Opening %s mode data connection for %s.", s->binary ? "BINARY" : "ASCII", arg);
    int fd = openData(s);
    if (fd < 0) {
        pf_close(f);
        return;
    }
    if (ftpdIdleTimeout > 0) {
        timeval tv{ftpdIdleTimeout, 0};
        pf_setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    char* buf = (char*)malloc(xferBuf);
    bool ok = buf != nullptr, netErr = false;
    int writeErrno = buf ? 0 : ENOMEM;
    bool pendingCr = false;
    ssize_t n;
    while ((n = pf_recv(fd, buf ? buf : s->in, buf ? xferBuf : cmdMax, 0)) != 0) {
        if (n < 0) {
            netErr = true;
            break;
        }
        // After a failed write the rest is read and dropped, so that the
        // client sees the error reply and not a reset connection.
        if (!ok) continue;
        int len = (int)n;
        if (!s->binary) {
            // CR LF ends a line in ASCII mode; a lone CR stays.
            char out[xferBuf + 1];
            int o = 0;
            for (int k = 0; k < len; k++) {
                if (pendingCr) {
                    pendingCr = false;
                    if (buf[k] != '\n') out[o++] = '\r';
                }
                if (buf[k] == '\r') {
                    pendingCr = true;
                    continue;
                }
                out[o++] = buf[k];
            }
            ok = pf_write(f, out, (size_t)o) == o;
        } else {
            ok = pf_write(f, buf, (size_t)len) == len;
        }
        if (!ok) writeErrno = errno ? errno : EIO;
    }
    if (ok && !netErr && pendingCr && pf_write(f, "\r", 1) != 1) {
        ok = false;
        writeErrno = errno ? errno : EIO;
    }
    free(buf);
    pf_close(fd);
    bool closed = pf_close(f) == 0;
    if (ok && !closed) {
        ok = false;
        writeErrno = errno ? errno : EIO;
    }
    // A stored file is whole or not there; an append keeps what it added.
    if ((netErr || !ok) && !append) pf_remove(path);
    if (netErr)
        reply(s, "426 Data connection closed.");
    else if (!ok)
        reply(s, "452 Error writing file: %s.", pf_strerror(writeErrno));
    else
        reply(s, "226 Transfer complete.");
}

void doPasv(Session* s, bool extended) {
    closePasv(s);
    s->portTo.sin_port = 0;
    int fd = net::listenOn(0, 1);
    if (fd < 0) {
        reply(s, "425 Can't open passive connection.");
        return;
    }
    // The address the client reaches us at is that of the control
    // connection on the host.
    sockaddr_in ctl{}, data{};
    socklen_t l = sizeof ctl;
    getsockname(sockHostFd(s->ctrl), (sockaddr*)&ctl, &l);
    l = sizeof data;
    getsockname(sockHostFd(fd), (sockaddr*)&data, &l);
    s->pasvFd = fd;
    unsigned char* ad = (unsigned char*)&ctl.sin_addr;
    unsigned port = ntohs(data.sin_port);
    if (extended)
        reply(s, "229 Entering Extended Passive Mode (|||%u|)", port);
    else
        reply(s, "227 Entering Passive Mode (%u,%u,%u,%u,%u,%u)", ad[0], ad[1], ad[2], ad[3], port >> 8,
              port & 0xff);
}

void doPort(Session* s, const char* arg) {
    unsigned h[6];
    if (!arg || sscanf(arg, "%u,%u,%u,%u,%u,%u", &h[0], &h[1], &h[2], &h[3], &h[4], &h[5]) != 6) {
        reply(s, "501 Syntax error in parameters.");
        return;
    }
    for (unsigned v : h)
        if (v > 255) {
            reply(s, "501 Syntax error in parameters.");
            return;
        }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(h[0] << 24 | h[1] << 16 | h[2] << 8 | h[3]);
    unsigned port = h[4] << 8 | h[5];
    to.sin_port = htons((uint16_t)port);
    // Data goes only to the client itself, never to a reserved port.
    sockaddr_in peer{};
    socklen_t pl = sizeof peer;
    getpeername(sockHostFd(s->ctrl), (sockaddr*)&peer, &pl);
    if (to.sin_addr.s_addr != peer.sin_addr.s_addr || port < 1024) {
        reply(s, "500 Illegal PORT command.");
        return;
    }
    closePasv(s);
    // The client names its host port; the connect maps the router's view.
    netSrcUnmap(&to);
    s->portTo = to;
    reply(s, "200 PORT command successful.");
}

void session(Session* s) {
    reply(s, "220 FTP server ready.");
    char line[cmdMax + 1];
    bool userGiven = false;
    while (readLine(s, line)) {
        if (!line[0]) continue;
        char* arg = strchr(line, ' ');
        if (arg) *arg++ = '\0';
        for (char* p = line; *p; p++)
            if (*p >= 'a' && *p <= 'z') *p = (char)(*p - 'a' + 'A');
        const char* c = line;
        auto is = [c](const char* n) { return strcmp(c, n) == 0; };
        if (is("QUIT")) {
            reply(s, "221 Bye...see you later.");
            break;
        }
        if (is("USER")) {
            s->loggedIn = false;
            snprintf(s->user, sizeof s->user, "%s", arg ? arg : "");
            userGiven = true;
            reply(s, "331 Password required for %s.", s->user);
            continue;
        }
        if (is("PASS")) {
            if (!userGiven) {
                reply(s, "503 Login with USER first.");
                continue;
            }
            userGiven = false;
            if (loginRtn && loginRtn(s->user, arg ? arg : (char*)"") == OK) {
                s->loggedIn = true;
                reply(s, "230 User %s logged in.", s->user);
            } else {
                loginFailDelay();
                reply(s, "530 Login incorrect.");
            }
            if (arg) memset(arg, 0, strlen(arg));
            continue;
        }
        if (is("SYST")) {
            reply(s, "215 UNIX Type: L8");
            continue;
        }
        if (is("NOOP")) {
            reply(s, "200 NOOP command successful.");
            continue;
        }
        if (is("FEAT")) {
            static const char feat[] = "211-Features:\r\n EPSV\r\n PASV\r\n SIZE\r\n211 End\r\n";
            pf_send(s->ctrl, feat, sizeof feat - 1, 0);
            continue;
        }
        if (!s->loggedIn) {
            reply(s, "530 Please login with USER and PASS.");
            continue;
        }
        char path[IOS_PATH_MAX];
        if (is("PWD") || is("XPWD")) {
            reply(s, "257 \"%s\" is current directory.", s->cwd);
        } else if (is("CWD") || is("XCWD") || is("CDUP") || is("XCUP")) {
            struct stat st;
            const char* to = (is("CDUP") || is("XCUP")) ? ".." : arg;
            if (!fullName(s, to, path) || (strcmp(path, "/") != 0 && (pf_stat(path, &st) != 0 || !S_ISDIR(st.st_mode)))) {
                reply(s, "550 %s: No such file or directory.", to ? to : "");
            } else {
                strcpy(s->cwd, path);
                reply(s, "250 CWD command successful.");
            }
        } else if (is("TYPE")) {
            char t = arg ? arg[0] : 0;
            if (t == 'I' || t == 'i' || t == 'L' || t == 'l') {
                s->binary = true;
                reply(s, "200 Type set to I, binary mode.");
            } else if (t == 'A' || t == 'a') {
                s->binary = false;
                reply(s, "200 Type set to A, ASCII mode.");
            } else {
                reply(s, "504 Type %s not implemented.", arg ? arg : "");
            }
        } else if (is("MODE") || is("STRU")) {
            char m = arg ? arg[0] : 0;
            if (m == 'S' || m == 's' || m == 'F' || m == 'f')
                reply(s, "200 %s set.", c);
            else
                reply(s, "504 %s not implemented.", c);
        } else if (is("ALLO")) {
            reply(s, "202 ALLO command ignored.");
        } else if (is("PASV")) {
            doPasv(s, false);
        } else if (is("EPSV")) {
            if (arg && strcasecmp(arg, "ALL") == 0)
                reply(s, "200 EPSV ALL command successful.");
            else if (arg && *arg && strcmp(arg, "1") != 0)
                reply(s, "522 Network protocol not supported, use (1)");
            else
                doPasv(s, true);
        } else if (is("PORT")) {
            doPort(s, arg);
        } else if (is("LIST") || is("NLST")) {
            doList(s, arg, is("NLST"));
        } else if (is("RETR")) {
            doRetr(s, arg ? arg : "");
        } else if (is("STOR") || is("APPE")) {
            doStor(s, arg, is("APPE"));
        } else if (is("SIZE")) {
            struct stat st;
            if (!arg || !fullName(s, arg, path) || pf_stat(path, &st) != 0 || S_ISDIR(st.st_mode))
                reply(s, "550 %s: No such file.", arg ? arg : "");
            else
                reply(s, "213 %lu", (unsigned long)st.st_size);
        } else if (is("DELE")) {
            if (!arg || !fullName(s, arg, path) || pf_remove(path) != 0)
                reply(s, "550 %s: %s.", arg ? arg : "", pf_strerror(errno));
            else
                reply(s, "250 DELE command successful.");
        } else if (is("MKD") || is("XMKD")) {
            if (!arg || !fullName(s, arg, path) || pf_mkdir(path, 0755) != 0)
                reply(s, "550 %s: %s.", arg ? arg : "", pf_strerror(errno));
            else
                reply(s, "257 \"%s\" new directory created.", path);
        } else if (is("RMD") || is("XRMD")) {
            if (!arg || !fullName(s, arg, path) || pf_rmdir(path) != 0)
                reply(s, "550 %s: %s.", arg ? arg : "", pf_strerror(errno));
            else
                reply(s, "250 RMD command successful.");
        } else if (is("RNFR")) {
            struct stat st;
            if (!arg || !fullName(s, arg, s->renameFrom) || pf_stat(s->renameFrom, &st) != 0) {
                s->renameFrom[0] = '\0';
                reply(s, "550 %s: No such file or directory.", arg ? arg : "");
            } else {
                reply(s, "350 File exists, ready for destination name.");
            }
        } else if (is("RNTO")) {
            if (!s->renameFrom[0]) {
                reply(s, "503 Bad sequence of commands.");
            } else if (!arg || !fullName(s, arg, path) || pf_rename(s->renameFrom, path) != 0) {
                reply(s, "550 %s: %s.", arg ? arg : "", pf_strerror(errno));
            } else {
                reply(s, "250 RNTO command successful.");
            }
            s->renameFrom[0] = '\0';
        } else if (is("HELP")) {
            reply(s, "214 USER PASS QUIT SYST NOOP FEAT PWD CWD CDUP TYPE MODE STRU PASV EPSV PORT LIST NLST "
                     "RETR STOR APPE SIZE DELE MKD RMD RNFR RNTO");
        } else {
            reply(s, "500 '%s': command not understood.", c);
        }
    }
}

// Where a session starts: the default path when it can be read (a remote
// boot host may be out of reach), else the root listing the devices.
void startDir(Session* s) {
    ioDefPathGet(s->cwd);
    struct stat st;
    if (!s->cwd[0] || pf_stat(s->cwd, &st) != 0 || !S_ISDIR(st.st_mode)) strcpy(s->cwd, "/");
}

}  // namespace

extern "C" int ftpdWorkTask(int arg, int, int, int, int, int, int, int, int, int) {
    Session* s = reinterpret_cast<Session*>(arg);
    startDir(s);
    session(s);
    closePasv(s);
    pf_close(s->ctrl);
    taskLock();
    for (Session** p = &sessions; *p; p = &(*p)->next)
        if (*p == s) {
            *p = s->next;
            break;
        }
    sessionCount--;
    taskUnlock();
    free(s);
    return 0;
}

namespace {


}  // namespace

extern "C" int ftpdTask(int, int, int, int, int, int, int, int, int, int) {
    int lfd = listenFd;
    for (;;) {
        int c = pf_accept(lfd, nullptr, nullptr);
        if (c < 0) {
            if (errno == EBADF || errno == EINVAL) break;  // the server was stopped
            continue;
        }
        taskLock();
        bool full = ftpdMaxSessions > 0 && sessionCount >= ftpdMaxSessions;
        taskUnlock();
        if (full) {
            static const char busy[] = "421 Too many sessions, try again later.\r\n";
            pf_send(c, busy, sizeof busy - 1, 0);
            pf_close(c);
            continue;
        }
        Session* s = (Session*)calloc(1, sizeof(Session));
        if (!s) {
            pf_send(c, "421 Service not available.\r\n", 28, 0);
            pf_close(c);
            continue;
        }
        s->ctrl = c;
        s->pasvFd = -1;
        s->binary = false;
        char name[32];
        snprintf(name, sizeof name, "tFtpdServ%d", ++sessionSeq);
        taskLock();
        s->next = sessions;
        sessions = s;
        sessionCount++;
        taskUnlock();
        int tid = taskSpawn(name, 55, 0, stackSize, PF_FUNC(ftpdWorkTask), (int)(intptr_t)s);
        if (tid == ERROR) {
            taskLock();
            sessions = s->next;
            sessionCount--;
            taskUnlock();
            pf_send(c, "421 Service not available.\r\n", 28, 0);
            pf_close(c);
            free(s);
            continue;
        }
        s->task = tid;
    }
    daemonId = 0;
    return 0;
}

extern "C" {

int ftpdIdleTimeout = 300;
int ftpdMaxSessions = 20;

STATUS ftpdInit(FUNCPTR rtn, int stack) {
    if (daemonId != 0) {
        errno = EEXIST;
        return ERROR;
    }
    loginRtn = rtn;
    stackSize = stack > 0 ? stack : 10000;
    daemonId = net::serverStart(ftpPort, listenBacklog, "tFtpdTask", stackSize, PF_FUNC(ftpdTask), &listenFd);
    return daemonId ? OK : ERROR;
}

STATUS ftpdDelete(void) {
    if (listenFd >= 0) pf_close(listenFd);
    listenFd = -1;
    // Closing a session's control connection ends it.
    taskLock();
    for (Session* s = sessions; s; s = s->next) pf_shutdown(s->ctrl, SHUT_RDWR);
    taskUnlock();
    return OK;
}

}  // extern "C"
