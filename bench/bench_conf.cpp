// The configuration engine on a 1 MB file: changing a value near its head
// (the whole file is written anew beside it, flushed to disk and renamed over
// it) and reading a value near its end that the value
// cache does not hold (the whole file is searched).
#include "BenchConfRoot.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

constexpr size_t kFileSize = 1 << 20;

// A private root with a 1 MB configuration file: "[Head]" first, then
// sections of ten keys, then "[Tail]".
const std::string& ConfFile() {
  static std::string path = [] {
    std::string p = BENCH_StartConfModules() + "/big_conf.txt";
    int h = CONF_S_OpenFile(p.c_str(), CONF_OPEN_ALWAYS, 1);
    if (h == -1) abort();
    CONF_S_WriteString(h, "Head", "K", "1");
    CONF_S_CloseFile(h);
    std::ofstream out(p, std::ios::binary | std::ios::app);
    std::string text;
    for (int s = 0; text.size() < kFileSize - 64; ++s) {
      text += "\n[Section " + std::to_string(s) + "]\n";
      for (int k = 0; k < 10; ++k) text += "Key " + std::to_string(k) + "\t=\tvalue of some forty bytes in length....\n";
    }
    text += "\n[Tail]\nK\t=\tend\n";
    out << text;
    return p;
  }();
  return path;
}

void BM_ChangeValueNearHead(benchmark::State& state) {
  const std::string& path = ConfFile();
  int h = CONF_S_OpenFile(path.c_str(), CONF_OPEN_EXISTING, 1);
  bool longer = false;
  for (auto _ : state) {
    // A value of another length leaves its line and goes first in its section.
    longer = !longer;
    if (!CONF_S_WriteString(h, "Head", "K", longer ? "22" : "1")) state.SkipWithError("write failed");
  }
  CONF_S_CloseFile(h);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
}
BENCHMARK(BM_ChangeValueNearHead)->Unit(benchmark::kMillisecond);

void BM_ReadUncachedValueNearEnd(benchmark::State& state) {
  const std::string& path = ConfFile();
  char value[64];
  int64_t stamp = 1000000000;
  for (auto _ : state) {
    state.PauseTiming();
    // Another modification time: the engine takes the file as changed by
    // someone else and drops what it cached of it.
    struct timespec ts[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(++stamp), 0}};
    utimensat(AT_FDCWD, path.c_str(), ts, 0);
    state.ResumeTiming();
    int h = CONF_S_OpenFile(path.c_str(), CONF_OPEN_EXISTING, 1);
    DWORD len = sizeof value;
    if (CONF_S_ReadString(h, "Tail", "K", value, &len) != 1) state.SkipWithError("read failed");
    CONF_S_CloseFile(h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
}
BENCHMARK(BM_ReadUncachedValueNearEnd)->Unit(benchmark::kMillisecond);

void BM_ReadCachedValueNearEnd(benchmark::State& state) {
  const std::string& path = ConfFile();
  char value[64];
  int h = CONF_S_OpenFile(path.c_str(), CONF_OPEN_EXISTING, 1);
  for (auto _ : state) {
    DWORD len = sizeof value;
    if (CONF_S_ReadString(h, "Tail", "K", value, &len) != 1) state.SkipWithError("read failed");
  }
  CONF_S_CloseFile(h);
}
BENCHMARK(BM_ReadCachedValueNearEnd)->Unit(benchmark::kMicrosecond);

}  // namespace
