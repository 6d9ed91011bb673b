// The cleanup's helpers over job folders, shared by its stage files.
#pragma once

#include "platform/WinTypes.h"

#include <string>
#include <vector>

// The folders "root\JOB%d" of the job that exist, one per location: the
// data folder's location (type 7) is skipped, a network share is reached by
// its UNC path, every other location by its physical path.
std::vector<std::string> DM_CLEANUP_JobFolders(DWORD dwJobID);
// Deletes the folder's regular files whose name's first occurrence of the
// suffix ends the name; 1 when none is left.
int DM_CLEANUP_RemoveFilesBySuffix(const std::string& folder, const char* pszSuffix);
// Whether the switch of the job's files has started (a file is kept under
// an old name, or a current table is missing beside its temporary one).
bool DM_CLEANUP_SwitchOfJobStarted(DWORD dwJobID);
// The consolidation job's switch: as a retained job's, without first
// deleting old files (a new job has none of an earlier cleanup), so that it
// can be finished after a restart and still be undone.
int DM_CLEANUP_SwitchControlFilesOfConsolidationJob(DWORD dwJobID);
// Makes every signature table in the job's folders name the job (the
// consolidation job's own tables and the ones moved in from removed jobs
// name their first job); 1, or 0 when a table could not be rewritten.
int DM_CLEANUP_RelabelSignatureTables(DWORD dwJobID);
