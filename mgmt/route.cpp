// Start-up reader of the routes file and the `route` command.
#include "mgmt/route.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <unistd.h>

#include "core/utils.h"
#include "mgmt/hostRC.h"
#include "pf/routeLib.h"
#include "pf/shell.h"

extern "C" {
// Keeps the static routes in a text file and in the platform's routing table. routeRC loads the
// file into the table at start-up; route checks its arguments and hands over to the add, delete or
// list routine. Add changes the table first and then appends a line; delete rewrites the file
// through a temporary one and two renames. The three file names are static buffers, so buildNames
// has to run before any of these routines.
extern const char* nvfsRoot;
}

namespace {

char routeFile[128];
char routeTmpFile[128];
char routeOldFile[128];

void buildNames() {
    // A first character that is set marks the names as built, so repeated calls cost nothing. A
    // later change of nvfsRoot has no effect on them.
    if (routeFile[0]) return;
    snprintf(routeFile, sizeof routeFile, "%s/%s", nvfsRoot, "mgmt/route");
    snprintf(routeTmpFile, sizeof routeTmpFile, "%s/%s", nvfsRoot, "mgmt/route.tmp");
    snprintf(routeOldFile, sizeof routeOldFile, "%s/%s", nvfsRoot, "mgmt/route.old");
}

// A route line split: false for a comment or an empty line (less than two
// characters before "#" or the line end), or a line without a gateway.
bool split(char* line, char** destination, char** gateway) {
    if (strcspn(line, "#\n") < 2) return false;
    // strtok_r writes into the line, so a caller that still needs the text passes a copy.
    // "netA:gw1\n" gives "netA" and "gw1"; a third word is ignored, which lets a remark follow the
    // gateway after a space.
    char* save = nullptr;
    *destination = strtok_r(line, " :\n\t", &save);
    *gateway = *destination ? strtok_r(nullptr, " :\n\t", &save) : nullptr;
    return *destination && *gateway;
}

int routeAddCmd(char* destination, char* gateway) {
    if (routeAdd(destination, gateway) != OK) {
        perror("routeAdd");
        return -1;
    }
    FILE* fp = fopen(routeFile, "a");
    if (!fp) {
        printf("Could not open route file \"%s\"\n", routeFile);
        perror("fopen");
        // The route is taken out of the table again, so that table and file do not differ after a
        // failed open.
        routeDelete(destination, gateway);
        return -1;
    }
    fprintf(fp, "%s:%s\n", destination, gateway);
    if (fclose(fp) != 0) printf("Error closing route file--any changes may be lost\n");
    return 0;
}

int routeDeleteCmd(char* destination, char* gateway) {
    // A failure here is reported but does not stop the command, so a route that is in the file and
    // no longer in the table can still be removed.
    if (routeDelete(destination, gateway) != OK) perror("routeDelete");
    FILE* work = fopen(routeTmpFile, "w");
    if (!work) {
        printf("Unable to open temporary work file.  Exiting....\n");
        return -1;
    }
    FILE* fp = fopen(routeFile, "r");
    if (!fp) {
        printf("Could not open route file \"%s\"\n", routeFile);
        perror("fopen");
        fclose(work);
        remove(routeTmpFile);
        return -1;
    }
    bool found = false;
    char line[ROUTE_LINE_MAX + 1];
    while (fgets(line, sizeof line, fp)) {
        char copy[sizeof line];
        memcpy(copy, line, sizeof line);
        char *d, *g;
        // Just the first matching line is dropped; a second identical one is copied. Lines longer
        // than the buffer arrive in pieces, which fputs joins again unchanged.
        if (!found && split(copy, &d, &g) && !strcmp(d, destination) && !strcmp(g, gateway)) {
            found = true;
            continue;
        }
        fputs(line, work);
    }
    if (!found) {
        printf("Route not found in route file.  Delete failed.\n");
        fclose(work);
        fclose(fp);
        remove(routeTmpFile);
        return 0;
    }
    // The work file is whole on the medium before the old file goes.
    if (fflush(work) != 0 || fsync(fileno(work)) != 0 || fclose(work) != 0) {
        printf("Error closing workfile--any changes may be lost\n");
        fclose(fp);
        remove(routeTmpFile);
        return -1;
    }
    if (fclose(fp) != 0) printf("Error closing route file--any changes may be lost\n");
    // Between the two renames no file carries the routes file's name, and the new contents exist
    // under the temporary name. routeRC passes both names to fileRecover before it reads.
    if (fileRename(routeFile, routeOldFile) != 0) return -1;
    if (fileRename(routeTmpFile, routeFile) != 0) return -1;
    return 0;
}

int routeListCmd() {
    FILE* fp = fopen(routeFile, "r");
    if (!fp) {
        printf("Could not open route file \"%s\"\n", routeFile);
        perror("fopen");
        return -1;
    }
    printf("  Destination           Gateway          \n");
    printf("-------------------- --------------------\n");
    char line[ROUTE_LINE_MAX + 1];
    while (fgets(line, sizeof line, fp)) {
        char *d, *g;
        if (split(line, &d, &g)) printf("%20s %20s\n", d, g);
    }
    fclose(fp);
    return 0;
}

}  // namespace

extern "C" {

int routeRC(void) {
    buildNames();
    mgmt::fileRecover(routeTmpFile, routeFile);
    FILE* fp = fopen(routeFile, "r");
    if (!fp) return 0;
    char line[ROUTE_LINE_MAX + 1];
    // lineNo counts skipped lines too, so the number printed matches the file. A refused route
    // does not keep the following ones from being added.
    for (int lineNo = 1; fgets(line, sizeof line, fp); lineNo++) {
        char *d, *g;
        if (!split(line, &d, &g)) continue;
        if (routeAdd(d, g) != OK) {
            printf("Bad Route in line %d: \"%s\", \"%s\"\n", lineNo, d, g);
            perror("routeAdd");
        }
    }
    fclose(fp);
    return 0;
}

int route(char* func, char* destination, char* gateway) {
    // A number where a text goes is no name to look at.
    const char* args[] = {func, destination, gateway};
    // Null arguments pass this test, because "list" needs no others; a missing destination or
    // gateway is caught further down.
    for (const char* arg : args)
        if (arg && !shellArgIsString(arg)) {
            printf("Usage: route \"add\"|\"delete\", \"destination\", \"gateway\" | \"list\"\n");
            return -1;
        }
    buildNames();
    if (func && !strcmp(func, "list")) return routeListCmd();
    bool add = func && !strcmp(func, "add");
    bool del = func && !strcmp(func, "delete");
    if (!add && !del) {
        printf("Invalid function %s\n", func ? func : "");
        return 0;
    }
    if (!destination || !gateway) {
        printf("Usage: route \"add\"|\"delete\", \"destination\", \"gateway\" | \"list\"\n");
        return -1;
    }
    return add ? routeAddCmd(destination, gateway) : routeDeleteCmd(destination, gateway);
}

}  // extern "C"
