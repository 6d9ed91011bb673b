// What the volume database's reports give the repository: the failure
// description line of a repository location, from its sanity status.
#pragma once

#include "platform/WinTypes.h"
#include "volumes/VMUpdate.h"  // MANAGER_DEFS_szSanityProblemString and its recovery twin

class CLocation;

// Constants
#define VM_REPORT_SANITY_TEXTS VM_SANITY_TEXTS
#define VM_REPORT_SANITY_TEXT_SIZE VM_SANITY_TEXT_SIZE
// The sanity status of a failed disk check.
#define VM_REPORT_SANITY_CHKDSK_FAILED 8

// Operations
// Writes "\tFailureDescription\t=\t..." for the location at pBuffer (the
// caller gives room for a line of up to 2,200 bytes) and its length into
// *pdwWritten; 1, or 0 for a null argument or a location without record.
int VM_S_CreateFailureStringForManager(char* pBuffer, CLocation* pLocation, DWORD* pdwWritten);
