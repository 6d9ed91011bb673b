// Logons over the agent link for the administrative tests: users made in a
// fresh users module, and the agent link started on loop-back with the key
// a client needs to log on.
#pragma once

#include "AdminFixture.h"
#include "platform/Ldap.h"
#include "security/UsersOps.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

namespace admin_test {

// The users module started afresh (the directory server unreachable, the
// cipher started) with, for each {name, restores}, a group "group-<name>"
// holding user "<name>" of password "pw-<name>"; restores: the group may
// restore files of every agent.
inline void StartLogonUsers(std::initializer_list<std::pair<const char*, bool>> users) {
  LDAP_S_SetServer("ldap://127.0.0.1:1", "", "");
  ASSERT_EQ(1, CRYPTO_S_Init());
  szUSERUsers_Enc[0] = 0;
  szUSERUsers[0] = 0;
  flUsersFileLoaded = 0;
  ASSERT_EQ(1, USER_S_Init());
  for (const auto& [name, restores] : users) {
    const int group = USER_S_AddUsersGroup("", (std::string("group-") + name).c_str(), "");
    ASSERT_GE(group, 0);
    char section[USER_SECTION_NAME_SIZE];
    USER_MakeGroupSection(group, section, sizeof section);
    if (restores) {
      ASSERT_EQ(1, USER_S_UpdateGroupAgentsList(section, "^All#", USER_AGENTS_FILES));
    }
    const std::string data = std::string(name) + "@pw-" + name;
    const int uid = USER_S_AddUser("", data.c_str(), static_cast<DWORD>(data.size()), "", group);
    ASSERT_GE(uid, 0);
    ASSERT_EQ(1, USER_S_UpdateGroupUsersList(section, (std::to_string(uid) + "#").c_str(), 0));
  }
}

// The start-up marked finished and the agent link started on loop-back
// (linked is set once it runs); key: the cipher key in dataFolder.
inline void StartAgentLink(const std::string& dataFolder, bool& linked, uint8_t key[24]) {
  GEN_flInitializationStageCompleted = 1;
  MGR_flConfigurationInitialized = 1;
  KZ_AGENT_sSettings = {Loopback(), 0, 0, 1};
  KZ_CLI_sLinkSettings = {Loopback(), 0, 0, 100};
  ASSERT_EQ(1, KZ_AGENT_S_Init());
  linked = true;
  ASSERT_TRUE(qvpeer::ReadCryptoKey(dataFolder + "/crypto.key", key));
}

}  // namespace admin_test
