#include "platform/KernelObjects.h"

#include "platform/LastError.h"

#include <algorithm>
#include <chrono>
#include <linux/futex.h>
#include <map>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Waits on cv until ready() holds or the time-out passes; lk is held.
template <class Ready>
bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, DWORD ms, Ready ready) {
  if (ms == INFINITE) {
    cv.wait(lk, ready);
    return true;
  }
  return cv.wait_until(lk, Clock::now() + std::chrono::milliseconds(ms), ready);
}

long Futex(std::atomic<uint32_t>* word, int op, uint32_t value, const struct timespec* timeout) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op | FUTEX_PRIVATE_FLAG, value, timeout, nullptr, 0);
}

// The time left until deadline, false once it has passed.
bool TimeLeft(Clock::time_point deadline, struct timespec* left) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
  if (ns <= 0) return false;
  left->tv_sec = static_cast<time_t>(ns / 1000000000);
  left->tv_nsec = static_cast<long>(ns % 1000000000);
  return true;
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// A counting semaphore on one 64-bit atomic word: the count in the low 32
// bits; the high half, which is the futex sleepers wait on, holds the number
// of sleeping waiters, the number of wake-ups given to them and not yet
// taken up by a waiter that returned from its sleep, and a turn that changes
// with each wake-up. A take or a give nobody waits for is one
// compare-and-swap and no system call. A give wakes only waiters that no
// wake-up is already on its way to: while a woken waiter is still being
// scheduled, the gives after it do not call the kernel again for nothing.
// A give decides in the same atomic step that raises the count, and touches
// the object no more after it (a waiter woken by it may close the last handle
// at once); its wake-up is a system call on the address alone, harmless on a
// freed object.
struct SemaphoreObj final : PLAT_OBJECT_def {
  static constexpr PLAT_OBJECT_KIND kKind = PLAT_KIND_SEMAPHORE;
  static constexpr int kFieldBits = 14;
  static constexpr uint32_t kFieldMax = (1u << kFieldBits) - 1;  // waiters at once
  static constexpr uint64_t kWaiter = 1ULL << 32;
  static constexpr uint64_t kWoken = 1ULL << (32 + kFieldBits);
  static constexpr uint64_t kTurn = 1ULL << (32 + 2 * kFieldBits);
  // A taker that finds the semaphore taken looks again this many times before
  // it sleeps: a lock held for a few pointer moves is usually given back
  // sooner than a sleep and a wake-up take.
  static constexpr int kSpins = 100;
  std::atomic<uint64_t> word;
  const uint32_t max;
  SemaphoreObj(LONG c, LONG mx)
      : PLAT_OBJECT_def(kKind), word(static_cast<uint32_t>(c)), max(static_cast<uint32_t>(mx)) {}

  static uint32_t CountOf(uint64_t w) { return static_cast<uint32_t>(w); }
  static uint32_t WaitersOf(uint64_t w) { return static_cast<uint32_t>(w >> 32) & kFieldMax; }
  static uint32_t WokenOf(uint64_t w) { return static_cast<uint32_t>(w >> (32 + kFieldBits)) & kFieldMax; }
  static uint32_t HighOf(uint64_t w) { return static_cast<uint32_t>(w >> 32); }
  // The futex is the high half of the word.
  std::atomic<uint32_t>* HighWord() {
    static_assert(sizeof(std::atomic<uint64_t>) == 8 && sizeof(std::atomic<uint32_t>) == 4);
    auto* halves = reinterpret_cast<std::atomic<uint32_t>*>(&word);
    return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? &halves[1] : &halves[0];
  }

  bool TryTake() {
    uint64_t w = word.load(std::memory_order_relaxed);
    while (CountOf(w) > 0)
      if (word.compare_exchange_weak(w, w - 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    return false;
  }

  DWORD Wait(DWORD ms) override {
    if (TryTake()) return WAIT_OBJECT_0;
    if (ms == 0) return WAIT_TIMEOUT;
    for (int i = 0; i < kSpins; ++i) {
      CpuRelax();
      if (CountOf(word.load(std::memory_order_relaxed)) > 0 && TryTake()) return WAIT_OBJECT_0;
    }
    const bool timed = ms != INFINITE;
    const Clock::time_point deadline = timed ? Clock::now() + std::chrono::milliseconds(ms) : Clock::time_point{};
    // Counted among the waiters only while the count is 0, in one step: a
    // give after it sees the waiter and wakes it. With every place taken the
    // taker looks again after a short sleep instead.
    uint64_t w = word.load(std::memory_order_relaxed);
    for (;;) {
      if (CountOf(w) > 0) {
        if (word.compare_exchange_weak(w, w - 1, std::memory_order_acquire, std::memory_order_relaxed))
          return WAIT_OBJECT_0;
      } else if (WaitersOf(w) == kFieldMax) {
        if (timed && Clock::now() >= deadline) return WAIT_TIMEOUT;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        w = word.load(std::memory_order_relaxed);
      } else if (word.compare_exchange_weak(w, w + kWaiter, std::memory_order_relaxed, std::memory_order_relaxed)) {
        w += kWaiter;
        break;
      }
    }
    for (;;) {
      struct timespec left;
      const bool expired = timed && !TimeLeft(deadline, &left);
      // Sleeps only while the high half is as this waiter last saw it: a
      // wake-up given since has changed it.
      if (!expired) Futex(HighWord(), FUTEX_WAIT, HighOf(w), timed ? &left : nullptr);
      // Whatever woke the waiter, it takes up one wake-up given to the
      // waiters (perhaps another's: that one then only gets one more), and
      // then a count to take, or the time-out, or it sleeps again.
      w = word.load(std::memory_order_relaxed);
      for (;;) {
        const uint64_t taken = WokenOf(w) > 0 ? w - kWoken : w;
        if (CountOf(w) > 0) {
          if (word.compare_exchange_weak(w, taken - 1 - kWaiter, std::memory_order_acquire, std::memory_order_relaxed))
            return WAIT_OBJECT_0;
        } else if (expired || (timed && Clock::now() >= deadline)) {
          if (word.compare_exchange_weak(w, taken - kWaiter, std::memory_order_relaxed, std::memory_order_relaxed))
            return WAIT_TIMEOUT;
        } else if (taken == w) {
          break;
        } else if (word.compare_exchange_weak(w, taken, std::memory_order_relaxed, std::memory_order_relaxed)) {
          w = taken;
          break;
        }
      }
    }
  }

  BOOL Release(LONG n, LONG* prev) {
    uint64_t w = word.load(std::memory_order_relaxed);
    uint32_t wake;
    uint64_t next;
    do {
      if (n <= 0 || static_cast<uint32_t>(n) > max - CountOf(w)) {
        SetLastError(ERROR_TOO_MANY_POSTS);
        return FALSE;
      }
      const uint32_t unwoken = WaitersOf(w) - WokenOf(w);
      wake = std::min(static_cast<uint32_t>(n), unwoken);
      next = w + static_cast<uint32_t>(n);
      if (wake) next += wake * kWoken + kTurn;  // the turn's carry out of the word is dropped
    } while (!word.compare_exchange_weak(w, next, std::memory_order_release, std::memory_order_relaxed));
    if (prev) *prev = static_cast<LONG>(CountOf(w));
    if (wake) Futex(HighWord(), FUTEX_WAKE, wake, nullptr);
    return TRUE;
  }
};

struct MutexObj final : PLAT_OBJECT_def {
  static constexpr PLAT_OBJECT_KIND kKind = PLAT_KIND_MUTEX;
  MutexObj() : PLAT_OBJECT_def(kKind) {}
  std::mutex m;
  std::condition_variable cv;
  pthread_t owner{};
  bool owned = false;
  unsigned recursion = 0;
  DWORD Wait(DWORD ms) override {
    std::unique_lock<std::mutex> lk(m);
    pthread_t self = pthread_self();
    if (owned && pthread_equal(owner, self)) {
      ++recursion;
      return WAIT_OBJECT_0;
    }
    if (!WaitUntil(cv, lk, ms, [&] { return !owned; })) return WAIT_TIMEOUT;
    owned = true;
    owner = self;
    recursion = 1;
    return WAIT_OBJECT_0;
  }
  BOOL Release() {
    std::lock_guard<std::mutex> lk(m);
    if (!owned || !pthread_equal(owner, pthread_self())) {
      SetLastError(ERROR_NOT_OWNER);
      return FALSE;
    }
    if (--recursion == 0) {
      owned = false;
      cv.notify_one();
    }
    return TRUE;
  }
};

struct EventObj final : PLAT_OBJECT_def {
  static constexpr PLAT_OBJECT_KIND kKind = PLAT_KIND_EVENT;
  std::mutex m;
  std::condition_variable cv;
  bool manual;
  bool state;
  EventObj(bool mr, bool st) : PLAT_OBJECT_def(kKind), manual(mr), state(st) {}
  DWORD Wait(DWORD ms) override {
    std::unique_lock<std::mutex> lk(m);
    if (!WaitUntil(cv, lk, ms, [&] { return state; })) return WAIT_TIMEOUT;
    if (!manual) state = false;
    return WAIT_OBJECT_0;
  }
};

struct ThreadObj final : PLAT_OBJECT_def {
  static constexpr PLAT_OBJECT_KIND kKind = PLAT_KIND_THREAD;
  ThreadObj() : PLAT_OBJECT_def(kKind) {}
  std::mutex m;
  std::condition_variable cv;
  std::atomic<bool> done{false};  // set under m; read without it by the creator's wait for the id
  DWORD exitCode = STILL_ACTIVE;
  PLAT_THREAD_ROUTINE fn = nullptr;
  void* arg = nullptr;
  std::atomic<DWORD> tid{0};
  DWORD Wait(DWORD ms) override {
    std::unique_lock<std::mutex> lk(m);
    if (!WaitUntil(cv, lk, ms, [&] { return done.load(); })) return WAIT_TIMEOUT;
    return WAIT_OBJECT_0;
  }
};

std::mutex g_namesLock;
// Never destroyed: named objects live as long as the process, and threads
// still running at its exit may look a name up.
std::map<std::string, PLAT_OBJECT_def*>& g_names = *new std::map<std::string, PLAT_OBJECT_def*>;

template <class T, class Make>
HANDLE CreateNamed(const char* name, Make make) {
  if (!name || !*name) {
    SetLastError(ERROR_SUCCESS);
    return make();
  }
  std::lock_guard<std::mutex> g(g_namesLock);
  auto it = g_names.find(name);
  if (it != g_names.end()) {
    if (it->second->dwKind != T::kKind) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    PLAT_AddRef(it->second);
    SetLastError(ERROR_ALREADY_EXISTS);
    return it->second;
  }
  PLAT_OBJECT_def* o = static_cast<PLAT_OBJECT_def*>(make());
  // The name table keeps its own reference: named objects live as long as
  // the process, which is how the modules use them.
  PLAT_AddRef(o);
  g_names[name] = o;
  SetLastError(ERROR_SUCCESS);
  return o;
}

void* ThreadTrampoline(void* p) {
  ThreadObj* t = static_cast<ThreadObj*>(p);
  t->tid = GetCurrentThreadId();
  unsigned int rc = t->fn(t->arg);
  {
    std::lock_guard<std::mutex> lk(t->m);
    t->done = true;
    t->exitCode = rc;
  }
  t->cv.notify_all();
  PLAT_Release(t);
  return nullptr;
}

}  // namespace

PLAT_OBJECT_def::~PLAT_OBJECT_def() { dwMagic = 0; }

DWORD PLAT_OBJECT_def::Wait(DWORD) {
  SetLastError(ERROR_INVALID_HANDLE);
  return WAIT_FAILED;
}

PLAT_OBJECT_def* PLAT_ObjectFromHandle(HANDLE h) {
  if (!h || h == INVALID_HANDLE_VALUE) return nullptr;
  PLAT_OBJECT_def* o = static_cast<PLAT_OBJECT_def*>(h);
  if (o->dwMagic != PLAT_OBJECT_def::kMagic) return nullptr;
  return o;
}

void PLAT_AddRef(PLAT_OBJECT_def* o) { o->iRefs.fetch_add(1, std::memory_order_relaxed); }

BOOL PLAT_Release(PLAT_OBJECT_def* o) {
  if (o->iRefs.fetch_sub(1, std::memory_order_acq_rel) != 1) return TRUE;
  BOOL r = o->Close();
  delete o;
  return r;
}

HANDLE PLAT_CreateSemaphore(LONG lInitialCount, LONG lMaximumCount, const char* pszName) {
  if (lMaximumCount <= 0 || lInitialCount < 0 || lInitialCount > lMaximumCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return CreateNamed<SemaphoreObj>(pszName, [&]() -> HANDLE { return new SemaphoreObj(lInitialCount, lMaximumCount); });
}

HANDLE PLAT_CreateMutex(BOOL bInitialOwner, const char* pszName) {
  HANDLE h = CreateNamed<MutexObj>(pszName, []() -> HANDLE { return new MutexObj(); });
  if (h && bInitialOwner && GetLastError() != ERROR_ALREADY_EXISTS) {
    DWORD e = GetLastError();
    static_cast<MutexObj*>(h)->Wait(INFINITE);
    SetLastError(e);
  }
  return h;
}

HANDLE PLAT_CreateEvent(BOOL bManualReset, BOOL bInitialState, const char* pszName) {
  return CreateNamed<EventObj>(pszName, [&]() -> HANDLE { return new EventObj(bManualReset, bInitialState); });
}

// The handle's object as a T; null, with ERROR_INVALID_HANDLE, when the
// handle is unknown or of another kind.
template <class T>
static T* ObjectAs(HANDLE h) {
  PLAT_OBJECT_def* o = PLAT_ObjectFromHandle(h);
  if (!o || o->dwKind != T::kKind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return static_cast<T*>(o);
}

BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LONG* plPreviousCount) {
  auto* s = ObjectAs<SemaphoreObj>(hSemaphore);
  if (!s) return FALSE;
  return s->Release(lReleaseCount, plPreviousCount);
}

BOOL ReleaseMutex(HANDLE hMutex) {
  auto* m = ObjectAs<MutexObj>(hMutex);
  if (!m) return FALSE;
  return m->Release();
}

BOOL SetEvent(HANDLE hEvent) {
  EventObj* e = ObjectAs<EventObj>(hEvent);
  if (!e) return FALSE;
  // Notified under the lock: a waiter woken by the new state may close the
  // last handle at once, and the notification must not reach a freed object.
  std::lock_guard<std::mutex> lk(e->m);
  e->state = true;
  if (e->manual)
    e->cv.notify_all();
  else
    e->cv.notify_one();
  return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
  EventObj* e = ObjectAs<EventObj>(hEvent);
  if (!e) return FALSE;
  std::lock_guard<std::mutex> lk(e->m);
  e->state = false;
  return TRUE;
}

BOOL CloseHandle(HANDLE hObject) {
  PLAT_OBJECT_def* o = PLAT_ObjectFromHandle(hObject);
  if (!o) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return PLAT_Release(o);
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  return WaitForSingleObjectEx(hHandle, dwMilliseconds, FALSE);
}

DWORD WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL) {
  PLAT_OBJECT_def* o = PLAT_ObjectFromHandle(hHandle);
  if (!o) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  // The server's locks are semaphores: their take is called directly.
  if (o->dwKind == PLAT_KIND_SEMAPHORE) return static_cast<SemaphoreObj*>(o)->Wait(dwMilliseconds);
  return o->Wait(dwMilliseconds);
}

HANDLE PLAT_CreateThread(PLAT_THREAD_ROUTINE fn, void* pArg, size_t dwStackSize, DWORD* pdwThreadId) {
  auto* t = new ThreadObj();
  t->fn = fn;
  t->arg = pArg;
  PLAT_AddRef(t);  // the thread's own reference
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (dwStackSize) {
    size_t sz = dwStackSize < 65536 ? 65536 : dwStackSize;
    pthread_attr_setstacksize(&attr, sz);
  }
  pthread_t th;
  int rc = pthread_create(&th, &attr, ThreadTrampoline, t);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    SetLastError(PLAT_ErrorFromErrno(rc));
    delete t;
    return nullptr;
  }
  if (pdwThreadId) {
    while (t->tid.load() == 0 && !t->done) std::this_thread::yield();
    *pdwThreadId = t->tid.load();
  }
  return t;
}

BOOL GetExitCodeThread(HANDLE hThread, DWORD* pdwExitCode) {
  auto* t = ObjectAs<ThreadObj>(hThread);
  if (!t) return FALSE;
  if (!pdwExitCode) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> lk(t->m);
  *pdwExitCode = t->exitCode;
  return TRUE;
}

DWORD GetCurrentThreadId(void) {
  static thread_local DWORD tid = static_cast<DWORD>(syscall(SYS_gettid));
  return tid;
}

DWORD GetCurrentProcessId(void) { return static_cast<DWORD>(getpid()); }

void Sleep(DWORD dwMilliseconds) { SleepEx(dwMilliseconds, FALSE); }

DWORD SleepEx(DWORD dwMilliseconds, BOOL) {
  if (dwMilliseconds == INFINITE) {
    for (;;) pause();
  }
  if (dwMilliseconds == 0) {
    sched_yield();  // a zero sleep gives up the rest of the time slice
    return 0;
  }
  struct timespec ts;
  ts.tv_sec = dwMilliseconds / 1000;
  ts.tv_nsec = static_cast<long>(dwMilliseconds % 1000) * 1000000L;
  while (nanosleep(&ts, &ts) != 0) {
  }
  return 0;
}

ULONGLONG GetTickCount64(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<ULONGLONG>(ts.tv_sec) * 1000ULL + static_cast<ULONGLONG>(ts.tv_nsec / 1000000L);
}

DWORD GetTickCount(void) { return static_cast<DWORD>(GetTickCount64()); }
