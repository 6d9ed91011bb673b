// The job manager and job history: the names lower modules need of them
// until the jobs subsystem lands.
#pragma once

#include "datamover/FSI.h"
#include "foundation/List.h"
#include "foundation/MemPool.h"
#include "platform/WinTypes.h"

// Constants
#define JOB_VOLUME_DESCRIPTION_SIZE 520
#define JOB_POLICY_NAME_SIZE 200
// Sources of JOB_S_GetJOBBrowseInfoFromFileByID.
#define JOB_BROWSE_INFO_FROM_HISTORY 1

// Records
enum JOB_TYPE_def { JOB_TYPE_SNAPSHOT = 1, JOB_TYPE_RESTORE = 2, JOB_TYPE_CATALOG = 3 };

enum JOB_SUB_TYPE_def {
  JOB_SUB_TYPE_FULL = 1,
  JOB_SUB_TYPE_INCREMENTAL = 2,
  JOB_SUB_TYPE_CONSOLIDATION = 3,
  JOB_SUB_TYPE_DIFFERENTIAL = 4
};

// A job's state, one character.
enum JOB_STATE_def : char {
  JOB_STATE_NEW = '!',
  JOB_STATE_RUNNING = '"',
  JOB_STATE_SUSPENDED = '#',
  JOB_STATE_ABORTING = '$',
  JOB_STATE_COMPLETED = 'C',
  JOB_STATE_ENDED = 'D',
  JOB_STATE_FAILED = 'E'
};

// A job's record, as far as the external notification and the volume table read it.
struct JOB_RECORD_def {
  DWORD dwJobID;
  DWORD dwJobType;     // JOB_TYPE_def
  DWORD dwJobSubType;  // JOB_SUB_TYPE_def
  char cJobState;      // JOB_STATE_def
  DWORD dwStartTime;   // seconds since 1970
  DWORD dwBaseJobID;   // the snapshot job a restore or catalog job reads
  // For snapshot jobs "Signature %x for %d ", then "on ", the server name
  // and "VolLetter " with the volume letter.
  char szVolumeDescription[JOB_VOLUME_DESCRIPTION_SIZE];
  char szPolicyName[JOB_POLICY_NAME_SIZE];
  FSI_VOLUME_MAP_def* psVolumeMap;  // may be null
  FS_VOLUME_INFO_def* psSourceVolumeInfo;  // the volume a snapshot job reads
  FS_VOLUME_INFO_def* psTargetVolumeInfo;  // the volume a restore job writes
  DWORD dwTargetVolumeSignature;           // the signature of that volume
};

// What a job's history record tells of it, as far as it is read here.
struct JOB_BROWSE_INFO_def {
  char szVolumeDescription[JOB_VOLUME_DESCRIPTION_SIZE];
  char cJobState;  // JOB_STATE_def
};

// One agent of a job's agent list (also the entries of the agent registry's
// "agents that hold a disk or volume" walks).
struct JOB_AGENT_INFO_def {
  LIST_ENTRY sListEntry;
  DWORD dwAgentID;
  DWORD flAnswered;  // a multi-message's agent that answered
};

// Globals
// The pool of JOB_AGENT_INFO_def entries; created on first use by
// JOB_S_InitAgentsInfoPool.
extern MEM_POOL_def JOB_sAgentsInfoMemoryPool;

// Operations
// 1 when the record still carries the job ID (the job has not ended or been replaced).
int JOB_S_IsJobActive(DWORD dwJobId, const JOB_RECORD_def* psJob);
// 1 when the job is a consolidation (cleanup) job.
int JOB_S_IsCleanupJob(const JOB_RECORD_def* psJob);
// Fills the browse information of a job from the job history (source 1);
// with checkExists, the job's record must exist. 1, or 0 when the job or
// its record is not found.
int JOB_S_GetJOBBrowseInfoFromFileByID(DWORD dwJobId, int iSource, JOB_BROWSE_INFO_def* psInfo, int iRequest,
                                       int iCheckExists);
// Creates JOB_sAgentsInfoMemoryPool once; 1/0.
int JOB_S_InitAgentsInfoPool(void);
// Aborts an active job of the job queues (JobQueues.h) with a customer-log
// reason: its state becomes '$' and the reason is kept; 1, or 0 with a trace
// line for a job that is not active.
int JOB_S_AbortEx(DWORD dwJobID, INT iReason, ...);
// The job an agent should keep of a job it reports: the same id while the
// job is in progress, the newest completed snapshot of its chain when it is
// only in history, 0 when it should be deleted. No job is kept yet: 0.
DWORD JOB_S_GetAgentRenamedJobID(DWORD dwJobID);
