// An incremental whose agent can't give the changes since the last snapshot
// (start reply 0x3002) is replaced through job creation: by a differential
// on the chain's last valid snapshot, or by a full when the chain has none,
// each marked " [NJC]" so that the volume the old job still holds does not
// refuse it. The old job is aborted and aborts again on its next read.
#include "JobAddFixture.h"

#include "datamover/DmCow.h"
#include "datamover/DmSnapshot.h"

namespace jobs_test {
namespace {

class ReplacementTest : public JobAddTest {
 public:
  // A running incremental of policy 5 on volume A.
  JOB_RECORD_def* Incremental(DWORD id) {
    JOB_RECORD_def* j = Snapshot(id, JOB_STATE_RUNNING);
    j->eSubType = JOB_SUB_TYPE_INCREMENTAL;
    j->dwContentAware = 1;
    j->dwVolumeSignature = j->dwVolumeID = volA;
    Activate(j);
    return j;
  }
  static int Reply(JOB_RECORD_def* j, DWORD dwStatus) {
    DM_COW_START_REPLY_PAYLOAD_def p{};
    p.dwJobID = j->Id;
    p.dwStatus = dwStatus;
    DM_MESSAGE_def m{};
    m.psJob = j;
    m.dwJobID = j->Id;
    m.dwCommand = DM_EXECUTION_JOB_AGENT_START_COW_REPLY;
    memcpy(m.abPayload, &p, sizeof p);
    return DM_COW_StartReply(&m);
  }
  // The active job other than the one given, or null.
  static JOB_RECORD_def* Other(JOB_RECORD_def* j) {
    for (JOB_RECORD_def* a : Active())
      if (a != j) return a;
    return nullptr;
  }
};

TEST_F(ReplacementTest, AnIncrementalTheAgentCantFollowBecomesADifferentialOrAFull) {
  struct Case {
    bool history;
    INT subType;
    DWORD base;
  } cases[] = {{false, JOB_SUB_TYPE_FULL, 0}, {true, JOB_SUB_TYPE_DIFFERENTIAL, 71}};
  DWORD id = 900;
  for (const Case& c : cases) {
    if (c.history) Completed(71, 1, volA, 1000);
    JOB_RECORD_def* j = Incremental(id);
    ASSERT_EQ(1, Reply(j, DM_COW_START_NEEDS_FULL)) << id;
    EXPECT_EQ(1u, j->sDataMoverA.flRestartRequested);
    JOB_RECORD_def* n = Other(j);
    ASSERT_NE(nullptr, n) << id;
    EXPECT_EQ(c.subType, n->eSubType);
    EXPECT_EQ(c.base, n->dwBaseDifferentialJob);
    EXPECT_EQ(volA, n->dwVolumeSignature);
    EXPECT_EQ(5, n->iPolicyID);
    EXPECT_EQ(6, n->iScheduleID);
    EXPECT_EQ(4, n->iVolumeGroupID);
    EXPECT_EQ(j->dwContentAware, n->dwContentAware);
    EXPECT_STREQ(j->szClassUserFriendlyName, n->szClassUserFriendlyName);
    EXPECT_STREQ(j->szJobName, n->szJobName);
    EXPECT_STREQ(j->szClientName, n->szClientName);
    EXPECT_EQ(1u, Events(n));  // the " [NJC]" job's event
    // The old job's next read aborts it for good (1056).
    DM_MESSAGE_def read{};
    read.psJob = j;
    read.dwJobID = j->Id;
    read.dwCommand = DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_BLOCK;
    DM_S_ClearPostedMessages();
    EXPECT_EQ(1, DM_SNAPSHOT_JOB_ReadNextBlock(&read));
    EXPECT_EQ(1, Posts(DM_EXECUTION_JOB_JOB_ABORT));
    Release(n);
    Release(j);
    DM_S_ClearPostedMessages();
    ++id;
  }
}

}  // namespace
}  // namespace jobs_test
