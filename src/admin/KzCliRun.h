// The run commands of the administrative clients: every job ("run") shown
// as one comma-separated information line with its icon, the job lists
// (all, changed, several, sorted), a short summary, the few status questions
// the command-line client asks while it waits for a job it started, the
// abort of the running jobs of given schedules or policies, and the
// snapshots started on demand with the chain check that goes before them.
//
// Every job value comes from the job's persisted view, read through
// KZCLI_S_GetJOBBrowseInfoFromFileByID (KzCli.h). Locks: the information
// reads hold MGR_hConfigurationFilesProtectionSemaphore for at most 3,000 ms,
// the snapshot commands MGR_hJobQueuesProtectionSemaphore for at most
// 5,000 ms (configuration files first, never both at once there), and a busy
// lock is answered, never waited on for ever.
#pragma once

#include "platform/WinTypes.h"

struct JOB_BROWSE_INFO_def;
struct JavaClientInfo;

// Constants
#define KZCLI_RUN_INFO_SIZE 8192u           // one run-information line at most
#define KZCLI_RUN_LOCK_WAIT_MS 3000u        // the run-information reads
#define KZCLI_SNAPSHOT_LOCK_WAIT_MS 5000u   // the snapshot commands and the chain checks
#define KZCLI_SORT_LOCK_WAIT_MS 10000u      // the indexed job table of 0x525
#define KZCLI_HIDDEN_CHAIN_MARK 0x7FFFFF8Fu // "Show until" of the visible head of a hidden chain
#define KZCLI_OBSOLETE_RECORD "Obsolete record"
#define KZCLI_RUN_SEPARATOR '^'
#define KZCLI_FILTER_SIZE 229376u           // the parsed filter of 0x525
#define KZCLI_FILTER_REFUSED 32768u
// Snapshot kinds a client asks for.
#define KZCLI_SNAPSHOT_FULL 1
#define KZCLI_SNAPSHOT_INCREMENTAL 2
#define KZCLI_SNAPSHOT_DIFFERENTIAL 8
// Results of the snapshot commands.
#define KZCLI_SNAP_DONE 1
#define KZCLI_SNAP_NOT_FOUND 2
#define KZCLI_SNAP_BUSY 3
#define KZCLI_SNAP_RUNNING 4
#define KZCLI_SNAP_CLEANUP 5

// Registration (1/0); KZ_CLI_S_Init calls it.
int KZCLI_S_RegisterRunCommands(void);

// Run information
// The run-information line of one job (41 fields) into pszOut (dwSize bytes,
// always terminated). An active job is read from the in-progress file
// whatever the source, and a job the source's file does not hold from the
// other file; iFlag is the in-progress read's lock flag (0 when the
// caller holds the configuration-files lock). 1, 0 when the job cannot be
// read (pszOut empty).
int getRunInformation(char* pszOut, DWORD dwSize, int iJobId, int iSource, DWORD dwClientIp, WORD wClientPort,
                      int iFlag);
// The icon (0 to 20) of a job; 1.
int KZCLI_GetIconSpecifierForJob(const JOB_BROWSE_INFO_def* psInfo, int flCatalogComplete, int flPendingRetry,
                                 int flExpired, int* piIcon);
// The same with the policy's "Catalog" schedule already known (the rule
// table without a look-up).
int KZCLI_IconOf(const JOB_BROWSE_INFO_def* psInfo, int flCatalogComplete, int flPendingRetry, int flExpired,
                 int flCatalogSchedule);
// The volume display name as a run-information field: every comma after
// "VolLetter" shown as '?', "-1" for an empty name.
void KZCLI_RunVolumeName(const char* pszName, char* pszOut, DWORD dwSize);
// The summary "Job [%d] State [%s] ..." of 0x536; 1, or 0 with "Job [%d] was
// not found ".
int KZCLI_JobSummary(int iJobId, char* pszOut, DWORD dwSize);
// The count of decimal digits of a positive number (0 for 0 and negatives).
int getNumOfDigits(int n);

// Status questions
// 1 running, 0 waiting for the next run, 5 next run time passed, 3 no such
// policy or no next run.
int KZCLI_CheckActionStatus(int iPolicyId);
// Tests: forgets the job IDs 0x803 and 0x804 remember.
void KZCLI_ResetActionDone(void);

// Parsers (shared with the fuzz target)
// "%d, %d, %d" of 0x525; 1 with the three numbers, 0.
int KZCLI_ParseSortedRunsRequest(const char* pszText, int* piFileType, int* piKey, int* piDirection);
// Job IDs each followed by one separator character (0x510, 0x1230): the
// next ID from *ppszCursor, which moves past its separator; 1, 0 at the end
// or at a character that starts no number.
int KZCLI_NextListedId(const char** ppszCursor, int* piId);
// "JobID:%d,PolicyID:%d,Type:%d" of 0x1320; 1/0.
int KZCLI_ParsePolicySnapshotRequest(const char* pszText, int* piSchedule, int* piPolicy, int* piKind);
// "RunID:%d,Type:%d" of 0x1321; 1/0.
int KZCLI_ParseVolumeSnapshotRequest(const char* pszText, int* piJob, int* piKind);

// Snapshots on demand and chain status
// Result codes KZCLI_SNAP_*.
int KZCLI_AddSnapshotsToPolicy(JavaClientInfo* psClient, int iScheduleId, int iPolicyId, int iKind);
int KZCLI_AddIndividualSnapshot(JavaClientInfo* psClient, int iJobId, int iKind);
// 1 free, 3 verification running or the system busy, 4 chain locked or not
// readable; a mode other than 1 asks about the policy's run state.
int KZCLI_CheckChainStatusBySnapshotID(JavaClientInfo* psClient, int iJobId, int iMode);
// 1 not running (or no such policy), 4 running, 3 lock time-out.
int KZCLI_CheckChainStatus(JavaClientInfo* psClient, int iPolicyId, int flTakeLock);
// The job text of a snapshot of one volume: a full when the chain has no
// valid snapshot (dwLastValid 0) or the kind asks it; 1, 0 for an unknown
// kind on a chain with a snapshot (nothing written).
int KZCLI_BuildSnapshotText(char* pszOut, DWORD dwSize, int iKind, DWORD dwSignature, DWORD dwLastValid,
                            const char* pszParameters);
