// A real SMTP server on loopback for mail tests: aiosmtpd started by the test
// on a free port, whose handler decodes each mail with Python's own mail
// parser and leaves its parts in files of a mailbox folder.
#pragma once

#include "common/TestRoot.h"
#include "platform/KernelObjects.h"
#include "platform/Process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

class SmtpSink {
 public:
  ~SmtpSink() { Stop(); }
  // Starts the sink with its mailbox under the folder; false when it cannot.
  bool Start(const std::string& folder) {
    m_mailbox = folder + "/mailbox";
    mkdir(m_mailbox.c_str(), 0755);
    std::string script = folder + "/sink.py";
    WriteWholeFile(script, kScript);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    int fds[3] = {-1, out[1], -1};
    m_process = PROC_S_Spawn({"/usr/bin/python3", script, m_mailbox}, nullptr, nullptr, fds, false, nullptr);
    close(out[1]);
    if (!m_process) {
      close(out[0]);
      ADD_FAILURE() << "python3 with aiosmtpd is needed (scripts/deps.txt)";
      return false;
    }
    std::string port;
    pollfd p = {out[0], POLLIN, 0};
    char c;
    while (poll(&p, 1, 20000) > 0 && read(out[0], &c, 1) == 1 && c != '\n') port += c;
    close(out[0]);
    if (port.empty()) {
      ADD_FAILURE() << "the SMTP sink did not start";
      return false;
    }
    m_server = "127.0.0.1:" + port;
    return true;
  }
  void Stop() {
    if (!m_process) return;
    TerminateProcess(m_process, 0);
    WaitForSingleObject(m_process, 10000);
    CloseHandle(m_process);
    m_process = nullptr;
  }
  // "127.0.0.1:port"
  const std::string& Server() const { return m_server; }
  const std::string& Mailbox() const { return m_mailbox; }
  // Whether the nth mail has arrived.
  bool Has(int n) const { return FileExists(m_mailbox + "/" + std::to_string(n) + ".done"); }
  // Part of the nth mail ("raw", "from", "rcpt", "subject", "body"), waiting
  // up to 10 s for it.
  std::string Mail(int n, const std::string& part) const {
    std::string base = m_mailbox + "/" + std::to_string(n);
    for (int i = 0; i < 1000 && !FileExists(base + ".done"); ++i) Sleep(10);
    EXPECT_TRUE(FileExists(base + ".done")) << "mail " << n << " did not arrive";
    return ReadWholeFile(base + "." + part);
  }

 private:
  static constexpr const char* kScript = R"PY(
import asyncio, email, email.header, os, sys
from aiosmtpd.smtp import SMTP

out = sys.argv[1]
count = 0

def write(name, data):
    with open(os.path.join(out, name), 'wb') as f:
        f.write(data)

class Handler:
    async def handle_DATA(self, server, session, envelope):
        global count
        count += 1
        raw = envelope.original_content
        msg = email.message_from_bytes(raw)
        subject = str(email.header.make_header(email.header.decode_header(msg['Subject'])))
        n = str(count)
        write(n + '.raw', raw)
        write(n + '.from', envelope.mail_from.encode())
        write(n + '.rcpt', '\n'.join(envelope.rcpt_tos).encode())
        write(n + '.subject', subject.encode('utf-8'))
        write(n + '.body', msg.get_payload(decode=True))
        write(n + '.done', b'')
        return '250 OK'

async def main():
    loop = asyncio.get_running_loop()
    server = await loop.create_server(lambda: SMTP(Handler()), '127.0.0.1', 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    await server.serve_forever()

asyncio.run(main())
)PY";
  HANDLE m_process = nullptr;
  std::string m_mailbox;
  std::string m_server;
};
