#include "repository/ReplibMountPoints.h"

std::atomic<DWORD> REP_MGR_KZRepNoDisks{0};

__attribute__((weak)) int REPLIB_LISTMGR_S_UpdateRepositoryMountPointsList(int) { return 1; }
__attribute__((weak)) int REPLIB_LISTMGR_S_SanityCheck(void) { return 1; }
