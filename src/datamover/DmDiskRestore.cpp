// The two steps of a whole-disk restore (see DmDiskRestore.h).
#include "datamover/DmDiskRestore.h"

#include "agents/AGI.h"
#include "agents/AgiRestore.h"
#include "agents/DAS.h"
#include "datamover/DmCleanup.h"
#include "datamover/FSI.h"
#include "foundation/Crc32.h"
#include "foundation/Date.h"
#include "foundation/DebugSemaphore.h"
#include "foundation/MemPool.h"
#include "foundation/mlCat.h"
#include "jobs/JOB.h"
#include "jobs/JobControl.h"
#include "manager/MGR.h"
#include "repository/RepLibUtils.h"
#include "security/Crypto.h"
#include "security/Rights.h"
#include "security/Security.h"
#include "service/CLog.h"
#include "foundation/EventLog.h"
#include "volumes/FS.h"
#include "volumes/FSIO.h"
#include "volumes/VMDB.h"
#include "volumes/VMLayout.h"
#include "volumes/VMUpdate.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// Allocated and never deleted, so the lock is still usable by a thread that reaches these
// functions while static objects are being destroyed at exit. It is not recursive: a function
// holding it must not call another one here that takes it.
std::mutex& g_lock = *new std::mutex;
MEM_POOL_def g_pool;                               // the records
bool g_poolMade = false;                           // under g_lock
LIST_ENTRY g_live = {&g_live, &g_live};            // records not yet returned, under g_lock
DWORD g_dwLive = 0;                                // under g_lock

// Both steps register these texts on entry, before they can log them. The first takes the chain's
// description, the second the job number and then the disk signature in bare hex digits, since the
// text itself supplies the 0x.
const ML_CAT_MESSAGE_def kMessages[] = {
    {MGR_CLOG_DISK_RESTORE_CLEANUP,
     "QVS5514E Disk restore could not be initiated, because cleanup process is running on chain %s."},
    {MGR_CLOG_DISK_RESTORE_JOB_NOT_STARTED,
     "QVS5515E The restore of job %s was not started on the restored disk 0x%s."},
};

// The pool is made with the first record; if that fails, g_poolMade stays false and the next call
// tries again. The record comes back zeroed, with an empty agents list, and already linked into
// g_live, so it must go back through FreeRecord. Null means no pool or no chunk.
MGR_UNMOUNT_DISK_VOLUMES* NewRecord(void) {
  std::lock_guard<std::mutex> g(g_lock);
  if (!g_poolMade)
    g_poolMade = MEM_S_CreateMEMPool(&g_pool, sizeof(MGR_UNMOUNT_DISK_VOLUMES), 4, 4,
                                     "MGR_sUnmountDiskVolumesMemoryPool") == 1;
  auto* r = g_poolMade ? static_cast<MGR_UNMOUNT_DISK_VOLUMES*>(MEM_S_GetChunk(&g_pool)) : nullptr;
  if (!r) return nullptr;
  // The clearing has to come before the list head is set up: an empty list head points to itself,
  // and zeroing it afterwards would break every walk over the agents.
  memset(r, 0, sizeof *r);
  InitializeHeadList(&r->sAgentsList);
  InsertTailList(&g_live, &r->sLink);
  ++g_dwLive;
  return r;
}

// Returns a record (and its agents) to the pool; a pointer that is not a
// live record is refused.
int FreeRecord(MGR_UNMOUNT_DISK_VOLUMES* r) {
  // Null is answered with 0, so the failure paths may pass on whatever pointer they were given.
  if (!r) return 0;
  {
    std::lock_guard<std::mutex> g(g_lock);
    bool live = false;
    // Only addresses are compared here; the record's own fields are not read until it has been
    // found in the live list.
    for (LIST_ENTRY* e = g_live.Flink; e != &g_live && !live; e = e->Flink) live = e == &r->sLink;
    if (!live) return 0;
    RemoveEntryList(&r->sLink);
    --g_dwLive;
  }
  // Once unlinked, the record can't be found by a search or a second FreeRecord, so its agents are
  // returned without the lock. The lock is taken again only for the pool, after the first guard's
  // scope has ended.
  MGR_S_FreeAgentsInformationList(&r->sAgentsList);
  std::lock_guard<std::mutex> g(g_lock);
  return MEM_S_FreeChunk(&g_pool, r);
}

// A job's record as the steps read it.
bool Browse(DWORD dwJob, JOB_BROWSE_INFO_def* psInfo) {
  memset(psInfo, 0, sizeof *psInfo);
  // The six fields preset to 1 are the ones the callers read afterwards. After a failed call they
  // may still hold these ones, so a caller must test the result before using any of them.
  psInfo->szClassUserFriendlyName[0] = 1;
  psInfo->dwVolumeMBRType = 1;
  psInfo->qwVolumeLength = 1;
  psInfo->dwMBRDiskSignature = 1;
  psInfo->iPolicyID = 1;
  psInfo->dwVolumeID = 1;
  return JOB_S_GetJOBBrowseInfoFromFileByID(dwJob, JOB_BROWSE_INFO_FROM_HISTORY, psInfo, 1, 0) == 1;
}

// The partitions of a disk in the volume database's order whose volumes
// are not extended; the caller holds the update suspension.
std::vector<VMDB_VOLUME*> DiskVolumes(DWORD dwDiskSignature) {
  // The returned pointers belong to the volume database and hold only while updates stay
  // suspended. The order matters: the second step pairs the first job with the first volume, the
  // second with the second, so skipping the extended partition keeps it from taking up a job's
  // place.
  std::vector<VMDB_VOLUME*> out;
  // A null Flink ends the walk as well, which covers a list head that was not set up yet. The cast
  // relies on the list entry being the first member of the partition record.
  for (LIST_ENTRY* e = VMDB_sPartitonList.Flink; e && e != &VMDB_sPartitonList; e = e->Flink) {
    auto* p = reinterpret_cast<VMDB_PARTITION*>(e);
    if (!VMDB_IS_SET(p->psDisk) || !p->psDisk->pPhysicalDisk ||
        p->psDisk->pPhysicalDisk->dwDiskSignature != dwDiskSignature)
      continue;
    if (!p->psComponent || !p->psComponent->psVolume) continue;
    VMDB_VOLUME* v = p->psComponent->psVolume;
    if (v->dwType != VMDB_VOLUME_TYPE_EXTENDED) out.push_back(v);
  }
  return out;
}

// Ends a first step that failed once updates were suspended.
int Fail(DWORD* pdwError, DWORD dwCode, MGR_UNMOUNT_DISK_VOLUMES* psRecord) {
  // Only for use after VM_S_SuspendUpdate, since it resumes the updates once. A null record means
  // none was made yet. The constant 0 lets the caller return the call directly.
  if (pdwError) *pdwError = dwCode;
  VM_S_ResumeUpdate();
  if (psRecord) FreeRecord(psRecord);
  return 0;
}

}  // namespace

// A null list, or a zeroed head whose Flink is null, counts as empty and answers 1. Each entry is
// unlinked before its chunk is freed, so a refused chunk turns the answer to 0 but the loop still
// goes on and leaves the list empty.
int MGR_S_FreeAgentsInformationList(LIST_ENTRY* psList) {
  if (!psList || !psList->Flink) return 1;
  int r = 1;
  while (!IsListEmpty(psList)) {
    auto* a = CONTAINING_RECORD(RemoveHeadList(psList), JOB_AGENT_INFO_def, sListEntry);
    if (!MEM_S_FreeChunk(&JOB_sAgentsInfoMemoryPool, a)) {
      EVENT_LOG_TRACE(18, DM, "MGR_S_FreeAgentsInformationList: Can't free psJobAgentInfo\n");
      r = 0;
    }
  }
  return r;
}

// The source server is cut out of the job's friendly name and checked against the caller's rights.
// A job without a readable record, or a name without " on ", is denied.
int MGR_CheckSourcePermissions(SECURITY_SID_def* psSecurityContext, DWORD dwJobID) {
  JOB_BROWSE_INFO_def info;
  if (!Browse(dwJobID, &info)) {
    EVENT_LOG_TRACE(14, DM, "MGR_CheckSourcePermissions: failed to get szClassUserFriendlyName\n");
    return 0;
  }
  std::string text = info.szClassUserFriendlyName;
  // The last " on " is the one that counts, because a volume's name may contain the word too.
  // "Data on disk on SRV1 VolLetter D" gives "SRV1 VolLetter D" here, and cutting at " VolLetter "
  // leaves "SRV1".
  const size_t on = text.rfind(" on ");
  if (on == std::string::npos) {
    EVENT_LOG_TRACE(4, DM, "MGR_CheckSourcePermissions: failed to get server name.\n");
    return 0;
  }
  std::string server = text.substr(on + 4);
  const size_t letter = server.find(" VolLetter ");
  if (letter != std::string::npos) server.resize(letter);
  return SECURITY_S_CheckSource(psSecurityContext, server.c_str(), dwJobID, 0) == 1 ? 1 : 0;
}

// One agent of the record that the caller may restore to is enough. Agents whose information can't
// be found are passed over, and an empty list answers 0.
int MGR_CheckDestinationPermissions(SECURITY_SID_def* psSecurityContext, MGR_UNMOUNT_DISK_VOLUMES* psRecord) {
  if (!psRecord) return 0;
  for (LIST_ENTRY* e = psRecord->sAgentsList.Flink; e != &psRecord->sAgentsList; e = e->Flink) {
    const auto* a = CONTAINING_RECORD(e, JOB_AGENT_INFO_def, sListEntry);
    AGI_AGENT_INFORMATION_def* info = AGI_GetAgentInformationByID(a->dwAgentID);
    if (info && SECURITY_S_CheckDestination(psSecurityContext, info->szLogicName, 0, 0) == 1) return 1;
  }
  return 0;
}

// The first step checks the request and builds the partition layout without touching the disk,
// then suspends volume updates, fills a record and hands it to the agent interface. When that
// handover succeeds it returns 1 with the updates still suspended and the record still live;
// MGR_S_DiskRestoreContinue later ends both. An answer of 1 therefore means accepted, not
// restored.
int MGR_S_DiskRestore(const char* pszRequest, SECURITY_SID_def* psSecurityContext, DWORD* pdwError,
                      DWORD dwDiskNumber, DWORD flKeepSignature, DWORD, DWORD dwUnmountArgument) {
  ml_catRegisterMessages(kMessages, sizeof kMessages / sizeof kMessages[0]);
  DWORD unused = 0;
  // Later code can write the error without testing the pointer. The general failure set next is
  // what the early returns without a code of their own report.
  if (!pdwError) pdwError = &unused;
  *pdwError = MGR_DISK_RESTORE_GENERAL_FAILURE;
  // 1.
  if (!psSecurityContext) {
    EVENT_LOG_TRACE(18, DM, "MGR_S_DiskRestore: Invald psSecuritySID.\n");
    return 0;
  }
  char sid[514] = "";
  // The length is checked first so that the conversion can't read past the SID's array. The text
  // is needed only at the end, when the agents are asked to check the account.
  if (psSecurityContext->dwSidLength > sizeof psSecurityContext->abySid ||
      !CRYPTO_S_ConvertByteToAscii(psSecurityContext->abySid, static_cast<int>(psSecurityContext->dwSidLength), sid,
                                   sizeof sid)) {
    EVENT_LOG_TRACE(18, DM, "MGR_S_DiskRestore: CRYPTO_S_ConvertByteToAscii failed. \n");
    return 0;
  }
  // 2.
  MGR_DISK_RESTORE_REQUEST_def request;
  if (!MGR_DiskRestoreParse(pszRequest, &request)) {
    *pdwError = MGR_DISK_RESTORE_CANT_PARSE;
    return 0;
  }
  DWORD destinationNumber = 0;
  QWORD defaultStart = 0;
  // The disk record is used only while the semaphore is held; its number and sectors per track are
  // copied out. 0xFFFFFFFF stands for a disk that was not found.
  M_SemaphoreTake(VM_hInVMUpdateProtectionSemaphore);
  if (VMDB_PHYSICAL_DISK* d = VMDB_S_GetPhysicalDiskByPhysicalSignature(request.dwSignature)) {
    destinationNumber = d->uiPhysicalDiskNumber;
    defaultStart = d->dwSectorsPerTrack;
  } else {
    destinationNumber = 0xFFFFFFFFu;
  }
  M_SemaphoreGive(VM_hInVMUpdateProtectionSemaphore);
  if (destinationNumber == 0xFFFFFFFFu) {
    EVENT_LOG_TRACE(14, DM, "MGR_S_DiskRestore: can't find Physical disk with Signature %x\n", request.dwSignature);
    *pdwError = MGR_DISK_RESTORE_NO_DISK;
    return 0;
  }
  // 3.
  INT admin = 0;
  if (!SECURITY_S_IsRestoreAdmin(psSecurityContext, SECURITY_RESTORE_VOLUMES, &admin)) {
    EVENT_LOG_TRACE(10, DM, "MGR_S_DiskRestore: SECURITY_S_IsRestoreAdmin failed .\n");
    // A failed query may have written to the variable, so it is reset: the caller then goes
    // through the source and destination checks like any other account.
    admin = 0;
  }
  // 4.
  char layout[MGR_DISK_RESTORE_TEXT_SIZE] = "";
  DWORD signatureToWrite = 0;
  // Kept across the loop and updated by MGR_DiskRestoreLayoutEntry. Once it is set, the jobs that
  // follow are treated as boot disk volumes too.
  int bootStyle = 0;
  for (const std::string& token : request.vJobs) {
    DWORD job = 0;
    if (!MGR_DiskRestoreJobNumber(token, &job)) {
      EVENT_LOG_TRACE(14, DM, "MGR_S_DiskRestore: Invalid string (Can't parse job IDs) \n");
      *pdwError = MGR_DISK_RESTORE_CANT_PARSE;
      return 0;
    }
    if (admin != 1 && !MGR_CheckSourcePermissions(psSecurityContext, job)) {
      EVENT_LOG_TRACE(6, DM, "MGR_S_DiskRestore: Permission denied on source job=%d .\n", static_cast<int>(job));
      *pdwError = MGR_DISK_RESTORE_DENIED;
      return 0;
    }
    // The mapping is borrowed and must be released on each path that got it. That is why the
    // release below comes before the test of whether the entry fitted.
    FS_VOLUME_INFO_def* snapshot = FSI_S_GetCacheVolumeMapping(job);
    if (!snapshot) {
      EVENT_LOG_TRACE(14, DM, "MGR_S_DiskRestore: Invalid job [%d] \n", static_cast<int>(job));
      *pdwError = MGR_DISK_RESTORE_UNKNOWN_JOB;
      return 0;
    }
    // With jobs 11, 12 and 13 and boot job 12, job 11 is an ordinary entry and 12 a boot one; 13
    // becomes one as well if the entry for 12 set bootStyle. The order of jobs in the request thus
    // matters.
    const bool boot = bootStyle || job == request.dwBootJob;
    JOB_BROWSE_INFO_def info;
    const bool known = Browse(job, &info);
    BYTE sector0[512];
    // Sector 0 is read for boot entries only. A failed read doesn't end the request; the layout
    // entry gets a null pointer and works with the default start.
    const bool read = boot && FSI_S_ReadCachedSectors(job, sector0, 0, 1) == 1;
    QWORD size = snapshot->qwSize;
    // A boot entry takes its size from the job's record, one more than the stored length: 204799
    // gives 204800. Without a record, the snapshot's own size stays.
    if (boot && known) size = info.qwVolumeLength + 1;
    // The first job with a non-zero recorded signature decides; later jobs don't replace it. Zero
    // means that no signature is to be kept.
    if (flKeepSignature && !signatureToWrite && known) signatureToWrite = info.dwMBRDiskSignature;
    const int fits = MGR_DiskRestoreLayoutEntry(static_cast<BYTE>(known ? info.dwVolumeMBRType : 0),
                                                read ? sector0 : nullptr, size, defaultStart, boot ? 1 : 0, layout,
                                                sizeof layout, &bootStyle);
    if (FSI_S_ReleaseCacheVolumeMapping(job) != 1)
      EVENT_LOG_TRACE(14, DM, "MGR_S_DiskRestore: Can't FSI_S_ReleaseCacheVolumeMapping [%d] \n", static_cast<int>(job));
    if (!fits) {
      EVENT_LOG_TRACE(14, DM, "MGR_S_DiskRestore: the layout is longer than its field \n");
      *pdwError = MGR_DISK_RESTORE_CANT_PARSE;
      return 0;
    }
  }
  // This counts as success, and returns before updates are suspended or a record exists, so no
  // second step is due.
  if (!layout[0]) {
    EVENT_LOG_TRACE(8, DM, "MGR_S_DiskRestore: Nothing to do \n");
    *pdwError = 0;
    return 1;
  }
  // 5.
  layout[strlen(layout) - 1] = 0;
  // From here until the handover to the agent interface, a failure has to leave through Fail, or
  // volume updates would stay suspended. The suspension also keeps the volumes walked next in
  // place.
  VM_S_SuspendUpdate();
  for (VMDB_VOLUME* v : DiskVolumes(request.dwSignature)) {
    if (JOB_S_IsRestoreOrSnapshotInProgressBySignature(v->physicalSig, 1)) {
      EVENT_LOG_TRACE(14, DM, "MGR_S_DiskRestore: there is a running process on volume [0x%x] \n", v->physicalSig);
      return Fail(pdwError, MGR_DISK_RESTORE_BUSY, nullptr);
    }
  }
  // 6.
  MGR_UNMOUNT_DISK_VOLUMES* record = NewRecord();
  if (!record) {
    EVENT_LOG_TRACE(18, DM, "MGR_S_DiskRestore: Error could not allocate from Mem Pool for PMGR_UNMOUNT_DISK_VOLUMES.\n");
    return Fail(pdwError, MGR_DISK_RESTORE_GENERAL_FAILURE, nullptr);
  }
  record->dwPhysicalDiskSignature = request.dwSignature;
  record->dwDestinationDiskNumber = destinationNumber;
  record->dwSignatureToWrite = signatureToWrite;
  record->dwDiskId = dwDiskNumber;
  snprintf(record->szRequest, sizeof record->szRequest, "%s", pszRequest);
  snprintf(record->szLayout, sizeof record->szLayout, "%s", layout);
  // 7, 8.
  LIST_ENTRY seeing;
  // Collects the agents connected to a disk that carries the signature to be kept. It is
  // initialised even when no signature is written, so that the walk and the freeing below work on
  // an empty list.
  InitializeHeadList(&seeing);
  if (signatureToWrite) AGI_S_GetAgentsConnectedToDiskByMBRSig(&seeing, signatureToWrite, request.dwSignature);
  if (!AGI_S_GetAgentsConnectedToDisks(&record->sAgentsList, request.dwSignature)) {
    EVENT_LOG_TRACE(14, DM, "MGR_S_DiskRestore: AGI_S_GetAgentsConnectedToDisks failed.\n");
    MGR_S_FreeAgentsInformationList(&seeing);
    return Fail(pdwError, MGR_DISK_RESTORE_GENERAL_FAILURE, record);
  }
  if (flKeepSignature) {
    // An agent in both lists would see two disks with the same signature. If agents 3 and 5 see
    // the kept signature and 5 and 8 see the destination, agent 5 makes the request fail.
    for (LIST_ENTRY* e = seeing.Flink; e != &seeing; e = e->Flink)
      for (LIST_ENTRY* f = record->sAgentsList.Flink; f != &record->sAgentsList; f = f->Flink)
        if (CONTAINING_RECORD(e, JOB_AGENT_INFO_def, sListEntry)->dwAgentID ==
            CONTAINING_RECORD(f, JOB_AGENT_INFO_def, sListEntry)->dwAgentID) {
          EVENT_LOG_TRACE(14, DM, "MGR_S_DiskRestore: Creating duplicate signature of a disk is not allowed.\n");
          MGR_S_FreeAgentsInformationList(&seeing);
          return Fail(pdwError, MGR_DISK_RESTORE_DUPLICATE_SIGNATURE, record);
        }
  }
  MGR_S_FreeAgentsInformationList(&seeing);
  // 9.
  const bool own = psSecurityContext->iAccountType == SECURITY_ACCOUNT_BRISKO;
  // These accounts are judged on the server: an administrator passes at once, while an account of
  // the product's own type needs rights on an agent of the destination. Other accounts are left to
  // the agents, so at least one must be connected.
  if (admin == 1 || own) {
    if (own && admin != 1 && !MGR_CheckDestinationPermissions(psSecurityContext, record)) {
      EVENT_LOG_TRACE(6, DM, "MGR_S_DiskRestore: Permission denied on destination disk (Signature:0x%x) .\n",
                      request.dwSignature);
      return Fail(pdwError, MGR_DISK_RESTORE_DENIED, record);
    }
    if (AGI_UnMountDiskVolumes(request.dwSignature, record, static_cast<BYTE>(dwUnmountArgument))) {
      *pdwError = 0;
      return 1;
    }
    // The agent interface has reported 100 and resumed the updates; a late
    // answer may still bring the record to the second step, which returns it.
    EVENT_LOG_TRACE(14, DM, "MGR_S_DiskRestore: AGI_UnMountDiskVolumes FAILED.\n");
    *pdwError = MGR_DISK_RESTORE_GENERAL_FAILURE;
    return 0;
  }
  if (IsListEmpty(&record->sAgentsList)) {
    EVENT_LOG_TRACE(6, DM, "MGR_S_DiskRestore: Permission denied no agent connected to destination disk "
                    "(Signature:0x%x) .\n", request.dwSignature);
    return Fail(pdwError, MGR_DISK_RESTORE_DENIED, record);
  }
  if (AGI_CheckDestinationDiskPermissions(record, sid, psSecurityContext->szClientHost, psSecurityContext->szDomain)) {
    *pdwError = 0;
    return 1;
  }
  EVENT_LOG_TRACE(14, DM, "MGR_S_DiskRestore: AGI_CheckDestinationDiskPermissions FAILED.\n");
  *pdwError = MGR_DISK_RESTORE_GENERAL_FAILURE;
  return 0;
}

// The second step takes over the record and the suspension from the first. Every return frees the
// record and leaves the updates resumed, so the caller must not use the record afterwards. It
// writes the layout, waits for the disk to show up in the volume database, and queues one restore
// job per volume.
int MGR_S_DiskRestoreContinue(MGR_UNMOUNT_DISK_VOLUMES* psRecord, DWORD* pdwError, DWORD* pdwDiskNumber,
                              DWORD flAgentsUnmounted) {
  ml_catRegisterMessages(kMessages, sizeof kMessages / sizeof kMessages[0]);
  DWORD unused = 0;
  if (!pdwError) pdwError = &unused;
  if (pdwDiskNumber) *pdwDiskNumber = 0;
  // 1.
  if (!flAgentsUnmounted || !psRecord) {
    *pdwError = psRecord ? MGR_DISK_RESTORE_NOT_UNMOUNTED : MGR_DISK_RESTORE_NO_DISK;
    // The suspension is ended even when no record came along.
    VM_S_ResumeUpdate();
    FreeRecord(psRecord);
    return 0;
  }
  MGR_UNMOUNT_DISK_VOLUMES* r = psRecord;
  // 2.
  EVENT_LOG_TRACE(8, DM, "MGR_S_DiskRestoreContinue: dwDiskId=0x%x, dwPhysicalDiskSignature=0x%x\n", r->dwDiskId,
                  r->dwPhysicalDiskSignature);
  if (pdwDiskNumber) *pdwDiskNumber = r->dwDiskId;
  const DWORD disk = r->dwDestinationDiskNumber;
  std::string host;
  // The order of the two range tests matters: numbers from the upper limit on are refused, those
  // from MGR_DISK_RESTORE_AGENT_DISKS up to it belong to an agent, and lower ones are the server's
  // own disks.
  if (disk >= MGR_DISK_RESTORE_MOUNTED_DISKS) {
    *pdwError = MGR_DISK_RESTORE_NO_DISK;
    VM_S_ResumeUpdate();
    FreeRecord(r);
    return 0;
  }
  if (disk >= MGR_DISK_RESTORE_AGENT_DISKS) {
    const DWORD agent = DAS_S_GetAgentIDOfDiskNumber(disk);
    AGI_AGENT_INFORMATION_def* info = agent ? AGI_GetAgentInformationByID(agent) : nullptr;
    if (!agent)
      EVENT_LOG_TRACE(14, DM, "MGR_S_DiskRestoreContinue:DAS_S_GetAgentIDOfDiskNumber didn't find agent of disk %d "
                      "signature (0x%x)\n", static_cast<int>(disk), r->dwPhysicalDiskSignature);
    else if (!info)
      EVENT_LOG_TRACE(14, DM, "MGR_S_DiskRestoreContinue:In Disk restore of disk %d signature (0x%x),"
                      "AGI_GetAgentInformationByID didn't find agent by ID (0x%x)\n", static_cast<int>(disk),
                      r->dwPhysicalDiskSignature, agent);
    if (!info) {
      *pdwError = MGR_DISK_RESTORE_NO_DISK;
      VM_S_ResumeUpdate();
      FreeRecord(r);
      return 0;
    }
    // The name is copied, so the wait below doesn't depend on the agent's information staying in
    // place. It stays empty for a disk of the server, which switches off the search by hashed
    // signature.
    host = info->szLogicName;
  }
  // 3.
  DWORD newSignature = r->dwSignatureToWrite;
  // The signature goes in as the one to keep, or 0, and is used afterwards as the disk's new one.
  // Of the results, 1 is written, 0 a failed layout, and anything else too little space.
  const int written = VM_S_CreateDiskLayout(r->dwPhysicalDiskSignature, r->szLayout, &newSignature);
  // Resumed before the result is looked at because both outcomes need it: a failure ends here, and
  // a success goes on to wait for a rebuild of the database.
  VM_S_ResumeUpdate();
  if (written != 1) {
    EVENT_LOG_TRACE(14, DM, "MGR_S_DiskRestoreContinue: VM_S_CreateDiskLayout failed on [0x%x] layout [%s] %s\n",
                    r->dwPhysicalDiskSignature, r->szLayout, written ? "(Not enought space on destination)" : "");
    *pdwError = written == 0 ? MGR_DISK_RESTORE_LAYOUT_FAILED : MGR_DISK_RESTORE_NO_SPACE;
    FreeRecord(r);
    return 0;
  }
  EVENT_LOG_TRACE(8, DM, "MGR_S_DiskRestoreContinue: After VM_S_CreateDiskLayout dwNewDiskSignature=0x%x\n",
                  newSignature);
  // 4. The rescan is synchronous here; what the work then waits for is a
  // rebuild of the volume database that ran after the table was written.
  if (disk < MGR_DISK_RESTORE_AGENT_DISKS && !RepLib_Utils_RescanDisks())
    EVENT_LOG_TRACE(14, DM, "MGR_S_DiskRestoreContinue: RepLib_Utils_RescanDisks failed\n");
  // The counter is read before the update is requested. Read afterwards, it could already include
  // a quick rebuild, and the loop would wait for another one.
  DWORD rebuilds = VM_dwRebuilds.load(std::memory_order_acquire);
  if (!FS_S_Send_VM_S_Update(FS_ALL_AGENTS))
    EVENT_LOG_TRACE(14, DM, "MGR_S_DiskRestoreContinue: FS_S_Send_VM_S_Update failed\n");
  // 5: the disk under its new signature (an agent's also under the
  // signature plus its host name's hash).
  const LONGLONG began = DATE_S_GetNowInMilisecs();
  // The sum is kept to 32 bits: signature 0x1000 with hash 0xFFFFF800 gives 0x800. Zero means
  // there is no second signature to look for.
  const DWORD hashed = host.empty() ? 0 : newSignature + CalcHashValue(host.c_str(), 0xFFFFFFFFu);
  DWORD found = 0, foundHashed = 0;
  for (;;) {
    // The disk is looked for as soon as a rebuild has ended since the last
    // look and none runs; without one, after rounds of 2 seconds while a
    // volume-manager update is seen running, at most 20 seconds.
    const LONGLONG round = DATE_S_GetNowInMilisecs();
    LONGLONG next = round + MGR_DISK_RESTORE_ROUND_MS;
    bool seenUpdate = false, afterRebuild = false;
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const bool updating = VM_flInUpdating.load() != 0;
      seenUpdate = seenUpdate || updating;
      // Both conditions are needed: a changed counter while another update is running would mean
      // looking at a database that is about to change again.
      if (!updating && VM_dwRebuilds.load(std::memory_order_acquire) != rebuilds) {
        afterRebuild = true;
        break;
      }
      const LONGLONG now = DATE_S_GetNowInMilisecs();
      if (now - round >= MGR_DISK_RESTORE_ROUND_LIMIT_MS) {
        EVENT_LOG_TRACE(8, DM, "MGR_S_DiskRestore: VM_S_Update not recognize in 20 seconds\n");
        break;
      }
      if (now < next) continue;
      // Each 2 second stretch must see an update of its own to earn another. One seen only at 0.5
      // seconds extends the wait from 2 to 4 seconds; with nothing seen after that, the round ends
      // at 4.
      if (!seenUpdate) break;
      EVENT_LOG_TRACE(8, DM, "MGR_S_DiskRestore: Delay activity because of VM_S_Update \n");
      seenUpdate = false;
      next = now + MGR_DISK_RESTORE_ROUND_MS;
    }
    // A break from the loop below keeps this suspension, so that the volumes found stay valid
    // until the jobs are queued. Another round resumes the updates first, or no rebuild could be
    // waited for.
    VM_S_SuspendUpdate();
    // Taken again under the suspension, so the next round waits for a rebuild later than the state
    // examined here.
    rebuilds = VM_dwRebuilds.load(std::memory_order_acquire);
    found = VMDB_S_GetPhysicalDiskByPhysicalSignature(newSignature) ? newSignature : 0;
    foundHashed = hashed && VMDB_S_GetPhysicalDiskByPhysicalSignature(hashed) ? hashed : 0;
    // A disk seen by a rebuild before its partitions were (an agent reports
    // its disks and its volumes apart) is looked for again after the next
    // rebuild, or at the end of a round without one.
    const bool partitions = (found || foundHashed) && !DiskVolumes(found ? found : foundHashed).empty();
    // A disk with partitions is accepted at once. One without them is accepted only if the round
    // ended without a rebuild, or when the total time is up; the time limit also ends the loop
    // with no disk found, which the next test catches.
    if (((found || foundHashed) && (partitions || !afterRebuild)) ||
        DATE_S_GetNowInMilisecs() - began >= MGR_DISK_RESTORE_WAIT_MS)
      break;
    VM_S_ResumeUpdate();
  }
  // True when both searches failed or both succeeded. Two hits are refused because it would be
  // unclear which disk to restore to; exactly one hit goes on.
  if (!found == !foundHashed) {
    if (!found)
      EVENT_LOG_TRACE(14, DM, "MGR_S_DiskRestoreContinue: can't find Physical disk restore of disk (old disk ID) %d "
                      "signature (0x%x)\n", static_cast<int>(disk), newSignature);
    else
      EVENT_LOG_TRACE(14, DM, "MGR_S_DiskRestoreContinue: find 2 diffrent physical disk 1)Das signature (0x%x) "
                      "2),SAN signature(0x%x)\n", foundHashed, found);
    *pdwError = MGR_DISK_RESTORE_NO_DISK;
    VM_S_ResumeUpdate();
    FreeRecord(r);
    return 0;
  }
  const DWORD diskSignature = found ? found : foundHashed;
  // 6: one restore per partition, in the volume database's order.
  MGR_DISK_RESTORE_REQUEST_def request;
  MGR_DiskRestoreParse(r->szRequest, &request);
  const std::vector<VMDB_VOLUME*> volumes = DiskVolumes(diskSignature);
  // Taken after the suspension and released before it, on the error returns too. It is held over
  // the whole loop, from each cleanup check to the adding of the job.
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  std::vector<DWORD> notStarted;
  size_t k = 0;
  for (const std::string& token : request.vJobs) {
    DWORD job = 0;
    if (!MGR_DiskRestoreJobNumber(token, &job)) {
      M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
      VM_S_ResumeUpdate();
      EVENT_LOG_TRACE(14, DM, "MGR_S_DiskRestoreContinue: Invalid string (Can't parse job IDs) \n");
      *pdwError = MGR_DISK_RESTORE_CANT_PARSE;
      FreeRecord(r);
      return 0;
    }
    JOB_BROWSE_INFO_def info;
    char chain[DM_CLEANUP_DESCRIPTION_SIZE] = "";
    const bool known = Browse(job, &info);
    if (!known)
      EVENT_LOG_TRACE(14, DM, "MGR_S_DiskRestoreContinue: JOB_S_GetJOBBrowseInfoFromFileByID failed for job [%d]\n",
                      static_cast<int>(job));
    // The test of known comes first so that the policy and volume numbers are not read from a
    // failed record. A job without a record is denied just like one whose chain is being cleaned
    // up.
    if (!known || !DM_CLEANUP_S_IsOperationAllowed(static_cast<DWORD>(info.iPolicyID), info.dwVolumeID,
                                                   DM_CLEANUP_OPERATION_RESTORE, chain)) {
      if (known) {
        CLOG_Add(MGR_CLOG_DISK_RESTORE_CLEANUP, chain);
        EVENT_LOG_TRACE(8, DM, "Disk restore could not be initiated, because cleanup process is running on chain [%s]\n",
                        chain);
      }
      EVENT_LOG_TRACE(8, DM, "MGR_S_DiskRestoreContinue: Can't start restoe of job [%d], either chain is locked by "
                      "cleanup, or could not determine\n", static_cast<int>(job));
      M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
      VM_S_ResumeUpdate();
      *pdwError = MGR_DISK_RESTORE_DENIED;
      FreeRecord(r);
      return 0;
    }
    // With three jobs and two volumes, the first two jobs go to the first and second volume and
    // the third is only noted for the report at the end.
    if (k >= volumes.size()) {
      notStarted.push_back(job);
      ++k;
      continue;
    }
    const DWORD volume = volumes[k]->physicalSig;
    // Advanced before the job is added, so a job that can't be added still uses up its volume and
    // the later ones keep theirs.
    ++k;
    char text[128];
    // Job 57 on volume signature 0xA1B2 gives "JOB57,0xA1B2,0,0," followed by the disk restore
    // name.
    snprintf(text, sizeof text, "JOB%u,0x%X,%d,%d,%s", static_cast<unsigned>(job), static_cast<unsigned>(volume), 0, 0,
             JOB_DISK_RESTORE_NAME);
    if (JOB_S_Add(JOB_TYPE_RESTORE, text, nullptr, 1, nullptr) != 1) {
      EVENT_LOG_TRACE(14, DM, "MGR_S_DiskRestoreContinue: Can't restore job [%d] to partition [0x%x] \n",
                      static_cast<int>(job), volume);
      notStarted.push_back(job);
    }
  }
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  VM_S_ResumeUpdate();
  FreeRecord(r);
  // Every job whose restore did not start is named to the administrator,
  // and the request does not answer success.
  for (DWORD job : notStarted) {
    // Sixteen characters are enough for either: a DWORD has at most 10 decimal or 8 hex digits,
    // plus the terminator.
    char id[16], sig[16];
    snprintf(id, sizeof id, "%u", static_cast<unsigned>(job));
    snprintf(sig, sizeof sig, "%x", static_cast<unsigned>(diskSignature));
    CLOG_Add(MGR_CLOG_DISK_RESTORE_JOB_NOT_STARTED, id, sig);
  }
  // The restores that were added keep running; the answer 0 only says that not all of them were
  // started.
  if (!notStarted.empty()) {
    *pdwError = MGR_DISK_RESTORE_GENERAL_FAILURE;
    return 0;
  }
  *pdwError = 0;
  return 1;
}

// Gives the oldest live record with this disk number, since new ones are linked at the tail. The
// lock covers the search alone: the record stays in the live list, and the pointer is good only
// until the record is freed.
MGR_UNMOUNT_DISK_VOLUMES* MGR_S_GetPendingDiskRestore(DWORD dwDiskId) {
  std::lock_guard<std::mutex> g(g_lock);
  for (LIST_ENTRY* e = g_live.Flink; e != &g_live; e = e->Flink) {
    auto* r = CONTAINING_RECORD(e, MGR_UNMOUNT_DISK_VOLUMES, sLink);
    if (r->dwDiskId == dwDiskId) return r;
  }
  return nullptr;
}

// The count changes together with the live list under the same lock, so it always equals the
// list's length.
DWORD MGR_S_PendingDiskRestores(void) {
  std::lock_guard<std::mutex> g(g_lock);
  return g_dwLive;
}

// Makes a record outside the first step: the request, layout and agents list are empty, and the
// disk number serves both as search key and as destination. It doesn't suspend volume updates
// itself. Null means that no record could be had.
MGR_UNMOUNT_DISK_VOLUMES* MGR_S_NewUnmountRecord(DWORD dwDiskSignature, DWORD dwDiskId) {
  MGR_UNMOUNT_DISK_VOLUMES* r = NewRecord();
  if (!r) return nullptr;
  r->dwPhysicalDiskSignature = dwDiskSignature;
  r->dwDiskId = dwDiskId;
  r->dwDestinationDiskNumber = dwDiskId;
  return r;
}
