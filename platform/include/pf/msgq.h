// Message queues of the emulated kernel.
#pragma once

#include "pf/types.h"

#define MSG_Q_FIFO 0x00
#define MSG_Q_PRIORITY 0x01
#define MSG_PRI_NORMAL 0
#define MSG_PRI_URGENT 1

struct msg_q;
typedef struct msg_q* MSG_Q_ID;

PF_BEGIN_DECLS

MSG_Q_ID msgQCreate(int maxMsgs, int maxMsgLength, int options);
STATUS msgQDelete(MSG_Q_ID q);
// Blocks up to timeout ticks while the queue is full; at interrupt level only NO_WAIT.
STATUS msgQSend(MSG_Q_ID q, const char* buffer, UINT nBytes, int timeout, int priority);
// Returns the message length (cut to maxNBytes), or ERROR.
int msgQReceive(MSG_Q_ID q, char* buffer, UINT maxNBytes, int timeout);
int msgQNumMsgs(MSG_Q_ID q);
STATUS msgQShow(MSG_Q_ID q, int level);

PF_END_DECLS
