// Removing a user of the command shell's login.
#include "mgmt/userDelete.h"

#include <stdio.h>
#include <string.h>

#include "mgmt/hostRC.h"
#include "mgmt/userRC.h"
#include "pf/login.h"
#include "pf/shell.h"

namespace {

// Whether the user file names a user other than name (true when there is no
// file to tell: the steps below report that).
bool anotherUser(const char* file, const char* name) {
    FILE* in = fopen(file, "r");
    if (!in) return true;
    char line[USER_LINE_MAX + 1];
    bool other = false;
    while (!other && fgets(line, sizeof line, in)) {
        char *user, *encrypted;
        other = mgmt::userLineSplit(line, &user, &encrypted) && strcmp(user, name) != 0;
    }
    fclose(in);
    return other;
}

}  // namespace

extern "C" int userDelete(char* name, char* passphrase) {
    if (!shellArgIsString(name) || !shellArgIsString(passphrase)) {
        printf("Usage: userDelete \"name\", \"password\"\n");
        return -1;
    }
    // Without a user nobody could log in after the next start.
    if (!anotherUser(mgmt::userFileName(), name)) {
        printf("%s is the last user and cannot be deleted: add another user first.\n", name);
        return -1;
    }
    if (loginUserDelete(name, passphrase) != OK) {
        printf("loginUserDelete failed.  Exiting....\n");
        return -1;
    }
    const char* file = mgmt::userFileName();
    const char* tmp = mgmt::userTmpFileName();
    FILE* in = fopen(file, "r");
    if (!in) {
        printf("Password file does not exist.  Exiting.....\n");
        return -1;
    }
    FILE* out = fopen(tmp, "w");
    if (!out) {
        printf("Unable to open temporary work file.  Exiting....\n");
        fclose(in);
        return -1;
    }
    char line[USER_LINE_MAX + 1];
    while (fgets(line, sizeof line, in)) {
        char copy[sizeof line];
        memcpy(copy, line, sizeof line);
        char *user, *encrypted;
        if (!mgmt::userLineSplit(copy, &user, &encrypted) || strcmp(user, name) != 0) {
            fputs(line, out);
            continue;
        }
        // Stored pass phrases are salted: the phrase is checked against the
        // stored form, never compared with a fresh encryption.
        if (loginEncryptVerify(passphrase, encrypted) != OK) {
            printf("Password given is incorrect.  Record %s not deleted.  Exiting...\n", name);
            fclose(in);
            fclose(out);
            remove(tmp);
            return -1;
        }
    }
    if (fclose(in) != 0) printf("Error closing password file--any changes may be lost\n");
    if (mgmt::fileCommit(out, tmp, file) != 0) {
        printf("Error updating password file--any changes may be lost\n");
        return -1;
    }
    return 0;
}
