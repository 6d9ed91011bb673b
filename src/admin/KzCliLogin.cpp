// Logon of the administrative clients and the permission check of restores.
// The account block comes enciphered with the server's Triple-DES key; the
// password in it is never written anywhere and is wiped once checked.
#include "admin/KzCli.h"

#include "jobs/JOB.h"
#include "jobs/ShellLogin.h"
#include "foundation/RepFSI.h"
#include "security/Crypto.h"
#include "security/Rights.h"
#include "foundation/EventLog.h"

#include <arpa/inet.h>
#include <cstring>
#include <strings.h>

// explicit_bzero is used because a plain memset on a buffer that is not read again may be dropped
// by the optimizer, and the secret would stay on the stack.
static void KZCLI_Wipe(void* p, size_t n) { explicit_bzero(p, n); }

// Cuts the caller's own buffer in place, so code that uses the name afterwards sees the short
// form. Null is accepted, and a name of exactly the limit stays as it is. pszLine is a trace
// format with one %s, filled with the name after the cut.
static void KZCLI_CutMachineName(char* pszMachineName, const char* pszLine) {
  if (pszMachineName && strlen(pszMachineName) > KZCLI_MACHINE_NAME_LIMIT) {
    pszMachineName[KZCLI_MACHINE_NAME_LIMIT] = 0;
    EVENT_LOG_TRACE(12, KZ_CLI, pszLine, pszMachineName);
  }
}

// Expects name, password and domain in that order, each closed by a newline. "joe\npw\n\n" gives
// "joe", "pw" and the server's own domain. Whatever follows the third newline is ignored, so
// padding of the deciphered block does no harm. Returns 1, 0 for a malformed text, or -1 for an
// empty name. Each output needs SECURITY_TEXT_SIZE bytes.
int KZCLI_SplitLogonText(const char* pbText, DWORD dwLength, char* pszName, char* pszPassword, char* pszDomain) {
  char* parts[3] = {pszName, pszPassword, pszDomain};
  DWORD start = 0;
  for (int i = 0; i < 3; ++i) {
    const void* lf = memchr(pbText + start, '\n', dwLength - start);
    if (!lf) return 0;
    const DWORD end = static_cast<DWORD>(static_cast<const char*>(lf) - pbText);
    // The strict bound leaves room for the terminator. A zero byte inside a field is refused
    // because the copied string would end earlier than the field did.
    if (end - start >= SECURITY_TEXT_SIZE || memchr(pbText + start, 0, end - start)) return 0;
    memcpy(parts[i], pbText + start, end - start);
    parts[i][end - start] = 0;
    start = end + 1;
  }
  if (!pszName[0]) return -1;
  if (!pszDomain[0]) strcpy(pszDomain, KZ_AGENT_DOMAIN);
  return 1;
}

// The built-in logins: while no repository is usable, "admin" or
// "technician" of the server's own domain with the shell tool's password
// (empty: off).
static int KZCLI_IsBuiltInLogin(const char* pszName, const char* pszPassword, const char* pszDomain) {
  // With a usable repository this path is closed, and the logon goes to the security module
  // instead.
  if (REPLIB_MGR_eRepositoryStatus == REPLIB_MGR_STATUS_OK) return 0;
  if (strcasecmp(pszName, "admin") != 0 && strcasecmp(pszName, "technician") != 0) return 0;
  if (strcasecmp(pszDomain, KZ_AGENT_DOMAIN) != 0) return 0;
  char builtIn[SECURITY_TEXT_SIZE];
  if (!JOB_S_GetShellLoginPassword(builtIn, sizeof builtIn) || !builtIn[0]) return 0;
  const size_t n = strlen(builtIn);
  // Lengths must agree before the loop reads pszPassword by builtIn's length. The loop then
  // gathers the differences of all bytes and does not stop at the first one.
  int match = strlen(pszPassword) == n;
  if (match) {
    unsigned diff = 0;
    for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(builtIn[i] ^ pszPassword[i]);
    match = diff == 0;
  }
  KZCLI_Wipe(builtIn, sizeof builtIn);
  return match;
}

// Turns the hex text into bytes, deciphers and splits them, then tries the built-in logins before
// the security module. Returns 1 only when the session has accepted the logon. The configure right
// is cleared first, so every failure leaves it 0.
int KZCLI_LoginByAcount(const char* pszHexBlock, char* pszMachineName, DWORD dwClientIp, WORD wClientPort,
                        INT* piMayConfigure) {
  if (piMayConfigure) *piMayConfigure = 0;
  if (!pszHexBlock) return 0;
  BYTE cipher[KZCLI_LOGON_BLOCK_LIMIT + 8];
  int count = KZCLI_LOGON_BLOCK_LIMIT;
  // Two hex digits make one byte, so a text longer than twice the limit could not fit. count goes
  // in as the room in cipher and serves afterwards as the number of bytes converted.
  if (strlen(pszHexBlock) > 2 * KZCLI_LOGON_BLOCK_LIMIT || !CRYPTO_S_ConvertAsciiToByte(pszHexBlock, cipher, &count)) {
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_LoginByAcount: CRYPTO_S_ConvertAsciiToByte failed. \n");
    return 0;
  }
  // Triple-DES works on blocks of 8 bytes, so the length is rounded up: 13 becomes 16, and 16
  // stays 16. An empty block gives 0 and is refused before deciphering.
  const int rounded = (count + 7) / 8 * 8;
  if (rounded > KZCLI_LOGON_BLOCK_LIMIT) {
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_LoginByAcount: pcEncAcountInfo too long. \n");
    return 0;
  }
  BYTE plain[KZCLI_LOGON_BLOCK_LIMIT + 8] = {};
  if (rounded == 0 || !CRYPTO_S_DecryptBufferToBuffer(cipher, count, plain, rounded)) {
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_LoginByAcount: DesDecryptBufferToBuffer failed.");
    return 0;
  }
  char name[SECURITY_TEXT_SIZE] = "", password[SECURITY_TEXT_SIZE] = "", domain[SECURITY_TEXT_SIZE] = "";
  const int split = KZCLI_SplitLogonText(reinterpret_cast<const char*>(plain), static_cast<DWORD>(rounded), name,
                                         password, domain);
  // Wiped before the result of the split is looked at, so no branch below can leave the clear
  // account text behind.
  KZCLI_Wipe(plain, sizeof plain);
  int result = 0;
  if (split != 1) {
    EVENT_LOG_TRACE(12, KZ_CLI, split < 0 ? "Invalid acount name. \n" : "Invalid login command. \n");
  } else if (KZCLI_IsBuiltInLogin(name, password, domain)) {
    // A built-in login has no security context, hence the null pointer, and is logged on with the
    // configure right.
    result = KZ_AGENT_S_SetJavaClientLogon(dwClientIp, wClientPort, nullptr, 1);
    if (result && piMayConfigure) *piMayConfigure = 1;
  } else {
    KZCLI_CutMachineName(pszMachineName, "KZCLI_LoginByAcount: pcLocalMachineName too long: %s. \n");
    char peer[INET_ADDRSTRLEN] = "";
    // inet_ntop reads the address in network byte order, so dwClientIp must arrive that way.
    inet_ntop(AF_INET, &dwClientIp, peer, sizeof peer);
    SECURITY_SID_def* context = SECURITY_S_GetSecurityByAcount(name, domain, password, pszMachineName, peer);
    INT may = 0;
    if (!context) {
      EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_LoginByAcount: SECURITY_S_GetSecurityByAcount failed.\n");
    } else if (!SECURITY_S_IsConfigEnable(context, &may)) {
      // Until the session accepts the context, this function owns it and frees it on each failure.
      // After a successful KZ_AGENT_S_SetJavaClientLogon it must not be freed here.
      SECURITY_S_FreeSID(context);
      EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_LoginByAcount: SECURITY_S_IsConfigEnable failed.\n");
    } else if (!KZ_AGENT_S_SetJavaClientLogon(dwClientIp, wClientPort, context, may ? 1 : 0)) {
      SECURITY_S_FreeSID(context);
      EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_LoginByAcount: KZ_AGENT_S_SetJavaClientSID failed. \n");
    } else {
      if (piMayConfigure) *piMayConfigure = may ? 1 : 0;
      result = 1;
    }
  }
  // All branches after the split meet here instead of returning early, so the password is wiped on
  // success and failure alike.
  KZCLI_Wipe(password, sizeof password);
  return result;
}

int KZCLI_LoginBySID(const char* pszHexSid, const char* pszDomain, char* pszMachineName, DWORD dwClientIp,
                     WORD wClientPort, INT* piMayConfigure) {
  if (piMayConfigure) *piMayConfigure = 0;
  KZCLI_CutMachineName(pszMachineName, "KZCLI_LoginByAcount: pcLocalMachineName too long: %s. \n");
  BYTE sid[KZCLI_SID_BLOCK_LIMIT];
  int count = KZCLI_SID_BLOCK_LIMIT;
  if (!pszHexSid || strlen(pszHexSid) > 2 * KZCLI_SID_BLOCK_LIMIT || !CRYPTO_S_ConvertAsciiToByte(pszHexSid, sid, &count)) {
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_LoginBySID: CRYPTO_S_ConvertAsciiToByte failed. \n");
    return 0;
  }
  char peer[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &dwClientIp, peer, sizeof peer);
  // A SID alone proves nothing of its sender: the security module refuses it.
  SECURITY_SID_def* context =
      SECURITY_S_GetSecurityBySID(sid, static_cast<DWORD>(count), pszDomain ? pszDomain : "", pszMachineName, peer);
  if (!context) {
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_LoginBySID: SECURITY_S_GetSecurityBySID failed.\n");
    return 0;
  }
  INT may = 0;
  if (!SECURITY_S_IsConfigEnable(context, &may)) {
    SECURITY_S_FreeSID(context);
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_LoginBySID: SECURITY_S_IsConfigEnable failed.\n");
    return 0;
  }
  // Ownership follows the account logon: a refused context is freed here, an accepted one stays
  // with the session. The right is reported only after that.
  if (!KZ_AGENT_S_SetJavaClientLogon(dwClientIp, wClientPort, context, may ? 1 : 0)) {
    SECURITY_S_FreeSID(context);
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_LoginBySID: KZ_AGENT_S_SetJavaClientSID failed. \n");
    return 0;
  }
  if (piMayConfigure) *piMayConfigure = may ? 1 : 0;
  return 1;
}

// Takes what follows the last " on ", up to " VolLetter " or the end of the text. "Data on Disk on
// SRV1 VolLetter C" gives "SRV1", since a volume name may contain " on " itself. Returns 0 without
// " on "; a server name too long for the buffer is cut, not refused.
int KZCLI_S_SourceServerOfVolume(const char* pszVolumeName, char* pszServer, DWORD dwSize) {
  if (!pszVolumeName || !pszServer || !dwSize) return 0;
  const char* last = nullptr;
  for (const char* p = strstr(pszVolumeName, " on "); p; p = strstr(p + 1, " on ")) last = p;
  if (!last) return 0;
  const char* start = last + 4;
  const char* end = strstr(start, " VolLetter ");
  size_t n = end ? static_cast<size_t>(end - start) : strlen(start);
  if (n >= dwSize) n = dwSize - 1;
  memcpy(pszServer, start, n);
  pszServer[n] = 0;
  return 1;
}

// Job records are read through this pointer, so another reader with the same signature can be put
// in its place.
KZCLI_BROWSE_INFO_READER KZCLI_pfnGetJOBBrowseInfo = JOB_S_GetJOBBrowseInfoFromFileByID;

int KZCLI_S_GetJOBBrowseInfoFromFileByID(DWORD dwJobId, int iSource, JOB_BROWSE_INFO_def* psInfo, int iFlag,
                                         int iCheckExists) {
  // A history read always locks the job's record.
  if (iSource == JOB_BROWSE_INFO_FROM_HISTORY) iFlag = 1;
  if (KZCLI_pfnGetJOBBrowseInfo(dwJobId, iSource, psInfo, iFlag, iCheckExists)) return 1;
  if (iSource == JOB_BROWSE_INFO_FROM_HISTORY)
    EVENT_LOG_TRACE(12, KZ_CLI,
                    "KZCLI_S_GetJOBBrowseInfoFromFileByID: Failed JOB_S_GetJOBBrowseInfoFromFileByID (history) on JOB%d\n",
                    static_cast<int>(dwJobId));
  else
    EVENT_LOG_TRACE(12, KZ_CLI,
                    "KZCLI_S_GetJOBBrowseInfoFromFileByID: Failed JOB_S_GetJOBBrowseInfoFromFileByID (inprogress) on "
                    "JOB%d\n",
                    static_cast<int>(dwJobId));
  return 0;
}

// Finds the source job's server in its history record, then lets the security module judge the
// client's context against that server and the destination. A missing record, a description
// without a server and a client not logged on all answer 0. The second argument is not used.
int KZCLI_CheckPermissions(int iSourceJobId, int, const char* pszDestination, INT* piKeepContext, DWORD dwClientIp,
                           WORD wClientPort) {
  JOB_BROWSE_INFO_def info = {};
  info.szClassUserFriendlyName[0] = 1;
  if (!KZCLI_S_GetJOBBrowseInfoFromFileByID(static_cast<DWORD>(iSourceJobId), JOB_BROWSE_INFO_FROM_HISTORY, &info, 1, 1)) {
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_CheckPermissions: Sorry, can't JOB_S_GetJOBBrowseInfoFromFileByID [%d] \n",
                    iSourceJobId);
    return 0;
  }
  char server[JOB_VOLUME_DESCRIPTION_SIZE];
  if (!KZCLI_S_SourceServerOfVolume(info.szClassUserFriendlyName, server, sizeof server)) {
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_CheckPermissions: Sorry, can't find server name for job [%d] \n", iSourceJobId);
    return 0;
  }
  // The context is borrowed from the client's session, so it is not freed here, unlike in the
  // logon functions.
  SECURITY_SID_def* context = KZ_AGENT_S_GetJavaClientSID(dwClientIp, wClientPort);
  if (!context) {
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_CheckPermissions: User not loged on.");
    return 0;
  }
  return SECURITY_S_CheckPermissionsOnQuelmServer(context, server, pszDestination, static_cast<DWORD>(iSourceJobId), 0,
                                                  piKeepContext);
}
