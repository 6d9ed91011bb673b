/*
 * Turns sectioned text into a map of maps and back. Load maps the file name to a local path,
 * collects all bytes and hands them to CONF_LOADER_Parse, which relies on CStringUtils for
 * trimming and case folding. Look-ups and edits then touch only the map. The modified flag ties
 * the two directions together: edits and Clear set it, a successful Load or Save resets it, and
 * Save returns early while it is 0.
 */
#include "repository/ConfLoader.h"

#include "platform/AtomicFile.h"
#include "platform/Root.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// ---- CStringUtils ----------------------------------------------------------

static const char kBlanks[] = " \t\r\n";

std::string& CStringUtils::Trim(std::string& s) {
  size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string::npos) {
    s.clear();
    return s;
  }
  // The tail goes first, so the index in first still holds for the second erase. The last
  // non-blank must exist here, as the all-blank case has returned.
  s.erase(s.find_last_not_of(kBlanks) + 1);
  s.erase(0, first);
  return s;
}

std::string& CStringUtils::ToLower(std::string& s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::vector<std::string> CStringUtils::Split(const std::string& s, char cSeparator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t sep = s.find(cSeparator, start);
    std::string piece = s.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
    pieces.push_back(Trim(piece));
    // With ';' the text "a;b;" stops after "b", while "a;;b" gives "a", an empty piece and "b".
    if (sep == std::string::npos || sep + 1 == s.size()) break;
    start = sep + 1;
  }
  return pieces;
}

// ---- parsing ---------------------------------------------------------------

std::map<std::string, std::map<std::string, std::string>> CONF_LOADER_Parse(const std::string& sBytes,
                                                                            int iIgnoreCase) {
  std::map<std::string, std::map<std::string, std::string>> sections;
  std::map<std::string, std::string>* current = nullptr;
  size_t pos = 0;
  while (pos < sBytes.size()) {
    // One piece: up to and with its line feed, at most 519 bytes; like a C
    // line buffer, a zero byte ends the text of the piece.
    size_t lf = sBytes.find('\n', pos);
    size_t end = lf == std::string::npos ? sBytes.size() : lf + 1;
    // A longer line is cut and its rest parsed as a line of its own: 600 bytes become pieces of
    // 519 and 81.
    if (end - pos > CONF_LOADER_LINE_PIECE) end = pos + CONF_LOADER_LINE_PIECE;
    std::string line = sBytes.substr(pos, end - pos);
    pos = end;
    size_t zero = line.find('\0');
    if (zero != std::string::npos) line.erase(zero);
    CStringUtils::Trim(line);
    if (!line.empty() && line[0] == '[') {
      // Drops the first and the last character without looking at the last: "[Main]" has 6
      // characters, so 4 are taken from index 1. A lone "[" names the empty section.
      std::string name = line.size() >= 2 ? line.substr(1, line.size() - 2) : std::string();
      if (iIgnoreCase) CStringUtils::ToLower(name);
      // A title met again continues its earlier section. The pointer stays valid because a
      // std::map never moves its elements.
      current = &sections[name];
      continue;
    }
    // Lines ahead of the first title belong to no section and are dropped.
    if (!current) continue;
    // Only the first "=" separates, so "a=b=c" is key "a" with value "b=c".
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    CStringUtils::Trim(key);
    CStringUtils::Trim(value);
    if (iIgnoreCase) {
      CStringUtils::ToLower(key);
      CStringUtils::ToLower(value);
    }
    current->emplace(key, value);  // the first occurrence of a key stays
  }
  return sections;
}

// ---- CConfLoader -----------------------------------------------------------

CConfLoader::CConfLoader() {}

CConfLoader::CConfLoader(const char* pszFileName, int iIgnoreCase)
    : m_sFileName(pszFileName ? pszFileName : ""), m_iIgnoreCase(iIgnoreCase) {}

void CConfLoader::Clear() {
  m_sections.clear();
  // Marks the emptied content as a change, so that the next Save writes an empty file.
  m_iModified = 1;
}

int CConfLoader::Load(const char* pszFileName) {
  m_sFileName = pszFileName ? pszFileName : "";
  return Load();
}

int CConfLoader::Load() {
  m_sections.clear();
  char path[4096];
  if (m_sFileName.empty() || !PLAT_MapPath(m_sFileName.c_str(), path, sizeof path)) return 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  // The new file is readable and writable by its owner only; the loop below then meets its end at
  // once and the content stays empty.
  if (fd < 0 && errno == ENOENT) fd = open(path, O_RDONLY | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return 0;
  std::string bytes;
  char buffer[65536];
  while (true) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return 0;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  m_sections = CONF_LOADER_Parse(bytes, m_iIgnoreCase);
  m_iModified = 0;
  return 1;
}

int CConfLoader::Save(const char* pszFileName) {
  m_sFileName = pszFileName ? pszFileName : "";
  return Save();
}

int CConfLoader::Save() {
  // Tested before the name, so an unchanged instance returns 1 even without a file name.
  if (!m_iModified) return 1;
  char path[4096];
  if (m_sFileName.empty() || !PLAT_MapPath(m_sFileName.c_str(), path, sizeof path)) return 0;
  std::string out;
  for (const auto& [name, keys] : m_sections) {
    out += "[" + name + "]\r\n";
    for (const auto& [key, value] : keys) out += key + "=" + value + "\r\n";
  }
  if (!PLAT_S_ReplaceFileContents(path, out.data(), out.size(), S_IRUSR | S_IWUSR)) return 0;
  // Reached only after the replacement succeeded; after a failure the flag stays set and Save can
  // be called again.
  m_iModified = 0;
  return 1;
}

int CConfLoader::GetString(const char* pszSection, const char* pszKey, std::string& sValue) const {
  if (!pszSection || !pszKey) return 0;
  std::string section = pszSection, key = pszKey;
  // The map compares bytes exactly, so the query is folded as Load folded the stored names.
  if (m_iIgnoreCase) {
    CStringUtils::ToLower(section);
    CStringUtils::ToLower(key);
  }
  auto s = m_sections.find(section);
  if (s == m_sections.end()) return 0;
  auto k = s->second.find(key);
  if (k == s->second.end()) return 0;
  sValue = k->second;
  return 1;
}

static bool CONF_LOADER_HasLineBreak(const char* p) { return strpbrk(p, "\r\n") != nullptr; }

int CConfLoader::AddString(const char* pszSection, const char* pszKey, const char* pszValue) {
  if (!pszSection || !pszKey || !pszValue) return 0;
  if (CONF_LOADER_HasLineBreak(pszSection) || CONF_LOADER_HasLineBreak(pszKey) ||
      CONF_LOADER_HasLineBreak(pszValue) || strchr(pszKey, '='))
    return 0;
  // Overwrites an existing value, unlike the parser, where the first occurrence wins.
  m_sections[pszSection][pszKey] = pszValue;
  m_iModified = 1;
  return 1;
}

int CConfLoader::DeleteString(const char* pszSection, const char* pszKey) {
  if (!pszSection || !pszKey) return 0;
  auto s = m_sections.find(pszSection);
  if (s == m_sections.end()) return 0;
  // A key that is not there still gives 1 and sets the flag; only a missing section gives 0.
  s->second.erase(pszKey);
  m_iModified = 1;
  return 1;
}

int CConfLoader::DeleteSection(const char* pszSection) {
  if (!pszSection) return 0;
  // Erasing an unknown section does nothing, yet the result is 1 and the flag is set.
  m_sections.erase(pszSection);
  m_iModified = 1;
  return 1;
}

int CConfLoader::AddSection(const char* pszSection) {
  if (!pszSection || CONF_LOADER_HasLineBreak(pszSection)) return 0;
  // Leaves a section that already exists, with its keys, as it is.
  m_sections.try_emplace(pszSection);
  m_iModified = 1;
  return 1;
}

std::vector<std::string> CConfLoader::GetSectionNames() const {
  std::vector<std::string> names;
  for (const auto& s : m_sections) names.push_back(s.first);
  return names;
}
