// The history from the command line: which downloads record where, a damaged or unwritable
// history that leaves the download alone, refused URLs, and `history` reading it back.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/cli_run.h"
#include "tests/common/param_name.h"
#include "tests/common/scratch_dir.h"

namespace brindle {
namespace {

const std::string kImage = std::string(BRINDLEIAP_SAMPLES) + "/firmware.bin";

std::vector<nlohmann::json> JsonLines(const std::string& text) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
  }
  return lines;
}

// Each test has its own state folder, so that the default history is its own.
class HistoryCli : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_STATE_HOME", state_.path().c_str(), 1);
    unsetenv("BRINDLEIAP_HISTORY");
  }
  void TearDown() override { unsetenv("XDG_STATE_HOME"); }

  std::string DefaultFile() const { return (state_ / "brindleiap/history.sqlite3").string(); }
  std::string File() const { return (dir_ / "h.sqlite3").string(); }

  ScratchDir state_;
  ScratchDir dir_;
};

TEST_F(HistoryCli, SimulatedDownloadsLeaveTheDefaultHistoryAlone) {
  setenv("BRINDLEIAP_HISTORY", File().c_str(), 1);
  EXPECT_EQ(RunCli("download --simulate " + kImage, ">/dev/null").exit_code, 0);
  EXPECT_EQ(RunCli("station --count 2 --simulate=devices=2 " + kImage, ">/dev/null").exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(DefaultFile()));
  EXPECT_FALSE(std::filesystem::exists(File()));
}

TEST_F(HistoryCli, EveryDownloadFormRecordsWhereHistorySays) {
  for (const std::string form :
       {"download --simulate", "download --all --simulate=devices=3,2:busy=99",
        "download --json --simulate", "station --count 2 --simulate=devices=2"}) {
    RunCli(form + " --history " + File() + " --station-name bench-7 " + kImage, ">/dev/null");
  }
  const Outcome shown = RunCli("history --json --history " + File());
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  const auto records = JsonLines(shown.out);
  ASSERT_EQ(records.size(), 7u);
  int failed = 0;
  for (const auto& record : records) {
    EXPECT_EQ(record["station"], "bench-7");
    EXPECT_EQ(record["front_end"], "brindleiap-cli");
    EXPECT_EQ(record["sha256"].get<std::string>().size(), 64u);
    EXPECT_EQ(record["vid_pid"], "7A3E:5C21");
    EXPECT_LE(record["started_at"].get<std::string>(), record["ended_at"].get<std::string>());
    if (record["result"] == "fail") {
      ++failed;
      EXPECT_EQ(record["kind"], "never_ready");
      EXPECT_EQ(record["last_error"], "the device never became ready");
    }
  }
  EXPECT_EQ(failed, 1);
  EXPECT_FALSE(std::filesystem::exists(DefaultFile()));
}

TEST_F(HistoryCli, NoHistoryAndOffRecordNothing) {
  EXPECT_EQ(RunCli("download --simulate --history off " + kImage, ">/dev/null").exit_code, 0);
  EXPECT_EQ(RunCli("download --simulate --no-history " + kImage, ">/dev/null").exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(DefaultFile()));
}

struct DamageCase {
  std::string name;
  std::string plant;    // "corrupt" or "blocked"
  std::string warning;  // part of the warning on standard error
  int exit_code;        // a history asked for that keeps nothing fails the run
};

class DamagedHistory : public HistoryCli, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedHistory, WarnsAndTheDownloadStillRuns) {
  std::string target;
  if (GetParam().plant == "corrupt") {
    // A database whose pages are gone: its header is there, nothing after it makes sense.
    target =
        dir_.Write("h.sqlite3", std::string("SQLite format 3\0", 16) + std::string(4080, '\x5a'))
            .string();
  } else {
    // A folder that is a file: no one can write there, root neither.
    target = (dir_.Write("blocked", "x") / "h.sqlite3").string();
  }
  const Outcome run = RunCli("download --simulate --history " + target + " " + kImage);
  EXPECT_EQ(run.exit_code, GetParam().exit_code) << run.err;
  EXPECT_NE(run.out.find("Virtual device received"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("history: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(GetParam().warning), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(target), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Rows, DamagedHistory,
                         ::testing::Values(DamageCase{"corrupt", "corrupt", ".corrupt-", 0},
                                           DamageCase{"unwritable", "blocked", "not kept", 1}),
                         testing::ParamName());

struct NamedFileCase {
  std::string name;
  std::string args;  // $F: a copy of the firmware; $L: a log file that exists
  std::string says;
};

class HistoryNamingAnotherFile : public HistoryCli,
                                 public ::testing::WithParamInterface<NamedFileCase> {};

// A history named by mistake after a file that is no history is refused, and the file is left
// exactly as it was: before, it was moved aside and a database put in its place.
TEST_P(HistoryNamingAnotherFile, IsRefusedAndLeftAlone) {
  const std::string firmware = dir_.Write("fw.bin", "\x01\x02firmware bytes").string();
  const std::string log = dir_.Write("line.log", "{\"serial\":\"S1\"}\n").string();
  std::string args = GetParam().args;
  for (const auto& [mark, path] : {std::pair{"$F", firmware}, std::pair{"$L", log}}) {
    for (auto at = args.find(mark); at != std::string::npos; at = args.find(mark))
      args.replace(at, 2, path);
  }
  const Outcome run = RunCli(args);
  EXPECT_EQ(run.exit_code, 2) << run.err;
  EXPECT_NE(run.err.find(GetParam().says), std::string::npos) << run.err;
  EXPECT_EQ(ReadWhole(firmware), "\x01\x02firmware bytes");
  EXPECT_EQ(ReadWhole(log), "{\"serial\":\"S1\"}\n");
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
    EXPECT_EQ(entry.path().string().find(".corrupt-"), std::string::npos) << entry.path();
}

INSTANTIATE_TEST_SUITE_P(
    Files, HistoryNamingAnotherFile,
    ::testing::Values(
        NamedFileCase{"TheImageItself", "download --simulate --history $F $F", "is "},
        NamedFileCase{"AnotherFile", "download --simulate --history $L " + kImage,
                      "not a SQLite database"},
        NamedFileCase{"TheLog", "download --simulate --log $L --history $L " + kImage, "is "},
        NamedFileCase{"AskedToShow", "history --history $F", "not a SQLite database"},
        NamedFileCase{"AStationsImage", "station --count 1 --simulate --history $F $F", "is "}),
    testing::ParamName());

TEST_F(HistoryCli, AnEmptyFileIsANewHistory) {
  const std::string file = dir_.Write("new.sqlite3", "").string();
  const Outcome run = RunCli("download --simulate --history " + file + " " + kImage);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(RunCli("history --history " + file).exit_code, 0);
  EXPECT_GT(std::filesystem::file_size(file), 0u);
}

TEST_F(HistoryCli, APasswordInTheUrlIsRefusedWithoutRepeatingIt) {
  for (const std::string& args : std::vector<std::string>{
           "download --simulate --history postgresql://line:s3cret@db.example/f " + kImage,
           "history --history postgresql://db.example/f?password=s3cret"}) {
    const Outcome run = RunCli(args);
    EXPECT_EQ(run.exit_code, 2) << args;
    EXPECT_NE(run.err.find("~/.pgpass"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("s3cret"), std::string::npos) << run.err;
  }
  EXPECT_FALSE(std::filesystem::exists(DefaultFile()));
}

TEST_F(HistoryCli, QueriesFilterAndSummarise) {
  RunCli("download --all --simulate=devices=3,3:busy=99 --history " + File() + " " + kImage,
         ">/dev/null");
  const Outcome table = RunCli("history --history " + File() + " --result pass");
  ASSERT_EQ(table.exit_code, 0) << table.err;
  EXPECT_NE(table.out.find("SIM0001"), std::string::npos) << table.out;
  EXPECT_EQ(table.out.find("SIM0003"), std::string::npos) << table.out;

  const auto by_serial =
      JsonLines(RunCli("history --json --serial SIM0003 --history " + File()).out);
  ASSERT_EQ(by_serial.size(), 1u);
  const std::string sha256 = by_serial[0]["sha256"];
  EXPECT_EQ(
      JsonLines(
          RunCli("history --json --sha256 " + sha256.substr(0, 8) + " --history " + File()).out)
          .size(),
      3u);
  EXPECT_EQ(RunCli("history --json --sha256 0000 --history " + File()).out, "");
  EXPECT_EQ(RunCli("history --json --since 2999-01-01 --history " + File()).out, "");

  const auto summary = JsonLines(RunCli("history --summary --json --history " + File()).out);
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0]["passed"], 2);
  EXPECT_EQ(summary[0]["failed"], 1);
  EXPECT_DOUBLE_EQ(summary[0]["yield"].get<double>(), 2.0 / 3.0);
}

TEST_F(HistoryCli, RefusedFiltersAreExitTwo) {
  for (const std::string args : {"history --since yesterday", "history --until 2026-13-01",
                                 "history --sha256 xyz", "history --result maybe"}) {
    const Outcome run = RunCli(args);
    EXPECT_EQ(run.exit_code, 2) << args << run.err;
  }
}

}  // namespace
}  // namespace brindle
