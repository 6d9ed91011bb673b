// Fuzz target of the configuration engine's reader: arbitrary bytes are the
// whole configuration file (and the same text in memory); values, lists and
// title blocks are read from them under titles and subjects the input
// names, then one value is written to the memory text and to the file.
//
// Input: byte 0 picks the names (a title and a subject taken from the text
// itself, or fixed ones), the rest is the file.
#include "FuzzRoot.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

static std::string s_path;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  s_path = FUZZ_StartConfModules("qvfuzz-conf-") + "/conf.txt";
  return 0;
}

// A title and a subject out of the text: the first "[...]" line and the
// text before the first tab of the line after it.
static void NamesFrom(const std::string& text, std::string* title, std::string* subject) {
  size_t open = text.find('[');
  size_t close = open == std::string::npos ? open : text.find(']', open);
  if (close != std::string::npos && close - open - 1 <= CONF_MAX_TITLE_SIZE) *title = text.substr(open + 1, close - open - 1);
  size_t line = close == std::string::npos ? close : text.find('\n', close);
  size_t tab = line == std::string::npos ? line : text.find('\t', line);
  if (tab != std::string::npos && tab - line - 1 <= 64) *subject = text.substr(line + 1, tab - line - 1);
}

// Walks a list through its first and next operations (at most 1,000 entries).
template <class First, class Next>
static void WalkList(First first, Next next) {
  char out[CONF_LINE_BUFFER_SIZE];
  DWORD len = sizeof out;
  int n = 0;
  for (int32_t c = first(out, &len); c && n < 1000; ++n) {
    len = sizeof out;
    c = next(c, out, &len);
  }
}

static void ReadAll(int h, CONF_BUFFER_def* b, const char* title, const char* subject) {
  char out[CONF_LINE_BUFFER_SIZE];
  DWORD len = sizeof out;
  if (h != -1) {
    CONF_S_ReadString(h, title, subject, out, &len);
    WalkList([&](char* o, DWORD* l) { return CONF_S_ReadFirstInList(h, title, subject, o, l); },
             [&](int32_t c, char* o, DWORD* l) { return CONF_S_ReadNextInList(h, c, o, l); });
    CONF_S_FindInTheList(h, title, subject, "entry");
    static char block[1 << 16];
    DWORD size = sizeof block;
    CONF_S_ReadTitleToBuffer(h, block, title, &size, 1);
  }
  len = sizeof out;
  CONF_S_ReadStringBuffer(b, title, subject, out, &len);
  WalkList([&](char* o, DWORD* l) { return CONF_S_ReadFirstInListBuffer(b, title, subject, o, l); },
           [&](int32_t c, char* o, DWORD* l) { return CONF_S_ReadNextInListBuffer(b, c, o, l); });
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string title = "Manager", subject = "Port";
  if (data[0] & 1) NamesFrom(text, &title, &subject);

  int fd = open(s_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) __builtin_trap();
  if (!text.empty() && write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) __builtin_trap();
  close(fd);

  std::vector<char> mem(text.begin(), text.end());
  mem.resize(mem.size() + 4096);
  CONF_BUFFER_def b{mem.data(), static_cast<DWORD>(text.size()), 0, static_cast<DWORD>(mem.size())};

  int h = text.empty() ? -1 : CONF_S_OpenFile(s_path.c_str(), CONF_OPEN_EXISTING, 1);
  ReadAll(h, &b, title.c_str(), subject.c_str());
  CONF_S_WriteStringBuffer(&b, title.c_str(), subject.c_str(), "value");
  CONF_S_WriteToListBuffer(&b, title.c_str(), "List", "entry");
  CONF_S_RemoveTitleBuffer(&b, "Manager");
  if (h != -1) {
    if (data[0] & 2) CONF_S_WriteString(h, title.c_str(), subject.c_str(), "value");
    if (data[0] & 4) CONF_S_RemoveTitle(h, title.c_str());
    ReadAll(h, &b, title.c_str(), subject.c_str());
    CONF_S_CloseFile(h);
  }
  return 0;
}
