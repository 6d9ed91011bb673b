// Snapshot volumes read from the megablock files of a chain, the runs of a
// job's own blocks, and the full and used-block maps of a snapshot.
#include "DataMoverFixture.h"

#include "foundation/Bitmap.h"
#include "jobs/JobControl.h"
#include "volumes/VmdbBuild.h"

#include <algorithm>
#include <random>
#include <set>

using namespace datamover_test;

namespace {

constexpr QWORD kChainBlocks = 9000;  // one full megablock and 808 blocks of the next
constexpr QWORD kChainSectors = kChainBlocks * 32;

// The contents of block b of the reference image: zeros, except every 37th.
bool Filled(QWORD b) { return b % 37 == 0; }
std::vector<BYTE> Pattern(QWORD b, BYTE salt) {
  std::vector<BYTE> d(kBlock);
  std::mt19937 rng(static_cast<unsigned>(b * 131 + salt));
  for (BYTE& x : d) x = static_cast<BYTE>(rng());
  return d;
}

void WriteAt(const std::string& path, QWORD offset, const std::vector<BYTE>& data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(static_cast<ssize_t>(data.size()), pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)));
  close(fd);
}

void Extend(const std::string& path, QWORD bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(bytes)));
  close(fd);
}

class SnapshotTest : public DataMoverTest {};

// The completions of a read with a callback.
struct Done {
  int calls = 0;
  DWORD status = 99;
  static void Call(DWORD dwStatus, void* pArgument) {
    auto* d = static_cast<Done*>(pArgument);
    ++d->calls;
    d->status = dwStatus;
  }
};

// Job 5 stores every block of a reference image; job 7 copies job 5's map
// and stores 300 changed blocks. Reading job 7's snapshot volume whole gives
// the reference with the changes, also with reads that straddle blocks.
TEST_F(SnapshotTest, AChainReadsAsTheReferenceWithItsChanges) {
  const std::string reference = root / "reference.img", expected = root / "expected.img", got = root / "got.img";
  Extend(reference, kChainSectors * 512);
  std::filesystem::create_directories(JobFile(5, ""));
  std::filesystem::create_directories(JobFile(7, ""));
  VolumeControlHandle_def h5 = Map(5), h7 = Map(7);
  for (DWORD m = 0; m < 2; ++m) {
    const QWORD first = QWORD{m} * kBlocksInMegablock;
    const DWORD n = static_cast<DWORD>(std::min<QWORD>(kBlocksInMegablock, kChainBlocks - first));
    char name[32];
    snprintf(name, sizeof name, "MBLK%04x.DAT", m);
    Extend(JobFile(5, name), QWORD{n} * kBlock);
    std::vector<FSI_MEGABLOCK_LUT_ENTRY_def> entries(n);
    for (DWORD i = 0; i < n; ++i) {
      entries[i] = {i * 32, 5, 0xFF};
      if (Filled(first + i)) {
        WriteAt(reference, (first + i) * kBlock, Pattern(first + i, 1));
        WriteAt(JobFile(5, name), QWORD{i} * kBlock, Pattern(first + i, 1));
      }
    }
    ASSERT_EQ(1, VCMLIB_S_SetBlocksControlData(&h5, first, n, entries.data()));
    ASSERT_EQ(1, VCMLIB_S_IncrementMegablockNumberOfValidBlocks(&h5, m, static_cast<int>(n)));
  }
  ASSERT_EQ(1, VCMLIB_S_CopyVolumeControlData(&h5, &h7));
  std::set<QWORD> changed = {0, 8191, 8192, kChainBlocks - 1};
  std::mt19937_64 rng(7);
  while (changed.size() < 300) changed.insert(rng() % kChainBlocks);
  ASSERT_EQ(0, system(("cp --sparse=always " + reference + " " + expected).c_str()));
  DWORD slot[2] = {0, 0};
  for (QWORD b : changed) {
    const DWORD m = static_cast<DWORD>(b / kBlocksInMegablock);
    char name[32];
    snprintf(name, sizeof name, "MBLK%04x.DAT", m);
    WriteAt(JobFile(7, name), QWORD{slot[m]} * kBlock, Pattern(b, 2));
    WriteAt(expected, b * kBlock, Pattern(b, 2));
    const FSI_MEGABLOCK_LUT_ENTRY_def e{slot[m] * 32, 7, 0xFF};
    ASSERT_EQ(1, VCMLIB_S_SetBlockControlData(&h7, b, &e));
    ++slot[m];
  }
  SnapshotRecord(7, VMDB_VOLUME_TYPE_RAW, kChainSectors);

  FS_VOLUME_INFO_def* v = FSI_S_GetCacheVolumeMapping(7);
  ASSERT_NE(nullptr, v);
  EXPECT_EQ(7u, v->dwJobID);
  EXPECT_EQ(kChainSectors, v->qwSize);
  EXPECT_EQ(FS_TYPE_UNKNOWN, v->bFileSystemType);
  // 37 sectors at a time: most reads straddle a block boundary, and many
  // take their two parts from the two jobs' files.
  int fd = open(got.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  std::vector<BYTE> buffer(37 * 512);
  for (QWORD s = 0; s < kChainSectors;) {
    const QWORD n = std::min<QWORD>(37, kChainSectors - s);
    ASSERT_EQ(0u, FS_IO_S_ReadLogicalBlock(s, n, buffer.data(), v, nullptr, nullptr)) << s;
    ASSERT_EQ(static_cast<ssize_t>(n * 512), write(fd, buffer.data(), n * 512));
    s += n;
  }
  close(fd);
  int status = -1;
  EXPECT_EQ("", Run("cmp " + expected + " " + got + " 2>&1", &status));
  EXPECT_EQ(0, status);
  // With a callback the read is done when the call returns, and says so once.
  Done done;
  EXPECT_EQ(0u, FS_IO_S_ReadLogicalBlock(0, 37, buffer.data(), v, Done::Call, &done));
  EXPECT_EQ(1, done.calls);
  EXPECT_EQ(0u, done.status);
  EXPECT_EQ(1, FSI_S_ReleaseCacheVolumeMapping(7));
}

// A block marked used but never copied has no data to read: the read
// fails, and one with a callback fails without calling it.
TEST_F(SnapshotTest, ABlockNeverCopiedFailsToRead) {
  const FSI_MEGABLOCK_LUT_ENTRY_def used{FSI_LUT_OFFSET_NOT_READ, 9, 0xFF};
  VolumeControlHandle_def h = Map(9);
  ASSERT_EQ(1, VCMLIB_S_SetBlocksControlDataUniform(&h, 0, 4, &used));
  ASSERT_EQ(1, VCMLIB_S_IncrementMegablockNumberOfValidBlocks(&h, 0, 4));
  SnapshotRecord(9, VMDB_VOLUME_TYPE_RAW, 128);
  FS_VOLUME_INFO_def* v = FSI_S_GetCacheVolumeMapping(9);
  ASSERT_NE(nullptr, v);
  std::vector<BYTE> buffer(kBlock);
  EXPECT_NE(0u, FS_IO_S_ReadLogicalBlock(32, 32, buffer.data(), v, nullptr, nullptr));
  EXPECT_TRUE(TraceHas("We do not have this block in the repository [1]"));
  // With a callback too: nothing was started, and no callback comes.
  Done done;
  EXPECT_NE(0u, FS_IO_S_ReadLogicalBlock(32, 32, buffer.data(), v, Done::Call, &done));
  EXPECT_EQ(0, done.calls);
  FSI_S_ReleaseCacheVolumeMapping(9);
}

// Runs of a job's own blocks, walked as the physical bitmaps walk them.
std::vector<std::pair<QWORD, DWORD>> Runs(DWORD dwJob) {
  FSI_VOLUME_MAP_def map{};
  map.dwBlockMapJobID = dwJob;
  std::vector<std::pair<QWORD, DWORD>> runs;
  QWORD sector = ~0ULL;
  for (int guard = 0; guard < 100; ++guard) {
    QWORD first = 0;
    DWORD length = 0;
    EXPECT_EQ(1, FSI_S_GetNextLogicalSectorRange(&map, sector, &first, &length));
    if (first == ~0ULL) break;
    runs.push_back({first, length});
    sector = first + length - 1;
  }
  return runs;
}

TEST_F(SnapshotTest, RunsOfAJobsOwnBlocks) {
  // Job 12 holds blocks 3-5, 8191 and (after absent megablocks) 3 x 8192;
  // job 11's blocks in between end its runs.
  VolumeControlHandle_def h = Map(12);
  const FSI_MEGABLOCK_LUT_ENTRY_def mine{0, 12, 0xFF}, other{0, 11, 0xFF};
  ASSERT_EQ(1, VCMLIB_S_SetBlocksControlDataUniform(&h, 3, 3, &mine));
  ASSERT_EQ(1, VCMLIB_S_SetBlockControlData(&h, 6, &other));
  ASSERT_EQ(1, VCMLIB_S_SetBlockControlData(&h, 8191, &mine));
  ASSERT_EQ(1, VCMLIB_S_SetBlockControlData(&h, 3 * 8192 + 1, &other));
  ASSERT_EQ(1, VCMLIB_S_SetBlockControlData(&h, 3 * 8192, &mine));
  // The run at the end of megablock 0 reaches across the absent megablocks 1
  // and 2 to the block of megablock 3 that the job holds.
  std::vector<std::pair<QWORD, DWORD>> expected = {{3 * 32, 3 * 32}, {8191 * 32, (3 * 8192 - 8191 + 1) * 32}};
  EXPECT_EQ(expected, Runs(12));
  FSI_VOLUME_MAP_def none{};
  QWORD first = 0;
  DWORD length = 0;
  EXPECT_EQ(0, FSI_S_GetNextLogicalSectorRange(nullptr, ~0ULL, &first, &length));
  none.dwBlockMapJobID = 13;  // no block map: nothing to walk
  EXPECT_EQ(1, FSI_S_GetNextLogicalSectorRange(&none, ~0ULL, &first, &length));
  EXPECT_EQ(~0ULL, first);
}

// One run of 2^27 blocks does not fit 32 bits of sectors: it comes in two
// runs that add up to 2^32 sectors.
TEST_F(SnapshotTest, ARunOfTwoToThe27BlocksAddsUpTo2ToThe32Sectors) {
  VolumeControlHandle_def h = Map(14);
  const FSI_MEGABLOCK_LUT_ENTRY_def mine{0, 14, 0xFF};
  ASSERT_EQ(1, VCMLIB_S_SetBlocksControlDataUniform(&h, 0, 8192, &mine));
  ASSERT_EQ(1, VCMLIB_S_SetBlocksControlDataUniform(&h, 16383ull * 8192, 8192, &mine));
  QWORD total = 0;
  std::vector<std::pair<QWORD, DWORD>> runs = Runs(14);
  for (const auto& r : runs) total += r.second;
  EXPECT_EQ(1ull << 32, total);
  ASSERT_EQ(2u, runs.size());
  EXPECT_EQ(0u, runs[0].first);
  EXPECT_EQ(runs[0].second, runs[1].first);
}

class MapTest : public DataMoverTest {
 public:
  void SetUp() override {
    DataMoverTest::SetUp();
    vmdb.dwType = VMDB_VOLUME_TYPE_X86_EXT2;
    vmdb.physicalSig = 0x1a2b;
    info.dwVolumeSignature = 0x1a2b;
    info.psVMDBVolume = &vmdb;
    snprintf(info.szLogicalName, sizeof info.szLogicalName, "test");
  }
  void TearDown() override {
    FS_S_RegisterTypeOperations(FS_TYPE_EXT2, &realExt2);  // the real reader's come back
    DataMoverTest::TearDown();
  }
  const FS_TYPE_OPERATIONS_def realExt2 = *FS_S_GetTypeOperations(FS_TYPE_EXT2);
  // An active snapshot job with its map on the test volume.
  JOB_RECORD_def* Job(DWORD id, DWORD flContentAware) {
    JOB_RECORD_def* j = Snapshot(id, JOB_STATE_RUNNING);
    j->dwContentAware = flContentAware;
    j->psSourceVolumeInfo = &info;
    Activate(j);
    j->psVolumeMap = FSI_S_AllocateVolumeMapping();
    j->psVolumeMap->psVolumeInfo = &info;
    j->psVolumeMap->psJob = j;
    return j;
  }
  std::string Dump(DWORD job) {
    VolumeControlHandle_def h = Map(job);
    EXPECT_EQ(1, VCMLIB_S_FlushVolumeControlData(&h, 0));
    int status = -1;
    std::string out = Run("python3 " + std::string(QV_TESTS_DIR) + "/repository/blockmap_reader.py dump " +
                              RepositoryRoot() + " " + std::to_string(job),
                          &status);
    EXPECT_EQ(0, status) << out;
    return out;
  }
  VMDB_VOLUME vmdb{};
  FS_VOLUME_INFO_def info{};
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A 288 MiB volume of a job that is not "Content Aware": every block.
TEST_F(MapTest, AFullMapHoldsEveryBlockInOneUniformEntry) {
  vmdb.qwSize = 288ull * 1024 * 1024 / 512;
  JOB_RECORD_def* j = Job(21, 0);
  ASSERT_EQ(1, FSI_S_BuildVolumeMAP(j->psVolumeMap, 21));
  EXPECT_EQ(18432u, j->psVolumeMap->dwNumberOfValidBlocks);
  EXPECT_EQ(18432u, j->psVolumeMap->dwInitialNumberOfValidBlocks);
  EXPECT_EQ(vmdb.qwSize, j->psVolumeMap->qwEndSector);
  VolumeControlHandle_def h = Map(21);
  for (DWORD m = 0; m < 3; ++m) {
    DWORD valid = 0;
    ASSERT_EQ(1, VCMLIB_S_GetNumberOfValidBlocks(&h, m, &valid));
    EXPECT_EQ(m < 2 ? 8192u : 2048u, valid);
  }
  std::vector<FSI_MEGABLOCK_LUT_ENTRY_def> all(18432);
  ASSERT_EQ(1, VCMLIB_S_GetBlocksControlData(&h, 0, 18432, all.data()));
  for (const FSI_MEGABLOCK_LUT_ENTRY_def& e : all) {
    ASSERT_EQ(FSI_LUT_OFFSET_NOT_READ, DWORD{e.dwOffset});
    ASSERT_EQ(21u, DWORD{e.dwJobId});
    ASSERT_EQ(0xFF, int{e.bState});
  }
  const std::string dump = Dump(21);
  EXPECT_EQ(3u, Count(dump, "owner 21"));
  EXPECT_EQ(18432u, Count(dump, "offset 4294967294 job 21 state 255"));
  EXPECT_NE(std::string::npos, dump.find("counters 2 written 0 valid 2048"));
  Release(j);
}

TEST_F(MapTest, AVolumeOf1000SectorsHas32Blocks) {
  vmdb.qwSize = 1000;
  JOB_RECORD_def* j = Job(22, 1);
  ASSERT_EQ(1, FSI_S_BuildVolumeMAP(j->psVolumeMap, 22));  // no reader: a full map
  EXPECT_EQ(32u, j->psVolumeMap->dwNumberOfValidBlocks);
  Release(j);
}

// A test reader of type 2 marks every other block of each megablock it is handed.
QWORD g_lastBlocks = 0;
int InitOk(FS_VOLUME_INFO_def*) { return 1; }
QWORD EveryOther(FS_VOLUME_INFO_def*, FSI_MEGABLOCK_LUT* lut, QWORD, QWORD qwBlocks, QWORD, DWORD dwJob) {
  g_lastBlocks = qwBlocks;
  QWORD n = 0;
  for (QWORD i = 0; i < qwBlocks; i += 2, ++n) {
    lut->asEntries[i].dwOffset = FSI_LUT_OFFSET_NOT_READ;
    lut->asEntries[i].dwJobId = dwJob;
  }
  return n;
}
QWORD Fails(FS_VOLUME_INFO_def*, FSI_MEGABLOCK_LUT*, QWORD, QWORD, QWORD, DWORD) { return ~0ULL; }

TEST_F(MapTest, AReaderMarkingEveryOtherBlockGivesItsEntriesAndCounts) {
  FS_TYPE_OPERATIONS_def ops{};
  ops.pfnInitialize = InitOk;
  ops.pfnCreateMegaBlockLut = EveryOther;
  ASSERT_EQ(1, FS_S_RegisterTypeOperations(FS_TYPE_EXT2, &ops));
  info.bFileSystemType = FS_TYPE_EXT2;
  info.pfnInitialize = InitOk;
  info.pfnCreateMegaBlockLut = EveryOther;
  vmdb.qwSize = 9000ull * 32 - 5;  // 9000 blocks, the last one partial
  JOB_RECORD_def* j = Job(23, 1);
  ASSERT_EQ(1, FSI_S_BuildVolumeMAP(j->psVolumeMap, 23));
  EXPECT_EQ(808u, g_lastBlocks);  // the last megablock gets fewer blocks
  EXPECT_EQ(4096u + 404u, j->psVolumeMap->dwNumberOfValidBlocks);
  const std::string dump = Dump(23);
  EXPECT_EQ(4500u, Count(dump, "offset 4294967294 job 23 state 255"));
  EXPECT_NE(std::string::npos, dump.find("counters 0 written 0 valid 4096"));
  EXPECT_NE(std::string::npos, dump.find("counters 1 written 0 valid 404"));
  EXPECT_NE(std::string::npos, dump.find("entry 8998 offset"));
  EXPECT_EQ(std::string::npos, dump.find("entry 8999 offset"));
  Release(j);
}

TEST_F(MapTest, AReaderReturningAllOnesFailsTheMap) {
  info.pfnInitialize = InitOk;
  info.pfnCreateMegaBlockLut = Fails;
  vmdb.qwSize = 4096;
  JOB_RECORD_def* j = Job(24, 1);
  EXPECT_EQ(0, FSI_S_BuildVolumeMAP(j->psVolumeMap, 24));
  EXPECT_TRUE(TraceHas("FSI_S_BuildFullVolumeMAP: pCreateMegaBlockLut FAILED"));
  Release(j);
}

// A reader of type 13 with an initialisation and no used-block operation:
// a ReiserFS volume's map covers every block.
TEST_F(MapTest, AReiserFsVolumesMapCoversEveryBlock) {
  info.bFileSystemType = FS_TYPE_REISER_FS;
  info.pfnInitialize = InitOk;
  vmdb.dwType = VMDB_VOLUME_TYPE_REISER_FS;
  vmdb.qwSize = 10000 * 32;
  JOB_RECORD_def* j = Job(25, 1);
  ASSERT_EQ(1, FSI_S_BuildVolumeMAP(j->psVolumeMap, 25));
  EXPECT_EQ(10000u, j->psVolumeMap->dwNumberOfValidBlocks);
  Release(j);
}

// The map of a snapshot on a scan thread: a failed reader aborts the job
// with 7017; a good map sends its bitmaps and starts the reads.
TEST_F(MapTest, TheSnapshotMapStartsTheReadsOrAbortsTheJob) {
  info.pfnInitialize = InitOk;
  info.pfnCreateMegaBlockLut = Fails;
  vmdb.qwSize = 4096;
  JOB_RECORD_def* bad = Snapshot(26, JOB_STATE_RUNNING);
  bad->dwContentAware = 1;
  Activate(bad);
  EXPECT_EQ(0, FSI_S_GetVolumeMap(bad, &info));
  EXPECT_EQ(static_cast<INT>(FSI_EVENT_MAP_FAILED), bad->iAbortReason);
  ASSERT_NE(nullptr, bad->psVolumeMap);
  Release(bad);

  // A volume of the volume database on disk 0, read whole.
  ASSERT_EQ(1, BITMAP_S_Init());
  ASSERT_EQ(1, VM_S_Init());
  vmdb_build::Reset();
  VMDB_DISK* disk = vmdb_build::Disk(0, 0xD15C);
  VMDB_VOLUME* volume = vmdb_build::Volume(0x1a2b, 4096);
  VMDB_COMPONENT* c = vmdb_build::Component(volume, VMDB_COMPONENT_TYPE_BASIC, 0, 0, 1);
  ASSERT_NE(nullptr, vmdb_build::Partition(c, disk, 2048, 4096, 0));
  info.psVMDBVolume = volume;
  info.pfnCreateMegaBlockLut = EveryOther;
  JOB_RECORD_def* good = Snapshot(27, JOB_STATE_RUNNING);
  good->dwContentAware = 1;
  good->psSourceVolumeInfo = &info;
  Activate(good);
  ASSERT_EQ(1, JOB_S_WriteToConfigurationFile(good, JOB_WRITE_MODE_INPROGRESS));
  ASSERT_EQ(1, FSI_S_GetVolumeMap(good, &info));
  EXPECT_EQ(64u, good->psVolumeMap->dwNumberOfValidBlocks);
  EXPECT_EQ(27u, good->psVolumeMap->dwBlockMapJobID);
  EXPECT_EQ(static_cast<INT>(JOB_ABORT_REASON_NONE), good->iAbortReason);
  ASSERT_EQ(1u, Posted(0x601).size());
  EXPECT_EQ(good, Posted(0x601)[0].psJob);
  Release(good);

  // A continuation that stops before the reads start (the in-progress file
  // cannot be written) aborts the job at once with 7017: nothing else is in
  // flight to end it.
  DM_S_ClearPostedMessages();
  JOB_RECORD_def* stuck = Snapshot(28, JOB_STATE_RUNNING);
  stuck->dwContentAware = 1;
  stuck->psSourceVolumeInfo = &info;
  Activate(stuck);
  const std::string inProgress = szMGRInprogress;
  snprintf(szMGRInprogress, sizeof szMGRInprogress, "%s/missing/inprogress.txt", data.c_str());
  EXPECT_EQ(0, FSI_S_GetVolumeMap(stuck, &info));
  snprintf(szMGRInprogress, sizeof szMGRInprogress, "%s", inProgress.c_str());
  EXPECT_EQ(static_cast<INT>(FSI_EVENT_MAP_FAILED), stuck->iAbortReason);
  EXPECT_EQ(1u, Posted(DM_EXECUTION_JOB_JOB_ABORT).size());
  EXPECT_TRUE(Posted(0x601).empty());
  EXPECT_TRUE(TraceHas("GetVolumeMappingReply : Sorry, can't write to in-progress file"));
  // The abort (the data mover's 0x103) finds nothing in flight and
  // finalises the job.
  ASSERT_EQ(1, JOB_Abort(28));
  ASSERT_EQ(1u, Posted(DM_EXECUTION_JOB_SNAPSHOT_FINILIZE).size());
  EXPECT_EQ(stuck, Posted(DM_EXECUTION_JOB_SNAPSHOT_FINILIZE)[0].psJob);
  Release(stuck);
  vmdb_build::Reset();
}

}  // namespace
