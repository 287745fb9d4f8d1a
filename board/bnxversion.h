// Versions and banners: the firmware label compiled into the image and the
// revision words parsed from it, the version lines and commands, the
// start-up banner, and the version labels of the other programs in flash.
#pragma once

#include "pf/types.h"

#define BNX_VERSION_LEN 16  // a found version label with its terminator

PF_BEGIN_DECLS

// "$Name: " followed by the version tags, newest first, and " $"; a tag is
// a build-type letter, two major, two minor and up to four sub-version digits.
extern const char* bnx_label;
// Revision words from the first tag (binary-coded decimal): set before the
// kernel starts by setBnxVersion.
extern int fware_varient;
extern int fware_maj_rev;
extern int fware_min_rev;
extern int fware_sub_rev;
extern int fware_xrev;
// Settings of the build shown in the version line, and the notice lines of
// the banner.
extern const char* bnxCreationDate;
extern const char* bnxBuildHost;  // "on <host>"
extern const char* bnxBuilder;    // "by <builder>"
extern const char* bnxNotice;
extern const char* bnxPlatformNotice;
// The banner's pictures: 11 rows of 21 characters.
extern const char* const logo[11];
extern const char* const logoP[11];

void setBnxVersion(void);
// Product line with the build type's text and "\n".
void bnxVersion1(void);
// "Version %04x... Built <date> <host> <builder>\n".
void bnxVersion2(void);
// A blank line, the product line and the version line; returns fware_xrev.
int bnxVersion(void);
// Shell: bnxVersion and the platform's versions; returns fware_xrev.
int version(void);
// The start-up banner.
void printLogo(void);
// The first "$Name: " label in [buf, buf + len - 6) that is not the format
// itself, into out (NULL: 16 bytes allocated, freed again when none is
// found); out, or "Not Available".
char* getEmbeddedVersion(char* buf, int len, char* out);
// The labels of the power-on self test and the two boot ROMs in flash, each
// in a static buffer of its own, or "Not Available". They hold the flash
// mutex while they read.
char* getVersionPost(void);
char* getVersionBootrom(void);
char* getVersionAltBootrom(void);
// Shell: bnxVersion and the three labels; returns 0.
int showVersions(void);

// The product type of the router-wide options, which the banner shows; the
// image's own one replaces this default, which prints an empty line.
int showProductType(void);

PF_END_DECLS
