// quorvane-server: the backup and recovery server. Runs in the foreground on
// its root folder (--root DIR, default ./var) as a console program, or as a
// service when systemd starts it after "-Service" (ServiceHost.h).
#include "service/ServiceHost.h"
#include "service/Versions.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--version") == 0) {
      printf("quorvane-server %s (%s)\n", VERSION_SERVER_TEXT, QV_VERSION);
      return 0;
    }
  }
  SVCHOST_S_EndProcess(SVCHOST_S_Main(argc, argv));
}
