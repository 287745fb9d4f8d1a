// The Fibre Channel names: from the station address in both node-name
// modes, the per-port and global overrides, the node-name mode commands,
// and the override commands at the service port (confirmation, name
// checks, the pass phrase from its setting, the restart).
#include "fcdrv/fcdrv_fixture.h"

#include <fcntl.h>

#include "board/pstFlash.h"
#include "board/sysvpd.h"
#include "fc/fcWwn.h"
#include "pf/kernel.h"
#include "pf/ptydrv.h"
#include "pf/reboot.h"
#include "pf/stdio.h"
#include "pf/task.h"
#include "pf/tty.h"
#include "support/capture.h"

namespace {
int restarts;
}
extern "C" void __wrap_reboot(int startType) {
    EXPECT_EQ(startType, BOOT_NORMAL);
    restarts++;
}

namespace {
  // the restarts the commands asked for (reboot() is wrapped)

class FcWwn : public FcDrv {
protected:
    void SetUp() override {
        boot("isp2200", "isp2200");
        my_id_hi = 0x0000025A;
        my_id_lo = 0x17123456;
        restarts = 0;
    }
    struct Names {
        int kind;
        UINT32 w[4];
    };
    static Names calc(int port) {
        Names n{};
        run([&] { n.kind = fcPortNamesCalc(port, &n.w[0], &n.w[1], &n.w[2], &n.w[3]); });
        return n;
    }
    static std::string uidTail() {
        char uid[33] = {};
        sysVpdUidGet(uid);
        return std::string(uid + 23, 9);
    }
    static int storePortText(int port, const char* text) {
        CnfProducer p = fcCtrlOf(port)->producer;
        return setCNF(&p, 12, (void*)text, (int)strlen(text));
    }

    // upQuiet in two steps: the controllers found, then initialised.
    void find() {
        fc_wwn_hi = my_id_hi;
        fc_wwn_lo = my_id_lo;
        for (int id : {0x2100, 0x2200, 0x2300, 0x2100, 0x2200, 0x2300}) fcFindNextCtrl(id, 0);
    }
    void init() {
        for (int ispId = 1; ispId <= 2; ispId++) {
            int r = -1;
            run([&] { r = fcInitCtlr(ispId, 1); });
            ASSERT_EQ(r, 0);
        }
        settle(10);
    }

    // The service port: the terminal opened first (descriptor 3).
    int console = -1, consoleFar = -1;
    void firstOpens() override {
        ASSERT_EQ(ptyDrv(), OK);
        ASSERT_EQ(ptyDevCreate((char*)"/pty/svc.", 1024, 1024), OK);
        console = pf_open("/pty/svc.S", O_RDWR, 0);
        consoleFar = pf_open("/pty/svc.M", O_RDWR, 0);
        ASSERT_EQ(console, 3);
        pf_ioctl(console, FIOSETOPTIONS, OPT_TERMINAL);
    }

    // Runs cmd with the service port (or another terminal) as its standard
    // input and output, answering each prompt (a line ending in ": ") with
    // the next answer; everything the terminal showed.
    std::string dialog(std::function<void()> cmd, std::vector<std::string> answers, bool servicePort = true) {
        int s = console, m = consoleFar;
        if (!servicePort) {
            EXPECT_EQ(ptyDevCreate((char*)"/pty/telnet0.", 1024, 1024), OK);
            s = pf_open("/pty/telnet0.S", O_RDWR, 0);
            m = pf_open("/pty/telnet0.M", O_RDWR, 0);
            pf_ioctl(s, FIOSETOPTIONS, OPT_TERMINAL);
        }
        std::atomic<bool> done{false};
        ktest::spawn("tWwnCmd", 150, [&] {
            ioTaskStdSet(0, STD_IN, s);
            ioTaskStdSet(0, STD_OUT, s);
            cmd();
            fflush(stdout);
            done = true;
        });
        std::string out;
        auto drain = [&] {
            int n = 0;
            pf_ioctl(m, FIONREAD, &n);
            while (n > 0) {
                char buf[1024];
                ssize_t got = pf_read(m, buf, sizeof buf);
                if (got <= 0) break;
                out.append(buf, (size_t)got);
                pf_ioctl(m, FIONREAD, &n);
            }
        };
        size_t answered = 0, next = 0;
        for (int k = 0; k < 20000 && !done; k++) {
            ktest::step(1);
            drain();
            size_t at = out.rfind(": ");
            if (at != std::string::npos && at + 2 == out.size() && at >= answered && next < answers.size()) {
                answered = at + 1;
                k += 20;
                ktest::step(20);  // the command drops what came before its prompt
                std::string a = answers[next++] + "\r";
                pf_write(m, a.data(), a.size());
            }
        }
        EXPECT_TRUE(done);
        ktest::step(2);
        drain();
        if (!servicePort) {
            pf_close(m);
            pf_close(s);
            ptyDevRemove((char*)"/pty/telnet0.");
        }
        return out;
    }
};

TEST_F(FcWwn, NamesFollowTheStationAddressInBothModes) {
    find();
    struct Row {
        int mode, port;
        UINT32 node[2], name[2];
    };
    const Row rows[] = {
        {0, 1, {0x1000025A, 0x17123456}, {0x2001025A, 0x17123456}},
        {0, 2, {0x1000025A, 0x17123456}, {0x2002025A, 0x17123456}},
        {1, 1, {0x2009025A, 0x17123456}, {0x2001025A, 0x17123456}},
        {1, 2, {0x200A025A, 0x17123456}, {0x2002025A, 0x17123456}},
    };
    for (const Row& r : rows) {
        sysNodeNameMode = r.mode;
        Names n = calc(r.port);
        EXPECT_EQ(n.kind, 0) << r.mode << "/" << r.port;
        EXPECT_EQ(n.w[0], r.node[0]) << r.mode << "/" << r.port;
        EXPECT_EQ(n.w[1], r.node[1]);
        EXPECT_EQ(n.w[2], r.name[0]) << r.mode << "/" << r.port;
        EXPECT_EQ(n.w[3], r.name[1]);
    }
    EXPECT_EQ(calc(3).kind, -1);

    // Mode 1 at the controller's initialisation: the record and the
    // control LUN's reader have those names; the router knows its own.
    sysNodeNameMode = preSysNodeNameMode = 1;
    init();
    UINT32 nh = 0, nl = 0, ph = 0, pl = 0;
    EXPECT_EQ(fcPortNamesGet(2, &nh, &nl, &ph, &pl), 0);
    EXPECT_EQ(nh, 0x200A025Au);
    EXPECT_EQ(nl, 0x17123456u);
    EXPECT_EQ(ph, 0x2002025Au);
    EXPECT_EQ(pl, 0x17123456u);
    EXPECT_EQ(fcPortNamesGet(2, nullptr, nullptr, nullptr, &pl), 0);
    EXPECT_EQ(fcPortNamesGet(3, &nh, nullptr, nullptr, nullptr), -1);
    const UINT8 unit[8] = {0x10, 0x00, 0x02, 0x5A, 0x17, 0x12, 0x34, 0x56};
    memcpy(fcMgmtConnUnitId, unit, 8);
    EXPECT_EQ(isThirdPartyGateway(0x1000025A, 0x17123456), 1);  // the mode-0 node name
    EXPECT_EQ(isThirdPartyGateway(0x2001025A, 0x17123456), 1);
    EXPECT_EQ(isThirdPartyGateway(0x2002025A, 0x17123456), 1);
    EXPECT_EQ(isThirdPartyGateway(0x2003025A, 0x17123456), 0);
    EXPECT_EQ(isThirdPartyGateway(0x2001025A, 0x17123457), 0);
    std::string out = ktest::captured([] { fcNodeNameShow(); });
    EXPECT_NE(out.find("    FC 2, Node WWN: 200a025a.17123456\n"), std::string::npos) << out;
}

TEST_F(FcWwn, APortOverrideGivesThatPortExactlyItsNames) {
    upQuiet();
    EXPECT_EQ(calc(2).kind, 0);
    ASSERT_EQ(storePortText(2, "20:00:00:E0:8B:01:02:03;21:00:00:E0:8B:01:02:03"), 0);
    Names n = calc(2);
    EXPECT_EQ(n.kind, 2);
    EXPECT_EQ(n.w[0], 0x200000E0u);
    EXPECT_EQ(n.w[1], 0x8B010203u);
    EXPECT_EQ(n.w[2], 0x210000E0u);
    EXPECT_EQ(n.w[3], 0x8B010203u);
    EXPECT_EQ(calc(1).kind, 0);
    // The port's restart takes them.
    fc_wwn_portset = 0;
    int r = -1;
    run([&] { r = fcInitCtlr(2, 0); });
    ASSERT_EQ(r, 0);
    EXPECT_EQ(fc_wwn_portset, 1);
    EXPECT_TRUE(logged("Port WWN 200000e0.8b010203:210000e0.8b010203"));
    std::string out = ktest::captured([] { fcNodeNameShow(); });
    EXPECT_EQ(out,
              "Active System Node Name Mode is 0\n    FC 1, Node WWN: 1000025a.17123456\n"
              "    FC 2, Node WWN: 200000e0.8b010203\n");
}

TEST_F(FcWwn, TheNodeNameModeIsStoredAndTakesEffectAtTheRestart) {
    up();
    std::string out = ktest::captured([] { fcNodeNameShow(); });
    EXPECT_EQ(out, "Active System Node Name Mode is 0\nFC Node WWN: 1000025a.17123456\n");
    out = ktest::captured([] { EXPECT_EQ(sysNodeNameModeSet(2), -1); });
    EXPECT_EQ(out, "sysNodeNameModeSet: Usage Error, mode can be set to 0 or 1\n");
    int r = -1;
    out = ktest::captured([&] { run([&] { r = sysNodeNameModeSet(1); }); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(out, "Please REBOOT the box to activate your new mode\n");
    EXPECT_EQ(sysNodeNameModeGet(), 1);
    UINT8 v[4] = {};
    int len = 4;
    CnfProducer general = CNF_PRODUCER(5, 0);
    EXPECT_EQ(CNFget(&general, 10, v, &len), 4);
    EXPECT_EQ(v[3], 1);
    out = ktest::captured([&] { r = sysNodeNameModeShow(); });
    EXPECT_EQ(r, 1);
    EXPECT_EQ(out,
              "Active system node name mode is 0\n"
              "Configured system node name mode is 1. You need to reboot your box to activate your configured mode\n"
              "\nMode 0: Node name is the same on all FC Interfaces\n"
              "Mode 1: Node name is based on port name, but different from port name\n");
}

TEST_F(FcWwn, OverridesRunOnlyAtTheServicePortWithThePassPhrase) {
    upQuiet();
    ASSERT_EQ(sysVpdProgramDefaults(flashProgramGuard, "SN123", "02:5A:17:12:34:56", "SA", "SB"), OK);
    const std::string factoryTail = uidTail();

    // Any other terminal: nothing is asked and nothing changes.
    std::string out = dialog([] { wwnGlobalSet(); }, {}, false);
    EXPECT_NE(out.find("This command can only be run from service port."), std::string::npos) << out;
    EXPECT_EQ(out.find("Do you want"), std::string::npos);

    // A wrong pass phrase, a name of the wrong form, or anything but "yes".
    out = dialog([] { wwnGlobalSet(); }, {"yes", "00:00:02:5A:17:AB:CD:EF", "relabelnode"});
    EXPECT_NE(out.find("Invalid pass phrase. Command is Aborted."), std::string::npos) << out;
    EXPECT_NE(out.find("00:00:02:5A:17:AB:CD:EF"), std::string::npos) << out;  // the terminal echoes
    EXPECT_EQ(out.find("relabelnode"), std::string::npos) << "the answer was shown";
    out = dialog([] { wwnGlobalSet(); }, {"yes", "00:00:02:5A:18:AB:CD:EF"});
    EXPECT_NE(out.find("Invalid WWN. Command is Aborted."), std::string::npos) << out;
    out = dialog([] { wwnPortSet(2); }, {"yes", "20:00:00:E0:8B:01:02", "x"});
    EXPECT_NE(out.find("Invalid Node WWN. Command is Aborted."), std::string::npos) << out;
    out = dialog([] { wwnPortSet(2); }, {"yes", "20:00:00:E0:8B:01:02:03", "21:00:00:E0:8B:01:02:0G"});
    EXPECT_NE(out.find("Invalid Port WWN. Command is Aborted."), std::string::npos) << out;
    out = dialog([] { wwnGlobalClear(); }, {"y"});
    EXPECT_NE(out.find("Command is Aborted."), std::string::npos) << out;
    out = dialog([] { wwnPortClear(3); }, {});
    EXPECT_NE(out.find("Port number should be between(1 -- 2)."), std::string::npos) << out;
    EXPECT_EQ(restarts, 0);
    EXPECT_EQ(uidTail(), factoryTail);
    EXPECT_EQ(calc(1).kind, 0);
    EXPECT_EQ(calc(2).kind, 0);

    // The pass phrase is the setting's: once it changes, the factory one
    // no longer opens the command.
    strcpy(wwnOverridePassPhrase, "Site7Phrase");
    out = dialog([] { wwnGlobalSet(); }, {"yes", "00:00:02:5A:17:AB:CD:EF", "RelabelNode"});
    EXPECT_NE(out.find("Invalid pass phrase"), std::string::npos) << out;
    EXPECT_EQ(restarts, 0);
    out = dialog([] { wwnGlobalSet(); }, {"yes", "00:00:02:5A:17:AB:CD:EF", "Site7Phrase"});
    EXPECT_EQ(out.find("Site7Phrase"), std::string::npos) << "the pass phrase was shown";
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(uidTail(), "-AB:CD:EF");
    Names n = calc(1);
    EXPECT_EQ(n.kind, 1);
    EXPECT_EQ(n.w[0], 0x1000025Au);
    EXPECT_EQ(n.w[1], 0x17ABCDEFu);
    EXPECT_EQ(n.w[3], 0x17ABCDEFu);

    // The factory pass phrase as the setting holds it when nobody changed it.
    strcpy(wwnOverridePassPhrase, "RelabelNode");
    out = dialog([] { wwnGlobalClear(); }, {"yes", "RelabelNode"});
    EXPECT_EQ(restarts, 2);
    EXPECT_EQ(uidTail(), std::string(9, '\0'));
    EXPECT_EQ(calc(1).kind, 0);
    EXPECT_EQ(calc(1).w[1], 0x17123456u);
    EXPECT_TRUE(logged("wwnGlobalClear: Original WWN has been restored."));

    out = dialog([] { wwnPortSet(2); }, {"yes", "20:00:00:e0:8b:01:02:03", "21:00:00:E0:8B:01:02:03", "RelabelNode"});
    EXPECT_EQ(restarts, 3);
    char text[64] = {};
    int len = sizeof text;
    CnfProducer p = fcCtrlOf(2)->producer;
    EXPECT_EQ(CNFget(&p, 12, text, &len), 47);
    EXPECT_STREQ(text, "20:00:00:e0:8b:01:02:03;21:00:00:E0:8B:01:02:03");
    n = calc(2);
    EXPECT_EQ(n.kind, 2);
    EXPECT_EQ(n.w[1], 0x8B010203u);
    out = dialog([] { wwnPortClear(2); }, {"yes", "RelabelNode"});
    EXPECT_EQ(restarts, 4);
    EXPECT_EQ(calc(2).kind, 0);
    EXPECT_TRUE(logged("wwnPortClear: WWN for port <2> has been rest"));  // 47 characters kept
}

}  // namespace
