// The power-cut sweep of the stored files: for each file the firmware
// rewrites, the board loses its power at every block write of one update,
// and the next start must find the old content or the new one whole (for
// the event log: every record that was synced, and the new one or not).
//
// Each row of kStoredFiles is one stored file: what is there before, the
// update, and how its start-up reader sees it after a restart.
#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "board/bnxBoot.h"
#include "board/nvram.h"
#include "board/pstFlash.h"
#include "board/sysTffs.h"
#include "board/sysLib.h"
#include "board/sysvpd.h"
#include "board/filesys.h"
#include "core/cnf.h"
#include "scsi/scsiMap.h"
#include "core/csSrvc.h"
#include "core/loggerSrvc.h"
#include "hw/bus.h"
#include "hw/powercut.h"
#include "core/crcLib.h"
#include "access/pvl.h"
#include "access/rpq.h"
#include "fc/fcIsp.h"
#include "hw/pci.h"
#include "mgmt/fwload.h"
#include "mgmt/hostRC.h"
#include "mgmt/route.h"
#include "mgmt/userAdd.h"
#include "mgmt/userDelete.h"
#include "mgmt/userRC.h"
#include "pf/hostLib.h"
#include "pf/login.h"
#include "pf/tffs.h"
#include "storage/storefix.h"
#include "sweep.h"

using namespace storefix;
using sweep::StoredFile;

namespace sweep {
void PrintTo(const StoredFile& f, std::ostream* os) { *os << f.name; }
}  // namespace sweep

namespace {

// ---- the Fibre Channel controller's dump

// A controller at 0.7.0 with its register window, as the driver's
// discovery leaves it.
void ispUp() {
    static bool made;
    if (!made) {
        made = true;
        hwPciInit();
        HwPciFunc* f = hwPciCreateKind(0, 7, 0, "isp2200", nullptr);
        ASSERT_NE(f, nullptr);
        hwPciCfgWrite(f, 0x14, 0x80000000u, 4);
        hwPciCfgWrite(f, 0x04, 0x0002, 2);
    }
    FcCtrl* c = static_cast<FcCtrl*>(calloc(1, sizeof(FcCtrl)));
    c->regs = c->regsCopy = 0x80000000u;
    c->chipType = FC_ISP2200;
    c->producer = 1u << 16 | 0x50;
    fcSupCtrls[0] = c;
}

// The monitor's dump, in a task while the clock steps (it polls the chip
// once a tick).
int fcDumpNow() {
    ispUp();
    int rc = -1, pri = 0;
    taskPriorityGet(0, &pri);
    taskPrioritySet(0, 200);
    ktest::stepped([&] { rc = fcMonDump(1); }, 5000);
    taskPrioritySet(0, pri);
    return rc;
}

// ---- the options file

CnfProducer sweepProducer = CNF_PRODUCER(30, 1);
int storeAll(CnfProducer*, int, void*, int) { return 1; }

void optionsUp() {
    CNFinit(nullptr);
    CNFregister(nullptr, storeAll, nullptr, nullptr, &sweepProducer, "sweep");
}

void setOption(int id, size_t n, unsigned seed) {
    std::string v = pattern(n, seed);
    EXPECT_EQ(0, setCNF(&sweepProducer, id, v.data(), (int)v.size()));
}

// ---- the event log

void logUp() {
    CNFinit(nullptr);
    ASSERT_EQ(0, loggerSrvcInit());
}

int logRecord(unsigned seed) {
    CsEventMessage m;
    std::string body = pattern(sizeof m, seed);
    memcpy(&m, body.data(), sizeof m);
    return loggerWriteNextRecord(&m);
}

std::string logRecords() {
    logUp();
    int n = loggerGetRecordCount();
    std::string all((size_t)n * CS_EV_SIZE, '\0');
    int got = 0;
    if (n > 0 && loggerGetRecords(1, n, &all[0], &got) != 0) return "<unreadable>";
    loggerSrvcShutDown();
    return all;
}

// ---- the management files

// The users the login table holds after the start, each with whether its
// pass phrase still verifies (the stored forms are salted afresh on every
// change, so the file's bytes differ from run to run).
std::string usersSeen() {
    userRC();
    std::string seen;
    for (const char* u : {"admin", "operator", "service"}) {
        const char* phrase = !strcmp(u, "admin") ? "bridgefw" : !strcmp(u, "operator") ? "pass phrase 1" : "pass phrase 2";
        errno = 0;
        STATUS st = loginUserVerify((char*)u, (char*)phrase);
        seen += std::string(u) + (st == OK ? " verifies\n" : errno == S_loginLib_UNKNOWN_USER ? " absent\n" : " refused\n");
    }
    return seen;
}

const char kHosts[] =
    "# the hosts of the lab\n"
    "10.0.0.5 alpha beta\tgamma\n"
    "10.0.0.6 delta # the backup host\n"
    "10.0.0.7 epsilon\n";

std::string hostsSeen() {
    hostTblInit();
    hostRC();
    return get("/nvfs/mgmt/hosts");
}

std::string routesSeen() {
    routeRC();
    return get("/nvfs/mgmt/route");
}

// ---- the saved configuration

void configFiles(unsigned seed) {
    EXPECT_TRUE(put("/nvfs/config/Options.cnf", pattern(700, seed)));
    EXPECT_TRUE(put("/nvfs/config/device.map", pattern(1500, seed + 1)));
}

// ---- the SCSI assignment map

const char kScsiMap[] = " 1, 3, 0:  12 ; first\n 4, 6, 2: 300 ; second\n";

std::string scsiMapSeen() {
    scsiMapInit();
    std::string s;
    for (NODE* n = lstFirst(&scsiMap_list); n; n = lstNext(n)) {
        auto* a = reinterpret_cast<ScsiAssign*>(n);
        s += std::to_string(a->chan) + "," + std::to_string(a->id) + "," + std::to_string(a->lun) + ":" +
             std::to_string(a->devId) + ";" + a->comment + "\n";
    }
    return s;
}

// ---- the saved boot line

void ramBootLine(const char* line) {
    char* mem = static_cast<char*>(hwLowAddr(SYS_BOOT_LINE_ADRS));
    memset(mem, 0, 256);
    snprintf(mem, 256, "%s", line);
}

// ---- the vital product data

std::string vpdSeen() {
    char rec[VPD_REC_SIZE];
    return sysVpdGet(rec) ? std::string(rec, sizeof rec) : "<no record>";
}

// ---- the access-control file

// The host tables as start-up allocates them, before its file is read.
void accessUp() {
    static PvlHostRecord per[PVL_MAX_HOSTS];
    static PvlOnlineRecord dyn[PVL_MAX_HOSTS];
    memset(per, 0, sizeof per);
    memset(dyn, 0, sizeof dyn);
    pvlPerTab = per;
    pvlDynTab = dyn;
    pvlState = PVL_STATE_STARTING;
}

void accessHost(int index, UINT32 lo, const char* name) {
    PvlHostRecord* r = pvlRec(index);
    r->wwnHi = 0x21000000, r->wwnLo = lo, r->flags = PVL_FLAG_PORTNAME;
    snprintf(r->name, sizeof r->name, "%s", name);
    for (int n = 0; n < PVL_LUNS; n++) r->map[n] = n % 3 ? PVL_UNMAPPED : (UINT16)n, r->access[n] = n % 3 == 0;
    pvlMarkFile(1);
}

// The hosts the file gives start-up, with their indexes.
std::string accessSeen() {
    accessUp();
    if (pvlFileRead() != 0) return "<unreadable>";
    std::string seen;
    for (int i = 1; i <= PVL_MAX_HOSTS; i++) {
        PvlHostRecord* r = pvlRec(i);
        if (!pvlRecUsed(r)) continue;
        UINT8 rec[PVL_REC_SIZE];
        pvlRecEncode(r, rec);
        seen += std::to_string(i) + ":" + std::string(reinterpret_cast<char*>(rec), sizeof rec);
    }
    return seen;
}

// ---- the mirrored-disk file

// The device table as start-up allocates it, before its file is read.
void mirrorUp() {
    static RpqDevRecord per[RPQ_MAX_DEVS];
    memset(per, 0, sizeof per);
    rpqPerTab = per;
    rpqPerTabMutex = nullptr;
    rpqState = RPQ_STATE_RUNNING;
}

void mirrorDisk(UINT32 id, UINT32 lun, UINT32 blocks) {
    RpqDevRecord* r = &rpqPerTab[id - 1];
    r->id = id, r->blocks = blocks, r->blockSize = 512, r->memberCount = 2;
    for (UINT32 m = 0; m < 2; m++) r->members[m] = {lun + m, RPQ_M_VALID | RPQ_M_SYNCED | RPQ_M_READ_OK};
}

// The devices the file gives start-up.
std::string mirrorSeen() {
    mirrorUp();
    if (rpqFileRead() != 0) return "<unreadable>";
    std::string seen;
    for (int i = 0; i < RPQ_MAX_DEVS; i++) {
        if (rpqPerTab[i].id == 0) continue;
        UINT8 rec[RPQ_REC_SIZE];
        rpqRecEncode(&rpqPerTab[i], rec);
        seen += std::string(reinterpret_cast<char*>(rec), sizeof rec);
    }
    return seen;
}

const StoredFile kStoredFiles[] = {
    {"FcDumpFile", true,
     [] {
         EXPECT_EQ(0, fcDumpNow());
         EXPECT_TRUE(put("/ffs/dump/fc1.dmp", pattern(3000, 70)));
     },
     fcDumpNow,
     [] {
         fcDumpRecover("/ffs/dump/fc1.dmp");  // as the driver's start does
         return get("/ffs/dump/fc1.dmp");
     }},
    {"ScsiMapAdd", false, [] { EXPECT_TRUE(put("/nvfs/config/scsi.map", kScsiMap)); },
     [] {
         scsiMapInit();
         return saSetAssign(13, 2, 1, 0, "third");
     },
     scsiMapSeen},
    {"ScsiMapDelete", false, [] { EXPECT_TRUE(put("/nvfs/config/scsi.map", kScsiMap)); },
     [] {
         scsiMapInit();
         return saRemAssign(12, 1, 3, 0);
     },
     scsiMapSeen},
    {"OptionsFile", false,
     [] {
         optionsUp();
         setOption(1, 300, 1);
         setOption(2, 40, 2);
     },
     [] {
         optionsUp();
         std::string v = pattern(900, 3);
         return setCNF(&sweepProducer, 1, v.data(), (int)v.size());
     },
     [] {
         CNFinit(nullptr);
         return get("/nvfs/config/Options.cnf");
     }},
    {"EventLog", false,
     [] {
         logUp();
         for (unsigned k = 0; k < 9; k++) logRecord(10 + k);
         loggerSrvcShutDown();
     },
     [] {
         logUp();
         return logRecord(30);
     },
     logRecords},
    {"UsersFileAdd", false, [] { usersSeen(); },
     [] { return userAdd((char*)"operator", (char*)"pass phrase 1", 1); }, usersSeen},
    {"UsersFileDelete", false,
     [] {
         usersSeen();
         userAdd((char*)"operator", (char*)"pass phrase 1", 1);
         userAdd((char*)"service", (char*)"pass phrase 2", 1);
     },
     [] {
         usersSeen();
         return userDelete((char*)"operator", (char*)"pass phrase 1");
     },
     usersSeen},
    {"HostsFileAdd", false, [] { put("/nvfs/mgmt/hosts", kHosts); },
     [] {
         hostsSeen();
         return host((char*)"add", (char*)"zeta", (char*)"10.0.0.9");
     },
     hostsSeen},
    {"HostsFileDelete", false, [] { put("/nvfs/mgmt/hosts", kHosts); },
     [] {
         hostsSeen();
         return host((char*)"delete", (char*)"delta", nullptr);
     },
     hostsSeen},
    {"RoutesFileDelete", false,
     [] { put("/nvfs/mgmt/route", "# routes\n10.1.0.0:192.168.1.1\n10.2.0.0:172.16.0.1\n10.3.0.0:192.168.1.2\n"); },
     [] {
         routesSeen();
         return route((char*)"delete", (char*)"10.2.0.0", (char*)"172.16.0.1");
     },
     routesSeen},
    {"SavedConfiguration", true,
     [] {
         configFiles(40);
         EXPECT_EQ(0, saveConfig(1));
         configFiles(50);
     },
     [] { return saveConfig(1); },
     [] {
         // What a restore takes: the saved archive, or the new one a save
         // left whole under its work name after the old one had gone.
         std::string saved = get("/ffs/saved/config1.tar");
         return saved.size() >= 512 && saved[0] != '<' ? saved : get("/ffs/saved/config1.tar.new");
     }},
    {"SavedBootLine", true,
     [] {
         ramBootLine("korEmac(0,0)host:/ffs/bridgefw e=10.0.0.1 f=0x8 s=//ffs/bnx.rc");
         EXPECT_EQ(0, saveBootline());
     },
     [] {
         ramBootLine("korEmac(0,0)host:/ffs/bridgefw e=192.168.7.20:ffffff00 g=192.168.7.1 tn=unit7 s=//ffs/bnx.rc");
         return saveBootline();
     },
     [] {
         resotreBootline();
         return get("/ffs/default/bootline");
     }},
    {"VitalProductData", true,
     [] { sysVpdProgramDefaults(flashProgramGuard, "SN123", "02:5A:17:00:00:01", "SA", "SB"); },
     [] { return (int)sysVpdUidSet("02:5A:17:00:00:02", flashProgramGuard); }, vpdSeen},
    {"AccessFile", false,
     [] {
         accessUp();
         for (int i = 1; i <= 3; i++) accessHost(i, 0x10 + (UINT32)i, "before");
         EXPECT_EQ(0, pvlFileWrite());
     },
     [] {
         accessSeen();
         accessHost(2, 0x12, "after");
         accessHost(5, 0x15, "added");
         return pvlFileWrite();
     },
     accessSeen},
    {"MirrorFile", false,
     [] {
         mirrorUp();
         for (UINT32 id = 1; id <= 3; id++) mirrorDisk(id, 10 * id, 1000 * id);
         EXPECT_EQ(0, rpqFileWrite());
     },
     [] {
         mirrorSeen();
         mirrorDisk(2, 70, 2500);
         mirrorDisk(5, 50, 5000);
         return rpqFileWrite();
     },
     mirrorSeen},
    {"LoadedImage", true,
     [] {
         std::string c = std::string(IMG_HDR_SIZE, ' ') + pattern(2000, 60) + std::string(imgPadLength(2000), '\0');
         imgHdrBuild(&c[0], IMG_TYPE_FILE, 2000, ccitt32_updcrc(0, &c[IMG_HDR_SIZE], 2000), "loaded.dat",
                     "01Mar2026:101500", "/nvfs");
         EXPECT_EQ(0, extractBin(&c[0], (int)c.size(), nullptr));
     },
     [] {
         std::string c = std::string(IMG_HDR_SIZE, ' ') + pattern(3000, 61) + std::string(imgPadLength(3000), '\0');
         imgHdrBuild(&c[0], IMG_TYPE_FILE, 3000, ccitt32_updcrc(0, &c[IMG_HDR_SIZE], 3000), "loaded.dat",
                     "02Mar2026:090000", "/nvfs");
         return extractBin(&c[0], (int)c.size(), nullptr);
     },
     [] {
         // The loaded file with its date record (on /ffs), as the loader's
         // start leaves them.
         fwLoadRecover();
         return get("/nvfs/loaded.dat") + "|" + get("/ffs/firmwareInfo.txt");
     }},
};

class PowerCut : public StoreTest, public testing::WithParamInterface<StoredFile> {
   protected:
    std::string state(const char* file) const { return dir_ + "/" + file; }
    void restore(const char* file, const std::string& bytes) {
        int fd = ::open(state(file).c_str(), O_WRONLY);
        ASSERT_EQ((ssize_t)bytes.size(), pwrite(fd, bytes.data(), bytes.size(), 0));
        ::close(fd);
    }
    void restoreAll() {
        restore(HW_NVRAM_STATE_FILE, nvram_);
        restore(HW_FLASH_STATE_FILE, flash_);
    }
    // The unit's start in a child: the task, /nvfs, and /ffs when the file
    // needs it.
    bool up(bool format = false) {
        asTask();
        if (output([] { sysNvmemInit(0); }).find("ERROR") != std::string::npos) return false;
        if (!GetParam().flash) return true;
        if (format && output([] { prepTffs(flashFormatGuard); }).find("DONE") == std::string::npos) return false;
        sysDosFsInit();
        tffsDrv();
        return ffsMount() == OK;
    }
    // What a restarted unit sees of the file, from a child.
    std::string seen() {
        std::string out = dir_ + "/seen";
        ::unlink(out.c_str());
        int rc = inChild([&] {
            if (!up()) return 1;
            std::string s;
            output([&] { s = GetParam().content(); });
            std::ofstream(out, std::ios::binary) << s;
            return 0;
        });
        return rc == 0 ? slurp(out) : "<no start: " + std::to_string(rc) + ">";
    }
    std::string nvram_, flash_;
};

TEST_P(PowerCut, OldOrNewContentWholeAfterACutAtEveryBlockWrite) {
    const StoredFile& f = GetParam();
    ASSERT_EQ(0, inChild([&] {
                  if (!up(true)) return 1;
                  output(f.before);
                  return testing::Test::HasFailure() ? 2 : 0;
              }));
    nvram_ = slurp(state(HW_NVRAM_STATE_FILE));
    flash_ = slurp(state(HW_FLASH_STATE_FILE));
    const std::string before = seen();
    restoreAll();
    // The update once whole: how many writes reach the chips, and what the
    // next start sees then.
    std::string counted = dir_ + "/count";
    ASSERT_EQ(0, inChild([&] {
                  if (!up()) return 1;
                  UINT32 w0 = hwPowerWrites();
                  int rc = 0;
                  output([&] { rc = f.update(); });
                  std::ofstream(counted) << hwPowerWrites() - w0;
                  return rc == 0 ? 0 : 2;
              }));
    const long total = std::stol(slurp(counted));
    const std::string after = seen();
    ASSERT_NE(before, after) << "the update changed nothing";
    ASSERT_GT(total, 0);
    // A block of the NVRAM is 512 byte writes and a flash sector 256 word
    // writes: a cut every 256 writes lands in every block write once and
    // between most of them. An update of more than 100 such steps (the
    // flash translation layer's) is cut at 100 points spread over it.
    long stride = total / 256 > 100 ? total / 100 : 256;
    std::vector<long> cuts;
    for (long k = 0; k < total; k += stride) cuts.push_back(k);
    if (cuts.back() != total - 1) cuts.push_back(total - 1);
    // BF_POWERCUT_AT=k replays the one cut a report names.
    if (const char* at = getenv("BF_POWERCUT_AT")) cuts.assign(1, std::min(std::atol(at), total - 1));
    for (long k : cuts) {
        restoreAll();
        ASSERT_EQ(HW_POWER_CUT_STATUS, inChild([&] {
                      if (!up()) return 1;
                      hwPowerCutAfter((UINT32)k, nullptr);
                      output([&] { f.update(); });
                      return 0;
                  }))
            << "cut at write " << k << " of " << total;
        std::string got = seen();
        EXPECT_TRUE(got == before || got == after)
            << f.name << ": cut at write " << k << " of " << total << " leaves " << got.size()
            << " bytes, neither the old content (" << before.size() << ") nor the new (" << after.size() << ")"
            << (got.size() <= 1024 ? ":\n" + testing::PrintToString(got) + "\nold " + testing::PrintToString(before) +
                                        "\nnew " + testing::PrintToString(after)
                                  : "");
    }
}

std::string rowName(const testing::TestParamInfo<StoredFile>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(StoredFiles, PowerCut, testing::ValuesIn(kStoredFiles), rowName);

}  // namespace
