/*
 * Builds the manager's file and flag-file paths from the data folder and keeps them in global
 * buffers that other code reads directly. Each path is composed in a local buffer, checked for
 * length and only then stored, so a global never receives a cut path. Start-up has to set
 * szFilesPath and call MGR_S_FormPaths before a path is used.
 */
#include "manager/MgrPaths.h"

#include "manager/MGR.h"
#include "foundation/EventLog.h"
#include "foundation/CrashDump.h"

#include <cstdio>
#include <cstring>

char szMGRConfSig[MGR_PATH_SIZE] = "";
char szMGRUser[MGR_PATH_SIZE] = "";
char szMGRUserSig[MGR_PATH_SIZE] = "";
char szDebugJobsState[MGR_PATH_SIZE] = "";
char szMGREvents[MGR_PATH_SIZE] = "";
char szMGRResetConfiguration[MGR_PATH_SIZE] = "";
char szMGRStopScheduler[MGR_PATH_SIZE] = "";
char szMGRStopBriskoClients[MGR_PATH_SIZE] = "";
char szMGRResetRepository[MGR_PATH_SIZE] = "";
char szMGRResetUsers[MGR_PATH_SIZE] = "";
char szMGRResetAppliance[MGR_PATH_SIZE] = "";
char szMGRRepLocations[MGR_PATH_SIZE] = "";
char szMGRDoNotRunCleanUpExists[MGR_PATH_SIZE] = "";
char szDoNotAddEventsToJavaContinuousLayout[MGR_PATH_SIZE] = "";
char szMGRFilterContinuousEventsScript[MGR_PATH_SIZE] = "";
char szMGRContinuousEventsInOutFile[MGR_PATH_SIZE] = "";

namespace {

// Other threads read the paths without a lock: a path is written only when
// it changes, so a second start-up over the same folder writes nothing.
void Store(char* out, const char* path) {
  // No size is checked here: the path comes from a local buffer of MGR_PATH_SIZE bytes, so every
  // target must be at least that large.
  if (strcmp(out, path) != 0) memcpy(out, path, strlen(path) + 1);
}

void Form(char* out, const char* folder, const char* name, int line) {
  char path[MGR_PATH_SIZE];
  int n = snprintf(path, sizeof path, "%s/%s", folder, name);
  // snprintf returns the length without the terminator, so a result equal to MGR_PATH_SIZE has
  // already lost a character.
  if (n < 0 || n >= MGR_PATH_SIZE) {
    path[0] = 0;
    EVENT_LOG_TRACE(14, MGR, "M_SnprintfWithCheck: Wrong value returned at File %s, Line %d\n", __FILE__, line);
  }
  Store(out, path);
}

// A name behind the data folder's last '/' ("server/NAME": the data folder
// ends in "server", so the result names a file in it).
void FormBesideFolder(char* out, const char* folder, const char* name, int line) {
  const char* slash = strrchr(folder, '/');
  // Keeps what stands before the last slash: for "/data/server" keep is 5, and
  // "server/DoNotRunCleanUp" gives "/data/server/DoNotRunCleanUp". The folder must not end in a
  // slash, or "server" would appear twice.
  size_t keep = slash ? static_cast<size_t>(slash - folder) : 0;
  char path[MGR_PATH_SIZE];
  int n = snprintf(path, sizeof path, "%.*s/%s", static_cast<int>(keep), folder, name);
  // A folder without a slash has no parent to build on, so it is handled like a path that is too
  // long.
  if (!slash || n < 0 || n >= MGR_PATH_SIZE) {
    path[0] = 0;
    EVENT_LOG_TRACE(14, MGR, "M_SnprintfWithCheck: Wrong value returned at File %s, Line %d\n", __FILE__, line);
  }
  Store(out, path);
}

}  // namespace

void MGR_S_FormPaths(void) {
  const char* f = szFilesPath;
  struct {
    char* out;
    const char* name;
  } const files[] = {
      {szMGRConf, "conf.txt"},
      {szMGRConfSig, "conf.txt.sig"},
      {szMGRUser, "users_enc.txt"},
      {szMGRUserSig, "users_enc.txt.sig"},
      {szMGRInprogress, "inprogress.txt"},
      {szDebugJobsState, "DebugJobsState.txt"},
      {szMGRHistory, "history.txt"},
      {szMGRState, "state.txt"},
      {szMGRKZVersionFile, "KZVersion.txt"},
      {szMGREvents, "events/"},
      {szMGRResetConfiguration, "reset_configuration.txt"},
      {szMGRStopScheduler, "stop_scheduler.txt"},
      {szMGRStopBriskoClients, "stop_BriskoClients.txt"},
      {szMGRResetRepository, "reset_repository.txt"},
      {szMGRResetUsers, "reset_users.txt"},
      {szMGRResetAppliance, "reset_appliance.txt"},
      {szMGRRepLocations, "Locations.ini"},
  };
  // All entries of the table share this line number in the log, so a failure there does not tell
  // which file it was.
  for (const auto& p : files) Form(p.out, f, p.name, __LINE__);
  FormBesideFolder(szMGRDoNotRunCleanUpExists, f, "server/DoNotRunCleanUp", __LINE__);
  FormBesideFolder(szDoNotAddEventsToJavaContinuousLayout, f, "server/DoNotAddEventsToJavaContinuousLayout", __LINE__);
  FormBesideFolder(szMGRFilterContinuousEventsScript, f, "server/FilterContinuousEventsScript.bat", __LINE__);
  FormBesideFolder(szMGRContinuousEventsInOutFile, f, "server/ContinuousEventsInOut.txt", __LINE__);
}
