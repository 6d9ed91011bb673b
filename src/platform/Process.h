// Child processes behind HANDLE, started with posix_spawn and an explicit
// environment block each (the server never changes its own environment: the
// variables it sets live in an overlay that children and look-ups see), and
// the command-line parsing of the system's convention.
#pragma once

#include "platform/KernelObjects.h"
#include "platform/WinTypes.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

// Constants
#define STARTF_USESTDHANDLES 0x00000100u
#define DEBUG_PROCESS 0x00000001u
#define DETACHED_PROCESS 0x00000008u
#define CREATE_NEW_CONSOLE 0x00000010u
#define NORMAL_PRIORITY_CLASS 0x00000020u
#define CREATE_NEW_PROCESS_GROUP 0x00000200u
#define CREATE_UNICODE_ENVIRONMENT 0x00000400u
#define CREATE_NO_WINDOW 0x08000000u

// Records
struct STARTUPINFOA {
  DWORD cb;
  char* lpReserved;
  char* lpDesktop;
  char* lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  BYTE* lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};

struct PROCESS_INFORMATION {
  HANDLE hProcess;  // signalled when the child ends
  HANDLE hThread;   // a second handle to the same child (there is no thread object)
  DWORD dwProcessId;
  DWORD dwThreadId;
};

// A child process; a reaper thread waits for it and records its exit code:
// the exit status, 128 + the signal for a child killed by a signal, or the
// code given to TerminateProcess.
struct PROCESS_OBJECT_def : PLAT_OBJECT_def {
  pid_t pid = -1;
  // Guards flDone, flTerminated and the exit codes below; cv signals flDone.
  std::mutex m;
  std::condition_variable cv;
  bool flDone = false;
  bool flTerminated = false;
  DWORD dwExitCode = STILL_ACTIVE;
  DWORD dwTerminateCode = 0;
  DWORD Wait(DWORD dwMilliseconds) override;
};

// Operations

// Splits a command line by the system's rules: blanks separate arguments,
// double quotes group, 2n backslashes before a quote give n and the quote
// groups, 2n+1 give n and a literal quote, "" inside quotes is a quote; the
// program name (first argument) ends at its closing quote or first blank.
std::vector<std::string> PROC_S_ParseCommandLine(const char* pszCommandLine);

// Starts argv[0] (a Linux path, or a name searched along PATH) with argv. A
// program whose name ends in ".bat", ".cmd" or ".sh" runs under /bin/sh.
// pEnvBlock: "NAME=value\0...\0\0", or null for the server's environment with
// its overlay. pszCwd: Linux folder or null. aStdFds: descriptors for the
// child's standard input, output and error (-1: the server's own).
// The process handle, or null with the last error.
HANDLE PROC_S_Spawn(const std::vector<std::string>& argv, const char* pEnvBlock, const char* pszCwd,
                    const int aStdFds[3], bool bNewGroup, DWORD* pdwPid);

// Runs "/bin/sh -c command" with the server's environment and its overlay;
// its exit status, 128 + signal when killed, -1 when it cannot be started.
int PROC_S_System(const char* pszCommand);

// The environment overlay. A null value removes the variable for children
// and look-ups.
void PROC_S_SetEnv(const char* pszName, const char* pszValue);
// True and the value when the variable is set.
bool PROC_S_GetEnv(const char* pszName, std::string* psValue);
// "NAME=value" entries of the environment children get.
std::vector<std::string> PROC_S_Environment(void);

BOOL GetExitCodeProcess(HANDLE hProcess, DWORD* pdwExitCode);
BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode);
// For a child started in a new group: sends the signal to its whole group
// (SIGINT is the console break). TRUE, or FALSE with the last error (also
// when no process of the group is left).
BOOL PROC_S_SignalProcessGroup(HANDLE hProcess, int iSignal);
// TerminateProcess for the child's whole group: SIGKILL to every member,
// the leader's exit code recorded as uExitCode. FALSE when the leader has
// ended already (its left-over members are still killed).
BOOL PROC_S_TerminateProcessGroup(HANDLE hProcess, UINT uExitCode);
DWORD GetProcessId(HANDLE hProcess);
