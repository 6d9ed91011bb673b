// Fuzz target of catalog reading: a catalog folder JOB7\CATALOG is built from
// the input (settings, directory and file records, both name files, the
// inode index and the versions list, each cut to what is there), opened and
// walked whole with deleted objects, every object's versions read, opened
// again with its inode index, and a version time asked through the cache. Links out of
// range or in cycles, wild name lengths and bad inode dumps must end in a
// failure, never a crash, a sanitizer report or an endless walk.
//
// Input: six little-endian u16 lengths (settings, DIR-TREE.DAT, FILES.DAT,
// D000000.007, F000000.007, INODE.DAT), then those files in that order; the
// rest is INCREMENTS.LST.
#include "FuzzRoot.h"

#include "catalog/CatCache.h"
#include "catalog/CatalogInfo.h"
#include "foundation/SkipList.h"
#include "platform/mlFileFunctions.h"
#include "volumes/FSTree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

std::string g_folder;  // the repository folder

std::string Full(const char* path) {
  std::string p = g_folder + "/" + path;
  for (char& c : p)
    if (c == '\\') c = '/';
  return p;
}
// Open files by path with a user count, as the repository store keeps them:
// a close gives up a user, a physical close of an unused file closes it.
struct OpenFile {
  int fd;
  int users;
};
std::map<std::string, OpenFile> g_open;
int Open(const char* path, int flags, int) {
  auto it = g_open.find(path);
  if (it != g_open.end()) {
    ++it->second.users;
    return it->second.fd;
  }
  const int fd = ml_open(Full(path).c_str(), flags, _S_IREAD | _S_IWRITE);
  if (fd >= 0) g_open[path] = {fd, 1};
  return fd;
}
int Close(const char* path, int, int) {
  auto it = g_open.find(path);
  if (it == g_open.end() || it->second.users == 0) return -1;
  --it->second.users;
  return 0;
}
int ClosePhysical(const char* path) {
  auto it = g_open.find(path);
  if (it == g_open.end() || it->second.users) return -1;
  close(it->second.fd);
  g_open.erase(it);
  return 0;
}
int Delete(const char* path) { return unlink(Full(path).c_str()) == 0 ? 0 : -1; }
int Read(int h, void* b, unsigned n) { return static_cast<int>(read(h, b, n)); }
int Write(int h, const void* b, unsigned n) { return static_cast<int>(write(h, b, n)); }
LONGLONG Seek(int h, LONG o, int w) { return lseek(h, o, w == 1 ? SEEK_CUR : w == 2 ? SEEK_END : SEEK_SET); }
LONGLONG Tell(int h) { return lseek(h, 0, SEEK_CUR); }
int Fstat(int h, struct stat* s) { return fstat(h, s); }
int Stat(const char* p, struct stat* s) { return stat(Full(p).c_str(), s); }
LONGLONG Length(int h) {
  struct stat s;
  return fstat(h, &s) == 0 ? s.st_size : -1;
}
intptr_t Osf(int h) { return h; }
int Chsize(int h, LONGLONG n) { return ftruncate(h, n); }
int Location(int, char*, DWORD, DWORD*) { return 0; }
int Type(const char*) { return REP_FSI_FILE_TYPE_NATIVE; }
const REP_FSI_STORE_def kStore = {Open, Close, ClosePhysical, Delete, Read,  Write,    Seek, Tell,
                                  Fstat, Stat, Length,        Osf,    Chsize, Location, Type, nullptr};

void Put(const char* name, const uint8_t* data, size_t size) {
  const int fd = open((g_folder + "/JOB7/CATALOG/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) __builtin_trap();
  if (size && write(fd, data, size) != static_cast<ssize_t>(size)) __builtin_trap();
  close(fd);
}

void WalkVersions(CatalogInfo* c, FS_FILE_INFO_ENTRY_def* dir) {
  std::vector<FS_FILE_INFO_ENTRY_def*> pending{dir};
  while (!pending.empty()) {
    FS_FILE_INFO_ENTRY_def* d = pending.back();
    pending.pop_back();
    CATALOG_S_ReadVersions(c, d);
    for (FS_FILE_INFO_ENTRY_def* f = d->psNextFile; f; f = f->psNextFile) CATALOG_S_ReadVersions(c, f);
    for (FS_FILE_INFO_ENTRY_def* s = d->psSubDir; s; s = s->psNextDir) pending.push_back(s);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = [] {
    g_folder = FUZZ_StartConfModules("fuzz_catalog") + "/repository";
    mkdir(g_folder.c_str(), 0700);
    mkdir((g_folder + "/JOB7").c_str(), 0700);
    mkdir((g_folder + "/JOB7/CATALOG").c_str(), 0700);
    REP_FSI_S_RegisterStore(&kStore);
    SKIP_LIST_S_Init();
    AllocateFreeSectrosList();
    AllocateFreeFileInfoBlock();
    CATALOG_S_Init();
    CAT_CACHE_S_Init();
    return true;
  }();
  (void)started;
  static const char* const kFiles[] = {"CATALOG.CFG", "DIR-TREE.DAT", "FILES.DAT", "D000000.007", "F000000.007",
                                       "INODE.DAT"};
  if (size < 12) return 0;
  size_t at = 12;
  for (int i = 0; i < 6; ++i) {
    size_t length = data[2 * i] | static_cast<size_t>(data[2 * i + 1]) << 8;
    if (length > size - at) length = size - at;
    Put(kFiles[i], data + at, length);
    at += length;
  }
  Put("INCREMENTS.LST", data + at, size - at);

  CatalogInfo c;
  if (CATALOG_S_Open(&c, 7, 0)) {
    if (c.psRoot && CATALOG_S_ReadAllChildren(&c, c.psRoot, 1, 1)) WalkVersions(&c, c.psRoot);
    CATALOG_S_Close(&c, 1, 1, 0);
  }
  // The inode index on its own: the walk above needs none.
  if (CATALOG_S_Open(&c, 7, 1)) {
    DWORD id, parent;
    QWORD parentInode;
    CATALOG_S_GetObjectIDfromInode(&c, 5, &id, &parent, &parentInode);
    CATALOG_S_CloseOnError(&c);
  }
  DWORD when = 0;
  Catalog_S_GetCatalogTime(&when, 7, 7);
  CAT_CACHE_S_Flush();
  return 0;
}
