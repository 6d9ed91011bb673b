// The disaster-recovery settings commands: the destination's settings as a
// text of "Key|Value" pairs each ended by a tab, read from and written to
// the disaster-recovery module's settings record, and the configuration
// test.
//
// Stored passwords never travel back: a read shows the mask in their place,
// and a write that sends the mask keeps the stored password. A password a
// client sends is enciphered here the way the module enciphers a plain FTP
// password (40 bytes as 80 hexadecimal digits under the server's key).
#include "admin/KzCli.h"
#include "admin/KzCliFamilies.h"
#include "admin/UpdateStatus.h"

#include "manager/DrConf.h"
#include "security/Crypto.h"
#include "foundation/EventLog.h"

#include <string.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Copies the value of one "Key|Value" pair, cut to the buffer's size. On 0 the output buffer is
// left as it was, so a caller must not use it then.
int KZCLI_GetDRSettingsValue(const char* pszPair, const char* pszKey, char* pszValue, int iValueSize) {
  if (!pszPair || !pszKey || !pszValue || iValueSize <= 0) return 0;
  const size_t key = strlen(pszKey);
  const size_t len = strlen(pszPair);
  // A value needs at least one character after the separator. "Server|" has length 7 and key + 1
  // is 7, so it counts as not filled; "Server|a" has length 8 and yields "a". The separator is
  // skipped by position, whatever character it is.
  if (strncmp(pszPair, pszKey, key) != 0 || len <= key + 1) {
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_GetDRSettingsValue: %s parameter is not filled\n", pszKey);
    return 0;
  }
  snprintf(pszValue, static_cast<size_t>(iValueSize), "%s", pszPair + key + 1);
  return 1;
}

// Takes the first "Type" found in the text, matched with its case, and compares the three letters
// after the separator without regard to case. "Type|ftp" gives the FTP type; null text, no "Type"
// or another value gives DR_LOCATION_NONE_TYPE.
DWORD KZCLI_GetDRTypeOfText(const char* pszText) {
  if (!pszText) return DR_LOCATION_NONE_TYPE;
  const char* p = strstr(pszText, "Type");
  if (!p) return DR_LOCATION_NONE_TYPE;
  p += 4;
  // A text that ends right after "Type" stops here; otherwise the step over the separator would
  // pass the terminating zero.
  if (!*p) return DR_LOCATION_NONE_TYPE;
  ++p;  // the separator
  char value[10] = {};
  snprintf(value, sizeof value, "%s", p);
  if (strncasecmp(value, "FTP", 3) == 0) return DR_LOCATION_FTP_TYPE;
  if (strncasecmp(value, "QRM", 3) == 0) return DR_LOCATION_QRM_TYPE;
  return DR_LOCATION_NONE_TYPE;
}

static bool KZCLI_StartsWith(const std::string& s, const char* pszKey) { return s.rfind(pszKey, 0) == 0; }

// Fills a zeroed record from the tab-separated pairs, so a key that is missing or has no value
// leaves its field empty or 0. The result is 1 even for an unknown type; the caller has to check
// eLocationType. Pairs such as "Enable" and "Selected", which a read produces, match no key here
// and are passed over.
int KZCLI_ParseDrSettings(const char* pszText, DR_CONFIG_DATA_def* r) {
  memset(r, 0, sizeof *r);
  // The type is settled before any pair is read, because it decides which field a key fills:
  // "Password" goes to szPasswordOrAsNode for FTP but to sQRM.szPassword for QRM, where
  // szPasswordOrAsNode holds "AsNode".
  r->eLocationType = KZCLI_GetDRTypeOfText(pszText);
  const bool qrm = r->eLocationType == DR_LOCATION_QRM_TYPE;
  std::string text = pszText ? pszText : "";
  size_t start = 0;
  char value[DR_TEXT_SIZE];
  // The last piece sets start to size + 1, which ends the loop. A text ending in a tab, or an
  // empty one, gives an empty last piece that matches no key.
  while (start <= text.size()) {
    size_t end = text.find('\t', start);
    if (end == std::string::npos) end = text.size();
    const std::string piece = text.substr(start, end - start);
    start = end + 1;
    struct Field {
      const char* key;
      char* text;
    };
    const Field ftp[] = {{"Server", r->szServer},
                         {"Branch", r->szBranchName},
                         {"Password", r->szPasswordOrAsNode},
                         {"User", r->szUser}};
    // Keys are matched at the start of the piece, so "AsNode|x" is not taken for "Node".
    const Field central[] = {{"Server", r->szServer},
                             {"Node", r->szUser},
                             {"Password", r->sQRM.szPassword},
                             {"AsNode", r->szPasswordOrAsNode},
                             {"Branch", r->szBranchName}};
    const Field* fields = qrm ? central : ftp;
    const size_t count = qrm ? sizeof central / sizeof central[0] : sizeof ftp / sizeof ftp[0];
    bool done = false;
    for (size_t i = 0; i < count && !done; ++i) {
      if (!KZCLI_StartsWith(piece, fields[i].key)) continue;
      done = true;
      if (KZCLI_GetDRSettingsValue(piece.c_str(), fields[i].key, value, DR_TEXT_SIZE))
        snprintf(fields[i].text, DR_TEXT_SIZE, "%s", value);
    }
    if (done) continue;
    // The flags are set only by the exact value "true"; "TRUE", "1" or an empty value gives 0.
    if (!qrm) {
      if (KZCLI_StartsWith(piece, "Compression"))
        r->sFTP.flCompression = KZCLI_GetDRSettingsValue(piece.c_str(), "Compression", value, DR_TEXT_SIZE) &&
                                strcmp(value, "true") == 0;
      else if (KZCLI_StartsWith(piece, "Encryption"))
        r->sFTP.flSecure = KZCLI_GetDRSettingsValue(piece.c_str(), "Encryption", value, DR_TEXT_SIZE) &&
                           strcmp(value, "true") == 0;
    } else if (KZCLI_StartsWith(piece, "Port")) {
      if (KZCLI_GetDRSettingsValue(piece.c_str(), "Port", value, DR_TEXT_SIZE))
        r->sQRM.dwPort = static_cast<DWORD>(strtoul(value, nullptr, 10));
    } else if (KZCLI_StartsWith(piece, "Dedupe")) {
      r->sQRM.flDedupe =
          KZCLI_GetDRSettingsValue(piece.c_str(), "Dedupe", value, DR_TEXT_SIZE) && strcmp(value, "true") == 0;
    }
  }
  // This buffer may have held the password. explicit_bzero is used because a compiler may drop a
  // plain memset of a buffer that is not read again.
  explicit_bzero(value, sizeof value);
  return 1;
}

// An empty field is shown as "?", so that each pair in the reply carries a value.
static const char* KZCLI_Text(const char* s) { return s[0] ? s : "?"; }
static const char* KZCLI_Flag(DWORD f) { return f ? "true" : "false"; }

// snprintf returns the length needed, so a result equal to the size already means a cut text. With
// size 100, 99 is accepted and 100 becomes 0, which callers treat as failure.
static int KZCLI_Written(int n, int iOutSize) { return n > 0 && n < iOutSize ? n : 0; }

int BuildFTPDRLocationData(const DR_CONFIG_DATA_def* r, char* pszOut, int iOutSize, int iSelected) {
  if (!r || !pszOut || iOutSize <= 0 || r->eLocationType != DR_LOCATION_FTP_TYPE) return 0;
  // An FTP record without a password counts as not configured and gives no text at all. The QRM
  // text is still built in that case, with "?" in the password's place.
  if (!r->szPasswordOrAsNode[0]) {
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_COMMAND_TYPE_GET_DR_CONFIGURATION: Empty DR password.\n");
    return 0;
  }
  const int n = snprintf(pszOut, static_cast<size_t>(iOutSize),
                         "%s|%s\t%s|%s\t%s|%s\t%s|%s\t%s|%s\t%s|%s\t%s|%s\t%s|%s\t%s|%s\t", "Type", "FTP", "Password",
                         KZCLI_SECRET_MASK, "Compression", KZCLI_Flag(r->sFTP.flCompression), "Enable",
                         KZCLI_Flag(r->sFTP.flSettingsEditable), "Encryption", KZCLI_Flag(r->sFTP.flSecure), "Server",
                         KZCLI_Text(r->szServer), "Branch", KZCLI_Text(r->szBranchName), "User", KZCLI_Text(r->szUser),
                         "Selected", KZCLI_Flag(iSelected));
  return KZCLI_Written(n, iOutSize);
}

int BuildQRMDRLocationData(const DR_CONFIG_DATA_def* r, char* pszOut, int iOutSize, int iSelected) {
  if (!r || !pszOut || iOutSize <= 0 || r->eLocationType != DR_LOCATION_QRM_TYPE) return 0;
  const int n = snprintf(pszOut, static_cast<size_t>(iOutSize),
                         "%s|%s\t%s|%s\t%s|%d\t%s|%s\t%s|%s\t%s|%s\t%s|%s\t%s|%s\t%s|%s\t%s|%s\t", "Type", "QRM",
                         "Server", KZCLI_Text(r->szServer), "Port", static_cast<int>(r->sQRM.dwPort), "Node",
                         KZCLI_Text(r->szUser), "Password", r->sQRM.szPassword[0] ? KZCLI_SECRET_MASK : "?", "AsNode",
                         KZCLI_Text(r->szPasswordOrAsNode), "Branch", KZCLI_Text(r->szBranchName), "Dedupe",
                         KZCLI_Flag(r->sQRM.flDedupe), "Enable", KZCLI_Flag(r->sQRM.flSettingsEditable), "Selected",
                         KZCLI_Flag(iSelected));
  return KZCLI_Written(n, iOutSize);
}

int KZCLI_GetDrConfiguration(const char* pszRequest, char* pszOut, int iOutSize) {
  DR_CONFIG_DATA_def r = {};
  // The requested type goes into the record before the read, as the set command also does when it
  // fetches the stored record.
  r.eLocationType = KZCLI_GetDRTypeOfText(pszRequest);
  DWORD selected = 0;
  if (!DR_S_ReadConfigData(&r, &selected)) {
    EVENT_LOG_TRACE(12, KZ_CLI,
                    "KZCLI_GetDrConfiguration:KZCLI_COMMAND_TYPE_GET_DR_CONFIGURATION: Failed getting DR settings.\n");
    return 0;
  }
  // Any type other than FTP goes to the QRM builder, whose own type check turns an unknown one
  // into 0.
  const int n = r.eLocationType == DR_LOCATION_FTP_TYPE
                    ? BuildFTPDRLocationData(&r, pszOut, iOutSize, static_cast<int>(selected))
                    : BuildQRMDRLocationData(&r, pszOut, iOutSize, static_cast<int>(selected));
  explicit_bzero(&r, sizeof r);
  return n > 0 ? 1 : 0;
}

// A received password in place: the mask becomes the stored (enciphered)
// password, any other text its encipherment; false when it cannot be.
static bool KZCLI_EncipherPassword(char* pszPassword, const char* pszStored) {
  // An empty password stays empty and is not enciphered, so no cipher text is stored for a
  // password that was not sent.
  if (!pszPassword[0]) return true;
  if (strcmp(pszPassword, KZCLI_SECRET_MASK) == 0) {
    snprintf(pszPassword, DR_TEXT_SIZE, "%s", pszStored);
    return true;
  }
  // Checked before the copy below, which would otherwise cut a long password silently and store a
  // different one.
  if (strlen(pszPassword) > DR_PASSWORD_CIPHER_BYTES) {
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_SetDrConfiguration: the password is longer than %d bytes\n",
                    DR_PASSWORD_CIPHER_BYTES);
    return false;
  }
  // The password is padded with zeros to the full cipher length, so the cipher text has the same
  // size for any password: 40 bytes in, 80 hexadecimal digits and a terminator out.
  char padded[DR_PASSWORD_CIPHER_BYTES + 1] = {};
  snprintf(padded, sizeof padded, "%s", pszPassword);
  BYTE cipher[DR_PASSWORD_CIPHER_BYTES];
  char hex[2 * DR_PASSWORD_CIPHER_BYTES + 1];
  const bool ok = CRYPTO_S_EncryptBufferToBuffer(padded, DR_PASSWORD_CIPHER_BYTES, cipher, DR_PASSWORD_CIPHER_BYTES) &&
                  CRYPTO_S_ConvertByteToAscii(cipher, DR_PASSWORD_CIPHER_BYTES, hex, sizeof hex);
  explicit_bzero(padded, sizeof padded);
  // The plain text is wiped whether or not the encipherment worked. After a failure the field is
  // empty and the false result keeps the caller from writing the record.
  explicit_bzero(pszPassword, DR_TEXT_SIZE);
  if (ok) snprintf(pszPassword, DR_TEXT_SIZE, "%s", hex);
  return ok;
}

static int KZCLI_SetDrConfiguration(int iTestOnly, JavaClientInfo* psClient, const char* pszSettings) {
  // A test run does not look at pszSettings and writes nothing; it works through the session
  // alone.
  if (iTestOnly == 1) {
    const int r = DR_S_KZCLI_TestConfiguration(psClient);
    if (!r) EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_SetDrConfiguration: Failed DR_S_KZCLI_TestConfiguration.\n");
    return r ? 1 : 0;
  }
  DR_CONFIG_DATA_def r;
  KZCLI_ParseDrSettings(pszSettings, &r);
  if (r.eLocationType == DR_LOCATION_NONE_TYPE) {
    // Nothing of the settings file is touched for a text without a known type.
    explicit_bzero(&r, sizeof r);
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_SetDrConfiguration: failed updating DR data.\n");
    return 0;
  }
  DR_CONFIG_DATA_def stored = {};
  stored.eLocationType = r.eLocationType;
  // After a failed read the record is zeroed, so a mask sent by the client becomes an empty
  // password and not whatever the read left behind.
  if (!DR_S_ReadConfigData(&stored, nullptr)) memset(&stored, 0, sizeof stored);
  // For FTP the stored field is used only when the stored record is itself of the FTP type, since
  // in a QRM record the same field holds the node name and not a password.
  bool ok = r.eLocationType == DR_LOCATION_QRM_TYPE
                ? KZCLI_EncipherPassword(r.sQRM.szPassword, stored.sQRM.szPassword)
                : KZCLI_EncipherPassword(r.szPasswordOrAsNode,
                                         stored.eLocationType == DR_LOCATION_FTP_TYPE ? stored.szPasswordOrAsNode : "");
  explicit_bzero(&stored, sizeof stored);
  // The record is written only once its password has been enciphered or replaced by the stored
  // one; otherwise the stored settings stay as they are.
  ok = ok && DR_S_WriteConfigData(&r);
  explicit_bzero(&r, sizeof r);
  if (!ok) {
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_SetDrConfiguration: failed updating DR data.\n");
    return 0;
  }
  SetUpdateStatus(KZCLI_UPDATE_SETTINGS, 1);
  return 1;
}

// The outcome travels in iInteger; the handler itself returns 1 in both cases.
static int KZCLI_GetDrConfigurationCommand(KZCLI_EXEC_def* e) {
  // The settings text may fill string 3's whole buffer.
  e->iInteger = KZCLI_GetDrConfiguration(e->pszString1, e->pszString3, KZCLI_DR_TEXT_LIMIT - 1);
  // A text that did not fit may have left its cut beginning in the buffer, so string 3 is emptied
  // on failure.
  if (!e->iInteger) e->pszString3[0] = 0;
  return 1;
}

static int KZCLI_SetDrConfigurationCommand(KZCLI_EXEC_def* e) {
  // iInteger is the test flag on entry and the outcome on return, so it is passed as an argument
  // before it is overwritten.
  e->iInteger = KZCLI_SetDrConfiguration(e->iInteger, e->psSession, e->pszString1);
  // String 1 may hold the password as the client sent it, so it is wiped over its given length
  // after use, on failure and in a test run too.
  explicit_bzero(e->pszString1, e->adwLength[0]);
  return 1;
}

// Returns 1 only when both handlers were accepted; if the first is refused, the second is not
// registered. Reading is registered under KZCLI_CLASS_LOGON, while writing and testing share one
// command under KZCLI_CLASS_CONFIG.
int KZCLI_S_RegisterDrCommands(void) {
  return KZCLI_S_SetCommandHandler(0x1370, KZCLI_GetDrConfigurationCommand, KZCLI_CLASS_LOGON, 0) &&
         KZCLI_S_SetCommandHandler(0x1371, KZCLI_SetDrConfigurationCommand, KZCLI_CLASS_CONFIG, 0);
}
