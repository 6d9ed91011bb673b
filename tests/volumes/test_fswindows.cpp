// Raw disk I/O on image disks under the test's root: the rescue of an
// unreadable sector, asynchronous reads, refused disk numbers, writes, the
// idle-handle close and the device-change message.
#include "agents/VokAgent.h"
#include "common/TestRoot.h"
#include "foundation/MsgQ.h"
#include "foundation/HashTable.h"
#include "volumes/DC.h"
#include "volumes/FS.h"
#include "volumes/FSWindows.h"
#include "volumes/VMUpdate.h"
#include "volumes/VM.h"
#include "volumes/VmdbBuild.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const DWORD kSectors = 64;

std::atomic<DWORD> g_badSector{~0u};
std::atomic<bool> g_refuseIssue{false};
std::atomic<bool> g_refuseWrite{false};

DWORD Faults(DWORD, int request, QWORD sector, QWORD count) {
  const DWORD bad = g_badSector.load();
  if (request == FSWINDOWS_REQUEST_READ && bad >= sector && bad < sector + count) return 23;  // a CRC error
  if (request == FSWINDOWS_REQUEST_ASYNC_ISSUE && g_refuseIssue) return 5;
  if (request == FSWINDOWS_REQUEST_WRITE && g_refuseWrite) return 5;
  return 0;
}

// A sector's bytes in the images: its number in every word.
std::vector<BYTE> Pattern(DWORD disk, DWORD sectors) {
  std::vector<BYTE> b(sectors * 512);
  for (DWORD i = 0; i < b.size() / 4; ++i) {
    const DWORD v = disk << 24 | i / 128;
    memcpy(&b[i * 4], &v, 4);
  }
  return b;
}

class RawIoTest : public RootedTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(MEM_S_Init(), 1);
    mkdir((root / "disks").c_str(), 0755);
    for (DWORD d : {3u, 4u}) {
      const std::vector<BYTE> b = Pattern(d, kSectors);
      WriteWholeFile(root / ("disks/PHYSICALDRIVE" + std::to_string(d)), std::string(b.begin(), b.end()));
    }
    GEN_flInitializationStageCompleted = 1;
    ASSERT_EQ(FSWINDOWS_S_Init(), 1);
    FSWINDOWS_S_SetFaultHook(Faults);
  }
  void TearDown() override {
    FSWINDOWS_S_SetFaultHook(nullptr);
    g_badSector = ~0u;
    g_refuseIssue = false;
    g_refuseWrite = false;
    FSWINDOWS_S_Stop();
  }
};

TEST_F(RawIoTest, AnUnreadableSectorIsZeroFilledAndMarked) {
  g_badSector = 11;
  std::vector<BYTE> buf(4 * 512, 0xEE);
  ASSERT_EQ(ReadBlock(10, 4, buf.data(), 3), 0u);
  const std::vector<BYTE> image = Pattern(3, kSectors);
  const std::string mark = "Torvil: This sector was not read physically from disk sector [11] Error [23]";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&buf[512])), mark);
  EXPECT_TRUE(std::all_of(buf.begin() + 512 + mark.size(), buf.begin() + 1024, [](BYTE b) { return b == 0; }));
  EXPECT_EQ(0, memcmp(&buf[0], &image[10 * 512], 512));
  EXPECT_EQ(0, memcmp(&buf[1024], &image[12 * 512], 1024));
  // Beyond the image's end reads the same way; a disk that is not there fails.
  ASSERT_EQ(VM_ReadSector(3, kSectors, buf.data()), 0u);
  EXPECT_EQ(0, memcmp(buf.data(), FSWINDOWS_UNREAD_TEXT, strlen(FSWINDOWS_UNREAD_TEXT)));
  EXPECT_EQ(VM_ReadSector(9, 0, buf.data()), 4u);
}

TEST_F(RawIoTest, MountedVolumeAndSlot256NumbersAreRefused) {
  std::vector<BYTE> buf(512, 0x5A);
  for (DWORD disk : {256u, 40000u}) {
    EXPECT_EQ(VM_ReadSector(disk, 0, buf.data()), 4u) << disk;
    EXPECT_EQ(VM_WriteSectors(disk, 0, buf.data(), 1), 4u) << disk;
    EXPECT_EQ(WinNTAsyncReadBlock(disk, 0, 1, buf.data(), nullptr, 0), 4u) << disk;
  }
  EXPECT_EQ(buf[0], 0x5A);
  EXPECT_EQ(FS_WINDOWS_hPhysicalDrive[256], INVALID_HANDLE_VALUE);
}

TEST_F(RawIoTest, AWriteReachesTheImage) {
  std::vector<BYTE> data(3 * 512);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 7);
  ASSERT_EQ(VM_WriteSectors(4, 20, data.data(), 3), 0u);
  std::vector<BYTE> expected = Pattern(4, kSectors);
  memcpy(&expected[20 * 512], data.data(), data.size());
  const std::string want = root / "expected.img";
  WriteWholeFile(want, std::string(expected.begin(), expected.end()));
  const std::string cmd = "cmp -s " + want + " " + (root / "disks/PHYSICALDRIVE4");
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

struct Completion {
  std::mutex lock;
  std::condition_variable done;
  int calls = 0;
  DWORD status = 99;
  static void Done(DWORD status, DWORD user) {
    auto* c = reinterpret_cast<Completion*>(static_cast<uintptr_t>(user) | s_high);
    std::lock_guard<std::mutex> g(c->lock);
    ++c->calls;
    c->status = status;
    c->done.notify_all();
  }
  bool Wait(int calls) {
    std::unique_lock<std::mutex> g(lock);
    return done.wait_for(g, std::chrono::seconds(10), [&] { return this->calls >= calls; });
  }
  DWORD User() {
    s_high = reinterpret_cast<uintptr_t>(this) & ~static_cast<uintptr_t>(0xFFFFFFFFu);
    return static_cast<DWORD>(reinterpret_cast<uintptr_t>(this));
  }
  static uintptr_t s_high;
};
uintptr_t Completion::s_high = 0;

TEST_F(RawIoTest, AsynchronousReadsIntoUnalignedBuffersCompleteOnce) {
  const std::vector<BYTE> image = Pattern(3, kSectors);
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse);
    g_refuseIssue = refuse;
    std::vector<BYTE> raw(8 * 512 + 1);
    BYTE* unaligned = raw.data() + 1;
    if (reinterpret_cast<uintptr_t>(unaligned) % 512 == 0) ++unaligned;
    Completion c;
    const DWORD r = WinNTAsyncReadBlock(3, 5, 8, unaligned, Completion::Done, c.User());
    EXPECT_EQ(r, 0u);
    ASSERT_TRUE(c.Wait(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(c.status, 0u);
    EXPECT_EQ(0, memcmp(unaligned, &image[5 * 512], 8 * 512));
  }
  // A read running past the image's end is short: it is read again with the rescue.
  g_refuseIssue = false;
  std::vector<BYTE> tail(4 * 512);
  Completion c;
  ASSERT_EQ(WinNTAsyncReadBlock(3, kSectors - 2, 4, tail.data(), Completion::Done, c.User()), 0u);
  ASSERT_TRUE(c.Wait(1));
  EXPECT_EQ(0, memcmp(tail.data(), &image[(kSectors - 2) * 512], 1024));
  EXPECT_EQ(0, memcmp(&tail[1024], FSWINDOWS_UNREAD_TEXT, strlen(FSWINDOWS_UNREAD_TEXT)));
  EXPECT_EQ(FS_WINDOWS_dwAsyncronousRequests[3], 0u);
}

// Holds "tFSWINDOWS" inside a completion until released. The gate opens at
// the latest when it goes (a failed check ends the test early), and waits
// until the held completion has left.
struct Gate {
  std::mutex lock;
  std::condition_variable cv;
  bool entered = false, open = false;
  int inside = 0;
  ~Gate() {
    std::unique_lock<std::mutex> g(lock);
    open = true;
    cv.notify_all();
    cv.wait(g, [&] { return inside == 0; });
  }
};
Gate* g_gate = nullptr;
void GateCompletion(DWORD, DWORD) {
  Gate* gate = g_gate;
  std::unique_lock<std::mutex> g(gate->lock);
  gate->entered = true;
  ++gate->inside;
  gate->cv.notify_all();
  gate->cv.wait(g, [&] { return gate->open; });
  --gate->inside;
  gate->cv.notify_all();
}

TEST_F(RawIoTest, IdleHandlesCloseButNotOneWithAReadOutstanding) {
  Gate gate;
  g_gate = &gate;
  std::vector<BYTE> a(512), b(512);
  ASSERT_EQ(WinNTAsyncReadBlock(4, 0, 1, a.data(), GateCompletion, 0), 0u);
  {
    std::unique_lock<std::mutex> g(gate.lock);
    ASSERT_TRUE(gate.cv.wait_for(g, std::chrono::seconds(10), [&] { return gate.entered; }));
  }
  // Disk 3's completion waits behind the held one: its read stays outstanding.
  Completion c;
  ASSERT_EQ(WinNTAsyncReadBlock(3, 0, 1, b.data(), Completion::Done, c.User()), 0u);
  ASSERT_NE(FS_WINDOWS_hPhysicalDrive[4], INVALID_HANDLE_VALUE);
  EXPECT_EQ(FSWINDOWS_S_CloseAllHandlers(), 1);
  EXPECT_NE(FS_WINDOWS_hPhysicalDrive[3], INVALID_HANDLE_VALUE);
  EXPECT_EQ(FS_WINDOWS_hPhysicalDrive[4], INVALID_HANDLE_VALUE);
  {
    std::lock_guard<std::mutex> g(gate.lock);
    gate.open = true;
  }
  gate.cv.notify_all();
  ASSERT_TRUE(c.Wait(1));
  FSWINDOWS_S_CloseAllHandlers();
  EXPECT_EQ(FS_WINDOWS_hPhysicalDrive[3], INVALID_HANDLE_VALUE);
  // The next request opens the disk again.
  EXPECT_EQ(ReadBlock(0, 1, a.data(), 3), 0u);
  EXPECT_NE(FS_WINDOWS_hPhysicalDrive[3], INVALID_HANDLE_VALUE);
}

// Completions of FSWINDOWS_S_ReadAsync: each waits at the gate while it is
// shut (holding the worker it runs on), and records its thread.
// The gate opens at the latest when the record goes, after which no
// completion is left inside.
struct WorkerReads {
  std::mutex lock;
  std::condition_variable cv;
  bool shut = false;
  int calls = 0, inside = 0;
  DWORD status = 0;
  std::vector<std::thread::id> threads;
  ~WorkerReads() {
    Open();
    std::unique_lock<std::mutex> g(lock);
    cv.wait(g, [&] { return inside == 0; });
  }
  static void Done(DWORD status, void* argument) {
    auto* w = static_cast<WorkerReads*>(argument);
    std::unique_lock<std::mutex> g(w->lock);
    ++w->calls;
    ++w->inside;
    w->status |= status;
    w->threads.push_back(std::this_thread::get_id());
    w->cv.notify_all();
    w->cv.wait(g, [&] { return !w->shut; });
    --w->inside;
    w->cv.notify_all();
  }
  bool Wait(int n) {
    std::unique_lock<std::mutex> g(lock);
    return cv.wait_for(g, std::chrono::seconds(10), [&] { return calls >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> g(lock);
    shut = false;
    cv.notify_all();
  }
};

// Waits until no asynchronous read of the disk is outstanding.
bool NoneOutstanding(DWORD disk) {
  for (int i = 0; i < 1000; ++i) {
    M_SemaphoreTake(FS_WINDOWS_hListsProtectionSemaphore);
    const DWORD n = FS_WINDOWS_dwAsyncronousRequests[disk];
    M_SemaphoreGive(FS_WINDOWS_hListsProtectionSemaphore);
    if (!n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(RawIoTest, WorkerReadsCompleteOnTheirWorkerNotBehindTheCompletionThread) {
  const std::vector<BYTE> image = Pattern(3, kSectors);
  // "tFSWINDOWS" held inside a completion of WinNTAsyncReadBlock.
  Gate gate;
  g_gate = &gate;
  std::vector<BYTE> held(512);
  ASSERT_EQ(WinNTAsyncReadBlock(4, 0, 1, held.data(), GateCompletion, 0), 0u);
  {
    std::unique_lock<std::mutex> g(gate.lock);
    ASSERT_TRUE(gate.cv.wait_for(g, std::chrono::seconds(10), [&] { return gate.entered; }));
  }
  // An unaligned buffer, a range running past the image's end (rescued), and
  // a read that cannot be issued (done at once, before the call returns).
  std::vector<BYTE> raw(8 * 512 + 1), tail(4 * 512), refused(2 * 512);
  BYTE* unaligned = raw.data() + (reinterpret_cast<uintptr_t>(raw.data() + 1) % 512 ? 1 : 2);
  WorkerReads reads;
  ASSERT_EQ(FSWINDOWS_S_ReadAsync(3, 5, 8, unaligned, WorkerReads::Done, &reads), 0u);
  ASSERT_EQ(FSWINDOWS_S_ReadAsync(3, kSectors - 2, 4, tail.data(), WorkerReads::Done, &reads), 0u);
  ASSERT_TRUE(reads.Wait(2));
  g_refuseIssue = true;
  ASSERT_EQ(FSWINDOWS_S_ReadAsync(3, 9, 2, refused.data(), WorkerReads::Done, &reads), 0u);
  {
    std::lock_guard<std::mutex> g(reads.lock);
    EXPECT_EQ(reads.calls, 3);
    ASSERT_EQ(reads.threads.size(), 3u);
    EXPECT_NE(reads.threads[0], std::this_thread::get_id());
    EXPECT_EQ(reads.threads[2], std::this_thread::get_id());
    EXPECT_EQ(reads.status, 0u);
  }
  EXPECT_EQ(0, memcmp(unaligned, &image[5 * 512], 8 * 512));
  EXPECT_EQ(0, memcmp(tail.data(), &image[(kSectors - 2) * 512], 1024));
  EXPECT_EQ(0, memcmp(&tail[1024], FSWINDOWS_UNREAD_TEXT, strlen(FSWINDOWS_UNREAD_TEXT)));
  EXPECT_EQ(0, memcmp(refused.data(), &image[9 * 512], 2 * 512));
  // Refused outright: no callback.
  EXPECT_EQ(FSWINDOWS_S_ReadAsync(256, 0, 1, refused.data(), WorkerReads::Done, &reads), 4u);
  {
    std::lock_guard<std::mutex> g(reads.lock);
    EXPECT_EQ(reads.calls, 3);
  }
  {
    std::lock_guard<std::mutex> g(gate.lock);
    gate.open = true;
  }
  gate.cv.notify_all();
  EXPECT_TRUE(NoneOutstanding(3));
  EXPECT_TRUE(NoneOutstanding(4));
}

// The workers read through the disk's own handle: a handle closed while a
// read of its disk waits for a worker stays open for that read, so the
// read never lands on a descriptor reused by another disk.
TEST_F(RawIoTest, AHandleClosedUnderAQueuedReadStaysOpenForIt) {
  const std::vector<BYTE> three = Pattern(3, kSectors);
  WorkerReads busy;
  busy.shut = true;
  std::vector<std::vector<BYTE>> buffers(FSWINDOWS_ASYNC_WORKERS, std::vector<BYTE>(512));
  for (auto& b : buffers) ASSERT_EQ(FSWINDOWS_S_ReadAsync(3, 0, 1, b.data(), WorkerReads::Done, &busy), 0u);
  ASSERT_TRUE(busy.Wait(FSWINDOWS_ASYNC_WORKERS));  // every worker held
  WorkerReads queued;
  std::vector<BYTE> data(4 * 512, 0xEE);
  ASSERT_EQ(FSWINDOWS_S_ReadAsync(3, 20, 4, data.data(), WorkerReads::Done, &queued), 0u);
  // A failed write closes disk 3's slot; disk 4 then opens, perhaps on the
  // descriptor number disk 3's handle had.
  g_refuseWrite = true;
  std::vector<BYTE> sector(512);
  EXPECT_EQ(WriteBlock(0, 1, sector.data(), 3), 4u);
  EXPECT_EQ(FS_WINDOWS_hPhysicalDrive[3], INVALID_HANDLE_VALUE);
  EXPECT_EQ(ReadBlock(0, 1, sector.data(), 4), 0u);
  busy.Open();
  ASSERT_TRUE(queued.Wait(1));
  {
    std::lock_guard<std::mutex> g(queued.lock);
    EXPECT_EQ(queued.status, 0u);
  }
  EXPECT_EQ(0, memcmp(data.data(), &three[20 * 512], 4 * 512));
  EXPECT_TRUE(NoneOutstanding(3));
  // The next request opens disk 3 again.
  EXPECT_EQ(ReadBlock(1, 1, sector.data(), 3), 0u);
  EXPECT_EQ(0, memcmp(sector.data(), &three[512], 512));
}

TEST_F(RawIoTest, LogicalReadsPlaceEachExtentAfterThePrevious) {
  ASSERT_EQ(VM_S_Init(), 1);
  vmdb_build::Reset();
  // A volume of 10 sectors from 40 on disk 3, then 6 from 2 on disk 4.
  VMDB_VOLUME* v = vmdb_build::Volume(9, 16);
  VMDB_COMPONENT* c = vmdb_build::Component(v, VMDB_COMPONENT_TYPE_BASIC, 0, 0, 2);
  vmdb_build::Partition(c, vmdb_build::Disk(3, 0x33), 40, 10, 0);
  vmdb_build::Partition(c, vmdb_build::Disk(4, 0x44), 2, 6, 10);
  std::vector<BYTE> buf(8 * 512);
  ASSERT_EQ(VM_ReadLogicalSectors(v, 6, 8, buf.data()), 0u);
  const std::vector<BYTE> three = Pattern(3, kSectors), four = Pattern(4, kSectors);
  EXPECT_EQ(0, memcmp(buf.data(), &three[46 * 512], 4 * 512));
  EXPECT_EQ(0, memcmp(&buf[4 * 512], &four[2 * 512], 4 * 512));
  EXPECT_EQ(VM_ReadLogicalSectors(v, 17, 1, buf.data()), 8u);  // beyond the volume
  vmdb_build::Reset();
}

TEST_F(RawIoTest, ADeviceChangeAsksOneUpdateOfAllAgents) {
  ASSERT_EQ(HASH_InitializeHashModule(), 1);
  ASSERT_EQ(VM_S_Init(), 1);
  ASSERT_EQ(DC_S_Init(), 1);
  ASSERT_EQ(FSInitialize(), 1);
  const DWORD before = VM_dwRebuilds.load();
  ASSERT_EQ(FSWINDOWS_S_PostThreadMessage(FSWINDOWS_WM_DEVICE_CHANGE), 1);
  for (int i = 0; i < 1000 && VM_dwRebuilds.load() == before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(VM_dwRebuilds.load(), before + 1);  // a rebuild of all disks ran on the disks manager
  FS_S_Stop();
  DC_S_Stop();
  vmdb_build::Reset();
}

}  // namespace
