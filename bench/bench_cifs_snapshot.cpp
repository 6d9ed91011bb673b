// The CIFS share over a catalogued snapshot, end to end through the real
// file-level access, the catalog and the snapshot-volume cache: megabytes
// per second of `smbclient get` of a large file (QV_BENCH_CIFS_FILE_MB
// megabytes, 256 unless set; 1024 for the 1 GiB figure) out of
// \advanced\SRV1\Daily\C_\all_snapshots\<date>, first with the
// snapshot-volume cache emptied (cold) and again with it warm, beside
// Samba's smbd serving a hard link of the file ntfscp copied into the image
// (ratio: ours over smbd's); and the time of `ls` on a directory of 20,000
// entries of another catalogued snapshot, beside smbd listing a directory of
// 20,000 empty files. Both servers speak SMB1 (NT1) on loop-back; smbclient
// writes the file to /dev/null. Beside those, the data mover's throughput
// of a running full snapshot of a FAT16 volume of the server's image disk
// (QV_BENCH_CIFS_VOLUME_MB megabytes, 512 unless set) alone, then again
// while smbclient reads the catalogued file over and over (ratio: with the
// reader over alone; the reader's own rate meanwhile).
//
// The snapshot is an mkntfs image filled by ntfscp, stored as megablock
// files with its block map and catalogued by the NTFS reader; the wide
// directory's catalog is written directly (no image holds 20,000 files
// cheaply). "Cold" empties only the snapshot-volume cache: the megablock
// files were just written and stay in the page cache, as smbd's file does.
// Everything is measured once, in one environment, and reported by the
// benchmarks below (manual time: the measured figure itself). Four
// repository I/O threads: with one, the reader's block reads queue before
// the snapshot's writes and the snapshot ran at a sixteenth of its speed.
//
// On the shared development machine (load 35-45, figures noisy): 1 GiB
// cold 131 MB/s, warm 161 MB/s, smbd 87 MB/s (ratios 1.5 and 1.9); 256 MiB
// cold 41, warm 84, smbd 36 MB/s. ls of 20,000 entries 2.3-10 s beside
// smbd's 2.0-7.2 s (18.5 s before the listing read the directory data).
// A 512 MiB full snapshot 138 MB/s alone, 67 MB/s while smbclient reads
// (ratio 0.48; the reader 39 MB/s meanwhile).
#include "BenchNtfsSnapshot.h"
#include "datamover/ImageDiskFixture.h"

#include "agents/DAS.h"
#include "datamover/DM.h"
#include "jobs/JobFinish.h"
#include "manager/MGR.h"

#include "catalog/cifs/Kzfs.h"
#include "catalog/cifs/UsrCifs.h"
#include "common/LocalSmbd.h"
#include "platform/SmbServer.h"
#include "service/Init.h"
#include "service/WinUtilsCards.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr DWORD kWideSnapshot = 41, kWideCatalog = 40;
constexpr DWORD kWideEntries = 20000;
constexpr DWORD kAloneJob = 60, kWithReaderJob = 61;
constexpr QWORD kFirst = 2048;  // the image disk's partition
constexpr DWORD kIoThreads = 4;  // the repository I/O threads, as the snapshot-server benchmarks set

std::atomic<int> g_postScripts{0};
// The post-script step is the job manager's; here it only counts.
int PostScript(DM_MESSAGE_def*) {
  ++g_postScripts;
  return 1;
}
// A volume of the server's own disk has no application database to thaw.
int NoDatabases(DM_MESSAGE_def*) { return 1; }

// The share's logon: everyone, with no user to check (the logon hooks are
// not what is measured).
int AcceptAnyone(const SMB_LOGON_CONTEXT_def*, const SMB_LOGON_def*, void** login) {
  *login = KZFS_NO_USER_CHECK;
  return 1;
}

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// smbclient over SMB1 on a share (and its options) with one command line.
std::vector<std::string> SmbclientArgv(std::vector<std::string> share, const std::string& commands) {
  share.insert(share.begin(), Program("smbclient"));
  for (const char* o : {"-m", "NT1", "--option=client min protocol=NT1", "--option=client ntlmv2 auth=no",
                        "--option=client ipc signing=no", "-c"})
    share.push_back(o);
  share.push_back(commands);
  return share;
}

// Runs a program with its output into a file (/dev/null when none); its
// exit code, -1 when it could not start, or -2 when *stop became true
// before it ended (it is then stopped). At most fifteen minutes.
int RunUntil(const std::vector<std::string>& argv, const std::string& output, const std::atomic<bool>* stop) {
  const int fd = open(output.empty() ? "/dev/null" : output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int fds[3] = {-1, fd, fd};
  HANDLE h = PROC_S_Spawn(argv, nullptr, nullptr, fds, false, nullptr);
  close(fd);
  if (!h) return -1;
  bool stopped = false;
  for (int waited = 0; WaitForSingleObject(h, 20) != WAIT_OBJECT_0; waited += 20)
    if (!stopped && ((stop && *stop) || waited > 900000)) {
      TerminateProcess(h, 9);
      stopped = true;
    }
  DWORD code = 99;
  GetExitCodeProcess(h, &code);
  CloseHandle(h);
  return stopped ? -2 : static_cast<int>(code);
}

// The figures (seconds), or why they could not be measured.
struct Figures {
  double mb = 0, cold = 0, warm = 0, smbd = 0, ls = 0, smbdLs = 0;
  size_t listed = 0, smbdListed = 0;
  double volumeMb = 0, alone = 0, withReader = 0, readerMb = 0, readerSeconds = 0;
  std::string why;
};

class CifsSnapshot : public SnapshotFileOn<datamover_test::ImageDiskTest> {
 public:
  ~CifsSnapshot() override {
    if (cifs) CIFS_S_Stop();
    smbd.Stop();
  }
  void StopUsers() override {
    if (das) DAS_S_Stop();
  }

  Figures Measure(QWORD size, QWORD volumeSectors) {
    Figures f;
    f.mb = static_cast<double>(size) / 1e6;
    if (std::string missing = BENCH_MissingTool({"mkntfs", "ntfscp", "smbclient", "smbd"}); !missing.empty())
      return f.why = missing + " is not installed", f;
    if (f.why = Make(size, kIoThreads); !f.why.empty()) return f;
    if (!WideDirectory()) return f.why = "the wide directory's catalog could not be written", f;
    if (!StartCifs()) return f.why = "the CIFS server did not start", f;
    if (!StartSmbd(&f.why)) return f;
    char date[CATALOG_DATE_TEXT_SIZE] = "";
    DATE_CreateDateRestore(BENCH_kSnapshotTime + kSnapshot, date);
    const std::string file = "SRV1\\Daily\\C_\\all_snapshots\\" + std::string(date) + "\\big.bin";
    const std::string whole = "of size " + std::to_string(size) + " ";
    FSI_S_ClearCache();
    f.cold = Ours("get " + file + " /dev/null", whole);
    f.warm = Ours("get " + file + " /dev/null", whole);
    f.smbd = Theirs("get big.bin /dev/null", whole);
    if (f.cold < 0 || f.warm < 0 || f.smbd < 0) return f.why = "a get failed", f;
    const std::string dir = "SRV1\\Daily\\D_\\current_image\\d20000\\*";
    f.ls = Ours("ls " + dir, "", &f.listed);
    f.smbdLs = Theirs("ls d20000\\*", "", &f.smbdListed);
    if (f.ls < 0 || f.smbdLs < 0) return f.why = "a listing failed", f;
    // The data mover, alone and beside a reader of the file.
    f.volumeMb = static_cast<double>(volumeSectors * 512) / 1e6;
    if (!StartDataMover(volumeSectors)) return f.why = "the data mover's volume could not be made", f;
    f.alone = Snapshot(kAloneJob, volumeSectors);
    std::atomic<bool> done{false};
    std::thread reader([&] { ReadUntil(done, "get " + file + " /dev/null", size, &f.readerMb, &f.readerSeconds); });
    f.withReader = Snapshot(kWithReaderJob, volumeSectors);
    done = true;
    reader.join();
    if (f.alone < 0 || f.withReader < 0) return f.why = "a snapshot did not complete", f;
    return f;
  }

 private:
  // Snapshot kWideSnapshot of another volume (D: of SRV1), with catalog
  // kWideCatalog holding "d20000".
  bool WideDirectory() {
    if (history.Record(kWideSnapshot, {{"Type", "1"},
                                       {"Sub-Type", "1"},
                                       {"State", std::to_string(JOB_STATE_COMPLETED)},
                                       {"Start time", std::to_string(BENCH_kSnapshotTime)},
                                       {"Catalog JOB", std::to_string(kWideCatalog)},
                                       {"Volume ID", "22"},
                                       {"Volume Type", std::to_string(VMDB_VOLUME_TYPE_NTFS)},
                                       {"MGR Action Item ID", "5"},
                                       {"Action ITEM name", "Daily"},
                                       {"Class user friendly name", "Signature 0x22 on SRV1 VolLetter D:"}}) != 1 ||
        history.Record(kWideCatalog, {{"Type", "3"},
                                      {"Sub-Type", "1"},
                                      {"State", std::to_string(JOB_STATE_COMPLETED)},
                                      {"Snapshot Job", std::to_string(kWideSnapshot)}}) != 1)
      return false;
    std::filesystem::create_directories(JobFile(kWideCatalog, "CATALOG"));
    return BENCH_WriteWideCatalog(kWideCatalog, kWideSnapshot, {{"d20000", kWideEntries, 0}}, 0);
  }

  // The server's image disk with one FAT16 partition whose data area holds a
  // pattern, the volume database over it and the data mover's thread.
  bool StartDataMover(QWORD volumeSectors) {
    MGR_S_Stop();  // the benchmark posts its jobs itself
    DAS_sSettings.dwListenAddress = htonl(INADDR_LOOPBACK);
    DAS_sSettings.wListenPort = 0;
    if (DAS_S_Init() != 1) return false;
    das = true;
    WriteWholeFile(szMGRState, "\xEF\xBB\xBF" "Configuration file version 06.XX (Torvil Ltd.)\n[Object information]\nGUID\t=\t1\n");
    if (MakeFat16ImageDisk(Image(), kFirst, volumeSectors, kFirst + volumeSectors + 65536) != 0 ||
        WriteNumberedBlocks(Image(), kFirst, volumeSectors) != 0 || VM_S_Update(VM_ALL_AGENTS) != 1 ||
        DM_S_Init() != 1)
      return false;
    DM_S_RegisterHandler(DM_EXECUTION_JOB_SNAPSHOT_RUN_POST_SCRIPT, PostScript);
    DM_S_RegisterHandler(DM_EXECUTION_JOB_AGENT_DB_QUIESE_STOP, NoDatabases);
    return VolumeAt(kFirst) != nullptr;
  }

  // Runs a full snapshot of the volume to its post-script step and finishes
  // it; its seconds, or -1.
  double Snapshot(DWORD dwJob, QWORD volumeSectors) {
    JOB_RECORD_def* job = SnapshotOfVolume(dwJob, VolumeAt(kFirst), volumeSectors, JOB_SUB_TYPE_FULL, 0);
    g_postScripts = 0;
    Activate(job);
    const auto t0 = std::chrono::steady_clock::now();
    if (DM_S_PostMessage(job, DM_EXECUTION_JOB_SNAPSHOT_INITIALIZE, nullptr, 0) != 1) {
      Release(job);
      return -1;
    }
    for (int i = 0; i < 600000 && !g_postScripts.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double seconds = Since(t0);
    if (!g_postScripts.load() || job->eState != JOB_STATE_COMPLETED) {
      fprintf(stderr, "snapshot %u: state %c, %u blocks read\n", static_cast<unsigned>(dwJob),
              static_cast<char>(job->eState), job->dwTotalNumberOfBlocksRead);
      return -1;
    }
    return JOB_S_Finish(job, nullptr) == 1 ? seconds : -1;
  }

  // Gets the file again and again until done; the megabytes and seconds of
  // the gets that completed. The get running when done is set is stopped.
  void ReadUntil(const std::atomic<bool>& done, const std::string& commands, QWORD size, double* mb,
                 double* seconds) {
    while (!done) {
      const auto t0 = std::chrono::steady_clock::now();
      if (RunUntil(SmbclientArgv(OurShare(), commands), "", &done) != 0) return;
      *mb += static_cast<double>(size) / 1e6;
      *seconds += Since(t0);
    }
  }

  bool StartCifs() {
    if (KZFS_Init() != 1) return false;
    WinUtils_sCifsAdapter.dwIPAddress = htonl(INADDR_LOOPBACK);
    WinUtils_sCifsAdapter.dwSubnetMask = htonl(0xFF000000u);
    WinUtils_iCifsAdapterIndex = 0;
    SMB_sPorts = {0, 0, 0};
    GEN_flInitializationStageCompleted = 1;
    const SMB_FS_CALLBACKS_def fs = KZFS_S_Callbacks();
    CIFS_S_SetServiceHooks(&fs, nullptr, AcceptAnyone);
    if (usrCifsInit() != 1) return false;
    cifs = true;
    for (int i = 0; i < 1000 && CIFS_S_SmbThreadState() != 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    port = nb_GetSockPortFromDB(MTM_sock_fd);
    WriteWholeFile(root / "client.conf", "[global]\n  client min protocol = NT1\n");
    return CIFS_S_SmbThreadState() == 2 && port > 0;
  }

  // smbd over a folder with a hard link of the file copied into the image
  // and kWideEntries empty files in "d20000", as guest over SMB1.
  bool StartSmbd(std::string* why) {
    const std::string share = root / "smbdshare";
    std::filesystem::create_directories(share + "/d20000");
    if (link((root / "big.bin").c_str(), (share + "/big.bin").c_str()) != 0) return *why = "no link", false;
    for (DWORD i = 0; i < kWideEntries; ++i) {
      const int fd = open((share + "/d20000/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) return *why = "the smbd folder could not be filled", false;
      close(fd);
    }
    WriteWholeFile(root / "shares.conf", "[global]\n  server min protocol = NT1\n  map to guest = bad user\n"
                                         "  guest account = root\n"
                                         "[copy]\n  path = " + share + "\n  read only = yes\n  guest ok = yes\n");
    return smbd.Start(root / "smbd", root / "shares.conf", why);
  }

  // Seconds of one smbclient run on our share; -1 when it failed or its
  // output lacks `expect`. *entries: the files of the listing it printed.
  std::vector<std::string> OurShare() {
    return {"//127.0.0.1/advanced", "-p", std::to_string(port), "-U", "bench%pw", "-s", root / "client.conf"};
  }
  double Ours(const std::string& commands, const std::string& expect, size_t* entries = nullptr) {
    return Timed(OurShare(), commands, expect, entries);
  }
  double Theirs(const std::string& commands, const std::string& expect, size_t* entries = nullptr) {
    const std::string conf = ReadWholeFile(smbd.Conf()), key = "smb ports = ";
    const size_t at = conf.find(key);
    const std::string port = at == std::string::npos ? "0" : conf.substr(at + key.size(), conf.find('\n', at) - at - key.size());
    return Timed({"//127.0.0.1/copy", "-p", port, "-N", "-s", smbd.Conf()}, commands, expect, entries);
  }
  double Timed(const std::vector<std::string>& argv, const std::string& commands, const std::string& expect,
               size_t* entries) {
    const std::string out = root / ("client" + std::to_string(++runs) + ".out");
    const auto t0 = std::chrono::steady_clock::now();
    const int code = RunUntil(SmbclientArgv(argv, commands), out, nullptr);
    const double seconds = Since(t0);
    const std::string text = ReadWholeFile(out);
    if (code != 0 || text.find(expect) == std::string::npos) {
      fprintf(stderr, "smbclient %s: exit %d\n%.2000s\n", commands.c_str(), code, text.c_str());
      return -1;
    }
    if (entries) {
      static const std::regex file(R"(\n\s+f\d+\s+[A-Z]*\s+\d+\s)");
      *entries = static_cast<size_t>(std::distance(std::sregex_iterator(text.begin(), text.end(), file),
                                                   std::sregex_iterator()));
    }
    return seconds;
  }

  LocalSmbd smbd;
  bool cifs = false, das = false;
  int port = 0, runs = 0;
};

const Figures& Measured() {
  static const Figures f = [] {
    auto megabytes = [](const char* name, QWORD fallback) {
      const char* v = getenv(name);
      return v ? std::max<QWORD>(1, strtoull(v, nullptr, 10)) : fallback;
    };
    CifsSnapshot env;
    return env.Measure(megabytes("QV_BENCH_CIFS_FILE_MB", 256) << 20,
                       megabytes("QV_BENCH_CIFS_VOLUME_MB", 512) << 11);
  }();
  return f;
}

void BM_SmbclientGetOutOfASnapshotBesideSmbd(benchmark::State& state) {
  const Figures& f = Measured();
  if (!f.why.empty()) return state.SkipWithError(f.why.c_str());
  for (auto _ : state) state.SetIterationTime(f.cold);
  state.counters["file_MB"] = f.mb;
  state.counters["cold_MBps"] = f.mb / f.cold;
  state.counters["warm_MBps"] = f.mb / f.warm;
  state.counters["smbd_MBps"] = f.mb / f.smbd;
  state.counters["cold_ratio"] = f.smbd / f.cold;
  state.counters["warm_ratio"] = f.smbd / f.warm;
}
BENCHMARK(BM_SmbclientGetOutOfASnapshotBesideSmbd)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_SmbclientLsOf20000EntriesBesideSmbd(benchmark::State& state) {
  const Figures& f = Measured();
  if (!f.why.empty()) return state.SkipWithError(f.why.c_str());
  for (auto _ : state) state.SetIterationTime(f.ls);
  state.counters["ls_s"] = f.ls;
  state.counters["smbd_ls_s"] = f.smbdLs;
  state.counters["ratio"] = f.smbdLs / f.ls;
  state.counters["listed"] = static_cast<double>(f.listed);
  state.counters["smbd_listed"] = static_cast<double>(f.smbdListed);
}
BENCHMARK(BM_SmbclientLsOf20000EntriesBesideSmbd)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_DataMoverSnapshotWhileACifsClientReads(benchmark::State& state) {
  const Figures& f = Measured();
  if (!f.why.empty()) return state.SkipWithError(f.why.c_str());
  for (auto _ : state) state.SetIterationTime(f.withReader);
  state.counters["volume_MB"] = f.volumeMb;
  state.counters["alone_MBps"] = f.volumeMb / f.alone;
  state.counters["with_reader_MBps"] = f.volumeMb / f.withReader;
  state.counters["ratio"] = f.alone / f.withReader;
  state.counters["reader_MBps"] = f.readerSeconds > 0 ? f.readerMb / f.readerSeconds : 0;
}
BENCHMARK(BM_DataMoverSnapshotWhileACifsClientReads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
