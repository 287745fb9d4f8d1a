// Adding and listing users of the command shell's login.
#include "mgmt/userAdd.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "mgmt/userRC.h"
#include "pf/login.h"
#include "pf/shell.h"

namespace {

// A name the user file can hold: its line is split at ':' and white space.
bool nameStorable(const char* name) {
    for (const unsigned char* p = (const unsigned char*)name; *p; p++)
        if (*p == ':' || isspace(*p) || iscntrl(*p)) return false;
    return true;
}

void wipe(char* p, size_t n) {
    volatile char* v = p;
    while (n--) *v++ = 0;
}

}  // namespace

extern "C" {

int userAdd(char* name, char* passphrase, int quiet) {
    // A number typed for a string (a missing one is NULL, refused below).
    if ((name && !shellArgIsString(name)) || (passphrase && !shellArgIsString(passphrase))) {
        if (!quiet) printf("Usage: userAdd \"name\", \"password\"\n");
        return -1;
    }
    size_t nameLen = name ? strlen(name) : 0;
    if (nameLen < USER_NAME_MIN) {
        if (!quiet) printf("User name %s must be 3 or more characters\n", name ? name : "");
        return -1;
    }
    if (nameLen > USER_NAME_MAX) {
        if (!quiet) printf("User name %s may not exceed %i characters\n", name, USER_NAME_MAX);
        return -1;
    }
    if (!nameStorable(name)) {
        if (!quiet) printf("User name %s may not hold ':', blanks or control characters\n", name);
        return -1;
    }
    size_t passLen = passphrase ? strlen(passphrase) : 0;
    if (passLen < USER_PASS_MIN) {
        if (!quiet) printf("Password must be %i or more characters\n", USER_PASS_MIN);
        return -1;
    }
    if (passLen > USER_PASS_MAX) {
        if (!quiet) printf("Password may not exceed %i characters\n", USER_PASS_MAX);
        return -1;
    }
    char encrypted[LOGIN_ENCRYPTED_LEN + 1];
    if (loginDefaultEncrypt(passphrase, encrypted) != OK) {
        if (!quiet) printf("Password encryption failed.  Exiting.....\n");
        return -1;
    }
    if (loginUserAdd(name, encrypted) != OK) {
        if (!quiet) printf("loginUserAdd failed.  Exiting....\n");
        wipe(encrypted, sizeof encrypted);
        return -1;
    }
    FILE* fp = fopen(mgmt::userFileName(), "a");
    if (!fp) {
        // Table and file stay alike: the user goes again.
        if (!quiet) printf("Unable to open password file %s.  Exiting....\n", mgmt::userFileName());
        loginUserDelete(name, passphrase);
        wipe(encrypted, sizeof encrypted);
        return -1;
    }
    // On the medium before the command returns.
    bool written = fprintf(fp, "%s:%s\n", name, encrypted) > 0 && fflush(fp) == 0 && fsync(fileno(fp)) == 0;
    wipe(encrypted, sizeof encrypted);
    if ((fclose(fp) != 0 || !written) && !quiet) printf("Error closing password file--any additions may be lost\n");
    return 0;
}

int userList(void) {
    FILE* fp = fopen(mgmt::userFileName(), "r");
    if (!fp) {
        printf("No Password file\n");
        return -1;
    }
    printf("Name\n");
    char line[USER_LINE_MAX + 1];
    while (fgets(line, sizeof line, fp)) {
        char *name, *encrypted;
        if (mgmt::userLineSplit(line, &name, &encrypted)) printf("%s\n", name);
    }
    fclose(fp);
    return 0;
}

}  // extern "C"
