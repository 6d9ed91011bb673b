// POSIX access lists behind the server's file-rights operations.
#include "platform/Acl.h"

#include "platform/LastError.h"

#include <acl/libacl.h>
#include <cerrno>
#include <sys/acl.h>
#include <sys/stat.h>

namespace {

const BYTE* SidBytes(PSID p) { return static_cast<const BYTE*>(p); }

DWORD SidSub(PSID p, int i) {
  const BYTE* b = SidBytes(p) + 8 + 4 * i;
  // Built byte by byte, so neither alignment nor host byte order matters. The top byte is widened
  // to DWORD first, since shifting it as an int could reach the sign bit.
  return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<DWORD>(b[3]) << 24);
}

uint64_t SidAuthority(PSID p) {
  uint64_t a = 0;
  for (int i = 2; i < 8; ++i) a = (a << 8) | SidBytes(p)[i];
  return a;
}

// An acl_t that frees itself.
class AclHolder {
 public:
  explicit AclHolder(acl_t a = nullptr) : m_acl(a) {}
  ~AclHolder() {
    if (m_acl) acl_free(m_acl);
  }
  AclHolder(const AclHolder&) = delete;
  AclHolder& operator=(const AclHolder&) = delete;
  // Gives a reference because libacl may move a list while adding an entry or a mask; the holder
  // then owns and frees the new pointer.
  acl_t& get() { return m_acl; }
  void reset(acl_t a) {
    if (m_acl) acl_free(m_acl);
    m_acl = a;
  }

 private:
  acl_t m_acl;
};

int Fail(const char* step, const char** ppszFailedStep) {
  // errno is saved first, before another call can change it. The 0 returned lets a caller fail in
  // one return statement.
  int err = errno;
  SetLastError(PLAT_ErrorFromErrno(err));
  if (ppszFailedStep) *ppszFailedStep = step;
  return 0;
}

acl_tag_t TagOf(const ACL_ACCOUNT_def* a) {
  // ACL_USER and ACL_GROUP are the named entries. The owner's and owning group's own entries have
  // other tags, so they are not matched even when the ID is the same.
  return a->eKind == ACL_KIND_USER ? ACL_USER : a->eKind == ACL_KIND_GROUP ? ACL_GROUP : ACL_OTHER;
}

// The entry of the account in the list, or null.
acl_entry_t FindEntry(acl_t acl, const ACL_ACCOUNT_def* a) {
  acl_tag_t want = TagOf(a);
  acl_entry_t e;
  // acl_get_entry gives 1 for an entry, 0 at the end and -1 on error; the last two both end the
  // search.
  for (int id = ACL_FIRST_ENTRY; acl_get_entry(acl, id, &e) == 1; id = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(e, &tag) != 0 || tag != want) continue;
    // The entry for others has no qualifier to compare, so the tag alone decides.
    if (want == ACL_OTHER) return e;
    void* q = acl_get_qualifier(e);
    if (!q) continue;
    unsigned int id2 = want == ACL_USER ? static_cast<unsigned int>(*static_cast<uid_t*>(q))
                                        : static_cast<unsigned int>(*static_cast<gid_t*>(q));
    // The qualifier is an allocated copy, released once its ID has been read.
    acl_free(q);
    if (id2 == a->uId) return e;
  }
  return nullptr;
}

int SetPerms(acl_entry_t e, unsigned int perms) {
  acl_permset_t ps;
  if (acl_get_permset(e, &ps) != 0) return 0;
  // Clearing first makes this a replacement: setting read on an entry with rwx leaves r--.
  acl_clear_perms(ps);
  if (perms & ACL_PERM_READ) acl_add_perm(ps, ACL_READ);
  if (perms & ACL_PERM_WRITE) acl_add_perm(ps, ACL_WRITE);
  if (perms & ACL_PERM_EXECUTE) acl_add_perm(ps, ACL_EXECUTE);
  return acl_set_permset(e, ps) == 0 ? 1 : 0;
}

unsigned int GetPerms(acl_entry_t e) {
  acl_permset_t ps;
  if (acl_get_permset(e, &ps) != 0) return 0;
  unsigned int p = 0;
  if (acl_get_perm(ps, ACL_READ) == 1) p |= ACL_PERM_READ;
  if (acl_get_perm(ps, ACL_WRITE) == 1) p |= ACL_PERM_WRITE;
  if (acl_get_perm(ps, ACL_EXECUTE) == 1) p |= ACL_PERM_EXECUTE;
  return p;
}

// Sets or adds the account's entry in the list.
int PutEntry(acl_t* acl, const ACL_ACCOUNT_def* a, unsigned int perms) {
  acl_entry_t e = FindEntry(*acl, a);
  if (!e) {
    // An access list must already hold an entry for others, so a missing one is an error and is
    // not created. errno is set by hand because Fail reads it.
    if (a->eKind == ACL_KIND_EVERYONE) {
      errno = EINVAL;
      return 0;
    }
    // Creating an entry may move the list, which is why it is passed by pointer. The tag is set
    // before the qualifier because it determines how the qualifier is read.
    if (acl_create_entry(acl, &e) != 0 || acl_set_tag_type(e, TagOf(a)) != 0) return 0;
    if (a->eKind == ACL_KIND_USER) {
      uid_t uid = static_cast<uid_t>(a->uId);
      if (acl_set_qualifier(e, &uid) != 0) return 0;
    } else {
      gid_t gid = static_cast<gid_t>(a->uId);
      if (acl_set_qualifier(e, &gid) != 0) return 0;
    }
  }
  return SetPerms(e, perms);
}

// Drops the account's entry (Everyone: no bits for others).
int DropEntry(acl_t acl, const ACL_ACCOUNT_def* a) {
  acl_entry_t e = FindEntry(acl, a);
  // A missing entry counts as success, so a removal can be repeated.
  if (!e) return 1;
  // A valid list needs its entry for others, so the bits are cleared and the entry stays.
  if (a->eKind == ACL_KIND_EVERYONE) return SetPerms(e, 0);
  return acl_delete_entry(acl, e) == 0 ? 1 : 0;
}

// A folder's default list; when it has none yet, one made of the access
// list's owner, group and other entries.
acl_t DefaultList(const char* path, acl_t access) {
  acl_t def = acl_get_file(path, ACL_TYPE_DEFAULT);
  if (!def) return nullptr;
  if (acl_entries(def) > 0) return def;
  acl_free(def);
  def = acl_init(4);
  if (!def) return nullptr;
  acl_entry_t e;
  for (int id = ACL_FIRST_ENTRY; acl_get_entry(access, id, &e) == 1; id = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(e, &tag) != 0) continue;
    // Named entries and the mask are not copied. An access list with user::rwx, user:1000:r--,
    // group::r-x and other::--- yields a default list of user::rwx, group::r-x and other::---; the
    // mask is calculated later in Change.
    if (tag != ACL_USER_OBJ && tag != ACL_GROUP_OBJ && tag != ACL_OTHER) continue;
    acl_entry_t copy;
    if (acl_create_entry(&def, &copy) != 0 || acl_copy_entry(copy, e) != 0) {
      acl_free(def);
      return nullptr;
    }
  }
  return def;
}

bool IsFolder(const char* path) {
  struct stat st;
  // stat follows symbolic links, so a link to a folder counts as one. A failed stat counts as no
  // folder.
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Changes one list of the file: put (with bits) or drop the account's entry.
int Change(const char* path, acl_type_t type, const ACL_ACCOUNT_def* a, bool put, unsigned int perms,
           const char** ppszFailedStep) {
  // Read for either list type: it is the list to edit, or the model for a new default list.
  AclHolder access(acl_get_file(path, ACL_TYPE_ACCESS));
  if (!access.get()) return Fail("GetFileSecurity", ppszFailedStep);
  AclHolder list;
  if (type == ACL_TYPE_ACCESS) {
    // The edit works on a duplicate, so each holder frees its own list.
    list.reset(acl_dup(access.get()));
  } else if (put) {
    list.reset(DefaultList(path, access.get()));
  } else {
    list.reset(acl_get_file(path, ACL_TYPE_DEFAULT));
    if (list.get() && acl_entries(list.get()) == 0) return 1;  // nothing inherited to drop
  }
  if (!list.get()) return Fail("GetFileSecurity", ppszFailedStep);
  // This changes the list in memory only; the file keeps its old rights until acl_set_file
  // succeeds.
  if (!(put ? PutEntry(&list.get(), a, perms) : DropEntry(list.get(), a)))
    return Fail("SetFileSecurity", ppszFailedStep);
  // A list with named entries needs a mask, and the mask limits them. It becomes the union of the
  // named and group entries, replacing any narrower one: user 1000 with rw- beside a group with
  // r-- gives rw-.
  if (acl_calc_mask(&list.get()) != 0 || acl_set_file(path, type, list.get()) != 0)
    return Fail("SetFileSecurity", ppszFailedStep);
  return 1;
}

}  // namespace

// Translates by the identifier's form alone, without asking the account databases, so a uid or gid
// with no account is accepted too. On failure pAccount is left as it was.
int ACL_S_AccountFromSid(PSID pSid, ACL_ACCOUNT_def* pAccount) {
  if (!pAccount || !IsValidSid(pSid)) {
    SetLastError(ERROR_INVALID_SID);
    return 0;
  }
  BYTE count = SidBytes(pSid)[1];
  uint64_t auth = SidAuthority(pSid);
  if (auth == 1 && count == 1 && SidSub(pSid, 0) == 0) {
    *pAccount = {ACL_KIND_EVERYONE, 0};
    return 1;
  }
  if (auth == ACC_UNIX_AUTHORITY && count == 2) {
    DWORD kind = SidSub(pSid, 0);
    if (kind == ACC_UNIX_USER_RID || kind == ACC_UNIX_GROUP_RID) {
      *pAccount = {kind == ACC_UNIX_USER_RID ? ACL_KIND_USER : ACL_KIND_GROUP, SidSub(pSid, 1)};
      return 1;
    }
  }
  SetLastError(ERROR_INVALID_SID);
  return 0;
}

unsigned int ACL_S_PermsFromMask(DWORD dwMask, bool bFolder) {
  unsigned int p = 0;
  if (dwMask & (GENERIC_ALL | GENERIC_READ | ACL_FILE_READ_DATA)) p |= ACL_PERM_READ;
  if (dwMask & (GENERIC_ALL | GENERIC_WRITE | ACL_FILE_WRITE_DATA | ACL_FILE_APPEND_DATA)) p |= ACL_PERM_WRITE;
  if (dwMask & (GENERIC_ALL | GENERIC_EXECUTE | ACL_FILE_EXECUTE)) p |= ACL_PERM_EXECUTE;
  // On a folder, read lists the names but reaching the entries needs execute, so a read mask gives
  // r-x there and r-- on a file.
  if (bFolder && (p & ACL_PERM_READ)) p |= ACL_PERM_EXECUTE;
  return p;
}

// A folder gets the entry twice: in its access list for itself and in its default list for what is
// created inside later. Existing contents are not visited.
int ACL_S_SetEntry(const char* pszPath, const ACL_ACCOUNT_def* pAccount, unsigned int uPerms,
                   const char** ppszFailedStep) {
  if (!pszPath || !pAccount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The access list is written first and is not rolled back, so a failure on the default list
  // leaves the folder with the first change in place.
  if (!Change(pszPath, ACL_TYPE_ACCESS, pAccount, true, uPerms, ppszFailedStep)) return 0;
  if (IsFolder(pszPath)) return Change(pszPath, ACL_TYPE_DEFAULT, pAccount, true, uPerms, ppszFailedStep);
  return 1;
}

int ACL_S_RemoveEntry(const char* pszPath, const ACL_ACCOUNT_def* pAccount, const char** ppszFailedStep) {
  if (!pszPath || !pAccount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (!Change(pszPath, ACL_TYPE_ACCESS, pAccount, false, 0, ppszFailedStep)) return 0;
  // The default list may hold the account even when the access list did not, so it is handled in
  // either case.
  if (IsFolder(pszPath)) return Change(pszPath, ACL_TYPE_DEFAULT, pAccount, false, 0, ppszFailedStep);
  return 1;
}

// Reports the bits stored in the entry without applying the mask: rw- under a mask of r-- still
// reads as read and write. A 0 means no list or no entry and leaves puPerms alone; an entry
// without bits gives 1 and 0 permissions.
int ACL_S_GetEntry(const char* pszPath, const ACL_ACCOUNT_def* pAccount, bool bDefault, unsigned int* puPerms) {
  if (!pszPath || !pAccount) return 0;
  AclHolder list(acl_get_file(pszPath, bDefault ? ACL_TYPE_DEFAULT : ACL_TYPE_ACCESS));
  if (!list.get()) return 0;
  acl_entry_t e = FindEntry(list.get(), pAccount);
  if (!e) return 0;
  if (puPerms) *puPerms = GetPerms(e);
  return 1;
}
