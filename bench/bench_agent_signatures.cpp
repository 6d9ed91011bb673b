// Block signatures asked of an agent on loop-back: batches of twenty
// 16 KB blocks of a test agent's disk image go out as 0x7500, the agent
// reads each block and answers its CRC in a 0x7510, and the server hands the
// twenty entries to the job's data-mover queue (0x1515). Printed beside the
// same exchange over a bare loop-back TCP connection (the same request and
// reply sizes, the same reads and CRCs on the other side): entries per
// second of both and their ratio.
#include "BenchAgentDisk.h"
#include "BenchSnapshotServer.h"
#include "TestAgentDiscovery.h"
#include "TestAgentDiskChannel.h"
#include "TestAgentScripts.h"
#include "agents/AGI.h"
#include "agents/AgiScripts.h"
#include "datamover/DM.h"
#include "datamover/DmPost.h"
#include "jobs/JOB.h"
#include "manager/MGR.h"

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr QWORD kDiskSectors = 131072;  // 64 MiB
constexpr DWORD kAgentDisk = 0x5e0000d1;
constexpr const char* kAddress = "127.0.4.3";
constexpr DWORD kJob = 77;
constexpr int kBatches = 100;  // in flight at once
std::string g_root, g_location, g_image;
DWORD g_agentId = 0;

struct TestAgentParts {
  std::unique_ptr<qvpeer::DiskChannelAgent> disks;
  std::unique_ptr<qvpeer::TestAgent> link;
  std::unique_ptr<qvpeer::DiscoveryResponder> discovery;
  std::unique_ptr<qvpeer::SignatureResponder> signatures;
} g_agent;

bool Started() {
  static bool ok = [] {
    if (!BENCH_StartSnapshotServer("bench_agent_signatures_", &g_root, &g_location, false)) return false;
    g_image = g_root + "/agentdisk.img";
    // Every 4 KB of the image names its own number.
    if (FILE* f = fopen(g_image.c_str(), "wb")) {
      std::vector<uint32_t> page(1024);
      for (QWORD n = 0; n < kDiskSectors / 8; ++n) {
        for (size_t i = 0; i < page.size(); ++i) page[i] = uint32_t(n * 1024 + i);
        fwrite(page.data(), 4, page.size(), f);
      }
      fclose(f);
    } else {
      return false;
    }
    WORD linkPort = 0, dasPort = 0;
    if (!BENCH_StartAgentInterface(&linkPort, &dasPort)) return false;
    const qvpeer::DiscoveryProfile profile = BENCH_OneDiskProfile("signer", kAddress, kAgentDisk, kDiskSectors);
    g_agent.disks = BENCH_TestAgentDisks(kAddress);
    g_agent.disks->AddDisk(kAgentDisk, g_image);
    g_agent.link = BENCH_TestAgentLink(kAddress);
    g_agent.discovery = std::make_unique<qvpeer::DiscoveryResponder>(*g_agent.link, profile);
    g_agent.signatures = std::make_unique<qvpeer::SignatureResponder>(*g_agent.link, *g_agent.disks);
    if (!BENCH_ConnectTestAgent(*g_agent.link, *g_agent.disks, kAddress, linkPort, dasPort, &g_agentId)) return false;
    // The engine's queue without its thread: the replies wait there to be counted.
    if (!DM_S_Init()) return false;
    DM_S_Stop();
    JOB_RECORD_def* j = JOB_S_AllocateJOBMemory();
    if (!j) return false;
    j->Id = kJob;
    j->eType = JOB_TYPE_SNAPSHOT;
    j->eState = JOB_STATE_RUNNING;
    if (!BENCH_AddJobAgent(j, g_agentId)) return false;
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    JOB_S_InsertActiveJob(j);
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    atexit([] {
      g_agent.link.reset();
      g_agent.signatures.reset();
      BENCH_StopAgentInterface();
      BENCH_StopSnapshotServer();
      BENCH_Sh("rm -rf '" + g_root + "'");
    });
    return true;
  }();
  return ok;
}

// Batch b's twenty blocks, one extent each, spread over the disk.
void FillBatch(int b, AGI_SIGNATURE_REQUEST_ENTRY_def* e) {
  for (int i = 0; i < AGI_SIGNATURE_ENTRIES; ++i) {
    const DWORD block = static_cast<DWORD>((b * AGI_SIGNATURE_ENTRIES + i) % (kDiskSectors / 32 - 1));
    e[i] = {};
    e[i].dwBlock = block;
    e[i].dwDiskSignature = kAgentDisk;
    e[i].qwStart = QWORD(block) * 32;
    e[i].qwSectors = 32;
  }
}

size_t Replies() {
  size_t n = 0;
  for (const DM_POSTED_MESSAGE_def& m : DM_S_GetPostedMessages())
    n += m.dwCommand == DM_EXECUTION_JOB_AGENT_CALC_BLOCKS_SIGNATURES_REPLY;
  return n;
}

// The server's path: kBatches batches out, their replies in the queue; seconds.
double ServerRound() {
  DM_S_ClearPostedMessages();
  const auto start = std::chrono::steady_clock::now();
  AGI_SIGNATURE_REQUEST_ENTRY_def entries[AGI_SIGNATURE_ENTRIES];
  for (int b = 0; b < kBatches; ++b) {
    FillBatch(b, entries);
    if (!AGI_S_SendCalcBlocksSignature(g_agentId, kJob, entries)) BenchFail("bench_agent_signatures", "send");
  }
  for (int t = 0; Replies() < size_t(kBatches); ++t) {
    if (t > 60000) BenchFail("bench_agent_signatures", "replies");
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool ReadAll(int fd, void* p, size_t n) {
  for (size_t at = 0; at < n;) {
    const ssize_t r = read(fd, static_cast<char*>(p) + at, n - at);
    if (r <= 0) return false;
    at += size_t(r);
  }
  return true;
}
bool WriteAll(int fd, const void* p, size_t n) {
  for (size_t at = 0; at < n;) {
    const ssize_t r = write(fd, static_cast<const char*>(p) + at, n - at);
    if (r <= 0) return false;
    at += size_t(r);
  }
  return true;
}

// The same exchange over a bare loop-back TCP connection: a request of a
// command record and 888 bytes, twenty reads and CRCs, a reply of a record
// and 268 bytes; seconds.
double LoopbackRound() {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = BenchAddress("127.0.0.1");
  socklen_t length = sizeof a;
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) || listen(listener, 1) ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length))
    BenchFail("bench_agent_signatures", "loop-back listener");
  std::thread peer([listener] {
    const int fd = accept(listener, nullptr, nullptr);
    const int image = open(g_image.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<uint8_t> request(794 + 888), reply(794 + 268), block(16384);
    for (int b = 0; b < kBatches && ReadAll(fd, request.data(), request.size()); ++b) {
      for (int i = 0; i < AGI_SIGNATURE_ENTRIES; ++i) {
        const off_t at = off_t((b * AGI_SIGNATURE_ENTRIES + i) % (kDiskSectors / 32 - 1)) * 16384;
        if (pread(image, block.data(), block.size(), at) != ssize_t(block.size())) break;
        const uint32_t crc = qvpeer::LinkCrc(block.data(), block.size());
        memcpy(&reply[794 + 8 + 13 * i + 4], &crc, 4);
      }
      if (!WriteAll(fd, reply.data(), reply.size())) break;
    }
    close(image);
    close(fd);
  });
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a)) BenchFail("bench_agent_signatures", "connect");
  const auto start = std::chrono::steady_clock::now();
  std::vector<uint8_t> request(794 + 888, 1), reply(794 + 268);
  std::thread writer([&] {
    for (int b = 0; b < kBatches; ++b) WriteAll(fd, request.data(), request.size());
  });
  for (int b = 0; b < kBatches; ++b)
    if (!ReadAll(fd, reply.data(), reply.size())) BenchFail("bench_agent_signatures", "loop-back reply");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  writer.join();
  close(fd);
  peer.join();
  close(listener);
  return seconds;
}

void BM_SignatureEntries(benchmark::State& state) {
  if (!Started()) {
    state.SkipWithError("the server or the test agent did not start");
    return;
  }
  double server = 0, loopback = 0;
  for (auto _ : state) {
    server += ServerRound();
    loopback += LoopbackRound();
  }
  const double entries = double(state.iterations()) * kBatches * AGI_SIGNATURE_ENTRIES;
  state.counters["entries_per_s"] = entries / server;
  state.counters["loopback_entries_per_s"] = entries / loopback;
  state.counters["ratio_to_loopback"] = loopback / server;
}
BENCHMARK(BM_SignatureEntries)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
