// bf-readimage: lists the images of a container and checks them.
//
//   bf-readimage [-x DIR] CONTAINER
//
// One line per image: its name, type, length, date, location and "ok", or
// what is wrong with it ("header CRC", "magic", "payload CRC", "truncated").
// -x writes each good file image's payload to DIR/NAME. Exit status 0 when
// every image is good, 1 otherwise.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "core/crcLib.h"
#include "mgmt/imgHdr.h"

int main(int argc, char** argv) {
    std::string dir, path;
    for (int k = 1; k < argc; k++) {
        if (!strcmp(argv[k], "-x") && k + 1 < argc)
            dir = argv[++k];
        else
            path = argv[k];
    }
    if (path.empty()) {
        fprintf(stderr, "usage: bf-readimage [-x DIR] CONTAINER\n");
        return 2;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fprintf(stderr, "bf-readimage: cannot read %s\n", path.c_str());
        return 2;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    const std::string c = ss.str();
    size_t at = 0;
    bool good = true;
    while (at < c.size()) {
        if (c.size() - at < IMG_HDR_SIZE) {
            printf("at %zu: truncated header\n", at);
            return 1;
        }
        ImageFields f;
        int r = imgHdrCheck(c.data() + at, &f);
        if (r != IMG_HDR_OK) {
            printf("at %zu: %s\n", at, r == IMG_HDR_BAD_CRC ? "header CRC" : r == IMG_HDR_BAD_MAGIC ? "magic" : "length");
            return 1;
        }
        size_t body = at + IMG_HDR_SIZE;
        const char* verdict = "ok";
        if (c.size() - body < f.length) {
            verdict = "truncated";
        } else {
            char crc[9];
            snprintf(crc, sizeof crc, "%08x", ccitt32_updcrc(0, c.data() + body, (int)f.length));
            if (strcmp(crc, f.payloadCrc)) verdict = "payload CRC";
        }
        printf("%s %s %u %s %s %s\n", f.name, f.type, f.length, f.date, f.location[0] ? f.location : "-", verdict);
        if (strcmp(verdict, "ok")) {
            good = false;
            if (!strcmp(verdict, "truncated")) break;
        } else if (!dir.empty() && !strcmp(f.type, IMG_TYPE_FILE) && !strchr(f.name, '/') && strcmp(f.name, "..") &&
                   strcmp(f.name, ".") && f.name[0]) {
            std::ofstream(dir + "/" + f.name, std::ios::binary).write(c.data() + body, f.length);
        }
        at = body + f.length + imgPadLength(f.length);
    }
    return good ? 0 : 1;
}
