// Profile (INI) files.
#include "platform/Profile.h"

#include "platform/LastError.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Answers look-ups by parsing the whole file anew on each call, and changes a file by editing the
// parsed lines and writing them all back. Each line keeps its raw text beside its parsed form:
// look-ups use the parsed fields, while a write puts out the raw text, so comments and unknown
// spacing survive. Since nothing is cached, readers take no lock and see the file either before or
// after a rename. This lock covers a write from reading to rename; without it, two threads could
// start from the same content and one change would be lost. It does not hold off other processes.
std::mutex g_writeLock;

struct Line {
  std::string raw;      // the bytes of the line without its end
  int kind = 0;         // 0 other, 1 section, 2 key
  std::string section;  // section title (kind 1)
  std::string key;      // key (kind 2)
  std::string value;    // value (kind 2), blanks and quotes removed
};

// Strips spaces and tabs only; a text of nothing but these becomes empty.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

bool EqualFold(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Only ';' starts a comment; a line beginning with '#' is taken as a key.
Line Parse(const std::string& raw) {
  Line l;
  l.raw = raw;
  std::string t = Trim(raw);
  if (t.empty() || t[0] == ';') return l;
  if (t[0] == '[') {
    size_t close = t.find(']');
    l.kind = 1;
    // Text after the bracket is dropped, and without a closing bracket the rest of the line is the
    // title. For "[ab]" close is 3, so two characters are taken from index 1.
    l.section = Trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
    return l;
  }
  size_t eq = t.find('=');
  l.kind = 2;
  if (eq == std::string::npos) {
    // A line without '=' is a key with an empty value, so it is found by look-ups and shows up in
    // key lists.
    l.key = t;
    return l;
  }
  l.key = Trim(t.substr(0, eq));
  std::string v = Trim(t.substr(eq + 1));
  // The length test keeps a value that is a single quote character as it is; it would otherwise
  // count as both its own opening and closing quote. One pair is removed at most.
  if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0]) v = v.substr(1, v.size() - 2);
  l.value = v;
  return l;
}

// Reads the lines of a file; false when it cannot be read (errno set).
bool ReadLines(const char* pszFile, std::vector<Line>* out, bool* hadBom) {
  out->clear();
  *hadBom = false;
  FILE* f = fopen(pszFile, "re");
  if (!f) return false;
  std::string data;
  // On the heap: callers run on threads with stacks of 64 KB.
  std::vector<char> buf(65536);
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) data.append(buf.data(), n);
  fclose(f);
  // A byte order mark left in place would become part of the first line and hide a section title
  // there. The flag lets a write put it back.
  if (data.rfind("\xEF\xBB\xBF", 0) == 0) {
    *hadBom = true;
    data.erase(0, 3);
  }
  size_t start = 0;
  while (start < data.size()) {
    size_t nl = data.find('\n', start);
    std::string raw = data.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    out->push_back(Parse(raw));
    // A last line without a newline is kept, while a newline at the very end adds no empty line.
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return true;
}

// The index of the first line of a section's title, -1 when missing.
long FindSection(const std::vector<Line>& lines, const char* pszSection) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].kind == 1 && EqualFold(lines[i].section, pszSection)) return static_cast<long>(i);
  return -1;
}

// The end (exclusive) of the section whose title is at index s.
size_t SectionEnd(const std::vector<Line>& lines, long s) {
  size_t i = static_cast<size_t>(s) + 1;
  while (i < lines.size() && lines[i].kind != 1) ++i;
  return i;
}

// Looks only in the first section of that title: a key found solely in a later duplicate counts as
// missing. The result points into lines and is valid only while that vector is unchanged.
const Line* FindKey(const std::vector<Line>& lines, const char* pszSection, const char* pszKey) {
  long s = FindSection(lines, pszSection);
  if (s < 0) return nullptr;
  for (size_t i = static_cast<size_t>(s) + 1, e = SectionEnd(lines, s); i < e; ++i)
    if (lines[i].kind == 2 && EqualFold(lines[i].key, pszKey)) return &lines[i];
  return nullptr;
}

DWORD CopyText(const std::string& text, char* pszOut, DWORD dwSize) {
  if (!pszOut || dwSize == 0) return 0;
  // One byte is reserved for the terminator: "abcdef" into a buffer of 5 copies four bytes and
  // returns 4.
  size_t n = text.size() < dwSize - 1 ? text.size() : dwSize - 1;
  memcpy(pszOut, text.data(), n);
  pszOut[n] = 0;
  return static_cast<DWORD>(n);
}

DWORD CopyList(const std::vector<std::string>& items, char* pszOut, DWORD dwSize) {
  if (!pszOut || dwSize == 0) return 0;
  // A single byte holds just the end of an empty list; the sizes computed below count on at least
  // two.
  if (dwSize == 1) {
    pszOut[0] = 0;
    return 0;
  }
  size_t used = 0;
  for (const auto& it : items) {
    if (used + it.size() + 1 > dwSize - 1) {
      // Cut: as much as fits, then two zero bytes.
      size_t room = dwSize - 2 - used;
      memcpy(pszOut + used, it.data(), room);
      pszOut[dwSize - 2] = 0;
      pszOut[dwSize - 1] = 0;
      return dwSize - 2;
    }
    memcpy(pszOut + used, it.c_str(), it.size() + 1);
    used += it.size() + 1;
  }
  // The empty text that ends the list. "ab" and "cd" in a large buffer take 3 + 3 bytes, so 6 is
  // returned and the seventh byte is this zero.
  pszOut[used] = 0;
  return static_cast<DWORD>(used);
}

}  // namespace

DWORD PROF_GetString(const char* pszSection, const char* pszKey, const char* pszDefault, char* pszOut, DWORD dwSize,
                     const char* pszFile) {
  std::vector<Line> lines;
  bool bom;
  bool read = ReadLines(pszFile, &lines, &bom);
  if (!pszSection) return PROF_GetSectionNames(pszOut, dwSize, pszFile);
  if (!pszKey) {
    std::vector<std::string> keys;
    long s = read ? FindSection(lines, pszSection) : -1;
    if (s >= 0)
      for (size_t i = static_cast<size_t>(s) + 1, e = SectionEnd(lines, s); i < e; ++i)
        if (lines[i].kind == 2) keys.push_back(lines[i].key);
    return CopyList(keys, pszOut, dwSize);
  }
  const Line* l = read ? FindKey(lines, pszSection, pszKey) : nullptr;
  if (l) return CopyText(l->value, pszOut, dwSize);
  std::string def = pszDefault ? pszDefault : "";
  while (!def.empty() && def.back() == ' ') def.pop_back();
  // The default is still returned; the last error is what tells a caller that the key was missing
  // or the file unreadable. A key that is present but empty leaves it untouched.
  SetLastError(ERROR_FILE_NOT_FOUND);
  return CopyText(def, pszOut, dwSize);
}

UINT PROF_GetInt(const char* pszSection, const char* pszKey, INT iDefault, const char* pszFile) {
  std::vector<Line> lines;
  bool bom;
  if (!pszSection || !pszKey || !ReadLines(pszFile, &lines, &bom)) return static_cast<UINT>(iDefault);
  const Line* l = FindKey(lines, pszSection, pszKey);
  if (!l) return static_cast<UINT>(iDefault);
  const char* p = l->value.c_str();
  bool neg = false;
  if (*p == '-' || *p == '+') neg = *p++ == '-';
  // The digit tests below keep strtoul from accepting blanks or a second sign, so "+-5" gives 0.
  // Text after the digits is ignored: "12ab" gives 12.
  unsigned long v = 0;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
    v = strtoul(p + 2, nullptr, 16);
  else if (*p >= '0' && *p <= '9')
    v = strtoul(p, nullptr, 10);
  UINT u = static_cast<UINT>(v);
  // Negation in unsigned arithmetic is well defined: "-5" gives 4294967291, which a caller reads
  // back as -5 after a cast to INT.
  return neg ? 0u - u : u;
}

DWORD PROF_GetSectionNames(char* pszOut, DWORD dwSize, const char* pszFile) {
  std::vector<Line> lines;
  bool bom;
  std::vector<std::string> names;
  if (ReadLines(pszFile, &lines, &bom))
    for (const auto& l : lines)
      if (l.kind == 1) names.push_back(l.section);
  return CopyList(names, pszOut, dwSize);
}

// Gives the lines as they were written apart from outer blanks, so quotes around values remain
// here although PROF_GetString removes them.
DWORD PROF_GetSection(const char* pszSection, char* pszOut, DWORD dwSize, const char* pszFile) {
  std::vector<Line> lines;
  bool bom;
  std::vector<std::string> items;
  long s = pszSection && ReadLines(pszFile, &lines, &bom) ? FindSection(lines, pszSection) : -1;
  if (s >= 0)
    for (size_t i = static_cast<size_t>(s) + 1, e = SectionEnd(lines, s); i < e; ++i)
      if (lines[i].kind == 2) items.push_back(Trim(lines[i].raw));
  return CopyList(items, pszOut, dwSize);
}

BOOL PROF_WriteString(const char* pszSection, const char* pszKey, const char* pszValue, const char* pszFile) {
  if (!pszSection || !pszFile) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(g_writeLock);
  std::vector<Line> lines;
  bool bom = false;
  // A file that does not exist is treated as empty and is created by the write. Other failures
  // stop here, since going on would replace a file whose content is unknown.
  if (!ReadLines(pszFile, &lines, &bom) && errno != ENOENT) {
    SetLastError(PLAT_ErrorFromErrnoForPath(errno, pszFile));
    return FALSE;
  }
  long s = FindSection(lines, pszSection);
  bool changed = true;
  if (!pszKey) {
    // The range runs up to the next title, so comments and blank lines in the section go too. Only
    // the first of duplicate sections is erased; the next one then becomes the one that look-ups
    // find.
    if (s >= 0)
      lines.erase(lines.begin() + s, lines.begin() + static_cast<long>(SectionEnd(lines, s)));
    else
      changed = false;
  } else if (s < 0) {
    if (!pszValue) {
      changed = false;
    } else {
      // Built through Parse so that the new lines carry raw text, the only field written out
      // below.
      lines.push_back(Parse("[" + std::string(pszSection) + "]"));
      lines.push_back(Parse(std::string(pszKey) + "=" + pszValue));
    }
  } else {
    size_t e = SectionEnd(lines, s);
    size_t at = e;
    for (size_t i = static_cast<size_t>(s) + 1; i < e; ++i)
      if (lines[i].kind == 2 && EqualFold(lines[i].key, pszKey)) {
        at = i;
        break;
      }
    if (at < e) {
      if (pszValue)
        lines[at] = Parse(std::string(pszKey) + "=" + pszValue);
      else
        lines.erase(lines.begin() + static_cast<long>(at));
    } else if (pszValue) {
      // After the section's last non-blank line.
      size_t ins = e;
      while (ins > static_cast<size_t>(s) + 1 && Trim(lines[ins - 1].raw).empty()) --ins;
      // With the title at 0, a key at 1, blanks at 2 and 3 and the next title at 4, ins falls from
      // 4 to 2: the new key joins the others and the blank lines still separate the sections.
      lines.insert(lines.begin() + static_cast<long>(ins), Parse(std::string(pszKey) + "=" + pszValue));
    } else {
      changed = false;
    }
  }
  // Deleting something absent succeeds without touching the file or creating one.
  if (!changed) return TRUE;

  std::string text = bom ? "\xEF\xBB\xBF" : "";
  for (const auto& l : lines) text += l.raw + "\r\n";
  // Placed in the same folder because rename works only within one file system.
  std::string tmpl = std::string(pszFile) + ".XXXXXX";
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    SetLastError(PLAT_ErrorFromErrnoForPath(errno, pszFile));
    return FALSE;
  }
  struct stat st;
  // mkostemp creates the file for its owner alone; without this, other accounts that could read
  // the old file would lose access after the rename.
  fchmod(fd, stat(pszFile, &st) == 0 ? (st.st_mode & 07777) : 0644);
  size_t done = 0;
  bool ok = true;
  while (done < text.size()) {
    ssize_t w = write(fd, text.data() + done, text.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<size_t>(w);
  }
  // The data must be on disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  if (ok && fsync(fd) != 0) ok = false;
  // Saved now because close and unlink may overwrite errno.
  int e = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (ok && rename(tmpl.c_str(), pszFile) != 0) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    unlink(tmpl.c_str());
    SetLastError(PLAT_ErrorFromErrno(e));
    return FALSE;
  }
  return TRUE;
}
