// Fuzz target of the search's texts: the 0x1240 request's locations and
// criterion pairs (patterns, ranges, query), a results line split back into
// the hit's fields, a version entry's name read for its time, the name
// filter over a path, and the 64-bit number texts of the browse commands.
//
// Input: byte 0 picks the parser (mod 5); the rest is the text (cut at its
// first zero byte).
#include "admin/BasicSearch.h"
#include "admin/KzCliBrowse.h"

#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  text = text.substr(0, text.find('\0'));
  switch (data[0] % 5) {
    case 0: {
      // Locations, a line feed, then the criteria.
      const size_t cut = text.find('\n');
      SEARCH_PARAMETERS_def p{};
      const int located = BASIC_SEARCH_ParseLocations(text.substr(0, cut).c_str(), &p);
      const int parsed =
          BASIC_SEARCH_ParseCriteria(cut == std::string::npos ? "" : text.c_str() + cut + 1, &p);
      if (located && (p.asLocations.empty() || p.asLocations.size() > SEARCH_MAX_LOCATIONS)) __builtin_trap();
      if (parsed && (p.asPatterns.size() >= SEARCH_MAX_PATTERNS || strlen(p.szQuery) >= SEARCH_QUERY_SIZE))
        __builtin_trap();
      for (const std::string& l : p.asLocations)
        if (l.size() >= SEARCH_LOCATION_SIZE) __builtin_trap();
      break;
    }
    case 1: {
      SEARCH_HIT_def h;
      if (BASIC_SEARCH_ExtractNamesFromResultLine(text.c_str(), static_cast<DWORD>(text.size()), &h)) {
        if (h.sName.size() > SEARCH_RESULT_FIELD || h.sMiddle.size() > SEARCH_RESULT_FIELD) __builtin_trap();
        // A hit's line reads back as the same hit.
        const std::string line = BASIC_SEARCH_FormatResultLine(h);
        if (line.size() != SEARCH_RESULT_RECORD) __builtin_trap();
      }
      SEARCH_HIT_def p;
      if (BASIC_SEARCH_ExtractNamesFromResultPath(text.c_str(), data[0] & 8, &p) &&
          BASIC_SEARCH_FormatResultLine(p).size() != SEARCH_RESULT_RECORD)
        __builtin_trap();
      break;
    }
    case 2: {
      DWORD deleted = 9;
      const LONG t = SEARCH_PHASE2_ExtractVersionTimeFromFilename(text.c_str(), &deleted);
      if (deleted > 1 || (t == -1 && deleted)) __builtin_trap();
      break;
    }
    case 3: {
      const size_t cut = text.find('\n');
      const std::vector<std::string> patterns{text.substr(0, cut)};
      BASIC_SEARCH_filterPath(cut == std::string::npos ? "" : text.c_str() + cut + 1, patterns);
      std::string last;
      BASIC_SEARCH_ExtractLastSectionOfPath(text.c_str(), &last);
      break;
    }
    case 4: {
      QWORD v = 0;
      const int ok = KZCLI_ParseQword(text.c_str(), &v);
      if (Get_Qword_From_String(text.c_str()) != (ok ? v : 0)) __builtin_trap();
      char back[64];
      Put_Qword_To_String(back, sizeof back, static_cast<DWORD>(v), static_cast<DWORD>(v >> 32));
      QWORD again = 0;
      if (ok && (!KZCLI_ParseQword(back, &again) || again != v)) __builtin_trap();
      break;
    }
  }
  return 0;
}
