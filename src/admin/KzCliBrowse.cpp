// Browse commands of the command-line administrative client (see KzCliBrowse.h).
#include "admin/KzCliBrowse.h"

#include "admin/KzCli.h"
#include "admin/KzCliFamilies.h"
#include "catalog/Flr.h"
#include "foundation/EventLog.h"
#include "foundation/FileWrappers.h"
#include "volumes/FSTree.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// A slot is free while psFile is null. Its generation goes up each time a descriptor is put in, so
// a handle made for an earlier occupant stops matching.
struct Slot {
  FS_FILE_INFO_ENTRY_def* psFile = nullptr;
  DWORD dwGeneration = 0;
  QWORD qwLastUse = 0;
};

// One session's handles. The last holder of the table closes what it holds.
struct Table {
  std::mutex lock;  // guards slots and tick
  Slot slots[KZCLI_BROWSE_HANDLES];
  // Raised on each issue and each accepted use, so the smallest qwLastUse marks the slot used
  // longest ago.
  QWORD tick = 0;
  // No lock is taken: this runs when the last shared_ptr goes, so no other thread can still reach
  // the slots.
  ~Table() {
    for (Slot& s : slots)
      if (s.psFile) FLR_S_CloseFD(s.psFile);
  }
};

std::mutex s_tablesLock;  // guards s_tables
// Keyed by the session's address, so an ended session must be erased before a new one can get the
// same address and inherit its handles.
std::map<const JavaClientInfo*, std::shared_ptr<Table>> s_tables;

const DWORD kSlotMask = (1u << KZCLI_BROWSE_SLOT_BITS) - 1;
// The largest handle is 0x7FFFFF << 8 | 64 = 0x7FFFFF40.
const DWORD kGenerationLimit = 0x7FFFFFu;  // handles stay positive integers

// The shared copy is made under the lock, so the table outlives its removal from the map for as
// long as a caller keeps it.
std::shared_ptr<Table> TableOf(const JavaClientInfo* session, bool create) {
  if (!session) return nullptr;
  std::lock_guard<std::mutex> g(s_tablesLock);
  auto it = s_tables.find(session);
  if (it != s_tables.end()) return it->second;
  if (!create) return nullptr;
  auto t = std::make_shared<Table>();
  s_tables[session] = t;
  return t;
}

// A new handle for the descriptor in the table a command already holds (a
// table its session has left closes it with the rest), else in the
// session's; 0 (the descriptor closed) without a session.
INT Issue(KZCLI_EXEC_def* e, FS_FILE_INFO_ENTRY_def* fd, std::shared_ptr<Table> t = nullptr) {
  if (!t) t = TableOf(e->psSession, true);
  if (!t) {
    FLR_S_CloseFD(fd);
    return 0;
  }
  FS_FILE_INFO_ENTRY_def* evicted = nullptr;
  INT handle;
  {
    std::lock_guard<std::mutex> g(t->lock);
    int pick = 0;
    // The first free slot wins at once; with none free, pick ends on the slot with the smallest
    // tick.
    for (int i = 0; i < KZCLI_BROWSE_HANDLES; ++i) {
      if (!t->slots[i].psFile) {
        pick = i;
        break;
      }
      if (t->slots[i].qwLastUse < t->slots[pick].qwLastUse) pick = i;
    }
    Slot& s = t->slots[pick];
    evicted = s.psFile;
    s.psFile = fd;
    // After the limit the generation returns to 1, because 0 belongs to a slot that was never
    // filled.
    s.dwGeneration = s.dwGeneration >= kGenerationLimit ? 1 : s.dwGeneration + 1;
    s.qwLastUse = ++t->tick;
    // The slot number is stored plus one: generation 3 in slots[4] gives 3 << 8 | 5 = 0x305. Use()
    // takes it apart again.
    handle = static_cast<INT>(s.dwGeneration << KZCLI_BROWSE_SLOT_BITS | static_cast<DWORD>(pick + 1));
  }
  if (evicted) FLR_S_CloseFD(evicted);
  return handle;
}

// The descriptor of a handle the session holds, with the table kept alive
// while the command uses it; null (and a log line) for any other handle.
FS_FILE_INFO_ENTRY_def* Use(KZCLI_EXEC_def* e, INT handle, std::shared_ptr<Table>* keep) {
  const DWORD h = static_cast<DWORD>(handle);
  const DWORD slot = h & kSlotMask;
  std::shared_ptr<Table> t = TableOf(e->psSession, false);
  FS_FILE_INFO_ENTRY_def* fd = nullptr;
  // The low 8 bits can hold 0 to 255, so the number is checked before it indexes the array.
  if (t && slot >= 1 && slot <= KZCLI_BROWSE_HANDLES) {
    std::lock_guard<std::mutex> g(t->lock);
    Slot& s = t->slots[slot - 1];
    // A negative handle has a generation of at least 0x800000 after the unsigned shift, above the
    // limit, so it matches no slot.
    if (s.psFile && s.dwGeneration == h >> KZCLI_BROWSE_SLOT_BITS) {
      fd = s.psFile;
      s.qwLastUse = ++t->tick;
    }
  }
  if (!fd) {
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI browse: command 0x%x refused an unknown handle 0x%x for port %d\n",
                    static_cast<unsigned>(e->dwCommand), static_cast<unsigned>(h), static_cast<int>(e->wPort));
    return nullptr;
  }
  *keep = std::move(t);
  return fd;
}

// Opens by path, with no parent given; the same call with an open directory and no path steps
// through its children. The caller owns the result and must close it or pass it to Issue().
FS_FILE_INFO_ENTRY_def* OpenPath(const char* path) {
  if (!path || !path[0]) return nullptr;
  return FLR_S_GetNext(reinterpret_cast<const BYTE*>(path), nullptr, FLR_PATH_INTERNAL_ADVANCED, 0, 0, nullptr);
}

bool IsDirectory(const FS_FILE_INFO_ENTRY_def* fd) { return (fd->wFlags & FS_FD_DIRECTORY) != 0; }

// The name may fill the whole array without a terminator, so the length is bounded by the array.
std::string NameOf(const FS_FILE_INFO_ENTRY_def* fd) {
  return std::string(reinterpret_cast<const char*>(fd->abName), strnlen(reinterpret_cast<const char*>(fd->abName),
                                                                        sizeof fd->abName));
}

// Text longer than the capacity is cut, and the caller is not told.
void SetText(KZCLI_EXEC_def* e, const std::string& text) {
  const DWORD room = e->dwString3Capacity ? e->dwString3Capacity : 1;
  snprintf(e->pszString3, room, "%s", text.c_str());
}

// Data commands first set length 0, so that each early return leaves an empty reply, and set the
// real length on success.
void DataReply(KZCLI_EXEC_def* e, DWORD length) {
  e->dwReplyKind = KZCLI_REPLY_DATA;
  e->dwDataLength = length;
}

// 0x700: with a handle the directory's next child, else the path opened.
int GetNextDirCommand(KZCLI_EXEC_def* e) {
  FS_FILE_INFO_ENTRY_def* fd = nullptr;
  std::shared_ptr<Table> keep;
  if (e->iInteger) {
    // The client lists a directory by sending the same handle again; the directory's descriptor
    // keeps the position.
    FS_FILE_INFO_ENTRY_def* dir = Use(e, e->iInteger, &keep);
    if (dir) fd = FLR_S_GetNext(nullptr, dir, FLR_PATH_INTERNAL_ADVANCED, 0, 0, nullptr);
  } else if (e->pszString1[0]) {
    fd = OpenPath(e->pszString1);
  } else {
    DEBUG_STOP_EXECUTION();
  }
  // Cleared here so that a refused handle or the end of the directory answers 0, not the handle
  // the client sent.
  e->iInteger = 0;
  if (!fd) return 0;
  const std::string name = NameOf(fd);
  const bool listing =
      !strcmp(e->pszString2, KZCLI_BROWSE_OPTION_LONG) || !strcmp(e->pszString2, KZCLI_BROWSE_OPTION_ALL);
  char size[16];
  snprintf(size, sizeof size, "%d", static_cast<int>(static_cast<DWORD>(fd->qwFileRealSize)));
  if (listing)
    SetText(e, IsDirectory(fd) ? "d " + name : "  " + name + " " + size);
  else
    SetText(e, IsDirectory(fd) ? "[" + name + "]" : name);
  // The texts are built before this point because Issue() takes over fd: once it sits in a slot,
  // another command of the session may evict and close it.
  e->iInteger = Issue(e, fd, std::move(keep));
  return e->iInteger != 0;
}

// 0x701
int CheckPathCommand(KZCLI_EXEC_def* e) {
  // Only existence is asked, so the descriptor is closed at once and takes no slot.
  FS_FILE_INFO_ENTRY_def* fd = OpenPath(e->pszString1);
  e->iInteger = fd ? 1 : 0;
  if (fd) FLR_S_CloseFD(fd);
  return e->iInteger;
}

// 0x702: the child whose time stamp is greatest (the first on ties).
int GetLatestDirCommand(KZCLI_EXEC_def* e) {
  e->iInteger = 0;
  FS_FILE_INFO_ENTRY_def* dir = OpenPath(e->pszString1);
  if (!dir) return 0;
  if (!IsDirectory(dir)) {
    PrintToTrace("%s is not a directory.\n", e->pszString1);
    FLR_S_CloseFD(dir);
    return 0;
  }
  const std::string base = e->pszString1;
  std::string best;
  DWORD bestTime = 0;
  bool tooLong = false;
  // Name and stamp are copied before the child is closed. No handles are issued, so the scan
  // cannot evict those the client holds.
  while (FS_FILE_INFO_ENTRY_def* child = FLR_S_GetNext(nullptr, dir, FLR_PATH_INTERNAL_ADVANCED, 0, 0, nullptr)) {
    const std::string path = base + "\\" + NameOf(child);
    const DWORD stamp = static_cast<DWORD>(child->sdwLastModified);
    FLR_S_CloseFD(child);
    // One overlong path ends the command without a result, even if a fitting child was found
    // before it.
    if (path.size() > KZCLI_BROWSE_PATH_LIMIT) {
      PrintToTrace("New Path is too long.\n");
      tooLong = true;
      break;
    }
    // bestTime starts at 0, so a child stamped 0 cannot win, and a directory with only such
    // children answers 0 like an empty one.
    if (stamp > bestTime) {
      bestTime = stamp;
      best = path;
    }
  }
  FLR_S_CloseFD(dir);
  if (tooLong || !bestTime) return 0;
  SetText(e, best);
  e->iInteger = 1;
  return 1;
}

// 0x703: the handle and the size ("0 0" for a directory).
int GetFileDetailsCommand(KZCLI_EXEC_def* e) {
  e->iInteger = 0;
  FS_FILE_INFO_ENTRY_def* fd = OpenPath(e->pszString1);
  if (!fd) return 0;
  const QWORD size = IsDirectory(fd) ? 0 : fd->qwFileRealSize;
  char text[32];
  // A size of 5,000,000,000 is sent as "1 705032704", since 1 × 4294967296 + 705032704 gives it
  // back.
  Put_Qword_To_String(text, sizeof text, static_cast<DWORD>(size), static_cast<DWORD>(size >> 32));
  SetText(e, text);
  e->iInteger = Issue(e, fd);
  return e->iInteger != 0;
}

// 0x704: at most 1,048,576 bytes at a 64-bit offset.
int GetFileChunkCommand(KZCLI_EXEC_def* e) {
  DataReply(e, 0);
  // Both numbers arrive as two halves: an offset of 4 GiB is "1 0", a length of 4096 is "0 4096".
  QWORD offset = 0, length = 0;
  if (!KZCLI_ParseQword(e->pszString1, &offset) || !KZCLI_ParseQword(e->pszString2, &length)) {
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI browse: a chunk request with an unreadable offset or length\n");
    return 0;
  }
  std::shared_ptr<Table> keep;
  FS_FILE_INFO_ENTRY_def* fd = Use(e, e->iInteger, &keep);
  if (!fd) return 0;
  DWORD n = static_cast<DWORD>(length);
  if (n > KZCLI_BROWSE_CHUNK_LIMIT) n = KZCLI_BROWSE_CHUNK_LIMIT;
  if (!n) return 1;
  memset(e->pbReplyBuffer, 0, n);
  const int got = FLR_S_Read(e->pbReplyBuffer, fd, static_cast<DWORD>(offset), static_cast<DWORD>(offset >> 32), n);
  // Nothing read counts as a failure, and the empty reply set at the top stands.
  if (got <= 0) return 0;
  DataReply(e, static_cast<DWORD>(got) > n ? n : static_cast<DWORD>(got));
  return 1;
}

// The size of the object's security data; 0 when it has none.
DWORD AclSize(FS_FILE_INFO_ENTRY_def* fd) {
  // Asks for no bytes and gives no buffer; the call is made just for the total size in the last
  // argument.
  DWORD size = 0;
  if (!FLR_S_GetAclForFD(fd, 0, 0, nullptr, nullptr, &size)) return 0;
  return size;
}

// 0x706: the number of blocks.
int CheckAclCommand(KZCLI_EXEC_def* e) {
  std::shared_ptr<Table> keep;
  FS_FILE_INFO_ENTRY_def* fd = Use(e, e->iInteger, &keep);
  // A refused handle and an object without security data both answer "0 0"; the return value tells
  // them apart.
  const DWORD blocks = fd ? KZCLI_BrowseAclBlocks(AclSize(fd)) : 0;
  char text[32];
  Put_Qword_To_String(text, sizeof text, blocks, 0);
  SetText(e, text);
  e->iInteger = static_cast<INT>(blocks);
  return fd != nullptr;
}

// 0x707: one block, or an empty reply.
int GetAclCommand(KZCLI_EXEC_def* e) {
  DataReply(e, 0);
  QWORD index = 0;
  if (!KZCLI_ParseQword(e->pszString1, &index)) {
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI browse: a security block request with an unreadable index\n");
    return 0;
  }
  std::shared_ptr<Table> keep;
  FS_FILE_INFO_ENTRY_def* fd = Use(e, e->iInteger, &keep);
  if (!fd) return 0;
  // The size is asked anew for each block, so the index is checked against the present size, not
  // against an earlier 0x706 answer.
  const DWORD size = AclSize(fd);
  if (!KZCLI_BrowseAclBlock(fd, FLR_S_GetAclForFD, size, index, e->pbReplyBuffer)) return 0;
  DataReply(e, KZCLI_BROWSE_ACL_BLOCK);
  return 1;
}

}  // namespace

int KZCLI_S_RegisterBrowseCommands(void) {
  // The last column is 1 for the two commands that answer with a data reply.
  static const KZCLI_HANDLER_ROW_def rows[] = {
      {0x700, GetNextDirCommand, KZCLI_CLASS_LOGON, 0},   {0x701, CheckPathCommand, KZCLI_CLASS_LOGON, 0},
      {0x702, GetLatestDirCommand, KZCLI_CLASS_LOGON, 0}, {0x703, GetFileDetailsCommand, KZCLI_CLASS_LOGON, 0},
      {0x704, GetFileChunkCommand, KZCLI_CLASS_LOGON, 1}, {0x706, CheckAclCommand, KZCLI_CLASS_LOGON, 0},
      {0x707, GetAclCommand, KZCLI_CLASS_LOGON, 1},
  };
  return KZCLI_S_SetCommandHandlers(rows);
}

void KZCLI_S_BrowseSessionEnded(const JavaClientInfo* psSession) {
  // Declared outside the locked block, so the descriptors are closed after the map lock is
  // released and other sessions do not wait for it.
  std::shared_ptr<Table> t;
  {
    std::lock_guard<std::mutex> g(s_tablesLock);
    auto it = s_tables.find(psSession);
    if (it == s_tables.end()) return;
    t = std::move(it->second);
    s_tables.erase(it);
  }
  // A command still running keeps its copy; the last one closes the descriptors.
}

DWORD KZCLI_S_BrowseOpenHandles(const JavaClientInfo* psSession) {
  // Passing false keeps a mere count from creating a table.
  std::shared_ptr<Table> t = TableOf(psSession, false);
  if (!t) return 0;
  std::lock_guard<std::mutex> g(t->lock);
  DWORD n = 0;
  for (const Slot& s : t->slots) n += s.psFile != nullptr;
  return n;
}

void Put_Qword_To_String(char* pszOut, DWORD dwSize, DWORD dwLow, DWORD dwHigh) {
  if (!pszOut || !dwSize) return;
  snprintf(pszOut, dwSize, "%lu %lu", static_cast<unsigned long>(dwHigh), static_cast<unsigned long>(dwLow));
}

int KZCLI_ParseQword(const char* pszText, QWORD* pqwValue) {
  if (!pszText || !pqwValue) return 0;
  QWORD halves[2];
  const char* p = pszText;
  // A run of digits is taken whole, so the halves need a blank between them: "12" alone fails at
  // the second half.
  for (QWORD& half : halves) {
    while (*p == ' ') ++p;
    if (*p < '0' || *p > '9') return 0;
    QWORD v = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + static_cast<QWORD>(*p++ - '0');
      // Checked after each digit, so v stays far below the 64-bit limit however long the text is.
      if (v > 0xFFFFFFFFull) return 0;
    }
    half = v;
  }
  while (*p == ' ') ++p;
  if (*p) return 0;
  *pqwValue = halves[0] << 32 | halves[1];
  return 1;
}

// The text "0 0" also gives 0; a caller that must tell it from a refused text needs
// KZCLI_ParseQword.
QWORD Get_Qword_From_String(const char* pszText) {
  QWORD v = 0;
  return KZCLI_ParseQword(pszText, &v) ? v : 0;
}

// Rounds up: 0 bytes need 0 blocks, 512 need 1 and 513 need 2.
DWORD KZCLI_BrowseAclBlocks(DWORD dwSize) { return (dwSize + KZCLI_BROWSE_ACL_DATA - 1) / KZCLI_BROWSE_ACL_DATA; }

int KZCLI_BrowseAclBlock(FS_FILE_INFO_ENTRY_def* psFile, KZCLI_BROWSE_ACL_READER pfnReader, DWORD dwSize,
                         QWORD qwIndex, BYTE* pbBlock) {
  if (!pfnReader || !pbBlock || qwIndex >= KZCLI_BrowseAclBlocks(dwSize)) return 0;
  // Clearing gives the two leading words and pads a short last block. With 700 bytes, block 1
  // starts at offset 512 and has 188 bytes left to carry behind the 12-byte header.
  memset(pbBlock, 0, KZCLI_BROWSE_ACL_BLOCK);
  DWORD count = 0, size = 0;
  const DWORD offset = static_cast<DWORD>(qwIndex) * KZCLI_BROWSE_ACL_DATA;
  if (!pfnReader(psFile, offset, KZCLI_BROWSE_ACL_DATA, pbBlock + 12, &count, &size)) return 0;
  // Capped so that the client is never told of more bytes than the block has room for.
  if (count > KZCLI_BROWSE_ACL_DATA) count = KZCLI_BROWSE_ACL_DATA;
  memcpy(pbBlock + 8, &count, sizeof count);
  return 1;
}
