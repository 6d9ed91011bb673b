// The cleanup's control-file work on the job folders: the folders of a job
// on every location, the swap of control files by suffix, the switch of a
// job's temporary files into place and its undoing, the removal of
// temporary and old files, and the move of whole megablock data files
// between job folders on one location.
//
// Every step can run again after a restart: a swap finds nothing left to do
// for files already swapped, and a data file found at its target and not at
// its source counts as moved. No rename ever replaces an existing file.
#include "datamover/DmCleanup.h"
#include "datamover/DmCleanupFiles.h"

#include "foundation/DirSearch.h"
#include "foundation/EventLog.h"
#include "foundation/FileWrappers.h"
#include "foundation/RepFSI.h"
#include "foundation/WinUtilsVolumes.h"
#include "jobs/JobLocationList.h"
#include "platform/Root.h"
#include "platform/mlFileFunctions.h"
#include "repository/LocationParams.h"
#include "repository/RepDb.h"
#include "repository/RepFsiStore.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

const char* Owner() { return REPLIB_LISTMGR_szRepositoryName; }

bool IsFolder(const std::string& path) {
  // A path that is missing and one that cannot be queried both give false.
  struct stat st;
  return ml_stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFile(const std::string& path) {
  struct stat st;
  return ml_stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The regular files of the folder whose name's first occurrence of the
// suffix ends the name, as the names without the suffix.
std::vector<std::string> Matching(const std::string& folder, const char* pszSuffix) {
  // The list is complete before it is returned, so callers may rename or delete files while they
  // loop over it. A path that cannot be mapped or a folder that cannot be opened gives an empty
  // list.
  std::vector<std::string> out;
  char mapped[4096];
  if (!PLAT_MapPath(folder.c_str(), mapped, sizeof mapped)) return out;
  std::error_code ec;
  const size_t n = strlen(pszSuffix);
  for (const auto& e : std::filesystem::directory_iterator(mapped, ec)) {
    std::error_code fec;
    if (!e.is_regular_file(fec)) continue;
    const std::string name = e.path().filename().string();
    const size_t at = name.find(pszSuffix);
    // For ".TMP" the file "A.TMP" gives "A", while "A.TMP.TMP" is left out because its first match
    // ends at 5 of 9 characters. A whole file name works as a suffix too: "BITMAP.DTP" gives an
    // empty stem, and putting a suffix back on it yields the full name again.
    if (at != std::string::npos && at + n == name.size()) out.push_back(name.substr(0, at));
  }
  return out;
}

}  // namespace

std::vector<std::string> DM_CLEANUP_JobFolders(DWORD dwJobID) {
  std::vector<std::string> out;
  char folder[64];
  snprintf(folder, sizeof folder, "JOB%d", static_cast<int>(dwJobID));
  for (CLocation* l = REP_DB_GetNextLocation(Owner(), nullptr); l; l = REP_DB_GetNextLocation(Owner(), l)) {
    const _REPOSITORY_LOCATION_PARAMATERS_def* rec = REP_DB_GetLocationParams(l);
    if (!rec || rec->Type == REPOSITORY_LOCATION_TYPE_DATA_FOLDER) continue;
    const char* root = rec->Type == REPOSITORY_LOCATION_TYPE_NET_SHARE ? rec->UNCPath : rec->PhysicalPath;
    const std::string path = std::string(root) + "\\" + folder;
    // Only folders that exist are listed. A job without folders gives an empty list, and the loops
    // over it then do nothing, so a switch or rollback of such a job succeeds.
    if (IsFolder(path)) out.push_back(path);
  }
  return out;
}

int DM_CLEANUP_RemoveFilesBySuffix(const std::string& folder, const char* pszSuffix) {
  DIR_SEARCH_S_RemoveDirectorieContentFiltered(folder.c_str(), pszSuffix);
  // Success is judged by a fresh scan and not by the removal call, so a folder that had no such
  // files also counts as done.
  return Matching(folder, pszSuffix).empty() ? 1 : 0;
}

// Returns the part after the second separator from the end: "D:\Rep\JOB12\A.CTL" gives
// "JOB12\A.CTL". The result points into the caller's string and lives only as long as that does. A
// path with fewer than two separators gives null.
const char* DM_CLEANUP_GetPathLogicalFileName(const char* pszPath) {
  if (!pszPath) {
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_GetPathLogicalFileName: NULL INPUT\n");
    return nullptr;
  }
  int seen = 0;
  for (const char* p = pszPath + strlen(pszPath); p > pszPath; --p) {
    if (p[-1] == '\\' || p[-1] == '/') {
      if (++seen == 2) return p;
    }
  }
  EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_GetPathLogicalFileName: Bad path %s\n", pszPath);
  return nullptr;
}

// For each file with the pszFrom suffix, moves the pszMid file to pszTo and then the pszFrom file
// to pszMid. After a stop between the two renames, the mid file is gone and the from file is still
// listed, so a second run does only the last rename. No matching file means success. On a failure,
// files already swapped stay swapped and the next run goes on with the rest.
int DM_CLEANUP_S_SwapFilesByTypeOverRepository(const char* pszFolder, const char* pszFrom, const char* pszMid,
                                               const char* pszTo) {
  if (!pszFolder || !pszFrom || !pszMid || !pszTo) return 0;
  const std::string folder = pszFolder;
  for (const std::string& x : Matching(folder, pszFrom)) {
    const std::string from = folder + "\\" + x + pszFrom, mid = folder + "\\" + x + pszMid,
                      to = folder + "\\" + x + pszTo;
    // 1.-2. The current file becomes the old (or temporary) one.
    if (IsFile(mid)) {
      ml_chmod(mid.c_str(), 0600);
      const char* midName = DM_CLEANUP_GetPathLogicalFileName(mid.c_str());
      const char* toName = DM_CLEANUP_GetPathLogicalFileName(to.c_str());
      if (!midName || !toName) {
        EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_S_SwapFilesByTypeOverRepository: DM_CLEANUP_GetPathLogicalFileName failed for "
                        "file %s \n", mid.c_str());
        return 0;
      }
      // The repository knows the file by its logical name, so it is closed under that name before
      // the rename takes it away.
      REP_FSI_S_CloseFileInRepository(midName, 0, 1);
      // This call takes the new name first and the current name second, the opposite of WIN_Rename
      // below. A reported failure stops the swap only if the mid file is still there, because a
      // mid name that is free is all the next rename needs.
      if (!REP_FSI_S_RenameFileInRepository(toName, midName) && IsFile(mid)) {
        EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_S_SwapFilesByTypeOverRepository: REP_FSI_S_RenameFileInRepository failed for "
                        "file %s to name %s\n", mid.c_str(), to.c_str());
        return 0;
      }
    }
    // 3. The new file becomes current.
    ml_chmod(from.c_str(), 0600);
    if (!WIN_Rename(from.c_str(), mid.c_str())) {
      EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_S_SwapFilesByTypeOverRepository: M_Rename failed for file %s to name %s\n",
                      from.c_str(), mid.c_str());
      return 0;
    }
  }
  return 1;
}

namespace {

// Swaps the bitmap first and the control files second, folder by folder. A failed swap ends the
// work with 0, while leftovers that cannot be deleted are only traced. With flDeleteOld set, a
// rerun also deletes the old files that the interrupted run had set aside; without it they are
// kept, and the switch can still be undone.
int SwitchJob(DWORD dwJobID, bool flDeleteOld) {
  char prefix[64];
  // The closing backslash keeps the prefix of job 1 from also fitting the folder JOB12.
  snprintf(prefix, sizeof prefix, "JOB%d\\", static_cast<int>(dwJobID));
  REP_FSI_S_CloseAllFilesInRepository(prefix);
  for (const std::string& folder : DM_CLEANUP_JobFolders(dwJobID)) {
    if (!DM_CLEANUP_RemoveFilesBySuffix(folder, ".STP"))
      EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_SwitchControlFiles failed to remove [.STP] [%d]\n", static_cast<int>(dwJobID));
    const std::string odd = folder + "\\BITMAP.ODD";
    // An old bitmap of an earlier cleanup would hold the name that the current one is about to be
    // moved to, so it has to go before the swap.
    if (flDeleteOld && IsFile(odd) && !WIN_Delete(odd.c_str()))
      EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_SwitchControlFiles failed to remove [BITMAP.ODD] [%d]\n",
                      static_cast<int>(dwJobID));
    if (!DM_CLEANUP_S_SwapFilesByTypeOverRepository(folder.c_str(), "BITMAP.DTP", "BITMAP.DAT", "BITMAP.ODD")) {
      EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_SwitchControlFiles failed to swap files [BITMAP.DTP->BITAP.DAT->BITMAP.ODD] [%d]\n",
                      static_cast<int>(dwJobID));
      return 0;
    }
    // The old control files are cleared for the same reason, before .CTL files are renamed to
    // .OLD.
    if (flDeleteOld && !DM_CLEANUP_RemoveFilesBySuffix(folder, ".OLD"))
      EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_SwitchControlFiles failed to remove [.OLD] [%d]\n", static_cast<int>(dwJobID));
    if (!DM_CLEANUP_S_SwapFilesByTypeOverRepository(folder.c_str(), ".TMP", ".CTL", ".OLD")) {
      EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_SwitchControlFiles failed to swap files [TMP->CTL->OLD] [%d]\n",
                      static_cast<int>(dwJobID));
      return 0;
    }
  }
  return 1;
}

}  // namespace

int DM_CLEANUP_SwitchControlFilesJob(DWORD dwJobID) { return SwitchJob(dwJobID, true); }

int DM_CLEANUP_SwitchControlFilesOfConsolidationJob(DWORD dwJobID) { return SwitchJob(dwJobID, false); }

bool DM_CLEANUP_SwitchOfJobStarted(DWORD dwJobID) {
  for (const std::string& folder : DM_CLEANUP_JobFolders(dwJobID)) {
    // One kept old file in one folder is enough, since these names come into being when a swap
    // sets a current file aside.
    if (IsFile(folder + "\\BITMAP.ODD") || !Matching(folder, ".OLD").empty()) return true;
  }
  return false;
}

// Deletes the new files that were not switched in and leaves .CTL, .DAT and .OLD files alone.
// Files that were already switched need DM_CLEANUP_RollbackStage2Job, which brings the old ones
// back. A failure does not stop the loop, so as much as possible is removed before 0 is returned.
int DM_CLEANUP_RollbackStage1Job(DWORD dwJobID) {
  int result = 1;
  for (const std::string& folder : DM_CLEANUP_JobFolders(dwJobID)) {
    for (const char* suffix : {".TMP", ".STP", ".DTP"}) {
      if (!DM_CLEANUP_RemoveFilesBySuffix(folder, suffix)) {
        EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_RollbackStage1Job failed to remove [%s] [%d]\n", suffix,
                        static_cast<int>(dwJobID));
        result = 0;
      }
    }
  }
  return result;
}

int DM_CLEANUP_RollbackStage2Job(DWORD dwJobID) {
  char prefix[64];
  snprintf(prefix, sizeof prefix, "JOB%d\\", static_cast<int>(dwJobID));
  REP_FSI_S_CloseAllFilesInRepository(prefix);
  for (const std::string& folder : DM_CLEANUP_JobFolders(dwJobID)) {
    // 1.
    const std::string dtp = folder + "\\BITMAP.DTP";
    if (IsFile(dtp) && !WIN_Delete(dtp.c_str()))
      EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_RollbackStage2Job failed to remove [BITMAP.DTP] [%d]\n",
                      static_cast<int>(dwJobID));
    // 2. A bitmap set aside by an interrupted rollback goes first.
    const std::string tmp = folder + "\\BITMAP.TMP";
    // BITMAP.TMP is the name the current bitmap is about to be moved to. If it exists while
    // BITMAP.ODD is still waiting, the swap below would find its target taken.
    if (IsFile(folder + "\\BITMAP.ODD") && IsFile(tmp)) WIN_Delete(tmp.c_str());
    // The bitmap swap comes before the general .TMP removal, which then also deletes the bitmap
    // just set aside and frees the names that the .CTL files need in the next swap.
    if (!DM_CLEANUP_S_SwapFilesByTypeOverRepository(folder.c_str(), "BITMAP.ODD", "BITMAP.DAT", "BITMAP.TMP")) {
      EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_RollbackStage2Job failed to swap files [BITMAP.ODD] [%d]\n",
                      static_cast<int>(dwJobID));
      return 0;
    }
    // 3.
    if (!DM_CLEANUP_RemoveFilesBySuffix(folder, ".TMP"))
      EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_RollbackStage2Job failed to remove [.TMP] [%d]\n", static_cast<int>(dwJobID));
    // 4.
    if (!DM_CLEANUP_S_SwapFilesByTypeOverRepository(folder.c_str(), ".OLD", ".CTL", ".TMP")) {
      EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_RollbackStage2Job failed to swap files [.OLD] [%d]\n",
                      static_cast<int>(dwJobID));
      return 0;
    }
    // 5.
    for (const char* suffix : {".TMP", ".STP", ".DTP"})
      if (!DM_CLEANUP_RemoveFilesBySuffix(folder, suffix))
        EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_RollbackStage2Job failed to remove [%s] [%d]\n", suffix,
                        static_cast<int>(dwJobID));
  }
  return 1;
}

// Removes what a finished cleanup leaves behind, first on the locations in the job's list and then
// in every folder the location walk finds. Once the .OLD files and BITMAP.ODD are gone,
// DM_CLEANUP_RollbackStage2Job has nothing to put back.
int DM_CLEANUP_CleanOldControlFilesJob(DWORD dwJobID) {
  char name[64];
  snprintf(name, sizeof name, "JOB%d\\BITMAP.ODD", static_cast<int>(dwJobID));
  if (!REP_FSI_S_RemoveFileInRepository(name))
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_CleanOldControlFilesJob: Can't delete BITMAP.ODD from job [%d]\n",
                    static_cast<int>(dwJobID));
  DWORD location = 0, kind = 0;
  for (DWORD previous = 0;; previous = location) {
    // The walk starts after location 0 and ends when the list gives no further one. The loop
    // header copies location into previous, so the continue statements below still move on.
    if (!JOB_LOCATION_LIST_S_GetNextLocation(dwJobID, previous, &location, &kind, nullptr) || !location) break;
    CLocation* l = REP_DB_FindLocationByID(Owner(), location);
    if (!l) {
      EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_CleanOldControlFilesJob : REP_DB_FindLocationByID returned NULL for location "
                      "0x%x, skipping to next one\n", static_cast<unsigned>(location));
      continue;
    }
    const _REPOSITORY_LOCATION_PARAMATERS_def* rec = REP_DB_GetLocationParams(l);
    if (!rec) {
      EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_CleanOldControlFilesJob : REP_DB_GetLocationParams returned NULL for location "
                      "0x%x, skipping to next one\n", static_cast<unsigned>(location));
      continue;
    }
    // Unlike DM_CLEANUP_JobFolders, this walk does not leave out locations of the data folder
    // type.
    const char* root = rec->Type == REPOSITORY_LOCATION_TYPE_NET_SHARE ? rec->UNCPath : rec->PhysicalPath;
    char folder[REP_LOCATION_PATH_SIZE + 64];
    snprintf(folder, sizeof folder, "%s\\JOB%d", root, static_cast<int>(dwJobID));
    if (!IsFolder(folder)) continue;
    for (const char* suffix : {".OLD", ".TMP", ".STP", ".DTP"})
      if (!DM_CLEANUP_RemoveFilesBySuffix(folder, suffix))
        EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_CleanOldControlFilesJob: Can't delete [%s] files from job [%d]\n", suffix,
                        static_cast<int>(dwJobID));
  }
  // Files on locations the job's list does not name (or a job without a
  // list) are found by the folder walk.
  for (const std::string& folder : DM_CLEANUP_JobFolders(dwJobID))
    for (const char* suffix : {".OLD", ".TMP", ".STP", ".DTP", "BITMAP.ODD"}) DM_CLEANUP_RemoveFilesBySuffix(folder, suffix);
  // The result is 1 even when files could not be deleted; failures in the first walk are only
  // traced.
  return 1;
}

// The result and the found flag have to be read together. Neither file present gives 1 and not
// found; only the target present gives 1 and found, as after an earlier rename. Both present gives
// 0 and found and schedules a repair job. With only the source present the flag is set and the
// result tells whether the rename worked. A null argument gives 0 and leaves the flag unwritten.
int DM_CLEANUP_CheckAndRenameOnLocation(const char* pszFrom, const char* pszTo, const char* pszLocationRoot,
                                        int* pflFound) {
  if (!pszFrom || !pszTo || !pszLocationRoot || !pflFound) return 0;
  *pflFound = 0;
  const std::string from = std::string(pszLocationRoot) + "\\" + pszFrom, to = std::string(pszLocationRoot) + "\\" + pszTo;
  const bool atTarget = IsFile(to);
  if (atTarget) {
    *pflFound = 1;
    EVENT_LOG_TRACE(10, DM, "DM_CLEANUP_CheckAndRenameOnPath: Found file at destination (%s), may already been renamed "
                    "before\n", to.c_str());
  }
  if (!IsFile(from)) return 1;
  // With a file at both names nothing here can tell which one is right, so neither is touched.
  if (atTarget) {
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_CheckAndRenameOnLocation: File found both in source (%s) and in destination "
                    "(%s). Declaring repair job\n", from.c_str(), to.c_str());
    DM_CLEANUP_S_ScheduleRepairJob();
    return 0;
  }
  *pflFound = 1;
  const size_t cut = to.find_last_of("\\/");
  if (cut != std::string::npos) {
    const std::string parent = to.substr(0, cut);
    if (!IsFolder(parent)) {
      char mapped[4096];
      std::error_code ec;
      // An error in creating the folder is not checked here, because the rename below then fails
      // and reports it.
      if (PLAT_MapPath(parent.c_str(), mapped, sizeof mapped)) std::filesystem::create_directories(mapped, ec);
    }
  }
  EVENT_LOG_TRACE(4, DM, "DM_CLEANUP_CheckAndRenameOnPath: Renaming %s to %s\n", from.c_str(), to.c_str());
  if (ml_rename(from.c_str(), to.c_str()) != 0) {
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_CheckAndRenameOnPath : ml_rename failed from %s to %s (errno=%d)\n", from.c_str(),
                    to.c_str(), errno);
    return 0;
  }
  if (!WinUtils_S_TouchFile(to.c_str()))
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_CheckAndRenameOnPath : WinUtils_S_TouchFile %s Failed. Will not fail cleanup on "
                    "it\n", to.c_str());
  return 1;
}

// Walks the locations until both the data file and the signature table are found. A missing or
// failed data file makes the whole call fail, while the signature table may be missing. Megablock
// 26 of job 7 going to job 9 moves "JOB7\MBLK001a.SIG" to "JOB9\MBLK001a.SIG".
int DM_CLEANUP_PerformRenameOnMegablock(DWORD dwFromJob, DWORD dwToJob, DWORD dwMegablock) {
  char sigFrom[64], sigTo[64];
  snprintf(sigFrom, sizeof sigFrom, "JOB%d\\MBLK%04x.SIG", static_cast<int>(dwFromJob), static_cast<unsigned>(dwMegablock));
  snprintf(sigTo, sizeof sigTo, "JOB%d\\MBLK%04x.SIG", static_cast<int>(dwToJob), static_cast<unsigned>(dwMegablock));
  bool dataFound = false, sigFound = false;
  for (CLocation* l = REP_DB_GetNextLocation(Owner(), nullptr); l && !(dataFound && sigFound);
       l = REP_DB_GetNextLocation(Owner(), l)) {
    const _REPOSITORY_LOCATION_PARAMATERS_def* rec = REP_DB_GetLocationParams(l);
    if (!rec) {
      EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_PerformRenameOnMegablock: REP_DB_GetLocationParams failed, skipping location\n");
      continue;
    }
    if (rec->Type == REPOSITORY_LOCATION_TYPE_DATA_FOLDER) continue;
    const char* root = rec->PhysicalPath;
    // 1. The data file.
    if (!dataFound) {
      // The extension depends on the location, so the data file names are built anew for each one,
      // while the signature names are the same everywhere.
      const char* ext = rec->DedupeType ? "DDPDAT" : "DAT";
      char from[64], to[64];
      snprintf(from, sizeof from, "JOB%d\\MBLK%04x.%s", static_cast<int>(dwFromJob), static_cast<unsigned>(dwMegablock), ext);
      snprintf(to, sizeof to, "JOB%d\\MBLK%04x.%s", static_cast<int>(dwToJob), static_cast<unsigned>(dwMegablock), ext);
      // The source may still be open under its physical or its logical name, so both are closed
      // before the rename.
      if (!rec->DedupeType) {
        const std::string physical = std::string(root) + "\\" + from;
        REP_FSI_S_CloseFileInRepositoryPhysical(physical.c_str());
        REP_FSI_S_CloseFileInRepository(from, 0, 1);
      }
      int found = 0;
      const int ok = DM_CLEANUP_CheckAndRenameOnLocation(from, to, root, &found);
      if (!ok && found) {
        EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_PerformRenameOnMegablock: Rename of %s failed. Aborting\n", from);
        return 0;
      }
      if (!ok) return 0;
      // A file already at its target counts as found, which lets a repeated call after a restart
      // succeed.
      dataFound = found != 0;
      // This runs for each location searched, so the target job's list also gets locations that
      // turned out not to hold the file.
      if (!JOB_LOCATION_LIST_S_AddJobLocation(dwToJob, rec->Signature, 1)) return 0;
    }
    // 2. The signature table.
    if (!sigFound) {
      int found = 0;
      // A failed rename still sets the found flag, so the search for the table ends here. A table
      // present at both names also schedules a repair job inside the call, although this method
      // goes on.
      if (!DM_CLEANUP_CheckAndRenameOnLocation(sigFrom, sigTo, root, &found) && found)
        EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_PerformRenameOnMegablock: Rename of %s failed. Will continue since SIGs are "
                        "not crucial\n", sigFrom);
      sigFound = found != 0;
      if (!JOB_LOCATION_LIST_S_AddJobLocation(dwToJob, rec->Signature, 1)) return 0;
    }
  }
  if (!sigFound)
    EVENT_LOG_TRACE(10, DM, "DM_CLEANUP_PerformRenameOnMegablock : Could not find a location with megablock [%d] SIG file "
                    "in job [%d], will continue\n", static_cast<int>(dwMegablock), static_cast<int>(dwFromJob));
  if (!dataFound) {
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_PerformRenameOnMegablock : Could not find a location with megablock [%d] DAT file "
                    "in job [%d]. Declaring repair job!\n", static_cast<int>(dwMegablock), static_cast<int>(dwFromJob));
    DM_CLEANUP_S_ScheduleRepairJob();
    return 0;
  }
  return 1;
}

// The first four bytes of a table hold a job ID, lowest byte first: job 300 is stored as 2C 01 00
// 00. Tables that already name this job are not written, so the call can be repeated. One bad
// table sets the result to 0 but does not keep the others from being done.
int DM_CLEANUP_RelabelSignatureTables(DWORD dwJobID) {
  int result = 1;
  for (const std::string& folder : DM_CLEANUP_JobFolders(dwJobID)) {
    for (const std::string& x : Matching(folder, ".SIG")) {
      const std::string path = folder + "\\" + x + ".SIG";
      FILE* f = ml_fopen(path.c_str(), "r+b");
      if (!f) {
        result = 0;
        continue;
      }
      uint8_t head[4];
      // A table shorter than four bytes is left as it is and does not count as a failure.
      if (fread(head, 1, sizeof head, f) == sizeof head) {
        const DWORD job = head[0] | head[1] << 8 | head[2] << 16 | static_cast<DWORD>(head[3]) << 24;
        if (job != dwJobID) {
          const uint8_t mine[4] = {static_cast<uint8_t>(dwJobID), static_cast<uint8_t>(dwJobID >> 8),
                                   static_cast<uint8_t>(dwJobID >> 16), static_cast<uint8_t>(dwJobID >> 24)};
          // The seek returns to the start of the file, and C also requires it between a read and a
          // write on the same stream.
          if (fseek(f, 0, SEEK_SET) != 0 || fwrite(mine, 1, sizeof mine, f) != sizeof mine) result = 0;
        }
      }
      // Buffered bytes may reach the file only at the close, so a failing close counts as a failed
      // rewrite.
      if (fclose(f) != 0) result = 0;
    }
  }
  return result;
}
