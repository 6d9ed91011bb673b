// The volume manager's update cycle against image disks made by sfdisk and
// mke2fs: the volume table, the disks manager's request rule, the delayed
// release of a removed volume, logical block routing and the disk cache.
#include "common/QuietShell.h"
#include "agents/DAS.h"
#include "cow/CowSync.h"
#include "foundation/HashTable.h"
#include "foundation/MsgQPriority.h"
#include "foundation/SemPool.h"
#include "datamover/DM.h"
#include "datamover/DmPost.h"
#include "jobs/JOB.h"
#include "jobs/JobControl.h"
#include "manager/MGR.h"
#include "service/CLog.h"
#include "service/Init.h"
#include "common/LogFixture.h"
#include "volumes/DC.h"
#include "volumes/FS.h"
#include "volumes/FSIO.h"
#include "volumes/FSWindows.h"
#include "volumes/VMAgents.h"
#include "volumes/VMUpdate.h"
#include "volumes/VmdbBuild.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A registry of agents kept by the test.
struct FakeRegistry {
  std::mutex lock;
  std::map<DWORD, VM_AGENT_FACTS_def> agents;
  std::map<DWORD, DWORD> waitFlags;
  std::vector<DWORD> setCalls;  // agents whose flag was set to 1
} g_registry;

int GetFacts(DWORD id, VM_AGENT_FACTS_def* f) {
  std::lock_guard<std::mutex> g(g_registry.lock);
  auto it = g_registry.agents.find(id);
  if (it == g_registry.agents.end()) return 0;
  *f = it->second;
  return 1;
}
int GetWait(DWORD id, DWORD* v) {
  std::lock_guard<std::mutex> g(g_registry.lock);
  *v = g_registry.waitFlags[id];
  return 1;
}
int SetWait(DWORD id, DWORD v) {
  std::lock_guard<std::mutex> g(g_registry.lock);
  g_registry.waitFlags[id] = v;
  if (v) g_registry.setCalls.push_back(id);
  return 1;
}
int ClearAllWaits(void) {
  std::lock_guard<std::mutex> g(g_registry.lock);
  g_registry.waitFlags.clear();
  return 1;
}
const VM_AGENT_REGISTRY_def kRegistry = {GetFacts, nullptr, nullptr, GetWait, SetWait, ClearAllWaits, nullptr};

std::atomic<int> g_rawReads{0};       // asynchronous raw reads of disk 0
std::atomic<QWORD> g_lastRawStart{0};
std::atomic<QWORD> g_lastRawCount{0};
DWORD CountReads(DWORD disk, int request, QWORD sector, QWORD count) {
  if (disk == 0 && request == FSWINDOWS_REQUEST_ASYNC_ISSUE) {
    g_lastRawStart = sector;
    g_lastRawCount = count;
    ++g_rawReads;
  }
  return 0;
}

// Waits for one completion of a callback read.
struct Completion {
  std::mutex m;
  std::condition_variable cv;
  int calls = 0;
  DWORD status = 99;
  static void Done(DWORD s, void* a) {
    auto* c = static_cast<Completion*>(a);
    std::lock_guard<std::mutex> g(c->m);
    ++c->calls;
    c->status = s;
    c->cv.notify_all();
  }
  bool Wait(int n = 1) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::seconds(10), [&] { return calls >= n; });
  }
};

template <typename F>
bool Eventually(F f, int ms = 10000) {
  for (int i = 0; i < ms / 5; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

const QWORD kUnformatted1 = 2048, kUnformatted2 = 6144, kExt3 = 10240;

class UpdateTest : public LoggingTest {
 protected:
  void SetUp() override {
    LoggingTest::SetUp();
    if (!HaveTool("sfdisk") || !HaveTool("mke2fs")) GTEST_SKIP() << "sfdisk or mke2fs is not installed";
    ASSERT_EQ(1, CLOG_S_Init());
    CLOG_flEnabled = 1;
    GEN_flInitializationStageCompleted = 1;
    ASSERT_EQ(1, MSGQPRIORITY_S_Init());
    ASSERT_EQ(1, SEM_POOL_S_Init());
    DAS_sSettings.dwListenAddress = htonl(INADDR_LOOPBACK);
    DAS_sSettings.wListenPort = 0;
    ASSERT_EQ(1, DAS_S_Init());  // the disk data channel: agent disks are its
    ASSERT_EQ(VM_S_Init(), 1);
    ASSERT_EQ(FSWINDOWS_S_Init(), 1);
    FSWINDOWS_S_SetFaultHook(CountReads);
    ASSERT_EQ(DC_S_Init(), 1);
    ASSERT_EQ(FSInitialize(), 1);
    VM_S_SetAgentRegistry(&kRegistry);
    vmdb_build::Reset();
    mkdir((root / "disks").c_str(), 0755);
    // The data mover's queue without its thread: an abort's post stays there.
    ASSERT_EQ(1, DM_S_Init());
    DM_S_Stop();
    DM_S_ClearPostedMessages();
    started = true;
  }
  void TearDown() override {
    if (started) {
      FS_S_Stop();
      DC_S_Stop();
      DAS_S_Stop();
      FSWINDOWS_S_SetFaultHook(nullptr);
      FSWINDOWS_S_Stop();
      VM_S_SetAgentRegistry(nullptr);
      vmdb_build::Reset();
      std::lock_guard<std::mutex> g(g_registry.lock);
      g_registry.agents.clear();
      g_registry.waitFlags.clear();
      g_registry.setCalls.clear();
    }
    LoggingTest::TearDown();
  }
  std::string Image(DWORD disk = 0) { return root / ("disks/PHYSICALDRIVE" + std::to_string(disk)); }
  // Two unformatted partitions of random bytes and an ext3 one.
  void MakeDisk() {
    ASSERT_EQ(Sh("truncate -s 10M " + Image()), 0);
    ASSERT_EQ(Sh("printf 'label: dos\\nlabel-id: 0x1234abcd\\nstart=2048, size=4096, type=83\\n"
                 "start=6144, size=4096, type=83\\nstart=10240, size=8192, type=83\\n' | sfdisk -q " + Image()),
              0);
    ASSERT_EQ(Sh("dd if=/dev/urandom of=" + Image() + " bs=512 seek=2048 count=8192 conv=notrunc"), 0);
    ASSERT_EQ(Sh("mke2fs -q -F -t ext3 -E offset=" + std::to_string(kExt3 * 512) + " " + Image() + " 4096"), 0);
  }
  static VMDB_VOLUME* VolumeAt(QWORD start) {
    for (LIST_ENTRY* e = VMDB_sPartitonList.Flink; e != &VMDB_sPartitonList; e = e->Flink) {
      auto* p = reinterpret_cast<VMDB_PARTITION*>(e);
      if (p->qwStart == start && p->psComponent) return p->psComponent->psVolume;
    }
    return nullptr;
  }
  std::string ImageBytes(QWORD sector, QWORD count) {
    const std::string all = ReadWholeFile(Image());
    return all.substr(sector * 512, count * 512);
  }
  bool ClogHas(const std::string& text) {
    for (const std::string& l : SetLines(DataFolder() + "/clog", CLOG_NUMBER_OF_FILES))
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  int ClogCount(const std::string& text) {
    int n = 0;
    for (const std::string& l : SetLines(DataFolder() + "/clog", CLOG_NUMBER_OF_FILES))
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  // A spanned volume that replaces the database: 64 sectors at 2048 of the
  // image disk, then 64 at secondStart of disk secondDisk; the cache is cold.
  static FS_VOLUME_INFO_def SpannedVolume(DWORD secondDisk, QWORD secondStart) {
    // The volume table's records point into the database an update built:
    // they go before it does.
    FS_S_ReleaseTable();
    vmdb_build::Reset();
    VMDB_DISK* image = vmdb_build::Disk(0, 0x1234abcd, 20480);
    VMDB_DISK* second = secondDisk ? vmdb_build::Disk(secondDisk, 0x5678, 20480) : image;
    VMDB_VOLUME* v = vmdb_build::Volume(0x5151, 128, VMDB_VOLUME_TYPE_UNFORMATTED);
    VMDB_COMPONENT* c = vmdb_build::Component(v, VMDB_COMPONENT_TYPE_BASIC, 0, 0, 2);
    vmdb_build::Partition(c, image, 2048, 64, 0);
    vmdb_build::Partition(c, second, secondStart, 64, 64);
    DC_S_ClearDiskCache(0);
    FS_VOLUME_INFO_def info{};
    info.psVMDBVolume = v;
    return info;
  }
  bool started = false;
};

TEST_F(UpdateTest, AFullRebuildBindsTheVolumesAndReadsThemByBlock) {
  MakeDisk();
  ASSERT_EQ(VM_S_Update(VM_ALL_AGENTS), 1);
  EXPECT_EQ(VM_flInUpdating.load(), 0u);
  EXPECT_EQ(VM_flDataBaseIsValid.load(), 1u);
  auto* disk = reinterpret_cast<VMDB_DISK*>(VMDB_sDiskList.Flink);
  ASSERT_NE(&disk->sLink, &VMDB_sDiskList);
  EXPECT_EQ(disk->uiDiskID, 10000u);
  EXPECT_STREQ(disk->szName, "BasicDisk-10000");
  EXPECT_EQ(reinterpret_cast<VMDB_VOLUME*>(VMDB_sVolumeList.Flink)->uiVolumeID, 20000u);
  VMDB_VOLUME* ext3 = VolumeAt(kExt3);
  ASSERT_NE(ext3, nullptr);
  EXPECT_EQ(ext3->dwType, static_cast<DWORD>(VMDB_VOLUME_TYPE_X86_EXT3));
  // The EXT2 reader enters it with its size and binds its map.
  FS_VOLUME_INFO_def* ext3Info = FindVolumeInfoBySignature(ext3->physicalSig);
  ASSERT_NE(ext3Info, nullptr);
  EXPECT_EQ(ext3Info->bFileSystemType, FS_TYPE_EXT2);
  EXPECT_EQ(ext3Info->qwSize, 8192u);
  EXPECT_NE(ext3Info->pfnCreateMegaBlockLut, nullptr);
  for (QWORD start : {kUnformatted1, kUnformatted2}) {
    VMDB_VOLUME* v = VolumeAt(start);
    ASSERT_NE(v, nullptr);
    FS_VOLUME_INFO_def* info = FindVolumeInfoBySignature(v->physicalSig);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->bFileSystemType, FS_TYPE_UNFORMATTED);
    EXPECT_EQ(info->psVMDBVolume, v);
    for (QWORD n : {0ull, 5ull, 127ull}) {
      const std::string expected = ImageBytes(start + 32 * n, 32);
      std::vector<BYTE> a(16384), b(16384, 0xEE), c(16384, 0xEE);
      ASSERT_EQ(FS_IO_S_ReadLogicalBlock(32 * n, 32, a.data(), info, nullptr, nullptr), 0u);
      EXPECT_EQ(0, memcmp(a.data(), expected.data(), 16384)) << n;
      Completion one, two;
      ASSERT_EQ(FS_IO_S_ReadLogicalBlock(32 * n, 32, b.data(), info, Completion::Done, &one), 0u);
      ASSERT_TRUE(one.Wait());
      EXPECT_EQ(0, memcmp(b.data(), expected.data(), 16384)) << n;
      ASSERT_EQ(DC_S_ReadLogicalBlock(32 * n, 32, c.data(), info, Completion::Done, &two), 0u);
      ASSERT_TRUE(two.Wait());
      EXPECT_EQ(two.status, 0u);
      EXPECT_EQ(0, memcmp(c.data(), expected.data(), 16384)) << n;
    }
  }
}

TEST_F(UpdateTest, TheDiskCacheReadsAheadAndNeverServesAFailedBlock) {
  MakeDisk();
  ASSERT_EQ(VM_S_Update(VM_ALL_AGENTS), 1);
  FS_VOLUME_INFO_def* info = FindVolumeInfoBySignature(VolumeAt(kUnformatted1)->physicalSig);
  ASSERT_NE(info, nullptr);
  std::vector<BYTE> buf(16384);
  auto read = [&](QWORD sector) {
    Completion c;
    EXPECT_EQ(DC_S_ReadLogicalBlock(sector, 32, buf.data(), info, Completion::Done, &c), 0u);
    EXPECT_TRUE(c.Wait());
    return c.status;
  };
  g_rawReads = 0;
  for (QWORD s : {64ull, 96ull, 128ull, 160ull}) {
    EXPECT_EQ(read(s), 0u);
    EXPECT_EQ(0, memcmp(buf.data(), ImageBytes(kUnformatted1 + s, 32).data(), 16384)) << s;
  }
  EXPECT_EQ(g_rawReads.load(), 1);
  EXPECT_EQ(g_lastRawStart.load(), kUnformatted1 + 64);
  EXPECT_EQ(g_lastRawCount.load(), 128u);
  EXPECT_EQ(read(64 + 120), 0u);  // does not fit in the block at 64
  EXPECT_EQ(g_rawReads.load(), 2);
  EXPECT_EQ(g_lastRawStart.load(), kUnformatted1 + 184);
  // A block near the disk's end is read shortened to the disk.
  {
    std::atomic<DWORD> status{99};
    std::vector<BYTE> tail(512);
    auto cb = [](DWORD s, BYTE* data, QWORD n, DC_CACHE_ENTRY_def* e, void* a) {
      static_cast<std::atomic<DWORD>*>(a)->store(s);
      DC_S_ReleaseBlock(e);
    };
    ASSERT_EQ(DC_S_ReadBlock(0, 20480 - 8, 1, cb, &status), 0u);
    ASSERT_TRUE(Eventually([&] { return status.load() != 99; }));
    EXPECT_EQ(status.load(), 0u);
    EXPECT_EQ(g_lastRawCount.load(), 8u);
  }
  // A disk that cannot be opened fails the block; the next read reads it again.
  const std::string moved = Image() + ".away";
  ASSERT_EQ(rename(Image().c_str(), moved.c_str()), 0);
  FSWINDOWS_S_CloseAllHandlers();
  EXPECT_EQ(read(1000), 2u);
  ASSERT_EQ(rename(moved.c_str(), Image().c_str()), 0);
  EXPECT_EQ(read(1000), 0u);
  EXPECT_EQ(0, memcmp(buf.data(), ImageBytes(kUnformatted1 + 1000, 32).data(), 16384));
}

// Holds every worker of the raw layer inside a completion of its own read,
// until released: block reads issued meanwhile stay outstanding.
struct HeldWorkers {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int in = 0;
  std::vector<BYTE> buffers[FSWINDOWS_ASYNC_WORKERS];
  static void Done(DWORD, void* a) {
    auto* h = static_cast<HeldWorkers*>(a);
    std::unique_lock<std::mutex> l(h->m);
    ++h->in;
    h->cv.notify_all();
    h->cv.wait(l, [&] { return h->open; });
    --h->in;
    h->cv.notify_all();
  }
  bool Hold() {
    for (auto& b : buffers) {
      b.resize(512);
      if (FSWINDOWS_S_ReadAsync(0, 0, 1, b.data(), Done, this) != 0) return false;
    }
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return in == FSWINDOWS_ASYNC_WORKERS; });
  }
  ~HeldWorkers() {
    std::unique_lock<std::mutex> l(m);
    open = true;
    cv.notify_all();
    cv.wait(l, [&] { return in == 0; });
  }
};

// Counts completions of cached block reads.
struct CountedReads {
  std::mutex m;
  std::condition_variable cv;
  int done = 0;
  static void Done(DWORD, BYTE*, QWORD, DC_CACHE_ENTRY_def* e, void* a) {
    auto* c = static_cast<CountedReads*>(a);
    DC_S_ReleaseBlock(e);
    std::lock_guard<std::mutex> l(c->m);
    ++c->done;
    c->cv.notify_all();
  }
};

TEST_F(UpdateTest, BlockReadsBeyondTheParallelCapWaitForACompletion) {
  MakeDisk();
  ASSERT_EQ(VM_S_Update(VM_ALL_AGENTS), 1);
  CountedReads reads;
  {
    auto held = std::make_unique<HeldWorkers>();
    ASSERT_TRUE(held->Hold());
    g_rawReads = 0;
    // 32 block reads in flight (the default cap); none can end while the workers are held.
    for (QWORD i = 0; i < 32; ++i) ASSERT_EQ(DC_S_ReadBlock(0, 12288 + 128 * i, 32, CountedReads::Done, &reads), 0u);
    EXPECT_EQ(g_rawReads.load(), 32);
    ASSERT_EQ(DC_S_ReadBlock(0, 12288 + 128 * 32, 32, CountedReads::Done, &reads), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(g_rawReads.load(), 32);  // suspended
    std::lock_guard<std::mutex> l(reads.m);
    EXPECT_EQ(reads.done, 0);
  }
  std::unique_lock<std::mutex> l(reads.m);
  ASSERT_TRUE(reads.cv.wait_for(l, std::chrono::seconds(10), [&] { return reads.done == 33; }));
  EXPECT_EQ(g_rawReads.load(), 33);
  EXPECT_EQ(g_lastRawStart.load(), 12288u + 128 * 32);
}

TEST_F(UpdateTest, ALogicalReadOverTwoExtentsCompletesOnce) {
  MakeDisk();
  ASSERT_EQ(VM_S_Update(VM_ALL_AGENTS), 1);
  FS_VOLUME_INFO_def info = SpannedVolume(0, 6144);
  std::vector<BYTE> first(16384), both(2 * 16384);
  Completion warm, once;
  ASSERT_EQ(DC_S_ReadLogicalBlock(32, 32, first.data(), &info, Completion::Done, &warm), 0u);
  ASSERT_TRUE(warm.Wait());
  ASSERT_EQ(DC_S_ReadLogicalBlock(32, 64, both.data(), &info, Completion::Done, &once), 0u);
  ASSERT_TRUE(once.Wait());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(once.calls, 1);
  EXPECT_EQ(once.status, 0u);
  EXPECT_EQ(0, memcmp(both.data(), ImageBytes(2048 + 32, 32).data(), 16384));
  EXPECT_EQ(0, memcmp(&both[16384], ImageBytes(6144, 32).data(), 16384));
}

// A volume whose second extent lies on a disk the cache does not have: a read
// whose first piece was issued reports the failure through its one callback,
// and the piece already issued lands in the buffer before that callback; a
// read with nothing issued is refused with no callback.
TEST_F(UpdateTest, ALogicalReadWhoseLaterPieceFailsToStartCompletesOnceWithTheFailure) {
  MakeDisk();
  ASSERT_EQ(VM_S_Update(VM_ALL_AGENTS), 1);
  FS_VOLUME_INFO_def info = SpannedVolume(1, 0);
  std::vector<BYTE> buf(2 * 16384, 0xEE);
  Completion spanning, none;
  ASSERT_EQ(DC_S_ReadLogicalBlock(32, 64, buf.data(), &info, Completion::Done, &spanning), 0u);
  ASSERT_TRUE(spanning.Wait());
  EXPECT_EQ(spanning.status, 2u);
  EXPECT_EQ(0, memcmp(buf.data(), ImageBytes(2048 + 32, 32).data(), 16384));
  EXPECT_EQ(std::vector<BYTE>(buf.begin() + 16384, buf.end()), std::vector<BYTE>(16384, 0xEE));
  EXPECT_EQ(DC_S_ReadLogicalBlock(64, 32, buf.data(), &info, Completion::Done, &none), 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(spanning.calls, 1);
  EXPECT_EQ(none.calls, 0);
}

TEST_F(UpdateTest, TheDisksFileKeepsTheBestValues) {
  MakeDisk();
  ASSERT_EQ(VM_S_Update(VM_ALL_AGENTS), 1);
  DC_BEST_VALUES_def best{};
  ASSERT_EQ(DC_S_GetBestValues(0, &best), 1);
  EXPECT_EQ(best.flReady, 1u);
  EXPECT_EQ(best.dwReadPower, 7u);  // no section: the defaults
  EXPECT_EQ(best.dwReadParallel, 32u);
  ASSERT_EQ(DC_S_SetDiskWWN(0, "50:01:02:03"), 1);
  const std::string file = ReadWholeFile(DataFolder() + "/Disks.res");
  EXPECT_NE(file.find("DISK 0x"), std::string::npos);
  EXPECT_NE(file.find("Best read block size in sectors power\t=\t7 (64 KBytes)"), std::string::npos) << file;
  char wwn[DC_WWN_SIZE];
  DWORD len = 5;
  EXPECT_EQ(DC_S_GetDiskWWN(0, wwn, &len), 0);
  EXPECT_EQ(len, 0u);
  len = sizeof wwn;
  ASSERT_EQ(DC_S_GetDiskWWN(0, wwn, &len), 1);
  EXPECT_STREQ(wwn, "50:01:02:03");
  EXPECT_EQ(DC_S_SetDiskWWN(0, std::string(255, 'w').c_str()), 0);  // longer than the field
  // Read back after a restart of the cache.
  DC_S_Stop();
  ASSERT_EQ(DC_S_Init(), 1);
  ASSERT_EQ(DC_S_FileResults(0, 0), 1);
  ASSERT_EQ(DC_S_GetBestValues(0, &best), 1);
  EXPECT_EQ(best.dwReadPower, 7u);
  // The write test destroys data: refused on a disk that holds volumes.
  EXPECT_EQ(DC_S_TestDiskPerformance(0, 1), 0);
}

TEST_F(UpdateTest, AThroughputTestOfAnEmptyDiskRunsAndAFailingOneGivesTheLeastValues) {
  ASSERT_EQ(Sh("truncate -s 4M " + Image()), 0);
  ASSERT_EQ(VM_S_Update(VM_ALL_AGENTS), 1);
  INI_S_SetClockScale(1000);  // 2 ms of wall time per point
  EXPECT_EQ(DC_S_TestDiskPerformance(0, 1), 1);
  DC_BEST_VALUES_def best{};
  ASSERT_EQ(DC_S_GetBestValues(0, &best), 1);
  EXPECT_GE(best.dwWritePower, 5u);
  // Reads of a disk that cannot be opened all fail: every point is 0.
  ASSERT_EQ(rename(Image().c_str(), (Image() + ".away").c_str()), 0);
  FSWINDOWS_S_CloseAllHandlers();
  EXPECT_EQ(DC_S_TestDiskPerformance(0, 0), 1);
  INI_S_SetClockScale(1);
  ASSERT_EQ(DC_S_GetBestValues(0, &best), 1);
  EXPECT_EQ(best.dwReadPower, 5u);
  EXPECT_EQ(best.dwReadParallel, 1u);
  EXPECT_EQ(best.dwReadMegabits, 0u);
}

TEST_F(UpdateTest, UpdateRequestsAreAbsorbedWhileOneIsQueued) {
  {
    std::lock_guard<std::mutex> g(g_registry.lock);
    for (DWORD id : {7u, 8u, 9u}) g_registry.agents[id] = VM_AGENT_FACTS_def{1, 0, 0, "agent"};
  }
  // Holds every rebuild off and keeps the disks manager inside the rebuild of
  // the blocking agent, so that the requests sent afterwards stay queued.
  auto occupyManager = [&](DWORD blocking) {
    ASSERT_EQ(VM_S_SuspendUpdate(), 1);
    {
      std::lock_guard<std::mutex> g(g_registry.lock);
      g_registry.setCalls.clear();
    }
    EXPECT_EQ(FS_S_Send_VM_S_Update(blocking), 1);
    ASSERT_TRUE(Eventually([&] {  // taken off the queue: its rebuild waits for the suspension
      std::lock_guard<std::mutex> g(g_registry.lock);
      return !g_registry.waitFlags[blocking];
    }));
  };
  // Two requests for agent 7 queued before the first runs give one rebuild.
  DWORD before = VM_dwRebuilds.load();
  ASSERT_NO_FATAL_FAILURE(occupyManager(9));
  EXPECT_EQ(FS_S_Send_VM_S_Update(7), 1);
  EXPECT_EQ(FS_S_Send_VM_S_Update(7), 1);
  ASSERT_EQ(VM_S_ResumeUpdate(), 1);
  ASSERT_TRUE(Eventually([&] { return VM_dwRebuilds.load() == before + 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(VM_dwRebuilds.load(), before + 2);  // agent 9's and one of agent 7's
  {
    std::lock_guard<std::mutex> g(g_registry.lock);
    EXPECT_EQ(g_registry.setCalls, (std::vector<DWORD>{9, 7}));
  }
  // An update of all agents queued, a request for agent 7 then adds nothing.
  before = VM_dwRebuilds.load();
  ASSERT_NO_FATAL_FAILURE(occupyManager(8));
  EXPECT_EQ(FS_S_Send_VM_S_Update(VM_ALL_AGENTS), 1);
  EXPECT_EQ(FS_S_Send_VM_S_Update(7), 1);
  ASSERT_EQ(VM_S_ResumeUpdate(), 1);
  ASSERT_TRUE(Eventually([&] { return VM_dwRebuilds.load() == before + 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(VM_dwRebuilds.load(), before + 2);  // agent 8's and the one of all
  std::lock_guard<std::mutex> g(g_registry.lock);
  EXPECT_EQ(g_registry.setCalls, std::vector<DWORD>{8});
}

TEST_F(UpdateTest, AnAgentRebuildChecksItsRecordAndTheLimits) {
  MakeDisk();
  ASSERT_EQ(VM_S_Update(VM_ALL_AGENTS), 1);
  const DWORD volumes = VMDB_uiNumberOfVolumes;
  EXPECT_EQ(VM_S_Update(5), 0);  // no registry record: nothing touched
  EXPECT_EQ(VMDB_uiNumberOfVolumes, volumes);
  {
    std::lock_guard<std::mutex> g(g_registry.lock);
    g_registry.agents[5] = VM_AGENT_FACTS_def{1, 400 - volumes, 0, "hostfive"};
  }
  EXPECT_EQ(VM_S_Update(5), 1);
  {
    std::lock_guard<std::mutex> g(g_registry.lock);
    g_registry.agents[5].dwKnownVolumesCount = 401 - volumes;
  }
  EXPECT_EQ(VM_S_Update(5), 0);
  EXPECT_EQ(VMDB_uiNumberOfVolumes, volumes);
  EXPECT_TRUE(Eventually([&] { return ClogHas("hostfive"); }));
  EXPECT_TRUE(ClogHas("7546"));
  EXPECT_EQ(VM_flInUpdating.load(), 0u);
}

TEST_F(UpdateTest, SuspensionBeforeStartUpAndAResumeWithoutOne) {
  GEN_flInitializationStageCompleted = 0;
  EXPECT_EQ(VM_S_SuspendUpdate(), 0);
  EXPECT_EQ(VM_S_ResumeUpdate(), 0);
  GEN_flInitializationStageCompleted = 1;
  EXPECT_EQ(VM_S_ResumeUpdate(), 0);
  EXPECT_EQ(VM_uiProtectionSemaphoreSuspendConter, 0u);
  EXPECT_EQ(VM_S_SuspendUpdateNonBlocking(), 1);
  EXPECT_EQ(VM_S_ResumeUpdate(), 1);
}

TEST_F(UpdateTest, AVolumeThatDisappearsUnderAJobIsReleasedAfterTheJob) {
  MakeDisk();
  ASSERT_EQ(VM_S_Update(VM_ALL_AGENTS), 1);
  const DWORD sig = VolumeAt(kUnformatted2)->physicalSig;
  FS_VOLUME_INFO_def* info = FindVolumeInfoBySignature(sig);
  ASSERT_NE(info, nullptr);
  const int index = info->bIndex;
  if (!MGR_hJobQueuesProtectionSemaphore) MGR_hJobQueuesProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
  // Read and changed under the job-queues lock, as the volume table does.
  auto locked = [](auto f) {
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    auto r = f();
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    return r;
  };
  JOB_RECORD_def job{};
  job.Id = 77;
  job.eType = JOB_TYPE_SNAPSHOT;
  job.eState = JOB_STATE_RUNNING;
  job.iAbortReason = JOB_ABORT_REASON_NONE;
  job.psSourceVolumeInfo = info;
  locked([&] {
    JOB_S_InsertActiveJob(&job);
    return 0;
  });
  // The second partition goes away.
  ASSERT_EQ(Sh("printf 'label: dos\\nlabel-id: 0x1234abcd\\nstart=2048, size=4096, type=83\\n"
               "start=10240, size=8192, type=83\\n' | sfdisk -q " + Image()),
            0);
  FSWINDOWS_S_CloseAllHandlers();
  ASSERT_EQ(VM_S_Update(VM_ALL_AGENTS), 1);
  EXPECT_EQ(FindVolumeInfoBySignature(sig), nullptr);  // out of the table at once
  // The abort request reaches the data mover, whose execution marks the job.
  ASSERT_TRUE(Eventually([&] {
    for (const DM_POSTED_MESSAGE_def& m : DM_S_GetPostedMessages())
      if (m.dwCommand == DM_EXECUTION_JOB_JOB_ABORT && m.dwFirstWord == 77) return true;
    return false;
  }));
  // The execution tells the copy-on-write synchroniser (its queue, without
  // its thread, takes the job's release).
  ASSERT_EQ(COW_SYNC_S_Init(), 1);
  COW_SYNC_S_Stop();
  ASSERT_EQ(JOB_Abort(77), 1);
  EXPECT_EQ(locked([&] { return job.eState; }), static_cast<DWORD>(JOB_STATE_ABORTING));
  ASSERT_EQ(locked([&] { return JOB_S_MoveJobToFinishedQueue(&job); }), 1);
  const std::string released = "partition " + std::to_string(index) + " removed";
  auto traced = [&] {
    for (const std::string& l : TraceLines())
      if (l.find(released) != std::string::npos) return true;
    return false;
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_FALSE(traced());  // still held: the job is in the finished queue
  locked([&] {
    JOB_S_RemoveJobFromQueues(&job);
    return 0;
  });
  EXPECT_TRUE(Eventually(traced, 5000));
}

TEST_F(UpdateTest, WritesKeepSectorZeroOfUnixDisksAndRefuseMountedVolumes) {
  ASSERT_EQ(Sh("truncate -s 1M " + Image()), 0);
  vmdb_build::Reset();
  VMDB_DISK* d = vmdb_build::Disk(0, 0x77, 2048);
  VMDB_VOLUME* ufs = vmdb_build::Volume(0x81, 8, VMDB_VOLUME_TYPE_X86_UFS);
  vmdb_build::Partition(vmdb_build::Component(ufs, VMDB_COMPONENT_TYPE_BASIC), d, 0, 8, 0);
  VMDB_VOLUME* late = vmdb_build::Volume(0x82, 8, VMDB_VOLUME_TYPE_SPARC_UFS);
  VMDB_COMPONENT* lc = vmdb_build::Component(late, VMDB_COMPONENT_TYPE_BASIC, 0, 0, 2);
  vmdb_build::Partition(lc, d, 100, 4, 0);
  vmdb_build::Partition(lc, d, 0, 4, 4);
  VMDB_VOLUME* mounted = vmdb_build::Volume(0x83, 8, VMDB_VOLUME_TYPE_NTFS);
  vmdb_build::Partition(vmdb_build::Component(mounted, VMDB_COMPONENT_TYPE_BASIC), vmdb_build::Disk(40001, 0x99), 0,
                        8, 0);
  std::vector<BYTE> data(8 * 512, 0x5A);
  FS_VOLUME_INFO_def a{}, b{}, m{};
  a.psVMDBVolume = ufs;
  b.psVMDBVolume = late;
  m.psVMDBVolume = mounted;
  EXPECT_EQ(FS_IO_S_WriteLogicalBlock(0, 4, data.data(), &a, nullptr, nullptr, 1), 0u);
  EXPECT_EQ(ImageBytes(0, 1), std::string(512, '\0'));
  EXPECT_EQ(ImageBytes(1, 3), std::string(3 * 512, '\x5A'));
  EXPECT_EQ(FS_IO_S_WriteLogicalBlock(0, 8, data.data(), &b, nullptr, nullptr, 1), 2u);
  EXPECT_EQ(ImageBytes(100, 4), std::string(4 * 512, '\0'));  // nothing written
  EXPECT_EQ(FS_IO_S_WriteLogicalBlock(0, 8, data.data(), &m, nullptr, nullptr, 1), 4u);
}

// A transfer with a callback over own-disk extents of which some do not
// start (a disk the server does not have) is under way: 0, and one callback
// with the failure once every extent is done; the extents that started are
// transferred. With no extent started it is still 0 and one callback.
TEST_F(UpdateTest, ACallbackTransferWithExtentsThatDoNotStartCompletesOnce) {
  ASSERT_EQ(Sh("truncate -s 1M " + Image()), 0);
  ASSERT_EQ(Sh("dd if=/dev/urandom of=" + Image() + " bs=512 count=64 conv=notrunc"), 0);
  vmdb_build::Reset();
  VMDB_DISK* disks[] = {vmdb_build::Disk(0, 0x77, 2048), vmdb_build::Disk(5, 0x78, 2048),
                        vmdb_build::Disk(6, 0x79, 2048)};  // disks 5 and 6 have no image
  struct Case {
    const char* title;
    int first, second;  // the disks (of disks[]) of the volume's two halves of 8 sectors
  } cases[] = {{"image, then missing", 0, 1}, {"missing, then image", 1, 0}, {"both missing", 1, 2}};
  DWORD signature = 0x81;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    VMDB_VOLUME* v = vmdb_build::Volume(signature++, 16);
    VMDB_COMPONENT* parts = vmdb_build::Component(v, VMDB_COMPONENT_TYPE_BASIC, 0, 0, 2);
    vmdb_build::Partition(parts, disks[c.first], 16, 8, 0);  // image sectors 16 to 23
    vmdb_build::Partition(parts, disks[c.second], 40, 8, 8);  // image sectors 40 to 47
    FS_VOLUME_INFO_def info{};
    info.psVMDBVolume = v;
    const std::string image = ImageBytes(0, 64);
    std::vector<BYTE> buf(16 * 512, 0xEE);
    Completion read;
    EXPECT_EQ(FS_IO_S_ReadLogicalBlock(0, 16, buf.data(), &info, Completion::Done, &read), 0u);
    ASSERT_TRUE(read.Wait());
    std::vector<BYTE> written(16 * 512, 0x5A);
    Completion write;
    EXPECT_EQ(FS_IO_S_WriteLogicalBlock(0, 16, written.data(), &info, Completion::Done, &write, 1), 0u);
    ASSERT_TRUE(write.Wait());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // no second completion comes
    for (Completion* done : {&read, &write}) {
      std::lock_guard<std::mutex> g(done->m);
      EXPECT_EQ(1, done->calls);
      EXPECT_NE(0u, done->status);
    }
    for (int half : {0, 1}) {
      if ((half ? c.second : c.first) != 0) continue;
      const QWORD at = half ? 40 : 16;
      EXPECT_EQ(0, memcmp(&buf[half * 8 * 512], image.data() + at * 512, 8 * 512)) << half;
      EXPECT_EQ(ImageBytes(at, 8), std::string(8 * 512, '\x5A')) << half;
    }
  }
}

TEST_F(UpdateTest, FailedSnapshotReadsReachTheCustomerLogOncePerMinute) {
  FS_VOLUME_INFO_def snap{};
  snap.dwJobID = 4242;
  std::vector<BYTE> buf(512);
  EXPECT_EQ(FS_IO_S_ReadLogicalBlock(0, 1, buf.data(), &snap, nullptr, nullptr), 2u);
  EXPECT_EQ(FS_IO_S_ReadLogicalBlock(0, 1, buf.data(), &snap, nullptr, nullptr), 2u);
  EXPECT_TRUE(Eventually([&] { return ClogHas("4242"); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(ClogCount("4242"), 1);
  EXPECT_EQ(FS_IO_S_ReadLogicalBlock(0, 1, buf.data(), nullptr, nullptr, nullptr), 2u);
}

// Jobs look volumes up on their own threads while a rebuild enters, rebinds
// and revalidates them: a look-up finds a record whole, with the signature it
// asked for, or none; the volume it is bound to is whole too, though the
// rebuild frees the records it replaces.
TEST_F(UpdateTest, LookUpsOnOtherThreadsWhileUpdatesRebindTheVolumesSeeWholeRecords) {
  MakeDisk();
  std::atomic<bool> done{false};
  std::atomic<int> found{0}, wrong{0};
  std::vector<DWORD> signatures;
  FS_VOLUME_INFO_def* copy = nullptr;  // a private copy, as a map build makes
  std::mutex signaturesLock;  // guards signatures and copy
  std::thread reader([&] {
    while (!done.load()) {
      std::vector<DWORD> asked;
      const FS_VOLUME_INFO_def* copied = nullptr;
      {
        std::lock_guard<std::mutex> g(signaturesLock);
        asked = signatures;
        copied = copy;
      }
      if (copied) {
        FS_BOUND_VOLUME bound(copied);  // the listed record's binding, not a freed one
        if (bound && bound->physicalSig != copied->dwVolumeSignature) ++wrong;
      }
      for (DWORD sig : asked) {
        if (FS_VOLUME_INFO_def* r = GetPVolumeInfoBySignature(sig)) {
          ++found;
          if (r->dwVolumeSignature != sig) ++wrong;
          FS_BOUND_VOLUME bound(r);
          if (bound && (bound->physicalSig != sig || !bound->qwSize)) ++wrong;
        }
      }
      for (FS_VOLUME_INFO_def* r = FS_FirstVolumeInfo(); r; r = FS_NextVolumeInfo(r))
        if (Ld(r->flValid) && GetPVolumeInfoByIndex(r->bIndex) != r) ++wrong;
      GetPVolumeInfoByMountId(0);
    }
  });
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(VM_S_Update(VM_ALL_AGENTS), 1);
    ASSERT_EQ(VM_S_ValidInvalidVolumes(), 1);
    std::lock_guard<std::mutex> g(signaturesLock);
    if (signatures.empty())
      for (QWORD start : {kUnformatted1, kUnformatted2, kExt3})
        if (VMDB_VOLUME* v = VolumeAt(start)) signatures.push_back(v->physicalSig);
    if (!copy && !signatures.empty()) copy = GetCopyOfVolumeInfo(GetPVolumeInfoBySignature(signatures.back()));
  }
  EXPECT_TRUE(Eventually([&] { return found.load() > 0; }));
  done = true;
  reader.join();
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(FS_IsBound(copy));
  FreeVolumeInfo(copy);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(signatures.size(), 3u);
}

}  // namespace
