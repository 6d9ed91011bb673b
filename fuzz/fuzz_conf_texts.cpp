// Fuzz target of the texts that administrative clients write into
// "conf.txt": each input is one text fed to the scheduling-text parser (and
// the next-activation search and one summary step over the parsed point),
// to the script-entry parser, and to the volume-text readers (signature,
// short chain text).
//
// Input: byte 0 picks a reference time among a few, the rest is the text.
#include "manager/ChainMgr.h"
#include "manager/MgrClasses.h"
#include "manager/MgrConfLists.h"
#include "manager/MgrSchedule.h"

#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const DWORD kReferences[] = {0, 1797206400u, 0x7FFFFF00u, 0xFFFFFF00u};
  const DWORD reference = kReferences[data[0] % 4];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  text = text.substr(0, strnlen(text.c_str(), text.size()));

  MGR_JOB job = {};
  InitializeHeadList(&job.sSchedulingPoints);
  MGR_JOB_SCHEDUALING_POINT point = {};
  std::string copy = text;
  MGR_SetSchedulingPointFromUserFriendlyString(&point, copy.data());
  InsertTailList(&job.sSchedulingPoints, &point.sLink);
  MGR_GetNextActivationTime(&job, reference);
  DWORD a = 0, s = 0, e = 0;
  MGR_TryGettingNextActivationTimeFrom(&job, reference, &a, &s, &e);

  MGR_ACTION_ITEM_def policy = {};
  MGR_AddScriptToPolicy(&policy, text.c_str());

  MGR_GetSignatureForVolume(text.c_str());
  char shortText[CHAIN_MGR_DESCRIPTION_SIZE];
  CHAIN_MGR_S_CreateMLClassFriendlyDescription(text.c_str(), shortText);
  return 0;
}
