/*
 * Starts named threads, records them in a fixed table and catches their hardware faults. The
 * creating thread prepares a heap start record and installs the process-wide signal handlers once;
 * the new thread then sets up its own signal stack, enters itself in the table, marks itself
 * guarded, runs the caller's function and frees the record. A fault reaches one common handler,
 * which uses thread-local flags to choose between the crash filter and whatever handled the signal
 * before. The table is written under a semaphore, while its count is published atomically so that
 * single entries can be read without the lock.
 */
#include "foundation/QuelmThread.h"

#include "foundation/CrashDump.h"
#include "foundation/DebugSemaphore.h"
#include "foundation/ServerFlags.h"
#include "foundation/EventLog.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

Relaxed<int> OS_iCatchExceptionEnabled = 1;
Relaxed<DWORD> OS_dwCrashExitDelaySeconds = OS_DEFAULT_CRASH_EXIT_DELAY_SECONDS;
OS_PRINT_FUNCTION OS_pfnThreadsListPrint = PrintToTrace;

// The initial-exec model gives these variables a fixed offset from the thread pointer, so the
// signal handler reads them without a lazy lookup that might allocate memory.
#define OS_TLS __attribute__((tls_model("initial-exec")))

static OS_THREAD_TABLE_ENTRY_def threads[OS_MAX_THREADS_IN_TABLE];
static DWORD dwThreadCount = 0;
static M_SEMAPHORE_HANDLE_def* hThreadsListProtectionSemaphore = nullptr;
static pthread_once_t g_tableOnce = PTHREAD_ONCE_INIT;

// The crash guard: the signals it catches and what they did before.
static const int kGuardedSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
// Runs parallel to kGuardedSignals: the index of a signal there is the index of its saved action
// here. The size and the loops over both arrays use a literal 4, so a further signal means
// changing them together.
static struct sigaction g_previousActions[4];
static pthread_once_t g_guardOnce = PTHREAD_ONCE_INIT;
static thread_local int t_flGuarded OS_TLS = 0;
static thread_local int t_iFaultDepth OS_TLS = 0;

// ---------------------------------------------------------------- table

static void CreateTableLock(void) { hThreadsListProtectionSemaphore = WIN_DebugSemaphoreCreate(1); }

// Entries are only appended: a thread that ends keeps its entry, and once 256 have been entered
// later threads run without one. The result is 1 in each of these cases, so it does not tell
// whether an entry was made.
int AddThreadToThreadsList(const char* pszName, DWORD dwThreadId, void* pStackAddress) {
  pthread_once(&g_tableOnce, CreateTableLock);
  if (!hThreadsListProtectionSemaphore) return 1;  // no lock, no diagnostic entry; the thread runs
  M_SemaphoreTake(hThreadsListProtectionSemaphore);
  if (dwThreadCount < OS_MAX_THREADS_IN_TABLE) {
    OS_THREAD_TABLE_ENTRY_def* e = &threads[dwThreadCount];
    e->dwThreadId = dwThreadId;
    e->pStackAddress = pStackAddress;
    size_t n = pszName ? strnlen(pszName, sizeof e->szName - 1) : 0;
    if (n) memcpy(e->szName, pszName, n);
    e->szName[n] = 0;
    // The count is raised only after the entry is filled. The release store pairs with the acquire
    // load in OS_S_GetThreadCount, so a reader that sees a count of 3 finds entries 0 to 2
    // complete.
    __atomic_store_n(&dwThreadCount, dwThreadCount + 1, __ATOMIC_RELEASE);
  }
  M_SemaphoreGive(hThreadsListProtectionSemaphore);
  return 1;
}

DWORD OS_S_GetThreadCount(void) { return __atomic_load_n(&dwThreadCount, __ATOMIC_ACQUIRE); }

// The returned pointer stays valid for the life of the process, because the table is static and a
// published entry is not rewritten.
const OS_THREAD_TABLE_ENTRY_def* OS_S_GetThreadEntry(DWORD dwIndex) {
  return dwIndex < OS_S_GetThreadCount() ? &threads[dwIndex] : nullptr;
}

void OS_S_PrintThreadsList(void) {
  if (!hThreadsListProtectionSemaphore) return;
  OS_PRINT_FUNCTION print = OS_pfnThreadsListPrint ? OS_pfnThreadsListPrint : PrintToTrace;
  M_SemaphoreTake(hThreadsListProtectionSemaphore);
  char ruler[88];
  ruler[0] = '|';
  memset(ruler + 1, '-', 84);
  ruler[85] = '|';
  ruler[86] = '\n';
  ruler[87] = 0;
  print("%s", ruler);
  print("|-------------------------------   THREAD TABLE:..   --------------------------------|\n");
  print("%s", ruler);
  for (DWORD i = 0; i + 1 < dwThreadCount; i += 2) {
    print("|  %4x = %-32.519s |  %4x = %-32.519s|\n", threads[i].dwThreadId, threads[i].szName,
          threads[i + 1].dwThreadId, threads[i + 1].szName);
  }
  print("%s", ruler);
  M_SemaphoreGive(hThreadsListProtectionSemaphore);
}

// ---------------------------------------------------------------- crash guard

static int SignalSlot(int sig) {
  for (int i = 0; i < 4; ++i)
    if (kGuardedSignals[i] == sig) return i;
  return -1;
}

// nanosleep writes the unslept time back into ts, so a sleep interrupted by a signal resumes with
// the remainder instead of starting over.
static void SleepSeconds(DWORD seconds) {
  struct timespec ts = {static_cast<time_t>(seconds), 0};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Raises the restart flag, parks for the exit delay and ends the process.
[[noreturn]] static void ParkAndExit(void) {
  MGR_flResetAppliance = 1;
  // Sleeping in one-second steps rereads the delay each time, so a changed value also affects a
  // thread already parked. _exit then skips exit handlers and static destructors, which could hang
  // or fault again after a crash.
  for (DWORD i = 0; i < OS_dwCrashExitDelaySeconds; ++i) SleepSeconds(1);
  _exit(-1);
}

// Hands a fault on to what the process had before the guard: a handler of
// its own, or the default action (the fault repeats and ends the process).
static void PassOn(int sig, siginfo_t* si, void* uc) {
  int slot = SignalSlot(sig);
  const struct sigaction* prev = slot >= 0 ? &g_previousActions[slot] : nullptr;
  if (prev && (prev->sa_flags & SA_SIGINFO) && prev->sa_sigaction) {
    prev->sa_sigaction(sig, si, uc);
    return;
  }
  if (prev && prev->sa_handler != SIG_DFL && prev->sa_handler != SIG_IGN) {
    prev->sa_handler(sig);
    return;
  }
  // Reached when the earlier action was default or ignore. Restoring the default for the whole
  // process lets the faulting instruction run again on return and end the process.
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  // A signal that was sent rather than caused by an instruction does not
  // repeat on return: send it again.
  if (!si || si->si_code <= 0) syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), sig);
}

static void QUELM_FaultHandler(int sig, siginfo_t* si, void* uc) {
  int savedErrno = errno;
  CRASH_S_FaultInDumpWriter(sig);  // returns only when not inside the dump writer
  // Signal handlers belong to the process, so faults of threads not started here arrive too; their
  // flag is 0 and they go straight to the earlier action.
  if (!t_flGuarded) {
    PassOn(sig, si, uc);
    errno = savedErrno;
    return;
  }
  // A fault in the crash path itself: no second filter run.
  if (t_iFaultDepth++ > 0) ParkAndExit();
  PLAT_EXCEPTION_INFO_def ep = {sig, si, uc};
  StackWalkFilter(&ep);
  if (OS_iCatchExceptionEnabled == 0) {
    // Both resets come before PassOn because an earlier handler may return and let the instruction
    // fault again. That repeat then takes the unguarded branch above and does not run the filter
    // twice.
    --t_iFaultDepth;
    t_flGuarded = 0;
    PassOn(sig, si, uc);
    errno = savedErrno;
    return;
  }
  ParkAndExit();
}

static void InstallCrashGuard(void) {
  CRASH_S_Prime();
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = QUELM_FaultHandler;
  sigemptyset(&sa.sa_mask);
  // SA_NODEFER: a fault inside the dump writer must reach the handler again.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  for (int i = 0; i < 4; ++i) sigaction(kGuardedSignals[i], &sa, &g_previousActions[i]);
}

// The thread's own signal stack, with a guard page below it; null when none.
static size_t PageSize(void) {
  long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<size_t>(page) : 4096;
}

// sysconf gives -1 where the value is unknown, which selects the 131072-byte constant; a larger
// system minimum wins.
static size_t AltStackSize(void) {
  long minimum = sysconf(_SC_SIGSTKSZ);
  return minimum > OS_ALT_STACK_SIZE ? static_cast<size_t>(minimum) : OS_ALT_STACK_SIZE;
}

static void* SetUpAltStack(void) {
  size_t page = PageSize();
  size_t size = AltStackSize();
  void* base = mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  mprotect(base, page, PROT_NONE);
  stack_t ss;
  // Stacks grow downward, so the inaccessible page lies at the low end and an overrun faults there
  // instead of overwriting other memory. With 4096-byte pages the mapping is 135168 bytes and the
  // usable stack starts at base + 4096.
  ss.ss_sp = static_cast<char*>(base) + page;
  ss.ss_size = size;
  ss.ss_flags = 0;
  if (sigaltstack(&ss, nullptr) != 0) {
    munmap(base, size + page);
    return nullptr;
  }
  return base;
}

// Takes the mapping's base, guard page included, as SetUpAltStack returned it. The stack is
// disabled before it is unmapped, so that no signal is delivered onto released memory.
static void TearDownAltStack(void* base) {
  if (!base) return;
  stack_t ss;
  memset(&ss, 0, sizeof ss);
  ss.ss_flags = SS_DISABLE;
  sigaltstack(&ss, nullptr);
  munmap(base, AltStackSize() + PageSize());
}

// ---------------------------------------------------------------- threads

static unsigned int QUELM_Thread(void* p) {
  OS_THREAD_START_def* start = static_cast<OS_THREAD_START_def*>(p);
  QUELM_THREAD_FUNCTION fn = start->pfnFunction;
  void* arg = start->pArg;
  DWORD tid = GetCurrentThreadId();
  int stackMarker = 0;
  void* altStack = SetUpAltStack();
  AddThreadToThreadsList(start->pszName, tid, &stackMarker);
  // Debuggers show the kernel's name of at most 15 bytes, without a leading "t".
  const char* shown = start->pszName[0] == 't' ? start->pszName + 1 : start->pszName;
  // A longer name would make pthread_setname_np fail, so it is cut first: "tConnectionManager" is
  // shown as "ConnectionManag".
  char comm[16];
  size_t n = strnlen(shown, sizeof comm - 1);
  memcpy(comm, shown, n);
  comm[n] = 0;
  pthread_setname_np(pthread_self(), comm);

  t_flGuarded = 1;
  EVENT_LOG_TRACE(4, INI, "Creating thread %s (ID 0x%x) with try-catch\n", start->pszName, tid);
  fn(arg);
  t_flGuarded = 0;

  TearDownAltStack(altStack);
  free(start->pszName);
  free(start);
  return 0;
}

// Windows priorities as offsets of the process's nice value.
static int NiceOffsetOfPriority(int iPriority, int* pOffset) {
  switch (iPriority) {
    case OS_THREAD_PRIORITY_IDLE: *pOffset = 19; return 1;
    case THREAD_PRIORITY_LOWEST: *pOffset = 10; return 1;
    case THREAD_PRIORITY_BELOW_NORMAL: *pOffset = 5; return 1;
    case THREAD_PRIORITY_NORMAL: *pOffset = 0; return 1;
    case THREAD_PRIORITY_ABOVE_NORMAL: *pOffset = -5; return 1;
    case THREAD_PRIORITY_HIGHEST: *pOffset = -10; return 1;
    case OS_THREAD_PRIORITY_TIME_CRITICAL: *pOffset = -20; return 1;
    default: return 0;
  }
}

HANDLE WIN_CreateThreadTID(const char* pszName, PLAT_THREAD_ROUTINE pfnStartRoutine, DWORD dwStackSize, void* pArg,
                           int iPriority, DWORD* pdwThreadId) {
  (void)pszName;
  DWORD tid = 0;
  HANDLE h = PLAT_CreateThread(pfnStartRoutine, pArg, dwStackSize, &tid);
  if (!h) return nullptr;
  if (pdwThreadId) *pdwThreadId = tid;
  int offset = 0;
  if (NiceOffsetOfPriority(iPriority, &offset) && offset != 0) {
    // -1 is also a valid nice value, so only errno tells a failed getpriority from a real result.
    errno = 0;
    int base = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    if (errno == 0) {
      int nice = base + offset;
      // Keeps the sum in the range of nice values: a base of 10 with the idle offset 19 gives 29
      // and becomes 19.
      nice = nice < -20 ? -20 : nice > 19 ? 19 : nice;
      // Raising needs a privilege; a refusal leaves the thread at normal priority.
      setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice);
    }
  }
  return h;
}

HANDLE QUELM_WIN_CreateThreadTID(const char* pszName, QUELM_THREAD_FUNCTION pfn, DWORD dwStackSize, void* pArg,
                                 int iPriority, DWORD* pdwThreadId) {
  if (!pfn) return nullptr;
  pthread_once(&g_guardOnce, InstallCrashGuard);
  CRASH_S_Prime();
  auto* start = static_cast<OS_THREAD_START_def*>(calloc(1, sizeof(OS_THREAD_START_def)));
  if (!start) return nullptr;
  start->pszName = static_cast<char*>(calloc(1, OS_THREAD_NAME_SIZE));
  if (!start->pszName) {
    free(start);
    return nullptr;
  }
  if (pszName) {
    size_t n = strnlen(pszName, OS_THREAD_NAME_SIZE - 1);
    // calloc has zeroed all 520 bytes and at most 519 are copied, so the name stays terminated.
    memcpy(start->pszName, pszName, n);
  }
  start->pfnFunction = pfn;
  start->pArg = pArg;
  HANDLE h = WIN_CreateThreadTID(start->pszName, QUELM_Thread, dwStackSize, start, iPriority, pdwThreadId);
  // The record returns to this function only when the start failed. After a successful start it
  // belongs to QUELM_Thread, which may already have freed it, so it must not be touched here.
  if (!h) {
    free(start->pszName);
    free(start);
  }
  return h;
}

HANDLE QUELM_WIN_CreateThread(const char* pszName, QUELM_THREAD_FUNCTION pfn, DWORD dwStackSize, void* pArg,
                              int iPriority) {
  return QUELM_WIN_CreateThreadTID(pszName, pfn, dwStackSize, pArg, iPriority, nullptr);
}
