// The continuous-data receiver: queue, thread "tContSnap", header check,
// appending records to the job's data pairs, commands back to the agent.
#include "cow/Scs.h"

#include "agents/AGI.h"
#include "agents/DAS.h"
#include "admin/KzCli.h"
#include "cow/ContJob.h"
#include "cow/Csm.h"
#include "cow/ScsReadBack.h"
#include "foundation/Crc32.h"
#include "jobs/JOB.h"
#include "foundation/EventLog.h"
#include "foundation/HandleMgr.h"
#include "foundation/MemPool.h"
#include "foundation/MsgQ.h"
#include "foundation/QuelmThread.h"
#include "foundation/RelaxedCounter.h"
#include "foundation/RepFSI.h"
#include "jobs/JobLocationSizes.h"
#include "service/PerfMon.h"
#include "volumes/FSWindows.h"
#include "volumes/VM.h"
#include "volumes/VMDB.h"
#include "volumes/VMUpdate.h"

#include "platform/mlFileFunctions.h"

#include <fcntl.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

// Moves the agents' write records from a message queue into a continuous job's numbered file
// pairs. SCS_S_PostMessage queues a record, and the thread in SCS_Cyclic hands it to SCS_Action
// under SCS_hProtectionSemaphore. A record with data goes to SCS_ReceiveData; a bare header goes
// to SCS_CheckHeader, which tries to fill it from the server's own disk and otherwise asks the
// agent for the data. SCS_ReceiveData translates the range, counts it and appends it. Ownership of
// the record travels with the message, and the handler that finishes with it releases it.
// SCS_S_Init creates the queue, so earlier posts fail.
M_SEMAPHORE_HANDLE_def* SCS_hProtectionSemaphore = nullptr;
M_SEMAPHORE_HANDLE_def* SCS_hReadWriteProtectionSemaphore = nullptr;
MEM_POOL_def SCS_sContDataMemPool;

namespace {
// Ends the thread only together with s_flStop: SCS_Cyclic tests both, so a message that merely
// carries this value is treated as an unknown command.
constexpr DWORD kStopCode = 0xFFFF0000u;
// Stored with release after the queue is complete and loaded with acquire, so another thread sees
// either null or a usable queue. SCS_S_Stop leaves it set.
std::atomic<MSGQ_def*> s_psQueue{nullptr};
HANDLE s_hThread = nullptr;  // start-up and stop only
std::atomic<bool> s_flStop{false};
std::atomic<LONGLONG> s_llLastNoJobLine{0};
std::atomic<DWORD> s_dwPosted{0}, s_dwHandled{0};  // messages queued and handled (tests wait on them)

// A server disk: numbers below 256 are the server's own, above are agents'.
constexpr DWORD kOwnDiskLimit = 256;

const char* CommandName(DWORD dwCommand) {
  switch (dwCommand) {
    case CONT_S2C_COMMAND_DISCARD_DATA: return "CONT_S2C_COMMAND_DISCARD_DATA";
    case CONT_S2C_COMMAND_REQUEST_DATA: return "CONT_S2C_COMMAND_REQUEST_DATA";
    case CONT_COMMAND_JOB_STOPPED: return "CONT_COMMAND_JOB_STOPPED";
    default: return "UNKNOWN";
  }
}

// An existing lock is kept, so SCS_S_Init can run again after SCS_S_Stop without replacing a lock
// that another thread may hold.
bool MakeLock(M_SEMAPHORE_HANDLE_def** lock, const char* pszName) {
  if (*lock) return true;
  *lock = WIN_DebugSemaphoreCreate(1);
  if (*lock) return true;
  EVENT_LOG_TRACE(18, CDP, "SCS_S_Init: Could not create %s.\n", pszName);
  return false;
}

// Frees the data buffer and returns the header.
void SCS_CleanupHeader(CONT_DATA_HEADER_def* h) {
  if (!h) return;
  if (!SCS_S_ReleaseContDataForComm(h))
    EVENT_LOG_TRACE(8, CDP, "SCS_CleanupHeader: can't release the header of job [%d]\n", h->JOB);
}

// Maps the record's physical range to the volume's logical sectors: 1, 0
// when the range is not mapped or runs past its extent, 2 when it lies on
// another volume than the job's (refused, the job goes on).
constexpr int kForeignVolume = 2;
// The two outputs are written only when the result is 1. Callers depend on the difference between
// the other codes: SCS_ReceiveData aborts the job on 0 but just drops the record on 2.
int SCS_TranslateContData(const CONT_DATA_HEADER_def* h, DWORD dwVolumeID, QWORD* pqwLogical, DWORD* pdwLength) {
  if (!h) {
    EVENT_LOG_TRACE(8, CDP, "SCS_TranslateContData: cow data is null\n");
    return 0;
  }
  // Updates stay suspended while the volume pointer from the lookup is used; the signature is
  // copied out before they resume, so the checks below do not read through the pointer.
  if (!VM_S_SuspendUpdate()) {
    EVENT_LOG_TRACE(8, CDP, "SCS_TranslateContData: can't suspend the volume database updates\n");
    return 0;
  }
  VMDB_VOLUME* volume = nullptr;
  QWORD logical = 0, remaining = 0;
  const int mapped = VM_GetLogicalSectorFromPhysicalSector(h->DiskID, static_cast<QWORD>(h->StartSector), &volume,
                                                           &logical, &remaining);
  const DWORD signature = mapped && volume ? volume->physicalSig : 0;
  VM_S_ResumeUpdate();
  // Tested before the volume comparison, so an unmapped range gives 0 and not the foreign code.
  // With 8 sectors remaining in the extent, a length of 8 passes and 9 is refused.
  if (!mapped || !volume || h->StartSector < 0 || h->LengthInSectors <= 0 ||
      remaining < static_cast<QWORD>(h->LengthInSectors)) {
    EVENT_LOG_TRACE(8, CDP, "SCS_TranslateContData: job [%d], range [0x%x] %lld+%d runs past its extent\n", h->JOB,
                    h->DiskID, static_cast<long long>(h->StartSector), h->LengthInSectors);
    return 0;
  }
  if (signature != dwVolumeID) {
    EVENT_LOG_TRACE(8, CDP, "SCS_TranslateContData: job [%d], range of disk [0x%x] is on volume [0x%x], not [0x%x]\n",
                    h->JOB, h->DiskID, signature, dwVolumeID);
    return kForeignVolume;
  }
  *pqwLogical = logical;
  *pdwLength = static_cast<DWORD>(h->LengthInSectors);
  return 1;
}

// Negative handles are skipped, so a caller can pass a pair of which one or both opens failed.
void CloseBoth(int d, int c, bool physically) {
  for (int f : {d, c}) {
    if (f < 0) continue;
    if (physically)
      HANDLE_MGR_CloseAndFlush(f);
    else
      HANDLE_MGR_Close(f);
  }
}

// Appends one index entry and one sector of data per sector of the record, and returns 1 when both
// writes were complete. The buffer size is not tested here; SCS_ReceiveData has already matched it
// to the length. Locks nest in one order: SCS_hReadWriteProtectionSemaphore outside,
// CONT_JOB_hSemaphore inside.
int SCS_WriteDataToRepository(const CONT_DATA_HEADER_def* h, DWORD dwJobID, QWORD logical) {
  if (!h || !h->pbData) {
    EVENT_LOG_TRACE(8, CDP, "SCS_WriteDataToRepository: Invalid input parameters [0x%x]\n", h ? h->DataID : 0);
    return 0;
  }
  CONT_JOB_def job;
  if (!CONT_JOB_S_GetContinuousJobClone(dwJobID, &job, 1)) {
    EVENT_LOG_TRACE(8, CDP, "SCS_WriteDataToRepository: could not find cont. job [%d] \n", static_cast<int>(dwJobID));
    return 0;
  }
  const DWORD n = static_cast<DWORD>(h->LengthInSectors);
  INT file = job.iDataFileNumber;
  int result = 0;
  M_SemaphoreTake(SCS_hReadWriteProtectionSemaphore);
  // Only a full pair leads to another pass, with the next number; other outcomes leave by break,
  // so the semaphore is given back at one place. An empty pair takes any record that gets here: at
  // most 4194303 sectors fit an INT buffer size, and 12 times that is 50331636, below the limit.
  for (;;) {
    char dat[MAX_PATH], ctl[MAX_PATH];
    SCS_S_DataFileName(dat, sizeof dat, dwJobID, file, false);
    SCS_S_DataFileName(ctl, sizeof ctl, dwJobID, file, true);
    int d = HANDLE_MGR_OpenFileInRepository(dat, _O_RDWR | _O_CREAT | _O_BINARY, 0, 0);
    int c = d < 0 ? -1 : HANDLE_MGR_OpenFileInRepository(ctl, _O_RDWR | _O_CREAT | _O_BINARY, 0, 0);
    if (d < 0 || c < 0) {
      EVENT_LOG_TRACE(8, CDP, "SCS_WriteDataToRepository: Can't open file [%s] in repository \n", d < 0 ? dat : ctl);
      CloseBoth(d, c, false);
      break;
    }
    // These seeks yield the .dat size and also leave both handles at the end, which is where the
    // writes below append.
    const LONGLONG size = HANDLE_MGR_lseek(d, 0, SEEK_END);
    if (size < 0 || HANDLE_MGR_lseek(c, 0, SEEK_END) < 0) {
      EVENT_LOG_TRACE(8, CDP, "SCS_WriteDataToRepository: Can't seek to end of file [%s] \n", size < 0 ? dat : ctl);
      CloseBoth(d, c, false);
      break;
    }
    // Example: with 134217216 bytes in the .dat, 8 new sectors give 134217312, which is within
    // 134217728, so they go into this pair; 48 sectors give 134217792 and move to the next one.
    // The sum counts index bytes, so a .dat may end somewhat above the limit.
    if (static_cast<QWORD>(size) + static_cast<QWORD>(SCS_CTL_ENTRY_SIZE) * n > SCS_DATA_FILE_LIMIT) {
      // The local job is a copy, so the new number must also go into the live job. The larger
      // number wins: live 3 and file 3 become 4, while a live 5 stays 5.
      M_SemaphoreTake(CONT_JOB_hSemaphore);
      if (CONT_JOB_def* live = CONT_JOB_S_GetContinuousJob(dwJobID, 0))
        live->iDataFileNumber = live->iDataFileNumber > file ? live->iDataFileNumber : file + 1;
      M_SemaphoreGive(CONT_JOB_hSemaphore);
      ++file;
      CloseBoth(d, c, true);
      if (!JOB_S_updateRepositoryFreeSpace(dwJobID))
        EVENT_LOG_TRACE(8, CDP, "SCS_WriteDataToRepository: Failed to update free repository space for job [%d] \n",
                        static_cast<int>(dwJobID));
      continue;
    }
    std::vector<CONT_SNAP_CTL_ENTRY_def> entries(n);
    // All entries of a record share its time, and the sectors count up from the translated start:
    // 3 sectors at logical 1000 with time 84 give (84, 1000), (84, 1001) and (84, 1002).
    for (DWORD k = 0; k < n; ++k) entries[k] = {static_cast<DWORD>(h->UniqeRelativeTimeStamp), logical + k};
    bool save = false;
    M_SemaphoreTake(CONT_JOB_hSemaphore);
    if (CONT_JOB_def* live = CONT_JOB_S_GetContinuousJob(dwJobID, 0)) {
      // SCS_ReceiveData has already added this record to dwSectors. After a save at 4096, the next
      // one falls due when the count reaches 6144. The mark moves before the dump, so a failed
      // dump is not tried again until another 2048 sectors have come in.
      if (live->dwSectors - live->dwSectorsAtLastSave >= SCS_SECTORS_BETWEEN_SAVES) {
        live->dwSectorsAtLastSave = live->dwSectors;
        save = true;
      }
    }
    M_SemaphoreGive(CONT_JOB_hSemaphore);
    // Done after CONT_JOB_hSemaphore is given back, so the file work does not hold up other users
    // of the job table.
    if (save) {
      if (!CONT_JOB_S_DumpToFile(dwJobID))
        EVENT_LOG_TRACE(8, CDP, "SCS_WriteDataToRepository: Can't CONT_JOB_S_DumpToFile\n");
      else if (!SetJobUpdatedBit(dwJobID))
        EVENT_LOG_TRACE(8, CDP, "SCS_WriteDataToRepository: Sorry, can't SetJobUpdatedBit for job [%d]\n",
                        static_cast<int>(dwJobID));
    }
    const DWORD ctlBytes = SCS_CTL_ENTRY_SIZE * n, datBytes = SCS_SECTOR_SIZE * n;
    // The index goes first, and the data is written only if the index write was complete. A
    // failure between the two leaves unequal counts, which SCS_ValidateCDPDataFiles detects by
    // comparing the sizes; the caller aborts the job.
    const int wc = HANDLE_MGR_write(c, entries.data(), ctlBytes);
    const int wd = wc == static_cast<int>(ctlBytes) ? HANDLE_MGR_write(d, h->pbData, datBytes) : -1;
    if (wc != static_cast<int>(ctlBytes) || wd != static_cast<int>(datBytes)) {
      if (wc != static_cast<int>(ctlBytes))
        EVENT_LOG_TRACE(8, CDP, "SCS_WriteDataToRepository: failed in writing the header to repository file [%s]\n",
                        ctl);
      else
        EVENT_LOG_TRACE(8, CDP, "SCS_WriteDataToRepository: failed in writing the data to repository file [%s]\n",
                        dat);
      CloseBoth(d, c, true);
      break;
    }
    CloseBoth(d, c, false);
    result = 1;
    break;
  }
  M_SemaphoreGive(SCS_hReadWriteProtectionSemaphore);
  return result;
}

void AbortJob(DWORD dwJobID) { CONT_JOB_S_Stop(dwJobID, CDP_TYPE_ABORTED, CONT_JOB_Now()); }

// Takes over the record and releases it on every path. flDiscard is true when the data was read
// locally, so the agent is told to drop its copy. The result is 0 only for a range that can't be
// translated; a failed write aborts the job but still returns 1.
int SCS_ReceiveData(CONT_DATA_HEADER_def* h, bool flDiscard) {
  // This copy is made before the counters below change, and the first-record test near the end
  // depends on that.
  CONT_JOB_def job;
  const DWORD id = static_cast<DWORD>(h->JOB);
  if (!CONT_JOB_S_GetContinuousJobClone(id, &job, 1)) {
    const LONGLONG now = static_cast<LONGLONG>(time(nullptr));
    // The exchange stores the current second and returns the previous one, so a burst of records
    // for a stopped job writes one line per second instead of one per record.
    if (s_llLastNoJobLine.exchange(now, std::memory_order_relaxed) != now)
      EVENT_LOG_TRACE(8, CDP, "SCS_ReceiveData: couldn't find job [%d]\n", h->JOB);
    if (!SCS_S_ReleaseContDataForComm(h))
      EVENT_LOG_TRACE(8, CDP,
                      "SCS_ReceiveData: couldn't find job and can't free memory chunk (We have a memory leak) "
                      "[%d][0x%x]\n",
                      h->JOB, h->DataID);
    return 1;
  }
  // The range must translate into the job's own volume and the buffer hold
  // its sectors; a range past its extent stops protection, a foreign one or
  // a short buffer is refused and changes nothing.
  QWORD logical = 0;
  DWORD n = 0;
  const int translated = SCS_TranslateContData(h, job.dwVolumeID, &logical, &n);
  // Example: 8 sectors need 4096 bytes, so an AllocMemSize of 4095 counts as short. The sign is
  // tested before the cast, because a negative size would otherwise look very large.
  const bool shortBuffer = translated == 1 && (!h->pbData || h->AllocMemSize < 0 ||
                                               static_cast<QWORD>(n) * SCS_SECTOR_SIZE >
                                                   static_cast<QWORD>(static_cast<DWORD>(h->AllocMemSize)));
  if (translated != 1 || shortBuffer) {
    if (shortBuffer)
      EVENT_LOG_TRACE(8, CDP, "SCS_ReceiveData: job [%d], [%u] sectors do not fit a buffer of [%d] bytes, refused\n",
                      h->JOB, n, h->AllocMemSize);
    if (translated == 0) {
      EVENT_LOG_TRACE(8, CDP, "DEBUG_STOP_EXECUTION at %s(%d)\n", __FILE__, __LINE__);
      EVENT_LOG_TRACE(8, CDP, "SCS_WriteDataToRepository: could not translate physical to logical \n");
      EVENT_LOG_TRACE(8, CDP,
                      "SCS_ReceiveData: job[%d], failed in writing cont data [0x%x] to the repository, aborting the "
                      "job\n",
                      h->JOB, h->DataID);
      AbortJob(id);
    }
    SCS_CleanupHeader(h);
    return translated != 0;
  }
  PERFMON_S_UpdateCounter(PERFMON_CONTINUOUS_RECEIVED, static_cast<QWORD>(static_cast<DWORD>(h->LengthInSectors)) * 4096);
  M_SemaphoreTake(CONT_JOB_hSemaphore);
  // Looked up again under the semaphore, since the job may have ended after the copy was made;
  // then the counters are left alone.
  if (CONT_JOB_def* live = CONT_JOB_S_GetContinuousJob(id, 0)) {
    ++live->iRecords;
    live->dwSectors += static_cast<DWORD>(h->LengthInSectors);
  }
  M_SemaphoreGive(CONT_JOB_hSemaphore);
  if (flDiscard) SCS_SendCommand(h, CONT_S2C_COMMAND_DISCARD_DATA);
  if (SCS_WriteDataToRepository(h, id, logical)) {
    M_SemaphoreTake(CONT_JOB_hSemaphore);
    if (CONT_JOB_def* live = CONT_JOB_S_GetContinuousJob(id, 0)) live->iLastDataTime = static_cast<INT>(CONT_JOB_Now());
    M_SemaphoreGive(CONT_JOB_hSemaphore);
  } else {
    EVENT_LOG_TRACE(8, CDP,
                    "SCS_ReceiveData: job[%d], failed in writing cont data [0x%x] to the repository, aborting the job\n",
                    h->JOB, h->DataID);
    AbortJob(id);
  }
  // The copy still holds the count from before this record, so 0 marks the job's first one. That
  // is when older running jobs are stopped.
  if (job.iRecords == 0 && !CONT_JOB_S_StopOldRunningJobs(id))
    EVENT_LOG_TRACE(6, CDP, "SCS_ReceiveData: Can't CONT_JOB_S_StopOldRunningJobs for job [%d]\n", h->JOB);
  SCS_CleanupHeader(h);
  return 1;
}

// Tries to spare the transfer of data the server can read itself. The record ends in one of three
// ways: passed to SCS_ReceiveData, dropped with a discard command, or released after a request for
// the data. Ownership is taken in all of them.
int SCS_CheckHeader(CONT_DATA_HEADER_def* h) {
  if (!h) {
    EVENT_LOG_TRACE(8, CDP, "SCS_CheckHeader: cont data is null\n");
    return 0;
  }
  CONT_JOB_def job;
  if (!CONT_JOB_S_GetContinuousJobClone(static_cast<DWORD>(h->JOB), &job, 1)) {
    EVENT_LOG_TRACE(8, CDP, "SCS_CheckHeader: couldn't find continuous job [%d]\n", h->JOB);
    // The command takes the peer address and DataID from the header, so it has to be sent before
    // SCS_CleanupHeader clears and frees it.
    SCS_SendCommand(h, CONT_S2C_COMMAND_DISCARD_DATA);
    SCS_CleanupHeader(h);
    return 0;
  }
  // The local read is made only of the server's own disk, and only for a
  // range of the job's own volume.
  if (h->LengthInSectors <= 0 || h->StartSector < 0 ||
      static_cast<QWORD>(h->LengthInSectors) + 1 > 0x7FFFFFFFull / SCS_SECTOR_SIZE) {
    EVENT_LOG_TRACE(8, CDP, "SCS_CheckHeader: job [%d], header [0x%x] of [%d] sectors refused\n", h->JOB, h->DataID,
                    h->LengthInSectors);
    SCS_SendCommand(h, CONT_S2C_COMMAND_DISCARD_DATA);
    SCS_CleanupHeader(h);
    return 0;
  }
  QWORD logical = 0;
  DWORD n = 0;
  const int translated = SCS_TranslateContData(h, job.dwVolumeID, &logical, &n);
  if (translated == kForeignVolume) {
    SCS_SendCommand(h, CONT_S2C_COMMAND_DISCARD_DATA);
    SCS_CleanupHeader(h);
    return 1;
  }
  DWORD disk = 0;
  bool own = false;
  // A range that can't be translated leaves own false, so the data is requested from the agent.
  // The job is not aborted here; SCS_ReceiveData translates again when the data arrives and
  // decides then.
  if (translated == 1) {
    if (VM_S_SuspendUpdate()) {
      if (VMDB_PHYSICAL_DISK* d = VMDB_S_GetPhysicalDiskByPhysicalSignature(h->DiskID)) {
        // The disk number and validity are taken while updates are suspended, as the entry may
        // change once they resume.
        disk = d->uiPhysicalDiskNumber;
        own = disk < kOwnDiskLimit && d->flValid;
      }
      VM_S_ResumeUpdate();
    }
  }
  if (!own) {
    EVENT_LOG_TRACE(8, CDP, "SCS_CheckHeader: job [%d], couldn't find disk [0x%x], requesting cont data [0x%x] from client\n",
                    h->JOB, h->DiskID, h->DataID);
  } else {
    // One sector more than the record is allocated. The length check above allows at most 4194302
    // sectors, so the product is at most 4194303 * 512 = 2147483136 and fits an INT.
    h->AllocMemSize = (h->LengthInSectors + 1) * static_cast<INT>(SCS_SECTOR_SIZE);
    h->pbData = CSM_S_AllocBuffer(static_cast<DWORD>(h->AllocMemSize));
    if (!h->pbData) {
      EVENT_LOG_TRACE(8, CDP,
                      "SCS_CheckHeader: job [%d], couldn't allocate memory to read [%d] sectors, requesting cont data "
                      "[0x%x] from client\n",
                      h->JOB, h->LengthInSectors, h->DataID);
    } else if (ReadBlock(static_cast<QWORD>(h->StartSector), static_cast<QWORD>(h->LengthInSectors), h->pbData, disk) !=
               0) {
      EVENT_LOG_TRACE(8, CDP, "SCS_CheckHeader: job[%d], failed in reading cont data [0x%x] directly, requesting from client\n",
                      h->JOB, h->DataID);
    } else {
      // The hash covers just the record's sectors, not the spare one. Equality with DataSignature
      // shows that the disk holds what the agent described; a difference, for example after a
      // later write to the same place, falls through to the request.
      const DWORD crc = CalcHashValueWithLength(h->pbData, 0xFFFFFFFFu,
                                                static_cast<size_t>(h->LengthInSectors) * SCS_SECTOR_SIZE);
      if (crc == h->DataSignature) {
        if (!SCS_ReceiveData(h, true))
          EVENT_LOG_TRACE(8, CDP, "SCS_CheckHeader: job[%d], failed in writing cont data [0x%x] to the repository\n",
                          h->JOB, h->DataID);
        return 1;
      }
    }
  }
  // Reached when the disk is not the server's own, no buffer was available, the read failed or the
  // hash differed. Releasing the header also frees a buffer filled in vain, so the agent's answer
  // has to arrive as a new record.
  SCS_SendCommand(h, CONT_S2C_COMMAND_REQUEST_DATA);
  SCS_CleanupHeader(h);
  return 1;
}

// The sender is a connected agent that lists the job's volume.
bool SCS_SenderListsVolume(DWORD dwAddress, DWORD dwJobID) {
  CONT_JOB_def job;
  if (!CONT_JOB_S_GetContinuousJobClone(dwJobID, &job, 1)) return true;  // the handling answers for a job not live
  LIST_ENTRY agents;
  InitializeHeadList(&agents);
  // Without the agents' semaphore the list stays empty, and the sender is refused.
  if (AGI_hProtectionSemaphore) AGI_S_GetAgentsConnectedToVolume(nullptr, &agents, job.dwVolumeID);
  bool found = false;
  // The loop runs on after a match, because the list's nodes are pool chunks that have to be
  // freed; only the address lookup is skipped then.
  while (!IsListEmpty(&agents)) {
    auto* a = CONTAINING_RECORD(RemoveHeadList(&agents), JOB_AGENT_INFO_def, sListEntry);
    found = found || AGI_S_GetAgentIp(a->dwAgentID) == dwAddress;
    MEM_S_FreeChunk(&JOB_sAgentsInfoMemoryPool, a);
  }
  if (!found)
    EVENT_LOG_TRACE(8, CDP, "SCS_Action: job [%d]: [%d.%d.%d.%d] is not a connected agent of volume [0x%x], refused\n",
                    static_cast<int>(dwJobID), dwAddress & 0xFF, (dwAddress >> 8) & 0xFF, (dwAddress >> 16) & 0xFF,
                    dwAddress >> 24, job.dwVolumeID);
  return found;
}

// The order matters: a refused sender is dropped before CONT_JOB_S_NoteSender can record its
// address, and stop commands lose their header before the dispatch. A result of 0 is just logged
// by SCS_Cyclic.
int SCS_Action(SCS_MESSAGE_def* m) {
  if (m->psHeader && m->psHeader->flCheckSender && !SCS_SenderListsVolume(m->psHeader->dwPeerAddress, m->dwJobID)) {
    SCS_CleanupHeader(m->psHeader);
    return 1;
  }
  if (m->psHeader && (m->dwCode == CONT_C2S_COMMAND_HEADER || m->dwCode == CONT_C2S_COMMAND_DATA))
    CONT_JOB_S_NoteSender(m->dwJobID, m->psHeader->dwPeerAddress);
  if (m->dwCode == CONT_COMMAND_JOB_STOPPED || m->dwCode == CONT_COMMAND_JOB_COMPLETED_SUCCESSFULLY) {
    SCS_CleanupHeader(m->psHeader);  // only the sender's address came with it
    // Cleared so that the failure line in SCS_Cyclic does not print a pointer to a released
    // header.
    m->psHeader = nullptr;
  }
  switch (m->dwCode) {
    case CONT_C2S_COMMAND_HEADER: return SCS_CheckHeader(m->psHeader);
    case CONT_C2S_COMMAND_DATA:
      if (!m->psHeader) return 0;
      return SCS_ReceiveData(m->psHeader, false);
    case CONT_COMMAND_JOB_STOPPED: return SCS_FinalizeContinuousJob(m->dwJobID, CDP_TYPE_ABORTED);
    case CONT_COMMAND_JOB_COMPLETED_SUCCESSFULLY: return SCS_FinalizeContinuousJob(m->dwJobID, CDP_TYPE_NORMAL);
    default:
      EVENT_LOG_TRACE(8, CDP, "DEBUG_STOP_EXECUTION at %s(%d)\n", __FILE__, __LINE__);
      SCS_CleanupHeader(m->psHeader);
      return 1;
  }
}

void SCS_Cyclic(void*) {
  MSGQ_def* queue = s_psQueue.load(std::memory_order_acquire);
  for (;;) {
    auto* m = static_cast<SCS_MESSAGE_def*>(MSGQ_S_GetMessage(queue, 1));
    if (!m) continue;
    // This message is not counted as handled, just as SCS_S_Stop does not count it as posted, so
    // SCS_S_WaitIdle stays balanced.
    if (m->dwCode == kStopCode && s_flStop.load(std::memory_order_acquire)) {
      MSGQ_S_FreeMessage(queue, m);
      return;
    }
    // Taken per message and not for the whole loop, so the lost-connection calls can get in
    // between two messages but not in the middle of one.
    M_SemaphoreTake(SCS_hProtectionSemaphore);
    const int r = SCS_Action(m);
    M_SemaphoreGive(SCS_hProtectionSemaphore);
    // Counted after the action, so once SCS_S_WaitIdle sees equal counts the effects of the
    // messages are in place.
    s_dwHandled.fetch_add(1, std::memory_order_release);
    if (!r)
      EVENT_LOG_TRACE(8, CDP, "SCS_Cyclic: Sorry, message activation failed [%d],[%p]\n", static_cast<int>(m->dwCode),
                      static_cast<void*>(m->psHeader));
    MSGQ_S_FreeMessage(queue, m);
  }
}

// A set hLock marks a pool that already exists, which makes a repeated start-up harmless to chunks
// in use.
bool MakePool(MEM_POOL_def* pool, DWORD size, DWORD initial, DWORD growth, const char* name) {
  if (pool->hLock || MEM_S_CreateMEMPool(pool, size, initial, growth, name)) return true;
  EVENT_LOG_TRACE(18, CDP, "SCS_S_Init: Could not create %s.\n", name);
  return false;
}
}  // namespace

void SCS_S_DataFileName(char* pszOut, size_t size, DWORD dwJobID, INT iFile, bool flControl) {
  snprintf(pszOut, size, "JOB%u\\ContSnap\\Data%d.%s", dwJobID, iFile, flControl ? "ctl" : "dat");
}

// Pools, queue, locks and the job and buffer modules come before the thread, which uses them from
// its first message. On failure it returns 0 and keeps what was made; a later call skips the
// finished parts. Trouble in the history repair is logged without failing the start.
int SCS_S_Init(void) {
  if (!MakePool(&SCS_sContDataMemPool, sizeof(CONT_DATA_HEADER_def), 500, 500, "SCS_sContDataMemPool") ||
      !SCS_S_InitReadBackPools())
    return 0;
  if (!s_psQueue.load(std::memory_order_acquire)) {
    MSGQ_def* q = MSGQ_S_Create("SCS_sMessageQueue", sizeof(SCS_MESSAGE_def), 500, 500, 50000, MSGQ_FIFO, 0, 49900);
    if (!q) {
      EVENT_LOG_TRACE(18, CDP, "SCS_S_Init: Could not create SCS_sMessageQueue.\n");
      return 0;
    }
    s_psQueue.store(q, std::memory_order_release);
  }
  if (!MakeLock(&SCS_hProtectionSemaphore, "SCS_hProtectionSemaphore") ||
      !MakeLock(&SCS_hReadWriteProtectionSemaphore, "SCS_hReadWriteProtectionSemaphore"))
    return 0;
  if (!CONT_JOB_S_Init()) {
    EVENT_LOG_TRACE(18, CDP, "SCS_S_Init: Could not initialize CONT_JOB_S_Init.\n");
    return 0;
  }
  if (!CSM_S_Init()) {
    EVENT_LOG_TRACE(18, CDP, "SCS_S_Init: Could not initialize CSM_S_Init.\n");
    return 0;
  }
  if (!s_hThread) {
    // SCS_S_Stop leaves the flag set, so it is cleared before a new thread can see it.
    s_flStop.store(false, std::memory_order_release);
    s_hThread = QUELM_WIN_CreateThread("tContSnap", SCS_Cyclic, 64 * 1024, nullptr, THREAD_PRIORITY_ABOVE_NORMAL);
    if (!s_hThread) {
      EVENT_LOG_TRACE(18, CDP, "SCS_S_Init: Could not create tContSnap.\n");
      return 0;
    }
  }
  if (REPLIB_MGR_eRepositoryStatus == 1 && !SCS_fixContSnapshotsInHistory())
    EVENT_LOG_TRACE(8, CDP, "SCS_fixContSnapshotsInHistory: failed to fix the continuous snapshots.\n");
  return 1;
}

// The caller must not hold SCS_hProtectionSemaphore: the thread may need it to finish its current
// message, and the wait below has no time limit.
int SCS_S_Stop(void) {
  MSGQ_def* queue = s_psQueue.load(std::memory_order_acquire);
  if (!queue || !s_hThread) return 1;
  s_flStop.store(true, std::memory_order_release);
  auto* m = static_cast<SCS_MESSAGE_def*>(MSGQ_S_WaitForChunk(queue));
  *m = {kStopCode, nullptr, 0};
  // Posted as urgent so that the thread ends ahead of the waiting records, which remain in the
  // queue.
  MSGQ_S_PostUrgentMessage(queue, m, 1);
  WaitForSingleObject(s_hThread, INFINITE);
  CloseHandle(s_hThread);
  // A null handle lets SCS_S_Init start a new thread and allows SCS_S_TakePostedRecords to empty
  // the queue.
  s_hThread = nullptr;
  return 1;
}

CONT_DATA_HEADER_def* SCS_S_GetNewContDataForComm(void) {
  auto* h = SCS_sContDataMemPool.hLock ? static_cast<CONT_DATA_HEADER_def*>(MEM_S_GetChunk(&SCS_sContDataMemPool))
                                       : nullptr;
  if (!h) {
    EVENT_LOG_TRACE(18, CDP, "SCS_S_GetNewContDataForComm: can't get a header\n");
    return nullptr;
  }
  // A null pbData tells the release that there is no buffer to free, so the chunk must not keep
  // old contents.
  memset(h, 0, sizeof *h);
  InitializeHeadList(&h->sLink);
  return h;
}

int SCS_S_ReleaseContDataForComm(CONT_DATA_HEADER_def* h) {
  if (!h) return 0;
  // The buffer is given back with AllocMemSize, so that field must still hold the size it was
  // allocated with.
  if (h->pbData) CSM_S_FreeBuffer(h->pbData, static_cast<DWORD>(h->AllocMemSize));
  memset(h, 0, sizeof *h);
  return MEM_S_FreeChunk(&SCS_sContDataMemPool, h) ? 1 : 0;
}

// On success the record belongs to the queue. On failure it is not released here, so it stays with
// the caller, while the job is aborted because a lost record would leave a gap in its data.
int SCS_S_PostMessage(DWORD dwCommand, CONT_DATA_HEADER_def* psRecord, DWORD dwJobID) {
  MSGQ_def* queue = s_psQueue.load(std::memory_order_acquire);
  auto* m = queue ? static_cast<SCS_MESSAGE_def*>(MSGQ_S_GetChunkForMessage(queue)) : nullptr;
  if (!m) {
    EVENT_LOG_TRACE(8, CDP, "CS_S_PostMessage: Sorry, Can't allocate new psMessage \n");
  } else {
    *m = {dwCommand, psRecord, dwJobID};
    // Counted before the post, since the thread may handle the message before the post returns; a
    // failed post takes the count back.
    s_dwPosted.fetch_add(1, std::memory_order_relaxed);
    if (MSGQ_S_PostMessage(queue, m, 0)) return 1;
    s_dwPosted.fetch_sub(1, std::memory_order_relaxed);
    EVENT_LOG_TRACE(8, CDP, "CS_S_PostMessage:send message to message-Q Failed.\n");
    MSGQ_S_FreeMessage(queue, m);
  }
  EVENT_LOG_TRACE(8, CDP, "CS_S_PostMessage:Failed.Abort CDP on Job %lu\n", static_cast<unsigned long>(dwJobID));
  if (CONT_JOB_hSemaphore) AbortJob(dwJobID);
  return 0;
}

// Returns 1 even if the post fails, so a lost command shows up only in the log. The header must
// not be null.
int SCS_SendCommand(const CONT_DATA_HEADER_def* h, DWORD dwCommand) {
  if (!DAS_S_PostContinuousMessage(dwCommand, h->dwPeerAddress, static_cast<DWORD>(h->DataID)))
    EVENT_LOG_TRACE(8, CDP, "SCS_SendCommand: can't post %s for [0x%x]\n", CommandName(dwCommand), h->DataID);
  EVENT_LOG_TRACE(8, CDP, "SCS_CheckHeader: job[%d], sending %s command for [0x%x]\n", h->JOB,
                  CommandName(dwCommand), h->DataID);
  return 1;
}

int SCS_FinalizeContinuousJob(DWORD dwJobID, DWORD dwKind) {
  CONT_JOB_def job;
  if (!CONT_JOB_hSemaphore || !CONT_JOB_S_GetContinuousJobClone(dwJobID, &job, 1)) {
    EVENT_LOG_TRACE(8, CDP, "SCS_FinalizeContinuousJob: couldn't find job [%d]\n", static_cast<int>(dwJobID));
    return 0;
  }
  char name[MAX_PATH];
  // Just the current pair is closed by name; earlier pairs were closed and flushed when the writer
  // moved on to the next number.
  for (bool control : {false, true}) {
    SCS_S_DataFileName(name, sizeof name, dwJobID, job.iDataFileNumber, control);
    HANDLE_MGR_CloseByName(name);
  }
  return CONT_JOB_S_Stop(dwJobID, dwKind, CONT_JOB_Now());
}

int SCS_S_LostConnectionToClient(DWORD dwAgentID, DWORD dwJobID) {
  EVENT_LOG_TRACE(12, CDP, "SCS_S_LostConnectionToClient: agent [%d] job [%d]\n", static_cast<int>(dwAgentID),
                  static_cast<int>(dwJobID));
  if (!SCS_hProtectionSemaphore) return 1;
  M_SemaphoreTake(SCS_hProtectionSemaphore);
  // Job 0 stands for all jobs of the agent.
  if (dwJobID)
    SCS_FinalizeContinuousJob(dwJobID, CDP_TYPE_ABORTED);
  else
    CONT_JOB_S_AbortJobsByAgentID(dwAgentID);
  M_SemaphoreGive(SCS_hProtectionSemaphore);
  return 1;
}

int SCS_S_LostConnectionToClientBYIPAddress(DWORD dwAddress) {
  EVENT_LOG_TRACE(12, CDP, "SCS_S_LostConnectionToClientBYIPAddress: [%d.%d.%d.%d]\n", dwAddress & 0xFF,
                  (dwAddress >> 8) & 0xFF, (dwAddress >> 16) & 0xFF, dwAddress >> 24);
  if (!SCS_hProtectionSemaphore || !CONT_JOB_hSemaphore || !AGI_hProtectionSemaphore) return 1;
  const DWORD agent = AGI_S_GetAgentIDByAddress(dwAddress);
  // Both 0 and 0xFFFFFFFF mean that no agent has this address, and nothing is stopped.
  if (!agent || agent == 0xFFFFFFFFu) return 1;
  M_SemaphoreTake(SCS_hProtectionSemaphore);
  CONT_JOB_S_AbortJobsByAgentID(agent);
  M_SemaphoreGive(SCS_hProtectionSemaphore);
  return 1;
}

std::vector<CONT_DATA_HEADER_def*> SCS_S_TakePostedRecords(void) {
  std::vector<CONT_DATA_HEADER_def*> out;
  MSGQ_def* queue = s_psQueue.load(std::memory_order_acquire);
  // While the thread runs it owns the queue, so the result is then empty.
  if (!queue || s_hThread) return out;
  while (!MSGQ_S_IsEmpty(queue)) {
    auto* m = static_cast<SCS_MESSAGE_def*>(MSGQ_S_GetMessage(queue, 0));
    if (!m) break;
    // Messages taken here count as handled, including those without a record, to keep
    // SCS_S_WaitIdle correct.
    s_dwHandled.fetch_add(1, std::memory_order_release);
    if (m->psHeader) out.push_back(m->psHeader);
    MSGQ_S_FreeMessage(queue, m);
  }
  return out;
}

// Polls every 5 ms. With dwMs of 12 it tests at 0, 5, 10 and 15 and then gives up; with 0 it tests
// once.
int SCS_S_WaitIdle(DWORD dwMs) {
  for (DWORD waited = 0;; waited += 5) {
    if (s_dwHandled.load(std::memory_order_acquire) == s_dwPosted.load(std::memory_order_relaxed)) return 1;
    if (waited >= dwMs) return 0;
    Sleep(5);
  }
}

DWORD SCS_S_GetRecordsInUse(void) {
  if (!SCS_sContDataMemPool.hLock) return 0;
  return static_cast<DWORD>(Ld(SCS_sContDataMemPool.iInUse));  // records given back change it without the lock
}
