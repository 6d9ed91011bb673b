// The start-up's wait for free space on the system volume and for the
// network adapters, and the space levels with their events.
#include "service/WinUtilsCards.h"
#include "service/CLog.h"
#include "service/Init.h"
#include "service/ServerProcess.h"

#include <arpa/inet.h>
#include <atomic>

namespace {

std::atomic<ULONGLONG> g_free{0};
std::atomic<bool> g_freeFails{false};
std::atomic<bool> g_haveAdapter{false};

int FakeFreeSpace(const char*, ULONGLONG* pqwFree) {
  if (g_freeFails) return 0;
  *pqwFree = g_free;
  return 1;
}

int FakeAdapters(WIN_UTILS_ADAPTER_INFO_def* psList, DWORD, DWORD* pdwCount) {
  *pdwCount = 0;
  if (!g_haveAdapter) return 1;
  WIN_UTILS_ADAPTER_INFO_def a = {};
  snprintf(a.szAdapterName, sizeof a.szAdapterName, "eth0");
  inet_pton(AF_INET, "10.0.0.5", &a.dwIPAddress);
  a.flUp = 1;
  psList[0] = a;
  *pdwCount = 1;
  return 1;
}

constexpr ULONGLONG MB = 1048576;

class SpaceTest : public RootedTest {
 protected:
  void SetUp() override {
    snprintf(szSystemVolume, sizeof szSystemVolume, "%s", root.Path().c_str());
    PROBLEM_STAGE_S_SetFreeSpaceSource(FakeFreeSpace);
    WinUtils_S_SetAdapterSource(FakeAdapters);
    ASSERT_NE(nullptr, OS_STD_EVENT_LOG_S_Init(OS_STD_EVENT_LOG_SOURCE_NAME));
  }
  void TearDown() override {
    PROBLEM_STAGE_S_SetFreeSpaceSource(nullptr);
    WinUtils_S_SetAdapterSource(nullptr);
    INI_S_SetClockScale(1);
    szSystemVolume[0] = 0;
  }
  size_t Events(int iId) { return EventsWithId(root.Path(), iId).size(); }
};

TEST_F(SpaceTest, LevelsAndTheirEvents) {
  struct {
    ULONGLONG free;
    DWORD level;
    size_t e7059, e7061;  // events so far
  } steps[] = {
      {600 * MB, 1, 0, 0},
      {450 * MB, 2, 1, 0},  // step 500, reported once
      {420 * MB, 2, 1, 0},
      {350 * MB, 2, 2, 0},  // step 400
      {150 * MB, 3, 3, 1},  // step 200, and the problem state
      {150 * MB, 3, 3, 2},
      {600 * MB, 1, 3, 2},  // recovered
      {150 * MB, 3, 3, 3},  // the step reported last is not reported again
      {500 * MB, 1, 3, 3},
      {250 * MB, 2, 4, 3},  // step 300 is new
  };
  for (const auto& s : steps) {
    g_free = s.free;
    DWORD level = 0;
    ASSERT_EQ(1, PROBLEM_STAGE_S_CheckDiskVolumeSpace(&level));
    EXPECT_EQ(s.level, level) << s.free / MB;
    EXPECT_EQ(s.e7059, Events(7059)) << s.free / MB;
    EXPECT_EQ(s.e7061, Events(7061)) << s.free / MB;
  }
  EXPECT_NE(std::string::npos, EventsWithId(root.Path(), 7059)[0].find("less than 500 MB"));
  g_freeFails = true;
  DWORD level = 0;
  EXPECT_EQ(0, PROBLEM_STAGE_S_CheckDiskVolumeSpace(&level));
  EXPECT_EQ(1u, Events(7060));
  g_freeFails = false;
  EXPECT_EQ(0, PROBLEM_STAGE_S_CheckDiskVolumeSpace(nullptr));
}

TEST_F(SpaceTest, StartWaitsForSpaceAndAdapters) {
  INI_S_SetClockScale(1000);  // retries every millisecond
  g_free = 150 * MB;
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = PROBLEM_STAGE_S_InitialCheckResourcesLoop(); });
  EXPECT_TRUE(WaitFor([&] { return Events(7063) >= 3; }, 10000));
  EXPECT_EQ(-1, result.load());
  EXPECT_EQ(1u, Events(7059));
  // Space, but no adapter yet.
  g_free = 450 * MB;
  EXPECT_TRUE(WaitFor([&] { return Events(7062) >= 2; }, 10000));
  EXPECT_EQ(-1, result.load());
  g_haveAdapter = true;
  waiter.join();
  EXPECT_EQ(1, result.load());
  EXPECT_EQ(0, WinUtils_iPrimaryAdapterIndex);
  EXPECT_EQ(1u, Events(7059));  // 200 MB was reported; 500 MB is no lower step
}

}  // namespace
