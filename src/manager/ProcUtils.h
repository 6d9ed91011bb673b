// Watching outside programs: a running process found by part of its program
// path, and the hang test of a program by the age of the state file it keeps
// writing.
#pragma once

#include "platform/WinTypes.h"

// Constants
#define PROC_UTILS_NAME_SIZE 520
#define PROC_UTILS_STAT_TRIES 5
#define PROC_UTILS_STAT_RETRY_MS 2000

// Operations
// 1 and the process ID of the first running process (in ascending ID order)
// whose program path contains the name, without regard to case; 0 when none
// does, for a null name or when the processes cannot be listed.
int GetProcess(const char* pszName, DWORD* pdwProcessId);
// 1 when the program counts as hung: the later of the state file's access
// and change times, on the system clock, is more than dwLimitSecs seconds
// ago, or the file cannot be read in five tries 2 s (service clock) apart;
// 0 while it is alive.
int CheckHangs(const char* pszStateFile, DWORD dwLimitSecs);
