// The agents information file "BriskoClients.txt" in the data folder: every
// agent the server knows with its name, operating system, volumes and
// database volumes, and the agents the link refuses. The administrative
// client reads it afterwards through the file-transfer commands.
#include "admin/KzCli.h"
#include "admin/KzCliFamilies.h"

#include "agents/AgiQueries.h"
#include "agents/VokAgent.h"
#include "platform/mlFileFunctions.h"
#include "service/Conf.h"
#include "foundation/EventLog.h"

#include <cstdio>
#include <cstring>
#include <string>

// Plain text without a slash, because the path is built by joining the adjacent literals "/" and
// this name at compile time.
#define AGI_FILE_NAME "BriskoClients.txt"
// Shared by the name, title and volume buffers here; a call that fills one gets its size through a
// variable set just before it.
#define AGI_TEXT_SIZE 2000u

// These six strings are section and key names inside the written file, so a reader of the file
// depends on their exact spelling.
static const char kClients[] = "Brisko Clients information";
static const char kClientsCounter[] = "Brisko Clients counter";
static const char kClientsList[] = "Brisko Clients list";
static const char kDatabases[] = "Databases information";
static const char kDatabasesCounter[] = "Databases counter";
static const char kDatabasesList[] = "Databases list";

// Writes one database volume's section; false when a write fails.
static bool AGI_WriteDatabase(int h, int iAgent, const char* pszVolume, const char* pszAgentTitle) {
  // A volume counts as a database only if its name holds ",DB_", a decimal kind, an underscore and
  // a hexadecimal identifier. "X,DB_2_1f" gives kind 2 and identifier 31. Any other name is an
  // ordinary volume and returns true, so the caller carries on.
  int kind = 0;
  unsigned identifier = 0;
  const char* tag = strstr(pszVolume, ",DB_");
  if (!tag || sscanf(tag, ",DB_%d_%x", &kind, &identifier) != 2) return true;
  char value[AGI_TEXT_SIZE];
  DWORD len = sizeof value;
  int number = 0;
  // The counter kept in the file is the number of the last database written, not a total. With no
  // counter yet the number is 0; a stored "0" gives 1, so three databases leave "2". Numbering
  // runs on across agents, since the value is read back from the file each time.
  if (CONF_S_ReadString(h, kDatabases, kDatabasesCounter, value, &len)) number = atoi(value) + 1;
  snprintf(value, sizeof value, "%d", number);
  if (!CONF_S_WriteString(h, kDatabases, kDatabasesCounter, value)) {
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_CreateComputersInfoFile: Unable to update databases counter \n");
    return false;
  }
  char title[AGI_TEXT_SIZE];
  // The agent's title is part of the section name, so the same volume name on two agents gets two
  // sections. A title that does not fit is logged and still used in its cut form.
  if (snprintf(title, sizeof title, "%s_%s", pszVolume, pszAgentTitle) >= static_cast<int>(sizeof title))
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_CreateComputersInfoFile: the title of volume %s is cut\n", pszVolume);
  char volumes[AGI_TEXT_SIZE] = {};
  DWORD size = sizeof volumes;
  // A failed query does not stop the record: the volume list is written as an empty string.
  if (!AGI_S_GetAgentDatabaseVolumes(iAgent, kind, identifier, volumes, &size)) volumes[0] = 0;
  // value still holds the number just stored in the counter, so it becomes this section's
  // "Database ID".
  if (!CONF_S_WriteToList(h, kDatabases, kDatabasesList, title) ||
      !CONF_S_WriteString(h, title, "Database ID", value) || !CONF_S_WriteString(h, title, "Database Name", pszVolume) ||
      !CONF_S_WriteString(h, title, "Database Volumes", volumes)) {
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_CreateComputersInfoFile: Unable to update database record \n");
    return false;
  }
  return true;
}

// Writes the agent's section; false when a write fails.
static bool AGI_WriteAgent(int h, int iAgent) {
  // Three cases follow from this: a complete agent gets its details and volumes, an incomplete one
  // with a version problem gets its details only, and any other incomplete agent is skipped.
  const bool complete = AGI_S_IsAllAgentInformationValid(iAgent) != 0;
  if (!complete && !AGI_S_AgentHasVersionProblem(iAgent)) {
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_CreateComputersInfoFile: Not all Brisko Client index [%d] information is valid\n",
                    iAgent);
    // True here means skipped, not written; false is kept for failed writes, because it ends the
    // caller's loop over the agents.
    return true;
  }
  char name[AGI_TEXT_SIZE], os[AGI_TEXT_SIZE];
  DWORD size = sizeof name;
  if (!AGI_S_GetAgentLogicName(iAgent, name, &size)) {
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_CreateComputersInfoFile: Unable to get name of Brisko Client [%d]\n", iAgent);
    return true;
  }
  size = sizeof os;
  if (!AGI_S_GetAgentOSName(iAgent, os, &size)) {
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_CreateComputersInfoFile: Unable to get OS name of Brisko Client [%d]\n", iAgent);
    return true;
  }
  char title[64], number[16];
  // The index is padded to at least three digits: 7 gives "BriskoClient-007" and 1234 gives
  // "BriskoClient-1234". The same title names the section, the list entry and the suffix of
  // database titles.
  snprintf(title, sizeof title, "BriskoClient-%.3d", iAgent);
  snprintf(number, sizeof number, "%d", iAgent);
  // All five writes run while this array is being initialised, in the order listed, so an early
  // failure does not hold back the later ones. The loop below then logs the first failure only.
  const struct {
    bool ok;
    const char* text;
  } steps[] = {
      {CONF_S_WriteString(h, title, "Brisko Client ID", number) != 0, "Unable to update Brisko Client ID"},
      {CONF_S_WriteString(h, kClients, kClientsCounter, number) != 0, "Unable to update Brisko Clients counter"},
      {CONF_S_WriteToList(h, kClients, kClientsList, title) != 0, "Unable to update Brisko Clients list"},
      {CONF_S_WriteString(h, title, "Brisko Client Name", name) != 0, "Unable to update Brisko Client Name"},
      {CONF_S_WriteString(h, title, "Brisko Client OS Name", os) != 0, "Unable to update Brisko Client OS Name"},
  };
  for (const auto& s : steps)
    if (!s.ok) {
      EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_CreateComputersInfoFile: %s \n", s.text);
      return false;
    }
  if (!complete) return true;
  // Volumes are listed from the highest index down to 0; a count of 0 skips the loop.
  for (int v = AGI_S_GetAgentVolumesCount(iAgent) - 1; v >= 0; --v) {
    char volume[AGI_TEXT_SIZE];
    size = sizeof volume;
    if (!AGI_S_GetAgentVolumeName(iAgent, v, volume, &size)) {
      EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_CreateComputersInfoFile: Unable to get volume name of Brisko Client \n");
      // An unreadable volume name costs only that volume, whereas a failed write gives up the
      // whole file.
      continue;
    }
    if (!CONF_S_WriteToList(h, title, "Brisko Client Volumes", volume)) {
      EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_CreateComputersInfoFile: Unable to update Brisko Client Volumes \n");
      return false;
    }
    if (!AGI_WriteDatabase(h, iAgent, volume, title)) return false;
  }
  return true;
}

// Returns 1 when every write succeeded and 0 otherwise. Skipped agents do not count as failures,
// and a file left by a failed run is not deleted.
int AGI_S_CreateComputersInfoFile(void) {
  char data[MAX_PATH * 2];
  EVENT_LOG_S_GetFilesPath(data, sizeof data);
  const std::string path = std::string(data) + "/" AGI_FILE_NAME;
  // Started empty on every run.
  FILE* f = ml_fopen(path.c_str(), "wb");
  if (f) fclose(f);
  // The open mode expects an existing file, so the fopen above must create it first. If that
  // failed, h becomes -1 and both failures share one exit.
  const int h = f ? CONF_S_OpenFile(path.c_str(), CONF_OPEN_EXISTING, 0) : -1;
  if (h < 0) {
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_CreateComputersInfoFile: Failed opening %s file\n", path.c_str());
    return 0;
  }
  // Gives the counter a value even if no agent is written. Each agent then overwrites it with its
  // own index, so "0" stands both for no agent and for agent 0 alone.
  bool ok = CONF_S_WriteString(h, kClients, kClientsCounter, "0") != 0;
  const int agents = ok ? AGI_S_GetNumberOfAgents() : 0;
  for (int i = 0; ok && i < agents; ++i) ok = AGI_WriteAgent(h, i);
  if (ok) {
    char denied[AGI_TEXT_SIZE] = {};
    DWORD len = sizeof denied;
    // The section appears only when there is text to put in it; a failed query or an empty list
    // leaves it out and the run still succeeds.
    if (VOK_AGENT_S_PrintAlldeniedAgent(denied, &len) && denied[0] &&
        !CONF_S_WriteString(h, "Denied Brisko Clients", "Names and IPs", denied)) {
      EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_CreateComputersInfoFile: Unable to create denied list record\n");
      ok = false;
    }
  }
  // Reached after failed writes too, so an opened handle is closed on every path.
  CONF_S_CloseFile(h);
  return ok ? 1 : 0;
}

// The outcome goes back in iInteger; the handler itself returns 1 even when the file could not be
// written.
static int KZCLI_CreateComputersInfoFileCommand(KZCLI_EXEC_def* e) {
  e->iInteger = AGI_S_CreateComputersInfoFile();
  return 1;
}

int KZCLI_S_RegisterAgentsFileCommands(void) {
  return KZCLI_S_SetCommandHandler(0x1120, KZCLI_CreateComputersInfoFileCommand, KZCLI_CLASS_CONFIG, 0);
}
