// The trace log: every module writes module-tagged, levelled lines through
// EventLog. The level filter sits at the call site: EVENT_LOG_TRACE formats
// and writes a line only when its level is above the configured trace level.
#pragma once

#include "platform/WinTypes.h"

enum EVENT_LOG_MODULE_def {
  EVENT_LOG_MODULE_NONE = 0,
  Internal = 1,
  INI = 2,
  VOK_Agent = 3,
  MSG_Q = 4,
  VAB_VAC = 5,
  LIB = 6,
  KZ_CLI = 7,
  KZ_AGENT = 8,
  BITMAP = 9,
  CONF = 10,
  VER = 11,
  GENERAL = 12,
  SECURITY = 13,
  CDP = 14,
  BRK_MOUNT = 15,
  VXFS = 16,
  FSI = 17,
  DM = 18,
  MGR = 19,
  JOB = 20,
  FC = 21,
  CATALOG = 22,
  COW_SYNC = 23,
  VM_IF = 24,
  AGI = 25,
  DISK_C = 26,
  REP = 27,
  DAS = 28,
  USER = 29,
  CIFS = 30,
  FS = 31,
  NTFS = 32,
  EXT2 = 33,
  UFS = 34,
  MIGRATE = 35,
  DR = 36,
  DDLM = 37,
  SEARCH = 38,
  ADV_SRCH = 39,
  HEARTBEAT = 40,
  ISCSILIB = 41,
  REISER_FS = 42,
  EVENT_LOG_MODULES_COUNT = 43
};

extern const char EVENT_LOG_szModuleNames[EVENT_LOG_MODULES_COUNT][32];
extern volatile DWORD EVENT_LOG_flIsInitialized;
extern volatile DWORD EVENT_LOG_dwModuleMasking;

// The configured "Event Log Trace Level"; the general configuration sets it.
extern volatile int EVENT_LOG_iTraceLevel;

// Writes one trace record; 1 when the (last) record was written, else 0.
int EventLog(int iLevel, int iModule, const char* pszFormat, ...) __attribute__((format(printf, 3, 4)));

// One-line debug print of every module: level 4 under GENERAL; a text longer
// than 250 bytes is cut to its first 250 bytes followed by ".".
void PrintToTrace(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));

#define EVENT_LOG_TRACE(level, module, ...)                         \
  do {                                                              \
    if ((level) > EVENT_LOG_iTraceLevel) EventLog((level), (module), __VA_ARGS__); \
  } while (0)
