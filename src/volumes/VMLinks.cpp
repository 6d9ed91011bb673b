#include "volumes/VMLinks.h"

// Minimal start-up of the GUID-partition-table and logical-volume readers,
// replaced by the readers' own.
__attribute__((weak)) int EFI_S_Init(void) { return 1; }
__attribute__((weak)) int LVM_S_Init(void) { return 1; }
