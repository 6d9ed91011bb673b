/*
 * Keeps a text table of flags per disk, keyed by the four signature bytes in the disk's sector 0.
 * Calls on a disk handle read that signature first and then go to the table. Nothing is cached: a
 * lookup reads the file again, and a set rewrites it whole under one process-wide mutex.
 */
#include "platform/FilterDriver.h"

#include "platform/AtomicFile.h"
#include "platform/LastError.h"
#include "platform/RawDisk.h"
#include "platform/Root.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>

namespace {

std::mutex g_tableLock;  // guards the flags file

std::string TablePath() { return std::string(PLAT_S_GetRoot()) + "/" + PLAT_FILTER_FLAGS_FILE; }

// The caller holds g_tableLock. A file that cannot be opened gives an empty table, lines that do
// not parse are skipped, and the last line for a signature wins.
std::map<DWORD, DWORD> ReadTable() {
  std::map<DWORD, DWORD> table;
  FILE* f = fopen(TablePath().c_str(), "r");
  if (!f) return table;
  char line[128];
  while (fgets(line, sizeof line, f)) {
    unsigned signature = 0, flags = 0;
    if (sscanf(line, "%x %u", &signature, &flags) == 2) table[signature] = flags;
  }
  fclose(f);
  return table;
}

bool WriteTable(const std::map<DWORD, DWORD>& table) {
  std::string text;
  for (const auto& [signature, flags] : table) {
    // Setting flags to 0 thus removes the disk's line, which reads back the same because an absent
    // signature also yields 0.
    if (!flags) continue;
    char line[64];
    // Signature 0x1A2B with flags 3 becomes "00001a2b 3"; hexadecimal then decimal must match the
    // sscanf in ReadTable.
    snprintf(line, sizeof line, "%08x %u\n", signature, flags);
    text += line;
  }
  std::string path = TablePath();
  mkdir(path.substr(0, path.find_last_of('/')).c_str(), 0755);
  return PLAT_S_ReplaceFileContents(path.c_str(), text.data(), text.size(), 0644) != 0;
}

// The signature is little-endian at offset 440: bytes 78 56 34 12 give 0x12345678.
bool SignatureOf(HANDLE hDisk, DWORD* signature) {
  BYTE s[PLAT_SECTOR_SIZE];
  if (!PLAT_ReadAt(hDisk, 0, s, sizeof s)) return false;
  *signature = s[440] | s[441] << 8 | s[442] << 16 | static_cast<DWORD>(s[443]) << 24;
  return true;
}

}  // namespace

int PLAT_FILTER_GetVersion(DWORD* pdwVersion) {
  if (!pdwVersion) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  *pdwVersion = PLAT_FILTER_DRIVER_VERSION;
  return 1;
}

int PLAT_FILTER_SetDiskProtect(HANDLE hDisk, DWORD dwFlags) {
  DWORD signature = 0;
  if (!SignatureOf(hDisk, &signature)) return 0;
  // Held from the read to the write, so that two concurrent sets cannot lose each other's entry.
  std::lock_guard<std::mutex> g(g_tableLock);
  std::map<DWORD, DWORD> table = ReadTable();
  table[signature] = dwFlags;
  if (!WriteTable(table)) return 0;
  return 1;
}

int PLAT_FILTER_GetDiskProtect(HANDLE hDisk, DWORD* pdwFlags) {
  DWORD signature = 0;
  if (!pdwFlags) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The lock must not be held here: PLAT_FILTER_GetFlagsOfSignature takes it, and std::mutex is
  // not recursive.
  if (!SignatureOf(hDisk, &signature)) return 0;
  *pdwFlags = PLAT_FILTER_GetFlagsOfSignature(signature);
  return 1;
}

DWORD PLAT_FILTER_GetFlagsOfSignature(DWORD dwSignature) {
  std::lock_guard<std::mutex> g(g_tableLock);
  std::map<DWORD, DWORD> table = ReadTable();
  auto it = table.find(dwSignature);
  return it == table.end() ? 0 : it->second;
}
