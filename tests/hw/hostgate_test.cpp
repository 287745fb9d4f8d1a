// The host gate's request lines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hw/hostgate.h"
#include "hw/scsi/lu.h"

namespace {

HwGateReq parse(const std::string& line, std::string* why = nullptr) {
    HwGateReq r;
    char err[128] = "";
    int rc = hwGateParse(line.c_str(), &r, err, sizeof err);
    if (why) *why = rc == OK ? "" : err;
    if (rc != OK) r.op = -1;
    return r;
}

TEST(HostGate, RequestsParseToTheirFields) {
    HwGateReq s = parse("scsi scsi.2 7");
    EXPECT_EQ(s.op, HW_GATE_SCSI);
    EXPECT_STREQ(s.bus, "scsi.2");
    EXPECT_EQ(s.id, 7);

    HwGateReq f = parse("fc 1 0x200000E08B000001 0x210000E08B000001 0x010400");
    EXPECT_EQ(f.op, HW_GATE_FC);
    EXPECT_EQ(f.port, 1);
    EXPECT_EQ(f.name[0], 0x200000E08B000001ull);
    EXPECT_EQ(f.name[1], 0x210000E08B000001ull);
    EXPECT_EQ(f.addr, 0x010400u);

    HwGateReq a = parse("ssa 2 0x4 0xAC000105 16 4");
    EXPECT_EQ(a.op, HW_GATE_SSA);
    EXPECT_EQ(a.port, 2);
    EXPECT_EQ(a.uid[0], 4u);
    EXPECT_EQ(a.uid[1], 0xAC000105u);
    EXPECT_EQ(a.addr, 16u);
    EXPECT_EQ(a.node, 4);

    HwGateReq c = parse("cmd 3 4 300 head out 4096 2A000000001000000800 2500");
    EXPECT_EQ(c.op, HW_GATE_CMD);
    EXPECT_EQ(c.host, 3);
    EXPECT_EQ(c.id, 4);
    EXPECT_EQ(c.lun, 300);
    EXPECT_EQ(c.attr, HW_GATE_HEAD);
    EXPECT_EQ(c.dir, HW_GATE_OUT);
    EXPECT_EQ(c.len, 4096u);
    ASSERT_EQ(c.cdbLen, 10);
    EXPECT_EQ(c.cdb[0], 0x2A);
    EXPECT_EQ(c.cdb[5], 0x10);
    EXPECT_EQ(c.cdb[8], 0x08);
    EXPECT_EQ(c.timeoutMs, 2500);
    EXPECT_EQ(parse("cmd 1 0 0 untagged none 0 00").timeoutMs, 30000);
    EXPECT_EQ(parse("cmd 1 0 0 untagged none 0 00").tag, -1);
    EXPECT_EQ(parse("cmd 1 0 0 untagged none 0 00").msgsLen, 0);
    // Parallel SCSI messages after IDENTIFY: negotiation with a command,
    // or task management alone (no CDB), with or without a time-out.
    HwGateReq n = parse("cmd 1 0 0 simple in 36 12000000240000 msgs=0103010c1f010203010001");
    EXPECT_EQ(n.timeoutMs, 30000);
    ASSERT_EQ(n.msgsLen, 11);
    EXPECT_EQ(n.msgs[0], 0x01);
    EXPECT_EQ(n.msgs[3], 0x0C);
    EXPECT_EQ(n.msgs[10], 0x01);
    HwGateReq t = parse("cmd 1 0 2 simple none 0 - 500 tag=0x21 msgs=0d");
    EXPECT_EQ(t.cdbLen, 0);
    EXPECT_EQ(t.timeoutMs, 500);
    EXPECT_EQ(t.tag, 0x21);
    ASSERT_EQ(t.msgsLen, 1);
    EXPECT_EQ(t.msgs[0], 0x0D);
    EXPECT_EQ(parse("cmd 1 0 0 untagged none 0 - msgs=06 ").msgs[0], 0x06);

    HwGateReq k = parse("fault fc.1 2 0 check 3 0x11 0 0x28 2");
    EXPECT_EQ(k.op, HW_GATE_FAULT);
    EXPECT_STREQ(k.bus, "fc.1");
    EXPECT_EQ(k.fault, HW_LU_FAULT_CHECK);
    EXPECT_EQ(k.key, 3);
    EXPECT_EQ(k.asc, 0x11);
    EXPECT_EQ(k.opcode, 0x28);
    EXPECT_EQ(k.count, 2);
    HwGateReq h = parse("fault scsi.0 0 0 hang");
    EXPECT_EQ(h.fault, HW_LU_FAULT_HANG);
    EXPECT_EQ(h.opcode, -1);
    HwGateReq w = parse("fault scsi.0 0 0 slow 1500 0x28 2");
    EXPECT_EQ(w.fault, HW_LU_FAULT_SLOW);
    EXPECT_EQ(w.delayMs, 1500);
    EXPECT_EQ(w.opcode, 0x28);
    EXPECT_EQ(w.count, 2);
    EXPECT_EQ(parse("fault scsi.0 0 0 medium 99").lba, 99u);
    EXPECT_EQ(parse("fault scsi.0 0 0 clear").fault, HW_LU_FAULT_NONE);
    EXPECT_EQ(parse("login 4").host, 4);
    HwGateReq d = parse("fcdev add 1 2 0x20000004CF000002 0x21000004CF000002 0x010300");
    EXPECT_EQ(d.op, HW_GATE_FCDEV_ADD);
    EXPECT_EQ(d.port, 1);
    EXPECT_EQ(d.id, 2);
    EXPECT_EQ(d.name[1], 0x21000004CF000002ull);
    EXPECT_EQ(d.addr, 0x010300u);
    EXPECT_EQ(parse("fcdev remove 0 1").op, HW_GATE_FCDEV_REMOVE);
    HwGateReq l = parse("fclink 0 down");
    EXPECT_EQ(l.op, HW_GATE_FCLINK);
    EXPECT_EQ(l.node, 1);
    EXPECT_EQ(parse("fclink 1 up").node, 0);
    EXPECT_EQ(parse("fcport 1").op, HW_GATE_FCPORT);
    EXPECT_EQ(parse("quit").op, HW_GATE_QUIT);
    EXPECT_EQ(parse("power").op, HW_GATE_POWER);
    HwGateReq cut = parse("powercut 40");
    EXPECT_EQ(cut.op, HW_GATE_POWERCUT);
    EXPECT_EQ(cut.len, 40u);

    HwGateReq v = parse("ssadev 1 5 add 0x4 0xAC000105");
    EXPECT_EQ(v.op, HW_GATE_SSA_DEVICE);
    EXPECT_EQ(v.port, 1);
    EXPECT_EQ(v.id, 5);
    EXPECT_EQ(v.add, 1);
    EXPECT_EQ(v.uid[1], 0xAC000105u);
    HwGateReq g = parse("ssadev 0 3 remove");
    EXPECT_EQ(g.op, HW_GATE_SSA_DEVICE);
    EXPECT_EQ(g.add, 0);
}

TEST(HostGate, MalformedRequestsAreRefusedWithAReason) {
    static const char* const bad[] = {
        "",
        "bogus 1",
        "scsi scsi.1",
        "scsi fc.1 7",
        "scsi scsi.1 16",
        "scsi scsi.x 1",
        "fc 2 1 2 3",
        "fc 0 1 2 0x1000000",
        "ssa 3 0 0 0 0",
        "login",
        "login -1",
        "cmd 1 0 0 simple in 36",
        "cmd 1 0 0 sometimes in 36 12",
        "cmd 1 0 0 simple sideways 36 12",
        "cmd 1 0 0 simple none 8 00",
        "cmd 1 0 0 simple in 16777217 28",
        "cmd 1 0 0 simple in 36 1",
        "cmd 1 0 0 simple in 36 zz",
        "cmd 1 0 0 simple in 36 000102030405060708090a0b0c0d0e0f10",
        "cmd 1 0 16384 simple in 36 12",
        "cmd 1 0 0 simple none 0 -",
        "cmd 1 0 0 simple in 36 - msgs=0d",
        "cmd 1 0 0 simple none 0 - msgs=",
        "cmd 1 0 0 simple none 0 - msgs=0",
        "cmd 1 0 0 simple none 0 - msgs=0x",
        "cmd 1 0 0 simple none 0 - msgs=000102030405060708090a0b0c0d0e0f000102030405060708090a0b0c0d0e0f00",
        "cmd 1 0 0 simple none 0 - tag=256 msgs=0d",
        "cmd 1 0 0 simple none 0 - tag=1 tag=2 msgs=0d",
        "cmd 1 0 0 simple none 0 - msgs=0d 500",
        "cmd 1 0 0 simple none 0 - msgs=0d slow",
        "fault scsi.0 0 8 hang",
        "fault scsi.0 0 0 check 16 0 0",
        "fault scsi.0 0 0 melt",
        "fault scsi.0 0 0 slow 3600001",
        "fault scsi.0 0 0 clear now",
        "fault scsi.0 0 0 hang 1 2 3",
        "fault scsi.0 0 0 slow",
        "fault scsi.0 0 0 slow soon",
        "quit now",
        "fcdev add 1 2 3 4",
        "fcdev remove 2 1",
        "fcdev drop 0 1",
        "fclink 0 sideways",
        "fclink 2 up",
        "fcport",
        "power 1",
        "powercut",
        "powercut -1",
        "ssadev 3 1 remove",
        "ssadev 0 1 remove 4 5",
        "ssadev 0 1 add 4",
        "ssadev 0 1 add 0x10000 5",
        "ssadev 0 1 plug",
    };
    for (const char* line : bad) {
        std::string why;
        EXPECT_EQ(parse(line, &why).op, -1) << line;
        EXPECT_FALSE(why.empty()) << line;
    }
    std::string longLine(300, 'a');
    EXPECT_EQ(parse(longLine).op, -1);
}

}  // namespace
