#include "security/Users.h"

#include "foundation/Date.h"
#include "foundation/FileWrappers.h"
#include "foundation/HandleMgr.h"
#include "platform/mlFileFunctions.h"
#include "security/Crypto.h"
#include "foundation/EventLog.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>
#include <sys/stat.h>

char szUSERUsers_Enc[USER_PATH_SIZE] = "";
char szUSERUsers[USER_PATH_SIZE] = "";
char szUsersFileBuffer[USER_FILE_BUFFER_SIZE];
CONF_BUFFER_def sUsersFile = {szUsersFileBuffer, 0, 0, USER_FILE_BUFFER_SIZE};
Published<DWORD> flUsersFileLoaded = 0;
M_SEMAPHORE_HANDLE_def* USR_hUsersProtectionSemaphore = nullptr;

// Copies at most dwSize - 1 bytes of the text and terminates.
static void USER_CopyText(char* pszOut, size_t dwSize, const char* pszText) {
  if (dwSize == 0) return;
  size_t n = strnlen(pszText, dwSize - 1);
  memcpy(pszOut, pszText, n);
  pszOut[n] = 0;
}

int USER_S_Init(void) {
  if (!szUSERUsers_Enc[0] || !szUSERUsers[0]) {
    char folder[USER_PATH_SIZE];
    if (EVENT_LOG_S_GetFilesPath(folder, sizeof folder)) {
      const std::string base = std::string(folder) + "/";
      if (!szUSERUsers_Enc[0]) USER_CopyText(szUSERUsers_Enc, sizeof szUSERUsers_Enc, (base + USER_ENC_FILE_NAME).c_str());
      if (!szUSERUsers[0]) USER_CopyText(szUSERUsers, sizeof szUSERUsers, (base + USER_PLAIN_FILE_NAME).c_str());
    }
  }
  if (!USR_hUsersProtectionSemaphore) USR_hUsersProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
  if (!USR_hUsersProtectionSemaphore) {
    EVENT_LOG_TRACE(14, USER, "USER_S_Init: Could not create USR_hUsersProtectionSemaphore.\n");
    return 0;
  }
  // A users file that is there must open now: one that is cut, damaged or
  // enciphered with another key stops the start instead of being replaced.
  struct stat st;
  if (ml_stat(szUSERUsers_Enc, &st) == 0 && (!S_ISREG(st.st_mode) || st.st_size > 0)) {
    USER_LOCK_GUARD_def lock;
    if (!USER_OpenUsersFile()) {
      EVENT_LOG_TRACE(18, USER,
                      "USER_S_Init: the users file %s cannot be used (cut, damaged or enciphered with another key)\n",
                      szUSERUsers_Enc);
      return 0;
    }
  }
  return 1;
}

USER_LOCK_GUARD_def::USER_LOCK_GUARD_def() : m_pLock(USR_hUsersProtectionSemaphore) {
  if (m_pLock)
    WIN_DebugSemaphoreTake(m_pLock, __FILE__, __LINE__);
  else
    PrintToTrace("USER: the users file is used before USER_S_Init\n");
}

USER_LOCK_GUARD_def::~USER_LOCK_GUARD_def() {
  if (m_pLock) WIN_DebugSemaphoreGive(m_pLock, __FILE__, __LINE__);
}

// ---------------------------------------------------------------------------
// The enciphered file: 64-byte blocks, one per 64-byte chunk of text, each
// chunk enciphered on its own in CBC mode from a zero vector. A full chunk
// keeps its first 64 enciphered bytes; a last chunk of n < 64 bytes is its
// padded encipherment (8 * (n / 8 + 1) bytes) followed by zero bytes. The
// chaining is done here over the single-block routines of Crypto.h.

// One 8-byte block through the cipher (ECB). 1/0.
static int USER_EncryptBlock(const BYTE* pIn, BYTE* pOut) {
  BYTE two[48];  // the long form: the block, then a padding block we drop
  if (!CRYPTO_S_EncryptBufferToBuffer(reinterpret_cast<const char*>(pIn), 8, two, sizeof two)) return 0;
  memcpy(pOut, two, 8);
  USER_Cleanse(two, sizeof two);
  return 1;
}

// One chunk of at most 64 bytes into its 64-byte file block. 1/0.
static int USER_EncryptChunk(const BYTE* pChunk, size_t dwLength, BYTE* pBlock) {
  BYTE work[CRYPTO_FILE_BLOCK_SIZE];
  memset(work, 0, sizeof work);
  memcpy(work, pChunk, dwLength);
  size_t len = CRYPTO_FILE_BLOCK_SIZE;
  if (dwLength < CRYPTO_FILE_BLOCK_SIZE) {
    len = 8 * (dwLength / 8 + 1);
    memset(work + dwLength, static_cast<int>(len - dwLength), len - dwLength);
  }
  memset(pBlock, 0, CRYPTO_FILE_BLOCK_SIZE);
  BYTE chain[8] = {0};
  int ok = 1;
  for (size_t off = 0; ok && off < len; off += 8) {
    for (int i = 0; i < 8; ++i) work[off + i] ^= chain[i];
    ok = USER_EncryptBlock(work + off, pBlock + off);
    memcpy(chain, pBlock + off, 8);
  }
  USER_Cleanse(work, sizeof work);
  return ok;
}

// Writes the text enciphered to the handle. 1/0.
static int USER_EncryptBufferToFile(const char* pText, DWORD dwLength, int iHandle) {
  std::vector<BYTE> out((static_cast<size_t>(dwLength) + CRYPTO_FILE_BLOCK_SIZE - 1) / CRYPTO_FILE_BLOCK_SIZE *
                        CRYPTO_FILE_BLOCK_SIZE);
  for (size_t off = 0; off < dwLength; off += CRYPTO_FILE_BLOCK_SIZE) {
    const size_t n = std::min<size_t>(CRYPTO_FILE_BLOCK_SIZE, dwLength - off);
    if (!USER_EncryptChunk(reinterpret_cast<const BYTE*>(pText) + off, n, out.data() + off)) {
      PrintToTrace("USER_CloseUpdateUsersFile: can't encipher the users text\n");
      return 0;
    }
  }
  size_t done = 0;
  while (done < out.size()) {
    const int w = HANDLE_MGR_write(iHandle, out.data() + done, static_cast<unsigned>(out.size() - done));
    if (w <= 0) {
      PrintToTrace("USER_CloseUpdateUsersFile: can't write the users file (%d)\n", errno);
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  return 1;
}

// Deciphers one 64-byte block. The last block's enciphered part ends where
// its zero fill begins; its padding is checked and removed. Returns the
// number of text bytes, or -1 for a last block whose padding is wrong (a
// damaged file or another key).
static int USER_DecryptBlock(const BYTE* pBlock, bool flLast, BYTE* pText) {
  int len = CRYPTO_FILE_BLOCK_SIZE;
  if (flLast) {
    static const BYTE zero[8] = {0};
    while (len > 8 && memcmp(pBlock + len - 8, zero, 8) == 0) len -= 8;
  }
  if (!CRYPTO_S_DecryptBufferToBuffer(pBlock, len, pText, len)) return -1;
  for (int i = len - 1; i >= 8; --i) pText[i] ^= pBlock[i - 8];
  if (!flLast) return len;
  const int pad = pText[len - 1];
  bool padded = pad >= 1 && pad <= 8;
  for (int i = len - pad; padded && i < len; ++i) padded = pText[i] == pad;
  if (padded) return len - pad;
  // Only a full last chunk carries no padding.
  return len == CRYPTO_FILE_BLOCK_SIZE ? len : -1;
}

// Drops the damage that servers before this one left at the end of the
// text: they kept the padding and the decipherment of the zero fill as text
// at every load, and later changes appended sections after it. A line that
// begins with a byte below the tab starts such a stretch, which runs to the
// next title line. Returns the new length.
static DWORD USER_DropDamagedLines(char* pText, DWORD dwLength) {
  DWORD out = 0, dropped = 0;
  bool damaged = false;
  for (DWORD i = 0; i < dwLength;) {
    DWORD e = i;
    while (e < dwLength && pText[e] != '\n') ++e;
    if (e < dwLength) ++e;
    const unsigned char first = static_cast<unsigned char>(pText[i]);
    if (first < '\t')
      damaged = true;
    else if (first == '[')
      damaged = false;
    if (damaged) {
      dropped += e - i;
    } else {
      memmove(pText + out, pText + i, e - i);
      out += e - i;
    }
    i = e;
  }
  if (dropped) PrintToTrace("USER_OpenUsersFile: dropped %u damaged bytes from the users text\n", dropped);
  return out;
}

// Whether a deciphered text is one the server wrote: empty, or titles,
// value and list lines of printable text, the first line a title. Text
// deciphered with another key fails this (the padding alone does not show it
// when the text fills its last block).
static bool USER_IsServerText(const char* pText, DWORD dwLength) {
  DWORD i = 0;
  while (i < dwLength && (pText[i] == '\n' || pText[i] == '\r')) ++i;
  if (i < dwLength && pText[i] != '[') return false;
  while (i < dwLength) {
    DWORD e = i;
    bool tab = false;
    for (; e < dwLength && pText[e] != '\n'; ++e) {
      const unsigned char c = static_cast<unsigned char>(pText[e]);
      if (c == '\t')
        tab = true;
      else if (c < 0x20 && c != '\r')
        return false;
    }
    DWORD end = e;
    while (end > i && pText[end - 1] == '\r') --end;
    const bool title = end - i >= 2 && pText[i] == '[' && pText[end - 1] == ']';
    if (end > i && !title && !tab) return false;
    i = e + 1;
  }
  return true;
}

// Deciphers the whole file (dwFileSize bytes from the handle's position)
// into the buffer; the text length, or -1 when the file is damaged, too
// large, unreadable or not enciphered with this key.
static int USER_DecryptFileToBuffer(int iHandle, LONGLONG llFileSize, char* pOut, DWORD dwCapacity) {
  const LONGLONG maxBlocks = (static_cast<LONGLONG>(dwCapacity) + CRYPTO_FILE_BLOCK_SIZE - 1) / CRYPTO_FILE_BLOCK_SIZE;
  if (llFileSize % CRYPTO_FILE_BLOCK_SIZE != 0 || llFileSize / CRYPTO_FILE_BLOCK_SIZE > maxBlocks) {
    PrintToTrace("USER_OpenUsersFile: users file [%s] has a bad size %lld\n", szUSERUsers_Enc, static_cast<long long>(llFileSize));
    return -1;
  }
  std::vector<BYTE> cipher(static_cast<size_t>(llFileSize));
  size_t done = 0;
  while (done < cipher.size()) {
    const int r = HANDLE_MGR_read(iHandle, cipher.data() + done, static_cast<unsigned>(cipher.size() - done));
    if (r <= 0) {
      PrintToTrace("Error reading Ciphertext!\n");
      return -1;
    }
    done += static_cast<size_t>(r);
  }
  const size_t blocks = cipher.size() / CRYPTO_FILE_BLOCK_SIZE;
  DWORD used = 0;
  BYTE plain[CRYPTO_FILE_BLOCK_SIZE];
  for (size_t b = 0; b < blocks; ++b) {
    const int n = USER_DecryptBlock(cipher.data() + b * CRYPTO_FILE_BLOCK_SIZE, b + 1 == blocks, plain);
    if (n < 0 || used + static_cast<DWORD>(n) > dwCapacity) {
      USER_Cleanse(plain, sizeof plain);
      PrintToTrace("USER_OpenUsersFile: users file [%s] does not decipher\n", szUSERUsers_Enc);
      return -1;
    }
    memcpy(pOut + used, plain, static_cast<size_t>(n));
    used += static_cast<DWORD>(n);
  }
  USER_Cleanse(plain, sizeof plain);
  DWORD i = 0;
  while (i < used && (pOut[i] == '\n' || pOut[i] == '\r')) ++i;
  const DWORD kept = i < used && pOut[i] == '[' ? USER_DropDamagedLines(pOut, used) : used;
  if (!USER_IsServerText(pOut, kept)) {
    PrintToTrace("USER_OpenUsersFile: users file [%s] does not decipher to a users text (another key?)\n",
                 szUSERUsers_Enc);
    EVENT_LOG_TRACE(18, USER, "USER_OpenUsersFile: users file [%s] does not decipher to a users text (another key?)\n",
                    szUSERUsers_Enc);
    USER_Cleanse(pOut, used);
    return -1;
  }
  return static_cast<int>(kept);
}

CONF_BUFFER_def* USER_OpenUsersFile(void) {
  if (flUsersFileLoaded) return &sUsersFile;
  sUsersFile.pData = szUsersFileBuffer;
  sUsersFile.dwUsed = 0;
  sUsersFile.iPosition = 0;
  sUsersFile.dwSize = sizeof szUsersFileBuffer;
  const int h = HANDLE_MGR_Open(szUSERUsers_Enc, _O_RDWR | _O_CREAT | _O_BINARY, 0);
  if (h == -1) return nullptr;
  const LONGLONG end = HANDLE_MGR_lseek(h, 0, 2);
  int length = 0;
  if (end != 0) {
    length = -1;
    if (end > 0 && HANDLE_MGR_lseek(h, 0, 0) == 0)
      length = USER_DecryptFileToBuffer(h, end, szUsersFileBuffer, sizeof szUsersFileBuffer);
  }
  if (length <= 0 && end != 0) {
    sUsersFile.dwUsed = 0;
    USER_Cleanse(szUsersFileBuffer, sizeof szUsersFileBuffer);
    if (HANDLE_MGR_Close(h) != 1) PrintToTrace("Can't close file\n");
    return nullptr;
  }
  sUsersFile.dwUsed = static_cast<DWORD>(length);
  flUsersFileLoaded = 1;
  if (HANDLE_MGR_Close(h) != 1) PrintToTrace("Can't close file\n");
  return &sUsersFile;
}

int USER_CloseUpdateUsersFile(CONF_BUFFER_def* pFile) {
  if (!pFile || pFile->dwUsed > pFile->dwSize) return 0;
  const std::string temp = std::string(szUSERUsers_Enc) + USER_TEMP_SUFFIX;
  WIN_Delete(temp.c_str());
  int result = 0;
  const int h = HANDLE_MGR_Open(temp.c_str(), _O_RDWR | _O_CREAT | _O_TRUNC | _O_BINARY, 0);
  if (h != -1) {
    const int written = USER_EncryptBufferToFile(pFile->pData, pFile->dwUsed, h);
    const int closed = HANDLE_MGR_Close(h) == 1;
    if (!closed) PrintToTrace("USER_CloseUpdateUsersFile:Can't close file %s\n", temp.c_str());
    if (written && closed) {
      if (ml_SafeCopyFile(temp.c_str(), szUSERUsers_Enc, FALSE))
        result = 1;
      else
        PrintToTrace("USER_CloseUpdateUsersFile:Can't ml_SafeCopyFile %s -> %s\n", temp.c_str(), szUSERUsers_Enc);
    }
  }
  WIN_Delete(temp.c_str());
  return result;
}

CONF_BUFFER_def* USER_OpenForReading(const USER_LOCK_GUARD_def& lock) {
  CONF_BUFFER_def* file = lock.Held() ? USER_OpenUsersFile() : nullptr;
  if (!file) PrintToTrace("Can't open file [%s] for reading \n", szUSERUsers);
  return file;
}

CONF_BUFFER_def* USER_OpenForWriting(const USER_LOCK_GUARD_def& lock) {
  CONF_BUFFER_def* file = lock.Held() ? USER_OpenUsersFile() : nullptr;
  if (!file) PrintToTrace("Can't open file [%s] for writing \n", szUSERUsers);
  return file;
}

int USER_WriteBack(CONF_BUFFER_def* pFile) {
  if (USER_CloseUpdateUsersFile(pFile)) return 1;
  PrintToTrace("Can't close file\n");
  return 0;
}

// ---------------------------------------------------------------------------
// Item numbers and look-ups

int USER_CreatePaddedItemNumber(const char* pszDecimal, char* pszOut, DWORD dwOutSize) {
  if (!pszOut || dwOutSize == 0) return 0;
  pszOut[0] = 0;
  if (!pszDecimal || !*pszDecimal) return 0;
  unsigned long long value = 0;
  for (const char* p = pszDecimal; *p; ++p) {
    if (*p < '0' || *p > '9') return 0;
    value = value * 10 + static_cast<unsigned>(*p - '0');
    if (value > UINT32_MAX) return 0;
  }
  const int n = snprintf(pszOut, dwOutSize, "%03u", static_cast<unsigned>(value));
  if (n < 0 || static_cast<DWORD>(n) >= dwOutSize) {
    pszOut[0] = 0;
    return 0;
  }
  return 1;
}

static int USER_MakeSection(const char* pszPrefix, int32_t iId, char* pszOut, DWORD dwOutSize) {
  if (!pszOut || dwOutSize == 0) return 0;
  pszOut[0] = 0;
  if (iId < 0) return 0;
  char number[USER_ITEM_NUMBER_SIZE];
  if (!USER_CreatePaddedItemNumber(std::to_string(iId).c_str(), number, sizeof number)) return 0;
  const int n = snprintf(pszOut, dwOutSize, "%s%s", pszPrefix, number);
  if (n < 0 || static_cast<DWORD>(n) >= dwOutSize) {
    pszOut[0] = 0;
    return 0;
  }
  return 1;
}

int USER_MakeUserSection(int32_t iId, char* pszOut, DWORD dwOutSize) {
  return USER_MakeSection(USER_SECTION_PREFIX, iId, pszOut, dwOutSize);
}

int USER_MakeGroupSection(int32_t iId, char* pszOut, DWORD dwOutSize) {
  return USER_MakeSection(USER_GROUP_SECTION_PREFIX, iId, pszOut, dwOutSize);
}

// Reads a value of at most 509 bytes; 1/0.
static int USER_ReadText(CONF_BUFFER_def* pFile, const char* pszSection, const char* pszKey, char* pszOut) {
  DWORD len = USER_TEXT_SIZE;
  pszOut[0] = 0;
  if (CONF_S_ReadStringBuffer(pFile, pszSection, pszKey, pszOut, &len) == 1) return 1;
  pszOut[0] = 0;
  return 0;
}

int USER_ReadNumber(CONF_BUFFER_def* pFile, const char* pszSection, const char* pszKey, int32_t* piValue) {
  char text[USER_TEXT_SIZE];
  if (!USER_ReadText(pFile, pszSection, pszKey, text)) return 0;
  long long v = strtoll(text, nullptr, 10);
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  *piValue = static_cast<int32_t>(v);
  return 1;
}

int USER_WriteNumber(CONF_BUFFER_def* pFile, const char* pszSection, const char* pszKey, int64_t llValue) {
  return CONF_S_WriteStringBuffer(pFile, pszSection, pszKey, std::to_string(llValue).c_str());
}

// Walks a list in order, up to its end or an empty entry; the visitor
// returns false to stop. Entries longer than 509 bytes end the walk.
template <typename Visit>
static void USER_WalkList(CONF_BUFFER_def* pFile, const char* pszTitle, const char* pszList, Visit visit) {
  char entry[USER_TEXT_SIZE];
  DWORD len = sizeof entry;
  for (int32_t c = CONF_S_ReadFirstInListBuffer(pFile, pszTitle, pszList, entry, &len); c && entry[0];
       c = CONF_S_ReadNextInListBuffer(pFile, c, entry, &len)) {
    if (!visit(static_cast<const char*>(entry))) return;
    len = sizeof entry;
  }
}

int USER_CheckIsItemUniqueExcept(CONF_BUFFER_def* pFile, const char* pszSection, const char* pszList,
                                 const char* pszKey, const char* pszValue, const char* pszExceptSection) {
  if (!pFile || !pszValue) return 0;
  int unique = 1;
  USER_WalkList(pFile, pszSection, pszList, [&](const char* entry) {
    if (pszExceptSection && strcmp(entry, pszExceptSection) == 0) return true;
    char value[USER_TEXT_SIZE];
    if (USER_ReadText(pFile, entry, pszKey, value) && strcasecmp(value, pszValue) == 0) {
      EVENT_LOG_TRACE(14, KZ_CLI,
                      "USER_CheckIsItemUnique: Failed updating record %s a different existing record has a similar "
                      "name\n",
                      pszValue);
      unique = 0;
      return false;
    }
    return true;
  });
  return unique;
}

int USER_CheckIsItemUnique(CONF_BUFFER_def* pFile, const char* pszSection, const char* pszList, const char* pszKey,
                           const char* pszValue) {
  return USER_CheckIsItemUniqueExcept(pFile, pszSection, pszList, pszKey, pszValue, nullptr);
}

int USER_IsInList(CONF_BUFFER_def* pFile, const char* pszTitle, const char* pszList, const char* pszEntry) {
  if (!pFile || !pszEntry || !*pszEntry) return 0;
  int found = 0;
  USER_WalkList(pFile, pszTitle, pszList, [&](const char* entry) {
    found = strcmp(entry, pszEntry) == 0;
    return !found;
  });
  return found;
}

int USER_FindUserByName(CONF_BUFFER_def* pFile, const char* pszName, char* pszSectionOut, DWORD dwSectionSize) {
  if (!pFile || !pszName || !pszSectionOut || dwSectionSize == 0) return 0;
  int found = 0;
  USER_WalkList(pFile, USER_USERS_INFO_TITLE, USER_USERS_LIST, [&](const char* entry) {
    char name[USER_TEXT_SIZE];
    if (USER_ReadText(pFile, entry, USER_NAME_KEY, name) && strcasecmp(name, pszName) == 0 &&
        strlen(entry) < dwSectionSize) {
      USER_CopyText(pszSectionOut, dwSectionSize, entry);
      found = 1;
    }
    return !found;
  });
  return found;
}

// ---------------------------------------------------------------------------
// Readers

static int32_t USER_NowInSeconds(void) { return static_cast<int32_t>(DATE_S_GetNowInMilisecs() / 1000); }

int USER_S_GetUserInfoByGivenName(const char* pszSection, USER_ACCOUNT_def* pRecord, CONF_BUFFER_def* pFile,
                                  int iForm) {
  if (!pszSection || !pRecord || !pFile) return 1;
  char text[USER_TEXT_SIZE];
  if (!USER_ReadText(pFile, pszSection, USER_NAME_KEY, text)) {
    PrintToTrace("Can't read user name for user %s\n", pszSection);
  } else if (iForm == USER_FORM_LIST) {
    // The list carries at most 32 bytes of a name: the enciphered form's room.
    char shortName[USER_MAX_NAME_LENGTH + 1];
    USER_CopyText(shortName, sizeof shortName, text);
    memset(pRecord->szName, 0, USER_CREDENTIAL_FIELD_SIZE);
    CRYPTO_S_EncryptBufferToBuffer(shortName, USER_CREDENTIAL_FIELD_SIZE, reinterpret_cast<BYTE*>(pRecord->szName),
                                   USER_CREDENTIAL_FIELD_SIZE);
  } else {
    USER_CopyText(pRecord->szName, sizeof pRecord->szName, text);
  }

  if (!USER_ReadText(pFile, pszSection, USER_PASSWORD_KEY, text))
    PrintToTrace("Can't read user password for user %s\n", pszSection);
  // The user list never carries a password, not even its hash.
  if (iForm == USER_FORM_LIST || !text[0])
    USER_CopyText(pRecord->szPassword, sizeof pRecord->szPassword, USER_EMPTY_TEXT);
  else
    USER_CopyText(pRecord->szPassword, sizeof pRecord->szPassword, text);
  USER_Cleanse(text, sizeof text);

  if (!USER_ReadNumber(pFile, pszSection, USER_ID_KEY, &pRecord->iUserId))
    PrintToTrace("Can't read user ID for user %s\n", pszSection);

  if (!USER_ReadText(pFile, pszSection, USER_DESCRIPTION_KEY, text))
    PrintToTrace("Can't read user description for user %s\n", pszSection);
  else
    USER_CopyText(pRecord->szDescription, sizeof pRecord->szDescription, text[0] ? text : USER_EMPTY_TEXT);

  if (!USER_ReadNumber(pFile, pszSection, USER_GROUP_ID_KEY, &pRecord->iGroupId))
    PrintToTrace("Can't read user's group ID for user %s\n", pszSection);

  pRecord->iEnteredSystem =
      USER_ReadText(pFile, pszSection, USER_ENTERED_SYSTEM_KEY, text) && strcmp(text, "1") == 0 ? 1 : 0;
  if (!USER_ReadNumber(pFile, pszSection, USER_FAILED_LOGINS_KEY, &pRecord->iFailedLogins)) pRecord->iFailedLogins = 0;
  if (!USER_ReadNumber(pFile, pszSection, USER_LOCK_START_KEY, &pRecord->iLockStart)) pRecord->iLockStart = 0;
  if (!USER_ReadNumber(pFile, pszSection, USER_PASSWD_START_KEY, &pRecord->iPasswdStart))
    pRecord->iPasswdStart = USER_NowInSeconds();
  if (!USER_ReadNumber(pFile, pszSection, USER_PASSWD_EXP_KEY, &pRecord->iPasswdExp)) pRecord->iPasswdExp = 1;
  return 1;
}

// The entries of a list each followed by "&", as many as fit the field with
// the terminator; "-1&" for a missing or empty list.
static void USER_JoinList(CONF_BUFFER_def* pFile, const char* pszSection, const char* pszList, char* pszOut) {
  size_t used = 0;
  pszOut[0] = 0;
  USER_WalkList(pFile, pszSection, pszList, [&](const char* entry) {
    const size_t n = strlen(entry);
    if (used + n + 2 > USER_TEXT_SIZE) return false;
    memcpy(pszOut + used, entry, n);
    pszOut[used + n] = '&';
    used += n + 1;
    pszOut[used] = 0;
    return true;
  });
  if (used == 0) USER_CopyText(pszOut, USER_TEXT_SIZE, USER_EMPTY_LIST);
}

int USER_S_GetUsersGroupInfoByGivenName(const char* pszSection, USER_GROUP_def* pRecord, CONF_BUFFER_def* pFile) {
  if (!pszSection || !pRecord || !pFile) return 1;
  char text[USER_TEXT_SIZE];
  if (!USER_ReadText(pFile, pszSection, USER_GROUP_NAME_KEY, text))
    PrintToTrace("Can't read group name for user %s\n", pszSection);
  else
    USER_CopyText(pRecord->szName, sizeof pRecord->szName, text);
  if (!USER_ReadNumber(pFile, pszSection, USER_GROUP_ID_KEY, &pRecord->iGroupId))
    PrintToTrace("Can't read group ID for user %s\n", pszSection);
  if (!USER_ReadText(pFile, pszSection, USER_GROUP_DESCRIPTION_KEY, text))
    PrintToTrace("Can't read group description for group %s\n", pszSection);
  else
    USER_CopyText(pRecord->szDescription, sizeof pRecord->szDescription, text[0] ? text : USER_EMPTY_TEXT);
  if (!USER_ReadText(pFile, pszSection, USER_PERMISSIONS_KEY, text))
    PrintToTrace("Can't read group permitions for group %s\n", pszSection);
  else
    USER_CopyText(pRecord->szPermissions, sizeof pRecord->szPermissions, text);
  USER_JoinList(pFile, pszSection, USER_USERS_LIST, pRecord->szUsers);
  USER_JoinList(pFile, pszSection, USER_VOLUMES_AGENTS_LIST, pRecord->szVolumesAgents);
  USER_JoinList(pFile, pszSection, USER_FILES_AGENTS_LIST, pRecord->szFilesAgents);
  return 1;
}

