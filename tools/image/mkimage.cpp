// bf-mkimage: builds an image container for the router from host files.
//
//   bf-mkimage -o OUT [-d DDMonYYYY:HHMMSS] [-m MAGIC] ITEM...
//
// Each ITEM is one image, in order:
//   FILE=LOCATION        a file image: FILE's bytes, named after FILE's last
//                        component, for the router directory LOCATION
//                        ("/nvfs/config", "/ffs", ...)
//   FILE=LOCATION,NAME   the same under another name
//   flash:FILE@OFFSET    a flash image at OFFSET (hexadecimal; a negative
//                        offset counts back from the end of the flash)
// -d sets every image's date (default: each file's status change time, UTC).
// -m writes another magic text (for tests of the router's refusal).
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/crcLib.h"
#include "mgmt/imgHdr.h"

namespace {

int usage() {
    fprintf(stderr,
            "usage: bf-mkimage -o OUT [-d DDMonYYYY:HHMMSS] [-m MAGIC] FILE=LOCATION[,NAME] | flash:FILE@OFFSET ...\n");
    return 2;
}

bool slurp(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    *out = ss.str();
    return true;
}

std::string baseName(const std::string& path) {
    size_t k = path.find_last_of('/');
    return k == std::string::npos ? path : path.substr(k + 1);
}

}  // namespace

int main(int argc, char** argv) {
    std::string out, date, magic;
    std::vector<std::string> specs;
    for (int k = 1; k < argc; k++) {
        std::string a = argv[k];
        if ((a == "-o" || a == "-d" || a == "-m") && k + 1 < argc)
            (a == "-o" ? out : a == "-d" ? date : magic) = argv[++k];
        else if (a[0] == '-')
            return usage();
        else
            specs.push_back(a);
    }
    if (out.empty() || specs.empty()) return usage();
    if (!date.empty() && date.size() != IMG_DATE_LEN) {
        fprintf(stderr, "bf-mkimage: a date is DDMonYYYY:HHMMSS\n");
        return 2;
    }
    std::string container;
    for (const std::string& s : specs) {
        std::string file, type = IMG_TYPE_FILE, name, location;
        if (s.rfind("flash:", 0) == 0) {
            size_t at = s.find('@');
            if (at == std::string::npos) return usage();
            file = s.substr(6, at - 6);
            type = "FLASH_IM";
            name = baseName(file);
            char* end = nullptr;
            long long off = std::strtoll(s.c_str() + at + 1, &end, 16);
            if (*end || off < -0x80000000LL || off > 0xFFFFFFFFLL) return usage();
            char text[9];
            snprintf(text, sizeof text, "%08x", (unsigned)(off & 0xFFFFFFFFLL));
            location = text;
        } else {
            size_t eq = s.find('=');
            if (eq == std::string::npos) return usage();
            file = s.substr(0, eq);
            location = s.substr(eq + 1);
            size_t comma = location.find(',');
            if (comma != std::string::npos) {
                name = location.substr(comma + 1);
                location = location.substr(0, comma);
            } else {
                name = baseName(file);
            }
        }
        std::string data;
        struct stat st;
        if (!slurp(file, &data) || stat(file.c_str(), &st) != 0) {
            fprintf(stderr, "bf-mkimage: cannot read %s\n", file.c_str());
            return 1;
        }
        if (name.size() > IMG_NAME_MAX || location.size() > IMG_LOCATION_MAX) {
            fprintf(stderr, "bf-mkimage: %s: name or location too long\n", file.c_str());
            return 1;
        }
        char when[IMG_DATE_LEN + 1] = {};
        if (date.empty())
            imgHdrDate(when, (long)st.st_ctime);
        else
            memcpy(when, date.data(), IMG_DATE_LEN);
        char hdr[IMG_HDR_SIZE];
        UINT32 crc = ccitt32_updcrc(0, data.data(), (int)data.size());
        imgHdrBuild(hdr, type.c_str(), (UINT32)data.size(), crc, name.c_str(), when, location.c_str());
        if (!magic.empty()) {
            memset(hdr, ' ', 8);
            memcpy(hdr, magic.data(), std::min<size_t>(8, magic.size()));
            char c[9];
            snprintf(c, sizeof c, "%08x", ccitt32_updcrc(0, hdr, IMG_OFF_HCRC));
            memcpy(hdr + IMG_OFF_HCRC, c, 8);
        }
        container.append(hdr, IMG_HDR_SIZE);
        container += data;
        container.append(imgPadLength((UINT32)data.size()), '\0');
    }
    std::ofstream o(out, std::ios::binary);
    o << container;
    if (!o.flush()) {
        fprintf(stderr, "bf-mkimage: cannot write %s\n", out.c_str());
        return 1;
    }
    return 0;
}
