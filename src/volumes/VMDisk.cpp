// Disk discovery and partition tables: one disk number becomes a physical
// disk of the volume database (size, identity, class, repository facts) and,
// for a basic disk, the volumes of its x86 table with the extended chain, of
// a Solaris label or of a whole-disk NTFS boot sector. The recognisers type
// the volumes by their first sectors.
#include "agents/VokAgent.h"
#include "filesystems/Ext2.h"
#include "foundation/Crc32.h"
#include "foundation/FileWrappers.h"
#include "service/WinUtilsCards.h"
#include "platform/FileObjects.h"
#include "platform/RawDisk.h"
#include "platform/Root.h"
#include "platform/Registry.h"
#include "platform/mlFileFunctions.h"
#include "repository/RepLibUtils.h"
#include "repository/ReplibListMgr.h"
#include "service/CLog.h"
#include "foundation/EventLog.h"
#include "volumes/EFI.h"
#include "volumes/FSWindows.h"
#include "volumes/LVM.h"
#include "volumes/MntVol.h"
#include "volumes/VM.h"
#include "volumes/VMAgentDisks.h"

#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char kStopFile[] = "Server/FileSystem/VolumeManagment/vm";
const char kServerKey[] = "SOFTWARE\\Hadrel\\Quorvane\\server";
const char kHeadsValue[] = "Image Disk Heads";
const char kSectorsValue[] = "Image Disk Sectors Per Track";
const DWORD kDefaultHeads = 255, kDefaultSectorsPerTrack = 63;
// Logical drives of one extended chain; a longer chain is taken as a loop.
const DWORD kMaxChainDepth = 1024;

// These readers build a number byte by byte, so they work at an odd address and on a host of
// either byte order. The bytes 55 AA give 0xAA55 from Le16 and 0x55AA from Be16.
WORD Le16(const BYTE* p) { return static_cast<WORD>(p[0] | p[1] << 8); }
WORD Be16(const BYTE* p) { return static_cast<WORD>(p[0] << 8 | p[1]); }
// The top byte is widened to DWORD before its shift; as a signed int, a byte of 0x80 or more would
// run into the sign bit.
DWORD Le32(const BYTE* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<DWORD>(p[3]) << 24; }
DWORD Be32(const BYTE* p) { return static_cast<DWORD>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
QWORD Le64(const BYTE* p) { return Le32(p) | static_cast<QWORD>(Le32(p + 4)) << 32; }
QWORD Be64(const BYTE* p) { return static_cast<QWORD>(Be32(p)) << 32 | Be32(p + 4); }

// The marker is compared without its terminating zero, since the sector goes on with other bytes
// after the text.
bool IsUnread(const BYTE* p) { return memcmp(p, FSWINDOWS_UNREAD_TEXT, sizeof FSWINDOWS_UNREAD_TEXT - 1) == 0; }

// A sector that was read and is not marked unreadable.
bool ReadGood(DWORD disk, QWORD sector, BYTE* buf) { return VM_ReadSector(disk, sector, buf) == 0 && !IsUnread(buf); }

// Leaves a trace line and nothing more: execution goes on, so callers return their own failure
// value after it.
void StopTrace(int line) { PrintToTrace("DEBUG_STOP_EXECUTION at %s(%d)\n", kStopFile, line); }

// Copies as much of src as fits and terminates dst, so a longer text is cut at size - 1
// characters. The bytes after the terminator keep their old content, and a size of 0 writes
// nothing.
void CopyText(char* dst, size_t size, const char* src) {
  if (!size) return;
  size_t n = strnlen(src, size - 1);
  memcpy(dst, src, n);
  dst[n] = 0;
}

// ---- the device of an own disk: capacity, geometry, identity

HANDLE OpenDevice(DWORD disk) {
  char name[64];
  snprintf(name, sizeof name, "\\\\.\\PHYSICALDRIVE%u", disk);
  HANDLE h = ml_CreateFile(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // Failure becomes null here, so callers test the handle with a plain null check. An open handle
  // belongs to the caller, who closes it.
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

// The fallback stands in for a missing key or value, another value type and a stored 0. The zero
// matters because ReadGeometry divides by the product of the two values it gets here.
DWORD RegistryDword(const char* value, DWORD fallback) {
  HKEY key;
  if (REG_S_OpenKey(HKEY_LOCAL_MACHINE, kServerKey, FALSE, &key, nullptr) != ERROR_SUCCESS) return fallback;
  DWORD type = 0, data = 0, size = sizeof data;
  LONG rc = REG_S_QueryValue(key, value, &type, reinterpret_cast<BYTE*>(&data), &size);
  REG_S_CloseKey(key);
  return rc == ERROR_SUCCESS && type == REG_DWORD && data ? data : fallback;
}

// The disk's size in bytes: the block device's, or the image file's.
bool DeviceBytes(int fd, QWORD* bytes) {
  // A block device reports no length through fstat, so its size is asked for by ioctl; a regular
  // file's st_size is the size of the image. Another kind of file, such as a character device,
  // fails.
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  if (S_ISBLK(st.st_mode)) {
    unsigned long long b = 0;
    if (ioctl(fd, BLKGETSIZE64, &b) != 0) return false;
    *bytes = b;
    return true;
  }
  if (!S_ISREG(st.st_mode)) return false;
  *bytes = static_cast<QWORD>(st.st_size);
  return true;
}

bool ReadCapacity(DWORD disk, int fd, QWORD* bytes, QWORD* sectors) {
  // A fault set for this request makes it fail before the device is asked, which sends
  // VM_GetDiskSizeInSectors into its probing loop. Bytes beyond the last whole sector are dropped
  // by the division that follows.
  if (FSWINDOWS_S_Fault(disk, FSWINDOWS_REQUEST_CAPACITY, 0, 0) || !DeviceBytes(fd, bytes)) return false;
  *sectors = *bytes / VM_SECTOR_SIZE;
  return true;
}

// Geometry: the block device's heads and sectors, or those of the registry
// for an image; cylinders fill the size.
bool ReadGeometry(DWORD disk, int fd, QWORD* cyl, DWORD* heads, DWORD* spt) {
  if (FSWINDOWS_S_Fault(disk, FSWINDOWS_REQUEST_GEOMETRY, 0, 0)) return false;
  struct stat st;
  QWORD bytes = 0;
  if (fstat(fd, &st) != 0 || !DeviceBytes(fd, &bytes)) return false;
  // With the defaults a cylinder has 255 * 63 = 16065 sectors. An image of 1000000 sectors then
  // gets 62 cylinders, covering 996030 sectors; the remaining 3970 are not in the geometry, so the
  // product of the three values can be below the true size.
  DWORD h = kDefaultHeads, s = kDefaultSectorsPerTrack;
  if (S_ISBLK(st.st_mode)) {
    hd_geometry g{};
    // Zero heads or sectors count as failure, because the cylinder count is a division by their
    // product. The outputs are written only after the last check, so a failure leaves them as they
    // were.
    if (ioctl(fd, HDIO_GETGEO, &g) != 0 || !g.heads || !g.sectors) return false;
    h = g.heads;
    s = g.sectors;
  } else {
    h = RegistryDword(kHeadsValue, kDefaultHeads);
    s = RegistryDword(kSectorsValue, kDefaultSectorsPerTrack);
  }
  *heads = h;
  *spt = s;
  *cyl = bytes / VM_SECTOR_SIZE / (static_cast<QWORD>(h) * s);
  return true;
}

// The folder whose files describe the disk's identity, and the prefix of
// those files: sysfs for a block device ("vpd_pg83", "vendor", ...), else the
// files beside the image's entry ("PHYSICALDRIVEn.vpd_pg83", ...).
bool IdentityPrefix(DWORD disk, std::string* prefix) {
  char path[PLAT_PATH_SIZE];
  if (!PLAT_GetPhysicalDrivePath(disk, path, sizeof path)) return false;
  struct stat st;
  if (stat(path, &st) != 0) return false;
  // Both branches yield a prefix to which a file name is simply appended: the sysfs one ends in a
  // slash, the image one in a dot. Device 8:0 gives "sys/dev/block/8:0/device/" under the system
  // root.
  if (S_ISBLK(st.st_mode)) {
    char rel[96], sys[PLAT_PATH_SIZE];
    snprintf(rel, sizeof rel, "sys/dev/block/%u:%u/device/", major(st.st_rdev), minor(st.st_rdev));
    if (!PLAT_S_GetSystemPath(rel, sys, sizeof sys)) return false;
    *prefix = sys;
    return true;
  }
  *prefix = std::string(path) + ".";
  return true;
}

// Up to size bytes of an identity file; false when it is missing.
bool ReadIdentityFile(const std::string& path, BYTE* out, size_t size, size_t* got) {
  // An empty file still counts as found, with *got at 0; InquiryPage tests for that itself.
  FILE* f = fopen(path.c_str(), "rbe");
  if (!f) return false;
  *got = fread(out, 1, size, f);
  fclose(f);
  return true;
}

bool InquiryPage(DWORD disk, const char* page, BYTE* buf) {
  // Zeroing first means a short page is followed by zeros and a failed request leaves no old data
  // behind. The chain below also fixes the order: the prefix must be filled before the file name
  // is built from it.
  memset(buf, 0, VM_INQUIRY_DATA_SIZE);
  std::string prefix;
  size_t got = 0;
  return IdentityPrefix(disk, &prefix) && ReadIdentityFile(prefix + page, buf, VM_INQUIRY_DATA_SIZE, &got) && got > 0;
}

// ---- the x86 table's chain

// Sectors of the extended records visited by the parse of one disk.
thread_local std::vector<QWORD> t_visited;
// Number of VM_parseExtended calls now open on this thread. Zero tells VM_parseMBR that it is at
// the start of a disk, where it empties t_visited. Both are per thread, so parses of different
// disks on different threads do not mix.
thread_local DWORD t_depth = 0;

}  // namespace

int VM_S_SendInquiryPage83(DWORD disk, BYTE* buf) { return InquiryPage(disk, "vpd_pg83", buf) ? 1 : 0; }

int VM_S_SendInquiryPage80(DWORD disk, BYTE* buf) { return InquiryPage(disk, "vpd_pg80", buf) ? 1 : 0; }

// Standard inquiry data built from the vendor, model and revision texts.
int VM_S_SendInquiryPage00(DWORD disk, BYTE* buf) {
  memset(buf, 0, VM_INQUIRY_DATA_SIZE);
  std::string prefix;
  if (!IdentityPrefix(disk, &prefix)) return 0;
  // Each text goes to its place in standard SCSI inquiry data: vendor at byte 8, product at 16,
  // revision at 32.
  static const struct {
    const char* name;
    size_t at, size;
  } fields[] = {{"vendor", 8, 8}, {"model", 16, 16}, {"rev", 32, 4}};
  bool any = false;
  for (const auto& f : fields) {
    BYTE text[64];
    size_t got = 0;
    // The field is filled with blanks before the file is tried, so a missing or short text is
    // padded as inquiry data expects. The line end of a sysfs text is then trimmed, and a text
    // longer than the field is cut.
    memset(buf + f.at, ' ', f.size);
    if (!ReadIdentityFile(prefix + f.name, text, sizeof text, &got)) continue;
    any = true;
    while (got && (text[got - 1] == '\n' || text[got - 1] == '\r')) --got;
    memcpy(buf + f.at, text, got < f.size ? got : f.size);
  }
  // One text is enough for an answer. With none the call fails, although the buffer already holds
  // the blank fields.
  if (!any) return 0;
  buf[4] = 43;  // additional length: vendor, product, revision and (zero) vendor bytes present
  return 1;
}

// Returns the length in sectors, or 0 when the disk has none to give. Agent disks are answered by
// the disk data channel; an own disk must have a readable sector 0, then its capacity request
// decides, and only if that fails is the end searched by reading. The early failures leave the
// output pointers untouched, so callers set their variables to zero first.
QWORD VM_GetDiskSizeInSectors(DWORD disk, QWORD* pqwCylinders, DWORD* pdwTracks, DWORD* pdwSectors) {
  QWORD cyl = 0;
  DWORD heads = 0, spt = 0;
  if (disk >= MOUNT_FIRST_DISK_NUMBER) {
    EVENT_LOG_TRACE(14, VM_IF, "VM_GetDiskSizeInSectors: Sorry, couldn't Get Disk Size In Sectors for mount volume\n");
    StopTrace(__LINE__);
    return 0;
  }
  if (disk >= VMDB_FIRST_AGENT_DISK_NUMBER) {
    QWORD size = DAS_S_GetDiskLengthInSectors(disk, &cyl, &heads, &spt);
    if (pqwCylinders) *pqwCylinders = cyl;
    if (pdwTracks) *pdwTracks = heads;
    if (pdwSectors) *pdwSectors = spt;
    return size;
  }
  BYTE s[VM_SECTOR_SIZE];
  if (!ReadGood(disk, 0, s)) return 0;
  HANDLE h = OpenDevice(disk);
  if (!h) return 0;
  const int fd = PLAT_FdFromHandle(h);
  const bool geometry = ReadGeometry(disk, fd, &cyl, &heads, &spt);
  if (!geometry) cyl = heads = spt = 0;
  // The geometry is handed out before the size is known, and as zeros when the request failed; a
  // missing geometry alone does not fail the call.
  if (pqwCylinders) *pqwCylinders = cyl;
  if (pdwTracks) *pdwTracks = heads;
  if (pdwSectors) *pdwSectors = spt;
  QWORD bytes = 0, sectors = 0;
  const bool capacity = ReadCapacity(disk, fd, &bytes, &sectors);
  // The handle serves only the two requests above. The probe reads through ReadGood, so it can be
  // closed before either way out.
  CloseHandle(h);
  if (capacity) return sectors;

  // Probe for the end: from the geometric end by whole tracks, then halving.
  const QWORD product = geometry ? cyl * heads * spt : 0;
  // Without geometry the step starts at 2^64 - 1 and halves through values of the form 2^k - 1. On
  // a disk of 10 sectors, 15 fails, 7 reads, 14 and 10 fail, 8 and 9 read and 10 fails again; the
  // step reaches 0 with position at 9, so the size is 10.
  QWORD position = 0, step = ~0ULL;
  if (geometry && product) {
    step = spt;
    // The first probe reads position + step, which is the sector just past the geometric end. If
    // it reads, the disk is longer than its geometry and the loop walks on by tracks.
    position = product - step;
  }
  bool stepping = true, seen = false;
  while (step) {
    BYTE probe[VM_SECTOR_SIZE];
    if (ReadGood(disk, position + step, probe)) {
      seen = true;
      // After a failed probe has shortened the step, a success shortens it again and moves only by
      // the new half. Position thus stays at or below a sector that was read. A step of 1 is not
      // halved here, or the last sectors would be skipped.
      if (!stepping && step > 1 && geometry) step /= 2;
      position += step;
      stepping = true;
    } else if (!seen && position && geometry) {
      // Nothing has been read yet, so the geometric end lies past the real one: go back a track.
      // The step is capped at position to stop at 0 instead of wrapping; from there the halving
      // branch takes over.
      position -= step < position ? step : position;
    } else {
      stepping = false;
      step /= 2;
    }
  }
  // Position is the number of the last readable sector, so the count is one more. Position 0 means
  // that no sector after the first was reached and is reported as no size.
  const QWORD size = position ? position + 1 : 0;
  EVENT_LOG_TRACE(4, VM_IF, "VM_GetDiskSizeInSectors: size of disk %d is %lld\n", static_cast<int>(disk),
                  static_cast<long long>(size));
  return size;
}

// A text cut at its first blank (or zero).
static std::string VM_Cut(std::string s) {
  // The set is built with an explicit length of 2, because a constructor taking a plain C string
  // would stop before the zero. Texts from VM_Bytes can hold zeros, and those must end the text as
  // a blank does.
  size_t cut = s.find_first_of(std::string(" \0", 2));
  return cut == std::string::npos ? s : s.substr(0, cut);
}

static std::string VM_Bytes(const BYTE* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// Fills in the name, serial text and signature of a record whose uiPhysicalDiskNumber is already
// set. For an own disk the result tells only whether the inquiry was answered; the signature is
// set in both cases.
int VM_GetDiskInformation(VMDB_PHYSICAL_DISK* pd) {
  if (!pd) return 0;
  const DWORD disk = pd->uiPhysicalDiskNumber;
  if (disk >= MOUNT_FIRST_DISK_NUMBER) {
    EVENT_LOG_TRACE(14, VM_IF, "VM_GetDiskInformation: Sorry, This function Failed for mount volume\n");
    StopTrace(__LINE__);
    return 0;
  }
  if (disk >= VMDB_FIRST_AGENT_DISK_NUMBER) {
    CopyText(pd->szSerialNumber, sizeof pd->szSerialNumber, "DAS_DISK");
    pd->dwDiskSignature = DAS_S_GetDiskSignature(disk);
    char name[VMDB_NAME_SIZE + 1] = "";
    DAS_S_GetDiskName(disk, name);
    CopyText(pd->szName, sizeof pd->szName, name);
    return 1;
  }
  BYTE data[VM_INQUIRY_DATA_SIZE];
  int result = VM_S_SendInquiryPage00(disk, data);
  if (result) {
    // A field is used when the reported length reaches the number of its last byte (15 vendor, 31
    // product, 35 revision, 43 vendor-specific); a length of 0 is taken as not stated and allows
    // them all. The 43 from VM_S_SendInquiryPage00 passes every test.
    const DWORD n = data[4];
    std::string name, serial;
    if (n == 0 || n >= 15) name = VM_Cut(VM_Bytes(data + 8, 8));
    // The joined text is cut again at its first blank, and only 8 product bytes take part. Vendor
    // "ATA" with model "DISK 01" becomes "ATA-DISK".
    if ((n == 0 || n >= 31) && data[16] != ' ' && data[16] != 0) name = VM_Cut(name + "-" + VM_Bytes(data + 16, 8));
    if (n == 0 || n >= 35) serial = VM_Cut(VM_Bytes(data + 32, 4));
    // VM_S_SendInquiryPage00 leaves the bytes from 36 on at zero, so with its data this part is
    // skipped and the text is the revision alone.
    if ((n == 0 || n >= 43) && data[36] != ' ' && data[36] != 0) serial = VM_Cut(serial + "-" + VM_Bytes(data + 36, 8));
    CopyText(pd->szName, sizeof pd->szName, name.c_str());
    CopyText(pd->szSerialNumber, sizeof pd->szSerialNumber, serial.c_str());
  }
  // The signature does not wait for an answer: a disk that answers nothing
  // keeps its MBR signature.
  pd->dwDiskSignature = VM_CreatePhysicalDiskSignature(disk);
  return result;
}

// The four entries of a table: type 0x42 anywhere, looking one extended record deep.
static bool VM_HasDynamicEntry(DWORD disk, const BYTE* s, int depth) {
  for (int i = 0; i < 4; ++i) {
    // The table starts at byte 446 with 16 bytes an entry: type at offset 4, start sector at 8,
    // length at 12.
    const BYTE* e = s + 446 + 16 * i;
    if (e[4] == 0x42) return true;
    // An extended entry of the main table gives an absolute sector, so it can be read directly. At
    // depth 1 such entries are passed over, which bounds the recursion even if the records form a
    // loop. An unreadable record counts as holding no dynamic entry.
    if ((e[4] == 0x05 || e[4] == 0x0F) && depth == 0) {
      BYTE ext[VM_SECTOR_SIZE];
      if (VM_ReadSector(disk, Le32(e + 8), ext) == 0 && VM_HasDynamicEntry(disk, ext, 1)) return true;
    }
  }
  return false;
}

// Classifies the disk by its sector 0. The return value says whether the examination could be
// completed, not what was found: the class is in *pflDynamic and *pflGPT, and a plain basic disk
// also returns 1. A return of 0 makes VM_AddDisk leave the disk out.
int VM_IsDiskDynamicOrKZRepositoryOrGPT(char* pszText, DWORD* pflDynamic, DWORD* pflGPT, QWORD qwSize, DWORD disk,
                                        VM_REPOSITORY_FACTS_def* facts) {
  if (!pflDynamic) {
    EVENT_LOG_TRACE(14, VM_IF, "VM_IsDiskDynamicOrKZRepositoryOrGPT: pflIsDiskDynamic is NULL\n");
    return 0;
  }
  if (disk >= MOUNT_FIRST_DISK_NUMBER) {
    EVENT_LOG_TRACE(14, VM_IF, "VM_IsDiskDynamicOrKZRepositoryOrGPT: Sorry, This function Failed for mount volume\n");
    StopTrace(__LINE__);
    return 0;
  }
  if (VMDB_IS_AGENT_DISK_NUMBER(disk)) {
    VOK_AGENT_SERVER_INFO_def* node =
        VOK_AGENT_S_GetNodeByID(&VOK_AGENT_sVokAgentInfo, VMDB_AgentOfDiskNumber(disk));
    if (node && node->flClosing) {
      EVENT_LOG_TRACE(14, VM_IF, "VM_IsDiskDynamicOrKZRepositoryOrGPT: Sorry, connection to agent is going to be closed.\n");
      return 0;
    }
  }
  *pflDynamic = 0;
  if (pflGPT) *pflGPT = 0;
  // The facts are cleared before anything is read, so the ways out that skip the repository test,
  // such as a GPT disk or a Solaris label, report no repository.
  if (facts) memset(facts, 0, sizeof *facts);
  BYTE s[VM_SECTOR_SIZE];
  if (VM_ReadSector(disk, 0, s) != 0) {
    EVENT_LOG_TRACE(4, VM_IF, "VM_IsDiskDynamicOrKZRepositoryOrGPT: Sorry, couldn't read MBR of disk [%d] \n",
                    static_cast<int>(disk));
    return 0;
  }
  // This test must come before the boot mark: a protective MBR ends in the same 0xAA55 and would
  // otherwise be handled as an ordinary x86 table.
  if (EFI_S_IsPmbrValid(s)) {
    EVENT_LOG_TRACE(4, VM_IF, "VM_IsDiskDynamicOrKZRepositoryOrGPT: found GPT disk [%d] \n", static_cast<int>(disk));
    if (pflGPT) *pflGPT = 1;
    return 1;
  }
  const WORD mark = Le16(s + 510);
  if (mark == 0xAA55 || mark == 0xAA33) {
    // The repository test compares with this server's own list and name, so it is made for own
    // disks only.
    if (disk < VMDB_FIRST_AGENT_DISK_NUMBER && facts) {
      DWORD isRep = 0, length = sizeof facts->szOwner;
      if (RepLib_Utils_S_IsRepDiskBySector0(s, &isRep, facts->szOwner, &length)) {
        // The list is searched by the disk signature at byte 440, and the result is kept even if
        // isRep turns out 0.
        facts->flKnownLocation = REPLIB_LISTMGR_S_IsExistsRepositoryOnDiskByDiskSignature(Le32(s + 440)) ? 1 : 0;
        if (isRep) {
          facts->flIsRepository = 1;
          facts->flOwnRepository = 0;
          // A repository is this server's own only if its location is known and the owner written
          // on the disk equals this host's fully qualified name. If the name cannot be had, the
          // flag stays 0.
          if (facts->flKnownLocation) {
            char own[VM_OWNER_TEXT_SIZE] = "";
            DWORD size = sizeof own;
            if (WinUtils_S_GetDnsFullyQualifiedName(own, &size) && strcmp(own, facts->szOwner) == 0)
              facts->flOwnRepository = 1;
          }
        }
      }
    }
    BYTE priv[VM_SECTOR_SIZE];
    // The private header of a dynamic disk is looked for in the last sector, then in sector 6.
    // Failing to read a sector that is needed ends the examination with 0, while finding no header
    // in either place is a normal basic disk.
    if (VM_ReadSector(disk, qwSize ? qwSize - 1 : 0, priv) != 0) return 0;
    if (memcmp(priv, "PRIVHEAD", 8) != 0) {
      if (VM_ReadSector(disk, 6, priv) != 0) return 0;
      if (memcmp(priv, "PRIVHEAD", 8) != 0) return 1;
    }
    // A fixed count of bytes is copied with no terminator added, so pszText must have room for
    // VM_DYNAMIC_TEXT_SIZE bytes. It is written only when a header was found on an x86 disk.
    if (pszText) memcpy(pszText, priv + 48, VM_DYNAMIC_TEXT_SIZE);
    // The header alone does not decide: the table must also have an entry of type 0x42. A header
    // on a disk without one leaves the disk basic.
    if (VM_HasDynamicEntry(disk, s, 0)) *pflDynamic = 1;
    return 1;
  }
  // The bytes DA BE at 508, the big-endian Solaris label mark, read as 0xBEDA in little-endian
  // order.
  if (Le16(s + 508) == 0xBEDA) {
    const QWORD perCylinder = static_cast<QWORD>(Be16(s + 436)) * Be16(s + 438);
    for (int i = 0; i < 8; ++i) {
      if (Be16(s + 142 + 4 * i) != 15) continue;
      BYTE priv[VM_SECTOR_SIZE];
      // The slice start is in cylinders. With 16 heads and 63 sectors a cylinder has 1008, so a
      // slice at cylinder 2 has its header looked for in sector 2 * 1008 + 1 = 2017. Only the
      // first slice with tag 15 is examined.
      if (VM_ReadSector(disk, Be32(s + 444 + 8 * i) * perCylinder + 1, priv) != 0) return 0;
      if (memcmp(priv, "PRIVHEAD", 8) == 0) *pflDynamic = 1;
      break;
    }
    return 1;
  }
  // A sector 0 of no known kind, a blank disk for instance, is still a success, so the disk gets
  // its record.
  return 1;
}

// Size and class are found before the record is added, so a failure of either leaves nothing to
// undo. The new record has no sGUID yet; it must get one, and a disk with the same GUID, before
// volumes can be added on it.
VMDB_PHYSICAL_DISK* VM_AddDisk(DWORD disk) {
  if (disk >= MOUNT_FIRST_DISK_NUMBER) {
    EVENT_LOG_TRACE(14, VM_IF, "VM_AddDisk: Sorry, VM_AddDisk failed for mount volume\n");
    StopTrace(__LINE__);
    return nullptr;
  }
  QWORD cyl = 0;
  DWORD heads = 0, spt = 0;
  const QWORD size = VM_GetDiskSizeInSectors(disk, &cyl, &heads, &spt);
  if (!size) return nullptr;
  DWORD dynamic = 0, gpt = 0;
  char text[VM_DYNAMIC_TEXT_SIZE];
  VM_REPOSITORY_FACTS_def facts;
  if (!VM_IsDiskDynamicOrKZRepositoryOrGPT(text, &dynamic, &gpt, size, disk, &facts)) {
    EVENT_LOG_TRACE(14, VM_IF, "VM_AddDisk: Sorry, couldn't VM_IsDiskDynamicOrKZRepositoryOrGPT \n");
    return nullptr;
  }
  VMDB_PHYSICAL_DISK* pd = VMDB_AddPhysicalDisk();
  if (!pd) {
    EVENT_LOG_TRACE(14, VM_IF, "VM_AddDisk: Sorry, couldn't VMDB_AddPhysicalDisk \n");
    return nullptr;
  }
  pd->flClustered = 0;  // the agent disk's cluster flag comes with the disk data channel
  pd->flDynamic = dynamic;
  pd->flGPT = gpt;
  pd->qwSize = size;
  pd->qwCylinders = cyl;
  pd->dwTracksPerCylinder = heads;
  pd->dwSectorsPerTrack = spt;
  // VM_GetDiskInformation below reads the disk number from the record, so it must be set by then.
  pd->uiPhysicalDiskNumber = disk;
  pd->flValid = 1;
  pd->flIsRepository = facts.flIsRepository;
  pd->flKnownLocation = facts.flKnownLocation;
  pd->flOwnRepository = facts.flOwnRepository;
  pd->dwRepositoryVolumes = facts.dwRepositoryVolumes;
  pd->dwFirstRepositoryVolume = 0xFFFFFFFFu;
  CopyText(pd->szOwner, sizeof pd->szOwner, facts.szOwner);
  // The result is not tested: a disk that does not answer the inquiry is still listed, with an
  // empty name and serial text but with its signature.
  VM_GetDiskInformation(pd);
  EVENT_LOG_TRACE(4, VM_IF, "VM_AddDisk: Disk %d signature 0x%x name %s size %lld\n", static_cast<int>(disk),
                  pd->dwDiskSignature, pd->szName, static_cast<long long>(size));
  return pd;
}

// Adds one partition, one component and one volume over the same sectors, tied by their numbers;
// the pointers between them are left to the connection pass. It is all or nothing: each failure
// removes the records added before it.
VMDB_VOLUME* VM_S_AddSimpleVolume(VMDB_PHYSICAL_DISK* pd, QWORD start, QWORD length, DWORD lvm) {
  VMDB_PARTITION* p = VMDB_AddPartition();
  if (!p) {
    EVENT_LOG_TRACE(8, VM_IF, "AddSimpleVolume: VMDB_AddPartition return NULL\n");
    return nullptr;
  }
  VMDB_COMPONENT* c = VMDB_AddComponent();
  if (!c) {
    EVENT_LOG_TRACE(8, VM_IF, "AddSimpleVolume: VMDB_AddComponent return NULL\n");
    VMDB_RemovePartition(p);
    return nullptr;
  }
  VMDB_VOLUME* v = VMDB_AddVolume();
  if (!v) {
    EVENT_LOG_TRACE(8, VM_IF, "AddSimpleVolume: VMDB_AddVolume return NULL\n");
    VMDB_RemoveComponent(c);
    VMDB_RemovePartition(p);
    return nullptr;
  }
  // The disk record with this GUID must already exist. It supplies the disk number for the
  // partition and the group GUID for all three records. A null pd ends here too, so the code below
  // can use it.
  VMDB_DISK* d = pd ? VMDB_GetDiskByGUID(pd->sGUID) : nullptr;
  if (!d) {
    EVENT_LOG_TRACE(8, VM_IF, "AddSimpleVolume: VMDB_GetDiskByGUID return NULL\n");
    VMDB_RemoveVolume(v);
    VMDB_RemoveComponent(c);
    VMDB_RemovePartition(p);
    return nullptr;
  }
  v->uiVolumeID = VM_uiVolumeDummyID++;
  snprintf(v->VolumeName, sizeof v->VolumeName, "Volume-%u", v->uiVolumeID);
  snprintf(v->szMount, sizeof v->szMount, "Volume-%u", v->uiVolumeID);
  CopyText(v->szState, sizeof v->szState, "SIMPLE");
  v->qwSize = length;
  // Raw is a starting value, which the parsers below and the recognisers replace once they know
  // more.
  v->dwType = VMDB_VOLUME_TYPE_RAW;
  memcpy(v->szDiskGroupGUID, d->szDiskGroupGUID, VMDB_GUID_TEXT_SIZE);
  // The volume takes over the flag of its disk, because the recognisers see only the volume when
  // they choose between a plain and a repository type.
  v->flOwnRepository = pd->flOwnRepository;

  c->ComponentVBLK_ID = VM_uiComponentDummyID++;
  snprintf(c->szComponentName, sizeof c->szComponentName, "Component-%u", c->ComponentVBLK_ID);
  CopyText(c->szComponentState, sizeof c->szComponentState, "BASIC");
  c->uiOnVolumeID = v->uiVolumeID;
  c->eComponentType = VMDB_COMPONENT_TYPE_BASIC;
  c->bNumberOfParts = 1;
  memcpy(c->szDiskGroupGUID, d->szDiskGroupGUID, VMDB_GUID_TEXT_SIZE);

  // The new partition has the number just before the counter. VM_parseSolaris relies on this to
  // find it again, so nothing may draw another number in between.
  p->uiPartitonID = VM_uiPartitonDummyID++;
  p->dwComponentID = c->ComponentVBLK_ID;
  p->qwStart = start;
  p->qwSize = length;
  p->onDiskID = d->uiDiskID;
  p->dwLVM = lvm;
  memcpy(p->szDiskGroupGUID, d->szDiskGroupGUID, VMDB_GUID_TEXT_SIZE);
  return v;
}

// Recognises an NTFS volume that covers the disk from sector 0, with no partition table. The
// signatures of pd change only if flSetSignatures is set and all tests have passed.
int VM_IsNTFSPartitionInSector0(VMDB_PHYSICAL_DISK* pd, const BYTE* s, int flSetSignatures) {
  if (!pd || !s) return 0;
  const WORD mark = Le16(s + 510);
  if ((mark != 0xAA55 && mark != 0x55AA) || memcmp(s + 3, "NTFS", 4) != 0) {
    EVENT_LOG_TRACE(4, VM_IF, "VM_IsNTFSPartitionInSector0:Error in magic boot sector id\n");
    return 0;
  }
  // The mark also gives the byte order: one that reads as 0x55AA is byte-swapped, and the sector
  // count is then taken as big-endian.
  const QWORD total = mark == 0x55AA ? Be64(s + 40) : Le64(s + 40);
  // On a disk of 1000 sectors a count of 999 passes and becomes a volume of 1000; a count of 1000
  // is refused.
  if (total >= pd->qwSize) {  // total + 1 sectors must fit the disk
    EVENT_LOG_TRACE(4, VM_IF, "VM_IsNTFSPartitionInSector0:NTFS volume the total number of sector bigger then disk size\n");
    return 0;
  }
  if (flSetSignatures) {
    const DWORD serial = Le32(s + 72);
    if (!VMDB_IS_AGENT_DISK_NUMBER(pd->uiPhysicalDiskNumber)) {
      pd->dwDiskSignature = serial;
      pd->dwUniqueDiskSignature = serial;
    } else {
      char agent[VMDB_NAME_SIZE + 1] = "";
      DAS_S_GetDiskAgentName(pd->uiPhysicalDiskNumber, agent);
      // The agent's name is mixed in so that equal volume serials on disks of two agents do not
      // simply yield the same signature. The sum wraps at 32 bits, and dwUniqueDiskSignature is
      // left alone.
      pd->dwDiskSignature = serial + CalcHashValue(agent, 0xFFFFFFFFu);
    }
  }
  return 1;
}

int VM_Add_NTFS_VolumeToVMDB(VMDB_PHYSICAL_DISK* pd, const BYTE* s) {
  const QWORD total = Le16(s + 510) == 0x55AA ? Be64(s + 40) : Le64(s + 40);
  if (total >= pd->qwSize) {
    EVENT_LOG_TRACE(4, VM_IF, "VM_Add_NTFS_VolumeToVMDB:NTFS volume the total number of sector bigger then disk size\n");
    return 0;
  }
  // Looked up ahead of VM_S_AddSimpleVolume, so that a missing disk is reported before any record
  // is taken from the pools.
  if (!VMDB_GetDiskByGUID(pd->sGUID)) {
    EVENT_LOG_TRACE(8, VM_IF, "VM_Add_NTFS_VolumeToVMDB:VMDB_GetDiskByGUID return NULL\n");
    return 0;
  }
  // The count in the boot sector leaves out the volume's last sector, which holds the backup boot
  // sector; hence the one added.
  VMDB_VOLUME* v = VM_S_AddSimpleVolume(pd, 0, total + 1, 0);
  if (!v) {
    EVENT_LOG_TRACE(8, VM_IF, "VM_Add_NTFS_VolumeToVMDB:get chunk memory problem\n");
    return 0;
  }
  // There is no table entry to take a partition type from, so the x86 type of NTFS is set
  // directly.
  v->bPartitionType = 7;
  return 1;
}

int VM_ParseAndBuildNTFSPartitionInSector0(VMDB_PHYSICAL_DISK* pd, const BYTE* s) {
  // The recognition sets the signatures before the volume is added. A 0 from either step lets
  // VM_parseX86MBR go on and read the sector as a partition table.
  return VM_IsNTFSPartitionInSector0(pd, s, 1) && VM_Add_NTFS_VolumeToVMDB(pd, s) ? 1 : 0;
}

// Reads one table and passes it to the parser for its mark. The outer call uses base 0; for an
// extended record base is the start of the whole extended partition. The x86 parser comes back
// here through VM_parseExtended, once for each record of the chain.
int VM_parseMBR(VMDB_PHYSICAL_DISK* pd, QWORD sector, QWORD base) {
  if (!pd) return 0;
  // Only the outermost call may empty the list; doing so in a nested one would lose the sectors
  // that reveal a loop.
  if (t_depth == 0) t_visited.clear();
  BYTE s[VM_SECTOR_SIZE];
  if (VM_ReadSector(pd->uiPhysicalDiskNumber, sector, s) != 0) {
    EVENT_LOG_TRACE(8, VM_IF, "VM_parseMBR: VM_ReadSector failed to read sector %lld from disk %d\n",
                    static_cast<long long>(sector), static_cast<int>(pd->uiPhysicalDiskNumber));
    return 0;
  }
  const WORD mark = Le16(s + 510);
  if (mark == 0xAA55 || mark == 0xAA33) return VM_parseX86MBR(pd, sector, base, s);
  if (Le16(s + 508) == 0xBEDA) return VM_parseSolarisOnSparcMBR(pd, sector, base, s);
  if (Le16(s + 508) == 0xDABE) return VM_parseSolarisOnX86MBR(pd, sector, base, s);
  EVENT_LOG_TRACE(8, VM_IF, "VM_parseMBR: Unknown MBR type \n");
  return 0;
}

// Parses the extended record at sector with base b, refusing a loop or a
// chain deeper than the disk could hold.
static int VM_parseExtended(VMDB_PHYSICAL_DISK* pd, QWORD sector, QWORD b) {
  // Each record is noted before it is parsed, so one that links to itself or to an earlier record
  // is refused instead of adding the same volumes again.
  for (QWORD seen : t_visited)
    if (seen == sector) {
      EVENT_LOG_TRACE(12, VM_IF, "VM_parseX86MBR: extended chain of disk %d links back to sector %lld\n",
                      static_cast<int>(pd->uiPhysicalDiskNumber), static_cast<long long>(sector));
      return 0;
    }
  // Sector 0 is refused as well: it is the main table, whose entries must not be read as those of
  // an extended record.
  if (t_depth >= kMaxChainDepth || t_depth >= pd->qwSize || sector == 0) {
    EVENT_LOG_TRACE(12, VM_IF, "VM_parseX86MBR: extended chain of disk %d is deeper than the disk\n",
                    static_cast<int>(pd->uiPhysicalDiskNumber));
    return 0;
  }
  t_visited.push_back(sector);
  ++t_depth;
  int r = VM_parseMBR(pd, sector, b);
  // Only the depth is taken back. The sector stays in t_visited, so a second chain on the same
  // disk cannot enter a record already parsed.
  --t_depth;
  return r;
}

int VM_parseX86MBR(VMDB_PHYSICAL_DISK* pd, QWORD sector, QWORD b, const BYTE* s) {
  const DWORD disk = pd->uiPhysicalDiskNumber;
  if (sector == 0) {
    // A boot sector carries the same end mark as a table, so NTFS is tried first; its code bytes
    // at 446 would otherwise be read as entries.
    if (VM_ParseAndBuildNTFSPartitionInSector0(pd, s)) {
      EVENT_LOG_TRACE(4, VM_IF, "VM_parseX86MBR:We found NTFS partition in Sector 0\n");
      return 1;
    }
    // All four entries are checked before a volume is added, so a bad main table adds nothing.
    // Empty entries are checked too. Extended records do not pass through here, as their start
    // sectors are not counted from the start of the disk.
    for (int i = 0; i < 4; ++i) {
      const BYTE* e = s + 446 + 16 * i;
      const QWORD start = Le32(e + 8), length = Le32(e + 12);
      const char* why = nullptr;
      char line[160];
      if (e[0] != 0x00 && e[0] != 0x80) {
        snprintf(line, sizeof line, "(MBR entry %d bActiveBoot 0x%x)", i, e[0]);
        why = line;
      } else if (start > pd->qwSize) {
        snprintf(line, sizeof line, "(MBR entry %d partition started in sector number bigger then size of disk)", i);
        why = line;
      } else if (start + length > pd->qwSize) {  // in 64 bits: a 32-bit sum could wrap
        snprintf(line, sizeof line, "(MBR entry %d partition ended in sector number bigger then size of disk)", i);
        why = line;
      }
      if (!why) continue;
      EVENT_LOG_TRACE(12, VM_IF, "VM_parseX86MBR:We found invalid MBR in Disk %d Sector 0 %s\n", static_cast<int>(disk),
                      why);
      EVENT_LOG_TRACE(14, VM_IF, "We have found a problem with MBR on disk (0x%x). Volumes on this disk can not be protected",
                      pd->dwDiskSignature);
      CLOG_Add(7554, pd->dwDiskSignature);
      return 0;
    }
  }
  for (int i = 0; i < 4; ++i) {
    const BYTE* e = s + 446 + 16 * i;
    const BYTE type = e[4];
    if (type == 0) continue;
    const QWORD start = Le32(e + 8), length = Le32(e + 12);
    const bool extended = type == 0x05 || type == 0x0F;
    // Only the main table carries the disk signature at byte 440, so extended records must not
    // overwrite it.
    if (b == 0) pd->dwUniqueDiskSignature = Le32(s + 440);
    // A Linux or LVM partition is searched for LVM data in its first two sectors. If there is
    // some, the LVM parser takes over and no simple volume is added; if not, or if the read fails,
    // the entry is handled like the others.
    if (type == 0x83 || type == 0x8E) {
      BYTE two[2 * VM_SECTOR_SIZE] = {};
      if (VM_ReadSectors(disk, sector + start, two, 2) == 0 && LVM_S_IsLVMData(two, pd)) {
        EVENT_LOG_TRACE(4, VM_IF, "VM_parseX86MBR: Found LVM Partition on disk %d\n", static_cast<int>(disk));
        LVM_S_ParseLvmData(pd, sector + start);
        continue;
      }
    }
    // A drive's start counts from the record that holds it, a link's from the start of the
    // extended partition. With b = 1000, the record at 1000 may hold a drive at 63, which starts
    // at 1063, and a link of 5000, which leads to the record at 6000; a drive at 63 there starts
    // at 6063. In the main table sector and b are 0, so starts are absolute.
    const QWORD volumeStart = extended && b != 0 ? b + start : sector + start;
    VMDB_VOLUME* v = VM_S_AddSimpleVolume(pd, volumeStart, length, 0);
    if (!v) {
      EVENT_LOG_TRACE(8, VM_IF, "VM_parseX86MBR: AddSimpleVolume return NULL\n");
      return 0;
    }
    v->flOnExtended = b != 0;
    v->bPartitionType = type;
    if (!extended) continue;
    v->dwType = VMDB_VOLUME_TYPE_EXTENDED;
    // The main table's extended entry sets the base for the whole chain; later links pass it on
    // unchanged.
    const int r = b == 0 ? VM_parseExtended(pd, start, start) : VM_parseExtended(pd, b + start, b);
    // A broken chain fails the whole parse, but the volumes added up to that point stay in the
    // database.
    if (!r) return 0;
  }
  return 1;
}

// The slices of a Solaris label, big-endian (SPARC) or little-endian (x86).
static int VM_parseSolaris(VMDB_PHYSICAL_DISK* pd, const BYTE* s, bool sparc) {
  // Both label kinds have one layout and differ in byte order, so all fields go through these two
  // readers.
  auto u16 = [&](size_t at) { return sparc ? Be16(s + at) : Le16(s + at); };
  auto u32 = [&](size_t at) { return sparc ? Be32(s + at) : Le32(s + at); };
  const QWORD perCylinder = static_cast<QWORD>(u16(436)) * u16(438);
  char name[9];
  // The name may fill all 8 bytes without a zero, so the copy is terminated here.
  memcpy(name, s + 132, 8);
  name[8] = 0;
  for (int i = 0; i < 8; ++i) {
    const WORD tag = u16(142 + 4 * i), flags = u16(144 + 4 * i);
    // Slices are kept by tag: 2 root, 4 usr, 7 var and 8 home. Others, among them swap and the
    // slice over the whole disk, are passed over, as is one whose flags are exactly 1.
    if (flags == 1 || (tag != 2 && tag != 4 && tag != 7 && tag != 8)) continue;
    // The start is in cylinders and the length already in sectors. With 16 heads and 63 sectors, a
    // slice at cylinder 3 starts at sector 3024.
    VMDB_VOLUME* v = VM_S_AddSimpleVolume(pd, u32(444 + 8 * i) * perCylinder, u32(448 + 8 * i), 0);
    if (!v) return 0;
    // Slices of an x86 label keep the "Volume-n" name; only SPARC ones are named after the label
    // and slice number.
    if (!sparc) continue;
    VMDB_PARTITION* p = VMDB_GetPartitonByID(VM_uiPartitonDummyID - 1);
    // The longest label is 8 name characters, an underscore and one digit, which fits well within
    // the 20 bytes.
    char label[VMDB_LABEL_TEXT_SIZE];
    if (name[0])
      snprintf(label, sizeof label, "%s_%d", name, i);
    else
      snprintf(label, sizeof label, "NoName_%d", i);
    if (p) CopyText(p->szLabelText, sizeof p->szLabelText, label);
    CopyText(v->szMount, sizeof v->szMount, label);
  }
  return 1;
}

// The sector and base are not used, because slice positions count from the start of the disk.
int VM_parseSolarisOnSparcMBR(VMDB_PHYSICAL_DISK* pd, QWORD, QWORD, const BYTE* s) {
  return VM_parseSolaris(pd, s, true);
}

int VM_parseSolarisOnX86MBR(VMDB_PHYSICAL_DISK* pd, QWORD, QWORD, const BYTE* s) {
  return VM_parseSolaris(pd, s, false);
}

// ---- recognisers

static bool VM_BootMark(const BYTE* b) { return Le16(b + 510) == 0xAA55; }

// Like the other recognisers here, this sets the type and returns 1 on a match, and on 0 leaves
// the volume as it was, so that the next one can be tried.
int VM_IsANTFSBootSector(const BYTE* b, VMDB_VOLUME* v) {
  if (!b || !v || !VM_BootMark(b) || memcmp(b + 3, "NTFS    ", 8) != 0) return 0;
  v->dwType = v->flOwnRepository == 1 ? VMDB_VOLUME_TYPE_NTFS_REPOSITORY : VMDB_VOLUME_TYPE_NTFS;
  return 1;
}

int VM_IsAFAT16BootSector(const BYTE* b, VMDB_VOLUME* v) {
  if (!b || !v || !VM_BootMark(b) || memcmp(b + 3, "MSDOS5.0", 8) != 0) return 0;
  // On this server's own repository disk a match here gets the FAT32 repository type, the same as
  // VM_IsAFAT32KZRepBootSector sets.
  v->dwType = v->flOwnRepository == 1 ? VMDB_VOLUME_TYPE_FAT32_REPOSITORY : VMDB_VOLUME_TYPE_FAT;
  return 1;
}

int VM_IsAFAT32KZRepBootSector(const BYTE* b, VMDB_VOLUME* v) {
  // This mark counts only on an own repository; elsewhere the volume stays unrecognised here.
  if (!b || !v || !VM_BootMark(b) || !v->flOwnRepository || memcmp(b + 3, "VX5DOS32", 8) != 0) return 0;
  v->dwType = VMDB_VOLUME_TYPE_FAT32_REPOSITORY;
  return 1;
}

int VM_IsAX86EXT2BootSector(const BYTE* b, VMDB_VOLUME* v) {
  // Offset 56 is that of the magic within the ext superblock, so b must point to the superblock,
  // which lies 1024 bytes into the volume, not to the volume's first sector.
  if (!b || !v || Le16(b + 56) != 0xEF53) return 0;
  v->dwType = EXT2_S_IsExt3Volume(b) ? VMDB_VOLUME_TYPE_X86_EXT3 : VMDB_VOLUME_TYPE_X86_EXT2;
  char label[17];
  // A label of 16 characters has no terminating zero on disk, hence the extra byte. The label
  // replaces the "Volume-n" text in szMount.
  memcpy(label, b + 120, 16);
  label[16] = 0;
  CopyText(v->szMount, sizeof v->szMount, label);
  return 1;
}

int VM_IsAReiserFsBootSector(const BYTE* b, VMDB_VOLUME* v) {
  // The magic with its terminating zero, compared as bytes: the sector need
  // not hold a zero before the end of the buffer.
  if (!b || !v || memcmp(b + 52, "ReIsEr2Fs", 10) != 0) return 0;
  v->dwType = VMDB_VOLUME_TYPE_REISER_FS;
  char label[17];
  memcpy(label, b + 100, 16);
  label[16] = 0;
  CopyText(v->szMount, sizeof v->szMount, label);
  return 1;
}

int VM_IsAX86UFSBootSector(const BYTE* b, VMDB_VOLUME* v) {
  // The magic lies at byte 1372, beyond the first two sectors of 512 bytes, so the buffer must
  // hold at least 1376 bytes.
  if (!b || !v || Le32(b + 1372) != 0x00011954) return 0;
  v->dwType = VMDB_VOLUME_TYPE_X86_UFS;
  return 1;
}

int VM_IsASparcUFSBootSector(const BYTE* b, VMDB_VOLUME* v) {
  // The same UFS magic 0x00011954 stored big-endian: the bytes 00 01 19 54 read as 0x54190100 in
  // little-endian order.
  if (!b || !v || Le32(b + 1372) != 0x54190100) return 0;
  v->dwType = VMDB_VOLUME_TYPE_SPARC_UFS;
  return 1;
}

int VM_IsASparcVxFSBootSector(const BYTE* b, VMDB_VOLUME* v) {
  // The VxFS magic as a big-endian system writes it, the bytes A5 01 FC F5, read in little-endian
  // order.
  if (!b || !v || Le32(b) != 0xF5FC01A5) return 0;
  v->dwType = VMDB_VOLUME_TYPE_SOLARIS_VXFS;
  return 1;
}

int VM_AddVirtualUnknownPartitions(VMDB_VOLUME* v) {
  if (!v) return 1;
  // The type for a volume without a recognised file system. A volume from VM_S_AddSimpleVolume has
  // the state "SIMPLE" and so becomes unformatted; only the state "PHYDISK" gives the disk type.
  v->dwType = strcmp(v->szState, "PHYDISK") == 0 ? VMDB_VOLUME_TYPE_DISK : VMDB_VOLUME_TYPE_UNFORMATTED;
  return 1;
}
