// The image container's 256-byte ASCII header: building one, checking its
// magic and CRCs, and taking its fields apart. Pure formatting, no I/O, so
// the host's container tools share it with the loader.
#pragma once

#include "pf/types.h"

#define IMG_HDR_SIZE 256
#define IMG_HDR_MAGIC "QNVMGHDR"
#define IMG_TYPE_FILE "FILE_IMG"
#define IMG_NAME_MAX 32
#define IMG_DATE_LEN 16
#define IMG_LOCATION_MAX 40

// Field offsets and widths.
#define IMG_OFF_MAGIC 0
#define IMG_OFF_TYPE 8
#define IMG_OFF_LENGTH 16
#define IMG_OFF_PCRC 24
#define IMG_OFF_NAME 32
#define IMG_OFF_DATE 80
#define IMG_OFF_LOCATION 96
#define IMG_OFF_HCRC 248

// What a check of a header found.
#define IMG_HDR_OK 0
#define IMG_HDR_BAD_CRC 1    // header CRC text is not that of bytes 0..247
#define IMG_HDR_BAD_MAGIC 2  // CRC right, magic not "QNVMGHDR"
#define IMG_HDR_BAD_FIELD 3  // length not 8 hexadecimal digits

// The fields of a checked header, each text terminated and without its
// trailing blanks.
typedef struct ImageFields {
    char type[9];
    UINT32 length;
    char payloadCrc[9];
    char name[IMG_NAME_MAX + 1];
    char date[IMG_DATE_LEN + 1];
    char location[IMG_LOCATION_MAX + 1];
} ImageFields;

PF_BEGIN_DECLS

// The length of the first n characters of buf without their trailing blanks.
int stripSpace(const char* buf, int n);
// Fills a header: magic, type, length, payload CRC, name, date and location
// (each truncated to its field and blank-padded), the reserved fields blank,
// then the header CRC. Never fails.
void imgHdrBuild(char* hdr, const char* type, UINT32 length, UINT32 payloadCrc, const char* name, const char* date,
                 const char* location);
// Writes the 16 date characters DDMonYYYY:HHMMSS of a calendar time (UTC)
// into buf (no terminator).
void imgHdrDate(char* buf, long when);
// Checks a header (IMG_HDR_SIZE bytes) and, when fields is given, fills it.
// One of IMG_HDR_OK, IMG_HDR_BAD_CRC, IMG_HDR_BAD_MAGIC, IMG_HDR_BAD_FIELD.
int imgHdrCheck(const char* hdr, ImageFields* fields);
// The zero bytes that follow a payload of length bytes.
UINT32 imgPadLength(UINT32 length);

PF_END_DECLS
