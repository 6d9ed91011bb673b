// The volume database's lists: limits, the lock an iteration holds, the
// removal of one agent's units and the look-ups.
#include "common/LogFixture.h"
#include "service/Init.h"
#include "volumes/VM.h"
#include "volumes/VmdbBuild.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// Each test starts and ends with vmdb_build::Reset(), because the lists and their counters are
// globals that outlive a test. Without it, records left by one test would shift the exact counts
// another expects.
class VmdbTest : public LoggingTest {
 protected:
  void SetUp() override {
    LoggingTest::SetUp();
    ASSERT_EQ(VM_S_Init(), 1);
    vmdb_build::Reset();
  }
  void TearDown() override {
    // The lists are emptied before the base fixture is torn down, the reverse of the order in
    // SetUp.
    vmdb_build::Reset();
    LoggingTest::TearDown();
  }
};

TEST_F(VmdbTest, ListsStopAtTheirLimits) {
  // One row per list. The lambdas capture nothing, so they convert to plain function pointers, and
  // count is a pointer so that the live global is read again after the adds.
  struct Limit {
    void* (*add)();
    const DWORD* count;
    DWORD limit;
    const char* warning;
  };
  const Limit limits[] = {
      {[]() -> void* { return VMDB_AddVolume(); }, &VMDB_uiNumberOfVolumes, 400,
       "VMDB_AddVolume: Exceeding the maximum number of allowed volumes [400]"},
      {[]() -> void* { return VMDB_AddComponent(); }, &VMDB_uiNumberOfComponents, 400,
       "VMDB_AddComponent: Exceeding the maximum number of allowed components [400]"},
      {[]() -> void* { return VMDB_AddPartition(); }, &VMDB_uiNumberOfPartitons, 600,
       "VMDB_AddPartition: Exceeding the maximum number of allowed partititons [600]"},
      {[]() -> void* { return VMDB_AddDisk(); }, &VMDB_uiNumberOfDisks, 230,
       "VMDB_AddDisk: Exceeding the maximum number of allowed disks [230]"},
      {[]() -> void* { return VMDB_AddDiskGroup(); }, &VMDB_uiNumberOfDiskGroups, 230,
       "VMDB_AddDiskGroup: Exceeding the maximum number of allowed disk groups [230]"},
      {[]() -> void* { return VMDB_AddPhysicalDisk(); }, &VMDB_uiNumberOfPhysicalDisks, 230,
       "VMDB_AddPhysicalDisk: Exceeding the maximum number of allowed physical disks [230]"},
  };
  for (const Limit& l : limits) {
    SCOPED_TRACE(l.limit);
    for (DWORD i = 0; i < l.limit; ++i) ASSERT_NE(l.add(), nullptr) << i;
    EXPECT_EQ(*l.count, l.limit);
    // One add past the limit must return null, leave the counter where it was and log the warning.
    // For volumes that is call 401, with the count staying at 400.
    EXPECT_EQ(l.add(), nullptr);
    EXPECT_EQ(*l.count, l.limit);
    EXPECT_TRUE(TraceHas(l.warning));
  }
  vmdb_build::Reset();
  EXPECT_EQ(VMDB_uiNumberOfVolumes + VMDB_uiNumberOfPartitons + VMDB_uiNumberOfPhysicalDisks, 0u);
  // Records come back zero-filled.
  VMDB_VOLUME* v = VMDB_AddVolume();
  // A non-zero value is left in the record before its removal, so that an add which reused the
  // storage without clearing it would show up as 5.
  v->physicalSig = 5;
  VMDB_RemoveVolume(v);
  v = VMDB_AddVolume();
  EXPECT_EQ(v->physicalSig, 0u);
}

TEST_F(VmdbTest, AnIterationHoldsItsListUntilItEnds) {
  // Starting from a non-null value proves that the call itself writes null to the cursor for an
  // empty list.
  void* cursor = reinterpret_cast<void*>(1);
  ASSERT_EQ(VM_DB_S_GetFirstFromVMDBList(VMDB_LIST_TYPE_VOLUME, &cursor), 0);  // empty
  EXPECT_EQ(cursor, nullptr);
  std::atomic<bool> entered{false};
  // This thread has to wait inside GetFirst until the main thread ends its iteration. It then ends
  // its own, as an iteration over an empty list holds the lock too.
  std::thread other([&] {
    void* c = nullptr;
    VM_DB_S_GetFirstFromVMDBList(VMDB_LIST_TYPE_VOLUME, &c);
    entered = true;
    VM_DB_S_EndGetting(VMDB_LIST_TYPE_VOLUME);
  });
  // Gives the other thread time to reach GetFirst; if the list were not held, entered would be
  // true by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(entered.load());
  // Must come before join(): the other thread cannot finish while this iteration holds the list,
  // so the reverse order would deadlock.
  VM_DB_S_EndGetting(VMDB_LIST_TYPE_VOLUME);
  other.join();
  EXPECT_TRUE(entered.load());

  // Past the last record the cursor becomes null with 1; a bad list number touches nothing.
  VMDB_VOLUME* a = vmdb_build::Volume(1, 1);
  VMDB_VOLUME* b = vmdb_build::Volume(2, 1);
  ASSERT_EQ(VM_DB_S_GetFirstFromVMDBList(VMDB_LIST_TYPE_VOLUME, &cursor), 1);
  EXPECT_EQ(cursor, a);
  // Records come in the order they were added. Since the result is 1 both here and at the end of
  // the list, a loop has to stop on the null cursor, not on the return value.
  EXPECT_EQ(VM_DB_S_GetNextFromVMDBList(VMDB_LIST_TYPE_VOLUME, &cursor), 1);
  EXPECT_EQ(cursor, b);
  EXPECT_EQ(VM_DB_S_GetNextFromVMDBList(VMDB_LIST_TYPE_VOLUME, &cursor), 1);
  EXPECT_EQ(cursor, nullptr);
  VM_DB_S_EndGetting(VMDB_LIST_TYPE_VOLUME);
  // A known value in the cursor shows that list number 7 leaves it alone, even though the call
  // returns 1.
  cursor = a;
  EXPECT_EQ(VM_DB_S_GetFirstFromVMDBList(7, &cursor), 1);
  EXPECT_EQ(cursor, a);
  EXPECT_EQ(VM_DB_S_EndGetting(0), 1);
}

TEST_F(VmdbTest, AnAgentsUnitsGoAndEmptiedVolumesWithThem) {
  // An own disk with one volume, and two agent disks whose owner is unknown
  // (no disk data channel): they go with whichever agent is removed.
  VMDB_DISK* own = vmdb_build::Disk(0, 0x10);
  // 10000 and 39999 count as agent disks while 0 and 40000 do not, which is why the count below is
  // 2 out of four disks.
  VMDB_DISK* agentA = vmdb_build::Disk(10000, 0x20);
  VMDB_DISK* agentB = vmdb_build::Disk(39999, 0x30);
  VMDB_DISK* notAgent = vmdb_build::Disk(40000, 0x40);
  VMDB_VOLUME* ownVolume = vmdb_build::Volume(1, 100);
  vmdb_build::Partition(vmdb_build::Component(ownVolume, VMDB_COMPONENT_TYPE_BASIC), own, 0, 100);
  VMDB_VOLUME* agentVolume = vmdb_build::Volume(2, 100);
  vmdb_build::Partition(vmdb_build::Component(agentVolume, VMDB_COMPONENT_TYPE_BASIC), agentA, 0, 100);
  // A spanned volume over an own and an agent disk keeps its own part.
  VMDB_VOLUME* mixed = vmdb_build::Volume(3, 200);
  VMDB_COMPONENT* mc = vmdb_build::Component(mixed, VMDB_COMPONENT_TYPE_BASIC, 0, 0, 2);
  // Logical sectors 0 to 99 of the mixed volume lie on the own disk from sector 100, behind the
  // partition of ownVolume; sectors 100 to 199 lie on agentB.
  vmdb_build::Partition(mc, own, 100, 100, 0);
  vmdb_build::Partition(mc, agentB, 0, 100, 100);

  EXPECT_EQ(VM_DB_S_CountAgentDisks(77), 2u);
  EXPECT_EQ(VMDB_IsVolumeFromAgent(agentVolume, 77), 1);
  EXPECT_EQ(VMDB_IsVolumeFromAgent(ownVolume, 77), 0);
  EXPECT_EQ(RemoveAllVMDBUnitsFromAgent(77), 1);
  EXPECT_EQ(VMDB_GetVolumeBySignature(2), nullptr);
  EXPECT_EQ(VMDB_GetVolumeBySignature(1), ownVolume);
  EXPECT_EQ(VMDB_GetVolumeBySignature(3), mixed);
  EXPECT_EQ(mc->dwPartitionsAdded, 1u);
  // Volumes and components each drop from 3 to 2, as only agentVolume is emptied. Partitions drop
  // from 4 to 2, because the mixed volume loses one as well, and disks from 4 to 2.
  EXPECT_EQ(VMDB_uiNumberOfVolumes, 2u);
  EXPECT_EQ(VMDB_uiNumberOfComponents, 2u);
  EXPECT_EQ(VMDB_uiNumberOfPartitons, 2u);
  EXPECT_EQ(VMDB_uiNumberOfDisks, 2u);
  EXPECT_EQ(VMDB_uiNumberOfPhysicalDisks, 2u);
  EXPECT_EQ(VMDB_GetPhysicalDiskByPhysicalID(10000), nullptr);
  EXPECT_NE(VMDB_GetPhysicalDiskByPhysicalID(40000), nullptr);
  EXPECT_EQ(VMDB_GetDiskByDiskIdAndStart(0x40), notAgent);
  // The mixed volume still maps its own part.
  uint64_t physical, remaining;
  DWORD disk;
  VM_flDataBaseIsValid = 1;
  // Sector 50 falls in the remaining part (0 to 99). Sector 150 belonged to the removed agentB
  // partition, so its mapping fails with 0.
  EXPECT_EQ(VM_Get_PhysicalSectorFromLogicSector(50, mixed, &physical, &remaining, &disk), 1);
  EXPECT_EQ(VM_Get_PhysicalSectorFromLogicSector(150, mixed, &physical, &remaining, &disk), 0);
}

TEST_F(VmdbTest, LookUps) {
  vmdb_build::Disk(3, 0xCAFE);
  vmdb_build::Disk(10001, 0xBEEF);
  VMDB_VOLUME* v = vmdb_build::Volume(0x1234, 10);
  BYTE guid[16] = {1, 2, 3};
  memcpy(v->abGUID, guid, 16);
  EXPECT_EQ(VMDB_GetVolumeByName(v->VolumeName), v);
  EXPECT_EQ(VMDB_GetVolumeByGUID(guid), v);
  EXPECT_EQ(VMDB_GetVolumeByGUID(nullptr), nullptr);
  EXPECT_EQ(VMDB_GetVolumeByID(v->uiVolumeID), v);
  EXPECT_EQ(VMDB_S_GetPhysicalDiskByPhysicalSignature(0xCAFE)->uiPhysicalDiskNumber, 3u);
  EXPECT_EQ(VM_GetPhysicalDiskBYPhysicalDiskNumber(3)->dwDiskSignature, 0xCAFEu);
  EXPECT_EQ(VMDB_S_GetDiskNumberByDiskSignature(0xCAFE), 3);
  EXPECT_EQ(VMDB_S_GetPhysicalDiskSignatureOfVolume(v), 0u);  // no partitions
  // An agent disk and an unknown signature give -1, the latter after six
  // look-ups a second apart (on a clock a hundred times faster).
  INI_S_SetClockScale(100);
  // The disk with this signature exists as number 10001, so -1 does not by itself mean that the
  // signature is unknown.
  EXPECT_EQ(VMDB_S_GetDiskNumberByDiskSignature(0xBEEF), -1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(VMDB_S_GetDiskNumberByDiskSignature(0xDEAD), -1);
  // Six look-ups have five pauses of one second between them: 5000 ms at a hundredfold clock is 50
  // ms, and the bound of 45 leaves some tolerance.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
  // The fixture does not restore the clock scale, so the test sets it back itself.
  INI_S_SetClockScale(1);
}

}  // namespace
