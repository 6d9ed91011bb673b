// What the VxFS reader's sources share: field accessors in the volume's byte
// order and the scan buffer's data offset.
#pragma once

#include "filesystems/VxFS.h"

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
