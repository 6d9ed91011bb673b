/*
 * Resolves the volume texts of the manager's classes to signatures and checks them against the
 * volumes the agents report. The leading words of a text pick the way: a hexadecimal number in the
 * text, a label among the server's volumes, or a mount point among an agent's known volumes. The
 * update stores the results in the class list; the check relies on those stored signatures and
 * leaves the first conflict in szMGRConfigMismatch for the getter to copy.
 */
#include "manager/MgrClasses.h"

#include "admin/UpdateStatus.h"
#include "agents/AGI.h"
#include "manager/MGR.h"
#include "foundation/EventLog.h"
#include "volumes/FS.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

char szMGRConfigMismatch[MGR_CONFIG_MISMATCH_SIZE] = "";

DWORD MGR_GetSignatureForVolume(const char* pszVolume) {
  if (!pszVolume) return 0;
  if (strncmp(pszVolume, "Mount point", 11) == 0) return MGR_GetSignatureForMountPoint(pszVolume);
  if (strncmp(pszVolume, "Signature", 9) == 0) {
    unsigned int sig = 0;
    if (sscanf(pszVolume + 9, "%x", &sig) != 1) sig = 0;
    // A missing or zero number still resolves for these three places: "Signature on vault" gives
    // MGR_TARGET_SIGNATURE, while "Signature 1a2b on vault" keeps 0x1a2b.
    if (sig == 0 && (strstr(pszVolume, "on vault") || strstr(pszVolume, "on share") || strstr(pszVolume, "on local")))
      return MGR_TARGET_SIGNATURE;
    return sig;
  }
  // The test of character 5 keeps the step to character 6 inside the string: "Label" alone is
  // refused, "Label " yields an empty label.
  if (strncmp(pszVolume, "Label", 5) == 0 && pszVolume[5]) {
    // The first of the server's volumes, bound to the volume database, whose
    // label the file-system reader read as the text after "Label ".
    const char* label = pszVolume + 6;
    DWORD sig = 0;
    if (!hFSVolumeSemaphore) return 0;
    M_SemaphoreTake(hFSVolumeSemaphore);
    // A matching volume whose signature is 0 does not end the search.
    for (FS_VOLUME_INFO_def* r = FS_FirstVolumeInfo(); r && !sig; r = FS_NextVolumeInfo(r))
      if (Ld(r->flValid) && Ld(r->psVMDBVolume) && strcmp(r->szLogicalName, label) == 0) sig = r->dwVolumeSignature;
    M_SemaphoreGive(hFSVolumeSemaphore);
    return sig;
  }
  return 0;
}

int MGR_S_UpdateVolumesSignaturessInClasses(int iLock) {
  // Before the manager's start-up (an agent reporting its volumes) there is
  // no list to resolve.
  if (iLock && !MGR_hJobQueuesProtectionSemaphore) return 1;
  if (iLock) M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  // Before the manager's start-up the list is not made yet: nothing to resolve.
  for (LIST_ENTRY* ce = MGR_sClassesList.Flink; ce && ce != &MGR_sClassesList; ce = ce->Flink) {
    auto* c = CONTAINING_RECORD(ce, MGR_CLASS, sLink);
    for (LIST_ENTRY* ve = c->sVolumes.Flink; ve != &c->sVolumes; ve = ve->Flink) {
      auto* v = CONTAINING_RECORD(ve, MGR_CLASS_VOLUME, sLink);
      // Zero marks an unresolved volume, so each call tries it again, while a signature once found
      // is kept.
      if (v->dwSignature == 0) v->dwSignature = MGR_GetSignatureForVolume(v->szVolume);
    }
  }
  if (iLock) M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  return 1;
}

int MGR_S_GetMGRConfigMismatchString(char* pszBuffer) {
  if (!pszBuffer) return 0;
  // The whole array is copied whatever the text's length, so the buffer needs
  // MGR_CONFIG_MISMATCH_SIZE bytes.
  memcpy(pszBuffer, szMGRConfigMismatch, sizeof szMGRConfigMismatch);
  return 1;
}

namespace {

constexpr DWORD kAgentCheckWaitMs = 1000;

// Whether the agent reports a volume that matches the letter or the
// signature but not both (an agent that is not registered, or no volume
// matching either, is no conflict).
bool AgentVolumeConflicts(const char* pszAgent, DWORD dwSignature, const char* pszLetter) {
  return AGI_S_CheckVolumeExistInAgent(pszAgent, dwSignature, pszLetter) == 0;
}

}  // namespace

// In "Mount point D:\data srv1" the agent is what follows the last blank, srv1, and the name
// starts at character 12. The name still runs on into the agent, hence the comparison over the
// known name's length only. "Mount point srv1" has no name part and gives 0.
DWORD MGR_GetSignatureForMountPoint(const char* pszVolume) {
  if (!pszVolume || strlen(pszVolume) <= strlen("Mount point")) return 0;
  const char* name = pszVolume + strlen("Mount point") + 1;
  const char* last = strrchr(pszVolume, ' ');
  if (!last || last < name) return 0;
  const char* agentName = last + 1;
  for (LIST_ENTRY* e = AGI_sAgentInformationList.Flink; e && e != &AGI_sAgentInformationList; e = e->Flink) {
    auto* a = CONTAINING_RECORD(e, AGI_AGENT_INFORMATION_def, sListEntry);
    if (strcasecmp(a->szLogicName, agentName) != 0) continue;
    for (LIST_ENTRY* v = a->sKnownVolumes.Flink; v != &a->sKnownVolumes; v = v->Flink) {
      auto* known = CONTAINING_RECORD(v, AGI_AGENT_KNOWN_VOLUME, sListEntry);
      if (known->szName[0] && strncasecmp(name, known->szName, strlen(known->szName)) == 0) return known->dwSignature;
    }
    return 0;
  }
  return 0;
}

// Takes the agent lock, when there is one, before the configuration-files lock. A return of 0
// means a conflict or a lock not had in time; in the second case the earlier mismatch text and
// update status stay as they were.
int MGR_S_CheckClassesListWithAgentVolumes(void) {
  if (!MGR_hConfigurationFilesProtectionSemaphore) return 0;
  if (AGI_hProtectionSemaphore && !M_SemaphoreTakeWithTimeout(AGI_hProtectionSemaphore, kAgentCheckWaitMs)) return 0;
  if (!M_SemaphoreTakeWithTimeout(MGR_hConfigurationFilesProtectionSemaphore, kAgentCheckWaitMs)) {
    if (AGI_hProtectionSemaphore) M_SemaphoreGive(AGI_hProtectionSemaphore);
    return 0;
  }
  szMGRConfigMismatch[0] = 0;
  for (LIST_ENTRY* ce = MGR_sClassesList.Flink; ce != &MGR_sClassesList; ce = ce->Flink) {
    auto* c = CONTAINING_RECORD(ce, MGR_CLASS, sLink);
    for (LIST_ENTRY* ve = c->sVolumes.Flink; ve != &c->sVolumes; ve = ve->Flink) {
      auto* v = CONTAINING_RECORD(ve, MGR_CLASS_VOLUME, sLink);
      unsigned int sig = 0;
      char agent[MGR_VOLUME_TEXT_SIZE + 1] = "";
      char letter[MGR_VOLUME_TEXT_SIZE + 1] = "";
      if (sscanf(v->szVolume, "Signature %x on %255s VolLetter %255[^\r\n]", &sig, agent, letter) != 3) continue;
      if (strcasecmp(agent, "SAN_Layout") == 0) continue;
      // The stored signature is compared; the one parsed from the text only goes into the mismatch
      // string.
      if (!AgentVolumeConflicts(agent, v->dwSignature, letter)) continue;
      snprintf(szMGRConfigMismatch, sizeof szMGRConfigMismatch, "%s|%s|%x", agent, letter, sig);
      SetUpdateStatus(MGR_UPDATE_CATEGORY_CONFIG_MISMATCH, 1);
      M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
      if (AGI_hProtectionSemaphore) M_SemaphoreGive(AGI_hProtectionSemaphore);
      return 0;
    }
  }
  SetUpdateStatus(MGR_UPDATE_CATEGORY_CONFIG_MISMATCH, 0);
  M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
  if (AGI_hProtectionSemaphore) M_SemaphoreGive(AGI_hProtectionSemaphore);
  return 1;
}
