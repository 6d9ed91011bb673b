/*
 * Loads the schedules, volume groups and policies from the configuration file into linked lists
 * whose records come from memory pools. Each load takes the job-queues lock and then the
 * configuration-files lock, frees the old list, reads an index list of section names and turns
 * each section into a record with its child records. The lookups walk the same lists and hand out
 * pointers into them, which hold only until the next load frees the records. A request to update
 * the configuration data reads nothing itself: it sets flags and update statuses.
 */
#include "manager/MgrConfLists.h"

#include "admin/KzCli.h"
#include "admin/UpdateStatus.h"
#include "agents/AGI.h"
#include "manager/MgrClasses.h"
#include "manager/MGR.h"
#include "manager/MgrSchedule.h"
#include "service/Conf.h"
#include "foundation/EventLog.h"
#include "service/GeneralConf.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Each head starts out pointing at itself, which is the empty list, so walks and lookups work
// before the first load.
LIST_ENTRY MGR_sJobsList = {&MGR_sJobsList, &MGR_sJobsList};
LIST_ENTRY MGR_sClassesList = {&MGR_sClassesList, &MGR_sClassesList};
LIST_ENTRY MGR_sActionItemsList = {&MGR_sActionItemsList, &MGR_sActionItemsList};
MEM_POOL_def MGR_sJobsMemoryPool;
MEM_POOL_def MGR_sClassesMemoryPool;
MEM_POOL_def MGR_sActionItemsMemoryPool;
MEM_POOL_def MGR_sSchedulingPointsMemoryPool;
MEM_POOL_def MGR_sVolumesMemoryPool;
MEM_POOL_def MGR_sDatabaseNamesMemoryPool;
// Serves both ID lists of a policy, sJobIDs and sClassIDs.
MEM_POOL_def MGR_sActionItemIDsMemoryPool;
// These flags are raised by MGR_S_UpdateConfigurationDataExtended; the load functions below
// neither test nor clear them.
std::atomic<DWORD> MGR_flShouldUpdateJobs{0};
std::atomic<DWORD> MGR_flShouldUpdateClasses{0};
std::atomic<DWORD> MGR_flShouldUpdateActionItems{0};

namespace {

// The title names a section, and the list inside it holds the names of further sections, one for
// each record to load.
constexpr const char* kJobsTitle = "Jobs information";
constexpr const char* kJobsList = "Jobs list";
constexpr const char* kClassesTitle = "Classes information";
constexpr const char* kClassesList = "Classes list";
constexpr const char* kActionItemsTitle = "Action Items information";
constexpr const char* kActionItemsList = "Action Items list";
constexpr size_t kDbsListNameMax = 29;
constexpr size_t kScriptPartMax = 519;

// Copies a text cut to the room of the destination.
void CopyText(char* dst, size_t size, const char* src) {
  // One byte is kept for the terminator, so size must be at least 1; a size of 0 would wrap round
  // to a huge limit.
  size_t n = strnlen(src, size - 1);
  memcpy(dst, src, n);
  dst[n] = 0;
}

// One value of a section, cut to 255 bytes; false when missing.
bool ReadValue(int h, const char* title, const char* subject, char* out, size_t size = MGR_CONF_VALUE_SIZE) {
  char buf[CONF_LINE_BUFFER_SIZE];
  DWORD len = sizeof buf;
  if (CONF_S_ReadString(h, title, subject, buf, &len) != 1) return false;
  // The smaller limit wins: a field of 64 bytes gets at most 63 characters, and a field larger
  // than MGR_CONF_VALUE_SIZE gets no more than 255.
  CopyText(out, size < MGR_CONF_VALUE_SIZE ? size : MGR_CONF_VALUE_SIZE, buf);
  return true;
}

// Parses in 64 bits and keeps the low 32, so unsigned values survive the trip: "4294967295" gives
// -1 and "4294967297" gives 1. Text without leading digits gives 0.
INT TextToInt(const char* text) {
  long long v = strtoll(text, nullptr, 10);
  return static_cast<INT>(static_cast<uint32_t>(v));
}

// Leaves *out untouched when the entry is missing. An entry that is present but not a number
// succeeds with 0.
bool ReadInt(int h, const char* title, const char* subject, INT* out) {
  char buf[MGR_CONF_VALUE_SIZE];
  if (!ReadValue(h, title, subject, buf)) return false;
  *out = TextToInt(buf);
  return true;
}

// The default replaces a missing entry only; an entry such as "abc" is read as 0.
void ReadIntDefault(int h, const char* title, const char* subject, INT def, INT* out) {
  if (!ReadInt(h, title, subject, out)) *out = def;
}

// The value passes through a signed INT, so "-1" ends up as 0xFFFFFFFF, and any nonzero number
// counts as set.
void ReadFlagDefault(int h, const char* title, const char* subject, INT def, DWORD* out) {
  INT v = def;
  ReadIntDefault(h, title, subject, def, &v);
  *out = static_cast<DWORD>(v);
}

// Every entry of a list, in file order, each cut to 255 bytes.
std::vector<std::string> ReadList(int h, const char* title, const char* subject) {
  // The whole list is copied out before it is returned, so a caller can read other sections
  // through the same handle, or even remove an entry from the list, while it loops. A cursor of 0
  // ends the reading, and a first read that gives 0 yields an empty vector.
  std::vector<std::string> out;
  char buf[CONF_LINE_BUFFER_SIZE];
  DWORD len = sizeof buf;
  int32_t cursor = CONF_S_ReadFirstInList(h, title, subject, buf, &len);
  while (cursor) {
    out.emplace_back(std::string(buf).substr(0, MGR_CONF_VALUE_SIZE - 1));
    // The length goes in as the room of the buffer and may come back changed, so it is set anew
    // before each read.
    len = sizeof buf;
    cursor = CONF_S_ReadNextInList(h, cursor, buf, &len);
  }
  return out;
}


// The job-queues lock comes first and the configuration-files lock second. Code that needs both
// must keep this order, or two threads can wait for each other for ever.
void TakeListLocks() {
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  M_SemaphoreTake(MGR_hConfigurationFilesProtectionSemaphore);
}

void GiveListLocks() {
  M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
}

// The schedule must already be off its list, since only its own memory is handled here. A failed
// free is logged and noted in the result, but the remaining records are still released.
int FreeSchedule(MGR_JOB* job) {
  int ok = 1;
  while (!IsListEmpty(&job->sSchedulingPoints)) {
    LIST_ENTRY* e = RemoveHeadList(&job->sSchedulingPoints);
    if (!MEM_S_FreeChunk(&MGR_sSchedulingPointsMemoryPool, CONTAINING_RECORD(e, MGR_JOB_SCHEDUALING_POINT, sLink))) {
      EVENT_LOG_TRACE(14, MGR, "MGR_CleanJobsList:  can't free psSP \n");
      ok = 0;
    }
  }
  if (!MEM_S_FreeChunk(&MGR_sJobsMemoryPool, job)) {
    EVENT_LOG_TRACE(14, MGR, "MGR_CleanJobsList:  can't free psJob \n");
    ok = 0;
  }
  return ok;
}

void FreeScheduleList(LIST_ENTRY* head) {
  while (!IsListEmpty(head)) FreeSchedule(CONTAINING_RECORD(RemoveHeadList(head), MGR_JOB, sLink));
}

// Reads one schedule section into a new record; null on a failure (logged).
MGR_JOB* ReadSchedule(int h, const char* section) {
  auto* job = static_cast<MGR_JOB*>(MEM_S_GetChunk(&MGR_sJobsMemoryPool));
  if (!job) {
    EVENT_LOG_TRACE(14, MGR, "MGR_UpdateJobList: can't get new psJob\n");
    return nullptr;
  }
  memset(job, 0, sizeof *job);
  // Has to precede the first error exit: FreeSchedule walks this list, and the zeroed links left
  // by memset would not read as an empty one.
  InitializeHeadList(&job->sSchedulingPoints);
  char buf[MGR_CONF_VALUE_SIZE];
  const char* error = nullptr;
  INT v = 0;
  // ID, name and type are required, while the parameters may be missing. The first error found is
  // the one logged, and the entries after it are not read.
  if (!ReadInt(h, section, "Job ID", &job->iID))
    error = "MGR_UpdateJobList: Error reading Job ID from configuration file \n";
  else if (!ReadValue(h, section, "Job Name", job->szName, sizeof job->szName))
    error = "MGR_UpdateJobList: Error reading Job Name from configuration file \n";
  if (!error) {
    if (ReadValue(h, section, "Job Parameters", buf)) CopyText(job->szParameters, sizeof job->szParameters, buf);
    if (!ReadInt(h, section, "Job Type", &v)) error = "MGR_UpdateJobList: Error reading Job Type from configuration file \n";
    job->dwType = static_cast<DWORD>(v);
  }
  if (error) {
    EVENT_LOG_TRACE(14, MGR, "%s", error);
    FreeSchedule(job);
    return nullptr;
  }
  ReadFlagDefault(h, section, "Job recurrences", 0, &job->dwRecurrences);
  ReadFlagDefault(h, section, "Job paused", 0, &job->flPaused);
  ReadFlagDefault(h, section, "CDP Enabled", 0, &job->flCDPEnabled);
  // This entry and the next two default to 1, so a section that lacks them loads with these
  // features on; the other flags default to 0.
  ReadFlagDefault(h, section, "Job quiescing", 1, &job->flQuiescing);
  ReadFlagDefault(h, section, "VSS Flush", 1, &job->flVSSFlush);
  ReadFlagDefault(h, section, "Content Aware", 1, &job->flContentAware);
  ReadFlagDefault(h, section, "Job purge Exchange logs", 0, &job->flPurgeExchangeLogs);
  for (std::string& text : ReadList(h, section, "Job Scheduling")) {
    auto* sp = static_cast<MGR_JOB_SCHEDUALING_POINT*>(MEM_S_GetChunk(&MGR_sSchedulingPointsMemoryPool));
    if (!sp) {
      EVENT_LOG_TRACE(14, MGR, "MGR_UpdateJobList: can't get new psSp\n");
      FreeSchedule(job);
      return nullptr;
    }
    memset(sp, 0, sizeof *sp);
    MGR_SetSchedulingPointFromUserFriendlyString(sp, text.data());
    InsertTailList(&job->sSchedulingPoints, &sp->sLink);
  }
  job->dwLastActivationTime = 0;
  // Worked out only now because it needs the complete list of scheduling points and a cleared last
  // activation time. A schedule for which it fails is logged and still kept.
  if (!MGR_GetNextActivationTime(job, MGR_S_GetLocalTime()))
    EVENT_LOG_TRACE(14, MGR, "MGR_UpdateJobList: Can't MGR_GetNextActivationTime\n");
  return job;
}

// Relinks the records in their order without copying them and leaves the source list empty.
void AppendList(LIST_ENTRY* to, LIST_ENTRY* from) {
  while (!IsListEmpty(from)) InsertTailList(to, RemoveHeadList(from));
}

// The database names go first because they can be reached only through the volume. The volume
// itself must already be unlinked from its group.
int FreeVolume(MGR_CLASS_VOLUME* vol) {
  int ok = 1;
  while (!IsListEmpty(&vol->sDatabases)) {
    LIST_ENTRY* e = RemoveHeadList(&vol->sDatabases);
    if (!MEM_S_FreeChunk(&MGR_sDatabaseNamesMemoryPool, CONTAINING_RECORD(e, MGR_CLASS_VOLUME_DATABASE, sLink)))
      EVENT_LOG_TRACE(14, MGR, "MGR_CleanClassesList:  can't free psDatabase \n");
  }
  if (!MEM_S_FreeChunk(&MGR_sVolumesMemoryPool, vol)) {
    EVENT_LOG_TRACE(14, MGR, "MGR_CleanClassesList:  can't free psVolume \n");
    ok = 0;
  }
  return ok;
}

// Also releases a group that was read only in part, as long as its list head has been initialized.
int FreeClass(MGR_CLASS* cls) {
  int ok = 1;
  while (!IsListEmpty(&cls->sVolumes))
    if (!FreeVolume(CONTAINING_RECORD(RemoveHeadList(&cls->sVolumes), MGR_CLASS_VOLUME, sLink))) ok = 0;
  if (!MEM_S_FreeChunk(&MGR_sClassesMemoryPool, cls)) {
    EVENT_LOG_TRACE(14, MGR, "MGR_CleanClassesList:  can't free psClass \n");
    ok = 0;
  }
  return ok;
}

// The name of a volume's database list: "DBS_" and the word after
// "Signature " in its text (no word: "DBS_"), cut to 29 characters.
std::string DatabaseListName(const char* volume) {
  // "Signature 1a2b3c4d on srv VolLetter C" gives "DBS_1a2b3c4d". The limit of 29 covers the
  // prefix too, which leaves 25 characters for the word.
  std::string word;
  if (const char* at = strstr(volume, "Signature ")) {
    at += strlen("Signature ");
    while (*at && *at != ' ' && *at != '\t') word += *at++;
  }
  return ("DBS_" + word).substr(0, kDbsListNameMax);
}

// Reads one volume-group section; the group (possibly with the volumes read
// so far) is returned through *out, and false means a failure (logged).
bool ReadClass(int h, const char* section, MGR_CLASS** out) {
  *out = nullptr;
  // Each failure below frees the partial group and leaves *out null, so the caller has nothing to
  // release.
  auto* cls = static_cast<MGR_CLASS*>(MEM_S_GetChunk(&MGR_sClassesMemoryPool));
  if (!cls) {
    EVENT_LOG_TRACE(14, MGR, "MGR_UpdateClassList: can't get new psClass\n");
    return false;
  }
  memset(cls, 0, sizeof *cls);
  InitializeHeadList(&cls->sVolumes);
  if (!ReadInt(h, section, "Class ID", &cls->iID)) {
    EVENT_LOG_TRACE(14, MGR, "MGR_UpdateClassList: Error reading Class ID from configuration file\n");
    FreeClass(cls);
    return false;
  }
  if (!ReadValue(h, section, "Class Name", cls->szName, sizeof cls->szName)) {
    EVENT_LOG_TRACE(14, MGR, "MGR_UpdateClassList: Error reading Class Name from configuration file\n");
    FreeClass(cls);
    return false;
  }
  for (const std::string& text : ReadList(h, section, "Class Volumes")) {
    auto* vol = static_cast<MGR_CLASS_VOLUME*>(MEM_S_GetChunk(&MGR_sVolumesMemoryPool));
    if (!vol) {
      EVENT_LOG_TRACE(14, MGR, "MGR_UpdateClassList: Can't get chunk from MGR_sVolumesMemoryPool\n");
      FreeClass(cls);
      return false;
    }
    memset(vol, 0, sizeof *vol);
    InitializeHeadList(&vol->sDatabases);
    CopyText(vol->szVolume, sizeof vol->szVolume, text.c_str());
    // Linked before its database names are read, so that FreeClass also finds this volume if the
    // pool runs out further down.
    InsertTailList(&cls->sVolumes, &vol->sLink);
    for (const std::string& db : ReadList(h, section, DatabaseListName(vol->szVolume).c_str())) {
      auto* rec = static_cast<MGR_CLASS_VOLUME_DATABASE*>(MEM_S_GetChunk(&MGR_sDatabaseNamesMemoryPool));
      if (!rec) {
        EVENT_LOG_TRACE(14, MGR, "MGR_UpdateClassList: Can't get chunk from MGR_sDatabaseNamesMemoryPool\n");
        FreeClass(cls);
        return false;
      }
      memset(rec, 0, sizeof *rec);
      CopyText(rec->szName, sizeof rec->szName, db.c_str());
      InsertTailList(&vol->sDatabases, &rec->sLink);
    }
  }
  *out = cls;
  return true;
}

int FreeIDList(LIST_ENTRY* head, const char* message) {
  int ok = 1;
  while (!IsListEmpty(head)) {
    LIST_ENTRY* e = RemoveHeadList(head);
    if (!MEM_S_FreeChunk(&MGR_sActionItemIDsMemoryPool, CONTAINING_RECORD(e, MGR_ACTION_ITEM_ID, sLink))) {
      EVENT_LOG_TRACE(14, MGR, "%s", message);
      ok = 0;
    }
  }
  return ok;
}

int FreePolicy(MGR_ACTION_ITEM_def* a) {
  int ok = FreeIDList(&a->sClassIDs, "MGR_CleanActionItemsList:  can't free psClassIDActionItem \n");
  // Both ID lists are emptied even when the first one reports a failure, and the result keeps
  // either failure.
  ok &= FreeIDList(&a->sJobIDs, "MGR_CleanActionItemsList:  can't free psJobIDActionItem \n");
  if (!MEM_S_FreeChunk(&MGR_sActionItemsMemoryPool, a)) {
    EVENT_LOG_TRACE(14, MGR, "MGR_CleanActionItemsList:  can't free psActionItem \n");
    ok = 0;
  }
  return ok;
}

// When the pool runs out, the IDs read so far stay linked, and the caller releases them through
// FreePolicy. The IDs are not compared with the loaded schedules or groups, so one that matches
// nothing is accepted.
bool ReadIDs(int h, const char* section, const char* subject, LIST_ENTRY* head) {
  for (const std::string& text : ReadList(h, section, subject)) {
    auto* id = static_cast<MGR_ACTION_ITEM_ID*>(MEM_S_GetChunk(&MGR_sActionItemIDsMemoryPool));
    if (!id) return false;
    memset(id, 0, sizeof *id);
    id->iID = TextToInt(text.c_str());
    InsertTailList(head, &id->sLink);
  }
  return true;
}

void PolicyError(const char* what) { EVENT_LOG_TRACE(14, MGR, "MGR_UpdateActionItemsList: %s\n", what); }

// Reads the rest of a policy section into a record whose ID is known; false
// on a failure (logged, the record freed).
MGR_ACTION_ITEM_def* ReadPolicy(int h, const char* section, INT iID) {
  auto* a = static_cast<MGR_ACTION_ITEM_def*>(MEM_S_GetChunk(&MGR_sActionItemsMemoryPool));
  if (!a) {
    PolicyError("Can't get new psActionItem");
    return nullptr;
  }
  memset(a, 0, sizeof *a);
  // Both heads are set up before any entry is read, because FreePolicy empties these lists on each
  // error path.
  InitializeHeadList(&a->sJobIDs);
  InitializeHeadList(&a->sClassIDs);
  // Neither the state nor the catalog flag is read from the section, so a load starts them afresh.
  // A running state would be lost this way, which is why MGR_CleanActionItemsList refuses while a
  // policy runs.
  a->dwState = MGR_ACTION_ITEM_STATE_SCHEDUALED;
  a->flCatalogAllowed = 1;
  a->iCleanupOptimizationPercentage = -1;
  a->iID = iID;
  // The fallback comes from the general configuration, so a policy without this entry follows that
  // setting as it is at load time.
  ReadIntDefault(h, section, "Erasing time", GEN_CONF_S_GetTimeInSecondsBeforeRetention(), &a->iErasingTime);
  ReadIntDefault(h, section, "Action Item Priority", 0, &a->iPriority);
  ReadFlagDefault(h, section, "Enable DR", 0, &a->flEnableDR);
  ReadFlagDefault(h, section, "Enable soft mirror", 0, &a->flEnableSoftMirror);
  if (!ReadValue(h, section, "Action Item Name", a->szName, sizeof a->szName)) {
    PolicyError("Error reading Action Item Name from configuration file");
    FreePolicy(a);
    return nullptr;
  }
  ReadFlagDefault(h, section, "Action Item paused", 0, &a->flPaused);
  if (!ReadIDs(h, section, "Action Item Jobs", &a->sJobIDs) || !ReadIDs(h, section, "Action Item Classes", &a->sClassIDs)) {
    PolicyError("Error getting MGR_sActionItemIDsMemoryPool");
    FreePolicy(a);
    return nullptr;
  }
  // A script text that cannot be parsed is logged and skipped; the policy loads without it.
  for (const std::string& text : ReadList(h, section, "Scripts"))
    if (!MGR_AddScriptToPolicy(a, text.c_str()))
      EVENT_LOG_TRACE(8, MGR, "MGR_UpdateActionItemsList: Failed adding a script to policy [%d]\n", a->iID);
  ReadIntDefault(h, section, "Scripts timeout", GEN_CONF_S_GetDefaultPolicyScriptsTimeoutInSeconds(), &a->iScriptsTimeout);
  ReadIntDefault(h, section, "Cleanup Optimization Precentage", -1, &a->iCleanupOptimizationPercentage);
  return a;
}

}  // namespace

// Takes no lock. The caller must hold the job-queues lock, and pointers obtained from
// MGR_S_GetMgrJobByID are invalid afterwards.
int MGR_CleanJobsList(void) {
  int ok = 1;
  while (!IsListEmpty(&MGR_sJobsList))
    if (!FreeSchedule(CONTAINING_RECORD(RemoveHeadList(&MGR_sJobsList), MGR_JOB, sLink))) ok = 0;
  return ok;
}

int MGR_CleanClassesList(void) {
  int ok = 1;
  while (!IsListEmpty(&MGR_sClassesList))
    if (!FreeClass(CONTAINING_RECORD(RemoveHeadList(&MGR_sClassesList), MGR_CLASS, sLink))) ok = 0;
  return ok;
}

// The whole list is searched for a running policy before anything is freed, so a refusal leaves
// every record in place. The caller holds the locks, which keeps the list from being rebuilt
// between the search and the freeing.
int MGR_CleanActionItemsList(void) {
  for (LIST_ENTRY* e = MGR_sActionItemsList.Flink; e != &MGR_sActionItemsList; e = e->Flink) {
    auto* a = CONTAINING_RECORD(e, MGR_ACTION_ITEM_def, sLink);
    if (a->dwState == MGR_ACTION_ITEM_STATE_RUNNING) {
      EVENT_LOG_TRACE(14, MGR,
                      "MGR_CleanActionItemsList:  Cleaning policies is forbidden while a policy (\"%s\" - ID %d)is in "
                      "progress \n",
                      a->szName, a->iID);
      return 0;
    }
  }
  int ok = 1;
  while (!IsListEmpty(&MGR_sActionItemsList))
    if (!FreePolicy(CONTAINING_RECORD(RemoveHeadList(&MGR_sActionItemsList), MGR_ACTION_ITEM_def, sLink))) ok = 0;
  return ok;
}

// The old list is emptied before the file is opened, so a file that cannot be opened leaves no
// schedules loaded.
int MGR_UpdateJobList(void) {
  TakeListLocks();
  if (!MGR_CleanJobsList()) EVENT_LOG_TRACE(14, MGR, "MGR_UpdateJobList: Sorry, can't MGR_CleanJobsList \n");
  InitializeHeadList(&MGR_sJobsList);
  int h = CONF_S_OpenFile(szMGRConf, CONF_OPEN_READ_ONLY, 1);
  if (h == -1) {
    EVENT_LOG_TRACE(14, MGR, "MGR_UpdateJobList: Sorry, can't open configuration file \n");
    GiveListLocks();
    return 0;
  }
  // Holding lists: full quiesced, full not quiesced, others quiesced, others not.
  LIST_ENTRY groups[4];
  for (LIST_ENTRY& g : groups) InitializeHeadList(&g);
  int result = 1;
  for (const std::string& section : ReadList(h, kJobsTitle, kJobsList)) {
    MGR_JOB* job = ReadSchedule(h, section.c_str());
    if (!job) {
      result = 0;
      break;
    }
    // The type gives 0 or 2 and the quiescing flag adds 0 or 1: a full schedule without quiescing
    // lands in 0 + 1 = 1, another type with quiescing in 2 + 0 = 2. Within a group the file order
    // is kept.
    int group = (job->dwType == MGR_JOB_TYPE_FULL ? 0 : 2) + (job->flQuiescing ? 0 : 1);
    InsertTailList(&groups[group], &job->sLink);
  }
  if (CONF_S_CloseFile(h) != 1) {
    EVENT_LOG_TRACE(14, MGR, "MGR_UpdateJobList: Sorry, can't close configuration file\n");
    result = 0;
  }
  // All or nothing: after one bad section or a failed close, every schedule read is freed and the
  // public list stays empty. On success the four groups are joined in index order, which puts full
  // schedules ahead of the others.
  if (result)
    for (LIST_ENTRY& g : groups) AppendList(&MGR_sJobsList, &g);
  else
    for (LIST_ENTRY& g : groups) FreeScheduleList(&g);
  GiveListLocks();
  return result;
}

// Unlike the schedules, groups go straight into the public list, so after a failed section those
// read before it remain loaded although the result is 0.
int MGR_UpdateClassList(void) {
  TakeListLocks();
  if (!MGR_CleanClassesList()) EVENT_LOG_TRACE(14, MGR, "MGR_UpdateClassList: Sorry, can't free list of CLASSES\n");
  InitializeHeadList(&MGR_sClassesList);
  int h = CONF_S_OpenFile(szMGRConf, CONF_OPEN_READ_ONLY, 1);
  if (h == -1) {
    EVENT_LOG_TRACE(14, MGR, "MGR_UpdateClassList: Sorry, can't open configuration file \n");
    GiveListLocks();
    return 0;
  }
  int result = 1;
  for (const std::string& section : ReadList(h, kClassesTitle, kClassesList)) {
    MGR_CLASS* cls = nullptr;
    if (!ReadClass(h, section.c_str(), &cls)) {
      result = 0;
      break;
    }
    InsertTailList(&MGR_sClassesList, &cls->sLink);
  }
  if (CONF_S_CloseFile(h) != 1) {
    EVENT_LOG_TRACE(14, MGR, "MGR_UpdateClassList: Sorry, can't close configuration file \n");
    result = 0;
  }
  // Both locks are given back before the agent registry's lock is taken; keeping the job-queues
  // lock here would reverse the order described below.
  GiveListLocks();
  if (!result) return 0;
  // Mount-point volumes resolve through the agent registry, whose lock comes
  // before the job-queues lock, as when an agent reports its volumes.
  if (AGI_hProtectionSemaphore) M_SemaphoreTake(AGI_hProtectionSemaphore);
  // The flag of 1 makes the callee take the job-queues lock itself, which is possible because it
  // was released above.
  result = MGR_S_UpdateVolumesSignaturessInClasses(1);
  if (AGI_hProtectionSemaphore) M_SemaphoreGive(AGI_hProtectionSemaphore);
  if (!result) {
    EVENT_LOG_TRACE(14, MGR, "MGR_UpdateClassList: Can't MGR_S_UpdateVolumesSignaturessInClasses \n");
    return 0;
  }
  return 1;
}

int MGR_UpdateActionItemsList(void) {
  TakeListLocks();
  // A refusal because of a running policy ends the load here, with the old list still in use.
  if (!MGR_CleanActionItemsList()) {
    PolicyError("Failed MGR_CleanActionItemsList");
    GiveListLocks();
    return 0;
  }
  InitializeHeadList(&MGR_sActionItemsList);
  // Not opened read-only as in the other two loads, because the loop may remove an entry from the
  // index list.
  int h = CONF_S_OpenFile(szMGRConf, CONF_OPEN_EXISTING, 1);
  if (h == -1) {
    PolicyError("Can't open configuration file");
    if (!MGR_S_RedundantConfigurationFile(szMGRState, 1))
      EVENT_LOG_TRACE(14, MGR, "MGR_UpdateActionItemsList: Can't MGR_S_RedundantConfigurationFile\n");
    GiveListLocks();
    return 0;
  }
  int result = 1;
  for (const std::string& section : ReadList(h, kActionItemsTitle, kActionItemsList)) {
    INT id = 0;
    // The ID is read ahead of the rest of the section because its absence is treated more mildly:
    // the section name is taken out of the index and the load goes on. A failure in ReadPolicy
    // ends the loop with result 0, and the policies already linked stay loaded.
    if (!ReadInt(h, section.c_str(), "Action Item ID", &id)) {
      EVENT_LOG_TRACE(14, MGR,
                      "MGR_UpdateActionItemsList: Error reading Action Item ID (%s) from configuration file (skiping)\n",
                      section.c_str());
      CONF_S_RemoveFromList(h, kActionItemsTitle, kActionItemsList, section.c_str());
      continue;
    }
    MGR_ACTION_ITEM_def* a = ReadPolicy(h, section.c_str(), id);
    if (!a) {
      result = 0;
      break;
    }
    InsertTailList(&MGR_sActionItemsList, &a->sLink);
  }
  if (CONF_S_CloseFile(h) != 1) {
    EVENT_LOG_TRACE(14, MGR, "MGR_UpdateActionItemsList: Sorry, can't close configuration file \n");
  } else if (!MGR_S_RedundantConfigurationFile(szMGRState, 1)) {
    EVENT_LOG_TRACE(14, MGR, "MGR_UpdateActionItemsList: Can't MGR_S_RedundantConfigurationFile\n");
  }
  GiveListLocks();
  return result;
}

// "<TYPE 0><NAME a.cmd><FLAG 1><BRISKCLIENTS_USE 0>" fills slot 0 with name "a.cmd", flag 1 and
// use 0. Tags may come in any order, unknown keys are ignored, and a repeated key takes its last
// value. A second script of the same type replaces the first.
int MGR_AddScriptToPolicy(MGR_ACTION_ITEM_def* psPolicy, const char* pszText) {
  if (!psPolicy || !pszText) return 0;
  EVENT_LOG_TRACE(4, MGR, "MGR_AddScriptToPolicy: Adding a script to policy [%d]\n", psPolicy->iID);
  INT type = -1;
  INT flag = 0;
  INT use = 0;
  bool haveUse = false;
  std::string name;
  std::string text = pszText;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find('<', pos);
    if (open == std::string::npos) break;
    // A tag ends at '>', at the next '<' or at the end of the text.
    size_t close = text.find_first_of("<>", open + 1);
    std::string tag = text.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
    // A closing '>' is stepped over, but a '<' is not, since it opens the next tag: "<TYPE 0<NAME
    // a>" still gives both values.
    pos = close == std::string::npos ? text.size() : (text[close] == '>' ? close + 1 : close);
    // Only the first blank separates key from value, so a name may contain blanks itself. A tag
    // without any blank is ignored.
    size_t blank = tag.find(' ');
    if (blank == std::string::npos) continue;
    std::string key = tag.substr(0, blank).substr(0, kScriptPartMax);
    std::string value = tag.substr(blank + 1).substr(0, kScriptPartMax);
    if (key == "TYPE")
      type = TextToInt(value.c_str());
    else if (key == "NAME")
      name = value;
    else if (key == "FLAG")
      flag = TextToInt(value.c_str());
    else if (key == "BRISKCLIENTS_USE") {
      use = TextToInt(value.c_str());
      haveUse = true;
    }
  }
  // FLAG may be left out and is then 0, but the other three are required. haveUse exists because 0
  // is a valid use value and cannot mark a missing tag. The range test protects the index into
  // sScripts, and a rejected text leaves the slots as they were.
  if (type < 0 || type >= MGR_SCRIPT_SLOTS || name.empty() || !haveUse) {
    EVENT_LOG_TRACE(8, MGR, "MGR_AddScriptToPolicy: Bad script string format for policy [%d]\n", psPolicy->iID);
    return 0;
  }
  MGR_ACTION_ITEM_SCRIPT& slot = psPolicy->sScripts[type];
  CopyText(slot.szName, sizeof slot.szName, name.c_str());
  slot.iFlag = flag;
  slot.iBriskClientsUse = use;
  EVENT_LOG_TRACE(4, MGR, "MGR_AddScriptToPolicy: Added script type [%d] for policy [%d]\n", type, psPolicy->iID);
  return 1;
}

// Takes no lock, so the caller should hold the job-queues lock for as long as it uses the record;
// a load frees the records under that lock. Null when no policy has the ID, and the first in list
// order if several do.
MGR_ACTION_ITEM_def* MGR_S_GetActionItemByID(INT iID) {
  for (LIST_ENTRY* e = MGR_sActionItemsList.Flink; e != &MGR_sActionItemsList; e = e->Flink) {
    auto* a = CONTAINING_RECORD(e, MGR_ACTION_ITEM_def, sLink);
    if (a->iID == iID) return a;
  }
  return nullptr;
}

MGR_CLASS* MGR_S_GetClassByID(INT iID) {
  for (LIST_ENTRY* e = MGR_sClassesList.Flink; e != &MGR_sClassesList; e = e->Flink) {
    auto* c = CONTAINING_RECORD(e, MGR_CLASS, sLink);
    if (c->iID == iID) return c;
  }
  return nullptr;
}

// Null when either the group or the volume is missing. Volumes not yet resolved carry signature 0,
// so a search for 0 finds the first of those.
MGR_CLASS_VOLUME* MGR_S_GetVolumeByClassIDAndSignature(INT iClassID, DWORD dwSignature) {
  MGR_CLASS* c = MGR_S_GetClassByID(iClassID);
  if (!c) return nullptr;
  for (LIST_ENTRY* e = c->sVolumes.Flink; e != &c->sVolumes; e = e->Flink) {
    auto* v = CONTAINING_RECORD(e, MGR_CLASS_VOLUME, sLink);
    if (v->dwSignature == dwSignature) return v;
  }
  return nullptr;
}

// With iLock nonzero the lock covers the search only, not the later use of the record. A caller
// that needs the record to stay valid takes the job-queues lock itself and passes 0.
MGR_JOB* MGR_S_GetMgrJobByID(INT iID, int iLock) {
  if (iLock) M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  MGR_JOB* found = nullptr;
  for (LIST_ENTRY* e = MGR_sJobsList.Flink; e != &MGR_sJobsList && !found; e = e->Flink) {
    auto* j = CONTAINING_RECORD(e, MGR_JOB, sLink);
    if (j->iID == iID) found = j;
  }
  if (iLock) M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  return found;
}

// 1 stands for schedules, 2 for volume groups, 3 for policies and 0 for all three. The update
// status category is one less than the list number, so list 3 marks category 2. Any other number
// changes nothing and gives 0.
int MGR_S_UpdateConfigurationDataExtended(int iList, int iTakeClientLock) {
  switch (iList) {
    case 0:
      MGR_flShouldUpdateJobs.store(1, std::memory_order_relaxed);
      MGR_flShouldUpdateClasses.store(1, std::memory_order_relaxed);
      MGR_flShouldUpdateActionItems.store(1, std::memory_order_relaxed);
      SetUpdateStatusExtended(2, 1, iTakeClientLock);
      SetUpdateStatusExtended(1, 1, iTakeClientLock);
      SetUpdateStatusExtended(0, 1, iTakeClientLock);
      break;
    case 1:
      SetUpdateStatusExtended(0, 1, iTakeClientLock);
      MGR_flShouldUpdateJobs.store(1, std::memory_order_relaxed);
      break;
    case 2:
      SetUpdateStatusExtended(1, 1, iTakeClientLock);
      MGR_flShouldUpdateClasses.store(1, std::memory_order_relaxed);
      break;
    case 3:
      SetUpdateStatusExtended(2, 1, iTakeClientLock);
      MGR_flShouldUpdateActionItems.store(1, std::memory_order_relaxed);
      break;
    default:
      EVENT_LOG_TRACE(14, MGR, "MGR_S_UpdateConfigurationData: Invalid eType [%d]\n", iList);
      return 0;
  }
  return 1;
}

// Passes 1 for iTakeClientLock; a caller that needs 0 there has to use the extended form.
int MGR_S_UpdateConfigurationData(int iList) { return MGR_S_UpdateConfigurationDataExtended(iList, 1); }
