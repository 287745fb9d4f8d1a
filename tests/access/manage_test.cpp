// Registration and expiry, in-band rights and their stored default, the
// in-band reports and edits byte for byte, record editing and LUN maps, the
// operator commands and the SNMP hooks.
#include <gtest/gtest.h>

#include "fixture.h"
#include "routing/maplib.h"
#include "snmp/paHostMib.h"
#include "support/capture.h"
#include "support/ktest.h"

using ac::Fixture;

namespace {

// Puts one Fibre Channel host, logged in at loop ID 4, online as record 1 of an otherwise empty
// table. The tests use index 1 for that host and expect the next added host at index 2. A failed
// assertion in SetUp keeps the test body from running, so the bodies can rely on that record.
struct Manage : Fixture {
    Fcinit* host = nullptr;
    void SetUp() override {
        Fixture::SetUp();
        host = login(4, 0x21000000, 0xAA);
        // The file has to exist before start(): without one, pvlInitialize fails and access
        // control stays in the starting state. A header that counts zero hosts is enough.
        put("config/iac.pif", header(PVL_MAGIC, 0, 0));
        ASSERT_EQ(0, start());
        ASSERT_EQ(0, pvlInitInstall(0x21000000, 0xAA, PVL_IF_FC, host, 0, 0));
    }
    // Follows the record's pointer anew on each call, because the online record goes away when the
    // host goes offline. Call it only while host 1 is online; after an expired shutdown the
    // pointer is null.
    PvlOnlineRecord* online() { return pvlRec(1)->online; }
};

TEST_F(Manage, RegistrationStatesAndExpiry) {
    EXPECT_EQ(-1, pvlRegister(1, 0, 4));  // from Online only a type-1 registration
    ASSERT_EQ(0, pvlRegister(1, 1, 4));
    EXPECT_EQ((UINT32)PVL_REG_PERIODIC, online()->regState);
    // Ticks run at 60 a second here, so 18000 is five minutes, just as the 10800 further down is
    // three.
    EXPECT_EQ(18000u, online()->period);
    UINT32 t0 = online()->tick;
    // The watch takes the current tick as an argument, so no real time has to pass. A period ends
    // once the elapsed ticks reach it: 17999 leaves the host Periodic, 18000 makes it Idle.
    pvlWatchOnce(t0 + 17999);
    EXPECT_EQ((UINT32)PVL_REG_PERIODIC, online()->regState);
    pvlWatchOnce(t0 + 18000);
    EXPECT_EQ((UINT32)PVL_REG_IDLE, online()->regState);
    ASSERT_EQ(0, pvlRegister(1, 1, 9));  // Idle back to Periodic, period kept
    EXPECT_EQ((UINT32)PVL_REG_PERIODIC, online()->regState);
    EXPECT_EQ(18000u, online()->period);
    ASSERT_EQ(0, pvlDeReg(1, 0, 0));
    EXPECT_EQ((UINT32)PVL_REG_SHUTDOWN, online()->regState);
    ASSERT_EQ(0, pvlRegister(1, 1, 1));  // Shutdown stays Shutdown
    EXPECT_EQ((UINT32)PVL_REG_SHUTDOWN, online()->regState);
    // Marks a nexus as bound, so that the expiry has something to log out. Expiry in Shutdown
    // takes the host offline, unlike expiry in Periodic, and lookups then answer -2 (host not
    // online) instead of -1 (no access).
    host->itl[5].flags = ITL_FLAG_VALID;
    pvlWatchOnce(online()->tick + 18000);
    EXPECT_EQ(nullptr, pvlRec(1)->online);
    EXPECT_EQ(-2, pvlFastAccessGet(0x21000000, 0xAA, 0));
    EXPECT_NE(0u, host->itl[5].flags & ITL_FLAG_LOGGED_OUT);
    EXPECT_EQ(-1, pvlRegister(1, 1, 0));
    // Registered never expires; a deregistration then waits 3 minutes.
    ASSERT_EQ(0, pvlInitInstall(0x21000000, 0xAA, PVL_IF_FC, host, 0, 0));
    ASSERT_EQ(0, pvlRegister(1, 1, 0));
    pvlWatchOnce(online()->tick + 1000000);
    EXPECT_EQ((UINT32)PVL_REG_REGISTERED, online()->regState);
    ASSERT_EQ(0, pvlDeReg(1, 0, 0));
    EXPECT_EQ(10800u, online()->period);
    // The states are single bits. 24 is Idle (8) and Shutdown (16) together and reads as Shutdown.
    for (UINT32 v : {0u, 1u, 2u, 4u, 8u, 16u, 24u, 64u})
        EXPECT_STREQ(v == 0 ? "Offline" : v == 1 ? "Online" : v == 2 ? "Registered" : v == 4 ? "Periodic" : v == 8 ? "Idle" : v == 64 ? "Unknown" : "Shutdown",
                     pvlRegStateToString(v)) << v;
}

TEST_F(Manage, RegistrationDataIsKeptTrimmedAndReportedInTheIdentity) {
    // The identity carries this 48-byte block from byte 108 on with its inner offsets unchanged:
    // the word at 8 comes back at 116, the text at 16 comes back at 124, and 108 + 48 gives the
    // full 156 bytes.
    UINT8 block[48] = {};
    memcpy(block + 4, "\x0a\x00\x00\x07", 4);
    bfPutBe32(block + 8, 0x11223344);
    bfPutBe32(block + 12, 0x55667788);
    memcpy(block + 16, "agent 1  \t", 10);
    ASSERT_EQ(0, pvlNewRegData(1, block));
    EXPECT_STREQ("agent 1", online()->regText);
    ASSERT_EQ(0, pvlRegister(1, 1, 2));
    ASSERT_EQ(0, pvlTypeSet(1, "solaris"));
    UINT8 id[200];
    ASSERT_EQ(156, pvlInitiatorIdGet(1, id, 200));
    // The length word leaves out its own two bytes, hence 156 - 2. It counts what was returned, so
    // the reply cut to 50 bytes below says 48.
    EXPECT_EQ(154, bfGetBe16(id));
    EXPECT_EQ((UINT8)10800, id[2]);  // low byte of the period word
    EXPECT_EQ(0x31, id[3]);          // Fibre Channel, port 1
    EXPECT_EQ(0xAAu, bfGetBe32(id + 8));
    EXPECT_EQ(std::string("solaris") + std::string(25, ' '), std::string((char*)id + 12, 32));
    EXPECT_EQ(0x11223344u, bfGetBe32(id + 116));
    EXPECT_EQ(std::string("agent 1") + std::string(25, ' '), std::string((char*)id + 124, 32));
    // Offline: no registration fields; a short allocation is cut.
    ASSERT_EQ(0, pvlInitOffline(1));
    ASSERT_EQ(50, pvlInitiatorIdGet(1, id, 50));
    EXPECT_EQ(48, bfGetBe16(id));
    EXPECT_EQ(0, id[2] | id[3]);
    // Asked again at full length, because the cut reply left everything past byte 50 as the
    // earlier online reply had filled it.
    ASSERT_EQ(156, pvlInitiatorIdGet(1, id, 156));
    for (int k = 108; k < 156; k++) EXPECT_EQ(0, id[k]) << k;
    EXPECT_EQ(-1, pvlInitiatorIdGet(0, id, 156));
}

TEST_F(Manage, InbandRightsAndTheirStoredDefault) {
    EXPECT_EQ(PVL_DEFAULT_INBAND, pvlHostInbandAccessGet(1, 0));
    EXPECT_EQ(PVL_DEFAULT_INBAND, pvlDefaultInbandAccessGet(0));
    // Only the low four bits are rights, so 0x1F is stored as 15. Disabling then takes away bit 4,
    // which leaves 11.
    ASSERT_EQ(0, pvlHostInbandAccessSet(1, 0x1F));
    EXPECT_EQ(15, pvlHostInbandAccessGet(1, 0));
    ASSERT_EQ(0, pvlHostInbandDisable(1));
    EXPECT_EQ(11, pvlHostInbandAccessGet(1, 0));
    EXPECT_EQ(-1, pvlHostInbandAccessSet(2, 1));
    EXPECT_EQ("The index 2 is not valid\n", ktest::captured([] { pvlHostInbandAccessGet(2, 1); }));
    ASSERT_EQ(0, pvlDefaultInbandAccessSet(5));
    EXPECT_EQ(5, pvlDefaultInbandAccessGet(0));
    // A host takes the stored default when it is installed. The rights line checked below must be
    // this host's: 5 is read self (1) plus write self (4), while host 1 holds 11, which lacks the
    // 4.
    ASSERT_EQ(0, pvlInitInstall(0x21000000, 0xBB, PVL_IF_SCSI, (void*)-1, 1, 0));
    EXPECT_EQ(5, pvlHostInbandAccessGet(2, 0));
    std::string out = ktest::captured([] { pvlHostDevsShow(1); });
    EXPECT_NE(std::string::npos, out.find("  In-band Access:  Self : rw  | 3rd Party : --\n")) << out;
    EXPECT_NE(std::string::npos, out.find("  SCSI Host Registration Services Only, No Device List\n")) << out;
    pvlOptionPtrDefault(1);
    EXPECT_EQ(PVL_DEFAULT_INBAND, pvlDefaultInbandAccessGet(0));
}

TEST_F(Manage, InbandReportsByteForByte) {
    presentAt(5, 0);
    presentAt(300, 1);
    PvlHostRecord* r = pvlRec(1);
    // Written straight into the record with no apply step, since the reports read the record
    // itself. Two host LUNs, 4 and 9, share router LUN 5 on purpose, for the device report.
    r->map[2] = 300, r->access[2] = 1;
    r->map[4] = 5, r->access[4] = 1;
    r->map[9] = 5, r->access[9] = 1;
    UINT8 buf[4096];
    int n = pvlMainInInitMapGet(1, buf, 4096);
    ASSERT_EQ(12 + 3 * 18, n);
    EXPECT_EQ(n - 2, bfGetBe16(buf));
    EXPECT_EQ(1, bfGetBe16(buf + 2));
    // One map entry: host LUN 2 in the first two bytes, the access flag at byte 9, then router LUN
    // 300 as big-endian 0x012C.
    const UINT8 want[18] = {0, 2, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0x2C, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, memcmp(want, buf + 12, 18));
    n = pvlMainInReportDev(1, buf, 4096);
    // One entry per device, not per host LUN, so three mappings give two entries.
    ASSERT_EQ(8 + 2 * 16, n);
    EXPECT_EQ(2u, bfGetBe32(buf + 4));
    EXPECT_EQ(5, buf[8 + 1]);
    EXPECT_EQ(9, bfGetBe16(buf + 8 + 8));  // the last host LUN that sees it
    EXPECT_EQ(2, bfGetBe16(buf + 24 + 8));
    // 23 bytes are one short of the 8-byte header and a first 16-byte entry, and the report fails
    // instead of returning a header alone.
    EXPECT_EQ(-1, pvlMainInReportDev(1, buf, 23));
    // Plain mode lists every router LUN with a device.
    epvlFeatureEnabled = 0;
    r->access[5] = 1;
    n = pvlMainInInitAccessGet(1, buf, 4096);
    ASSERT_EQ(12 + 2 * 10, n);
    EXPECT_EQ(5, buf[12 + 1]);
    EXPECT_EQ(1, buf[12 + 9]);
    // Low byte of router LUN 300: 300 - 256 = 44.
    EXPECT_EQ(44, buf[22 + 1]);
    EXPECT_EQ(0, buf[22 + 9]);
    epvlFeatureEnabled = 1;
    n = pvlAllLunGet(buf, 4096);
    ASSERT_EQ(8 + 2 * 8, n);
    EXPECT_EQ(2u, bfGetBe32(buf + 4));
    EXPECT_EQ(44, buf[16 + 1]);
    n = pvlAllInitiatorIdGet(buf, 4096);
    ASSERT_EQ(8 + 24, n);
    // This length word leaves out the whole 8-byte header, while the map report's leaves out only
    // its own two bytes.
    EXPECT_EQ(24u, bfGetBe32(buf));
    EXPECT_EQ(1, bfGetBe16(buf + 6));
    EXPECT_EQ(0xAAu, bfGetBe32(buf + 8 + 12));
    // No room and a free record both give an empty report of length 0, not an error.
    EXPECT_EQ(0, pvlMainInInitMapGet(1, buf, 0));
    EXPECT_EQ(0, pvlMainInInitMapGet(3, buf, 100));  // a free record
}

TEST_F(Manage, InbandEditsAddAndDelete) {
    host->itl[5].flags = host->itl[6].flags = ITL_FLAG_VALID;
    UINT8 list[12 + 20] = {};
    bfPutBe16(list + 12, 0x4005);  // flat addressing, LUN 5
    list[12 + 9] = 1;
    bfPutBe16(list + 22, 6);
    list[22 + 9] = 1;
    // The length passed is the list's own length word, which also counts the ten header bytes
    // after that word: two entries of 10 plus 10 make 30. The map edit below passes 18 + 10 = 28
    // for its single entry.
    ASSERT_EQ(0, pvlSetInitAccess(1, list + 12, 30));
    EXPECT_EQ(5, pvlFastAccessGet(0x21000000, 0xAA, 5));
    EXPECT_EQ(6, pvlFastAccessGet(0x21000000, 0xAA, 6));
    EXPECT_NE(0u, host->itl[5].flags & ITL_FLAG_LOGGED_OUT);
    UINT8 map[18] = {};
    // Host LUN 6, access on, router LUN 0x02BC = 700. It replaces the mapping of LUN 6 to itself
    // made by the access list above.
    map[1] = 6, map[9] = 1, map[10] = 0x02, map[11] = 0xBC;
    ASSERT_EQ(0, pvlSetInitMap(1, map, 28));
    EXPECT_EQ(700, pvlFastAccessGet(0x21000000, 0xAA, 6));
    EXPECT_EQ("Invalid hostID\n", ktest::captured([&] { EXPECT_EQ(-1, pvlSetInitMap(0, map, 28)); }));
    EXPECT_EQ(-1, pvlSetInitAccess(9, list, 30));
    // Add and delete by WWN.
    EXPECT_EQ("Initiator 553648128.170 already exist\n", ktest::captured([] { EXPECT_EQ(0, pvlInitAdd(0x21000000, 0xAA)); }));
    // A new host returns its index, here the first free one, whereas a name already in the table
    // returns 0.
    ASSERT_EQ(2, pvlInitAdd(0x21000000, 0xBB));
    EXPECT_EQ(0, pvlValidateHost(2, 0x21000000, 0xBB));
    EXPECT_EQ(-1, pvlValidateHost(2, 0x21000000, 0xCC));
    // The name 0:0 matches whichever host holds the record, but the record must be in use: after
    // the delete the same call fails.
    EXPECT_EQ(0, pvlValidateHost(2, 0, 0));
    EXPECT_EQ(" host is online, couldn't delete\n", ktest::captured([] { EXPECT_EQ(-1, pvlInitDelete(1)); }));
    ASSERT_EQ(0, pvlInitDelete(2));
    EXPECT_EQ(-1, pvlValidateHost(2, 0, 0));
    EXPECT_EQ(-1, pvlInitDelete(2));
}

TEST_F(Manage, RecordEditingAndLunMaps) {
    presentAt(0, 2);  // the control LUN
    presentAt(7, 0);
    presentAt(900, 1);
    EXPECT_EQ(-1, pvlAccessSet(1, 0, 10, 1));
    // The range is cut at host LUN 255, and each LUN given access is mapped to the router LUN of
    // the same number. Taking access away also unmaps it, leaving 0xFFFF.
    ASSERT_EQ(0, pvlAccessSet(1, 1, 300, 1));
    for (int n = 1; n < 256; n++) ASSERT_EQ(n, pvlRec(1)->map[n]) << n;
    ASSERT_EQ(0, pvlAccessSet(1, 5, 5, 0));
    EXPECT_EQ(0xFFFF, pvlRec(1)->map[5]);
    ASSERT_EQ(0, pvlAccessSet(1, 1, 255, 0));
    // The text is a list of single numbers. The dash only separates, so 4-7 grants 4 and 7 but not
    // 5 or 6, and 300 is passed over as out of range.
    ASSERT_EQ(0, pvlSparseAccessSet(1, "1, 4-7 and 300", 1));
    for (int n = 1; n < 256; n++) EXPECT_EQ(n == 1 || n == 4 || n == 7 ? 1 : 0, pvlRec(1)->access[n]) << n;
    // Map add: moving router LUN 10 from host LUN 10 to host LUN 20.
    ASSERT_EQ(0, pvlMapAdd(1, 10, 10));
    ASSERT_EQ(0, pvlMapAdd(1, 10, 10));
    EXPECT_EQ(10, pvlRec(1)->map[10]);
    // Both nexuses are marked bound because a move changes what each host LUN reaches, so both
    // must be logged out and decided again.
    host->itl[10].flags = host->itl[20].flags = ITL_FLAG_VALID;
    ASSERT_EQ(0, pvlMapAdd(1, 20, 10));
    EXPECT_EQ(0xFFFF, pvlRec(1)->map[10]);
    EXPECT_EQ(0, pvlRec(1)->access[10]);
    EXPECT_EQ(10, pvlRec(1)->map[20]);
    EXPECT_NE(0u, host->itl[10].flags & ITL_FLAG_LOGGED_OUT);
    EXPECT_NE(0u, host->itl[20].flags & ITL_FLAG_LOGGED_OUT);
    EXPECT_EQ(-1, pvlMapAdd(1, 256, 1));
    EXPECT_EQ(-1, pvlMapAdd(1, 1, 2048));
    EXPECT_EQ("Usage:  pvlMapAdd <index>,<mappedLun>,<deviceId>\n", ktest::captured([] { EXPECT_EQ(0, pvlMapDelete(0, 1)); }));
    // Map clear: only devices below router LUN 256 stay, at their own numbers.
    ASSERT_EQ(0, pvlAccessSet(1, 1, 255, 0));
    ASSERT_EQ(0, pvlMapAdd(1, 3, 7));
    ASSERT_EQ(0, pvlMapAdd(1, 4, 900));
    // Host LUN 3 held router LUN 7, which returns to host LUN 7. Router LUN 900 has no host LUN of
    // its own number and drops out.
    ASSERT_EQ(0, pvlMapClear(1));
    for (int n = 1; n < 256; n++) EXPECT_EQ(n == 7 ? 7 : 0xFFFF, pvlRec(1)->map[n]) << n;
    EXPECT_EQ(1, pvlRec(1)->access[7]);
    EXPECT_EQ(-2, pvlMapClear(2));
    // Names, types and WWN.
    EXPECT_EQ(0, pvlTypeSet(1, "hp-ux"));
    EXPECT_EQ(4u, pvlRec(1)->osType);
    // Byte 12 of the header counts file writes. Taken after the accepted type change, it shows
    // below that none of the refused changes wrote the file.
    UINT32 writes = bfGetBe32(file().data() + 12);
    EXPECT_EQ(-1, pvlTypeSet(1, "hp-ux"));
    EXPECT_EQ("PVL: Invalid Host Type 'beos'\n", ktest::captured([] { EXPECT_EQ(-1, pvlTypeSet(1, "beos")); }));
    EXPECT_EQ("PVL: Host 1 Online: Cannot Delete\n", ktest::captured([] { EXPECT_EQ(-1, pvlWwnSet(1, 0, 0)); }));
    EXPECT_EQ(0xAAu, pvlRec(1)->wwnLo);
    EXPECT_EQ(writes, bfGetBe32(file().data() + 12));
    // The clear guard; LUN 0 keeps its access.
    EXPECT_EQ("PVL: Invalid code for Access Clear Function\n", ktest::captured([] { pvlAccessClear(1); }));
    EXPECT_EQ(1, pvlRec(1)->access[7]);
    pvlAccessClear(PVL_ACCESS_CLEAR_GUARD);
    EXPECT_EQ(0, pvlRec(1)->access[7]);
    EXPECT_EQ(1, pvlRec(1)->access[0]);
}

TEST_F(Manage, OperatorCommandsAndSnmpHooks) {
    // Adds the host at index 2, which is deleted again to leave a gap: records 1 and 3 stay in use
    // and host 3 keeps its number.
    ASSERT_EQ(3, pvlInitAdd(0x21000000, 0xC3) + 1);
    ASSERT_EQ(3, pvlInitAdd(0x21000000, 0xC5));
    ASSERT_EQ(0, pvlInitDelete(2));
    std::string out = ktest::captured([] { pvlShow(-1); });
    EXPECT_NE(std::string::npos, out.find("PVL State: Active\n")) << out;
    // The flag word holds the in-band rights from bit 22 up, so 00400001 is the default rights
    // value 1 there plus PVL_FLAG_PORTNAME.
    EXPECT_NE(std::string::npos, out.find("003 21000000.000000c5 000 000 00400001 Offline")) << out;
    EXPECT_NE(std::string::npos, out.find("001 21000000.000000aa 000 000 00400001 Online ")) << out;
    EXPECT_EQ("Usage: \n     xfqHostShow <HostIndex>\n", ktest::captured([] { xfqHostShow(0); }));
    HostTableEntry e{};
    ASSERT_EQ(0, pvlSnmpGet(&e, 0, 1));
    EXPECT_EQ(1u, e.hostIndex);
    EXPECT_STREQ("21000000:000000aa", e.hostWWName);
    EXPECT_EQ(1u, e.hostSANConnection);
    EXPECT_EQ(3u, e.hostConnectionType);
    // With 1 as last argument the get looks for the next used record after the index, so 1 leads
    // to 3 and 3 leads nowhere. With 0 it wants exactly that record.
    ASSERT_EQ(0, pvlSnmpGet(&e, 1, 1));
    EXPECT_EQ(3u, e.hostIndex);
    EXPECT_EQ((UINT32)-1, e.hostSANConnection);
    EXPECT_EQ(-1, pvlSnmpGet(&e, 3, 1));
    // Cleared first, so that the 0xFF bytes checked below can only come from the failed get.
    memset(e.hostIPAddr, 0, 4);
    EXPECT_EQ(-1, pvlSnmpGet(&e, 2, 0));
    EXPECT_EQ(0xFF, e.hostIPAddr[0] & e.hostIPAddr[3]);
    // A set of changed fields; a refused change fails the set.
    ASSERT_EQ(0, pvlSnmpGet(&e, 3, 0));
    strcpy(e.hostName, "db1");
    e.hostLunMap[6].set(6);
    ASSERT_EQ(0, pvlSnmpSet(&e, 4));
    EXPECT_STREQ("db1", pvlRec(3)->name);
    EXPECT_EQ(6, pvlRec(3)->map[6]);
    EXPECT_EQ(1, pvlRec(3)->access[6]);
    strcpy(e.hostType, "no such type");
    EXPECT_EQ(-1, pvlSnmpSet(&e, 0));
    // Records run from 1 to 128, so 129 lies just past the table.
    e.hostIndex = 129;
    EXPECT_EQ(-1, pvlSnmpSet(&e, 0));
    e.hostIndex = 128;
    strcpy(e.hostType, "unknown");
    EXPECT_EQ(-1, pvlSnmpSet(&e, 0));  // a free record takes no names
    // With a WWN in the entry, the same set first brings the free record into use and then stores
    // the name, still "db1" from the edit of host 3.
    strcpy(e.hostWWName, "21000000:000000d9");
    EXPECT_EQ(0, pvlSnmpSet(&e, 0));
    EXPECT_EQ(128, pvlInitFind(0x21000000, 0xD9));
    EXPECT_STREQ("db1", pvlRec(128)->name);
}

}  // namespace
