#include "service/ConfIo.h"

#include "foundation/HandleMgr.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <sys/stat.h>

int CONF_IO_Open(const char* pszPath, int iFlags, int iCheck) {
  return iCheck ? HANDLE_MGR_Open(pszPath, iFlags, 0) : HANDLE_MGR_OpenNoCheck(pszPath, iFlags, 0);
}

int CONF_IO_Read(int iHandle, void* pBuffer, DWORD dwCount) { return HANDLE_MGR_read(iHandle, pBuffer, dwCount); }

int CONF_IO_Write(int iHandle, const void* pBuffer, DWORD dwCount) {
  return HANDLE_MGR_write(iHandle, pBuffer, dwCount);
}

static int32_t CONF_IO_Narrow(LONGLONG v) { return v < 0 || v > INT32_MAX ? -1 : static_cast<int32_t>(v); }

int32_t CONF_IO_Seek(int iHandle, int32_t iOffset, int iOrigin) {
  return CONF_IO_Narrow(HANDLE_MGR_lseek(iHandle, iOffset, iOrigin));
}

int32_t CONF_IO_Tell(int iHandle) { return CONF_IO_Narrow(HANDLE_MGR_tell(iHandle)); }

int32_t CONF_IO_Length(int iHandle) { return CONF_IO_Narrow(HANDLE_MGR_filelength(iHandle)); }

int CONF_IO_Chsize(int iHandle, int32_t iLength) { return iLength < 0 ? -1 : HANDLE_MGR_chsize(iHandle, iLength); }

int CONF_IO_Close(int iHandle) { return HANDLE_MGR_Close(iHandle); }

int CONF_IO_GetIdentity(int iHandle, CONF_IO_IDENTITY_def* pIdentity) {
  struct stat st;
  if (!pIdentity || HANDLE_MGR_fstat(iHandle, &st) != 0) return 0;
  pIdentity->qwDevice = st.st_dev;
  pIdentity->qwInode = st.st_ino;
  pIdentity->qwSize = st.st_size;
  pIdentity->qwModifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  pIdentity->qwChangedNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return 1;
}

int CONF_IO_GetPath(int iHandle, char* pszOut, DWORD dwSize) {
  if (!pszOut || !dwSize) return 0;
  const HANDLE_MGR_FILE_OBJECT_def* o = HANDLE_MGR_DB_S_GetFileObjectByHandle(&iHandle);
  if (!o || o->dwIdentifier != HANDLE_MGR_OBJECT_IDENTIFIER) return 0;
  size_t n = std::min<size_t>(strnlen(o->szPath, sizeof o->szPath), dwSize - 1);
  memcpy(pszOut, o->szPath, n);
  pszOut[n] = 0;
  return 1;
}
