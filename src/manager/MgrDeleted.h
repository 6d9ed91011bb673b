// The record of deleted policies in the state file: title "Deleted Action
// Items", list "IDs", one entry "ACTION_ITEM%d" per deleted policy, so that
// the jobs of deleted policies can be found and erased later, even across
// restarts. Every operation holds MGR_hConfigurationFilesProtectionSemaphore
// from the open of the state file to its last step.
#pragma once

#include "platform/WinTypes.h"

// Constants
#define MGR_DELETED_TITLE "Deleted Action Items"
#define MGR_DELETED_LIST "IDs"
#define MGR_DELETED_ENTRY_SIZE 512

// Operations
// Records one policy ID (and forgets the policy's chain statistics); 1, or 0
// when the state file cannot be opened, written or refreshed.
int MGR_S_AddIDToDeletedActionItemSectionInStateFile(INT iActionItemID);
// Reads the recorded IDs into the array; 1, or 0 for a null argument, an
// unreadable file or more entries than the capacity.
int MGR_S_CreateArrayOfDeletedActionItemIDsFromStateFile(INT* piArray, DWORD dwCapacity, DWORD* pdwCount);
// Removes the whole record; 1 on success.
int MGR_S_RemoveAllIDsFromDeletedActionItemSectionInStateFile(void);
// Records the policy when a deleted "conf.txt" title is a policy's
// ("ACTION ITEM-%d"); 1 when it is not a policy's title or was recorded.
int MGR_S_CheckIfTitleIsActionItemAndAddToStateFile(const char* pszTitle);
// Records every policy of the policy list; 1, or 0 at the first failure.
int MGR_S_AddAllActionItemsToStateFile(void);
