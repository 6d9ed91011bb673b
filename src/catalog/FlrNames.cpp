// Names and paths of file-level access in the caller's and the catalog's
// forms.
#include "catalog/FlrInternal.h"

#include "volumes/FSTree.h"

#include <cstring>

// Reads, changes and writes names and paths in 8-bit or UTF-16 form by way of one intermediate, a
// string of 16-bit units. FlrUnits reads a text into units and FlrPutUnits writes units back
// within a byte limit; copying, converting, normalising and marking as deleted are changes made
// between the two. Limits count units, so a surrogate pair takes two and can be cut apart. A null
// source reads as an empty text.
std::u16string FlrUnits(const BYTE* text, int unicode, size_t maxBytes) {
  std::u16string out;
  if (!text) return out;
  if (unicode) {
    for (size_t i = 0; i + 1 < maxBytes; i += 2) {
      const char16_t u = static_cast<char16_t>(text[i] | text[i + 1] << 8);
      if (!u) break;
      out += u;
    }
  } else {
    for (size_t i = 0; i < maxBytes && text[i]; ++i) out += static_cast<char16_t>(text[i]);
  }
  return out;
}

void FlrPutUnits(BYTE* target, size_t size, const std::u16string& units, int unicode) {
  // A target too small for two zero bytes is left untouched, without a terminator.
  if (!target || size < 2) return;
  // A size of 522 leaves room for 260 UTF-16 units or 521 8-bit characters.
  const size_t room = unicode ? (size - 2) / 2 : size - 1;
  const size_t n = units.size() < room ? units.size() : room;
  for (size_t i = 0; i < n; ++i) {
    if (unicode) {
      target[2 * i] = static_cast<BYTE>(units[i]);
      target[2 * i + 1] = static_cast<BYTE>(units[i] >> 8);
    } else {
      target[i] = static_cast<BYTE>(units[i]);
    }
  }
  const size_t end = unicode ? 2 * n : n;
  target[end] = 0;
  if (end + 1 < size) target[end + 1] = 0;
}

int FlrTextBytes(const BYTE* text, int unicode) {
  return static_cast<int>(FlrUnits(text, unicode, 1u << 20).size() * (unicode ? 2 : 1));
}

void FlrCopyText(BYTE* target, size_t size, const BYTE* source, int unicode) {
  FlrPutUnits(target, size, FlrUnits(source, unicode, size), unicode);
}

void FlrConvertText(BYTE* target, size_t size, const BYTE* source, int from, int to) {
  // The size bounds both the read and the write: eight 8-bit characters going into a 10-byte
  // UTF-16 target are all read, but only four are written.
  std::u16string u = FlrUnits(source, from, size);
  if (!to)
    for (char16_t& c : u) c = static_cast<char16_t>(c & 0xFF);
  FlrPutUnits(target, size, u, to);
}

// Rewrites the path in place and takes its buffer to be 520 bytes long. "\dir\" becomes "\dir",
// while "\" stays.
void FlrNormaliseCatalogPath(BYTE* path, int unicode) {
  std::u16string u = FlrUnits(path, unicode, 520);
  if (u.empty()) u.assign(1, u'\\');
  else if (u.size() > 1 && u.back() == u'\\') u.pop_back();
  FlrPutUnits(path, 520, u, unicode);
}

void FlrConvertName(BYTE* target, size_t size, const BYTE* source, int from, int to, int deleted) {
  std::u16string u = FlrUnits(source, from, FS_FILE_NAME_SIZE);
  if (!to)
    for (char16_t& c : u) c = static_cast<char16_t>(c & 0xFF);
  // Room within FLR_NAME_MAX_BYTES: 258 8-bit characters, or 128 UTF-16
  // characters and a terminator.
  const size_t room = to ? FLR_NAME_MAX_BYTES / 2 - 1 : FLR_NAME_MAX_BYTES;
  std::u16string out;
  if (deleted) {
    // "a.txt" becomes "a(deleted).txt". The base is placed first, so a long one leaves less room
    // for the marker and the extension.
    const size_t dot = u.rfind(u'.');
    const std::u16string base = dot == std::u16string::npos ? u : u.substr(0, dot);
    const std::u16string ext = dot == std::u16string::npos ? u"" : u.substr(dot);
    for (const std::u16string& part : {base, std::u16string(u"(deleted)"), ext})
      out += part.substr(0, room - out.size());
  } else {
    out = u.substr(0, room);
  }
  memset(target, 0, size);
  FlrPutUnits(target, size, out, to);
}

// Case counts, and 8-bit characters above 127 compare as 128 to 255.
int FlrNameIs(const BYTE* name, int unicode, const char* text) {
  const std::u16string u = FlrUnits(name, unicode, FS_FILE_NAME_SIZE);
  const size_t n = strlen(text);
  if (u.size() != n) return 0;
  for (size_t i = 0; i < n; ++i)
    if (u[i] != static_cast<unsigned char>(text[i])) return 0;
  return 1;
}
