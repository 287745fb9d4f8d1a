// The trap gate: every event's way to a trap, through the per-code throttle
// or, for port-down and loop-initialisation events, the rate test.
#include <stdlib.h>

#include "snmp/snmpTraps.h"
#include "pf/tick.h"

extern "C" {

// Returns 1 when the latest n events fall within the window, given in seconds. The list holds
// their ticks, oldest at the head. An n of 0 or 1 never reports.
int snmpTrapCheckEventRate(SnmpTrapRateHist* h, int n, int window) {
    if (n <= 1) return 0;
    // After the threshold is lowered, the oldest nodes are freed so that the list fits the new
    // size.
    if (h->size > n) {
        int drop = h->size - n < h->length ? h->size - n : h->length;
        for (int i = 0; i < drop; i++) {
            SnmpTrapRateNode* old = h->head;
            h->head = old->next;
            free(old);
            h->length--;
            if (h->count > 0) h->count--;
        }
        if (!h->head) h->tail = nullptr;
    }
    h->size = n;
    SnmpTrapRateNode* node;
    if (h->length < n) {
        node = (SnmpTrapRateNode*)calloc(1, sizeof *node);
        if (!node) return 0;
        h->length++;
    } else {
        // With n nodes in the list, the oldest is reused as the newest, so a steady stream of
        // events allocates nothing.
        node = h->head;
        h->head = node->next;
        if (!h->head) h->tail = nullptr;
    }
    node->next = nullptr;
    node->tick = (UINT32)tickGet();
    if (h->tail) h->tail->next = node;
    else h->head = node;
    h->tail = node;
    if (h->count < n) h->count++;
    // Unsigned subtraction keeps the span right when the tick counter wraps. Clearing the count
    // means that with n at 10, ten further events are needed before the next report.
    if (h->count == n && (UINT32)(h->tail->tick - h->head->tick) <= (UINT32)window * (UINT32)sysClkRateGet()) {
        h->count = 0;
        return 1;
    }
    return 0;
}

int snmpTrapRequest(int code, CsEventMessage* event) {
    if (code < 1 || code > 255 || !snmpTrapMutex) return 0;
    UINT32 producer = event ? event->producer.get() : 0;
    if (semTake(snmpTrapMutex, snmpTrapTimeout * sysClkRateGet()) != OK) {
        csLogMsg(snmpTrapMod, "snmpTrapRequest: mutex TO, trap %d, mod %d:%d", code, (int)((producer >> 4) & 0xfff),
                 (int)(producer >> 16));
        return 0;
    }
    SnmpTrapCtrl& c = snmpTrapCtrlTable[code];
    bool report = false;
    if (code == 2 || code == 22) {
        // Producer 0x30040 is module 4, instance 3, and uses history 2 of the port-down events.
        UINT32 module = (producer >> 4) & 0xfff, instance = producer >> 16;
        UINT32 want = code == 2 ? 4 : 5;
        if (event && module == want && instance >= 1 && instance <= 6) {
            SnmpTrapRateHist* h = code == 2 ? snmpTrapSsaPortDnRateHist : snmpTrapFCalLipRateHist;
            report = snmpTrapCheckEventRate(&h[instance - 1], c.threshold, snmpTrapRateTimebase) == 1;
        }
    } else if (c.threshold > 0) {
        // A threshold of 3 lets every third event through; 0 silences the code.
        c.count++;
        if (c.count >= c.threshold) {
            c.count = 0;
            report = true;
        }
    }
    if (report) {
        c.issued++;
        // The handler runs with the mutex held, so other events wait until it returns.
        varnelithSnmpTrapHandler(code, event);
    }
    semGive(snmpTrapMutex);
    return 0;
}

}  // extern "C"
