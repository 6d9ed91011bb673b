// The fixture of the layout readers' tests: the volume manager started over
// image disks under the test's root ("disks/PHYSICALDRIVEn"), an empty
// volume database before and after each test.
#pragma once

#include "service/Init.h"
#include "common/LogFixture.h"
#include "volumes/FSWindows.h"
#include "volumes/VM.h"
#include "volumes/VmdbBuild.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

class LayoutTest : public LoggingTest {
 protected:
  void SetUp() override {
    LoggingTest::SetUp();
    ASSERT_EQ(VM_S_Init(), 1);
    GEN_flInitializationStageCompleted = 1;
    ASSERT_EQ(FSWINDOWS_S_Init(), 1);
    vmdb_build::Reset();
    mkdir((root / "disks").c_str(), 0755);
  }
  void TearDown() override {
    FSWINDOWS_S_SetFaultHook(nullptr);
    FSWINDOWS_S_Stop();
    vmdb_build::Reset();
    LoggingTest::TearDown();
  }
  std::string Image(DWORD disk) { return root / ("disks/PHYSICALDRIVE" + std::to_string(disk)); }
  // Adds the disk with its basic disk record, as the rebuild does, and parses its table.
  VMDB_PHYSICAL_DISK* AddBasic(DWORD disk, int* parsed = nullptr) { return vmdb_build::AddBasic(disk, parsed); }
  // The records of one volume-database list, in list order.
  template <class T>
  static std::vector<T*> All(LIST_ENTRY* head) {
    std::vector<T*> out;
    for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink) out.push_back(reinterpret_cast<T*>(e));
    return out;
  }
};
