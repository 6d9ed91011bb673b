// Administrative command families of the users, repository-access,
// disaster-recovery and history commands: their registration with the
// executor and the text parsers they share with the fuzz target.
#pragma once

#include "platform/WinTypes.h"

struct DR_CONFIG_DATA_def;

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

// History copy
// 1 when a client's destination for the history copy is acceptable: a
// relative name inside the data folder, no drive, no ".." component, not
// the key file nor a protected configuration file.
int KZCLI_IsClientHistoryDestination(const char* pszDestination);
