// Samba shares and CIFS connections behind the server's network-share operations.
#include "platform/Samba.h"

#include "platform/KernelObjects.h"
#include "platform/LastError.h"
#include "platform/Process.h"
#include "platform/Root.h"
#include "platform/mlWin.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <strings.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Serialises the rewrites of the shares file.
std::mutex g_sharesLock;

const char* const kSharesHead =
    "# Network shares of the backup server. The server rewrites this file;\n"
    "# the machine's smb.conf includes it.\n";

// Gives false for a missing value, one that is not text, or an empty one; the callers then fall
// back to their defaults.
bool RegistryText(const char* key, const char* value, std::string* out) {
  DWORD type = REG_NONE;
  std::string data;
  if (!ml_RegReadLocalMachineValue(key, value, &type, &data) || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
  // The data may carry its terminator, so the text ends at the first NUL, or at the data's end if
  // there is none.
  out->assign(data.c_str(), strnlen(data.c_str(), data.size()));
  return !out->empty();
}

// A line break inside a name or path would start a new line of the configuration, so the callers
// refuse such texts. Bytes from 0x80 up pass, which lets UTF-8 names through; the cast keeps them
// from counting as negative.
bool HasControl(const char* s) {
  for (; *s; ++s)
    if (static_cast<unsigned char>(*s) < 0x20 || *s == 0x7F) return true;
  return false;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

// Parameter names as Samba compares them: case, blanks and underscores do not count.
std::string ParamKey(const std::string& s) {
  // "Print OK" and "print_ok" both become "printok", the form ParseConfig compares with.
  std::string k;
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '_') k += static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return k;
}

bool IsTrue(const std::string& v) {
  std::string l = Lower(Trim(v));
  return l == "yes" || l == "true" || l == "1" || l == "on";
}

// Brackets would end the section header and "%" starts a Samba substitution. Blanks at either end
// are refused because Trim removes them on reading, and the name would no longer match. The names
// at the end have a meaning of their own in Samba and cannot be ordinary shares.
bool ValidShareName(const char* name) {
  size_t n = strlen(name);
  if (n == 0 || n > SAMBA_MAX_NAME || HasControl(name) || name[0] == ' ' || name[n - 1] == ' ') return false;
  if (strpbrk(name, "\"/\\[]:|<>+=;,*?%")) return false;
  std::string l = Lower(name);
  return l != "global" && l != "homes" && l != "printers" && l != "ipc$";
}

// ShareSection writes accounts in quotes and separated by commas, so neither character may occur
// inside one.
bool ValidAccount(const char* name) {
  size_t n = strlen(name);
  return n > 0 && n <= SAMBA_MAX_ACCOUNT && !HasControl(name) && !strpbrk(name, "\"%,");
}

// A section of a Samba configuration with the parameters that matter here.
struct Section {
  std::string name;
  std::string path;
  std::string comment;
  bool printable = false;
};

// Appends the file's sections to out and follows includes by calling itself. The depth limit ends
// a chain of files that include each other. A file that cannot be opened adds nothing and is not
// reported.
void ParseConfig(const std::string& file, int depth, std::vector<Section>* out) {
  std::ifstream in(file);
  if (!in || depth > 8) return;
  std::string line, logical;
  // An included file starts out in the section that was open at the include line. The position is
  // kept as an index because push_back may move the vector's elements; -1 means no section yet.
  long cur = out->empty() ? -1 : static_cast<long>(out->size()) - 1;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // "path = /a\" followed by "b" is read as "path = /ab"; comments and headers are recognised
    // only after the joining.
    if (!line.empty() && line.back() == '\\') {  // continues on the next line
      logical += line.substr(0, line.size() - 1);
      continue;
    }
    logical += line;
    std::string t = Trim(logical);
    logical.clear();
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t[0] == '[') {
      size_t close = t.find(']');
      out->push_back(Section{});
      cur = static_cast<long>(out->size()) - 1;
      // For "[data]" the bracket is at 5, so four characters from position 1 are taken. Without a
      // closing bracket the rest of the line is the name.
      out->back().name = Trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
      continue;
    }
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string key = ParamKey(t.substr(0, eq));
    std::string value = Trim(t.substr(eq + 1));
    // Includes are handled before the check for an open section, so they also work at the top of a
    // file. A value with "%" depends on the client or session and is skipped.
    if (key == "include") {
      // What follows an include belongs to the last section opened so far.
      if (value.find('%') == std::string::npos) ParseConfig(value, depth + 1, out);
      cur = out->empty() ? -1 : static_cast<long>(out->size()) - 1;
      continue;
    }
    if (cur < 0) continue;
    Section& sec = (*out)[static_cast<size_t>(cur)];
    if (key == "path" || key == "directory")
      sec.path = value;
    else if (key == "comment")
      sec.comment = value;
    else if (key == "printable" || key == "printok")
      sec.printable = IsTrue(value);
  }
}

// Printers, Samba's special sections and sections without a path are left out of the listing.
bool IsDiskShare(const Section& s) {
  std::string l = Lower(s.name);
  return !s.name.empty() && l != "global" && l != "homes" && l != "printers" && !s.printable && !s.path.empty();
}

// The fields have fixed sizes: snprintf cuts a longer text from the configuration and still
// terminates it.
void Fill(const Section& s, bool own, SAMBA_SHARE_def* share) {
  memset(share, 0, sizeof *share);
  snprintf(share->szName, sizeof share->szName, "%s", s.name.c_str());
  snprintf(share->szRemark, sizeof share->szRemark, "%s", s.comment.c_str());
  snprintf(share->szPath, sizeof share->szPath, "%s", s.path.c_str());
  share->flOwn = own ? 1 : 0;
}

// The shares file as blocks: each block is one section's lines.
struct Block {
  std::string name;
  std::string text;
};

// A missing file gives no blocks, which is how the first share comes to create it. Lines are kept
// as they stand, so parameters and comments inside a section survive a rewrite of the file.
std::vector<Block> ReadBlocks(const std::string& file) {
  std::vector<Block> blocks;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::string t = Trim(line);
    // The header line opens the block and then falls through to the append below, so text holds
    // the whole section, header included.
    if (!t.empty() && t[0] == '[') {
      size_t close = t.find(']');
      blocks.push_back(Block{Trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1)), ""});
    }
    if (blocks.empty()) continue;  // the head is written anew
    // Blank lines are dropped because WriteBlocks puts one before each block; otherwise they would
    // pile up with each rewrite.
    if (t.empty()) continue;
    blocks.back().text += line + "\n";
  }
  return blocks;
}

// Share names do not differ by case, so "Data" finds "data". The result is -1 when there is no
// such block.
int FindBlock(const std::vector<Block>& blocks, const char* name) {
  for (size_t i = 0; i < blocks.size(); ++i)
    if (strcasecmp(blocks[i].name.c_str(), name) == 0) return static_cast<int>(i);
  return -1;
}

DWORD WriteBlocks(const std::string& file, const std::vector<Block>& blocks) {
  size_t slash = file.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    std::string dir = file.substr(0, slash);
    // Makes each folder on the way: for "/a/b" first "/a", then "/a/b". Results are not checked,
    // since an existing folder also fails; a real problem shows when the temporary file is
    // created.
    for (size_t p = 1; p <= dir.size(); ++p)
      if (p == dir.size() || dir[p] == '/') mkdir(dir.substr(0, p).c_str(), 0755);
  }
  std::string text = kSharesHead;
  for (const Block& b : blocks) text += "\n" + b.text;
  // The temporary file lies beside the target, because rename replaces a file in one step only
  // within one file system. A reader sees the old or the new text, never half of one.
  std::string tmp = file + ".XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return PLAT_ErrorFromErrno(errno);
  // mkostemp creates the file for its owner only; the shares file is to be readable by others too.
  fchmod(fd, 0644);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      // Saved first, since close and unlink may change errno. A write that returns 0 sets no
      // error, hence the EIO.
      int err = errno;
      close(fd);
      unlink(tmp.c_str());
      return PLAT_ErrorFromErrno(err ? err : EIO);
    }
    done += static_cast<size_t>(n);
  }
  // The contents must reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  if (fsync(fd) != 0 || close(fd) != 0 || rename(tmp.c_str(), file.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return PLAT_ErrorFromErrno(err);
  }
  return ERROR_SUCCESS;
}

// A program by name: along PATH, then in the system folders.
std::string FindProgram(const char* name) {
  std::string path;
  const char* env = getenv("PATH");
  // The system folders are added because a service's PATH may lack the sbin folders where
  // mount.cifs usually lies.
  std::string dirs = std::string(env ? env : "") + ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream ss(dirs);
  while (std::getline(ss, path, ':')) {
    if (path.empty()) continue;
    std::string full = path + "/" + name;
    if (access(full.c_str(), X_OK) == 0) return full;
  }
  return "";
}

// Runs a program without a shell, its output discarded; its exit code, or -1.
int RunProgram(const std::vector<std::string>& argv, const char* pEnvBlock) {
  int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  int fds[3] = {devNull, devNull, devNull};
  HANDLE h = PROC_S_Spawn(argv, pEnvBlock, nullptr, fds, false, nullptr);
  if (devNull >= 0) close(devNull);
  if (!h) return -1;
  DWORD code = static_cast<DWORD>(-1);
  // A helper that hangs is ended after SAMBA_PROGRAM_TIMEOUT_MS and then given five seconds to go,
  // so that its exit code can be read.
  if (WaitForSingleObject(h, SAMBA_PROGRAM_TIMEOUT_MS) != WAIT_OBJECT_0) {
    TerminateProcess(h, static_cast<UINT>(-1));
    WaitForSingleObject(h, 5000);
  }
  GetExitCodeProcess(h, &code);
  CloseHandle(h);
  return code == STILL_ACTIVE ? -1 : static_cast<int>(code);
}

// Asks the running smbd to read its configuration again; the change stands
// also when none runs.
void Reload() {
  std::string conf = SAMBA_S_Configuration();
  // Without a readable configuration or without smbcontrol nothing is sent, and the caller still
  // reports success, because the file has already been written.
  if (access(conf.c_str(), R_OK) != 0) return;
  std::string prog = FindProgram("smbcontrol");
  if (prog.empty()) return;
  RunProgram({prog, "-s", conf, "smbd", "reload-config"}, nullptr);
}

// The names are in lower case, so look them up with Lower, as SAMBA_S_EnumShares does.
std::set<std::string> OwnNames() {
  std::set<std::string> names;
  for (const Block& b : ReadBlocks(SAMBA_S_SharesFile())) names.insert(Lower(b.name));
  return names;
}

// In Samba's user lists "+" marks a Unix group. The quotes keep a name with blanks as one item:
// the group "backup ops" becomes "+backup ops" inside the quotes.
std::string Quoted(const SAMBA_ACCESS_ENTRY_def& e) {
  return std::string("\"") + (e.eKind == SAMBA_ACCOUNT_GROUP ? "+" : "") + e.szAccount + "\"";
}

// Checks dwCount against the array's size before the entries are read. An empty list passes and
// later closes the share; the account text of an Everyone entry is not looked at.
bool ValidSecurity(const SAMBA_SECURITY_def* sec) {
  if (!sec || sec->dwCount > SAMBA_MAX_ENTRIES) return false;
  for (DWORD i = 0; i < sec->dwCount; ++i) {
    const SAMBA_ACCESS_ENTRY_def& e = sec->aEntries[i];
    if (e.eKind != SAMBA_ACCOUNT_USER && e.eKind != SAMBA_ACCOUNT_GROUP && e.eKind != SAMBA_ACCOUNT_EVERYONE)
      return false;
    if (e.eKind != SAMBA_ACCOUNT_EVERYONE && !ValidAccount(e.szAccount)) return false;
  }
  return true;
}

}  // namespace

std::string SAMBA_S_SharesFile(void) {
  std::string file;
  if (RegistryText(SAMBA_SETTINGS_KEY, SAMBA_SHARES_FILE_VALUE, &file)) return file;
  return std::string(PLAT_S_GetRoot()) + "/" SAMBA_DEFAULT_SHARES_FILE;
}

std::string SAMBA_S_Configuration(void) {
  std::string file;
  if (RegistryText(SAMBA_SETTINGS_KEY, SAMBA_CONFIGURATION_VALUE, &file)) return file;
  return SAMBA_DEFAULT_CONFIGURATION;
}

// Does no checking of the texts; callers validate them first. With ann reading and the group ops
// having full access, "valid users" names both, "write list" only ops, and "read only" is yes. If
// Everyone may read as well, "valid users" is left out and the rest stays.
std::string SAMBA_S_ShareSection(const char* pszName, const char* pszRemark, const char* pszPath,
                                 const SAMBA_SECURITY_def* pSecurity) {
  std::string valid, invalid, writers;
  bool everyoneRead = false, everyoneFull = false, anyAccess = false;
  for (DWORD i = 0; pSecurity && i < pSecurity->dwCount; ++i) {
    const SAMBA_ACCESS_ENTRY_def& e = pSecurity->aEntries[i];
    if (e.eKind == SAMBA_ACCOUNT_EVERYONE) {
      everyoneRead = everyoneRead || e.dwRight != SAMBA_RIGHT_NONE;
      everyoneFull = everyoneFull || e.dwRight == SAMBA_RIGHT_FULL;
      anyAccess = anyAccess || e.dwRight != SAMBA_RIGHT_NONE;
      continue;
    }
    // A right of NONE is an explicit refusal: Samba lets "invalid users" win over "valid users".
    std::string& list = e.dwRight == SAMBA_RIGHT_NONE ? invalid : valid;
    list += (list.empty() ? "" : ", ") + Quoted(e);
    if (e.dwRight == SAMBA_RIGHT_FULL) writers += (writers.empty() ? "" : ", ") + Quoted(e);
    anyAccess = anyAccess || e.dwRight != SAMBA_RIGHT_NONE;
  }
  // A remark ending in a backslash would swallow the next line.
  std::string remark = pszRemark ? pszRemark : "";
  while (!remark.empty() && (remark.back() == '\\' || remark.back() == ' ')) remark.pop_back();
  std::string s = std::string("[") + pszName + "]\n";
  s += std::string("\tpath = ") + pszPath + "\n";
  if (!remark.empty()) s += "\tcomment = " + remark + "\n";
  // "valid users" shuts out whoever it does not name, so it must not appear once Everyone has
  // access.
  if (!everyoneRead && !valid.empty()) s += "\tvalid users = " + valid + "\n";
  if (!invalid.empty()) s += "\tinvalid users = " + invalid + "\n";
  if (!everyoneFull && !writers.empty()) s += "\twrite list = " + writers + "\n";
  s += everyoneFull ? "\tread only = no\n" : "\tread only = yes\n";
  s += "\tbrowseable = yes\n";
  if (!anyAccess) s += "\tavailable = no\n";  // an empty access list lets nobody in
  return s;
}

DWORD SAMBA_S_EnumShares(std::vector<SAMBA_SHARE_def>* pShares) {
  if (!pShares) return ERROR_INVALID_PARAMETER;
  pShares->clear();
  // Ownership is decided by name from the shares file alone, because a section read through an
  // include of the machine's configuration does not show which file it came from.
  std::set<std::string> own = OwnNames();
  std::set<std::string> seen;
  std::vector<Section> sections;
  ParseConfig(SAMBA_S_Configuration(), 0, &sections);
  std::vector<Section> mine;
  ParseConfig(SAMBA_S_SharesFile(), 0, &mine);
  sections.insert(sections.end(), mine.begin(), mine.end());
  for (const Section& s : sections) {
    // The first section of a name wins. When the machine's configuration includes the shares file,
    // its shares are met twice but listed once.
    if (!IsDiskShare(s) || !seen.insert(Lower(s.name)).second) continue;
    SAMBA_SHARE_def share;
    Fill(s, own.count(Lower(s.name)) > 0, &share);
    pShares->push_back(share);
  }
  return ERROR_SUCCESS;
}

// Reads the files anew at each call and takes no lock. It must stay so: the changing operations
// call it while they hold g_sharesLock, which is not recursive.
DWORD SAMBA_S_GetShare(const char* pszName, SAMBA_SHARE_def* pShare) {
  if (!pszName || !pShare) return ERROR_INVALID_PARAMETER;
  std::vector<SAMBA_SHARE_def> shares;
  DWORD rc = SAMBA_S_EnumShares(&shares);
  if (rc != ERROR_SUCCESS) return rc;
  for (const SAMBA_SHARE_def& s : shares)
    if (strcasecmp(s.szName, pszName) == 0) {
      *pShare = s;
      return ERROR_SUCCESS;
    }
  return SAMBA_ERROR_SHARE_NOT_FOUND;
}

DWORD SAMBA_S_AddShare(const char* pszName, const char* pszRemark, const char* pszPath,
                       const SAMBA_SECURITY_def* pSecurity) {
  if (!pszName || !pszPath || !ValidShareName(pszName)) return ERROR_INVALID_NAME;
  if (pszPath[0] != '/' || strlen(pszPath) >= SAMBA_MAX_PATH || HasControl(pszPath) || strchr(pszPath, '%') ||
      (pszRemark && (strlen(pszRemark) > SAMBA_MAX_REMARK || HasControl(pszRemark))) || !ValidSecurity(pSecurity))
    return ERROR_INVALID_PARAMETER;
  // Held from the check for the name until the file is written, so that two calls cannot both find
  // the name free or overwrite each other's block.
  std::lock_guard<std::mutex> g(g_sharesLock);
  SAMBA_SHARE_def existing;
  if (SAMBA_S_GetShare(pszName, &existing) == ERROR_SUCCESS) return SAMBA_ERROR_SHARE_EXISTS;
  std::string file = SAMBA_S_SharesFile();
  std::vector<Block> blocks = ReadBlocks(file);
  blocks.push_back(Block{pszName, SAMBA_S_ShareSection(pszName, pszRemark, pszPath, pSecurity)});
  DWORD rc = WriteBlocks(file, blocks);
  if (rc == ERROR_SUCCESS) Reload();
  return rc;
}

DWORD SAMBA_S_DeleteShare(const char* pszName) {
  if (!pszName || !*pszName) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> g(g_sharesLock);
  std::string file = SAMBA_S_SharesFile();
  std::vector<Block> blocks = ReadBlocks(file);
  int at = FindBlock(blocks, pszName);
  // Not in the server's file: a share found elsewhere is the machine's own and is refused, and
  // otherwise there is no such share.
  if (at < 0) {
    SAMBA_SHARE_def existing;
    return SAMBA_S_GetShare(pszName, &existing) == ERROR_SUCCESS ? ERROR_ACCESS_DENIED : SAMBA_ERROR_SHARE_NOT_FOUND;
  }
  blocks.erase(blocks.begin() + at);
  DWORD rc = WriteBlocks(file, blocks);
  if (rc == ERROR_SUCCESS) Reload();
  return rc;
}

DWORD SAMBA_S_SetShareSecurity(const char* pszName, const SAMBA_SECURITY_def* pSecurity) {
  if (!pszName || !ValidSecurity(pSecurity)) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> g(g_sharesLock);
  std::string file = SAMBA_S_SharesFile();
  std::vector<Block> blocks = ReadBlocks(file);
  int at = FindBlock(blocks, pszName);
  SAMBA_SHARE_def share;
  DWORD rc = SAMBA_S_GetShare(pszName, &share);
  if (rc != ERROR_SUCCESS) return rc;
  if (at < 0) return ERROR_ACCESS_DENIED;
  // Name, path and remark as the file has them; only the access list changes.
  std::vector<Section> own;
  ParseConfig(file, 0, &own);
  for (const Section& s : own)
    if (strcasecmp(s.name.c_str(), pszName) == 0) {
      // The block is built anew from name, path and remark, so other parameters of the section are
      // not carried over.
      blocks[at].text = SAMBA_S_ShareSection(s.name.c_str(), s.comment.c_str(), s.path.c_str(), pSecurity);
      break;
    }
  rc = WriteBlocks(file, blocks);
  if (rc == ERROR_SUCCESS) Reload();
  return rc;
}

DWORD SAMBA_S_Connect(const char* pszHost, const char* pszShare, const char* pszUser, const char* pszPassword,
                      const char* pszMountPoint) {
  if (!pszHost || !pszShare || !pszMountPoint || !*pszHost || !*pszShare || !*pszMountPoint)
    return ERROR_INVALID_PARAMETER;
  // Texts that would reach the option string or split the share name.
  if (HasControl(pszHost) || HasControl(pszShare) || strpbrk(pszHost, ",/\\ ") || strpbrk(pszShare, ",/\\"))
    return ERROR_INVALID_PARAMETER;
  std::string user = pszUser ? pszUser : "", domain;
  size_t sep = user.find('\\');
  if (sep != std::string::npos) {
    domain = user.substr(0, sep);
    user = user.substr(sep + 1);
  }
  // The options are one text of comma-separated name=value pairs, so a comma or equals sign here
  // could add an option.
  if (HasControl(user.c_str()) || HasControl(domain.c_str()) || user.find_first_of(",=") != std::string::npos ||
      domain.find_first_of(",=") != std::string::npos || (pszPassword && HasControl(pszPassword)))
    return ERROR_INVALID_PARAMETER;
  std::string prog = FindProgram("mount.cifs");
  if (prog.empty()) return ERROR_FILE_NOT_FOUND;
  std::string mp = pszMountPoint;
  for (size_t p = 1; p <= mp.size(); ++p)
    if (p == mp.size() || mp[p] == '/') mkdir(mp.substr(0, p).c_str(), 0755);
  std::string options = user.empty() ? "guest" : "user=" + user;
  if (!user.empty() && !domain.empty()) options += ",domain=" + domain;
  // The password travels in the environment the program reads it from.
  std::string envBlock;
  // An inherited PASSWD is left out so that only the one given here can count, and a guest mount
  // carries none.
  for (const std::string& e : PROC_S_Environment())
    if (e.compare(0, 7, "PASSWD=") != 0) envBlock += e + '\0';
  if (!user.empty()) envBlock += std::string("PASSWD=") + (pszPassword ? pszPassword : "") + '\0';
  // The block is a row of NUL-terminated entries closed by an empty one: "A=1", NUL, "B=2", NUL,
  // NUL.
  envBlock += '\0';
  std::string unc = std::string("//") + pszHost + "/" + pszShare;
  int code = RunProgram({prog, unc, mp, "-o", options}, envBlock.c_str());
  std::fill(envBlock.begin(), envBlock.end(), '\0');
  // -1 from RunProgram, for a program that did not start, ends up here too.
  return code == 0 ? ERROR_SUCCESS : ERROR_BAD_NETPATH;
}

DWORD SAMBA_S_Disconnect(const char* pszMountPoint) {
  if (!pszMountPoint || !*pszMountPoint) return ERROR_INVALID_PARAMETER;
  struct stat here, parent;
  std::string mp = pszMountPoint;
  while (mp.size() > 1 && mp.back() == '/') mp.pop_back();
  if (stat(mp.c_str(), &here) != 0) return ERROR_SUCCESS;
  // A mounted folder lies on another device than its parent. The same device number means nothing
  // is mounted, which counts as success.
  if (stat((mp + "/..").c_str(), &parent) == 0 && parent.st_dev == here.st_dev) return ERROR_SUCCESS;
  // The forced unmount is tried first; the second call takes the mount out of the folder tree even
  // while files on it are in use.
  if (umount2(mp.c_str(), MNT_FORCE) != 0 && umount2(mp.c_str(), MNT_DETACH) != 0) return PLAT_ErrorFromErrno(errno);
  return ERROR_SUCCESS;
}
