// Fuzz target of the information commands' text parsers: the log read
// request and the window it gives over a log's counters, the client's
// version text, the disk property text, the run-events request, and the
// decimal and hexadecimal fields of the agent and volume look-ups.
//
// Input: byte 0 picks the parser (mod 5); bytes 1 to 12 are three 32-bit
// numbers (log counters and a buffer size where they are used); the rest is
// the text.
#include "admin/KzCliInfo.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

static uint32_t Word(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 13) return 0;
  const uint32_t a = Word(data + 1), b = Word(data + 5), c = Word(data + 9);
  std::string text(reinterpret_cast<const char*>(data) + 13, size - 13);
  text = text.substr(0, text.find('\0'));
  switch (data[0] % 5) {
    case 0: {
      INT type = 0, start = 0, length = 0;
      if (!KZCLI_ParseLogEventsRequest(text.c_str(), &type, &start, &length)) {
        start = static_cast<INT>(c);
        length = static_cast<INT>(c >> 7);
      }
      const DWORD max = 4096;
      DWORD from = 0;
      const DWORD n = KZCLI_LogReadWindow(a, b, start, length, max, &from);
      // Never more lines than asked, than kept, nor than the reply holds.
      if (n > max || (length <= 0 && n) || (length > 0 && n > static_cast<DWORD>(length)) ||
          (b >= a && n > b - a) || (b < a && n))
        __builtin_trap();
      if (start <= 0 && from != a) __builtin_trap();
      const DWORD offered = KZCLI_OfferedFirstLine(a, b, static_cast<int>(c & 1));
      if (offered < a || ((c & 1) && b >= a && b - offered > KZCLI_TRACE_LINES_OFFERED)) __builtin_trap();
      break;
    }
    case 1: {
      KZCLI_VERSION_REQUEST_def v;
      if (KZCLI_ParseVersionRequest(text.c_str(), &v) && !memchr(v.szDescription, 0, sizeof v.szDescription))
        __builtin_trap();
      break;
    }
    case 2: {
      INT kind = 0;
      std::vector<char> value(c % 64 + 1);
      if (KZCLI_ParseDiskProperty(text.c_str(), &kind, value.data(), static_cast<DWORD>(value.size())) &&
          !memchr(value.data(), 0, value.size()))
        __builtin_trap();
      break;
    }
    case 3: {
      INT run = 0;
      KZCLI_ParseRunEventsRequest(text.c_str(), &run);
      break;
    }
    default: {
      INT v = 0;
      DWORD h = 0;
      KZCLI_ParseDecimal(text.c_str(), &v);
      KZCLI_ParseHex(text.c_str(), &h);
      break;
    }
  }
  return 0;
}
