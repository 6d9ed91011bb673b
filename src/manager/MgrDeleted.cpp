/*
 * Maintains a persistent list of deleted policy IDs in the state file. The single-title check and
 * the whole-list walk both go through the function that records one ID, so each ID is written,
 * closed and refreshed on its own. Reading and clearing open the file separately. The
 * configuration-files semaphore covers each of these file operations, and an early exit has to
 * close the handle and give the semaphore back before it returns.
 */
#include "manager/MgrDeleted.h"

#include "manager/MGR.h"
#include "manager/MgrConfLists.h"
#include "service/Conf.h"
#include "foundation/EventLog.h"
#include "service/State.h"

#include <cstdio>

namespace {

// The caller must already hold the configuration-files semaphore and has to close the returned
// handle; -1 means that nothing was opened.
int OpenState() { return CONF_S_OpenFile(szMGRState, CONF_OPEN_ALWAYS, 1); }

}  // namespace

// A result of 0 does not prove that the ID is missing: if only the final refresh fails, the entry
// is already in the file.
int MGR_S_AddIDToDeletedActionItemSectionInStateFile(INT iActionItemID) {
  M_SemaphoreTake(MGR_hConfigurationFilesProtectionSemaphore);
  int h = OpenState();
  if (h == -1) {
    EVENT_LOG_TRACE(14, MGR, "MGR_S_AddIDToDeletedActionItemSectionInStateFile: Sorry, can't CONF_S_OpenFile \n");
    M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
    return 0;
  }
  char entry[MGR_DELETED_ENTRY_SIZE];
  // ID 12 gives "ACTION_ITEM12", the form that the array reader parses back.
  snprintf(entry, sizeof entry, "ACTION_ITEM%d", iActionItemID);
  if (CONF_S_WriteToList(h, MGR_DELETED_TITLE, MGR_DELETED_LIST, entry) != 1) {
    EVENT_LOG_TRACE(14, MGR, "MGR_S_AddIDToDeletedActionItemSectionInStateFile: Sorry, can't CONF_S_WriteToList \n");
    CONF_S_CloseFile(h);
    M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
    return 0;
  }
  CONF_S_CloseFile(h);
  // A failure here is only logged; the ID stays recorded and the refresh below still decides the
  // result.
  if (!STATE_S_ChainStatisticsRemoveChain(static_cast<DWORD>(iActionItemID), 0xFFFFFFFFu, 0))
    EVENT_LOG_TRACE(14, MGR,
                    "MGR_S_AddIDToDeletedActionItemSectionInStateFile: Failed at STATE_S_ChainStatisticsRemoveAllChains "
                    "for Action Id 0x%x\n",
                    static_cast<DWORD>(iActionItemID));
  int r = MGR_S_RedundantConfigurationFile(szMGRState, 1);
  if (!r)
    EVENT_LOG_TRACE(14, MGR,
                    "MGR_S_AddIDToDeletedActionItemSectionInStateFile: Sorry, can't MGR_S_RedundantConfigurationFile on "
                    "state file \n");
  M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
  return r;
}

// When the array is too small it keeps what fitted: with capacity 2 and three entries, two IDs are
// stored, *pdwCount is 2 and the result is 0.
int MGR_S_CreateArrayOfDeletedActionItemIDsFromStateFile(INT* piArray, DWORD dwCapacity, DWORD* pdwCount) {
  if (!piArray || !pdwCount) {
    EVENT_LOG_TRACE(14, MGR, "MGR_RemoveIDFromDeletedActionItemSectionInStateFile: NULL Input\n");
    return 0;
  }
  *pdwCount = 0;
  M_SemaphoreTake(MGR_hConfigurationFilesProtectionSemaphore);
  int h = OpenState();
  if (h == -1) {
    EVENT_LOG_TRACE(14, MGR, "MGR_RemoveIDFromDeletedActionItemSectionInStateFile: Sorry, can't CONF_S_OpenFile \n");
    M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
    return 0;
  }
  char entry[MGR_DELETED_ENTRY_SIZE];
  // The length goes in as the buffer size by address, so it is set again before each further read.
  DWORD len = sizeof entry;
  int32_t cursor = CONF_S_ReadFirstInList(h, MGR_DELETED_TITLE, MGR_DELETED_LIST, entry, &len);
  while (cursor && entry[0]) {
    if (*pdwCount >= dwCapacity) {
      CONF_S_CloseFile(h);
      M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
      EVENT_LOG_TRACE(14, MGR,
                      "MGR_RemoveIDFromDeletedActionItemSectionInStateFile: Out of space in array, exceeded %d elements \n",
                      static_cast<int>(dwCapacity));
      return 0;
    }
    // The extra %c catches trailing text: "ACTION_ITEM12" converts one field and is stored,
    // "ACTION_ITEM12x" converts two and is logged and skipped without failing the read.
    int id = 0;
    char tail = 0;
    if (sscanf(entry, "ACTION_ITEM%d%c", &id, &tail) == 1)
      piArray[(*pdwCount)++] = id;
    else
      EVENT_LOG_TRACE(14, MGR, "MGR_RemoveIDFromDeletedActionItemSectionInStateFile: Bad format for deleted Action Item: %s\n",
                      entry);
    len = sizeof entry;
    cursor = CONF_S_ReadNextInList(h, cursor, entry, &len);
  }
  int r = CONF_S_CloseFile(h) == 1 ? 1 : 0;
  M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
  return r;
}

int MGR_S_RemoveAllIDsFromDeletedActionItemSectionInStateFile(void) {
  M_SemaphoreTake(MGR_hConfigurationFilesProtectionSemaphore);
  const char* failed = nullptr;
  int h = OpenState();
  if (h == -1) {
    failed = "Cannot open configuration file";
  } else if (CONF_S_RemoveTitle(h, MGR_DELETED_TITLE) != 1) {
    failed = " Can't CONF_S_RemoveTitle";
  } else {
    int closed = CONF_S_CloseFile(h);
    // Marks the handle as closed, so the common exit below does not close it a second time.
    h = -1;
    if (closed != 1)
      failed = "Can't CONF_S_CloseFile (2)";
    else if (!MGR_S_RedundantConfigurationFile(szMGRState, 1))
      failed = "Can't MGR_S_RedundantConfigurationFile on state file";
  }
  if (failed) EVENT_LOG_TRACE(14, MGR, "MGR_S_RemoveAllIDsFromDeletedActionItemSectionInStateFile: %s\n", failed);
  if (h != -1 && CONF_S_CloseFile(h) != 1)
    EVENT_LOG_TRACE(14, MGR, "MGR_S_RemoveAllIDsFromDeletedActionItemSectionInStateFile: Sorry, can't close configuration file \n");
  M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
  return failed ? 0 : 1;
}

// A failed title check returns 0, while a successful one that leaves the ID at -1 has nothing to
// record and returns 1.
int MGR_S_CheckIfTitleIsActionItemAndAddToStateFile(const char* pszTitle) {
  int id = -1;
  if (!CONF_S_CheckIfTitleIsActionItem(pszTitle, &id)) return 0;
  if (id == -1) return 1;
  if (MGR_S_AddIDToDeletedActionItemSectionInStateFile(id)) return 1;
  EVENT_LOG_TRACE(14, MGR,
                  "MGR_S_CheckIfTitleIsActionItemAndAddToStateFile: MGR_S_AddIDToDeletedActionItemSectionInStateFile "
                  "failed for action item id: [%d]\n",
                  id);
  return 0;
}

// An empty list gives 1. On a failure the IDs recorded before it stay in the file. No lock for the
// policy list is taken here, so the list must not change during the walk.
int MGR_S_AddAllActionItemsToStateFile(void) {
  for (LIST_ENTRY* e = MGR_sActionItemsList.Flink; e != &MGR_sActionItemsList; e = e->Flink) {
    INT id = CONTAINING_RECORD(e, MGR_ACTION_ITEM_def, sLink)->iID;
    if (!MGR_S_AddIDToDeletedActionItemSectionInStateFile(id)) {
      EVENT_LOG_TRACE(14, MGR,
                      "MGR_S_AddAllActionItemsToStateFile: MGR_S_AddIDToDeletedActionItemSectionInStateFile failed for "
                      "action item id: [%d]\n",
                      id);
      return 0;
    }
  }
  return 1;
}
