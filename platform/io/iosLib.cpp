// The I/O system: the driver table, the device list with its longest-prefix
// lookup, the descriptor table, the standard descriptors (global and per
// task), the default path of each task, and the show routines.
//
// One host mutex guards the tables. It is never held across a driver call
// or a kernel call, so a task that blocks in a driver never holds it.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "pf/ios.h"
#include "pf/stdio.h"
#include "pf/task.h"
#include "platform/io/iosPriv.h"

namespace ios {

int hostStdRead(int fd, char* buf, int n);
int hostStdWrite(int fd, const char* buf, int n);
int hostStdNread(int fd);
bool hostStdIsatty(int fd);
int nullDrvInstall(const char* name, DEV_HDR* dev);

namespace {

struct Drv {
    bool used;
    FUNCPTR create, remove, open, close, read, write, ioctl;
};

// An open file; several descriptors share one after dup.
struct OpenFile {
    DEV_HDR* dev;
    int drvNum;  // -1: the host's own standard descriptor
    int value;
    int refs;
    char name[IOS_PATH_MAX];
};

struct Fd {
    OpenFile* of;   // NULL when free
    bool reserved;  // being opened
};

struct TaskIo {
    int std[3] = {-1, -1, -1};
    char defPath[IOS_PATH_MAX] = "";
};

std::mutex mtx;
bool inited = false;
int maxDrv = 0;
Drv* drvTbl = nullptr;
int maxFd = 0;
Fd* fdTbl = nullptr;
DEV_HDR* devHead = nullptr;
int globalStd[3] = {-1, -1, -1};
char globalDefPath[IOS_PATH_MAX] = "";
std::unordered_map<int, TaskIo>& tasks = *new std::unordered_map<int, TaskIo>;
DEV_HDR nullDev;

constexpr int FD_BASE = 3;

// ---- the host's standard descriptors

int hostRead(int value, char* buf, int n) { return hostStdRead(value, buf, n); }
int hostWrite(int value, char* buf, int n) { return hostStdWrite(value, buf, n); }
int hostIoctl(int value, int function, int arg) {
    switch (function) {
        case FIOISATTY:
            return hostStdIsatty(value) ? TRUE : FALSE;
        case FIONREAD:
            if (!arg) break;
            *reinterpret_cast<int*>(arg) = hostStdNread(value);
            return OK;
        case FIOFLUSH:
        case FIOSYNC:
        case FIOWFLUSH:
        case FIORFLUSH:
            return OK;
        default:
            break;
    }
    errno = S_ioLib_UNKNOWN_REQUEST;
    return ERROR;
}

OpenFile hostStd[3] = {
    {nullptr, -1, 0, 1, "(host stdin)"},
    {nullptr, -1, 1, 1, "(host stdout)"},
    {nullptr, -1, 2, 1, "(host stderr)"},
};

// ---- per-task records (lock held)

TaskIo* taskRec(int tid, bool make) {
    if (tid == 0) tid = taskIdSelf();
    auto it = tasks.find(tid);
    if (it != tasks.end()) return &it->second;
    if (!make) return nullptr;
    TaskIo& t = tasks[tid];
    strcpy(t.defPath, globalDefPath);
    return &t;
}

const char* defPathOf(int tid) {
    TaskIo* t = taskRec(tid, false);
    return t ? t->defPath : globalDefPath;
}

void taskCreated(WIND_TCB* tcb) {
    std::lock_guard<std::mutex> lk(mtx);
    int tid = (int)(intptr_t)tcb;
    TaskIo& t = tasks[tid];  // a fresh record, also when the control block is reused
    t = TaskIo{};
    strcpy(t.defPath, globalDefPath);
}

void taskDeleted(WIND_TCB* tcb) {
    int tid = (int)(intptr_t)tcb;
    std::lock_guard<std::mutex> lk(mtx);
    tasks.erase(tid);
}

// ---- devices (lock held)

DEV_HDR* longestPrefix(const char* name) {
    DEV_HDR* best = nullptr;
    size_t bestLen = 0;
    for (DEV_HDR* d = devHead; d; d = d->next) {
        size_t n = strlen(d->name);
        if (n > bestLen && strncmp(name, d->name, n) == 0) {
            best = d;
            bestLen = n;
        }
    }
    return best;
}

DEV_HDR* exactDev(const char* name) {
    for (DEV_HDR* d = devHead; d; d = d->next)
        if (strcmp(d->name, name) == 0) return d;
    return nullptr;
}

// Resolves "." and ".." and drops empty components of a name tail. A tail
// that began with "/" keeps it; the root of a device is "".
bool condense(const char* in, char* out) {
    bool rooted = in[0] == '/';
    std::string res;
    std::vector<size_t> marks;  // where each kept component starts in res
    const char* p = in;
    while (*p) {
        while (*p == '/') p++;
        const char* s = p;
        while (*p && *p != '/') p++;
        size_t n = (size_t)(p - s);
        if (n == 0 || (n == 1 && s[0] == '.')) continue;
        if (n == 2 && s[0] == '.' && s[1] == '.') {
            if (!marks.empty()) {
                res.resize(marks.back());
                marks.pop_back();
            }
            continue;
        }
        marks.push_back(res.size());
        if (rooted || !res.empty()) res += '/';
        res.append(s, n);
    }
    if (res.size() >= IOS_PATH_MAX) return false;
    strcpy(out, res.c_str());
    return true;
}

bool resolveLocked(const char* name, DEV_HDR** dev, char* tail, char* full) {
    if (!name) {
        errno = S_ioLib_NO_FILENAME;
        return false;
    }
    std::string whole;
    DEV_HDR* d = longestPrefix(name);
    if (d) {
        whole = name;
    } else {
        whole = defPathOf(0);
        size_t n = whole.size();
        if (*name && n && whole[n - 1] != '/' && whole[n - 1] != ':' && name[0] != '/') whole += '/';
        whole += name;
        d = longestPrefix(whole.c_str());
        if (!d) {
            errno = S_iosLib_DEVICE_NOT_FOUND;
            return false;
        }
    }
    if (whole.size() >= 4 * IOS_PATH_MAX) {
        errno = S_ioLib_NAME_TOO_LONG;
        return false;
    }
    char t[IOS_PATH_MAX];
    size_t dn = strlen(d->name);
    if (!condense(whole.c_str() + dn, t) || dn + strlen(t) >= IOS_PATH_MAX) {
        errno = S_ioLib_NAME_TOO_LONG;
        return false;
    }
    *dev = d;
    if (tail) strcpy(tail, t);
    if (full) {
        strcpy(full, d->name);
        strcat(full, t);
    }
    return true;
}

// ---- descriptors (lock held)

OpenFile* fdFile(int fd, int tid) {
    if (fd >= 0 && fd < FD_BASE) {
        int std = fd;
        TaskIo* t = taskRec(tid, false);
        int mapped = (t && t->std[std] >= 0) ? t->std[std] : globalStd[std];
        if (mapped >= 0 && mapped < FD_BASE) {  // one standard descriptor names another
            std = mapped;
            mapped = globalStd[std] >= FD_BASE ? globalStd[std] : -1;
        }
        if (mapped < 0) return &hostStd[std];
        fd = mapped;
    }
    int k = fd - FD_BASE;
    if (k < 0 || k >= maxFd || !fdTbl[k].of) return nullptr;
    return fdTbl[k].of;
}

int fdReserve() {
    for (int k = 0; k < maxFd; k++) {
        if (!fdTbl[k].of && !fdTbl[k].reserved) {
            fdTbl[k].reserved = true;
            return k + FD_BASE;
        }
    }
    return ERROR;
}

// A descriptor number that is closed no longer stands for a standard
// descriptor anywhere, so that a later open cannot inherit that role.
void forgetStd(int fd) {
    for (int& s : globalStd)
        if (s == fd) s = -1;
    for (auto& kv : tasks)
        for (int& s : kv.second.std)
            if (s == fd) s = -1;
}

void fillRef(OpenFile* of, FdRef* r) {
    r->dev = of->dev;
    r->value = of->value;
    if (of->drvNum < 0) {
        r->read = PF_FUNC(hostRead);
        r->write = PF_FUNC(hostWrite);
        r->ioctl = PF_FUNC(hostIoctl);
        return;
    }
    const Drv* d = (of->drvNum < maxDrv && drvTbl[of->drvNum].used) ? &drvTbl[of->drvNum] : nullptr;
    r->read = d ? d->read : nullptr;
    r->write = d ? d->write : nullptr;
    r->ioctl = d ? d->ioctl : nullptr;
}

bool getDrv(int drvNum, Drv* out) {
    if (drvNum < 0 || drvNum >= maxDrv || !drvTbl[drvNum].used) return false;
    *out = drvTbl[drvNum];
    return true;
}

const char* stdRole(int fd) {
    static const char* const names[3] = {"in", "out", "err"};
    static char buf[16];
    buf[0] = 0;
    for (int s = 0; s < 3; s++) {
        if (globalStd[s] == fd) {
            if (buf[0]) strcat(buf, " ");
            strcat(buf, names[s]);
        }
    }
    return buf;
}

}  // namespace

// ---- shared with the other files of the I/O system

bool fdRef(int fd, int tid, FdRef* ref) {
    std::lock_guard<std::mutex> lk(mtx);
    OpenFile* of = fdFile(fd, tid);
    if (!of) {
        errno = S_iosLib_INVALID_FILE_DESCRIPTOR;
        return false;
    }
    fillRef(of, ref);
    return true;
}

int refRead(const FdRef& r, char* buf, int n) {
    if (!r.read) {
        errno = S_ioLib_NO_DRIVER;
        return ERROR;
    }
    return r.read(r.value, buf, n);
}

int refWrite(const FdRef& r, const char* buf, int n) {
    if (!r.write) {
        errno = S_ioLib_NO_DRIVER;
        return ERROR;
    }
    return r.write(r.value, buf, n);
}

int refIoctl(const FdRef& r, int function, int arg) {
    if (!r.ioctl) {
        errno = S_ioLib_UNKNOWN_REQUEST;
        return ERROR;
    }
    return r.ioctl(r.value, function, arg);
}

int fdRead(int fd, int tid, char* buf, int n) {
    FdRef r;
    if (!fdRef(fd, tid, &r)) return ERROR;
    return refRead(r, buf, n);
}

int fdWrite(int fd, int tid, const char* buf, int n) {
    FdRef r;
    if (!fdRef(fd, tid, &r)) return ERROR;
    return refWrite(r, buf, n);
}

int fdIoctl(int fd, int tid, int function, int arg) {
    if (function == FIOGETNAME) {
        if (!arg) {
            errno = EINVAL;
            return ERROR;
        }
        std::lock_guard<std::mutex> lk(mtx);
        OpenFile* of = fdFile(fd, tid);
        if (!of) {
            errno = S_iosLib_INVALID_FILE_DESCRIPTOR;
            return ERROR;
        }
        strcpy(reinterpret_cast<char*>(arg), of->name);
        return OK;
    }
    FdRef r;
    if (!fdRef(fd, tid, &r)) return ERROR;
    return refIoctl(r, function, arg);
}

bool resolve(const char* name, DEV_HDR** dev, char* tail, char* full) {
    std::lock_guard<std::mutex> lk(mtx);
    return resolveLocked(name, dev, tail, full);
}

int openFile(const char* name, int flags, int mode, bool create) {
    DEV_HDR* dev;
    char tail[IOS_PATH_MAX];
    char full[IOS_PATH_MAX];
    Drv drv;
    int fd;
    {
        std::lock_guard<std::mutex> lk(mtx);
        if (!inited) {
            errno = S_iosLib_DEVICE_NOT_FOUND;
            return ERROR;
        }
        if (!resolveLocked(name, &dev, tail, full)) return ERROR;
        if (!getDrv(dev->drvNum, &drv)) {
            errno = S_ioLib_NO_DRIVER;
            return ERROR;
        }
        fd = fdReserve();
        if (fd == ERROR) {
            errno = S_iosLib_TOO_MANY_OPEN_FILES;
            return ERROR;
        }
    }
    FUNCPTR rtn = create ? drv.create : drv.open;
    int value = ERROR;
    if (!rtn)
        errno = S_ioLib_NO_DRIVER;
    else
        value = create ? rtn(dev, tail, flags) : rtn(dev, tail, flags, mode);
    std::lock_guard<std::mutex> lk(mtx);
    Fd& e = fdTbl[fd - FD_BASE];
    e.reserved = false;
    if (value == ERROR) return ERROR;
    auto* of = new OpenFile{dev, dev->drvNum, value, 1, ""};
    strcpy(of->name, full);
    e.of = of;
    return fd;
}

}  // namespace ios

using namespace ios;

extern "C" {

STATUS iosInit(int maxDrivers, int maxFiles, const char* nullDevName) {
    {
        std::lock_guard<std::mutex> lk(mtx);
        if (inited || maxDrivers < 1 || maxFiles < 1) {
            errno = inited ? S_objLib_OBJ_UNAVAILABLE : EINVAL;
            return ERROR;
        }
        maxDrv = maxDrivers;
        drvTbl = new Drv[maxDrv]();
        maxFd = maxFiles;
        fdTbl = new Fd[maxFd]();
        inited = true;
    }
    taskCreateHookAdd(taskCreated);
    taskDeleteHookAdd(taskDeleted);
    if (nullDevName && nullDrvInstall(nullDevName, &nullDev) == ERROR) return ERROR;
    return OK;
}

int iosDrvInstall(FUNCPTR create, FUNCPTR remove, FUNCPTR open, FUNCPTR close, FUNCPTR read,
                  FUNCPTR write, FUNCPTR ioctl) {
    std::lock_guard<std::mutex> lk(mtx);
    for (int k = 0; k < maxDrv; k++) {
        if (!drvTbl[k].used) {
            drvTbl[k] = Drv{true, create, remove, open, close, read, write, ioctl};
            return k;
        }
    }
    errno = S_iosLib_DRIVER_GLUT;
    return ERROR;
}

STATUS iosDrvRemove(int drvNum, BOOL forceClose) {
    std::vector<std::pair<FUNCPTR, int>> toClose;
    {
        std::lock_guard<std::mutex> lk(mtx);
        if (drvNum < 0 || drvNum >= maxDrv || !drvTbl[drvNum].used) {
            errno = S_ioLib_NO_DRIVER;
            return ERROR;
        }
        bool busy = false;
        for (int k = 0; k < maxFd; k++)
            if (fdTbl[k].of && fdTbl[k].of->drvNum == drvNum) busy = true;
        if (busy && !forceClose) {
            errno = EBUSY;
            return ERROR;
        }
        std::vector<OpenFile*> gone;
        for (int k = 0; k < maxFd; k++) {
            OpenFile* of = fdTbl[k].of;
            if (!of || of->drvNum != drvNum) continue;
            fdTbl[k].of = nullptr;
            forgetStd(k + FD_BASE);
            if (std::find(gone.begin(), gone.end(), of) == gone.end()) gone.push_back(of);
        }
        for (OpenFile* of : gone) {
            toClose.emplace_back(drvTbl[drvNum].close, of->value);
            delete of;
        }
        drvTbl[drvNum] = Drv{};
    }
    for (auto& c : toClose)
        if (c.first) c.first(c.second);
    return OK;
}

STATUS iosDevAdd(DEV_HDR* dev, const char* name, int drvNum) {
    std::lock_guard<std::mutex> lk(mtx);
    if (!dev || !name || !*name || strlen(name) >= IOS_PATH_MAX) {
        errno = EINVAL;
        return ERROR;
    }
    if (drvNum < 0 || drvNum >= maxDrv || !drvTbl[drvNum].used) {
        errno = S_ioLib_NO_DRIVER;
        return ERROR;
    }
    if (exactDev(name)) {
        errno = S_iosLib_DUPLICATE_DEVICE_NAME;
        return ERROR;
    }
    dev->name = strdup(name);
    dev->drvNum = (short)drvNum;
    dev->next = nullptr;
    dev->prev = nullptr;
    if (!devHead) {
        devHead = dev;
    } else {
        DEV_HDR* t = devHead;
        while (t->next) t = t->next;
        t->next = dev;
        dev->prev = t;
    }
    return OK;
}

void iosDevDelete(DEV_HDR* dev) {
    std::lock_guard<std::mutex> lk(mtx);
    DEV_HDR* d = devHead;
    while (d && d != dev) d = d->next;
    if (!d) return;
    if (d->prev) d->prev->next = d->next;
    else devHead = d->next;
    if (d->next) d->next->prev = d->prev;
    free(d->name);
    d->name = nullptr;
    d->next = d->prev = nullptr;
}

DEV_HDR* iosDevFind(const char* name, char** nameTail) {
    std::lock_guard<std::mutex> lk(mtx);
    if (!name) {
        errno = S_ioLib_NO_FILENAME;
        return nullptr;
    }
    DEV_HDR* d = longestPrefix(name);
    if (d) {
        if (nameTail) *nameTail = const_cast<char*>(name) + strlen(d->name);
        return d;
    }
    d = longestPrefix(defPathOf(0));
    if (!d) {
        errno = S_iosLib_DEVICE_NOT_FOUND;
        return nullptr;
    }
    if (nameTail) *nameTail = const_cast<char*>(name);
    return d;
}

DEV_HDR* iosNextDevGet(DEV_HDR* dev) {
    std::lock_guard<std::mutex> lk(mtx);
    return dev ? dev->next : devHead;
}

int iosFdValue(int fd) {
    FdRef r;
    return fdRef(fd, 0, &r) ? r.value : ERROR;
}

DEV_HDR* iosFdDevFind(int fd) {
    FdRef r;
    return fdRef(fd, 0, &r) ? r.dev : nullptr;
}

void iosDevShow(void) {
    std::vector<std::pair<int, std::string>> rows;
    {
        std::lock_guard<std::mutex> lk(mtx);
        for (DEV_HDR* d = devHead; d; d = d->next) rows.emplace_back(d->drvNum, d->name);
    }
    pf_printf("%3s %s\n", "drv", "name");
    for (auto& r : rows) pf_printf("%3d %s\n", r.first, r.second.c_str());
}

void devs(void) { iosDevShow(); }

void iosDrvShow(void) {
    std::vector<std::pair<int, Drv>> rows;
    {
        std::lock_guard<std::mutex> lk(mtx);
        for (int k = 0; k < maxDrv; k++)
            if (drvTbl[k].used) rows.emplace_back(k, drvTbl[k]);
    }
    pf_printf("%3s %9s  %9s  %9s  %9s  %9s  %9s  %9s\n", "drv", "create", "delete", "open", "close",
              "read", "write", "ioctl");
    auto a = [](FUNCPTR f) { return (unsigned)(uintptr_t)(void*)f; };
    for (auto& r : rows) {
        const Drv& d = r.second;
        pf_printf("%3d %9x  %9x  %9x  %9x  %9x  %9x  %9x\n", r.first, a(d.create), a(d.remove),
                  a(d.open), a(d.close), a(d.read), a(d.write), a(d.ioctl));
    }
}

void iosFdShow(void) {
    struct Row {
        int fd;
        std::string name;
        int drv;
        std::string role;
    };
    std::vector<Row> rows;
    {
        std::lock_guard<std::mutex> lk(mtx);
        for (int k = 0; k < maxFd; k++) {
            if (!fdTbl[k].of) continue;
            rows.push_back({k + FD_BASE, fdTbl[k].of->name, fdTbl[k].of->drvNum, stdRole(k + FD_BASE)});
        }
    }
    pf_printf("%3s %-20s %3s\n", "fd", "name", "drv");
    for (auto& r : rows) pf_printf("%3d %-20s %3d %s\n", r.fd, r.name.c_str(), r.drv, r.role.c_str());
}

void ioGlobalStdSet(int stdFd, int newFd) {
    if (stdFd < 0 || stdFd > 2) return;
    std::lock_guard<std::mutex> lk(mtx);
    globalStd[stdFd] = newFd;
}

int ioGlobalStdGet(int stdFd) {
    if (stdFd < 0 || stdFd > 2) {
        errno = EINVAL;
        return ERROR;
    }
    std::lock_guard<std::mutex> lk(mtx);
    return globalStd[stdFd] >= 0 ? globalStd[stdFd] : stdFd;
}

void ioTaskStdSet(int taskId, int stdFd, int newFd) {
    if (stdFd < 0 || stdFd > 2) return;
    if (taskId != 0 && taskIdVerify(taskId) != OK) return;
    std::lock_guard<std::mutex> lk(mtx);
    taskRec(taskId, true)->std[stdFd] = newFd;
}

int ioTaskStdGet(int taskId, int stdFd) {
    if (stdFd < 0 || stdFd > 2) {
        errno = EINVAL;
        return ERROR;
    }
    std::lock_guard<std::mutex> lk(mtx);
    TaskIo* t = taskRec(taskId, false);
    if (t && t->std[stdFd] >= 0) return t->std[stdFd];
    return globalStd[stdFd] >= 0 ? globalStd[stdFd] : stdFd;
}

STATUS ioDefPathSet(const char* name) {
    std::lock_guard<std::mutex> lk(mtx);
    DEV_HDR* dev;
    char full[IOS_PATH_MAX];
    if (!name || !resolveLocked(name, &dev, nullptr, full)) {
        if (errno == S_iosLib_DEVICE_NOT_FOUND || !name) errno = S_ioLib_NO_DEVICE_NAME_IN_PATH;
        return ERROR;
    }
    strcpy(taskRec(0, true)->defPath, full);
    strcpy(globalDefPath, full);
    return OK;
}

void ioDefPathGet(char* name) {
    if (!name) return;
    std::lock_guard<std::mutex> lk(mtx);
    strcpy(name, defPathOf(0));
}

STATUS ioFullFileNameGet(const char* name, DEV_HDR** dev, char* fullName) {
    DEV_HDR* d;
    if (!resolve(name, &d, fullName, nullptr)) return ERROR;
    if (dev) *dev = d;
    return OK;
}

}  // extern "C"

// ---- descriptors: close and dup (used by the file calls)

namespace ios {

int closeFd(int fd) {
    FUNCPTR closeRtn = nullptr;
    int value = 0;
    {
        std::lock_guard<std::mutex> lk(mtx);
        int k = fd - FD_BASE;
        if (fd >= 0 && fd < FD_BASE) return OK;  // the standard descriptors stay
        if (k < 0 || k >= maxFd || !fdTbl[k].of) {
            errno = S_iosLib_INVALID_FILE_DESCRIPTOR;
            return ERROR;
        }
        OpenFile* of = fdTbl[k].of;
        fdTbl[k].of = nullptr;
        forgetStd(fd);
        if (of->drvNum < 0 || --of->refs > 0) return OK;  // the host's stay open
        Drv d;
        if (getDrv(of->drvNum, &d)) closeRtn = d.close;
        value = of->value;
        delete of;
    }
    return closeRtn ? closeRtn(value) : OK;
}

int removeFile(DEV_HDR* dev, char* tail) {
    Drv d;
    {
        std::lock_guard<std::mutex> lk(mtx);
        if (!getDrv(dev->drvNum, &d) || !d.remove) {
            errno = S_ioLib_NO_DRIVER;
            return ERROR;
        }
    }
    return d.remove(dev, tail);
}

int dupFd(int fd) {
    std::lock_guard<std::mutex> lk(mtx);
    OpenFile* of = fdFile(fd, 0);
    if (!of) {
        errno = S_iosLib_INVALID_FILE_DESCRIPTOR;
        return ERROR;
    }
    if (!inited) {
        errno = S_iosLib_TOO_MANY_OPEN_FILES;
        return ERROR;
    }
    int nfd = fdReserve();
    if (nfd == ERROR) {
        errno = S_iosLib_TOO_MANY_OPEN_FILES;
        return ERROR;
    }
    fdTbl[nfd - FD_BASE].reserved = false;
    if (of->drvNum >= 0) of->refs++;
    fdTbl[nfd - FD_BASE].of = of;
    return nfd;
}

}  // namespace ios
