// STAND-IN for the agent queries of the administrative reports, which are
// not built yet: the least of them that the agents information file needs,
// read from the agent registry. The reports replace this file.
#include "agents/AgiQueries.h"

#include "agents/AGI.h"
#include "foundation/DebugSemaphore.h"

#include <cstdio>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex g_indexLock;
std::vector<DWORD> g_index;  // agent IDs by index

// Runs f on the agent at the index under the registry lock; false when there is none.
template <class F>
bool WithAgent(int iIndex, F f) {
  DWORD id = 0;
  {
    std::lock_guard<std::mutex> g(g_indexLock);
    if (iIndex < 0 || static_cast<size_t>(iIndex) >= g_index.size()) return false;
    id = g_index[static_cast<size_t>(iIndex)];
  }
  if (!AGI_hProtectionSemaphore) return false;
  M_SemaphoreTake(AGI_hProtectionSemaphore);
  AGI_AGENT_INFORMATION_def* a = AGI_GetAgentInformationByID(id);
  const bool ok = a && f(a);
  M_SemaphoreGive(AGI_hProtectionSemaphore);
  return ok;
}

int CopyOut(const std::string& text, char* pszOut, DWORD* pdwSize) {
  if (!pszOut || !pdwSize || text.size() >= *pdwSize) return 0;
  memcpy(pszOut, text.c_str(), text.size() + 1);
  *pdwSize = static_cast<DWORD>(text.size());
  return 1;
}

std::vector<std::string> VolumeNames(AGI_AGENT_INFORMATION_def* a) {
  std::vector<std::string> names;
  for (LIST_ENTRY* e = a->sKnownVolumes.Flink; e != &a->sKnownVolumes; e = e->Flink)
    names.emplace_back(CONTAINING_RECORD(e, AGI_AGENT_KNOWN_VOLUME, sListEntry)->szName);
  return names;
}

}  // namespace

int AGI_S_GetNumberOfAgents(void) {
  std::vector<DWORD> ids;
  if (AGI_hProtectionSemaphore) {
    M_SemaphoreTake(AGI_hProtectionSemaphore);
    for (LIST_ENTRY* e = AGI_sAgentInformationList.Flink; e && e != &AGI_sAgentInformationList; e = e->Flink)
      ids.push_back(CONTAINING_RECORD(e, AGI_AGENT_INFORMATION_def, sListEntry)->dwAgentID);
    M_SemaphoreGive(AGI_hProtectionSemaphore);
  }
  std::sort(ids.begin(), ids.end());
  std::lock_guard<std::mutex> g(g_indexLock);
  g_index = ids;
  return static_cast<int>(g_index.size());
}

int AGI_S_IsAllAgentInformationValid(int iIndex) {
  return WithAgent(iIndex, [](AGI_AGENT_INFORMATION_def* a) { return a->sValidInformationFlags.flAllInformationValid == 1; });
}

int AGI_S_IsAgentVersionProblem(int iIndex) {
  return WithAgent(iIndex, [](AGI_AGENT_INFORMATION_def* a) { return a->flVersionProblem != 0; });
}

int AGI_S_GetAgentLogicName(int iIndex, char* pszOut, DWORD* pdwSize) {
  return WithAgent(iIndex, [&](AGI_AGENT_INFORMATION_def* a) { return CopyOut(a->szLogicName, pszOut, pdwSize) == 1; });
}

int AGI_S_GetAgentOSName(int iIndex, char* pszOut, DWORD* pdwSize) {
  return WithAgent(iIndex, [&](AGI_AGENT_INFORMATION_def* a) { return CopyOut(a->szOSName, pszOut, pdwSize) == 1; });
}

int AGI_S_GetAgentVolumesCount(int iIndex) {
  int n = 0;
  WithAgent(iIndex, [&](AGI_AGENT_INFORMATION_def* a) {
    n = static_cast<int>(VolumeNames(a).size());
    return true;
  });
  return n;
}

int AGI_S_GetAgentVolumeName(int iIndex, int iVolume, char* pszOut, DWORD* pdwSize) {
  return WithAgent(iIndex, [&](AGI_AGENT_INFORMATION_def* a) {
    const std::vector<std::string> names = VolumeNames(a);
    return iVolume >= 0 && static_cast<size_t>(iVolume) < names.size() &&
           CopyOut(names[static_cast<size_t>(iVolume)], pszOut, pdwSize) == 1;
  });
}

int AGI_S_GetAgentDatabaseVolumes(int iIndex, int iKind, DWORD dwIdentifier, char* pszOut, DWORD* pdwSize) {
  char tag[48];
  snprintf(tag, sizeof tag, ",DB_%d_%x", iKind, static_cast<unsigned>(dwIdentifier));
  return WithAgent(iIndex, [&](AGI_AGENT_INFORMATION_def* a) {
    std::string text;
    for (const std::string& name : VolumeNames(a)) {
      const size_t at = name.find(tag);
      // The tag whole: not followed by more hexadecimal digits.
      if (at != std::string::npos && !isxdigit(static_cast<unsigned char>(name[at + strlen(tag)])))
        text += name + ";";
    }
    return CopyOut(text, pszOut, pdwSize) == 1;
  });
}
