// The script launcher: a worker thread that starts runs and a monitoring
// thread that waits for them, enforces their time-outs and reports them.
#include "foundation/ScriptLauncher.h"

#include "foundation/Crc32.h"
#include "foundation/DirSearch.h"
#include "foundation/QuelmThread.h"
#include "platform/LastError.h"
#include "platform/Process.h"
#include "platform/Root.h"
#include "platform/mlFileFunctions.h"
#include "platform/mlWin.h"
#include "foundation/EventLog.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

// Globals
LIST_ENTRY sRunningScript = {&sRunningScript, &sRunningScript};
// The head points to itself, which is what an empty list looks like to the walks below.
LIST_ENTRY sSingleInstanceScript = {&sSingleInstanceScript, &sSingleInstanceScript};
// The key the next accepted run gets, guarded by SCRIPT_LAUNCHER_hScriptKeySemaphore. Init sets it
// back to 1, so keys are unique between two starts and not beyond.
DWORD dwCurrentRunningScriptKey = 1;
// Guards both lists and the records on them. The worker holds it while handling a message, the
// monitor while collecting and finishing runs; user callbacks are therefore called with it held.
M_SEMAPHORE_HANDLE_def* SCRIPT_LAUNCHER_hProtectionSemaphore = nullptr;
// Separate from the protection lock, so that handing out a key does not wait for a launch or a
// callback.
M_SEMAPHORE_HANDLE_def* SCRIPT_LAUNCHER_hScriptKeySemaphore = nullptr;
// Carries requests from callers and from the time-out check to the worker thread, which launches
// and stops processes; callers just post.
MSGQ_def* ScriptLauncherThreadMsgQ = nullptr;
MEM_POOL_def msRunningScripts;
MEM_POOL_def msSingleInstanceScripts;
char szScriptFilesPath[SCRIPT_LAUNCHER_PATH_SIZE];
// Set once szScriptFilesPath is complete; a run that reaches the worker earlier fails with the
// environment status.
Published<DWORD> flszScriptFilesPathSet = 0;
HANDLE SCRIPT_LAUNCHER_dwWorkerThread = nullptr;
HANDLE SCRIPT_LAUNCHER_dwMonitoringThread = nullptr;
Relaxed<DWORD> SCRIPT_LAUNCHER_dwMonitorPeriodMs = SCRIPT_LAUNCHER_DEFAULT_MONITOR_PERIOD_MS;

// Pools are made once per process and kept across stops.
static int SL_flPoolsCreated = 0;
// Written to wake the monitoring thread (a new process, a stop).
static int SL_iWakeFd = -1;
// Tested by the monitor before and after its poll; whoever sets it also calls SL_WakeMonitor, or
// the thread would sleep out its period first.
static Relaxed<int> SL_flStopMonitor = 0;
// The reply of the run being finished (monitoring thread, under the lock).
static BYTE SL_abReply[SCRIPT_LAUNCHER_MAX_REPLY_SIZE];
// Poll period when some process has no descriptor to wait on.
static const DWORD SL_FALLBACK_POLL_MS = 10;
// Longest wait for a process's exit code once it was seen to end.
static const DWORD SL_EXIT_CODE_WAIT_MS = 5000;

// ---------------------------------------------------------------------------
// Helpers

static void SL_FreeMessage(SCRIPT_LAUNCHER_MESSAGE_def* msg) {
  MSGQ_S_FreeMessage(ScriptLauncherThreadMsgQ, msg);
}

// Returns null before Init has made the queue as well as when no chunk is to be had, so callers
// handle both in the same way.
static SCRIPT_LAUNCHER_MESSAGE_def* SL_GetMessage(void) {
  if (!ScriptLauncherThreadMsgQ) return nullptr;
  return static_cast<SCRIPT_LAUNCHER_MESSAGE_def*>(MSGQ_S_GetChunkForMessage(ScriptLauncherThreadMsgQ));
}

// Posts a message without a record; the post result.
static int SL_PostRequest(DWORD dwType, DWORD dwKey, void* pRecord, const char* pszGetFailed,
                          const char* pszPostFailed) {
  SCRIPT_LAUNCHER_MESSAGE_def* msg = SL_GetMessage();
  if (!msg) {
    PrintToTrace("%s", pszGetFailed);
    return 0;
  }
  msg->dwType = dwType;
  msg->dwKey = dwKey;
  msg->pRecord = pRecord;
  int r = MSGQ_S_PostMessage(ScriptLauncherThreadMsgQ, msg, 0);
  if (!r) {
    PrintToTrace("%s", pszPostFailed);
    // On failure the message is released here, but pRecord stays the caller's:
    // SCRIPT_LAUNCHER_S_SetSingleInstaceScript frees its record when it sees 0.
    SL_FreeMessage(msg);
  }
  return r;
}

static void SL_WakeMonitor(void) {
  if (SL_iWakeFd < 0) return;
  uint64_t one = 1;
  // The write adds to the eventfd's counter. If that counter were full the descriptor would be
  // readable already, so the result does not matter.
  ssize_t n = write(SL_iWakeFd, &one, sizeof one);
  (void)n;
}

static void SL_ReplyFileName(DWORD dwKey, char* pszOut, size_t dwSize) {
  // Key 7 gives "<files path>\script_reply\run_7.rsp". The launch, the child's environment and the
  // finish all build the name here, so they agree on the file.
  snprintf(pszOut, dwSize, "%s\\script_reply\\run_%d.rsp", szScriptFilesPath, static_cast<int>(dwKey));
}

// A command as trace lines show it: the argument after "-pass" and every
// "pass=" value inside an argument (up to the next " safe=", " domain=" or
// the argument's end) read "****".
std::string SCRIPT_LAUNCHER_S_MaskCommand(const char* pszCommand) {
  if (!pszCommand) return std::string();
  std::vector<std::string> argv = PROC_S_ParseCommandLine(pszCommand);
  bool masked = false;
  for (size_t i = 0; i < argv.size(); ++i) {
    // Handles the two-argument form: "-pass abc" turns into "-pass ****". The first argument has
    // no predecessor and is skipped by the index test.
    if (i > 0 && argv[i - 1] == "-pass") {
      argv[i] = "****";
      masked = true;
      continue;
    }
    // The search resumes one character after the last hit, which finds further values in the same
    // argument; the inserted asterisks cannot match again.
    for (size_t at = argv[i].find("pass="); at != std::string::npos; at = argv[i].find("pass=", at + 1)) {
      size_t from = at + 5, to = argv[i].size();
      // The nearest following marker ends the value, so blanks inside it are covered: "user=a
      // pass=x y safe=1" becomes "user=a pass=**** safe=1".
      for (const char* next : {" safe=", " domain="}) {
        size_t n = argv[i].find(next, from);
        if (n != std::string::npos && n < to) to = n;
      }
      argv[i].replace(from, to - from, "****");
      masked = true;
    }
  }
  // An untouched command is returned as given, with its own quoting and spacing; only masked ones
  // are put together again.
  if (!masked) return pszCommand;
  std::string out;
  for (const std::string& a : argv) {
    if (!out.empty()) out += ' ';
    // Arguments that are empty or contain a blank or tab get quotes back. The result is meant for
    // trace lines and is not run.
    out += a.find_first_of(" \t") == std::string::npos && !a.empty() ? a : "\"" + a + "\"";
  }
  return out;
}

static void SL_CallCallback(SCRIPT_LAUNCHER_RUNNING_SCRIPT_def* rec, const BYTE* pbReply, DWORD dwLength) {
  // The callback runs inside the worker, the monitor or the stopping thread with the protection
  // lock held. An exception leaving it would skip the release of that lock, so it ends here.
  try {
    rec->pfnCallback(rec->dwStatus, pbReply, dwLength, rec->dwCallbackArgument, rec->szTag);
  } catch (...) {
    PrintToTrace("SCRIPT_LAUNCHER: script callback failed for script '%s'\n", SCRIPT_LAUNCHER_S_MaskCommand(rec->szCommand).c_str());
  }
}

// Reports a run that did not start (statuses 4 to 7) and frees its record.
static void SL_ScriptFailedToRun(SCRIPT_LAUNCHER_RUNNING_SCRIPT_def* rec, DWORD dwStatus) {
  // The record is not on the running list at this point, so it can be freed below without
  // unlinking. Callers must not touch it afterwards.
  rec->dwStatus = dwStatus;
  PrintToTrace("SCRIPT_LAUNCHER_ScriptFailedToRun: finish script [%d] \n", static_cast<int>(rec->dwKey));
  if (rec->pfnCallback) {
    PrintToTrace("SCRIPT_LAUNCHER_ScriptFailedToRun: Calling script callback for script '%s'\n", SCRIPT_LAUNCHER_S_MaskCommand(rec->szCommand).c_str());
    SL_CallCallback(rec, nullptr, 0);
  }
  MEM_S_FreeChunk(&msRunningScripts, rec);
}

static DWORD SL_StatusOfCreateError(DWORD dwError) {
  // These four errors mean that the program is missing or cannot be executed; the rest are
  // reported as a general creation failure.
  return (dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND || dwError == ERROR_ACCESS_DENIED ||
          dwError == ERROR_BAD_EXE_FORMAT)
             ? SCRIPT_LAUNCHER_STATUS_NOT_FOUND
             : SCRIPT_LAUNCHER_STATUS_CREATE_FAILED;
}

// NAME=value into the child's environment, replacing an entry of that name.
static void SL_SetVariable(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  // Including the "=" keeps "PATH" from matching an entry such as "PATHEXT=...".
  std::string prefix = name + "=";
  for (std::string& e : env)
    if (e.compare(0, prefix.size(), prefix) == 0) {
      e = prefix + value;
      return;
    }
  env.push_back(prefix + value);
}

static bool SL_IsValidName(const std::string& name) {
  // A "=" in the name would shift the point at which the child splits name from value.
  return !name.empty() && name.size() < SCRIPT_LAUNCHER_ENVIRONMENT_SIZE && name.find('=') == std::string::npos;
}

// The run's own variables: "response_file_name" and the caller's block.
// 1, or 0 (traced) when a variable cannot be set.
static int SL_SetEnvironmentVariables(SCRIPT_LAUNCHER_RUNNING_SCRIPT_def* rec, std::vector<std::string>& env) {
  // Without the path there is no place for the reply file, so the run is refused instead of
  // started without one.
  if (!flszScriptFilesPathSet) {
    PrintToTrace("SCRIPT_LAUNCHER_SetEnvironmentVariables: ScriptFilesPath was not set\n");
    return 0;
  }
  char folder[SCRIPT_LAUNCHER_PATH_SIZE + 32];
  snprintf(folder, sizeof folder, "%s\\script_reply\\", szScriptFilesPath);
  // The folder must exist before the launch, as the script is just given a file name to write to.
  DIR_SEARCH_CreateSubDirectories(folder);

  // The child gets the reply file's Linux path, which its shell can use as it is.
  char reply[SCRIPT_LAUNCHER_PATH_SIZE + 64];
  char linuxPath[PATH_MAX];
  SL_ReplyFileName(rec->dwKey, reply, sizeof reply);
  if (!PLAT_MapPath(reply, linuxPath, sizeof linuxPath)) {
    PrintToTrace("SCRIPT_LAUNCHER_SetEnvironmentVariables: failed to set environment variable\n");
    return 0;
  }
  // Set before the caller's block is read; SL_SetVariable replaces entries, so a variable of the
  // same name in the block wins.
  SL_SetVariable(env, "response_file_name", linuxPath);

  const char* p = rec->abEnvironment;
  const char* end = p + std::min<DWORD>(rec->dwEnvironmentLength, SCRIPT_LAUNCHER_ENVIRONMENT_SIZE);
  // The block is a row of name, null, value, null. The eight bytes "A", 0, "1", 0, "B", 0, "2", 0
  // give A=1 and B=2. A last value without its null is accepted and ends at the block's end.
  while (p < end) {
    const char* nameEnd = static_cast<const char*>(memchr(p, 0, static_cast<size_t>(end - p)));
    if (!nameEnd) nameEnd = end;
    std::string name(p, nameEnd);
    p = nameEnd + 1;
    // A name with nothing behind it ends the loop but not the run: variables read before it stay.
    // One extra null closing the block arrives here as an empty name and is treated the same.
    if (p >= end) {
      PrintToTrace("SCRIPT_LAUNCHER_SetEnvironmentVariables: missing variable data\n");
      break;
    }
    const char* valueEnd = static_cast<const char*>(memchr(p, 0, static_cast<size_t>(end - p)));
    if (!valueEnd) valueEnd = end;
    std::string value(p, valueEnd);
    p = valueEnd + 1;
    // A bad name, unlike missing data, makes the whole run fail with the environment status.
    if (!SL_IsValidName(name)) {
      PrintToTrace("SCRIPT_LAUNCHER_SetEnvironmentVariables: failed to set environment variable\n");
      return 0;
    }
    SL_SetVariable(env, name, value);
  }
  return 1;
}

// "POST_SNAPSHOT_SCRIPT...|jobId|status>" gives the run "JobID" and "JobStatus".
static void SL_SetPostSnapshotVariables(const SCRIPT_LAUNCHER_RUNNING_SCRIPT_def* rec, std::vector<std::string>& env) {
  // The fields are found by their separators: a tag with "|17|2>" after the word gives JobID 17
  // and JobStatus 2.
  const char* word = strstr(rec->szTag, SCRIPT_LAUNCHER_POST_SNAPSHOT_TAG);
  if (!word) return;
  const char* bar1 = strchr(word + strlen(SCRIPT_LAUNCHER_POST_SNAPSHOT_TAG), '|');
  const char* bar2 = bar1 ? strchr(bar1 + 1, '|') : nullptr;
  const char* gt = bar2 ? strchr(bar2 + 1, '>') : nullptr;
  // Without both bars and the closing ">" nothing is set and the run goes on as an ordinary one.
  if (!gt) return;
  std::string jobId(bar1 + 1, bar2);
  std::string jobStatus(bar2 + 1, gt);
  SL_SetVariable(env, "JobID", jobId);
  SL_SetVariable(env, "JobStatus", jobStatus);
}

// The program's folder: the first argument of the command line up to its
// last separator. false when it has none.
static bool SL_ProgramFolder(const char* pszCommand, std::string* psProgram, std::string* psFolder) {
  std::vector<std::string> argv = PROC_S_ParseCommandLine(pszCommand);
  if (argv.empty()) return false;
  *psProgram = argv[0];
  // Both separators count: "/opt/s/run.sh" gives "/opt/s", and "C:\run.cmd" gives "C:\" because
  // the colon before the cut keeps the separator.
  size_t cut = argv[0].find_last_of("\\/");
  // A bare program name is refused, since the folder becomes the child's working directory.
  if (cut == std::string::npos) return false;
  // A root folder keeps its separator ("/", "C:\").
  if (cut == 0 || argv[0][cut - 1] == ':') ++cut;
  *psFolder = argv[0].substr(0, cut);
  return true;
}

static bool SL_IsSingleInstance(const SCRIPT_LAUNCHER_RUNNING_SCRIPT_def* rec) {
  for (LIST_ENTRY* e = sSingleInstanceScript.Flink; e != &sSingleInstanceScript; e = e->Flink) {
    auto* s = CONTAINING_RECORD(e, SCRIPT_LAUNCHER_SINGLE_INSTANCE_SCRIPT_def, sLinks);
    // The hash spares most string comparisons; strcmp decides. The whole command line counts, so
    // the same script with other arguments is a different entry.
    if (s->dwCommandHash == rec->dwCommandHash && strcmp(s->szCommand, rec->szCommand) == 0) return true;
  }
  return false;
}

static bool SL_IsCommandRunning(const char* pszCommand) {
  // Looks at listed runs, those launched and not yet finished by the monitor. The caller holds the
  // protection lock.
  for (LIST_ENTRY* e = sRunningScript.Flink; e != &sRunningScript; e = e->Flink)
    if (strcmp(CONTAINING_RECORD(e, SCRIPT_LAUNCHER_RUNNING_SCRIPT_def, sLinks)->szCommand, pszCommand) == 0)
      return true;
  return false;
}

static bool SL_HasEnded(const SCRIPT_LAUNCHER_RUNNING_SCRIPT_def* rec) {
  // A wait of zero just tests the handle and returns at once.
  return WaitForSingleObject(rec->sProcessInformation.hProcess, 0) == WAIT_OBJECT_0;
}

// ---------------------------------------------------------------------------
// Work of the worker thread (under the protection lock)

static void SL_RunScript(SCRIPT_LAUNCHER_RUNNING_SCRIPT_def* rec) {
  // The new run is not linked yet, so it cannot find itself here. The check and the later
  // insertion happen under one hold of the lock, so two equal commands cannot both pass.
  if (SL_IsSingleInstance(rec) && SL_IsCommandRunning(rec->szCommand)) {
    PrintToTrace("SCRIPT_LAUNCHER_RunScript: the script is Single Instance and is currently running\n");
    SL_ScriptFailedToRun(rec, SCRIPT_LAUNCHER_STATUS_ALREADY_RUNNING);
    return;
  }
  memset(&rec->sStartupInformation, 0, sizeof rec->sStartupInformation);
  rec->sStartupInformation.cb = sizeof rec->sStartupInformation;
  memset(&rec->sProcessInformation, 0, sizeof rec->sProcessInformation);

  // Starts from the server's own environment; the run's variables are then added to this copy, and
  // the server's environment stays as it is.
  std::vector<std::string> env = PROC_S_Environment();
  if (!SL_SetEnvironmentVariables(rec, env)) {
    PrintToTrace("SCRIPT_LAUNCHER_RunScript: failed to set environment parameters\n");
    SL_ScriptFailedToRun(rec, SCRIPT_LAUNCHER_STATUS_ENVIRONMENT);
    return;
  }
  // Comes after the caller's block, so JobID and JobStatus from the tag replace entries of the
  // same names.
  SL_SetPostSnapshotVariables(rec, env);

  std::string program, folder;
  if (!SL_ProgramFolder(rec->szCommand, &program, &folder)) {
    PrintToTrace("SCRIPT_LAUNCHER_RunScript: failed to extract folder part from script path [%s], error [%d]\n",
                 SCRIPT_LAUNCHER_S_MaskCommand(rec->szCommand).c_str(), ERROR_BAD_PATHNAME);
    SL_ScriptFailedToRun(rec, SCRIPT_LAUNCHER_STATUS_CREATE_FAILED);
    return;
  }
  PrintToTrace("SCRIPT_LAUNCHER_RunScript: CWD [%s]\n", folder.c_str());

  // A stale reply of an earlier server run under the same key must not pass
  // for this run's reply.
  char reply[SCRIPT_LAUNCHER_PATH_SIZE + 64];
  SL_ReplyFileName(rec->dwKey, reply, sizeof reply);
  ml_remove(reply);

  // A script is run by its interpreter, which would start even when the
  // script is missing: look for the file first.
  DWORD attributes = ml_GetFileAttributes(program.c_str());
  // Zero means that nothing speaks against the launch. The look-up and the launch both report
  // through it, so the failure path below is shared.
  DWORD error = 0;
  if (attributes == INVALID_FILE_ATTRIBUTES)
    error = GetLastError() ? GetLastError() : ERROR_FILE_NOT_FOUND;
  else if (attributes & FILE_ATTRIBUTE_DIRECTORY)
    error = ERROR_ACCESS_DENIED;
  if (!error) {
    std::string block;
    // The environment block has a null after each entry and one more at the end: "A=1", 0, "B=2",
    // 0, 0.
    for (const std::string& e : env) {
      block += e;
      block += '\0';
    }
    block += '\0';
    // CreateProcess may write into its command line, so it gets a copy and the record keeps the
    // text that single-instance checks compare.
    char commandLine[SCRIPT_LAUNCHER_COMMAND_SIZE];
    memcpy(commandLine, rec->szCommand, sizeof commandLine);
    if (!ml_CreateProcess(nullptr, commandLine, nullptr, nullptr, FALSE,
                          NORMAL_PRIORITY_CLASS | CREATE_NEW_PROCESS_GROUP, block.data(), folder.c_str(),
                          &rec->sStartupInformation, &rec->sProcessInformation))
      error = GetLastError() ? GetLastError() : ERROR_INVALID_FUNCTION;
  }
  if (error) {
    PrintToTrace("SCRIPT_LAUNCHER_RunScript: CLI activation failed error [%d]\n", static_cast<int>(error));
    // This frees the record, so the function must return without using it again.
    SL_ScriptFailedToRun(rec, SL_StatusOfCreateError(error));
    return;
  }
  rec->dwStartTime = static_cast<DWORD>(time(nullptr));
  // Time-outs are measured with this tick count, which a change of the system clock does not move,
  // unlike dwStartTime.
  rec->qwStartTick = GetTickCount64();
  // Turns readable when the process ends; -1 when it has ended already (or
  // the system has no such descriptor): the monitor then polls its handle.
  rec->iWaitFd = static_cast<int>(syscall(SYS_pidfd_open, rec->sProcessInformation.dwProcessId, 0));
  // Linked after handles, start tick and wait descriptor are set, as the monitor uses them as soon
  // as it finds the record. Insertion at the head keeps the newest run first.
  InsertHeadList(&sRunningScript, &rec->sLinks);
  PrintToTrace("SCRIPT_LAUNCHER_RunScript: launched script [%s] key [%d]\n", SCRIPT_LAUNCHER_S_MaskCommand(rec->szCommand).c_str(),
               static_cast<int>(rec->dwKey));
  // The monitor may be polling a set without this process; waking it makes it build a new one.
  SL_WakeMonitor();
}

static void SL_AddSingleInstanceScript(SCRIPT_LAUNCHER_SINGLE_INSTANCE_SCRIPT_def* rec) {
  for (LIST_ENTRY* e = sSingleInstanceScript.Flink; e != &sSingleInstanceScript; e = e->Flink) {
    auto* s = CONTAINING_RECORD(e, SCRIPT_LAUNCHER_SINGLE_INSTANCE_SCRIPT_def, sLinks);
    // A command registered twice stays on the list once; the new record is freed and the first one
    // keeps its values.
    if (s->dwCommandHash == rec->dwCommandHash && strcmp(s->szCommand, rec->szCommand) == 0) {
      PrintToTrace("SCRIPT_LAUNCHER_AddSingleInstaceScript found in list [%s] \n", SCRIPT_LAUNCHER_S_MaskCommand(rec->szCommand).c_str());
      MEM_S_FreeChunk(&msSingleInstanceScripts, rec);
      return;
    }
  }
  InsertHeadList(&sSingleInstanceScript, &rec->sLinks);
}

// Ends the run's process and whatever it started in its process group; the
// run counts as stopped even when the process cannot be terminated.
static void SL_KillProcess(SCRIPT_LAUNCHER_RUNNING_SCRIPT_def* rec) {
  // The process was created in its own group, so the negative process id reaches the children it
  // left in that group too.
  if (TerminateProcess(rec->sProcessInformation.hProcess, static_cast<UINT>(-1)))
    kill(-static_cast<pid_t>(rec->sProcessInformation.dwProcessId), SIGKILL);
  else
    PrintToTrace("SCRIPT_LAUNCHER_KillProccess: failed to terminate the process\n");
  // SL_FinishScript keeps this status instead of the exit code, so the callback learns that the
  // run was ended from here.
  rec->dwStatus = SCRIPT_LAUNCHER_STATUS_STOPPED;
}

static void SL_StopScripts(bool flAll, DWORD dwKey) {
  // Killed runs stay on the list; the monitor notices that the process has ended and does the
  // unlinking, the callback and the freeing.
  for (LIST_ENTRY* e = sRunningScript.Flink; e != &sRunningScript; e = e->Flink) {
    auto* rec = CONTAINING_RECORD(e, SCRIPT_LAUNCHER_RUNNING_SCRIPT_def, sLinks);
    if (flAll) {
      PrintToTrace("SCRIPT_LAUNCHER_Win_StopAllRunningScripts: kill script [%d] \n", static_cast<int>(rec->dwKey));
    } else {
      if (rec->dwKey != dwKey) continue;
      PrintToTrace("SCRIPT_LAUNCHER_Win_StopRunningScript: kill script [%d] \n", static_cast<int>(rec->dwKey));
    }
    SL_KillProcess(rec);
  }
}

static void SL_PrintList(LIST_ENTRY* head, const char* pszBanner, size_t dwCommandOffset) {
  static const char stars[] = "****************************************************\n";
  PrintToTrace("%s", stars);
  PrintToTrace("%s", pszBanner);
  PrintToTrace("%s", stars);
  int n = 1;
  // The offset counts from the start of a record but is added to the link's address, so sLinks has
  // to stay the first member of both record types.
  for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink)
    PrintToTrace("* %2d. %s\n", n++, SCRIPT_LAUNCHER_S_MaskCommand(reinterpret_cast<const char*>(e) + dwCommandOffset).c_str());
}

static void SL_DispatchMessage(SCRIPT_LAUNCHER_MESSAGE_def* msg) {
  switch (msg->dwType) {
    case SCRIPT_LAUNCHER_MSG_RUN_SCRIPT:
      SL_RunScript(static_cast<SCRIPT_LAUNCHER_RUNNING_SCRIPT_def*>(msg->pRecord));
      break;
    case SCRIPT_LAUNCHER_MSG_SET_SINGLE_INSTANCE:
      SL_AddSingleInstanceScript(static_cast<SCRIPT_LAUNCHER_SINGLE_INSTANCE_SCRIPT_def*>(msg->pRecord));
      break;
    case SCRIPT_LAUNCHER_MSG_STOP_ALL:
      SL_StopScripts(true, 0);
      break;
    case SCRIPT_LAUNCHER_MSG_STOP_ONE:
      SL_StopScripts(false, msg->dwKey);
      break;
    case SCRIPT_LAUNCHER_MSG_PRINT_RUNNING:
      SL_PrintList(&sRunningScript, "*************  All Running Scripts  ****************\n",
                   offsetof(SCRIPT_LAUNCHER_RUNNING_SCRIPT_def, szCommand));
      break;
    case SCRIPT_LAUNCHER_MSG_PRINT_SINGLE_INSTANCE:
      SL_PrintList(&sSingleInstanceScript, "************* Single Instance Script ****************\n",
                   offsetof(SCRIPT_LAUNCHER_SINGLE_INSTANCE_SCRIPT_def, szCommand));
      break;
    default:
      PrintToTrace("SCRIPT_LAUNCHER_DispatchMessage: failed to dispatch, no handler \n");
      break;
  }
}

static void SL_WorkerThread(void*) {
  for (;;) {
    // Waits for a message without holding the lock, so the monitor can finish runs while the queue
    // is empty.
    auto* msg = static_cast<SCRIPT_LAUNCHER_MESSAGE_def*>(MSGQ_S_GetMessage(ScriptLauncherThreadMsgQ, 1));
    if (!msg) continue;
    // Leaves at once; requests queued behind the end message are left to SCRIPT_LAUNCHER_S_Stop.
    if (msg->dwType == SCRIPT_LAUNCHER_MSG_END_THREAD) {
      SL_FreeMessage(msg);
      break;
    }
    M_SemaphoreTake(SCRIPT_LAUNCHER_hProtectionSemaphore);
    SL_DispatchMessage(msg);
    M_SemaphoreGive(SCRIPT_LAUNCHER_hProtectionSemaphore);
    // Releases just the message. The record it carried now belongs to a list or has been freed by
    // its handler.
    SL_FreeMessage(msg);
  }
}

// ---------------------------------------------------------------------------
// Work of the monitoring thread

// Unlinks, reads the reply and reports one run whose process ended; under
// the protection lock.
static void SL_FinishScript(SCRIPT_LAUNCHER_RUNNING_SCRIPT_def* rec) {
  // Unlinked first, so the run no longer counts as running when its callback is called. Called by
  // the monitor, or by SCRIPT_LAUNCHER_S_Stop once the monitor has ended.
  RemoveEntryList(&rec->sLinks);
  PrintToTrace("SCRIPT_LAUNCHER_Win_FinishScript: finish script [%d] \n", static_cast<int>(rec->dwKey));
  HANDLE process = rec->sProcessInformation.hProcess;
  // The process has ended; its exit code is recorded right after.
  WaitForSingleObject(process, SL_EXIT_CODE_WAIT_MS);
  DWORD code = 0;
  // STILL_ACTIVE is what GetExitCodeProcess gives for a process without an exit code yet, so it is
  // treated as no code at all.
  if (!GetExitCodeProcess(process, &code) || code == STILL_ACTIVE) {
    PrintToTrace("SCRIPT_LAUNCHER_Win_FinishScript: failed to get exit status [%d] \n", static_cast<int>(rec->dwKey));
    rec->dwStatus = SCRIPT_LAUNCHER_STATUS_NO_EXIT_CODE;
  } else if (rec->dwStatus != SCRIPT_LAUNCHER_STATUS_STOPPED) {
    rec->dwStatus = code;
  }

  char replyName[SCRIPT_LAUNCHER_PATH_SIZE + 64];
  SL_ReplyFileName(rec->dwKey, replyName, sizeof replyName);
  DWORD length = 0;
  FILE* f = ml_fopen(replyName, "rb");
  if (f) {
    // Reads up to the buffer's size; a longer reply is cut there, as the file is removed right
    // after.
    length = static_cast<DWORD>(fread(SL_abReply, 1, sizeof SL_abReply, f));
    fclose(f);
    ml_remove(replyName);
  } else {
    PrintToTrace("SCRIPT_LAUNCHER_Win_FinishScript: failed to open reply file [%d] \n", static_cast<int>(rec->dwKey));
  }

  if (rec->sProcessInformation.hThread && rec->sProcessInformation.hThread != INVALID_HANDLE_VALUE)
    CloseHandle(rec->sProcessInformation.hThread);
  CloseHandle(process);
  // Closed by the thread that polls it, or after that thread has ended, so a poll does not run on
  // a descriptor number that has been reused.
  if (rec->iWaitFd >= 0) close(rec->iWaitFd);
  rec->iWaitFd = -1;

  if (rec->pfnCallback) {
    PrintToTrace("SCRIPT_LAUNCHER_Win_FinishScript: Calling script callback for script '%s'\n", SCRIPT_LAUNCHER_S_MaskCommand(rec->szCommand).c_str());
    // An empty reply and a missing one both arrive as null with length 0. The buffer is shared by
    // all runs, so the callback has to copy what it wants to keep.
    SL_CallCallback(rec, length ? SL_abReply : nullptr, length);
  }
  // Freed after the callback, which is given the tag inside this record.
  MEM_S_FreeChunk(&msRunningScripts, rec);
}

// Queues a stop for every run past its time-out whose process still lives;
// under the protection lock.
static void SL_CheckForTimeOut(void) {
  ULONGLONG now = GetTickCount64();
  for (LIST_ENTRY* e = sRunningScript.Flink; e != &sRunningScript; e = e->Flink) {
    auto* rec = CONTAINING_RECORD(e, SCRIPT_LAUNCHER_RUNNING_SCRIPT_def, sLinks);
    if (rec->dwTimeOut == SCRIPT_LAUNCHER_NO_TIMEOUT) continue;
    // The time-out is in seconds: 90 allows 90,000 ticks. The cast matters, as a 32-bit product
    // would overflow above 4,294,967 seconds.
    if (now < rec->qwStartTick + static_cast<ULONGLONG>(rec->dwTimeOut) * 1000u) continue;
    // A process that ended but is not finished yet is left alone; a stop would replace its real
    // exit code by the stopped status.
    if (SL_HasEnded(rec)) continue;
    PrintToTrace("SCRIPT_LAUNCHER_CheckForTimeOut: script timed out [%d] \n", static_cast<int>(rec->dwKey));
    // Posted to the worker, which kills it once this thread has released the lock. A run still
    // alive at the next check is posted again.
    if (!SCRIPT_LAUNCHER_S_StopRunningScript(rec->dwKey))
      PrintToTrace("SCRIPT_LAUNCHER_CheckForTimeOut: failed to stop script [%d] \n", static_cast<int>(rec->dwKey));
  }
}

static void SL_MonitoringThread(void*) {
  // These pointers are used after the lock is released. That holds because listed records are
  // freed by this thread, or by SCRIPT_LAUNCHER_S_Stop after this thread has ended.
  SCRIPT_LAUNCHER_RUNNING_SCRIPT_def* waited[SCRIPT_LAUNCHER_MAX_WAIT_HANDLES];
  struct pollfd fds[SCRIPT_LAUNCHER_MAX_WAIT_HANDLES + 1];
  ULONGLONG lastCheck = GetTickCount64();
  while (!SL_flStopMonitor) {
    // The newest 50 runs (list order).
    int count = 0;
    M_SemaphoreTake(SCRIPT_LAUNCHER_hProtectionSemaphore);
    for (LIST_ENTRY* e = sRunningScript.Flink; e != &sRunningScript; e = e->Flink) {
      // Runs beyond the limit are not waited for until newer ones finish and make room. Their
      // time-outs still work, because SL_CheckForTimeOut walks the whole list.
      if (count == SCRIPT_LAUNCHER_MAX_WAIT_HANDLES) {
        PrintToTrace("SCRIPT_LAUNCHER_BuildCurrentRunningHandleArray: max scripts number exceeded \n");
        break;
      }
      waited[count++] = CONTAINING_RECORD(e, SCRIPT_LAUNCHER_RUNNING_SCRIPT_def, sLinks);
    }
    M_SemaphoreGive(SCRIPT_LAUNCHER_hProtectionSemaphore);

    DWORD period = SCRIPT_LAUNCHER_dwMonitorPeriodMs;
    // Entry 0 is the wake descriptor, which is why the array has one element more than the limit.
    fds[0] = {SL_iWakeFd, POLLIN, 0};
    int nfds = 1;
    bool anyWithoutFd = false;
    // Maps a run to its poll entry; -1 marks a run without a descriptor, whose handle is tested
    // instead.
    int slot[SCRIPT_LAUNCHER_MAX_WAIT_HANDLES];
    for (int i = 0; i < count; ++i) {
      slot[i] = -1;
      if (waited[i]->iWaitFd >= 0) {
        slot[i] = nfds;
        fds[nfds++] = {waited[i]->iWaitFd, POLLIN, 0};
      } else {
        anyWithoutFd = true;
      }
    }
    // One run without a descriptor shortens the wait for all: a period of 1,000 ms drops to 10 ms,
    // since its end cannot interrupt the poll.
    DWORD timeout = anyWithoutFd ? std::min(period, SL_FALLBACK_POLL_MS) : period;
    int r = poll(fds, static_cast<nfds_t>(nfds), static_cast<int>(timeout));
    if (SL_flStopMonitor) break;
    // A poll that keeps failing would otherwise turn this loop into a busy one; an interruption by
    // a signal is simply tried again.
    if (r < 0 && errno != EINTR) Sleep(SL_FALLBACK_POLL_MS);
    if (r > 0 && (fds[0].revents & POLLIN)) {
      uint64_t drained;
      // Reading resets the counter. Left unread, it would keep the descriptor readable and make
      // each later poll return at once.
      ssize_t n = read(SL_iWakeFd, &drained, sizeof drained);
      (void)n;
    }

    SCRIPT_LAUNCHER_RUNNING_SCRIPT_def* ended = nullptr;
    // One run is finished per pass. Others that have ended stay readable, so the next poll returns
    // immediately and takes one of them.
    for (int i = 0; i < count && !ended; ++i) {
      if (slot[i] >= 0 ? (r > 0 && (fds[slot[i]].revents & (POLLIN | POLLHUP | POLLERR))) : SL_HasEnded(waited[i]))
        ended = waited[i];
    }
    M_SemaphoreTake(SCRIPT_LAUNCHER_hProtectionSemaphore);
    if (ended) SL_FinishScript(ended);
    ULONGLONG now = GetTickCount64();
    // Checked whenever a pass finishes nothing, and at least once per period while runs keep
    // ending, so a steady stream of short runs cannot hold time-outs back.
    if (!ended || now - lastCheck >= period) {
      SL_CheckForTimeOut();
      lastCheck = now;
    }
    M_SemaphoreGive(SCRIPT_LAUNCHER_hProtectionSemaphore);
  }
}

// ---------------------------------------------------------------------------
// Operations

int SCRIPT_LAUNCHER_S_Init(void) {
  // The worker's handle marks a running launcher, so a second call changes nothing.
  if (SCRIPT_LAUNCHER_dwWorkerThread) return 1;
  // SCRIPT_LAUNCHER_S_Stop leaves the semaphores in place, so a restart uses the same ones.
  if (!SCRIPT_LAUNCHER_hProtectionSemaphore) SCRIPT_LAUNCHER_hProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
  if (!SCRIPT_LAUNCHER_hProtectionSemaphore) {
    PrintToTrace("SCRIPT_LAUNCHER_S_Init: Could not create SCRIPT_LAUNCHER_hProtectionSemaphore.\n");
    return 0;
  }
  if (!SCRIPT_LAUNCHER_hScriptKeySemaphore) SCRIPT_LAUNCHER_hScriptKeySemaphore = WIN_DebugSemaphoreCreate(1);
  if (!SCRIPT_LAUNCHER_hScriptKeySemaphore) {
    PrintToTrace("SCRIPT_LAUNCHER_S_Init: Could not create SCRIPT_LAUNCHER_hScriptKeySemaphore.\n");
    return 0;
  }
  InitializeHeadList(&sRunningScript);
  InitializeHeadList(&sSingleInstanceScript);
  if (!SL_flPoolsCreated) {
    if (!MEM_S_CreateMEMPool(&msRunningScripts, sizeof(SCRIPT_LAUNCHER_RUNNING_SCRIPT_def),
                             SCRIPT_LAUNCHER_POOL_INITIAL, SCRIPT_LAUNCHER_POOL_GROWTH,
                             SCRIPT_LAUNCHER_RUNNING_POOL_NAME)) {
      EventLog(18, Internal, "SCRIPT_LAUNCHER_S_Init: Could not create msRunningScripts.\n");
      return 0;
    }
    if (!MEM_S_CreateMEMPool(&msSingleInstanceScripts, sizeof(SCRIPT_LAUNCHER_SINGLE_INSTANCE_SCRIPT_def),
                             SCRIPT_LAUNCHER_POOL_INITIAL, SCRIPT_LAUNCHER_POOL_GROWTH,
                             SCRIPT_LAUNCHER_SINGLE_POOL_NAME)) {
      EventLog(18, Internal, "SCRIPT_LAUNCHER_S_Init: Could not create msSingleInstanceScripts.\n");
      return 0;
    }
    SL_flPoolsCreated = 1;
  }
  if (!ScriptLauncherThreadMsgQ)
    ScriptLauncherThreadMsgQ =
        MSGQ_S_Create(SCRIPT_LAUNCHER_QUEUE_NAME, sizeof(SCRIPT_LAUNCHER_MESSAGE_def), SCRIPT_LAUNCHER_QUEUE_INITIAL,
                      SCRIPT_LAUNCHER_QUEUE_GROWTH, SCRIPT_LAUNCHER_QUEUE_MAXIMUM, MSGQ_FIFO, 0,
                      SCRIPT_LAUNCHER_QUEUE_ALERT);
  if (!ScriptLauncherThreadMsgQ) {
    EventLog(18, Internal, "SCRIPT_LAUNCHER_S_Init: Could not create ScriptLauncherThreadMsgQ.\n");
    return 0;
  }
  if (SL_iWakeFd < 0) SL_iWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // Cleared before the thread is created; left at 1 by an earlier stop, it would end the new
  // monitor at once.
  SL_flStopMonitor = 0;
  SCRIPT_LAUNCHER_dwMonitoringThread = QUELM_WIN_CreateThread(
      SCRIPT_LAUNCHER_MONITOR_THREAD_NAME, SL_MonitoringThread, SCRIPT_LAUNCHER_THREAD_STACK, nullptr,
      THREAD_PRIORITY_NORMAL);
  if (SL_iWakeFd < 0 || !SCRIPT_LAUNCHER_dwMonitoringThread) {
    EventLog(18, Internal, "SCRIPT_LAUNCHER_S_Init: failed to start monitoring thread.\n");
    return 0;
  }
  SCRIPT_LAUNCHER_dwWorkerThread = QUELM_WIN_CreateThread(SCRIPT_LAUNCHER_WORKER_THREAD_NAME, SL_WorkerThread,
                                                          SCRIPT_LAUNCHER_THREAD_STACK, nullptr,
                                                          THREAD_PRIORITY_NORMAL);
  if (!SCRIPT_LAUNCHER_dwWorkerThread) {
    EventLog(18, Internal, "SCRIPT_LAUNCHER_S_Init: failed to start worker thread.\n");
    // Without a worker the monitor has nothing to do, so it is told to stop, woken and joined
    // before the failure is returned.
    SL_flStopMonitor = 1;
    SL_WakeMonitor();
    WaitForSingleObject(SCRIPT_LAUNCHER_dwMonitoringThread, INFINITE);
    CloseHandle(SCRIPT_LAUNCHER_dwMonitoringThread);
    SCRIPT_LAUNCHER_dwMonitoringThread = nullptr;
    return 0;
  }
  M_SemaphoreTake(SCRIPT_LAUNCHER_hScriptKeySemaphore);
  dwCurrentRunningScriptKey = 1;
  M_SemaphoreGive(SCRIPT_LAUNCHER_hScriptKeySemaphore);
  return 1;
}

int SCRIPT_LAUNCHER_S_Stop(void) {
  // The worker goes first, so that nothing more is launched; then the monitor, so that this thread
  // alone touches the remaining runs.
  if (SCRIPT_LAUNCHER_dwWorkerThread) {
    // The end message must get through: wait for room when the queue is full.
    auto* msg = static_cast<SCRIPT_LAUNCHER_MESSAGE_def*>(MSGQ_S_WaitForChunk(ScriptLauncherThreadMsgQ));
    msg->dwType = SCRIPT_LAUNCHER_MSG_END_THREAD;
    msg->dwKey = 0;
    msg->pRecord = nullptr;
    MSGQ_S_PostWaitingForRoom(ScriptLauncherThreadMsgQ, msg);
    // The queue is first in, first out, so requests posted before the end message are still
    // carried out before this wait returns.
    WaitForSingleObject(SCRIPT_LAUNCHER_dwWorkerThread, INFINITE);
    CloseHandle(SCRIPT_LAUNCHER_dwWorkerThread);
    SCRIPT_LAUNCHER_dwWorkerThread = nullptr;
  }
  if (SCRIPT_LAUNCHER_dwMonitoringThread) {
    SL_flStopMonitor = 1;
    SL_WakeMonitor();
    WaitForSingleObject(SCRIPT_LAUNCHER_dwMonitoringThread, INFINITE);
    CloseHandle(SCRIPT_LAUNCHER_dwMonitoringThread);
    SCRIPT_LAUNCHER_dwMonitoringThread = nullptr;
  }
  if (!SCRIPT_LAUNCHER_hProtectionSemaphore) return 1;

  M_SemaphoreTake(SCRIPT_LAUNCHER_hProtectionSemaphore);
  // Requests posted after the end message: runs are reported as not started.
  if (ScriptLauncherThreadMsgQ) {
    // The 0 asks for a message without waiting, where the worker passes 1, so the loop ends on an
    // empty queue.
    while (auto* msg = static_cast<SCRIPT_LAUNCHER_MESSAGE_def*>(MSGQ_S_GetMessage(ScriptLauncherThreadMsgQ, 0))) {
      if (msg->dwType == SCRIPT_LAUNCHER_MSG_RUN_SCRIPT)
        SL_ScriptFailedToRun(static_cast<SCRIPT_LAUNCHER_RUNNING_SCRIPT_def*>(msg->pRecord),
                             SCRIPT_LAUNCHER_STATUS_CREATE_FAILED);
      else if (msg->dwType == SCRIPT_LAUNCHER_MSG_SET_SINGLE_INSTANCE)
        MEM_S_FreeChunk(&msSingleInstanceScripts, msg->pRecord);
      SL_FreeMessage(msg);
    }
  }
  // Runs still going are ended and reported.
  while (!IsListEmpty(&sRunningScript)) {
    auto* rec = CONTAINING_RECORD(sRunningScript.Flink, SCRIPT_LAUNCHER_RUNNING_SCRIPT_def, sLinks);
    // A process that has already ended is not killed, so it reports its own exit code and not the
    // stopped status. SL_FinishScript unlinks the head, which moves the loop forward.
    if (!SL_HasEnded(rec)) SL_KillProcess(rec);
    SL_FinishScript(rec);
  }
  while (!IsListEmpty(&sSingleInstanceScript))
    MEM_S_FreeChunk(&msSingleInstanceScripts, CONTAINING_RECORD(RemoveHeadList(&sSingleInstanceScript),
                                                                SCRIPT_LAUNCHER_SINGLE_INSTANCE_SCRIPT_def, sLinks));
  // Clearing the flag lets SCRIPT_LAUNCHER_SetFilesPath accept a path again after a restart.
  flszScriptFilesPathSet = 0;
  szScriptFilesPath[0] = 0;
  M_SemaphoreGive(SCRIPT_LAUNCHER_hProtectionSemaphore);
  // Closed after the monitor has been joined, since its poll uses the descriptor. Queue, pools and
  // semaphores stay for the next Init.
  if (SL_iWakeFd >= 0) close(SL_iWakeFd);
  SL_iWakeFd = -1;
  return 1;
}

int SCRIPT_LAUNCHER_SetFilesPath(const char* pszPath) {
  // The first path wins until the launcher is stopped; later calls report 1 without changing it.
  if (flszScriptFilesPathSet) return 1;
  if (!pszPath) {
    PrintToTrace("SCRIPT_LAUNCHER_Win_SetFilesPath: files path is null \n");
    return 0;
  }
  // An empty path stands for the current directory.
  if (!*pszPath) {
    if (!ml_getcwd(szScriptFilesPath, SCRIPT_LAUNCHER_PATH_SIZE - 1)) szScriptFilesPath[0] = 0;
  } else {
    snprintf(szScriptFilesPath, sizeof szScriptFilesPath, "%s", pszPath);
  }
  // Set after the path is written, because SL_SetEnvironmentVariables takes the flag as proof that
  // the path is complete.
  flszScriptFilesPathSet = 1;
  return 1;
}

int SCRIPT_LAUNCHER_S_RunScript(const char* pszCommand, const char* pEnvironment, DWORD dwEnvironmentLength,
                                SCRIPT_LAUNCHER_CALLBACK_def pfnCallback, DWORD dwCallbackArgument, DWORD dwTimeOut,
                                DWORD dwFlag, DWORD* pdwKey, const char* pszTag) {
  if (!pszCommand) {
    PrintToTrace("SCRIPT_LAUNCHER_S_RunScript: pszPath is null\n");
    return 0;
  }
  // A null block makes the given length meaningless, so the copy below is skipped.
  if (!pEnvironment) dwEnvironmentLength = 0;
  // A command cut short would run something else; a block beyond its
  // record would lose variables.
  if (strlen(pszCommand) >= SCRIPT_LAUNCHER_COMMAND_SIZE || dwEnvironmentLength > SCRIPT_LAUNCHER_ENVIRONMENT_SIZE) {
    PrintToTrace("SCRIPT_LAUNCHER_S_RunScript: command or environment too long [%s]\n", SCRIPT_LAUNCHER_S_MaskCommand(pszCommand).c_str());
    return 0;
  }
  auto* rec = SL_flPoolsCreated ? static_cast<SCRIPT_LAUNCHER_RUNNING_SCRIPT_def*>(MEM_S_GetChunk(&msRunningScripts))
                                : nullptr;
  if (!rec) {
    PrintToTrace("SCRIPT_LAUNCHER_S_RunScript: Sorry, Can't Allocate new running Scripts entry \n");
    return 0;
  }
  // Record and message are both in hand before a key is used up; if there is no message the record
  // goes back to its pool.
  SCRIPT_LAUNCHER_MESSAGE_def* msg = SL_GetMessage();
  if (!msg) {
    PrintToTrace("SCRIPT_LAUNCHER_S_RunScript: failed to get message\n");
    MEM_S_FreeChunk(&msRunningScripts, rec);
    return 0;
  }
  memset(rec, 0, sizeof *rec);
  // The zeroed field would name descriptor 0, which is a valid one; -1 says that there is none.
  rec->iWaitFd = -1;
  rec->dwCommandHash = CalcHashValue(pszCommand, SCRIPT_LAUNCHER_HASH_START);
  snprintf(rec->szCommand, sizeof rec->szCommand, "%s", pszCommand);
  if (dwEnvironmentLength) memcpy(rec->abEnvironment, pEnvironment, dwEnvironmentLength);
  rec->dwEnvironmentLength = dwEnvironmentLength;
  rec->dwTimeOut = dwTimeOut;
  rec->dwFlag = dwFlag;
  rec->pfnCallback = pfnCallback;
  rec->dwCallbackArgument = dwCallbackArgument;
  if (pszTag) snprintf(rec->szTag, sizeof rec->szTag, "%s", pszTag);

  M_SemaphoreTake(SCRIPT_LAUNCHER_hScriptKeySemaphore);
  rec->dwKey = dwCurrentRunningScriptKey++;
  M_SemaphoreGive(SCRIPT_LAUNCHER_hScriptKeySemaphore);
  // Stored before the post, because the worker may launch the run, or report its failure, before
  // this function returns. It is set even when the post fails.
  if (pdwKey) *pdwKey = rec->dwKey;

  msg->dwType = SCRIPT_LAUNCHER_MSG_RUN_SCRIPT;
  msg->dwKey = rec->dwKey;
  msg->pRecord = rec;
  // Once this succeeds the record belongs to the worker and may be freed at any moment, so it is
  // not read afterwards.
  int r = MSGQ_S_PostMessage(ScriptLauncherThreadMsgQ, msg, 0);
  if (!r) {
    // The caller sees 0 and knows the run never started: no callback comes.
    PrintToTrace("SCRIPT_LAUNCHER_S_RunScript: failed to post message\n");
    SL_FreeMessage(msg);
    MEM_S_FreeChunk(&msRunningScripts, rec);
  }
  return r;
}

int SCRIPT_LAUNCHER_S_StopRunningScript(DWORD dwKey) {
  // The result tells whether the request was queued, not whether the run has ended. A key without
  // a listed run is ignored by the worker.
  return SL_PostRequest(SCRIPT_LAUNCHER_MSG_STOP_ONE, dwKey, nullptr,
                        "SCRIPT_LAUNCHER_S_StopRunningScript: M_MSGQ_GetMessage FAILED\n",
                        "SCRIPT_LAUNCHER_S_StopRunningScript: failed to post message \n");
}

int SCRIPT_LAUNCHER_S_StopAllRunningScripts(void) {
  // Applies to the runs listed when the worker reaches the message; run requests queued behind it
  // are launched as usual.
  return SL_PostRequest(SCRIPT_LAUNCHER_MSG_STOP_ALL, 0, nullptr,
                        "SCRIPT_LAUNCHER_S_PrintListOfSingleInstanceScripts: M_MSGQ_GetMessage FAILED\n",
                        "SCRIPT_LAUNCHER_S_StopAllRunningScripts: failed to post message \n");
}

int SCRIPT_LAUNCHER_S_IsScriptRunning(DWORD dwKey) {
  if (!SCRIPT_LAUNCHER_hProtectionSemaphore) return 0;
  int running = 0;
  M_SemaphoreTake(SCRIPT_LAUNCHER_hProtectionSemaphore);
  // A run still waiting in the queue gives 0; one whose process has ended but which the monitor
  // has not finished gives 1.
  for (LIST_ENTRY* e = sRunningScript.Flink; e != &sRunningScript && !running; e = e->Flink)
    if (CONTAINING_RECORD(e, SCRIPT_LAUNCHER_RUNNING_SCRIPT_def, sLinks)->dwKey == dwKey) running = 1;
  M_SemaphoreGive(SCRIPT_LAUNCHER_hProtectionSemaphore);
  return running;
}

int SCRIPT_LAUNCHER_S_SetSingleInstaceScript(const char* pszCommand, DWORD dwValue1, DWORD dwValue2) {
  if (!pszCommand) return 0;
  auto* rec = SL_flPoolsCreated
                  ? static_cast<SCRIPT_LAUNCHER_SINGLE_INSTANCE_SCRIPT_def*>(MEM_S_GetChunk(&msSingleInstanceScripts))
                  : nullptr;
  if (!rec) {
    PrintToTrace("SCRIPT_LAUNCHER_S_SetSingleInstaceScript: M_MSGQ_GetMessage FAILED\n");
    return 0;
  }
  memset(rec, 0, sizeof *rec);
  snprintf(rec->szCommand, sizeof rec->szCommand, "%s", pszCommand);
  // Hashed with the same start value as a run's command, otherwise SL_IsSingleInstance would not
  // match equal texts.
  rec->dwCommandHash = CalcHashValue(rec->szCommand, SCRIPT_LAUNCHER_HASH_START);
  rec->dwValue1 = dwValue1;
  rec->dwValue2 = dwValue2;
  // The entry takes effect when the worker links it: runs requested later are checked against it,
  // while copies already running are left alone.
  int r = SL_PostRequest(SCRIPT_LAUNCHER_MSG_SET_SINGLE_INSTANCE, 0, rec,
                         "SCRIPT_LAUNCHER_S_SetSingleInstaceScript: M_MSGQ_GetMessage FAILED\n",
                         "SCRIPT_LAUNCHER_S_SetSingleInstaceScript: failed to post message \n");
  if (!r) MEM_S_FreeChunk(&msSingleInstanceScripts, rec);
  return r;
}

int SCRIPT_LAUNCHER_S_PrintListOfRunningScripts(void) {
  // Printed by the worker under the lock, so the list cannot change halfway and shows the requests
  // handled before this one.
  return SL_PostRequest(SCRIPT_LAUNCHER_MSG_PRINT_RUNNING, 0, nullptr,
                        "SCRIPT_LAUNCHER_S_PrintListOfRunningScripts: get message failed\n",
                        "SCRIPT_LAUNCHER_S_PrintListOfRunningScripts: failed to post message \n");
}

int SCRIPT_LAUNCHER_S_PrintListOfSingleInstanceScripts(void) {
  return SL_PostRequest(SCRIPT_LAUNCHER_MSG_PRINT_SINGLE_INSTANCE, 0, nullptr,
                        "SCRIPT_LAUNCHER_S_PrintListOfSingleInstanceScripts: failed to get message\n",
                        "SCRIPT_LAUNCHER_S_PrintListOfRunningScripts: failed to post message \n");
}

int SCRIPT_LAUNCHER_S_GetCommonScriptsPath(char* pszBuffer, DWORD* pdwSize) {
  if (!pszBuffer || !pdwSize || !*pdwSize) {
    PrintToTrace("SCRIPT_LAUNCHER_GetCommonScriptsPath: failed to read path\n");
    return 0;
  }
  HKEY key = nullptr;
  if (ml_RegOpenKeyEx(HKEY_LOCAL_MACHINE, SCRIPT_LAUNCHER_REGISTRY_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    PrintToTrace("SCRIPT_LAUNCHER_GetCommonScriptsPath: key not in registry\n");
    return 0;
  }
  // Saved first, because the query writes to *pdwSize and the room for the folder is measured
  // against the original size.
  DWORD capacity = *pdwSize;
  DWORD type = 0;
  LONG r = ml_RegQueryValueEx(key, SCRIPT_LAUNCHER_REGISTRY_VALUE, nullptr, &type, reinterpret_cast<BYTE*>(pszBuffer),
                              pdwSize);
  ml_RegCloseKey(key);
  // A registry string may lack its terminator, so the search for the end is limited to the buffer.
  size_t length = r == ERROR_SUCCESS ? strnlen(pszBuffer, capacity) : capacity;
  // sizeof counts the folder's terminator: 20 characters read plus a folder of 8 need 20 + 9 = 29
  // bytes. On failure the buffer may already hold the registry text.
  if (r != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) ||
      length + sizeof SCRIPT_LAUNCHER_SCRIPTS_FOLDER > capacity) {
    PrintToTrace("SCRIPT_LAUNCHER_GetCommonScriptsPath: failed to read path\n");
    return 0;
  }
  // Copies the terminator along with the folder. *pdwSize is not raised for the added characters,
  // so callers should go by the string itself.
  memcpy(pszBuffer + length, SCRIPT_LAUNCHER_SCRIPTS_FOLDER, sizeof SCRIPT_LAUNCHER_SCRIPTS_FOLDER);
  return 1;
}
