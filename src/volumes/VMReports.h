// What the volume database's reports give the repository: the failure
// description line of a repository location, from its sanity status.
#pragma once

#include "platform/WinTypes.h"

class CLocation;

// Constants
#define VM_REPORT_SANITY_TEXTS 10
#define VM_REPORT_SANITY_TEXT_SIZE 512
// The sanity status of a failed disk check.
#define VM_REPORT_SANITY_CHKDSK_FAILED 8

// Globals
// The problem and recovery texts of the sanity report (entry s - 1 for
// status s), filled by the volume manager's start-up.
extern char MANAGER_DEFS_szSanityProblemString[VM_REPORT_SANITY_TEXTS][VM_REPORT_SANITY_TEXT_SIZE];
extern char MANAGER_DEFS_szSanityProblemRecoveryString[VM_REPORT_SANITY_TEXTS][VM_REPORT_SANITY_TEXT_SIZE];

// Operations
// Writes "\tFailureDescription\t=\t..." for the location at pBuffer (the
// caller gives room for a line of up to 2,200 bytes) and its length into
// *pdwWritten; 1, or 0 for a null argument or a location without record.
int VM_S_CreateFailureStringForManager(char* pBuffer, CLocation* pLocation, DWORD* pdwWritten);
