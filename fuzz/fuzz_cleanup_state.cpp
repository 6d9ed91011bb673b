// Fuzz target of the cleanup's state line as recovery reads it back from the
// state file: any bytes are parsed; a line the parser accepts has seven or
// eight values and formats back to a line that parses to the same values.
//
// Input: the line (not terminated; the parser reads no further than its end).
#include "datamover/DmCleanup.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that a read past the line is caught.
  std::vector<char> line(data, data + size);
  DM_CLEANUP_STATE_LINE_def values;
  memset(&values, 0xA5, sizeof values);
  const int n = DM_CLEANUP_ParseStateLine(line.data(), static_cast<DWORD>(line.size()), &values);
  if (n == 0) return 0;
  if (n != 7 && n != 8) abort();
  char again[512];
  DM_CLEANUP_FormatStateLine(&values, again, sizeof again);
  DM_CLEANUP_STATE_LINE_def back;
  if (DM_CLEANUP_ParseStateLine(again, sizeof again, &back) != 8) abort();
  if (n == 7 && back.flResetActivateOnOpenHandle != 0) abort();
  if (back.dwVolumeSignature != values.dwVolumeSignature || back.dwActionItemID != values.dwActionItemID ||
      back.dwConsolidationJobID != values.dwConsolidationJobID || back.dwBaseJob != values.dwBaseJob ||
      back.dwNewIDAfterCleanup != values.dwNewIDAfterCleanup || back.eCleanupState != values.eCleanupState ||
      back.qwKBFreed != values.qwKBFreed)
    abort();
  return 0;
}
