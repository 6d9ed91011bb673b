// A small sectioned text file held whole in memory: "[name]" title lines,
// each followed by "key=value" lines. Load reads the whole file, the
// look-ups and changes work on memory, and Save writes the whole file back
// when something changed, sections and keys in byte order, every line ended
// by CR LF. The location database keeps "Locations.ini" through it.
//
// Save never leaves a half-written file: it writes a temporary file beside
// the target, checks every write, syncs it and renames it over the old one.
// A name, key or value holding CR or LF (or a key holding "=") would add
// lines of its own to the file, so such changes are refused.
//
// An instance belongs to one caller at a time; it takes no lock.
#pragma once

#include <map>
#include <string>
#include <vector>

// Constants
// Lines are read in pieces of at most this many bytes.
#define CONF_LOADER_LINE_PIECE 519

// The text operations the loader needs.
class CStringUtils {
 public:
  CStringUtils() {}
  virtual ~CStringUtils() {}
  // Removes leading and trailing blanks, tabs, CR and LF; in place.
  static std::string& Trim(std::string& s);
  // Lower-cases "A" to "Z"; in place.
  static std::string& ToLower(std::string& s);
  // The trimmed pieces between separators; a separator at the very end
  // gives no empty last piece, an empty text one empty piece.
  static std::vector<std::string> Split(const std::string& s, char cSeparator);
};

class CConfLoader {
 public:
  CConfLoader();
  CConfLoader(const char* pszFileName, int iIgnoreCase);
  virtual ~CConfLoader() {}

  // Case folding of Load (names, keys, values) and of GetString's look-up.
  void SetIgnoreCase(int iIgnoreCase) { m_iIgnoreCase = iIgnoreCase; }
  void Clear();
  // Replaces the content by the file's; a missing file is created empty.
  // 1, or 0 (content empty) when the file cannot be opened or created.
  int Load(const char* pszFileName);
  int Load();
  // Writes the file when modified; 1, also when nothing had to be written;
  // 0 when it cannot be written (the old file stays, still modified).
  int Save(const char* pszFileName);
  int Save();

  // 1 with the value when section and key exist, else 0 (value untouched).
  int GetString(const char* pszSection, const char* pszKey, std::string& sValue) const;
  // Sets a key, making section and key when missing. 0 (nothing changed)
  // for a null argument, CR or LF anywhere or "=" in the key.
  int AddString(const char* pszSection, const char* pszKey, const char* pszValue);
  int DeleteString(const char* pszSection, const char* pszKey);
  int DeleteSection(const char* pszSection);
  int AddSection(const char* pszSection);
  std::vector<std::string> GetSectionNames() const;

  int IsModified() const { return m_iModified; }
  const std::string& GetFileName() const { return m_sFileName; }

 private:
  std::string m_sFileName;
  int m_iIgnoreCase = 1;
  int m_iModified = 0;
  std::map<std::string, std::map<std::string, std::string>> m_sections;
};

// The content of a file's bytes as Load would read them (for the parser's own
// tests and the fuzz target): section -> key -> value.
std::map<std::string, std::map<std::string, std::string>> CONF_LOADER_Parse(const std::string& sBytes,
                                                                            int iIgnoreCase);
