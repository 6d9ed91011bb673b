/*
 * Weak defaults that report success; a strong definition linked in replaces them.
 */
#include "manager/MgrVolumeGroups.h"

__attribute__((weak)) int MGR_S_CheckClassesListWithAgentVolumes(void) { return 1; }
__attribute__((weak)) int MGR_S_RedundentConfigurationFiles(int) { return 1; }
