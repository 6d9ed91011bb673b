// Tests of the synchroniser's block reads: what was sent to the agents about
// their preserved data (accepts and discards), oldest first.
#pragma once

#include "platform/WinTypes.h"

#include <vector>

struct COW_AGENT_ANSWER_def {
  bool flAccept;  // else a discard
  DWORD dwAgentID;
  DWORD dwJobID;
  DWORD dwCOWID;
  QWORD qwStartSector;
  DWORD dwLength;
  DWORD dwReadID;  // 0 for a discard
};

// The answers sent so far (taken: the record is emptied).
std::vector<COW_AGENT_ANSWER_def> COW_READS_TEST_TakeAgentAnswers(void);
// Makes every following send fail (1) or succeed (0).
void COW_READS_TEST_FailSends(int flFail);
