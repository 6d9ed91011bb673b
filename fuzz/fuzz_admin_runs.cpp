// Fuzz target of the run, job-control and restore commands' text parsers:
// the retention command and its action type, the sorted listing's request,
// the log read request, the volume, last-snapshot and disk restore texts,
// the client's version text, the two snapshot requests, the ID lists of the
// joined run information and of the abort of current runs, and the volume
// name of a run-information line cut to any buffer size.
//
// Input: byte 0 picks the parser (mod 11); byte 1 is a buffer size where one
// is used; the rest is the text.
#include "admin/KzCliInfo.h"
#include "admin/KzCliJobControl.h"
#include "admin/KzCliRun.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
  text = text.substr(0, text.find('\0'));
  const char* t = text.c_str();
  int a = 0, b = 0, c = 0;
  switch (data[0] % 11) {
    case 0:
      KZCLI_ParseRetentionCommand(t, &a, &b);
      KZCLI_ParseRetentionActionType(t);
      break;
    case 1:
      KZCLI_ParseSortedRunsRequest(t, &a, &b, &c);
      break;
    case 2:
      KZCLI_ParseLogEventsRequest(t, &a, &b, &c);
      break;
    case 3: {
      KZCLI_VOLUME_RESTORE_def r;
      if (KZCLI_ParseVolumeRestore(t, &r) && !memchr(r.szComputer, 0, sizeof r.szComputer)) __builtin_trap();
      break;
    }
    case 4: {
      KZCLI_LAST_RESTORE_def r;
      if (KZCLI_ParseLastRestore(t, &r) && !memchr(r.szComputer, 0, sizeof r.szComputer)) __builtin_trap();
      break;
    }
    case 5: {
      DWORD disk = 0;
      const char* jobs = nullptr;
      size_t n = 0;
      // The job list lies inside the text.
      if (KZCLI_ParseDiskRestore(t, &disk, &jobs, &n) && jobs && (jobs < t || jobs + n > t + text.size()))
        __builtin_trap();
      break;
    }
    case 6: {
      KZCLI_VERSION_REQUEST_def v;
      if (KZCLI_ParseVersionRequest(t, &v) && !memchr(v.szDescription, 0, sizeof v.szDescription)) __builtin_trap();
      break;
    }
    case 7:
      KZCLI_ParsePolicySnapshotRequest(t, &a, &b, &c);
      KZCLI_ParseVolumeSnapshotRequest(t, &a, &b);
      break;
    case 8:
    case 9: {
      // Every step moves on, and the walk ends inside the text.
      const char* cursor = t;
      int id = 0;
      while (KZCLI_NextListedId(&cursor, &id))
        if (cursor <= t || cursor > t + text.size()) __builtin_trap();
      break;
    }
    default: {
      std::vector<char> out(data[1] + 1u);
      KZCLI_RunVolumeName(t, out.data(), static_cast<DWORD>(out.size()));
      if (!memchr(out.data(), 0, out.size())) __builtin_trap();
      break;
    }
  }
  return 0;
}
