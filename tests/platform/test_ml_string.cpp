/*
 * Pins down the string helpers in the places where they differ from the standard C functions or
 * where an edge case is easy to break. Most tests call a helper on a small buffer or a table of
 * cases and compare the exact result. Bytes above 0x7F matter throughout: case folding,
 * classification and lengths treat them as plain bytes.
 */
#include "platform/mlString.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

TEST(MlString, SnprintfReportsOverflowWithoutTerminator) {
  char buf[8];
  // The '#' fill makes visible which bytes were written; a byte past the limit must still be '#'.
  memset(buf, '#', sizeof buf);
  EXPECT_EQ(ml_snprintf(buf, 4, "%s", "abcd"), 4);
  EXPECT_EQ(std::string(buf, 5), "abcd#");  // full, no terminator
  memset(buf, '#', sizeof buf);
  // One character too many gives -1, but the first 4 are still written.
  EXPECT_EQ(ml_snprintf(buf, 4, "%s", "abcde"), -1);
  EXPECT_EQ(std::string(buf, 5), "abcd#");
  EXPECT_EQ(ml_snprintf(buf, 8, "%d-%s", 7, "x"), 3);
  EXPECT_STREQ(buf, "7-x");
}

TEST(MlString, CompareFoldsOnlyAscii) {
  struct {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"ABC", "abc", 0},
      {"A", "_", 1},               // 'a' (0x61) sorts after '_' (0x5F)
      {"\xC3\x89", "\xC3\xA9", -1},  // capital and small e acute differ
      {"abc", "abd", -1},
      {"ab", "abc", -1},
  };
  for (auto& c : cases) {
    int r = ml_stricmp(c.a, c.b);
    // Reduces the result to -1, 0 or 1, since only its sign is compared.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " " << c.b;
  }
  EXPECT_EQ(ml_strnicmp("HELLOx", "helloY", 5), 0);
  char s[] = "Mixed\xC3\x89";
  EXPECT_STREQ(ml_strupr(s), "MIXED\xC3\x89");
  EXPECT_STREQ(ml_strlwr(s), "mixed\xC3\x89");
}

TEST(MlString, LengthsCountBytes) {
  EXPECT_EQ(ml_strbytelen("\xC3\xA9"), 2u);
  EXPECT_EQ(ml_strcharlen("\xC3\xA9"), 2u);
  for (int c = 0x80; c <= 0xFF; ++c) {
    EXPECT_EQ(ml_toupper(c), c);
    EXPECT_EQ(ml_isalpha(c), 0);
  }
  EXPECT_EQ(ml_toupper('q'), 'Q');
}

TEST(MlString, Hex2Int) {
  struct {
    const char* text;
    // "1F" is 1 * 16 + 15 = 31. A slash, blank or backslash ends the number, another non-hex
    // character gives -1, and nine digits overflow 32 bits to 0.
    int value;
  } cases[] = {{"1F", 31}, {"1f/", 31}, {"1g", -1}, {"", 0}, {"ff ", 255}, {"7fffffff", 0x7fffffff},
               {"abc\\x", 0xabc}, {"100000000", 0}};
  for (auto& c : cases) EXPECT_EQ(ml_strHex2Int(c.text), c.value) << c.text;
}

TEST(MlString, StrncpyAndTokens) {
  char buf[8];
  memset(buf, '#', sizeof buf);
  ml_strncpy(buf, "0123456789", 4);
  EXPECT_EQ(std::string(buf, 5), "0123#");
  ml_strncpy(buf, "ab", 4);
  // A shorter text is padded with zeros up to the count of 4, and no further.
  EXPECT_EQ(std::string(buf, 5), std::string("ab\0\0#", 5));

  char text[] = ",,a,b;;c";
  char* cur = nullptr;
  EXPECT_STREQ(ml_strtok_s(text, ",;", &cur), "a");
  EXPECT_STREQ(ml_strtok_s(nullptr, ",;", &cur), "b");
  EXPECT_STREQ(ml_strtok_s(nullptr, ",;", &cur), "c");
  // After the last token the position rests on the terminator, so the next call returns null.
  EXPECT_EQ(*cur, 0);
  EXPECT_EQ(ml_strtok_s(nullptr, ",;", &cur), nullptr);

  // The hidden position of ml_strtok belongs to the thread.
  char one[] = "x y";
  EXPECT_STREQ(ml_strtok(one, " "), "x");
  std::thread([] {
    char other[] = "p q";
    EXPECT_STREQ(ml_strtok(other, " "), "p");
    EXPECT_STREQ(ml_strtok(nullptr, " "), "q");
  }).join();
  EXPECT_STREQ(ml_strtok(nullptr, " "), "y");
}

TEST(MlString, NumberTexts) {
  char buf[72];
  EXPECT_STREQ(ml_itoa(-42, buf, 10), "-42");
  // In base 16 a negative number appears as its 32-bit pattern, without a minus sign.
  EXPECT_STREQ(ml_itoa(-1, buf, 16), "ffffffff");
  EXPECT_STREQ(ml_ui64toa(0xFFFFFFFFFFFFFFFFull, buf, 10), "18446744073709551615");
  EXPECT_STREQ(ml_ltoa(255, buf, 2), "11111111");
  EXPECT_STREQ(ml_strcat_4d(buf, 7), "0007");
  EXPECT_EQ(ml_strcat_2d(nullptr, 1), nullptr);
  EXPECT_EQ(ml_atoi("  -17x"), -17);
}
