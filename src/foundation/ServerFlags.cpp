/*
 * Defines the server-wide flags and keeps one replaceable overflow reaction in an atomic pointer,
 * called through MGR_S_QueueOverflow.
 */
#include "foundation/ServerFlags.h"

#include <atomic>

Published<DWORD> MGR_flResetAppliance = 0;
Relaxed<DWORD> MGR_flStackDumped = 0;
DWORD MGR_dwMaxDumpsNumber = 5;
M_SEMAPHORE_HANDLE_def* MGR_hConfigurationFilesProtectionSemaphore = nullptr;

static std::atomic<MGR_QUEUE_OVERFLOW_def> MGR_pfnQueueOverflow{nullptr};

void MGR_S_RegisterQueueOverflow(MGR_QUEUE_OVERFLOW_def pfnReaction) { MGR_pfnQueueOverflow.store(pfnReaction); }

int MGR_S_QueueOverflow(void* pQueue, void* pMessage, int iKind) {
  // Loaded once, so the pointer tested is the pointer called.
  MGR_QUEUE_OVERFLOW_def fn = MGR_pfnQueueOverflow.load();
  return fn ? fn(pQueue, pMessage, iKind) : 0;
}
