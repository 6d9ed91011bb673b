// Fuzz target of the users file's decipher-and-parse path: the input is the
// enciphered users file as it lies on disk (byte 0 even), or a text that is
// first enciphered with the module's key and written as the file (byte 0
// odd), so that the parse of deciphered texts is reached too. The file is
// then loaded as at start-up and read through the users operations
// (including the NT hash a challenge-response logon reads).
#include "FuzzRoot.h"
#include "security/AccountsPolicy.h"
#include "security/Crypto.h"
#include "security/Users.h"
#include "security/UsersOps.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FUZZ_StartConfModules("qvfuzz-users-");
  if (!CRYPTO_S_Init() || !USER_S_Init()) __builtin_trap();
  return 0;
}

static void WriteFile(const std::string& bytes) {
  int fd = open(szUSERUsers_Enc, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) __builtin_trap();
  if (!bytes.empty() && write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) __builtin_trap();
  close(fd);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > USER_FILE_BUFFER_SIZE) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    // The text enciphered through the module's own write-back.
    WriteFile("");
    flUsersFileLoaded = 0;
    {
      USER_LOCK_GUARD_def lock;
      CONF_BUFFER_def* file = USER_OpenUsersFile();
      if (!file) __builtin_trap();
      memcpy(file->pData, rest.data(), rest.size());
      file->dwUsed = static_cast<DWORD>(rest.size());
      file->iPosition = 0;
      USER_CloseUpdateUsersFile(file);
    }
  } else {
    WriteFile(rest);
  }
  flUsersFileLoaded = 0;
  USER_S_Init();
  char out[8192];
  DWORD len = sizeof out;
  USER_S_GetUsersInfo(out, &len);
  len = sizeof out;
  USER_S_GetADGroups(out, &len);
  USER_S_GetAccountsPolicyRetries();
  BYTE ntHash[16];
  int16_t userId, groupId;
  USER_S_GetUserNtHash("admin", ntHash, &userId, &groupId);
  {
    USER_LOCK_GUARD_def lock;
    if (CONF_BUFFER_def* file = USER_OpenUsersFile()) {
      char section[USER_SECTION_NAME_SIZE];
      USER_FindUserByName(file, "admin", section, sizeof section);
      USER_ACCOUNT_def account;
      USER_S_GetUserInfoByGivenName("USER-001", &account, file, 0);
      USER_GROUP_def group;
      USER_S_GetUsersGroupInfoByGivenName("GROUP-000", &group, file);
    }
  }
  flUsersFileLoaded = 0;
  return 0;
}
