// Writing a whole-disk restore's layout of 20 partitions (three primaries and
// an extended chain of 17 logical partitions): to an own image disk, and to
// a test agent's disk over the disk data channel on loop-back.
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
#include "platform/Root.h"
#include "service/Init.h"
#include "volumes/FSWindows.h"
#include "volumes/VM.h"
#include "volumes/VMDB.h"
#include "volumes/VMLayout.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace {

constexpr DWORD kOwnSignature = 0x0B0B0001, kAgentSignature = 0x0B0B0002;
constexpr QWORD kSectors = 1u << 21;  // 1 GiB, sparse

void Fail(const char* what) {
  fprintf(stderr, "bench_disk_layout: %s\n", what);
  abort();
}

std::string Layout() {
  std::string text = "B[07][63]20000";
  for (int i = 1; i < 20; ++i) text += " [83][0]20000";
  return text;
}

void AddDisk(DWORD number, DWORD signature) {
  VMDB_PHYSICAL_DISK* pd = VMDB_AddPhysicalDisk();
  if (!pd) Fail("volume database");
  pd->uiPhysicalDiskNumber = number;
  pd->dwDiskSignature = pd->dwUniqueDiskSignature = signature;
  pd->qwSize = kSectors;
  pd->flValid = 1;
  pd->dwTracksPerCylinder = 255;
  pd->dwSectorsPerTrack = 63;
}

struct World {
  std::string folder;
  std::unique_ptr<qvpeer::TestAgent> link;
  std::unique_ptr<qvpeer::DiskChannelAgent> disks;
};

// A root with image disk 1, and a test agent whose disk is served over its
// data connection; both known to the volume database.
World& TheWorld() {
  static World w = [] {
    World w;
    w.folder = BENCH_MakeTempFolder("qvbench-layout-");
    if (w.folder.empty()) Fail("folder");
    if (!PLAT_S_SetRoot(w.folder.c_str())) Fail("root");
    mkdir((w.folder + "/disks").c_str(), 0755);
    for (const std::string& image : {w.folder + "/disks/PHYSICALDRIVE1", w.folder + "/agentdisk"}) {
      std::ofstream{image};
      if (truncate(image.c_str(), static_cast<off_t>(kSectors * 512)) != 0) Fail("image");
    }
    WORD linkPort = 0, dasPort = 0;
    BenchStartAgentLink("bench_disk_layout", &linkPort, &dasPort);
    if (VM_S_Init() != 1 || FSWINDOWS_S_Init() != 1) Fail("volume manager");
    qvpeer::TestAgentOptions options;
    options.bindAddress = "127.0.4.1";
    options.keepFrames = false;
    options.keepCommands = false;
    w.link = std::make_unique<qvpeer::TestAgent>(options);
    if (!w.link->Connect(linkPort) || !w.link->WaitServerHello(5000)) Fail("agent hello");
    VOK_AGENT_SERVER_INFO_def* node = BenchAgentNode("bench_disk_layout", "127.0.4.1");
    qvpeer::DiskChannelOptions diskOptions;
    diskOptions.bindAddress = "127.0.4.1";
    w.disks = std::make_unique<qvpeer::DiskChannelAgent>(diskOptions);
    w.disks->AddDisk(kAgentSignature, w.folder + "/agentdisk");
    if (!w.disks->Connect(dasPort)) Fail("data connection");
    const DWORD number = static_cast<DWORD>(DAS_S_AddPhysicalDisk(kAgentSignature, AGI_S_GetAgentIDOfNode(node), nullptr));
    if (!number) Fail("agent disk");
    AddDisk(1, kOwnSignature);
    AddDisk(number, kAgentSignature);
    static std::string s_folder;
    s_folder = w.folder;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(s_folder, ec);
    });
    return w;
  }();
  return w;
}

void Write(benchmark::State& state, DWORD signature) {
  TheWorld();
  const std::string layout = Layout();
  for (auto _ : state) {
    DWORD mbr = 0x11223344;
    if (VM_S_CreateDiskLayout(signature, layout.c_str(), &mbr) != 1) {
      state.SkipWithError("layout not written");
      return;
    }
  }
}

void BM_LayoutOnImageDisk(benchmark::State& state) { Write(state, kOwnSignature); }
void BM_LayoutOnAgentDisk(benchmark::State& state) { Write(state, kAgentSignature); }

}  // namespace

BENCHMARK(BM_LayoutOnImageDisk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LayoutOnAgentDisk)->Unit(benchmark::kMillisecond);
