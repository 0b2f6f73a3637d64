// The production line as scripts see it: --all, station, --json and --log against simulated
// devices, with the JSON events parsed and signals sent as an operator would.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "line/sha256.h"
#include "tests/common/param_name.h"
#include "tests/common/scratch_dir.h"

namespace brindle {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string kSamples = BRINDLEIAP_SAMPLES;
const std::string kImage = kSamples + "/firmware.bin";
const std::string kConfig = kSamples + "/config.txt";

std::optional<std::string> Sha256OfFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return line::Sha256Hex(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

class ProductionCli : public ::testing::Test {
 protected:
  // Starts the command line with standard output into a file of the test's own.
  pid_t Start(const std::string& args) {
    const std::string command = "exec " + std::string(BRINDLEIAP_CLI) + " " + args + " >" +
                                (dir_ / "out").string() + " 2>" + (dir_ / "err").string();
    const pid_t child = fork();
    if (child == 0) {
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    return child;
  }

  static int Wait(pid_t child) {
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  int Run(const std::string& args) { return Wait(Start(args)); }

  std::string Read(const char* name) const {
    std::ifstream in(dir_ / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Every line of standard output, each of which must be one JSON object with an "event".
  std::vector<json> Events() const {
    std::vector<json> events;
    std::istringstream out(Read("out"));
    std::string line;
    while (std::getline(out, line)) {
      json event = json::parse(line, nullptr, false);
      EXPECT_TRUE(event.is_object()) << "not a JSON object: " << line;
      if (!event.is_object()) continue;
      EXPECT_TRUE(event.contains("event")) << line;
      events.push_back(std::move(event));
    }
    return events;
  }

  static std::vector<json> OfKind(const std::vector<json>& events, const std::string& kind) {
    std::vector<json> found;
    for (const auto& event : events) {
      if (event.value("event", "") == kind) found.push_back(event);
    }
    return found;
  }

  // The events' own rules, whatever the run: one line per Status line, progress within its
  // total, results that name the image, a summary that counts them.
  static void CheckEventRules(const std::vector<json>& events, const std::string& image) {
    const auto digest = Sha256OfFile(image);
    ASSERT_TRUE(digest);
    for (const auto& status : OfKind(events, "status")) {
      const std::string line = status.at("line");
      EXPECT_FALSE(line.empty());
      EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    }
    for (const auto& progress : OfKind(events, "progress")) {
      EXPECT_LE(progress.at("bytes").get<long long>(), progress.at("total").get<long long>());
    }
    int passed = 0;
    for (const auto& result : OfKind(events, "result")) {
      EXPECT_EQ(result.at("sha256"), *digest);
      EXPECT_EQ(result.at("image"), std::filesystem::absolute(image).string());
      passed += result.at("ok").get<bool>() ? 1 : 0;
      if (!result.at("ok").get<bool>()) {
        EXPECT_NE(result.at("last_error"), "") << result;
      }
    }
    const auto summary = OfKind(events, "summary");
    ASSERT_EQ(summary.size(), 1U);
    int stopped = 0;
    for (const auto& result : OfKind(events, "result")) {
      stopped += result.at("result") == "stopped" ? 1 : 0;
    }
    EXPECT_EQ(summary[0].at("passed"), passed);
    EXPECT_EQ(summary[0].at("stopped"), stopped);
    EXPECT_EQ(summary[0].at("failed"), OfKind(events, "result").size() - passed - stopped);
    EXPECT_EQ(events.back().at("event"), "summary");
  }

  // serial -> ok, from the result events.
  static std::map<std::string, bool> Results(const std::vector<json>& events) {
    std::map<std::string, bool> results;
    for (const auto& result : OfKind(events, "result")) {
      const std::string serial = result.at("serial");
      EXPECT_FALSE(results.contains(serial)) << serial << " has two results";
      results[serial] = result.at("ok");
    }
    return results;
  }

  // A larger image, so that a job at some latency lasts long enough to be stopped.
  std::string BigImage() const {
    const auto path = dir_ / "big.bin";
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < 96 * 1024; ++i) out.put(static_cast<char>(i * 7 + 3));
    return path.string();
  }

  ScratchDir scratch_;
  const std::filesystem::path dir_ = scratch_.path();
};

struct AllCase {
  std::string name;
  std::string args;
  std::string file;
  int exit_code;
  std::map<std::string, bool> results;  // serial -> ok
  std::string unplugged;                // the device that says it was unplugged, if any
};

class DownloadAll : public ProductionCli, public ::testing::WithParamInterface<AllCase> {};

TEST_P(DownloadAll, EachDeviceEndsOnItsOwn) {
  const auto& c = GetParam();
  EXPECT_EQ(Run("download --all --json " + c.args + " " + c.file), c.exit_code) << Read("err");
  const auto events = Events();
  CheckEventRules(events, c.file);
  EXPECT_EQ(Results(events), c.results);
  EXPECT_EQ(OfKind(events, "found").size(), c.results.size());
  for (const auto& result : OfKind(events, "result")) {
    if (result.at("ok").get<bool>()) {
      // What was sent: the 256-byte block for a configuration text.
      EXPECT_EQ(result.at("bytes"), c.args.find("config") != std::string::npos
                                        ? 256U
                                        : std::filesystem::file_size(c.file));
      EXPECT_EQ(result.at("last_error"), "");
    }
  }
  bool said_unplugged = false;
  for (const auto& status : OfKind(events, "status")) {
    if (status.at("line") == "--- Device Unpluged---") {
      EXPECT_EQ(status.at("device"), c.unplugged);
      said_unplugged = true;
    }
  }
  EXPECT_EQ(said_unplugged, !c.unplugged.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Production, DownloadAll,
    ::testing::Values(
        AllCase{"AllPass",
                "--simulate=devices=4,latency=1",
                kImage,
                0,
                {{"SIM0001", true}, {"SIM0002", true}, {"SIM0003", true}, {"SIM0004", true}},
                ""},
        AllCase{"OneFailsTheOthersPass",
                "--simulate=devices=3,2:error-after=2",
                kImage,
                1,
                {{"SIM0001", true}, {"SIM0002", false}, {"SIM0003", true}},
                ""},
        AllCase{"OneVanishesTheOthersGoOn",
                "--simulate=devices=3,latency=1,3:remove-at=2",
                kImage,
                1,
                {{"SIM0001", true}, {"SIM0002", true}, {"SIM0003", false}},
                "virtual3"},
        AllCase{"ConfigurationBlockIntoEach",
                "--type config --simulate=devices=2",
                kConfig,
                0,
                {{"SIM0001", true}, {"SIM0002", true}},
                ""},
        AllCase{"NoneFound", "--vid 1234 --simulate=devices=2", kImage, 3, {}, ""}),
    testing::ParamName{});

TEST_F(ProductionCli, AllOnAConsoleEndsWithTheSummaryTable) {
  EXPECT_EQ(Run("download --all --simulate=devices=2,2:chip-rev=0 " + kImage), 1);
  const std::string out = Read("out");
  EXPECT_NE(out.find("[SIM0001] --- Runtime firmware is transmitted successfully ---\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[SIM0002] Chip Revision : 0\n"), std::string::npos) << out;
  const auto table = out.find("DEVICE    SERIAL   PORT   RESULT  SECONDS  LAST ERROR\n");
  ASSERT_NE(table, std::string::npos) << out;
  EXPECT_NE(out.find("virtual2  SIM0002  sim-2  FAIL", table), std::string::npos) << out;
  EXPECT_NE(out.find("Chip Revision wrong!!", table), std::string::npos) << out;
  EXPECT_EQ(out.find('\r'), std::string::npos);
}

TEST_F(ProductionCli, SingleDownloadGivesTheSameEvents) {
  EXPECT_EQ(Run("download --json --simulate " + kImage), 0) << Read("err");
  const auto events = Events();
  CheckEventRules(events, kImage);
  EXPECT_EQ(Results(events), (std::map<std::string, bool>{{"SIM0001", true}}));
  // Progress is told at most about ten times a second: a fast job has a start and an end.
  EXPECT_LE(OfKind(events, "progress").size(), 3U);
}

TEST_F(ProductionCli, ProgressIsToldAboutTenTimesASecondPerDevice) {
  const std::string image = BigImage();
  EXPECT_EQ(Run("download --all --json --simulate=devices=2,latency=2 " + image), 0) << Read("err");
  const auto events = Events();
  std::map<std::string, int> progress;
  for (const auto& event : OfKind(events, "progress")) progress[event.at("device")]++;
  for (const auto& result : OfKind(events, "result")) {
    const std::string device = result.at("device");
    const double seconds = result.at("seconds");
    ASSERT_GT(seconds, 0.2) << "too fast to tell";
    EXPECT_GE(progress[device], 2) << device;
    EXPECT_LE(progress[device], static_cast<int>(seconds * 10) + 3) << device << " in " << seconds;
  }
}

TEST_F(ProductionCli, StationCountStartsThatManyJobsOnce) {
  EXPECT_EQ(Run("station --count 3 --json --simulate=devices=4,latency=1 " + kImage), 0)
      << Read("err");
  const auto events = Events();
  CheckEventRules(events, kImage);
  // Devices come 100 ms apart and stay after their download: none is flashed twice.
  EXPECT_EQ(Results(events),
            (std::map<std::string, bool>{{"SIM0001", true}, {"SIM0002", true}, {"SIM0003", true}}));
  EXPECT_EQ(OfKind(events, "found").size(), 3U);
}

TEST_F(ProductionCli, StationCountsFailuresInItsExitCode) {
  EXPECT_EQ(Run("station --count 2 --json --simulate=devices=2,1:error-after=1 " + kImage), 1);
  EXPECT_EQ(Results(Events()),
            (std::map<std::string, bool>{{"SIM0001", false}, {"SIM0002", true}}));
}

struct SignalCase {
  std::string name;
  int signal_number;
  int signals;
  int exit_code;  // -1: 0 or 1 by the results, which must all have passed
};

class StationSignals : public ProductionCli, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(StationSignals, StepByStep) {
  const auto& c = GetParam();
  const pid_t child = Start("station --json --simulate=devices=3,latency=2 " + BigImage());
  // The first device is mid-download: its job lasts some 400 ms.
  for (int i = 0; i < 1000 && Read("out").find("\"progress\"") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(50ms);
  for (int i = 0; i < c.signals; ++i) {
    kill(child, c.signal_number);
    std::this_thread::sleep_for(50ms);
  }
  const int code = Wait(child);
  const auto events = Events();
  const auto results = Results(events);
  EXPECT_FALSE(results.empty()) << Read("err");
  bool stopped_line = false;
  for (const auto& status : OfKind(events, "status")) {
    stopped_line = stopped_line || status.at("line") == "Download stopped by the operator";
  }
  if (c.exit_code < 0) {
    // The first signal takes no new device and lets the running ones finish.
    EXPECT_EQ(code, 0) << Read("err");
    for (const auto& [serial, ok] : results) EXPECT_TRUE(ok) << serial;
    EXPECT_FALSE(stopped_line);
    CheckEventRules(events, (dir_ / "big.bin").string());
  } else {
    EXPECT_EQ(code, c.exit_code) << Read("err");
    if (c.signals == 2) {
      EXPECT_TRUE(stopped_line);
      bool any_stopped = false;
      for (const auto& result : OfKind(events, "result")) {
        any_stopped = any_stopped || result.at("result") == "stopped";
      }
      EXPECT_TRUE(any_stopped) << "a stopped job counts as stopped, not failed";
      CheckEventRules(events, (dir_ / "big.bin").string());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Production, StationSignals,
                         ::testing::Values(SignalCase{"FirstInterruptLetsJobsFinish", SIGINT, 1,
                                                      -1},
                                           SignalCase{"SecondInterruptStopsJobs", SIGINT, 2, 130},
                                           SignalCase{"SecondTerminateStopsJobs", SIGTERM, 2, 143},
                                           SignalCase{"SecondHangUpStopsJobs", SIGHUP, 2, 129}),
                         testing::ParamName{});

TEST_F(ProductionCli, StationWithoutAnyDeviceEndsWithNotFound) {
  const pid_t child = Start("station --vid 1234 --simulate=devices=2 " + kImage);
  std::this_thread::sleep_for(300ms);
  kill(child, SIGINT);
  EXPECT_EQ(Wait(child), 3);
}

TEST_F(ProductionCli, LogKeepsOneRecordPerDownload) {
  const std::string log = (dir_ / "trace.log").string();
  EXPECT_EQ(Run("download --all --log " + log + " --simulate=devices=3,3:error-after=1 " + kImage),
            1);
  // A second run appends.
  EXPECT_EQ(Run("download --log " + log + " --simulate " + kImage), 0);
  EXPECT_NE(Read("out").find("Time Cost: 00:00:0"), std::string::npos) << Read("out");
  std::ifstream in(log);
  std::string line;
  std::map<std::string, int> results;
  while (std::getline(in, line)) {
    const json record = json::parse(line, nullptr, false);
    ASSERT_TRUE(record.is_object()) << line;
    EXPECT_EQ(record.at("sha256"), *Sha256OfFile(kImage));
    EXPECT_EQ(record.at("image_size"), 5000);
    EXPECT_EQ(record.at("vid_pid"), "7A3E:5C21");
    EXPECT_EQ(record.at("chip_revision"), 1);
    EXPECT_EQ(record.at("type"), "kvm");
    results[record.at("serial").get<std::string>() + ":" +
            record.at("result").get<std::string>()]++;
  }
  EXPECT_EQ(results, (std::map<std::string, int>{
                         {"SIM0001:pass", 2}, {"SIM0002:pass", 1}, {"SIM0003:fail", 1}}));
}

TEST_F(ProductionCli, UnwritableLogTouchesNoDevice) {
  EXPECT_EQ(Run("download --all --json --log " + (dir_ / "missing" / "x.log").string() +
                " --simulate=devices=2 " + kImage),
            2);
  // One error event, and no device found or flashed.
  const auto events = Events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].at("event"), "error");
  EXPECT_EQ(events[0].at("exit_code"), 2);
  EXPECT_NE(Read("err").find("--log"), std::string::npos) << Read("err");
}

// The log's writes fail (it is at the file size limit): every device passed, but the run is
// not traceable.
TEST_F(ProductionCli, FailedLogWriteFailsAPassedRun) {
  const auto log = dir_ / "full.log";
  std::ofstream(log) << std::string(1024, 'x') << "\n";
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  const rlimit limited{.rlim_cur = 1024, .rlim_max = saved.rlim_max};
  // The child inherits the limit; this process has it only for the moment of the fork.
  setrlimit(RLIMIT_FSIZE, &limited);
  const pid_t child =
      Start("download --all --log " + log.string() + " --simulate=devices=2 " + kImage);
  setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_EQ(Wait(child), 1);
  EXPECT_NE(Read("err").find("traceability log lost a record"), std::string::npos) << Read("err");
  // The table does not end as if all were well.
  EXPECT_NE(Read("out").find("2 records were not kept in the traceability log"), std::string::npos)
      << Read("out");
}

// With JSON the summary counts the lost records: "passed 2" alone beside exit code 1 would
// contradict itself.
TEST_F(ProductionCli, TheJsonSummaryCountsLostRecords) {
  const auto folder = dir_ / "logs";
  std::filesystem::create_directory(folder);
  const pid_t child = Start("download --all --json --log " + (folder / "line.log").string() +
                            " --simulate=devices=2,latency=40 " + kImage);
  // The log's folder goes while the jobs run: neither record can be kept.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Read("out").find("\"event\":\"progress\"") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no job started";
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::filesystem::remove_all(folder);
  EXPECT_EQ(Wait(child), 1);
  const std::string out = Read("out");
  EXPECT_NE(out.find("\"passed\":2,\"failed\":0,\"stopped\":0,\"records_lost\":2"),
            std::string::npos)
      << out;
}

// A station whose log can no longer be written takes no new board: each would be flashed
// without a record. The running jobs finish, and it exits 1.
TEST_F(ProductionCli, AStationWhoseLogIsGoneTakesNoNewBoards) {
  const auto folder = dir_ / "logs";
  std::filesystem::create_directory(folder);
  const auto log = folder / "line.log";
  const pid_t child =
      Start("station --json --log " + log.string() + " --simulate=devices=6,replug=200 " + kImage);
  // The folder goes once the first record is in; the next record cannot be kept anywhere.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(log) || std::filesystem::file_size(log) == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no record arrived";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::filesystem::remove_all(folder);
  EXPECT_EQ(Wait(child), 1) << "the station ends by itself";
  const std::string err = Read("err");
  EXPECT_NE(err.find("taking no new devices"), std::string::npos) << err;
  const std::string out = Read("out");
  const auto summary = out.find("\"event\":\"summary\"");
  ASSERT_NE(summary, std::string::npos) << out;
  EXPECT_EQ(out.find("\"records_lost\":0", summary), std::string::npos) << out;
}

// The first signal stops every running job of a download (--all, or one device with --json or
// --log): each gets a "stopped" record, the summary follows, and the code tells the signal.
struct DownloadSignalCase {
  std::string name;
  std::string args;  // before the log and the image
  int signal_number;
  int exit_code;
  std::size_t devices;
};

class DownloadSignals : public ProductionCli,
                        public ::testing::WithParamInterface<DownloadSignalCase> {};

TEST_P(DownloadSignals, FirstSignalStopsEveryJob) {
  const auto& c = GetParam();
  const auto log = dir_ / "line.log";
  const pid_t child = Start(c.args + " --log " + log.string() + " " + BigImage());
  // Mid-download: every job is some 400 ms long.
  for (int i = 0; i < 1000 && Read("out").find("Start Runtime Transferring") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(100ms);
  kill(child, c.signal_number);
  EXPECT_EQ(Wait(child), c.exit_code) << Read("err");
  std::ifstream in(log);
  std::string line;
  std::size_t stopped = 0;
  while (std::getline(in, line)) {
    const json record = json::parse(line, nullptr, false);
    ASSERT_TRUE(record.is_object()) << line;
    EXPECT_EQ(record.at("result"), "stopped") << line;
    EXPECT_EQ(record.at("kind"), "stopped") << line;
    EXPECT_EQ(record.at("last_error"), "Download stopped by the operator") << line;
    ++stopped;
  }
  EXPECT_EQ(stopped, c.devices);
}

INSTANTIATE_TEST_SUITE_P(
    Production, DownloadSignals,
    ::testing::Values(
        DownloadSignalCase{"AllOnInterrupt", "download --all --simulate=devices=3,latency=2",
                           SIGINT, 130, 3},
        DownloadSignalCase{"JsonOnTerminate", "download --json --simulate=latency=2", SIGTERM, 143,
                           1},
        DownloadSignalCase{"LogOnHangUp", "download --simulate=latency=2", SIGHUP, 129, 1}),
    testing::ParamName{});

TEST_F(ProductionCli, AllStoppedReportsTheStoppedInItsSummary) {
  const pid_t child = Start("download --all --json --simulate=devices=2,latency=2 " + BigImage());
  for (int i = 0; i < 1000 && Read("out").find("\"progress\"") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  kill(child, SIGINT);
  EXPECT_EQ(Wait(child), 130);
  const auto summary = OfKind(Events(), "summary");
  ASSERT_EQ(summary.size(), 1U);
  EXPECT_EQ(summary[0].at("stopped"), 2);
  EXPECT_EQ(summary[0].at("failed"), 0);
}

// A signal while waiting for a device ends the wait with the signal's code, after the notice
// that the wait began.
TEST_F(ProductionCli, SignalWhileWaitingEndsWithItsCode) {
  const pid_t child = Start("download --json --wait 30 --vid FFF0 --pid FFF1 " + kImage);
  for (int i = 0; i < 1000 && Read("err").find("wait") == std::string::npos &&
                  Read("err").find("timer") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  const auto start = std::chrono::steady_clock::now();
  kill(child, SIGINT);
  EXPECT_EQ(Wait(child), 130) << Read("err");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  const std::string err = Read("err");
  EXPECT_TRUE(err.find("waiting up to 30 s") != std::string::npos ||
              err.find("on a timer") != std::string::npos)
      << err;
  EXPECT_EQ(err.find("no device"), std::string::npos) << err;
}

// With several devices, each line of the report dump names its device.
TEST_F(ProductionCli, TraceLinesCarryTheirDevice) {
  EXPECT_EQ(Run("download --all --trace --simulate=devices=2 " + kImage), 0) << Read("err");
  std::istringstream err(Read("err"));
  std::string line;
  std::map<std::string, int> dumps;
  while (std::getline(err, line)) {
    if (line.find("OutputReport") == std::string::npos) continue;
    ASSERT_EQ(line.rfind("[SIM000", 0), 0U) << line;
    dumps[line.substr(0, 10)]++;
  }
  EXPECT_EQ(dumps.size(), 2U);
}

// Who ran a download, for which work order, and the digest of what the device received reach
// the JSON result, the log and the history alike; for a configuration that digest is the
// block's, as config-block shows it, not the text's.
struct MarksCase {
  std::string name;
  std::string form;
  std::string type;
  bool from_environment;  // BRINDLEIAP_OPERATOR and BRINDLEIAP_WORK_ORDER instead of options
};

class RecordMarks : public ProductionCli, public ::testing::WithParamInterface<MarksCase> {
 protected:
  void TearDown() override {
    unsetenv("BRINDLEIAP_OPERATOR");
    unsetenv("BRINDLEIAP_WORK_ORDER");
  }

  // The SHA-256 of the block config-block prints for `text`.
  std::string ShownBlockDigest(const std::string& text) {
    EXPECT_EQ(Run("config-block " + text), 0);
    std::istringstream shown(Read("out"));
    std::vector<std::uint8_t> block;
    for (std::string line; std::getline(shown, line);) {
      if (line.size() < 6 || line[4] != ':') continue;
      std::istringstream bytes(line.substr(5));
      for (unsigned value = 0; bytes >> std::hex >> value;) {
        block.push_back(static_cast<std::uint8_t>(value));
      }
    }
    EXPECT_EQ(block.size(), 256U);
    return line::Sha256Hex(block);
  }
};

TEST_P(RecordMarks, ReachTheResultTheLogAndTheHistory) {
  const bool config = GetParam().type == "config";
  const std::string image = config ? kConfig : kImage;
  const std::string written = config ? ShownBlockDigest(kConfig) : *Sha256OfFile(kImage);
  ASSERT_NE(written, *Sha256OfFile(kConfig));
  // At the length limit, with a character beyond ASCII.
  const std::string work_order = "WO-118/" + std::string(119, 'x') + "\xc3\xa9";
  ASSERT_EQ(work_order.size(), 128U);
  std::string marks;
  if (GetParam().from_environment) {
    setenv("BRINDLEIAP_OPERATOR", "A. Jensen", 1);
    setenv("BRINDLEIAP_WORK_ORDER", work_order.c_str(), 1);
  } else {
    marks = " --operator 'A. Jensen' --work-order '" + work_order + "'";
  }
  const std::string log = (dir_ / "trace.log").string();
  const std::string history = (dir_ / "h.sqlite3").string();
  ASSERT_EQ(Run(GetParam().form + " --json --type " + GetParam().type + " --log " + log +
                " --history " + history + marks + " " + image),
            0)
      << Read("err");
  const auto check = [&](const json& record, const std::string& form) {
    EXPECT_EQ(record.at("operator"), "A. Jensen") << form;
    EXPECT_EQ(record.at("work_order"), work_order) << form;
    EXPECT_EQ(record.at("written_sha256"), written) << form;
    EXPECT_EQ(record.at("sha256"), *Sha256OfFile(image)) << form;
  };
  const auto results = OfKind(Events(), "result");
  ASSERT_FALSE(results.empty());
  for (const auto& result : results) check(result, "result event");
  std::ifstream logged(log);
  int logged_count = 0;
  for (std::string line; std::getline(logged, line); ++logged_count)
    check(json::parse(line), "log");
  EXPECT_EQ(logged_count, results.size());
  ASSERT_EQ(Run("history --json --history " + history), 0) << Read("err");
  std::istringstream listed(Read("out"));
  std::size_t listed_count = 0;
  for (std::string line; std::getline(listed, line); ++listed_count) {
    check(json::parse(line), "history");
  }
  EXPECT_EQ(listed_count, results.size());
}

INSTANTIATE_TEST_SUITE_P(
    Forms, RecordMarks,
    ::testing::Values(MarksCase{"DownloadKvm", "download --simulate", "kvm", false},
                      MarksCase{"DownloadConfig", "download --simulate", "config", false},
                      MarksCase{"AllConfigFromTheEnvironment",
                                "download --all --simulate=devices=2", "config", true},
                      MarksCase{"StationFromTheEnvironment",
                                "station --count 2 --simulate=devices=2", "kvm", true}),
    testing::ParamName());

// An operator or work order that would not read back as one line of the text given is refused
// before anything is opened: exit 2, one error event, no log made.
struct BadMarkCase {
  std::string name;
  const char* variable;
  std::string value;
  std::string said;
};

class RefusedMarks : public ProductionCli, public ::testing::WithParamInterface<BadMarkCase> {
 protected:
  void TearDown() override { unsetenv(GetParam().variable); }
};

TEST_P(RefusedMarks, AreExitTwoBeforeAnythingIsOpened) {
  setenv(GetParam().variable, GetParam().value.c_str(), 1);
  const auto log = dir_ / "trace.log";
  EXPECT_EQ(Run("download --simulate --json --log " + log.string() + " " + kImage), 2);
  const auto events = Events();
  ASSERT_EQ(events.size(), 1U) << Read("out");
  EXPECT_EQ(events[0].at("event"), "error");
  EXPECT_EQ(events[0].at("kind"), "record_mark");
  EXPECT_NE(events[0].at("message").get<std::string>().find(GetParam().said), std::string::npos)
      << events[0];
  EXPECT_FALSE(std::filesystem::exists(log));
}

INSTANTIATE_TEST_SUITE_P(
    Values, RefusedMarks,
    ::testing::Values(
        BadMarkCase{"Tab", "BRINDLEIAP_OPERATOR", "A.\tJensen",
                    "the operator holds a control character"},
        BadMarkCase{"LineBreak", "BRINDLEIAP_WORK_ORDER", "WO-1\nWO-2",
                    "the work order holds a control character"},
        BadMarkCase{"Delete", "BRINDLEIAP_OPERATOR", "A\x7f", "holds a control character"},
        BadMarkCase{"C1Control", "BRINDLEIAP_OPERATOR", "A\xc2\x85", "holds a control character"},
        BadMarkCase{"Latin1", "BRINDLEIAP_OPERATOR", "J\xf6rg", "the operator is not UTF-8 text"},
        BadMarkCase{"TooLong", "BRINDLEIAP_WORK_ORDER", std::string(129, 'W'),
                    "the work order is longer than 128 bytes"}),
    testing::ParamName());

TEST_F(ProductionCli, BadDeviceItemIsRefused) {
  EXPECT_EQ(Run("download --all --simulate=devices=2,3:remove-at=1 " + kImage), 2);
  EXPECT_EQ(Run("station --simulate=devices=0 " + kImage), 2);
}

TEST_F(ProductionCli, ListGivesOneObjectPerInterface) {
  const int code = Run("list --json");
  // Without libudev's view of the machine there is nothing to list; what is listed parses.
  EXPECT_TRUE(code == 0 || code == 3) << code;
  for (const auto& event : Events()) {
    EXPECT_EQ(event.at("event"), "device");
    EXPECT_TRUE(event.contains("vid_pid"));
  }
}

}  // namespace
}  // namespace brindle
