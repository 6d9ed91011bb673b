// The disk data channel against test agents on loop-back: discovered over the
// agent link, serving disk image files over their data connection.
#include "AgiFixture.h"
#include "TestAgentDiskChannel.h"
#include "agents/DasInternal.h"
#include "volumes/VM.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

namespace {

constexpr DWORD kSignature = 0x51C0FFEE;
constexpr DWORD kImageSectors = 4096;

// Completions of callback requests.
struct Completions {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<DWORD> statuses;
  std::vector<DWORD> times;  // service clock at completion

  static void Callback(DWORD dwStatus, void* pArgument) {
    auto* c = static_cast<Completions*>(pArgument);
    {
      std::lock_guard<std::mutex> g(c->lock);
      c->statuses.push_back(dwStatus);
      c->times.push_back(INI_S_GetTimeInSecs());
    }
    c->changed.notify_all();
  }
  bool Wait(size_t n, int ms) {
    std::unique_lock<std::mutex> g(lock);
    return changed.wait_for(g, std::chrono::milliseconds(ms), [&] { return statuses.size() >= n; });
  }
  std::vector<DWORD> Statuses() {
    std::lock_guard<std::mutex> g(lock);
    return statuses;
  }
};

// Runs the expiry pass every 10 seconds of the service clock, as the
// manager's tick does.
class ExpiryTicker {
 public:
  ExpiryTicker() : m_thread([this] {
    while (!m_stop) {
      INI_S_Sleep(10000);
      DAS_S_RemoveZombiStorageBlockNodes();
    }
  }) {}
  ~ExpiryTicker() {
    m_stop = true;
    m_thread.join();
  }

 private:
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

size_t PendingRequests() {
  M_SemaphoreTake(DAS_hProtectionSemaphore);
  size_t n = 0;
  for (LIST_ENTRY* e = DAS_sStorageBlockInformationList.Flink; e != &DAS_sStorageBlockInformationList; e = e->Flink) ++n;
  M_SemaphoreGive(DAS_hProtectionSemaphore);
  return n;
}

// The connections as (address, id, socket).
struct ConnectionView {
  DWORD address, id;
  int socket;
};
std::vector<ConnectionView> Connections() {
  std::vector<ConnectionView> out;
  M_SemaphoreTake(DAS_hProtectionSemaphore);
  for (LIST_ENTRY* e = DAS_sConnectionsInformationList.Flink; e != &DAS_sConnectionsInformationList; e = e->Flink) {
    auto* c = CONTAINING_RECORD(e, DAS_CONNECTION_INFORMATION_def, sLink);
    out.push_back({c->dwAddress, c->dwConnectionID, c->iSocket});
  }
  M_SemaphoreGive(DAS_hProtectionSemaphore);
  return out;
}

VM_PHYSICAL_PARTITION_def* Extents(const std::vector<std::tuple<DWORD, QWORD, QWORD>>& runs) {
  VM_PHYSICAL_PARTITION_def* head = nullptr;
  VM_PHYSICAL_PARTITION_def** tail = &head;
  for (auto [disk, start, length] : runs) {
    auto* e = static_cast<VM_PHYSICAL_PARTITION_def*>(MEM_S_GetChunk(&VM_sPhysicalPartitionsMemoryPool));
    e->psNext = nullptr;
    e->dwDiskNumber = disk;
    e->qwStartSector = start;
    e->qwLength = length;
    *tail = e;
    tail = &e->psNext;
  }
  return head;
}

}  // namespace

class DasTest : public AgiTest {
 protected:
  void SetUp() override {
    AgiTest::SetUp();
    ASSERT_EQ(1, VM_S_Init());
    m_dasPort = DAS_S_GetListenPort(5000);
    ASSERT_NE(0, m_dasPort);
  }

  void TearDown() override {
    m_disks.clear();
    AgiTest::TearDown();
    INI_S_SetClockScale(1);
  }

  // An image whose every byte tells its place.
  std::string MakeImage(const std::string& name, DWORD sectors) {
    std::string path = root / name;
    std::string data(size_t(sectors) * 512, 0);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + i / 512) & 0xFF);
    WriteWholeFile(path, data);
    return path;
  }

  // An agent with one disk, discovered over the link; its data connection
  // made unless told not to. The disk's number through *number.
  qvpeer::DiskChannelAgent& StartAgent(DWORD* number, qvpeer::DiskChannelOptions options = {},
                                       bool connectChannel = true, DWORD signature = kSignature,
                                       DWORD clusterStatus = 0) {
    qvpeer::DiscoveryProfile profile;
    qvpeer::DiscoveryDisk disk;
    disk.signature = signature;
    disk.sectors = kImageSectors;
    disk.name = "disk0";
    disk.clusterStatus = clusterStatus;
    profile.disks.push_back(disk);
    const std::string image = MakeImage("image" + std::to_string(m_disks.size()), kImageSectors);
    // The disks outlive the link agents (a link handler reads them).
    options.bindAddress = NextAgentAddress();
    m_disks.push_back(std::make_unique<qvpeer::DiskChannelAgent>(options));
    qvpeer::DiskChannelAgent& d = *m_disks.back();
    d.AddDisk(signature, image);
    const int refusedMoves = CountClog("7548");
    Agent& a = Connect(profile, options.bindAddress);
    qvpeer::ServeDisksOverLink(*a.link, d);
    EXPECT_NE(nullptr, Discovered(a.address));
    m_agentId = AgentIdOf(a.address);
    // The registry hands the disk to the channel a moment after the
    // discovery: it is this agent's then, or stays another's with a line.
    EXPECT_TRUE(WaitFor(
        [&] {
          *number = DAS_S_GetPhysicalDiskNumberBySignature(signature);
          return *number && (DAS_S_GetAgentIDOfDiskNumber(*number) == m_agentId || CountClog("7548") > refusedMoves);
        },
        5000));
    if (connectChannel) {
      EXPECT_TRUE(d.Connect(m_dasPort));
      EXPECT_TRUE(WaitFor([&] { return HasConnection(a.address); }, 5000));
    }
    return d;
  }

  static bool HasConnection(const std::string& address) {
    for (const ConnectionView& c : Connections())
      if (c.address == AddressWord(address)) return true;
    return false;
  }

  std::vector<BYTE> Expected(qvpeer::DiskChannelAgent& d, QWORD start, DWORD sectors) {
    qvpeer::Bytes b = d.ReadImage(kSignature, start, sectors);
    return std::vector<BYTE>(b.begin(), b.end());
  }

  // Completions outlive every request: the channel's stop ends those still pending.
  Completions& NewCompletions() {
    m_completions.push_back(std::make_unique<Completions>());
    return *m_completions.back();
  }

  WORD m_dasPort = 0;
  DWORD m_agentId = 0;
  std::vector<std::unique_ptr<Completions>> m_completions;
  std::vector<std::unique_ptr<qvpeer::DiskChannelAgent>> m_disks;
};

TEST_F(DasTest, ReadsReturnTheImageBytesAndTheFirstIdsAreFixed) {
  DWORD number = 0;
  qvpeer::DiskChannelAgent& d = StartAgent(&number);
  ASSERT_EQ(number, DAS_FIRST_DISK_NUMBER);
  ASSERT_EQ(Connections().size(), 1u);
  EXPECT_EQ(Connections()[0].id, 43981u);

  std::vector<BYTE> buffer(100 * 512);
  ASSERT_EQ(1, DAS_S_ReadBlock(number, 7, 100, buffer.data(), nullptr, nullptr));
  EXPECT_EQ(buffer, Expected(d, 7, 100));
  ASSERT_GE(d.Requests().size(), 1u);
  EXPECT_EQ(d.Requests()[0].id, 4660u);
  EXPECT_EQ(d.Requests()[0].disk, kSignature);

  Completions& c = NewCompletions();
  std::vector<BYTE> second(40 * 512);
  ASSERT_EQ(1, DAS_S_ReadBlock(number, 1000, 40, second.data(), &Completions::Callback, &c));
  ASSERT_TRUE(c.Wait(1, 5000));
  EXPECT_EQ(c.Statuses(), std::vector<DWORD>{DAS_STATUS_SUCCESS});
  EXPECT_EQ(second, Expected(d, 1000, 40));

  std::vector<BYTE> third(512);
  ASSERT_EQ(1, DAS_S_ReadBlockBySignatureAndAgentID(kSignature, m_agentId, 0, 1, third.data(), nullptr, nullptr));
  EXPECT_EQ(third, Expected(d, 0, 1));
  EXPECT_EQ(d.Requests().back().id, 4662u);
  EXPECT_EQ(PendingRequests(), 0u);
}

// A read's callback runs without the channel's lock, so that it may ask for
// the next read at once: a chain of reads, each posted by the callback of the
// one before, completes with each read's own bytes.
namespace {
struct ReadChain {
  DWORD number = 0;
  int left = 0;
  std::vector<std::vector<BYTE>> buffers;
  Completions* done = nullptr;
  static void Next(DWORD dwStatus, void* pArgument) {
    auto* chain = static_cast<ReadChain*>(pArgument);
    if (dwStatus == DAS_STATUS_SUCCESS && chain->left > 0) {
      const int i = static_cast<int>(chain->buffers.size()) - chain->left--;
      if (DAS_S_ReadBlock(chain->number, 16 * static_cast<QWORD>(i), 16, chain->buffers[i].data(), &ReadChain::Next,
                          chain) == 1)
        return;
      dwStatus = DAS_STATUS_FAILED;
    }
    Completions::Callback(dwStatus, chain->done);
  }
};
}  // namespace

TEST_F(DasTest, ACallbackMayAskForTheNextRead) {
  DWORD number = 0;
  qvpeer::DiskChannelAgent& d = StartAgent(&number);
  ReadChain chain;
  chain.number = number;
  chain.buffers.assign(20, std::vector<BYTE>(16 * 512));
  chain.left = static_cast<int>(chain.buffers.size());
  chain.done = &NewCompletions();
  ReadChain::Next(DAS_STATUS_SUCCESS, &chain);
  ASSERT_TRUE(chain.done->Wait(1, 10000));
  EXPECT_EQ(chain.done->Statuses(), std::vector<DWORD>{DAS_STATUS_SUCCESS});
  for (size_t i = 0; i < chain.buffers.size(); ++i) EXPECT_EQ(chain.buffers[i], Expected(d, 16 * i, 16)) << i;
  EXPECT_EQ(PendingRequests(), 0u);
}

TEST_F(DasTest, ReadInTwoPiecesInEitherOrderCompletesOnceWithBothStatuses) {
  DWORD number = 0;
  qvpeer::DiskChannelAgent& d = StartAgent(&number);
  struct Case {
    std::vector<uint32_t> pieces;
    int failPiece;
    DWORD status;
  } cases[] = {
      {{8, 32}, -1, DAS_STATUS_SUCCESS}, {{32, 8}, -1, DAS_STATUS_SUCCESS}, {{8, 32}, 0, DAS_STATUS_FAILED},
      {{8, 32}, 1, DAS_STATUS_FAILED},   {{32, 8}, 0, DAS_STATUS_FAILED},   {{32, 8}, 1, DAS_STATUS_FAILED},
  };
  for (const Case& k : cases) {
    qvpeer::DiskChannelOptions o;
    o.pieceSectors = k.pieces;
    o.failPiece = k.failPiece;
    d.SetOptions(o);
    Completions& c = NewCompletions();
    std::vector<BYTE> buffer(40 * 512);
    ASSERT_EQ(1, DAS_S_ReadBlock(number, 200, 40, buffer.data(), &Completions::Callback, &c));
    ASSERT_TRUE(c.Wait(1, 5000));
    // A late duplicate completion would show within a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(c.Statuses(), std::vector<DWORD>{k.status}) << k.pieces[0] << " fail " << k.failPiece;
    EXPECT_EQ(buffer, Expected(d, 200, 40));
  }
}

TEST_F(DasTest, SeventySectorWriteGoesAsThirtyTwoThirtyTwoAndSix) {
  DWORD number = 0;
  qvpeer::DiskChannelAgent& d = StartAgent(&number);
  std::vector<BYTE> data(70 * 512);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 7 + 3);
  Completions& c = NewCompletions();
  ASSERT_EQ(1, DAS_S_WriteBlock(number, 300, 70, data.data(), &Completions::Callback, &c));
  ASSERT_TRUE(c.Wait(1, 5000));
  EXPECT_EQ(c.Statuses(), std::vector<DWORD>{DAS_STATUS_SUCCESS});
  std::vector<qvpeer::DiskRequest> r = d.Requests();
  ASSERT_EQ(r.size(), 3u);
  const uint32_t counts[] = {32, 32, 6};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r[i].operation, 0x88u);
    EXPECT_EQ(r[i].id, r[0].id);
    EXPECT_EQ(r[i].sectors, counts[i]);
    EXPECT_EQ(r[i].start, 300u + 32u * i);
  }
  EXPECT_EQ(Expected(d, 300, 70), data);
  // A synchronous write waits for its acknowledgements.
  std::fill(data.begin(), data.end(), 0x42);
  EXPECT_EQ(1, DAS_S_WriteBlock(number, 10, 33, data.data(), nullptr, nullptr));
  EXPECT_EQ(Expected(d, 10, 33), std::vector<BYTE>(data.begin(), data.begin() + 33 * 512));
}

TEST_F(DasTest, BadReplyHeadsCloseTheConnectionAndARemovedDiskEndsItsRequests) {
  for (bool oversize : {true, false}) {
    qvpeer::DiskChannelOptions o;
    o.oversize = oversize;
    o.badSignature = !oversize;
    DWORD number = 0;
    qvpeer::DiskChannelAgent& d = StartAgent(&number, o, true, kSignature + (oversize ? 1 : 2));
    Completions& c = NewCompletions();
    std::vector<BYTE> buffer(512);
    ASSERT_EQ(1, DAS_S_ReadBlock(number, 0, 1, buffer.data(), &Completions::Callback, &c));
    EXPECT_TRUE(d.WaitClosed(5000)) << oversize;
    EXPECT_FALSE(c.Wait(1, 100));
    EXPECT_EQ(PendingRequests(), 1u);
    // The agent's disks go: its pending requests end with 4 at once.
    EXPECT_EQ(1, DAS_S_RemovePhysicalDisksByAgentID(m_agentId));
    ASSERT_TRUE(c.Wait(1, 0));
    EXPECT_EQ(c.Statuses(), std::vector<DWORD>{DAS_STATUS_FAILED});
    EXPECT_EQ(PendingRequests(), 0u);
  }
  EXPECT_EQ(CountClog("7553"), 2);
}

TEST_F(DasTest, RefusedPiecesAndForeignAgentDataKeepTheConnectionAndTheRequest) {
  qvpeer::DiskChannelOptions o;
  o.silent = true;
  DWORD number = 0;
  qvpeer::DiskChannelAgent& d = StartAgent(&number, o);
  Completions& c = NewCompletions();
  std::vector<BYTE> buffer(4 * 512, 0);
  ASSERT_EQ(1, DAS_S_ReadBlock(number, 64, 4, buffer.data(), &Completions::Callback, &c));
  ASSERT_TRUE(d.WaitRequests(1, 5000));
  const uint32_t id = d.Requests()[0].id;
  auto piece = [&](uint32_t offset, size_t bytes, uint32_t status) {
    qvpeer::Bytes f = qvpeer::DiskReplyHead(static_cast<uint32_t>(bytes), 0x77, id, status, offset);
    f.resize(f.size() + bytes, 0x77);
    return f;
  };
  const std::string text = "Command[0x300]JOB[5]";
  qvpeer::Bytes continuous = qvpeer::DiskReplyHead(512, 0x77, 0, 0, 0xFFFFFFB3u);
  continuous.insert(continuous.end(), text.begin(), text.end());
  continuous.resize(24 + 512, 0);
  qvpeer::Bytes refused[] = {
      piece(4, 512, 1),                                           // offset equal to the count
      piece(0, 100, 1),                                           // not whole sectors
      piece(2, 3 * 512, 1),                                       // past the count
      continuous,                                                 // agent data of a job not its own
      qvpeer::DiskReplyHead(0, 0x77, 9, 3, 0xFFFFFFF9u),          // copy-on-write chunk
      qvpeer::DiskReplyHead(0, 0x77, 9, 3, 0xFFFFFFF4u),          // quick copy-on-write chunk
      qvpeer::DiskReplyHead(0, 0x88, id, 1, 4),                   // a write's acknowledgement
  };
  for (const qvpeer::Bytes& f : refused) ASSERT_TRUE(d.SendRaw(f));
  EXPECT_FALSE(c.Wait(1, 300));
  EXPECT_TRUE(d.Connected());
  qvpeer::Bytes good = qvpeer::DiskReplyHead(4 * 512, 0x77, id, 1, 0);
  qvpeer::Bytes image = d.ReadImage(kSignature, 64, 4);
  good.insert(good.end(), image.begin(), image.end());
  ASSERT_TRUE(d.SendRaw(good));
  ASSERT_TRUE(c.Wait(1, 5000));
  EXPECT_EQ(c.Statuses(), std::vector<DWORD>{DAS_STATUS_SUCCESS});
  EXPECT_EQ(buffer, Expected(d, 64, 4));
  EXPECT_TRUE(d.Connected());
}

TEST_F(DasTest, RequestHeadCarriesTheStartSectorAsOneBigEndianWord) {
  qvpeer::DiskChannelOptions o;
  o.silent = true;
  DWORD number = 0;
  qvpeer::DiskChannelAgent& d = StartAgent(&number, o);
  Completions& c = NewCompletions();
  std::vector<BYTE> buffer(3 * 512);
  ASSERT_EQ(1, DAS_S_ReadBlock(number, (1ull << 32) + 512, 3, buffer.data(), &Completions::Callback, &c));
  ASSERT_TRUE(d.WaitRequests(1, 5000));
  const qvpeer::Bytes raw = d.Requests()[0].raw;
  const qvpeer::Bytes expected = {0xFA, 0xFB, 0xFC, 0xFD, 0, 0, 0, 0x77, 0, 0, 0x12, 0x34, 0x51, 0xC0, 0xFF, 0xEE,
                                  0,    0,    0,    3,    0, 0, 0, 0,    0, 0, 0,    1,    0,    0,    2,    0};
  EXPECT_EQ(raw, expected);
}

TEST_F(DasTest, UnansweredReadExpiresWithSixteenAfterTwentyToThirtySeconds) {
  INI_S_SetClockScale(20);
  qvpeer::DiskChannelOptions o;
  o.silent = true;
  DWORD number = 0;
  StartAgent(&number, o);
  ExpiryTicker ticker;
  Completions& c = NewCompletions();
  std::vector<BYTE> buffer(512);
  const DWORD posted = INI_S_GetTimeInSecs();
  ASSERT_EQ(1, DAS_S_ReadBlock(number, 0, 1, buffer.data(), &Completions::Callback, &c));
  ASSERT_TRUE(c.Wait(1, 10000));
  EXPECT_EQ(c.Statuses(), std::vector<DWORD>{DAS_STATUS_TIMED_OUT});
  // The pass runs every 10 seconds: between the limit and the limit plus 10,
  // with a few seconds (a few hundred milliseconds here) for a busy machine.
  const DWORD elapsed = c.times[0] - posted;
  EXPECT_GE(elapsed, 20u);
  EXPECT_LE(elapsed, 34u);
}

TEST_F(DasTest, SynchronousReadGivesUpAfterThirtySecondsAndClosesTheAgentLink) {
  INI_S_SetClockScale(20);
  qvpeer::DiskChannelOptions o;
  o.silent = true;
  DWORD number = 0;
  StartAgent(&number, o);
  qvpeer::TestAgent& link = *m_agents.back()->link;
  std::vector<BYTE> buffer(10 * 512, 0xAA);
  const DWORD posted = INI_S_GetTimeInSecs();
  EXPECT_EQ(0, DAS_S_ReadBlock(number, 0, 10, buffer.data(), nullptr, nullptr));
  const DWORD waited = INI_S_GetTimeInSecs() - posted;
  EXPECT_GE(waited, 29u);
  EXPECT_LE(waited, 35u);
  EXPECT_TRUE(link.WaitClosed(5000));
  // The detached request still ends once (by the agent's departure or by
  // expiry) and touches nothing of the caller: a late piece finds no request.
  ExpiryTicker ticker;
  EXPECT_TRUE(WaitFor([] { return PendingRequests() == 0; }, 10000));
  EXPECT_EQ(buffer, std::vector<BYTE>(10 * 512, 0xAA));
}

TEST_F(DasTest, LogicalReadOverThreeExtentsCompletesOnce) {
  DWORD number = 0;
  qvpeer::DiskChannelAgent& d = StartAgent(&number);
  // All parts good, synchronously: the buffer holds the runs end to end.
  std::vector<BYTE> buffer(24 * 512);
  ASSERT_EQ(1, DAS_S_ReadLogicalSectors(buffer.data(), Extents({{number, 0, 8}, {number, 500, 8}, {number, 100, 8}}),
                                        nullptr, nullptr));
  std::vector<BYTE> expected = Expected(d, 0, 8);
  for (QWORD start : {500, 100}) {
    std::vector<BYTE> part = Expected(d, start, 8);
    expected.insert(expected.end(), part.begin(), part.end());
  }
  EXPECT_EQ(buffer, expected);
  // The second part fails (no such disk), the last succeeds: 4, once.
  Completions& c = NewCompletions();
  ASSERT_EQ(1, DAS_S_ReadLogicalSectors(buffer.data(),
                                        Extents({{number, 0, 8}, {DAS_FIRST_DISK_NUMBER + 200, 0, 8}, {number, 100, 8}}),
                                        &Completions::Callback, &c));
  ASSERT_TRUE(c.Wait(1, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(c.Statuses(), std::vector<DWORD>{DAS_STATUS_FAILED});
  // A write over two extents of the agent's disk.
  std::vector<BYTE> data(16 * 512, 0x3C);
  EXPECT_EQ(1, DAS_S_WriteLogicalSectors(data.data(), Extents({{number, 40, 8}, {number, 80, 8}}), nullptr, nullptr));
  EXPECT_EQ(Expected(d, 80, 8), std::vector<BYTE>(8 * 512, 0x3C));
}

TEST_F(DasTest, WithoutADataConnectionRequestsTravelOverTheAgentLink) {
  DWORD number = 0;
  qvpeer::DiskChannelAgent& d = StartAgent(&number, {}, false);
  std::vector<BYTE> buffer(40 * 512);
  ASSERT_EQ(1, DAS_S_ReadBlock(number, 123, 40, buffer.data(), nullptr, nullptr));
  EXPECT_EQ(buffer, Expected(d, 123, 40));
  std::vector<BYTE> data(40 * 512);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i / 512 + 1);
  Completions& c = NewCompletions();
  ASSERT_EQ(1, DAS_S_WriteBlock(number, 900, 40, data.data(), &Completions::Callback, &c));
  ASSERT_TRUE(c.Wait(1, 5000));
  EXPECT_EQ(c.Statuses(), std::vector<DWORD>{DAS_STATUS_SUCCESS});
  EXPECT_EQ(Expected(d, 900, 40), data);
  EXPECT_TRUE(d.Requests().empty());
}

TEST_F(DasTest, SecondConnectionFromTheSameAddressReplacesTheSocketAndKeepsTheId) {
  DWORD number = 0;
  qvpeer::DiskChannelAgent& first = StartAgent(&number);
  const ConnectionView before = Connections().at(0);
  qvpeer::DiskChannelOptions o;
  o.bindAddress = m_agents.back()->address;
  qvpeer::DiskChannelAgent second(o);
  second.AddDisk(kSignature, root / "image0");
  ASSERT_TRUE(second.Connect(m_dasPort));
  EXPECT_TRUE(first.WaitClosed(5000));
  ASSERT_EQ(Connections().size(), 1u);
  EXPECT_EQ(Connections()[0].id, before.id);
  std::vector<BYTE> buffer(512);
  ASSERT_EQ(1, DAS_S_ReadBlock(number, 5, 1, buffer.data(), nullptr, nullptr));
  EXPECT_EQ(second.Requests().size(), 1u);
  EXPECT_EQ(buffer, Expected(first, 5, 1));
}

TEST_F(DasTest, FramesInSlowHalvesAreReadUpToSixtySeconds) {
  INI_S_SetClockScale(20);
  qvpeer::DiskChannelOptions o;
  o.slowHalfMs = 15000 / 20;
  DWORD number = 0;
  qvpeer::DiskChannelAgent& d = StartAgent(&number, o);
  std::vector<BYTE> buffer(512);
  ASSERT_EQ(1, DAS_S_ReadBlock(number, 9, 1, buffer.data(), nullptr, nullptr));
  EXPECT_EQ(buffer, Expected(d, 9, 1));
  o.slowHalfMs = 65000 / 20;
  d.SetOptions(o);
  Completions& c = NewCompletions();
  ASSERT_EQ(1, DAS_S_ReadBlock(number, 9, 1, buffer.data(), &Completions::Callback, &c));
  EXPECT_TRUE(d.WaitClosed(10000));
}

TEST_F(DasTest, AFrameStalledOnOneConnectionHoldsUpNoOtherAgent) {
  // The first agent sends each reply in two halves 3 seconds apart.
  qvpeer::DiskChannelOptions slow;
  slow.slowHalfMs = 3000;
  DWORD slowNumber = 0;
  qvpeer::DiskChannelAgent& s = StartAgent(&slowNumber, slow, true, kSignature);
  DWORD number = 0;
  qvpeer::DiskChannelAgent& d = StartAgent(&number, {}, true, kSignature + 1);
  Completions& c = NewCompletions();
  std::vector<BYTE> stalled(8 * 512);
  ASSERT_EQ(1, DAS_S_ReadBlock(slowNumber, 40, 8, stalled.data(), &Completions::Callback, &c));
  ASSERT_TRUE(s.WaitRequests(1, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // its first half is in
  // Meanwhile the other agent is asked and answered, many times over.
  const auto start = std::chrono::steady_clock::now();
  std::vector<BYTE> buffer(16 * 512);
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(1, DAS_S_ReadBlock(number, 16 * i, 16, buffer.data(), nullptr, nullptr));
    const qvpeer::Bytes image = d.ReadImage(kSignature + 1, 16 * i, 16);
    ASSERT_EQ(buffer, std::vector<BYTE>(image.begin(), image.end())) << i;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
  EXPECT_TRUE(c.Statuses().empty());
  ASSERT_TRUE(c.Wait(1, 10000));
  EXPECT_EQ(c.Statuses(), std::vector<DWORD>{DAS_STATUS_SUCCESS});
  EXPECT_EQ(stalled, Expected(s, 40, 8));
}

TEST_F(DasTest, ManyReadsInFlightOnSeveralAgentsEachGetTheirOwnBytes) {
  // Replies of every size come back to back, so that reads of the channel
  // take several frames at once and frames cut at any byte.
  constexpr int kAgentsHere = 3, kReads = 120;
  struct Disk {
    qvpeer::DiskChannelAgent* agent;
    DWORD number, signature;
  };
  std::vector<Disk> disks;
  for (int i = 0; i < kAgentsHere; ++i) {
    DWORD number = 0;
    qvpeer::DiskChannelAgent& d = StartAgent(&number, {}, true, kSignature + 10 + i);
    disks.push_back({&d, number, kSignature + 10 + static_cast<DWORD>(i)});
  }
  Completions& c = NewCompletions();
  struct Read {
    size_t disk;
    QWORD start;
    DWORD sectors;
    std::vector<BYTE> buffer;
  };
  std::vector<Read> reads(kAgentsHere * kReads);
  for (size_t i = 0; i < reads.size(); ++i) {
    Read& r = reads[i];
    r.disk = i % kAgentsHere;
    r.sectors = 1 + static_cast<DWORD>(i * 7 % 70);
    r.start = (i * 37) % (kImageSectors - r.sectors);
    r.buffer.assign(size_t(r.sectors) * 512, 0);
    ASSERT_EQ(1, DAS_S_ReadBlock(disks[r.disk].number, r.start, r.sectors, r.buffer.data(), &Completions::Callback, &c));
  }
  ASSERT_TRUE(c.Wait(reads.size(), 20000)) << c.Statuses().size();
  EXPECT_EQ(c.Statuses(), std::vector<DWORD>(reads.size(), DAS_STATUS_SUCCESS));
  for (const Read& r : reads) {
    const qvpeer::Bytes image = disks[r.disk].agent->ReadImage(disks[r.disk].signature, r.start, r.sectors);
    ASSERT_EQ(r.buffer, std::vector<BYTE>(image.begin(), image.end())) << r.disk << " " << r.start;
  }
  EXPECT_EQ(PendingRequests(), 0u);
}

TEST_F(DasTest, NonClusterDiskStaysWithItsConnectedOwnerAndAClusterDiskMoves) {
  DWORD number = 0;
  StartAgent(&number, {}, false, 0x1111);
  const DWORD first = m_agentId;
  DWORD again = 0;
  StartAgent(&again, {}, false, 0x1111);
  EXPECT_EQ(again, number);
  EXPECT_EQ(DAS_S_GetAgentIDOfDiskNumber(number), first);
  EXPECT_EQ(CountClog("7548"), 1);

  DWORD cluster = 0;
  StartAgent(&cluster, {}, false, 0x2222, 1);
  DWORD moved = 0;
  StartAgent(&moved, {}, false, 0x2222, 1);
  EXPECT_EQ(moved, cluster);
  EXPECT_EQ(DAS_S_GetAgentIDOfDiskNumber(cluster), m_agentId);
  EXPECT_EQ(CountClog("7548"), 1);
}

TEST_F(DasTest, SlotsComeBackOnlyWhenAllAreTaken) {
  // Agents the registry does not know: nobody else is connected.
  EXPECT_EQ(DAS_S_AddPhysicalDisk(1, 900, nullptr), 10000);
  EXPECT_EQ(DAS_S_AddPhysicalDisk(1, 900, nullptr), 10000);
  for (DWORD i = 0; i < 254; ++i) {
    ASSERT_EQ(DAS_S_AddPhysicalDisk(100 + i, 901, nullptr), static_cast<int>(10001 + i));
    ASSERT_EQ(DAS_S_RemovePhysicalDiskBySignature(100 + i), 1);
  }
  // Full: the table is rebuilt from the listed disk, and the lowest free slot taken.
  EXPECT_EQ(DAS_S_AddPhysicalDisk(7, 902, nullptr), 10001);
  EXPECT_EQ(DAS_S_AddPhysicalDisk(8, 902, nullptr), 10002);
  // A known disk reported by an agent that is not connected moves to the reporter.
  EXPECT_EQ(DAS_S_AddPhysicalDisk(1, 903, nullptr), 10000);
  EXPECT_EQ(DAS_S_GetAgentIDOfDiskNumber(10000), 903u);
  EXPECT_EQ(DAS_S_GetAgentIDOfDiskNumber(9999), static_cast<DWORD>(-1));
  EXPECT_EQ(DAS_S_GetAgentIDOfDiskNumber(40000), static_cast<DWORD>(-1));
  DWORD state = 6;
  EXPECT_EQ(DAS_S_GetSetLongOperationState(7, &state), 1);
  state = DAS_LONG_OPERATION_QUERY;
  EXPECT_EQ(DAS_S_GetSetLongOperationState(7, &state), 1);
  EXPECT_EQ(state, 6u);
  EXPECT_EQ(DAS_S_RemovePhysicalDisksByAgentID(902), 1);
  EXPECT_EQ(DAS_S_GetPhysicalDiskNumberBySignature(7), 0u);
  EXPECT_EQ(DAS_S_GetPhysicalDiskNumberBySignature(1), 10000u);
}

TEST_F(DasTest, LivenessProbeIsAnsweredByTheChannelThread) {
  INI_dwModulePeriodicCheckTimes[DAS][INI_CURRENT_STAMP] = 0;
  ASSERT_EQ(1, DAS_S_PeriodicCheck());
  // A read of a disk nobody has goes through the queue after the probe.
  std::vector<BYTE> buffer(512);
  EXPECT_EQ(0, DAS_S_ReadBlock(DAS_FIRST_DISK_NUMBER + 254, 0, 1, buffer.data(), nullptr, nullptr));
  EXPECT_NE(0u, INI_dwModulePeriodicCheckTimes[DAS][INI_CURRENT_STAMP]);
}

TEST_F(DasTest, EveryConnectionIsReadWhenOnePassCannotTakeThemAll) {
  // More connections than one pass polls. The last ones to connect send a
  // frame with a wrong signature, which ends them once it is read.
  std::vector<std::unique_ptr<qvpeer::DiskChannelAgent>> agents;
  for (int i = 0; i < 70; ++i) {
    qvpeer::DiskChannelOptions o;
    o.bindAddress = "127.0.4." + std::to_string(i + 1);
    // Only agents the registry knows get a data connection.
    Connect({}, o.bindAddress);
    ASSERT_NE(0u, AgentIdOf(o.bindAddress)) << i;
    agents.push_back(std::make_unique<qvpeer::DiskChannelAgent>(o));
    ASSERT_TRUE(agents.back()->Connect(m_dasPort));
    ASSERT_TRUE(WaitFor([&] { return HasConnection(o.bindAddress); }, 5000)) << i;
  }
  for (int i = 64; i < 70; ++i) ASSERT_TRUE(agents[i]->SendRaw(qvpeer::DiskReplyHead(0, 0x77, 1, 1, 0, 0x12345678)));
  for (int i = 64; i < 70; ++i) EXPECT_TRUE(agents[i]->WaitClosed(5000)) << i;
  EXPECT_EQ(Connections().size(), 64u);
}

namespace {

// A socket bound to a loop-back source address, connecting to the channel
// (non-blocking when asked); -1 on failure.
int SocketFrom(const std::string& source, WORD port, bool nonBlocking) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && !(nonBlocking && errno == EINPROGRESS))) {
    close(fd);
    return -1;
  }
  return fd;
}

// 1 when the peer closed the socket within ms (end of stream or reset).
bool ClosedByPeer(int fd, int ms) {
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return false;
  char byte;
  return recv(fd, &byte, 1, 0) <= 0;
}

}  // namespace

TEST_F(DasTest, ConnectionsFromAddressesNoAgentHasAreClosedAtOnceAndCounted) {
  DWORD number = 0;
  qvpeer::DiskChannelAgent& d = StartAgent(&number);
  const DWORD before = DAS_S_GetRefusedConnections();
  // A peer that never said hello on the agent link, even one holding an
  // open socket and sending a well-formed frame.
  const int stranger = SocketFrom("127.0.6.1", m_dasPort, false);
  ASSERT_GE(stranger, 0);
  EXPECT_TRUE(ClosedByPeer(stranger, 5000));
  close(stranger);
  for (int i = 0; i < 200; ++i) {
    const int fd = SocketFrom("127.0.6." + std::to_string(2 + i % 200), m_dasPort, false);
    ASSERT_GE(fd, 0) << i;
    close(fd);
  }
  EXPECT_TRUE(WaitFor([&] { return DAS_S_GetRefusedConnections() - before == 201; }, 5000))
      << DAS_S_GetRefusedConnections() - before;
  // None of them became a connection or wrote a customer-log line; the
  // refusals took one trace line (the window is a minute).
  ASSERT_EQ(Connections().size(), 1u);
  EXPECT_EQ(CountClog("7553"), 0);
  EXPECT_LE(TraceCount("is no known agent"), 1);
  // The known agent is still served on its connection.
  std::vector<BYTE> buffer(8 * 512);
  ASSERT_EQ(1, DAS_S_ReadBlock(number, 3, 8, buffer.data(), nullptr, nullptr));
  EXPECT_EQ(buffer, Expected(d, 3, 8));
  EXPECT_FALSE(d.Requests().empty());
}

TEST_F(DasTest, IdleConnectionIsClosedOnlyWhenNoRequestIsOutstanding) {
  DAS_sSettings.dwIdleTimeoutMs = 1000;
  struct Reset {
    ~Reset() { DAS_sSettings.dwIdleTimeoutMs = 0; }
  } reset;
  // A silent agent: its request stays outstanding, and so does its connection
  // for several idle times.
  qvpeer::DiskChannelOptions silent;
  silent.silent = true;
  DWORD number = 0;
  qvpeer::DiskChannelAgent& d = StartAgent(&number, silent);
  Completions& c = NewCompletions();
  std::vector<BYTE> buffer(512);
  ASSERT_EQ(1, DAS_S_ReadBlock(number, 0, 1, buffer.data(), &Completions::Callback, &c));
  ASSERT_TRUE(d.WaitRequests(1, 5000));
  EXPECT_FALSE(d.WaitClosed(3000));
  // Its request ends: the idle connection goes, with its customer-log line.
  EXPECT_EQ(1, DAS_S_RemovePhysicalDisksByAgentID(m_agentId));
  ASSERT_TRUE(c.Wait(1, 5000));
  EXPECT_TRUE(d.WaitClosed(5000));
  EXPECT_TRUE(WaitFor([] { return Connections().empty(); }, 5000));
  EXPECT_EQ(CountClog("7553"), 1);

  // An agent that answers: requests still find the disk after its idle
  // connection closed, over the agent link.
  DWORD second = 0;
  qvpeer::DiskChannelAgent& e = StartAgent(&second, {}, true, kSignature + 1);
  ASSERT_TRUE(e.WaitClosed(5000));
  std::vector<BYTE> data(16 * 512);
  ASSERT_EQ(1, DAS_S_ReadBlock(second, 100, 16, data.data(), nullptr, nullptr));
  const qvpeer::Bytes image = e.ReadImage(kSignature + 1, 100, 16);
  EXPECT_EQ(data, std::vector<BYTE>(image.begin(), image.end()));
}

TEST_F(DasTest, ConnectCloseStormsWriteAFewCustomerLogLines) {
  DWORD number = 0;
  qvpeer::DiskChannelAgent& d = StartAgent(&number);
  const std::string known = m_agents.back()->address;
  d.Close();
  ASSERT_TRUE(WaitFor([] { return CountClog("7553") == 1; }, 5000));
  for (const std::string& source : {known, std::string("127.0.6.250")}) {
    for (int i = 0; i < 2000; ++i) {
      const int fd = SocketFrom(source, m_dasPort, false);
      ASSERT_GE(fd, 0) << source << " " << i;
      close(fd);
    }
  }
  // The channel has seen every close of the known address.
  ASSERT_TRUE(WaitFor([] { return Connections().empty(); }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LE(CountClog("7553"), 3);
  EXPECT_LE(TraceCount("Disconnected from"), 10);
  EXPECT_LE(TraceCount("Connected to"), 5);
  // The agent connects again and is served.
  ASSERT_TRUE(d.Connect(m_dasPort));
  ASSERT_TRUE(WaitFor([&] { return HasConnection(known); }, 5000));
  std::vector<BYTE> buffer(512);
  const size_t asked = d.Requests().size();
  ASSERT_EQ(1, DAS_S_ReadBlock(number, 1, 1, buffer.data(), nullptr, nullptr));
  EXPECT_EQ(buffer, Expected(d, 1, 1));
  EXPECT_EQ(d.Requests().size(), asked + 1);
}

TEST_F(DasTest, TwoHundredSimultaneousConnectsFromAKnownAddressAllConnect) {
  DWORD number = 0;
  StartAgent(&number);
  const std::string known = m_agents.back()->address;
  std::vector<int> fds;
  for (int i = 0; i < 200; ++i) {
    const int fd = SocketFrom(known, m_dasPort, true);
    ASSERT_GE(fd, 0) << i;
    fds.push_back(fd);
  }
  int connected = 0;
  for (int fd : fds) {
    pollfd p = {fd, POLLOUT, 0};
    int error = -1;
    socklen_t length = sizeof error;
    if (poll(&p, 1, 10000) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
      ++connected;
  }
  EXPECT_EQ(connected, 200);
  for (int fd : fds) close(fd);
}
