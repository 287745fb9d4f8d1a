// Start-up reader of the user file and the names of the user files.
#include "mgmt/userRC.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "mgmt/hostRC.h"
#include "mgmt/userAdd.h"
#include "pf/login.h"

extern "C" {

extern const char* nvfsRoot;

char userDefaultName[] = "admin";
char userDefaultPassPhrase[USER_PASS_MAX + 1] = "bridgefw";

}  // extern "C"

namespace {

char userFile[128];
char userTmpFile[128];

void buildNames() {
    if (userFile[0]) return;
    snprintf(userFile, sizeof userFile, "%s/%s", nvfsRoot, "mgmt/passwd");
    snprintf(userTmpFile, sizeof userTmpFile, "%s/%s", nvfsRoot, "mgmt/passwd.tmp");
}

}  // namespace

namespace mgmt {

const char* userFileName() {
    buildNames();
    return userFile;
}

const char* userTmpFileName() {
    buildNames();
    return userTmpFile;
}

bool userLineSplit(char* line, char** name, char** encrypted) {
    char* save = nullptr;
    *name = strtok_r(line, ":\n\t\r", &save);
    *encrypted = *name ? strtok_r(nullptr, ":\n\t\r", &save) : nullptr;
    return *name && *encrypted;
}

}  // namespace mgmt

extern "C" int userRC(void) {
    const char* file = mgmt::userFileName();
    mgmt::fileRecover(mgmt::userTmpFileName(), file);
    loginInit();
    loginStringSet((char*)"login : ");
    FILE* fp = fopen(file, "r");
    bool madeDefault = false;
    if (!fp) {
        int rc = userAdd(userDefaultName, userDefaultPassPhrase, 1);
        if (rc != 0) return rc;
        madeDefault = true;
        fp = fopen(file, "r");
        if (!fp) return 0;
    }
    char line[USER_LINE_MAX + 1];
    while (fgets(line, sizeof line, fp)) {
        char *name, *encrypted;
        if (!mgmt::userLineSplit(line, &name, &encrypted)) continue;
        if (loginUserAdd(name, encrypted) == OK) continue;
        // The default user just made is in the table already.
        if (madeDefault && errno == S_loginLib_USER_ALREADY_EXISTS && !strcmp(name, userDefaultName)) continue;
        printf("Attempt to add User Name %s  failed, errno=%d\n", name, errno);
    }
    fclose(fp);
    return 0;
}
