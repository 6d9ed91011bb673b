/*
 * Removes one repository folder and, if asked, the events file of the job its name stands for;
 * finding nothing to remove counts as success.
 */
#include "datamover/FsiRemove.h"

#include "jobs/JOB.h"
#include "jobs/JobLocationList.h"
#include "repository/RepFsiStore.h"
#include "repository/ReplibListMgr.h"

int FSI_S_RemoveSubDirectoriesInRepository(const char* pszDir, int flRemoveEvents, int, int, const char*, int,
                                           int flLast) {
  if (!pszDir || !pszDir[0]) return 0;
  const DWORD job = JOB_LOCATION_LIST_S_JobIDFromName(pszDir);
  if (job && flRemoveEvents) JOB_S_RemoveEventsFile(job);
  if (!REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore) return 1;  // no location list yet
  if (!REP_FSI_S_DoesDirectoryExistInRepository(pszDir)) return 1;
  REP_FSI_S_RemoveSubDirectoriesInRepository(pszDir, flLast);
  // The folder is looked up again because the removal's own outcome is not used.
  return REP_FSI_S_DoesDirectoryExistInRepository(pszDir) ? 0 : 1;
}
