// The repository manager's names that the start-up, the liveness check, the
// version registry and the status indications read, until the repository
// manager itself lands here: its flags, the filter driver's version, the
// repository's sizes and type.
// Until then the sizes come back unknown (all ones), no long operation runs,
// and the filter driver stand-in answers with the version this server
// accepts; the type is the location database's.
#pragma once

#include "foundation/SharedFlag.h"
#include "platform/WinTypes.h"
#include "repository/RepDb.h"
#include "repository/Vntl.h"

// Constants
// The filter driver's version as major * 1000 + minor.
#define REPLIB_MGR_ACCEPTED_DRIVER_VERSION 6028u
#define REP_MGR_LONG_OPERATIONS 10

// Globals
// Non-zero while a repository disk is added, removed or changes owner.
extern Relaxed<DWORD> flInProgress;
// The reason of the repository's limited mode; 2 selects the second problem state.
extern Relaxed<DWORD> REPLIB_MGR_eLimitedModeReason;
// The filter driver's version as read at the repository manager's start
// (major * 1000 + minor), 0 when the driver did not answer.
extern Relaxed<DWORD> REPLIB_MGR_dwFilterDriverVersion;
// Non-zero while a repository recovery runs.
extern Relaxed<DWORD> REP_MGR_flIsRecoveryHappening;
// The current long operation (0 none) and the names of them all.
extern Relaxed<DWORD> REP_MGR_eCurrentLongOperationState;
extern const char* const REP_MGR_szLongOperationStateAsString[REP_MGR_LONG_OPERATIONS];

// Operations
// The repository's total size and free size in sectors; all ones when the
// repository database cannot answer.
void REPLIB_MGR_S_GetRepositorySizes(QWORD* pqwTotal, QWORD* pqwFree);
// The repository's REPOSITORY_DEDUPE_TYPE_def (2 is the deduplicating one):
// that of this server's repository in the location database.
DWORD REPLIB_MGR_S_GetRepositoryType(void);
