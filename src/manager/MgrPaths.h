// Paths of the manager's files and flag files in the data folder, formed by
// the manager's start-up ("" until then), each of MAX_PATH * 2 bytes (the
// history, in-progress, state, policies and version files are in MGR.h).
#pragma once

#include "platform/WinTypes.h"

#define MGR_PATH_SIZE (MAX_PATH * 2)

extern char szMGRConfSig[MGR_PATH_SIZE];
extern char szMGRUser[MGR_PATH_SIZE];
extern char szMGRUserSig[MGR_PATH_SIZE];
extern char szDebugJobsState[MGR_PATH_SIZE];
extern char szMGREvents[MGR_PATH_SIZE];
extern char szMGRResetConfiguration[MGR_PATH_SIZE];
extern char szMGRStopScheduler[MGR_PATH_SIZE];
extern char szMGRStopBriskoClients[MGR_PATH_SIZE];
extern char szMGRResetRepository[MGR_PATH_SIZE];
extern char szMGRResetUsers[MGR_PATH_SIZE];
extern char szMGRResetAppliance[MGR_PATH_SIZE];
extern char szMGRRepLocations[MGR_PATH_SIZE];
extern char szMGRDoNotRunCleanUpExists[MGR_PATH_SIZE];
extern char szDoNotAddEventsToJavaContinuousLayout[MGR_PATH_SIZE];
extern char szMGRFilterContinuousEventsScript[MGR_PATH_SIZE];
extern char szMGRContinuousEventsInOutFile[MGR_PATH_SIZE];

// Forms every path from the data folder szFilesPath; a path that does not
// fit is logged and left empty.
void MGR_S_FormPaths(void);
