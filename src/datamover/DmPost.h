// Posting to the data mover's queue "DM_MSGQ": the one call every module
// that starts or continues a job uses. The engine itself is in DM.h.
#pragma once

#include "platform/WinTypes.h"

#include <vector>

struct JOB_RECORD_def;

// Constants
#define DM_MESSAGE_PAYLOAD_SIZE 532
#define DM_EXECUTION_JOB_AGENT_ABORT_JOBS_BY_AGENT_ID 0x511u
#define DM_EXECUTION_JOB_AGENT_STOP_COW 0x501u

// Records
// A message waiting in the queue, as DM_S_GetPostedMessages shows it.
struct DM_POSTED_MESSAGE_def {
  const JOB_RECORD_def* psJob;
  DWORD dwCommand;
  DWORD dwFirstWord;  // payload word 0
  DWORD dwFlags;      // always 0
  DWORD adwWords[4];  // payload words 0 to 3
};

// Operations
// Builds a message of the job (null: a message without a job) with the
// command and the payload (null: all zero, else 532 bytes copied) and posts
// it by the posting rules (urgent, delayed or at the tail; see DM.h). With
// dwWait set a full queue is waited on instead of failing; every poster
// passes 0. 1 posted (or handed to the delay thread), 0 not posted.
int DM_S_PostMessage(JOB_RECORD_def* psJob, DWORD dwCommand, const BYTE* pbPayload, DWORD dwWait);
// The messages waiting in "DM_MSGQ", oldest first (delayed ones once they
// are due); while "tDM" is stopped (DM_S_Stop) they stay there, so that a
// module's posts can be inspected.
std::vector<DM_POSTED_MESSAGE_def> DM_S_GetPostedMessages(void);
// Takes every waiting message off the queue and frees it.
void DM_S_ClearPostedMessages(void);
