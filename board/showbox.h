// The rear-panel picture: the unit's back drawn as text with the media type
// of each Fibre Channel port and the electrical type of each of the four
// SCSI channels written in, and a legend of the abbreviations used.
#pragma once

#include <stdio.h>

#include "pf/types.h"

#define SB_ROWS 12
#define SB_COLS 54                            // characters of a row, "\n" not counted
#define SB_SIZE (SB_ROWS * (SB_COLS + 1))     // 660
#define SB_LEGEND_MAX 16
#define FC_MEDIA_MAX 20

PF_BEGIN_DECLS

extern const char sbBareBox[SB_SIZE + 1];
extern char sbPopBox[SB_SIZE + 1];
extern const char* const fcOptionType[FC_MEDIA_MAX + 1];
extern const char* const fcOptionLegend[FC_MEDIA_MAX + 1];
extern const char* const scsiIoBoard[6];
extern const char* const scsiChanLegend[6];
// Legend lines in the order first used; the abbreviations of ports 1 and 2.
extern const char* dynaLegend[SB_LEGEND_MAX];
extern const char* fcMap[2];

// Shell: clears the legend and draws to standard output; 0.
int showBox(void);
// Draws the picture and prints the legend on fp (NULL: standard output); 0.
int fshowBox(FILE* fp);
// The abbreviation of Fibre Channel port 1 or 2 (kept in fcMap, its legend
// line added); 0 for any other port.
const char* getFCType(int port);
// The abbreviation of a SCSI channel's I/O board, its legend line added; 0
// when no controller serves the channel.
const char* getScsiType(int chan);
// The media code of Fibre Channel controller index (0 for a code above 20),
// or -1 without the controller; its abbreviation, or 0.
int fcGetCable(int index);
const char* fcGetOptionType(int index);
// Adds a legend line when it is new and room is left: the line, else 0.
const char* plusDynaLegend(const char* line);
int showDynaLegend(FILE* fp);
// Copies at most count characters of src over dst, stopping at the end of
// either, without terminating; dst (the other one when either is NULL).
char* strins(char* dst, const char* src, int count);

// What the picture reads of the controllers: the Fibre Channel controller of
// index 0 or 1 and its media code, the SCSI controller of a channel 1 to 16
// and its I/O board type. The drivers replace these defaults, which find
// no controller.
struct FcCtrl;
struct FcCtrl* fcCtrlGet(int index);
int fcCtrlMediaCode(void* ctrl);
void* sysScsiCtrlGet(int chan);
int scsiCtrlIoBoardType(void* ctrl);

PF_END_DECLS
