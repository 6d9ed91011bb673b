// Domains, servers and share lists.
#include "security/Shares.h"

#include "foundation/HandleMgr.h"
#include "foundation/MemPool.h"
#include "platform/Accounts.h"
#include "platform/KernelObjects.h"
#include "security/AdGroups.h"
#include "security/Rights.h"
#include "security/Security.h"
#include "service/Conf.h"
#include "foundation/EventLog.h"

#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <strings.h>
#include <string>

// Keeps two background lookups, the host's domain and the domain list, and manages server and
// share lists along with their stored SHARE.DAT form. Each lookup runs in its own thread and
// reports through a status global, which callers poll before using the result. The lists are
// circular with a separately allocated head, and records come from memory pools, so each list has
// its own free routine. Share records travel from a list to a file or buffer as head, name, path
// and access-control list, and the reader rebuilds a list from the same order.
char security_szLocalDomain[SECURITY_LOCAL_DOMAIN_SIZE] = "";
Relaxed<DWORD> security_dLocalDomainNameLength = 0;
// Moves from NONE through RUNNING to READY or FAILED; the name above is meant to be read only at
// READY.
Published<DWORD> security_eLocalDomainStatus = SECURITY_STATUS_NONE;
Published<LIST_ENTRY*> security_pDomainsList = nullptr;
Published<DWORD> security_eDomainsListStatus = SECURITY_STATUS_NONE;
Relaxed<DWORD> security_dTimeWhenStarted = 0;

namespace {

// Null, an empty name and a name made only of backslashes all mean this host. Leading backslashes
// are skipped and case is ignored, so "\\HOST" matches a computer named "host".
bool IsThisMachine(const char* pszServer) {
  if (!pszServer || !*pszServer) return true;
  while (*pszServer == '\\') ++pszServer;
  return !*pszServer || strcasecmp(pszServer, ACC_S_ComputerName().c_str()) == 0 ||
         strcasecmp(pszServer, "localhost") == 0;
}

// Starts a plain background thread; 1 when it runs.
int StartBackground(PLAT_THREAD_ROUTINE fn) {
  HANDLE h = PLAT_CreateThread(fn, nullptr, 0, nullptr);
  if (!h) return 0;
  // Only the handle is given up here; the thread runs on and is not joined, so its outcome is
  // known only through the status globals.
  CloseHandle(h);
  return 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Local domain

int SECURITY_GetHostDomainName(const char* pszServer, char* pszOut, DWORD dwSize) {
  if (!pszOut || dwSize == 0) return 0;
  if (!IsThisMachine(pszServer)) {
    // Another machine's workgroup or domain cannot be asked from this host.
    EVENT_LOG_TRACE(18, SECURITY, "SECURITY_GetHostDomainNameLowLevel: NetWkstaGetInfo for %s failed with status: %d\n",
                    pszServer, ERROR_BAD_NETPATH);
    EVENT_LOG_TRACE(18, SECURITY, "SECURITY_GetHostDomainNameHighLevel: DsEnumerateDomainTrusts for %s failed. dwResult:%d\n",
                    pszServer, ERROR_BAD_NETPATH);
    return 0;
  }
  char name[SECURITY_DOMAIN_NAME_SIZE];
  // The comparison keeps room for the terminator: with dwSize 256 a name of 255 characters fits
  // and one of 256 is refused. A failed lookup takes the same exit.
  if (!SECURITY_GetLocalHostDomain(name, sizeof name) || strlen(name) >= dwSize) {
    EVENT_LOG_TRACE(18, SECURITY, "SECURITY_GetHostDomainNameLowLevel: domain name too long.\n");
    return 0;
  }
  strcpy(pszOut, name);
  return 1;
}

namespace {

unsigned int LocalDomainThread(void*) {
  security_eLocalDomainStatus = SECURITY_STATUS_RUNNING;
  char name[SECURITY_LOCAL_DOMAIN_SIZE];
  // A null server asks for this host. The local buffer has the same size as the global one, so a
  // name accepted here fits the copy below.
  if (SECURITY_GetHostDomainName(nullptr, name, sizeof name)) {
    // The name is published before the status says it is known.
    strcpy(security_szLocalDomain, name);
    security_dLocalDomainNameLength = static_cast<DWORD>(strlen(name));
    security_eLocalDomainStatus = SECURITY_STATUS_READY;
  } else {
    security_eLocalDomainStatus = SECURITY_STATUS_FAILED;
  }
  return 0;
}

}  // namespace

// Returns 1 when the thread was started, not when the name is known. The semaphore covers only the
// start, not the lookup itself, and is skipped while it does not exist yet.
int SECURITY_CreateLocalDomain(void) {
  if (SECURITY_ProtectionSemaphore) M_SemaphoreTake(SECURITY_ProtectionSemaphore);
  int ok = StartBackground(LocalDomainThread);
  if (!ok) {
    security_eLocalDomainStatus = SECURITY_STATUS_FAILED;
    EVENT_LOG_TRACE(18, SECURITY, "SECURITY_CreateLocalDomainWrapper: Could not create thread for local domain retrieving\n");
  }
  if (SECURITY_ProtectionSemaphore) M_SemaphoreGive(SECURITY_ProtectionSemaphore);
  return ok;
}

// Does not wait: before READY it starts a lookup and returns 0, so the caller has to ask again
// later. No size is passed, so the caller's buffer must hold SECURITY_LOCAL_DOMAIN_SIZE bytes.
int SECURITY_S_GetHostDomainBackground(char* pszDomainOut) {
  if (security_eLocalDomainStatus == SECURITY_STATUS_READY) {
    if (!pszDomainOut) {
      EVENT_LOG_TRACE(14, SECURITY, "Got the NULLS\n");
      return 0;
    }
    strcpy(pszDomainOut, security_szLocalDomain);
    return 1;
  }
  SECURITY_CreateLocalDomain();
  EVENT_LOG_TRACE(14, SECURITY, "SECURITY_S_GetHostDomainBackground: returning FALSE.\n");
  return 0;
}

// ---------------------------------------------------------------------------
// Domain list

namespace {

LIST_ENTRY* NewDomainList() {
  auto* head = static_cast<LIST_ENTRY*>(MEM_S_GetChunk(&SECURITY_DOMAIN_LISTMemPool));
  if (head) InitializeHeadList(head);
  return head;
}

// Empties the list but leaves the head to the caller. Each entry is unlinked before its chunk is
// freed, so the loop does not follow a link in released memory.
void FreeDomainEntries(LIST_ENTRY* head) {
  while (!IsListEmpty(head))
    MEM_S_FreeChunk(&SECURITY_DOMAIN_INFOMemPool,
                    CONTAINING_RECORD(RemoveHeadList(head), SECURITY_DOMAIN_INFO_def, sLink));
}

// The domains of the network this host sees: its own.
LIST_ENTRY* SECURITY_S_GetDomainsList() {
  LIST_ENTRY* head = NewDomainList();
  if (!head) {
    EVENT_LOG_TRACE(18, SECURITY, "SECURITY_S_GetDomainsList: error in memory allocation\n");
    return nullptr;
  }
  char name[SECURITY_DOMAIN_NAME_SIZE];
  // When the host has no domain name to offer, the list stays empty and is still returned; null is
  // kept for failed allocations. DomainListThread therefore reports READY for an empty list.
  if (SECURITY_GetLocalHostDomain(name, sizeof name)) {
    auto* e = static_cast<SECURITY_DOMAIN_INFO_def*>(MEM_S_GetChunk(&SECURITY_DOMAIN_INFOMemPool));
    if (!e) {
      EVENT_LOG_TRACE(18, SECURITY, "SECURITY_S_GetDomainsList: error in memory allocation\n");
      FreeDomainEntries(head);
      MEM_S_FreeChunk(&SECURITY_DOMAIN_LISTMemPool, head);
      return nullptr;
    }
    memset(e, 0, sizeof *e);
    SECURITY_CopyText(e->szDomainName, sizeof e->szDomainName, name);
    e->psList = head;
    InsertHeadList(head, &e->sLink);
  }
  return head;
}

unsigned int DomainListThread(void*) {
  security_eDomainsListStatus = SECURITY_STATUS_RUNNING;
  security_dTimeWhenStarted = SECURITY_Now();
  LIST_ENTRY* list = SECURITY_S_GetDomainsList();
  // The pointer is stored before the status, because readers take READY as the sign that the
  // pointer can be used.
  security_pDomainsList = list;
  security_eDomainsListStatus = list ? SECURITY_STATUS_READY : SECURITY_STATUS_FAILED;
  return 0;
}

}  // namespace

DWORD SECURITY_S_CreateAllDomainsListInThread(void) {
  if (SECURITY_ProtectionSemaphore) M_SemaphoreTake(SECURITY_ProtectionSemaphore);
  // Set before the thread exists, so that a refresh arriving before the thread's first step
  // already sees RUNNING and does not start another one.
  security_eDomainsListStatus = SECURITY_STATUS_RUNNING;
  if (StartBackground(DomainListThread)) {
    EVENT_LOG_TRACE(4, SECURITY, "SECURITY_S_GetAllDomainsListImmdiately: Started thread for domains retrieving\n");
  } else {
    security_eDomainsListStatus = SECURITY_STATUS_FAILED;
    EVENT_LOG_TRACE(18, SECURITY, "SECURITY_S_GetAllDomainsListImmdiately: Could not create thread for domains retrieving\n");
  }
  // The thread may already have finished, so this can be READY as well as RUNNING or FAILED.
  const DWORD status = security_eDomainsListStatus;
  if (SECURITY_ProtectionSemaphore) M_SemaphoreGive(SECURITY_ProtectionSemaphore);
  return status;
}

DWORD SECURITY_S_GetAllDomainsListImmdiately(LIST_ENTRY** ppList) {
  if (!ppList) {
    EVENT_LOG_TRACE(14, SECURITY, "SECURITY_S_GetAllDomainsListInThread: SUCCEEDED  got a NULL parameter\n");
    return SECURITY_STATUS_FAILED;
  }
  // The status is read once, so the list handed out and the value returned belong to the same
  // answer. The call does not wait; in all states but READY the list is null.
  const DWORD status = security_eDomainsListStatus;
  *ppList = status == SECURITY_STATUS_READY ? security_pDomainsList.load() : nullptr;
  return status;
}

// While a build is running, the passed list is left alone and the current pointer is returned.
// Otherwise the old list is freed and a new build started, so the result is usually null until the
// thread is done and SECURITY_S_GetAllDomainsListImmdiately reports READY. The caller must drop
// its old pointer and any entries taken from it.
LIST_ENTRY* SECURITY_S_RefreshDomainList(LIST_ENTRY* psList) {
  if (security_eDomainsListStatus == SECURITY_STATUS_RUNNING) return security_pDomainsList;
  SECURITY_S_FreeDomainList(psList);
  SECURITY_S_CreateAllDomainsListInThread();
  return security_eDomainsListStatus == SECURITY_STATUS_READY
             ? security_pDomainsList.load()
             : nullptr;
}

int SECURITY_S_FreeDomainList(LIST_ENTRY* psList) {
  if (psList) {
    FreeDomainEntries(psList);
    MEM_S_FreeChunk(&SECURITY_DOMAIN_LISTMemPool, psList);
  }
  // The shared pointer and status are reset for any argument, null included, so the list passed
  // should be the one last published.
  security_pDomainsList = nullptr;
  security_eDomainsListStatus = SECURITY_STATUS_NONE;
  return 1;
}

// Walks the list: a null entry asks for the first one, and reaching the head again ends the walk.
// With a single entry the first call returns it and the second returns null. The entry passed in
// must still be linked.
SECURITY_DOMAIN_INFO_def* SECURITY_S_GetNextDomain(LIST_ENTRY* psList, SECURITY_DOMAIN_INFO_def* psEntry) {
  if (!psList) return nullptr;
  LIST_ENTRY* next = psEntry ? psEntry->sLink.Flink : psList->Flink;
  return next == psList ? nullptr : CONTAINING_RECORD(next, SECURITY_DOMAIN_INFO_def, sLink);
}

// ---------------------------------------------------------------------------
// Servers and shares

LIST_ENTRY* SECURITY_CreateShareInfoList(void) {
  auto* head = static_cast<LIST_ENTRY*>(MEM_S_GetChunk(&SECURITY_SHARE_INFO_LISTMemPool));
  if (head) InitializeHeadList(head);
  return head;
}

int SECURITY_S_FreeShareInfo(LIST_ENTRY* psList) {
  if (!psList) return 1;
  while (!IsListEmpty(psList)) {
    auto* s = CONTAINING_RECORD(RemoveHeadList(psList), SECURITY_SHARE_INFO_def, sLink);
    // The access-control list is a chunk of its own that only this record points to, so it has to
    // go back to its pool before the record does.
    if (s->pAcl) MEM_S_FreeChunk(&SECURITY_ACL_LISTMemPool, s->pAcl);
    MEM_S_FreeChunk(&SECURITY_SHARE_INFOMemPool, s);
  }
  MEM_S_FreeChunk(&SECURITY_SHARE_INFO_LISTMemPool, psList);
  return 1;
}

LIST_ENTRY* SECURITY_CreateShareInfoListByServerName(const char* pszServer) {
  if (!IsThisMachine(pszServer)) {
    EVENT_LOG_TRACE(14, SECURITY, "SECURITY_CreateShareInfoListByServerName: NetShareEnum failed with error:%d\n",
                    ERROR_BAD_NETPATH);
    EVENT_LOG_TRACE(14, SECURITY, "SECURITY_CreateShareInfoListByServerName: failed to get share data from API\n");
    return nullptr;
  }
  // This host keeps no share table of its own.
  return SECURITY_CreateShareInfoList();
}

SECURITY_SERVER_INFO_def* SECURITY_S_CreateServerInfo(const char* pszName) {
  auto* s = static_cast<SECURITY_SERVER_INFO_def*>(MEM_S_GetChunk(&SECURITY_SERVER_INFOMemPool));
  if (!s) {
    EVENT_LOG_TRACE(18, SECURITY, "SECURITY_S_GetServerInfo: error in memory allocation\n");
    return nullptr;
  }
  // The zeroed share-list pointer lets SECURITY_FreeServerInfo take a record whose shares were not
  // loaded yet.
  memset(s, 0, sizeof *s);
  SECURITY_CopyText(s->szServerName, sizeof s->szServerName, pszName);
  return s;
}

// Frees the share list and the record but does not unlink it; a record that sits in a server list
// must be removed from it first, as SECURITY_S_FreeServerInfoList does.
int SECURITY_FreeServerInfo(SECURITY_SERVER_INFO_def* psServer) {
  if (!psServer) return 1;
  SECURITY_S_FreeShareInfo(psServer->psShareList);
  MEM_S_FreeChunk(&SECURITY_SERVER_INFOMemPool, psServer);
  return 1;
}

LIST_ENTRY* SECURITY_S_CreateServerInfoList(void) {
  auto* head = static_cast<LIST_ENTRY*>(MEM_S_GetChunk(&SECURITY_SERVER_INFO_LISTMemPool));
  if (head) InitializeHeadList(head);
  return head;
}

int SECURITY_S_FreeServerInfoList(LIST_ENTRY* psList) {
  if (!psList) return 1;
  while (!IsListEmpty(psList))
    SECURITY_FreeServerInfo(CONTAINING_RECORD(RemoveHeadList(psList), SECURITY_SERVER_INFO_def, sLink));
  MEM_S_FreeChunk(&SECURITY_SERVER_INFO_LISTMemPool, psList);
  return 1;
}

// Finds the server or adds it, so null means a null argument or a failed allocation, not an
// unknown name. The comparison is case-sensitive, unlike IsThisMachine: "NAS" and "nas" become two
// records. A new record has no shares until SECURITY_S_GetServerShareInfo is called.
SECURITY_SERVER_INFO_def* SECURITY_S_GetServerInfo(const char* pszName, LIST_ENTRY* psList) {
  if (!pszName || !psList) return nullptr;
  for (LIST_ENTRY* e = psList->Flink; e != psList; e = e->Flink) {
    auto* s = CONTAINING_RECORD(e, SECURITY_SERVER_INFO_def, sLink);
    if (strcmp(s->szServerName, pszName) == 0) return s;
  }
  SECURITY_SERVER_INFO_def* s = SECURITY_S_CreateServerInfo(pszName);
  if (!s) return nullptr;
  s->psServerList = psList;
  InsertHeadList(psList, &s->sLink);
  return s;
}

// Returns 1 for an empty list too, since only a null list means the enumeration failed. A list
// already attached is not freed here; use SECURITY_S_RefreshServerShareInfo for a server that has
// one.
int SECURITY_S_GetServerShareInfo(SECURITY_SERVER_INFO_def* psServer) {
  if (!psServer) return 0;
  psServer->psShareList = SECURITY_CreateShareInfoListByServerName(psServer->szServerName);
  return psServer->psShareList ? 1 : 0;
}

int SECURITY_S_RefreshServerShareInfo(SECURITY_SERVER_INFO_def* psServer) {
  if (!psServer) return 0;
  SECURITY_S_FreeShareInfo(psServer->psShareList);
  // Cleared so that the record does not keep pointing at the freed list while the new one is
  // fetched.
  psServer->psShareList = nullptr;
  return SECURITY_S_GetServerShareInfo(psServer);
}

int SECURITY_S_LocateClient(SECURITY_SERVER_INFO_def* psServer, DWORD dwAddress) {
  if (!psServer) return 0;
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  // Restricting the lookup to IPv4 is what permits the cast to sockaddr_in below. The socket type
  // keeps the resolver from listing each address once per type.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  if (getaddrinfo(psServer->szServerName, nullptr, &hints, &res) != 0 || !res) return 0;
  // Starts as "resolved, but to other addresses"; one match turns it into 1, and later addresses
  // do not turn it back.
  int result = 2;
  for (struct addrinfo* a = res; a; a = a->ai_next)
    if (reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr == dwAddress) result = 1;
  freeaddrinfo(res);
  return result;
}

// Steps through the shares as SECURITY_S_GetNextDomain does through domains. A null server or one
// without a share list gives null at once, which the two searches below rely on.
SECURITY_SHARE_INFO_def* SECURITY_S_GetNextShare(SECURITY_SERVER_INFO_def* psServer, SECURITY_SHARE_INFO_def* psShare) {
  if (!psServer || !psServer->psShareList) return nullptr;
  LIST_ENTRY* head = psServer->psShareList;
  LIST_ENTRY* next = psShare ? psShare->sLink.Flink : head->Flink;
  return next == head ? nullptr : CONTAINING_RECORD(next, SECURITY_SHARE_INFO_def, sLink);
}

SECURITY_SHARE_INFO_def* SECURITY_S_GetShareByNetName(SECURITY_SERVER_INFO_def* psServer, const char* pszName) {
  if (!pszName) return nullptr;
  for (SECURITY_SHARE_INFO_def* s = SECURITY_S_GetNextShare(psServer, nullptr); s; s = SECURITY_S_GetNextShare(psServer, s))
    if (strcmp(s->szNetName, pszName) == 0) return s;
  return nullptr;
}

// The path must match exactly, including case and any trailing backslash. When several shares have
// the same path, the one nearest the list head is returned.
SECURITY_SHARE_INFO_def* SECURITY_S_GetShareByPath(SECURITY_SERVER_INFO_def* psServer, const char* pszPath) {
  if (!pszPath) return nullptr;
  for (SECURITY_SHARE_INFO_def* s = SECURITY_S_GetNextShare(psServer, nullptr); s; s = SECURITY_S_GetNextShare(psServer, s))
    if (strcmp(s->szPath, pszPath) == 0) return s;
  return nullptr;
}

// ---------------------------------------------------------------------------
// SHARE.DAT

namespace {

// Does both closing steps for paths that have failed already or only read. AppendToFile repeats
// them itself because it needs the result of the first one.
void CloseRepositoryFile(int h, const char* pszPath) {
  CONF_S_CloseFileInRepository(h, 0);
  HANDLE_MGR_CloseByName(pszPath);
}

// Writes the parts one after another at the end of the file, so that together they form one
// record. Callers choose the parts; the last argument only names the caller in the log.
int AppendToFile(const char* pszPath, const BYTE* const* parts, const DWORD* lengths, int count, const char* pszWho) {
  int h = CONF_S_OpenFileInRepository(pszPath, CONF_OPEN_ALWAYS);
  if (h == -1) {
    EVENT_LOG_TRACE(14, SECURITY, "SECURITY_S_StreamShareToFile: error in opening file [%s]\n", pszPath);
    return 0;
  }
  // Whence 2 is the end of the file: existing records stay in place and the new one follows them.
  if (HANDLE_MGR_lseek(h, 0, 2) < 0) {
    EVENT_LOG_TRACE(14, SECURITY, "%s: Can't seek back to EOF \n", pszWho);
    CloseRepositoryFile(h, pszPath);
    return 0;
  }
  int ok = 1;
  // Parts of length zero are skipped, which is why a share without an access-control list may pass
  // a null pointer. A write counts only if it took all the bytes asked for.
  for (int i = 0; i < count; ++i)
    if (lengths[i] && HANDLE_MGR_write(h, parts[i], lengths[i]) != static_cast<int>(lengths[i])) ok = 0;
  if (!ok) EVENT_LOG_TRACE(14, SECURITY, "%s: error in writing file [%s]\n", pszWho, pszPath);
  // A failed close makes the whole append fail, even when each write reported success.
  if (CONF_S_CloseFileInRepository(h, 0) == 0) {
    EVENT_LOG_TRACE(14, SECURITY, "SECURITY_S_StreamShareToFile: error in closing file\n");
    ok = 0;
  }
  HANDLE_MGR_CloseByName(pszPath);
  return ok;
}

// Lengths leave out the terminator and stop at 519, the longest text the reader accepts in its
// 520-byte fields. Without a list pointer the stored list length is 0, whatever dwAclLength holds.
void FillHeader(const SECURITY_SHARE_INFO_def* s, SECURITY_SHARE_RECORD_HEADER_def* h) {
  h->dwNetNameLength.set(static_cast<uint32_t>(strnlen(s->szNetName, SECURITY_SHARE_NAME_SIZE - 1)));
  h->dwPathLength.set(static_cast<uint32_t>(strnlen(s->szPath, SECURITY_SHARE_NAME_SIZE - 1)));
  h->dwAclLength.set(s->pAcl ? s->dwAclLength : 0);
  h->dwType.set(s->dwType);
  h->dwPermissions.set(s->dwPermissions);
}

// A length of zero succeeds without touching the file; a short read counts as failure.
int ReadExactly(int h, void* p, DWORD n) {
  return n == 0 || HANDLE_MGR_read(h, p, n) == static_cast<int>(n);
}

}  // namespace

// The bytes are appended as they come, so the buffer must already hold complete records in the
// SHARE.DAT layout. Their limits are checked only when the file is read back. A null buffer is
// accepted with length 0.
int SECURITY_S_StreamShareToFileFromBuffer(const char* pszPath, const BYTE* pBuffer, DWORD dwLength) {
  if (!pszPath || (!pBuffer && dwLength)) return 0;
  const BYTE* parts[1] = {pBuffer};
  const DWORD lengths[1] = {dwLength};
  return AppendToFile(pszPath, parts, lengths, 1, "SECURITY_S_StreamShareToFileFromBuffer");
}

int SECURITY_S_StreamShareToFile(const SECURITY_SHARE_INFO_def* psShare, const char* pszPath) {
  if (!psShare || !pszPath) return 0;
  // The reader refuses a longer list, and one such record would make the whole file unreadable.
  if (psShare->pAcl && psShare->dwAclLength > SECURITY_SHARE_ACL_MAX) return 0;
  SECURITY_SHARE_RECORD_HEADER_def head;
  FillHeader(psShare, &head);
  const BYTE* parts[4] = {reinterpret_cast<const BYTE*>(&head), reinterpret_cast<const BYTE*>(psShare->szNetName),
                          reinterpret_cast<const BYTE*>(psShare->szPath), psShare->pAcl};
  // The lengths come from the head just filled, so the bytes written agree with what the head
  // announces. The order of the parts must stay the reader's order. A share "C$" with path "C:\"
  // and no list takes 20 + 2 + 3 = 25 bytes.
  const DWORD lengths[4] = {sizeof head, head.dwNetNameLength.get(), head.dwPathLength.get(), head.dwAclLength.get()};
  return AppendToFile(pszPath, parts, lengths, 4, "SECURITY_S_StreamShareToFile");
}

// Builds the same layout as SECURITY_S_StreamShareToFile, so the result can be appended with
// SECURITY_S_StreamShareToFileFromBuffer. The length argument is the capacity on entry and the
// bytes used on success.
int SECURITY_S_StreamShareToBuffer(const SECURITY_SHARE_INFO_def* psShare, BYTE* pBuffer, DWORD* pdwLengthInOut) {
  if (!psShare || !pBuffer || !pdwLengthInOut) return 0;
  if (psShare->pAcl && psShare->dwAclLength > SECURITY_SHARE_ACL_MAX) return 0;
  SECURITY_SHARE_RECORD_HEADER_def head;
  FillHeader(psShare, &head);
  const DWORD n = head.dwNetNameLength.get(), p = head.dwPathLength.get(), l = head.dwAclLength.get();
  // Summed in 64 bits and compared before the first copy, so a buffer that is too small stays
  // untouched. The largest record is 20 + 519 + 519 + 16,392 = 17,450 bytes.
  const uint64_t need = sizeof head + static_cast<uint64_t>(n) + p + l;
  if (need > *pdwLengthInOut) return 0;
  BYTE* o = pBuffer;
  memcpy(o, &head, sizeof head);
  o += sizeof head;
  memcpy(o, psShare->szNetName, n);
  o += n;
  memcpy(o, psShare->szPath, p);
  o += p;
  if (l) memcpy(o, psShare->pAcl, l);
  *pdwLengthInOut = static_cast<DWORD>(need);
  return 1;
}

LIST_ENTRY* SECURITY_S_GetShareListFromFile(const char* pszPath) {
  if (!pszPath) return nullptr;
  int h = CONF_S_OpenFileInRepository(pszPath, CONF_OPEN_EXISTING);
  if (h == -1) {
    EVENT_LOG_TRACE(14, SECURITY, "SECURITY_S_GetShareListFromFile: error in opening file [%s]\n", pszPath);
    return nullptr;
  }
  LIST_ENTRY* list = SECURITY_CreateShareInfoList();
  if (!list) {
    CloseRepositoryFile(h, pszPath);
    EVENT_LOG_TRACE(18, SECURITY, "SECURITY_S_GetShareListFromFile: error in memory allocation\n");
    return nullptr;
  }
  // Common exit for a bad record: closes the file and frees all records read so far, so callers
  // get a complete list or null. The path is passed to each format; those without a placeholder
  // ignore it.
  auto fail = [&](const char* pszFormat) -> LIST_ENTRY* {
    CloseRepositoryFile(h, pszPath);
    if (18 > EVENT_LOG_iTraceLevel) EventLog(18, SECURITY, pszFormat, pszPath);
    SECURITY_S_FreeShareInfo(list);
    return nullptr;
  };
  for (;;) {
    SECURITY_SHARE_RECORD_HEADER_def head;
    // The end of the file shows as a head read of fewer than 20 bytes. An empty file therefore
    // gives an empty list, not null.
    if (HANDLE_MGR_read(h, &head, sizeof head) != static_cast<int>(sizeof head)) break;
    const DWORD n = head.dwNetNameLength.get(), p = head.dwPathLength.get(), l = head.dwAclLength.get();
    // The in-memory record holds names and paths below 520 bytes and lists
    // of at most 16,392 bytes that hold at least their own header.
    if (n >= SECURITY_SHARE_NAME_SIZE || p >= SECURITY_SHARE_NAME_SIZE || l > SECURITY_SHARE_ACL_MAX ||
        (l > 0 && l < SECURITY_ACL_HEADER_SIZE))
      return fail("SECURITY_S_GetShareListFromFile: record of [%s] does not fit a share record\n");
    auto* s = static_cast<SECURITY_SHARE_INFO_def*>(MEM_S_GetChunk(&SECURITY_SHARE_INFOMemPool));
    if (!s) return fail("SECURITY_S_GetShareListFromFile: error in memory allocation\n");
    // Zeroed before linking, so that the clean-up finds a null list pointer if a later step fails.
    memset(s, 0, sizeof *s);
    s->psList = list;
    s->dwType = head.dwType.get();
    s->dwPermissions = head.dwPermissions.get();
    // Linked before its contents are read, so that fail() frees a half-read record with the rest.
    // Inserting at the head reverses the file order: records A, B, C are walked as C, B, A.
    InsertHeadList(list, &s->sLink);
    if (l > 0) {
      s->pAcl = static_cast<BYTE*>(MEM_S_GetChunk(&SECURITY_ACL_LISTMemPool));
      if (!s->pAcl) return fail("SECURITY_S_GetShareListFromFile: error in memory allocation\n");
      s->dwAclLength = l;
    }
    if (!ReadExactly(h, s->szNetName, n))
      return fail("SECURITY_S_GetShareListFromFile: error in read of wNetName from [%s]\n");
    // n is at most 519 after the check above, so the terminator lands inside the 520-byte field.
    s->szNetName[n] = 0;
    if (!ReadExactly(h, s->szPath, p))
      return fail("SECURITY_S_GetShareListFromFile: error in read of wSharePath from [%s]\n");
    s->szPath[p] = 0;
    if (l > 0) {
      if (!ReadExactly(h, s->pAcl, l)) return fail("SECURITY_S_GetShareListFromFile: error in read of ACLs from [%s]\n");
      // The list's own size must lie within the bytes stored for it.
      const DWORD aclSize = LoadLe16(s->pAcl + 2);
      // With 100 bytes stored, a list that gives its own size as 80 is accepted and one that gives
      // 120 is refused.
      if (aclSize < SECURITY_ACL_HEADER_SIZE || aclSize > l)
        return fail("SECURITY_S_GetShareListFromFile: record of [%s] does not fit a share record\n");
    }
  }
  CloseRepositoryFile(h, pszPath);
  return list;
}

// Enumerates the server's shares afresh, not using its attached list, and appends those whose path
// equals pszPath. Returns 0 when the enumeration or an append fails; no matching share still
// counts as success and leaves the file untouched.
int SECURITY_S_BuildShareForVolume(SECURITY_SERVER_INFO_def* psServer, const char* pszPath, const char* pszFile) {
  if (!psServer || !pszPath || !pszFile) return 0;
  LIST_ENTRY* shares = SECURITY_CreateShareInfoListByServerName(psServer->szServerName);
  if (!shares) return 0;
  int ok = 1;
  for (LIST_ENTRY* e = shares->Flink; e != shares; e = e->Flink) {
    auto* s = CONTAINING_RECORD(e, SECURITY_SHARE_INFO_def, sLink);
    // A failed append is remembered but does not stop the loop, so the remaining matching shares
    // are still tried.
    if (strcmp(s->szPath, pszPath) == 0 && !SECURITY_S_StreamShareToFile(s, pszFile)) ok = 0;
  }
  SECURITY_S_FreeShareInfo(shares);
  return ok;
}
