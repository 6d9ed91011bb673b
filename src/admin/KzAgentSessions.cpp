// The sessions of the administrative clients and the change markers every
// subsystem sets in them: the update mask, the changed-job bitmap, the
// configuration and history sessions and the logon context.
#include "admin/KzCli.h"
#include "admin/KzCliBrowse.h"
#include "admin/BasicSearch.h"
#include "admin/SearchStatus.h"
#include "admin/UpdateStatus.h"

#include "foundation/Date.h"
#include "foundation/DirSearch.h"
#include "manager/MGR.h"
#include "manager/MgrAdminLocks.h"
#include "platform/Registry.h"
#include "foundation/EventLog.h"
#include "security/Rights.h"
#include "service/Conf.h"
#include "service/PerfMon.h"
#include "service/TraceThrottle.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

// Keeps one session per connected administrative client in a linked list, looked up by address and
// port, with its chunk taken from a fixed pool. InitJavaClientInfo must succeed first, since it
// creates the list, the pool and the locks the rest relies on. A session is then added, given its
// logon, used to hold the configuration or history session, and at last deleted, which gives back
// whatever it still holds. Other subsystems leave change markers in every session, and each client
// collects its own, which clears them.
LIST_ENTRY KZ_AGENT_sJavaClientInfoList;
M_SEMAPHORE_HANDLE_def* KZ_AGENT_hJavaClientInfoProtectionSemaphore = nullptr;
M_SEMAPHORE_HANDLE_def* KZ_AGENT_hJavaSessionProtectionSemaphore = nullptr;
DWORD KZ_AGENT_flSessionIsTaken = 0;
Relaxed<DWORD> KZ_AGENT_dwSessions = 0;
Relaxed<DWORD> dwLastError = 0;
Relaxed<int> KZCLI_dwCfgFileId = -1;

static MEM_POOL_def KZ_AGENT_sJavaClientInfoMemoryPool;
static bool s_flSessionPoolCreated = false;
static DWORD s_dwSessionCount = KZ_AGENT_DEFAULT_SESSIONS;  // set with the pool
static TRACE_THROTTLE_def s_sTrace;

#define KZ_AGENT_SERVER_KEY "SOFTWARE\\Hadrel\\Quorvane\\server"

// Reads a count from the server's registry key. A missing key or value, a type other than
// REG_DWORD, zero or a number above 1024 yields dwDefault, so with a nonzero default the result is
// never zero. The session pool and the admission check in AddNewJavaClientInfo depend on that.
DWORD KZ_AGENT_RegistryCount(const char* pszValue, DWORD dwDefault) {
  HKEY key;
  if (REG_S_OpenKey(HKEY_LOCAL_MACHINE, KZ_AGENT_SERVER_KEY, FALSE, &key, nullptr) != ERROR_SUCCESS) return dwDefault;
  DWORD type = 0, data = 0, size = sizeof data;
  const LONG rc = REG_S_QueryValue(key, pszValue, &type, reinterpret_cast<BYTE*>(&data), &size);
  REG_S_CloseKey(key);
  return rc == ERROR_SUCCESS && type == REG_DWORD && data && data <= 1024 ? data : dwDefault;
}

// Each object is created only if it does not exist yet, so a call after a partial failure goes on
// where the last one stopped, and a repeated call keeps the list and its sessions. Returns 1 when
// everything exists, 0 at the first failure.
int InitJavaClientInfo(void) {
  if (!KZ_AGENT_hJavaClientInfoProtectionSemaphore) {
    KZ_AGENT_hJavaClientInfoProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
    if (!KZ_AGENT_hJavaClientInfoProtectionSemaphore) {
      EVENT_LOG_TRACE(18, KZ_AGENT, "Can't create KZ_AGENT_hJavaClientInfoProtectionSemaphore \n");
      return 0;
    }
    // The list head is set up only together with its semaphore. That is why the other functions
    // take a null semaphore to mean that there is no list to walk.
    InitializeHeadList(&KZ_AGENT_sJavaClientInfoList);
  }
  if (!s_flSessionPoolCreated) {
    const DWORD count = KZ_AGENT_RegistryCount(KZ_AGENT_SESSIONS_VALUE, KZ_AGENT_DEFAULT_SESSIONS);
    s_dwSessionCount = count;
    if (!MEM_S_CreateMEMPool(&KZ_AGENT_sJavaClientInfoMemoryPool, sizeof(JavaClientInfo), count, 0,
                             "KZ_AGENT_sJavaClientInfoMemoryPool")) {
      EVENT_LOG_TRACE(18, KZ_AGENT, "Can't create memory for Java Client Info. \n");
      return 0;
    }
    s_flSessionPoolCreated = true;
  }
  if (!KZ_AGENT_hJavaSessionProtectionSemaphore) {
    KZ_AGENT_hJavaSessionProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
    if (!KZ_AGENT_hJavaSessionProtectionSemaphore) {
      EVENT_LOG_TRACE(18, KZ_AGENT, "Can't create KZ_AGENT_hJavaSessionProtectionSemaphore in KZ_AGENT_S_Init \n");
      return 0;
    }
  }
  if (!MGR_hConfigurationFilesProtectionSemaphore) MGR_hConfigurationFilesProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
  if (!MGR_S_CreateBackupDefinitionsLock() || !MGR_hConfigurationFilesProtectionSemaphore) return 0;
  KZ_AGENT_flSessionIsTaken = 0;
  return 1;
}

// An iLock of 0 means the caller already holds the session-list lock, as when
// KZ_AGENT_S_DeleteJavaClientInfoByIPPort calls DeleteJavaClientInfo.
static void KZ_AGENT_Lock(int iLock) {
  if (iLock) M_SemaphoreTake(KZ_AGENT_hJavaClientInfoProtectionSemaphore);
}
static void KZ_AGENT_Unlock(int iLock) {
  if (iLock) M_SemaphoreGive(KZ_AGENT_hJavaClientInfoProtectionSemaphore);
}

// The caller holds the session-list lock. Address and port must both match, so several clients on
// one machine have separate sessions.
static JavaClientInfo* KZ_AGENT_Find(DWORD dwAddress, WORD wPort) {
  for (LIST_ENTRY* e = KZ_AGENT_sJavaClientInfoList.Flink; e != &KZ_AGENT_sJavaClientInfoList; e = e->Flink) {
    JavaClientInfo* s = CONTAINING_RECORD(e, JavaClientInfo, sListEntry);
    if (s->dwIPAddress == dwAddress && s->wPort == wPort) return s;
  }
  return nullptr;
}

// Returns null when the lock does not exist yet, the address and port already have a session, too
// many sessions wait for a logon, or the pool is empty. The search, the count and the insertion
// happen under one hold of the lock, so two threads cannot add the same client twice.
JavaClientInfo* AddNewJavaClientInfo(DWORD dwAddress, WORD wPort, int iLock) {
  if (!KZ_AGENT_hJavaClientInfoProtectionSemaphore) return nullptr;
  KZ_AGENT_Lock(iLock);
  if (KZ_AGENT_Find(dwAddress, wPort)) {
    EVENT_LOG_TRACE(14, KZ_AGENT, "AddNewJavaClientInfo: An old connection is still ml_open on IP:%d port:%d\n",
                    static_cast<int>(dwAddress), static_cast<int>(wPort));
    KZ_AGENT_Unlock(iLock);
    return nullptr;
  }
  // Sessions not logged on never take the last ones: a logged-on client's
  // next connection and one new logon always find a session.
  DWORD pending = 0;
  for (LIST_ENTRY* e = KZ_AGENT_sJavaClientInfoList.Flink; e != &KZ_AGENT_sJavaClientInfoList; e = e->Flink)
    pending += CONTAINING_RECORD(e, JavaClientInfo, sListEntry)->flLoggedOn ? 0 : 1;
  const DWORD reserved = KZ_AGENT_dwReservedConnections;
  // With 32 sessions and 2 reserved, a new session is admitted while at most 29 are pending; at 30
  // the sum reaches 32 and it is refused. The reserve is capped at one less than the session
  // count, so even an oversized setting lets one pending session in.
  if (pending + std::min(reserved, s_dwSessionCount - 1) >= s_dwSessionCount) {
    TRACE_THROTTLED(s_sTrace, dwAddress, 14, KZ_AGENT,
                    "AddNewJavaClientInfo: %u sessions are not logged on; a new one from %d.%d.%d.%d waits for them\n",
                    pending, reinterpret_cast<const BYTE*>(&dwAddress)[0], reinterpret_cast<const BYTE*>(&dwAddress)[1],
                    reinterpret_cast<const BYTE*>(&dwAddress)[2], reinterpret_cast<const BYTE*>(&dwAddress)[3]);
    KZ_AGENT_Unlock(iLock);
    return nullptr;
  }
  auto* s = static_cast<JavaClientInfo*>(MEM_S_GetChunk(&KZ_AGENT_sJavaClientInfoMemoryPool));
  if (!s) {
    EVENT_LOG_TRACE(18, KZ_AGENT, "Can't allocate Java Client info struct in CreateNewJavaClientInfo \n");
    KZ_AGENT_Unlock(iLock);
    return nullptr;
  }
  // DeleteJavaClientInfo decides from the held flags and psSID what to release, so a reused chunk
  // must not carry over values from its former session.
  memset(s, 0, sizeof *s);
  s->dwIPAddress = dwAddress;
  s->wPort = wPort;
  s->qwCreatedAtMs = static_cast<QWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now().time_since_epoch())
                                            .count());
  BASIC_SEARCH_S_ClearSearchFields(s, 0);
  InsertTailList(&KZ_AGENT_sJavaClientInfoList, &s->sListEntry);
  ++KZ_AGENT_dwSessions;
  KZ_AGENT_Unlock(iLock);
  return s;
}

// Ends the configuration session a session holds; the session-list lock is held.
static void KZ_AGENT_EndConfSession(JavaClientInfo* s, const char* pszLine) {
  M_SemaphoreTake(KZ_AGENT_hJavaSessionProtectionSemaphore);
  KZ_AGENT_flSessionIsTaken = 0;
  M_SemaphoreGive(KZ_AGENT_hJavaSessionProtectionSemaphore);
  s->flConfSessionHeld = 0;
  // Only a writing session took the backup definitions lock, so only that kind gives it back and
  // removes the temporary folders.
  if (s->flWritingSession) {
    M_SemaphoreGive(MGR_hBackupDefinitionsConfFileProtectionSemaphore);
    EVENT_LOG_TRACE(4, KZ_AGENT, "%s", pszLine);
    // With an empty szTmpFilesDir the path would be a lone backslash, so the removal is skipped.
    if (szTmpFilesDir[0]) DIR_SEARCH_S_RemoveSubDirectories((std::string(szTmpFilesDir) + "\\").c_str());
  }
  s->flWritingSession = 0;
}

// Logs the command history, ends the browse and search work, gives back the locks the session
// still holds, then unlinks and frees it. The pointer is invalid after a return of 1; 0 is
// returned only for a null session.
int DeleteJavaClientInfo(JavaClientInfo* s, int iLock) {
  if (!s) {
    EVENT_LOG_TRACE(14, KZ_AGENT, "DeleteJavaClientInfo: Invalid NULL psJavaClientInfo \n");
    return 0;
  }
  EVENT_LOG_TRACE(4, KZ_AGENT,
                  "Java on IP 0x%X, port %d has the following commands history (last 50 commands, last command is "
                  "shown first):\n",
                  static_cast<unsigned>(s->dwIPAddress), static_cast<int>(s->wPort));
  // The executor writes the ring under the sessions lock: print a copy.
  DWORD commands[KZ_AGENT_COMMAND_RING], times[KZ_AGENT_COMMAND_RING], ring;
  KZ_AGENT_Lock(iLock);
  memcpy(commands, s->adwCommandRing, sizeof commands);
  memcpy(times, s->adwTimeRing, sizeof times);
  ring = s->dwRingIndex;
  KZ_AGENT_Unlock(iLock);
  for (DWORD i = 1; i <= KZ_AGENT_HISTORY_SHOWN; ++i) {
    // Walks backwards from the ring index. With ring at 3, i = 1 gives slot 2 and i = 4 gives (3 +
    // 100 - 4) % 100 = 99. Adding the ring size first keeps the unsigned subtraction from wrapping
    // below zero.
    const DWORD slot = (ring + KZ_AGENT_COMMAND_RING - i) % KZ_AGENT_COMMAND_RING;
    EVENT_LOG_TRACE(4, KZ_AGENT, "%d - Command 0x%X\ttime=%d\n", static_cast<int>(i), static_cast<unsigned>(commands[slot]),
                    static_cast<int>(times[slot]));
  }
  KZCLI_S_BrowseSessionEnded(s);
  if (!BASIC_SEARCH_S_ClearAll(s, iLock)) EVENT_LOG_TRACE(8, KZ_AGENT, "DeleteJavaClientInfo: Search cleanup failed \n");
  KZ_AGENT_Lock(iLock);
  // A scan still running (the lock was held) ends by itself and removes the
  // client's results; it no longer reaches this session.
  BASIC_SEARCH_S_SessionEnded(s, 0);
  // The test for zero keeps the counter from wrapping. When the last session goes, both activity
  // times are reset.
  if (KZ_AGENT_dwSessions > 0 && --KZ_AGENT_dwSessions == 0) {
    PERFMON_dwLastBriskoManagerActivityTime = 0;
    MGR_dwLastTimeBriskoManagerIgnored = 0;
  }
  if (s->flConfSessionHeld) {
    // Nothing is committed: the file is closed and the working copy goes with the folder.
    const int file = KZCLI_dwCfgFileId.exchange(-1);
    if (file != -1) CONF_S_CloseFile(file);
    printf("java %d returned conf semaphore\n", static_cast<int>(s->wPort));
    KZ_AGENT_EndConfSession(s, "DeleteJavaClientInfo: Removing temporary folder, if exists \n");
  }
  // The semaphore is held on behalf of the client, not of a thread. If it were not given here,
  // later TakeHistorySession calls would time out.
  if (s->flHistorySessionHeld) {
    M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
    s->flHistorySessionHeld = 0;
    printf("java %d returned Configuration Files Protection Semaphore\n", static_cast<int>(s->wPort));
  }
  if (s->psSID) SECURITY_S_FreeSID(s->psSID);
  s->psSID = nullptr;
  // The list entry lies inside the chunk, so it must be unlinked before the chunk goes back to the
  // pool.
  RemoveEntryList(&s->sListEntry);
  MEM_S_FreeChunk(&KZ_AGENT_sJavaClientInfoMemoryPool, s);
  KZ_AGENT_Unlock(iLock);
  return 1;
}

// Finds and deletes under one hold of the lock, so the session cannot vanish in between. Returns 0
// when there is none.
int KZ_AGENT_S_DeleteJavaClientInfoByIPPort(DWORD dwAddress, WORD wPort, int iLock) {
  if (!KZ_AGENT_hJavaClientInfoProtectionSemaphore) return 0;
  KZ_AGENT_Lock(iLock);
  JavaClientInfo* s = KZ_AGENT_Find(dwAddress, wPort);
  const int r = s ? DeleteJavaClientInfo(s, 0) : 0;
  KZ_AGENT_Unlock(iLock);
  return r;
}

JavaClientInfo* GetJavaClientInfo(DWORD dwAddress, WORD wPort, int iLock) {
  if (!KZ_AGENT_hJavaClientInfoProtectionSemaphore) return nullptr;
  KZ_AGENT_Lock(iLock);
  JavaClientInfo* s = KZ_AGENT_Find(dwAddress, wPort);
  KZ_AGENT_Unlock(iLock);
  return s;
}

BYTE* GetJavaClientBuffer(DWORD dwAddress, WORD wPort) {
  JavaClientInfo* s = GetJavaClientInfo(dwAddress, wPort, 1);
  return s ? s->abReplyBuffer : nullptr;
}

SECURITY_SID_def* KZ_AGENT_S_GetJavaClientSID(DWORD dwAddress, WORD wPort) {
  if (!KZ_AGENT_hJavaClientInfoProtectionSemaphore) return nullptr;
  KZ_AGENT_Lock(1);
  JavaClientInfo* s = KZ_AGENT_Find(dwAddress, wPort);
  SECURITY_SID_def* sid = s ? s->psSID : nullptr;
  KZ_AGENT_Unlock(1);
  return sid;
}

// On success the session takes over psContext and a former context is freed. On 0 nothing was
// stored, and the context is still the caller's to release.
int KZ_AGENT_S_SetJavaClientLogon(DWORD dwAddress, WORD wPort, SECURITY_SID_def* psContext, DWORD flMayConfigure) {
  if (!KZ_AGENT_hJavaClientInfoProtectionSemaphore) return 0;
  KZ_AGENT_Lock(1);
  JavaClientInfo* s = KZ_AGENT_Find(dwAddress, wPort);
  if (s) {
    // Storing the same context again must not free it, or the session would keep a pointer to
    // released memory.
    if (s->psSID && s->psSID != psContext) SECURITY_S_FreeSID(s->psSID);
    s->psSID = psContext;
    s->flLoggedOn = 1;
    s->flMayConfigure = flMayConfigure ? 1 : 0;
  }
  KZ_AGENT_Unlock(1);
  return s ? 1 : 0;
}

// Returns -1 without a session or before initialisation, and then leaves *pqwCreatedAtMs
// untouched.
int KZ_AGENT_S_IsJavaClientLoggedOn(DWORD dwAddress, WORD wPort, QWORD* pqwCreatedAtMs) {
  if (!KZ_AGENT_hJavaClientInfoProtectionSemaphore) return -1;
  KZ_AGENT_Lock(1);
  const JavaClientInfo* s = KZ_AGENT_Find(dwAddress, wPort);
  const int r = !s ? -1 : s->flLoggedOn ? 1 : 0;
  if (s && pqwCreatedAtMs) *pqwCreatedAtMs = s->qwCreatedAtMs;
  KZ_AGENT_Unlock(1);
  return r;
}

// Works out the configuration right before the list lock is taken. A null context is stored as a
// logon without that right.
int KZ_AGENT_S_SetJavaClientSID(DWORD dwAddress, WORD wPort, SECURITY_SID_def* psContext) {
  INT may = 0;
  if (psContext) SECURITY_S_IsConfigEnable(psContext, &may);
  return KZ_AGENT_S_SetJavaClientLogon(dwAddress, wPort, psContext, may ? 1 : 0);
}

// ------------------------------------------------------------ configuration and history sessions

int TakeConfSession(DWORD dwAddress, WORD wPort, int iWriting) {
  // Only an early exit that spares an unknown client the wait below; the session is looked up
  // again under the lock before it is used.
  if (!GetJavaClientInfo(dwAddress, wPort, 1)) return 0;
  // The wait can last 3000 ms, so it comes before the session-list lock; waiting with that lock
  // held would stall every other session operation.
  if (iWriting && !M_SemaphoreTakeWithTimeout(MGR_hBackupDefinitionsConfFileProtectionSemaphore,
                                              KZ_AGENT_SESSION_LOCK_WAIT_MS))
    return 0;
  KZ_AGENT_Lock(1);
  // The session may have been deleted during the wait, so the earlier result cannot be relied on.
  JavaClientInfo* s = KZ_AGENT_Find(dwAddress, wPort);
  M_SemaphoreTake(KZ_AGENT_hJavaSessionProtectionSemaphore);
  // Reading and writing sessions share the one flag, so a reader also keeps a writer out. A
  // refused writer gives back the definitions lock it has just taken.
  const bool wasFree = s && !KZ_AGENT_flSessionIsTaken;
  if (wasFree) KZ_AGENT_flSessionIsTaken = 1;
  M_SemaphoreGive(KZ_AGENT_hJavaSessionProtectionSemaphore);
  if (wasFree) {
    s->flConfSessionHeld = 1;
    s->flWritingSession = iWriting ? 1 : 0;
    if (iWriting && szTmpFilesDir[0]) DIR_SEARCH_CreateSubDirectories((std::string(szTmpFilesDir) + "/").c_str());
  } else if (iWriting) {
    M_SemaphoreGive(MGR_hBackupDefinitionsConfFileProtectionSemaphore);
    if (s) s->flWritingSession = 0;
  }
  KZ_AGENT_Unlock(1);
  return wasFree ? 1 : 0;
}

// Returns 0 without a session and 1 when the client holds no configuration session. Otherwise the
// result is the taken flag, read before KZ_AGENT_EndConfSession clears it.
int ReturnConfSession(DWORD dwAddress, WORD wPort) {
  KZ_AGENT_Lock(1);
  JavaClientInfo* s = KZ_AGENT_Find(dwAddress, wPort);
  int r = s ? 1 : 0;
  if (s && s->flConfSessionHeld) {
    M_SemaphoreTake(KZ_AGENT_hJavaSessionProtectionSemaphore);
    r = KZ_AGENT_flSessionIsTaken ? 1 : 0;
    M_SemaphoreGive(KZ_AGENT_hJavaSessionProtectionSemaphore);
    KZ_AGENT_EndConfSession(s, "ReturnConfSession: Removing temporary folder, if exists \n");
  }
  KZ_AGENT_Unlock(1);
  return r;
}

// Waits for the configuration files lock before taking the list lock, as TakeConfSession does. If
// the client has gone meanwhile, the lock is given back at once; otherwise flHistorySessionHeld
// records that the session owes it.
int TakeHistorySession(DWORD dwAddress, WORD wPort) {
  if (!GetJavaClientInfo(dwAddress, wPort, 1)) return 0;
  if (!M_SemaphoreTakeWithTimeout(MGR_hConfigurationFilesProtectionSemaphore, KZ_AGENT_SESSION_LOCK_WAIT_MS)) return 0;
  KZ_AGENT_Lock(1);
  JavaClientInfo* s = KZ_AGENT_Find(dwAddress, wPort);
  if (s) s->flHistorySessionHeld = 1;
  KZ_AGENT_Unlock(1);
  if (!s) M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
  return s ? 1 : 0;
}

int ReturnHistorySession(DWORD dwAddress, WORD wPort) {
  KZ_AGENT_Lock(1);
  JavaClientInfo* s = KZ_AGENT_Find(dwAddress, wPort);
  if (!s || s->flHistorySessionHeld) M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
  if (s) s->flHistorySessionHeld = 0;
  KZ_AGENT_Unlock(1);
  return s ? 1 : 0;
}

// ------------------------------------------------------------ change markers

static void KZ_AGENT_MarkOne(JavaClientInfo* s, DWORD dwCategory, DWORD dwValue) {
  // Category 5 gives bit 0x20. The remainder keeps the shift below 32, so category 37 would share
  // that bit. Only the value 1 sets the bit; any other value clears it.
  const DWORD bit = 1u << (dwCategory % 32);
  if (dwValue == 1)
    s->dwUpdateMask |= bit;
  else
    s->dwUpdateMask &= ~bit;
}

// Marks the sessions that exist now; one added later starts with an empty mask. Before
// initialisation the marker is dropped.
void SetUpdateStatusAllExtended(DWORD dwCategory, DWORD dwValue, int iLock) {
  if (!KZ_AGENT_hJavaClientInfoProtectionSemaphore) return;
  KZ_AGENT_Lock(iLock);
  for (LIST_ENTRY* e = KZ_AGENT_sJavaClientInfoList.Flink; e != &KZ_AGENT_sJavaClientInfoList; e = e->Flink)
    KZ_AGENT_MarkOne(CONTAINING_RECORD(e, JavaClientInfo, sListEntry), dwCategory, dwValue);
  KZ_AGENT_Unlock(iLock);
}

void SetUpdateStatusAll(DWORD dwCategory, DWORD dwValue) { SetUpdateStatusAllExtended(dwCategory, dwValue, 1); }

int SetUpdateStatusExtended(DWORD dwCategory, DWORD dwValue, int iLock) {
  SetUpdateStatusAllExtended(dwCategory, dwValue, iLock);
  return 1;
}

int SetUpdateStatus(DWORD dwCategory, DWORD dwValue) { return SetUpdateStatusExtended(dwCategory, dwValue, 1); }

// The session is used as given, without a look-up, so the caller must make sure it still exists.
// The result is 1 even when nothing was marked.
int SetUpdateStatusSingleJavaClient(DWORD dwCategory, DWORD dwValue, JavaClientInfo* psSession, int iLock) {
  if (!psSession || !KZ_AGENT_hJavaClientInfoProtectionSemaphore) return 1;
  KZ_AGENT_Lock(iLock);
  KZ_AGENT_MarkOne(psSession, dwCategory, dwValue);
  KZ_AGENT_Unlock(iLock);
  return 1;
}

// Reads and clears the mask under one hold of the lock, so a marker set by another thread is
// either in this result or kept for the next call. Returns 0 when nothing changed or there is no
// session.
DWORD GetUpdateStatusMaskByIP(DWORD dwAddress, WORD wPort) {
  if (!KZ_AGENT_hJavaClientInfoProtectionSemaphore) return 0;
  KZ_AGENT_Lock(1);
  JavaClientInfo* s = KZ_AGENT_Find(dwAddress, wPort);
  DWORD mask = 0;
  if (s) {
    mask = s->dwUpdateMask;
    s->dwUpdateMask = 0;
  }
  KZ_AGENT_Unlock(1);
  return mask;
}

int SetJobUpdatedBit(DWORD dwJobId) {
  // Keeps the index inside the bitmap: the highest id, 989999, falls in byte 123749, the last one.
  if (dwJobId > KZ_AGENT_MAX_JOB_ID) return 0;
  if (!KZ_AGENT_hJavaClientInfoProtectionSemaphore) return 1;
  KZ_AGENT_Lock(1);
  for (LIST_ENTRY* e = KZ_AGENT_sJavaClientInfoList.Flink; e != &KZ_AGENT_sJavaClientInfoList; e = e->Flink) {
    JavaClientInfo* s = CONTAINING_RECORD(e, JavaClientInfo, sListEntry);
    s->flJobsChanged = 1;
    // Id 1234 sets bit 2 of byte 154, because 154 * 8 + 2 = 1234.
    s->abChangedJobs[dwJobId / 8] |= static_cast<BYTE>(1u << (dwJobId % 8));
  }
  KZ_AGENT_Unlock(1);
  return 1;
}

// Returns the next changed job after dwLastId, wrapping round at the end, and clears its bit, so
// the client gets each marked job once until it is marked again. It walks the list by passing back
// the id it last received.
DWORD GetNextUpdatedJOB(DWORD dwAddress, WORD wPort, DWORD dwLastId) {
  if (!KZ_AGENT_hJavaClientInfoProtectionSemaphore) return 0;
  KZ_AGENT_Lock(1);
  JavaClientInfo* s = KZ_AGENT_Find(dwAddress, wPort);
  DWORD found = 0;
  if (s && s->flJobsChanged) {
    const DWORD ids = KZ_AGENT_MAX_JOB_ID + 1;
    DWORD id = (dwLastId >= KZ_AGENT_MAX_JOB_ID) ? 0 : dwLastId + 1;
    bool hit = false;
    // The limit is a full circle of 990,000 ids and 16 more, so every bit has been looked at
    // before the scan gives up.
    for (DWORD scanned = 0; scanned < KZ_AGENT_JOB_SCAN_POSITIONS;) {
      const BYTE b = s->abChangedJobs[id / 8];
      if (b == 0) {
        // Skip to the next multiple of 8.
        const DWORD step = 8 - id % 8;
        scanned += step;
        id += step;
        if (id >= ids) id = 0;
        continue;
      }
      if (b & (1u << (id % 8))) {
        s->abChangedJobs[id / 8] = static_cast<BYTE>(b & ~(1u << (id % 8)));
        found = id;
        // Kept apart from found because bit 0 can be set too, and found would then be 0 despite a
        // hit.
        hit = true;
        break;
      }
      ++scanned;
      if (++id >= ids) id = 0;
    }
    // Cleared only after a fruitless scan, so later calls return at once until SetJobUpdatedBit
    // sets it again. After a hit it stays set, since more bits may be waiting.
    if (!hit) s->flJobsChanged = 0;
  }
  KZ_AGENT_Unlock(1);
  return found;
}

int RepMgrCallback(DWORD dwErrorNumber) {
  if (dwErrorNumber) {
    // The number is stored before the marker is raised, so a client that sees the marker finds
    // this error or a later one. A zero keeps the previous error and raises only the repository
    // marker.
    dwLastError = dwErrorNumber;
    SetUpdateStatus(UPDATE_STATUS_CATEGORY_LAST_ERROR, 1);
  }
  SetUpdateStatus(UPDATE_STATUS_CATEGORY_REPOSITORY, 1);
  return 1;
}
