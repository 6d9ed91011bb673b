// The heart-beat: the server's health report by mail. A collection writes
// "HeartBeatAlerts.txt" in the data folder, catalogue text by catalogue text:
// repository state and space, chains whose disaster-recovery copies keep
// failing, volumes that vanished from their agents, volumes of active
// policies never backed up, agents without an active policy, disconnected
// agents, and chains whose backups keep failing or are overdue. The file is
// then mailed with one of three subjects by the general status. After a
// failed start-up the server mails that it is down until someone comes.
//
// The job table, the configuration lists and the next-activation search
// belong to the job and manager subsystems; they reach the collection
// through the sources their owners register (HEART_BEAT_S_RegisterSources).
// Without a job-table source the table yields nothing.
#pragma once

#include "foundation/SharedFlag.h"
#include "platform/WinTypes.h"

#include <map>
#include <set>
#include <string>
#include <vector>

// Constants
#define HEART_BEAT_FILE_NAME "HeartBeatAlerts.txt"
#define HEART_BEAT_SERVER_NAME "QuorvaneServer"
#define HEART_BEAT_RECIPIENTS_SIZE 10240
#define HEART_BEAT_DR_TEXT_SIZE 10240
#define HEART_BEAT_LOCK_TIMEOUT_MS 200
#define HEART_BEAT_TEST_SERVER_SIZE 2048
#define HEART_BEAT_STATUS_OK 0
#define HEART_BEAT_STATUS_ALERTS 1
#define HEART_BEAT_STATUS_LIMITED 2
// Job types and states read from the job table.
#define HEART_BEAT_JOB_TYPE_SNAPSHOT 1u
#define HEART_BEAT_JOB_STATE_RUNNING_VALUE 16u

// Records
// One node of the indexed job table.
struct HEART_BEAT_JOB_def {
  DWORD dwJobId;
  DWORD dwType;
  DWORD dwState;  // the state character, or 16
  DWORD dwPolicyId;
  DWORD dwVolumeSignature;
  DWORD dwStartTime;  // local time
};

struct HEART_BEAT_SCHEDULE_def {
  DWORD dwId;
  DWORD flPaused;  // "Job paused"
};

struct HEART_BEAT_POLICY_def {
  DWORD dwId;
  std::string sName;
  DWORD flPaused;  // "Action Item paused"
  std::vector<DWORD> vScheduleIds;
  std::vector<DWORD> vGroupIds;
};

struct HEART_BEAT_VOLUME_def {
  DWORD dwSignature;
  std::string sDescription;
};

struct HEART_BEAT_GROUP_def {
  DWORD dwId;
  std::string sName;
  std::vector<HEART_BEAT_VOLUME_def> vVolumes;
};

// The configuration lists as one collection sees them.
struct HEART_BEAT_CONFIGURATION_def {
  std::vector<HEART_BEAT_POLICY_def> vPolicies;
  std::map<DWORD, HEART_BEAT_SCHEDULE_def> mSchedules;
  std::vector<HEART_BEAT_GROUP_def> vGroups;
};

struct HEART_BEAT_SOURCES_def {
  // The indexed job table in start-time order, oldest first; 0 when it
  // cannot be read.
  int (*pfnGetJobsByStartTime)(std::vector<HEART_BEAT_JOB_def>* pvJobs);
  // 1 once the configuration lists are loaded.
  int (*pfnArePoliciesLoaded)(void);
  // The policies, schedules and volume groups, read under the
  // configuration locks the collection holds; 0 when they cannot be read.
  int (*pfnGetConfiguration)(HEART_BEAT_CONFIGURATION_def* psConfiguration);
  // The schedule's first activation at or after dwFrom (local time): 1 and
  // the activation, or 0 with the window it looked in (start -1: failed).
  int (*pfnTryGettingNextActivationTimeFrom)(DWORD dwScheduleId, DWORD dwFrom, DWORD* pdwActivation,
                                             DWORD* pdwWindowStart, DWORD* pdwWindowEnd);
};

// The key of the chain statistics, ordered by policy, then volume.
struct ChainStatsKey_t {
  DWORD dwPolicyId;
  DWORD dwVolumeSignature;
  bool operator<(const ChainStatsKey_t& o) const {
    return dwPolicyId != o.dwPolicyId ? dwPolicyId < o.dwPolicyId : dwVolumeSignature < o.dwVolumeSignature;
  }
};

struct ChainStatisticsDef {
  DWORD dwLatestStartTime;
  DWORD dwFailureCount;
  DWORD flJobInProgress;
  DWORD flPolicyMissing;
};

// Globals
extern char HEART_BEAT_szHeartBeatFile[MAX_PATH * 2];
// Seconds since 1970 (service clock) at which the process started.
extern Relaxed<DWORD> HEART_BEAT_dwProcessStartTime;

// Operations
// Registers the job and manager sources (null: none); tests register theirs.
void HEART_BEAT_S_RegisterSources(const HEART_BEAT_SOURCES_def* psSources);
// Sets the file path and the subjects, writes the watchdog settings; 1.
int HEART_BEAT_S_Init(void);
// Collects, then mails with the subject of the resulting status (runs are
// serialised); the mail's result, or 0 when collecting failed.
int HEART_BEAT_S_CollectAndSendAlerts(int flTakeJobLock);
// Writes the alerts file; 0 only when the old file cannot be deleted or the
// new one created.
int HEART_BEAT_S_CollectAlertsInFile(DWORD* pdwStatus, int flTakeJobLock);
// "server|recipient,recipient": mails text 10056 as subject and body; 0 when
// the server part is longer than 2048 bytes or sending fails.
int HEART_BEAT_S_SendTestMail(const char* pszText);
// Mails text 10058 under subject 10057 every "Down Time Send Mail Interval
// in Minutes" unless the heart-beat is paused; returns only when
// HEART_BEAT_S_StopServerDownLoop was called (tests and the service stop).
void HEART_BEAT_S_SendServerIsDownMessageForever(void);
void HEART_BEAT_S_StopServerDownLoop(void);
// Passes the server name, the mail settings and the watchdog values to the
// watchdog's settings file; its result.
int HEART_BEAT_S_UpdateWatchDogProcessConfigFile(void);
// The configured recipients up to the first empty slot, each followed by
// ','; stops (logged) before one that does not fit.
void HEART_BEAT_ConstructRecipientListString(char* pszOut, DWORD dwSize);

// Internal, reachable for tests and the benchmark
// The registered sources (a copy).
HEART_BEAT_SOURCES_def HEART_BEAT_GetSources(void);
// The chain statistics of the job table at local time dwNow.
std::map<ChainStatsKey_t, ChainStatisticsDef> HEART_BEAT_InitChainStatistics(
    const std::vector<HEART_BEAT_JOB_def>& vJobs, const HEART_BEAT_CONFIGURATION_def& sConfiguration, DWORD dwNow);
// Missed runs of the policy's unpaused schedules in (L, N); -1 without the policy.
int HEART_BEAT_CountMissingRuns(const HEART_BEAT_CONFIGURATION_def& sConfiguration, DWORD dwPolicyId,
                                DWORD dwLatestStart, DWORD dwNow);
// The agent named by a volume description, "" when none.
std::string HEART_BEAT_AgentOfVolume(const std::string& sDescription);
