// Fuzz target of the repository sanity check's text readers: arbitrary bytes
// as a "Locations.ini" fed to the record counter in pieces of any size, and
// arbitrary texts to the address form of a UNC path with any buffer size.
//
// Input: byte 0 picks the reader (even: the record counter, odd: the UNC
// path); byte 1 is the piece size or the buffer size; the rest is the text.
// Host names that are not plain IPv4 numbers become "localhost", so that no
// look-up leaves the machine.
#include "repository/RepLibSpread.h"
#include "repository/ReplibSanity.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

static void CountRecords(const uint8_t* data, size_t size, size_t piece) {
  RepLibRecordScanner scanner;
  for (size_t at = 0; at < size; at += piece) scanner.Feed(reinterpret_cast<const char*>(data) + at, std::min(piece, size - at));
  scanner.Finish();
  if (scanner.Highest() < 0) __builtin_trap();
}

static void AddressForm(const uint8_t* data, size_t size, DWORD bufferSize) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, text.find('\0'));
  if (text.size() > 2 && text[0] == '\\' && text[1] == '\\') {
    size_t end = text.find('\\', 2);
    std::string host = text.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    in_addr a;
    if (!inet_aton(host.c_str(), &a)) text = "\\\\localhost" + (end == std::string::npos ? std::string() : text.substr(end));
  }
  std::vector<char> buffer(bufferSize ? bufferSize : 1);
  int r = GetIPAddrPathFromUNCPath(text.c_str(), buffer.data(), bufferSize);
  if (bufferSize && !memchr(buffer.data(), 0, bufferSize)) __builtin_trap();
  if (r == 1 && strncmp(buffer.data(), "\\\\", 2) != 0) __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  if (data[0] % 2 == 0)
    CountRecords(data + 2, size - 2, data[1] % 64 + 1);
  else
    AddressForm(data + 2, size - 2, data[1]);
  return 0;
}
