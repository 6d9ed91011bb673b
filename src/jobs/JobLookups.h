// Small queries over the stored jobs: the job an agent should keep of one it
// reports, the catalog a new catalog builds on, the snapshot a user names by
// a text, the order of two catalogs' snapshots and the size check of a
// restore target. They read the in-progress file under the configuration-
// files lock and history records under their record locks.
#pragma once

#include "jobs/JOB.h"
#include "jobs/JobIndex.h"
#include "platform/WinTypes.h"

#include <functional>
#include <vector>

// Constants
// A user text longer than this names no job.
#define JOB_USER_TEXT_SIZE 1024
// Chains of base jobs longer than this are taken as damaged.
#define JOB_MAX_BASE_CHAIN 100000

// Operations (JOB_S_GetAgentRenamedJobID is declared in JOB.h)
// The catalog on which a snapshot's catalog builds, 0 when none or on failure.
DWORD JOB_S_GetOriginalJobID(DWORD dwJobID);
// The job a user text names: "job%d", or "<c:|/path> on <agent> before
// <now|seconds of local time>" (the latest completed snapshot of that volume
// and agent started by then); 0 when nothing matches.
DWORD JOB_S_GetJobByUserFriendlyString(const char* pszText);
// 1 with *pflLater set when catalog B's snapshot started before catalog A's;
// 0 when a record cannot be read.
int JOB_S_IsFirstCatalogJobLaterThenSconed(DWORD dwCatalogA, DWORD dwCatalogB, DWORD* pflLater);
// 1 with the start time of the catalog's snapshot, 0 when a record cannot be read.
int JOB_S_GetTimeForSnapshotOfCatalog(DWORD dwCatalogJobID, DWORD* pdwStartTime);
// 1 with *pflFits set when the target volume is at least as long as the
// snapshot's volume; 0 when the job or the volume cannot be found.
int JOB_S_CheckSizeMatchForRestore(DWORD dwSnapshotJobID, DWORD dwTargetSignature, DWORD* pflFits);
// Walks the indexed job table in job order and adds to *pIds the jobs whose
// node fKeep accepts; false only when the walk could not be ended.
bool JOB_S_SelectIndexedJobs(const std::function<bool(const JOB_INDEX_INFO_def&)>& fKeep, std::vector<DWORD>* pIds);
