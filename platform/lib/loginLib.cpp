// The login library: user table, pass phrase encryption and verification,
// and the login prompt on the calling task's standard input and output.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <sys/random.h>
#include <vector>

#include "pf/ios.h"
#include "pf/kernel.h"
#include "pf/login.h"
#include "pf/stdio.h"
#include "pf/tty.h"

namespace {

struct User {
    std::string name;
    std::string encrypted;
};

// Kept on the host heap: the table is the platform's, not the firmware's.
// The lock is never held across a kernel call.
std::mutex& tableLock = *new std::mutex;
std::vector<User>& users = *new std::vector<User>;
char loginString[MAX_LOGIN_NAME_LEN + 1] = "login: ";
FUNCPTR encryptRtn = nullptr;
int encryptVar = 0;

bool constantTimeEqual(const char* a, const char* b) {
    size_t la = strlen(a), lb = strlen(b);
    unsigned char diff = la != lb;
    for (size_t i = 0; i < la && i < lb; i++) diff |= (unsigned char)(a[i] ^ b[i]);
    return diff == 0;
}

bool findUser(const char* name, std::string* encrypted) {
    std::lock_guard<std::mutex> g(tableLock);
    for (const User& u : users)
        if (u.name == name) {
            if (encrypted) *encrypted = u.encrypted;
            return true;
        }
    return false;
}

void wipe(char* p, size_t n) {
    volatile char* v = p;
    while (n--) *v++ = 0;
}

// Reads one line from the task's standard input, without its end. Returns
// false when the input ended before anything was read.
bool readLine(char* buf, size_t size) {
    size_t n = 0;
    bool any = false;
    for (;;) {
        char c;
        ssize_t r = pf_read(STD_IN, &c, 1);
        if (r <= 0) return any;
        any = true;
        if (c == '\n' || c == '\r') break;
        if (n + 1 < size) buf[n++] = c;
    }
    buf[n] = 0;
    return true;
}

}  // namespace

extern "C" {

void loginInit(void) {
    std::lock_guard<std::mutex> g(tableLock);
    users.clear();
}

int loginUserCount(void) {
    std::lock_guard<std::mutex> g(tableLock);
    return (int)users.size();
}

STATUS loginUserAdd(char* name, char* passwd) {
    if (!name || !passwd || !*name || strlen(name) > MAX_LOGIN_NAME_LEN ||
        strlen(passwd) > LOGIN_ENCRYPTED_LEN) {
        errno = EINVAL;
        return ERROR;
    }
    std::lock_guard<std::mutex> g(tableLock);
    for (const User& u : users)
        if (u.name == name) {
            errno = S_loginLib_USER_ALREADY_EXISTS;
            return ERROR;
        }
    users.push_back(User{name, passwd});
    return OK;
}

STATUS loginUserVerify(char* name, char* passwd) {
    std::string stored;
    if (!name || !findUser(name, &stored)) {
        errno = S_loginLib_UNKNOWN_USER;
        return ERROR;
    }
    if (!passwd || loginEncryptVerify(passwd, (char*)stored.c_str()) != OK) {
        errno = S_loginLib_INVALID_PASSWORD;
        return ERROR;
    }
    return OK;
}

STATUS loginUserDelete(char* name, char* passwd) {
    if (loginUserVerify(name, passwd) != OK) return ERROR;
    std::lock_guard<std::mutex> g(tableLock);
    for (size_t k = 0; k < users.size(); k++)
        if (users[k].name == name) {
            users.erase(users.begin() + k);
            return OK;
        }
    errno = S_loginLib_UNKNOWN_USER;
    return ERROR;
}

void loginUserShow(void) {
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> g(tableLock);
        for (const User& u : users) names.push_back(u.name);
    }
    pf_printf("\n  User Name\n  =========\n");
    for (const std::string& n : names) pf_printf("  %s\n", n.c_str());
}

STATUS loginDefaultEncrypt(char* in, char* out) {
    if (!in || !out) {
        errno = EINVAL;
        return ERROR;
    }
    size_t len = strlen(in);
    if (len < MIN_LOGIN_PASSWD_LEN || len > MAX_LOGIN_PASSWD_LEN) {
        errno = S_loginLib_INVALID_PASSWORD;
        return ERROR;
    }
    static const char alphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    unsigned char rnd[16];
    if (getrandom(rnd, sizeof rnd, 0) != (ssize_t)sizeof rnd) {
        errno = EIO;
        return ERROR;
    }
    char setting[24] = "$5$";
    for (int i = 0; i < 16; i++) setting[3 + i] = alphabet[rnd[i] & 0x3f];
    setting[19] = 0;
    return loginSha256Crypt(in, setting, out) == 0 ? OK : ERROR;
}

STATUS loginEncryptVerify(char* in, char* encrypted) {
    if (!in || !encrypted) {
        errno = EINVAL;
        return ERROR;
    }
    char computed[LOGIN_ENCRYPTED_LEN + 1] = "";
    STATUS st = ERROR;
    if (encryptRtn) {
        if (encryptRtn(in, computed, encryptVar) == OK) st = OK;
    } else if (strncmp(encrypted, "$5$", 3) == 0) {
        st = loginSha256Crypt(in, encrypted, computed) == 0 ? OK : ERROR;
    }
    bool match = st == OK && constantTimeEqual(computed, encrypted);
    wipe(computed, sizeof computed);
    if (!match) {
        errno = S_loginLib_INVALID_PASSWORD;
        return ERROR;
    }
    return OK;
}

STATUS loginEncryptInstall(FUNCPTR rtn, int var) {
    encryptRtn = rtn;
    encryptVar = var;
    return OK;
}

void loginStringSet(char* newString) {
    if (!newString) return;
    strncpy(loginString, newString, MAX_LOGIN_NAME_LEN);
    loginString[MAX_LOGIN_NAME_LEN] = 0;
}

int loginFailDelayMs = 2000;

void loginFailDelay(void) {
    if (loginFailDelayMs <= 0) return;
    // Host time, whatever the clock's mode; other tasks run meanwhile.
    kernelHostBlockBegin();
    kernelHostPoll(nullptr, 0, loginFailDelayMs);
    kernelHostBlockEnd();
}

STATUS loginPrompt(char* userName) {
    char name[MAX_LOGIN_NAME_LEN + 1];
    char pass[MAX_LOGIN_PASSWD_LEN * 2 + 1];
    for (;;) {
        if (userName) {
            strncpy(name, userName, MAX_LOGIN_NAME_LEN);
            name[MAX_LOGIN_NAME_LEN] = 0;
        } else {
            pf_printf("\n%s", loginString);
            if (!readLine(name, sizeof name)) return ERROR;
            if (!name[0]) continue;
        }
        pf_printf("Password: ");
        // The pass phrase is read without echo where the input is a terminal.
        int options = pf_ioctl(STD_IN, FIOGETOPTIONS, 0);
        bool tty = options != ERROR;
        if (tty) pf_ioctl(STD_IN, FIOSETOPTIONS, options & ~OPT_ECHO);
        bool got = readLine(pass, sizeof pass);
        if (tty) pf_ioctl(STD_IN, FIOSETOPTIONS, options);
        pf_printf("\n");
        if (!got) {
            wipe(pass, sizeof pass);
            return ERROR;
        }
        STATUS ok = loginUserVerify(name, pass);
        wipe(pass, sizeof pass);
        if (ok == OK) return OK;
        pf_printf("Login incorrect\n");
        loginFailDelay();
    }
}

}  // extern "C"
