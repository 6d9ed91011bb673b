// Raw disks and volumes on Linux (see RawDisk.h).
#include "platform/RawDisk.h"

#include "foundation/Crc32.h"
#include "platform/FileObjects.h"
#include "platform/KernelObjects.h"
#include "platform/LastError.h"
#include "platform/Registry.h"
#include "platform/Root.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/blkpg.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <mutex>
#include <set>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

// ---- little-endian fields -------------------------------------------------

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened before its shift, so a top byte of 0x80 or more is not moved into the sign
// bit of an int. The bytes 78 56 34 12 give 0x12345678, whatever the byte order of the host.
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t Le64(const uint8_t* p) { return Le32(p) | (static_cast<uint64_t>(Le32(p + 4)) << 32); }
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The common CRC-32 of GPT headers and entry arrays (initial and final
// inversion).
uint32_t GptCrc32(const uint8_t* p, size_t n) { return ~CalcHashValueWithLength(p, 0xFFFFFFFFu, n); }

// ---- transfers by descriptor ------------------------------------------------

bool ReadFd(int fd, uint64_t offset, void* buffer, size_t length) {
  auto* p = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < length) {
    ssize_t n = pread(fd, p + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      PLAT_SetLastErrorFromErrno();
      return false;
    }
    if (n == 0) {
      SetLastError(ERROR_HANDLE_EOF);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool WriteFd(int fd, uint64_t offset, const void* buffer, size_t length) {
  const auto* p = static_cast<const uint8_t*>(buffer);
  size_t done = 0;
  while (done < length) {
    ssize_t n = pwrite(fd, p + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 while bytes remain is taken as an error, since retrying it could loop forever.
    // Whatever was written before a failure stays written.
    if (n <= 0) {
      if (n < 0)
        PLAT_SetLastErrorFromErrno();
      else
        SetLastError(ERROR_WRITE_FAULT);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

int HandleFd(HANDLE h) {
  int fd = PLAT_FdFromHandle(h);
  if (fd < 0) SetLastError(ERROR_INVALID_HANDLE);
  return fd;
}

// Size in bytes of an open disk or image; 0 when unknown.
uint64_t DeviceSize(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return 0;
  // fstat reports no useful size for a block device, so the kernel is asked; for an image file the
  // file size is the disk size.
  if (S_ISBLK(st.st_mode)) {
    uint64_t size = 0;
    return ioctl(fd, BLKGETSIZE64, &size) == 0 ? size : 0;
  }
  return static_cast<uint64_t>(st.st_size);
}

// ---- partition tables --------------------------------------------------------

bool IsContainerType(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

// Two values are accepted for the first mark byte, so a disk carrying the repository mark is still
// read as partitioned. Extended tables are held to the plain mark only.
bool HasMbrMark(const uint8_t* sector) {
  return (sector[510] == PLAT_MBR_MARK_0 || sector[510] == PLAT_REPOSITORY_MARK_0) && sector[511] == PLAT_MBR_MARK_1;
}

bool AddEntry(PLAT_DRIVE_LAYOUT_def* l, const PLAT_PARTITION_def& e) {
  if (l->dwCount >= PLAT_LAYOUT_MAX_PARTITIONS) {
    // PLAT_GetDriveLayout looks for this very code to tell a full layout from a damaged GPT.
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  l->asPartitions[l->dwCount++] = e;
  return true;
}

// One GPT header and its entries: 1 read, 0 damaged or unreadable.
int ReadGpt(int fd, uint64_t headerLba, PLAT_DRIVE_LAYOUT_def* l) {
  uint8_t h[PLAT_SECTOR_SIZE];
  if (!ReadFd(fd, headerLba * PLAT_SECTOR_SIZE, h, sizeof h)) return 0;
  PLAT_GPT_HEADER_def hdr;
  // Passing the sector the header was read from lets the decoder refuse a copy that belongs
  // elsewhere, such as a backup header found at sector 1.
  if (PLAT_DecodeGptHeader(h, headerLba, &hdr) != PLAT_GPT_HEADER_VALID) {
    SetLastError(ERROR_INVALID_DATA);
    return 0;
  }
  uint64_t entriesLba = hdr.qwEntryLba;
  uint32_t entries = hdr.dwEntries;
  uint32_t entrySize = hdr.dwEntrySize;
  // A sane array: entries of 128 bytes or a multiple of 8 up to a sector, at
  // most PLAT_GPT_MAX_ENTRY_ARRAY bytes in all.
  if (entrySize < 128 || entrySize > PLAT_SECTOR_SIZE || entrySize % 8 ||
      static_cast<uint64_t>(entries) * entrySize > PLAT_GPT_MAX_ENTRY_ARRAY) {
    SetLastError(ERROR_INVALID_DATA);
    return 0;
  }
  // The checks above bound this allocation; the sizes come from the disk and must not be used
  // before them.
  std::vector<uint8_t> array(static_cast<size_t>(entries) * entrySize);
  if (!array.empty() && !ReadFd(fd, entriesLba * PLAT_SECTOR_SIZE, array.data(), array.size())) return 0;
  if (GptCrc32(array.data(), array.size()) != hdr.dwEntryArrayCrc) {
    SetLastError(ERROR_INVALID_DATA);
    return 0;
  }
  l->dwStyle = PLAT_LAYOUT_STYLE_GPT;
  // Starts the list afresh, so entries left by a primary header that failed halfway do not mix
  // with those of the backup.
  l->dwCount = 0;
  DWORD number = 0;
  for (uint32_t i = 0; i < entries; ++i) {
    const uint8_t* e = array.data() + static_cast<size_t>(i) * entrySize;
    static const uint8_t zero[16] = {};
    // A type of all zeros marks an unused entry. Such entries are passed over, so dwNumber counts
    // the used ones and is not the position in the array.
    if (memcmp(e, zero, 16) == 0) continue;
    uint64_t first = Le64(e + 32), last = Le64(e + 40);
    // The last sector is inclusive, so one more than it is multiplied below; the limit keeps that
    // product within 64 bits. Sectors 2048 to 4095 give a length of 2048 sectors.
    if (last < first || last > (UINT64_MAX / PLAT_SECTOR_SIZE) - 1) {
      SetLastError(ERROR_INVALID_DATA);
      return 0;
    }
    PLAT_PARTITION_def p{};
    memcpy(p.abTypeGuid, e, 16);
    p.qwStartOffset = first * PLAT_SECTOR_SIZE;
    p.qwLength = (last - first + 1) * PLAT_SECTOR_SIZE;
    // The field has 32 bits; a start beyond them is shown as the largest value, while
    // qwStartOffset stays exact.
    p.dwHiddenSectors = first > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(first);
    p.flRecognized = 1;
    p.dwNumber = ++number;
    if (!AddEntry(l, p)) return 0;
  }
  return 1;
}

// The logical partitions of the extended chain that starts at sector ext.
bool ReadExtendedChain(int fd, uint64_t ext, DWORD* number, PLAT_DRIVE_LAYOUT_def* l) {
  std::set<uint64_t> seen;
  uint64_t ebr = ext;
  for (;;) {
    // The set catches a link back to a table already visited, and its size limits a chain that
    // keeps moving on.
    if (!seen.insert(ebr).second || seen.size() > PLAT_LAYOUT_MAX_PARTITIONS) {
      SetLastError(ERROR_INVALID_DATA);  // a chain that loops or never ends
      return false;
    }
    uint8_t s[PLAT_SECTOR_SIZE];
    if (!ReadFd(fd, ebr * PLAT_SECTOR_SIZE, s, sizeof s)) return false;
    if (s[510] != PLAT_MBR_MARK_0 || s[511] != PLAT_MBR_MARK_1) {
      SetLastError(ERROR_INVALID_DATA);
      return false;
    }
    // Only the first two slots of an extended table are looked at: a partition in the first, the
    // link to the next table in the second.
    const uint8_t* e0 = s + PLAT_MBR_TABLE_OFFSET;
    const uint8_t* e1 = e0 + PLAT_MBR_ENTRY_SIZE;
    if (e0[4] != 0 && Le32(e0 + 12) != 0) {
      PLAT_PARTITION_def p{};
      // A partition counts from its own table, but a link counts from the start of the whole
      // extended partition. With ext 1000, a first entry at 63 lies at 1063; a link of 5000 leads
      // to the table at 6000, whose entry at 63 lies at 6063.
      uint64_t start = ebr + Le32(e0 + 8);
      p.bType = e0[4];
      p.flBoot = e0[0] == 0x80;
      p.qwStartOffset = start * PLAT_SECTOR_SIZE;
      p.qwLength = static_cast<uint64_t>(Le32(e0 + 12)) * PLAT_SECTOR_SIZE;
      p.dwHiddenSectors = Le32(e0 + 8);
      p.flRecognized = IsContainerType(p.bType) ? 0 : 1;
      // Continues the count of the primary partitions through the shared counter; a container in
      // this slot is listed but gets no number.
      p.dwNumber = p.flRecognized ? ++*number : 0;
      if (!AddEntry(l, p)) return false;
    }
    // A second slot that is no container, or one with a start of 0, is the regular end of the
    // chain.
    if (!IsContainerType(e1[4]) || Le32(e1 + 8) == 0) return true;
    ebr = ext + Le32(e1 + 8);
  }
}

// Cylinder, head and sector of an entry for a sector number (255 heads and
// 63 sectors a track; past cylinder 1023 the largest address).
void ChsOf(uint64_t lba, uint8_t* out) {
  uint64_t c = lba / (255 * 63);
  if (c > 1023) {
    out[0] = 0xFE;
    out[1] = 0xFF;
    out[2] = 0xFF;
    return;
  }
  // Sectors count from 1, heads and cylinders from 0. Sector 2048 gives cylinder 0, head 32 (2048
  // / 63) and sector 33 (remainder 32, plus 1).
  uint64_t h = (lba / 63) % 255, s = lba % 63 + 1;
  out[0] = static_cast<uint8_t>(h);
  // The sector number needs six bits; the two above them take bits 8 and 9 of the cylinder.
  // Cylinder 300 has bit 8 set, so 0x40 is added here and the low byte 44 goes into the next
  // field.
  out[1] = static_cast<uint8_t>(s | ((c >> 2) & 0xC0));
  out[2] = static_cast<uint8_t>(c & 0xFF);
}

// ---- system files ------------------------------------------------------------

std::mutex g_sysLock;
// A folder put before the proc and sys paths; empty means the real root. Guarded by g_sysLock and
// kept without a trailing slash, because SysPath adds one.
std::string g_sysRoot;

std::string SysPath(const std::string& rel) {
  std::lock_guard<std::mutex> g(g_sysLock);
  return (g_sysRoot.empty() ? std::string() : g_sysRoot) + "/" + rel;
}

// Reads 4095 bytes at most and strips the trailing newline, so that the text can be compared or
// converted directly. An empty file still gives true, which lets callers use it to test whether a
// file exists.
bool ReadSmallFile(const std::string& path, std::string* out) {
  FILE* f = fopen(path.c_str(), "re");
  if (!f) return false;
  char buf[4096];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  out->assign(buf, n);
  while (!out->empty() && (out->back() == '\n' || out->back() == ' ')) out->pop_back();
  return true;
}

// Resolves symbolic links and gives an empty text on failure, with errno left by realpath.
std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

std::string BaseName(const std::string& p) {
  size_t s = p.find_last_of('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

// mountinfo escapes space, tab, newline and backslash as octal.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && isdigit(static_cast<unsigned char>(s[i + 1])) &&
        isdigit(static_cast<unsigned char>(s[i + 2])) && isdigit(static_cast<unsigned char>(s[i + 3]))) {
      // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space. The loop's own step passes the fourth
      // character.
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

struct MountEntry {
  unsigned major = 0, minor = 0;
  std::string mountPoint, fsType, source, mountOptions, superOptions;
};

// Keeps the order of the system's list, in which a mount stacked on another comes later; callers
// rely on that to find the one on top. An unreadable list gives no entries, and malformed lines
// are skipped.
std::vector<MountEntry> ReadMounts() {
  std::vector<MountEntry> mounts;
  FILE* f = fopen(SysPath("proc/self/mountinfo").c_str(), "re");
  if (!f) return mounts;
  char* line = nullptr;
  size_t cap = 0;
  while (getline(&line, &cap, f) > 0) {
    std::vector<std::string> fields;
    char* save = nullptr;
    for (char* tok = strtok_r(line, " \n", &save); tok; tok = strtok_r(nullptr, " \n", &save)) fields.emplace_back(tok);
    // The number of optional fields before the lone "-" varies, so type, source and options can
    // only be located from that separator.
    auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 6 || dash == fields.end() || fields.end() - dash < 3) continue;
    MountEntry m;
    if (sscanf(fields[2].c_str(), "%u:%u", &m.major, &m.minor) != 2) continue;
    m.mountPoint = Unescape(fields[4]);
    m.mountOptions = fields[5];
    m.fsType = *(dash + 1);
    // Splitting comes first and unescaping second; the other way round, a space inside a name
    // would break it into two fields.
    m.source = Unescape(*(dash + 2));
    m.superOptions = fields.end() - dash > 3 ? *(dash + 3) : "";
    mounts.push_back(m);
  }
  free(line);
  fclose(f);
  return mounts;
}

bool PathIsUnder(const std::string& path, const std::string& mountPoint) {
  if (mountPoint == "/") return true;
  // The character after the prefix must be a slash or the end: /mnt/data2 begins with /mnt/data
  // but does not lie under it.
  return path.compare(0, mountPoint.size(), mountPoint) == 0 &&
         (path.size() == mountPoint.size() || path[mountPoint.size()] == '/');
}

void CopyText(char* out, size_t size, const std::string& s) { snprintf(out, size, "%s", s.c_str()); }

// Leaves szDevice alone; the caller decides whether that is the path it was given or the source of
// the mount.
void FillFromMount(PLAT_VOLUME_def* v, const MountEntry& m) {
  CopyText(v->szMountPoint, sizeof v->szMountPoint, m.mountPoint);
  CopyText(v->szFsType, sizeof v->szFsType, m.fsType);
  CopyText(v->szMountOptions, sizeof v->szMountOptions, m.mountOptions);
  CopyText(v->szSuperOptions, sizeof v->szSuperOptions, m.superOptions);
  v->dwMajor = m.major;
  v->dwMinor = m.minor;
  v->flHasDevNumbers = 1;
  v->flMounted = 1;
}

// The server disk number of a kernel disk (its sysfs folder), or -1.
long long ServerDiskNumber(const std::string& sysDisk) {
  std::string dev;
  unsigned major = 0, minor = 0;
  bool haveDev = ReadSmallFile(sysDisk + "/dev", &dev) && sscanf(dev.c_str(), "%u:%u", &major, &minor) == 2;
  std::string name = BaseName(sysDisk);
  char disks[PLAT_PATH_SIZE];
  if (!PLAT_GetPhysicalDrivePath(0, disks, sizeof disks)) return -1;
  std::string folder = disks;
  // The path of drive 0 serves only to learn the folder that holds the drive entries.
  folder = folder.substr(0, folder.find_last_of('/'));
  DIR* d = opendir(folder.c_str());
  if (!d) return -1;
  long long found = -1;
  while (dirent* e = readdir(d)) {
    const char* n = e->d_name;
    // Accepts the prefix followed by digits alone, so PHYSICALDRIVE12 passes and gives 12 below.
    if (strncmp(n, "PHYSICALDRIVE", 13) != 0 || !n[13] || strspn(n + 13, "0123456789") != strlen(n + 13)) continue;
    std::string entry = folder + "/" + n;
    struct stat st;
    bool match = false;
    // Device numbers are compared first because they identify a disk under whatever name the entry
    // has. The link's name is the fallback, for instance when the entry cannot be followed to a
    // block device.
    if (haveDev && stat(entry.c_str(), &st) == 0 && S_ISBLK(st.st_mode))
      match = major(st.st_rdev) == major && minor(st.st_rdev) == minor;
    if (!match) {
      char target[PATH_MAX];
      ssize_t len = readlink(entry.c_str(), target, sizeof target - 1);
      if (len > 0) {
        target[len] = 0;
        std::string real = RealPath(entry);
        match = BaseName(target) == name || (!real.empty() && BaseName(real) == name);
      }
    }
    if (match) {
      found = strtoll(n + 13, nullptr, 10);
      break;
    }
  }
  closedir(d);
  return found;
}

// Descends from a block device to the disks beneath it. A stacked device (device mapper, software
// RAID) lists its members under slaves and each is followed in turn; a device without members is a
// leaf and adds one extent. The extents therefore cover the whole leaf devices, not just the
// ranges a logical volume uses on them.
bool CollectExtents(const std::string& sysDev, int depth, std::vector<PLAT_DISK_EXTENT_def>* out, DWORD max) {
  if (depth > 8) {
    SetLastError(ERROR_INVALID_DATA);
    return false;
  }
  std::vector<std::string> slaves;
  if (DIR* d = opendir((sysDev + "/slaves").c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') slaves.emplace_back(e->d_name);
    closedir(d);
  }
  if (!slaves.empty()) {
    // readdir has no fixed order; sorting makes the order of the extents repeatable. It goes by
    // text, so sda10 comes before sda2.
    std::sort(slaves.begin(), slaves.end());
    for (const std::string& s : slaves) {
      std::string real = RealPath(sysDev + "/slaves/" + s);
      if (real.empty() || !CollectExtents(real, depth + 1, out, max)) {
        if (real.empty()) SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
      }
    }
    return true;
  }
  std::string text;
  std::string disk = sysDev;
  uint64_t start = 0, size = 0;
  // Only a partition has this file. Its folder lies inside that of its disk, so cutting off the
  // last name gives the disk; this needs sysDev to be a resolved path.
  if (ReadSmallFile(sysDev + "/partition", &text)) {
    disk = sysDev.substr(0, sysDev.find_last_of('/'));
    if (!ReadSmallFile(sysDev + "/start", &text)) {
      SetLastError(ERROR_INVALID_DATA);
      return false;
    }
    start = strtoull(text.c_str(), nullptr, 10);
  }
  if (ReadSmallFile(sysDev + "/size", &text)) size = strtoull(text.c_str(), nullptr, 10);
  long long number = ServerDiskNumber(disk);
  // A disk with no drive entry of its own cannot be named to the caller, so the whole request
  // fails rather than returning an incomplete list.
  if (number < 0 || number > 0xFFFFFFFFLL) {
    SetLastError(ERROR_NOT_FOUND);
    return false;
  }
  if (out->size() >= max) {
    SetLastError(ERROR_MORE_DATA);
    return false;
  }
  // sysfs counts start and size in units of 512 bytes, whatever the disk's own block size.
  out->push_back({static_cast<DWORD>(number), start * PLAT_SECTOR_SIZE, size * PLAT_SECTOR_SIZE});
  return true;
}

// ---- a detached volume ----------------------------------------------------------

struct DETACHED_VOLUME_def : PLAT_OBJECT_def {
  std::string sDevice, sMountPoint, sFsType, sData;
  unsigned long ulFlags = 0;
  int iHoldFd = -1;
  bool flReattached = false;
  DWORD dwReattachError = 0;

  DWORD Reattach() {
    if (flReattached) return dwReattachError;
    flReattached = true;
    // The exclusive hold has to go first: the kernel refuses to mount a device that is held open
    // with O_EXCL.
    if (iHoldFd >= 0) {
      close(iHoldFd);
      iHoldFd = -1;
    }
    if (mount(sDevice.c_str(), sMountPoint.c_str(), sFsType.c_str(), ulFlags,
              sData.empty() ? nullptr : sData.c_str()) != 0)
      dwReattachError = PLAT_ErrorFromErrno(errno);
    return dwReattachError;
  }
  BOOL Close() override {
    Reattach();
    return TRUE;
  }
};

// Mount flags of the per-mount options; the file system's own options are
// handed back as data (without the read-only or read-write word).
unsigned long MountFlags(const std::string& options) {
  unsigned long flags = 0;
  size_t at = 0;
  // The comparison includes the end, so an empty text makes one turn with an empty option that
  // matches nothing. "rw,nosuid,relatime" gives MS_NOSUID and MS_RELATIME; words not listed here,
  // such as rw, add no flag.
  while (at <= options.size()) {
    size_t comma = options.find(',', at);
    std::string o = options.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    if (o == "ro") flags |= MS_RDONLY;
    else if (o == "nosuid") flags |= MS_NOSUID;
    else if (o == "nodev") flags |= MS_NODEV;
    else if (o == "noexec") flags |= MS_NOEXEC;
    else if (o == "sync") flags |= MS_SYNCHRONOUS;
    else if (o == "dirsync") flags |= MS_DIRSYNC;
    else if (o == "noatime") flags |= MS_NOATIME;
    else if (o == "nodiratime") flags |= MS_NODIRATIME;
    else if (o == "relatime") flags |= MS_RELATIME;
    else if (o == "strictatime") flags |= MS_STRICTATIME;
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return flags;
}

std::string MountData(const std::string& superOptions) {
  std::string data;
  size_t at = 0;
  while (at <= superOptions.size()) {
    size_t comma = superOptions.find(',', at);
    std::string o = superOptions.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    // "rw,errors=remount-ro,stripe=4" gives "errors=remount-ro,stripe=4": whole words are
    // compared, so the "ro" inside an option is left alone.
    if (!o.empty() && o != "rw" && o != "ro") data += (data.empty() ? "" : ",") + o;
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return data;
}

}  // namespace

// ---- transfers -----------------------------------------------------------------

BOOL PLAT_ReadAt(HANDLE hFile, QWORD qwOffset, void* pBuffer, DWORD dwLength) {
  int fd = HandleFd(hFile);
  if (fd < 0) return FALSE;
  // A null buffer is allowed with a length of 0, where the transfer succeeds without touching the
  // disk.
  if (!pBuffer && dwLength) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return ReadFd(fd, qwOffset, pBuffer, dwLength) ? TRUE : FALSE;
}

BOOL PLAT_WriteAt(HANDLE hFile, QWORD qwOffset, const void* pBuffer, DWORD dwLength) {
  int fd = HandleFd(hFile);
  if (fd < 0) return FALSE;
  if (!pBuffer && dwLength) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return WriteFd(fd, qwOffset, pBuffer, dwLength) ? TRUE : FALSE;
}

// ---- layouts -------------------------------------------------------------------

DWORD PLAT_GptCrc32(const void* pData, size_t dwLength) {
  return GptCrc32(static_cast<const uint8_t*>(pData), dwLength);
}

// Checks in a fixed order: signature, size, checksum, then position. A wrong signature leaves the
// output zeroed; with later failures the fields are already filled, so a caller can still examine
// a damaged header. h must hold a full sector.
int PLAT_DecodeGptHeader(const BYTE* h, QWORD qwLba, PLAT_GPT_HEADER_def* o) {
  memset(o, 0, sizeof *o);
  if (memcmp(h, "EFI PART", 8) != 0) return PLAT_GPT_HEADER_BAD_SIGNATURE;
  o->dwHeaderSize = Le32(h + 12);
  o->dwHeaderCrc = Le32(h + 16);
  o->qwMyLba = Le64(h + 24);
  o->qwAlternateLba = Le64(h + 32);
  o->qwFirstUsableLba = Le64(h + 40);
  o->qwLastUsableLba = Le64(h + 48);
  memcpy(o->abDiskGuid, h + 56, 16);
  o->qwEntryLba = Le64(h + 72);
  o->dwEntries = Le32(h + 80);
  o->dwEntrySize = Le32(h + 84);
  o->dwEntryArrayCrc = Le32(h + 88);
  // Must come before the copy below, which takes its length from the header itself.
  if (o->dwHeaderSize < PLAT_GPT_MIN_HEADER_SIZE || o->dwHeaderSize > PLAT_SECTOR_SIZE)
    return PLAT_GPT_HEADER_BAD_SIZE;
  uint8_t copy[PLAT_SECTOR_SIZE];
  memcpy(copy, h, o->dwHeaderSize);
  // The checksum was computed with its own four bytes set to zero, so the same is done on a copy
  // and the caller's sector stays unchanged.
  memset(copy + 16, 0, 4);
  if (GptCrc32(copy, o->dwHeaderSize) != o->dwHeaderCrc) return PLAT_GPT_HEADER_BAD_CRC;
  if (o->qwMyLba != qwLba) return PLAT_GPT_HEADER_BAD_MY_LBA;
  return PLAT_GPT_HEADER_VALID;
}

int PLAT_GetDriveLayout(HANDLE hDisk, PLAT_DRIVE_LAYOUT_def* psLayout) {
  if (!psLayout) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  int fd = HandleFd(hDisk);
  if (fd < 0) return 0;
  memset(psLayout, 0, sizeof *psLayout);
  uint8_t s[PLAT_SECTOR_SIZE];
  if (!ReadFd(fd, 0, s, sizeof s)) return 0;
  if (!HasMbrMark(s)) {
    // A disk without the mark is a valid answer, a raw disk with no entries, and not an error.
    psLayout->dwStyle = PLAT_LAYOUT_STYLE_RAW;
    return 1;
  }
  psLayout->dwSignature = Le32(s + PLAT_MBR_SIGNATURE_OFFSET);
  const uint8_t* table = s + PLAT_MBR_TABLE_OFFSET;
  for (unsigned i = 0; i < PLAT_MBR_PRIMARY_ENTRIES; ++i) {
    if (table[i * PLAT_MBR_ENTRY_SIZE + 4] == 0xEE) {
      // A protective entry: the disk is GPT; fall back to the backup header
      // when the primary one is damaged.
      PLAT_DRIVE_LAYOUT_def* l = psLayout;
      if (ReadGpt(fd, 1, l)) return 1;
      // The backup header describes the same partitions, so it would overflow the layout in the
      // same way; the caller gets that code rather than a report of damage.
      if (GetLastError() == ERROR_INSUFFICIENT_BUFFER) return 0;
      uint64_t size = DeviceSize(fd);
      // The backup header sits in the last sector of the disk. The size test keeps this from being
      // sector 0 and also covers an unknown size of 0.
      if (size >= 2 * PLAT_SECTOR_SIZE && ReadGpt(fd, size / PLAT_SECTOR_SIZE - 1, l)) return 1;
      if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) SetLastError(ERROR_INVALID_DATA);
      return 0;
    }
  }
  psLayout->dwStyle = PLAT_LAYOUT_STYLE_MBR;
  DWORD number = 0;
  std::vector<uint64_t> containers;
  for (unsigned i = 0; i < PLAT_MBR_PRIMARY_ENTRIES; ++i) {
    const uint8_t* e = table + i * PLAT_MBR_ENTRY_SIZE;
    PLAT_PARTITION_def p{};
    p.bType = e[4];
    p.flBoot = e[0] == 0x80;
    p.dwHiddenSectors = Le32(e + 8);
    p.qwStartOffset = static_cast<uint64_t>(Le32(e + 8)) * PLAT_SECTOR_SIZE;
    p.qwLength = static_cast<uint64_t>(Le32(e + 12)) * PLAT_SECTOR_SIZE;
    // Unused slots and containers are listed too, without a number, so the first four entries of
    // an MBR layout always match the four slots of the table.
    p.flRecognized = p.bType != 0 && !IsContainerType(p.bType) && p.qwLength != 0;
    p.dwNumber = p.flRecognized ? ++number : 0;
    // Collected for later, because the partitions inside a container are numbered after all
    // primary ones: with two primary partitions the first logical one gets number 3, even if the
    // container comes first in the table.
    if (IsContainerType(p.bType) && Le32(e + 8) != 0) containers.push_back(Le32(e + 8));
    AddEntry(psLayout, p);
  }
  for (uint64_t ext : containers)
    if (!ReadExtendedChain(fd, ext, &number, psLayout)) return 0;
  return 1;
}

int PLAT_SetDriveLayout(HANDLE hDisk, const PLAT_DRIVE_LAYOUT_def* psLayout) {
  // Up to four entries describe sector 0 alone; beyond that the layout must consist of full groups
  // of four, padded with empty entries, since every group becomes one table.
  if (!psLayout || psLayout->dwStyle != PLAT_LAYOUT_STYLE_MBR || psLayout->dwCount > PLAT_LAYOUT_MAX_PARTITIONS ||
      (psLayout->dwCount > PLAT_MBR_PRIMARY_ENTRIES && psLayout->dwCount % PLAT_MBR_PRIMARY_ENTRIES)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  int fd = HandleFd(hDisk);
  if (fd < 0) return 0;
  for (DWORD i = 0; i < psLayout->dwCount; ++i) {
    const PLAT_PARTITION_def& p = psLayout->asPartitions[i];
    if (p.bType && (p.qwStartOffset % PLAT_SECTOR_SIZE || p.qwLength % PLAT_SECTOR_SIZE ||
                    p.qwStartOffset / PLAT_SECTOR_SIZE > 0xFFFFFFFFu || p.qwLength / PLAT_SECTOR_SIZE > 0xFFFFFFFFu)) {
      SetLastError(ERROR_INVALID_PARAMETER);  // an MBR entry holds 32-bit sector numbers
      return 0;
    }
  }
  // Groups of four entries after the first live in the extended chain: group
  // g is the table at the start of the container that group g - 1 names.
  const DWORD groups = psLayout->dwCount <= PLAT_MBR_PRIMARY_ENTRIES ? 1 : psLayout->dwCount / PLAT_MBR_PRIMARY_ENTRIES;
  std::vector<uint64_t> tableSector(groups, 0);
  uint64_t firstContainer = 0;
  for (DWORD g = 1; g < groups; ++g) {
    const PLAT_PARTITION_def* prev = &psLayout->asPartitions[(g - 1) * PLAT_MBR_PRIMARY_ENTRIES];
    uint64_t at = 0;
    for (unsigned k = 0; k < PLAT_MBR_PRIMARY_ENTRIES && !at; ++k)
      if (IsContainerType(prev[k].bType)) at = prev[k].qwStartOffset / PLAT_SECTOR_SIZE;
    // Each table must lie beyond the one before it, which also rules out loops. As the search
    // above stops at the first container, a group leads on through that one only.
    if (!at || at <= tableSector[g - 1]) {
      SetLastError(ERROR_INVALID_PARAMETER);  // a group no container leads to, or a chain going back
      return 0;
    }
    tableSector[g] = at;
    if (g == 1) firstContainer = at;
  }
  uint8_t s[PLAT_SECTOR_SIZE];
  // Read before anything is written: the boot code must be kept, and the old entries show whether
  // the disk was GPT before they are erased.
  if (!ReadFd(fd, 0, s, sizeof s)) return 0;
  bool wasGpt = false;
  if (HasMbrMark(s))
    for (unsigned i = 0; i < PLAT_MBR_PRIMARY_ENTRIES; ++i)
      wasGpt = wasGpt || s[PLAT_MBR_TABLE_OFFSET + i * PLAT_MBR_ENTRY_SIZE + 4] == 0xEE;
  // Sector 0 keeps its boot code; every extended table is a sector of its own.
  for (DWORD g = 0; g < groups; ++g) {
    uint8_t ebr[PLAT_SECTOR_SIZE] = {};
    uint8_t* t = g ? ebr : s;
    if (!g) {
      PutLe32(s + PLAT_MBR_SIGNATURE_OFFSET, psLayout->dwSignature);
      // Clears the two bytes between the disk signature and the table.
      s[444] = s[445] = 0;
      memset(s + PLAT_MBR_TABLE_OFFSET, 0, PLAT_MBR_PRIMARY_ENTRIES * PLAT_MBR_ENTRY_SIZE);
    }
    const DWORD first = g * PLAT_MBR_PRIMARY_ENTRIES;
    const DWORD count = std::min<DWORD>(PLAT_MBR_PRIMARY_ENTRIES, psLayout->dwCount - first);
    for (DWORD k = 0; k < count; ++k) {
      const PLAT_PARTITION_def& p = psLayout->asPartitions[first + k];
      // The table was zeroed beforehand, so skipping an entry leaves its slot empty.
      if (!p.bType) continue;
      uint8_t* e = t + PLAT_MBR_TABLE_OFFSET + k * PLAT_MBR_ENTRY_SIZE;
      uint64_t start = p.qwStartOffset / PLAT_SECTOR_SIZE, n = p.qwLength / PLAT_SECTOR_SIZE;
      // In an extended table a partition counts from the table's own sector
      // and a further container from the first container.
      uint64_t base = !g ? 0 : IsContainerType(p.bType) ? firstContainer : tableSector[g];
      if (start < base) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
      }
      e[0] = p.flBoot ? 0x80 : 0x00;
      ChsOf(start, e + 1);
      e[4] = p.bType;
      // The end address is that of the last sector inside the partition; an empty one repeats its
      // start, because n - 1 would wrap around.
      ChsOf(n ? start + n - 1 : start, e + 5);
      // Mirrors ReadExtendedChain. With the first container at 2000 and the next table at 5000, a
      // partition at 2063 is stored as 63, the container at 5000 as 3000, and a partition at 5063
      // in the second table again as 63.
      PutLe32(e + 8, static_cast<uint32_t>(start - base));
      PutLe32(e + 12, static_cast<uint32_t>(n));
    }
    // The plain mark is written in either case, so a disk that had the repository mark loses it
    // here.
    t[510] = PLAT_MBR_MARK_0;
    t[511] = PLAT_MBR_MARK_1;
    // Extended tables go out at once, while sector 0 waits until after the loop; that way the
    // primary table does not point to tables that have not been written yet.
    if (g && !WriteFd(fd, tableSector[g] * PLAT_SECTOR_SIZE, ebr, sizeof ebr)) return 0;
  }
  if (!WriteFd(fd, 0, s, sizeof s)) return 0;
  if (wasGpt) {
    uint8_t zero[PLAT_SECTOR_SIZE] = {};
    uint64_t size = DeviceSize(fd);
    // Erases the primary header and below it the backup in the last sector, so that tools that
    // search for GPT headers do not take the disk for GPT again. With fewer than three sectors the
    // last one would be a sector already handled.
    if (!WriteFd(fd, PLAT_SECTOR_SIZE, zero, sizeof zero)) return 0;
    if (size >= 3 * PLAT_SECTOR_SIZE && !WriteFd(fd, size - PLAT_SECTOR_SIZE, zero, sizeof zero)) return 0;
  }
  // EINVAL means that the descriptor does not support syncing, which is no failure of the write.
  if (fdatasync(fd) != 0 && errno != EINVAL && errno != EROFS) {
    PLAT_SetLastErrorFromErrno();
    return 0;
  }
  return 1;
}

int PLAT_GetDriveGeometry(HANDLE hDisk, QWORD* pqwCylinders, DWORD* pdwHeads, DWORD* pdwSectorsPerTrack) {
  int fd = HandleFd(hDisk);
  if (fd < 0) return 0;
  uint64_t bytes = DeviceSize(fd);
  if (!bytes) {
    SetLastError(ERROR_INVALID_DATA);
    return 0;
  }
  DWORD heads = 255, spt = 63;
  struct stat st;
  hd_geometry g{};
  // Values of 0 from the driver are not used, as they would make the division at the end fail. The
  // driver's cylinder count is ignored because its field has just 16 bits.
  if (fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && ioctl(fd, HDIO_GETGEO, &g) == 0 && g.heads && g.sectors) {
    heads = g.heads;
    spt = g.sectors;
  } else if (!S_ISBLK(st.st_mode)) {
    HKEY key;
    if (REG_S_OpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Hadrel\\Quorvane\\server", FALSE, &key, nullptr) ==
        ERROR_SUCCESS) {
      DWORD type = 0, v = 0, size = sizeof v;
      // An image has no driver to ask, so its geometry can be set in the registry. Each value is
      // taken only as a DWORD other than 0; otherwise the default stays.
      if (REG_S_QueryValue(key, "Image Disk Heads", &type, reinterpret_cast<BYTE*>(&v), &size) == ERROR_SUCCESS &&
          type == REG_DWORD && v)
        heads = v;
      // The size is passed by address and may have been changed by the first query.
      size = sizeof v;
      if (REG_S_QueryValue(key, "Image Disk Sectors Per Track", &type, reinterpret_cast<BYTE*>(&v), &size) ==
              ERROR_SUCCESS && type == REG_DWORD && v)
        spt = v;
      REG_S_CloseKey(key);
    }
  }
  if (pdwHeads) *pdwHeads = heads;
  if (pdwSectorsPerTrack) *pdwSectorsPerTrack = spt;
  // Whole cylinders only: 2097152 sectors at 255 heads and 63 sectors give 130, and the remaining
  // 8702 sectors are not counted. The product is taken in 64 bits.
  if (pqwCylinders) *pqwCylinders = bytes / PLAT_SECTOR_SIZE / (static_cast<uint64_t>(heads) * spt);
  return 1;
}

// One partition request to the kernel (BLKPG); the ioctl's result.
static int PLAT_Blkpg(int fd, int op, int pno, long long start, long long length) {
  blkpg_partition part{};
  part.start = start;
  part.length = length;
  part.pno = pno;
  blkpg_ioctl_arg arg{};
  arg.op = op;
  arg.datalen = sizeof part;
  arg.data = &part;
  return ioctl(fd, BLKPG, &arg);
}

// The descriptor of an open block device: 1 and *pFd, -1 for another kind
// of file, 0 on failure (the last error set).
static int PLAT_BlockDeviceFd(HANDLE hDisk, int* pFd) {
  int fd = HandleFd(hDisk);
  if (fd < 0) return 0;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    PLAT_SetLastErrorFromErrno();
    return 0;
  }
  // An image file is no error; callers hand the -1 on to say that the kernel keeps no partitions
  // for it.
  if (!S_ISBLK(st.st_mode)) return -1;
  *pFd = fd;
  return 1;
}

int PLAT_RegisterPartitions(HANDLE hDisk, const PLAT_DRIVE_LAYOUT_def* psLayout) {
  int fd = -1;
  int kind = PLAT_BlockDeviceFd(hDisk, &fd);
  if (kind != 1) return kind;
  // The kernel's own partitions of the disk go first (numbers 1 to 128; a
  // number the disk does not have is refused and ignored). A partition in
  // use (mounted) stays as it is.
  std::set<int> busy;
  for (int pno = 1; pno <= static_cast<int>(PLAT_LAYOUT_MAX_PARTITIONS); ++pno)
    if (PLAT_Blkpg(fd, BLKPG_DEL_PARTITION, pno, 0, 0) != 0 && errno == EBUSY) busy.insert(pno);
  // Without a layout the call only removes the kernel's partitions.
  if (!psLayout) return 1;
  for (DWORD i = 0; i < psLayout->dwCount; ++i) {
    const PLAT_PARTITION_def& p = psLayout->asPartitions[i];
    if (!p.flRecognized || !p.dwNumber || !p.qwLength) continue;
    const int pno = static_cast<int>(p.dwNumber);
    // Adding a number that could not be deleted fails because it still exists; that is accepted
    // for the numbers in busy, while other failures end the call with the earlier partitions
    // already added. Offsets and lengths are in bytes.
    if (PLAT_Blkpg(fd, BLKPG_ADD_PARTITION, pno, static_cast<long long>(p.qwStartOffset),
                   static_cast<long long>(p.qwLength)) != 0 &&
        !busy.count(pno)) {
      PLAT_SetLastErrorFromErrno();
      return 0;
    }
  }
  return 1;
}

int PLAT_RereadPartitionTable(HANDLE hDisk) {
  int fd = -1;
  int kind = PLAT_BlockDeviceFd(hDisk, &fd);
  if (kind != 1) return kind;
  // Pushes written tables out to the disk before the kernel reads them again.
  fsync(fd);
  // The kernel refuses this with EBUSY while a partition of the disk is in use;
  // PLAT_RegisterPartitions works on single partitions and can leave out the busy ones.
  if (ioctl(fd, BLKRRPART) != 0) {
    PLAT_SetLastErrorFromErrno();
    return 0;
  }
  return 1;
}

// ---- volumes ---------------------------------------------------------------------

int PLAT_S_GetSystemPath(const char* pszRelative, char* pszOut, size_t dwOutSize) {
  if (!pszRelative || !pszOut || dwOutSize == 0) return 0;
  std::string path = SysPath(pszRelative);
  // A path that does not fit is refused and never cut, since a shortened path would name something
  // else.
  if (path.size() + 1 > dwOutSize) return 0;
  memcpy(pszOut, path.c_str(), path.size() + 1);
  return 1;
}

void PLAT_S_SetSystemRoot(const char* pszFolder) {
  std::lock_guard<std::mutex> g(g_sysLock);
  // "/" becomes empty, which SysPath treats the same as no folder at all.
  g_sysRoot = pszFolder ? pszFolder : "";
  while (!g_sysRoot.empty() && g_sysRoot.back() == '/') g_sysRoot.pop_back();
}

int PLAT_ResolveVolume(const char* pszLinuxPath, PLAT_VOLUME_def* psVolume) {
  if (!pszLinuxPath || !*pszLinuxPath || !psVolume) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  memset(psVolume, 0, sizeof *psVolume);
  struct stat st;
  if (stat(pszLinuxPath, &st) != 0) {
    SetLastError(PLAT_ErrorFromErrnoForPath(errno, pszLinuxPath));
    return 0;
  }
  std::vector<MountEntry> mounts = ReadMounts();
  // A regular file is taken as a volume image in its own right, not as a file on some volume. It
  // gets no device numbers, so PLAT_GetVolumeExtents answers ERROR_NOT_SUPPORTED for it.
  if (S_ISBLK(st.st_mode) || S_ISREG(st.st_mode)) {
    CopyText(psVolume->szDevice, sizeof psVolume->szDevice, pszLinuxPath);
    if (S_ISBLK(st.st_mode)) {
      psVolume->dwMajor = major(st.st_rdev);
      psVolume->dwMinor = minor(st.st_rdev);
      psVolume->flHasDevNumbers = 1;
      // A device mounted in several places is reported with the first of them; one that is not
      // mounted keeps flMounted at 0.
      for (const MountEntry& m : mounts)
        if (m.major == psVolume->dwMajor && m.minor == psVolume->dwMinor) {
          FillFromMount(psVolume, m);
          break;
        }
    }
    return 1;
  }
  // The mount list holds resolved paths, so links must be followed before comparing.
  std::string real = RealPath(pszLinuxPath);
  const MountEntry* best = nullptr;
  // The longest matching mount point wins: for /mnt/data/x that is /mnt/data rather than "/". On
  // equal length the later entry replaces the earlier, because it is mounted on top.
  for (const MountEntry& m : mounts)
    if (PathIsUnder(real, m.mountPoint) && (!best || m.mountPoint.size() >= best->mountPoint.size())) best = &m;
  if (!best) {
    SetLastError(ERROR_NOT_FOUND);
    return 0;
  }
  FillFromMount(psVolume, *best);
  CopyText(psVolume->szDevice, sizeof psVolume->szDevice, best->source);
  return 1;
}

int PLAT_GetVolumeExtents(const PLAT_VOLUME_def* psVolume, PLAT_DISK_EXTENT_def* psExtents, DWORD dwMax,
                          DWORD* pdwCount) {
  if (pdwCount) *pdwCount = 0;
  if (!psVolume || !psExtents || !pdwCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (!psVolume->flHasDevNumbers) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
  }
  char rel[64];
  snprintf(rel, sizeof rel, "sys/dev/block/%u:%u", psVolume->dwMajor, psVolume->dwMinor);
  // This sysfs entry is a link; resolving it gives the real device folder, which CollectExtents
  // needs in order to step from a partition up to its disk.
  std::string sysDev = RealPath(SysPath(rel));
  if (sysDev.empty()) {
    SetLastError(ERROR_DEV_NOT_EXIST);
    return 0;
  }
  // Gathered apart from the caller's array, so on failure that array is untouched and the count
  // stays 0.
  std::vector<PLAT_DISK_EXTENT_def> extents;
  if (!CollectExtents(sysDev, 0, &extents, dwMax)) return 0;
  std::copy(extents.begin(), extents.end(), psExtents);
  *pdwCount = static_cast<DWORD>(extents.size());
  return 1;
}

namespace {
// Atomic, because the reader may be set while another thread examines a volume; the check loads it
// once and uses that copy.
std::atomic<PLAT_NTFS_DIRTY_STATE_READER_def> g_pfnNtfsDirtyStateReader{nullptr};

// Lets the registered reader fetch bytes without knowing about descriptors; pvContext points to
// the open descriptor and is valid only during the call.
int ReadVolumeBytes(void* pvContext, QWORD qwOffset, void* pBuffer, DWORD dwLength) {
  return ReadFd(*static_cast<int*>(pvContext), qwOffset, pBuffer, dwLength) ? 1 : 0;
}
}  // namespace

void PLAT_S_SetNtfsDirtyStateReader(PLAT_NTFS_DIRTY_STATE_READER_def pfnReader) {
  g_pfnNtfsDirtyStateReader.store(pfnReader);
}

int PLAT_GetFileSystemDirtyState(const PLAT_VOLUME_def* psVolume, DWORD* pflDirty) {
  if (!psVolume || !pflDirty || !psVolume->szDevice[0]) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  int fd = open(psVolume->szDevice, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SetLastError(PLAT_ErrorFromErrnoForPath(errno, psVolume->szDevice));
    return -1;
  }
  uint8_t sb[1024];
  // The ext superblock starts at byte 1024, with its magic number at offset 56.
  bool read = ReadFd(fd, 1024, sb, sizeof sb);
  // The clean bit may be clear simply because the file system is in use, so it counts only for a
  // volume that is not mounted; the error bit counts either way.
  if (read && Le16(sb + 56) == 0xEF53) {
    close(fd);
    // ext2/3/4: s_state bit 0 cleanly unmounted, bit 1 errors detected.
    uint16_t state = Le16(sb + 58);
    *pflDirty = (state & 2) || (!(state & 1) && !psVolume->flMounted) ? 1 : 0;
    return 1;
  }
  // FAT32: entry 1 of the first FAT carries the clean-shutdown mark (bit 27)
  // and the no-hard-error mark (bit 26); either cleared is dirty.
  uint8_t boot[512], entry[4];
  bool bootRead = read && ReadFd(fd, 0, boot, sizeof boot);
  if (bootRead && boot[510] == 0x55 && boot[511] == 0xAA && memcmp(boot + 82, "FAT32   ", 8) == 0 &&
      Le16(boot + 11) >= 512 && Le16(boot + 14) > 0) {
    // The first FAT follows the reserved sectors. With 32 of them at 512 bytes it starts at 16384,
    // and entry 1 lies four bytes further on.
    uint64_t fat = static_cast<uint64_t>(Le16(boot + 14)) * Le16(boot + 11);
    bool entryRead = ReadFd(fd, fat + 4, entry, sizeof entry);
    close(fd);
    if (!entryRead) return 0;
    uint32_t marks = Le32(entry);
    *pflDirty = (marks & 0x08000000u) && (marks & 0x04000000u) ? 0 : 1;
    return 1;
  }
  if (bootRead && memcmp(boot + 3, "NTFS    ", 8) == 0) {
    // With no reader set, an NTFS volume falls through to ERROR_NOT_SUPPORTED below.
    if (PLAT_NTFS_DIRTY_STATE_READER_def reader = g_pfnNtfsDirtyStateReader.load()) {
      const int told = reader(ReadVolumeBytes, &fd, pflDirty);
      // Closed only after the call, as the reader fetches its data through this descriptor.
      close(fd);
      if (!told) SetLastError(ERROR_NOT_SUPPORTED);
      return told ? 1 : 0;
    }
  }
  close(fd);
  // If the first read failed, its own error is kept; otherwise the file system is one that is not
  // handled here.
  SetLastError(read ? ERROR_NOT_SUPPORTED : GetLastError());
  return 0;
}

// ---- offline and back ---------------------------------------------------------

HANDLE PLAT_DetachVolume(const char* pszMountPoint) {
  if (!pszMountPoint || !*pszMountPoint) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string real = RealPath(pszMountPoint);
  if (real.empty()) {
    SetLastError(PLAT_ErrorFromErrnoForPath(errno, pszMountPoint));
    return nullptr;
  }
  std::vector<MountEntry> mounts = ReadMounts();
  const MountEntry* m = nullptr;
  for (const MountEntry& e : mounts)
    if (e.mountPoint == real) m = &e;  // the last one is the one on top
  // The path must be a mount point itself, not just a folder on a volume, and the root file system
  // is not detached.
  if (!m || real == "/") {
    SetLastError(ERROR_NOT_FOUND);
    return nullptr;
  }
  // Everything is copied before unmounting, because the entry then vanishes from the system's
  // list.
  auto* v = new DETACHED_VOLUME_def();
  v->sDevice = m->source;
  v->sMountPoint = real;
  v->sFsType = m->fsType;
  v->sData = MountData(m->superOptions);
  v->ulFlags = MountFlags(m->mountOptions);
  // No flags, so the unmount is neither forced nor lazy: with files still open it fails and the
  // volume stays mounted.
  if (umount2(real.c_str(), 0) != 0) {
    SetLastError(errno == EBUSY ? ERROR_BUSY : PLAT_ErrorFromErrno(errno));
    v->flReattached = true;  // nothing to give back
    PLAT_Release(v);
    return nullptr;
  }
  struct stat st;
  // Holding a block device exclusively keeps others from mounting it while it is offline. If the
  // open fails the volume is still returned, just without the hold. Sources that are no block
  // device get none.
  if (stat(v->sDevice.c_str(), &st) == 0 && S_ISBLK(st.st_mode))
    v->iHoldFd = open(v->sDevice.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
  return static_cast<HANDLE>(v);
}

DWORD PLAT_ReattachVolume(HANDLE hDetached) {
  PLAT_OBJECT_def* o = PLAT_ObjectFromHandle(hDetached);
  auto* v = dynamic_cast<DETACHED_VOLUME_def*>(o);
  // The error is the return value here, not the last error, and a handle of another kind is left
  // open.
  if (!v) return ERROR_INVALID_HANDLE;
  // Done before CloseHandle so that the result can be returned; Close then finds the work done and
  // does not mount a second time.
  DWORD error = v->Reattach();
  CloseHandle(hDetached);
  return error;
}
