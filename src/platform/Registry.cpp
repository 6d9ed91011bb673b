// The file-backed registry store.
#include "platform/Registry.h"

#include "platform/LastError.h"
#include "platform/Root.h"
#include "platform/mlInternal.h"
#include "platform/mlLogger.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The data length is sData.size(), so zero bytes and text terminators count as data.
struct Value {
  std::string sName;
  DWORD dwType;
  std::string sData;  // raw bytes
};

// The vector keeps creation order, which REG_S_EnumValue exposes as the index. Load and
// REG_S_SetValue replace a value whose folded name matches, so a name occurs once.
struct Key {
  std::string sPath;  // as first written
  std::vector<Value> values;
};

// The store in memory, keyed by the folded path.
struct Store {
  std::string sFile;  // the store file it was loaded from
  // Device, inode, size and time identify the file that was last read or written; Refresh compares
  // them to decide on a reload.
  dev_t dev = 0;
  ino_t ino = 0;
  // Stays -1 when there was no file to load, which Refresh tells apart from an empty file of size
  // 0.
  off_t size = -1;
  struct timespec mtime = {0, 0};
  // Set back to false after a failed Save, so that the next operation reads the file again and
  // forgets the unsaved change.
  bool loaded = false;
  std::map<std::string, Key> keys;
  // Lines the store could not parse: written back as they stand, after the
  // header, so that a later reader (or a person) may still use them.
  std::vector<std::string> unparsed;
  // Those already reported (once each for the life of the process).
  std::set<std::string> reported;
};

// Guards g_store. StoreLock takes it and it is not recursive, so a thread must not create a second
// StoreLock while it holds one.
std::mutex g_lock;
Store g_store;

// Changes ASCII letters only and keeps the byte length, so offsets in a folded path also fit the
// path as written. UTF-8 bytes above 0x7F pass unchanged.
std::string Fold(const std::string& s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return r;
}

bool EqualFold(const std::string& a, const std::string& b) { return Fold(a) == Fold(b); }

const char* RootName(HKEY h) {
  if (h == HKEY_LOCAL_MACHINE) return "HKLM";
  if (h == HKEY_CURRENT_USER) return "HKCU";
  if (h == HKEY_CLASSES_ROOT) return "HKCR";
  if (h == HKEY_USERS) return "HKU";
  return nullptr;
}

bool IsRootPath(const std::string& folded) {
  return folded == "hklm" || folded == "hkcu" || folded == "hkcr" || folded == "hku";
}

// The path of an open key or a root; false for anything else.
bool KeyPath(HKEY h, std::string* out) {
  // Roots are tested first because they are predefined handle values with no object behind them.
  if (const char* r = RootName(h)) {
    *out = r;
    return true;
  }
  auto* k = dynamic_cast<REG_KEY_def*>(PLAT_ObjectFromHandle(h));
  if (!k) return false;
  *out = k->sPath;
  return true;
}

// Joins a sub-key path (separators trimmed, empty components dropped).
std::string Join(const std::string& parent, const char* pszSub) {
  // Parent "HKLM" with "\A\\B\" gives "HKLM\A\B"; a null or empty sub-key gives the parent itself.
  std::string r = parent;
  if (!pszSub) return r;
  std::string part;
  for (const char* p = pszSub;; ++p) {
    // The terminator shares this branch with the separator so that the last component is added
    // before the loop ends.
    if (*p == '\\' || *p == 0) {
      if (!part.empty()) r += "\\" + part;
      part.clear();
      if (!*p) break;
    } else {
      part += *p;
    }
  }
  return r;
}

// Text escaping of the file: '%', control bytes and DEL as %XX.
std::string Escape(const std::string& s) {
  // Tabs and line ends separate columns and entries, so they must not appear raw in a name or
  // text. As '%' is escaped too, escaped text can never begin with "%hex:", the mark DecodeData
  // looks for.
  std::string r;
  char tmp[4];
  for (unsigned char c : s) {
    if (c < 0x20 || c == '%' || c == 0x7F) {
      snprintf(tmp, sizeof tmp, "%%%02X", c);
      r += tmp;
    } else {
      r += static_cast<char>(c);
    }
  }
  return r;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool Unescape(const std::string& s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      *out += s[i];
      continue;
    }
    // Both digits must be there: in "A%09" the '%' is at 1 and 3 < 4 passes, while "A%0" fails.
    if (i + 2 >= s.size()) return false;
    int h = HexDigit(s[i + 1]), l = HexDigit(s[i + 2]);
    if (h < 0 || l < 0) return false;
    *out += static_cast<char>(h * 16 + l);
    i += 2;
  }
  return true;
}

std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789ABCDEF";
  std::string r;
  for (unsigned char c : bytes) {
    r += d[c >> 4];
    r += d[c & 15];
  }
  return r;
}

bool Unhex(const std::string& s, std::string* out) {
  // Two digits make a byte, so an odd length is refused; an empty string is valid and gives empty
  // data.
  if (s.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    int h = HexDigit(s[i]), l = HexDigit(s[i + 1]);
    if (h < 0 || l < 0) return false;
    *out += static_cast<char>(h * 16 + l);
  }
  return true;
}

bool IsTextType(DWORD t) { return t == REG_SZ || t == REG_EXPAND_SZ || t == REG_LINK || t == REG_MULTI_SZ; }

// Serves both directions, TypeName when writing and ParseType when reading, so a new entry needs
// only one line here.
const struct {
  DWORD type;
  const char* name;
} kTypeNames[] = {{REG_NONE, "REG_NONE"},         {REG_SZ, "REG_SZ"},       {REG_EXPAND_SZ, "REG_EXPAND_SZ"},
                  {REG_BINARY, "REG_BINARY"},     {REG_DWORD, "REG_DWORD"}, {5, "REG_DWORD_BIG_ENDIAN"},
                  {REG_LINK, "REG_LINK"},         {REG_MULTI_SZ, "REG_MULTI_SZ"}, {REG_QWORD, "REG_QWORD"}};

std::string TypeName(DWORD t) {
  for (auto& n : kTypeNames)
    if (n.type == t) return n.name;
  // A type outside the table keeps its number: 42 is written as "TYPE42" and ParseType reads 42
  // back.
  return "TYPE" + std::to_string(t);
}

bool ParseType(const std::string& s, DWORD* t) {
  for (auto& n : kTypeNames)
    if (s == n.name) {
      *t = n.type;
      return true;
    }
  // Needs at least one character after "TYPE", and the end check below refuses trailing ones such
  // as in "TYPE42x".
  if (s.rfind("TYPE", 0) == 0 && s.size() > 4) {
    char* end;
    unsigned long v = strtoul(s.c_str() + 4, &end, 10);
    if (*end == 0) {
      *t = static_cast<DWORD>(v);
      return true;
    }
  }
  return false;
}

// The value column: text types as escaped UTF-8 of their UTF-16 data,
// REG_DWORD as 0x%08X, everything else (and text that is not well-formed
// UTF-16) as "%hex:" and hexadecimal bytes.
std::string EncodeData(DWORD type, const std::string& data) {
  // An odd number of bytes cannot be whole UTF-16 units, so such data goes to the hexadecimal form
  // and loses nothing.
  if (IsTextType(type) && data.size() % 2 == 0) {
    DWORD err;
    std::vector<WCHAR> units(data.size() / 2);
    memcpy(units.data(), data.data(), data.size());
    // The first call only measures; a negative result means the text cannot be converted, and
    // control then falls through to the hexadecimal form at the end.
    long n = ML_Utf16To8(units.data(), units.size(), nullptr, 0, &err);
    if (n >= 0) {
      std::string utf8(static_cast<size_t>(n), '\0');
      ML_Utf16To8(units.data(), units.size(), utf8.data(), utf8.size(), &err);
      return Escape(utf8);
    }
  } else if (type == REG_DWORD && data.size() == 4) {
    uint32_t v;
    memcpy(&v, data.data(), 4);
    char tmp[16];
    snprintf(tmp, sizeof tmp, "0x%08X", v);
    return tmp;
  }
  return "%hex:" + Hex(data);
}

bool DecodeData(DWORD type, const std::string& col, std::string* data) {
  // Tested before the type, since EncodeData may use this form for any type. On false, Load keeps
  // the line as unparsed.
  if (col.rfind("%hex:", 0) == 0) return Unhex(col.substr(5), data);
  if (IsTextType(type)) {
    std::string utf8;
    if (!Unescape(col, &utf8)) return false;
    DWORD err;
    long n = ML_Utf8To16(utf8.data(), utf8.size(), nullptr, 0, &err);
    if (n < 0) return false;
    std::vector<WCHAR> units(static_cast<size_t>(n));
    ML_Utf8To16(utf8.data(), utf8.size(), units.data(), units.size(), &err);
    data->assign(reinterpret_cast<const char*>(units.data()), units.size() * 2);
    return true;
  }
  // Ten characters are "0x" and eight digits, so the number always fits 32 bits.
  if (type == REG_DWORD && col.size() == 10 && col.rfind("0x", 0) == 0) {
    char* end;
    unsigned long v = strtoul(col.c_str() + 2, &end, 16);
    if (*end) return false;
    uint32_t u = static_cast<uint32_t>(v);
    data->assign(reinterpret_cast<const char*>(&u), 4);
    return true;
  }
  return false;
}

// Built anew on each call, which lets Refresh notice that the root has changed.
std::string StorePath() { return std::string(PLAT_S_GetRoot()) + "/" + REG_STORE_FILE_NAME; }

// For "HKLM\A\B" the loop skips the root "HKLM", adds "HKLM\A" if absent, and the full path is
// handled after it. The returned reference survives later insertions, as std::map does not move
// its entries, but not a reload.
Key& EnsureKey(Store& s, const std::string& path) {
  // Every key on the way exists too.
  size_t pos = path.find('\\');
  while (pos != std::string::npos) {
    std::string part = path.substr(0, pos);
    std::string f = Fold(part);
    if (!IsRootPath(f) && !s.keys.count(f)) s.keys[f].sPath = part;
    pos = path.find('\\', pos + 1);
  }
  std::string f = Fold(path);
  Key& k = s.keys[f];
  // An empty path marks an entry just made; an existing key keeps its first spelling.
  if (k.sPath.empty()) k.sPath = path;
  return k;
}

// Reads the store file into s; a missing file is an empty store.
void Load(Store& s, const std::string& file) {
  // The set of reported lines is left alone, so a reload does not log the same line again.
  s.keys.clear();
  s.unparsed.clear();
  s.sFile = file;
  // Set before the file is opened, so a missing file counts as loaded and is not tried again until
  // it appears.
  s.loaded = true;
  s.size = -1;
  FILE* f = fopen(file.c_str(), "re");
  if (!f) return;
  struct stat st;
  // Asks the open stream, not the path, so the identity belongs to the file being read even if a
  // rename replaces it meanwhile.
  if (fstat(fileno(f), &st) == 0) {
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
  }
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n;
  bool ended = false;
  unsigned lineNo = 0;
  while ((n = getline(&line, &cap, f)) >= 0) {
    ++lineNo;
    std::string l(line, static_cast<size_t>(n));
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    // Must come before the '#' test, which would swallow the end line as a comment. Reading goes
    // on after it, so later entries still count.
    if (l == REG_STORE_TRAILER) {
      ended = true;
      continue;
    }
    if (l.empty() || l[0] == '#') continue;
    std::vector<std::string> cols;
    size_t start = 0;
    // Splits at the first three tabs only; a further tab stays in the fourth column. A line with
    // fewer tabs yields fewer than four columns and is refused below.
    for (int i = 0; i < 3; ++i) {
      size_t tab = l.find('\t', start);
      if (tab == std::string::npos) break;
      cols.push_back(l.substr(start, tab - start));
      start = tab + 1;
    }
    cols.push_back(l.substr(start));
    std::string keyPath, name, data;
    DWORD type = 0;
    // The column count is checked first, as the tests after it index the columns.
    bool ok = cols.size() == 4 && Unescape(cols[0], &keyPath) && Unescape(cols[1], &name) && !keyPath.empty();
    if (ok && cols[2] == "KEY") {
      EnsureKey(s, keyPath);
      continue;
    }
    ok = ok && ParseType(cols[2], &type) && DecodeData(type, cols[3], &data);
    if (!ok) {
      // The insert succeeds only for a line not seen before. The limit bounds memory; once it is
      // reached, further lines are kept but no longer logged.
      if (s.reported.size() < 1024 && s.reported.insert(l).second)
        ml_Logger("registry store %s: line %u is not understood; it is kept as it stands and not used", file.c_str(),
                  lineNo);
      s.unparsed.push_back(l);
      continue;
    }
    Key& k = EnsureKey(s, keyPath);
    bool replaced = false;
    // When two lines name the same value the later one wins, in the place of the first.
    for (auto& v : k.values)
      if (EqualFold(v.sName, name)) {
        v.dwType = type;
        v.sData = data;
        replaced = true;
      }
    if (!replaced) k.values.push_back(Value{name, type, data});
  }
  // getline allocates and grows this buffer, and the caller owns it.
  free(line);
  fclose(f);
  if (!ended) ml_Logger("registry store %s has no end line: it was cut short", file.c_str());
}

// Reloads when the file is not the one in memory (another process wrote it,
// or the root changed).
void Refresh(Store& s) {
  // Call with the store locked: it may replace every key, which ends the life of any Key pointer.
  std::string file = StorePath();
  struct stat st;
  bool exists = stat(file.c_str(), &st) == 0;
  if (s.loaded && s.sFile == file) {
    if (!exists && s.size < 0) return;
    // Save renames a new file into place, which shows as another inode; size and nanosecond time
    // also catch an edit made in place.
    if (exists && st.st_dev == s.dev && st.st_ino == s.ino && st.st_size == s.size &&
        st.st_mtim.tv_sec == s.mtime.tv_sec && st.st_mtim.tv_nsec == s.mtime.tv_nsec)
      return;
  }
  Load(s, file);
}

// Writes the store through a temporary file and a rename. 0 or an error.
LONG Save(Store& s) {
  // Needs the exclusive lock, since the temporary file has a fixed name. On an error the old store
  // file remains, and callers clear the loaded flag.
  std::string text = REG_STORE_HEADER "\n";
  for (const std::string& l : s.unparsed) text += l + "\n";
  for (auto& [folded, k] : s.keys) {
    // Without this line a key that has no values would vanish on the next load; other keys are
    // recreated from their value lines.
    if (k.values.empty()) {
      text += Escape(k.sPath) + "\t\tKEY\t\n";
      continue;
    }
    for (auto& v : k.values)
      text += Escape(k.sPath) + "\t" + Escape(v.sName) + "\t" + TypeName(v.dwType) + "\t" + EncodeData(v.dwType, v.sData) +
              "\n";
  }
  text += REG_STORE_TRAILER "\n";
  // Lies beside the store so that the rename stays within one file system and replaces the file in
  // one step.
  std::string tmp = s.sFile + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return static_cast<LONG>(PLAT_ErrorFromErrno(errno));
  size_t done = 0;
  // write may take only part of the text, so the loop continues from what was done; an interrupted
  // call is repeated.
  while (done < text.size()) {
    ssize_t w = write(fd, text.data() + done, text.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close and unlink may change errno.
      int e = errno;
      close(fd);
      unlink(tmp.c_str());
      return static_cast<LONG>(PLAT_ErrorFromErrno(e));
    }
    done += static_cast<size_t>(w);
  }
  // The contents must reach the disk before the rename, or a crash could leave the store's name on
  // incomplete data.
  if (fsync(fd) != 0 || close(fd) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return static_cast<LONG>(PLAT_ErrorFromErrno(e));
  }
  if (rename(tmp.c_str(), s.sFile.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return static_cast<LONG>(PLAT_ErrorFromErrno(e));
  }
  std::string dir = PLAT_S_GetRoot();
  // Syncing the directory makes the rename itself durable. Failure here is not reported, as the
  // new store is already in place.
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  struct stat st;
  // Records the new file's identity, so the next Refresh does not reload what memory already
  // holds.
  if (stat(s.sFile.c_str(), &st) == 0) {
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
  }
  return ERROR_SUCCESS;
}

// Holds the process lock and the file lock of the store for one operation.
class StoreLock {
 public:
  // The order matters: the mutex holds off other threads, the file lock other processes, and only
  // then is the store refreshed, so the operation works on the current contents.
  explicit StoreLock(bool exclusive) : m_guard(g_lock) {
    std::string lockPath = std::string(PLAT_S_GetRoot()) + "/" + REG_STORE_LOCK_NAME;
    // A separate file carries the lock because each Save replaces the store file, and a lock on
    // the old inode would not hold off users of the new one.
    m_fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (m_fd >= 0)
      while (flock(m_fd, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
      }
    Refresh(g_store);
  }
  ~StoreLock() {
    if (m_fd >= 0) close(m_fd);  // releases the file lock
  }
  bool Ok() const { return m_fd >= 0; }

 private:
  // Members are destroyed after the destructor body, so the file lock is released before the
  // mutex.
  std::lock_guard<std::mutex> m_guard;
  int m_fd = -1;
};

// The pointer is valid only while the StoreLock is held, as a later operation may reload the map.
Key* FindKey(const std::string& path) {
  auto it = g_store.keys.find(Fold(path));
  return it == g_store.keys.end() ? nullptr : &it->second;
}

// Roots exist even without an entry in the map, so FindKey may still return null after this says
// true.
bool KeyExists(const std::string& path) { return IsRootPath(Fold(path)) || FindKey(path); }

}  // namespace

LONG REG_S_OpenKey(HKEY hParent, const char* pszSubKey, BOOL bCreate, HKEY* phResult, DWORD* pdwDisposition) {
  if (!phResult) return ERROR_INVALID_PARAMETER;
  std::string parent;
  if (!KeyPath(hParent, &parent)) return ERROR_INVALID_HANDLE;
  std::string path = Join(parent, pszSubKey);
  {
    // Only creation writes, so a plain open shares the file lock with other readers.
    StoreLock lock(bCreate != FALSE);
    if (!lock.Ok()) return ERROR_CANTOPEN;
    // The handle holds just a path, and the key may have been deleted since it was opened.
    if (!KeyExists(parent)) return ERROR_KEY_DELETED;
    bool exists = KeyExists(path);
    if (!exists && !bCreate) return ERROR_FILE_NOT_FOUND;
    if (!exists) {
      EnsureKey(g_store, path);
      LONG rc = Save(g_store);
      if (rc != ERROR_SUCCESS) {
        g_store.loaded = false;  // drop the change that was not written
        return rc;
      }
    }
    if (pdwDisposition) *pdwDisposition = exists ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
    Key* k = FindKey(path);
    // Takes over the spelling first stored, whatever case the caller used.
    if (k) path = k->sPath;
  }
  auto* key = new REG_KEY_def();
  key->sPath = path;
  *phResult = key;
  return ERROR_SUCCESS;
}

LONG REG_S_CloseKey(HKEY hKey) {
  // Closing a root succeeds and releases nothing.
  if (RootName(hKey)) return ERROR_SUCCESS;
  auto* k = dynamic_cast<REG_KEY_def*>(PLAT_ObjectFromHandle(hKey));
  if (!k) return ERROR_INVALID_HANDLE;
  PLAT_Release(k);
  return ERROR_SUCCESS;
}

LONG REG_S_QueryValue(HKEY hKey, const char* pszName, DWORD* pdwType, BYTE* pData, DWORD* pdwSize) {
  std::string path;
  if (!KeyPath(hKey, &path)) return ERROR_INVALID_HANDLE;
  if (pData && !pdwSize) return ERROR_INVALID_PARAMETER;
  StoreLock lock(false);
  if (!KeyExists(path)) return ERROR_KEY_DELETED;
  Key* k = FindKey(path);
  // A null name means the same as an empty one, the key's unnamed value.
  std::string name = pszName ? pszName : "";
  const Value* v = nullptr;
  if (k)
    for (auto& x : k->values)
      if (EqualFold(x.sName, name)) v = &x;
  if (!v) return ERROR_FILE_NOT_FOUND;
  if (pdwType) *pdwType = v->dwType;
  DWORD need = static_cast<DWORD>(v->sData.size());
  if (!pdwSize) return ERROR_SUCCESS;
  if (!pData) {
    *pdwSize = need;
    return ERROR_SUCCESS;
  }
  // For 8 bytes of data and a 4-byte buffer, the size becomes 8 and no data is copied; the type
  // has been set already.
  if (*pdwSize < need) {
    *pdwSize = need;
    return ERROR_MORE_DATA;
  }
  memcpy(pData, v->sData.data(), need);
  *pdwSize = need;
  return ERROR_SUCCESS;
}

LONG REG_S_SetValue(HKEY hKey, const char* pszName, DWORD dwType, const BYTE* pData, DWORD dwSize) {
  std::string path;
  if (!KeyPath(hKey, &path)) return ERROR_INVALID_HANDLE;
  // Values cannot be set directly on a root, only on keys below it.
  if (IsRootPath(Fold(path))) return ERROR_ACCESS_DENIED;
  if (!pData && dwSize) return ERROR_INVALID_PARAMETER;
  StoreLock lock(true);
  if (!lock.Ok()) return ERROR_CANTWRITE;
  Key* k = FindKey(path);
  if (!k) return ERROR_KEY_DELETED;
  std::string name = pszName ? pszName : "";
  std::string data(reinterpret_cast<const char*>(pData), pData ? dwSize : 0);
  bool replaced = false;
  for (auto& v : k->values)
    if (EqualFold(v.sName, name)) {
      // Overwriting in place keeps the value's index for REG_S_EnumValue.
      v.dwType = dwType;
      v.sData = data;
      replaced = true;
    }
  if (!replaced) k->values.push_back(Value{name, dwType, data});
  LONG rc = Save(g_store);
  if (rc != ERROR_SUCCESS) g_store.loaded = false;
  return rc;
}

LONG REG_S_DeleteValue(HKEY hKey, const char* pszName) {
  std::string path;
  if (!KeyPath(hKey, &path)) return ERROR_INVALID_HANDLE;
  StoreLock lock(true);
  if (!lock.Ok()) return ERROR_CANTWRITE;
  Key* k = FindKey(path);
  // A root without an entry simply has no such value, while any other missing key was deleted
  // after the handle was opened.
  if (!k) return IsRootPath(Fold(path)) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
  std::string name = pszName ? pszName : "";
  for (size_t i = 0; i < k->values.size(); ++i)
    if (EqualFold(k->values[i].sName, name)) {
      // Later values move down by one, so a caller that deletes while enumerating must ask for the
      // same index again.
      k->values.erase(k->values.begin() + static_cast<long>(i));
      LONG rc = Save(g_store);
      if (rc != ERROR_SUCCESS) g_store.loaded = false;
      return rc;
    }
  return ERROR_FILE_NOT_FOUND;
}

LONG REG_S_DeleteKey(HKEY hParent, const char* pszSubKey) {
  std::string parent;
  if (!KeyPath(hParent, &parent)) return ERROR_INVALID_HANDLE;
  std::string path = Join(parent, pszSubKey);
  // Checked on the joined path, since a null or empty sub-key names the handle's own key, which
  // may be a root.
  if (IsRootPath(Fold(path))) return ERROR_ACCESS_DENIED;
  StoreLock lock(true);
  if (!lock.Ok()) return ERROR_CANTWRITE;
  std::string f = Fold(path);
  auto it = g_store.keys.find(f);
  if (it == g_store.keys.end()) return ERROR_FILE_NOT_FOUND;
  auto next = std::next(it);
  if (next != g_store.keys.end() && next->first.rfind(f + "\\", 0) == 0) return ERROR_ACCESS_DENIED;
  g_store.keys.erase(it);
  LONG rc = Save(g_store);
  if (rc != ERROR_SUCCESS) g_store.loaded = false;
  return rc;
}

LONG REG_S_EnumKey(HKEY hKey, DWORD dwIndex, std::string* psName) {
  std::string path;
  if (!KeyPath(hKey, &path)) return ERROR_INVALID_HANDLE;
  StoreLock lock(false);
  if (!KeyExists(path)) return ERROR_KEY_DELETED;
  // The closing separator keeps "hklm\ab" out of the sub-keys of "hklm\a". Its length also cuts
  // the name from the unfolded path.
  std::string prefix = Fold(path) + "\\";
  DWORD i = 0;
  // The map is sorted, so paths with this prefix are adjacent and the walk ends at the first
  // without it. Each call counts from the start, so changes between calls shift the indexes.
  for (auto it = g_store.keys.lower_bound(prefix); it != g_store.keys.end() && it->first.rfind(prefix, 0) == 0; ++it) {
    if (it->first.find('\\', prefix.size()) != std::string::npos) continue;  // deeper
    if (i++ == dwIndex) {
      *psName = it->second.sPath.substr(prefix.size());
      return ERROR_SUCCESS;
    }
  }
  return ERROR_NO_MORE_ITEMS;
}

LONG REG_S_EnumValue(HKEY hKey, DWORD dwIndex, std::string* psName, DWORD* pdwType, std::string* psData) {
  std::string path;
  if (!KeyPath(hKey, &path)) return ERROR_INVALID_HANDLE;
  StoreLock lock(false);
  if (!KeyExists(path)) return ERROR_KEY_DELETED;
  Key* k = FindKey(path);
  // A root with no entry in the map reports no values, not an error.
  if (!k || dwIndex >= k->values.size()) return ERROR_NO_MORE_ITEMS;
  const Value& v = k->values[dwIndex];
  if (psName) *psName = v.sName;
  if (pdwType) *pdwType = v.dwType;
  if (psData) *psData = v.sData;
  return ERROR_SUCCESS;
}
