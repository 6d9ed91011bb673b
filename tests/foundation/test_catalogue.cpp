// The message catalogue: formatting by number, registration, numbers, dates.
#include "foundation/mlCat.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

// Passes its variadic arguments through ml_catVsprintf and copies the result into a std::string
// before freeing the buffer, so callers own nothing. Nothing checks the arguments against the
// message: their types and order must fit its format, such as eight INTs for 1504.
static std::string Format(INT number, ...) {
  va_list args;
  va_start(args, number);
  char* text = nullptr;
  EXPECT_EQ(1, ml_catVsprintf(&text, number, args));
  va_end(args);
  // Building a std::string from a null pointer is undefined, so a missing text becomes "(null)"
  // and shows up as a plain mismatch.
  std::string s = text ? text : "(null)";
  ml_catFreeNotNull(text);
  return s;
}

TEST(Catalogue, InitialisesOnce) {
  // A null first argument is refused only while nothing is initialised, so this must run before
  // any successful ml_catInit in the process.
  EXPECT_EQ(0, ml_catInit(nullptr, "server", "QVS"));
  EXPECT_EQ(1, ml_catInit("/opt/quorvane", "server", "QVS"));
  EXPECT_NE(nullptr, hNlsDll);
  EXPECT_EQ(1, ml_catInit(nullptr, nullptr, nullptr));  // already done
  ml_catFreeNotNull(nullptr);
}

TEST(Catalogue, FormatsTheServersMessages) {
  EXPECT_EQ("QVS7541E The server module MGR failed to start.", Format(7541, "MGR"));
  EXPECT_EQ("QVS1504I The address of the primary network adapter changed from 10.0.0.1 to 10.0.0.2; the server "
            "restarts.",
            Format(1504, 10, 0, 0, 1, 10, 0, 0, 2));
  EXPECT_EQ("QVS7540E The server was started 4 times since 1 Jan 2020 00:00:00 and refuses to start again now; wait 30 "
            "seconds.",
            Format(7540, 4, "1 Jan 2020 00:00:00", 30));
  // Every event text begins with its identifier.
  for (INT n : {1500, 1501, 1504, 1505, 1524, 1531, 5008, 5520, 7059, 7060, 7061, 7062, 7063, 7500, 7502, 7503, 7504,
                7532, 7533, 7534, 7540, 7541, 7542}) {
    EXPECT_EQ(1, ml_catIsMessageKnown(n));
    char* text = nullptr;
    ml_catEngSprintf(&text, n, 0, 0, 0, 0, 0, 0, 0, 0);
    ASSERT_NE(nullptr, text);
    char id[16];
    // The severity letter after the number differs between messages, so the comparison stops
    // before it: "QVS1504" is matched against "QVS1504I ...".
    snprintf(id, sizeof id, "QVS%d", n);
    EXPECT_EQ(0, strncmp(text, id, strlen(id))) << text;
    ml_catFreeNotNull(text);
  }
  EXPECT_EQ("12.50 Mbit/s", Format(10018, 12.5));
}

TEST(Catalogue, UnknownNumbersStillGiveAText) {
  EXPECT_EQ(0, ml_catIsMessageKnown(4242));
  // The number fills both the identifier and the sentence, and the surplus argument is ignored.
  EXPECT_EQ("QVS4242 Message 4242 is not in the catalogue.", Format(4242, "ignored"));
}

TEST(Catalogue, SubsystemsRegisterTheirMessages) {
  // Static storage keeps the tables valid after the test ends, whether or not the catalogue holds
  // pointers into them.
  static const ML_CAT_MESSAGE_def jobs[] = {{7001, "QVS7001E Job %d of volume %s failed."},
                                            {1001, "QVS1001I Job %d started."}};
  EXPECT_EQ(1, ml_catRegisterMessages(jobs, 2));
  EXPECT_EQ("QVS7001E Job 12 of volume C: failed.", Format(7001, 12, "C:"));
  // Registering 1001 a second time replaces its text: the latest registration wins.
  static const ML_CAT_MESSAGE_def newer[] = {{1001, "QVS1001I Job %d is running."}};
  EXPECT_EQ(1, ml_catRegisterMessages(newer, 1));
  EXPECT_EQ("QVS1001I Job 3 is running.", Format(1001, 3));
  static const ML_CAT_MESSAGE_def bad[] = {{1002, nullptr}};
  EXPECT_EQ(0, ml_catRegisterMessages(bad, 1));
  EXPECT_EQ(0, ml_catRegisterMessages(nullptr, 1));
}

TEST(Catalogue, NumbersAreGroupedByThousands) {
  char b[100];
  EXPECT_STREQ("0", ml_catNumFormatUint32ToString(0, b, 100, 0));
  EXPECT_STREQ("4,294,967,295", ml_catNumFormatUint32ToString(4294967295u, b, 100, 0));
  EXPECT_STREQ("999", ml_catNumFormatUint32ToString(999, b, 100, 0));
  EXPECT_STREQ("1,000", ml_catNumFormatUint32ToString(1000, b, 100, 0));
  // INT32_MIN has no positive counterpart in 32 bits, so negating it as an INT would overflow.
  EXPECT_STREQ("-2,147,483,648", ml_catNumFormatInt32ToString(INT32_MIN, b, 100, 0));
  EXPECT_STREQ("18,446,744,073,709,551,615", ml_catNumFormatUint64ToString(UINT64_MAX, b, 100, 0));
  EXPECT_STREQ("", ml_catNumFormatUint32ToString(1000, b, 5, 0));  // "1,000" needs 6 bytes
  EXPECT_STREQ("1,000", ml_catNumFormatUint32ToString(1000, b, 6, 0));
}

TEST(Catalogue, DatesInLocalAndUniversalTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  char b[ML_CAT_DATE_SIZE];
  DWORD t = 1307873103;  // 12 Jun 2011 10:05:03 UTC
  EXPECT_STREQ("12 Jun 2011 10:05:03 GMT", ml_catDateGMTFormatToString(&t, b));
  EXPECT_STREQ("12 Jun 2011 10:05:03", ml_catDateFormatToString(&t, b));
  // POSIX offsets count westwards, so "CET-1" is one hour ahead of UTC and 10:05:03 becomes
  // 11:05:03.
  setenv("TZ", "CET-1", 1);
  tzset();
  EXPECT_STREQ("12 Jun 2011 11:05:03", ml_catDateFormatToString(&t, b));
  EXPECT_STREQ("", ml_catDateFormatToString(nullptr, b));
}
