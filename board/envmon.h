// The environment monitor: two LM87 hardware monitors on the I2C bus
// measure temperatures, supply voltages and the fan. One record per channel
// holds its limits and state (Nominal, Warning, ALARM); each sample turns
// readings into states, posts a class 15 event on every change, keeps the
// summaries of all temperatures and all supplies and drives the error LED.
#pragma once

#include "pf/sem.h"
#include "pf/types.h"

#define ENV_CHANNELS 10
#define ENV_FAN 9
#define LM87_CHIP_A 0x2C
#define LM87_CHIP_B 0x2E

// Channel states.
enum { ENV_UNDEFINED = 0, ENV_INITIALIZED = 1, ENV_NOMINAL = 2, ENV_WARNING = 3, ENV_ALARM = 4, ENV_FAILED = 5 };

// One channel; every field 32 bits, in this order. Limits are raw register
// values, except for the measured fan (revolutions per minute).
typedef struct EnvChannel {
    int channel;
    const char* label;
    const char* unit;
    int warnCode;
    int alarmCode;
    int healthCode;  // 0 none
    int chip;
    int reg;
    int mask;
    int scale;
    int warnLow;
    int warnHigh;  // -1: no upper limit
    int alarmLow;
    int alarmHigh;
    int state;
    int prevState;
    int lastRaw;
} EnvChannel;

// A row of the SNMP environment table.
typedef struct EnvDataRow {
    int index;  // 1 to 10
    char name[64];
    char nominalLow[32];
    char nominalHigh[32];
    char warningLow[32];
    char warningHigh[32];
    char value[32];
    char status[32];
    char unit[32];
} EnvDataRow;

PF_BEGIN_DECLS

extern EnvChannel envChDb[ENV_CHANNELS];
extern const char* const envStateLabels[6];
extern int envAllTmpState;  // channels 0 to 2
extern int envAllPwrState;  // channels 4 to 8
extern int envSampleCount;
extern int envErrorLed;     // 1 while the monitor holds the error LED on
extern int disable_fan_reading;
extern int envExhaustDisable;
extern int envDebug;
extern int nominalRPM;
extern UINT32 envPCode;
extern SEM_ID envMonMutex;

// Start-up: the mutex, both monitors, the states, the fan measurement.
void envInitialize(void);
// Samples every channel under envMonMutex: 0, or -1 when a read failed (that
// channel keeps its state; the others, the summaries and the LED go on).
int envSampleAll(void);
// The state a raw value would give the channel.
int envValueTest(EnvChannel* ch, int raw);
// The value's text ("%d.%02d" for the supplies, "%d" otherwise), with the
// unit when withUnit, the raw value times the scale when scaled; a raw value
// of -1 leaves buf alone. 0, or -1 for that.
int envValueLabel(EnvChannel* ch, int raw, char* buf, int withUnit, int scaled);
int envMonShow(void);
int envChShow(int channel);
int envMonRangeShow(void);
int envChRangeShow(int channel);
// Event texts: "%s State Changed: %s to %s, %s" and "%s State is %s, %s";
// the text's length.
int envEventLabel(char* buf, int channel, int oldState, int newState);
int envHealthLabel(char* buf, int channel, int state);
// Health events (class 13) for channels in Warning or ALARM.
void envHealthCheck(void);
// The power LED: on while the supplies are fine, toggled per call otherwise.
void envAllPwrCheck(void);
// Row n (from 1) for a get, the row after n for a next; 0, or -1 past the end.
int envDataSnmpGet(EnvDataRow* row, int n, int next);

int lm87Initialize(int chip);
// One I2C transaction; a failure is logged and gives -1.
int lm87Read(int chip, int reg, UINT8* buf, int count);
int lm87Set(int chip, int reg, UINT8* buf, int count);
int lm87Show(int chip);

PF_END_DECLS
