// The SMS an SSA host sends through the adapter's target-mode queue: the
// input is the bytes of one received SMS (an accept message holds 52). The
// decoding must keep to what it promises: a known kind or none, a LUN the
// host's 256 nexuses hold, a task attribute and request type the routing
// core takes, a CDB length that stays inside the SMS.
#include <cstdlib>
#include <cstring>

#include "fc/ssatarg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    UINT8 sms[SSA_SMS_BYTES];
    memset(sms, 0, sizeof sms);
    size_t n = size < sizeof sms ? size : sizeof sms;
    memcpy(sms, data, n);
    SsaSms d;
    int kind = ssaSmsDecode(sms, (int)n, &d);
    if (kind != d.kind || kind < SSA_SMS_UNKNOWN || kind > SSA_SMS_QUIESCE) abort();
    if (kind == SSA_SMS_COMMAND) {
        if (n < 32) abort();
        if (d.reqType >= SCSIREQ_COUNT) abort();
        if (d.taskAttr != SNO_TASK_SIMPLE && d.taskAttr != SNO_TASK_ORDERED && d.taskAttr != SNO_TASK_HEAD_OF_QUEUE)
            abort();
        if (d.cdbLen < 6 || 16 + d.cdbLen > SSA_SMS_BYTES) abort();
    }
    if ((kind == SSA_SMS_QUERY_NODE || kind == SSA_SMS_QUIESCE) && d.uidValid != (d.uidHi <= 0xFFFF)) abort();
    return 0;
}
