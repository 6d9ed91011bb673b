/*
 * Plays the administrator's side of the server's two administrative links and adds configuration
 * elements over the graphical one. Both clients build requests with AdminRequest and decode record
 * replies with ParseAdminRecord. GuiClient writes them to its own socket behind a length word,
 * holding one lock from request to reply so that its background poller cannot take another
 * caller's answer. CliClient passes them to a test agent, whose handler gathers data replies under
 * a separate lock. The Add functions at the end are sequences of GuiClient commands that stop at
 * the first one refused.
 */
#include "AdminClient.h"

#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

namespace qvpeer {

// Offsets count from the end of the 48-byte record, not from its start. With "ab", "" and "xyz"
// the offset and length pairs are 0/2, 0/0 and 2/3, followed by the bytes "abxyz".
Bytes AdminRequest(uint32_t code, const std::string& s1, const std::string& s2, const std::string& s3,
                   int32_t integer, uint32_t counter) {
  Bytes out;
  const std::string* s[3] = {&s1, &s2, &s3};
  uint32_t offset = 0;
  PutLe32(out, counter);
  // Only the low 16 bits of the counter enter the tag: counter 0x10001 gives 0x7A7A0001, the same
  // tag as counter 1.
  PutLe32(out, 0x7A7A0000u | (counter & 0xFFFF));  // tag
  PutLe32(out, 0);                                 // connection: the server fills it
  PutLe32(out, code);
  for (const std::string* t : s) {
    PutLe32(out, t->empty() ? 0 : offset);
    PutLe32(out, static_cast<uint32_t>(t->size()));
    offset += static_cast<uint32_t>(t->size());
  }
  PutLe32(out, static_cast<uint32_t>(integer));
  PutLe32(out, 0);
  for (const std::string* t : s) out.insert(out.end(), t->begin(), t->end());
  return out;
}

// A buffer that is too short leaves the record untouched. A string whose range runs past the data
// is left empty and the parse still succeeds, so a caller who cares must compare the length field
// with the string.
bool ParseAdminRecord(const Bytes& bytes, AdminRecord* r) {
  if (bytes.size() < kAdminRecordSize) return false;
  const uint8_t* p = bytes.data();
  r->counter = GetLe32(p);
  r->tag = GetLe32(p + 4);
  r->connection = GetLe32(p + 8);
  r->code = GetLe32(p + 12);
  for (int i = 0; i < 3; ++i) {
    r->offset[i] = GetLe32(p + 16 + 8 * i);
    r->length[i] = GetLe32(p + 20 + 8 * i);
  }
  r->integer = static_cast<int32_t>(GetLe32(p + 40));
  r->dataReference = GetLe32(p + 44);
  r->data.assign(bytes.begin() + kAdminRecordSize, bytes.end());
  for (int i = 0; i < 3; ++i) {
    r->s[i].clear();
    // The sum is made in 64 bits: in 32 bits an offset of 0xFFFFFFFF with length 2 would wrap to 1
    // and pass the test.
    if (static_cast<uint64_t>(r->offset[i]) + r->length[i] <= r->data.size())
      r->s[i].assign(reinterpret_cast<const char*>(r->data.data()) + r->offset[i], r->length[i]);
  }
  return true;
}

// Reading one word skips white space around the digits, so a final newline does not count towards
// the 48.
bool ReadCryptoKey(const std::string& path, uint8_t key[24]) {
  std::ifstream in(path);
  std::string text;
  if (!(in >> text) || text.size() != 48) return false;
  for (int i = 0; i < 24; ++i) key[i] = static_cast<uint8_t>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
  return true;
}

// Two lower-case digits a byte, high half first: 0x4F becomes "4f".
std::string HexText(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string LogonBlock(const uint8_t key[24], const std::string& plainText) {
  Bytes plain(plainText.begin(), plainText.end());
  // Rounds up to whole blocks: 13 bytes become 16, while 16 stay 16 with no extra block of zeros.
  plain.resize((plain.size() + 7) / 8 * 8, 0);
  Bytes cipher(plain.size() + 8);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0, fin = 0;
  // The text is already whole blocks, so OpenSSL's padding is turned off; left on, it would append
  // a block of its own. The setting must follow the init call and precede the data.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_des_ede3_ecb(), nullptr, key, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), cipher.data(), &n, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), cipher.data() + n, &fin) != 1)
    return "";
  cipher.resize(static_cast<size_t>(n + fin));
  return HexText(cipher);
}

// Sixteen digits make one 8-byte block, hence the first test. An empty result stands for bad text,
// a failed decipherment and empty input alike.
std::string DecipherHex(const uint8_t key[24], const std::string& hex) {
  if (hex.size() % 16 != 0) return "";
  Bytes cipher;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    // Both digits are tested before the conversion because stoul would accept "1g" as 1 and skip a
    // leading space.
    const int hi = std::isxdigit(static_cast<unsigned char>(hex[i])), lo = std::isxdigit(static_cast<unsigned char>(hex[i + 1]));
    if (!hi || !lo) return "";
    cipher.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  Bytes plain(cipher.size() + 8);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0, fin = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_des_ede3_ecb(), nullptr, key, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain.data(), &n, cipher.data(), static_cast<int>(cipher.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &fin) != 1)
    return "";
  plain.resize(static_cast<size_t>(n + fin));
  return std::string(plain.begin(), plain.end());
}

// ------------------------------------------------------------ reply kinds

static std::mutex g_kindsLock;
// Codes whose replies are raw data; every other code answers with a record.
static std::map<uint32_t, bool> g_dataReplies;

bool IsDataReply(uint32_t code) {
  std::lock_guard<std::mutex> g(g_kindsLock);
  // Looks the code up with find, as indexing would add an entry for each code asked about.
  auto it = g_dataReplies.find(code);
  return it != g_dataReplies.end() && it->second;
}

void SetDataReply(uint32_t code, bool data) {
  std::lock_guard<std::mutex> g(g_kindsLock);
  g_dataReplies[code] = data;
}

// ------------------------------------------------------------ graphical link

GuiClient::~GuiClient() { Close(); }

// Drops any earlier connection first, along with its poller, so keep-alive must be started again
// after reconnecting. The server must be a numeric IPv4 address, since inet_pton resolves no
// names.
bool GuiClient::Connect(uint16_t port, const std::string& server) {
  Close();
  m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, server.c_str(), &a.sin_addr);
  if (connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(m_fd);
    m_fd = -1;
    return false;
  }
  // Without this, TCP may hold back a small frame until earlier data is acknowledged.
  const int one = 1;
  setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

// The poller is joined before the descriptor is closed, so it cannot use a closed or reused one.
// The join can last as long as a poll in progress. Never call this with m_exchange held: the
// poller may be waiting for that lock.
void GuiClient::Close() {
  KeepAlive(0);
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
}

// The address starts zeroed, so without an open socket the result is 0.
uint16_t GuiClient::LocalPort() const {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

bool GuiClient::SendRaw(const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error here instead of a SIGPIPE
    // that would end the test process. A send may take only part of the bytes, hence the loop.
    const ssize_t w = send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

bool GuiClient::SendFrame(const Bytes& payload) {
  Bytes frame;
  // The length counts the payload only, not its own four bytes: a request without strings is sent
  // as 00 00 00 30 and then 48 bytes.
  PutBe32(frame, static_cast<uint32_t>(payload.size()));
  frame.insert(frame.end(), payload.begin(), payload.end());
  return SendRaw(frame);
}

// One deadline covers all n bytes, however many pieces they arrive in. A poll that times out or is
// interrupted goes round again, and the deadline test ends the loop.
bool GuiClient::ReadExact(uint8_t* p, size_t n, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd f{m_fd, POLLIN, 0};
    if (poll(&f, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t r = recv(m_fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// The time-out applies to the length and to the payload separately, so a call may take up to twice
// as long. A length of exactly 1 MiB is still accepted; a larger one is refused with its payload
// unread.
bool GuiClient::ReadFrame(Bytes* out, int timeoutMs) {
  uint8_t head[4];
  if (!ReadExact(head, 4, timeoutMs)) return false;
  const uint32_t n = GetBe32(head);
  if (n > (1u << 20)) return false;
  out->assign(n, 0);
  return n == 0 || ReadExact(out->data(), n, timeoutMs);
}

// Data still arriving is read and thrown away, so call this only when no more replies are wanted.
// A receive error counts as closed too.
bool GuiClient::WaitClosed(int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  uint8_t buffer[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd f{m_fd, POLLIN, 0};
    if (poll(&f, 1, 50) <= 0) continue;
    const ssize_t r = recv(m_fd, buffer, sizeof buffer, 0);
    if (r <= 0) return true;
  }
  return false;
}

bool GuiClient::Command(uint32_t code, AdminRecord* reply, const std::string& s1, const std::string& s2,
                        const std::string& s3, int32_t integer, int timeoutMs) {
  // Held until the reply is read: replies are matched to requests by order alone, and the counter
  // in the reply is not compared.
  std::lock_guard<std::recursive_mutex> g(m_exchange);
  if (!SendFrame(AdminRequest(code, s1, s2, s3, integer, m_counter++))) return false;
  Bytes frame;
  return ReadFrame(&frame, timeoutMs) && ParseAdminRecord(frame, reply);
}

bool GuiClient::DataCommand(uint32_t code, Bytes* reply, const std::string& s1, int32_t integer, int timeoutMs) {
  std::lock_guard<std::recursive_mutex> g(m_exchange);
  if (!SendFrame(AdminRequest(code, s1, "", "", integer, m_counter++))) return false;
  return ReadFrame(reply, timeoutMs);
}

bool GuiClient::Exchange(uint32_t code, AdminReply* reply, const std::string& s1, const std::string& s2,
                         const std::string& s3, int32_t integer, int timeoutMs) {
  std::lock_guard<std::recursive_mutex> g(m_exchange);
  // The kind is fixed before sending, so a test must call SetDataReply for the code beforehand.
  reply->isData = IsDataReply(code);
  if (!SendFrame(AdminRequest(code, s1, s2, s3, integer, m_counter++))) return false;
  Bytes frame;
  if (!ReadFrame(&frame, timeoutMs)) return false;
  if (reply->isData) {
    reply->data = std::move(frame);
    return true;
  }
  return ParseAdminRecord(frame, &reply->record);
}

// True means only that a reply record came back; whether the logon was accepted has to be read
// from that record.
bool GuiClient::Logon(const uint8_t key[24], const std::string& name, const std::string& password,
                      const std::string& domain, AdminRecord* reply) {
  // The password check is deliberately slow (a key derivation): on a loaded
  // machine, and under the sanitizers, it may take several seconds.
  return Command(0x1100, reply, LogonBlock(key, name + "\n" + password + "\n" + domain + "\n"), "test-machine", "", 0,
                 30000);
}

// Also serves to change the interval: the running poller is stopped and joined before a new one
// starts. The flag's lock is released before the join because the poller needs it to see the flag.
void GuiClient::KeepAlive(int intervalMs) {
  {
    std::lock_guard<std::mutex> g(m_pollerLock);
    m_stopPoller = true;
  }
  if (m_poller.joinable()) m_poller.join();
  if (intervalMs <= 0) return;
  // Needs no lock, as no poller is running at this point.
  m_stopPoller = false;
  m_poller = std::thread([this, intervalMs] {
    for (;;) {
      // Sleeps in steps of 10 ms so that a stop need not wait out the interval. An interval of 25
      // is thus rounded up to 30 ms, and the first poll comes after one full interval.
      for (int waited = 0; waited < intervalMs; waited += 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard<std::mutex> g(m_pollerLock);
        if (m_stopPoller) return;
      }
      // The outcome is dropped: after a failed poll the thread carries on until it is told to
      // stop.
      AdminRecord ignored;
      Command(0x1000, &ignored);
    }
  });
}

// ------------------------------------------------------------ command-line link

CliClient::CliClient(const std::string& bindAddress) : m_agent([&] {
  TestAgentOptions o;
  o.bindAddress = bindAddress;
  return o;
}()) {
  // Registered before any connection is made, so no fragment can arrive without a handler. Each
  // fragment is appended in order of arrival, and a nonzero last wakes the waiting DataCommand.
  m_agent.AddChunkHandler([this](uint32_t, uint32_t last, const Bytes& data) {
    std::lock_guard<std::mutex> g(m_dataLock);
    m_data.insert(m_data.end(), data.begin(), data.end());
    if (last) {
      m_dataEnded = true;
      m_dataArrived.notify_all();
    }
  });
}

bool CliClient::Connect(uint16_t port, int helloTimeoutMs) {
  return m_agent.Connect(port) && m_agent.WaitServerHello(helloTimeoutMs);
}

bool CliClient::Command(uint32_t code, AdminRecord* reply, const std::string& s1, const std::string& s2,
                        const std::string& s3, int32_t integer, int timeoutMs) {
  // The count so far is also the index of the next command: with 3 received, it waits for 4 and
  // reads number 3. The next command to arrive is taken as the reply, so calls must not overlap.
  const size_t before = m_agent.Commands().size();
  if (!m_agent.SendCommand(AdminRequest(code, s1, s2, s3, integer))) return false;
  if (!m_agent.WaitCommands(before + 1, timeoutMs)) return false;
  return ParseAdminRecord(m_agent.Commands()[before], reply);
}

bool CliClient::DataCommand(uint32_t code, size_t expectedBytes, const std::string& s1, int32_t integer,
                            int timeoutMs) {
  // Waits for growth over the present total, so bytes of earlier replies are not counted.
  const size_t before = m_agent.ChunkBytes();
  if (!m_agent.SendCommand(AdminRequest(code, s1, "", "", integer))) return false;
  return m_agent.WaitChunkBytes(before + expectedBytes, timeoutMs);
}

bool CliClient::DataCommand(uint32_t code, Bytes* reply, const std::string& s1, int32_t integer, int timeoutMs) {
  {
    // Cleared before the request goes out; clearing afterwards could discard the first fragments
    // of the reply.
    std::lock_guard<std::mutex> g(m_dataLock);
    m_data.clear();
    m_dataEnded = false;
  }
  if (!m_agent.SendCommand(AdminRequest(code, s1, "", "", integer))) return false;
  // The predicate is tested before waiting, so a reply that was complete before this point is not
  // missed.
  std::unique_lock<std::mutex> g(m_dataLock);
  if (!m_dataArrived.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return m_dataEnded; })) return false;
  *reply = m_data;
  return true;
}

// The ID is the stored counter plus one: a counter of "4" gives ID 5 and the title "JOB-5". Each
// command locks the link separately, so it is the caller's writing session, not this function,
// that keeps the counter from moving between the steps.
int AddConfElement(GuiClient& client, const ConfElement& e) {
  AdminRecord r;
  if (!client.Command(0x200, &r, e.infoTitle, e.counterSubject)) return -1;
  // A reply integer other than 1 is taken as no counter yet, which makes the first ID 1.
  const int id = (r.integer == 1 ? atoi(r.s[2].c_str()) : 0) + 1;
  const std::string title = e.titlePrefix + std::to_string(id);
  auto ok = [&](uint32_t code, const std::string& s1, const std::string& s2, const std::string& s3) {
    return client.Command(code, &r, s1, s2, s3) && r.integer == 1;
  };
  // The values first: a name the server refuses leaves nothing behind.
  for (const auto& [subject, value] : e.values)
    if (!ok(0x201, title, subject, value)) {
      client.Command(0x301, &r, title);
      return -1;
    }
  // The order matters: the title enters the collection's list only after the element's ID and the
  // raised counter were accepted.
  if (!ok(0x201, title, e.idSubject, std::to_string(id)) || !ok(0x201, e.infoTitle, e.counterSubject, std::to_string(id)) ||
      !ok(0x400, e.infoTitle, e.listSubject, title))
    return -1;
  // Each entry is a command of its own, so the entries are sent in the caller's order.
  for (const auto& [subject, entries] : e.lists)
    for (const std::string& entry : entries)
      if (!ok(0x400, title, subject, entry)) return -1;
  return id;
}

int AddSchedule(GuiClient& client, const std::string& name, int type, const std::vector<std::string>& scheduling,
                const std::vector<std::pair<std::string, std::string>>& values) {
  ConfElement e = {"Jobs information", "Jobs counter", "Jobs list", "JOB-", "Job ID",
                   {{"Job Name", name}, {"Job Type", std::to_string(type)}},
                   {{"Job Scheduling", scheduling}}};
  // The caller's values go after the name and type, and are thus written before the element is
  // listed.
  e.values.insert(e.values.end(), values.begin(), values.end());
  return AddConfElement(client, e);
}

int AddVolumeGroup(GuiClient& client, const std::string& name, const std::vector<std::string>& volumes) {
  return AddConfElement(client, {"Classes information", "Classes counter", "Classes list", "CLASS-", "Class ID",
                                 {{"Class Name", name}},
                                 {{"Class Volumes", volumes}}});
}

// Takes the IDs returned by AddSchedule and AddVolumeGroup, so those elements come first. They are
// stored as decimal text, {1, 3} as the entries "1" and "3", and are not checked here: test for -1
// before passing them on.
int AddPolicy(GuiClient& client, const std::string& name, const std::vector<int>& schedules,
              const std::vector<int>& volumeGroups) {
  std::vector<std::string> jobs, classes;
  for (int id : schedules) jobs.push_back(std::to_string(id));
  for (int id : volumeGroups) classes.push_back(std::to_string(id));
  return AddConfElement(client, {"Action Items information", "Action Items counter", "Action Items list",
                                 "ACTION ITEM-", "Action Item ID",
                                 {{"Action Item Name", name}},
                                 {{"Action Item Jobs", jobs}, {"Action Item Classes", classes}}});
}

}  // namespace qvpeer
