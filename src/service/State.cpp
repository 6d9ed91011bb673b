/*
 * Keeps the server's small persistent facts in the configuration file szMGRState: a mark per
 * chain, backup statistics per chain, and counters of scheduled jobs. A chain is named by a key
 * made of volume signature and policy id. Marks and statistics are worked on with the file opened
 * and closed within one call, under the configuration-files lock unless the caller opts out, and a
 * change is followed by MGR_S_RedundantConfigurationFile. The counters work differently: the first
 * update loads them from the file into a linked list, the handle stays open, and later updates
 * change the list in memory.
 */
#include "service/State.h"

#include "foundation/FileWrappers.h"
#include "foundation/HandleMgr.h"
#include "manager/MGR.h"
#include "service/Conf.h"
#include "foundation/EventLog.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

// -1 while the counters have no open file. It also decides about loading: as long as this handle
// is good the list in memory is used as it is, and a new open brings a reload.
int STATE_iFileHandle = -1;
// Kept between loads and replaced only when the file has outgrown it. STATE_iAllocatedSize is its
// size and must change together with it.
char* STATE_szPtrToFileBuf = nullptr;
int STATE_iAllocatedSize = 0;
MEM_POOL_def STATE_S_jobSchActionCounterMemPool;
// Owns the counter nodes, whose memory comes from the pool above. Neither may be touched before
// STATE_S_UpdateCounterOfSchedJob has set them up.
LIST_ENTRY STATE_S_JobSchActionCounterList;

namespace {

// 1 once the list head and the pool have been made, so that a later reopening of the file reuses
// them instead of making them again.
std::atomic<int> s_flCountersMade{0};

// The parameters come as policy, volume, but the key is written volume first. The sscanf calls
// that take keys apart read them in that same order, so both sides must change together. The
// buffer must hold STATE_CHAIN_KEY_SIZE bytes.
void ChainKey(DWORD policy, DWORD volume, char* key) {
  snprintf(key, STATE_CHAIN_KEY_SIZE, STATE_CHAIN_KEY_FORMAT, volume, policy);
}

// Holds the configuration-files lock for the scope when asked to.
class StateLock {
 public:
  // The handle is remembered in the object, so the destructor gives back exactly what was taken
  // here. When the semaphore does not exist yet nothing is taken and no error is raised, which is
  // why callers test Missing first.
  explicit StateLock(bool take) : m_lock(take ? MGR_hConfigurationFilesProtectionSemaphore : nullptr) {
    if (m_lock) M_SemaphoreTake(m_lock);
  }
  ~StateLock() {
    if (m_lock) M_SemaphoreGive(m_lock);
  }
  // A copy would give the semaphore a second time when it is destroyed.
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  // A caller that asked for the lock gets a failure while the manager has
  // not made it, rather than an unguarded file.
  static bool Missing(bool take) {
    if (take && !MGR_hConfigurationFilesProtectionSemaphore) {
      EVENT_LOG_TRACE(16, CONF, "STATE: MGR_hConfigurationFilesProtectionSemaphore is not created\n");
      return true;
    }
    return false;
  }

 private:
  M_SEMAPHORE_HANDLE_def* m_lock;
};

int OpenState(int type) { return CONF_S_OpenFile(szMGRState, type, 1); }

// Closes the state file; a failed close is a broken assumption.
int CloseState(int h, const char* failure) {
  if (CONF_S_CloseFile(h) == 1) return 1;
  EVENT_LOG_TRACE(16, CONF, "%s", failure);
  DEBUG_STOP_EXECUTION();
  return 0;
}

// Time and failures of a chain's statistics value (both 0 when absent).
void ReadStatistics(int h, const char* key, int* time, int* failures) {
  *time = 0;
  *failures = 0;
  char value[STATE_STATISTICS_VALUE_SIZE];
  DWORD len = sizeof value;
  // sscanf may have stored the time before failing on the second number, so both are put back to
  // 0: a value that is only half readable counts as absent.
  if (CONF_S_ReadString(h, STATE_STATISTICS_DATA_TITLE, key, value, &len) == 1 &&
      sscanf(value, STATE_STATISTICS_FORMAT, time, failures) != 2) {
    *time = 0;
    *failures = 0;
  }
}

// The entries of the statistics list, in file order.
std::vector<std::string> ListedChains(int h) {
  // The keys are copied out before anything is done with them, so a caller can remove entries from
  // the file's list while it walks this one.
  std::vector<std::string> keys;
  char entry[CONF_LINE_BUFFER_SIZE];
  DWORD len = sizeof entry;
  for (int32_t c = CONF_S_ReadFirstInList(h, STATE_STATISTICS_TITLE, STATE_STATISTICS_LIST, entry, &len); c;
       c = CONF_S_ReadNextInList(h, c, entry, &len)) {
    keys.emplace_back(entry);
    // The length goes in as the room in the buffer and may come back as the length of the entry;
    // without the reset a short entry could leave too little room for the next one.
    len = sizeof entry;
  }
  return keys;
}

}  // namespace

// ---------------------------------------------------------------------------
// Chain marks

int STATE_S_SetChainStatusNoSemaphore(DWORD dwPolicyId, DWORD dwVolumeSignature, const char* pszTitle,
                                      const char* pszValue) {
  // The work behind STATE_S_SetChainStatus, for a caller that already holds the
  // configuration-files lock.
  int h = OpenState(CONF_OPEN_ALWAYS);
  if (h == -1) {
    EVENT_LOG_TRACE(16, CONF, "STATE_S_SetChainStatus: Can't CONF_S_OpenFile \n");
    return 0;
  }
  char key[STATE_CHAIN_KEY_SIZE];
  ChainKey(dwPolicyId, dwVolumeSignature, key);
  if (!CONF_S_WriteString(h, pszTitle, key, pszValue)) {
    EVENT_LOG_TRACE(16, CONF, "STATE_S_SetChainStatus: Can't CONF_S_WriteString \n");
    // The handle is closed on this road too; the answer stays 0 whether or not the close succeeds.
    CloseState(h, "STATE_S_SetChainStatus: Can't CONF_S_CloseFile \n");
    return 0;
  }
  if (!CloseState(h, "STATE_S_SetChainStatus: Can't CONF_S_CloseFile (2) \n")) return 0;
  // Done after the close, when the handle has been given up. A failure here is only traced: the
  // mark itself is already written, so the caller still gets 1.
  if (!MGR_S_RedundantConfigurationFile(szMGRState, 1))
    PrintToTrace("STATE_S_SetChainStatus: Sorry, can't MGR_S_RedundantConfigurationFile on state file \n");
  return 1;
}

int STATE_S_SetChainStatus(DWORD dwPolicyId, DWORD dwVolumeSignature, const char* pszTitle, const char* pszValue) {
  // Must come before the StateLock, which would quietly take nothing if the semaphore did not
  // exist.
  if (StateLock::Missing(true)) return 0;
  StateLock lock(true);
  return STATE_S_SetChainStatusNoSemaphore(dwPolicyId, dwVolumeSignature, pszTitle, pszValue);
}

int STATE_S_ClearChainStatusNoSemaphore(DWORD dwPolicyId, DWORD dwVolumeSignature, const char* pszTitle) {
  int h = OpenState(CONF_OPEN_ALWAYS);
  if (h == -1) {
    EVENT_LOG_TRACE(16, CONF, "STATE_S_ClearChainStatus: Can't CONF_S_OpenFile \n");
    return 0;
  }
  char key[STATE_CHAIN_KEY_SIZE];
  ChainKey(dwPolicyId, dwVolumeSignature, key);
  // The result is not looked at, so clearing a mark that was never set is answered with 1 as well.
  CONF_S_RemoveSubject(h, pszTitle, key);
  if (!CloseState(h, "STATE_S_ClearChainStatus: Can't CONF_S_CloseFile (2) \n")) return 0;
  if (!MGR_S_RedundantConfigurationFile(szMGRState, 1))
    PrintToTrace("STATE_S_ClearChainStatus: Sorry, can't MGR_S_RedundantConfigurationFile on state file \n");
  return 1;
}

int STATE_S_ClearChainStatus(DWORD dwPolicyId, DWORD dwVolumeSignature, const char* pszTitle) {
  if (StateLock::Missing(true)) return 0;
  StateLock lock(true);
  return STATE_S_ClearChainStatusNoSemaphore(dwPolicyId, dwVolumeSignature, pszTitle);
}

int STATE_S_GetChainStatusNoSemaphore(DWORD dwPolicyId, DWORD dwVolumeSignature, const char* pszTitle,
                                      char* pszValueOut) {
  // Opened for reading only, and no MGR_S_RedundantConfigurationFile call follows because nothing
  // changes.
  int h = OpenState(CONF_OPEN_READ_ONLY);
  if (h == -1) {
    EVENT_LOG_TRACE(16, CONF, "STATE_S_GetChainStatus: Can't CONF_S_OpenFile \n");
    return 0;
  }
  char key[STATE_CHAIN_KEY_SIZE];
  ChainKey(dwPolicyId, dwVolumeSignature, key);
  char value[STATE_MAX_STATUS_VALUE + 1];
  DWORD len = sizeof value;
  // An empty value is treated like a missing one, so a mark set to an empty string reads as not
  // set.
  int found = CONF_S_ReadString(h, pszTitle, key, value, &len) == 1 && value[0] != 0;
  if (!CloseState(h, found ? "STATE_S_GetChainStatus: Can't CONF_S_CloseFile (2)\n"
                           : "STATE_S_GetChainStatus: Can't CONF_S_CloseFile\n"))
    return 0;
  // The output is written only when a mark was found and the file closed properly. The copy has no
  // size check, so the caller's buffer must hold STATE_MAX_STATUS_VALUE + 1 bytes. A null pointer
  // is allowed for a caller that only asks whether the mark is there.
  if (found && pszValueOut) memcpy(pszValueOut, value, strlen(value) + 1);
  return found ? 1 : 0;
}

int STATE_S_GetChainStatus(DWORD dwPolicyId, DWORD dwVolumeSignature, const char* pszTitle, char* pszValueOut) {
  if (StateLock::Missing(true)) return 0;
  StateLock lock(true);
  return STATE_S_GetChainStatusNoSemaphore(dwPolicyId, dwVolumeSignature, pszTitle, pszValueOut);
}

// ---------------------------------------------------------------------------
// Chain statistics

int STATE_S_ChainStatisticsUpdateChain(DWORD dwPolicyId, DWORD dwVolumeSignature, DWORD dwSnapshotTime,
                                       int iSucceeded, int iTakeLock) {
  // The old value is read, changed and written back below, so a caller that passes 0 for iTakeLock
  // has to hold the lock itself, or a change made in between would be lost.
  if (StateLock::Missing(iTakeLock)) return 0;
  StateLock lock(iTakeLock != 0);
  int h = OpenState(CONF_OPEN_ALWAYS);
  if (h == -1) {
    EVENT_LOG_TRACE(16, CONF, "STATE_S_ChainStatisticsUpdateChain: Can't CONF_S_OpenFile \n");
    return 0;
  }
  char key[STATE_CHAIN_KEY_SIZE];
  ChainKey(dwPolicyId, dwVolumeSignature, key);
  int time = 0, failures = 0;
  ReadStatistics(h, key, &time, &failures);
  // Failures count those since the last success, and a failure leaves the time alone. From time
  // 1000 and 0 failures, two failed runs give 1000 and 2; a success at 2000 then gives 2000 and 0.
  if (iSucceeded) {
    failures = 0;
    time = static_cast<int>(dwSnapshotTime);
  } else {
    ++failures;
  }
  char value[STATE_STATISTICS_VALUE_SIZE];
  snprintf(value, sizeof value, STATE_STATISTICS_FORMAT, time, failures);
  if (!CONF_S_WriteString(h, STATE_STATISTICS_DATA_TITLE, key, value)) {
    EVENT_LOG_TRACE(16, CONF, "STATE_S_ChainStatisticsUpdateChain: CONF_S_WriteString Failed (1)\n");
    CONF_S_CloseFile(h);
    return 0;
  }
  // The list is what counting, indexing and removal go by; a value without its list entry is
  // invisible to them. The search comes first because a second entry for the same key would make
  // the chain count twice.
  if (!CONF_S_FindInTheList(h, STATE_STATISTICS_TITLE, STATE_STATISTICS_LIST, key) &&
      !CONF_S_WriteToList(h, STATE_STATISTICS_TITLE, STATE_STATISTICS_LIST, key)) {
    EVENT_LOG_TRACE(16, CONF, "STATE_S_ChainStatisticsUpdateChain: CONF_S_WriteToList Failed\n");
    CONF_S_CloseFile(h);
    return 0;
  }
  if (CONF_S_CloseFile(h) != 1)
    EVENT_LOG_TRACE(16, CONF, "STATE_S_ChainStatisticsUpdateChain: Can't CONF_S_CloseFile (1)\n");
  if (!MGR_S_RedundantConfigurationFile(szMGRState, 1))
    EVENT_LOG_TRACE(16, CONF,
                    "STATE_S_ChainStatisticsUpdateChain: Sorry, can't MGR_S_RedundantConfigurationFile on state file \n");
  return 1;
}

int STATE_S_ChainStatisticsRemoveChain(DWORD dwPolicyId, DWORD dwVolumeSignature, int iTakeLock) {
  if (StateLock::Missing(iTakeLock)) return 0;
  StateLock lock(iTakeLock != 0);
  int h = OpenState(CONF_OPEN_ALWAYS);
  if (h == -1) {
    EVENT_LOG_TRACE(16, CONF, "STATE_S_ChainStatisticsRemoveAllChains: Can't CONF_S_OpenFile \n");
    return 0;
  }
  // Walks the copied keys, since the loop body takes entries out of the list in the file.
  for (const std::string& key : ListedChains(h)) {
    unsigned volume = 0, policy = 0;
    if (sscanf(key.c_str(), STATE_CHAIN_KEY_FORMAT, &volume, &policy) != 2) continue;
    // The volume signature 0xFFFFFFFF stands for any volume. With it, policy 5 loses its
    // statistics for volumes 7 and 9 alike, while policy 6 on volume 7 stays. If nothing matches,
    // the call still succeeds.
    if (policy != dwPolicyId || (dwVolumeSignature != 0xFFFFFFFFu && volume != dwVolumeSignature)) continue;
    CONF_S_RemoveSubject(h, STATE_STATISTICS_DATA_TITLE, key.c_str());
    CONF_S_RemoveFromList(h, STATE_STATISTICS_TITLE, STATE_STATISTICS_LIST, key.c_str());
  }
  if (CONF_S_CloseFile(h) != 1)
    EVENT_LOG_TRACE(16, CONF, "STATE_S_ChainStatisticsRemoveAllChains: Can't CONF_S_CloseFile (1)\n");
  if (!MGR_S_RedundantConfigurationFile(szMGRState, 1))
    EVENT_LOG_TRACE(16, CONF,
                    "STATE_S_ChainStatisticsRemoveAllChains: Sorry, can't MGR_S_RedundantConfigurationFile on state file \n");
  return 1;
}

int STATE_S_ChainStatisticsGetNumOfChains(int iTakeLock) {
  // Failure is -1 here and not 0, because 0 is a valid answer: no chain has statistics yet.
  if (StateLock::Missing(iTakeLock)) return -1;
  StateLock lock(iTakeLock != 0);
  int h = OpenState(CONF_OPEN_ALWAYS);
  if (h == -1) {
    EVENT_LOG_TRACE(16, CONF, "STATE_ChainStatisticsGetNumOfChains: Can't CONF_S_OpenFile \n");
    return -1;
  }
  int n = static_cast<int>(ListedChains(h).size());
  CONF_S_CloseFile(h);
  return n;
}

int STATE_S_ChainStatisticsGetChainByIndex(int iIndex, DWORD* pdwPolicyId, DWORD* pdwVolumeSignature,
                                           DWORD* pdwLastSuccess, DWORD* pdwFailures, int iTakeLock) {
  // Checked before the lock and the file are touched, so this return has nothing to undo.
  if (!pdwPolicyId || !pdwVolumeSignature || !pdwLastSuccess || !pdwFailures) {
    EVENT_LOG_TRACE(16, CONF, "STATE_S_ChainStatisticsGetChainByIndex: NULL input param \n");
    return 0;
  }
  if (StateLock::Missing(iTakeLock)) return 0;
  StateLock lock(iTakeLock != 0);
  int h = OpenState(CONF_OPEN_ALWAYS);
  if (h == -1) {
    EVENT_LOG_TRACE(16, CONF, "STATE_ChainStatisticsGetNumOfChains: Can't CONF_S_OpenFile \n");
    return 0;
  }
  // The index is the position in the list as it stands now. Removing a chain shifts those after
  // it, so a caller that walks by index must hold the lock over the whole walk and pass 0 for
  // iTakeLock. An index out of range leaves the outputs untouched.
  std::vector<std::string> keys = ListedChains(h);
  if (iIndex < 0 || static_cast<size_t>(iIndex) >= keys.size()) {
    EVENT_LOG_TRACE(16, CONF, "STATE_ChainStatisticsGetNumOfChains: Could not find chain index %d\n", iIndex);
    CONF_S_CloseFile(h);
    return 0;
  }
  *pdwPolicyId = 0xFFFFFFFFu;
  *pdwVolumeSignature = 0xFFFFFFFFu;
  unsigned volume = 0, policy = 0;
  // A list entry that is not a proper key fails the call with both ids left at 0xFFFFFFFF.
  if (sscanf(keys[iIndex].c_str(), STATE_CHAIN_KEY_FORMAT, &volume, &policy) != 2) {
    EVENT_LOG_TRACE(16, CONF, "STATE_ChainStatisticsGetNumOfChains: sscanf has failed for chain index %d\n", iIndex);
    CONF_S_CloseFile(h);
    return 0;
  }
  *pdwPolicyId = policy;
  *pdwVolumeSignature = volume;
  int time = 0, failures = 0;
  // A listed chain without a readable value is no error; it reports time 0 and 0 failures.
  ReadStatistics(h, keys[iIndex].c_str(), &time, &failures);
  *pdwLastSuccess = static_cast<DWORD>(time);
  *pdwFailures = static_cast<DWORD>(failures);
  CONF_S_CloseFile(h);
  return 1;
}

// ---------------------------------------------------------------------------
// Scheduled-job counters

namespace {

// A decimal read from at most 15 characters of text.
DWORD Decimal(const char* from, const char* to) {
  char digits[16];
  // The copy is needed because the number sits in the middle of a longer text. The limit of 15
  // leaves one byte of the buffer for the terminator, and atoi stops at the first character that
  // is no digit, such as a carriage return before the line feed.
  size_t n = std::min<size_t>(static_cast<size_t>(to - from), 15);
  memcpy(digits, from, n);
  digits[n] = 0;
  return static_cast<DWORD>(atoi(digits));
}

// Adds to the list without looking for an existing node, so the caller must know that the pair is
// not there yet. The list owns the node until the next reload returns it to the pool; on null the
// list is unchanged.
STATE_SCHEDULED_JOB_COUNTER_def* NewCounter(DWORD scheduleJob, DWORD policyId, DWORD count) {
  auto* node = static_cast<STATE_SCHEDULED_JOB_COUNTER_def*>(MEM_S_GetChunk(&STATE_S_jobSchActionCounterMemPool));
  if (!node) return nullptr;
  node->dwScheduleJob = scheduleJob;
  node->dwPolicyId = policyId;
  node->dwCount = count;
  InsertTailList(&STATE_S_JobSchActionCounterList, &node->sLink);
  return node;
}

// Reads the scheduling section from the open handle and appends a node per counter. It does not
// empty the list first; the caller does. A missing section or one without jobs is a success with
// no counters.
int STATE_BuildListOfScheduleInMemory(void) {
  LONGLONG length = HANDLE_MGR_filelength(STATE_iFileHandle);
  if (length < 0) {
    EVENT_LOG_TRACE(4, CONF, "STATE_S_UpdateCounterOfSchedJob: File [%s] may not exist\n", szMGRState);
    return 0;
  }
  if (STATE_iAllocatedSize < STATE_MIN_FILE_BUFFER || length >= STATE_iAllocatedSize) {
    // Twice the length rounded up to 512, plus another 512, so the file can grow for a while
    // before a new buffer is needed. If 10000 bytes reach the minimum, the sum is 40 blocks or
    // 20480, plus 512, which is 20992.
    LONGLONG size = length >= STATE_MIN_FILE_BUFFER ? ((2 * length + 511) / 512) * 512 + 512 : STATE_MIN_FILE_BUFFER;
    char* buffer = size <= INT32_MAX ? static_cast<char*>(malloc(static_cast<size_t>(size))) : nullptr;
    if (!buffer) {
      EVENT_LOG_TRACE(18, CONF, "STATE_S_UpdateCounterOfSchedJob: malloc failed when trying to allocate [%d]\n",
                      static_cast<int>(size));
      return 0;
    }
    // The old buffer is freed only after the new one exists, so a failed malloc leaves pointer and
    // size matching.
    free(STATE_szPtrToFileBuf);
    STATE_szPtrToFileBuf = buffer;
    STATE_iAllocatedSize = static_cast<int>(size);
  }
  // One byte is held back for the terminating zero that the string searches below rely on. The
  // call replaces len, which then marks the end of the text.
  DWORD len = static_cast<DWORD>(STATE_iAllocatedSize - 1);
  int r = CONF_S_ReadTitleToBuffer(STATE_iFileHandle, STATE_szPtrToFileBuf, STATE_SCHEDULING_TITLE, &len, 0);
  if (r == -1) {
    STATE_iFileHandle = -1;  // closed by the engine
    EVENT_LOG_TRACE(16, CONF, "STATE_BuildListOfScheduleInMemory: Error during in CONF_S_ReadTitleToBuffer of file [%s]\n",
                    szMGRState);
    return 0;
  }
  if (r == 0) len = 0;  // no section yet: no counters
  STATE_szPtrToFileBuf[len] = 0;
  if (r == 1 && !strstr(STATE_szPtrToFileBuf, "[" STATE_SCHEDULING_TITLE "]")) {
    EVENT_LOG_TRACE(16, CONF, "STATE_S_UpdateCounterOfSchedJob: Didn't find Scheduling JOBS Title in file [%s]\n",
                    szMGRState);
    return 0;
  }
  const char* text = STATE_szPtrToFileBuf;
  const char* end = text + len;
  const char* p = strstr(text, "SCHD_JOB");
  if (!p) {
    EVENT_LOG_TRACE(8, CONF, "WARNING: STATE_BuildListOfScheduleInMemory: Didn't find Scheduling JOBS in file [%s]\n",
                    szMGRState);
    return 1;
  }
  // Takes lines apart by their fixed words: "SCHD_JOB12_ACTION_ITEM3=4" gives job 12, policy 3 and
  // count 4. The 8 is the length of "SCHD_JOB".
  for (; p; p = strstr(p + 8, "SCHD_JOB")) {
    const char* job = p + 8;
    const char* item = strstr(job, "_ACTION_ITEM");
    // An entry without its second word or its equals sign ends the scan; the counters found before
    // it are kept and the load still succeeds.
    if (!item) break;
    const char* policy = item + strlen("_ACTION_ITEM");
    const char* eq = strchr(policy, '=');
    if (!eq) break;
    const char* count = eq + 1;
    const char* lf = strchr(count, '\n');
    // The last line may lack its line feed, so its number runs to the end of the text.
    if (!lf) lf = end;
    DWORD dwJob = Decimal(job, item), dwPolicy = Decimal(policy, eq), dwCount = Decimal(count, lf);
    if (!NewCounter(dwJob, dwPolicy, dwCount)) {
      EVENT_LOG_TRACE(14, CONF, "STATE_S_UpdateCounterOfSchedJob : Sorry, can't get a jobSchActionCounter Item \n");
      return 0;
    }
    EVENT_LOG_TRACE(4, CONF, "SCHD_JOB%d_ACTION_ITEM%d = %d\n", static_cast<int>(dwJob), static_cast<int>(dwPolicy),
                    static_cast<int>(dwCount));
  }
  return 1;
}

}  // namespace

// Finds the counter of a job and policy and adds the delta. It takes no lock of its own although
// handle, buffer and list are shared, so calls must not overlap.
int STATE_S_UpdateCounterOfSchedJob(DWORD dwPolicyId, DWORD dwScheduleJob, int iDelta, DWORD* pdwOldCount) {
  // A handle whose position cannot be read counts as closed. Opening again also means loading
  // again, so the counts in memory are then replaced by those in the file.
  if (STATE_iFileHandle == -1 || HANDLE_MGR_tell(STATE_iFileHandle) < 0) {
    STATE_iFileHandle = OpenState(CONF_OPEN_ALWAYS);
    if (STATE_iFileHandle == -1) {
      EVENT_LOG_TRACE(16, CONF, "STATE_S_UpdateCounterOfSchedJob: Can't CONF_S_OpenFile [%s]\n", szMGRState);
      return 0;
    }
    if (s_flCountersMade.exchange(1) == 0) {
      // Must happen before the emptying loop below: an empty list is one whose head points to
      // itself, which a zeroed head does not.
      InitializeHeadList(&STATE_S_JobSchActionCounterList);
      if (!MEM_S_CreateMEMPool(&STATE_S_jobSchActionCounterMemPool, sizeof(STATE_SCHEDULED_JOB_COUNTER_def),
                               STATE_COUNTER_POOL_INITIAL, STATE_COUNTER_POOL_GROWTH, STATE_COUNTER_POOL_NAME)) {
        s_flCountersMade.store(0);
        EVENT_LOG_TRACE(18, CONF, "STATE_S_UpdateCounterOfSchedJob: Couldn't create STATE_S_JobSchActionCounterList.\n");
        return 0;
      }
    }
    // Returns the old nodes to the pool before the reload; otherwise the load would append each
    // counter a second time.
    while (!IsListEmpty(&STATE_S_JobSchActionCounterList)) {
      LIST_ENTRY* e = RemoveHeadList(&STATE_S_JobSchActionCounterList);
      MEM_S_FreeChunk(&STATE_S_jobSchActionCounterMemPool, CONTAINING_RECORD(e, STATE_SCHEDULED_JOB_COUNTER_def, sLink));
    }
    if (!STATE_BuildListOfScheduleInMemory()) {
      EVENT_LOG_TRACE(16, CONF, "STATE_S_UpdateCounterOfSchedJob: Can't Build State List in Memory\n");
      return 0;
    }
  }
  for (LIST_ENTRY* e = STATE_S_JobSchActionCounterList.Flink; e != &STATE_S_JobSchActionCounterList; e = e->Flink) {
    auto* node = CONTAINING_RECORD(e, STATE_SCHEDULED_JOB_COUNTER_def, sLink);
    if (node->dwScheduleJob == dwScheduleJob && node->dwPolicyId == dwPolicyId) {
      if (pdwOldCount) *pdwOldCount = node->dwCount;
      // A negative delta works through unsigned wrap-around: a count of 3 with -1 adds 0xFFFFFFFF
      // and leaves 2, while the old count handed out is 3.
      node->dwCount += static_cast<DWORD>(iDelta);
      return 1;
    }
  }
  // Only a positive delta makes a new counter, which starts at that delta. The answer is 0 for a
  // pair not known before, even when its counter has just been made, and the old count is not
  // written then.
  if (iDelta > 0 && !NewCounter(dwScheduleJob, dwPolicyId, static_cast<DWORD>(iDelta)))
    EVENT_LOG_TRACE(14, CONF, "STATE_FindAndUpdateCounter : Sorry, can't get a jobSchActionCounter Item Mem Pool\n");
  return 0;
}
