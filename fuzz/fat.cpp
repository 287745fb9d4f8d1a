// A FAT volume read from a medium: the input is the disk (128 KiB at most,
// the rest zero). The volume is mounted as a medium change mounts it,
// checked, every folder listed and every file read to its end (through its
// cluster chain), and a file written and removed again (allocation over
// the volume's own table).
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "pf/blkdev.h"
#include "pf/dosfs.h"
#include "pf/ramdrv.h"
#include "pf/stdio.h"
#include "support/fuzzBoard.h"

namespace {

constexpr int kBlocks = 256;
BLK_DEV* disk;

void walk(const std::string& dir, int depth) {
    DIR* d = pf_opendir(dir.c_str());
    if (!d) return;
    int entries = 0;
    while (struct dirent* e = pf_readdir(d)) {
        if (++entries > 512) break;
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = dir + "/" + name;
        struct stat st;
        if (pf_stat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (depth < 6) walk(path, depth + 1);
            continue;
        }
        int fd = pf_open(path.c_str(), O_RDONLY, 0);
        if (fd < 0) continue;
        char buf[4096];
        for (int k = 0; k < 64 && pf_read(fd, buf, sizeof buf) > 0; k++) {
        }
        pf_close(fd);
    }
    pf_closedir(d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!disk) {
        fuzz::nvfsUp();
        dosFsLibInit(0);
        disk = ramDevCreate(nullptr, 512, 0, kBlocks, 0);
        if (!disk || dosFsDevCreate((char*)"/fz", disk, 20, 0) != OK) abort();
    }
    char* mem = ramDevMemory(disk);
    size_t n = size < (size_t)kBlocks * 512 ? size : (size_t)kBlocks * 512;
    memset(mem, 0, (size_t)kBlocks * 512);
    memcpy(mem, data, n);
    disk->bd_readyChanged = TRUE;
    dosFsChkDsk((char*)"/fz", DOS_CHK_ONLY | DOS_CHK_VERB_1);
    walk("/fz", 0);
    int fd = pf_open("/fz/FUZZ.NEW", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        static char block[3000];
        pf_write(fd, block, sizeof block);
        pf_close(fd);
        pf_unlink("/fz/FUZZ.NEW");
    }
    pf_mkdir("/fz/FUZZDIR", 0777);
    pf_rmdir("/fz/FUZZDIR");
    dosFsVolUnmount((char*)"/fz");
    return 0;
}
