// Crash filter and dumps. When a thread crashes, or when the server restarts
// itself, StackWalkFilter writes a dump of the process and the record file
// "DebugDumpCreate.txt" telling how the dump was made. Only the first call of
// a process run writes a dump; a later crashing thread is parked for ever so
// that the first dump is not disturbed.
//
// The filter runs inside the fault handler of the crashing thread: it writes
// with plain system calls and formats without allocating. A fault inside the
// dump writer itself is caught (CRASH_S_FaultInDumpWriter) and ends the dump
// with its "catch" record line.
#pragma once

#include "foundation/DebugSemaphore.h"
#include "foundation/SharedFlag.h"
#include "platform/DumpWriter.h"
#include "platform/WinTypes.h"

#include <cstddef>

// Constants of the dump files.
#define CRASH_PROGRAM_NAME "QuorvaneServer"
#define CRASH_RECORD_FILE_NAME "DebugDumpCreate.txt"
#define CRASH_CORE_TOOL_NAME "gcore"
#define CRASH_FULL_MEMORY_SETTING 99
#define CRASH_STACK_TEXT_SIZE 65536
#define CRASH_FOLDER_SIZE 520
#define CRASH_DATE_SIZE 32
#define CRASH_COMPUTER_NAME_SIZE 33
#define CRASH_OS_NAME_SIZE 32
// Product types of the version information.
#define CRASH_VER_NT_WORKSTATION 1
#define CRASH_VER_NT_DOMAIN_CONTROLLER 2
#define CRASH_VER_NT_SERVER 3

// Globals. "Mini dump type" (section "Manager", default 0; 99 asks for a full
// core): set by the general configuration at start-up.
extern Relaxed<DWORD> CRASH_dwMiniDumpType;
// Owned by the start-up sequence, which creates the lock before the modules
// and sets the data folder; defined here (weak) until that module lands.
// Serialises the writing of crash dumps (taken with a time limit on the crash path).
extern Published<M_SEMAPHORE_HANDLE_def*> GEN_DumpCreationSemaphore;
extern char szFilesPath[CRASH_FOLDER_SIZE];
// Owned by the administrative-client interface: 1 when an administrator asked
// for the restart. Defined here (weak) until that module lands.
extern Relaxed<DWORD> flUserInitiatedResetStack;

// Public operations.

// The filter: records the crash and makes the first dump of the process run.
// Returns 1, or 0 when the record file cannot be created. With exception
// information, a call after the first dump never returns (the thread parks).
int StackWalkFilter(PLAT_EXCEPTION_INFO_def* pEp);
// Writes the dump, logging each step to the record file fdRecord (may be -1).
// 1 when a dump or a stack report was written.
int CreateMiniDump(int fdRecord, PLAT_EXCEPTION_INFO_def* pEp);
// Operating-system name of the version table; GetOSName gives the name of
// this machine (Linux has no version of that table: "WinUnknown").
int GetOSName(char* pszBuffer, size_t dwSize);
int GetOSNameForVersion(DWORD dwMajor, DWORD dwMinor, DWORD dwProductType, char* pszBuffer, size_t dwSize);
// Local date and time "%d-%b-%y_%H-%M-%S.mmm" (CRASH_DATE_SIZE bytes); 0 and
// "00-00-00_00-00-00.000" when the clock cannot be read.
int GetDate(char* pszBuffer);
// The dump folder: the data folder, "." while it is empty (CRASH_FOLDER_SIZE).
int GetFolderName(char* pszBuffer);
// Common program-files folder followed by "/Corvat/QRM/Quorvane"
// (CRASH_FOLDER_SIZE); 1 on success.
int GetCommonFolderPath(char* pszBuffer);

// Prepares the crash path from a normal context: primes the dump writer once
// and refreshes the local time-zone offset. Named-thread creation calls it.
void CRASH_S_Prime(void);
// First call of every fault handler: when the faulting thread is inside the
// dump writer, jumps back to the writer's guard and does not return.
void CRASH_S_FaultInDumpWriter(int iSignal);
