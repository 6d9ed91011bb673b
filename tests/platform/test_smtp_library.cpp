// The mail library: Base64, server names, errors, the date, and the text
// limits of its portable-layer wrappers.
#include "platform/Smtp.h"

#include "common/ClosedPort.h"
#include "platform/MlLogFixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::string Encode(const std::string& in) {
  // The first call has no target and returns the size needed; the second fills the buffer and must
  // report the same number.
  INT size = EncodeBuffer(in.data(), static_cast<INT>(in.size()), nullptr, 0, SMTP_ENCODE_BASE64);
  std::string out(static_cast<size_t>(size) + 1, '\0');
  INT n = EncodeBuffer(in.data(), static_cast<INT>(in.size()), out.data(), static_cast<INT>(out.size()),
                       SMTP_ENCODE_BASE64);
  EXPECT_EQ(size, n);
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::string LastErrorText() {
  char text[1000];
  // An empty result can mean that there is no error or that its text could not be fetched.
  return ml_SocketToolsSmtpGetLastErrorAsString(text, sizeof text) ? text : "";
}

}  // namespace

TEST(SmtpBase64, EncodesInLinesOfSeventySix) {
  // RFC 4648's vectors.
  const std::pair<const char*, const char*> vectors[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (const auto& [in, out] : vectors) EXPECT_EQ(out, Encode(in)) << in;
  EXPECT_EQ("w7xuw68=", Encode("\xC3\xBCn\xC3\xAF"));

  // 57 bytes fill one line exactly; the 58th starts the next.
  std::string line57(57, 'a');
  // 57 bytes are 19 groups of three, each giving four characters: 76, with no line break after
  // them. One byte more adds CR LF and a padded group of four.
  EXPECT_EQ(76u, Encode(line57).size());
  std::string two = Encode(line57 + "a");
  ASSERT_EQ(76u + 2 + 4, two.size());
  EXPECT_EQ("\r\n", two.substr(76, 2));
  std::string big = Encode(std::string(10000, '\x7f'));
  for (size_t p = 0, next; p < big.size(); p = next + 2) {
    next = big.find("\r\n", p);
    // The last line has no break after it; setting next to the end moves p past the end and stops
    // the loop.
    if (next == std::string::npos) next = big.size();
    EXPECT_LE(next - p, 76u);
  }

  // A target too small is refused, never overrun.
  char small[4] = {'x', 'x', 'x', 'x'};
  // "fo" becomes the four characters "Zm8=". The stated size of 3 is one short, and small[3] lies
  // just outside it as a guard. A size of 4 is enough below, so no terminator is required.
  EXPECT_EQ(SMTP_ERROR, EncodeBuffer("fo", 2, small, 3, SMTP_ENCODE_BASE64));
  EXPECT_EQ(SMTP_ERROR_BUFFER_TOO_SMALL, SmtpGetLastError());
  EXPECT_EQ('x', small[3]);
  EXPECT_EQ(4, EncodeBuffer("fo", 2, small, 4, SMTP_ENCODE_BASE64));
  EXPECT_EQ(SMTP_ERROR, EncodeBuffer("fo", 2, small, 4, 7));
}

TEST(SmtpConnection, ServerNamesAndUnreachableServers) {
  // None of these may get as far as a connection: the error has to be the one for the name. The
  // ports 0 and 99999 lie outside 1 to 65535.
  const char* invalid[] = {"", "host/path", "user@host", "host:0", "host:99999", "host:abc", "host:",
                           "[::1", "[::1]x", "a b", "host\r\nQUIT"};
  for (const char* server : invalid) {
    EXPECT_EQ(SMTP_INVALID_CLIENT, SmtpConnect(server, 0, 5, SMTP_OPTION_EXTENDED, nullptr)) << server;
    EXPECT_EQ(SMTP_ERROR_INVALID_SERVER, SmtpGetLastError()) << server;
  }
  EXPECT_EQ(SMTP_INVALID_CLIENT, SmtpConnect(nullptr, 0, 5, SMTP_OPTION_EXTENDED, nullptr));

  // This name is well formed, so the failure must come from connecting and not from parsing.
  std::string closed = "127.0.0.1:" + std::to_string(ClosedPort());
  EXPECT_EQ(SMTP_INVALID_CLIENT, ml_SocketToolsSmtpConnect(closed.c_str(), 0, 5, SMTP_OPTION_EXTENDED, nullptr));
  EXPECT_EQ(SMTP_ERROR_CONNECT, SmtpGetLastError());
  // Only the beginning is compared; the reason after the colon is left open.
  EXPECT_EQ(0u, LastErrorText().find("Unable to connect to the server: ")) << LastErrorText();

  // Operations on a session that does not exist.
  EXPECT_EQ(SMTP_ERROR, SmtpCreateMessage(12345, "a@b", 0, 1));
  EXPECT_EQ(SMTP_ERROR_INVALID_HANDLE, SmtpGetLastError());
  EXPECT_EQ(SMTP_ERROR, SmtpAddRecipient(12345, "a@b"));
  EXPECT_EQ(SMTP_ERROR, SmtpCloseMessage(12345));
  EXPECT_EQ(SMTP_ERROR, SmtpDisconnect(SMTP_INVALID_CLIENT));
  // This is the text of the error left by SmtpDisconnect just above.
  EXPECT_EQ("The client handle is invalid", LastErrorText());
}

TEST(SmtpDate, TheCurrentDateAsAMailHeaderTakesIt) {
  char date[100];
  INT n = ml_SocketToolsSmtpGetCurrentDate(date, sizeof date);
  ASSERT_GT(n, 0);
  EXPECT_EQ(static_cast<size_t>(n), strlen(date));
  EXPECT_TRUE(std::regex_match(date, std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
                                                "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                                "[0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [+-][0-9]{4}")))
      << date;
  char big[2049];
  // The date would easily fit into 2049 bytes, yet this size is refused, and with a conversion
  // error.
  EXPECT_EQ(SMTP_ERROR, ml_SocketToolsSmtpGetCurrentDate(big, sizeof big));
  EXPECT_EQ(SMTP_ERROR_CONVERSION, SmtpGetLastError());
  EXPECT_EQ(SMTP_ERROR, ml_SocketToolsSmtpGetCurrentDate(date, 5));
}

class SmtpWrapperTest : public MlLogTest {};

TEST_F(SmtpWrapperTest, TextsThatDoNotConvertNeverReachTheLibrary) {
  std::string tooLong(2048, 'r');  // 2048 units: no room for the terminator
  std::string broken = "bad\xC3";   // not UTF-8
  // The calls run while the table is being built, in the order written, so the error code checked
  // after the loop is the one left by the append. Each call but the connect also has an invalid
  // session, which would give another error if the text were passed on.
  struct Case {
    const char* name;
    INT result;
  } cases[] = {
      {"ml_SocketToolsSmtpAddRecipient", ml_SocketToolsSmtpAddRecipient(SMTP_INVALID_CLIENT, tooLong.c_str())},
      {"ml_SocketToolsSmtpCreateMessage", ml_SocketToolsSmtpCreateMessage(SMTP_INVALID_CLIENT, broken.c_str(), 0, 1)},
      {"ml_SocketToolsSmtpConnect", ml_SocketToolsSmtpConnect(tooLong.c_str(), 0, 5, 1, nullptr)},
      {"ml_SocketToolsSmtpAppendMessage",
       ml_SocketToolsSmtpAppendMessage(SMTP_INVALID_CLIENT, tooLong.c_str(), 0, SMTP_MESSAGE_TEXT)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SMTP_ERROR, c.result) << c.name;
    EXPECT_NE(std::string::npos, LogText().find(std::string(c.name) + " has failed to convert at")) << c.name;
  }
  // The last one failed on its text, not on the missing session.
  EXPECT_EQ(SMTP_ERROR_CONVERSION, SmtpGetLastError());
  EXPECT_EQ("A text cannot be converted to Unicode", LastErrorText());
  // Raw bytes are passed on as they are: here the session is what is missing.
  EXPECT_EQ(SMTP_ERROR, ml_SocketToolsSmtpAppendMessage(SMTP_INVALID_CLIENT, broken.data(), 4, SMTP_MESSAGE_RAW));
  EXPECT_EQ(SMTP_ERROR_INVALID_HANDLE, SmtpGetLastError());
  // No text for "no error"; a buffer too small for the text.
  SmtpSetLastError(SMTP_ERROR_NONE);
  EXPECT_EQ("", LastErrorText());
  SmtpSetLastError(SMTP_ERROR_REJECTED);
  // The text of this error needs more than 8 bytes, so the call must fail.
  char small[8];
  EXPECT_FALSE(ml_SocketToolsSmtpGetLastErrorAsString(small, sizeof small));
}
