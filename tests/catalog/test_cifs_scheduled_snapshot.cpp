// The CIFS shares end to end over what a user of the server has: a test agent
// serves a disk whose NTFS partition was made by mkntfs, ntfscp and the
// libntfs-3g helper; the policy's due full schedule snapshots it and its due
// catalog schedule catalogues the snapshot. A real smbclient logs on to the
// server's name as an own user of the users file (a 20-character password)
// and lists a directory of the snapshot as sleuthkit's fls lists it, copies
// every file of it through both shares byte for byte as icat reads it from
// the partition, is refused every change, and smbcacls shows each file's
// owner, group and DACL as libntfs-3g reads the file's descriptor.
#include "catalog/CifsFixture.h"
#include "datamover/ScheduledNtfsAgent.h"

#include "catalog/cifs/Kzfs.h"
#include "common/OwnNetworkNamespace.h"
#include "platform/Ldap.h"
#include "security/Crypto.h"
#include "security/Users.h"
#include "security/UsersOps.h"
#include "service/Conf.h"

#include <iostream>
#include <map>
#include <regex>
#include <set>

namespace {

constexpr QWORD kSectors = 32768;  // 16 MiB
const char kAlice[] = "alice%Wonder land, 20 char";

// A security identifier of a self-relative descriptor as text ("S-1-5-32-544");
// "" when it does not fit.
std::string SidText(const std::vector<uint8_t>& sd, size_t at) {
  if (at + 8 > sd.size() || at + 8 + 4 * sd[at + 1] > sd.size()) return "";
  uint64_t authority = 0;
  for (int i = 2; i < 8; ++i) authority = authority << 8 | sd[at + i];
  std::string text = "S-" + std::to_string(sd[at]) + "-" + std::to_string(authority);
  for (size_t i = 0; i < sd[at + 1]; ++i) {
    const size_t o = at + 8 + 4 * i;
    text += "-" + std::to_string(sd[o] | sd[o + 1] << 8 | sd[o + 2] << 16 | static_cast<uint32_t>(sd[o + 3]) << 24);
  }
  return text;
}

uint32_t Le32At(const std::vector<uint8_t>& b, size_t at) {
  return at + 4 > b.size() ? 0 : b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// The owner, group and DACL lines smbcacls --numeric prints for a
// self-relative descriptor given in hex.
std::vector<std::string> CaclsLines(const std::string& hex) {
  std::vector<uint8_t> sd;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) sd.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  std::vector<std::string> lines;
  if (sd.size() < 20) return {"<short descriptor " + hex + ">"};
  if (const uint32_t owner = Le32At(sd, 4)) lines.push_back("OWNER:" + SidText(sd, owner));
  if (const uint32_t group = Le32At(sd, 8)) lines.push_back("GROUP:" + SidText(sd, group));
  const uint32_t dacl = Le32At(sd, 16);
  if (dacl && dacl + 8 <= sd.size()) {
    size_t at = dacl + 8;
    for (unsigned n = sd[dacl + 4] | sd[dacl + 5] << 8; n > 0 && at + 8 <= sd.size(); --n) {
      char rest[64];
      snprintf(rest, sizeof rest, ":%d/0x%x/0x%08x", sd[at], sd[at + 1], Le32At(sd, at + 4));
      lines.push_back("ACL:" + SidText(sd, at + 8) + rest);
      at += sd[at + 2] | sd[at + 3] << 8;
    }
  }
  return lines;
}

class CifsScheduledSnapshot : public scheduled_test::ScheduledNtfsAgentTest {
 protected:
  void SetUp() override {
    // smbcacls connects to the standard ports only: the test takes a network
    // namespace of its own (the agent's link and the server with it) and
    // serves on port 139 there.
    std::string why;
    ownNamespace = netns.Enter(&why);
    if (!ownNamespace) std::cerr << "No network namespace of the test's own (" << why << "): smbcacls is left out\n";
    ScheduledNtfsAgentTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* tool : {"smbclient", "smbcacls"})
      if (Program(tool).empty()) GTEST_SKIP() << tool << " is not installed";
    if (!HaveTool("istat")) GTEST_SKIP() << "istat is not installed";
    ASSERT_EQ(1, CONF_S_Init());
    StartEmptyUsersFile();
    if (HasFatalFailure()) return;
    users = true;
    LDAP_S_SetServer("ldap://127.0.0.1:1", "", "");  // no directory: no administrators
    // alice's group may restore the files of the test agent.
    const int group = USER_S_AddUsersGroup("", "restorers", "");
    ASSERT_GE(group, 0);
    char section[USER_SECTION_NAME_SIZE];
    USER_MakeGroupSection(group, section, sizeof section);
    ASSERT_EQ(1, USER_S_UpdateGroupAgentsList(section, "agent2#", USER_AGENTS_FILES));
    const std::string account(kAlice);
    const std::string data = "alice@" + account.substr(account.find('%') + 1);
    ASSERT_EQ(20u, data.size() - 6);
    ASSERT_GE(USER_S_AddUser("", data.c_str(), static_cast<DWORD>(data.size()), "", group), 0);
  }
  void TearDown() override {
    CIFS_S_Stop();
    if (users) {
      LDAP_S_SetServer("", "", "");
      flUsersFileLoaded = 0;
      CRYPTO_S_Destroy();
    }
    ScheduledNtfsAgentTest::TearDown();
    netns.Leave();
  }

  // The options both tools take: NT1, NTLMv1, alice of the own domain.
  std::vector<std::string> Options() {
    return {"-m", "NT1", "--option=client min protocol=NT1", "--option=client ntlmv2 auth=no",
            "--option=client ipc signing=no", "-W", "brisko-restore", "-U", kAlice, "-s", root / "smb.conf"};
  }
  // smbclient on a share of the server's name at the loopback address,
  // running one command line.
  std::string Client(const std::string& share, const std::string& commands) {
    std::vector<std::string> argv = {Program("smbclient"), "//" + server + "/" + share, "-I", "127.0.0.1", "-p",
                                     std::to_string(port)};
    for (const std::string& o : Options()) argv.push_back(o);
    argv.insert(argv.end(), {"-c", commands});
    const std::string out = root / ("client" + std::to_string(++runs) + ".out");
    ::Run(argv, out);
    return ReadWholeFile(out);
  }
  // smbcacls --numeric on a path of the advanced share at port 139 (by the
  // address: its -I is another option).
  std::string Cacls(const std::string& path) {
    std::vector<std::string> argv = {Program("smbcacls"), "//127.0.0.1/advanced", path, "--numeric"};
    for (const std::string& o : Options()) argv.push_back(o);
    const std::string out = root / ("cacls" + std::to_string(++runs) + ".out");
    ::Run(argv, out);
    return ReadWholeFile(out);
  }
  // The entries of an smbclient listing but "." and "..": name, then the
  // attribute letters and the size.
  static std::map<std::string, std::string> Entries(const std::string& listing) {
    std::map<std::string, std::string> out;
    static const std::regex entry(R"(^  (\S+)\s+([ADHSRN]*)\s+(\d+)\s+\w{3} \w{3})");
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (std::regex_search(line, m, entry) && m[1] != "." && m[1] != "..") out[m[1]] = m[2].str() + " " + m[3].str();
    }
    return out;
  }
  // The entries fls lists in the directory at that path of the partition,
  // each with the attribute letters smbclient shows for what istat reads
  // (directory, then the flags of its standard information).
  std::map<std::string, std::string> FlsEntries(const std::string& dir) {
    std::map<std::string, std::string> out;
    std::istringstream in(ShOutput("fls " + Partition() + " " + Address(dir)));
    for (std::string line; std::getline(in, line);) {
      const size_t tab = line.find('\t');
      if (tab == std::string::npos || line.find('*') < tab) continue;
      std::string address = line.substr(4, line.find(':') - 4);
      address.erase(0, address.find_first_not_of(' '));
      const std::string istat = ShOutput("istat " + Partition() + " " + address.substr(0, address.find('-')));
      const size_t at = istat.find("Flags: ");
      const std::string flags = at == std::string::npos ? "" : istat.substr(at, istat.find('\n', at) - at);
      std::string letters = line.rfind("d/d", 0) == 0 ? "D" : "";
      for (const auto& [flag, letter] : {std::pair<const char*, const char*>{"Archive", "A"}, {"Hidden", "H"},
                                         {"System", "S"}, {"Read Only", "R"}})
        if (flags.find(flag) != std::string::npos) letters += letter;
      out[line.substr(tab + 1)] = letters.empty() ? "N" : letters;
    }
    return out;
  }

  OwnNetworkNamespace netns;
  bool ownNamespace = false, users = false;
  std::string server;
  int port = 0, runs = 0;
};

// /dir holds files of a few sizes (one resident in its record, one of
// several 16 KiB blocks, an empty one), one whose descriptor has an allowing
// and a denying entry with inheritance flags, and a subdirectory.
TEST_F(CifsScheduledSnapshot, SmbclientBrowsesAndCopiesTheScheduledSnapshotAsSleuthkitReadsThePartition) {
  ASSERT_NO_FATAL_FAILURE(MakePartition(kSectors));
  ASSERT_EQ(0, Helper("mkdir /dir"));
  ASSERT_EQ(0, Helper("mkdir /dir/sub"));
  const std::vector<std::pair<std::string, size_t>> files = {
      {"small.txt", 300}, {"report.txt", 5000}, {"big.bin", 70000}, {"empty.txt", 0}, {"acl.txt", 1200}};
  unsigned seed = 1;
  for (const auto& [name, size] : files) ASSERT_NO_FATAL_FAILURE(Put("dir/" + name, size, seed++));
  ASSERT_NO_FATAL_FAILURE(Put("dir/sub/inner.txt", 100, seed++));
  // Owner Administrators, group SYSTEM; Everyone allowed all, the Guests
  // group denied writing, with the object and container inheritance flags.
  const std::string dacl = "02003400" "0200" "0000" "00001400ff011f00010100000000000100000000"
                           "01031800160000000102000000000005" "20000000" "22020000";
  const std::string owner = "010200000000000520000000" "20020000", group = "010100000000000512000000";
  ASSERT_EQ(0, Helper("setacl /dir/acl.txt 01000480" "14000000" "24000000" "00000000" "30000000" + owner + group + dacl));
  std::map<std::string, std::string> icat;
  for (const auto& f : files) icat[f.first] = Icat("dir/" + f.first);
  ASSERT_EQ(70000u, icat["big.bin"].size());

  MGR_JOB* catalog = StartAgentWithPolicy("C:", "Daily");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_NE(nullptr, catalog);
  const DWORD full = RunScheduled(plan.schedules[0]);
  ASSERT_FALSE(HasFailure());
  const DWORD cat = RunScheduled(catalog);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(std::to_string(cat), history.Get(full, "Catalog JOB"));

  ASSERT_EQ(1, KZFS_Init());
  port = StartViewsServerWithLogons(root / "smb.conf", nullptr, ownNamespace ? 139 : 0);
  ASSERT_NE(0, port) << "the SMB thread never listened";
  server = SMB_S_NetbiosName();
  ASSERT_EQ(0u, server.rfind("KZ-", 0)) << server;

  const std::string folder = "agent2\\Daily\\C_\\all_snapshots\\" + Date(full) + "\\dir";
  const std::string simple = "agent2\\C_\\current_image\\dir";

  // The listing: what fls lists, files with icat's sizes.
  const std::string listing = Client("advanced", "ls " + folder + "\\*");
  const std::map<std::string, std::string> listed = Entries(listing);
  std::map<std::string, std::string> expected;
  for (const auto& [name, letters] : FlsEntries("dir"))
    expected[name] = letters + " " + std::to_string(icat.count(name) ? icat[name].size() : 0);
  EXPECT_EQ(expected.size(), files.size() + 1);
  EXPECT_EQ(expected, listed) << listing;

  // Every file through both shares, byte for byte.
  for (const auto& [share, at] : {std::pair<std::string, std::string>{"advanced", folder}, {"simple", simple}}) {
    std::string commands;
    for (const auto& f : files) commands += "get " + at + "\\" + f.first + " " + (root / (share + "." + f.first)) + "; ";
    const std::string out = Client(share, commands);
    for (const auto& f : files) {
      SCOPED_TRACE(share + " " + f.first);
      EXPECT_TRUE(ReadWholeFile(root / (share + "." + f.first)) == icat[f.first]) << out;
    }
  }

  // Nothing changes.
  const std::string local = root / "local.txt";
  WriteWholeFile(local, "new");
  for (const std::string& change : {"put " + local + " " + folder + "\\new.txt", "mkdir " + folder + "\\new",
                                    "rm " + folder + "\\report.txt",
                                    "rename " + folder + "\\report.txt " + folder + "\\moved.txt"}) {
    SCOPED_TRACE(change);
    EXPECT_NE(std::string::npos, Client("advanced", change).find("NT_STATUS_ACCESS_DENIED"));
  }
  EXPECT_EQ(listed, Entries(Client("advanced", "ls " + folder + "\\*")));

  // The descriptors.
  if (!ownNamespace) return;
  for (const auto& f : files) {
    SCOPED_TRACE(f.first);
    const std::string out = Cacls(folder + "\\" + f.first);
    std::vector<std::string> shown;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("OWNER:", 0) == 0 || line.rfind("GROUP:", 0) == 0 || line.rfind("ACL:", 0) == 0)
        shown.push_back(line);
    const std::vector<std::string> want = CaclsLines(ShOutput(helper + " " + Partition() + " getacl /dir/" + f.first));
    EXPECT_GE(want.size(), 3u);
    EXPECT_EQ(want, shown) << out;
  }
}

}  // namespace
