// The logical views of the repository: building both trees from the job
// history, keeping them up to date as catalog jobs complete or are erased,
// the path grammar of both views and the stepping through a logical folder.
#include "catalog/CLCache.h"

#include "catalog/CatalogAccess.h"
#include "catalog/CatalogViews.h"
#include "catalog/cifs/CifsHostName.h"

#include "agents/AGI.h"
#include "cow/AgiCowMarks.h"
#include "datamover/ScanThread.h"
#include "foundation/Date.h"
#include "foundation/EventLog.h"
#include "foundation/FileNameChars.h"
#include "jobs/JOB.h"
#include "jobs/JobLookups.h"
#include "jobs/JobMount.h"
#include "manager/MgrScheduler.h"
#include "platform/ml.h"
#include "security/Shares.h"
#include "volumes/FSTree.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

// Holds share folder paths in chunks of CLCACHE_PATH_SIZE bytes. A tree node owns at most one
// chunk, through pbOpenedPath, and FreeNode gives it back.
MEM_POOL_def FLR_OpenedPathMemoryPool;

static_assert(sizeof(CLCACHE_UPDATE_def) <= SCAN_THREAD_ACTION_DATA_SIZE,
              "a view update must fit a chunk of the scan threads' action data");

namespace {

// Guards psLogicViewRoot, psSimpleLogicViewRoot and flCacheLoaded (and the
// nodes of both trees, the advanced root's history cursor among them).
std::mutex CLCACHE_LogicalViewsSemaphore;
FS_FILE_INFO_ENTRY_def* psLogicViewRoot = nullptr;
FS_FILE_INFO_ENTRY_def* psSimpleLogicViewRoot = nullptr;
// Set once a build has run to its end, even when the history gave no job. EnsureLoaded therefore
// also looks for a first child before it trusts the trees.
int flCacheLoaded = 0;

// The pool outlives the views: CLCACHE_S_Init may run again to drop the trees, but must not create
// the pool a second time.
std::once_flag g_poolOnce;
bool g_poolMade = false;

constexpr DWORD kVolumeNtfs = 3, kVolumeFat = 5;
constexpr DWORD kTypeSnapshot = 1, kTypeCatalog = 3;
constexpr DWORD kMaxHistoryWalk = 0x7FFFFFFF;

using Text = std::u16string;

// Compares byte by byte, so letter case is folded for single-byte letters and not for multi-byte
// UTF-8 characters.
bool SameNoCase(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// The length is bounded by the field, so a name that fills abName without a terminator is still
// read correctly.
std::string NodeName(const FS_FILE_INFO_ENTRY_def* n) {
  return std::string(reinterpret_cast<const char*>(n->abName), strnlen(reinterpret_cast<const char*>(n->abName), sizeof n->abName));
}

void SetNodeName(FS_FILE_INFO_ENTRY_def* n, const std::string& name) {
  // Clearing the whole field first, then copying at most its size less one, leaves a terminator
  // after a name that had to be cut.
  memset(n->abName, 0, sizeof n->abName);
  memcpy(n->abName, name.data(), std::min(name.size(), sizeof n->abName - 1));
}

// Reads the fields the views use of a job's browse record (a field is read
// when its place holds 1 on the way in).
bool ReadInfo(DWORD id, JOB_BROWSE_INFO_def* info) {
  memset(info, 0, sizeof *info);
  info->dwSubType = info->dwState = info->dwStartTime = info->dwVolumeID = info->dwBaseJob = 1;
  info->dwVolumeType = info->dwCatalogJob = info->dwSnapshotJob = 1;
  info->iPolicyID = 1;
  info->szPolicyName[0] = info->szClassUserFriendlyName[0] = 1;
  // Job number 0 means "no job" and fails before the history is touched. The record may be used
  // only when this returns true.
  return id && JOB_S_GetJOBBrowseInfoFromFileByID(id, JOB_BROWSE_INFO_FROM_HISTORY, info, 1, 0) == 1;
}

// ---- nodes ----------------------------------------------------------------

FS_FILE_INFO_ENTRY_def* NewNode(DWORD kind, WORD flags, const std::string& name) {
  FS_FILE_INFO_ENTRY_def* n = GetFreeFileInfoEntry();
  if (!n) return nullptr;
  // Replaces the flags of the fresh entry except FS_FD_NOT_POOLED, which tells how the entry was
  // obtained and must survive until it is freed.
  n->wFlags = static_cast<WORD>((n->wFlags & FS_FD_NOT_POOLED) | flags);
  n->dwCatalogKind = kind;
  SetNodeName(n, name);
  return n;
}

BYTE* CopyShareFolder(const BYTE* folder) {
  if (!folder) return nullptr;
  BYTE* c = static_cast<BYTE*>(MEM_S_GetChunk(&FLR_OpenedPathMemoryPool));
  // Copies the full chunk, not just the text, so the source must be a whole buffer of
  // CLCACHE_PATH_SIZE bytes. Null comes back both for no folder and for no free chunk; callers
  // tell these apart by testing the source.
  if (c) memcpy(c, folder, CLCACHE_PATH_SIZE);
  return c;
}

void FreeShareFolder(BYTE* folder) {
  if (folder) MEM_S_FreeChunk(&FLR_OpenedPathMemoryPool, folder);
}

// Releases one node and the folder chunk it owns. Children and list links are not touched, so the
// caller must have unlinked the node first or be discarding the whole tree.
void FreeNode(FS_FILE_INFO_ENTRY_def* n) {
  SHARE_S_FreeFD(n);
  FreeShareFolder(n->pbOpenedPath);
  n->pbOpenedPath = nullptr;
  FreeFileInfoEntry(n);
}

void FreeTree(FS_FILE_INFO_ENTRY_def* root) {
  if (!root) return;
  // Nodes are collected before any is freed, because the walk still reads their child and sibling
  // links. The explicit stack also keeps deep trees off the call stack.
  std::vector<FS_FILE_INFO_ENTRY_def*> pending{root}, all;
  while (!pending.empty()) {
    FS_FILE_INFO_ENTRY_def* n = pending.back();
    pending.pop_back();
    all.push_back(n);
    for (FS_FILE_INFO_ENTRY_def* c = n->psSubDir; c; c = c->psNextDir) pending.push_back(c);
  }
  for (FS_FILE_INFO_ENTRY_def* n : all) FreeNode(n);
}

FS_FILE_INFO_ENTRY_def* CLCACHE_CreateFDForLogicRoot() {
  FS_FILE_INFO_ENTRY_def* r = NewNode(CLCACHE_KIND_ROOT, CLCACHE_FLAG_LOGICAL | FS_FD_DIRECTORY, CLCACHE_ROOT_NAME);
  if (!r) EVENT_LOG_TRACE(14, CATALOG, "CLCACHE_CreateFDForRepositoryRoot: Could not allocate FD.\n");
  return r;
}

// Ignores case whatever the node's flCaseSensitive says, and returns the first match in list
// order.
FS_FILE_INFO_ENTRY_def* FindChild(FS_FILE_INFO_ENTRY_def* parent, const std::string& name) {
  for (FS_FILE_INFO_ENTRY_def* c = parent->psSubDir; c; c = c->psNextDir)
    if (SameNoCase(NodeName(c), name)) return c;
  return nullptr;
}

// Adds at the tail, so folders are listed in the order they were created. Job folders that must
// come first are linked by hand in CLCACHE_InsertFDToLogicalView instead.
void AppendChild(FS_FILE_INFO_ENTRY_def* parent, FS_FILE_INFO_ENTRY_def* child) {
  child->psParent = parent;
  child->psNextDir = nullptr;
  if (!parent->psSubDir) {
    parent->psSubDir = child;
    return;
  }
  FS_FILE_INFO_ENTRY_def* last = parent->psSubDir;
  while (last->psNextDir) last = last->psNextDir;
  last->psNextDir = child;
}

bool Unlink(FS_FILE_INFO_ENTRY_def* node) {
  FS_FILE_INFO_ENTRY_def* parent = node->psParent;
  if (!parent) return false;
  // Walks the address of each link, so removing the first child and removing a later one are the
  // same assignment. psParent is left as it was; false means a root or a node its parent does not
  // list.
  for (FS_FILE_INFO_ENTRY_def** at = &parent->psSubDir; *at; at = &(*at)->psNextDir)
    if (*at == node) {
      *at = node->psNextDir;
      node->psNextDir = nullptr;
      return true;
    }
  return false;
}

// Pre-order step without a stack: first the child, then the next sibling of the nearest ancestor
// that has one. Reaching root ends the walk, so siblings of root are never visited. The current
// node must still be alive.
FS_FILE_INFO_ENTRY_def* GotoNextEntry(FS_FILE_INFO_ENTRY_def* root, FS_FILE_INFO_ENTRY_def* cur) {
  if (cur->psSubDir) return cur->psSubDir;
  for (FS_FILE_INFO_ENTRY_def* n = cur; n && n != root; n = n->psParent)
    if (n->psNextDir) return n->psNextDir;
  return nullptr;
}

// ---- names ----------------------------------------------------------------

struct JobNames {
  // These become tree path components. The date stays empty for a repository target, which makes
  // the job folder's name empty too.
  std::string agent, policy, volume, date;
  bool repositoryTarget = false;
};

std::string Clean(std::string s) {
  CLCACHE_RemoveIlligalChar(s.data());
  // The removal works in place on the C string, so the std::string has to be cut to the terminator
  // it finds afterwards; otherwise stale bytes would take part in later concatenation.
  s.resize(strlen(s.c_str()));
  return s;
}

// A volume text that begins with "/" names the drive by its second character.
std::string DriveForm(const std::string& s) {
  // For example "/D" and "/Data" both become "D:" and "/Data" respectively loses all but its
  // second character.
  if (s.size() >= 2 && s[0] == '/') return std::string(1, s[1]) + ":";
  return s;
}

bool BuildNames(const JOB_BROWSE_INFO_def& info, const char* shareName, JobNames* out) {
  const std::string mount = info.szClassUserFriendlyName;
  if (mount.empty()) {
    EVENT_LOG_TRACE(14, CATALOG, "CLCACHE_GetFDPathForJob: user friendly name is empty.\n");
    return false;
  }
  std::string agent, volumeText, pathPart;
  JOB_MOUNT_PATH_def mp;
  memset(&mp, 0, sizeof mp);
  // A mount text that parses as a repository path supplies server, volume and path directly. Any
  // other text is taken apart by hand below.
  if (JOB_MOUNT_S_ParseMountPath(mount.c_str(), &mp) == 1) {
    out->repositoryTarget = true;
    agent = mp.szServerName;
    volumeText = mp.szVolumeName;
    pathPart = mp.szRepositoryPath;
  } else {
    // Searches from the right, so a name that itself contains " on " does not end up in the agent.
    // Without " on " the agent is the fixed word "Storage".
    const size_t on = mount.rfind(" on ");
    if (on == std::string::npos) {
      agent = "Storage";
    } else {
      agent = mount.substr(on + 4);
      size_t at;
      if ((at = agent.find("VolLetter")) != std::string::npos) {
        // Skips the nine letters of the marker and one separator. "Data on ServerA VolLetter C"
        // gives agent text "ServerA VolLetter C", marker at 8, volume "C" from position 18 and
        // agent "ServerA". The size test is needed because substr throws when it starts past the
        // end.
        volumeText = at + 10 <= agent.size() ? agent.substr(at + 10) : std::string();
        agent = agent.substr(0, at && agent[at - 1] == ' ' ? at - 1 : at);
      } else if ((at = agent.find("Vol_")) != std::string::npos) {
        // Here the marker is part of the volume's name and is kept: "ServerA Vol_12" gives volume
        // "Vol_12" and agent "ServerA".
        volumeText = agent.substr(at);
        agent = agent.substr(0, at && agent[at - 1] == ' ' ? at - 1 : at);
      }
    }
  }
  std::string volume;
  // A share takes the volume's place in the tree. Otherwise the first of these that exists is
  // used: the label known for the agent and volume number, the text from the mount name, the
  // volume number in hex (26 gives "0x1a_").
  if (shareName) {
    volume = std::string(shareName).substr(0, CLCACHE_SHARE_NAME_MAX);
  } else {
    char agentName[AGI_NAME_SIZE] = "";
    char label[AGI_NAME_SIZE] = "";
    snprintf(agentName, sizeof agentName, "%s", agent.c_str());
    if (AGI_S_GetLabelFromServerSignature(agentName, info.dwVolumeID, label) && label[0])
      volume = DriveForm(label);
    else if (!volumeText.empty())
      volume = DriveForm(volumeText);
    else {
      char hex[24];
      snprintf(hex, sizeof hex, "0x%x_", static_cast<unsigned>(info.dwVolumeID));
      volume = hex;
    }
  }
  char policy[CLCACHE_POLICY_NAME_ROOM + 1] = "";
  DWORD length = CLCACHE_POLICY_NAME_ROOM;
  std::string policyText;
  // The name the manager holds for the policy comes before the one stored in the job record. With
  // neither, a text such as "C: on Policy 7" is made up, so the folder always has a name.
  if (MGR_S_GetActionItemNameByID(info.iPolicyID, policy, &length) == 1 && policy[0]) {
    policy[CLCACHE_POLICY_NAME_ROOM] = 0;
    policyText = policy;
  } else if (info.szPolicyName[0]) {
    policyText = info.szPolicyName;
  } else {
    policyText = volume + " on Policy " + std::to_string(info.iPolicyID);
  }
  // The repository path becomes part of the policy folder's name, so targets with different paths
  // under one policy get separate folders.
  if (out->repositoryTarget) policyText = policyText + "__" + pathPart;
  out->agent = Clean(agent);
  out->volume = Clean(volume);
  out->policy = Clean(policyText);
  char date[CATALOG_DATE_TEXT_SIZE] = "";
  if (!out->repositoryTarget) DATE_CreateDateRestore(info.dwStartTime, date);
  out->date = date;
  return true;
}

// Makes a job folder; its share folder (UTF-16, a chunk it owns) when given.
FS_FILE_INFO_ENTRY_def* CLCACHE_GetFDPathForJob(DWORD catalogJob, DWORD snapshotJob, std::string* advanced,
                                                std::string* simple, const BYTE* shareFolder, const char* shareName) {
  // Names, date and volume come from the snapshot job; the catalog job only supplies the number
  // stored in the node. Both path texts are filled before the node is made, and the node is
  // returned unlinked, for CLCACHE_InsertFDToLogicalView to take over.
  JOB_BROWSE_INFO_def info;
  if (!ReadInfo(snapshotJob, &info)) return nullptr;
  JobNames names;
  if (!BuildNames(info, shareName, &names)) return nullptr;
  *advanced = names.agent + "\\" + names.policy + "\\" + names.volume;
  *simple = names.agent + "\\" + names.volume;
  FS_FILE_INFO_ENTRY_def* n = NewNode(CLCACHE_KIND_JOB_FOLDER, CLCACHE_FLAG_JOB_FOLDER | FS_FD_DIRECTORY, names.date);
  if (!n) {
    EVENT_LOG_TRACE(14, CATALOG, "CLCACHE_GetFDPathForJob: Could not allocate FD.\n");
    return nullptr;
  }
  n->dwLogicalCatalogJob = catalogJob;
  // The two listed volume types are treated as ignoring case; any other type is marked case
  // sensitive.
  n->flCaseSensitive = (info.dwVolumeType == kVolumeNtfs || info.dwVolumeType == kVolumeFat) ? 0 : 1;
  n->sdwLastModified = static_cast<INT>(info.dwStartTime);
  // A repository target keeps volume number 0, which switches off the "_move" separation during
  // insertion.
  if (!names.repositoryTarget) n->dwVolumeID = info.dwVolumeID;
  if (shareFolder) {
    n->pbOpenedPath = CopyShareFolder(shareFolder);
    if (!n->pbOpenedPath) {
      // A share's job folder is never returned without its folder chunk, since it would then look
      // like a share of the whole volume.
      FreeNode(n);
      return nullptr;
    }
  }
  return n;
}

// Empty parts are dropped, so "A\\P\\\\V" written with a doubled separator still gives three
// names.
std::vector<std::string> SplitTreePath(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = path.find('\\', start);
    const std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!part.empty()) out.push_back(part);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

int CLCACHE_InsertFDToLogicalView(FS_FILE_INFO_ENTRY_def* advRoot, FS_FILE_INFO_ENTRY_def* simpleRoot,
                                  const std::string& advanced, const std::string& simple, DWORD caseFlag,
                                  FS_FILE_INFO_ENTRY_def* job, int insertion) {
  // The folder chunk leaves the job here and has a single owner from now on: this variable, until
  // a newly made volume folder takes it. The job itself is consumed as well: on return it is
  // linked or freed, so callers must not free it, not even after a 0.
  BYTE* share = job->pbOpenedPath;
  job->pbOpenedPath = nullptr;
  auto fail = [&]() {
    EVENT_LOG_TRACE(14, CATALOG, "CLCACHE_InsertFDToLogicalView: Could not allocate FD.\n");
    FreeShareFolder(share);
    FreeNode(job);
    return 0;
  };
  const std::vector<std::string> parts = SplitTreePath(advanced);
  if (parts.empty()) return fail();
  FS_FILE_INFO_ENTRY_def* node = advRoot;
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    std::string name = parts[i];
    FS_FILE_INFO_ENTRY_def* child = FindChild(node, name);
    // Another volume under the same name: its own folder, "_move" appended.
    for (int guard = 0; child && last && job->dwVolumeID && child->dwVolumeID && child->dwVolumeID != job->dwVolumeID &&
                        guard < 1000;
         ++guard) {
      // With "C:" held by volume 5, a job of volume 9 tries "C:_move", then "C:_move_move" if that
      // belongs to a third volume. A volume number of 0 on either side counts as a match.
      name += CLCACHE_MOVE_SUFFIX;
      child = FindChild(node, name);
    }
    if (!child) {
      child = NewNode(CLCACHE_KIND_FOLDER, CLCACHE_FLAG_LOGICAL | FS_FD_DIRECTORY, name);
      if (!child) return fail();
      child->flCaseSensitive = caseFlag;
      child->dwVolumeID = job->dwVolumeID;
      AppendChild(node, child);
      // Just the deepest folder, which stands for the volume or share, carries the share mark and
      // the folder chunk. Clearing the variable prevents a second free at the end.
      if (last) {
        child->flShare = job->flShare;
        child->pbOpenedPath = share;
        share = nullptr;
      }
    }
    node = child;
  }
  bool linked = false;
  if (node->psSubDir) {
    // Mode 1 puts the job first and points the older folders at its catalog, so the volume's dates
    // all open through the newest full catalog. CLCACHE_S_GetStartOfPhisicalPath relies on this
    // when it reads the first child.
    if (insertion == 1) {
      for (FS_FILE_INFO_ENTRY_def* j = node->psSubDir; j; j = j->psNextDir)
        j->dwLogicalCatalogJob = job->dwLogicalCatalogJob;
      job->psParent = node;
      job->psNextDir = node->psSubDir;
      node->psSubDir = job;
      linked = true;
    }
  } else {
    // In mode 2 the job is not a full catalog itself, so the number of the full one it builds on
    // is stored. Mode 2 adds a folder only when the volume has none yet; otherwise the job is
    // dropped below.
    if (insertion == 2) job->dwLogicalCatalogJob = CLCACHE_GetBaseCatalog(job->dwLogicalCatalogJob);
    job->psParent = node;
    node->psSubDir = job;
    linked = true;
  }
  // The simple view: one node per volume below its agent, with the newest
  // full catalog.
  const std::vector<std::string> sparts = SplitTreePath(simple);
  int result = 1;
  if (sparts.size() == 2) {
    FS_FILE_INFO_ENTRY_def* agent = FindChild(simpleRoot, sparts[0]);
    if (!agent) {
      agent = NewNode(CLCACHE_KIND_FOLDER, CLCACHE_FLAG_LOGICAL | FS_FD_DIRECTORY, sparts[0]);
      if (agent) {
        agent->flCaseSensitive = caseFlag;
        agent->dwVolumeID = job->dwVolumeID;
        AppendChild(simpleRoot, agent);
      }
    }
    if (!agent) {
      EVENT_LOG_TRACE(14, CATALOG, "CLCACHE_InsertFDToLogicalView: Could not allocate FD.\n");
      result = 0;
    } else if (FS_FILE_INFO_ENTRY_def* v = FindChild(agent, sparts[1])) {
      // Jobs need not arrive in time order, so the two catalogs are compared before the number is
      // replaced. Mode 2 leaves an existing node as it is.
      if (insertion == 1 && v->dwLogicalCatalogJob != job->dwLogicalCatalogJob) {
        DWORD later = 0;
        if (JOB_S_IsFirstCatalogJobLaterThenSconed(job->dwLogicalCatalogJob, v->dwLogicalCatalogJob, &later) != 1) {
          EVENT_LOG_TRACE(14, CATALOG, "CLCACHE_InsertFDToLogicalView: Could compare jobs.\n");
          result = 0;
        } else if (later) {
          v->dwLogicalCatalogJob = job->dwLogicalCatalogJob;
        }
      }
    } else {
      // The simple view shows the volume without a date level, so the copy takes the job's kind
      // but the volume's name. The job kind is what lets CLCACHE_S_GetLogicalPath see a childless
      // node as a catalog.
      FS_FILE_INFO_ENTRY_def* copy = NewNode(job->dwCatalogKind, job->wFlags, sparts[1]);
      // When the volume folder was just made it already owns the chunk, so the text is taken from
      // there. The copy needs a chunk of its own because both nodes free theirs.
      const BYTE* folder = share ? share : (linked && job->psParent ? job->psParent->pbOpenedPath : nullptr);
      if (copy) {
        copy->dwLogicalCatalogJob = job->dwLogicalCatalogJob;
        copy->flCaseSensitive = job->flCaseSensitive;
        copy->sdwLastModified = job->sdwLastModified;
        copy->dwVolumeID = job->dwVolumeID;
        copy->flShare = job->flShare;
        if (folder && !(copy->pbOpenedPath = CopyShareFolder(folder))) {
          FreeNode(copy);
          copy = nullptr;
        }
      }
      if (copy) {
        AppendChild(agent, copy);
      } else {
        EVENT_LOG_TRACE(14, CATALOG, "CLCACHE_InsertFDToLogicalView: Could not allocate FD.\n");
        result = 0;
      }
    }
  }
  // Non-null here means the volume folder already existed and did not take the chunk.
  FreeShareFolder(share);
  // Has to come last: the simple view above still reads the job's fields.
  if (!linked) FreeNode(job);
  return result;
}

int CLCACHE_InsertSharesToLogicalView(FS_FILE_INFO_ENTRY_def* advRoot, FS_FILE_INFO_ENTRY_def* simpleRoot,
                                      DWORD catalogJob, DWORD snapshotJob, int insertion) {
  char path[64];
  // For snapshot job 12 this names "JOB12\SHARE.DAT".
  snprintf(path, sizeof path, "JOB%d%cSHARE.DAT", static_cast<int>(snapshotJob), '\\');
  LIST_ENTRY* list = SECURITY_S_GetShareListFromFile(path);
  if (!list) {
    EVENT_LOG_TRACE(14, CATALOG, "CLCACHE_InsertSharesToLogicalView: failed to get shares for vol.\n");
    return 0;
  }
  int result = 1;
  // The list is circular with a head that carries no share, so arriving back at the head ends it;
  // an empty list runs zero times.
  for (LIST_ENTRY* e = list->Flink; e != list; e = e->Flink) {
    const SECURITY_SHARE_INFO_def* s = CONTAINING_RECORD(e, SECURITY_SHARE_INFO_def, sLink);
    const std::string net(s->szNetName, strnlen(s->szNetName, sizeof s->szNetName));
    const std::string sharePath(s->szPath, strnlen(s->szPath, sizeof s->szPath));
    // Leaves out one special share type, nameless entries and names ending in "$".
    if (s->dwType == 0xFFFFFFFFu || net.empty() || net.back() == '$') continue;
    // Skips a share that is only the drive letter, such as "C" for path "C:\", because the volume
    // folder already covers it.
    if (net.size() == 1 && !sharePath.empty() && toupper(static_cast<unsigned char>(net[0])) ==
                                                     toupper(static_cast<unsigned char>(sharePath[0])))
      continue;
    // Skips names that begin like "C$\Data", which the test for a trailing "$" does not catch.
    if (net.size() >= 3 && net[1] == '$' && net[2] == '\\') continue;
    // Drops the drive: "D:\Data\Docs" becomes "\Data\Docs", leading separator included. "D:\" ends
    // up empty, meaning the share is the whole volume and needs no folder chunk.
    std::string folder = sharePath.size() >= 2 && sharePath[1] == ':' ? sharePath.substr(2) : sharePath;
    if (folder == "\\") folder.clear();
    // Zeroed for every share, because CopyShareFolder later copies the whole buffer.
    BYTE chunk[CLCACHE_PATH_SIZE] = {};
    if (!folder.empty() &&
        ml_ConvertUTF8toUTF16(folder.c_str(), reinterpret_cast<WCHAR*>(chunk), CLCACHE_PATH_SIZE - 2) != 1) {
      // Too long for the chunk (259 characters and the terminator), or not UTF-8.
      EVENT_LOG_TRACE(14, CATALOG, "CLCACHE_InsertSharesToLogicalView: ml_ConvertUTF8toUTF16 failed for share path.\n");
      continue;
    }
    WCHAR wide[CLCACHE_PATH_SIZE / 2];
    // The converted name is not used afterwards; the call serves to skip shares whose name is not
    // valid UTF-8 or is too long.
    if (ml_ConvertUTF8toUTF16(net.c_str(), wide, sizeof wide) != 1) {
      EVENT_LOG_TRACE(14, CATALOG, "CLCACHE_InsertSharesToLogicalView: ml_ConvertUTF8toUTF16 failed for net nameh.\n");
      continue;
    }
    std::string advanced, simple;
    FS_FILE_INFO_ENTRY_def* job =
        CLCACHE_GetFDPathForJob(catalogJob, snapshotJob, &advanced, &simple, folder.empty() ? nullptr : chunk,
                                net.c_str());
    if (!job) continue;
    // Must be set before the insertion, which copies it to the volume folder and to the simple
    // view's node.
    job->flShare = 1;
    if (!CLCACHE_InsertFDToLogicalView(advRoot, simpleRoot, advanced, simple, job->flCaseSensitive, job, insertion)) {
      EVENT_LOG_TRACE(14, CATALOG, "CLCACHE_InsertSharesToLogicalView: Could not insert FD to logical view.\n");
      result = 1;
    }
  }
  SECURITY_S_FreeShareInfo(list);
  return result;
}

void CLCACHE_GetNextInLogicalRoot(FS_FILE_INFO_ENTRY_def* adv, FS_FILE_INFO_ENTRY_def* simple, DWORD id) {
  JOB_BROWSE_INFO_def info;
  // Jobs of other types, and catalogs that did not complete, add nothing to the views.
  if (!ReadInfo(id, &info) || info.dwType != kTypeCatalog || info.dwState != JOB_STATE_COMPLETED) return;
  JOB_BROWSE_INFO_def snap;
  // The snapshot's record supplies the names and date, so a catalog whose snapshot has left the
  // history is skipped.
  if (!ReadInfo(info.dwSnapshotJob, &snap)) {
    EVENT_LOG_TRACE(14, CATALOG,
                    "CLCACHE_GetNextInLogicalRoot: Could not find snapshot job - [%d] for catalog job - [%d].\n",
                    static_cast<int>(info.dwSnapshotJob), static_cast<int>(id));
    return;
  }
  // Subtype 1 gives a folder for the volume itself. Shares are added for the other subtypes too,
  // with the subtype passed on as the insertion mode.
  if (info.dwSubType == 1) {
    std::string advanced, simplePath;
    FS_FILE_INFO_ENTRY_def* job = CLCACHE_GetFDPathForJob(id, info.dwSnapshotJob, &advanced, &simplePath, nullptr, nullptr);
    if (!job) return;
    if (!CLCACHE_InsertFDToLogicalView(adv, simple, advanced, simplePath, job->flCaseSensitive, job, 1)) {
      EVENT_LOG_TRACE(14, CATALOG, "CLCACHE_GetNextInLogicalRoot: Could not insert FD to logical view.\n");
      return;
    }
  }
  CLCACHE_InsertSharesToLogicalView(adv, simple, id, info.dwSnapshotJob, static_cast<int>(info.dwSubType));
}

// Under the lock.
void FreeViews() {
  // Copies handed out earlier are not part of these trees and are not freed here.
  FreeTree(psLogicViewRoot);
  FreeTree(psSimpleLogicViewRoot);
  psLogicViewRoot = psSimpleLogicViewRoot = nullptr;
  flCacheLoaded = 0;
}

// Under the lock: builds both trees from the history; 1/0.
int CLCACHE_S_LoadLogicView() {
  // Both trees are built in local variables and published together at the end, so a failure to
  // create a root leaves no half-built view behind.
  FS_FILE_INFO_ENTRY_def* adv = CLCACHE_CreateFDForLogicRoot();
  if (!adv) {
    EVENT_LOG_TRACE(14, CATALOG, "CLCACHE_LoadLogicView: Could not create logic root.\n");
    return 0;
  }
  FS_FILE_INFO_ENTRY_def* simple = CLCACHE_CreateFDForLogicRoot();
  if (!simple) {
    EVENT_LOG_TRACE(14, CATALOG, "CLCACHE_LoadLogicView: Could not create simple logic root.\n");
    FreeNode(adv);
    return 0;
  }
  DWORD previous = 0;
  for (DWORD steps = 0; steps < kMaxHistoryWalk; ++steps) {
    const DWORD id = JOB_S_GetNextJobIDInFile(previous, 1, 1);
    // The history's end shows as 0 or as the same number again; either stops the walk.
    if (!id || id == previous) break;
    // Records the last job visited in the root, even when that job added no folder.
    adv->dwLogicalCatalogJob = id;
    CLCACHE_GetNextInLogicalRoot(adv, simple, id);
    previous = id;
  }
  psLogicViewRoot = adv;
  psSimpleLogicViewRoot = simple;
  flCacheLoaded = 1;
  return 1;
}

// Under the lock: builds the views when they are not built or the advanced
// root lost its last child.
bool EnsureLoaded() {
  // An empty history is therefore read again on each lookup, and a new job shows up without an
  // explicit refresh.
  if (flCacheLoaded && psLogicViewRoot && psLogicViewRoot->psSubDir) return true;
  FreeViews();
  return CLCACHE_S_LoadLogicView() == 1;
}

int CLCACHE_FreeJobFromLogicView(FS_FILE_INFO_ENTRY_def* node) {
  FS_FILE_INFO_ENTRY_def* parent = node->psParent;
  if (!Unlink(node)) {
    EVENT_LOG_TRACE(14, CATALOG, "CLCACHE_FreeJobFromLogicView: error in logic view tree.\n");
    return 0;
  }
  FreeNode(node);
  // Removes the volume, policy and agent folders that became empty, stopping at the first one that
  // still has a child. The parent is read before the folder is freed. The root stays even when it
  // is empty.
  while (parent && parent != psLogicViewRoot && !parent->psSubDir) {
    FS_FILE_INFO_ENTRY_def* up = parent->psParent;
    Unlink(parent);
    FreeNode(parent);
    parent = up;
  }
  return 1;
}

FS_FILE_INFO_ENTRY_def* FindJobFolder(DWORD catalogJob) {
  // Needs a built advanced view. The search starts below the root, whose own catalog number is
  // just the history cursor.
  for (FS_FILE_INFO_ENTRY_def* n = psLogicViewRoot->psSubDir; n; n = GotoNextEntry(psLogicViewRoot, n))
    if (n->dwCatalogKind == CLCACHE_KIND_JOB_FOLDER && n->dwLogicalCatalogJob == catalogJob) return n;
  return nullptr;
}

// ---- paths ----------------------------------------------------------------

// A path of the caller's form as 16-bit units (8-bit bytes widened).
Text ReadUnits(const BYTE* p, bool unicode) {
  Text t;
  if (!p) return t;
  if (unicode) {
    // Reads little-endian pairs up to a zero unit or the end of the buffer, so 0x41 0x00 is "A".
    // The caller's buffer must be readable for CLCACHE_PATH_SIZE bytes or hold a terminator.
    for (size_t i = 0; i + 1 < CLCACHE_PATH_SIZE; i += 2) {
      const char16_t u = static_cast<char16_t>(p[i] | (p[i + 1] << 8));
      if (!u) break;
      t.push_back(u);
    }
  } else {
    for (size_t i = 0; i < CLCACHE_PATH_SIZE && p[i]; ++i) t.push_back(p[i]);
  }
  return t;
}

// Writes units back in the caller's form; false when they do not fit the
// buffer with their terminator.
bool WriteUnits(BYTE* p, const Text& t, bool unicode) {
  // Three units need 8 bytes in UTF-16 and 4 bytes in the 8-bit form. The size is checked before
  // the first write, so a refused path leaves the buffer unchanged.
  const size_t need = (t.size() + 1) * (unicode ? 2 : 1);
  if (need > CLCACHE_PATH_SIZE) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    if (unicode) {
      p[2 * i] = static_cast<BYTE>(t[i] & 0xFF);
      p[2 * i + 1] = static_cast<BYTE>(t[i] >> 8);
    } else {
      p[i] = static_cast<BYTE>(t[i]);
    }
  }
  if (unicode) {
    p[2 * t.size()] = p[2 * t.size() + 1] = 0;
  } else {
    p[t.size()] = 0;
  }
  return true;
}

// 8-bit names of the tree are UTF-8: a UTF-16 component is compared in that form.
std::string Utf8(const Text& t, bool unicode) {
  std::string s;
  for (size_t i = 0; i < t.size(); ++i) {
    uint32_t c = t[i];
    // An 8-bit path is already in the tree's form, so its bytes pass through unchanged.
    if (!unicode) {
      s.push_back(static_cast<char>(c));
      continue;
    }
    // Joins a surrogate pair and steps over its second half: 0xD83D 0xDE00 gives 0x10000 + 0xF400
    // + 0x200 = 0x1F600. A lone surrogate falls through and is written as three bytes.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < t.size() && t[i + 1] >= 0xDC00 && t[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (t[++i] - 0xDC00);
    if (c < 0x80) {
      s.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      // For example 0xE9 becomes 0xC3 0xA9.
      s.push_back(static_cast<char>(0xC0 | (c >> 6)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (c >> 12)));
      s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (c >> 18)));
      s.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return s;
}

// Turns each run of "\" and "/" into one "\".
Text ChangeSlashes(const Text& t) {
  Text out;
  for (char16_t u : t) {
    const bool sep = u == '\\' || u == '/';
    // "\\/A//B" with mixed separators comes out as "\A\B". The text never grows, and a leading
    // separator survives as one.
    if (sep && !out.empty() && out.back() == '\\') continue;
    out.push_back(sep ? u'\\' : u);
  }
  return out;
}

struct Component {
  // Offsets are kept rather than strings, because callers must find places in the original path.
  // "\A\P" gives [1,2) and [3,4).
  size_t start, end;  // units [start, end)
};

std::vector<Component> Components(const Text& t) {
  std::vector<Component> out;
  size_t i = 0;
  while (i < t.size()) {
    if (t[i] == '\\') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < t.size() && t[j] != '\\') ++j;
    out.push_back({i, j});
    i = j;
  }
  return out;
}

// A share folder (UTF-16 in its chunk) in the caller's form as units.
Text FolderUnits(const BYTE* folder, bool unicode) {
  const Text wide = ReadUnits(folder, true);
  if (unicode) return wide;
  // In the 8-bit form each UTF-8 byte becomes one unit, matching how ReadUnits widens such a path.
  const std::string narrow = Utf8(wide, true);
  Text t;
  for (unsigned char ch : narrow) t.push_back(ch);
  return t;
}

// Places a node's share folder in the path after the view name (or the date
// of a dated view), as the advanced view's rule says; false when the path
// would not fit its buffer.
bool PlaceShareFolder(Text* path, const std::vector<Component>& parts, size_t after, const BYTE* folder,
                      bool unicode, int listing, int* shareRoot) {
  // Nothing is inserted for a share of the whole volume or when the path ends before a view name.
  // This counts as success, with the path unchanged.
  if (!folder || (!folder[0] && !folder[1]) || after >= parts.size()) return true;
  const std::string view = Utf8(path->substr(parts[after].start, parts[after].end - parts[after].start), unicode);
  size_t at = 0;
  size_t remaining = parts.size() - after;  // the view name and what follows it
  // View names are compared exactly, unlike folder names. With folder "\Data",
  // "\A\P\docs\current_image\f.txt" becomes "\A\P\docs\current_image\Data\f.txt". A path that
  // stops at the view name is the share's root and is marked so.
  if (view == "current_image" || view == "file_history") {
    if (remaining >= 2) {
      // A listing below the view name is left alone; at the share's root the folder is inserted
      // for listings as well.
      if (listing) return true;
    } else {
      if (shareRoot) *shareRoot = 1;
    }
    at = parts[after].end;
  } else if (view == "all_snapshots" || view == "differences") {
    // Without a date the path names the list of dates, which lies above the share. With exactly a
    // date it is the share's root, and the folder goes in behind the date.
    if (remaining < 2) return true;
    if (remaining >= 3) {
      if (listing) return true;
    } else {
      if (shareRoot) *shareRoot = 1;
    }
    at = parts[after + 1].end;
  } else {
    return true;
  }
  // The folder text brings its own leading separator. The path is changed even when the size test
  // then fails, so the caller must pass a working copy.
  path->insert(at, FolderUnits(folder, unicode));
  return (path->size() + 1) * (unicode ? 2 : 1) <= CLCACHE_PATH_SIZE;
}

FS_FILE_INFO_ENTRY_def* MakeCopy(FS_FILE_INFO_ENTRY_def* node, bool unicode) {
  FS_FILE_INFO_ENTRY_def* copy = SHARE_S_CreatePersistentFD(node);
  if (!copy) return nullptr;
  if (unicode) {
    const std::string name = NodeName(node);
    memset(copy->abName, 0, sizeof copy->abName);
    // Each name byte becomes the low half of a UTF-16 unit, the high half being zero from the
    // memset. The bound leaves a zero unit at the end of the field.
    for (size_t i = 0; i < name.size() && 2 * i + 3 < sizeof copy->abName; ++i)
      copy->abName[2 * i] = static_cast<BYTE>(name[i]);
  }
  copy->flUnicode = unicode ? 1 : 0;
  // The link back lets CLCACHE_S_GetNext list the real node's children through the copy.
  copy->psUnderlying = node;
  copy->sdwLastModified = 1;
  return copy;
}

}  // namespace

// ---------------------------------------------------------------------------

int CLCACHE_S_Init(void) {
  std::call_once(g_poolOnce, [] {
    // Runs once per process. A failed creation is not tried again, and later calls of
    // CLCACHE_S_Init keep returning 0.
    g_poolMade = MEM_S_CreateMEMPool(&FLR_OpenedPathMemoryPool, CLCACHE_PATH_SIZE, 100, 50,
                                     CLCACHE_OPENED_PATH_POOL_NAME) == 1;
  });
  if (!g_poolMade) {
    EVENT_LOG_TRACE(14, CATALOG, "CLCACHE_S_Init: Could not create CLCACHE_LogicalViewsSemaphore.\n");
    return 0;
  }
  std::lock_guard<std::mutex> l(CLCACHE_LogicalViewsSemaphore);
  FreeViews();
  return 1;
}

int CLCACHE_S_FreeLogicView(void) {
  std::lock_guard<std::mutex> l(CLCACHE_LogicalViewsSemaphore);
  if (flCacheLoaded || psLogicViewRoot || psSimpleLogicViewRoot) FreeViews();
  return 1;
}

// Only drops the trees; the next path lookup rebuilds them from the history through EnsureLoaded.
int CLCACHE_S_RefreshLogicView(void) { return CLCACHE_S_FreeLogicView(); }

int CLCACHE_S_IsLoaded(void) {
  std::lock_guard<std::mutex> l(CLCACHE_LogicalViewsSemaphore);
  return flCacheLoaded;
}

int CLCACHE_S_UpdateLogicView(int mode, const JOB_BROWSE_INFO_def* info) {
  if (!info) return 0;
  // The update runs as an action of the scan threads, so the needed fields are copied into a chunk
  // instead of keeping a pointer to the caller's record.
  auto* u = static_cast<CLCACHE_UPDATE_def*>(MEM_S_GetChunk(&SCAN_THREAD_sActionDataMemPool));
  if (!u) {
    EVENT_LOG_TRACE(14, CATALOG, "CLCACHE_S_UpdateLogicView: Sorry, can't get update clcache action data struct \n");
    return 0;
  }
  u->iMode = mode;
  u->dwJobID = info->dwJobID;
  u->dwType = info->dwType;
  u->dwSubType = info->dwSubType;
  u->dwState = info->dwState;
  u->dwSnapshotJob = info->dwSnapshotJob;
  // The chunk is passed as both the action's data and the callback's argument, so the callback
  // frees it. Only a refused dispatch leaves it to be freed here.
  if (SCAN_THREAD_S_DispatchAction(SCAN_THREAD_ACTION_UPDATE_VIEW, u, CLCACHE_S_UpdateLogicViewCallBack, u) != 1) {
    EVENT_LOG_TRACE(14, CATALOG, "CLCACHE_S_UpdateLogicView: Sorry, can't assign update clcache thread \n");
    MEM_S_FreeChunk(&SCAN_THREAD_sActionDataMemPool, u);
    return 0;
  }
  return 1;
}

void CLCACHE_S_UpdateLogicViewCallBack(int, void* argument) {
  if (argument) MEM_S_FreeChunk(&SCAN_THREAD_sActionDataMemPool, argument);
}

int CLCACHE_UpdateLogicView(void* request) {
  return CLCACHE_ApplyUpdate(static_cast<const CLCACHE_UPDATE_def*>(request));
}

int CLCACHE_ApplyUpdate(const CLCACHE_UPDATE_def* u) {
  if (!u || (u->iMode != 0 && u->iMode != 1)) return 0;
  // Mode 0 adds a job. One that is not a completed catalog has no place in the views, which counts
  // as success.
  if (u->iMode == 0 && (u->dwType != kTypeCatalog || u->dwState != JOB_STATE_COMPLETED)) return 1;
  std::lock_guard<std::mutex> l(CLCACHE_LogicalViewsSemaphore);
  // Not built: the next build reads the job from the history.
  if (!flCacheLoaded || !psLogicViewRoot) return 1;
  FS_FILE_INFO_ENTRY_def* found = FindJobFolder(u->dwJobID);
  if (u->iMode == 1) {
    int result = 1;
    // One catalog can have several folders, for the volume and for its shares, so the search
    // restarts from the root after each removal. A job that is not found gives 1.
    while (found) {
      result = CLCACHE_FreeJobFromLogicView(found);
      if (!result) break;
      found = FindJobFolder(u->dwJobID);
    }
    return result;
  }
  // Adding the same job twice would duplicate its folder, so the second request is refused with 0.
  if (found) return 0;
  int inserted = 0;
  if (u->dwSubType == 1) {
    std::string advanced, simple;
    FS_FILE_INFO_ENTRY_def* job = CLCACHE_GetFDPathForJob(u->dwJobID, u->dwSnapshotJob, &advanced, &simple, nullptr, nullptr);
    // No cleanup follows a failure, because the insertion has already taken over the job node.
    if (job && CLCACHE_InsertFDToLogicalView(psLogicViewRoot, psSimpleLogicViewRoot, advanced, simple,
                                             job->flCaseSensitive, job, 1))
      inserted = 1;
    else
      EVENT_LOG_TRACE(14, CATALOG, "CLCACHE_S_UpdateLogicView: Could not insert FD to logical view.\n");
  }
  if (!CLCACHE_InsertSharesToLogicalView(psLogicViewRoot, psSimpleLogicViewRoot, u->dwJobID, u->dwSnapshotJob,
                                         static_cast<int>(u->dwSubType)))
    EVENT_LOG_TRACE(14, CATALOG, "CLCACHE_S_UpdateLogicView: Could not insert shares to logical view.\n");
  // Reports only whether the volume's own folder went in; the outcome for the shares is just
  // logged.
  return inserted;
}

DWORD CLCACHE_GetBaseCatalog(DWORD catalogJob) {
  JOB_BROWSE_INFO_def c, s;
  if (!ReadInfo(catalogJob, &c) || !ReadInfo(c.dwSnapshotJob, &s)) return 0;
  // Snapshot and catalog must name each other; a one-sided link ends the search with 0.
  if (s.dwType != kTypeSnapshot || s.dwState != JOB_STATE_COMPLETED || s.dwCatalogJob != catalogJob) return 0;
  DWORD base = s.dwBaseJob;
  // Follows the base snapshots back to the first whose catalog has subtype 1. If catalog 41
  // belongs to snapshot 40 with base 20, and 20 has the completed full catalog 21, the result is
  // 21. The step limit ends a chain that loops.
  for (DWORD steps = 0; base && steps < JOB_MAX_BASE_CHAIN; ++steps) {
    JOB_BROWSE_INFO_def b, k;
    if (!ReadInfo(base, &b) || b.dwType != kTypeSnapshot || b.dwState != JOB_STATE_COMPLETED) return 0;
    if (!ReadInfo(b.dwCatalogJob, &k) || k.dwSnapshotJob != base) return 0;
    if (k.dwSubType == 1) return k.dwState == JOB_STATE_COMPLETED ? b.dwCatalogJob : 0;
    base = b.dwBaseJob;
  }
  return 0;
}

int CLCACHE_GetPathForSnapshotJob(DWORD jobID, char* text, DWORD* length, int view) {
  // On entry *length is the room in text; on success it becomes the text's length without the
  // terminator. On failure neither is changed.
  if (!text || !length) return 0;
  char host[CIFS_SERVER_NAME_MAX + 1] = "";
  CIFS_S_GetServerName(host);
  if (!host[0]) return 0;
  static const char* const kViews[] = {"all_snapshots", "differences", "current_image", "file_history"};
  if (view < 0 || view > 3) return 0;
  std::string s;
  // Job 0 asks for the server alone, such as "\\SRV". The view number must still be valid.
  if (jobID == 0) {
    if (*length < 2 * strlen(host) + 6) return 0;
    s = std::string("\\\\") + host;
  } else {
    JOB_BROWSE_INFO_def info;
    if (!ReadInfo(jobID, &info)) return 0;
    if (!info.szClassUserFriendlyName[0]) {
      EVENT_LOG_TRACE(14, CATALOG, "CLCACHE_GetPathForSnapshotJob: user friendly name is empty.\n");
      return 0;
    }
    JobNames names;
    if (!BuildNames(info, nullptr, &names)) return 0;
    char date[CATALOG_DATE_TEXT_SIZE] = "";
    // The date is made here because BuildNames leaves it empty for repository targets.
    DATE_CreateDateRestore(info.dwStartTime, date);
    s = std::string("\\\\") + host + "\\advanced\\" + names.agent + "\\" + names.policy + "\\" + names.volume + "\\" +
        kViews[view] + "\\" + date;
  }
  if (s.size() + 1 > *length) return 0;
  memcpy(text, s.c_str(), s.size() + 1);
  *length = static_cast<DWORD>(s.size());
  return 1;
}

int CLCACHE_S_GetStartOfPhisicalPath(BYTE* path, DWORD* catalogJob, BYTE** rest, int pathType, int unicode,
                                     int clientCheck, char* agentName, int* shareRoot, char* nodeName, int listing,
                                     int* share) {
  // Outputs are cleared before the first test, so a caller sees defined values on each way out.
  if (catalogJob) *catalogJob = 0;
  if (rest) *rest = nullptr;
  if (shareRoot) *shareRoot = 0;
  if (share) *share = 0;
  if (agentName) agentName[0] = 0;
  if (nodeName) nodeName[0] = 0;
  if (!path || pathType < 1 || pathType > 4) return 0;
  Text t = ChangeSlashes(ReadUnits(path, unicode != 0));
  // The tidied path goes back to the caller because *rest will point into this buffer, at offsets
  // counted in the tidied text.
  WriteUnits(path, t, unicode != 0);
  std::lock_guard<std::mutex> l(CLCACHE_LogicalViewsSemaphore);
  if (!EnsureLoaded()) return 0;
  const std::vector<Component> parts = Components(t);
  auto part = [&](size_t i) { return Utf8(t.substr(parts[i].start, parts[i].end - parts[i].start), unicode != 0); };
  const size_t unit = unicode ? 2 : 1;
  // Types 1 and 3 use the simple view \agent\volume; types 2 and 4 use the advanced view
  // \agent\policy\volume.
  const bool simple = pathType == 1 || pathType == 3;
  if (parts.empty()) return 1;  // the root
  if (!simple && t[0] != '\\') return 0;
  FS_FILE_INFO_ENTRY_def* agent = FindChild(simple ? psSimpleLogicViewRoot : psLogicViewRoot, part(0));
  if (agentName && (!simple || clientCheck)) snprintf(agentName, CLCACHE_NAME_SIZE, "%s", part(0).c_str());
  // The simple view accepts an agent it does not know, while the advanced view reports it as
  // missing.
  if (parts.size() == 1) return simple || agent ? 1 : 0;
  FS_FILE_INFO_ENTRY_def* volume = nullptr;
  size_t v = 0;  // the volume's component
  if (simple) {
    // Success with catalog number 0 and no rest: the simple view does not reject unknown names
    // here.
    if (!agent) return 1;  // no catalog: the open fails
    v = 1;
    volume = FindChild(agent, part(1));
    if (!volume) return 1;
  } else {
    if (!agent) return 0;
    FS_FILE_INFO_ENTRY_def* policy = FindChild(agent, part(1));
    if (!policy) return 0;
    if (parts.size() == 2) return 1;
    volume = FindChild(policy, part(2));
    if (!volume) return 0;
    v = 2;
    // \A\P\V names the volume folder; a trailing "\" goes on into the catalog.
    if (parts.size() == 3 && parts[2].end == t.size()) return 1;
    if (!volume->psSubDir) return 0;
  }
  // In the advanced view the first child is the newest job folder, and
  // CLCACHE_InsertFDToLogicalView keeps the catalog numbers of one volume in step with it.
  const DWORD job = simple ? volume->dwLogicalCatalogJob : volume->psSubDir->dwLogicalCatalogJob;
  if (volume->flShare) {
    if (share) *share = 1;
    if (nodeName) snprintf(nodeName, CLCACHE_NAME_SIZE, "%s", NodeName(volume).c_str());
  }
  // Works on a copy, so a path that grows too long leaves the caller's buffer merely tidied.
  Text placed = t;
  if (!PlaceShareFolder(&placed, parts, v + 1, volume->pbOpenedPath, unicode != 0, listing, shareRoot)) {
    EVENT_LOG_TRACE(14, CATALOG, "CLCACHE_S_GetStartOfPhisicalPath: the path with the share folder is too long.\n");
    return 0;
  }
  if (placed.size() != t.size()) WriteUnits(path, placed, unicode != 0);
  if (catalogJob) *catalogJob = job;
  // The share folder goes in behind this point, so the offset is still right after the insertion.
  // For UTF-16 "\A\P\V\current_image" the volume ends at unit 6, so *rest is at byte 12 and reads
  // "\current_image".
  if (rest) *rest = path + parts[v].end * unit;
  return 1;
}

FS_FILE_INFO_ENTRY_def* CLCACHE_S_GetLogicalPath(const BYTE* path, int* catalogPath, int pathType, int unicode,
                                                 int persistent, int, int* share) {
  if (catalogPath) *catalogPath = 0;
  if (share) *share = 0;
  if (pathType < 1 || pathType > 4) return nullptr;
  const Text t = ChangeSlashes(ReadUnits(path, unicode != 0));
  std::lock_guard<std::mutex> l(CLCACHE_LogicalViewsSemaphore);
  if (!EnsureLoaded()) return nullptr;
  FS_FILE_INFO_ENTRY_def* node = (pathType == 1 || pathType == 3) ? psSimpleLogicViewRoot : psLogicViewRoot;
  const std::vector<Component> parts = Components(t);
  for (const Component& c : parts) {
    // Components remain but the tree ends here, so the rest of the path lies inside a catalog.
    // Null with *catalogPath set to 1 says so; null with 0 means not found.
    if (!node->psSubDir) {
      if (catalogPath) *catalogPath = 1;
      if (share) *share = static_cast<int>(node->flShare);
      return nullptr;
    }
    FS_FILE_INFO_ENTRY_def* child = FindChild(node, Utf8(t.substr(c.start, c.end - c.start), unicode != 0));
    if (!child) {
      EVENT_LOG_TRACE(14, CATALOG, "CLCACHE_S_GetLogicalPath: Could not find path.\n");
      return nullptr;
    }
    node = child;
  }
  if (!parts.empty() && !node->psSubDir && node->dwCatalogKind != CLCACHE_KIND_FOLDER) {
    // A node without children stands for a catalog: the caller opens it there.
    if (catalogPath) *catalogPath = 1;
    if (share) *share = static_cast<int>(node->flShare);
    return nullptr;
  }
  // Job folders keep their snapshot's start time; other folders get the fixed value 1.
  node->sdwLastModified = node->dwCatalogKind == CLCACHE_KIND_JOB_FOLDER ? node->sdwLastModified : 1;
  // Without persistent the caller gets the tree's own node, which is valid only until the views
  // are freed or the node is removed.
  if (!persistent) return node;
  return MakeCopy(node, unicode != 0);
}

FS_FILE_INFO_ENTRY_def* CLCACHE_S_GetNext(FS_FILE_INFO_ENTRY_def* dir, int pathType, int resume, int unicode,
                                          int persistent) {
  if (!dir) return nullptr;
  std::lock_guard<std::mutex> l(CLCACHE_LogicalViewsSemaphore);
  // The cursor is null before the first entry, then the entry last returned, then
  // FS_FD_CURSOR_END, after which each call returns null.
  if (dir->psListingCursor == FS_FD_CURSOR_END) return nullptr;
  // A persistent copy has its own cursor but no children, so these are read from the node it was
  // made from. Listings on the same tree node share one cursor.
  FS_FILE_INFO_ENTRY_def* node = dir->flPersistent ? dir->psUnderlying : dir;
  if (!node) return nullptr;  // cut from its node: reconnect first
  FS_FILE_INFO_ENTRY_def* cur = dir->psListingCursor;
  FS_FILE_INFO_ENTRY_def* cand = cur ? cur->psNextDir : node->psSubDir;
  while (cand && (pathType == 1 || pathType == 2)) {
    // An entry gets its number when first met and keeps it, so a listing can resume by number:
    // resume 2 skips entries 1 and 2 and continues with 3.
    if (!cand->dwEntryIndex) cand->dwEntryIndex = ++node->dwNextIndex;
    if (static_cast<int>(cand->dwEntryIndex) > resume) break;
    cand = cand->psNextDir;
  }
  if (!cand) {
    // The end is recorded only after an entry was returned. A call that finds nothing at the start
    // leaves the cursor null, so a later call begins again.
    if (cur) dir->psListingCursor = FS_FD_CURSOR_END;
    return nullptr;
  }
  // Stores the tree's node even when a copy is returned, because the next step needs its sibling
  // link.
  dir->psListingCursor = cand;
  if (!persistent) return cand;
  return MakeCopy(cand, unicode != 0);
}
