// Administrative command families of the users, repository-access,
// disaster-recovery and history commands: their registration with the
// executor and the text parsers they share with the fuzz target.
#pragma once

#include "platform/WinTypes.h"

#include <string>

struct DR_CONFIG_DATA_def;
struct JavaClientInfo;

// What a secret read back by a client is replaced with: the stored share
// password (0x1301) and the stored disaster-recovery password (0x1370). A
// client that sends the mask back (0x1300, 0x1371) keeps the stored secret.
#define KZCLI_SECRET_MASK "********"
#define KZCLI_CREDENTIAL_CIPHER_BYTES 40
#define KZCLI_CREDENTIALS_MAX_BYTES 2000
#define KZCLI_DR_TEXT_LIMIT 25000
#define KZCLI_UPDATE_USERS 7
#define KZCLI_UPDATE_SETTINGS 8

// Registration (each 1/0); KZ_CLI_S_Init calls them.
int KZCLI_S_RegisterUsersCommands(void);
int KZCLI_S_RegisterDrCommands(void);
int KZCLI_S_RegisterHistoryCommands(void);
int KZCLI_S_RegisterRepositoryCommands(void);
int KZCLI_S_RegisterAgentsFileCommands(void);
int KZCLI_S_RegisterOperationsCommands(void);

// Repository, reset and bin requests (0x902, 0x907, 0x1294)
// The resets a 0x907 text asks for.
struct KZCLI_RESET_REQUEST_def {
  DWORD flRepository, flApplication, flConfiguration, flUsers;
};
// "ManageRep: Action=%d, DiskID=%x"; 1, or 0 (both 0) for another text.
int KZCLI_ParseManageRepository(const char* pszText, DWORD* pdwAction, DWORD* pdwDisk);
// "BinLabel=%s Type=%d" of action 19; 1, or 0 with an empty label.
int KZCLI_ParseRecoveryBin(const char* pszText, char* pszLabel, DWORD dwLabelSize, DWORD* pdwType);
// "Reset: Rep=%d, ResetApp=%d, Conf=%d, Users=%d"; 1, or 0 (nothing asked).
int KZCLI_ParseResetRequest(const char* pszText, KZCLI_RESET_REQUEST_def* psReset);
// "Disk1:%x|Disk2:%x"; 1, or 0 (both 0).
int KZCLI_ParseBinsRequest(const char* pszText, DWORD* pdwDisk1, DWORD* pdwDisk2);

// Agents information file
// Writes "BriskoClients.txt" in the data folder afresh: the counter, one
// section per agent (name, operating system, volumes last first, database
// volumes; an agent with a version problem without its volumes) and the
// refused agents. 1, 0 when the file cannot be opened or a write fails.
int AGI_S_CreateComputersInfoFile(void);

// Users and share access
// The users-file refresh after a change: the signature and redundant copies,
// then update category 7 in every session.
void KZCLI_UsersFileChanged(void);
// The plain credentials text "user\tpassword" of 0x1300 from its hexadecimal
// text (enciphered with the server's key); the mask as password is replaced
// by the stored one. 1 and the text in pszOut (at least 2,001 bytes), 0 for
// bad hexadecimal, a text too long or a failed decipherment.
int KZCLI_DecodeShareCredentials(const char* pszHex, char* pszOut, DWORD dwSize);

// Disaster recovery
// The value that follows the key and one separator character in a pair
// (cut to valueSize - 1 bytes); 1, 0 (logged) when the pair holds no value.
int KZCLI_GetDRSettingsValue(const char* pszPair, const char* pszKey, char* pszValue, int iValueSize);
// The destination type a settings text names with "Type": 1 FTP, 2 QRM, 0 none.
DWORD KZCLI_GetDRTypeOfText(const char* pszText);
// Fills the record from a settings text (its type as the text names it, 0
// when none); 1.
int KZCLI_ParseDrSettings(const char* pszText, DR_CONFIG_DATA_def* psRecord);
int BuildFTPDRLocationData(const DR_CONFIG_DATA_def* psRecord, char* pszOut, int iOutSize, int iSelected);
int BuildQRMDRLocationData(const DR_CONFIG_DATA_def* psRecord, char* pszOut, int iOutSize, int iSelected);
int KZCLI_GetDrConfiguration(const char* pszRequest, char* pszOut, int iOutSize);

// Repository
// The path check of a candidate location: a code 1 to 15 (1 usable, 2 usable
// on the system disk, 3 already used, 4 no access, 5 no path or no share, 6
// and 7 volume or disk not resolved, 9 not empty, 10 smaller than its used
// space, 15 a deduplicating share without a local path). The path gets one
// separator at its end and may become the local path of a share; pszUNC
// receives the UNC form.
int KZ_CLI_CheckPathForRepositoy(JavaClientInfo* psClient, char* pszPath, int iPathSize, char* pszUNC, int iUNCSize,
                                 int iOperation, int iLocationId, int iSizeMiB, int iDedupe);
// The candidate list into pszOut (*pdwSize: its capacity on entry, the text
// length on return) and into "AddRepWizard.txt"; 1, 0 without an output.
int KZCLI_GetRepositoryCandidates(JavaClientInfo* psClient, char* pszOut, DWORD* pdwSize);
// One location record of 0x1292 (fields not given hold their defaults).
struct KZCLI_LOCATION_RECORD_def {
  std::string sId, sPath, sName;
  DWORD dwSizeMiB = 0, dwSecondSizeMiB = 0, dwDetect = 1, dwDedupe = 0;
};
// The location type (8 when not given) and up to iMax records of a 0x1292
// text; the number of records, 0 for an empty text.
int KZCLI_ParseLocationRecords(const char* pszText, DWORD* pdwType, KZCLI_LOCATION_RECORD_def* psRecords, int iMax);
// Checks the records and posts one request to the repository manager: 1
// posted, 0 bad input or no request could be posted, else a path-check code.
int KZCLI_UpdateRepository(JavaClientInfo* psClient, const char* pszRecords, int iOperation, int iForceSystemDisk);
DWORD KZCLI_ResolveRepositoryDisplayType(const char* pszPath);
// 1 when the folder suits the search index database, else 0 with the reason.
int KZCLI_checkIndexDBLocation(const char* pszPath, char* pszReason, DWORD dwReasonSize);

// History copy
// 1 when a client's destination for the history copy is acceptable: a
// relative name inside the data folder, no drive, no ".." component, not
// the key file nor a protected configuration file.
int KZCLI_IsClientHistoryDestination(const char* pszDestination);
