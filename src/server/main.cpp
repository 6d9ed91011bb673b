// quorvane-server: the backup and recovery server.
#include "platform/Root.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  const char* root = "var";
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
      root = argv[++i];
    } else if (strncmp(argv[i], "--root=", 7) == 0) {
      root = argv[i] + 7;
    } else if (strcmp(argv[i], "--version") == 0) {
      printf("quorvane-server %s\n", QV_VERSION);
      return 0;
    }
  }
  if (!PLAT_S_SetRoot(root)) {
    fprintf(stderr, "quorvane-server: cannot use root folder %s\n", root);
    return 1;
  }
  printf("quorvane-server %s\n", QV_VERSION);
  printf("root folder:        %s\n", PLAT_S_GetRoot());
  printf("application data:   %s\n", PLAT_S_GetCommonAppDataFolder());
  printf("data folder:        %s/Corvat/QRM/Quorvane/server\n", PLAT_S_GetCommonAppDataFolder());
  char disk0[4096];
  if (PLAT_GetPhysicalDrivePath(0, disk0, sizeof disk0)) printf("physical disk 0:    %s\n", disk0);
  return 0;
}
