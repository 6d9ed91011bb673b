// What the volume manager's update asks of the manager's volume groups and
// redundant configuration files after a rebuild. Minimal until the manager's
// own subsystem lands: nothing to check, nothing to spread.
#pragma once

// Operations
// Checks the volume groups against the volumes the agents report; 1.
int MGR_S_CheckClassesListWithAgentVolumes(void);
// Spreads the redundant copies of the configuration files to the locations; 1.
int MGR_S_RedundentConfigurationFiles(int iFlag);
