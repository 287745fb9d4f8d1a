// bf-host: drives the emulated board's host gate from the command line.
//   bf-host -p PORT [-s FILE] [-r FILE] REQUEST...
// Each REQUEST is one gate line ("scsi scsi.1 7", "fc 0 0x20.. 0x21.. 0xE8",
// "login 1", "cmd 1 0 0 simple in 36 120000002400", "fault scsi.0 4 0 hang").
// A "cmd ... out" request sends the bytes of -s FILE (zeros past its end);
// the data of a "cmd ... in" request goes to -r FILE, else to standard
// output as hexadecimal. Each answer is printed; the exit status is 1 when
// any request was refused.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "gateClient.h"

namespace {

int usage() {
    fprintf(stderr, "usage: bf-host -p PORT [-s SEND-FILE] [-r RECEIVE-FILE] REQUEST...\n");
    return 2;
}

std::vector<uint8_t> unhex(const std::string& h) {
    std::vector<uint8_t> v;
    for (size_t k = 0; k + 1 < h.size(); k += 2) v.push_back((uint8_t)strtoul(h.substr(k, 2).c_str(), nullptr, 16));
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    std::string sendFile, recvFile;
    int o;
    while ((o = getopt(argc, argv, "p:s:r:")) != -1) {
        if (o == 'p') port = atoi(optarg);
        else if (o == 's') sendFile = optarg;
        else if (o == 'r') recvFile = optarg;
        else return usage();
    }
    if (port <= 0 || optind >= argc) return usage();
    gate::Client c;
    if (!c.connect(port)) {
        fprintf(stderr, "bf-host: %s\n", c.error().c_str());
        return 1;
    }
    int rc = 0;
    for (int k = optind; k < argc; k++) {
        std::string line = argv[k];
        std::istringstream ws(line);
        std::vector<std::string> w{std::istream_iterator<std::string>(ws), std::istream_iterator<std::string>()};
        if (w.size() >= 8 && w[0] == "cmd") {
            std::vector<uint8_t> out;
            size_t len = strtoul(w[6].c_str(), nullptr, 0);
            if (w[5] == "out" && !sendFile.empty()) {
                std::ifstream f(sendFile, std::ios::binary);
                out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
            }
            out.resize(len);
            std::vector<uint8_t> cdb = unhex(w[7]);
            gate::Result r;
            c.command(atoi(w[1].c_str()), atoi(w[2].c_str()), atoi(w[3].c_str()), w[4], w[5], cdb.data(), cdb.size(),
                      out.data(), len, &r, w.size() > 8 ? atoi(w[8].c_str()) : 0);
            if (!r.ok) {
                printf("ERR %s\n", r.error.c_str());
                rc = 1;
                continue;
            }
            printf("status %d, %zu bytes%s%s\n", r.status, r.data.size(), r.sense.empty() ? "" : ", sense ",
                   gate::hexOf(r.sense.data(), r.sense.size()).c_str());
            if (!recvFile.empty()) {
                std::ofstream f(recvFile, std::ios::binary);
                f.write((const char*)r.data.data(), (std::streamsize)r.data.size());
            } else if (!r.data.empty()) {
                printf("%s\n", gate::hexOf(r.data.data(), r.data.size()).c_str());
            }
            continue;
        }
        std::string a = c.request(line);
        if (a.empty()) {
            fprintf(stderr, "bf-host: %s\n", c.error().c_str());
            return 1;
        }
        printf("%s\n", a.c_str());
        if (a.rfind("ERR", 0) == 0) rc = 1;
    }
    return rc;
}
