#include "volumes/VMUpdate.h"

Relaxed<DWORD> VM_flInUpdating = 0;
