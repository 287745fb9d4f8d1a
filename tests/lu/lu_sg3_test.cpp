// What the units return, decoded by a second implementation: sg3_utils'
// sg_inq, sg_vpd and sg_decode_sense, and sdparm for mode pages (read
// from hex files).
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "lu_fixture.h"

namespace {

// Each test takes the bytes a command returned, has decode() run a tool over them and looks for
// fragments of the tool's text with expectHas(). The match is on wording, so it depends on how the
// installed tools phrase their output.
class LuSg3 : public LuTest {
protected:
    void SetUp() override {
        // system() returns nonzero as soon as one of these tools is not found; the skip then
        // leaves SetUp before the directory is made, and the test body does not run.
        if (system("command -v sg_inq >/dev/null && command -v sg_vpd >/dev/null && "
                   "command -v sg_decode_sense >/dev/null && command -v sdparm >/dev/null") != 0)
            GTEST_SKIP() << "sg3-utils and sdparm are needed";
        ASSERT_TRUE(mkdtemp(dir));
    }
    void TearDown() override {
        // The base class destroys the units; without this call they would outlive the test.
        LuTest::TearDown();
        std::string cmd = std::string("rm -rf ") + dir;
        if (dir[5] != 'X') (void)system(cmd.c_str());
    }
    // Writes data as hex and runs the tool on it; its standard output.
    std::string decode(const std::vector<UINT8>& data, const std::string& tool) {
        std::string f = std::string(dir) + "/in.hex";
        FILE* fp = fopen(f.c_str(), "w");
        for (size_t i = 0; i < data.size(); i++) fprintf(fp, "%02x%s", data[i], i % 16 == 15 ? "\n" : " ");
        fprintf(fp, "\n");
        fclose(fp);
        std::string cmd = tool;
        // Only the first %F becomes the file name; the same in.hex is written anew by each call.
        size_t at = cmd.find("%F");
        if (at != std::string::npos) cmd.replace(at, 2, f);
        // Standard error is folded in, so a tool's complaint shows up in the failure message. The
        // exit status is not looked at.
        FILE* p = popen((cmd + " 2>&1").c_str(), "r");
        std::string out;
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
        if (getenv("LU_SG3_SHOW")) printf("%s\n", out.c_str());
        return out;
    }
    void expectHas(const std::string& out, const std::vector<std::string>& want) {
        for (auto& w : want) EXPECT_NE(out.find(w), std::string::npos) << "missing \"" << w << "\" in:\n" << out;
    }
    char dir[32] = "/tmp/lusg3XXXXXX";
};

TEST_F(LuSg3, InquiryAndVpdPages) {
    HwLuConfig c = config(HW_LU_DISK, "SEAGATE", "ST39102LW");
    snprintf(c.id.revision, sizeof c.id.revision, "0004");
    snprintf(c.id.serial, sizeof c.id.serial, "LS0A1234");
    c.id.wwn = 0x5000C50012345678ULL;
    c.id.ansi = 3;
    c.id.normaca = 1;
    c.id.wbus16 = c.id.sync = 1;
    make(c);
    clearUa();
    LuResult r = run({0x12, 0, 0, 0, 96, 0}, 96);
    ASSERT_EQ(r.status, HW_LU_GOOD);
    expectHas(decode(r.data, "sg_inq --page=sinq --inhex=%F"),
              {"PQual=0  PDT=0  RMB=0", "version=0x03  [SPC]", "NormACA=1", "Resp_data_format=2", "WBus16=1",
               "Sync=1", "CmdQue=1", "Peripheral device type: disk", "Vendor identification: SEAGATE",
               "Product identification: ST39102LW", "Product revision level: 0004"});
    // With bit 0 of byte 1 set, INQUIRY returns the vital product data page named in byte 2: 00h
    // the list of pages, 80h the serial number, 83h the identifiers.
    r = run({0x12, 1, 0x00, 0, 252, 0}, 252);
    expectHas(decode(r.data, "sg_vpd --inhex=%F"),
              {"Supported VPD pages", "Unit serial number", "Device identification"});
    r = run({0x12, 1, 0x80, 0, 252, 0}, 252);
    expectHas(decode(r.data, "sg_vpd --inhex=%F"), {"Unit serial number: LS0A1234"});
    r = run({0x12, 1, 0x83, 0, 252, 0}, 252);
    // The NAA name is the configured wwn. The T10 one joins vendor, product and serial, the
    // nine-character product padded with seven spaces to 16.
    expectHas(decode(r.data, "sg_vpd --inhex=%F"),
              {"Addressed logical unit", "designator type: NAA,  code set: Binary", "0x5000c50012345678",
               "designator type: T10 vendor identification,  code set: ASCII", "vendor id: SEAGATE",
               "vendor specific: ST39102LW       LS0A1234"});
    // A tape's qualifier-3 neighbour and a changer's type.
    r = run({0x12, 0, 0, 0, 36, 0}, 36, nullptr, 7, 3);
    // No unit was made at LUN 3, so byte 0 carries qualifier 3 and type 31: 3 << 5 | 31 = 0x7F.
    expectHas(decode(r.data, "sg_inq --page=sinq --inhex=%F"), {"PQual=3", "PDT=31"});
}

TEST_F(LuSg3, SenseData) {
    HwLuConfig c = config(HW_LU_TAPE);
    c.blocks = 2048;
    make(c);
    clearUa();
    std::vector<UINT8> d(100, 1);
    run({0x0A, 0, 0, 0, 100, 0}, 100, d.data());
    run({0x01, 0, 0, 0, 0, 0});
    LuResult r = run({0x08, 0, 0, 0, 150, 0}, 150);  // ILI, residue 50
    std::vector<UINT8> s(r.sense, r.sense + 18);
    expectHas(decode(s, "sg_decode_sense --file=%F"),
              {"Fixed format, current; Sense key: No Sense", "Info fld=0x32 [50]  ILI"});
    r = run({0x08, 0, 0, 0, 10, 0}, 10);  // end of data
    s.assign(r.sense, r.sense + 18);
    expectHas(decode(s, "sg_decode_sense --file=%F"), {"Blank Check", "End-of-data detected"});
    // Bit 1 of byte 1 asks for a partition change and byte 8 names the partition; the field
    // pointer leads back to that byte.
    r = run({0x2B, 0x02, 0, 0, 0, 0, 0, 0, 3, 0});  // LOCATE to partition 3
    s.assign(r.sense, r.sense + 18);
    expectHas(decode(s, "sg_decode_sense --file=%F"),
              {"Sense key: Illegal Request", "Invalid field in cdb",
               "Sense Key Specific: Error in Command: byte 8"});
    // A deferred error.
    HwLuFault f = {};
    f.kind = HW_LU_FAULT_MEDIUM;
    // Object 1 is the next to be written, since the tape holds one record and stands after it. The
    // WRITE is buffered, so its failure is kept back and comes as deferred sense on the following
    // TEST UNIT READY.
    f.lba = 1;
    hwLuFaultSet(hwLuAt(tg, 0), &f);
    run({0x0A, 0, 0, 0, 100, 0}, 100, d.data());
    r = run({0x00, 0, 0, 0, 0, 0});
    s.assign(r.sense, r.sense + 18);
    expectHas(decode(s, "sg_decode_sense --file=%F"), {"Fixed format, <<<deferred>>>", "Medium Error", "Write error"});
}

TEST_F(LuSg3, LogPages) {
    make(config(HW_LU_TAPE));
    clearUa();
    // Byte 2 joins page control 01b, the current cumulative values, with the page code: 0x40 |
    // 0x00 here, then 03h, 0Dh and 2Eh. A log page does not say its device type, so --pdt=1 tells
    // sg_logs it is a tape's.
    LuResult r = run({0x4D, 0, 0x40, 0, 0, 0, 0, 0x10, 0, 0}, 4096);
    expectHas(decode(r.data, "sg_logs --in=%F --pdt=1"),
              {"Supported log pages", "Write error [we]", "Read error [re]", "Temperature [temp]", "Tape alert [ta]"});
    r = run({0x4D, 0, 0x43, 0, 0, 0, 0, 0x10, 0, 0}, 4096);
    expectHas(decode(r.data, "sg_logs --in=%F --pdt=1"),
              {"Read error counter page", "Total uncorrected errors = 0"});
    r = run({0x4D, 0, 0x4D, 0, 0, 0, 0, 0x10, 0, 0}, 4096);
    expectHas(decode(r.data, "sg_logs --in=%F --pdt=1"), {"Current temperature = 35 C", "Reference temperature = 65 C"});
    r = run({0x4D, 0, 0x6E, 0, 0, 0, 0, 0x10, 0, 0}, 4096);
    expectHas(decode(r.data, "sg_logs --in=%F --pdt=1"), {"Read warning: 0", "Cleaning media: 0"});
}

TEST_F(LuSg3, ModePages) {
    HwLuConfig c = config(HW_LU_DISK);
    c.blocks = 100000;
    c.blockSize = 520;
    make(c);
    clearUa();
    LuResult r = run({0x5A, 0, 0x3F, 0, 0, 0, 0, 0x10, 0, 0}, 4096);
    ASSERT_EQ(r.status, HW_LU_GOOD);
    expectHas(decode(r.data, "sdparm --inhex=%F --all --long"),
              {"Read write error recovery", "AWRE", "Caching", "WCE", "Control", "Format",
               "Rigid disk", "Disconnect-reconnect"});
    // The tape's pages, and the changer's element address assignment.
    hwLuDestroyAll();
    make(config(HW_LU_TAPE));
    clearUa();
    // MODE SENSE(6) has a four-byte header where the ten-byte command has eight, so sdparm needs
    // --six to find the pages.
    r = run({0x1A, 0, 0x3F, 0, 252, 0}, 252);
    expectHas(decode(r.data, "sdparm --inhex=%F --six --all --long --pdt=1"),
              {"Data compression", "DCE", "Device configuration", "Medium partition"});
    hwLuDestroyAll();
    HwLuConfig k = config(HW_LU_CHANGER);
    k.slots = 20;
    k.ports = 2;
    make(k);
    clearUa();
    r = run({0x1A, 0x08, 0x1D, 0, 252, 0}, 252);
    // Slots start at 1000 and drives at 500; the counts are the configured slots and ports. FDTEA
    // is given although no drives were configured.
    expectHas(decode(r.data, "sdparm --inhex=%F --six --all --long --pdt=8"),
              {"Element address assignment", "FSEA          1000", "NSE           20", "NIEE          2",
               "FDTEA         500"});
}

}  // namespace
