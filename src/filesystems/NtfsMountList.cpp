#include "filesystems/NtfsMountList.h"

__attribute__((weak)) int NTFS_BuildMountListInAllVolume(DWORD) { return 1; }

int NTFSBuildMountList(FS_VOLUME_INFO_def*) { return 1; }
