// The history from the command line: which downloads record where, a damaged or unwritable
// history that leaves the download alone, refused URLs, and `history` reading it back.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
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

// Every file in `folder` and its bytes: what a read must leave as it found it.
std::map<std::string, std::string> FolderBytes(const std::filesystem::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    files[entry.path().filename().string()] = ReadWhole(entry.path());
  return files;
}

// Before, the read moved the damaged file aside, started an empty one and answered an empty
// table with exit 0; the next read then showed nothing.
TEST_F(HistoryCli, ReadingADamagedFileLeavesItAndFails) {
  const std::string file =
      dir_.Write("h.sqlite3", std::string("SQLite format 3\0", 16) + std::string(4080, '\x5a'))
          .string();
  const auto before = FolderBytes(dir_.path());
  for (int read = 0; read < 2; ++read) {
    const Outcome run = RunCli("history --history " + file);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_NE(run.err.find(file + ": "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("not a database"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(FolderBytes(dir_.path()), before);
}

// A history that a reader finds in some state other than a writer's closed file. Before, a
// reader that could write the file took in what waited through the writer, which migrated
// the file, wrote a schema into an empty one, and moved a damaged one aside for an empty
// history answered with exit 0.
struct ReadStateCase {
  std::string name;
  // Makes the state in `dir` for the history `file`.
  std::function<void(const std::string& file, const std::filesystem::path& dir)> make;
  int exit_code;
  std::size_t records;  // listed by `history --json`
  std::string says;     // part of standard error; empty: nothing
};

class ReadState : public HistoryCli, public ::testing::WithParamInterface<ReadStateCase> {};

TEST_P(ReadState, IsAnsweredAndLeftAsItWas) {
  GetParam().make(File(), dir_.path());
  const auto before = FolderBytes(dir_.path());
  for (const std::string form : {"--json", "--summary"}) {
    const Outcome run = RunCli("history " + form + " --history " + File());
    EXPECT_EQ(run.exit_code, GetParam().exit_code) << form << ": " << run.err;
    if (form == "--json") {
      EXPECT_EQ(JsonLines(run.out).size(), GetParam().records) << run.out;
    }
    if (GetParam().says.empty()) {
      EXPECT_EQ(run.err, "") << form;
    } else {
      EXPECT_NE(run.err.find(GetParam().says), std::string::npos) << form << ": " << run.err;
    }
  }
  // Any reader of a WAL file makes SQLite's shared-memory index and an empty log beside it;
  // neither holds a record. The file itself, and what waits beside it, are as they were.
  auto after = FolderBytes(dir_.path());
  for (const char* beside : {"h.sqlite3-shm", "h.sqlite3-wal"}) {
    if (!before.contains(beside) && after.contains(beside) &&
        (std::string(beside).ends_with("-shm") || after[beside].empty())) {
      after.erase(beside);
    }
  }
  EXPECT_TRUE(after == before) << "the folder changed";
}

void Downloads(const std::string& file, int devices) {
  ASSERT_EQ(RunCli("download --all --simulate=devices=" + std::to_string(devices) + " --history " +
                       file + " " + kImage,
                   ">/dev/null")
                .exit_code,
            0);
}

void Sql(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// A download whose record the file cannot take before the close (another program holds its
// write lock): the record is set aside beside the file.
void DownloadSetAside(const std::string& file) {
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const Outcome run = RunCli("download --simulate --history " + file + " " + kImage, ">/dev/null");
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_NE(run.err.find(".pending-"), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Files, ReadState,
    ::testing::Values(ReadStateCase{"FirstPageDamaged",
                                    [](const std::string& file, const std::filesystem::path&) {
                                      Downloads(file, 3);
                                      // The header stays; what follows it on the first page is
                                      // gone.
                                      std::fstream bytes(
                                          file, std::ios::in | std::ios::out | std::ios::binary);
                                      bytes.seekp(100);
                                      bytes << std::string(3000, '\x5a');
                                    },
                                    1, 0, "malformed"},
                      ReadStateCase{
                          "AnOlderSchema",
                          [](const std::string& file, const std::filesystem::path&) {
                            Downloads(file, 2);
                            Sql(file,
                                "CREATE INDEX downloads_attempt ON downloads(serial, image_sha256,"
                                " started_at, record_id); DROP INDEX downloads_board;"
                                " PRAGMA user_version = 6;");
                          },
                          0, 2, ""},
                      ReadStateCase{"AnEmptyFile",
                                    [](const std::string& file, const std::filesystem::path&) {
                                      std::ofstream{file};
                                    },
                                    0, 0, "no history in"},
                      ReadStateCase{"RecordsSetAsideBesideIt",
                                    [](const std::string& file, const std::filesystem::path&) {
                                      Downloads(file, 2);
                                      DownloadSetAside(file);
                                    },
                                    0, 3, "1 record(s) set aside beside"},
                      ReadStateCase{"OnlyRecordsSetAside",
                                    [](const std::string& file, const std::filesystem::path&) {
                                      Downloads(file, 1);
                                      DownloadSetAside(file);
                                      for (const char* part : {"", "-wal", "-shm"}) {
                                        std::filesystem::remove(file + part);
                                      }
                                    },
                                    0, 1, "1 record(s) set aside beside"}),
    testing::ParamName());

// Under a sanitizer, its options for a program run as another user, with any suppressions file
// copied to `folder`, which that user can reach: the checkout may be in a folder only its owner
// enters, and a sanitizer that cannot read its suppressions ends the program.
std::string ReachableSanitizerOptions(const ScratchDir& folder) {
  std::string assignments;
  for (const char* name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    const char* value = getenv(name);
    if (value == nullptr) continue;
    std::string options = value;
    const std::string key = "suppressions=";
    if (const auto at = options.find(key); at != std::string::npos) {
      const auto end = options.find(':', at);
      const std::string file = options.substr(at + key.size(), end - at - key.size());
      const auto copy = folder / (std::string(name) + ".supp");
      std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing);
      options.replace(at + key.size(), file.size(), copy.string());
    }
    assignments += std::string(name) + "='" + options + "' ";
  }
  return assignments.empty() ? "" : "env " + assignments;
}

struct ReadOnlyCase {
  std::string name;
  bool writer_open;  // a writer keeps the file open: its -wal and -shm files are there
};

class ReadingWithoutWriteAccess : public HistoryCli,
                                  public ::testing::WithParamInterface<ReadOnlyCase> {};

// Another user's history (the file 0644 in a 0755 folder): before, the read failed with
// "attempt to write a readonly database".
TEST_P(ReadingWithoutWriteAccess, AnotherUserReadsTheRecords) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to read as another user";
  std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
  ASSERT_EQ(
      RunCli("download --all --simulate=devices=2 --history " + File() + " " + kImage, ">/dev/null")
          .exit_code,
      0);
  sqlite3* writer = nullptr;
  if (GetParam().writer_open) {
    ASSERT_EQ(sqlite3_open(File().c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer, "SELECT count(*) FROM downloads", nullptr, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_TRUE(std::filesystem::exists(File() + "-shm"));
  } else {
    // The last connection to close, as a writer, takes the WAL files away.
    ASSERT_EQ(sqlite3_open(File().c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer, "SELECT count(*) FROM downloads", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(writer);
    writer = nullptr;
    ASSERT_FALSE(std::filesystem::exists(File() + "-wal"));
  }
  const auto before = FolderBytes(dir_.path());
  // A copy the other user can reach wherever the checkout is (a home folder of mode 0700).
  ScratchDir programs;
  std::filesystem::permissions(programs.path(), std::filesystem::perms(0755));
  const auto program = programs / "brindleiap-cli";
  std::filesystem::copy_file(BRINDLEIAP_CLI, program);
  const Outcome run = RunProgram(program.string(), "history --json --history " + File(), "",
                                 "runuser -u nobody -- " + ReachableSanitizerOptions(programs));
  sqlite3_close(writer);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(JsonLines(run.out).size(), 2u) << run.out;
  // Records a loaded machine set aside at the close are in the answer all the same, and said.
  bool set_aside = false;
  for (const auto& [name, bytes] : before)
    set_aside = set_aside || name.find(".pending-") != std::string::npos;
  EXPECT_EQ(run.err.empty(), !set_aside) << run.err;
  if (!GetParam().writer_open) {
    EXPECT_EQ(FolderBytes(dir_.path()), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, ReadingWithoutWriteAccess,
                         ::testing::Values(ReadOnlyCase{"no_writer", false},
                                           ReadOnlyCase{"writer_open", true}),
                         testing::ParamName());

// A folder mounted read-only over itself; undone when the test ends.
class ReadOnlyMount {
 public:
  explicit ReadOnlyMount(const std::filesystem::path& folder) : folder_(folder) {
    const std::string at = "'" + folder.string() + "'";
    mounted_ = std::system(("mount --bind " + at + " " + at + " 2>/dev/null").c_str()) == 0;
    read_only_ =
        mounted_ && std::system(("mount -o remount,bind,ro " + at + " 2>/dev/null").c_str()) == 0;
  }
  ~ReadOnlyMount() {
    if (mounted_) std::system(("umount '" + folder_.string() + "'").c_str());
  }
  ReadOnlyMount(const ReadOnlyMount&) = delete;
  ReadOnlyMount& operator=(const ReadOnlyMount&) = delete;
  bool read_only() const { return read_only_; }

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
  bool read_only_ = false;
};

TEST_F(HistoryCli, AHistoryOnAReadOnlyMountIsRead) {
  ASSERT_EQ(
      RunCli("download --simulate --history " + File() + " " + kImage, ">/dev/null").exit_code, 0);
  ASSERT_EQ(RunCli("history --history " + File(), ">/dev/null").exit_code, 0);
  const ReadOnlyMount mount(dir_.path());
  if (!mount.read_only()) GTEST_SKIP() << "cannot mount here (needs root)";
  const Outcome run = RunCli("history --json --history " + File());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(JsonLines(run.out).size(), 1u) << run.out;
  EXPECT_EQ(run.err, "");
}

TEST_F(HistoryCli, AnEmptyFileIsANewHistory) {
  const std::string file = dir_.Write("new.sqlite3", "").string();
  const Outcome run = RunCli("download --simulate --history " + file + " " + kImage);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(RunCli("history --history " + file).exit_code, 0);
  EXPECT_GT(std::filesystem::file_size(file), 0u);
}

// Every form of server string: before, the key=value form and an upper-case scheme were taken
// for file names, and folders named after them, password and all, were made.
TEST_F(HistoryCli, APasswordInTheUrlIsRefusedWithoutRepeatingIt) {
  for (const std::string& args : std::vector<std::string>{
           "download --simulate --history postgresql://line:s3cret@db.example/f " + kImage,
           "history --history postgresql://db.example/f?password=s3cret",
           "download --simulate --history 'host=/sock dbname=c2 password=s3cret' " + kImage,
           "history --history 'host=/sock dbname=c2 password=s3cret'",
           "download --simulate --history POSTGRESQL://line:s3cret@db.example/f " + kImage}) {
    const Outcome run = RunCli(args, "", "cd '" + dir_.path().string() + "' && ");
    EXPECT_EQ(run.exit_code, 2) << args;
    EXPECT_NE(run.err.find("~/.pgpass"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("s3cret"), std::string::npos) << run.err;
  }
  EXPECT_FALSE(std::filesystem::exists(DefaultFile()));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

// A server that takes the connection and never answers: before, the read waited for it twice
// and failed.
TEST_F(HistoryCli, AnUnreachableServerIsAnsweredFromTheLocalCopy) {
  ASSERT_EQ(RunCli("download --all --simulate=devices=2 --history " + DefaultFile() + " " + kImage,
                   ">/dev/null")
                .exit_code,
            0);
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (dir_ / ".s.PGSQL.5432").string();
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  const std::string url =
      "postgresql:///factory?host=" + dir_.path().string() + "&port=5432&connect_timeout=3";
  const auto start = std::chrono::steady_clock::now();
  const Outcome run = RunCli("history --json --history '" + url + "'");
  const auto took = std::chrono::steady_clock::now() - start;
  close(listener);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(JsonLines(run.out).size(), 2u) << run.out;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_NE(run.err.find("cannot reach"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(DefaultFile()), std::string::npos) << run.err;
  // One wait of the connect timeout (3 s), not two: the count of attempts, not a speed.
  EXPECT_LT(took, std::chrono::seconds(5));
}

// An installed command line (a copy in bin/ of a folder of its own) whose PostgreSQL client
// module is missing or broken: a download goes on, its record waits in the local file, and
// the warning names the module's file and why it was not loaded; `history` answers from the
// local copy.
struct ModuleFaultCase {
  std::string name;
  std::string module;  // what lies where the module belongs; empty: nothing
  std::string reason;
};

class HistoryCliModule : public HistoryCli, public ::testing::WithParamInterface<ModuleFaultCase> {
 protected:
  // The copy, run as RunCli runs the built one.
  Outcome RunInstalled(const std::string& args) {
    const auto program = dir_ / "bin/brindleiap-cli";
    std::filesystem::create_directories(program.parent_path());
    std::filesystem::copy_file(BRINDLEIAP_CLI, program,
                               std::filesystem::copy_options::overwrite_existing);
    const auto err = dir_ / "stderr";
    Outcome outcome;
    const int status =
        std::system((program.string() + " " + args + " >/dev/null 2>" + err.string()).c_str());
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.err = ReadWhole(err);
    return outcome;
  }
};

TEST_P(HistoryCliModule, AMissingOrBrokenModuleIsNamedAndTheRecordWaits) {
  const ModuleFaultCase& row = GetParam();
  const auto module = std::filesystem::weakly_canonical(
      dir_ / "bin" / BRINDLEIAP_MODULE_DIR_FROM_PROGRAMS / "brindleiap-postgres.so");
  if (!row.module.empty()) {
    std::filesystem::create_directories(module.parent_path());
    std::filesystem::copy_file(row.module, module);
  }
  const std::string url = "'postgresql:///factory?host=" + dir_.path().string() + "&port=1'";
  const std::string told = "the PostgreSQL client " + module.string() + " cannot be loaded: ";

  const Outcome run = RunInstalled("download --simulate --history " + url + " " + kImage);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find(told), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(row.reason), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("records wait in " + DefaultFile()), std::string::npos) << run.err;

  // As for a server that cannot be reached: the local copy answers, and the warning says why.
  const Outcome read = RunInstalled("history --history " + url);
  EXPECT_EQ(read.exit_code, 0) << read.err;
  EXPECT_NE(read.err.find(told), std::string::npos) << read.err;
  EXPECT_NE(read.err.find("the answer comes from the local copy " + DefaultFile()),
            std::string::npos)
      << read.err;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HistoryCliModule,
    ::testing::Values(ModuleFaultCase{"Missing", "", "No such file or directory"},
                      ModuleFaultCase{"NotAModule", BRINDLEIAP_SAMPLES "/firmware.bin",
                                      "invalid ELF header"}),
    testing::ParamName());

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

TEST_F(HistoryCli, CsvQuotesAsRfc4180AndDisarmsFormulas) {
  RunCli(
      "download --all --simulate=devices=2,2:busy=99 --station-name '=HYPERLINK(\"x\"),1' "
      "--history " +
          File() + " " + kImage,
      ">/dev/null");
  const Outcome csv = RunCli("history --csv --history " + File());
  ASSERT_EQ(csv.exit_code, 0) << csv.err;
  const std::string json_out = RunCli("history --json --history " + File()).out;
  ASSERT_EQ(JsonLines(json_out).size(), 2u);
  // The --json fields in their order.
  const auto first = nlohmann::ordered_json::parse(json_out.substr(0, json_out.find('\n')));
  std::string header;
  for (const auto& [key, value] : first.items()) header += (header.empty() ? "" : ",") + key;
  std::istringstream lines(csv.out);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line, header + "\r");
  ASSERT_TRUE(std::getline(lines, line));
  // The station's quotes doubled, the cell quoted for its comma, and ' before its '='.
  const std::string start =
      first["record_id"].get<std::string>() + "," + first["started_at"].get<std::string>() + "," +
      first["ended_at"].get<std::string>() + ",\"'=HYPERLINK(\"\"x\"\"),1\",brindleiap-cli,";
  EXPECT_EQ(line.substr(0, start.size()), start) << line;
  EXPECT_EQ(std::count(csv.out.begin(), csv.out.end(), '\n'), 3) << csv.out;
  EXPECT_EQ(RunCli("history --csv --json --history " + File()).exit_code, 2);
}

// A station's copy is pruned of what the server has; records never meant for a server stay.
TEST_F(HistoryCli, PruneSentLeavesWhatNoServerHas) {
  ASSERT_EQ(
      RunCli("download --simulate --history " + File() + " " + kImage, ">/dev/null").exit_code, 0);
  const Outcome pruned = RunCli("history --prune-sent --older-than 0 --history " + File());
  EXPECT_EQ(pruned.exit_code, 0) << pruned.err;
  EXPECT_NE(pruned.out.find("removed 0 record(s) the server has"), std::string::npos) << pruned.out;
  const Outcome shown = RunCli("history --json --history " + File());
  EXPECT_EQ(JsonLines(shown.out).size(), 1u) << shown.err;
}

struct PruneRefusalCase {
  std::string name;
  std::string args;
  std::string said;
};

class PruneRefusals : public HistoryCli, public ::testing::WithParamInterface<PruneRefusalCase> {};

TEST_P(PruneRefusals, AreExitTwoAndTouchNothing) {
  const Outcome run = RunCli("history " + GetParam().args + " --history " + File());
  EXPECT_EQ(run.exit_code, 2) << run.err;
  EXPECT_NE(run.err.find(GetParam().said), std::string::npos) << run.err;
  EXPECT_FALSE(std::filesystem::exists(File()));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PruneRefusals,
    ::testing::Values(PruneRefusalCase{"WithoutAnAge", "--prune-sent", "--older-than"},
                      PruneRefusalCase{"AnAgeAlone", "--older-than 30", "--prune-sent"},
                      PruneRefusalCase{"ANegativeAge", "--prune-sent --older-than -1", "-1"},
                      PruneRefusalCase{"NotANumber", "--prune-sent --older-than week", "week"},
                      PruneRefusalCase{"WithAFilter", "--prune-sent --older-than 9 --serial X",
                                       "--serial"}),
    testing::ParamName());

TEST_F(HistoryCli, RefusedFiltersAreExitTwo) {
  for (const std::string args :
       {"history --since yesterday", "history --until 2026-13-01", "history --sha256 xyz",
        "history --result maybe", "history --since 2026-02-31", "history --since 2026-00-10",
        "history --until 2026-12-15T08:00+99:00", "history --since 0000-01-01", "history --limit 0",
        "history --limit -3", "history --limit x", "history --limit 1.5",
        "history --limit 9999999999", "history --summary --limit 3", "history --summary --latest",
        "history --summary --rework"}) {
    const Outcome run = RunCli(args);
    EXPECT_EQ(run.exit_code, 2) << args << run.err;
  }
}

}  // namespace
}  // namespace brindle
