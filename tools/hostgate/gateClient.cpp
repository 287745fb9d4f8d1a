/*
 * Talks to the gate over one loopback TCP socket in strict request-then-answer order. A request
 * goes out as a text line, followed by raw bytes when a command sends data; the answer comes back
 * as a line, followed by raw bytes when data was received. Receives may read past the line, so
 * readLine and readBytes share buf_, which holds what has arrived but is not yet consumed.
 * Failures leave their text in err_.
 */
#include "gateClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace gate {

std::string hexOf(const uint8_t* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

Client::~Client() { close(); }

void Client::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Leftover bytes belong to the old connection and would otherwise be taken for the first
    // answer on the next one.
    buf_.clear();
}

bool Client::connect(int port) {
    close();
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, (sockaddr*)&a, sizeof a) != 0) {
        // The message is built before close(), which may change errno.
        err_ = "cannot connect to the gate at 127.0.0.1:" + std::to_string(port) + ": " + strerror(errno);
        close();
        return false;
    }
    int on = 1;
    // A command's line and its data go out in separate sends; without this, a small second send
    // could wait for the first to be acknowledged.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return true;
}

bool Client::sendAll(const void* p, size_t n) {
    const char* c = (const char*)p;
    while (n) {
        // send may take fewer bytes than asked, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE.
        ssize_t k = send(fd_, c, n, MSG_NOSIGNAL);
        if (k <= 0) {
            err_ = "the gate closed the connection";
            return false;
        }
        c += k;
        n -= (size_t)k;
    }
    return true;
}

bool Client::readLine(std::string& s) {
    for (;;) {
        for (size_t k = 0; k < buf_.size(); k++)
            if (buf_[k] == '\n') {
                s.assign(buf_.data(), k);
                // Bytes after the LF stay for the next read: with "OK 0 4 -\nabcd" buffered,
                // "abcd" is left for readBytes.
                buf_.erase(buf_.begin(), buf_.begin() + (long)k + 1);
                return true;
            }
        char b[4096];
        ssize_t n = recv(fd_, b, sizeof b, 0);
        if (n <= 0) {
            err_ = "the gate closed the connection";
            return false;
        }
        buf_.insert(buf_.end(), b, b + n);
    }
}

bool Client::readBytes(void* p, size_t n) {
    char* c = (char*)p;
    // Takes what readLine over-read first, then receives the remainder straight into the caller's
    // memory.
    size_t have = buf_.size() < n ? buf_.size() : n;
    memcpy(c, buf_.data(), have);
    buf_.erase(buf_.begin(), buf_.begin() + (long)have);
    for (size_t at = have; at < n;) {
        ssize_t k = recv(fd_, c + at, n - at, 0);
        if (k <= 0) {
            err_ = "the gate closed the connection";
            return false;
        }
        at += (size_t)k;
    }
    return true;
}

std::string Client::request(const std::string& line) {
    std::string a;
    if (fd_ < 0) {
        err_ = "not connected";
        return a;
    }
    std::string l = line + "\n";
    if (!sendAll(l.data(), l.size()) || !readLine(a)) return "";
    // "ERR busy" leaves "busy" in err_. The line itself is still returned, so a refusal differs
    // from the empty string of a lost connection.
    if (a.rfind("ERR", 0) == 0) err_ = a.size() > 4 ? a.substr(4) : a;
    return a;
}

int Client::open(const std::string& line) {
    std::string a = request(line);
    if (a.rfind("OK ", 0) != 0) {
        if (!a.empty()) err_ = a;
        return -1;
    }
    return atoi(a.c_str() + 3);
}

bool Client::command(int h, int target, int lun, const std::string& attr, const std::string& dir,
                     const uint8_t* cdb, size_t cdbLen, const void* out, size_t len, Result* r, int timeoutMs) {
    return command(h, target, lun, attr, dir, cdb, cdbLen, out, len, Messages{}, r, timeoutMs);
}

bool Client::command(int h, int target, int lun, const std::string& attr, const std::string& dir,
                     const uint8_t* cdb, size_t cdbLen, const void* out, size_t len, const Messages& m, Result* r,
                     int timeoutMs) {
    *r = Result{};
    if (fd_ < 0) {
        r->error = err_ = "not connected";
        return false;
    }
    std::ostringstream l;
    l << "cmd " << h << " " << target << " " << lun << " " << attr << " " << dir << " " << len << " "
      << (cdbLen ? hexOf(cdb, cdbLen) : std::string("-"));
    if (timeoutMs > 0) l << " " << timeoutMs;
    // Tag 0 is sent too; a negative tag leaves the word out.
    if (m.tag >= 0) l << " tag=" << m.tag;
    if (!m.out.empty()) l << " msgs=" << hexOf(m.out.data(), m.out.size());
    l << "\n";
    std::string s = l.str();
    if (!sendAll(s.data(), s.size())) return r->error = err_, false;
    if (dir == "out" && len) {
        std::vector<uint8_t> zeros;
        // A null out still owes the gate the len bytes announced in the line, so zeros are sent.
        if (!out) zeros.assign(len, 0);
        if (!sendAll(out ? out : zeros.data(), len)) return r->error = err_, false;
    }
    std::string a;
    if (!readLine(a)) return r->error = err_, false;
    if (a.rfind("OK ", 0) != 0) {
        r->error = err_ = a.size() > 4 ? a.substr(4) : a;
        return false;
    }
    // "OK 2 4 7000 msgin=04" gives status 2, four data bytes to follow, sense 70 00 and message
    // byte 04; "-" stands for no bytes.
    std::istringstream in(a.substr(3));
    size_t n = 0;
    std::string sense;
    in >> r->status >> n >> sense;
    auto bytes = [](const std::string& x, std::vector<uint8_t>& v) {
        if (x != "-")
            for (size_t k = 0; k + 1 < x.size(); k += 2) v.push_back((uint8_t)strtoul(x.substr(k, 2).c_str(), nullptr, 16));
    };
    bytes(sense, r->sense);
    for (std::string w; in >> w;)
        if (w.rfind("msgin=", 0) == 0) bytes(w.substr(6), r->msgIn);
    r->data.resize(n);
    // The data must be consumed here, or the next answer would be parsed from it.
    if (n && !readBytes(r->data.data(), n)) return r->error = err_, false;
    r->ok = true;
    return true;
}

}  // namespace gate
