/*
 * Checks the conversions between UTF-8 and UTF-16 by their output, return value, last-error code
 * and log lines. The MlConvert cases run on the log fixture, because several failures are
 * recognised by the entry they leave and Messages() reads those back. The MlConvertPlain cases
 * open no log. Output sizes are given in bytes, while list lengths count elements of the source
 * text, so the same number can mean different room in each direction. Cases that watch the last
 * error plant a value first, which tells a code set by the converter from one left alone.
 */
#include "MlLogFixture.h"
#include "platform/LastError.h"
#include "platform/ml.h"

#include <cstring>
#include <string>

namespace {

std::u16string U16(const char16_t* s) { return std::u16string(s); }

}  // namespace

using MlConvert = MlLogTest;

TEST_F(MlConvert, EmptyTextAndEmptyListBecomeOneZeroUnit) {
  // Starts non-zero, so the zero found afterwards must have been written by the call.
  WCHAR out[1] = {0x4141};
  // The size is in bytes: 2 is room for exactly one unit, the terminator.
  EXPECT_EQ(ml_ConvertUTF8toUTF16("", out, 2), 1);
  EXPECT_EQ(out[0], 0);
  WCHAR list[4] = {1, 1, 1, 1};
  // Both counted bytes are zero, yet the result is one zero unit and not two.
  EXPECT_EQ(ml_ConvertMultiSzUTF8toUTF16("\0\0", 2, list, sizeof list), 1);
  EXPECT_EQ(list[0], 0);
  EXPECT_EQ(list[1], 1);  // nothing more written
  char back[1] = {'x'};
  const WCHAR empty[1] = {0};
  EXPECT_EQ(ml_ConvertUTF16toUTF8(empty, back, 1), 1);
  EXPECT_EQ(back[0], 0);
}

TEST_F(MlConvert, ArgumentLimitIs2047Units) {
  static WCHAR out[ML_CONVERT_BUFFER_UNITS];
  std::string fits(2047, 'a');
  EXPECT_EQ(ml_ConvertUTF8toUTF16(fits.c_str(), out, ML_CONVERT_BUFFER_SIZE), 1);
  EXPECT_EQ(out[2046], u'a');
  EXPECT_EQ(out[2047], 0);
  // 2047 units from multi-byte characters: 3 bytes each in UTF-8.
  std::string euros;
  // The input grows to 2047 * 3 = 6141 bytes and still converts, so the limit applies to UTF-16
  // units and not to source bytes.
  for (int i = 0; i < 2047; ++i) euros += "\xE2\x82\xAC";
  EXPECT_EQ(ml_ConvertUTF8toUTF16(euros.c_str(), out, ML_CONVERT_BUFFER_SIZE), 1);
  EXPECT_EQ(out[0], 0x20AC);

  SetLastError(1234);
  std::string tooLong(2048, 'a');
  EXPECT_EQ(ml_ConvertUTF8toUTF16(tooLong.c_str(), out, ML_CONVERT_BUFFER_SIZE), 0);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);  // the decoder's own code
  // A count of one also shows that the two conversions that succeeded logged nothing. The entry
  // carries the MultiSz name although the single-text function was called.
  ASSERT_EQ(Messages().size(), 1u);
  EXPECT_NE(Messages()[0].find("ml_ConvertMultiSzUTF8toUTF16 has failed to convert at "), std::string::npos);
  EXPECT_NE(Messages()[0].find(". Error: 122"), std::string::npos);
}

TEST_F(MlConvert, SameBufferAndNullFailWithoutTouchingAnything) {
  char buf[16] = "abc";
  // Has to survive all four refusals below: bad arguments are reported by return value and log
  // only.
  SetLastError(77);
  EXPECT_EQ(ml_ConvertUTF8toUTF16(buf, reinterpret_cast<WCHAR*>(buf), sizeof buf), 0);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(ml_ConvertUTF16toUTF8(reinterpret_cast<WCHAR*>(buf), buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(ml_ConvertUTF8toUTF16(nullptr, reinterpret_cast<WCHAR*>(buf), sizeof buf), 0);
  EXPECT_EQ(ml_ConvertUTF16toUTF8(nullptr, buf, sizeof buf), 0);
  EXPECT_EQ(GetLastError(), 77u);
  auto m = Messages();
  ASSERT_EQ(m.size(), 4u);
  // rfind with position 0 is a prefix test; the rest of each message is left open. Messages stand
  // in call order.
  EXPECT_EQ(m[0].rfind("ml_ConvertMultiSzUTF8toUTF16 2 input are equal ", 0), 0u);
  EXPECT_EQ(m[1].rfind("ml_ConvertMultiSzUTF16toUTF8 has failed to convert (both input are equal)at ", 0), 0u);
  EXPECT_EQ(m[2].rfind("ml_ConvertMultiSzUTF8toUTF16 input is NULL ", 0), 0u);
  EXPECT_EQ(m[3].rfind("ml_ConvertMultiSzUTF16toUTF8 has failed to convert (input is NULL)at ", 0), 0u);
}

TEST_F(MlConvert, Utf16ToUtf8NeedsExactlyTheUtf8Size) {
  // "é€😀" is 2 + 3 + 4 bytes, 1 + 1 + 2 units.
  std::u16string w = u"\u00e9\u20ac\U0001F600";
  char out[16];
  SetLastError(55);
  // 9 bytes of text plus the terminator.
  EXPECT_EQ(ml_GetReqSizetoConvertUTF16toUTF8(w.c_str()), 10);
  EXPECT_EQ(ml_ConvertUTF16toUTF8(w.c_str(), out, 10), 1);
  EXPECT_STREQ(out, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  // 9 bytes would hold the text but not its terminator, so the call fails.
  EXPECT_EQ(ml_ConvertUTF16toUTF8(w.c_str(), out, 9), 0);
  EXPECT_EQ(GetLastError(), 55u);  // encoder failures keep the caller's code

  WCHAR back[8];
  // Reads out again after the refused 9-byte call, so this step relies on that call leaving the
  // terminated text in place.
  EXPECT_EQ(ml_GetReqSizetoConvertUTF8toUTF16(out), 10);  // 4 units + terminator, in bytes
  EXPECT_EQ(ml_ConvertUTF8toUTF16(out, back, 10), 1);
  EXPECT_EQ(U16(back), w);
  EXPECT_EQ(ml_ConvertUTF8toUTF16(out, back, 8), 0);  // the terminator does not fit
}

TEST_F(MlConvert, IllFormedTextIsRejected) {
  WCHAR out[16];
  // In order: an overlong zero, an encoded surrogate, a sequence cut short, a five-byte form, a
  // lone continuation byte and a value above U+10FFFF.
  struct {
    const char* text;
  } bad[] = {{"\xC0\x80"}, {"\xED\xA0\x80"}, {"a\xE2\x82"}, {"\xF8\x88\x80\x80\x80"}, {"\x80"}, {"\xF4\x90\x80\x80"}};
  for (auto& b : bad) {
    SetLastError(0);
    EXPECT_EQ(ml_ConvertUTF8toUTF16(b.text, out, sizeof out), 0) << b.text;
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_UNICODE_TRANSLATION);
    // Even empty text needs room for a terminator, so a size of 0 can only mean failure.
    EXPECT_EQ(ml_GetReqSizetoConvertUTF8toUTF16(b.text), 0);
  }
  // A high surrogate must be followed by a low one; here a letter follows.
  const WCHAR lone[] = {0xD800, u'a', 0};
  char o8[16];
  EXPECT_EQ(ml_ConvertUTF16toUTF8(lone, o8, sizeof o8), 0);
}

TEST_F(MlConvert, CountedListsConvertExactlyTheirLength) {
  const char list[] = "one\0two\0";  // 9 bytes with the final empty text
  // 9 bytes become 9 units of 2 bytes each; no terminator is added to a counted list.
  EXPECT_EQ(ml_GetReqSizetoConvertMultiSzUTF8toUTF16(list, 9), 18);
  WCHAR w[16];
  ASSERT_EQ(ml_ConvertMultiSzUTF8toUTF16(list, 9, w, sizeof w), 1);
  // The explicit length is needed because the zeros inside the list would end an ordinary string
  // comparison early.
  EXPECT_EQ(std::u16string(w, 9), std::u16string(u"one\0two\0\0", 9));
  EXPECT_EQ(ml_GetReqSizetoConvertMultiSzUTF16toUTF8(w, 9), 9);
  char back[16];
  memset(back, 'x', sizeof back);
  ASSERT_EQ(ml_ConvertMultiSzUTF16toUTF8(w, 9, back, sizeof back), 1);
  EXPECT_EQ(std::string(back, 9), std::string(list, 9));
  EXPECT_EQ(back[9], 'x');
}

TEST_F(MlConvert, InPlaceConversionLimit) {
  static char buf[4096];
  memset(buf, 0, sizeof buf);
  const char16_t* w = u"d\u00e9j\u00e0";
  // Four letters and the terminator, 5 units of 2 bytes.
  memcpy(buf, w, 10);
  EXPECT_EQ(ml_ConvertInBufUTF16toUTF8(buf, 2049), 0);
  EXPECT_EQ(buf[0], 'd');
  EXPECT_EQ(buf[1], 0);  // untouched UTF-16
  EXPECT_EQ(ml_ConvertInBufUTF16toUTF8(buf, 2048), 1);
  EXPECT_STREQ(buf, "d\xC3\xA9j\xC3\xA0");
  auto m = Messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].rfind("ml_ConvertInBufUTF16toUTF8 has failed to convert (buffer larger than ML_MAX_CHAR)at ", 0), 0u);
}

TEST(MlConvertPlain, SizeOfCurrentCharAndBom) {
  struct {
    unsigned char lead;
    int size;
  } cases[] = {{0x41, 1}, {0xC3, 2}, {0xE2, 3}, {0xF0, 4}, {0x80, 1}, {0xFF, 4}};
  for (auto c : cases) {
    // Holds just the lead byte and a zero, so the size must come from the lead alone. Bytes that
    // cannot start a character still get one: 0x80 gives 1, 0xFF gives 4.
    char s[2] = {static_cast<char>(c.lead), 0};
    EXPECT_EQ(ml_SizeOfCurrentChar(s), c.size) << int(c.lead);
  }
  unsigned char bom[8];
  // Carries the capacity in and the number of bytes written out, so it must be set again before
  // the next call.
  DWORD size = sizeof bom;
  EXPECT_EQ(ml_GetUTF8BomBytes(bom, &size), 3);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(memcmp(bom, "\xEF\xBB\xBF", 3), 0);
  size = 2;
  EXPECT_EQ(ml_GetUTF8BomBytes(bom, &size), 0);
  EXPECT_EQ(ml_GetUTF8BomBytes(nullptr, &size), 0);
}

TEST(MlConvertPlain, FindRecordConversionKeepsNumbersAndLimitsNames) {
  WIN32_FIND_DATAW w{};
  w.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
  w.nFileSizeLow = 42;
  std::u16string name = u"caf\u00e9";
  memcpy(w.cFileName, name.c_str(), (name.size() + 1) * 2);
  WIN32_FIND_DATAA a{};
  ASSERT_EQ(ml_ConvertWIN32FindData16to8(&w, &a), 1);
  EXPECT_STREQ(a.cFileName, "caf\xC3\xA9");
  EXPECT_EQ(a.nFileSizeLow, 42u);
  // 259 units of a two-byte character do not fit 260 bytes of UTF-8.
  for (int i = 0; i < 259; ++i) w.cFileName[i] = 0xE9;
  // The terminator takes the last of 260 units, so the source name is valid and only its 518 bytes
  // of UTF-8 are too many.
  w.cFileName[259] = 0;
  EXPECT_EQ(ml_ConvertWIN32FindData16to8(&w, &a), 0);
}
