// The job scheduler "tJobSched", the reload of the configuration lists, the
// flag files of the data folder and the look-ups on policies and volume
// groups.
//
// Once a second the scheduler reloads the lists marked changed, applies the
// reset flag files, and walks the schedules: a schedule whose next
// activation has passed starts snapshots on every volume of every volume
// group of every policy bound to it (or resumes an unfinished full), a
// catalog, the general cleanup, a disaster-recovery run or the heart-beat
// mail; then its next activation is computed. Times are local times.
//
// Flag files (data folder): "reset_configuration.txt" empties "conf.txt" but
// its ID counters, "reset_repository.txt" removes all repository data and
// job records, "reset_users.txt" removes the users file and restarts,
// "stop_scheduler.txt" stops the scheduling while it exists,
// "stop_BriskoClients.txt" makes the agent link refuse agents while it
// exists, "reset_appliance.txt" restarts the server. They are probed on every
// tenth reset call (the 1st, 11th, 21st ...).
#pragma once

#include "foundation/SharedFlag.h"
#include "manager/MgrConfLists.h"
#include "platform/WinTypes.h"

#include <atomic>

// Constants
#define MGR_SCHEDULER_PASS_SLEEP_MS 1000
#define MGR_SCHEDULER_START_DELAY_MS 3000
#define MGR_SCHEDULER_STABILITY_SAMPLES 150
#define MGR_SCHEDULER_STABILITY_SAMPLE_MS 100
#define MGR_SCHEDULER_REBUILD_WAIT_MS 10000
#define MGR_FLAG_PROBE_PERIOD 10
#define MGR_DONT_DELAY_SCHEDULE_FILE "DontDelaySchedule.txt"
#define MGR_BACKUP_DEFINITIONS_WAIT_MS 10000
#define MGR_NAME_LOOKUP_WAIT_MS 2000
#define MGR_CATALOG_TABLE_WAIT_MS 1000
// Customer-log entries of this module.
#define MGR_CLOG_CONFIGURATION_RESET 1523
#define MGR_CLOG_CLEANUP_REFUSED_SNAPSHOT 5512
// Abort reason of the jobs a repository reset ends.
#define MGR_ABORT_REPOSITORY_RESET 1026

// Globals
extern std::atomic<LONG> MGR_sdwSecondsUntilNextRun;
extern std::atomic<DWORD> MGR_flStopScheduler;
extern Relaxed<DWORD> MGR_flStopBriskoClients;
// The reset calls made so far (the flag files are probed when it is 1 mod 10).
extern std::atomic<DWORD> MGR_dwFileCheckCounter;
// The longest time between two pass starts seen, in seconds.
extern std::atomic<DWORD> MGR_dwMaxSchedulerLoopDelay;

// Operations
// The reload of the lists marked changed; 1, or 0 when a list failed.
int MGR_UpdateConfigurationLists(void);
// Applies the flag files: 1 when nothing is pending or the resets were done,
// 0 when a reset has to wait for a running policy. Does not return while a
// restart is pending (returns 0 only when the manager is asked to stop).
int MGR_ResetInformation(void);
// Recomputes every schedule's next activation once per local day; 1.
int MGR_UpdateAllJobsNextActivationTime(DWORD dwNow);
// The rescheduling of the aborted-pending-retry jobs after a restart; 1.
int MGR_CheckReschudualAfterRestart(void);
// One pass of the scheduler from its reload on, with "now" the local time
// and whether a volume-database rebuild ran before the pass's sleep; 1 when
// the schedules were walked, 0 when the pass ended early.
int MGR_S_SchedulerPass(DWORD dwNow, int flRebuildBefore);
// Steps 11 and 12 of a pass: walks the schedules under both locks and
// handles the due ones; 1.
int MGR_S_HandleDueSchedules(DWORD dwNow);
// The start of the thread before its first pass (repository status, stable
// system); 0 when the manager was asked to stop meanwhile.
int MGR_S_SchedulerWaitForStart(void);

// Look-ups
int MGR_S_GetActionItemNameByID(INT iID, char* pszName, DWORD* pdwLength);
MGR_ACTION_ITEM_def* MGR_S_GetActionItemByName(const char* pszName);
int MGR_S_GetDataBaseInformationByClassID(INT iClassID, char* pszBuffer, DWORD* pdwLength);
INT MGR_S_getVolumeNumByPolicyAndAgent(INT iPolicyID, const char* pszAgentName);
// 1 when a job of the active queue lists the agent or a policy's volume
// groups name it, or when the job queues could not be read within
// MGR_AGENT_REFERENCE_WAIT_MS; the agent registry asks before it lets an agent
// go (AGI_pfnIsAgentReferenced).
#define MGR_AGENT_REFERENCE_WAIT_MS 1000
int MGR_S_IsAgentReferenced(DWORD dwAgentID, const char* pszAgentName);
LIST_ENTRY* MGR_S_GetMGR_sActionItemsList(void);
LIST_ENTRY* MGR_S_GetMGR_sClassesList(void);
