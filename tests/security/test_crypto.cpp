/*
 * Checks the key file, the credential ciphers, the hex text and the enciphered file format, using
 * the openssl command as an independent second implementation. The Crypto fixture starts the
 * module over a private root, and its helpers read the key back from the key file so that openssl
 * works with the same one. The loaded key is state shared by all the cipher calls: a test that
 * rewrites the key file has to call CRYPTO_S_Init again before the new content counts. Buffers are
 * often filled with a marker byte first, so that a write past the promised length shows.
 */
#include "foundation/EventLog.h"
#include "security/Crypto.h"

#include "common/TestRoot.h"
#include "foundation/HandleMgr.h"
#include "foundation/HashTable.h"
#include "foundation/MemPool.h"
#include "platform/Root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string KeyPath(const TestRoot& root) { return root / "ProgramData/Corvat/QRM/Quorvane/server/crypto.key"; }

// Takes an explicit length because cipher bytes and layouts contain zeros, at which a C string
// would end.
std::string Bytes(const BYTE* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// Credential layout of a text: the text, zeros up to 32, eight 0x08 bytes.
std::string Layout(const std::string& text) {
  // The text is laid over a finished 40-byte pattern, so a long one also covers the 0x08 bytes:
  // "abc" leaves 29 zeros and all eight of them, 33 bytes leave seven, and 40 bytes leave nothing
  // of the pattern.
  std::string l(32, '\0');
  l += std::string(8, '\x08');
  l.replace(0, text.size(), text);
  return l.substr(0, 40);
}

// Starts the module over a fresh private root (with the default key file
// made on the way) and stops it afterwards.
class Crypto : public RootedTest {
 protected:
  // Tests that need a changed or missing key file alter it after this first start and then start
  // the module again.
  void SetUp() override { ASSERT_EQ(CRYPTO_S_Init(), 1); }
  void TearDown() override { CRYPTO_S_Destroy(); }

  std::string Key() {
    // The file is read on each call, so after a test replaces the key, openssl uses the new one
    // too. The newline at its end must go because the digits are placed on a command line.
    std::string k = ReadWholeFile(KeyPath(root));
    while (!k.empty() && k.back() == '\n') k.pop_back();
    return k;
  }

  // Runs "openssl enc" with the module's key over the bytes; the output bytes.
  std::string Openssl(const std::string& args, const std::string& input) {
    // The bytes travel through files since they are binary; the error output is kept in a third
    // file to be shown when the command fails.
    const std::string in = root / "ossl.in", out = root / "ossl.out";
    WriteWholeFile(in, input);
    const std::string cmd = "openssl enc " + args + " -K " + Key() + " -in '" + in + "' -out '" + out + "' 2>'" +
                            (root / "ossl.err") + "'";
    const int rc = system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << cmd << ": " << ReadWholeFile(root / "ossl.err");
    return ReadWholeFile(out);
  }
  // Without -nopad openssl would add a block when enciphering, and when deciphering it would take
  // the eight 0x08 bytes for padding and strip them. The input must therefore be a multiple of 8
  // bytes.
  std::string OpensslEcb(bool encrypt, const std::string& input) {
    return Openssl(std::string(encrypt ? "-e" : "-d") + " -des-ede3 -nopad", input);
  }
  // Padding stays on unless the caller puts -nopad into the mode, because the file format relies
  // on it for the last partial block.
  std::string OpensslCbc(const std::string& mode, const std::string& input) {
    return Openssl(mode + " -des-ede3-cbc -iv 0000000000000000", input);
  }
};

}  // namespace

TEST_F(Crypto, KeyFileIsMadeOnceWithTheDefaultKeyAndOwnerOnlyAccess) {
  struct stat st;
  ASSERT_EQ(stat(KeyPath(root).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // 48 hex digits are 24 bytes, the three 8-byte keys of triple DES.
  ASSERT_EQ(Key().size(), 48u);
  const std::string first = Key();

  // A second start reads the same file.
  CRYPTO_S_Destroy();
  ASSERT_EQ(CRYPTO_S_Init(), 1);
  EXPECT_EQ(Key(), first);

  // Every root gets the same default key.
  const std::string here = root.Path();
  {
    // The second root becomes the current one, so this start makes a key file there rather than
    // reading the first.
    TestRoot other;
    ASSERT_EQ(CRYPTO_S_Init(), 1);
    std::string k = ReadWholeFile(other / "ProgramData/Corvat/QRM/Quorvane/server/crypto.key");
    EXPECT_EQ(k, first + "\n");
  }
  // The second root is gone at the end of its scope, so the platform is pointed back at the
  // fixture's own before the teardown runs.
  PLAT_S_SetRoot(here.c_str());
}

// With the key file lost, no default key is made over an enciphered users
// file: the start stops with a message naming both files.
TEST_F(Crypto, NoKeyIsMadeWhileAnEncipheredUsersFileExists) {
  // SetUp has already made a key file, so the loss is produced by stopping the module and deleting
  // it.
  CRYPTO_S_Destroy();
  ASSERT_EQ(unlink(KeyPath(root).c_str()), 0);
  const std::string users = root / "ProgramData/Corvat/QRM/Quorvane/server/users_enc.txt";
  // The content is arbitrary; what counts is that the file is not empty, as the end of the test
  // shows.
  WriteWholeFile(users, std::string(64, '\x5a'));
  testing::internal::CaptureStdout();
  EVENT_LOG_S_EchoEarlyLines(7);  // as the console does before the trace opens
  EXPECT_EQ(CRYPTO_S_Init(), 0);
  EVENT_LOG_S_EchoEarlyLines(0);
  const std::string said = testing::internal::GetCapturedStdout();
  EXPECT_NE(said.find("the key file " + KeyPath(root) + " is missing"), std::string::npos) << said;
  EXPECT_NE(said.find(users), std::string::npos) << said;
  struct stat st;
  // The refused start must not leave a key file behind. Otherwise the next start would find one
  // and go on with a key that may not be the one the users file was enciphered with.
  EXPECT_NE(stat(KeyPath(root).c_str(), &st), 0);
  // An empty users file holds nothing enciphered: the key is made.
  WriteWholeFile(users, "");
  EXPECT_EQ(CRYPTO_S_Init(), 1);
  EXPECT_EQ(stat(KeyPath(root).c_str(), &st), 0);
}

// A key file other accounts can read is used, with one warning.
TEST_F(Crypto, KeyFileReadableByOthersWarnsOnce) {
  // SetUp's start saw the file with mode 0600, so the first start in the loop is the first that
  // can warn.
  ASSERT_EQ(chmod(KeyPath(root).c_str(), 0644), 0);
  EVENT_LOG_S_EchoEarlyLines(7);  // as the console does before the trace opens
  // Both starts succeed, and only the first prints the warning. The module is not stopped between
  // them.
  for (int start = 0; start < 2; ++start) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(CRYPTO_S_Init(), 1);
    const std::string said = testing::internal::GetCapturedStdout();
    const bool warned = said.find("can be read by other accounts (mode 0644)") != std::string::npos;
    EXPECT_EQ(warned, start == 0) << said;
  }
  EVENT_LOG_S_EchoEarlyLines(0);
}

TEST_F(Crypto, AnotherKeyInTheFileIsUsed) {
  BYTE withDefault[40];
  ASSERT_EQ(CRYPTO_S_EncryptBufferToBuffer("secret", 6, withDefault, 40), 1);

  // The digits mix upper and lower case and end in a newline; both are accepted.
  WriteWholeFile(KeyPath(root), "00112233445566778899AABBCCDDEEFF0123456789abcdef\n");
  // A repeated start without a stop replaces the loaded key.
  ASSERT_EQ(CRYPTO_S_Init(), 1);
  BYTE withOther[40];
  ASSERT_EQ(CRYPTO_S_EncryptBufferToBuffer("secret", 6, withOther, 40), 1);
  EXPECT_NE(Bytes(withDefault, 40), Bytes(withOther, 40));
  // Deciphering with the key now in the file proves that this key was used, not merely that the
  // output changed.
  EXPECT_EQ(OpensslEcb(false, Bytes(withOther, 40)), Layout("secret"));
}

// The contents tried are too short, not hexadecimal, empty and too long by one byte. Each makes
// the start fail.
TEST_F(Crypto, NoKeyNoWork) {
  struct Bad {
    const char* content;
  } bad[] = {{"0011"}, {"zz112233445566778899aabbccddeeff0123456789abcdef"}, {""},
             {"00112233445566778899aabbccddeeff0123456789abcdef00"}};
  for (const Bad& b : bad) {
    WriteWholeFile(KeyPath(root), b.content);
    EXPECT_EQ(CRYPTO_S_Init(), 0) << b.content;
  }
  // SetUp had loaded a good key, so this refusal shows that a failed start does not leave the
  // former key in use.
  BYTE out[40];
  testing::internal::CaptureStdout();
  EXPECT_EQ(CRYPTO_S_EncryptBufferToBuffer("x", 1, out, 40), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Could not get encryption key!\n");

  CRYPTO_S_Destroy();
  char a[41], b[41], c[41];
  testing::internal::CaptureStdout();
  // 240 zeros have the length and digits of a valid credentials text, so the only reason to refuse
  // them is the missing key.
  EXPECT_EQ(CRYPTO_S_DecryptUserCredentials(std::string(240, '0').c_str(), a, b, c), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Could not get encryption key!\n");
}

TEST_F(Crypto, CredentialModeIsTripleDesEcbOfTheLayout) {
  BYTE abc[48], xyz[48];
  // The buffers are 48 bytes long and marked, so a ninth byte beyond the 40 would be noticed.
  memset(abc, 0xEE, sizeof abc);
  ASSERT_EQ(CRYPTO_S_EncryptBufferToBuffer("abc", 3, abc, 40), 1);
  EXPECT_EQ(abc[40], 0xEE);  // 40 bytes written
  EXPECT_EQ(Bytes(abc, 40), OpensslEcb(true, Layout("abc")));
  EXPECT_EQ(OpensslEcb(false, Bytes(abc, 40)), Layout("abc"));
  ASSERT_EQ(CRYPTO_S_EncryptBufferToBuffer("xyz", 3, xyz, 40), 1);
  // ECB enciphers each 8-byte block by itself, so the same last block gives the same bytes
  // whatever the text before it.
  EXPECT_EQ(Bytes(abc + 32, 8), Bytes(xyz + 32, 8));  // the encipherment of eight 0x08 bytes
  EXPECT_EQ(Bytes(abc + 32, 8), OpensslEcb(true, std::string(8, '\x08')));

  // The string length counts, not textLength; the length is outLength rounded
  // up to a multiple of 8.
  BYTE same[48];
  memset(same, 0xEE, sizeof same);
  ASSERT_EQ(CRYPTO_S_EncryptBufferToBuffer("abc", 100, same, 33), 1);
  EXPECT_EQ(Bytes(same, 40), Bytes(abc, 40));
  EXPECT_EQ(same[40], 0xEE);
  memset(same, 0xEE, sizeof same);
  // With 32 the block of 0x08 bytes is left out, and the output equals the first four blocks of
  // the 40-byte form.
  ASSERT_EQ(CRYPTO_S_EncryptBufferToBuffer("abc", 3, same, 32), 1);
  EXPECT_EQ(Bytes(same, 32), Bytes(abc, 32));
  EXPECT_EQ(same[32], 0xEE);

  BYTE plain[48];
  ASSERT_EQ(CRYPTO_S_DecryptBufferToBuffer(abc, 40, plain, 40), 1);
  // Deciphering returns the whole layout; the zeros and the 0x08 bytes are not removed at this
  // level.
  EXPECT_EQ(Bytes(plain, 40), Layout("abc"));

  // Java form: the same layout with length bytes copied.
  BYTE java[40];
  ASSERT_EQ(CRYPTO_S_EncryptUsernamePasswordForJava("abc", 3, java), 1);
  EXPECT_EQ(Bytes(java, 40), Bytes(abc, 40));
  // The limit of 40 applies to both the string and the given length: a 41-byte string fails with
  // length 3, and "abc" fails with length 41.
  EXPECT_EQ(CRYPTO_S_EncryptUsernamePasswordForJava(std::string(41, 'a').c_str(), 3, java), 0);
  EXPECT_EQ(CRYPTO_S_EncryptUsernamePasswordForJava("abc", 41, java), 0);
  const std::string forty(40, 'p');
  // 40 bytes fill the layout completely, so the deciphered bytes are the text alone.
  ASSERT_EQ(CRYPTO_S_EncryptUsernamePasswordForJava(forty.c_str(), 40, java), 1);
  EXPECT_EQ(OpensslEcb(false, Bytes(java, 40)), forty);
}

TEST_F(Crypto, LongModeAndLengthLimits) {
  BYTE out[256];
  memset(out, 0xEE, sizeof out);
  // With a larger output the size follows the text, not outLength: 10 bytes are zero-filled to 16
  // and a block of 0x08 bytes follows, 24 in all. The byte after that stays untouched.
  ASSERT_EQ(CRYPTO_S_EncryptBufferToBuffer("0123456789", 10, out, 100), 1);
  EXPECT_EQ(out[24], 0xEE);
  EXPECT_EQ(OpensslEcb(false, Bytes(out, 24)), std::string("0123456789") + std::string(6, '\0') + std::string(8, '\x08'));

  // A one-byte text is zero-filled to its block like any other.
  ASSERT_EQ(CRYPTO_S_EncryptBufferToBuffer("Z", 1, out, 100), 1);
  EXPECT_EQ(OpensslEcb(false, Bytes(out, 16)), std::string("Z") + std::string(7, '\0') + std::string(8, '\x08'));

  // 193 bytes are filled up to 200 and become 208 with the last block. 194 would need the same 208
  // and fit in 256, so its refusal is a limit on the text itself.
  const std::string t193(193, 'q'), t194(194, 'q');
  EXPECT_EQ(CRYPTO_S_EncryptBufferToBuffer(t193.c_str(), 193, out, 256), 1);
  EXPECT_EQ(OpensslEcb(false, Bytes(out, 208)).substr(0, 193), t193);
  EXPECT_EQ(CRYPTO_S_EncryptBufferToBuffer(t194.c_str(), 194, out, 256), 0);
  EXPECT_EQ(CRYPTO_S_EncryptBufferToBuffer(t193.c_str(), 41, out, 48), 0);  // 56 bytes would not fit
  // In this mode textLength counts, not the string's own length: 40 bytes plus 8 fit the 48
  // exactly, while 41 round up to 48 and need 56.
  EXPECT_EQ(CRYPTO_S_EncryptBufferToBuffer(t193.c_str(), 40, out, 48), 1);
  EXPECT_EQ(CRYPTO_S_EncryptBufferToBuffer(nullptr, 1, out, 40), 0);
  EXPECT_EQ(CRYPTO_S_EncryptBufferToBuffer("a", 1, nullptr, 40), 0);
  EXPECT_EQ(CRYPTO_S_DecryptBufferToBuffer(nullptr, 8, out, 8), 0);
}

TEST_F(Crypto, PasswordsUpToFortyBytesSurvive) {
  // The lengths sit at the edges of the layout: 32 leaves no zero behind the text, 33 begins to
  // cover the 0x08 bytes, and 40 covers the last of them.
  for (size_t len : {0u, 1u, 31u, 32u, 33u, 39u, 40u}) {
    std::string pw;
    // Counting up from '!' gives distinct printable characters, none of them the zero that ends
    // the string or the 0x08 of the layout.
    for (size_t i = 0; i < len; ++i) pw.push_back(static_cast<char>('!' + i));
    BYTE cipher[40];
    ASSERT_EQ(CRYPTO_S_EncryptBufferToBuffer(pw.c_str(), static_cast<int>(len), cipher, 40), 1);
    BYTE plain[41] = {};
    ASSERT_EQ(CRYPTO_S_DecryptBufferToBuffer(cipher, 40, plain, 40), 1);
    EXPECT_EQ(Bytes(plain, 40), Layout(pw)) << len;

    // Three fields of 40 bytes at two digits each make 240, plus one for the terminating zero.
    std::string hex(CRYPTO_USER_CREDENTIALS_HEX_LENGTH + 1, 'x');
    ASSERT_EQ(CRYPTO_S_EncryptUserCredentials(pw.c_str(), "user", "", hex.data(), static_cast<int>(hex.size())), 1);
    ASSERT_EQ(strlen(hex.c_str()), 240u);
    char a[CRYPTO_USER_CREDENTIAL_TEXT_SIZE], b[CRYPTO_USER_CREDENTIAL_TEXT_SIZE], c[CRYPTO_USER_CREDENTIAL_TEXT_SIZE];
    ASSERT_EQ(CRYPTO_S_DecryptUserCredentials(hex.c_str(), a, b, c), 1);
    // Here the filler is removed: a 33-byte password is followed by seven 0x08 bytes in its field
    // and must come back without them.
    EXPECT_EQ(std::string(a), pw) << len;
    EXPECT_STREQ(b, "user");
    EXPECT_STREQ(c, "");
  }
  std::string hex(300, 'x');
  EXPECT_EQ(CRYPTO_S_EncryptUserCredentials(std::string(41, 'a').c_str(), "", "", hex.data(), 300), 0);
  // 240 bytes hold the digits but not the terminating zero, so 241 is the smallest accepted
  // buffer.
  EXPECT_EQ(CRYPTO_S_EncryptUserCredentials("a", "b", "c", hex.data(), 240), 0);
  EXPECT_EQ(CRYPTO_S_EncryptUserCredentials("a", "b", "c", hex.data(), 241), 1);
}

TEST_F(Crypto, CredentialsTextIsReadableWithTheKey) {
  std::string hex(241, 'x');
  const std::string pw(40, 'W');
  ASSERT_EQ(CRYPTO_S_EncryptUserCredentials("administrator", pw.c_str(), "CORP", hex.data(), 241), 1);
  hex.resize(240);
  for (char ch : hex) ASSERT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << hex;
  BYTE cipher[120];
  // The count goes in as the room in the output and comes back as the number of bytes converted.
  int count = 120;
  ASSERT_EQ(CRYPTO_S_ConvertAsciiToByte(hex.c_str(), cipher, &count), 1);
  // The three fields follow one another in argument order. The 40-character password takes its
  // field whole and therefore needs no layout.
  EXPECT_EQ(OpensslEcb(false, Bytes(cipher, 120)), Layout("administrator") + pw + Layout("CORP"));
}

TEST_F(Crypto, OlderShorterFormsStillRead) {
  // Credentials of three 32-byte fields (192 digits).
  BYTE cipher[96];
  const char* texts[3] = {"alice", "0123456789abcdef0123456789abcdef", ""};
  // An output length of 32 gives the shorter field without the 0x08 block. The text length of 0
  // has no effect, since in this mode the string's own length is used.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(CRYPTO_S_EncryptBufferToBuffer(texts[i], 0, cipher + 32 * i, 32), 1);
  char hex[193];
  ASSERT_EQ(CRYPTO_S_ConvertByteToAscii(cipher, 96, hex, sizeof hex), 1);
  char a[41], b[41], c[41];
  ASSERT_EQ(CRYPTO_S_DecryptUserCredentials(hex, a, b, c), 1);
  EXPECT_STREQ(a, "alice");
  // A text that fills its field has no zero after it in the deciphered bytes, so the terminator
  // has to be added.
  EXPECT_STREQ(b, texts[1]);  // 32 bytes, terminated
  EXPECT_STREQ(c, "");
  // 191 digits match neither the 192 of the old form nor the 240 of the present one. The next
  // check has a correct length but digits that are not hexadecimal.
  hex[191] = 0;
  EXPECT_EQ(CRYPTO_S_DecryptUserCredentials(hex, a, b, c), 0);
  EXPECT_EQ(CRYPTO_S_DecryptUserCredentials(std::string(240, 'g').c_str(), a, b, c), 0);

  // A stored password that kept 33 of its 40 cipher bytes: the input is
  // never read past its length, the torn block comes out as zeros.
  BYTE full[40];
  ASSERT_EQ(CRYPTO_S_EncryptBufferToBuffer("short password", 14, full, 33), 1);
  // The copy is allocated with exactly 33 bytes, so a read of the full last block would leave the
  // allocation.
  BYTE* kept = new BYTE[33];
  memcpy(kept, full, 33);
  BYTE plain[40];
  memset(plain, 0xEE, sizeof plain);
  // 33 bytes are four whole blocks and one byte of a fifth. The output still covers 40 bytes,
  // because the length is rounded up.
  ASSERT_EQ(CRYPTO_S_DecryptBufferToBuffer(kept, 33, plain, 33), 1);
  delete[] kept;
  EXPECT_STREQ(reinterpret_cast<char*>(plain), "short password");
  EXPECT_EQ(Bytes(plain + 32, 8), std::string(8, '\0'));
}

TEST_F(Crypto, FileFormatMatchesCbcPerChunk) {
  std::string text;
  // 65 bytes are one more than a 64-byte chunk, which forces a second, nearly empty one.
  for (int i = 0; i < 65; ++i) text.push_back(static_cast<char>('A' + i % 26));
  const std::string plain = root / "plain.txt", cipher = root / "cipher.bin", back = root / "back.txt";

  WriteWholeFile(plain, text.substr(0, 64));
  ASSERT_EQ(CRYPTO_S_EncryptFile(plain.c_str(), cipher.c_str()), 1);
  std::string c64 = ReadWholeFile(cipher);
  ASSERT_EQ(c64.size(), 64u);
  // For 64 bytes openssl writes 72, the last 8 being padding. The module keeps 64, so a full chunk
  // does not grow.
  EXPECT_EQ(c64, OpensslCbc("-e", text.substr(0, 64)).substr(0, 64));  // padding block dropped

  WriteWholeFile(plain, text);
  ASSERT_EQ(CRYPTO_S_EncryptFile(plain.c_str(), cipher.c_str()), 1);
  const std::string c = ReadWholeFile(cipher);
  // The file length is a multiple of 64: the single byte in the second chunk takes up another 64.
  ASSERT_EQ(c.size(), 128u);
  // Equal to the file made from 64 bytes alone, as the second chunk has no influence on the first.
  EXPECT_EQ(c.substr(0, 64), c64);
  EXPECT_EQ(c.substr(64, 8), OpensslCbc("-e", text.substr(64)));  // one byte, seven padding bytes
  EXPECT_EQ(c.substr(72), std::string(56, '\0'));
  // Each block deciphers on its own from a zero vector.
  EXPECT_EQ(OpensslCbc("-d -nopad", c.substr(0, 64)), text.substr(0, 64));
  EXPECT_EQ(OpensslCbc("-d -nopad", c.substr(64, 8)), text.substr(64) + std::string(7, '\x07'));

  ASSERT_EQ(CRYPTO_S_DecryptFile(cipher.c_str(), back.c_str()), 1);
  const std::string b = ReadWholeFile(back);
  // The true length is not stored, so deciphering gives 128 bytes: the 65 of the text, seven bytes
  // of padding and 56 of deciphered filler. A reader must find the end of the text itself.
  ASSERT_EQ(b.size(), 128u);
  EXPECT_EQ(b.substr(0, 72), text + std::string(7, '\x07'));
  // In CBC each block is combined with the cipher block before it, so the first filler block
  // depends on the real one. The whole second chunk is deciphered and its first 8 bytes are then
  // skipped.
  EXPECT_EQ(b.substr(72), OpensslCbc("-d -nopad", c.substr(64)).substr(8));  // decipherment of the filler

  WriteWholeFile(plain, "");
  ASSERT_EQ(CRYPTO_S_EncryptFile(plain.c_str(), cipher.c_str()), 1);
  EXPECT_EQ(ReadWholeFile(cipher), "");

  testing::internal::CaptureStdout();
  // The three failures are an unreadable input for each direction and an output in a directory
  // that does not exist; the printed messages are compared in that order.
  EXPECT_EQ(CRYPTO_S_EncryptFile((root / "missing").c_str(), cipher.c_str()), 0);
  EXPECT_EQ(CRYPTO_S_DecryptFile((root / "missing").c_str(), back.c_str()), 0);
  EXPECT_EQ(CRYPTO_S_EncryptFile(plain.c_str(), (root / "no/such/dir/x").c_str()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error opening file " + (root / "missing") +
                                                        "!\nError opening Ciphertext file!\n"
                                                        "Error opening Ciphertext file " +
                                                        (root / "no/such/dir/x") + "!\n");
}

// The same format on open handles: what the named-file routines write and
// read, the trailing zero bytes not counted, the capacity respected.
TEST_F(Crypto, HandlesCarryTheFileFormat) {
  // The memory pool and the hash module are started before the handle manager, whose handles the
  // rest of the test uses.
  ASSERT_EQ(MEM_S_Init(), 1);
  ASSERT_EQ(HASH_InitializeHashModule(), 1);
  ASSERT_EQ(HANDLE_MGR_S_Init(), 1);
  const int kReadWriteCreate = 0x8102;
  const std::string named = root / "named.bin", viaHandle = root / "handle.bin", plain = root / "plain.txt",
                    back = root / "back.txt";
  // An empty text, both sides of the 64-byte chunk, and a text of several chunks.
  for (size_t length : {0u, 1u, 63u, 64u, 65u, 200u}) {
    SCOPED_TRACE(length);
    std::string text;
    for (size_t i = 0; i < length; ++i) text.push_back(static_cast<char>('a' + i % 26));
    WriteWholeFile(plain, text);
    ASSERT_EQ(CRYPTO_S_EncryptFile(plain.c_str(), named.c_str()), 1);
    // Each round writes to a new file, so nothing from the previous length can remain in it.
    unlink(viaHandle.c_str());
    int h = HANDLE_MGR_Open(viaHandle.c_str(), kReadWriteCreate, 0);
    ASSERT_NE(h, -1);
    ASSERT_EQ(CRYPTO_S_EncryptBufferToFile(text.data(), static_cast<DWORD>(text.size()), h), 1);
    HANDLE_MGR_Close(h);
    EXPECT_EQ(ReadWholeFile(viaHandle), ReadWholeFile(named));

    ASSERT_EQ(CRYPTO_S_DecryptFile(named.c_str(), back.c_str()), 1);
    // The named-file result is the model, cut at its trailing zeros as the handle routine does.
    // Padding and deciphered filler still count, so the returned length can exceed that of the
    // text; only the start is compared with the text below.
    std::string expected = ReadWholeFile(back);
    while (!expected.empty() && expected.back() == 0) expected.pop_back();
    EXPECT_EQ(expected.substr(0, text.size()), text);
    // 512 bytes are enough for the largest file here: 200 bytes take four chunks, 256 bytes.
    std::string buffer(512, '\xff');
    h = HANDLE_MGR_Open(viaHandle.c_str(), kReadWriteCreate, 0);
    ASSERT_NE(h, -1);
    const DWORD n = CRYPTO_S_DecryptFileToBuffer(h, buffer.data(), static_cast<DWORD>(buffer.size()));
    HANDLE_MGR_Close(h);
    EXPECT_EQ(buffer.substr(0, n), expected);
    if (length >= 64) {
      // A buffer shorter than the file takes only what fits.
      std::string small(40, '\0');
      // Opened again so that reading starts at the beginning of the file.
      h = HANDLE_MGR_Open(viaHandle.c_str(), kReadWriteCreate, 0);
      EXPECT_EQ(CRYPTO_S_DecryptFileToBuffer(h, small.data(), 40), 40u);
      HANDLE_MGR_Close(h);
      EXPECT_EQ(small, text.substr(0, 40));
    }
  }
  char buffer[8];
  // A null buffer and a handle of -1 are refused in both directions; the reading routine reports
  // this as 0 bytes.
  EXPECT_EQ(CRYPTO_S_EncryptBufferToFile(nullptr, 3, 0), 0);
  EXPECT_EQ(CRYPTO_S_EncryptBufferToFile("abc", 3, -1), 0);
  EXPECT_EQ(CRYPTO_S_DecryptFileToBuffer(-1, buffer, sizeof buffer), 0u);
  EXPECT_EQ(CRYPTO_S_DecryptFileToBuffer(0, nullptr, 8), 0u);
}

// Uses no fixture, since the conversion needs neither a key nor a root.
TEST(CryptoHex, ConvertsBothWays) {
  const BYTE bytes[] = {0x00, 0x0A, 0xFF, 0x7B};
  char text[16];
  EXPECT_EQ(CRYPTO_S_ConvertByteToAscii(bytes, 4, text, 9), 1);
  EXPECT_STREQ(text, "000aff7b");
  // Four bytes need eight digits and a terminating zero, so 9 is enough and 8 is not.
  EXPECT_EQ(CRYPTO_S_ConvertByteToAscii(bytes, 4, text, 8), 0);
  memset(text, 'x', sizeof text);
  // No bytes still need room for the terminator, which must replace the marker at the start of the
  // buffer.
  EXPECT_EQ(CRYPTO_S_ConvertByteToAscii(bytes, 0, text, 1), 1);
  EXPECT_STREQ(text, "");

  // Both letter cases are read. Too little room, an odd number of digits, and any other character,
  // a space included, are refused. An empty text is valid and gives 0 bytes.
  struct Case {
    const char* text;
    int room;
    int ok;
    std::string want;
  } cases[] = {
      {"0A0b", 2, 1, std::string("\x0a\x0b", 2)}, {"0A0b", 1, 0, ""}, {"0A0", 8, 0, ""}, {"1g", 8, 0, ""},
      {" a", 8, 0, ""},                            {"", 0, 1, ""},     {"ff00", 2, 1, std::string("\xff\x00", 2)},
  };
  for (const Case& c : cases) {
    BYTE out[8];
    int count = c.room;
    EXPECT_EQ(CRYPTO_S_ConvertAsciiToByte(c.text, out, &count), c.ok) << c.text;
    // The count and the bytes are compared only after a success; for a refused text the test
    // expects nothing of them.
    if (c.ok) {
      EXPECT_EQ(Bytes(out, static_cast<size_t>(count)), c.want) << c.text;
    }
  }
}
