// The disk data channel on loop-back beside plain loop-back TCP. Agents with
// their own addresses serve 16 KB reads of an image in memory over their data
// connections; the same serving loop answers a plain TCP client that keeps as
// many requests outstanding. For 1 and 4 agents, with 1 and 32 reads
// outstanding per agent, each run prints the channel's MB/s and mean latency
// of one read, the plain connection's, and the ratios (throughput: channel /
// plain; latency: channel / plain). Also: the cost of handling one reply while
// 1,000 requests are pending, and the time 200 connects made at once take.
#include "BenchAgentLink.h"
#include "TestAgent.h"
#include "agents/AGI.h"
#include "agents/DAS.h"
#include "agents/VokAgent.h"
#include "foundation/Endian.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr DWORD kSectors = 32;                // one 16 KB read
constexpr size_t kBlock = kSectors * 512;
constexpr DWORD kImageSectors = 32 * 1024;    // 16 MB, shared by every agent
constexpr DWORD kAgents = 5;                  // four that answer, one that stays silent
constexpr const char* kBench = "bench_das_channel";

using Clock = std::chrono::steady_clock;

const std::vector<BYTE>& Image() {
  static const std::vector<BYTE> image = [] {
    std::vector<BYTE> data(size_t(kImageSectors) * 512);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 131);
    return data;
  }();
  return image;
}

bool SendAll(int fd, const void* data, size_t length) {
  const BYTE* p = static_cast<const BYTE*>(data);
  while (length) {
    const ssize_t n = send(fd, p, length, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool SendVector(int fd, iovec* v, int count) {
  while (count) {
    msghdr m{};
    m.msg_iov = v;
    m.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = sendmsg(fd, &m, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    while (count && static_cast<size_t>(n) >= v->iov_len) {
      n -= static_cast<ssize_t>(v->iov_len);
      ++v;
      --count;
    }
    if (count) {
      v->iov_base = static_cast<BYTE*>(v->iov_base) + n;
      v->iov_len -= static_cast<size_t>(n);
    }
  }
  return true;
}

// The peer of both runs: reads 32-byte requests as they come (whole buffers,
// many requests a call) and answers each read with one 24-byte head and its
// sectors from the image, the answers of one buffer in one call. A silent
// peer only counts what it got. The loop ends when the connection does.
void Serve(int fd, bool silent, std::atomic<size_t>* requests) {
  std::vector<BYTE> in(64 * 1024);
  size_t have = 0;
  constexpr size_t kMaxAnswers = 32;
  BYTE heads[kMaxAnswers][24];
  iovec v[kMaxAnswers * 2];
  for (;;) {
    const ssize_t n = recv(fd, in.data() + have, in.size() - have, 0);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    have += static_cast<size_t>(n);
    size_t at = 0;
    int answers = 0;
    auto flush = [&] {
      const bool ok = SendVector(fd, v, answers * 2);
      answers = 0;
      return ok;
    };
    while (have - at >= DAS_REQUEST_HEADER_SIZE) {
      const BYTE* r = in.data() + at;
      at += DAS_REQUEST_HEADER_SIZE;
      requests->fetch_add(1, std::memory_order_relaxed);
      if (silent || LoadBe32(r) != DAS_START_SIGNATURE || LoadBe32(r + 4) != DAS_OPERATION_READ) continue;
      const DWORD count = LoadBe32(r + 16);
      const QWORD start = LoadBe64(r + 24);
      if (count > kSectors || start + count > kImageSectors) continue;
      BYTE* h = heads[answers];
      StoreBe32(h, DAS_START_SIGNATURE);
      StoreBe32(h + 4, count * 512);
      StoreBe32(h + 8, DAS_OPERATION_READ);
      memcpy(h + 12, r + 8, 4);  // the request id
      StoreBe32(h + 16, 1);
      StoreBe32(h + 20, 0);
      v[answers * 2] = {h, 24};
      v[answers * 2 + 1] = {const_cast<BYTE*>(Image().data()) + start * 512, size_t(count) * 512};
      if (++answers == kMaxAnswers && !flush()) return;
    }
    if (answers && !flush()) return;
    memmove(in.data(), in.data() + at, have - at);
    have -= at;
  }
}

// An agent's data connection from its own address, served on a thread.
class LeanDisks {
 public:
  LeanDisks(const std::string& address, bool silent) : m_address(address), m_silent(silent) {}
  ~LeanDisks() {
    if (m_fd >= 0) shutdown(m_fd, SHUT_RDWR);
    if (m_thread.joinable()) m_thread.join();
    if (m_fd >= 0) close(m_fd);
  }
  bool Connect(WORD port) {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, m_address.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
      return false;
    int on = 1;
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    m_thread = std::thread([this] { Serve(m_fd, m_silent, &m_requests); });
    return true;
  }
  bool WaitRequests(size_t n, int ms) {
    for (int t = 0; t < ms && m_requests.load(std::memory_order_relaxed) < n; ++t)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return m_requests.load(std::memory_order_relaxed) >= n;
  }

 private:
  std::string m_address;
  bool m_silent;
  int m_fd = -1;
  std::thread m_thread;
  std::atomic<size_t> m_requests{0};
};

struct Agent {
  std::unique_ptr<qvpeer::TestAgent> link;
  std::unique_ptr<LeanDisks> disks;
  DWORD number = 0;
};

size_t ConnectionCount() {
  M_SemaphoreTake(DAS_hProtectionSemaphore);
  size_t n = 0;
  for (LIST_ENTRY* e = DAS_sConnectionsInformationList.Flink; e != &DAS_sConnectionsInformationList; e = e->Flink) ++n;
  M_SemaphoreGive(DAS_hProtectionSemaphore);
  return n;
}

// The link, the channel and the agents for the whole run; the last agent is silent.
std::vector<Agent>& TheAgents() {
  static std::vector<Agent> agents = [] {
    std::vector<Agent> all;
    WORD linkPort = 0, dasPort = 0;
    BenchStartAgentLink(kBench, &linkPort, &dasPort);
    Image();
    for (DWORD i = 0; i < kAgents; ++i) {
      Agent a;
      const std::string address = "127.0.3." + std::to_string(i + 1);
      qvpeer::TestAgentOptions options;
      options.bindAddress = address;
      options.keepFrames = false;
      options.keepCommands = false;
      a.link = std::make_unique<qvpeer::TestAgent>(options);
      if (!a.link->Connect(linkPort) || !a.link->WaitServerHello(5000)) BenchFail(kBench, "agent hello");
      VOK_AGENT_SERVER_INFO_def* node = BenchAgentNode(kBench, address.c_str());
      a.disks = std::make_unique<LeanDisks>(address, i == kAgents - 1);
      if (!a.disks->Connect(dasPort)) BenchFail(kBench, "data connection");
      a.number = static_cast<DWORD>(DAS_S_AddPhysicalDisk(0x1000 + i, AGI_S_GetAgentIDOfNode(node), nullptr));
      if (!a.number) BenchFail(kBench, "disk");
      all.push_back(std::move(a));
    }
    for (int t = 0; t < 5000 && ConnectionCount() < kAgents; ++t)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (ConnectionCount() < kAgents) BenchFail(kBench, "connections");
    return all;
  }();
  return agents;
}

// What one run measured: bytes, seconds, and the summed latency of its reads.
struct Figures {
  double bytes = 0, seconds = 0, latencySumUs = 0;
  size_t reads = 0, failed = 0;
  double MBps() const { return seconds > 0 ? bytes / seconds / 1e6 : 0; }
  double LatencyUs() const { return reads ? latencySumUs / static_cast<double>(reads) : 0; }
};

// One agent's reads through the channel, `depth` in flight; the poster is
// the caller's thread, the completions come on the channel's.
struct AgentReads {
  std::mutex lock;
  std::condition_variable changed;
  size_t inFlight = 0, done = 0, failed = 0;
  double latencySumUs = 0;
};

struct OneRead {
  AgentReads* owner;
  Clock::time_point posted;
  std::vector<BYTE> buffer;
};

void OnRead(DWORD status, void* argument) {
  auto* r = static_cast<OneRead*>(argument);
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - r->posted).count();
  AgentReads* a = r->owner;
  {
    std::lock_guard<std::mutex> g(a->lock);
    --a->inFlight;
    ++a->done;
    if (status) ++a->failed;
    a->latencySumUs += us;
  }
  a->changed.notify_one();
}

Figures ChannelRun(DWORD agents, size_t depth, size_t readsPerAgent) {
  std::vector<Agent>& all = TheAgents();
  std::vector<AgentReads> per(agents);
  std::vector<std::thread> posters;
  std::atomic<bool> postFailed{false};
  const auto start = Clock::now();
  for (DWORD i = 0; i < agents; ++i) {
    posters.emplace_back([&, i] {
      AgentReads& a = per[i];
      std::vector<OneRead> reads(depth);
      for (OneRead& r : reads) {
        r.owner = &a;
        r.buffer.resize(kBlock);
      }
      for (size_t n = 0; n < readsPerAgent; ++n) {
        {
          std::unique_lock<std::mutex> g(a.lock);
          a.changed.wait(g, [&] { return a.inFlight < depth; });
          ++a.inFlight;
        }
        // A slot comes back before the window passes it again.
        OneRead& r = reads[n % depth];
        r.posted = Clock::now();
        const QWORD sector = (n * kSectors) % (kImageSectors - kSectors);
        if (DAS_S_ReadBlock(all[i].number, sector, kSectors, r.buffer.data(), OnRead, &r) != 1) {
          postFailed = true;
          std::lock_guard<std::mutex> g(a.lock);
          --a.inFlight;
          break;
        }
      }
      std::unique_lock<std::mutex> g(a.lock);
      a.changed.wait(g, [&] { return a.inFlight == 0; });
    });
  }
  for (std::thread& t : posters) t.join();
  Figures f;
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (AgentReads& a : per) {
    f.reads += a.done;
    f.failed += a.failed;
    f.latencySumUs += a.latencySumUs;
  }
  if (postFailed) ++f.failed;
  f.bytes = static_cast<double>(f.reads) * kBlock;
  return f;
}

// Plain loop-back TCP: a listener whose connections the same serving loop
// answers, and one client thread per connection that keeps `depth` requests
// outstanding and reads each 24-byte head and its 16 KB.
class PlainServer {
 public:
  PlainServer() {
    m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    socklen_t length = sizeof a;
    if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(m_listener, 16) != 0 || getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &length) != 0)
      BenchFail(kBench, "plain listener");
    m_port = ntohs(a.sin_port);
  }
  ~PlainServer() { close(m_listener); }
  // A connected client socket, its server side served on a thread of its own.
  int Connect() {
    const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(m_port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (c < 0 || connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) BenchFail(kBench, "plain connect");
    const int s = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) BenchFail(kBench, "plain accept");
    int on = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    m_servers.emplace_back([s] {
      std::atomic<size_t> requests{0};
      Serve(s, false, &requests);
      close(s);
    });
    return c;
  }
  void JoinServers() {
    for (std::thread& t : m_servers) t.join();
    m_servers.clear();
  }

 private:
  int m_listener = -1;
  WORD m_port = 0;
  std::vector<std::thread> m_servers;
};

bool ReceiveAll(int fd, BYTE* p, size_t n) {
  while (n) {
    const ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

Figures PlainRun(DWORD connections, size_t depth, size_t readsPerConnection) {
  PlainServer server;
  std::vector<int> fds;
  for (DWORD i = 0; i < connections; ++i) fds.push_back(server.Connect());
  std::vector<Figures> per(connections);
  std::vector<std::thread> clients;
  const auto start = Clock::now();
  for (DWORD i = 0; i < connections; ++i) {
    clients.emplace_back([&, i] {
      const int fd = fds[i];
      std::vector<Clock::time_point> posted(depth);
      std::vector<BYTE> buffer(24 + kBlock);
      Figures& f = per[i];
      size_t sent = 0;
      auto request = [&](size_t n) {
        BYTE h[DAS_REQUEST_HEADER_SIZE];
        DAS_S_EncodeRequest(h, DAS_OPERATION_READ, static_cast<DWORD>(n), 0x1000,
                            kSectors, (n * kSectors) % (kImageSectors - kSectors));
        posted[n % depth] = Clock::now();
        return SendAll(fd, h, sizeof h);
      };
      while (sent < depth && sent < readsPerConnection)
        if (!request(sent++)) ++f.failed;
      for (size_t got = 0; got < readsPerConnection; ++got) {
        if (!ReceiveAll(fd, buffer.data(), 24) || !ReceiveAll(fd, buffer.data() + 24, LoadBe32(buffer.data() + 4))) {
          ++f.failed;
          break;
        }
        const DWORD id = LoadBe32(buffer.data() + 12);
        f.latencySumUs += std::chrono::duration<double, std::micro>(Clock::now() - posted[id % depth]).count();
        ++f.reads;
        if (sent < readsPerConnection && !request(sent++)) ++f.failed;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  Figures all;
  all.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (const Figures& f : per) {
    all.reads += f.reads;
    all.failed += f.failed;
    all.latencySumUs += f.latencySumUs;
  }
  all.bytes = static_cast<double>(all.reads) * kBlock;
  for (int fd : fds) {
    shutdown(fd, SHUT_RDWR);
    close(fd);
  }
  server.JoinServers();
  return all;
}

// Arguments: agents (and plain connections), reads outstanding per agent.
// Each iteration reads 64 MB per agent (8 MB with one outstanding) through
// the channel and then as many over plain TCP.
void BM_Reads16KBesidePlainTcp(benchmark::State& state) {
  TheAgents();
  const DWORD agents = static_cast<DWORD>(state.range(0));
  const size_t depth = static_cast<size_t>(state.range(1));
  const size_t reads = depth == 1 ? 512 : 4096;
  Figures channel, plain;
  for (auto _ : state) {
    const Figures c = ChannelRun(agents, depth, reads);
    const Figures p = PlainRun(agents, depth, reads);
    if (c.failed || p.failed) {
      state.SkipWithError("reads failed");
      return;
    }
    for (auto [sum, one] : {std::pair<Figures*, const Figures*>{&channel, &c}, {&plain, &p}}) {
      sum->bytes += one->bytes;
      sum->seconds += one->seconds;
      sum->latencySumUs += one->latencySumUs;
      sum->reads += one->reads;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(channel.bytes));
  state.counters["MBps"] = channel.MBps();
  state.counters["plain_MBps"] = plain.MBps();
  state.counters["MBps_ratio"] = plain.MBps() > 0 ? channel.MBps() / plain.MBps() : 0;
  state.counters["latency_us"] = channel.LatencyUs();
  state.counters["plain_latency_us"] = plain.LatencyUs();
  state.counters["latency_ratio"] = plain.LatencyUs() > 0 ? channel.LatencyUs() / plain.LatencyUs() : 0;
  fprintf(stderr,
          "disk channel, %u agent(s), %zu outstanding: %.0f MB/s beside plain TCP %.0f MB/s (ratio %.2f, target "
          ">= 0.5); latency %.1f us beside %.1f us (ratio %.2f, target <= 2)\n",
          agents, depth, channel.MBps(), plain.MBps(), state.counters["MBps_ratio"].value, channel.LatencyUs(),
          plain.LatencyUs(), state.counters["latency_ratio"].value);
}
BENCHMARK(BM_Reads16KBesidePlainTcp)
    ->Args({1, 1})
    ->Args({4, 1})
    ->Args({1, 32})
    ->Args({4, 32})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void Ignore(DWORD, void*) {}

// One reply (an empty piece, so the request stays pending) to the oldest of
// 1,000 pending reads: the pending list is searched newest first.
void BM_ReplyWith1000Pending(benchmark::State& state) {
  std::vector<Agent>& all = TheAgents();
  const Agent& silent = all[kAgents - 1];
  // Posted once: the benchmark may run this function more than once.
  static std::vector<BYTE> buffer(512);
  static const DWORD oldest = [&] {
    const DWORD first = DAS_dwStorageBlockInfomrationCounter;
    for (int i = 0; i < 1000; ++i)
      if (DAS_S_ReadBlock(silent.number, 0, 1, buffer.data(), Ignore, nullptr) != 1) BenchFail(kBench, "post");
    if (!silent.disks->WaitRequests(1000, 10000)) BenchFail(kBench, "requests not sent");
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
  TheAgents();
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
      if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) BenchFail(kBench, "socket");
      if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)
        BenchFail(kBench, "connect");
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
