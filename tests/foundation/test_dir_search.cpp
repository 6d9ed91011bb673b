/*
 * Tests wildcard matching, file search with Windows paths and the creation of nested folders. The
 * matching test works on plain strings, while the others use real folders under the fixture's
 * root, where "C:\" corresponds to the subfolder "C". Walk runs a complete search from start to
 * close and collects the names in a set, so the order in which the folder is listed does not
 * matter.
 */
#include "common/TestRoot.h"
#include "foundation/DirSearch.h"
#include "platform/LastError.h"

#include <filesystem>
#include <set>

namespace fs = std::filesystem;

TEST(DirSearch, MatchWildCardAscii) {
  // With flCase 0 upper and lower case are equal, with 1 they differ. A "?" needs exactly one
  // character, so "ac" fails "a?c". In "abcabd" the "*abd" pattern first meets "ab" at the start
  // and must try again further on.
  struct {
    const char* name;
    const char* pattern;
    int flCase;
    int match;
  } cases[] = {
      {"JOB12.DAT", "job*.dat", 0, 1}, {"JOB12.DAT", "job*.dat", 1, 0}, {"abc", "a?c", 1, 1},
      {"ac", "a?c", 1, 0},             {"abc", "*", 1, 1},              {"", "*", 1, 1},
      {"abc", "abc*", 1, 1},           {"abcabd", "*abd", 1, 1},        {"abcab", "*abd", 1, 0},
      {"MBLK0001.CTL", "*.ctl", 0, 1}, {"x.CTL.bak", "*.CTL", 1, 0},    {"abc", "ab", 1, 0},
      {"a.b.c", "*.?", 1, 1},          {"mix", "m*x*", 1, 1},
  };
  for (auto& c : cases)
    EXPECT_EQ(MatchWildCardAscii(c.name, c.pattern, c.flCase), c.match) << c.name << " " << c.pattern << " " << c.flCase;
}

class DirSearchTest : public RootedTest {
 protected:
  std::set<std::string> Walk(const char* pattern, int* rc = nullptr) {
    std::set<std::string> out;
    WIN32_SEARCH_FILE_def s;
    char name[WIN32_SEARCH_PATH_SIZE];
    int r = WIN32_SearchFileStart(&s, pattern, name);
    if (rc) *rc = r;
    // The end of a search is a result of 1 with an empty name, so both have to be tested.
    while (r == 1 && name[0]) {
      out.insert(name);
      r = WIN32_SearchFileNext(&s, name);
    }
    EXPECT_EQ(WIN32_SearchFileClose(&s), 1);
    EXPECT_EQ(WIN32_SearchFileClose(&s), 1);  // closing twice is harmless
    return out;
  }
};

TEST_F(DirSearchTest, SearchYieldsFullNames) {
  fs::create_directories(root / "C/dumps/sub");
  WriteWholeFile(root / "C/dumps/memory_dump_1.dmp", "d");
  WriteWholeFile(root / "C/dumps/other.txt", "t");
  EXPECT_EQ(Walk("C:\\dumps\\memory_dump*.dmp"), (std::set<std::string>{"C:\\dumps\\memory_dump_1.dmp"}));
  // A pattern without a backslash is a folder.
  EXPECT_EQ(Walk("C:"), (std::set<std::string>{"C:\\.", "C:\\..", "C:\\dumps"}));
  // "*.*" also finds "sub", which has no dot, as is usual on Windows.
  EXPECT_EQ(Walk("C:\\dumps\\*.*"), (std::set<std::string>{"C:\\dumps\\.", "C:\\dumps\\..", "C:\\dumps\\memory_dump_1.dmp",
                                                           "C:\\dumps\\other.txt", "C:\\dumps\\sub"}));
}

TEST_F(DirSearchTest, NothingFoundIsAnEmptyNameAndOne) {
  fs::create_directories(root / "C/empty");
  int rc = -1;
  EXPECT_TRUE(Walk("C:\\empty\\*.dmp", &rc).empty());
  EXPECT_EQ(rc, 1);
  // An empty folder still holds "." and "..", which callers skip.
  EXPECT_EQ(Walk("C:\\empty\\*.*"), (std::set<std::string>{"C:\\empty\\.", "C:\\empty\\.."}));
  // A missing folder gives the same answer as a folder without a match, so a caller cannot tell
  // them apart by the result.
  EXPECT_TRUE(Walk("C:\\missing\\*.*", &rc).empty());
  EXPECT_EQ(rc, 1);
  WIN32_SEARCH_FILE_def s;
  char name[WIN32_SEARCH_PATH_SIZE];
  std::string tooLong = "C:\\" + std::string(600, 'x') + "\\*";
  EXPECT_EQ(WIN32_SearchFileStart(&s, tooLong.c_str(), name), 0);
  // Even a refused start has to leave the search structure usable: the next call reports the
  // normal end, so a loop that goes on still stops.
  EXPECT_EQ(WIN32_SearchFileNext(&s, name), 1);
  EXPECT_STREQ(name, "");
}

TEST_F(DirSearchTest, CreateSubDirectoriesMakesEveryFolder) {
  // Both kinds of slash separate folders. What follows the last one counts as a file name and is
  // not created, while the trailing backslash in the second path makes "d" a folder too.
  EXPECT_EQ(DIR_SEARCH_CreateSubDirectories("C:\\a\\b/c\\file.txt"), 1);
  EXPECT_TRUE(fs::is_directory(root / "C/a/b/c"));
  EXPECT_FALSE(fs::exists(root / "C/a/b/c/file.txt"));
  EXPECT_EQ(DIR_SEARCH_CreateSubDirectories("C:\\a\\b\\d\\"), 1);
  EXPECT_TRUE(fs::is_directory(root / "C/a/b/d"));
  EXPECT_EQ(DIR_SEARCH_CreateSubDirectories("C:\\a\\b\\d\\"), 1);  // existing folders are fine
}
