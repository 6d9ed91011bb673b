// A full snapshot end to end on the data mover's thread: a FAT16 volume of
// a server image disk made by sfdisk and mkfs.fat, read through the volume
// layer, written into megablock files through the repository I/O and
// signature threads, checked by the independent block-map reader.
#include "DataMoverFixture.h"

#include "agents/DAS.h"
#include "datamover/DmSnapshot.h"
#include "datamover/ScanThread.h"
#include "foundation/Bitmap.h"
#include "foundation/HashTable.h"
#include "foundation/MsgQPriority.h"
#include "foundation/RelaxedCounter.h"
#include "foundation/SemPool.h"
#include "service/Init.h"
#include "volumes/DC.h"
#include "volumes/FSWindows.h"
#include "volumes/VMAgents.h"
#include "volumes/VMUpdate.h"
#include "volumes/VmdbBuild.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

using namespace datamover_test;

namespace {

constexpr QWORD kFirst = 2048;
constexpr QWORD kSectors = 524288 + 100;  // 256 MiB and a short last block

bool HaveTool(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}
int Sh(const std::string& cmd) { return std::system(("set -e; " + cmd + " >/dev/null 2>&1").c_str()); }

int NoFacts(DWORD, VM_AGENT_FACTS_def*) { return 0; }
int NoWait(DWORD, DWORD* v) {
  *v = 0;
  return 1;
}
int SetNoWait(DWORD, DWORD) { return 1; }
int ClearNoWaits(void) { return 1; }
const VM_AGENT_REGISTRY_def kNoAgents = {NoFacts, nullptr, nullptr, NoWait, SetNoWait, ClearNoWaits, nullptr};

std::atomic<int> g_postScripts{0};
int PostScript(DM_MESSAGE_def*) {
  ++g_postScripts;
  return 1;
}
// The agent interface is not started here: a volume of the server's own disk
// has no application database to thaw.
int NoDatabases(DM_MESSAGE_def*) { return 1; }

class EndToEndTest : public DataMoverTest {
 public:
  void SetUp() override {
    DataMoverTest::SetUp();
    if (!HaveTool("sfdisk") || !HaveTool("mkfs.fat")) GTEST_SKIP() << "sfdisk or mkfs.fat is not installed";
    ASSERT_EQ(1, MSGQPRIORITY_S_Init());
    ASSERT_EQ(1, SEM_POOL_S_Init());
    ASSERT_EQ(1, BITMAP_S_Init());
    DAS_sSettings.dwListenAddress = htonl(INADDR_LOOPBACK);
    DAS_sSettings.wListenPort = 0;
    ASSERT_EQ(1, DAS_S_Init());
    ASSERT_EQ(1, VM_S_Init());
    // The disk layer hands on completions only once start-up has completed.
    GEN_flInitializationStageCompleted = 1;
    ASSERT_EQ(1, FSWINDOWS_S_Init());
    ASSERT_EQ(1, DC_S_Init());
    VM_S_SetAgentRegistry(&kNoAgents);
    vmdb_build::Reset();
    mkdir((root / "disks").c_str(), 0755);
    WriteWholeFile(szMGRState, "\xEF\xBB\xBF" "Configuration file version 06.XX (Torvil Ltd.)\n[Object information]\nGUID\t=\t1\n");
    started = true;
  }
  void TearDown() override {
    if (started) {
      DM_S_Stop();
      SCAN_THREAD_S_Stop();
      for (DWORD c = 0; c <= DM_LAST_INDEXED_CODE; ++c)
        if (DM_szCommandsNumberPerIndex[c] >= 0) DM_S_RegisterHandler(c, nullptr);
      if (job) {
        job->psVolumeMap = nullptr;
        Release(job);
      }
      DC_S_Stop();
      DAS_S_Stop();
      FSWINDOWS_S_Stop();
      GEN_flInitializationStageCompleted = 0;
      VM_S_SetAgentRegistry(nullptr);
      vmdb_build::Reset();
    }
    DataMoverTest::TearDown();
  }
  std::string Image() { return root / "disks/PHYSICALDRIVE0"; }
  // One FAT16 partition at sector 2048; its data area holds a pattern.
  void MakeDisk() {
    const QWORD disk = kFirst + kSectors + 65536;
    ASSERT_EQ(0, Sh("truncate -s " + std::to_string(disk * 512) + " " + Image()));
    ASSERT_EQ(0, Sh("printf 'label: dos\\nlabel-id: 0x1234abcd\\nstart=" + std::to_string(kFirst) + ", size=" +
                    std::to_string(kSectors) + ", type=6\\n' | sfdisk -q " + Image()));
    ASSERT_EQ(0, Sh("mkfs.fat -F 16 --offset " + std::to_string(kFirst) + " " + Image() + " " +
                    std::to_string(kSectors / 2)));
    ASSERT_EQ(0, Sh("printf 'MSDOS5.0' | dd of=" + Image() + " bs=1 seek=" + std::to_string(kFirst * 512 + 3) +
                    " conv=notrunc"));
    // The pattern from 4 MiB into the volume to its end.
    ASSERT_EQ(0, Sh("python3 -c \"import sys\nf=open(sys.argv[1],'r+b')\nf.seek(" + std::to_string(kFirst * 512 + 4194304) +
                    ")\nn=" + std::to_string((kSectors * 512 - 4194304) / 4096) +
                    "\nf.write(b''.join(i.to_bytes(4,'little')*1024 for i in range(n)))\" " + Image()));
  }
  FS_VOLUME_INFO_def* Volume() {
    for (LIST_ENTRY* e = VMDB_sPartitonList.Flink; e != &VMDB_sPartitonList; e = e->Flink) {
      auto* p = reinterpret_cast<VMDB_PARTITION*>(e);
      if (p->qwStart == kFirst && p->psComponent) return FindVolumeInfoBySignature(p->psComponent->psVolume->physicalSig);
    }
    return nullptr;
  }
  bool started = false;
  JOB_RECORD_def* job = nullptr;
};

TEST_F(EndToEndTest, AFullSnapshotHoldsTheVolumesBlocksWithTheirSignatures) {
  MakeDisk();
  ASSERT_EQ(1, VM_S_Update(VM_ALL_AGENTS));
  FS_VOLUME_INFO_def* info = Volume();
  ASSERT_NE(nullptr, info);
  StartThreads();
  ASSERT_EQ(1, SCAN_THREAD_S_Init());
  ASSERT_EQ(1, DM_S_Init());
  // The post-script step is the job manager's; here it only counts.
  g_postScripts = 0;
  DM_S_RegisterHandler(DM_EXECUTION_JOB_SNAPSHOT_RUN_POST_SCRIPT, PostScript);
  DM_S_RegisterHandler(DM_EXECUTION_JOB_AGENT_DB_QUIESE_STOP, NoDatabases);
  job = Snapshot(1, JOB_STATE_RUNNING);
  job->dwVolumeSignature = job->dwVolumeID = info->dwVolumeSignature;
  job->psSourceVolumeInfo = info;
  job->iPolicyID = -1;
  Activate(job);
  DM_S_ResetBlockLatency();
  ASSERT_EQ(1, DM_S_PostMessage(job, DM_EXECUTION_JOB_SNAPSHOT_INITIALIZE, nullptr, 0));
  for (int i = 0; i < 600 && !g_postScripts.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!g_postScripts.load())
    for (LIST_ENTRY* l = job->sDataMoverList.Flink; l != &job->sDataMoverList; l = l->Flink) {
      auto* b = CONTAINING_RECORD(l, DM_STORAGE_BLOCK_CONTROL_def, sLink);
      fprintf(stderr, "block %u/%u still in state %u\n", b->dwMegablock, b->dwBlock, b->dwState);
    }
  ASSERT_EQ(1, g_postScripts.load()) << "state " << Ld(job->eState) << " read " << job->dwTotalNumberOfBlocksRead
                                      << " in flight " << job->dwCurrentNumberOfStorageBlocks << " last command "
                                      << DM_S_GetLastCommand(job) << " map "
                                      << (job->psVolumeMap ? job->psVolumeMap->dwNumberOfValidBlocks : 0);
  std::string events;
  M_SemaphoreTake(JOB_hJobEventListsSemaphore);
  for (LIST_ENTRY* e = job->sEventsList.Flink; e != &job->sEventsList; e = e->Flink)
    events += std::string(CONTAINING_RECORD(e, JOB_EVENT_def, sListEntry)->szText) + "\n";
  M_SemaphoreGive(JOB_hJobEventListsSemaphore);
  EXPECT_EQ(JOB_STATE_COMPLETED, Ld(job->eState)) << events;
  EXPECT_EQ((kSectors + 31) / 32, job->dwTotalNumberOfBlocksRead);
  EXPECT_EQ(0u, job->dwCurrentNumberOfStorageBlocks);
  QWORD count = 0, sum = 0;
  DM_S_GetBlockLatency(&count, &sum);
  EXPECT_EQ((kSectors + 31) / 32, count);
  VolumeControlHandle_def h = Map(1);
  ASSERT_EQ(1, VCMLIB_S_FlushVolumeControlData(&h, 0));
  int status = -1;
  const std::string dump = RepositoryRoot() + "/dump.txt";
  Run("python3 " + std::string(QV_TESTS_DIR) + "/repository/blockmap_reader.py dump " + RepositoryRoot() +
          " 1 > " + dump,
      &status);
  ASSERT_EQ(0, status);
  const std::string out = Run("python3 " + std::string(QV_TESTS_DIR) + "/datamover/snapshot_check.py " + dump + " " +
                                  Image() + " " + std::to_string(kFirst) + " " + std::to_string(kSectors) + " " +
                                  RepositoryRoot() + "/JOB1",
                              &status);
  EXPECT_EQ(0, status) << out;
  EXPECT_EQ(std::to_string((kSectors + 31) / 32) + "\n", out);
}

}  // namespace
