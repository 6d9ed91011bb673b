// Until the trace log's file set lands, EventLog records nothing.
#include "service/EventLog.h"

// Indexed by EVENT_LOG_MODULE_def, so the order must follow the enum: entry 10 is CONF. Names are
// padded to nine characters to keep columns aligned.
const char EVENT_LOG_szModuleNames[EVENT_LOG_MODULES_COUNT][32] = {
    "",          "Internal ", "INI      ", "VOK_Agent", "MSG-Q    ", "VAB/VAC  ", "LIB      ", "KZ_CLI   ",
    "KZ_AGENT ", "BITMAP   ", "CONF     ", "VER      ", "GENERAL  ", "SECURITY ", "CDP      ", "BRK MOUNT",
    "VXFS     ", "FSI      ", "DM       ", "MGR      ", "JOB      ", "FC       ", "CATALOG  ", "COW_SYNC ",
    "VM_IF    ", "AGI      ", "DISK_C   ", "REP      ", "DAS      ", "USER     ", "CIFS     ", "FS       ",
    "NTFS     ", "EXT2     ", "UFS      ", "MIGRATE  ", "DR       ", "DDLM     ", "SEARCH   ", "ADV_SRCH ",
    "HEARTBEAT", "ISCSILIB ", "REISER_FS"};

volatile DWORD EVENT_LOG_flIsInitialized = 0;
volatile DWORD EVENT_LOG_dwModuleMasking = 0;
// At 1, EVENT_LOG_TRACE lets levels 2 and up through.
volatile int EVENT_LOG_iTraceLevel = 1;

// Returns 0 because no record is written, as the header's contract defines.
int EventLog(int, int, const char*, ...) { return 0; }

void PrintToTrace(const char*, ...) {}
