// Accounts through NSS.
#include "platform/Accounts.h"

#include "platform/LastError.h"

#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace {

const BYTE* Bytes(PSID p) { return static_cast<const BYTE*>(p); }

// The authority is six bytes from offset 2, highest byte first, so 22 is stored as 0 0 0 0 0 22.
uint64_t Authority(PSID p) {
  uint64_t a = 0;
  for (int i = 0; i < 6; ++i) a = (a << 8) | Bytes(p)[2 + i];
  return a;
}

// Copied with memcpy because the identifier may lie at an unaligned address. The index is not
// checked here; callers keep it below the count in byte 1.
DWORD Sub(PSID p, int i) {
  DWORD v;
  memcpy(&v, Bytes(p) + 8 + 4 * i, 4);
  return v;
}

}  // namespace

// Looks only at the revision and the count, so the caller must supply as many bytes as the count
// implies. The limit of 15 gives 8 + 4 * 15 = 68 bytes, which is SECURITY_MAX_SID_SIZE.
BOOL IsValidSid(PSID pSid) {
  return pSid && Bytes(pSid)[0] == SID_REVISION && Bytes(pSid)[1] <= 15;
}

DWORD GetLengthSid(PSID pSid) { return IsValidSid(pSid) ? 8u + 4u * Bytes(pSid)[1] : 0u; }

// An invalid identifier equals nothing, not even itself. The lengths are compared first so that
// memcmp stays inside both.
BOOL EqualSid(PSID a, PSID b) {
  if (!IsValidSid(a) || !IsValidSid(b)) return FALSE;
  DWORD n = GetLengthSid(a);
  return n == GetLengthSid(b) && memcmp(a, b, n) == 0;
}

DWORD ACC_S_BuildSid(uint64_t ullAuthority, const DWORD* pdwSubs, BYTE byCount, void* pOut, DWORD dwSize) {
  DWORD len = 8u + 4u * byCount;
  // Tested before the first write, so a refused call leaves pOut untouched. Two sub-authorities
  // need 16 bytes.
  if (byCount > 15 || !pOut || dwSize < len) return 0;
  BYTE* b = static_cast<BYTE*>(pOut);
  b[0] = SID_REVISION;
  b[1] = byCount;
  for (int i = 0; i < 6; ++i) b[2 + i] = static_cast<BYTE>(ullAuthority >> (8 * (5 - i)));
  for (int i = 0; i < byCount; ++i) memcpy(b + 8 + 4 * i, &pdwSubs[i], 4);  // little-endian, as stored
  return len;
}

std::string ACC_S_SidToString(PSID pSid) {
  if (!IsValidSid(pSid)) return "";
  std::string s = "S-1-" + std::to_string(Authority(pSid));
  for (int i = 0; i < Bytes(pSid)[1]; ++i) s += "-" + std::to_string(Sub(pSid, i));
  return s;
}

std::string ACC_S_ComputerName(void) {
  char host[256] = {};
  // The zeroed last byte is kept out of the size, so a truncated name still ends in a zero.
  if (gethostname(host, sizeof host - 1) != 0) return "";
  char* dot = strchr(host, '.');
  if (dot) *dot = 0;
  return host;
}

// Users are searched before groups, so a name present in both databases gives the user's
// identifier. The outputs are optional and are written only on success.
BOOL ACC_S_LookupName(const char* pszAccount, std::string* psSid, std::string* psDomain, SID_NAME_USE* peUse) {
  if (!pszAccount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const char* name = strchr(pszAccount, '\\');
  // For DOMAIN\bob only bob is looked up; the prefix is not compared with the computer name.
  name = name ? name + 1 : pszAccount;
  BYTE sid[SECURITY_MAX_SID_SIZE];
  std::vector<char> buf(16384);
  struct passwd pw, *pwr = nullptr;
  struct group gr, *grr = nullptr;
  DWORD len = 0;
  SID_NAME_USE use = SidTypeUnknown;
  if (getpwnam_r(name, &pw, buf.data(), buf.size(), &pwr) == 0 && pwr) {
    DWORD subs[2] = {ACC_UNIX_USER_RID, static_cast<DWORD>(pw.pw_uid)};
    len = ACC_S_BuildSid(ACC_UNIX_AUTHORITY, subs, 2, sid, sizeof sid);
    use = SidTypeUser;
  } else if (getgrnam_r(name, &gr, buf.data(), buf.size(), &grr) == 0 && grr) {
    DWORD subs[2] = {ACC_UNIX_GROUP_RID, static_cast<DWORD>(gr.gr_gid)};
    len = ACC_S_BuildSid(ACC_UNIX_AUTHORITY, subs, 2, sid, sizeof sid);
    use = SidTypeGroup;
  } else {
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  // The string carries the binary identifier, zero bytes included, so its length must be used and
  // not a C string end.
  if (psSid) psSid->assign(reinterpret_cast<const char*>(sid), len);
  if (psDomain) *psDomain = ACC_S_ComputerName();
  if (peUse) *peUse = use;
  return TRUE;
}

BOOL ACC_S_LookupSid(PSID pSid, std::string* psName, std::string* psDomain, SID_NAME_USE* peUse) {
  if (!IsValidSid(pSid)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  BYTE count = Bytes(pSid)[1];
  uint64_t auth = Authority(pSid);
  // This is S-1-1-0, answered without a database and with an empty domain.
  if (auth == 1 && count == 1 && Sub(pSid, 0) == 0) {
    if (psName) *psName = "Everyone";
    if (psDomain) psDomain->clear();
    if (peUse) *peUse = SidTypeWellKnownGroup;
    return TRUE;
  }
  if (auth == ACC_UNIX_AUTHORITY && count == 2) {
    // The names found point into this buffer, so they are copied out while it is alive.
    std::vector<char> buf(16384);
    DWORD id = Sub(pSid, 1);
    // In S-1-22-1-1000 the first sub-authority selects the user database and the second is the
    // uid. An ID without an entry falls through to ERROR_NONE_MAPPED.
    if (Sub(pSid, 0) == ACC_UNIX_USER_RID) {
      struct passwd pw, *r = nullptr;
      if (getpwuid_r(static_cast<uid_t>(id), &pw, buf.data(), buf.size(), &r) == 0 && r) {
        if (psName) *psName = pw.pw_name;
        if (psDomain) *psDomain = ACC_S_ComputerName();
        if (peUse) *peUse = SidTypeUser;
        return TRUE;
      }
    } else if (Sub(pSid, 0) == ACC_UNIX_GROUP_RID) {
      struct group gr, *r = nullptr;
      if (getgrgid_r(static_cast<gid_t>(id), &gr, buf.data(), buf.size(), &r) == 0 && r) {
        if (psName) *psName = gr.gr_name;
        if (psDomain) *psDomain = ACC_S_ComputerName();
        if (peUse) *peUse = SidTypeGroup;
        return TRUE;
      }
    }
  }
  SetLastError(ERROR_NONE_MAPPED);
  return FALSE;
}
