// The block-map library's logger and the identities of its two caches.
#include "foundation/Crc32.h"
#include "repository/VcmLibClasses.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

using namespace KZ_INFRASTRUCTURE;

// Both trace paths, VCMLIB_Trace and the forwarding logger, end at this pointer. While it is null,
// messages are dropped.
static ILogger* VCMLIB_piTraceLogger = nullptr;

void VCMLIB_SetLogger(ILogger* piLogger) { VCMLIB_piTraceLogger = piLogger; }

// Formatting happens here, into a fixed buffer: a longer message is cut to the buffer, and one
// that vsnprintf can't format is dropped. The result goes on as an argument of "%s", so that a
// percent sign in a formatted path isn't read as a new conversion.
static void VCMLIB_VTrace(eLogSeverity eSeverity, const char* pszFormat, va_list args) {
  if (!VCMLIB_piTraceLogger) return;
  char text[INFRA_LOGGER_BUFFER_SIZE];
  if (vsnprintf(text, sizeof text, pszFormat, args) < 0) return;
  VCMLIB_piTraceLogger->trace(eSeverity, "%s", text);
}

void VCMLIB_Trace(eLogSeverity eSeverity, const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  VCMLIB_VTrace(eSeverity, pszFormat, args);
  va_end(args);
}

namespace {
// Gives the table cache an ILogger that stays the same object while VCMLIB_SetLogger changes the
// real target. It answers true even when the message was dropped.
class VCMLIB_ForwardingLogger : public ILogger {
 public:
  bool trace(eLogSeverity eSeverity, const char* pszFormat, ...) override {
    va_list args;
    va_start(args, pszFormat);
    VCMLIB_VTrace(eSeverity, pszFormat, args);
    va_end(args);
    return true;
  }
};
VCMLIB_ForwardingLogger VCMLIB_sForwardingLogger;
}  // namespace

ILogger& VCMLIB_LoggerAdapter = VCMLIB_sForwardingLogger;

namespace VCMLIB {

// The texts of get_as_string, one per class; valid until the next call (all
// callers hold the library's lock).
static char VCMLIB_szVolumeIdText[VCMLIB_PATH_SIZE + 64];
// Separate from the volume text because LUTEntryID::get_as_string formats that text into this one,
// and snprintf must not read from the buffer it writes.
static char VCMLIB_szLUTEntryIdText[VCMLIB_PATH_SIZE + 128];

VolumeControlID::VolumeControlID() : m_dwPathLength(0), m_dwJobId(0), m_dwHash(0) { m_szPath[0] = 0; }

VolumeControlID::VolumeControlID(VolumeControlHandle_def* psHandle)
    : VolumeControlID(static_cast<const VolumeControlHandle_def*>(psHandle)) {
  // The handle keeps the hash, so the next identity built from it takes the stored value instead
  // of computing it again.
  if (psHandle) psHandle->dwHash = m_dwHash;
}

VolumeControlID::VolumeControlID(const VolumeControlHandle_def* psHandle) : VolumeControlID() {
  if (!psHandle) return;
  m_dwJobId = psHandle->dwJobId;
  set_path(psHandle->szPath, psHandle->dwPathLength);
  // A hash of 0 in the handle means "not computed yet"; any other value is taken over as it
  // stands.
  if (psHandle->dwHash)
    m_dwHash = psHandle->dwHash;
  else
    hash();
}

VolumeControlID::VolumeControlID(const char* pszPath, DWORD dwPathLength, DWORD dwJobId) : VolumeControlID() {
  m_dwJobId = dwJobId;
  set_path(pszPath, dwPathLength);
  hash();
}

VolumeControlID::VolumeControlID(const VolumeControlID& other) : IDHandler(), MemoryBase() { *this = other; }

// The hash is copied, not recomputed, so a value taken from a handle survives the copy.
VolumeControlID& VolumeControlID::operator=(const VolumeControlID& other) {
  if (this == &other) return *this;
  m_dwJobId = other.m_dwJobId;
  set_path(other.m_szPath, other.m_dwPathLength);
  m_dwHash = other.m_dwHash;
  return *this;
}

// A length of 0 is the text's length plus one (the terminator belongs to the
// identity); no length reaches beyond the path field.
void VolumeControlID::set_path(const char* pszPath, DWORD dwPathLength) {
  if (!pszPath) pszPath = "";
  DWORD length = dwPathLength ? dwPathLength : static_cast<DWORD>(strnlen(pszPath, VCMLIB_PATH_SIZE - 1)) + 1;
  if (length > VCMLIB_PATH_SIZE) length = VCMLIB_PATH_SIZE;
  // The text may be shorter than the length: bytes after its end are zero.
  size_t text = strnlen(pszPath, length);
  memcpy(m_szPath, pszPath, text);
  memset(m_szPath + text, 0, VCMLIB_PATH_SIZE - text);
  m_dwPathLength = length;
}

// The path text itself isn't compared: the stored hash stands for it, together with job and
// length. The argument must be a VolumeControlID, as the cast doesn't check it.
bool VolumeControlID::is_equal(IDHandler* piOther) {
  VolumeControlID* other = static_cast<VolumeControlID*>(piOther);
  return other && other->m_dwHash == m_dwHash && other->m_dwJobId == m_dwJobId &&
         other->m_dwPathLength == m_dwPathLength;
}

// Hashes exactly m_dwPathLength bytes, which set_path has filled with text or zeros. The job is
// mixed in, so the same path gives different keys in different jobs.
DWORD VolumeControlID::hash() {
  m_dwHash =
      CalcHashValueUpperWithLength(m_szPath, VCMLIB_ID_HASH_START, m_dwPathLength) + m_dwJobId * VCMLIB_ID_JOB_FACTOR;
  return m_dwHash;
}

const char* VolumeControlID::get_as_string() {
  // The precision bounds the read: a path that fills the whole field has no terminator.
  snprintf(VCMLIB_szVolumeIdText, sizeof VCMLIB_szVolumeIdText, "Path: '%.*s' Job: %d",
           static_cast<int>(m_dwPathLength), m_szPath, static_cast<int>(m_dwJobId));
  return VCMLIB_szVolumeIdText;
}

IDHandler* VolumeControlID::clone() { return new VolumeControlID(m_szPath, m_dwPathLength, m_dwJobId); }

LUTEntryID::LUTEntryID(const char* pszPath, DWORD dwPathLength, DWORD dwJobId, DWORD dwMegablock)
    : m_sVolume(pszPath, dwPathLength, dwJobId), m_dwMegablock(dwMegablock) {}

LUTEntryID::LUTEntryID(const VolumeControlID& volume, DWORD dwMegablock)
    : m_sVolume(volume), m_dwMegablock(dwMegablock) {}

LUTEntryID::LUTEntryID(const VolumeControlHandle_def* psHandle, DWORD dwMegablock)
    : m_sVolume(psHandle), m_dwMegablock(dwMegablock) {}

LUTEntryID::LUTEntryID(const LUTEntryID& other)
    : IDHandler(), MemoryBase(), m_sVolume(other.m_sVolume), m_dwMegablock(other.m_dwMegablock) {}

bool LUTEntryID::is_equal(IDHandler* piOther) {
  LUTEntryID* other = static_cast<LUTEntryID*>(piOther);
  return other && m_sVolume.is_equal(&other->m_sVolume) && other->m_dwMegablock == m_dwMegablock;
}

// Neighbouring megablocks of one volume get neighbouring values: with a volume hash of 1000,
// megablock 3 gives 1003.
DWORD LUTEntryID::hash() { return m_sVolume.hash() + m_dwMegablock; }

const char* LUTEntryID::get_as_string() {
  snprintf(VCMLIB_szLUTEntryIdText, sizeof VCMLIB_szLUTEntryIdText, "%s\tMB Number: %d", m_sVolume.get_as_string(),
           static_cast<int>(m_dwMegablock));
  return VCMLIB_szLUTEntryIdText;
}

IDHandler* LUTEntryID::clone() { return new LUTEntryID(*this); }

}  // namespace VCMLIB
