#include "filesystems/NtfsMountList.h"

__attribute__((weak)) int NTFS_BuildMountListInAllVolume(DWORD) { return 1; }
