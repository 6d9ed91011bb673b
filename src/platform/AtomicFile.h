// Whole-file replacement that never leaves a half-written file: the bytes go
// to a temporary file beside the target, every write is checked, the file is
// synced and renamed over the target, and the folder is synced. Any failure
// removes the temporary file and leaves the target as it was. Paths here are
// Linux paths (map server paths with PLAT_MapPath first).
#pragma once

#include <cstddef>

// Operations
// 1 on success; 0 with errno set on failure.
int PLAT_S_ReplaceFileContents(const char* pszLinuxPath, const void* pData, size_t dwSize, unsigned int uMode);
// Syncs the folder that holds a path (so that a new name in it is durable); 1/0.
int PLAT_S_SyncParentFolder(const char* pszLinuxPath);
