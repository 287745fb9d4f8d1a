// The image container header: build, check and take apart.
#include "mgmt/imgHdr.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "core/crcLib.h"

namespace {

// Builds and reads a fixed 256-byte text header whose numbers are eight lower-case hexadecimal
// digits and whose texts are blank-padded. Building writes the fields and closes with a CRC over
// the bytes before it. Checking recomputes that CRC first and takes the fields out only when CRC,
// magic and length all pass. No state is kept between calls.
const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Copies text into a blank-padded field of width bytes.
void field(char* at, const char* text, int width) {
    int n = text ? (int)strnlen(text, (size_t)width) : 0;
    memcpy(at, text, (size_t)n);
    memset(at + n, ' ', (size_t)(width - n));
}

// Works from the right, low digit last, with leading zeros and no terminator: 0x1A2 becomes
// 000001a2.
void hex8(char* at, UINT32 v) {
    static const char digits[] = "0123456789abcdef";
    for (int k = 7; k >= 0; k--, v >>= 4) at[k] = digits[v & 15];
}

// A hexadecimal digit's value, -1 for another character.
int digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isHex8(const char* at) {
    for (int k = 0; k < 8; k++)
        if (digit(at[k]) < 0) return false;
    return true;
}

// Run isHex8 first: a -1 from digit would set every bit of v.
UINT32 hexValue(const char* at) {
    UINT32 v = 0;
    for (int k = 0; k < 8; k++) v = v << 4 | (UINT32)digit(at[k]);
    return v;
}

// out needs width + 1 bytes; blanks inside the text stay.
void text(char* out, const char* at, int width) {
    int n = stripSpace(at, width);
    memcpy(out, at, (size_t)n);
    out[n] = '\0';
}

}  // namespace

extern "C" {

int stripSpace(const char* buf, int n) {
    if (!buf || n <= 0) return 0;
    while (n > 0 && buf[n - 1] == ' ') n--;
    return n;
}

void imgHdrDate(char* buf, long when) {
    time_t t = (time_t)when;
    struct tm tm;
    // A time gmtime_r cannot convert comes out as 00Jan1900:000000.
    if (!gmtime_r(&t, &tm)) memset(&tm, 0, sizeof tm);
    char tmp[48];
    snprintf(tmp, sizeof tmp, "%02d%s%04d:%02d%02d%02d", tm.tm_mday, kMonths[tm.tm_mon % 12], (tm.tm_year + 1900) % 10000,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
    memcpy(buf, tmp, IMG_DATE_LEN);
}

void imgHdrBuild(char* hdr, const char* type, UINT32 length, UINT32 payloadCrc, const char* name, const char* date,
                 const char* location) {
    memset(hdr, ' ', IMG_HDR_SIZE);
    field(hdr + IMG_OFF_MAGIC, IMG_HDR_MAGIC, 8);
    field(hdr + IMG_OFF_TYPE, type, 8);
    hex8(hdr + IMG_OFF_LENGTH, length);
    hex8(hdr + IMG_OFF_PCRC, payloadCrc);
    field(hdr + IMG_OFF_NAME, name, IMG_NAME_MAX);
    field(hdr + IMG_OFF_DATE, date, IMG_DATE_LEN);
    field(hdr + IMG_OFF_LOCATION, location, IMG_LOCATION_MAX);
    // Must come last, because the CRC covers the 248 bytes before it.
    hex8(hdr + IMG_OFF_HCRC, ccitt32_updcrc(0, hdr, IMG_OFF_HCRC));
}

// f may be null for a check alone, and is written only when the result is IMG_HDR_OK. Type and
// date keep their trailing blanks.
int imgHdrCheck(const char* hdr, ImageFields* f) {
    char crc[8];
    hex8(crc, ccitt32_updcrc(0, hdr, IMG_OFF_HCRC));
    // Compared as text: upper-case digits fail.
    if (memcmp(crc, hdr + IMG_OFF_HCRC, 8) != 0) return IMG_HDR_BAD_CRC;
    if (memcmp(hdr + IMG_OFF_MAGIC, IMG_HDR_MAGIC, 8) != 0) return IMG_HDR_BAD_MAGIC;
    if (!isHex8(hdr + IMG_OFF_LENGTH)) return IMG_HDR_BAD_FIELD;
    if (f) {
        memcpy(f->type, hdr + IMG_OFF_TYPE, 8);
        f->type[8] = '\0';
        f->length = hexValue(hdr + IMG_OFF_LENGTH);
        memcpy(f->payloadCrc, hdr + IMG_OFF_PCRC, 8);
        f->payloadCrc[8] = '\0';
        text(f->name, hdr + IMG_OFF_NAME, IMG_NAME_MAX);
        memcpy(f->date, hdr + IMG_OFF_DATE, IMG_DATE_LEN);
        f->date[IMG_DATE_LEN] = '\0';
        text(f->location, hdr + IMG_OFF_LOCATION, IMG_LOCATION_MAX);
    }
    return IMG_HDR_OK;
}

// A length of 300 leaves 44 over and needs 212; 0 and 256 need none.
UINT32 imgPadLength(UINT32 length) { return length % IMG_HDR_SIZE ? IMG_HDR_SIZE - length % IMG_HDR_SIZE : 0; }

}  // extern "C"
