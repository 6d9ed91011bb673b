// The configuration editing session through the administrative test client
// on loop-back: a writing session on a "conf.txt" of 1 MB (open, 100 string
// writes, commit), and a 50 MB file uploaded in chunks of 24,000 bytes and
// downloaded in chunks of 1 MB (bytes per second).
#include "AdminClient.h"
#include "BenchLoopback.h"
#include "BenchConfRoot.h"
#include "admin/KzCli.h"
#include "foundation/MsgQPriority.h"
#include "foundation/RepFSI.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cstdio>
#include <string>

namespace {

constexpr size_t kMB = 1048576;
constexpr size_t kUploadChunk = 24000;
// 52,428,800 bytes: 2,185 upload chunks, the last of 12,800 bytes, or 50 download chunks of equal
// size.
constexpr size_t kTransfer = 50 * kMB;

// The links, started once in a root of their own, with a 1 MB "conf.txt".
WORD ThePort() {
  // The initialiser runs once, so all the benchmarks here share one pair of links and one
  // configuration file.
  static WORD port = [] {
    BENCH_StartConfModules();
    if (MSGQPRIORITY_S_Init() != 1) abort();
    // These states are set by hand, as only part of the service is started here, and before the
    // links can take a command.
    GEN_flInitializationStageCompleted = 1;
    MGR_flConfigurationInitialized = 1;
    REPLIB_MGR_eRepositoryStatus = 1;
    KZ_AGENT_sSettings = {BENCH_Loopback(), 0, 0, 0};
    KZ_CLI_sLinkSettings = {BENCH_Loopback(), 0, 0, 100};
    if (KZ_CLI_S_Init() != 1 || KZ_AGENT_S_Init() != 1) abort();
    std::string text = "[Jobs information]\nJobs list\t@\n";
    // Stops at the first whole section that reaches 1 MB. A section takes about 97 bytes, which
    // gives more than 10,000 of them.
    for (int i = 0; text.size() < kMB; ++i)
      text += "[JOB-" + std::to_string(i) + "]\nJob Name\t=\tschedule " + std::to_string(i) +
              "\nJob Parameters\t=\tparameters of a schedule that fill the line\n";
    FILE* f = fopen(szKZCLIConf, "wb");
    if (!f || fwrite(text.data(), 1, text.size(), f) != text.size()) abort();
    fclose(f);
    return KZ_AGENT_S_GetListenPort();
  }();
  return port;
}

// A client whose session may configure (as after a logon with that right).
bool Connect(qvpeer::GuiClient& c) {
  if (!c.Connect(ThePort())) return false;
  // Tries for about a second, 500 times 2 ms, until the server accepts the logon for this
  // connection, which it is given by address and local port in network byte order.
  for (int i = 0; i < 500; ++i) {
    if (KZ_AGENT_S_SetJavaClientLogon(BENCH_Loopback(), htons(c.LocalPort()), nullptr, 1)) return true;
    usleep(2000);
  }
  return false;
}

// Returns the reply's integer, or -1000 when no reply came, so a caller's test for 1 catches a
// lost link and a refused command alike.
int Cmd(qvpeer::GuiClient& c, uint32_t code, const std::string& s1, const std::string& s2, const std::string& s3,
        int integer) {
  qvpeer::AdminRecord r;
  return c.Command(code, &r, s1, s2, s3, integer, 30000) ? r.integer : -1000;
}

void BM_WritingSessionOn1MB(benchmark::State& state) {
  qvpeer::GuiClient c;
  if (!Connect(c)) return state.SkipWithError("connect");
  for (auto _ : state) {
    bool ok = Cmd(c, 0x100, "", "", "", 1) == 1;
    // The step of 37 spreads the writes over the sections JOB-0 to JOB-3663, all present in the
    // file; the first failure ends the loop.
    for (int i = 0; ok && i < 100; ++i)
      ok = Cmd(c, 0x201, "JOB-" + std::to_string(i * 37), "Job Parameters", "value " + std::to_string(i), 0) == 1;
    // The call stands left of the &&, so the commit is sent even after a failed write, and the
    // failure is still reported.
    ok = Cmd(c, 0x101, "", "", "", 0) == 1 && ok;
    if (!ok) return state.SkipWithError("session failed");
  }
}
// Real time is measured because the work is done by the server's threads, which this thread's CPU
// time leaves out.
BENCHMARK(BM_WritingSessionOn1MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChunkedUpload50MB(benchmark::State& state) {
  qvpeer::GuiClient c;
  if (!Connect(c)) return state.SkipWithError("connect");
  const std::string chunk(kUploadChunk, 'u');
  for (auto _ : state) {
    for (size_t from = 0; from < kTransfer; from += kUploadChunk) {
      const size_t to = std::min(kTransfer, from + kUploadChunk);
      // 0 marks the first chunk, 2 the last and 1 those between. "To" is exclusive: the first
      // range is 0 to 24000 and the next begins at 24000.
      const int loc = from == 0 ? 0 : (to == kTransfer ? 2 : 1);
      const std::string range = "File: bench.bin From: " + std::to_string(from) + " To: " + std::to_string(to) +
                               " ChunkLoc: " + std::to_string(loc) + " FileLoc: " + std::to_string(loc);
      // Only the last chunk is cut, to the 12,800 bytes left.
      if (Cmd(c, 0x534, range, "", chunk.substr(0, to - from), 0) != 1) return state.SkipWithError("upload failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
}
BENCHMARK(BM_ChunkedUpload50MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// Reads the "bench.bin" that BM_ChunkedUpload50MB leaves on the server, so a filter that picks
// this benchmark alone finds no such file in the new root.
void BM_ChunkedDownload50MB(benchmark::State& state) {
  qvpeer::GuiClient c;
  if (!Connect(c)) return state.SkipWithError("connect");
  qvpeer::SetDataReply(0x531, true);
  for (auto _ : state) {
    size_t got = 0;
    for (size_t from = 0; from < kTransfer; from += kMB) {
      const int loc = from == 0 ? 0 : (from + kMB >= kTransfer ? 2 : 1);
      const std::string range = "File: bench.bin From: " + std::to_string(from) + " To: " +
                               std::to_string(from + kMB) + " ChunkLoc: " + std::to_string(loc) +
                               " FileLoc: " + std::to_string(loc);
      qvpeer::AdminReply reply;
      if (!c.Exchange(0x531, &reply, range, "", "", 0, 30000)) return state.SkipWithError("download failed");
      got += reply.data.size();
    }
    if (got != kTransfer) return state.SkipWithError("short download (run the upload first)");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
}
BENCHMARK(BM_ChunkedDownload50MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
