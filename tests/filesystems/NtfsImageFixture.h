// NTFS images made by the real tools (mkntfs, ntfscp, the libntfs-3g test
// helper) on a server image disk, entered by the volume layer as an NTFS
// volume, and read back independently with sleuthkit (fsstat, istat, fls,
// icat). Tests skip when a tool is missing.
#pragma once

#include "common/QuietShell.h"
#include "filesystems/Ntfs.h"
#include "foundation/Endian.h"
#include "foundation/MsgQPriority.h"
#include "service/Init.h"
#include "common/LogFixture.h"
#include "volumes/DC.h"
#include "volumes/FS.h"
#include "volumes/FSWindows.h"
#include "volumes/VM.h"
#include "volumes/VmdbBuild.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace ntfs_test {

// Standard output of a command ("" when it cannot run).
inline std::string Output(const std::string& cmd) { return ShOutput(cmd); }

// The text after "key" up to the line's end in a tool's report.
inline std::string Field(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  return text.substr(from, text.find('\n', from) - from);
}

// The clusters sleuthkit lists for one attribute ("128-1") of a record.
inline std::vector<QWORD> Clusters(const std::string& image, QWORD record, const std::string& typeId) {
  std::istringstream in(Output("istat " + image + " " + std::to_string(record)));
  std::vector<QWORD> out;
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.rfind("Type: ", 0) == 0) {
      inside = line.find("(" + typeId + ")") != std::string::npos;
      continue;
    }
    if (!inside) continue;
    std::istringstream words(line);
    QWORD c;
    while (words >> c) out.push_back(c);
  }
  return out;
}

// One data stream that fls lists: record, attribute id, stream name ("" for
// the unnamed one).
struct Listed {
  QWORD qwRecord;
  std::string sTypeId;
  std::string sStream;
  std::string sName;
};
inline std::vector<Listed> DataStreams(const std::string& image) {
  std::istringstream in(Output("fls -r -p " + image));
  std::vector<Listed> out;
  std::string line;
  while (std::getline(in, line)) {
    // "r/r 64-128-2:\tdir/name[:stream]"; deleted entries carry a "*".
    if (line.rfind("r/r ", 0) != 0 || line.find('*') != std::string::npos) continue;
    const size_t colon = line.find(":\t");
    if (colon == std::string::npos) continue;
    const std::string address = line.substr(4, colon - 4);
    const size_t dash = address.find('-');
    if (dash == std::string::npos || address.compare(dash + 1, 4, "128-") != 0) continue;
    Listed l;
    l.qwRecord = std::stoull(address.substr(0, dash));
    l.sTypeId = address.substr(dash + 1);
    l.sName = line.substr(colon + 2);
    const size_t last = l.sName.rfind('/');
    const size_t stream = l.sName.find(':', last == std::string::npos ? 0 : last);
    if (stream != std::string::npos) l.sStream = l.sName.substr(stream + 1);
    out.push_back(l);
  }
  return out;
}

// Reads one data stream whole through the reader (resident data in the two
// pieces the read allows); false when a read fails.
inline bool ReadWhole(FS_VOLUME_INFO_def* v, const Listed& l, std::string* out) {
  FS_FILE_INFO_ENTRY_def* file = GetFreeFileInfoEntry();
  file->qwFileRefIndex = l.qwRecord;
  FS_FILE_INFO_ENTRY_def* target = file;
  if (!l.sStream.empty()) {
    target = GetFreeFileInfoEntry();
    for (size_t i = 0; i < l.sStream.size(); ++i) target->abName[2 * i] = static_cast<BYTE>(l.sStream[i]);
    target->wFlags = FS_FD_STREAMS;
    target->qwFileRefIndex = l.qwRecord;
    target->psParent = file;
    file->psSubDir = target;
    file->wFlags = FS_FD_STREAMS;
  }
  bool ok = ReadParseMFT(v, target, 1, 0, nullptr) == 0;
  const QWORD size = target->qwFileRealSize;
  out->clear();
  if (ok && (target->wFlags & FS_FD_RESIDENT_DATA)) {
    std::string buffer(1024, '\0');
    const DWORD first = NTFS_S_ReadFileOnVolume(v, target, reinterpret_cast<BYTE*>(&buffer[0]), 0, 512);
    out->append(buffer.data(), first);
    if (size > 512)
      out->append(buffer.data(), NTFS_S_ReadFileOnVolume(v, target, reinterpret_cast<BYTE*>(&buffer[0]), 512, 512));
    ok = out->size() == size;
  } else if (ok && size) {
    const DWORD length = static_cast<DWORD>((size + 511) / 512 * 512);
    out->assign(length, '\0');
    ok = NTFS_S_ReadFileOnVolume(v, target, reinterpret_cast<BYTE*>(&(*out)[0]), 0, length) == length;
    out->resize(size);
  }
  if (target != file) FreeFileInfoEntry(target);
  FreeFileInfoEntry(file);
  return ok;
}

class NtfsImageTest : public LoggingTest {
 protected:
  void SetUp() override {
    LoggingTest::SetUp();
    for (const char* tool : {"mkntfs", "ntfscp", "fsstat", "istat", "fls", "icat"})
      if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    ASSERT_EQ(1, MSGQPRIORITY_S_Init());
    ASSERT_EQ(1, VM_S_Init());
    GEN_flInitializationStageCompleted = 1;
    ASSERT_EQ(1, FSWINDOWS_S_Init());
    ASSERT_EQ(1, DC_S_Init());
    ASSERT_EQ(1, FSInitialize());
    vmdb_build::Reset();
    mkdir((root / "disks").c_str(), 0755);
    mkdir((root / "devices").c_str(), 0755);
    started = true;
  }
  void TearDown() override {
    if (started) {
      FS_S_Stop();
      DC_S_Stop();
      FSWINDOWS_S_Stop();
      GEN_flInitializationStageCompleted = 0;
      vmdb_build::Reset();
    }
    LoggingTest::TearDown();
  }
  // The image of disk 0, which holds the NTFS volume from its first sector.
  std::string Image() { return root / "disks/PHYSICALDRIVE0"; }
  // Makes the volume with mkntfs (extra options such as "-c 4096 -L name").
  bool Make(const std::string& options, const std::string& size = "32M") {
    return Sh("rm -f " + Image() + " && truncate -s " + size + " " + Image() + " && mkntfs -F -f -q " + options + " " +
              Image()) == 0;
  }
  // Copies a file of that content into the volume (stream: ntfscp -N).
  bool Put(const std::string& name, const std::string& content, const std::string& stream = "") {
    const std::string source = root / "put.tmp";
    WriteWholeFile(source, content);
    return Sh("ntfscp -f " + (stream.empty() ? "" : "-N " + stream + " ") + Image() + " " + source + " " + name) == 0;
  }
  // The volume layer enters the image's volume; its record, or null.
  FS_VOLUME_INFO_def* Enter(QWORD sectors = 65536) {
    using namespace vmdb_build;
    VMDB_DISK* d = Disk(0, 0x1234, sectors);
    volume = Volume(0x9abc, sectors, VMDB_VOLUME_TYPE_NTFS);
    Partition(Component(volume, VMDB_COMPONENT_TYPE_BASIC), d, 0, sectors);
    if (!FS_AddPhysicalVolume(volume, nullptr)) return nullptr;
    return GetPVolumeInfoByVMVolume(volume);
  }
  bool started = false;
  VMDB_VOLUME* volume = nullptr;
};

}  // namespace ntfs_test
