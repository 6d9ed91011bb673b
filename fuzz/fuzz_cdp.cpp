// Fuzz target of the continuous-data read-back: damaged control and data
// pairs of a job (JOB7\ContSnap\Data%d.ctl/.dat) checked by the start-up
// validation, sized and timed, and replayed run by run up to a point in time
// as a point-in-time restore does. Every run must be whole sectors within the
// reader's buffer, of consecutive sectors that neither wrap nor leave the
// destination the runs are written to (a volume of kDestinationSectors;
// a run is written only where it falls within it), and
// each sector must be the data file's bytes at its entry's place (nothing
// read past a file); the replay ends. The pairs live in a folder store
// without repository locations, so the validation's set-aside of a bad pair
// finds nothing to rename.
//
// Input: byte 0 the number of pairs (1 to 3), byte 1 the point in seconds,
// then per pair two little-endian u16 lengths (control, data) and those
// bytes, each cut to what is there.
#include "FuzzRoot.h"

#include "../tests/common/FolderRepository.h"
#include "cow/Scs.h"
#include "cow/ScsReadBack.h"
#include "foundation/HandleMgr.h"
#include "platform/mlFileFunctions.h"
#include "repository/ReplibListMgr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr DWORD kJob = 7;
constexpr QWORD kDestinationSectors = 4096;
constexpr DWORD kRunBytes = 16384;
std::string g_folder;

std::string Name(INT n, bool control) {
  char name[MAX_PATH];
  SCS_S_DataFileName(name, sizeof name, kJob, n, control);
  return name;
}

// The file as the store keeps it (the path's separators made the folder's).
std::string FullPath(const std::string& name) {
  std::string p = name;
  for (char& c : p)
    if (c == '\\') c = '/';
  return g_folder + "/" + p;
}

void Put(const std::string& name, const uint8_t* data, size_t size) {
  HANDLE_MGR_CloseByName(name.c_str());
  const int fd = open(FullPath(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) __builtin_trap();
  if (size && write(fd, data, size) != static_cast<ssize_t>(size)) __builtin_trap();
  close(fd);
}

void Remove(const std::string& name) {
  HANDLE_MGR_CloseByName(name.c_str());
  unlink(FullPath(name).c_str());
}

std::string Contents(const std::string& name) {
  std::string s;
  FILE* f = fopen(FullPath(name).c_str(), "rb");
  if (!f) return s;
  char b[4096];
  size_t n;
  while ((n = fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
  fclose(f);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = [] {
    g_folder = FUZZ_StartConfModules("fuzz_cdp") + "/repository";
    FolderRepository::Get().Register(g_folder);
    // The location list's lock without a location: the look-ups for a pair
    // that can't be read find nothing to set aside.
    if (!REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore)
      REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
    mkdir((g_folder + "/JOB7").c_str(), 0700);
    mkdir((g_folder + "/JOB7/ContSnap").c_str(), 0700);
    if (!SCS_S_InitReadBackPools()) __builtin_trap();
    return true;
  }();
  (void)started;
  if (size < 2) return 0;
  const int pairs = 1 + data[0] % 3;
  const DWORD seconds = data[1];
  size_t at = 2;
  std::vector<std::string> dat(4);
  for (INT n = 0; n < 4; ++n) {
    Remove(Name(n, true));
    Remove(Name(n, false));
    if (n >= pairs || size - at < 4) continue;
    size_t lengths[2] = {static_cast<size_t>(data[at] | data[at + 1] << 8),
                         static_cast<size_t>(data[at + 2] | data[at + 3] << 8)};
    at += 4;
    for (int k = 0; k < 2; ++k) {
      const size_t length = lengths[k] < size - at ? lengths[k] : size - at;
      Put(Name(n, k == 0), data + at, length);
      at += length;
    }
    dat[n] = Contents(Name(n, false));
  }

  // The replay, as the restore reads it: run after run into one buffer.
  std::vector<uint8_t> buffer(kRunBytes);
  std::vector<uint8_t> destination(kDestinationSectors * 512);
  void* cursor = nullptr;
  size_t runs = 0, sectors = 0;
  for (;;) {
    SCS_HEADER_CONTROL_def* headers = SCS_AllocateHeaderControl(kJob);
    if (!headers) __builtin_trap();
    DWORD filled = kRunBytes, failed = 0;
    cursor = SCS_S_ReadSequentialDataFromRepositoryBySector(headers, cursor, kJob, seconds * 1000, buffer.data(),
                                                            &filled, &failed);
    if (!cursor) {
      SCS_ReleaseHeaderControl(headers);
      break;
    }
    if (filled == 0 || filled > kRunBytes || filled % 512 || headers->dwCount != filled / 512) __builtin_trap();
    QWORD first = 0;
    DWORD k = 0;
    for (LIST_ENTRY* e = headers->sHeaders.Flink; e != &headers->sHeaders; e = e->Flink, ++k) {
      const auto* h = CONTAINING_RECORD(e, SCS_READ_HEADER_def, sLink);
      if (k == 0) first = h->qwLogicalSector;
      // Consecutive sectors without a wrap.
      if (h->qwLogicalSector != first + k || h->qwLogicalSector < first) __builtin_trap();
      // The sector is the data file's bytes at the entry's place.
      if (h->iFileNumber < 0 || h->iFileNumber >= pairs) __builtin_trap();
      const std::string& file = dat[h->iFileNumber];
      if (QWORD{h->dwOffset} + 512 > file.size() ||
          memcmp(file.data() + h->dwOffset, buffer.data() + QWORD{k} * 512, 512) != 0)
        __builtin_trap();
      if (h->dwTimeDelta > 2ull * seconds * 1000 + 999) __builtin_trap();
    }
    const QWORD n = filled / 512;
    if (first < kDestinationSectors) {
      const QWORD fits = kDestinationSectors - first < n ? kDestinationSectors - first : n;
      memcpy(destination.data() + first * 512, buffer.data(), fits * 512);
    }
    SCS_ReleaseHeaderControl(headers);
    sectors += n;
    // Every run takes at least one entry: the replay ends.
    if (++runs > (size / SCS_CTL_ENTRY_SIZE) + 1) __builtin_trap();
  }
  if (sectors * SCS_CTL_ENTRY_SIZE > size) __builtin_trap();

  // The sizes and times read back, then the start-up check of the pairs.
  SCS_S_CalculateCDPdataSizeByTime(kJob, seconds * 1000, 1);
  SCS_S_CalculateCDPdataSizeByTime(kJob, 0xFFFFFFFFu, 0);
  SCS_S_GetLastRelativeOperationTimeFromRepository(kJob);
  DWORD valid = 0;
  SCS_ValidateCDPDataFiles(kJob, &valid);
  if (QWORD{valid} * SCS_CTL_ENTRY_SIZE > size) __builtin_trap();
  return 0;
}
