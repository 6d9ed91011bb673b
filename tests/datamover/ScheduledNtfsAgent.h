// A test agent whose disk holds one NTFS partition made by mkntfs, ntfscp and
// the libntfs-3g helper, a policy over its volume with a full, an
// incremental and a catalog schedule, and the runs of those schedules as the
// scheduler starts them: the snapshots and catalogs a user of the server
// has, with the file-level access and the views over them.
#pragma once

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
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace scheduled_test {

// The libntfs-3g helper of the file-system tests, in their folder beside
// the running test program's.
inline std::string NtfsHelper() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  std::string folder(self, static_cast<size_t>(n));
  folder = folder.substr(0, folder.rfind('/'));
  const std::string path = folder + "/../filesystems/ntfs_fixture";
  return access(path.c_str(), X_OK) == 0 ? path : "";
}

class ScheduledNtfsAgentTest : public AgentVolumeTest {
 public:
  static constexpr QWORD kFirst = 2048;  // the partition's first sector
  static constexpr INT kCatalogSchedule = 8;

  void SetUp() override {
    AgentVolumeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* tool : {"mkntfs", "ntfscp", "sfdisk", "fls", "icat", "python3"})
      if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    helper = NtfsHelper();
    if (helper.empty()) GTEST_SKIP() << "the libntfs-3g helper is not built";
    g_shiftMs = 0;
    DATE_S_SetNowSource(ScheduleClock);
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
  // A fresh NTFS partition of partitionSectors sectors, made by mkntfs.
  void MakePartition(QWORD qwSectors) {
    partitionSectors = qwSectors;
    ASSERT_EQ(0, Sh("truncate -s " + std::to_string(qwSectors * 512) + " " + Partition() +
                    " && mkntfs -F -f -q -c 4096 -p " + std::to_string(kFirst) + " " + Partition()));
  }
  // Copies bytes drawn from the seed to that path of the partition.
  void Put(const std::string& path, size_t size, unsigned seed) {
    std::mt19937 draw(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(draw());
    const std::string host = root / "src.bin";
    std::ofstream(host, std::ios::binary) << bytes;
    ASSERT_EQ(0, Sh("ntfscp -f " + Partition() + " " + host + " " + path)) << path;
  }
  // fls's entry address of the file at that path of the partition as it is
  // now, "" when fls does not list it.
  std::string Address(const std::string& name) {
    std::istringstream in(ShOutput("fls -r -p " + Partition()));
    for (std::string line; std::getline(in, line);) {
      const size_t tab = line.find('\t');
      if (tab == std::string::npos || line.substr(tab + 1) != name) continue;
      std::string address = line.substr(4, line.find(':') - 4);
      address.erase(0, address.find_first_not_of(' '));
      return address;
    }
    return "";
  }
  // icat's bytes of the file at that path of the partition as it is now.
  std::string Icat(const std::string& name) {
    const std::string address = Address(name);
    return address.empty() ? "<not listed>" : ShOutput("icat " + Partition() + " " + address);
  }
  // The disk image: a DOS label with the partition at kFirst and the
  // partition's bytes; then the test agent "agent2" serving it with the
  // partition's volume named volumeName, and the policy pszPolicy over that
  // volume in the group "Agents" with a catalog schedule beside the full and
  // the incremental one. The catalog schedule.
  MGR_JOB* StartAgentWithPolicy(const std::string& volumeName, const char* pszPolicy) {
    m_image = root / "agentdisk.img";
    const QWORD diskSectors = kFirst + partitionSectors + 2048;
    EXPECT_EQ(0, Sh("truncate -s " + std::to_string(diskSectors * 512) + " " + m_image +
                    " && printf 'label: dos\\nlabel-id: 0x1234abcd\\nstart=" + std::to_string(kFirst) +
                    ", size=" + std::to_string(partitionSectors) + ", type=7\\n' | sfdisk -q " + m_image +
                    " && dd if=" + Partition() + " of=" + m_image + " bs=512 seek=" + std::to_string(kFirst) +
                    " conv=notrunc status=none"));
    StartTestAgent("127.0.0.2", diskSectors, kFirst, partitionSectors, {volumeName});
    if (HasFatalFailure()) return nullptr;
    m_scripts = std::make_unique<qvpeer::ScriptResponder>(*m_link);
    m_scripts->SetAnswer("LT_SCRIPT", {JOB_MOUNT_RESULT_NOT_FOUND, ""});
    EXPECT_TRUE(Rebuilt());
    FS_VOLUME_INFO_def* info = AgentVolumeAt(kFirst);
    EXPECT_NE(nullptr, info);
    if (!info) return nullptr;
    char name[128];
    snprintf(name, sizeof name, "Signature %x on agent2 VolLetter %s", info->dwVolumeSignature, volumeName.c_str());
    plan.Make(info->dwVolumeSignature, name, "Agents", pszPolicy);
    MGR_JOB* catalog = plan.AddSchedule(kCatalogSchedule, MGR_JOB_TYPE_CATALOG);
    EXPECT_EQ(1, DM_S_Init());
    return catalog;
  }
  // The agent writes every 16 KiB block of the partition that differs from
  // its disk, noting it as written after job dwAfter; the blocks written.
  size_t WriteChangedBlocks(DWORD dwAfter) {
    m_marks->EndJob(dwAfter);
    const std::string now = ReadWholeFile(Partition());
    const std::string disk = ReadWholeFile(m_image);
    size_t written = 0;
    for (QWORD b = 0; b * 32 < partitionSectors; ++b) {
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
    g_shiftMs += 3600000;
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
  // The date folder's name of the snapshot in the views.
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
  QWORD partitionSectors = 0;
  ScheduledPolicy plan;
  std::unique_ptr<qvpeer::ScriptResponder> m_scripts;
  std::vector<FS_FILE_INFO_ENTRY_def*> open;
  bool clockStarted = false, mountStarted = false, catalogs = false;
};

}  // namespace scheduled_test
