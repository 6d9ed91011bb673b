#include "volumes/VMUpdate.h"

volatile DWORD VM_flInUpdating = 0;
