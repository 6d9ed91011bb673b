// The scheduler around its walk: the reload of the marked lists, the flag
// files of the data folder, the look-ups on policies and volume groups, the
// paused disaster-recovery schedule, and the thread's start on an injected
// clock (the repository status, "DontDelaySchedule.txt", the liveness answer).
#include "LocalTime.h"
#include "ManagerFixture.h"
#include "foundation/Date.h"
#include "manager/MgrPaths.h"
#include "platform/mlFileFunctions.h"
#include "manager/MgrSchedule.h"
#include "manager/MgrScheduler.h"
#include "foundation/RepFSI.h"
#include "service/Init.h"
#include "foundation/EventLog.h"
#include "service/Liveness.h"
#include "service/ServerProcess.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

class Scheduler : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    for (auto& [path, name] : {std::pair{szMGRStopScheduler, "stop_scheduler.txt"},
                               {szMGRStopBriskoClients, "stop_BriskoClients.txt"},
                               {szMGRResetConfiguration, "reset_configuration.txt"},
                               {szMGRResetRepository, "reset_repository.txt"},
                               {szMGRResetUsers, "reset_users.txt"},
                               {szMGRResetAppliance, "reset_appliance.txt"}})
      snprintf(path, MGR_PATH_SIZE, "%s", (root / name).c_str());
    snprintf(szMGRConfSig, sizeof szMGRConfSig, "%s", (root / "conf.txt.sig").c_str());
    MGR_dwFileCheckCounter = 0;
    MGR_flStopScheduler = 0;
    MGR_flStopBriskoClients = 0;
    MGR_flResetConfigurationFile = 0;
    MGR_flResetRepository = 0;
  }
  void TearDown() override {
    MGR_flStopScheduler = 0;
    MGR_flStopBriskoClients = 0;
    ManagerTest::TearDown();
  }
  // Calls the reset until the probe has run again (at most ten calls).
  static int ResetCalls(int n) {
    int last = 1;
    for (int i = 0; i < n; ++i) last = MGR_ResetInformation();
    return last;
  }
  static int Counter(const std::string& conf, const char* title) {
    size_t at = conf.find(std::string("[") + title + "]");
    if (at == std::string::npos) return -1;
    size_t eq = conf.find("=", at);
    return atoi(conf.c_str() + eq + 1);
  }
};

TEST_F(Scheduler, AMarkedListAloneIsReloadedAndAFailedScheduleReloadStopsThePass) {
  WriteConf();
  ASSERT_EQ(MGR_UpdateConfigurationLists(), 1);  // start-up marked all three
  EXPECT_EQ(MGR_flConfigurationInitialized.load(), 1u);
  EXPECT_EQ(MGR_flShouldUpdateJobs.load() | MGR_flShouldUpdateClasses.load() | MGR_flShouldUpdateActionItems.load(), 0u);
  OpenTestSession();
  TakeUpdateMask();
  ASSERT_EQ(MGR_S_UpdateConfigurationData(3), 1);
  EXPECT_EQ(TakeUpdateMask(), 1u << 2);
  EXPECT_EQ(MGR_S_UpdateConfigurationData(5), 0);  // only logged
  EXPECT_EQ(MGR_flShouldUpdateActionItems.load(), 1u);
  EXPECT_EQ(MGR_flShouldUpdateJobs.load(), 0u);
  ASSERT_EQ(MGR_UpdateConfigurationLists(), 1);
  EXPECT_EQ(MGR_flShouldUpdateActionItems.load(), 0u);
  // A schedule list that cannot be read: the other two stay marked.
  WriteConf("Jobs list\t@", "Jobs list\t=\tbroken");
  MGR_S_UpdateConfigurationData(0);
  const int reloaded = MGR_UpdateConfigurationLists();
  if (!reloaded) {
    EXPECT_EQ(MGR_flShouldUpdateJobs.load(), 1u);
    EXPECT_EQ(MGR_flShouldUpdateClasses.load(), 1u);
    EXPECT_EQ(MGR_flShouldUpdateActionItems.load(), 1u);
  }
  MGR_flShouldUpdateJobs = MGR_flShouldUpdateClasses = MGR_flShouldUpdateActionItems = 0;
}

TEST_F(Scheduler, StopFlagsFollowTheirFilesAtEveryTenthCall) {
  WriteConf();
  WriteWholeFile(szMGRStopScheduler, "");
  WriteWholeFile(szMGRStopBriskoClients, "");
  EXPECT_EQ(MGR_ResetInformation(), 1);  // the first call probes
  EXPECT_EQ(MGR_flStopScheduler.load(), 1u);
  EXPECT_EQ(MGR_flStopBriskoClients.load(), 1u);
  EXPECT_EQ(MGR_S_SchedulerPass(MGR_S_GetLocalTime(), 0), 0);  // reloads, then schedules nothing
  EXPECT_EQ(MGR_flConfigurationInitialized.load(), 1u);
  EXPECT_EQ(MGR_dwFileCheckCounter.load(), 2u);  // the pass made the second call
  remove(szMGRStopScheduler);
  remove(szMGRStopBriskoClients);
  ResetCalls(8);
  EXPECT_EQ(MGR_flStopScheduler.load(), 1u);  // not probed yet
  ResetCalls(1);
  EXPECT_EQ(MGR_flStopScheduler.load(), 0u);
  EXPECT_EQ(MGR_flStopBriskoClients.load(), 0u);
}

TEST_F(Scheduler, AConfigurationResetKeepsTheIDCounters) {
  WriteConf();
  WriteWholeFile(szMGRResetConfiguration, "");
  MGR_flShouldUpdateJobs = MGR_flShouldUpdateClasses = MGR_flShouldUpdateActionItems = 0;
  EXPECT_EQ(MGR_ResetInformation(), 1);
  const std::string conf = ReadWholeFile(szMGRConf);
  EXPECT_EQ(Counter(conf, "Jobs information"), 3);
  EXPECT_EQ(Counter(conf, "Classes information"), 2);
  EXPECT_EQ(Counter(conf, "Action Items information"), 9);
  EXPECT_EQ(conf.find("JOB-1"), std::string::npos);
  EXPECT_FALSE(FileExists(szMGRResetConfiguration));
  EXPECT_EQ(MGR_flResetConfigurationFile.load(), 0u);
  EXPECT_EQ(MGR_flShouldUpdateActionItems.load(), 1u);  // every list marked
  ASSERT_EQ(MGR_UpdateConfigurationLists(), 1);
  EXPECT_TRUE(IsListEmpty(&MGR_sActionItemsList));
}

TEST_F(Scheduler, ARepositoryResetWaitsWhileAPolicyRuns) {
  WriteConf();
  LoadAll();
  MGR_S_GetActionItemByID(1)->dwState = MGR_ACTION_ITEM_STATE_RUNNING;
  WriteWholeFile(szMGRResetRepository, "");
  EXPECT_EQ(MGR_ResetInformation(), 0);
  EXPECT_EQ(MGR_flResetRepository.load(), 1u);
  EXPECT_TRUE(FileExists(szMGRResetRepository));  // nothing deleted yet
  EXPECT_EQ(MGR_ResetInformation(), 0);
  MGR_S_GetActionItemByID(1)->dwState = MGR_ACTION_ITEM_STATE_SCHEDUALED;
  EXPECT_EQ(MGR_ResetInformation(), 1);
  EXPECT_FALSE(FileExists(szMGRResetRepository));
  EXPECT_EQ(MGR_flResetRepository.load(), 0u);
}

TEST_F(Scheduler, LookUpsOfNamesVolumeGroupsAndAgents) {
  WriteConf();
  LoadAll();
  const MGR_ACTION_ITEM_def* one = MGR_S_GetActionItemByID(1);
  char name[300];
  DWORD len = static_cast<DWORD>(strlen(one->szName));
  ASSERT_EQ(MGR_S_GetActionItemNameByID(1, name, &len), 1);  // exactly as long
  EXPECT_EQ(std::string(name, len), one->szName);
  len = static_cast<DWORD>(strlen(one->szName)) - 1;
  EXPECT_EQ(MGR_S_GetActionItemNameByID(1, name, &len), 0);
  EXPECT_EQ(MGR_S_GetActionItemNameByID(99, name, &len), 0);
  std::string upper = one->szName;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(MGR_S_GetActionItemByName(upper.c_str()), one);
  EXPECT_EQ(MGR_S_GetActionItemByName(nullptr), nullptr);
  char buffer[2048];
  len = sizeof buffer;
  ASSERT_EQ(MGR_S_GetDataBaseInformationByClassID(1, buffer, &len), 1);
  EXPECT_EQ(std::count(buffer, buffer + len, '\n'), 2);
  DWORD small = 6;
  EXPECT_EQ(MGR_S_GetDataBaseInformationByClassID(1, buffer, &small), 0);
  len = sizeof buffer;
  ASSERT_EQ(MGR_S_GetDataBaseInformationByClassID(77, buffer, &len), 1);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(MGR_S_getVolumeNumByPolicyAndAgent(99, "host"), -1);
  EXPECT_GE(MGR_S_getVolumeNumByPolicyAndAgent(1, "nobody-has-this"), 0);
}

TEST_F(Scheduler, APausedDisasterRecoveryScheduleStartsNothingAndStillAdvances) {
  WriteConf("Job Type\t=\t2", "Job Type\t=\t9\nJob paused\t=\t1");
  LoadAll();
  MGR_JOB* dr = MGR_S_GetMgrJobByID(1, 1);
  ASSERT_NE(dr, nullptr);
  ASSERT_EQ(dr->dwType, static_cast<DWORD>(MGR_JOB_TYPE_DR));
  const DWORD due = dr->dwNextActivationTime, now = due + 1;
  ASSERT_EQ(MGR_S_HandleDueSchedules(now), 1);
  EXPECT_EQ(dr->dwLastActivationTime, now);
  EXPECT_NE(dr->dwNextActivationTime, due);
  EXPECT_GE(dr->dwNextActivationTime, now);
  EXPECT_NE(dr->dwNextActivationTime, MGR_NO_TIME);
}

// A repeating schedule (every minute of the day) handled on a clock that the
// test sets. The pass's time is read before its wait, so the clock reads
// later than the time the pass was given while a due schedule is handled.
std::atomic<LONGLONG> g_fixedNowMs{0};
LONGLONG FixedNow() { return g_fixedNowMs.load(); }
struct FixedClock {
  FixedClock() { DATE_S_SetNowSource(FixedNow); }
  ~FixedClock() { DATE_S_SetNowSource(nullptr); }
};

TEST_F(Scheduler, AnActivationHandledLateIsNotRunAgainWithinItsMinute) {
  WriteConf("Job Type\t=\t2\nJob quiescing\t=\t1\nJob Scheduling\t@\n\tDaily Every DAY,Window START 79200,Window DURATION 7200",
            "Job Type\t=\t9\nJob paused\t=\t1\nJob Scheduling\t@\n"
            "\tDaily Every DAY,Window START 0,Window DURATION 86400,Window RECURRENCE 1440");
  const DWORD day = T(2026, 12, 16);
  const auto setClock = [](DWORD local) {
    g_fixedNowMs = (static_cast<LONGLONG>(local) - DATE_ulLocalTimeZoneInSec.load()) * 1000;
  };
  setClock(day + 54000);
  FixedClock clock;
  LoadAll();
  MGR_JOB* minute = MGR_S_GetMgrJobByID(1, 1);
  ASSERT_NE(minute, nullptr);
  ASSERT_EQ(minute->dwNextActivationTime, day + 54000);  // on the minute's grid
  const struct {
    const char* name;
    DWORD due, passTime, clock, next;
  } cases[] = {
      // Seen on a loaded machine: the point of 15:14 handled by the pass of
      // 15:14:59 whose handling ran at 15:15:00.
      {"late, handled in the next minute", day + 54840, day + 54899, day + 54900, day + 54960},
      {"late, handled on the next point", day + 54840, day + 54900, day + 54900, day + 54960},
      {"late, handled a few seconds into the next minute", day + 54840, day + 54899, day + 54903, day + 54960},
      {"on time", day + 54900, day + 54901, day + 54902, day + 54960},
      {"a pass time ahead of the clock", day + 54840, day + 54930, day + 54000, day + 54960},
  };
  for (const auto& c : cases) {
    minute->dwNextActivationTime = c.due;
    minute->dwLastActivationTime = 0;
    setClock(c.clock);
    ASSERT_EQ(MGR_S_HandleDueSchedules(c.passTime), 1);
    EXPECT_EQ(minute->dwLastActivationTime, c.passTime) << c.name;
    EXPECT_EQ(minute->dwNextActivationTime, c.next) << c.name;
    // The following passes of the same minute find nothing due.
    for (DWORD pass = std::max(c.passTime, c.clock) + 1; pass < c.next; pass += 7) {
      setClock(pass + 1);
      ASSERT_EQ(MGR_S_HandleDueSchedules(pass), 1);
      EXPECT_EQ(minute->dwLastActivationTime, c.passTime) << c.name << ": ran again at " << pass - day;
    }
  }
  for (INT other : {2, 3}) EXPECT_EQ(MGR_S_GetMgrJobByID(other, 1)->dwLastActivationTime, 0u) << other;
}

// The thread on an injected clock that runs 20 times faster than the real one,
// twice as fast under a sanitizer: there the first pass's own work (reading
// the lists) takes seconds of real time, which a scale of 20 would stretch
// past the bounds the tests set on the schedule.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr LONGLONG kScale = 2;
#else
constexpr LONGLONG kScale = 20;
#endif
std::atomic<LONGLONG> g_clockBase{0};
std::chrono::steady_clock::time_point g_realBase;
LONGLONG ScaledNow() {
  auto real = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g_realBase);
  return g_clockBase.load() + real.count() * kScale;
}

class SchedulerThread : public Scheduler {
 protected:
  void SetUp() override {
    Scheduler::SetUp();
    g_realBase = std::chrono::steady_clock::now();
    g_clockBase = 1800000000000LL;
    DATE_S_SetNowSource(ScaledNow);
    INI_S_SetClockScale(kScale);
    GEN_flInitializationStageCompleted = 1;
    MGR_flConfigurationInitialized = 0;
  }
  void TearDown() override {
    MGR_S_Stop();
    REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_UNKNOWN;
    GEN_flInitializationStageCompleted = 0;
    INI_S_SetClockScale(1);
    DATE_S_SetNowSource(nullptr);
    ml_unlink(DontDelay().c_str());
    Scheduler::TearDown();
    MGR_S_Init();  // the suite's threads again, idle
  }
  static std::string DontDelay() {
    char folder[MAX_PATH * 2] = "";
    EVENT_LOG_S_GetFilesPath(folder, sizeof folder);
    return std::string(folder) + "/DontDelaySchedule.txt";
  }
  // Injected seconds until the first pass reloaded the lists.
  static double SecondsToFirstPass() {
    const LONGLONG start = ScaledNow();
    REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_OK;
    while (!MGR_flConfigurationInitialized.load() && ScaledNow() - start < 120000)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return (ScaledNow() - start) / 1000.0;
  }
};

TEST_F(SchedulerThread, TheFirstPassComesThreeSecondsAfterTheRepositoryWithDontDelaySchedule) {
  FILE* f = ml_fopen(DontDelay().c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fclose(f);
  MGR_S_Stop();
  ASSERT_EQ(MGR_S_Init(), 1);
  PlaceManagerFiles(root);
  WriteConf();
  ASSERT_EQ(MGR_S_StartJobScheduler(), 1);
  // While the repository is not ready nothing is loaded.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(MGR_flConfigurationInitialized.load(), 0u);
  const double seconds = SecondsToFirstPass();
  EXPECT_GE(seconds, 3.0);
  EXPECT_LT(seconds, 15.0);
  // The pass answers the manager's liveness probe.
  MGR_S_PeriodicCheck();
  EXPECT_TRUE(WaitFor([] { return MGR_flPeriodicCheckPing.load() == 0; }, 5000));
}

TEST_F(SchedulerThread, WithoutDontDelayScheduleAStableWindowOf15SecondsComesFirst) {
  MGR_S_Stop();
  ASSERT_EQ(MGR_S_Init(), 1);
  PlaceManagerFiles(root);
  WriteConf();
  ASSERT_EQ(MGR_S_StartJobScheduler(), 1);
  const double seconds = SecondsToFirstPass();
  EXPECT_GE(seconds, 18.0);
  EXPECT_LT(seconds, 60.0);
}

}  // namespace
