// The sectioned file loader: parsing, the exact bytes written, and saves
// that fail half-way.
#include "repository/ConfLoader.h"

#include "common/TestRoot.h"
#include "repository/FileSizeLimit.h"

#include <filesystem>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// Pins down how sectioned text turns into nested maps of title, key and value, and how those maps
// go back to disk. The parse tests hand bytes straight to CONF_LOADER_Parse, with no file
// involved. The fixture tests load a real file, change it through CConfLoader, save it and compare
// the raw bytes, so name order and line ends count as part of the result. Saving depends on the
// modified state: a refused change must not set it, and a failed save must not clear it.
typedef std::map<std::string, std::map<std::string, std::string>> Content;

struct ParseCase {
  const char* name;
  // A std::string and not a C string, because one case holds a zero byte in the middle.
  std::string bytes;
  // With 1, titles, keys and values all come back in lower case; with 0 they stay as written.
  int ignoreCase;
  Content expected;
};

class ConfLoaderTest : public RootedTest {
 protected:
  std::string File(const std::string& name = "Locations.ini") { return root / name; }
};

}  // namespace

TEST(ConfLoaderParse, Cases) {
  const ParseCase cases[] = {
      {"line ends alike", "[a]\r\nk=v\r\n[b]\nk2=v2\n", 0, {{"a", {{"k", "v"}}}, {"b", {{"k2", "v2"}}}}},
      {"value holds '='", "[s]\nkey = a = b\n=x\n", 0, {{"s", {{"key", "a = b"}, {"", "x"}}}}},
      {"lines before a title and without '=' are dropped", "k=v\n[s]\njunk\n; c\n\nk=v\n", 0, {{"s", {{"k", "v"}}}}},
      {"a repeated title merges, the first key wins", "[s]\nk=1\n[t]\n[s]\nk=2\nj=3\n", 0,
       {{"s", {{"k", "1"}, {"j", "3"}}}, {"t", {}}}},
      {"ignore-case folds all", "[Rec]\nSignature=AbC\n", 1, {{"rec", {{"signature", "abc"}}}}},
      {"case kept", "[Rec]\nSignature=AbC\n", 0, {{"Rec", {{"Signature", "AbC"}}}}},
      {"the last character of a title is dropped", "[abc\nk=v\n[]\n[\nx=y\n", 0,
       {{"ab", {{"k", "v"}}}, {"", {{"x", "y"}}}}},
      {"a zero byte ends a line's text", std::string("[s]\nk=v\0w\n", 10), 0, {{"s", {{"k", "v"}}}}},
  };
  // The zero-byte case passes its length of 10 explicitly, as a plain literal would end at the
  // zero and lose the rest of the line.
  for (const ParseCase& c : cases) EXPECT_EQ(c.expected, CONF_LOADER_Parse(c.bytes, c.ignoreCase)) << c.name;

  // A 600-byte line is read as pieces of 519 and 81 bytes.
  std::string key(597, 'k');
  // 597 key bytes plus "=ab" make 600. The first 519 are all 'k' with no '=', so that piece is
  // dropped; the second starts with the remaining 78 and carries the "=ab".
  Content got = CONF_LOADER_Parse("[s]\n" + key + "=ab\n", 0);
  EXPECT_EQ((std::map<std::string, std::string>{{std::string(78, 'k'), "ab"}}), got["s"]);
  // Here the '=' is byte 518, so the first piece keeps the whole key and one 'v'. The other 81 'v'
  // form a piece without '=' and are lost.
  got = CONF_LOADER_Parse("[s]\n" + std::string(517, 'k') + "=" + std::string(82, 'v') + "\n", 0);
  EXPECT_EQ((std::map<std::string, std::string>{{std::string(517, 'k'), "v"}}), got["s"]);
}

TEST(ConfLoaderParse, StringUtils) {
  std::string s = " \t\r\n";
  EXPECT_EQ("", CStringUtils::Trim(s));
  s = "\t a b \r\n";
  EXPECT_EQ("a b", CStringUtils::Trim(s));
  s = "MiXed09";
  EXPECT_EQ("mixed09", CStringUtils::ToLower(s));
  // An empty piece in the middle is kept while the one after a final comma is not, yet an empty
  // text still gives one empty piece.
  EXPECT_EQ((std::vector<std::string>{"a", "", "b"}), CStringUtils::Split("a,,b,", ','));
  EXPECT_EQ((std::vector<std::string>{""}), CStringUtils::Split("", ','));
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), CStringUtils::Split(" a , b", ','));
}

TEST_F(ConfLoaderTest, MissingFileIsCreatedAndSavesWriteExactBytes) {
  CConfLoader loader;
  loader.SetIgnoreCase(0);
  EXPECT_EQ(0, loader.Load(""));
  ASSERT_EQ(1, loader.Load(File().c_str()));
  EXPECT_TRUE(fs::exists(File()));
  EXPECT_TRUE(loader.GetSectionNames().empty());

  EXPECT_EQ(1, loader.AddString("Sec2", "b", "2"));
  EXPECT_EQ(1, loader.AddString("Sec2", "a", "1"));
  EXPECT_EQ(1, loader.AddString("Sec10", "z", ""));
  EXPECT_EQ(1, loader.AddSection("Empty"));
  EXPECT_EQ(1, loader.AddSection("Sec2"));  // keeps its keys
  ASSERT_EQ(1, loader.Save());
  // Titles and keys come out in byte order and not in the order they were added: "Sec10" precedes
  // "Sec2" because '1' sorts before '2'.
  EXPECT_EQ("[Empty]\r\n[Sec10]\r\nz=\r\n[Sec2]\r\na=1\r\nb=2\r\n", ReadWholeFile(File()));
  std::string v;
  EXPECT_EQ(1, loader.GetString("Sec2", "a", v));
  EXPECT_EQ("1", v);
  EXPECT_EQ(0, loader.GetString("Sec2", "missing", v));
  // A failed lookup leaves the caller's string as it was.
  EXPECT_EQ("1", v);

  // Nothing changed: nothing written, even when the file has gone.
  fs::remove(File());
  EXPECT_EQ(1, loader.Save());
  EXPECT_FALSE(fs::exists(File()));
  EXPECT_EQ(1, loader.DeleteString("Sec2", "b"));
  EXPECT_EQ(1, loader.DeleteSection("Empty"));
  EXPECT_EQ(1, loader.Save());
  // The file was gone, so this save has to write everything from memory and not just the change.
  EXPECT_EQ("[Sec10]\r\nz=\r\n[Sec2]\r\na=1\r\n", ReadWholeFile(File()));

  // With case folding on, a name added in upper case is found only after a reload.
  CConfLoader folding;
  ASSERT_EQ(1, folding.Load(File().c_str()));
  EXPECT_EQ(1, folding.GetString("SEC2", "A", v));
  folding.AddString("New", "Key", "x");
  EXPECT_EQ(0, folding.GetString("New", "Key", v));
}

TEST_F(ConfLoaderTest, LineBreaksAndEqualSignsAreRefused) {
  CConfLoader loader(File().c_str(), 0);
  ASSERT_EQ(1, loader.Load());
  ASSERT_EQ(1, loader.AddString("Record1", "Notes", "fine"));
  ASSERT_EQ(1, loader.Save());
  const std::string before = ReadWholeFile(File());
  // The first element spells out std::tuple so that the braced ones after it take the same type.
  for (auto [section, key, value] : {std::tuple{"Record1", "Notes", "a\nb"}, {"Record1", "Notes", "a\rb"},
                                     {"Record\n2", "k", "v"}, {"Record1", "k\n", "v"}, {"Record1", "k=x", "v"}}) {
    // A line break would be read back as a separate line, and a key "k=x" would come back as key
    // "k", since lines split at the first '='. In a value '=' does no harm.
    EXPECT_EQ(0, loader.AddString(section, key, value)) << key << value;
  }
  EXPECT_EQ(0, loader.AddSection("[x]\r\n[y"));
  EXPECT_EQ(0, loader.IsModified());
  EXPECT_EQ(1, loader.Save());
  EXPECT_EQ(before, ReadWholeFile(File()));
}

TEST_F(ConfLoaderTest, AFailedSaveKeepsTheOldFile) {
  CConfLoader loader(File().c_str(), 0);
  ASSERT_EQ(1, loader.Load());
  ASSERT_EQ(1, loader.AddString("Record1", "Notes", "old"));
  ASSERT_EQ(1, loader.Save());
  const std::string before = ReadWholeFile(File());
  // Each record takes about 120 bytes, so the 200 come to some 24 KB, well over the 4096-byte
  // limit set below.
  for (int i = 0; i < 200; ++i) loader.AddString(("Record" + std::to_string(i)).c_str(), "Notes", std::string(100, 'n').c_str());

  // Files may grow to 4 KB only: the write fails half-way through.
  int saved = WithFileSizeLimit(4096, [&] { return loader.Save(); });
  EXPECT_EQ(0, saved);
  // Still modified, otherwise the next save would take the content as unchanged and write nothing.
  EXPECT_EQ(1, loader.IsModified());
  EXPECT_EQ(before, ReadWholeFile(File()));
  size_t files = 0;
  // rfind with position 0 is a prefix test, so a leftover named after the file with something
  // appended would be counted too.
  for (auto& e : fs::directory_iterator(root.Path())) files += e.path().filename().string().rfind("Locations.ini", 0) == 0;
  EXPECT_EQ(1u, files);  // no temporary file left behind

  // The next save goes through.
  EXPECT_EQ(1, loader.Save());
  CConfLoader again(File().c_str(), 0);
  ASSERT_EQ(1, again.Load());
  EXPECT_EQ(200u, again.GetSectionNames().size());  // Record0 to Record199
}
