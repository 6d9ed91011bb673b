// The parts of a job record that its mount and its pre- and post-scripts
// use: how the volume text names a snapshot to mount, and what the last
// script reported. Kept in their own header so that the record can hold
// them without the mount module's operations.
#pragma once

#include "platform/WinTypes.h"

// Constants
#define JOB_MOUNT_NAME_SIZE 769  // server, policy and volume names: at most 768 characters
#define JOB_MOUNT_ADDRESS_SIZE 64
#define JOB_MOUNT_PORT_SIZE 16
#define JOB_MOUNT_PATH_SIZE 520
#define JOB_MOUNT_DATE_SIZE 32
#define JOB_MOUNT_LEVEL_SIZE 65   // "backup integrity level" and "data type": 64 characters
#define JOB_MOUNT_TAG_SIZE 129    // "snapshot tag": 128 characters
#define JOB_MOUNT_REPLY_PATH_SIZE 521

// Repository kinds of a mount path.
#define JOB_MOUNT_KIND_VAULT 1
#define JOB_MOUNT_KIND_SHARE 2
#define JOB_MOUNT_KIND_LOCAL 3

// Script phases.
#define JOB_MOUNT_PHASE_PRE 0
#define JOB_MOUNT_PHASE_POST 1

// Records
// A volume text read as a mount path (JOB_MOUNT_S_ParseMountPath).
struct JOB_MOUNT_PATH_def {
  DWORD flMounted;  // 1: the volume is a snapshot to mount
  DWORD dwKind;     // JOB_MOUNT_KIND_*
  char szAddress[JOB_MOUNT_ADDRESS_SIZE];
  char szPort[JOB_MOUNT_PORT_SIZE];
  char szRepositoryPath[JOB_MOUNT_PATH_SIZE];
  char szServerName[JOB_MOUNT_NAME_SIZE];
  char szPolicyName[JOB_MOUNT_NAME_SIZE];
  char szVolumeName[JOB_MOUNT_NAME_SIZE];
  char szDate[JOB_MOUNT_DATE_SIZE];
  char szMountTarget[JOB_MOUNT_PATH_SIZE];  // the text after "VolLetter", unchanged
};

// A job's mount block and the state of its scripts.
struct JOB_MOUNT_INFO_def {
  JOB_MOUNT_PATH_def sPath;
  DWORD dwScriptPhase;   // JOB_MOUNT_PHASE_*
  DWORD dwScriptResult;  // of the last script (10 stored as 0)
  DWORD dwScriptRunKey;  // the script launcher's run key
  DWORD flBitmap;        // the last reply named a bitmap file
  char szBitmapFilePath[JOB_MOUNT_REPLY_PATH_SIZE];
  char szSnapshotVolumePath[JOB_MOUNT_REPLY_PATH_SIZE];
  char szBackupIntegrityLevel[JOB_MOUNT_LEVEL_SIZE];
  char szDataType[JOB_MOUNT_LEVEL_SIZE];
  char szSnapshotTag[JOB_MOUNT_TAG_SIZE];
};
