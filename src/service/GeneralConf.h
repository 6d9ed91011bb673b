// The general configuration: the server's tunable settings, kept in
// "quelm_conf.txt" in the data folder and read once at start-up into the one
// static configuration record that every module reads directly. A key missing
// from the file is written back with its default, so after the first start
// the file lists every key. The set operations change a field and its key
// together and refresh the file's redundant copy; every change of the file
// is made under one lock of this module.
#pragma once

#include "platform/WinTypes.h"

// Constants
#define GEN_CONF_FILE_NAME "quelm_conf.txt"
#define GEN_CONF_PATH_SIZE 520
#define GEN_CONF_READ_BUFFER_SIZE 128       // integers and the password texts are read into this
#define GEN_CONF_RECIPIENTS 10
#define GEN_CONF_TEXT_SIZE 520
#define GEN_CONF_PASSWORD_BYTES 40          // enciphered bytes kept of a password
#define GEN_CONF_PASSWORD_DIGITS 120        // their byte text
#define GEN_CONF_OLD_PASSWORD_BYTES 33      // older files kept only 33 of them
#define GEN_CONF_OLD_PASSWORD_DIGITS 99
#define GEN_CONF_MAX_PASSWORD_LENGTH 40
#define GEN_CONF_NO_RECIPIENTS "No recipients"
#define GEN_CONF_VMDB_NEW_VERSION 12

// Records
// Every general-configuration value; the compiled-in values are the defaults.
struct VOK_CONF_STATIC_CONFIGURATION_def {
  INT dwHoursFromGMT;
  INT dwDMSize;
  INT flEventLogEnabled;
  INT dwEventLogTraceLevel;
  DWORD dwSNTPHostIPAddress;  // network byte order
  WORD wSNTPHostPort;
  INT flInteractiveMode;
  INT flHierarchyScan;
  INT flDumpPartition;
  INT flLoadPartition;
  INT flLoadMBR;
  INT flDumpMBR;
  INT flAutomaticParseTree;
  char szDumpFileName[100];
  INT dwFirstPartitionToScan;
  INT dwLastPartitionToScan;
  INT flUseFC;
  BYTE flCustomerLogEnable;
  INT dwCustomerLogTraceLevel;
  INT dwAlertRepositoryPercentage;
  INT dwTimeInSecondsBeforeCleanup;
  INT dwAutoReschedulingNumber;
  INT dwAutoReschedulingDelay;
  INT flQuiesceDatabase;
  INT flPurgeExchangeLogs;
  INT flVSSFlush;
  INT flLinuxHadrelQuiesce;
  char szCifsDomain[128];
  INT dwAccountsPolicyRetries;
  INT dwAccountsPolicyLockPeriod;
  INT dwAccountsPolicyExpirePeriod;
  INT flCatchExceptionEnabled;
  INT dwApplicationQuiescingTimeout;
  INT dwJobActivityTimeout;
  INT dwMaximumNumberOfParallelFulls;
  INT dwDROptimizationPercentage;
  INT flUseTryCatchEnvelopInCatalog;
  INT dwMiniDumpType;
  char szRefreshRate[16];
  char szSharePoint[5200];
  char szVaultLoginFile[520];
  char szVaultUser[64];
  char szVaultPassword[64];   // deciphered
  char szShareUser[64];
  char szSharePassword[64];   // deciphered
  char szRepositoryUser[64];
  char szLocalPassword[64];   // deciphered
  char szVaultLoginType[16];
  char szVaultPort[6];
  char szVaultIP[32];
  char szAccessType[16];
  char szRepositoryName[65];
  INT dwLTScriptTimeOut;
  char szVaultSafeList[520];
  INT dwUseVaultSafeList;
  INT dwJobVerificationInterval;
  INT dwDefaultPolicyScriptsTimeout;
  INT dwDDLMDefaultExpiration;
  INT dwDDLMDefaultAlert;
  INT dwDDLMRelocateDataRate;
  INT dwDDLMPollPeriod;
  INT dwDDLMFailureDetectionPollPeriod;
  INT flUseRepositoryShareUser;
  INT flPopUpRepositoryShareMsgBox;
  DWORD uiTimeSanityCheckFailed;  // seconds since 1970, 0: none
  char szSearchDatabaseLocation[520];
  INT dwLUTCacheSize;
  INT dwNumberOfCDPWindows;
  INT dwConsolidationPausingThreshold;
  INT flEnableDATFilesRenameOptimization;
  INT dwPeriodicCheckResetTimeout;
  char szSMTPServerName[520];
  char szSMTPSenderName[520];
  char szRecipients[GEN_CONF_RECIPIENTS][520];
  INT dwCheckKeepAliveRate;
  INT dwVolumeFailuresAlertNumber;
  INT dwHeartBeatUptimeWait;
  INT flHeartBeatPaused;
  INT dwDownTimeSendMailInterval;
  INT dwRestartsTimeFrame;
  INT dwMaxRestartsAllowed;
  INT dwDRExternalProcessHangTime;
  INT dwDRRemovedPolicyRetentionTime;
  char szReportingIPAddress[520];
  char szReportingPort[6];
  INT dwNumberOfRepositoryIOThreads;
  INT flTraceRepositoryIOOperations;
  // The directory server the directory groups are resolved against (empty:
  // the domain controller's address) and its bind account (empty: an
  // anonymous bind); the password is kept enciphered in the file.
  char szDirectoryServer[520];
  char szDirectoryBindAccount[520];
  char szDirectoryBindPassword[64];  // deciphered
};

// Globals
extern VOK_CONF_STATIC_CONFIGURATION_def VOK_CONF_sStaticConfiguration;
// The compiled-in values, copied before the file is read.
extern VOK_CONF_STATIC_CONFIGURATION_def VOK_CONF_sStaticConfigurationStoreDefaults;
// "VMDB New Version" of section "File System" (12; only 11 is taken from the file).
extern INT GEN_CONF_iVMDBNewVersion;
// Path of "quelm_conf.txt", set by the start-up sequence; while it is empty
// the general configuration uses the data folder's.
extern char szGeneralConfQuelmConf[GEN_CONF_PATH_SIZE];

// Reading the file
// Reads every key into the record, writing missing keys back; 1, or 0 only
// for a "Dump File Name" of 99 characters.
int GEN_CONF_S_GetAllParams(void);
// One integer key; the default when missing (then written back) or when the
// file cannot be opened.
INT GEN_CONF_S_Get_DWORD_ValueFromConfFile(const char* pszTitle, const char* pszSubject, INT iDefault);

// Getters
INT GEN_CONF_S_GetRepositoryAlertPercentage(void);
INT GEN_CONF_S_GetTimeInSecondsBeforeRetention(void);
INT GEN_CONF_S_GetAutoReschedulingNumber(void);
INT GEN_CONF_S_GetAutoReschedulingDelay(void);
INT GEN_CONF_S_GetQuiescingParameter(void);
INT GEN_CONF_S_GetPurgeExchangeLogsParameter(void);
INT GEN_CONF_S_GetVSSFlushParameter(void);
INT GEN_CONF_S_GetLinuxHadrelQuiesceParameter(void);
char* GEN_CONF_S_GetSearchDatabaseLocation(void);
char* GEN_CONF_S_GetCifsDomain(void);
// Type 0 retries, 1 lock period, 2 expire period; -1 for any other type.
INT GEN_CONF_S_GetAccountsPolicyParam(int iType);
INT GEN_CONF_S_GetCatchExceptionFlag(void);
INT GEN_CONF_S_GetQuiesceTimeout(void);
INT GEN_CONF_S_GetJobActivityTimeout(void);
INT GEN_CONF_S_GetMaximumParallelFulls(void);
INT GEN_CONF_S_GetMaximumParallelFullsDefault(void);
INT GEN_CONF_S_GetDROptimizationPercentage(void);
INT GEN_CONF_S_GetDROptimizationPercentageDefault(void);
INT GEN_CONF_S_GetDDLMDefaultExpiration(void);
INT GEN_CONF_S_GetDDLMDefaultAlert(void);
INT GEN_CONF_S_GetDDLMRelocateDataRate(void);
INT GEN_CONF_S_GetDDLMPollPeriod(void);
INT GEN_CONF_S_GetDDLMFailureDetectionPollPeriod(void);
DWORD GEN_CONF_S_GetTimeRepositorySanityFailed(void);
INT GEN_CONF_S_GetUseRepositoryShareUser(void);
INT GEN_CONF_S_GetPopUpRepositoryShareMbox(void);
INT GEN_CONF_S_GetJobVerificationInterval(void);
INT GEN_CONF_S_GetDefaultPolicyScriptsTimeoutInSeconds(void);
INT GEN_CONF_S_GetNumberOfCDPWindows(void);
// "server|recipient;recipient|rate|failures|paused", cut to the buffer; 1.
int GEN_CONF_S_GetHeartBeatParams(char* pszBuffer, DWORD dwSize);
// "address|port"; the number of bytes written.
int GEN_CONF_S_GetReportingSettings(char* pszBuffer, DWORD dwSize);

// Setters: the field and its key; 1, or 0 (see each operation)
int GEN_CONF_S_SetAndWrite2FileRepositoryAlertPercentage(INT iValue);
int GEN_CONF_S_SetAndWrite2FileTimeInSecondsBeforeRetention(INT iValue);
int GEN_CONF_S_SetAndWrite2FileAutoReschedulingNumber(INT iValue);
int GEN_CONF_S_SetAndWrite2FileAutoReschedulingDelay(INT iValue);
int GEN_CONF_S_SetAndWrite2FileQuiescingParameter(INT iValue);
int GEN_CONF_S_SetAndWrite2FilePurgeExchangeLogsParameter(INT iValue);
int GEN_CONF_S_SetAndWrite2FileVSSFlushParameter(INT iValue);
int GEN_CONF_S_SetAndWrite2FileLinuxHadrelQuiesceParameter(INT iValue);
int GEN_CONF_S_SetAndWrite2FileQuiesceTimeout(INT iValue);
int GEN_CONF_S_SetAndWrite2FileJobActivityTimeout(INT iValue);
int GEN_CONF_S_SetAndWrite2FileMaximumParallelFulls(INT iValue);
int GEN_CONF_S_SetAndWrite2FileDROptimizationPercentage(INT iValue);
int GEN_CONF_S_SetAndWrite2FileJobVerificationInterval(INT iValue);
int GEN_CONF_S_SetAndWrite2FileNumberOfCDPWindows(INT iValue);
int GEN_CONF_S_SetAndWrite2FileHeartBeatPauseState(INT iValue);
int GEN_CONF_S_SetAndWriteSearchDatabaseLocation(const char* pszText);
int GEN_CONF_S_SetAndWrite2FileCifsDomain(const char* pszText);
// Write only a change; the first sanity-failure time stays until 0 clears it.
int GEN_CONF_S_SetTimeRepositorySanityFailed(DWORD dwTime);
int GEN_CONF_S_SetUseRepositoryShareUser(INT iFlag);
int GEN_CONF_S_SetPopUpRepositoryShareMbox(INT iFlag);
int GEN_CONF_S_SetCatchExceptionFlag(INT iFlag);
// Selector 0: the trace log's "Event Log Enabled" and "Event Log Trace
// Level" (in force at once); otherwise the customer log's. Enable is stored
// and written as 0 or 1.
int GEN_CONF_S_SetAndWrite2FileTraceLevel(int iSelector, INT iLevel, INT iEnable);
// Type 0 retries, 1 lock period, 2 expire period, kept in the users file.
int GEN_CONF_S_SetAndWrite2FileAccountsPolicyParam(INT iValue, int iType);
int GEN_CONF_S_SetAndWrite2FileDDLMInfo(const INT* piExpiration, const INT* piAlert, const INT* piRelocation,
                                        const INT* piScheduling, const INT* piFailureDetection);
int GEN_CONF_S_SetAndWrite2FileLTParams(const char* pszRefreshRate, const char* pszSharePoint,
                                        const char* pszVaultLoginFile, const char* pszVaultUser,
                                        const char* pszVaultPassword, const char* pszShareUser,
                                        const char* pszSharePassword, const char* pszLocalUser,
                                        const char* pszLocalPassword, const char* pszVaultLoginType,
                                        const char* pszVaultPort, const char* pszVaultIP, const char* pszAccessType,
                                        const char* pszRepositoryName, INT iScriptTimeout,
                                        const char* pszVaultSafeList, INT iUseVaultSafeList);
// "server|recipient;recipient|rate|failures"; the text is changed in place.
int GEN_CONF_S_SetAndWrite2FileHeartBeatParams(char* pszText);
// "address|port" in a buffer of dwSize bytes.
int GEN_CONF_S_SetAndWrite2FileReportingSettings(const char* pszText, DWORD dwSize);
