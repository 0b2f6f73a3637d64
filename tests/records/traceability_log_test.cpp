// The traceability log: whole records from concurrent writers, the paths it refuses, rotation;
// and the keys each form of a record carries.
#include "records/traceability_log.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/utf8_path.h"
#include "records/download_records.h"
#include "records/utf8_text.h"
#include "tests/common/param_name.h"
#include "tests/common/scratch_dir.h"

namespace brindle::records {
namespace {

using line::DeviceOutcome;
using line::ImageFacts;

class TempDir : public ::testing::Test {
 protected:
  ScratchDir scratch_;
  const std::filesystem::path dir_ = scratch_.path();
};

DownloadRecord Serial(const std::string& serial) {
  DownloadRecord record;
  record.serial = serial;
  return record;
}

// The serial of each line, or "torn" for a line that is no JSON.
std::vector<std::string> Serials(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> serials;
  for (std::string line; std::getline(in, line);) {
    const auto json = nlohmann::json::parse(line, nullptr, false);
    serials.push_back(json.is_discarded() ? "torn" : json.at("serial").get<std::string>());
  }
  return serials;
}

InventoryDevice Board(const std::string& serial, const std::string& port) {
  return {.node = "/dev/hidraw-" + serial,
          .serial = serial,
          .port = port,
          .syspath = "/sys/x",
          .vendor_id = 0x7A3E,
          .product_id = 0x5C21};
}

using TraceabilityLogFile = TempDir;

TEST_F(TraceabilityLogFile, ConcurrentProcessesNeverInterleaveRecords) {
  const std::string path = (dir_ / "line.log").string();
  constexpr int kWriters = 6;
  constexpr int kRecords = 60;
  // Records far larger than a pipe's atomic size: only one write() per record keeps them whole.
  const std::string padding(6000, 'p');
#ifdef _WIN32
  // Windows has no fork(): the writers are threads, each with an open of its own, which take
  // turns through the same file lock that separate processes take.
  std::vector<std::thread> writers;
  std::atomic<int> failures = 0;
  for (int writer = 0; writer < kWriters; ++writer) {
    writers.emplace_back([&, writer] {
      std::string error;
      auto log = TraceabilityLog::Open(path, {}, &error);
      failures += log ? 0 : 1;
      for (int i = 0; log && i < kRecords; ++i) {
        DownloadRecord record = Serial("W" + std::to_string(writer) + "-" + std::to_string(i));
        record.last_error = padding;
        std::string notice;
        failures += log->Append(record, &error, &notice) ? 0 : 1;
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(failures, 0);
#else
  std::vector<pid_t> children;
  for (int writer = 0; writer < kWriters; ++writer) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::string error;
      auto log = TraceabilityLog::Open(path, {}, &error);
      int failures = log ? 0 : 1;
      for (int i = 0; log && i < kRecords; ++i) {
        DownloadRecord record = Serial("W" + std::to_string(writer) + "-" + std::to_string(i));
        record.last_error = padding;
        std::string notice;
        failures += log->Append(record, &error, &notice) ? 0 : 1;
      }
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
#endif
  std::ifstream in(path, std::ios::binary);
  std::set<std::string> seen;
  std::string line;
  while (std::getline(in, line)) {
    const auto record = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(record.is_discarded()) << "a torn line: " << line.substr(0, 80);
    EXPECT_EQ(record.at("last_error"), padding);
    seen.insert(record.at("serial").get<std::string>());
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kWriters * kRecords));
}

TEST_F(TraceabilityLogFile, RefusesAnUnwritablePath) {
  std::string error;
  EXPECT_FALSE(TraceabilityLog::Open((dir_ / "no" / "such" / "dir.log").string(), {}, &error));
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

struct RefusedLogCase {
  std::string name;
  std::function<std::string(const std::filesystem::path& dir)> make;  // the --log path
  std::string says;
};

class RefusedLog : public TempDir, public ::testing::WithParamInterface<RefusedLogCase> {};

// None of these may keep records: they would hang, lose them, or damage the firmware file.
TEST_P(RefusedLog, IsRefusedAtOpen) {
  const auto image = dir_ / "image.bin";
  std::ofstream(image) << "firmware";
  const std::string path = GetParam().make(dir_);
  std::string error;
  EXPECT_FALSE(TraceabilityLog::Open(path, {image}, &error));
  EXPECT_NE(error.find(GetParam().says), std::string::npos) << error;
  // The firmware is untouched.
  std::ifstream in(image);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "firmware");
}

// What names the image without being its path: a link on POSIX, a hard link on Windows,
// where MinGW's library makes no symbolic link.
std::filesystem::path LinkToImage(const std::filesystem::path& dir, const std::string& name) {
#ifdef _WIN32
  std::filesystem::create_hard_link(dir / "image.bin", dir / name);
#else
  std::filesystem::create_symlink(dir / "image.bin", dir / name);
#endif
  return dir / name;
}

const RefusedLogCase kRefusedLogs[] = {
    {"Empty", [](const auto&) { return std::string(); }, "needs a file name"},
    {"TheImage", [](const auto& dir) { return (dir / "image.bin").string(); }, "is the image file"},
    {"ALinkToTheImage", [](const auto& dir) { return LinkToImage(dir, "link.log").string(); },
     "is the image file"},
#ifdef _WIN32
    {"Nul", [](const auto&) { return std::string("\\\\.\\NUL"); }, "not a regular file"},
#else
    // Windows has no FIFO in its file system.
    {"AFifo",
     [](const auto& dir) {
       mkfifo((dir / "fifo").c_str(), 0600);
       return (dir / "fifo").string();
     },
     "not a regular file"},
    {"DevNull", [](const auto&) { return std::string("/dev/null"); }, "not a regular file"},
#endif
    {"MissingFolder", [](const auto& dir) { return (dir / "no" / "such.log").string(); },
     "No such file"},
};

INSTANTIATE_TEST_SUITE_P(Paths, RefusedLog, ::testing::ValuesIn(kRefusedLogs),
                         testing::ParamName{});

TEST_F(TraceabilityLogFile, ATornLastLineGetsItsLineEndFirst) {
  const auto path = dir_ / "line.log";
  std::ofstream(path) << "{\"serial\":\"R1\"}\n{\"torn";
  std::string error;
  std::string notice;
  auto log = TraceabilityLog::Open(path.string(), {}, &error);
  ASSERT_TRUE(log) << error;
  ASSERT_TRUE(log->Append(Serial("R2"), &error, &notice)) << error;
  ASSERT_TRUE(log->Append(Serial("R3"), &error, &notice)) << error;
  EXPECT_EQ(Serials(path), (std::vector<std::string>{"R1", "torn", "R2", "R3"}));
}

#ifndef _WIN32
// (Windows removes a file that is open, and its folder, only once it is closed: the log keeps
// its records until then. Rotation by renaming is the same there: tested in the platform's
// tests.)
TEST_F(TraceabilityLogFile, FollowsThePathWhenTheFileIsRotatedOrRemoved) {
  const auto path = dir_ / "line.log";
  std::string error;
  std::string notice;
  auto log = TraceabilityLog::Open(path.string(), {}, &error);
  ASSERT_TRUE(log) << error;
  ASSERT_TRUE(log->Append(Serial("R1"), &error, &notice));
  std::filesystem::rename(path, dir_ / "line.log.1");
  ASSERT_TRUE(log->Append(Serial("R2"), &error, &notice)) << error;
  EXPECT_NE(notice.find("moved or removed"), std::string::npos) << notice;
  std::filesystem::remove(path);
  notice.clear();
  ASSERT_TRUE(log->Append(Serial("R3"), &error, &notice)) << error;
  EXPECT_EQ(notice, "") << "said once";
  EXPECT_EQ(Serials(dir_ / "line.log.1"), std::vector<std::string>{"R1"});
  EXPECT_EQ(Serials(path), std::vector<std::string>{"R3"});
}

TEST_F(TraceabilityLogFile, AFailedReopenLosesTheRecordAndSaysWhy) {
  const auto folder = dir_ / "logs";
  std::filesystem::create_directory(folder);
  const auto path = folder / "line.log";
  std::string error;
  std::string notice;
  auto log = TraceabilityLog::Open(path.string(), {}, &error);
  ASSERT_TRUE(log) << error;
  std::filesystem::remove_all(folder);
  EXPECT_FALSE(log->Append(Serial("R1"), &error, &notice));
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

#endif

#ifndef _WIN32
// (Windows has no limit of a process's file size to run into.)
// A write that fails (here: past the file size limit, in a child so that the limit stays
// there) is reported, not taken for a kept record.
TEST_F(TraceabilityLogFile, AFailedWriteIsReported) {
  const auto path = dir_ / "line.log";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{.rlim_cur = 10, .rlim_max = RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &limit);
    std::string error;
    std::string notice;
    auto log = TraceabilityLog::Open(path.string(), {}, &error);
    const bool failed = log && !log->Append(Serial(std::string(100, 'x')), &error, &notice);
    _exit(failed && error.find("line.log") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
#endif
TEST(TraceabilityRecord, CarriesWhatATraceNeedsUnderItsOwnKeys) {
  DeviceOutcome outcome;
  outcome.device = Board("S1", "1-2");
  outcome.seconds = 1.23456;
  outcome.download = {.kind = OutcomeKind::SendFailed,
                      .block = 2,
                      .chip_revision = 10,
                      .bytes_acknowledged = 2048,
                      .bytes_to_send = 5000,
                      .failing_line = "DNLOAD FAIL, block number = 2, left len : 400"};
  const ImageFacts image{.path = "/img.bin",
                         .size = 5000,
                         .sha256 = "ab12",
                         .type = "config",
                         .written_sha256 = "cd34"};
  const auto record = RecordJson(MakeDownloadRecord(outcome, image,
                                                    {.station = "bench-1",
                                                     .front_end = "brindleiap --station",
                                                     .operator_name = "A. Jensen",
                                                     .work_order = "WO-118"}),
                                 RecordForm::Logged);
  EXPECT_EQ(record.at("serial"), "S1");
  EXPECT_EQ(record.at("port"), "1-2");
  EXPECT_EQ(record.at("vid_pid"), "7A3E:5C21");
  EXPECT_EQ(record.at("chip_revision"), 10);
  EXPECT_EQ(record.at("result"), "fail");
  EXPECT_EQ(record.at("seconds"), 1.235);
  EXPECT_EQ(record.at("sha256"), "ab12");
  EXPECT_EQ(record.at("written_sha256"), "cd34");
  EXPECT_EQ(record.at("operator"), "A. Jensen");
  EXPECT_EQ(record.at("work_order"), "WO-118");
  EXPECT_EQ(record.at("image_size"), 5000);
  EXPECT_EQ(record.at("last_error"), outcome.download.failing_line);
  EXPECT_EQ(record.at("kind"), "send_failed");
  EXPECT_EQ(record.at("block"), 2);
  EXPECT_EQ(record.at("bytes"), 2048);
  const std::string time = record.at("time");
  EXPECT_EQ(time.size(), 24U) << time;
  EXPECT_EQ(time.back(), 'Z');
  EXPECT_FALSE(record.at("host").get<std::string>().empty());
  // The program that ran it, not always the command line.
  EXPECT_EQ(record.at("tool"), "brindleiap --station");
  EXPECT_FALSE(record.contains("station"));
}

// A log rotated away and replaced by a link to the image is checked again at the reopen: the
// firmware never receives a record.
TEST_F(TraceabilityLogFile, AReopenRefusesWhatTheOpenRefuses) {
  const auto image = dir_ / "image.bin";
  std::ofstream(image) << "firmware";
  const auto path = dir_ / "line.log";
  std::string error;
  std::string notice;
  auto log = TraceabilityLog::Open(path.string(), {image}, &error);
  ASSERT_TRUE(log) << error;
  std::filesystem::rename(path, dir_ / "line.log.1");
  LinkToImage(dir_, "line.log");
  EXPECT_FALSE(log->Append(Serial("R1"), &error, &notice));
  EXPECT_NE(error.find("is the image file"), std::string::npos) << error;
  std::ifstream in(image);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "firmware");
}

// Every form is made from one table: the same record reads back from the form it was kept in,
// and the log and the history's listing keep their own names for the same fields.
TEST(RecordForms, EachFormKeepsItsKeysAndReadsBack) {
  DeviceOutcome outcome;
  outcome.device = Board("S9", "1-4");
  outcome.download = {.kind = OutcomeKind::Passed,
                      .block = 7000,
                      .chip_revision = std::nullopt,
                      .bytes_acknowledged = 4096,
                      .bytes_to_send = 4096,
                      .failing_line = {}};
  const ImageFacts image{.path = "/fw.bin", .size = 4096, .sha256 = "cd34", .type = "kvm"};
  const DownloadRecord record =
      MakeDownloadRecord(outcome, image, {.station = "", .front_end = "brindleiap"});
  EXPECT_EQ(record.station, record.host) << "the host names an unnamed station";
  const auto stored = RecordJson(record, RecordForm::Stored);
  EXPECT_EQ(stored.at("image_sha256"), "cd34");
  EXPECT_TRUE(stored.at("chip_revision").is_null());
  EXPECT_EQ(stored.at("block"), 7000);
  DownloadRecord back = RecordOfJson(nlohmann::json::parse(stored.dump()), RecordForm::Stored);
  back.host = record.host;        // the stores keep the station, not the host
  back.seconds = record.seconds;  // nor the job's own time
  EXPECT_EQ(back, record);
  const auto shown = RecordJson(record, RecordForm::Shown);
  EXPECT_EQ(shown.at("sha256"), "cd34");
  EXPECT_EQ(shown.at("device"), "/dev/hidraw-S9");
  EXPECT_EQ(StoredColumnList().substr(0, 22), "record_id, started_at,");
  EXPECT_EQ(StoredColumnCount(), 24);
  // A record set aside by a version before the later fields reads back without them.
  auto older = nlohmann::json::parse(stored.dump());
  for (const char* key : {"image_path_hex", "written_sha256", "operator_name", "work_order"}) {
    ASSERT_TRUE(older.contains(key)) << key;
    older.erase(key);
  }
  EXPECT_EQ(RecordOfJson(older, RecordForm::Stored).image_path_hex, "");
  EXPECT_EQ(RecordOfJson(older, RecordForm::Stored).operator_name, "");
}

struct Utf8Case {
  std::string name;
  std::string text;
  std::string valid;
};

class TextOfRecords : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(TextOfRecords, IsValidUtf8WithEachStrayByteWrittenAsHex) {
  bool changed = false;
  EXPECT_EQ(ValidUtf8(GetParam().text, &changed), GetParam().valid);
  EXPECT_EQ(changed, GetParam().text != GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, TextOfRecords,
    ::testing::Values(Utf8Case{"Ascii", "fw-1.bin", "fw-1.bin"},
                      Utf8Case{"ABackslashStays", "C:\\fw\\x41", "C:\\fw\\x41"},
                      Utf8Case{"Utf8Stays", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                               "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
                      Utf8Case{"Latin1", "fw-caf\xe9.bin", "fw-caf\\xe9.bin"},
                      Utf8Case{"Overlong", "a\xc0\xaf", "a\\xc0\\xaf"},
                      Utf8Case{"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
                      Utf8Case{"AboveTheLastCodePoint", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
                      Utf8Case{"CutShort", "x\xe2\x82", "x\\xe2\\x82"},
                      Utf8Case{"Nul", std::string("a\0b", 3), "a\\x00b"}),
    testing::ParamName());

// A station named in Latin-1 and a board's serial that is not UTF-8: the record holds valid
// text.
TEST(RecordForms, TextThatIsNotUtf8IsMadeValid) {
  DeviceOutcome outcome;
  outcome.device = Board("S\xff", "1-4");
  const DownloadRecord record =
      MakeDownloadRecord(outcome, {.path = "/srv/fw.bin", .size = 1, .sha256 = "ab", .type = "kvm"},
                         {.station = "Z\xfcrich", .front_end = "brindleiap"});
  EXPECT_EQ(record.station, "Z\\xfcrich");
  EXPECT_EQ(record.serial, "S\\xff");
  EXPECT_EQ(record.image_path_hex, "");
}

// A name beyond ASCII is kept as its UTF-8 text on every system, whatever the code page.
TEST(RecordForms, AnImageNamedInUtf8IsKeptAsItIs) {
  const std::string name =
      "/srv/pr\xc3\xbc"
      "fung-\xe2\x82\xac.bin";
  const DownloadRecord record = MakeDownloadRecord(
      {}, {.path = platform::PathOfUtf8(name), .size = 1, .sha256 = "ab", .type = "kvm"}, {});
  EXPECT_EQ(record.image_path, name);
  EXPECT_EQ(record.image_path_hex, "");
}

#ifndef _WIN32
// An image whose name is not UTF-8 (names are bytes here): the record holds valid text, and
// the path's own bytes beside it, so that the file can be found again.
TEST(RecordForms, AnImageNameThatIsNotUtf8IsMadeValidAndKeptInHex) {
  const ImageFacts image{.path = "/srv/fw-caf\xe9.bin", .size = 1, .sha256 = "ab", .type = "kvm"};
  const DownloadRecord record = MakeDownloadRecord({}, image, {});
  EXPECT_EQ(record.image_path, "/srv/fw-caf\\xe9.bin");
  EXPECT_EQ(record.image_path_hex, HexOfBytes("/srv/fw-caf\xe9.bin"));
  EXPECT_EQ(record.image_path_hex.substr(record.image_path_hex.size() - 10), "e92e62696e");
  EXPECT_EQ(RecordJson(record, RecordForm::Logged).at("image_hex"), record.image_path_hex);
}
#endif

// One record per download, the same in the log and the history; a record the log cannot keep is
// lost, and the history still has it.
TEST_F(TraceabilityLogFile, TheLogAndTheHistoryGetTheSameRecord) {
  struct Collecting final : RecordKeeper {
    void Keep(DownloadRecord record) override { kept.push_back(std::move(record)); }
    std::vector<DownloadRecord> kept;
  } history;
  std::string error;
  auto log = TraceabilityLog::Open((dir_ / "line.log").string(), {}, &error);
  ASSERT_TRUE(log) << error;
  DownloadRecords records({.station = "s", .front_end = "brindleiap-cli"}, std::move(log),
                          &history);
  DeviceOutcome outcome;
  outcome.device = Board("S1", "1-1");
  const ImageFacts image{.path = "/fw.bin", .size = 1, .sha256 = "ab", .type = "kvm"};
  const auto answer = records.Record(outcome, image);
  EXPECT_FALSE(answer.lost) << answer.problem;
  ASSERT_EQ(history.kept.size(), 1U);
  std::ifstream in(dir_ / "line.log");
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(nlohmann::json::parse(line).at("record_id"), history.kept[0].record_id);
#ifndef _WIN32
  // (Windows removes the open log's folder only once the log is closed.)
  std::filesystem::remove_all(dir_);
  EXPECT_TRUE(records.Record(outcome, image).lost);
  EXPECT_EQ(history.kept.size(), 2U);
#endif
}

}  // namespace
}  // namespace brindle::records
