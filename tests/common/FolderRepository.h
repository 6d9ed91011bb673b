// A repository file store over a folder for the tests, fuzz targets and
// benchmarks that write repository files without the real store: an
// open-file cache by path with a user count, as the real store keeps it.
#pragma once

#include "foundation/RepFSI.h"
#include "platform/mlFileFunctions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

// The store over one folder; Register makes it the repository store.
class FolderRepository {
 public:
  // The store's table holds plain functions that receive no object, so they reach the folder and
  // the cache through this single instance, made on first use.
  static FolderRepository& Get() {
    static FolderRepository r;
    return r;
  }
  // An existing folder is fine, since the result of mkdir is not looked at, but its parent must
  // exist: only the last level is made. Calling this again moves the store to another folder with
  // an empty cache.
  void Register(const std::string& folder) {
    std::lock_guard<std::mutex> g(m_lock);
    m_folder = folder;
    m_files.clear();
    mkdir(folder.c_str(), 0777);
    REP_FSI_S_RegisterStore(&kStore);
  }
  // Gives 0 both for a path not in the cache and for one that is cached but closed by all its
  // users.
  int Users(const std::string& path) {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_files.find(path);
    return it == m_files.end() ? 0 : it->second.users;
  }
  std::string FullPath(const std::string& path) { return m_folder + "/" + path; }

 private:
  // All users of a path share one descriptor, and so one file position. An entry with no users
  // keeps its descriptor open until DoClosePhysical.
  struct Open {
    int fd;
    int users;
  };
  std::mutex m_lock;
  std::string m_folder;
  // Keyed by the path as the caller spells it, relative to the folder.
  std::map<std::string, Open> m_files;

  // The flags matter only when the path is not cached. Otherwise the caller gets the existing
  // descriptor, with its position where it was left, and the count goes up, also from 0.
  static int DoOpen(const char* path, int flags, int) {
    FolderRepository& r = Get();
    std::lock_guard<std::mutex> g(r.m_lock);
    auto it = r.m_files.find(path);
    if (it != r.m_files.end()) {
      ++it->second.users;
      return it->second.fd;
    }
    std::string full = r.m_folder + "/" + path;
    size_t slash = full.find_last_of('/');
    // Makes just the folder directly above the file. Errors are left for ml_open to show.
    if (slash != std::string::npos) mkdir(full.substr(0, slash).c_str(), 0777);
    int fd = ml_open(full.c_str(), flags, _S_IREAD | _S_IWRITE);
    if (fd < 0) return -1;
    r.m_files[path] = {fd, 1};
    return fd;
  }
  // Only lowers the count. One close more than there were opens gives -1.
  static int DoClose(const char* path, int, int) {
    FolderRepository& r = Get();
    std::lock_guard<std::mutex> g(r.m_lock);
    auto it = r.m_files.find(path);
    if (it == r.m_files.end() || it->second.users == 0) return -1;
    --it->second.users;
    return 0;
  }
  // Really closes the file, but only once nobody uses it: after two opens it gives -1 until
  // DoClose has run twice.
  static int DoClosePhysical(const char* path) {
    FolderRepository& r = Get();
    std::lock_guard<std::mutex> g(r.m_lock);
    auto it = r.m_files.find(path);
    if (it == r.m_files.end() || it->second.users) return -1;
    close(it->second.fd);
    r.m_files.erase(it);
    return 0;
  }
  static int DoDelete(const char* path) { return unlink((Get().m_folder + "/" + path).c_str()) == 0 ? 0 : -1; }
  static int DoRead(int h, void* b, unsigned n) { return static_cast<int>(read(h, b, n)); }
  static int DoWrite(int h, const void* b, unsigned n) { return static_cast<int>(write(h, b, n)); }
  static LONGLONG DoSeek(int h, LONG o, int w) { return lseek(h, o, w == 1 ? SEEK_CUR : w == 2 ? SEEK_END : SEEK_SET); }
  static LONGLONG DoTell(int h) { return lseek(h, 0, SEEK_CUR); }
  static int DoFstat(int h, struct stat* s) { return fstat(h, s); }
  static int DoStat(const char* p, struct stat* s) { return stat((Get().m_folder + "/" + p).c_str(), s); }
  // Uses fstat so that the shared file position does not move.
  static LONGLONG DoLength(int h) {
    struct stat s;
    return fstat(h, &s) == 0 ? s.st_size : -1;
  }
  static intptr_t DoOsf(int h) { return h; }
  static int DoChsize(int h, LONGLONG n) { return ftruncate(h, n); }
  // Searches the cache by descriptor, so it finds only files opened through DoOpen; 1 when found,
  // else 0.
  static int DoLocation(int h, char* out, DWORD size, DWORD* loc) {
    FolderRepository& r = Get();
    std::lock_guard<std::mutex> g(r.m_lock);
    for (auto& [path, open] : r.m_files)
      if (open.fd == h) {
        snprintf(out, size, "%s/%s", r.m_folder.c_str(), path.c_str());
        *loc = 7;
        return 1;
      }
    return 0;
  }
  // Decided by the path text alone; the file need not exist.
  static int DoType(const char* p) { return strstr(p, ".DDPDAT") ? REP_FSI_FILE_TYPE_DEDUPED : REP_FSI_FILE_TYPE_NATIVE; }
  // No sized open: pfnOpen serves every open.
  static constexpr REP_FSI_STORE_def kStore = {DoOpen,  DoClose, DoClosePhysical, DoDelete,   DoRead,
                                               DoWrite, DoSeek,  DoTell,          DoFstat,    DoStat,
                                               DoLength, DoOsf,  DoChsize,        DoLocation, DoType,
                                               nullptr};
};
