// The server side of the snapshot benchmarks, over the private root of
// BenchRepositoryRoot.h: the manager's state file, the modules a snapshot
// runs through (the block maps, the volume layer, the copy-on-write
// synchroniser and the data mover's helpers), FAT16 disk images whose data
// area holds a pattern, and the volume database rebuilt over them.
#pragma once

#include "BenchRepositoryRoot.h"
#include "cow/CowSync.h"
#include "datamover/DmSignature.h"
#include "datamover/FSI.h"
#include "datamover/ScanThread.h"
#include "foundation/Bitmap.h"
#include "foundation/MsgQPriority.h"
#include "foundation/SemPool.h"
#include "foundation/SignatureList.h"
#include "foundation/TableIndex.h"
#include "jobs/JOB.h"
#include "manager/MGR.h"
#include "repository/FsiAio.h"
#include "repository/VcmLib.h"
#include "service/GeneralConf.h"
#include "service/Init.h"
#include "volumes/DC.h"
#include "volumes/FS.h"
#include "volumes/FSWindows.h"
#include "volumes/VM.h"
#include "volumes/VMDB.h"
#include "volumes/VMUpdate.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

// Runs a shell command with its output discarded; its status (reported when
// not 0).
inline int BENCH_Sh(const std::string& command) {
  const int r = system(("set -e; (" + command + ") >/dev/null 2>&1").c_str());
  if (r) fprintf(stderr, "failed: %s\n", command.c_str());
  return r;
}

// Makes the private root "<temporary folder>/<prefix>XXXXXX" with the service's data
// folder and one folder location ("D:\\rep"), writes the manager's state
// file (the server's object identity), marks the start-up done, sets four
// repository threads and the data mover's queue size, and starts the modules
// a snapshot runs through (the signature lists too when asked). The root and
// the location's folder through *psRoot and *psLocation; false, naming a
// module that did not start, on a failure.
inline bool BENCH_StartSnapshotServer(const char* pszPrefix, std::string* psRoot, std::string* psLocation,
                                      bool flSignatureLists) {
  *psRoot = BENCH_StartRepositoryRoot(pszPrefix);
  if (psRoot->empty()) return false;
  *psLocation = BENCH_AddRepositoryLocation("D:\\rep");
  if (psLocation->empty() || BENCH_StartDataFolder().empty()) return false;
  if (FILE* f = fopen(szMGRState, "wb")) {
    fputs("\xEF\xBB\xBF" "Configuration file version 06.XX (Torvil Ltd.)\n[Object information]\nGUID\t=\t1\n", f);
    fclose(f);
  }
  GEN_flInitializationStageCompleted = 1;
  VOK_CONF_sStaticConfiguration.dwNumberOfRepositoryIOThreads = 4;
  VOK_CONF_sStaticConfiguration.dwDMSize = 30000;
  struct Module {
    const char* name;
    int (*start)(void);
  };
  std::vector<Module> modules = {{"MSGQPRIORITY", MSGQPRIORITY_S_Init}, {"SEM_POOL", SEM_POOL_S_Init},
                                 {"VCMLIB", VCMLIB_INIT_S_Init},        {"TBLINDX", TBLINDX_S_Init},
                                 {"JOB", JOB_S_Init},                   {"FS", FSInitialize},
                                 {"FSI", FSI_S_Init},                   {"FSI_AIO", FSI_AIO_S_Init},
                                 {"DM_SIGNATURE", DM_SIGNATURE_S_Init}, {"VM", VM_S_Init},
                                 {"FSWINDOWS", FSWINDOWS_S_Init},       {"DC", DC_S_Init},
                                 {"SCAN_THREAD", SCAN_THREAD_S_Init}};
  if (flSignatureLists) modules.push_back({"SIGNATURES", SignaturesList_S_Init});
  modules.push_back({"COW_SYNC", COW_SYNC_S_Init});
  modules.push_back({"BITMAP", BITMAP_S_Init});
  for (const Module& m : modules)
    if (m.start() != 1) {
      fprintf(stderr, "module %s did not start\n", m.name);
      return false;
    }
  return true;
}

// Stops the threads of the modules BENCH_StartSnapshotServer started; the
// data mover and what feeds it stop first, in the caller's order.
inline void BENCH_StopSnapshotServer() {
  SCAN_THREAD_S_Stop();
  COW_SYNC_S_Stop();
  DM_SIGNATURE_S_Stop();
  FSI_AIO_S_Stop();
  DC_S_Stop();
  FSWINDOWS_S_Stop();
}

// Takes a finished job off the queues and drops its block map and its
// folder in the location; the caller frees the record.
inline void BENCH_DropJobAndItsData(JOB_RECORD_def* j, const std::string& location) {
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  JOB_S_RemoveJobFromQueues(j);
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  VolumeControlHandle_def h;
  VCMLIB_INIT_S_InitializeVolumeControlHandle(&h, j->Id);
  VCMLIB_S_RemoveVolumeControlData(&h, 0, 0);
  std::error_code ec;
  std::filesystem::remove_all(location + "/JOB" + std::to_string(j->Id), ec);
}

// A disk image with a DOS table of that label id holding one FAT16
// partition of qwSectors at sector 2048 (OEM name "MSDOS5.0"), 1 MiB left
// after it; from 4 MiB into the volume every 4 KB names its own number, 4 MiB
// at a time. 0 when made.
inline int BENCH_MakeFat16PatternDisk(const std::string& path, DWORD dwLabelId, QWORD qwSectors) {
  constexpr QWORD kStart = 2048;
  char label[16];
  snprintf(label, sizeof label, "0x%08x", static_cast<unsigned>(dwLabelId));
  return BENCH_Sh("truncate -s " + std::to_string((kStart + qwSectors + 2048) * 512) + " " + path) ||
         BENCH_Sh("printf 'label: dos\\nlabel-id: " + std::string(label) + "\\nstart=2048, size=" +
                  std::to_string(qwSectors) + ", type=6\\n' | sfdisk -q " + path) ||
         BENCH_Sh("mkfs.fat -F 16 -s 128 --offset 2048 " + path + " " + std::to_string(qwSectors / 2)) ||
         BENCH_Sh("printf MSDOS5.0 | dd of=" + path + " bs=1 seek=" + std::to_string(kStart * 512 + 3) +
                  " conv=notrunc") ||
         BENCH_Sh("python3 -c \"import sys\nf=open(sys.argv[1],'r+b')\nf.seek(" +
                  std::to_string(kStart * 512 + 4194304) + ")\nfor c in range(" +
                  std::to_string((qwSectors * 512 - 4194304) / 4194304) +
                  "):\n f.write(b''.join((c*1024+i).to_bytes(4,'little')*1024 for i in range(1024)))\" " + path);
}

// Rebuilds the volume database over the disks, waiting out a rebuild the
// disk manager runs at the same time; false after ten seconds.
inline bool BENCH_RebuildVolumeDatabase() {
  for (int i = 0; i < 100; ++i) {
    if (VM_S_Update(VM_ALL_AGENTS) == 1) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  fprintf(stderr, "the volume database was not rebuilt\n");
  return false;
}

// The volume of the partition at qwStart of an agent's disk; null when the
// volume database has none.
inline FS_VOLUME_INFO_def* BENCH_AgentVolumeAt(QWORD qwStart) {
  FS_VOLUME_INFO_def* found = nullptr;
  VM_S_SuspendUpdate();
  for (LIST_ENTRY* e = VMDB_sPartitonList.Flink; e != &VMDB_sPartitonList && !found; e = e->Flink) {
    auto* p = reinterpret_cast<VMDB_PARTITION*>(e);
    if (p->qwStart == qwStart && p->psComponent && p->psDisk && p->psDisk->pPhysicalDisk &&
        VMDB_IS_AGENT_DISK_NUMBER(p->psDisk->pPhysicalDisk->uiPhysicalDiskNumber))
      found = FindVolumeInfoBySignature(p->psComponent->psVolume->physicalSig);
  }
  VM_S_ResumeUpdate();
  return found;
}
