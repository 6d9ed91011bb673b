// The configuration editing session through the administrative test
// client: one session in the server, the holder's string and list commands
// on its working copy, the commit over "conf.txt", chunked transfers with
// their confinement to the data folder, and the compound commands.
#include "AdminFixture.h"
#include "admin/KzCliConf.h"
#include "manager/MGR.h"
#include "manager/MgrConfLists.h"
#include "foundation/RepFSI.h"
#include "service/Conf.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace {

using namespace admin_test;
using qvpeer::AdminRecord;

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

class ConfSession : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    REPLIB_MGR_eRepositoryStatus = 1;
    conf = Folder() + "/conf.txt";
    // Three schedules (two of them "DR Scheduler" and "Cleanup"), a volume
    // group and a policy that lists schedules 1 and 2 and the group.
    const int h = CONF_OpenFile(conf.c_str(), CONF_OPEN_ALWAYS, 1);
    ASSERT_NE(-1, h);
    const char* names[3] = {"weekly-a", "DR Scheduler", "Cleanup"};
    for (int i = 3; i >= 1; --i) {
      const std::string t = "JOB-" + std::to_string(i);
      ASSERT_EQ(1, CONF_S_WriteToList(h, "Jobs information", "Jobs list", t.c_str()));
      ASSERT_EQ(1, CONF_S_WriteString(h, t.c_str(), "Job Name", names[i - 1]));
      ASSERT_EQ(1, CONF_S_WriteString(h, t.c_str(), "Job ID", std::to_string(i).c_str()));
      ASSERT_EQ(1, CONF_S_WriteString(h, t.c_str(), "Job Type", i == 3 ? "6" : "1"));
    }
    ASSERT_EQ(1, CONF_S_WriteString(h, "Jobs information", "Jobs counter", "3"));
    ASSERT_EQ(1, CONF_S_WriteString(h, "Classes information", "Classes counter", "1"));
    ASSERT_EQ(1, CONF_S_WriteString(h, "Action Items information", "Action Items counter", "1"));
    ASSERT_EQ(1, CONF_S_WriteToList(h, "Classes information", "Classes list", "CLASS-1"));
    ASSERT_EQ(1, CONF_S_WriteString(h, "CLASS-1", "Class Name", "group"));
    ASSERT_EQ(1, CONF_S_WriteString(h, "CLASS-1", "Class ID", "7"));
    ASSERT_EQ(1, CONF_S_WriteToList(h, "Action Items information", "Action Items list", "ACTION ITEM-1"));
    ASSERT_EQ(1, CONF_S_WriteString(h, "ACTION ITEM-1", "Action Item Name", "policy"));
    ASSERT_EQ(1, CONF_S_WriteString(h, "ACTION ITEM-1", "Action Item ID", "1"));
    for (const char* id : {"1", "2"}) ASSERT_EQ(1, CONF_S_WriteToList(h, "ACTION ITEM-1", "Action Item Jobs", id));
    ASSERT_EQ(1, CONF_S_WriteToList(h, "ACTION ITEM-1", "Action Item Classes", "7"));
    ASSERT_EQ(1, CONF_S_CloseFile(h));
    User("conf-a", "pw-a", 8);
    User("conf-b", "pw-b", 8);
  }

  // A client logged on with the configuration right.
  void Client(qvpeer::GuiClient& c, const char* name, const char* password) {
    ASSERT_TRUE(Connect(c));
    AdminRecord r;
    ASSERT_TRUE(Logon(c, name, password, "", &r));
    ASSERT_EQ(1, r.integer);
  }
  static int Cmd(qvpeer::GuiClient& c, uint32_t code, const std::string& s1 = "", const std::string& s2 = "",
                 const std::string& s3 = "", int32_t integer = 0, AdminRecord* out = nullptr) {
    AdminRecord r;
    if (!c.Command(code, &r, s1, s2, s3, integer)) return -1000;
    if (out) *out = r;
    return r.integer;
  }
  // The file's value, read directly.
  std::string Value(const char* title, const char* subject) {
    const int h = CONF_OpenFile(conf.c_str(), CONF_OPEN_READ_ONLY, 0);
    char out[256] = "";
    DWORD len = sizeof out;
    const int r = CONF_S_ReadString(h, title, subject, out, &len);
    CONF_S_CloseFile(h);
    return r == 1 ? out : "<absent>";
  }
  std::string conf;
};

TEST_F(ConfSession, WritingSessionEditsItsCopyAndCommitsItOverConfTxt) {
  qvpeer::GuiClient a, b;
  Client(a, "conf-a", "pw-a");
  Client(b, "conf-b", "pw-b");
  const std::string before = ReadAll(conf);
  EXPECT_EQ(1, Cmd(a, 0x100, "", "", "", 1));
  // B's open is refused, and so are its commands on A's copy.
  EXPECT_EQ(0, Cmd(b, 0x100, "", "", "", 1));
  EXPECT_EQ(0, Cmd(b, 0x100, "", "", "", 0));
  EXPECT_EQ(0, Cmd(b, 0x400, "Jobs information", "Jobs list", "JOB-9"));
  EXPECT_EQ(0, Cmd(b, 0x200, "JOB-1", "Job Name"));
  // Names are unique ignoring case; a schedule may take its own name in other letters.
  EXPECT_EQ(-2, Cmd(a, 0x201, "JOB-1", "Job Name", "dr scheduler"));
  EXPECT_EQ(1, Cmd(a, 0x201, "JOB-1", "Job Name", "WEEKLY-A"));
  // A value with a line feed changes nothing.
  EXPECT_EQ(0, Cmd(a, 0x201, "JOB-1", "Job Parameters", "a\nb"));
  AdminRecord r;
  EXPECT_EQ(1, Cmd(a, 0x200, "JOB-1", "Job Name", "", 0, &r));
  EXPECT_EQ("WEEKLY-A", r.s[2]);
  // The three-entry list walk: first and a cursor, two more, then 0.
  const int first = Cmd(a, 0x401, "Jobs information", "Jobs list", "", 0, &r);
  EXPECT_NE(0, first);
  std::vector<std::string> seen{r.s[2]};
  int cursor = first;
  for (int i = 0; i < 2; ++i) {
    cursor = Cmd(a, 0x402, "", "", "", cursor, &r);
    EXPECT_NE(0, cursor);
    seen.push_back(r.s[2]);
  }
  EXPECT_EQ(0, Cmd(a, 0x402, "", "", "", cursor, &r));
  EXPECT_EQ((std::vector<std::string>{"JOB-1", "JOB-2", "JOB-3"}), seen);
  // Nothing reached the live file yet.
  EXPECT_EQ(before, ReadAll(conf));
  ASSERT_TRUE(a.Command(0x514, &r));
  ASSERT_TRUE(b.Command(0x514, &r));
  MGR_flShouldUpdateJobs = 0;
  EXPECT_EQ(1, Cmd(a, 0x101, "", "", "", 0));
  EXPECT_EQ("WEEKLY-A", Value("JOB-1", "Job Name"));
  EXPECT_TRUE(Exists(conf + ".sig"));
  EXPECT_FALSE(Exists(Folder() + "/TmpFiles"));
  EXPECT_EQ(1u, MGR_flShouldUpdateJobs.load());
  // Categories 0 to 2 in both sessions.
  ASSERT_TRUE(a.Command(0x514, &r));
  EXPECT_EQ("7", r.s[2]);
  ASSERT_TRUE(b.Command(0x514, &r));
  EXPECT_EQ("7", r.s[2]);
  // The session is free again: B opens it.
  EXPECT_EQ(1, Cmd(b, 0x100, "", "", "", 0));
  EXPECT_EQ(1, Cmd(b, 0x101, "", "", "", 4));
}

TEST_F(ConfSession, ReadingSessionWritesNothingAndScopeFourDiscards) {
  qvpeer::GuiClient a;
  Client(a, "conf-a", "pw-a");
  const std::string before = ReadAll(conf);
  EXPECT_EQ(1, Cmd(a, 0x100, "", "", "", 0));
  EXPECT_EQ(0, Cmd(a, 0x201, "JOB-1", "Job Name", "other"));
  EXPECT_EQ(0, Cmd(a, 0x301, "JOB-1"));
  AdminRecord r;
  EXPECT_EQ(1, Cmd(a, 0x200, "JOB-1", "Job Name", "", 0, &r));
  EXPECT_EQ("weekly-a", r.s[2]);
  EXPECT_EQ(1, Cmd(a, 0x101, "", "", "", 4));
  EXPECT_EQ(before, ReadAll(conf));
  // A writing session closed with scope 4 leaves conf.txt as it was.
  EXPECT_EQ(1, Cmd(a, 0x100, "", "", "", 1));
  EXPECT_EQ(1, Cmd(a, 0x201, "JOB-1", "Job Name", "other"));
  EXPECT_TRUE(Exists(Folder() + "/TmpFiles/conf.txt.tmp"));
  EXPECT_EQ(1, Cmd(a, 0x101, "", "", "", 4));
  EXPECT_EQ(before, ReadAll(conf));
  EXPECT_FALSE(Exists(Folder() + "/TmpFiles"));
  // With the repository status 2 the changing commands answer 1 and write nothing.
  REPLIB_MGR_eRepositoryStatus = 2;
  EXPECT_EQ(1, Cmd(a, 0x100, "", "", "", 1));
  EXPECT_EQ(1, Cmd(a, 0x400, "Jobs information", "Jobs list", "JOB-9"));
  EXPECT_EQ(1, Cmd(a, 0x201, "JOB-1", "Job Name", "other"));
  EXPECT_EQ(0, Cmd(a, 0x401, "Jobs information", "Jobs list") == 0 ? 1 : 0);
  EXPECT_EQ(1, Cmd(a, 0x101, "", "", "", 0));
  EXPECT_EQ("weekly-a", Value("JOB-1", "Job Name"));
  // An open by the holder ends its session.
  REPLIB_MGR_eRepositoryStatus = 1;
  EXPECT_EQ(1, Cmd(a, 0x100, "", "", "", 1));
  EXPECT_EQ(1, Cmd(a, 0x201, "JOB-1", "Job Name", "other"));
  EXPECT_EQ(0, Cmd(a, 0x100, "", "", "", 1));
  EXPECT_EQ(0, Cmd(a, 0x201, "JOB-1", "Job Name", "other"));
  EXPECT_EQ(0, Cmd(a, 0x101, "", "", "", 0));
  EXPECT_EQ("weekly-a", Value("JOB-1", "Job Name"));
}

TEST_F(ConfSession, SessionOfADisconnectingClientEndsWithoutCommit) {
  const std::string before = ReadAll(conf);
  // An edited working copy, then an upload's first chunk: each client goes mid-way.
  for (int round = 0; round < 2; ++round) {
    qvpeer::GuiClient a;
    Client(a, "conf-a", "pw-a");
    if (round == 0) {
      EXPECT_EQ(1, Cmd(a, 0x100, "", "", "", 1));
      EXPECT_EQ(1, Cmd(a, 0x201, "JOB-1", "Job Name", "gone"));
    } else {
      EXPECT_EQ(1, Cmd(a, 0x534, "File: upload.txt From: 0 To: 5 ChunkLoc: 0 FileLoc: 0", "", "hello"));
      EXPECT_TRUE(Exists(Folder() + "/TmpFiles/upload.txt"));
    }
    const WORD port = WirePort(a);
    a.Close();
    ASSERT_TRUE(WaitFor([&] { return GetJavaClientInfo(Loopback(), port, 1) == nullptr; }, 10000));
    EXPECT_EQ(before, ReadAll(conf));
    EXPECT_FALSE(Exists(Folder() + "/upload.txt"));
    EXPECT_FALSE(Exists(Folder() + "/TmpFiles"));
    EXPECT_EQ(-1, KZCLI_dwCfgFileId.load());
  }
  qvpeer::GuiClient b;
  Client(b, "conf-b", "pw-b");
  EXPECT_EQ(1, Cmd(b, 0x100, "", "", "", 1));
  EXPECT_EQ(1, Cmd(b, 0x101, "", "", "", 4));
}

TEST_F(ConfSession, FilesTravelInChunksInsideTheDataFolderOnly) {
  qvpeer::GuiClient a;
  Client(a, "conf-a", "pw-a");
  qvpeer::SetDataReply(0x531, true);
  // 3 MB uploaded in chunks of 20,000 bytes (zero bytes included), then downloaded in 1 MB chunks.
  std::string data(3 * 1024 * 1024, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) % 251);
  const size_t chunk = 20000;
  for (size_t from = 0; from < data.size(); from += chunk) {
    const size_t to = std::min(data.size(), from + chunk);
    const int loc = from == 0 ? 0 : (to == data.size() ? 2 : 1);
    const std::string range = "File: big.conf From: " + std::to_string(from) + " To: " + std::to_string(to) +
                             " ChunkLoc: " + std::to_string(loc) + " FileLoc: " + std::to_string(loc == 1 ? 1 : (loc == 0 ? 0 : 2));
    ASSERT_EQ(1, Cmd(a, 0x534, range, "", data.substr(from, to - from))) << from;
  }
  ASSERT_EQ(data.size(), ReadAll(Folder() + "/big.conf").size());
  EXPECT_TRUE(ReadAll(Folder() + "/big.conf") == data);
  EXPECT_FALSE(Exists(Folder() + "/TmpFiles"));
  std::string back;
  const size_t mb = 1024 * 1024;
  for (size_t from = 0; from < data.size(); from += mb) {
    const int loc = from == 0 ? 0 : (from + mb >= data.size() ? 2 : 1);
    qvpeer::AdminReply reply;
    const std::string range = "File: big.conf From: " + std::to_string(from) + " To: " + std::to_string(from + mb) +
                             " ChunkLoc: " + std::to_string(loc) + " FileLoc: " + std::to_string(loc);
    ASSERT_TRUE(a.Exchange(0x531, &reply, range));
    back.append(reply.data.begin(), reply.data.end());
  }
  EXPECT_TRUE(back == data);
  // The session is free after the last chunk.
  EXPECT_EQ(1, Cmd(a, 0x100, "", "", "", 0));
  EXPECT_EQ(1, Cmd(a, 0x101, "", "", "", 4));
  qvpeer::AdminReply reply;
  ASSERT_TRUE(a.Exchange(0x531, &reply, "File: big.conf From: 0 To: 0 ChunkLoc: 3 FileLoc: 3"));
  EXPECT_EQ("Chunk size 0 - artificially closing the conf session", std::string(reply.data.begin(), reply.data.end()));
  // Sizes: a missing file answers "0" and 1.
  AdminRecord r;
  EXPECT_EQ(1, Cmd(a, 0x530, "File: missing.txt", "", "", 0, &r));
  EXPECT_EQ("0", r.s[2]);
  EXPECT_EQ(1, Cmd(a, 0x530, "File: big.conf", "", "", 0, &r));
  EXPECT_EQ(std::to_string(data.size()), r.s[2]);
  // Names that leave the data folder, or name the key file, are refused.
  ASSERT_TRUE(Exists(Folder() + "/crypto.key"));
  const std::string key = ReadAll(Folder() + "/crypto.key");
  for (const char* name : {"../users_enc.txt", "/etc/passwd", "a\"&b", "crypto.key", "sub/../crypto.key", "CRYPTO.KEY"}) {
    EXPECT_EQ(1, Cmd(a, 0x530, std::string("File: ") + name, "", "", 0, &r));
    EXPECT_EQ("0", r.s[2]) << name;
    ASSERT_TRUE(a.Exchange(0x531, &reply, std::string("File: ") + name + " From: 0 To: 10 ChunkLoc: 3 FileLoc: 3"));
    EXPECT_EQ("Failed Getting chunk", std::string(reply.data.begin(), reply.data.end())) << name;
    EXPECT_EQ(0, Cmd(a, 0x534, std::string("File: ") + name + " From: 0 To: 3 ChunkLoc: 3 FileLoc: 3", "", "bad")) << name;
  }
  EXPECT_EQ(key, ReadAll(Folder() + "/crypto.key"));
  EXPECT_FALSE(Exists(Folder() + "/../users_enc.txt"));
  // A range larger than the data sent, or than the reply buffer, is refused.
  EXPECT_EQ(0, Cmd(a, 0x534, "File: x.txt From: 0 To: 100 ChunkLoc: 3 FileLoc: 3", "", "short"));
  ASSERT_TRUE(a.Exchange(0x531, &reply, "File: big.conf From: 0 To: 2000000 ChunkLoc: 3 FileLoc: 3"));
  EXPECT_EQ("Failed Getting chunk", std::string(reply.data.begin(), reply.data.end()));
  // Every failure returned the session.
  EXPECT_EQ(1, Cmd(a, 0x100, "", "", "", 1));
  EXPECT_EQ(1, Cmd(a, 0x101, "", "", "", 4));
}

TEST_F(ConfSession, RemoveCollectionKeepsTheListedAndCleansThePolicies) {
  qvpeer::GuiClient a;
  Client(a, "conf-a", "pw-a");
  EXPECT_EQ(1, Cmd(a, 0x1160, "\tweekly-a\t\tDR Scheduler\t\tCleanup\t", "", "", 1));
  EXPECT_EQ("weekly-a", Value("JOB-1", "Job Name"));
  EXPECT_EQ("Cleanup", Value("JOB-3", "Job Name"));
  // An empty keep list removes every schedule and their IDs from the policy.
  EXPECT_EQ(1, Cmd(a, 0x1160, "", "", "", 1));
  EXPECT_EQ("<absent>", Value("JOB-1", "Job Name"));
  EXPECT_EQ("<absent>", Value("JOB-3", "Job Name"));
  const int h = CONF_OpenFile(conf.c_str(), CONF_OPEN_READ_ONLY, 0);
  char out[64];
  DWORD len = sizeof out;
  EXPECT_EQ(0, CONF_S_ReadFirstInList(h, "ACTION ITEM-1", "Action Item Jobs", out, &len));
  len = sizeof out;
  EXPECT_EQ(0, CONF_S_ReadFirstInList(h, "Jobs information", "Jobs list", out, &len));
  len = sizeof out;
  EXPECT_NE(0, CONF_S_ReadFirstInList(h, "ACTION ITEM-1", "Action Item Classes", out, &len));
  EXPECT_STREQ("7", out);
  CONF_S_CloseFile(h);
  // The session was taken and given back.
  EXPECT_EQ(1, Cmd(a, 0x100, "", "", "", 1));
  EXPECT_EQ(1, Cmd(a, 0x101, "", "", "", 4));
}

TEST_F(ConfSession, PauseAllLeavesDrSchedulerAndCleanupAlone) {
  qvpeer::GuiClient a;
  Client(a, "conf-a", "pw-a");
  EXPECT_EQ(3, Cmd(a, 0x1360, "1", "0", "", 1));
  EXPECT_EQ("1", Value("JOB-1", "Job paused"));
  EXPECT_EQ("<absent>", Value("JOB-2", "Job paused"));
  EXPECT_EQ("<absent>", Value("JOB-3", "Job paused"));
  EXPECT_EQ(3, Cmd(a, 0x1360, "1", "1", "", 3));
  EXPECT_EQ("1", Value("ACTION ITEM-1", "Action Item paused"));
  EXPECT_EQ(0, Cmd(a, 0x1360, "1", "0", "", 2));
}

// A tar archive holding the given members (name, contents; a contents of
// "->" makes a symbolic link).
void WriteTar(const std::string& path, const std::vector<std::pair<std::string, std::string>>& members) {
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_open_filename(a, path.c_str());
  for (const auto& [name, data] : members) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    if (data == "->") {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_symlink(e, "/etc/passwd");
    } else {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    }
    archive_entry_set_perm(e, 0644);
    archive_write_header(a, e);
    if (data != "->") archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

TEST_F(ConfSession, FoldersPackAndUnpackInsideTheDataFolderOnly) {
  qvpeer::GuiClient a;
  Client(a, "conf-a", "pw-a");
  const std::string set = Folder() + "/set";
  ASSERT_EQ(0, system(("mkdir -p " + set + "/sub").c_str()));
  std::ofstream(set + "/a.txt") << "alpha";
  std::ofstream(set + "/sub/b.txt") << "beta";
  std::ofstream(set + "/crypto.key") << "not to travel";
  EXPECT_EQ(1, Cmd(a, 0x532, "SourceFile: set DestFile: set.tar"));
  // tar lists the archive: the files, never a key file.
  FILE* p = popen(("tar -tf " + Folder() + "/set.tar | sort").c_str(), "r");
  ASSERT_TRUE(p);
  char line[256];
  std::string listing;
  while (fgets(line, sizeof line, p)) listing += line;
  pclose(p);
  EXPECT_EQ("a.txt\nsub/b.txt\n", listing);
  ASSERT_EQ(0, system(("mkdir -p " + Folder() + "/back && touch " + Folder() + "/back/stale").c_str()));
  EXPECT_EQ(1, Cmd(a, 0x533, "SourceFile: set.tar DestFile: back"));
  EXPECT_EQ("alpha", ReadAll(Folder() + "/back/a.txt"));
  EXPECT_EQ("beta", ReadAll(Folder() + "/back/sub/b.txt"));
  EXPECT_FALSE(Exists(Folder() + "/back/stale"));
  // Names outside the data folder, or with quotes and "&", are refused.
  for (const char* names : {"SourceFile: ../ DestFile: x.tar", "SourceFile: set DestFile: /tmp/x.tar",
                           "SourceFile: set DestFile: a\"&b", "SourceFile: set DestFile: ../x.tar",
                           "SourceFile: set DestFile: crypto.key", "SourceFile: set"})
    EXPECT_EQ(0, Cmd(a, 0x532, names)) << names;
  EXPECT_FALSE(Exists(Folder() + "/../x.tar"));
  EXPECT_EQ(0, Cmd(a, 0x533, "SourceFile: set.tar DestFile: ../outside"));
  EXPECT_EQ(0, Cmd(a, 0x533, "SourceFile: set.tar DestFile: ."));
  EXPECT_TRUE(Exists(Folder() + "/crypto.key"));
  // Members that would land outside the destination fail the unpacking,
  // which leaves the destination removed.
  for (const auto& member : {std::make_pair(std::string("../x"), std::string("evil")),
                             std::make_pair(std::string("/x"), std::string("evil")),
                             std::make_pair(std::string("link"), std::string("->"))}) {
    WriteTar(Folder() + "/evil.tar", {{"ok.txt", "fine"}, member});
    EXPECT_EQ(0, Cmd(a, 0x533, "SourceFile: evil.tar DestFile: back")) << member.first;
    EXPECT_FALSE(Exists(Folder() + "/x"));
    EXPECT_FALSE(Exists(Folder() + "/back"));
  }
  // Garbage is no archive.
  std::ofstream(Folder() + "/junk.tar") << std::string(3000, 'j');
  EXPECT_EQ(0, Cmd(a, 0x533, "SourceFile: junk.tar DestFile: back"));
}

// A policy made while the server runs, as a graphical client makes it: in one
// writing session a full and an incremental schedule, a volume group and a
// policy bound to them; the commit marks the lists, and the reload the
// scheduler runs on its next pass builds them from the new "conf.txt".
TEST_F(ConfSession, PolicyCreatedInOneSessionReloadsIntoTheLists) {
  struct Pool {
    MEM_POOL_def* pool;
    DWORD size;
    const char* name;
  } const pools[] = {{&MGR_sJobsMemoryPool, sizeof(MGR_JOB), "jobs"},
                     {&MGR_sClassesMemoryPool, sizeof(MGR_CLASS), "classes"},
                     {&MGR_sActionItemsMemoryPool, sizeof(MGR_ACTION_ITEM), "policies"},
                     {&MGR_sSchedulingPointsMemoryPool, sizeof(MGR_JOB_SCHEDUALING_POINT), "points"},
                     {&MGR_sVolumesMemoryPool, sizeof(MGR_CLASS_VOLUME), "volumes"},
                     {&MGR_sDatabaseNamesMemoryPool, sizeof(MGR_CLASS_VOLUME_DATABASE), "databases"},
                     {&MGR_sActionItemIDsMemoryPool, sizeof(MGR_ACTION_ITEM_ID), "ids"}};
  for (const Pool& p : pools) {
    if (!p.pool->dwDataSize) {
      ASSERT_EQ(1, MEM_S_CreateMEMPool(p.pool, p.size, 4, 1, p.name));
    }
  }
  // What the executor reads is set under the commands lock.
  UnderCommandsLock([&] {
    if (!MGR_hJobQueuesProtectionSemaphore) MGR_hJobQueuesProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
    snprintf(szMGRConf, sizeof szMGRConf, "%s", conf.c_str());
  });
  qvpeer::GuiClient a;
  Client(a, "conf-a", "pw-a");
  ASSERT_EQ(1, Cmd(a, 0x100, "", "", "", 1));
  const std::string soon = "Daily Every DAY,Window START 3600,Window DURATION 7200";
  const int full = qvpeer::AddSchedule(a, "full soon", 1, {soon});
  const int incremental = qvpeer::AddSchedule(a, "incremental soon", 2, {soon});
  const int group = qvpeer::AddVolumeGroup(a, "image disk", {"Signature 1a2b on server VolLetter E:"});
  ASSERT_GT(full, 0);
  ASSERT_GT(incremental, full);
  ASSERT_GT(group, 0);
  const int policy = qvpeer::AddPolicy(a, "new policy", {full, incremental}, {group});
  ASSERT_GT(policy, 0);
  // A second schedule of the same name in other letters is refused.
  EXPECT_EQ(-1, qvpeer::AddSchedule(a, "FULL SOON", 1, {soon}));
  MGR_flShouldUpdateJobs = 0;
  MGR_flShouldUpdateClasses = 0;
  MGR_flShouldUpdateActionItems = 0;
  ASSERT_EQ(1, Cmd(a, 0x101, "", "", "", 0));
  EXPECT_EQ(1u, MGR_flShouldUpdateJobs.load());
  EXPECT_EQ(1u, MGR_flShouldUpdateClasses.load());
  EXPECT_EQ(1u, MGR_flShouldUpdateActionItems.load());
  ASSERT_EQ(1, MGR_UpdateJobList());
  ASSERT_EQ(1, MGR_UpdateClassList());
  ASSERT_EQ(1, MGR_UpdateActionItemsList());
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  MGR_JOB* job = MGR_S_GetMgrJobByID(full, 0);
  ASSERT_NE(nullptr, job);
  EXPECT_STREQ("full soon", job->szName);
  EXPECT_EQ(1u, job->dwType);
  EXPECT_NE(MGR_NO_TIME, job->dwNextActivationTime);
  ASSERT_NE(nullptr, MGR_S_GetMgrJobByID(incremental, 0));
  EXPECT_EQ(2u, MGR_S_GetMgrJobByID(incremental, 0)->dwType);
  ASSERT_NE(nullptr, MGR_S_GetVolumeByClassIDAndSignature(group, 0x1a2b));
  MGR_ACTION_ITEM_def* made = MGR_S_GetActionItemByID(policy);
  ASSERT_NE(nullptr, made);
  EXPECT_STREQ("new policy", made->szName);
  std::vector<INT> jobs;
  for (LIST_ENTRY* e = made->sJobIDs.Flink; e != &made->sJobIDs; e = e->Flink)
    jobs.push_back(CONTAINING_RECORD(e, MGR_ACTION_ITEM_ID, sLink)->iID);
  std::sort(jobs.begin(), jobs.end());
  EXPECT_EQ((std::vector<INT>{full, incremental}), jobs);
  MGR_CleanJobsList();
  MGR_CleanClassesList();
  MGR_CleanActionItemsList();
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
}

TEST_F(ConfSession, RemovalFromTheLocationsTakesAtMostFifteenPlainNames) {
  char names[15][520];
  DWORD count = 0;
  ASSERT_EQ(1, KZCLI_SplitConfigurationFileNames("a.cfg;b.cfg", names, &count));
  ASSERT_EQ(2u, count);
  EXPECT_STREQ("a.cfg", names[0]);
  EXPECT_STREQ("b.cfg", names[1]);
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen += "f" + std::to_string(i) + ";";
  EXPECT_EQ(0, KZCLI_SplitConfigurationFileNames(sixteen.c_str(), names, &count));
  for (const char* bad : {"../x", "a/b", "crypto.key", "ok;..", "c:x"})
    EXPECT_EQ(0, KZCLI_SplitConfigurationFileNames(bad, names, &count)) << bad;
  qvpeer::GuiClient a;
  Client(a, "conf-a", "pw-a");
  EXPECT_EQ(1, Cmd(a, 0x537, "a.cfg;b.cfg"));
  EXPECT_EQ(0, Cmd(a, 0x537, sixteen));
}

}  // namespace
