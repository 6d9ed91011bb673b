// Fuzz target of the job texts that come from agents, administrators and
// restored history files: a job's location list text, the display texts
// the indexed job table takes its values from, and an agent's
// operating-system information, and a job's per-location sizes.
//
// Input: byte 0 picks the reader (0: location list, 1: display text, 2:
// operating-system information with its key, 3: per-location sizes), the
// rest is the text.
#include "FuzzRoot.h"
#include "jobs/JOB.h"
#include "jobs/JobIndex.h"
#include "jobs/JobLocationList.h"
#include "jobs/JobLocationSizes.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

void LocationList(const std::string& text) {
  JOB_LOCATION_LIST_def list;
  JOB_LOCATION_LIST_InitList(&list, 1);
  JOB_LOCATION_LIST_FromString(&list, text.c_str());
  char stored[JOB_LOCATION_LIST_STORED_SIZE + 1];
  JOB_LOCATION_LIST_ToString(&list, stored, JOB_LOCATION_LIST_STORED_SIZE);
  if (strlen(stored) > JOB_LOCATION_LIST_STORED_SIZE || list.dwCount > JOB_LOCATION_LIST_MAX_ENTRIES) __builtin_trap();
  JOB_LOCATION_LIST_FreeList(&list);
  DWORD previous = 0, location = 0, kind = 0;
  for (int n = 0; n < 200 && JOB_LOCATION_LIST_S_GetNextLocation(1, previous, &location, &kind, text.c_str()) &&
                  location;
       ++n)
    previous = location;
  JOB_LOCATION_LIST_S_JobIDFromName(text.c_str());
}

void Display(const std::string& text) {
  int malformed = 0;
  JOB_CalculateVolumeIndexValue(text.c_str(), &malformed);
  JOB_CalculateIndexValueFromString(text.c_str());
}

void OsInformation(const std::string& text) {
  // The key is the text's first line, the information the rest.
  size_t cut = text.find('\n');
  std::string key = cut == std::string::npos ? JOB_OS_INFORMATION_KEY : text.substr(0, cut);
  std::string info = cut == std::string::npos ? text : text.substr(cut + 1);
  char out[64];
  DWORD length = sizeof out;
  JOB_ExtractValueFromOSInformation(info.c_str(), key.c_str(), out, &length);
  if (length >= sizeof out || strlen(out) != length) __builtin_trap();
  char big[JOB_CLIENT_OS_SIZE + 40];
  length = sizeof big;
  JOB_ExtractValueFromOSInformation(info.c_str(), key.c_str(), big, &length);
  if (length > JOB_CLIENT_OS_SIZE - 1) __builtin_trap();
}

// Every item is found once: the walk ends within the text's length.
void LocationSizes(const std::string& text) {
  DWORD after = 0, id = 0;
  LONGLONG size = 0;
  size_t n = 0;
  for (; JOB_S_GetNextLocationAndSizeFromString(text.c_str(), after, &id, &size); after = id) {
    if (++n > text.size() / 5 + 1) break;  // a repeated ID walks in a circle; each item takes 5 bytes at least
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = [] {
    FUZZ_StartConfModules("qvfuzz_jobs");
    return JOB_LOCATION_LIST_S_Init() == 1;
  }();
  if (!started || size < 1) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  text = text.c_str();  // the readers take zero-terminated texts
  switch (data[0] % 4) {
    case 0:
      LocationList(text);
      break;
    case 1:
      Display(text);
      break;
    case 2:
      OsInformation(text);
      break;
    default:
      LocationSizes(text);
      break;
  }
  return 0;
}
