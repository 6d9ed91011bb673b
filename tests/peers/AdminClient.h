// An administrative test client: the client side of the server's two
// administrative links, written on its own from the wire format. A command
// record is twelve little-endian words (counter, tag, connection, code, three
// string offsets and lengths, the integer, a data reference) followed by the
// string bytes. On the graphical link every request and reply travels in a
// frame with a big-endian length; on the command-line link a request is the
// payload of an agent-link command (sent through TestAgent) and a reply comes
// back as a command or, for data replies, as chunk fragments.
//
// The logon block is "name\npassword\ndomain\n" zero-padded to a multiple of
// 8 bytes, enciphered with Triple-DES (ECB) under the key of the server's
// crypto.key (48 hexadecimal digits) and sent as hexadecimal text.
#pragma once

#include "TestAgent.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvpeer {

constexpr uint32_t kAdminRecordSize = 48;

struct AdminRecord {
  uint32_t counter = 0, tag = 0, connection = 0, code = 0;
  uint32_t offset[3] = {0, 0, 0}, length[3] = {0, 0, 0};
  int32_t integer = 0;
  uint32_t dataReference = 0;
  std::string s[3];  // the strings as read from the data
  Bytes data;        // the data after the record
};

// A request's bytes: the record and the three strings laid out one after the
// other (without zero bytes), unless the caller gives raw data and offsets.
Bytes AdminRequest(uint32_t code, const std::string& s1 = "", const std::string& s2 = "", const std::string& s3 = "",
                   int32_t integer = 0, uint32_t counter = 1);
// Parses a record reply; false when shorter than a record.
bool ParseAdminRecord(const Bytes& bytes, AdminRecord* out);
// The key of a crypto.key file; false when it does not hold 48 digits.
bool ReadCryptoKey(const std::string& path, uint8_t key[24]);
// The enciphered logon block as hexadecimal text.
std::string LogonBlock(const uint8_t key[24], const std::string& plainText);
// The bytes of hexadecimal text enciphered with Triple-DES (ECB) under the
// key, deciphered (no padding removed); empty for text that is not whole
// blocks of hexadecimal digits.
std::string DecipherHex(const uint8_t key[24], const std::string& hex);
// Hex of arbitrary bytes (a SID block).
std::string HexText(const Bytes& bytes);

// What a reply to a code is: a record, or raw data. The table starts empty
// (every code a record); tests add the codes that answer with data.
bool IsDataReply(uint32_t code);
void SetDataReply(uint32_t code, bool data);

// One reply of either kind.
struct AdminReply {
  bool isData = false;
  AdminRecord record;  // a record reply
  Bytes data;          // a data reply
};

// The graphical link.
class GuiClient {
 public:
  GuiClient() = default;
  ~GuiClient();
  GuiClient(const GuiClient&) = delete;
  GuiClient& operator=(const GuiClient&) = delete;

  bool Connect(uint16_t port, const std::string& server = "127.0.0.1");
  void Close();
  bool SendRaw(const Bytes& bytes);
  bool SendFrame(const Bytes& payload);
  // The next frame's payload; false after the time-out or at close.
  bool ReadFrame(Bytes* out, int timeoutMs);
  // True once the server closed the connection (within the time-out).
  bool WaitClosed(int timeoutMs);
  // A command answered by a record (false: no reply within the time-out).
  bool Command(uint32_t code, AdminRecord* reply, const std::string& s1 = "", const std::string& s2 = "",
               const std::string& s3 = "", int32_t integer = 0, int timeoutMs = 30000);
  // A command answered by raw data.
  bool DataCommand(uint32_t code, Bytes* reply, const std::string& s1 = "", int32_t integer = 0,
                   int timeoutMs = 30000);
  // A command answered as the table says.
  bool Exchange(uint32_t code, AdminReply* reply, const std::string& s1 = "", const std::string& s2 = "",
                const std::string& s3 = "", int32_t integer = 0, int timeoutMs = 30000);
  // Logs on with an own account; the reply's integer and string 3.
  bool Logon(const uint8_t key[24], const std::string& name, const std::string& password, const std::string& domain,
             AdminRecord* reply);
  // Polls with 0x1000 every intervalMs in the background (0 stops), so that
  // the server does not cut the client; exchanges take turns with it.
  void KeepAlive(int intervalMs);
  uint16_t LocalPort() const;

 private:
  bool ReadExact(uint8_t* p, size_t n, int timeoutMs);
  int m_fd = -1;
  std::recursive_mutex m_exchange;
  std::thread m_poller;
  bool m_stopPoller = false;
  std::mutex m_pollerLock;
  uint32_t m_counter = 1;
};

// A new element of "conf.txt" as a graphical client adds it inside its
// writing session: the collection's counter read (0x200) and raised (0x201),
// the element's title added to the collection's list (0x400), its ID and
// values written (0x201) and its lists filled (0x400).
struct ConfElement {
  std::string infoTitle;      // "Jobs information"
  std::string counterSubject; // "Jobs counter"
  std::string listSubject;    // "Jobs list"
  std::string titlePrefix;    // "JOB-"
  std::string idSubject;      // "Job ID"
  std::vector<std::pair<std::string, std::string>> values;                // subject, value
  std::vector<std::pair<std::string, std::vector<std::string>>> lists;    // subject, entries
};
// The new element's ID, or -1 when a command failed.
int AddConfElement(GuiClient& client, const ConfElement& element);
// The three kinds a policy is made of; a schedule with more values of the
// caller's (subject, value), such as "Job recurrences".
int AddSchedule(GuiClient& client, const std::string& name, int type, const std::vector<std::string>& scheduling,
                const std::vector<std::pair<std::string, std::string>>& values = {});
int AddVolumeGroup(GuiClient& client, const std::string& name, const std::vector<std::string>& volumes);
int AddPolicy(GuiClient& client, const std::string& name, const std::vector<int>& schedules,
              const std::vector<int>& volumeGroups);

// The command-line link, over a test agent of the caller's.
class CliClient {
 public:
  explicit CliClient(const std::string& bindAddress);
  // Connects and waits for the server's hello.
  bool Connect(uint16_t port, int helloTimeoutMs = 5000);
  // Sends a request and waits for its record reply.
  bool Command(uint32_t code, AdminRecord* reply, const std::string& s1 = "", const std::string& s2 = "",
               const std::string& s3 = "", int32_t integer = 0, int timeoutMs = 30000);
  // Sends a request and waits for n bytes of data reply in fragments.
  bool DataCommand(uint32_t code, size_t expectedBytes, const std::string& s1 = "", int32_t integer = 0,
                   int timeoutMs = 10000);
  // Sends a request and collects its data reply, fragment by fragment up
  // to the one marked last (an empty reply is one empty last fragment).
  bool DataCommand(uint32_t code, Bytes* reply, const std::string& s1 = "", int32_t integer = 0,
                   int timeoutMs = 30000);
  TestAgent& Agent() { return m_agent; }

 private:
  // The data reply being collected; declared before the agent, whose reader
  // thread fills it, so that they outlive that thread.
  std::mutex m_dataLock;
  std::condition_variable m_dataArrived;
  Bytes m_data;            // under m_dataLock
  bool m_dataEnded = false;  // under m_dataLock
  TestAgent m_agent;
};

}  // namespace qvpeer
