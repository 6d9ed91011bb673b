// Snapshots end to end on the data mover's thread: a FAT16 volume of a
// server image disk made by sfdisk and mkfs.fat, read through the volume
// layer, written into megablock files through the repository I/O and
// signature threads, checked by the independent block-map reader, finished
// into the history and read back through the snapshot-volume cache.
#include "ImageDiskFixture.h"
#include "ScheduledPolicy.h"
#include "SnapshotChecks.h"

#include "agents/DAS.h"
#include "datamover/DmBlockIter.h"
#include "datamover/DmCow.h"
#include "datamover/DmSnapshot.h"
#include "manager/MgrCyclic.h"
#include "datamover/ScanThread.h"
#include "foundation/HashTable.h"
#include "foundation/RelaxedCounter.h"
#include "foundation/SemPool.h"
#include "foundation/Date.h"
#include "foundation/ScriptLauncher.h"
#include "jobs/JobFinish.h"
#include "jobs/JobMount.h"
#include "manager/MgrConfLists.h"
#include "manager/MgrScheduler.h"
#include "manager/MgrSchedule.h"

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

using namespace datamover_test;

namespace {

constexpr QWORD kFirst = 2048;
constexpr QWORD kSectors = 524288 + 100;  // 256 MiB and a short last block

std::atomic<int> g_postScripts{0};
int PostScript(DM_MESSAGE_def*) {
  ++g_postScripts;
  return 1;
}
// The agent interface is not started here: a volume of the server's own disk
// has no application database to thaw.
int NoDatabases(DM_MESSAGE_def*) { return 1; }

// The changed-block bitmaps only agents send: the start reply of an
// incremental carries the one the test made.
std::atomic<BITMAP_CONTROL_LIST_HOLDER_def*> g_changes{nullptr};
// What a pre-script's reply leaves on the next job, when set.
std::function<void(JOB_RECORD_def*)> g_prepare;
int StartReplyWithChanges(DM_MESSAGE_def* m) {
  DM_COW_START_REPLY_PAYLOAD_def p;
  memcpy(&p, m->abPayload, sizeof p);
  if (!p.psChangeBitmapHolder) p.psChangeBitmapHolder = g_changes.exchange(nullptr);
  memcpy(m->abPayload, &p, sizeof p);
  return DM_COW_StartReply(m);
}

class EndToEndTest : public ImageDiskTest {
 public:
  void SetUp() override {
    ImageDiskTest::SetUp();
    // The test posts its jobs itself: no scheduler thread, which would still
    // run while the process ends.
    MGR_S_Stop();
    if (IsSkipped()) return;
    DAS_sSettings.dwListenAddress = htonl(INADDR_LOOPBACK);
    DAS_sSettings.wListenPort = 0;
    ASSERT_EQ(1, DAS_S_Init());
    dasStarted = true;
    WriteWholeFile(szMGRState, "\xEF\xBB\xBF" "Configuration file version 06.XX (Torvil Ltd.)\n[Object information]\nGUID\t=\t1\n");
  }
  void StopUsers() override {
    SCAN_THREAD_S_Stop();
    if (job) Release(job);
    if (BITMAP_CONTROL_LIST_HOLDER_def* h = g_changes.exchange(nullptr)) BITMAP_S_DeleteControlListHolder(h);
    if (dasStarted) DAS_S_Stop();
  }
  // One FAT16 partition at sector 2048; its data area holds a pattern.
  void MakeDisk() {
    const QWORD disk = kFirst + kSectors + 65536;
    ASSERT_EQ(0, MakeFat16ImageDisk(Image(), kFirst, kSectors, disk));
    // The pattern from 4 MiB into the volume to its end.
    ASSERT_EQ(0, WriteNumberedBlocks(Image(), kFirst, kSectors));
  }
  static FS_VOLUME_INFO_def* Volume() { return VolumeAt(kFirst); }
  // Runs snapshot dwJob of the sub-type to its post-script; the test thread
  // then finishes it as the post-script's reply would.
  void Run(DWORD dwJob, INT iSubType, DWORD dwBase) {
    FS_VOLUME_INFO_def* info = Volume();
    ASSERT_NE(nullptr, info);
    g_postScripts = 0;
    job = SnapshotOfVolume(dwJob, info, kSectors, iSubType, dwBase);
    if (g_prepare) g_prepare(job);
    Activate(job);
    DM_S_ResetBlockLatency();
    ASSERT_EQ(1, DM_S_PostMessage(job, DM_EXECUTION_JOB_SNAPSHOT_INITIALIZE, nullptr, 0));
    for (int i = 0; i < 600 && !g_postScripts.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!g_postScripts.load())
      for (LIST_ENTRY* l = job->sDataMoverList.Flink; l != &job->sDataMoverList; l = l->Flink) {
        auto* b = CONTAINING_RECORD(l, DM_STORAGE_BLOCK_CONTROL_def, sLink);
        fprintf(stderr, "block %u/%u still in state %u\n", b->dwMegablock, b->dwBlock, b->dwState);
      }
    ASSERT_EQ(1, g_postScripts.load()) << "state " << Ld(job->eState) << " read " << Ld(job->dwTotalNumberOfBlocksRead)
                                        << " in flight " << job->dwCurrentNumberOfStorageBlocks << " last command "
                                        << DM_S_GetLastCommand(job) << " map "
                                        << (job->psVolumeMap ? job->psVolumeMap->dwNumberOfValidBlocks : 0);
    std::string events;
    M_SemaphoreTake(JOB_hJobEventListsSemaphore);
    for (LIST_ENTRY* e = job->sEventsList.Flink; e != &job->sEventsList; e = e->Flink)
      events += std::string(CONTAINING_RECORD(e, JOB_EVENT_def, sListEntry)->szText) + "\n";
    M_SemaphoreGive(JOB_hJobEventListsSemaphore);
    ASSERT_EQ(JOB_STATE_COMPLETED, Ld(job->eState)) << events;
    EXPECT_EQ(0u, job->dwCurrentNumberOfStorageBlocks);
    read = job->dwTotalNumberOfBlocksRead;
  }
  // The post-script's reply finishes the job (0x101): its block map is
  // flushed and it is recorded in the history.
  void Finish() {
    JOB_RECORD_def* j = job;
    job = nullptr;
    ASSERT_EQ(1, JOB_S_Finish(j, nullptr));
  }
  // The independent reader's dump of a job's block map.
  std::string Dump(DWORD dwJob) { return DumpBlockMap(RepositoryRoot(), dwJob); }
  // The checker's output over the dumps (the job's first) against the image.
  std::string Check(const std::string& dumps, DWORD dwJob, int* pStatus) {
    return CheckSnapshot(dumps, Image(), kFirst, kSectors, RepositoryRoot(), dwJob, pStatus);
  }
  // The finished snapshot read through the snapshot-volume cache equals the
  // volume's bytes on the image under cmp.
  void ExpectReadBackEqual(DWORD dwJob) {
    datamover_test::ExpectReadBackEqual(dwJob, root / ("readback" + std::to_string(dwJob)), Image(), kFirst, kSectors);
  }
  // The history record of the job names it completed ('C').
  void ExpectCompletedInHistory(DWORD dwJob) {
    EXPECT_EQ(std::to_string(JOB_STATE_COMPLETED), history.Get(dwJob, "State"));
  }
  JOB_RECORD_def* job = nullptr;
  DWORD read = 0;
  bool dasStarted = false;
};

TEST_F(EndToEndTest, AFullAndThreeIncrementalsHoldTheVolumesBlocksAndReadBackEqual) {
  MakeDisk();
  ASSERT_EQ(1, VM_S_Update(VM_ALL_AGENTS));
  StartThreads();
  ASSERT_EQ(1, SCAN_THREAD_S_Init());
  ASSERT_EQ(1, DM_S_Init());
  // The post-script step is the job manager's; here it only counts.
  DM_S_RegisterHandler(DM_EXECUTION_JOB_SNAPSHOT_RUN_POST_SCRIPT, PostScript);
  DM_S_RegisterHandler(DM_EXECUTION_JOB_AGENT_DB_QUIESE_STOP, NoDatabases);
  DM_S_RegisterHandler(DM_EXECUTION_JOB_AGENT_START_COW_REPLY, StartReplyWithChanges);
  const QWORD blocks = (kSectors + 31) / 32;

  // The full: every block in read order, in the job's own files.
  Run(1, JOB_SUB_TYPE_FULL, 0);
  EXPECT_EQ(blocks, read);
  QWORD count = 0, sum = 0;
  DM_S_GetBlockLatency(&count, &sum);
  EXPECT_EQ(blocks, count);
  Finish();
  int status = -1;
  std::string out = Check(Dump(1), 1, &status);
  EXPECT_EQ(0, status) << out;
  EXPECT_EQ(std::to_string(blocks) + "\n", out);
  ExpectCompletedInHistory(1);
  ExpectReadBackEqual(1);

  // Blocks change on the disk: a run across the end of megablock 0, one in
  // the middle and the short last block; the agents would report their
  // physical sectors.
  const std::vector<QWORD> changed = {8190, 8191, 8192, 8193, 10000, blocks - 1};
  std::string script = "import sys\nf=open(sys.argv[1],'r+b')\n";
  for (QWORD b : changed)
    script += "f.seek(" + std::to_string((kFirst + b * 32) * 512) + ")\nf.write(bytes([" + std::to_string(b % 251) +
              "])*" + std::to_string(b == blocks - 1 ? (kSectors - b * 32) * 512 : 16384) + ")\n";
  ASSERT_EQ(0, Sh("python3 -c \"" + script + "\" " + Image()));
  BITMAP_CONTROL_LIST_HOLDER_def* h = BITMAP_S_CreateControlListHolder(2, 0, 0, 3, 0);
  ASSERT_NE(nullptr, h);
  BITMAP_def* physical = BITMAP_S_Create(0, kFirst + kSectors + 65536, 0);
  for (QWORD b : changed)
    for (QWORD s = 0; s < 32 && b * 32 + s < kSectors; ++s) BITMAP_S_UpdateBit(physical, kFirst + b * 32 + s, 1, 0, nullptr);
  BITMAP_CONTROL_def* c = BITMAP_S_CreateControl(physical);
  ASSERT_NE(nullptr, c);
  c->dwDiskSignature = 0x1234abcd;
  c->dwJobID = 2;
  c->psHolder = h;
  InsertTailList(&h->sControls, &c->sHolderLink);
  g_changes = h;

  // The incremental copies the changed blocks only; its table points into
  // the full's files for every other block.
  Run(2, JOB_SUB_TYPE_INCREMENTAL, 1);
  EXPECT_EQ(changed.size(), read);
  Finish();
  out = Check(Dump(2) + "," + Dump(1), 2, &status);
  EXPECT_EQ(0, status) << out;
  EXPECT_EQ(std::to_string(blocks) + "\njob 1 blocks " + std::to_string(blocks - changed.size()) + "\njob 2 blocks " +
                std::to_string(changed.size()) + "\n",
            out);
  ExpectCompletedInHistory(2);
  ExpectReadBackEqual(2);

  // Without agents nothing reports a change: the next incremental copies no
  // block and reads back equal.
  Run(3, JOB_SUB_TYPE_INCREMENTAL, 2);
  EXPECT_EQ(0u, read);
  Finish();
  ExpectCompletedInHistory(3);
  ExpectReadBackEqual(3);

  // A pre-script hands over a bitmap folder: a block map whose entries carry
  // the tag at which each block last changed. Tags above the base's (10)
  // changed; one past the volume's end is ignored; the folder goes once
  // merged.
  const std::vector<QWORD> scripted = {5, 12000};
  const std::string folder = root / "scriptmap";
  std::filesystem::create_directories(folder + "/JOB4");
  VolumeControlHandle_def tags;
  VCMLIB_INIT_S_InitializeNonRepositoryVolumeControlHandle(&tags, folder.c_str());
  tags.dwJobId = 4;
  for (QWORD b : {QWORD{4}, QWORD{5}, QWORD{6}, QWORD{12000}, blocks + 10}) {
    const FSI_MEGABLOCK_LUT_ENTRY_def e{0, b == 4 || b == 6 ? 9u : 11u, 0xFF};
    ASSERT_EQ(1, VCMLIB_S_SetBlockControlData(&tags, b, &e));
  }
  ASSERT_EQ(1, VCMLIB_S_FlushVolumeControlData(&tags, 0));
  ASSERT_EQ(1, VCMLIB_S_RemoveVolumeControlData(&tags, 0, 0));
  script = "import sys\nf=open(sys.argv[1],'r+b')\n";
  for (QWORD b : scripted) script += "f.seek(" + std::to_string((kFirst + b * 32) * 512) + ")\nf.write(b'S'*16384)\n";
  ASSERT_EQ(0, Sh("python3 -c \"" + script + "\" " + Image()));
  g_prepare = [folder](JOB_RECORD_def* j) {
    snprintf(j->szPreviousSnapshotTag, sizeof j->szPreviousSnapshotTag, "10");
    snprintf(j->szSnapshotTag, sizeof j->szSnapshotTag, "11");
    j->sDataMoverA.flScriptBitmap = 1;
    j->sMountInfo.flBitmap = 1;
    snprintf(j->sMountInfo.szBitmapFilePath, sizeof j->sMountInfo.szBitmapFilePath, "%s", folder.c_str());
  };
  Run(4, JOB_SUB_TYPE_INCREMENTAL, 3);
  g_prepare = nullptr;
  EXPECT_EQ(scripted.size(), read);
  EXPECT_FALSE(std::filesystem::exists(folder));
  Finish();
  out = Check(Dump(4) + "," + Dump(2) + "," + Dump(1), 4, &status);
  EXPECT_EQ(0, status) << out;
  EXPECT_EQ(std::to_string(blocks) + "\njob 1 blocks " + std::to_string(blocks - changed.size() - scripted.size()) +
                "\njob 2 blocks " + std::to_string(changed.size()) + "\njob 4 blocks " +
                std::to_string(scripted.size()) + "\n",
            out);
  ExpectReadBackEqual(4);
}

}  // namespace

namespace {

// Quick copy-on-write blocks come from the disk data channel as the agent
// names them: a physical sector of a disk known by its signature. They are
// translated to the blocks of the volume, which the image disk holds from
// sector 2048 on, and appended as new slots.
TEST_F(EndToEndTest, QuickBlocksInPhysicalSectorsAreWrittenAtTheirVolumesBlocks) {
  MakeDisk();
  ASSERT_EQ(1, VM_S_Update(VM_ALL_AGENTS));
  FS_VOLUME_INFO_def* info = Volume();
  ASSERT_NE(nullptr, info);
  job = Snapshot(5, JOB_STATE_RUNNING);
  job->dwVolumeSignature = job->dwVolumeID = info->dwVolumeSignature;
  job->psSourceVolumeInfo = info;
  job->sDataMoverB.sCow.eQuickCOWOnThisJob = 1;
  job->psVolumeMap = FSI_S_AllocateVolumeMapping();
  job->psVolumeMap->psVolumeInfo = info;
  job->psVolumeMap->psJob = job;
  ASSERT_EQ(1, FSI_S_BuildFullVolumeMAP(job->psVolumeMap, 5));
  Activate(job);
  const QWORD blocks = (kSectors + 31) / 32;
  struct Case {
    QWORD sector;  // physical
    QWORD block;   // of the volume
  } cases[] = {{kFirst, 0}, {kFirst + 8193 * 32 + 7, 8193}, {kFirst + (blocks - 1) * 32 + 3, blocks - 1}};
  for (const Case& c : cases) {
    auto* data = static_cast<BYTE*>(MEM_S_GetChunk(&DM_sStorageBlocksMemoryPool));
    ASSERT_NE(nullptr, data);
    ASSERT_EQ(1, DM_COW_S_CowData(5, c.sector, data, 1, 0x1234abcd, 1));
    auto* m = static_cast<DM_MESSAGE_def*>(MSGQ_S_GetMessage(DM_sMessageQueue, 0));
    ASSERT_NE(nullptr, m);
    DM_MESSAGE_def arrival = *m;
    MSGQ_S_FreeMessage(DM_sMessageQueue, m);
    ASSERT_EQ(DM_EXECUTION_JOB_AGENT_COW_BLOCK_DATA, arrival.dwCommand);
    ASSERT_EQ(1, DM_COW_GotAgentCOWBlock(&arrival)) << c.sector;
    m = static_cast<DM_MESSAGE_def*>(MSGQ_S_GetMessage(DM_sMessageQueue, 0));
    ASSERT_NE(nullptr, m);
    DM_MESSAGE_def write = *m;
    MSGQ_S_FreeMessage(DM_sMessageQueue, m);
    ASSERT_EQ(DM_EXECUTION_JOB_FILESYSTEM_WRITE_REPOSITORY_BLOCK, write.dwCommand);
    DM_STORAGE_BLOCK_CONTROL_def* b;
    memcpy(&b, write.abPayload, sizeof b);
    EXPECT_EQ(c.block / 8192, b->dwMegablock) << c.sector;
    EXPECT_EQ(c.block % 8192, b->dwBlock) << c.sector;
    EXPECT_EQ(0u, b->flPhysical);
    EXPECT_EQ(1u, b->dwNewSlot);
    VolumeControlHandle_def h = Map(5);
    FSI_MEGABLOCK_LUT_ENTRY_def e{};
    ASSERT_EQ(1, VCMLIB_S_GetBlockControlData(&h, c.block, &e));
    EXPECT_EQ(DM_OFFSET_COW_IN_FLIGHT, e.dwOffset) << c.sector;
    DM_COW_FreeMemoryForAgentCOWBlock(b);
  }
  EXPECT_EQ(3u, job->dwTotalNumberOfBlocksRead);
  job->sDataMoverB.dwNumberOfWaitingForWriteCowRequests = 0;
}

}  // namespace

namespace {

using scheduled_test::g_shiftMs;
using scheduled_test::ScheduleClock;

// A policy over the volume of the server image disk with a full and an
// incremental schedule, each made due by the test; the scheduler's walk of
// due schedules creates the jobs and "tDM" runs them from 0x100 to 0x101
// with the job manager's own steps (missing pre- and post-scripts, finish
// into the history).
class ScheduledEndToEndTest : public EndToEndTest {
 public:
  void SetUp() override {
    EndToEndTest::SetUp();
    if (IsSkipped()) return;
    g_shiftMs = 0;
    DATE_S_SetNowSource(ScheduleClock);
    jobs_test::StartCustomerLog();
    ASSERT_EQ(1, JOB_MOUNT_S_Init());
    ASSERT_EQ(1, SCRIPT_LAUNCHER_S_Init());
    ASSERT_EQ(1, SCRIPT_LAUNCHER_SetFilesPath(data.c_str()));
    mkdir((data + "/scripts").c_str(), 0755);
    if (!MGR_hBackupDefinitionsConfFileProtectionSemaphore)
      MGR_hBackupDefinitionsConfFileProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
    InitManagerLists();
    clockStarted = true;
  }
  void StopUsers() override {
    EndToEndTest::StopUsers();
    SCRIPT_LAUNCHER_S_Stop();
    JOB_MOUNT_S_Stop();
    plan.Unlink();
    plan.Free();
    jobs_test::StopCustomerLog();
    if (clockStarted) DATE_S_SetNowSource(nullptr);
  }
  // The policy, its volume group with the server volume of that signature
  // (named as a volume of no agent is) and its two schedules, none due yet.
  void MakePolicy(DWORD dwSignature) {
    char volume[128];
    snprintf(volume, sizeof volume, "Signature %x on SAN_Layout VolLetter (DATA)", dwSignature);
    plan.Make(dwSignature, volume, "Servers", "Nightly servers");
  }
  static JOB_RECORD_def* Active(DWORD dwJob) {
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    JOB_RECORD_def* j = JOB_S_GetActiveJobByID(dwJob);
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    return j;
  }
  // Waits until the job has left the active jobs (finished by 0x101).
  static bool Finished(DWORD dwJob) {
    for (int i = 0; i < 1200 && Active(dwJob); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return !Active(dwJob);
  }

  ScheduledPolicy plan;
  bool clockStarted = false;
};

TEST_F(ScheduledEndToEndTest, ADueFullRunsFromJobStartToJobEndAndADueIncrementalOfAServerVolumeIsRefused) {
  MakeDisk();
  ASSERT_EQ(1, VM_S_Update(VM_ALL_AGENTS));
  FS_VOLUME_INFO_def* info = Volume();
  ASSERT_NE(nullptr, info);
  MakePolicy(info->dwVolumeSignature);
  StartThreads();
  ASSERT_EQ(1, SCAN_THREAD_S_Init());
  ASSERT_EQ(1, DM_S_Init());
  DM_S_RegisterHandler(DM_EXECUTION_JOB_AGENT_DB_QUIESE_STOP, NoDatabases);
  const QWORD blocks = (kSectors + 31) / 32;

  // The due full: the scheduler's walk makes the job and posts 0x100.
  const DWORD full = plan.RunDue(plan.schedules[0]);
  ASSERT_EQ(1u, full);
  {
    JOB_RECORD_def* j = Active(full);
    ASSERT_NE(nullptr, j);
    EXPECT_EQ(JOB_SUB_TYPE_FULL, j->eSubType);
    EXPECT_EQ(ScheduledPolicy::kFullSchedule, j->iScheduleID);
  }
  ASSERT_TRUE(Finished(full));
  ExpectCompletedInHistory(full);
  EXPECT_EQ(static_cast<DWORD>(MGR_ACTION_ITEM_STATE_SCHEDUALED), plan.policy->dwState);
  int status = -1;
  const std::string out = Check(Dump(full), full, &status);
  EXPECT_EQ(0, status) << out;
  EXPECT_EQ(std::to_string(blocks) + "\n", out);
  for (const char* file : {"MBLK0000.DAT", "MBLK0001.DAT"})
    EXPECT_TRUE(std::filesystem::exists(RepositoryRoot() + "/JOB" + std::to_string(full) + "/" + file)) << file;
  ExpectReadBackEqual(full);

  // A day later the incremental schedule is due. Job creation takes an
  // incremental or differential only of a volume that a connected agent
  // holds: changes are known from the agents' change bitmaps, and nothing
  // tracks the writes to a disk of the server. The incremental is refused
  // with 5506, no job starts, the full stays the chain's last snapshot and
  // the policy is ready for its next run.
  g_shiftMs += 86400000;
  EXPECT_EQ(0u, plan.RunDue(plan.schedules[1]));
  EXPECT_EQ(1, jobs_test::CustomerLogCount("5506"));
  EXPECT_EQ(full, JOB_S_GetLastHistoryValidSnapShot(ScheduledPolicy::kPolicy, info->dwVolumeSignature));
  EXPECT_EQ(static_cast<DWORD>(MGR_ACTION_ITEM_STATE_SCHEDUALED), plan.policy->dwState);
}

}  // namespace
