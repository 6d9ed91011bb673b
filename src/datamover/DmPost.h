// The data mover's queue, as far as the agent interface posts to it until the
// data mover's engine lands here: every post is recorded (command and the
// first payload word; the newest 10,000), so that the modules that post can
// be checked.
#pragma once

#include "platform/WinTypes.h"

#include <vector>

struct JOB_RECORD_def;

// Constants
#define DM_MESSAGE_PAYLOAD_SIZE 532
#define DM_EXECUTION_JOB_AGENT_ABORT_JOBS_BY_AGENT_ID 0x511u
#define DM_EXECUTION_JOB_AGENT_STOP_COW 0x501u

// Records
struct DM_POSTED_MESSAGE_def {
  const JOB_RECORD_def* psJob;
  DWORD dwCommand;
  DWORD dwFirstWord;  // payload word 0, 0 without a payload
  DWORD dwFlags;
  DWORD adwWords[4];  // payload words 0 to 3, 0 without a payload
};

// Operations
// Posts a message to the data mover (a payload of DM_MESSAGE_PAYLOAD_SIZE
// bytes, or null): recorded; 1.
int DM_S_PostMessage(JOB_RECORD_def* psJob, DWORD dwCommand, const BYTE* pbPayload, DWORD dwFlags);
// The posts recorded so far, oldest first.
std::vector<DM_POSTED_MESSAGE_def> DM_S_GetPostedMessages(void);
void DM_S_ClearPostedMessages(void);
