// Fixture of the mirrored-disk tests: /nvfs on a host folder, member disks
// at router LUNs (each with its own internal nexus), the virtual disks the
// device map was given, and the events posted.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "access/rpq.h"
#include "core/byteOrder.h"
#include "core/nvfs.h"

namespace rq {

extern std::map<int, TDEV*> devices;     // router LUN -> member disk
extern std::map<int, TDEV*> mapped;      // virtual disk id -> its TDEV
extern std::map<int, int> mappedLun;     // virtual disk id -> router LUN
extern int mapFails;                     // mapAddLrpDev answers -1 while set
extern std::vector<void*> unmapped;      // what mapDeleteDevice was given
extern std::vector<std::pair<int, std::vector<UINT32>>> events;  // code, data words

struct Member {
    TDEV tdev{};
    ITL itl{};
};

struct Fixture : nvfs::NvfsTest {
    Member disks[20];
    void SetUp() override;
    void TearDown() override;
    // Disk k at router LUN lun: direct access unless type says otherwise.
    void present(int lun, int k, UINT32 blocks, UINT32 blockSize = 512, int type = 0);
    int start();  // rpqInitialize
    std::string file() { return get("config/rpq.pif"); }
    static std::string header(UINT32 count, UINT32 state = 0, UINT32 writes = 0, UINT32 magic = RPQ_MAGIC);
    static std::string record(UINT32 id, const std::vector<std::pair<UINT32, UINT32>>& members, UINT32 blocks = 0,
                              UINT32 blockSize = 0, UINT32 flags = 0);
    RpqDevice* dev(int id) { return rpqPerTab[id - 1].pInfo; }
};

}  // namespace rq
