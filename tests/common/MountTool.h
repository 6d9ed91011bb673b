// The stand-in mount tool of the tests: a shell script that takes the same
// flock on the lock file as the mount tool for each access. "add FILE KEY"
// appends an entry "HOLDER_CHAINKEY" to its list; "hold FILE HELD RELEASE"
// holds the lock until RELEASE appears, announcing the hold with HELD.
#pragma once

#include "common/LocalSmbd.h"
#include "service/WinUtilsSync.h"
#include "platform/Samba.h"

#include <grp.h>

#include <string>

// A group of this machine to stand for the mount tool's ("" when none).
inline std::string MountToolGroup() {
  for (const char* g : {"nogroup", "users", "daemon"})
    if (getgrnam(g)) return g;
  return "";
}

// The registry of a test's root for the synchronisation share: the mount
// tool's group, and no Samba configuration of the machine's. The group, or
// "" when the machine has none.
inline std::string UseMountToolGroup(const std::string& root) {
  std::string group = MountToolGroup();
  if (group.empty()) return group;
  SetRegistryText(SAMBA_SETTINGS_KEY, SAMBA_CONFIGURATION_VALUE, root + "/no-smb.conf");
  SetRegistryText(WIN_UTILS_SYNC_SETTINGS_KEY, WIN_UTILS_SYNC_MOUNT_GROUP_VALUE, group);
  return group;
}

inline const char* const kMountTool =
    "#!/bin/sh\n"
    "case \"$1\" in\n"
    "add) exec flock -x \"$2\" sh -c 'printf \"\\n[BriskoMounts]\\nJobs\\t@\\n\\t%s\\n\" \"$1\" >> \"$0\"' \"$2\" \"$3\" ;;\n"
    "hold) exec flock -x \"$2\" sh -c 'touch \"$0\"; while [ ! -e \"$1\" ]; do sleep 0.05; done' \"$3\" \"$4\" ;;\n"
    "esac\n"
    "exit 2\n";
