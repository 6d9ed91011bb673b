// The CIFS server on the NetBIOS ports 137, 138 and 139, in a user and
// network namespace of the test's own (where those ports are free and the
// host name can be set): smbclient's session request on port 139,
// nmblookup's name query, smbcacls (which always dials 445, then 139), and
// the identity the server announces.
#include "catalog/CifsFixture.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <cstring>

namespace {

// The text goes out in a single write, since the kernel accepts only one write to a uid_map or
// gid_map; a short write counts as failure.
bool WriteProc(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// A new network namespace starts with its loopback interface down. The flags are read first and
// written back with IFF_UP added, so the others survive; the socket is only a handle for the two
// ioctl calls.
bool LoopbackUp() {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq r{};
  snprintf(r.ifr_name, sizeof r.ifr_name, "lo");
  bool ok = ioctl(s, SIOCGIFFLAGS, &r) == 0;
  r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP);
  ok = ok && ioctl(s, SIOCSIFFLAGS, &r) == 0;
  close(s);
  return ok;
}

// A namespace of our own, root in it, with the host name and loop-back up.
bool EnterNamespace(const char* host) {
  // Read before unshare, because afterwards both calls return the overflow id until the maps are
  // written. User 1000 gives the map line "0 1000 1": root inside is 1000 outside, for one id.
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWUTS) != 0) return false;
  // Must come before gid_map: the kernel refuses that write from an unprivileged process while
  // setgroups is still allowed.
  WriteProc("/proc/self/setgroups", "deny");
  if (!WriteProc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1")) return false;
  if (!WriteProc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) return false;
  return sethostname(host, strlen(host)) == 0 && LoopbackUp();
}

const char kHost[] = "abcdefghijklmnopqrst";  // 20 characters
// Fifteen characters in all, the most a NetBIOS name holds, since its sixteenth byte is the type
// suffix.
const char kWireName[] = "KZ-ABCDEFGHIJKL";   // "KZ-" and the next 12

// The child's checks; each failure sets a bit of the exit status.
int ChildChecks(const std::string& dir) {
  // The check bits 1 to 16 add up to at most 31, so they can't be mistaken for 64 (no server,
  // nothing else tried) or 77 (no namespace).
  int failures = 0;
  SMB_sPorts = {137, 138, 139};
  GEN_flInitializationStageCompleted = 1;
  if (usrCifsInit() != 1 || !WaitFor([] { return CIFS_S_SmbThreadState() == 2 && nb_NameServiceState() == 1; }))
    return 64;
  char name[SMB_HOST_NAME_SIZE];
  SMB_S_SetIdentityText(name, sizeof name, "");
  if (SMB_S_NetbiosName() != kWireName) failures |= 1;
  std::string conf = dir + "/ns.conf";
  for (const char* sub : {"/lock", "/state", "/cache", "/private"}) mkdir((dir + sub).c_str(), 0755);
  WriteWholeFile(conf, "[global]\n  client min protocol = NT1\n  lock directory = " + dir + "/lock\n" +
                           "  state directory = " + dir + "/state\n  cache directory = " + dir + "/cache\n" +
                           "  private dir = " + dir + "/private\n  name resolve order = bcast host\n");
  std::vector<std::string> common = {"-m", "NT1", "--option=client ntlmv2 auth=no", "--option=client ipc signing=no",
                                     "-U", "test%pw", "-s", conf};
  auto run = [&](std::vector<std::string> argv, const std::string& out, bool withCommon) {
    if (withCommon) argv.insert(argv.end(), common.begin(), common.end());
    ::Run(argv, dir + "/" + out);
    return ReadWholeFile(dir + "/" + out);
  };
  // For nmblookup, -U names the address to query, while in the common options it gives the user,
  // so those are left out here.
  std::string lookup = run({Program("nmblookup"), "-s", conf, "-U", "127.0.0.1", kWireName}, "nmblookup.out", false);
  if (lookup.find(std::string("127.0.0.1 ") + kWireName + "<") == std::string::npos) failures |= 2;
  // With -I the address is given, so the name isn't looked up and serves as the called name of the
  // session request.
  std::string ls = run({Program("smbclient"), std::string("//") + kWireName + "/simple", "-I", "127.0.0.1", "-p",
                        "139", "-c", "ls"}, "smbclient.out", true);
  if (ls.find("big.bin") == std::string::npos) failures |= 4;
  std::string acl = run({Program("smbcacls"), "//127.0.0.1/simple", "secured.txt", "--numeric"}, "smbcacls.out", true);
  if (acl.find("OWNER:S-1-5-32-544") == std::string::npos || acl.find("GROUP:S-1-5-18") == std::string::npos ||
      acl.find("ACL:S-1-1-0:0/0x0/0x001f01ff") == std::string::npos)
    failures |= 8;
  // A session request for another name gets the negative answer.
  int s = Connect(139);
  // The 68 bytes after the header are two encoded names of 34 each: a length byte, 32 letters and
  // a closing zero. The second therefore starts at 4 + 34 = 38.
  uint8_t req[4 + 68] = {0x81, 0, 0, 68};
  nb_EncodeName("SOMEONEELSE", 0x20, req + 4);
  nb_EncodeName("CLIENT", 0x00, req + 38);
  send(s, req, sizeof req, 0);
  std::vector<uint8_t> neg = ReadFrame(s, 5000);
  // A negative session response is the four-byte header with type 0x83 plus one error byte; 0x82
  // means the called name is not present.
  if (neg.size() != 5 || neg[0] != 0x83 || neg[4] != 0x82) failures |= 16;
  close(s);
  CIFS_S_Stop();
  return failures;
}

TEST_F(CifsTest, ServesTheNetbiosPortsInANamespace) {
  int pipeFds[2];
  ASSERT_EQ(0, pipe2(pipeFds, O_CLOEXEC));
  // The child alone changes namespace, so the test process keeps its ids, network and host name.
  // It also has just one thread, which unshare demands for a new user namespace.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipeFds[0]);
    if (!EnterNamespace(kHost)) _exit(77);
    // _exit skips the exit handlers and the fixture's teardown, which belong to the parent; the
    // parent still reads the output files the child left under root.
    _exit(ChildChecks(root.Path()));
  }
  close(pipeFds[1]);
  close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  int code = WEXITSTATUS(status);
  // Tested before the bits, because 77 is 64 + 8 + 4 + 1 and would otherwise show up as four
  // failed checks.
  if (code == 77) GTEST_SKIP() << "no user and network namespace can be made here (unshare refused)";
  EXPECT_EQ(0, code & 64) << "the server did not start on ports 137-139";
  EXPECT_EQ(0, code & 1) << "the wire name is not " << kWireName;
  EXPECT_EQ(0, code & 2) << ReadWholeFile(root / "nmblookup.out");
  EXPECT_EQ(0, code & 4) << ReadWholeFile(root / "smbclient.out");
  EXPECT_EQ(0, code & 8) << ReadWholeFile(root / "smbcacls.out");
  EXPECT_EQ(0, code & 16) << "a session request for another name was not refused";
}

}  // namespace
