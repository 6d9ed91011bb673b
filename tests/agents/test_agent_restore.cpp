// Agent operations for restores and mounts with real test agents on the
// agent link: unmount, mount and permission requests of a restore job and of
// a whole-disk restore, the job-state question and the share list.
#include "AgiFixture.h"
#include "TestAgentDiskChannel.h"
#include "TestAgentRestore.h"
#include "admin/KzCli.h"
#include "agents/AgiRestore.h"
#include "cow/COW.h"
#include "datamover/DM.h"
#include "datamover/DmDiskRestore.h"
#include "datamover/DmPost.h"
#include "jobs/JOB.h"
#include "manager/MGR.h"
#include "repository/RepMgr.h"
#include "security/Security.h"
#include "security/Shares.h"
#include "volumes/VM.h"
#include "volumes/VMLayout.h"
#include "volumes/VmdbBuild.h"

#include <sys/stat.h>

#include <algorithm>

namespace {

constexpr int kWait = 10000;

class AgentRestoreTest : public AgiTest {
 protected:
  void SetUp() override {
    AgiTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(1, JOB_S_InitAgentsInfoPool());
    if (!MGR_hJobQueuesProtectionSemaphore) MGR_hJobQueuesProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
    ASSERT_EQ(VM_S_Init(), 1);
    vmdb_build::Reset();
    ASSERT_EQ(1, REP_MGR_S_Init());
    FolderRepository::Get().Register(root / "repository");
    ASSERT_EQ(1, SECURITY_S_Init());  // the pool of login contexts
    // The job events' pool and lock, as the job manager's start makes them.
    static const bool events = MEM_S_CreateMEMPool(&JOB_sEventsMemoryPool, sizeof(JOB_EVENT_def), 10, 1,
                                                   "JOB_sEventsMemoryPool") != 0;
    ASSERT_TRUE(events);
    if (!JOB_hJobEventListsSemaphore) JOB_hJobEventListsSemaphore = WIN_DebugSemaphoreCreate(1);
    // The engine's queue without its thread: the posts stay there to be seen.
    ASSERT_EQ(1, DM_S_Init());
    DM_S_Stop();
    DM_S_ClearPostedMessages();
    dwLastError = 0;
    started = true;
  }
  void TearDown() override {
    m_agents.clear();  // the links go first: their handlers call the responders and the disks
    m_responders.clear();
    m_disks.clear();
    if (started) {
      REP_MGR_S_Stop();
      JobLocked([&] {
        for (auto& j : m_jobs) RemoveEntryList(&j->sQueueLink);
        return 0;
      });
      for (auto& j : m_jobs) MGR_S_FreeAgentsInformationList(&j->sAgentsList);
      while (MGR_UNMOUNT_DISK_VOLUMES* c = MGR_S_GetPendingDiskRestore(1)) {
        DWORD e, o;
        MGR_S_DiskRestoreContinue(c, &e, &o, 0);
      }
      vmdb_build::Reset();
      SECURITY_S_Stop();
    }
    AgiTest::TearDown();
  }
  // A test agent that answers restore requests; its agent id.
  DWORD RestoreAgent(qvpeer::RestoreResponder** responder, const std::string& name = "localhost") {
    qvpeer::DiscoveryProfile p;
    p.name = name;
    auto& a = Connect(p);
    m_responders.push_back(std::make_unique<qvpeer::RestoreResponder>(*a.link));
    *responder = m_responders.back().get();
    EXPECT_NE(nullptr, Discovered(a.address));
    const DWORD id = AgentIdOf(a.address);
    EXPECT_TRUE(WaitFor([&] { return AGI_S_IsAgentConnected(id) == 1; }, kWait));
    return id;
  }
  static void AddAgent(LIST_ENTRY* list, DWORD agent) {
    auto* e = static_cast<JOB_AGENT_INFO_def*>(MEM_S_GetChunk(&JOB_sAgentsInfoMemoryPool));
    ASSERT_NE(nullptr, e);
    memset(e, 0, sizeof *e);
    e->dwAgentID = agent;
    InsertTailList(list, &e->sListEntry);
  }
  // An active restore job with the agents.
  JOB_RECORD_def* Job(DWORD id, std::vector<DWORD> agents, bool incremental = false) {
    auto j = std::make_unique<JOB_RECORD_def>();
    j->Id = id;
    j->eType = JOB_TYPE_RESTORE;
    j->eState = JOB_STATE_RUNNING;
    j->eSubType = incremental ? JOB_SUB_TYPE_INCREMENTAL : JOB_SUB_TYPE_FULL;
    j->sMount.flIncrementalRestore = incremental;
    j->iAbortReason = JOB_ABORT_REASON_NONE;
    InitializeHeadList(&j->sAgentsList);
    InitializeHeadList(&j->sEventsList);
    for (DWORD a : agents) AddAgent(&j->sAgentsList, a);
    JOB_RECORD_def* raw = j.get();
    JobLocked([&] {
      JOB_S_InsertActiveJob(raw);
      return 0;
    });
    m_jobs.push_back(std::move(j));
    return raw;
  }
  template <class F>
  static auto JobLocked(F f) -> decltype(f()) {
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    auto r = f();
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    return r;
  }
  static INT AbortReason(JOB_RECORD_def* j) {
    return JobLocked([&] { return j->iAbortReason; });
  }
  static bool Posted(DWORD command) {
    for (const auto& m : DM_S_GetPostedMessages())
      if (m.dwCommand == command) return true;
    return false;
  }
  // Waits for the repository manager's queue to empty.
  static void Drain() {
    REP_MGR_MESSAGE_def m;
    REP_MGR_S_InitMessage(&m, REP_MGR_NOP, 0);
    int r = 0;
    EXPECT_EQ(1, REP_MGR_S_PostAndWait(&m, kWait, &r));
  }
  // A Windows login of this host's domain.
  SECURITY_SID_def* Login(const std::string& machine = "client") {
    SECURITY_SID_def* s = SECURITY_AllocateSID();
    s->iAccountType = SECURITY_ACCOUNT_WINDOWS;
    snprintf(s->szDomain, sizeof s->szDomain, "%s", m_domain.c_str());
    snprintf(s->szClientHost, sizeof s->szClientHost, "%s", machine.c_str());
    const BYTE sid[] = {1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0};
    memcpy(s->abySid, sid, sizeof sid);
    s->dwSidLength = sizeof sid;
    return s;
  }
  bool HaveDomain() {
    char d[256] = "";
    if (!SECURITY_GetHostDomainName("localhost", d, sizeof d) || !d[0]) return false;
    m_domain = d;
    return true;
  }
  // A disk restore of disk 1 with the agents.
  MGR_UNMOUNT_DISK_VOLUMES* DiskRestore(DWORD signature, std::vector<DWORD> agents) {
    vmdb_build::Disk(1, signature);
    MGR_UNMOUNT_DISK_VOLUMES* c = MGR_S_NewUnmountRecord(signature, 1);
    for (DWORD a : agents) AddAgent(&c->sAgentsList, a);
    return c;
  }
  bool started = false;
  std::vector<std::unique_ptr<qvpeer::DiskChannelAgent>> m_disks;
  std::string m_domain;
  std::vector<std::unique_ptr<qvpeer::RestoreResponder>> m_responders;
  std::vector<std::unique_ptr<JOB_RECORD_def>> m_jobs;
};

// Two agents answer the unmount 1 and then 2: the job is aborted with 1014,
// the last error is 107 and the data mover hears nothing.
TEST_F(AgentRestoreTest, AFailedUnmountAbortsTheJob) {
  qvpeer::RestoreResponder *a, *b;
  const DWORD ida = RestoreAgent(&a), idb = RestoreAgent(&b);
  a->SetSilent(0x201, true);
  b->SetSilent(0x201, true);
  JOB_RECORD_def* j = Job(901, {ida, idb});
  ASSERT_EQ(1, AGI_UnMountVolume(901, 0xABCD0001, 0x1207, 0));
  ASSERT_TRUE(a->WaitRequests(1, kWait) && b->WaitRequests(1, kWait));
  const qvpeer::RestoreRequest r = a->Requests()[0];
  EXPECT_EQ(0xABCD0001u, r.words[0]);
  EXPECT_EQ(901u, r.words[1]);
  EXPECT_EQ(1, r.mode);
  EXPECT_EQ(0x07, r.option);
  ASSERT_TRUE(a->Answer(r, 1));
  ASSERT_TRUE(WaitFor([&] { return Pending(r.multiMessage()) == 1; }, kWait));
  ASSERT_TRUE(b->Answer(b->Requests()[0], 2));
  ASSERT_TRUE(WaitFor([&] { return AbortReason(j) == 1014; }, kWait));
  EXPECT_EQ(107u, dwLastError.load());
  EXPECT_FALSE(Posted(DM_EXECUTION_JOB_AGENT_UNMOUNT_VOLUMES_REPLY));
  EXPECT_EQ(-1, Pending(r.multiMessage()));
}

// An earlier failure and a last answer of 1: aborted with 1014 all the same.
TEST_F(AgentRestoreTest, AnEarlierFailureAbortsWhateverComesLast) {
  qvpeer::RestoreResponder *a, *b;
  const DWORD ida = RestoreAgent(&a), idb = RestoreAgent(&b);
  a->SetSilent(0x201, true);
  b->SetSilent(0x201, true);
  JOB_RECORD_def* j = Job(902, {ida, idb});
  ASSERT_EQ(1, AGI_UnMountVolume(902, 0xABCD0002, 0, 0));
  ASSERT_TRUE(a->WaitRequests(1, kWait) && b->WaitRequests(1, kWait));
  ASSERT_TRUE(a->Answer(a->Requests()[0], 2));
  ASSERT_TRUE(WaitFor([&] { return Pending(a->Requests()[0].multiMessage()) == 1; }, kWait));
  ASSERT_TRUE(b->Answer(b->Requests()[0], 1));
  ASSERT_TRUE(WaitFor([&] { return AbortReason(j) == 1014; }, kWait));
  EXPECT_FALSE(Posted(DM_EXECUTION_JOB_AGENT_UNMOUNT_VOLUMES_REPLY));
}

// An incremental restore: 3 for the snapshot restored last there needs no
// data (1013); 1 makes it a full restore that goes on.
TEST_F(AgentRestoreTest, IncrementalRestoresFollowTheAgentsAnswer) {
  qvpeer::RestoreResponder* a;
  const DWORD id = RestoreAgent(&a);
  JOB_RECORD_def* same = Job(903, {id}, true);
  same->dwSourceJobID = 50;
  same->sMount.dwBuildOnSnapshot = 50;
  a->SetStatus(0x201, 3);
  ASSERT_EQ(1, AGI_UnMountVolume(903, 0xABCD0003, 0, 1));
  ASSERT_TRUE(WaitFor([&] { return AbortReason(same) == 1013; }, kWait));
  EXPECT_EQ(3, a->Requests()[0].mode);

  JOB_RECORD_def* full = Job(904, {id}, true);
  a->SetStatus(0x201, 1);
  ASSERT_EQ(1, AGI_UnMountVolume(904, 0xABCD0004, 0, 1));
  ASSERT_TRUE(WaitFor([] { return Posted(DM_EXECUTION_JOB_AGENT_UNMOUNT_VOLUMES_REPLY); }, kWait));
  JobLocked([&] {
    EXPECT_EQ(0u, full->sMount.flIncrementalRestore);
    EXPECT_EQ(JOB_SUB_TYPE_FULL, full->eSubType);
    EXPECT_EQ(JOB_ABORT_REASON_NONE, full->iAbortReason);
    return 0;
  });
}

// Permission denied by every agent: 1012, incremental or not; one agent's
// grant lets the restore go on.
TEST_F(AgentRestoreTest, PermissionDeniedByEveryAgentAborts) {
  if (!HaveDomain()) GTEST_SKIP() << "this host has no domain or workgroup name";
  qvpeer::RestoreResponder *a, *b;
  const DWORD ida = RestoreAgent(&a), idb = RestoreAgent(&b);
  a->SetStatus(0x9000, 0);
  b->SetStatus(0x9000, 0);
  for (bool incremental : {false, true}) {
    const DWORD job = incremental ? 906 : 905;
    JOB_RECORD_def* j = Job(job, {ida, idb}, incremental);
    ASSERT_EQ(1, AGI_CheckDestinationPermissions(job, 0xABCD0005, Login()));
    ASSERT_TRUE(WaitFor([&] { return AbortReason(j) == 1012; }, kWait)) << "incremental " << incremental;
  }
  const qvpeer::RestoreRequest r = a->Requests()[0];
  EXPECT_EQ(0x9000u, r.code);
  EXPECT_EQ(1, r.mode);
  EXPECT_EQ("client", r.machine);
  EXPECT_EQ(m_domain, r.domain);
  EXPECT_EQ("010200000000000520000000", r.sid);
  EXPECT_EQ(0u, r.form);
  EXPECT_FALSE(Posted(DM_EXECUTION_JOB_AGENT_CHECK_DESTINATION_PERMISSIONS_REPLY));
  b->SetStatus(0x9000, 1);
  JOB_RECORD_def* j = Job(907, {ida, idb});
  ASSERT_EQ(1, AGI_CheckDestinationPermissions(907, 0xABCD0006, Login()));
  ASSERT_TRUE(WaitFor([] { return Posted(DM_EXECUTION_JOB_AGENT_CHECK_DESTINATION_PERMISSIONS_REPLY); }, kWait));
  EXPECT_EQ(JOB_ABORT_REASON_NONE, AbortReason(j));
}

// A job without agents completes at once; the permission check then aborts.
TEST_F(AgentRestoreTest, AJobWithoutAgentsCompletesAtOnce) {
  Job(908, {});
  EXPECT_EQ(1, AGI_MountVolume(908, 7));
  EXPECT_TRUE(Posted(DM_EXECUTION_JOB_AGENT_MOUNT_VOLUMES_REPLY));
  EXPECT_EQ(1, AGI_UnMountVolume(908, 0xABCD0008, 0, 0));
  EXPECT_TRUE(Posted(DM_EXECUTION_JOB_AGENT_UNMOUNT_VOLUMES_REPLY));
  JOB_RECORD_def* j = Job(909, {}, true);
  m_domain = "x";
  EXPECT_EQ(1, AGI_CheckDestinationPermissions(909, 0xABCD0009, Login()));
  EXPECT_EQ(1012, AbortReason(j));
  // An unknown job is refused and its login freed.
  EXPECT_EQ(0, AGI_MountVolume(999, 0));
  EXPECT_EQ(0, AGI_CheckDestinationPermissions(999, 1, Login()));
}

// The last awaited agent disconnects: the multi-message ends without a reply.
TEST_F(AgentRestoreTest, TheLastAgentDisconnectingEndsTheRequestSilently) {
  qvpeer::RestoreResponder* a;
  const DWORD id = RestoreAgent(&a);
  a->SetSilent(0x200, true);
  Job(910, {id});
  ASSERT_EQ(1, AGI_MountVolume(910, 1));
  ASSERT_TRUE(a->WaitRequests(1, kWait));
  const DWORD multi = a->Requests()[0].multiMessage();
  EXPECT_EQ(1, Pending(multi));
  m_agents.back()->link->Close();
  ASSERT_TRUE(WaitFor([&] { return Pending(multi) == -1; }, kWait));
  EXPECT_FALSE(Posted(DM_EXECUTION_JOB_AGENT_MOUNT_VOLUMES_REPLY));
}

// A whole-disk restore: denied by every agent it ends with 108 and loses its
// agents; permitted, the disk's volumes are unmounted and the restore goes on.
TEST_F(AgentRestoreTest, ADiskRestoreAsksPermissionThenUnmounts) {
  qvpeer::RestoreResponder *a, *b;
  const DWORD ida = RestoreAgent(&a), idb = RestoreAgent(&b);
  a->SetStatus(0x9000, 0);
  b->SetStatus(0x9000, 0);
  MGR_UNMOUNT_DISK_VOLUMES* c = DiskRestore(0xD0000001, {ida, idb});
  ASSERT_EQ(1, AGI_CheckDestinationDiskPermissions(c, "0102", "client", "domain"));
  ASSERT_TRUE(WaitFor([] { return dwLastError.load() == 108u; }, kWait));
  Drain();  // what "tAGI" did before the repository manager ran is seen from here
  EXPECT_TRUE(IsListEmpty(&c->sAgentsList));
  EXPECT_EQ(1u, a->Requests()[0].form);
  EXPECT_EQ(0xD0000001u, a->Requests()[0].words[0]);
  EXPECT_EQ(0u, a->Requests()[0].words[1]);
  DWORD err, out;
  MGR_S_DiskRestoreContinue(c, &err, &out, 0);

  // Granted by one: the volumes are unmounted (0x203), then action 12 reads
  // the agents' result.
  dwLastError = 0;
  b->SetStatus(0x9000, 1);
  a->SetStatus(0x203, 1);
  b->SetStatus(0x203, 4);
  c = DiskRestore(0xD0000001, {ida, idb});
  ASSERT_EQ(1, AGI_CheckDestinationDiskPermissions(c, "0102", "client", "domain"));
  ASSERT_TRUE(WaitFor([] { return MGR_S_PendingDiskRestores() == 0; }, kWait));
  ASSERT_TRUE(WaitFor([] { return dwLastError.load() == 109u; }, kWait));
  bool unmounted = false;
  for (const auto& r : b->Requests())
    if (r.code == 0x203) unmounted = r.mode == 1 && r.words[0] == 0xD0000001u;
  EXPECT_TRUE(unmounted);
}

// A machine name of 124 bytes fails both permission requests before any is sent.
TEST_F(AgentRestoreTest, AMachineNameOf124BytesFailsBothRequests) {
  qvpeer::RestoreResponder* a;
  const DWORD id = RestoreAgent(&a);
  m_domain = "x";
  Job(911, {id});
  EXPECT_EQ(0, AGI_CheckDestinationPermissions(911, 1, Login(std::string(124, 'm'))));
  MGR_UNMOUNT_DISK_VOLUMES* c = DiskRestore(0xD0000002, {id});
  EXPECT_EQ(0, AGI_CheckDestinationDiskPermissions(c, "01", std::string(124, 'm').c_str(), "domain"));
  ASSERT_TRUE(WaitFor([] { return dwLastError.load() == 100u; }, kWait));
  EXPECT_TRUE(IsListEmpty(&c->sAgentsList));
  EXPECT_TRUE(a->Requests().empty());
  // 123 bytes pass.
  AddAgent(&c->sAgentsList, id);
  a->SetSilent(0x9000, true);
  EXPECT_EQ(1, AGI_CheckDestinationDiskPermissions(c, "01", std::string(123, 'm').c_str(), "domain"));
  ASSERT_TRUE(a->WaitRequests(1, kWait));
  EXPECT_EQ(std::string(123, 'm'), a->Requests()[0].machine);
}

// The agent's job-state question.
TEST_F(AgentRestoreTest, TheJobStateAnswerEchoesTheAgent) {
  qvpeer::RestoreResponder* a;
  RestoreAgent(&a);
  Job(912, {});
  ASSERT_TRUE(a->AskJobState(0x77, 912));
  ASSERT_TRUE(a->AskJobState(0x78, 913));
  ASSERT_TRUE(a->WaitJobStates(2, kWait));
  const auto s = a->JobStates();
  EXPECT_EQ(0x77u, s[0].echo);
  EXPECT_EQ(912u, s[0].jobId);
  EXPECT_EQ(0x1500u, s[0].state);
  EXPECT_EQ(913u, s[1].jobId);
  EXPECT_EQ(0x1501u, s[1].state);
}

// A share list lands in the job's SHARE.DAT, never more than the bytes sent;
// one that cannot be written adds job event 5016.
TEST_F(AgentRestoreTest, AShareListLandsInTheJobsFile) {
  qvpeer::RestoreResponder* a;
  const DWORD id = RestoreAgent(&a);
  EXPECT_EQ(1, AGI_S_GetSharesForLabel(id, 0xABCD0010, 914));
  EXPECT_EQ(0, AGI_S_GetSharesForLabel(4242, 0xABCD0010, 914));
  mkdir(FolderRepository::Get().FullPath("JOB914").c_str(), 0755);
  ASSERT_TRUE(a->SendShareList(914, 1000, "share-bytes"));
  const std::string file = FolderRepository::Get().FullPath("JOB914/SHARE.DAT");
  ASSERT_TRUE(WaitFor([&] { return ReadWholeFile(file) == "share-bytes"; }, kWait)) << ReadWholeFile(file);
  JOB_RECORD_def* j = Job(915, {});
  // No job folder: the file cannot be written.
  ASSERT_TRUE(a->SendShareList(915, 4, "abcd"));
  ASSERT_TRUE(WaitFor([&] { return JobLocked([&] { return !IsListEmpty(&j->sEventsList); }); }, kWait));
  const auto* e = CONTAINING_RECORD(j->sEventsList.Flink, JOB_EVENT_def, sListEntry);
  EXPECT_NE(nullptr, strstr(e->szText, "5016")) << e->szText;
}

// A test agent's disk gets the layout over the disk data channel, and the
// agent that has the disk is told (0x510).
TEST_F(AgentRestoreTest, AnAgentsDiskGetsItsLayoutOverTheDataChannel) {
  if (std::system("command -v sfdisk >/dev/null 2>&1") != 0) GTEST_SKIP() << "sfdisk is not installed";
  constexpr DWORD kSig = 0x5EED0001, kSectors = 8192;
  const std::string image = root / "agentdisk";
  WriteWholeFile(image, std::string(size_t(kSectors) * 512, '\0'));
  qvpeer::DiscoveryProfile profile;
  qvpeer::DiscoveryDisk disk;
  disk.signature = kSig;
  disk.sectors = kSectors;
  disk.name = "disk0";
  profile.disks.push_back(disk);
  qvpeer::DiskChannelOptions options;
  options.bindAddress = NextAgentAddress();
  m_disks.push_back(std::make_unique<qvpeer::DiskChannelAgent>(options));
  m_disks.back()->AddDisk(kSig, image);
  auto& a = Connect(profile, options.bindAddress);
  qvpeer::ServeDisksOverLink(*a.link, *m_disks.back());  // until its data connection is up
  ASSERT_NE(nullptr, Discovered(a.address));
  ASSERT_TRUE(m_disks.back()->Connect(DAS_S_GetListenPort(5000)));
  // The registry may still show an earlier test's agent under this id: wait for the disk.
  DWORD number = 0;
  ASSERT_TRUE(WaitFor([&] { return (number = DAS_S_GetPhysicalDiskNumberBySignature(kSig)) != 0; }, kWait));
  ASSERT_GE(number, 10000u);
  VMDB_DISK* d = vmdb_build::Disk(number, kSig, kSectors);
  d->pPhysicalDisk->dwTracksPerCylinder = 255;
  d->pPhysicalDisk->dwSectorsPerTrack = 63;
  DWORD mbr = 0;
  ASSERT_EQ(1, VM_S_CreateDiskLayout(kSig, "[83][63]1000 [07][0]1000 [0b][0]1000 [83][0]500", &mbr));
  const std::string dump = [&] {
    std::string out;
    if (FILE* f = popen(("sfdisk -d " + image + " 2>/dev/null").c_str(), "r")) {
      char b[256];
      while (fgets(b, sizeof b, f)) out += b;
      pclose(f);
    }
    return out;
  }();
  EXPECT_NE(std::string::npos, dump.find("start=          63, size=        1008, type=83")) << dump;
  EXPECT_NE(std::string::npos, dump.find("type=f")) << dump;
  EXPECT_NE(std::string::npos, dump.find("type=b")) << dump;
  char id[16];
  snprintf(id, sizeof id, "0x%08x", mbr);
  EXPECT_NE(std::string::npos, dump.find(id)) << dump;
  EXPECT_TRUE(WaitFor([&] {
    for (const auto& c : a.link->Commands())
      if (c.size() >= 16 && qvpeer::GetBe32(c.data() + 8) == 0x510 && qvpeer::GetBe32(c.data() + 12) == kSig) return true;
    return false;
  }, kWait));
}

}  // namespace
