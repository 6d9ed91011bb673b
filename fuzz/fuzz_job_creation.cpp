// Fuzz target of the texts job creation, job scripts and policy scripts
// read: a snapshot job's text with its tail, a volume text read as a mount
// path, a script's reply, and a policy script's activation tag coming back
// with its end report.
//
// Input: byte 0 picks the reader (0: job text, 1: mount path, 2: script
// reply, 3: activation tag), the rest is the text.
#include "FuzzRoot.h"
#include "foundation/DebugSemaphore.h"
#include "jobs/JOB.h"
#include "jobs/JobControl.h"
#include "jobs/JobMount.h"
#include "manager/MGR.h"
#include "manager/MgrConfLists.h"
#include "manager/MgrPolicyScripts.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

JOB_RECORD_def& Record() {
  static JOB_RECORD_def* job = new JOB_RECORD_def{};
  return *job;
}

void JobText(const std::string& text) {
  JOB_RECORD_def& j = Record();
  memset(&j, 0, sizeof j);
  int njc = 0;
  if (JOB_ParseSnapshotTail(&j, text.c_str(), &njc)) {
    if (strnlen(j.szClassUserFriendlyName, sizeof j.szClassUserFriendlyName) >= sizeof j.szClassUserFriendlyName ||
        strnlen(j.szJobName, sizeof j.szJobName) >= sizeof j.szJobName ||
        strnlen(j.szClientName, sizeof j.szClientName) >= sizeof j.szClientName)
      __builtin_trap();
  }
  DWORD mounted = 0, signature = 0;
  JOB_S_GetMountedVolumeSignature(text.c_str(), &mounted, &signature);
}

void MountPath(const std::string& text) {
  JOB_MOUNT_PATH_def p;
  JOB_MOUNT_S_ParseMountPath(text.c_str(), &p);
  if (strnlen(p.szServerName, sizeof p.szServerName) >= sizeof p.szServerName ||
      strnlen(p.szVolumeName, sizeof p.szVolumeName) >= sizeof p.szVolumeName ||
      strnlen(p.szMountTarget, sizeof p.szMountTarget) >= sizeof p.szMountTarget ||
      strnlen(p.szPort, sizeof p.szPort) >= sizeof p.szPort)
    __builtin_trap();
  JOB_RECORD_def& j = Record();
  memset(&j, 0, sizeof j);
  j.sMountInfo.sPath = p;
  std::string path;
  // A script path never leaves the scripts folder: one folder, one file name.
  if (JOB_MOUNT_CreateScriptPath(&j, 1, 1, &path) &&
      (path.rfind("scripts/pre_", 0) != 0 || path.find_first_of("/\\", 8) != std::string::npos))
    __builtin_trap();
  char block[JOB_SCRIPT_TEXT_SIZE];
  DWORD length = 0;
  if (JOB_MOUNT_CreateScriptParameterString(&j, block, sizeof block, &length) && length > sizeof block)
    __builtin_trap();
}

void Reply(const std::string& bytes) {
  JOB_MOUNT_INFO_def m{};
  JOB_MOUNT_ParseResultString(&m, bytes.data(), static_cast<DWORD>(bytes.size()));
  if (strlen(m.szBitmapFilePath) >= sizeof m.szBitmapFilePath || strlen(m.szDataType) >= sizeof m.szDataType)
    __builtin_trap();
}

void Tag(const std::string& text) { MGR_S_MgrRunPolicyScriptCallBack(text.size() % 3, nullptr, 0, 7, text.c_str()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = [] {
    FUZZ_StartConfModules("qvfuzz_jobcreate");
    MGR_hJobQueuesProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
    InitializeHeadList(&MGR_sActionItemsList);
    InitializeHeadList(&JOB_sActiveJobsList);
    return MGR_hJobQueuesProtectionSemaphore != nullptr;
  }();
  if (!started || size < 1) return 0;
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string text = bytes.c_str();  // the readers take zero-terminated texts
  switch (data[0] % 4) {
    case 0:
      JobText(text);
      break;
    case 1:
      MountPath(text);
      break;
    case 2:
      Reply(bytes);
      break;
    default:
      Tag(text);
      break;
  }
  return 0;
}
