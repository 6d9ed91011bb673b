/*
 * Answers two questions about volumes by walking the agents' known-volume lists, between taking
 * the registry's list and giving it back; a null list was never taken, so that path returns at
 * once.
 */
#include "agents/AgiVolumes.h"

#include "agents/AGI.h"
#include "foundation/RelaxedCounter.h"

#include <strings.h>

int AGI_S_VolumeIsOnline(DWORD dwVolumeSignature) {
  LIST_ENTRY* list = AGI_S_GetAGI_sAgentInformationList();
  if (!list) return 0;
  int found = 0;
  for (LIST_ENTRY* e = list->Flink; e != list && !found; e = e->Flink) {
    AGI_AGENT_INFORMATION_def* a = CONTAINING_RECORD(e, AGI_AGENT_INFORMATION_def, sListEntry);
    if (!Ld(a->flConnected) || !Ld(a->sValidInformationFlags.flAllInformationValid)) continue;
    for (LIST_ENTRY* v = a->sKnownVolumes.Flink; v != &a->sKnownVolumes; v = v->Flink)
      if (CONTAINING_RECORD(v, AGI_AGENT_KNOWN_VOLUME, sListEntry)->dwSignature == dwVolumeSignature) {
        // The break leaves only the inner loop; found ends the outer one, so the list is still
        // given back below.
        found = 1;
        break;
      }
  }
  AGI_S_ReturnAGI_sAgentInformationList();
  return found;
}

// Does not test the connected or valid flags, so a disconnected agent's volume can still match; an
// unknown agent, a null path and no match all give 0.
DWORD AGI_S_VolumeSignatureFromAgentIDAndPath(DWORD dwAgentID, const char* pszVolumePath) {
  if (!pszVolumePath) return 0;
  LIST_ENTRY* list = AGI_S_GetAGI_sAgentInformationList();
  if (!list) return 0;
  DWORD signature = 0;
  AGI_AGENT_INFORMATION_def* a = AGI_GetAgentInformationByID(dwAgentID);
  if (a)
    for (LIST_ENTRY* v = a->sKnownVolumes.Flink; v != &a->sKnownVolumes; v = v->Flink) {
      const AGI_AGENT_KNOWN_VOLUME* k = CONTAINING_RECORD(v, AGI_AGENT_KNOWN_VOLUME, sListEntry);
      if (strcasecmp(k->szName, pszVolumePath) == 0) {
        signature = k->dwSignature;
        break;
      }
    }
  AGI_S_ReturnAGI_sAgentInformationList();
  return signature;
}
