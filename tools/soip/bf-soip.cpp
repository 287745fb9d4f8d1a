// bf-soip: a command-line client of the router's SCSI-over-IP service.
//
//   bf-soip [-H host] [-p port] [-L lun] cdb HEXBYTES... [-i N] [-o FILE]
//
// The CDB is given byte by byte ("12 00 00 00 24 00") or as one string of
// hex digits ("120000002400"). The first command on the new connection is
// sent again when it meets a unit attention; sense is shown in numbers and
// in words.
//   bf-soip [-H host] [-p port] [-L lun] read FILE|-
//   bf-soip [-H host] [-p port] [-L lun] write FILE|-
//   bf-soip [-H host] [-p port] [-L lun] load CONNECTIONS SECONDS [tur|read]
//   bf-soip [-H host] [-p port] [-L lun] tape-write FILE|- [RECORD]
//   bf-soip [-H host] [-p port] [-L lun] tape-read FILE|- [RECORD] [COUNT]
//
// lun: "cc" the command-and-control LUN, a number 0..255 the router LUN,
// or bus.target.lun for a parallel SCSI device. tape-write rewinds a tape and
// writes the file as variable-length records of RECORD bytes (10240, tar's
// default) ending in a filemark; tape-read rewinds and reads records up to
// the first filemark or the end of data, or COUNT records when given. The port is 52787 plus the
// router's port offset (BF_PORT_OFFSET, else 10000) unless -p gives it.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "soipClient.h"

namespace {

using soip::Client;
using soip::Lun;
using soip::Result;

int usage() {
    fprintf(stderr,
            "usage: bf-soip [-H host] [-p port] [-L cc|N|b.t.l] cdb HEX... [-i N] [-o FILE]\n"
            "       bf-soip [...] read FILE|-   bf-soip [...] write FILE|-\n"
            "       bf-soip [...] load CONNECTIONS SECONDS [tur|read]\n"
            "       bf-soip [...] tape-write FILE|- [RECORD]   bf-soip [...] tape-read FILE|- [RECORD] [COUNT]\n");
    return 2;
}

bool parseLun(const char* s, Lun* l) {
    int b, t, u;
    if (strcmp(s, "cc") == 0) return *l = Lun::control(), true;
    if (sscanf(s, "%d.%d.%d", &b, &t, &u) == 3) return *l = Lun::scsi(b, t, u), true;
    char* end;
    long n = strtol(s, &end, 0);
    if (*end != 0 || n < 0 || n > 255) return false;
    return *l = Lun::router((int)n), true;
}

void report(const Result& r) {
    printf("status %s (0x%02x)\n", soip::statusName(r.status).c_str(), r.status);
    if (!r.sense.empty()) {
        printf("sense %s:", soip::senseText(r.sense).c_str());
        for (uint8_t b : r.sense) printf(" %02x", b);
        printf("\n");
        std::string text = soip::senseDescription(r.sense);
        if (!text.empty()) printf("sense %s\n", text.c_str());
    }
}

// The first command of a new connection may meet a unit attention the
// router owes this nexus (a reset, a changed map): it is reported once and
// the command sent again, a few times at most.
bool firstCommand(Client& c, Lun lun, const uint8_t* cdb, size_t cdbLen, const void* out, size_t outLen, void* in,
                  size_t inMax, Result* r) {
    for (int tries = 0;; tries++) {
        if (!c.command(lun, cdb, cdbLen, out, outLen, in, inMax, r)) return false;
        if (!soip::unitAttention(*r) || tries == 3) return true;
        fprintf(stderr, "bf-soip: unit attention (%s), sent again\n", soip::senseDescription(r->sense).c_str());
    }
}

bool capacity(Client& c, Lun lun, uint32_t* blocks, uint32_t* size) {
    uint8_t cdb[10] = {0x25};
    uint8_t d[8];
    Result r;
    if (!firstCommand(c, lun, cdb, 10, nullptr, 0, d, 8, &r) || r.status != 0 || r.dataIn < 8) return false;
    *blocks = soip::getBe32(d) + 1;
    *size = soip::getBe32(d + 4);
    return *size > 0;
}

// A tape command without data; false after saying why.
bool tapeStep(Client& c, Lun lun, std::initializer_list<uint8_t> cdb, bool first = false) {
    Result r;
    bool ok = first ? firstCommand(c, lun, cdb.begin(), cdb.size(), nullptr, 0, nullptr, 0, &r)
                    : c.command(lun, cdb.begin(), cdb.size(), nullptr, 0, nullptr, 0, &r);
    if (!ok)
        return fprintf(stderr, "bf-soip: %s\n", c.error().c_str()), false;
    if (r.status != 0) return report(r), false;
    return true;
}

// The tape's records to and from a file: see the head of this file.
int tapeFile(Client& c, Lun lun, bool write, const char* file, size_t record, long count) {
    if (record == 0 || record > 0xFFFFFF) return usage();
    if (!tapeStep(c, lun, {0x01, 0, 0, 0, 0, 0}, true)) return 1;
    FILE* f = strcmp(file, "-") == 0 ? (write ? stdin : stdout) : fopen(file, write ? "rb" : "wb");
    if (f == nullptr) return perror(file), 1;
    std::vector<uint8_t> buf(record);
    int rc = 0;
    for (long k = 0; count <= 0 || k < count; k++) {
        Result r;
        if (write) {
            size_t n = fread(buf.data(), 1, record, f);
            if (n == 0) break;
            uint8_t cdb[6] = {0x0A, 0, (uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n, 0};
            if (!c.command(lun, cdb, 6, buf.data(), n, nullptr, 0, &r)) {
                fprintf(stderr, "bf-soip: %s\n", c.error().c_str());
                rc = 1;
                break;
            }
            if (r.status != 0) {
                report(r);
                rc = 1;
                break;
            }
            continue;
        }
        // SILI: a shorter record is no error.
        uint8_t cdb[6] = {0x08, 0x02, (uint8_t)(record >> 16), (uint8_t)(record >> 8), (uint8_t)record, 0};
        if (!c.command(lun, cdb, 6, nullptr, 0, buf.data(), record, &r)) {
            fprintf(stderr, "bf-soip: %s\n", c.error().c_str());
                rc = 1;
            break;
        }
        if (r.dataIn > 0 && fwrite(buf.data(), 1, std::min(r.dataIn, record), f) != std::min(r.dataIn, record)) {
            rc = 1;
            break;
        }
        if (r.status == 0) continue;
        // A filemark or the end of data ends the file; anything else fails.
        bool mark = r.sense.size() > 2 && (r.sense[2] & 0x80);
        bool blank = r.sense.size() > 2 && (r.sense[2] & 0x0F) == 0x08;
        if (!mark && !blank) {
            report(r);
            rc = 1;
        }
        break;
    }
    if (rc == 0 && write && !tapeStep(c, lun, {0x10, 0, 0, 0, 1, 0})) rc = 1;
    if (f != stdin && f != stdout) fclose(f);
    else fflush(f);
    return rc;
}

void rw10(uint8_t* cdb, bool write, uint32_t lba, uint16_t n) {
    memset(cdb, 0, 10);
    cdb[0] = write ? 0x2A : 0x28;
    soip::putBe32(cdb + 2, lba);
    cdb[7] = (uint8_t)(n >> 8);
    cdb[8] = (uint8_t)n;
}

int wholeLun(Client& c, Lun lun, bool write, const char* file) {
    uint32_t blocks, size;
    if (!capacity(c, lun, &blocks, &size)) return fprintf(stderr, "bf-soip: READ CAPACITY failed\n"), 1;
    FILE* f = strcmp(file, "-") == 0 ? (write ? stdin : stdout) : fopen(file, write ? "rb" : "wb");
    if (f == nullptr) return perror(file), 1;
    const uint32_t per = std::max<uint32_t>(1, 65536 / size);
    std::vector<uint8_t> buf(per * size);
    for (uint32_t lba = 0; lba < blocks;) {
        uint32_t n = std::min(per, blocks - lba);
        uint8_t cdb[10];
        rw10(cdb, write, lba, (uint16_t)n);
        Result r;
        size_t bytes = (size_t)n * size;
        if (write) {
            size_t got = fread(buf.data(), 1, bytes, f);
            if (got == 0) break;
            if (got < bytes) memset(buf.data() + got, 0, bytes - got);
        }
        bool ok = c.command(lun, cdb, 10, buf.data(), bytes, buf.data(), bytes, &r);
        if (!ok || r.status != 0) {
            fprintf(stderr, "bf-soip: block %u: %s\n", lba, ok ? soip::statusName(r.status).c_str() : c.error().c_str());
            if (ok) report(r);
            return 1;
        }
        if (!write && fwrite(buf.data(), 1, bytes, f) != bytes) return perror(file), 1;
        lba += n;
    }
    if (f != stdin && f != stdout) fclose(f);
    return 0;
}

int load(const std::string& host, int port, Lun lun, int conns, int seconds, bool read) {
    std::atomic<long> total{0}, failed{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> th;
    for (int k = 0; k < conns; k++)
        th.emplace_back([&] {
            Client c;
            if (!c.connect(host, port)) return (void)failed++;
            uint8_t cdb[10] = {0};
            rw10(cdb, false, 0, 8);
            if (!read) memset(cdb, 0, sizeof cdb);
            std::vector<uint8_t> buf(4096);
            while (!stop) {
                Result r;
                if (!c.command(lun, cdb, read ? 10 : 6, nullptr, 0, buf.data(), buf.size(), &r)) return (void)failed++;
                if (r.status != 0) failed++;
                total++;
            }
        });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& t : th) t.join();
    printf("%ld commands, %.1f per second, %ld failed\n", total.load(), (double)total / seconds, failed.load());
    return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    const char* off = getenv("BF_PORT_OFFSET");
    int port = soip::kPort + (off != nullptr ? atoi(off) : 10000);
    Lun lun = Lun::control();
    int i = 1;
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        if (strcmp(argv[i], "-H") == 0) host = argv[i + 1];
        else if (strcmp(argv[i], "-p") == 0) port = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "-L") == 0) {
            if (!parseLun(argv[i + 1], &lun)) return usage();
        } else return usage();
    }
    if (i >= argc) return usage();
    std::string verb = argv[i++];
    if (verb == "load") {
        if (i + 1 >= argc + 0 && i + 1 > argc) return usage();
        if (i + 2 > argc) return usage();
        bool rd = i + 2 < argc && strcmp(argv[i + 2], "read") == 0;
        return load(host, port, lun, atoi(argv[i]), atoi(argv[i + 1]), rd);
    }
    Client c;
    if (!c.connect(host, port)) return fprintf(stderr, "bf-soip: %s\n", c.error().c_str()), 1;
    if (verb == "read" || verb == "write") {
        if (i >= argc) return usage();
        return wholeLun(c, lun, verb == "write", argv[i]);
    }
    if (verb == "tape-write" || verb == "tape-read") {
        if (i >= argc) return usage();
        size_t record = i + 1 < argc ? (size_t)strtoul(argv[i + 1], nullptr, 0) : 10240;
        long count = i + 2 < argc ? atol(argv[i + 2]) : 0;
        return tapeFile(c, lun, verb == "tape-write", argv[i], record, count);
    }
    if (verb != "cdb") return usage();
    std::vector<uint8_t> cdb;
    size_t inLen = 0;
    std::vector<uint8_t> out;
    for (; i < argc; i++) {
        if (strcmp(argv[i], "-i") == 0 && i + 1 < argc) inLen = (size_t)strtoul(argv[++i], nullptr, 0);
        else if (strcmp(argv[i], "-o") == 0 && i + 1 < argc) {
            const char* name = argv[++i];
            FILE* f = strcmp(name, "-") == 0 ? stdin : fopen(name, "rb");
            if (f == nullptr) return perror(name), 1;
            int ch;
            while ((ch = fgetc(f)) != EOF) out.push_back((uint8_t)ch);
            if (f != stdin) fclose(f);
        } else if (!soip::parseHexBytes(argv[i], &cdb) || cdb.size() > 20) {
            return usage();
        }
    }
    if (cdb.empty()) return usage();
    std::vector<uint8_t> in(inLen);
    Result r;
    if (!firstCommand(c, lun, cdb.data(), cdb.size(), out.data(), out.size(), in.data(), in.size(), &r))
        return fprintf(stderr, "bf-soip: %s\n", c.error().c_str()), 1;
    size_t shown = std::min(r.dataIn, in.size());
    for (size_t k = 0; k < shown; k++) printf("%02x%s", in[k], (k % 16 == 15 || k + 1 == shown) ? "\n" : " ");
    if (r.dataIn > 0) printf("data in %zu bytes\n", r.dataIn);
    if (r.dataOut > 0) printf("data out %zu bytes\n", r.dataOut);
    report(r);
    return r.status == 0 ? 0 : 3;
}
