#include "foundation/FileNameChars.h"

#include <cstring>

static bool CLCACHE_IsIllegal(char c) { return c != 0 && strchr("\\/:*?\"<>|", c) != nullptr; }

char* CLCACHE_RemoveIlligalChar(char* pszText) {
  if (!pszText) return nullptr;
  char* out = pszText;
  for (const char* in = pszText; *in;) {
    if (CLCACHE_IsIllegal(*in)) {
      // Past the whole run first: the underscore may land on its first byte.
      while (CLCACHE_IsIllegal(*in)) ++in;
      *out++ = '_';
    } else {
      *out++ = *in++;
    }
  }
  *out = 0;
  return out;
}
