// The marking primitives of the VxFS and UFS used-block maps.
#include "filesystems/VxfsMarks.h"

#include "repository/BlockMapRecords.h"

namespace {

constexpr QWORD kUnset = ~0ull;

void Mark(FSI_MEGABLOCK_LUT* lut, QWORD i, DWORD job) {
  lut->asEntries[i].dwOffset = FSI_LUT_OFFSET_NOT_READ;
  lut->asEntries[i].dwJobId = job;
}

// The boundary rule shared by both primitives: an entry the previous call
// marked last is not counted again; the last entry marked is remembered.
QWORD Settle(QWORD count, QWORD first, QWORD last, QWORD* pqwLast) {
  if (!count || !pqwLast) return count;
  if (*pqwLast != kUnset && *pqwLast == first) --count;
  if (*pqwLast == kUnset || *pqwLast < last) *pqwLast = last;
  return count;
}

}  // namespace

QWORD VxFSSetMegaBlockLutByRange(FSI_MEGABLOCK_LUT* lut, QWORD M, QWORD S, QWORD N, QWORD start, QWORD length,
                                 DWORD job, QWORD* pqwLast) {
  if (!lut || !S || !length) return 0;
  if (N > FSI_BLOCKS_IN_MEGABLOCK) N = FSI_BLOCKS_IN_MEGABLOCK;
  if (!N) return 0;
  const QWORD megaEnd = M + S * N;
  if (start >= megaEnd || length > ~0ull - start || start + length <= M) return 0;
  const QWORD f = start <= M ? 0 : (start - M) / S;
  const QWORD e = start + length;
  const QWORD l = e < megaEnd ? (e - M - 1) / S : N - 1;
  for (QWORD i = f; i <= l; ++i) Mark(lut, i, job);
  return Settle(l - f + 1, f, l, pqwLast);
}

QWORD VxFSSetMegaBlockLutByBitMap(FSI_MEGABLOCK_LUT* lut, QWORD M, QWORD S, QWORD N, QWORD B0, const BYTE* bitmap,
                                  QWORD bits, QWORD bpb, DWORD job, QWORD* pqwLast) {
  if (!lut || !bitmap || !S || !bpb || bpb > S || !bits) return 0;
  if (N > FSI_BLOCKS_IN_MEGABLOCK) N = FSI_BLOCKS_IN_MEGABLOCK;
  if (!N) return 0;
  const QWORD byteSpan = 8 * bpb;
  QWORD G = byteSpan / S;
  if (G < 1) G = 1;
  const QWORD W = 8 / G;
  const QWORD groupSpan = byteSpan / G;
  QWORD p = M >= B0 ? 8 * ((M - B0) / byteSpan) : 0;
  QWORD next = 0, count = 0, first = kUnset, last = 0;
  bool done = false;
  while (p < bits && !done) {
    const BYTE b = bitmap[p / 8];
    for (QWORD g = 0; g < G && p < bits; ++g, p += W) {
      // Only the bits inside the count stand for blocks.
      const QWORD valid = bits - p < W ? bits - p : W;
      const unsigned mask = ((1u << valid) - 1u) << (g * W);
      if ((b & mask) == mask) continue;  // every block of the group free
      const QWORD o = B0 + p * bpb;
      QWORD f;
      if (o >= M) {
        f = (o - M) / S;
        if (f < next) f = next;
      } else if (o + groupSpan > M) {
        f = 0;
      } else {
        continue;
      }
      if (f >= N) {
        done = true;
        break;
      }
      QWORD l = (o + groupSpan - M - 1) / S;
      if (l > N - 1) l = N - 1;
      if (f > l) continue;  // already marked by this call
      for (QWORD i = f; i <= l; ++i) Mark(lut, i, job);
      count += l - f + 1;
      if (first == kUnset) first = f;
      last = l;
      next = l + 1;
    }
  }
  return Settle(count, first, last, pqwLast);
}
