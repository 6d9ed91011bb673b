// Commands that start or query operations other modules carry out:
// repository-manager actions and the repository's state, the resets, the
// basic search's results, the indexed-search maintenance, verification of
// chains, disaster-recovery copies and heart-beat mail. Each hands the
// request on and answers with the module's immediate result.
#include "admin/BasicSearch.h"
#include "admin/AdvancedSearch.h"
#include "admin/KzCli.h"
#include "admin/KzCliDebug.h"
#include "admin/KzCliFamilies.h"
#include "admin/SearchStatus.h"
#include "admin/UpdateStatus.h"

#include "catalog/CLCache.h"
#include "foundation/CrashDump.h"
#include "foundation/DebugSemaphore.h"
#include "foundation/HandleMgr.h"
#include "jobs/JOB.h"
#include "jobs/JobChainErase.h"
#include "manager/DrConf.h"
#include "manager/DrMgr.h"
#include "manager/HeartBeat.h"
#include "manager/MGR.h"
#include "manager/MgrCyclic.h"
#include "platform/mlFileFunctions.h"
#include "repository/RepClaim.h"
#include "repository/RepMgr.h"
#include "repository/ReplibListMgr.h"
#include "repository/ReplibMgr.h"
#include "repository/StorageBins.h"
#include "foundation/EventLog.h"
#include "service/GeneralConf.h"
#include "verify/AutoVerify.h"

#include <cstdio>
#include <cstring>
#include <string>

// ---- parsers ---------------------------------------------------------------------

int KZCLI_ParseManageRepository(const char* pszText, DWORD* pdwAction, DWORD* pdwDisk) {
  // Scanned into locals first, so a text that matches only in part leaves both outputs 0. The
  // action is decimal and the disk hexadecimal: "ManageRep: Action=3, DiskID=1a" gives 3 and 26.
  unsigned action = 0, disk = 0;
  *pdwAction = *pdwDisk = 0;
  if (!pszText || sscanf(pszText, "ManageRep: Action=%u, DiskID=%x", &action, &disk) != 2) return 0;
  *pdwAction = action;
  *pdwDisk = disk;
  return 1;
}

// Reads "BinLabel=<label> Type=<number>". The label runs to the first " Type=" and may contain
// blanks: "BinLabel=Bin 7 Type=2" gives "Bin 7" and 2. An empty label or one too long for the
// buffer is refused, not cut.
int KZCLI_ParseRecoveryBin(const char* pszText, char* pszLabel, DWORD dwLabelSize, DWORD* pdwType) {
  *pdwType = 0;
  if (!pszText || !pszLabel || dwLabelSize < 2) return 0;
  pszLabel[0] = 0;
  const char* at = strstr(pszText, "BinLabel=");
  const char* type = strstr(pszText, " Type=");
  if (at != pszText || !type) return 0;
  // 9 is the length of "BinLabel=". The text is known to start with it, and it holds no blank, so
  // " Type=" cannot begin earlier and the difference cannot go below 0.
  const size_t len = static_cast<size_t>(type - (pszText + 9));
  if (len == 0 || len >= dwLabelSize) return 0;
  memcpy(pszLabel, pszText + 9, len);
  pszLabel[len] = 0;
  unsigned t = 0;
  if (sscanf(type, " Type=%u", &t) != 1) return 0;
  *pdwType = t;
  return 1;
}

// All four fields must be present in this order; otherwise every flag stays clear and nothing is
// reset. Any nonzero number sets its flag: "Reset: Rep=0, ResetApp=1, Conf=0, Users=0" asks for
// the application alone.
int KZCLI_ParseResetRequest(const char* pszText, KZCLI_RESET_REQUEST_def* psReset) {
  int rep = 0, app = 0, conf = 0, users = 0;
  *psReset = {};
  if (!pszText || sscanf(pszText, "Reset: Rep=%d, ResetApp=%d, Conf=%d, Users=%d", &rep, &app, &conf, &users) != 4)
    return 0;
  psReset->flRepository = rep != 0;
  psReset->flApplication = app != 0;
  psReset->flConfiguration = conf != 0;
  psReset->flUsers = users != 0;
  return 1;
}

int KZCLI_ParseBinsRequest(const char* pszText, DWORD* pdwDisk1, DWORD* pdwDisk2) {
  unsigned a = 0, b = 0;
  *pdwDisk1 = *pdwDisk2 = 0;
  // Both disks are hexadecimal and both are required: "Disk1:a|Disk2:1f" gives 10 and 31. A
  // partial match leaves both outputs 0.
  if (!pszText || sscanf(pszText, "Disk1:%x|Disk2:%x", &a, &b) != 2) return 0;
  *pdwDisk1 = a;
  *pdwDisk2 = b;
  return 1;
}

// ---- repository ------------------------------------------------------------------

static void KZCLI_RepMgrDone(int iResult, DWORD) { RepMgrCallback(static_cast<DWORD>(iResult)); }

// Builds a repository-manager message and posts it. The return value 1 does not mean success; the
// client reads the outcome from the integer, which stays 0 on each early return.
static int KZCLI_ManageRepositoryCommand(KZCLI_EXEC_def* e) {
  e->iInteger = 0;
  DWORD action = 0, disk = 0;
  KZCLI_ParseManageRepository(e->pszString1, &action, &disk);
  // This also catches a text that could not be parsed, since the parser then leaves the disk 0.
  if (!disk) return 1;
  REP_MGR_MESSAGE_def m;
  REP_MGR_S_InitMessage(&m, action, disk);
  m.pfnCompletion = KZCLI_RepMgrDone;
  m.dwUserData = 0;
  if (action == REP_MGR_PERFORM_RECOVERY) {
    char label[256];
    DWORD type = 0, location = 0;
    KZCLI_ParseRecoveryBin(e->pszString2, label, sizeof label, &type);
    // The label "0" skips the lookup and leaves location 0. Any other label must belong to a known
    // bin, or the recovery is not posted at all.
    if (strcmp(label, "0") != 0 && !StorageBins_MGR_S_GetBinLocationIDFromBinLabel(label, &location)) return 1;
    m.adwRestoreWords[1] = type;
    m.adwRestoreWords[2] = disk;
    m.adwRestoreWords[3] = location;
  } else if (action == REP_MGR_PERFORM_AVER_ON_PAIR) {
    m.adwRestoreWords[2] = disk;
  }
  // The integer tells only whether the message was queued. The work's own result comes later
  // through KZCLI_RepMgrDone, which hands it to RepMgrCallback.
  e->iInteger = REP_MGR_S_PostMessage(&m);
  if (!e->iInteger)
    EVENT_LOG_TRACE(14, CONF, "KZCLI_QueLM_Exec_Command:in case KZCLI_COMMAND_TYPE_MANAGE_REPOSITORY: M_MSGQ_GetMessage return NULL\n");
  return 1;
}

static int KZCLI_RepositoryStateCommand(KZCLI_EXEC_def* e) {
  QWORD total = 0, free = 0;
  REPLIB_MGR_S_GetRepositorySizesNoWait(&total, &free);
  // All ones in both sizes is the mark for sizes that could not be had without waiting. The
  // integer is 1 in that case too, so the client has to tell it by the text.
  if (total == ~0ull && free == ~0ull)
    snprintf(e->pszString3, e->dwString3Capacity, "Storage busy");
  else
    snprintf(e->pszString3, e->dwString3Capacity, "Total: %u %u, Free: %u %u", static_cast<unsigned>(total >> 32),
             static_cast<unsigned>(total), static_cast<unsigned>(free >> 32), static_cast<unsigned>(free));
  e->iInteger = 1;
  return 1;
}

// Not a pure read: it also sets the update status of the settings to 1.
static int KZCLI_RepositoryThresholdCommand(KZCLI_EXEC_def* e) {
  snprintf(e->pszString3, e->dwString3Capacity, "Threshold: %d", GEN_CONF_S_GetRepositoryAlertPercentage());
  SetUpdateStatus(KZCLI_UPDATE_SETTINGS, 1);
  e->iInteger = 1;
  return 1;
}

static int KZCLI_PerformanceTestCommand(KZCLI_EXEC_def* e) {
  unsigned disk = 0;
  sscanf(e->pszString1, "DiskId: %x", &disk);
  REP_MGR_MESSAGE_def m;
  REP_MGR_S_InitMessage(&m, REP_MGR_READ_PERFORMANCE, disk);
  // KZCLI_RepMgrDone ignores its second argument, so no user data is set for it. As with the
  // manage command, the integer reports the queuing and not the measured performance.
  m.pfnCompletion = KZCLI_RepMgrDone;
  e->iInteger = REP_MGR_S_PostMessage(&m);
  if (!e->iInteger)
    EVENT_LOG_TRACE(14, CONF,
                    "KZCLI_QueLM_Exec_Command:in case KZCLI_COMMAND_TYPE_RUN_PERFORMANCE_TEST: M_MSGQ_GetMessage return NULL\n");
  return 1;
}

// An empty marker file that the manager acts on.
static void KZCLI_CreateMarker(const char* pszPath) {
  int h = HANDLE_MGR_Create(pszPath, _O_RDWR | _O_BINARY, 0);
  // A failure is only traced. The caller goes on and raises its flag all the same.
  if (h == -1) {
    EVENT_LOG_TRACE(14, KZ_CLI, "KZCLI_COMMAND_TYPE_RESET: Can't create [%s]\n", pszPath);
    return;
  }
  HANDLE_MGR_Close(h);
}

// The four resets are independent and may be combined. This command only leaves marks for them and
// answers 1, even when the request asked for none.
static int KZCLI_ResetCommand(KZCLI_EXEC_def* e) {
  KZCLI_RESET_REQUEST_def r;
  KZCLI_ParseResetRequest(e->pszString1, &r);
  if (r.flRepository) {
    // The marker is made before the flag is raised, so code that reacts to the flag can already
    // find the file. The configuration and user resets keep the same order.
    KZCLI_CreateMarker(szKZCLIResetRepository);
    MGR_flResetRepository = 1;
  }
  if (r.flConfiguration) {
    KZCLI_CreateMarker(szKZCLIResetConfiguration);
    MGR_flResetConfigurationFile = 1;
  }
  if (r.flApplication) {
    // The application reset makes no marker here. The note that a user asked for it is set before
    // the flag.
    flUserInitiatedResetStack = 1;
    MGR_flResetAppliance = 1;
  }
  if (r.flUsers) {
    KZCLI_CreateMarker(szKZCLIResetUsers);
    MGR_flResetUsers = 1;
  }
  e->iInteger = 1;
  return 1;
}

static int KZCLI_ClaimRepositoryCommand(KZCLI_EXEC_def* e) {
  e->iInteger = REP_DISPATCHER_S_ClaimRepository(e->pszString1, REPLIB_LISTMGR_szRepositoryName);
  return 1;
}

static int KZCLI_BinsDimensionsCommand(KZCLI_EXEC_def* e) {
  DWORD first = 0, second = 0, length = 0;
  KZCLI_ParseBinsRequest(e->pszString1, &first, &second);
  e->dwReplyKind = KZCLI_REPLY_DATA;
  char* out = reinterpret_cast<char*>(e->pbReplyBuffer);
  // A failed computation still sends its error text; a tab stands for no text.
  StorageBins_MGR_S_CalculateBinNumbersAndSizes(second, out, KZ_AGENT_REPLY_BUFFER_SIZE, &length);
  // Keeps the data reply between 1 byte and the buffer's size, whatever length came back, so
  // dwDataLength cannot lead the sender past the buffer.
  if (length == 0 || length > KZ_AGENT_REPLY_BUFFER_SIZE) {
    out[0] = '\t';
    length = 1;
  }
  e->dwDataLength = length;
  return 1;
}

// The debug command's report as a data reply.
static int KZCLI_DebugCommand(KZCLI_EXEC_def* e) {
  e->dwReplyKind = KZCLI_REPLY_DATA;
  // Goes in as the room in the reply buffer and comes back as the length of the report, so it has
  // to be set before the call.
  DWORD length = KZ_AGENT_REPLY_BUFFER_SIZE;
  KZCLI_DebugDispatch(reinterpret_cast<char*>(e->pbReplyBuffer), e->pszString1, &length);
  e->dwDataLength = length;
  return 1;
}

static int KZCLI_IsRepositoryEmptyCommand(KZCLI_EXEC_def* e) {
  // Judged by the job history alone: the repository counts as empty when no job ID follows 0
  // there. The storage itself is not looked at.
  e->iInteger = JOB_S_GetNextJobIDInFile(0, JOB_BROWSE_INFO_FROM_HISTORY, 1) == 0 ? 1 : 0;
  return 1;
}

// ---- search ----------------------------------------------------------------------

// 0x1240: s1 the locations, s2 the criteria; the integer 1 when the search started.
static int KZCLI_SendSearchParametersCommand(KZCLI_EXEC_def* e) {
  e->iInteger = KZCLI_SearchForBackups(e->psSession, e->pszString1, e->pszString2);
  return 1;
}

// String 3 gets the range as "start,end" only when the search has one. With integer 0 it is not
// written, so the client must check the integer first.
static int KZCLI_SearchStartEndCommand(KZCLI_EXEC_def* e) {
  int start = 0, end = 0;
  e->iInteger = BASIC_SEARCH_S_GetResultsFileStartEnd(e->psSession, &start, &end) ? 1 : 0;
  if (e->iInteger) snprintf(e->pszString3, e->dwString3Capacity, "%d,%d", start, end);
  return 1;
}

// A page of a results file as a data reply, "$" when there is none.
static int KZCLI_ResultsPage(KZCLI_EXEC_def* e, int (*pfnGet)(JavaClientInfo*, int, int, char*)) {
  // Basic and detailed results differ only in the getter passed in. Both numbers start at 0, so a
  // text that does not parse leaves the length 0 and ends in the "$" reply.
  int start = 0, length = 0;
  sscanf(e->pszString1, "Start: %d Length: %d", &start, &length);
  e->dwReplyKind = KZCLI_REPLY_DATA;
  char* out = reinterpret_cast<char*>(e->pbReplyBuffer);
  // A negative start or a length below 1 does not reach the getter; it counts as no result.
  int n = start >= 0 && length > 0 ? pfnGet(e->psSession, start, length, out) : 0;
  if (n <= 0 || static_cast<DWORD>(n) > KZ_AGENT_REPLY_BUFFER_SIZE) {
    out[0] = '$';
    n = 1;
  }
  e->dwDataLength = static_cast<DWORD>(n);
  return 1;
}

static int KZCLI_SearchResultsCommand(KZCLI_EXEC_def* e) { return KZCLI_ResultsPage(e, BASIC_SEARCH_S_GetResults); }
static int KZCLI_DetailedSearchCommand(KZCLI_EXEC_def* e) { return KZCLI_ResultsPage(e, SEARCH_PHASE2_S_GetResults); }

static int KZCLI_SearchUpdatesCommand(KZCLI_EXEC_def* e) {
  BASIC_SEARCH_S_GetUpdates(e->psSession, e->pszString3, KZCLI_DR_TEXT_LIMIT);
  e->iInteger = 1;
  return 1;
}

static int KZCLI_CancelSearchCommand(KZCLI_EXEC_def* e) {
  BASIC_SEARCH_S_CancelOperation(e->psSession, 1);
  e->iInteger = 1;
  return 1;
}

static int KZCLI_DetailedStartEndCommand(KZCLI_EXEC_def* e) {
  int start = 0, end = 0;
  // The integer is both request and answer: its incoming value is passed to the call before the
  // result overwrites it. Reading it after this line gives only 1 or 0.
  e->iInteger = BASIC_SEARCH_S_GetDetailedResultFileStartEnd(e->psSession, e->iInteger, &start, &end) ? 1 : 0;
  if (e->iInteger) snprintf(e->pszString3, e->dwString3Capacity, "%d,%d", start, end);
  return 1;
}

static int KZCLI_ScanStructureCommand(KZCLI_EXEC_def* e) {
  e->iInteger = BASIC_SEARCH_S_scanRepositoryStructure();
  return 1;
}

static int KZCLI_ClearSearchCommand(KZCLI_EXEC_def* e) {
  e->iInteger = BASIC_SEARCH_S_ClearAll(e->psSession, 1);
  return 1;
}

static int KZCLI_RefreshLogicViewCommand(KZCLI_EXEC_def* e) {
  e->iInteger = CLCACHE_S_RefreshLogicView();
  return 1;
}

static int KZCLI_ReindexSnapshotCommand(KZCLI_EXEC_def* e) {
  // The incoming integer is the job ID, replaced by the call's result. An ID of 0 makes the same
  // call as the re-index of all snapshots below.
  e->iInteger = ADVANCED_SEARCH_S_deindexJob(static_cast<DWORD>(e->iInteger));
  return 1;
}

static int KZCLI_ReindexAllCommand(KZCLI_EXEC_def* e) {
  e->iInteger = ADVANCED_SEARCH_S_deindexJob(0);
  return 1;
}

static int KZCLI_IndexNowCommand(KZCLI_EXEC_def* e) {
  // This only sets the indexing going; the answer 1 does not say that any snapshot has been
  // indexed.
  ADVANCED_SEARCH_S_IndexSnapshotsActivation();
  e->iInteger = 1;
  return 1;
}

// The chain of the job under the job-queues lock: 0x1253 lists the IDs of
// its snapshots in string 3 (stopping at the last whole ID that fits), 0x1256
// re-indexes its completed snapshots.
static int KZCLI_ChainWalk(KZCLI_EXEC_def* e, bool flList) {
  const char* name =
      flList ? "KZCLI_COMMAND_TYPE_ADV_SEARCH_GET_CHAIN_IDS" : "KZCLI_COMMAND_TYPE_ADV_SEARCH_REINDEX_CHAIN_BY_ID";
  // Emptied first, so a failed walk, a chain without snapshots and a re-index all leave a valid
  // empty string.
  e->pszString3[0] = 0;
  LIST_ENTRY chain;
  InitializeHeadList(&chain);
  int code = 0;
  // Held from reading the chain until its last record is handled, so each way out from here must
  // give the semaphore back, as the failure branch does.
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  if (!JOB_GetJOBChainByJOBID(static_cast<DWORD>(e->iInteger), &chain, nullptr, 0, 0, 0, &code, JOB_CHAIN_MODE_WHOLE)) {
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    EVENT_LOG_TRACE(14, MGR, "%s: Sorry, can't JOB_GetJOBChainByJOBID \n", name);
    e->iInteger = 0;
    return 1;
  }
  // String 3's whole buffer, as the disaster-recovery texts use it.
  const size_t limit = KZCLI_STRING_LIMIT - 1;
  // Counts the characters written without the terminator. The limit above is one less than the
  // buffer, so the terminator has room even when used reaches it.
  size_t used = 0;
  bool full = false;
  // The loop takes records off until the list is empty, also after string 3 is full, because each
  // one must go back to the memory pool.
  while (!IsListEmpty(&chain)) {
    // The link lies inside the record, so the record is taken off the list before it is freed.
    auto* j = CONTAINING_RECORD(RemoveHeadList(&chain), JOB_BROWSE_INFO_def, sLink);
    if (flList && j->dwType == JOB_TYPE_SNAPSHOT && !full) {
      char id[16];
      const int n = snprintf(id, sizeof id, "%u;", static_cast<unsigned>(j->dwJobID));
      // Job 1234 gives "1234;", so n is 5 and it is added if used + 5 stays within the limit. The
      // copy takes n + 1 bytes to bring the terminator along, and the next ID overwrites that
      // terminator.
      if (used + static_cast<size_t>(n) <= limit) {
        memcpy(e->pszString3 + used, id, static_cast<size_t>(n) + 1);
        used += static_cast<size_t>(n);
      } else {
        // Once one ID did not fit, no later one is added, even a shorter one that would. The list
        // is thus a beginning of the chain without gaps.
        full = true;
      }
    }
    // The walk keeps each member's state as read in dwNotRead (dwState holds its mark).
    if (!flList && j->dwType == JOB_TYPE_SNAPSHOT && j->dwNotRead == JOB_STATE_COMPLETED)
      ADVANCED_SEARCH_S_deindexJob(j->dwJobID);
    if (!MEM_S_FreeChunk(&JOB_sBrowsingInfoMemoryPool, j)) {
      EVENT_LOG_TRACE(16, DM, "%s: Could not MEM_S_FreeChunk(JOB_sBrowsingInfoMemoryPool). (2) \n", name);
      break;
    }
  }
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  e->iInteger = 1;
  return 1;
}

static int KZCLI_ChainIdsCommand(KZCLI_EXEC_def* e) { return KZCLI_ChainWalk(e, true); }
static int KZCLI_ReindexChainCommand(KZCLI_EXEC_def* e) { return KZCLI_ChainWalk(e, false); }

// ---- verification ----------------------------------------------------------------

static int KZCLI_VerifyAllCommand(KZCLI_EXEC_def* e) {
  e->iInteger = AVER_S_ReVerifyAllChainsNow();
  return 1;
}

static int KZCLI_VerifyChainCommand(KZCLI_EXEC_def* e) {
  // The job ID comes in the integer and is replaced by the result, so it is gone after this line.
  e->iInteger = AVER_S_ManualAddChainToVerificationProcess(static_cast<DWORD>(e->iInteger));
  return 1;
}

// ---- disaster recovery and heart-beat ------------------------------------------------

static int KZCLI_DrImmediateCommand(KZCLI_EXEC_def* e) {
  // Only 1 starts the process; any other value, 0 included, stops it.
  if (e->iInteger == 1) {
    e->iInteger = DRMGR_S_StartDRProcess();
  } else {
    // Cleared before the call so the client does not get old text if the stop writes none. The
    // start branch leaves string 3 alone.
    e->pszString3[0] = 0;
    e->iInteger = DRMGR_S_StopDR(1, e->pszString3, KZCLI_DR_TEXT_LIMIT);
  }
  return 1;
}

static int KZCLI_DrUpdatesCommand(KZCLI_EXEC_def* e) {
  DWORD status = 0;
  // Cleared for the same reason as in the stop above: the text is defined even if the call writes
  // nothing.
  e->pszString3[0] = 0;
  e->iInteger = DR_S_GetLastTestConfigStatus(&status, e->pszString3, KZCLI_DR_TEXT_LIMIT);
  return 1;
}

static int KZCLI_DrRunningCommand(KZCLI_EXEC_def* e) {
  e->iInteger = static_cast<INT>(DRMGR_S_IsDRRunning());
  return 1;
}

static int KZCLI_HeartBeatNowCommand(KZCLI_EXEC_def* e) {
  e->iInteger = HEART_BEAT_S_CollectAndSendAlerts(1);
  return 1;
}

static int KZCLI_HeartBeatFileCommand(KZCLI_EXEC_def* e) {
  e->iInteger = HEART_BEAT_S_CollectAlertsInFile(nullptr, 1);
  return 1;
}

static int KZCLI_HeartBeatTestCommand(KZCLI_EXEC_def* e) {
  e->iInteger = HEART_BEAT_S_SendTestMail(e->pszString1);
  return 1;
}

// Each row ties a command number to its handler and the right it needs; only the repository state
// asks for none. The last column is 1 for exactly the handlers that answer through the reply
// buffer with KZCLI_REPLY_DATA: the two result pages, the bin sizes and the debug report. Keep the
// two in step when a handler changes its kind of reply. The table is static, so its rows outlive
// this call.
int KZCLI_S_RegisterOperationsCommands(void) {
  static const KZCLI_HANDLER_ROW_def rows[] = {
      {0x902, KZCLI_ManageRepositoryCommand, KZCLI_CLASS_CONFIG, 0},
      {0x903, KZCLI_RepositoryStateCommand, KZCLI_CLASS_NONE, 0},
      {0x904, KZCLI_RepositoryThresholdCommand, KZCLI_CLASS_LOGON, 0},
      {0x905, KZCLI_PerformanceTestCommand, KZCLI_CLASS_CONFIG, 0},
      {0x907, KZCLI_ResetCommand, KZCLI_CLASS_CONFIG, 0},
      {0x1240, KZCLI_SendSearchParametersCommand, KZCLI_CLASS_LOGON, 0},
      {0x1241, KZCLI_SearchStartEndCommand, KZCLI_CLASS_LOGON, 0},
      {0x1242, KZCLI_SearchResultsCommand, KZCLI_CLASS_LOGON, 1},
      {0x1243, KZCLI_SearchUpdatesCommand, KZCLI_CLASS_LOGON, 0},
      {0x1244, KZCLI_CancelSearchCommand, KZCLI_CLASS_LOGON, 0},
      {0x1245, KZCLI_DetailedStartEndCommand, KZCLI_CLASS_LOGON, 0},
      {0x1246, KZCLI_DetailedSearchCommand, KZCLI_CLASS_LOGON, 1},
      {0x1247, KZCLI_ScanStructureCommand, KZCLI_CLASS_LOGON, 0},
      {0x1248, KZCLI_ClearSearchCommand, KZCLI_CLASS_LOGON, 0},
      {0x1249, KZCLI_RefreshLogicViewCommand, KZCLI_CLASS_LOGON, 0},
      {0x1252, KZCLI_ReindexSnapshotCommand, KZCLI_CLASS_CONFIG, 0},
      {0x1253, KZCLI_ChainIdsCommand, KZCLI_CLASS_CONFIG, 0},
      {0x1254, KZCLI_ReindexAllCommand, KZCLI_CLASS_CONFIG, 0},
      {0x1255, KZCLI_IndexNowCommand, KZCLI_CLASS_CONFIG, 0},
      {0x1256, KZCLI_ReindexChainCommand, KZCLI_CLASS_CONFIG, 0},
      {0x1270, KZCLI_VerifyAllCommand, KZCLI_CLASS_LOGON, 0},
      {0x1273, KZCLI_VerifyChainCommand, KZCLI_CLASS_LOGON, 0},
      {0x1293, KZCLI_ClaimRepositoryCommand, KZCLI_CLASS_CONFIG, 0},
      {0x1294, KZCLI_BinsDimensionsCommand, KZCLI_CLASS_LOGON, 1},
      {0x1299, KZCLI_IsRepositoryEmptyCommand, KZCLI_CLASS_LOGON, 0},
      {0x1372, KZCLI_DrImmediateCommand, KZCLI_CLASS_CONFIG, 0},
      {0x1373, KZCLI_DrUpdatesCommand, KZCLI_CLASS_LOGON, 0},
      {0x1374, KZCLI_DrRunningCommand, KZCLI_CLASS_LOGON, 0},
      {0x1382, KZCLI_HeartBeatNowCommand, KZCLI_CLASS_CONFIG, 0},
      {0x1384, KZCLI_HeartBeatFileCommand, KZCLI_CLASS_CONFIG, 0},
      {0x1385, KZCLI_HeartBeatTestCommand, KZCLI_CLASS_CONFIG, 0},
      {0x2000, KZCLI_DebugCommand, KZCLI_CLASS_CONFIG, 1},
  };
  return KZCLI_S_SetCommandHandlers(rows);
}
