// The password of the shell tool's built-in administrative login, which the
// administrative logon also accepts for its built-in logins: the "Shell
// admin pwd" setting of the general configuration, empty (built-in logins
// off) unless set.
#pragma once

#include "platform/WinTypes.h"

// Copies the password into pszOut (at least 2 bytes); 1, 0 when it does not fit.
int JOB_S_GetShellLoginPassword(char* pszOut, DWORD dwSize);
// Sets it in memory (null or "" turns the built-in logins off).
void JOB_S_SetShellLoginPassword(const char* pszPassword);
