// SHA-256 and the SHA-256 crypt scheme ("$5$") that the login library keeps
// pass phrases in: salted, 5000 rounds unless the setting names others.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pf/login.h"

namespace {

struct Sha256 {
    uint32_t h[8];
    uint64_t len;  // bytes hashed
    unsigned char buf[64];
    size_t fill;
};

constexpr uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

inline uint32_t ror(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void shaInit(Sha256* c) {
    static const uint32_t init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    memcpy(c->h, init, sizeof init);
    c->len = 0;
    c->fill = 0;
}

void shaBlock(Sha256* c, const unsigned char* p) {
    uint32_t w[64];
    for (int i = 0; i < 16; i++)
        w[i] = (uint32_t)p[4 * i] << 24 | (uint32_t)p[4 * i + 1] << 16 | (uint32_t)p[4 * i + 2] << 8 |
               p[4 * i + 3];
    for (int i = 16; i < 64; i++) {
        uint32_t s0 = ror(w[i - 15], 7) ^ ror(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = ror(w[i - 2], 17) ^ ror(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = c->h[0], b = c->h[1], cc = c->h[2], d = c->h[3], e = c->h[4], f = c->h[5],
             g = c->h[6], h = c->h[7];
    for (int i = 0; i < 64; i++) {
        uint32_t s1 = ror(e, 6) ^ ror(e, 11) ^ ror(e, 25);
        uint32_t ch = (e & f) ^ (~e & g);
        uint32_t t1 = h + s1 + ch + kK[i] + w[i];
        uint32_t s0 = ror(a, 2) ^ ror(a, 13) ^ ror(a, 22);
        uint32_t maj = (a & b) ^ (a & cc) ^ (b & cc);
        uint32_t t2 = s0 + maj;
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = cc;
        cc = b;
        b = a;
        a = t1 + t2;
    }
    c->h[0] += a;
    c->h[1] += b;
    c->h[2] += cc;
    c->h[3] += d;
    c->h[4] += e;
    c->h[5] += f;
    c->h[6] += g;
    c->h[7] += h;
}

void shaUpdate(Sha256* c, const void* data, size_t n) {
    const unsigned char* p = (const unsigned char*)data;
    c->len += n;
    while (n > 0) {
        size_t take = 64 - c->fill < n ? 64 - c->fill : n;
        memcpy(c->buf + c->fill, p, take);
        c->fill += take;
        p += take;
        n -= take;
        if (c->fill == 64) {
            shaBlock(c, c->buf);
            c->fill = 0;
        }
    }
}

void shaFinal(Sha256* c, unsigned char out[32]) {
    uint64_t bits = c->len * 8;
    unsigned char pad = 0x80;
    shaUpdate(c, &pad, 1);
    unsigned char zero = 0;
    while (c->fill != 56) shaUpdate(c, &zero, 1);
    unsigned char lenBytes[8];
    for (int i = 0; i < 8; i++) lenBytes[i] = (unsigned char)(bits >> (56 - 8 * i));
    shaUpdate(c, lenBytes, 8);
    for (int i = 0; i < 8; i++) {
        out[4 * i] = (unsigned char)(c->h[i] >> 24);
        out[4 * i + 1] = (unsigned char)(c->h[i] >> 16);
        out[4 * i + 2] = (unsigned char)(c->h[i] >> 8);
        out[4 * i + 3] = (unsigned char)c->h[i];
    }
}

const char kItoa64[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

char* b64From24(char* out, unsigned b2, unsigned b1, unsigned b0, int n) {
    unsigned w = (b2 << 16) | (b1 << 8) | b0;
    while (n-- > 0) {
        *out++ = kItoa64[w & 0x3f];
        w >>= 6;
    }
    return out;
}

constexpr unsigned kDefaultRounds = 5000;
constexpr unsigned kMinRounds = 1000;
constexpr unsigned kMaxRounds = 999999999;
constexpr size_t kMaxSalt = 16;

}  // namespace

extern "C" {

void loginSha256(const void* data, size_t n, unsigned char digest[32]) {
    Sha256 c;
    shaInit(&c);
    shaUpdate(&c, data, n);
    shaFinal(&c, digest);
}

int loginSha256Crypt(const char* key, const char* setting, char* out) {
    if (!key || !setting || !out || strncmp(setting, "$5$", 3) != 0) {
        errno = EINVAL;
        return -1;
    }
    const char* s = setting + 3;
    unsigned rounds = kDefaultRounds;
    bool customRounds = false;
    if (strncmp(s, "rounds=", 7) == 0) {
        char* end;
        unsigned long r = strtoul(s + 7, &end, 10);
        if (*end != '$' || end == s + 7) {
            errno = EINVAL;
            return -1;
        }
        rounds = r < kMinRounds ? kMinRounds : r > kMaxRounds ? kMaxRounds : (unsigned)r;
        customRounds = true;
        s = end + 1;
    }
    size_t saltLen = strcspn(s, "$");
    if (saltLen > kMaxSalt) saltLen = kMaxSalt;
    const char* salt = s;
    size_t keyLen = strlen(key);

    unsigned char a[32], b[32], dp[32], ds[32], c[32];
    Sha256 ctx;
    shaInit(&ctx);
    shaUpdate(&ctx, key, keyLen);
    shaUpdate(&ctx, salt, saltLen);
    shaUpdate(&ctx, key, keyLen);
    shaFinal(&ctx, b);

    shaInit(&ctx);
    shaUpdate(&ctx, key, keyLen);
    shaUpdate(&ctx, salt, saltLen);
    size_t n;
    for (n = keyLen; n > 32; n -= 32) shaUpdate(&ctx, b, 32);
    shaUpdate(&ctx, b, n);
    for (n = keyLen; n > 0; n >>= 1) {
        if (n & 1) shaUpdate(&ctx, b, 32);
        else shaUpdate(&ctx, key, keyLen);
    }
    shaFinal(&ctx, a);

    shaInit(&ctx);
    for (n = 0; n < keyLen; n++) shaUpdate(&ctx, key, keyLen);
    shaFinal(&ctx, dp);
    unsigned char* p = (unsigned char*)malloc(keyLen + 1);
    if (!p) {
        errno = ENOMEM;
        return -1;
    }
    for (n = 0; n + 32 <= keyLen; n += 32) memcpy(p + n, dp, 32);
    memcpy(p + n, dp, keyLen - n);

    shaInit(&ctx);
    for (n = 0; n < 16u + a[0]; n++) shaUpdate(&ctx, salt, saltLen);
    shaFinal(&ctx, ds);
    unsigned char sBytes[kMaxSalt];
    memcpy(sBytes, ds, saltLen);

    memcpy(c, a, 32);
    for (unsigned i = 0; i < rounds; i++) {
        shaInit(&ctx);
        if (i & 1) shaUpdate(&ctx, p, keyLen);
        else shaUpdate(&ctx, c, 32);
        if (i % 3) shaUpdate(&ctx, sBytes, saltLen);
        if (i % 7) shaUpdate(&ctx, p, keyLen);
        if (i & 1) shaUpdate(&ctx, c, 32);
        else shaUpdate(&ctx, p, keyLen);
        shaFinal(&ctx, c);
    }
    memset(p, 0, keyLen);
    free(p);

    char* o = out;
    if (customRounds) o += sprintf(o, "$5$rounds=%u$", rounds);
    else o += sprintf(o, "$5$");
    memcpy(o, salt, saltLen);
    o += saltLen;
    *o++ = '$';
    static const int order[10][3] = {{0, 10, 20}, {21, 1, 11}, {12, 22, 2}, {3, 13, 23}, {24, 4, 14},
                                     {15, 25, 5}, {6, 16, 26}, {27, 7, 17}, {18, 28, 8}, {9, 19, 29}};
    for (const auto& t : order) o = b64From24(o, c[t[0]], c[t[1]], c[t[2]], 4);
    o = b64From24(o, 0, c[31], c[30], 3);
    *o = 0;
    memset(a, 0, sizeof a);
    memset(b, 0, sizeof b);
    memset(c, 0, sizeof c);
    memset(dp, 0, sizeof dp);
    return 0;
}

}  // extern "C"
