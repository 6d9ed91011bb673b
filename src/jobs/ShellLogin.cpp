// The shell tool's administrative login password: the "Shell admin pwd" key
// of the general configuration's "Long Term" section (enciphered in the file
// like the other repository passwords; empty by default).
#include "jobs/ShellLogin.h"

#include "service/GeneralConf.h"

#include <cstdio>
#include <cstring>
#include <mutex>

static std::mutex& s_lock = *new std::mutex;

int JOB_S_GetShellLoginPassword(char* pszOut, DWORD dwSize) {
  if (!pszOut || !dwSize) return 0;
  std::lock_guard<std::mutex> g(s_lock);
  const char* password = VOK_CONF_sStaticConfiguration.szShellAdminPassword;
  const size_t length = strnlen(password, sizeof VOK_CONF_sStaticConfiguration.szShellAdminPassword);
  if (length >= dwSize) {
    pszOut[0] = 0;
    return 0;
  }
  memcpy(pszOut, password, length);
  pszOut[length] = 0;
  return 1;
}

void JOB_S_SetShellLoginPassword(const char* pszPassword) {
  std::lock_guard<std::mutex> g(s_lock);
  snprintf(VOK_CONF_sStaticConfiguration.szShellAdminPassword,
           sizeof VOK_CONF_sStaticConfiguration.szShellAdminPassword, "%s", pszPassword ? pszPassword : "");
}
