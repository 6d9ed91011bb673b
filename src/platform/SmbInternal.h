// What the SMB server component's request processing and its socket layer
// share: the connection table and the records of one connection.
#pragma once

#include "platform/SmbServer.h"

#include <map>
#include <memory>
#include <mutex>

namespace smbi {

struct Share {
  bool used = false;
  std::u16string path, name, remark;
};

struct Session {
  void* login = nullptr;  // what the session-setup hook gave
};

struct Tree {
  std::u16string path;  // the share's path
  int index = 0;
  bool ipc = false;
};

struct OpenFile {
  intptr_t h = -1;
  std::u16string path;
  bool dir = false;
  uint16_t tid = 0;
};

struct Entry {
  std::u16string name;
  SMB_STAT_def st;
};

struct Search {
  std::vector<Entry> entries;
  size_t pos = 0;
  uint16_t tid = 0;
};

// One client connection. The protocol state is the SMB thread's alone; the
// logon extras (id, flag, names) are read by other threads under g_lock.
struct Conn {
  int fd = -1;
  uint32_t addr = 0;
  char clientName[SMB_NAME_SIZE] = "";
  bool sessionStarted = false;
  std::vector<uint8_t> rx;       // the frame being received
  std::vector<uint8_t> parked;   // a parked request's frame
  uint8_t challenge[8] = {};
  bool negotiated = false;
  uint32_t sessionKey = 0, negotiations = 0;
  uint16_t echoCount = 0;
  uint16_t nextUid = 0x800, nextTid = 0, nextFid = 0, nextSid = 0;
  std::map<uint16_t, Session> sessions;
  std::map<uint16_t, Tree> trees;
  std::map<uint16_t, OpenFile> files;
  std::map<uint16_t, Search> searches;
  // Logon extras (under g_lock).
  uint64_t qwSessionId = 0;
  int flAuthorised = 0;
  std::u16string sUser, sDomain;
};

typedef SMB_LOG_HOOK_def SmbLogHook;

// Guards g_conns (the table, and each connection's logon extras), the share
// table, the hooks, the log hook and the identity texts.
extern std::mutex g_lock;
extern std::map<int, std::unique_ptr<Conn>> g_conns;
extern SMB_HOST_HOOKS_def g_hooks;

void Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
Conn* FindConn(int fd);
std::vector<Share> Shares(void);
std::string Comment(void);
int ProcessFrame(Conn& c, std::span<const uint8_t> frame, bool resumed, std::vector<uint8_t>* pOut);
void ReleaseConn(Conn& c);

}  // namespace smbi

// The announcement interval now due, in minutes.
int nb_PeekAnnouncementMinutes(void);

namespace smbi {

}  // namespace smbi
