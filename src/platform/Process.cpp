// Child processes over posix_spawn.
#include "platform/Process.h"

#include "platform/LastError.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Starts children with posix_spawn, hands each one to a detached thread that waits for it, and
// lets callers wait for, signal or query it through a handle. Reap is where the end of a child is
// recorded: it takes the object's mutex, stores the exit code, sets flDone and wakes the waiters
// in Wait. The terminate functions take the same mutex, so a forced exit code is in place before
// Reap looks for it. Variables set here never reach environ; they sit in an overlay that is merged
// when a child's environment is built.
extern char** environ;

namespace {

std::mutex g_envLock;
// An entry without a value marks a variable as removed, which differs from having no entry:
// without one, the variable in environ shows through. Guarded by g_envLock.
std::map<std::string, std::optional<std::string>> g_envOverlay;

// Folds only s, so suffix must be given in lower case.
bool EndsWithFold(const std::string& s, const char* suffix) {
  size_t n = strlen(suffix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = s[s.size() - n + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != suffix[i]) return false;
  }
  return true;
}

// Records how a child ended.
void Reap(PROCESS_OBJECT_def* p) {
  int status = 0;
  pid_t r;
  // A signal delivered to this thread can interrupt waitpid with EINTR; giving up then would
  // record a failure for a child that still runs.
  do r = waitpid(p->pid, &status, 0);
  while (r < 0 && errno == EINTR);
  {
    std::lock_guard<std::mutex> lk(p->m);
    // A forced code goes before the wait status; otherwise a child ended by TerminateProcess would
    // report 128 + 9 = 137 instead of the caller's code.
    if (p->flTerminated)
      p->dwExitCode = p->dwTerminateCode;
    else if (r < 0)
      p->dwExitCode = static_cast<DWORD>(-1);
    else if (WIFEXITED(status))
      p->dwExitCode = static_cast<DWORD>(WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
      p->dwExitCode = 128u + static_cast<DWORD>(WTERMSIG(status));
    // Set in the same locked section as the exit code, so whoever sees flDone also sees the final
    // code.
    p->flDone = true;
  }
  p->cv.notify_all();
  // Gives back the reference PROC_S_Spawn took for the reaper; p must not be touched afterwards.
  PLAT_Release(p);
}

}  // namespace

DWORD PROCESS_OBJECT_def::Wait(DWORD dwMilliseconds) {
  std::unique_lock<std::mutex> lk(m);
  if (dwMilliseconds == INFINITE) {
    cv.wait(lk, [&] { return flDone; });
    return WAIT_OBJECT_0;
  }
  // The predicate is tested before any sleep, so a timeout of 0 just polls, and spurious wake-ups
  // do not end the wait early.
  return cv.wait_for(lk, std::chrono::milliseconds(dwMilliseconds), [&] { return flDone; }) ? WAIT_OBJECT_0
                                                                                              : WAIT_TIMEOUT;
}

std::vector<std::string> PROC_S_ParseCommandLine(const char* pszCommandLine) {
  std::vector<std::string> out;
  if (!pszCommandLine) return out;
  const char* p = pszCommandLine;
  while (*p == ' ' || *p == '\t') ++p;
  if (!*p) return out;
  // The program name: no backslash rules.
  std::string prog;
  if (*p == '"') {
    ++p;
    while (*p && *p != '"') prog += *p++;
    // The name ends right here even without a blank: "a b"c gives the program a b and a first
    // argument c.
    if (*p == '"') ++p;
  } else {
    while (*p && *p != ' ' && *p != '\t') prog += *p++;
  }
  out.push_back(prog);
  for (;;) {
    while (*p == ' ' || *p == '\t') ++p;
    if (!*p) break;
    std::string arg;
    bool quoted = false;
    // Inside quotes blanks belong to the argument, and a missing closing quote lets it run to the
    // end of the line.
    while (*p && (quoted || (*p != ' ' && *p != '\t'))) {
      if (*p == '\\') {
        size_t n = 0;
        while (*p == '\\') ++n, ++p;
        if (*p == '"') {
          // For three backslashes and a quote, n is 3: one backslash and a literal quote are
          // added. For two, one backslash is added and the quote stays unread, so the next turn
          // treats it as a grouping quote.
          arg.append(n / 2, '\\');
          if (n % 2) {
            arg += '"';
            ++p;
          }
        } else {
          arg.append(n, '\\');
        }
      } else if (*p == '"') {
        if (quoted && p[1] == '"') {
          arg += '"';
          p += 2;
        } else {
          quoted = !quoted;
          ++p;
        }
      } else {
        arg += *p++;
      }
    }
    // Added even when empty, so a lone "" yields an empty argument.
    out.push_back(arg);
  }
  return out;
}

void PROC_S_SetEnv(const char* pszName, const char* pszValue) {
  if (!pszName) return;
  std::lock_guard<std::mutex> g(g_envLock);
  if (pszValue)
    g_envOverlay[pszName] = std::string(pszValue);
  else
    g_envOverlay[pszName] = std::nullopt;
}

bool PROC_S_GetEnv(const char* pszName, std::string* psValue) {
  if (!pszName) return false;
  {
    std::lock_guard<std::mutex> g(g_envLock);
    auto it = g_envOverlay.find(pszName);
    if (it != g_envOverlay.end()) {
      // A removed variable must stop the look-up here, or getenv would still find the server's own
      // value.
      if (!it->second) return false;
      *psValue = *it->second;
      return true;
    }
  }
  const char* v = getenv(pszName);
  if (!v) return false;
  *psValue = v;
  return true;
}

std::vector<std::string> PROC_S_Environment(void) {
  std::vector<std::string> out;
  std::lock_guard<std::mutex> g(g_envLock);
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    // An entry without '=' counts as a name in full, since substr then takes the whole text.
    std::string name = entry.substr(0, entry.find('='));
    if (!g_envOverlay.count(name)) out.push_back(entry);
  }
  for (auto& [name, value] : g_envOverlay)
    if (value) out.push_back(name + "=" + *value);
  return out;
}

HANDLE PROC_S_Spawn(const std::vector<std::string>& argvIn, const char* pEnvBlock, const char* pszCwd,
                    const int aStdFds[3], bool bNewGroup, DWORD* pdwPid) {
  if (argvIn.empty() || argvIn[0].empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::vector<std::string> args = argvIn;
  // The script stays in the list as the shell's first argument. This has to precede the pointer
  // array below, because an insertion moves the strings.
  if (EndsWithFold(args[0], ".bat") || EndsWithFold(args[0], ".cmd") || EndsWithFold(args[0], ".sh"))
    args.insert(args.begin(), "/bin/sh");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env;
  if (pEnvBlock) {
    // A block that starts with a zero byte gives the child an empty environment, unlike a null
    // block.
    for (const char* e = pEnvBlock; *e; e += strlen(e) + 1) env.emplace_back(e);
  } else {
    env = PROC_S_Environment();
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // A child inherits the blocked and ignored signals of the calling thread and process; these
  // flags give it an empty mask and default handling instead, so that SIGINT or SIGTERM can work
  // on it.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  if (bNewGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group whose id is the child's pid, which is why the group functions
    // below can pass p->pid to killpg.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  for (int i = 0; i < 3; ++i)
    if (aStdFds && aStdFds[i] >= 0) posix_spawn_file_actions_adddup2(&fa, aStdFds[i], i);
  if (pszCwd && *pszCwd) posix_spawn_file_actions_addchdir_np(&fa, pszCwd);

  pid_t pid = -1;
  bool search = args[0].find('/') == std::string::npos;
  int rc = search ? posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data())
                  : posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number rather than setting errno. ENOENT can stem from a missing
  // working folder as well as a missing program.
  if (rc != 0) {
    SetLastError(rc == ENOENT ? ERROR_FILE_NOT_FOUND : PLAT_ErrorFromErrno(rc));
    return nullptr;
  }
  auto* p = new PROCESS_OBJECT_def();
  p->pid = pid;
  PLAT_AddRef(p);  // the reaper's reference
  try {
    std::thread(Reap, p).detach();
  } catch (...) {
    // No thread for the reaper: wait here rather than leave a zombie behind.
    Reap(p);
  }
  if (pdwPid) *pdwPid = static_cast<DWORD>(pid);
  return p;
}

int PROC_S_System(const char* pszCommand) {
  std::vector<std::string> argv = {"/bin/sh", "-c", pszCommand ? pszCommand : ""};
  HANDLE h = PROC_S_Spawn(argv, nullptr, nullptr, nullptr, false, nullptr);
  if (!h) {
    errno = ENOENT;
    return -1;
  }
  WaitForSingleObject(h, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(h, &code);
  CloseHandle(h);
  return static_cast<int>(code);
}

static PROCESS_OBJECT_def* ML_ProcessFromHandle(HANDLE h) {
  auto* p = dynamic_cast<PROCESS_OBJECT_def*>(PLAT_ObjectFromHandle(h));
  if (!p) SetLastError(ERROR_INVALID_HANDLE);
  return p;
}

BOOL GetExitCodeProcess(HANDLE hProcess, DWORD* pdwExitCode) {
  PROCESS_OBJECT_def* p = ML_ProcessFromHandle(hProcess);
  if (!p || !pdwExitCode) return FALSE;
  std::lock_guard<std::mutex> lk(p->m);
  *pdwExitCode = p->dwExitCode;
  return TRUE;
}

BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode) {
  PROCESS_OBJECT_def* p = ML_ProcessFromHandle(hProcess);
  if (!p) return FALSE;
  std::lock_guard<std::mutex> lk(p->m);
  if (p->flDone) {
    // Once flDone is set the pid has been reaped, and the system may have given it to another
    // process.
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (kill(p->pid, SIGKILL) != 0) {
    PLAT_SetLastErrorFromErrno();
    return FALSE;
  }
  // The mutex is held from the kill to here, so Reap cannot record the end before the code is
  // stored.
  p->flTerminated = true;
  p->dwTerminateCode = uExitCode;
  return TRUE;
}

BOOL PROC_S_SignalProcessGroup(HANDLE hProcess, int iSignal) {
  PROCESS_OBJECT_def* p = ML_ProcessFromHandle(hProcess);
  if (!p) return FALSE;
  // The group keeps its id while any member lives, so the id cannot name
  // another group meanwhile.
  std::lock_guard<std::mutex> lk(p->m);
  if (killpg(p->pid, iSignal) != 0) {
    PLAT_SetLastErrorFromErrno();
    return FALSE;
  }
  return TRUE;
}

BOOL PROC_S_TerminateProcessGroup(HANDLE hProcess, UINT uExitCode) {
  PROCESS_OBJECT_def* p = ML_ProcessFromHandle(hProcess);
  if (!p) return FALSE;
  std::lock_guard<std::mutex> lk(p->m);
  // Sent before flDone is tested, so members that outlived the leader are killed even though the
  // call then returns FALSE.
  int rc = killpg(p->pid, SIGKILL);
  if (p->flDone) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (rc != 0) {
    PLAT_SetLastErrorFromErrno();
    return FALSE;
  }
  p->flTerminated = true;
  p->dwTerminateCode = uExitCode;
  return TRUE;
}

DWORD GetProcessId(HANDLE hProcess) {
  PROCESS_OBJECT_def* p = ML_ProcessFromHandle(hProcess);
  return p ? static_cast<DWORD>(p->pid) : 0;
}
