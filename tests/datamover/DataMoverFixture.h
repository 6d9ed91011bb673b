// The data mover's volume maps, snapshot volumes and block I/O on a private
// root: the job manager's fixture (file store with one folder location
// "D:\repo", history database, job queues) with the block-map library, the
// volume-map module, the repository I/O threads and the signature threads.
#pragma once

#include "cow/CowSync.h"
#include "datamover/DM.h"
#include "datamover/DmBlockIo.h"
#include "service/GeneralConf.h"
#include "datamover/DmSignature.h"
#include "datamover/FSI.h"
#include "foundation/HashTable.h"
#include "foundation/SemPool.h"
#include "jobs/JobFixture.h"
#include "repository/FsiAio.h"
#include "repository/VcmLib.h"
#include "repository/test_blockmap_fixture.h"
#include "volumes/FS.h"
#include "volumes/FSIO.h"
#include "volumes/VMDB.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace datamover_test {

constexpr DWORD kBlock = 16384;
constexpr DWORD kBlocksInMegablock = 8192;

class DataMoverTest : public jobs_test::JobTest {
 public:
  // A running snapshot of the sub-type of volume v (qwSectors long), with no
  // policy.
  static JOB_RECORD_def* SnapshotOfVolume(DWORD dwJob, FS_VOLUME_INFO_def* v, QWORD qwSectors,
                                          INT iSubType = JOB_SUB_TYPE_FULL, DWORD dwBase = 0) {
    JOB_RECORD_def* j = Snapshot(dwJob, JOB_STATE_RUNNING);
    j->eSubType = iSubType;
    j->dwBaseJobID = dwBase;
    j->dwVolumeSignature = j->dwVolumeID = v->dwVolumeSignature;
    j->dwVolumeType = v->psVMDBVolume->dwType;
    j->qwVolumeLength = qwSectors - 1;
    j->psSourceVolumeInfo = v;
    j->iPolicyID = -1;
    return j;
  }
  void SetUp() override {
    JobTest::SetUp();
    ASSERT_EQ(1, JOB_S_Init());
    ASSERT_EQ(1, StartBlockMaps());
    ASSERT_EQ(1, FSInitialize());
    ASSERT_EQ(1, FSI_S_Init());
    ASSERT_EQ(1, FSI_S_RegisterMessages());
    // The data mover's queue without "tDM": the posts stay to be looked at.
    VOK_CONF_sStaticConfiguration.dwDMSize = 30000;
    ASSERT_EQ(1, DM_S_Init());
    DM_S_Stop();
    DM_S_ClearPostedMessages();
    // The synchroniser's queue without "tCOWSync", likewise (an abort posts
    // the release of the job there).
    ASSERT_EQ(1, SEM_POOL_S_Init());
    ASSERT_EQ(1, HASH_InitializeHashModule());
    ASSERT_EQ(1, COW_SYNC_S_Init());
    COW_SYNC_S_Stop();
  }
  void TearDown() override {
    DM_SIGNATURE_S_Stop();
    FSI_S_ClearCache();
    FS_S_Stop();
    JobTest::TearDown();
  }
  // The repository I/O threads (one, so that the order of requests holds)
  // and the signature threads.
  void StartThreads(DWORD dwIoThreads = 1) {
    VOK_CONF_sStaticConfiguration.dwNumberOfRepositoryIOThreads = dwIoThreads;
    ASSERT_EQ(1, FSI_AIO_S_Init());
    ASSERT_EQ(1, DM_SIGNATURE_S_Init());
    // Made by DM_S_Init (SetUp).
    ASSERT_NE(nullptr, DM_sStorageBlocksMemoryPool.hLock);
  }
  static VolumeControlHandle_def Map(DWORD dwJob) {
    VolumeControlHandle_def h;
    VCMLIB_INIT_S_InitializeVolumeControlHandle(&h, dwJob);
    return h;
  }
  // The Linux path of a job file on the test's location.
  std::string JobFile(DWORD dwJob, const std::string& name) {
    return OnLocation(location, "JOB" + std::to_string(dwJob) + "\\" + name);
  }
  std::string RepositoryRoot() { return Linux(Record(location)->PhysicalPath); }
  // A history record for a finished snapshot of a volume of that type and size.
  void SnapshotRecord(DWORD dwJob, DWORD dwVolumeType, QWORD qwSectors, DWORD dwSignature = 0x1a2b) {
    char sig[16];
    snprintf(sig, sizeof sig, "%x", static_cast<unsigned>(dwSignature));
    ASSERT_EQ(1, history.Record(dwJob, {{"Type", "1"},
                                        {"Volume Type", std::to_string(dwVolumeType)},
                                        {"Volume ID", sig},
                                        {"Volume Length", std::to_string(qwSectors - 1)}}));
  }
  // A block map of a job holding the given blocks at offsets 32 apart in its
  // own data files (data not written).
  static void Holds(DWORD dwJob, const std::vector<QWORD>& blocks) {
    VolumeControlHandle_def h = Map(dwJob);
    for (QWORD b : blocks) {
      const FSI_MEGABLOCK_LUT_ENTRY_def e{static_cast<DWORD>((b % kBlocksInMegablock) * 32), dwJob, 0xFF};
      ASSERT_EQ(1, VCMLIB_S_SetBlockControlData(&h, b, &e));
      ASSERT_EQ(1, VCMLIB_S_IncrementMegablockNumberOfValidBlocks(&h, static_cast<DWORD>(b / kBlocksInMegablock), 1));
    }
  }
  // The output of a command.
  static std::string Run(const std::string& command, int* pStatus = nullptr) {
    FILE* p = popen(command.c_str(), "r");
    std::string out;
    if (!p) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    const int status = pclose(p);
    if (pStatus) *pStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
  }
  static std::vector<DM_POSTED_MESSAGE_def> Posted(DWORD dwCommand) {
    std::vector<DM_POSTED_MESSAGE_def> out;
    for (const DM_POSTED_MESSAGE_def& m : DM_S_GetPostedMessages())
      if (m.dwCommand == dwCommand) out.push_back(m);
    return out;
  }
  static DWORD Low(const void* p) { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(p)); }
};

}  // namespace datamover_test
