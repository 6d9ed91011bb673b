// Work the server has an agent do on the protected machine, and the agent's
// reports back:
// - built-in scripts (0x8000, reply 0x8001): a script the agent knows by
//   name, run with ten integer parameters and a short text; the parameters
//   come back in the reply;
// - long-text scripts (0x8100, reply 0x8101): a command line of the site's
//   own and its parameter block, run with a time-out; the reply carries the
//   script's output and goes, by the activation name it was sent with, to
//   the job mounts ("LT_SCRIPT"), the policy scripts or the data mover's
//   restore scripts;
// - block signatures (0x7500, reply 0x7510): the signatures of twenty blocks
//   of a volume, handed to the data mover as 0x1515;
// - the report of the point-in-time script (0x3022, from the agent), which
//   adds job events and customer-log entries or aborts the job.
// Replies run on "tAGI" but for the long-text ones, whose owners may update
// the volume database: they run on "tAGI_Jobs". Requests run on the
// caller's thread.
#pragma once

#include "platform/WinTypes.h"

struct AGI_MESSAGE_def;

// Constants
#define AGI_CMD_SCRIPT 0x8000u
#define AGI_CMD_LT_SCRIPT 0x8100u
#define AGI_CMD_LT_SCRIPT_REPLY 0x8101u
#define AGI_CMD_CALC_BLOCKS_SIGNATURES 0x7500u
#define AGI_CMD_CALC_BLOCKS_SIGNATURES_REPLY 0x7510u
#define AGI_CMD_PIT_REPLAY 0x3022u

#define AGI_SCRIPT_PARAMETERS 10
#define AGI_SCRIPT_NAME_MAX 64
#define AGI_SCRIPT_TEXT_SIZE 256
// Activation data of a long-text script: at most this many bytes.
#define AGI_LT_SCRIPT_DATA_MAX 16383u
// The activation name field: at most 519 characters and its terminator.
#define AGI_LT_SCRIPT_NAME_SIZE 520
// Output of a long-text script: replies with this many bytes or more are dropped.
#define AGI_LT_SCRIPT_OUTPUT_SIZE 8192u

// Block signatures: twenty entries a request.
#define AGI_SIGNATURE_ENTRIES 20
#define AGI_SIGNATURE_REQUEST_ENTRY_SIZE 44
#define AGI_SIGNATURE_REQUEST_SIZE (8 + AGI_SIGNATURE_ENTRIES * AGI_SIGNATURE_REQUEST_ENTRY_SIZE)  // 888
// A reply entry: u32 block, u32 signature word 1, u32 word 2, status byte.
#define AGI_SIGNATURE_REPLY_ENTRY_SIZE 13
#define AGI_SIGNATURE_REPLY_SIZE (AGI_SIGNATURE_ENTRIES * AGI_SIGNATURE_REPLY_ENTRY_SIZE)  // 260
// The block number of an empty entry.
#define AGI_SIGNATURE_EMPTY_BLOCK 0xFFFFFFFEu

// Flags of a point-in-time report.
#define AGI_PIT_TIMED_OUT 0x4u
#define AGI_PIT_FAILED 0x8u
#define AGI_PIT_REPORT_1 0x10u
#define AGI_PIT_REPORT_2 0x20u
#define AGI_PIT_DONE 0x80u
#define AGI_PIT_IGNORE_ERRORS 0x200u
#define AGI_PIT_FAILED_OTHER_TEXT 0x400u
// Job events, customer-log entries and failure texts of the reports.
#define AGI_PIT_EVENT_REPORT_1 7003
#define AGI_PIT_EVENT_REPORT_2 7004
#define AGI_PIT_EVENT_DONE 1005
#define AGI_PIT_EVENT_TIMED_OUT 5001
#define AGI_PIT_CLOG_TIMED_OUT 5518
#define AGI_PIT_CLOG_FAILED 7537
#define AGI_PIT_TEXT_FAILED_OTHER 7005
#define AGI_PIT_TEXT_FAILED 7006

// Records
// One entry of a block-signature request, in host order: the block and the
// one or two extents of the agent's disks that hold it (the second all zero
// when one extent holds the whole block).
struct AGI_SIGNATURE_REQUEST_ENTRY_def {
  DWORD dwBlock;  // AGI_SIGNATURE_EMPTY_BLOCK: an empty entry
  DWORD dwDiskSignature;
  QWORD qwStart;
  QWORD qwSectors;
  DWORD dwSecondDiskSignature;
  QWORD qwSecondStart;
  QWORD qwSecondSectors;
};

// One entry of a reply, read from the data mover's payload (host order).
struct AGI_SIGNATURE_REPLY_ENTRY_def {
  DWORD dwBlock;
  DWORD dwSignature1;
  DWORD dwSignature2;
  BYTE bStatus;
};

// Operations
// Registers the handlers of 0x8001, 0x8101, 0x7510 and 0x3022 with the agent
// interface and the catalogue texts of the reports; 1.
int AGI_SCRIPTS_S_Init(void);

// Asks the agent to run a built-in script with ten values and an optional
// text (null: none; cut to 256 bytes); 1 when sent, 0 for a name over 64
// characters, an unknown agent or a failed send.
int AGI_S_ActivateScript(DWORD dwAgentID, const char* pszScript, const DWORD adwParameters[AGI_SCRIPT_PARAMETERS],
                         const char* pszText);
// The reply 0x8001; 1, or 0 when the unfreeze that follows an Exchange log
// purge could not be sent.
int AGI_S_ActivateScriptReply(AGI_MESSAGE_def* psMessage);

// Sends a long-text script: dwLength bytes of activation data (at most
// 16,383), the caller's ID, the activation name (cut to 519 characters) and
// the time-out in seconds (-1: the configured time-out of long-term
// scripts). 1 when sent.
int AGI_S_ActivateLTScript(DWORD dwAgentID, const char* pbData, DWORD dwLength, DWORD dwID, const char* pszActivation,
                           INT iTimeOut);
// Sends "command line|parameter block" as a long-text script; refuses data
// over 16,383 bytes. 1 when sent.
int AGI_S_ActivateAgentScriptWrapper(const char* pszCommandLine, const char* pbParameters, DWORD dwLength, DWORD dwID,
                                     DWORD dwAgentID, const char* pszActivation, INT iTimeOut);
// The reply 0x8101: routed by the activation name to its owner; the owner's
// result, 1 for a name nobody owns, 0 for an output of 8,192 bytes or more
// and for a job's script answered by an agent that is not one of the job's.
int AGI_S_ActivateLTScriptReply(AGI_MESSAGE_def* psMessage);

// Sends the twenty entries of a block-signature request of the job; 1 when sent.
int AGI_S_SendCalcBlocksSignature(DWORD dwAgentID, DWORD dwJobID,
                                  const AGI_SIGNATURE_REQUEST_ENTRY_def asEntries[AGI_SIGNATURE_ENTRIES]);
// The reply 0x7510: posted to the job's data mover as 0x1515 with the
// twenty entries (host order, an empty entry's status cleared) leading the
// payload; 1 posted, 0 without data, for a job that is not active or not one
// of the sender's, or when the post failed.
int AGI_S_CalcBlocksSignaturesReply(AGI_MESSAGE_def* psMessage);
// Entry i of a 0x1515 payload.
AGI_SIGNATURE_REPLY_ENTRY_def AGI_S_SignatureReplyEntry(const BYTE* pbPayload, DWORD dwIndex);

// A point-in-time report of the agent about the job; acted on only when the
// agent is one of the job's agents. 1.
int AGI_S_PostPitReplay(DWORD dwFlags, DWORD dwJobID, DWORD dwAgentID);
