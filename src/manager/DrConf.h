// The disaster-recovery target's settings: the programs' shared settings
// file "QuorvaneDR.ini" in the install folder's "Dr" folder, the current
// settings in one global record, the encipherment of a plain FTP password
// found in the file, and the configuration test that runs the second
// program with "-TestConfig" and reads "TestConfig_status.txt". The thread
// "tDRcyclic" serves the queue "DR_CyclicMessageQueue" and enciphers the
// stored password every 300 s (service clock).
//
// One lock guards the settings file and the global record: they are written
// by the administrative thread, the encipherment thread and the
// disaster-recovery thread.
#pragma once

#include "foundation/SharedFlag.h"
#include "platform/WinTypes.h"

#include <cstdint>

struct JavaClientInfo;

// Constants
#define DR_LOCATION_NONE_TYPE 0u
#define DR_LOCATION_FTP_TYPE 1u
#define DR_LOCATION_QRM_TYPE 2u
#define DR_TEXT_SIZE 520
#define DR_FOLDER_NAME "Dr"
#define DR_INI_FILE_NAME "QuorvaneDR.ini"
#define DR_PHASE1_FILE_NAME "QuorvaneDRPh1.exe"
#define DR_PHASE2_FILE_NAME "QuorvaneDRPh2.exe"
#define DR_TEST_CONFIG_FILE_NAME "TestConfig_status.txt"
#define DR_QUEUE_NAME "DR_CyclicMessageQueue"
#define DR_QUEUE_MAXIMUM 1000
#define DR_QUEUE_ALERT_LEVEL 500
#define DR_THREAD_NAME "tDRcyclic"
#define DR_THREAD_STACK (64 * 1024)
#define DR_MSG_TEST_CONFIG 1u
#define DR_MSG_ENCRYPT_PASSWORD 2u
#define DR_ENCRYPTION_PERIOD_MS 300000u
#define DR_TEST_CONFIG_POLLS 360
#define DR_TEST_CONFIG_POLL_MS 500
#define DR_TEST_CONFIG_NO_ANSWER_REASON 7
// Catalogue text of failure reason r (0 to 9) is 10042 + r.
#define DR_TEST_CONFIG_FIRST_REASON_TEXT 10042
#define DR_TEST_CONFIG_REASONS 10
#define DR_PASSWORD_CIPHER_BYTES 40
// The administrative clients' update category of a finished configuration test.
#define DR_TEST_CONFIG_UPDATE_CATEGORY 12

// Records
// The settings of one target (2616 bytes).
struct DR_CONFIG_DATA_def {
  DWORD eLocationType;
  char szServer[DR_TEXT_SIZE];
  char szBranchName[DR_TEXT_SIZE];
  char szUser[DR_TEXT_SIZE];
  char szPasswordOrAsNode[DR_TEXT_SIZE];  // FTP: the stored password; central server: the as-node
  union {
    struct {
      DWORD flSettingsEditable;
      DWORD flCompression;
      DWORD flSecure;
    } sFTP;
    struct {
      char szPassword[DR_TEXT_SIZE];
      DWORD dwPort;
      DWORD flDedupe;
      DWORD flSettingsEditable;
    } sQRM;
  };
};

// A message of "DR_CyclicMessageQueue": type 1 carries the requesting
// client's session.
struct DR_CYCLIC_MESSAGE_def {
  DWORD dwType;
  uintptr_t pArgument;
};

// Globals
extern DR_CONFIG_DATA_def sConfigData_Global;

// Operations
// Creates the queue and starts "tDRcyclic"; 1, or 0 (traced) when either fails.
int DR_S_Init(void);
// Stops and joins the thread (tests and a clean exit); 1.
int DR_S_Stop(void);
// Writes the settings file for the record's target type; on success the
// record becomes the global one. 1/0.
int DR_S_WriteConfigData(const DR_CONFIG_DATA_def* psData);
// Reads the settings of the record's requested type (1 or 2); *pflSameType
// tells whether the file names that type. 0 for another type or without an
// install folder.
int DR_S_ReadConfigData(DR_CONFIG_DATA_def* psData, DWORD* pflSameType);
// Fills the global record from the file; 1, or 0 (logged) when the file
// names no known type.
int DR_S_ReadConfigDataToGlobalStruct(void);
// The global record's target type; 0 for a null output, else 1.
int DR_S_GetDRLocationType(DWORD* pdwType);
// The global deduplication switch when the type is 2, else 0; 0 for a null
// output, else 1.
int DR_S_GetDRDedupeFlag(DWORD* pdwFlag);
// The DR files folder: the data folder's parent followed by "/dr"; 1.
int DR_S_GetDRFilesPath(char* pszOut, DWORD dwSize);
// Posts a configuration test for the client; 0 for a null session or when
// the post fails.
int DR_S_KZCLI_TestConfiguration(JavaClientInfo* psClient);
// The last test's result and its text (cut to dwSize); 1.
int DR_S_GetLastTestConfigStatus(DWORD* pflSuccess, char* pszText, DWORD dwSize);

// Internal, reachable for tests
int DR_GetDRIniFilePath(char* pszOut, DWORD dwSize);
int DR_Get2ndPhasePath(char* pszOut, DWORD dwSize);
// Enciphers a plain stored FTP password; 1 when nothing was to do or both
// writes succeeded.
int DR_EncryptPassword(void);
// Runs one configuration test for the client; 1 when the program answered.
int DR_TestConfiguration(JavaClientInfo* psClient);
