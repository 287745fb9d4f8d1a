// The environment monitor.
#include "board/envmon.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "board/bnx.h"
#include "board/i2cDrv.h"
#include "board/sysvpd.h"
#include "core/csSrvc.h"
#include "pf/log.h"

extern "C" {

EnvChannel envChDb[ENV_CHANNELS] = {
    {0, "Air Inlet Temp", "C", 62, 63, 114, 0x2E, 0x27, 255, 1, 5, 45, 4, 50, 0, 0, 0},
    {1, "Air Outlet Temp", "C", 64, 65, 114, 0x2C, 0x20, 255, 1, 5, 50, 4, 55, 0, 0, 0},
    {2, "IO Processor Temp", "C", 64, 65, 114, 0x2C, 0x26, 255, 1, 5, 80, 4, 108, 0, 0, 0},
    {3, "Internl B Temp", "C", 64, 65, 0, 0x2C, 0x27, 255, 1, 5, 45, 4, 50, 0, 0, 0},
    {4, "Input Power: +5 Volts", "V", 59, 60, 113, 0x2C, 0x23, 255, 260, 186, 200, 183, 202, 0, 0, 0},
    {5, "Input Power: +12 Volts", "V", 59, 60, 113, 0x2C, 0x24, 255, 625, 176, 207, 172, 211, 0, 0, 0},
    {6, "Local Power: +2.5 Volts", "V", 59, 60, 113, 0x2E, 0x25, 255, 141, 172, 183, 168, 186, 0, 0, 0},
    {7, "Local Power: +3.3 Volts", "V", 59, 60, 113, 0x2C, 0x21, 255, 141, 227, 241, 222, 246, 0, 0, 0},
    {8, "Local Power: +3.3 Volts Aux", "V", 59, 60, 113, 0x2E, 0x21, 255, 141, 227, 241, 222, 246, 0, 0, 0},
    {9, "Fan", " ", 67, 68, 112, 0x2C, 0x47, 1, 1, 1, 1, 1, 1, 0, 0, 0},
};
const char* const envStateLabels[6] = {"Undefined", "Initialized", "Nominal", "Warning", "ALARM", "Failed"};
int envAllTmpState = ENV_UNDEFINED;
int envAllPwrState = ENV_UNDEFINED;
int envSampleCount = 0;
int envErrorLed = 0;
int disable_fan_reading = 1;
int envExhaustDisable = 1;
int envDebug = 2;
int nominalRPM = 0;
UINT32 envPCode = 0x00010140;
SEM_ID envMonMutex = nullptr;

}  // extern "C"

namespace {

constexpr int kEnvClass = 15;
constexpr int kHealthClass = 13;
constexpr UINT32 kHealthPCode = 0x000200F0;
constexpr int kCodeAllPowerNominal = 58;
constexpr int kCodeAllTempNominal = 61;
constexpr int kCodeFanNominal = 66;
constexpr int kLm87ChannelMode = 0x16;
constexpr int kLm87Config1 = 0x40;
constexpr int kLm87Fan1Count = 0x28;
constexpr int kVpdFanByte = 1302;
constexpr int kFanClock = 1350000;
const char kFanFile[] = "/ffs/fan/tach.txt";

bool fanMeasured() { return disable_fan_reading == 0; }

// The reading as a number in the channel's terms: temperatures signed, the
// fan's divisor bits while it is not measured, its speed when it is.
int valueOf(const EnvChannel* ch, int raw) {
    if (ch->channel == ENV_FAN && fanMeasured()) return raw > 0 ? ch->scale / raw : 0;
    return raw;
}

bool aboveOrNoLimit(int value, int high) { return high == -1 || value <= high; }

void postEnv(int code, int channel, int oldState, int newState) {
    CsEventMessage m;
    csEvInit(&m, envPCode, kEnvClass, code);
    csEvWordSet(&m, 0, (UINT32)channel);
    csEvWordSet(&m, 1, (UINT32)oldState);
    csEvWordSet(&m, 2, (UINT32)newState);
    csPostEvent(&m);
}

void postSummary(int code) {
    CsEventMessage m;
    csEvInit(&m, envPCode, kEnvClass, code);
    csPostEvent(&m);
}

// The state of the first channel in [first, last] that is not Nominal.
int summaryOf(int first, int last) {
    for (int k = first; k <= last; k++)
        if (envChDb[k].state != ENV_NOMINAL) return envChDb[k].state;
    return ENV_NOMINAL;
}

bool bad(int state) { return state == ENV_WARNING || state == ENV_ALARM; }

void newSummary(int* summary, int now, int nominalCode) {
    if (now == ENV_NOMINAL && bad(*summary)) postSummary(nominalCode);
    *summary = now;
}

// One channel's new reading; events for a change.
void judge(EnvChannel* ch, int raw) {
    ch->lastRaw = raw;
    int state;
    if (ch->channel == 1 || (ch->channel == ENV_FAN && disable_fan_reading))
        state = ENV_NOMINAL;
    else
        state = envValueTest(ch, raw);
    int old = ch->state;
    if (state == old) return;
    ch->prevState = old;
    ch->state = state;
    if (old < ENV_INITIALIZED || old > ENV_ALARM) return;
    if (state == ENV_WARNING)
        postEnv(ch->warnCode, ch->channel, old, state);
    else if (state == ENV_ALARM)
        postEnv(ch->alarmCode, ch->channel, old, state);
    else if (ch->channel == ENV_FAN && bad(old))
        postEnv(kCodeFanNominal, ch->channel, old, state);
}

// Text of a limit without unit, scaled (a measured fan's limits are speeds).
void limitText(EnvChannel* ch, int limit, char* buf) {
    if (ch->channel == ENV_FAN && fanMeasured())
        snprintf(buf, 32, "%d", limit);
    else
        envValueLabel(ch, limit, buf, 0, 1);
}

const char* stateName(int s) { return envStateLabels[s >= 0 && s <= ENV_FAILED ? s : ENV_UNDEFINED]; }

void showLine(int channel) {
    EnvChannel* ch = &envChDb[channel];
    char value[48] = "";
    envValueLabel(ch, ch->lastRaw, value, 1, 1);
    printf("%-30s %-12s %s\n", ch->label, stateName(ch->state), value);
}

}  // namespace

extern "C" {

int lm87Read(int chip, int reg, UINT8* buf, int count) {
    if (i2cRead(chip, reg, buf, count) != 0) {
        logMsg(" Read chip %02x register %02x failed\n", chip, reg);
        return -1;
    }
    return 0;
}

int lm87Set(int chip, int reg, UINT8* buf, int count) {
    if (i2cWrite(chip, reg, buf, count) != 0) {
        logMsg(" Set chip %02x register %02x failed\n", chip, reg);
        return -1;
    }
    return 0;
}

int lm87Initialize(int chip) {
    UINT8 v;
    if (chip == LM87_CHIP_A) {
        v = 4;
        if (lm87Set(chip, kLm87ChannelMode, &v, 1) != 0) return -1;
    }
    v = 1;
    return lm87Set(chip, kLm87Config1, &v, 1);
}

void envInitialize(void) {
    envPCode = 0x00010140;
    if (!envMonMutex) envMonMutex = semMCreate(SEM_Q_PRIORITY | SEM_DELETE_SAFE);
    if (!envMonMutex) logMsg("ERROR: envMon Mutex failed!");
    lm87Initialize(LM87_CHIP_B);
    lm87Initialize(LM87_CHIP_A);
    envAllTmpState = envAllPwrState = ENV_INITIALIZED;
    for (EnvChannel& ch : envChDb) ch.state = ENV_INITIALIZED;

    char* vpd = sysVpdGet(nullptr);
    if (!vpd) {
        printf("Error retrieving VPD.\n");
        return;
    }
    bool announced = vpd[kVpdFanByte] > '0';
    free(vpd);
    FILE* fp = announced ? fopen(kFanFile, "r") : nullptr;
    if (!fp) {
        disable_fan_reading = 1;
        return;
    }
    int nominal = 0, divisor = 0;
    char first[32] = "", second[32] = "";
    bool read = fgets(first, sizeof first, fp) && fgets(second, sizeof second, fp) &&
                sscanf(first, "%d", &nominal) == 1 && sscanf(second, "%d", &divisor) == 1;
    fclose(fp);
    // A divisor of 0 (or a nominal speed of 0) measures nothing.
    if (!read || divisor <= 0 || nominal <= 0) {
        printf("%s: bad fan data; fan speed not measured\n", kFanFile);
        disable_fan_reading = 1;
        return;
    }
    EnvChannel* fan = &envChDb[ENV_FAN];
    nominalRPM = nominal;
    fan->reg = kLm87Fan1Count;
    fan->mask = 255;
    fan->unit = "RPM";
    fan->scale = kFanClock / divisor;
    fan->warnLow = nominal * 88 / 100;
    fan->warnHigh = -1;
    fan->alarmLow = nominal * 82 / 100;
    fan->alarmHigh = fan->warnLow;
    disable_fan_reading = 0;
}

int envValueTest(EnvChannel* ch, int raw) {
    int value = valueOf(ch, raw);
    if (value >= ch->warnLow && aboveOrNoLimit(value, ch->warnHigh)) return ENV_NOMINAL;
    if (value < ch->alarmLow || value > ch->alarmHigh) return ENV_ALARM;
    return ENV_WARNING;
}

int envSampleAll(void) {
    bool locked = envMonMutex && semTake(envMonMutex, WAIT_FOREVER) == OK;
    envSampleCount++;
    int result = 0;
    for (int k = 0; k < ENV_CHANNELS; k++) {
        if (k == 3) continue;
        EnvChannel* ch = &envChDb[k];
        UINT8 byte;
        if (lm87Read(ch->chip, ch->reg, &byte, 1) != 0) {
            // This channel keeps its state; the others are judged all the same.
            result = -1;
            continue;
        }
        int raw;
        if (k <= 2)
            raw = (signed char)byte;
        else if (k == ENV_FAN && disable_fan_reading)
            raw = (byte >> 4) & 3;
        else
            raw = byte & ch->mask;
        judge(ch, raw);
    }
    newSummary(&envAllTmpState, summaryOf(0, 2), kCodeAllTempNominal);
    newSummary(&envAllPwrState, summaryOf(4, 8), kCodeAllPowerNominal);
    int wantLed = bad(envAllTmpState) || bad(envAllPwrState);
    if (wantLed != envErrorLed) {
        if (wantLed)
            led_on(LED_ERROR);
        else
            led_off(LED_ERROR);
        envErrorLed = wantLed;
    }
    if (locked) semGive(envMonMutex);
    return result;
}

int envValueLabel(EnvChannel* ch, int raw, char* buf, int withUnit, int scaled) {
    if (raw == -1 || !ch || !buf) return -1;
    int value;
    if (!scaled)
        value = raw;
    else if (ch->channel == ENV_FAN && fanMeasured())
        value = valueOf(ch, raw);
    else
        value = raw * ch->scale;
    if (ch->channel >= 4 && ch->channel <= 8) {
        int whole = value / 10000;
        int hundredths = (value % 10000) / 100;
        if (hundredths < 0) hundredths = -hundredths;
        if (withUnit)
            sprintf(buf, "%d.%02d %s", whole, hundredths, ch->unit);
        else
            sprintf(buf, "%d.%02d", whole, hundredths);
    } else if (withUnit) {
        sprintf(buf, "%d %s", value, ch->unit);
    } else {
        sprintf(buf, "%d", value);
    }
    return 0;
}

int envChShow(int channel) {
    if (channel < 0 || channel >= ENV_CHANNELS) {
        printf("Usage: envChShow channel (0 - %d)\n", ENV_CHANNELS - 1);
        return -1;
    }
    showLine(channel);
    return 0;
}

int envMonShow(void) {
    envSampleAll();
    printf("%-30s %-12s %s\n", "Description", "State", "Value");
    printf("--------------------------------------------------------\n");
    for (int k = 0; k < ENV_CHANNELS; k++) {
        if (k == 3 || (k == ENV_FAN && disable_fan_reading > 0) || (k == 1 && envExhaustDisable)) continue;
        showLine(k);
    }
    printf("\n");
    printf("%-30s %-12s\n", "All Power", stateName(envAllPwrState));
    printf("%-30s %-12s\n", "All Temp.", stateName(envAllTmpState));
    printf("%-30s %-12s %d\n", "Sample Count", "  ", envSampleCount);
    printf("\n");
    return 0;
}

int envChRangeShow(int channel) {
    if (channel < 0 || channel >= ENV_CHANNELS) {
        printf("Usage: envChRangeShow channel (0 - %d)\n", ENV_CHANNELS - 1);
        return -1;
    }
    EnvChannel* ch = &envChDb[channel];
    if (channel == ENV_FAN && disable_fan_reading) {
        printf("%s :\n", ch->label);
        printf("Nominal: %d;  Alarm: %d\n", ch->warnLow, ch->mask & ~ch->warnLow);
    } else if (channel == ENV_FAN) {
        printf("%s (%s):\n", ch->label, ch->unit);
        printf("\tNominal: %d\n", nominalRPM);
        printf("\tWarning: %d < N <= %d\n", ch->alarmLow, ch->alarmHigh);
        printf("\tAlarm:   N <= %d\n", ch->alarmLow);
    } else {
        char wl[32] = "", wh[32] = "", al[32] = "", ah[32] = "";
        limitText(ch, ch->warnLow, wl);
        limitText(ch, ch->warnHigh, wh);
        limitText(ch, ch->alarmLow, al);
        limitText(ch, ch->alarmHigh, ah);
        printf("%s (%s):\n", ch->label, ch->unit);
        printf("\tNominal: %s to %s  \n", wl, wh);
        printf("\tWarning: %s <= N < %s or %s < N <= %s  \n", al, wl, wh, ah);
        printf("\tAlarm:   N < %s or N > %s\n", al, ah);
    }
    printf("\n");
    return 0;
}

int envMonRangeShow(void) {
    for (int k = 0; k < ENV_CHANNELS; k++)
        if (k != 3) envChRangeShow(k);
    return 0;
}

int envEventLabel(char* buf, int channel, int oldState, int newState) {
    if (!buf) return 0;
    if (channel < 0 || channel >= ENV_CHANNELS) return sprintf(buf, "Channel %d State Changed", channel);
    EnvChannel* ch = &envChDb[channel];
    char value[48] = "";
    envValueLabel(ch, ch->lastRaw, value, 1, 1);
    return sprintf(buf, "%s State Changed: %s to %s, %s", ch->label, stateName(oldState), stateName(newState), value);
}

int envHealthLabel(char* buf, int channel, int state) {
    if (!buf) return 0;
    if (channel < 0 || channel >= ENV_CHANNELS) return sprintf(buf, "Channel %d State is %s", channel, stateName(state));
    EnvChannel* ch = &envChDb[channel];
    char value[48] = "";
    envValueLabel(ch, ch->lastRaw, value, 1, 1);
    return sprintf(buf, "%s State is %s, %s", ch->label, stateName(state), value);
}

void envHealthCheck(void) {
    for (int k = 0; k < ENV_CHANNELS; k++) {
        EnvChannel* ch = &envChDb[k];
        if (k == 3 || !bad(ch->state) || !ch->healthCode) continue;
        CsEventMessage m;
        csEvInit(&m, kHealthPCode, kHealthClass, ch->healthCode);
        csEvWordSet(&m, 0, (UINT32)k);
        csEvWordSet(&m, 1, (UINT32)ch->state);
        csEvWordSet(&m, 2, 0);
        csPostEvent(&m);
    }
}

void envAllPwrCheck(void) {
    if (!bad(envAllPwrState)) {
        if (!ledState(LED_POWER)) led_on(LED_POWER);
    } else {
        led_toggle(LED_POWER);
    }
}

int envDataSnmpGet(EnvDataRow* row, int n, int next) {
    int channel = next ? n : n - 1;
    if (!row || channel < 0 || channel >= ENV_CHANNELS) return -1;
    EnvChannel* ch = &envChDb[channel];
    memset(row, 0, sizeof *row);
    row->index = channel + 1;
    snprintf(row->name, sizeof row->name, "%s", ch->label);
    limitText(ch, ch->warnLow, row->nominalLow);
    limitText(ch, ch->warnHigh, row->nominalHigh);
    limitText(ch, ch->alarmLow, row->warningLow);
    limitText(ch, ch->alarmHigh, row->warningHigh);
    snprintf(row->unit, sizeof row->unit, "%s", ch->unit);
    if (channel == 3 || (channel == 1 && envExhaustDisable)) return 0;
    if (channel == ENV_FAN && disable_fan_reading > 0) {
        row->unit[0] = 0;
        return 0;
    }
    envValueLabel(ch, ch->lastRaw, row->value, 0, 1);
    snprintf(row->status, sizeof row->status, "%s", stateName(ch->state));
    return 0;
}

int lm87Show(int chip) {
    static const struct {
        int reg;
        const char* text;
    } regs[] = {
        {0x16, "Channel Mode Register --- %02x\n"},
        {0x40, "Configuration Register 1 --- %02x\n"},
        {0x4A, "Configuration Register 2 --- %02x\n"},
        {0x47, "VID0-3/Fan Divisor --- %02x\n"},
        {0x19, "DAC Data Register --- %02x\n"},
        {0x25, "+2.5v/External Temperature 2 --- %02x\n"},
        {0x21, "Vccp1 --- %02x\n"},
        {0x22, "+Vcc --- %02x\n"},
        {0x23, "+5v --- %02x\n"},
        {0x24, "+12v --- %02x\n"},
        {0x25, "+Vccp2 --- %02x\n"},
        {0x26, "External Temperature 1 --- %02x\n"},
        {0x20, "External Temperature 2 --- %02x\n"},
        {0x27, "Internal Temperature --- %02x\n"},
        {0x28, "FAN1/AIN1  --- %02x\n"},
        {0x29, "FAN2/AIN2  --- %02x\n"},
        {0x3E, "Company Identification  --- %02x\n"},
        {0x3F, "Stepping Register Revision Number  --- %02x\n"},
    };
    printf("Registers information for chip %02x\n", chip);
    UINT8 byte = 0;
    for (const auto& r : regs) {
        lm87Read(chip, r.reg, &byte, 1);
        printf(r.text, byte);
    }
    return 0;
}

}  // extern "C"
