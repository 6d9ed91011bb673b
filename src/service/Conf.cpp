/*
 * Reads and changes titled values and lists in text files and memory buffers, leaving the parsing
 * to the CONF_Engine functions and keeping file values in a shared cache. A change to a file first
 * ties itself to the file's identity, runs the engine over a store wrapped round the handle, puts
 * the position right with Sync and then brings the cache in line. The cache takes part only after
 * CONF_S_Init; until then values come from the file alone. Buffer operations run the same engine
 * calls without the cache. Changes may be grouped by CONF_S_BeginChanges and CONF_S_EndChanges,
 * and closing a file ends a group still open.
 */
#include "service/Conf.h"

#include "foundation/Crc32.h"
#include "foundation/DebugSemaphore.h"
#include "foundation/HandleMgr.h"
#include "manager/MGR.h"
#include "platform/KernelObjects.h"
#include "service/ConfEngine.h"
#include "service/ConfIo.h"
#include "foundation/EventLog.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>

#include <unistd.h>

// Room for the value text in each class, the ending null included, in rising order because
// CONF_UpdateCache takes the first that fits. A text of 4 characters goes to the class of 5, one
// of 5 to the class of 10, and one of 255 or more to none.
const DWORD dwSizedOfCacheNodesMemoryPool[CONF_CACHE_CLASSES] = {5, 10, 40, 255};
MEM_POOL_def CONF_sCacheNodesMemoryPool[CONF_CACHE_CLASSES];
Relaxed<DWORD> CONF_flIgnoreCheckingNonStandardStrings = 1;
char szOpenSpaceBuffer[CONF_OPEN_SPACE_BUFFER_SIZE];

namespace {

// Line reads of the engine's own operations go through a window this large;
// CONF_ReadString, called line after line by other modules, reads less.
constexpr size_t kOperationWindow = 65536;
constexpr size_t kLineReadWindow = 256;

// Repeats the eight letters through the whole buffer. The index runs modulo 8, so the null that
// ends kFiller is not copied and the buffer is not a terminated string.
void FillOpenSpaceBuffer() {
  static const char kFiller[] = "DEADBEEF";
  for (size_t i = 0; i < sizeof szOpenSpaceBuffer; ++i) szOpenSpaceBuffer[i] = kFiller[i % 8];
}

// Fills the buffer during static initialisation, so it has its content even if a file is changed
// before CONF_S_Init, which fills it again.
struct OpenSpaceFiller {
  OpenSpaceFiller() { FillOpenSpaceBuffer(); }
} g_openSpaceFiller;

// ---------------------------------------------------------------------------
// The value cache. Entries are kept per file (device and inode) together with
// the size and times the file had when the engine last looked at or changed
// it; a file found otherwise at the start of an operation was changed by
// someone else, and its entries are dropped.

struct CacheFile {
  // No real file has this size, so a new entry fails Stamped and gets its first stamp in
  // CONF_CacheBegin.
  int64_t qwSize = -1;
  int64_t qwModifiedNs = 0;
  int64_t qwChangedNs = 0;
  // Keyed by the subject hash from Keys. The nodes are chunks of the memory pools, which the map
  // does not give back itself: call Flush before erasing a CacheFile, or the chunks are lost.
  std::unordered_map<DWORD, CONF_CACHE_NODE_def*> nodes;
};

// Guards the map, the CacheFile entries and the nodes they point to. A node pointer must not be
// used once the lock is given back, as another thread may free the chunk.
M_SEMAPHORE_HANDLE_def* CONF_hCacheProtectionSemaphore = nullptr;
std::map<std::pair<uint64_t, uint64_t>, CacheFile>* CONF_psCacheNodesHASH = nullptr;
std::atomic<int> g_flInitialized{0};

// What one operation knows about its file in the cache. While ok is false the cache functions do
// nothing, so an operation can pass the context on without checking whether the cache is in use.
struct CacheCtx {
  bool ok = false;
  std::pair<uint64_t, uint64_t> file;
  DWORD dwIdentity = 0;
};

// Holds the cache semaphore for a scope, so that every early return gives it back. The functions
// below that use it take it themselves and are called without it held.
class CacheLock {
 public:
  CacheLock() { M_SemaphoreTake(CONF_hCacheProtectionSemaphore); }
  ~CacheLock() { M_SemaphoreGive(CONF_hCacheProtectionSemaphore); }
  CacheLock(const CacheLock&) = delete;
  CacheLock& operator=(const CacheLock&) = delete;
};

// All three must agree: a change that leaves the size as it was still shows in one of the times.
bool Stamped(const CacheFile& f, const CONF_IO_IDENTITY_def& id) {
  return f.qwSize == id.qwSize && f.qwModifiedNs == id.qwModifiedNs && f.qwChangedNs == id.qwChangedNs;
}

void Stamp(CacheFile& f, const CONF_IO_IDENTITY_def& id) {
  f.qwSize = id.qwSize;
  f.qwModifiedNs = id.qwModifiedNs;
  f.qwChangedNs = id.qwChangedNs;
}

// Returns the chunk to the pool it came from, which only the node itself records. The mask keeps
// the index within 0 to 3.
void FreeNode(CONF_CACHE_NODE_def* n) { MEM_S_FreeChunk(&CONF_sCacheNodesMemoryPool[n->bSizeClass & 3], n); }

void Flush(CacheFile& f) {
  for (auto& kv : f.nodes) FreeNode(kv.second);
  f.nodes.clear();
}

// The cache's index of the file behind a handle.
void CONF_CacheIdentity(const CONF_IO_IDENTITY_def& id, CacheCtx* c) {
  c->file = {id.qwDevice, id.qwInode};
  // Folds the inode's two halves together and multiplies by the device number made odd. An odd
  // factor is never zero and keeps different sums apart in 32 bits. Inode 0x100000002 on device
  // 0x10 gives (1 + 2) * 17 = 51.
  DWORD idx = static_cast<DWORD>(id.qwInode >> 32) + static_cast<DWORD>(id.qwInode);
  c->dwIdentity = idx * (static_cast<DWORD>(id.qwDevice) | 1u);
}

// Ties the operation to the file behind the handle and drops the file's
// entries when it changed since the engine last saw it.
void CONF_CacheBegin(int iHandle, CacheCtx* c) {
  // Leaving here or at the next check keeps ok false, so the operation goes on with the file
  // alone.
  if (!g_flInitialized.load()) return;
  CONF_IO_IDENTITY_def id;
  if (!CONF_IO_GetIdentity(iHandle, &id)) return;
  c->ok = true;
  CONF_CacheIdentity(id, c);
  CacheLock g;
  // Creates the entry when the file is met for the first time.
  CacheFile& f = (*CONF_psCacheNodesHASH)[c->file];
  if (!Stamped(f, id)) {
    Flush(f);
    Stamp(f, id);
  }
}

// After a change the engine made and mirrored in the cache. A change
// replaces the file by a new one: the entries of the old one are dropped and
// the context then names the new one.
void CONF_CacheRestamp(int iHandle, CacheCtx& c) {
  // Must be called with the context from before the change, because the old file's entry can be
  // found only under its old device and inode.
  if (!c.ok) return;
  CONF_IO_IDENTITY_def id;
  bool known = CONF_IO_GetIdentity(iHandle, &id);
  CacheLock g;
  auto it = CONF_psCacheNodesHASH->find(c.file);
  if (it == CONF_psCacheNodesHASH->end()) return;
  // The file was changed in place: its values stay, and the new stamp keeps the next
  // CONF_CacheBegin from taking the engine's own change for someone else's.
  if (known && id.qwDevice == c.file.first && id.qwInode == c.file.second) {
    Stamp(it->second, id);
    return;
  }
  Flush(it->second);
  CONF_psCacheNodesHASH->erase(it);
  // Without an identity there is nothing to file values under. Clearing ok makes a following
  // CONF_UpdateCache store nothing.
  if (!known) {
    c.ok = false;
    return;
  }
  CONF_CacheIdentity(id, &c);
  CacheFile& f = (*CONF_psCacheNodesHASH)[c.file];
  // The new file's inode number may have belonged to an earlier file whose entries are still here,
  // so they go before the stamp makes them look current.
  Flush(f);
  Stamp(f, id);
}

// After a change that left no note of its lines (a list operation, a line
// or a gap): the entries of the file as it was are dropped.
void CONF_CacheDropFile(const CacheCtx& c) {
  // Erases the entry with its stamp; the next CONF_CacheBegin on the file starts an empty one.
  if (!c.ok) return;
  CacheLock g;
  auto it = CONF_psCacheNodesHASH->find(c.file);
  if (it == CONF_psCacheNodesHASH->end()) return;
  Flush(it->second);
  CONF_psCacheNodesHASH->erase(it);
}

// Chains the hashes: the file's index seeds the title hash, and that seeds the subject hash. The
// same subject under two titles, or in two files, therefore normally gets different keys.
void Keys(const CacheCtx& c, const char* title, const char* subject, DWORD* titleHash, DWORD* key) {
  *titleHash = CalcHashValue(title, c.dwIdentity);
  *key = CalcHashValue(subject, *titleHash);
}

// 1 hit (copied), 0 miss, -1 a hit that does not fit the caller's buffer.
int CONF_CacheLookup(const CacheCtx& c, const char* title, const char* subject, char* out, DWORD* len) {
  if (!c.ok) return 0;
  DWORD th, key;
  Keys(c, title, subject, &th, &key);
  // Held until the value is copied out, since another thread could otherwise free or overwrite the
  // node in between.
  CacheLock g;
  auto fit = CONF_psCacheNodesHASH->find(c.file);
  if (fit == CONF_psCacheNodesHASH->end()) return 0;
  auto it = fit->second.nodes.find(key);
  // The key alone could belong to a subject of another title, so the title hash must agree too; if
  // it does not, this is a miss and the file is read.
  if (it == fit->second.nodes.end() || it->second->dwTitleHash != th) return 0;
  size_t vlen = strlen(it->second->szValue);
  // The length counts the ending null both ways: "yes" needs a buffer of at least 4, and 4 is
  // handed back. When the buffer is too small the caller's length stays as it was.
  if (*len < vlen + 1) return -1;
  memcpy(out, it->second->szValue, vlen + 1);
  *len = static_cast<DWORD>(vlen + 1);
  return 1;
}

// Returns 1 on every path: a subject that is not cached is as good as removed. A node under the
// same key but with another title hash is left alone.
int CONF_RemoveCacheNode(const CacheCtx& c, const char* title, const char* subject) {
  if (!c.ok) return 1;
  DWORD th, key;
  Keys(c, title, subject, &th, &key);
  CacheLock g;
  auto fit = CONF_psCacheNodesHASH->find(c.file);
  if (fit == CONF_psCacheNodesHASH->end()) return 1;
  auto it = fit->second.nodes.find(key);
  if (it == fit->second.nodes.end() || it->second->dwTitleHash != th) return 1;
  FreeNode(it->second);
  fit->second.nodes.erase(it);
  return 1;
}

// Stores the value; 0 for a value too long for every class (any older value
// of the subject is dropped, so it is then read from the file) or no memory.
int CONF_UpdateCache(const CacheCtx& c, const char* title, const char* subject, const char* value) {
  if (!c.ok) return 0;
  size_t vlen = strlen(value);
  int cls = -1;
  // The comparison is strict to leave room for the ending null: a value of 10 characters passes
  // over the classes of 5 and 10 and lands in that of 40.
  for (int i = 0; i < CONF_CACHE_CLASSES; ++i)
    if (dwSizedOfCacheNodesMemoryPool[i] > vlen) {
      cls = i;
      break;
    }
  if (cls < 0) {
    // Called before this function takes the lock, because CONF_RemoveCacheNode takes it too.
    // Without the removal, later reads would return the older, shorter value.
    CONF_RemoveCacheNode(c, title, subject);
    EVENT_LOG_TRACE(14, CONF, "CONF_UpdateCache: Sorry, can't find an appropriate memory pool size [%d]\n",
                    static_cast<int>(vlen));
    PrintToTrace("CONF_UpdateCache: Sorry, can't find an appropriate memory pool size [%d]\n", static_cast<int>(vlen));
    return 0;
  }
  DWORD th, key;
  Keys(c, title, subject, &th, &key);
  CacheLock g;
  // Creates the entry anew if another thread dropped the file in the meantime. It then carries no
  // stamp, so the next CONF_CacheBegin clears it.
  CacheFile& f = (*CONF_psCacheNodesHASH)[c.file];
  auto it = f.nodes.find(key);
  if (it != f.nodes.end()) {
    CONF_CACHE_NODE_def* n = it->second;
    if (n->dwTitleHash != th) return 1;  // another title's subject holds the key
    // Compares with the class the node already has, not with the one chosen above: a node of the
    // class of 40 that now receives "no" stays there and is overwritten in place.
    if (vlen < dwSizedOfCacheNodesMemoryPool[n->bSizeClass & 3]) {
      memcpy(n->szValue, value, vlen + 1);
      return 1;
    }
    FreeNode(n);
    f.nodes.erase(it);
  }
  auto* n = static_cast<CONF_CACHE_NODE_def*>(MEM_S_GetChunk(&CONF_sCacheNodesMemoryPool[cls]));
  // An older value that was too small for the new text is already erased by now, so the subject is
  // read from the file next time.
  if (!n) return 0;
  n->dwTitleHash = th;
  n->dwSubjectHash = key;
  // FreeNode depends on this to find the right pool again.
  n->bSizeClass = static_cast<BYTE>(cls);
  memcpy(n->szValue, value, vlen + 1);
  f.nodes.emplace(key, n);
  return 1;
}

// Forgets every subject of the title whose read could meet one of the lines:
// a line is a value line of each of its prefixes that is followed by one
// byte and "=", not only of the text before its first tab.
void CONF_ForgetTouchedSubjects(const CacheCtx& c, const char* title, const CONF_TOUCHED_LINES_def& touched) {
  if (!c.ok) return;
  std::string subject;
  for (const std::string& line : touched.lines)
    for (size_t p = 1; p < line.size(); ++p) {
      // Each "=" may end a subject, with one byte of any kind before it. The line "A\t=x\t=y" has
      // "=" at 2 and 5, which gives the subjects "A" and "A\t=x"; both are forgotten. The search
      // starts at 1 because that one byte must come first.
      if (line[p] != '=') continue;
      subject.assign(line, 0, p - 1);
      if (!CONF_RemoveCacheNode(c, title, subject.c_str()))
        EVENT_LOG_TRACE(10, CONF, "CONF_S_BasicRemoveTitle: Can't CONF_RemoveCacheNode\n");
    }
}

// True when ".sig" occurs anywhere in the path, not only at its end. A handle whose path cannot be
// had counts as an ordinary file.
bool IsSignatureFile(int iHandle) {
  char path[1024];
  return CONF_IO_GetPath(iHandle, path, sizeof path) && strstr(path, ".sig") != nullptr;
}

// Returns the tag for the history envelope, or null for an ordinary file. A managed name that is
// still empty is passed over, and the paths must match exactly, letter for letter.
const char* TagOfManagedFile(const char* path) {
  if (szMGRInprogress[0] && strcmp(path, szMGRInprogress) == 0) return "created inprogress";
  if (szMGRState[0] && strcmp(path, szMGRState) == 0) return "created state";
  if (szMGRConf[0] && strcmp(path, szMGRConf) == 0) return "created conf";
  return nullptr;
}

// Gives -1 for an unknown type, which CONF_OpenFile uses as its check of the argument.
int OpenFlagsOf(int iOpenType) {
  switch (iOpenType) {
    case CONF_OPEN_CREATE_NEW: return CONF_O_BINARY | CONF_O_EXCL | CONF_O_CREAT | CONF_O_RDWR;
    case CONF_OPEN_ALWAYS: return CONF_O_BINARY | CONF_O_CREAT | CONF_O_RDWR;
    case CONF_OPEN_EXISTING: return CONF_O_BINARY | CONF_O_RDWR;
    case CONF_OPEN_READ_ONLY: return CONF_O_BINARY | CONF_O_RDONLY;
    default: return -1;
  }
}

// A null data pointer is accepted only while nothing is used, which allows an empty buffer that
// has no memory yet.
bool BufferUsable(const CONF_BUFFER_def* b) { return b && (b->pData || b->dwUsed == 0) && b->dwUsed <= b->dwSize; }

}  // namespace

// ---------------------------------------------------------------------------
// Opening and closing

int CONF_S_Init(void) {
  // A repeated call changes nothing, so the cache and the random sequence are not started over.
  if (g_flInitialized.load()) return 1;
  FillOpenSpaceBuffer();
  for (int i = 0; i < CONF_CACHE_CLASSES; ++i) {
    // A chunk holds the node's head and the value together, hence the addition; the size also
    // makes the name of each pool different.
    DWORD chunk = dwSizedOfCacheNodesMemoryPool[i] + CONF_CACHE_NODE_HEAD_SIZE;
    char name[64];
    snprintf(name, sizeof name, "CONF_sCacheNodesMemoryPool.%u", chunk);
    if (!MEM_S_CreateMEMPool(&CONF_sCacheNodesMemoryPool[i], chunk, CONF_CACHE_POOL_INITIAL, CONF_CACHE_POOL_GROWTH,
                             name)) {
      EVENT_LOG_TRACE(18, CONF, "CONF_S_Init: Can't create %s\n", name);
      return 0;
    }
  }
  CONF_hCacheProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
  if (!CONF_hCacheProtectionSemaphore) {
    EVENT_LOG_TRACE(18, CONF, "CONF_S_Init: Can't create CONF_hCacheProtectionSemaphore\n");
    return 0;
  }
  CONF_psCacheNodesHASH = new (std::nothrow) std::map<std::pair<uint64_t, uint64_t>, CacheFile>();
  if (!CONF_psCacheNodesHASH) return 0;
  // Seeds rand for CONF_S_CreateGUID.
  srand(static_cast<unsigned>(time(nullptr)));
  CONF_flIgnoreCheckingNonStandardStrings = 1;
  // Set last: CONF_CacheBegin checks this flag and then uses the pools, the semaphore and the map
  // without checking them.
  g_flInitialized.store(1);
  return 1;
}

// Writes 16 bytes and no ending null; the caller adds it. Twelve bytes come from rand, the time
// and the processor clock, lowest byte first, the last four are fixed. Each of the twelve is
// mapped to 33 to 255 (0 gives 33, 222 gives 255, 223 gives 33 again), so none is a null, a blank,
// a tab or a line end and the result can be stored as a one-line value.
void CONF_S_CreateGUID(char* pGuid) {
  DWORD parts[3] = {static_cast<DWORD>(rand()), static_cast<DWORD>(time(nullptr)), static_cast<DWORD>(clock())};
  for (int p = 0; p < 3; ++p)
    for (int i = 0; i < 4; ++i) pGuid[p * 4 + i] = static_cast<char>(((parts[p] >> (8 * i)) & 0xFFu) % 223u + 33u);
  memcpy(pGuid + 12, "ZEPU", 4);
}

int CONF_OpenFile(const char* pszPath, int iOpenType, int iCheckFlag) {
  int flags = OpenFlagsOf(iOpenType);
  if (flags < 0 || !pszPath) {
    EVENT_LOG_TRACE(14, CONF, "CONF_S_OpenFile: Unknown file type [%d] \n", iOpenType);
    return -1;
  }
  int h = CONF_IO_Open(pszPath, flags, iCheckFlag == 1);
  // The retry waits out another program holding the file; a file of the
  // system's folders that is not there at all (a fresh root, or one the
  // server creates only once it has a repository) is not there in two
  // seconds either.
  if (h == -1 && strncmp(pszPath, HANDLE_MGR_REPOSITORY_PREFIX, strlen(HANDLE_MGR_REPOSITORY_PREFIX)) != 0 &&
      access(pszPath, F_OK) != 0 && errno == ENOENT) {
    EVENT_LOG_TRACE(8, CONF, "CONF_S_OpenFile: Can't open file [%s] for [%d]: it does not exist\n", pszPath, iOpenType);
    return -1;
  }
  // Repository paths come here even when the file is missing, and so does a create-new open
  // refused because the file exists. Such calls cost the caller the full delay before they fail.
  if (h == -1) {
    EVENT_LOG_TRACE(8, CONF, "CONF_S_OpenFile: Can't open file [%s] for [%d], Will retry in 2 seconds \n", pszPath,
                    iOpenType);
    Sleep(CONF_OPEN_RETRY_DELAY_MS);
    h = CONF_IO_Open(pszPath, flags, 0);
    if (h == -1) {
      EVENT_LOG_TRACE(14, CONF, "CONF_S_OpenFile: Can't open file [%s] for [%d]. Retry failed \n", pszPath, iOpenType);
      return -1;
    }
    EVENT_LOG_TRACE(4, CONF, "CONF_S_OpenFile: Retry managed to open file [%s] for [%d] \n", pszPath, iOpenType);
  }
  int32_t len = CONF_IO_Length(h);
  if (len < 0) {
    EVENT_LOG_TRACE(14, CONF, "CONF_S_OpenFile: Can't M_FileLength on file [%s] \n", pszPath);
    CONF_IO_Close(h);
    return -1;
  }
  // Only an empty file gets the heading written below; one with any content is handed over as it
  // is, positioned at its start.
  if (len > 0) {
    CONF_IO_Seek(h, 0, 0);
    return h;
  }
  static const unsigned char kBom[3] = {0xEF, 0xBB, 0xBF};
  // The three bytes are the UTF-8 byte order mark. A failure here is only traced, while a failure
  // of the version text or the GUID closes the file and fails the open.
  if (CONF_IO_Write(h, kBom, 3) != 3)
    EVENT_LOG_TRACE(14, CONF, "CONF_S_OpenFile: Can't write UTF indication to file [%s]\n", pszPath);
  char version[128];
  // The number is padded to two digits, so 7 is written as "07.XX".
  int vlen = snprintf(version, sizeof version, "%s %.2d.XX %s", CONF_FILE_VERSION_TEXT, CONF_FILE_VERSION_NUMBER,
                      CONF_FILE_VERSION_MAKER);
  if (CONF_IO_Write(h, version, static_cast<DWORD>(vlen)) != vlen) {
    EVENT_LOG_TRACE(14, CONF, "CONF_S_OpenFile: Can't write version to file [%s]\n", pszPath);
    CONF_IO_Close(h);
    return -1;
  }
  char guid[CONF_GUID_SIZE + 1];
  CONF_S_CreateGUID(guid);
  guid[CONF_GUID_SIZE] = 0;
  // Goes through the ordinary write, so the new file is entered in the cache as well.
  if (!CONF_S_WriteString(h, CONF_OBJECT_INFORMATION_TITLE, CONF_GUID_SUBJECT, guid)) {
    EVENT_LOG_TRACE(14, CONF, "CONF_S_OpenFile: Can't write GUID to file [%s]\n", pszPath);
    CONF_IO_Close(h);
    return -1;
  }
  return h;
}

// Sends the three files of the manager through its history envelope and all others to
// CONF_OpenFile. Calling CONF_OpenFile directly skips this choice.
int CONF_S_OpenFile(const char* pszPath, int iOpenType, int iCheckFlag) {
  if (!pszPath) return -1;
  const char* tag = TagOfManagedFile(pszPath);
  if (tag) return MGR_S_OpenHistoryEnvelop(pszPath, iOpenType, iCheckFlag, tag);
  return CONF_OpenFile(pszPath, iOpenType, iCheckFlag);
}

// Takes its handle from the handle manager and, unlike CONF_OpenFile, neither retries nor writes a
// heading into an empty file.
int CONF_S_OpenFileInRepository(const char* pszPath, int iOpenType) {
  if (iOpenType < CONF_OPEN_CREATE_NEW || iOpenType > CONF_OPEN_EXISTING || !pszPath) {
    EVENT_LOG_TRACE(14, CONF, "CONF_S_OpenFileInRepository: Unknown file type [%d] \n", iOpenType);
    return -1;
  }
  int h = HANDLE_MGR_OpenFileInRepository(pszPath, OpenFlagsOf(iOpenType), 0, 0);
  if (h == -1) {
    EVENT_LOG_TRACE(14, CONF, "CONF_S_OpenFileInRepository: Can't open file [%s] for [%d] \n", pszPath, iOpenType);
    return -1;
  }
  if (CONF_IO_Seek(h, 0, 0) != 0) {
    EVENT_LOG_TRACE(14, CONF, "CONF_S_OpenFileInRepository: Can't seek file [%s] \n", pszPath);
    CONF_IO_Close(h);
    // The handle manager opened the file under this name, so it is told by name as well once the
    // handle is closed.
    HANDLE_MGR_CloseByName(pszPath);
    return -1;
  }
  return h;
}

namespace {

// Ends the handle's batch, whatever its depth, before the handle goes: 1,
// or 0 when its changes could not be written.
int CONF_EndAllChanges(int iHandle) {
  if (!CONF_BatchOpen(iHandle)) return 1;
  CacheCtx c;
  // Taken before the batch is written: the write may replace the file, and the old identity is
  // needed to find its cached values.
  CONF_CacheBegin(iHandle, &c);
  bool written = false;
  const int r = CONF_BatchEnd(iHandle, true, &written);
  if (r == 0) CONF_CacheDropFile(c);  // the cache held the changes that were not written
  if (written) CONF_CacheRestamp(iHandle, c);
  // Only 0 is a failure here.
  return r == 0 ? 0 : 1;
}

}  // namespace

namespace {
// Registered by the module that keeps the signatures of signed files.
std::atomic<void (*)(const char*)> g_pfnAfterWrite{nullptr};
}  // namespace

// The first hook is handed to the I/O layer; the second is kept here and called by
// CONF_S_CloseFile. Each call replaces both, and a null second hook turns the call after closing
// off.
void CONF_S_SetWriteHooks(void (*pfnBeforeWrite)(const char* pszPath), void (*pfnAfterWrite)(const char* pszPath)) {
  CONF_IO_SetBeforeFirstWriteHook(pfnBeforeWrite);
  g_pfnAfterWrite.store(pfnAfterWrite);
}

int CONF_S_CloseFile(int iHandle) {
  // Comes first because the pending changes need an open handle, and because what they write must
  // count in the check for the hook below.
  const int written = CONF_EndAllChanges(iHandle);
  // The hook runs once the file is closed, still under the caller's lock of
  // the file, so that a write counts as done only once it is signed.
  void (*hook)(const char*) = g_pfnAfterWrite.load();
  char path[1024];
  // The path is fetched now, since the handle can no longer be asked for it after closing.
  const bool changed = CONF_IO_TakeWritten(iHandle) && hook && CONF_IO_GetPath(iHandle, path, sizeof path);
  const int r = CONF_IO_Close(iHandle);
  if (changed) hook(path);
  // Returns the result of the close itself, except that a good close becomes 0 when pending
  // changes could not be written.
  return r == 1 && !written ? 0 : r;
}

// Unlike CONF_S_CloseFile it does not call the hook for after writing. The second argument is not
// used, and a failed close or unwritten changes both give 0.
int CONF_S_CloseFileInRepository(int iHandle, DWORD) {
  const int written = CONF_EndAllChanges(iHandle);
  return CONF_IO_Close(iHandle) == -1 || !written ? 0 : 1;
}

int CONF_S_BeginChanges(int iHandle) {
  if (CONF_BatchBegin(iHandle)) return 1;
  EVENT_LOG_TRACE(14, CONF, "CONF_S_BeginChanges: handle [%d] is not open\n", iHandle);
  return 0;
}

int CONF_S_EndChanges(int iHandle) {
  CacheCtx c;
  CONF_CacheBegin(iHandle, &c);
  bool written = false;
  // The false asks for an ordinary end, whereas CONF_EndAllChanges passes true to end the batch at
  // any depth. The cache is restamped only when this call wrote the file.
  const int r = CONF_BatchEnd(iHandle, false, &written);
  if (r == 0) CONF_CacheDropFile(c);
  if (written) CONF_CacheRestamp(iHandle, c);
  if (r == -1) {
    EVENT_LOG_TRACE(14, CONF, "CONF_S_EndChanges: handle [%d] has no changes begun\n", iHandle);
    return 0;
  }
  return r;
}

// ---------------------------------------------------------------------------
// Values in an open file

int CONF_S_ReadString(int iHandle, const char* pszTitle, const char* pszSubject, char* pszOut, DWORD* pdwLen) {
  CacheCtx c;
  // The null checks must stand before strlen. When an argument is missing or too long the context
  // stays unset, the cache is passed over and the engine decides the result.
  if (pszTitle && pszSubject && pszOut && pdwLen && strlen(pszTitle) <= CONF_MAX_TITLE_SIZE &&
      strlen(pszSubject) <= CONF_MAX_SUBJECT_SIZE) {
    CONF_CacheBegin(iHandle, &c);
    // Values of signature files are not served from the cache but read from the file on each call.
    if (!IsSignatureFile(iHandle)) {
      int hit = CONF_CacheLookup(c, pszTitle, pszSubject, pszOut, pdwLen);
      // Fails at once without trying the file, as the value there would not fit either.
      if (hit < 0) {
        EVENT_LOG_TRACE(14, CONF, "CONF_S_ReadString: Sorry, output buffer to short \n");
        return 0;
      }
      if (hit > 0) return 1;
    }
  }
  CONF_FILE_STORE_def s(iHandle, kOperationWindow);
  s.pszOp = "CONF_S_ReadString";
  if (!s.Valid()) {
    EVENT_LOG_TRACE(14, CONF, "CONF_S_ReadString: %s\n", "Can't read file position");
    return 0;
  }
  int r = CONF_EngineReadValue(s, pszTitle, pszSubject, pszOut, pdwLen);
  if (!s.Sync()) EVENT_LOG_TRACE(14, CONF, "CONF_S_ReadString: %s\n", "Can't seek file back to start position");
  // A value that cannot be cached does not spoil the read; the result stays 1.
  if (r == 1 && !CONF_UpdateCache(c, pszTitle, pszSubject, pszOut))
    EVENT_LOG_TRACE(6, CONF, "CONF_S_ReadString: Sorry, CONF_UpdateCache failed \n");
  return r;
}

int CONF_S_WriteString(int iHandle, const char* pszTitle, const char* pszSubject, const char* pszValue) {
  CacheCtx c;
  CONF_CacheBegin(iHandle, &c);
  CONF_FILE_STORE_def s(iHandle, kOperationWindow);
  s.pszOp = "CONF_WriteStringNoCheck";
  if (!s.Valid()) {
    EVENT_LOG_TRACE(14, CONF, "CONF_WriteStringNoCheck: %s\n", "Can't read file position");
    return 0;
  }
  CONF_TOUCHED_LINES_def touched;
  int r = s.Finish(CONF_EngineWriteValue(s, pszTitle, pszSubject, pszValue, &touched));
  // Nothing was changed for certain, so the cached values are left as they are and only the
  // position is put back.
  if (r != 1) {
    s.Sync();
    return r;
  }
  // Must come before CONF_UpdateCache: the replaced line usually names this same subject, and
  // forgetting it later would take the new value out again.
  CONF_ForgetTouchedSubjects(c, pszTitle, touched);
  if (!s.Sync()) {
    EVENT_LOG_TRACE(14, CONF, "CONF_WriteStringNoCheck: %s\n", "Can't seek file back to start position");
    r = 0;
  }
  // Must also come before CONF_UpdateCache. If the file was replaced, the context names the new
  // one only from here on, and a value stored earlier would go with the old file's entries.
  CONF_CacheRestamp(iHandle, c);
  // The line is in the file: a value the cache cannot hold is read from the file.
  if (!CONF_UpdateCache(c, pszTitle, pszSubject, pszValue))
    EVENT_LOG_TRACE(6, CONF, "CONF_WriteStringNoCheck: %s\n", "CONF_UpdateCache failed");
  return r;
}

int CONF_S_RemoveSubject(int iHandle, const char* pszTitle, const char* pszSubject) {
  CacheCtx c;
  CONF_CacheBegin(iHandle, &c);
  CONF_FILE_STORE_def s(iHandle, kOperationWindow);
  s.pszOp = "CONF_S_RemoveSubject";
  if (!s.Valid()) return 0;
  CONF_TOUCHED_LINES_def touched;
  int r = s.Finish(CONF_EngineRemoveSubject(s, pszTitle, pszSubject, &touched));
  s.Sync();
  if (r == 1) {
    // Removes the subject itself first; the touched lines then cover other subjects that could
    // have been read from the same lines.
    if (!CONF_RemoveCacheNode(c, pszTitle, pszSubject))
      EVENT_LOG_TRACE(14, CONF, "CONF_S_RemoveSubject: Can't CONF_RemoveCacheNode \n");
    CONF_ForgetTouchedSubjects(c, pszTitle, touched);
    CONF_CacheRestamp(iHandle, c);
  }
  return r;
}

// The result tells whether the title is well formed, not whether it is an action item: an ordinary
// title gives 1 with the number -1. The prefix followed by "12" gives 1 and 12; the prefix without
// a number after it gives 0, as does null.
int CONF_S_CheckIfTitleIsActionItem(const char* pszTitle, int* piNumber) {
  if (!pszTitle) return 0;
  size_t n = strlen(CONF_ACTION_ITEM_PREFIX);
  if (strncmp(pszTitle, CONF_ACTION_ITEM_PREFIX, n) != 0) {
    if (piNumber) *piNumber = -1;
    return 1;
  }
  int number = 0;
  if (sscanf(pszTitle + n, "%d", &number) != 1) return 0;
  if (piNumber) *piNumber = number;
  return 1;
}

int CONF_S_RemoveTitle(int iHandle, const char* pszTitle) {
  int number = -1;
  if (!CONF_S_CheckIfTitleIsActionItem(pszTitle, &number)) {
    EVENT_LOG_TRACE(14, CONF, "CONF_S_RemoveTitle: %s\n", "Bad format of action item line");
    return 0;
  }
  // Done before CONF_CacheBegin below, because this call changes the file itself and a context
  // taken earlier would be out of date. Its result is not used: the title is removed even if the
  // list has no such entry.
  if (number != -1) CONF_S_RemoveFromList(iHandle, CONF_ACTION_ITEMS_INFO_TITLE, CONF_ACTION_ITEMS_LIST_SUBJECT, pszTitle);
  CacheCtx c;
  CONF_CacheBegin(iHandle, &c);
  CONF_FILE_STORE_def s(iHandle, kOperationWindow);
  s.pszOp = "CONF_S_BasicRemoveTitle";
  if (!s.Valid()) return 0;
  CONF_TOUCHED_LINES_def touched;
  int r = s.Finish(CONF_EngineRemoveTitle(s, pszTitle, false, 1, &touched));
  s.Sync();
  if (r == 1) {
    CONF_ForgetTouchedSubjects(c, pszTitle, touched);
    CONF_CacheRestamp(iHandle, c);
  }
  return r;
}

// On -1 the handle has already been closed here, so the caller must neither use nor close it
// again. The text comes straight from the file, past the cache.
int CONF_S_ReadTitleToBuffer(int iHandle, char* pOut, const char* pszTitle, DWORD* pdwLen, int iFromCurrent) {
  CONF_FILE_STORE_def s(iHandle, kOperationWindow);
  s.pszOp = "CONF_S_ReadTitleToBuffer";
  if (!s.Valid()) {
    EVENT_LOG_TRACE(14, CONF, "CONF_S_ReadTitleToBuffer: Can't seek to start of title \n");
    CONF_S_CloseFile(iHandle);
    return -1;
  }
  int r = CONF_EngineReadTitleBlock(s, pszTitle, pOut, pdwLen, iFromCurrent == 0);
  if (r == -1) {
    CONF_S_CloseFile(iHandle);
    return -1;
  }
  s.Sync();
  return r;
}

// ---------------------------------------------------------------------------
// Lists in an open file. A change drops the file's cached values (the file
// is replaced by a new one).

int CONF_S_WriteToList(int iHandle, const char* pszTitle, const char* pszSubject, const char* pszEntry) {
  CacheCtx c;
  CONF_CacheBegin(iHandle, &c);
  CONF_FILE_STORE_def s(iHandle, kOperationWindow);
  s.pszOp = "CONF_S_WriteToList";
  if (!s.Valid()) return 0;
  int r = s.Finish(CONF_EngineWriteToList(s, pszTitle, pszSubject, pszEntry, false));
  if (r == 1) CONF_CacheDropFile(c);
  // Sync stands first in the condition so that the position is put back after a failed change too;
  // only a good result can be turned into 0 by it.
  if (!s.Sync() && r == 1) {
    EVENT_LOG_TRACE(14, CONF, "CONF_S_WriteToList: %s\n", "Can't seek file back to start position");
    r = 0;
  }
  return r;
}

// Returns the engine's cursor, which CONF_S_ReadNextInList takes to go on. Lists are not cached,
// so no cache context is needed.
int32_t CONF_S_ReadFirstInList(int iHandle, const char* pszTitle, const char* pszSubject, char* pszOut,
                               DWORD* pdwLen) {
  CONF_FILE_STORE_def s(iHandle, kOperationWindow);
  s.pszOp = "CONF_S_SeekSubjectList";
  if (!s.Valid()) return 0;
  int32_t r = CONF_EngineReadFirstInList(s, pszTitle, pszSubject, pszOut, pdwLen, nullptr, nullptr);
  s.Sync();
  return r;
}

int32_t CONF_S_ReadNextInList(int iHandle, int32_t iCursor, char* pszOut, DWORD* pdwLen) {
  CONF_FILE_STORE_def s(iHandle, kLineReadWindow);
  s.pszOp = "CONF_S_ReadNextInList";
  if (!s.Valid()) return 0;
  int32_t r = CONF_EngineReadNextInList(s, iCursor, pszOut, pdwLen);
  s.Sync();
  return r;
}

int CONF_S_ReadFirstInListWithPosition(int iHandle, const char* pszTitle, const char* pszSubject, char* pszOut,
                                       DWORD* pdwLen, int32_t* piEntryPosition, int32_t* piCursor) {
  if (!piEntryPosition || !piCursor) return 0;
  CONF_FILE_STORE_def s(iHandle, kOperationWindow);
  s.pszOp = "CONF_S_ReadFirstInListWithPosition";
  if (!s.Valid()) return 0;
  int found = 0;
  *piEntryPosition = -1;
  int32_t cursor = CONF_EngineReadFirstInList(s, pszTitle, pszSubject, pszOut, pdwLen, piEntryPosition, &found);
  s.Sync();
  // The found flag decides, not the cursor's value. When nothing is found the caller's cursor is
  // left untouched, while the entry position has already been set to -1.
  if (found != 1) return 0;
  *piCursor = cursor;
  return 1;
}

int CONF_S_FindInTheList(int iHandle, const char* pszTitle, const char* pszSubject, const char* pszEntry) {
  CONF_FILE_STORE_def s(iHandle, kOperationWindow);
  s.pszOp = "CONF_S_FindInTheList";
  if (!s.Valid()) return 0;
  int r = CONF_EngineFindInList(s, pszTitle, pszSubject, pszEntry);
  s.Sync();
  return r;
}

int CONF_S_RemoveFromList(int iHandle, const char* pszTitle, const char* pszSubject, const char* pszEntry) {
  CacheCtx c;
  CONF_CacheBegin(iHandle, &c);
  CONF_FILE_STORE_def s(iHandle, kOperationWindow);
  s.pszOp = "CONF_S_RemoveFromList";
  if (!s.Valid()) return 0;
  int r = s.Finish(CONF_EngineRemoveFromList(s, pszTitle, pszSubject, pszEntry));
  // Dropping the whole file is enough: the engine reports no touched lines for lists, so single
  // values could not be picked out.
  if (r == 1) CONF_CacheDropFile(c);
  s.Sync();
  return r;
}

int CONF_S_RemoveList(int iHandle, const char* pszTitle, const char* pszSubject) {
  CacheCtx c;
  CONF_CacheBegin(iHandle, &c);
  CONF_FILE_STORE_def s(iHandle, kOperationWindow);
  s.pszOp = "CONF_S_RemoveList";
  if (!s.Valid()) return 0;
  int r = s.Finish(CONF_EngineRemoveList(s, pszTitle, pszSubject, true));
  if (r == 1) CONF_CacheDropFile(c);
  s.Sync();
  return r;
}

int CONF_S_RemoveLine(int iHandle, int32_t iPosition) {
  CacheCtx c;
  CONF_CacheBegin(iHandle, &c);
  CONF_FILE_STORE_def s(iHandle, kLineReadWindow);
  s.pszOp = "CONF_S_RemoveLine";
  if (!s.Valid()) return 0;
  int r = s.Finish(CONF_EngineRemoveLine(s, iPosition));
  if (r == 1) CONF_CacheDropFile(c);
  s.Sync();
  return r;
}

// ---------------------------------------------------------------------------
// Texts held in memory

#define CONF_BUFFER_OP(op, name, call)                              \
  do {                                                              \
    if (!BufferUsable(op)) {                                        \
      EVENT_LOG_TRACE(14, CONF, "%s: %s\n", name, "Bad buffer");    \
      return 0;                                                     \
    }                                                               \
    CONF_BUFFER_STORE_def s(op);                                    \
    s.pszOp = name;                                                 \
    auto r = (call);                                                \
    s.Sync();                                                       \
    return r;                                                       \
  } while (0)

int CONF_S_ReadStringBuffer(CONF_BUFFER_def* pBuffer, const char* pszTitle, const char* pszSubject, char* pszOut,
                            DWORD* pdwLen) {
  // The macro contains the return statements, which is why none follows here. The call is pasted
  // in as text and refers to the macro's own local store s. An unusable buffer gives 0 before the
  // engine is reached.
  CONF_BUFFER_OP(pBuffer, "CONF_S_ReadStringBuffer", CONF_EngineReadValue(s, pszTitle, pszSubject, pszOut, pdwLen));
}

int CONF_S_WriteStringBuffer(CONF_BUFFER_def* pBuffer, const char* pszTitle, const char* pszSubject,
                             const char* pszValue) {
  // Passes null for the touched lines, since there are no cached values to forget for a text in
  // memory.
  CONF_BUFFER_OP(pBuffer, "CONF_S_WriteStringBuffer",
                 CONF_EngineWriteValue(s, pszTitle, pszSubject, pszValue, nullptr));
}

int CONF_S_RemoveTitleBuffer(CONF_BUFFER_def* pBuffer, const char* pszTitle) {
  CONF_BUFFER_OP(pBuffer, "CONF_S_RemoveTitleBuffer", CONF_EngineRemoveTitle(s, pszTitle, true, 0, nullptr));
}

int CONF_S_WriteToListBuffer(CONF_BUFFER_def* pBuffer, const char* pszTitle, const char* pszSubject,
                             const char* pszEntry) {
  CONF_BUFFER_OP(pBuffer, "CONF_S_WriteToListBuffer", CONF_EngineWriteToList(s, pszTitle, pszSubject, pszEntry, true));
}

int32_t CONF_S_ReadFirstInListBuffer(CONF_BUFFER_def* pBuffer, const char* pszTitle, const char* pszSubject,
                                     char* pszOut, DWORD* pdwLen) {
  CONF_BUFFER_OP(pBuffer, "CONF_S_ReadFirstInListBuffer",
                 CONF_EngineReadFirstInList(s, pszTitle, pszSubject, pszOut, pdwLen, nullptr, nullptr));
}

int32_t CONF_S_ReadNextInListBuffer(CONF_BUFFER_def* pBuffer, int32_t iCursor, char* pszOut, DWORD* pdwLen) {
  CONF_BUFFER_OP(pBuffer, "CONF_S_ReadNextInListBuffer", CONF_EngineReadNextInList(s, iCursor, pszOut, pdwLen));
}

int CONF_S_RemoveFromListBuffer(CONF_BUFFER_def* pBuffer, const char* pszTitle, const char* pszSubject,
                                const char* pszEntry) {
  CONF_BUFFER_OP(pBuffer, "CONF_S_RemoveFromListBuffer",
                 CONF_EngineRemoveFromList(s, pszTitle, pszSubject, pszEntry));
}

int CONF_S_RemoveListBuffer(CONF_BUFFER_def* pBuffer, const char* pszTitle, const char* pszSubject) {
  CONF_BUFFER_OP(pBuffer, "CONF_S_RemoveListBuffer", CONF_EngineRemoveList(s, pszTitle, pszSubject, false));
}

// ---------------------------------------------------------------------------
// Lower layer

int CONF_ReadString(int iHandle, char* pszOut, DWORD* pdwLen) {
  if (!pszOut || !pdwLen) return -1;
  CONF_FILE_STORE_def s(iHandle, kLineReadWindow);
  if (!s.Valid()) {
    EVENT_LOG_TRACE(14, CONF, "CONF_ReadString: Sorry, invalid file handler\n");
    return -1;
  }
  DWORD n = 0;
  // The length goes in as the buffer's size and comes back as the line's length. If the line is
  // too long or the read fails, -1 or the engine's negative result is returned and the caller's
  // length stays as it was.
  int r = s.ReadLine(pszOut, *pdwLen, &n);
  if (r == CONF_LINE_TOO_LONG) r = -1;
  if (r >= 0) *pdwLen = n;
  s.Sync();
  return r;
}

int CONF_OpenFileSpace(int iHandle, int32_t iPosition, int32_t iCount) {
  CacheCtx c;
  CONF_CacheBegin(iHandle, &c);
  CONF_FILE_STORE_def s(iHandle, 1);
  if (!s.Valid()) {
    EVENT_LOG_TRACE(14, CONF, "CONF_OpenFileSpace: %s\n", "Can't read file position");
    return 0;
  }
  int r = s.Finish(s.OpenSpace(iPosition, iCount));
  if (r == 1) CONF_CacheDropFile(c);
  // Returns 0 if the position cannot be put back, even when the space was opened; the cache has
  // been dropped by then, so it holds nothing out of date.
  if (!s.Sync()) {
    EVENT_LOG_TRACE(14, CONF, "CONF_OpenFileSpace: %s\n", "Can't seek back to old location");
    return 0;
  }
  return r;
}

int CONF_S_CheckStringValidity(const char*) { return 1; }

int32_t CONF_S_SeekOffsetFileByIndex(const char*, const char*, int) { return -1; }

int CONF_S_GetNextValueByIndex(const char*, const char*, int) { return -1; }
