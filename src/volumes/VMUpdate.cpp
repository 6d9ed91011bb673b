#include "volumes/VMUpdate.h"

#include "agents/VokAgent.h"
#include "service/EventLog.h"

#include <mutex>

Relaxed<DWORD> VM_flInUpdating = 0;
M_SEMAPHORE_HANDLE_def* VM_hInVMUpdateProtectionSemaphore = nullptr;
M_SEMAPHORE_HANDLE_def* VM_hDBProtectionSemaphore = nullptr;
std::atomic<DWORD> VM_flDataBaseIsValid{0};

static std::mutex g_suspendLock;
static DWORD g_dwSuspenders = 0;  // guarded by g_suspendLock

int VM_UPDATE_S_InitLocks(void) {
  if (!VM_hInVMUpdateProtectionSemaphore && !(VM_hInVMUpdateProtectionSemaphore = WIN_DebugSemaphoreCreate(1))) {
    EVENT_LOG_TRACE(18, VM_IF, "VM_S_Init: Can't create VM_hInVMUpdateProtectionSemaphore\n");
    return 0;
  }
  if (!VM_hDBProtectionSemaphore && !(VM_hDBProtectionSemaphore = WIN_DebugSemaphoreCreate(1))) {
    EVENT_LOG_TRACE(18, VM_IF, "VM_S_Init: Can't create VM_hDBProtectionSemaphore\n");
    return 0;
  }
  return 1;
}

void VM_S_SuspendUpdate(void) {
  if (!GEN_flInitializationStageCompleted || !VM_hInVMUpdateProtectionSemaphore) return;
  std::lock_guard<std::mutex> g(g_suspendLock);
  if (g_dwSuspenders++ == 0) M_SemaphoreTake(VM_hInVMUpdateProtectionSemaphore);
}

void VM_S_ResumeUpdate(void) {
  if (!GEN_flInitializationStageCompleted || !VM_hInVMUpdateProtectionSemaphore) return;
  std::lock_guard<std::mutex> g(g_suspendLock);
  if (g_dwSuspenders && --g_dwSuspenders == 0) M_SemaphoreGive(VM_hInVMUpdateProtectionSemaphore);
}
