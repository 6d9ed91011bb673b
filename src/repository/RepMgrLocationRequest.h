// A location request to the repository manager: add a folder, share or disk
// location (action 15), change a location's attributes (16), and the rebuilds
// of the long-term edition (17, 18), which end with result 4. The request is
// the part of the repository manager's queue message that these actions
// fill; its completion is called once with the result (0 or an error code).
#pragma once

#include "platform/WinTypes.h"

// Constants
#define REP_MGR_ADD_REPOSITORY 15u
#define REP_MGR_EDIT_REPOSITORY 16u
#define REP_MGR_REBUILD_PRIMARY_REPOSITORY 17u
#define REP_MGR_REBUILD_SECONDARY_REPOSITORY 18u
#define REP_MGR_RESULT_BAD_OPERATION 4
#define REP_MGR_LOCATION_TEXT_SIZE 520

// Records
typedef int (*REP_MGR_COMPLETION_FUNC)(DWORD dwResult);

struct REP_MGR_LOCATION_REQUEST_def {
  DWORD dwAction;
  DWORD dwSubject;  // a disk's MBR signature, or the location ID
  REP_MGR_COMPLETION_FUNC pfnCompletion;
  DWORD dwUserData;
  DWORD dwLocationType;
  QWORD qwSizeLimit;  // bytes
  DWORD dwDetectFSCorruption;
  DWORD dwDedupe;
  DWORD dwNetworkDisplay;
  char szPath[REP_MGR_LOCATION_TEXT_SIZE];
  char szUNCPath[REP_MGR_LOCATION_TEXT_SIZE];
  char szNotes[REP_MGR_LOCATION_TEXT_SIZE];
  // The second set, filled when the request names a second location.
  DWORD dwSecondID;
  DWORD dwSecondSectors;
  DWORD dwSecondSetting;
  char szSecondName[REP_MGR_LOCATION_TEXT_SIZE];
  DWORD flWithLifetime;  // 0: no lifetime records
};

// Operations
// Hands the request to the repository manager; 1 taken, 0 when it cannot be
// (the caller keeps the request).
int REP_MGR_S_PostLocationRequest(const REP_MGR_LOCATION_REQUEST_def* psRequest);
