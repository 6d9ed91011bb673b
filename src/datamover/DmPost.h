// Posting to the data mover's queue "DM_MSGQ": the one call every module
// that starts or continues a job uses. The engine itself is in DM.h.
#pragma once

#include "platform/WinTypes.h"

struct JOB_RECORD_def;

// Constants
#define DM_MESSAGE_PAYLOAD_SIZE 532
#define DM_EXECUTION_JOB_AGENT_ABORT_JOBS_BY_AGENT_ID 0x511u

// Operations
// Builds a message of the job (null: a message without a job) with the
// command and the payload (null: all zero, else 532 bytes copied) and posts
// it by the posting rules (urgent, delayed or at the tail; see DM.h). With
// dwWait set a full queue is waited on instead of failing; every poster
// passes 0. 1 posted (or handed to the delay thread), 0 not posted.
int DM_S_PostMessage(JOB_RECORD_def* psJob, DWORD dwCommand, const BYTE* pbPayload, DWORD dwWait);
