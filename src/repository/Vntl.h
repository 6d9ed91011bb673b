// The deduplicating store as the foundation reaches it: the names of its own
// files and folders inside a location, the question whether a repository
// file is kept by it, and the deletion of such a file. The store registers
// its deletion when it opens; until then a deletion is only logged.
#pragma once

#include "platform/WinTypes.h"

// Constants
// The store's data folders inside a location: never entered by tree walks.
#define VNTL_DATA_FOLDER_NAME "sn_data"
// The store's access-verification file: never removed by tree removal.
#define VNTL_ACCESS_TEST_FILE_NAME "sn_access_test"

// Records: the deletion the store registers (0, or -1 on failure).
typedef int (*VNTL_FILE_DELETE_FUNCTION)(const char* pszPath);

// Operations
// 1 when the repository is the deduplicating one (storage type 2) and the
// file name contains "MBLK" and ends in ".DAT" or ".DDPDAT"; else 0.
int REP_FSI_S_IsDedupedFile(const char* pszPath);
// Deletes a file of the deduplicated store; before the store is open only
// "VNTLFileDelete: VNTL not initialized. repository is set to null.\n" is logged.
void VNTLFileDelete(const char* pszPath);
// The store's deletion (null when it closes).
void VNTL_S_RegisterFileDelete(VNTL_FILE_DELETE_FUNCTION pfnDelete);
