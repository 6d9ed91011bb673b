// The block signature threads: four threads "tDM_SIGNATURE_CALC_%d" read
// "DM_Signature_Calc_MessageQ". The repository write completion hands them
// every written block; each computes the block's signature over its 16,384
// bytes, stores it in the signature table of the block's megablock at the
// block's place in its data file, and only then posts the write reply
// (0x1605) to the data mover, so that a write counts once its signature is
// stored. A block whose job has finished is freed without either. A thread
// takes with its turn on the queue what is already waiting, up to
// DM_SIGNATURE_BATCH_MAXIMUM messages, and computes them one after another.
#pragma once

#include "foundation/MsgQ.h"
#include "platform/WinTypes.h"

struct DM_STORAGE_BLOCK_CONTROL_def;

// Constants
#define DM_SIGNATURE_QUEUE_NAME "DM_Signature_Calc_MessageQ"
#define DM_SIGNATURE_THREAD_NAME_FORMAT "tDM_SIGNATURE_CALC_%d"
#define DM_SIGNATURE_CALCULATE_BLOCK 0
#define DM_SIGNATURE_QUEUE_MAXIMUM 50000
#define DM_SIGNATURE_QUEUE_ALERT 49900
#define DM_NoSIGTasks 4
#define DM_SIGNATURE_BATCH_MAXIMUM 16
// Not a message type: ends one thread (DM_SIGNATURE_S_Stop).
#define DM_SIGNATURE_STOP 0xFFFFFFFFu

// Records
// One message of the queue.
struct DM_SIGNATURE_MESSAGE_def {
  DWORD dwType;                        // DM_SIGNATURE_CALCULATE_BLOCK; others are discarded
  BYTE abPayload[532];                 // the 0x1605 payload (DM_BLOCK_REPLY_PAYLOAD_def)
  DM_STORAGE_BLOCK_CONTROL_def* psBlock;
};

// Globals
extern MSGQ_def* DM_SIG_MsgQ;

// Operations
// The queue and the four threads; 1, or 0 (traced). A second call starts
// what is missing.
int DM_SIGNATURE_S_Init(void);
// Ends and joins the threads (tests and a clean exit); 1.
int DM_SIGNATURE_S_Stop(void);
// Posts a request (the payload copied, zeros when null); a full queue holds
// the caller back. 1/0.
int DM_SIGNATURE_S_PostMessage(DWORD dwType, const BYTE* pbPayload, DM_STORAGE_BLOCK_CONTROL_def* psBlock);
// Handles one message as a thread does; the handler's result (0 for an
// unknown type).
int DM_SIGNATURE_Dispatch(DM_SIGNATURE_MESSAGE_def* psMessage);
