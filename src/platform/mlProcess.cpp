// Process, module and synchronisation-object calls of the portable layer.
#include "platform/KernelObjects.h"
#include "platform/LastError.h"
#include "platform/Process.h"
#include "platform/Root.h"
#include "platform/mlInternal.h"
#include "platform/mlLogger.h"
#include "platform/mlWin.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

// Processes

// Whether a program name is a path (and so goes through the path map).
static bool ML_IsPath(const std::string& s) {
  // A slash of either kind or a drive colon, as in "c:tool", marks a path; a bare name such as
  // "ls" is left as it is.
  return s.find_first_of("\\/") != std::string::npos || (s.size() >= 2 && s[1] == ':');
}

// Builds the argument vector from the command line, or from the application name when there is
// none, then maps the paths, brings a UTF-16 environment to UTF-8 and hands the start to
// PROC_S_Spawn. The security attributes and the inherit flag are ignored. pInfo is filled only on
// success.
BOOL ml_CreateProcess(const char* pszApplication, char* pszCommandLine, SECURITY_ATTRIBUTES*, SECURITY_ATTRIBUTES*,
                      BOOL, DWORD dwCreationFlags, void* pEnvironment, const char* pszCurrentDirectory,
                      STARTUPINFOA* pStartup, PROCESS_INFORMATION* pInfo) {
  if ((pszApplication && !ML_ArgFits(pszApplication)) || (pszCommandLine && !ML_ArgFits(pszCommandLine)) ||
      (pszCurrentDirectory && !ML_ArgFits(pszCurrentDirectory))) {
    ML_LOG_CONVERT_FAIL("ml_CreateProcess");
    return FALSE;
  }
  if (!pInfo || (!pszApplication && !pszCommandLine)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<std::string> argv = PROC_S_ParseCommandLine(pszCommandLine ? pszCommandLine : pszApplication);
  if (argv.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // An application name takes precedence over the first word of the command line.
  std::string program = pszApplication ? pszApplication : argv[0];
  if (ML_IsPath(program)) {
    ML_PATH_def path;
    if (ML_Path(program.c_str(), &path) != 1) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return FALSE;
    }
    program = path.sz;
  }
  // The child is given the program as resolved here, not the first word as the caller wrote it.
  argv[0] = program;
  ML_PATH_def cwd;
  if (pszCurrentDirectory && ML_Path(pszCurrentDirectory, &cwd) != 1) return FALSE;

  std::string envBlock;
  // Points into envBlock or into the caller's own block, so both must stay alive until the spawn;
  // null when the caller gave no block.
  const char* env = nullptr;
  if (pEnvironment && (dwCreationFlags & CREATE_UNICODE_ENVIRONMENT)) {
    // A UTF-16 block: each entry to UTF-8.
    for (const WCHAR* w = static_cast<const WCHAR*>(pEnvironment); *w; w += ml_wcslen(w) + 1) {
      DWORD err;
      size_t n = ml_wcslen(w);
      // The first call has no output buffer and only measures; a negative result means the entry
      // cannot be converted. The second call fills exactly the measured bytes.
      long len = ML_Utf16To8(w, n, nullptr, 0, &err);
      if (len < 0) {
        SetLastError(ERROR_BAD_ENVIRONMENT);
        return FALSE;
      }
      std::string e(static_cast<size_t>(len), '\0');
      ML_Utf16To8(w, n, e.data(), e.size(), &err);
      envBlock += e;
      envBlock += '\0';
    }
    // An empty entry ends the block: A=1 and B=2 become "A=1\0B=2\0\0".
    envBlock += '\0';
    env = envBlock.data();
  } else if (pEnvironment) {
    env = static_cast<const char*>(pEnvironment);
  }

  // Only the standard handles of the start-up record reach the child.
  int fds[3] = {-1, -1, -1};
  int devNull = -1;
  if (pStartup && (pStartup->dwFlags & STARTF_USESTDHANDLES)) {
    HANDLE hs[3] = {pStartup->hStdInput, pStartup->hStdOutput, pStartup->hStdError};
    for (int i = 0; i < 3; ++i) {
      fds[i] = PLAT_FdFromHandle(hs[i]);
      // A handle without a descriptor gets /dev/null, opened on first need and shared by the other
      // streams. Without STARTF_USESTDHANDLES all three entries stay -1.
      if (fds[i] < 0) {
        if (devNull < 0) devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
        fds[i] = devNull;
      }
    }
  }
  DWORD pid = 0;
  HANDLE h = PROC_S_Spawn(argv, env, pszCurrentDirectory ? cwd.sz : nullptr, fds,
                          (dwCreationFlags & CREATE_NEW_PROCESS_GROUP) != 0, &pid);
  // Closed before the result is checked, so that a failed start does not leak the descriptor.
  if (devNull >= 0) close(devNull);
  if (!h) return FALSE;
  // The same object is handed out as process and as thread handle. Win32 callers close both, so
  // each needs its own reference.
  PLAT_AddRef(static_cast<PLAT_OBJECT_def*>(h));
  pInfo->hProcess = h;
  pInfo->hThread = h;
  pInfo->dwProcessId = pid;
  // On Linux the first thread of a process has the process id as its thread id.
  pInfo->dwThreadId = pid;
  return TRUE;
}

int ml_system(const char* pszCommand) {
  if (!pszCommand) return 1;  // a command interpreter is there
  if (!ML_ArgFits(pszCommand)) {
    ML_LOG_CONVERT_FAIL("ml_system");
    return -1;
  }
  return PROC_S_System(pszCommand);
}

// Modules

HMODULE ml_LoadLibrary(const char* pszPath) {
  ML_PATH_def path;
  int r = ML_Path(pszPath, &path);
  // ML_Path has three outcomes here: 1 is a usable path, 0 is a conversion failure and is logged,
  // and a negative value fails without a log entry.
  if (r == 0) {
    ML_LOG_CONVERT_FAIL("ml_LoadLibrary");
    return nullptr;
  }
  if (r < 0) return nullptr;
  // RTLD_NOW resolves the symbols during the load, so an unresolved one makes this call fail
  // instead of a later one.
  void* h = dlopen(path.sz, RTLD_NOW);
  if (!h) SetLastError(ERROR_MOD_NOT_FOUND);
  return h;
}

HMODULE ml_GetModuleHandle(const char* pszName) {
  // dlopen with a null name gives the handle of the main program.
  if (!pszName) return dlopen(nullptr, RTLD_NOW);
  if (!ML_ArgFits(pszName)) {
    ML_LOG_CONVERT_FAIL("ml_GetModuleHandle");
    return nullptr;
  }
  // RTLD_NOLOAD finds only an object that is already in the process and loads nothing new.
  void* h = dlopen(pszName, RTLD_NOW | RTLD_NOLOAD);
  if (!h) SetLastError(ERROR_MOD_NOT_FOUND);
  return h;
}

void* ml_GetProcAddress(HMODULE hModule, const char* pszName) {
  if (!hModule || !pszName) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  void* p = dlsym(hModule, pszName);
  // A symbol whose address is null is reported as not found too.
  if (!p) SetLastError(ERROR_PROC_NOT_FOUND);
  return p;
}

// The file of a module: the program for none, else the loaded object's path.
static bool ML_ModulePath(HANDLE hProcess, HMODULE hModule, std::string* out) {
  if (hModule) {
    struct link_map* lm = nullptr;
    // The main program has an empty name in its link map, so its handle falls through to the /proc
    // link below.
    if (dlinfo(hModule, RTLD_DI_LINKMAP, &lm) == 0 && lm && lm->l_name && *lm->l_name) {
      *out = lm->l_name;
      return true;
    }
  }
  std::string link = "/proc/self/exe";
  // Without a process handle the link of the calling process is read; a process with id 42 gives
  // "/proc/42/exe".
  if (hProcess) {
    DWORD pid = GetProcessId(hProcess);
    if (!pid) return false;
    link = "/proc/" + std::to_string(pid) + "/exe";
  }
  char buf[PATH_MAX];
  // readlink writes no terminator, so the returned length decides where the path ends.
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n < 0) {
    PLAT_SetLastErrorFromErrno();
    return false;
  }
  out->assign(buf, static_cast<size_t>(n));
  return true;
}

DWORD ml_GetModuleFileName(HMODULE hModule, char* pszBuffer, DWORD dwSize) {
  std::string path;
  if (!ML_ModulePath(nullptr, hModule, &path)) return 0;
  // Two limits apply: the path must keep within ML_RETURN_BUFFER_UNITS and must also fit the
  // caller's buffer. Either failure returns 0 with ERROR_INSUFFICIENT_BUFFER; success returns the
  // bytes without the terminator.
  if (!ML_ArgFits(path.c_str(), ML_RETURN_BUFFER_UNITS) || !ML_CopyOut(path.c_str(), path.size(), pszBuffer, dwSize)) {
    ML_LOG_CONVERT_FAIL("ml_GetModuleFileName");
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  return static_cast<DWORD>(path.size());
}

DWORD ml_GetModuleFileNameEx(HANDLE hProcess, HMODULE hModule, char* pszBuffer, DWORD dwSize) {
  std::string path;
  if (!ML_ModulePath(hProcess, hModule, &path)) return 0;
  // A null buffer skips the copy, so the call then only reports the path's length in bytes.
  if (!ML_ArgFits(path.c_str(), 520) || (pszBuffer && !ML_CopyOut(path.c_str(), path.size(), pszBuffer, dwSize))) {
    ML_LOG_CONVERT_FAIL("ml_GetModuleFileNameEx");
    return 0;
  }
  return static_cast<DWORD>(path.size());
}

DWORD ml_GetModuleBaseName(HANDLE hProcess, HMODULE hModule, char* pszBuffer, DWORD dwSize) {
  std::string path;
  if (!ML_ModulePath(hProcess, hModule, &path)) return 0;
  // "/usr/bin/app" gives "app". Without a slash, rfind returns npos, npos + 1 wraps to 0 and the
  // whole text is kept.
  std::string base = path.substr(path.rfind('/') + 1);
  DWORD err;
  long units = ML_Utf8To16(base.data(), base.size(), nullptr, 0, &err);
  if (units < 0 || !ML_CopyOut(base.c_str(), base.size(), pszBuffer, dwSize)) {
    ML_LOG_CONVERT_FAIL("ml_GetModuleBaseName");
    return 0;
  }
  // The count is in UTF-16 units, unlike the byte counts of the two calls above: "né" is 3 bytes
  // in the buffer but returns 2.
  return static_cast<DWORD>(units);
}

// Synchronisation objects

HANDLE ml_CreateMutex(SECURITY_ATTRIBUTES*, BOOL bInitialOwner, const char* pszName) {
  // A null name means an unnamed object: it skips the check and is passed on as null. The
  // semaphore and event calls do the same.
  if (pszName && !ML_ArgFits(pszName)) {
    ML_LOG_CONVERT_FAIL("ml_CreateMutex");
    return nullptr;
  }
  return PLAT_CreateMutex(bInitialOwner, pszName);
}

HANDLE ml_CreateSemaphore(SECURITY_ATTRIBUTES*, LONG lInitial, LONG lMaximum, const char* pszName) {
  if (pszName && !ML_ArgFits(pszName)) {
    ML_LOG_CONVERT_FAIL("ml_CreateSemaphore");
    return nullptr;
  }
  return PLAT_CreateSemaphore(lInitial, lMaximum, pszName);
}

HANDLE ml_CreateEvent(SECURITY_ATTRIBUTES*, BOOL bManualReset, BOOL bInitialState, const char* pszName) {
  if (pszName && !ML_ArgFits(pszName)) {
    ML_LOG_CONVERT_FAIL("ml_CreateEvent");
    return nullptr;
  }
  return PLAT_CreateEvent(bManualReset, bInitialState, pszName);
}
