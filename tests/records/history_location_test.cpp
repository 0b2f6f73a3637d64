// What a --history value is taken for: a value shaped as a server string (a URL's scheme, or a
// first word "keyword=value") is a server string and never a file name, and one libpq would not
// read, or that holds a secret, is refused with the reason; a path stays a path. And local times
// the clocks pass twice, read as their first occurrence.
#include "records/history_location.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "records/history_query.h"
#include "records/server_store.h"
#include "tests/common/param_name.h"

namespace brindle::records {
namespace {

struct LocationCase {
  std::string name;
  std::string value;   // --history
  std::string local;   // the file, when a path
  std::string server;  // the server string, when one is taken
  std::string said;    // part of the refusal; empty: taken
};

class HistoryValues : public ::testing::TestWithParam<LocationCase> {};

TEST_P(HistoryValues, AreAPathAServerOrRefused) {
  const LocationCase& row = GetParam();
  std::string error;
  const auto target =
      ResolveHistory({.option_given = true, .option_value = row.value}, nullptr, &error);
#ifdef _WIN32
  // The Windows build refuses every server string, so a path is the only value it takes.
  if (row.local.empty()) {
    EXPECT_FALSE(target) << row.value;
    return;
  }
#endif
  if (!row.said.empty()) {
    ASSERT_FALSE(target) << row.value;
    EXPECT_NE(error.find(row.said), std::string::npos) << error;
    EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
    return;
  }
  ASSERT_TRUE(target) << error;
  EXPECT_EQ(target->local_path, row.local.empty() ? DefaultHistoryPath() : row.local);
  EXPECT_EQ(target->server_url, row.server);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HistoryValues,
    ::testing::Values(
        // Mistyped server strings: each was a folder with a new SQLite file in it.
        LocationCase{"misspelt_keyword", "host=/tmp dbname=factory usr=station", "", "",
                     "keyword 'usr' that libpq does not know"},
        LocationCase{"upper_case_keyword", "HOST=/tmp dbname=factory", "", "",
                     "keyword 'HOST' that libpq does not know"},
        LocationCase{"keyword_spaced_before_its_equals_sign", "hots = /tmp", "", "",
                     "keyword 'hots'"},
        LocationCase{"one_slash_after_the_scheme", "postgresql:/db.example/factory", "", "",
                     "not a PostgreSQL URL"},
        LocationCase{"another_scheme", "pgsql://db.example/factory", "", "",
                     "not a PostgreSQL URL"},
        LocationCase{"a_file_url", "file:///tmp/h.sqlite3", "", "", "not a PostgreSQL URL"},
        LocationCase{"unknown_url_parameter", "postgresql://db/f?conect_timeout=3", "", "",
                     "parameter 'conect_timeout' that libpq does not know"},
        LocationCase{"parameter_without_a_value", "postgresql://db/f?sslmode", "", "", "key=value"},
        LocationCase{"broken_percent_escape", "postgresql://db/f?application_name=a%2", "", "",
                     "'%'"},
        LocationCase{"words_not_keyword_value", "host=/tmp s3cret", "", "", "keyword=value form"},
        LocationCase{"unclosed_quote", "host='/tmp dbname=f", "", "", "keyword=value form"},
        // A first word of the keyword=value form is a server string, whatever follows.
        LocationCase{"relative_file_named_like_a_keyword", "lot=7.sqlite3", "", "",
                     "keyword 'lot' that libpq does not know (its keywords are lower case: "
                     "host, port, dbname, user, sslmode, ...); a file whose name starts so is "
                     "given as ./NAME"},
        // Secrets, the key's passphrase as a password.
        LocationCase{"key_passphrase_keyword", "host=/run/db sslpassword=s3cret", "", "",
                     "sslpassword"},
        LocationCase{"key_passphrase_quoted", "host=/run/db sslpassword='s3 cret'", "", "",
                     "sslpassword"},
        LocationCase{"key_passphrase_parameter", "postgresql://db/f?sslpassword=s3cret", "", "",
                     "sslpassword"},
        LocationCase{"password_parameter_percent_encoded", "postgresql://db/f?pass%77ord=s3cret",
                     "", "", "holds a password"},
        LocationCase{"password_after_other_parameters",
                     "postgresql://db/f?sslmode=require&password=s3cret", "", "",
                     "holds a password"},
        // Taken: an empty secret is none.
        LocationCase{"empty_password_parameter", "postgresql://db/f?password=", "",
                     "postgresql://db/f?password=", ""},
        LocationCase{"user_with_an_empty_password", "postgresql://station:@db/f", "",
                     "postgresql://station:@db/f", ""},
        LocationCase{"keywords_with_an_empty_key_passphrase", "host=/run/db sslpassword=''", "",
                     "host=/run/db sslpassword=''", ""},
        LocationCase{"jdbc_style_ssl_parameter", "postgres://db/f?ssl=true", "",
                     "postgres://db/f?ssl=true", ""},
        // Paths, '=' or ':' in them or not.
        LocationCase{"equals_sign_further_on", "/data/lot=7/h.sqlite3", "/data/lot=7/h.sqlite3", "",
                     ""},
        LocationCase{"relative_path_with_an_equals_sign", "./lot=7.sqlite3", "./lot=7.sqlite3", "",
                     ""},
        LocationCase{"windows_drive_and_backslashes", "C:\\data\\h.sqlite3", "C:\\data\\h.sqlite3",
                     "", ""},
        LocationCase{"windows_drive_and_slashes", "C:/data/h.sqlite3", "C:/data/h.sqlite3", "", ""},
        LocationCase{"windows_drive_and_an_equals_sign", "D:/lot=7/h.sqlite3", "D:/lot=7/h.sqlite3",
                     "", ""}),
    testing::ParamName());

// What the programs read without the module: every refusal above comes from here, so that a
// station without the module refuses the same values.
TEST(ServerStrings, AreCheckedWithoutTheModule) {
  EXPECT_NE(ServerStringProblem("postgresql://station:s3cret@db/f").find("holds a password"),
            std::string::npos);
  EXPECT_NE(ServerStringProblem("host=/run/db usr=x").find("'usr'"), std::string::npos);
  EXPECT_EQ(ServerStringProblem("postgresql://station@db.example:6543/factory?connect_timeout=3"),
            "");
  EXPECT_EQ(ServerStringProblem("host='/run/my db' dbname = c2 user=station"), "");
}

// The Windows C library reads no zone rules from TZ: these zones are for the others.
#ifndef _WIN32

// The C library's time zone, from TZ, put back after the test.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* zone = getenv("TZ");
    had_zone_ = zone != nullptr;
    if (had_zone_) saved_zone_ = zone;
  }
  void TearDown() override {
    if (had_zone_) {
      setenv("TZ", saved_zone_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void Use(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  bool had_zone_ = false;
  std::string saved_zone_;
};

struct RepeatedHourCase {
  std::string name;
  std::string text;
  bool end_of;
  std::string utc;
};

class RepeatedHour : public LocalZone, public ::testing::WithParamInterface<RepeatedHourCase> {};

// Central Europe goes back from 03:00 summer time to 02:00 on 2026-10-25: 02:00 to 02:59 are
// passed twice, at 00:xxZ and at 01:xxZ.
TEST_P(RepeatedHour, IsReadAsItsFirstOccurrence) {
  for (const char* zone : {"Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
    Use(zone);
    EXPECT_EQ(ParseTimeBound(GetParam().text, GetParam().end_of).value_or("refused"),
              GetParam().utc)
        << zone;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RepeatedHour,
    ::testing::Values(
        RepeatedHourCase{"since_in_the_repeated_hour", "2026-10-25T02:30", false,
                         "2026-10-25T00:30:00.000Z"},
        RepeatedHourCase{"until_in_the_repeated_hour", "2026-10-25T02:30", true,
                         "2026-10-25T00:30:00.001Z"},
        RepeatedHourCase{"start_of_the_repeated_hour", "2026-10-25T02:00", false,
                         "2026-10-25T00:00:00.000Z"},
        RepeatedHourCase{"end_of_the_repeated_hour", "2026-10-25T02:59:59.999", false,
                         "2026-10-25T00:59:59.999Z"},
        RepeatedHourCase{"before_it", "2026-10-25T01:59", false, "2026-10-24T23:59:00.000Z"},
        RepeatedHourCase{"after_it", "2026-10-25T03:00", false, "2026-10-25T02:00:00.000Z"},
        RepeatedHourCase{"the_day_it_falls_on", "2026-10-25", false, "2026-10-24T22:00:00.000Z"},
        RepeatedHourCase{"until_that_day", "2026-10-25", true, "2026-10-25T23:00:00.000Z"},
        RepeatedHourCase{"a_summer_time", "2026-07-01T02:30", false, "2026-07-01T00:30:00.000Z"},
        RepeatedHourCase{"a_winter_time", "2026-12-01T02:30", false, "2026-12-01T01:30:00.000Z"}),
    testing::ParamName());

#endif

}  // namespace
}  // namespace brindle::records
