// The operator commands that change the Fibre Channel names: a global
// override (a new station address for the names, kept in the vital
// product data's unique id) and per-port names (port option 12). They run
// only on the service port, ask for confirmation and the pass phrase, and
// restart the unit.
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "board/bnx.h"
#include "board/pstFlash.h"
#include "board/sysvpd.h"
#include "core/cnf.h"
#include "core/csSrvc.h"
#include "fc/fcWwn.h"
#include "pf/ios.h"
#include "pf/reboot.h"
#include "pf/task.h"
#include "pf/tty.h"

char wwnOverridePassPhrase[WWN_PASS_PHRASE_LEN + 1] = "RelabelNode";

namespace {

const int kServicePortFd = 3;

const char kAborted[] = "\nCommand is Aborted.\n";

// One answer from the operator, without its line end: the input pending
// before the prompt is dropped first. false when the input ended.
bool ask(const char* prompt, char* answer, int size, bool secret = false) {
    int fd = ioTaskStdGet(0, STD_IN);
    taskDelay(10);
    ioctl(fd, FIORFLUSH, 0);
    printf("%s", prompt);
    fflush(stdout);
    int options = secret ? ioctl(fd, FIOGETOPTIONS, 0) : -1;
    if (options != -1 && (options & OPT_ECHO)) ioctl(fd, FIOSETOPTIONS, options & ~OPT_ECHO);
    bool got = fgets(answer, size, stdin) != nullptr;
    if (options != -1 && (options & OPT_ECHO)) {
        ioctl(fd, FIOSETOPTIONS, options);
        printf("\n");
    }
    if (!got) answer[0] = 0;
    answer[strcspn(answer, "\r\n")] = 0;
    return got;
}

// Same length and bytes, looking at every byte whatever the first
// difference.
bool samePhrase(const char* a, const char* b) {
    size_t na = strlen(a), nb = strlen(b);
    unsigned diff = na != nb;
    for (size_t i = 0; i < na && i < nb; i++) diff |= (unsigned)(a[i] ^ b[i]);
    return diff == 0;
}

bool onServicePort() {
    if (ioTaskStdGet(0, STD_IN) == kServicePortFd) return true;
    printf("\nThis command can only be run from service port.\n");
    return false;
}

bool portOk(int port) {
    if (port < 1 || port > FC_MAX_CTRLS) {
        printf("Port number should be between(1 -- %d).\n", FC_MAX_CTRLS);
        return false;
    }
    if (fcCtrlOf(port) == nullptr) {
        printf("Port controller does not exist.\n");
        return false;
    }
    return true;
}

// The warning's common end and the confirmation; false (and the command
// aborted) unless the answer is "yes".
bool proceedAsked() {
    printf("\nYou should never operate 2 FC devices that are set to the same WWN. This may destabilize your SAN.\n");
    printf("\nThe unit will be rebooted after the WWN change.\n");
    char answer[16];
    ask("\nDo you want to proceed (enter yes to continue) : ", answer, sizeof answer);
    if (strcmp(answer, "yes") == 0) return true;
    printf("%s", kAborted);
    return false;
}

bool passPhraseOk() {
    char answer[64];
    ask("\nEnter the pass phrase : ", answer, sizeof answer, true);
    bool ok = samePhrase(answer, wwnOverridePassPhrase);
    memset(answer, 0, sizeof answer);
    if (!ok) printf("\nInvalid pass phrase. Command is Aborted.\n");
    return ok;
}

bool isHex(char c) { return isxdigit((unsigned char)c) != 0; }

// Eight byte pairs separated by ":".
bool nameTextOk(const char* t) {
    if (strlen(t) != 23) return false;
    for (int i = 0; i < 23; i++)
        if (i % 3 == 2 ? t[i] != ':' : !isHex(t[i])) return false;
    return true;
}

// "00:00:02:5A:17:" and three byte pairs.
bool globalTextOk(const char* t) {
    if (strlen(t) != 23 || strncmp(t, "00:00:02:5A:17:", 15) != 0 || t[17] != ':' || t[20] != ':') return false;
    for (int i : {15, 16, 18, 19, 21, 22})
        if (!isHex(t[i])) return false;
    return true;
}

// A name answer: false when the operator quit or the text is not a name
// (each with its message).
bool askName(const char* prompt, const char* invalid, bool (*valid)(const char*), char* answer, int size) {
    ask(prompt, answer, size);
    if (strcmp(answer, "q") == 0) {
        printf("%s", kAborted);
        return false;
    }
    if (!valid(answer)) {
        printf("%s", invalid);
        return false;
    }
    return true;
}

int hexOf(char c) { return isdigit((unsigned char)c) ? c - '0' : (tolower((unsigned char)c) - 'a' + 10); }

// Writes chars into the unit id's characters 23-31 and stores it.
void storeUid(const char chars[9], const char* failText) {
    char uid[33] = {};
    sysVpdUidGet(uid);
    memcpy(uid + 23, chars, 9);
    if (sysVpdUidSet(uid, flashProgramGuard) != OK) printf(failText, uid);
}

CnfProducer portProducer(int port) { return fcCtrlOf(port)->producer; }

}  // namespace

extern "C" {

int wwnGlobalSet(void) {
    if (!onServicePort()) return 0;
    printf("\nThis command will change the WWN for Fibre Channel Ports. This should only be done when replacing a "
           "failed KXR.\n");
    if (!proceedAsked()) return 0;
    char wwn[64];
    if (!askName("\nEnter the new WWN (or q to quit) : ", "\nInvalid WWN. Command is Aborted.\n", globalTextOk, wwn,
                 sizeof wwn))
        return 0;
    if (!passPhraseOk()) return 0;
    UINT32 v = 0;
    for (int i : {15, 16, 18, 19, 21, 22}) v = v << 4 | (UINT32)hexOf(wwn[i]);
    fc_wwn_hi = my_id_hi;
    fc_wwn_lo = (my_id_lo & 0xFF000000u) + v;
    char chars[9];
    chars[0] = '-';
    memcpy(chars + 1, wwn + 15, 8);
    storeUid(chars, "wwnGlobalSet: Unable to set the Vpd Uid %.32s.\n");
    reboot(BOOT_NORMAL);
    return 0;
}

int wwnGlobalClear(void) {
    if (!onServicePort()) return 0;
    printf("\nThis command will restore the WWN for Fibre Channel Ports. This should only be done when there is no "
           "KXR set to this WWN.\n");
    if (!proceedAsked() || !passPhraseOk()) return 0;
    fc_wwn_hi = my_id_hi;
    fc_wwn_lo = my_id_lo;
    const char none[9] = {};
    storeUid(none, "wwwnGlobalSet: Unable to set the Vpd Uid %.32s.\n");
    csLogMsg(0, "wwnGlobalClear: Original WWN has been restored.");
    reboot(BOOT_NORMAL);
    return 0;
}

int wwnPortSet(int port) {
    if (!onServicePort() || !portOk(port)) return 0;
    printf("\nThis command will change the WWN for Fibre Channel Port <%d>. You will be asked to provide both the "
           "Node WWN and Port WWN for this port.\n",
           port);
    if (!proceedAsked()) return 0;
    char node[64], name[64];
    if (!askName("\nEnter the new Node WWN (or q to quit) : ", "\nInvalid Node WWN. Command is Aborted.\n",
                 nameTextOk, node, sizeof node) ||
        !askName("\nEnter the new Port WWN (or q to quit) : ", "\nInvalid Port WWN. Command is Aborted.\n",
                 nameTextOk, name, sizeof name))
        return 0;
    if (!passPhraseOk()) return 0;
    char text[48];
    memcpy(text, node, 23);  // both checked: 23 characters each
    text[23] = ';';
    memcpy(text + 24, name, 23);
    text[47] = 0;
    CnfProducer p = portProducer(port);
    if (setCNF(&p, 12, text, 47) != 0) printf("wwnPortSet: Unable to store the WWN for port <%d>.\n", port);
    reboot(BOOT_NORMAL);
    return 0;
}

int wwnPortClear(int port) {
    if (!onServicePort() || !portOk(port)) return 0;
    printf("\nThis command will restore the WWN for Fibre Channel Port <%d>. This should only be done when there is "
           "no KXR set to this WWN.\n",
           port);
    if (!proceedAsked() || !passPhraseOk()) return 0;
    CnfProducer p = portProducer(port);
    remCNF(&p, 12);
    csLogMsg(0, "wwnPortClear: WWN for port <%d> has been restored.", port);
    reboot(BOOT_NORMAL);
    return 0;
}

}  // extern "C"
