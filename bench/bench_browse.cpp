// Browse reads over the command-line link: a file of 50 MB (QV_BENCH_BROWSE_FILE_MB
// megabytes unless set) in a snapshot stored in the repository and
// catalogued by the NTFS reader, as the NTFS end-to-end tests store theirs,
// opened by the command-line test client (0x703) and read whole in data
// replies of 1,048,576 bytes (0x704) over loop-back; printed beside
// sleuthkit's icat reading the same file from the image in the same run
// (ratio: the link's rate over icat's). The client's session is marked as
// logged on directly (the logon itself is not measured). Skips when mkntfs,
// ntfscp, fls or icat is missing. On the shared development machine (load
// about 20-35): 21-22 MB/s beside icat 130 MB/s (ratio 0.16); the link's own
// 1 MiB data reply (bench_admin_links, BM_DataReplyCommandLine) runs at
// 18 MB/s there, so the command-line link's chunked sending bounds the rate,
// not file-level access.
#include "AdminClient.h"
#include "BenchLoopback.h"
#include "BenchNtfsSnapshot.h"

#include "admin/KzCli.h"
#include "admin/KzCliBrowse.h"

#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace {

constexpr QWORD kChunk = 1048576;
const char* const kClientAddress = "127.0.4.7";

std::string Qword(QWORD v) {
  char text[32];
  Put_Qword_To_String(text, sizeof text, static_cast<DWORD>(v), static_cast<DWORD>(v >> 32));
  return text;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The snapshot, the links and a client whose session is logged on, made once.
struct Environment {
  SnapshotFile snapshot;
  std::unique_ptr<qvpeer::CliClient> client;
  std::mutex lock;
  std::condition_variable grown;  // received grew
  uint64_t sum = 0, want = 0;  // every 4,096th byte of the data replies, and of the source; under lock
  QWORD received = 0;          // bytes of the data replies; under lock
  QWORD size = 0;
  std::string why;

  explicit Environment(QWORD bytes) : size(bytes) {
    why = snapshot.Make(bytes);
    if (!why.empty()) return;
    want = snapshot.SourceSum();
    GEN_flInitializationStageCompleted = 1;
    MGR_flConfigurationInitialized = 1;
    KZ_AGENT_sSettings = {BENCH_Loopback(), 0, 0, 0};
    KZ_CLI_sLinkSettings = {BENCH_Loopback(), 0, 0, 100};
    if (KZ_CLI_S_Init() != 1 || KZ_AGENT_S_Init() != 1) {
      why = "the administrative links did not start";
      return;
    }
    client = std::make_unique<qvpeer::CliClient>(kClientAddress);
    client->Agent().AddChunkHandler([this](uint32_t, uint32_t, const qvpeer::Bytes& data) {
      std::lock_guard<std::mutex> g(lock);
      for (size_t i = 0; i < data.size(); ++i)
        if ((received + i) % 4096 == 0) sum += data[i];
      received += data.size();
      grown.notify_all();
    });
    if (!client->Connect(KZ_CLI_S_GetListenPort(5000)) || !LogOn()) why = "the client could not log on";
  }
  ~Environment() {
    client.reset();
    KZ_AGENT_S_Stop();
  }
  // Marks the client's session (found by its address) as logged on.
  bool LogOn() {
    in_addr a{};
    inet_pton(AF_INET, kClientAddress, &a);
    for (int i = 0; i < 500; ++i) {
      WORD port = 0;
      M_SemaphoreTake(KZ_AGENT_hJavaClientInfoProtectionSemaphore);
      for (LIST_ENTRY* e = KZ_AGENT_sJavaClientInfoList.Flink; e != &KZ_AGENT_sJavaClientInfoList; e = e->Flink) {
        const JavaClientInfo* s = CONTAINING_RECORD(e, JavaClientInfo, sListEntry);
        if (s->dwIPAddress == a.s_addr) port = s->wPort;
      }
      M_SemaphoreGive(KZ_AGENT_hJavaClientInfoProtectionSemaphore);
      if (port && KZ_AGENT_S_SetJavaClientLogon(a.s_addr, port, nullptr, 0)) return true;
      usleep(2000);
    }
    return false;
  }
  // Opens the file and reads it whole in data replies; the seconds taken, or
  // -1 when a reply is missing or its bytes differ from the source's.
  double ReadWhole() {
    const auto t0 = std::chrono::steady_clock::now();
    qvpeer::AdminRecord r;
    const std::string path = "\\SRV1\\Daily\\C_\\current_image\\big.bin";
    if (!client->Command(0x703, &r, path) || !r.integer || r.s[2] != Qword(size)) return -1;
    const int32_t handle = r.integer;
    {
      std::lock_guard<std::mutex> g(lock);
      sum = received = 0;
    }
    for (QWORD at = 0; at < size; at += kChunk) {
      const QWORD until = std::min(at + kChunk, size);
      if (!client->Agent().SendCommand(qvpeer::AdminRequest(0x704, Qword(at), Qword(kChunk), "", handle))) return -1;
      std::unique_lock<std::mutex> l(lock);
      if (!grown.wait_for(l, std::chrono::seconds(60), [&] { return received >= until; })) return -1;
    }
    const double seconds = Seconds(t0);
    std::lock_guard<std::mutex> g(lock);
    return received == size && sum == want ? seconds : -1;
  }
};

void BM_BrowseReadBesideIcat(benchmark::State& state) {
  for (const char* tool : {"mkntfs", "ntfscp", "fls", "icat"})
    if (!HaveTool(tool)) {
      state.SkipWithError((std::string(tool) + " is not installed").c_str());
      return;
    }
  QWORD megabytes = 50;
  if (const char* v = getenv("QV_BENCH_BROWSE_FILE_MB")) megabytes = std::max<QWORD>(1, strtoull(v, nullptr, 10));
  static Environment env(megabytes * 1000000);
  if (!env.why.empty()) {
    state.SkipWithError(env.why.c_str());
    return;
  }
  const std::string address = env.snapshot.Address();
  double browse = 0, icat = 0;
  for (auto _ : state) {
    const double seconds = env.ReadWhole();
    if (seconds < 0) {
      state.SkipWithError("a chunk was missing or its bytes differed");
      return;
    }
    browse += seconds;
    state.SetIterationTime(seconds);
    const auto t0 = std::chrono::steady_clock::now();
    if (address.empty() || Sh("icat " + env.snapshot.image + " " + address + " > /dev/null") != 0) {
      state.SkipWithError("icat failed");
      return;
    }
    icat += Seconds(t0);
  }
  const double mb = static_cast<double>(env.size) / 1e6 * static_cast<double>(state.iterations());
  state.counters["file_MB"] = static_cast<double>(env.size) / 1e6;
  state.counters["browse_MBps"] = mb / browse;
  state.counters["icat_MBps"] = mb / icat;
  state.counters["ratio"] = icat / browse;
}
BENCHMARK(BM_BrowseReadBesideIcat)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
