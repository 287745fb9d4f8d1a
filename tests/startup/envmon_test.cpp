// The environment monitor over a bus of table-driven readings: channel
// states and events, the summaries and the error LED, a failing read, the
// measured fan, and the texts of the shows and the SNMP rows.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>

#include "board/bnx.h"
#include "board/envmon.h"
#include "board/i2cDrv.h"
#include "fixture.h"

namespace {

// The two monitors: a byte per chip and register; reads of the failing
// registers fail.
std::map<std::pair<int, int>, int> readings;
std::set<std::pair<int, int>> failing;

int fakeRead(int addr, int reg, UINT8* buf, int n) {
    if (failing.count({addr, reg}) || n != 1) return -1;
    *buf = (UINT8)readings[{addr, reg}];
    return 0;
}
int fakeWrite(int, int, UINT8*, int) { return 0; }

class EnvMon : public startup::EventTest {
   protected:
    void SetUp() override {
        EventTest::SetUp();
        startEvents({15, 13});
        readings = {
            {{0x2E, 0x27}, 30},  {{0x2C, 0x20}, 30},  {{0x2C, 0x26}, 40},  {{0x2C, 0x23}, 192},
            {{0x2C, 0x24}, 190}, {{0x2E, 0x25}, 178}, {{0x2C, 0x21}, 234}, {{0x2E, 0x21}, 234},
            {{0x2C, 0x47}, 0x10}, {{0x2C, 0x28}, 125},
        };
        failing.clear();
        i2cRoutines.read = fakeRead;  // the bus's transfers, as a driver installs them
        i2cRoutines.write = fakeWrite;
        led1_set = 0;
        startup::printed([] { envInitialize(); });  // no vital product data: the fan is not measured
    }
    // One sample with channel's reading changed; the events it posted.
    std::vector<Seen> sample(int channel, int value, int expect = 0) {
        readings[{envChDb[channel].chip, envChDb[channel].reg}] = value;
        seen().clear();
        EXPECT_EQ(envSampleAll(), expect);
        deliver();
        return seen();
    }
    static std::vector<std::vector<int>> codes(const std::vector<Seen>& v) {
        std::vector<std::vector<int>> out;
        for (const Seen& s : v)
            if (s.evClass == 15) out.push_back({s.code, (int)s.words[0], (int)s.words[1], (int)s.words[2]});
        return out;
    }
};

using Ev = std::vector<std::vector<int>>;

TEST_F(EnvMon, StatesAndEventsFromReadings) {
    // The first sample moves every channel to its state without an event.
    EXPECT_EQ(codes(sample(0, 30)), Ev{});
    for (int k = 0; k < ENV_CHANNELS; k++)
        if (k != 3) {
            EXPECT_EQ(envChDb[k].state, ENV_NOMINAL) << k;
        }
    EXPECT_EQ(envAllTmpState, ENV_NOMINAL);
    EXPECT_EQ(envAllPwrState, ENV_NOMINAL);
    EXPECT_FALSE(led1_set & LED_ERROR);

    const struct {
        int channel, value;
        Ev events;
        int tmp, pwr;
        bool led;
    } steps[] = {
        {0, 47, {{62, 0, 2, 3}}, ENV_WARNING, ENV_NOMINAL, true},
        {0, 51, {{63, 0, 3, 4}}, ENV_ALARM, ENV_NOMINAL, true},
        {0, 30, {{61, 0, 0, 0}}, ENV_NOMINAL, ENV_NOMINAL, false},
        {5, 171, {{60, 5, 2, 4}}, ENV_NOMINAL, ENV_ALARM, true},
        {5, 209, {{59, 5, 4, 3}}, ENV_NOMINAL, ENV_WARNING, true},
        {5, 190, {{58, 0, 0, 0}}, ENV_NOMINAL, ENV_NOMINAL, false},
        {0, 0xF6, {{63, 0, 2, 4}}, ENV_ALARM, ENV_NOMINAL, true},  // -10 degrees
        {2, 81, {{64, 2, 2, 3}}, ENV_ALARM, ENV_NOMINAL, true},   // the first one not Nominal counts
        {1, 99, {}, ENV_ALARM, ENV_NOMINAL, true},                  // the outlet is always Nominal
    };
    for (const auto& s : steps) {
        EXPECT_EQ(codes(sample(s.channel, s.value)), s.events) << s.channel << " = " << s.value;
        EXPECT_EQ(envAllTmpState, s.tmp) << s.channel << " = " << s.value;
        EXPECT_EQ(envAllPwrState, s.pwr) << s.channel << " = " << s.value;
        EXPECT_EQ((led1_set & LED_ERROR) != 0, s.led) << s.channel << " = " << s.value;
    }
    EXPECT_EQ(envChDb[0].lastRaw, -10);
    EXPECT_EQ(envChDb[1].state, ENV_NOMINAL);
}

TEST_F(EnvMon, FailingReadKeepsThatChannelAndJudgesTheOthers) {
    sample(0, 30);
    failing.insert({0x2C, 0x23});  // +5 V
    readings[{0x2C, 0x24}] = 171;  // +12 V to ALARM in the same sample
    EXPECT_EQ(codes(sample(6, 160, -1)), (Ev{{60, 5, 2, 4}, {60, 6, 2, 4}}));
    EXPECT_EQ(envChDb[4].state, ENV_NOMINAL);  // kept
    EXPECT_EQ(envChDb[5].state, ENV_ALARM);
    EXPECT_EQ(envAllPwrState, ENV_ALARM);
    EXPECT_TRUE(led1_set & LED_ERROR);
    failing.clear();
    readings[{0x2C, 0x24}] = 190;
    EXPECT_EQ(codes(sample(6, 178)), (Ev{{58, 0, 0, 0}}));
    EXPECT_FALSE(led1_set & LED_ERROR);
}

TEST_F(EnvMon, MeasuredFanFromNominalSpeed) {
    // The measurement as a nominal speed of 3000 RPM and a divisor of 4 set it up.
    EnvChannel* fan = &envChDb[ENV_FAN];
    fan->reg = 0x28;
    fan->mask = 255;
    fan->unit = "RPM";
    fan->scale = 1350000 / 4;
    fan->warnLow = 3000 * 88 / 100;
    fan->warnHigh = -1;
    fan->alarmLow = 3000 * 82 / 100;
    fan->alarmHigh = fan->warnLow;
    nominalRPM = 3000;
    disable_fan_reading = 0;
    sample(0, 30);
    EXPECT_EQ(fan->state, ENV_NOMINAL);  // 2700 RPM
    EXPECT_EQ(codes(sample(ENV_FAN, 132)), (Ev{{67, 9, 2, 3}}));  // 2556 RPM
    EXPECT_EQ(codes(sample(ENV_FAN, 141)), (Ev{{68, 9, 3, 4}}));  // 2393 RPM
    EXPECT_EQ(codes(sample(ENV_FAN, 125)), (Ev{{66, 9, 4, 2}}));
    // A count of 0 (a stopped fan) is 0 RPM, not a division by zero.
    EXPECT_EQ(codes(sample(ENV_FAN, 0)), (Ev{{68, 9, 2, 4}}));
    char text[32] = "";
    envValueLabel(fan, 0, text, 1, 1);
    EXPECT_STREQ(text, "0 RPM");
    envValueLabel(fan, 125, text, 1, 1);
    EXPECT_STREQ(text, "2700 RPM");
    std::string range = startup::printed([] { envChRangeShow(ENV_FAN); });
    EXPECT_EQ(range, "Fan (RPM):\n\tNominal: 3000\n\tWarning: 2460 < N <= 2640\n\tAlarm:   N <= 2460\n\n");
}

TEST_F(EnvMon, ShowsTextsAndRows) {
    sample(0, 47);
    char text[128];
    envValueLabel(&envChDb[4], 192, text, 1, 1);
    EXPECT_STREQ(text, "4.99 V");
    envValueLabel(&envChDb[4], 192, text, 0, 1);
    EXPECT_STREQ(text, "4.99");
    strcpy(text, "kept");
    EXPECT_EQ(envValueLabel(&envChDb[4], -1, text, 1, 1), -1);
    EXPECT_STREQ(text, "kept");
    envEventLabel(text, 0, ENV_NOMINAL, ENV_WARNING);
    EXPECT_STREQ(text, "Air Inlet Temp State Changed: Nominal to Warning, 47 C");
    envHealthLabel(text, 0, ENV_WARNING);
    EXPECT_STREQ(text, "Air Inlet Temp State is Warning, 47 C");

    std::string show = startup::printed([] { envMonShow(); });
    EXPECT_EQ(show.rfind("Description                    State        Value\n"
                         "--------------------------------------------------------\n"
                         "Air Inlet Temp                 Warning      47 C\n"
                         "IO Processor Temp              Nominal      40 C\n"
                         "Input Power: +5 Volts          Nominal      4.99 V\n",
                         0),
              0u)
        << show;
    EXPECT_EQ(show.find("Air Outlet Temp"), std::string::npos);  // hidden
    EXPECT_EQ(show.find("Internl B Temp"), std::string::npos);
    EXPECT_EQ(show.find("Fan"), std::string::npos);              // not measured
    EXPECT_NE(show.find("All Power                      Nominal     \nAll Temp.                      Warning     \n"
                        "Sample Count                                2\n"),
              std::string::npos)
        << show;

    std::string range = startup::printed([] { envChRangeShow(4); });
    EXPECT_EQ(range,
              "Input Power: +5 Volts (V):\n\tNominal: 4.83 to 5.20  \n"
              "\tWarning: 4.75 <= N < 4.83 or 5.20 < N <= 5.25  \n\tAlarm:   N < 4.75 or N > 5.25\n\n");
    EXPECT_EQ(startup::printed([] { envChRangeShow(ENV_FAN); }), "Fan :\nNominal: 1;  Alarm: 0\n\n");

    EnvDataRow row;
    ASSERT_EQ(envDataSnmpGet(&row, 1, 0), 0);
    EXPECT_EQ(row.index, 1);
    EXPECT_STREQ(row.name, "Air Inlet Temp");
    EXPECT_STREQ(row.nominalLow, "5");
    EXPECT_STREQ(row.warningHigh, "50");
    EXPECT_STREQ(row.value, "47");
    EXPECT_STREQ(row.status, "Warning");
    EXPECT_STREQ(row.unit, "C");
    ASSERT_EQ(envDataSnmpGet(&row, 1, 1), 0);  // the row after 1
    EXPECT_EQ(row.index, 2);
    EXPECT_STREQ(row.value, "");  // the outlet's value is hidden
    ASSERT_EQ(envDataSnmpGet(&row, 10, 0), 0);
    EXPECT_STREQ(row.unit, "");  // the fan, not measured
    EXPECT_EQ(envDataSnmpGet(&row, 10, 1), -1);
    EXPECT_EQ(envDataSnmpGet(&row, 0, 0), -1);
}

TEST_F(EnvMon, HealthEventsAndPowerLed) {
    sample(0, 47);
    sample(5, 171);
    seen().clear();
    envHealthCheck();
    deliver();
    std::vector<std::vector<int>> health;
    for (const Seen& s : seen())
        if (s.evClass == 13) health.push_back({s.code, (int)s.words[0], (int)s.words[1]});
    EXPECT_EQ(health, (std::vector<std::vector<int>>{{114, 0, 3}, {113, 5, 4}}));
    led_off(LED_POWER);
    envAllPwrCheck();  // supplies in ALARM: toggled
    EXPECT_TRUE(ledState(LED_POWER));
    envAllPwrCheck();
    EXPECT_FALSE(ledState(LED_POWER));
    sample(5, 190);
    envAllPwrCheck();  // fine again: on
    EXPECT_TRUE(ledState(LED_POWER));
    envAllPwrCheck();
    EXPECT_TRUE(ledState(LED_POWER));
}

}  // namespace
