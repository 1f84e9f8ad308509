// Login accounting through scripts: the counters over a sequence of dial-in
// logins on fixed dates, wrap-around, a lost first login date, and several
// interpreter processes recording logins at once.
#include <gtest/gtest.h>


#include "rexx_support.h"

namespace {

using tozik_testing::ReadInt;
using tozik_testing::ReadKey;
using tozik_testing::RunCalls;

using Lines = std::vector<std::string>;

struct Counters {
  std::int32_t month_count, month_time, total_count, total_time;
  bool operator==(const Counters&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Counters& c) {
  return out << "{" << c.month_count << ", " << c.month_time << ", " << c.total_count << ", " << c.total_time << "}";
}

Counters Stored(const suite_testing::TestDirs& dirs, const std::string& user) {
  return Counters{ReadInt(dirs, user, "ModemLastMonthLoginCount").value_or(-999),
                  ReadInt(dirs, user, "ModemLastMonthLoginTime").value_or(-999),
                  ReadInt(dirs, user, "ModemTotalLoginCount").value_or(-999),
                  ReadInt(dirs, user, "ModemTotalLoginTime").value_or(-999)};
}

struct Login {
  const char* when;
  const char* login_time;
  Counters expected;
};

// Each login runs in its own interpreter process at its own date.
void RunLogins(const suite_testing::TestDirs& dirs, const std::vector<Login>& logins) {
  for (const Login& login : logins) {
    const auto out = RunCalls(dirs, {std::string("TozikAddLoginTime|anna|") + login.login_time,
                                     "TozikGetLastLoginDate|anna"},
                              tozik_testing::AtTime(login.when));
    const std::string date = std::string(login.when);  // yyyy-mm-dd hh:mm:ss
    const std::string shown = date.substr(8, 2) + "." + date.substr(5, 2) + "." + date.substr(0, 4) + " " +
                              date.substr(11);
    EXPECT_EQ(out.lines, (Lines{"R:", "R:" + shown})) << login.when << out.err;
    EXPECT_EQ(Stored(dirs, "anna"), login.expected) << login.when << " t=" << login.login_time;
  }
}

TEST(TozikLogin, CountersOverASequenceOfLogins) {
  suite_testing::TestDirs dirs;
  tozik_testing::AddUsers(dirs, "anna");
  RunLogins(dirs, {
                      {"1997-03-05 14:07:09", "30", {1, 30, 1, 30}},  // first login ever
                      {"1997-03-05 18:00:00", "12", {2, 42, 2, 42}},  // same day
                      {"1997-03-28 09:00:00", "5", {3, 47, 3, 47}},
                      {"1997-04-03 09:00:00", "10", {1, 10, 4, 57}},  // 3rd after the 28th: new month
                      {"1997-05-03 09:00:00", "1", {2, 11, 5, 58}},   // same day a month later goes on
                      {"1998-01-05 09:00:00", "3", {3, 14, 6, 61}},
                      {"1998-02-20 09:00:00", "4", {4, 18, 7, 65}},  // 20 Feb after 5 Jan goes on
                      {"1998-02-20 10:00:00", "abc", {5, 18, 8, 65}},
                      {"1998-02-20 11:00:00", "-5", {6, 13, 9, 60}},
                      {"1998-02-20 12:00:00", "  +7 minutes", {7, 20, 10, 67}},
                  });
  const auto first = ReadKey(dirs, "anna", "ModemFirstLoginDate");
  EXPECT_EQ(tozik_testing::FormatRecord(first.value_or("")), "05.03.1997 14:07:09");
}

TEST(TozikLogin, FirstLoginWritesBothDates) {
  suite_testing::TestDirs dirs;
  RunLogins(dirs, {{"1997-03-05 14:07:09", "30", {1, 30, 1, 30}}});
  EXPECT_EQ(ReadKey(dirs, "anna", "ModemFirstLoginDate"), ReadKey(dirs, "anna", "ModemLastLoginDate"));
}

// Without ModemFirstLoginDate the login counts as the first one: the stored
// totals start again.
TEST(TozikLogin, LostFirstLoginDateStartsTheTotalsAgain) {
  suite_testing::TestDirs dirs;
  tozik_testing::WriteInt(dirs, "anna", "ModemTotalLoginCount", 40);
  tozik_testing::WriteInt(dirs, "anna", "ModemTotalLoginTime", 400);
  tozik_testing::WriteKey(dirs, "anna", "ModemLastLoginDate", tozik_testing::DateRecord(1997, 3, 1, 8, 0, 0));
  RunLogins(dirs, {{"1997-03-05 14:07:09", "7", {1, 7, 1, 7}}});
  EXPECT_EQ(tozik_testing::FormatRecord(ReadKey(dirs, "anna", "ModemFirstLoginDate").value_or("")),
            "05.03.1997 14:07:09");
}

TEST(TozikLogin, SumsWrapAroundAt32Bits) {
  suite_testing::TestDirs dirs;
  tozik_testing::WriteKey(dirs, "anna", "ModemFirstLoginDate", tozik_testing::DateRecord(1997, 3, 1, 8, 0, 0));
  tozik_testing::WriteKey(dirs, "anna", "ModemLastLoginDate", tozik_testing::DateRecord(1997, 3, 1, 8, 0, 0));
  tozik_testing::WriteInt(dirs, "anna", "ModemLastMonthLoginCount", 2);
  tozik_testing::WriteInt(dirs, "anna", "ModemLastMonthLoginTime", INT32_MAX);
  tozik_testing::WriteInt(dirs, "anna", "ModemTotalLoginCount", INT32_MAX);
  tozik_testing::WriteInt(dirs, "anna", "ModemTotalLoginTime", INT32_MIN);
  RunLogins(dirs, {{"1997-03-05 14:07:09", "1", {3, INT32_MIN, INT32_MIN, INT32_MIN + 1}},
                   {"1997-03-05 15:00:00", "4294967295", {4, INT32_MAX, INT32_MIN + 1, INT32_MIN}}});
}

// Several interpreter processes record logins of one user at the same time;
// Q_INI makes each update whole, so no login is lost.
TEST(TozikLogin, ConcurrentInterpretersLoseNoCount) {
  suite_testing::TestDirs dirs;
  tozik_testing::AddUsers(dirs, "anna");
  constexpr int kProcesses = 4;
  constexpr int kLogins = 25;
  tozik_testing::RecordLoginsAtOnce("anna", kProcesses, kLogins);
  EXPECT_EQ(ReadInt(dirs, "anna", "ModemTotalLoginCount"), kProcesses * kLogins);
  EXPECT_EQ(ReadInt(dirs, "anna", "ModemTotalLoginTime"), kProcesses * kLogins * 3);
}

}  // namespace
