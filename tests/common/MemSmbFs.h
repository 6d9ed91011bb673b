// A read-only file system in memory behind the SMB component's callbacks,
// and a logon hook that checks NTLMv1 responses of one user ("test", "pw")
// with the component's own routines. The tree:
//   \simple\docs\deep\note.txt   "hello from the deep\n"
//   \simple\big.bin              5 MB of a byte pattern
//   \simple\huge.bin             1 GiB, read from a sparse file (only when asked)
//   \simple\many\file_NNNN.txt   3,000 entries
//   \simple\secured.txt          the one object with a security descriptor
//   \advanced\all_snapshots\     an empty folder
// Callbacks run on the SMB thread; what they saw is kept under a lock.
#pragma once

#include "platform/SmbServer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace memfs {

// One file or folder of the tree. A file's bytes come from data, or from backingFd when that is
// not -1; size is kept apart because a backed file leaves data empty. children holds bare names in
// the order and case they were added.
struct Node {
  bool dir = false;
  uint64_t size = 0;
  std::vector<uint8_t> data;  // for small files
  int backingFd = -1;         // for the sparse-backed file
  std::vector<std::u16string> children;
  std::vector<uint8_t> sd;
  uint32_t mtime = 1700000000;
  bool refused = false;  // opens fail for every login, as a denying descriptor makes them
};

// What a handle stands for. The node is borrowed from g_nodes, so it must stay there while the
// handle is open; Build empties both maps together under the lock for this reason.
struct OpenNode {
  Node* node;
  uint64_t pos;
};

inline std::mutex g_lock;  // guards everything below
inline std::map<std::u16string, std::unique_ptr<Node>> g_nodes;  // by upper-case path
inline std::map<intptr_t, OpenNode> g_open;
// Counts up from 1, so it never yields the -1 that means failure. Build does not reset it: a
// handle left from an earlier tree matches nothing in the new one.
inline intptr_t g_nextHandle = 1;
inline std::vector<std::u16string> g_seenPaths;  // every path handed to a callback
inline int g_writeCalls = 0;

// Folds only a to z, so "\Simple" and "\SIMPLE" share a key, while letters outside ASCII keep
// their case and stay distinct.
inline std::u16string Key(const std::u16string& p) {
  std::u16string k = p;
  for (char16_t& c : k)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  return k;
}

// Widens byte by byte without decoding, so it suits ASCII text only.
inline std::u16string U(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The caller holds g_lock. A parent has to be added before its children, or the new node is
// reachable by path but missing from the folder's listing.
inline Node* Add(const std::u16string& path, bool dir) {
  auto n = std::make_unique<Node>();
  n->dir = dir;
  Node* raw = n.get();
  g_nodes[Key(path)] = std::move(n);
  size_t slash = path.find_last_of(u'\\');
  // A slash at position 0 marks a top-level folder such as "\simple", which has no parent. For
  // "\simple\docs\deep" the parent looked up is "\simple\docs" and the name listed there is
  // "deep".
  if (slash != std::u16string::npos && slash > 0) {
    auto parent = g_nodes.find(Key(path.substr(0, slash)));
    if (parent != g_nodes.end()) parent->second->children.push_back(path.substr(slash + 1));
  }
  return raw;
}

// The caller holds g_lock, and the pointer is good only as long as the node stays in g_nodes.
inline Node* Find(const std::u16string& path) {
  auto it = g_nodes.find(Key(path));
  return it == g_nodes.end() ? nullptr : it->second.get();
}

// The 5 MB file's bytes.
inline std::vector<uint8_t> BigContent() {
  std::vector<uint8_t> v(5 * 1024 * 1024);
  // The product alone repeats every 256 bytes; the shifted index changes it from one 512-byte
  // block to the next, so data from a wrong offset shows. Byte 513: 3591 ^ 1 = 3590, stored as
  // 0x06.
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>((i * 7) ^ (i >> 9));
  return v;
}

// A self-relative descriptor: owner S-1-5-32-544, group S-1-5-18, a DACL
// allowing 0x001F01FF to S-1-1-0.
inline std::vector<uint8_t> TestDescriptor() {
  std::vector<uint8_t> sd = {1, 0, 0x04, 0x80};  // revision 1, DACL present, self-relative
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) sd.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  // Offsets from the start of the descriptor: the header takes 20 bytes, the owner 16 and the
  // group 12, so the group lies at 36 and the DACL at 48. With the 28-byte DACL the whole is 76
  // bytes; a longer SID moves all that follows it.
  u32(20);       // owner
  u32(20 + 16);  // group
  u32(0);        // no SACL
  u32(20 + 16 + 12);
  std::vector<uint8_t> owner = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};
  std::vector<uint8_t> group = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  sd.insert(sd.end(), owner.begin(), owner.end());
  sd.insert(sd.end(), group.begin(), group.end());
  std::vector<uint8_t> acl = {2, 0, 8 + 20, 0, 1, 0, 0, 0};  // revision 2, size, one ACE
  std::vector<uint8_t> ace = {0, 0, 20, 0, 0xFF, 0x01, 0x1F, 0x00, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  sd.insert(sd.end(), acl.begin(), acl.end());
  sd.insert(sd.end(), ace.begin(), ace.end());
  return sd;
}

// Builds the tree; the 1 GiB file is backed by a sparse file in dir when given.
inline void Build(const std::string& sparseDir = "") {
  std::lock_guard<std::mutex> l(g_lock);
  g_nodes.clear();
  g_open.clear();
  g_seenPaths.clear();
  Add(u"\\simple", true);
  Add(u"\\advanced", true);
  Add(u"\\advanced\\all_snapshots", true);
  Add(u"\\simple\\docs", true);
  Add(u"\\simple\\docs\\deep", true);
  Node* note = Add(u"\\simple\\docs\\deep\\note.txt", false);
  std::string text = "hello from the deep\n";
  note->data.assign(text.begin(), text.end());
  note->size = text.size();
  Node* big = Add(u"\\simple\\big.bin", false);
  big->data = BigContent();
  big->size = big->data.size();
  Add(u"\\simple\\many", true);
  for (int i = 0; i < 3000; ++i) {
    char name[32];
    snprintf(name, sizeof name, "file_%04d.txt", i);
    Node* f = Add(U(std::string("\\simple\\many\\") + name), false);
    // Each file holds its own name, 13 bytes, so a read that reaches the wrong file is noticed.
    f->data.assign(name, name + strlen(name));
    f->size = f->data.size();
  }
  Node* sec = Add(u"\\simple\\secured.txt", false);
  sec->data = {'s', 'e', 'c', 'r', 'e', 't'};
  sec->size = 6;
  sec->sd = TestDescriptor();
  if (!sparseDir.empty()) {
    std::string path = sparseDir + "/huge.bin";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // ftruncate gives the file its full length without writing data, so it reads as zeros. When it
    // cannot be made, the tree simply lacks huge.bin.
    if (fd >= 0 && ftruncate(fd, 1LL << 30) == 0) {
      Node* huge = Add(u"\\simple\\huge.bin", false);
      huge->backingFd = fd;
      huge->size = 1ULL << 30;
    }
  }
}

// The caller holds g_lock.
inline void See(const std::u16string& p) { g_seenPaths.push_back(p); }

inline intptr_t OpenFile(const std::u16string& path, void* login) {
  std::lock_guard<std::mutex> l(g_lock);
  // Recorded before the lookup, so paths that fail to open are seen too.
  See(path);
  Node* n = Find(path);
  // login is the value TestLogon hands out; a null one opens nothing. Folders pass here and get a
  // handle, which Read then turns down.
  if (!n || !login || n->refused) return -1;
  intptr_t h = g_nextHandle++;
  g_open[h] = OpenNode{n, 0};
  return h;
}

inline int CloseFile(intptr_t h) {
  std::lock_guard<std::mutex> l(g_lock);
  // erase returns the number removed, so closing a handle twice gives -1 the second time.
  return g_open.erase(h) ? 0 : -1;
}

inline int64_t Read(intptr_t h, void* buf, uint32_t len) {
  std::lock_guard<std::mutex> l(g_lock);
  auto it = g_open.find(h);
  if (it == g_open.end() || it->second.node->dir) return -1;
  OpenNode& o = it->second;
  if (o.pos >= o.node->size) return 0;
  // Cuts the read at the end of the file: at position 15 of the 20-byte note, a request for 64
  // bytes gives 5.
  uint64_t n = std::min<uint64_t>(len, o.node->size - o.pos);
  if (o.node->backingFd >= 0) {
    // pread takes the handle's own position, so several handles can share the one descriptor
    // without moving each other. It may return fewer bytes than asked, and the position advances
    // by what was got.
    ssize_t got = pread(o.node->backingFd, buf, n, static_cast<off_t>(o.pos));
    if (got < 0) return -1;
    n = static_cast<uint64_t>(got);
  } else {
    memcpy(buf, o.node->data.data() + o.pos, n);
  }
  o.pos += n;
  return static_cast<int64_t>(n);
}

inline int64_t Seek(intptr_t h, int64_t off, int origin) {
  std::lock_guard<std::mutex> l(g_lock);
  auto it = g_open.find(h);
  if (it == g_open.end()) return -1;
  OpenNode& o = it->second;
  uint64_t target = origin == 0 ? static_cast<uint64_t>(off) : origin == 1 ? o.pos + off : o.node->size;
  // The sum is unsigned, so a target before the start wraps to a huge value and fails here as
  // well: position 4 with offset -6 is refused. The exact end is allowed, and Read then returns 0.
  if (target > o.node->size) return -1;
  o.pos = target;
  return static_cast<int64_t>(target);
}

inline void Fill(const Node* n, SMB_STAT_def* st) {
  // A folder's own size stays 0 in the node; a fixed figure is reported in its place.
  st->qwSize = n->dir ? 0x8000 : n->size;
  st->dwCreationTime = n->mtime - 3600;
  st->dwAccessTime = n->mtime;
  st->dwModifyTime = n->mtime;
  st->wAttributes = n->dir ? SMB_ATTR_DIRECTORY : SMB_ATTR_ARCHIVE;
}

inline int Stat(const std::u16string& path, SMB_STAT_def* st) {
  std::lock_guard<std::mutex> l(g_lock);
  See(path);
  Node* n = Find(path);
  // Here 0 means not found and 1 found, unlike the open and read callbacks, where -1 is the
  // failure.
  if (!n) return 0;
  Fill(n, st);
  return 1;
}

inline int StatHandle(intptr_t h, SMB_STAT_def* st) {
  std::lock_guard<std::mutex> l(g_lock);
  auto it = g_open.find(h);
  if (it == g_open.end()) return 0;
  Fill(it->second.node, st);
  return 1;
}

inline void OpenDir(const std::u16string& path, SMB_SEARCH_def* s, void* login) {
  std::lock_guard<std::mutex> l(g_lock);
  See(path);
  Node* n = Find(path);
  // Set before the checks, so a failed open leaves a search that FindNext ends at once and
  // FindClose accepts.
  s->hDir = -1;
  s->qwPosition = 0;
  if (!n || !n->dir || !login) return;
  intptr_t h = g_nextHandle++;
  g_open[h] = OpenNode{n, 0};
  s->hDir = h;
}

inline SMB_SEARCH_def* FindNext(SMB_SEARCH_def* s) {
  std::lock_guard<std::mutex> l(g_lock);
  auto it = g_open.find(s->hDir);
  // The place in the listing is kept in the caller's search structure, not in OpenNode::pos. Only
  // added children are returned, with no "." or ".." entries.
  if (it == g_open.end() || s->qwPosition >= it->second.node->children.size()) return nullptr;
  s->sName = it->second.node->children[s->qwPosition++];
  return s;
}

inline int FindClose(SMB_SEARCH_def* s) {
  if (s->hDir == -1) return 0;
  // CloseFile takes g_lock itself; holding it here would deadlock, as std::mutex is not recursive.
  return CloseFile(s->hDir);
}

inline int Security(intptr_t h, SMB_SECURITY_REQUEST_def* r) {
  std::lock_guard<std::mutex> l(g_lock);
  auto it = g_open.find(h);
  if (it == g_open.end() || it->second.node->sd.empty()) return -1;
  const auto& sd = it->second.node->sd;
  // Copies no more than the caller's buffer holds but reports the whole size as well: a 40-byte
  // buffer gets 40 bytes and learns that 76 are needed.
  uint32_t n = std::min<uint32_t>(r->dwLength, static_cast<uint32_t>(sd.size()));
  memcpy(r->pBuffer, sd.data(), n);
  *r->pdwCopied = n;
  *r->pdwWholeSize = static_cast<uint32_t>(sd.size());
  return 0;
}

inline int VolInfo(const std::u16string&, SMB_VOL_INFO_def* v) {
  *v = SMB_VOL_INFO_def{512, 8, 1000000, 250000};
  return 0;
}

inline int Refuse1(const std::u16string&) {
  // The count is shared with the test's thread, hence the lock.
  std::lock_guard<std::mutex> l(g_lock);
  ++g_writeCalls;
  return -1;
}
inline int Refuse2(const std::u16string&, const std::u16string&) {
  std::lock_guard<std::mutex> l(g_lock);
  ++g_writeCalls;
  return -1;
}
inline int RefuseWrite(intptr_t, const void*, uint32_t) { return -1; }

inline SMB_FS_CALLBACKS_def Callbacks() {
  // Value-initialised, so a callback not assigned below stays null.
  SMB_FS_CALLBACKS_def c{};
  c.sysOpenFile = OpenFile;
  c.sysCloseFile = CloseFile;
  c.sysReadFileData = Read;
  c.sysLseek = Seek;
  c.sysStat = Stat;
  c.sysStatHandle = StatHandle;
  c.sysOpenDir = OpenDir;
  c.sysFindNext = FindNext;
  c.sysFindClose = FindClose;
  c.sysGetSecurityData = Security;
  c.sysGetVolInfo = VolInfo;
  c.sysCreateFile = Refuse1;
  c.sysUnlink = Refuse1;
  c.sysRename = Refuse2;
  c.sysMkdir = Refuse1;
  c.sysRmdir = Refuse1;
  c.sysWriteFileData = RefuseWrite;
  c.sysSetFileInfo = Refuse1;
  return c;
}

inline std::vector<std::u16string> SeenPaths() {
  std::lock_guard<std::mutex> l(g_lock);
  // The copy is made while the lock is held, so the caller can go through it while callbacks add
  // more paths.
  return g_seenPaths;
}

// The test user's logon: the NTLMv1 response to the connection's challenge.
inline int TestLogon(const SMB_LOGON_CONTEXT_def*, const SMB_LOGON_def* l, void** login) {
  if (l->sUser != u"test" && l->sUser != u"TEST") return SMB_ERR_BADPW;
  uint8_t hash[16], want[24];
  // Rebuilds the response the client should have sent: the password's NT hash, applied to the
  // challenge of this connection.
  SMB_S_NtHash(u"pw", hash);
  SMB_S_DesResponse(hash, l->abChallenge, want);
  // The length is checked first, as memcmp would otherwise read past a shorter response.
  if (l->ntResponse.size() != 24 || memcmp(l->ntResponse.data(), want, 24) != 0) return SMB_ERR_BADPW;
  *login = reinterpret_cast<void*>(1);
  return 1;
}

}  // namespace memfs
