// Signing completed jobs and comparing them with their current files: the
// job signature file (golden text, every file of both locations, a data file
// followed by its table), the tables rebuilt from the data, the faults that
// make a job invalid, and the three properties of the history record.
#include "VerifyFixture.h"
#include "foundation/RepFSI.h"
#include "repository/Vntl.h"
#include "service/Conf.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

namespace {

using namespace verify_test;

// Each test signs a job with AVER_CreateJobSignatures and judges it by what reached the disk and
// the history record: the text of the signature file, the rebuilt tables and the stored
// properties.
class JobSignatures : public VerifyTest {
 public:
  DWORD StoredSignature(DWORD id) {
    // Base 16 accepts the 0x prefix of the stored text. The "0x0" a snapshot starts with reads as
    // 0, and so does an empty property.
    return static_cast<DWORD>(strtoul(Property(id, "Verification signature").c_str(), nullptr, 16));
  }
  // The reference is read from the history at each call, so signing again changes what the files
  // are held against. A result other than 1 counts as not valid, and the signature computed now is
  // dropped.
  bool Compare(DWORD id) {
    DWORD now = 0;
    return AVER_CompareJobSignatures(id, StoredSignature(id), &now) == 1;
  }
  static std::string Masked(const std::string& text) {
    // The signing time differs from run to run, so its digits give way to TIME; the rest of the
    // text must match the golden file byte for byte.
    return std::regex_replace(text, std::regex("Last Updated On\t=\t[0-9]+"), "Last Updated On\t=\tTIME");
  }
  static std::string Hex(DWORD v) {
    char t[16];
    // Eight lower-case digits with leading zeros, so 0xab gives 0x000000ab, the form in which the
    // property is compared as a string.
    snprintf(t, sizeof t, "0x%08x", static_cast<unsigned>(v));
    return t;
  }
  // The entries of a signature text: path and signature, by number.
  static std::vector<std::pair<std::string, DWORD>> Entries(const std::string& text) {
    // The slot is the number inside File[n], whatever the order of the lines. Numbering starts at
    // 1, so slot 0 stays blank, as does the slot of a number that is skipped.
    std::vector<std::pair<std::string, DWORD>> out(20);
    std::regex line("File\\[([0-9]+)\\]\t=\t\\[([^\\]]+)\\]\t\\[0x([0-9a-f]{8})\\]");
    size_t n = 0;
    for (std::sregex_iterator i(text.begin(), text.end(), line), end; i != end; ++i) {
      const size_t k = std::stoul((*i)[1]);
      if (k < out.size()) out[k] = {(*i)[2], static_cast<DWORD>(std::stoul((*i)[3], nullptr, 16))};
      n = std::max(n, k);
    }
    // Cut to the highest number seen plus one: entries 1 to 5 give a size of 6, and a text without
    // entries gives 1.
    out.resize(n + 1);
    return out;
  }
};

TEST_F(JobSignatures, SigningListsEveryFileOfBothLocationsWithItsSignature) {
  // Spread over both locations: megablock 0 with three blocks and a control file on the first,
  // megablock 1 with two blocks on the second.
  Snapshot(5, 1, true);
  ASSERT_EQ(1, AVER_CreateJobSignatures(5));
  const std::string text = SignatureText(5);
  EXPECT_EQ(ReadWholeFile(std::string(QV_TESTS_DIR) + "/fixtures/verify/job_signatures.txt"), Masked(text));
  // Every entry: a data file by its table's signature, any other file by its
  // own (the bitwise CRC complement agrees), a data file followed by its table.
  const auto entries = Entries(text);
  // Five listed files and the blank slot 0: data and table of megablock 0, its control file, and
  // data and table of megablock 1.
  ASSERT_EQ(6u, entries.size());
  for (size_t i = 1; i < entries.size(); ++i) {
    // Drops the five characters of "JOB5/".
    const std::string name = entries[i].first.substr(5);
    const bool data = name.size() > 4 && name.substr(name.size() - 4) == ".DAT";
    // The entry of a data file carries the signature of its table file, so MBLK0000.DAT and
    // MBLK0000.SIG must show the same value.
    const std::string file = data ? name.substr(0, name.size() - 4) + ".SIG" : name;
    const DWORD loc = name.find("0001") != std::string::npos ? second : location;
    EXPECT_EQ(BitwiseSignature(Get(loc, 5, file)), entries[i].second) << name;
    if (data) {
      ASSERT_LT(i + 1, entries.size());
      EXPECT_EQ("JOB5/" + file, entries[i + 1].first);
    }
  }
  EXPECT_EQ(std::string::npos, text.find("history_record.txt"));
  EXPECT_EQ(std::string::npos, text.find("events.txt"));
  EXPECT_EQ("1", Property(5, "Verification status"));
  // The history keeps the signature of the whole signature file, taken over the real text with its
  // time, not the masked one. A change anywhere in that file therefore shows.
  EXPECT_EQ(Hex(BitwiseSignature(text)), Property(5, "Verification signature"));
  const long when = atol(Property(5, "Last Verification time").c_str());
  EXPECT_GT(when, 0);
  // The history-record file rewritten by the store of the properties does
  // not disturb the comparison.
  EXPECT_TRUE(Compare(5));
}

TEST_F(JobSignatures, TablesRebuiltFromTheDataEqualTheDataMoversAndMissingOnesAreWritten) {
  Snapshot(6, 1, true);
  std::filesystem::remove(FolderOf(second, 6) + "/MBLK0001.SIG");
  Put(location, 6, "MBLK0007.SIG", TableOf(6, 7, Blocks(6, 7, 1)));  // a table without its data file
  AVER_MEGABLOCK_SIGNATURES_INFORMATION_def t;
  ASSERT_EQ(1, AVER_CalculateMegaBlockSignatures("JOB6/MBLK0000.DAT", &t));
  // Compared as a boolean so that a mismatch does not print two binary tables of some 32 KB.
  EXPECT_TRUE(Get(location, 6, "MBLK0000.SIG") == std::string(reinterpret_cast<const char*>(&t), sizeof t));
  ASSERT_EQ(1, AVER_CreateJobSignatures(6));
  // The store places the new table on a location of the job.
  const std::string written = std::filesystem::exists(FolderOf(second, 6) + "/MBLK0001.SIG") ? Get(second, 6, "MBLK0001.SIG")
                                                                                          : Get(location, 6, "MBLK0001.SIG");
  EXPECT_TRUE(TableOf(6, 1, Blocks(6, 1, 2)) == written);
  // A table is listed only along with its data file, so the lone one of megablock 7 must not
  // appear.
  EXPECT_EQ(std::string::npos, SignatureText(6).find("MBLK0007"));
  EXPECT_TRUE(Compare(6));
}

// Each fault, after a good signing. Signing again mends a table that cannot
// be read (it is rebuilt from the data) and takes the files as they are now;
// a readable table that disagrees with the data, or changed data, stays invalid.
TEST_F(JobSignatures, FaultsMakeTheJobInvalid) {
  struct Fault {
    const char* name;
    std::function<void(JobSignatures*)> apply;
    // What the comparison must say after a second signing: true where signing can rebuild the
    // table or accept the files as they are, false where the table and the data still disagree.
    bool mendedBySigning;
  };
  // Index 8191 is the last entry, just before the end marker at 32776. The job has only three
  // blocks, so this entry is zero and belongs to no data; flipping it leaves a readable table that
  // is wrong about a block that does not exist.
  const size_t lastEntry = offsetof(AVER_MEGABLOCK_SIGNATURES_INFORMATION_def, adwSignatures) + 4 * 8191;
  const Fault faults[] = {
      {"data byte", [](JobSignatures* t) { t->Flip(t->location, 7, "MBLK0000.DAT", 2 * FSI_BLOCK_SIZE + 5); }, false},
      {"control file", [](JobSignatures* t) { t->Flip(t->location, 7, "MBLK0000.CTL", 0); }, true},
      {"last table entry", [lastEntry](JobSignatures* t) { t->Flip(t->location, 7, "MBLK0000.SIG", lastEntry); }, false},
      {"end marker", [](JobSignatures* t) { t->Flip(t->location, 7, "MBLK0000.SIG", 32776); }, true},
      {"table job", [](JobSignatures* t) { t->Flip(t->location, 7, "MBLK0000.SIG", 0); }, true},
      {"table megablock", [](JobSignatures* t) { t->Flip(t->location, 7, "MBLK0000.SIG", 4); }, true},
      {"short table",
       [](JobSignatures* t) { t->Put(t->location, 7, "MBLK0000.SIG", t->Get(t->location, 7, "MBLK0000.SIG").substr(0, 32779)); },
       true},
      {"signature file", [](JobSignatures* t) {
         std::string s = t->SignatureText(7);
         // The added newline changes no entry, but the text no longer gives the signature stored
         // in the history.
         t->Put(t->location, 7, AVER_JOB_SIGNATURE_FILE_NAME, s + "\n");
       }, true},
      {"missing file", [](JobSignatures* t) { std::filesystem::remove(t->FolderOf(t->location, 7) + "/MBLK0000.CTL"); }, true},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    // Writes the job's files and history properties anew, so the fault of the previous round does
    // not carry over.
    Snapshot(7, 1);
    ASSERT_EQ(1, AVER_CreateJobSignatures(7));
    ASSERT_TRUE(Compare(7));
    f.apply(this);
    EXPECT_FALSE(Compare(7));
    ASSERT_EQ(1, AVER_CreateJobSignatures(7));
    EXPECT_EQ(f.mendedBySigning, Compare(7));
    // Whatever was mended, the table must again be byte for byte the one computed from the
    // untouched data. This fails if signing merely accepted a damaged table.
    if (f.mendedBySigning) { EXPECT_TRUE(TableOf(7, 0, Blocks(7, 0, 3)) == Get(location, 7, "MBLK0000.SIG")); }
  }
}

TEST_F(JobSignatures, SignatureFilesThatAreRefused) {
  // File[2] stands before File[1] on purpose: the good case also proves that entries are taken by
  // number, not by their place in the text.
  const std::string good =
      "[Header]\nNumber Of Signatures\t=\t2\nLast Updated On\t=\t1700000000\nJOB ID\t=\t9\n\n[Signatures]\n"
      "File[2]\t=\t[JOB9/b]\t[0x0000000b]\nFile[1]\t=\t[JOB9/a]\t[0x0000000a]\n";
  struct Case {
    const char* name;
    std::string from, to;
    int result;
  };
  const Case cases[] = {
      {"good", "", "", 1},
      {"last counted entry missing", "File[2]\t=\t[JOB9/b]\t[0x0000000b]\n", "", 0},
      {"job differs", "JOB ID\t=\t9", "JOB ID\t=\t8", 0},
      {"time zero", "Last Updated On\t=\t1700000000", "Last Updated On\t=\t0", 0},
      {"no entries", "Number Of Signatures\t=\t2", "Number Of Signatures\t=\t0", 0},
      {"entry of another form", "[JOB9/a]\t[0x0000000a]", "JOB9/a 0xa", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = good;
    // Replaces the first occurrence only; an empty "from" leaves the good text as it is.
    if (!c.from.empty()) text.replace(text.find(c.from), c.from.size(), c.to);
    // The buffer points into the string itself, so text must outlive it and must not be resized
    // before the read.
    CONF_BUFFER_def b = {text.data(), static_cast<DWORD>(text.size()), 0, static_cast<DWORD>(text.size())};
    AVER_SIGNATURE_FILE_DATA_def d;
    EXPECT_EQ(c.result, AVER_ReadJobSignatureText(&b, 9, &d));
    if (c.result) {
      ASSERT_EQ(2u, GetListEntriesCount(&d.sList));
      // The list links nodes through sLink, so the macro steps back from the link to its node. The
      // first node must be File[1].
      auto* first = CONTAINING_RECORD(d.sList.Flink, AVER_SIGNATURE_FILE_NODE_def, sLink);
      EXPECT_STREQ("JOB9/a", first->szPath);
      EXPECT_EQ(0xau, first->dwSignature);
    }
    // Called for refused texts too, while d is never initialized here, so the reader has to leave
    // a valid list, possibly empty, even when it returns 0.
    AVER_FreeSignatureFileNodesList(&d.sList);
  }
}

TEST_F(JobSignatures, AnActiveJobsOutcomeGoesToTheInProgressFile) {
  Snapshot(8, 1);
  ASSERT_EQ(1, JOB_S_Init());
  // Qualified because the Snapshot of VerifyTest hides the one of the base class, which makes a
  // job record in the given state instead of a completed job on disk.
  JOB_RECORD_def* j = JobTest::Snapshot(8, JOB_STATE_RUNNING);
  ASSERT_NE(nullptr, j);
  Activate(j);
  ASSERT_EQ(1, AVER_WriteVerificationInformationToHistory(8, 1234, 0, 0xabcdef01));
  const std::string section = Section(InProgress(), "JOB8");
  EXPECT_NE(std::string::npos, section.find("Verification signature\t=\t0xabcdef01")) << section;
  EXPECT_NE(std::string::npos, section.find("Last Verification time\t=\t1234"));
  EXPECT_NE(std::string::npos, section.find("Verification status\t=\t0"));
  // The signature must reach the job's record in memory as well as the file.
  EXPECT_EQ(0xabcdef01u, j->sDataMoverB.dwVerificationSignature);
  // None of the expected results is 9, so a value the read leaves untouched is noticed.
  DWORD when = 9, status = 9, signature = 9;
  // The history still holds what the snapshot was recorded with, which shows that the outcome
  // written above did not go there while the job is active.
  ASSERT_EQ(1, AVER_S_ReadVerificationInformationFromHistory(8, &when, &status, &signature, 0));
  EXPECT_EQ(0xFFFFFFFFu, when);  // the history's "-1"
  EXPECT_EQ(1u, status);
  EXPECT_EQ(0u, signature);
  EXPECT_EQ(0, AVER_S_ReadVerificationInformationFromHistory(8, nullptr, &status, &signature, 0));
  Release(j);
}

}  // namespace

namespace {

// A job on a deduplicated location: its data file lives in the store's
// chunks, and the signatures cover them.
class DedupeSignatures : public repository_test::RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    // Made only when absent, so a semaphore that already exists in the process is kept and not
    // replaced.
    if (!MGR_hConfigurationFilesProtectionSemaphore) MGR_hConfigurationFilesProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
    if (!MGR_hJobQueuesProtectionSemaphore) MGR_hJobQueuesProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
    snprintf(szFilesPath, sizeof szFilesPath, "%s", DataFolder().c_str());
    ASSERT_EQ(1, VNTLInit());
    std::filesystem::create_directories(Linux("D:\\dedupe"));
    // The store is created in the folder before the folder is added as a location.
    ASSERT_EQ(1, VNTLCreate("D:\\dedupe\\"));
    location = AddFolder("D:\\dedupe", repository_test::kSectorsOf10GiB, 1);
    ASSERT_NE(0u, location);
    ASSERT_EQ(1, AVER_S_InitSignaturePools());
  }
  void TearDown() override {
    RepositoryTest::TearDown();
    VNTLReleaseResources();
  }
  DWORD location = 0;
};

TEST_F(DedupeSignatures, AChangedChunkMakesTheJobInvalid) {
  ASSERT_EQ(1, JOB_LOCATION_LIST_S_AddJobLocation(5, location, JOB_LOCATION_LIST_ROLE_PRIMARY));
  const std::string data = verify_test::Blocks(5, 0, 4);
  int h = HANDLE_MGR_OpenFileInRepository("JOB5/MBLK0000.DAT", repository_test::kCreate, 0, 0);
  ASSERT_NE(-1, h);
  ASSERT_EQ(REP_FSI_FILE_TYPE_DEDUPED, HANDLE_MGR_S_GetType(h));
  ASSERT_EQ(1, VNTLFileWrite(HANDLE_MGR_S_GetOSHandle(h), 0, data.data(), static_cast<DWORD>(data.size()), 1));
  HANDLE_MGR_Close(h);
  HANDLE_MGR_CloseByName("JOB5/MBLK0000.DAT");
  ASSERT_EQ(1, AVER_CreateJobSignatures(5));
  DWORD when = 0, status = 0, stored = 0, now = 0;
  // This stored signature is the reference for both comparisons below, before and after the chunk
  // is changed.
  ASSERT_EQ(1, AVER_S_ReadVerificationInformationFromHistory(5, &when, &status, &stored, 0));
  // The data file is listed by its plain name and followed by its table.
  const std::string folder = OnLocation(location, "JOB5");
  std::string text = ReadWholeFile(folder + "/" AVER_JOB_SIGNATURE_FILE_NAME);
  EXPECT_NE(std::string::npos, text.find("[JOB5/MBLK0000.DAT]")) << text;
  EXPECT_NE(std::string::npos, text.find("[JOB5/MBLK0000.SIG]")) << text;
  // The test wrote no table, so signing made this one, and its match with the original bytes shows
  // that the data was read back through the store.
  EXPECT_EQ(verify_test::TableOf(5, 0, data), ReadWholeFile(folder + "/MBLK0000.SIG"));
  EXPECT_EQ(1, AVER_CompareJobSignatures(5, stored, &now));
  // One byte of a stored chunk.
  bool changed = false;
  for (auto& e : std::filesystem::recursive_directory_iterator(OnLocation(location, VNTL_DATA_FOLDER_NAME))) {
    // Files under one block are passed over, which also guarantees that byte 100 exists.
    if (!e.is_regular_file() || e.file_size() < FSI_BLOCK_SIZE) continue;
    std::string chunk = ReadWholeFile(e.path().string());
    chunk[100] = static_cast<char>(chunk[100] ^ 1);
    WriteWholeFile(e.path().string(), chunk);
    changed = true;
    break;
  }
  // Tells a store in which no chunk file was found from a change that went unnoticed.
  ASSERT_TRUE(changed);
  // The signature file and the table are untouched, so only reading the data again through the
  // store can reveal the change.
  EXPECT_EQ(0, AVER_CompareJobSignatures(5, stored, &now));
}

}  // namespace
