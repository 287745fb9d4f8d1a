// The login library: the table of users with their encrypted pass phrases,
// verification, and the login prompt that the shell's login hook and the
// network servers use. Pass phrases are kept only as salted SHA-256 crypt
// hashes ("$5$salt$hash"), never in the clear.
#pragma once

#include "pf/status.h"
#include "pf/types.h"

#define MAX_LOGIN_NAME_LEN 80    // longest user name
#define MAX_LOGIN_PASSWD_LEN 40  // longest clear pass phrase loginDefaultEncrypt takes
#define MIN_LOGIN_PASSWD_LEN 8   // shortest
#define LOGIN_ENCRYPTED_LEN 127  // longest encrypted text kept; out buffers hold 128 bytes

#define S_loginLib_UNKNOWN_USER (M_loginLib | 1)
#define S_loginLib_USER_ALREADY_EXISTS (M_loginLib | 2)
#define S_loginLib_INVALID_PASSWORD (M_loginLib | 3)

PF_BEGIN_DECLS

// Empties the user table (first use creates it). Does not block.
void loginInit(void);
// The number of users in the table.
int loginUserCount(void);
// Adds a user with an already encrypted pass phrase (as loginDefaultEncrypt
// makes it). 0, or -1 with S_loginLib_USER_ALREADY_EXISTS or EINVAL.
STATUS loginUserAdd(char* name, char* passwd);
// Removes a user when passwd (clear text) is that user's pass phrase.
// 0, or -1 with S_loginLib_UNKNOWN_USER / S_loginLib_INVALID_PASSWORD.
STATUS loginUserDelete(char* name, char* passwd);
// 0 when passwd (clear text) is the user's pass phrase; else -1 with
// S_loginLib_UNKNOWN_USER or S_loginLib_INVALID_PASSWORD.
STATUS loginUserVerify(char* name, char* passwd);
// Lists the user names (never the pass phrases).
void loginUserShow(void);

// Encrypts a clear pass phrase of MIN_LOGIN_PASSWD_LEN to MAX_LOGIN_PASSWD_LEN
// characters into out (at least LOGIN_ENCRYPTED_LEN + 1 bytes), with a fresh
// random salt: two encryptions of one phrase differ. 0, or -1 with
// S_loginLib_INVALID_PASSWORD.
STATUS loginDefaultEncrypt(char* in, char* out);
// 0 when the clear pass phrase in matches the encrypted text (from
// loginDefaultEncrypt, or from an installed routine), else -1 with
// S_loginLib_INVALID_PASSWORD. Use this, not a comparison of two
// encryptions, to check a phrase against a stored one.
STATUS loginEncryptVerify(char* in, char* encrypted);
// Installs another encryption routine rtn(in, out) (var is kept for it); NULL
// restores the default. A routine installed here must give one phrase the
// same text every time: phrases are then checked by comparing encryptions.
STATUS loginEncryptInstall(FUNCPTR rtn, int var);

// Sets the text asked for the user name (default "login: ").
void loginStringSet(char* newString);
// Asks for user name (unless userName is given) and pass phrase on the
// calling task's standard input and output, the pass phrase without echo,
// until a pair verifies. Blocks. 0 on success, -1 when the input ends.
STATUS loginPrompt(char* userName);
// Waits after a failed login, as login programs do, so that pass phrases
// cannot be tried at speed: loginFailDelayMs of host time (a setting; 0 for
// none), with the processor free for other tasks. Every login path calls it.
extern int loginFailDelayMs;
void loginFailDelay(void);

// SHA-256 crypt: key with the setting "$5$[rounds=N$]salt[$...]" into out
// (at least LOGIN_ENCRYPTED_LEN + 1 bytes). 0, or -1 with EINVAL.
int loginSha256Crypt(const char* key, const char* setting, char* out);
// SHA-256 of n bytes.
void loginSha256(const void* data, size_t n, unsigned char digest[32]);

PF_END_DECLS
