// Packing a folder of the data folder into an archive and unpacking one
// into a folder (the transfer of configuration sets), and the removal of
// named configuration files from the repository's locations. The archives
// are tar files written and read in process; both names of a command must be
// relative names inside the data folder, and no member of an archive may
// land outside its destination folder. The key file crypto.key is never
// packed, unpacked over or removed.
#include "admin/KzCliConf.h"

#include "admin/KzCli.h"
#include "foundation/DirSearch.h"
#include "repository/ReplibMgr.h"
#include "foundation/EventLog.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// Used both as the read buffer size when packing and as the block size for opening an archive when
// unpacking.
#define KZCLI_ARCHIVE_BLOCK 65536
// Serves as the row count of the name array and as the splitter's limit, so the two must stay the
// same constant.
#define KZCLI_MAX_REMOVED_FILES 15

static std::string KZCLI_ArchiveDataFolder(void) {
  // Starts as an empty string, so a call that writes nothing would give an empty folder name and
  // not stray bytes.
  char data[MAX_PATH * 3] = "";
  EVENT_LOG_S_GetFilesPath(data, sizeof data);
  return data;
}

// Splits a text such as "SourceFile: sets/a DestFile: a.tar" into "sets/a" and "a.tar". The
// offsets 12 and 11 are the lengths of the two labels with their spaces. The first " DestFile: "
// ends the source, so a source name cannot contain that text. An empty name on either side returns
// 0.
int KZCLI_ParseArchiveNames(const char* pszText, std::string* psSource, std::string* psDestination) {
  if (!pszText || strncmp(pszText, "SourceFile: ", 12) != 0) return 0;
  const char* dest = strstr(pszText + 12, " DestFile: ");
  if (!dest) return 0;
  *psSource = std::string(pszText + 12, static_cast<size_t>(dest - pszText - 12));
  *psDestination = dest + 11;
  return !psSource->empty() && !psDestination->empty();
}

// Writes every regular file of the tree under their names relative to it.
static bool KZCLI_PackTree(struct archive* a, const fs::path& top) {
  std::error_code ec;
  std::vector<char> block(KZCLI_ARCHIVE_BLOCK);
  // The error code forms of the iterator calls avoid exceptions; a failed step ends the loop and
  // is reported by the final return.
  for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
    // is_regular_file follows links, so the second test is needed to leave out links to files.
    // Folders are not written as members either, which means that an empty folder does not appear
    // in the archive.
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    if (strcasecmp(it->path().filename().c_str(), "crypto.key") == 0) continue;
    // Names are relative to the packed folder, so the archive can be unpacked under a folder of
    // another name.
    const std::string name = fs::relative(it->path(), top, ec).generic_string();
    const int fd = open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    fstat(fd, &st);
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    // The size goes into the header ahead of the data. A file that grows while it is read makes
    // archive_write_data take fewer bytes than offered, and the packing fails.
    archive_entry_set_size(e, st.st_size);
    archive_entry_set_filetype(e, AE_IFREG);
    // Every member gets the same permissions; those of the source file are not kept.
    archive_entry_set_perm(e, 0644);
    archive_entry_set_mtime(e, st.st_mtime, 0);
    bool ok = archive_write_header(a, e) == ARCHIVE_OK;
    ssize_t n = 0;
    while (ok && (n = read(fd, block.data(), block.size())) > 0) ok = archive_write_data(a, block.data(), static_cast<size_t>(n)) == n;
    archive_entry_free(e);
    close(fd);
    // n below 0 is a read error. The entry and the descriptor are already released here, so both
    // outcomes can leave directly.
    if (!ok || n < 0) return false;
  }
  return !ec;
}

int KZCLI_PackFolder(const char* pszNames) {
  std::string source, destination, folder, archivePath;
  const std::string data = KZCLI_ArchiveDataFolder();
  // The order matters: parsing fills the names, and the confinement checks turn them into the full
  // paths used afterwards. A refusal here comes before any file is touched.
  if (!KZCLI_ParseArchiveNames(pszNames, &source, &destination) ||
      !KZCLI_ConfinedPath(data.c_str(), source.c_str(), &folder) ||
      !KZCLI_ConfinedPath(data.c_str(), destination.c_str(), &archivePath) || !fs::is_directory(folder)) {
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_COMMAND_COMPRESS_FILE: refused [%s]\n", pszNames ? pszNames : "");
    return 0;
  }
  // An earlier archive of this name is removed before packing starts, so after a failure there is
  // none under the final name.
  unlink(archivePath.c_str());
  // The archive is written beside its final name and renamed when complete.
  const std::string partial = archivePath + ".part";
  struct archive* a = archive_write_new();
  bool ok = archive_write_set_format_pax_restricted(a) == ARCHIVE_OK &&
            archive_write_open_filename(a, partial.c_str()) == ARCHIVE_OK && KZCLI_PackTree(a, folder);
  // The close stands first in the expression so that it runs even when packing failed. It writes
  // the end of the archive and can itself fail, so its result must be known before the rename.
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  archive_write_free(a);
  if (ok) ok = rename(partial.c_str(), archivePath.c_str()) == 0;
  if (!ok) {
    unlink(partial.c_str());
    EVENT_LOG_TRACE(14, KZ_CLI, "KZCLI_COMMAND_COMPRESS_FILE: packing [%s] into [%s] failed\n", folder.c_str(),
                    archivePath.c_str());
  }
  return ok ? 1 : 0;
}

// Unpacks the archive into the folder; refuses (0) any member that is not a
// plain file or folder or whose name leaves the folder.
int KZCLI_UnpackArchive(const char* pszArchive, const char* pszFolder) {
  struct archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  archive_read_support_format_gnutar(a);
  // If the open fails, the loop is skipped and the function goes straight to the release and
  // returns 0.
  bool ok = archive_read_open_filename(a, pszArchive, KZCLI_ARCHIVE_BLOCK) == ARCHIVE_OK;
  struct archive_entry* e = nullptr;
  int r = ARCHIVE_OK;
  while (ok && (r = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    const char* name = archive_entry_pathname(e);
    const mode_t type = archive_entry_filetype(e);
    std::string target;
    // The name is checked before anything is created for this member. Members unpacked earlier
    // stay on disk after a refusal; KZCLI_UnpackFolder clears them by removing the folder.
    if (!name || (type != AE_IFREG && type != AE_IFDIR) || !KZCLI_ConfinedPath(pszFolder, name, &target)) {
      EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_COMMAND_DECOMPRESS_FILE: refused member [%s]\n", name ? name : "");
      ok = false;
      break;
    }
    std::error_code ec;
    if (type == AE_IFDIR) {
      fs::create_directories(target, ec);
      ok = !ec;
      continue;
    }
    // Archives made by KZCLI_PackTree hold no folder members, so the parent folders are made here.
    // An error is not tested at this point because the open below then fails.
    fs::create_directories(fs::path(target).parent_path(), ec);
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link. With
    // O_TRUNC, a name that occurs twice ends up with the content of the later member.
    const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      ok = false;
      break;
    }
    const void* buffer = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    // Each block brings its own offset, so pwrite puts it in place even when the blocks leave
    // gaps.
    while (ok && (r = archive_read_data_block(a, &buffer, &size, &offset)) == ARCHIVE_OK)
      ok = pwrite(fd, buffer, size, offset) == static_cast<ssize_t>(size);
    // The data of a complete member ends with ARCHIVE_EOF. After a read error or a short write r
    // holds another value, and the unpacking fails.
    if (r != ARCHIVE_EOF) ok = false;
    close(fd);
  }
  // r now comes from the last header read unless a member failed. Only ARCHIVE_EOF means that the
  // archive was read to its end; a damaged header also ends the loop.
  if (ok && r != ARCHIVE_EOF) ok = false;
  archive_read_free(a);
  return ok ? 1 : 0;
}

int KZCLI_UnpackFolder(const char* pszNames) {
  std::string source, destination, archivePath, folder;
  const std::string data = KZCLI_ArchiveDataFolder();
  if (!KZCLI_ParseArchiveNames(pszNames, &source, &destination) ||
      !KZCLI_ConfinedPath(data.c_str(), source.c_str(), &archivePath) ||
      !KZCLI_ConfinedPath(data.c_str(), destination.c_str(), &folder)) {
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_COMMAND_DECOMPRESS_FILE: refused [%s]\n", pszNames ? pszNames : "");
    return 0;
  }
  // The folder goes first; it stays removed when the unpacking fails.
  std::error_code ec;
  // Clearing the folder keeps files of the previous set from mixing with the new ones. A folder
  // that does not exist is no error.
  fs::remove_all(folder, ec);
  if (ec) return 0;
  fs::create_directories(folder, ec);
  if (ec) return 0;
  if (KZCLI_UnpackArchive(archivePath.c_str(), folder.c_str())) return 1;
  // Removes whatever was unpacked before the failure, so no half-filled folder is left behind.
  fs::remove_all(folder, ec);
  EVENT_LOG_TRACE(14, KZ_CLI, "KZCLI_COMMAND_DECOMPRESS_FILE: unpacking [%s] into [%s] failed\n", archivePath.c_str(),
                  folder.c_str());
  return 0;
}

// Splits a list separated by semicolons: "a.cfg;;b.cfg;" gives two names, since empty parts are
// skipped. Null or empty text gives a count of 0 and returns 1. pNames must have room for
// KZCLI_MAX_REMOVED_FILES rows.
int KZCLI_SplitConfigurationFileNames(const char* pszText, char (*pNames)[REPLIB_MGR_CONF_NAME_SIZE], DWORD* pdwCount) {
  DWORD count = 0;
  const char* p = pszText ? pszText : "";
  while (*p) {
    const char* end = strchr(p, ';');
    const size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
    if (n) {
      const std::string name(p, n);
      // One bad name refuses the whole list, as does a sixteenth name. The count is then left
      // unset, though rows already copied remain in pNames. Separators and wildcards are refused
      // so that each entry is a single plain file name.
      if (count >= KZCLI_MAX_REMOVED_FILES || n >= REPLIB_MGR_CONF_NAME_SIZE ||
          name.find_first_of("/\\:\"*?<>|") != std::string::npos || name == "." || name == ".." ||
          strcasecmp(name.c_str(), "crypto.key") == 0)
        return 0;
      // Copies the closing zero as well; the length test above guarantees that n + 1 bytes fit in
      // a row.
      memcpy(pNames[count], name.c_str(), n + 1);
      ++count;
    }
    if (!end) break;
    p = end + 1;
  }
  *pdwCount = count;
  return 1;
}

// The result of the packing travels in iInteger, while the return value is 1 in either case; the
// unpacking handler does the same.
static int KZCLI_CompressCommand(KZCLI_EXEC_def* e) {
  e->iInteger = KZCLI_PackFolder(e->pszString1);
  return 1;
}

static int KZCLI_DecompressCommand(KZCLI_EXEC_def* e) {
  e->iInteger = KZCLI_UnpackFolder(e->pszString1);
  return 1;
}

static int KZCLI_RemoveConfFilesCommand(KZCLI_EXEC_def* e) {
  static char names[KZCLI_MAX_REMOVED_FILES][REPLIB_MGR_CONF_NAME_SIZE];  // under the commands lock
  DWORD count = 0;
  if (!KZCLI_SplitConfigurationFileNames(e->pszString1, names, &count)) {
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_COMMAND_TYPE_REMOVE_CONF_FILES_FROM_REPS: refused [%s]\n", e->pszString1);
    e->iInteger = 0;
    return 1;
  }
  // Reached only when every name was accepted, so a refused list removes nothing. The 1 set below
  // means that the list was accepted and handed on.
  REPLIB_LISTMGR_S_RemoveConfigurationFilesFromRepository(names, count);
  e->iInteger = 1;
  return 1;
}

void KZCLI_S_RegisterArchiveCommands(void) {
  KZCLI_S_SetCommandHandler(0x532, KZCLI_CompressCommand, KZCLI_CLASS_CONFIG, 0);
  KZCLI_S_SetCommandHandler(0x533, KZCLI_DecompressCommand, KZCLI_CLASS_CONFIG, 0);
  KZCLI_S_SetCommandHandler(0x537, KZCLI_RemoveConfFilesCommand, KZCLI_CLASS_CONFIG, 0);
}
