// The backup configuration in memory: the schedules, volume groups and
// policies of "conf.txt", rebuilt whole from the file when marked changed.
//
// "conf.txt" is a configuration-engine file with three index sections:
// "Jobs information" ("Jobs list"), "Classes information" ("Classes list")
// and "Action Items information" ("Action Items list"); each list entry names
// the section that holds one schedule, volume group or policy. Every list is
// read and changed under MGR_hJobQueuesProtectionSemaphore; a reload also
// holds MGR_hConfigurationFilesProtectionSemaphore while the file is open,
// and runs inside MGR_hBackupDefinitionsConfFileProtectionSemaphore (lock
// order: backup definitions, job queues, configuration files).
#pragma once

#include "foundation/DebugSemaphore.h"
#include "foundation/List.h"
#include "foundation/MemPool.h"
#include "manager/MGR.h"
#include "platform/WinTypes.h"

#include <atomic>

// Constants
#define MGR_NAME_SIZE 255
#define MGR_VOLUME_TEXT_SIZE 255
#define MGR_SCRIPT_SLOTS 10
#define MGR_SCRIPT_NAME_SIZE 255
#define MGR_SCRIPT_PARAMETERS_SIZE 1040
#define MGR_CONFIG_MISMATCH_SIZE 520
#define MGR_CONF_VALUE_SIZE 256  // values of "conf.txt" are read with 255 bytes of room
#define MGR_NO_TIME 0xFFFFFFFFu  // no activation, no ID
#define MGR_TARGET_SIGNATURE 0xFFFFFFFFu  // a vault, share or local target

// Run states of a policy.
#define MGR_ACTION_ITEM_STATE_SCHEDUALED 16
#define MGR_ACTION_ITEM_STATE_RUNNING 32

// Schedule types ("Job Type").
#define MGR_JOB_TYPE_FULL 1
#define MGR_JOB_TYPE_INCREMENTAL 2
#define MGR_JOB_TYPE_CONSOLIDATION 3
#define MGR_JOB_TYPE_TAPE 4
#define MGR_JOB_TYPE_CATALOG 5
#define MGR_JOB_TYPE_CLEANUP 6
#define MGR_JOB_TYPE_DIFFERENTIAL 8
#define MGR_JOB_TYPE_DR 9
#define MGR_JOB_TYPE_HEART_BEAT 10

// Update category of the administrative clients for a mismatch between the
// volume groups and the agents' volumes.
#define MGR_UPDATE_CATEGORY_CONFIG_MISMATCH 10

// Records
// One scheduling point of a schedule (grammar and meaning in MgrSchedule.h).
// A parsed point starts all zero.
struct MGR_JOB_SCHEDUALING_POINT {
  LIST_ENTRY sLink;            // in the schedule's list, in file order
  DWORD dwWindowStart;         // seconds after local midnight
  DWORD dwWindowDuration;      // seconds, at least 1 once set
  DWORD dwDailyInterval;       // days; 0 when not daily
  DWORD dwWeekdays;            // 1: every weekday (Monday to Friday)
  DWORD dwWeeklyInterval;      // weeks
  BYTE bWeeklyDayMask;         // bit d for weekday d (0 Sunday)
  DWORD dwMonthlyInterval;     // months
  DWORD dwMonthlyDay;          // day of month of the day-number form
  DWORD dwMonthlyWeekIndex;    // 0-3 first to fourth occurrence, 4+ last
  DWORD dwMonthlyWeekday;
  DWORD dwYearlyMonth;         // 0 January
  DWORD dwYearlyDay;           // 255: the weekday form
  DWORD dwYearlyWeekIndex;
  DWORD dwYearlyWeekday;
  DWORD dwRangeStart;          // local time, 0 none; anchor of the repeat interval
  DWORD dwRepeatInterval;      // seconds; 0 one activation per window
  DWORD dwRangeEnd;            // local time, 0 none
};

// One schedule.
struct MGR_JOB {
  INT iID;
  LIST_ENTRY sLink;                 // in MGR_sJobsList
  DWORD dwLastActivationTime;       // the scheduler's time when last found due
  DWORD dwNextActivationTime;       // MGR_NO_TIME when none
  DWORD dwWindowEnd;                // end of the window holding the next activation
  DWORD dwRecurrences;              // runs per policy, 0 no limit
  DWORD dwType;                     // MGR_JOB_TYPE_*
  char szName[MGR_NAME_SIZE];
  char szParameters[MGR_NAME_SIZE];
  LIST_ENTRY sSchedulingPoints;     // MGR_JOB_SCHEDUALING_POINT, in file order
  DWORD flQuiescing;
  DWORD flPurgeExchangeLogs;
  DWORD flContentAware;
  DWORD flVSSFlush;
  DWORD flPaused;
  DWORD flCDPEnabled;
};

// One database name of a volume of a volume group.
struct MGR_CLASS_VOLUME_DATABASE {
  LIST_ENTRY sLink;
  char szName[MGR_NAME_SIZE];  // the last byte is always NUL
};

// One volume of a volume group.
struct MGR_CLASS_VOLUME {
  LIST_ENTRY sLink;
  LIST_ENTRY sDatabases;                  // MGR_CLASS_VOLUME_DATABASE, in list order
  char szVolume[MGR_VOLUME_TEXT_SIZE];    // the volume text as written in "conf.txt"
  DWORD dwSignature;                      // 0 until resolved
};

// One volume group.
struct MGR_CLASS {
  INT iID;
  LIST_ENTRY sLink;     // in MGR_sClassesList
  LIST_ENTRY sVolumes;  // MGR_CLASS_VOLUME, in file order
  char szName[MGR_NAME_SIZE];
};

// A schedule ID or a volume-group ID listed by a policy.
struct MGR_ACTION_ITEM_ID {
  LIST_ENTRY sLink;
  INT iID;
};

// One script slot of a policy.
struct MGR_ACTION_ITEM_SCRIPT {
  char szName[MGR_SCRIPT_NAME_SIZE];
  INT iFlag;
  INT iBriskClientsUse;  // 1: run on the policy's agents rather than on the server
};

// One policy.
struct MGR_ACTION_ITEM_def {
  DWORD dwPendingStopReplies;
  DWORD dwStopReplyWaitChecks;
  INT iID;
  DWORD dwRetryCount;
  INT iPriority;
  LIST_ENTRY sLink;       // in MGR_sActionItemsList
  LIST_ENTRY sJobIDs;     // MGR_ACTION_ITEM_ID: schedule IDs, in file order
  LIST_ENTRY sClassIDs;   // MGR_ACTION_ITEM_ID: volume-group IDs, in file order
  MGR_ACTION_ITEM_SCRIPT sScripts[MGR_SCRIPT_SLOTS];
  INT iScriptsTimeout;
  DWORD dwRunningScripts;
  char szName[MGR_NAME_SIZE];
  DWORD dwState;          // MGR_ACTION_ITEM_STATE_*
  DWORD dwRunningJobs;
  DWORD dwMonitorControl[3];
  DWORD dwWindowEnd;
  INT iCurrentJobID;
  DWORD dwActivationTime;
  INT iErasingTime;
  DWORD flCatalogAllowed;
  DWORD flEnableDR;
  DWORD flEnableSoftMirror;
  DWORD flPaused;
  char szScriptParameters[MGR_SCRIPT_PARAMETERS_SIZE];
  INT iCleanupOptimizationPercentage;  // -1 none
};
typedef MGR_ACTION_ITEM_def MGR_ACTION_ITEM;

// Globals
extern LIST_ENTRY MGR_sJobsList;
// Changed under both MGR_hJobQueuesProtectionSemaphore and
// MGR_hConfigurationFilesProtectionSemaphore (in that order); read under either.
extern LIST_ENTRY MGR_sClassesList;
extern LIST_ENTRY MGR_sActionItemsList;
extern MEM_POOL_def MGR_sJobsMemoryPool;
extern MEM_POOL_def MGR_sClassesMemoryPool;
extern MEM_POOL_def MGR_sActionItemsMemoryPool;
extern MEM_POOL_def MGR_sSchedulingPointsMemoryPool;
extern MEM_POOL_def MGR_sVolumesMemoryPool;
extern MEM_POOL_def MGR_sDatabaseNamesMemoryPool;
extern MEM_POOL_def MGR_sActionItemIDsMemoryPool;
// The last volume-group volume its agent does not report: "%s|%s|%x" (agent,
// letter, signature); empty when none.
extern char szMGRConfigMismatch[MGR_CONFIG_MISMATCH_SIZE];
// Change flags: the next reload rebuilds the lists marked.
extern std::atomic<DWORD> MGR_flShouldUpdateJobs;
extern std::atomic<DWORD> MGR_flShouldUpdateClasses;
extern std::atomic<DWORD> MGR_flShouldUpdateActionItems;

// Reloads: 1 success, 0 failure (logged)
int MGR_UpdateJobList(void);
int MGR_UpdateClassList(void);
int MGR_UpdateActionItemsList(void);
// Parses one script entry ("<TYPE 1><NAME x><FLAG 0><BRISKCLIENTS_USE 0>")
// into its slot; 0 for a null argument or a bad entry.
int MGR_AddScriptToPolicy(MGR_ACTION_ITEM_def* psPolicy, const char* pszText);
// Free a whole list; 0 when a record cannot be returned to its pool, and for
// the policies also while a policy runs (the list then stays).
int MGR_CleanJobsList(void);
int MGR_CleanClassesList(void);
int MGR_CleanActionItemsList(void);

// Look-ups (the caller holds MGR_hJobQueuesProtectionSemaphore)
MGR_ACTION_ITEM_def* MGR_S_GetActionItemByID(INT iID);
MGR_CLASS* MGR_S_GetClassByID(INT iID);
MGR_CLASS_VOLUME* MGR_S_GetVolumeByClassIDAndSignature(INT iClassID, DWORD dwSignature);
// With a nonzero flag the lock is taken and given here.
MGR_JOB* MGR_S_GetMgrJobByID(INT iID, int iLock);

// Change marking and reload over the three flags
// List 0 all three, 1 schedules, 2 volume groups, 3 policies.
int MGR_S_UpdateConfigurationData(int iList);
int MGR_S_UpdateConfigurationDataExtended(int iList, int iTakeClientLock);
