// The location database and the deduplicated store: loading and saving a
// "Locations.ini" of 100 locations, and appending 16 KB blocks to a file of
// the store, all unique and all duplicate, beside plain file writes of the
// same blocks in the same folder.
#include "BenchTemp.h"
#include "platform/DedupeStore.h"
#include "repository/LocationDB.h"
#include "repository/Repository.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

const std::string& Folder() {
  static std::string folder = [] {
    std::string f = BENCH_MakeTempFolder("bench_repository_");
    BENCH_RemoveAtExit(f);
    return f + "/";
  }();
  return folder;
}

const char kOwner[] = "server@WORKGROUP";

// "Locations.ini" with 100 folder locations.
void MakeLocations() {
  CRepository repository(kOwner);
  repository.Load(Folder().c_str(), LOCATION_DB_FILE_NAME, 0, 1);
  if (repository.GetNumberOfLocations() == 100) return;
  for (DWORD i = 0; i < 100; ++i) {
    _REPOSITORY_LOCATION_PARAMATERS_def r = {};
    r.Signature = 0x10000 + i;
    r.Type = REPOSITORY_LOCATION_TYPE_NET_SHARE;
    r.Size = 1ull << 31;
    r.Status = 3;
    snprintf(r.Owner, sizeof r.Owner, "%s", kOwner);
    snprintf(r.Notes, sizeof r.Notes, "location %u", i);
    snprintf(r.PhysicalPath, sizeof r.PhysicalPath, "\\\\nas\\share%u\\", i);
    snprintf(r.UNCPath, sizeof r.UNCPath, "\\\\nas\\share%u", i);
    repository.UpdateLocation(&r, nullptr, nullptr, nullptr, nullptr);
  }
  repository.Save();
}

void BM_LocationsLoad100(benchmark::State& state) {
  MakeLocations();
  for (auto _ : state) {
    CRepository repository(kOwner);
    if (!repository.Load(Folder().c_str(), LOCATION_DB_FILE_NAME, 0, 0) || repository.GetNumberOfLocations() != 100)
      state.SkipWithError("load failed");
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_LocationsLoad100)->Unit(benchmark::kMillisecond);

void BM_LocationsSave100(benchmark::State& state) {
  MakeLocations();
  CRepository repository(kOwner);
  repository.Load(Folder().c_str(), LOCATION_DB_FILE_NAME, 0, 0);
  CLocation* first = repository.GetNextLocation(nullptr);
  for (auto _ : state) {
    first->GetLocationParams()->AllocationTime++;
    first->SetUpdateStatus(1);
    if (!repository.Save()) state.SkipWithError("save failed");
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_LocationsSave100)->Unit(benchmark::kMillisecond);

constexpr uint32_t kBlock = 16384;

// Appends 16 KB blocks to one file of the store; unique blocks carry the
// iteration's number.
void StoreAppend(benchmark::State& state, bool unique) {
  std::string store = Folder() + (unique ? "unique" : "duplicate");
  std::filesystem::create_directories(store);
  IDedupedRepository* repository = DedupeRepositoryCreate(nullptr, nullptr);
  repository->create(store.c_str(), 0);
  repository->connect(store.c_str(), 0);
  IDedupedFile* file = repository->open((store + "/MBLK0000.DDPDAT").c_str(), true);
  if (!file) {
    state.SkipWithError("open failed");
    return;
  }
  std::string block(kBlock, 'd');
  uint64_t n = 0;
  for (auto _ : state) {
    if (unique) memcpy(&block[0], &++n, sizeof n);
    QWORD offset;
    if (!file->append(&offset, block.data(), kBlock, 0, true)) state.SkipWithError("append failed");
  }
  file->io_done();
  repository->close(file);
  repository->delete_store();
  DedupeRepositoryDelete(repository);
  std::filesystem::remove_all(store);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}

void BM_StoreAppendUnique(benchmark::State& state) { StoreAppend(state, true); }
BENCHMARK(BM_StoreAppendUnique);
void BM_StoreAppendDuplicate(benchmark::State& state) { StoreAppend(state, false); }
BENCHMARK(BM_StoreAppendDuplicate);

// The same blocks written to a plain file, synced at the end as the store's
// I/O done syncs its chunks.
void BM_PlainFileAppend(benchmark::State& state) {
  std::string path = Folder() + "plain.DAT";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string block(kBlock, 'd');
  uint64_t n = 0;
  for (auto _ : state) {
    memcpy(&block[0], &++n, sizeof n);
    if (write(fd, block.data(), kBlock) != static_cast<ssize_t>(kBlock)) state.SkipWithError("write failed");
  }
  fsync(fd);
  close(fd);
  unlink(path.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}
BENCHMARK(BM_PlainFileAppend);

}  // namespace
