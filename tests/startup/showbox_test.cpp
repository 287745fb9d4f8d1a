// The rear-panel picture for two layouts of controllers.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "board/showbox.h"
#include "fixture.h"
#include "scsi/scsiinit.h"

namespace {

// The layout under test: media codes of Fibre Channel controllers 0 and 1
// (-1 none fitted), I/O board types of SCSI channels 1 to 4 (-1 none).
int fcMedia[2];
int scsiBoard[5];

std::vector<std::string> rowsOf(const std::string& text) {
    std::vector<std::string> rows;
    std::stringstream ss(text);
    for (std::string line; std::getline(ss, line);) rows.push_back(line);
    return rows;
}

// The SCSI channels 1 to 4 whose I/O board kind is not -1 have a controller.
void boardsFitted() {
    for (int chan = 1; chan <= 4; chan++) scsiCtrlArray[chan] = scsiBoard[chan] >= 0 ? &scsiBoard[chan] : nullptr;
}

}  // namespace

extern "C" {
FcCtrl* __wrap_fcCtrlGet(int index) {
    return (index == 0 || index == 1) && fcMedia[index] >= 0 ? reinterpret_cast<FcCtrl*>(&fcMedia[index]) : nullptr;
}
int fcCtrlMediaCode(void* ctrl) { return *(int*)ctrl; }
int scsiCtrlIoBoardType(void* ctrl) { return *(int*)ctrl; }
}

TEST(ShowBox, TwoGbPortsAndLvdChannels) {
    ktest::AsTask self;
    fcMedia[0] = 14;
    fcMedia[1] = 20;
    int boards[5] = {0, 5, 5, 3, -1};
    std::copy(boards, boards + 5, scsiBoard);
    boardsFitted();
    std::string out = startup::printed([] { EXPECT_EQ(showBox(), 0); });
    std::vector<std::string> rows = rowsOf(out);
    ASSERT_GE(rows.size(), 18u) << out;
    EXPECT_EQ(rows[0], " Back  _________________________________________      ");
    EXPECT_EQ(rows[6], "  |        FC1                 FC2         |    |     ");
    EXPECT_EQ(rows[7], "  |       [SW-2]             [NoGBIC]      |    /     ");
    EXPECT_EQ(rows[9], "  |  [LVDT]    [LVDT]     [SE]             |  /       ");
    EXPECT_EQ(rows[11], "  |________________________________________|/  Front  ");
    // The legend: each line once, in the order first used, SCSI lines first.
    std::vector<std::string> legend(rows.begin() + 13, rows.end());
    std::vector<std::string> want = {
        " LVDT = SCSI Low Voltage Differential - Terminated",
        " SE = SCSI Single Ended",
        " SW-2 = Short Wave - Two GB",
        " NoGBIC = GBIC not present",
        "",
    };
    EXPECT_EQ(legend, want) << out;
    EXPECT_STREQ(fcMap[0], "SW-2");
    EXPECT_STREQ(fcMap[1], "NoGBIC");
    // The template stays as it was.
    EXPECT_EQ(std::string(sbBareBox).substr(7 * 55, 54), "  |                                        |    /     ");
}

TEST(ShowBox, UnknownMediaAndNoScsiBoards) {
    ktest::AsTask self;
    fcMedia[0] = 25;  // beyond the table: unknown
    fcMedia[1] = -1;
    for (int& b : scsiBoard) b = -1;
    boardsFitted();
    std::string out = startup::printed([] { showBox(); });
    std::vector<std::string> rows = rowsOf(out);
    ASSERT_GE(rows.size(), 14u);
    EXPECT_EQ(rows[7], "  |     [Unknown]                          |    /     ");
    EXPECT_EQ(rows[9], "  |                                        |  /       ");
    EXPECT_EQ(rows[13], " Unknown = Unknown Media");
    EXPECT_EQ(fcGetCable(0), 0);
    EXPECT_EQ(fcGetCable(1), -1);
    EXPECT_EQ(fcGetOptionType(1), nullptr);
    EXPECT_EQ(getFCType(3), nullptr);
    EXPECT_EQ(getScsiType(2), nullptr);
}

TEST(ShowBox, LegendAndCopyHelpers) {
    for (const char*& l : dynaLegend) l = nullptr;
    const char* lines[SB_LEGEND_MAX + 1];
    std::vector<std::string> texts;
    for (int k = 0; k <= SB_LEGEND_MAX; k++) texts.push_back("line " + std::to_string(k));
    for (int k = 0; k <= SB_LEGEND_MAX; k++) lines[k] = texts[k].c_str();
    for (int k = 0; k < SB_LEGEND_MAX; k++) EXPECT_EQ(plusDynaLegend(lines[k]), lines[k]);
    EXPECT_EQ(plusDynaLegend(lines[0]), nullptr);               // already there
    EXPECT_EQ(plusDynaLegend(lines[SB_LEGEND_MAX]), nullptr);  // full
    for (const char*& l : dynaLegend) l = nullptr;

    char dst[] = "abcdef";
    EXPECT_EQ(strins(dst, "XYZ", 2), dst);
    EXPECT_STREQ(dst, "XYcdef");
    EXPECT_EQ(strins(dst, "0123456789", 10), dst);  // stops at the end of dst
    EXPECT_STREQ(dst, "012345");
    const char* src = "x";
    EXPECT_EQ(strins(nullptr, src, 1), src);
    EXPECT_EQ(strins(dst, nullptr, 1), dst);
}
