// What the VxFS reader's sources share: field accessors in the volume's byte
// order and the scan buffer's data offset.
#pragma once

#include "filesystems/VxFS.h"
#include "volumes/FSTree.h"

#include <cstring>

namespace vxfs {

constexpr DWORD kScanHead = 32;     // head bytes of a scan buffer
constexpr DWORD kScanBytes = 16384;  // data bytes after the head
constexpr QWORD kAllOnes = ~0ull;

// Fields as the writing machine stored them: read in host order, reversed
// when the volume's magic read reversed.
inline DWORD Get32(const BYTE* p, DWORD flSwap) {
  DWORD v;
  memcpy(&v, p, 4);
  return flSwap ? __builtin_bswap32(v) : v;
}
inline QWORD Get64(const BYTE* p, DWORD flSwap) {
  QWORD v;
  memcpy(&v, p, 8);
  return flSwap ? __builtin_bswap64(v) : v;
}
inline DWORD Raw32(const BYTE* p) { return Get32(p, 0); }

inline BYTE* ScanData(void* pScan) { return static_cast<BYTE*>(pScan) + kScanHead; }

// Scan buffers returned on every path.
struct ScanBuffer {
  ScanBuffer() : p(AllocateScanBuffer()) {}
  ~ScanBuffer() { FreeScanBuffer(p); }
  ScanBuffer(const ScanBuffer&) = delete;
  ScanBuffer& operator=(const ScanBuffer&) = delete;
  explicit operator bool() const { return p != nullptr; }
  BYTE* Data() const { return ScanData(p); }
  void* p;
};

}  // namespace vxfs

// Walks the file's sectors list from sector qwSkip of the file for at most
// qwWant sectors, handing each run of volume sectors to run(start, count,
// sectors done before it); stops when run answers false. The sectors done.
template <class Run>
inline QWORD VxFS_ForEachRun(const FS_FILE_INFO_ENTRY_def* f, QWORD qwSkip, QWORD qwWant, Run&& run) {
  QWORD done = 0;
  for (FS_SECTORS_BLOCK_def* node = f->sSectorsList.psFirst; node && qwWant; node = node->psNext) {
    const int count = node->bCount > 2 ? 2 : node->bCount;
    for (int i = 0; i < count && qwWant; ++i) {
      const QWORD length = node->asExtents[i].dwLength;
      if (qwSkip >= length) {
        qwSkip -= length;
        continue;
      }
      const QWORD take = length - qwSkip < qwWant ? length - qwSkip : qwWant;
      if (!run(node->asExtents[i].dwStart + qwSkip, take, done)) return done;
      qwSkip = 0;
      done += take;
      qwWant -= take;
    }
  }
  return done;
}
