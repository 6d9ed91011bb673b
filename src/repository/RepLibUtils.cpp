#include "repository/RepLibUtils.h"

#include <cstring>

int RepLib_Utils_S_IsRepDiskBySector0(const BYTE* pSector0, DWORD* pflIsRepository, char* pszOwner,
                                      DWORD* pdwLength) {
  if (!pSector0 || !pdwLength) return 0;
  if (pflIsRepository)
    *pflIsRepository = memcmp(pSector0 + REPLIB_REPOSITORY_MARKER_OFFSET, REPLIB_REPOSITORY_MARKER,
                              REPLIB_REPOSITORY_MARKER_SIZE) == 0;
  const char* owner = reinterpret_cast<const char*>(pSector0 + REPLIB_REPOSITORY_OWNER_OFFSET);
  DWORD length = static_cast<DWORD>(strnlen(owner, REPLIB_REPOSITORY_OWNER_SIZE));
  // A buffer of exactly the text's length would lose the terminator: it is
  // refused like a shorter one.
  if (!pszOwner || *pdwLength <= length) {
    *pdwLength = length;
    return 0;
  }
  memcpy(pszOwner, owner, length);
  pszOwner[length] = 0;
  *pdwLength = length;
  return 1;
}
