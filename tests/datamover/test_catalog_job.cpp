// The catalog job on the data mover's thread and a scan thread: a snapshot
// of an NTFS volume made by mkntfs and the libntfs-3g helper, stored as a
// finished job's megablock files and block map, is catalogued by a job that
// the job manager creates ("JOBn" of type 3). The catalog folder is read by
// the independent reader and compared with sleuthkit's listing of the image;
// the other cases are the volume types that are not catalogued, the fall-back
// of an incremental catalog to a full one, the retries of a catalog that may
// succeed later, an abort during the scan and the zombie watch.
#include "CatalogJobChain.h"
#include "CatalogTreeChecks.h"
#include "DataMoverFixture.h"

#include "catalog/CatCache.h"
#include "catalog/CatalogInfo.h"
#include "common/QuietShell.h"
#include "datamover/DmCatalog.h"
#include "datamover/DmUtil.h"
#include "datamover/ScanThread.h"
#include "filesystems/NtfsCatalogChecks.h"
#include "foundation/Date.h"
#include "foundation/RelaxedCounter.h"
#include "foundation/SkipList.h"
#include "jobs/JobControl.h"
#include "jobs/JobLocationAssignment.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

using namespace datamover_test;

namespace {

#ifdef NTFS_FIXTURE_PROGRAM
const char* const kFixture = NTFS_FIXTURE_PROGRAM;
#else
const char* const kFixture = nullptr;
#endif

constexpr QWORD kSectors = 65536;  // 32 MiB
constexpr DWORD kPolicy = 4;
constexpr DWORD kVolume = 0x5a5a;
constexpr DWORD kSnapshotTime = 1700000000;

std::atomic<LONGLONG> g_nowMs{0};
LONGLONG Now() { return g_nowMs.load(std::memory_order_relaxed); }

// What the progress ping does in a test: nothing more (null), or the test's
// own steps before the real ping.
std::function<int(DWORD, DWORD)> g_ping;
int Ping(DWORD job, DWORD dirs) { return g_ping ? g_ping(job, dirs) : DM_CATALOG_JOB_PingJob(job, dirs); }

class CatalogJobTest : public DataMoverTest {
 public:
  void SetUp() override {
    DataMoverTest::SetUp();
    for (const char* tool : {"mkntfs", "fls", "istat", "python3"})
      if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    if (!kFixture) GTEST_SKIP() << "libntfs-3g is not installed";
    StartThreads();
    ASSERT_EQ(1, SKIP_LIST_S_Init());
    ASSERT_EQ(1, CATALOG_S_Init());
    ASSERT_EQ(1, CAT_CACHE_S_Init());
    ASSERT_EQ(1, JOB_LOCATION_ASSIGNMENT_S_Init());
    ASSERT_EQ(1, SCAN_THREAD_S_Init());
    ASSERT_EQ(1, DM_S_Init());
    CATALOG_pfnPingJob = Ping;
    JOB_dwCounter = 600;  // past the fixture's records
    started = true;
  }
  void TearDown() override {
    if (started) {
      DM_S_Stop();
      SCAN_THREAD_S_Stop();
      CAT_CACHE_S_Flush();
      CATALOG_pfnPingJob = nullptr;
      g_ping = nullptr;
      DATE_S_SetNowSource(nullptr);
    }
    DataMoverTest::TearDown();
  }

  std::string Image() { return root / "ntfs.img"; }
  std::string Helper() { return std::string(kFixture) + " " + Image(); }
  // The NTFS image: mkntfs, then the helper's commands.
  void MakeImage(const std::vector<std::string>& commands) {
    std::string all = "truncate -s " + std::to_string(kSectors * 512) + " " + Image() + " && mkntfs -F -f -q -c 4096 " +
                      Image();
    for (const std::string& c : commands) all += " && " + Helper() + " " + c;
    ASSERT_EQ(0, Sh(all));
  }
  // /docs/deep with 1,000 files, /docs with three, /many with 120 empty
  // directories (the scan pings the job after every 100 directories).
  void MakeTree() {
    std::vector<std::string> c = {"mkdir /docs", "mkdir /docs/deep", "mkdir /many", "files /docs/deep f 1000",
                                  "files /docs a 3"};
    for (int i = 0; i < 120; ++i) c.push_back("mkdir /many/d" + std::to_string(i));
    ASSERT_NO_FATAL_FAILURE(MakeImage(c));
  }
  // Stores the image as finished snapshot dwJob: every block in its own
  // megablock files, its block map and its history record. With an earlier
  // image, the map names as the snapshot's own only the blocks that differ
  // from it and points the others into dwBase, as an incremental snapshot's
  // map does.
  void StoreSnapshot(DWORD dwJob, DWORD dwVolumeType = VMDB_VOLUME_TYPE_NTFS, INT iSubType = JOB_SUB_TYPE_FULL,
                     DWORD dwBase = 0, const std::string& earlierImage = "") {
    std::filesystem::create_directories(JobFile(dwJob, ""));
    VolumeControlHandle_def h = Map(dwJob);
    const QWORD blocks = kSectors / 32;
    std::ifstream now(Image(), std::ios::binary), before;
    if (!earlierImage.empty()) before.open(earlierImage, std::ios::binary);
    std::vector<char> a(kBlock), b(kBlock);
    for (DWORD m = 0; QWORD{m} * kBlocksInMegablock < blocks; ++m) {
      const QWORD first = QWORD{m} * kBlocksInMegablock;
      const DWORD n = static_cast<DWORD>(std::min<QWORD>(kBlocksInMegablock, blocks - first));
      char name[32];
      snprintf(name, sizeof name, "MBLK%04x.DAT", m);
      ASSERT_EQ(0, Sh("dd if=" + Image() + " of=" + JobFile(dwJob, name) + " bs=16384 skip=" + std::to_string(first) +
                      " count=" + std::to_string(n) + " status=none"));
      std::vector<FSI_MEGABLOCK_LUT_ENTRY_def> entries(n);
      int own = 0;
      for (DWORD i = 0; i < n; ++i) {
        bool same = false;
        if (before.is_open()) {
          now.read(a.data(), kBlock);
          before.read(b.data(), kBlock);
          same = now && before && a == b;
        }
        entries[i] = {i * 32, same ? dwBase : dwJob, 0xFF};
        own += same ? 0 : 1;
      }
      ASSERT_EQ(1, VCMLIB_S_SetBlocksControlData(&h, first, n, entries.data()));
      if (own) {
        ASSERT_EQ(1, VCMLIB_S_IncrementMegablockNumberOfValidBlocks(&h, m, own));
      }
    }
    ASSERT_EQ(1, VCMLIB_S_FlushVolumeControlData(&h, 1));
    char volume[16];
    snprintf(volume, sizeof volume, "%x", kVolume);
    ASSERT_EQ(1, history.Record(dwJob, {{"Type", "1"},
                                        {"Sub-Type", std::to_string(iSubType)},
                                        {"State", std::to_string(JOB_STATE_COMPLETED)},
                                        {"Volume Type", std::to_string(dwVolumeType)},
                                        {"Volume ID", volume},
                                        {"Volume Length", std::to_string(kSectors - 1)},
                                        {"Base Job", std::to_string(dwBase)},
                                        {"Start time", std::to_string(kSnapshotTime + dwJob)},
                                        {"MGR Action Item ID", std::to_string(kPolicy)}}));
  }
  static std::vector<int> Events(DWORD dwJob) { return CatalogJobEvents(dwJob); }
  static bool Has(const std::vector<int>& events, int e) { return std::find(events.begin(), events.end(), e) != events.end(); }
  std::string CatalogFolder(DWORD dwJob) { return JobFile(dwJob, "CATALOG"); }
  std::string Setting(DWORD dwJob, const std::string& key) {
    std::istringstream in(ReadWholeFile(CatalogFolder(dwJob) + "/CATALOG.CFG"));
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(key + "\t=\t", 0) == 0) return line.substr(key.size() + 3);
    return "";
  }
  // The independent reader's tree ("" and the status when it fails).
  std::string ReaderTree(DWORD dwJob, int* pStatus) { return CatalogReaderTree(CatalogFolder(dwJob), pStatus); }
  // Catalogues the image as incremental snapshot 6 of the chain whose
  // catalog is dwChain (its map against the earlier image, when given), and
  // then as full snapshot 7: each live path's fields in the chain's catalog
  // and in the full catalog (LiveFields).
  void IncrementAndScanAgain(DWORD dwChain, const std::string& earlierImage, std::map<std::string, std::string>* merged,
                             std::map<std::string, std::string>* scanned);
  bool started = false;
};

// A full catalog of the snapshot: events 1046 and 1047, state 'C', every
// catalog file; the reader's tree holds fls's paths after the catalog's
// filters, each with its record number and kind, and istat's size for a
// sample of files; the settings say the catalog is complete.
TEST_F(CatalogJobTest, AFullCatalogOfAnNtfsSnapshotListsWhatFlsLists) {
  ASSERT_NO_FATAL_FAILURE(MakeTree());
  ASSERT_NO_FATAL_FAILURE(StoreSnapshot(5));
  const DWORD c = AddCatalogJob(5);
  ASSERT_TRUE(CatalogJobEnded(c));
  EXPECT_EQ(std::to_string(JOB_STATE_COMPLETED), history.Get(c, "State"));
  EXPECT_EQ("1", history.Get(c, "Sub-Type"));
  EXPECT_EQ(std::to_string(c), history.Get(5, "Catalog JOB"));
  const std::vector<int> events = Events(c);
  EXPECT_TRUE(Has(events, 1046) && Has(events, 1047)) << ::testing::PrintToString(events);
  EXPECT_FALSE(Has(events, 7049));
  for (const char* f : {"CATALOG.CFG", "DIR-TREE.DAT", "FILES.DAT", "INODE.DAT", "INCREMENTS.LST"})
    EXPECT_TRUE(std::filesystem::exists(CatalogFolder(c) + "/" + f)) << f;
  EXPECT_EQ(std::to_string(c), Setting(c, "dwIncrementCatalog"));
  EXPECT_EQ(std::to_string(c), Setting(c, "dwJobID"));

  ExpectCatalogTreeEqualsFls(CatalogFolder(c), c, Image(), 1120);
}

// Volumes that are not NTFS are not catalogued: the job fails at once with
// 7040 and 7049 (7048 when it was asked as an incremental catalog), builds
// nothing and is not tried again.
TEST_F(CatalogJobTest, AVolumeThatIsNotNtfsEndsAtOnce) {
  const struct {
    DWORD dwType;
    INT iSubType;
    int iFailed;
  } cases[] = {
      {VMDB_VOLUME_TYPE_FAT, JOB_SUB_TYPE_FULL, 7049},
      {VMDB_VOLUME_TYPE_X86_EXT2, JOB_SUB_TYPE_FULL, 7049},
      {VMDB_VOLUME_TYPE_X86_EXT2, JOB_SUB_TYPE_INCREMENTAL, 7048},
  };
  DWORD snapshot = 20;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.dwType * 10 + k.iSubType);
    ++snapshot;
    char volume[16];
    snprintf(volume, sizeof volume, "%x", kVolume);
    ASSERT_EQ(1, history.Record(snapshot, {{"Type", "1"},
                                           {"Sub-Type", std::to_string(k.iSubType)},
                                           {"Volume Type", std::to_string(k.dwType)},
                                           {"Volume ID", volume},
                                           {"Start time", "1"},
                                           {"Base Job", "0"},
                                           {"MGR Action Item ID", "4"}}));
    const DWORD c = AddCatalogJob(snapshot);
    ASSERT_TRUE(CatalogJobEnded(c));
    EXPECT_EQ(std::to_string(JOB_STATE_FAILED), history.Get(c, "State"));
    EXPECT_EQ((std::vector<int>{7040, k.iFailed}), Events(c));
    EXPECT_FALSE(std::filesystem::exists(CatalogFolder(c)));
    EXPECT_EQ(std::to_string(c), history.Get(snapshot, "Catalog JOB"));
    EXPECT_EQ("", history.Get(snapshot, "Retry count"));
  }
}

// An incremental catalog whose changes can't be merged (a file with two
// links changed its size, so its other link's object would keep the former
// one): the job builds a full catalog instead in the same run (1048, 7045,
// 7048, 1046, 1047) and completes as a full catalog. When the earlier
// catalog turns out incomplete at the scan, the job turns full without 7041.
TEST_F(CatalogJobTest, AnIncrementalCatalogFallsBackToAFullOne) {
  ASSERT_NO_FATAL_FAILURE(MakeImage({"mkdir /a", "files /a f 5", "link /a/f0 /a other"}));
  ASSERT_NO_FATAL_FAILURE(StoreSnapshot(5));
  const DWORD full = AddCatalogJob(5);
  ASSERT_TRUE(CatalogJobEnded(full));
  ASSERT_EQ(std::to_string(JOB_STATE_COMPLETED), history.Get(full, "State"));

  WriteWholeFile(root / "grown.tmp", std::string(6000, 'g'));
  ASSERT_EQ(0, Sh("ntfscp -f " + Image() + " " + (root / "grown.tmp") + " /a/f0"));
  ASSERT_NO_FATAL_FAILURE(StoreSnapshot(6, VMDB_VOLUME_TYPE_NTFS, JOB_SUB_TYPE_INCREMENTAL, 5));
  const DWORD incremental = AddCatalogJob(6);
  ASSERT_TRUE(CatalogJobEnded(incremental));
  EXPECT_EQ(std::to_string(JOB_STATE_COMPLETED), history.Get(incremental, "State"));
  EXPECT_EQ("1", history.Get(incremental, "Sub-Type"));
  EXPECT_EQ((std::vector<int>{1048, 7045, 7048, 1046, 1047}), Events(incremental));
  // The new full catalog follows the earlier one, which now names it.
  EXPECT_EQ(std::to_string(incremental), Setting(incremental, "dwIncrementCatalog"));
  EXPECT_EQ(std::to_string(full), Setting(incremental, "dwFormerBaseJobID"));
  EXPECT_EQ(std::to_string(incremental), Setting(full, "dwIncrementCatalog"));
  int status = -1;
  EXPECT_NE("", ReaderTree(incremental, &status));
  EXPECT_EQ(0, status);

  // The next incremental catalog's earlier catalog is marked failed once
  // the job was made (the data mover is held meanwhile).
  ASSERT_NO_FATAL_FAILURE(StoreSnapshot(7, VMDB_VOLUME_TYPE_NTFS, JOB_SUB_TYPE_INCREMENTAL, 6));
  DM_S_Stop();
  const DWORD third = AddCatalogJob(7);
  ASSERT_EQ(1, history.Record(incremental, {{"State", std::to_string(JOB_STATE_FAILED)}}));
  ASSERT_EQ(1, DM_S_Init());
  ASSERT_TRUE(CatalogJobEnded(third));
  EXPECT_EQ(std::to_string(JOB_STATE_COMPLETED), history.Get(third, "State"));
  const std::vector<int> events = Events(third);
  EXPECT_FALSE(Has(events, 7041)) << ::testing::PrintToString(events);
  EXPECT_FALSE(Has(events, 1048));
  EXPECT_TRUE(Has(events, 1046) && Has(events, 1047)) << ::testing::PrintToString(events);
}

// A catalog that can't be created may succeed later (result 1): with three
// attempts allowed, the first two failures take "Catalog JOB" off the
// snapshot and count "Retry count"; after the third it stays, and no more
// catalog jobs are made for the snapshot.
TEST_F(CatalogJobTest, ACatalogThatMaySucceedLaterIsTriedThreeTimes) {
  ASSERT_NO_FATAL_FAILURE(MakeImage({}));
  ASSERT_NO_FATAL_FAILURE(StoreSnapshot(5));
  ASSERT_EQ(3, GEN_CONF_S_GetAutoReschedulingNumber());
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    // The job's folder can't be made: a file holds its name.
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    const DWORD next = JOB_dwCounter;
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    WriteWholeFile(OnLocation(location, "JOB" + std::to_string(next)), "in the way\n");
    const DWORD c = AddCatalogJob(5);
    ASSERT_EQ(next, c);
    ASSERT_TRUE(CatalogJobEnded(c));
    EXPECT_EQ(std::to_string(JOB_STATE_FAILED), history.Get(c, "State"));
    EXPECT_EQ((std::vector<int>{1046, 7044, 7049}), Events(c));
    if (attempt < 3) {
      EXPECT_EQ("", history.Get(5, "Catalog JOB"));
      EXPECT_EQ(std::to_string(attempt), history.Get(5, "Retry count"));
    } else {
      EXPECT_EQ(std::to_string(c), history.Get(5, "Catalog JOB"));
      EXPECT_EQ("2", history.Get(5, "Retry count"));
    }
  }
}

// A full catalog is compared with the chain's earlier full catalog. While
// another holder keeps that catalog locked, the job is tried later (7042);
// on the last attempt it only cuts the comparison (7043) and completes.
TEST_F(CatalogJobTest, ABusyEarlierCatalogPostponesTheJobUntilItsLastAttempt) {
  ASSERT_NO_FATAL_FAILURE(MakeImage({"mkdir /a"}));
  ASSERT_NO_FATAL_FAILURE(StoreSnapshot(5));
  const DWORD first = AddCatalogJob(5);
  ASSERT_TRUE(CatalogJobEnded(first));
  ASSERT_EQ(std::to_string(JOB_STATE_COMPLETED), history.Get(first, "State"));
  ASSERT_NO_FATAL_FAILURE(StoreSnapshot(6));
  CAT_CACHE_ENTRY_def* held = CAT_CACHE_S_GetFromCacheAndLock(first);
  ASSERT_NE(nullptr, held);
  const DWORD busy = AddCatalogJob(6);
  ASSERT_TRUE(CatalogJobEnded(busy));
  EXPECT_EQ(std::to_string(JOB_STATE_FAILED), history.Get(busy, "State"));
  EXPECT_EQ((std::vector<int>{7042, 7049}), Events(busy));
  EXPECT_EQ("1", history.Get(6, "Retry count"));
  EXPECT_EQ("", history.Get(6, "Catalog JOB"));
  // The last of three attempts.
  ASSERT_EQ(1, history.Record(6, {{"Retry count", "2"}}));
  const DWORD last = AddCatalogJob(6);
  ASSERT_TRUE(CatalogJobEnded(last));
  CAT_CACHE_S_UnlockEntry(held);
  EXPECT_EQ(std::to_string(JOB_STATE_COMPLETED), history.Get(last, "State"));
  EXPECT_EQ((std::vector<int>{7043, 1046, 1047}), Events(last));
  EXPECT_EQ(std::to_string(last), Setting(last, "dwFormerBaseJobID"));
  EXPECT_EQ(std::to_string(first), Setting(first, "dwIncrementCatalog"));
}

// An abort asked while the scan runs is postponed until the scan ends; the
// scan learns of it at its next ping (directory 100) and stops there: the
// job fails with the abort's event and 7049, and its catalog is left
// incomplete.
TEST_F(CatalogJobTest, AnAbortDuringTheScanStopsItAtTheNextPing) {
  ASSERT_NO_FATAL_FAILURE(MakeTree());
  ASSERT_NO_FATAL_FAILURE(StoreSnapshot(5));
  std::atomic<int> pings{0}, answers{-1};
  g_ping = [&](DWORD job, DWORD dirs) {
    if (++pings == 1) {
      EXPECT_EQ(1, JOB_S_AbortEx(job, DM_EVENT_JOB_TIMED_OUT, static_cast<int>(job)));
    }
    const int r = DM_CATALOG_JOB_PingJob(job, dirs);
    answers = r;
    return r;
  };
  const DWORD c = AddCatalogJob(5);
  ASSERT_TRUE(CatalogJobEnded(c));
  EXPECT_EQ(1, pings.load());
  EXPECT_EQ(0, answers.load());
  EXPECT_EQ(std::to_string(JOB_STATE_FAILED), history.Get(c, "State"));
  const std::vector<int> events = Events(c);
  EXPECT_TRUE(Has(events, 7023) && Has(events, 7049)) << ::testing::PrintToString(events);
  EXPECT_FALSE(Has(events, 1047));
  EXPECT_EQ("0", Setting(c, "dwIncrementCatalog"));
  EXPECT_EQ(std::to_string(c), history.Get(5, "Catalog JOB"));
}

// The zombie watch on the injected clock: a scan that pings between the
// checks outlives 360 of them (an hour) and completes; one that stays
// between two pings is aborted with 7023 at the 361st and stops at its
// next ping.
TEST_F(CatalogJobTest, TheZombieWatchAbortsOnlyAScanThatStopsPinging) {
  ASSERT_NO_FATAL_FAILURE(MakeTree());
  ASSERT_NO_FATAL_FAILURE(StoreSnapshot(5));
  g_nowMs = 1800000000000LL;
  DATE_S_SetNowSource(Now);
  auto tick = [] {
    g_nowMs += 10000;
    DM_MESSAGE_def m{};
    m.dwCommand = DM_EXECUTION_JOB_JOB_CHECK_ZOMBI_JOBS;
    DM_Action(&m);
  };
  for (bool pinging : {true, false}) {
    SCOPED_TRACE(pinging);
    g_ping = [&](DWORD job, DWORD dirs) {
      for (int i = 0; i < 400; ++i) {
        tick();
        if (pinging) {
          EXPECT_EQ(1, DM_CATALOG_JOB_PingJob(job, dirs + static_cast<DWORD>(i)));
        }
      }
      return DM_CATALOG_JOB_PingJob(job, dirs);
    };
    const DWORD c = AddCatalogJob(5);
    ASSERT_TRUE(CatalogJobEnded(c));
    const std::vector<int> events = Events(c);
    if (pinging) {
      EXPECT_EQ(std::to_string(JOB_STATE_COMPLETED), history.Get(c, "State"));
      EXPECT_FALSE(Has(events, 7023)) << ::testing::PrintToString(events);
    } else {
      EXPECT_EQ(std::to_string(JOB_STATE_FAILED), history.Get(c, "State"));
      EXPECT_TRUE(Has(events, 7023) && Has(events, 7049)) << ::testing::PrintToString(events);
    }
  }
}

}  // namespace

namespace {

// A catalog whose "CATALOG.CFG" was cut at a byte (settings files are
// rewritten in place, so a crash can leave one short), then the next
// incremental catalog of the chain. Every cut that reaches a required key
// fails the open with kind 1, even one that leaves "dwJobID" a digit short
// (never kind 2); a cut of the last newline only still opens. The job locks the earlier
// catalog in the catalog cache before it opens it, and the cache's own open
// fails the same way: whatever the kind, the job is tried later (7042, the
// incremental failed: 7048) while attempts remain, and its last attempt
// turns full (7041), can't compare with the earlier full catalog (7043) and
// builds a complete full catalog.
TEST_F(CatalogJobTest, AnIncrementalCatalogAfterACutSettingsFileBuildsAFullCatalog) {
  ASSERT_NO_FATAL_FAILURE(MakeImage({"mkdir /a", "files /a f 5"}));
  ASSERT_EQ(3, GEN_CONF_S_GetAutoReschedulingNumber());
  enum Where { kEmpty, kInFirstLine, kBeforeJobValue, kInJobValue, kLastByte };
  const std::vector<int> later = {7042, 7048};
  const std::vector<int> lastFull = {7041, 7043, 1046, 1047};
  const struct {
    Where where;
    const char* name;
    int iOpenKind;  // 0: the catalog still opens
    std::vector<int> first, last;
  } cases[] = {
      {kEmpty, "empty", CATALOG_FAILURE_RETRY, later, lastFull},
      {kInFirstLine, "in the first line", CATALOG_FAILURE_RETRY, later, lastFull},
      {kBeforeJobValue, "before the dwJobID value", CATALOG_FAILURE_RETRY, later, lastFull},
      {kInJobValue, "in the dwJobID value", CATALOG_FAILURE_RETRY, later, lastFull},
      // Only the last newline lost: the earlier catalog is used and
      // incremented.
      {kLastByte, "the last byte", 0, {1048, 1049}, {}},
  };
  DWORD snapshot = 10;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const DWORD full = snapshot, incremental = snapshot + 1;
    snapshot += 2;
    ASSERT_NO_FATAL_FAILURE(StoreSnapshot(full));
    const DWORD first = AddCatalogJob(full);
    ASSERT_TRUE(CatalogJobEnded(first));
    ASSERT_EQ(std::to_string(JOB_STATE_COMPLETED), history.Get(first, "State"));
    // The cached catalog is closed before the cut, as after a restart.
    CAT_CACHE_S_Flush();
    const std::string cfg = CatalogFolder(first) + "/CATALOG.CFG";
    const std::string text = ReadWholeFile(cfg);
    const std::string jobKey = "dwJobID\t=\t" + std::to_string(first) + "\n";
    const size_t jobAt = text.find(jobKey);
    ASSERT_NE(std::string::npos, jobAt) << text;
    size_t at = 0;
    switch (k.where) {
      case kEmpty: at = 0; break;
      case kInFirstLine: at = 10; break;
      case kBeforeJobValue: at = jobAt + jobKey.find('=') + 2; break;
      case kInJobValue: at = jobAt + jobKey.find('=') + 3; break;
      case kLastByte: at = text.size() - 1; break;
    }
    ASSERT_LT(at, text.size());
    ASSERT_EQ(0, truncate(cfg.c_str(), static_cast<off_t>(at)));
    int kind = -1;
    CatalogInfo* opened = DM_CATALOG_OpenCatalog(first, &kind);
    EXPECT_EQ(k.iOpenKind == 0, opened != nullptr);
    if (opened) {
      EXPECT_EQ(1, CATALOG_S_Close(opened, 1, 1, 0));  // the file stays as cut
      MEM_S_FreeChunk(&CATALOG_sInfoPool, opened);
    } else {
      EXPECT_EQ(k.iOpenKind, kind);
    }

    ASSERT_NO_FATAL_FAILURE(StoreSnapshot(incremental, VMDB_VOLUME_TYPE_NTFS, JOB_SUB_TYPE_INCREMENTAL, full));
    const DWORD second = AddCatalogJob(incremental);
    ASSERT_TRUE(CatalogJobEnded(second));
    EXPECT_EQ(k.first, Events(second));
    if (k.first.back() == 1049) {
      EXPECT_EQ(std::to_string(JOB_STATE_COMPLETED), history.Get(second, "State"));
      EXPECT_EQ(std::to_string(JOB_SUB_TYPE_INCREMENTAL), history.Get(second, "Sub-Type"));
      EXPECT_EQ(std::to_string(second), history.Get(incremental, "Catalog JOB"));
      std::filesystem::remove_all(JobFile(full, ""));
      std::filesystem::remove_all(JobFile(incremental, ""));
      continue;
    }
    DWORD built = second;
    if (!k.last.empty()) {
      EXPECT_EQ(std::to_string(JOB_STATE_FAILED), history.Get(second, "State"));
      EXPECT_EQ("1", history.Get(incremental, "Retry count"));
      EXPECT_EQ("", history.Get(incremental, "Catalog JOB"));
      // The last of three attempts.
      ASSERT_EQ(1, history.Record(incremental, {{"Retry count", "2"}}));
      built = AddCatalogJob(incremental);
      ASSERT_TRUE(CatalogJobEnded(built));
      EXPECT_EQ(k.last, Events(built));
    }
    EXPECT_EQ(std::to_string(JOB_STATE_COMPLETED), history.Get(built, "State"));
    EXPECT_EQ(std::to_string(JOB_SUB_TYPE_FULL), history.Get(built, "Sub-Type"));
    EXPECT_EQ(std::to_string(built), history.Get(incremental, "Catalog JOB"));
    EXPECT_EQ(std::to_string(built), Setting(built, "dwIncrementCatalog"));
    int status = -1;
    EXPECT_NE("", ReaderTree(built, &status));
    EXPECT_EQ(0, status);
    // Only this case's catalogs are kept: the snapshots' blocks go.
    std::filesystem::remove_all(JobFile(full, ""));
    std::filesystem::remove_all(JobFile(incremental, ""));
  }
}

}  // namespace

namespace {

// The catalog's live tree as the independent reader sees it: the paths
// whose object and ancestors are not deleted, and every path with its
// deleted-by value.
struct ReaderView {
  std::set<std::string> live;
  std::map<std::string, std::string> deletedBy;
};
ReaderView ReadView(const std::string& tree) {
  ReaderView v;
  std::istringstream in(tree);
  std::string line;
  std::set<std::string> deadDirs;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::string field;
    std::istringstream fields(line.substr(2));
    while (std::getline(fields, field, '|')) f.push_back(field);
    if (f.size() != 9 || f[0].empty()) continue;
    v.deletedBy[f[0]] = f[8];
    bool dead = f[8] != "0";
    for (size_t at = f[0].find('/'); at != std::string::npos; at = f[0].find('/', at + 1))
      dead |= deadDirs.count(f[0].substr(0, at)) != 0;
    if (dead && line[0] == 'd') deadDirs.insert(f[0]);
    if (!dead) v.live.insert(f[0]);
  }
  return v;
}

// An incremental snapshot of a changed volume (files added, one grown, one
// renamed, some deleted, a new directory with files) is merged into the
// chain's catalog as its second version: events 1048 and 1049, the
// catalog's live tree equals fls's listing of the changed image, the
// deleted and renamed objects stay in the catalog marked deleted by the
// incremental job, "INCREMENTS.LST" holds two entries (the second with its
// changes flag), and the job's look-up list lies in its own sub-folder.
TEST_F(CatalogJobTest, AnIncrementalCatalogMergesTheChangedRecordsAsANewVersion) {
  ASSERT_NO_FATAL_FAILURE(MakeImage({"mkdir /a", "mkdir /b", "mkdir /b/sub", "files /a f 6", "files /b/sub s 3",
                                     "files /b k 4", "files / top 2"}));
  ASSERT_NO_FATAL_FAILURE(StoreSnapshot(5));
  const DWORD full = AddCatalogJob(5);
  ASSERT_TRUE(CatalogJobEnded(full));
  ASSERT_EQ(std::to_string(JOB_STATE_COMPLETED), history.Get(full, "State"));
  const std::set<std::string> before = ReadView(ReaderTree(full, nullptr)).live;

  const std::string earlier = root / "earlier.img";
  ASSERT_EQ(0, Sh("cp " + Image() + " " + earlier));
  WriteWholeFile(root / "grown.tmp", std::string(9000, 'g'));
  for (const char* c : {"files /a n 3", "delete /a/f0", "link /a/f1 /a renamed", "delete /a/f1",
                               "delete /b/sub/s0", "mkdir /c", "files /c c 2", "delete /top0"})
    ASSERT_EQ(0, Sh(Helper() + " " + std::string(c))) << c;
  ASSERT_EQ(0, Sh("ntfscp -f " + Image() + " " + (root / "grown.tmp") + " /a/f2"));
  ASSERT_NO_FATAL_FAILURE(StoreSnapshot(6, VMDB_VOLUME_TYPE_NTFS, JOB_SUB_TYPE_INCREMENTAL, 5));
  const DWORD inc = AddCatalogJob(6);
  ASSERT_TRUE(CatalogJobEnded(inc));
  EXPECT_EQ(std::to_string(JOB_STATE_COMPLETED), history.Get(inc, "State"));
  EXPECT_EQ((std::vector<int>{1048, 1049}), Events(inc));
  EXPECT_EQ(std::to_string(JOB_SUB_TYPE_INCREMENTAL), history.Get(inc, "Sub-Type"));

  int status = -1;
  const std::string tree = ReaderTree(full, &status);
  ASSERT_EQ(0, status) << tree;
  const ReaderView after = ReadView(tree);
  std::set<std::string> listed;
  for (const auto& p : ntfs_test::Fls(Image(), {}).paths) listed.insert(p.first);
  EXPECT_EQ(listed, after.live);
  EXPECT_NE(before, after.live);
  for (const char* gone : {"a/f0", "a/f1", "b/sub/s0", "top0"}) {
    SCOPED_TRACE(gone);
    ASSERT_TRUE(after.deletedBy.count(gone));
    EXPECT_EQ(std::to_string(inc), after.deletedBy.at(gone));
  }
  int vs = -1;
  const std::string versions =
      Run("python3 " + std::string(QV_TESTS_DIR) + "/catalog/catalog_reader.py versions " + CatalogFolder(full), &vs);
  ASSERT_EQ(0, vs) << versions;
  // "catalog job, snapshot job, time, changes flag, full flag" per version.
  std::vector<std::vector<std::string>> entries;
  std::istringstream lines(versions);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    entries.emplace_back(std::istream_iterator<std::string>(words), std::istream_iterator<std::string>());
  }
  ASSERT_EQ(2u, entries.size()) << versions;
  EXPECT_EQ((std::vector<std::string>{std::to_string(full), "5", "1", "1"}),
            (std::vector<std::string>{entries[0][0], entries[0][1], entries[0][3], entries[0][4]}));
  EXPECT_EQ((std::vector<std::string>{std::to_string(inc), "6", "1", "0"}),
            (std::vector<std::string>{entries[1][0], entries[1][1], entries[1][3], entries[1][4]}));
  const std::string lookup = CatalogFolder(full) + "/JOB" + std::to_string(inc) + "/INCREMENT.LST";
  ASSERT_TRUE(std::filesystem::exists(lookup));
  const auto size = std::filesystem::file_size(lookup);
  EXPECT_GT(size, 64u);
  EXPECT_EQ(0u, (size - 64) % 12);
  // Each object once: (object ID, kind) pairs.
  const std::string list = ReadWholeFile(lookup);
  std::set<std::pair<uint32_t, uint32_t>> named;
  auto u32 = [&list](size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(list[at]) | static_cast<unsigned char>(list[at + 1]) << 8 |
                                 static_cast<unsigned char>(list[at + 2]) << 16 |
                                 static_cast<uint32_t>(static_cast<unsigned char>(list[at + 3])) << 24);
  };
  for (size_t at = 64; at + 12 <= list.size(); at += 12) {
    EXPECT_TRUE(named.insert({u32(at + 4), u32(at + 8)}).second) << u32(at + 4) << " " << u32(at + 8);
    EXPECT_TRUE(u32(at + 8) == 1 || u32(at + 8) == 2);
  }
  EXPECT_TRUE(named.count({0u, 2u}));  // the root, ancestor of every change

  // A further incremental snapshot of the unchanged image: a third version
  // whose changes flag is 0, the tree as it was.
  ASSERT_NO_FATAL_FAILURE(StoreSnapshot(7, VMDB_VOLUME_TYPE_NTFS, JOB_SUB_TYPE_INCREMENTAL, 6));
  const DWORD same = AddCatalogJob(7);
  ASSERT_TRUE(CatalogJobEnded(same));
  EXPECT_EQ((std::vector<int>{1048, 1049}), Events(same));
  EXPECT_EQ(after.live, ReadView(ReaderTree(full, nullptr)).live);
  const std::string third =
      Run("python3 " + std::string(QV_TESTS_DIR) + "/catalog/catalog_reader.py versions " + CatalogFolder(full), &vs);
  std::istringstream thirdLines(third);
  std::vector<std::string> last;
  for (std::string line; std::getline(thirdLines, line);) {
    std::istringstream words(line);
    last.assign(std::istream_iterator<std::string>(words), std::istream_iterator<std::string>());
  }
  ASSERT_EQ(5u, last.size()) << third;
  EXPECT_EQ(std::to_string(same), last[0]);
  EXPECT_EQ("0", last[3]) << third;
  EXPECT_EQ("3", Setting(full, "IncCount"));
}

// Each live path of the reader's tree with its kind and fields (size,
// attributes, the three times, inode and parent inode).
std::map<std::string, std::string> LiveFields(const std::string& tree) {
  const ReaderView view = ReadView(tree);
  std::map<std::string, std::string> out;
  std::istringstream in(tree);
  for (std::string line; std::getline(in, line);) {
    const size_t bar = line.find('|'), last = line.rfind('|');
    if (line.size() < 2 || bar == std::string::npos) continue;
    const std::string path = line.substr(2, bar - 2);
    if (!path.empty() && view.live.count(path)) out[path] = line.substr(0, 1) + line.substr(bar, last - bar);
  }
  return out;
}

void CatalogJobTest::IncrementAndScanAgain(DWORD dwChain, const std::string& earlierImage,
                                           std::map<std::string, std::string>* merged,
                                           std::map<std::string, std::string>* scanned) {
  ASSERT_NO_FATAL_FAILURE(StoreSnapshot(6, VMDB_VOLUME_TYPE_NTFS, JOB_SUB_TYPE_INCREMENTAL, 5, earlierImage));
  const DWORD inc = AddCatalogJob(6);
  ASSERT_TRUE(CatalogJobEnded(inc));
  EXPECT_EQ((std::vector<int>{1048, 1049}), Events(inc));
  ASSERT_NO_FATAL_FAILURE(StoreSnapshot(7));
  const DWORD full = AddCatalogJob(7);
  ASSERT_TRUE(CatalogJobEnded(full));
  EXPECT_EQ((std::vector<int>{1046, 1047}), Events(full));
  int status = -1;
  const std::string chainTree = ReaderTree(dwChain, &status);
  ASSERT_EQ(0, status) << chainTree;
  const std::string fullTree = ReaderTree(full, &status);
  ASSERT_EQ(0, status) << fullTree;
  *merged = LiveFields(chainTree);
  *scanned = LiveFields(fullTree);
}

// The chain's catalog after an incremental catalog of a changed volume (new
// directories with files and a sub-directory, files added to a directory and
// to a large one, a grown file, a renamed and deleted ones, a new empty
// directory) records every live object as a full catalog of the same image
// does: the same kind, size, attributes, times and inodes.
TEST_F(CatalogJobTest, AnIncrementalCatalogRecordsWhatAFullCatalogOfTheSameImageRecords) {
  ASSERT_NO_FATAL_FAILURE(MakeImage({"mkdir /a", "mkdir /b", "mkdir /b/sub", "mkdir /big", "files /a f 6",
                                     "files /b/sub s 3", "files /b k 4", "files / top 2", "files /big g 300"}));
  ASSERT_NO_FATAL_FAILURE(StoreSnapshot(5));
  const DWORD chain = AddCatalogJob(5);
  ASSERT_TRUE(CatalogJobEnded(chain));
  ASSERT_EQ(std::to_string(JOB_STATE_COMPLETED), history.Get(chain, "State"));

  const std::string earlier = root / "earlier.img";
  ASSERT_EQ(0, Sh("cp " + Image() + " " + earlier));
  WriteWholeFile(root / "grown.tmp", std::string(9000, 'g'));
  for (const char* c : {"files /a n 3", "link /a/f1 /a renamed", "delete /a/f1", "delete /b/sub/s0", "mkdir /c",
                        "files /c c 40", "mkdir /c/deep", "files /c/deep d 30", "mkdir /b/empty", "files /big h 5",
                        "delete /top0"})
    ASSERT_EQ(0, Sh(Helper() + " " + std::string(c))) << c;
  ASSERT_EQ(0, Sh("ntfscp -f " + Image() + " " + (root / "grown.tmp") + " /a/f2"));
  std::map<std::string, std::string> got, want;
  ASSERT_NO_FATAL_FAILURE(IncrementAndScanAgain(chain, earlier, &got, &want));
  EXPECT_GT(want.size(), 380u);
  EXPECT_EQ(1u, want.count("c/deep/d29"));
  for (const auto& [path, fields] : want) {
    auto at = got.find(path);
    EXPECT_TRUE(at != got.end() && at->second == fields) << path << " " << fields << " / "
                                                         << (at == got.end() ? "missing" : at->second);
  }
  EXPECT_EQ(want.size(), got.size());
}

// Puts MFT records of the image back as an earlier image of the volume held
// them: each record is found in the image by its current bytes (icat gives
// the MFT) and overwritten with its former ones.
constexpr const char* kPutRecordsBack = R"(import subprocess, sys
image, earlier = sys.argv[1], sys.argv[2]
def mft(path):
    return subprocess.run(["icat", path, "0"], check=True, capture_output=True).stdout
now, before = mft(image), mft(earlier)
data = bytearray(open(image, "rb").read())
for r in map(int, sys.argv[3:]):
    current = now[r * 1024:(r + 1) * 1024]
    at = data.find(current)
    if at < 0 or data.find(current, at + 1) >= 0:
        sys.exit("record %d is not in the image once" % r)
    data[at:at + 1024] = before[r * 1024:(r + 1) * 1024]
open(image, "r+b").write(data)
)";

// An incremental snapshot whose map holds only the blocks that changed: a
// file is added at the top, so the root is re-read and its directories are
// known from its index only. /calm is untouched; a file went from /big's
// index while /big's own record stayed as it was (its record and the
// file's are put back, as on a file system that does not stamp a directory
// on every change), so only /big's index clusters tell the change: the merge
// still compares /big's listing and records what a full catalog does.
TEST_F(CatalogJobTest, AListingWhoseIndexChangedUnderAnUnchangedRecordIsStillCompared) {
  if (!HaveTool("ifind") || !HaveTool("icat")) GTEST_SKIP() << "sleuthkit's ifind or icat is not installed";
  ASSERT_NO_FATAL_FAILURE(
      MakeImage({"mkdir /big", "mkdir /calm", "files /big g 120", "files /calm q 40", "files / top 2"}));
  ASSERT_NO_FATAL_FAILURE(StoreSnapshot(5));
  const DWORD chain = AddCatalogJob(5);
  ASSERT_TRUE(CatalogJobEnded(chain));
  ASSERT_EQ(std::to_string(JOB_STATE_COMPLETED), history.Get(chain, "State"));

  const std::string earlier = root / "earlier.img", script = root / "put_back.py";
  ASSERT_EQ(0, Sh("cp " + Image() + " " + earlier));
  auto record = [this](const std::string& path) {
    const std::string text = Run("ifind -n " + path + " " + Image());
    return std::to_string(strtoull(text.c_str(), nullptr, 10));
  };
  const std::string big = record("/big"), gone = record("/big/g7");
  ASSERT_NE("0", big);
  ASSERT_NE("0", gone);
  ASSERT_EQ(0, Sh(Helper() + " files / new 1"));
  ASSERT_EQ(0, Sh(Helper() + " delete /big/g7"));
  WriteWholeFile(script, kPutRecordsBack);
  ASSERT_EQ(0, Sh("python3 " + script + " " + Image() + " " + earlier + " " + big + " " + gone));
  std::map<std::string, std::string> got, want;
  ASSERT_NO_FATAL_FAILURE(IncrementAndScanAgain(chain, earlier, &got, &want));
  EXPECT_EQ(0u, want.count("big/g7"));
  EXPECT_EQ(1u, want.count("new0"));
  EXPECT_EQ(1u, want.count("calm/q39"));
  EXPECT_EQ(want, got);
}

}  // namespace

namespace {

// The record of a path in a catalog opened by the test ("" for the root);
// false when a component is missing.
bool RecordOf(DWORD dwCatalog, const std::string& path, CatalogEntry* pRecord, bool* pflFile) {
  int error = 0;
  CatalogInfo* c = DM_CATALOG_OpenCatalog(dwCatalog, &error);
  if (!c) return false;
  FS_FILE_INFO_ENTRY_def* dir = CATALOG_ReadDir(c, 0);
  bool found = dir != nullptr;
  DWORD id = 0;
  bool file = false;
  std::istringstream parts(path);
  std::vector<FS_FILE_INFO_ENTRY_def*> held{dir};
  for (std::string part; found && std::getline(parts, part, '/');) {
    found = CATALOG_S_ReadChildren(c, dir, nullptr, 1, 1) == 1;
    FS_FILE_INFO_ENTRY_def* next = nullptr;
    for (FS_FILE_INFO_ENTRY_def* d = dir->psSubDir; d && !next; d = d->psNextDir)
      if (ntfs_test::NameOf(d) == part) next = d;
    for (FS_FILE_INFO_ENTRY_def* f = dir->psNextFile; f && !next; f = f->psNextFile)
      if (ntfs_test::NameOf(f) == part) next = f, file = true;
    found = found && next;
    if (found) {
      id = next->dwObjectID;
      dir = next;
    }
  }
  if (found) found = CATALOG_ReadObject(c, id, pRecord, file ? 1 : 0) == 1;
  *pflFile = file;
  for (FS_FILE_INFO_ENTRY_def* h : held) {
    CATALOG_S_ClearBranch(h, 1, 0);
    FreeFileInfoEntry(h);
  }
  CATALOG_S_Close(c, 1, 1, 0);
  MEM_S_FreeChunk(&CATALOG_sInfoPool, c);
  return found;
}

// A second full catalog of the chain is compared with the first: an
// unchanged file links to its earlier record with flags 0x800 and 0x8000, a
// grown file with 0x800 only; a directory deleted with its files becomes
// ghosts in the new catalog and is marked deleted by the new catalog job in
// the earlier one; the new catalog lists both versions.
TEST_F(CatalogJobTest, ASecondFullCatalogIsComparedWithTheFirst) {
  ASSERT_NO_FATAL_FAILURE(MakeImage({"mkdir /a", "mkdir /b", "mkdir /b/sub", "files /a f 4", "files /b/sub s 3"}));
  ASSERT_NO_FATAL_FAILURE(StoreSnapshot(5));
  const DWORD first = AddCatalogJob(5);
  ASSERT_TRUE(CatalogJobEnded(first));
  ASSERT_EQ(std::to_string(JOB_STATE_COMPLETED), history.Get(first, "State"));

  WriteWholeFile(root / "grown.tmp", std::string(9000, 'g'));
  ASSERT_EQ(0, Sh("ntfscp -f " + Image() + " " + (root / "grown.tmp") + " /a/f2"));
  for (const char* c : {"delete /b/sub/s0", "delete /b/sub/s1", "delete /b/sub/s2", "delete /b/sub"})
    ASSERT_EQ(0, Sh(Helper() + " " + std::string(c))) << c;
  ASSERT_NO_FATAL_FAILURE(StoreSnapshot(6));
  const DWORD second = AddCatalogJob(6);
  ASSERT_TRUE(CatalogJobEnded(second));
  EXPECT_EQ(std::to_string(JOB_STATE_COMPLETED), history.Get(second, "State"));
  EXPECT_EQ((std::vector<int>{1046, 1047}), Events(second));
  EXPECT_EQ("2", Setting(second, "IncCount"));

  const struct {
    DWORD dwCatalog;
    const char* path;
    WORD wFlags;      // of 0x800 | 0x8000
    DWORD dwDeletedBy;
  } cases[] = {
      {second, "a/f1", 0x8800, 0},
      {second, "a/f2", 0x0800, 0},
      {second, "b/sub", 0x8800, second},
      {second, "b/sub/s1", 0x8800, second},
      {first, "b/sub", 0, second},
      {first, "b/sub/s2", 0, second},
      {first, "a/f1", 0, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.dwCatalog) + " " + k.path);
    CatalogEntry r;
    bool file = false;
    ASSERT_TRUE(RecordOf(k.dwCatalog, k.path, &r, &file));
    EXPECT_EQ(k.wFlags, r.wFlags.get() & 0x8800);
    EXPECT_EQ(k.dwDeletedBy, r.dwDeletedBy.get());
    if (k.wFlags) {
      EXPECT_NE(CATALOG_NONE, r.dwOlderVersion.get());
    }
  }
  int status = -1;
  const std::string versions =
      Run("python3 " + std::string(QV_TESTS_DIR) + "/catalog/catalog_reader.py versions " + CatalogFolder(second), &status);
  ASSERT_EQ(0, status) << versions;
  std::istringstream lines(versions);
  std::vector<std::string> jobs;
  for (std::string line; std::getline(lines, line);) jobs.push_back(line.substr(0, line.find(' ')));
  EXPECT_EQ((std::vector<std::string>{std::to_string(first), std::to_string(second)}), jobs);
  // The look-up list of the new catalog job names what differed.
  const std::string lookup = CatalogFolder(second) + "/JOB" + std::to_string(second) + "/INCREMENT.LST";
  ASSERT_TRUE(std::filesystem::exists(lookup));
  EXPECT_GT(std::filesystem::file_size(lookup), 64u);
}

}  // namespace
