// The storage-change notices: "tSTORENOTIFY" listens to the kernel's device
// events (a NETLINK_KOBJECT_UEVENT socket, the kernel's multicast group) and
// turns every disk or partition that appears, disappears or changes into a
// volume-manager update of all agents, asked of "tFSWINDOWS" once start-up
// is complete. The thread waits in 200 ms polls so that a stop is seen.
//
// Restore targets: the local disks of a restore's target volume are opened
// to writing through the filter driver's table while the restore runs.
#include "foundation/QuelmThread.h"
#include "platform/FilterDriver.h"
#include "repository/RepLibUtils.h"
#include "repository/RepMgr.h"
#include "foundation/EventLog.h"
#include "service/Init.h"
#include "volumes/FSWindows.h"
#include "volumes/VMDB.h"
#include "volumes/VMUpdate.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

HANDLE g_hNotifyThread = nullptr;
std::atomic<bool> g_flNotifyStop{false};
std::atomic<DWORD> g_dwNotifyCount{0};

void REPDispatcher_NotifyStorageChangeCyclic(void*) {
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (fd >= 0) {
    sockaddr_nl a{};
    a.nl_family = AF_NETLINK;
    a.nl_groups = 1;  // the kernel's own events
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      PrintToTrace("REPDispatcher_NotifyStorageChangeCyclic: no device events (bind: %s)\n", strerror(errno));
      close(fd);
      return;
    }
  } else {
    PrintToTrace("REPDispatcher_NotifyStorageChangeCyclic: no device events (socket: %s)\n", strerror(errno));
    return;
  }
  char buffer[8192];
  while (!g_flNotifyStop.load(std::memory_order_relaxed)) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0 || !(p.revents & POLLIN)) continue;
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) continue;
    if (const DWORD kind = REPDispatcher_ParseUevent(buffer, static_cast<DWORD>(n)))
      REPDispatcher_NotifyStorageChange(kind);
  }
  close(fd);
}

// The value of "KEY=" among the NUL-separated fields, or empty.
std::string_view Field(std::string_view data, std::string_view key) {
  size_t at = 0;
  while (at < data.size()) {
    size_t end = data.find('\0', at);
    if (end == std::string_view::npos) end = data.size();
    std::string_view f = data.substr(at, end - at);
    if (f.size() > key.size() && f.substr(0, key.size()) == key && f[key.size()] == '=')
      return f.substr(key.size() + 1);
    at = end + 1;
  }
  return {};
}

// The disks under a volume, each called once per partition: fn(number) gives
// 1 or 0. The numbers are read with database rebuilds held off; the disks are
// opened after.
template <typename Fn>
int ForEachLocalDisk(VMDB_VOLUME* v, Fn fn) {
  if (!v) return 1;
  std::vector<DWORD> numbers;
  VM_S_SuspendUpdate();
  if (v->sComponentList.Flink)
    for (LIST_ENTRY* ce = v->sComponentList.Flink; ce != &v->sComponentList; ce = ce->Flink) {
      auto* c = CONTAINING_RECORD(ce, VMDB_COMPONENT, sVolumeLink);
      if (!c->sPartitionList.Flink) continue;
      for (LIST_ENTRY* pe = c->sPartitionList.Flink; pe != &c->sPartitionList; pe = pe->Flink) {
        auto* p = CONTAINING_RECORD(pe, VMDB_PARTITION, sComponentLink);
        if (!VMDB_IS_SET(p->psDisk) || !VMDB_IS_SET(p->psDisk->pPhysicalDisk)) continue;
        const DWORD number = p->psDisk->pPhysicalDisk->uiPhysicalDiskNumber;
        if (number < REP_MGR_AGENT_FIRST_DISK) numbers.push_back(number);  // agents' disks are theirs to guard
      }
    }
  VM_S_ResumeUpdate();
  for (DWORD n : numbers)
    if (!fn(n)) return 0;
  return 1;
}

// Sets the filter flags of one local disk unless it is a repository disk.
int Protect(DWORD number, DWORD flags, const char* who) {
  HANDLE h = RepLib_Utils_S_OpenDisk(number, 0);
  if (!h) {
    EVENT_LOG_TRACE(18, REP, "%s:Failed to open disk\n", who);
    return 0;
  }
  DWORD current = 0;
  PLAT_FILTER_GetDiskProtect(h, &current);
  if (!(current & 2)) {
    if (flags)
      PrintToTrace("%s:Disk %d We call to IOCTL_KZBRVVREP_SET_DISK_PROTECT with  FAKE_MBR_ALL | ENABLE_WRITE_ALL\n", who,
                   static_cast<int>(number));
    else
      PrintToTrace("%s:Disk %d We call to IOCTL_KZBRVVREP_SET_DISK_PROTECT with 0\n", who, static_cast<int>(number));
    if (!PLAT_FILTER_SetDiskProtect(h, flags)) {
      CloseHandle(h);
      EVENT_LOG_TRACE(18, REP, "%s:Failed setting repository handling\n", who);
      return 0;
    }
  }
  CloseHandle(h);
  return 1;
}

}  // namespace

int REP_MGR_StartNotifyThread(void) {
  if (g_hNotifyThread) return 1;
  g_flNotifyStop = false;
  g_hNotifyThread = QUELM_WIN_CreateThread(REP_MGR_NOTIFY_THREAD_NAME, REPDispatcher_NotifyStorageChangeCyclic,
                                           64 * 1024, nullptr, THREAD_PRIORITY_ABOVE_NORMAL);
  return g_hNotifyThread ? 1 : 0;
}

void REP_MGR_StopNotifyThread(void) {
  if (!g_hNotifyThread) return;
  g_flNotifyStop = true;
  WaitForSingleObject(g_hNotifyThread, INFINITE);
  CloseHandle(g_hNotifyThread);
  g_hNotifyThread = nullptr;
}

DWORD REPDispatcher_ParseUevent(const char* pbData, DWORD dwLength) {
  if (!pbData || !dwLength) return 0;
  const std::string_view data(pbData, dwLength);
  // udev's own re-broadcasts begin "libudev"; the kernel's "ACTION@DEVPATH".
  if (data.find('@') == std::string_view::npos || data.substr(0, 7) == "libudev") return 0;
  if (Field(data, "SUBSYSTEM") != "block") return 0;
  const std::string_view type = Field(data, "DEVTYPE");
  if (type != "disk" && type != "partition") return 0;
  const std::string_view action = Field(data, "ACTION");
  if (action == "add") return REP_MGR_DEVICE_ADD;
  if (action == "remove") return REP_MGR_DEVICE_REMOVE;
  if (action == "change") return REP_MGR_DEVICE_CHANGE;
  return REP_MGR_DEVICE_OTHER;
}

int REPDispatcher_NotifyStorageChange(DWORD dwEvent) {
  if (dwEvent == REP_MGR_DEVICE_OTHER) {
    PrintToTrace("REPDispatcher_NotifyWindowProcess: Got WM_DEVICECHANGE [wParam is %d][lParam is %d] Ignored\n",
                 static_cast<int>(dwEvent), 0);
    return 0;
  }
  PrintToTrace("REPDispatcher_NotifyWindowProcess: Got WM_DEVICECHANGE \n");
  if (!GEN_flInitializationStageCompleted || !FSWINDOWS_dwCyclicThread.load(std::memory_order_relaxed)) return 0;
  if (!FSWINDOWS_S_PostThreadMessage(FSWINDOWS_WM_DEVICE_CHANGE)) return 0;
  g_dwNotifyCount.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

DWORD REPDispatcher_GetNotifyCount(void) { return g_dwNotifyCount.load(std::memory_order_relaxed); }

int REP_WIN_UTILS_S_OpenDiskForRestore(VMDB_VOLUME* psVolume) {
  return ForEachLocalDisk(psVolume, [](DWORD n) { return Protect(n, 5, "REP_WIN_UTILS_S_OpenDiskForRestore"); });
}

int REP_WIN_UTILS_S_CloseDiskAfterRestore(VMDB_VOLUME* psVolume) {
  return ForEachLocalDisk(psVolume, [](DWORD n) { return Protect(n, 0, "REP_WIN_UTILS_S_CloseDiskAfterRestore"); });
}
