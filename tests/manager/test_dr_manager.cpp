// The disaster-recovery manager with its two outside programs played by one
// shell script (it records every call's arguments, writes its state file and
// does what the test planned for that call: exit with a code, hang, or hang
// ignoring the console break with a child of its own). On a fast service
// clock: a minute of the manager's waits takes 100 ms.
#include "manager/DrMgr.h"

#include "foundation/Date.h"
#include "foundation/DebugSemaphore.h"
#include "manager/DrConf.h"
#include "manager/DrReport.h"
#include "manager/MGR.h"
#include "repository/LocationParams.h"
#include "repository/RepDb.h"
#include "foundation/RepFSI.h"
#include "security/Crypto.h"
#include "service/CLog.h"
#include "service/Conf.h"
#include "service/ConfFixture.h"
#include "service/GeneralConf.h"
#include "service/Init.h"
#include "common/LogFixture.h"
#include "service/Migrate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <sys/stat.h>

// Own test program: it replaces the chain manager's description.
// The chain manager's description; policy 5 is named like an option of the
// programs.
int CHAIN_MGR_S_GetChainDescription(DWORD dwPolicyId, DWORD dwVolumeSignature, char* pszOut) {
  if (dwPolicyId == 5) {
    snprintf(pszOut, MAX_PATH, "Policy: 'nightly -DeleteChain x' Volume: C:");
    return 1;
  }
  snprintf(pszOut, MAX_PATH, "Policy [%u], Volume 0x%x", dwPolicyId, dwVolumeSignature);
  return 0;
}

namespace {

std::vector<std::pair<DWORD, DWORD>> g_chains;
int Loaded(void) { return 1; }
int Chains(std::vector<std::pair<DWORD, DWORD>>* p) {
  *p = g_chains;
  return 1;
}
DWORD BaseJob(DWORD, DWORD) { return 77; }

// The programs: every call appends "CALL <name>" and one "ARG[...]" line per
// argument to calls.log, writes its state file, then takes the first line of
// the plan file named after the call (ph1, ph2-force, ph2, ph2-insert,
// ph2-delete, each followed by the policy) and acts on it: a number is the
// exit code (0 when there is no plan), "hang" sleeps, "stubborn" ignores the
// console break and leaves a child that writes its pid.
const char kScript[] = R"SH(#!/bin/sh
root=@ROOT@
{ echo "CALL $(basename "$0")"; for a in "$@"; do echo "ARG[$a]"; done; } >> "$root/calls.log"
prev=; pol=; vol=; kind=ph2; name=$(basename "$0")
case "$name" in *Ph1*) kind=ph1;; esac
for a in "$@"; do
  case "$prev" in -ActionItemId) pol=$a;; -VolumeId) vol=$a;; esac
  case "$a" in -force) kind=ph2-force;; -InsertStage) kind=ph2-insert;; -DeleteChain) kind=ph2-delete;; esac
  prev=$a
done
dir=@DRFILES@/$(printf %08x%08x "$pol" "$vol")
state=$dir/QuorvanePh2_state.txt
case "$kind" in ph1|ph2-delete) state=$dir/QuorvanePh1_state.txt;; esac
echo "$kind" > "$state"
plan="$root/plan/$kind-$pol"
action=0
if [ -s "$plan" ]; then action=$(head -n 1 "$plan"); sed -i 1d "$plan"; fi
case "$action" in
  hang) touch -d '-1 hour' "$state"; sleep 600;;
  stubborn) trap '' INT; sleep 600 & echo $! > "$root/child.pid"; wait;;
  slow) sleep 1; exit 0;;
  *) exit "$action";;
esac
)SH";

class DrManagerTest : public LoggingTest {
 protected:
  static void SetUpTestSuite() { InitConfModules(); }
  void SetUp() override {
    LoggingTest::SetUp();
    MIGRATE_flAllFilesWereMigrated = 1;
    ASSERT_EQ(1, CRYPTO_S_Init());
    if (!MGR_hConfigurationFilesProtectionSemaphore)
      MGR_hConfigurationFilesProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
    snprintf(szMGRState, sizeof szMGRState, "%s/state.txt", DataFolder().c_str());
    // An empty install record lets the guarded open create the state file.
    WriteWholeFile(DataFolder() + "/install.txt", "");
    ASSERT_NE(nullptr, OS_STD_EVENT_LOG_S_Init(OS_STD_EVENT_LOG_SOURCE_NAME));
    ASSERT_EQ(1, CLOG_S_Init());
    CLOG_flEnabled = 1;
    // A repository location that holds the job history.
    snprintf(REPLIB_LISTMGR_szRepositoryName, sizeof REPLIB_LISTMGR_szRepositoryName, "drtest");
    if (!pRepManager.load()) { ASSERT_EQ(1, REP_DB_Init()); }  // once per process
    REP_DB_AddRepository(REPLIB_LISTMGR_szRepositoryName);
    ASSERT_NE(nullptr, REP_DB_LoadAndCreateIfMissing(REPLIB_LISTMGR_szRepositoryName, (root.Path() + "/").c_str(),
                                                     "Locations.ini", 1));
    std::string location = root / "location";
    mkdir(location.c_str(), 0755);
    WriteWholeFile(location + "/history.txt", "the history\n");
    _REPOSITORY_LOCATION_PARAMATERS_def p = {};
    p.Signature = 1;
    p.Type = REPOSITORY_LOCATION_TYPE_FOLDER;
    snprintf(p.Owner, sizeof p.Owner, "%.*s", static_cast<int>(sizeof p.Owner - 1), REPLIB_LISTMGR_szRepositoryName);
    snprintf(p.PhysicalPath, sizeof p.PhysicalPath, "%s/", location.c_str());
    ASSERT_EQ(1, REP_DB_UpdateLocation(REPLIB_LISTMGR_szRepositoryName, &p, nullptr, nullptr, nullptr, nullptr));
    // The programs.
    install = root / "install";
    mkdir(install.c_str(), 0755);
    mkdir((install + "/Dr").c_str(), 0755);
    mkdir((root / "plan").c_str(), 0755);
    snprintf(INIT_szInstallPath, sizeof INIT_szInstallPath, "%s", install.c_str());
    ASSERT_EQ(1, DRMGR_S_InitHistories());
    std::string script = kScript;
    script.replace(script.find("@ROOT@"), 6, root.Path());
    script.replace(script.find("@DRFILES@"), 9, DRMGR_szDRFilesPath);
    for (const char* name : {DR_PHASE1_FILE_NAME, DR_PHASE2_FILE_NAME}) {
      std::string path = install + "/Dr/" + name;
      WriteWholeFile(path, script);
      chmod(path.c_str(), 0755);
    }
    VOK_CONF_sStaticConfiguration.dwDRExternalProcessHangTime = 60;
    VOK_CONF_sStaticConfiguration.dwDRRemovedPolicyRetentionTime = 14;
    g_chains = {{5, 0xa}, {6, 0xb}};
    DRMGR_SOURCES_def s = {Loaded, Chains, nullptr, nullptr, BaseJob};
    DRMGR_S_RegisterSources(&s);
    ASSERT_EQ(1, INI_S_SetClockScale(600));
  }
  void TearDown() override {
    DRMGR_S_Stop();
    DRMGR_S_RegisterSources(nullptr);
    DATE_S_SetNowSource(nullptr);
    INI_S_SetClockScale(1);
    INIT_szInstallPath[0] = 0;
    szMGRState[0] = 0;
    LoggingTest::TearDown();
  }
  void Plan(const std::string& call, DWORD policy, const std::string& actions) {
    char name[64];
    snprintf(name, sizeof name, "%s-0x%x", call.c_str(), policy);
    WriteWholeFile(root / ("plan/" + std::string(name)), actions);
  }
  // The calls as "name arg arg ..." with each argument in brackets.
  std::vector<std::vector<std::string>> Calls() {
    std::vector<std::vector<std::string>> calls;
    std::istringstream in(ReadWholeFile(root / "calls.log"));
    for (std::string l; std::getline(in, l);) {
      if (l.rfind("CALL ", 0) == 0) calls.push_back({l.substr(5)});
      else if (!calls.empty() && l.rfind("ARG[", 0) == 0) calls.back().push_back(l.substr(4, l.size() - 5));
    }
    return calls;
  }
  std::vector<std::string> Clog() { return SetLines(DataFolder() + "/clog", CLOG_NUMBER_OF_FILES); }
  int ClogCount(const std::string& code) {
    int n = 0;
    for (const std::string& l : Clog()) n += l.find(code) != std::string::npos;
    return n;
  }
  // Waits until the run has ended (nothing listed, not in progress).
  bool WaitForEnd(int iSeconds = 60) {
    auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(iSeconds)) {
      if (DRMGR_S_GetChainList().empty() && !DRMGR_S_IsDRRunning() && ClogCount("QVS1064I")) return true;
      Sleep(20);
    }
    return false;
  }
  std::string StateValue() {
    char v[DRMGR_STATE_VALUE_SIZE] = "";
    M_SemaphoreTake(MGR_hConfigurationFilesProtectionSemaphore);
    int h = CONF_S_OpenFile(szMGRState, CONF_OPEN_READ_ONLY, 0);
    DWORD len = sizeof v;
    if (h == -1 || CONF_S_ReadString(h, DRMGR_STATE_TITLE, DRMGR_STATE_SUBJECT, v, &len) != 1) v[0] = 0;
    if (h != -1) CONF_S_CloseFile(h);
    M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
    return v;
  }
  static std::string Names(const std::vector<std::vector<std::string>>& calls) {
    std::string s;
    for (const auto& c : calls) {
      // A call the program is still writing may lack its last words.
      if (c.empty()) continue;
      std::string kind = c[0] == DR_PHASE1_FILE_NAME ? "1" : "2";
      for (const std::string& a : c)
        if (a == "-force" || a == "-InsertStage" || a == "-DeleteChain") kind += a;
      auto id = std::find(c.begin(), c.end(), "-ActionItemId");
      const std::string pol = id != c.end() && id + 1 != c.end() ? *(id + 1) : "?";
      s += kind + ":" + pol + " ";
    }
    return s;
  }
  std::string install;
};

}  // namespace

LONGLONG FixedNow() { return 1700000000000LL; }

TEST_F(DrManagerTest, ARunCopiesTwoChainsAndTheStaticChainStageByStage) {
  DATE_S_SetNowSource(FixedNow);
  // The second phase of chain 5 fails once with 13: its second run has no "-force".
  Plan("ph2-force", 5, "13\n");
  ASSERT_EQ(1, DRMGR_S_Init());
  ASSERT_EQ(1, DRMGR_S_StartDRProcess());
  EXPECT_EQ(0, DRMGR_S_StartDRProcess());  // already on
  ASSERT_TRUE(WaitForEnd()) << ReadWholeFile(root / "calls.log");
  auto calls = Calls();
  EXPECT_EQ("1:0x5 2-force:0x5 2:0x5 2-InsertStage:0x5 1:0x6 2-force:0x6 2-InsertStage:0x6 1:0x0 2-force:0x0 "
            "2-InsertStage:0x0 ",
            Names(calls));
  // The exact argument vectors: the title is one argument, the failed run's
  // "-force" became an empty argument.
  ASSERT_EQ(10u, calls.size());
  std::string title = "Policy 0x5 volume 0xa: Policy: 'nightly -DeleteChain x' Volume: C:";
  EXPECT_EQ((std::vector<std::string>{DR_PHASE1_FILE_NAME, "-ActionItemId", "0x5", "-VolumeId", "0xa", "-Title",
                                      title, "-ServerIP"}),
            std::vector<std::string>(calls[0].begin(), calls[0].begin() + 8));
  EXPECT_EQ("", calls[2][1]);
  EXPECT_EQ("-BaseJobID", calls[3][8]);
  EXPECT_EQ("77", calls[3][9]);
  EXPECT_EQ("0", calls[9][9]);  // the static chain has no base job
  // Customer log: 1063 at the start, 1065 and 1066 per chain, 7562 for the
  // failed run, 1064 at the end.
  EXPECT_EQ(1, ClogCount("QVS1063I"));
  EXPECT_EQ(3, ClogCount("QVS1065I"));
  EXPECT_EQ(3, ClogCount("QVS1066I"));
  EXPECT_EQ(1, ClogCount("QVS7562E"));
  EXPECT_EQ(1, ClogCount("QVS1064I"));
  EXPECT_EQ("", StateValue());
  // The histories: the static chain has none.
  EXPECT_EQ(ReadWholeFile(std::string(QV_TESTS_DIR) + "/fixtures/manager/BriskoDRChainHistory.csv"),
            ReadWholeFile(DRMGR_szDRChainHistoryFilePath));
  EXPECT_EQ("the history\n", ReadWholeFile(std::string(DRMGR_szDRFilesPath) + "/000000050000000a_history.txt"));
}

TEST_F(DrManagerTest, AHungProgramIsKilledWithItsChildrenAfterTheHangTimeAndNeverWhenItIs0) {
  g_chains = {{5, 0xa}};
  VOK_CONF_sStaticConfiguration.dwDRExternalProcessHangTime = 1;
  // The first phase ignores the console break and leaves a child; then the
  // second phase's state file is dated back an hour while it hangs.
  Plan("ph1", 5, "stubborn\n");
  Plan("ph2-force", 5, "hang\n");
  // A minute in one second: the programs have time to start before the watch.
  ASSERT_EQ(1, INI_S_SetClockScale(60));
  ASSERT_EQ(1, DRMGR_S_Init());
  ASSERT_EQ(1, DRMGR_S_StartDRProcess());
  ASSERT_TRUE(WaitForEnd()) << ReadWholeFile(root / "calls.log");
  EXPECT_EQ("1:0x5 1:0x5 2-force:0x5 2:0x5 2-InsertStage:0x5 1:0x0 2-force:0x0 2-InsertStage:0x0 ", Names(Calls()));
  pid_t child = atoi(ReadWholeFile(root / "child.pid").c_str());
  ASSERT_GT(child, 0);
  EXPECT_TRUE(kill(child, 0) != 0 || ReadWholeFile("/proc/" + std::to_string(child) + "/stat").find(" Z ") !=
                                          std::string::npos);
  DRMGR_S_Stop();

  // Hang time 0: the slow program is never killed.
  VOK_CONF_sStaticConfiguration.dwDRExternalProcessHangTime = 0;
  unlink((root / "calls.log").c_str());
  Plan("ph1", 5, "slow\n");
  ASSERT_EQ(1, DRMGR_S_Init());
  ASSERT_EQ(1, DRMGR_S_StartDRProcess());
  for (int i = 0; i < 3000 && (DRMGR_S_IsDRRunning() || !DRMGR_S_GetChainList().empty()); ++i) Sleep(10);
  EXPECT_EQ("1:0x5 2-force:0x5 2-InsertStage:0x5 1:0x0 2-force:0x0 2-InsertStage:0x0 ", Names(Calls()));
}

TEST_F(DrManagerTest, AStopAtOnceDuringTheInsertLetsItFinishAndEndsTheRun) {
  g_chains = {{5, 0xa}, {6, 0xb}};
  Plan("ph2-insert", 5, "slow\n");
  ASSERT_EQ(1, DRMGR_S_Init());
  ASSERT_EQ(1, DRMGR_S_StartDRProcess());
  for (int i = 0; i < 2000; ++i) {
    auto calls = Calls();
    if (!calls.empty() && Names(calls).find("2-InsertStage:0x5") != std::string::npos) break;
    Sleep(5);
  }
  // The state file names the chain in the insert stage meanwhile.
  EXPECT_EQ(0u, StateValue().rfind("VOLUME_0xa_ACTION_ITEM_0x5,StartTime:", 0)) << StateValue();
  EXPECT_NE(std::string::npos, StateValue().find(",BaseJobID=77,DeleteChain=0,State=3"));
  char reply[256];
  ASSERT_EQ(1, DRMGR_S_StopDR(1, reply, sizeof reply));
  EXPECT_STREQ("Disaster recovery stops after the insert stage of the current chain.", reply);
  for (int i = 0; i < 3000 && DRMGR_S_IsDRRunning(); ++i) Sleep(10);
  EXPECT_EQ("1:0x5 2-force:0x5 2-InsertStage:0x5 ", Names(Calls()));
  EXPECT_EQ(1, ClogCount("QVS1066I"));  // the insert finished: the chain succeeded
  EXPECT_EQ(1, ClogCount("QVS1064I"));
  EXPECT_EQ("", StateValue());
}

TEST_F(DrManagerTest, ARestartInStageTwoResumesThatChainFirstAndSkipsFinishedOnes) {
  // The interrupted run started at 1000: chain 6 finished in it, chain 5 was
  // in stage 2.
  DRMGR_lChainHistories.clear();
  DRMGR_lChainHistories.push_back({6, 0xb, 0, 1000, 1100, 0, 0});
  ASSERT_EQ(1, DRMGR_WriteChainHistoriesToFile());
  DRMGR_lChainHistories.clear();
  int h = CONF_S_OpenFile(szMGRState, CONF_OPEN_ALWAYS, 1);
  ASSERT_NE(-1, h);
  ASSERT_EQ(1, CONF_S_WriteString(h, DRMGR_STATE_TITLE, DRMGR_STATE_SUBJECT,
                                  "VOLUME_0xa_ACTION_ITEM_0x5,StartTime:1000,BaseJobID=33,DeleteChain=0,State=2"));
  CONF_S_CloseFile(h);
  g_chains = {{6, 0xb}, {5, 0xa}, {7, 0xc}};
  ASSERT_EQ(1, DRMGR_S_Init());
  for (int i = 0; i < 3000 && (Calls().size() < 5 || DRMGR_S_IsDRRunning()); ++i) Sleep(10);
  // Stage 2 again (its first run of the chain now), the insert with the
  // recorded base job, then chain 7; chain 6 is not repeated.
  auto calls = Calls();
  EXPECT_EQ("2-force:0x5 2-InsertStage:0x5 1:0x7 2-force:0x7 2-InsertStage:0x7 ", Names(calls));
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ("33", calls[1][9]);
  EXPECT_EQ("", StateValue());
}

TEST_F(DrManagerTest, AChainOfAPolicyRemovedBeyondItsRetentionIsDeletedOffSite) {
  DRMGR_lChainHistories.clear();
  DWORD now = INI_S_GetTimeInSecs();
  DRMGR_lChainHistories.push_back({9, 0x99, 0, 10, 20, 0, now - 15 * 86400});
  ASSERT_EQ(1, DRMGR_WriteChainHistoriesToFile());
  DRMGR_lChainHistories.clear();
  g_chains = {};
  ASSERT_EQ(1, DRMGR_S_Init());
  for (int i = 0; i < 500 && !DRMGR_S_GetChainLastEndTime(9, 0x99); ++i) Sleep(10);  // the thread loaded them
  ASSERT_EQ(1, DRMGR_S_StartDRProcess());
  ASSERT_TRUE(WaitForEnd());
  auto calls = Calls();
  EXPECT_EQ("2-DeleteChain:0x9 1:0x0 2-force:0x0 2-InsertStage:0x0 ", Names(calls));
  EXPECT_EQ(ReadWholeFile(std::string(QV_TESTS_DIR) + "/fixtures/manager/dr_chain_history_header.csv"),
            ReadWholeFile(DRMGR_szDRChainHistoryFilePath));
}

TEST_F(DrManagerTest, APolicyNamedToLookLikeAnOptionReachesTheProgramsAsOneTitle) {
  g_chains = {{5, 0xa}};
  // The chain description holds blanks and an option of the programs
  // (CHAIN_MGR_S_GetChainDescription above).
  ASSERT_EQ(1, DRMGR_S_Init());
  ASSERT_EQ(1, DRMGR_S_StartDRProcess());
  ASSERT_TRUE(WaitForEnd());
  auto calls = Calls();
  ASSERT_EQ(6u, calls.size());
  for (const auto& c : calls) {
    EXPECT_EQ(0, std::count(c.begin(), c.end(), "-DeleteChain")) << c[0];
    auto t = std::find(c.begin(), c.end(), "-Title");
    ASSERT_NE(c.end(), t);
    if (*(std::find(c.begin(), c.end(), "-ActionItemId") + 1) == "0x5") {
      EXPECT_EQ("Policy 0x5 volume 0xa: Policy: 'nightly -DeleteChain x' Volume: C:", *(t + 1));
    }
  }
}
