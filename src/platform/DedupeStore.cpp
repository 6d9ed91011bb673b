/*
 * Stores files as lists of chunks, where equal chunks share one file on disk, named by its SHA-256
 * hash and kept by reference counts. A stored file is itself only a manifest naming its chunks.
 * Writes through a File put chunks into the Store and pin them; io_done or close then turns pins
 * into counted references and replaces the manifest. The counts live in a journal that connect
 * sums and compacts, so connect must succeed before open can. Handles of one path share a
 * FileState, whose lock is taken before the store's lock, not after it.
 */
#include "platform/DedupeStore.h"

#include "foundation/Infrastructure.h"
#include "platform/AtomicFile.h"
#include "platform/Root.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

using namespace KZ_INFRASTRUCTURE;

// Orders by hash first and index second, so chunks with the same hash but different bytes sit side
// by side in the maps. Two ids compare as neither less nor greater exactly when operator== holds,
// which the map keys depend on.
bool DEDUPE_CHUNK_ID_def::operator<(const DEDUPE_CHUNK_ID_def& o) const {
  int c = memcmp(abHash, o.abHash, sizeof abHash);
  return c ? c < 0 : dwIndex < o.dwIndex;
}

bool DEDUPE_CHUNK_ID_def::operator==(const DEDUPE_CHUNK_ID_def& o) const {
  return dwIndex == o.dwIndex && memcmp(abHash, o.abHash, sizeof abHash) == 0;
}

namespace {

typedef DEDUPE_CHUNK_ID_def ChunkId;
const size_t kJournalRecord = 40;  // hash, index, signed count change

void PutLe32(uint8_t* p, uint32_t v) {
  // The lowest byte goes first whatever the machine's byte order: 0x01020304 is stored as 04 03 02
  // 01.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t GetLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint64_t GetLe64(const uint8_t* p) { return GetLe32(p) | static_cast<uint64_t>(GetLe32(p + 4)) << 32; }

// Gives two lowercase digits a byte, high half first, so 0x0a becomes "0a". Chunk file names are
// built from this, and connect parses them back by position, two digits at a time.
std::string Hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// Replaces out with the file's content. When the file can't be opened, errno still tells why, and
// Store::open uses that to tell a missing file from an unreadable one.
bool ReadWhole(const std::string& path, std::string& out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  // On the heap: the store is called from threads with small stacks (a
  // relocation task runs on 64 KB).
  std::vector<char> buffer(65536);
  ssize_t n;
  while ((n = read(fd, buffer.data(), buffer.size())) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return false;
    }
    out.append(buffer.data(), static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

// Loops because write may take fewer bytes than asked. An interrupted call is repeated; a result
// of zero counts as failure, so the loop can't spin without progress.
bool WriteAll(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n) {
    ssize_t w = write(fd, c, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool PreadAll(int fd, void* p, size_t n, off_t offset) {
  char* c = static_cast<char*>(p);
  while (n) {
    ssize_t r = pread(fd, c, n, offset);
    if (r < 0 && errno == EINTR) continue;
    // Reaching the end of the file before n bytes is a failure too, so a chunk file shorter than
    // its recorded length is not taken as read.
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
    offset += r;
  }
  return true;
}

// The manifest's bytes.
std::string ManifestBytes(QWORD size, const std::vector<ChunkId>& chunks) {
  // The header holds the magic in bytes 0 to 7, the file size at 8 and the chunk count at 16, all
  // little-endian. Each entry is a 32-byte hash followed by a 4-byte index. DEDUPE_S_ParseManifest
  // reads the same layout, so the two must change together.
  std::string out(DEDUPE_MANIFEST_HEADER_SIZE + chunks.size() * DEDUPE_MANIFEST_ENTRY_SIZE, '\0');
  uint8_t* p = reinterpret_cast<uint8_t*>(&out[0]);
  memcpy(p, DEDUPE_MANIFEST_MAGIC, 8);
  PutLe64(p + 8, size);
  PutLe32(p + 16, static_cast<uint32_t>(chunks.size()));
  p += DEDUPE_MANIFEST_HEADER_SIZE;
  for (const ChunkId& c : chunks) {
    memcpy(p, c.abHash, 32);
    PutLe32(p + 32, c.dwIndex);
    p += DEDUPE_MANIFEST_ENTRY_SIZE;
  }
  return out;
}

// What the store knows of a chunk.
struct ChunkEntry {
  // A chunk stays while either count is above zero. Persisted references survive a restart through
  // the journal; pins exist only in memory, so after a crash a chunk that was merely pinned is
  // removed by the next connect.
  int64_t llPersisted = 0;  // references from manifests on disk
  int64_t llPins = 0;       // references from open files not yet made durable
  uint32_t dwLength = 0;
  bool flDurable = false;   // the chunk file is synced
};

class Store;

// A file's state, shared by every open handle of one path.
struct FileState {
  // Held over whole reads, writes and MakeDurable, so no other handle of the path sees a
  // half-changed chunk list.
  std::mutex lock;
  std::string sPath;  // the manifest's Linux path
  int iOpens = 0;     // guarded by the store's lock
  // Guarded by lock:
  QWORD qwSize = 0;
  std::vector<ChunkId> chunks;
  std::vector<ChunkId> persisted;  // the list the manifest on disk holds
  // Holds one entry for each successful PutChunk, repeats included, because each of those calls
  // raised the pin count by one and must be matched by one release.
  std::vector<ChunkId> pinned;     // chunks pinned since the last durable point
  bool flDirty = false;
};

// A handle on a shared FileState. What one handle writes is seen at once by the others on the same
// path, before io_done, because they read through the same chunk list. Only the write permission
// belongs to the single handle.
class File : public IDedupedFile {
 public:
  File(Store* store, std::shared_ptr<FileState> state, bool flWrite)
      : m_store(store), m_state(std::move(state)), m_flWrite(flWrite) {}
  bool read(QWORD qwOffset, void* pBuffer, DWORD dwLength, bool flCopy, int iReserved) override;
  bool write(QWORD qwOffset, const void* pBuffer, DWORD dwLength, int iReserved, bool flCopy) override;
  bool append(QWORD* pqwOffset, const void* pBuffer, DWORD dwLength, int iReserved, bool flCopy) override;
  bool io_done() override;
  bool unused_slot() override { return true; }
  // A write with the state's lock held.
  bool WriteLocked(QWORD qwOffset, const uint8_t* data, DWORD dwLength);
  QWORD size() override {
    std::lock_guard<std::mutex> g(m_state->lock);
    return m_state->qwSize;
  }
  // Saves nothing by itself: Store::close makes the state durable before it deletes the handle.
  ~File() override {}

  Store* m_store;
  std::shared_ptr<FileState> m_state;
  bool m_flWrite;
};

class Store : public IDedupedRepository {
 public:
  explicit Store(ILogger* logger) : m_logger(logger) {}
  ~Store() override { Disconnect(); }
  bool create(const char* pszPath, int iReserved) override;
  bool connect(const char* pszPath, int iReserved) override;
  IDedupedFile* open(const char* pszPath, bool flWrite) override;
  void close(IDedupedFile* pFile) override;
  bool statistics(DEDUPE_STATISTICS_def* ps) override;
  bool verify() override;
  void delete_file(const char* pszPath) override;
  void delete_store() override;

  // Stores a chunk (or finds its twin) and pins it; false when it cannot be written.
  bool PutChunk(const uint8_t* data, uint32_t length, ChunkId* pId);
  bool ReadChunk(const ChunkId& id, uint32_t offset, void* out, uint32_t length);
  // Makes a file's state durable; its lock is held.
  bool MakeDurable(FileState& st);

 private:
  template <typename... A>
  void Log(const char* format, A... args) {
    if (m_logger) m_logger->trace(eLogError, format, args...);
  }
  // A hash starting with "ab" and index 0 gives "ab/ab...-0" below the data folder, which spreads
  // the chunks over up to 256 subfolders. Call it with m_lock held, since it reads m_root.
  std::string ChunkPath(const ChunkId& id) const {
    std::string hex = Hex(id.abHash, 32);
    return m_root + "/" DEDUPE_DATA_FOLDER_NAME "/" + hex.substr(0, 2) + "/" + hex + "-" + std::to_string(id.dwIndex);
  }
  bool ResolvePath(const char* pszPath, std::string& out) const;
  bool JournalLocked(const std::map<ChunkId, int64_t>& changes);
  void DropIfUnusedLocked(const ChunkId& id);
  void Disconnect();

  ILogger* m_logger;
  std::mutex m_lock;  // guards everything below
  bool m_flConnected = false;
  std::string m_root;  // Linux path of the store's folder
  int m_iJournal = -1;
  std::map<ChunkId, ChunkEntry> m_chunks;
  // Keyed by the resolved Linux path. An entry goes when its last handle closes; until then
  // connect refuses to run and delete_file leaves that path alone.
  std::map<std::string, std::shared_ptr<FileState>> m_open;
};

// ---- the store ---------------------------------------------------------------

bool MapFolder(const char* pszPath, std::string& out) {
  // Trailing slashes are cut so that names can be added with a single "/"; a path of just "/"
  // stays as it is.
  char path[4096];
  if (!pszPath || !PLAT_MapPath(pszPath, path, sizeof path)) return false;
  out = path;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return true;
}

// Lays out a store without connecting to it. The folder itself must exist, since mkdir makes one
// level only. Running it on an existing store keeps the counts, because the files are opened
// without O_TRUNC.
bool Store::create(const char* pszPath, int) {
  std::string root;
  if (!MapFolder(pszPath, root)) return false;
  std::string data = root + "/" DEDUPE_DATA_FOLDER_NAME;
  if (mkdir(data.c_str(), 0700) != 0 && errno != EEXIST) {
    Log("DedupeStore: can't make %s (%s)\n", data.c_str(), strerror(errno));
    return false;
  }
  for (const std::string& f : {root + "/" DEDUPE_ACCESS_TEST_FILE_NAME, data + "/" DEDUPE_COUNTS_FILE_NAME}) {
    int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      Log("DedupeStore: can't make %s (%s)\n", f.c_str(), strerror(errno));
      return false;
    }
    fsync(fd);
    ::close(fd);
  }
  PLAT_S_SyncParentFolder(data.c_str());
  return true;
}

// Forgets the in-memory state but leaves the disk alone. Callers other than the destructor hold
// m_lock. Clearing m_flConnected makes later operations fail early instead of using an empty
// m_root.
void Store::Disconnect() {
  if (m_iJournal >= 0) ::close(m_iJournal);
  m_iJournal = -1;
  m_chunks.clear();
  m_flConnected = false;
  m_root.clear();
}

bool Store::connect(const char* pszPath, int) {
  std::string root;
  if (!MapFolder(pszPath, root)) return false;
  std::lock_guard<std::mutex> g(m_lock);
  // Open files hold pins and chunk ids that refer to the current m_chunks, which a new connection
  // throws away and rebuilds.
  if (!m_open.empty()) {
    Log("DedupeStore: can't connect to %s while files are open\n", root.c_str());
    return false;
  }
  // From here on the old connection is gone, so a connect that fails below leaves the store
  // disconnected.
  Disconnect();
  std::string data = root + "/" DEDUPE_DATA_FOLDER_NAME, journal = data + "/" DEDUPE_COUNTS_FILE_NAME;
  struct stat st;
  if (stat(data.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      stat((root + "/" DEDUPE_ACCESS_TEST_FILE_NAME).c_str(), &st) != 0)
    return false;
  // The counts: the journal's changes summed.
  std::string bytes;
  if (!ReadWhole(journal, bytes)) {
    Log("DedupeStore: can't read %s\n", journal.c_str());
    return false;
  }
  std::map<ChunkId, int64_t> counts;
  // A record cut short at the end of the journal is ignored: with 100 bytes, the records at 0 and
  // 40 are read and the last 20 bytes are skipped.
  for (size_t o = 0; o + kJournalRecord <= bytes.size(); o += kJournalRecord) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data()) + o;
    ChunkId id;
    memcpy(id.abHash, p, 32);
    id.dwIndex = GetLe32(p + 32);
    // The cast restores the sign: a change of -1 is stored as 0xFFFFFFFF and read back as -1.
    // Records of 2, 1 and -1 for one chunk sum to 2.
    counts[id] += static_cast<int32_t>(GetLe32(p + 36));
  }
  // The chunk files: those no manifest counts are left-overs of a crash.
  std::error_code ec;
  for (auto& dir : std::filesystem::directory_iterator(data, ec)) {
    if (!dir.is_directory()) continue;
    for (auto& f : std::filesystem::directory_iterator(dir.path(), ec)) {
      std::string name = f.path().filename().string();
      ChunkId id{};
      size_t dash = name.find('-');
      // A chunk's name is 64 hex digits, a dash at position 64 and at least one character of index
      // from position 65. A name that doesn't parse has no count, so its file is removed like an
      // uncounted chunk.
      bool named = dash == 64 && name.size() > 65;
      for (size_t i = 0; named && i < 32; ++i) {
        unsigned v;
        named = sscanf(name.c_str() + 2 * i, "%2x", &v) == 1;
        id.abHash[i] = static_cast<uint8_t>(v);
      }
      if (named) id.dwIndex = static_cast<uint32_t>(strtoul(name.c_str() + 65, nullptr, 10));
      auto c = named ? counts.find(id) : counts.end();
      if (c == counts.end() || c->second <= 0) {
        unlink(f.path().c_str());
        continue;
      }
      ChunkEntry& e = m_chunks[id];
      e.llPersisted = c->second;
      e.dwLength = static_cast<uint32_t>(std::min<uintmax_t>(f.file_size(ec), DEDUPE_CHUNK_SIZE));
      // Counted chunks were synced before their count was journalled, so MakeDurable need not sync
      // them again.
      e.flDurable = true;
    }
  }
  // The journal starts again with one record per kept chunk.
  std::string compact;
  for (const auto& [id, e] : m_chunks) {
    uint8_t rec[kJournalRecord];
    memcpy(rec, id.abHash, 32);
    PutLe32(rec + 32, id.dwIndex);
    // A record has room for a signed 32-bit number, hence the cap on the 64-bit count.
    PutLe32(rec + 36, static_cast<uint32_t>(static_cast<int32_t>(std::min<int64_t>(e.llPersisted, INT32_MAX))));
    compact.append(reinterpret_cast<char*>(rec), sizeof rec);
  }
  if (!PLAT_S_ReplaceFileContents(journal.c_str(), compact.data(), compact.size(), 0600)) {
    Log("DedupeStore: can't write %s (%s)\n", journal.c_str(), strerror(errno));
    m_chunks.clear();
    return false;
  }
  // Opened only after the replacement: the rename puts a new file under this name, and a
  // descriptor opened earlier would go on appending to the old one.
  m_iJournal = ::open(journal.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (m_iJournal < 0) {
    m_chunks.clear();
    return false;
  }
  m_root = root;
  m_flConnected = true;
  return true;
}

// Collects all changes into one buffer and syncs once, so a file with many chunks costs one
// fdatasync. Zero changes are left out, and with nothing to record the disk isn't touched. The
// caller holds m_lock.
bool Store::JournalLocked(const std::map<ChunkId, int64_t>& changes) {
  std::string out;
  for (const auto& [id, change] : changes) {
    if (!change) continue;
    uint8_t rec[kJournalRecord];
    memcpy(rec, id.abHash, 32);
    PutLe32(rec + 32, id.dwIndex);
    PutLe32(rec + 36, static_cast<uint32_t>(static_cast<int32_t>(change)));
    out.append(reinterpret_cast<char*>(rec), sizeof rec);
  }
  if (out.empty()) return true;
  if (!WriteAll(m_iJournal, out.data(), out.size()) || fdatasync(m_iJournal) != 0) {
    Log("DedupeStore: can't write the counts journal (%s)\n", strerror(errno));
    return false;
  }
  return true;
}

// Call this after both counts are up to date. A chunk shared with another file, or pinned by an
// unsaved write, keeps a count above zero and stays.
void Store::DropIfUnusedLocked(const ChunkId& id) {
  auto it = m_chunks.find(id);
  if (it == m_chunks.end() || it->second.llPersisted > 0 || it->second.llPins > 0) return;
  unlink(ChunkPath(id).c_str());
  m_chunks.erase(it);
}

bool Store::PutChunk(const uint8_t* data, uint32_t length, ChunkId* pId) {
  ChunkId id{};
  unsigned int mdLength = 0;
  // Hashing needs no shared state, so it runs before the lock is taken and doesn't hold up other
  // threads.
  if (!EVP_Digest(data, length, id.abHash, &mdLength, EVP_sha256(), nullptr)) return false;
  std::lock_guard<std::mutex> g(m_lock);
  if (!m_flConnected) return false;
  std::vector<uint8_t> existing(length);
  // Walks the indexes under this hash until one holds the same bytes or is free. If index 0 has
  // different bytes or can't be read, index 1 is tried, and so on; the first free index takes the
  // new chunk.
  for (id.dwIndex = 0;; ++id.dwIndex) {
    auto it = m_chunks.find(id);
    if (it == m_chunks.end()) break;
    // A hash match is taken only when the bytes match too.
    if (it->second.dwLength != length) continue;
    int fd = ::open(ChunkPath(id).c_str(), O_RDONLY | O_CLOEXEC);
    bool same = fd >= 0 && PreadAll(fd, existing.data(), length, 0) && memcmp(existing.data(), data, length) == 0;
    if (fd >= 0) ::close(fd);
    if (same) {
      // The pin is taken under the same lock as the lookup, so the chunk can't be dropped before
      // the caller records its id.
      ++it->second.llPins;
      *pId = id;
      return true;
    }
  }
  std::string path = ChunkPath(id);
  std::string folder = path.substr(0, path.find_last_of('/'));
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    Log("DedupeStore: can't write chunk %s (%s)\n", path.c_str(), strerror(errno));
    return false;
  }
  bool ok = WriteAll(fd, data, length);
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    Log("DedupeStore: can't write chunk %s (%s)\n", path.c_str(), strerror(errno));
    unlink(path.c_str());
    return false;
  }
  // The entry is made only once the file is written and closed, so a failed write leaves no trace
  // in the map. flDurable stays false: syncing waits for MakeDurable, which handles all of a
  // file's new chunks together.
  ChunkEntry& e = m_chunks[id];
  e.dwLength = length;
  e.llPins = 1;
  *pId = id;
  return true;
}

// Looks up the chunk under m_lock but reads without it, so slow reads don't block the store. The
// caller's chunk list holds a pin or a persisted reference, which keeps DropIfUnusedLocked from
// removing the file meanwhile.
bool Store::ReadChunk(const ChunkId& id, uint32_t offset, void* out, uint32_t length) {
  std::string path;
  {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_chunks.find(id);
    if (!m_flConnected || it == m_chunks.end() || offset + length > it->second.dwLength) return false;
    path = ChunkPath(id);
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = PreadAll(fd, out, length, offset);
  ::close(fd);
  return ok;
}

// The order of steps decides what a crash can do. Chunks are synced first, then counted, then
// named by the manifest, and old references are taken off last. A crash in between can leave
// counts too high, which wastes space, but not a manifest naming chunks that were never counted.
bool Store::MakeDurable(FileState& st) {
  if (!st.flDirty) return true;
  // 1. The file's new chunks reach the disk.
  std::vector<std::string> toSync;
  {
    std::lock_guard<std::mutex> g(m_lock);
    for (const ChunkId& id : st.chunks) {
      auto it = m_chunks.find(id);
      if (it == m_chunks.end()) return false;
      if (!it->second.flDurable) toSync.push_back(ChunkPath(id));
    }
  }
  // A set, so that a folder holding several new chunks is synced once.
  std::set<std::string> folders;
  for (const std::string& path : toSync) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || fsync(fd) != 0) {
      if (fd >= 0) ::close(fd);
      Log("DedupeStore: can't sync chunk %s (%s)\n", path.c_str(), strerror(errno));
      return false;
    }
    ::close(fd);
    folders.insert(path.substr(0, path.find_last_of('/')));
  }
  // PLAT_S_SyncParentFolder syncs the folder above the path it gets, so a dummy name is added to
  // reach f itself. The name need not exist.
  for (const std::string& f : folders) PLAT_S_SyncParentFolder((f + "/x").c_str());
  // 2. The new references are counted before the manifest names them.
  std::map<ChunkId, int64_t> added, removed;
  // The whole new list is added and the whole old list removed, not just the difference. Going
  // from chunks A, B to A, C adds 1 to A and C, then takes 1 from A and B: A ends unchanged, C
  // gains one and B loses one. A chunk used twice counts twice.
  for (const ChunkId& id : st.chunks) ++added[id];
  for (const ChunkId& id : st.persisted) --removed[id];
  {
    std::lock_guard<std::mutex> g(m_lock);
    for (const ChunkId& id : st.chunks) m_chunks[id].flDurable = true;
    if (!JournalLocked(added)) return false;
    for (const auto& [id, n] : added) m_chunks[id].llPersisted += n;
  }
  // 3. The manifest.
  std::string bytes = ManifestBytes(st.qwSize, st.chunks);
  bool written = PLAT_S_ReplaceFileContents(st.sPath.c_str(), bytes.data(), bytes.size(), 0600);
  if (!written) Log("DedupeStore: can't write %s (%s)\n", st.sPath.c_str(), strerror(errno));
  // 4. The references the manifest no longer (or, on failure, never) holds.
  std::lock_guard<std::mutex> g(m_lock);
  // If the manifest wasn't replaced, the old one still stands, so the references added in step 2
  // are taken back by negating them. Pins and flDirty stay, and a later call can try again.
  std::map<ChunkId, int64_t>& drop = written ? removed : added;
  if (!written)
    for (auto& [id, n] : drop) n = -n;
  JournalLocked(drop);
  for (const auto& [id, n] : drop) {
    auto it = m_chunks.find(id);
    if (it != m_chunks.end()) it->second.llPersisted += n;
  }
  if (!written) return false;
  // The manifest's own references now hold the chunks, so the pins can go. This also frees chunks
  // that were written and then overwritten before this point: they have no persisted reference,
  // and the loop below drops them.
  for (const ChunkId& id : st.pinned) {
    auto it = m_chunks.find(id);
    if (it != m_chunks.end()) --it->second.llPins;
  }
  // Dropping waits until counts and pins are both settled; a chunk in the old and the new list
  // would otherwise be judged on half-updated numbers.
  for (const auto& [id, n] : removed) DropIfUnusedLocked(id);
  for (const ChunkId& id : st.pinned) DropIfUnusedLocked(id);
  st.pinned.clear();
  st.persisted = st.chunks;
  st.flDirty = false;
  return true;
}

// Relative names are taken below the store's folder, with backslashes turned to slashes: "a\b"
// becomes m_root/a/b. A leading slash or backslash, or a colon in second place, marks a server
// path that goes through PLAT_MapPath.
bool Store::ResolvePath(const char* pszPath, std::string& out) const {
  if (!pszPath || !*pszPath) return false;
  std::string path = pszPath;
  bool absolute = path[0] == '/' || path[0] == '\\' || (path.size() > 1 && path[1] == ':');
  if (!absolute) {
    for (char& c : path)
      if (c == '\\') c = '/';
    out = m_root + "/" + path;
    return true;
  }
  char mapped[4096];
  if (!PLAT_MapPath(pszPath, mapped, sizeof mapped)) return false;
  out = mapped;
  return true;
}

// The first open of a path loads its manifest; later ones share the state already in m_open,
// including unsaved changes. A missing file is created only when flWrite is set.
IDedupedFile* Store::open(const char* pszPath, bool flWrite) {
  std::lock_guard<std::mutex> g(m_lock);
  std::string path;
  if (!m_flConnected || !ResolvePath(pszPath, path)) return nullptr;
  auto it = m_open.find(path);
  std::shared_ptr<FileState> state;
  if (it != m_open.end()) {
    state = it->second;
  } else {
    state = std::make_shared<FileState>();
    state->sPath = path;
    std::string bytes;
    if (ReadWhole(path, bytes)) {
      DEDUPE_MANIFEST_def manifest;
      if (!DEDUPE_S_ParseManifest(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &manifest)) {
        Log("DedupeStore: %s is not a file of the store\n", path.c_str());
        return nullptr;
      }
      for (const ChunkId& id : manifest.asChunks) {
        // Checked at open so that a manifest with missing chunks is refused here rather than
        // failing in the middle of a read.
        auto c = m_chunks.find(id);
        if (c == m_chunks.end()) {
          Log("DedupeStore: %s names a chunk the store does not hold\n", path.c_str());
          return nullptr;
        }
      }
      state->qwSize = manifest.qwSize;
      state->chunks = manifest.asChunks;
      state->persisted = manifest.asChunks;
    } else if (errno != ENOENT || !flWrite) {
      return nullptr;
    } else {
      // A new file exists from its creation on, empty.
      std::string empty = ManifestBytes(0, {});
      if (!PLAT_S_ReplaceFileContents(path.c_str(), empty.data(), empty.size(), 0600)) {
        Log("DedupeStore: can't create %s (%s)\n", path.c_str(), strerror(errno));
        return nullptr;
      }
    }
    // Entered only after loading or creating has succeeded, so a failed open leaves nothing that
    // would block connect or delete_file.
    m_open[path] = state;
  }
  auto* file = new (std::nothrow) File(this, state, flWrite);
  if (!file) {
    // A state without handles must not stay in the map; one that other handles use is kept.
    if (!state->iOpens) m_open.erase(path);
    return nullptr;
  }
  ++state->iOpens;
  return file;
}

void Store::close(IDedupedFile* pFile) {
  auto* file = static_cast<File*>(pFile);
  if (!file) return;
  {
    std::lock_guard<std::mutex> g(file->m_state->lock);
    MakeDurable(*file->m_state);
    if (file->m_state->flDirty) {
      // Could not be made durable: the pins of the lost changes go.
      std::lock_guard<std::mutex> s(m_lock);
      for (const ChunkId& id : file->m_state->pinned) {
        auto it = m_chunks.find(id);
        if (it != m_chunks.end()) --it->second.llPins;
        DropIfUnusedLocked(id);
      }
      file->m_state->pinned.clear();
      file->m_state->chunks = file->m_state->persisted;
      file->m_state->flDirty = false;
    }
  }
  // The state's lock was released with the block above. Deleting the handle may drop the last
  // reference to the state, and a mutex must not be destroyed while it is held.
  std::lock_guard<std::mutex> g(m_lock);
  if (--file->m_state->iOpens == 0) m_open.erase(file->m_state->sPath);
  delete file;
}

bool Store::statistics(DEDUPE_STATISTICS_def* ps) {
  if (!ps) return false;
  std::lock_guard<std::mutex> g(m_lock);
  if (!m_flConnected) return false;
  DEDUPE_STATISTICS_def s{};
  for (const auto& [id, e] : m_chunks) {
    // Chunks that are only pinned belong to no manifest yet and are left out.
    if (e.llPersisted <= 0) continue;
    ++s.qwChunks;
    s.qwStoredBytes += e.dwLength;
    s.qwReferences += static_cast<QWORD>(e.llPersisted);
    s.qwLogicalBytes += static_cast<QWORD>(e.llPersisted) * e.dwLength;
  }
  // A 100-byte chunk referenced three times and a 50-byte chunk referenced once give 350 logical
  // over 150 stored bytes, a ratio of about 2.33. An empty store reports 1.0.
  s.dRatio = s.qwStoredBytes ? static_cast<double>(s.qwLogicalBytes) / static_cast<double>(s.qwStoredBytes) : 1.0;
  *ps = s;
  return true;
}

// Tests only that the store's folder can be written, by rewriting the small access test file;
// chunks and manifests are not read.
bool Store::verify() {
  std::string path;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_flConnected) return false;
    path = m_root + "/" DEDUPE_ACCESS_TEST_FILE_NAME;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, "ok\n", 3);
  ok = ::close(fd) == 0 && ok;
  return ok;
}

void Store::delete_file(const char* pszPath) {
  std::lock_guard<std::mutex> g(m_lock);
  std::string path;
  if (!m_flConnected || !ResolvePath(pszPath, path)) return;
  if (m_open.count(path)) {
    Log("DedupeStore: %s is open and is not deleted\n", path.c_str());
    return;
  }
  std::string bytes;
  DEDUPE_MANIFEST_def manifest;
  // The manifest has to be read before the unlink, because it is the only list of the references
  // to give back.
  if (!ReadWhole(path, bytes)) return;
  bool parsed = DEDUPE_S_ParseManifest(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &manifest);
  if (unlink(path.c_str()) != 0) {
    Log("DedupeStore: can't delete %s (%s)\n", path.c_str(), strerror(errno));
    return;
  }
  PLAT_S_SyncParentFolder(path.c_str());
  if (!parsed) return;  // not a file of the store: nothing referenced
  std::map<ChunkId, int64_t> removed;
  // The count test keeps the loop below from creating entries in m_chunks for ids the store
  // doesn't hold. The references are given back after the manifest is gone, so a crash in between
  // leaves chunks over rather than a manifest without them.
  for (const ChunkId& id : manifest.asChunks)
    if (m_chunks.count(id)) --removed[id];
  JournalLocked(removed);
  for (const auto& [id, n] : removed) {
    m_chunks[id].llPersisted += n;
    DropIfUnusedLocked(id);
  }
}

void Store::delete_store() {
  std::lock_guard<std::mutex> g(m_lock);
  if (!m_flConnected) return;
  std::error_code ec;
  std::filesystem::remove_all(m_root + "/" DEDUPE_DATA_FOLDER_NAME, ec);
  unlink((m_root + "/" DEDUPE_ACCESS_TEST_FILE_NAME).c_str());
  Disconnect();
}

// ---- the file object -----------------------------------------------------------

bool File::read(QWORD qwOffset, void* pBuffer, DWORD dwLength, bool, int) {
  if (!pBuffer) return false;
  std::lock_guard<std::mutex> g(m_state->lock);
  FileState& st = *m_state;
  // All or nothing: a range running past the end fails instead of being shortened. Comparing with
  // the remaining size avoids an overflow in offset plus length. A zero-length read exactly at the
  // end succeeds.
  if (qwOffset > st.qwSize || dwLength > st.qwSize - qwOffset) return false;
  uint8_t* out = static_cast<uint8_t*>(pBuffer);
  QWORD pos = qwOffset, end = qwOffset + dwLength;
  while (pos < end) {
    size_t ci = static_cast<size_t>(pos / DEDUPE_CHUNK_SIZE);
    uint32_t within = static_cast<uint32_t>(pos % DEDUPE_CHUNK_SIZE);
    uint32_t n = static_cast<uint32_t>(std::min<QWORD>(DEDUPE_CHUNK_SIZE - within, end - pos));
    if (ci >= st.chunks.size() || !m_store->ReadChunk(st.chunks[ci], within, out + (pos - qwOffset), n)) return false;
    pos += n;
  }
  return true;
}

bool File::write(QWORD qwOffset, const void* pBuffer, DWORD dwLength, int, bool) {
  if (!pBuffer) return false;
  std::lock_guard<std::mutex> g(m_state->lock);
  return WriteLocked(qwOffset, static_cast<const uint8_t*>(pBuffer), dwLength);
}

// Chunks are never changed in place, since other files may share them. Each affected chunk is
// rebuilt in full, stored through PutChunk, and its new id put in the list. The size changes only
// after every chunk has succeeded.
bool File::WriteLocked(QWORD qwOffset, const uint8_t* data, DWORD dwLength) {
  if (!m_flWrite || qwOffset % DEDUPE_WRITE_ALIGNMENT) return false;
  if (!dwLength) return true;
  if (qwOffset > DEDUPE_MAX_FILE_SIZE || dwLength > DEDUPE_MAX_FILE_SIZE - qwOffset) return false;
  FileState& st = *m_state;
  const QWORD end = qwOffset + dwLength, oldSize = st.qwSize, newSize = std::max(oldSize, end);
  const size_t oldCount = st.chunks.size();
  size_t first = static_cast<size_t>(qwOffset / DEDUPE_CHUNK_SIZE), last = static_cast<size_t>((end - 1) / DEDUPE_CHUNK_SIZE);
  // Growing past a partial last chunk, or past the end, rebuilds from there.
  size_t start = first;
  // Take a chunk size of 100 and ignore the alignment rule: a file of 250 bytes with 50 bytes
  // written at 400 has first and last 4, but start 2. Chunk 2 is padded with zeros to 100 bytes,
  // chunk 3 becomes all zeros and chunk 4 holds the 50 new bytes.
  if (newSize > oldSize) start = std::min(first, oldSize % DEDUPE_CHUNK_SIZE ? oldCount - 1 : oldCount);
  // The ids from start onwards, put back if a chunk fails midway so that the list matches the
  // unchanged size again.
  std::vector<ChunkId> saved(st.chunks.begin() + static_cast<long>(std::min(start, oldCount)), st.chunks.end());
  st.chunks.resize(std::max(oldCount, last + 1));
  std::vector<uint8_t> buffer;
  for (size_t ci = start; ci <= last; ++ci) {
    QWORD cstart = static_cast<QWORD>(ci) * DEDUPE_CHUNK_SIZE;
    uint32_t length = static_cast<uint32_t>(std::min<QWORD>(DEDUPE_CHUNK_SIZE, newSize - cstart));
    QWORD from = std::max(qwOffset, cstart), to = std::min(end, cstart + length);
    const uint8_t* content;
    if (from == cstart && to == cstart + length) {
      content = data + (from - qwOffset);  // the write covers the whole chunk
    } else {
      // Zeros fill whatever neither the old chunk nor the new data covers, so gaps read back as
      // zeros.
      buffer.assign(length, 0);
      uint32_t oldLength = ci < oldCount ? static_cast<uint32_t>(std::min<QWORD>(DEDUPE_CHUNK_SIZE, oldSize - cstart)) : 0;
      bool ok = !oldLength || m_store->ReadChunk(st.chunks[ci], 0, buffer.data(), oldLength);
      // For a chunk lying wholly before the written range, from is not below to, and nothing is
      // copied.
      if (ok && from < to) memcpy(buffer.data() + (from - cstart), data + (from - qwOffset), to - from);
      if (!ok) {
        st.chunks.resize(oldCount);
        std::copy(saved.begin(), saved.end(), st.chunks.begin() + static_cast<long>(std::min(start, oldCount)));
        return false;
      }
      content = buffer.data();
    }
    ChunkId id;
    if (!m_store->PutChunk(content, length, &id)) {
      st.chunks.resize(oldCount);
      std::copy(saved.begin(), saved.end(), st.chunks.begin() + static_cast<long>(std::min(start, oldCount)));
      return false;
    }
    st.pinned.push_back(id);
    st.chunks[ci] = id;
  }
  st.qwSize = newSize;
  st.flDirty = true;
  return true;
}

bool File::append(QWORD* pqwOffset, const void* pBuffer, DWORD dwLength, int, bool) {
  if (!pqwOffset || !pBuffer) return false;
  // The end is read and written under one hold of the lock, so concurrent
  // appends never share an offset.
  std::lock_guard<std::mutex> g(m_state->lock);
  QWORD offset = m_state->qwSize;
  // WriteLocked checks the offset's alignment, so appending fails while the file's size is not a
  // multiple of DEDUPE_WRITE_ALIGNMENT.
  if (!WriteLocked(offset, static_cast<const uint8_t*>(pBuffer), dwLength)) return false;
  *pqwOffset = offset;
  return true;
}

bool File::io_done() {
  std::lock_guard<std::mutex> g(m_state->lock);
  return m_store->MakeDurable(*m_state);
}

}  // namespace

// Works on a local copy, so psOut is left unchanged when the data is refused.
bool DEDUPE_S_ParseManifest(const uint8_t* pData, size_t dwSize, DEDUPE_MANIFEST_def* psOut) {
  if (!pData || !psOut || dwSize < DEDUPE_MANIFEST_HEADER_SIZE || memcmp(pData, DEDUPE_MANIFEST_MAGIC, 8) != 0)
    return false;
  QWORD size = GetLe64(pData + 8);
  uint32_t count = GetLe32(pData + 16);
  // Quotient and remainder together require exactly count whole entries after the header; a cut
  // entry or extra bytes at the end are refused.
  if (size > DEDUPE_MAX_FILE_SIZE || (dwSize - DEDUPE_MANIFEST_HEADER_SIZE) / DEDUPE_MANIFEST_ENTRY_SIZE != count ||
      (dwSize - DEDUPE_MANIFEST_HEADER_SIZE) % DEDUPE_MANIFEST_ENTRY_SIZE != 0)
    return false;
  // The division rounds up: size 0 needs no chunk, one full chunk needs 1, and one byte more needs
  // 2. File::read depends on this when it finds a chunk by dividing the position.
  if (count != (size + DEDUPE_CHUNK_SIZE - 1) / DEDUPE_CHUNK_SIZE) return false;
  DEDUPE_MANIFEST_def m;
  m.qwSize = size;
  m.asChunks.resize(count);
  const uint8_t* p = pData + DEDUPE_MANIFEST_HEADER_SIZE;
  for (uint32_t i = 0; i < count; ++i, p += DEDUPE_MANIFEST_ENTRY_SIZE) {
    memcpy(m.asChunks[i].abHash, p, 32);
    m.asChunks[i].dwIndex = GetLe32(p + 32);
  }
  *psOut = std::move(m);
  return true;
}

// Gives null when memory runs out. The logger may be null, but otherwise must outlive the store,
// which keeps only the pointer.
IDedupedRepository* DedupeRepositoryCreate(ILogger* piLogger, IMemoryMgrObject* piMemory) {
  (void)piMemory;  // the store takes its memory from the heap
  return new (std::nothrow) Store(piLogger);
}

// Close all files first: each handle keeps a plain pointer to its store, and the destructor
// doesn't make their changes durable.
void DedupeRepositoryDelete(IDedupedRepository* pRepository) { delete pRepository; }
