// The synchronisation share and lock file shared with the mount tool.
//
// The server and the mount tool must not work on the same chain at once.
// They agree through the lock file "BriskMDRLocks.txt" in the folder shared
// as "QuorvaneSync": a configuration file (service/Conf.h) whose section
// "BriskoServers" only the server writes (its keep-alive counter, and the
// list "Jobs" of the chains it holds) and whose section "BriskoMounts" only
// the mount tool writes (the list "Jobs" of its chains, each entry the
// holder's name, one separator character and the chain key).
//
// A chain key is "%08x%08x" of the policy ID and the volume signature.
//
// Every access opens the file and takes an exclusive flock on it without
// waiting; the mount tool takes the same lock on the file for each of its
// accesses, so each access is atomic between the two programs. An access that
// finds the file locked fails at once. Within the server pSyncSemaphore
// serialises the accesses.
//
// The share and the file are open only to the server's account and to the
// mount tool's account: the account the caller of WinUtils_S_SyncInit names,
// or, when that is "Everyone" (no repository share user configured), the
// group of the registry value "Mount Tool Group" (default "quorvane-mount").
#pragma once

#include "foundation/DebugSemaphore.h"
#include "platform/WinTypes.h"

// Constants
#define WIN_UTILS_SYNC_FILE_NAME "BriskMDRLocks.txt"
#define WIN_UTILS_SYNC_SHARE_NAME "QuorvaneSync"
#define WIN_UTILS_SYNC_SHARE_REMARK "Synchronizes between Quorvane Server and Quorvane Mount"
#define WIN_UTILS_SYNC_SERVERS_TITLE "BriskoServers"
#define WIN_UTILS_SYNC_MOUNTS_TITLE "BriskoMounts"
#define WIN_UTILS_SYNC_JOBS_SUBJECT "Jobs"
#define WIN_UTILS_SYNC_KEEP_ALIVE_SUFFIX "_keep_alive"
#define WIN_UTILS_SYNC_KEEP_ALIVE_LIMIT 10000000
#define WIN_UTILS_SYNC_KEEP_ALIVE_TEXT_SIZE 8
#define WIN_UTILS_SYNC_COMPUTER_NAME_SIZE 533
#define WIN_UTILS_SYNC_KEY_SIZE 17
// Room the holder text of WinUtils_S_LockJob needs.
#define WIN_UTILS_SYNC_HOLDER_SIZE 537
// Size of szSyncFile and of any folder buffer given to WinUtils_S_SyncInit.
#define WIN_UTILS_SYNC_PATH_SIZE 1024
#define WIN_UTILS_SYNC_EVERYONE "Everyone"
#define WIN_UTILS_SYNC_SETTINGS_KEY "SOFTWARE\\Hadrel\\Quorvane\\server"
#define WIN_UTILS_SYNC_MOUNT_GROUP_VALUE "Mount Tool Group"
#define WIN_UTILS_SYNC_DEFAULT_MOUNT_GROUP "quorvane-mount"

// Globals
// The synchronisation folder as start-up prepares it; the lock file's path
// once WinUtils_S_SyncInit has run on it.
extern char szSyncFile[WIN_UTILS_SYNC_PATH_SIZE];
// Serialises the server's accesses to the lock file; made by WinUtils_S_SyncInit.
extern M_SEMAPHORE_HANDLE_def* pSyncSemaphore;

// Operations
// Shares the folder (a buffer of WIN_UTILS_SYNC_PATH_SIZE bytes), turns the
// text into the lock file's path in place, prepares the file and clears the
// server's list of chains. 1 on success; 0 when the share cannot be found
// on the folder afterwards or the file cannot be made.
int WinUtils_S_SyncInit(char* pszFolderPath, const char* pszUser, const char* pszDomain);
// 1 when the last WinUtils_S_SyncInit found no account or group of the host
// by the mount tool's name (so nothing was shared); the name it looked for
// in pszName.
int WinUtils_S_SyncAccountMissing(char* pszName, size_t dwSize);
// Counts the server's keep-alive value up by one (9,999,999 is followed by 1). 1/0.
int WinUtils_S_SendSyncKeepAlive(const char* pszLockFile);
// Records the chain for the server unless the mount tool holds it: 1
// recorded; 0 when the mount tool holds it (the holder's name in pszHolder,
// which needs WIN_UTILS_SYNC_HOLDER_SIZE bytes, may be null) or the file
// cannot be used (the holder empty).
int WinUtils_S_LockJob(const char* pszLockFile, DWORD dwPolicyId, DWORD dwVolumeSignature, char* pszHolder);
// Removes the chain from the server's list; 1, also when it was not listed.
int WinUtils_S_UnLockJob(const char* pszLockFile, DWORD dwPolicyId, DWORD dwVolumeSignature);
// 1 when the mount tool holds the chain or the file of szSyncFile cannot be
// used, 0 when the chain is free for the server. Reads the mount tool's
// section only; the server's own list is left as it is.
int WinUtils_S_IsChainLocked(DWORD dwPolicyId, DWORD dwVolumeSignature);
