// The texts of job mounts and job scripts: mount paths, script replies,
// parameter blocks, script paths and the shell tool's command lines.
#include "jobs/JOB.h"
#include "jobs/JobMount.h"
#include "jobs/ShellLogin.h"

#include "foundation/CrashDump.h"
#include "foundation/Crc32.h"
#include "platform/Root.h"
#include "platform/mlWin.h"
#include "foundation/EventLog.h"
#include "service/GeneralConf.h"
#include "service/Init.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// Converts between the texts and the fixed-size records that job mounts and scripts use. A volume
// text is parsed into a path block; from that block come the script's path and parameters, the
// shell tool's argument lists and the signature by which a mounted volume is later recognised. In
// the other direction, a script's reply is read line by line into the job's mount information. The
// mount target must stay the same text throughout, because the tool's target folder and the
// signature are both derived from it. Values too long for a field are cut to fit, and the code
// keeps no state between calls.
void Copy(char* pszOut, size_t dwSize, const std::string& s) { snprintf(pszOut, dwSize, "%s", s.c_str()); }

// The zero test is needed because strchr also finds the terminator; without it, the loops below
// would run past the end of the text.
bool IsIllegal(char c) { return c && strchr("\\/:*?\"<>|", c) != nullptr; }

// The data folder with every '/' turned into '\'.
std::string BackslashedDataFolder() {
  // Both the signature and the shell tool's target start with this folder, so they have to get the
  // same slashes.
  std::string s = szFilesPath;
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

}  // namespace

// A run shrinks to one character, so "C:\Data" becomes "C_Data". The text never grows, which is
// what makes writing in place possible.
void JOB_MOUNT_RemoveIlligalChar(char* pszText) {
  if (!pszText) return;
  char* w = pszText;
  for (const char* r = pszText; *r;) {
    if (IsIllegal(*r)) {
      while (IsIllegal(*r)) ++r;  // read past the run before writing over it
      *w++ = '_';
    } else {
      *w++ = *r++;
    }
  }
  *w = 0;
}

// Each code is five characters long and becomes one, so "a(058)b" turns into "a:b" and the write
// position never overtakes the read position.
void JOB_MOUNT_RecreateIleagalChars(char* pszText) {
  if (!pszText) return;
  static const char* const kCodes[] = {"(092)", "(047)", "(058)", "(042)", "(063)",
                                       "(034)", "(060)", "(062)", "(124)"};
  // Kept in the same order as kCodes: the character at index i replaces the code at index i.
  static const char kChars[] = "\\/:*?\"<>|";
  // A decoded character is never part of a code, so one pass per code leaves none.
  for (size_t i = 0; i < sizeof kCodes / sizeof kCodes[0]; ++i) {
    char* w = pszText;
    for (const char* r = pszText; *r;) {
      // The comparison stops at the terminator, so a text with fewer than five characters left is
      // not read past its end.
      if (strncmp(r, kCodes[i], 5) == 0) {
        *w++ = kChars[i];
        r += 5;
      } else {
        *w++ = *r++;
      }
    }
    *w = 0;
  }
}

// A nonzero signature names an existing volume: its names are filled and the result is 0. With
// signature 0 and the host word "vault", "share" or "local", the target is split into the
// snapshot's parts, for example "Signature 0 on local VolLetter repo\pol\srv\vol".
int JOB_MOUNT_S_ParseMountPath(const char* pszText, JOB_MOUNT_PATH_def* psPath) {
  if (!psPath) return 0;
  // Cleared first, so a refused text leaves no names from an earlier call.
  memset(psPath, 0, sizeof *psPath);
  if (!pszText || !*pszText) {
    EVENT_LOG_TRACE(14, JOB, "JOB_MOUNT_S_ParseMountPath: invalid input\n");
    return 0;
  }
  unsigned signature = 0;
  // The scan widths 768 and 519 used below must each stay at least one under the size of their
  // buffer, to leave room for the zero; change them together.
  char host[JOB_MOUNT_NAME_SIZE] = "";
  char target[JOB_MOUNT_PATH_SIZE] = "";
  int items = 0;
  if (strstr(pszText, " for ")) {
    char rest[8] = "";
    // Counts as one item for the signature. Host and target, read from "on ", can add two, so 3
    // means a complete text here as in the plain form.
    items = sscanf(pszText, "Signature %x for %7[^\r\n]", &signature, rest) >= 1 ? 1 : 0;
    const char* on = strstr(pszText, "on ");
    if (items && on) {
      int n = sscanf(on, "on %768s VolLetter %519[^\r\n]", host, target);
      if (n > 0) items += n;
    }
  } else {
    items = sscanf(pszText, "Signature %x on %768s VolLetter %519[^\r\n]", &signature, host, target);
    // sscanf gives a negative number when the input ends before anything is read; that counts as
    // no items.
    if (items < 0) items = 0;
  }

  if (signature != 0) {
    // A volume of an agent (or of the storage network), not a snapshot.
    if (strcmp(host, "SAN_Layout") == 0) {
      Copy(psPath->szServerName, sizeof psPath->szServerName, "SAN_Layout");
      unsigned s2 = 0;
      char h2[JOB_MOUNT_NAME_SIZE] = "", rest[JOB_MOUNT_PATH_SIZE] = "";
      std::string volume;
      // Scanned again because here the label stands in parentheses: "Signature 1a on SAN_Layout
      // VolLetter (DATA)" leaves "Letter (DATA)", from which DATA is taken. Missing or empty
      // parentheses give "no_label".
      if (sscanf(pszText, "Signature %x on %768s Vol%519[^\r\n]", &s2, h2, rest) == 3) {
        const char* open = strchr(rest, '(');
        const char* close = strchr(rest, ')');
        if (open && close && close > open + 1) volume.assign(open + 1, close);
      }
      Copy(psPath->szVolumeName, sizeof psPath->szVolumeName, volume.empty() ? "no_label" : volume);
    } else {
      Copy(psPath->szServerName, sizeof psPath->szServerName, host);
      Copy(psPath->szVolumeName, sizeof psPath->szVolumeName, target);
    }
    // Every volume name is cleaned the same way before it names a script.
    JOB_MOUNT_RemoveIlligalChar(psPath->szVolumeName);
    // The names are filled but the mounted flag stays 0, which makes the job run its command file
    // instead of a mount.
    return 0;
  }
  // With signature 0, host and target must both have been read.
  if (items < 3) return 0;

  DWORD kind = 0;
  if (strcmp(host, "vault") == 0)
    kind = JOB_MOUNT_KIND_VAULT;
  else if (strcmp(host, "share") == 0)
    kind = JOB_MOUNT_KIND_SHARE;
  else if (strcmp(host, "local") == 0)
    kind = JOB_MOUNT_KIND_LOCAL;
  else
    return 0;

  // The target's components, separated by backslashes, each decoded.
  std::vector<std::string> parts;
  {
    // Splitting comes before decoding, so a "(092)" inside a name becomes a backslash without
    // starting a new component. Empty components are kept and count towards the number needed
    // below.
    std::string cur;
    for (const char* p = target;; ++p) {
      if (*p == '\\' || !*p) {
        std::vector<char> buf(cur.begin(), cur.end());
        buf.push_back(0);
        JOB_MOUNT_RecreateIleagalChars(buf.data());
        parts.emplace_back(buf.data());
        cur.clear();
        if (!*p) break;
      } else {
        cur += *p;
      }
    }
  }
  size_t at = 0;
  // Filled aside and copied only at the end, so a text refused halfway leaves the caller's block
  // cleared.
  JOB_MOUNT_PATH_def out{};
  out.dwKind = kind;
  // Stored undecoded, since the coded form serves both as the mount folder below the data folder
  // and as input to the signature.
  Copy(out.szMountTarget, sizeof out.szMountTarget, target);
  std::string shareHost;
  if (kind == JOB_MOUNT_KIND_VAULT) {
    if (at >= parts.size()) return 0;
    // The first component of a vault is address and port, split at the first colon: "h1:700" gives
    // "h1" and "700". Without a colon the text is refused.
    size_t colon = parts[at].find(':');
    if (colon == std::string::npos) return 0;
    Copy(out.szAddress, sizeof out.szAddress, parts[at].substr(0, colon));
    Copy(out.szPort, sizeof out.szPort, parts[at].substr(colon + 1));
    ++at;
  } else if (kind == JOB_MOUNT_KIND_SHARE) {
    if (at >= parts.size()) return 0;
    shareHost = parts[at++];
  }
  // Repository path, policy, server and volume: four more components.
  if (parts.size() < at + 4) return 0;
  if (kind == JOB_MOUNT_KIND_SHARE)
    Copy(out.szRepositoryPath, sizeof out.szRepositoryPath, "\\\\" + shareHost + "\\" + parts[at] + "\\");
  else
    Copy(out.szRepositoryPath, sizeof out.szRepositoryPath, parts[at]);
  Copy(out.szPolicyName, sizeof out.szPolicyName, parts[at + 1]);
  Copy(out.szServerName, sizeof out.szServerName, parts[at + 2]);
  std::string volume = parts[at + 3];
  // A final backslash is doubled, so a name coded as "C:(092)" is kept with two backslashes at its
  // end.
  if (!volume.empty() && volume.back() == '\\') volume += '\\';
  Copy(out.szVolumeName, sizeof out.szVolumeName, volume);
  Copy(out.szDate, sizeof out.szDate, JOB_MOUNT_LAST_SNAPSHOT);
  out.flMounted = 1;
  *psPath = out;
  return 1;
}

// Hashes data folder, target and a closing backslash in lower case, so the case of the target
// makes no difference. The mount wait looks for this value in the volume table, so any change to
// the text hashed here would stop mounted volumes from being recognised.
DWORD JOB_MOUNT_S_CalcSignature(const char* pszMountTarget) {
  std::string text = BackslashedDataFolder() + "\\" + (pszMountTarget ? pszMountTarget : "") + "\\";
  // The cast is needed because tolower is undefined for negative values, which a plain char above
  // 127 may have.
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return CalcHashValue(text.c_str(), 0xFFFFFFFFu) + 1;
}

int JOB_MOUNT_S_GetVolumeSignature(const JOB_MOUNT_PATH_def* psPath, DWORD* pdwSignature) {
  // A block that is not a mount path leaves the caller's signature untouched.
  if (!psPath || !psPath->flMounted || !pdwSignature) {
    EVENT_LOG_TRACE(14, JOB, "JOB_MOUNT_S_GetVolumeSignature: psSnapshotMountData is not valid\n");
    return 0;
  }
  *pdwSignature = JOB_MOUNT_S_CalcSignature(psPath->szMountTarget);
  return 1;
}

// dwRoom is the space left at the write position, not the size of the whole buffer. When the pair
// does not fit, nothing is written and neither position nor length moves.
int JOB_MOUNT_S_SetAttributeInString(char** ppszWrite, const char* pszName, const char* pszValue,
                                     DWORD* pdwLength, DWORD dwRoom) {
  if (!ppszWrite || !*ppszWrite || !pszName || !pszValue || !pdwLength) return 0;
  size_t n = strlen(pszName), v = strlen(pszValue);
  // The 2 stands for the two terminators: "volume_name" with "C_" takes 11 + 2 + 2 = 15 bytes.
  if (n + v + 2 > dwRoom) {
    EVENT_LOG_TRACE(14, JOB,
                    "JOB_MOUNT_S_SetAttributeInString: Not enough space in buffer for the additional attribute\n");
    return 0;
  }
  memcpy(*ppszWrite, pszName, n + 1);
  memcpy(*ppszWrite + n + 1, pszValue, v + 1);
  *ppszWrite += n + v + 2;
  *pdwLength += static_cast<DWORD>(n + v + 2);
  return 1;
}

// Writes four name and value pairs one after the other. No empty entry closes the block; its end
// is known only from *pdwLength.
int JOB_MOUNT_CreateScriptParameterString(const JOB_RECORD_def* psJob, char* pszOut, DWORD dwRoom,
                                          DWORD* pdwLength) {
  if (!psJob || !pszOut || !pdwLength) return 0;
  *pdwLength = 0;
  char* w = pszOut;
  const JOB_MOUNT_PATH_def& p = psJob->sMountInfo.sPath;
  const char* names[] = {"server_name", "policy_name", "volume_name", "last snapshot tag"};
  // Must keep the order of the names above. Server and volume come from the parsed path, policy
  // and snapshot tag from the job itself.
  const char* values[] = {p.szServerName, psJob->szPolicyName, p.szVolumeName, psJob->szPreviousSnapshotTag};
  for (int i = 0; i < 4; ++i)
    if (!JOB_MOUNT_S_SetAttributeInString(&w, names[i], values[i], pdwLength, dwRoom - *pdwLength)) return 0;
  return 1;
}

// Backslashes are held back until the next character shows what they mean: before a quote they are
// doubled and one more escapes the quote, elsewhere they stay as they are. So a\"b becomes
// "a\\\"b".
std::string JOB_MOUNT_QuoteArgument(const std::string& s) {
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : s) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    if (c == '"') {
      out.append(slashes * 2 + 1, '\\');
      out += '"';
    } else {
      out.append(slashes, '\\');
      out += c;
    }
    slashes = 0;
  }
  out.append(slashes * 2, '\\');
  out += '"';
  return out;
}

// The program name gets no escaping, so argv[0] must not contain a quote. An empty list gives an
// empty text.
std::string JOB_MOUNT_JoinCommandLine(const std::vector<std::string>& argv) {
  std::string out;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) out += ' ';
    // The program name ends at its closing quote: it is quoted plainly.
    out += i == 0 ? "\"" + argv[0] + "\"" : JOB_MOUNT_QuoteArgument(argv[i]);
  }
  return out;
}

int JOB_MOUNT_CreateScriptPath(const JOB_RECORD_def* psJob, int flPre, int flOnAgent, std::string* psOut) {
  if (!psJob || !psOut) return 0;
  std::string volume = psJob->sMountInfo.sPath.szVolumeName;
  // A name that could leave the scripts folder is refused.
  if (volume.empty() || volume.find("..") != std::string::npos || volume.find('/') != std::string::npos ||
      volume.find('\\') != std::string::npos)
    return 0;
  // The volume name is part of the file name, so "C_" runs "scripts/pre_C_.cmd" before the read
  // and "scripts/post_C_.cmd" after it.
  std::string rel = std::string("scripts/") + (flPre ? "pre_" : "post_") + volume + ".cmd";
  if (flOnAgent) {
    *psOut = rel;
  } else {
    std::string full = std::string(szFilesPath) + "/" + rel;
    // A quote inside the folder name would end the quoted program name too early.
    if (full.find('"') != std::string::npos) return 0;
    *psOut = "\"" + full + "\"";
  }
  return 1;
}

// Expects lines of a fixed key and a value. Fields the reply does not name keep their former
// content; only the bitmap flag is reset on each call, even when there is no reply.
int JOB_MOUNT_ParseResultString(JOB_MOUNT_INFO_def* psInfo, const char* pbReply, DWORD dwLength) {
  if (!psInfo) return 0;
  psInfo->flBitmap = 0;
  if (!pbReply) return dwLength == 0 ? 1 : 0;
  struct Key {
    const char* key;
    char* field;
    size_t room;
  };
  // A key must match exactly from the start of the line, including case and the blank before the
  // colon; other lines are skipped.
  const Key keys[] = {
      {"backup integrity level :", psInfo->szBackupIntegrityLevel, sizeof psInfo->szBackupIntegrityLevel},
      {"data type :", psInfo->szDataType, sizeof psInfo->szDataType},
      {"bitmap file path :", psInfo->szBitmapFilePath, sizeof psInfo->szBitmapFilePath},
      {"snapshot tag :", psInfo->szSnapshotTag, sizeof psInfo->szSnapshotTag},
      {"snapshot volume path :", psInfo->szSnapshotVolumePath, sizeof psInfo->szSnapshotVolumePath},
  };
  DWORD at = 0;
  while (at < dwLength) {
    DWORD end = at;
    while (end < dwLength && pbReply[end] != '\r' && pbReply[end] != '\n') ++end;
    if (end >= dwLength) break;  // a last line without a line end is not read
    // Built from start and length, since the reply is bounded by dwLength and need not end in a
    // zero.
    std::string line(pbReply + at, end - at);
    DWORD next = end + 1;
    // Takes the second character of "\r\n" along. With two plain line ends this swallows a blank
    // line, which carries no key anyway.
    if (next < dwLength && (pbReply[next] == '\r' || pbReply[next] == '\n')) ++next;
    at = next;
    for (const Key& k : keys) {
      size_t n = strlen(k.key);
      if (line.compare(0, n, k.key) != 0) continue;
      std::string v = line.substr(n);
      size_t b = v.find_first_not_of(" \t");
      v = b == std::string::npos ? std::string() : v.substr(b);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
      // Cut to leave one byte for the zero that ends the field.
      if (v.size() >= k.room) v.resize(k.room - 1);
      Copy(k.field, k.room, v);
      // An empty path clears the flag, and of several such lines the last one counts.
      // JOB_MOUNT_S_SetJobTypeAfterPreScript relies on this flag to keep a job incremental.
      if (k.field == psInfo->szBitmapFilePath) psInfo->flBitmap = v.empty() ? 0 : 1;
      break;
    }
  }
  return 1;
}

int JOB_MOUNT_GetBriskoShellPath(std::string* psOut) {
  if (!psOut) return 0;
  HKEY key = nullptr;
  std::string install;
  if (ml_RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Hadrel\\Quorvane", 0, KEY_READ, &key) == ERROR_SUCCESS) {
    char value[520] = "";
    // One byte less than the buffer: a registry text may be stored without its terminator, and the
    // zeroed last byte then ends it.
    DWORD type = 0, size = sizeof value - 1;
    if (ml_RegQueryValueEx(key, "InstallPath", nullptr, &type, reinterpret_cast<BYTE*>(value), &size) == ERROR_SUCCESS)
      install.assign(value, strnlen(value, sizeof value));
    else
      EVENT_LOG_TRACE(4, JOB, "JOB_MOUNT_GetBriskoShellPath: failed to read path\n");
    ml_RegCloseKey(key);
  } else {
    EVENT_LOG_TRACE(4, JOB, "JOB_MOUNT_GetBriskoShellPath: key not in registry\n");
  }
  // Without the registry value, the install folder the start-up uses.
  if (install.empty()) install = INIT_szInstallPath;
  if (install.empty()) return 0;
  // Adds a separator only when missing: "C:/App" and "C:/App/" both lead to "C:/App/Shell/".
  if (install.back() != '/' && install.back() != '\\') install += '/';
  // The server path of the folder, as the system sees it.
  char mapped[1024];
  if (!PLAT_MapPath((install + "Shell/").c_str(), mapped, sizeof mapped)) return 0;
  *psOut = mapped;
  return 1;
}

namespace {

// The user and password of the job's repository kind.
void Credentials(DWORD dwKind, std::string* psUser, std::string* psPassword) {
  const VOK_CONF_STATIC_CONFIGURATION_def& c = VOK_CONF_sStaticConfiguration;
  switch (dwKind) {
    case JOB_MOUNT_KIND_VAULT:
      // Any login type containing "file" sends a fixed user word and puts the configured login
      // file in the password's place.
      if (strstr(c.szVaultLoginType, "file")) {
        *psUser = "DynamicUserFromFile";
        *psPassword = c.szVaultLoginFile;
      } else {
        *psUser = c.szVaultUser;
        *psPassword = c.szVaultPassword;
      }
      break;
    case JOB_MOUNT_KIND_SHARE:
      *psUser = c.szShareUser;
      *psPassword = c.szSharePassword;
      break;
    // Covers the local kind and also kind 0 of a path that is no mount.
    default:
      *psUser = c.szRepositoryUser;
      *psPassword = c.szLocalPassword;
      break;
  }
}

// The same folder and target that JOB_MOUNT_S_CalcSignature hashes, there in lower case and with a
// closing backslash; the two must be changed together.
std::string Target(const JOB_RECORD_def* psJob) {
  return BackslashedDataFolder() + "\\" + psJob->sMountInfo.sPath.szMountTarget;
}

}  // namespace

// The list is replaced, not extended. Each value is its own unquoted element, because
// JOB_MOUNT_JoinCommandLine does the quoting.
int JOB_MOUNT_BuildMountArguments(const JOB_RECORD_def* psJob, std::vector<std::string>* psArgv) {
  if (!psJob || !psArgv) return 0;
  std::string shell;
  if (!JOB_MOUNT_GetBriskoShellPath(&shell)) return 0;
  const JOB_MOUNT_PATH_def& p = psJob->sMountInfo.sPath;
  std::string user, password;
  Credentials(p.dwKind, &user, &password);
  std::vector<std::string>& a = *psArgv;
  a = {shell + JOB_MOUNT_SHELL_TOOL, "-c", "mount", "add", "-login"};
  std::string rep;
  if (p.dwKind == JOB_MOUNT_KIND_VAULT || p.dwKind == JOB_MOUNT_KIND_SHARE) {
    // For a vault or share the tool's own login is "admin" and the repository's user and password
    // travel inside the -rep value; for a local repository they are the login itself.
    char admin[128] = "";
    JOB_S_GetShellLoginPassword(admin, sizeof admin);
    a.insert(a.end(), {"admin", "-pass", admin});
    if (p.dwKind == JOB_MOUNT_KIND_VAULT) {
      // All of this is one argument despite its blanks, held together by the quoting done later.
      rep = std::string("vault: ip=") + p.szAddress + " port=" + p.szPort + " user=" + user + " pass=" + password +
            " safe=" + p.szRepositoryPath;
    } else {
      std::string path = p.szRepositoryPath;
      // A path ending in a backslash gets one more and a path without a separator gets two, so
      // "\\h\r\" and "\\h\r" both end up as "\\h\r\\".
      path += !path.empty() && (path.back() == '\\' || path.back() == '/') ? "\\" : "\\\\";
      std::string domain, plainUser = user;
      // A user such as "DOM\op" is split into domain "DOM" and user "op"; without a backslash the
      // domain stays empty but its key is still written.
      size_t slash = user.find('\\');
      if (slash != std::string::npos) {
        domain = user.substr(0, slash);
        plainUser = user.substr(slash + 1);
      }
      rep = "share: " + path + " user=" + plainUser + " pass=" + password + " domain=" + domain;
    }
  } else {
    a.insert(a.end(), {user, "-pass", password});
    rep = p.szRepositoryPath;
  }
  a.insert(a.end(), {"-domain", "brisko-restore", "-target", Target(psJob), "-rep", rep, "-policy", p.szPolicyName,
                     "-server", p.szServerName, "-volume", p.szVolumeName, "-date", p.szDate});
  // The switch depends on a bitmap path already stored in the job's mount information when the
  // command is built.
  if (psJob->sMountInfo.szBitmapFilePath[0]) a.push_back("-bitmap");
  return 1;
}

// The mount is identified by its target alone, so no repository, policy or date is passed. The
// same command serves before a mount and after the read.
int JOB_MOUNT_BuildDismountArguments(const JOB_RECORD_def* psJob, std::vector<std::string>* psArgv) {
  if (!psJob || !psArgv) return 0;
  std::string shell;
  if (!JOB_MOUNT_GetBriskoShellPath(&shell)) return 0;
  std::string user, password;
  Credentials(psJob->sMountInfo.sPath.dwKind, &user, &password);
  *psArgv = {shell + JOB_MOUNT_SHELL_TOOL, "-c", "mount", "del", "-login", user, "-pass", password,
             "-domain", "brisko-restore", "-target", Target(psJob), "-force"};
  return 1;
}
