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
#include <string>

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
// What checking a signed file found (FSI_REDUNDENT_S_CheckFile).
#define FSI_FOUND_GOOD 0
#define FSI_FOUND_ABSENT 1         // there is no file
#define FSI_FOUND_NO_SIG 2         // the file has no ".sig"
#define FSI_FOUND_SIG_DAMAGED 3    // the ".sig" cannot be read as one or lacks a value
#define FSI_FOUND_MISMATCH 4       // the file's bytes do not match the signature
#define FSI_FOUND_NAME_MISMATCH 5  // the ".sig" names another file
#define FSI_FOUND_UNUSABLE 6       // the file or its ".sig" is a folder or cannot be opened
// The messages that tell the operator about a damaged signed file (event
// log, trace and console).
#define FSI_REDUNDENT_MSG_MOVED_ASIDE 7570    // (file, what was found, new path)
#define FSI_REDUNDENT_MSG_RESTORED 7571       // (file, copy)
#define FSI_REDUNDENT_MSG_UNUSABLE 7572       // (path, why)
#define FSI_REDUNDENT_MSG_NOT_MOVED 7573      // (file, what was found)
#define FSI_REDUNDENT_MSG_KEPT_EDITED 7574    // (file, what was found, copy of the version found)

// Operations
// Signs (iVerify 0) or verifies (1) a file; the signature or 0. iCheckedOpen
// chooses the handle manager's checked open (1) or its no-check open (0).
// A file of the data folder (outside "mirror") is signed over its staging
// copy "<path>.tmp", which is left for the spread.
uint64_t FSI_REDUNDENT_SignatureFile(const char* pszPath, int iVerify, int iCheckedOpen);
// The CRC-32 register of a file's bytes; 0 when it cannot be read.
uint64_t FSI_REDUNDENT_ComputeSignature(const char* pszPath, int iCheckedOpen);
// Checks a file against its ".sig" without changing anything: one of
// FSI_FOUND_*; *pqwSignature (when given) the signature for FSI_FOUND_GOOD,
// else 0.
int FSI_REDUNDENT_S_CheckFile(const char* pszPath, int iCheckedOpen, uint64_t* pqwSignature);
// The words for a finding in the operator's messages.
const char* FSI_REDUNDENT_S_FoundText(int iFound);
// 1 when neither the file nor its ".sig" is a folder or an unreadable file
// (either may be missing); otherwise message 7572 names it and 0.
int FSI_REDUNDENT_S_CheckUsable(const char* pszPath);
// Moves a damaged file (and its ".sig" when there is one) into
// "OldConfFiles" and tells the operator (message 7570, or 7573 when it could
// not be moved). 1 when the file was moved.
int FSI_REDUNDENT_S_MoveDamagedAside(const char* pszPath, int iFound);
// For a file the operator may edit by hand: keeps a copy of the version
// found (and of its ".sig") in "OldConfFiles" before it is signed again, and
// tells the operator (7574, or 7573 when no copy could be kept). 1 when kept.
int FSI_REDUNDENT_S_KeepEditedCopy(const char* pszPath, int iFound);
// Tells the operator that a file was replaced by a valid copy (7571).
void FSI_REDUNDENT_S_ReportRestored(const char* pszPath, const char* pszCopy);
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
// A version of a signed file and its ".sig" taken together while no signing
// runs (a signing between two reads would pair one version with another's
// signature): the staging copy when there is one, else the file, copied to
// *pCopy (a private name beside the file) with *pCopy + ".sig". 1, or 0.
int FSI_REDUNDENT_S_TakeSignedPair(const char* pszPath, std::string* pCopy);
// Deletes a pair taken, and after a spread (flSpread 1) the staging copy
// too when no signing has happened since the pair was taken.
void FSI_REDUNDENT_S_DropSignedPair(const char* pszPath, const char* pszCopy, int flSpread);
// Held by a spread of a signed file from its first copy to its last.
class FsiSpreadHold {
 public:
  FsiSpreadHold();
  ~FsiSpreadHold();
  FsiSpreadHold(const FsiSpreadHold&) = delete;
  FsiSpreadHold& operator=(const FsiSpreadHold&) = delete;
};
// Before a write of a signed file of the data folder: when it has no staging
// copy and matches its ".sig", the file is copied to its staging copy, so
// that a process ended between the write and its signing leaves the signed
// version beside its ".sig".
void FSI_REDUNDENT_S_StageBeforeWrite(const char* pszPath);
// At start-up, a file that does not match its ".sig" because a write or a
// signing was cut short: when the staging copy matches the ".sig" it is
// put back in place of the file (the last signed version); when it holds
// the file's bytes the file is signed again. 1 when mended, else 0 (the
// file is left for the damage check).
int FSI_REDUNDENT_S_MendCutSigning(const char* pszPath);
// The end of the process: waits (up to the time given for each) for the
// signing and the spreads in progress and lets no other begin, so that no
// file is left without its signature or a copy without its ".sig". 1 when
// both ended in time.
int FSI_REDUNDENT_S_QuiesceForExit(unsigned uMilliseconds);
// Copies a file (its staging copy when there is one) and its ".sig" to every
// location and the Mirror folder: the file store's (RepFsiStore.h).
int REP_FSI_SpreadFileOnRepository(const char* pszPath, const char* pszSubPath, int flTakeSanityLock);
