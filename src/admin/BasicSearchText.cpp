// The text rules of the search: the request's locations and criteria, the
// name filter, the split of a hit's path and of a results line, the
// fixed-width lines, and the conversions to and from the find operations'
// UTF-16 names.
#include "admin/BasicSearch.h"

#include "foundation/DirSearch.h"
#include "platform/ml.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Converts between the search's text forms with free functions that share no state. A request is
// parsed into SEARCH_PARAMETERS_def, and a found path is split into a SEARCH_HIT_def, formatted as
// a fixed-width line and later split back from it. The formatter and the line splitter must
// therefore agree on field order and on the closing tab. Failure is reported as 0 or as an empty
// result.
std::vector<BYTE> SEARCH_ToUtf16(const std::string& sText) {
  std::vector<BYTE> out;
  // The two leading backslashes of a search path stand for the view's one.
  const std::string sPath = sText.compare(0, 2, "\\\\") == 0 ? sText.substr(1) : sText;
  const int size = ml_GetReqSizetoConvertUTF8toUTF16(sPath.c_str());
  if (size <= 0) return out;
  // The size is taken as bytes, hence the division. The two spare zero units leave the text
  // terminated, and they stay in the returned vector, whose length is thus more than the text's.
  std::vector<WCHAR> wide(static_cast<size_t>(size) / sizeof(WCHAR) + 2, 0);
  if (!ml_ConvertUTF8toUTF16(sPath.c_str(), wide.data(), static_cast<int>(wide.size() * sizeof(WCHAR)))) return out;
  out.resize(wide.size() * sizeof(WCHAR));
  memcpy(out.data(), wide.data(), out.size());
  return out;
}

// The name must end in a zero unit, as no length is passed. Both bytes of a unit are tested
// because a plain ASCII letter has a zero high byte: 0x41 0x00 is "A", not the end.
std::string SEARCH_FromUtf16(const BYTE* pbName) {
  std::vector<WCHAR> wide;
  for (size_t i = 0; pbName[i] || pbName[i + 1]; i += 2)
    wide.push_back(static_cast<WCHAR>(pbName[i] | (pbName[i + 1] << 8)));
  wide.push_back(0);
  const int size = ml_GetReqSizetoConvertUTF16toUTF8(wide.data());
  if (size <= 0) return std::string();
  std::string out(static_cast<size_t>(size) + 1, '\0');
  if (!ml_ConvertUTF16toUTF8(wide.data(), out.data(), static_cast<int>(out.size()))) return std::string();
  // Cuts the spare zeros off; with them in the string, comparisons such as name == "." would fail.
  out.resize(strlen(out.c_str()));
  return out;
}

// A single closing backslash is ignored, so "a\b\" gives "b". A text without a backslash is
// returned whole, and an empty one or a lone backslash gives 0.
int BASIC_SEARCH_ExtractLastSectionOfPath(const char* pszPath, std::string* psOut) {
  if (!pszPath || !psOut) return 0;
  size_t n = strlen(pszPath);
  if (n && pszPath[n - 1] == '\\') --n;
  if (!n) return 0;
  size_t at = n;
  while (at && pszPath[at - 1] != '\\') --at;
  psOut->assign(pszPath + at, n - at);
  return 1;
}

// Only the last section is matched, not the folders above it. One matching pattern is enough, and
// an empty pattern list matches nothing.
int BASIC_SEARCH_filterPath(const char* pszPath, const std::vector<std::string>& asPatterns) {
  std::string last;
  if (!BASIC_SEARCH_ExtractLastSectionOfPath(pszPath, &last)) return 0;
  for (const std::string& p : asPatterns)
    if (p == "*" || MatchWildCardAscii(last.c_str(), p.c_str(), 0)) return 1;
  return 0;
}

// Splits "\\A\P\V\current_image\docs\a.txt" into agent "A", policy "P", volume "V", middle path
// "current_image\docs\" and name "a.txt". A folder's name gets one backslash at its end, which
// marks it as a folder from then on.
int BASIC_SEARCH_ExtractNamesFromResultPath(const char* pszPath, int flFile, SEARCH_HIT_def* psHit) {
  if (!pszPath || !psHit || strlen(pszPath) >= SEARCH_SPLIT_LIMIT) return 0;
  // The two leading backslashes (or one) stand before the agent.
  const char* p = pszPath;
  for (int i = 0; i < 2 && *p == '\\'; ++i) ++p;
  std::string* parts[3] = {&psHit->sAgent, &psHit->sPolicy, &psHit->sVolume};
  // Each of the three must be non-empty and followed by a backslash. They are stored as they are
  // found, so a return of 0 can leave the hit partly filled.
  for (std::string* part : parts) {
    const char* end = strchr(p, '\\');
    if (!end || end == p) return 0;
    part->assign(p, static_cast<size_t>(end - p));
    p = end + 1;
  }
  std::string rest(p);
  while (!rest.empty() && rest.back() == '\\') rest.pop_back();
  if (rest.empty()) return 0;
  const size_t cut = rest.rfind('\\');
  psHit->sName = cut == std::string::npos ? rest : rest.substr(cut + 1);
  psHit->sMiddle = cut == std::string::npos ? std::string() : rest.substr(0, cut + 1);
  if (!flFile) psHit->sName += '\\';
  return 1;
}

// The tab after the policy is part of the format: it separates the last field from the padding,
// and BASIC_SEARCH_ExtractNamesFromResultLine looks for it.
std::string BASIC_SEARCH_FormatResultLine(const SEARCH_HIT_def& h) {
  std::string line = h.sName + '\t' + h.sVolume + '\t' + h.sMiddle + '\t' + h.sAgent + '\t' + h.sPolicy + '\t';
  line.resize(SEARCH_RESULT_LINE, ' ');
  line += "\r\n";
  return line;
}

int BASIC_SEARCH_ExtractNamesFromResultLine(const char* pszLine, DWORD dwLength, SEARCH_HIT_def* psHit) {
  if (!pszLine || !psHit || dwLength >= SEARCH_SPLIT_LIMIT) return 0;
  std::string line(pszLine, strnlen(pszLine, dwLength));
  // Whatever follows the last tab is padding and line end, and is dropped with the tab.
  const size_t last = line.rfind('\t');
  if (last == std::string::npos) return 0;
  line.resize(last);
  // Fields are split exactly, so an empty middle path stays a field.
  std::vector<std::string> fields;
  size_t from = 0;
  while (fields.size() < 5) {
    const size_t tab = line.find('\t', from);
    std::string f = line.substr(from, tab == std::string::npos ? std::string::npos : tab - from);
    if (f.size() > SEARCH_RESULT_FIELD) f.resize(SEARCH_RESULT_FIELD);
    fields.push_back(f);
    if (tab == std::string::npos) break;
    from = tab + 1;
  }
  // The middle path alone may be empty, as for an object directly below the volume. The hit is
  // filled after this check, so a rejected line leaves it unchanged.
  if (fields.size() < 5 || fields[0].empty() || fields[1].empty() || fields[3].empty() || fields[4].empty()) return 0;
  psHit->sName = fields[0];
  psHit->sVolume = fields[1];
  psHit->sMiddle = fields[2];
  psHit->sAgent = fields[3];
  psHit->sPolicy = fields[4];
  return 1;
}

// Replaces the earlier locations. Empty entries are skipped, so "a", two tabs and "b" give two
// locations; a text with nothing but tabs is refused.
int BASIC_SEARCH_ParseLocations(const char* pszLocations, SEARCH_PARAMETERS_def* psParameters) {
  if (!pszLocations || !*pszLocations || !psParameters) return 0;
  psParameters->asLocations.clear();
  const char* p = pszLocations;
  while (*p) {
    const char* tab = strchr(p, '\t');
    const size_t n = tab ? static_cast<size_t>(tab - p) : strlen(p);
    if (n) {
      if (n >= SEARCH_LOCATION_SIZE || psParameters->asLocations.size() >= SEARCH_MAX_LOCATIONS) return 0;
      psParameters->asLocations.emplace_back(p, n);
    }
    if (!tab) break;
    p = tab + 1;
  }
  return psParameters->asLocations.empty() ? 0 : 1;
}

// A decimal 32-bit value with an optional sign, the whole text; 1/0.
static int SEARCH_ParseInt(const std::string& s, INT* piOut) {
  // Eleven characters are the length of "-2147483648". The limit also keeps strtoll from
  // overflowing, so the comparison below is enough to catch values beyond 32 bits.
  if (s.empty() || s.size() > 11) return 0;
  char* end = nullptr;
  const long long v = strtoll(s.c_str(), &end, 10);
  if (*end || v < INT32_MIN || v > INT32_MAX) return 0;
  *piOut = static_cast<INT>(v);
  return 1;
}

// Reads the text as pairs of a kind and its value and adds them to what the parameters already
// hold. A null or empty text succeeds and changes nothing.
int BASIC_SEARCH_ParseCriteria(const char* pszCriteria, SEARCH_PARAMETERS_def* psParameters) {
  if (!psParameters) return 0;
  std::vector<std::string> tokens;
  for (const char* p = pszCriteria ? pszCriteria : ""; *p;) {
    const char* tab = strchr(p, '\t');
    tokens.emplace_back(p, tab ? static_cast<size_t>(tab - p) : strlen(p));
    if (!tab) break;
    p = tab + 1;
  }
  // A last kind without a value is ignored.
  for (size_t i = 0; i + 1 < tokens.size(); i += 2) {
    INT kind = 0;
    if (!SEARCH_ParseInt(tokens[i], &kind)) return 0;
    const std::string& value = tokens[i + 1];
    psParameters->dwCriteria |= static_cast<DWORD>(kind);
    if (kind == static_cast<INT>(SEARCH_CRITERION_PATTERNS)) {
      for (size_t from = 0; from <= value.size();) {
        const size_t colon = value.find(':', from);
        const std::string pattern = value.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
        if (!pattern.empty()) {
          // Counting one more than the list holds keeps it at SEARCH_MAX_PATTERNS - 1 entries or
          // fewer.
          if (pattern.size() >= SEARCH_LOCATION_SIZE || psParameters->asPatterns.size() + 1 >= SEARCH_MAX_PATTERNS)
            return 0;
          psParameters->asPatterns.push_back(pattern);
        }
        if (colon == std::string::npos) break;
        from = colon + 1;
      }
    } else if (kind == static_cast<INT>(SEARCH_CRITERION_RANGE)) {
      // For "-5--1" the search from index 1 finds the dash at index 2, which gives the bounds -5
      // and -1.
      const size_t dash = value.find('-', 1);  // a first "-" may be a sign
      if (dash == std::string::npos || !SEARCH_ParseInt(value.substr(0, dash), &psParameters->iRangeLow) ||
          !SEARCH_ParseInt(value.substr(dash + 1), &psParameters->iRangeHigh))
        return 0;
    } else if (kind == static_cast<INT>(SEARCH_CRITERION_QUERY)) {
      // The strict limit leaves room for the terminating zero that is copied along.
      if (value.size() >= SEARCH_QUERY_SIZE) return 0;
      memcpy(psParameters->szQuery, value.c_str(), value.size() + 1);
    }
  }
  return 1;
}
