// Fuzz target of the block maps' file reading: arbitrary bytes are served as
// a volume's "BITMAP.DAT" and as every control and signature file, through a
// memory-backed file access, and the library opens, scans, reads, changes
// (copy-on-write), flushes and drops the volume.
//
// Input: bytes 0-1 (little-endian) give the length of the bitmap file, bytes
// 2-3 that of the control file (high bit: padded to a whole table); the rest
// is the bitmap, the control file and the signature file in that order (each
// cut to what is there).
#include "foundation/Infrastructure.h"
#include "repository/VcmLib.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

// Job files in memory by name; every control file has the same content, and
// so has every signature file. Writes go to the files of the input only.
class MemoryRepository : public KZ_INFRASTRUCTURE::IRepositoryIO {
 public:
  std::string bitmap, control, signatures;
  std::map<unsigned long, std::pair<std::string*, size_t>> open;
  std::map<std::string, std::string> written;
  unsigned long next = 1;

  unsigned long open_file(const char*, unsigned long, unsigned long ulJobId, const char* pszFileName,
                          Mode eMode) override {
    std::string name(pszFileName);
    std::string* file;
    if (name == "BITMAP.DAT" && ulJobId == 5)
      file = &bitmap;
    else if (name.size() > 4 && name.compare(name.size() - 4, 4, ".CTL") == 0 && eMode == eRead)
      file = &control;
    else if (name.size() > 4 && name.compare(name.size() - 4, 4, ".SIG") == 0 && eMode == eRead)
      file = &signatures;
    else if (eMode == eRead)
      return 0;
    else
      file = &written[std::to_string(ulJobId) + name];
    open[next] = {file, 0};
    return next++;
  }
  bool close_file(unsigned long h) override { return open.erase(h) == 1; }
  int read(unsigned long h, void* p, unsigned int n) override {
    auto it = open.find(h);
    if (it == open.end()) return -1;
    auto& [file, at] = it->second;
    size_t k = at < file->size() ? std::min<size_t>(n, file->size() - at) : 0;
    memcpy(p, file->data() + at, k);
    at += k;
    return static_cast<int>(k);
  }
  int write(unsigned long h, const void* p, unsigned int n) override {
    auto it = open.find(h);
    if (it == open.end()) return -1;
    auto& [file, at] = it->second;
    if (file->size() < at + n) file->resize(at + n);
    memcpy(&(*file)[at], p, n);
    at += n;
    return static_cast<int>(n);
  }
};

class Pool : public KZ_INFRASTRUCTURE::IMemoryMgrObject {
 public:
  unsigned int size = 0;
  bool init(unsigned int n, int) override {
    if (!size) size = n;
    return true;
  }
  void* alloc() override { return malloc(size); }
  void* alloc_multiple(unsigned int) override { return nullptr; }
  bool free(void* p) override {
    ::free(p);
    return true;
  }
  bool free_multiple(void*) override { return false; }
};

class Silent : public KZ_INFRASTRUCTURE::ILogger {
 public:
  bool trace(KZ_INFRASTRUCTURE::eLogSeverity, const char*, ...) override { return true; }
};

class NoLock : public KZ_INFRASTRUCTURE::ISemaphore {
 public:
  bool lock() override { return true; }
  bool unlock() override { return true; }
};

static MemoryRepository s_repository;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static Pool pools[8];
  static NoLock lock;
  static Silent logger;
  // A small table cache, so that evictions happen within one input.
  if (!VCMLIB_S_Init(4, 31, 3, 31, &s_repository, &lock, &pools[0], &pools[1], &pools[2], &pools[3], &pools[4],
                     &pools[5], &pools[6], &pools[7], &logger))
    __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  size_t bitmapSize = data[0] | data[1] << 8, controlField = data[2] | data[3] << 8;
  // A control file with the high bit of its length set is padded to a whole
  // table with bytes 0xFF; without it, it is exactly that long.
  bool padded = controlField & 0x8000;
  size_t controlSize = controlField & 0x7FFF;
  data += 4;
  size -= 4;
  bitmapSize = std::min(bitmapSize, size);
  s_repository.bitmap.assign(reinterpret_cast<const char*>(data), bitmapSize);
  data += bitmapSize;
  size -= bitmapSize;
  controlSize = std::min(controlSize, size);
  s_repository.control.assign(reinterpret_cast<const char*>(data), controlSize);
  if (padded && controlSize < sizeof(FSI_MEGABLOCK_LUT))
    s_repository.control.resize(sizeof(FSI_MEGABLOCK_LUT), '\xFF');
  data += controlSize;
  size -= controlSize;
  s_repository.signatures.assign(reinterpret_cast<const char*>(data), size);
  s_repository.written.clear();

  VolumeControlHandle_def h = {}, h6 = {};
  strcpy(h.szPath, "REP:/");
  h.dwJobId = 5;
  h6 = h;
  h6.dwJobId = 6;
  if (VCMLIB_S_OpenVolumeControlData(&h)) {
    DWORD m = 0xFFFFFFFF, count32 = 0, signature = 0;
    QWORD found = 0, count = 0;
    FSI_MEGABLOCK_LUT_ENTRY_def entries[16];
    VCMLIB_S_GetFirstValidMegablockInVolume(&h, &m);
    VCMLIB_S_GetBlocksControlData(&h, 0, 16, entries);
    if (m != 0xFFFFFFFF) {
      VCMLIB_S_GetBlocksControlData(&h, QWORD(m) * 8192 + 8184, 16, entries);
      VCMLIB_S_GetBlockSignature(&h, m, m % 8192, &signature);
      VCMLIB_S_GetNumberOfValidBlocks(&h, m, &count32);
      VCMLIB_S_GetNextValidMegablockInVolume(&h, m, &m);
    }
    QWORD after = ~0ull;
    for (int i = 0; i < 4 && VCMLIB_S_GetNextValidBlockForJob(&h, 5, after, &found, entries, i & 1); ++i)
      after = found;
    VCMLIB_S_GetLastValidBlockInVolume(&h, &found);
    VCMLIB_S_GetTotalNumberOfValidBlocks(&h, &count);
    VCMLIB_S_CopyVolumeControlData(&h, &h6);
    FSI_MEGABLOCK_LUT_ENTRY_def e = {1, 6, 0xFF};
    VCMLIB_S_SetBlockControlData(&h6, 8192 + 3, &e);
    VCMLIB_S_SetBlockSignature(&h6, 1, 0, 7);
    VCMLIB_S_FlushVolumeControlData(&h6, 0);
    VCMLIB_S_RemoveVolumeControlData(&h6, 0, 1);
  }
  VCMLIB_S_RemoveVolumeControlData(&h, 0, 1);
  return 0;
}
