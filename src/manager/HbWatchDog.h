// The client side of the outside watchdog: the server's entry in the
// watchdog's settings file "HBWatchDog_conf.txt" and the watched file named
// after the server, whose times the server keeps fresh.
#pragma once

#include "platform/WinTypes.h"

// Constants
// Under the common application-data folder.
#define HB_WATCHDOG_FOLDER "Corvat/QRM/Quorvane/watchdog/"
#define HB_WATCHDOG_CONF_FILE "HBWatchDog_conf.txt"
#define HB_WATCHDOG_SECTION "Heart Beat"
#define HB_WATCHDOG_CLIENTS_LIST "List Of Clients"
#define HB_WATCHDOG_OPEN_TRIES 3
#define HB_WATCHDOG_OPEN_RETRY_MS 1000

// Operations
// Writes the client's section (its eight keys in order) into the settings
// file, adds the client to "List Of Clients" unless an entry that the
// client's name begins with is there, and opens (creating) the watched file;
// 1, or 0 (logged).
int HB_S_InitHBWatchDog(const char* pszClient, const char* pszSMTPServer, const char* pszSender,
                        const char* pszRecipients, INT iKeepAliveRate, INT iPaused, INT iMailInterval,
                        INT iRestartsTimeFrame, INT iMaxRestartsAllowed);
// Sets the watched file's times to now; 1, or 0 (logged) when no file is open
// or the times cannot be set.
int HB_S_TouchWatchDogFile(void);
// Creates every folder along the path (at each '/' or '\'), ignoring errors; 1.
int HB_CreateSubDirectories(const char* pszPath);
// The path of the settings file (tests, the outside watchdog's view).
void HB_S_GetWatchDogConfPath(char* pszOut, DWORD dwSize);
// Closes the watched file (tests and a clean exit).
void HB_S_CloseWatchDogFile(void);
