// The first-start step of an operator: the password of the server's own
// administrator "admin" (a user of the group "Administrators", which holds
// the configuration right), set while no server runs on the root. The
// password comes from a file or from standard input, never from the command
// line, and is stored only as the users file's hash.
#pragma once

#define ADMINPW_USER_NAME "admin"
#define ADMINPW_GROUP_NAME "Administrators"
#define ADMINPW_MAX_LENGTH 128  // fits the logon block of the administrative links

// Reads the password from the file (its first line; "-" is standard input,
// asked for twice without echo on a terminal) and makes or changes the
// administrator of the current root. The exit status: 0 when set, 1 when a
// server runs on the root, the password is refused or the users file cannot
// be written (one line on stderr says which).
int ADMINPW_S_SetFromFile(const char* pszSource);
