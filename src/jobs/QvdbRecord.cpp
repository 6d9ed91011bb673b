// One history record: its slot image, parsing and the property changes.
#include "jobs/Qvdb.h"
#include "jobs/QvdbLog.h"
#include "platform/KernelObjects.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

using namespace KZ_INFRASTRUCTURE;

// Holds a job record as the text of its slot: a title line, then lines of key, tab, equals sign,
// tab and value, then filler. The property map stores CQVString views into m_acBuffer, not copies,
// so whenever bytes move the map has to be built again by Parse. Load and Init fill the buffer and
// parse it; SetProperty and EraseProperty edit it, going through Rebuild when text must shift;
// Save writes the buffer to the slot. m_dwUsed marks where the text ends and the next property
// line goes.
int CQVString::Copy(const CQVString& other) {
  if (other.m_dwLength > m_dwLength) return 0;
  if (other.m_dwLength) memmove(m_pData, other.m_pData, other.m_dwLength);
  m_dwLength = other.m_dwLength;
  return 1;
}

// Orders by bytes, then by length: "ab" against "abc" compares equal over 2 bytes, and 2 < 3 puts
// "ab" first. A length of 0 skips memcmp, so an empty string may have a null pointer.
bool CStringCompare::operator()(const CQVString& a, const CQVString& b) const {
  uint32_t n = a.m_dwLength < b.m_dwLength ? a.m_dwLength : b.m_dwLength;
  int c = n ? memcmp(a.m_pData, b.m_pData, n) : 0;
  if (c) return c < 0;
  return a.m_dwLength < b.m_dwLength;
}

bool QvdbStringPool::init(IMemoryMgrObject* piPool) {
  // The first pool stays; a later call reports success without using the pool it was given.
  if (sm_piPool) return true;
  if (!piPool || !piPool->init(QVDB_STRING_CHUNK, CACHE_TAG_QVDB_STRING)) return false;
  sm_piPool = piPool;
  return true;
}

namespace {

bool HasByte(const CQVString& s, const char* set) {
  // strchr also finds the zero that ends the set, so the second test keeps a zero byte from
  // counting as a match.
  for (uint32_t i = 0; i < s.m_dwLength; ++i)
    if (strchr(set, s.m_pData[i]) && s.m_pData[i]) return true;
  return false;
}

const char* FindByte(const char* from, const char* end, char c) {
  return static_cast<const char*>(memchr(from, c, static_cast<size_t>(end - from)));
}

}  // namespace

// Filler consists of spaces and newlines alone, which is what Parse accepts behind the last
// property.
void CRecord::FillSlot(char* pBuffer, uint32_t dwLength) {
  memset(pBuffer, ' ', dwLength);
  for (uint32_t i = 0; i < dwLength; i += QVDB_LINE_BLOCK) pBuffer[i] = '\n';
  if (dwLength) pBuffer[dwLength - 1] = '\n';
}

// Needs zero-terminated text. IDs are written with %d, so 3000000000 stands in the title as
// -1294967296; reading it as a signed 32-bit number and casting back restores the ID. On failure
// *pdwID is not touched.
int CRecord::ScanTitle(const char* pszText, uint32_t* pdwID) {
  if (strncmp(pszText, "[JOB", 4) != 0) return 0;
  const char* p = pszText + 4;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') ++p;
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(p, &end, 10);
  if (end == p || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return 0;
  *pdwID = static_cast<uint32_t>(static_cast<int32_t>(v));
  return 1;
}

CRecord::CRecord(uint32_t dwID) : m_dwID(dwID) {
  FillSlot(m_acBuffer, QVDB_RECORD_SIZE);
  m_acBuffer[QVDB_RECORD_SIZE] = 0;
  if (dwID == QVDB_NO_ID) return;
  int n = snprintf(m_acBuffer, QVDB_RECORD_SIZE, "[JOB%d]\n", static_cast<int>(dwID));
  // Replaces the zero that snprintf put behind the title. "[JOB7]" and its newline take 7 bytes,
  // so byte 7 becomes a space and m_dwUsed is 7.
  m_acBuffer[n] = ' ';
  m_dwUsed = static_cast<uint32_t>(n);
}

int CRecord::Load(IFileIO* piFile, unsigned long ulOffset) {
  if (!piFile->Open(IFileIO::eOpenRead)) {
    QVDB_LOG(eLogError, "CRecord::Load: Failed opening storage file\n");
    return 0;
  }
  int got = piFile->Read(ulOffset, m_acBuffer, QVDB_RECORD_SIZE);
  piFile->Close();
  // The extra byte behind the slot stays zero because ScanTitle reads the buffer as a C string.
  m_acBuffer[QVDB_RECORD_SIZE] = 0;
  if (got < static_cast<int>(QVDB_RECORD_SIZE)) {
    QVDB_LOG(eLogError, "CRecord::Load: Failed reading storage file in offset: [%d]\n", static_cast<int>(ulOffset));
    return 0;
  }
  return Parse();
}

int CRecord::Save(IFileIO* piFile, unsigned long ulOffset) {
  if (!piFile->Open(IFileIO::eOpenUpdate)) {
    QVDB_LOG(eLogError, "CRecord::Save: Failed opening storage file\n");
    return 0;
  }
  char freeSlot[QVDB_RECORD_SIZE];
  const char* image = m_acBuffer;
  if (m_flDeleted) {
    // The free-slot text goes to the file only: the record stays intact in
    // memory should the write fail.
    FillSlot(freeSlot, QVDB_RECORD_SIZE);
    int n = snprintf(freeSlot, QVDB_RECORD_SIZE, "[EMPTY%d]\n", static_cast<int>(m_dwID));
    freeSlot[n] = '\n';
    image = freeSlot;
  } else {
    // DumpProperty puts a space behind the line it writes. When a line ends one byte short of the
    // slot's end, that space replaces the closing newline, which is restored here.
    m_acBuffer[QVDB_RECORD_SIZE - 1] = '\n';
  }
  int put = piFile->Write(ulOffset, image, QVDB_RECORD_SIZE);
  piFile->Close();
  return put == static_cast<int>(QVDB_RECORD_SIZE) ? 1 : 0;
}

int CRecord::Init(const char* pszText) {
  size_t n = strnlen(pszText, QVDB_RECORD_SIZE + 1);
  if (n > QVDB_RECORD_SIZE) {
    QVDB_LOG(eLogError, "CRecord::Init: The record's (%d) initializing buffer size %d exceeds the max record size: [%d]\n",
             static_cast<int>(m_dwID), static_cast<int>(strlen(pszText)), static_cast<int>(QVDB_RECORD_SIZE));
    return 0;
  }
  FillSlot(m_acBuffer, QVDB_RECORD_SIZE);
  memcpy(m_acBuffer, pszText, n);
  return Parse();
}

int CRecord::ParseHeader() {
  uint32_t id = 0;
  if (!ScanTitle(m_acBuffer, &id)) {
    QVDB_LOG(eLogError, "CRecord::ParseHeader: Corrupted buffer to parse\n");
    return 0;
  }
  // A record made without an ID takes the one in the text; otherwise the two must agree, which
  // catches a slot that belongs to another record.
  if (m_dwID == QVDB_NO_ID) {
    m_dwID = id;
  } else if (id != m_dwID) {
    QVDB_LOG(eLogError, "CRecord::ParseHeader: Record ID mismatch. Parsed [%d], In record: [%d]\n",
             static_cast<int>(id), static_cast<int>(m_dwID));
    return 0;
  }
  return 1;
}

// For "[JOB7]", newline, "A", tab, "=", tab, "b", newline: pos starts at 7, the tab is at 8, the
// value at 11 and its newline at 12. Key and value are 1 byte each, and pos moves on to 13.
int CRecord::Parse() {
  m_mapProperties.clear();
  m_dwUsed = 0;
  const int id = static_cast<int>(m_dwID);
  if (!ParseHeader()) {
    QVDB_LOG(eLogError, "CRecord::Parse: ParseHeader failed for Record [%d]\n", id);
    return 0;
  }
  char* const base = m_acBuffer;
  const char* const end = base + QVDB_RECORD_SIZE;
  const char* nl = FindByte(base, end, '\n');
  if (!nl) {
    QVDB_LOG(eLogError, "CRecord::Parse: Record [%d] terminating Newline not found\n", id);
    return 0;
  }
  uint32_t pos = static_cast<uint32_t>(nl - base) + 1;
  while (pos < QVDB_RECORD_SIZE - 1) {
    const char* tab = FindByte(base + pos, end, '\t');
    if (!tab) {
      m_dwUsed = pos;
      // With no tab left there are no more properties, so anything but filler here is a key that
      // was cut off.
      for (uint32_t i = pos; i < QVDB_RECORD_SIZE; ++i)
        if (base[i] != ' ' && base[i] != '\n') {
          QVDB_LOG(eLogError, "CRecord::Parse: Record ID [%d] key was not terminated", id);
          return 0;
        }
      return 1;
    }
    uint32_t tabAt = static_cast<uint32_t>(tab - base);
    uint32_t valueAt = tabAt + 3;
    if (valueAt > QVDB_RECORD_SIZE - 2) {
      QVDB_LOG(eLogError, "CRecord::Parse: Record ID [%d] has overflowed the allowed size in the start value filed\n",
               id);
      return 0;
    }
    const char* lf = FindByte(base + valueAt, end, '\n');
    if (!lf) {
      QVDB_LOG(eLogError, "CRecord::Parse: Record ID [%d] has overflowed the allowed size in the end value filed\n",
               id);
      return 0;
    }
    uint32_t lfAt = static_cast<uint32_t>(lf - base);
    CQVString key(base + pos, tabAt - pos);
    CQVString value(base + valueAt, lfAt - valueAt);
    // The line as it stands in the slot, for the error lines (at most 519 bytes shown).
    int shown = static_cast<int>(lfAt + 1 - pos > QVDB_MAX_LINE ? QVDB_MAX_LINE : lfAt + 1 - pos);
    if (memcmp(tab, "\t=\t", 3) != 0) {
      QVDB_LOG(eLogError, "CRecord::Parse: Record ID [%d] has a corruption (incorrect format). See \"%.*s\"\n", id,
               shown, base + pos);
      return 0;
    }
    // A newline in the key means that the tab found belongs to a later line, and the line at pos
    // has none of its own.
    if (key.m_dwLength == 0 || HasByte(key, "\n")) {
      QVDB_LOG(eLogError, "CRecord::Parse: Record ID [%d] has a corruption (key or value missing). See \"%.*s\"\n", id,
               shown, base + pos);
      return 0;
    }
    m_mapProperties[key] = value;
    // A repeated key keeps its last value, and its place in the map points
    // at the first occurrence's key bytes, which are equal.
    pos = lfAt + 1;
  }
  m_dwUsed = pos;
  return 1;
}

// Hands out a view into the slot text, good until the record is next changed or freed.
int CRecord::GetProperty(const CQVString& key, CQVString* pValue) const {
  auto it = m_mapProperties.find(key);
  if (it == m_mapProperties.end()) return 0;
  *pValue = it->second;
  return 1;
}

uint32_t CRecord::DumpProperty(char* pBuffer, uint32_t dwAt, uint32_t dwEnd, const CQVString& key,
                               const CQVString& value) {
  // The 4 covers tab, equals sign, tab and newline, so "A" with "b" takes 6 bytes. A line is thus
  // at least 4 long, and a return of 0 can safely mean that it didn't fit.
  uint32_t line = key.m_dwLength + value.m_dwLength + 4;
  if (dwAt > dwEnd || line > dwEnd - dwAt) return 0;
  char* p = pBuffer + dwAt;
  memmove(p, key.m_pData, key.m_dwLength);
  p += key.m_dwLength;
  memcpy(p, "\t=\t", 3);
  p += 3;
  memmove(p, value.m_pData, value.m_dwLength);
  p[value.m_dwLength] = '\n';
  if (dwAt + line < dwEnd) pBuffer[dwAt + line] = ' ';
  return line;
}

// Line breaks, and tabs in the key, are refused because Parse would split the line there; a tab in
// the value is fine. The arguments must not point into this record's buffer, since Rebuild
// rewrites it before they are copied.
int CRecord::SetProperty(const CQVString& key, const CQVString& value) {
  if (key.m_dwLength == 0 || HasByte(key, "\t\r\n") || HasByte(value, "\r\n") ||
      key.m_dwLength + value.m_dwLength + 4 > QVDB_MAX_LINE) {
    QVDB_LOG(eLogError, "CRecord::SetProperty: refusing <%.*s,%.*s> for record %d: empty key, a line break or tab "
             "in it, or a line longer than %d bytes\n",
             static_cast<int>(key.m_dwLength > 100 ? 100 : key.m_dwLength), key.m_pData,
             static_cast<int>(value.m_dwLength > 100 ? 100 : value.m_dwLength), value.m_pData,
             static_cast<int>(m_dwID), static_cast<int>(QVDB_MAX_LINE));
    return 0;
  }
  int64_t freeSpace = static_cast<int64_t>(QVDB_RECORD_SIZE) - m_dwUsed;
  auto it = m_mapProperties.find(key);
  // Signed, since a shorter value gives space back: 5 bytes over 3 need 2, and 1 byte over 3 needs
  // -2. A new "AB" with "cde" needs 2 + 3 + 4 = 9. Testing before the erase keeps the old value
  // when there is no room.
  int64_t needed = it != m_mapProperties.end()
                       ? static_cast<int64_t>(value.m_dwLength) - it->second.m_dwLength
                       : static_cast<int64_t>(key.m_dwLength) + value.m_dwLength + 4;
  if (needed > freeSpace) {
    QVDB_LOG(eLogError,
             "CRecord::SetProperty: adding <%.*s,%.*s> failed - not enough space (required space %d, available space "
             "%d)",
             static_cast<int>(key.m_dwLength), key.m_pData, static_cast<int>(value.m_dwLength), value.m_pData,
             static_cast<int>(needed), static_cast<int>(freeSpace));
    return 0;
  }
  if (it != m_mapProperties.end()) {
    // Equal length is overwritten in place: no byte moves, so the other views stay valid.
    if (it->second.m_dwLength == value.m_dwLength) return it->second.Copy(value);
    m_mapProperties.erase(it);
    // Closes the gap and sets m_dwUsed anew, so it has to run before the append position is taken.
    if (!Rebuild()) return 0;
  }
  uint32_t at = m_dwUsed;
  uint32_t line = DumpProperty(m_acBuffer, at, QVDB_RECORD_SIZE, key, value);
  if (!line) return 0;
  CQVString k(m_acBuffer + at, key.m_dwLength);
  CQVString v(m_acBuffer + at + key.m_dwLength + 3, value.m_dwLength);
  m_mapProperties[k] = v;
  m_dwUsed += line;
  return 1;
}

int CRecord::EraseProperty(const CQVString& key) {
  auto it = m_mapProperties.find(key);
  if (it == m_mapProperties.end()) {
    QVDB_LOG(eLogError, "CRecord::EraseProperty: property \"%.*s\" not found", static_cast<int>(key.m_dwLength),
             key.m_pData);
    return 0;
  }
  m_mapProperties.erase(it);
  return Rebuild();
}

// Goes through a scratch copy because the map's views point into m_acBuffer, and writing there
// directly would overwrite text still to be read. Parse then points the map at the new positions.
int CRecord::Rebuild() {
  char scratch[QVDB_RECORD_SIZE];
  if (!Dump(scratch, sizeof scratch)) return 0;
  m_mapProperties.clear();
  memcpy(m_acBuffer, scratch, QVDB_RECORD_SIZE);
  return Parse();
}

// Builds the image from the map instead of copying the buffer, which is how erased properties
// disappear. No terminating zero is added.
int CRecord::Dump(char* pBuffer, uint32_t dwLength) const {
  if (dwLength < QVDB_RECORD_SIZE) return 0;
  FillSlot(pBuffer, QVDB_RECORD_SIZE);
  if (m_dwID == QVDB_NO_ID) {
    QVDB_LOG(eLogError, "CRecord::Dump: Record ID to Dump is unknown\n");
    return 0;
  }
  if (m_flDeleted) {
    QVDB_LOG(eLogError, "CRecord::Dump: Record ID %d has invalid content\n", static_cast<int>(m_dwID));
    return 0;
  }
  int n = snprintf(pBuffer, QVDB_RECORD_SIZE, "[JOB%d]\n", static_cast<int>(m_dwID));
  uint32_t at = static_cast<uint32_t>(n);
  pBuffer[at] = ' ';
  for (const auto& [key, value] : m_mapProperties) {
    uint32_t line = DumpProperty(pBuffer, at, QVDB_RECORD_SIZE, key, value);
    if (!line) return 0;
    at += line;
  }
  return 1;
}

// Does not wait, and refuses the holding thread as well. The flag is a plain one, so calls rely on
// the facade's semaphore.
int CRecord::Lock() {
  if (m_flLocked) return 0;
  m_flLocked = true;
  m_dwLockHolder = GetCurrentThreadId();
  return 1;
}

int CRecord::UnLock() {
  if (!m_flLocked)
    QVDB_LOG(eLogError, "CRecord::UnLock: Attempting to unlock an unlocked record ID [%d]\n",
             static_cast<int>(m_dwID));
  m_flLocked = false;
  m_dwLockHolder = 0;
  return 1;
}

// ---------------------------------------------------------------------------
// Identity and factory

CRecordID::CRecordID(uint32_t dwID) : m_dwID(dwID) {
  snprintf(m_szID, sizeof m_szID, "%d", static_cast<int>(dwID));
}

// The cast is unchecked, so the other ID must be a CRecordID too.
bool CRecordID::is_equal(IDHandler* piOther) {
  return piOther && static_cast<CRecordID*>(piOther)->m_dwID == m_dwID;
}

IDHandler* CRecordID::clone() { return new (std::nothrow) CRecordID(m_dwID); }

// The new record has its title line alone; properties come later from read_object or
// CRecord::Init.
void* CRecordFactory::create_instance(IDHandler* piId) {
  if (!piId) return nullptr;
  return new CRecord(static_cast<CRecordID*>(piId)->GetID());
}

bool CRecordFactory::free_instance(void* pObject) {
  delete static_cast<CRecord*>(pObject);
  return true;
}
