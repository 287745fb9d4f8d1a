// A mirrored disk on the running router: two disks at ids 1 and 2 of the
// first SCSI bus (media mirror-1.img and mirror-2.img in the state folder),
// the feature's file, and the virtual disk made of both, its second member
// copied from the first.
#pragma once

#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "router_unit.h"

namespace mirrorunit {

using bootunit::Unit;
using routerunit::kPrompt;

// The default board with no countdown, the two disks of blocks each (of
// blockSize bytes) and the host gate.
inline std::string board(const std::string& dir, int blocks, int blockSize = 512) {
    std::string file = routerunit::defaultBoard(dir);
    std::ofstream out(file, std::ios::app);
    for (int id : {1, 2})
        out << "\n[[unit]]\nbus = \"scsi.0\"\nid = " << id << "\nkind = \"disk\"\nfile = \"mirror-" << id
            << ".img\"\nblocks = " << blocks << "\nblock_size = " << blockSize
            << "\nvendor = \"SEAGATE\"\nproduct = \"ST39102LW\"\nrevision = \"0004\"\nserial = \"LSM" << id
            << "\"\nansi = 2\ncmdque = true\n";
    out.close();
    routerunit::withGate(file);
    return file;
}

// Router LUN of the SCSI device with this id (ids 1 and 2 are on one bus
// only); -1 when it is not mapped (yet).
inline int lunOf(Unit& u, int id) {
    std::string out = u.command("mapShowDevs", kPrompt);
    std::smatch m;
    std::regex row("(\\d{3}) +SCSI +\\d{3} +00" + std::to_string(id) + " +000 ");
    return std::regex_search(out, m, row) ? std::stoi(m[1]) : -1;
}

inline int waitLun(Unit& u, int id) {
    int lun = -1;
    for (int k = 0; k < 60 && (lun = lunOf(u, id)) < 0; k++) sleep(1);
    return lun;
}

// The value a shell call returned.
inline int value(const std::string& out) {
    std::smatch m;
    return std::regex_search(out, m, std::regex("value = (-?\\d+)")) ? std::stoi(m[1]) : -99;
}

// Virtual disk 1 as the show command prints it.
struct Shown {
    int lun = -1, members = -1, online = -1;
    unsigned flags = 0;
    std::map<int, unsigned> mbrFlags;  // by member number
    std::map<int, int> mbrLun;
    std::map<int, long> mbrSync;
    std::string text;
};

inline Shown show(Unit& u) {
    Shown s;
    s.text = u.command("rpq", kPrompt);
    std::smatch m;
    if (std::regex_search(s.text, m, std::regex("RPQ  1: LUN +(\\d+), Flags ([0-9a-f]{8})h")))
        s.lun = std::stoi(m[1]), s.flags = (unsigned)std::stoul(m[2], nullptr, 16);
    if (std::regex_search(s.text, m, std::regex(": (\\d+) Members, (\\d+) Online")))
        s.members = std::stoi(m[1]), s.online = std::stoi(m[2]);
    std::regex mbr("Mbr (\\d): LUN +(\\d+), Flags ([0-9a-f]{8})h, State [0-9a-f]{8}h, Status [0-9a-f]+h, Sync Block (\\d+)");
    for (auto it = std::sregex_iterator(s.text.begin(), s.text.end(), mbr); it != std::sregex_iterator(); ++it) {
        int n = std::stoi((*it)[1]);
        s.mbrLun[n] = std::stoi((*it)[2]);
        s.mbrFlags[n] = (unsigned)std::stoul((*it)[3], nullptr, 16);
        s.mbrSync[n] = std::stol((*it)[4]);
    }
    return s;
}

// Waits (up to seconds) until both members are online; the show last seen.
inline Shown waitBothOnline(Unit& u, int seconds = 90) {
    Shown s;
    for (int k = 0; k < seconds; k++) {
        s = show(u);
        if (s.lun >= 0 && s.online == 2 && s.members == 2) break;
        sleep(1);
    }
    return s;
}

// The events since the last restart, as the event log shows them.
inline std::string events(Unit& u) { return u.command("loggerDumpCurrent", kPrompt); }

// Waits until the event log holds text.
inline bool waitEvent(Unit& u, const std::string& text, int seconds = 30) {
    for (int k = 0; k < seconds; k++) {
        if (events(u).find(text) != std::string::npos) return true;
        sleep(1);
    }
    return false;
}

struct Mirror {
    int a = -1, b = -1;  // router LUNs of the disks at ids 1 and 2
    int v = -1;          // router LUN of the virtual disk
};

// Makes virtual disk 1 of the disks at ids 1 (primary) and 2 and waits until
// both members are online; with resume false the second member stays added
// but not copied (v is then the virtual disk's LUN with one member online).
// The operator is logged in; fatal failures end the calling test (check
// HasFatalFailure).
inline void create(Unit& u, Mirror* mr, bool resume = true) {
    mr->a = waitLun(u, 1), mr->b = waitLun(u, 2);
    ASSERT_GE(mr->a, 0) << u.command("mapShowDevs", kPrompt);
    ASSERT_GE(mr->b, 0);
    std::string out = u.command("rpqCreate 0,0," + std::to_string(mr->a), kPrompt);
    if (out.find("RPQ Not Initialized") != std::string::npos) {
        // The feature starts with its file: created, then a restart.
        u.command("rpqFileCreate", kPrompt);
        u.since();
        u.type("reboot");
        ASSERT_TRUE(u.waitFor("warm start", 60)) << u.since();
        routerunit::logIn(u);
        ASSERT_GE(waitLun(u, 2), 0);
        // The feature starts once the scans have ended.
        for (int k = 0; k < 60 && (out = u.command("rpqCreate 0,0," + std::to_string(mr->a), kPrompt))
                                          .find("RPQ Not Initialized") != std::string::npos;
             k++)
            sleep(1);
    }
    ASSERT_EQ(1, value(out)) << out;
    ASSERT_EQ(0, value(u.command("rpqMemberAdd 1," + std::to_string(mr->b) + ",0,0", kPrompt)));
    if (!resume) {
        mr->v = show(u).lun;
        ASSERT_GE(mr->v, 0);
        return;
    }
    ASSERT_EQ(0, value(u.command("rpqMemberResume 1,2", kPrompt)));
    Shown s = waitBothOnline(u);
    ASSERT_EQ(s.online, 2) << s.text;
    mr->v = s.lun;
}

// A block-aligned piece of a file's bytes.
inline std::string blocksOf(const std::string& image, long lba, long blocks) {
    return image.substr((size_t)lba * 512, (size_t)blocks * 512);
}

}  // namespace mirrorunit
