// Defined weak until job creation keeps the password in its setting.
#include "jobs/ShellLogin.h"

#include <cstring>
#include <mutex>
#include <string>

static std::mutex& s_lock = *new std::mutex;
static std::string& s_password = *new std::string;

__attribute__((weak)) int JOB_S_GetShellLoginPassword(char* pszOut, DWORD dwSize) {
  if (!pszOut || !dwSize) return 0;
  std::lock_guard<std::mutex> g(s_lock);
  if (s_password.size() >= dwSize) {
    pszOut[0] = 0;
    return 0;
  }
  memcpy(pszOut, s_password.c_str(), s_password.size() + 1);
  return 1;
}

__attribute__((weak)) void JOB_S_SetShellLoginPassword(const char* pszPassword) {
  std::lock_guard<std::mutex> g(s_lock);
  s_password = pszPassword ? pszPassword : "";
}
