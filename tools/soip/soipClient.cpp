// The SCSI-over-IP client library.
#include "soipClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace soip {

namespace {

// Loops because recv may return fewer bytes than asked for. An interrupted call is retried; a peer
// that closes (0) or any other error gives false, even with part of buf already filled. With n of
// 0 it succeeds without touching the socket.
bool readAll(int fd, void* buf, size_t n) {
    auto* p = static_cast<uint8_t*>(buf);
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

bool writeAll(int fd, const void* buf, size_t n) {
    auto* p = static_cast<const uint8_t*>(buf);
    while (n > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE would by default end the process.
        ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

}  // namespace

// Each byte is widened before its shift, since a plain uint8_t becomes a signed int and a first
// byte of 0x80 or more would reach the sign bit. Bytes 00 00 02 00 give 512.
uint32_t getBe32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
void putBe32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

// req must have room for kRequestSize bytes. A short CDB stays padded with zeros; bytes past the
// twentieth are dropped without notice, as 2 + 20 fills the request.
void buildRequest(uint8_t* req, Lun lun, const uint8_t* cdb, size_t cdbLen) {
    memset(req, 0, kRequestSize);
    req[0] = lun.a;
    req[1] = lun.b;
    if (cdbLen > 20) cdbLen = 20;
    if (cdb != nullptr) memcpy(req + 2, cdb, cdbLen);
}

Client::~Client() { close(); }

// Resetting fd_ makes a second call harmless and lets command() refuse with "not connected".
void Client::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Drops any earlier connection first, so a Client can be reused. Only IPv4 is looked up and only
// the first address found is tried; fd_ is set once the connection stands, so a failure leaves the
// client unconnected.
bool Client::connect(const std::string& host, int port) {
    close();
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    int e = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    if (e != 0) return err_ = std::string("address: ") + gai_strerror(e), false;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
        // The message is built before the socket is closed, because close may change errno.
        err_ = std::string("connect: ") + strerror(errno);
        if (fd >= 0) ::close(fd);
        freeaddrinfo(res);
        return false;
    }
    freeaddrinfo(res);
    int one = 1;
    // Requests are just 22 bytes; without this Nagle's algorithm could hold one back until earlier
    // data is acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd_ = fd;
    return true;
}

// True means that a status arrived, not that it was GOOD, so callers must check r->status as well.
// Every failure after the request starts out closes the connection, because the position in the
// byte stream is then unknown.
bool Client::command(Lun lun, const uint8_t* cdb, size_t cdbLen, const void* out, size_t outLen, void* in,
                     size_t inMax, Result* r) {
    *r = Result{};
    if (fd_ < 0) return err_ = "not connected", false;
    uint8_t req[kRequestSize];
    buildRequest(req, lun, cdb, cdbLen);
    if (!writeAll(fd_, req, sizeof req)) return err_ = "request not sent", close(), false;
    std::vector<uint8_t> scratch;
    // Any number of data headers may come before the status, in either direction; dataIn and
    // dataOut carry the offsets from one to the next.
    for (;;) {
        uint8_t h[kHeaderSize];
        if (!readAll(fd_, h, sizeof h)) return err_ = "connection closed", close(), false;
        switch (h[1]) {
        case 0x10: {
            uint32_t n = getBe32(h + 8);
            // With inMax 36 and a first block of 40 bytes, 36 are kept and 4 are drained below; a
            // further block keeps none.
            size_t keep = r->dataIn >= inMax ? 0 : std::min<size_t>(n, inMax - r->dataIn);
            if (keep > 0 && !readAll(fd_, static_cast<uint8_t*>(in) + r->dataIn, keep))
                return err_ = "data cut short", close(), false;
            // The surplus must still be read, or its bytes would be taken for the next header.
            if (n > keep) {
                scratch.resize(n - keep);
                if (!readAll(fd_, scratch.data(), n - keep)) return err_ = "data cut short", close(), false;
            }
            // Counts dropped bytes too, so dataIn can exceed inMax and callers must limit it
            // before indexing their buffer.
            r->dataIn += n;
            break;
        }
        case 0x20: {
            uint32_t n = getBe32(h + 8);
            // The router gets exactly the n bytes it asked for. With outLen 10 and two requests of
            // 8, the second carries 2 bytes of out and 6 zeros.
            scratch.assign(n, 0);
            if (r->dataOut < outLen)
                memcpy(scratch.data(), static_cast<const uint8_t*>(out) + r->dataOut,
                       std::min<size_t>(n, outLen - r->dataOut));
            if (!writeAll(fd_, scratch.data(), n)) return err_ = "data not sent", close(), false;
            r->dataOut += n;
            break;
        }
        case 0x01:
            r->answered = true;
            r->status = h[0];
            return true;
        case 0x03:
            r->answered = true;
            r->status = h[0];
            // The length byte is capped at 32, the room left in a 40-byte header after the first
            // 8.
            r->sense.assign(h + 8, h + 8 + std::min<int>(h[2], 32));
            return true;
        // Without knowing the kind, nothing tells how many bytes follow, so the stream can't be
        // resumed.
        default:
            err_ = "unknown answer kind " + std::to_string(h[1]);
            close();
            return false;
        }
    }
}

std::string statusName(int s) {
    switch (s) {
    case 0x00: return "GOOD";
    case 0x02: return "CHECK CONDITION";
    case 0x04: return "CONDITION MET";
    case 0x08: return "BUSY";
    case 0x18: return "RESERVATION CONFLICT";
    case 0x28: return "TASK SET FULL";
    case 0x30: return "ACA ACTIVE";
    case 0x40: return "TASK ABORTED";
    default: {
        char b[16];
        snprintf(b, sizeof b, "0x%02x", s & 0xFF);
        return b;
    }
    }
}

// The key is the low half of byte 2; the additional code and its qualifier are bytes 12 and 13,
// shown as 00 when the sense is too short to hold them.
std::string senseText(const std::vector<uint8_t>& s) {
    if (s.size() < 3) return "no sense";
    char b[64];
    snprintf(b, sizeof b, "key %x asc %02x ascq %02x", s[2] & 0xF, s.size() > 12 ? s[12] : 0,
             s.size() > 13 ? s[13] : 0);
    return b;
}

std::string senseDescription(const std::vector<uint8_t>& s) {
    if (s.size() < 3) return "";
    static const char* const keys[16] = {"NO SENSE",        "RECOVERED ERROR", "NOT READY",       "MEDIUM ERROR",
                                         "HARDWARE ERROR",  "ILLEGAL REQUEST", "UNIT ATTENTION",  "DATA PROTECT",
                                         "BLANK CHECK",     "VENDOR SPECIFIC", "COPY ABORTED",    "ABORTED COMMAND",
                                         "EQUAL",           "VOLUME OVERFLOW", "MISCOMPARE",      "COMPLETED"};
    static const struct {
        uint8_t asc, ascq;
        const char* text;
    } codes[] = {
        {0x00, 0x00, "NO ADDITIONAL SENSE INFORMATION"},
        {0x04, 0x00, "LOGICAL UNIT NOT READY, CAUSE NOT REPORTABLE"},
        {0x04, 0x01, "LOGICAL UNIT IS IN PROCESS OF BECOMING READY"},
        {0x04, 0x02, "LOGICAL UNIT NOT READY, INITIALIZING COMMAND REQUIRED"},
        {0x08, 0x00, "LOGICAL UNIT COMMUNICATION FAILURE"},
        {0x1A, 0x00, "PARAMETER LIST LENGTH ERROR"},
        {0x20, 0x00, "INVALID COMMAND OPERATION CODE"},
        {0x20, 0x02, "ACCESS DENIED - NO ACCESS RIGHTS"},
        {0x21, 0x00, "LOGICAL BLOCK ADDRESS OUT OF RANGE"},
        {0x24, 0x00, "INVALID FIELD IN CDB"},
        {0x25, 0x00, "LOGICAL UNIT NOT SUPPORTED"},
        {0x26, 0x00, "INVALID FIELD IN PARAMETER LIST"},
        {0x29, 0x00, "POWER ON, RESET, OR BUS DEVICE RESET OCCURRED"},
        {0x29, 0x01, "POWER ON OCCURRED"},
        {0x29, 0x02, "SCSI BUS RESET OCCURRED"},
        {0x29, 0x03, "BUS DEVICE RESET FUNCTION OCCURRED"},
        {0x2A, 0x01, "MODE PARAMETERS CHANGED"},
        {0x2A, 0x03, "RESERVATIONS PREEMPTED"},
        {0x3A, 0x00, "MEDIUM NOT PRESENT"},
        {0x3F, 0x01, "MICROCODE HAS BEEN CHANGED"},
        {0x3F, 0x0E, "REPORTED LUNS DATA HAS CHANGED"},
        {0x47, 0x00, "SCSI PARITY ERROR"},
        {0x4E, 0x00, "OVERLAPPED COMMANDS ATTEMPTED"},
    };
    // The mask removes the filemark, end-of-medium and incorrect-length bits, so a byte of 0x80
    // reads as key 0 and the index stays below 16.
    std::string t = keys[s[2] & 0xF];
    uint8_t asc = s.size() > 12 ? s[12] : 0, ascq = s.size() > 13 ? s[13] : 0;
    for (const auto& c : codes)
        if (c.asc == asc && c.ascq == ascq) return t + ", " + c.text;
    // Codes or qualifiers from 0x80 up are left to vendors by the SCSI standard; other pairs not
    // in the table give the key name alone.
    if (asc >= 0x80 || ascq >= 0x80) return t + ", vendor specific";
    return t;
}

bool unitAttention(const Result& r) { return r.status == 2 && r.sense.size() > 2 && (r.sense[2] & 0xF) == 6; }

// Bytes are appended, so one CDB can be gathered over several arguments.
bool parseHexBytes(const char* arg, std::vector<uint8_t>* out) {
    auto digit = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    size_t n = strlen(arg);
    if (n == 0) return false;
    if (n <= 2) {
        // A lone digit is the low half: "5" gives 0x05, while "1f" gives 1 << 4 | 15 = 0x1f.
        int hi = n == 2 ? digit(arg[0]) : 0, lo = digit(arg[n - 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back((uint8_t)(hi << 4 | lo));
        return true;
    }
    // A longer argument is a run of bytes, two digits each.
    if (n % 2 != 0) return false;
    // Pairs ahead of a bad digit are already in out when false is returned, so a caller that goes
    // on must discard them.
    for (size_t k = 0; k < n; k += 2) {
        int hi = digit(arg[k]), lo = digit(arg[k + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back((uint8_t)(hi << 4 | lo));
    }
    return true;
}

}  // namespace soip
