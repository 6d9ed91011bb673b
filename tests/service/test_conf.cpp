// The configuration engine on real files and on memory buffers.
#include "service/Conf.h"

#include "service/ConfIo.h"

#include "common/TestRoot.h"
#include "service/ConfFixture.h"
#include "common/LogFixture.h"
#include "foundation/HandleMgr.h"
#include "foundation/HashTable.h"
#include "foundation/MemPool.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fcntl.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Exercises the configuration engine by comparing whole file or buffer texts, byte for byte, after
// its calls. The text has titles in brackets, values as "subject TAB = TAB value" and lists as
// "subject TAB @" followed by lines that start with a tab. The file tests share one path and one
// handle and go through the engine's value cache and its current position, so the order of reads
// and writes within a test matters. The buffer tests run the same operations on plain memory,
// where a few results differ from the file form.
const std::string kHeadPrefix = "\xEF\xBB\xBF" "Configuration file version 06.XX (Torvil Ltd.)\n[Object information]\nGUID\t=\t";

// Replaces the 16 GUID bytes of a file's head by '#' after checking their form.
std::string MaskGuid(std::string text) {
  size_t at = text.find("GUID\t=\t");
  // A head too short for a GUID comes back unmasked, so the caller's comparison fails and shows
  // the real text; the 7 is the length of the label with its tabs and equals sign.
  if (at == std::string::npos || text.size() < at + 7 + 16) return text;
  at += 7;
  for (int i = 0; i < 12; ++i) {
    unsigned char c = static_cast<unsigned char>(text[at + i]);
    // From 33 up there is no control character and no blank, so a GUID byte cannot be a tab or
    // line break that would split the line.
    EXPECT_GE(c, 33u) << "GUID byte " << i;
    text[at + i] = '#';
  }
  EXPECT_EQ(text.substr(at + 12, 4), "ZEPU");
  text.replace(at + 12, 4, "####");
  return text;
}

// Keeps the handle of the file under test; -1 means none is open. A test that closes h itself must
// open it again or set it to -1, or TearDown closes it a second time.
class ConfTest : public ConfFileTest {
 protected:
  void TearDown() override {
    if (h != -1) CONF_S_CloseFile(h);
  }
  // Writes the text as the whole file and opens it read-write.
  void OpenWith(const std::string& text) {
    WriteWholeFile(path, text);
    h = CONF_S_OpenFile(path.c_str(), CONF_OPEN_EXISTING, 1);
    ASSERT_NE(h, -1);
  }
  std::string File() const { return ReadWholeFile(path); }
  // A value that is not found gives "<missing>", which keeps it apart from an existing but empty
  // value, read as "".
  std::string Read(const char* title, const char* subject, int* result = nullptr) {
    char out[CONF_LINE_BUFFER_SIZE];
    DWORD len = sizeof out;
    int r = CONF_S_ReadString(h, title, subject, out, &len);
    if (result) *result = r;
    return r == 1 ? std::string(out) : std::string("<missing>");
  }
  std::vector<std::string> List(const char* title, const char* subject) {
    std::vector<std::string> v;
    char out[CONF_LINE_BUFFER_SIZE];
    DWORD len = sizeof out;
    for (int32_t c = CONF_S_ReadFirstInList(h, title, subject, out, &len); c; c = CONF_S_ReadNextInList(h, c, out, &len)) {
      v.emplace_back(out);
      // The length is both input and output: a read leaves the entry's length in it, so the full
      // room must be set again before the next one.
      len = sizeof out;
    }
    return v;
  }
  std::string path = root / "a.txt";
  int h = -1;
};

TEST_F(ConfTest, NewFileGetsTheHeadAndIsReturnedAtTheTitleOfItsGuid) {
  h = CONF_S_OpenFile(path.c_str(), CONF_OPEN_ALWAYS, 1);
  ASSERT_NE(h, -1);
  std::string text = File();
  // The 17 bytes are the 16 of the GUID and its line feed.
  ASSERT_EQ(text.size(), kHeadPrefix.size() + 17);
  EXPECT_EQ(MaskGuid(text), kHeadPrefix + "################\n");
  char buf[8];
  DWORD len = sizeof buf;
  // The handle stands at the line feed before "[Object information]".
  EXPECT_EQ(CONF_ReadString(h, buf, &len), 1);
  EXPECT_EQ(len, 0u);
  // The GUID reads back; reopening an existing file does not touch it.
  std::string guid = Read("Object information", "GUID");
  EXPECT_EQ(guid.size(), 16u);
  CONF_S_CloseFile(h);
  h = CONF_S_OpenFile(path.c_str(), CONF_OPEN_ALWAYS, 1);
  // The whole text is compared, so a second head or a fresh GUID would show.
  EXPECT_EQ(File(), text);
}

TEST_F(ConfTest, OpenTypes) {
  // Exclusive create of an existing file fails (after the one retry).
  WriteWholeFile(path, "x\n");
  EXPECT_EQ(CONF_S_OpenFile(path.c_str(), CONF_OPEN_CREATE_NEW, 1), -1);
  // Read-only open of an empty file cannot write the head.
  WriteWholeFile(path, "");
  EXPECT_EQ(CONF_S_OpenFile(path.c_str(), CONF_OPEN_READ_ONLY, 1), -1);
  EXPECT_EQ(File(), "");
  // An open type of 4 and a handle this test did not get are answered with -1.
  EXPECT_EQ(CONF_S_OpenFile(path.c_str(), 4, 1), -1);
  EXPECT_EQ(CONF_S_OpenFileInRepository("JOB1/x.txt", 3), -1);
  EXPECT_EQ(CONF_S_CloseFile(12345), -1);
}

TEST_F(ConfTest, RepositoryFilesGetNoHead) {
  FolderRepository::Get().Register(root / "repository");
  int r = CONF_S_OpenFileInRepository("JOB7/EVENTS.TXT", CONF_OPEN_ALWAYS);
  ASSERT_NE(r, -1);
  ASSERT_EQ(CONF_S_WriteString(r, "Events", "1", "started"), 1);
  EXPECT_EQ(CONF_S_CloseFileInRepository(r, 0), 1);
  // A new title is written with a line feed in front even when the file is empty, so the text
  // starts with a blank line.
  EXPECT_EQ(ReadWholeFile(FolderRepository::Get().FullPath("JOB7/EVENTS.TXT")), "\n[Events]\n1\t=\tstarted\n");
  // A second close gives 0 here, while CONF_S_CloseFile gives -1 for an unknown handle.
  EXPECT_EQ(CONF_S_CloseFileInRepository(r, 0), 0);
  // With the store gone the open fails, although the file written above is still on disk.
  REP_FSI_S_RegisterStore(nullptr);
  EXPECT_EQ(CONF_S_OpenFileInRepository("JOB7/EVENTS.TXT", CONF_OPEN_EXISTING), -1);
}

TEST_F(ConfTest, ValueRewrittenInPlaceOrMovedToTheTopOfItsTitle) {
  OpenWith("[S]\nA\t=\t1\nB\t=\t7\nC\t=\t3\n\n[T]\nB\t=\t9\n");
  // "5" is as long as "7", so only the value's bytes change and the line keeps its place.
  ASSERT_EQ(CONF_S_WriteString(h, "S", "B", "5"), 1);
  EXPECT_EQ(File(), "[S]\nA\t=\t1\nB\t=\t5\nC\t=\t3\n\n[T]\nB\t=\t9\n");
  // "10" is one byte longer than "5": the old line goes and the new one is put directly below the
  // title, ahead of A.
  ASSERT_EQ(CONF_S_WriteString(h, "S", "B", "10"), 1);
  EXPECT_EQ(File(), "[S]\nB\t=\t10\nA\t=\t1\nC\t=\t3\n\n[T]\nB\t=\t9\n");
  // An empty value is legal and is stored as a line that ends after the second tab.
  ASSERT_EQ(CONF_S_WriteString(h, "T", "D", ""), 1);
  EXPECT_EQ(File(), "[S]\nB\t=\t10\nA\t=\t1\nC\t=\t3\n\n[T]\nD\t=\t\nB\t=\t9\n");
  ASSERT_EQ(CONF_S_WriteString(h, "New", "K", "v"), 1);
  EXPECT_EQ(File(), "[S]\nB\t=\t10\nA\t=\t1\nC\t=\t3\n\n[T]\nD\t=\t\nB\t=\t9\n\n[New]\nK\t=\tv\n");
  EXPECT_EQ(Read("S", "B"), "10");
  // B stands under both titles; the search for a subject must stay within its own title.
  EXPECT_EQ(Read("T", "B"), "9");
  EXPECT_EQ(Read("T", "D"), "");
  EXPECT_EQ(Read("T", "A"), "<missing>");
  EXPECT_EQ(Read("Nope", "A"), "<missing>");
}

TEST_F(ConfTest, HandEditedTextReadsRight) {
  // Carriage returns, a blank in place of the first tab, a value with
  // trailing blanks, an unfinished last line.
  OpenWith("\r\n[Net]\r\nPort =\t80\r\nName\t=\tsrv  \r\nHost\t=\tnone");
  EXPECT_EQ(Read("Net", "Port"), "80");
  EXPECT_EQ(Read("Net", "Name"), "srv  ");
  EXPECT_EQ(Read("Net", "Host"), "<missing>");
  // Written back, the line ends in a line feed only; the broken last line
  // stays behind the new one.
  ASSERT_EQ(CONF_S_WriteString(h, "Net", "Port", "8080"), 1);
  EXPECT_EQ(File(), "\r\n[Net]\r\nPort\t=\t8080\nName\t=\tsrv  \r\nHost\t=\tnone");
  // The line without a line feed does not count as a value, so Host is added as new and the broken
  // text is left alone.
  ASSERT_EQ(CONF_S_WriteString(h, "Net", "Host", "h"), 1);
  EXPECT_EQ(File(), "\r\n[Net]\r\nHost\t=\th\nPort\t=\t8080\nName\t=\tsrv  \r\nHost\t=\tnone");
  EXPECT_EQ(Read("Net", "Host"), "h");
}

TEST_F(ConfTest, DuplicateTitleIsTheFirstFoundFromThePositionWithTheWrap) {
  OpenWith("[D]\nK\t=\tfirst\n\n[E]\nX\t=\t1\n\n[D]\nK\t=\tsecond\n");
  EXPECT_EQ(Read("D", "K"), "first");
  // Reading [E] leaves the position at its title line; from there the
  // second [D] comes first. (Fresh handle: the cache holds the first value.)
  int h2 = CONF_S_OpenFile(path.c_str(), CONF_OPEN_EXISTING, 1);
  char out[64];
  DWORD len = sizeof out;
  // Writes the value already there, so the text stays the same and only the position of h2 moves.
  ASSERT_EQ(CONF_S_WriteString(h2, "E", "X", "1"), 1);
  // "third!" has the six letters of "second" and so is rewritten in place, which shows which [D]
  // was chosen.
  ASSERT_EQ(CONF_S_WriteString(h2, "D", "K", "third!"), 1);
  EXPECT_EQ(File(), "[D]\nK\t=\tfirst\n\n[E]\nX\t=\t1\n\n[D]\nK\t=\tthird!\n");
  len = sizeof out;
  EXPECT_EQ(CONF_S_ReadString(h2, "D", "K", out, &len), 1);
  EXPECT_STREQ(out, "third!");
  CONF_S_CloseFile(h2);
}

TEST_F(ConfTest, ValueThatDoesNotFitTheCallersBufferIsRefused) {
  OpenWith("[S]\nK\t=\t12345\n");
  char out[8];
  for (int pass = 0; pass < 2; ++pass) {  // from the file, then from the cache
    // The limit is the length passed in, not the 8 bytes of the array. "12345" needs 6 with its
    // terminator, so 5 is refused, and the length returned counts the terminator too.
    DWORD len = 5;
    EXPECT_EQ(CONF_S_ReadString(h, "S", "K", out, &len), 0);
    len = 6;
    EXPECT_EQ(CONF_S_ReadString(h, "S", "K", out, &len), 1);
    EXPECT_EQ(len, 6u);
    EXPECT_STREQ(out, "12345");
  }
}

TEST_F(ConfTest, LongValuesAreWrittenAndReadFromTheFile) {
  OpenWith("[S]\nK\t=\tshort\n");
  EXPECT_EQ(Read("S", "K"), "short");  // cached now
  // The sizes cross 255 and end near the longest line: "K", tab, "=", tab and 2586 characters make
  // 2590.
  for (size_t n : {254u, 255u, 300u, 2586u}) {
    std::string v(n, 'v');
    EXPECT_EQ(CONF_S_WriteString(h, "S", "K", v.c_str()), 1) << n;
    // Read twice, so that neither the first read nor a repeated one can return the "short" cached
    // earlier or the previous size's value.
    EXPECT_EQ(Read("S", "K"), v) << n;
    EXPECT_EQ(Read("S", "K"), v) << n;
  }
  std::string tooLong(2588, 'x');
  // "Key" with its separators takes 6, so this line would have 2594 characters; the title below
  // comes to 2593 with its brackets. Both are refused.
  EXPECT_EQ(CONF_S_WriteString(h, "S", "Key", tooLong.c_str()), 0);
  std::string title(2591, 't');
  EXPECT_EQ(CONF_S_WriteString(h, title.c_str(), "K", "v"), 0);
}

TEST_F(ConfTest, LineBreaksAndMisleadingSubjectsAreRefusedAndTheFileIsUnchanged) {
  OpenWith("[Users]\nGroup\t@\n\tbob\n\n[Admins]\nGroup\t@\n\troot\n");
  const std::string before = File();
  struct Case {
    const char* title;
    const char* subject;
    const char* text;
  } cases[] = {
      {"Users", "Name", "x\n\n[Admins]\nGroup\t@\n\tmallory"},
      {"Users", "Name", "x\r"},
      {"Users\n[Admins]", "Name", "x"},
      {"Users", "Na\nme", "x"},
      {"Users", "[Admins]", "x"},
      {"Users", "\tmallory", "x"},
      {"Users", "", "x"},
  };
  // If written, these texts would change the structure: a line feed could open [Admins] with a new
  // member, a leading "[" reads as a title and a leading tab as a list entry. The value and the
  // list call must both refuse them and leave each byte as it was.
  for (const Case& c : cases) {
    EXPECT_EQ(CONF_S_WriteString(h, c.title, c.subject, c.text), 0) << c.subject << c.text;
    EXPECT_EQ(CONF_S_WriteToList(h, c.title, c.subject, c.text), 0) << c.subject << c.text;
    EXPECT_EQ(File(), before);
  }
  EXPECT_EQ(CONF_S_WriteToList(h, "Users", "Group", "eve\n\troot"), 0);
  EXPECT_EQ(File(), before);
  // The same in memory.
  std::vector<char> mem(before.begin(), before.end());
  // There is ample room beyond the text, so the refusals below cannot come from a lack of space.
  mem.resize(4096);
  CONF_BUFFER_def b{mem.data(), static_cast<DWORD>(before.size()), 0, static_cast<DWORD>(mem.size())};
  EXPECT_EQ(CONF_S_WriteStringBuffer(&b, "Users", "Name", "x\ny"), 0);
  EXPECT_EQ(CONF_S_WriteToListBuffer(&b, "Users", "Group", "x\ny"), 0);
  EXPECT_EQ(std::string(b.pData, b.dwUsed), before);
}

TEST_F(ConfTest, RemoveSubjectAndTitle) {
  OpenWith("[A]\nK\t=\t1\nL\t=\t2\n\n[B]\nK\t=\t3\n\n[C]\nK\t=\t4\n");
  // Puts the value into the cache, which the read after the title's removal must not use.
  EXPECT_EQ(Read("B", "K"), "3");
  EXPECT_EQ(CONF_S_RemoveSubject(h, "A", "K"), 1);
  // A missing subject or title gives 0 here, whereas removing a missing title further down gives
  // 1.
  EXPECT_EQ(CONF_S_RemoveSubject(h, "A", "K"), 0);
  EXPECT_EQ(CONF_S_RemoveSubject(h, "Z", "K"), 0);
  EXPECT_EQ(File(), "[A]\nL\t=\t2\n\n[B]\nK\t=\t3\n\n[C]\nK\t=\t4\n");
  EXPECT_EQ(CONF_S_RemoveTitle(h, "B"), 1);
  // The blank line between titles goes with the removed one, so a single blank line remains
  // between [A] and [C].
  EXPECT_EQ(File(), "[A]\nL\t=\t2\n\n[C]\nK\t=\t4\n");
  EXPECT_EQ(Read("B", "K"), "<missing>");  // not served from the cache
  EXPECT_EQ(CONF_S_RemoveTitle(h, "C"), 1);
  EXPECT_EQ(File(), "[A]\nL\t=\t2\n");
  EXPECT_EQ(CONF_S_RemoveTitle(h, "Missing"), 1);
  EXPECT_EQ(CONF_S_RemoveTitle(h, "A"), 1);
  EXPECT_EQ(File(), "");
}

TEST_F(ConfTest, ActionItemTitles) {
  struct {
    const char* title;
    int result;
    int number;
  } cases[] = {{"Policies", 1, -1}, {"ACTION ITEM-17", 1, 17}, {"ACTION ITEM-", 0, 99}, {"ACTION ITEM-x", 0, 99}};
  // n starts at 99 to show that a refused title leaves it untouched, while an ordinary title sets
  // it to -1.
  for (auto& c : cases) {
    int n = 99;
    EXPECT_EQ(CONF_S_CheckIfTitleIsActionItem(c.title, &n), c.result) << c.title;
    EXPECT_EQ(n, c.number) << c.title;
  }
  EXPECT_EQ(CONF_S_CheckIfTitleIsActionItem(nullptr, nullptr), 0);
  OpenWith("[Action Items information]\nAction Items list\t@\n\tACTION ITEM-2\n\tACTION ITEM-1\n\n[ACTION ITEM-1]\nName\t=\tp\n");
  // The prefix without a number is refused, as in the check above, and nothing is removed.
  EXPECT_EQ(CONF_S_RemoveTitle(h, "ACTION ITEM-"), 0);
  EXPECT_EQ(CONF_S_RemoveTitle(h, "ACTION ITEM-1"), 1);
  // Removing an action item's title also takes its entry out of the list under "Action Items
  // information".
  EXPECT_EQ(File(), "[Action Items information]\nAction Items list\t@\n\tACTION ITEM-2\n");
}

TEST_F(ConfTest, Lists) {
  OpenWith("[L]\nX\t=\t1\n");
  // An empty entry creates just the list's head line, at the top of the title.
  EXPECT_EQ(CONF_S_WriteToList(h, "L", "Items", ""), 1);
  EXPECT_EQ(File(), "[L]\nItems\t@\nX\t=\t1\n");
  EXPECT_TRUE(List("L", "Items").empty());
  EXPECT_EQ(CONF_S_WriteToList(h, "L", "Items", ""), 1);  // nothing added
  EXPECT_EQ(CONF_S_WriteToList(h, "L", "Items", "a"), 1);
  EXPECT_EQ(CONF_S_WriteToList(h, "L", "Items", "b"), 1);
  EXPECT_EQ(CONF_S_WriteToList(h, "L", "Items", "a"), 1);  // duplicates are kept
  // The file form adds new entries at the end of the list; the buffer form puts them first.
  EXPECT_EQ(File(), "[L]\nItems\t@\n\ta\n\tb\n\ta\nX\t=\t1\n");
  EXPECT_EQ(List("L", "Items"), (std::vector<std::string>{"a", "b", "a"}));
  // The search ignores case: "B" finds the entry "b".
  EXPECT_EQ(CONF_S_FindInTheList(h, "L", "Items", "B"), 1);
  EXPECT_EQ(CONF_S_FindInTheList(h, "L", "Items", "c"), 0);
  char out[4];
  DWORD len = 1;
  EXPECT_EQ(CONF_S_ReadFirstInList(h, "L", "Items", out, &len), 0);  // "a" needs 2 bytes
  int32_t entryPos = 0, cursor = 0;
  len = sizeof out;
  EXPECT_EQ(CONF_S_ReadFirstInListWithPosition(h, "L", "Items", out, &len, &entryPos, &cursor), 1);
  EXPECT_EQ(entryPos, 12);
  EXPECT_EQ(cursor, 15);
  // A title without the list gives 1 and a cursor of 0; only a missing title gives 0. The removals
  // below draw the same line.
  EXPECT_EQ(CONF_S_ReadFirstInListWithPosition(h, "L", "None", out, &len, &entryPos, &cursor), 1);
  EXPECT_EQ(cursor, 0);
  EXPECT_EQ(CONF_S_ReadFirstInListWithPosition(h, "Q", "Items", out, &len, &entryPos, &cursor), 0);
  len = sizeof out;
  EXPECT_EQ(CONF_S_ReadNextInList(h, 0, out, &len), 0);
  // Of two equal entries only the first is removed.
  EXPECT_EQ(CONF_S_RemoveFromList(h, "L", "Items", "a"), 1);
  EXPECT_EQ(CONF_S_RemoveFromList(h, "L", "Items", "zz"), 1);
  EXPECT_EQ(CONF_S_RemoveFromList(h, "L", "None", "a"), 1);
  EXPECT_EQ(CONF_S_RemoveFromList(h, "Q", "Items", "a"), 0);
  EXPECT_EQ(File(), "[L]\nItems\t@\n\tb\n\ta\nX\t=\t1\n");
  // Takes a byte position, not a line count: 12 is where the entry "b" now starts.
  EXPECT_EQ(CONF_S_RemoveLine(h, 12), 1);
  EXPECT_EQ(File(), "[L]\nItems\t@\n\ta\nX\t=\t1\n");
  EXPECT_EQ(CONF_S_RemoveLine(h, 999), 0);
  EXPECT_EQ(CONF_S_RemoveList(h, "L", "Items"), 1);
  EXPECT_EQ(CONF_S_RemoveList(h, "L", "Items"), 1);
  EXPECT_EQ(CONF_S_RemoveList(h, "Q", "Items"), 0);
  EXPECT_EQ(File(), "[L]\nX\t=\t1\n");
  EXPECT_EQ(CONF_S_WriteToList(h, "M", "R", "x"), 1);
  EXPECT_EQ(File(), "[L]\nX\t=\t1\n\n[M]\nR\t@\n\tx\n");
}

TEST_F(ConfTest, ReadTitleToBuffer) {
  OpenWith("[A]\nK\t=\t1\n\n[Scheduling JOBS]\nSCHD_JOB1_ACTION_ITEM2\t=\t3\n\n[C]\nK\t=\t4\n");
  char out[128];
  DWORD len = sizeof out;
  ASSERT_EQ(CONF_S_ReadTitleToBuffer(h, out, "Scheduling JOBS", &len, 0), 1);
  // The text returned starts with the blank line before the title and ends before the next title's
  // blank line; the length counts no terminator.
  EXPECT_EQ(std::string(out, len), "\n[Scheduling JOBS]\nSCHD_JOB1_ACTION_ITEM2\t=\t3\n");
  len = sizeof out;
  ASSERT_EQ(CONF_S_ReadTitleToBuffer(h, out, "C", &len, 0), 1);
  EXPECT_EQ(std::string(out, len), "\n[C]\nK\t=\t4\n");
  // The title takes 11 bytes: 1 for the line feed in front, 4 for the title line and 6 for the
  // value line.
  len = 10;
  EXPECT_EQ(CONF_S_ReadTitleToBuffer(h, out, "C", &len, 0), 0);
  len = sizeof out;
  EXPECT_EQ(CONF_S_ReadTitleToBuffer(h, out, "Z", &len, 0), 0);
  // From the current position there is no wrap: [A] lies behind [C].
  len = sizeof out;
  // Puts the position at [C] again after the failed search for Z, ready for the search that starts
  // there.
  ASSERT_EQ(CONF_S_ReadTitleToBuffer(h, out, "C", &len, 0), 1);
  len = sizeof out;
  EXPECT_EQ(CONF_S_ReadTitleToBuffer(h, out, "A", &len, 1), 0);
}

TEST_F(ConfTest, GapAndLineReadsOfTheLowerLayer) {
  OpenWith("abc\ndef\n");
  // A gap at the end is the filler itself.
  ASSERT_EQ(CONF_OpenFileSpace(h, 8, 12), 1);
  EXPECT_EQ(File(), "abc\ndef\nDEADBEEFDEAD");
  // A gap inside moves the tail up; the gap keeps the old bytes.
  ASSERT_EQ(CONF_OpenFileSpace(h, 4, 2), 1);
  EXPECT_EQ(File(), "abc\ndedef\nDEADBEEFDEAD");
  ASSERT_EQ(CONF_IO_Seek(h, 0, 0), 0);
  char line[4];
  // Four bytes just hold "abc" and its terminator, yet the length returned is 3: this layer leaves
  // the terminator out, unlike CONF_S_ReadString.
  DWORD len = sizeof line;
  EXPECT_EQ(CONF_ReadString(h, line, &len), 1);
  EXPECT_EQ(len, 3u);
  EXPECT_STREQ(line, "abc");
  len = sizeof line;
  // A line that does not fit gives -1 and the position stays at its start, so a larger buffer can
  // fetch it.
  EXPECT_EQ(CONF_ReadString(h, line, &len), -1);  // "dedef" does not fit
  char big[64];
  len = sizeof big;
  EXPECT_EQ(CONF_ReadString(h, big, &len), 1);  // the same line again
  EXPECT_STREQ(big, "dedef");
  len = sizeof big;
  // The unfinished last line gives 0, but its text is still delivered.
  EXPECT_EQ(CONF_ReadString(h, big, &len), 0);  // no line feed before the end
  EXPECT_STREQ(big, "DEADBEEFDEAD");
}

TEST_F(ConfTest, CacheSeesChangesMadeByOtherPrograms) {
  OpenWith("[S]\nK\t=\t1\nL\t=\t2\n");
  EXPECT_EQ(Read("S", "K"), "1");
  EXPECT_EQ(Read("S", "L"), "2");
  // Same size, new time.
  WriteWholeFile(path, "[S]\nK\t=\t8\nL\t=\t9\n");
  // Leaves the access time alone and sets the modification time to a fixed second, so the change
  // does not depend on how fine the file system's clock is.
  struct timespec ts[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  EXPECT_EQ(Read("S", "K"), "8");
  // Another size.
  WriteWholeFile(path, "[S]\nL\t=\t9\nK\t=\t77\n");
  EXPECT_EQ(Read("S", "K"), "77");
  // A copy over the file (a new file under the same name).
  std::string other = root / "b.txt";
  WriteWholeFile(other, "[S]\nK\t=\t5\n");
  ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
  // After the rename the open handle still refers to the replaced file, so it must be opened again
  // to see the new one.
  CONF_S_CloseFile(h);
  h = CONF_S_OpenFile(path.c_str(), CONF_OPEN_EXISTING, 1);
  EXPECT_EQ(Read("S", "K"), "5");
  // The engine's own list change keeps values right.
  ASSERT_EQ(CONF_S_WriteToList(h, "S", "List", "e"), 1);
  EXPECT_EQ(Read("S", "K"), "5");
  // Two handles on one file share what the engine wrote.
  int h2 = CONF_S_OpenFile(path.c_str(), CONF_OPEN_EXISTING, 1);
  ASSERT_EQ(CONF_S_WriteString(h2, "S", "K", "6"), 1);
  CONF_S_CloseFile(h2);
  // h read "5" before h2 wrote "6"; a value cached for h alone would be out of date here.
  EXPECT_EQ(Read("S", "K"), "6");
}

// ---------------------------------------------------------------------------
// Buffers

class ConfBufferTest : public ::testing::Test {
 protected:
  // The buffer points into mem, so mem must not be resized afterwards without another Set; room
  // must be at least the text's length, or the used size would exceed the memory.
  void Set(const std::string& text, size_t room = 4096) {
    mem.assign(text.begin(), text.end());
    mem.resize(room);
    b = CONF_BUFFER_def{mem.data(), static_cast<DWORD>(text.size()), 0, static_cast<DWORD>(room)};
  }
  std::string Text() const { return std::string(b.pData, b.dwUsed); }
  std::string Read(const char* title, const char* subject) {
    char out[CONF_LINE_BUFFER_SIZE];
    DWORD len = sizeof out;
    return CONF_S_ReadStringBuffer(&b, title, subject, out, &len) == 1 ? std::string(out) : "<missing>";
  }
  std::vector<char> mem;
  CONF_BUFFER_def b{};
};

TEST_F(ConfBufferTest, ValuesListsAndTitles) {
  Set("");
  ASSERT_EQ(CONF_S_WriteStringBuffer(&b, "U", "Name", "bob"), 1);
  EXPECT_EQ(Text(), "\n[U]\nName\t=\tbob\n");
  EXPECT_EQ(b.iPosition, 0);
  ASSERT_EQ(CONF_S_WriteToListBuffer(&b, "U", "Groups", "g1"), 1);
  ASSERT_EQ(CONF_S_WriteToListBuffer(&b, "U", "Groups", "g2"), 1);
  ASSERT_EQ(CONF_S_WriteToListBuffer(&b, "U", "Groups", ""), 1);  // an empty entry line, unlike the file form
  // New entries go directly below the list's head line, so the list reads newest first.
  EXPECT_EQ(Text(), "\n[U]\nGroups\t@\n\t\n\tg2\n\tg1\nName\t=\tbob\n");
  char out[32];
  DWORD len = sizeof out;
  int32_t c = CONF_S_ReadFirstInListBuffer(&b, "U", "Groups", out, &len);
  ASSERT_NE(c, 0);
  EXPECT_STREQ(out, "");
  len = sizeof out;
  c = CONF_S_ReadNextInListBuffer(&b, c, out, &len);
  ASSERT_NE(c, 0);
  EXPECT_STREQ(out, "g2");
  EXPECT_EQ(CONF_S_ReadNextInListBuffer(&b, 0, out, &len), 0);
  // A cursor beyond the used bytes ends the list instead of reading the unused room.
  EXPECT_EQ(CONF_S_ReadNextInListBuffer(&b, static_cast<int32_t>(b.dwUsed) + 1, out, &len), 0);
  ASSERT_EQ(CONF_S_RemoveFromListBuffer(&b, "U", "Groups", "g2"), 1);
  // "alice" is longer than "bob", so the line moves to the top of the title, above the list.
  ASSERT_EQ(CONF_S_WriteStringBuffer(&b, "U", "Name", "alice"), 1);
  EXPECT_EQ(Text(), "\n[U]\nName\t=\talice\nGroups\t@\n\t\n\tg1\n");
  ASSERT_EQ(CONF_S_RemoveListBuffer(&b, "U", "Groups"), 1);
  EXPECT_EQ(Read("U", "Name"), "alice");
  // A missing title gives 0, where the file form gives 1.
  EXPECT_EQ(CONF_S_RemoveTitleBuffer(&b, "Nope"), 0);
  EXPECT_EQ(CONF_S_RemoveTitleBuffer(&b, "U"), 1);
  EXPECT_EQ(Text(), "");
}

TEST_F(ConfBufferTest, AReadThatMissesTheSubjectKeepsThePosition) {
  Set("[A]\nK\t=\t1\n\n[B]\nK\t=\t2\n");
  EXPECT_EQ(Read("B", "K"), "2");
  // [A] takes 10 bytes and the blank line one, so the position is that of the "[" of [B].
  EXPECT_EQ(b.iPosition, 11);
  EXPECT_EQ(Read("A", "Z"), "<missing>");
  EXPECT_EQ(b.iPosition, 11);
}

TEST_F(ConfBufferTest, GrowthBeyondTheRoomIsRefusedAndTheTextKept) {
  const std::string text = "[A]\nK\t=\t1\n";
  // The text has 10 bytes and the room is 18. Replacing "2" by nine digits adds 8 and fills it
  // exactly; a tenth digit, a new title or a list entry no longer fits.
  Set(text, text.size() + 8);
  EXPECT_EQ(CONF_S_WriteStringBuffer(&b, "A", "K", "2"), 1);  // same length: in place
  EXPECT_EQ(CONF_S_WriteStringBuffer(&b, "A", "K", "123456789"), 1);  // grows by 8
  EXPECT_EQ(CONF_S_WriteStringBuffer(&b, "A", "K", "1234567890"), 0);
  EXPECT_EQ(CONF_S_WriteStringBuffer(&b, "NewTitle", "K", "1"), 0);
  EXPECT_EQ(CONF_S_WriteToListBuffer(&b, "A", "L", "x"), 0);
  EXPECT_EQ(Text(), "[A]\nK\t=\t123456789\n");
  // Descriptions that contradict themselves are refused: no memory but 10 bytes used, then 20
  // bytes used in a room of 10.
  CONF_BUFFER_def bad{nullptr, 10, 0, 10};
  EXPECT_EQ(CONF_S_WriteStringBuffer(&bad, "A", "K", "1"), 0);
  CONF_BUFFER_def over{mem.data(), 20, 0, 10};
  EXPECT_EQ(CONF_S_WriteStringBuffer(&over, "A", "K", "1"), 0);
}

}  // namespace
