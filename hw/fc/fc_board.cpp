// Reading the Fibre Channel world of a board description, and making it.
#include "hw/fc/fc_board.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "hw/fc/isp.h"

namespace {

// Matches a flattened key of the form table, index, field. With table "fc_device",
// "fc_device.0.port" leaves "port" to look up. The dot added to the table name keeps "fc" from
// matching "fc_device" keys; the index itself is not checked.
bool keyOf(const std::string& key, const char* table, std::initializer_list<const char*> keys) {
    std::string head = std::string(table) + ".";
    if (key.rfind(head, 0) != 0) return false;
    size_t dot = key.find('.', head.size());
    if (dot == std::string::npos) return false;
    std::string rest = key.substr(dot + 1);
    for (const char* k : keys)
        if (rest == k) return true;
    return false;
}

// When the table is absent, the caller's count and entries stay as they were; one or more entries
// replace them from the start.
bool parseNodes(TomlReader& r, const char* table, HwFcBoardNode* out, int* count, bool device) {
    int n = r.doc.count(table);
    if (n > HW_FC_BOARD_MAX) return r.fail(r.doc.find(std::string(table) + ".0.port"), std::string("too many [[") + table + "]] entries");
    if (n > 0) *count = 0;
    for (int k = 0; k < n && r.err.empty(); k++) {
        std::string p = std::string(table) + "." + std::to_string(k) + ".";
        // The entry is counted before it is checked, so a failed parse can leave a partly filled
        // entry in the count.
        HwFcBoardNode& d = out[(*count)++];
        memset(&d, 0, sizeof d);
        // 0 is a valid id, so -1 stands for a missing one; host entries keep it.
        d.id = -1;
        r.num(p + "port", 0, 1, &d.port);
        if (device) {
            r.num(p + "id", 0, 255, &d.id);
            if (d.id < 0) return r.fail(r.doc.find(p + "port"), p + "id is missing");
            r.flag(p + "router", &d.router);
        }
        r.num(p + "node_name", 1, LLONG_MAX, &d.nodeName);
        r.num(p + "port_name", 1, LLONG_MAX, &d.portName);
        bool hasAlpa = r.doc.find(p + "alpa"), hasId = r.doc.find(p + "port_id");
        // The two flags are equal when both keys are given or neither is, and both cases are
        // refused.
        if (hasAlpa == hasId) return r.fail(r.doc.find(p + "port"), p + "needs one of alpa and port_id");
        // The ranges do not overlap: alpa ends at 0xEF and port_id starts at 0x100. hwFcDeviceAdd
        // relies on this, taking an address below 0x100 as local to the loop.
        if (hasAlpa) r.num(p + "alpa", 1, 0xEF, &d.addr);
        else r.num(p + "port_id", 0x100, 0xFFFFFF, &d.addr);
        if (!d.nodeName || !d.portName) return r.fail(r.doc.find(p + "port"), p + "needs node_name and port_name");
    }
    return r.err.empty();
}

}  // namespace

bool hwFcBoardKnownKey(const std::string& key) {
    return keyOf(key, "fc", {"port", "topology", "domain", "area", "loopback", "loopback_corrupt"}) ||
           keyOf(key, "fc_device", {"port", "id", "node_name", "port_name", "alpa", "port_id", "router"}) ||
           keyOf(key, "fc_host", {"port", "node_name", "port_name", "alpa", "port_id"});
}

// The caller must pass an initialised descriptor, because area, loopback, corrupt and the counts
// are written only when the description gives them.
bool hwFcBoardParse(const TomlDoc& doc, const std::string& name, HwFcBoardDesc* d, std::string& err) {
    TomlReader r{doc, name, err};
    int n = doc.count("fc");
    for (int k = 0; k < n && err.empty(); k++) {
        std::string p = "fc." + std::to_string(k) + ".";
        int port = -1;
        r.num(p + "port", 0, 1, &port);
        if (port < 0) return r.fail(doc.find(p + "topology"), p + "port is missing");
        auto& c = d->port[port];
        c.present = 1;
        // Defaults go in before the reads, so an entry with only a port becomes a loop in domain
        // 1.
        snprintf(c.topology, sizeof c.topology, "loop");
        c.domain = 1;
        r.str(p + "topology", c.topology, sizeof c.topology);
        if (strcmp(c.topology, "loop") && strcmp(c.topology, "fabric") && strcmp(c.topology, "point-to-point"))
            return r.fail(doc.find(p + "topology"), p + "topology must be loop, fabric or point-to-point");
        r.num(p + "domain", 1, 239, &c.domain);
        r.num(p + "area", 0, 255, &c.area);
        r.flag(p + "loopback", &c.loopback);
        // Offset 0 is valid, so a separate flag records that the key was given. The loopback flag
        // must already be read here.
        if (const TomlValue* v = doc.find(p + "loopback_corrupt")) {
            if (!r.num(p + "loopback_corrupt", 0, 0x1FFFF, &c.corruptAt)) return false;
            if (!c.loopback) return r.fail(v, p + "loopback_corrupt needs loopback = true");
            c.corrupt = 1;
        }
    }
    return err.empty() && parseNodes(r, "fc_device", d->device, &d->deviceCount, true) &&
           parseNodes(r, "fc_host", d->host, &d->hostCount, false);
}

// Stops at the first failure and leaves earlier ports and nodes in place.
extern "C" STATUS hwFcBoardInit(const HwFcBoardDesc* d) {
    for (int p = 0; p < 2; p++)
        if (d->port[p].present &&
            hwFcPortConfig(p, d->port[p].topology, d->port[p].domain, d->port[p].area, d->port[p].loopback) != OK) {
            fprintf(stderr, "board: Fibre Channel port %d: bad topology\n", p);
            return ERROR;
        } else if (d->port[p].present) {
            // -1 means no damage, since 0 would name the first byte.
            hwFcLoopbackCorrupt(p, d->port[p].corrupt ? d->port[p].corruptAt : -1);
        }
    for (int k = 0; k < d->deviceCount; k++) {
        const HwFcBoardNode& n = d->device[k];
        // Duplicates surface here, not in the parser: a second device with id 1 on port 0 fails
        // with EEXIST.
        if (hwFcDeviceAdd(n.port, n.id, n.nodeName, n.portName, n.addr, n.router) != OK) {
            fprintf(stderr, "board: Fibre Channel device %d on port %d: address taken or invalid\n", n.id, n.port);
            return ERROR;
        }
    }
    for (int k = 0; k < d->hostCount; k++) {
        const HwFcBoardNode& n = d->host[k];
        // Failure is a zero result here, unlike the STATUS calls above, which are compared with
        // OK.
        if (!hwFcHostAdd(n.port, n.nodeName, n.portName, n.addr)) return ERROR;
    }
    return OK;
}
