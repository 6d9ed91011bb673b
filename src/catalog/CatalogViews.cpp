// Views of a catalog's versions: the root of views and its view folders, the
// version root, the openings by path in each view, the next child as a view
// shows it, the history entries of a file and the changed-object index.
//
// Paths and names are handled as 16-bit units: a Unicode catalog's text is
// UTF-16, an 8-bit catalog's bytes are widened one by one, so one set of
// comparisons serves both.
#include "catalog/CatalogViews.h"

#include "catalog/CatCache.h"
#include "catalog/CatalogInfo.h"

#include "foundation/Date.h"
#include "foundation/EventLog.h"
#include "foundation/FileHeaders.h"
#include "foundation/HandleMgr.h"
#include "foundation/SkipList.h"
#include "jobs/JobLookups.h"
#include "volumes/FSTree.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Presents a catalog as a tree of views, opened by path and listed child by child. An opening
// takes the view name from the first component, brings the version list up to date, turns a date
// component into a version job and walks the catalog tree to the object valid in that version. The
// opened entry carries its view kind and version, and a listing uses these and the entry's cursor
// to choose the next child. Tree nodes, view folders and the index of changed objects are shared
// through the catalog, so opening and listing write their marks into shared entries.
const char* const szCatalogViewAscii[5] = {"unknown", "all_snapshots", "differences", "file_history", "current_image"};
// Both tables are indexed by the CATALOG_VIEW_ values, and CATALOG_GetViewType returns the
// matching index as the view kind, so their order must follow those values.
const char16_t* const szCatalogViewUnicode[5] = {u"unknown", u"all_snapshots", u"differences", u"file_history",
                                                 u"current_image"};

namespace {

using Text = std::u16string;
using Parts = std::vector<Text>;

// Longest path read, in units: a path of file-level access is 520 bytes, so
// a longer one is cut here rather than read without end.
constexpr size_t kMaxPathUnits = 4096;
const Text kDeletedTag = u"(deleted)";

bool IsUnicode(const CatalogInfo* c) { return c && c->flIsUnicode; }

// Reads up to the terminator or maxBytes, whichever comes first; a null pointer gives an empty
// text. A UTF-16 unit is built low byte first, so the bytes 41 00 give 0x0041, and an odd last
// byte is left out.
Text ReadUnits(const BYTE* p, bool unicode, size_t maxBytes) {
  Text t;
  if (!p) return t;
  if (unicode) {
    for (size_t i = 0; i + 1 < maxBytes; i += 2) {
      const char16_t u = static_cast<char16_t>(p[i] | (p[i + 1] << 8));
      if (!u) break;
      t.push_back(u);
    }
  } else {
    for (size_t i = 0; i < maxBytes && p[i]; ++i) t.push_back(p[i]);
  }
  return t;
}

Text PathUnits(const CatalogInfo* c, const BYTE* p) { return ReadUnits(p, IsUnicode(c), kMaxPathUnits * 2); }
Text NameUnits(const CatalogInfo* c, const FS_FILE_INFO_ENTRY_def* fd) {
  return ReadUnits(fd->abName, IsUnicode(c), sizeof fd->abName);
}

// Writes a name in the catalog's form, cut to fit with its terminator.
void SetName(const CatalogInfo* c, FS_FILE_INFO_ENTRY_def* fd, const Text& name) {
  // Clearing the whole field first supplies the terminator and removes the rest of a longer old
  // name; the copy below stops one unit short of the end for that reason.
  memset(fd->abName, 0, sizeof fd->abName);
  if (IsUnicode(c)) {
    const size_t n = std::min(name.size(), sizeof fd->abName / 2 - 1);
    for (size_t i = 0; i < n; ++i) {
      fd->abName[2 * i] = static_cast<BYTE>(name[i] & 0xFF);
      fd->abName[2 * i + 1] = static_cast<BYTE>(name[i] >> 8);
    }
  } else {
    const size_t n = std::min(name.size(), sizeof fd->abName - 1);
    for (size_t i = 0; i < n; ++i) fd->abName[i] = static_cast<BYTE>(name[i]);
  }
}

Text Widen(const char* s) {
  Text t;
  for (; s && *s; ++s) t.push_back(static_cast<unsigned char>(*s));
  return t;
}

// Units from 0x80 up become '?', so nothing but ASCII reaches the date parser.
std::string Narrow(const Text& t) {
  std::string s;
  for (char16_t u : t) s.push_back(u < 0x80 ? static_cast<char>(u) : '?');
  return s;
}

// Folds ASCII letters only: 'A' to 'Z' gain 32, while accented and other letters compare as they
// are, even in a catalog that ignores case.
char16_t Fold(char16_t u) { return (u >= 'A' && u <= 'Z') ? static_cast<char16_t>(u + 32) : u; }

bool Same(const Text& a, const Text& b, bool withCase) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (withCase ? a[i] != b[i] : Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

bool IsSeparator(char16_t u) { return u == '\\' || u == '/'; }

// The components of a path; empty components (doubled or trailing
// separators) are dropped.
Parts Split(const Text& path) {
  Parts out;
  Text cur;
  // A leading separator drops out in the same way: "\docs\\a\" gives "docs" and "a".
  for (char16_t u : path) {
    if (IsSeparator(u)) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(u);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// "b later than a": the order of two versions by their snapshots' start
// times; false with *ok false when a record is missing.
bool Later(DWORD a, DWORD b, bool* ok) {
  *ok = true;
  // Callers read true as a being the later of the two. Equal jobs give false without a lookup, so
  // a caller that accepts equality tests for it separately. A failed lookup gives false as well,
  // which is why *ok has to be looked at before the result is used.
  if (a == b) return false;
  DWORD later = 0;
  if (JOB_S_IsFirstCatalogJobLaterThenSconed(a, b, &later) != 1) {
    *ok = false;
    return false;
  }
  return later != 0;
}

// The masking limit of a catalog: 0 none, else the version.
DWORD Limit(CatalogInfo* c) {
  // CATALOG_NONE selects the newest version in the version root, so the answer depends on that
  // root being built; without it the result is 0, which callers take as no limit. Versions before
  // the limit are masked, and the limit itself stays visible.
  const DWORD l = c->dwLastShownCatalogJobID;
  if (l == CATALOG_NONE) return CATALOG_GetLastVersion(c);
  return l;
}

FS_FILE_INFO_ENTRY_def* MakeFolder(CAT_CACHE_ENTRY_def* e, DWORD kind, const Text& name) {
  FS_FILE_INFO_ENTRY_def* fd = GetFreeFileInfoEntry();
  if (!fd) return nullptr;
  // FS_FD_NOT_POOLED describes the storage the entry came from, so it is carried over while the
  // other flags are replaced. CATALOG_FLAG_VERSION_NODE later tells the listing and the
  // differences view that this is a folder made here and not a catalog object.
  fd->wFlags = static_cast<WORD>((fd->wFlags & FS_FD_NOT_POOLED) | CATALOG_FLAG_VERSION_NODE | FS_FD_DIRECTORY);
  fd->wAttributes = 0;
  fd->dwCatalogKind = kind;
  fd->psCacheEntry = e;
  fd->dwCacheEntryJob = e->dwJobID;
  fd->dwViewKind = CATALOG_VIEW_FOLDER;
  fd->psNewestVersion = fd;
  fd->dwObjectID = CATALOG_NONE;
  SetName(e->psCatalog, fd, name);
  return fd;
}

void FreeFolders(FS_FILE_INFO_ENTRY_def* top) {
  if (!top) return;
  // Frees one level of children and then the top itself. The next link is taken first because the
  // entry that holds it is released in the loop body.
  for (FS_FILE_INFO_ENTRY_def* d = top->psSubDir; d;) {
    FS_FILE_INFO_ENTRY_def* next = d->psNextDir;
    SHARE_S_FreeFD(d);
    FreeFileInfoEntry(d);
    d = next;
  }
  SHARE_S_FreeFD(top);
  FreeFileInfoEntry(top);
}

std::string DateText(DWORD time) {
  char text[CATALOG_DATE_TEXT_SIZE] = "";
  DATE_CreateDateRestore(time, text);
  return text;
}

// Reads version entries from the kept position and links a folder for each
// first below the version root; at most up to the catalog's IncCount. The
// entries read, or -1 when there are more than IncCount.
int ReadVersionEntries(CAT_CACHE_ENTRY_def* e, FS_FILE_INFO_ENTRY_def* root, bool* tooMany) {
  // The result -1 comes from a folder that cannot be made. An entry beyond dwIncCount sets
  // *tooMany and ends the loop with the number linked so far, and a short read is the normal end
  // of the list. The folder's name is the snapshot's date text, and sdwLastModified holds the same
  // time for CATALOG_GetJobIDByVersion to match.
  CatalogInfo* c = e->psCatalog;
  int read = 0;
  *tooMany = false;
  for (;;) {
    CATALOG_INCREMENT_ENTRY_def entry;
    if (HANDLE_MGR_read(c->iIncrementsHandle, &entry, sizeof entry) != static_cast<int>(sizeof entry)) break;
    // The test comes before linking, so dwViewVersions does not pass dwIncCount here: with 4 of 4
    // versions linked, a fifth entry stops the loop.
    if (c->dwViewVersions + 1 > c->dwIncCount) {
      *tooMany = true;
      break;
    }
    const DWORD time = entry.dwSnapshotTime.get();
    FS_FILE_INFO_ENTRY_def* f = MakeFolder(e, CATALOG_KIND_VERSION_FOLDER, Widen(DateText(time).c_str()));
    if (!f) return -1;
    f->dwVersion = entry.dwCatalogJobID.get();
    f->dwVersionSnapshotJob = entry.dwSnapshotJobID.get();
    f->sdwLastModified = static_cast<INT>(time);
    f->flFullVersion = entry.flFull.get() == 1;
    f->dwVersionKind = entry.flChanges.get() == 1 ? CATALOG_VERSION_CHANGED : CATALOG_VERSION_UNCHANGED;
    f->psParent = root;
    // Linking at the head puts the entry read last first: reading 1, 2, 3 gives the chain 3, 2, 1.
    // CATALOG_GetLastVersion and the search for a full version depend on this order.
    f->psNextDir = root->psSubDir;
    root->psSubDir = f;
    ++c->dwViewVersions;
    ++read;
  }
  return read;
}

// dwViewVersions also serves as the file position: with 3 versions linked, the next read starts
// after the header and 3 entries. It must grow by one for each folder linked, or entries would be
// read twice or skipped.
LONG VersionReadPosition(const CatalogInfo* c) {
  return static_cast<LONG>(FILE_HEADER_LENGTH + sizeof(CATALOG_INCREMENT_ENTRY_def) * c->dwViewVersions);
}

FS_FILE_INFO_ENTRY_def* VersionFolder(CatalogInfo* c, DWORD version) {
  if (!c->psVersionRoot) return nullptr;
  for (FS_FILE_INFO_ENTRY_def* f = c->psVersionRoot->psSubDir; f; f = f->psNextDir)
    if (f->dwVersion == version) return f;
  return nullptr;
}

// Makes or brings up to date the version root; null on failure.
FS_FILE_INFO_ENTRY_def* EnsureVersionRoot(CAT_CACHE_ENTRY_def* e, const char* createFailure, const char* updateFailure) {
  // An update may reopen the catalog and release its tree, so the dated and history openings call
  // this before they take c->psRoot; a tree node held across the call may be gone. The texts
  // passed in let a failure be traced under the caller's name.
  CatalogInfo* c = e->psCatalog;
  if (!c->psVersionRoot) {
    if (!CATALOG_CreateVersionRoot(e)) {
      EVENT_LOG_TRACE(14, CATALOG, "%s", createFailure);
      return nullptr;
    }
    return c->psVersionRoot;
  }
  if (!CATALOG_UpdateVersionRoot(e)) {
    EVENT_LOG_TRACE(14, CATALOG, "%s", updateFailure);
    return nullptr;
  }
  return c->psVersionRoot;
}

void MarkOpened(FS_FILE_INFO_ENTRY_def* fd, CAT_CACHE_ENTRY_def* e, DWORD viewKind) {
  fd->psCacheEntry = e;
  fd->dwCacheEntryJob = e->dwJobID;
  fd->dwViewKind = viewKind;
}

// Looks a name up among a chain of siblings (sub-directories or files); every
// object of that name, in chain order.
std::vector<FS_FILE_INFO_ENTRY_def*> Find(const CatalogInfo* c, FS_FILE_INFO_ENTRY_def* first, bool dirs,
                                          const Text& name) {
  std::vector<FS_FILE_INFO_ENTRY_def*> out;
  for (FS_FILE_INFO_ENTRY_def* x = first; x; x = dirs ? x->psNextDir : x->psNextFile)
    if (Same(NameUnits(c, x), name, c->flIsCaseSensitive != 0)) out.push_back(x);
  return out;
}

// Walks the tree from parts[from] down and returns the object in the version asked for.
// Directories on the way are matched by name alone; the version is applied to the last component,
// or to the root when no component is left. The result is a node of the tree and not a copy, so a
// name, time or mark that callers set on it stays there.
FS_FILE_INFO_ENTRY_def* OpenByJobID(CatalogInfo* c, const Parts& parts, size_t from, DWORD version, DWORD time,
                                    int differences, int* deletedName) {
  if (deletedName) *deletedName = 0;
  FS_FILE_INFO_ENTRY_def* dir = c->psRoot;
  if (!dir) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_OpenByJobID: failed to read children 1\n");
    return nullptr;
  }
  FS_FILE_INFO_ENTRY_def* first = nullptr;
  if (from >= parts.size()) {
    if (!CATALOG_S_ReadChildren(c, dir, &first, 1, 1)) {
      EVENT_LOG_TRACE(14, CATALOG, "CATALOG_OpenByJobID: failed to read children 1\n");
      return nullptr;
    }
    FS_FILE_INFO_ENTRY_def* root = CATALOG_ReadFileVersion(c, dir, version, 0);
    if (!root) {
      EVENT_LOG_TRACE(14, CATALOG, "CATALOG_OpenByJobID: failed to read root version\n");
      return nullptr;
    }
    // The root shows the snapshot's time in place of its own, less the local time zone offset in
    // seconds.
    root->sdwLastModified = static_cast<INT>(time - static_cast<DWORD>(DATE_ulLocalTimeZoneInSec.load()));
    c->psCurrentDir = root;
    return root;
  }
  for (size_t i = from; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    if (!CATALOG_S_ReadChildren(c, dir, &first, 1, 1)) {
      EVENT_LOG_TRACE(14, CATALOG, last ? "CATALOG_OpenByJobID: failed to read children 3\n"
                                        : "CATALOG_OpenByJobID: failed to read children 2\n");
      return nullptr;
    }
    Text name = parts[i];
    // In the differences view the last component may carry the deletion tag: "a.txt(deleted)"
    // looks up "a.txt" and sets *deletedName to 1, which makes DatedOpening store a snapshot job
    // of 0.
    if (last && differences) {
      const size_t at = name.find(kDeletedTag);
      if (at != Text::npos) {
        name.erase(at, kDeletedTag.size());
        if (deletedName) *deletedName = 1;
      }
    }
    const auto dirs = Find(c, dir->psSubDir, true, name);
    if (!last) {
      if (!dirs.empty()) {
        dir = dirs.front();
        continue;
      }
      // This lookup serves the trace alone: it tells a file standing where a directory is needed
      // from a name that is not there.
      if (!Find(c, dir->psNextFile, false, name).empty())
        EVENT_LOG_TRACE(14, CATALOG, "CATALOG_OpenByJobID: path can not be resolved dir in path not found\n");
      else
        EVENT_LOG_TRACE(14, CATALOG, "CATALOG_OpenByJobID: path not found\n");
      return nullptr;
    }
    const auto files = Find(c, dir->psNextFile, false, name);
    if (files.empty() && dirs.empty()) {
      EVENT_LOG_TRACE(14, CATALOG, "CATALOG_OpenByJobID: path not found\n");
      return nullptr;
    }
    // A name may stand for several objects (one deleted, one made again
    // later): the first valid in the version is the one shown.
    FS_FILE_INFO_ENTRY_def* result = nullptr;
    // Files are tried first; a directory of the same name is considered when no such file is valid
    // in the version.
    for (FS_FILE_INFO_ENTRY_def* f : files)
      if ((result = CATALOG_ReadFileVersion(c, f, version, differences))) break;
    if (!result)
      for (FS_FILE_INFO_ENTRY_def* d : dirs)
        if ((result = CATALOG_ReadFileVersion(c, d, version, differences))) break;
    if (!result) return nullptr;
    if (result->wFlags & FS_FD_DIRECTORY) {
      // Children hang on the newest version's node, so they are read there even when the result is
      // an older version.
      if (!CATALOG_S_ReadChildren(c, result->psNewestVersion ? result->psNewestVersion : result, &first, 1, 1)) {
        EVENT_LOG_TRACE(14, CATALOG, "CATALOG_OpenByJobID: failed to read children 4\n");
        return nullptr;
      }
      c->psCurrentDir = result;
    } else {
      c->psCurrentDir = dir;
    }
    return result;
  }
  return nullptr;
}

// Opens a path whose first component is a version's date. No component gives the version root, the
// date alone gives the catalog's root as of that version, and further components are looked up
// below it: for D\docs\a.txt the walk starts at index 1, with docs. *versionOut is written only
// when an opening by date succeeds.
FS_FILE_INFO_ENTRY_def* DatedOpening(CAT_CACHE_ENTRY_def* e, const Parts& parts, DWORD* versionOut, int viewKind,
                                     int* dateOnly) {
  CatalogInfo* c = e->psCatalog;
  if (dateOnly) *dateOnly = 0;
  FS_FILE_INFO_ENTRY_def* vr = EnsureVersionRoot(e, "CATALOG_OpenInCurrentView: failed to CATALOG_CreateVersionRoot\n",
                                                 "CATALOG_OpenInCurrentView: failed to CATALOG_UpdateVersionRoot\n");
  if (!vr) return nullptr;
  if (parts.empty()) {
    // The version root is one entry shared by several views, so its name and kind are set again at
    // each such opening. A view kind outside 0 to 4 takes the name at index 0.
    SetName(c, vr, Widen(szCatalogViewAscii[viewKind >= 0 && viewKind <= 4 ? viewKind : 0]));
    vr->sdwLastModified = 1;
    vr->dwViewKind = CATALOG_VIEW_FOLDER;
    vr->psCacheEntry = e;
    vr->dwCacheEntryJob = e->dwJobID;
    return vr;
  }
  const std::string date = Narrow(parts[0]);
  DWORD snapshot = 0, time = 0;
  const DWORD version = CATALOG_GetJobIDByVersion(c, date.c_str(), &snapshot, &time);
  if (!version) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_OpenInCurrentView: unknown version\n");
    return nullptr;
  }
  const DWORD limit = Limit(c);
  // The limit is the earliest version that may be opened: the limit itself and later versions
  // pass, while an earlier one gives null without a trace.
  if (limit && version != limit) {
    bool ok = true;
    const bool later = Later(version, limit, &ok);
    if (!ok) {
      EVENT_LOG_TRACE(14, CATALOG, "CATALOG_OpenInCurrentView: Could not compare jobs.\n");
      return nullptr;
    }
    if (!later) return nullptr;
  }
  int deletedName = 0;
  FS_FILE_INFO_ENTRY_def* r =
      OpenByJobID(c, parts, 1, version, time, viewKind == CATALOG_VIEW_DIFFERENCES, &deletedName);
  if (!r) return nullptr;
  // With the date alone, the root is shown under that date, and *dateOnly makes the differences
  // check ask about the version as a whole instead of the root object.
  if (parts.size() == 1) {
    SetName(c, r, parts[0]);
    if (dateOnly) *dateOnly = 1;
  }
  MarkOpened(r, e, static_cast<DWORD>(viewKind));
  r->dwVersion = version;
  r->dwVersionSnapshotJob = (viewKind == CATALOG_VIEW_DIFFERENCES && deletedName) ? 0 : snapshot;
  if (versionOut) *versionOut = version;
  return r;
}

FS_FILE_INFO_ENTRY_def* ForTape(CAT_CACHE_ENTRY_def* e, const Parts& rest) {
  CatalogInfo* c = e->psCatalog;
  FS_FILE_INFO_ENTRY_def* vr = EnsureVersionRoot(e, "CATALOG_OpenInForTapeView: version root is null\n",
                                                 "CATALOG_OpenInForTapeView: version root is null\n");
  if (!vr) return nullptr;
  FS_FILE_INFO_ENTRY_def* newest = nullptr;
  // The newest version is the one with the highest job ID, whatever its place in the chain.
  for (FS_FILE_INFO_ENTRY_def* f = vr->psSubDir; f; f = f->psNextDir)
    if (!newest || f->dwVersion > newest->dwVersion) newest = f;
  if (!newest) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_OpenInForTapeView: version root is null\n");
    return nullptr;
  }
  Parts parts;
  // Putting the version's date in front turns the path into a dated one: docs\a.txt becomes
  // D\docs\a.txt, with D the name of the newest folder. DATE_ParseDate must therefore read back
  // the text that DateText wrote.
  parts.push_back(NameUnits(c, newest));
  parts.insert(parts.end(), rest.begin(), rest.end());
  return DatedOpening(e, parts, nullptr, CATALOG_VIEW_CURRENT_IMAGE, nullptr);
}

FS_FILE_INFO_ENTRY_def* Differed(CAT_CACHE_ENTRY_def* e, const Parts& parts) {
  DWORD version = 0;
  int dateOnly = 0;
  FS_FILE_INFO_ENTRY_def* r = DatedOpening(e, parts, &version, CATALOG_VIEW_DIFFERENCES, &dateOnly);
  if (!r) return nullptr;
  // The version root passes without a check, since it stands for no single version; its folders
  // are checked one by one when they are listed.
  if (r->wFlags & CATALOG_FLAG_VERSION_NODE) return r;
  return CATALOG_CheckIfIsDiffered(e->psCatalog, r, version, dateOnly) ? r : nullptr;
}

// Splits a file name at its last ".": base and extension (none: no ".").
void SplitName(const Text& name, Text* base, Text* ext, bool* hasExt) {
  // The last dot decides: "a.tar.gz" gives "a.tar" and "gz", and ".x" gives an empty base and "x".
  // For "a." the extension is empty but *hasExt is true, so the dot is kept when a history name is
  // built.
  const size_t dot = name.rfind(u'.');
  *hasExt = dot != Text::npos;
  *base = *hasExt ? name.substr(0, dot) : name;
  *ext = *hasExt ? name.substr(dot + 1) : Text();
}

// Reads a history entry's name against its file's name: the date text and
// whether it names the deletion entry; false when it does not fit.
bool ParseHistoryName(const CatalogInfo* c, const Text& fileName, const Text& entry, Text* date, bool* deletion) {
  // Undoes the naming of CATALOG_CreateFileHistoryView, so the two must change together. For the
  // file "report.txt" and the entry "report(D)deleted.txt", the tail ".txt" is cut first, the rest
  // must open with "report(", and the text after the last ")" tells a deletion from a plain entry.
  // D is the date, and an empty one is refused.
  Text base, ext;
  bool hasExt = false;
  SplitName(fileName, &base, &ext, &hasExt);
  const bool withCase = c->flIsCaseSensitive != 0;
  Text body = entry;
  if (hasExt) {
    const Text tail = u"." + ext;
    if (body.size() < tail.size() || !Same(body.substr(body.size() - tail.size()), tail, withCase)) return false;
    body.erase(body.size() - tail.size());
  }
  // The two extra units are for the brackets; the size test also keeps body[base.size()] inside
  // the text.
  if (body.size() < base.size() + 2 || !Same(body.substr(0, base.size()), base, withCase) || body[base.size()] != u'(')
    return false;
  const size_t close = body.rfind(u')');
  if (close == Text::npos || close <= base.size()) return false;
  const Text middle = body.substr(close + 1);
  if (middle.empty())
    *deletion = false;
  else if (middle == u"deleted")
    *deletion = true;
  else
    return false;
  *date = body.substr(base.size() + 1, close - base.size() - 1);
  return !date->empty();
}

// Walks by name to the newest node without choosing a version, then lets the masking limit reject
// an object deleted before it. A file ends the walk: for docs, a.txt and one more component,
// *remaining becomes 2, the index of the part left over. When the path is used up it stays at
// parts.size().
FS_FILE_INFO_ENTRY_def* OpenNoLimit(CatalogInfo* c, const Parts& parts, size_t* remaining) {
  FS_FILE_INFO_ENTRY_def* obj = c->psRoot;
  *remaining = parts.size();
  FS_FILE_INFO_ENTRY_def* first = nullptr;
  if (!obj) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_OpenNoLimit: failed to read children 1\n");
    return nullptr;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!CATALOG_S_ReadChildren(c, obj, &first, 1, 1)) {
      EVENT_LOG_TRACE(14, CATALOG, i ? "CATALOG_OpenNoLimit: failed to read children 2\n"
                                     : "CATALOG_OpenNoLimit: failed to read children 1\n");
      return nullptr;
    }
    const auto dirs = Find(c, obj->psSubDir, true, parts[i]);
    if (!dirs.empty()) {
      obj = dirs.front();
      continue;
    }
    const auto files = Find(c, obj->psNextFile, false, parts[i]);
    if (files.empty()) {
      EVENT_LOG_TRACE(14, CATALOG, "CATALOG_OpenNoLimit: path not found\n");
      return nullptr;
    }
    obj = files.front();
    if (i + 1 < parts.size()) {
      if (!CATALOG_S_ReadVersions(c, obj)) {
        EVENT_LOG_TRACE(14, CATALOG, "CATALOG_OpenNoLimit: failed to read versions \n");
        return nullptr;
      }
      *remaining = i + 1;
    }
    break;
  }
  const DWORD limit = Limit(c);
  // An object deleted by the limit version itself still counts as present, as does one deleted
  // later.
  if (limit && obj->dwDeletedBy && obj->dwDeletedBy != limit) {
    bool ok = true;
    const bool later = Later(obj->dwDeletedBy, limit, &ok);
    if (!ok) {
      EVENT_LOG_TRACE(14, CATALOG, "CATALOG_OpenInCurrentView: Could not compare jobs.\n");
      return nullptr;
    }
    if (!later) return nullptr;
  }
  if (obj->wFlags & FS_FD_DIRECTORY) {
    if (!CATALOG_S_ReadChildren(c, obj, &first, 1, 1)) {
      EVENT_LOG_TRACE(14, CATALOG, "CATALOG_OpenNoLimit: failed to read children 2\n");
      return nullptr;
    }
    c->psCurrentDir = obj;
  }
  return obj;
}

// Returns the newest node for a path that ends at a directory or a file. One more component below
// a file must name a history entry, and that entry is then returned. With no component the tree's
// own root is returned under the view's name.
FS_FILE_INFO_ENTRY_def* History(CAT_CACHE_ENTRY_def* e, const Parts& parts, int* found, DWORD* timeOut) {
  CatalogInfo* c = e->psCatalog;
  if (!EnsureVersionRoot(e, "CATALOG_OpenInHistoryView: failed to CATALOG_CreateVersionRoot\n",
                         "CATALOG_OpenInHistoryView: failed to CATALOG_UpdateVersionRoot\n"))
    return nullptr;
  if (parts.empty()) {
    FS_FILE_INFO_ENTRY_def* root = c->psRoot;
    FS_FILE_INFO_ENTRY_def* first = nullptr;
    if (!root || !CATALOG_S_ReadChildren(c, root, &first, 1, 1)) {
      EVENT_LOG_TRACE(14, CATALOG, "CATALOG_OpenInHistoryView: can not find path\n");
      return nullptr;
    }
    SetName(c, root, Widen(szCatalogViewAscii[CATALOG_VIEW_FILE_HISTORY]));
    root->sdwLastModified = 1;
    MarkOpened(root, e, CATALOG_VIEW_FILE_HISTORY);
    return root;
  }
  size_t remaining = parts.size();
  FS_FILE_INFO_ENTRY_def* obj = OpenNoLimit(c, parts, &remaining);
  if (!obj) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_OpenInHistoryView: can not find path\n");
    return nullptr;
  }
  FS_FILE_INFO_ENTRY_def* result = obj;
  if (obj->wFlags & CATALOG_FLAG_FILE) {
    if (!CATALOG_S_ReadVersions(c, obj)) {
      EVENT_LOG_TRACE(14, CATALOG, "CATALOG_OpenInHistoryView: can not read file versions\n");
      return nullptr;
    }
    if (!CATALOG_CreateFileHistoryView(c, obj)) {
      EVENT_LOG_TRACE(14, CATALOG, "CATALOG_OpenInHistoryView: can not create history look\n");
      return nullptr;
    }
    if (remaining < parts.size()) {
      Text date;
      bool deletion = false;
      // Exactly one component may follow a file, since nothing lies below a history entry.
      if (remaining + 1 != parts.size() || !ParseHistoryName(c, NameUnits(c, obj), parts[remaining], &date, &deletion)) {
        EVENT_LOG_TRACE(14, CATALOG, "CATALOG_OpenInHistoryView: bad history file format\n");
        return nullptr;
      }
      DWORD snapshot = 0, time = 0;
      const DWORD version = CATALOG_GetJobIDByVersion(c, Narrow(date).c_str(), &snapshot, &time);
      if (!version) {
        EVENT_LOG_TRACE(14, CATALOG, "CATALOG_OpenInHistoryView: unknown version\n");
        return nullptr;
      }
      result = nullptr;
      // One job can delete a version and also be the job of another, so the deletion mark is
      // compared along with the version.
      for (FS_FILE_INFO_ENTRY_def* h = obj->psSubDir; h; h = h->psNextFile)
        if (h->dwVersion == version && (h->flDeletedMark != 0) == deletion) {
          result = h;
          break;
        }
      if (!result) return nullptr;
      if (found) *found = 1;
      if (timeOut) *timeOut = time;
    }
  } else if (remaining < parts.size()) {
    return nullptr;
  }
  MarkOpened(result, e, CATALOG_VIEW_FILE_HISTORY);
  return result;
}

// The next child of a folder made here, through its listing cursor.
FS_FILE_INFO_ENTRY_def* NextFolder(FS_FILE_INFO_ENTRY_def* dir, int pathType) {
  for (;;) {
    // A null cursor means not started, FS_FD_CURSOR_END means used up, and otherwise it is the
    // child looked at last, so a child skipped below is passed too. Once at the end it stays there
    // until the cursor is cleared, as CATALOG_S_OpenObject does.
    FS_FILE_INFO_ENTRY_def* cur = dir->psListingCursor;
    if (cur == FS_FD_CURSOR_END) return nullptr;
    FS_FILE_INFO_ENTRY_def* next = cur ? cur->psNextDir : dir->psSubDir;
    dir->psListingCursor = next ? next : FS_FD_CURSOR_END;
    if (!next) return nullptr;
    // Path types 1 and 3 list only folders of type 1 or 3. Below the root of views that leaves
    // file_history and current_image, as the other two are made with type 2.
    if ((pathType == 1 || pathType == 3) && next->dwPathType != 1 && next->dwPathType != 3) continue;
    return next;
  }
}

// The next candidate of a catalog directory: its sub-directories, then its
// files, through the listing cursor.
FS_FILE_INFO_ENTRY_def* NextCandidate(FS_FILE_INFO_ENTRY_def* dir) {
  FS_FILE_INFO_ENTRY_def* cur = dir->psListingCursor;
  if (cur == FS_FD_CURSOR_END) return nullptr;
  FS_FILE_INFO_ENTRY_def* next;
  // The kind of the entry under the cursor tells which chain it stands in: after the last
  // sub-directory the walk crosses to the directory's first file, and from a file it follows the
  // files to their end.
  if (!cur)
    next = dir->psSubDir ? dir->psSubDir : dir->psNextFile;
  else if (cur->dwCatalogKind == CATALOG_KIND_DIRECTORY)
    next = cur->psNextDir ? cur->psNextDir : dir->psNextFile;
  else
    next = cur->psNextFile;
  dir->psListingCursor = next ? next : FS_FD_CURSOR_END;
  return next;
}

// Names no view lists: system "$" objects, and the recycle bin and the
// volume information folder below the volume's root.
bool Hidden(const CatalogInfo* c, const FS_FILE_INFO_ENTRY_def* dir, const FS_FILE_INFO_ENTRY_def* x) {
  const Text name = NameUnits(c, x);
  // The leading "$" does not hide a name by itself; the attribute bit must be set too, so a plain
  // file called "$notes" stays listed.
  if (!name.empty() && name[0] == u'$' && (x->wAttributes & 0x04)) return true;
  if (dir->qwFileRefIndex == CATALOG_NTFS_ROOT_INODE && (x->wFlags & FS_FD_DIRECTORY))
    return Same(name, u"RECYCLER", false) || Same(name, u"System Volume Information", false);
  return false;
}

CatalogInfo* CatalogOf(const FS_FILE_INFO_ENTRY_def* fd) {
  return fd && fd->psCacheEntry ? fd->psCacheEntry->psCatalog : nullptr;
}

// The directory's node in the tree: a persistent copy lists through its node.
FS_FILE_INFO_ENTRY_def* ChildrenHolder(FS_FILE_INFO_ENTRY_def* dir) {
  if (dir->flPersistent) return dir->psUnderlying;  // null while cut from its node
  // An older version leads to the newest node, where the children are read; which of them belong
  // to the version is decided later, child by child.
  return dir->psNewestVersion && dir->psNewestVersion != dir ? dir->psNewestVersion : dir;
}

// Before a directory's listing starts, reads its children into it; false
// when it has no node or they cannot be read.
bool StartListing(CatalogInfo* c, FS_FILE_INFO_ENTRY_def* dir) {
  FS_FILE_INFO_ENTRY_def* holder = ChildrenHolder(dir);
  if (!holder) return false;
  // Children are read only at the start; with a cursor already set, the walk goes on along the
  // chains it has. When the holder is another entry, dir borrows its two chain heads, and the
  // children still belong to the holder.
  if (!dir->psListingCursor) {
    FS_FILE_INFO_ENTRY_def* first = nullptr;
    if (!CATALOG_S_ReadChildren(c, holder, &first, 1, 1)) return false;
    if (holder != dir) {
      dir->psSubDir = holder->psSubDir;
      dir->psNextFile = holder->psNextFile;
    }
  }
  return true;
}

// The listing's next child that views show; null at the end.
FS_FILE_INFO_ENTRY_def* NextShown(CatalogInfo* c, FS_FILE_INFO_ENTRY_def* dir) {
  for (;;) {
    FS_FILE_INFO_ENTRY_def* cand = NextCandidate(dir);
    if (!cand || !Hidden(c, dir, cand)) return cand;
  }
}

// Gives a child what its own listing will need: the directory's cache entry and version, and the
// view kind. The cursor is cleared because the child is often a shared node that may have been
// listed before.
void Inherit(FS_FILE_INFO_ENTRY_def* child, const FS_FILE_INFO_ENTRY_def* dir, DWORD viewKind) {
  child->psCacheEntry = dir->psCacheEntry;
  child->dwCacheEntryJob = dir->dwCacheEntryJob;
  child->dwViewKind = viewKind;
  child->dwVersion = dir->dwVersion;
  child->dwVersionSnapshotJob = dir->dwVersionSnapshotJob;
  child->psListingCursor = nullptr;
}

// Makes an entry that shows version v under another name. The byte copy takes v's pointers along,
// so links, lists and buffers are cleared one by one below; a pointer left in place would tie the
// entry to what v still uses. A pointer field added to the structure needs the same thought here.
FS_FILE_INFO_ENTRY_def* HistoryEntry(CatalogInfo* c, FS_FILE_INFO_ENTRY_def* v, DWORD kind, DWORD version,
                                     const Text& name, bool deletion) {
  FS_FILE_INFO_ENTRY_def* h = GetFreeFileInfoEntry();
  if (!h) return nullptr;
  // The copy overwrites the flags, so the bit that describes h's own storage is saved first and
  // then put back in place of v's.
  const WORD notPooled = h->wFlags & FS_FD_NOT_POOLED;
  memcpy(static_cast<void*>(h), v, sizeof *h);
  h->wFlags = static_cast<WORD>((v->wFlags & ~FS_FD_NOT_POOLED) | notPooled);
  h->sSectorsList.psFirst = nullptr;
  h->psSecurityDescriptor = nullptr;
  h->psNextDir = h->psSubDir = h->psNextFile = nullptr;
  h->psOlderVersion = h->psPartner = h->psReplacement = h->psNewCounterpart = h->psAddedChildren = nullptr;
  h->psLastVersionFound = h->psLastVersionAbove = nullptr;
  h->psNewestVersion = h;
  h->psUnderlying = nullptr;
  for (auto& b : h->apsBackLinks) b = nullptr;
  h->pbOpenedPath = nullptr;
  h->pvDirectoryData = nullptr;
  h->pvVolumeMapping = nullptr;
  h->flPersistent = 0;
  h->psListingCursor = nullptr;
  h->dwOlderVersionObjectID = CATALOG_NONE;
  h->dwCatalogKind = kind;
  h->dwVersion = version;
  h->flDeletedMark = deletion;
  SetName(c, h, name);
  return h;
}

}  // namespace

// ---------------------------------------------------------------------------

int CATALOG_GetViewType(const CatalogInfo* c, const BYTE* path, const BYTE** rest) {
  if (rest) *rest = nullptr;
  const Text p = PathUnits(c, path);
  if (p.empty() || !IsSeparator(p[0])) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_GetViewType: invalid path\n");
    return CATALOG_VIEW_UNKNOWN;
  }
  size_t end = 1;
  while (end < p.size() && !IsSeparator(p[end])) ++end;
  const Text first = p.substr(1, end - 1);
  for (int k = 1; k <= 4; ++k)
    if (Same(first, szCatalogViewUnicode[k], false)) {
      // The count in end is in units, so it is doubled for a Unicode path: for "\differences\x"
      // end is 12, which puts *rest 24 bytes in, at the separator. With nothing after the view
      // name *rest stays null, and callers read that as no components.
      if (rest && end < p.size()) *rest = path + end * (IsUnicode(c) ? 2 : 1);
      return k;
    }
  return CATALOG_VIEW_UNKNOWN;
}

// Builds the root of views with its four folders and stores it in psViewRoot after the last one is
// linked, so a failure leaves no half-built root behind. The root is named by the date of the
// first entry in the version list, so the list must hold at least one.
FS_FILE_INFO_ENTRY_def* CATALOG_CreateRootViews(CAT_CACHE_ENTRY_def* e) {
  CatalogInfo* c = e->psCatalog;
  CATALOG_INCREMENT_ENTRY_def first;
  if (HANDLE_MGR_lseek(c->iIncrementsHandle, FILE_HEADER_LENGTH, 0) != FILE_HEADER_LENGTH) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_CreateRootViews: error in seek inc job list file\n");
    return nullptr;
  }
  if (HANDLE_MGR_read(c->iIncrementsHandle, &first, sizeof first) != static_cast<int>(sizeof first)) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_CreateRootViews: inc job list file\n");
    return nullptr;
  }
  FS_FILE_INFO_ENTRY_def* root =
      MakeFolder(e, CATALOG_KIND_ROOT_OF_VIEWS, Widen(DateText(first.dwSnapshotTime.get()).c_str()));
  if (!root) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_CreateRootViews: error in alloc memory\n");
    return nullptr;
  }
  // Linked first, so made in the reverse of the listing order.
  static const int order[] = {CATALOG_VIEW_ALL_SNAPSHOTS, CATALOG_VIEW_DIFFERENCES, CATALOG_VIEW_FILE_HISTORY,
                              CATALOG_VIEW_CURRENT_IMAGE};
  for (int kind : order) {
    FS_FILE_INFO_ENTRY_def* v = MakeFolder(e, CATALOG_KIND_VIEW_FOLDER, szCatalogViewUnicode[kind]);
    if (!v) {
      EVENT_LOG_TRACE(14, CATALOG, "CATALOG_CreateRootViews: error in alloc memory\n");
      FreeFolders(root);
      return nullptr;
    }
    v->dwPathType = (kind == CATALOG_VIEW_FILE_HISTORY || kind == CATALOG_VIEW_CURRENT_IMAGE) ? 1 : 2;
    v->sdwLastModified = 1;
    v->psParent = root;
    // Linking at the head leaves current_image first, followed by file_history, differences and
    // all_snapshots.
    v->psNextDir = root->psSubDir;
    root->psSubDir = v;
  }
  c->psViewRoot = root;
  return root;
}

// Reads the version list from its start into a new root. The root is kept only if the number of
// folders linked equals dwIncCount; otherwise it is freed and dwViewVersions goes back to 0, so
// that a later call starts afresh.
FS_FILE_INFO_ENTRY_def* CATALOG_CreateVersionRoot(CAT_CACHE_ENTRY_def* e) {
  CatalogInfo* c = e->psCatalog;
  if (!CATALOG_S_Refresh(c)) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_CreateVersionRoot: error in refresh catalog\n");
    return nullptr;
  }
  FS_FILE_INFO_ENTRY_def* root = MakeFolder(e, CATALOG_KIND_VERSION_ROOT, Text());
  if (!root) return nullptr;
  if (HANDLE_MGR_lseek(c->iIncrementsHandle, FILE_HEADER_LENGTH, 0) != FILE_HEADER_LENGTH) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_CreateVersionRoot: error in seek file\n");
    FreeFolders(root);
    return nullptr;
  }
  c->dwViewVersions = 0;
  bool tooMany = false;
  const int read = ReadVersionEntries(e, root, &tooMany);
  if (read < 0 || tooMany || c->dwViewVersions != c->dwIncCount) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_CreateVersionRoot: problem in incrementals count\n");
    FreeFolders(root);
    c->dwViewVersions = 0;
    return nullptr;
  }
  c->psVersionRoot = root;
  return root;
}

// Adds the versions that follow the last one linked. While the cache entry is busy, the present
// root is returned unchanged. Null does not mean that the root is gone: after a failed refresh,
// reopening or count check psVersionRoot is still set, and the next call reads on from the count
// reached.
FS_FILE_INFO_ENTRY_def* CATALOG_UpdateVersionRoot(CAT_CACHE_ENTRY_def* e) {
  CatalogInfo* c = e->psCatalog;
  FS_FILE_INFO_ENTRY_def* root = c->psVersionRoot;
  if (!root) return CATALOG_CreateVersionRoot(e);
  if (e->flBusy) return root;
  const LONG at = VersionReadPosition(c);
  if (HANDLE_MGR_lseek(c->iIncrementsHandle, at, 0) != at) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_UpdateVersionRoot: error in seek file\n");
    return root;
  }
  if (!CATALOG_S_Refresh(c)) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_UpdateVersionRoot: error in refresh catalog\n");
    return nullptr;
  }
  bool tooMany = false;
  const int read = ReadVersionEntries(e, root, &tooMany);
  if (tooMany) EVENT_LOG_TRACE(14, CATALOG, "CATALOG_UpdateVersionRoot: error in incrementals count\n");
  if (read > 0) {
    // The new versions were merged into the catalog's files: its tree is read
    // again. The views' own folders are kept apart from the tree's release.
    FS_FILE_INFO_ENTRY_def* views = c->psViewRoot;
    c->psViewRoot = c->psVersionRoot = nullptr;
    const int reopened = CATALOG_S_Reopen(c);
    // Both pointers are put back before the result is tested, so the folders stay attached to the
    // catalog after a failed reopening too.
    c->psViewRoot = views;
    c->psVersionRoot = root;
    if (!reopened) {
      EVENT_LOG_TRACE(14, CATALOG, "CATALOG_UpdateVersionRoot: can not reopen catalog\n");
      return nullptr;
    }
  }
  if (read < 0 || tooMany || c->dwViewVersions != c->dwIncCount) {
    if (!tooMany) EVENT_LOG_TRACE(14, CATALOG, "CATALOG_UpdateVersionRoot: problem in incrementals count\n");
    return nullptr;
  }
  return root;
}

// Returns the head of the version chain, which is the entry read last, or 0 when no version root
// is built or it has no folders.
DWORD CATALOG_GetLastVersion(CatalogInfo* c) {
  if (!c || !c->psVersionRoot || !c->psVersionRoot->psSubDir) return 0;
  return c->psVersionRoot->psSubDir->dwVersion;
}

// Writes the version's date text into name, which must have room for CATALOG_DATE_TEXT_SIZE bytes.
// On failure name is an empty string and the result 0; the version root has to be built
// beforehand.
int CATALOG_GetVersionName(CatalogInfo* c, DWORD version, char* name) {
  name[0] = 0;
  if (!c->psVersionRoot) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_GetVersionName: version root is NULL\n");
    return 0;
  }
  FS_FILE_INFO_ENTRY_def* f = VersionFolder(c, version);
  if (!f) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_GetVersionName: failed to get version [%d]\n", static_cast<int>(version));
    return 0;
  }
  snprintf(name, CATALOG_DATE_TEXT_SIZE, "%s", Narrow(NameUnits(c, f)).c_str());
  return 1;
}

// The date is parsed to a time and compared with the times kept in the version folders, not with
// their names. If two versions share a time, the one read later from the list is found, as it
// stands first in the chain. A result of 0 means no match and leaves the outputs as they were.
DWORD CATALOG_GetJobIDByVersion(CatalogInfo* c, const char* date, DWORD* snapshot, DWORD* timeOut) {
  if (!c || !c->psVersionRoot || !date) return 0;
  const DWORD time = DATE_ParseDate(date);
  if (!time) return 0;
  for (FS_FILE_INFO_ENTRY_def* f = c->psVersionRoot->psSubDir; f; f = f->psNextDir)
    if (static_cast<DWORD>(f->sdwLastModified) == time) {
      if (snapshot) *snapshot = f->dwVersionSnapshotJob;
      if (timeOut) *timeOut = time;
      return f->dwVersion;
    }
  return 0;
}

// The path starts after the view name, as CATALOG_GetViewType hands it out in *rest; null counts
// as no component.
FS_FILE_INFO_ENTRY_def* CATALOG_OpenInCurrentView(CAT_CACHE_ENTRY_def* e, const BYTE* rest, DWORD* version,
                                                  int viewKind, int* dateOnly) {
  return DatedOpening(e, Split(PathUnits(e->psCatalog, rest)), version, viewKind, dateOnly);
}

FS_FILE_INFO_ENTRY_def* CATALOG_OpenInForTapeView(CAT_CACHE_ENTRY_def* e, const BYTE* rest) {
  return ForTape(e, Split(PathUnits(e->psCatalog, rest)));
}

FS_FILE_INFO_ENTRY_def* CATALOG_OpenInDifferedView(CAT_CACHE_ENTRY_def* e, const BYTE* rest) {
  return Differed(e, Split(PathUnits(e->psCatalog, rest)));
}

FS_FILE_INFO_ENTRY_def* CATALOG_OpenInHistoryView(CAT_CACHE_ENTRY_def* e, const BYTE* rest, int* found,
                                                  DWORD* time) {
  return History(e, Split(PathUnits(e->psCatalog, rest)), found, time);
}

// Takes a path from the catalog's root, with neither view name nor date, and does not bring the
// version list up to date first.
FS_FILE_INFO_ENTRY_def* CATALOG_OpenByJobID(CatalogInfo* c, const BYTE* path, DWORD version, DWORD time,
                                            int differences, int* deletedName) {
  return OpenByJobID(c, Split(PathUnits(c, path)), 0, version, time, differences, deletedName);
}

// An empty path or a lone separator opens the root of views, which is built at the first such
// opening and then kept. Otherwise the first component selects the view and the rest of the path
// goes to it. *history becomes 1 for the history view even when the object is not found.
FS_FILE_INFO_ENTRY_def* CATALOG_S_OpenObject(CAT_CACHE_ENTRY_def* e, const BYTE* path, int* history, int* found,
                                             DWORD* time) {
  if (history) *history = 0;
  if (!e || !e->psCatalog) return nullptr;
  CatalogInfo* c = e->psCatalog;
  const Text p = PathUnits(c, path);
  FS_FILE_INFO_ENTRY_def* r = nullptr;
  if (p.empty() || (p.size() == 1 && IsSeparator(p[0]))) {
    r = c->psViewRoot ? c->psViewRoot : CATALOG_CreateRootViews(e);
    if (!r) return nullptr;
    r->sdwLastModified = 1;
    r->psListingCursor = nullptr;
    return r;
  }
  const BYTE* restBytes = nullptr;
  const int kind = CATALOG_GetViewType(c, path, &restBytes);
  const Parts rest = Split(PathUnits(c, restBytes));
  switch (kind) {
    case CATALOG_VIEW_ALL_SNAPSHOTS:
      r = DatedOpening(e, rest, nullptr, CATALOG_VIEW_ALL_SNAPSHOTS, nullptr);
      break;
    case CATALOG_VIEW_DIFFERENCES:
      r = Differed(e, rest);
      break;
    case CATALOG_VIEW_FILE_HISTORY:
      r = History(e, rest, found, time);
      if (history) *history = 1;
      break;
    case CATALOG_VIEW_CURRENT_IMAGE:
      r = ForTape(e, rest);
      break;
    default:
      return nullptr;
  }
  if (!r) return nullptr;
  // DatedOpening has just marked the shared version root as a plain folder. The other kind sends
  // its listing through the differences filter, which leaves out unchanged versions.
  if (kind == CATALOG_VIEW_DIFFERENCES && r->dwViewKind == CATALOG_VIEW_FOLDER) r->dwViewKind = CATALOG_VIEW_FOLDER_DIFF;
  // The opened entry may be a node that was listed before, so clearing the cursor makes its
  // listing start over.
  r->psListingCursor = nullptr;
  return r;
}

// Finds the newest version of obj whose job ID is not above the one asked for. obj must be the
// newest version, as the walk follows psOlderVersion. With versions 12, 8 and 3, a request for 9
// finds 8 and one for 2 finds nothing. Whether a deletion hides the version found is judged
// afterwards, by snapshot order and not by job ID.
FS_FILE_INFO_ENTRY_def* CATALOG_ReadFileVersion(CatalogInfo* c, FS_FILE_INFO_ENTRY_def* obj, DWORD version,
                                                int showDeleted) {
  if (!c || !obj) return nullptr;
  FS_FILE_INFO_ENTRY_def* candidate = nullptr;
  if (obj->dwCatalogJobID <= version) {
    candidate = obj;
  } else {
    FS_FILE_INFO_ENTRY_def* found = obj->psLastVersionFound;
    FS_FILE_INFO_ENTRY_def* above = obj->psLastVersionAbove;
    // The last answer is kept together with its newer neighbour: once 8 was found below 12,
    // requests for 8 to 11 are answered without reading the versions again.
    if (found && above && found->dwCatalogJobID <= version && version < above->dwCatalogJobID) {
      candidate = found;
    } else {
      if (!CATALOG_S_ReadVersions(c, obj)) {
        EVENT_LOG_TRACE(18, CATALOG, "Catalog %d ReadFileVersion: failed to read version\n", static_cast<int>(c->dwJobID));
        return nullptr;
      }
      above = obj;
      for (FS_FILE_INFO_ENTRY_def* v = obj->psOlderVersion; v; above = v, v = v->psOlderVersion)
        if (v->dwCatalogJobID <= version) {
          candidate = v;
          break;
        }
      obj->psLastVersionFound = candidate;
      obj->psLastVersionAbove = candidate ? above : nullptr;
    }
  }
  if (!candidate) return nullptr;
  const DWORD deleted = candidate->dwDeletedBy;
  // The mark describes the answer to the latest request, so what an earlier request left is
  // cleared first.
  candidate->flDeletedMark = 0;
  if (!deleted) return candidate;
  // An object deleted in this very version is given out only if the caller asks for deleted ones,
  // and then with the mark set. One deleted later was still present, and one deleted earlier gives
  // null.
  if (deleted == version) {
    if (!showDeleted) return nullptr;
    candidate->flDeletedMark = 1;
    return candidate;
  }
  bool ok = true;
  const bool later = Later(deleted, version, &ok);
  if (!ok) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_ReadFileVersion: Could not compare jobs.\n");
    return nullptr;
  }
  return later ? candidate : nullptr;
}

// Follows the chain from the version towards older ones and returns the first full version, which
// may be the version itself. With the chain 3, 2, 1 where only 1 is full, version 3 gives 1; 0
// means that the version or a full one below it was not found.
DWORD CATALOG_GetBaseJobForJobID(CatalogInfo* c, DWORD version) {
  for (FS_FILE_INFO_ENTRY_def* f = VersionFolder(c, version); f; f = f->psNextDir)
    if (f->flFullVersion) return f->dwVersion;
  return 0;
}

// Loads the IDs of the objects listed for a version into two lists, directories and files, and
// hands them to c when both are complete. Lists already in c are overwritten and not freed, so the
// caller has to release them first, as CATALOG_CheckIfIsDiffered does. For version 12 the file is
// read from the JOB12 folder below szPath.
int CATALOG_CreateChangedIndexFromList(CatalogInfo* c, DWORD version) {
  char path[CATALOG_PATH_SIZE + 64];
  snprintf(path, sizeof path, "%s%cJOB%d%c%s", c->szPath, '\\', static_cast<int>(version), '\\', CATALOG_LOOKUP_NAME);
  const int h = File_CheckRepositoryHeader(path, FILE_HEADER_CATALOG_INCREMENT_LIST, 0);
  if (h == -1) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_CreateChangedIndexFromList: error in create file\n");
    return 0;
  }
  int result = 1;
  SKIP_LIST_def* dirs = SKIP_LIST_S_InitList(CATALOG_VIEW_SKIP_LEVELS, nullptr, nullptr, nullptr, nullptr, 0);
  SKIP_LIST_def* files = dirs ? SKIP_LIST_S_InitList(CATALOG_VIEW_SKIP_LEVELS, nullptr, nullptr, nullptr, nullptr, 0)
                              : nullptr;
  if (!dirs) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_CreateChangedIndexFromList: can not create index for dir\n");
    result = 0;
  } else if (!files) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_CreateChangedIndexFromList: can not create index for file\n");
    result = 0;
  } else if (HANDLE_MGR_lseek(h, FILE_HEADER_LENGTH, 0) != FILE_HEADER_LENGTH) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_CreateChangedIndexFromList: error in create file\n");
    result = 0;
  } else {
    CATALOG_LOOKUP_ENTRY_def r;
    while (HANDLE_MGR_read(h, &r, sizeof r) == static_cast<int>(sizeof r)) {
      SKIP_LIST_def* list = r.dwKind.get() == 2 ? dirs : files;
      // The list holds keys only; a key listed twice is one change.
      if (SKIP_LIST_S_Insert(list, r.dwObjectID.get(), 0, nullptr) == SKIP_LIST_NO_MEMORY) {
        EVENT_LOG_TRACE(14, CATALOG, "CATALOG_CreateChangedIndexFromList: can not insert to index\n");
        result = 0;
        break;
      }
    }
  }
  // The file is closed after success and failure alike, and a failed close is traced without
  // changing the result.
  if (File_CloseFileInRepository(h, 0) != 1)
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_CreateIncrementalLookUpList End: error in close File\n");
  HANDLE_MGR_CloseByName(path);
  if (!result) {
    if (dirs) SKIP_LIST_S_FreeList(dirs);
    if (files) SKIP_LIST_S_FreeList(files);
    return 0;
  }
  c->psDirLookup = dirs;
  c->psFileLookup = files;
  c->dwLookupVersion = version;
  return 1;
}

// Answers whether an object, or with dateOnly the version as a whole, changed in the given
// version. For a version that is not full, the object ID is looked up in an index kept in the base
// catalog, which is locked meanwhile if c is not that catalog. An error gives 0 as well, so
// callers cannot tell it from unchanged.
int CATALOG_CheckIfIsDiffered(CatalogInfo* c, FS_FILE_INFO_ENTRY_def* obj, DWORD version, int dateOnly) {
  if (!c || !obj) return 0;
  const DWORD base = CATALOG_GetBaseJobForJobID(c, version);
  if (!base) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_CheckIfIsDiffered: can not find base catalog job ID\n");
    return 0;
  }
  if (dateOnly) {
    FS_FILE_INFO_ENTRY_def* f = VersionFolder(c, version);
    return f && f->dwVersionKind == CATALOG_VERSION_CHANGED;
  }
  // In a full version, what that version wrote is what changed.
  if (base == version) return obj->dwCatalogJobID == version;
  CatalogInfo* bc = c;
  CAT_CACHE_ENTRY_def* locked = nullptr;
  if (base != c->dwJobID) {
    locked = CAT_CACHE_S_GetFromCacheAndLock(base);
    if (!locked) {
      EVENT_LOG_TRACE(14, CATALOG, "CATALOG_CheckIfIsDiffered: can not open base catalog\n");
      return 0;
    }
    bc = locked->psCatalog;
  }
  int changed = 0;
  // The index serves one version at a time, so questions about two versions in turn rebuild it at
  // each change. Both pointers are cleared after the release so that the test below builds new
  // lists.
  if (bc->psDirLookup && bc->dwLookupVersion != version) {
    const bool freed = SKIP_LIST_S_FreeList(bc->psDirLookup) == 1 && SKIP_LIST_S_FreeList(bc->psFileLookup) == 1;
    bc->psDirLookup = bc->psFileLookup = nullptr;
    if (!freed) EVENT_LOG_TRACE(14, CATALOG, "CATALOG_CheckIfIsDiffered: can not free old indexes\n");
  }
  if (!bc->psDirLookup && !CATALOG_CreateChangedIndexFromList(bc, version)) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_CheckIfIsDiffered: can not create new index\n");
  } else {
    void* data = nullptr;
    SKIP_LIST_def* list = (obj->wFlags & FS_FD_DIRECTORY) ? bc->psDirLookup : bc->psFileLookup;
    changed = SKIP_LIST_S_Find(list, obj->dwObjectID, 0, &data) == SKIP_LIST_OK;
  }
  // The lists belong to the base catalog, so the lock is held until the lookup is done; the branch
  // with the failed index passes here too.
  if (locked) CAT_CACHE_S_UnlockEntry(locked);
  return changed;
}

// Builds the chain of history entries and hangs it on the file's psSubDir, linked by psNextFile
// from newest to oldest; a chain already there is kept. The file's versions must have been read,
// and the version root must exist, because the names come from its dates. Entries are linked only
// after the loop, so a failure can free them and leave the file untouched.
int CATALOG_CreateFileHistoryView(CatalogInfo* c, FS_FILE_INFO_ENTRY_def* file) {
  if (!c || !file) return 0;
  if (file->psSubDir) return 1;
  Text base, ext;
  bool hasExt = false;
  SplitName(NameUnits(c, file), &base, &ext, &hasExt);
  // For "a.txt" and the date D this gives "a(D).txt", or "a(D)deleted.txt" for a deletion, the
  // form that ParseHistoryName reads back.
  auto nameFor = [&](const char* date, bool deletion) {
    Text n = base + u"(" + Widen(date) + u")";
    if (deletion) n += u"deleted";
    if (hasExt) n += u"." + ext;
    return n;
  };
  const DWORD limit = Limit(c);
  std::vector<FS_FILE_INFO_ENTRY_def*> entries;
  auto fail = [&](const char* text) {
    EVENT_LOG_TRACE(14, CATALOG, "%s", text);
    for (FS_FILE_INFO_ENTRY_def* h : entries) FreeFileInfoEntry(h);
    return 0;
  };
  char date[CATALOG_DATE_TEXT_SIZE];
  DWORD kind = CATALOG_KIND_HISTORY_NEWEST;
  for (FS_FILE_INFO_ENTRY_def* v = file; v; v = v->psOlderVersion, kind = CATALOG_KIND_HISTORY_OLDER) {
    bool atLimit = false;
    // With limit 5 and versions 9, 4 and 2 in that snapshot order, 9 is listed under its own date,
    // 4 shows the state at 5 and ends the list, and 2 is left out.
    if (limit && v->dwCatalogJobID != limit) {
      bool ok = true;
      const bool later = Later(v->dwCatalogJobID, limit, &ok);
      if (!ok) {
        EVENT_LOG_TRACE(14, CATALOG, "CATALOG_CreateFileHistoryView: Could not compare jobs.\n");
        break;
      }
      atLimit = !later;
    } else if (limit) {
      atLimit = true;
    }
    if (atLimit) {
      // The version the limit shows: listed under the limit's date, without
      // its deletion; a version deleted before the limit is not shown.
      if (v->dwDeletedBy && v->dwDeletedBy != limit) {
        bool ok = true;
        if (!Later(v->dwDeletedBy, limit, &ok) || !ok) break;
      }
      if (!CATALOG_GetVersionName(c, limit, date)) return fail("CATALOG_CreateFileHistoryView: error in CATALOG_GetVersionName\n");
      FS_FILE_INFO_ENTRY_def* h = HistoryEntry(c, v, kind, limit, nameFor(date, false), false);
      if (!h) return fail("CATALOG_CreateFileHistoryView: error in alloc memory\n");
      h->dwCatalogJobID = limit;
      entries.push_back(h);
      break;
    }
    // A version's deletion follows its writing in time, so in a list from new to old the deletion
    // entry goes first. It carries the deleting job as its version, which History matches together
    // with the mark.
    if (v->dwDeletedBy) {
      if (!CATALOG_GetVersionName(c, v->dwDeletedBy, date))
        return fail("CATALOG_CreateFileHistoryView: error in CATALOG_GetVersionName\n");
      FS_FILE_INFO_ENTRY_def* h = HistoryEntry(c, v, kind, v->dwDeletedBy, nameFor(date, true), true);
      if (!h) return fail("CATALOG_CreateFileHistoryView: error in alloc memory\n");
      entries.push_back(h);
    }
    if (!CATALOG_GetVersionName(c, v->dwCatalogJobID, date))
      return fail("CATALOG_CreateFileHistoryView: error in CATALOG_GetVersionName\n");
    FS_FILE_INFO_ENTRY_def* h = HistoryEntry(c, v, kind, v->dwCatalogJobID, nameFor(date, false), false);
    if (!h) return fail("CATALOG_CreateFileHistoryView: error in alloc memory\n");
    entries.push_back(h);
  }
  FS_FILE_INFO_ENTRY_def* prev = nullptr;
  for (FS_FILE_INFO_ENTRY_def* h : entries) {
    h->psParent = file;
    if (prev)
      prev->psNextFile = h;
    else
      file->psSubDir = h;
    prev = h;
  }
  return 1;
}

// Meant for a file, whose psSubDir chain holds history entries linked by psNextFile; on a
// directory the same field leads to tree nodes. Clearing the field lets
// CATALOG_CreateFileHistoryView build the chain again.
void CATALOG_FreeFileHistoryView(FS_FILE_INFO_ENTRY_def* file) {
  if (!file) return;
  FS_FILE_INFO_ENTRY_def* h = file->psSubDir;
  file->psSubDir = nullptr;
  while (h) {
    FS_FILE_INFO_ENTRY_def* next = h->psNextFile;
    SHARE_S_FreeFD(h);
    FreeFileInfoEntry(h);
    h = next;
  }
}

// Lists folders made here through NextFolder, and catalog directories by their children as of
// dir->dwVersion. Children with no version valid at that point are passed over; mode 2 also lets
// through those deleted in that very version, with their mark set.
FS_FILE_INFO_ENTRY_def* CATALOG_GetNextInDirInCurrentView(FS_FILE_INFO_ENTRY_def* dir, int mode) {
  if (!dir) return nullptr;
  if (dir->wFlags & CATALOG_FLAG_VERSION_NODE) return NextFolder(dir, 0);
  CatalogInfo* c = CatalogOf(dir);
  if (!c) return nullptr;
  if (!StartListing(c, dir)) return nullptr;
  for (;;) {
    FS_FILE_INFO_ENTRY_def* cand = NextShown(c, dir);
    if (!cand) return nullptr;
    // The version returned may be an older node than cand, but the cursor stays on cand, whose
    // sibling links carry the listing on.
    FS_FILE_INFO_ENTRY_def* v = CATALOG_ReadFileVersion(c, cand, dir->dwVersion, mode == 2);
    if (!v) continue;
    Inherit(v, dir, dir->dwViewKind);
    return v;
  }
}

// Takes the listing of the current view, deleted objects included, and passes over what did not
// change. A version folder is judged as a whole by its own version, while an object is looked up
// under the version its directory carries.
FS_FILE_INFO_ENTRY_def* CATALOG_GetNextInDirInDifferedView(FS_FILE_INFO_ENTRY_def* dir) {
  CatalogInfo* c = CatalogOf(dir);
  if (!c) return nullptr;
  for (;;) {
    FS_FILE_INFO_ENTRY_def* child = CATALOG_GetNextInDirInCurrentView(dir, 2);
    if (!child) return nullptr;
    const bool folder = child->dwViewKind == CATALOG_VIEW_FOLDER || child->dwViewKind == CATALOG_VIEW_FOLDER_DIFF;
    if (folder ? CATALOG_CheckIfIsDiffered(c, child, child->dwVersion, 1)
               : CATALOG_CheckIfIsDiffered(c, child, dir->dwVersion, 0))
      return child;
  }
}

// A directory lists the newest nodes of its children without a version filter, so objects deleted
// since are listed too. A file lists the chain made by CATALOG_CreateFileHistoryView, which has to
// exist by then.
FS_FILE_INFO_ENTRY_def* CATALOG_GetNextInDirInHistoryView(FS_FILE_INFO_ENTRY_def* dir) {
  CatalogInfo* c = CatalogOf(dir);
  if (!c) return nullptr;
  // A file lists its history entries. Its node says so: a persistent copy
  // of a file with versions is shown as a directory, and must not list the
  // entries as a directory's children (that would give each entry the
  // copy's version and lose the one its name names).
  FS_FILE_INFO_ENTRY_def* const node = ChildrenHolder(dir);
  if (!node) return nullptr;
  if (node->wFlags & CATALOG_FLAG_FILE) {
    FS_FILE_INFO_ENTRY_def* cur = dir->psListingCursor;
    if (cur == FS_FD_CURSOR_END) return nullptr;
    FS_FILE_INFO_ENTRY_def* holder = node;
    // The entries hang on the node but the cursor belongs to dir, so a persistent copy keeps its
    // own place in the list.
    FS_FILE_INFO_ENTRY_def* next = cur ? cur->psNextFile : holder->psSubDir;
    dir->psListingCursor = next ? next : FS_FD_CURSOR_END;
    if (next) {
      // An entry keeps its own version: the one its name's date gives.
      next->psCacheEntry = dir->psCacheEntry;
      next->dwCacheEntryJob = dir->dwCacheEntryJob;
      next->dwViewKind = CATALOG_VIEW_FILE_HISTORY;
    }
    return next;
  }
  if (!StartListing(c, dir)) return nullptr;
  FS_FILE_INFO_ENTRY_def* cand = NextShown(c, dir);
  if (cand) Inherit(cand, dir, CATALOG_VIEW_FILE_HISTORY);
  return cand;
}

// The view kind set at the opening, or inherited from the parent, selects the listing. pathType
// matters only to plain folders, and an entry of a kind not named here lists nothing.
FS_FILE_INFO_ENTRY_def* CATALOG_S_GetNextInDir(FS_FILE_INFO_ENTRY_def* dir, int pathType) {
  if (!dir) return nullptr;
  switch (dir->dwViewKind) {
    case CATALOG_VIEW_ALL_SNAPSHOTS:
    case CATALOG_VIEW_CURRENT_IMAGE:
      return CATALOG_GetNextInDirInCurrentView(dir, 1);
    case CATALOG_VIEW_DIFFERENCES:
    case CATALOG_VIEW_FOLDER_DIFF:
      return CATALOG_GetNextInDirInDifferedView(dir);
    case CATALOG_VIEW_FILE_HISTORY:
      return CATALOG_GetNextInDirInHistoryView(dir);
    case CATALOG_VIEW_FOLDER:
      return NextFolder(dir, pathType);
    default:
      return nullptr;
  }
}

// Finds "$Secure" in the catalog's root as of the version. The entry is a shared node, so the
// marks of an earlier opening are left in place, and they are filled in only when it has no cache
// entry yet.
FS_FILE_INFO_ENTRY_def* CATALOG_S_OpenSecurityFile(CAT_CACHE_ENTRY_def* e, DWORD version) {
  if (!e || !e->psCatalog) return nullptr;
  const Parts parts{u"$Secure"};
  FS_FILE_INFO_ENTRY_def* r = OpenByJobID(e->psCatalog, parts, 0, version, 0, 0, nullptr);
  if (r && !r->psCacheEntry) {
    r->psCacheEntry = e;
    r->dwCacheEntryJob = e->dwJobID;
    r->dwVersion = version;
  }
  return r;
}

// Walks from obj towards older versions to the first whose time is not after to, and reports an
// update if that time is after from. With times 50, 30 and 10, the interval 20 to 40 picks 30 and
// sets *updated to 1, while 30 to 40 leaves it 0. The return value tells only whether the times
// could be read.
int CATALOG_S_WasFileUpdatedInInterval(FS_FILE_INFO_ENTRY_def* obj, DWORD from, DWORD to, DWORD* updated) {
  if (updated) *updated = 0;
  if (!obj) return 0;
  if (CatalogInfo* c = CatalogOf(obj)) CATALOG_S_ReadVersions(c, obj->psNewestVersion ? obj->psNewestVersion : obj);
  for (FS_FILE_INFO_ENTRY_def* v = obj; v; v = v->psOlderVersion) {
    // A deleted version counts by the snapshot time of the job that deleted it.
    const DWORD job = v->dwDeletedBy ? v->dwDeletedBy : v->dwCatalogJobID;
    DWORD time = 0;
    if (JOB_S_GetTimeForSnapshotOfCatalog(job, &time) != 1) {
      EVENT_LOG_TRACE(14, CATALOG, "CATALOG_S_WasFileUpdatedInInterval: failed to get time for job ID [%d]\n",
                      static_cast<int>(job));
      return 0;
    }
    if (time <= to) {
      if (updated) *updated = time > from;
      break;
    }
  }
  return 1;
}
