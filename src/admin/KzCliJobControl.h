// Job control on an administrator's behalf: suspend or abort a running job,
// erase or consolidate chains by retention, start or stop a cleanup,
// compare two snapshots, and start volume and disk restores. The command
// only checks a request and hands it on (job manager, retention thread,
// repository manager); the client follows the work through the run
// commands. Refused restores answer integer 0 and a numbered message in
// string 3 (KZCLI_RESTORE_* below, texts registered with the family).
// The text parsers are shared with the fuzz target.
#pragma once

#include "platform/WinTypes.h"

// Constants: the restore messages
#define KZCLI_RESTORE_BAD_PARAMETERS 7100
#define KZCLI_RESTORE_NO_PERMISSION 7101
#define KZCLI_RESTORE_JOB_NOT_FOUND 7102
#define KZCLI_RESTORE_CHAIN_HELD 7103
#define KZCLI_RESTORE_DESTINATION_BUSY 7104
#define KZCLI_RESTORE_TEXT_TOO_LONG 7105
#define KZCLI_RESTORE_NOT_LOGGED_ON 7106
#define KZCLI_RESTORE_CONTEXT_COPY 7107
#define KZCLI_RESTORE_SIZE_CHECK 7108
#define KZCLI_RESTORE_SIZE_MISMATCH 7109
#define KZCLI_RESTORE_JOB_REFUSED 7110
#define KZCLI_RESTORE_NO_POLICY 7111
#define KZCLI_RESTORE_NO_MESSAGE 7112
#define KZCLI_RESTORE_DISK_ZERO 7113
#define KZCLI_RESTORE_DISK_NOT_LOGGED_ON 7114
#define KZCLI_RESTORE_DISK_CONTEXT_COPY 7115
#define KZCLI_RESTORE_DISK_BAD_TEXT 7116
#define KZCLI_RESTORE_LISTED_NOT_FOUND 7117
#define KZCLI_RESTORE_LISTED_UNCERTAIN 7118
#define KZCLI_RESTORE_UNCERTAIN 7560
// A restore job's text must stay below this length.
#define KZCLI_RESTORE_TEXT_LIMIT 99u
#define KZCLI_IGNORE_INCONSISTENCY "IGNORE_INCONSISTENCY"
#define KZCLI_FILE_LEVEL_PATH_SIZE 5200u
#define KZCLI_DISK_RESTORE_TEXT_LIMIT 1024u
// The abort messages of the job events: the client's address as four bytes.
#define KZCLI_ABORT_BY_POLICY 1001
#define KZCLI_ABORT_BY_CLIENT 1017

// Records
// A volume restore request of 0x901.
struct KZCLI_VOLUME_RESTORE_def {
  int iRun;
  DWORD dwSignature;
  int iRestoreType;
  char szComputer[256];
  int iCont;
};
// A restore of a policy's last snapshot (0x912).
struct KZCLI_LAST_RESTORE_def {
  DWORD dwSource;
  DWORD dwDestination;
  int iRestoreType;
  char szComputer[256];
};

// Registration (1/0); KZ_CLI_S_Init calls it.
int KZCLI_S_RegisterJobControlCommands(void);

// Parsers
// "Retension Command: %d, %d" (sub-command, job ID); 1/0.
int KZCLI_ParseRetentionCommand(const char* pszText, int* piSub, int* piJob);
// "ActionType:%d"; the action type, 0 when not given.
int KZCLI_ParseRetentionActionType(const char* pszText);
// The request of 0x901 ("Viewable Storage" read as "Viewable_Storage", the
// restore type 0 when not given); 1/0.
int KZCLI_ParseVolumeRestore(const char* pszText, KZCLI_VOLUME_RESTORE_def* psOut);
// The request of 0x912; 1/0.
int KZCLI_ParseLastRestore(const char* pszText, KZCLI_LAST_RESTORE_def* psOut);
// A disk-restore text: the destination disk after "to " (hexadecimal) and
// the job list (after the first blank, up to "to "; null and 0 when no
// blank comes before it); 1, 0 without "to ".
int KZCLI_ParseDiskRestore(const char* pszText, DWORD* pdwDisk, const char** ppszJobs, size_t* pnJobs);
