// Mail utilities against a real SMTP server on loopback (the test's own
// aiosmtpd sink on a free port).
#include "service/SmtpUtils.h"

#include "platform/KernelObjects.h"
#include "platform/Process.h"
#include "common/ClosedPort.h"
#include "common/SmtpSink.h"
#include "common/LogFixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Sends mails through the SMTPUTILS calls to a sink server started anew for each test, then reads
// back by number and part what the sink stored. SetUp must start the sink before it copies the
// mailbox folder and server address, and TearDown stops it before the base class cleans up.
// Accepted mails are numbered from 1 in order of arrival, so a refused send uses up no number; the
// last test relies on this.
class SmtpUtilsTest : public LoggingTest {
 protected:
  void SetUp() override {
    LoggingTest::SetUp();
    ASSERT_TRUE(sink.Start(root.Path()));
    mailbox = sink.Mailbox();
    server = sink.Server();
  }
  void TearDown() override {
    sink.Stop();
    LoggingTest::TearDown();
  }
  std::string Mail(int n, const std::string& part) { return sink.Mail(n, part); }

  SmtpSink sink;
  std::string mailbox;
  std::string server;
};

}  // namespace

TEST_F(SmtpUtilsTest, TwoRecipientsGetTheMailWithItsSubjectAndBodyIntact) {
  // A hex escape swallows every hex digit after it, so the letters c and e that follow one are
  // written as \x63 and \x65.
  const std::string subject = "Sauvegarde \xC3\xA9\x63hou\xC3\xA9\x65 sur \xE5\x82\x99\xE4\xbb\xbd \xE2\x9C\x93";
  // The line with a lone dot would end the message if it travelled bare in SMTP; comparing the
  // whole body shows it arrives as text.
  std::string body = "Job 17 on fileserver failed.\n\xC3\x9C\x62\x65rpr\xC3\xBC\x66\x65n: \xE2\x82\xAC\n.\n";
  for (int i = 0; i < 100; ++i) body += "Line " + std::to_string(i) + " of the report, with some length to it.\n";
  // A blank follows the comma: the second address is still bob's.
  ASSERT_EQ(1, SMTPUTILS_S_SendBufferAsMailWithHeader(server.c_str(), "quorvane@example.test",
                                                      "alice@example.test, bob@example.test", subject.c_str(),
                                                      body.c_str(), 0));
  EXPECT_EQ("quorvane@example.test", Mail(1, "from"));
  // These are the envelope recipients, one a line: the list was split at the comma and the blank
  // dropped, while the To header keeps the list as given.
  EXPECT_EQ("alice@example.test\nbob@example.test", Mail(1, "rcpt"));
  EXPECT_EQ(subject, Mail(1, "subject"));
  EXPECT_EQ(body, Mail(1, "body"));

  std::string raw = Mail(1, "raw");
  // Position 0, not merely found: Date has to be the first header.
  EXPECT_EQ(0u, raw.find("Date:  ")) << raw.substr(0, 200);
  EXPECT_NE(std::string::npos, raw.find("\r\nTo:  alice@example.test, bob@example.test\r\n"));
  EXPECT_NE(std::string::npos, raw.find("\r\nSubject:  =?UTF-8?B?"));
  // The first empty line ends the headers and the second already belongs to the message body,
  // hence the six bytes skipped to reach the Base64 text.
  EXPECT_NE(std::string::npos,
            raw.find("\r\nContent-type: text/plain; charset=UTF-8\r\nContent-transfer-encoding: base64\r\n\r\n\r\n"));
  // The Base64 body comes in lines of at most 76 characters.
  size_t bodyStart = raw.find("\r\n\r\n\r\n") + 6;
  for (size_t p = bodyStart, next; p < raw.size(); p = next + 2) {
    next = raw.find("\r\n", p);
    // A last line without CRLF is measured up to the end of the text, and the loop then ends.
    if (next == std::string::npos) next = raw.size();
    EXPECT_LE(next - p, 76u);
  }

  // A long subject travels as several encoded words and still arrives whole;
  // a file's contents are sent the same way.
  std::string longSubject;
  // Each round adds 10 bytes of UTF-8, so the subject has 300 bytes, or 400 Base64 characters, far
  // beyond the 75 that one encoded word may have.
  for (int i = 0; i < 30; ++i) longSubject += "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC ";
  std::string file = root / "report.txt";
  WriteWholeFile(file, "From a file: \xC3\xA0 bient\xC3\xB4t\n");
  ASSERT_EQ(1, SMTPUTILS_S_SendFileAsMailWithHeader(server.c_str(), "quorvane@example.test", "carol@example.test",
                                                    longSubject.c_str(), file.c_str()));
  EXPECT_EQ(longSubject, Mail(2, "subject"));
  EXPECT_EQ("From a file: \xC3\xA0 bient\xC3\xB4t\n", Mail(2, "body"));
  EXPECT_EQ("carol@example.test", Mail(2, "rcpt"));
}

TEST_F(SmtpUtilsTest, AClosedPortFailsAtTheConnection) {
  std::string closed = "127.0.0.1:" + std::to_string(ClosedPort());
  EXPECT_EQ(0, SMTPUTILS_S_SendBufferAsMailWithHeader(closed.c_str(), "quorvane@example.test", "alice@example.test",
                                                      "Test", "Body", 0));
  EXPECT_TRUE(TraceHas("SMTPUTILS_S_SendBufferAsMailWithHeader: ml_SocketToolsSmtpConnect failed to server " + closed +
                       " (error Unable to connect to the server"));
}

TEST_F(SmtpUtilsTest, BadRecipientsAndMissingFilesSendNothing) {
  // An address that would smuggle in a command of its own is refused.
  EXPECT_EQ(0, SMTPUTILS_S_SendBufferAsMailWithHeader(server.c_str(), "quorvane@example.test",
                                                      "alice@example.test,eve@example.test\r\nRCPT TO:<x@y>", "Test",
                                                      "Body", 0));
  // The first address is good, yet one refused recipient gives up the whole mail, so alice gets
  // nothing either.
  EXPECT_TRUE(TraceHas("SMTPUTILS_AddRecipientList: ml_SocketToolsSmtpAddRecipient failed for recipient eve@"));
  EXPECT_TRUE(TraceHas("SMTPUTILS_S_SendBufferAsMailWithHeader: SMTPUTILS_AddRecipientList failed to server " + server));
  EXPECT_EQ(0, SMTPUTILS_S_SendFileAsMailWithHeader(server.c_str(), "quorvane@example.test", "alice@example.test",
                                                    "Test", (root / "missing.txt").c_str()));
  EXPECT_EQ(nullptr, CreateBufferFromFile((root / "missing.txt").c_str()));
  // Starts at 99 so that the 0 checked below can only come from the failed call itself.
  DWORD read = 99;
  char buffer[8];
  EXPECT_EQ(0, ReadBufferFromFile((root / "missing.txt").c_str(), buffer, sizeof buffer, &read));
  EXPECT_EQ(0u, read);
  EXPECT_TRUE(TraceHas("ReadBufferFromFile: Failed to open " + (root / "missing.txt") + " for reading"));

  // An empty body and subject still make a mail; it is the first the server got.
  ASSERT_EQ(1, SMTPUTILS_S_SendBufferAsMailWithHeader(server.c_str(), "", "alice@example.test", "", "", 0));
  EXPECT_EQ("", Mail(1, "body"));
  EXPECT_EQ("", Mail(1, "subject"));
  // With the empty mail stored as number 1, a missing second marker shows that neither failed send
  // left a mail behind.
  EXPECT_FALSE(FileExists(mailbox + "/2.done"));
}
