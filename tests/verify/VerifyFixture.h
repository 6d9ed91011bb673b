// Completed snapshots made by hand for the verification tests: history
// records of a chain, job folders on two folder locations with megablock
// data files and the tables the data mover writes (computed here with an
// independent bitwise CRC), a history-record file and an events file.
#pragma once

#include "jobs/JobFixture.h"
#include "repository/BlockMapRecords.h"
#include "verify/Aver.h"

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace verify_test {

constexpr DWORD kPolicy = 5;
constexpr DWORD kVolume = 0x1a2b;

// The signature by the bit: complement of the standard CRC-32.
inline DWORD BitwiseSignature(const std::string& bytes) {
  DWORD c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return c;
}

// Data of n 16 KB blocks, different for every job, megablock and block.
inline std::string Blocks(DWORD job, DWORD megablock, int n) {
  std::string s(static_cast<size_t>(n) * FSI_BLOCK_SIZE, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131 + job * 17 + megablock * 7 + i / 4093) & 0xFF);
  return s;
}

// The table file the data mover writes for the data.
inline std::string TableOf(DWORD job, DWORD megablock, const std::string& data) {
  AVER_MEGABLOCK_SIGNATURES_INFORMATION_def t = {};
  t.dwJobId = job;
  t.dwMegablockNumber = megablock;
  for (size_t i = 0; i + FSI_BLOCK_SIZE <= data.size() && i / FSI_BLOCK_SIZE < FSI_BLOCKS_IN_MEGABLOCK; i += FSI_BLOCK_SIZE)
    t.adwSignatures[i / FSI_BLOCK_SIZE] = BitwiseSignature(data.substr(i, FSI_BLOCK_SIZE));
  t.dwEndMark = AVER_SIGNATURES_END_MARK;
  return std::string(reinterpret_cast<const char*>(&t), sizeof t);
}

// The history record of a completed snapshot of policy kPolicy, as job
// creation leaves its verification properties; 1/0.
inline int RecordSnapshot(TestHistoryDb& history, DWORD id, DWORD subType, DWORD volume = kVolume) {
  char vol[16];
  snprintf(vol, sizeof vol, "%x", static_cast<unsigned>(volume));
  return history.Record(id, {{"Type", "1"},
                             {"Sub-Type", std::to_string(subType)},
                             {"State", "67"},
                             {"Volume ID", vol},
                             {"MGR Action Item ID", std::to_string(kPolicy)},
                             {"Start time", std::to_string(1000 + id)},
                             {"Last Verification time", "-1"},
                             {"Verification signature", "0x0"},
                             {"Verification status", "1"}});
}

class VerifyTest : public jobs_test::JobTest {
 public:
  void SetUp() override {
    JobTest::SetUp();
    second = AddFolder("D:\\repo2");
    ASSERT_NE(0u, second);
    ASSERT_EQ(1, AVER_S_InitSignaturePools());
  }
  // A completed snapshot of the chain (full for sub-type 1) in the history
  // with its folder on the first location, and on the second when asked.
  void Snapshot(DWORD id, DWORD subType, bool spread = false, DWORD volume = kVolume) {
    ASSERT_EQ(1, RecordSnapshot(history, id, subType, volume));
    ASSERT_EQ(1, JOB_LOCATION_LIST_S_AddJobLocation(id, location, JOB_LOCATION_LIST_ROLE_PRIMARY));
    Put(location, id, "MBLK0000.DAT", Blocks(id, 0, 3));
    Put(location, id, "MBLK0000.SIG", TableOf(id, 0, Blocks(id, 0, 3)));
    Put(location, id, "MBLK0000.CTL", std::string(512, 'c'));
    Put(location, id, "events.txt", "events\n");
    Put(location, id, "history_record.txt", "record\n");
    if (spread) {
      ASSERT_EQ(1, JOB_LOCATION_LIST_S_AddJobLocation(id, second, JOB_LOCATION_LIST_ROLE_PRIMARY));
      Put(second, id, "MBLK0001.DAT", Blocks(id, 1, 2));
      Put(second, id, "MBLK0001.SIG", TableOf(id, 1, Blocks(id, 1, 2)));
    }
  }
  std::string FolderOf(DWORD loc, DWORD id) { return OnLocation(loc, "JOB" + std::to_string(id)); }
  void Put(DWORD loc, DWORD id, const std::string& name, const std::string& data) {
    std::filesystem::create_directories(FolderOf(loc, id));
    WriteWholeFile(FolderOf(loc, id) + "/" + name, data);
  }
  std::string Get(DWORD loc, DWORD id, const std::string& name) { return ReadWholeFile(FolderOf(loc, id) + "/" + name); }
  // Changes one byte of a file in place.
  void Flip(DWORD loc, DWORD id, const std::string& name, size_t at) {
    std::string s = Get(loc, id, name);
    ASSERT_LT(at, s.size());
    s[at] = static_cast<char>(s[at] ^ 0x5A);
    Put(loc, id, name, s);
  }
  // The job signature file's text, from whichever location holds it.
  std::string SignatureText(DWORD id) {
    for (DWORD loc : {location, second}) {
      const std::string p = FolderOf(loc, id) + "/" + AVER_JOB_SIGNATURE_FILE_NAME;
      if (std::filesystem::exists(p)) return ReadWholeFile(p);
    }
    return "";
  }
  std::string Property(DWORD id, const char* key) { return history.Get(id, key); }
  DWORD second = 0;
};

}  // namespace verify_test
