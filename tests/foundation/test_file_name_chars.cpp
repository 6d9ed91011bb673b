// Names cleaned for use as file names.
#include "foundation/FileNameChars.h"

#include <gtest/gtest.h>

#include <string>

TEST(FileNameChars, EveryRunOfForbiddenCharactersBecomesOneUnderscore) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"plain name.txt", "plain name.txt"},
      {"C:\\Jobs\\JOB12", "C_Jobs_JOB12"},
      {"a//b", "a_b"},
      {"\\/:*?\"<>|", "_"},
      {"x<y>z|w", "x_y_z_w"},
      {"?start and end*", "_start and end_"},
      {"keeps_ - . ' & % é", "keeps_ - . ' & % é"},
  };
  for (const auto& c : cases) {
    std::string text = c.in;
    // The text is changed in place and never grows, since a run of forbidden characters shrinks to
    // one underscore. The result points at the new terminator: "a//b" becomes "a_b" and the
    // pointer is text + 3.
    char* end = CLCACHE_RemoveIlligalChar(text.data());
    EXPECT_STREQ(text.c_str(), c.out) << c.in;
    EXPECT_EQ(end, text.c_str() + strlen(c.out)) << c.in;
    EXPECT_EQ(*end, '\0');
  }
  // Null is accepted and handed back.
  EXPECT_EQ(CLCACHE_RemoveIlligalChar(nullptr), nullptr);
}
