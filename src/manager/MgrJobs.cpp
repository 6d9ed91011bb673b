/*
 * Holds the aborted jobs that wait for a retry, and builds and submits the lists by which agents
 * purge database logs. The retry list is global to the process, guarded by one mutex, with its
 * nodes in a chunk pool. A purge list belongs to the caller, who must initialise its head and keep
 * it to one thread, as no lock is taken for it. Jobs are first added to it one by one from their
 * browse records; submission then checks the policy's volumes against it, starts the scripts and
 * empties it.
 */
#include "manager/MgrJobs.h"

#include "admin/KzCli.h"
#include "admin/UpdateStatus.h"
#include "agents/AGI.h"
#include "agents/AgiScripts.h"
#include "jobs/JOB.h"
#include "jobs/JobIndex.h"
#include "jobs/QvdbAccess.h"
#include "manager/MgrConfLists.h"
#include "foundation/EventLog.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace {

// The retry list and its lock.
std::mutex& g_retryLock = *new std::mutex;
LIST_ENTRY g_retryList = {&g_retryList, &g_retryList};  // under g_retryLock

// The caller holds g_retryLock, and may use the returned record only while holding it, since a
// removal frees the chunk.
JOB_BROWSE_INFO_def* FindRetry(DWORD dwJobID) {
  for (LIST_ENTRY* e = g_retryList.Flink; e != &g_retryList; e = e->Flink) {
    JOB_BROWSE_INFO_def* b = CONTAINING_RECORD(e, JOB_BROWSE_INFO_def, sLink);
    if (b->dwJobID == dwJobID) return b;
  }
  return nullptr;
}

MGR_SCAN_EX_JOBS_LIST_NODE* NewScanNode() {
  // The node is larger here than the manager's pool chunk, so it is its own
  // allocation; a purge list lives for one finalisation only.
  return new (std::nothrow) MGR_SCAN_EX_JOBS_LIST_NODE{};
}

// The agent name of a job text: after " on ", up to "VolLetter" (or the
// end). 0 when there is no " on " (*pflNoServer set) or the name is empty.
int AgentNameOf(const char* pszText, std::string* psName, bool* pflNoServer) {
  *pflNoServer = false;
  // With "X on SRV1 VolLetter C", the name starts four characters after the match and ends one
  // before "VolLetter", which drops the separating blank and leaves "SRV1".
  const char* on = strstr(pszText, " on ");
  if (!on) {
    *pflNoServer = true;
    return 0;
  }
  const char* from = on + 4;
  const char* letter = strstr(from, "VolLetter");
  // A letter mark right at the name's start, or one character after it, leaves no room for a name.
  if (letter && letter <= from + 1) return 0;
  const char* to = letter ? letter - 1 : from + strlen(from);
  if (to < from) to = from;
  psName->assign(from, to);
  return 1;
}

}  // namespace

// A job already waiting keeps its first node and policy ID, and the call still returns 1.
int MGR_AddNodeToAbortedPendingRetryJobsList(DWORD dwJobID, INT iPolicyID) {
  {
    std::lock_guard<std::mutex> g(g_retryLock);
    if (FindRetry(dwJobID)) {
      EVENT_LOG_TRACE(14, MGR,
                      "MGR_S_AddNodeToAbortedPendingRetryJobsList: The job [%d] already exist in the "
                      "MGR_sAbortedPendingRetryJobsList list\n",
                      static_cast<int>(dwJobID));
      return 1;
    }
    auto* b = static_cast<JOB_BROWSE_INFO_def*>(MEM_S_GetChunk(&JOB_sBrowsingInfoMemoryPool));
    if (!b) {
      EVENT_LOG_TRACE(14, MGR, "MGR_S_AddNodeToAbortedPendingRetryJobsList: psJobBrowseInfo is NULL\n");
      return 1;
    }
    memset(b, 0, sizeof *b);
    b->dwJobID = dwJobID;
    b->iPolicyID = iPolicyID;
    InsertHeadList(&g_retryList, &b->sLink);
  }
  // Runs after the inner scope has released g_retryLock, so no lock taken in here nests inside it.
  // A duplicate has returned earlier and marks nothing.
  SetJobUpdatedBit(dwJobID);
  return 1;
}

int MGR_IsJobInAbortedPendingRetryJobsList(DWORD dwJobID) {
  std::lock_guard<std::mutex> g(g_retryLock);
  return FindRetry(dwJobID) ? 1 : 0;
}

int MGR_S_IsJobPendingRetry(DWORD dwJobID) { return MGR_IsJobInAbortedPendingRetryJobsList(dwJobID); }

// Works in two phases: nodes are unlinked and freed under the lock while their job IDs are
// collected, then the repository removals run without it.
int MGR_RemoveJobFromPendingRetryJobsListByActionItemID(INT iPolicyID, int flRemoveJobs) {
  std::vector<DWORD> removed;
  {
    std::lock_guard<std::mutex> g(g_retryLock);
    for (LIST_ENTRY* e = g_retryList.Flink; e != &g_retryList;) {
      JOB_BROWSE_INFO_def* b = CONTAINING_RECORD(e, JOB_BROWSE_INFO_def, sLink);
      // Step on before the node is unlinked and freed; its link can't be followed afterwards.
      e = e->Flink;
      if (b->iPolicyID != iPolicyID) continue;
      RemoveEntryList(&b->sLink);
      removed.push_back(b->dwJobID);
      if (!MEM_S_FreeChunk(&JOB_sBrowsingInfoMemoryPool, b))
        EVENT_LOG_TRACE(14, MGR,
                        "MGR_S_RemoveJobFromPendingRetryJobsListByActionItemID: Can't free memory (psJobBrowseInfo) \n");
    }
  }
  if (flRemoveJobs)
    for (DWORD id : removed) {
      EVENT_LOG_TRACE(8, MGR, "MGR_S_RemoveJobFromPendingRetryJobsListByActionItemID: Removing JOB [%d] \n",
                      static_cast<int>(id));
      if (!MGR_S_RemoveJobFromRepository(id, 1))
        EVENT_LOG_TRACE(14, MGR,
                        "MGR_S_RemoveJobFromPendingRetryJobsListByActionItemID: MGR_S_RemoveJobFromRepository FAIELD "
                        "FOR JOB [%d]\n",
                        static_cast<int>(id));
    }
  return 1;
}

void MGR_S_ClearAbortedPendingRetryJobsList(void) {
  std::lock_guard<std::mutex> g(g_retryLock);
  while (!IsListEmpty(&g_retryList)) {
    LIST_ENTRY* e = RemoveHeadList(&g_retryList);
    MEM_S_FreeChunk(&JOB_sBrowsingInfoMemoryPool, CONTAINING_RECORD(e, JOB_BROWSE_INFO_def, sLink));
  }
}

// The node carries no agent and no volume. Its state 'E' can't satisfy the volume check, which
// looks for 'C'.
int MGR_AddFailedJobToScanList(LIST_ENTRY* psList, DWORD dwJobID) {
  MGR_SCAN_EX_JOBS_LIST_NODE* n = psList ? NewScanNode() : nullptr;
  if (!n) {
    EVENT_LOG_TRACE(14, MGR, "MGR_AddFailedJobToScanList: MEM_S_GetChunk failed \n");
    return 0;
  }
  n->dwJobID = dwJobID;
  n->dwState = 'E';
  InsertHeadList(psList, &n->sLink);
  return 1;
}

int MGR_AddJobToScanList(LIST_ENTRY* psList, DWORD dwJobID, const JOB_BROWSE_INFO_def* psInfo) {
  if (!psList || !psInfo) return 0;
  const char* text = psInfo->szClassUserFriendlyName;
  const char* forAt = strstr(text, "for");
  const bool database = psInfo->dwDBQuiesce != 0;
  std::string agent;
  bool noServer = false;
  DWORD version = 0;
  if (forAt && database) {
    // One digit is read, four characters after the start of the first "for": "for 4 on SRV1" gives
    // 4. Without a digit there the version stays 0.
    if (strlen(forAt) > 4 && forAt[4] >= '0' && forAt[4] <= '9') version = static_cast<DWORD>(forAt[4] - '0');
    if (!AgentNameOf(text, &agent, &noServer)) {
      if (noServer) {
        EVENT_LOG_TRACE(14, MGR, "MGR_AddJobToScanList: Sorry, can't find server name for %d \n",
                        static_cast<int>(dwJobID));
        // A database job whose text names no server still leaves an 'E' node, although the result
        // is 0. The other failures leave no node.
        MGR_AddFailedJobToScanList(psList, dwJobID);
      } else {
        EVENT_LOG_TRACE(14, MGR, "MGR_AddJobToScanList: Sorry, can't find Volume letter for %d \n",
                        static_cast<int>(dwJobID));
      }
      return 0;
    }
  } else if (!AgentNameOf(text, &agent, &noServer)) {
    if (noServer)
      EVENT_LOG_TRACE(14, MGR, "MGR_AddJobToScanList: Sorry, can't find server name for %d \n",
                      static_cast<int>(dwJobID));
    else
      EVENT_LOG_TRACE(14, MGR, "MGR_AddJobToScanList: Sorry, can't find Volume letter for %d \n",
                      static_cast<int>(dwJobID));
    return 0;
  }
  MGR_SCAN_EX_JOBS_LIST_NODE* n = NewScanNode();
  if (!n) {
    EVENT_LOG_TRACE(14, MGR, "MGR_AddJobToScanList: can't get psCurrentNode \n");
    return 0;
  }
  n->dwJobID = dwJobID;
  n->dwVolumeSignature = psInfo->dwVolumeID;
  n->dwState = psInfo->dwState;
  snprintf(n->szAgentName, sizeof n->szAgentName, "%s", agent.c_str());
  if (forAt && database) {
    n->dwExchangeVersion = version;
    LIST_ENTRY dbs;
    // Initialised before the query, because the list is also freed when the query fails.
    InitializeHeadList(&dbs);
    if (!JOB_S_GetListOfRelevantDatabases(dwJobID, &dbs)) {
      EVENT_LOG_TRACE(14, MGR, "MGR_AddJobToScanList: Failed to get list of databases for Job ID [%d]\n",
                      static_cast<int>(dwJobID));
      JOB_S_FreeDatabasesList(&dbs);
      delete n;
      return 0;
    }
    // A node keeps at most 50 names; further names go to another node of the same job.
    MGR_SCAN_EX_JOBS_LIST_NODE* cur = n;
    for (LIST_ENTRY* e = dbs.Flink; e != &dbs; e = e->Flink) {
      // The split waits for a name that no longer fits: 50 names stay in one node, 120 become
      // nodes of 50, 50 and 20. The full node is linked here, the last one by the common insert
      // below.
      if (cur->dwDatabases == MGR_SCAN_EX_DATABASES) {
        MGR_SCAN_EX_JOBS_LIST_NODE* more = NewScanNode();
        if (!more) break;
        *more = *cur;
        // The copy brings job, agent, volume and version along with the old names; a zero count
        // lets the new names overwrite those.
        more->dwDatabases = 0;
        InsertHeadList(psList, &cur->sLink);
        cur = more;
      }
      snprintf(cur->aszDatabases[cur->dwDatabases++], MGR_SCAN_EX_DATABASE_NAME_SIZE, "%s",
               CONTAINING_RECORD(e, JOB_DATABASE_NAME_def, sListEntry)->szName);
    }
    JOB_S_FreeDatabasesList(&dbs);
    n = cur;
  }
  InsertHeadList(psList, &n->sLink);
  return 1;
}

// One completed node for the signature is enough; nodes of the same volume in another state don't
// spoil the answer.
int MGR_CheckIfVolumeIsInListAndSuccessfull(LIST_ENTRY* psList, const MGR_CLASS_VOLUME* psVolume) {
  if (!psList || !psVolume) return 0;
  for (LIST_ENTRY* e = psList->Flink; e != psList; e = e->Flink) {
    const MGR_SCAN_EX_JOBS_LIST_NODE* n = CONTAINING_RECORD(e, MGR_SCAN_EX_JOBS_LIST_NODE, sLink);
    if (n->dwVolumeSignature == psVolume->dwSignature && n->dwState == 'C') return 1;
  }
  return 0;
}

int MGR_CheckIfAllActionItemVolumesArePresentAndSuccessfull(LIST_ENTRY* psList, const MGR_ACTION_ITEM_def* psPolicy) {
  if (!psList || !psPolicy) return 0;
  for (LIST_ENTRY* c = psPolicy->sClassIDs.Flink; c != &psPolicy->sClassIDs; c = c->Flink) {
    const MGR_CLASS* group = MGR_S_GetClassByID(CONTAINING_RECORD(c, MGR_ACTION_ITEM_ID, sLink)->iID);
    // A class ID that no longer resolves is passed over and doesn't hold back the purge.
    if (!group) continue;
    for (LIST_ENTRY* v = group->sVolumes.Flink; v != &group->sVolumes; v = v->Flink)
      if (!MGR_CheckIfVolumeIsInListAndSuccessfull(psList, CONTAINING_RECORD(v, MGR_CLASS_VOLUME, sLink))) return 0;
  }
  return 1;
}

// Code 0, which a job text without a digit yields, falls to the default script.
const char* MGR_PurgeScriptOf(DWORD dwExchangeVersion) {
  switch (dwExchangeVersion) {
    case 1:
    case 4:
    case 7:
    case 9:
      return MGR_PURGE_SCRIPT_2000;
    default:
      return MGR_PURGE_SCRIPT_55;
  }
}

// The list is empty on return whichever way the call ends, so the caller has nothing left to free.
// Missing volumes count as a normal outcome and give 1; 0 means that at least one node's agent
// wasn't found, while the other nodes were still submitted. A failed script start is logged and
// leaves the result alone.
int MGR_SubmmitScanExJobList(LIST_ENTRY* psList, const MGR_ACTION_ITEM_def* psPolicy) {
  if (!psList || IsListEmpty(psList)) return 1;
  if (!MGR_CheckIfAllActionItemVolumesArePresentAndSuccessfull(psList, psPolicy)) {
    EVENT_LOG_TRACE(8, MGR, "MGR_SubmmitScanExJobList:  Not all policy volumes are present, can't purge logs\n");
    MGR_CleanScanJobsList(psList);
    return 1;
  }
  int result = 1;
  for (LIST_ENTRY* e = psList->Flink; e != psList; e = e->Flink) {
    const MGR_SCAN_EX_JOBS_LIST_NODE* n = CONTAINING_RECORD(e, MGR_SCAN_EX_JOBS_LIST_NODE, sLink);
    DWORD agent = AGI_S_GetAgentIDByName(n->szAgentName);
    if (agent == 0xFFFFFFFFu || agent == 0) {
      EVENT_LOG_TRACE(12, MGR, "MGR_SubmmitScanExJobList:  Failed AGI_S_GetAgentIDByName for name [%s], line [%d]\n",
                      n->szAgentName, __LINE__);
      result = 0;
      continue;
    }
    DWORD values[AGI_SCRIPT_PARAMETERS] = {6, 2, 3, 0, 0, 0, n->dwJobID, 0, 1, 0};
    const char* script = MGR_PurgeScriptOf(n->dwExchangeVersion);
    // Batches ";a;b;" of at most 256 bytes (terminator included).
    DWORD next = 0;
    // The body runs at least once, so a node without names still starts its script, with ";" as
    // the list.
    do {
      std::string batch = ";";
      while (next < n->dwDatabases) {
        std::string item = std::string(n->aszDatabases[next]) + ";";
        // The sum counts the terminator. The longest name a node holds, 253 characters, makes 1 +
        // 254 + 1 = 256 and just fits alone.
        if (batch.size() + item.size() + 1 > MGR_SCAN_EX_BATCH_SIZE) {
          if (batch.size() == 1) ++next;  // a name that can never fit is skipped
          break;
        }
        batch += item;
        ++next;
      }
      if (!AGI_S_ActivateScript(agent, script, values, batch.c_str()))
        EVENT_LOG_TRACE(12, MGR,
                        "MGR_SubmmitScanExJobList:  Failed AGI_S_ActivateScript for Storage groups [%s], line [%d]\n",
                        batch.c_str(), __LINE__);
    } while (next < n->dwDatabases);
  }
  if (!MGR_CleanScanJobsList(psList))
    EVENT_LOG_TRACE(14, MGR, "MGR_SubmmitScanExJobList:  Sorry, can't MGR_CleanScanJobsList\n");
  return result;
}

// Nodes come from new, not from the chunk pool, hence delete. The head stays initialised and can
// be filled again.
int MGR_CleanScanJobsList(LIST_ENTRY* psList) {
  if (!psList) return 0;
  while (!IsListEmpty(psList)) delete CONTAINING_RECORD(RemoveHeadList(psList), MGR_SCAN_EX_JOBS_LIST_NODE, sLink);
  return 1;
}

// The IDs are a snapshot: a job may leave the list as soon as the lock is released. When more than
// dwMax jobs wait, the oldest are the ones left out.
DWORD MGR_S_GetAbortedPendingRetryJobIDs(DWORD* pdwIDs, DWORD dwMax) {
  std::lock_guard<std::mutex> g(g_retryLock);
  DWORD n = 0;
  for (LIST_ENTRY* e = g_retryList.Flink; e != &g_retryList && n < dwMax; e = e->Flink)
    pdwIDs[n++] = CONTAINING_RECORD(e, JOB_BROWSE_INFO_def, sLink)->dwJobID;
  return n;
}
