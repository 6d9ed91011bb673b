// An incremental catalog on the road a user has, end to end: a test agent
// serves a disk whose NTFS partition was made by mkntfs, ntfscp and the
// libntfs-3g helper (some hundreds of files, a hard-linked one among them).
// A policy's due full schedule snapshots it and its due catalog schedule
// catalogues that snapshot in full; the agent then writes generation 2 (a
// file rewritten with another size, one added, one deleted, a few dozen
// more added to a large directory) and notes the blocks it wrote; the due
// incremental schedule snapshots it and the due catalog schedule merges
// that snapshot into the chain's catalog as its second version. The
// catalog then lists generation 2 as sleuthkit does, and the views show
// both versions.
#include "CatalogTreeChecks.h"
#include "ScheduledPolicy.h"
#include "TestAgentScripts.h"
#include "agents/AgentVolumeFixture.h"

#include "catalog/CLCache.h"
#include "catalog/CatalogViews.h"
#include "catalog/Flr.h"
#include "foundation/DataList.h"
#include "foundation/Date.h"
#include "foundation/ScriptLauncher.h"
#include "jobs/JobFixture.h"
#include "jobs/JobLocationAssignment.h"
#include "jobs/JobMount.h"
#include "manager/MgrConfLists.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

using namespace datamover_test;

namespace {

constexpr QWORD kFirst = 2048;
constexpr QWORD kSectors = 65536;  // 32 MiB
constexpr QWORD kDiskSectors = kFirst + kSectors + 2048;
constexpr INT kCatalogSchedule = 8;

// The libntfs-3g helper of the file-system tests, in their folder beside
// this program's.
std::string NtfsHelper() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  std::string folder(self, static_cast<size_t>(n));
  folder = folder.substr(0, folder.rfind('/'));
  const std::string path = folder + "/../filesystems/ntfs_fixture";
  return access(path.c_str(), X_OK) == 0 ? path : "";
}

class ScheduledIncrementalCatalogTest : public AgentVolumeTest {
 public:
  void SetUp() override {
    AgentVolumeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* tool : {"mkntfs", "ntfscp", "sfdisk", "fls", "icat", "python3"})
      if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    helper = NtfsHelper();
    if (helper.empty()) GTEST_SKIP() << "the libntfs-3g helper is not built";
    scheduled_test::g_shiftMs = 0;
    DATE_S_SetNowSource(scheduled_test::ScheduleClock);
    clockStarted = true;
    ASSERT_EQ(1, JOB_MOUNT_S_Init());
    mountStarted = true;
    if (!MGR_hBackupDefinitionsConfFileProtectionSemaphore)
      MGR_hBackupDefinitionsConfFileProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
    InitManagerLists();
    WriteWholeFile(szMGRState,
                   "\xEF\xBB\xBF" "Configuration file version 06.XX (Torvil Ltd.)\n[Object information]\nGUID\t=\t1\n");
    jobs_test::StartChainLockTable();
    ASSERT_EQ(1, SKIP_LIST_S_Init());
    ASSERT_EQ(1, CATALOG_S_Init());
    ASSERT_EQ(1, CAT_CACHE_S_Init());
    ASSERT_EQ(1, JOB_LOCATION_ASSIGNMENT_S_Init());
    ASSERT_EQ(1, DATA_LIST_S_Init());
    ASSERT_EQ(1, SECURITY_S_Init());
    ASSERT_EQ(1, FLR_S_Init());
    ASSERT_EQ(1, CLCACHE_S_Init());
    catalogs = true;
    CATALOG_pfnPingJob = nullptr;
    JOB_dwCounter = 600;  // past the fixture's history records
  }
  void StopServices() override {
    for (FS_FILE_INFO_ENTRY_def* fd : open) FLR_S_CloseFD(fd);
    open.clear();
    if (catalogs) {
      CLCACHE_S_FreeLogicView();
      CAT_CACHE_S_Flush();
    }
    m_scripts.reset();
    plan.Unlink();
  }
  void TearDown() override {
    AgentVolumeTest::TearDown();
    if (mountStarted) JOB_MOUNT_S_Stop();
    plan.Free();
    if (clockStarted) DATE_S_SetNowSource(nullptr);
  }

  std::string Partition() { return root / "partition.img"; }
  int Helper(const std::string& command) { return Sh(helper + " " + Partition() + " " + command); }
  // Copies bytes drawn from the seed to that path of the partition.
  void Put(const std::string& path, size_t size, unsigned seed) {
    std::mt19937 draw(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(draw());
    const std::string host = root / "src.bin";
    std::ofstream(host, std::ios::binary) << bytes;
    ASSERT_EQ(0, Sh("ntfscp -f " + Partition() + " " + host + " " + path)) << path;
  }
  // icat's bytes of the file at that path of the partition as it is now.
  std::string Icat(const std::string& name) {
    std::istringstream in(ShOutput("fls -r -p " + Partition()));
    for (std::string line; std::getline(in, line);) {
      const size_t tab = line.find('\t');
      if (tab == std::string::npos || line.substr(tab + 1) != name) continue;
      std::string address = line.substr(4, line.find(':') - 4);
      address.erase(0, address.find_first_not_of(' '));
      return ShOutput("icat " + Partition() + " " + address);
    }
    return "<not listed>";
  }
  // The agent writes every 16 KiB block of the partition that differs from
  // its disk, noting it as written after job dwAfter; the blocks written.
  size_t WriteChangedBlocks(DWORD dwAfter) {
    m_marks->EndJob(dwAfter);
    const std::string now = ReadWholeFile(Partition());
    const std::string disk = ReadWholeFile(m_image);
    size_t written = 0;
    for (QWORD b = 0; b * 32 < kSectors; ++b) {
      const size_t at = static_cast<size_t>(b * 16384);
      if (now.compare(at, 16384, disk, static_cast<size_t>(kFirst * 512 + at), 16384) == 0) continue;
      EXPECT_TRUE(m_disks->WriteImage(m_signature, kFirst + b * 32, reinterpret_cast<const uint8_t*>(now.data() + at),
                                      32));
      m_marks->NoteWrite((kFirst + b * 32) / 32);
      ++written;
    }
    return written;
  }
  static bool IsActive(DWORD dwJob) {
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    const bool active = JOB_S_GetActiveJobByID(dwJob) != nullptr;
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    return active;
  }
  // The due schedule's job, run to its end; 0 when none was made.
  DWORD RunScheduled(MGR_JOB* s) {
    scheduled_test::g_shiftMs += 3600000;
    const DWORD job = plan.RunDue(s);
    EXPECT_NE(0u, job);
    if (!job) return 0;
    EXPECT_TRUE(WaitFor([job] { return !IsActive(job); }, 300000)) << job;
    EXPECT_EQ(std::to_string(JOB_STATE_COMPLETED), history.Get(job, "State")) << job;
    // The policy takes its next job once the run has ended.
    EXPECT_TRUE(WaitFor(
        [this] {
          M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
          const bool idle = plan.policy->dwState == MGR_ACTION_ITEM_STATE_SCHEDUALED;
          M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
          return idle;
        },
        60000));
    return job;
  }
  std::string CatalogFolder(DWORD dwJob) { return RepositoryRoot() + "/JOB" + std::to_string(dwJob) + "/CATALOG"; }
  std::string Setting(const std::string& folder, const std::string& key) {
    std::istringstream in(ReadWholeFile(folder + "/CATALOG.CFG"));
    for (std::string line; std::getline(in, line);)
      if (line.rfind(key + "\t=\t", 0) == 0) return line.substr(key.size() + 3);
    return "";
  }
  std::string Date(DWORD dwSnapshot) {
    char date[CATALOG_DATE_TEXT_SIZE] = "";
    DATE_CreateDateRestore(static_cast<DWORD>(std::stoul("0" + history.Get(dwSnapshot, "Start time"))), date);
    return date;
  }
  FS_FILE_INFO_ENTRY_def* Get(const std::string& path) {
    FS_FILE_INFO_ENTRY_def* fd =
        FLR_S_GetNext(reinterpret_cast<const BYTE*>(path.c_str()), nullptr, FLR_PATH_INTERNAL_ADVANCED, 0, 0, nullptr);
    if (fd) open.push_back(fd);
    return fd;
  }
  // The names stepping the directory at that path gives, sorted.
  std::vector<std::string> Names(const std::string& path) {
    std::vector<std::string> out;
    FS_FILE_INFO_ENTRY_def* dir = Get(path);
    if (!dir) return {"<no " + path + ">"};
    for (FS_FILE_INFO_ENTRY_def* c; out.size() < 1000 &&
                                    (c = FLR_S_GetNext(nullptr, dir, FLR_PATH_INTERNAL_ADVANCED, 0, 0, nullptr));) {
      open.push_back(c);
      out.emplace_back(reinterpret_cast<const char*>(c->abName),
                       strnlen(reinterpret_cast<const char*>(c->abName), sizeof c->abName));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string Read(const std::string& path) {
    FS_FILE_INFO_ENTRY_def* fd = Get(path);
    if (!fd) return "<no " + path + ">";
    std::string out(static_cast<size_t>(fd->qwFileRealSize), '\0');
    const int got = FLR_S_Read(reinterpret_cast<BYTE*>(out.data()), fd, 0, 0, static_cast<DWORD>(out.size()));
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return out;
  }

  std::string helper;
  ScheduledPolicy plan;
  std::unique_ptr<qvpeer::ScriptResponder> m_scripts;
  std::vector<FS_FILE_INFO_ENTRY_def*> open;
  bool clockStarted = false, mountStarted = false, catalogs = false;
};

// Generation 1: /docs with report.txt, gone.txt and keep.txt (keep.txt
// linked as /docs/deep/keep-link.txt too), /docs/deep with 300 files and
// /many with 3 directories of 5 files. Generation 2: report.txt rewritten
// with another size, gone.txt deleted, new.txt added and 40 more files in
// /docs/deep. The second catalog job merges (1048, 1049) into the chain's
// catalog, which then counts two versions and lists generation 2 as fls
// does (the deleted file marked, every other path unmarked); the history
// view gives both versions of report.txt, each reading as icat read it from
// its generation, the differences at date 2 the deleted file, and the
// hard-linked file stays under both of its names.
TEST_F(ScheduledIncrementalCatalogTest, ADueIncrementalIsCataloguedAsTheSecondVersionOfTheChainsCatalog) {
  m_image = root / "agentdisk.img";
  ASSERT_EQ(0, Sh("truncate -s " + std::to_string(kSectors * 512) + " " + Partition() + " && mkntfs -F -f -q -c 4096 -p " +
                  std::to_string(kFirst) + " " + Partition()));
  for (const char* c : {"mkdir /docs", "mkdir /docs/deep", "mkdir /many", "files /docs/deep f 300"}) ASSERT_EQ(0, Helper(c)) << c;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(0, Helper("mkdir /many/d" + std::to_string(i)));
    ASSERT_EQ(0, Helper("files /many/d" + std::to_string(i) + " g 5"));
  }
  ASSERT_NO_FATAL_FAILURE(Put("docs/report.txt", 5000, 1));
  ASSERT_NO_FATAL_FAILURE(Put("docs/gone.txt", 700, 2));
  ASSERT_NO_FATAL_FAILURE(Put("docs/keep.txt", 300, 3));
  ASSERT_EQ(0, Helper("link /docs/keep.txt /docs/deep keep-link.txt"));
  std::vector<std::string> report{Icat("docs/report.txt")};
  const std::string keep = Icat("docs/keep.txt");
  ASSERT_EQ(0, Sh("truncate -s " + std::to_string(kDiskSectors * 512) + " " + m_image +
                  " && printf 'label: dos\\nlabel-id: 0x1234abcd\\nstart=" + std::to_string(kFirst) +
                  ", size=" + std::to_string(kSectors) + ", type=7\\n' | sfdisk -q " + m_image + " && dd if=" +
                  Partition() + " of=" + m_image + " bs=512 seek=" + std::to_string(kFirst) +
                  " conv=notrunc status=none"));
  StartTestAgent("127.0.0.2", kDiskSectors, kFirst, kSectors, {"E:"});
  ASSERT_FALSE(HasFatalFailure());
  m_scripts = std::make_unique<qvpeer::ScriptResponder>(*m_link);
  m_scripts->SetAnswer("LT_SCRIPT", {JOB_MOUNT_RESULT_NOT_FOUND, ""});
  ASSERT_TRUE(Rebuilt());
  FS_VOLUME_INFO_def* info = AgentVolumeAt(kFirst);
  ASSERT_NE(nullptr, info);
  char name[128];
  snprintf(name, sizeof name, "Signature %x on agent2 VolLetter E:", info->dwVolumeSignature);
  plan.Make(info->dwVolumeSignature, name, "Agents", "Nightly");
  MGR_JOB* catalog = plan.AddSchedule(kCatalogSchedule, MGR_JOB_TYPE_CATALOG);
  ASSERT_EQ(1, DM_S_Init());

  const DWORD full = RunScheduled(plan.schedules[0]);
  ASSERT_FALSE(HasFailure());
  const DWORD first = RunScheduled(catalog);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(std::to_string(first), history.Get(full, "Catalog JOB"));

  ASSERT_NO_FATAL_FAILURE(Put("docs/report.txt", 9000, 5));
  ASSERT_NO_FATAL_FAILURE(Put("docs/new.txt", 200, 6));
  ASSERT_EQ(0, Helper("delete /docs/gone.txt"));
  ASSERT_EQ(0, Helper("files /docs/deep n 40"));
  report.push_back(Icat("docs/report.txt"));
  ASSERT_EQ(9000u, report[1].size());
  const size_t written = WriteChangedBlocks(full);
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, static_cast<size_t>(kSectors / 32 / 4));
  const DWORD inc = RunScheduled(plan.schedules[1]);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(std::to_string(JOB_SUB_TYPE_INCREMENTAL), history.Get(inc, "Sub-Type"));
  const DWORD second = RunScheduled(catalog);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(std::to_string(second), history.Get(inc, "Catalog JOB"));
  EXPECT_EQ((std::vector<int>{1048, 1049}), CatalogJobEvents(second));
  EXPECT_EQ(std::to_string(JOB_SUB_TYPE_INCREMENTAL), history.Get(second, "Sub-Type"));

  // The chain's catalog, in the full catalog's folder: two versions, and
  // generation 2 as fls lists it.
  const std::string folder = CatalogFolder(first);
  EXPECT_EQ("2", Setting(folder, "IncCount"));
  int status = -1;
  const std::string tree = CatalogReaderTree(folder, &status);
  ASSERT_EQ(0, status) << tree;
  std::set<std::string> live, marked;
  std::istringstream lines(tree);
  for (std::string line; std::getline(lines, line);) {
    const std::string path = line.substr(2, line.find('|') - 2);
    if (path.empty()) continue;
    (line.substr(line.rfind('|') + 1) == "0" ? live : marked).insert(path);
  }
  std::set<std::string> listed;
  for (const auto& p : ntfs_test::Fls(Partition(), {}).paths) listed.insert(p.first);
  EXPECT_EQ(listed, live);
  EXPECT_EQ((std::set<std::string>{"docs/gone.txt"}), marked);
  EXPECT_GT(live.size(), 350u);

  ASSERT_EQ(1, CLCACHE_S_FreeLogicView());
  const std::string d1 = Date(full), d2 = Date(inc);
  ASSERT_NE(d1, d2);
  const std::string top = "\\agent2\\Nightly\\E_\\";
  EXPECT_EQ((std::vector<std::string>{"report(" + d1 + ").txt", "report(" + d2 + ").txt"}),
            Names(top + "file_history\\docs\\report.txt"))
      << ::testing::PrintToString(Names("\\")) << ::testing::PrintToString(Names("\\agent2"));
  for (size_t v = 0; v < 2; ++v) {
    SCOPED_TRACE(v);
    EXPECT_TRUE(Read(top + "all_snapshots\\" + (v ? d2 : d1) + "\\docs\\report.txt") == report[v]);
  }
  const std::vector<std::string> changed = Names(top + "differences\\" + d2 + "\\docs");
  EXPECT_NE(changed.end(), std::find(changed.begin(), changed.end(), "gone(deleted).txt"))
      << ::testing::PrintToString(changed);
  EXPECT_NE(changed.end(), std::find(changed.begin(), changed.end(), "new.txt")) << ::testing::PrintToString(changed);
  EXPECT_TRUE(Read(top + "all_snapshots\\" + d2 + "\\docs\\keep.txt") == keep);
  // /docs/deep holds more files at date 2 than the whole catalog did when the
  // views first opened it: both versions list it whole, and the link's name
  // in it reads as the file.
  EXPECT_EQ(301u, Names(top + "all_snapshots\\" + d1 + "\\docs\\deep").size());
  EXPECT_EQ(341u, Names(top + "all_snapshots\\" + d2 + "\\docs\\deep").size());
  for (const std::string& d : {d1, d2}) {
    SCOPED_TRACE(d);
    EXPECT_TRUE(Read(top + "all_snapshots\\" + d + "\\docs\\deep\\keep-link.txt") == keep);
  }
}

}  // namespace
