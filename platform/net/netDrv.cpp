// The remote file device over FTP, and the remote identity it logs in
// with. An open file lives in memory: fetched at open (RETR), stored back
// at close when written (STOR).
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "pf/ftpLib.h"
#include "pf/ios.h"
#include "pf/netDrv.h"
#include "pf/shell.h"
#include "pf/sockLib.h"
#include "pf/stdio.h"

namespace {

// One identity serves every device of this driver. A transfer reads it when it runs, so a change
// made while a file is open applies to that file's later store. Room for 80 characters and the
// NUL.
char remUser[81];
char remPasswd[41];
// Negative until netDrv has installed the driver; netDevCreate passes it to iosDevAdd.
int drvNum = -1;

// hdr must stay the first member: nOpen gets a DEV_HDR pointer and casts it to NetDev.
struct NetDev {
    DEV_HDR hdr;
    char host[65];
};

// size counts the valid bytes in data and cap the allocated ones, so size never exceeds cap. pos
// may lie beyond size after a seek. dirty means the memory holds something the server has yet to
// get.
struct NetFile {
    NetDev* dev;
    char dir[IOS_PATH_MAX];
    char name[IOS_PATH_MAX];
    char* data;
    size_t size, cap, pos;
    int flags;
    bool dirty;
};

// Splits a remote path into directory and file name.
void split(const char* path, NetFile* f) {
    // "a/b/c.txt" gives directory "a/b" and name "c.txt"; a path without a slash gets an empty
    // directory.
    const char* slash = strrchr(path, '/');
    if (!slash) {
        f->dir[0] = '\0';
        snprintf(f->name, sizeof f->name, "%s", path);
    } else {
        size_t n = (size_t)(slash - path);
        if (n == 0) n = 1;  // "/file" lives in "/"
        snprintf(f->dir, sizeof f->dir, "%.*s", (int)n, path);
        snprintf(f->name, sizeof f->name, "%s", slash + 1);
    }
}

// Doubles from 4096 until need fits: a need of 10000 gives 16384. On failure the old block and cap
// stay as they were, so the file remains usable.
bool grow(NetFile* f, size_t need) {
    if (need <= f->cap) return true;
    size_t cap = f->cap ? f->cap : 4096;
    while (cap < need) cap *= 2;
    char* p = (char*)realloc(f->data, cap);
    if (!p) {
        errno = ENOMEM;
        return false;
    }
    f->data = p;
    f->cap = cap;
    return true;
}

// Runs one transfer: RETR into the file's memory, or STOR from it.
STATUS transfer(NetFile* f, bool store) {
    int ctrl = -1, data = -1;
    // On success both the control and the data connection are open, and both must be closed below
    // whatever the copy's outcome.
    if (ftpXfer(f->dev->host, remUser, remPasswd, (char*)"", (char*)(store ? "STOR %s" : "RETR %s"), f->dir,
                f->name, &ctrl, &data) != OK)
        return ERROR;
    bool ok = true;
    if (store) {
        // An empty file sends no bytes; opening and closing the data connection is its whole
        // transfer.
        ok = f->size == 0 || pf_send(data, f->data, f->size, 0) == (ssize_t)f->size;
    } else {
        f->size = 0;
        for (;;) {
            // Room for a full 4096-byte receive is made before each call, so the data may land
            // directly behind what is already there.
            if (!grow(f, f->size + 4096)) {
                ok = false;
                break;
            }
            ssize_t n = pf_recv(data, f->data + f->size, 4096, 0);
            if (n < 0) ok = false;
            if (n <= 0) break;
            f->size += (size_t)n;
        }
    }
    // The data connection closes before the reply is read: for STOR that close is what marks the
    // end of the file, and the server gives its final reply after it.
    pf_close(data);
    int r = ftpReplyGet(ctrl, FALSE);
    ftpCommand(ctrl, (char*)"QUIT", 0, 0, 0, 0, 0, 0);
    pf_close(ctrl);
    // Both the local copy and the server's final reply must be good; a complete byte count alone
    // does not prove that the server kept the file.
    if (!ok || r != FTP_COMPLETE) {
        errno = EIO;
        return ERROR;
    }
    return OK;
}

void freeFile(NetFile* f) {
    free(f->data);
    free(f);
}

int nOpen(DEV_HDR* dev, char* tail, int flags, int) {
    if (!tail || !*tail) {
        errno = S_ioLib_NO_FILENAME;
        return ERROR;
    }
    NetFile* f = (NetFile*)calloc(1, sizeof(NetFile));
    if (!f) {
        errno = ENOMEM;
        return ERROR;
    }
    f->dev = (NetDev*)dev;
    f->flags = flags;
    split(tail, f);
    // The old contents are needed for reading and for appending, since a store sends the whole
    // file. Plain O_WRONLY skips the fetch and so replaces the remote file.
    bool fetch = !(flags & O_TRUNC) && ((flags & O_ACCMODE) != O_WRONLY || (flags & O_APPEND));
    if (fetch && transfer(f, false) != OK) {
        if (!(flags & O_CREAT)) {
            // errno is saved because freeing may change it. A transfer that broke off or was
            // refused (EIO) is reported as a missing file.
            int e = errno;
            freeFile(f);
            errno = e == EIO ? ENOENT : e;
            return ERROR;
        }
        // A fetch that failed midway may have left bytes behind; the new file starts empty.
        f->size = 0;
    }
    // Marked dirty so that closing without a write still stores the empty file.
    if ((flags & O_ACCMODE) != O_RDONLY && !fetch) f->dirty = true;  // created or truncated
    if (flags & O_APPEND) f->pos = f->size;
    return (int)(intptr_t)f;
}

int nCreate(DEV_HDR* dev, char* tail, int mode) { return nOpen(dev, tail, O_RDWR | O_CREAT | O_TRUNC, mode); }

// The file is freed even when the store fails, so the caller learns of the loss from the result
// and cannot try again; FIOSYNC beforehand leaves that chance.
int nClose(int v) {
    NetFile* f = (NetFile*)(intptr_t)v;
    STATUS st = f->dirty ? transfer(f, true) : OK;
    int e = errno;
    freeFile(f);
    errno = e;
    return st;
}

int nRead(int v, char* buf, int n) {
    NetFile* f = (NetFile*)(intptr_t)v;
    if ((f->flags & O_ACCMODE) == O_WRONLY) {
        errno = EBADF;
        return ERROR;
    }
    if (n < 0) {
        errno = EINVAL;
        return ERROR;
    }
    // With pos at or past the end this gives 0, the end-of-file result; a plain subtraction would
    // wrap around, both being unsigned.
    size_t k = f->pos < f->size ? f->size - f->pos : 0;
    if (k > (size_t)n) k = (size_t)n;
    memcpy(buf, f->data + f->pos, k);
    f->pos += k;
    return (int)k;
}

int nWrite(int v, char* buf, int n) {
    NetFile* f = (NetFile*)(intptr_t)v;
    if ((f->flags & O_ACCMODE) == O_RDONLY) {
        errno = EBADF;
        return ERROR;
    }
    if (n < 0) {
        errno = EINVAL;
        return ERROR;
    }
    // In append mode each write goes to the end, whatever an earlier seek set.
    if (f->flags & O_APPEND) f->pos = f->size;
    if (!grow(f, f->pos + (size_t)n)) return ERROR;
    // Clears the gap left by a seek past the end, as realloc does not. With size 10, pos 20 and 5
    // bytes written, bytes 10 to 19 become zero and size becomes 25.
    if (f->pos > f->size) memset(f->data + f->size, 0, f->pos - f->size);
    memcpy(f->data + f->pos, buf, (size_t)n);
    f->pos += (size_t)n;
    if (f->pos > f->size) f->size = f->pos;
    f->dirty = true;
    return n;
}

int nIoctl(int v, int function, int arg) {
    NetFile* f = (NetFile*)(intptr_t)v;
    switch (function) {
    case FIONREAD:
        *(int*)(intptr_t)arg = f->pos < f->size ? (int)(f->size - f->pos) : 0;
        return OK;
    case FIOSEEK:
        if (arg < 0) break;
        f->pos = (size_t)arg;
        return OK;
    case FIOWHERE:
        return (int)f->pos;
    // Answered from memory without asking the server: the size is that of the local copy, and the
    // mode is a fixed one.
    case FIOFSTATGET: {
        struct stat* st = (struct stat*)(intptr_t)arg;
        memset(st, 0, sizeof *st);
        st->st_mode = S_IFREG | 0644;
        st->st_size = (off_t)f->size;
        st->st_nlink = 1;
        return OK;
    }
    case FIOSYNC:
        // dirty is cleared only after a good store, so a failed one is tried again at the next
        // sync or at close.
        if (f->dirty && transfer(f, true) != OK) return ERROR;
        f->dirty = false;
        return OK;
    default:
        break;
    }
    errno = S_ioLib_UNKNOWN_REQUEST;
    return ERROR;
}

// The operator may give a number where a name goes: NULL or text only.
bool namesAreText(const char* a, const char* b) {
    return (!a || shellArgIsString(a)) && (!b || shellArgIsString(b));
}

}  // namespace

extern "C" {

STATUS netDrv(void) {
    if (drvNum >= 0) return OK;
    int n = iosDrvInstall(PF_FUNC(nCreate), nullptr, PF_FUNC(nOpen), PF_FUNC(nClose), PF_FUNC(nRead),
                          PF_FUNC(nWrite), PF_FUNC(nIoctl));
    if (n == ERROR) return ERROR;
    drvNum = n;
    return OK;
}

STATUS netDevCreate(char* devName, char* host, int protocol) {
    // The text check must precede the dereferences, since a number typed at the shell is no valid
    // pointer. 64 characters is what NetDev's host holds with its NUL.
    if (!devName || !host || !namesAreText(devName, host) || !*devName || !*host || strlen(host) > 64) {
        errno = EINVAL;
        return ERROR;
    }
    if (protocol != PROTO_FTP) {
        errno = EPROTONOSUPPORT;
        return ERROR;
    }
    if (netDrv() != OK) return ERROR;
    NetDev* d = (NetDev*)calloc(1, sizeof(NetDev));
    if (!d) {
        errno = ENOMEM;
        return ERROR;
    }
    strcpy(d->host, host);
    // Once added, the record must stay allocated, because nOpen gets it back through hdr; it is
    // freed here only when the add fails.
    if (iosDevAdd(&d->hdr, devName, drvNum) != OK) {
        int e = errno;
        free(d);
        errno = e;
        return ERROR;
    }
    return OK;
}

STATUS remCurIdSet(char* user, char* passwd) {
    if (!namesAreText(user, passwd)) {
        pf_printf("Usage: remCurIdSet \"user\", \"password\"\n");
        errno = EINVAL;
        return ERROR;
    }
    // Both lengths are checked before either buffer changes, so a refused call leaves the old
    // identity whole. NULL stands for an empty string.
    if ((user && strlen(user) >= sizeof remUser) || (passwd && strlen(passwd) >= sizeof remPasswd)) {
        errno = EINVAL;
        return ERROR;
    }
    snprintf(remUser, sizeof remUser, "%s", user ? user : "");
    snprintf(remPasswd, sizeof remPasswd, "%s", passwd ? passwd : "");
    return OK;
}

// The caller's buffers must hold 81 and 41 bytes, the NUL included; NULL skips that part.
void remCurIdGet(char* user, char* passwd) {
    if (user) strcpy(user, remUser);
    if (passwd) strcpy(passwd, remPasswd);
}

// Checks the arguments itself so that the usage line names iam and not remCurIdSet.
STATUS iam(char* user, char* passwd) {
    if (!namesAreText(user, passwd)) {
        pf_printf("Usage: iam \"user\", \"password\"\n");
        errno = EINVAL;
        return ERROR;
    }
    return remCurIdSet(user, passwd);
}

void whoami(void) { pf_printf("%s\n", remUser); }

}  // extern "C"
