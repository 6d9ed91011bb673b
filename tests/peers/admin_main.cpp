// quorvane-test-admin: the administrative test client as a small program. It
// asks a server's status by datagram, or connects to its graphical link,
// logs on when a user is given (the password from a file or standard input,
// never from the command line) and runs one named command, or one raw
// command record (--code). "quorvane-test-admin --help" and
// "quorvane-test-admin COMMAND --help" say what each takes.
#include "AdminClient.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace {

// Exit status for a command line refused before any command is carried out. It differs from 1,
// which stands for a failed connection, logon, request or answer, so a calling script can tell the
// two apart.
constexpr int kUsage = 2;

// Printed to standard output with status 0 for --help, while Refuse only points to it. The default
// address in it repeats the one in Options, so the two have to change together.
const char kUsageText[] =
    "Usage: quorvane-test-admin [CONNECTION] COMMAND [ARGUMENT]... | --status HOST:PORT\n"
    "The administrative test client: one command to a server's graphical administrative link.\n"
    "\n"
    "Connection:\n"
    "  --server HOST:PORT    the graphical link (the server's --admin-port; default 127.0.0.1:11460)\n"
    "  --key FILE            the server's key file (ROOT/ProgramData/Corvat/QRM/Quorvane/server/crypto.key)\n"
    "  --user NAME           log on as this user first (the administrator is \"admin\")\n"
    "  --password-file FILE  the password: the first line of FILE, \"-\" for standard input\n"
    "  --domain DOMAIN       the user's domain (default: the server's own users)\n"
    "\n"
    "Commands (COMMAND --help says more):\n"
    "  status HOST:PORT      the status indications, by datagram to the --status-port (no logon)\n"
    "  logon                 log on and print the answer\n"
    "  version               the server's version\n"
    "  time                  the server's clock\n"
    "  add-location PATH     add a folder of the server as a repository location\n"
    "  create-policy NAME    a policy with a full and an incremental schedule over volumes\n"
    "  jobs                  the jobs of the history\n"
    "  job NUMBER            one job of the history\n"
    "  --code CODE [--s1 TEXT] [--s2 TEXT] [--s3 TEXT] [--int N]\n"
    "                        one raw command record; prints the record reply\n"
    "\n"
    "Exit status: 0 when the server answered success, 1 for a failure it answered or no answer,\n"
    "2 for a refused command line.\n";

// Filled by main from the words before the command, then passed unchanged to the command and on to
// Open. An empty user means no logon, and keyPath and passwordFile are then not looked at.
struct Options {
  std::string server = "127.0.0.1:11460", keyPath, user, passwordFile, domain;
};

bool SplitAddress(const std::string& text, std::string* host, uint16_t* port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  *host = text.substr(0, colon);
  // With nothing or no digits after the colon strtol gives 0, which the range check refuses.
  // Digits followed by other text count up to that text, so "80x" is port 80.
  const long n = strtol(text.c_str() + colon + 1, nullptr, 10);
  // Checked while the value is still a long, because the cast to 16 bits would wrap: 65537 would
  // turn into port 1.
  if (n <= 0 || n > 65535) return false;
  *port = static_cast<uint16_t>(n);
  return true;
}

// Returns the usage status itself, so a caller can report a problem and leave with one "return
// Refuse(...)".
int Refuse(const std::string& problem) {
  fprintf(stderr, "quorvane-test-admin: %s (see quorvane-test-admin --help)\n", problem.c_str());
  return kUsage;
}

// One request and at most one reply over UDP, apart from the graphical link: no GuiClient, key or
// user takes part. A lost datagram is not sent again.
int Status(const std::string& address) {
  std::string host;
  uint16_t port = 0;
  if (!SplitAddress(address, &host, &port)) return Refuse("status needs HOST:PORT");
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return Refuse("status needs an IPv4 address");
  qvpeer::Bytes request;
  // The request is exactly these four 32-bit words in network byte order, 16 bytes in all.
  for (uint32_t w : {0xAABBAABBu, 16u, 1u, 1u}) qvpeer::PutBe32(request, w);
  sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  pollfd p{fd, POLLIN, 0};
  uint8_t buffer[2048];
  // Zero means three seconds passed without a datagram and a negative value means poll failed.
  // Both end as "no answer"; without this wait recv could block forever.
  if (poll(&p, 1, 3000) <= 0) {
    fprintf(stderr, "no answer\n");
    close(fd);
    return 1;
  }
  const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  close(fd);
  // The reply starts with 16 bytes of header. This check also catches the -1 of a failed recv, and
  // it keeps the reads at offsets 8 and 12 inside the received data and the text length below from
  // going negative.
  if (n < 16) return 1;
  // The text after the header need not end in a zero byte, so its length is passed to printf: a
  // reply of 40 bytes prints at most 24 characters.
  printf("code %u, id %u: %.*s\n", qvpeer::GetBe32(buffer + 8), qvpeer::GetBe32(buffer + 12), static_cast<int>(n - 16),
         reinterpret_cast<char*>(buffer + 16));
  return 0;
}

// The first line of the file ("-": standard input) without its end.
bool ReadPassword(const std::string& path, std::string* out) {
  std::string line;
  if (path == "-") {
    // getline fails only when there is nothing at all to read. An empty first line is a success
    // and gives an empty password.
    if (!std::getline(std::cin, line)) return false;
  } else {
    std::ifstream in(path);
    if (!in || !std::getline(in, line)) return false;
  }
  // A file with CR LF line ends leaves the CR behind, and it would otherwise become part of the
  // password. Just one is removed, and spaces are kept.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  *out = line;
  return true;
}

// A connected client, logged on when a user was given; false after saying why.
bool Open(const Options& o, qvpeer::GuiClient& client) {
  // The shared first step of the commands on the graphical link: address, connection, then the
  // logon if there is one. It prints its own reason for each failure, so callers just return 1.
  std::string host;
  uint16_t port = 0;
  if (!SplitAddress(o.server, &host, &port)) {
    fprintf(stderr, "quorvane-test-admin: --server needs HOST:PORT\n");
    return false;
  }
  if (!client.Connect(port, host)) {
    fprintf(stderr, "quorvane-test-admin: cannot connect to %s\n", o.server.c_str());
    return false;
  }
  // Without --user the connection is used as it is, and whether a command works without a logon is
  // left to the server. A command that must have a logon has to check o.user itself, as Logon
  // does.
  if (o.user.empty()) return true;
  uint8_t key[24];
  if (!qvpeer::ReadCryptoKey(o.keyPath, key)) {
    fprintf(stderr, "quorvane-test-admin: cannot read the key file \"%s\" (--key)\n", o.keyPath.c_str());
    return false;
  }
  std::string password;
  // The test for an empty name comes first, so standard input is read only when "-" was asked for,
  // not when the option was forgotten.
  if (o.passwordFile.empty() || !ReadPassword(o.passwordFile, &password)) {
    fprintf(stderr, "quorvane-test-admin: no password: --password-file FILE, or - for standard input\n");
    return false;
  }
  qvpeer::AdminRecord reply;
  const bool answered = client.Logon(key, o.user, password, o.domain, &reply);
  std::fill(password.begin(), password.end(), '\0');
  // No answer and a refusal are told apart: the reply record is looked at only after Logon reports
  // that one arrived.
  if (!answered) {
    fprintf(stderr, "quorvane-test-admin: the logon got no answer\n");
    return false;
  }
  // The value 1 is the one answer taken as success, here as in the checks of AddLocation and
  // ReadDataFile.
  if (reply.integer != 1) {
    fprintf(stderr, "quorvane-test-admin: logon refused for %s\n", o.user.c_str());
    return false;
  }
  // Keeps the session while a long command runs.
  client.KeepAlive(5000);
  return true;
}

// A named command: its help text and what it does with its own words.
struct Command {
  const char* name;
  const char* help;
  // Receives the words after the command's name and returns the exit status of the program.
  std::function<int(const Options&, const std::vector<std::string>&)> run;
};

// Splits "--name value" options off a command's words; false on an unknown
// option or one without its value.
bool CommandOptions(const std::vector<std::string>& words, const std::vector<std::string>& known,
                    std::vector<std::pair<std::string, std::string>>* options, std::vector<std::string>* rest,
                    std::string* problem) {
  // Options and plain words may be mixed in any order. Options keep their order and repeats, which
  // lets create-policy collect several --volume values. After a failure the output lists may be
  // partly filled.
  for (size_t i = 0; i < words.size(); ++i) {
    // True for a word that does not begin with "--". A word with a single dash is therefore a
    // plain word and not an unknown option.
    if (words[i].rfind("--", 0) != 0) {
      rest->push_back(words[i]);
      continue;
    }
    bool found = false;
    for (const std::string& k : known) found |= k == words[i];
    // One test covers both errors, and found then selects the message. The check of i + 1 also
    // keeps the read of the value below within the list.
    if (!found || i + 1 >= words.size()) {
      *problem = found ? words[i] + " needs a value" : "unknown option " + words[i];
      return false;
    }
    options->emplace_back(words[i], words[i + 1]);
    // Steps over the value, which is taken whatever it looks like, even when it begins with "--".
    ++i;
  }
  return true;
}

int Logon(const Options& o, const std::vector<std::string>& words) {
  if (!words.empty()) return Refuse("logon takes no arguments");
  // Needed because Open succeeds without a user; the command would then claim a logon that never
  // took place.
  if (o.user.empty()) return Refuse("logon needs --user and --password-file");
  qvpeer::GuiClient client;
  if (!Open(o, client)) return 1;
  printf("logged on as %s\n", o.user.c_str());
  return 0;
}

// Shared by the commands that send a bare code and print one value. The argument what only names
// the command in the refusal.
int Simple(const Options& o, const std::vector<std::string>& words, uint32_t code, const char* what) {
  if (!words.empty()) return Refuse(std::string(what) + " takes no arguments");
  qvpeer::GuiClient client;
  if (!Open(o, client)) return 1;
  qvpeer::AdminRecord r;
  if (!client.Command(code, &r)) {
    fprintf(stderr, "quorvane-test-admin: no reply\n");
    return 1;
  }
  // The third text of the reply is printed when there is one, otherwise the integer. The temporary
  // string made by to_string lives until printf returns, so its pointer stays valid for the call.
  printf("%s\n", r.s[2].empty() ? std::to_string(r.integer).c_str() : r.s[2].c_str());
  return 0;
}

int AddLocation(const Options& o, const std::vector<std::string>& words) {
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> rest;
  std::string problem;
  if (!CommandOptions(words, {"--size-mib", "--name"}, &options, &rest, &problem)) return Refuse(problem);
  if (rest.size() != 1) return Refuse("add-location needs one PATH");
  std::string size = "1000", name = "location";
  for (const auto& [k, v] : options) {
    // CommandOptions lets through just the two names it was given, so the else branch can only be
    // --name. A repeated option keeps its last value.
    if (k == "--size-mib") size = v;
    else name = v;
  }
  // Emptiness needs its own test, since a search for a non-digit finds nothing in an empty text
  // either.
  if (size.empty() || size.find_first_not_of("0123456789") != std::string::npos)
    return Refuse("--size-mib needs a whole number");
  // Tabs separate the fields of the record, so one inside the path or the name would shift every
  // field after it. The size needs no such check because it holds digits only.
  for (const std::string* text : {&rest[0], &name})
    if (text->find_first_of("\t\n") != std::string::npos) return Refuse("a tab or a line end in a text");
  qvpeer::GuiClient client;
  if (!Open(o, client)) return 1;
  // One folder location (type 5) added (operation 15): type, ID, path, size
  // in MiB, name, network path, corruption detection, deduplication.
  const std::string record = "5\t \t" + rest[0] + "\t" + size + "\t" + name + "\t \t1\t0";
  qvpeer::AdminRecord r;
  if (!client.Command(0x1292, &r, record, "", "", 15, 120000)) {
    fprintf(stderr, "quorvane-test-admin: no reply\n");
    return 1;
  }
  if (r.integer != 1) {
    fprintf(stderr, "quorvane-test-admin: the server refused the location (answer %d)\n", r.integer);
    return 1;
  }
  printf("location %s added; the server restarts with its first location\n", rest[0].c_str());
  return 0;
}

int CreatePolicy(const Options& o, const std::vector<std::string>& words) {
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> rest;
  std::string problem;
  if (!CommandOptions(words, {"--volume", "--full", "--incremental"}, &options, &rest, &problem))
    return Refuse(problem);
  if (rest.size() != 1) return Refuse("create-policy needs one NAME");
  std::vector<std::string> volumes;
  std::string full, incremental;
  for (const auto& [k, v] : options) {
    if (k == "--volume") volumes.push_back(v);
    else if (k == "--full") full = v;
    else incremental = v;
  }
  // The checks of the arguments all come before Open, so a refused command line never opens a
  // writing session on the server.
  if (volumes.empty()) return Refuse("create-policy needs at least one --volume");
  if (full.empty() && incremental.empty()) return Refuse("create-policy needs --full or --incremental");
  qvpeer::GuiClient client;
  if (!Open(o, client)) return 1;
  qvpeer::AdminRecord r;
  // One writing session: the schedules, the volume group and the policy;
  // its close commits conf.txt and marks the lists for the scheduler.
  if (!client.Command(0x100, &r, "", "", "", 1) || r.integer != 1) {
    fprintf(stderr, "quorvane-test-admin: the configuration cannot be opened for writing (answer %d)\n", r.integer);
    return 1;
  }
  // IDs of the schedules made, one or two. The parts take their names from the policy: "Nightly"
  // gives "Nightly full", "Nightly incremental" and "Nightly volumes".
  std::vector<int> schedules;
  if (!full.empty()) schedules.push_back(qvpeer::AddSchedule(client, rest[0] + " full", 1, {full}));
  if (!incremental.empty()) schedules.push_back(qvpeer::AddSchedule(client, rest[0] + " incremental", 2, {incremental}));
  const int group = qvpeer::AddVolumeGroup(client, rest[0] + " volumes", volumes);
  int policy = -1;
  // Only an ID above 0 counts as created. The policy refers to the schedules and the group by ID,
  // so it is attempted only when each of them has a valid one; otherwise policy stays -1.
  bool made = group > 0;
  for (int s : schedules) made &= s > 0;
  if (made) policy = qvpeer::AddPolicy(client, rest[0], schedules, {group});
  // Closed without a commit (0) when anything failed.
  const bool committed = client.Command(0x101, &r, "", "", "", policy > 0 ? 0 : 4) && r.integer == 1 && policy > 0;
  if (!committed) {
    fprintf(stderr, "quorvane-test-admin: the server refused the policy (a name taken, or a text it refuses)\n");
    return 1;
  }
  printf("policy %d \"%s\" created\n", policy, rest[0].c_str());
  return 0;
}

// A file of the server's data folder read in chunks (0x530 its size, 0x531
// its bytes under the configuration-files session: the first chunk takes
// the session, the last returns it); false after saying why.
bool ReadDataFile(qvpeer::GuiClient& client, const std::string& name, std::string* out) {
  qvpeer::AdminRecord r;
  // The size is asked first because the chunk requests need an exact end. It comes back as decimal
  // text in the third string of the reply.
  if (!client.Command(0x530, &r, "File: " + name) || r.integer != 1) {
    fprintf(stderr, "quorvane-test-admin: no size of %s\n", name.c_str());
    return false;
  }
  const long long size = atoll(r.s[2].c_str());
  // Cleared before the early return, so an empty file gives an empty text and success without any
  // chunk request.
  out->clear();
  if (size <= 0) return true;
  constexpr long long kChunk = 32768;
  qvpeer::SetDataReply(0x531, true);
  // Each chunk covers from up to but not including to. A size of 70000 gives 0 to 32768, 32768 to
  // 65536 and 65536 to 70000.
  for (long long from = 0; from < size; from += kChunk) {
    const long long to = std::min(size, from + kChunk);
    // Position of the chunk: 0 first, 1 middle, 2 last, 3 when a single chunk is the whole file.
    // The 70000 bytes above send 0, 1, 2, and a file of 32768 bytes sends just 3. The test for 3
    // must come first, as such a chunk also starts at 0.
    const int where = from == 0 && to == size ? 3 : from == 0 ? 0 : to == size ? 2 : 1;
    qvpeer::Bytes data;
    const std::string range = "File: " + name + " From: " + std::to_string(from) + " To: " + std::to_string(to) +
                              " ChunkLoc: " + std::to_string(where) + " FileLoc: 3";
    // A chunk of any other length than asked for counts as a failure, since appending it would
    // shift all the text after it.
    if (!client.DataCommand(0x531, &data, range) || data.size() != static_cast<size_t>(to - from)) {
      fprintf(stderr, "quorvane-test-admin: cannot read %s (at %lld)\n", name.c_str(), from);
      return false;
    }
    out->append(data.begin(), data.end());
  }
  return true;
}

// The job sections of history.txt: "[JOBn]" and its "key = value" lines.
std::vector<std::pair<int, std::vector<std::pair<std::string, std::string>>>> JobSections(const std::string& text) {
  std::vector<std::pair<int, std::vector<std::pair<std::string, std::string>>>> jobs;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line may lack its line end; it then runs to the end of the text, and start moves
    // past the size and ends the loop.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    // The prefix test comes first and proves the line is not empty, which back() requires.
    if (line.rfind("[JOB", 0) == 0 && line.back() == ']') {
      // Conversion starts after the four characters "[JOB" and stops at the bracket, so "[JOB12]"
      // gives 12. The job starts with no values and collects the lines that follow.
      jobs.push_back({atoi(line.c_str() + 4), {}});
      continue;
    }
    // The separator is tab, equals sign, tab, hence the 3 skipped for the value. An equals sign
    // without tabs, as in the location sizes, does not split a line.
    const size_t eq = line.find("\t=\t");
    // Lines before the first job have no entry to go to, and calling back() on the empty list
    // would be undefined.
    if (jobs.empty() || eq == std::string::npos || line.find_first_not_of(' ') == std::string::npos) continue;
    jobs.back().second.emplace_back(line.substr(0, eq), line.substr(eq + 3));
  }
  return jobs;
}

// Returns the first match. A missing key and an empty value both give "", so callers need no
// separate test.
std::string Value(const std::vector<std::pair<std::string, std::string>>& values, const std::string& key) {
  for (const auto& [k, v] : values)
    if (k == key) return v;
  return "";
}

// Types 2 and 3 settle the name alone. For any other type the subtype is an index into kinds: "1"
// is full, while an empty or out-of-range subtype falls back to snapshot.
std::string TypeName(const std::string& type, const std::string& subType) {
  if (type == "2") return "restore";
  if (type == "3") return "catalog";
  static const char* const kinds[] = {"snapshot", "full", "incremental", "consolidation", "differential"};
  const int n = atoi(subType.c_str());
  return n >= 0 && n <= 4 ? kinds[n] : "snapshot";
}

std::string StateName(const std::string& state) {
  // The history holds the state as a decimal number that equals a character code: "33" is '!' and
  // gives new, "67" is 'C' and gives completed. An unknown state is shown as it was stored.
  switch (atoi(state.c_str())) {
    case '!': return "new";
    case '"': return "running";
    case '#': return "suspended";
    case '$': return "aborting";
    case 'C': return "completed";
    case 'D': return "ended";
    case 'E': return "failed";
    default: return state;
  }
}

// The bytes a job holds in the repository: the sum of "location=bytes," entries.
std::string Bytes(const std::string& sizes) {
  long long total = 0;
  // atoll stops at the comma, so "1=100,2=50," adds 100 and 50 and gives "150". A text without an
  // equals sign gives "0".
  for (size_t at = sizes.find('='); at != std::string::npos; at = sizes.find('=', at + 1))
    total += atoll(sizes.c_str() + at + 1);
  return std::to_string(total);
}

int Jobs(const Options& o, const std::vector<std::string>& words) {
  if (!words.empty()) return Refuse("jobs takes no arguments");
  qvpeer::GuiClient client;
  std::string text;
  // The file is requested only after Open succeeds, and whichever of the two fails has already
  // printed why.
  if (!Open(o, client) || !ReadDataFile(client, "history.txt", &text)) return 1;
  // The column widths must match those of the row format below. An empty history prints this
  // heading alone and still returns 0.
  printf("%-6s %-13s %-10s %-4s %-12s %s\n", "JOB", "KIND", "STATE", "%", "SIZE", "NAME / VOLUME");
  for (const auto& [id, v] : JobSections(text))
    printf("%-6d %-13s %-10s %-4s %-12s %s / %s\n", id, TypeName(Value(v, "Type"), Value(v, "Sub-Type")).c_str(),
           StateName(Value(v, "State")).c_str(), Value(v, "Percentage completed").c_str(),
           Bytes(Value(v, "Job Location Sizes")).c_str(),
           Value(v, "Job name").c_str(), Value(v, "Class user friendly name").c_str());
  return 0;
}

int Job(const Options& o, const std::vector<std::string>& words) {
  if (words.size() != 1 || words[0].find_first_not_of("0123456789") != std::string::npos)
    return Refuse("job needs one job number");
  qvpeer::GuiClient client;
  std::string text;
  if (!Open(o, client) || !ReadDataFile(client, "history.txt", &text)) return 1;
  for (const auto& [id, v] : JobSections(text)) {
    // Compared as numbers, so leading zeros do not matter: "007" finds job 7.
    if (id != atoi(words[0].c_str())) continue;
    printf("kind: %s\nstate: %s\n", TypeName(Value(v, "Type"), Value(v, "Sub-Type")).c_str(),
           StateName(Value(v, "State")).c_str());
    // Lists the stored values in file order, with Type and State once more as their raw codes
    // beside the names printed above.
    for (const auto& [k, value] : v) printf("%s: %s\n", k.c_str(), value.c_str());
    return 0;
  }
  fprintf(stderr, "quorvane-test-admin: no job %s in the history\n", words[0].c_str());
  return 1;
}

int Raw(const Options& o, const std::vector<std::string>& words) {
  uint32_t code = 0x1000;
  int32_t integer = 0;
  std::string s[3];
  // Words are read strictly in pairs, and the first pair is --code itself, because main passes the
  // list from that word on.
  for (size_t i = 0; i < words.size(); i += 2) {
    if (i + 1 >= words.size()) return Refuse(words[i] + " needs a value");
    const std::string& k = words[i];
    const std::string& v = words[i + 1];
    // Base 0 accepts hexadecimal and decimal alike: 0x1005 and 4101 are the same code.
    if (k == "--code") code = static_cast<uint32_t>(strtoul(v.c_str(), nullptr, 0));
    else if (k == "--s1") s[0] = v;
    else if (k == "--s2") s[1] = v;
    else if (k == "--s3") s[2] = v;
    else if (k == "--int") integer = atoi(v.c_str());
    else return Refuse("unknown option " + k);
  }
  qvpeer::GuiClient client;
  if (!Open(o, client)) return 1;
  qvpeer::AdminRecord reply;
  if (!client.Command(code, &reply, s[0], s[1], s[2], integer)) {
    fprintf(stderr, "no reply\n");
    return 1;
  }
  // Any reply is printed and ends with status 0; its integer is not judged here, since its meaning
  // depends on the code sent.
  printf("0x%x: integer %d, s1 \"%s\", s2 \"%s\", s3 \"%s\"\n", reply.code, reply.integer, reply.s[0].c_str(),
         reply.s[1].c_str(), reply.s[2].c_str());
  return 0;
}

const std::vector<Command>& Commands() {
  // Built once, on the first call, and searched in order by main. A new command needs an entry
  // here and a line in kUsageText.
  static const std::vector<Command> commands = {
      {"status",
       "Usage: quorvane-test-admin status HOST:PORT\n"
       "Sends one status datagram to the server's --status-port and prints the answer (no logon).\n",
       [](const Options&, const std::vector<std::string>& w) {
         return w.size() == 1 ? Status(w[0]) : Refuse("status needs HOST:PORT");
       }},
      {"logon",
       "Usage: quorvane-test-admin --server HOST:PORT --key FILE --user NAME --password-file FILE logon\n"
       "Logs on and says so; exit status 1 when the server refuses the user or the password.\n",
       Logon},
      {"version",
       "Usage: quorvane-test-admin [CONNECTION] version\nPrints the server's version.\n",
       [](const Options& o, const std::vector<std::string>& w) { return Simple(o, w, 0x1005, "version"); }},
      {"time",
       "Usage: quorvane-test-admin [CONNECTION] time\nPrints the server's clock (seconds).\n",
       [](const Options& o, const std::vector<std::string>& w) { return Simple(o, w, 0x1000, "time"); }},
      {"add-location",
       "Usage: quorvane-test-admin CONNECTION add-location PATH [--size-mib N] [--name NAME]\n"
       "Adds a folder of the server as a repository location. PATH is the server's form of the\n"
       "path: drive X: is the folder ROOT/X, so D:\\backups\\ is ROOT/D/backups (it must exist).\n"
       "The size defaults to 1000 MiB. Needs a user with the configuration right. A server\n"
       "without a location runs in limited mode: the first location restarts it.\n",
       AddLocation},
      {"create-policy",
       "Usage: quorvane-test-admin CONNECTION create-policy NAME --volume VOLUME [--volume VOLUME]...\n"
       "                           [--full SCHEDULING] [--incremental SCHEDULING]\n"
       "Creates in one writing session of conf.txt a full schedule, an incremental schedule (at\n"
       "least one of them; the first run of a chain is a full either way), a volume group of the\n"
       "volumes and the policy bound to them. A volume is named as the volume list names it, e.g. \"Signature 1a2b on server\n"
       "VolLetter E:\" (a volume of the server's own disks is \"on SAN_Layout\"); a scheduling text\n"
       "reads e.g. \"Daily Every DAY,Window START 3600,Window DURATION 7200\" (seconds after\n"
       "midnight), and \",Window RECURRENCE N\" runs it N times in the window. Needs a user with\n"
       "the configuration right.\n",
       CreatePolicy},
      {"jobs",
       "Usage: quorvane-test-admin CONNECTION jobs\n"
       "Lists the finished jobs of the history (history.txt of the data folder, read through the\n"
       "configuration-file chunks): number, kind, state, percentage, size in the repository, the\n"
       "schedule's name and the volume. A running job enters the history when it ends.\n",
       Jobs},
      {"job",
       "Usage: quorvane-test-admin CONNECTION job NUMBER\n"
       "Prints every value the history keeps of one job.\n",
       Job},
  };
  return commands;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::vector<std::string> words(argv + 1, argv + argc);
  size_t i = 0;
  // Reads the connection options up to the first word that is not one of them. They must therefore
  // stand before the command, and words after it belong to the command.
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--help" || w == "-h") {
      fputs(kUsageText, stdout);
      return 0;
    }
    // Runs at once, without waiting for a command word; whatever follows the address is not looked
    // at.
    if (w == "--status") return i + 1 < words.size() ? Status(words[i + 1]) : Refuse("--status needs HOST:PORT");
    std::string* target = w == "--server" ? &o.server
                          : w == "--key" ? &o.keyPath
                          : w == "--user" ? &o.user
                          : w == "--password-file" ? &o.passwordFile
                          : w == "--domain" ? &o.domain
                                            : nullptr;
    if (!target) break;
    if (i + 1 >= words.size()) return Refuse(w + " needs a value");
    *target = words[++i];
  }
  if (i >= words.size()) return Refuse("no command");
  // The option loop stops at --password because it is not a known option. This test comes before
  // the command search to give the real reason instead of "unknown command".
  if (words[i] == "--password") return Refuse("a password is never given on the command line: --password-file");
  if (words[i] == "--code") return Raw(o, std::vector<std::string>(words.begin() + static_cast<long>(i), words.end()));
  for (const Command& c : Commands()) {
    if (words[i] != c.name) continue;
    std::vector<std::string> rest(words.begin() + static_cast<long>(i) + 1, words.end());
    // Help is looked for before the command runs, so it works without a server and even when the
    // other arguments are wrong.
    for (const std::string& w : rest)
      if (w == "--help" || w == "-h") {
        fputs(c.help, stdout);
        return 0;
      }
    return c.run(o, rest);
  }
  return Refuse("unknown command " + words[i]);
}
