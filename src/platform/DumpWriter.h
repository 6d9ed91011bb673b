// Process dumps and stack reports for the crash filter. Everything here may
// run inside a signal handler on the faulting thread: it allocates nothing,
// formats through PLAT_SafeFormat and reaches the system only by plain system
// calls (the symbol look-up goes through the dynamic loader's dladdr).
//
// A dump either is a text mini dump written in-process (the fault, the
// registers, the stack walk and, with handle data, the open descriptors) or,
// with full memory, a core file written by the debugger's core tool ("gcore")
// attached to the process.
#pragma once

#include "platform/WinTypes.h"

#include <csignal>
#include <cstddef>

// Dump type bits, in the system's own values.
#define PLAT_DUMP_NORMAL 0x0u
#define PLAT_DUMP_WITH_FULL_MEMORY 0x2u
#define PLAT_DUMP_WITH_HANDLE_DATA 0x4u

// How long the core tool may take before it is killed.
#define PLAT_CORE_TOOL_TIMEOUT_SECONDS 300
// Frames the stack walk follows at most.
#define PLAT_STACK_WALK_MAX_FRAMES 128

// The exception information of a fault: the signal, its details and the
// interrupted thread's context (a ucontext_t).
struct PLAT_EXCEPTION_INFO_def {
  int iSignal;
  siginfo_t* pSigInfo;
  void* pContext;
};

// Prepares what the crash path must not do itself: keeps a copy of the
// program search path, loads and warms up the unwinder and the symbol
// look-up. Call once from a normal context before any fault; calling again
// is harmless.
void PLAT_S_PrimeDumpWriter(void);

// The common program-files folder: ROOT/Program Files/Common Files (not
// created). Not for the signal path: it reads the root under its lock.
int PLAT_S_GetCommonProgramFilesFolder(char* pszOut, size_t dwSize);

// Looks a program up in the search path kept by PLAT_S_PrimeDumpWriter
// ("/usr/bin:/bin" when none was kept). 1 and the path in pszOut when an
// executable file was found.
int PLAT_FindProgram(const char* pszName, char* pszOut, size_t dwSize);

// Writes the stack walk text of the faulting thread (from the faulting
// instruction when pEp has a context, else of the calling thread) into
// pszOut, at most dwSize - 1 bytes; returns the length.
size_t PLAT_StackWalkText(const PLAT_EXCEPTION_INFO_def* pEp, char* pszOut, size_t dwSize);

// Writes a dump of the own process. With PLAT_DUMP_WITH_FULL_MEMORY the core
// tool pszCoreTool writes a core file that replaces pszDumpPath (the open
// descriptor fd then refers to the replaced file); otherwise the text mini
// dump is written to fd. 1 on success; 0 with the thread's last error set.
int PLAT_MiniDumpWriteDump(int fd, const char* pszDumpPath, DWORD dwType, const PLAT_EXCEPTION_INFO_def* pEp,
                           const char* pszCoreTool);
