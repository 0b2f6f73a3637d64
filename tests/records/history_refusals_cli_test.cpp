// What the command line refuses before it records or reads anything: a mistyped server string
// (never a folder and a new file named after it), a secret in one also where the PostgreSQL
// client module is missing, a station name that is not one line of text, an outcome kind that
// no record has; and the CSV cells that start with a blank a spreadsheet may skip.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/cli/cli_run.h"
#include "tests/common/param_name.h"
#include "tests/common/scratch_dir.h"

namespace brindle {
namespace {

const std::string kSampleImage = std::string(BRINDLEIAP_SAMPLES) + "/firmware.bin";

// Each test has its own state folder, and runs the program in a folder of its own, so that
// anything a refused value would have made shows.
class HistoryRefusals : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_STATE_HOME", state_.path().c_str(), 1);
    unsetenv("BRINDLEIAP_HISTORY");
  }
  void TearDown() override {
    unsetenv("XDG_STATE_HOME");
    unsetenv("BRINDLEIAP_HISTORY");
    unsetenv("VALUE_UNDER_TEST");
  }

  std::string DefaultFile() const { return (state_ / "brindleiap/history.sqlite3").string(); }
  std::string File() const { return (files_ / "h.sqlite3").string(); }
  // Runs in the working folder; "$VALUE_UNDER_TEST" in `args` is `value`, as it is.
  Outcome RunHere(const std::string& args, const std::string& value = "") {
    setenv("VALUE_UNDER_TEST", value.c_str(), 1);
    return RunCli(args, ">/dev/null", "cd '" + work_.path().string() + "' && ");
  }
  bool NothingMade() const {
    return std::filesystem::is_empty(work_.path()) && !std::filesystem::exists(DefaultFile());
  }

  ScratchDir state_;
  ScratchDir work_;
  ScratchDir files_;
};

struct ServerStringCase {
  std::string name;
  std::string value;
  std::string said;
};

class MistypedServerStrings : public HistoryRefusals,
                              public ::testing::WithParamInterface<ServerStringCase> {};

// Each was taken for a path: a download made a folder and a new SQLite file in it, with exit
// 0, and `history` answered that there was nothing.
TEST_P(MistypedServerStrings, AreRefusedAndMakeNothing) {
  const ServerStringCase& row = GetParam();
  const Outcome download =
      RunHere("download --simulate --history \"$VALUE_UNDER_TEST\" " + kSampleImage, row.value);
  EXPECT_EQ(download.exit_code, 2) << download.err;
  EXPECT_NE(download.err.find("--history: the server string " + row.said), std::string::npos)
      << download.err;
  EXPECT_EQ(download.err.find("s3cret"), std::string::npos) << download.err;

  setenv("BRINDLEIAP_HISTORY", row.value.c_str(), 1);
  const Outcome read = RunHere("history");
  EXPECT_EQ(read.exit_code, 2) << read.err;
  EXPECT_NE(read.err.find("BRINDLEIAP_HISTORY: the server string " + row.said), std::string::npos)
      << read.err;
  EXPECT_TRUE(NothingMade());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MistypedServerStrings,
    ::testing::Values(ServerStringCase{"MisspeltKeyword", "host=/tmp dbname=factory usr=station",
                                       "names the keyword 'usr'"},
                      ServerStringCase{"UpperCaseKeyword", "HOST=/tmp dbname=factory",
                                       "names the keyword 'HOST'"},
                      ServerStringCase{"OneSlash", "postgresql:/db.example/factory",
                                       "is not a PostgreSQL URL"},
                      ServerStringCase{"AnotherScheme", "pgsql://station@db.example/factory",
                                       "is not a PostgreSQL URL"},
                      ServerStringCase{"KeyPassphrase", "host=/run/db dbname=f sslpassword=s3cret",
                                       "holds the passphrase of the client's key (sslpassword)"}),
    testing::ParamName());

// An installed command line whose PostgreSQL client module is missing: a secret in the server
// string is refused all the same. Before, the module alone looked for one, and the download
// went on with exit 0, the string kept for the records waiting to be sent.
TEST_F(HistoryRefusals, ASecretIsRefusedWithoutTheModule) {
  const auto program = files_ / "bin/brindleiap-cli";
  std::filesystem::create_directories(program.parent_path());
  std::filesystem::copy_file(BRINDLEIAP_CLI, program);
  const auto module = files_ / "bin" / BRINDLEIAP_MODULE_DIR_FROM_PROGRAMS;
  ASSERT_FALSE(std::filesystem::exists(module));
  for (const std::string value : {"postgresql://line:s3cret@db.example/factory",
                                  "postgres://db.example/factory?password=s3cret",
                                  "host=/run/db dbname=factory password=s3cret",
                                  "postgresql://db.example/factory?sslpassword=s3cret"}) {
    setenv("VALUE_UNDER_TEST", value.c_str(), 1);
    const std::string err = (files_ / "stderr").string();
    std::string command = "cd '" + work_.path().string() + "' && " + program.string();
    command += " download --simulate --history \"$VALUE_UNDER_TEST\" " + kSampleImage;
    command += " >/dev/null 2>" + err;
    const int status = std::system(command.c_str());
    const std::string said = ReadWhole(err);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 2) << value << ": " << said;
    EXPECT_NE(said.find("--history: the server string holds "), std::string::npos) << said;
    EXPECT_EQ(said.find("s3cret"), std::string::npos) << said;
    EXPECT_EQ(said.find("cannot be loaded"), std::string::npos) << said;
  }
  EXPECT_TRUE(NothingMade());
}

struct StationNameCase {
  std::string name;
  std::string form;
  std::string value;
  std::string said;
};

class RefusedStationNames : public HistoryRefusals,
                            public ::testing::WithParamInterface<StationNameCase> {};

// A station name is held to the operator's and the work order's rules: before, a tab, a line
// break or a carriage return went into every record, and `\t=1+1` into the CSV as it was.
TEST_P(RefusedStationNames, AreExitTwoBeforeAnythingIsRecorded) {
  const StationNameCase& row = GetParam();
  const Outcome run = RunHere(
      row.form + " --history " + File() + " --station-name \"$VALUE_UNDER_TEST\" " + kSampleImage,
      row.value);
  EXPECT_EQ(run.exit_code, 2) << run.err;
  EXPECT_NE(run.err.find("the station name " + row.said), std::string::npos) << run.err;
  EXPECT_FALSE(std::filesystem::exists(File()));
}

INSTANTIATE_TEST_SUITE_P(
    Values, RefusedStationNames,
    ::testing::Values(
        StationNameCase{"Tab", "download --simulate", "bench\t7", "holds a control character"},
        StationNameCase{"LineFeed", "download --simulate", "bench\n7", "holds a control character"},
        StationNameCase{"CarriageReturn", "download --all --simulate=devices=2", "bench\r7",
                        "holds a control character"},
        StationNameCase{"TabBeforeAFormula", "station --count 1 --simulate", "\t=1+1",
                        "holds a control character"},
        StationNameCase{"Latin1", "download --simulate", "Z\xfcrich", "is not UTF-8 text"},
        StationNameCase{"TooLong", "station --count 1 --simulate", std::string(129, 's'),
                        "is longer than 128 bytes"}),
    testing::ParamName());

TEST_F(HistoryRefusals, AStationNameAtTheLimitIsRecorded) {
  const std::string name = "line-3 " + std::string(119, 's') + "\xc3\xa9";
  ASSERT_EQ(name.size(), 128u);
  ASSERT_EQ(RunHere("download --simulate --history " + File() +
                        " --station-name \"$VALUE_UNDER_TEST\" " + kSampleImage,
                    name)
                .exit_code,
            0);
  const Outcome shown =
      RunCli("history --json --station \"$VALUE_UNDER_TEST\" --history " + File());
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_EQ(nlohmann::json::parse(shown.out).at("station"), name) << shown.out;
}

// Before, an unknown kind was looked for, found in no record, and answered with nothing and
// exit 0, where an unknown --result was refused.
TEST_F(HistoryRefusals, AnUnknownOutcomeKindIsRefusedAsAResultIs) {
  ASSERT_EQ(RunHere("download --simulate --history " + File() + " " + kSampleImage).exit_code, 0);
  for (const std::string kind : {"bogus", "Passed", "never-ready", ""}) {
    const Outcome run = RunCli("history --kind '" + kind + "' --history " + File());
    EXPECT_EQ(run.exit_code, 2) << kind << ": " << run.err;
    EXPECT_NE(run.err.find("is not an outcome kind: passed, cannot_open, never_ready"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.out, "") << kind;
  }
  const Outcome passed = RunCli("history --json --kind passed --history " + File());
  EXPECT_EQ(passed.exit_code, 0) << passed.err;
  EXPECT_NE(passed.out.find("\"kind\":\"passed\""), std::string::npos) << passed.out;
  EXPECT_EQ(RunCli("history --kind image_type_changed --history " + File()).exit_code, 0);
}

// Records kept before station names were checked, or by another station's older version, may
// still start with a tab or a carriage return, which a spreadsheet may skip before a formula.
TEST_F(HistoryRefusals, CsvDisarmsACellThatStartsWithATabOrACarriageReturn) {
  ASSERT_EQ(RunHere("download --simulate --history " + File() + " " + kSampleImage).exit_code, 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(File().c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db,
                         "UPDATE downloads SET station = char(9) || '=1+1', "
                         "serial = char(13) || '@SUM(A1)'",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  const Outcome csv = RunCli("history --csv --history " + File());
  ASSERT_EQ(csv.exit_code, 0) << csv.err;
  EXPECT_NE(csv.out.find(",'\t=1+1,"), std::string::npos) << csv.out;
  EXPECT_NE(csv.out.find(",\"'\r@SUM(A1)\","), std::string::npos) << csv.out;
}

}  // namespace
}  // namespace brindle
