// quorvane-test-admin: the administrative test client as a small program. It
// asks a server's status by datagram, or connects to its graphical link,
// optionally logs on, sends one command and prints the record reply.
//
//   quorvane-test-admin --status 127.0.0.1:11461
//   quorvane-test-admin --server 127.0.0.1:11460 [--key ROOT/.../crypto.key
//                       --user NAME --password PASSWORD [--domain DOMAIN]]
//                       [--code CODE] [--s1 TEXT] [--s2 TEXT] [--s3 TEXT] [--int N]
#include "AdminClient.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static bool SplitAddress(const std::string& text, std::string* host, uint16_t* port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  *host = text.substr(0, colon);
  *port = static_cast<uint16_t>(atoi(text.c_str() + colon + 1));
  return *port != 0;
}

static int Status(const std::string& host, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  qvpeer::Bytes request;
  for (uint32_t w : {0xAABBAABBu, 16u, 1u, 1u}) qvpeer::PutBe32(request, w);
  sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  pollfd p{fd, POLLIN, 0};
  uint8_t buffer[2048];
  if (poll(&p, 1, 3000) <= 0) {
    fprintf(stderr, "no answer\n");
    return 1;
  }
  const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  close(fd);
  if (n < 16) return 1;
  printf("code %u, id %u: %.*s\n", qvpeer::GetBe32(buffer + 8), qvpeer::GetBe32(buffer + 12), static_cast<int>(n - 16),
         reinterpret_cast<char*>(buffer + 16));
  return 0;
}

int main(int argc, char** argv) {
  std::string server, status, keyPath, user, password, domain, s[3];
  uint32_t code = 0x1000;
  int32_t integer = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string o = argv[i], v = argv[i + 1];
    if (o == "--server") server = v;
    else if (o == "--status") status = v;
    else if (o == "--key") keyPath = v;
    else if (o == "--user") user = v;
    else if (o == "--password") password = v;
    else if (o == "--domain") domain = v;
    else if (o == "--code") code = static_cast<uint32_t>(strtoul(v.c_str(), nullptr, 0));
    else if (o == "--s1") s[0] = v;
    else if (o == "--s2") s[1] = v;
    else if (o == "--s3") s[2] = v;
    else if (o == "--int") integer = atoi(v.c_str());
    else {
      fprintf(stderr, "unknown option %s\n", o.c_str());
      return 2;
    }
  }
  std::string host;
  uint16_t port = 0;
  if (!status.empty()) return SplitAddress(status, &host, &port) ? Status(host, port) : 2;
  if (!SplitAddress(server, &host, &port)) {
    fprintf(stderr, "usage: %s --server HOST:PORT [--code CODE] ... | --status HOST:PORT\n", argv[0]);
    return 2;
  }
  qvpeer::GuiClient client;
  if (!client.Connect(port, host)) {
    fprintf(stderr, "cannot connect to %s\n", server.c_str());
    return 1;
  }
  qvpeer::AdminRecord reply;
  if (!user.empty()) {
    uint8_t key[24];
    if (!qvpeer::ReadCryptoKey(keyPath, key)) {
      fprintf(stderr, "cannot read the key file %s\n", keyPath.c_str());
      return 1;
    }
    if (!client.Logon(key, user, password, domain, &reply)) return 1;
    printf("logon: %d %s\n", reply.integer, reply.s[2].c_str());
  }
  if (!client.Command(code, &reply, s[0], s[1], s[2], integer)) {
    fprintf(stderr, "no reply\n");
    return 1;
  }
  printf("0x%x: integer %d, s1 \"%s\", s2 \"%s\", s3 \"%s\"\n", reply.code, reply.integer, reply.s[0].c_str(),
         reply.s[1].c_str(), reply.s[2].c_str());
  return 0;
}
