// The rights checks of file-level access with this process's user as a
// host account: who may see an agent, and the descriptor stage's judgement
// of an object's security descriptor, its size bounds and access lists that
// do not lie inside the bytes read.
#include "security/SecurityFixture.h"

#include "catalog/Flr.h"

#include <vector>

namespace {

using namespace security_test;

constexpr uint32_t kAll = 0x1F01FF;

// A self-relative descriptor: the header with only an access list, at
// dwDaclAt (20 unless given), and zero bytes up to dwSize when given.
std::vector<BYTE> Descriptor(const Bytes& dacl, size_t size = 0, uint32_t daclAt = 20) {
  Bytes d = Bytes{1, 0} + Le16(0x8004) + Le32(0) + Le32(0) + Le32(0) + Le32(daclAt) + dacl;
  if (size > d.size()) d.resize(size, '\0');
  return std::vector<BYTE>(d.begin(), d.end());
}

class FlrRights : public SecurityTest {};

TEST_F(FlrRights, WithoutALoginNothingIsCheckedAndOtherAccountTypesAreRefused) {
  EXPECT_EQ(1, FLR_CheckAuthentication(nullptr, "SRV1"));
  SECURITY_SID_def* c = HostContext();
  ASSERT_TRUE(c);
  for (INT type : {SECURITY_ACCOUNT_NONE, 3, 9}) {
    c->iAccountType = type;
    EXPECT_EQ(0, FLR_CheckAuthentication(c, "SRV1")) << type;
  }
  SECURITY_S_FreeSID(c);
}

TEST_F(FlrRights, TheDescriptorStageJudgesTheAccessListInsideTheBytesRead) {
  SECURITY_SID_def* c = HostContext();
  ASSERT_TRUE(c);
  const Bytes allow = Acl({{0, 0, kAll, UserSid(uid)}});
  const Bytes denied = Acl({{1, 0, kAll, Everyone()}, {0, 0, kAll, UserSid(uid)}});
  const struct {
    const char* what;
    std::vector<BYTE> sd;
    int result;
  } cases[] = {
      {"read allowed", Descriptor(allow), 1},
      {"denied", Descriptor(denied), 0},
      {"someone else's", Descriptor(Acl({{0, 0, kAll, UserSid(uid + 1)}})), 0},
      {"16,384 bytes", Descriptor(allow, FLR_ACL_BUFFER_SIZE), 1},
      {"16,385 bytes", Descriptor(allow, FLR_ACL_BUFFER_SIZE + 1), 0},
      {"list offset at the end", Descriptor(allow, 0, 20 + static_cast<uint32_t>(allow.size())), 0},
      {"list offset far past the end", Descriptor(allow, 0, 0xFFFFFFF0u), 0},
      {"list running past the end", Descriptor(allow.substr(0, allow.size() - 4)), 0},
      {"list header cut", Descriptor(allow.substr(0, 6)), 0},
      {"no list offset", Descriptor(allow, 0, 0), 0},
      {"shorter than its header", std::vector<BYTE>{1, 0, 4, 0x80}, 0},
  };
  for (const auto& t : cases) {
    // Each descriptor in a buffer of its own size: a read past it is reported.
    std::vector<BYTE> exact(t.sd);
    EXPECT_EQ(t.result, FLR_JudgeDescriptor(c, host.c_str(), exact.data(), static_cast<DWORD>(exact.size()), "test"))
        << t.what;
  }
  SECURITY_S_FreeSID(c);
}

}  // namespace
