#include "manager/MGR.h"

volatile DWORD MGR_flResetAppliance = 0;
volatile DWORD MGR_flStackDumped = 0;
DWORD MGR_dwMaxDumpsNumber = 5;
volatile DWORD MGR_flCleanUpProcessActive = 0;
M_SEMAPHORE_HANDLE_def* MGR_hConfigurationFilesProtectionSemaphore = nullptr;
