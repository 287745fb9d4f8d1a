// Test helper: a serial channel whose transmitter takes every character at
// once, keeping what it sent and the baud rate and mode asked of it.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>

#include "pf/sio.h"
#include "pf/status.h"

namespace ktest {

struct FakeChan {
    SIO_CHAN chan;  // first: the driver's channel pointer is the FakeChan's
    FUNCPTR getTx = nullptr;
    void* txArg = nullptr;
    FUNCPTR putRcv = nullptr;
    void* rcvArg = nullptr;
    std::string out;  // what the transmitter took
    // Typed each time what the transmitter took ends with answerAfter: the
    // operator who answers a question the moment it shows.
    std::string answerAfter, answer;
    int baud = 0;     // SIO_BAUD_SET
    int mode = 0;     // SIO_MODE_SET
    FakeChan();
    // Characters arriving on the line, at once.
    void type(const std::string& s) {
        for (char c : s) putRcv(rcvArg, c);
    }
};

// The channel's operations.
inline int fakeChanIoctl(SIO_CHAN* c, int req, void* arg) {
    FakeChan* f = (FakeChan*)c;
    if (req == SIO_BAUD_SET) f->baud = (int)(intptr_t)arg;
    else if (req == SIO_MODE_SET) f->mode = (int)(intptr_t)arg;
    else return ENOSYS;
    return OK;
}
inline int fakeChanTxStartup(SIO_CHAN* c) {
    FakeChan* f = (FakeChan*)c;
    char ch;
    while (f->getTx && f->getTx(f->txArg, &ch) == OK) f->out += ch;
    const std::string& a = f->answerAfter;
    if (!a.empty() && f->out.size() >= a.size() && f->out.compare(f->out.size() - a.size(), a.size(), a) == 0)
        f->type(f->answer);
    return OK;
}
inline int fakeChanCallback(SIO_CHAN* c, int type, FUNCPTR fn, void* arg) {
    FakeChan* f = (FakeChan*)c;
    if (type == SIO_CALLBACK_GET_TX_CHAR) {
        f->getTx = fn;
        f->txArg = arg;
    } else {
        f->putRcv = fn;
        f->rcvArg = arg;
    }
    return OK;
}
inline int fakeChanPollIn(SIO_CHAN*, char*) { return EAGAIN; }
inline int fakeChanPollOut(SIO_CHAN*, char) { return OK; }
inline SIO_DRV_FUNCS fakeChanFuncs = {fakeChanIoctl, fakeChanTxStartup, fakeChanCallback, fakeChanPollIn,
                                      fakeChanPollOut};

inline FakeChan::FakeChan() { chan.pDrvFuncs = &fakeChanFuncs; }

}  // namespace ktest
