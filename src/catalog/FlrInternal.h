// What the parts of file-level access share among themselves: the inner
// opening and closing, the rights checks of an open, the directory data, and
// the text work on names and paths in the caller's and the catalog's forms
// (UTF-16 with the Unicode flag, 8-bit otherwise).
#pragma once

#include "catalog/Flr.h"

#include <string>

// Opening and stepping (see Flr.h, FLR_S_GetNext): persistent 1 for the
// descriptors handed out, *pflHistory set by an open inside a catalog,
// flListing 1 for the directory-data builder's opens.
FS_FILE_INFO_ENTRY_def* FLR_GetNext(const BYTE* pbPath, FS_FILE_INFO_ENTRY_def* psDirectory, int flPersistent,
                                    int* pflHistory, DWORD dwPathType, DWORD flUnicode, int flUserCheck,
                                    int iResumeIndex, SECURITY_SID_def* psLogin, int flListing);
int FLR_CloseFD(FS_FILE_INFO_ENTRY_def* psFile);
int FLR_GetDirectoryData(FS_FILE_INFO_ENTRY_def* psDirectory, FLR_DIR_DATA_def* psBuffer);
// The rights stage of an open inside a catalog, while its entry is locked:
// psResult is what the open returns, psObject the catalog's node, pbPath the
// path in the catalog's form. 1 passes.
int FLR_CheckRights(FS_FILE_INFO_ENTRY_def* psResult, FS_FILE_INFO_ENTRY_def* psObject, CAT_CACHE_ENTRY_def* psEntry,
                    SECURITY_SID_def* psLogin, int flUserCheck, const char* pszAgentName, int flShareRoot,
                    const char* pszShareName, const BYTE* pbPath, int flHistory, int flVersionFound,
                    DWORD dwVersionTime);

// Text
// Length in bytes without the terminator.
int FlrTextBytes(const BYTE* pbText, int flUnicode);
// Bounded copy, always terminated (two zero bytes).
void FlrCopyText(BYTE* pbTarget, size_t size, const BYTE* pbSource, int flUnicode);
// Copy from one form into the other (widening 8-bit units, keeping the low
// byte of UTF-16 units), bounded and terminated.
void FlrConvertText(BYTE* pbTarget, size_t size, const BYTE* pbSource, int flFrom, int flTo);
// An empty path becomes "\"; a path longer than one character loses one
// trailing backslash.
void FlrNormaliseCatalogPath(BYTE* pbPath, int flUnicode);
// A name converted into the target form and cut to FLR_NAME_MAX_BYTES; with
// flDeleted, "(deleted)" before its last "." (or at its end) within that room.
void FlrConvertName(BYTE* pbTarget, size_t size, const BYTE* pbSource, int flFrom, int flTo, int flDeleted);
// 1 when the name equals the 8-bit text exactly.
int FlrNameIs(const BYTE* pbName, int flUnicode, const char* pszText);
// The units of a text (at most maxBytes bytes read).
std::u16string FlrUnits(const BYTE* pbText, int flUnicode, size_t maxBytes);
// Writes units with a terminator within size bytes.
void FlrPutUnits(BYTE* pbTarget, size_t size, const std::u16string& units, int flUnicode);
