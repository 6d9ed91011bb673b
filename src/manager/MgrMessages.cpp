// The catalogue texts of the manager's customer-log entries and job events.
#include "foundation/mlCat.h"
#include "manager/MGR.h"
#include "manager/MgrCleanup.h"
#include "manager/MgrCyclic.h"
#include "manager/MgrMaintenance.h"
#include "manager/MgrScheduler.h"

namespace {

// Pairs each message number with its text. The callers' arguments must match the placeholders in
// number and type: the space warning takes an int, and its "%%" prints one percent sign, so 85
// gives "The repository is 85% full".
const ML_CAT_MESSAGE_def kMessages[] = {
    {MGR_CLOG_CLEANUP_STARTED, "QVS1519I The cleanup process started"},
    {MGR_CLOG_CLEANUP_ENDED, "QVS1520I The cleanup process ended; %s MB were freed in the repository"},
    {MGR_CLOG_WATCHDOG, "QVS7503E The maintenance thread of the server stopped for %s seconds; the server ends"},
    {MGR_CLOG_HISTORY_LOG_INVALID, "QVS7506E The history-log copy %s holds invalid characters; scheduling stops"},
    {MGR_CLOG_REPOSITORY_SPACE, "QVS5503W The repository is %d%% full"},
    {MGR_CLOG_SYSTEM_VOLUME_FULL, "QVS7535E The system volume has no free space left; the server restarts"},
    {MGR_CLOG_CONFIGURATION_RESET, "QVS1523I The configuration was reset as the flag file asked"},
    {MGR_CLOG_CLEANUP_REFUSED_SNAPSHOT, "QVS5512W A snapshot could not be started because the cleanup runs on the chain %s"},
    {MGR_ABORT_REPOSITORY_RESET, "JOB_ABORTED_REPOSITORY_RESET The job was aborted because the repository is reset"},
    {MGR_CLOG_QUEUE_ABORT, "JOB_ABORTED_RESOURCES The job was aborted because the server's message queues overflowed"},
};

}  // namespace

void MGR_S_RegisterMessages(void) {
  // The static initializer registers the table on the first call and later calls skip it, even
  // when several threads arrive together. The table has static storage, so it stays valid for the
  // life of the process.
  static const int once = ml_catRegisterMessages(kMessages, sizeof kMessages / sizeof kMessages[0]);
  (void)once;
}
