// quorvane-server: the backup and recovery server. Runs in the foreground on
// its root folder (--root DIR, default ./var) as a console program, or as a
// service when systemd starts it after "-Service"; --help lists the options
// (ServiceHost.h).
#include "service/ServiceHost.h"

int main(int argc, char** argv) { SVCHOST_S_EndProcess(SVCHOST_S_Main(argc, argv)); }
