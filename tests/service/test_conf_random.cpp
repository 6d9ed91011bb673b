// Randomised differential test of the configuration engine: thousands of
// operations on a file and on a memory buffer, each checked against a small
// model that works on whole strings, after every step.
#include "service/Conf.h"

#include "common/TestRoot.h"
#include "service/ConfFixture.h"
#include "foundation/HandleMgr.h"
#include "foundation/HashTable.h"
#include "foundation/MemPool.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

// The text format as plain string work: lines, titles, value lines, lists.
class Model {
 public:
  Model(std::string text, bool buffer) : t(std::move(text)), m_buffer(buffer) {}
  std::string t;

  // The result mirrors the engine's return value: 0 means refused with the text untouched, 1 means
  // written. A missing title is created at the end of the text, with a line feed before it that
  // normally shows as a blank line.
  int WriteValue(const std::string& title, const std::string& s, const std::string& v) {
    if (!Writable(title, s, v)) return 0;
    std::string nl = s + "\t=\t" + v + "\n";
    auto L = Lines();
    int ti = FindTitle(L, title);
    if (ti < 0) {
      t += "\n[" + title + "]\n" + nl;
      return 1;
    }
    size_t I = L[ti].end;
    for (int j = ti + 1; InBlock(L, j); ++j) {
      if (!Match(L[j].text, s, '=')) continue;
      // Raw lengths are compared, carriage return included. The line "k1\t=\thand edited\r\n" is
      // 18 bytes, so a 12-character value for k1 (5 + 12 + 1) overwrites it in place, while an
      // 11-character one moves the line.
      if (L[j].end - L[j].start == nl.size()) {
        t.replace(L[j].start, nl.size(), nl);
      } else {
        t.erase(L[j].start, L[j].end - L[j].start);
        t.insert(I, nl);
      }
      return 1;
    }
    t.insert(I, nl);
    return 1;
  }

  std::optional<std::string> ReadValue(const std::string& title, const std::string& s) const {
    auto L = Lines();
    int ti = FindTitle(L, title);
    if (ti < 0) return std::nullopt;
    // The first match wins. A line that stops right after its "=" is one byte short of holding a
    // value and reads as empty, which differs from nullopt for an absent subject or title.
    for (int j = ti + 1; InBlock(L, j); ++j)
      if (Match(L[j].text, s, '=')) return L[j].text.size() >= s.size() + 3 ? L[j].text.substr(s.size() + 3) : "";
    return std::nullopt;
  }

  int RemoveSubject(const std::string& title, const std::string& s) {
    auto L = Lines();
    int ti = FindTitle(L, title);
    if (ti < 0) return 0;
    // Only the first matching line goes; a later line that also matches becomes the one that reads
    // find.
    for (int j = ti + 1; InBlock(L, j); ++j)
      if (Match(L[j].text, s, '=')) {
        t.erase(L[j].start, L[j].end - L[j].start);
        return 1;
      }
    return 0;
  }

  int RemoveTitle(const std::string& title) {
    auto L = Lines();
    int ti = FindTitle(L, title);
    // The two forms differ here: removing an absent title gives 0 for the memory buffer but 1 for
    // the file.
    if (ti < 0) return m_buffer ? 0 : 1;
    // The cut starts one byte early, at the line feed put ahead of a title, and stops one byte
    // before the next title, so that one keeps its own. From "[A]\nk\t=\t1\n\n[C]\n", removing A
    // leaves "\n[C]\n" and removing C leaves "[A]\nk\t=\t1\n". With no later title the cut runs to
    // the end of the text.
    size_t from = L[ti].start > 0 ? L[ti].start - 1 : 0;
    size_t to = t.size();
    for (size_t j = ti + 1; j < L.size() && L[j].complete; ++j)
      if (IsTitle(L[j].text)) {
        to = L[j].start - 1;
        break;
      }
    t.erase(from, to - from);
    return 1;
  }

  int WriteToList(const std::string& title, const std::string& s, const std::string& e) {
    if (!Writable(title, s, e)) return 0;
    std::string entry = "\t" + e + "\n";
    auto L = Lines();
    int ti = FindTitle(L, title);
    if (ti < 0) {
      t += "\n[" + title + "]\n" + s + "\t@\n" + (e.empty() ? "" : entry);
      return 1;
    }
    int hi = Header(L, ti, s);
    // New entries go directly below the header, so a list reads newest first. An empty entry
    // creates a missing header and nothing more; when the header exists, the file form ignores it
    // and the buffer form inserts a line holding just a tab.
    if (hi < 0)
      t.insert(L[ti].end, s + "\t@\n" + (e.empty() ? "" : entry));
    else if (!e.empty() || m_buffer)
      t.insert(L[hi].end, entry);
    return 1;
  }

  // Gives nullopt for a missing title and an empty vector for a missing list. The entries are the
  // unbroken run of tab-led lines below the header; the first other line ends them.
  std::optional<std::vector<std::string>> Entries(const std::string& title, const std::string& s) const {
    auto L = Lines();
    int ti = FindTitle(L, title);
    if (ti < 0) return std::nullopt;
    std::vector<std::string> v;
    int hi = Header(L, ti, s);
    if (hi < 0) return v;
    for (size_t j = hi + 1; j < L.size() && L[j].complete && !L[j].text.empty() && L[j].text[0] == '\t'; ++j)
      v.push_back(L[j].text.substr(1));
    return v;
  }

  // Only a missing title gives 0. A missing list or entry still counts as success, and of several
  // equal entries only the first is erased.
  int RemoveFromList(const std::string& title, const std::string& s, const std::string& e) {
    auto L = Lines();
    int ti = FindTitle(L, title);
    if (ti < 0) return 0;
    int hi = Header(L, ti, s);
    if (hi < 0) return 1;
    for (size_t j = hi + 1; j < L.size() && L[j].complete && !L[j].text.empty() && L[j].text[0] == '\t'; ++j)
      if (L[j].text.substr(1) == e) {
        t.erase(L[j].start, L[j].end - L[j].start);
        break;
      }
    return 1;
  }

  int RemoveList(const std::string& title, const std::string& s) {
    auto L = Lines();
    int ti = FindTitle(L, title);
    if (ti < 0) return 0;
    int hi = Header(L, ti, s);
    if (hi < 0) return 1;
    // Starts at the end of the header, so a list without entries loses just that line.
    size_t end = L[hi].end;
    for (size_t j = hi + 1; j < L.size() && L[j].complete && !L[j].text.empty() && L[j].text[0] == '\t'; ++j)
      end = L[j].end;
    t.erase(L[hi].start, end - L[hi].start);
    return 1;
  }

 private:
  struct Line {
    size_t start, end;  // end: after the line feed
    std::string text;   // without carriage returns
    // False only for a last line without a line feed; titles, subjects and entries are never
    // matched on such a line.
    bool complete;
  };

  // The offsets count raw bytes while the text drops carriage returns: "[C]\r\n" matches as "[C]"
  // yet spans 5 bytes. They hold only until t changes, so each operation splits the text anew.
  std::vector<Line> Lines() const {
    std::vector<Line> v;
    size_t start = 0;
    while (start < t.size()) {
      size_t lf = t.find('\n', start);
      size_t stop = lf == std::string::npos ? t.size() : lf;
      std::string text;
      for (size_t i = start; i < stop; ++i)
        if (t[i] != '\r') text += t[i];
      v.push_back({start, lf == std::string::npos ? stop : stop + 1, text, lf != std::string::npos});
      start = v.back().end;
    }
    return v;
  }
  static bool IsTitle(const std::string& l) { return l.size() >= 2 && l.front() == '[' && l.back() == ']'; }
  static int FindTitle(const std::vector<Line>& L, const std::string& title) {
    for (size_t i = 0; i < L.size(); ++i)
      if (L[i].complete && L[i].text == "[" + title + "]") return static_cast<int>(i);
    return -1;
  }
  // A section runs from the line after its title to the next title, an unfinished line or the end
  // of the text.
  static bool InBlock(const std::vector<Line>& L, int j) {
    return j < static_cast<int>(L.size()) && L[j].complete && !IsTitle(L[j].text);
  }
  // The byte straight after the subject is not checked, only the one after that. "k" does not
  // match "k1\t=\tv", where that byte is a tab, but it does match "k\t=\t=\tv".
  static bool Match(const std::string& line, const std::string& s, char kind) {
    return line.size() >= s.size() + 2 && line.compare(0, s.size(), s) == 0 && line[s.size() + 1] == kind;
  }
  static int Header(const std::vector<Line>& L, int ti, const std::string& s) {
    for (int j = ti + 1; InBlock(L, j); ++j)
      if (Match(L[j].text, s, '@')) return j;
    return -1;
  }
  // A subject starting with "[" or a tab could be taken for a title or a list entry, and a line
  // break would split the line, so these are refused.
  static bool Writable(const std::string& title, const std::string& s, const std::string& v) {
    return !s.empty() && s[0] != '[' && s[0] != '\t' && s.size() + v.size() <= 2590 &&
           title.find_first_of("\r\n") == std::string::npos && (s + v).find_first_of("\r\n") == std::string::npos;
  }
  // Selects the form to imitate; it matters only for removing an absent title and for adding an
  // empty entry to an existing list.
  bool m_buffer;
};

class ConfRandomTest : public ConfFileTest, public ::testing::WithParamInterface<unsigned> {};

// Five titles and seven subjects give only 35 pairs, so 2500 steps keep hitting the same lines.
const char* const kTitles[] = {"A", "Section B", "C", "Object information", "Long title of a section"};
// Subjects that are prefixes of each other, and one whose line the matching
// rule also takes for "k" (its byte after the next one is "=").
const char* const kSubjects[] = {"k", "k1", "key", "Key", "k\t=", "list", "x y"};

// Includes brackets, tabs, "=" and "@" to imitate the format's own marks, but no line breaks.
// Seven in ten texts have 1 to 6 characters, which makes both equal-length overwrites and moves
// frequent.
std::string RandomText(std::mt19937& rng) {
  static const char kChars[] = "abcXYZ0123456789 _-=@[]\t";
  std::uniform_int_distribution<int> kind(0, 9);
  size_t n;
  switch (kind(rng)) {
    case 0: n = 0; break;
    case 1: n = 250 + rng() % 12; break;  // around the largest cache class
    case 2: n = 40 + rng() % 80; break;
    default: n = 1 + rng() % 6; break;
  }
  std::string s;
  for (size_t i = 0; i < n; ++i) s += kChars[rng() % (sizeof kChars - 1)];
  return s;
}

TEST_P(ConfRandomTest, FileAndBufferMatchTheModel) {
  std::mt19937 rng(GetParam());
  const std::string path = root / "random.txt";
  int h = CONF_S_OpenFile(path.c_str(), CONF_OPEN_ALWAYS, 1);
  ASSERT_NE(h, -1);
  // The text is replaced while the handle is open, and its carriage returns test lines the engine
  // did not write itself.
  const std::string start = ReadWholeFile(path) + "\r\n[C]\r\nk1\t=\thand edited\r\n";
  WriteWholeFile(path, start);
  Model fileModel(start, false), bufModel(start, true);
  std::vector<char> mem(start.begin(), start.end());
  // Grown before b takes the pointer; resizing mem later could leave b.pData dangling.
  mem.resize(1 << 20);
  CONF_BUFFER_def b{mem.data(), static_cast<DWORD>(start.size()), 0, static_cast<DWORD>(mem.size())};

  for (int step = 0; step < 2500; ++step) {
    std::string title = kTitles[rng() % std::size(kTitles)];
    std::string subject = kSubjects[rng() % std::size(kSubjects)];
    std::string text = RandomText(rng);
    // Drawn as a percentage: 40 of 100 steps write values, 15 read them, and the last 2 reopen the
    // file.
    int op = static_cast<int>(rng() % 100);
    SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op) + " [" + title + "] " + subject);
    char out[CONF_LINE_BUFFER_SIZE];
    DWORD len = sizeof out;
    if (op < 40) {
      EXPECT_EQ(CONF_S_WriteString(h, title.c_str(), subject.c_str(), text.c_str()),
                fileModel.WriteValue(title, subject, text));
      EXPECT_EQ(CONF_S_WriteStringBuffer(&b, title.c_str(), subject.c_str(), text.c_str()),
                bufModel.WriteValue(title, subject, text));
    } else if (op < 55) {
      auto want = fileModel.ReadValue(title, subject);
      int r = CONF_S_ReadString(h, title.c_str(), subject.c_str(), out, &len);
      EXPECT_EQ(r, want ? 1 : 0);
      if (r == 1 && want) {
        EXPECT_EQ(out, *want);
      }
      want = bufModel.ReadValue(title, subject);
      len = sizeof out;
      r = CONF_S_ReadStringBuffer(&b, title.c_str(), subject.c_str(), out, &len);
      EXPECT_EQ(r, want ? 1 : 0);
      if (r == 1 && want) {
        EXPECT_EQ(out, *want);
      }
    } else if (op < 62) {
      // From here the file and the buffer may hold different texts, which is why each has its own
      // model.
      EXPECT_EQ(CONF_S_RemoveSubject(h, title.c_str(), subject.c_str()), fileModel.RemoveSubject(title, subject));
      // The memory form has no subject removal: rewrite the value instead.
      EXPECT_EQ(CONF_S_WriteStringBuffer(&b, title.c_str(), subject.c_str(), "r"), bufModel.WriteValue(title, subject, "r"));
    } else if (op < 77) {
      // Long texts are cut to 0 to 2 characters, which also makes empty entries, the case where
      // the two forms differ, more common.
      if (text.size() > 60) text.resize(rng() % 3);
      EXPECT_EQ(CONF_S_WriteToList(h, title.c_str(), subject.c_str(), text.c_str()),
                fileModel.WriteToList(title, subject, text));
      EXPECT_EQ(CONF_S_WriteToListBuffer(&b, title.c_str(), subject.c_str(), text.c_str()),
                bufModel.WriteToList(title, subject, text));
    } else if (op < 85) {
      for (int form = 0; form < 2; ++form) {
        auto want = (form ? bufModel : fileModel).Entries(title, subject);
        std::vector<std::string> got;
        len = sizeof out;
        int32_t c = form ? CONF_S_ReadFirstInListBuffer(&b, title.c_str(), subject.c_str(), out, &len)
                         : CONF_S_ReadFirstInList(h, title.c_str(), subject.c_str(), out, &len);
        // c is the position handed to the next read, and 0 ends the list. len is set again before
        // each call because it is passed by pointer.
        while (c) {
          got.emplace_back(out);
          len = sizeof out;
          c = form ? CONF_S_ReadNextInListBuffer(&b, c, out, &len) : CONF_S_ReadNextInList(h, c, out, &len);
        }
        EXPECT_EQ(got, want.value_or(std::vector<std::string>{})) << "form " << form;
      }
    } else if (op < 92) {
      auto entries = fileModel.Entries(title, subject);
      // Three times in four an entry the file's list really holds is chosen, if there is one;
      // otherwise random text mostly tests removing what is absent.
      std::string e = entries && !entries->empty() && rng() % 4 ? (*entries)[rng() % entries->size()] : text;
      EXPECT_EQ(CONF_S_RemoveFromList(h, title.c_str(), subject.c_str(), e.c_str()),
                fileModel.RemoveFromList(title, subject, e));
      EXPECT_EQ(CONF_S_RemoveFromListBuffer(&b, title.c_str(), subject.c_str(), e.c_str()),
                bufModel.RemoveFromList(title, subject, e));
    } else if (op < 96) {
      EXPECT_EQ(CONF_S_RemoveList(h, title.c_str(), subject.c_str()), fileModel.RemoveList(title, subject));
      EXPECT_EQ(CONF_S_RemoveListBuffer(&b, title.c_str(), subject.c_str()), bufModel.RemoveList(title, subject));
    } else if (op < 98) {
      EXPECT_EQ(CONF_S_RemoveTitle(h, title.c_str()), fileModel.RemoveTitle(title));
      EXPECT_EQ(CONF_S_RemoveTitleBuffer(&b, title.c_str()), bufModel.RemoveTitle(title));
    } else {
      // Reopening shows that the results do not depend on anything kept with the old handle.
      ASSERT_EQ(CONF_S_CloseFile(h), 1);
      h = CONF_S_OpenFile(path.c_str(), CONF_OPEN_EXISTING, 1);
      ASSERT_NE(h, -1);
    }
    // Whole texts are compared byte for byte, so damage to unrelated lines shows at the step that
    // caused it. ASSERT ends the run there, as later steps would start from differing texts.
    ASSERT_EQ(ReadWholeFile(path), fileModel.t);
    ASSERT_EQ(std::string(b.pData, b.dwUsed), bufModel.t);
  }
  CONF_S_CloseFile(h);
}

// Each seed is a separate run whose generator starts from that number, so a failure can be
// repeated.
INSTANTIATE_TEST_SUITE_P(Seeds, ConfRandomTest, ::testing::Values(1u, 2u, 3u, 20240607u));

}  // namespace
