// The service control manager, stop signals, console, thread message queues,
// single-instance lock and detached starts (ServiceManager.h).
#include "platform/ServiceManager.h"

#include "platform/LastError.h"
#include "platform/Process.h"
#include "platform/Root.h"

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// ------------------------------------------------------------ handles

enum class Kind { Manager, Service };

// Serves for both the manager and a service; eKind tells them apart, and sName is filled only for
// a service. dwAccess keeps the rights asked for at opening, which DeleteService checks.
struct SVCMGR_HANDLE_def : PLAT_OBJECT_def {
  Kind eKind = Kind::Manager;
  std::string sName;  // the service name
  DWORD dwAccess = 0;
};

// The flock belongs to the open file, so closing the descriptor releases the instance lock.
// Setting iFd to -1 makes a second Close do nothing.
struct SVCMGR_LOCK_def : PLAT_OBJECT_def {
  int iFd = -1;
  BOOL Close() override {
    if (iFd >= 0) close(iFd);
    iFd = -1;
    return TRUE;
  }
};

// The cast turns away handles of other object types, and the kind check a manager handle where a
// service is needed. On null the last error is already set.
SVCMGR_HANDLE_def* HandleOf(SC_HANDLE h, Kind kind) {
  auto* p = dynamic_cast<SVCMGR_HANDLE_def*>(PLAT_ObjectFromHandle(h));
  if (!p || p->eKind != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return p;
}

// ------------------------------------------------------------ process state

std::mutex g_lock;
std::vector<std::string> g_commandLine;  // as the process was started
bool g_prepared = false;
// When set, it takes the stop signals alone and the console routines are not asked.
LPHANDLER_FUNCTION g_pfnControlHandler = nullptr;
std::vector<PHANDLER_ROUTINE> g_consoleRoutines;
bool g_ignoreConsoleStop = false;
DWORD g_dwReportedState = SERVICE_STOPPED;
// The record file stays open and locked while the process lives; that lock, not the file's
// existence, shows other processes that the service runs.
int g_iPidFd = -1;

std::string UnitFolder() { return std::string(PLAT_S_GetRoot()) + "/" + SVCMGR_UNIT_FOLDER; }

// Gives an empty text when the name is empty or its unit name does not fit; callers test for that.
std::string UnitOf(const std::string& service) {
  char unit[SVCMGR_NAME_SIZE + 16];
  if (!SVCMGR_S_UnitName(service.c_str(), unit, sizeof unit)) return "";
  return unit;
}

std::string PidFileOf(const std::string& service) {
  std::string unit = UnitOf(service);
  return UnitFolder() + "/" + unit.substr(0, unit.size() - strlen(SVCMGR_UNIT_SUFFIX)) + SVCMGR_PID_SUFFIX;
}

// One word of a systemd command line: quoted when it needs it; "%" and "$"
// doubled so that systemd takes them literally.
std::string SystemdWord(const std::string& s) {
  std::string body;
  // An empty argument must be written as a pair of quotes, or it would vanish from the command
  // line.
  bool quote = s.empty();
  for (char c : s) {
    if (c == '%' || c == '$') body += c;
    // Inside the quotes a backslash or quote needs a backslash before it: C:\x becomes "C:\\x",
    // with the quotes.
    if (c == '"' || c == '\\') {
      body += '\\';
      quote = true;
    }
    if (c == ' ' || c == '\t' || c == ';' || c == '\'') quote = true;
    body += c;
  }
  return quote ? "\"" + body + "\"" : body;
}

// One word for /bin/sh.
std::string ShellWord(const std::string& s) {
  // The shell interprets nothing inside single quotes. A single quote in the text closes them, is
  // written escaped, and opens them again: it's becomes 'it'\''s'.
  std::string r = "'";
  for (char c : s) {
    if (c == '\'')
      r += "'\\''";
    else
      r += c;
  }
  return r + "'";
}

std::string ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  // readlink does not terminate its result; the size passed above left one byte for this.
  buf[n] = 0;
  return buf;
}

bool WriteFileAtomically(const std::string& path, const std::string& data) {
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // A short write counts as a failure. The data is synced before the rename so that the final name
  // cannot end up on an incomplete file.
  bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) && fsync(fd) == 0;
  // close stands first in the condition so that it runs even when the write failed.
  ok = close(fd) == 0 && ok;
  if (ok && rename(tmp.c_str(), path.c_str()) == 0) return true;
  unlink(tmp.c_str());
  return false;
}

// ------------------------------------------------------------ signals

void OnStopSignal(int sig) {
  LPHANDLER_FUNCTION handler;
  std::vector<PHANDLER_ROUTINE> routines;
  bool ignore;
  {
    // The handlers are copied under the lock and called without it, since they may call
    // SetServiceStatus or SetConsoleCtrlHandler, which take g_lock themselves. This runs on the
    // watcher's thread and not in a signal handler, so locking and allocating are allowed.
    std::lock_guard<std::mutex> g(g_lock);
    handler = g_pfnControlHandler;
    routines = g_consoleRoutines;
    ignore = g_ignoreConsoleStop;
  }
  if (handler) {
    handler(SERVICE_CONTROL_STOP);
    return;
  }
  DWORD event = sig == SIGINT ? CTRL_C_EVENT : CTRL_CLOSE_EVENT;
  // The routine added last is asked first, and the first one that returns nonzero ends the search.
  for (auto it = routines.rbegin(); it != routines.rend(); ++it)
    if ((*it)(event)) return;
  // The ignore switch covers only Ctrl+C; SIGTERM still ends the process.
  if (ignore && sig == SIGINT) return;
  // Nobody takes it: the signal ends the process as it would have.
  SVCMGR_S_RestoreConsole();
  // The default action is put back and the signal unblocked in this thread, the one raise delivers
  // to. The process then ends by the signal, and its parent sees that as the cause.
  signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
}

// sigwait needs the signals blocked in the process's threads, which SVCMGR_S_PrepareProcess
// arranges before starting this one. Signals are handled one after another: the next waits until
// the handlers of the last return.
void SignalWatcher(sigset_t set) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) OnStopSignal(sig);
  }
}

// ------------------------------------------------------------ console

std::mutex g_consoleLock;
bool g_consoleRaw = false;
// Holds the user's terminal mode and is meaningful only while g_consoleRaw is true.
struct termios g_savedTerminal;

// Whether the keyboard is this process's: stdin is a terminal and the process
// is in its foreground process group. A process in the background that reads
// the terminal or changes its mode is stopped by the kernel (SIGTTIN,
// SIGTTOU), so it leaves the terminal alone.
bool ConsoleInForeground() { return isatty(STDIN_FILENO) && tcgetpgrp(STDIN_FILENO) == getpgrp(); }

void ConsoleRaw() {
  std::lock_guard<std::mutex> g(g_consoleLock);
  // A second call must stop here, or the raw mode would be saved as the one to restore.
  if (g_consoleRaw || !ConsoleInForeground()) return;
  if (tcgetattr(STDIN_FILENO, &g_savedTerminal) != 0) return;
  struct termios t = g_savedTerminal;
  // Without ICANON keys arrive at once instead of after Enter, and without ECHO they are not
  // shown. ISIG is left alone, so Ctrl+C still raises SIGINT.
  t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &t) != 0) return;
  g_consoleRaw = true;
  static bool registered = false;
  // Raw mode can be entered again after a restore, but the exit hook is needed only once.
  if (!registered) {
    registered = true;
    atexit(SVCMGR_S_RestoreConsole);
  }
}

// ------------------------------------------------------------ message queues

struct MessageQueue {
  std::mutex m;
  std::condition_variable cv;
  std::deque<MSG> messages;
};

std::mutex g_queuesLock;
// Since no queue is deleted, the pointer from QueueOf stays valid after g_queuesLock is released.
std::map<DWORD, MessageQueue*> g_queues;  // queues live for the whole process

MessageQueue* QueueOf(DWORD tid) {
  std::lock_guard<std::mutex> g(g_queuesLock);
  auto it = g_queues.find(tid);
  return it == g_queues.end() ? nullptr : it->second;
}

}  // namespace

// ------------------------------------------------------------ the process

int SVCMGR_S_PrepareProcess(int argc, char** argv) {
  std::lock_guard<std::mutex> g(g_lock);
  // A repeated call changes nothing: the first command line stays and no second watcher starts.
  if (g_prepared) return 1;
  g_commandLine.clear();
  for (int i = 0; i < argc; ++i) g_commandLine.emplace_back(argv[i] ? argv[i] : "");
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Threads inherit the mask of the one that creates them, so call this before other threads
  // start. A thread with these signals unblocked could receive them, and the default action would
  // end the process.
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return 0;
  try {
    std::thread(SignalWatcher, set).detach();
  } catch (...) {
    // Without a watcher nobody would take the blocked signals, so they get their usual effect
    // back.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return 0;
  }
  g_prepared = true;
  return 1;
}

int SVCMGR_S_UnitName(const char* pszServiceName, char* pszOut, size_t dwSize) {
  if (!pszServiceName || !*pszServiceName || !pszOut || !dwSize) return 0;
  std::string unit;
  for (const char* p = pszServiceName; *p; ++p) {
    char c = *p;
    if (c >= 'A' && c <= 'Z') {
      // A capital gets a hyphen before it unless it opens the name or follows another capital:
      // "BackupServer" gives "backup-server" and "ABCServer" gives "abcserver", each followed by
      // the suffix.
      if (p != pszServiceName && !(p[-1] >= 'A' && p[-1] <= 'Z')) unit += '-';
      c = static_cast<char>(c - 'A' + 'a');
    } else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')) {
      // A slash is replaced here too, so the unit name stays a single file name inside the unit
      // folder.
      c = '_';
    }
    unit += c;
  }
  unit += SVCMGR_UNIT_SUFFIX;
  // A name that does not fit is refused, not cut, because a cut one could belong to another
  // service.
  if (unit.size() + 1 > dwSize) return 0;
  memcpy(pszOut, unit.c_str(), unit.size() + 1);
  return 1;
}

int SVCMGR_S_UnitFolder(char* pszOut, size_t dwSize) {
  std::string f = UnitFolder();
  if (!pszOut || f.size() + 1 > dwSize) return 0;
  memcpy(pszOut, f.c_str(), f.size() + 1);
  return 1;
}

int SVCMGR_S_GetStartCommand(const char* pszServiceName, BOOL bAsService, char* pszOut, size_t dwSize) {
  if (!pszServiceName || !pszOut || !dwSize) return 0;
  std::string cmd;
  if (bAsService) {
    cmd = "systemctl start " + ShellWord(UnitOf(pszServiceName));
  } else {
    std::vector<std::string> args;
    {
      std::lock_guard<std::mutex> g(g_lock);
      args = g_commandLine;
    }
    std::string exe = ExecutablePath();
    if (args.empty()) args.push_back(exe);
    // The program's real path replaces the first word, which may be relative to a folder or PATH
    // that differs when the command runs.
    if (!exe.empty()) args[0] = exe;
    for (size_t i = 0; i < args.size(); ++i) cmd += (i ? " " : "") + ShellWord(args[i]);
    // Runs in the background with its streams on /dev/null, so the script neither waits for the
    // server nor passes its own streams on.
    cmd += " </dev/null >/dev/null 2>&1 &";
  }
  if (cmd.size() + 1 > dwSize) return 0;
  memcpy(pszOut, cmd.c_str(), cmd.size() + 1);
  return 1;
}

int SVCMGR_S_StartDetached(const char* pszScriptPath) {
  if (!pszScriptPath || !*pszScriptPath) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::vector<std::string> env = PROC_S_Environment();
  std::vector<char*> envp;
  // envp points into the strings of env, which must stay unchanged until posix_spawn returns.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string shell = "/bin/sh", script = pszScriptPath;
  char* argv[] = {shell.data(), script.data(), nullptr};

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  // The child would inherit the blocked SIGTERM and SIGINT of this process and could not be
  // stopped by them. An empty mask and default actions undo that, and the session of its own
  // detaches it from this terminal.
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd ? O_WRONLY : O_RDONLY, 0);
  // Keeps the script from holding on to the server's files and sockets after the server ends.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = -1;
  // posix_spawn returns its error number instead of setting errno. Success means that the shell
  // was started, not that the script succeeded.
  int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    SetLastError(PLAT_ErrorFromErrno(rc));
    return 0;
  }
  return 1;
}

// ------------------------------------------------------------ instance lock

DWORD SVCMGR_S_CreateInstanceLock(const char* pszName, HANDLE* phLock) {
  if (!pszName || !*pszName || !phLock || strchr(pszName, '/')) return ERROR_INVALID_PARAMETER;
  *phLock = nullptr;
  std::string path = std::string(PLAT_S_GetRoot()) + "/" + pszName + ".lock";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return PLAT_ErrorFromErrno(errno);
  // Does not wait: a lock held elsewhere means another instance runs. The kernel drops the lock
  // when its process ends, so a file left behind does not block the next start.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    close(fd);
    return e == EWOULDBLOCK ? static_cast<DWORD>(ERROR_ALREADY_EXISTS) : PLAT_ErrorFromErrno(e);
  }
  char pid[32];
  int n = snprintf(pid, sizeof pid, "%d\n", static_cast<int>(getpid()));
  if (ftruncate(fd, 0) != 0 || write(fd, pid, static_cast<size_t>(n)) != n) {
    // The lock holds all the same; the owner's number is only informative.
  }
  auto* lock = new SVCMGR_LOCK_def();
  lock->iFd = fd;
  *phLock = lock;
  return ERROR_SUCCESS;
}

// ------------------------------------------------------------ service manager

SC_HANDLE OpenSCManagerA(const char* pszMachine, const char* pszDatabase, DWORD dwAccess) {
  if (pszMachine && *pszMachine) {
    SetLastError(ERROR_ACCESS_DENIED);  // only this machine's services
    return nullptr;
  }
  (void)pszDatabase;
  auto* h = new SVCMGR_HANDLE_def();
  h->eKind = Kind::Manager;
  h->dwAccess = dwAccess;
  return h;
}

SC_HANDLE CreateServiceA(SC_HANDLE hManager, const char* pszServiceName, const char* pszDisplayName, DWORD dwAccess,
                         DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl, const char* pszBinaryPath,
                         const char* pszLoadOrderGroup, DWORD* pdwTagId, const char* pszDependencies,
                         const char* pszAccount, const char* pszPassword) {
  (void)pszLoadOrderGroup;
  (void)pszPassword;
  if (!HandleOf(hManager, Kind::Manager)) return nullptr;
  if (pdwTagId) *pdwTagId = 0;
  std::string unit = pszServiceName ? UnitOf(pszServiceName) : "";
  if (unit.empty() || !pszBinaryPath || !*pszBinaryPath) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string folder = UnitFolder(), path = folder + "/" + unit;
  struct stat st;
  // The unit file itself is the record that a service exists; OpenServiceA tests for the same
  // file.
  if (stat(path.c_str(), &st) == 0) {
    SetLastError(ERROR_SERVICE_EXISTS);
    return nullptr;
  }
  // The command line is split into arguments and each is quoted anew, because systemd's quoting
  // rules are not those of the server's command lines.
  std::vector<std::string> args = PROC_S_ParseCommandLine(pszBinaryPath);
  std::string exec;
  for (size_t i = 0; i < args.size(); ++i) exec += (i ? " " : "") + SystemdWord(args[i]);
  std::string deps;
  // The dependencies are NUL-terminated names closed by an empty one; "a" and "b" become "a b". A
  // null pointer gives an empty list.
  for (const char* d = pszDependencies; d && *d; d += strlen(d) + 1) deps += (deps.empty() ? "" : " ") + std::string(d);
  const char* display = pszDisplayName && *pszDisplayName ? pszDisplayName : pszServiceName;
  const char* start = dwStartType == SERVICE_AUTO_START  ? "auto"
                      : dwStartType == SERVICE_DISABLED ? "disabled"
                                                         : "demand";
  std::string text;
  text += "# The unit of the service " + std::string(pszServiceName) + ", written by its -Service switch and removed\n";
  text += "# by -UnregServer. Link it into systemd to run the service there.\n";
  text += "[Unit]\nDescription=" + std::string(display) + "\n";
  text += "Wants=network-online.target\nAfter=network-online.target\n\n";
  // With Type=notify systemd takes the service as started only when it reports READY=1, the kind
  // of message SVCMGR_S_Notify sends.
  text += "[Service]\nType=notify\nExecStart=" + exec + "\n";
  // Start-up waits as long as the adapters or the free space ask for.
  text += "TimeoutStartSec=infinity\n";
  // The restart script the server starts before it ends must outlive it.
  text += "KillMode=process\n";
  // Only a failure is restarted: the watchdog's exit, or a restart road
  // that failed (a completed one ends with 0 once its script runs).
  text += "Restart=on-failure\n\n";
  text += "[Install]\nWantedBy=multi-user.target\n\n";
  // systemd ignores sections whose names begin with "X-". This one keeps the values given at
  // creation; the start type, for instance, is only recorded here and enables nothing.
  text += "[X-ServiceManager]\nServiceName=" + std::string(pszServiceName) + "\n";
  text += "DisplayName=" + std::string(display) + "\n";
  text += "ServiceType=" + std::to_string(dwServiceType) + "\n";
  text += "StartType=" + std::string(start) + "\n";
  text += "ErrorControl=" + std::string(dwErrorControl == SERVICE_ERROR_IGNORE ? "ignore" : "normal") + "\n";
  text += "Dependencies=" + deps + "\n";
  text += "Account=" + std::string(pszAccount && *pszAccount ? pszAccount : "LocalSystem") + "\n";
  mkdir(folder.c_str(), 0755);
  if (!WriteFileAtomically(path, text)) {
    PLAT_SetLastErrorFromErrno();
    rmdir(folder.c_str());  // only when it is empty
    return nullptr;
  }
  auto* h = new SVCMGR_HANDLE_def();
  h->eKind = Kind::Service;
  h->sName = pszServiceName;
  h->dwAccess = dwAccess;
  return h;
}

SC_HANDLE OpenServiceA(SC_HANDLE hManager, const char* pszServiceName, DWORD dwAccess) {
  if (!HandleOf(hManager, Kind::Manager)) return nullptr;
  std::string unit = pszServiceName ? UnitOf(pszServiceName) : "";
  struct stat st;
  if (unit.empty() || stat((UnitFolder() + "/" + unit).c_str(), &st) != 0) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  auto* h = new SVCMGR_HANDLE_def();
  h->eKind = Kind::Service;
  h->sName = pszServiceName;
  h->dwAccess = dwAccess;
  return h;
}

BOOL DeleteService(SC_HANDLE hService) {
  SVCMGR_HANDLE_def* h = HandleOf(hService, Kind::Service);
  if (!h) return FALSE;
  // The right must have been asked for when the handle was opened, either as DELETE or as full
  // access.
  if (!(h->dwAccess & DELETE) && h->dwAccess != SERVICE_ALL_ACCESS) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  std::string folder = UnitFolder();
  if (unlink((folder + "/" + UnitOf(h->sName)).c_str()) != 0) {
    PLAT_SetLastErrorFromErrno();
    return FALSE;
  }
  // A running record left by an ended service goes with its unit.
  std::string pidFile = PidFileOf(h->sName);
  int fd = open(pidFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    // Getting the lock proves that no running service holds the record, so it is stale and can go.
    // The record of a running service stays.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) unlink(pidFile.c_str());
    close(fd);
  }
  rmdir(folder.c_str());  // only when it is empty
  return TRUE;
}

// Only the stop control is carried out. It becomes a SIGTERM to the recorded process, where the
// signal watcher passes it to the registered control handler as SERVICE_CONTROL_STOP.
BOOL ControlService(SC_HANDLE hService, DWORD dwControl, SERVICE_STATUS* psStatus) {
  SVCMGR_HANDLE_def* h = HandleOf(hService, Kind::Service);
  if (!h) return FALSE;
  if (psStatus) memset(psStatus, 0, sizeof *psStatus);
  if (dwControl != SERVICE_CONTROL_STOP) {
    SetLastError(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    return FALSE;
  }
  int fd = open(PidFileOf(h->sName).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SetLastError(ERROR_SERVICE_NOT_ACTIVE);
    return FALSE;
  }
  char text[32] = "";
  // Getting the shared lock means that no service holds the file, so its number is stale and -1
  // leads to "not active". Only a number under a held lock is read and used.
  ssize_t n = flock(fd, LOCK_SH | LOCK_NB) == 0 ? -1 : read(fd, text, sizeof text - 1);
  close(fd);
  long pid = n > 0 ? strtol(text, nullptr, 10) : 0;
  // 0 and negative numbers would make kill address whole groups of processes, and 1 is the init
  // process.
  if (pid <= 1 || kill(static_cast<pid_t>(pid), SIGTERM) != 0) {
    SetLastError(ERROR_SERVICE_NOT_ACTIVE);
    return FALSE;
  }
  if (psStatus) {
    psStatus->dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    // The signal has only been sent; the service may still be running when this returns.
    psStatus->dwCurrentState = SERVICE_STOP_PENDING;
  }
  return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE hHandle) {
  if (!dynamic_cast<SVCMGR_HANDLE_def*>(PLAT_ObjectFromHandle(hHandle))) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return CloseHandle(hHandle);
}

// ------------------------------------------------------------ service process

BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* psTable) {
  if (!psTable || !psTable[0].lpServiceName || !psTable[0].lpServiceProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const char* invocation = getenv(SVCMGR_INVOCATION_VARIABLE);
  // Without the variable the caller gets the error Windows gives a program that was not started as
  // a service, and it can then run another way.
  if (!invocation || !*invocation) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return FALSE;
  }
  // An own-process service: its one service main runs here.
  std::string name = psTable[0].lpServiceName;
  char* argv[] = {name.data(), nullptr};
  // Returns only when the service main does; further entries of the table are not started.
  psTable[0].lpServiceProc(1, argv);
  return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(const char* pszServiceName, LPHANDLER_FUNCTION pfnHandler) {
  if (!pszServiceName || !*pszServiceName || !pfnHandler) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard<std::mutex> g(g_lock);
  g_pfnControlHandler = pfnHandler;
  // The running record through which a stop control finds this process.
  if (g_iPidFd < 0) {
    int fd = open(PidFileOf(pszServiceName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // The lock is kept for the life of the process, and ControlService relies on it. If the record
    // cannot be opened or locked, the handler stays registered all the same.
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) {
      char pid[32];
      int n = snprintf(pid, sizeof pid, "%d\n", static_cast<int>(getpid()));
      if (ftruncate(fd, 0) == 0 && write(fd, pid, static_cast<size_t>(n)) == n) {
      }
      g_iPidFd = fd;
    } else if (fd >= 0) {
      close(fd);
    }
  }
  // Only the address matters: it is a non-null handle for SetServiceStatus, which looks no
  // further.
  static int s_statusHandle;
  return &s_statusHandle;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hStatus, const SERVICE_STATUS* psStatus) {
  if (!hStatus || !psStatus) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_dwReportedState = psStatus->dwCurrentState;
  }
  // Sent after g_lock is released. Other states are only stored for SVCMGR_S_GetReportedState.
  if (psStatus->dwCurrentState == SERVICE_STOP_PENDING) SVCMGR_S_Notify("STOPPING=1");
  return TRUE;
}

int SVCMGR_S_Notify(const char* pszState) {
  if (!pszState || !*pszState) return 0;
  // sd_notify returns 0 when no notification socket is set, as in a console run, so that gives 0
  // here just as an error does.
  return sd_notify(0, pszState) > 0 ? 1 : 0;
}

DWORD SVCMGR_S_GetReportedState(void) {
  std::lock_guard<std::mutex> g(g_lock);
  return g_dwReportedState;
}

// ------------------------------------------------------------ console

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE pfnRoutine, BOOL bAdd) {
  std::lock_guard<std::mutex> g(g_lock);
  // As on Windows, a null routine does not register anything but switches the ignoring of Ctrl+C
  // on or off.
  if (!pfnRoutine) {
    g_ignoreConsoleStop = bAdd != 0;
    return TRUE;
  }
  if (bAdd) {
    g_consoleRoutines.push_back(pfnRoutine);
    return TRUE;
  }
  // A routine added twice is in the list twice; one removal takes out the older entry.
  for (auto it = g_consoleRoutines.begin(); it != g_consoleRoutines.end(); ++it)
    if (*it == pfnRoutine) {
      g_consoleRoutines.erase(it);
      return TRUE;
    }
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

int SVCMGR_S_IsConsoleInteractive(void) { return isatty(STDIN_FILENO) ? 1 : 0; }

int _kbhit(void) {
  if (!ConsoleInForeground()) return 0;
  // Raw mode must come first: in line mode poll would report a key only after Enter. The poll
  // itself does not wait.
  ConsoleRaw();
  struct pollfd p = {STDIN_FILENO, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) ? 1 : 0;
}

// Waits for a key and returns its byte, 0 to 255. -1 means the process is in the background or the
// input has ended or failed.
int _getch(void) {
  if (!ConsoleInForeground()) return -1;
  ConsoleRaw();
  unsigned char c = 0;
  return read(STDIN_FILENO, &c, 1) == 1 ? c : -1;
}

void SVCMGR_S_RestoreConsole(void) {
  std::lock_guard<std::mutex> g(g_consoleLock);
  if (!g_consoleRaw) return;
  // Moved to the background since: the shell restores the terminal itself.
  if (ConsoleInForeground()) tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTerminal);
  // Cleared even when the terminal was left alone, so that the next key request saves the mode
  // anew and sets it again.
  g_consoleRaw = false;
}

void SVCMGR_S_ClearConsole(void) {
  // Moves the cursor home and clears the screen; skipped for a file or pipe, which would only
  // collect the control bytes.
  if (isatty(STDOUT_FILENO)) fputs("\033[H\033[2J", stdout);
  fflush(stdout);
}

int MessageBoxA(HWND hWnd, const char* pszText, const char* pszCaption, UINT uType) {
  (void)hWnd;
  (void)uType;
  // Nobody is asked: the text goes to the error output and the call returns 1 (IDOK) at once.
  fprintf(stderr, "%s: %s\n", pszCaption ? pszCaption : "", pszText ? pszText : "");
  fflush(stderr);
  return 1;
}

// ------------------------------------------------------------ message queues

void SVCMGR_S_CreateMessageQueue(void) {
  DWORD tid = GetCurrentThreadId();
  std::lock_guard<std::mutex> g(g_queuesLock);
  // Calling it again keeps the queue and its messages. A thread must have done this, or called
  // GetMessageA, before others can post to it.
  if (!g_queues.count(tid)) g_queues[tid] = new MessageQueue();
}

BOOL PostThreadMessageA(DWORD dwThreadId, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  MessageQueue* q = QueueOf(dwThreadId);
  if (!q) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> g(q->m);
    q->messages.push_back(MSG{nullptr, uMsg, wParam, lParam, GetTickCount()});
  }
  q->cv.notify_all();
  return TRUE;
}

BOOL GetMessageA(MSG* psMsg, HWND hWnd, UINT uMin, UINT uMax) {
  (void)hWnd;
  (void)uMin;
  (void)uMax;
  SVCMGR_S_CreateMessageQueue();
  MessageQueue* q = QueueOf(GetCurrentThreadId());
  if (!q || !psMsg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  std::unique_lock<std::mutex> lk(q->m);
  // The condition is tested before waiting, so a message posted earlier is not missed, and again
  // after each wake-up.
  q->cv.wait(lk, [q] { return !q->messages.empty(); });
  *psMsg = q->messages.front();
  q->messages.pop_front();
  // WM_QUIT gives 0, which ends the usual message loop; the message is still copied out for its
  // parameters.
  return psMsg->message == WM_QUIT ? 0 : 1;
}

LPARAM DispatchMessageA(const MSG* psMsg) {
  (void)psMsg;
  // There are no windows to deliver to; the call exists so that an ordinary message loop can stay
  // as it is.
  return 0;
}
