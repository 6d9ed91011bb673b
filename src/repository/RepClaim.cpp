// Taking over another server's repository: its signed location list becomes
// this server's, every location gets this server as owner (sector 0 of a
// repository disk, "KZSignature.txt" of a folder or share, and the list), the
// deduplicated stores are attached again, the new list is signed and spread,
// and the server restarts on it. A failure on the way writes every owner
// back and restores the old list.
#include "repository/RepClaim.h"

#include "foundation/MemPool.h"
#include "service/WinUtilsCards.h"
#include "service/WinUtilsShares.h"
#include "foundation/WinUtilsVolumes.h"
#include "manager/MGR.h"
#include "platform/mlFileFunctions.h"
#include "platform/mlWin.h"
#include "repository/FsiRedundant.h"
#include "repository/RepLibSpread.h"
#include "repository/RepLibUtils.h"
#include "repository/RepMgr.h"
#include "repository/ReplibListMgr.h"
#include "repository/ReplibMgr.h"
#include "repository/Vntl.h"
#include "service/Conf.h"
#include "foundation/EventLog.h"
#include "volumes/VMDB.h"
#include "volumes/VMUpdate.h"

#include <cstdio>
#include <cstring>
#include <string>

MEM_POOL_def REP_DISPATCHER_sClaimChangesLocMemPool;
// The head points at itself, which is the empty state, so IsListEmpty and the walks work even
// before REP_CLAIM_S_Init has run.
LIST_ENTRY REP_DISPATCHER_sClaimChangesLocList = {&REP_DISPATCHER_sClaimChangesLocList,
                                                  &REP_DISPATCHER_sClaimChangesLocList};

namespace {

const char* const kWho = "REP_DISPATCHER_S_ClaimRepository";

std::string ListPath() { return std::string(REPLIB_LISTMGR_szCommonFilesPath) + REPLIB_LISTMGR_LOCATIONS_FILE; }

// A private-profile value; false when the key is missing.
bool Read(const std::string& file, const char* section, const char* key, char* out, DWORD size) {
  // Default handed back for an absent key, so that an empty value still counts as found. When Read
  // returns false, out holds this marker, not an empty string, so a caller that keeps the buffer
  // must clear it. The marker takes 10 bytes with its terminator; a smaller buffer would cut it
  // and the comparison would report a value.
  static const char kMissing[] = "\x01missing\x01";
  ml_GetPrivateProfileString(section, key, kMissing, out, size, file.c_str());
  return strcmp(out, kMissing) != 0;
}

bool Write(const std::string& file, const char* section, const char* key, const char* value) {
  if (ml_WritePrivateProfileString(section, key, value, file.c_str())) return true;
  PrintToTrace("REP_MGR_S_ClaimRepository: Can't write to file [%s] [%s][%s] \n", file.c_str(), section, key);
  EVENT_LOG_TRACE(14, REP, "REP_MGR_S_ClaimRepository: Can't write to file [%s] [%s][%s] \n", file.c_str(), section,
                  key);
  return false;
}

// A whole decimal number (no sign, no trailing text).
bool Decimal(const char* text, DWORD* value) {
  if (!*text) return false;
  unsigned long long v = 0;
  for (const char* p = text; *p; ++p) {
    // The range test runs before the multiplication, so v is at most 4294967295 there and the
    // product fits 64 bits. "4294967296" gets through the loop and is refused after it; one more
    // digit would be refused here. *value stays untouched on failure.
    if (*p < '0' || *p > '9' || v > 0xFFFFFFFFull) return false;
    v = v * 10 + static_cast<unsigned>(*p - '0');
  }
  if (v > 0xFFFFFFFFull) return false;
  *value = static_cast<DWORD>(v);
  return true;
}

void Copy(const std::string& from, const std::string& to, bool logged) {
  if (ml_CopyFile(from.c_str(), to.c_str(), FALSE)) return;
  if (logged)
    EVENT_LOG_TRACE(14, REP, "REP_DISPATCHER_S_ClaimRepository: Sorry, can't copy from [%s] to [%s]\n", from.c_str(),
                    to.c_str());
}

// The folder location's "KZSignature.txt": reads the old owner into saved
// (when asked) and writes the owner; false when the file cannot be opened.
bool FolderOwner(const char* root, const char* owner, char* saved) {
  const std::string file = std::string(root) + REPLIB_LISTMGR_SIGNATURE_FILE;
  const int h = CONF_S_OpenFile(file.c_str(), CONF_OPEN_EXISTING, 1);
  if (h == -1) return false;
  // The old owner has to be read before the write below replaces it. The rollback passes null, as
  // it has nothing to save. An unreadable owner is saved as REP_CLAIM_EMPTY, which makes
  // ClaimFailedExitCode leave this folder alone.
  if (saved) {
    DWORD len = REP_CLAIM_OWNER_SIZE;
    if (!CONF_S_ReadString(h, REPLIB_LISTMGR_SIGNATURE_TITLE, "Owner", saved, &len)) {
      PrintToTrace("REP_MGR_S_ClaimRepository: Can't CONF_S_ReadString [Owner] on rep directory [%s]\n", root);
      snprintf(saved, REP_CLAIM_OWNER_SIZE, "%s", REP_CLAIM_EMPTY);
    }
  }
  if (!CONF_S_WriteString(h, REPLIB_LISTMGR_SIGNATURE_TITLE, "Owner", owner))
    PrintToTrace("REP_MGR_S_ClaimRepository: Can't CONF_S_WriteString [Owner] on rep directory [%s]\n", root);
  CONF_S_CloseFile(h);
  return true;
}

void FreeEntries() {
  // RemoveHeadList unlinks an entry before its chunk is freed, so the list never leads into a
  // returned chunk.
  while (!IsListEmpty(&REP_DISPATCHER_sClaimChangesLocList))
    MEM_S_FreeChunk(&REP_DISPATCHER_sClaimChangesLocMemPool,
                    CONTAINING_RECORD(RemoveHeadList(&REP_DISPATCHER_sClaimChangesLocList), REP_CLAIM_CHANGE_def,
                                      sLink));
}

}  // namespace

int REP_CLAIM_S_Init(void) {
  // The static initialiser runs on the first call only and its outcome is kept: later calls make
  // no second pool, and after a failure they return 0 again.
  static const bool created = MEM_S_CreateMEMPool(&REP_DISPATCHER_sClaimChangesLocMemPool, sizeof(REP_CLAIM_CHANGE_def),
                                                  1, 1, "REP_DISPATCHER_sClaimChangesLocMemPool") != 0;
  if (!created) {
    EVENT_LOG_TRACE(18, REP, "REP_MGR_S_Init: Sorry, can't create the REP_DISPATCHER_sClaimChangesLocMemPool\n");
    return 0;
  }
  FreeEntries();
  return 1;
}

int REP_MGR_S_IsDedupedRepository(const char* pszSection, const char* pszListPath) {
  char value[64];
  // A missing or non-numeric DedupeType is logged and taken as not deduplicated, so the claim goes
  // on without attaching a store. "0" gives 0 and "2" gives 1.
  if (!Read(pszListPath, pszSection, "DedupeType", value, sizeof value)) {
    EVENT_LOG_TRACE(14, REP, "REP_MGR_S_IsDedupedRepository: no DedupeType in file %s, record %s.\n", pszListPath,
                    pszSection);
    return 0;
  }
  DWORD type = 0;
  if (!Decimal(value, &type)) {
    EVENT_LOG_TRACE(14, REP, "REP_MGR_S_IsDedupedRepository: ml_sscanf failed for string %s file %s, record %s.\n.",
                    value, pszListPath, pszSection);
    return 0;
  }
  return type ? 1 : 0;
}

int REP_MGR_S_ClaimDeupData(const char* pszSection, const char* pszListPath) {
  const BYTE* a = reinterpret_cast<const BYTE*>(&WinUtils_sPrimaryAdapter.dwIPAddress);
  char address[32];
  snprintf(address, sizeof address, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
  // The list is changed before the path is read, so a 0 from here can leave the new address in it;
  // the claim answers that 0 with the rollback.
  if (!Write(pszListPath, pszSection, "StorageNetIPAddress", address)) return 0;
  char path[REP_CLAIM_PATH_SIZE];
  if (!Read(pszListPath, pszSection, "PhysicalPath", path, sizeof path)) return 0;
  return VNTLInit() && VNTLCreate(path) ? 1 : 0;
}

int ClaimFailedExitCode(const char* pszListBackup, const char* pszSignatureBackup, const char* pszSignaturePath) {
  const std::string list = ListPath();
  Copy(pszListBackup, list, true);
  Copy(pszSignatureBackup, pszSignaturePath, true);
  ml_DeleteFile(pszListBackup);
  ml_DeleteFile(pszSignatureBackup);
  for (LIST_ENTRY* e = REP_DISPATCHER_sClaimChangesLocList.Flink; e != &REP_DISPATCHER_sClaimChangesLocList;
       e = e->Flink) {
    const auto* c = CONTAINING_RECORD(e, REP_CLAIM_CHANGE_def, sLink);
    // Skips entries the claim had not begun to change and those whose former owner could not be
    // read; writing the marker back would make it the owner.
    if (!c->flChanged || !strcmp(c->szSavedOwner, REP_CLAIM_EMPTY)) continue;
    if (c->flFolder) {
      if (!FolderOwner(c->szRootPath, c->szSavedOwner, nullptr))
        PrintToTrace("REP_MGR_S_ClaimRepository: Can't CONF_S_WriteString [Owner] on rep directory [%s]\n",
                     c->szRootPath);
    } else {
      REPLIB_MGR_S_ChangeOwner(c->dwDiskNumber, c->flPairMember, c->szSavedOwner, c->szRootPath);
    }
  }
  FreeEntries();
  // The flag, the updates and the sanity check are released last, once files and owners have been
  // dealt with.
  REP_MGR_flRunningClaim = 0;
  VM_S_ResumeUpdate();
  REPLIB_LISTMGR_S_UnLockSanity();
  return 1;
}

int REP_DISPATCHER_S_ClaimRepository(const char* pszNewList, const char* pszOwner) {
  if (!pszOwner) return 0;
  VM_S_SuspendUpdate();
  REPLIB_LISTMGR_S_LockSanity();
  const std::string list = ListPath();
  const std::string sig = list + FSI_REDUNDENT_SIG_SUFFIX;
  const std::string listOld = list + ".old", sigOld = list + ".sig.old";
  const bool given = pszNewList && *pszNewList;
  // Releases the two holds only, so it fits exits before the walk, when no owner has changed.
  // After that fail is needed, which also restores files and owners.
  auto giveUp = [] {
    VM_S_ResumeUpdate();
    REPLIB_LISTMGR_S_UnLockSanity();
    return 0;
  };
  // A given list must pass the signature check before any file here is touched. An empty path
  // skips this and works on the list already in place.
  if (given && !FSI_REDUNDENT_SignatureFile(pszNewList, FSI_REDUNDENT_VERIFY, 1)) {
    EVENT_LOG_TRACE(14, REP,
                    "REP_DISPATCHER_S_ClaimRepository: Sorry, new Locations.ini file is not signatured. "
                    "ClaimRepository process FAILED.\n");
    return giveUp();
  }
  // Old backups go first: if a copy below fails, a later rollback finds no backup rather than one
  // from an earlier claim.
  ml_DeleteFile(listOld.c_str());
  ml_DeleteFile(sigOld.c_str());
  Copy(list, listOld, true);
  Copy(sig, sigOld, true);
  // Only the list is copied. Its signature would not survive the edits of the walk, so the list is
  // signed again afterwards.
  if (given && !ml_CopyFile(pszNewList, list.c_str(), FALSE)) {
    EVENT_LOG_TRACE(14, REP,
                    "REP_DISPATCHER_S_ClaimRepository: Sorry, can't copy from [%s] to [%s]. "
                    "REP_DISPATCHER_S_ClaimRepository FAILED.\n",
                    pszNewList, list.c_str());
    ml_DeleteFile(listOld.c_str());
    ml_DeleteFile(sigOld.c_str());
    return giveUp();
  }

  REP_MGR_flRunningClaim = 1;
  // Entries left from an earlier claim would make the rollback rewrite owners this one never
  // touched.
  FreeEntries();
  DWORD count = 0;
  const bool counted = RepLib_Utils_S_GetNumberOfRecordsInFile(&count) != 0;
  PrintToTrace("REP_DISPATCHER_S_ClaimRepository: Claim Started\n");
  auto fail = [&] {
    ClaimFailedExitCode(listOld.c_str(), sigOld.c_str(), sig.c_str());
    return 0;
  };
  int missing = 0;
  for (DWORD i = 1;; ++i) {
    // With a known count the walk reads Record1 to Record(count + 1), so 3 records mean sections 1
    // to 4, and gaps do not stop it. Without a count it ends after 11 missing sections in a row:
    // if 3 is the last used, 4 to 14 are tried and the test stops at 15.
    if (counted ? i > count + 1 : missing >= REP_CLAIM_MISSING_LIMIT) break;
    char section[32];
    snprintf(section, sizeof section, "Record%u", i);
    char value[REP_CLAIM_PATH_SIZE];
    if (!Read(list, section, "Owner", value, sizeof value)) {
      ++missing;
      continue;
    }
    // A section with the marker as owner is passed over unchanged. It neither adds to the run of
    // missing sections nor resets it.
    if (!strcmp(value, REP_CLAIM_EMPTY)) continue;
    missing = 0;
    // The store is attached before the location's owner is touched, so a failure here leaves no
    // owner of this section to write back.
    if (REP_MGR_S_IsDedupedRepository(section, list.c_str()) && !REP_MGR_S_ClaimDeupData(section, list.c_str())) {
      EVENT_LOG_TRACE(14, REP, "REP_MGR_S_ClaimRepository: Can't claim dedup data for record %s\n", section);
      return fail();
    }
    DWORD type = 0;
    if (!Read(list, section, "Type", value, sizeof value)) {
      PrintToTrace("REP_MGR_S_ClaimRepository: Can't read from file [%s] [%s - Type] \n", list.c_str(), section);
      EVENT_LOG_TRACE(14, REP, "REP_MGR_S_ClaimRepository: Can't read from file [%s] [%s - Type] \n", list.c_str(),
                      section);
      return fail();
    }
    if (!Decimal(value, &type)) {
      PrintToTrace("REP_MGR_S_ClaimRepository: Can't read from file [%s] [%s - Type], Type is not number.\n",
                   list.c_str(), section);
      EVENT_LOG_TRACE(14, REP, "REP_MGR_S_ClaimRepository: Can't read from file [%s] [%s - Type] , Type is not number.\n",
                      list.c_str(), section);
      return fail();
    }
    // A storage bin and the data folder change owner in the list only.
    if (type != REPOSITORY_LOCATION_TYPE_SB_BIN && type != REPOSITORY_LOCATION_TYPE_DATA_FOLDER) {
      if (!Read(list, section, "PhysicalSignature", value, sizeof value)) {
        PrintToTrace("REP_MGR_S_ClaimRepository: Can't read from file [%s] [%s - PhysicalSignature] \n", list.c_str(),
                     section);
        EVENT_LOG_TRACE(14, REP, "REP_MGR_S_ClaimRepository: Can't read from file [%s] [%s - PhysicalSignature] \n",
                        list.c_str(), section);
        return fail();
      }
      auto* c = static_cast<REP_CLAIM_CHANGE_def*>(MEM_S_GetChunk(&REP_DISPATCHER_sClaimChangesLocMemPool));
      if (!c) {
        PrintToTrace("REP_MGR_S_ClaimRepository: MEM_S_GetChunk from mem pool REP_DISPATCHER_sClaimChangesLocMemPool "
                     "return NULL.\n");
        EVENT_LOG_TRACE(14, REP, "REP_MGR_S_ClaimRepository: MEM_S_GetChunk from mem pool "
                                 "REP_DISPATCHER_sClaimChangesLocMemPool return NULL.\n");
        return fail();
      }
      // Cleared before linking, since the memset would wipe the links. The entry is listed before
      // the location is touched; while flChanged is 0 the rollback writes nothing for it and just
      // frees it.
      memset(c, 0, sizeof *c);
      InsertTailList(&REP_DISPATCHER_sClaimChangesLocList, &c->sLink);
      DWORD signature = 0;
      // A signature that is not a number leaves the location and UNCPath as they are; just the
      // list's owner changes. The entry keeps an empty root, so the spread skips it.
      if (Decimal(value, &signature)) {
        const bool hasPath = Read(list, section, "PhysicalPath", c->szRootPath, sizeof c->szRootPath);
        // Read left its marker in the buffer, which must not pass for a path. The missing path is
        // not refused yet; the folder branch below does that.
        if (!hasPath) c->szRootPath[0] = 0;
        // The signature decides the kind: one that matches a physical disk means a repository
        // disk, no match means a folder or share.
        VMDB_PHYSICAL_DISK* pd = VMDB_S_GetPhysicalDiskByPhysicalSignature(signature);
        if (pd) {
          const DWORD number = pd->uiPhysicalDiskNumber;
          if (number >= REP_MGR_LOCAL_DISKS) {
            EVENT_LOG_TRACE(14, REP,
                            "REP_MGR_S_ClaimRepository:Claim is denied since the following repository object \"%s\". "
                            "Invalid disk Id (%d) for disk signature 0x%x.\n",
                            c->szRootPath, static_cast<int>(number), signature);
            return fail();
          }
          // The root comes from the list, and its drive letter can stand for another volume on
          // this server. A fixed drive must therefore lie on the disk that the signature names, a
          // root with no volume is accepted, and other kinds, such as a network or CD drive, are
          // refused.
          const UINT drive = ml_GetDriveType(c->szRootPath);
          if (drive == DRIVE_FIXED) {
            // A root whose volume has no extent on a disk of the server is not on this one either.
            DWORD on = REP_MGR_MOUNT_FIRST_DISK;
            if (!WinUtils_S_GetDiskNumberOfBasicVolume(c->szRootPath, &on, nullptr) || on != number) {
              EVENT_LOG_TRACE(14, REP,
                              "REP_MGR_S_ClaimRepository:Claim is denied since the following repository object "
                              "\"%s\". The Volume %s is not in disk Id (%d).\n",
                              c->szRootPath, c->szRootPath, static_cast<int>(number));
              return fail();
            }
          } else if (drive != DRIVE_NO_ROOT_DIR) {
            EVENT_LOG_TRACE(14, REP,
                            "REP_MGR_S_ClaimRepository:Claim is denied since the following repository object \"%s\". "
                            "The Volume %s is Mount to another media.\n",
                            c->szRootPath, c->szRootPath);
            return fail();
          }
          c->flPairMember = type == REPOSITORY_LOCATION_TYPE_SB_SECONDARY ? 1 : 0;
          c->dwDiskNumber = number;
          DWORD length = sizeof c->szSavedOwner;
          // Saved before the change overwrites it. Without a readable owner the marker is stored,
          // and a rollback then leaves this disk alone.
          if (!RepLib_Utils_S_GetRepositoryDiskOwner(number, c->szSavedOwner, &length)) {
            PrintToTrace("REP_MGR_S_ClaimRepository: Can't CONF_S_ReadString [Owner] on rep disk %d [%s]\n",
                         static_cast<int>(number), c->szRootPath);
            snprintf(c->szSavedOwner, sizeof c->szSavedOwner, "%s", REP_CLAIM_EMPTY);
          }
          PrintToTrace("REP_DISPATCHER_S_ClaimRepository: Claim Repository Disk %d\n", static_cast<int>(number));
          // Set before the attempt, so a change that fails partway is also written back.
          c->flChanged = 1;
          REP_MGR_S_ShowDiskState(number, signature, REP_MGR_STATE_MANAGING);
          const int r = REPLIB_MGR_S_ChangeOwner(number, c->flPairMember, pszOwner, c->szRootPath);
          REP_MGR_S_ShowDiskState(number, signature, REP_MGR_STATE_NONE);
          // REPLIB_MGR_S_ChangeOwner returns 0 for success, unlike the functions here. The shown
          // state is reset before this test, so a failure does not leave the disk marked as
          // managing.
          if (r) {
            EVENT_LOG_TRACE(14, REP,
                            "REP_MGR_S_ClaimRepository:REPLIB_MGR_S_ChangeOwner Failed on disk Id (%d) for disk "
                            "signature 0x%x.\n",
                            static_cast<int>(number), signature);
            return fail();
          }
        } else {
          if (!hasPath) {
            PrintToTrace("REP_MGR_S_ClaimRepository: Can't read from file [%s] [%s - PhysicalPath] \n", list.c_str(),
                         section);
            EVENT_LOG_TRACE(14, REP, "REP_MGR_S_ClaimRepository: Can't read from file [%s] [%s - PhysicalPath] \n",
                            list.c_str(), section);
            return fail();
          }
          // Saves the old owner and writes the new one in a single open. On false nothing was
          // written, so flChanged stays 0 and the rollback skips the entry.
          if (!FolderOwner(c->szRootPath, pszOwner, c->szSavedOwner)) {
            PrintToTrace("REP_MGR_S_ClaimRepository: Claim is denied since the following repository object \"%s\" "
                         ".Can't find KZSignature.txt in repository on folder\n",
                         c->szRootPath);
            EVENT_LOG_TRACE(14, REP,
                            "REP_MGR_S_ClaimRepository: Claim is denied since the following repository object \"%s\" "
                            ".Can't find KZSignature.txt in repository on folder\n",
                            c->szRootPath);
            return fail();
          }
          c->flFolder = 1;
          c->flChanged = 1;
        }
        char unc[REP_CLAIM_PATH_SIZE];
        // The share path is looked up again on this server; when there is none, the marker
        // replaces the list's value so that no former path stays.
        if (!WinUtils_S_GetUNCPathIfExists(c->szRootPath, unc, sizeof unc, nullptr))
          snprintf(unc, sizeof unc, "%s", REP_CLAIM_EMPTY);
        if (!Write(list, section, "UNCPath", unc)) return fail();
      }
    }
    if (!Write(list, section, "Owner", pszOwner)) return fail();
  }

  // Has to follow the last write to the list, as a later edit would break the signature. It is the
  // last step that can roll back; failures after it are only logged.
  if (!FSI_REDUNDENT_SignatureFile(list.c_str(), FSI_REDUNDENT_SIGN, 1)) {
    PrintToTrace("REP_MGR_S_ClaimRepository: Failed to signature new Locations.ini file\n");
    EVENT_LOG_TRACE(14, REP, "REP_MGR_S_ClaimRepository: Failed to signature new Locations.ini file\n");
    return fail();
  }
  auto spread = [&](const std::string& to) {
    PrintToTrace("REP_DISPATCHER_S_ClaimRepository: Copy %s to %s\n", list.c_str(), to.c_str());
    Copy(list, to, true);
    Copy(sig, to + FSI_REDUNDENT_SIG_SUFFIX, true);
  };
  spread(std::string(REPLIB_LISTMGR_szCommonFilesPath) + REPLIB_LISTMGR_MIRROR_FOLDER + REPLIB_LISTMGR_LOCATIONS_FILE);
  PrintToTrace("REP_DISPATCHER_S_ClaimRepository: Start spread New Locations.ini file\n");
  for (LIST_ENTRY* e = REP_DISPATCHER_sClaimChangesLocList.Flink; e != &REP_DISPATCHER_sClaimChangesLocList;
       e = e->Flink) {
    const auto* c = CONTAINING_RECORD(e, REP_CLAIM_CHANGE_def, sLink);
    // A copy goes to folders, shares and changed disks that have a root, but not to pair members.
    // An entry with an empty root, such as that of a non-numeric signature, is left out.
    if (c->szRootPath[0] && (c->flFolder || (c->flChanged && !c->flPairMember)))
      spread(std::string(c->szRootPath) + REPLIB_LISTMGR_LOCATIONS_FILE);
  }
  FreeEntries();
  if (!RepLib_Utils_S_SpreadBriskMount(0))
    EVENT_LOG_TRACE(14, REP, "%s: RepLib_Utils_S_SpreadBriskMount has failed\n", kWho);
  ml_DeleteFile(listOld.c_str());
  ml_DeleteFile(sigOld.c_str());
  PrintToTrace("REP_DISPATCHER_S_ClaimRepository: Claim finished (status = %s)\n", "OK");
  // Raised after the list, its signature and the copies have been dealt with, so that the restart
  // finds the finished state.
  MGR_flResetAppliance = 1;
  return 1;
}
