// Volume signatures of the volume groups and the check of the groups against
// the volumes the agents report.
#pragma once

#include "manager/MgrConfLists.h"
#include "platform/WinTypes.h"

// Operations
// The signature of a volume text, 0 when it cannot be resolved:
//  "Signature %x on AGENT VolLetter X" gives the number (0 with "on vault",
//  "on share" or "on local" gives MGR_TARGET_SIGNATURE, a target);
//  "Mount point NAME ... AGENT" gives the signature the agent reports for the
//  volume named NAME; "Label NAME" and any other text give 0.
DWORD MGR_GetSignatureForVolume(const char* pszVolume);
// The "Mount point" form through the agent registry.
DWORD MGR_GetSignatureForMountPoint(const char* pszVolume);
// Resolves every volume whose signature is 0; with a nonzero flag under the
// job-queues lock (1 at once while the manager has not started). The caller
// holds the agent registry's lock, which the mount-point form reads. 1.
int MGR_S_UpdateVolumesSignaturessInClasses(int iFlag);
// 1 when every agent volume of every group is known to its agent; 0 on the
// first that is not (szMGRConfigMismatch gets "%s|%s|%x": agent, letter,
// signature; update category 10 is set) or when a lock cannot be had within
// 1000 ms.
int MGR_S_CheckClassesListWithAgentVolumes(void);
// Copies szMGRConfigMismatch (MGR_CONFIG_MISMATCH_SIZE bytes); 1.
int MGR_S_GetMGRConfigMismatchString(char* pszBuffer);
