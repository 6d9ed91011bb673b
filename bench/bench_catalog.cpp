// Catalog writing through the scan callbacks: 1,000,000 files in 50,000
// directories (one of 20,480 files, the others of 20 or fewer) walked as a
// reader walks them, descriptors of a directory freed when it ends; then the
// dump and the load of the resulting inode index ("INODE.DAT"). Also a full
// catalog of an NTFS image of 100,000 files (mkntfs, filled by the NTFS
// tests' helper over libntfs-3g with directories of 1,000 small files):
// the reader's scan writes every record, name and inode entry into a catalog
// folder as the catalog job's scan does, beside sleuthkit's "fls -r" listing
// the same image from the same page cache ("ratio" is the catalog's speed
// over fls's). Skips (with a message) when mkntfs, fls or the helper is
// missing. On the shared development machine (load about 12): 100,106
// objects, 58,000 objects/s against fls's 122,000 (ratio 0.48).
#include "BenchTemp.h"

#include "../tests/common/FolderRepository.h"
#include "catalog/CatCache.h"
#include "catalog/CatalogInfo.h"
#include "filesystems/Ntfs.h"
#include "filesystems/NtfsInternal.h"
#include "filesystems/NtfsScan.h"
#include "foundation/MsgQPriority.h"
#include "foundation/SFile.h"
#include "service/Init.h"
#include "volumes/DC.h"
#include "volumes/FS.h"
#include "volumes/FSWindows.h"
#include "volumes/VM.h"
#include "foundation/EventLog.h"
#include "foundation/HandleMgr.h"
#include "foundation/HashTable.h"
#include "foundation/MemPool.h"
#include "foundation/MsgQ.h"
#include "foundation/RepFSI.h"
#include "foundation/SkipList.h"
#include "platform/Root.h"
#include "platform/mlFileFunctions.h"
#include "service/Conf.h"
#include "service/Migrate.h"
#include "volumes/FSTree.h"

#include "../tests/volumes/VmdbBuild.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

// The repository folder below g_root; each job's catalog goes into its own JOB<n>\CATALOG folder
// here.
std::string g_folder;
std::string g_root;

// Runs the start-up once and keeps its result, so after a failure every later call returns false
// without trying again.
bool Start() {
  static bool started = [] {
    const std::string root = BENCH_MakeTempFolder("bench_catalog");
    if (root.empty()) return false;
    // Registered before anything else can fail, so that a start given up halfway also leaves no
    // folder behind.
    BENCH_RemoveAtExit(root);
    PLAT_S_SetRoot(root.c_str());
    g_root = root;
    if (MEM_S_Init() != 1 || HASH_InitializeHashModule() != 1 || MSGQ_S_Init() != 1 || HANDLE_MGR_S_Init() != 1 ||
        CONF_S_Init() != 1 || SKIP_LIST_S_Init() != 1)
      return false;
    // The two states are set by hand, as neither a repository check nor a migration is run here.
    REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_OK;
    MIGRATE_flAllFilesWereMigrated = 1;
    g_folder = root + "/repository";
    mkdir(g_folder.c_str(), 0700);
    FolderRepository::Get().Register(g_folder);
    AllocateFreeSectrosList();
    AllocateFreeFileInfoBlock();
    return CATALOG_S_Init() == 1 && CAT_CACHE_S_Init() == 1;
  }();
  return started;
}

// Makes a descriptor as a reader would hand it to the scan callbacks. The inode also serves as the
// size, which gives every object a different one. A null parent, as for the root, leaves the
// parent's index at 0.
FS_FILE_INFO_ENTRY_def* Fd(const char* name, bool dir, QWORD inode, FS_FILE_INFO_ENTRY_def* parent) {
  FS_FILE_INFO_ENTRY_def* fd = GetFreeFileInfoEntry();
  if (!fd) return nullptr;
  fd->wFlags = dir ? FS_FD_DIRECTORY : 0x08;
  fd->qwFileRefIndex = inode;
  fd->qwFileRealSize = inode;
  fd->psParent = parent;
  fd->qwParentRefIndex = parent ? parent->qwFileRefIndex : 0;
  // Widens the ASCII name to UTF-16LE by writing the low bytes only; the high bytes and the
  // terminator count on the descriptor being zeroed already.
  for (size_t i = 0; name[i]; ++i) fd->abName[2 * i] = static_cast<BYTE>(name[i]);
  return fd;
}

// Writes the catalog of job 3; the objects written, or 0.
size_t WriteCatalog(DWORD directories, DWORD files, DWORD bigDirectory) {
  // The folders must exist before the catalog is created. The results of mkdir are not looked at,
  // since job 3 is written more than once in a run and its folders may be there already.
  std::string folder = g_folder + "/JOB3";
  mkdir(folder.c_str(), 0700);
  mkdir((folder + "/CATALOG").c_str(), 0700);
  CatalogInfo c{};
  if (!CATALOG_S_Create(&c, 3, CATALOG_VOLUME_NTFS, 1, 0, 1000, 2)) {
    fprintf(stderr, "the catalog was not created\n");
    return 0;
  }
  FS_FILE_INFO_ENTRY_def* root = Fd("", true, 5, nullptr);
  // Inodes are handed out in one sequence: with 50,000 directories these take 100 to 50,099 and
  // the files follow from 50,100, so no number repeats.
  QWORD inode = 100;
  char name[32];
  FS_FILE_INFO_ENTRY_def* last = nullptr;
  for (DWORD d = 0; d < directories; ++d) {
    snprintf(name, sizeof name, "dir%u", static_cast<unsigned>(d));
    FS_FILE_INFO_ENTRY_def* dir = Fd(name, true, inode++, root);
    // The first directory hangs on the root's psSubDir, the others on their predecessor's
    // psNextDir. The whole chain is linked before the root is scanned, because the callback is
    // given nothing but the root.
    if (last)
      last->psNextDir = dir;
    else
      root->psSubDir = dir;
    last = dir;
  }
  if (!CATALOG_S_OnScanDir(&c, root)) {
    fprintf(stderr, "the root was not scanned\n");
    return 0;
  }
  // Needs at least two directories, and no fewer files than bigDirectory. The division rounds
  // down: (1,000,000 - 20,480) / 49,999 gives 19 files each, so 970,461 files are made and the
  // function returns 1,020,462 with the directories and the root.
  const DWORD per = (files - bigDirectory) / (directories - 1);
  size_t written = 1 + directories;
  DWORD index = 0;
  for (FS_FILE_INFO_ENTRY_def* dir = root->psSubDir; dir; dir = dir->psNextDir, ++index) {
    const DWORD count = index == 0 ? bigDirectory : per;
    FS_FILE_INFO_ENTRY_def* tail = nullptr;
    for (DWORD f = 0; f < count; ++f) {
      snprintf(name, sizeof name, "file%u.dat", static_cast<unsigned>(f));
      FS_FILE_INFO_ENTRY_def* fd = Fd(name, false, inode++, dir);
      // A directory's psNextFile is the head of its file list, and the same field in a file leads
      // to the next file.
      if (tail)
        tail->psNextFile = fd;
      else
        dir->psNextFile = fd;
      tail = fd;
    }
    written += count;
    // The file list has to be complete by now, as both callbacks take only the directory. The
    // files can be freed once the end callback has returned.
    if (!CATALOG_S_OnScanDir(&c, dir) || !CATALOG_S_OnScanDirEnd(&c, dir)) {
      fprintf(stderr, "directory %u failed\n", static_cast<unsigned>(index));
      return 0;
    }
    for (FS_FILE_INFO_ENTRY_def* f = dir->psNextFile; f;) {
      FS_FILE_INFO_ENTRY_def* next = f->psNextFile;
      FreeFileInfoEntry(f);
      f = next;
    }
    // The directory itself stays in use until the root has ended, so it must not keep a pointer to
    // freed files.
    dir->psNextFile = nullptr;
  }
  // The root ends last, after all its subdirectories, and its own entry is saved while its
  // descriptor is still alive.
  if (!CATALOG_S_OnScanDirEnd(&c, root) || !CATALOG_S_SaveRootDir(&c, root)) {
    fprintf(stderr, "the root was not written\n");
    return 0;
  }
  for (FS_FILE_INFO_ENTRY_def* d = root->psSubDir; d;) {
    FS_FILE_INFO_ENTRY_def* next = d->psNextDir;
    FreeFileInfoEntry(d);
    d = next;
  }
  FreeFileInfoEntry(root);
  if (!CATALOG_S_Close(&c, 1, 1, 1)) {
    fprintf(stderr, "the catalog was not closed\n");
    return 0;
  }
  return written;
}

// The time covers building and freeing the descriptors as well as the callbacks.
void BM_CatalogCallbacks(benchmark::State& state) {
  if (!Start()) {
    state.SkipWithError("the catalog modules did not start");
    return;
  }
  size_t objects = 0;
  for (auto _ : state) {
    objects = WriteCatalog(50000, 1000000, 20480);
    if (!objects) {
      state.SkipWithError("the catalog was not written");
      return;
    }
  }
  // The count is the same for each iteration, so the library multiplies it by the iterations
  // before dividing by the time.
  state.counters["objects/s"] = benchmark::Counter(static_cast<double>(objects), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CatalogCallbacks)->Unit(benchmark::kMillisecond)->Iterations(1);

// The inode index of the catalog above, saved at close and loaded at open.
void BM_CatalogInodeIndex(benchmark::State& state) {
  // Writes a catalog of its own, outside the timed loop, so that this benchmark also works when it
  // is selected alone.
  if (!Start() || !WriteCatalog(50000, 1000000, 20480)) {
    state.SkipWithError("the catalog was not written");
    return;
  }
  for (auto _ : state) {
    CatalogInfo c{};
    if (!CATALOG_S_Open(&c, 3, 1)) {
      state.SkipWithError("the catalog did not open");
      return;
    }
    // Read before the close, while the index still belongs to the open catalog.
    const DWORD nodes = c.psInodeIndex->dwNodeCount;
    // The close dumps the index back into INODE.DAT.
    if (!CATALOG_S_Close(&c, 1, 1, 0)) {
      state.SkipWithError("the catalog did not close");
      return;
    }
    state.counters["nodes"] = nodes;
  }
}
BENCHMARK(BM_CatalogInodeIndex)->Unit(benchmark::kMillisecond)->Iterations(2);

// ---------------------------------------------------------- an NTFS image

int Sh(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()); }

// The image of 100,000 files on disk 0, entered as an NTFS volume, made once.
struct NtfsImage {
  // 100,000 files at 1,000 per directory make 100 directories, d0 to d99.
  static constexpr DWORD kFiles = 100000;
  static constexpr DWORD kPerDirectory = 1000;
  std::string image, error;
  FS_VOLUME_INFO_def* v = nullptr;
  double dMakeSeconds = 0;

  // Each step returns early with the reason in error; the benchmark uses v only when error is
  // empty.
  NtfsImage() {
    const std::string missing = BENCH_MissingTool({"mkntfs", "fls"});
    if (!missing.empty()) {
      error = missing + " is not installed";
      return;
    }
#ifndef NTFS_FIXTURE_PROGRAM
    error = "the NTFS tests' helper (libntfs-3g) was not built";
#else
    if (!Start()) {
      error = "the catalog modules did not start";
      return;
    }
    std::error_code ec;
    std::filesystem::create_directories(g_root + "/disks", ec);
    std::filesystem::create_directories(g_root + "/devices", ec);
    if (MSGQPRIORITY_S_Init() != 1 || VM_S_Init() != 1) {
      error = "the volume modules did not start";
      return;
    }
    SFILE_S_Init();
    GEN_flInitializationStageCompleted = 1;
    if (FSWINDOWS_S_Init() != 1 || DC_S_Init() != 1 || FSInitialize() != 1) {
      error = "the volume layer did not start";
      return;
    }
    vmdb_build::Reset();
    // About 1.3 KB of MFT and index per file; the image is sparse.
    const QWORD sectors = ((static_cast<QWORD>(kFiles) * 4096 + (512ull << 20)) / 512 + 2047) / 2048 * 2048;
    image = g_root + "/disks/PHYSICALDRIVE0";
    const auto start = std::chrono::steady_clock::now();
    // The length is 1,849,344 sectors, or 946,864,128 bytes: 1,848,576 rounded up to a multiple of
    // 2,048. The option -F is needed because the image is a plain file and not a block device.
    if (Sh("truncate -s " + std::to_string(sectors * 512) + " " + image + " && mkntfs -F -f -q -c 4096 " + image)) {
      error = "mkntfs failed";
      return;
    }
    const std::string h = std::string(NTFS_FIXTURE_PROGRAM) + " " + image;
    const std::string fill = "for d in $(seq 0 " + std::to_string(kFiles / kPerDirectory - 1) + "); do " + h +
                             " mkdir /d$d && " + h + " files /d$d f " + std::to_string(kPerDirectory) +
                             " || exit 1; done";
    // The single quotes leave $d and $(seq) to the inner shell. Its "exit 1" stops at the first
    // directory that fails; without it the loop would return only the status of the last one.
    if (Sh("sh -c '" + fill + "'")) {
      error = "the helper could not fill the image";
      return;
    }
    dMakeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    using namespace vmdb_build;
    VMDB_DISK* d = Disk(0, 0x1234, sectors);
    VMDB_VOLUME* vol = Volume(0x9abc, sectors, VMDB_VOLUME_TYPE_NTFS);
    // The partition starts at sector 0 and spans the disk, because mkntfs formatted the whole
    // image without a partition table.
    Partition(Component(vol, VMDB_COMPONENT_TYPE_BASIC), d, 0, sectors);
    // The look-up by volume runs only after the volume has been added, and the reader is given v
    // only when it was found.
    if (!FS_AddPhysicalVolume(vol, nullptr) || !(v = GetPVolumeInfoByVMVolume(vol)))
      error = "the volume was not entered";
    else if (NTFSInitVolumeInfo(v) != 1)
      error = "the reader did not take the volume";
#endif
  }
};

// One full catalog of the image as job dwJob; the objects written, or 0.
size_t CatalogOfImage(FS_VOLUME_INFO_def* v, DWORD dwJob) {
  const std::string folder = g_folder + "/JOB" + std::to_string(dwJob);
  mkdir(folder.c_str(), 0700);
  mkdir((folder + "/CATALOG").c_str(), 0700);
  CatalogInfo c{};
  if (!CATALOG_S_Create(&c, dwJob, CATALOG_VOLUME_NTFS, 1, 0, 1000, 2)) return 0;
  // The catalog is passed along with the scan, which fills it as it goes through the records.
  const int ok = ScanMFT(NTFS_ROOT_RECORD, v, 0, &c);
  // The scan leaves its tree on the volume. RemoveBranch is followed by a separate free for the
  // root's own descriptor.
  if (v->psRootDirectory) {
    RemoveBranch(v->psRootDirectory);
    FreeFileInfoEntry(v->psRootDirectory);
  }
  // The same volume is scanned again for the next job, so it must not keep pointers from this
  // scan.
  v->psRootDirectory = v->psSecurityFile = nullptr;
  // Taken before the close; the two next-ID counters together serve as the number of objects.
  const size_t objects = static_cast<size_t>(c.oNextDirID) + c.oNextFileID;
  // Closed even after a failed scan; the scan's result, the close and the error mark must all be
  // good for a count other than 0.
  const int closed = CATALOG_S_Close(&c, 1, 1, 1);
  return ok && closed && !c.iErrorMark ? objects : 0;
}

// Includes starting the shell and fls, not just the listing.
double SecondsOfFls(const std::string& image) {
  const auto start = std::chrono::steady_clock::now();
  Sh("fls -r " + image + " > /dev/null");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_NtfsCatalogBesideFls(benchmark::State& state) {
  static NtfsImage s;
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  // Every catalog gets a new job number, and so a fresh folder: 100 for the untimed one, then 101
  // to 103 for three passes.
  static DWORD job = 100;
  SecondsOfFls(s.image);  // both from the page cache
  const size_t objects = CatalogOfImage(s.v, job++);
  // Also catches the 0 of a failed catalog, before anything is timed.
  if (objects < NtfsImage::kFiles) {
    state.SkipWithError("the catalog did not hold every file");
    return;
  }
  double seconds = 0, fls = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(CatalogOfImage(s.v, job++));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The listing is kept out of the benchmark's own time and summed separately, in turn with the
    // catalogs so that both meet a similar machine load.
    state.PauseTiming();
    fls += SecondsOfFls(s.image);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["objects"] = static_cast<double>(objects);
  state.counters["catalog_objects_s"] = static_cast<double>(objects) * n / seconds;
  // Uses the catalog's object count for fls too, so the two rates differ only by time.
  state.counters["fls_objects_s"] = static_cast<double>(objects) * n / fls;
  // Count and passes cancel out, leaving the times: 2 s for the catalog against 1 s for fls gives
  // 0.5, half the speed of fls.
  state.counters["ratio"] = fls / seconds;
  state.counters["make_s"] = s.dMakeSeconds;
}
BENCHMARK(BM_NtfsCatalogBesideFls)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
