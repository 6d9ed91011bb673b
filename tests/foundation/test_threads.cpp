/*
 * Starts threads through the QUELM_WIN_CreateThread functions and checks the name the kernel
 * shows, the nice value and the entry in the thread table. RunProbe starts ProbeThread, which
 * notes what it sees of itself in a Probe, and the test compares the notes once the thread has
 * ended. Table entries outlive their threads, so the table grows from test to test within the
 * process. The last test fills it to OS_MAX_THREADS_IN_TABLE; tests that look up new entries must
 * therefore run before it.
 */
#include "foundation/QuelmThread.h"
#include "foundation/EventLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

// A thread that reports what it sees of itself, then waits until released.
struct Probe {
  std::atomic<int> ready{0};
  std::atomic<int> release{0};
  char kernelName[32] = "";
  DWORD tid = 0;
  int nice = 0;
};

// Waits for release first and looks at itself afterwards. RunProbe sets release once the create
// call has returned, so whatever the creator does to the new thread is done by then.
void ProbeThread(void* p) {
  Probe* probe = static_cast<Probe*>(p);
  while (!probe->release.load()) sched_yield();
  pthread_getname_np(pthread_self(), probe->kernelName, sizeof probe->kernelName);
  probe->tid = GetCurrentThreadId();
  errno = 0;
  // Linux keeps the nice value per thread, so the thread's own id is asked for and not the process
  // id.
  probe->nice = getpriority(PRIO_PROCESS, static_cast<id_t>(probe->tid));
  probe->ready = 1;
}

void RunProbe(const char* name, int priority, Probe* probe) {
  DWORD tid = 0;
  HANDLE h = QUELM_WIN_CreateThreadTID(name, ProbeThread, 0, probe, priority, &tid);
  ASSERT_NE(h, nullptr);
  probe->release = 1;
  // The notes are read only after the thread has ended, as most fields of Probe are not atomic.
  ASSERT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
  CloseHandle(h);
  ASSERT_EQ(probe->ready.load(), 1);
  EXPECT_EQ(probe->tid, tid);
}

// Gives the first entry with exactly this name, or null if none has it. Threads that have already
// ended are found too.
const OS_THREAD_TABLE_ENTRY_def* FindEntry(const std::string& name) {
  for (DWORD i = 0; i < OS_S_GetThreadCount(); ++i)
    if (name == OS_S_GetThreadEntry(i)->szName) return OS_S_GetThreadEntry(i);
  return nullptr;
}

std::vector<std::string> g_printed;

// Stands in for the table's print function and stores each call as one string, so a test can count
// and compare the printed lines.
void CapturePrint(const char* fmt, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  g_printed.emplace_back(buf);
}

void Nothing(void*) {}

void StartAndJoin(const std::string& name) {
  HANDLE h = QUELM_WIN_CreateThread(name.c_str(), Nothing, 0, nullptr, 0);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
  CloseHandle(h);
}

}  // namespace

TEST(QuelmThread, KernelNameDropsLeadingTAndTableKeepsFullName) {
  struct Case {
    const char* name;
    const char* kernel;
  } cases[] = {
      {"tDM", "DM"},
      {"QUELMThread", "QUELMThread"},
      {"tMSGQ_DelayMessagesCyclic", "MSGQ_DelayMessa"},  // kernel names hold 15 bytes
      {"t", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Probe probe;
    RunProbe(c.name, THREAD_PRIORITY_NORMAL, &probe);
    // An empty kernel name leaves the thread with the one it inherited.
    if (*c.kernel) {
      EXPECT_STREQ(probe.kernelName, c.kernel);
    }
    const OS_THREAD_TABLE_ENTRY_def* e = FindEntry(c.name);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->dwThreadId, probe.tid);
    EXPECT_NE(e->pStackAddress, nullptr);
  }
}

TEST(QuelmThread, PrioritiesMapToNiceOrAreIgnored) {
  // -1 is a valid nice value, so only errno, cleared beforehand, can tell a failed getpriority
  // from a real result.
  errno = 0;
  const int base = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  ASSERT_EQ(errno, 0);
  // Expected values are relative to the nice value the tests run with and stop at 19, the highest
  // there is: from 0 they are 5 and 10, from 12 they are 17 and 19.
  struct Case {
    int priority;
    int expected;
  } cases[] = {
      {THREAD_PRIORITY_NORMAL, base},
      {THREAD_PRIORITY_BELOW_NORMAL, base + 5 > 19 ? 19 : base + 5},
      {THREAD_PRIORITY_LOWEST, base + 10 > 19 ? 19 : base + 10},
      {20, base},   // refused values leave normal priority
      {251, base},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.priority);
    Probe probe;
    RunProbe("tPrio", c.priority, &probe);
    EXPECT_EQ(probe.nice, c.expected);
  }
}

TEST(QuelmThread, TableHolds256AndPrintShowsPairsOnly) {
  g_printed.clear();
  OS_pfnThreadsListPrint = CapturePrint;
  // An odd count: the last entry is not printed.
  while (OS_S_GetThreadCount() < 5 || OS_S_GetThreadCount() % 2 == 0) StartAndJoin("tFill" + std::to_string(OS_S_GetThreadCount()));
  // The count is odd at this point, so tOdd completes a pair and tLastOdd is left without a
  // partner.
  StartAndJoin("tOdd");
  ASSERT_EQ(OS_S_GetThreadCount() % 2, 0u);
  StartAndJoin("tLastOdd");
  ASSERT_EQ(OS_S_GetThreadCount() % 2, 1u);
  OS_S_PrintThreadsList();

  const std::string ruler = "|" + std::string(84, '-') + "|\n";
  const DWORD count = OS_S_GetThreadCount();
  // Three heading lines, one line for each pair and the closing ruler: 7 threads give 3 + 3 + 1 =
  // 7 lines.
  ASSERT_EQ(g_printed.size(), 3 + count / 2 + 1);
  EXPECT_EQ(g_printed[0], ruler);
  EXPECT_EQ(g_printed[1], "|-------------------------------   THREAD TABLE:..   --------------------------------|\n");
  EXPECT_EQ(g_printed[2], ruler);
  EXPECT_EQ(g_printed.back(), ruler);
  const OS_THREAD_TABLE_ENTRY_def* odd = FindEntry("tOdd");
  ASSERT_NE(odd, nullptr);
  char expected[1200];
  const OS_THREAD_TABLE_ENTRY_def* before = OS_S_GetThreadEntry(count - 3);
  snprintf(expected, sizeof expected, "|  %4x = %-32s |  %4x = %-32s|\n", before->dwThreadId, before->szName,
           odd->dwThreadId, odd->szName);
  EXPECT_EQ(g_printed[3 + count / 2 - 1], expected);
  for (const std::string& line : g_printed) EXPECT_EQ(line.find("tLastOdd"), std::string::npos) << line;

  // Fill the table: the 257th thread runs but has no entry.
  while (OS_S_GetThreadCount() < OS_MAX_THREADS_IN_TABLE) StartAndJoin("tMore" + std::to_string(OS_S_GetThreadCount()));
  Probe probe;
  RunProbe("tThe257th", THREAD_PRIORITY_NORMAL, &probe);
  // The thread without an entry still ran and still got its kernel name.
  EXPECT_STREQ(probe.kernelName, "The257th");
  EXPECT_EQ(OS_S_GetThreadCount(), static_cast<DWORD>(OS_MAX_THREADS_IN_TABLE));
  EXPECT_EQ(FindEntry("tThe257th"), nullptr);
  OS_pfnThreadsListPrint = PrintToTrace;
}
