// Old-file migration and the byte text.
#include "service/Migrate.h"

#include "common/TestRoot.h"
#include "service/ConfFixture.h"
#include "foundation/HandleMgr.h"
#include "foundation/HashTable.h"
#include "foundation/MemPool.h"
#include "repository/FsiRedundant.h"
#include "service/Conf.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the three-digit text form of bytes, the recognition of files by name, the rewriting of
// old database list lines and the migration of one whole file. The first three call their
// functions directly on short literals. The last works on files below the fixture's root, where
// the name decides whether a file counts at all and the signature file beside it decides whether
// it is converted. The line rewriting checked by itself appears again there in the converted file.
TEST(ByteText, ThreeDigitsPerByteBothWays) {
  const BYTE bytes[] = {0, 7, 42, 255};
  char text[3 * 4 + 1];
  GEN_CONF_ConvertBinToAscii(bytes, text, 4);
  EXPECT_STREQ(text, "000007042255");
  BYTE all[256], back[256];
  // Every value a BYTE can hold goes out and back, so no value is lost on the way.
  for (int i = 0; i < 256; ++i) all[i] = static_cast<BYTE>(i);
  char digits[3 * 256 + 1];
  GEN_CONF_ConvertBinToAscii(all, digits, 256);
  GEN_CONF_ConvertAsciiToBin(digits, back, 256);
  EXPECT_EQ(memcmp(all, back, sizeof all), 0);
  // A short text gives zero bytes, never a read past its end.
  BYTE shortBack[4] = {9, 9, 9, 9};
  // The array starts as 9s, so the 0 found in the last byte was written by the call and not left
  // over.
  GEN_CONF_ConvertAsciiToBin("007", shortBack, 4);
  EXPECT_EQ(shortBack[0], 7);
  EXPECT_EQ(shortBack[3], 0);
}

// The whole last part of the path must match, after either kind of slash: myconf.txt ends in
// conf.txt and is still unknown.
TEST(MigrateNames, KnownFilesWithoutRegardToCase) {
  struct {
    const char* path;
    int known;
    DWORD type;
  } cases[] = {{"C:\\data\\History.TXT", 1, 100}, {"/srv/x/quelm_conf.txt", 1, 104}, {"users_enc.txt", 1, 106},
               {"/srv/x/conf.txt.sig", 0, 0},     {"/srv/x/myconf.txt", 0, 0}};
  for (auto& c : cases) {
    // Both start at 0, and an unknown name must still show type 0 after the call.
    DWORD type = 0, versionClass = 0;
    EXPECT_EQ(CheckValidityAndFileExtTypeOfQuelmFileName(c.path, &type, &versionClass), c.known) << c.path;
    EXPECT_EQ(type, c.type) << c.path;
  }
}

// The last argument is the number after "for" in each line. With 2 a semicolon goes in before the
// host; with 1 all between the signature and the last " on " is dropped, so "db on x on host"
// keeps only "on host"; with 3 the line stays as it is. A line without a host returns 0.
TEST(MigrateNames, OldDatabaseListLines) {
  char out[256];
  ASSERT_EQ(MIGRATE_GetNewDBList("\tSignature 1a2b for 2 Exchange on mail01\n", out, sizeof out, 2), 1);
  EXPECT_STREQ(out, "\tSignature 1a2b for 2 Exchange; on mail01\n");
  ASSERT_EQ(MIGRATE_GetNewDBList("\tSignature 1a2b for 1 SQL db on x on host\n", out, sizeof out, 1), 1);
  EXPECT_STREQ(out, "\tSignature 1a2b on host\n");
  ASSERT_EQ(MIGRATE_GetNewDBList("\tSignature 1a2b for 3 Other on host\n", out, sizeof out, 3), 1);
  EXPECT_STREQ(out, "\tSignature 1a2b for 3 Other on host\n");
  EXPECT_EQ(MIGRATE_GetNewDBList("\tSignature 1a2b for 2 no host\n", out, sizeof out, 2), 0);
}

class MigrateTest : public ConfFileTest {
 protected:
  // The flag is a global that a conversion sets, so it must be 0 before the test for the later
  // check of 1 to mean anything.
  void SetUp() override { MIGRATE_flAFileWasMigratedFromVersion_1_1_15 = 0; }
};

TEST_F(MigrateTest, CheckOfOneFile) {
  EXPECT_EQ(MIGRATE_S_CheckQuelmSpecificFile((root / "conf.txt").c_str()), MIGRATE_FILE_NOT_FOUND);
  WriteWholeFile(root / "notes.txt", "x\n");
  EXPECT_EQ(MIGRATE_S_CheckQuelmSpecificFile((root / "notes.txt").c_str()), MIGRATE_NOTHING_TO_DO);
  WriteWholeFile(root / "state.txt", "x\n");
  EXPECT_EQ(MIGRATE_S_CheckQuelmSpecificFile((root / "state.txt").c_str()), MIGRATE_LEFT_UNCHANGED);

  // A policies file with a signature file of the old form is converted and
  // its old signature file removed.
  const std::string conf = root / "conf.txt";
  // The second indented line is no signature line and must come through the conversion unchanged.
  WriteWholeFile(conf, "[VOLUME GROUP-1]\nDatabases\t@\n\tSignature 1a2b for 2 Exchange on mail01\n\tkeep me\n");
  // The signature file names this very file by its full path; the last case changes only that path
  // and nothing is converted.
  WriteWholeFile(conf + ".sig", "\n[Parameters]\nFile name\t=\t" + conf + "\n");
  EXPECT_EQ(MIGRATE_S_CheckQuelmSpecificFile(conf.c_str()), MIGRATE_DONE);
  EXPECT_EQ(ReadWholeFile(conf), "[VOLUME GROUP-1]\nDatabases\t@\n\tSignature 1a2b for 2 Exchange; on mail01\n\tkeep me\n");
  // The old signature file gave way to a new one over the converted bytes.
  EXPECT_EQ(ReadWholeFile(conf + ".sig").find("File name\t=\t/"), std::string::npos);
  EXPECT_NE(0u, FSI_REDUNDENT_SignatureFile(conf.c_str(), 1, 0));
  // Neither of the two working files may be left behind after a conversion that succeeded.
  EXPECT_FALSE(FileExists(conf + "_mig.tmp"));
  EXPECT_FALSE(FileExists(conf + "_mig_ren.tmp"));
  EXPECT_EQ(MIGRATE_flAFileWasMigratedFromVersion_1_1_15, 1u);

  // A signature file that belongs to another file leaves the file alone.
  WriteWholeFile(conf + ".sig", "\n[Parameters]\nFile name\t=\t/elsewhere/conf.txt\n");
  const std::string before = ReadWholeFile(conf);
  EXPECT_EQ(MIGRATE_S_CheckQuelmSpecificFile(conf.c_str()), MIGRATE_LEFT_UNCHANGED);
  EXPECT_EQ(ReadWholeFile(conf), before);
}

}  // namespace
