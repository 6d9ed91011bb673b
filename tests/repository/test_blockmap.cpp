// The block maps as the data mover uses them: a job's blocks, signatures and
// counters written to its control, signature and bitmap files, a chain's next
// job sharing them copy-on-write, the scans, and the files read back by an
// independent reader (blockmap_reader.py).
#include "repository/VcmLibClasses.h"
#include "test_blockmap_fixture.h"

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

using namespace KZ_INFRASTRUCTURE;

namespace {

// Runs the Python reader through the shell and returns what it prints on standard output. pStatus
// gets the exit code, or -1 when no process could be started or it did not exit normally, so a
// caller checks for 0 before it trusts the text.
std::string RunReader(const std::string& args, int* pStatus) {
  std::string command = std::string("python3 ") + QV_TESTS_DIR + "/repository/blockmap_reader.py " + args;
  FILE* p = popen(command.c_str(), "r");
  std::string out;
  if (!p) {
    *pStatus = -1;
    return out;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  // pclose waits for the child and gives a wait status, not an exit code; an exit with 1 would
  // arrive as 256 on Linux without WEXITSTATUS.
  int status = pclose(p);
  *pStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// Gives -1 for a file that cannot be examined, so a missing file fails a size comparison and is
// not taken for an empty one.
off_t SizeOf(const std::string& path) {
  struct stat s;
  return stat(path.c_str(), &s) == 0 ? s.st_size : -1;
}

}  // namespace

// Adds a known starting map and a text dump of a volume to the block map fixture. Both helpers
// call the library, so a test calls Start() before it uses them.
class BlockMapChainTest : public BlockMapTest {
 protected:
  // Job 5 stores blocks of megablocks 0, 3 and 2050, each block with its
  // place in the data file, a signature and the counters.
  void StoreJob5() {
    VolumeControlHandle_def h = Handle(5);
    // With 1024 megablocks to a bitmap record, 0 and 3 fall in record 0 and 2050 in record 2.
    // Record 1 has no owner but must still be written, which gives the three records checked
    // later.
    const DWORD megablocks[] = {0, 3, 2050};
    for (DWORD m : megablocks) {
      for (DWORD k = 0; k < 5; ++k) {
        // The blocks lie 7 apart with a shift for each megablock: megablock 3 uses places 3, 10,
        // 17, 24 and 31, and megablock 2050 starts at place 4 because 2050 % 11 is 4. A mix-up of
        // megablocks therefore shows as a wrong place.
        QWORD block = QWORD(m) * 8192 + k * 7 + m % 11;
        FSI_MEGABLOCK_LUT_ENTRY_def e = Entry(k * 32, 5, BYTE(k));
        ASSERT_EQ(1, VCMLIB_S_SetBlockControlData(&h, block, &e));
        // The signature goes to index k, not to the block's place in the megablock. Its value
        // includes both m and k, so all fifteen differ.
        ASSERT_EQ(1, VCMLIB_S_SetBlockSignature(&h, m, k, 0xC0DE0000 + m * 16 + k));
        // Storing an entry does not raise the counters; they reach 5 only through these two calls
        // for each block.
        ASSERT_EQ(1, VCMLIB_S_IncrementMegablockNumberOfWrittenBlocks(&h, m));
        ASSERT_EQ(1, VCMLIB_S_IncrementMegablockNumberOfValidBlocks(&h, m, 1));
      }
    }
    // The tests read the files directly, so the changes must leave memory here. A failed ASSERT
    // leaves only this function, and the calling test goes on.
    ASSERT_EQ(1, VCMLIB_S_FlushVolumeControlData(&h, 0));
  }

  // What the library says of a volume, in the reader's dump format.
  std::string LibraryDump(DWORD dwJobId, std::set<DWORD> candidates) {
    // The text must match the reader's byte for byte, order included: the megablock's owner, its
    // counters, its entries, its signatures. The checks are EXPECT because ASSERT cannot be used
    // in a function that returns a value.
    VolumeControlHandle_def h = Handle(dwJobId);
    std::ostringstream out;
    DWORD m;
    EXPECT_EQ(1, VCMLIB_S_GetFirstValidMegablockInVolume(&h, &m));
    std::vector<FSI_MEGABLOCK_LUT_ENTRY_def> entries(8192);
    // 0xFFFFFFFF is the scan's end mark, returned with success, so the end is told from the
    // megablock number and not from the result.
    while (m != 0xFFFFFFFF) {
      DWORD owner = 0;
      // The library answers only whether one given job owns the table, so the owner is found by
      // trying each candidate. It stays 0 when none matches.
      for (DWORD j : candidates) {
        int mine = 0;
        EXPECT_EQ(1, VCMLIB_S_IsLUTModifiedInJob(&h, m, j, &mine));
        if (mine) owner = j;
      }
      out << "mb " << m << " owner " << owner << "\n";
      // Counters belong to the job that wrote the table, so they are listed only where the
      // volume's own job is the owner. Job 7's dump has none for megablock 0, which it shares with
      // job 5.
      if (owner == dwJobId) {
        DWORD written = 0, valid = 0;
        EXPECT_EQ(1, VCMLIB_S_GetMegablockNumberOfWrittenBlocks(&h, m, &written));
        EXPECT_EQ(1, VCMLIB_S_GetNumberOfValidBlocks(&h, m, &valid));
        out << "counters " << m << " written " << written << " valid " << valid << "\n";
      }
      EXPECT_EQ(1, VCMLIB_S_GetBlocksControlData(&h, QWORD(m) * 8192, 8192, entries.data()));
      for (DWORD i = 0; i < 8192; ++i)
        if (entries[i].dwOffset != 0xFFFFFFFF && entries[i].dwJobId != 0xFFFFFFFF)
          out << "entry " << QWORD(m) * 8192 + i << " offset " << entries[i].dwOffset << " job "
              << entries[i].dwJobId << " state " << int(entries[i].bState) << "\n";
      for (DWORD i = 0; i < 8192; ++i) {
        DWORD signature = 0;
        EXPECT_EQ(1, VCMLIB_S_GetBlockSignature(&h, m, i, &signature));
        if (signature) out << "sig " << m << " " << i << " " << signature << "\n";
      }
      EXPECT_EQ(1, VCMLIB_S_GetNextValidMegablockInVolume(&h, m, &m));
    }
    return out.str();
  }
};

TEST_F(BlockMapChainTest, AChainSharesTablesCopyOnWriteAndTheFilesHaveTheirLayouts) {
  Start();
  StoreJob5();
  // A header of 20 bytes and 8192 entries of 9 bytes make 73748; the file's 74240 bytes are the
  // next multiple of 512.
  EXPECT_EQ(74240, SizeOf(JobFile(5, "MBLK0000.CTL")));
  std::string sig = ReadWholeFile(JobFile(5, "MBLK0000.SIG"));
  // 8192 signatures of 4 bytes take 32768 bytes, which leaves 12 more; the last four of the file
  // are a fixed mark.
  ASSERT_EQ(32780u, sig.size());
  EXPECT_EQ(std::string("\x21\x43\x34\x12", 4), sig.substr(32776));
  // File names carry the megablock in hexadecimal: 2050 is 0802.
  EXPECT_EQ(74240, SizeOf(JobFile(5, "MBLK0802.CTL")));
  std::string bitmap = ReadWholeFile(JobFile(5, "BITMAP.DAT"));
  // A record is 8208 bytes: 16 of header, then 1024 entries of 8 bytes. Its first four bytes hold
  // the first megablock it covers, here 0, 1024 and 2048.
  ASSERT_EQ(11u + 3 * 8208, bitmap.size());
  // The spelling is part of the file format; a corrected word would no longer match the files.
  EXPECT_EQ("VESRION 1.1", bitmap.substr(0, 11));
  for (DWORD n = 0; n < 3; ++n) {
    DWORD first;
    memcpy(&first, bitmap.data() + 11 + n * 8208, 4);
    EXPECT_EQ(n * 1024, first);
  }

  // Job 7 starts from job 5's map and changes one block of megablock 3.
  VolumeControlHandle_def h5 = Handle(5), h7 = Handle(7);
  ASSERT_EQ(1, VCMLIB_S_CopyVolumeControlData(&h5, &h7));
  // Place 10 of megablock 3 is the block job 5 stored with k = 1, so the change replaces an
  // existing entry and does not fill an empty one.
  const QWORD changed = 3 * 8192 + 3 + 7;
  FSI_MEGABLOCK_LUT_ENTRY_def e7 = Entry(0, 7, 0xAE);
  ASSERT_EQ(1, VCMLIB_S_SetBlockControlData(&h7, changed, &e7));
  // The copy and the change are only in memory so far; job 7's files appear with the flush below.
  EXPECT_EQ("", ReadWholeFile(JobFile(7, "BITMAP.DAT")));
  EXPECT_FALSE(FileExists(JobFile(7, "MBLK0003.CTL")));

  // Reading job 7 gives job 5's entries but for the changed block.
  const QWORD blocks[] = {0, 3 * 8192 + 3, 3 * 8192 + 10, changed, 2050 * 8192 + 4, 2050 * 8192 + 5};
  for (QWORD b : blocks) {
    FSI_MEGABLOCK_LUT_ENTRY_def a, c;
    ASSERT_EQ(1, VCMLIB_S_GetBlockControlData(&h5, b, &a));
    ASSERT_EQ(1, VCMLIB_S_GetBlockControlData(&h7, b, &c));
    if (b == changed) {
      EXPECT_TRUE(Same(e7, c));
      EXPECT_FALSE(Same(a, c));
    } else {
      EXPECT_TRUE(Same(a, c)) << b;
    }
  }
  // The copied table carries job 5's entries with its counters cleared.
  DWORD written = 99;
  EXPECT_EQ(1, VCMLIB_S_GetMegablockNumberOfWrittenBlocks(&h7, 3, &written));
  EXPECT_EQ(0u, written);
  ASSERT_EQ(1, VCMLIB_S_FlushVolumeControlData(&h7, 0));
  EXPECT_EQ(11 + 3 * 8208, SizeOf(JobFile(7, "BITMAP.DAT")));
  std::string ctl7 = ReadWholeFile(JobFile(7, "MBLK0003.CTL"));
  std::string ctl5 = ReadWholeFile(JobFile(5, "MBLK0003.CTL"));
  ASSERT_EQ(74240u, ctl7.size());
  EXPECT_EQ(std::string(4, 0), ctl7.substr(4, 4));   // blocks written
  EXPECT_EQ(std::string(4, 0), ctl7.substr(12, 4));  // valid blocks
  // Place 10 gives 20 + 10 * 9 = 110. The entries before byte 110 and everything from byte 119 on
  // must equal job 5's file; the first 20 bytes are left out because the counters in them differ.
  size_t at = 20 + (changed % 8192) * 9;
  EXPECT_EQ(ctl5.substr(20, at - 20), ctl7.substr(20, at - 20));
  EXPECT_EQ(ctl5.substr(at + 9), ctl7.substr(at + 9));
  // Job 7 only read megablock 0, and reading does not copy a table, so that table stays in job 5's
  // files alone.
  EXPECT_FALSE(FileExists(JobFile(7, "MBLK0000.CTL")));
  EXPECT_FALSE(FileExists(JobFile(7, "MBLK0003.SIG")));  // no signature set in job 7

  // The independent reader agrees with the library on every entry, counter
  // and signature of both volumes.
  for (DWORD job : {5u, 7u}) {
    int status;
    std::string dump = RunReader("dump " + folder + " " + std::to_string(job), &status);
    ASSERT_EQ(0, status) << dump;
    EXPECT_EQ(LibraryDump(job, {5, 7}), dump) << job;
    EXPECT_NE(std::string::npos, dump.find(job == 5 ? "counters 2050 written 5 valid 5" : "mb 3 owner 7")) << dump;
    // Holds for job 7 too: it has no signature file, but megablock 0 still belongs to job 5 and
    // its signatures are found there.
    EXPECT_NE(std::string::npos, dump.find("sig 0 4 " + std::to_string(0xC0DE0000 + 4))) << dump;
  }

  // A signature set in a megablock of the earlier job copies its table first.
  int mine = 1;
  ASSERT_EQ(1, VCMLIB_S_IsLUTModifiedInJob(&h7, 2050, 7, &mine));
  EXPECT_EQ(0, mine);
  ASSERT_EQ(1, VCMLIB_S_SetBlockSignature(&h7, 2050, 1, 0x77));
  ASSERT_EQ(1, VCMLIB_S_IsLUTModifiedInJob(&h7, 2050, 7, &mine));
  EXPECT_EQ(1, mine);
  DWORD s5 = 0, s7 = 0;
  ASSERT_EQ(1, VCMLIB_S_GetBlockSignature(&h5, 2050, 1, &s5));
  ASSERT_EQ(1, VCMLIB_S_GetBlockSignature(&h7, 2050, 1, &s7));
  // 2050 * 16 + 1 is 0x8021, so job 5 keeps 0xC0DE8021 while job 7 reads its own 0x77.
  EXPECT_EQ(0xC0DE0000u + 2050 * 16 + 1, s5);
  EXPECT_EQ(0x77u, s7);
  FSI_MEGABLOCK_LUT_ENTRY_def a, c;
  ASSERT_EQ(1, VCMLIB_S_GetBlockControlData(&h5, 2050 * 8192 + 4, &a));
  ASSERT_EQ(1, VCMLIB_S_GetBlockControlData(&h7, 2050 * 8192 + 4, &c));
  EXPECT_TRUE(Same(a, c));
}

TEST_F(BlockMapChainTest, IdentitiesFoldCaseAndTheReaderReproducesTheirHash) {
  VolumeControlHandle_def h;
  VCMLIB_INIT_S_InitializeVolumeControlHandle(&h, 5);
  VCMLIB::VolumeControlID fromHandle(static_cast<const VolumeControlHandle_def*>(&h));
  // The second argument is the path's length with its closing zero, 6 for "REP:/"; 0 lets the
  // constructor measure it.
  VCMLIB::VolumeControlID fromText("REP:/", 6, 5), lower("rep:/", 0, 5), otherJob("REP:/", 6, 6);
  EXPECT_EQ(6u, fromHandle.get_path_length());
  EXPECT_EQ(fromText.get_CRC(), fromHandle.get_CRC());
  EXPECT_TRUE(fromHandle.is_equal(&lower));
  EXPECT_FALSE(fromHandle.is_equal(&otherJob));
  int status;
  std::string hash = RunReader("hash REP:/ 5", &status);
  ASSERT_EQ(0, status);
  EXPECT_EQ(std::to_string(fromText.get_CRC()) + "\n", hash);

  // A table's key: changing its job keeps the old hash until hash().
  VCMLIB::LUTEntryID key("REP:/", 0, 5, 3);
  DWORD before = key.hash();
  // A table's hash is its volume's hash plus the megablock number, here 3.
  EXPECT_EQ(fromText.get_CRC() + 3, before);
  key.set_job_id(7);
  EXPECT_EQ(fromText.get_CRC(), key.get_volume_part()->get_CRC());
  VCMLIB::LUTEntryID seven("REP:/", 0, 7, 3);
  // Path, job and megablock now agree, yet the keys differ, because the comparison includes the
  // stored hash. A key whose job was changed must be hashed again before it is looked up.
  EXPECT_FALSE(key.is_equal(&seven));
  key.hash();
  EXPECT_TRUE(key.is_equal(&seven));

  // Opening or creating stores the computed hash in the caller's handle.
  Start();
  VolumeControlHandle_def h9 = Handle(9);
  ASSERT_EQ(1, VCMLIB_S_CreateVolumeControlData(&h9, 0));
  VCMLIB::VolumeControlID id9(h9.szPath, 0, 9);
  EXPECT_EQ(id9.get_CRC(), h9.dwHash);
  // Creating a volume a second time is refused and does not count as opening it.
  EXPECT_EQ(0, VCMLIB_S_CreateVolumeControlData(&h9, 0));
  EXPECT_TRUE(BlockMapLog.Has("already exists"));
}

TEST_F(BlockMapChainTest, BlockNumbersStopAtTwoToTheFortyAndScansStartAtBlockZero) {
  Start();
  VolumeControlHandle_def h = Handle(5);
  FSI_MEGABLOCK_LUT_ENTRY_def e = Entry(64, 5), out;
  ASSERT_EQ(1, VCMLIB_S_SetBlockControlData(&h, 0, &e));
  ASSERT_EQ(1, VCMLIB_S_SetBlockControlData(&h, 5, &e));
  // 0x10000000000 is 2 to the 40th, the first number refused; 0xFFFFFFFFFF below is the last one
  // accepted.
  EXPECT_EQ(0, VCMLIB_S_GetBlockControlData(&h, 0x10000000000ull, &out));
  EXPECT_TRUE(BlockMapLog.Has("VolumeControlManager::get_blocks: Block number out of bounds 10000000000"));
  EXPECT_EQ(0, VCMLIB_S_SetBlockControlData(&h, 0x10000000000ull, &e));
  ASSERT_EQ(1, VCMLIB_S_GetBlockControlData(&h, 0xFFFFFFFFFFull, &out));
  EXPECT_TRUE(Empty(out));  // beyond the bitmap: not stored

  QWORD found = 1;
  // The scan begins after the block it is given. ~0ull plus one wraps to 0, which is the way to
  // include block 0.
  ASSERT_EQ(1, VCMLIB_S_GetNextValidBlockForJob(&h, 5, ~0ull, &found, &out, 0));
  EXPECT_EQ(0u, found);
  EXPECT_TRUE(Same(e, out));
  ASSERT_EQ(1, VCMLIB_S_GetNextValidBlockForJob(&h, 5, 0, &found, nullptr, 0));
  EXPECT_EQ(5u, found);
  // With a last argument of 1 the scan also stops at empty blocks, so the block after 0 is 1 and
  // not 5.
  ASSERT_EQ(1, VCMLIB_S_GetNextValidBlockForJob(&h, 5, 0, &found, &out, 1));
  EXPECT_EQ(1u, found);
  EXPECT_TRUE(Empty(out));
  // The end of the scan: failure with one past the last block examined.
  EXPECT_EQ(0, VCMLIB_S_GetNextValidBlockForJob(&h, 5, 5, &found, nullptr, 0));
  // The bitmap holds one record of 1024 megablocks, so the scan ends at 1024 * 8192 = 8388608.
  EXPECT_EQ(1024ull * 8192, found);

  QWORD count = 0, last = 0;
  ASSERT_EQ(1, VCMLIB_S_CountValidBlocksInVolume(&h, &count));
  // No counter was raised in this test, so the 2 comes from the entries themselves.
  EXPECT_EQ(2u, count);
  ASSERT_EQ(1, VCMLIB_S_GetLastValidBlockInVolume(&h, &last));
  EXPECT_EQ(5u, last);
  DWORD m = 0;
  ASSERT_EQ(1, VCMLIB_S_GetFirstMegablockModifiedInJob(&h, 5, &m));
  EXPECT_EQ(0u, m);
  ASSERT_EQ(1, VCMLIB_S_GetNextMegablockModifiedInJob(&h, 5, 0, &m));
  EXPECT_EQ(0xFFFFFFFFu, m);
  int exists = 0, notEmpty = 0;
  // The first result pointer is required, while the second may be null, as the call for megablock
  // 1 shows.
  EXPECT_EQ(0, VCMLIB_S_DoesLUTExistInVolume(&h, 0, nullptr, &notEmpty));
  ASSERT_EQ(1, VCMLIB_S_DoesLUTExistInVolume(&h, 0, &exists, &notEmpty));
  EXPECT_EQ(1, exists);
  ASSERT_EQ(1, VCMLIB_S_DoesLUTExistInVolume(&h, 1, &exists, nullptr));
  EXPECT_EQ(0, exists);
  // A signature of a megablock that is not stored is refused.
  EXPECT_EQ(0, VCMLIB_S_SetBlockSignature(&h, 1, 0, 1));
}

TEST_F(BlockMapChainTest, RemovalDropsOrWritesUnsavedChanges) {
  Start();
  VolumeControlHandle_def h = Handle(9);
  FSI_MEGABLOCK_LUT_ENTRY_def saved = Entry(1, 9), unsaved = Entry(2, 9), out;
  ASSERT_EQ(1, VCMLIB_S_SetBlockControlData(&h, 100, &saved));
  ASSERT_EQ(1, VCMLIB_S_FlushVolumeControlData(&h, 0));
  ASSERT_EQ(1, VCMLIB_S_SetBlockControlData(&h, 100, &unsaved));
  ASSERT_EQ(1, VCMLIB_S_SetBlockControlData(&h, 9000, &unsaved));
  // A second argument of 0 drops what was not flushed. The next read loads the files again: block
  // 100 has its saved entry, and block 9000, in megablock 1, is empty because that megablock never
  // reached the disk.
  ASSERT_EQ(1, VCMLIB_S_RemoveVolumeControlData(&h, 0, 0));
  ASSERT_EQ(1, VCMLIB_S_GetBlockControlData(&h, 100, &out));
  EXPECT_TRUE(Same(saved, out));
  ASSERT_EQ(1, VCMLIB_S_GetBlockControlData(&h, 9000, &out));
  EXPECT_TRUE(Empty(out));

  ASSERT_EQ(1, VCMLIB_S_SetBlockControlData(&h, 100, &unsaved));
  // With 1 the changes are written before the volume leaves memory, so the reload finds the new
  // entry.
  ASSERT_EQ(1, VCMLIB_S_RemoveVolumeControlData(&h, 1, 0));
  ASSERT_EQ(1, VCMLIB_S_GetBlockControlData(&h, 100, &out));
  EXPECT_TRUE(Same(unsaved, out));
  // A volume neither in memory nor on disk has nothing to remove.
  VolumeControlHandle_def none = Handle(10);
  EXPECT_EQ(1, VCMLIB_S_RemoveVolumeControlData(&none, 1, 1));
  // Opening does not create a volume, unlike storing a block, which the tests above do without a
  // create call.
  EXPECT_EQ(0, VCMLIB_S_OpenVolumeControlData(&none));
}

// A bitmap file made by hand: an optional version text and records whose
// first four owners are given.
static std::string BitmapFile(const char* text, std::vector<std::vector<DWORD>> records, size_t extra = 0) {
  std::string data = text ? text : "";
  DWORD n = 0;
  for (const auto& owners : records) {
    // Zeroed first, so each owner not given is 0, which means that the megablock is not stored.
    FSI_MEGABLOCK_BITMAP r = {};
    r.dwFirstMegablock = n++ * 1024;
    for (size_t i = 0; i < owners.size(); ++i) r.asEntries[i].dwJobId = owners[i];
    data.append(reinterpret_cast<const char*>(&r), sizeof r);
  }
  // The extra bytes stand for the start of a record that was cut off.
  return data + std::string(extra, '\x01');
}

TEST_F(BlockMapChainTest, OlderAndDamagedBitmapFilesAreReadOnlyAsFarAsTheyHold) {
  Start();
  DWORD m;
  int exists;
  // The older form without the version text: every owner is the volume's job.
  VolumeControlHandle_def older = Handle(21);
  // The owners in the file are 1, but the volume is job 21, so a true answer for job 21 shows that
  // the stored number is replaced. The 0 for megablock 1 still means not stored.
  WriteWholeFile(JobFile(21, "BITMAP.DAT"), BitmapFile(nullptr, {{1, 0, 1, 1}}));
  ASSERT_EQ(1, VCMLIB_S_OpenVolumeControlData(&older));
  int mine = 0;
  ASSERT_EQ(1, VCMLIB_S_IsLUTModifiedInJob(&older, 2, 21, &mine));
  EXPECT_EQ(1, mine);
  ASSERT_EQ(1, VCMLIB_S_DoesLUTExistInVolume(&older, 1, &exists, nullptr));
  EXPECT_EQ(0, exists);

  // A record cut short is dropped: 11 + 8208 + 100 bytes are one record.
  VolumeControlHandle_def cut = Handle(22);
  WriteWholeFile(JobFile(22, "BITMAP.DAT"), BitmapFile("VESRION 1.1", {{22}}, 100));
  ASSERT_EQ(1, VCMLIB_S_GetFirstValidMegablockInVolume(&cut, &m));
  EXPECT_EQ(0u, m);
  ASSERT_EQ(1, VCMLIB_S_DoesLUTExistInVolume(&cut, 1024, &exists, nullptr));
  EXPECT_EQ(0, exists);

  // Another version is refused, and the file is kept rather than replaced.
  VolumeControlHandle_def other = Handle(23);
  std::string refused = BitmapFile("VESRION 1.2", {{23}});
  WriteWholeFile(JobFile(23, "BITMAP.DAT"), refused);
  EXPECT_EQ(0, VCMLIB_S_OpenVolumeControlData(&other));
  EXPECT_TRUE(BlockMapLog.Has("1 VolumeControl::read_bitmap: Unsupported version: VESRION 1.2"));
  FSI_MEGABLOCK_LUT_ENTRY_def e = Entry(0, 23);
  // Storing and creating must fail as well, since either would otherwise replace the map that
  // could not be read.
  EXPECT_EQ(0, VCMLIB_S_SetBlockControlData(&other, 0, &e));
  EXPECT_EQ(0, VCMLIB_S_CreateVolumeControlData(&other, 0));
  EXPECT_EQ(refused, ReadWholeFile(JobFile(23, "BITMAP.DAT")));

  // A second record that does not cover its place fails every look-up that
  // reaches it; the first record still answers.
  VolumeControlHandle_def bad = Handle(24);
  std::string data = BitmapFile("VESRION 1.1", {{0}, {24}});
  DWORD wrong = 5000;
  // The second record starts at byte 11 + 8208 and should say 1024; 5000 breaks the rule that
  // record n begins at megablock n * 1024.
  memcpy(&data[11 + 8208], &wrong, 4);
  WriteWholeFile(JobFile(24, "BITMAP.DAT"), data);
  ASSERT_EQ(1, VCMLIB_S_DoesLUTExistInVolume(&bad, 3, &exists, nullptr));
  EXPECT_EQ(0, exists);
  EXPECT_EQ(0, VCMLIB_S_DoesLUTExistInVolume(&bad, 1024, &exists, nullptr));
  EXPECT_TRUE(BlockMapLog.Has("inconsistency in bitmap (MB=1024"));
  // The first record has no owners, so the scan moves on to the damaged one and fails there; it
  // does not report an empty volume.
  EXPECT_EQ(0, VCMLIB_S_GetFirstValidMegablockInVolume(&bad, &m));
  QWORD found;
  EXPECT_EQ(0, VCMLIB_S_GetNextValidBlockForJob(&bad, 24, ~0ull, &found, nullptr, 0));
  // found has no value before the call, so the call itself sets it to ~0ull on failure.
  EXPECT_EQ(~0ull, found);

  // A control file one byte short fails its load.
  VolumeControlHandle_def shortCtl = Handle(25);
  WriteWholeFile(JobFile(25, "BITMAP.DAT"), BitmapFile("VESRION 1.1", {{25}}));
  WriteWholeFile(JobFile(25, "MBLK0000.CTL"), std::string(74239, '\xFF'));
  EXPECT_EQ(0, VCMLIB_S_GetBlockControlData(&shortCtl, 0, &e));
  EXPECT_TRUE(BlockMapLog.Has("control file 'MBLK0000.CTL' of job 25 is missing or short"));
  // One byte more loads; a short signature file leaves zero signatures.
  WriteWholeFile(JobFile(25, "MBLK0000.CTL"), std::string(74240, '\xFF'));
  WriteWholeFile(JobFile(25, "MBLK0000.SIG"), std::string(100, '\x07'));
  // The earlier failure is not remembered: the same handle loads the table once the file has its
  // full size.
  EXPECT_EQ(1, VCMLIB_S_GetBlockControlData(&shortCtl, 0, &e));
  DWORD signature = 1;
  EXPECT_EQ(1, VCMLIB_S_GetBlockSignature(&shortCtl, 0, 0, &signature));
  // None of the short file's 0x07 bytes may come through; the signatures are either read whole or
  // all zero.
  EXPECT_EQ(0u, signature);
}

TEST_F(BlockMapChainTest, UpdateBitmapRelabelsOwnersUpToAJob) {
  Start();
  VolumeControlHandle_def h = Handle(30);
  WriteWholeFile(JobFile(30, "BITMAP.DAT"), BitmapFile("VESRION 1.1", {{0, 4, 10, 11}}));
  // Owners from 1 to 10 become 12. The 0 stays, as it marks a megablock that is not stored, and 11
  // stays because it is above the limit. The file is changed by the call itself, without a flush.
  ASSERT_EQ(1, VCMLIB_S_UpdateVolumeBitmap(&h, 10, 12));
  std::string data = ReadWholeFile(JobFile(30, "BITMAP.DAT"));
  ASSERT_EQ(11u + 8208, data.size());
  const DWORD expected[] = {0, 12, 12, 11};
  for (int i = 0; i < 4; ++i) {
    DWORD owner;
    // The owner is the first field of an 8-byte entry after 11 bytes of text and 16 of record
    // header: entry 1 is at byte 35.
    memcpy(&owner, data.data() + 11 + 16 + 8 * i, 4);
    EXPECT_EQ(expected[i], owner) << i;
  }
}

TEST_F(BlockMapChainTest, TemporaryHandlesReadTheRealFilesAndWriteTemporaryOnes) {
  Start();
  VolumeControlHandle_def h = Handle(40);
  FSI_MEGABLOCK_LUT_ENTRY_def e = Entry(32, 40), out;
  ASSERT_EQ(1, VCMLIB_S_SetBlockControlData(&h, 7, &e));
  ASSERT_EQ(1, VCMLIB_S_SetBlockSignature(&h, 0, 1, 0x1234));
  // The temporary handle reads the files, so the entry and the signature must be on disk before it
  // is used.
  ASSERT_EQ(1, VCMLIB_S_FlushVolumeControlData(&h, 0));
  const std::string ctl = ReadWholeFile(JobFile(40, "MBLK0000.CTL")), bitmap = ReadWholeFile(JobFile(40, "BITMAP.DAT"));

  // A cleanup's handle: "TMP@" before the path.
  VolumeControlHandle_def t = h;
  snprintf(t.szPath, sizeof t.szPath, "TMP@%s", folder.c_str());
  ASSERT_EQ(1, VCMLIB_S_GetBlockControlData(&t, 7, &out));
  EXPECT_TRUE(Same(e, out));
  DWORD signature = 0;
  ASSERT_EQ(1, VCMLIB_S_GetBlockSignature(&t, 0, 1, &signature));
  EXPECT_EQ(0x1234u, signature);
  FSI_MEGABLOCK_LUT_ENTRY_def moved = Entry(64, 40);
  ASSERT_EQ(1, VCMLIB_S_SetBlockControlData(&t, 7, &moved));
  ASSERT_EQ(1, VCMLIB_S_FlushVolumeControlData(&t, 0));
  EXPECT_EQ(74240, SizeOf(JobFile(40, "MBLK0000.TMP")));
  // Only an entry was changed, yet the signatures are written too, so the temporary set is
  // complete.
  EXPECT_EQ(32780, SizeOf(JobFile(40, "MBLK0000.STP")));
  EXPECT_EQ(11 + 8208, SizeOf(JobFile(40, "BITMAP.DTP")));
  EXPECT_EQ(ctl, ReadWholeFile(JobFile(40, "MBLK0000.CTL")));
  EXPECT_EQ(bitmap, ReadWholeFile(JobFile(40, "BITMAP.DAT")));
  // The two handles have separate maps in memory as well: the real one still gives offset 32, not
  // 64.
  ASSERT_EQ(1, VCMLIB_S_GetBlockControlData(&h, 7, &out));
  EXPECT_TRUE(Same(e, out));
}
