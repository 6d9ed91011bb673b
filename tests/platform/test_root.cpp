/*
 * Pins down two parts of the platform layer: the mapping of Windows paths to paths below a test
 * root, and kernel objects reached through a HANDLE. The path test compares a table of inputs with
 * their mapped forms. The object tests create a semaphore, mutex, event or thread, drive it with
 * waits of zero or bounded length, and close it. GetLastError is read right after the call it
 * belongs to, because a later call may replace the code.
 */
#include "common/TestRoot.h"
#include "platform/KernelObjects.h"
#include "platform/LastError.h"
#include "platform/Root.h"

#include <thread>

TEST_F(RootedTest, PathMapTable) {
  const std::string r = root.Path();
  // It already begins with the root, so the expected result has no second root in front; only the
  // backslash changes.
  const std::string absolute = r + "/abs\\b";  // an absolute path of this system
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"C:\\ProgramData\\x.txt", r + "/C/ProgramData/x.txt"},
      {"D:/a\\b", r + "/D/a/b"},
      {"C:", r + "/C"},
      {"\\\\.\\PHYSICALDRIVE3", r + "/disks/PHYSICALDRIVE3"},
      {"\\\\.\\QVRep", r + "/devices/QVRep"},
      {"\\\\host\\share\\dir\\f", r + "/unc/host/share/dir/f"},
      {absolute.c_str(), r + "/abs/b"},
      {"rel\\path", "rel/path"},
  };
  for (const auto& c : cases) {
    char out[4096];
    ASSERT_EQ(PLAT_MapPath(c.in, out, sizeof out), 1) << c.in;
    EXPECT_EQ(std::string(out), c.out) << c.in;
  }
  char tiny[4];
  EXPECT_EQ(PLAT_MapPath("C:\\long", tiny, sizeof tiny), 0);
  EXPECT_EQ(std::string(PLAT_S_GetCommonAppDataFolder()), r + "/ProgramData");
  EXPECT_TRUE(FileExists(r + "/ProgramData"));
}

TEST(KernelObjects, SemaphoreIsCappedAndTimed) {
  HANDLE s = PLAT_CreateSemaphore(1, 1, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(ReleaseSemaphore(s, 1, nullptr), FALSE);  // already at its maximum
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_TOO_MANY_POSTS);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 20), WAIT_TIMEOUT);
  // The count is 0 by now, so only this release from the other thread can end the wait below.
  std::thread t([&] { ReleaseSemaphore(s, 1, nullptr); });
  EXPECT_EQ(WaitForSingleObject(s, 5000), WAIT_OBJECT_0);
  t.join();
  EXPECT_TRUE(CloseHandle(s));
}

TEST(KernelObjects, NamedObjectsAreShared) {
  HANDLE a = PLAT_CreateMutex(FALSE, "test-mutex");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
  HANDLE b = PLAT_CreateMutex(FALSE, "test-mutex");
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
  EXPECT_EQ(a, b);
  EXPECT_EQ(PLAT_CreateEvent(FALSE, FALSE, "test-mutex"), nullptr);  // a name of another kind
  CloseHandle(a);
  CloseHandle(b);
}

static unsigned int Seven(void* p) {
  *static_cast<int*>(p) = 1;
  return 7;
}

TEST(KernelObjects, ThreadHandleSignalsExit) {
  int ran = 0;
  DWORD tid = 0;
  HANDLE t = PLAT_CreateThread(Seven, &ran, 65536, &tid);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(tid, 0u);
  EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 7u);
  // ran is read after the wait has seen the thread end, so its write is complete.
  EXPECT_EQ(ran, 1);
  CloseHandle(t);
}

TEST(KernelObjects, EventsAutoAndManualReset) {
  // Auto-reset and initially signalled: the first wait consumes the signal, so the second times
  // out.
  HANDLE ev = PLAT_CreateEvent(FALSE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  HANDLE mev = PLAT_CreateEvent(TRUE, FALSE, nullptr);
  SetEvent(mev);
  EXPECT_EQ(WaitForSingleObject(mev, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(mev, 0), WAIT_OBJECT_0);
  ResetEvent(mev);
  EXPECT_EQ(WaitForSingleObject(mev, 0), WAIT_TIMEOUT);
  CloseHandle(ev);
  CloseHandle(mev);
  EXPECT_EQ(CloseHandle(nullptr), FALSE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}
