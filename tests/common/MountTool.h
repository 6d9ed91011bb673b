// The stand-in mount tool of the tests: a shell script that takes the same
// flock on the lock file as the mount tool for each access. "add FILE KEY"
// appends an entry "HOLDER_CHAINKEY" to its list; "hold FILE HELD RELEASE"
// holds the lock until RELEASE appears, announcing the hold with HELD.
#pragma once

inline const char* const kMountTool =
    "#!/bin/sh\n"
    "case \"$1\" in\n"
    "add) exec flock -x \"$2\" sh -c 'printf \"\\n[BriskoMounts]\\nJobs\\t@\\n\\t%s\\n\" \"$1\" >> \"$0\"' \"$2\" \"$3\" ;;\n"
    "hold) exec flock -x \"$2\" sh -c 'touch \"$0\"; while [ ! -e \"$1\" ]; do sleep 0.05; done' \"$3\" \"$4\" ;;\n"
    "esac\n"
    "exit 2\n";
