// A server whose start-up fails after the general configuration was read
// mails, with a mail server configured, that it is down at every interval
// until it is stopped; without one it ends at once as before.
#include "common/SmtpSink.h"
#include "foundation/DirSearch.h"
#include "service/ServerProcess.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

const std::vector<std::string> kFast = {"--agent-port", "0", "--disk-channel-port", "0", "--clock-scale", "20"};

class ServerDownMailTest : public RootedTest {};

}  // namespace

TEST_F(ServerDownMailTest, AFailedStartUpMailsAtItsIntervalUntilStopped) {
  // A location, so that the server opens its history file (added before the
  // sink's thread runs: the location is added in a forked child).
  ASSERT_TRUE(AddFolderLocationBeforeStart());
  SmtpSink sink;
  ASSERT_TRUE(sink.Start(root.Path()));
  const std::string r = root.Path();
  const std::string data = DataFolderOf(r);
  DIR_SEARCH_CreateSubDirectories((data + "/").c_str());
  WriteWholeFile(data + "/quelm_conf.txt",
                 "\xEF\xBB\xBF" "Configuration file version 06.XX (Torvil Ltd.)\n[Object information]\nGUID\t=\t1\n\n"
                 "[Heart Beat]\nSMTP Server Name\t=\t" + sink.Server() +
                     "\nSMTP Sender Name\t=\tquorvane@example.test\nDown Time Send Mail Interval in Minutes\t=\t1\n"
                     "Recipients\t@\n\tadmin@example.test\n\n");
  // The history file cannot be opened: a start-up step after the general
  // configuration fails.
  ASSERT_EQ(0, mkdir((data + "/history.txt").c_str(), 0755));
  const std::string console = root / "console.txt";
  ServerProcess server;
  ASSERT_TRUE(server.Start(r, kFast, console));
  EXPECT_EQ("Quorvane Server is down", sink.Mail(1, "subject")) << ReadWholeFile(console);
  EXPECT_EQ("admin@example.test", sink.Mail(1, "rcpt"));
  // A minute of the server's clock (3 s) later, the next one.
  EXPECT_EQ("Quorvane Server is down", sink.Mail(2, "subject"));
  EXPECT_EQ(-1, server.Wait(100));
  EXPECT_NE(std::string::npos, ReadWholeFile(console).find("mailing that the server is down"));
  server.Signal(SIGTERM);
  EXPECT_NE(-1, server.Wait(20000));
}
