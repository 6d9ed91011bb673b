// The redundant configuration files: every configuration and state file of
// the data folder has a signature file beside it (its name + ".sig", a
// configuration file with "File name", "Siganture" and "On" under
// "Parameters") and copies of both at the root of every repository location
// and in the data folder's "Mirror/" folder. Here: signing and verifying,
// the reconciliation of one file with its copies, the moving aside of bad
// versions into "OldConfFiles", the deletion of old moved-aside versions and
// crash dumps, the spread of a file to the locations and the look-up of a
// repository path.
//
// The signature is the CRC-32 register over the file's bytes from
// 0xFFFFFFFF without the final inversion (the complement of the common
// CRC-32); 0 is the failure value. It is a checksum, not a seal: anyone who
// can write a location can make a valid copy.
#pragma once

#include "platform/WinTypes.h"

#include <cstdint>

// Constants
#define FSI_REDUNDENT_SIG_SUFFIX ".sig"
#define FSI_REDUNDENT_TMP_SUFFIX ".tmp"
#define FSI_REDUNDENT_SIG_TITLE "Parameters"
#define FSI_REDUNDENT_OLD_FOLDER "OldConfFiles"
#define FSI_REDUNDENT_MIRROR_FOLDER "Mirror"
// Moved-aside files and crash dumps are deleted once older than this.
#define FSI_REDUNDENT_OLD_FILE_AGE_SECONDS 2592000
#define FSI_REDUNDENT_VERIFY 1
#define FSI_REDUNDENT_SIGN 0

// Operations
// Signs (iVerify 0) or verifies (1) a file; the signature or 0. iCheckedOpen
// chooses the handle manager's checked open (1) or its no-check open (0).
// A file of the data folder (outside "mirror") is signed over its staging
// copy "<path>.tmp", which is left for the spread.
uint64_t FSI_REDUNDENT_SignatureFile(const char* pszPath, int iVerify, int iCheckedOpen);
// The CRC-32 register of a file's bytes; 0 when it cannot be read.
uint64_t FSI_REDUNDENT_ComputeSignature(const char* pszPath, int iCheckedOpen);
// Reconciles a server file with its copies at the locations; *pflWasCopied
// is 1 when a copy replaced it. 1, or 0 for bad arguments.
int FSI_REDUNDENT_SyncRedundentConfigurationFile(const char* pszPath, const char* pszSubPath, int* pflWasCopied);
// Moves a file and its ".sig" into "OldConfFiles" as "<name>.<time>.OLD";
// 1 when both were moved.
int RenameConfigurationFiles(const char* pszPath, const char* pszSigPath);
// Deletes moved-aside versions and crash dumps older than 30 days; 1.
int FSI_REDUNDENT_S_DeleteOldConfAndDumpFiles(void);
// A repository location's path (the Mirror folder as a fall-back) into the
// buffer; *pdwLength in: the buffer's size, out: the path's length (twice
// the size when it did not fit). 1, or 0.
int FSI_REDUNDENT_S_FindARepositoryPath(char* pszBuffer, DWORD* pdwLength);
// Copies a file (its staging copy when there is one) and its ".sig" to every
// location and the Mirror folder: the file store's (RepFsiStore.h).
int REP_FSI_SpreadFileOnRepository(const char* pszPath, const char* pszSubPath, int flTakeSanityLock);
