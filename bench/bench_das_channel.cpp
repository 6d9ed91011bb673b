// The disk data channel on loop-back: 16 KB reads of disk images served by
// test agents over their data connections, from 1 and 4 agents with 1 and 32
// requests outstanding per agent (MB/s and the mean latency of one read), and
// the cost of handling one reply while 1,000 requests are pending, and the
// time 200 connects made at once take to connect.
#include "BenchTemp.h"
#include "TestAgent.h"
#include "TestAgentDiskChannel.h"
#include "BenchAgentLink.h"
#include "agents/AGI.h"
#include "agents/DAS.h"
#include "agents/VokAgent.h"
#include "foundation/MemPool.h"
#include "foundation/MsgQ.h"
#include "foundation/MsgQPriority.h"
#include "foundation/SemPool.h"
#include "service/Init.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr DWORD kSectors = 32;               // one 16 KB read
constexpr DWORD kImageSectors = 32 * 1024;   // 16 MB per image
constexpr DWORD kAgents = 5;                 // four that answer, one that stays silent

struct Agent {
  std::unique_ptr<qvpeer::TestAgent> link;
  std::unique_ptr<qvpeer::DiskChannelAgent> disks;
  DWORD number = 0;
};

struct Channel {
  std::vector<Agent> agents;
  std::string folder;
};

void Fail(const char* what) {
  fprintf(stderr, "bench_das_channel: %s\n", what);
  abort();
}

// The link, the channel and the agents for the whole run; agent 4 is silent.
Channel& TheChannel() {
  static Channel channel = [] {
    Channel c;
    WORD linkPort = 0, dasPort = 0;
    BenchStartAgentLink("bench_das_channel", &linkPort, &dasPort);
    c.folder = BENCH_MakeTempFolder("qvbench-das-");
    if (c.folder.empty()) Fail("folder");
    std::string data(size_t(kImageSectors) * 512, 0);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131);
    for (DWORD i = 0; i < kAgents; ++i) {
      Agent a;
      const std::string address = "127.0.3." + std::to_string(i + 1);
      qvpeer::TestAgentOptions options;
      options.bindAddress = address;
      options.keepFrames = false;
      options.keepCommands = false;
      a.link = std::make_unique<qvpeer::TestAgent>(options);
      if (!a.link->Connect(linkPort) || !a.link->WaitServerHello(5000)) Fail("agent hello");
      VOK_AGENT_SERVER_INFO_def* node = BenchAgentNode("bench_das_channel", address.c_str());
      const std::string image = c.folder + "/image" + std::to_string(i);
      std::ofstream(image, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
      qvpeer::DiskChannelOptions diskOptions;
      diskOptions.bindAddress = address;
      diskOptions.silent = i == kAgents - 1;
      a.disks = std::make_unique<qvpeer::DiskChannelAgent>(diskOptions);
      a.disks->AddDisk(0x1000 + i, image);
      if (!a.disks->Connect(dasPort)) Fail("data connection");
      a.number = static_cast<DWORD>(DAS_S_AddPhysicalDisk(0x1000 + i, AGI_S_GetAgentIDOfNode(node), nullptr));
      if (!a.number) Fail("disk");
      c.agents.push_back(std::move(a));
    }
    // Every data connection registered.
    for (int t = 0; t < 5000; ++t) {
      M_SemaphoreTake(DAS_hProtectionSemaphore);
      DWORD n = 0;
      for (LIST_ENTRY* e = DAS_sConnectionsInformationList.Flink; e != &DAS_sConnectionsInformationList; e = e->Flink) ++n;
      M_SemaphoreGive(DAS_hProtectionSemaphore);
      if (n == kAgents) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The images go at exit; the folder's name outlives the channel's record.
    static std::string s_folder;
    s_folder = c.folder;
    std::atexit([] {
      for (DWORD i = 0; i < kAgents; ++i) unlink((s_folder + "/image" + std::to_string(i)).c_str());
      rmdir(s_folder.c_str());
    });
    return c;
  }();
  return channel;
}

// Reads in flight, their latencies.
struct Flight {
  std::mutex lock;
  std::condition_variable changed;
  size_t inFlight = 0;
  size_t failed = 0;
  double latencySum = 0;
  size_t completed = 0;
};

struct Read {
  Flight* flight;
  std::chrono::steady_clock::time_point posted;
  std::vector<BYTE> buffer;
};

void OnRead(DWORD status, void* argument) {
  auto* r = static_cast<Read*>(argument);
  const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - r->posted).count();
  Flight* f = r->flight;
  {
    std::lock_guard<std::mutex> g(f->lock);
    --f->inFlight;
    if (status) ++f->failed;
    f->latencySum += us;
    ++f->completed;
  }
  f->changed.notify_all();
}

// Arguments: agents, reads outstanding per agent. Each iteration reads 256
// blocks from every agent.
void BM_Reads16K(benchmark::State& state) {
  Channel& c = TheChannel();
  const DWORD agents = static_cast<DWORD>(state.range(0));
  const size_t depth = static_cast<size_t>(state.range(1));
  constexpr size_t kPerAgent = 256;
  Flight flight;
  std::vector<Read> reads(depth * agents);
  for (Read& r : reads) {
    r.flight = &flight;
    r.buffer.resize(kSectors * 512);
  }
  size_t slot = 0;
  DWORD next = 0;
  for (auto _ : state) {
    for (size_t n = 0; n < kPerAgent * agents; ++n) {
      {
        std::unique_lock<std::mutex> g(flight.lock);
        flight.changed.wait(g, [&] { return flight.inFlight < depth * agents; });
        ++flight.inFlight;
      }
      // Slots are reused in turn; a slot comes back before the window passes it.
      Read& r = reads[slot];
      slot = (slot + 1) % reads.size();
      r.posted = std::chrono::steady_clock::now();
      const Agent& a = c.agents[n % agents];
      const QWORD start = (next++ * kSectors) % (kImageSectors - kSectors);
      if (DAS_S_ReadBlock(a.number, start, kSectors, r.buffer.data(), OnRead, &r) != 1) {
        state.SkipWithError("post failed");
        return;
      }
    }
    std::unique_lock<std::mutex> g(flight.lock);
    flight.changed.wait(g, [&] { return flight.inFlight == 0; });
  }
  if (flight.failed) state.SkipWithError("reads failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerAgent * agents * kSectors * 512));
  state.counters["mean_latency_us"] = flight.completed ? flight.latencySum / flight.completed : 0;
}
BENCHMARK(BM_Reads16K)
    ->Args({1, 1})
    ->Args({1, 32})
    ->Args({4, 1})
    ->Args({4, 32})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void Ignore(DWORD, void*) {}

// One reply (an empty piece, so the request stays pending) to the oldest of
// 1,000 pending reads: the pending list is searched newest first.
void BM_ReplyWith1000Pending(benchmark::State& state) {
  Channel& c = TheChannel();
  const Agent& silent = c.agents[kAgents - 1];
  // Posted once: the benchmark may run this function more than once.
  static std::vector<BYTE> buffer(512);
  static const DWORD oldest = [&] {
    const DWORD first = DAS_dwStorageBlockInfomrationCounter;
    for (int i = 0; i < 1000; ++i)
      if (DAS_S_ReadBlock(silent.number, 0, 1, buffer.data(), Ignore, nullptr) != 1) Fail("post");
    if (!silent.disks->WaitRequests(1000, 10000)) Fail("requests not sent");
    return first;
  }();
  const BYTE none = 0;
  for (auto _ : state) {
    if (DAS_S_ReadBlockReply(oldest, 1, 0, &none, 0) != 1) {
      state.SkipWithError("reply refused");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReplyWith1000Pending)->Unit(benchmark::kMicrosecond);

// 200 connects at once from one address (not an agent's, so that the agents'
// own data connections stay): the time until every one of them is connected.
void BM_TwoHundredConnectsAtOnce(benchmark::State& state) {
  TheChannel();
  const WORD port = DAS_S_GetListenPort(0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.3.200", &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  std::vector<int> fds;
  for (auto _ : state) {
    for (int i = 0; i < 200; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) Fail("socket");
      if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) Fail("connect");
      fds.push_back(fd);
    }
    for (int fd : fds) {
      pollfd p = {fd, POLLOUT, 0};
      int error = -1;
      socklen_t length = sizeof error;
      if (poll(&p, 1, 10000) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error) {
        state.SkipWithError("a connect failed");
        break;
      }
    }
    state.PauseTiming();
    for (int fd : fds) close(fd);
    fds.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TwoHundredConnectsAtOnce)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
