#include "foundation/Crc32.h"

#include <zlib.h>

#include <bit>
#include <cstring>

namespace {

// One entry of the reflected CRC-32 table: the CRC of the single byte n.
constexpr DWORD CrcEntry(DWORD n) {
  DWORD c = n;
  for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  return c;
}

// Slicing-by-16: row k holds the CRC of a byte followed by k zero bytes, so
// sixteen bytes advance with sixteen independent look-ups.
struct SliceTables {
  DWORD t[16][256];
};

constexpr SliceTables MakeSliceTables() {
  SliceTables s{};
  for (DWORD i = 0; i < 256; ++i) s.t[0][i] = CrcEntry(i);
  for (int k = 1; k < 16; ++k)
    for (DWORD i = 0; i < 256; ++i) s.t[k][i] = (s.t[k - 1][i] >> 8) ^ s.t[0][s.t[k - 1][i] & 0xFF];
  return s;
}

alignas(64) constexpr SliceTables kSlice = MakeSliceTables();

inline DWORD LoadLe32(const unsigned char* p) {
  DWORD v;
  memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

constexpr unsigned char UpperNoBackSlash(unsigned n) {
  if (n >= 'a' && n <= 'z') return static_cast<unsigned char>(n - 'a' + 'A');
  if (n == '\\') return '/';
  return static_cast<unsigned char>(n);
}

}  // namespace

#define CRC_E(n) CrcEntry(n)
#define CRC_R4(n) CRC_E(n), CRC_E(n + 1), CRC_E(n + 2), CRC_E(n + 3)
#define CRC_R16(n) CRC_R4(n), CRC_R4(n + 4), CRC_R4(n + 8), CRC_R4(n + 12)
#define CRC_R64(n) CRC_R16(n), CRC_R16(n + 16), CRC_R16(n + 32), CRC_R16(n + 48)
const DWORD crctab[256] = {CRC_R64(0), CRC_R64(64), CRC_R64(128), CRC_R64(192)};
#undef CRC_E

#define CRC_E(n) UpperNoBackSlash(n)
const unsigned char szToUpperNoBackSlash[256] = {CRC_R64(0), CRC_R64(64), CRC_R64(128), CRC_R64(192)};
#undef CRC_E
#undef CRC_R4
#undef CRC_R16
#undef CRC_R64

// zlib's crc32 runs the same reflected polynomial with the register
// complemented on the way in and out, and is faster than a table of our own
// (it folds with carry-less multiplication where the processor has it):
// the register r from start s equals ~crc32(~s, data) over the same bytes.
DWORD CalcHashValueWithLength(const void* pData, DWORD dwStart, size_t dwCount) {
  if (!pData) return dwStart;
  const unsigned char* p = static_cast<const unsigned char*>(pData);
  uLong c = static_cast<uLong>(~dwStart & 0xFFFFFFFFu);
  while (dwCount) {
    const uInt n = dwCount > 0x40000000u ? 0x40000000u : static_cast<uInt>(dwCount);
    c = crc32(c, p, n);
    p += n;
    dwCount -= n;
  }
  return static_cast<DWORD>(~c);
}

// The table walk the above replaces, kept for the benchmark's comparison.
DWORD CalcHashValueWithLengthSliced(const void* pData, DWORD dwStart, size_t dwCount) {
  if (!pData) return dwStart;
  const unsigned char* p = static_cast<const unsigned char*>(pData);
  const auto& T = kSlice.t;
  DWORD h = dwStart;
  while (dwCount >= 16) {
    const DWORD a = LoadLe32(p) ^ h;
    const DWORD b = LoadLe32(p + 4);
    const DWORD c = LoadLe32(p + 8);
    const DWORD d = LoadLe32(p + 12);
    h = T[15][a & 0xFF] ^ T[14][(a >> 8) & 0xFF] ^ T[13][(a >> 16) & 0xFF] ^ T[12][a >> 24] ^
        T[11][b & 0xFF] ^ T[10][(b >> 8) & 0xFF] ^ T[9][(b >> 16) & 0xFF] ^ T[8][b >> 24] ^
        T[7][c & 0xFF] ^ T[6][(c >> 8) & 0xFF] ^ T[5][(c >> 16) & 0xFF] ^ T[4][c >> 24] ^
        T[3][d & 0xFF] ^ T[2][(d >> 8) & 0xFF] ^ T[1][(d >> 16) & 0xFF] ^ T[0][d >> 24];
    p += 16;
    dwCount -= 16;
  }
  while (dwCount--) h = (h >> 8) ^ T[0][(*p++ ^ h) & 0xFF];
  return h;
}

DWORD CalcHashValue(const char* pszText, DWORD dwStart) {
  if (!pszText) return dwStart;
  return CalcHashValueWithLength(pszText, dwStart, strlen(pszText));
}

DWORD CalcHashValueForFileSystem(const char* pszName, DWORD dwStart) { return CalcHashValue(pszName, dwStart); }

DWORD CalcHashValueUpperWithLength(const void* pData, DWORD dwStart, size_t dwCount) {
  if (!pData) return dwStart;
  const unsigned char* p = static_cast<const unsigned char*>(pData);
  DWORD h = dwStart;
  while (dwCount--) h = (h >> 8) ^ crctab[(szToUpperNoBackSlash[*p++] ^ h) & 0xFF];
  return h;
}

DWORD CalcHashValueUpperForFileSystem(const char* pszName, DWORD dwStart) {
  if (!pszName) return dwStart;
  return CalcHashValueUpperWithLength(pszName, dwStart, strlen(pszName));
}
