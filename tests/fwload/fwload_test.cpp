// The image loader, the configuration backup and the loader device "fwl"
// on a board with /nvfs and /ffs: containers made by the host's builder,
// refusals that replace nothing, a container in pieces as WRITE BUFFER
// hands it over, one door at a time, and a backup restored on another
// board.
#include <fcntl.h>
#include <sys/stat.h>

#include "board/filesys.h"
#include "board/nvram.h"
#include "board/pstFlash.h"
#include "board/sysTffs.h"
#include "core/cnf.h"
#include "core/crcLib.h"
#include "mgmt/fwl.h"
#include "mgmt/fwload.h"
#include "mgmt/imgHdr.h"
#include "mgmt/writebuf.h"
#include "pf/ios.h"
#include "pf/task.h"
#include "pf/tffs.h"
#include "storage/storefix.h"

using namespace storefix;

namespace {

bool exists(const std::string& path) {
    struct stat st;
    return pf_stat(path.c_str(), &st) == 0;
}

// The host tools run as the build's other programs do (through its
// emulator in a cross build).
#ifdef BF_EXEC_EMULATOR
const std::string kMkImage = BF_EXEC_EMULATOR " " BF_MKIMAGE, kReadImage = BF_EXEC_EMULATOR " " BF_READIMAGE;
#else
const std::string kMkImage = BF_MKIMAGE, kReadImage = BF_READIMAGE;
#endif

const char kDate1[] = "01Mar2026:101500";
const char kDate2[] = "02Mar2026:090000";

class ImageLoader : public StoreTest {
   protected:
    void SetUp() override {
        StoreTest::SetUp();
        nvramBlank_ = slurp(state(HW_NVRAM_STATE_FILE));
        flashBlank_ = slurp(state(HW_FLASH_STATE_FILE));
    }
    std::string state(const char* f) const { return dir_ + "/" + f; }
    std::string host(const std::string& name) const { return dir_ + "/" + name; }
    // A fresh unit: /nvfs and /ffs formatted and mounted, the loader device.
    static bool up(bool format = true) {
        if (output([] { sysNvmemInit(0); }).find("ERROR") != std::string::npos) return false;
        if (format && output([] { prepTffs(flashFormatGuard); }).find("DONE") == std::string::npos) return false;
        sysDosFsInit();
        tffsDrv();
        if (ffsMount() != OK) return false;
        pf_mkdir("/nvfs/config", 0777);
        pf_mkdir("/nvfs/mgmt", 0777);
        fwlInit();
        return true;
    }
    // The host's builder; its exit status.
    int mkimage(const std::string& args) {
        int rc = 0;
        run(kMkImage + " " + args + " 2>&1", &rc);
        return rc;
    }
    std::string hostFile(const std::string& name, const std::string& bytes) {
        std::string p = host(name);
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    // Writes a container through the loader device; the close's result.
    static int throughFwl(const std::string& bytes, std::string* out = nullptr) {
        int r = -2;
        std::string o = output([&] {
            int fd = pf_open("fwl/image", O_WRONLY, 0);
            if (fd < 0) return;
            if (pf_write(fd, bytes.data(), bytes.size()) != (ssize_t)bytes.size()) return;
            r = pf_close(fd);
        });
        if (out) *out = o;
        return r;
    }
    std::string nvramBlank_, flashBlank_;
};

// An image built in the test (for faults the builder does not make).
std::string image(const std::string& payload, const char* name, const char* location, const char* date = kDate1,
                  const char* type = IMG_TYPE_FILE) {
    char hdr[IMG_HDR_SIZE];
    imgHdrBuild(hdr, type, (UINT32)payload.size(), ccitt32_updcrc(0, payload.data(), (int)payload.size()), name, date,
                location);
    return std::string(hdr, IMG_HDR_SIZE) + payload + std::string(imgPadLength((UINT32)payload.size()), '\0');
}

TEST_F(ImageLoader, ContainersOfTheBuilderLoadThroughTheLoaderDevice) {
    asTask();
    ASSERT_TRUE(up());
    const std::string opts = pattern(300, 1), script = "CNFinit\ncsSrvcInit\n", big = pattern(70000, 2),
                      block = pattern(256, 3);
    std::string a = hostFile("Options.cnf", opts), b = hostFile("bnx.rc", script), c = hostFile("fw.bin", big),
                d = hostFile("empty", ""), e = hostFile("block", block);
    ASSERT_TRUE(put("/nvfs/config/Options.cnf", "old options"));
    std::string out = host("all.ctr");
    ASSERT_EQ(0, mkimage("-o " + out + " -d " + kDate1 + " " + a + "=/nvfs/config " + b + "=/ffs " + c +
                         "=/ffs/sub/,bridgefw " + d + "=config " + e + "=,blk"));
    int rc = 0;
    std::string listing = run(kReadImage + " " + out, &rc);
    EXPECT_EQ(0, rc) << listing;
    EXPECT_NE(std::string::npos, listing.find("bridgefw FILE_IMG 70000 01Mar2026:101500 /ffs/sub/ ok")) << listing;
    std::string said;
    ASSERT_EQ(0, throughFwl(slurp(out), &said)) << said;
    EXPECT_EQ(opts, get("/nvfs/config/Options.cnf"));
    EXPECT_EQ(script, get("/ffs/bnx.rc"));
    EXPECT_TRUE(get("/ffs/sub/bridgefw") == big);
    EXPECT_EQ("", get("/nvfs/config/empty"));
    EXPECT_EQ(block, get("/nvfs/blk"));
    for (const char* t : {"File Options.cnf, Length 300\n", "Completed load of /nvfs/config/Options.cnf\n",
                          "Completed load of /ffs/bnx.rc\n", "Completed load of /ffs/sub/bridgefw\n",
                          "File empty, Length 0\n", "Completed load of /nvfs/blk\n"})
        EXPECT_NE(std::string::npos, said.find(t)) << t << " in " << said;
    EXPECT_EQ(std::string("Options.cnf ") + kDate1 + " /nvfs/config/\nbnx.rc " + kDate1 + " /ffs/\nbridgefw " + kDate1 +
                  " /ffs/sub/\nempty " + kDate1 + " /nvfs/config/\nblk " + kDate1 + " /nvfs/\n",
              get("/ffs/firmwareInfo.txt"));
    // Nothing is left beside the targets.
    for (const char* v : {"/nvfs", "/ffs"})
        for (const std::string& n : list(v)) EXPECT_EQ(std::string::npos, n.find("swbtmp")) << v << "/" << n;
}

// A container cut inside its last image loads none of it, again and again
// (no work file or descriptor left behind); a last image of length 0 is
// complete with its header.
TEST_F(ImageLoader, AContainerEndingInsideAnImageFailsAndLeavesNothing) {
    asTask();
    ASSERT_TRUE(up());
    ASSERT_TRUE(put("/nvfs/config/t.txt", "old target"));
    const std::string whole = image(pattern(5000, 4), "t.txt", "/nvfs/config");
    const std::string cut = whole.substr(0, 512);
    for (int k = 0; k < 17; k++) {
        std::string said;
        ASSERT_EQ(-1, throughFwl(cut, &said)) << k << ": " << said;
        EXPECT_NE(std::string::npos, said.find("ends after")) << said;
    }
    EXPECT_EQ("old target", get("/nvfs/config/t.txt"));
    for (const char* v : {"/nvfs", "/nvfs/config"})
        for (const std::string& n : list(v)) EXPECT_EQ(std::string::npos, n.find("swbtmp")) << v << "/" << n;
    // The descriptors came back: the whole container still loads.
    std::string said;
    ASSERT_EQ(0, throughFwl(whole, &said)) << said;
    EXPECT_EQ(pattern(5000, 4), get("/nvfs/config/t.txt"));

    // An empty last image, its header at the very end of the container.
    const std::string empty = image("", "e.txt", "/nvfs/config", kDate2);
    ASSERT_EQ(0, throughFwl(empty.substr(0, IMG_HDR_SIZE), &said)) << said;
    EXPECT_TRUE(exists("/nvfs/config/e.txt")) << said;
    EXPECT_EQ("", get("/nvfs/config/e.txt"));
}

TEST_F(ImageLoader, ACorruptedPayloadIsRefusedAndNothingIsReplaced) {
    asTask();
    ASSERT_TRUE(up());
    ASSERT_TRUE(put("/nvfs/config/Options.cnf", "old options"));
    ASSERT_EQ(0, extractBin((char*)image("first", "x", "/ffs").data(), IMG_HDR_SIZE * 2, nullptr));
    const std::string record = get("/ffs/firmwareInfo.txt");
    std::string a = hostFile("Options.cnf", pattern(5000, 4)), b = hostFile("later", "later");
    std::string out = host("bad.ctr");
    ASSERT_EQ(0, mkimage("-o " + out + " -d " + kDate2 + " " + a + "=/nvfs/config " + b + "=/nvfs/config"));
    std::string bytes = slurp(out);
    bytes[IMG_HDR_SIZE + 4000] ^= 0x40;  // one payload bit
    std::string said;
    EXPECT_EQ(-1, throughFwl(bytes, &said));
    EXPECT_NE(std::string::npos, said.find("Payload CRC check failed\n")) << said;
    EXPECT_EQ("old options", get("/nvfs/config/Options.cnf"));
    EXPECT_FALSE(exists("/nvfs/config/later"));  // the rest of the container is not loaded
    EXPECT_FALSE(exists("/nvfs/swbtmp.xxx"));
    EXPECT_EQ(record, get("/ffs/firmwareInfo.txt"));
    // The loader is ready for the next container.
    EXPECT_EQ(0, throughFwl(image("new", "Options.cnf", "/nvfs/config")));
    EXPECT_EQ("new", get("/nvfs/config/Options.cnf"));
}

struct Refusal {
    const char* what;
    std::string (*container)();
    const char* says;
};

std::string upperCaseCrc() {
    std::string c = image("data", "t", "/nvfs");
    for (int k = IMG_OFF_HCRC; k < IMG_HDR_SIZE; k++) c[k] = (char)toupper(c[k]);
    // Only meaningful when the CRC text holds a letter.
    return c.substr(IMG_OFF_HCRC, 8) == image("data", "t", "/nvfs").substr(IMG_OFF_HCRC, 8) ? std::string("x", 1) : c;
}
std::string wrongMagic() {
    std::string c = image("data", "t", "/nvfs");
    memcpy(&c[0], "QNVMGHDX", 8);
    char crc[9];
    snprintf(crc, sizeof crc, "%08x", ccitt32_updcrc(0, c.data(), IMG_OFF_HCRC));
    memcpy(&c[IMG_OFF_HCRC], crc, 8);
    return c;
}

const Refusal kRefusals[] = {
    {"UpperCaseHeaderCrc", upperCaseCrc, "Header CRC check failed\n"},
    {"ShortHeader", [] { return image("data", "t", "/nvfs").substr(0, 200); }, "Image header incomplete"},
    {"WrongMagic", wrongMagic, "Header magic is not QNVMGHDR\n"},
    {"DotDotInLocation", [] { return image("data", "t", "/ffs/../nvfs"); }, "the path leaves its file system"},
    {"DotDotAsLocation", [] { return image("data", "t", ".."); }, "the path leaves its file system"},
    {"DotDotName", [] { return image("data", "..", "/nvfs/config"); }, "the path leaves its file system"},
    {"NameWithADirectory", [] { return image("data", "../t", "/nvfs"); }, "the path leaves its file system"},
    {"DeviceInName", [] { return image("data", "host:t", "/nvfs"); }, "the path leaves its file system"},
    {"PathTooLong", [] { return image("data", "abcdefghijklmnopqrstuvwxyz012345", "/nvfs/abcdefghijklmnopqrstuvwxyz"); },
     "too long"},
    // Too big to be written beside the old file: refused, the old one kept
    // (never overwritten in place).
    {"NoRoomBesideTheTarget", [] { return image(pattern(600000, 5), "t", "/nvfs"); },
     "Insufficient Space for Temp file: 600000 required"},
    {"FlashIntoTheVpdBlock", [] { return image("data", "f", "007c0000", kDate1, "FLASHIMG"); }, "protected blocks"},
    {"FlashIntoTheBootBlock", [] { return image("xx", "f", "fffe0000", kDate1, "FLASHIMG"); }, "protected blocks"},
    {"FlashAcrossTheVpdBlock", [] { return image(pattern(300, 1), "f", "007bff00", kDate1, "FLASHIMG"); },
     "protected blocks"},
    {"FlashOverTheFileSystem", [] { return image(std::string(4096, '\0'), "f", "00000000", kDate1, "FLASHIMG"); },
     "reaches the flash file system"},
    {"FlashIntoTheFileSystemsLastBlock", [] { return image("xx", "f", "005fffff", kDate1, "FLASHIMG"); },
     "reaches the flash file system"},
    {"FlashTooBigAtTheEnd", [] { return image("xx", "f", "ffffffff", kDate1, "FLASHIMG"); },
     "Flash image too big to fit from the"},
    {"FlashOutOfRange", [] { return image("x", "f", "00800000", kDate1, "FLASHIMG"); }, "is out of range, maxFlash=800000"},
};

TEST_F(ImageLoader, BadHeadersAndPathsAreRefusedAndChangeNothing) {
    asTask();
    ASSERT_TRUE(up());
    std::string flash(FLASH_SIZE, '\0');
    ASSERT_EQ(OK, strataFlashRead(0, &flash[0], (int)FLASH_SIZE));
    ASSERT_TRUE(put("/nvfs/t", "old"));
    for (const Refusal& r : kRefusals) {
        std::string c = r.container();
        if (c.size() == 1) continue;
        std::string said = output([&] { EXPECT_EQ(-1, extractBin((char*)c.data(), (int)c.size(), pf_stdout)) << r.what; });
        EXPECT_NE(std::string::npos, said.find(r.says)) << r.what << ": " << said;
        EXPECT_EQ("old", get("/nvfs/t")) << r.what;
        EXPECT_FALSE(exists("/nvfs/swbtmp.xxx")) << r.what;
    }
    std::string after(FLASH_SIZE, '\0');
    ASSERT_EQ(OK, strataFlashRead(0, &after[0], (int)FLASH_SIZE));
    // (/ffs itself holds the date records of the refused flash images.)
    EXPECT_TRUE(after.compare(FLASH_FFS_SIZE, std::string::npos, flash, FLASH_FFS_SIZE, std::string::npos) == 0);
    EXPECT_FALSE(exists("/nvfs/nvfs/t"));
    EXPECT_FALSE(exists("/nvfs/t.."));
}

TEST_F(ImageLoader, FlashImagesLandAtTheirOffsetBelowTheProtectedBlocks) {
    asTask();
    ASSERT_TRUE(up());
    std::string bin = pattern(5000, 7);
    std::string out = host("flashimages.ctr");
    ASSERT_EQ(0, mkimage("-o " + out + " flash:" + hostFile("boot.bin", bin) + "@600100 flash:" +
                         hostFile("tail.bin", "tail") + "@-1c0010"));
    std::string said;
    ASSERT_EQ(0, throughFwl(slurp(out), &said)) << said;
    std::string got(bin.size(), '\0');
    ASSERT_EQ(OK, strataFlashRead(0x600100, &got[0], (int)got.size()));
    EXPECT_TRUE(got == bin);
    ASSERT_EQ(OK, strataFlashRead(FLASH_SIZE - 0x1c0010, &got[0], 4));
    EXPECT_EQ("tail", got.substr(0, 4));
    EXPECT_NE(std::string::npos, said.find("Completed load of flash image boot.bin, offset = 600100\n")) << said;
    EXPECT_NE(std::string::npos, said.find("Completed load of flash image tail.bin, offset = 63fff0\n")) << said;
}

// A container in pieces of at most 65536 bytes, fed as WRITE BUFFER feeds
// it: each call's count consumed, the loader re-armed and the pad skipped
// after each image.
int inPieces(const std::string& c, int piece) {
    for (size_t off = 0; off < c.size();) {
        size_t end = std::min(c.size(), off + (size_t)piece);
        while (off < end) {
            int r = bnxccProcessWbFile(nullptr, (char*)c.data() + off, (int)(end - off), nullptr);
            if (r < 0) return -1;
            if (r == 0) break;
            off += (size_t)r;
            if (swbLast) {
                swbStarting = 1;
                swbLast = 0;
                off += imgPadLength((UINT32)swbFileLength);
            }
        }
    }
    return 0;
}

TEST_F(ImageLoader, PiecesCarryTheStateAndTheDateRecordDecides) {
    asTask();
    ASSERT_TRUE(up());
    std::string big = pattern(200000, 9);
    std::string c = image(big, "big", "/ffs") + image("small", "small", "/ffs");
    ASSERT_EQ(0, inPieces(c, 65536));
    EXPECT_TRUE(get("/ffs/big") == big);
    EXPECT_EQ("small", get("/ffs/small"));
    // Without re-arming, the next call is a fault of the caller.
    std::string one = image("abc", "one", "/nvfs");
    ASSERT_EQ((int)IMG_HDR_SIZE + 3, bnxccProcessWbFile(nullptr, (char*)one.data(), (int)one.size(), nullptr));
    ASSERT_EQ(1, swbLast);
    EXPECT_EQ("process error\n", output([&] { EXPECT_EQ(-1, bnxccProcessWbFile(nullptr, (char*)one.data(), 256, nullptr)); }));
    swbStarting = 1;
    swbLast = 0;
    // Only newer images load: the same date is skipped whole, across pieces.
    firmwareLoadMode = 0;
    std::string same = image(pattern(200000, 10), "big", "/ffs") + image("s2", "small", "/ffs", kDate2);
    std::string said = output([&] { EXPECT_EQ(0, inPieces(same, 65536)); });
    EXPECT_NE(std::string::npos, said.find(" skip loading file big\n")) << said;
    EXPECT_TRUE(get("/ffs/big") == big);
    EXPECT_EQ("s2", get("/ffs/small"));
    EXPECT_EQ(std::string("big ") + kDate1 + " /ffs/\nsmall " + kDate2 + " /ffs/\none " + kDate1 + " /nvfs/\n",
              get("/ffs/firmwareInfo.txt"));
    firmwareLoadMode = 1;
}

struct Other {
    std::string container;
    volatile int result = 99;
};

int otherDoor(int arg) {
    Other* o = (Other*)(intptr_t)arg;
    o->result = extractBin((char*)o->container.data(), (int)o->container.size(), nullptr);
    return 0;
}

TEST_F(ImageLoader, OneDoorLoadsAtATimeAndAnAbandonedImageGivesWay) {
    asTask();
    ASSERT_TRUE(up());
    ASSERT_TRUE(put("/nvfs/a", "old a"));
    std::string a = image(pattern(3000, 11), "a", "/nvfs");
    // WRITE BUFFER has the header and part of the payload of its image.
    ASSERT_EQ(1024, bnxccProcessWbFile(nullptr, (char*)a.data(), 1024, nullptr));
    fwLoaderIdleTicks = 1 << 30;
    Other o;
    o.container = image("from memory", "b", "/nvfs");
    ASSERT_NE(ERROR, taskSpawn("tOther", 50, 0, 65536, PF_FUNC(otherDoor), (int)(intptr_t)&o));
    taskDelay(60);
    EXPECT_EQ(99, o.result);  // waits for the image in progress
    EXPECT_FALSE(exists("/nvfs/b"));
    int rest = (int)a.size() - 1024;
    ASSERT_EQ(3256 - 1024, bnxccProcessWbFile(nullptr, (char*)a.data() + 1024, rest, nullptr));
    ASSERT_EQ(1, swbLast);
    swbStarting = 1;
    swbLast = 0;
    for (int k = 0; k < 100 && o.result == 99; k++) taskDelay(6);
    EXPECT_EQ(0, o.result);
    EXPECT_TRUE(get("/nvfs/a") == pattern(3000, 11));
    EXPECT_EQ("from memory", get("/nvfs/b"));
    // A door that stops in the middle of an image is given up after its rest.
    std::string c = image(pattern(3000, 12), "a", "/nvfs");
    ASSERT_EQ(1024, bnxccProcessWbFile(nullptr, (char*)c.data(), 1024, nullptr));
    fwLoaderIdleTicks = 60;
    std::string d = image("d", "d", "/nvfs");
    std::string said = output([&] { EXPECT_EQ(0, extractBin((char*)d.data(), (int)d.size(), nullptr)); });
    EXPECT_NE(std::string::npos, said.find("Abandoned load of /nvfs/a\n")) << said;
    EXPECT_TRUE(get("/nvfs/a") == pattern(3000, 11));
    EXPECT_EQ("d", get("/nvfs/d"));
    fwLoaderIdleTicks = 1800;
}

TEST_F(ImageLoader, TheLoaderDeviceOpensOnceWithANameAndHoldsTwoMebibytes) {
    asTask();
    ASSERT_TRUE(up());
    errno = 0;
    EXPECT_EQ(-1, pf_open("fwl", O_WRONLY, 0));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(-1, pf_open("fwl/x", O_RDWR, 0));
    EXPECT_EQ(EINVAL, errno);
    int fd = pf_open("fwl/x", O_WRONLY, 0);
    ASSERT_GE(fd, 0);
    for (int mode : {O_WRONLY, O_RDONLY}) {
        errno = 0;
        EXPECT_EQ(-1, pf_open("fwl/y", mode, 0));
        EXPECT_EQ(EACCES, errno);
    }
    std::string zeros(FWL_BUF_SIZE, '\0');
    EXPECT_EQ(FWL_BUF_SIZE, pf_write(fd, zeros.data(), zeros.size()));
    errno = 0;
    EXPECT_EQ(-1, pf_write(fd, "x", 1));
    EXPECT_EQ(ENOSPC, errno);
    std::string said = output([&] { EXPECT_EQ(-1, pf_close(fd)); });  // zeros are no header
    EXPECT_NE(std::string::npos, said.find("Header CRC check failed\n")) << said;
    // An empty backup reads as nothing.
    fd = pf_open("fwl/backup", O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    char byte;
    EXPECT_EQ(0, pf_read(fd, &byte, 1));
    EXPECT_EQ(0, pf_close(fd));
    EXPECT_EQ("", get("/nvfs/" BNX_BACKUP_FILE));
}

// On a full /nvfs the backup cannot be written whole: the loader device
// refuses the open, the file is not left behind, and with room again the
// whole backup reads.
TEST_F(ImageLoader, ABackupThatCannotBeWrittenWholeIsNone) {
    asTask();
    ASSERT_TRUE(up());
    const std::string users = pattern(3000, 31);
    ASSERT_TRUE(put("/nvfs/mgmt/passwd", users));
    int fill = pf_open("/nvfs/fill.bin", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fill, 0);
    std::string chunk(512, 'f');
    while (pf_write(fill, chunk.data(), chunk.size()) == (ssize_t)chunk.size()) {
    }
    pf_close(fill);
    errno = 0;
    std::string said = output([] { EXPECT_EQ(-1, pf_open("fwl/backup", O_RDONLY, 0)); });
    EXPECT_EQ(ENOENT, errno) << said;
    EXPECT_FALSE(exists("/nvfs/" BNX_BACKUP_FILE));
    ASSERT_EQ(0, pf_remove("/nvfs/fill.bin"));
    int fd = pf_open("fwl/backup", O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    std::string all;
    char buf[1000];
    for (int n; (n = pf_read(fd, buf, sizeof buf)) > 0;) all.append(buf, (size_t)n);
    pf_close(fd);
    EXPECT_NE(std::string::npos, all.find(users));
}

CnfProducer backupProducer = CNF_PRODUCER(30, 2);
int storeAll(CnfProducer*, int, void*, int) { return 1; }

TEST_F(ImageLoader, TheBackupLoadsBackAndRestoresTheConfigurationOnAnotherBoard) {
    const std::string backup = host("backup.ctr"), users = pattern(400, 21), map = pattern(3000, 22);
    // The first board: an option, a device map, users and a hidden file.
    ASSERT_EQ(0, inChild([&] {
                  asTask();
                  if (!up()) return 1;
                  CNFinit(nullptr);
                  CNFregister(nullptr, storeAll, nullptr, nullptr, &backupProducer, "backup");
                  if (setCNF(&backupProducer, 3, (void*)"kept value", 10) != 0) return 2;
                  put("/nvfs/config/device.map", map);
                  put("/nvfs/config/.x", "hidden");
                  put("/nvfs/mgmt/passwd", users);
                  int fd = pf_open("fwl/backup", O_RDONLY, 0);
                  if (fd < 0) return 3;
                  std::string all;
                  char buf[1000];
                  for (int n; (n = pf_read(fd, buf, sizeof buf)) > 0;) all.append(buf, (size_t)n);
                  pf_close(fd);
                  std::ofstream(backup, std::ios::binary) << all;
                  return 0;
              }));
    int rc = 0;
    std::string listing = run(kReadImage + " " + backup, &rc);
    EXPECT_EQ(0, rc) << listing;
    EXPECT_NE(std::string::npos, listing.find("device.map FILE_IMG 3000 ")) << listing;
    EXPECT_NE(std::string::npos, listing.find(" /nvfs/mgmt ok")) << listing;
    EXPECT_EQ(std::string::npos, listing.find(".x")) << listing;
    // Another board, blank, with a configuration of its own.
    auto blank = [&](const char* f, const std::string& bytes) { std::ofstream(state(f), std::ios::binary) << bytes; };
    blank(HW_NVRAM_STATE_FILE, nvramBlank_);
    blank(HW_FLASH_STATE_FILE, flashBlank_);
    EXPECT_EQ(0, inChild([&] {
                  asTask();
                  if (!up()) return 1;
                  put("/nvfs/config/device.map", "another map");
                  if (throughFwl(slurp(backup)) != 0) return 2;
                  if (get("/nvfs/config/device.map") != map || get("/nvfs/mgmt/passwd") != users) return 3;
                  if (exists("/nvfs/config/.x")) return 4;
                  // The options come back with the options file.
                  CNFinit(nullptr);
                  CNFregister(nullptr, storeAll, nullptr, nullptr, &backupProducer, "backup");
                  char v[16] = {};
                  int len = sizeof v;
                  if (CNFget(&backupProducer, 3, v, &len) != 10 || strcmp(v, "kept value")) return 5;
                  return 0;
              }));
}

TEST_F(ImageLoader, AReplacementCutShortIsFinishedAtTheNextStart) {
    asTask();
    ASSERT_TRUE(up());
    // What a cut after the old file went leaves: the journal naming the
    // target, the new file whole beside it, the record waiting.
    ASSERT_TRUE(put("/ffs/swbtmp.xxx", "new script"));
    ASSERT_TRUE(put("/ffs/swbtmp.dst", "/ffs/bnx.rc\nrecord\n"));
    ASSERT_TRUE(put("/ffs/firmwareInfo.bak", std::string("bnx.rc ") + kDate2 + " /ffs/\n"));
    ASSERT_TRUE(put("/ffs/firmwareInfo.txt", std::string("bnx.rc ") + kDate1 + " /ffs/\n"));
    // And a work file without a journal is half written.
    ASSERT_TRUE(put("/nvfs/swbtmp.xxx", "half"));
    ASSERT_TRUE(put("/nvfs/config/Options.cnf", "whole"));
    fwlRem();
    EXPECT_EQ(0, fwlInit());
    EXPECT_EQ("new script", get("/ffs/bnx.rc"));
    EXPECT_EQ(std::string("bnx.rc ") + kDate2 + " /ffs/\n", get("/ffs/firmwareInfo.txt"));
    EXPECT_FALSE(exists("/ffs/swbtmp.dst"));
    EXPECT_FALSE(exists("/ffs/swbtmp.xxx"));
    EXPECT_FALSE(exists("/nvfs/swbtmp.xxx"));
    EXPECT_EQ("whole", get("/nvfs/config/Options.cnf"));
}

}  // namespace
