// The image loader: takes an image container in pieces (WRITE BUFFER of the
// control LUN) or whole from memory (ZMODEM, the loader device), places
// every file image into /nvfs or /ffs and every flash image into the flash,
// and keeps the record of loaded image dates in /ffs/firmwareInfo.txt.
// Also writes one file as a file image (the configuration backup).
//
// There is one loader state for the whole system. Every call into it runs
// under fwLoaderSem; a container held in memory runs whole under it, and an
// image that arrives in pieces keeps the other doors out until it ends (or
// has seen no piece for fwLoaderIdleTicks, when it is abandoned).
#pragma once

#include <stdio.h>

#include "mgmt/imgHdr.h"
#include "pf/sem.h"
#include "pf/types.h"
#include "routing/vcm.h"

#define SWB_NAME_MAX 63  // a target path's longest length

PF_BEGIN_DECLS

// ---- loader state (one for the whole system)
extern int swbStarting;       // 1: the next byte begins an image header
extern int swbLast;           // 1: the piece just handled ended the image
extern int swbRemaining;      // payload bytes still to come
extern UINT32 swbChecksum;    // running payload CRC
extern int swbFileLength;     // payload length of the current image
extern int swbNextId;         // reset to 0 with the loader by WRITE BUFFER
extern char swbFileName[SWB_NAME_MAX + 1];  // target path, or a flash image's name
extern char swbTmpFileName[];               // "swbtmp.xxx"
extern char payloadChecksum[9];             // the header's payload CRC text
extern int imgType;                         // 1 file image, 2 flash image
extern int updateFlag;                      // 1 loaded, 0 skipped
extern int overwriteFlag;                   // never set: files are replaced whole
extern char fileSystem[8];                  // "/nvfs" or "/ffs"
extern char loadFileDirectory[IMG_LOCATION_MAX + 1];
extern FILE* tmpFilePointer;                // output of a file image
extern UINT32 flashFileOffset;
extern char* flashImagBuffer;
extern int flashBufferPointer;
extern int firmwareLoadMode;  // 1 load every image, 0 only newer ones ("system" option 14)

// Serialises the doors: recursive, priority queueing, made on first use.
extern SEM_ID fwLoaderSem;
// How long an image arriving in pieces may rest before another door may
// abandon it (ticks; a setting).
extern int fwLoaderIdleTicks;

// ---- the doors
// The next len bytes of a container. sno: the WRITE BUFFER command's SNO or
// NULL; stream: progress and error text, NULL for none. The bytes consumed
// (header included), 0 when nothing was, -1 on failure (reported through
// fwLoadHwError when sno is given). Sets swbLast when an image ended; the
// caller then sets swbStarting 1 and swbLast 0 and skips the zero pad
// (imgPadLength(swbFileLength)). Blocks while another door loads.
int bnxccProcessWbFile(SNO* sno, char* data, int len, FILE* stream);
// A whole container in memory, without an SNO: 0 when consumed, -1 when an
// image failed (the rest is not loaded). Blocks while another door loads.
int extractBin(char* buf, int len, FILE* stream);
// Appends the file at path to out as one file image; scratch is at least
// 32768 bytes. 0 or -1.
int addToFile(const char* path, FILE* out, char* scratch);

// ---- steps and format routines (also shell commands)
int setUpdateFlag(const char* name, const char* date, const char* location);
int updateFileInfo(const char* name, const char* date, const char* location);
UINT32 getDate(const char* date);
int moveFileImg(FILE* stream);
int moveFlashImg(FILE* stream);
void fillFileCreateDate(char* header, long when);
int payloadHandle(const char* path, int size, int mode, char* buf, FILE* out);
// Finishes a replacement a power cut interrupted (the new file and the
// record), removes a half-written work file; run at start and before every
// image. 0.
int fwLoadRecover(void);

// Progress and error text on a stream; nothing for a NULL stream.
void fwSay(FILE* stream, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The loader's error report: HARDWARE ERROR with the ASC and ASCQ through
// the SNO (vcmHwError); nothing without an SNO. The control LUN may bring
// its own. 0.
int fwLoadHwError(SNO* sno, int asc, int ascq, int fru);

PF_END_DECLS
