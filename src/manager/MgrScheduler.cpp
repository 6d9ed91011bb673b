/*
 * Runs the scheduler thread: it waits until the system is ready, then repeats a pass that reloads
 * marked configuration lists, carries out requested resets, recomputes activation times on a new
 * day and starts the work of due schedules. A due schedule is matched against the policies that
 * list it, and each match is turned into a text line handed to the job code, volume by volume or
 * for one snapshot's catalog. Flag files on disk are probed now and then and become the stop and
 * reset flags that the pass obeys. The lists are walked under the job-queues lock; where the
 * backup-definitions lock is needed too, it is taken first. The look-ups by policy, volume group
 * and agent use the same lists.
 */
#include "manager/MgrScheduler.h"

#include "admin/KzCli.h"
#include "admin/UpdateStatus.h"
#include "agents/AGI.h"
#include "agents/AgiQueries.h"
#include "datamover/DmCleanup.h"
#include "foundation/Date.h"
#include "foundation/DirSearch.h"
#include "foundation/TableIndex.h"
#include "foundation/mlCat.h"
#include "jobs/JOB.h"
#include "jobs/JobChainErase.h"
#include "jobs/JobControl.h"
#include "jobs/JobFlags.h"
#include "jobs/JobIndex.h"
#include "jobs/JobMount.h"
#include "manager/DrMgr.h"
#include "manager/HeartBeat.h"
#include "manager/MgrCleanup.h"
#include "manager/MgrScheduler.h"
#include "manager/MgrClasses.h"
#include "manager/MgrCyclic.h"
#include "manager/MgrFinalize.h"
#include "manager/MgrJobs.h"
#include "manager/MgrPaths.h"
#include "manager/MgrSchedule.h"
#include "manager/MgrSources.h"
#include "platform/mlFileFunctions.h"
#include "foundation/RepFSI.h"
#include "repository/ReplibMgr.h"
#include "repository/ReplibSanity.h"
#include "service/CLog.h"
#include "service/Conf.h"
#include "foundation/EventLog.h"
#include "service/GeneralConf.h"
#include "service/Init.h"
#include "volumes/FS.h"
#include "volumes/VMUpdate.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

// Next activation minus pass time, written anew for each schedule that a due pass looks at.
// Signed, because an overdue schedule gives a negative value.
std::atomic<LONG> MGR_sdwSecondsUntilNextRun{0};
std::atomic<DWORD> MGR_flStopScheduler{0};
Relaxed<DWORD> MGR_flStopBriskoClients = 0;
// Counts the calls of MGR_ResetInformation; its remainder decides which calls look at the disk for
// flag files.
std::atomic<DWORD> MGR_dwFileCheckCounter{0};
// Longest time in seconds seen between the starts of two scheduler loops. It only grows, so the
// trace appears just when a new maximum is reached.
std::atomic<DWORD> MGR_dwMaxSchedulerLoopDelay{0};

namespace {


// Tests by opening for reading, so a file that exists but cannot be opened counts as absent, as
// does a null or empty path.
bool FileExists(const char* pszPath) {
  if (!pszPath || !pszPath[0]) return false;
  FILE* f = ml_fopen(pszPath, "rb");
  if (!f) return false;
  fclose(f);
  return true;
}

// Takes the backup-definitions lock in 10-second waits, logging each time-out.
void TakeBackupDefinitions() {
  // The loop is left only with the lock held, so callers have no failure to handle, but they may
  // block here for as long as another thread keeps it.
  while (!M_SemaphoreTakeWithTimeout(MGR_hBackupDefinitionsConfFileProtectionSemaphore, MGR_BACKUP_DEFINITIONS_WAIT_MS)) {
    char taker[sizeof MGR_hBackupDefinitionsConfFileProtectionSemaphore->szLastTakeFile];
    WIN_DebugSemaphoreLastTakeFile(MGR_hBackupDefinitionsConfFileProtectionSemaphore, taker, sizeof taker);
    EVENT_LOG_TRACE(4, MGR, "TIMEOUT Semaphore take %s MGR_hBackupDefinitionsConfFileProtectionSemaphore LAST TAKEN:%s\n",
                    "MGR_JobScheduler", taker);
  }
}
void GiveBackupDefinitions() { M_SemaphoreGive(MGR_hBackupDefinitionsConfFileProtectionSemaphore); }

// A job's record from the history, else from the in-progress file; the
// fields asked for are kept between the two reads.
bool ReadJobRecord(DWORD dwJobID, JOB_BROWSE_INFO_def* psInfo) {
  // The fields set to 1 are requests, and the same fields receive the answers. The first read may
  // have changed them before failing, so the second read must start from the saved copy.
  const JOB_BROWSE_INFO_def asked = *psInfo;
  if (JOB_S_GetJOBBrowseInfoFromFileByID(dwJobID, JOB_BROWSE_INFO_FROM_HISTORY, psInfo, 1, 1)) return true;
  *psInfo = asked;
  return JOB_S_GetJOBBrowseInfoFromFileByID(dwJobID, JOB_BROWSE_INFO_FROM_INPROGRESS, psInfo, 1, 0) == 1;
}

// UTC seconds of the injected clock.
DWORD UtcNow() { return static_cast<DWORD>(DATE_S_GetNowInMilisecs() / 1000); }

template <class Record>
Record* Next(LIST_ENTRY* head, LIST_ENTRY* e, LIST_ENTRY Record::*link) {
  if (e == head) return nullptr;
  return reinterpret_cast<Record*>(reinterpret_cast<char*>(e) -
                                   reinterpret_cast<size_t>(&(static_cast<Record*>(nullptr)->*link)));
}

// Walks the policy list without locking; the caller must hold the job-queues lock.
bool AnyPolicyRunning() {
  for (LIST_ENTRY* e = MGR_sActionItemsList.Flink; e != &MGR_sActionItemsList; e = e->Flink)
    if (CONTAINING_RECORD(e, MGR_ACTION_ITEM_def, sLink)->dwState == MGR_ACTION_ITEM_STATE_RUNNING) return true;
  return false;
}

// Works in two steps: the ids are gathered under the job-queues lock, then the jobs are aborted
// after it is released. No list position is kept across an abort, only plain ids.
void AbortAllActiveJobs() {
  DWORD id = 0, next = 0;
  std::vector<DWORD> ids;
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  // The id just found is fed back as the starting point of the next search; a next id of 0 ends
  // the walk as well as a failed call.
  while (JOB_S_GetNextActiveJobId(&id, &next) && next) {
    ids.push_back(next);
    id = next;
  }
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  for (DWORD j : ids) JOB_S_AbortEx(j, MGR_ABORT_REPOSITORY_RESET);
}

// Replaces the configuration file with an empty one that carries over only the three counters.
// They must be read before the file is deleted; a counter that cannot be read, or a file that
// cannot be opened, restarts at "0".
void ResetConfigurationFile() {
  static const struct {
    const char* pszTitle;
    const char* pszSubject;
  } kCounters[] = {{"Jobs information", "Jobs counter"},
                   {"Classes information", "Classes counter"},
                   {"Action Items information", "Action Items counter"}};
  char values[3][30] = {"0", "0", "0"};
  int h = CONF_S_OpenFile(szMGRConf, CONF_OPEN_EXISTING, 1);
  if (h == -1) {
    EVENT_LOG_TRACE(14, MGR, "MGR_ResetInformation: Failed opening conf file %s \n", szMGRConf);
  } else {
    for (int i = 0; i < 3; ++i) {
      DWORD len = sizeof values[i];
      if (CONF_S_ReadString(h, kCounters[i].pszTitle, kCounters[i].pszSubject, values[i], &len) != 1)
        snprintf(values[i], sizeof values[i], "0");
    }
    CONF_S_CloseFile(h);
  }
  // A file that is already absent is as good as deleted, so ENOENT is not reported. The signature
  // file has to go along with the file it belongs to.
  if ((ml_unlink(szMGRConf) != 0 && errno != ENOENT) || (ml_unlink(szMGRConfSig) != 0 && errno != ENOENT))
    EVENT_LOG_TRACE(14, MGR, "MGR_ResetInformation: Failed deleting conf file %s \n", szMGRConf);
  // The opener proper: the guarded open never creates "conf.txt" again.
  h = CONF_OpenFile(szMGRConf, CONF_OPEN_ALWAYS, 1);
  if (h == -1) {
    EVENT_LOG_TRACE(14, MGR, "MGR_ResetInformation: Failed creating conf file %s \n", szMGRConf);
  } else {
    // Writes the counters back under the same titles they were read from, then the redundant copy
    // is brought up to date once the file has been closed.
    for (int i = 0; i < 3; ++i) CONF_S_WriteString(h, kCounters[i].pszTitle, kCounters[i].pszSubject, values[i]);
    if (CONF_S_CloseFile(h) != 1) EVENT_LOG_TRACE(14, MGR, "MGR_ResetInformation: Failed creating conf file %s \n", szMGRConf);
    MGR_S_RedundantConfigurationFile(szMGRConf, 1);
  }
}

// Clears the repository's data, the in-memory snapshot index, the job state files with their
// signatures, and the event folders. Callers make sure first that no policy is running.
void ResetRepository() {
  REPLIB_LISTMGR_S_ResetAllRepositoyData();
  if (JOB_sIndexedTableOfSnapShots) TBLINDX_S_RemoveAllNodes(JOB_sIndexedTableOfSnapShots);
  static const char kNames[][REPLIB_MGR_CONF_NAME_SIZE] = {"inprogress.txt", "inprogress.txt.sig", "history.txt",
                                                            "history.txt.sig", "state.txt", "state.txt.sig"};
  // The count must match the number of names in the table above.
  REPLIB_LISTMGR_S_RemoveConfigurationFilesFromRepository(kNames, 6);
  DIR_SEARCH_S_RemoveSubDirectories(szMGREvents);
  SetUpdateStatus(6, 1);
}

// Looks at the flag files and sets their flags.
void ProbeFlagFiles() {
  // The two stop flags follow their files both ways, so deleting the file lifts the stop at the
  // next probe. The reset flags below are only ever raised here: once seen, a reset stays pending
  // even if its file is removed, until the reset itself clears the flag.
  MGR_flStopScheduler.store(FileExists(szMGRStopScheduler) ? 1 : 0, std::memory_order_relaxed);
  MGR_flStopBriskoClients = FileExists(szMGRStopBriskoClients) ? 1 : 0;
  if (FileExists(szMGRResetConfiguration)) MGR_flResetConfigurationFile = 1;
  if (FileExists(szMGRResetRepository)) MGR_flResetRepository = 1;
  if (FileExists(szMGRResetUsers)) MGR_flResetUsers = 1;
  if (FileExists(szMGRResetAppliance)) MGR_flResetAppliance = 1;
}

}  // namespace

// ------------------------------------------------------------ reload and reset

int MGR_UpdateConfigurationLists(void) {
  // In this order; a failed list stays marked and ends the reload.
  const struct {
    // The address of the mark serves twice: to test and clear it, and to recognise the policy list
    // after a reload.
    std::atomic<DWORD>* pflMarked;
    int (*pfnReload)(void);
    const char* pszFailed;
    const char* pszDone;
  } lists[] = {
      {&MGR_flShouldUpdateJobs, MGR_UpdateJobList, "MGR_UpdateConfigurationLists: Failed MGR_UpdateJobList \n",
       "MGR_UpdateConfigurationLists: Jobs were updated \n"},
      {&MGR_flShouldUpdateClasses, MGR_UpdateClassList, "MGR_UpdateConfigurationLists: Failed MGR_UpdateClassList \n",
       "MGR_UpdateConfigurationLists: Classes were updated \n"},
      {&MGR_flShouldUpdateActionItems, MGR_UpdateActionItemsList,
       "MGR_UpdateConfigurationLists: Failed MGR_UpdateActionItemsList \n",
       "MGR_UpdateConfigurationLists: Action items were updated\n"},
  };
  // "reloaded" asks for the summary trace, "policies" for the removal of zombie jobs. The policy
  // list is last in the table, so the final assignment of "policies" is the one that counts.
  bool reloaded = false, policies = false;
  for (const auto& l : lists) {
    if (!l.pflMarked->load(std::memory_order_relaxed)) continue;
    if (!l.pfnReload()) {
      EVENT_LOG_TRACE(14, MGR, "%s", l.pszFailed);
      // Leaves before the mark is cleared, so the next pass tries this list again. Lists handled
      // earlier in the loop have lost their marks and are not reloaded a second time.
      return 0;
    }
    EVENT_LOG_TRACE(4, MGR, "%s", l.pszDone);
    l.pflMarked->store(0, std::memory_order_relaxed);
    reloaded = true;
    policies = l.pflMarked == &MGR_flShouldUpdateActionItems;
  }
  if (reloaded) {
    char summary[2048];
    DWORD len = sizeof summary;
    // Asks for at most 10 lines from the current local time on. Wait 0 bounds the wait for the job
    // queues, so a busy lock costs only the trace and not the reload.
    if (MGR_S_JobSchedulingCreateJavaString(10, 0, summary, &len, 0)) {
      EVENT_LOG_TRACE(4, MGR, "Next [%d] snapshots :\n", 10);
      EVENT_LOG_TRACE(4, MGR, "---------------------\n");
      EVENT_LOG_TRACE(4, MGR, "%s", summary);
    } else {
      EVENT_LOG_TRACE(4, MGR, "MGR_UpdateConfigurationLists: sorry MGR_S_JobSchedulingCreateJavaString failed\n");
    }
  }
  if (policies) {
    // A result of 2 means that more jobs may be left. The lock is released and the thread sleeps
    // between rounds, so other threads can reach the job queues during a long removal; the request
    // flag is raised again for each round.
    for (;;) {
      M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
      JOB_flRemoveZombiJobsNow.store(1, std::memory_order_relaxed);
      int r = JOB_RemoveZombiJobsIfNeeded();
      M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
      if (r != 2) break;
      EVENT_LOG_TRACE(4, MGR, "MGR_UpdateConfigurationLists: There might be more zombi jobs to delete\n");
      INI_S_Sleep(1);
    }
    EVENT_LOG_TRACE(4, MGR, "MGR_UpdateConfigurationLists: There arn't any more zombi jobs \n");
    SetUpdateStatusAll(6, 1);
  }
  // Reached by every call that had no failed list, including one in which nothing was marked.
  MGR_flConfigurationInitialized = 1;
  MGR_S_CheckClassesListWithAgentVolumes();
  return 1;
}

// Returns 1 when the scheduler pass may go on and 0 when it must end here, either because a
// running policy holds a reset back or because a restart was requested.
int MGR_ResetInformation(void) {
  MGR_S_RegisterMessages();
  // 1. The probe, on the 1st, 11th, 21st ... call.
  if (MGR_dwFileCheckCounter.fetch_add(1, std::memory_order_relaxed) % MGR_FLAG_PROBE_PERIOD == 0) ProbeFlagFiles();
  // Must follow the probe, which rewrites the stop flag from its file and would otherwise wipe
  // this out. When the history becomes valid again, the flag stays up until the next probe lowers
  // it.
  if (!MGR_flIsHistoryFilesValid.load(std::memory_order_relaxed)) MGR_flStopScheduler.store(1, std::memory_order_relaxed);
  // 2.
  if (!MGR_flResetConfigurationFile && !MGR_flResetRepository && !MGR_flResetUsers && !MGR_flResetAppliance) return 1;
  // 3. A running policy holds every reset back.
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  const bool running = AnyPolicyRunning();
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  if (running) {
    // Only a repository reset aborts the active jobs; the other resets wait for them to finish by
    // themselves. Either way 0 ends the pass, so no new schedule starts and the reset is tried
    // again on the next one.
    if (MGR_flResetRepository) AbortAllActiveJobs();
    return 0;
  }
  // 4.-7. Configuration and users, under the configuration-files lock.
  M_SemaphoreTake(MGR_hConfigurationFilesProtectionSemaphore);
  if (MGR_flResetConfigurationFile) {
    ResetConfigurationFile();
    // The refresh runs without the configuration-files lock, so another thread may take it in
    // between. It is taken again afterwards because the users step and the common release below
    // expect it to be held.
    M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
    MGR_S_UpdateConfigurationData(0);
    M_SemaphoreTake(MGR_hConfigurationFilesProtectionSemaphore);
    for (DWORD category : {0u, 1u, 2u}) SetUpdateStatus(category, 1);
    // The request file is deleted after the work. If the process ends halfway, the file is still
    // there, and a later probe starts the reset again.
    ml_unlink(szMGRResetConfiguration);
    MGR_flResetConfigurationFile = 0;
    CLOG_Add(MGR_CLOG_CONFIGURATION_RESET);
  }
  if (MGR_flResetUsers) {
    ml_unlink(szMGRUser);
    ml_unlink(szMGRUserSig);
    static const char kNames[][REPLIB_MGR_CONF_NAME_SIZE] = {"users_enc.txt", "users_enc.txt.sig"};
    REPLIB_LISTMGR_S_RemoveConfigurationFilesFromRepository(kNames, 2);
    SetUpdateStatus(7, 1);
    ml_unlink(szMGRResetUsers);
    MGR_flResetUsers = 0;
    EVENT_LOG_TRACE(14, MGR, "Users configuration is reset. Resetting BriskServer.");
    // Resetting the users also requires a restart, so the flag is raised here and acted on further
    // down in this same call.
    MGR_flResetAppliance = 1;
  }
  M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
  // 8. Repository.
  if (MGR_flResetRepository) {
    ResetRepository();
    ml_unlink(szMGRResetRepository);
    MGR_flResetRepository = 0;
    CLOG_Add(MGR_CLOG_CONFIGURATION_RESET);
  }
  // 9. A restart parks the thread until the process restarts.
  if (MGR_flResetAppliance) {
    // Deleted before parking, unlike the other request files: the restarted process would
    // otherwise find it and restart again.
    ml_unlink(szMGRResetAppliance);
    EVENT_LOG_TRACE(4, MGR, "MGR_ResetInformation: Reset is about to be activated \n");
    // The wait returns 0 once the thread is told to stop, which is the only way out of this loop.
    while (MGR_S_Wait(100)) {
    }
    return 0;
  }
  // 10.
  REPLIB_LISTMGR_S_UpdateRepositoryMountPointsList(1);
  return 1;
}

// ------------------------------------------------------------ look-ups

int MGR_S_GetActionItemNameByID(INT iID, char* pszName, DWORD* pdwLength) {
  if (!pszName || !pdwLength) return 0;
  // The wait is bounded, so a caller that only wants a name gets 0 instead of hanging behind a
  // long scheduler pass.
  if (!M_SemaphoreTakeWithTimeout(MGR_hJobQueuesProtectionSemaphore, MGR_NAME_LOOKUP_WAIT_MS)) {
    char taker[sizeof MGR_hJobQueuesProtectionSemaphore->szLastTakeFile];
    WIN_DebugSemaphoreLastTakeFile(MGR_hJobQueuesProtectionSemaphore, taker, sizeof taker);
    EVENT_LOG_TRACE(4, MGR, "TIMEOUT Semaphore take %s MGR_hJobQueuesProtectionSemaphore LAST TAKEN:%s\n",
                    "MGR_S_GetActionItemNameByID", taker);
    EVENT_LOG_TRACE(14, MGR, "MGR_S_GetActionItemNameByID: semaphore timed out \n");
    return 0;
  }
  int result = 0;
  if (MGR_ACTION_ITEM_def* p = MGR_S_GetActionItemByID(iID)) {
    size_t len = strnlen(p->szName, sizeof p->szName);
    // A name that fills the buffer exactly is accepted but gets no terminator: with a length of 8,
    // an 8-character name is copied whole and a 7-character one is followed by a zero. Callers
    // must rely on the returned length. A longer name leaves buffer and length untouched and gives
    // 0.
    if (len <= *pdwLength) {
      memcpy(pszName, p->szName, len);
      if (len < *pdwLength) pszName[len] = 0;
      *pdwLength = static_cast<DWORD>(len);
      result = 1;
    }
  }
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  return result;
}

// Compares without regard to case and returns the first match in list order, or null for a null
// name or no match.
MGR_ACTION_ITEM_def* MGR_S_GetActionItemByName(const char* pszName) {
  if (!pszName) return nullptr;
  MGR_ACTION_ITEM_def* found = nullptr;
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  for (LIST_ENTRY* e = MGR_sActionItemsList.Flink; e != &MGR_sActionItemsList && !found; e = e->Flink) {
    auto* p = CONTAINING_RECORD(e, MGR_ACTION_ITEM_def, sLink);
    if (strcasecmp(p->szName, pszName) == 0) found = p;
  }
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  return found;
}

// Lists the volumes of one group, one per line. An unknown group gives 1 with a length of 0, just
// like an empty group; 0 is kept for null arguments and a buffer that is too small.
int MGR_S_GetDataBaseInformationByClassID(INT iClassID, char* pszBuffer, DWORD* pdwLength) {
  if (!pszBuffer || !pdwLength) return 0;
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  DWORD used = 0;
  if (*pdwLength) pszBuffer[0] = 0;
  if (MGR_CLASS* c = MGR_S_GetClassByID(iClassID)) {
    for (LIST_ENTRY* e = c->sVolumes.Flink; e != &c->sVolumes; e = e->Flink) {
      auto* v = CONTAINING_RECORD(e, MGR_CLASS_VOLUME, sLink);
      const DWORD len = static_cast<DWORD>(strnlen(v->szVolume, sizeof v->szVolume));
      // Asks for five bytes beyond the text, while the newline and the terminator use two. A first
      // volume of 7 characters therefore needs a buffer of at least 12 bytes. On refusal the
      // length is left as passed in, while the volumes already copied stay in the buffer.
      if (*pdwLength < used + len + 5) {
        M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
        EVENT_LOG_TRACE(4, MGR, "MGR_S_GetDataBaseInformationByClassID: The input buffer length is not enough\n");
        return 0;
      }
      memcpy(pszBuffer + used, v->szVolume, len);
      used += len;
      pszBuffer[used++] = '\n';
      pszBuffer[used] = 0;
    }
  }
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  *pdwLength = used;
  return 1;
}

// Counts volume entries containing "on NAME", with both sides lowered to ignore case. An unknown
// policy gives -1, a known one without matches 0. A volume listed in two of the policy's groups is
// counted twice.
INT MGR_S_getVolumeNumByPolicyAndAgent(INT iPolicyID, const char* pszAgentName) {
  char pattern[256];
  snprintf(pattern, sizeof pattern, "on %s", pszAgentName ? pszAgentName : "");
  for (char* c = pattern; *c; ++c) *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  MGR_ACTION_ITEM_def* p = MGR_S_GetActionItemByID(iPolicyID);
  if (!p) {
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    EVENT_LOG_TRACE(4, MGR, "MGR_S_getVolumeNumByPolicyAndAgent: Policy[%d] not found\n", iPolicyID);
    return -1;
  }
  INT count = 0;
  for (LIST_ENTRY* g = p->sClassIDs.Flink; g != &p->sClassIDs; g = g->Flink) {
    MGR_CLASS* c = MGR_S_GetClassByID(CONTAINING_RECORD(g, MGR_ACTION_ITEM_ID, sLink)->iID);
    // A policy may still list a group that no longer exists; it adds nothing to the count.
    if (!c) continue;
    for (LIST_ENTRY* e = c->sVolumes.Flink; e != &c->sVolumes; e = e->Flink) {
      std::string text(CONTAINING_RECORD(e, MGR_CLASS_VOLUME, sLink)->szVolume);
      for (char& ch : text) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
      if (text.find(pattern) != std::string::npos) ++count;
    }
  }
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  return count;
}

// Answers 1 when an active job lists the agent by id or a policy's volume text names it. The jobs
// are tried first; the policies are searched only if no job matched and a name was given.
int MGR_S_IsAgentReferenced(DWORD dwAgentID, const char* pszAgentName) {
  // Without the lock there are no lists to search yet, so the answer is 0 and not the cautious 1
  // given on a time-out.
  if (!MGR_hJobQueuesProtectionSemaphore) return 0;
  // The agent link's thread asks: it never waits long for the job queues,
  // and an answer it could not get counts as "referred to".
  if (!M_SemaphoreTakeWithTimeout(MGR_hJobQueuesProtectionSemaphore, MGR_AGENT_REFERENCE_WAIT_MS)) return 1;
  int referenced = 0;
  // A job that lists the agent, while it runs or waits to.
  for (LIST_ENTRY* j = JOB_sActiveJobsList.Flink; j && j != &JOB_sActiveJobsList && !referenced; j = j->Flink) {
    JOB_RECORD_def* job = CONTAINING_RECORD(j, JOB_RECORD_def, sQueueLink);
    for (LIST_ENTRY* e = job->sAgentsList.Flink; e && e != &job->sAgentsList; e = e->Flink)
      if (CONTAINING_RECORD(e, JOB_AGENT_INFO_def, sListEntry)->dwAgentID == dwAgentID) {
        referenced = 1;
        break;
      }
  }
  // A policy whose volume groups name the agent ("... on NAME ...").
  if (!referenced && pszAgentName && pszAgentName[0]) {
    char pattern[256];
    snprintf(pattern, sizeof pattern, "on %s", pszAgentName);
    for (LIST_ENTRY* p = MGR_sActionItemsList.Flink; p && p != &MGR_sActionItemsList && !referenced; p = p->Flink) {
      MGR_ACTION_ITEM_def* policy = CONTAINING_RECORD(p, MGR_ACTION_ITEM_def, sLink);
      for (LIST_ENTRY* g = policy->sClassIDs.Flink; g != &policy->sClassIDs && !referenced; g = g->Flink) {
        MGR_CLASS* c = MGR_S_GetClassByID(CONTAINING_RECORD(g, MGR_ACTION_ITEM_ID, sLink)->iID);
        if (!c) continue;
        for (LIST_ENTRY* e = c->sVolumes.Flink; e != &c->sVolumes; e = e->Flink)
          if (strcasestr(CONTAINING_RECORD(e, MGR_CLASS_VOLUME, sLink)->szVolume, pattern)) {
            referenced = 1;
            break;
          }
      }
    }
  }
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  return referenced;
}

LIST_ENTRY* MGR_S_GetMGR_sActionItemsList(void) { return &MGR_sActionItemsList; }
LIST_ENTRY* MGR_S_GetMGR_sClassesList(void) { return &MGR_sClassesList; }

// ------------------------------------------------------------ the scheduler

namespace {

// Builds the part that snapshot job texts share: nine numbers, then volume, schedule name and
// group name. With all options off, policy 7, schedule 3 and group 2 it reads
// "|0,0,0,0,0,0,7,3,2|VOLUME|SCHEDULE|GROUP". The order is a contract with the code that parses
// job texts.
void SnapshotTail(char* pszOut, size_t size, const MGR_ACTION_ITEM_def* p, const MGR_JOB* s, const MGR_CLASS* c,
                  const MGR_CLASS_VOLUME* v) {
  snprintf(pszOut, size, "|%d,%d,%d,%d,%d,%d,%d,%d,%d|%s|%s|%s", static_cast<int>(p->flEnableSoftMirror),
           static_cast<int>(s->flContentAware), static_cast<int>(s->flVSSFlush), static_cast<int>(s->flQuiescing),
           static_cast<int>(s->flPurgeExchangeLogs), 0, p->iID, s->iID, c->iID, v->szVolume, s->szName, c->szName);
}

// The per-volume step of schedule types 1, 2, 3 and 8.
void StartOnVolume(MGR_ACTION_ITEM_def* p, MGR_JOB* s, MGR_CLASS* c, MGR_CLASS_VOLUME* v) {
  // Smaller than the text buffer below, which leaves room for the signature, the kind and the job
  // id in front of the tail.
  char tail[1200];
  SnapshotTail(tail, sizeof tail, p, s, c, v);
  // The stored signature is the fallback. For a path that parses as mounted it is computed afresh,
  // and that value is used for the cleanup check, the history look-up and the job text.
  DWORD signature = v->dwSignature;
  JOB_MOUNT_PATH_def mount{};
  if (JOB_MOUNT_S_ParseMountPath(v->szVolume, &mount) && mount.flMounted)
    signature = JOB_MOUNT_S_CalcSignature(v->szVolume);
  char chain[520] = "";
  // A snapshot must not be added to a chain while a cleanup works on it. The volume is passed over
  // for this activation; the other volumes go on.
  if (!DM_CLEANUP_S_IsOperationAllowed(static_cast<DWORD>(p->iID), signature, DM_CLEANUP_OPERATION_SNAPSHOT, chain)) {
    CLOG_Add(MGR_CLOG_CLEANUP_REFUSED_SNAPSHOT, chain);
    EVENT_LOG_TRACE(4, MGR, "A Snapshot could not be initiated, because cleanup process is running on chain [%s]\n", chain);
    return;
  }
  // 0 means that this policy has no valid snapshot of the volume. The record then stays all zero,
  // which is why the tests below look at "last" first.
  const DWORD last = JOB_S_GetLastHistoryValidSnapShot(p->iID, signature);
  JOB_BROWSE_INFO_def info;
  memset(&info, 0, sizeof info);
  if (last) {
    // Requests the only two fields that are needed, the kind of the last snapshot and its state.
    info.dwSubType = info.dwState = 1;
    if (!ReadJobRecord(last, &info)) {
      EVENT_LOG_TRACE(14, MGR, "MGR_JobScheduler: Sorry, can't get JOB infomration [%d] \n", static_cast<int>(last));
      return;
    }
  }
  char text[1400];
  if (last && (info.dwState == JOB_STATE_ENDED || info.dwState == JOB_STATE_RUNNING) &&
      info.dwSubType == JOB_SUB_TYPE_FULL) {
    // A last full snapshot recorded as ended or running, not as completed, is resumed whatever the
    // schedule's type. Job 41 gives "JOB41|...", with no signature in front.
    snprintf(text, sizeof text, "JOB%d%s", static_cast<int>(last), tail);
    if (!JOB_Resume(1, text, p, 0))
      EVENT_LOG_TRACE(14, MGR, "MGR_JobScheduler: Sorry, can't resume last JOB [%d] \n", static_cast<int>(last));
    return;
  }
  const bool completed = last && info.dwState == JOB_STATE_COMPLETED;
  switch (s->dwType) {
    case MGR_JOB_TYPE_DIFFERENTIAL:
    case MGR_JOB_TYPE_INCREMENTAL:
      // Both kinds build on a completed snapshot. With signature 1a2b and last job 41, an
      // incremental text begins "00001a2b INCREMENTAL JOB41 |" and a differential one
      // "DIFFERENTIAL JOB41 |". Without a completed one there is nothing to build on, so a full
      // snapshot is started instead.
      if (completed) {
        if (s->dwType == MGR_JOB_TYPE_DIFFERENTIAL)
          snprintf(text, sizeof text, "DIFFERENTIAL JOB%d %s", static_cast<int>(last), tail);
        else
          snprintf(text, sizeof text, "%08x INCREMENTAL JOB%d %s", signature, static_cast<int>(last), tail);
      } else {
        EVENT_LOG_TRACE(14, MGR,
                        "MGR_JobScheduler: Can't find any valid, successful JOB before current [%d] , we will initiate a "
                        "full snapshot (%s) \n",
                        static_cast<int>(last), s->dwType == MGR_JOB_TYPE_DIFFERENTIAL ? "Differential" : "Incremental");
        snprintf(text, sizeof text, "%08x FULL%s", signature, tail);
      }
      if (!JOB_S_Add(1, text, p, 1)) EVENT_LOG_TRACE(14, MGR, "MGR_JobScheduler: Sorry, can't add a new JOB (1) \n");
      break;
    case MGR_JOB_TYPE_FULL:
      snprintf(text, sizeof text, "%08x FULL%s", signature, tail);
      if (!JOB_S_Add(1, text, p, 1)) EVENT_LOG_TRACE(14, MGR, "MGR_JobScheduler: Sorry, can't add a new JOB (2) \n");
      break;
    case MGR_JOB_TYPE_CONSOLIDATION:
      // Consolidation needs a chain that ends in an incremental snapshot; with a full or
      // differential one last, or none, only a trace is written.
      if (last && info.dwSubType == JOB_SUB_TYPE_INCREMENTAL) {
        DWORD held = 0;
        // The cleanup creates its consolidation job under the job-queues
        // lock itself; the backup definitions stay held meanwhile.
        M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
        // The callers go on using their pointers into the policy and group lists after this call.
        // The list reload runs under the backup-definitions lock, which is still held, so it
        // cannot rebuild those lists while the job queues are open.
        const int started = DM_CLEANUP_S_InitiateCleanupOnChain(static_cast<DWORD>(p->iID), v->dwSignature, 1, &held);
        M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
        if (!started) EVENT_LOG_TRACE(14, MGR, "MGR_JobScheduler: Sorry, can't add a new JOB (3) \n");
      } else {
        EVENT_LOG_TRACE(14, MGR, "MGR_JobScheduler: Sorry, Nothing to consolidate \n");
      }
      break;
    default:
      break;
  }
}

// The catalog step of schedule type 5.
void StartCatalog(MGR_ACTION_ITEM_def* p, MGR_JOB* s) {
  // A catalog starts only if the policy allows it, has no retries counted, no CIFS activity is
  // going on and no cleanup forbids it. Otherwise the step does nothing, without a trace.
  if (p->flCatalogAllowed != 1 || p->dwRetryCount != 0 || MGR_flCIFSActivityInProgress.load() ||
      !DM_CLEANUP_S_IsOperationAllowed(static_cast<DWORD>(p->iID), 0, DM_CLEANUP_OPERATION_CATALOG, nullptr))
    return;
  p->flCatalogAllowed = 0;
  if (!JOB_sIndexedTableOfSnapShots) return;
  void* data = nullptr;
  void* cursor = TBLINDX_CURSOR_NOT_SET;
  DWORD value = 0;
  int more = TBLINDX_S_GetFirst(JOB_sIndexedTableOfSnapShots, JOB_INDEX_COLUMN_START_TIME, &data, &value, &cursor,
                                MGR_CATALOG_TABLE_WAIT_MS);
  if (!cursor) {
    // No cursor means that no walk was begun, so the permission is handed back and a later
    // activation can try again.
    p->flCatalogAllowed = 1;
    return;
  }
  // The oldest snapshot without a catalog. The table keeps snapshots of one
  // second in the order of their last update: the walk goes on through the
  // second of the first one found for an earlier one of that second.
  char text[512];
  DWORD chosen = 0;
  DWORD chosenStart = 0;
  for (; more; more = TBLINDX_S_GetNext(JOB_sIndexedTableOfSnapShots, JOB_INDEX_COLUMN_START_TIME, &data, &value, &cursor)) {
    auto* n = static_cast<JOB_INDEX_INFO_def*>(data);
    // The table holds the snapshots of all policies in order of start time; those of other
    // policies are stepped over.
    if (!n || static_cast<INT>(n->dwPolicyID) != p->iID) continue;
    // Suppose jobs 12 and 11 both started in second 500 and the table yields 12 first. Job 12 is
    // chosen, then replaced by 11 if 12 comes later in the chain. The policy's first entry with
    // another start second ends the walk.
    if (chosen && n->dwStartTime != chosenStart) break;
    if (chosen && !JOB_S_IsLaterInChain(chosenStart, chosen, n->dwStartTime, n->dwJobID)) continue;
    JOB_BROWSE_INFO_def info;
    memset(&info, 0, sizeof info);
    info.dwState = info.iPolicy = info.dwCatalogJob = info.dwInvalidateRestore = info.dwSoftMirror = info.dwContentAware = 1;
    if (!ReadJobRecord(n->dwJobID, &info)) {
      EVENT_LOG_TRACE(14, MGR, "MGR_JobScheduler: Sorry, can't JOB_S_GetJOBBrowseInfoFromFileByID [%d] \n",
                      static_cast<int>(n->dwJobID));
      continue;
    }
    // Only a completed snapshot that has no catalog job yet and is not invalidated for restore
    // qualifies. This check comes last because it needs the record read from file.
    if (info.dwType != JOB_TYPE_SNAPSHOT || info.dwState != JOB_STATE_COMPLETED || info.dwCatalogJob ||
        info.dwInvalidateRestore)
      continue;
    // Same layout as the snapshot tail, but with group -1 and empty names, since the job refers to
    // an existing snapshot and not to a volume of a group.
    snprintf(text, sizeof text, "JOB%d|%d,%d,%d,%d,%d,%d,%d,%d,%d|%s|%s|%s", static_cast<int>(n->dwJobID),
             static_cast<int>(info.dwSoftMirror), static_cast<int>(info.dwContentAware), 0, 0, 0, 0, p->iID, s->iID, -1,
             "", "", "");
    chosen = n->dwJobID;
    chosenStart = n->dwStartTime;
  }
  // The walk ends before the job is made: job creation updates the table.
  TBLINDX_S_EndGetting(JOB_sIndexedTableOfSnapShots);
  // With nothing to catalog the permission stays withdrawn, so later activations return at the
  // first test until other code grants it again.
  if (!chosen) return;
  if (!JOB_S_Add(3, text, p, 1))
    EVENT_LOG_TRACE(14, MGR, "MGR_JobScheduler:  Sorry, can't add a new catalog JOB [%d]\n", static_cast<int>(chosen));
  p->flCatalogAllowed = 1;
}

// The policy pass of one due schedule.
void PolicyPass(MGR_JOB* s) {
  // One UTC time, read once, is stamped on every policy, including those the schedule does not
  // concern. Schedule times, by contrast, are local.
  const DWORD utc = UtcNow();
  for (LIST_ENTRY* e = MGR_sActionItemsList.Flink; e != &MGR_sActionItemsList; e = e->Flink)
    CONTAINING_RECORD(e, MGR_ACTION_ITEM_def, sLink)->dwActivationTime = utc;
  for (LIST_ENTRY* e = MGR_sActionItemsList.Flink; e != &MGR_sActionItemsList; e = e->Flink) {
    auto* p = CONTAINING_RECORD(e, MGR_ACTION_ITEM_def, sLink);
    const DWORD runs = MGR_IncreaseHistoryJobCountByID(p->iID, s->iID, 0);
    // A policy that is already running is passed over, so it serves one schedule at a time. The
    // occurrence is not queued: the schedule's next activation is advanced regardless.
    if (p->dwState != MGR_ACTION_ITEM_STATE_SCHEDUALED) continue;
    for (LIST_ENTRY* i = p->sJobIDs.Flink; i != &p->sJobIDs; i = i->Flink) {
      if (CONTAINING_RECORD(i, MGR_ACTION_ITEM_ID, sLink)->iID != s->iID) continue;
      // 0 recurrences means no limit. With a limit of 5, a schedule with 4 counted runs still
      // starts and one with 5 does not.
      if (s->dwRecurrences != 0 && runs >= s->dwRecurrences) continue;
      // The policy is set up as running before any job is made, because the job calls below
      // receive the policy itself. The job count must be zeroed here, as the test after the loop
      // relies on it.
      p->dwState = MGR_ACTION_ITEM_STATE_RUNNING;
      p->szScriptParameters[0] = 0;
      p->iCurrentJobID = s->iID;
      p->dwRunningJobs = 0;
      memset(p->dwMonitorControl, 0, sizeof p->dwMonitorControl);
      // Copied now because the schedule's own window end is overwritten when its next activation
      // is computed, right after this handling.
      p->dwWindowEnd = s->dwWindowEnd;
      switch (s->dwType) {
        case MGR_JOB_TYPE_FULL:
        case MGR_JOB_TYPE_INCREMENTAL:
        case MGR_JOB_TYPE_CONSOLIDATION:
        case MGR_JOB_TYPE_DIFFERENTIAL:
          // A paused policy or schedule starts nothing here; the job count stays 0 and the policy
          // returns to the scheduled state below.
          if (p->flPaused || s->flPaused) break;
          for (LIST_ENTRY* g = p->sClassIDs.Flink; g != &p->sClassIDs; g = g->Flink) {
            const INT groupID = CONTAINING_RECORD(g, MGR_ACTION_ITEM_ID, sLink)->iID;
            MGR_CLASS* c = MGR_S_GetClassByID(groupID);
            if (!c) {
              EVENT_LOG_TRACE(14, MGR, "MGR_JobScheduler: Sorry, can't find class [%d] on action item [%d]\n", groupID,
                              p->iID);
              continue;
            }
            for (LIST_ENTRY* ve = c->sVolumes.Flink; ve != &c->sVolumes; ve = ve->Flink) {
              auto* v = CONTAINING_RECORD(ve, MGR_CLASS_VOLUME, sLink);
              // Signature 0 stands for unknown. The volume is skipped, because the signature links
              // it to its snapshot history.
              if (!v->dwSignature) {
                EVENT_LOG_TRACE(14, MGR, "MGR_JobScheduler: Sorry, don't know the signature of [%s]\n", v->szVolume);
                continue;
              }
              StartOnVolume(p, s, c, v);
            }
          }
          break;
        case MGR_JOB_TYPE_TAPE:
          EVENT_LOG_TRACE(14, MGR, "MGR_JobScheduler: We do not support tape back up yet \n");
          break;
        case MGR_JOB_TYPE_CATALOG:
          StartCatalog(p, s);
          break;
        case MGR_JOB_TYPE_CLEANUP:
          EVENT_LOG_TRACE(14, MGR, "MGR_JobScheduler: Imposible, eraser should not be connected to action items \n");
          break;
        default:
          EVENT_LOG_TRACE(14, MGR, "MGR_JobScheduler: Un-supported JOB TYPE [%d] \n", static_cast<int>(s->dwType));
          break;
      }
    }
    // No job was started, so the running state is taken back; otherwise the policy would be passed
    // over at every later activation and would hold back the resets. A policy running for another
    // schedule is left alone.
    if (p->dwState == MGR_ACTION_ITEM_STATE_RUNNING && p->dwRunningJobs == 0 && p->iCurrentJobID == s->iID)
      p->dwState = MGR_ACTION_ITEM_STATE_SCHEDUALED;
  }
}

// A due schedule, by its type.
void HandleDue(MGR_JOB* s) {
  const bool heartBeatPaused = VOK_CONF_sStaticConfiguration.flHeartBeatPaused != 0;
  switch (s->dwType) {
    case MGR_JOB_TYPE_DR:
      // Disaster recovery is not tied to policies, so this case returns either way. A paused
      // schedule lets its activation pass without effect.
      if (!s->flPaused) {
        EVENT_LOG_TRACE(4, MGR, "MGR_JobScheduler: Starting DR\n");
        if (!DRMGR_S_StartDRProcess()) EVENT_LOG_TRACE(14, MGR, "MGR_JobScheduler: DRMGR_S_StartDRProcess failed \n");
      }
      return;
    case MGR_JOB_TYPE_HEART_BEAT:
      if (!heartBeatPaused) {
        EVENT_LOG_TRACE(4, MGR, "MGR_JobScheduler: Performing Heart Beat check\n");
        if (!HEART_BEAT_S_CollectAndSendAlerts(0))
          EVENT_LOG_TRACE(14, MGR, "MGR_JobScheduler: HEART_BEAT_S_CollectAndSendAlerts failed \n");
        return;
      }
      break;
    case MGR_JOB_TYPE_CLEANUP:
      if (!s->flPaused && !MGR_flCleanUpProcessActive && !DM_CLEANUP_S_IsCleanupHappening()) {
        // The job-queues lock stays held across the start of the process.
        DWORD started = 0;
        if (!MGR_S_InitiateCleanUpProcessIfAllowed(&started))
          EVENT_LOG_TRACE(14, MGR, "MGR_JobScheduler: MGR_S_InitiateCleanUpProcessIfAllowedFailed \n");
        if (started) {
          HandleDue(s);
          return;
        }
      }
      break;
    default:
      break;
  }
  PolicyPass(s);
}

}  // namespace

// Recomputes all activations, but only in the first call of a new local day; within a day the due
// handler advances each schedule itself. A schedule for which no activation is found is only
// traced, and the result is 1 in any case.
int MGR_UpdateAllJobsNextActivationTime(DWORD dwNow) {
  const DWORD day = dwNow / 86400;
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  // The stored number is the count of days since January 1970, not a day of the year: local time
  // 1700000000 gives day 19675. Storing 0 elsewhere forces a recomputation.
  if (day != MGR_dwDaysInYear.load(std::memory_order_relaxed)) {
    MGR_dwDaysInYear.store(day, std::memory_order_relaxed);
    for (LIST_ENTRY* e = MGR_sJobsList.Flink; e != &MGR_sJobsList; e = e->Flink) {
      auto* s = CONTAINING_RECORD(e, MGR_JOB, sLink);
      if (!MGR_GetNextActivationTime(s, dwNow))
        EVENT_LOG_TRACE(14, MGR, "MGR_UpdateAllJobsNextActivationTime: Sorry, can't MGR_GetNextActivationTime [%d] \n",
                        s->iID);
    }
  }
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  return 1;
}

// Gives policies whose jobs were aborted with a retry pending a new activation time after a
// restart. The configuration has to be loaded first, since policies and schedules are looked up in
// its lists.
int MGR_CheckReschudualAfterRestart(void) {
  TakeBackupDefinitions();
  MGR_UpdateConfigurationLists();
  GiveBackupDefinitions();
  std::vector<DWORD> ids(4096);
  // The vector is sized to its full 4096 entries for the call and then cut to the number returned,
  // so one restart handles at most that many jobs.
  ids.resize(MGR_S_GetAbortedPendingRetryJobIDs(ids.data(), static_cast<DWORD>(ids.size())));
  if (ids.empty()) return 1;
  // Day 0 never equals today, so the next line computes every activation even if this day was
  // already done.
  MGR_dwDaysInYear.store(0, std::memory_order_relaxed);
  MGR_UpdateAllJobsNextActivationTime(MGR_S_GetLocalTime());
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  for (DWORD id : ids) {
    JOB_BROWSE_INFO_def info;
    memset(&info, 0, sizeof info);
    info.iScheduleID = info.iPolicyID = 1;
    if (!ReadJobRecord(id, &info)) {
      EVENT_LOG_TRACE(14, MGR, "MGR_CheckReschudualAfterRestart: JOB_S_GetJOBBrowseInfoFromFileByID FAILED for job ID %d\n",
                      static_cast<int>(id));
      continue;
    }
    MGR_ACTION_ITEM_def* p = MGR_S_GetActionItemByID(info.iPolicyID);
    if (!p) {
      EVENT_LOG_TRACE(14, MGR,
                      "MGR_CheckReschudualAfterRestart: MGR_S_GetActionItemByID FAILED for job ID %d and Action Item ID %d\n",
                      static_cast<int>(id), info.iPolicyID);
      continue;
    }
    // The call below receives only the policy, so the schedule of the aborted job must be recorded
    // in it first.
    p->iCurrentJobID = info.iScheduleID;
    MGR_ChangeActivationTime(p);
  }
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  return 1;
}

// Walks all schedules once and handles those whose time has passed. Both locks are held for the
// whole walk, the backup definitions outside the job queues; only a consolidation opens the job
// queues for a moment.
int MGR_S_HandleDueSchedules(DWORD dwNow) {
  MGR_S_RegisterMessages();
  TakeBackupDefinitions();
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  MGR_JobQueuesHeldHere held;
  for (LIST_ENTRY* e = MGR_sJobsList.Flink; e != &MGR_sJobsList; e = e->Flink) {
    auto* s = CONTAINING_RECORD(e, MGR_JOB, sLink);
    MGR_sdwSecondsUntilNextRun.store(static_cast<LONG>(s->dwNextActivationTime - dwNow), std::memory_order_relaxed);
    // Due means strictly past: an activation at 1000 is not due at 1000 but is at 1001. The signed
    // difference also works across a wrap of the 32-bit clock, but it would take the no-time
    // marker for a real time, hence the separate test.
    if (s->dwNextActivationTime == MGR_NO_TIME || static_cast<LONG>(s->dwNextActivationTime - dwNow) >= 0) continue;
    s->dwLastActivationTime = dwNow;
    HandleDue(s);
    // The next activation comes after the second in which this one was
    // handled. The pass's time was read before its wait and before the
    // handling: a late activation advanced from it alone would leave a
    // repeating schedule's next point at or just past the moment it ran, and
    // the next pass would run it again within the same interval.
    DWORD handled = MGR_S_GetLocalTime();
    // If the clock was set back while the schedule ran, the pass's own time is used, so the search
    // never starts before the moment that made the schedule due.
    if (static_cast<LONG>(handled - dwNow) < 0) handled = dwNow;
    if (!MGR_GetNextActivationTime(s, handled + 1))
      EVENT_LOG_TRACE(14, MGR, "MGR_JobScheduler: Sorry, can't MGR_GetNextActivationTime \n");
  }
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  GiveBackupDefinitions();
  return 1;
}

// One round of the scheduler, with gates in a fixed order. A result of 0 means a gate ended the
// round before any due schedule was looked at; 1 means the due schedules were handled.
int MGR_S_SchedulerPass(DWORD dwNow, int flRebuildBefore) {
  const bool rebuildBefore = flRebuildBefore != 0;
  // 4.-5.
  TakeBackupDefinitions();
  // Comes first so that everything after it sees the current lists. The backup-definitions lock is
  // taken and given separately for each step, which lets other threads in between them.
  int reloaded = MGR_UpdateConfigurationLists();
  GiveBackupDefinitions();
  if (!reloaded) {
    EVENT_LOG_TRACE(8, MGR, "MGR_JobScheduler: MGR_UpdateConfigurationLists failed \n");
    return 0;
  }
  TakeBackupDefinitions();
  int reset = MGR_ResetInformation();
  GiveBackupDefinitions();
  if (!reset) {
    EVENT_LOG_TRACE(8, MGR, "MGR_JobScheduler: MGR_ResetInformation failed \n");
    return 0;
  }
  // 6.
  if (MGR_flStopScheduler.load(std::memory_order_relaxed)) {
    EVENT_LOG_TRACE(8, MGR, "MGR_JobScheduler: MGR_flStopScheduler is TRUE, won't schedule\n");
    return 0;
  }
  // 7.
  TakeBackupDefinitions();
  // Done ahead of the gates below, so activation times still follow the change of day while a
  // rebuild or other activity keeps schedules from starting.
  MGR_UpdateAllJobsNextActivationTime(dwNow);
  GiveBackupDefinitions();
  // Limits the gate traces to moments when the cyclic counter is a multiple of 300, since a
  // blocked scheduler comes by here again and again.
  const bool quiet = MGR_uiMGRCyclicCounter.load(std::memory_order_relaxed) % 300 != 0;
  // 8.-10.
  if (VM_flInUpdating || rebuildBefore) {
    // A rebuild seen before the caller's wait counts as much as one running now. Schedules that
    // are due are not advanced, so they stay due for a later pass unless a change of day
    // recomputes them first.
    MGR_S_Wait(MGR_SCHEDULER_REBUILD_WAIT_MS);
    if (!quiet)
      EVENT_LOG_TRACE(8, MGR, "MGR_JobScheduler: VM_flInUpdating or flVolumeManagmentUpdatingState are TRUE, won't schedule\n");
    return 0;
  }
  if (MGR_flBriskoManagerActivityInProgress.load(std::memory_order_relaxed)) {
    MGR_S_Wait(MGR_SCHEDULER_PASS_SLEEP_MS);
    if (!quiet) EVENT_LOG_TRACE(8, MGR, "MGR_JobScheduler: MGR_flBriskoManagerActivityInProgress is TRUE, won't schedule\n");
    return 0;
  }
  if (JOB_flInManualEraseChain && !DM_CLEANUP_S_IsCleanupHappening()) {
    // Holds schedules back while a chain is being erased by hand. The waits in these gates also
    // keep a blocked thread from spinning.
    MGR_S_Wait(MGR_SCHEDULER_REBUILD_WAIT_MS);
    return 0;
  }
  // 11.-12.
  return MGR_S_HandleDueSchedules(dwNow);
}

// Blocks until the scheduler may begin; 0 means that the thread was told to stop during one of the
// waits, and the caller must then leave.
int MGR_S_SchedulerWaitForStart(void) {
  // 1. Repository and start-up; a repository that fails its sanity check
  // only has the down-time alerts mailed.
  for (;;) {
    if (GEN_flInitializationStageCompleted && REPLIB_MGR_eRepositoryStatus == REPLIB_MGR_STATUS_OK) break;
    if (GEN_flInitializationStageCompleted && REPLIB_MGR_eRepositoryStatus == REPLIB_MGR_STATUS_MISMATCH &&
        !VOK_CONF_sStaticConfiguration.flHeartBeatPaused) {
      if (!HEART_BEAT_S_CollectAndSendAlerts(1))
        EVENT_LOG_TRACE(14, MGR, "MGR_JobScheduler: HEART_BEAT_S_CollectAndSendAlerts failed in limited mode\n");
      INT minutes = VOK_CONF_sStaticConfiguration.dwDownTimeSendMailInterval;
      // An interval of zero or less falls back to 90 minutes, that is 5400000 ms. The repository's
      // state is looked at again only after this wait, so a recovery can go unnoticed for that
      // long.
      if (!MGR_S_Wait(static_cast<DWORD>(minutes > 0 ? minutes : 90) * 60000)) return 0;
      continue;
    }
    if (!MGR_S_Wait(100)) return 0;
  }
  // 2.
  if (!MGR_S_Wait(MGR_SCHEDULER_START_DELAY_MS)) return 0;
  // 3.
  char path[MAX_PATH * 2];
  char folder[MAX_PATH * 2] = "";
  EVENT_LOG_S_GetFilesPath(folder, sizeof folder);
  snprintf(path, sizeof path, "%s/%s", folder, MGR_DONT_DELAY_SCHEDULE_FILE);
  // The presence of this file skips the stability check alone; the waits before it have already
  // taken place.
  if (FileExists(path)) {
    EVENT_LOG_TRACE(4, MGR, "MGR_JobScheduler: [%s] found, no delay to Scheduler \n", path);
  } else {
    for (;;) {
      bool stable = true;
      char agent[256] = "";
      // One unstable sample spoils the round, but the round is still finished; then a new one
      // starts from zero. The scheduler therefore starts only after a full round of good samples
      // in a row.
      for (int i = 0; i < MGR_SCHEDULER_STABILITY_SAMPLES; ++i) {
        DWORD waiting = 0;
        AGI_S_IsExistsAnAgentWaitForUpdateFlag(&waiting);
        if (VM_flInUpdating || FS_MANAGER_flPendingFSUpdateSanInfo == 1 || AGI_S_GetFirstNotAllValidAgent(agent) ||
            waiting)
          stable = false;
        if (!MGR_S_Wait(MGR_SCHEDULER_STABILITY_SAMPLE_MS)) return 0;
      }
      if (stable) break;
      EVENT_LOG_TRACE(4, MGR,
                      "MGR_JobScheduler: Waiting for system stability before scheduler start {First invalid agent:[%s]}\n",
                      agent);
    }
    EVENT_LOG_TRACE(4, MGR, "MGR_JobScheduler: Starting Schedular activity ... \n");
  }
  // 4.
  MGR_CheckReschudualAfterRestart();
  return 1;
}

// The thread's main function. The result of a pass is ignored on purpose of retrying: whatever
// stopped it is examined again after the next sleep.
void MGR_JobScheduler(void* pArg) {
  (void)pArg;
  if (!MGR_S_SchedulerWaitForStart()) return;
  DWORD previous = MGR_S_GetLocalTime();
  while (!MGR_S_StopRequested()) {
    const DWORD now = MGR_S_GetLocalTime();
    // Measured from loop start to loop start, so it includes the sleep and the whole previous
    // pass.
    const DWORD delay = now - previous;
    previous = now;
    if (delay > MGR_dwMaxSchedulerLoopDelay.load(std::memory_order_relaxed)) {
      MGR_dwMaxSchedulerLoopDelay.store(delay, std::memory_order_relaxed);
      EVENT_LOG_TRACE(4, MGR, "MGR_JobScheduler: New max delay for big loop = %d\n", static_cast<int>(delay));
    }
    // Sampled before the sleep, so that a rebuild which ends during it still makes the pass hold
    // back.
    const int rebuilding = VM_flInUpdating ? 1 : 0;
    if (!MGR_S_Wait(MGR_SCHEDULER_PASS_SLEEP_MS)) break;
    MGR_S_MarkModuleAsAlive();
    // The time handed over was read before the sleep and is slightly old by now, which is why the
    // due handler reads the clock again before computing the next activation.
    MGR_S_SchedulerPass(now, rebuilding);
  }
}
