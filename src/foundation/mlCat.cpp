#include "foundation/mlCat.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

HMODULE hNlsDll = nullptr;

// The messages of the runtime foundation, the logging and start-up modules,
// security and the status indications. The arguments of each are fixed by
// its callers and noted where they are not obvious.
static const ML_CAT_MESSAGE_def ML_CAT_asServerMessages[] = {
    // (version text)
    {1500, "QVS1500I Quorvane Server %s is starting."},
    {1501, "QVS1501I Quorvane Server %s has started all its modules."},
    // (old address as four numbers, new address as four numbers)
    {1504, "QVS1504I The address of the primary network adapter changed from %d.%d.%d.%d to %d.%d.%d.%d; "
           "the server restarts."},
    {1505, "QVS1505I The address of the file-level restore network adapter changed from %d.%d.%d.%d to "
           "%d.%d.%d.%d; the server restarts."},
    // (path)
    {1524, "QVS1524I The file %s was converted to the current format."},
    // (version text)
    {1531, "QVS1531I Quorvane Server %s started successfully."},
    {5008, "QVS5008W Quorvane Server will stop now."},
    {5520, "QVS5520W Access was denied while looking up the name of the Everyone group."},
    // (size step in MB)
    {7059, "QVS7059E The system volume has less than %d MB of free space."},
    // (drive letter)
    {7060, "QVS7060E The free space of the system volume %c: cannot be read."},
    {7061, "QVS7061E The system volume %c: has less than 200 MB of free space; the server waits until space "
           "is freed."},
    {7062, "QVS7062E The network adapters could not be read at start-up."},
    {7063, "QVS7063E The server start waits for free space on the system volume."},
    // (module number)
    {7500, "QVS7500E Server module %d stopped answering; the server restarts."},
    {7502, "QVS7502E The synchronisation share of the mount tool could not be prepared."},
    {7503, "QVS7503E The maintenance thread of the server stopped; the server ends and restarts."},
    {7504, "QVS7504E The history, in-progress or state file cannot be used; the server does not start."},
    // (drive letter)
    {7532, "QVS7532E The security descriptor of volume %c: is too large to be checked."},
    {7533, "QVS7533E The system denied access to security information."},
    // (path)
    {7534, "QVS7534E The file %s could not be converted to the current format."},
    // (number of starts, date text of the oldest start, seconds to wait)
    {7540, "QVS7540E The server was started %d times since %s and refuses to start again now; wait %d seconds."},
    // (display name of the module)
    {7541, "QVS7541E The server module %s failed to start."},
    {7542, "QVS7542E The repository locations do not match the repository definition."},
    // (account, source address)
    {7544, "QVS7544E The account %s is locked for logons from %s after too many failed logons."},
    // A damaged signed file of the data folder or a copy of one: (file, what
    // was found, new path); (file, copy it was restored from); (path, why);
    // (file, what was found).
    {7570, "QVS7570W The file %s was found damaged (%s) and was moved aside to %s."},
    {7571, "QVS7571W The file %s was restored from its valid copy %s."},
    {7572, "QVS7572E The file %s cannot be used: %s. The server does not start until it is a readable file or "
           "is removed."},
    {7573, "QVS7573E The file %s was found damaged (%s) and could not be moved aside."},
    // (file, what was found, copy of the version found)
    {7574, "QVS7574W The file %s did not match its signature (%s): it was taken as edited and signed again; the "
           "version found is kept as %s."},
    // Status texts.
    {10015, "version mismatch"},
    // (server name, address, text, text, problem text)
    {10016, "Server %s (%s)%s%s: %s"},
    // (server name, address)
    {10017, "Server %s (%s)"},
    // (rate in Mbit/s as a floating-point number)
    {10018, "%.2f Mbit/s"},
    {10019, " CIFS %.2f Mbit/s"},
    {10020, " channel %.2f Mbit/s"},
    {10021, " continuous %.2f Mbit/s"},
    {10022, " disaster recovery running"},
    // (progress in percent)
    {10023, "%d%% (data mover)"},
    {10024, "%d%%"},
    // (progress text)
    {10025, "Cleanup %s"},
    {10026, "Repository recovery in progress"},
    {10027, "Repository problem"},
    {10028, "Relocating repository data"},
    {10029, " - repository full"},
    {10030, "No repository"},
    {10031, "Updating volume database"},
    {10032, "Search index status unavailable"},
    {10034, "never"},
    // (problem number)
    {10037, "Repository sanity problem %d"},
    {10057, "Quorvane Server is down"},
    {10058, "Quorvane Server could not start and is not running. See the event log of the server."},
};

namespace {
struct CatalogueStore {
  std::shared_mutex lock;
  std::unordered_map<int, const char*> texts;
  CatalogueStore() {
    for (const ML_CAT_MESSAGE_def& m : ML_CAT_asServerMessages) texts[m.iNumber] = m.pszText;
  }
};
}  // namespace

static CatalogueStore& ML_CAT_Store() {
  static CatalogueStore store;
  return store;
}

static const char* ML_CAT_Find(INT iNumber) {
  CatalogueStore& s = ML_CAT_Store();
  std::shared_lock<std::shared_mutex> g(s.lock);
  auto it = s.texts.find(iNumber);
  return it == s.texts.end() ? nullptr : it->second;
}

int ml_catInit(const char* pszInstallFolder, const char* pszComponent, const char* pszProductCode) {
  if (hNlsDll) return 1;
  if (!pszInstallFolder || !pszComponent || !pszProductCode) return 0;
  ML_CAT_Store();
  // The texts are built in: the catalogue marks itself as loaded.
  hNlsDll = static_cast<HMODULE>(&hNlsDll);
  return 1;
}

int ml_catRegisterMessages(const ML_CAT_MESSAGE_def* pTable, DWORD dwCount) {
  if (!pTable) return 0;
  for (DWORD i = 0; i < dwCount; ++i)
    if (!pTable[i].pszText) return 0;
  CatalogueStore& s = ML_CAT_Store();
  std::unique_lock<std::shared_mutex> g(s.lock);
  for (DWORD i = 0; i < dwCount; ++i) s.texts[pTable[i].iNumber] = pTable[i].pszText;
  return 1;
}

int ml_catIsMessageKnown(INT iNumber) { return ML_CAT_Find(iNumber) ? 1 : 0; }

// Formats into a new heap text; null when memory runs out.
static char* ML_CAT_Format(const char* pszFormat, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, pszFormat, copy);
  va_end(copy);
  if (n < 0) n = 0;
  char* out = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
  if (!out) return nullptr;
  va_copy(copy, args);
  if (vsnprintf(out, static_cast<size_t>(n) + 1, pszFormat, copy) < 0) out[0] = 0;
  va_end(copy);
  return out;
}

int ml_catEngVsprintf(char** ppszOut, INT iNumber, va_list args) {
  if (!ppszOut) return 0;
  const char* text = ML_CAT_Find(iNumber);
  if (text) {
    *ppszOut = ML_CAT_Format(text, args);
  } else {
    // No text for this number: say so, with the number as the identifier.
    char buf[96];
    snprintf(buf, sizeof buf, "QVS%d Message %d is not in the catalogue.", iNumber, iNumber);
    *ppszOut = strdup(buf);
  }
  return *ppszOut ? 1 : 0;
}

// The user's language is English: both forms give the same text.
int ml_catVsprintf(char** ppszOut, INT iNumber, va_list args) { return ml_catEngVsprintf(ppszOut, iNumber, args); }

std::string ml_catString(INT iNumber, ...) {
  char* text = nullptr;
  va_list args;
  va_start(args, iNumber);
  ml_catVsprintf(&text, iNumber, args);
  va_end(args);
  std::string s = text ? text : "";
  ml_catFreeNotNull(text);
  return s;
}

int ml_catSprintf(char** ppszOut, INT iNumber, ...) {
  va_list args;
  va_start(args, iNumber);
  int r = ml_catVsprintf(ppszOut, iNumber, args);
  va_end(args);
  return r;
}

int ml_catEngSprintf(char** ppszOut, INT iNumber, ...) {
  va_list args;
  va_start(args, iNumber);
  int r = ml_catEngVsprintf(ppszOut, iNumber, args);
  va_end(args);
  return r;
}

void ml_catFreeNotNull(void* pText) {
  if (pText) free(pText);
}

// Writes the digits of a magnitude grouped by thousands, with an optional
// minus sign, into the buffer; empty text when it does not fit.
static char* ML_CAT_Group(QWORD qwMagnitude, bool negative, char* pszBuffer, BYTE bSize) {
  if (!pszBuffer || bSize == 0) return pszBuffer;
  char digits[24];
  int n = snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(qwMagnitude));
  char out[40];
  int o = 0;
  if (negative) out[o++] = '-';
  for (int i = 0; i < n; ++i) {
    if (i > 0 && (n - i) % 3 == 0) out[o++] = ',';
    out[o++] = digits[i];
  }
  out[o] = 0;
  if (o + 1 > bSize) {
    pszBuffer[0] = 0;
  } else {
    memcpy(pszBuffer, out, static_cast<size_t>(o) + 1);
  }
  return pszBuffer;
}

char* ml_catNumFormatUint32ToString(DWORD dwValue, char* pszBuffer, BYTE bSize, BYTE) {
  return ML_CAT_Group(dwValue, false, pszBuffer, bSize);
}

char* ml_catNumFormatInt32ToString(INT iValue, char* pszBuffer, BYTE bSize, BYTE) {
  LONGLONG v = iValue;
  return ML_CAT_Group(static_cast<QWORD>(v < 0 ? -v : v), v < 0, pszBuffer, bSize);
}

char* ml_catNumFormatUint64ToString(QWORD qwValue, char* pszBuffer, BYTE bSize, BYTE) {
  return ML_CAT_Group(qwValue, false, pszBuffer, bSize);
}

static const char ML_CAT_szMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

static char* ML_CAT_Date(const DWORD* pdwTime, char* pszBuffer, bool gmt) {
  if (!pszBuffer) return pszBuffer;
  if (!pdwTime) {
    pszBuffer[0] = 0;
    return pszBuffer;
  }
  time_t t = static_cast<time_t>(*pdwTime);
  struct tm tm;
  bool ok = gmt ? gmtime_r(&t, &tm) != nullptr : localtime_r(&t, &tm) != nullptr;
  if (!ok || tm.tm_mon < 0 || tm.tm_mon > 11) {
    pszBuffer[0] = 0;
    return pszBuffer;
  }
  snprintf(pszBuffer, ML_CAT_DATE_SIZE, "%d %s %d %02d:%02d:%02d%s", tm.tm_mday, ML_CAT_szMonths[tm.tm_mon],
           tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, gmt ? " GMT" : "");
  return pszBuffer;
}

char* ml_catDateFormatToString(const DWORD* pdwTime, char* pszBuffer) { return ML_CAT_Date(pdwTime, pszBuffer, false); }

char* ml_catDateGMTFormatToString(const DWORD* pdwTime, char* pszBuffer) {
  return ML_CAT_Date(pdwTime, pszBuffer, true);
}
