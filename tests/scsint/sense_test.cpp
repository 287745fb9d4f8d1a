// Sense texts: exact rows, rows for any qualifier, unknown keys and codes.
#include <gtest/gtest.h>

#include <string>

#include "scsi/scsiSense.h"

namespace {

TEST(SenseText, KeysAndCodes) {
    struct {
        int key, asc, ascq;
        const char* text;
    } cases[] = {
        {5, 0x24, 0x00, "Illegal Request: Invalid Field in CDB"},
        {2, 0x04, 0x09, "Not Ready: LU Not Ready - Qualifier 09h"},
        {2, 0x04, 0x01, "Not Ready: LU Not Ready - Becoming Ready"},
        {9, 0x29, 0x00, "Unknown Key: ATTN: Power On or Reset"},
        {6, 0x23, 0x00, "Unit Attention: "},
        {0x0B, 0x08, 0x88, "Aborted Command: LU Communication - SCSI Status Failed"},
        {0x0B, 0x08, 0x99, "Aborted Command: LU Communication - Qualifier 99h"},
        {0x0D, 0x84, 0x02, "Volume Overflow: Cartridge magazie not present"},
        {3, 0x85, 0x04, "Medium Error: "},
        {17, 0x00, 0x00, "Unknown Key: No Additional Sense Information"},
        {0, 0xFF, 0xFF, "No Sense: "},
    };
    for (auto& c : cases) EXPECT_EQ(std::string(scsiGetSenseStr(c.key, c.asc, c.ascq, 0)), c.text);
    EXPECT_EQ(scsiGetSenseStr(1, 0, 0, 0), nnStr);
}

}  // namespace
