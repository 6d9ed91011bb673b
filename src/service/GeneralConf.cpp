/*
 * Loads the server's settings from a sectioned text file into one shared in-memory structure,
 * serves them through getters and writes changes back through setters. A table ties each key of
 * the file to a field by offset, width and kind; the start-up reader walks it, storing the values
 * it finds and writing missing keys back from the defaults. A setter typically changes the field
 * and its key, closes the file, which is when the change lands, and then hands the file to the
 * manager module. Operations that open the file hold one shared lock from before the open until
 * they return. Until GEN_CONF_S_GetAllParams has run, the field getters return the compiled-in
 * defaults.
 */
#include "service/GeneralConf.h"

#include "foundation/DebugSemaphore.h"
#include "manager/MGR.h"
#include "platform/Ldap.h"
#include "platform/mlFileFunctions.h"
#include "platform/mlString.h"
#include "security/Crypto.h"
#include "security/Users.h"
#include "service/CLog.h"
#include "service/Conf.h"
#include "foundation/EventLog.h"
#include "service/Migrate.h"

#include <arpa/inet.h>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

// The accounts policy lives in the users file, whose module answers these
// once it is linked in; until then the policy keeps its defaults.
__attribute__((weak)) extern int USER_S_GetAccountsPolicyRetries(void);
// A weak function that is not linked in has a null address, so ReadAccountsPolicy and
// GEN_CONF_S_SetAndWrite2FileAccountsPolicyParam test the function itself before they call it.
__attribute__((weak)) extern int USER_S_GetAccountsPolicyLockPeriod(void);
__attribute__((weak)) extern int USER_S_GetAccountsPolicyExpirePeriod(void);
__attribute__((weak)) extern int USER_S_SetAccountsPolicyRetries(int iValue);
__attribute__((weak)) extern int USER_S_SetAccountsPolicyLockPeriod(int iValue);
__attribute__((weak)) extern int USER_S_SetAccountsPolicyExpirePeriod(int iValue);

namespace {

// Copies at most width - 1 characters and always terminates the field, so a longer text is cut
// without notice: with a width of 4, "Local" becomes "Loc". The width must be at least 1, because
// width - 1 is unsigned and would wrap at 0. Bytes after the terminator keep their old content.
void CopyText(char* field, size_t width, const char* text) {
  size_t n = strnlen(text, width - 1);
  memcpy(field, text, n);
  field[n] = 0;
}

// Builds the defaults from a zeroed structure, so a field without a line here starts as 0 or as an
// empty text, for example flUseFC or szDirectoryServer. What is set here is also what a missing
// key is written back as, so changing a value affects new files but not files that already hold
// the key.
VOK_CONF_STATIC_CONFIGURATION_def GEN_CONF_CompiledInDefaults() {
  VOK_CONF_STATIC_CONFIGURATION_def c{};
  c.dwHoursFromGMT = 2;
  c.dwDMSize = 30000;
  c.flEventLogEnabled = 1;
  c.dwEventLogTraceLevel = 1;
  c.dwSNTPHostIPAddress = 0;
  c.wSNTPHostPort = 123;
  CopyText(c.szDumpFileName, sizeof c.szDumpFileName, "Dump");
  c.dwFirstPartitionToScan = 0;
  c.dwLastPartitionToScan = -1;
  c.flCustomerLogEnable = 1;
  c.dwCustomerLogTraceLevel = 1;
  c.dwAlertRepositoryPercentage = 80;
  // The key for this field counts seconds: 14 days * 86400 = 1209600.
  c.dwTimeInSecondsBeforeCleanup = 1209600;
  c.dwAutoReschedulingNumber = 3;
  c.dwAutoReschedulingDelay = 180;
  c.flVSSFlush = 1;
  c.flLinuxHadrelQuiesce = 1;
  CopyText(c.szCifsDomain, sizeof c.szCifsDomain, "WORKGROUP");
  c.dwAccountsPolicyRetries = 3;
  c.dwAccountsPolicyLockPeriod = 30;
  c.dwAccountsPolicyExpirePeriod = 30;
  c.flCatchExceptionEnabled = 1;
  c.dwApplicationQuiescingTimeout = 20;
  c.dwJobActivityTimeout = 10;
  c.dwMaximumNumberOfParallelFulls = 3;
  c.dwDROptimizationPercentage = 0;
  c.flUseTryCatchEnvelopInCatalog = 1;
  c.dwMiniDumpType = 0;
  CopyText(c.szRefreshRate, sizeof c.szRefreshRate, "1");
  CopyText(c.szSharePoint, sizeof c.szSharePoint, " ");
  CopyText(c.szVaultLoginFile, sizeof c.szVaultLoginFile, " ");
  CopyText(c.szVaultUser, sizeof c.szVaultUser, " ");
  CopyText(c.szVaultPassword, sizeof c.szVaultPassword, " ");
  CopyText(c.szShareUser, sizeof c.szShareUser, " ");
  CopyText(c.szSharePassword, sizeof c.szSharePassword, " ");
  CopyText(c.szRepositoryUser, sizeof c.szRepositoryUser, " ");
  CopyText(c.szLocalPassword, sizeof c.szLocalPassword, " ");
  CopyText(c.szVaultLoginType, sizeof c.szVaultLoginType, " ");
  CopyText(c.szVaultPort, sizeof c.szVaultPort, " ");
  CopyText(c.szVaultIP, sizeof c.szVaultIP, " ");
  CopyText(c.szAccessType, sizeof c.szAccessType, "Local");
  CopyText(c.szRepositoryName, sizeof c.szRepositoryName, " ");
  c.dwLTScriptTimeOut = 600;
  CopyText(c.szVaultSafeList, sizeof c.szVaultSafeList, " ");
  c.dwUseVaultSafeList = 0;
  c.dwJobVerificationInterval = 31536000;
  c.dwDefaultPolicyScriptsTimeout = 600;
  // The DDLM keys for expiration, alert and scheduling are in seconds: 1095 days * 86400 =
  // 94608000, 180 days give 15552000 and 30 days give 2592000.
  c.dwDDLMDefaultExpiration = 94608000;
  c.dwDDLMDefaultAlert = 15552000;
  c.dwDDLMRelocateDataRate = 20480;
  c.dwDDLMPollPeriod = 2592000;
  c.dwDDLMFailureDetectionPollPeriod = 86400;
  c.flUseRepositoryShareUser = 1;
  c.flPopUpRepositoryShareMsgBox = 1;
  c.uiTimeSanityCheckFailed = 0;
  c.dwLUTCacheSize = 1000;
  c.dwNumberOfCDPWindows = 2;
  c.dwConsolidationPausingThreshold = 80;
  c.flEnableDATFilesRenameOptimization = 1;
  c.dwPeriodicCheckResetTimeout = 30;
  // Only the first slot gets the placeholder for an empty list. ReadRecipients fills the slots
  // from index 0, so the first recipient found in the file replaces it.
  CopyText(c.szRecipients[0], sizeof c.szRecipients[0], GEN_CONF_NO_RECIPIENTS);
  c.dwCheckKeepAliveRate = 30;
  c.dwVolumeFailuresAlertNumber = 3;
  c.dwHeartBeatUptimeWait = 180;
  c.flHeartBeatPaused = 0;
  c.dwDownTimeSendMailInterval = 90;
  c.dwRestartsTimeFrame = 5;
  c.dwMaxRestartsAllowed = 60;
  c.dwDRExternalProcessHangTime = 60;
  c.dwDRRemovedPolicyRetentionTime = 14;
  c.dwNumberOfRepositoryIOThreads = 20;
  c.flTraceRepositoryIOOperations = 0;
  return c;
}

}  // namespace

// The live settings. The field getters read this object, the setters change it, and
// GEN_CONF_S_GetAllParams resets it to the defaults before it applies the file.
VOK_CONF_STATIC_CONFIGURATION_def VOK_CONF_sStaticConfiguration = GEN_CONF_CompiledInDefaults();
// A separate copy of the defaults that stays untouched when settings change. It supplies the
// accounts policy the users file lacks, the password written for a missing long-term key, and the
// results of the two getters ending in Default.
VOK_CONF_STATIC_CONFIGURATION_def VOK_CONF_sStaticConfigurationStoreDefaults = GEN_CONF_CompiledInDefaults();
// Kept outside the structure, so it needs its own kind in the key table and its own reset at the
// start of each full read. StoreValue can lower it from the file but not raise it.
INT GEN_CONF_iVMDBNewVersion = GEN_CONF_VMDB_NEW_VERSION;
// Empty until Path() first manages to build the full name; from then on Path() returns the text
// stored here.
char szGeneralConfQuelmConf[GEN_CONF_PATH_SIZE] = "";

namespace {

// Returns a reference, so an assignment through it changes the shared settings at once, whether or
// not the file is written afterwards.
VOK_CONF_STATIC_CONFIGURATION_def& Cfg() { return VOK_CONF_sStaticConfiguration; }

// Sections and keys that several operations name.
constexpr const char* kDebug = "Debug";
constexpr const char* kGeneral = "General configuration";
// The section texts are part of the file format and are matched as they stand. With a different
// spelling here, the reader would not find the section in existing files and would write its keys
// again with default values.
constexpr const char* kEventLog = "Evnet Log";
constexpr const char* kManager = "Manager";
constexpr const char* kCustomerLog = "Customer Log";
constexpr const char* kLongTerm = "Long Term";
constexpr const char* kAutoVerification = "Auto Verification";
constexpr const char* kDDLM = "Data Disk Lifetime Managment";
constexpr const char* kRepository = "Repository";
constexpr const char* kSearch = "Advanced Search";
constexpr const char* kCDP = "CDP";
constexpr const char* kHeartBeat = "Heart Beat";
constexpr const char* kReporting = "Reporting";
constexpr const char* kRecipients = "Recipients";

// Every change of the file is made under this lock, so that two writers (the
// administrative commands, the repository sanity check, a module's start-up
// read) never interleave their moves of the file's tail.
M_SEMAPHORE_HANDLE_def* GEN_CONF_Lock() {
  // The local static is initialized once, on the first call, even when several threads arrive
  // together, so all FileLock objects share the same semaphore.
  static M_SEMAPHORE_HANDLE_def* lock = WIN_DebugSemaphoreCreate(1);
  return lock;
}

// Holds the file's semaphore for the lifetime of a scope, so every early return of an operation
// releases it. WriteSection and SetRepositoryKey take the lock themselves and their callers do
// not; the helpers OpenFile, OpenForSetter and Refresh take none.
class FileLock {
 public:
  FileLock() : m_lock(GEN_CONF_Lock()) {
    // If the semaphore could not be created the handle is null, and the operation then runs
    // without mutual exclusion instead of failing.
    if (m_lock) M_SemaphoreTake(m_lock);
  }
  ~FileLock() {
    if (m_lock) M_SemaphoreGive(m_lock);
  }
  // Copying is forbidden because each copy's destructor would give the same semaphore back once
  // more than it was taken.
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  M_SEMAPHORE_HANDLE_def* m_lock;
};

// Returns the file's full name, building it on first use from the event log's files folder. When
// the folder is unknown or the name does not fit, the global stays empty, an empty text is
// returned and the next call tries again.
const char* Path() {
  if (!szGeneralConfQuelmConf[0]) {
    char folder[GEN_CONF_PATH_SIZE];
    if (EVENT_LOG_S_GetFilesPath(folder, sizeof folder)) {
      std::string path = std::string(folder) + "/" + GEN_CONF_FILE_NAME;
      // The length is tested first so that CopyText cannot cut the name: a shortened path would be
      // kept and would point to another file.
      if (path.size() < sizeof szGeneralConfQuelmConf) CopyText(szGeneralConfQuelmConf, sizeof szGeneralConfQuelmConf, path.c_str());
    }
  }
  return szGeneralConfQuelmConf;
}

// Every change made between the open and the close (a setter's keys, the
// keys written back at start-up) reaches the file in one replacement.
int OpenFile() {
  // Returns -1 when the file does not open, and in that case no change set is begun. Whoever gets
  // a handle must close it on every path, failures included, because the changes reach the file at
  // the close.
  const int h = CONF_S_OpenFile(Path(), CONF_OPEN_ALWAYS, 1);
  if (h != -1) CONF_S_BeginChanges(h);
  return h;
}

// Must follow CONF_S_CloseFile, since before the close the file still has its previous content.
// The result is dropped here; GEN_CONF_S_SetCatchExceptionFlag calls the manager directly because
// it reports that result.
void Refresh() { MGR_S_RedundantConfigurationFile(Path(), 1); }

int WriteInt(int h, const char* section, const char* key, INT value) {
  // The longest 32-bit number, -2147483648, takes 11 characters plus the terminator, so 16 bytes
  // are enough.
  char text[16];
  snprintf(text, sizeof text, "%d", value);
  return CONF_S_WriteString(h, section, key, text);
}

// Reads a key into out (size bytes); 1 found.
int ReadKey(int h, const char* section, const char* key, char* out, DWORD size) {
  // The length is passed by address, so a local copy keeps the caller's size unchanged. Any result
  // other than 1 counts as "not found", and callers then fall back to a default.
  DWORD len = size;
  return CONF_S_ReadString(h, section, key, out, &len) == 1;
}

// Values occupy a single line of the file, so a text with a CR or LF would spill into a line of
// its own and could be read as another key. Null gives false, which is why callers that can
// receive null test for it separately.
bool HasLineBreak(const char* text) { return text && strpbrk(text, "\r\n"); }

// A password as its enciphered byte text: a 40-byte block holding the text,
// enciphered in the credential layout and kept whole as 120 digits. Older
// files kept only the first 33 bytes (99 digits), which loses the end of a
// text of 32 bytes or more; they are still read.
int writePassword(int h, const char* section, const char* key, const char* plain) {
  // A null or overlong text is refused before anything is enciphered. The maximum length has to
  // stay within GEN_CONF_PASSWORD_BYTES, because the text is copied into a block of that size.
  if (!plain || strlen(plain) > GEN_CONF_MAX_PASSWORD_LENGTH) return 0;
  // Zero-filled so that the bytes behind the text are zero; no terminator is copied.
  char block[GEN_CONF_PASSWORD_BYTES] = {};
  memcpy(block, plain, strlen(plain));
  BYTE enciphered[CRYPTO_CREDENTIAL_SIZE] = {};
  if (!CRYPTO_S_EncryptBufferToBuffer(block, GEN_CONF_PASSWORD_BYTES, enciphered, GEN_CONF_PASSWORD_BYTES)) return 0;
  // Each byte becomes three digits, so 40 bytes give 120 digits, and one more character holds the
  // terminator.
  char digits[GEN_CONF_PASSWORD_DIGITS + 1];
  GEN_CONF_ConvertBinToAscii(enciphered, digits, GEN_CONF_PASSWORD_BYTES);
  return CONF_S_WriteString(h, section, key, digits);
}

// Whether a stored value has the length of an enciphered password.
bool IsPasswordText(const char* digits) {
  // Only the length is tested, not whether the characters are digits. ReadAllKeys treats a value
  // of any other length like a missing key and replaces it, so a plain password typed into the
  // file is not taken over.
  size_t n = strlen(digits);
  return n == GEN_CONF_PASSWORD_DIGITS || n == GEN_CONF_OLD_PASSWORD_DIGITS;
}

// The plain text of a 120-digit (or older 99-digit) value into field (width
// bytes); 1/0.
int readPassword(const char* digits, char* field, size_t width) {
  // The length selects the format: 120 digits stand for 40 bytes, and anything else is taken as
  // the older 99 digits for 33 bytes. The caller must therefore have passed the value through
  // IsPasswordText first.
  const DWORD bytes = strlen(digits) == GEN_CONF_PASSWORD_DIGITS ? GEN_CONF_PASSWORD_BYTES : GEN_CONF_OLD_PASSWORD_BYTES;
  // Zeroed because the older format fills only the first 33 bytes; the rest must not hold
  // leftovers from the stack.
  BYTE enciphered[CRYPTO_CREDENTIAL_SIZE] = {};
  GEN_CONF_ConvertAsciiToBin(digits, enciphered, bytes);
  BYTE plain[CRYPTO_CREDENTIAL_SIZE + 8] = {};
  // On failure the function returns before it touches the field, so the caller's setting keeps the
  // value it had.
  if (!CRYPTO_S_DecryptBufferToBuffer(enciphered, bytes, plain, GEN_CONF_PASSWORD_BYTES)) return 0;
  // The layout ends in eight 0x08 bytes that a text of more than 32 bytes
  // overwrites; a text that fills the layout has no terminator.
  size_t n = strnlen(reinterpret_cast<const char*>(plain), GEN_CONF_MAX_PASSWORD_LENGTH);
  while (n > 32 && plain[n - 1] == 0x08) --n;
  // The loop above stops at 32, so a 0x08 byte within the first 32 characters is kept as part of
  // the text. This buffer has one zeroed byte more than the longest text, which gives CopyText a
  // terminated string even when the decrypted text had none.
  char text[GEN_CONF_MAX_PASSWORD_LENGTH + 1] = {};
  memcpy(text, plain, n);
  CopyText(field, width, text);
  return 1;
}

// ---------------------------------------------------------------------------
// The keys in the order the reader handles them. Each missing key is written
// as the first line of its section, so a new file holds each section's keys
// in the reverse of this order and the sections in the order of their first key.

enum GEN_CONF_KIND_def {
  GEN_KIND_INT,        // "%d"
  GEN_KIND_BYTE,       // one byte, "%d"
  GEN_KIND_WORD,       // unsigned 16 bits, "%d"
  GEN_KIND_UINT,       // unsigned 32 bits, "%d"
  GEN_KIND_TEXT,       // a text field of the given width
  GEN_KIND_IP,         // dotted quad, network byte order; 0.0.0.0 written as an empty value
  GEN_KIND_PASSWORD,   // enciphered byte text
  GEN_KIND_DUMP_NAME,  // text; 99 characters end the reader
  GEN_KIND_VMDB,       // GEN_CONF_iVMDBNewVersion
  GEN_KIND_ACCOUNTS,   // the accounts policy of the users file (no key)
  GEN_KIND_SENDER,     // the default sender address (no key)
  GEN_KIND_RECIPIENTS  // the list "Recipients", never written back
};

// One step of the reader. Rows with a null section and key have no line in the file and are
// handled by kind alone. The kind must agree with the field's real type, because WriteBackText and
// StoreValue cast the field's address according to it; a wrong kind would read or overwrite
// neighbouring fields.
struct GEN_CONF_KEY_def {
  const char* pszSection;
  const char* pszKey;
  GEN_CONF_KIND_def eKind;
  // Byte offset inside the configuration structure; 0 in the accounts and VMDB rows, which do not
  // use it.
  size_t dwOffset;
  // Size of the field in bytes. Text, password and sender rows use it as the copy limit, while the
  // numeric kinds imply their own size.
  size_t dwWidth;
};

// Expands to two initializers, the offset and the size of the same field, so a row's width follows
// when the structure changes.
#define GEN_FIELD(f) offsetof(VOK_CONF_STATIC_CONFIGURATION_def, f), sizeof(VOK_CONF_STATIC_CONFIGURATION_def::f)

// A new setting needs a field, a row here and, unless zero is right, a line in
// GEN_CONF_CompiledInDefaults. Its setter must use the same section and key text, or the value it
// writes will not be read at the next start. Order matters too: the sender row stands before "SMTP
// Sender Name", so the computed sender is in place when that key is missing and is replaced when
// the key exists.
const GEN_CONF_KEY_def kKeys[] = {
    {kDebug, "Catch Exception Enabled", GEN_KIND_INT, GEN_FIELD(flCatchExceptionEnabled)},
    {kGeneral, "Hours From GMT", GEN_KIND_INT, GEN_FIELD(dwHoursFromGMT)},
    {kGeneral, "DM Size", GEN_KIND_INT, GEN_FIELD(dwDMSize)},
    {kGeneral, "Cifs Domain", GEN_KIND_TEXT, GEN_FIELD(szCifsDomain)},
    {kGeneral, "Directory Server", GEN_KIND_TEXT, GEN_FIELD(szDirectoryServer)},
    {kGeneral, "Directory Bind Account", GEN_KIND_TEXT, GEN_FIELD(szDirectoryBindAccount)},
    {kGeneral, "Directory Bind Password", GEN_KIND_PASSWORD, GEN_FIELD(szDirectoryBindPassword)},
    {nullptr, nullptr, GEN_KIND_ACCOUNTS, 0, 0},
    {kGeneral, "Periodic Check Reset Timeout", GEN_KIND_INT, GEN_FIELD(dwPeriodicCheckResetTimeout)},
    {kEventLog, "Event Log Enabled", GEN_KIND_INT, GEN_FIELD(flEventLogEnabled)},
    {kEventLog, "Event Log Trace Level", GEN_KIND_INT, GEN_FIELD(dwEventLogTraceLevel)},
    {"SNTP", "SNTP Host IP Address", GEN_KIND_IP, GEN_FIELD(dwSNTPHostIPAddress)},
    {"SNTP", "SNTP Host Port", GEN_KIND_WORD, GEN_FIELD(wSNTPHostPort)},
    {"File System", "Interactive Mode", GEN_KIND_INT, GEN_FIELD(flInteractiveMode)},
    {"File System", "Hierarchy Scan", GEN_KIND_INT, GEN_FIELD(flHierarchyScan)},
    {"File System", "Dump Partition", GEN_KIND_INT, GEN_FIELD(flDumpPartition)},
    {"File System", "Load Partition", GEN_KIND_INT, GEN_FIELD(flLoadPartition)},
    {"File System", "Dump MBR", GEN_KIND_INT, GEN_FIELD(flDumpMBR)},
    {"File System", "Load MBR", GEN_KIND_INT, GEN_FIELD(flLoadMBR)},
    {"File System", "Automatic Parse Tree", GEN_KIND_INT, GEN_FIELD(flAutomaticParseTree)},
    {"File System", "First Partition To Scan", GEN_KIND_INT, GEN_FIELD(dwFirstPartitionToScan)},
    {"File System", "Last Partition To Scan", GEN_KIND_INT, GEN_FIELD(dwLastPartitionToScan)},
    {"File System", "Dump File Name", GEN_KIND_DUMP_NAME, GEN_FIELD(szDumpFileName)},
    {"File System", "VMDB New Version", GEN_KIND_VMDB, 0, 0},
    {"Fibre Channel", "Use FC", GEN_KIND_INT, GEN_FIELD(flUseFC)},
    {kManager, "Alert repository percentage", GEN_KIND_INT, GEN_FIELD(dwAlertRepositoryPercentage)},
    {kManager, "Time In seconds before cleanup", GEN_KIND_INT, GEN_FIELD(dwTimeInSecondsBeforeCleanup)},
    {kManager, "Number of auto scheduling retries", GEN_KIND_INT, GEN_FIELD(dwAutoReschedulingNumber)},
    {kManager, "Time in seconds to reschedule", GEN_KIND_INT, GEN_FIELD(dwAutoReschedulingDelay)},
    {kManager, "Quiesce database", GEN_KIND_INT, GEN_FIELD(flQuiesceDatabase)},
    {kManager, "Purge Exchange logs", GEN_KIND_INT, GEN_FIELD(flPurgeExchangeLogs)},
    {kManager, "VSS Flush", GEN_KIND_INT, GEN_FIELD(flVSSFlush)},
    {kManager, "Linux Hadrel Quiesce", GEN_KIND_INT, GEN_FIELD(flLinuxHadrelQuiesce)},
    {kManager, "Application quiescing timeout", GEN_KIND_INT, GEN_FIELD(dwApplicationQuiescingTimeout)},
    {kManager, "Job activity timeout", GEN_KIND_INT, GEN_FIELD(dwJobActivityTimeout)},
    {kManager, "MaximumNumberOfParallelFulls", GEN_KIND_INT, GEN_FIELD(dwMaximumNumberOfParallelFulls)},
    {kManager, "DR Optimization Percentage", GEN_KIND_INT, GEN_FIELD(dwDROptimizationPercentage)},
    {kManager, "Use try catch envelop in catalog", GEN_KIND_INT, GEN_FIELD(flUseTryCatchEnvelopInCatalog)},
    {kManager, "Mini dump type", GEN_KIND_INT, GEN_FIELD(dwMiniDumpType)},
    {kManager, "Default policy scripts timeout", GEN_KIND_INT, GEN_FIELD(dwDefaultPolicyScriptsTimeout)},
    {kCustomerLog, "Customer Log Enable", GEN_KIND_BYTE, GEN_FIELD(flCustomerLogEnable)},
    {kCustomerLog, "Customer Log Trace Level", GEN_KIND_INT, GEN_FIELD(dwCustomerLogTraceLevel)},
    {kLongTerm, "Vault pwd", GEN_KIND_PASSWORD, GEN_FIELD(szVaultPassword)},
    {kLongTerm, "Share pwd", GEN_KIND_PASSWORD, GEN_FIELD(szSharePassword)},
    {kLongTerm, "Local pwd", GEN_KIND_PASSWORD, GEN_FIELD(szLocalPassword)},
    {kLongTerm, "Shell admin pwd", GEN_KIND_PASSWORD, GEN_FIELD(szShellAdminPassword)},
    {kLongTerm, "Refresh Rate", GEN_KIND_TEXT, GEN_FIELD(szRefreshRate)},
    {kLongTerm, "Share point", GEN_KIND_TEXT, GEN_FIELD(szSharePoint)},
    {kLongTerm, "Vault login file", GEN_KIND_TEXT, GEN_FIELD(szVaultLoginFile)},
    {kLongTerm, "Vault user", GEN_KIND_TEXT, GEN_FIELD(szVaultUser)},
    {kLongTerm, "Share user", GEN_KIND_TEXT, GEN_FIELD(szShareUser)},
    {kLongTerm, "Local user", GEN_KIND_TEXT, GEN_FIELD(szRepositoryUser)},
    {kLongTerm, "Vault login type", GEN_KIND_TEXT, GEN_FIELD(szVaultLoginType)},
    {kLongTerm, "Vault port", GEN_KIND_TEXT, GEN_FIELD(szVaultPort)},
    {kLongTerm, "Vault IP", GEN_KIND_TEXT, GEN_FIELD(szVaultIP)},
    {kLongTerm, "Access Type", GEN_KIND_TEXT, GEN_FIELD(szAccessType)},
    {kLongTerm, "Repository name", GEN_KIND_TEXT, GEN_FIELD(szRepositoryName)},
    {kLongTerm, "Timeout for LT scripts", GEN_KIND_INT, GEN_FIELD(dwLTScriptTimeOut)},
    {kLongTerm, "Vault safe list", GEN_KIND_TEXT, GEN_FIELD(szVaultSafeList)},
    {kLongTerm, "Use Vault Safe List", GEN_KIND_INT, GEN_FIELD(dwUseVaultSafeList)},
    {kAutoVerification, "AutoVerification checking interval", GEN_KIND_INT, GEN_FIELD(dwJobVerificationInterval)},
    {kDDLM, "Expiration(secs)", GEN_KIND_INT, GEN_FIELD(dwDDLMDefaultExpiration)},
    {kDDLM, "Alert(secs)", GEN_KIND_INT, GEN_FIELD(dwDDLMDefaultAlert)},
    {kDDLM, "Data Relocation(GB)", GEN_KIND_INT, GEN_FIELD(dwDDLMRelocateDataRate)},
    {kDDLM, "Scheduling(secs)", GEN_KIND_INT, GEN_FIELD(dwDDLMPollPeriod)},
    {kDDLM, "Failure Detection Polling(secs)", GEN_KIND_INT, GEN_FIELD(dwDDLMFailureDetectionPollPeriod)},
    {kRepository, "Repository Sanity failure time", GEN_KIND_UINT, GEN_FIELD(uiTimeSanityCheckFailed)},
    {kRepository, "Use Repository Share User", GEN_KIND_INT, GEN_FIELD(flUseRepositoryShareUser)},
    {kRepository, "PopUp Repository Share MsgBox", GEN_KIND_INT, GEN_FIELD(flPopUpRepositoryShareMsgBox)},
    {kSearch, "Search Database Location", GEN_KIND_TEXT, GEN_FIELD(szSearchDatabaseLocation)},
    {"VCM LUT Cache", "Size Of Cache", GEN_KIND_INT, GEN_FIELD(dwLUTCacheSize)},
    {kCDP, "Number of windows", GEN_KIND_INT, GEN_FIELD(dwNumberOfCDPWindows)},
    {"Cleanup", "Consolidation Pausing Repository Capacity Threshold", GEN_KIND_INT,
     GEN_FIELD(dwConsolidationPausingThreshold)},
    {"Cleanup", "Enable DAT Files Rename Optimization", GEN_KIND_INT, GEN_FIELD(flEnableDATFilesRenameOptimization)},
    {nullptr, nullptr, GEN_KIND_SENDER, GEN_FIELD(szSMTPSenderName)},
    {kHeartBeat, "SMTP Server Name", GEN_KIND_TEXT, GEN_FIELD(szSMTPServerName)},
    {kHeartBeat, "SMTP Sender Name", GEN_KIND_TEXT, GEN_FIELD(szSMTPSenderName)},
    {kHeartBeat, "Check Keep Alive Rate in Minutes", GEN_KIND_INT, GEN_FIELD(dwCheckKeepAliveRate)},
    {kHeartBeat, "Volume failures alert number", GEN_KIND_INT, GEN_FIELD(dwVolumeFailuresAlertNumber)},
    {kHeartBeat, "Uptime in seconds to wait before a valid heartbeat can be generated", GEN_KIND_INT,
     GEN_FIELD(dwHeartBeatUptimeWait)},
    {kHeartBeat, kRecipients, GEN_KIND_RECIPIENTS, GEN_FIELD(szRecipients)},
    {kHeartBeat, "Heart Beat paused", GEN_KIND_INT, GEN_FIELD(flHeartBeatPaused)},
    {kHeartBeat, "Down Time Send Mail Interval in Minutes", GEN_KIND_INT, GEN_FIELD(dwDownTimeSendMailInterval)},
    {kHeartBeat, "Max Restarts Allowed", GEN_KIND_INT, GEN_FIELD(dwMaxRestartsAllowed)},
    {kHeartBeat, "Restarts Time Frame", GEN_KIND_INT, GEN_FIELD(dwRestartsTimeFrame)},
    {"DR Management", "DR External Process Hang Time in Minutes", GEN_KIND_INT, GEN_FIELD(dwDRExternalProcessHangTime)},
    {"DR Management", "DR Removed Policy Retention Time in Days", GEN_KIND_INT,
     GEN_FIELD(dwDRRemovedPolicyRetentionTime)},
    {kReporting, "Reporting IP Address", GEN_KIND_TEXT, GEN_FIELD(szReportingIPAddress)},
    {kReporting, "Reporting Port", GEN_KIND_TEXT, GEN_FIELD(szReportingPort)},
    {"Performance Tuning", "Number of repository IO threads", GEN_KIND_INT, GEN_FIELD(dwNumberOfRepositoryIOThreads)},
    {"Performance Tuning", "Trace repository IO operations", GEN_KIND_INT, GEN_FIELD(flTraceRepositoryIOOperations)},
};

#undef GEN_FIELD

// Gives the field's address in the live settings. It has no meaning for rows without a field:
// their offset of 0 would point at the start of the structure.
char* FieldOf(const GEN_CONF_KEY_def& k) { return reinterpret_cast<char*>(&Cfg()) + k.dwOffset; }

// The text a key is written back as: the field's current value.
std::string WriteBackText(const GEN_CONF_KEY_def& k) {
  // Used for a key the file lacks, when the field still holds its default or, for the sender name,
  // the address computed one row earlier. The 32 bytes cover the longest number and a full dotted
  // quad of 15 characters.
  char text[32];
  const char* f = FieldOf(k);
  switch (k.eKind) {
    case GEN_KIND_INT: snprintf(text, sizeof text, "%d", *reinterpret_cast<const INT*>(f)); return text;
    case GEN_KIND_BYTE: snprintf(text, sizeof text, "%d", *reinterpret_cast<const BYTE*>(f)); return text;
    case GEN_KIND_WORD: snprintf(text, sizeof text, "%d", *reinterpret_cast<const WORD*>(f)); return text;
    case GEN_KIND_UINT:
      // Values from 2147483648 up are written as negative numbers: 3000000000 becomes -1294967296.
      // When that number is read back, the cast to DWORD in StoreValue restores 3000000000.
      snprintf(text, sizeof text, "%d", static_cast<INT>(*reinterpret_cast<const DWORD*>(f)));
      return text;
    case GEN_KIND_IP: {
      // The address is stored in network byte order, so its bytes in memory are already the parts
      // of the dotted quad from left to right, on any machine.
      const BYTE* b = reinterpret_cast<const BYTE*>(f);
      snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
      return strcmp(text, "0.0.0.0") == 0 ? std::string() : std::string(text);
    }
    case GEN_KIND_VMDB: snprintf(text, sizeof text, "%d", GEN_CONF_iVMDBNewVersion); return text;
    // Covers the plain texts and the dump file name. strnlen keeps the copy inside the field even
    // if it had no terminator. Passwords do not come this way, as ReadAllKeys writes them
    // enciphered.
    default: return std::string(f, strnlen(f, k.dwWidth));
  }
}

// Converts a value found in the file and stores it in the live settings. Numbers are taken without
// a range check, apart from the VMDB version, and texts are cut to the field.
void StoreValue(const GEN_CONF_KEY_def& k, const char* value) {
  char* f = FieldOf(k);
  switch (k.eKind) {
    case GEN_KIND_INT: *reinterpret_cast<INT*>(f) = ml_atoi(value); break;
    // The cast keeps the low eight bits, so 256 would be stored as 0.
    case GEN_KIND_BYTE: *reinterpret_cast<BYTE*>(f) = static_cast<BYTE>(ml_atoi(value)); break;
    // The cast keeps the low 16 bits, so 65659 would be stored as 123.
    case GEN_KIND_WORD: *reinterpret_cast<WORD*>(f) = static_cast<WORD>(ml_atoi(value)); break;
    case GEN_KIND_UINT: *reinterpret_cast<DWORD*>(f) = static_cast<DWORD>(ml_atoi(value)); break;
    case GEN_KIND_IP: {
      // inet_addr already returns network byte order, which is how the field is kept and what
      // WriteBackText expects.
      DWORD a = inet_addr(value);
      memcpy(f, &a, sizeof a);
      break;
    }
    case GEN_KIND_VMDB: {
      INT v = ml_atoi(value);
      // Accepts only 11 up to one below the present value. If the present version is 20, a 15 in
      // the file lowers it to 15, while 25, 20 and 10 leave it at 20.
      if (10 < v && v < GEN_CONF_iVMDBNewVersion) GEN_CONF_iVMDBNewVersion = v;
      break;
    }
    default: CopyText(f, k.dwWidth, value); break;
  }
}

// Synchronizes three settings with the users file: a stored value goes into the live field, and a
// value not yet stored is filled in there with the default. Each array row pairs the getter, the
// setter, the live field and the default of one setting.
void ReadAccountsPolicy() {
  struct {
    int (*get)(void);
    int (*set)(int);
    INT* field;
    INT def;
  } policy[] = {
      {USER_S_GetAccountsPolicyRetries, USER_S_SetAccountsPolicyRetries, &Cfg().dwAccountsPolicyRetries,
       VOK_CONF_sStaticConfigurationStoreDefaults.dwAccountsPolicyRetries},
      {USER_S_GetAccountsPolicyLockPeriod, USER_S_SetAccountsPolicyLockPeriod, &Cfg().dwAccountsPolicyLockPeriod,
       VOK_CONF_sStaticConfigurationStoreDefaults.dwAccountsPolicyLockPeriod},
      {USER_S_GetAccountsPolicyExpirePeriod, USER_S_SetAccountsPolicyExpirePeriod,
       &Cfg().dwAccountsPolicyExpirePeriod, VOK_CONF_sStaticConfigurationStoreDefaults.dwAccountsPolicyExpirePeriod},
  };
  for (auto& p : policy) {
    // -2 means that no value is available, either because the getter says so or because it is not
    // linked in. Any other result, other negative numbers included, is taken as the setting.
    int v = p.get ? p.get() : -2;
    if (v == -2) {
      // The field is not assigned here because GEN_CONF_S_GetAllParams has already reset it to
      // this same default.
      if (p.set) p.set(p.def);
    } else {
      *p.field = v;
    }
  }
}

// Fills the recipient slots from the file's list in order and stops when the list ends or the
// slots are full; further entries stay in the file but are not loaded. An absent list leaves the
// placeholder in the first slot.
void ReadRecipients(int h) {
  char entry[sizeof Cfg().szRecipients[0]];
  DWORD len = sizeof entry;
  int n = 0;
  for (int32_t c = CONF_S_ReadFirstInList(h, kHeartBeat, kRecipients, entry, &len); c && n < GEN_CONF_RECIPIENTS;
       c = CONF_S_ReadNextInList(h, c, entry, &len)) {
    CopyText(Cfg().szRecipients[n++], sizeof Cfg().szRecipients[0], entry);
    // The length goes in as the buffer size and may come back changed, so it is set again before
    // the next entry is read. Otherwise a short entry could limit the one after it.
    len = sizeof entry;
  }
}

// The directory server of the directory groups: a host name or address, or
// a URI ("ldaps://..."); empty leaves the domain controller's address.
void ApplyDirectorySettings() {
  const VOK_CONF_STATIC_CONFIGURATION_def& c = Cfg();
  std::string server = c.szDirectoryServer;
  while (!server.empty() && server.back() == ' ') server.pop_back();
  while (!server.empty() && server.front() == ' ') server.erase(0, 1);
  if (!server.empty() && server.find("://") == std::string::npos) server = "ldap://" + server;
  LDAP_S_SetServer(server.c_str(), c.szDirectoryBindAccount, c.szDirectoryBindPassword);
}

// Copies the log settings to the globals of the two logs. GEN_CONF_S_GetAllParams calls it on its
// failure paths as well, so logging runs with the defaults when the file is not usable. Any
// nonzero enable value becomes 1.
void ApplyTraceSettings() {
  EVENT_LOG_iTraceLevel = Cfg().dwEventLogTraceLevel;
  EVENT_LOG_flEnabled = Cfg().flEventLogEnabled ? 1 : 0;
  CLOG_flEnabled = Cfg().flCustomerLogEnable ? 1 : 0;
}

// Reads every key of the table; 0 only for the 99-character dump file name.
int ReadAllKeys(int h) {
  // A single line buffer serves all rows, so a value has to be stored or checked before the next
  // row is read.
  char value[CONF_LINE_BUFFER_SIZE];
  for (const GEN_CONF_KEY_def& k : kKeys) {
    switch (k.eKind) {
      // These three kinds have no single key to look up, so they are dealt with before the general
      // read and write-back steps.
      case GEN_KIND_ACCOUNTS: ReadAccountsPolicy(); continue;
      case GEN_KIND_SENDER: HEART_BEAT_S_GetDefaultSender(FieldOf(k), static_cast<DWORD>(k.dwWidth)); continue;
      case GEN_KIND_RECIPIENTS:
        if (h != -1) ReadRecipients(h);
        continue;
      default: break;
    }
    if (h == -1) continue;
    if (k.eKind == GEN_KIND_PASSWORD) {
      // A missing key, a wrong length and a failed decryption are treated alike: a default
      // password is enciphered and written in its place. In these cases the field keeps the value
      // from GEN_CONF_CompiledInDefaults, since readPassword assigns it only on success.
      if (!ReadKey(h, k.pszSection, k.pszKey, value, GEN_CONF_READ_BUFFER_SIZE) ||
          !IsPasswordText(value) || !readPassword(value, FieldOf(k), k.dwWidth)) {
        // The directory's bind password is empty by default; the long-term
        // passwords start as the vault's default.
        const bool directory = k.dwOffset == offsetof(VOK_CONF_STATIC_CONFIGURATION_def, szDirectoryBindPassword);
        if (!writePassword(h, k.pszSection, k.pszKey,
                           directory ? "" : VOK_CONF_sStaticConfigurationStoreDefaults.szVaultPassword))
          PrintToTrace("GEN_CONF_S_SetAndWrite2FileLTParams: Sorry, can't write %s title %s.\n", Path(), k.pszSection);
      }
      continue;
    }
    if (ReadKey(h, k.pszSection, k.pszKey, value, sizeof value)) {
      if (k.eKind == GEN_KIND_DUMP_NAME && strlen(value) == sizeof Cfg().szDumpFileName - 1) {
        PrintToTrace("GEN_CONF_S_GetAllParams: Too long (%d)dump file name\n,(%s)\n", static_cast<int>(strlen(value) + 1),
                     value);
        // Ends the whole pass: later rows are neither read nor written back and keep their
        // defaults. The caller still closes the file, and then reports failure.
        return 0;
      }
      StoreValue(k, value);
      continue;
    }
    // The key was not found, so the file is completed with the current value and the next start
    // finds it there. A failed write is only traced, because the setting in memory is already
    // usable.
    std::string text = WriteBackText(k);
    if (!CONF_S_WriteString(h, k.pszSection, k.pszKey, text.c_str()))
      PrintToTrace("GEN_CONF_S_GetAllParams: Sorry, can't write %s title %s.\n", Path(), k.pszSection);
  }
  return 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Reading the file

int GEN_CONF_S_GetAllParams(void) {
  // Runs the full start-up read and returns 1 when the settings are loaded. It returns 0 if the
  // file fails the check before use, if it cannot be opened, or if ReadAllKeys stops early; the
  // trace settings are applied in each of these cases, but the directory settings are not.
  FileLock lock;
  // Both copies are reset first, so a repeated read starts from the defaults and not from the
  // values of the previous one.
  VOK_CONF_sStaticConfigurationStoreDefaults = GEN_CONF_CompiledInDefaults();
  VOK_CONF_sStaticConfiguration = VOK_CONF_sStaticConfigurationStoreDefaults;
  // Needed on a repeated read: StoreValue accepts only lower versions, so without the reset a
  // version lowered earlier could not go up again.
  GEN_CONF_iVMDBNewVersion = GEN_CONF_VMDB_NEW_VERSION;
  // Checked before the reader writes missing keys back and signs the file: a
  // damaged file is moved aside first (the reconciliation restores a copy).
  if (!MGR_S_CheckSignedFileBeforeUse(Path())) {
    ApplyTraceSettings();
    return 0;
  }
  // The users file is signed below unless it is damaged as found now (one
  // the reader creates is signed).
  const bool signUsers = !szUSERUsers_Enc[0] || MGR_S_MaySignAtStartUp(szUSERUsers_Enc);
  int h = OpenFile();
  if (h == -1) {
    // A file that is there but cannot be used (a folder, beyond 2 GB,
    // unreadable) stops the start: its settings are not replaced by defaults.
    PrintToTrace("GEN_CONF_S_GetAllParams: Can't open general configuration file %s.\n", Path());
    EVENT_LOG_TRACE(18, GENERAL, "GEN_CONF_S_GetAllParams: the general configuration file %s cannot be used\n", Path());
    ApplyTraceSettings();
    return 0;
  }
  int r = ReadAllKeys(h);
  // Closing comes before Refresh, so the manager sees the file with the keys that were just
  // written back.
  CONF_S_CloseFile(h);
  ApplyTraceSettings();
  // An early stop leaves without Refresh, so a file that was only partly processed is not passed
  // to the manager.
  if (!r) return 0;
  ApplyDirectorySettings();
  Refresh();
  // The users file is protected the same way: it must not reach the
  // start-up reconciliation unsigned.
  if (szUSERUsers_Enc[0] && ml_GetFileAttributes(szUSERUsers_Enc) != INVALID_FILE_ATTRIBUTES && signUsers)
    MGR_S_RedundantConfigurationFile(szUSERUsers_Enc, 1);
  return 1;
}

// Reads any number by section and key, outside the table and the live structure. A missing key is
// created with iDefault, so the default a caller passes on the first call is the value that later
// calls find in the file. If the file does not open, iDefault is returned and nothing is stored.
INT GEN_CONF_S_Get_DWORD_ValueFromConfFile(const char* pszTitle, const char* pszSubject, INT iDefault) {
  FileLock lock;
  int h = OpenFile();
  if (h == -1) {
    PrintToTrace("GEN_CONF_S_Get_DWORD_ValueFromConfFile: Can't open general configuration file %s.\n", Path());
    return iDefault;
  }
  char value[CONF_LINE_BUFFER_SIZE];
  if (ReadKey(h, pszTitle, pszSubject, value, sizeof value)) {
    // The value has been copied into the local buffer, so it is still valid after the close.
    CONF_S_CloseFile(h);
    return ml_atoi(value);
  }
  int written = WriteInt(h, pszTitle, pszSubject, iDefault);
  if (!written)
    PrintToTrace("GEN_CONF_S_Get_DWORD_ValueFromConfFile:can't write %s title %s subject %s.\n", Path(),
                 pszTitle ? pszTitle : "", pszSubject ? pszSubject : "");
  CONF_S_CloseFile(h);
  // Only a changed file needs to be passed on; the branch that finds the key returns without this
  // step.
  if (written) Refresh();
  return iDefault;
}

// ---------------------------------------------------------------------------
// Getters

INT GEN_CONF_S_GetRepositoryAlertPercentage(void) { return Cfg().dwAlertRepositoryPercentage; }
// This getter and the ones below it return the field as it is now in memory, without opening the
// file.
INT GEN_CONF_S_GetTimeInSecondsBeforeRetention(void) { return Cfg().dwTimeInSecondsBeforeCleanup; }
INT GEN_CONF_S_GetAutoReschedulingNumber(void) { return Cfg().dwAutoReschedulingNumber; }
INT GEN_CONF_S_GetAutoReschedulingDelay(void) { return Cfg().dwAutoReschedulingDelay; }
INT GEN_CONF_S_GetQuiescingParameter(void) { return Cfg().flQuiesceDatabase; }
INT GEN_CONF_S_GetPurgeExchangeLogsParameter(void) { return Cfg().flPurgeExchangeLogs; }
INT GEN_CONF_S_GetVSSFlushParameter(void) { return Cfg().flVSSFlush; }
INT GEN_CONF_S_GetLinuxHadrelQuiesceParameter(void) { return Cfg().flLinuxHadrelQuiesce; }
// Returns the live buffer itself, not a copy. The caller must not free it, and its content changes
// with the next setter call or full read; the same holds for GEN_CONF_S_GetCifsDomain.
char* GEN_CONF_S_GetSearchDatabaseLocation(void) { return Cfg().szSearchDatabaseLocation; }
char* GEN_CONF_S_GetCifsDomain(void) { return Cfg().szCifsDomain; }

// The type numbers match GEN_CONF_S_SetAndWrite2FileAccountsPolicyParam: 0 for retries, 1 for the
// lock period, 2 for the expiry period. Any other type gives -1.
INT GEN_CONF_S_GetAccountsPolicyParam(int iType) {
  switch (iType) {
    case 0: return Cfg().dwAccountsPolicyRetries;
    case 1: return Cfg().dwAccountsPolicyLockPeriod;
    case 2: return Cfg().dwAccountsPolicyExpirePeriod;
    default: return -1;
  }
}

INT GEN_CONF_S_GetCatchExceptionFlag(void) { return Cfg().flCatchExceptionEnabled; }
INT GEN_CONF_S_GetQuiesceTimeout(void) { return Cfg().dwApplicationQuiescingTimeout; }
INT GEN_CONF_S_GetJobActivityTimeout(void) { return Cfg().dwJobActivityTimeout; }
INT GEN_CONF_S_GetMaximumParallelFulls(void) { return Cfg().dwMaximumNumberOfParallelFulls; }
// Takes the value from the defaults copy, so the result stays the same after the setting has been
// changed.
INT GEN_CONF_S_GetMaximumParallelFullsDefault(void) {
  return VOK_CONF_sStaticConfigurationStoreDefaults.dwMaximumNumberOfParallelFulls;
}
INT GEN_CONF_S_GetDROptimizationPercentage(void) { return Cfg().dwDROptimizationPercentage; }
INT GEN_CONF_S_GetDROptimizationPercentageDefault(void) {
  return VOK_CONF_sStaticConfigurationStoreDefaults.dwDROptimizationPercentage;
}
INT GEN_CONF_S_GetDDLMDefaultExpiration(void) { return Cfg().dwDDLMDefaultExpiration; }
INT GEN_CONF_S_GetDDLMDefaultAlert(void) { return Cfg().dwDDLMDefaultAlert; }
INT GEN_CONF_S_GetDDLMRelocateDataRate(void) { return Cfg().dwDDLMRelocateDataRate; }
INT GEN_CONF_S_GetDDLMPollPeriod(void) { return Cfg().dwDDLMPollPeriod; }
INT GEN_CONF_S_GetDDLMFailureDetectionPollPeriod(void) { return Cfg().dwDDLMFailureDetectionPollPeriod; }
DWORD GEN_CONF_S_GetTimeRepositorySanityFailed(void) { return Cfg().uiTimeSanityCheckFailed; }
INT GEN_CONF_S_GetUseRepositoryShareUser(void) { return Cfg().flUseRepositoryShareUser; }
INT GEN_CONF_S_GetPopUpRepositoryShareMbox(void) { return Cfg().flPopUpRepositoryShareMsgBox; }
INT GEN_CONF_S_GetJobVerificationInterval(void) { return Cfg().dwJobVerificationInterval; }
INT GEN_CONF_S_GetDefaultPolicyScriptsTimeoutInSeconds(void) { return Cfg().dwDefaultPolicyScriptsTimeout; }
INT GEN_CONF_S_GetNumberOfCDPWindows(void) { return Cfg().dwNumberOfCDPWindows; }

// Builds "server|recipients|rate|failures|paused" with the recipients separated by semicolons. For
// the server "mail", the recipients "a" and "b" and the default numbers the result is
// "mail|a;b|30|3|0". Returns 0 only for a null or zero-sized buffer.
int GEN_CONF_S_GetHeartBeatParams(char* pszBuffer, DWORD dwSize) {
  if (!pszBuffer || !dwSize) return 0;
  std::string text = Cfg().szSMTPServerName[0] ? Cfg().szSMTPServerName : "undefined";
  text += '|';
  bool any = false;
  // The first empty slot ends the list, so the slots have to be filled without gaps, as
  // ReadRecipients and the heart-beat setter do from index 0.
  for (int i = 0; i < GEN_CONF_RECIPIENTS && Cfg().szRecipients[i][0]; ++i) {
    text += Cfg().szRecipients[i];
    text += ';';
    any = true;
  }
  // Each recipient was followed by a semicolon, so the last one is removed; with no recipients the
  // last character is the bar, which must stay.
  if (any) text.pop_back();
  // Three numbers of up to 11 characters, three bars and the terminator come to 37 bytes at most.
  char tail[48];
  snprintf(tail, sizeof tail, "|%d|%d|%d", Cfg().dwCheckKeepAliveRate, Cfg().dwVolumeFailuresAlertNumber,
           Cfg().flHeartBeatPaused);
  text += tail;
  // A result longer than the buffer is cut to dwSize - 1 characters, and the return value is still
  // 1.
  CopyText(pszBuffer, dwSize, text.c_str());
  return 1;
}

// Returns the number of characters placed in the buffer rather than a plain success flag; 0 also
// stands for a null or zero-sized buffer.
int GEN_CONF_S_GetReportingSettings(char* pszBuffer, DWORD dwSize) {
  if (!pszBuffer || !dwSize) return 0;
  int n = snprintf(pszBuffer, dwSize, "%s|%s", Cfg().szReportingIPAddress, Cfg().szReportingPort);
  // snprintf returns the length the full text would have needed, so the result is limited to what
  // fits: a 14-character text in a 10-byte buffer gives 9.
  return n < 0 ? 0 : static_cast<int>(std::min<DWORD>(static_cast<DWORD>(n), dwSize - 1));
}

// ---------------------------------------------------------------------------
// Setters

namespace {

// Opens the file for the setter called name, under the caller's FileLock;
// -1, traced, when it does not open.
int OpenForSetter(const char* name) {
  int h = OpenFile();
  if (h == -1) PrintToTrace("%s:Can't open general configuration file %s.\n", name, Path());
  return h;
}

// Opens the file, runs write(h) and closes the file; 1 with the file made
// redundant, or 0 when it does not open or write fails (traced).
template <class Write>
int WriteSection(const char* name, const char* section, Write write) {
  // Held until the function returns, so the write, the close and Refresh are one unit for other
  // writers.
  FileLock lock;
  int h = OpenForSetter(name);
  if (h == -1) return 0;
  if (!write(h)) {
    PrintToTrace("%s: can't write %s title %s.\n", name, Path(), section);
    // The handle has to be released after a failed write too. Refresh is skipped on this path.
    CONF_S_CloseFile(h);
    return 0;
  }
  // The close writes the changes.
  if (CONF_S_CloseFile(h) != 1) {
    // With a failed close the new values have not reached the file, so the setter reports failure
    // even though each write call succeeded.
    PrintToTrace("%s: can't write %s title %s.\n", name, Path(), section);
    return 0;
  }
  Refresh();
  return 1;
}

// Sets the field, then writes it under its key; the field keeps the new
// value when the file cannot be written.
int SetAndWriteInt(const char* name, INT* field, INT value, const char* section, const char* key) {
  *field = value;
  // The lambda captures by reference, which is fine because WriteSection calls it before returning
  // and does not keep it.
  return WriteSection(name, section, [&](int h) { return WriteInt(h, section, key, value); });
}

int SetAndWriteText(const char* name, char* field, size_t width, const char* text, const char* section,
                    const char* key) {
  // Null and multi-line texts are refused before the field or the file is touched, so the old
  // setting stays in force.
  if (!text || HasLineBreak(text)) {
    PrintToTrace("%s: refused a text with a line break.\n", name);
    return 0;
  }
  // Clears the whole field first, so no end of a longer previous text is left behind the new
  // terminator.
  memset(field, 0, width);
  CopyText(field, width, text);
  // The file receives the full text, while the field holds at most width - 1 characters of it. The
  // next start cuts the value in the same way, through StoreValue.
  return WriteSection(name, section, [&](int h) { return CONF_S_WriteString(h, section, key, text); });
}

// The repository keys that are written only when they change; a failed
// write is traced and the field still takes the value.
template <class T>
int SetRepositoryKey(const char* name, T* field, T value, const char* key, const char* writeFailure) {
  // Differs from WriteSection in its result: 0 means only that the file did not open, and in that
  // case the field is unchanged. The template serves both the DWORD failure time and the INT
  // flags; both are written as signed numbers.
  FileLock lock;
  int h = OpenForSetter(name);
  if (h == -1) return 0;
  if (!WriteInt(h, kRepository, key, static_cast<INT>(value))) PrintToTrace(writeFailure, Path());
  *field = value;
  CONF_S_CloseFile(h);
  Refresh();
  return 1;
}

}  // namespace

// Generates a setter whose own name, through #op, also becomes the name in its trace messages. The
// value is passed on as given, with no range check, so limits are up to the caller.
#define GEN_CONF_PLAIN_SETTER(op, field, section, key) \
  int op(INT iValue) { return SetAndWriteInt(#op, &Cfg().field, iValue, section, key); }

GEN_CONF_PLAIN_SETTER(GEN_CONF_S_SetAndWrite2FileRepositoryAlertPercentage, dwAlertRepositoryPercentage, kManager,
                      "Alert repository percentage")
GEN_CONF_PLAIN_SETTER(GEN_CONF_S_SetAndWrite2FileTimeInSecondsBeforeRetention, dwTimeInSecondsBeforeCleanup, kManager,
                      "Time In seconds before cleanup")
GEN_CONF_PLAIN_SETTER(GEN_CONF_S_SetAndWrite2FileAutoReschedulingNumber, dwAutoReschedulingNumber, kManager,
                      "Number of auto scheduling retries")
GEN_CONF_PLAIN_SETTER(GEN_CONF_S_SetAndWrite2FileAutoReschedulingDelay, dwAutoReschedulingDelay, kManager,
                      "Time in seconds to reschedule")
GEN_CONF_PLAIN_SETTER(GEN_CONF_S_SetAndWrite2FileQuiescingParameter, flQuiesceDatabase, kManager, "Quiesce database")
GEN_CONF_PLAIN_SETTER(GEN_CONF_S_SetAndWrite2FilePurgeExchangeLogsParameter, flPurgeExchangeLogs, kManager,
                      "Purge Exchange logs")
GEN_CONF_PLAIN_SETTER(GEN_CONF_S_SetAndWrite2FileVSSFlushParameter, flVSSFlush, kManager, "VSS Flush")
GEN_CONF_PLAIN_SETTER(GEN_CONF_S_SetAndWrite2FileLinuxHadrelQuiesceParameter, flLinuxHadrelQuiesce, kManager,
                      "Linux Hadrel Quiesce")
GEN_CONF_PLAIN_SETTER(GEN_CONF_S_SetAndWrite2FileQuiesceTimeout, dwApplicationQuiescingTimeout, kManager,
                      "Application quiescing timeout")
GEN_CONF_PLAIN_SETTER(GEN_CONF_S_SetAndWrite2FileJobActivityTimeout, dwJobActivityTimeout, kManager,
                      "Job activity timeout")
GEN_CONF_PLAIN_SETTER(GEN_CONF_S_SetAndWrite2FileMaximumParallelFulls, dwMaximumNumberOfParallelFulls, kManager,
                      "MaximumNumberOfParallelFulls")
GEN_CONF_PLAIN_SETTER(GEN_CONF_S_SetAndWrite2FileDROptimizationPercentage, dwDROptimizationPercentage, kManager,
                      "DR Optimization Percentage")
GEN_CONF_PLAIN_SETTER(GEN_CONF_S_SetAndWrite2FileJobVerificationInterval, dwJobVerificationInterval,
                      kAutoVerification, "AutoVerification checking interval")
GEN_CONF_PLAIN_SETTER(GEN_CONF_S_SetAndWrite2FileNumberOfCDPWindows, dwNumberOfCDPWindows, kCDP, "Number of windows")
GEN_CONF_PLAIN_SETTER(GEN_CONF_S_SetAndWrite2FileHeartBeatPauseState, flHeartBeatPaused, kHeartBeat,
                      "Heart Beat paused")

#undef GEN_CONF_PLAIN_SETTER

int GEN_CONF_S_SetAndWriteSearchDatabaseLocation(const char* pszText) {
  return SetAndWriteText("GEN_CONF_S_SetAndWriteSearchDatabaseLocation", Cfg().szSearchDatabaseLocation,
                         sizeof Cfg().szSearchDatabaseLocation, pszText, kSearch, "Search Database Location");
}

int GEN_CONF_S_SetAndWrite2FileCifsDomain(const char* pszText) {
  return SetAndWriteText("GEN_CONF_S_SetAndWrite2FileCifsDomain", Cfg().szCifsDomain, sizeof Cfg().szCifsDomain,
                         pszText, kGeneral, "Cifs Domain");
}

int GEN_CONF_S_SetTimeRepositorySanityFailed(DWORD dwTime) {
  DWORD current = Cfg().uiTimeSanityCheckFailed;
  // Only a change between zero and nonzero is stored, so the time of the first failure survives
  // later ones. From 0, a call with 1000 is written; a following 2000 returns 1 and leaves 1000; a
  // call with 0 clears it, and the next time is accepted again.
  if (dwTime == current || (current != 0 && dwTime != 0)) return 1;
  return SetRepositoryKey(
      "GEN_CONF_S_SetTimeRepositorySanityFailed", &Cfg().uiTimeSanityCheckFailed, dwTime,
      "Repository Sanity failure time",
      "GEN_CONF_S_SetTimeRepositorySanityFailed: Sorry, can't write uiTimeSanityCheckFailed title %s.\n");
}

int GEN_CONF_S_SetUseRepositoryShareUser(INT iFlag) {
  // An unchanged flag counts as success and avoids opening, rewriting and copying the file.
  if (iFlag == Cfg().flUseRepositoryShareUser) return 1;
  return SetRepositoryKey("GEN_CONF_S_SetUseRepositoryShareUser", &Cfg().flUseRepositoryShareUser, iFlag,
                          "Use Repository Share User",
                          "GEN_CONF_S_SetUseRepositoryShareUser: Sorry, can't write flUseRepositoryShareUser title %s.\n");
}

int GEN_CONF_S_SetPopUpRepositoryShareMbox(INT iFlag) {
  if (iFlag == Cfg().flPopUpRepositoryShareMsgBox) return 1;
  return SetRepositoryKey(
      "GEN_CONF_S_SetPopUpRepositoryShareMbox", &Cfg().flPopUpRepositoryShareMsgBox, iFlag,
      "PopUp Repository Share MsgBox",
      "GEN_CONF_S_SetPopUpRepositoryShareMbox: Sorry, can't write flPopUpRepositoryShareMsgBox title %s.\n");
}

// Stricter than the other setters: the write, the close and the manager's step must all succeed
// before the live flag changes. A failure does not stop the later steps, so the file is closed in
// every case and each problem gets its own trace line.
int GEN_CONF_S_SetCatchExceptionFlag(INT iFlag) {
  FileLock lock;
  int h = OpenForSetter("GEN_CONF_S_SetCatchExceptionFlag");
  if (h == -1) return 0;
  int r = 1;
  if (!WriteInt(h, kDebug, "Catch Exception Enabled", iFlag)) {
    PrintToTrace("GEN_CONF_S_SetCatchExceptionFlag:can't write %s title %s.\n", Path(), kDebug);
    r = 0;
  }
  if (CONF_S_CloseFile(h) != 1) {
    PrintToTrace("GEN_CONF_S_SetCatchExceptionFlag:CONF_S_CloseFile for file %s FAILED.\n", Path());
    r = 0;
  }
  if (!MGR_S_RedundantConfigurationFile(Path(), 1)) {
    PrintToTrace("GEN_CONF_S_SetCatchExceptionFlag:MGR_S_RedundantConfigurationFile for file %s FAILED.\n", Path());
    r = 0;
  }
  // Assigned last, so after a failure the running server keeps the old flag.
  if (r) Cfg().flCatchExceptionEnabled = iFlag;
  return r;
}

int GEN_CONF_S_SetAndWrite2FileTraceLevel(int iSelector, INT iLevel, INT iEnable) {
  // The flag the server uses now is the flag it reads after a restart.
  INT enable = iEnable ? 1 : 0;
  // Any nonzero selector means the customer log, and zero means the event log.
  const char* section = iSelector ? kCustomerLog : kEventLog;
  return WriteSection("GEN_CONF_S_SetAndWrite2FileTraceLevel", section, [&](int h) {
    bool ok;
    if (iSelector) {
      // The fields and log globals change inside the callback, that is, under the lock and only
      // after the file has opened; if it does not open, logging goes on as before.
      Cfg().flCustomerLogEnable = static_cast<BYTE>(enable);
      CLOG_flEnabled = static_cast<DWORD>(enable);
      ok = WriteInt(h, section, "Customer Log Enable", enable);
      // The level is taken over only when the enable key was written. After a failure there, the
      // new enable flag is in force with the old level.
      if (ok) {
        Cfg().dwCustomerLogTraceLevel = iLevel;
        ok = WriteInt(h, section, "Customer Log Trace Level", iLevel);
      }
    } else {
      Cfg().flEventLogEnabled = enable;
      EVENT_LOG_flEnabled = static_cast<DWORD>(enable);
      ok = WriteInt(h, section, "Event Log Enabled", enable);
      if (ok) {
        Cfg().dwEventLogTraceLevel = iLevel;
        // The event log's level has a live global that is updated here, so the new level applies
        // without a restart. For the customer log only the field and the key are changed.
        EVENT_LOG_iTraceLevel = iLevel;
        ok = WriteInt(h, section, "Event Log Trace Level", iLevel);
      }
    }
    return ok;
  });
}

// The value comes first and the type second. The policy has no key in the general configuration
// file: the setting goes to the users module, whose result is returned. If that module's function
// is not linked in, the live field still changes but the result is 0.
int GEN_CONF_S_SetAndWrite2FileAccountsPolicyParam(INT iValue, int iType) {
  int r;
  switch (iType) {
    case 0:
      Cfg().dwAccountsPolicyRetries = iValue;
      r = USER_S_SetAccountsPolicyRetries ? USER_S_SetAccountsPolicyRetries(iValue) : 0;
      break;
    case 1:
      Cfg().dwAccountsPolicyLockPeriod = iValue;
      r = USER_S_SetAccountsPolicyLockPeriod ? USER_S_SetAccountsPolicyLockPeriod(iValue) : 0;
      break;
    case 2:
      Cfg().dwAccountsPolicyExpirePeriod = iValue;
      r = USER_S_SetAccountsPolicyExpirePeriod ? USER_S_SetAccountsPolicyExpirePeriod(iValue) : 0;
      break;
    // An unknown type leaves before any field has changed.
    default: return 0;
  }
  Refresh();
  return r;
}

// A null pointer leaves that setting and its key as they are, so a caller can change any subset of
// the five values.
int GEN_CONF_S_SetAndWrite2FileDDLMInfo(const INT* piExpiration, const INT* piAlert, const INT* piRelocation,
                                        const INT* piScheduling, const INT* piFailureDetection) {
  FileLock lock;
  int h = OpenForSetter("GEN_CONF_S_SetAndWrite2FileDDLMParameters");
  if (h == -1) return 0;
  // Ties each argument to its field and key so that one loop handles them all; the key texts have
  // to match the DDLM rows of kKeys.
  struct {
    const INT* value;
    INT* field;
    const char* key;
  } items[] = {
      {piExpiration, &Cfg().dwDDLMDefaultExpiration, "Expiration(secs)"},
      {piAlert, &Cfg().dwDDLMDefaultAlert, "Alert(secs)"},
      {piRelocation, &Cfg().dwDDLMRelocateDataRate, "Data Relocation(GB)"},
      {piScheduling, &Cfg().dwDDLMPollPeriod, "Scheduling(secs)"},
      {piFailureDetection, &Cfg().dwDDLMFailureDetectionPollPeriod, "Failure Detection Polling(secs)"},
  };
  for (auto& item : items) {
    if (!item.value) continue;
    *item.field = *item.value;
    if (!WriteInt(h, kDDLM, item.key, *item.value)) {
      PrintToTrace("GEN_CONF_S_SetAndWrite2FileDDLMParameters: can't write %s title %s.\n", item.key, Path());
      CONF_S_CloseFile(h);
      // Stops at the first failed write. Items before it, and the failed item itself, already have
      // their new values in memory; the items after it are untouched.
      return 0;
    }
  }
  CONF_S_CloseFile(h);
  Refresh();
  return 1;
}

// Replaces the long-term settings in one call. All texts are checked first, then the required keys
// are written, where a failure ends the call with 0, and then the optional ones, where a failure
// is only traced and the result stays 1.
int GEN_CONF_S_SetAndWrite2FileLTParams(const char* pszRefreshRate, const char* pszSharePoint,
                                        const char* pszVaultLoginFile, const char* pszVaultUser,
                                        const char* pszVaultPassword, const char* pszShareUser,
                                        const char* pszSharePassword, const char* pszLocalUser,
                                        const char* pszLocalPassword, const char* pszVaultLoginType,
                                        const char* pszVaultPort, const char* pszVaultIP, const char* pszAccessType,
                                        const char* pszRepositoryName, INT iScriptTimeout,
                                        const char* pszVaultSafeList, INT iUseVaultSafeList) {
  VOK_CONF_STATIC_CONFIGURATION_def& c = Cfg();
  struct Item {
    const char* key;
    const char* text;
    char* field;
    size_t width;
    // Used only in trace messages. It is null for passwords, so their failure message must take
    // the other branch, which names the section instead.
    const char* fieldName;
    bool password;
  };
  const Item required[] = {
      {"Refresh Rate", pszRefreshRate, c.szRefreshRate, sizeof c.szRefreshRate, "szRefreshRate", false},
      {"Share point", pszSharePoint, c.szSharePoint, sizeof c.szSharePoint, "szSharePoint", false},
      {"Vault login file", pszVaultLoginFile, c.szVaultLoginFile, sizeof c.szVaultLoginFile, "szVaultLoginFile", false},
      {"Vault pwd", pszVaultPassword, c.szVaultPassword, sizeof c.szVaultPassword, nullptr, true},
      {"Share pwd", pszSharePassword, c.szSharePassword, sizeof c.szSharePassword, nullptr, true},
      {"Local pwd", pszLocalPassword, c.szLocalPassword, sizeof c.szLocalPassword, nullptr, true},
      {"Vault user", pszVaultUser, c.szVaultUser, sizeof c.szVaultUser, "szVaultUser", false},
      {"Share user", pszShareUser, c.szShareUser, sizeof c.szShareUser, "szShareUser", false},
      {"Local user", pszLocalUser, c.szRepositoryUser, sizeof c.szRepositoryUser, "szRepositoryUser", false},
      {"Vault login type", pszVaultLoginType, c.szVaultLoginType, sizeof c.szVaultLoginType, "szVaultLoginType", false},
      {"Vault port", pszVaultPort, c.szVaultPort, sizeof c.szVaultPort, "szVaultPort", false},
      {"Vault IP", pszVaultIP, c.szVaultIP, sizeof c.szVaultIP, "szVaultIP", false},
      {"Access Type", pszAccessType, c.szAccessType, sizeof c.szAccessType, "szAccessType", false},
  };
  // Optional describes how a failed write is treated, not the argument: a null text is refused
  // here too. The code below addresses these rows by index, 0 for the repository name and 1 for
  // the safe list, so their order must not change.
  const Item optional[] = {
      {"Repository name", pszRepositoryName, c.szRepositoryName, sizeof c.szRepositoryName, "szRepositoryName", false},
      {"Vault safe list", pszVaultSafeList, c.szVaultSafeList, sizeof c.szVaultSafeList, "szVaultSafeList", false},
  };
  // A text the file cannot hold is refused before anything is written.
  for (const Item* list : {required, optional})
    for (size_t i = 0; i < (list == required ? std::size(required) : std::size(optional)); ++i) {
      // The two arrays have different sizes, so they are walked through pointers, and the loop
      // finds the count by comparing the pointer with the first array.
      const Item& it = list[i];
      // writePassword would also refuse an overlong password, but only in the middle of the
      // writes, after earlier keys and fields had changed.
      if (!it.text || HasLineBreak(it.text) || (it.password && strlen(it.text) > GEN_CONF_MAX_PASSWORD_LENGTH)) {
        PrintToTrace("GEN_CONF_S_SetAndWrite2FileLTParams: refused the value of %s.\n", it.key);
        return 0;
      }
    }
  FileLock lock;
  int h = OpenForSetter("GEN_CONF_S_SetAndWrite2FileLTParams");
  if (h == -1) return 0;
  for (const Item& it : required) {
    int ok = it.password ? writePassword(h, kLongTerm, it.key, it.text) : CONF_S_WriteString(h, kLongTerm, it.key, it.text);
    if (!ok) {
      if (it.password)
        PrintToTrace("GEN_CONF_S_SetAndWrite2FileLTParams: Sorry, can't write %s title %s.\n", Path(), kLongTerm);
      else
        PrintToTrace("GEN_CONF_S_SetAndWrite2FileLTParams: Sorry, can't write %s title %s.\n", it.fieldName, Path());
      CONF_S_CloseFile(h);
      return 0;
    }
    // Reached only when this item's key was written. If a later item fails, the fields up to that
    // point keep their new values and the rest keep their old ones.
    CopyText(it.field, it.width, it.text);
  }
  if (!CONF_S_WriteString(h, kLongTerm, optional[0].key, optional[0].text))
    PrintToTrace("GEN_CONF_S_SetAndWrite2FileLTParams: Sorry, can't write szRepositoryName title %s.\n", Path());
  // Assigned even when the write above failed, unlike the required items; the same applies to the
  // script timeout and the two safe list settings.
  CopyText(optional[0].field, optional[0].width, optional[0].text);
  if (!WriteInt(h, kLongTerm, "Timeout for LT scripts", iScriptTimeout))
    PrintToTrace("GEN_CONF_S_SetAndWrite2FileLTParams: Sorry, can't write dwLTScriptTimeOut title %s.\n", Path());
  c.dwLTScriptTimeOut = iScriptTimeout;
  if (!CONF_S_WriteString(h, kLongTerm, optional[1].key, optional[1].text))
    PrintToTrace("GEN_CONF_S_SetAndWrite2FileLTParams: Sorry, can't write szVaultSafeList title %s.\n", Path());
  CopyText(optional[1].field, optional[1].width, optional[1].text);
  if (!WriteInt(h, kLongTerm, "Use Vault Safe List", iUseVaultSafeList))
    PrintToTrace("GEN_CONF_S_SetAndWrite2FileLTParams: Sorry, can't write dwUseVaultSafeList title %s.\n", Path());
  c.dwUseVaultSafeList = iUseVaultSafeList;
  CONF_S_CloseFile(h);
  Refresh();
  return 1;
}

// Parses "server|recipients|rate|failures", where the last part may be missing. From
// "mail|a;;b|30|3" it takes the server "mail", the recipients "a" and "b", the rate 30 and the
// failure count 3. The text is split in place by writing zeros over the separators, so it must be
// writable and is no longer whole afterwards.
int GEN_CONF_S_SetAndWrite2FileHeartBeatParams(char* pszText) {
  static const char* kName = "GEN_CONF_S_SetAndWrite2FileHeartBeatParams";
  char* first = pszText ? strchr(pszText, '|') : nullptr;
  char* second = first ? strchr(first + 1, '|') : nullptr;
  // At least two bars are required. The text is still unmodified here, and also when the file does
  // not open just below.
  if (!second || HasLineBreak(pszText)) {
    PrintToTrace("%s: heart-beat parameters format is incorrect\n", kName);
    return 0;
  }
  FileLock lock;
  int h = OpenForSetter(kName);
  if (h == -1) return 0;
  VOK_CONF_STATIC_CONFIGURATION_def& c = Cfg();
  *first = 0;
  *second = 0;
  // With both bars replaced by zeros, pszText now ends after the server name, first + 1 is the
  // recipient list and second + 1 starts the rate.
  int ok = CONF_S_WriteString(h, kHeartBeat, "SMTP Server Name", pszText);
  CopyText(c.szSMTPServerName, sizeof c.szSMTPServerName, pszText);
  if (!ok) {
    PrintToTrace("%s: can't write %s title %s (field %s).\n", kName, Path(), kHeartBeat, "szSMTPServerName");
    CONF_S_CloseFile(h);
    return 0;
  }
  // The old recipients go from memory and from the file before the new ones are added one by one;
  // otherwise a shorter list would keep the end of the previous one.
  for (auto& slot : c.szRecipients) slot[0] = 0;
  CONF_S_RemoveList(h, kHeartBeat, kRecipients);
  int count = 0;
  for (char* piece = first + 1; piece;) {
    char* next = strchr(piece, ';');
    if (next) *next++ = 0;
    // Skips the empty pieces that come from doubled or trailing semicolons, since an empty slot
    // would end the list for GEN_CONF_S_GetHeartBeatParams.
    if (*piece) {
      ok = CONF_S_WriteToList(h, kHeartBeat, kRecipients, piece);
      // The file gets every recipient, while memory keeps only the first GEN_CONF_RECIPIENTS of
      // them.
      if (count < GEN_CONF_RECIPIENTS) CopyText(c.szRecipients[count], sizeof c.szRecipients[0], piece);
      ++count;
    }
    piece = next;
  }
  // The placeholder goes only into memory; in the file an empty list is simply absent, and the
  // next start puts the same placeholder back from the defaults.
  if (count == 0) CopyText(c.szRecipients[0], sizeof c.szRecipients[0], GEN_CONF_NO_RECIPIENTS);
  char* rate = second + 1;
  char* third = strchr(rate, '|');
  if (third) *third = 0;
  // An empty rate leaves both the key and the current value unchanged; the failure count below is
  // treated the same way.
  if (*rate) {
    ok = CONF_S_WriteString(h, kHeartBeat, "Check Keep Alive Rate in Minutes", rate);
    c.dwCheckKeepAliveRate = ml_atoi(rate);
  }
  if (third) {
    char* failures = third + 1;
    // Anything from a semicolon on is dropped from the failure count, so "3;" is read as 3.
    char* end = strchr(failures, ';');
    if (end) *end = 0;
    if (*failures) {
      ok = CONF_S_WriteString(h, kHeartBeat, "Volume failures alert number", failures);
      c.dwVolumeFailuresAlertNumber = ml_atoi(failures);
    }
  }
  if (!ok) {
    PrintToTrace("%s: can't write %s title %s.\n", kName, Path(), kHeartBeat);
    CONF_S_CloseFile(h);
    return 0;
  }
  CONF_S_CloseFile(h);
  Refresh();
  return 1;
}

// Splits "address|port" at the first bar: "host|8080" gives the address "host" and the port
// "8080". A text without a bar or with a line break is refused before any setting changes.
int GEN_CONF_S_SetAndWrite2FileReportingSettings(const char* pszText, DWORD dwSize) {
  static const char* kName = "GEN_CONF_S_SetAndWrite2FileReportingSettings";
  // The search covers at most dwSize - 1 characters, so a bar beyond the stated size counts as
  // missing. A null text or a size of 0 leads to the same refusal; testing the size first also
  // keeps dwSize - 1 from wrapping.
  const char* bar = pszText && dwSize ? static_cast<const char*>(memchr(pszText, '|', strnlen(pszText, dwSize - 1)))
                                      : nullptr;
  if (!bar || HasLineBreak(pszText)) {
    PrintToTrace("%s: Reporting parameters format is incorrect\n", kName);
    return 0;
  }
  size_t addressLength = static_cast<size_t>(bar - pszText);
  if (addressLength >= 521) {
    PrintToTrace("%s: Reporting server name/address is too long\n", kName);
    return 0;
  }
  VOK_CONF_STATIC_CONFIGURATION_def& c = Cfg();
  std::string address(pszText, std::min<size_t>(addressLength, sizeof c.szReportingIPAddress - 1));
  // The live settings change before the file is opened, so they keep the new address and port even
  // when the function returns 0.
  CopyText(c.szReportingIPAddress, sizeof c.szReportingIPAddress, address.c_str());
  // Everything after the first bar belongs to the port, including any further bars, cut to the
  // field's width.
  CopyText(c.szReportingPort, sizeof c.szReportingPort, bar + 1);
  FileLock lock;
  int h = OpenForSetter(kName);
  if (h == -1) return 0;
  // Written from the field and not from the input, so the file and memory hold the same, possibly
  // shortened, text.
  if (!CONF_S_WriteString(h, kReporting, "Reporting IP Address", c.szReportingIPAddress)) {
    PrintToTrace("%s:CONF_S_WriteString failure in writing [%s - %s].\n", kName, "Reporting IP Address",
                 c.szReportingIPAddress);
    CONF_S_CloseFile(h);
    return 0;
  }
  if (!CONF_S_WriteString(h, kReporting, "Reporting Port", c.szReportingPort)) {
    EVENT_LOG_TRACE(8, GENERAL, "%s:CONF_S_WriteString failure in writing [%s - %s].\n", kName, "Reporting Port",
                    c.szReportingPort);
    CONF_S_CloseFile(h);
    return 0;
  }
  CONF_S_CloseFile(h);
  Refresh();
  return 1;
}
