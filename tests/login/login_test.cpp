// The login library: SHA-256 and SHA-256 crypt against published vectors,
// the user table and the prompt.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

#include "pf/login.h"
#include "support/ktest.h"

namespace {

std::string hex(const unsigned char* d, int n) {
    std::string s;
    char b[3];
    for (int i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", d[i]);
        s += b;
    }
    return s;
}

TEST(Sha256, PublishedVectors) {
    struct Case {
        std::string in;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        unsigned char d[32];
        loginSha256(c.in.data(), c.in.size(), d);
        EXPECT_EQ(c.digest, hex(d, 32)) << c.in.size();
    }
}

TEST(Sha256Crypt, PublishedVectors) {
    struct Case {
        const char* setting;
        const char* key;
        const char* result;
    } cases[] = {
        {"$5$saltstring", "Hello world!", "$5$saltstring$5B8vYYiY.CVt1RlTTf8KbXBH3hsxY/GNooZaBBGWEc5"},
        {"$5$rounds=10000$saltstringsaltstring", "Hello world!",
         "$5$rounds=10000$saltstringsaltst$3xv.VbSHBb41AL9AvLeujZkZRBAwqFMz2.opqey6IcA"},
        {"$5$rounds=5000$toolongsaltstring", "This is just a test",
         "$5$rounds=5000$toolongsaltstrin$Un/5jzAHMgOGZ5.mWJpuVolil07guHPvOW8mGRcvxa5"},
        {"$5$rounds=1400$anotherlongsaltstring",
         "a very much longer text to encrypt.  This one even stretches over morethan one line.",
         "$5$rounds=1400$anotherlongsalts$Rx.j8H.h8HjEDGomFU8bDkXm3XIUnzyxf12oP84Bnq1"},
        {"$5$rounds=77777$short", "we have a short salt string but not a short password",
         "$5$rounds=77777$short$JiO1O3ZpDAxGJeaDIuqCoEFysAe1mZNJRs3pw0KQRd/"},
        {"$5$rounds=10$roundstoolow", "the minimum number is still observed",
         "$5$rounds=1000$roundstoolow$yfvwcWrQ8l/K0DAWyuPMDNHpIVlTQebY9l/gL972bIC"},
    };
    for (const Case& c : cases) {
        char out[LOGIN_ENCRYPTED_LEN + 1];
        ASSERT_EQ(0, loginSha256Crypt(c.key, c.setting, out)) << c.setting;
        EXPECT_STREQ(c.result, out) << c.setting;
        // The result is its own setting: encrypting again gives it back.
        char again[LOGIN_ENCRYPTED_LEN + 1];
        ASSERT_EQ(0, loginSha256Crypt(c.key, out, again));
        EXPECT_STREQ(out, again);
    }
    char out[LOGIN_ENCRYPTED_LEN + 1];
    EXPECT_EQ(-1, loginSha256Crypt("x", "$1$md5salt", out));
    EXPECT_EQ(-1, loginSha256Crypt("x", "$5$rounds=abc$salt", out));
}

TEST(Login, EncryptionIsSaltedAndChecked) {
    char a[LOGIN_ENCRYPTED_LEN + 1], b[LOGIN_ENCRYPTED_LEN + 1];
    char phrase[] = "correct horse";
    ASSERT_EQ(OK, loginDefaultEncrypt(phrase, a));
    ASSERT_EQ(OK, loginDefaultEncrypt(phrase, b));
    EXPECT_STRNE(a, b);  // fresh salt each time
    EXPECT_EQ(0, strncmp(a, "$5$", 3));
    EXPECT_EQ(nullptr, strchr(a, ':'));  // fits a "name:phrase" line
    EXPECT_EQ(nullptr, strstr(a, phrase));
    EXPECT_EQ(OK, loginEncryptVerify(phrase, a));
    EXPECT_EQ(OK, loginEncryptVerify(phrase, b));
    char wrong[] = "correct horsf";
    errno = 0;
    EXPECT_EQ(ERROR, loginEncryptVerify(wrong, a));
    EXPECT_EQ(S_loginLib_INVALID_PASSWORD, errno);

    char shortPhrase[] = "7chars!";
    char longPhrase[] = "0123456789012345678901234567890123456789X";  // 41
    char eight[] = "8chars!!";
    EXPECT_EQ(ERROR, loginDefaultEncrypt(shortPhrase, a));
    EXPECT_EQ(ERROR, loginDefaultEncrypt(longPhrase, a));
    EXPECT_EQ(OK, loginDefaultEncrypt(eight, a));
    longPhrase[40] = 0;
    EXPECT_EQ(OK, loginDefaultEncrypt(longPhrase, a));
}

TEST(Login, UserTableVerifyAddDelete) {
    loginInit();
    char alice[] = "alice", bob[] = "bob", nobody[] = "nobody";
    char pa[] = "alice-phrase", pb[] = "bob-phrase!", bad[] = "not-it-at-all";
    char ea[LOGIN_ENCRYPTED_LEN + 1], eb[LOGIN_ENCRYPTED_LEN + 1];
    ASSERT_EQ(OK, loginDefaultEncrypt(pa, ea));
    ASSERT_EQ(OK, loginDefaultEncrypt(pb, eb));
    ASSERT_EQ(OK, loginUserAdd(alice, ea));
    ASSERT_EQ(OK, loginUserAdd(bob, eb));
    errno = 0;
    EXPECT_EQ(ERROR, loginUserAdd(alice, eb));
    EXPECT_EQ(S_loginLib_USER_ALREADY_EXISTS, errno);

    struct Case {
        char* name;
        char* phrase;
        STATUS st;
        int err;
    } cases[] = {
        {alice, pa, OK, 0},
        {bob, pb, OK, 0},
        {alice, pb, ERROR, S_loginLib_INVALID_PASSWORD},
        {bob, bad, ERROR, S_loginLib_INVALID_PASSWORD},
        {nobody, pa, ERROR, S_loginLib_UNKNOWN_USER},
    };
    for (const Case& c : cases) {
        errno = 0;
        EXPECT_EQ(c.st, loginUserVerify(c.name, c.phrase)) << c.name;
        if (c.st != OK) {
            EXPECT_EQ(c.err, errno) << c.name;
        }
    }

    testing::internal::CaptureStdout();
    loginUserShow();
    std::string shown = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, shown.find("alice"));
    EXPECT_EQ(std::string::npos, shown.find("$5$"));

    EXPECT_EQ(ERROR, loginUserDelete(alice, pb));
    EXPECT_EQ(OK, loginUserVerify(alice, pa));
    EXPECT_EQ(OK, loginUserDelete(alice, pa));
    errno = 0;
    EXPECT_EQ(ERROR, loginUserVerify(alice, pa));
    EXPECT_EQ(S_loginLib_UNKNOWN_USER, errno);
    EXPECT_EQ(OK, loginUserVerify(bob, pb));
}

// Feeds the calling process's standard input from a pipe.
struct StdinFeed {
    int saved;
    explicit StdinFeed(const std::string& text) {
        int fds[2];
        EXPECT_EQ(0, pipe(fds));
        EXPECT_EQ((ssize_t)text.size(), write(fds[1], text.data(), text.size()));
        close(fds[1]);
        saved = dup(0);
        dup2(fds[0], 0);
        close(fds[0]);
    }
    ~StdinFeed() {
        dup2(saved, 0);
        close(saved);
    }
};

TEST(Login, PromptAsksUntilAPairVerifies) {
    ktest::AsTask self;
    loginInit();
    char name[] = "operator", phrase[] = "s3cret-phrase";
    char enc[LOGIN_ENCRYPTED_LEN + 1];
    ASSERT_EQ(OK, loginDefaultEncrypt(phrase, enc));
    ASSERT_EQ(OK, loginUserAdd(name, enc));
    char prompt[] = "login : ";
    loginStringSet(prompt);
    {
        StdinFeed in("operator\nwrong-phrase\n\noperator\ns3cret-phrase\n");
        testing::internal::CaptureStdout();
        EXPECT_EQ(OK, loginPrompt(nullptr));
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(std::string::npos, out.find("login : "));
        EXPECT_NE(std::string::npos, out.find("Password: "));
        EXPECT_NE(std::string::npos, out.find("Login incorrect"));
        EXPECT_EQ(std::string::npos, out.find("s3cret"));
    }
    {
        StdinFeed in("operator\nwrong-phrase\n");
        testing::internal::CaptureStdout();
        EXPECT_EQ(ERROR, loginPrompt(nullptr));  // the input ended
        testing::internal::GetCapturedStdout();
    }
    {
        StdinFeed in("s3cret-phrase\n");
        testing::internal::CaptureStdout();
        EXPECT_EQ(OK, loginPrompt(name));
        EXPECT_EQ(std::string::npos, testing::internal::GetCapturedStdout().find("login : "));
    }
}

}  // namespace
