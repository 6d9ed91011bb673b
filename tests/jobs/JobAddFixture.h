// Job creation's fixture: a job manager on a private root with the test
// agent "host1" (two volumes on one disk) discovered on the agent link and
// its volumes in the volume table, the data mover's queue without its thread
// (its posts stay there to be seen) and helpers that add policies,
// schedules and completed snapshots.
#pragma once

#include "datamover/DM.h"
#include "jobs/JobFixture.h"
#include "../agents/AgiFixture.h"
#include "../agents/DiscoveringAgent.h"
#include "agents/AgiQueries.h"
#include "cow/CowStandIns.h"
#include "cow/CowSync.h"
#include "datamover/DmPost.h"
#include "datamover/FSI.h"
#include "foundation/Infrastructure.h"
#include "repository/VcmLib.h"
#include "foundation/HashTable.h"
#include "foundation/RelaxedCounter.h"
#include "foundation/MsgQPriority.h"
#include "foundation/SemPool.h"
#include "jobs/JobControl.h"
#include "jobs/QvdbAccess.h"
#include "manager/MgrConfLists.h"
#include "service/CLog.h"
#include "service/GeneralConf.h"
#include "service/State.h"
#include "service/Versions.h"
#include "volumes/FS.h"
#include "volumes/VMDB.h"
#include <memory>
#include <mutex>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace jobs_test {

constexpr DWORD kDisk = 0x1234ABCD;

class JobAddTest : public JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    ASSERT_EQ(1, MSGQPRIORITY_S_Init());
    ASSERT_EQ(1, SEM_POOL_S_Init());
    StartCustomerLog();
    StartAgentInterface(&port);
    ASSERT_EQ(HASH_InitializeHashModule(), 1);
    ASSERT_EQ(VM_DB_S_Init(), 1);
    ASSERT_EQ(FSInitialize(), 1);
    ASSERT_EQ(FSI_S_Init(), 1);
    WriteWholeFile(szMGRState, "\xEF\xBB\xBF" "Configuration file version 06.XX (Torvil Ltd.)\n[Object information]\nGUID\t=\t1\n");
    ASSERT_EQ(1, JOB_S_Init());
    VOK_CONF_sStaticConfiguration.dwMaximumNumberOfParallelFulls = 3;
    // The engine's queue without its thread: the posts stay there to be seen.
    ASSERT_EQ(1, DM_S_Init());
    DM_S_Stop();
    DM_S_ClearPostedMessages();
    COW_S_ClearCalls();
    // The synchroniser's queue without its thread, likewise.
    ASSERT_EQ(1, COW_SYNC_S_Init());
    COW_SYNC_S_Stop();
    if (!MGR_sActionItemsList.Flink) InitializeHeadList(&MGR_sActionItemsList);
    if (!MGR_sJobsList.Flink) InitializeHeadList(&MGR_sJobsList);
    if (!MGR_sClassesList.Flink) InitializeHeadList(&MGR_sClassesList);
    // Agent "host1" with two volumes on one disk.
    qvpeer::DiscoveryProfile p;
    p.name = "host1";
    p.disks = {{kDisk, 4194304, 261, 255, 63, 0, "/dev/sda"}};
    p.volumes = {{"/data", kDisk, 2048, 1000000}, {"/home", kDisk, 1002048, 1000000}};
    volA = qvpeer::SimpleVolumeSignature(kDisk, 2048, 1000000);
    volB = qvpeer::SimpleVolumeSignature(kDisk, 1002048, 1000000);
    ASSERT_NE(nullptr, Discovered(Connect(p)));
    for (DWORD sig : {volA, volB}) AddVolume(sig);
  }
  void TearDown() override {
    for (JOB_RECORD_def* j : Active()) Release(j);
    agents.clear();
    StopAgentInterface();
    FS_S_Stop();
    VMDB_RemoveAllVMDBUnits();
    StopCustomerLog();
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    for (MGR_ACTION_ITEM_def* p : policies) RemoveEntryList(&p->sLink);
    for (MGR_JOB* s : schedules) RemoveEntryList(&s->sLink);
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    for (MGR_ACTION_ITEM_def* p : policies) delete p;
    for (MGR_JOB* s : schedules) delete s;
    JobTest::TearDown();
  }

  std::string Connect(qvpeer::DiscoveryProfile profile) {
    agents.push_back(ConnectDiscoveringAgent(port, std::move(profile)));
    return agents.back()->address;
  }
  AGI_AGENT_INFORMATION_def* Discovered(const std::string& address) {
    DWORD id = 0;
    WaitFor([&] { return (id = AGI_S_GetAgentIDByAddress(AddressWord(address))) != 0; }, 5000);
    AGI_AGENT_INFORMATION_def* a = AGI_GetAgentInformationByID(id);
    if (!a) return nullptr;
    return WaitFor([&] { return Ld(a->sValidInformationFlags.flAllInformationValid) == 1; }, 10000) ? a : nullptr;
  }
  // The agent's discovery may run once more after its volumes were added, and
  // a job asked for meanwhile is refused: true after half a second without one.
  static bool DiscoveryQuiet() {
    int quiet = 0;
    return WaitFor([&] {
      quiet = AGI_S_GetFirstNotAllValidAgent(nullptr) == 0 ? quiet + 1 : 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      return quiet >= 20;
    }, 20000);
  }
  // A volume of the volume table with that signature (no file system is read).
  static void AddVolume(DWORD signature) {
    VMDB_VOLUME* v = VMDB_AddVolume();
    ASSERT_NE(nullptr, v);
    v->dwType = VMDB_VOLUME_TYPE_UNFORMATTED;
    v->physicalSig = signature;
    v->qwSize = 1000000;
    ASSERT_EQ(1, FS_AddPhysicalVolume(v, nullptr));
  }
  static std::string Tail(int policy = 5, int schedule = 6, int group = 4, const std::string& volume = "vol") {
    return " |0,1,1,1,0,0," + std::to_string(policy) + "," + std::to_string(schedule) + "," + std::to_string(group) +
           "|" + volume + "|sched|class";
  }
  static std::string Hex(DWORD v) {
    char t[16];
    snprintf(t, sizeof t, "%08x", v);
    return t;
  }
  static int Add(DWORD type, const std::string& text, SECURITY_SID_def* login = nullptr) {
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    int r = JOB_S_Add(type, text.c_str(), nullptr, 1, login);
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    return r;
  }
  static std::vector<JOB_RECORD_def*> Active() {
    std::vector<JOB_RECORD_def*> out;
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    for (LIST_ENTRY* e = JOB_sActiveJobsList.Flink; e && e != &JOB_sActiveJobsList; e = e->Flink)
      out.push_back(CONTAINING_RECORD(e, JOB_RECORD_def, sQueueLink));
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    return out;
  }
  static int Clogs(const std::string& number) { return CustomerLogCount(number); }
  static int Posts(DWORD command) {
    int n = 0;
    for (const DM_POSTED_MESSAGE_def& m : DM_S_GetPostedMessages()) n += m.dwCommand == command;
    return n;
  }
  static size_t Events(JOB_RECORD_def* j) { return GetListEntriesCount(&j->sEventsList); }
  // A policy whose current run was started by a schedule of the type given.
  void Policy(INT id, INT schedule, DWORD scheduleType) {
    auto* s = new MGR_JOB{};
    s->iID = schedule;
    s->dwType = scheduleType;
    InitializeHeadList(&s->sSchedulingPoints);
    auto* p = new MGR_ACTION_ITEM_def{};
    p->iID = id;
    p->iCurrentJobID = schedule;
    InitializeHeadList(&p->sJobIDs);
    InitializeHeadList(&p->sClassIDs);
    snprintf(p->szName, sizeof p->szName, "Policy%d", id);
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    InsertTailList(&MGR_sJobsList, &s->sLink);
    InsertTailList(&MGR_sActionItemsList, &p->sLink);
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    schedules.push_back(s);
    policies.push_back(p);
  }
  // A completed snapshot of the history, in the indexed table.
  void Completed(DWORD id, DWORD subType, DWORD volume, DWORD start, std::initializer_list<std::pair<const char*, std::string>> more = {}) {
    char vol[16];
    snprintf(vol, sizeof vol, "%x", volume);
    ASSERT_EQ(1, history.Record(id, {{"Type", "1"},
                                     {"Sub-Type", std::to_string(subType)},
                                     {"State", "67"},
                                     {"Volume ID", vol},
                                     {"MGR Action Item ID", "5"},
                                     {"Start time", std::to_string(start)},
                                     {"Class User Friendly Name", "Signature 1a2b on host1 VolLetter /data"}}));
    if (more.size()) { ASSERT_EQ(1, history.Record(id, more)); }
    ASSERT_EQ(1, JOB_S_UpdateJobInIndex(id, JOB_BROWSE_INFO_FROM_HISTORY, 1, 0));
    ASSERT_EQ(1, TBLINDX_S_SortIndexes(JOB_sIndexedTableOfSnapShots));  // as start-up leaves the table
  }

  std::vector<std::unique_ptr<DiscoveringAgent>> agents;
  std::vector<MGR_ACTION_ITEM_def*> policies;
  std::vector<MGR_JOB*> schedules;
  WORD port = 0;
  DWORD volA = 0, volB = 0;
};

}  // namespace jobs_test
