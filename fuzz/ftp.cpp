// FTP commands: each input line goes to the FTP server over a control
// connection as a client sends it, one at a time, the reply read before
// the next; a passive-mode reply gets its data connection (closed for
// sending, so that a store ends), as a client would make it.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "pf/ftpLib.h"
#include "pf/kernel.h"
#include "pf/net.h"
#include "support/fuzzBoard.h"

namespace {

int login(char* user, char* pass) { return strcmp(user, "fuzz") == 0 && strcmp(pass, "fuzz") == 0 ? OK : ERROR; }

// True when text ends with the last line of a reply ("ddd text" CR LF).
bool replyEnds(const std::string& text) {
    if (text.size() < 6 || text.compare(text.size() - 2, 2, "\r\n") != 0) return false;
    size_t start = text.rfind("\r\n", text.size() - 3);
    start = start == std::string::npos ? 0 : start + 2;
    return text.size() - start >= 6 && isdigit((unsigned char)text[start]) && isdigit((unsigned char)text[start + 1]) &&
           isdigit((unsigned char)text[start + 2]) && text[start + 3] == ' ';
}

// What arrives until a reply has ended, the connection closes, or nothing
// comes for ms milliseconds.
std::string replies(int fd, int ms) {
    std::string got;
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, ms) == 1) {
        char buf[2048];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, (size_t)n);
        if (replyEnds(got) && ms < 1000) break;
    }
    return got;
}

int connectTo(in_addr_t addr, int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = addr;
    if (connect(fd, (sockaddr*)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The data port of a 227 or 229 reply, 0 when there is none.
int passivePort(const std::string& r) {
    unsigned h[6];
    size_t at = r.find("227 ");
    if (at != std::string::npos) {
        size_t open = r.find('(', at);
        if (open != std::string::npos &&
            sscanf(r.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &h[0], &h[1], &h[2], &h[3], &h[4], &h[5]) == 6)
            return (int)(h[4] << 8 | h[5]);
    }
    at = r.find("229 ");
    unsigned port;
    if (at != std::string::npos && r.find("(|||", at) != std::string::npos &&
        sscanf(r.c_str() + r.find("(|||", at), "(|||%u|)", &port) == 1)
        return (int)port;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool up = false;
    if (!up) {
        up = true;
        fuzz::nvfsUp();
        netLibInit();
        for (int k = 0;; k++) {
            netPortOffsetSet(1000 + (int)((getpid() + k * 7) % 1300) * 8);
            if (ftpdInit(PF_FUNC(login), 0) == OK) break;
            if (k == 20) abort();
        }
    }
    std::string in = fuzz::text(data, size, 2048);
    kernelHostBlockBegin();
    int ctl = connectTo(netBindAddrGet(), netHostPort(21));
    if (ctl < 0) abort();
    replies(ctl, 500);
    int dataFd = -1;
    size_t at = 0;
    for (int lines = 0; at < in.size() && lines < 32; lines++) {
        size_t end = in.find('\n', at);
        std::string line = in.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
        at = end == std::string::npos ? in.size() : end + 1;
        if (send(ctl, line.data(), line.size(), MSG_NOSIGNAL) < 0) break;
        // A line not yet ended gets its reply only once it ends.
        bool ended = line.back() == '\n';
        std::string r = replies(ctl, !ended ? 0 : line.size() > 2 ? 100 : 20);
        if (int port = passivePort(r)) {
            if (dataFd >= 0) close(dataFd);
            dataFd = connectTo(netBindAddrGet(), port);
            if (dataFd >= 0) shutdown(dataFd, SHUT_WR);
        }
    }
    shutdown(ctl, SHUT_WR);
    replies(ctl, 2000);
    close(ctl);
    if (dataFd >= 0) close(dataFd);
    kernelHostBlockEnd();
    return 0;
}
