// An own user of the server written into the users file of a root before
// the server first starts there, for the tests that drive the server
// executable through the administrative test client.
#pragma once

#include "common/TestRoot.h"
#include "common/LogFixture.h"
#include "security/Crypto.h"
#include "security/Users.h"
#include "security/UsersOps.h"
#include "service/Conf.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

// The users file of the test's root with the user in a group "operators" of
// the configuration right, made in a child process so that nothing of the
// modules stays started in the test; call it while the test runs no thread
// of its own. With volumeAgents ("^All#", "host1#"), the group may also
// restore volumes of those agents. True when written.
inline bool WriteUserBeforeStart(const std::string& name, const std::string& password,
                                 const std::string& volumeAgents = "") {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (!StartTraceLog() || CONF_S_Init() != 1 || CRYPTO_S_Init() != 1 || USER_S_Init() != 1) _exit(2);
    const int group = USER_S_AddUsersGroup("", "operators", "");
    const std::string data = name + "@" + password;
    const int uid = USER_S_AddUser("", data.c_str(), static_cast<DWORD>(data.size()), "", group);
    char section[USER_SECTION_NAME_SIZE];
    USER_MakeGroupSection(group, section, sizeof section);
    const std::string ids = std::to_string(uid) + "#";
    if (!volumeAgents.empty() && USER_S_UpdateGroupAgentsList(section, volumeAgents.c_str(), USER_AGENTS_VOLUMES) != 1)
      _exit(4);
    _exit(group >= 0 && uid >= 0 && USER_S_UpdateGroupUsersList(section, ids.c_str(), USER_CONFIG_PERMISSION) == 1 ? 0
                                                                                                                  : 3);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
