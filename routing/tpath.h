// Multipath groups: paths to one device tied into a group whose first path
// (the junction) keeps the router LUN while commands go out over the
// group's current path. The device kind that builds groups supplies how a
// path is tested, described and told of its failure.
#pragma once

#include "pf/lstLib.h"
#include "pf/sem.h"
#include "pf/types.h"

#define TPATH_MAX_CONTROLLERS 2048
#define TPATH_CTRL_TAG 0xC001C0DEu
#define TPATH_PATH_TAG 0xABACDABAu
#define TPATH_BAD_TAG 0xBADBADBAu
#define TPATH_PRODUCER 0x60
#define TPATH_EVCLASS 11
#define TPATH_EV_PATH_CHANGE 73
#define TPATH_DESC_MAX 128
// What tpathGetNextPath returns when no path can be had.
#define TPATH_NO_PATH ((void*)-1)

enum { TPATH_NORMAL = 0, TPATH_FROZEN = 1, TPATH_RELEASED = 2 };

typedef struct {
    int (*testPath)(void* handle);                            // non-zero: failed
    int (*displayPath)(void* handle, int junction, char* buf);  // one line into buf
    int (*handlePathFailure)(void* handle, int survivor);
} PathOps;

struct controller;

typedef struct path {
    NODE link;
    UINT32 tag;
    UINT32 multipath;
    struct controller* group;
    void* handle;
} path;

typedef struct controller {
    NODE link;
    UINT32 tag;
    UINT32 inUse;
    LIST paths;
    path* junction;
    path* second;
    path* current;
    UINT32 state;
    SEM_ID semaphore;
    UINT32 reuseTick;
    PathOps* ops;
} controller;

PF_BEGIN_DECLS

extern controller controllers[TPATH_MAX_CONTROLLERS];

void tpathInitPath(path* p);
int tpathIsMultipath(path* p);
int tpathNewMultipath(path* a, path* b, void* handleA, void* handleB, PathOps* ops);
int tpathAddPath(path* p, path* existing, void* handle);
void* tpathGetNextPath(path* p);
void* tpathGetJunction(path* p);
int tpathTestPaths(path* p);
int tpathAlternatePath(path* p);
void* tpathRemovePath(path* p);
path* changePath(controller* group);
int tpathShow(void);
int tpathInit(void);
controller* allocController(void);
void freeController(controller* group);
int tpathSendTrap(const char* text);

PF_END_DECLS
