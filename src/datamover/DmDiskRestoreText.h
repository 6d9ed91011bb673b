// The texts of a whole-disk restore: the administrator's request
// "restore 17,18 to 2a40 boot 17" (job IDs separated by commas, blanks,
// tabs or line ends; the word "to" and the destination disk's signature in
// hexadecimal; optionally "boot" and the job of the boot partition; the
// words in any case), and the layout text built from the snapshots, one
// entry per job: "B[type][start]size," for the boot partition,
// "E[type][start]size," for a boot partition whose type has bit 0x10 (the
// job after it is then handled as a boot job too), "[type][start]size,"
// for the others.
#pragma once

#include "platform/WinTypes.h"

#include <string>
#include <vector>

// Constants
// Both texts live in fields of 1,024 bytes.
#define MGR_DISK_RESTORE_TEXT_SIZE 1024
#define MGR_DISK_RESTORE_CANT_PARSE 101

// Records
struct MGR_DISK_RESTORE_REQUEST_def {
  std::vector<std::string> vJobs;  // the tokens before "to", in order (checked as numbers by the caller)
  DWORD dwSignature;               // the destination disk
  DWORD dwBootJob;                 // 0 without "boot"
};

// Operations
// Parses a request: 1, or 0 with the trace line of the first fault (no
// "restore ", no "to ", a "boot" without a job, a text too long for its field).
int MGR_DiskRestoreParse(const char* pszRequest, MGR_DISK_RESTORE_REQUEST_def* psRequest);
// A job token as a job ID: 1, or 0 when it is not a decimal number.
int MGR_DiskRestoreJobNumber(const std::string& sToken, DWORD* pdwJob);
// Appends one job's layout entry to pszLayout (a field of dwRoom bytes):
// bType its partition type, pbSector0 the snapshot's first sector (512
// bytes; null when not read), qwSectors the partition's size,
// qwDefaultStart the disk's default start, flBootStyle whether the job is
// handled as a boot job. *pflNextBoot tells whether the next job is. 1, or
// 0 when the entry does not fit (nothing appended).
int MGR_DiskRestoreLayoutEntry(BYTE bType, const BYTE* pbSector0, QWORD qwSectors, QWORD qwDefaultStart,
                               int flBootStyle, char* pszLayout, DWORD dwRoom, int* pflNextBoot);
