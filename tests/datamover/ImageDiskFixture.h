// The data mover's fixture with the volume layer started over server image
// disks: the disk images live in the root's "disks" folder, the volume
// database is built from them by VM_S_Update (no agent is asked), and the
// disk layer hands on completions as after start-up. Tests skip without
// sfdisk and mkfs.fat.
#pragma once

#include <sys/stat.h>

#include <string>

#include "DataMoverFixture.h"
#include "Fat16ImageDisk.h"
#include "common/QuietShell.h"
#include "foundation/Bitmap.h"
#include "foundation/MsgQPriority.h"
#include "service/Init.h"
#include "volumes/DC.h"
#include "volumes/FSWindows.h"
#include "volumes/VMAgents.h"
#include "volumes/VMUpdate.h"
#include "volumes/VmdbBuild.h"

namespace datamover_test {

class ImageDiskTest : public DataMoverTest {
 public:
  void SetUp() override {
    DataMoverTest::SetUp();
    if (!HaveTool("sfdisk") || !HaveTool("mkfs.fat")) GTEST_SKIP() << "sfdisk or mkfs.fat is not installed";
    ASSERT_EQ(1, MSGQPRIORITY_S_Init());
    ASSERT_EQ(1, BITMAP_S_Init());
    ASSERT_EQ(1, VM_S_Init());
    // The disk layer hands on completions only once start-up has completed.
    GEN_flInitializationStageCompleted = 1;
    ASSERT_EQ(1, FSWINDOWS_S_Init());
    ASSERT_EQ(1, DC_S_Init());
    VM_S_SetAgentRegistry(&kNoAgents);
    vmdb_build::Reset();
    mkdir((root / "disks").c_str(), 0755);
    started = true;
  }
  void TearDown() override {
    if (started) {
      DM_S_Stop();
      StopUsers();
      for (DWORD c = 0; c <= DM_LAST_INDEXED_CODE; ++c)
        if (DM_szCommandsNumberPerIndex[c] >= 0) DM_S_RegisterHandler(c, nullptr);
      FS_S_Stop();  // its thread reads the volume database emptied below
      DC_S_Stop();
      FSWINDOWS_S_Stop();
      GEN_flInitializationStageCompleted = 0;
      VM_S_SetAgentRegistry(nullptr);
      vmdb_build::Reset();
    }
    DataMoverTest::TearDown();
  }
  // What a test started on the volume layer, stopped after "tDM" and before
  // the disk layer.
  virtual void StopUsers() {}

  // The first disk's image.
  std::string Image() { return root / "disks/PHYSICALDRIVE0"; }
  // The partition of the volume database that starts at that sector.
  static VMDB_PARTITION* PartitionAt(QWORD qwFirst) {
    for (LIST_ENTRY* e = VMDB_sPartitonList.Flink; e != &VMDB_sPartitonList; e = e->Flink) {
      auto* p = reinterpret_cast<VMDB_PARTITION*>(e);
      if (p->qwStart == qwFirst && p->psComponent) return p;
    }
    return nullptr;
  }
  // The volume information of that partition's volume.
  static FS_VOLUME_INFO_def* VolumeAt(QWORD qwFirst) {
    VMDB_PARTITION* p = PartitionAt(qwFirst);
    return p ? FindVolumeInfoBySignature(p->psComponent->psVolume->physicalSig) : nullptr;
  }

  bool started = false;

 private:
  // No agent exists: the volume database holds the server's own disks only.
  static int NoFacts(DWORD, VM_AGENT_FACTS_def*) { return 0; }
  static int NoWait(DWORD, DWORD* v) {
    *v = 0;
    return 1;
  }
  static int SetNoWait(DWORD, DWORD) { return 1; }
  static int ClearNoWaits(void) { return 1; }
  static constexpr VM_AGENT_REGISTRY_def kNoAgents = {NoFacts,   nullptr,      nullptr, NoWait,
                                                      SetNoWait, ClearNoWaits, nullptr};
};

}  // namespace datamover_test
