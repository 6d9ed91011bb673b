#include "platform/KernelObjects.h"
#include "platform/LastError.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

long long MillisecondsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

}  // namespace

// Counts, the maximum, the previous count and time-outs of a semaphore.
TEST(KernelObjects, SemaphoreCountsAndLimits) {
  HANDLE s = PLAT_CreateSemaphore(1, 3, nullptr);
  ASSERT_NE(s, nullptr);
  LONG prev = -1;
  EXPECT_TRUE(ReleaseSemaphore(s, 2, &prev));
  EXPECT_EQ(prev, 1);
  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(ReleaseSemaphore(s, 1, &prev));  // 3 is the maximum
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
  EXPECT_FALSE(ReleaseSemaphore(s, 0, nullptr));
  EXPECT_FALSE(ReleaseSemaphore(s, -1, nullptr));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
  const Clock::time_point t = Clock::now();
  EXPECT_EQ(WaitForSingleObject(s, 50), WAIT_TIMEOUT);
  EXPECT_GE(MillisecondsSince(t), 50);
  EXPECT_TRUE(ReleaseSemaphore(s, 1, &prev));
  EXPECT_EQ(prev, 0);
  EXPECT_TRUE(CloseHandle(s));

  // A count-1 semaphore given while free stays at 1.
  HANDLE b = PLAT_CreateSemaphore(1, 1, nullptr);
  EXPECT_FALSE(ReleaseSemaphore(b, 1, nullptr));
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
  CloseHandle(b);

  EXPECT_EQ(PLAT_CreateSemaphore(2, 1, nullptr), nullptr);
  EXPECT_EQ(PLAT_CreateSemaphore(0, 0, nullptr), nullptr);
}

// Calls for one kind of object refuse a handle of another kind.
TEST(KernelObjects, CallsRefuseHandlesOfAnotherKind) {
  HANDLE s = PLAT_CreateSemaphore(0, 1, nullptr);
  HANDLE e = PLAT_CreateEvent(TRUE, FALSE, nullptr);
  HANDLE m = PLAT_CreateMutex(FALSE, nullptr);
  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(ReleaseSemaphore(e, 1, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(SetEvent(s));
  EXPECT_FALSE(ReleaseMutex(s));
  DWORD code = 0;
  EXPECT_FALSE(GetExitCodeThread(e, &code));
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);  // the refused calls left it alone
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);

  // A name is one object: asked again as another kind it is refused.
  HANDLE n1 = PLAT_CreateSemaphore(0, 1, "kernelObjectsTestName");
  HANDLE n2 = PLAT_CreateSemaphore(0, 1, "kernelObjectsTestName");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(n1, n2);
  EXPECT_EQ(PLAT_CreateEvent(TRUE, FALSE, "kernelObjectsTestName"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  CloseHandle(n1);
  CloseHandle(n2);
  CloseHandle(s);
  CloseHandle(e);
  CloseHandle(m);
}

// A semaphore of count 1 used as a lock: exclusive among many threads, given
// by a thread other than its taker, and a waiter sleeping on it is woken by
// the give, also when it waits with a time-out.
TEST(KernelObjects, SemaphoreAsLockAndSignalBetweenThreads) {
  HANDLE lock = PLAT_CreateSemaphore(1, 1, nullptr);
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  long long total = 0;  // guarded by lock
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        ASSERT_EQ(WaitForSingleObject(lock, t % 2 ? 60000 : INFINITE), WAIT_OBJECT_0);
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        ++total;
        inside.fetch_sub(1);
        ReleaseSemaphore(lock, 1, nullptr);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(total, 6 * 20000);

  // Taken here, given by another thread after the waiter has gone to sleep.
  ASSERT_EQ(WaitForSingleObject(lock, 0), WAIT_OBJECT_0);
  for (DWORD timeout : {static_cast<DWORD>(INFINITE), static_cast<DWORD>(60000)}) {
    std::thread giver([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      EXPECT_TRUE(ReleaseSemaphore(lock, 1, nullptr));
    });
    EXPECT_EQ(WaitForSingleObject(lock, timeout), WAIT_OBJECT_0);
    giver.join();
  }
  CloseHandle(lock);

  // A give of several wakes as many sleepers.
  HANDLE gate = PLAT_CreateSemaphore(0, 4, nullptr);
  std::atomic<int> through{0};
  std::vector<std::thread> sleepers;
  for (int i = 0; i < 4; ++i)
    sleepers.emplace_back([&] {
      if (WaitForSingleObject(gate, 60000) == WAIT_OBJECT_0) through.fetch_add(1);
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_TRUE(ReleaseSemaphore(gate, 4, nullptr));
  for (auto& th : sleepers) th.join();
  EXPECT_EQ(through.load(), 4);
  CloseHandle(gate);
}

// A counting semaphore between producers that give one to three at a time and
// consumers that take with no time-out, a long one or one so short that it
// often runs out and the consumer tries again: every count given is taken
// exactly once, and no consumer sleeps on while a count waits (a lost wake-up
// would leave the drain below unfinished).
TEST(KernelObjects, CountingSemaphoreLosesNoWakeUpAmongManyWaiters) {
  HANDLE s = PLAT_CreateSemaphore(0, 1 << 30, nullptr);
  constexpr int kProducers = 3, kConsumers = 8, kPerProducer = 30000;
  std::atomic<int> taken{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < kConsumers; ++c)
    threads.emplace_back([&, c] {
      const DWORD timeout = c % 3 == 0 ? INFINITE : c % 3 == 1 ? 60000 : 1;
      for (;;) {
        const DWORD r = WaitForSingleObject(s, timeout);
        if (r == WAIT_TIMEOUT) continue;
        ASSERT_EQ(r, WAIT_OBJECT_0);
        if (stop.load()) return;  // one of the counts given to end the consumers
        taken.fetch_add(1);
      }
    });
  for (int p = 0; p < kProducers; ++p)
    threads.emplace_back([&, p] {
      for (int given = 0; given < kPerProducer;) {
        const int n = std::min(1 + (given + p) % 3, kPerProducer - given);
        ASSERT_TRUE(ReleaseSemaphore(s, n, nullptr));
        given += n;
        if (given % 64 == 0) std::this_thread::yield();  // let the consumers fall asleep now and then
      }
    });
  for (int i = 0; i < kProducers; ++i) {
    threads[kConsumers + i].join();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (taken.load() < kProducers * kPerProducer && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(taken.load(), kProducers * kPerProducer) << "counts given and never taken: a waiter was not woken";
  stop.store(true);
  ASSERT_TRUE(ReleaseSemaphore(s, kConsumers, nullptr));
  for (int c = 0; c < kConsumers; ++c) threads[c].join();
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);  // nothing left over, nothing taken twice
  CloseHandle(s);
}

// A waiter woken by a give may close the last handle at once: the give does
// not touch the object after it raised the count (AddressSanitizer would see).
TEST(KernelObjects, WokenWaiterMayCloseTheSemaphoreAtOnce) {
  for (int i = 0; i < 2000; ++i) {
    HANDLE s = PLAT_CreateSemaphore(0, 1, nullptr);
    std::thread giver([s] { ReleaseSemaphore(s, 1, nullptr); });
    ASSERT_EQ(WaitForSingleObject(s, INFINITE), WAIT_OBJECT_0);
    CloseHandle(s);
    giver.join();
  }
}
