// STAND-IN for the repository manager's thread "tREP_MGR" and its queue
// "REP_MGR_MsgQ", which are not built yet: a location request runs at once on
// the caller's thread, through the repository's administration functions,
// and its completion is called before the post returns. The repository
// manager replaces this file with a post to its queue.
#include "repository/RepMgrLocationRequest.h"

#include "admin/UpdateStatus.h"
#include "manager/MGR.h"
#include "repository/LocationParams.h"
#include "foundation/RepFSI.h"
#include "repository/RepLibSpread.h"
#include "repository/ReplibListMgr.h"
#include "repository/ReplibMgr.h"
#include "repository/ReplibSanity.h"
#include "foundation/EventLog.h"

#include <cstdio>
#include <map>
#include <mutex>

static int REP_MGR_RunLocationRequest(const REP_MGR_LOCATION_REQUEST_def* r) {
  switch (r->dwAction) {
    case REP_MGR_ADD_REPOSITORY: {
      // Repository disks are named by their signature; taking a whole disk
      // is left to the repository manager.
      if (r->dwLocationType == REPOSITORY_LOCATION_TYPE_DISK) return REPLIB_MGR_ERR_UNKNOWN_LOCATION;
      const DWORD statusBefore = REPLIB_MGR_eRepositoryStatus;
      REPLIB_LISTMGR_flAddingNewRepositoryInProgress = 1;
      REPLIB_LISTMGR_S_LockSanity();
      SetUpdateStatus(UPDATE_STATUS_CATEGORY_REPOSITORY, 1);
      const int result = REPLIB_MGR_S_AddToRepository(
          r->dwLocationType, static_cast<DWORD>(-1), r->dwNetworkDisplay, 1, r->szPath, r->szUNCPath, r->qwSizeLimit,
          r->szNotes, 0, r->dwDetectFSCorruption, r->dwDedupe, r->flWithLifetime, nullptr);
      REPLIB_LISTMGR_S_UnLockSanity();
      REPLIB_LISTMGR_flAddingNewRepositoryInProgress = 0;
      if (!RepLib_Utils_S_SpreadBriskMount(0))
        EVENT_LOG_TRACE(12, REP, "REP_MGR_Dispatch: RepLib_Utils_S_SpreadBriskMount FAILED\n");
      RepLib_Utils_S_SaveDB();
      SetUpdateStatus(UPDATE_STATUS_CATEGORY_REPOSITORY, 1);
      if ((result == REPLIB_MGR_OK || result == REPLIB_MGR_ERR_NO_SHARE) &&
          statusBefore == REPLIB_MGR_STATUS_NO_REPOSITORY) {
        EVENT_LOG_TRACE(12, REP,
                        "REP_MGR_Dispatch (REP_MGR_ADD_REPOSITORY):Create first repository, We need to reset the box, "
                        "sorry\n");
        MGR_flResetAppliance = 1;
      }
      return result;
    }
    case REP_MGR_EDIT_REPOSITORY:
      return REPLIB_MGR_S_EditRepository(r->dwLocationType, r->dwSubject, r->dwNetworkDisplay, 1, r->szPath,
                                         r->szUNCPath, r->qwSizeLimit, r->szNotes, r->dwDetectFSCorruption,
                                         r->dwDedupe, r->flWithLifetime, nullptr);
    case REP_MGR_REBUILD_PRIMARY_REPOSITORY:
    case REP_MGR_REBUILD_SECONDARY_REPOSITORY:
      EVENT_LOG_TRACE(14, REP, "REP_MGR_Dispatch (REP_MGR_REBUILD_PRIMARY_REPOSITORY): Bad operation for short term\n");
      return REP_MGR_RESULT_BAD_OPERATION;
    default:
      return -1;
  }
}

namespace {

// The requesters' completions of requests posted to "tREP_MGR", by token.
std::mutex g_lock;
std::map<DWORD, REP_MGR_COMPLETION_FUNC>& g_completions = *new std::map<DWORD, REP_MGR_COMPLETION_FUNC>;
DWORD g_next = 1;

void Completed(int result, DWORD token) {
  REP_MGR_COMPLETION_FUNC f = nullptr;
  {
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_completions.find(token);
    if (it == g_completions.end()) return;
    f = it->second;
    g_completions.erase(it);
  }
  if (f) f(static_cast<DWORD>(result));
}

// Posts the request to the repository manager's queue; 0 when it is not running.
int PostToManager(const REP_MGR_LOCATION_REQUEST_def* r) {
  REP_MGR_MESSAGE_def m;
  REP_MGR_S_InitMessage(&m, r->dwAction, r->dwSubject);
  m.sLocation.dwLocationType = r->dwLocationType;
  m.sLocation.qwSizeLimit = r->qwSizeLimit;
  m.sLocation.dwDetectFSCorruption = r->dwDetectFSCorruption;
  m.sLocation.flDedupe = r->dwDedupe;
  m.sLocation.dwNetworkDisplay = r->dwNetworkDisplay;
  snprintf(m.sLocation.szPath, sizeof m.sLocation.szPath, "%s", r->szPath);
  snprintf(m.sLocation.szUNCPath, sizeof m.sLocation.szUNCPath, "%s", r->szUNCPath);
  snprintf(m.szNotes, sizeof m.szNotes, "%.511s", r->szNotes);  // the notes field holds 512 bytes
  m.flLifetime = r->flWithLifetime;
  m.pfnCompletion = Completed;
  {
    std::lock_guard<std::mutex> g(g_lock);
    m.dwUserData = g_next++;
    g_completions[m.dwUserData] = r->pfnCompletion;
  }
  if (REP_MGR_S_PostMessage(&m)) return 1;
  std::lock_guard<std::mutex> g(g_lock);
  g_completions.erase(m.dwUserData);
  return 0;
}

}  // namespace

int REP_MGR_S_PostLocationRequest(const REP_MGR_LOCATION_REQUEST_def* psRequest) {
  if (!psRequest) return 0;
  // With "tREP_MGR" running the request goes to its queue; otherwise it runs here.
  if (PostToManager(psRequest)) return 1;
  const int result = REP_MGR_RunLocationRequest(psRequest);
  if (psRequest->pfnCompletion) psRequest->pfnCompletion(static_cast<DWORD>(result));
  return 1;
}
