/*
 * Finds and edits titles, value lines and list entries through a store: a byte text with a current
 * position that is either an open file or a buffer held in memory. The engine functions locate a
 * title, scan its block line by line and then change the text by removing bytes, opening a gap and
 * writing into it. A file store reads from disk until its first change, which loads the whole
 * text; from then on it works on that copy. Nothing reaches the disk until Finish commits a
 * successful operation, or, when the handle has a batch, until CONF_BatchEnd writes the text the
 * operations shared. Checks and searches come before the first change, so that a refused operation
 * has nothing to take back.
 */
#include "service/ConfEngine.h"

#include "service/ConfIo.h"
#include "foundation/DebugPrint.h"
#include "foundation/EventLog.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <strings.h>
#include <string>

// ---------------------------------------------------------------------------
// Stores

// The largest file a change reads into memory.
static constexpr int32_t kLargestChangedFile = 512 << 20;

// ---------------------------------------------------------------------------
// Batches: one per handle that has one open. An entry is used only by the
// thread that works on its handle (under the lock of the file); the map
// itself is shared by every thread.

namespace {
std::mutex g_batchesLock;
// Never destroyed: a writer thread may still end a batch while the process
// exits.
std::map<int, CONF_BATCH_def>& g_batches = *new std::map<int, CONF_BATCH_def>;  // guarded by g_batchesLock (the map, not an entry's content)

// The lock covers just the look-up. The returned pointer stays usable afterwards because std::map
// keeps an entry's address while entries of other handles come and go. It ends when ForgetBatch
// erases this handle, so a store built during a batch must not be used after that batch has ended.
CONF_BATCH_def* FindBatch(int iHandle) {
  std::lock_guard<std::mutex> g(g_batchesLock);
  if (g_batches.empty()) return nullptr;
  auto it = g_batches.find(iHandle);
  return it == g_batches.end() ? nullptr : &it->second;
}

void ForgetBatch(int iHandle) {
  std::lock_guard<std::mutex> g(g_batchesLock);
  g_batches.erase(iHandle);
}
}  // namespace

// Counts nested begins in iDepth and records device and inode at the outermost one. Handle numbers
// are reused by the system, so the recorded identity is what tells a nested begin from a leftover
// entry belonging to a file that was closed earlier. Without an identity no batch is opened and
// the answer is 0.
int CONF_BatchBegin(int iHandle) {
  CONF_IO_IDENTITY_def id;
  if (!CONF_IO_GetIdentity(iHandle, &id)) return 0;
  std::lock_guard<std::mutex> g(g_batchesLock);
  CONF_BATCH_def& b = g_batches[iHandle];
  if (b.iDepth > 0 && (b.qwDevice != id.qwDevice || b.qwInode != id.qwInode)) {
    // A handle closed without its batch ending, and its number given again.
    EVENT_LOG_TRACE(14, CONF, "CONF_S_BeginChanges: handle [%d] had a batch of another file; its changes are dropped\n",
                    iHandle);
    b = CONF_BATCH_def();
  }
  // Only an outermost begin stores the identity; a nested one has just been compared with it.
  if (b.iDepth == 0) {
    b.qwDevice = id.qwDevice;
    b.qwInode = id.qwInode;
  }
  ++b.iDepth;
  return 1;
}

bool CONF_BatchOpen(int iHandle) { return FindBatch(iHandle) != nullptr; }

// Answers -1 when the handle has no batch. After two begins, the first end lowers the depth from 2
// to 1 and returns 1 without writing; the second reaches 0 and writes. flAll skips the counting
// and ends the batch at whatever depth it has. The entry is dropped even when the write fails, so
// the changes in memory are lost then and a caller has to make them again.
int CONF_BatchEnd(int iHandle, bool flAll, bool* pflWritten) {
  if (pflWritten) *pflWritten = false;
  CONF_BATCH_def* b = FindBatch(iHandle);
  if (!b) return -1;
  if (!flAll && --b->iDepth > 0) return 1;
  int r = 1;
  // flChanged is set by Commit, so a batch that was only read, or whose operations all failed,
  // leaves the file untouched.
  if (b->flChanged && b->flLoaded) {
    // The handle keeps its position across the replacement.
    const int32_t at = CONF_IO_Tell(iHandle);
    if (CONF_IO_Replace(iHandle, b->text.data(), b->text.size())) {
      if (pflWritten) *pflWritten = true;
    } else {
      char path[1024];
      // Taken before CONF_IO_GetPath runs, since a call in between could overwrite errno and the
      // log would name the wrong reason.
      const int e = errno;
      EVENT_LOG_TRACE(16, CONF, "CONF_S_EndChanges: Can't write the changed file %s (%s); it stays as it was\n",
                      CONF_IO_GetPath(iHandle, path, sizeof path) ? path : "an open file", strerror(e));
      r = 0;
    }
    if (at >= 0) CONF_IO_Seek(iHandle, at, 0);
  }
  ForgetBatch(iHandle);
  return r;
}

// ---------------------------------------------------------------------------
// Stores

CONF_FILE_STORE_def::CONF_FILE_STORE_def(int iHandle, size_t dwWindow) : m_iHandle(iHandle), m_window(dwWindow) {
  m_pWin = m_window.data();
  // The store keeps its own position in pos. Reads move the handle's position about, so the two
  // agree again only after Sync. A handle whose position cannot be told is marked invalid and
  // starts from 0.
  pos = CONF_IO_Tell(iHandle);
  m_flValid = pos >= 0;
  if (!m_flValid) pos = 0;
  // In a batch the store works on the batch's text rather than on its own. That is how a later
  // store on the same handle sees what earlier operations changed, and why a failed operation must
  // be rolled back here instead of simply being forgotten.
  m_pBatch = FindBatch(iHandle);
  if (m_pBatch) {
    m_pText = &m_pBatch->text;
    m_flLoaded = m_pBatch->flLoaded;
  }
}

// Has to follow the work on the store when the handle itself is to stand at pos: Fill and ReadAt
// leave it wherever their last read ended.
int CONF_FILE_STORE_def::Sync() { return CONF_IO_Seek(m_iHandle, pos, 0) == pos ? 1 : 0; }

std::string CONF_FILE_STORE_def::Name() {
  char path[1024];
  return CONF_IO_GetPath(m_iHandle, path, sizeof path) ? std::string(path) : std::string("an open file");
}

// Makes the window begin at the given position. For a loaded text it points straight into the
// vector, so a change that reallocates or shifts the vector must empty the window first; the
// changing methods do this by setting m_iWinLen to 0.
int CONF_FILE_STORE_def::Fill(int32_t at) {
  m_iWinLen = 0;
  m_flWinEnd = false;
  m_iWinStart = at;
  if (m_flLoaded) {
    // The text itself is the window, up to its end.
    const std::vector<char>& t = *m_pText;
    if (at < 0 || static_cast<size_t>(at) > t.size()) return 0;
    m_pWin = t.data() + at;
    m_iWinLen = static_cast<int32_t>(t.size() - static_cast<size_t>(at));
    m_flWinEnd = true;
    return 1;
  }
  m_pWin = m_window.data();
  if (CONF_IO_Seek(m_iHandle, at, 0) != at) return 0;
  int r = CONF_IO_Read(m_iHandle, m_window.data(), static_cast<DWORD>(m_window.size()));
  if (r < 0) return 0;
  m_iWinLen = r;
  // A read shorter than the window is taken as the end of the file. When the text ends exactly at
  // the window's edge this stays false, and the next Fill reads 0 bytes, which ReadLineQuiet also
  // takes as the end.
  m_flWinEnd = static_cast<size_t>(r) < m_window.size();
  return 1;
}

int CONF_FILE_STORE_def::ReadLine(char* out, DWORD cap, DWORD* len) {
  if (!GEN_flPrintConfFiles) return ReadLineQuiet(out, cap, len);
  EVENT_LOG_PrintConfFiles("CONF_ReadString: ENTER\n");
  int r = ReadLineQuiet(out, cap, len);
  EVENT_LOG_PrintConfFiles("CONF_ReadString: EXIT(%d), strLen= %d\n", r, r < 0 ? 0 : static_cast<int>(*len));
  return r;
}

// Copies bytes from pos up to the next line feed, refilling the window as often as the line needs.
// pos moves only on the answers 1 and 0; on an error or a line that is too long it still marks the
// line's start, which ReadLineSkippingLong relies on. A last line without a line feed answers 0,
// with its bytes in out and its length in *len.
int CONF_FILE_STORE_def::ReadLineQuiet(char* out, DWORD cap, DWORD* len) {
  int32_t cur = pos;
  DWORD n = 0;
  for (;;) {
    // Refills only when cur has left the window, so consecutive short lines are served from one
    // read. Standing just behind a window known to reach the text's end needs no further read.
    if (cur < m_iWinStart || cur >= m_iWinStart + m_iWinLen) {
      bool atEnd = m_flWinEnd && cur == m_iWinStart + m_iWinLen;
      if (!atEnd) {
        if (!Fill(cur)) {
          EVENT_LOG_TRACE(14, CONF, "CONF_ReadString: Sorry, invalid file handler\n");
          return -1;
        }
        atEnd = m_iWinLen == 0;
      }
      if (atEnd) {
        if (cap) out[std::min<DWORD>(n, cap - 1)] = 0;
        *len = n;
        pos = cur;
        return 0;
      }
    }
    const char* p = m_pWin + (cur - m_iWinStart);
    int32_t avail = m_iWinStart + m_iWinLen - cur;
    const char* lf = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(avail)));
    int32_t take = lf ? static_cast<int32_t>(lf - p) : avail;
    for (int32_t i = 0; i < take; ++i) {
      if (p[i] == '\r') continue;
      // One byte is kept for the terminator. With a capacity of 2600, the byte that would become
      // the 2600th is refused, so 2599 is the longest line; dropped carriage returns do not count
      // towards it.
      if (n + 1 >= cap) {
        if (cap) out[cap - 1] = 0;
        EVENT_LOG_TRACE(14, CONF,
                        "CONF_ReadString: input buffer is shorter then current line size. strLen= %d , "
                        "current line=\"%s\"\n",
                        static_cast<int>(cap), cap ? out : "");
        return CONF_LINE_TOO_LONG;
      }
      out[n++] = p[i];
    }
    cur += take;
    if (lf) {
      out[n] = 0;
      *len = n;
      pos = cur + 1;
      return 1;
    }
  }
}

// Once loaded, the text in memory decides the length, since it may already differ from the file on
// disk.
int32_t CONF_FILE_STORE_def::Length() {
  return m_flLoaded ? static_cast<int32_t>(m_pText->size()) : CONF_IO_Length(m_iHandle);
}

// Reads the whole file into memory before its first change.
int CONF_FILE_STORE_def::Load() {
  // Each changing method calls this first, and only the first call reads. From then on Length,
  // ReadAt and Fill answer from memory, so later steps of an operation see the earlier ones.
  if (m_flLoaded) return 1;
  int32_t end = CONF_IO_Length(m_iHandle);
  // Positions are int32_t throughout, so the limit of 536870912 bytes also leaves room for the
  // text to grow within their range.
  if (end < 0 || end > kLargestChangedFile) {
    EVENT_LOG_TRACE(14, CONF, "%s: Can't read the file to change it (length %d)\n", pszOp, static_cast<int>(end));
    return 0;
  }
  std::vector<char> text(static_cast<size_t>(end));
  // Read into a local vector and swapped in only when complete: a failed read leaves the store's
  // or the batch's text as it was.
  if (!ReadAt(0, text.data(), end)) {
    EVENT_LOG_TRACE(14, CONF, "%s: Can't read the file to change it\n", pszOp);
    return 0;
  }
  m_pText->swap(text);
  m_flLoaded = true;
  if (m_pBatch) m_pBatch->flLoaded = true;
  m_iWinLen = 0;
  m_flWinEnd = false;
  return 1;
}

// Takes back one operation inside a batch, newest step first, because each record's offsets fit
// only the text as it stood right after that step. Kind 0 erases an opened gap, kind 1 puts
// removed bytes back, and the remaining kind restores overwritten bytes and the old length.
// Example: 10 bytes written at 95 of a 100-byte text saved 5 old bytes and the length 100; undoing
// copies the 5 back and cuts the text from 105 to 100.
void CONF_FILE_STORE_def::Rollback() {
  std::vector<char>& t = *m_pText;
  for (auto u = m_undo.rbegin(); u != m_undo.rend(); ++u) {
    switch (u->kind) {
      case 0: t.erase(t.begin() + u->at, t.begin() + u->at + u->n); break;
      case 1: t.insert(t.begin() + u->at, u->bytes.begin(), u->bytes.end()); break;
      default:
        if (!u->bytes.empty()) memcpy(t.data() + u->at, u->bytes.data(), u->bytes.size());
        t.resize(static_cast<size_t>(u->n));
        break;
    }
  }
  m_undo.clear();
  m_iWinLen = 0;
  m_flWinEnd = false;
}

// Makes the operation's change final. In a batch that means marking the batch as changed and
// dropping the undo records, so that a later failing operation rolls back its own steps and not
// these. Without a batch the whole text replaces the file at once.
int CONF_FILE_STORE_def::Commit() {
  if (!m_flChanged) return 1;
  if (m_pBatch) {
    // The batch's end writes the text.
    m_pBatch->flChanged = true;
    m_undo.clear();
    m_flChanged = false;
    return 1;
  }
  if (!CONF_IO_Replace(m_iHandle, m_text.data(), m_text.size())) {
    EVENT_LOG_TRACE(16, CONF, "%s: Can't write the changed file %s (%s); it stays as it was\n", pszOp,
                    Name().c_str(), strerror(errno));
    return 0;
  }
  m_flChanged = false;
  return 1;
}

// The last step of an operation, given its answer. Only the answer 1 commits; a failed commit
// turns it into 0, and other answers pass through unchanged.
int32_t CONF_FILE_STORE_def::Finish(int32_t r) {
  if (r != 1) {
    if (m_flChanged) {
      EVENT_LOG_TRACE(14, CONF, "%s: The operation failed half way; the file stays as it was\n", pszOp);
      // Without a batch the half-changed text belongs to this store and is simply not written. A
      // batch's text is shared with the operations before and after, so it has to be restored.
      if (m_pBatch) Rollback();
    }
    m_flChanged = false;
    return r;
  }
  return Commit() ? r : 0;
}

// Overwrites bytes and extends the text when the write reaches past its end. The sum is checked in
// 64 bits before loading, so that a position near the int32_t limit cannot wrap round.
int CONF_FILE_STORE_def::WriteAt(int32_t at, const char* p, int32_t n) {
  m_iWinLen = 0;
  m_flWinEnd = false;
  if (n == 0) return 1;
  if (at < 0 || n < 0 || static_cast<int64_t>(at) + n > INT32_MAX || !Load()) return 0;
  std::vector<char>& t = *m_pText;
  if (m_pBatch) {
    const size_t old = t.size();
    // Only bytes that exist can be saved. Writing 10 bytes at 95 of a 100-byte text keeps 5;
    // writing at the very end keeps none, and the old length alone is enough to undo it.
    const size_t kept = static_cast<size_t>(at) < old ? std::min(old - static_cast<size_t>(at), static_cast<size_t>(n)) : 0;
    m_undo.push_back({2, at, static_cast<int32_t>(old), std::string(t.data() + (kept ? at : 0), kept)});
  }
  if (static_cast<size_t>(at) + static_cast<size_t>(n) > t.size()) t.resize(static_cast<size_t>(at) + n, 0);
  memcpy(t.data() + at, p, static_cast<size_t>(n));
  m_flChanged = true;
  return 1;
}

// All or nothing: a range reaching past the end answers 0. From the file it loops, because one
// read may return fewer bytes than were asked for.
int CONF_FILE_STORE_def::ReadAt(int32_t at, char* p, int32_t n) {
  if (n == 0) return 1;
  if (m_flLoaded) {
    const std::vector<char>& t = *m_pText;
    if (at < 0 || n < 0 || static_cast<int64_t>(at) + n > static_cast<int64_t>(t.size())) return 0;
    memcpy(p, t.data() + at, static_cast<size_t>(n));
    return 1;
  }
  if (CONF_IO_Seek(m_iHandle, at, 0) != at) return 0;
  for (int32_t done = 0; done < n;) {
    int r = CONF_IO_Read(m_iHandle, p + done, static_cast<DWORD>(n - done));
    if (r <= 0) return 0;
    done += r;
  }
  return 1;
}

// The text moves up by n bytes as if over "DEADBEEF" filler written at its
// end: the gap keeps the bytes that were there until the caller writes it.
int CONF_FILE_STORE_def::OpenSpace(int32_t at, int32_t n) {
  m_iWinLen = 0;
  m_flWinEnd = false;
  if (n <= 0) return n == 0 ? 1 : 0;
  if (!Load()) {
    EVENT_LOG_TRACE(14, CONF, "CONF_OpenFileSpace: %s\n", "Can't find length of file");
    return 0;
  }
  std::vector<char>& t = *m_pText;
  int32_t end = static_cast<int32_t>(t.size());
  if (at < 0 || at > end || static_cast<int64_t>(end) + n > INT32_MAX) {
    EVENT_LOG_TRACE(14, CONF, "CONF_OpenFileSpace: %s\n", "Can't seek to End of file");
    return 0;
  }
  t.resize(static_cast<size_t>(end) + static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) t[static_cast<size_t>(end + i)] = szOpenSpaceBuffer[i % CONF_OPEN_SPACE_BUFFER_SIZE];
  // Example: opening 10 bytes at 40 in a 100-byte text first grows it to 110, then moves the 60
  // bytes from 40 to 50. Bytes 40 to 49 still hold old text, so a WriteAt of the same range must
  // follow.
  memmove(t.data() + at + n, t.data() + at, static_cast<size_t>(end - at));
  if (m_pBatch) m_undo.push_back({0, at, n, {}});
  m_flChanged = true;
  // A position behind the gap moves along with its bytes; one exactly at the gap stays at the
  // gap's start.
  if (pos > at) pos += n;
  return 1;
}

// A count reaching past the end is cut to what is there, and a count of nothing succeeds without
// marking a change.
int CONF_FILE_STORE_def::RemoveSpace(int32_t at, int32_t n) {
  m_iWinLen = 0;
  m_flWinEnd = false;
  if (!Load()) {
    EVENT_LOG_TRACE(14, CONF, "CONF_RemoveFileSpace: %s\n", "Can't find length of file");
    return 0;
  }
  std::vector<char>& t = *m_pText;
  int32_t end = static_cast<int32_t>(t.size());
  if (at < 0 || at > end) return 0;
  n = std::min(n, end - at);
  if (n <= 0) return 1;
  // The bytes are copied before they are erased; Rollback has no other source for them.
  if (m_pBatch) m_undo.push_back({1, at, n, std::string(t.data() + at, static_cast<size_t>(n))});
  t.erase(t.begin() + at, t.begin() + at + n);
  m_flChanged = true;
  // Keeps pos on the same text. After removing 20 bytes at 40, a position of 70 becomes 50, one of
  // 45, inside the removed part, becomes 40, and one of 30 stays.
  if (pos >= at + n)
    pos -= n;
  else if (pos > at)
    pos = at;
  return 1;
}

CONF_BUFFER_STORE_def::CONF_BUFFER_STORE_def(CONF_BUFFER_def* pBuffer) : m_pBuffer(pBuffer) {
  flBuffer = true;
  pos = pBuffer->iPosition;
  // A position outside the text starts over at the beginning; titles ahead of it are then still
  // found.
  if (pos < 0 || static_cast<DWORD>(pos) > pBuffer->dwUsed) pos = 0;
}

// Gives the same answers as the file store's reader, including an unmoved pos for a line that is
// too long. The text is not terminated, so the search for the line feed is bounded by dwUsed.
int CONF_BUFFER_STORE_def::ReadLine(char* out, DWORD cap, DWORD* len) {
  const char* data = m_pBuffer->pData;
  int32_t used = static_cast<int32_t>(m_pBuffer->dwUsed);
  int32_t cur = pos;
  DWORD n = 0;
  const char* lf = cur < used ? static_cast<const char*>(memchr(data + cur, '\n', static_cast<size_t>(used - cur))) : nullptr;
  int32_t stop = lf ? static_cast<int32_t>(lf - data) : used;
  for (; cur < stop; ++cur) {
    if (data[cur] == '\r') continue;
    if (n + 1 >= cap) {
      if (cap) out[cap - 1] = 0;
      EVENT_LOG_TRACE(14, CONF,
                      "CONF_ReadStringBuffer: input buffer is shorter then current line size. strLen= %d , "
                      "current line=\"%s\"\n",
                      static_cast<int>(cap), cap ? out : "");
      return CONF_LINE_TOO_LONG;
    }
    out[n++] = data[cur];
  }
  if (cap) out[n] = 0;
  *len = n;
  if (!lf) {
    pos = used;
    return 0;
  }
  pos = stop + 1;
  return 1;
}

// Growth may be negative when a shorter line replaces a longer one. The engine asks before its
// first change, because a buffer has no rollback: what was moved stays moved.
bool CONF_BUFFER_STORE_def::HasRoom(int64_t growth) {
  return static_cast<int64_t>(m_pBuffer->dwUsed) + growth <= static_cast<int64_t>(m_pBuffer->dwSize) &&
         static_cast<int64_t>(m_pBuffer->dwUsed) + growth <= INT32_MAX;
}

// Memory is not allocated here; the gap has to fit into the dwSize bytes the holder provided. As
// in the file store, the gap keeps its old bytes until they are written.
int CONF_BUFFER_STORE_def::OpenSpace(int32_t at, int32_t n) {
  int32_t used = static_cast<int32_t>(m_pBuffer->dwUsed);
  if (n < 0 || at < 0 || at > used || !HasRoom(n)) return 0;
  memmove(m_pBuffer->pData + at + n, m_pBuffer->pData + at, static_cast<size_t>(used - at));
  m_pBuffer->dwUsed += static_cast<DWORD>(n);
  if (pos > at) pos += n;
  return 1;
}

int CONF_BUFFER_STORE_def::RemoveSpace(int32_t at, int32_t n) {
  int32_t used = static_cast<int32_t>(m_pBuffer->dwUsed);
  if (at < 0 || at > used) return 0;
  n = std::min(n, used - at);
  if (n <= 0) return 1;
  memmove(m_pBuffer->pData + at, m_pBuffer->pData + at + n, static_cast<size_t>(used - at - n));
  m_pBuffer->dwUsed -= static_cast<DWORD>(n);
  if (pos >= at + n)
    pos -= n;
  else if (pos > at)
    pos = at;
  return 1;
}

int CONF_BUFFER_STORE_def::WriteAt(int32_t at, const char* p, int32_t n) {
  int32_t used = static_cast<int32_t>(m_pBuffer->dwUsed);
  if (at < 0 || n < 0) return 0;
  if (at + n > used) {  // writing at the end grows the text
    // A write may begin at the end, which AppendTitle needs, but not beyond it, since that would
    // leave bytes in the text that nobody has set.
    if (at > used || !HasRoom(at + n - used)) return 0;
    m_pBuffer->dwUsed = static_cast<DWORD>(at + n);
  }
  memcpy(m_pBuffer->pData + at, p, static_cast<size_t>(n));
  return 1;
}

int CONF_BUFFER_STORE_def::ReadAt(int32_t at, char* p, int32_t n) {
  if (at < 0 || n < 0 || static_cast<int64_t>(at) + n > m_pBuffer->dwUsed) return 0;
  memcpy(p, m_pBuffer->pData + at, static_cast<size_t>(n));
  return 1;
}

// ---------------------------------------------------------------------------
// Lines too long for the reader

namespace {

// Texts and lines already warned of (a bounded set: the warning is a help,
// not a record).
std::mutex g_longLinesLock;
std::set<std::string> g_longLinesWarned;
// Once this many places are remembered nothing more is inserted, and long lines at new places are
// passed over without a warning.
constexpr size_t kLongLinesRemembered = 256;

// Where the line after the one at `at` begins (the text's end when none
// follows); 1/0.
int NextLineStart(CONF_STORE_def& s, int32_t at, int32_t* next) {
  int32_t end = s.Length();
  if (end < 0 || at < 0 || at > end) return 0;
  char block[CONF_MOVE_BLOCK_SIZE];
  // Reads in blocks because the line may be longer than a line buffer. When the end comes first,
  // the end itself is the answer, so a caller continuing from there meets the end of the text.
  for (int32_t o = at; o < end;) {
    int32_t k = std::min<int32_t>(end - o, sizeof block);
    if (!s.ReadAt(o, block, k)) return 0;
    if (const void* lf = memchr(block, '\n', static_cast<size_t>(k))) {
      *next = o + static_cast<int32_t>(static_cast<const char*>(lf) - block) + 1;
      return 1;
    }
    o += k;
  }
  *next = end;
  return 1;
}

// The 1-based number of the line that begins at `at`, or 0.
int32_t LineNumber(CONF_STORE_def& s, int32_t at) {
  char block[CONF_MOVE_BLOCK_SIZE];
  int32_t lines = 1;
  for (int32_t o = 0; o < at;) {
    int32_t k = std::min<int32_t>(at - o, sizeof block);
    if (!s.ReadAt(o, block, k)) return 0;
    for (int32_t i = 0; i < k; ++i) lines += block[i] == '\n';
    o += k;
  }
  return lines;
}

}  // namespace

int CONF_STORE_def::ReadLineSkippingLong(char* out, DWORD cap, DWORD* len, int32_t* start,
                                         const std::function<void(const char*)>& passedOver) {
  for (;;) {
    // Set again on each round, so the caller gets the start of the line that was returned and not
    // that of a long line passed over before it. Callers use it as the offset for removing or
    // replacing that line.
    if (start) *start = pos;
    int r = ReadLine(out, cap, len);
    if (r != CONF_LINE_TOO_LONG) return r;
    // The callback gets the terminated beginning of the long line, as much as fitted into out.
    // That is enough for FindInBlock to recognise a subject.
    if (passedOver && cap) passedOver(out);
    int32_t next = 0;
    if (!NextLineStart(*this, pos, &next)) return -1;
    // Warned of once per text and place; the line is counted only then.
    std::string name = Name();
    bool warn = false;
    {
      // Held only for the set; counting lines and logging happen outside, so that a long scan does
      // not hold up other threads.
      std::lock_guard<std::mutex> g(g_longLinesLock);
      if (g_longLinesWarned.size() < kLongLinesRemembered)
        warn = g_longLinesWarned.insert(name + ":" + std::to_string(pos)).second;
    }
    if (warn)
      EVENT_LOG_TRACE(10, CONF, "%s: line %d of %s is longer than %d bytes; it is passed over\n", pszOp,
                      static_cast<int>(LineNumber(*this, pos)), name.c_str(), CONF_LINE_BUFFER_SIZE - 1);
    pos = next;
  }
}

// ---------------------------------------------------------------------------
// Line matching

namespace {

inline bool IsTitleLine(const char* line, DWORD len) { return len >= 2 && line[0] == '[' && line[len - 1] == ']'; }

// The match is exact and case-sensitive: the title "ab" fits only the 4-byte line "[ab]".
// Comparing the length first keeps memcmp within the line and rules out longer titles with the
// same beginning.
inline bool IsThisTitle(const char* line, DWORD len, const char* title, size_t tlen) {
  return len == tlen + 2 && line[0] == '[' && line[len - 1] == ']' && memcmp(line + 1, title, tlen) == 0;
}

// A value line (kind '=') or list header (kind '@') of the subject: the
// first n bytes are the subject and byte n + 1 is the kind; bytes n and
// n + 2 are not examined.
inline bool IsSubjectLine(const char* line, DWORD len, const char* subj, size_t n, char kind) {
  // Example: for "Port" (n = 4) the line "Port<tab>=<tab>80" has its kind at byte 5. The shortest
  // match has n + 2 bytes, such as the list header "Port<tab>@" with 6.
  return len >= n + 2 && memcmp(line, subj, n) == 0 && line[n + 1] == kind;
}

inline bool HasBreak(const char* p) { return strpbrk(p, "\r\n") != nullptr; }

void Log(const CONF_STORE_def& s, const char* what) { EVENT_LOG_TRACE(14, CONF, "%s: %s\n", s.pszOp, what); }

// Reads the block from pos for the first line of the subject of that kind:
// 1 found (L its start, E just after it, line holds it), 0 not found (E the
// block's end: the next title line or the end of the text), -1 read error,
// CONF_LINE_TOO_LONG when the subject's line is too long to read: it is
// neither read nor replaced, and no other line of the subject is added
// beside it (a writer refuses), so the file keeps it as it stands.
int FindInBlock(CONF_STORE_def& s, const char* subj, size_t n, char kind, int32_t* L, int32_t* E, char* line,
                DWORD* lineLen) {
  // Set by the callback when a passed-over line begins like the wanted subject. It is tested
  // before the line that was read next, because that line may already belong to other text or be
  // the next title.
  bool tooLong = false;
  const auto passedOver = [&](const char* prefix) {
    tooLong = tooLong || IsSubjectLine(prefix, static_cast<DWORD>(strlen(prefix)), subj, n, kind);
  };
  for (;;) {
    int32_t before = s.pos;
    DWORD len = 0;
    int r = s.ReadLineSkippingLong(line, CONF_LINE_BUFFER_SIZE, &len, &before, passedOver);
    if (tooLong) {
      EVENT_LOG_TRACE(14, CONF, "%s: the line of %.*s is too long to read; it is kept as it stands\n", s.pszOp,
                      static_cast<int>(n), subj);
      return CONF_LINE_TOO_LONG;
    }
    if (r < 0) return -1;
    if (r == 0) {
      *E = s.pos;
      return 0;
    }
    if (IsTitleLine(line, len)) {
      *E = before;
      // Steps back in front of the next title line, so that a search continuing from pos still
      // sees it.
      s.pos = before;
      return 0;
    }
    if (IsSubjectLine(line, len, subj, n, kind)) {
      *L = before;
      *E = s.pos;
      if (lineLen) *lineLen = len;
      return 1;
    }
  }
}

// Appends "\n[title]\n" at the end: T is the old end, I and pos the new end.
int AppendTitle(CONF_STORE_def& s, const char* title, int32_t* T, int32_t* I) {
  // The leading line feed closes a last line that had none and otherwise leaves an empty line
  // before the title. Example: title "A" appended at 100 writes 5 bytes, giving T = 100 and I =
  // 105. T is then the line feed and not the bracket; a search from there passes the empty line
  // and finds the title next.
  int32_t end = s.Length();
  if (end < 0) return 0;
  std::string text;
  text.reserve(strlen(title) + 4);
  text += "\n[";
  text += title;
  text += "]\n";
  if (!s.WriteAt(end, text.data(), static_cast<int32_t>(text.size()))) return 0;
  *T = end;
  *I = end + static_cast<int32_t>(text.size());
  s.pos = *I;
  return 1;
}

// Title found or to be created: its position, the insertion point after its
// title line, and the growth that creating it costs.
struct TitleSpot {
  bool found = false;
  int32_t T = -1;
  int32_t I = -1;
};

// Wraps round the end, so a title standing before pos is found as well. With fromStart the first
// of several equal titles is taken; otherwise it is the first one at or after pos.
int LocateTitle(CONF_STORE_def& s, const char* title, TitleSpot* spot, bool fromStart) {
  if (fromStart) s.pos = 0;
  int r = CONF_FindTitle(s, title, &spot->T, &spot->I, true);
  spot->found = r == 1;
  return r;
}

// Called after the checks of texts and room, so that a refused write does not leave an empty title
// behind.
int EnsureTitle(CONF_STORE_def& s, const char* title, TitleSpot* spot) {
  if (spot->found) return 1;
  if (!AppendTitle(s, title, &spot->T, &spot->I)) return 0;
  spot->found = true;
  return 1;
}

// Has to match what AppendTitle writes: two line feeds and two brackets around the title, 5 bytes
// for "A". The room check would be wrong if the two differed.
int64_t TitleCost(const TitleSpot& spot, const char* title) {
  return spot.found ? 0 : static_cast<int64_t>(strlen(title)) + 4;
}

}  // namespace

int CONF_IsSafeTitle(const char* pszTitle) { return pszTitle && !HasBreak(pszTitle); }

// A leading tab would make the line read as a list entry. A leading bracket could make it a title
// line: the subject "[x" with the value "y]" gives a line that begins with "[" and ends with "]".
int CONF_IsSafeSubject(const char* pszSubject) {
  return pszSubject && *pszSubject && *pszSubject != '[' && *pszSubject != '\t' && !HasBreak(pszSubject);
}

int CONF_IsSafeText(const char* pszText) { return pszText && !HasBreak(pszText); }

// Searches from pos to the end and then, with flWrap, from 0 up to where it began. With pos at 500
// and the title at 200, the first pass finds nothing and the second stops at 200. Since operations
// leave pos at their title, repeated work on one section finds it at once. When the title is
// absent pos is put back; after a read error it is not.
int CONF_FindTitle(CONF_STORE_def& s, const char* pszTitle, int32_t* piT, int32_t* piI, bool flWrap) {
  size_t tlen = strlen(pszTitle);
  int32_t start = s.pos;
  bool wrapped = false;
  char line[CONF_LINE_BUFFER_SIZE];
  for (;;) {
    int32_t before = s.pos;
    if (wrapped && before >= start) break;
    DWORD len = 0;
    int r = s.ReadLineSkippingLong(line, sizeof line, &len, &before);
    if (r < 0) return -1;
    if (r == 1) {
      if (IsThisTitle(line, len, pszTitle, tlen)) {
        *piT = before;
        *piI = s.pos;
        return 1;
      }
      continue;
    }
    // A search that began at 0 has already seen the whole text, so a second pass would find
    // nothing new.
    if (wrapped || !flWrap || start == 0) break;
    wrapped = true;
    s.pos = 0;
  }
  s.pos = start;
  return 0;
}

// ---------------------------------------------------------------------------
// Values

int CONF_EngineReadValue(CONF_STORE_def& s, const char* pszTitle, const char* pszSubject, char* pszOut,
                         DWORD* pdwLen) {
  if (!pszTitle) return Log(s, "Title is NULL"), 0;
  if (!pszSubject) return Log(s, "Subject is NULL"), 0;
  if (strlen(pszTitle) > CONF_MAX_TITLE_SIZE) return Log(s, "Title to long"), 0;
  size_t n = strlen(pszSubject);
  if (n > CONF_MAX_SUBJECT_SIZE) return Log(s, "Subject to long"), 0;
  if (!pszOut || !pdwLen) return Log(s, "Output is NULL"), 0;
  int32_t start = s.pos;
  TitleSpot spot;
  if (LocateTitle(s, pszTitle, &spot, false) != 1) return 0;
  char line[CONF_LINE_BUFFER_SIZE];
  DWORD len = 0;
  int32_t L = 0, E = 0;
  int r = FindInBlock(s, pszSubject, n, '=', &L, &E, line, &len);
  if (r != 1) {
    // After a miss a buffer gets back the position it had before the call, while a file is left at
    // the title.
    s.pos = s.flBuffer ? start : spot.T;
    return 0;
  }
  // The value follows the subject and the three bytes of tab, "=" and tab. In "Port<tab>=<tab>80"
  // it starts at byte 7, and *pdwLen must be at least 3 and becomes 3. A line ending right after
  // "=" has an empty value.
  const char* value = len >= n + 3 ? line + n + 3 : "";
  size_t vlen = strlen(value);
  s.pos = spot.T;
  if (*pdwLen < vlen + 1) {
    EVENT_LOG_TRACE(14, CONF, "%s: Sorry, output buffer to short \n", s.pszOp);
    return 0;
  }
  memcpy(pszOut, value, vlen + 1);
  *pdwLen = static_cast<DWORD>(vlen + 1);
  return 1;
}

// Builds the new line first, then looks for the old one and decides between overwriting and
// moving. The title is created when missing. pTouched, when given, receives the old line and the
// new one without their line feeds, and may hold them even if a later step fails.
int CONF_EngineWriteValue(CONF_STORE_def& s, const char* pszTitle, const char* pszSubject, const char* pszValue,
                          CONF_TOUCHED_LINES_def* pTouched) {
  if (!pszTitle) return Log(s, "Title is NULL"), 0;
  if (!pszSubject) return Log(s, "Subject is NULL"), 0;
  if (!pszValue) return Log(s, "Value is NULL"), 0;
  if (strlen(pszTitle) > CONF_MAX_TITLE_SIZE) return Log(s, "title to long"), 0;
  size_t n = strlen(pszSubject);
  // Subject and value share the limit of 2590 bytes. With the three separator bytes the longest
  // line is 2593, below the 2599 a search can read, so what is written here can be found again.
  if (n + strlen(pszValue) > CONF_MAX_SUBJECT_SIZE) return Log(s, "subject to long"), 0;
  if (!CONF_IsSafeTitle(pszTitle) || !CONF_IsSafeSubject(pszSubject) || !CONF_IsSafeText(pszValue))
    return Log(s, "Refused a text with a line break or a subject that would not read back"), 0;
  if (!CONF_S_CheckStringValidity(pszValue)) return Log(s, "Not a valid string"), 0;

  std::string text;
  text.reserve(n + strlen(pszValue) + 4);
  text += pszSubject;
  text += "\t=\t";
  text += pszValue;
  text += '\n';
  int32_t nl = static_cast<int32_t>(text.size());

  TitleSpot spot;
  if (LocateTitle(s, pszTitle, &spot, false) < 0) return Log(s, "Cannot read title"), 0;
  bool found = false;
  int32_t L = 0, E = 0;
  if (spot.found) {
    char line[CONF_LINE_BUFFER_SIZE];
    DWORD len = 0;
    int r = FindInBlock(s, pszSubject, n, '=', &L, &E, line, &len);
    // Refused without a further message, as FindInBlock has logged it. Adding a second line for
    // the subject would leave two that contradict each other.
    if (r == CONF_LINE_TOO_LONG) return 0;
    if (r < 0) return Log(s, "Cannot read title"), 0;
    found = r == 1;
    if (found && pTouched) pTouched->lines.emplace_back(line, len);
  }
  if (pTouched) pTouched->lines.emplace_back(text.data(), text.size() - 1);
  // Lengths include the line feed. "Port<tab>=<tab>80" takes 10 bytes, so 81 is written over it in
  // place. 8080 needs 12, so the old line is removed, the new one goes first in the section, and
  // the growth is 2.
  bool inPlace = found && E - L == nl;
  int64_t growth = inPlace ? 0 : TitleCost(spot, pszTitle) + nl - (found ? E - L : 0);
  if (!s.HasRoom(growth)) return Log(s, "No room left in the buffer"), 0;
  if (!EnsureTitle(s, pszTitle, &spot)) return Log(s, "Cannot read title"), 0;

  if (inPlace) {
    if (!s.WriteAt(L, text.data(), nl)) return Log(s, "Can't write new subject"), 0;
  } else {
    // Removal comes first because the room check counted the net growth; opening the gap before it
    // could run out of space in a full buffer. spot.I stays right, since the removed line lies at
    // or behind it.
    if (found && !s.RemoveSpace(L, E - L)) {
      EVENT_LOG_TRACE(14, CONF, "%s: Can't remove the subject before adding new one \n", s.pszOp);
      return 0;
    }
    if (!s.OpenSpace(spot.I, nl)) return Log(s, "Can't open space for the new subject"), 0;
    if (!s.WriteAt(spot.I, text.data(), nl)) return Log(s, "Can't write new subject"), 0;
  }
  s.pos = spot.T;
  return 1;
}

// Searches from the start of the text and removes the first value line of the subject; lists of
// the same name stay. A missing subject answers 0, unlike the list removals, which count an absent
// list or entry as done.
int CONF_EngineRemoveSubject(CONF_STORE_def& s, const char* pszTitle, const char* pszSubject,
                             CONF_TOUCHED_LINES_def* pTouched) {
  if (!pszTitle) return Log(s, "Title is NULL"), 0;
  if (!pszSubject) return Log(s, "Subject is NULL"), 0;
  if (strlen(pszTitle) > CONF_MAX_TITLE_SIZE) return Log(s, "Sorry, title to long"), 0;
  size_t n = strlen(pszSubject);
  if (n > CONF_MAX_SUBJECT_SIZE) {
    EVENT_LOG_TRACE(14, CONF, "CONF_S_RemoveSubject: Sorry, subject to long \n");
    return 0;
  }
  TitleSpot spot;
  int r = LocateTitle(s, pszTitle, &spot, true);
  if (r != 1) return Log(s, "Sorry, can't find title"), 0;
  char line[CONF_LINE_BUFFER_SIZE];
  DWORD len = 0;
  int32_t L = 0, E = 0;
  r = FindInBlock(s, pszSubject, n, '=', &L, &E, line, &len);
  if (r != 1) {
    s.pos = spot.T;
    return 0;
  }
  if (pTouched) pTouched->lines.emplace_back(line, len);
  if (!s.RemoveSpace(L, E - L)) {
    EVENT_LOG_TRACE(14, CONF, "CONF_S_RemoveSubject: Can't remove the subject \n");
    return 0;
  }
  s.pos = spot.T;
  return 1;
}

// The block of a title: from the line feed before its title line up to the
// line feed before the next title line, or to the end of the text.
static int TitleBlockSpan(CONF_STORE_def& s, const TitleSpot& spot, int32_t* from, int32_t* to,
                          CONF_TOUCHED_LINES_def* pTouched) {
  char line[CONF_LINE_BUFFER_SIZE];
  s.pos = spot.I;
  int32_t next = -1;
  for (;;) {
    int32_t before = s.pos;
    DWORD len = 0;
    int r = s.ReadLineSkippingLong(line, sizeof line, &len, &before);
    if (r < 0) return 0;
    if (r == 0) break;
    if (IsTitleLine(line, len)) {
      next = before;
      break;
    }
    if (pTouched) pTouched->lines.emplace_back(line, len);
  }
  // The line feed just before the next title belongs to that title's block and is left out.
  // Example: with one at 0, "[A]" at 1, a value line at 5, an empty line at 11 and "[B]" at 12,
  // the block of A is bytes 0 to 10, and what remains starts with B's own line feed.
  int32_t end = next >= 0 ? next - 1 : s.Length();
  if (end < 0) return 0;
  *from = spot.T > 0 ? spot.T - 1 : 0;
  *to = std::max(end, *from);
  return 1;
}

// The caller chooses through iMissing what an absent title answers, so a removal can count as done
// or as failed. On success pos stands where the block began, as there is no title left to stand
// on.
int CONF_EngineRemoveTitle(CONF_STORE_def& s, const char* pszTitle, bool flFromStart, int iMissing,
                           CONF_TOUCHED_LINES_def* pTouched) {
  if (!pszTitle) return Log(s, "Title is NULL"), 0;
  if (strlen(pszTitle) > CONF_MAX_TITLE_SIZE) return Log(s, "Sorry, title to long"), 0;
  TitleSpot spot;
  int r = LocateTitle(s, pszTitle, &spot, flFromStart);
  if (r < 0) return Log(s, "Can't read file"), 0;
  if (r == 0) return iMissing;
  int32_t from = 0, to = 0;
  if (!TitleBlockSpan(s, spot, &from, &to, pTouched)) return Log(s, "Can't read file"), 0;
  if (!s.RemoveSpace(from, to - from)) return Log(s, "Can't remove the subject"), 0;
  s.pos = from;
  return 1;
}

int CONF_EngineReadTitleBlock(CONF_STORE_def& s, const char* pszTitle, char* pOut, DWORD* pdwLen, bool flFromStart) {
  if (!pszTitle || !pOut || !pdwLen) return Log(s, "NULL argument"), 0;
  if (flFromStart) s.pos = 0;
  TitleSpot spot;
  // Searches without the wrap, so a caller reading on from pos is not given a block that lies
  // before it.
  int r = CONF_FindTitle(s, pszTitle, &spot.T, &spot.I, false);
  if (r < 0) return -1;
  if (r == 0) return 0;
  spot.found = true;
  int32_t from = 0, to = 0;
  if (!TitleBlockSpan(s, spot, &from, &to, nullptr)) return -1;
  DWORD size = static_cast<DWORD>(to - from);
  // A block exactly as long as the output fits but gets no terminator: 11 bytes into 11 are
  // unterminated, into 12 terminated. Callers have to go by *pdwLen, which is the length without a
  // terminator.
  if (size > *pdwLen) {
    EVENT_LOG_TRACE(14, CONF, "CONF_S_ReadTitleToBuffer: Sorry, not enought space in buffer \n");
    s.pos = spot.T;
    return 0;
  }
  if (!s.ReadAt(from, pOut, static_cast<int32_t>(size))) {
    EVENT_LOG_TRACE(14, CONF, "CONF_S_ReadTitleToBuffer: Can't read from file \n");
    return -1;
  }
  if (size < *pdwLen) pOut[size] = 0;
  *pdwLen = size;
  s.pos = spot.T;
  return 1;
}

// ---------------------------------------------------------------------------
// Lists

namespace {

// Finds the title from the start (or from pos with the wrap) and in its block
// the list header: 1 title found (H the header's start or -1, HE after it),
// 0 title missing, -1 read error.
int FindList(CONF_STORE_def& s, const char* title, const char* subj, bool fromStart, TitleSpot* spot, int32_t* H,
             int32_t* HE) {
  int r = LocateTitle(s, title, spot, fromStart);
  if (r != 1) return r;
  char line[CONF_LINE_BUFFER_SIZE];
  int32_t L = 0, E = 0;
  r = FindInBlock(s, subj, strlen(subj), '@', &L, &E, line, nullptr);
  if (r < 0) return -1;
  *H = r == 1 ? L : -1;
  *HE = r == 1 ? E : -1;
  return 1;
}

// Reads the line at pos as an entry: 1 an entry (text copied, pos after the
// line), 0 not an entry or the end, -1 read error or a text that does not fit.
int ReadEntry(CONF_STORE_def& s, char* out, DWORD* len, int32_t* lineStart) {
  char line[CONF_LINE_BUFFER_SIZE];
  if (lineStart) *lineStart = s.pos;
  DWORD n = 0;
  int r = s.ReadLineSkippingLong(line, sizeof line, &n, lineStart);
  if (r < 0) return -1;
  // A line that does not begin with a tab ends the list, be it a value line, an empty line or the
  // next title. It has been consumed by then, so callers put pos back themselves.
  if (r == 0 || n == 0 || line[0] != '\t') return 0;
  if (out) {
    if (!len || *len < n) {
      EVENT_LOG_TRACE(14, CONF, "CONF_S_ReadNext: %s\n", "Output buffer to short");
      return -1;
    }
    // The tab is skipped, so n bytes from line + 1 are the text and its terminator. For "<tab>abc"
    // n is 4, "abc" and the terminator are copied, and *len becomes 4.
    memcpy(out, line + 1, n);  // the text after the tab and its terminator
    *len = n;
  }
  return 1;
}

}  // namespace

// Does not look for an equal entry, so writing the same one twice stores it twice. Title, header
// and entry are worked out and checked for room before the title is created.
int CONF_EngineWriteToList(CONF_STORE_def& s, const char* pszTitle, const char* pszSubject, const char* pszEntry,
                           bool flEmptyEntryLine) {
  if (!pszTitle) return Log(s, "Title is NULL"), 0;
  if (!pszSubject) return Log(s, "Subject is NULL"), 0;
  if (!pszEntry) return Log(s, "Entry is NULL"), 0;
  if (strlen(pszTitle) > CONF_MAX_TITLE_SIZE) return Log(s, "title to long"), 0;
  size_t n = strlen(pszSubject);
  if (n + strlen(pszEntry) > CONF_MAX_SUBJECT_SIZE) return Log(s, "subject to long"), 0;
  if (!CONF_IsSafeTitle(pszTitle) || !CONF_IsSafeSubject(pszSubject) || !CONF_IsSafeText(pszEntry))
    return Log(s, "Refused a text with a line break or a subject that would not read back"), 0;
  if (!CONF_S_CheckStringValidity(pszEntry)) return Log(s, "Not a valid string"), 0;

  TitleSpot spot;
  if (LocateTitle(s, pszTitle, &spot, false) < 0) return Log(s, "Cannot read title"), 0;
  int32_t H = -1, HE = -1;
  if (spot.found) {
    char line[CONF_LINE_BUFFER_SIZE];
    int32_t L = 0, E = 0;
    int r = FindInBlock(s, pszSubject, n, '@', &L, &E, line, nullptr);
    if (r < 0) return Log(s, "Cannot read title"), 0;
    if (r == 1) H = L, HE = E;
  }
  std::string text;
  if (H < 0) {
    text += pszSubject;
    text += "\t@\n";
  }
  // An empty entry on a missing list writes just the header, which makes an empty list. On an
  // existing list it adds a line holding a tab only if flEmptyEntryLine is set; otherwise nothing
  // changes and the answer is still 1.
  if (*pszEntry || (H >= 0 && flEmptyEntryLine)) {
    text += '\t';
    text += pszEntry;
    text += '\n';
  }
  if (!s.HasRoom(TitleCost(spot, pszTitle) + static_cast<int64_t>(text.size())))
    return Log(s, "No room left in the buffer"), 0;
  if (!EnsureTitle(s, pszTitle, &spot)) return Log(s, "Cannot read title"), 0;
  if (!text.empty()) {
    // A new list goes right after the title line, header and entry in one piece. For an existing
    // one the entry goes directly behind the header, ahead of the older entries.
    int32_t at = H < 0 ? spot.I : HE;
    int32_t len = static_cast<int32_t>(text.size());
    if (!s.OpenSpace(at, len)) return Log(s, "Can't open space for the new subject"), 0;
    if (!s.WriteAt(at, text.data(), len)) return Log(s, "Can't write new subject"), 0;
  }
  s.pos = spot.T;
  return 1;
}

// Answers the position after the entry, to be passed to CONF_EngineReadNextInList. It cannot be 0
// for a real entry, because a title line and a header come before it. piTitleFound tells the zero
// answers apart: 0 the title was not found, 1 the list is missing or empty, -1 the entry could not
// be read or did not fit.
int32_t CONF_EngineReadFirstInList(CONF_STORE_def& s, const char* pszTitle, const char* pszSubject, char* pszOut,
                                   DWORD* pdwLen, int32_t* piEntryPosition, int* piTitleFound) {
  if (piTitleFound) *piTitleFound = 0;
  if (!pszTitle || !pszSubject || !pszOut || !pdwLen) return Log(s, "NULL argument"), 0;
  TitleSpot spot;
  int32_t H = -1, HE = -1;
  if (FindList(s, pszTitle, pszSubject, true, &spot, &H, &HE) != 1) {
    if (!piTitleFound) Log(s, "No title found");
    return 0;
  }
  if (piTitleFound) *piTitleFound = 1;
  if (H < 0) {
    s.pos = spot.T;
    return 0;
  }
  s.pos = HE;
  int32_t start = 0;
  int r = ReadEntry(s, pszOut, pdwLen, &start);
  if (r != 1) {
    s.pos = spot.T;
    if (r < 0 && piTitleFound) *piTitleFound = -1;
    return 0;
  }
  if (piEntryPosition) *piEntryPosition = start;
  return s.pos;
}

// The cursor is a plain byte offset with no state behind it. A change of the text before it shifts
// the entries, so a walk through a list has to start again after such a change. The end of the
// list and a failed read both answer 0.
int32_t CONF_EngineReadNextInList(CONF_STORE_def& s, int32_t iCursor, char* pszOut, DWORD* pdwLen) {
  if (iCursor == 0) return Log(s, "Can't find in list from a zero seek value"), 0;
  if (iCursor < 0 || iCursor > s.Length()) return Log(s, "Cursor beyond the end of the text"), 0;
  if (!pszOut || !pdwLen) return Log(s, "NULL argument"), 0;
  s.pos = iCursor;
  if (ReadEntry(s, pszOut, pdwLen, nullptr) != 1) return 0;
  return s.pos;
}

int CONF_EngineFindInList(CONF_STORE_def& s, const char* pszTitle, const char* pszSubject, const char* pszEntry) {
  if (!pszTitle || !pszSubject || !pszEntry) return Log(s, "NULL argument"), 0;
  TitleSpot spot;
  int32_t H = -1, HE = -1;
  if (FindList(s, pszTitle, pszSubject, true, &spot, &H, &HE) != 1 || H < 0) return 0;
  s.pos = HE;
  char entry[CONF_LINE_BUFFER_SIZE];
  for (;;) {
    DWORD len = sizeof entry;
    if (ReadEntry(s, entry, &len, nullptr) != 1) break;
    // Ignores case and compares at most 1024 bytes, whereas CONF_EngineRemoveFromList compares
    // exactly. "abc" therefore finds an entry "ABC" but does not remove it.
    if (strncasecmp(entry, pszEntry, 1024) == 0) {
      s.pos = spot.T;
      return 1;
    }
  }
  s.pos = spot.T;
  return 0;
}

// Removes the first entry equal to pszEntry; further copies stay. A missing list or entry answers
// 1, since the wanted state already holds, while a missing title answers 0.
int CONF_EngineRemoveFromList(CONF_STORE_def& s, const char* pszTitle, const char* pszSubject,
                              const char* pszEntry) {
  if (!pszTitle || !pszSubject || !pszEntry) return Log(s, "NULL argument"), 0;
  TitleSpot spot;
  int32_t H = -1, HE = -1;
  int r = FindList(s, pszTitle, pszSubject, true, &spot, &H, &HE);
  if (r != 1) return Log(s, "No title found"), 0;
  if (H < 0) {
    s.pos = spot.T;
    return 1;
  }
  s.pos = HE;
  char entry[CONF_LINE_BUFFER_SIZE];
  for (;;) {
    DWORD len = sizeof entry;
    int32_t start = 0;
    r = ReadEntry(s, entry, &len, &start);
    if (r < 0) return Log(s, "Can't read the list"), 0;
    if (r == 0) break;
    if (strcmp(entry, pszEntry) == 0) {
      // ReadEntry has left pos behind the entry's line feed, so the range covers the tab, the text
      // and the line end.
      if (!s.RemoveSpace(start, s.pos - start)) return Log(s, "Cannot remove line"), 0;
      break;
    }
  }
  s.pos = spot.T;
  return 1;
}

int CONF_EngineRemoveList(CONF_STORE_def& s, const char* pszTitle, const char* pszSubject, bool flFromStart) {
  if (!pszTitle || !pszSubject) return Log(s, "NULL argument"), 0;
  TitleSpot spot;
  int32_t H = -1, HE = -1;
  int r = FindList(s, pszTitle, pszSubject, flFromStart, &spot, &H, &HE);
  if (r < 0) return Log(s, "Can't read the list"), 0;
  if (r == 0) return Log(s, "No title found"), 0;
  if (H < 0) {
    s.pos = spot.T;
    return 1;
  }
  s.pos = HE;
  int32_t end = HE;
  for (;;) {
    r = ReadEntry(s, nullptr, nullptr, nullptr);
    if (r < 0) return Log(s, "Can't read the list"), 0;
    if (r == 0) break;
    // Moves on only after a real entry, so the line that ended the list stays outside the removed
    // range. For an empty list end remains HE and just the header goes.
    end = s.pos;
  }
  if (!s.RemoveSpace(H, end - H)) return Log(s, "Cannot remove line"), 0;
  s.pos = H;
  return 1;
}

// Removes the bytes from iPosition up to and including the next line feed. The position should be
// the start of a line: from the middle of one, the part before it would stay and run together with
// the following line.
int CONF_EngineRemoveLine(CONF_STORE_def& s, int32_t iPosition) {
  if (iPosition < 0 || iPosition > s.Length()) return Log(s, "Position beyond the end of the file"), 0;
  s.pos = iPosition;
  char line[CONF_LINE_BUFFER_SIZE];
  DWORD len = 0;
  // Uses the plain reader on purpose of position: passing over a long line would leave pos behind
  // a different line than the one at iPosition. A line that is too long, or a last one without a
  // line feed, is refused.
  if (s.ReadLine(line, sizeof line, &len) != 1) return Log(s, "No complete line at the position"), 0;
  if (!s.RemoveSpace(iPosition, s.pos - iPosition)) return Log(s, "Cannot remove line"), 0;
  s.pos = iPosition;
  return 1;
}
