// The user, group and domain commands: the server's own users and groups,
// the directory groups allowed to administer it, the host's domains, and the
// account through which the server reaches share locations of the
// repository.
//
// Writes of the users file are taken only while the repository is usable
// (status 1); after each of them, even a failed one, the file's signature
// and redundant copies are refreshed and the clients told to read their user
// views again (category 7).
#include "admin/KzCli.h"
#include "admin/KzCliFamilies.h"
#include "admin/UpdateStatus.h"

#include "manager/MGR.h"
#include "foundation/RepFSI.h"
#include "repository/ReplibSanity.h"
#include "security/AccountsPolicy.h"
#include "security/Crypto.h"
#include "security/GroupSid.h"
#include "security/Shares.h"
#include "security/Users.h"
#include "security/UsersOps.h"
#include "foundation/EventLog.h"
#include "service/GeneralConf.h"
#include "volumes/FS.h"

#include <string.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#define KZCLI_SHARE_USER_SIZE 2000u

// Call this after the write, since it works on the file that szUSERUsers_Enc names. A failed
// refresh of the copies is only traced; the clients' mark is set either way.
void KZCLI_UsersFileChanged(void) {
  if (!MGR_S_RedundantConfigurationFile(szUSERUsers_Enc, 1))
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI: the users file's redundant copies could not be refreshed\n");
  SetUpdateStatus(KZCLI_UPDATE_USERS, 1);
}

static bool KZCLI_RepositoryUsable() { return REPLIB_MGR_eRepositoryStatus == REPLIB_MGR_STATUS_OK; }

// A list into the reply buffer, or the fallback text when it fails or is empty.
static void KZCLI_ListReply(KZCLI_EXEC_def* e, int (*pfnList)(char*, DWORD*), const char* pszEmpty) {
  // n goes in as the buffer's capacity and comes back as the number of bytes the list function
  // produced. A zero or a count beyond the capacity is treated like a failure, so dwDataLength
  // can't exceed the reply buffer.
  DWORD n = KZ_AGENT_REPLY_BUFFER_SIZE;
  char* out = reinterpret_cast<char*>(e->pbReplyBuffer);
  if (!pfnList(out, &n) || n == 0 || n > KZ_AGENT_REPLY_BUFFER_SIZE) {
    // The terminator is neither copied nor counted: "No Users$" is sent as 9 bytes.
    n = static_cast<DWORD>(strlen(pszEmpty));
    memcpy(out, pszEmpty, n);
  }
  e->dwReplyKind = KZCLI_REPLY_DATA;
  e->dwDataLength = n;
}

static int KZCLI_InfoUsers(KZCLI_EXEC_def* e) {
  KZCLI_ListReply(e, USER_S_GetUsersInfo, "No Users$");
  return 1;
}

static int KZCLI_InfoUsersGroups(KZCLI_EXEC_def* e) {
  KZCLI_ListReply(e, USER_S_GetUsersGroupsInfo, "No Groups$");
  return 1;
}

// A write of the users file: refused with the given answer while the
// repository is not usable; else the write's result, the file refreshed.
template <class Write>
static int KZCLI_UsersWrite(KZCLI_EXEC_def* e, INT iRefused, Write write) {
  // The test comes before the callable runs, so a refused command touches neither the file nor the
  // clients' marks. The handler returns 1 in both cases; the caller learns the outcome from
  // iInteger, which holds iRefused or the write's own result.
  if (!KZCLI_RepositoryUsable()) {
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI: command 0x%x does not change the users file while the repository is not usable\n",
                    static_cast<unsigned>(e->dwCommand));
    e->iInteger = iRefused;
    return 1;
  }
  // The write has to finish before the refresh, or the redundant copies would be taken from the
  // old content.
  e->iInteger = write();
  KZCLI_UsersFileChanged();
  return 1;
}

// The adders answer the new item's ID in string 3 and 1 (-3 while refused).
static int KZCLI_AddUser(KZCLI_EXEC_def* e) {
  return KZCLI_UsersWrite(e, -3, [e] {
    // String 3 and iInteger are inputs here and outputs afterwards: USER_S_AddUser must read them
    // before the ID is printed over string 3 and KZCLI_UsersWrite replaces iInteger with the
    // lambda's 1. That 1 does not depend on r, so the result of the addition has to be read from
    // string 3.
    const int r = USER_S_AddUser(e->pszString1, e->pszString2, e->adwLength[1], e->pszString3, e->iInteger);
    // String 2 is zeroed as soon as it has been used, over its full given length; explicit_bzero
    // is a call the compiler may not drop as a dead store.
    explicit_bzero(e->pszString2, e->adwLength[1]);
    snprintf(e->pszString3, e->dwString3Capacity, "%d", r);
    return 1;
  });
}

static int KZCLI_AddUsersGroup(KZCLI_EXEC_def* e) {
  return KZCLI_UsersWrite(e, -3, [e] {
    // As in KZCLI_AddUser, string 3 is consumed as an argument before the ID overwrites it.
    const int r = USER_S_AddUsersGroup(e->pszString1, e->pszString2, e->pszString3);
    snprintf(e->pszString3, e->dwString3Capacity, "%d", r);
    return 1;
  });
}

static int KZCLI_UpdateGroupUsersList(KZCLI_EXEC_def* e) {
  // The list travels in string 3 here but in string 2 for the agents list below. Both commands
  // answer 1 while refused, whereas the deletions and the directory group commands answer 0.
  return KZCLI_UsersWrite(e, 1, [e] { return USER_S_UpdateGroupUsersList(e->pszString1, e->pszString3, e->iInteger); });
}

static int KZCLI_UpdateGroupAgentsList(KZCLI_EXEC_def* e) {
  return KZCLI_UsersWrite(e, 1, [e] { return USER_S_UpdateGroupAgentsList(e->pszString1, e->pszString2, e->iInteger); });
}

static int KZCLI_DeleteUser(KZCLI_EXEC_def* e) {
  return KZCLI_UsersWrite(e, 0, [e] { return USER_S_DeleteUser(e->pszString1, e->pszString2); });
}

static int KZCLI_DeleteUsersGroup(KZCLI_EXEC_def* e) {
  return KZCLI_UsersWrite(e, 0, [e] { return USER_S_DeleteUsersGroup(e->pszString1); });
}

static int KZCLI_AddADGroup(KZCLI_EXEC_def* e) {
  return KZCLI_UsersWrite(e, 0, [e] { return USER_S_AddADGroup(e->pszString1); });
}

static int KZCLI_RemoveADGroup(KZCLI_EXEC_def* e) {
  return KZCLI_UsersWrite(e, 0, [e] { return USER_S_RemoveADGroup(e->pszString1); });
}

static int KZCLI_RemoveAllADGroups(KZCLI_EXEC_def* e) {
  return KZCLI_UsersWrite(e, 0, [] { return USER_S_RemoveAllADGroups(); });
}

static int KZCLI_GetADGroups(KZCLI_EXEC_def* e) {
  // With no groups the reply is a single tab, so the data length is 1 and not 0.
  KZCLI_ListReply(e, USER_S_GetADGroups, "\t");
  return 1;
}

// The reply is the status and then the domain names, each followed by a tab, as in
// "<status>\tCORP\tLAB\t". If the list is not ready the reply holds the status alone, unless the
// status is SECURITY_STATUS_FAILED and the host's own domain is known; then the text is rewritten
// as "3\t<domain>\t".
static int KZCLI_GetDomain(KZCLI_EXEC_def* e) {
  char* out = reinterpret_cast<char*>(e->pbReplyBuffer);
  const DWORD size = KZ_AGENT_REPLY_BUFFER_SIZE;
  LIST_ENTRY* list = nullptr;
  const DWORD status = SECURITY_S_GetAllDomainsListImmdiately(&list);
  int n = snprintf(out, size, "%d\t", static_cast<int>(status));
  if (status == SECURITY_STATUS_READY) {
    for (SECURITY_DOMAIN_INFO_def* d = SECURITY_S_GetNextDomain(list, nullptr); d;
         d = SECURITY_S_GetNextDomain(list, d)) {
      const int w = snprintf(out + n, size - static_cast<DWORD>(n), "%s\t", d->szDomainName);
      // snprintf returns the length it wanted to write, so a name that does not fit ends the loop
      // before n is advanced. The cut name stays in the buffer beyond n and is not part of
      // dwDataLength.
      if (w < 0 || static_cast<DWORD>(n + w) >= size) break;
      n += w;
    }
    EVENT_LOG_TRACE(18, KZ_AGENT, "KZCLI_COMMAND_TYPE_GET_TYPE_GET_DOMAIN buffer=%s \n", out);
  } else {
    EVENT_LOG_TRACE(18, KZ_AGENT, "KZCLI_COMMAND_TYPE_GET_TYPE_GET_DOMAIN did not succeed buffer=%s \n", out);
    char domain[SECURITY_LOCAL_DOMAIN_SIZE] = {};
    if (status == SECURITY_STATUS_FAILED && SECURITY_S_GetHostDomainBackground(domain) && domain[0]) {
      n = snprintf(out, size, "3\t%s\t", domain);
      EVENT_LOG_TRACE(18, KZ_AGENT, "KZCLI_COMMAND_TYPE_GET_TYPE_GET_DOMAIN returning the known domain %s \n", domain);
    }
  }
  // Runs on both paths, and only after the names have been copied out, because the loop above
  // still walks the list's entries.
  SECURITY_S_RefreshDomainList(list);
  e->dwReplyKind = KZCLI_REPLY_DATA;
  e->dwDataLength = static_cast<DWORD>(n);
  return 1;
}

// The stored share user without its trailing tab; false when none.
static bool KZCLI_StoredShareUser(char* pszOut, DWORD dwSize) {
  // The length the call returns in n is not used; the text is measured instead, and a failed call
  // counts as an empty entry. "CORP\tEveryone\t" becomes "CORP\tEveryone", while an entry of one
  // tab shrinks to nothing and gives false.
  char entry[KZCLI_SHARE_USER_SIZE] = {};
  DWORD n = 0;
  if (!USER_S_GetRepShareUser(entry, &n)) entry[0] = 0;
  size_t len = strnlen(entry, sizeof entry - 1);
  if (len && entry[len - 1] == '\t') entry[--len] = 0;
  snprintf(pszOut, dwSize, "%s", entry);
  return len != 0;
}

// Bit 0 of iInteger is the pop-up setting and bit 1 says whether the share user is used, so 3
// turns both on. String 1 is "domain\tuser" and is looked at only when bit 1 is set. The steps run
// in order: settings, stored user, then the update to the volume side if something changed.
static int KZCLI_SetShareUser(KZCLI_EXEC_def* e) {
  const INT bits = e->iInteger;
  // Cleared once the bits are saved, so the early returns below answer 0; only the end of the
  // function sets 1. The pop-up setting is already stored by then and is not taken back.
  e->iInteger = 0;
  GEN_CONF_S_SetPopUpRepositoryShareMbox(bits & 1);
  const INT use = GEN_CONF_S_GetUseRepositoryShareUser();
  const INT wanted = (bits & 2) ? 1 : 0;
  bool changed = false;
  if (wanted != use) {
    if (!GEN_CONF_S_SetUseRepositoryShareUser(wanted)) return 1;
    changed = true;
  }
  SetUpdateStatus(KZCLI_UPDATE_SETTINGS, 1);
  if (wanted) {
    char stored[KZCLI_SHARE_USER_SIZE];
    const bool have = KZCLI_StoredShareUser(stored, sizeof stored);
    // Storing is skipped only if the share user was already in use and the stored entry equals the
    // request, ignoring case. Turning the use on therefore stores the user again even when the
    // name is the same.
    if (!(use && have && strcasecmp(stored, e->pszString1) == 0)) {
      std::string text = e->pszString1;
      const size_t tab = text.find('\t');
      std::string domain = tab == std::string::npos ? std::string() : text.substr(0, tab);
      std::string user = tab == std::string::npos ? text : text.substr(tab + 1);
      char everyone[520] = {};
      // The host's own name for the Everyone group is stored as the fixed word "Everyone": where
      // the group is called "Jeder", "CORP\tJeder" is kept as "CORP\tEveryone". KZCLI_GetShareUser
      // translates it back, so the two must change together. A text without a tab is taken as a
      // user with an empty domain.
      if (SECURITY_S_GetEveryoneGroupName(domain.c_str(), everyone) && strcasecmp(user.c_str(), everyone) == 0)
        text = domain + "\tEveryone";
      if (!USER_S_AddRepositoryShareUser(text.c_str())) {
        // If the user can't be stored, the use of a share user is switched off, whatever it was
        // before, and the clients are told to read the settings again.
        if (GEN_CONF_S_SetUseRepositoryShareUser(0)) SetUpdateStatus(KZCLI_UPDATE_SETTINGS, 1);
        return 1;
      }
      SetUpdateStatus(KZCLI_UPDATE_USERS, 1);
      changed = true;
    }
  }
  if (changed) FS_S_Send_VM_S_Update(static_cast<DWORD>(-1));
  e->iInteger = 1;
  return 1;
}

// Answers "domain\tuser\tbits" in string 3, with the bits laid out as KZCLI_SetShareUser takes
// them: pop-up on and share user in use give 1 + 2 = 3. This query can also write: with no user
// stored it saves Everyone of the host's domain as the default.
static int KZCLI_GetShareUser(KZCLI_EXEC_def* e) {
  const int bits = (GEN_CONF_S_GetPopUpRepositoryShareMbox() == 1) + 2 * (GEN_CONF_S_GetUseRepositoryShareUser() == 1);
  char user[KZCLI_SHARE_USER_SIZE];
  if (!KZCLI_StoredShareUser(user, sizeof user)) {
    EVENT_LOG_TRACE(12, KZ_AGENT, "USER_S_GetRepShareUser returned empty string!\n");
    char domain[SECURITY_LOCAL_DOMAIN_SIZE] = {};
    if (!SECURITY_S_GetHostDomainBackground(domain) || !domain[0]) {
      EVENT_LOG_TRACE(12, KZ_AGENT, "KZCLI_COMMAND_TYPE_GET_SHARE_USER : Could not resolve local domain name \n");
      // Blanks stand for the unknown domain and user, so the reply keeps its three tab-separated
      // fields; nothing is stored in this case.
      snprintf(e->pszString3, e->dwString3Capacity, " \t \t%d", bits);
      e->iInteger = 1;
      return 1;
    }
    snprintf(user, sizeof user, "%s\tEveryone", domain);
    // A failed store is only traced, and the reply still names the default user.
    if (USER_S_AddRepositoryShareUser(user)) {
      if (!FS_S_Send_VM_S_Update(static_cast<DWORD>(-1)))
        EVENT_LOG_TRACE(18, KZ_AGENT, "KZCLI_COMMAND_TYPE_GET_SHARE_USER failed in FS_S_Send_VM_S_Update %s", user);
      SetUpdateStatus(KZCLI_UPDATE_USERS, 1);
    } else {
      EVENT_LOG_TRACE(18, KZ_AGENT, "KZCLI_COMMAND_TYPE_GET_SHARE_USER failed in USER_S_AddRepositoryShareUser %s",
                      user);
    }
  }
  std::string text = user;
  const size_t tab = text.find('\t');
  // Only the fixed word is translated to the host's name for the group; other users go back as
  // stored. If the name can't be found, "Everyone" itself is sent.
  if (tab != std::string::npos && strcasecmp(text.c_str() + tab + 1, "Everyone") == 0) {
    char everyone[520] = {};
    if (SECURITY_S_GetEveryoneGroupName(text.substr(0, tab).c_str(), everyone))
      text = text.substr(0, tab + 1) + everyone;
    else
      EVENT_LOG_TRACE(18, KZ_AGENT,
                      "KZCLI_COMMAND_TYPE_GET_SHARE_USER failed in SECURITY_S_GetEveryoneGroupName for user name %s",
                      text.c_str());
  }
  snprintf(e->pszString3, e->dwString3Capacity, "%s\t%d", text.c_str(), bits);
  e->iInteger = 1;
  return 1;
}

static int KZCLI_AddUserToAD(KZCLI_EXEC_def* e) {
  e->iInteger = 0;
  return 1;
}

static int KZCLI_GetRepShareStatus(KZCLI_EXEC_def* e) {
  char* out = reinterpret_cast<char*>(e->pbReplyBuffer);
  int problem = 0;
  // Half the reply buffer leaves room for the leading digit and tab, so the snprintf below can't
  // be cut and w is the true length.
  static char s_szText[KZ_AGENT_REPLY_BUFFER_SIZE / 2];  // under the commands lock
  DWORD n = sizeof s_szText - 1;
  s_szText[0] = 0;
  REPLIB_LISTMGR_S_GetNetShareUserStatus(&problem, s_szText, &n);
  // The returned length is limited before it serves as an index for the terminator.
  if (n >= sizeof s_szText) n = sizeof s_szText - 1;
  s_szText[n] = 0;
  const int w = snprintf(out, KZ_AGENT_REPLY_BUFFER_SIZE, "%d\t%s", problem ? 1 : 0, s_szText);
  e->dwReplyKind = KZCLI_REPLY_DATA;
  e->dwDataLength = static_cast<DWORD>(w);
  return 1;
}

// Turns hexadecimal digits into the plain "user\tpassword" text. The caller's buffer must be
// larger than KZCLI_CREDENTIALS_MAX_BYTES, or the call fails before decoding anything.
int KZCLI_DecodeShareCredentials(const char* pszHex, char* pszOut, DWORD dwSize) {
  if (!pszHex || !pszOut || dwSize <= KZCLI_CREDENTIALS_MAX_BYTES) return 0;
  BYTE bytes[KZCLI_CREDENTIALS_MAX_BYTES + 8] = {};
  int count = KZCLI_CREDENTIALS_MAX_BYTES;
  if (!CRYPTO_S_ConvertAsciiToByte(pszHex, bytes, &count)) {
    EVENT_LOG_TRACE(18, KZ_AGENT, "KZCLI_COMMAND_TYPE_SET_SHARE_REP_CREDENTIALS CRYPTO_S_ConvertAsciiToByte failed. \n");
    return 0;
  }
  // The cipher works on blocks of 8 bytes, so the count is rounded up: 13 becomes 20 / 8 * 8 = 16,
  // and 16 stays 16. The zeroed spare bytes of the buffer fill the last block.
  const int rounded = (count + 7) / 8 * 8;
  if (rounded > static_cast<int>(KZCLI_CREDENTIALS_MAX_BYTES)) {
    EVENT_LOG_TRACE(18, KZ_AGENT, "KZCLI_COMMAND_TYPE_SET_SHARE_REP_CREDENTIALS: passed parameter is too long. \n");
    return 0;
  }
  BYTE plain[KZCLI_CREDENTIALS_MAX_BYTES + 8] = {};
  if (!CRYPTO_S_DecryptBufferToBuffer(bytes, count, plain, rounded)) {
    EVENT_LOG_TRACE(18, KZ_AGENT, "KZCLI_COMMAND_TYPE_SET_SHARE_REP_CREDENTIALS: DesDecryptBufferToBuffer failed.");
    explicit_bzero(bytes, sizeof bytes);
    return 0;
  }
  explicit_bzero(bytes, sizeof bytes);
  // rounded is at most KZCLI_CREDENTIALS_MAX_BYTES, and the 8 spare bytes of plain leave room for
  // this terminator.
  plain[rounded] = 0;
  std::string text(reinterpret_cast<const char*>(plain));
  explicit_bzero(plain, sizeof plain);
  // The mask as password: the stored password stays.
  const size_t tab = text.find('\t');
  // Everything after the first tab is compared, so a password that merely begins with the mask is
  // taken as a new one.
  if (tab != std::string::npos && text.compare(tab + 1, std::string::npos, KZCLI_SECRET_MASK) == 0) {
    char user[USER_CREDENTIAL_TEXT_SIZE] = {}, password[USER_CREDENTIAL_TEXT_SIZE] = {};
    if (USER_S_GetRepositoryCredentials(user, password)) text = text.substr(0, tab + 1) + password;
    explicit_bzero(password, sizeof password);
  }
  snprintf(pszOut, dwSize, "%s", text.c_str());
  explicit_bzero(text.data(), text.size());
  return 1;
}

static int KZCLI_SetShareRepCredentials(KZCLI_EXEC_def* e) {
  char plain[KZCLI_CREDENTIALS_MAX_BYTES + 8];
  if (!KZCLI_DecodeShareCredentials(e->pszString1, plain, sizeof plain)) {
    e->iInteger = 0;
    return 1;
  }
  e->iInteger = USER_S_AddRepositoryCredentials(plain);
  explicit_bzero(plain, sizeof plain);
  // Clients are told to read again only after a successful store; a failed one leaves 0 in
  // iInteger.
  if (e->iInteger) SetUpdateStatus(KZCLI_UPDATE_USERS, 1);
  return 1;
}

// One text enciphered into 40 bytes as 80 hexadecimal digits.
static bool KZCLI_CredentialHex(const char* pszText, char* pszHex, int iHexSize) {
  // The cipher buffer has a fixed size, so a short and a long text both give 80 digits; pszHex
  // needs 81 bytes with the terminator.
  BYTE cipher[KZCLI_CREDENTIAL_CIPHER_BYTES];
  if (!CRYPTO_S_EncryptBufferToBuffer(pszText, static_cast<int>(strlen(pszText)), cipher,
                                      KZCLI_CREDENTIAL_CIPHER_BYTES))
    return false;
  return CRYPTO_S_ConvertByteToAscii(cipher, KZCLI_CREDENTIAL_CIPHER_BYTES, pszHex, iHexSize) != 0;
}

// The reply is two separate hexadecimal texts with a tab between them, 161 characters in all.
// KZCLI_SetShareRepCredentials instead expects one hexadecimal text covering "user\tpassword", so
// a client can't send this reply back unchanged.
static int KZCLI_GetShareRepCredentials(KZCLI_EXEC_def* e) {
  char user[USER_CREDENTIAL_TEXT_SIZE] = {}, password[USER_CREDENTIAL_TEXT_SIZE] = {};
  e->pszString3[0] = 0;
  // With no credentials stored the answer is an empty string 3 and 1; 0 is kept for a failed
  // encryption.
  e->iInteger = 1;
  if (!USER_S_GetRepositoryCredentials(user, password)) return 1;
  // Only the user name is needed from here on, so the password is zeroed before any later return.
  explicit_bzero(password, sizeof password);
  char userHex[2 * KZCLI_CREDENTIAL_CIPHER_BYTES + 1], maskHex[2 * KZCLI_CREDENTIAL_CIPHER_BYTES + 1];
  if (!KZCLI_CredentialHex(user, userHex, sizeof userHex)) {
    EVENT_LOG_TRACE(18, KZ_AGENT,
                    "KZCLI_COMMAND_TYPE_GET_SHARE_REP_CREDENTIALS: DesEncryptBufferToBuffer failed to encrypt user name.");
    e->iInteger = 0;
    return 1;
  }
  // The stored password never leaves the server: the mask stands for it.
  if (!KZCLI_CredentialHex(KZCLI_SECRET_MASK, maskHex, sizeof maskHex)) {
    EVENT_LOG_TRACE(18, KZ_AGENT,
                    "KZCLI_COMMAND_TYPE_GET_SHARE_REP_CREDENTIALS: DesEncryptBufferToBuffer failed to encrypt password.");
    e->iInteger = 0;
    return 1;
  }
  snprintf(e->pszString3, e->dwString3Capacity, "%s\t%s", userHex, maskHex);
  return 1;
}

int KZCLI_S_RegisterUsersCommands(void) {
  // A last field of 1 marks the handlers that answer through pbReplyBuffer with KZCLI_REPLY_DATA;
  // those with 0 answer through iInteger and, in some cases, string 3. A handler that changes its
  // way of answering needs its row changed too.
  static const KZCLI_HANDLER_ROW_def rows[] = {
      {0x550, KZCLI_InfoUsers, KZCLI_CLASS_LOGON, 1},
      {0x551, KZCLI_InfoUsersGroups, KZCLI_CLASS_LOGON, 1},
      {0x552, KZCLI_AddUser, KZCLI_CLASS_CONFIG, 0},
      {0x553, KZCLI_AddUsersGroup, KZCLI_CLASS_CONFIG, 0},
      {0x554, KZCLI_UpdateGroupUsersList, KZCLI_CLASS_CONFIG, 0},
      {0x555, KZCLI_UpdateGroupAgentsList, KZCLI_CLASS_CONFIG, 0},
      {0x556, KZCLI_DeleteUser, KZCLI_CLASS_CONFIG, 0},
      {0x557, KZCLI_DeleteUsersGroup, KZCLI_CLASS_CONFIG, 0},
      {0x1340, KZCLI_AddADGroup, KZCLI_CLASS_CONFIG, 0},
      {0x1341, KZCLI_RemoveADGroup, KZCLI_CLASS_CONFIG, 0},
      {0x1342, KZCLI_GetADGroups, KZCLI_CLASS_LOGON, 1},
      {0x1343, KZCLI_RemoveAllADGroups, KZCLI_CLASS_CONFIG, 0},
      {0x1102, KZCLI_GetDomain, KZCLI_CLASS_LOGON, 1},
      {0x1295, KZCLI_SetShareUser, KZCLI_CLASS_CONFIG, 0},
      {0x1296, KZCLI_GetShareUser, KZCLI_CLASS_LOGON, 0},
      {0x1297, KZCLI_AddUserToAD, KZCLI_CLASS_LOGON, 0},
      {0x1298, KZCLI_GetRepShareStatus, KZCLI_CLASS_LOGON, 1},
      {0x1300, KZCLI_SetShareRepCredentials, KZCLI_CLASS_CONFIG, 0},
      {0x1301, KZCLI_GetShareRepCredentials, KZCLI_CLASS_LOGON, 0},
  };
  int ok = 1;
  ok &= KZCLI_S_SetCommandHandlers(rows);
  return ok;
}
