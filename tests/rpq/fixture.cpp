/*
 * Stands in for the device map and the event log, so that the mirrored-disk code runs against
 * disks held in memory. Disks registered by present() are found through the wrapped LUN lookup;
 * virtual disks the code maps are recorded with a router LUN, and removals and events are kept for
 * the tests to compare. These records are globals that outlive a test, so SetUp empties them
 * before anything is started. The file builders produce header and record bytes for tests that
 * write the stored file themselves.
 */
#include "fixture.h"

#include <string.h>

#include "core/csSrvc.h"

namespace rq {

std::map<int, TDEV*> devices;
std::map<int, TDEV*> mapped;
std::map<int, int> mappedLun;
int mapFails = 0;
std::vector<void*> unmapped;
std::vector<std::pair<int, std::vector<UINT32>>> events;

void Fixture::SetUp() {
    NvfsTest::SetUp();
    devices.clear(), mapped.clear(), mappedLun.clear(), events.clear(), unmapped.clear();
    mapFails = 0;
    rpqCtrl = nullptr;
    rpqPerTab = nullptr;
    rpqPerTabMutex = nullptr;
    // With the state back at NONE and the table pointers null, start() goes through a full
    // start-up again.
    rpqState = RPQ_STATE_NONE;
    rpqDebug = 0;
    memset(&rpqFileHeader, 0, sizeof rpqFileHeader);
}

void Fixture::TearDown() {
    // The table may be null, as when a test never started the code. Disks still running are
    // deleted before the base fixture goes down.
    for (int i = 0; rpqPerTab != nullptr && i < RPQ_MAX_DEVS; i++)
        if (rpqPerTab[i].pInfo != nullptr) rpqDeleteTarget(rpqPerTab[i].pInfo);
    NvfsTest::TearDown();
}

void Fixture::present(int lun, int k, UINT32 blocks, UINT32 blockSize, int type) {
    Member& m = disks[k];
    m.tdev.CtrlType = TDEV_CTRL_SCSI;
    m.tdev.DeviceType = (UINT32)type;
    m.tdev.inquiry[0] = (UINT8)type;
    // Standard INQUIRY layout: 8 bytes of vendor, 16 of product and 4 of revision, 28 in all,
    // without the closing null.
    memcpy(m.tdev.inquiry + 8, "DISKCO  MEMBER DISK     0001", 28);
    m.tdev.blocks = blocks - 1;  // as READ CAPACITY answers: the last block's address
    m.tdev.blockSize = blockSize;
    m.itl.tdev = &m.tdev;
    m.itl.flags = RPQ_ITL_FLAG_HELD;
    m.tdev.internalITL = &m.itl;
    devices[lun] = &m.tdev;
}

int Fixture::start() { return rpqInitialize(); }

std::string Fixture::header(UINT32 count, UINT32 state, UINT32 writes, UINT32 magic) {
    std::string h(RPQ_HDR_SIZE, '\0');
    UINT8* p = reinterpret_cast<UINT8*>(&h[0]);
    bfPutBe32(p, magic), bfPutBe32(p + 4, count), bfPutBe32(p + 8, state), bfPutBe32(p + 12, writes);
    bfPutBe32(p + 16, magic);
    return h;
}

std::string Fixture::record(UINT32 id, const std::vector<std::pair<UINT32, UINT32>>& members, UINT32 blocks,
                            UINT32 blockSize, UINT32 flags) {
    RpqDevRecord r{};
    r.id = id, r.flags = flags, r.blocks = blocks, r.blockSize = blockSize;
    // The count covers members with the VALID flag, not the length of the list; entries past
    // RPQ_MAX_MBRS are dropped.
    for (size_t i = 0; i < members.size() && i < RPQ_MAX_MBRS; i++)
        r.members[i] = {members[i].first, members[i].second}, r.memberCount += (members[i].second & RPQ_M_VALID) != 0;
    std::string s(RPQ_REC_SIZE, '\0');
    rpqRecEncode(&r, reinterpret_cast<UINT8*>(&s[0]));
    return s;
}

}  // namespace rq

extern "C" {

void* __wrap_mapGetDeviceFromSsaLun(int lun) {
    auto it = rq::devices.find(lun);
    return it == rq::devices.end() ? nullptr : it->second;
}

int __wrap_mapAddLrpDev(int id, void* handle) {
    // A forced failure records nothing, so later lookups of the id find no disk.
    if (rq::mapFails) return -1;
    rq::mapped[id] = static_cast<TDEV*>(handle);
    rq::mappedLun[id] = 100 + id;
    return 0;
}

void* __wrap_mapFindLrpDevById(int id) {
    auto it = rq::mapped.find(id);
    return it == rq::mapped.end() ? nullptr : it->second;
}

int __wrap_mapFindLrpLunById(int id) {
    auto it = rq::mappedLun.find(id);
    return it == rq::mappedLun.end() ? -1 : it->second;
}

void __wrap_mapDeleteDevice(void* handle) {
    // Noted even if the handle was never mapped, so a test sees each call.
    rq::unmapped.push_back(handle);
    for (auto it = rq::mapped.begin(); it != rq::mapped.end(); ++it)
        if (it->second == handle) {
            rq::mapped.erase(it);
            break;
        }
}

int __wrap_csPostEvent(CsEventMessage* m) {
    std::vector<UINT32> w;
    for (int i = 0; i < 6; i++) w.push_back(bfGetBe32(m->data + 4 * i));
    // Events of other classes are dropped, but the caller is told of success either way.
    if (m->evClass.get() == RPQ_EV_CLASS) rq::events.push_back({m->evCode.get(), w});
    return 0;
}

}  // extern "C"
