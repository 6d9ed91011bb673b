/*
 * Stores repository locations and their DDLM, SB, login and performance parameters as numbered
 * sections of a configuration file. CLocationDB turns a location id into a record number through
 * FindRecord, which caches the last pair it read, and moves structures to and from the record with
 * the field tables. CKZDatabase owns the one table behind it, a CKZTableInConfLoader, whose
 * changes reach the file on Save or destruction; CKZTableInIniFile works on the file directly
 * instead. UpdateLocation must have made a location's record before its other parameters can be
 * stored. Reads change the cache as well, so calls on one object must not overlap.
 */
#include "repository/LocationDB.h"

#include "platform/Root.h"
#include "platform/mlFileFunctions.h"
#include "platform/mlWin.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

// ---- CKZTable --------------------------------------------------------------

CKZTable::CKZTable(const char* pszFolder) {
  // A folder that does not fit with its terminator is left out, not cut.
  if (pszFolder && strlen(pszFolder) < sizeof m_szFolder) strcpy(m_szFolder, pszFolder);
}

CKZTable::CKZTable(const char* pszFolder, const char* pszName) {
  // Both lengths are tested before either copy, so a table never gets a folder without its name.
  if (pszFolder && pszName && strlen(pszFolder) < sizeof m_szFolder && strlen(pszName) < sizeof m_szName) {
    strcpy(m_szFolder, pszFolder);
    strcpy(m_szName, pszName);
    m_iStatus = 1;
  }
}

// ---- CKZTableInConfLoader --------------------------------------------------

static std::string LOCATION_DB_Section(int iRecord) {
  char name[32];
  snprintf(name, sizeof name, LOCATION_DB_RECORD_FORMAT, iRecord);
  return name;
}

// The number of a section named "Record%d", or 0.
static int LOCATION_DB_RecordNumber(const std::string& section) {
  // Record number 0 means "no record" throughout, so a section numbered 0 is ignored by the loads.
  int n = 0;
  if (sscanf(section.c_str(), LOCATION_DB_RECORD_FORMAT, &n) != 1) return 0;
  return n;
}

// A "%d" value: the 32 bits of a decimal (negative values as written by
// "%d", values up to 2^32 - 1 taken as unsigned). 0 when it does not parse.
static int LOCATION_DB_ParseInt(const std::string& text, INT* piOut) {
  const char* p = text.c_str();
  while (*p == ' ' || *p == '\t') ++p;
  // strtoll gives 0 for text without digits, which could not be told from a stored 0, so a digit
  // is demanded first. Text after the digits is ignored.
  if (!((*p >= '0' && *p <= '9') || ((*p == '-' || *p == '+') && p[1] >= '0' && p[1] <= '9'))) return 0;
  // strtoll sets errno on overflow but does not clear it on success, so an old error would
  // otherwise refuse a good number.
  errno = 0;
  long long v = strtoll(p, nullptr, 10);
  // The range spans the signed and the unsigned reading of 32 bits: "-1" and "4294967295" both
  // load as -1, while "4294967296" is refused.
  if (errno || v < INT_MIN || v > static_cast<long long>(UINT_MAX)) return 0;
  *piOut = static_cast<INT>(static_cast<DWORD>(v));
  return 1;
}

// A field's value as written: "%d" of the INT an integer field points to
// (formatted into number), the text, or the mark of the empty text.
#define LOCATION_DB_NUMBER_SIZE 30
// The result points into number or into pValue, so it must be used before either goes away.
// Marking the empty text keeps it distinct from a missing key.
static const char* LOCATION_DB_ValueText(const void* pValue, int iType, char (&number)[LOCATION_DB_NUMBER_SIZE]) {
  if (iType == FIELD_TYPE_INT) {
    snprintf(number, sizeof number, "%d", *static_cast<const INT*>(pValue));
    return number;
  }
  const char* text = static_cast<const char*>(pValue);
  return *text ? text : LOCATION_DB_EMPTY_STRING;
}

// The next record after iRecord in an ordered set of record numbers (the first for 0).
static int LOCATION_DB_NextRecord(const std::set<int>& records, int iRecord) {
  // With records 2, 5 and 9 the calls go 0, 2, 5, 9 and back to 0. A record no longer in the set
  // also gives 0, so a loop that deletes must fetch the next number first.
  if (iRecord == 0) return records.empty() ? 0 : *records.begin();
  auto it = records.find(iRecord);
  if (it == records.end() || ++it == records.end()) return 0;
  return *it;
}

CKZTableInConfLoader::CKZTableInConfLoader(const char* pszFolder, const char* pszName)
    : CKZTable(pszFolder, pszName) {
  m_loader.SetIgnoreCase(0);
  m_iStatus = 1;
}

// Deleting a table therefore writes its file, which holds for CKZDatabase's RemoveTable and
// destructor too.
CKZTableInConfLoader::~CKZTableInConfLoader() { Save(); }

// Folder and name are joined as they are, so the folder must end with its separator.
std::string CKZTableInConfLoader::FileName() const { return std::string(m_szFolder) + m_szName; }

int CKZTableInConfLoader::Load() {
  // Emptied before the load, so that after a failure GetNextRecord lists nothing from the earlier
  // contents.
  m_records.clear();
  if (!m_loader.Load(FileName().c_str())) return 0;
  for (const std::string& name : m_loader.GetSectionNames())
    if (int n = LOCATION_DB_RecordNumber(name)) m_records.insert(n);
  return 1;
}

int CKZTableInConfLoader::Save() { return m_loader.Save(FileName().c_str()); }

int CKZTableInConfLoader::CreateNewRecord() {
  // The new number follows the highest in use and gaps are not filled: records 1 and 4 give 5.
  // Deleting the highest record makes its number available again.
  int n = m_records.empty() ? 1 : *m_records.rbegin() + 1;
  if (n <= 0) return 0;  // the numbers are used up
  if (!m_loader.AddSection(LOCATION_DB_Section(n).c_str())) return 0;
  // Entered only once the section exists, so the set does not list a record the loader refused.
  m_records.insert(n);
  return n;
}

// Returns 1 whether or not the record existed.
int CKZTableInConfLoader::DeleteRecord(int iRecord) {
  m_loader.DeleteSection(LOCATION_DB_Section(iRecord).c_str());
  m_records.erase(iRecord);
  return 1;
}

// pValue must point to an INT for FIELD_TYPE_INT and to terminated text for any other type.
int CKZTableInConfLoader::AddValueToRecord(int iRecord, const char* pszKey, const void* pValue, int iType) {
  if (!pszKey || !pValue) return 0;
  char number[LOCATION_DB_NUMBER_SIZE];
  const char* text = LOCATION_DB_ValueText(pValue, iType, number);
  return m_loader.AddString(LOCATION_DB_Section(iRecord).c_str(), pszKey, text);
}

// *pdwSize is the buffer's size on entry and the value's length, without the terminator, on
// success. On failure both it and the buffer stay unchanged.
int CKZTableInConfLoader::GetFieldForRecord(int iRecord, const char* pszKey, void* pBuffer, DWORD* pdwSize,
                                            int iType) {
  if (!pszKey || !pBuffer || !pdwSize) return 0;
  std::string value;
  if (!m_loader.GetString(LOCATION_DB_Section(iRecord).c_str(), pszKey, value)) return 0;
  if (iType == FIELD_TYPE_INT) {
    INT v;
    if (*pdwSize < sizeof(INT) || !LOCATION_DB_ParseInt(value, &v)) return 0;
    // Copied as bytes because pBuffer need not be aligned for an INT.
    memcpy(pBuffer, &v, sizeof v);
    *pdwSize = sizeof v;
    return 1;
  }
  char* out = static_cast<char*>(pBuffer);
  if (value == LOCATION_DB_EMPTY_STRING) {
    // An empty text succeeds even with a buffer of size 0, which must then not be written to.
    if (*pdwSize) out[0] = 0;
    *pdwSize = 0;
    return 1;
  }
  // A value that leaves no room for its terminator is refused.
  if (value.size() >= *pdwSize) return 0;
  memcpy(out, value.c_str(), value.size() + 1);
  *pdwSize = static_cast<DWORD>(value.size());
  return 1;
}

int CKZTableInConfLoader::GetNextRecord(int iRecord) { return LOCATION_DB_NextRecord(m_records, iRecord); }

int CKZTableInConfLoader::CopyToAlternateLocation(const char* pszFolder) {
  if (!pszFolder) return 0;
  // The copy below is made from the file on disk, so changes still held in the loader have to be
  // written first.
  Save();
  std::string target = std::string(pszFolder) + m_szName;
  return ml_CopyFile(FileName().c_str(), target.c_str(), FALSE) ? 1 : 0;
}

// ---- CKZTableInIniFile ----------------------------------------------------

CKZTableInIniFile::CKZTableInIniFile(const char* pszFolder, const char* pszName) : CKZTable(pszFolder, pszName) {}

std::string CKZTableInIniFile::FileName() const { return std::string(m_szFolder) + m_szName; }

int CKZTableInIniFile::Create() {
  char path[4096];
  if (!PLAT_MapPath(FileName().c_str(), path, sizeof path)) return 0;
  // Without O_TRUNC an existing file keeps its contents; a new one is readable and writable by its
  // owner alone.
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return 0;
  close(fd);
  return 1;
}

int CKZTableInIniFile::Load() {
  m_records.clear();
  m_iCounter = 0;
  // The profile call reports a cut list as the size less 2, so with 1000 bytes an answer of 998 or
  // more is asked for again with 2000. Growth stops once the buffer has reached 2^24 bytes.
  std::vector<char> names(1000);
  DWORD n;
  // A list that fills the buffer may have been cut: ask again with twice the room.
  while ((n = ml_GetPrivateProfileSectionNames(names.data(), static_cast<DWORD>(names.size()),
                                               FileName().c_str())) >= names.size() - 2 &&
         names.size() < (1u << 24))
    names.resize(names.size() * 2);
  // The names lie one after another, each with its own terminator, and an empty name ends the
  // list.
  for (const char* p = names.data(); p < names.data() + n && *p; p += strlen(p) + 1)
    if (int r = LOCATION_DB_RecordNumber(p)) m_records.insert(r);
  // Numbering resumes after the highest record found in the file.
  if (!m_records.empty()) m_iCounter = *m_records.rbegin();
  return 1;
}

int CKZTableInIniFile::CreateNewRecord() {
  if (m_iCounter == INT_MAX) return 0;
  // Only a number is handed out. The section and the entry in m_records come with the first
  // AddValueToRecord, so GetNextRecord does not list the record before that. A number freed by
  // DeleteRecord is not reused before the next Load.
  return ++m_iCounter;
}

int CKZTableInIniFile::DeleteRecord(int iRecord) {
  // A null key makes the profile call remove the whole section.
  ml_WritePrivateProfileString(LOCATION_DB_Section(iRecord).c_str(), nullptr, nullptr, FileName().c_str());
  m_records.erase(iRecord);
  return 1;
}

int CKZTableInIniFile::AddValueToRecord(int iRecord, const char* pszKey, const void* pValue, int iType) {
  if (!pszKey || !pValue) return 0;
  char number[LOCATION_DB_NUMBER_SIZE];
  const char* text = LOCATION_DB_ValueText(pValue, iType, number);
  // A line break would add lines of its own to the file.
  if (strpbrk(pszKey, "\r\n=") || strpbrk(text, "\r\n")) return 0;
  if (!ml_WritePrivateProfileString(LOCATION_DB_Section(iRecord).c_str(), pszKey, text, FileName().c_str())) return 0;
  m_records.insert(iRecord);
  return 1;
}

int CKZTableInIniFile::GetFieldForRecord(int iRecord, const char* pszKey, void* pBuffer, DWORD* pdwSize, int iType) {
  if (!pszKey || !pBuffer || !pdwSize || !*pdwSize) return 0;
  const std::string section = LOCATION_DB_Section(iRecord), file = FileName();
  if (iType == FIELD_TYPE_INT) {
    char number[LOCATION_DB_NUMBER_SIZE];
    DWORD n = ml_GetPrivateProfileString(section.c_str(), pszKey, "", number, sizeof number, file.c_str());
    INT v;
    // An answer of 28 or more characters may have been cut and is refused; the longest "%d" text,
    // "-2147483648", has 11.
    if (!n || n >= sizeof number - 2 || *pdwSize < sizeof(INT) || !LOCATION_DB_ParseInt(number, &v)) return 0;
    memcpy(pBuffer, &v, sizeof v);
    *pdwSize = sizeof v;
    return 1;
  }
  char* out = static_cast<char*>(pBuffer);
  // The default is empty, so a missing key gives length 0, and an empty text can be recognised
  // only by its mark. The text goes straight into the caller's buffer, which may thus be changed
  // even when 0 is returned. A buffer of 10 accepts at most 7 characters here, against 9 in the
  // other table.
  DWORD n = ml_GetPrivateProfileString(section.c_str(), pszKey, "", out, *pdwSize, file.c_str());
  // Nothing read, or an answer that fills the buffer (it may have been cut).
  if (!n || n + 2 >= *pdwSize) return 0;
  if (strcasecmp(out, LOCATION_DB_EMPTY_STRING) == 0) {
    out[0] = 0;
    *pdwSize = 0;
    return 1;
  }
  *pdwSize = n;
  return 1;
}

int CKZTableInIniFile::GetNextRecord(int iRecord) { return LOCATION_DB_NextRecord(m_records, iRecord); }

int CKZTableInIniFile::CopyToAlternateLocation(const char* pszFolder) {
  if (!pszFolder) return 0;
  // Values went to the file as they were set, so nothing has to be saved before the copy.
  std::string target = std::string(pszFolder) + m_szName;
  return ml_CopyFile(FileName().c_str(), target.c_str(), FALSE) ? 1 : 0;
}

// ---- CKZDatabase -----------------------------------------------------------

CKZDatabase::CKZDatabase(const char* pszFolder) {
  if (pszFolder && strlen(pszFolder) < sizeof m_szFolder) {
    strcpy(m_szFolder, pszFolder);
    m_flValid = 1;
  }
}

CKZDatabase::~CKZDatabase() { delete m_pTable; }

int CKZDatabase::AddTable(const char* pszName, int flCreate) {
  // A database holds one table; another can be added only after RemoveTable.
  if (m_pTable || !pszName) return 0;
  auto* table = new (std::nothrow) CKZTableInConfLoader(m_szFolder, pszName);
  if (!table) return 0;
  if (!table->GetStatus()) {
    delete table;
    return 0;
  }
  // Attached before the load, so a table whose file could not be loaded is still returned by
  // GetTable. Only the result tells of the failure.
  m_pTable = table;
  int loaded = m_pTable->Load();
  // Create runs only after a failed load and on request, so a file that loads is not touched.
  if (!loaded && flCreate) return m_pTable->Create();
  return loaded;
}

CKZTable* CKZDatabase::GetTable(const char* pszName) {
  // The case of the name is ignored here, while RemoveTable wants it exact.
  if (!m_pTable || !pszName || strcasecmp(m_pTable->GetTableName(), pszName) != 0) return nullptr;
  return m_pTable;
}

int CKZDatabase::RemoveTable(const char* pszName) {
  // Having no table counts as already removed.
  if (!m_pTable) return 1;
  if (!pszName || strcmp(m_pTable->GetTableName(), pszName) != 0) return 0;
  delete m_pTable;
  m_pTable = nullptr;
  return 1;
}

// Without a table there is nothing to load or save and that is a success, whereas
// CopyToAlternateLocation returns 0 because no copy was made.
int CKZDatabase::Load() { return m_pTable ? m_pTable->Load() : 1; }
int CKZDatabase::Save() { return m_pTable ? m_pTable->Save() : 1; }

int CKZDatabase::CopyToAlternateLocation(const char* pszFolder) {
  if (!pszFolder || !m_pTable) return 0;
  return m_pTable->CopyToAlternateLocation(pszFolder);
}

// ---- the keys of the records -----------------------------------------------

namespace {

// How a field is stored and what a read does when its key is missing.
enum FieldKind { kInt, kText, kU64 };
// kRequired fails the read of the whole structure, kEmpty zeroes the field and kKeep leaves what
// the caller had put there. A value that does not parse or does not fit is treated like a missing
// key.
enum Missing { kRequired, kEmpty, kKeep };

// One row moves one member between the structure and its key. The offset counts from the start of
// the structure and the record is passed as a void pointer, so a row is valid only with the
// structure it was made from.
struct Field {
  const char* key;  // for kU64 the stem: "High" and "Low" are appended
  FieldKind kind;
  size_t offset;
  DWORD size;       // text buffer size
  Missing missing;
};

#define LOC(f) offsetof(_REPOSITORY_LOCATION_PARAMATERS_def, f)
// Expands to two initialisers and so fills both the offset and the size column of a row.
#define LOC_TEXT(f) LOC(f), sizeof(_REPOSITORY_LOCATION_PARAMATERS_def::f)

// The location keys in reading order.
const Field kLocationFields[] = {
    {"Signature", kInt, LOC(Signature), 0, kRequired},
    {"PhysicalSignature", kInt, LOC(PhysicalSignature), 0, kRequired},
    {"PartitionNumber", kInt, LOC(PartitionNumber), 0, kRequired},
    {"NetworkDisplay", kInt, LOC(NetworkDisplay), 0, kRequired},
    {"Status", kInt, LOC(Status), 0, kRequired},
    {"AllocationTime", kInt, LOC(AllocationTime), 0, kRequired},
    {"Type", kInt, LOC(Type), 0, kRequired},
    {"SubType", kInt, LOC(SubType), 0, kRequired},
    {"Size", kU64, LOC(Size), 0, kRequired},
    {"FSType", kInt, LOC(FSType), 0, kRequired},
    {"Notes", kText, LOC_TEXT(Notes), kRequired},
    {"Owner", kText, LOC_TEXT(Owner), kRequired},
    {"DetectFSCorruption", kInt, LOC(DetectFSCorruption), 0, kRequired},
    {"LastTimeFSCorruptDetected", kInt, LOC(LastTimeFSCorruptDetected), 0, kRequired},
    {"PhysicalPath", kText, LOC_TEXT(PhysicalPath), kRequired},
    {"UNCPath", kText, LOC_TEXT(UNCPath), kRequired},
    {"IPAddrPath", kText, LOC_TEXT(IPAddrPath), kEmpty},
    {"UNCPathStatus", kInt, LOC(UNCPathStatus), 0, kEmpty},
    {"DedupeType", kInt, LOC(DedupeType), 0, kKeep},
    {"StorageNetIPAddress", kText, LOC_TEXT(StorageNetIPAddress), kEmpty},
};
// The same keys in writing order (indices into kLocationFields).
const int kLocationWriteOrder[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 14, 15, 16, 17, 12, 18, 19, 13};

#define DDLM(f) offsetof(_DDLM_PARAMATERS_def, f)
// These rows share a section with the location's own keys and the tables below, so a key name must
// not appear in two tables. LocationID is not stored; the getter sets it from its argument.
const Field kDDLMFields[] = {
    {"State", kInt, DDLM(State), 0, kRequired},
    {"UseFailureDetection", kInt, DDLM(UseFailureDetection), 0, kRequired},
    {"FailureDetectionType", kInt, DDLM(FailureDetectionType), 0, kRequired},
    {"DDLMCreationTime", kInt, DDLM(DDLMCreationTime), 0, kRequired},
    {"UserDefinedExpirationDate", kInt, DDLM(UserDefinedExpirationDate), 0, kRequired},
    {"FailureDetectionExpirationDate", kInt, DDLM(FailureDetectionExpirationDate), 0, kRequired},
    {"ParameterForScript", kText, DDLM(ParameterForScript), REP_DDLM_SCRIPT_PARAMETER_SIZE, kRequired},
};

#define SB(f) offsetof(_SB_PARAMATERS_def, f)
// Sector and byte size are separate High and Low members here, so plain kInt rows serve where a
// location's Size needs kU64. A missing SBActiveBinID reads as 0; any other missing key fails the
// read.
const Field kSBFields[] = {
    {"SBList", kText, SB(SBList), REP_SB_LIST_SIZE, kRequired},
    {"SBActiveBinID", kInt, SB(SBActiveBinID), 0, kEmpty},
    {"SBVolumeGuid", kText, SB(SBVolumeGuid), REP_SB_VOLUME_GUID_SIZE, kRequired},
    {"SBStartSectorHigh", kInt, SB(SBStartSectorHigh), 0, kRequired},
    {"SBStartSectorLow", kInt, SB(SBStartSectorLow), 0, kRequired},
    {"SBSizeBytesHigh", kInt, SB(SBSizeBytesHigh), 0, kRequired},
    {"SBSizeBytesLow", kInt, SB(SBSizeBytesLow), 0, kRequired},
    {"SBPrimaryID", kInt, SB(SBPrimaryID), 0, kRequired},
    {"SBLastAutoVerificationTime", kInt, SB(SBLastAutoVerificationTime), 0, kRequired},
    {"SBLastAutoVerificationStatus", kInt, SB(SBLastAutoVerificationStatus), 0, kRequired},
    {"SBLastChkDskTime", kInt, SB(SBLastChkDskTime), 0, kRequired},
    {"SBLastChkDskStatusBin", kInt, SB(SBLastChkDskStatusBin), 0, kRequired},
    {"SBLastRecoveryTime", kInt, SB(SBLastRecoveryTime), 0, kRequired},
    {"SBLastRecoveryWasFull", kInt, SB(SBLastRecoveryWasFull), 0, kRequired},
    {"SBLastRecoveryStatus", kInt, SB(SBLastRecoveryStatus), 0, kRequired},
    {"SBLastPrimaryCheckDiskStatus", kInt, SB(SBLastPrimaryCheckDiskStatus), 0, kRequired},
    {"SBLastTimeBinClosedForRead", kInt, SB(SBLastTimeBinClosedForRead), 0, kRequired},
    {"SBLastTimeBinClosedForWrite", kInt, SB(SBLastTimeBinClosedForWrite), 0, kRequired},
};

#define LOGIN(f) offsetof(_LOGIN_PARAMATERS_def, f)
const Field kLoginFields[] = {
    {"HostName", kText, LOGIN(HostName), REP_LOGIN_HOST_NAME_SIZE, kRequired},
    {"Filename", kText, LOGIN(Filename), REP_LOGIN_FILE_NAME_SIZE, kRequired},
};

#define PERF(f) offsetof(_PERFORMANCE_PARAMATERS_def, f)
const Field kPerformanceFields[] = {
    {"ReadBlockSizeInSectorsPower", kInt, PERF(ReadBlockSizeInSectorsPower), 0, kRequired},
    {"ReadNumberOfParralerRequests", kInt, PERF(ReadNumberOfParralerRequests), 0, kRequired},
    {"ReadRate", kInt, PERF(ReadRate), 0, kRequired},
    {"WriteBlockSizeInSectorsPower", kInt, PERF(WriteBlockSizeInSectorsPower), 0, kRequired},
    {"WriteNumberOfParralerRequests", kInt, PERF(WriteNumberOfParralerRequests), 0, kRequired},
    {"WriteRate", kInt, PERF(WriteRate), 0, kRequired},
    {"WWN", kText, PERF(WWN), REP_PERFORMANCE_WWN_SIZE, kRequired},
};

int WriteField(CKZTable* t, int record, const Field& f, const void* rec) {
  const char* base = static_cast<const char*>(rec) + f.offset;
  switch (f.kind) {
    case kInt: {
      INT v;
      // Copied as bytes, since base is only a character pointer into the structure.
      memcpy(&v, base, sizeof v);
      return t->AddValueToRecord(record, f.key, &v, FIELD_TYPE_INT);
    }
    case kText: {
      // A text always ends inside its field.
      std::string text(base, strnlen(base, f.size));
      return t->AddValueToRecord(record, f.key, text.c_str(), FIELD_TYPE_STRING);
    }
    case kU64: {
      ULONGLONG v;
      memcpy(&v, base, sizeof v);
      // The 64 bits are stored as two signed numbers: a Size of 6442450944 (0x180000000) becomes
      // SizeHigh 1 and SizeLow -2147483648.
      INT high = static_cast<INT>(static_cast<DWORD>(v >> 32)), low = static_cast<INT>(static_cast<DWORD>(v));
      std::string stem = f.key;
      return t->AddValueToRecord(record, (stem + "High").c_str(), &high, FIELD_TYPE_INT) &&
             t->AddValueToRecord(record, (stem + "Low").c_str(), &low, FIELD_TYPE_INT);
    }
  }
  return 0;
}

int ReadInt(CKZTable* t, int record, const char* key, INT* out) {
  // Set afresh for each read, because GetFieldForRecord overwrites it with the length.
  DWORD size = sizeof(INT);
  return t->GetFieldForRecord(record, key, out, &size, FIELD_TYPE_INT);
}

int ReadField(CKZTable* t, int record, const Field& f, void* rec) {
  char* base = static_cast<char*>(rec) + f.offset;
  int ok = 0;
  switch (f.kind) {
    case kInt: {
      // Read into a local first, so a failed read leaves the field as it was, which kKeep depends
      // on.
      INT v;
      ok = ReadInt(t, record, f.key, &v);
      if (ok) memcpy(base, &v, sizeof v);
      break;
    }
    case kText: {
      DWORD size = f.size;
      ok = t->GetFieldForRecord(record, f.key, base, &size, FIELD_TYPE_STRING);
      break;
    }
    case kU64: {
      std::string stem = f.key;
      INT high, low;
      ok = ReadInt(t, record, (stem + "High").c_str(), &high) && ReadInt(t, record, (stem + "Low").c_str(), &low);
      if (ok) {
        // Each half goes through DWORD before it is widened. A negative low half, such as
        // -2147483648, would otherwise extend its sign and overwrite the high half with ones.
        ULONGLONG v = (static_cast<ULONGLONG>(static_cast<DWORD>(high)) << 32) | static_cast<DWORD>(low);
        memcpy(base, &v, sizeof v);
      }
      break;
    }
  }
  if (ok) return 1;
  switch (f.missing) {
    case kRequired:
      return 0;
    case kEmpty:
      // Clears four bytes for anything but text, so a kU64 row, which needs eight, must not be
      // marked kEmpty as this stands.
      memset(base, 0, f.kind == kText ? f.size : sizeof(INT));
      return 1;
    case kKeep:
      return 1;
  }
  return 0;
}

template <size_t N>
int ReadFields(CKZTable* t, int record, const Field (&fields)[N], void* rec) {
  // Stops at the first required field that fails. The fields before it are already filled in, so
  // the structure is not to be used after a 0.
  for (const Field& f : fields)
    if (!ReadField(t, record, f, rec)) return 0;
  return 1;
}

template <size_t N>
int WriteFields(CKZTable* t, int record, const Field (&fields)[N], const void* rec) {
  // A failed write ends the loop, and the values written before it stay in the record.
  for (const Field& f : fields)
    if (!WriteField(t, record, f, rec)) return 0;
  return 1;
}

}  // namespace

// ---- CLocationDB -----------------------------------------------------------

CLocationDB::CLocationDB(const char* pszFolder, const char* pszTableName, int flCreate) {
  if (pszTableName && strlen(pszTableName) < sizeof m_szTableName) strcpy(m_szTableName, pszTableName);
  m_pDatabase = new (std::nothrow) CKZDatabase(pszFolder);
  // The status is the result of loading or creating the table, so callers can tell a failed load
  // from an empty table.
  if (m_pDatabase) m_iStatus = m_pDatabase->AddTable(m_szTableName, flCreate);
}

CLocationDB::~CLocationDB() { delete m_pDatabase; }

CKZTable* CLocationDB::Table() { return m_pDatabase ? m_pDatabase->GetTable(m_szTableName) : nullptr; }

int CLocationDB::Save() {
  CKZTable* t = Table();
  // Gives 0 without a table, unlike CKZDatabase::Save, which counts that as success.
  return t ? t->Save() : 0;
}

// Finds the record of a location id from the cached pair or by walking the records and reading
// "Signature" from each. With ids 10 and 20 in records 1 and 2, a first search for 20 reads both
// and leaves 2 and 20 cached, so the next search for 20 reads nothing.
int CLocationDB::FindRecord(DWORD dwLocationId) {
  if (dwLocationId == m_dwCachedLocationId) return m_iCachedRecord;
  CKZTable* t = Table();
  if (!t) return 0;
  for (int r = t->GetNextRecord(0); r; r = t->GetNextRecord(r)) {
    DWORD id = 0;
    // The id of the cached record is already known, which saves a read. This holds only while both
    // cache members are changed together.
    if (r == m_iCachedRecord) {
      id = m_dwCachedLocationId;
    } else {
      INT v;
      // A record without a readable id is passed over and does not end the search.
      if (!ReadInt(t, r, "Signature", &v)) continue;
      id = static_cast<DWORD>(v);
      m_iCachedRecord = r;
      m_dwCachedLocationId = id;
    }
    if (id && id == dwLocationId) {
      m_iCachedRecord = r;
      m_dwCachedLocationId = id;
      return r;
    }
  }
  return 0;
}

int CLocationDB::GetNextLocation(DWORD dwLocationId, _REPOSITORY_LOCATION_PARAMATERS_def* psOut) {
  CKZTable* t = Table();
  if (!psOut || !t) return 0;
  // Id 0 starts the walk at the first record; after that the caller passes the id it was given
  // last.
  int record = dwLocationId ? FindRecord(dwLocationId) : 0;
  int next = t->GetNextRecord(record);
  if (!next) return 0;
  INT id;
  if (!ReadInt(t, next, "Signature", &id)) return 0;
  // Caching the pair lets GetLocationParameters reach this record without a search.
  m_iCachedRecord = next;
  m_dwCachedLocationId = static_cast<DWORD>(id);
  return GetLocationParameters(static_cast<DWORD>(id), psOut);
}

int CLocationDB::UpdateLocation(const _REPOSITORY_LOCATION_PARAMATERS_def* psLocation) {
  CKZTable* t = Table();
  if (!psLocation || !t) return 0;
  int record = FindRecord(psLocation->Signature);
  // An unknown id is not an error: it gets a new record, so the same call serves to add and to
  // change a location.
  if (!record) {
    record = t->CreateNewRecord();
    if (!record) return 0;
    // Cached at once, so that the login update at the end finds the new record directly.
    m_iCachedRecord = record;
    m_dwCachedLocationId = psLocation->Signature;
  }
  // "Signature" is first in the writing order, so the record can be found by its id even if a
  // later field fails.
  for (int i : kLocationWriteOrder)
    if (!WriteField(t, record, kLocationFields[i], psLocation)) return 0;
  if (psLocation->LoginParameters) {
    // The copy takes the location's id, so the caller's login structure need not carry it and is
    // left unchanged.
    _LOGIN_PARAMATERS_def login = *psLocation->LoginParameters;
    login.LocationID = psLocation->Signature;
    return UpdateLoginInformation(&login);
  }
  return 1;
}

// Stores one parameter set in the record of a known location. An unknown id gives 0 and creates
// nothing.
#define LOCATION_DB_UPDATE(Name, Type, Fields)             \
  int CLocationDB::Name(const Type* ps) {                  \
    CKZTable* t = Table();                                 \
    if (!ps || !t) return 0;                               \
    int record = FindRecord(ps->LocationID);               \
    return record ? WriteFields(t, record, Fields, ps) : 0; \
  }
LOCATION_DB_UPDATE(UpdateDDLMParameters, _DDLM_PARAMATERS_def, kDDLMFields)
LOCATION_DB_UPDATE(UpdateLoginInformation, _LOGIN_PARAMATERS_def, kLoginFields)
LOCATION_DB_UPDATE(UpdatePerformanceParameters, _PERFORMANCE_PARAMATERS_def, kPerformanceFields)

int CLocationDB::UpdateSBParameters(const _SB_PARAMATERS_def* ps) {
  // Written out because this structure calls its id SBLocationID, while the macro reads
  // LocationID.
  CKZTable* t = Table();
  if (!ps || !t) return 0;
  int record = FindRecord(ps->SBLocationID);
  return record ? WriteFields(t, record, kSBFields, ps) : 0;
}

int CLocationDB::GetLocationParameters(DWORD dwLocationId, _REPOSITORY_LOCATION_PARAMATERS_def* psOut) {
  CKZTable* t = Table();
  if (!psOut || !t) return 0;
  int record = FindRecord(dwLocationId);
  // The structure is not cleared beforehand: without its key, DedupeType keeps the caller's value,
  // so the caller must have set it.
  if (!record || !ReadFields(t, record, kLocationFields, psOut)) return 0;
  // This length is not stored but counted from the path just read, within the bounds of its field.
  psOut->PhysicalPathLength = static_cast<DWORD>(strnlen(psOut->PhysicalPath, sizeof psOut->PhysicalPath));
  return 1;
}

// The id is set before the search, so it is filled in even when 0 is returned. Members without a
// row in the table keep the caller's values.
#define LOCATION_DB_GET(Name, Type, IdField, Fields) \
  int CLocationDB::Name(DWORD dwLocationId, Type* psOut) { \
    CKZTable* t = Table();                               \
    if (!psOut || !t) return 0;                          \
    psOut->IdField = dwLocationId;                       \
    int record = FindRecord(dwLocationId);               \
    return record ? ReadFields(t, record, Fields, psOut) : 0; \
  }
LOCATION_DB_GET(GetDDLMParameters, _DDLM_PARAMATERS_def, LocationID, kDDLMFields)
LOCATION_DB_GET(GetLoginParameters, _LOGIN_PARAMATERS_def, LocationID, kLoginFields)
LOCATION_DB_GET(GetPerformanceParameters, _PERFORMANCE_PARAMATERS_def, LocationID, kPerformanceFields)

int CLocationDB::GetSBParameters(DWORD dwLocationId, _SB_PARAMATERS_def* psOut) {
  CKZTable* t = Table();
  if (!psOut || !t) return 0;
  memset(psOut, 0, sizeof *psOut);  // the fields that are not stored start at 0
  psOut->SBLocationID = dwLocationId;
  int record = FindRecord(dwLocationId);
  return record ? ReadFields(t, record, kSBFields, psOut) : 0;
}

int CLocationDB::RemoveLocation(DWORD dwLocationId) {
  CKZTable* t = Table();
  int record = t ? FindRecord(dwLocationId) : 0;
  if (!record) return 0;
  t->DeleteRecord(record);
  // FindRecord has just cached this pair. Left in place, it would go on answering for the deleted
  // record.
  m_iCachedRecord = 0;
  m_dwCachedLocationId = 0;
  return 1;
}

int CLocationDB::CopyToAlternateLocation(const char* pszFolder) {
  // The table saves its pending changes before it copies the file.
  return m_pDatabase ? m_pDatabase->CopyToAlternateLocation(pszFolder) : 0;
}
