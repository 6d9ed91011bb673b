// One command run as the executor runs it internally (no link, no lock), with
// its own string and reply buffers.
#pragma once

#include "admin/KzCli.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace admin_test {

// A command's record reply (strings 2 and 3, integer) or its data reply.
struct CliReply {
  INT integer = 0;
  std::string s2, s3, data;
  bool isData = false;
};

class CliRunner {
 public:
  // e brings what the caller adds (the session, the peer's address); the
  // command, its strings and the reply buffer are filled in here.
  CliReply Run(DWORD code, const std::string& s1, INT integer, const std::string& s2 = "",
               const std::string& s3 = "", KZCLI_EXEC_def e = {}) {
    snprintf(s[0], sizeof s[0], "%s", s1.c_str());
    snprintf(s[1], sizeof s[1], "%s", s2.c_str());
    snprintf(s[2], sizeof s[2], "%s", s3.c_str());
    e.dwCommand = code;
    e.pszString1 = s[0];
    e.pszString2 = s[1];
    e.pszString3 = s[2];
    e.adwLength[0] = static_cast<DWORD>(s1.size());
    e.dwString3Capacity = KZCLI_S3_CAPACITY;
    e.iInteger = integer;
    e.dwReplyKind = KZCLI_REPLY_RECORD;
    e.pbReplyBuffer = reply.data();
    EXPECT_EQ(1, KZCLI_S_RunHandler(&e));
    CliReply r;
    r.integer = e.iInteger;
    r.s2 = s[1];
    r.s3 = s[2];
    r.isData = e.dwReplyKind == KZCLI_REPLY_DATA;
    if (r.isData) r.data.assign(reinterpret_cast<const char*>(reply.data()), e.dwDataLength);
    return r;
  }

 private:
  char s[3][KZCLI_STRING_LIMIT];
  std::vector<BYTE> reply = std::vector<BYTE>(KZ_AGENT_REPLY_BUFFER_SIZE);
};

}  // namespace admin_test
