#include "foundation/Crc32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Bit-at-a-time reference, independent of the tables.
DWORD BitwiseCrc(const unsigned char* p, size_t n, DWORD h) {
  while (n--) {
    h ^= *p++;
    for (int k = 0; k < 8; ++k) h = (h & 1) ? 0xEDB88320u ^ (h >> 1) : h >> 1;
  }
  return h;
}

}  // namespace

TEST(Crc32, PublishedTableAndKnownValues) {
  EXPECT_EQ(crctab[0], 0u);
  EXPECT_EQ(crctab[1], 0x77073096u);
  EXPECT_EQ(crctab[128], 0xEDB88320u);
  EXPECT_EQ(crctab[255], 0x2D02EF8Du);

  EXPECT_EQ(CalcHashValue("abc", 0xFFFFFFFFu), 0xCADBBE3Du);
  EXPECT_EQ(CalcHashValue("abc", 0), 0xCA6598D0u);
  EXPECT_EQ(~CalcHashValue("123456789", 0xFFFFFFFFu), 0xCBF43926u);  // the standard check value
  EXPECT_EQ(CalcHashValueForFileSystem("abc", 0xFFFFFFFFu), 0xCADBBE3Du);
  EXPECT_EQ(CalcHashValueWithLength("abc", 0xFFFFFFFFu, 3), 0xCADBBE3Du);

  // An empty text gives the start value back.
  EXPECT_EQ(CalcHashValue("", 0x12345678u), 0x12345678u);
  EXPECT_EQ(CalcHashValueWithLength("abc", 0x12345678u, 0), 0x12345678u);
  EXPECT_EQ(CalcHashValueUpperForFileSystem("", 0xFFFFFFFFu), 0xFFFFFFFFu);
}

TEST(Crc32, PiecesChain) {
  EXPECT_EQ(CalcHashValue("c", CalcHashValue("ab", 0xFFFFFFFFu)), 0xCADBBE3Du);

  // Every split point of buffers around the 16-byte stride, at every offset,
  // agrees with the bit-at-a-time reference.
  std::mt19937 rng(7);
  std::vector<unsigned char> buf(300);
  for (auto& b : buf) b = static_cast<unsigned char>(rng());
  for (size_t off = 0; off < 8; ++off) {
    for (size_t len : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 100u, 255u}) {
      const unsigned char* p = buf.data() + off;
      const DWORD want = BitwiseCrc(p, len, 0xFFFFFFFFu);
      ASSERT_EQ(CalcHashValueWithLength(p, 0xFFFFFFFFu, len), want) << off << "/" << len;
      for (size_t cut = 0; cut <= len; cut += 7) {
        const DWORD first = CalcHashValueWithLength(p, 0xFFFFFFFFu, cut);
        ASSERT_EQ(CalcHashValueWithLength(p + cut, first, len - cut), want) << off << "/" << len << "/" << cut;
      }
    }
  }
}

TEST(Crc32, CaseFoldingHash) {
  // Folding "abc" gives the plain hash of "ABC".
  EXPECT_EQ(CalcHashValueUpperWithLength("abc", 0xFFFFFFFFu, 3), 0x5C7CFCB7u);
  EXPECT_EQ(CalcHashValue("ABC", 0xFFFFFFFFu), 0x5C7CFCB7u);
  EXPECT_EQ(CalcHashValueUpperForFileSystem("abc", 0xFFFFFFFFu), 0x5C7CFCB7u);

  // Lower-case letters and backslashes hash like upper case and slashes;
  // bytes from 0x80 up (UTF-8) pass unchanged.
  const char* mixed = "c:\\Data\\caf\xC3\xA9\\x.dat";
  const char* folded = "C:/DATA/CAF\xC3\xA9/X.DAT";
  EXPECT_EQ(CalcHashValueUpperForFileSystem(mixed, 0xFFFFFFFFu), CalcHashValue(folded, 0xFFFFFFFFu));
  EXPECT_EQ(CalcHashValueUpperWithLength(mixed, 0, strlen(mixed)), CalcHashValue(folded, 0));
  EXPECT_NE(CalcHashValue(mixed, 0xFFFFFFFFu), CalcHashValue(folded, 0xFFFFFFFFu));

  for (int c = 0; c < 256; ++c) {
    const unsigned char want = (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c == '\\' ? '/' : c;
    ASSERT_EQ(szToUpperNoBackSlash[c], want) << c;
  }
}
