/*
 * Checks the autoStr routines, each of which takes a final flag choosing UTF-16 or 8-bit text.
 * Every test builds its wide operands with a helper that puts the text at an odd address, calls a
 * routine, then compares the returned count, pointer or difference and the buffer contents. UTF-16
 * sizes and limits are in bytes, not characters. Filler behind the text shows whether a bounded
 * routine wrote further than it should.
 */
#include "foundation/AutoStr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

const int W = 1;  // UTF-16
const int A = 0;  // 8-bit

// A UTF-16 text placed at an odd address inside a byte buffer, so that every
// routine is also exercised on unaligned names.
struct Wide {
  std::vector<char> bytes;
  // One byte of offset, then the text with its terminator, then `room` spare bytes for tests that
  // append or convert into it. The 0x7F filler is nonzero, so a missing terminator or a stray
  // write shows up.
  explicit Wide(const std::u16string& s, size_t room = 0) : bytes(1 + 2 * (s.size() + 1) + room, '\x7f') {
    memcpy(bytes.data() + 1, s.c_str(), 2 * (s.size() + 1));
  }
  void* p() { return bytes.data() + 1; }
  // Units are copied out with memcpy because the address is odd. Only a zero unit ends the loop,
  // so the buffer must hold a terminated text.
  std::u16string str() const {
    std::u16string r;
    for (size_t i = 1;; i += 2) {
      char16_t c;
      memcpy(&c, bytes.data() + i, 2);
      if (!c) return r;
      r.push_back(c);
    }
  }
  // The offset counts from the start of the text, not from the start of the vector.
  char at(size_t byteOffset) const { return bytes[1 + byteOffset]; }
};

}  // namespace

TEST(AutoStr, PeekPokeLenCpyCat) {
  Wide w(u"ab\u0141");
  WCHAR c = 0;
  EXPECT_EQ(autoStrPeek(static_cast<char*>(w.p()) + 4, &c, W), 2);
  EXPECT_EQ(c, u'\u0141');
  char a[8] = "\xE9x";
  EXPECT_EQ(autoStrPeek(a, &c, A), 1);
  EXPECT_EQ(c, 0xE9);  // zero-extended
  EXPECT_EQ(autoStrPoke(a, u'\u0141', A), 1);
  EXPECT_EQ(a[0], 0x41);
  EXPECT_EQ(autoStrPoke(w.p(), u'Z', W), 2);
  EXPECT_EQ(w.str(), u"Zb\u0141");

  EXPECT_EQ(autoStrLen(w.p(), W), 6);
  EXPECT_EQ(autoStrLen("abc", A), 3);

  Wide dst(u"", 40);
  EXPECT_EQ(autoStrCpy(dst.p(), w.p(), W), 6);
  // Returns the length of the joined text: 6 bytes present plus 4 appended. The temporary lives
  // until the end of the full expression, so its pointer stays valid during the call.
  EXPECT_EQ(autoStrCat(dst.p(), Wide(u"cd").p(), W), 10);
  EXPECT_EQ(dst.str(), u"Zb\u0141cd");
  char d8[16];
  EXPECT_EQ(autoStrCpy(d8, "abc", A), 3);
  EXPECT_EQ(autoStrCat(d8, "de", A), 5);
  EXPECT_STREQ(d8, "abcde");
}

TEST(AutoStr, BoundedCopyAndAppend) {
  // UTF-16: n bytes include the terminator; the bytes after it are untouched.
  const std::u16string marks(15, u'?');
  struct Case {
    int n;
    std::u16string want;
    size_t bytesWritten;
  } cases[] = {
      {10, u"abcd", 10}, {4, u"a", 4}, {7, u"ab", 6}, {5, u"a", 4},     {3, u"", 2},
      {2, u"", 2},       {1, marks, 0}, {0, marks, 0}, {-5, marks, 0}, {100, u"abcdefghij", 22},
  };
  for (const Case& c : cases) {
    Wide src(u"abcdefghij");
    Wide dst(marks);
    autoStrNCpy(dst.p(), src.p(), c.n, W);
    EXPECT_EQ(dst.str(), c.want) << c.n;
    EXPECT_EQ(dst.at(c.bytesWritten), '?') << c.n;
  }

  // 8-bit: strncpy.
  char d[16];
  memset(d, 'x', sizeof d);
  autoStrNCpy(d, "abcdefghij", 4, A);
  EXPECT_EQ(std::string(d, 6), "abcdxx");  // no terminator
  memset(d, 'x', sizeof d);
  autoStrNCpy(d, "ab", 6, A);
  EXPECT_EQ(std::string(d, 7), std::string("ab\0\0\0\0x", 7));  // padded to n
  memset(d, 'x', sizeof d);
  autoStrNCpy(d, "ab", 0, A);
  EXPECT_EQ(d[0], 'x');

  Wide dst(u"xy", 40);
  // The limit covers the appended part with its terminator, not the whole destination: 6 bytes
  // give two characters and a zero unit.
  autoStrNCat(dst.p(), Wide(u"abcdef").p(), 6, W);
  EXPECT_EQ(dst.str(), u"xyab");
  autoStrNCat(dst.p(), Wide(u"cd").p(), 0, W);
  EXPECT_EQ(dst.str(), u"xyab");
  char c8[16] = "xy";
  autoStrNCat(c8, "abc", 8, A);
  EXPECT_STREQ(c8, "xyabc");
}

TEST(AutoStr, SearchAndCompare) {
  Wide w(u"a\\b\\c\u0141");
  char* base = static_cast<char*>(w.p());
  EXPECT_EQ(autoStrChr(w.p(), u'\\', W), base + 2);
  EXPECT_EQ(autoStrRChr(w.p(), u'\\', W), base + 6);
  EXPECT_EQ(autoStrChr(w.p(), u'\u0141', W), base + 10);
  EXPECT_EQ(autoStrChr(w.p(), u'\u0041', W), nullptr);  // compared as a whole unit
  EXPECT_EQ(autoStrChr(w.p(), 0, W), base + 12);
  EXPECT_EQ(autoStrRChr(w.p(), u'z', W), nullptr);

  // The final 'A' is 0x41, the low byte of U+0141, so a search that narrowed its argument would
  // wrongly find it.
  const char* s = "a\\b\\cA";
  EXPECT_EQ(autoStrChr(s, u'\\', A), s + 1);
  EXPECT_EQ(autoStrRChr(s, u'\\', A), s + 3);
  EXPECT_EQ(autoStrChr(s, u'\u0141', A), nullptr);  // not the byte 0x41

  // The match overlaps a failed attempt: "aa" fits at position 0 but the third character does not,
  // so the search must resume at position 1.
  Wide hay(u"aaabab"), pat(u"aab"), miss(u"abb"), empty(u"");
  EXPECT_EQ(autoStrstr(hay.p(), pat.p(), W), static_cast<char*>(hay.p()) + 2);
  EXPECT_EQ(autoStrstr(hay.p(), miss.p(), W), nullptr);
  EXPECT_EQ(autoStrstr(hay.p(), empty.p(), W), hay.p());
  EXPECT_EQ(autoStrstr(pat.p(), hay.p(), W), nullptr);  // pattern longer than the text
  const char* h8 = "aaabab";
  EXPECT_EQ(autoStrstr(h8, "aab", A), h8 + 1);
  EXPECT_EQ(autoStrstr(h8, "abb", A), nullptr);

  EXPECT_EQ(autoStrCmp(Wide(u"abc").p(), Wide(u"abc").p(), W), 0);
  // The result is the difference of the first differing units, here 65535 - 99; a signed reading
  // would turn it negative.
  EXPECT_EQ(autoStrCmp(Wide(u"ab\uFFFF").p(), Wide(u"abc").p(), W), 0xFFFF - 'c');  // unsigned units
  EXPECT_EQ(autoStrCmp(Wide(u"ab").p(), Wide(u"abc").p(), W), -'c');
  EXPECT_EQ(autoStrCmp("ab\xFF", "abc", A), 0xFF - 'c');
  EXPECT_EQ(autoStrICmp(Wide(u"abc").p(), Wide(u"ABC").p(), W), 0);
  EXPECT_GT(autoStrICmp(Wide(u"abd").p(), Wide(u"ABC").p(), W), 0);
  EXPECT_EQ(autoStrICmp("ABC", "abc", A), 0);
  EXPECT_GT(autoStrICmp("A", "_", A), 0);  // folded to lower case: 'a' sorts after '_'
  EXPECT_NE(autoStrICmp("\xC3\x89", "\xC3\xA9", A), 0);  // only ASCII folds
}

TEST(AutoStr, WidenNarrowAndNumbers) {
  Wide dst(u"", 40);
  EXPECT_EQ(autoStrConvertAsciiToUnicode(dst.p(), "a\xE9z"), 6);
  EXPECT_EQ(dst.str(), u"a\u00E9z");

  char n8[16];
  EXPECT_EQ(autoStrConvertUnicodeToAscii(n8, Wide(u"a\u0141z").p()), 3);
  EXPECT_STREQ(n8, "aAz");  // only the low byte is kept

  // 5 characters fit 12 bytes exactly, not 11.
  Wide exact(u"", 20);
  EXPECT_EQ(autoStrNConvertAsciiToUnicode(exact.p(), "abcde", 12), 10);
  EXPECT_EQ(exact.str(), u"abcde");
  EXPECT_EQ(exact.at(12), '\x7f');
  Wide tooSmall(u"zz", 20);
  // A text that does not fit is not truncated: the result is 0 and the destination becomes empty.
  EXPECT_EQ(autoStrNConvertAsciiToUnicode(tooSmall.p(), "abcde", 11), 0);
  EXPECT_EQ(tooSmall.str(), u"");
  Wide tiny(u"z", 0);
  EXPECT_EQ(autoStrNConvertAsciiToUnicode(tiny.p(), "abc", 1), 0);  // no room even for a terminator
  EXPECT_EQ(tiny.str(), u"z");

  memset(n8, 'x', sizeof n8);
  EXPECT_EQ(autoStrNConvertUnicodeToAscii(n8, Wide(u"abcde").p(), 7), 5);
  EXPECT_STREQ(n8, "abcde");
  // A limit of 6 is refused for five characters, while 7 is accepted above; refusal again leaves
  // an empty string.
  EXPECT_EQ(autoStrNConvertUnicodeToAscii(n8, Wide(u"abcde").p(), 6), 0);
  EXPECT_STREQ(n8, "");

  EXPECT_EQ(autoAtoi("  -42x", A), -42);
  EXPECT_EQ(autoAtoi(Wide(u"  -42x").p(), W), -42);
  EXPECT_EQ(autoAtoi(Wide(u"17").p(), W), 17);
  // The digits begin 400 bytes in, so parsing only a short prefix would give 0.
  EXPECT_EQ(autoAtoi(Wide(std::u16string(200, u' ') + u"99").p(), W), 99);
  EXPECT_EQ(autoAtoi(Wide(u"x1").p(), W), 0);
}
