// Volume restores onto a test agent's disk: hand-made full snapshots of FAT16
// volumes made by mkfs.fat, restored by "tDM" onto a partition of a disk the
// agent serves over the disk data channel, with the agent answering the
// permission check, the unmount and the mount. The agent's activity log shows
// the order of what the server did; the result is compared with cmp.
#include "AgentDiskFixture.h"
#include "AgentJobFixture.h"
#include "AgiFixture.h"
#include "TestAgentDiskChannel.h"
#include "TestAgentRestore.h"
#include "datamover/RestoreFixture.h"

#include "admin/KzCli.h"
#include "agents/DAS.h"
#include "datamover/DmDiskRestore.h"
#include "datamover/DmRestore.h"
#include "manager/MgrCyclic.h"
#include "repository/RepMgr.h"
#include "volumes/VMUpdate.h"
#include "security/Security.h"
#include "security/Shares.h"

#include <atomic>
#include <mutex>
#include <algorithm>
#include <map>
#include <set>

using namespace datamover_test;

namespace {

constexpr DWORD kAgentDisk = 0x5eed0a01;
constexpr QWORD kStart = 2048;
constexpr int kWait = 10000;

// The volume database's updates held for a scope.
struct UpdatesHeld {
  UpdatesHeld() { VM_S_SuspendUpdate(); }
  ~UpdatesHeld() { VM_S_ResumeUpdate(); }
  UpdatesHeld(const UpdatesHeld&) = delete;
  UpdatesHeld& operator=(const UpdatesHeld&) = delete;
};

std::mutex g_lock;
std::vector<DWORD> g_finished;
std::atomic<int> g_result{-1};  // a whole-disk request's first answer

int Finished(DM_MESSAGE_def* m) {
  std::lock_guard<std::mutex> g(g_lock);
  g_finished.push_back(m->dwJobID);
  return 1;
}

class AgentVolumeRestoreTest : public RestoreTest {
 public:
  void SetUp() override {
    RestoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    {
      std::lock_guard<std::mutex> g(g_lock);
      g_finished.clear();
    }
    ASSERT_NE(nullptr, OS_STD_EVENT_LOG_S_Init(OS_STD_EVENT_LOG_SOURCE_NAME));
    MGR_S_Stop();  // the scheduler's thread would read the agent interface's locks while they are made
    StartAgentInterface(&m_port);
    m_agentInterface = true;
    m_dasPort = DAS_S_GetListenPort(5000);
    ASSERT_NE(0, m_dasPort);
    ASSERT_EQ(1, SECURITY_S_Init());
  }
  void TearDown() override {
    // The engine first (its writes use the channel), then the link agents
    // (their handlers use the responders and the disks).
    DM_S_Stop();
    m_links.clear();
    m_discovery.clear();
    m_responders.clear();
    m_disks.clear();
    if (m_repositoryManager) REP_MGR_S_Stop();
    // Whole-disk requests whose second step was not run.
    while (MGR_UNMOUNT_DISK_VOLUMES* c = MGR_S_GetPendingDiskRestore(0)) {
      DWORD e, o;
      MGR_S_DiskRestoreContinue(c, &e, &o, 0);
    }
    if (m_agentInterface) {
      StopAgentInterface();
      SECURITY_S_Stop();
    }
    RestoreTest::TearDown();
  }
  // An agent "localhost" with one disk of n sectors whose table holds one
  // partition of the given size at 2048 (none for 0), discovered, its data
  // connection made, answering restore requests and logging into m_log.
  // The agent reports the disk's signature from its image, plus the hash of
  // its name when asked (m_reported), and serves the image under every
  // signature it reports. A second disk, when given, bears that signature in
  // its table too.
  void StartAgent(QWORD qwDiskSectors, QWORD qwPartition, DWORD dwSecondDisk = 0, bool flNameHashed = false) {
    const std::string image = root / "agentdisk.img";
    Disk(image, qwDiskSectors, qwPartition, kAgentDisk);
    m_image = image;
    qvpeer::DiscoveryProfile profile;
    profile.name = "localhost";
    profile.disks.push_back({kAgentDisk, qwDiskSectors, qwDiskSectors / (255 * 63), 255, 63, 0, "/dev/sdq", image,
                             flNameHashed});
    m_reported = qvpeer::ReportedSignature(profile.disks.back(), profile.name);
    if (dwSecondDisk) {
      Disk(root / "second.img", 204800, 40960, dwSecondDisk);
      profile.disks.push_back({dwSecondDisk, 204800, 204800 / (255 * 63), 255, 63, 0, "/dev/sdr"});
    }
    const std::string address = NextAgentAddress();
    m_disks.push_back(TestAgentDisksAt(address));
    qvpeer::DiskChannelAgent& disks = *m_disks.back();
    disks.AddDisk(m_reported, image);
    if (dwSecondDisk) disks.AddDisk(dwSecondDisk, root / "second.img");
    disks.SetLog(&m_log);
    m_links.push_back(TestAgentLinkAt(address, true));
    qvpeer::TestAgent& link = *m_links.back();
    profile.address = ntohl(AddressWord(address));
    m_discovery.push_back(std::make_unique<qvpeer::DiscoveryResponder>(link, profile));
    m_discovery.back()->OnDiskChanged(
        [&disks](uint32_t, uint32_t now, const std::string& path) { disks.AddDisk(now, path); });
    m_responders.push_back(std::make_unique<qvpeer::RestoreResponder>(link));
    m_responders.back()->SetLog(&m_log);
    ConnectTestAgent(link, disks, address, m_port, m_dasPort, &m_agentId, kWait);
  }
  // An image disk whose table has one partition at 2048 (none for 0) and
  // the signature.
  void Disk(const std::string& image, QWORD qwSectors, QWORD qwPartition, DWORD dwSignature) {
    char id[16];
    snprintf(id, sizeof id, "0x%08x", static_cast<unsigned>(dwSignature));
    const std::string partition = qwPartition ? "start=2048, size=" + std::to_string(qwPartition) + ", type=6\\n" : "";
    int status = -1;
    Run("truncate -s " + std::to_string(qwSectors * 512) + " " + image + " && printf 'label: dos\\nlabel-id: " + id +
            "\\n" + partition + "' | sfdisk -q " + image + " 2>&1",
        &status);
    ASSERT_EQ(0, status);
  }
  // The agent's partition at 2048 as the volume database sees it.
  FS_VOLUME_INFO_def* AgentVolume() {
    EXPECT_TRUE(Rebuilt());
    return AgentVolumeAt(kStart);
  }
  // A Windows login of this host's domain; none when the host has no domain
  // or workgroup name to check it against.
  static SECURITY_SID_def* Login() {
    char domain[256] = "";
    if (!SECURITY_GetHostDomainName("localhost", domain, sizeof domain) || !domain[0]) return nullptr;
    SECURITY_SID_def* s = SECURITY_AllocateSID();
    s->iAccountType = SECURITY_ACCOUNT_WINDOWS;
    snprintf(s->szDomain, sizeof s->szDomain, "%s", domain);
    snprintf(s->szClientHost, sizeof s->szClientHost, "%s", "client");
    const BYTE sid[] = {1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0};
    memcpy(s->abySid, sid, sizeof sid);
    s->dwSidLength = sizeof sid;
    return s;
  }
  // A restore job of the snapshot onto the agent's volume, with the agent,
  // remounting at the end; its first command posted with "tDM" running.
  JOB_RECORD_def* Restore(DWORD dwJob, DWORD dwSnapshot, FS_VOLUME_INFO_def* psDestination, SECURITY_SID_def* psLogin) {
    JOB_RECORD_def* j = RestoreJob(dwJob, dwSnapshot, psDestination);
    j->sMount.flMountAfterRestore = 1;
    j->sMount.psLogin = psLogin;
    EXPECT_NE(nullptr, AddTestJobAgent(j, m_agentId));
    Activate(j);
    EXPECT_EQ(1, DM_S_Init());
    DM_S_RegisterHandler(DM_EXECUTION_JOB_JOB_FINILIZE, Finished);
    EXPECT_EQ(1, DM_S_PostMessage(j, DM_EXECUTION_JOB_RESTORE_INITIALIZE, nullptr, 0));
    return j;
  }
  static bool Done(DWORD dwJob, int ms) {
    return WaitFor(
        [&] {
          std::lock_guard<std::mutex> g(g_lock);
          for (DWORD d : g_finished)
            if (d == dwJob) return true;
          return false;
        },
        ms);
  }
  // cmp's output comparing the volume image with the agent's partition
  // (empty when equal), its status through *pStatus.
  std::string CmpWithAgentPartition(const std::string& volume, QWORD qwSectors, int* pStatus) {
    return Run("cmp -i 0:" + std::to_string(kStart * 512) + " -n " + std::to_string(qwSectors * 512) + " " + volume +
                   " " + m_image + " 2>&1",
               pStatus);
  }

  // "restore 5,6 to <disk> boot 5" onto the agent's blank disk through the
  // repository manager (actions 11 and 12), two FAT16 snapshots of 40960
  // sectors, the boot one's hidden sectors 4096. Waits for both restores;
  // checks the new table, each partition against its source under cmp, the
  // disk found again under the signature the agent now reports, and the
  // order of what the agent saw.
  void WholeDiskRestore(bool flNameHashed) {
    constexpr QWORD kSectors = 40960;
    const std::string boot = Fat16(kSectors, 21, 4096), data = Fat16(kSectors, 22, 0);
    for (DWORD job : {5u, 6u}) {
      Snapshot(job, job == 5 ? boot : data, kSectors);
      ASSERT_EQ(1, history.Record(job, {{"Volume MBR Type", "6"},
                                        {"MGR Action Item ID", "3"},
                                        {"Class user friendly name", "Signature 0x5005 on host7"}}));
    }
    StartAgent(204800, 0, 0, flNameHashed);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Rebuilt());
    {
      const UpdatesHeld held;
      ASSERT_NE(nullptr, VMDB_S_GetPhysicalDiskByPhysicalSignature(m_reported));
    }
    ASSERT_EQ(1, REP_MGR_S_Init());
    m_repositoryManager = true;
    ASSERT_EQ(1, DM_S_Init());
    DM_S_RegisterHandler(DM_EXECUTION_JOB_JOB_FINILIZE, Finished);
    g_result = -1;
    dwLastError = 0;
    char text[64];
    snprintf(text, sizeof text, "restore 5,6 to %x boot 5", static_cast<unsigned>(m_reported));
    REP_MGR_MESSAGE_def m;
    REP_MGR_S_InitMessage(&m, REP_MGR_DISK_RESTORE, m_reported);
    snprintf(m.szRestoreText, sizeof m.szRestoreText, "%s", text);
    m.psSecurityContext = Admin();
    m.pfnCompletion = [](int r, DWORD) { g_result = r; };
    ASSERT_EQ(1, REP_MGR_S_PostMessage(&m));
    ASSERT_TRUE(WaitFor([] { return g_result.load() != -1; }, kWait));
    EXPECT_EQ(0, g_result.load());
    // The second step's failure reaches the administrator's last error.
    const bool done = WaitFor(
        [] {
          std::lock_guard<std::mutex> g(g_lock);
          return g_finished.size() == 2 || dwLastError.load() != 0;
        },
        180000);
    if (!done)
      for (const std::string& l : TraceLines())
        if (l.find("MGR_S_") != std::string::npos || l.find("JOB_S_Add") != std::string::npos) printf("%s\n", l.c_str());
    ASSERT_TRUE(done);
    ASSERT_EQ(0u, dwLastError.load());
    {
      std::lock_guard<std::mutex> g(g_lock);
      ASSERT_EQ(2u, g_finished.size());
    }

    // The new table, its signature, and the disk as the agent reports it now.
    int status = -1;
    const std::string table = Run("sfdisk -d " + m_image + " 2>&1", &status);
    EXPECT_EQ(0, status);
    EXPECT_NE(std::string::npos, table.find("start=        4096")) << table;
    const std::string head = ReadWholeFile(m_image).substr(0, 512);
    DWORD written = 0;
    for (int i = 3; i >= 0; --i) written = (written << 8) | static_cast<BYTE>(head[440 + i]);
    EXPECT_NE(kAgentDisk, written);
    const DWORD now = flNameHashed ? written + qvpeer::NameHash("localhost") : written;
    // The partitions of the agent's disk in the table's order hold the
    // sources. The database is read with its updates held: the agent's
    // device events may still rebuild it.
    std::vector<QWORD> starts;
    {
      const UpdatesHeld held;
      VMDB_PHYSICAL_DISK* pd = VMDB_S_GetPhysicalDiskByPhysicalSignature(now);
      ASSERT_NE(nullptr, pd) << table;
      EXPECT_TRUE(VMDB_IS_AGENT_DISK_NUMBER(pd->uiPhysicalDiskNumber));
      if (flNameHashed) {
        EXPECT_EQ(nullptr, VMDB_S_GetPhysicalDiskByPhysicalSignature(written));
      }
      for (LIST_ENTRY* e = VMDB_sPartitonList.Flink; e != &VMDB_sPartitonList; e = e->Flink) {
        auto* p = reinterpret_cast<VMDB_PARTITION*>(e);
        if (p->psComponent && p->psComponent->psVolume->dwType != VMDB_VOLUME_TYPE_EXTENDED && p->psDisk &&
            p->psDisk->pPhysicalDisk == pd)
          starts.push_back(p->qwStart);
      }
    }
    ASSERT_EQ(2u, starts.size()) << table;
    EXPECT_EQ(4096u, starts[0]);
    for (size_t i = 0; i < 2; ++i) {
      const std::string out =
          Run("cmp -i 0:" + std::to_string(starts[i] * 512) + " -n " + std::to_string(kSectors * 512) + " " +
                  (i ? data : boot) + " " + m_image + " 2>&1",
              &status);
      EXPECT_EQ("", out) << i;
      EXPECT_EQ(0, status) << i;
    }

    // The agent was asked to unmount the disk before the table was written;
    // it was told of the new layout and asked for its disks again; the
    // restores unmounted their volumes before the first write and mounted
    // them, the last after the last write.
    const std::vector<qvpeer::Activity> log = m_log.Entries();
    ASSERT_FALSE(log.empty());
    EXPECT_FALSE(log[0].write);
    EXPECT_EQ(0x203u, log[0].code);
    size_t tableWrites = 0;
    std::vector<uint32_t> commands;
    std::map<uint64_t, int> blocks;  // first sector of a restore write -> times written
    for (size_t i = 1; i < log.size(); ++i) {
      if (!log[i].write) {
        commands.push_back(log[i].code);
        continue;
      }
      if (log[i].disk == m_reported) {
        // The table's writes, before any restore's.
        EXPECT_TRUE(blocks.empty()) << i;
        EXPECT_TRUE(commands.empty()) << i;
        ++tableWrites;
        continue;
      }
      EXPECT_EQ(now, log[i].disk) << i;
      // The two restores run side by side: a write comes after an unmount
      // and before the second mount.
      const auto seen = [&](uint32_t code) { return std::count(commands.begin(), commands.end(), code); };
      EXPECT_GE(seen(0x201), 1) << i;
      EXPECT_LE(seen(0x200), 1) << i;
      ++blocks[log[i].start];
    }
    EXPECT_GE(tableWrites, 2u);  // the cleared sectors and the table
    std::vector<uint32_t> sorted = commands;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ((std::vector<uint32_t>{0x200, 0x200, 0x201, 0x201}), sorted);
    EXPECT_FALSE(log.back().write);
    EXPECT_EQ(0x200u, log.back().code) << "the last mount after the last write";
    // Every block of both partitions once, block 0 of each twice.
    EXPECT_EQ(2 * kSectors / 32, blocks.size());
    EXPECT_EQ(2, blocks[starts[0]]);
    EXPECT_EQ(2, blocks[starts[1]]);
    const std::vector<uint32_t> questions = m_discovery[0]->Questions();
    const auto changed = std::find(questions.begin(), questions.end(), 0x510u);
    ASSERT_NE(questions.end(), changed);
    EXPECT_NE(questions.end(), std::find(changed, questions.end(), 0x500u)) << "the disks asked for again";
  }

  WORD m_port = 0, m_dasPort = 0;
  DWORD m_agentId = 0, m_reported = 0;
  bool m_agentInterface = false, m_repositoryManager = false;
  std::string m_image;
  qvpeer::ActivityLog m_log;
  std::vector<std::unique_ptr<qvpeer::DiskChannelAgent>> m_disks;
  std::vector<std::unique_ptr<qvpeer::RestoreResponder>> m_responders;
  std::vector<std::unique_ptr<qvpeer::DiscoveryResponder>> m_discovery;
  std::vector<std::unique_ptr<qvpeer::TestAgent>> m_links;
};

// A full snapshot of a 144 MiB FAT16 volume (a whole megablock and part of
// the next) restored with a login onto a partition of the same size on the
// agent's disk equals its source. The
// agent saw the permission check and the unmount before the first write,
// block 0 first with its boot sector zero and last whole, every other block
// once, and the mount after the last write.
TEST_F(AgentVolumeRestoreTest, AFullSnapshotRestoredOntoAnAgentsDiskEqualsItsSource) {
  constexpr QWORD kSectors = 294912;
  const std::string source = Fat16(kSectors, 7);
  Snapshot(5, source, kSectors);
  StartAgent(kStart + kSectors + 2048, kSectors);
  if (HasFatalFailure()) return;
  FS_VOLUME_INFO_def* dest = AgentVolume();
  ASSERT_NE(nullptr, dest);
  SECURITY_SID_def* login = Login();
  if (!login) printf("This host has no domain or workgroup name: the restore runs without a login.\n");
  JOB_RECORD_def* j = Restore(300, 5, dest, login);
  const bool done = Done(300, 300000);
  if (!done)
    for (const std::string& l : TraceLines()) printf("%s\n", l.c_str());
  ASSERT_TRUE(done);
  EXPECT_EQ(static_cast<DWORD>(JOB_STATE_COMPLETED), j->eState);
  EXPECT_EQ(0u, j->dwCurrentNumberOfStorageBlocks);
  int status = -1;
  EXPECT_EQ("", CmpWithAgentPartition(source, kSectors, &status));
  EXPECT_EQ(0, status);

  const std::vector<qvpeer::Activity> log = m_log.Entries();
  std::vector<uint32_t> commands;
  std::vector<qvpeer::Activity> writes;
  size_t firstWrite = log.size(), lastWrite = 0;
  for (size_t i = 0; i < log.size(); ++i) {
    if (!log[i].write) {
      commands.push_back(log[i].code);
      continue;
    }
    writes.push_back(log[i]);
    firstWrite = std::min(firstWrite, i);
    lastWrite = i;
  }
  if (login) {
    EXPECT_EQ((std::vector<uint32_t>{0x9000, 0x201, 0x200}), commands);
  } else {
    EXPECT_EQ((std::vector<uint32_t>{0x201, 0x200}), commands);
  }
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(commands.size() - 1, firstWrite) << "the unmount (and the check) come before the first write";
  EXPECT_EQ(log.size() - 2, lastWrite) << "the mount comes after the last write";
  const QWORD blocks = kSectors / 32;
  ASSERT_EQ(blocks + 1, writes.size());
  EXPECT_EQ(kStart, writes.front().start);
  EXPECT_TRUE(writes.front().firstSectorZero);
  EXPECT_EQ(kStart, writes.back().start);
  EXPECT_FALSE(writes.back().firstSectorZero);
  std::set<uint64_t> seen;
  for (size_t i = 0; i < writes.size(); ++i) {
    EXPECT_EQ(kAgentDisk, writes[i].disk);
    EXPECT_EQ(32u, writes[i].sectors);
    if (i && i + 1 < writes.size()) {
      EXPECT_TRUE(seen.insert(writes[i].start).second) << writes[i].start;
    }
  }
  EXPECT_EQ(blocks - 1, seen.size());
  EXPECT_EQ(0u, seen.count(kStart));
}

// An incremental whose own files hold 1 % of the blocks, the others in its
// base's, restored onto the agent's disk equals the volume at its time.
TEST_F(AgentVolumeRestoreTest, AnIncrementalRestoredOntoAnAgentsDiskEqualsTheVolumeAtItsTime) {
  constexpr QWORD kSectors = 131072;
  const std::string source = Fat16(kSectors, 13);
  Snapshot(5, source, kSectors);
  std::set<QWORD> changed;
  for (QWORD b = 3; b < kSectors / 32; b += 100) changed.insert(b);
  const std::string later = Changed(source, changed, 14);
  Incremental(6, 5, later, kSectors, changed);
  StartAgent(kStart + kSectors + 2048, kSectors);
  if (HasFatalFailure()) return;
  FS_VOLUME_INFO_def* dest = AgentVolume();
  ASSERT_NE(nullptr, dest);
  JOB_RECORD_def* j = Restore(301, 6, dest, nullptr);
  ASSERT_TRUE(Done(301, 120000));
  EXPECT_EQ(static_cast<DWORD>(JOB_STATE_COMPLETED), j->eState);
  int status = -1;
  EXPECT_EQ("", CmpWithAgentPartition(later, kSectors, &status));
  EXPECT_EQ(0, status);
  std::vector<uint32_t> commands;
  for (const qvpeer::Activity& a : m_log.Entries())
    if (!a.write) commands.push_back(a.code);
  EXPECT_EQ((std::vector<uint32_t>{0x201, 0x200}), commands);
}

// A whole-disk restore that keeps the source disk's signature is refused
// with 110 when another disk of the destination's agent bears it, before any
// agent is asked; the volume-database updates are resumed.
TEST_F(AgentVolumeRestoreTest, KeepingASignatureAnotherDiskOfTheAgentBearsGives110) {
  constexpr DWORD kOther = 0x5eed0b02;
  constexpr QWORD kSectors = 40960;
  Snapshot(5, Fat16(kSectors, 9), kSectors);
  ASSERT_EQ(1, history.Record(5, {{"Volume MBR Type", "6"}, {"MBR Disk Signature", "5eed0b02"}}));
  StartAgent(204800, 40960, kOther);
  if (HasFatalFailure()) return;
  ASSERT_NE(nullptr, AgentVolume());
  {
    const UpdatesHeld held;
    const VMDB_PHYSICAL_DISK* other = VMDB_S_GetPhysicalDiskByPhysicalSignature(kOther);
    ASSERT_NE(nullptr, other);
    EXPECT_EQ(kOther, other->dwUniqueDiskSignature);
  }
  char request[64];
  snprintf(request, sizeof request, "restore 5 to %x", static_cast<unsigned>(kAgentDisk));
  for (DWORD keep : {1u, 0u}) {
    SCOPED_TRACE(keep);
    SECURITY_SID_def* login = Admin();
    DWORD error = 0;
    const int r = MGR_S_DiskRestore(request, login, &error, 0, keep, 0, 0);
    SECURITY_S_FreeSID(login);
    if (keep) {
      EXPECT_EQ(0, r);
      EXPECT_EQ(110u, error);
      EXPECT_TRUE(NoUpdateSuspensionLeft());
      EXPECT_TRUE(m_log.Entries().empty());
    } else {
      // Without the flag the agent is asked to unmount the disk's volumes.
      EXPECT_EQ(1, r);
      EXPECT_EQ(0u, error);
      EXPECT_TRUE(WaitFor([&] { return !m_log.Entries().empty(); }, kWait));
      EXPECT_EQ(0x203u, m_log.Entries()[0].code);
    }
  }
}

// "restore 5,6 to <disk> boot 5" onto a test agent's blank disk: the agent
// reports the new table's signature once told of the new layout, and each
// partition holds its source.
TEST_F(AgentVolumeRestoreTest, TwoSnapshotsRestoredOntoAnAgentsBlankDisk) { WholeDiskRestore(false); }

// The same onto an agent that reports its disks' signatures plus the hash
// of its name: the disk is found again under that form.
TEST_F(AgentVolumeRestoreTest, AnAgentDiskIsFoundAgainUnderItsSignaturePlusTheNameHash) { WholeDiskRestore(true); }

}  // namespace
