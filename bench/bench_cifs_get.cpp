// The CIFS server's read speed: megabytes per second of `smbclient get` of a
// 1 GiB file (sparse-backed, so the disk is not what is measured), beside
// Samba's smbd serving the same file from disk over SMB1 on a port of its
// own, in one run, with the ratio; once with one client and once with four
// parallel gets. smbclient writes to /dev/null.
#include "BenchTemp.h"
#include "../tests/common/LoopbackPorts.h"
#include "../tests/common/MemSmbFs.h"
#include "catalog/cifs/UsrCifs.h"
#include "service/WinUtilsCards.h"
#include "platform/Process.h"
#include "platform/mlWin.h"
#include "service/Init.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

// Two servers offer the same folder on the loopback address, one inside this process and one a
// child smbd, and the same client program reads the same file from each. A single Servers object
// starts both on first use and is shared by the two benchmarks until the program exits. Each
// timing covers whole smbclient runs, so starting the client and connecting count as well as the
// transfer. Start failures are left in the object as a zero port or a reason text, and a failed
// get comes back as a negative time; GetBeside turns each of these into a skipped benchmark.
constexpr double kFileMiB = 1024.0;

// The "e" in the mode closes the descriptor on exec, so the programs spawned later do not inherit
// it.
void WriteText(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "we");
  if (!f) return;
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

// Both servers, started once for the program.
struct Servers {
  // An empty reason means no trouble with smbd was recorded. When the folder cannot be made the
  // constructor returns early with the reason still empty, and the port left at 0 is what shows
  // the failure.
  std::string dir, conf, why;
  int ours = 0, smbdPort = 0;
  HANDLE smbd = nullptr;

  Servers() {
    dir = BENCH_MakeTempFolder("qv_bench_cifs_");
    if (dir.empty()) return;
    memfs::Build(dir);  // also makes dir/huge.bin, 1 GiB sparse
    WinUtils_sCifsAdapter.dwIPAddress = htonl(INADDR_LOOPBACK);
    WinUtils_sCifsAdapter.dwSubnetMask = htonl(0xFF000000u);
    // Port 0 lets the system pick free ports; the one chosen is read back below once the server is
    // up.
    SMB_sPorts = {0, 0, 0};
    GEN_flInitializationStageCompleted = 1;
    auto fs = memfs::Callbacks();
    CIFS_S_SetServiceHooks(&fs, nullptr, memfs::TestLogon);
    // The adapter, ports, stage flag and hooks are all set before this call starts the server.
    usrCifsInit();
    // Waits at most 500 * 10 ms = 5 seconds.
    for (int i = 0; i < 500 && CIFS_S_SmbThreadState() != 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ours = nb_GetSockPortFromDB(MTM_sock_fd);
    conf = dir + "/client.conf";
    WriteText(conf, "[global]\n  client min protocol = NT1\n");
    StartSmbd();
  }
  // Both servers are stopped before the folder is removed, since it holds the served file and
  // smbd's working folders.
  ~Servers() {
    if (smbd) {
      TerminateProcess(smbd, 15);
      WaitForSingleObject(smbd, 5000);
      CloseHandle(smbd);
    }
    CIFS_S_Stop();
    if (!dir.empty()) {
      std::string cmd = "rm -rf '" + dir + "'";
      if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
  }

  // The smbd runs on a configuration of its own, with its lock, state, cache and other folders
  // inside the temporary folder, so it does not use those of an installed Samba service.
  void StartSmbd() {
    std::string bin = Program("smbd");
    if (bin.empty()) {
      why = "smbd is not installed";
      return;
    }
    smbdPort = FreePort();
    for (const char* sub : {"/lock", "/state", "/cache", "/pid", "/private", "/ncalrpc"})
      mkdir((dir + sub).c_str(), 0755);
    // Guests are mapped to the user running the benchmark, so an smbd without root rights has no
    // need to switch to another account.
    const char* user = getenv("USER") ? getenv("USER") : "root";
    std::string c = dir + "/smbd.conf";
    WriteText(c, "[global]\n  server role = standalone server\n  smb ports = " + std::to_string(smbdPort) +
                     "\n  bind interfaces only = yes\n  interfaces = lo\n  disable netbios = yes\n"
                     "  server min protocol = NT1\n  map to guest = bad user\n  guest account = " +
                     user + "\n  lock directory = " + dir + "/lock\n  state directory = " + dir +
                     "/state\n  cache directory = " + dir + "/cache\n  pid directory = " + dir +
                     "/pid\n  private dir = " + dir + "/private\n  ncalrpc dir = " + dir +
                     "/ncalrpc\n  log file = " + dir + "/smbd.log\n  load printers = no\n"
                     "  printcap name = /dev/null\n  disable spoolss = yes\n"
                     "[simple]\n  path = " + dir + "\n  read only = yes\n  guest ok = yes\n");
    int fd = open((dir + "/smbd.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int fds[3] = {-1, fd, fd};
    // In the foreground smbd stays the spawned process; as a daemon it would fork away, and the
    // handle used to stop it would belong to a process already gone.
    smbd = PROC_S_Spawn({bin, "--foreground", "--no-process-group", "--debug-stdout", "-s", c}, nullptr, nullptr,
                        fds, true, nullptr);
    close(fd);
    for (int i = 0; i < 200 && smbd && !Listening(smbdPort); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Reached after up to 200 * 50 ms = 10 seconds; covers both a failed spawn and an smbd that
    // never listened.
    if (!smbd || !Listening(smbdPort)) why = "smbd did not start";
  }

  // One smbclient get of huge.bin to /dev/null; true when it succeeded.
  bool Get(int port, bool guest) const {
    // Both servers are read with the same SMB1 options. Signing is off, so no time goes into
    // signing messages.
    std::vector<std::string> argv = {Program("smbclient"), "//127.0.0.1/simple", "-p", std::to_string(port),
                                     "-m", "NT1", "--option=client ntlmv2 auth=no",
                                     "--option=client ipc signing=no", "-s", conf, "-c", "get huge.bin /dev/null"};
    // The guest run needs -N, as smbclient would otherwise ask for a password.
    if (guest) {
      argv.push_back("-N");
    } else {
      argv.push_back("-U");
      argv.push_back("test%pw");
    }
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    int fds[3] = {-1, null, null};
    HANDLE h = PROC_S_Spawn(argv, nullptr, nullptr, fds, false, nullptr);
    close(null);
    if (!h) return false;
    // Starts as a failure code, so an exit code that cannot be read does not pass for success. A
    // client still running after ten minutes is ended and also counts as failed.
    DWORD code = 99;
    if (WaitForSingleObject(h, 600000) != WAIT_OBJECT_0) TerminateProcess(h, 9);
    GetExitCodeProcess(h, &code);
    CloseHandle(h);
    return code == 0;
  }

  // Seconds for n parallel gets from a server; negative when one failed.
  double Time(int port, bool guest, int n) const {
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    // Ints and not bools: each thread writes its own element, while the packed bits of a
    // vector<bool> would share bytes between threads.
    std::vector<int> ok(n, 0);
    for (int i = 0; i < n; ++i) threads.emplace_back([&, i] { ok[i] = Get(port, guest) ? 1 : 0; });
    for (auto& t : threads) t.join();
    for (int v : ok)
      if (!v) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
};

Servers& TheServers() {
  static Servers s;
  return s;
}

void GetBeside(benchmark::State& state, int parallel) {
  Servers& s = TheServers();
  if (!s.ours) return state.SkipWithError("the CIFS server did not start");
  if (!s.why.empty()) return state.SkipWithError(s.why.c_str());
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    // The servers are timed one after the other, so they do not compete for the processor.
    double a = s.Time(s.ours, false, parallel);
    double b = s.Time(s.smbdPort, true, parallel);
    if (a <= 0 || b <= 0) return state.SkipWithError("a get failed");
    ours += a;
    theirs += b;
  }
  // Four parallel gets in one pass make 1024 * 4 * 1 = 4096 MiB; done in 2 seconds, that is 2048
  // per second.
  double mib = kFileMiB * parallel * static_cast<double>(state.iterations());
  state.counters["quorvane_MBps"] = mib / ours;
  state.counters["smbd_MBps"] = mib / theirs;
  // Above 1 this process's server is the faster. With 2 seconds here against 1 for smbd it is 0.5.
  state.counters["ratio"] = (mib / ours) / (mib / theirs);
}

void BM_CifsGet1GiB(benchmark::State& state) { GetBeside(state, 1); }
void BM_CifsGet1GiBFourParallel(benchmark::State& state) { GetBeside(state, 4); }

// Real time is used because the work is done in child processes and other threads, which the
// benchmark thread's own CPU time would miss.
BENCHMARK(BM_CifsGet1GiB)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_CifsGet1GiBFourParallel)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
