// The administrator's password set before the server runs (AdminPassword.h).
#include "service/AdminPassword.h"

#include "foundation/EventLog.h"
#include "foundation/HandleMgr.h"
#include "foundation/HashTable.h"
#include "foundation/MemPool.h"
#include "foundation/MsgQ.h"
#include "foundation/SFile.h"
#include "platform/KernelObjects.h"
#include "platform/Root.h"
#include "platform/ServiceManager.h"
#include "security/Crypto.h"
#include "security/Users.h"
#include "security/UsersOps.h"
#include "service/Conf.h"
#include "service/ServiceHost.h"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

// Prints the one line of failure and yields exit status 1, so a caller can return its result
// directly.
static int ADMINPW_Fail(const std::string& sProblem) {
  fprintf(stderr, "quorvane-server: %s\n", sProblem.c_str());
  return 1;
}

// One line of the stream without its end; false at end of file before any
// character or for a line longer than the limit (the rest is read and wiped).
static bool ADMINPW_ReadLine(FILE* f, std::string* out) {
  out->clear();
  bool any = false, tooLong = false;
  for (int c; (c = fgetc(f)) != EOF;) {
    any = true;
    if (c == '\n') break;
    // One character more than the limit is kept to leave room for a carriage return: 128
    // characters plus '\r' make 129, and the '\r' is dropped below. A line of 129 real characters
    // stays 129 long and is refused by ADMINPW_Read; the 130th character sets tooLong.
    if (out->size() > ADMINPW_MAX_LENGTH) tooLong = true;
    else out->push_back(static_cast<char>(c));
  }
  if (!out->empty() && out->back() == '\r') out->pop_back();
  // The overlong text is replaced by 129 times 'x', a length that ADMINPW_Read refuses, so a
  // cut-off prefix can't become the password. The result is still true here.
  if (tooLong) out->assign(ADMINPW_MAX_LENGTH + 1, 'x');
  // A bare newline also counts as a line: the result is true with an empty text, and the length
  // check of ADMINPW_Read refuses it.
  return any;
}

// A line asked for on the terminal of standard input, without echo.
static bool ADMINPW_Ask(const char* pszPrompt, std::string* out) {
  fputs(pszPrompt, stderr);
  fflush(stderr);
  termios old{};
  // tcgetattr fails when standard input is no terminal; then no mode is changed and none is put
  // back.
  const bool tty = tcgetattr(STDIN_FILENO, &old) == 0;
  if (tty) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also discards input typed before the prompt, so stray keys don't become part of
    // the password.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  const bool ok = ADMINPW_ReadLine(stdin, out);
  // The saved mode goes back whether or not a line was read; otherwise the operator's shell would
  // be left without echo.
  if (tty) tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
  fputs("\n", stderr);
  return ok;
}

// The password of the source; an empty text with the problem when refused.
static std::string ADMINPW_Read(const char* pszSource, std::string* pProblem) {
  std::string password;
  if (strcmp(pszSource, "-") == 0) {
    if (isatty(STDIN_FILENO)) {
      std::string again;
      if (!ADMINPW_Ask("New password of the administrator \"" ADMINPW_USER_NAME "\": ", &password) ||
          !ADMINPW_Ask("The same password again: ", &again)) {
        *pProblem = "no password was typed";
        return "";
      }
      // Two overlong entries both arrive as the same 129 'x' and compare equal; the length check
      // below then refuses them.
      const bool same = password == again;
      USER_Cleanse(again.data(), again.size());
      if (!same) {
        USER_Cleanse(password.data(), password.size());
        *pProblem = "the two passwords differ; nothing was changed";
        return "";
      }
    } else if (!ADMINPW_ReadLine(stdin, &password)) {
      *pProblem = "standard input holds no password line";
      return "";
    }
  } else {
    struct stat st{};
    FILE* f = fopen(pszSource, "re");
    // The check is made on the opened stream, not on the path, so it concerns the very file that
    // is read. A directory can be opened for reading on Linux, and S_ISREG turns it away.
    if (!f || fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
      if (f) fclose(f);
      *pProblem = std::string("cannot read the password file ") + pszSource;
      return "";
    }
    const bool any = ADMINPW_ReadLine(f, &password);
    fclose(f);
    if (!any) {
      *pProblem = std::string("the password file ") + pszSource + " is empty";
      return "";
    }
  }
  bool printable = true;
  // Only control characters and DEL are refused. Bytes from 0x80 up pass, so UTF-8 text is
  // accepted, but the limit counts bytes: a two-byte letter uses two of the 128.
  for (unsigned char c : password) printable &= c >= 0x20 && c != 0x7F;
  // USER_EMPTY_TEXT can't be a password, because the users file uses that text for "no password"
  // and a change that gives it keeps the stored one.
  if (password.empty() || password.size() > ADMINPW_MAX_LENGTH || !printable || password == USER_EMPTY_TEXT) {
    USER_Cleanse(password.data(), password.size());
    *pProblem = "refused the password: it must be one line of 1 to " + std::to_string(ADMINPW_MAX_LENGTH) +
                " printable characters, and not \"" USER_EMPTY_TEXT "\"";
    return "";
  }
  return password;
}

// The modules the users file needs: pools, queues, the trace, the
// configuration-file engine, the key and the users file itself.
static bool ADMINPW_StartModules(void) {
  // The chain stops at the first module that fails, so the later ones are not started without
  // those before them.
  if (MEM_S_Init() != 1 || HASH_InitializeHashModule() != 1 || MSGQ_S_Init() != 1 || HANDLE_MGR_S_Init() != 1)
    return false;
  SFILE_S_Init();
  EVENT_LOG_flEnabled = 1;
  if (EVENT_LOG_S_Init() != 1) return false;
  // Set only after EVENT_LOG_S_Init succeeded, and before the remaining modules start.
  EVENT_LOG_flIsInitialized = 1;
  return CONF_S_Init() == 1 && CRYPTO_S_Init() == 1 && USER_S_Init() == 1;
}

// Makes the administrator or changes its password; "" or the problem.
static std::string ADMINPW_StoreText(const std::string& data);

static std::string ADMINPW_Store(const std::string& sPassword) {
  std::string data = std::string(ADMINPW_USER_NAME) + "@" + sPassword;
  std::string problem = ADMINPW_StoreText(data);
  // The joined text holds the clear password. Wiping it here covers each of the many returns of
  // ADMINPW_StoreText.
  USER_Cleanse(data.data(), data.size());
  return problem;
}

// The users file's text of the administrator is "name@password".
static std::string ADMINPW_StoreText(const std::string& data) {
  char stored[USER_TEXT_SIZE];
  int16_t userId = -1, groupId = -1;
  std::string problem;
  // This look-up chooses between changing and creating the user. Only the two IDs are needed, so
  // the stored password form is wiped at once.
  if (USER_S_GetUserPassword(ADMINPW_USER_NAME, stored, sizeof stored, &userId, &groupId)) {
    USER_Cleanse(stored, sizeof stored);
    char section[USER_SECTION_NAME_SIZE];
    // The group is checked before anything is written, so a refusal leaves the users file as it
    // was.
    if (!USER_S_IsConfigGID(groupId))
      problem = "the user \"" ADMINPW_USER_NAME "\" is in a group without the configuration right; nothing was changed";
    else if (!USER_MakeUserSection(userId, section, sizeof section) ||
             USER_S_AddUser(section, data.c_str(), static_cast<DWORD>(data.size()), "", groupId) < 0)
      problem = "cannot change the password in the users file (see the trace)";
    return problem;
  }
  // No such user yet. An existing group is used only if it already has the configuration right; a
  // missing one is created and gets the right in the last step.
  int group = USER_S_GetUsersGroupByName(ADMINPW_GROUP_NAME);
  const bool newGroup = group < 0;
  if (newGroup) group = USER_S_AddUsersGroup("", ADMINPW_GROUP_NAME, "The server's administrators");
  if (group < 0) return "cannot add the group \"" ADMINPW_GROUP_NAME "\" to the users file (see the trace)";
  if (!newGroup && !USER_S_IsConfigGID(static_cast<int16_t>(group)))
    return "the group \"" ADMINPW_GROUP_NAME "\" lacks the configuration right; nothing was changed";
  // The empty section asks for a new user. Both -1 and -2 (name taken) are failures, hence the
  // test for a negative ID.
  const int user = USER_S_AddUser("", data.c_str(), static_cast<DWORD>(data.size()), "", group);
  if (user < 0) return "cannot add the user \"" ADMINPW_USER_NAME "\" to the users file (see the trace)";
  // Only a new group gets this step, because USER_S_UpdateGroupUsersList replaces the whole users
  // list and would drop other members of an existing group. The user must exist first, since its
  // ID goes into the list: ID 7 gives "7#".
  if (newGroup) {
    char section[USER_SECTION_NAME_SIZE];
    const std::string ids = std::to_string(user) + "#";
    if (!USER_MakeGroupSection(group, section, sizeof section) ||
        USER_S_UpdateGroupUsersList(section, ids.c_str(), USER_CONFIG_PERMISSION) != 1)
      return "cannot give the group \"" ADMINPW_GROUP_NAME "\" the configuration right (see the trace)";
  }
  return "";
}

int ADMINPW_S_SetFromFile(const char* pszSource) {
  std::string problem;
  std::string password = ADMINPW_Read(pszSource, &problem);
  // ADMINPW_Read never accepts an empty password, so an empty text can only mean a refusal, with
  // the reason in problem.
  if (password.empty()) return ADMINPW_Fail(problem);
  // The running server keeps the users file in memory: it would not see the
  // change and would write its own text over it.
  HANDLE lock = nullptr;
  // Taken before the modules start, so the users file isn't opened while a server holds the root.
  // From here on each way out wipes the password first.
  const DWORD rc = SVCMGR_S_CreateInstanceLock(SVCHOST_INSTANCE_NAME, &lock);
  if (rc != ERROR_SUCCESS) {
    USER_Cleanse(password.data(), password.size());
    return ADMINPW_Fail(rc == ERROR_ALREADY_EXISTS
                            ? std::string("a server runs on the root ") + PLAT_S_GetRoot() +
                                  ": stop it, then set the password"
                            : std::string("cannot take the root's lock file (error ") + std::to_string(rc) + ")");
  }
  if (!ADMINPW_StartModules()) {
    USER_Cleanse(password.data(), password.size());
    return ADMINPW_Fail("cannot open the users file of the root (see the trace)");
  }
  problem = ADMINPW_Store(password);
  USER_Cleanse(password.data(), password.size());
  if (!problem.empty()) return ADMINPW_Fail(problem);
  printf("The password of the administrator \"%s\" is set; clients log on as %s with the key file "
         "%s/ProgramData/Corvat/QRM/Quorvane/server/crypto.key\n",
         ADMINPW_USER_NAME, ADMINPW_USER_NAME, PLAT_S_GetRoot());
  return 0;
}
