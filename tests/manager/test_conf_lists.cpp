// The schedules, volume groups and policies of "conf.txt": list order, keys
// and defaults, volume texts, database lists, script entries, refused and
// repaired entries, look-ups and the schedule summary.
#include "LocalTime.h"
#include "ManagerFixture.h"
#include "manager/MgrClasses.h"
#include "manager/MgrSchedule.h"
#include "volumes/VMDB.h"

#include <ctime>
#include <string>
#include <vector>

namespace {

// Feeds variants of a sample configuration to the loaders for schedules, volume groups and
// policies, then checks the linked lists they leave behind. A test writes the file, calls one
// loader or LoadAll, and copies the intrusive lists into vectors, so that size, order and record
// identity can be asserted together. The list heads are global, which is why a look-up result can
// be compared by pointer with a record found by walking. The Summary fixture registers volumes
// before it loads, then renders the coming activations as text from a fixed start time.
template <class Record>
std::vector<Record*> Items(LIST_ENTRY* head, LIST_ENTRY Record::*link) {
  std::vector<Record*> out;
  // The list is circular and its head belongs to no record, so the walk ends when it is back at
  // the head; an empty list points to itself and gives an empty vector. Each record's address is
  // the address of its link minus the offset of that link inside the record.
  for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink)
    out.push_back(reinterpret_cast<Record*>(reinterpret_cast<char*>(e) - reinterpret_cast<size_t>(&(static_cast<Record*>(nullptr)->*link))));
  return out;
}

// Keeps the list's own order, so a comparison with {1, 3} also fails when the same IDs are linked
// as 3, 1.
std::vector<INT> IDs(LIST_ENTRY* head) {
  std::vector<INT> out;
  for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink) out.push_back(CONTAINING_RECORD(e, MGR_ACTION_ITEM_ID, sLink)->iID);
  return out;
}

using ConfLists = ManagerTest;

TEST_F(ConfLists, SampleLoadsInListOrder) {
  WriteConf();
  LoadAll();
  // Full quiesced, full not quiesced, then the others.
  std::vector<MGR_JOB*> jobs = Items(&MGR_sJobsList, &MGR_JOB::sLink);
  // An ASSERT and not an EXPECT, because the lines below index the vector and a short list must
  // end the test here.
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0]->iID, 3);
  EXPECT_EQ(jobs[1]->iID, 2);
  EXPECT_EQ(jobs[2]->iID, 1);
  MGR_JOB* full = jobs[1];
  EXPECT_STREQ(full->szName, "Full");
  EXPECT_STREQ(full->szParameters, "weekend run");
  EXPECT_EQ(full->dwType, 1u);
  EXPECT_EQ(full->dwRecurrences, 1u);
  EXPECT_EQ(full->flQuiescing, 0u);
  EXPECT_EQ(full->flVSSFlush, 0u);
  EXPECT_EQ(full->flContentAware, 1u);  // defaults
  EXPECT_EQ(full->flPurgeExchangeLogs, 0u);
  EXPECT_EQ(full->flPaused, 0u);
  EXPECT_NE(full->dwNextActivationTime, MGR_NO_TIME);  // computed at load
  EXPECT_EQ(Items(&jobs[0]->sSchedulingPoints, &MGR_JOB_SCHEDUALING_POINT::sLink).size(), 2u);
  // ID 1 belongs to the last entry of the list, so this passes when the look-up goes by ID and not
  // by position; an unknown ID gives null.
  EXPECT_EQ(MGR_S_GetMgrJobByID(1, 1), jobs[2]);
  EXPECT_EQ(MGR_S_GetMgrJobByID(7, 1), nullptr);

  std::vector<MGR_CLASS*> classes = Items(&MGR_sClassesList, &MGR_CLASS::sLink);
  ASSERT_EQ(classes.size(), 2u);
  EXPECT_STREQ(classes[0]->szName, "Servers");
  std::vector<MGR_CLASS_VOLUME*> vols = Items(&classes[0]->sVolumes, &MGR_CLASS_VOLUME::sLink);
  ASSERT_EQ(vols.size(), 2u);
  EXPECT_EQ(vols[0]->dwSignature, 0x1A2Bu);
  EXPECT_EQ(vols[1]->dwSignature, 0xFFFFFFFFu);  // a vault target
  std::vector<MGR_CLASS_VOLUME_DATABASE*> dbs = Items(&vols[0]->sDatabases, &MGR_CLASS_VOLUME_DATABASE::sLink);
  ASSERT_EQ(dbs.size(), 2u);
  EXPECT_STREQ(dbs[0]->szName, "payroll");
  EXPECT_STREQ(dbs[1]->szName, "orders");
  EXPECT_EQ(MGR_S_GetClassByID(2), classes[1]);
  // The look-up needs both the group and the signature: 0x1A2B is found in group 1, while the same
  // signature asked of group 2 gives null.
  EXPECT_EQ(MGR_S_GetVolumeByClassIDAndSignature(1, 0x1A2B), vols[0]);
  EXPECT_EQ(MGR_S_GetVolumeByClassIDAndSignature(2, 0x1A2B), nullptr);

  std::vector<MGR_ACTION_ITEM_def*> policies = Items(&MGR_sActionItemsList, &MGR_ACTION_ITEM_def::sLink);
  ASSERT_EQ(policies.size(), 2u);
  MGR_ACTION_ITEM_def* one = policies[0];
  EXPECT_EQ(one->iID, 1);
  EXPECT_EQ(one->iErasingTime, -1);
  EXPECT_EQ(one->dwState, 16u);
  EXPECT_EQ(one->flCatalogAllowed, 1u);
  EXPECT_EQ(one->iScriptsTimeout, 600);
  EXPECT_EQ(one->iCleanupOptimizationPercentage, -1);
  // The policy refers to schedules and groups by number, in separate lists of ID items, not by
  // pointers to the records checked above.
  EXPECT_EQ(IDs(&one->sJobIDs), (std::vector<INT>{1, 3}));
  EXPECT_EQ(IDs(&one->sClassIDs), (std::vector<INT>{1}));
  // The later accepted entry of slot 1 wins; the refused ones leave slots empty.
  EXPECT_STREQ(one->sScripts[1].szName, "pre2.sh");
  EXPECT_EQ(one->sScripts[1].iFlag, 5);
  EXPECT_STREQ(one->sScripts[2].szName, "");
  MGR_ACTION_ITEM_def* two = MGR_S_GetActionItemByID(2);
  // An ASSERT on the pointer: it shows that the look-up returns the list's own record, and it
  // stops the test before a null result is dereferenced.
  ASSERT_EQ(two, policies[1]);
  EXPECT_EQ(two->iErasingTime, 1209600);
  EXPECT_EQ(two->iPriority, 3);
  EXPECT_EQ(two->flEnableDR, 1u);
  EXPECT_EQ(two->iScriptsTimeout, 30);
  EXPECT_EQ(two->iCleanupOptimizationPercentage, 40);
  // The entry without an ID left "Action Items list"; the file keeps its section.
  std::string text = ReadWholeFile(szMGRConf);
  EXPECT_EQ(text.find("\tACTION ITEM-9\n"), std::string::npos);
  EXPECT_NE(text.find("[ACTION ITEM-9]"), std::string::npos);
}

// One schedule entry that has lost its type line makes the reload return 0 and leaves no schedule
// at all, whereas the policy loader keeps what it read before the bad entry. A reload from the
// complete sample then succeeds without any reset in between.
TEST_F(ConfLists, ScheduleWithoutTypeEmptiesTheList) {
  WriteConf("Job Type\t=\t1\nJob recurrences", "Job recurrences");
  EXPECT_EQ(MGR_UpdateJobList(), 0);
  EXPECT_TRUE(IsListEmpty(&MGR_sJobsList));
  WriteConf();
  EXPECT_EQ(MGR_UpdateJobList(), 1);
  EXPECT_FALSE(IsListEmpty(&MGR_sJobsList));
}

TEST_F(ConfLists, PolicyWithoutNameFailsAfterTheEarlierOnes) {
  WriteConf("Action Item Name\t=\tPolicy two\n", "");
  // The result 0 does not mean an empty list here: the policy read before the nameless one stays
  // linked. A caller cannot tell from the result alone whether the list was emptied, cut short or
  // left as it was.
  EXPECT_EQ(MGR_UpdateActionItemsList(), 0);
  std::vector<MGR_ACTION_ITEM_def*> policies = Items(&MGR_sActionItemsList, &MGR_ACTION_ITEM_def::sLink);
  ASSERT_EQ(policies.size(), 1u);
  EXPECT_EQ(policies[0]->iID, 1);
}

TEST_F(ConfLists, PolicyReloadIsRefusedWhileAPolicyRuns) {
  WriteConf();
  LoadAll();
  // The state is set by hand on policy 2, while the edit below renames policy 1. One running
  // policy therefore blocks the reload of the whole list, not just of its own entry.
  MGR_S_GetActionItemByID(2)->dwState = MGR_ACTION_ITEM_STATE_RUNNING;
  WriteConf("Action Item Name\t=\tPolicy one", "Action Item Name\t=\tPolicy renamed");
  EXPECT_EQ(MGR_UpdateActionItemsList(), 0);
  EXPECT_STREQ(MGR_S_GetActionItemByID(1)->szName, "Policy one");  // the old list stays in force
  MGR_S_GetActionItemByID(2)->dwState = MGR_ACTION_ITEM_STATE_SCHEDUALED;
  // The renamed text is still on disk from the refused attempt, so the changed state alone makes
  // this reload succeed.
  EXPECT_EQ(MGR_UpdateActionItemsList(), 1);
  EXPECT_STREQ(MGR_S_GetActionItemByID(1)->szName, "Policy renamed");
}

TEST_F(ConfLists, MissingFileFailsEachReload) {
  // No WriteConf call comes before these reloads, so there is no file to open and each loader
  // reports 0.
  EXPECT_EQ(MGR_UpdateJobList(), 0);
  EXPECT_EQ(MGR_UpdateClassList(), 0);
  EXPECT_EQ(MGR_UpdateActionItemsList(), 0);
}

TEST_F(ConfLists, VolumeTextsAndScriptEntries) {
  // The word after "on" decides first: vault, share and local give 0xFFFFFFFF although their text
  // says signature 0. Otherwise the number is read as hexadecimal, so "1a2b" becomes 0x1A2B. Text
  // without a readable signature gives 0, the same result as a real "Signature 0 on alpha".
  struct {
    const char* text;
    DWORD signature;
  } const volumes[] = {
      {"Signature 0 on vault VolLetter V:", 0xFFFFFFFFu}, {"Signature 0 on share x VolLetter S:", 0xFFFFFFFFu},
      {"Signature 0 on local VolLetter L:", 0xFFFFFFFFu}, {"Signature 1a2b on alpha VolLetter C:", 0x1A2Bu},
      {"Signature 0 on alpha VolLetter C:", 0u},          {"Signature zz", 0u},
      {"Label DATA", 0u},                                 {"something else", 0u},
  };
  for (const auto& v : volumes) EXPECT_EQ(MGR_GetSignatureForVolume(v.text), v.signature) << v.text;

  // Zeroed so that each slot starts with an empty name; the same policy then takes all the entries
  // in turn, and what is left in its slots is checked after the loop.
  MGR_ACTION_ITEM_def policy = {};
  struct {
    const char* text;
    int ok;
  } const scripts[] = {
      {"<TYPE 3><NAME a b.sh><FLAG 1><BRISKCLIENTS_USE 1>", 1},
      {"<TYPE 3><NAME x><FLAG 1>", 0},                          // no BRISKCLIENTS_USE
      {"<TYPE 12><NAME x><FLAG 1><BRISKCLIENTS_USE 0>", 0},     // no such slot
      {"<TYPE -1><NAME x><BRISKCLIENTS_USE 0>", 0},
      {"<TYPE 4><NAME ><BRISKCLIENTS_USE 0>", 0},               // empty name
      {"<TYPE 4><NAMEx><NAME y><BRISKCLIENTS_USE 0><JUNK>", 1},  // a tag without a blank is skipped
      {"<TYPE 5<NAME z><BRISKCLIENTS_USE 0>", 1},
  };
  // Order matters: slot 3 takes "a b.sh" and then sees a refused "x", and slot 4 sees a refused
  // empty name before it takes "y". The checks below thus also prove that a refused entry leaves
  // its slot as it was.
  for (const auto& s : scripts) EXPECT_EQ(MGR_AddScriptToPolicy(&policy, s.text), s.ok) << s.text;
  // The name runs up to the closing bracket, so the blank inside it is kept.
  EXPECT_STREQ(policy.sScripts[3].szName, "a b.sh");
  EXPECT_EQ(policy.sScripts[3].iBriskClientsUse, 1);
  EXPECT_STREQ(policy.sScripts[4].szName, "y");
  // The TYPE tag of this entry has no closing bracket; the slot number 5 is still read and the
  // NAME tag after it is still found.
  EXPECT_STREQ(policy.sScripts[5].szName, "z");
  EXPECT_EQ(MGR_AddScriptToPolicy(nullptr, "<TYPE 1>"), 0);
  EXPECT_EQ(MGR_AddScriptToPolicy(&policy, nullptr), 0);
}

TEST_F(ConfLists, AgentCheckWithoutMismatchClearsCategory10) {
  WriteConf();
  LoadAll();
  OpenTestSession();
  // The mismatch is raised by hand first, so the cleared bit below must come from the check and
  // not from a status that was never set.
  SetUpdateStatus(MGR_UPDATE_CATEGORY_CONFIG_MISMATCH, 1);
  EXPECT_EQ(MGR_S_CheckClassesListWithAgentVolumes(), 1);
  EXPECT_EQ(TakeUpdateMask() & (1u << MGR_UPDATE_CATEGORY_CONFIG_MISMATCH), 0u);
  // Left uninitialised on purpose: the empty text compared below has to be written by the call
  // itself.
  char text[MGR_CONFIG_MISMATCH_SIZE];
  EXPECT_EQ(MGR_S_GetMGRConfigMismatchString(text), 1);
  EXPECT_STREQ(text, "");
}

// Adds the volumes that the summary can name and a helper that renders it into a buffer of a
// chosen size.
class Summary : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    // Both signatures must be in the volume database, since a volume unknown to it gets no line.
    // The look-up before adding prevents a second entry when the database still holds the volume
    // from an earlier test.
    for (DWORD sig : {0x1A2Bu, 0x3C4Du})
      if (!VMDB_GetVolumeBySignature(sig)) VMDB_AddVolume()->physicalSig = sig;
    WriteConf();
    LoadAll();
  }
  // The length is passed both ways: the buffer's capacity goes in, the text length without the
  // terminator comes out. The 0x7f filling holds no zero byte, so the strlen comparison depends on
  // a terminator written by the call. At least one byte is allocated even for size 0.
  std::string Make(DWORD lines, DWORD size) {
    std::string buf(size ? size : 1, '\x7f');
    DWORD len = size;
    EXPECT_EQ(MGR_S_JobSchedulingCreateJavaString(lines, T(2026, 12, 14, 12), buf.data(), &len, 0), 1);
    EXPECT_EQ(len, strlen(buf.c_str()));
    return buf.substr(0, len);
  }
};

// Ordered by time across schedules: on Saturday the 19th the 01:00 run of "Full" stands before the
// nightly run at 22:00. The start at noon on the 14th still includes that evening, which gives
// nine nightly lines and one "Full", ten in all.
const char* const kGolden =
    "[Mon Dec 14 22:00:00 2026][Signature 1a2b on alpha VolLetter C:][Incremental nightly]\n"
    "[Tue Dec 15 22:00:00 2026][Signature 1a2b on alpha VolLetter C:][Incremental nightly]\n"
    "[Wed Dec 16 22:00:00 2026][Signature 1a2b on alpha VolLetter C:][Incremental nightly]\n"
    "[Thu Dec 17 22:00:00 2026][Signature 1a2b on alpha VolLetter C:][Incremental nightly]\n"
    "[Fri Dec 18 22:00:00 2026][Signature 1a2b on alpha VolLetter C:][Incremental nightly]\n"
    "[Sat Dec 19 01:00:00 2026][Signature 3c4d on b VolLetter D:][Full]\n"
    "[Sat Dec 19 22:00:00 2026][Signature 1a2b on alpha VolLetter C:][Incremental nightly]\n"
    "[Sun Dec 20 22:00:00 2026][Signature 1a2b on alpha VolLetter C:][Incremental nightly]\n"
    "[Mon Dec 21 22:00:00 2026][Signature 1a2b on alpha VolLetter C:][Incremental nightly]\n"
    "[Tue Dec 22 22:00:00 2026][Signature 1a2b on alpha VolLetter C:][Incremental nightly]\n";

TEST_F(Summary, GoldenText) {
  // "Full" may run once per policy, so only its first activation shows; the
  // vault target is no volume of the volume database and shows no line.
  EXPECT_EQ(Make(10, 4096), kGolden);
}

TEST_F(Summary, TooSmallABufferSkipsTheLineAndKeepsLaterOnesThatFit) {
  const std::string first = "[Mon Dec 14 22:00:00 2026][Signature 1a2b on alpha VolLetter C:][Incremental nightly]\n";
  const std::string shortLine = "[Sat Dec 19 01:00:00 2026][Signature 3c4d on b VolLetter D:][Full]\n";
  EXPECT_EQ(Make(10, static_cast<DWORD>(first.size() + shortLine.size() + 1)), first + shortLine);
  // No room for the first line's terminator: the shorter line still fits.
  EXPECT_EQ(Make(10, static_cast<DWORD>(first.size())), shortLine);
  // With 67 bytes even the short line lacks room for its terminator. That is no failure: the call
  // still returns 1, with an empty text and a length of 0.
  EXPECT_EQ(Make(2, static_cast<DWORD>(shortLine.size())), "");
  EXPECT_EQ(Make(1, 4096), first);
}

// The test takes the lock on its own thread and calls from that same thread, so the summary must
// not get it a second time; it gives up with 0 and does not hang.
TEST_F(Summary, LockHeldElsewhereTimesOut) {
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  char buf[64];
  DWORD len = sizeof buf;
  EXPECT_EQ(MGR_S_JobSchedulingCreateJavaString(10, T(2026, 12, 14), buf, &len, 0), 0);
  // Given back because the semaphore is global and later tests need it. The check above is an
  // EXPECT, so a failure there still reaches this line.
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
}

}  // namespace
