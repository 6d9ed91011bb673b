/*
 * Finds the partitions of a disk, mounts them on drive-letter folders below the root, and runs
 * format, check and label tools on them. A volume is first turned into a device path, a partition
 * node or a loop device, then probed, and the probe's answer decides between a mount and a
 * reservation. What is mounted is read afresh from the kernel's mount table, while g_letters adds
 * what that table cannot tell: reservations, loop holds and FUSE processes. Tool runs go through
 * PrepareForTool, which unmounts, then the tool, then a new mount, with g_lettersLock held
 * throughout.
 */
#include "platform/DiskVolumes.h"

#include "platform/FileObjects.h"
#include "platform/KernelObjects.h"
#include "platform/LastError.h"
#include "platform/Process.h"
#include "platform/RawDisk.h"
#include "platform/Root.h"

#include <blkid/blkid.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

// Thirty minutes, 1,800,000 ms. The letter lock is held while a tool runs, so other letter calls
// can wait this long.
const DWORD kToolTimeoutMs = 30 * 60 * 1000;

// What this process knows of a letter: the volume it mounted or reserved.
struct LetterEntry {
  // While false, the other fields mean nothing. Used without reserved records a mount made here,
  // which may since have been undone from outside, so readers check the mount table as well.
  bool used = false;
  bool reserved = false;  // a volume without a file system holds the letter
  PLAT_DISK_VOLUME_def volume{};
  std::string device;
  std::string folder;     // the letter's folder when recorded (the root may change)
  int hold = -1;          // keeps a loop device of an image volume while reserved
  HANDLE fuse = nullptr;  // the FUSE program serving the mount, run in the foreground
};
// Not recursive: a function that takes it must not call another that does. The helpers in this
// namespace expect the caller to hold it wherever they touch g_letters.
std::mutex g_lettersLock;  // guards g_letters
LetterEntry g_letters[26];
const DWORD kFuseStartMs = 10000, kFuseEndMs = 60000;

// Gives 0 to 25, or -1 for a character that is no letter: 'c' and 'C' both give 2, '1' gives -1.
// The cast to unsigned char is needed because toupper is undefined for negative values other than
// EOF.
int LetterIndex(char c) {
  c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return c >= 'A' && c <= 'Z' ? c - 'A' : -1;
}

// The kernel lists mount points with symbolic links resolved, so a root reached through a link
// would never match in MountAt. When the root cannot be resolved, it is used as configured.
std::string RealRoot() {
  char real[PATH_MAX];
  const char* root = PLAT_S_GetRoot();
  return realpath(root, real) ? std::string(real) : std::string(root);
}

std::string LetterFolder(int index) { return RealRoot() + "/" + static_cast<char>('A' + index); }

// The mount table writes spaces, tabs, newlines and backslashes as a backslash and three octal
// digits. For example \040 is octal 40, which is 32, a space. The escape is decoded only when
// three characters follow the backslash; otherwise the backslash is copied as it stands.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && isdigit(static_cast<unsigned char>(s[i + 1]))) {
      out += static_cast<char>(strtol(s.substr(i + 1, 3).c_str(), nullptr, 8));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The mount at exactly this folder: its source and file-system type.
bool MountAt(const std::string& folder, std::string* source, std::string* type) {
  char path[PLAT_PATH_SIZE];
  if (!PLAT_S_GetSystemPath("proc/self/mountinfo", path, sizeof path)) return false;
  FILE* f = fopen(path, "r");
  if (!f) return false;
  char line[4096];
  bool found = false;
  while (!found && fgets(line, sizeof line, f)) {
    char mountPoint[2048], fsType[256], src[2048];
    // The number of optional fields before the dash varies from line to line, so the type and the
    // source are found from the separator and not by counting fields. The mount point is the fifth
    // field from the start.
    const char* dash = strstr(line, " - ");
    if (!dash || sscanf(line, "%*s %*s %*s %*s %2047s", mountPoint) != 1) continue;
    if (sscanf(dash + 3, "%255s %2047s", fsType, src) != 2) continue;
    // Compared only after unescaping, and in full, so a mount below the letter's folder does not
    // count as a mount of the letter.
    if (Unescape(mountPoint) != folder) continue;
    if (source) *source = Unescape(src);
    if (type) *type = fsType;
    found = true;
  }
  fclose(f);
  return found;
}

// Searches fixed system folders instead of PATH, since a service's PATH may lack the sbin folders.
// When none has the program, the bare name is returned and the failure shows at the spawn.
std::string FindProgram(const char* name) {
  static const char* const dirs[] = {"/usr/sbin", "/sbin", "/usr/bin", "/bin", "/usr/local/sbin", "/usr/local/bin"};
  for (const char* d : dirs) {
    std::string p = std::string(d) + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return name;
}

// Runs a tool without a shell, its output dropped; its exit code, or -1.
int RunTool(std::vector<std::string> argv) {
  argv[0] = FindProgram(argv[0].c_str());
  int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  int fds[3] = {devNull, devNull, devNull};
  HANDLE h = PROC_S_Spawn(argv, nullptr, nullptr, fds, false, nullptr);
  if (devNull >= 0) close(devNull);
  if (!h) return -1;
  DWORD code = static_cast<DWORD>(-1);
  // On a timeout the tool is killed and given five seconds to end, so that its exit code can be
  // read and the device is no longer in use when the caller mounts it again.
  if (WaitForSingleObject(h, kToolTimeoutMs) != WAIT_OBJECT_0) {
    TerminateProcess(h, static_cast<UINT>(-1));
    WaitForSingleObject(h, 5000);
  }
  GetExitCodeProcess(h, &code);
  CloseHandle(h);
  // A process that outlived even the kill still reports STILL_ACTIVE, which must not pass for an
  // exit code of the tool.
  return code == STILL_ACTIVE ? -1 : static_cast<int>(code);
}

// The kernel's partition of a block device disk that starts at the sector.
std::string PartitionNodeOf(const struct stat& st, QWORD startSector) {
  if (!S_ISBLK(st.st_mode)) return "";
  char rel[128], sys[PLAT_PATH_SIZE];
  snprintf(rel, sizeof rel, "sys/dev/block/%u:%u", major(st.st_rdev), minor(st.st_rdev));
  if (!PLAT_S_GetSystemPath(rel, sys, sizeof sys)) return "";
  DIR* d = opendir(sys);
  if (!d) return "";
  std::string node;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string startFile = std::string(sys) + "/" + e->d_name + "/start";
    FILE* f = fopen(startFile.c_str(), "r");
    // The disk's sysfs folder also holds entries such as "queue" that are no partitions; they have
    // no "start" file and are passed over here.
    if (!f) continue;
    unsigned long long start = 0;
    bool match = fscanf(f, "%llu", &start) == 1 && start == startSector;
    fclose(f);
    if (match) {
      node = std::string("/dev/") + e->d_name;
      break;
    }
  }
  closedir(d);
  return node;
}

std::string PartitionNode(const std::string& diskDevice, QWORD startSector) {
  struct stat st;
  if (stat(diskDevice.c_str(), &st) != 0) return "";
  return PartitionNodeOf(st, startSector);
}

// A loop device over part of an image, freed with its last user; the open
// descriptor of it, or -1.
int AttachLoop(const std::string& image, QWORD offset, QWORD length, std::string* device) {
  // The control device only hands out the number of a free loop device; it does not reserve it.
  int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) return -1;
  int backing = open(image.c_str(), O_RDWR | O_CLOEXEC);
  // Another process can take the free number before it is configured here, so a failed open or
  // configure asks for a new one, up to eight times.
  for (int tries = 0; backing >= 0 && tries < 8; ++tries) {
    int n = ioctl(control, LOOP_CTL_GET_FREE);
    if (n < 0) break;
    std::string name = "/dev/loop" + std::to_string(n);
    int fd = open(name.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    loop_config config{};
    config.fd = static_cast<__u32>(backing);
    config.info.lo_offset = offset;
    config.info.lo_sizelimit = length;
    // With autoclear the kernel frees the loop device at its last close. The returned descriptor
    // must therefore stay open until a mount or another user has the device, or the name in
    // *device goes stale.
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
      // The loop device keeps its own reference to the image, so this descriptor is no longer
      // needed.
      close(backing);
      close(control);
      *device = name;
      return fd;
    }
    close(fd);
  }
  if (backing >= 0) close(backing);
  close(control);
  return -1;
}

// Compares device numbers, so two names of one device, such as a link under /dev/disk and the node
// itself, are equal. Names that differ are unequal when either cannot be examined or is no block
// device.
bool SameDevice(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (a == b) return true;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && S_ISBLK(sa.st_mode) && S_ISBLK(sb.st_mode) &&
         sa.st_rdev == sb.st_rdev;
}

// Runs a FUSE program in the foreground until its mount appears at the
// folder; its process handle, or null when it ended first or took too long.
HANDLE StartFuse(std::vector<std::string> argv, const std::string& folder) {
  argv[0] = FindProgram(argv[0].c_str());
  int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  int fds[3] = {devNull, devNull, devNull};
  HANDLE h = PROC_S_Spawn(argv, nullptr, nullptr, fds, false, nullptr);
  if (devNull >= 0) close(devNull);
  if (!h) return nullptr;
  // The 50 ms wait on the process doubles as the polling pause: 200 rounds make the 10 seconds of
  // kFuseStartMs, and a program that fails at once ends the loop early.
  for (DWORD waited = 0; waited < kFuseStartMs; waited += 50) {
    if (MountAt(folder, nullptr, nullptr)) return h;
    if (WaitForSingleObject(h, 50) == WAIT_OBJECT_0) break;
  }
  // The mount may have appeared during the last wait, so it is looked for once more before the
  // program is killed.
  if (MountAt(folder, nullptr, nullptr)) return h;
  TerminateProcess(h, static_cast<UINT>(-1));
  WaitForSingleObject(h, 5000);
  CloseHandle(h);
  return nullptr;
}

// Mounts a device with a recognised file system at the folder; *pFuse gets
// the FUSE program's handle when one serves the mount.
bool MountDevice(const std::string& device, const std::string& folder, HANDLE* pFuse) {
  *pFuse = nullptr;
  // The kind is probed again here, because after a format the device no longer holds what the
  // caller last saw.
  char type[64] = "";
  PLAT_ProbeVolume(device.c_str(), type, sizeof type, nullptr, 0);
  if (!*type) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return false;
  }
  // The result is ignored: the folder usually exists already, and if it could not be made the
  // mount below fails.
  mkdir(folder.c_str(), 0755);
  if (strcmp(type, "vfat") == 0) {
    if (mount(device.c_str(), folder.c_str(), "vfat", 0, nullptr) == 0) return true;
    // Kept in the foreground with -f so that its process handle can be waited on at unmount. The
    // handle goes to the caller, who must close it.
    if ((*pFuse = StartFuse({"fusefat", "-f", "-o", "rw+", device, folder}, folder))) return true;
  } else if (strcmp(type, "ntfs") == 0) {
    if (mount(device.c_str(), folder.c_str(), "ntfs3", 0, nullptr) == 0) return true;
    // ntfs-3g goes to the background by itself once the mount stands, so its exit code tells the
    // outcome and *pFuse stays null.
    if (RunTool({"ntfs-3g", device, folder}) == 0) return true;
  } else if (mount(device.c_str(), folder.c_str(), type, 0, nullptr) == 0) {
    return true;
  }
  SetLastError(ERROR_NOT_READY);
  return false;
}

// Drops what an entry holds; the caller holds g_lettersLock.
void Forget(LetterEntry& e) {
  if (e.hold >= 0) close(e.hold);
  if (e.fuse) CloseHandle(e.fuse);
  e = LetterEntry();
}

// The entry of a letter; one recorded under another root is dropped first.
// The caller holds g_lettersLock.
LetterEntry& Entry(int index) {
  LetterEntry& e = g_letters[index];
  // The folder was stored at the time of the mount. After a change from root /a to /b, an entry
  // for /a/C says nothing about /b/C and must not be used for it.
  if (e.used && e.folder != LetterFolder(index)) Forget(e);
  return e;
}

// Unmounts the letter's folder and waits until the FUSE program that served
// it has written everything and ended. The caller holds g_lettersLock.
bool UnmountLetter(int index) {
  LetterEntry& e = Entry(index);
  // No lazy or forced unmount: with files open the call fails and the letter stays as it was, so
  // no tool runs on a volume in use.
  if (umount2(LetterFolder(index).c_str(), 0) != 0) {
    PLAT_SetLastErrorFromErrno();
    return false;
  }
  if (e.fuse) {
    // The unmount can return before a FUSE program has flushed its data, and a tool started then
    // would meet a half-written device. After 60 seconds the program is ended.
    if (WaitForSingleObject(e.fuse, kFuseEndMs) != WAIT_OBJECT_0) TerminateProcess(e.fuse, static_cast<UINT>(-1));
    CloseHandle(e.fuse);
    // The rest of the entry stays, since a tool run still needs the device to mount it again.
    // PLAT_RemoveLetter clears it afterwards.
    e.fuse = nullptr;
  }
  return true;
}

bool IsMountedAt(int index) { return MountAt(LetterFolder(index), nullptr, nullptr); }

// The device of a letter and whether the letter is unmounted for a tool run
// (to be mounted again); the caller holds g_lettersLock.
bool PrepareForTool(int index, std::string* device, bool* remount) {
  LetterEntry& e = Entry(index);
  std::string folder = LetterFolder(index), source;
  *remount = false;
  if (MountAt(folder, &source, nullptr)) {
    *device = e.used && !e.reserved ? e.device : source;
    if (!UnmountLetter(index)) return false;
    *remount = true;
    return true;
  }
  // A reserved letter has nothing to unmount, so remount stays false and the reservation outlives
  // a tool that fails.
  if (e.used && e.reserved) {
    *device = e.device;
    return true;
  }
  SetLastError(ERROR_INVALID_DRIVE);
  return false;
}

// Mounts the letter's device again after a tool run (dropping a reservation
// once it has a file system).
bool FinishTool(int index, const std::string& device, bool remount) {
  LetterEntry& e = Entry(index);
  // There is nothing to do for a letter that was neither unmounted nor reserved.
  if (!remount && !(e.used && e.reserved)) return true;
  if (!MountDevice(device, LetterFolder(index), &e.fuse)) return false;
  if (e.used && e.reserved) {
    e.reserved = false;
    // Released only after the mount has succeeded, because the mount now keeps the loop device
    // alive. If the mount fails, the reservation and its hold remain and formatting can be tried
    // again.
    if (e.hold >= 0) close(e.hold);
    e.hold = -1;
  }
  return true;
}

}  // namespace

int PLAT_GetDiskVolumes(DWORD dwDiskNumber, PLAT_DISK_VOLUME_def* psVolumes, DWORD dwMax, DWORD* pdwCount) {
  if (!psVolumes || !pdwCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  *pdwCount = 0;
  char path[PLAT_PATH_SIZE];
  if (!PLAT_GetPhysicalDrivePath(dwDiskNumber, path, sizeof path)) return 0;
  HANDLE h = PLAT_CreateFile(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
  if (h == INVALID_HANDLE_VALUE || !h) return 0;
  auto layout = std::make_unique<PLAT_DRIVE_LAYOUT_def>();
  int ok = PLAT_GetDriveLayout(h, layout.get());
  CloseHandle(h);
  if (!ok) return 0;
  char real[PATH_MAX];
  std::string device = realpath(path, real) ? real : path;
  // Stops quietly at dwMax entries and still succeeds, so a count equal to dwMax may mean there
  // are more.
  for (DWORD i = 0; i < layout->dwCount && *pdwCount < dwMax; ++i) {
    const PLAT_PARTITION_def& p = layout->asPartitions[i];
    // Empty or unrecognised table entries take no slot, so a volume's index can differ from its
    // dwNumber: with only partitions 1 and 3 recognised, index 1 holds number 3.
    if (!p.flRecognized || !p.qwLength) continue;
    PLAT_DISK_VOLUME_def& v = psVolumes[(*pdwCount)++];
    memset(&v, 0, sizeof v);
    v.dwDiskNumber = dwDiskNumber;
    v.dwNumber = p.dwNumber;
    v.qwStartOffset = p.qwStartOffset;
    v.qwLength = p.qwLength;
    snprintf(v.szDevice, sizeof v.szDevice, "%s", PartitionNode(device, p.qwStartOffset / PLAT_SECTOR_SIZE).c_str());
  }
  return 1;
}

int PLAT_KernelHasPartitions(HANDLE hDisk, const PLAT_DRIVE_LAYOUT_def* psLayout) {
  int fd = PLAT_FdFromHandle(hDisk);
  struct stat st;
  if (fd < 0 || !psLayout || fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) return 0;
  for (DWORD i = 0; i < psLayout->dwCount; ++i) {
    const PLAT_PARTITION_def& p = psLayout->asPartitions[i];
    // One recognised partition without a node is enough for 0. A layout with no recognised
    // partitions gives 1.
    if (p.flRecognized && p.qwLength && PartitionNodeOf(st, p.qwStartOffset / PLAT_SECTOR_SIZE).empty()) return 0;
  }
  return 1;
}

int PLAT_AcquireVolumeDevice(const PLAT_DISK_VOLUME_def* psVolume, char* pszDevice, size_t dwSize, int* piHold) {
  if (!psVolume || !pszDevice || !piHold) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  *piHold = -1;
  // A partition node needs no hold, so *piHold stays -1 and the release does nothing.
  if (psVolume->szDevice[0]) {
    snprintf(pszDevice, dwSize, "%s", psVolume->szDevice);
    return 1;
  }
  char path[PLAT_PATH_SIZE];
  struct stat st;
  if (!PLAT_GetPhysicalDrivePath(psVolume->dwDiskNumber, path, sizeof path) || stat(path, &st) != 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  // The loop device is only for image files.
  if (!S_ISREG(st.st_mode)) {
    SetLastError(ERROR_NOT_READY);  // a block device whose partition the kernel does not know
    return 0;
  }
  std::string device;
  int fd = AttachLoop(path, psVolume->qwStartOffset, psVolume->qwLength, &device);
  if (fd < 0) {
    PLAT_SetLastErrorFromErrno();
    return 0;
  }
  snprintf(pszDevice, dwSize, "%s", device.c_str());
  *piHold = fd;
  return 1;
}

void PLAT_ReleaseVolumeDevice(int iHold) {
  if (iHold >= 0) close(iHold);
}

int PLAT_ProbeVolume(const char* pszDevice, char* pszType, size_t dwTypeSize, char* pszLabel, size_t dwLabelSize) {
  // Both outputs are emptied first, so they can be read even after a failure.
  if (pszType && dwTypeSize) *pszType = 0;
  if (pszLabel && dwLabelSize) *pszLabel = 0;
  if (!pszDevice) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  blkid_probe pr = blkid_new_probe_from_filename(pszDevice);
  if (!pr) {
    SetLastError(ERROR_CANTOPEN);
    return 0;
  }
  blkid_probe_enable_superblocks(pr, 1);
  blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_LABEL);
  // Anything but 0 means that nothing was found, that several signatures conflict, or that reading
  // failed. The type then stays empty and the function still returns 1, so callers must test the
  // type and not the result.
  if (blkid_do_safeprobe(pr) == 0) {
    const char* value = nullptr;
    // The value belongs to the probe and is copied out before the probe is freed.
    if (pszType && blkid_probe_lookup_value(pr, "TYPE", &value, nullptr) == 0) snprintf(pszType, dwTypeSize, "%s", value);
    if (pszLabel && blkid_probe_lookup_value(pr, "LABEL", &value, nullptr) == 0)
      snprintf(pszLabel, dwLabelSize, "%s", value);
  }
  blkid_free_probe(pr);
  return 1;
}

int PLAT_IsLetterInUse(char cLetter) {
  int index = LetterIndex(cLetter);
  if (index < 0) return 0;
  std::lock_guard<std::mutex> g(g_lettersLock);
  // The mount table is asked first, so a volume mounted by another process also counts.
  if (IsMountedAt(index)) return 1;
  const LetterEntry& e = Entry(index);
  if (e.used && e.reserved) return 1;
  return 0;
}

// The lock is taken anew for each letter inside PLAT_IsLetterInUse and must not be held here. The
// mask is therefore no single snapshot. With C and E in use it is 4 + 16 = 20.
DWORD PLAT_GetLettersInUse(void) {
  DWORD mask = 0;
  for (int i = 0; i < 26; ++i)
    if (PLAT_IsLetterInUse(static_cast<char>('A' + i))) mask |= 1u << i;
  return mask;
}

int PLAT_GetLetterVolume(char cLetter, char* pszDevice, size_t dwSize, DWORD* pdwDiskNumber, QWORD* pqwStartOffset) {
  int index = LetterIndex(cLetter);
  if (index < 0) {
    SetLastError(ERROR_INVALID_DRIVE);
    return 0;
  }
  std::lock_guard<std::mutex> g(g_lettersLock);
  LetterEntry& e = Entry(index);
  std::string source;
  bool mounted = MountAt(LetterFolder(index), &source, nullptr);
  if (!mounted && !(e.used && e.reserved)) {
    // The volume was unmounted from outside, so the stale record and its FUSE handle are dropped.
    Forget(e);
    SetLastError(ERROR_INVALID_DRIVE);
    return 0;
  }
  // The record of this process holds while its device is what is mounted
  // (a FUSE mount names its program, not the device).
  if (e.used && (e.reserved || source.empty() || source[0] != '/' || SameDevice(source, e.device))) {
    if (pszDevice) snprintf(pszDevice, dwSize, "%s", e.device.c_str());
    if (pdwDiskNumber) *pdwDiskNumber = e.volume.dwDiskNumber;
    if (pqwStartOffset) *pqwStartOffset = e.volume.qwStartOffset;
    return 1;
  }
  // Something other than the recorded volume is mounted, or nothing was recorded, so the answer
  // comes from the mount source.
  if (pszDevice) snprintf(pszDevice, dwSize, "%s", source.c_str());
  PLAT_VOLUME_def v;
  PLAT_DISK_EXTENT_def extent;
  DWORD count = 0;
  if (source.empty() || source[0] != '/' || !PLAT_ResolveVolume(source.c_str(), &v) ||
      !PLAT_GetVolumeExtents(&v, &extent, 1, &count) || !count) {
    // A source that is no disk volume, such as a network share, still counts as held: the call
    // succeeds with disk number 0xFFFFFFFF for unknown.
    if (pdwDiskNumber) *pdwDiskNumber = ~0u;
    if (pqwStartOffset) *pqwStartOffset = 0;
    return 1;
  }
  if (pdwDiskNumber) *pdwDiskNumber = extent.dwDiskNumber;
  if (pqwStartOffset) *pqwStartOffset = extent.qwStartOffset;
  return 1;
}

int PLAT_MountVolumeOnLetter(const PLAT_DISK_VOLUME_def* psVolume, char cLetter) {
  int index = LetterIndex(cLetter);
  if (!psVolume || index < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard<std::mutex> g(g_lettersLock);
  LetterEntry& e = Entry(index);
  std::string folder = LetterFolder(index);
  // Checked under the same lock that covers the mount below, so two calls here cannot both take
  // the letter.
  if (IsMountedAt(index) || (e.used && e.reserved)) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return 0;
  }
  // A folder with files in it is never covered by a volume.
  if (DIR* d = opendir(folder.c_str())) {
    bool empty = true;
    while (dirent* de = readdir(d))
      if (strcmp(de->d_name, ".") && strcmp(de->d_name, "..")) empty = false;
    closedir(d);
    if (!empty) {
      SetLastError(ERROR_DIR_NOT_EMPTY);
      return 0;
    }
  }
  char device[PLAT_VOLUME_DEVICE_SIZE];
  int hold = -1;
  if (!PLAT_AcquireVolumeDevice(psVolume, device, sizeof device, &hold)) return 0;
  // An empty type is what sets a reservation apart from a mount.
  char type[64] = "";
  PLAT_ProbeVolume(device, type, sizeof type, nullptr, 0);
  LetterEntry entry;
  entry.used = true;
  entry.volume = *psVolume;
  entry.device = device;
  entry.folder = folder;
  if (!*type) {
    mkdir(folder.c_str(), 0755);
    entry.reserved = true;
    // The hold moves into the table instead of being released, or the loop device would vanish
    // before the volume could be formatted.
    entry.hold = hold;
    e = entry;
    return 1;
  }
  bool ok = MountDevice(device, folder, &entry.fuse);
  // Released whether or not the mount worked: a mount keeps the loop device in use by itself, and
  // after a failure the device is freed here.
  PLAT_ReleaseVolumeDevice(hold);
  if (!ok) return 0;
  // A record whose mount was undone from outside may still own a handle, which would be lost by
  // the assignment below.
  if (e.fuse) CloseHandle(e.fuse);
  // A plain copy hands the handle over to the table. LetterEntry closes nothing when it is
  // destroyed, so the local's end does no harm.
  e = entry;
  return 1;
}

int PLAT_RemoveLetter(char cLetter) {
  int index = LetterIndex(cLetter);
  if (index < 0) {
    SetLastError(ERROR_INVALID_DRIVE);
    return 0;
  }
  std::lock_guard<std::mutex> g(g_lettersLock);
  LetterEntry& e = Entry(index);
  // When the volume is busy the entry is kept and the letter stays in use. A letter that held
  // nothing also ends in success, and the folder itself is left in place.
  if (IsMountedAt(index) && !UnmountLetter(index)) return 0;
  Forget(e);
  return 1;
}

int PLAT_FormatVolume(char cLetter, int iFileSystem, const char* pszLabel, int flQuick) {
  int index = LetterIndex(cLetter);
  if (index < 0 || (iFileSystem != PLAT_FS_FAT32 && iFileSystem != PLAT_FS_NTFS)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard<std::mutex> g(g_lettersLock);
  std::string device;
  bool remount = false;
  // From here the volume is off its letter, so each way out below has to deal with mounting it
  // again.
  if (!PrepareForTool(index, &device, &remount)) return 0;
  std::string label = pszLabel ? pszLabel : "";
  int rc;
  if (iFileSystem == PLAT_FS_FAT32) {
    std::vector<std::string> argv = {"mkfs.fat", "-F", "32"};
    // A FAT label has room for 11 bytes, so "BACKUP-DISK-1" becomes "BACKUP-DISK". An empty or
    // null label leaves the option out.
    if (!label.empty()) argv.insert(argv.end(), {"-n", label.substr(0, 11)});
    argv.push_back(device);
    rc = RunTool(argv);
  } else {
    // The -F makes mkntfs go on where it would otherwise refuse the device, for instance one that
    // is not a partition.
    std::vector<std::string> argv = {"mkntfs", "-F"};
    if (flQuick) argv.push_back("-Q");
    if (!label.empty()) argv.insert(argv.end(), {"-L", label});
    argv.push_back(device);
    rc = RunTool(argv);
  }
  // The volume goes back on its letter with whatever it now holds.
  if (rc != 0) {
    // Best effort: a half-formatted volume may no longer mount, and the call reports the tool's
    // failure either way.
    if (remount) MountDevice(device, LetterFolder(index), &Entry(index).fuse);
    SetLastError(ERROR_IO_DEVICE);
    return 0;
  }
  // A reserved letter was not unmounted, yet it now has a file system, so it is mounted too and
  // its reservation ends.
  if (!FinishTool(index, device, remount || Entry(index).reserved)) return 0;
  return 1;
}

// Runs a tool on the volume behind a letter, chosen by its file-system kind
// (the tool's exit code, -1 for a kind it has none for); 1 when it ends 0.
template <class ToolOf>
static int PLAT_RunToolOnLetter(char cLetter, ToolOf toolOf) {
  int index = LetterIndex(cLetter);
  if (index < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard<std::mutex> g(g_lettersLock);
  std::string device;
  bool remount = false;
  if (!PrepareForTool(index, &device, &remount)) return 0;
  char type[64] = "";
  // Probed from the device, since the mount table names the driver, such as ntfs3 or a FUSE type,
  // and not the kind on disk.
  PLAT_ProbeVolume(device.c_str(), type, sizeof type, nullptr, 0);
  int rc = toolOf(std::string(type), device);
  // Done before the result is looked at, so a failed tool does not leave the letter empty. A
  // reserved letter was never unmounted and is left alone.
  if (remount) MountDevice(device, LetterFolder(index), &Entry(index).fuse);
  if (rc != 0) {
    SetLastError(ERROR_IO_DEVICE);
    return 0;
  }
  return 1;
}

int PLAT_CheckVolume(char cLetter, int flFix) {
  return PLAT_RunToolOnLetter(cLetter, [&](const std::string& type, const std::string& device) {
    // With -n the tool only reads, with -a it repairs without asking, which it must because its
    // input is /dev/null.
    if (type == "vfat") return RunTool({"fsck.fat", flFix ? "-a" : "-n", device});
    if (type == "ntfs") return flFix ? RunTool({"ntfsfix", device}) : RunTool({"ntfsfix", "-n", device});
    return -1;
  });
}

int PLAT_SetVolumeLabel(char cLetter, const char* pszLabel) {
  if (!pszLabel) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return PLAT_RunToolOnLetter(cLetter, [&](const std::string& type, const std::string& device) {
    // Cut to the 11 bytes of a FAT label, as in PLAT_FormatVolume; the NTFS label is passed on
    // whole.
    if (type == "vfat") return RunTool({"fatlabel", device, std::string(pszLabel).substr(0, 11)});
    if (type == "ntfs") return RunTool({"ntfslabel", device, pszLabel});
    return -1;
  });
}
