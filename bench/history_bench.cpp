// What the history costs: per record in the SQLite file (WAL, synchronous=NORMAL) and on a
// PostgreSQL server, and what a job's end and a program's close pay for it, also with the
// file locked by another process. Medians. Not a test: run it by hand (see the README).
//   history_bench [POSTGRESQL_URL]
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/utc_text.h"
#include "records/history_recorder.h"
#include "records/server_store.h"
#include "records/sqlite_store.h"

namespace {

using namespace brindle::records;
using Clock = std::chrono::steady_clock;

// Takes a copy because sorting reorders it. An even count yields the upper of the two middle
// values: 1, 2, 3, 4 gives 3. No values give 0.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

double MillisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Each call makes a new record ID, so samples with the same i, as in successive batches or rounds,
// are still separate records.
DownloadRecord Sample(int i) {
  DownloadRecord record;
  record.record_id = NewRecordId();
  record.started_at = brindle::platform::UtcText(std::chrono::system_clock::now());
  record.ended_at = record.started_at;
  record.station = "bench";
  record.front_end = "history_bench";
  record.tool_version = "bench";
  record.device_node = "/dev/hidraw0";
  record.serial = "B" + std::to_string(i);
  record.port = "1-2.3";
  record.vid_pid = "7A3E:5C21";
  record.image_path = "/srv/fw/kvm.bin";
  // The sizes agree with a finished job: the bytes acknowledged equal the image size, and 65536
  // bytes over 64 blocks is 1024 a block.
  record.image_size = 65536;
  record.image_type = "kvm";
  record.image_sha256 = std::string(64, 'a');
  record.chip_revision = 1;
  record.result = "pass";
  record.outcome_kind = "passed";
  record.block = 64;
  record.bytes_acknowledged = 65536;
  return record;
}

// Names the file system for the printed result, since write times depend on it: tmpfs lives in
// memory, while ext4 usually has a disk beneath. A failed statfs only changes the label to
// "unknown".
std::string FileSystemOf(const std::filesystem::path& folder) {
  struct statfs info {};
  if (statfs(folder.c_str(), &info) != 0) return "unknown";
  // The cast makes the comparison unsigned, because a value such as 0x9123683E would be negative
  // in a signed 32-bit f_type.
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53:
      return "ext4";
    case 0x01021994:
      return "tmpfs";
    case 0x58465342:
      return "xfs";
    case 0x9123683E:
      return "btrfs";
    case 0x794C7630:
      return "overlayfs";
    default:
      return "f_type 0x" + std::to_string(info.f_type);
  }
}

constexpr int kRecords = 300;
// Ten batches of 50 make 500 records, next to the 300 written singly.
constexpr int kBatch = 50;
constexpr int kBatches = 10;

struct PerRecord {
  double alone = 0;       // ms, written one at a time
  double in_batches = 0;  // ms, written kBatch at a time
};

// Medians of kRecords single writes and of kBatches batches.
template <typename Write>
PerRecord TimePerRecord(Write write) {
  std::vector<double> one;
  for (int i = 0; i < kRecords; ++i) {
    const auto start = Clock::now();
    write(std::vector<DownloadRecord>{Sample(i)});
    one.push_back(MillisSince(start));
  }
  std::vector<double> batched;
  for (int round = 0; round < kBatches; ++round) {
    std::vector<DownloadRecord> batch;
    for (int i = 0; i < kBatch; ++i) batch.push_back(Sample(i));
    // The batch is filled before the clock starts, so only the write is timed. Its time is shared
    // out over the records: a 25 ms batch counts as 0.5 ms each, and the median is then taken over
    // the batches.
    const auto start = Clock::now();
    write(batch);
    batched.push_back(MillisSince(start) / kBatch);
  }
  return {.alone = Median(one), .in_batches = Median(batched)};
}

void SqlitePerRecord(const std::filesystem::path& folder) {
  std::string error;
  std::string warning;
  const std::string path = (folder / "bench.sqlite3").string();
  // The store is opened once, outside the timed writes, so the figures leave out the cost of
  // opening. A failure here ends only this part, and main goes on with the others.
  auto store = SqliteStore::Open(path, nullptr, &error, &warning);
  if (!store) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return;
  }
  const PerRecord figures = TimePerRecord([&](const std::vector<DownloadRecord>& records) {
    store->InsertAll(records, false, &error);
  });
  std::printf(
      "SQLite (WAL, synchronous=NORMAL, %s): %.3f ms per record alone, %.3f ms per "
      "record in batches of %d (medians of %d and %d)\n",
      FileSystemOf(folder).c_str(), figures.alone, figures.in_batches, kBatch, kRecords, kBatches);
}

void PostgresPerRecord(const std::string& url) {
  std::string error;
  const ServerClient* client = ServerClientModule(&error);
  // Without a client module no connection is tried, and the error from loading it is the one
  // printed. A server that is not null therefore implies a client that is not null, which the
  // Describe call below relies on.
  auto server = client != nullptr ? ConnectServer(url, nullptr, &error) : nullptr;
  if (!server) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return;
  }
  const PerRecord figures = TimePerRecord([&](const std::vector<DownloadRecord>& records) {
    // A new list for each write, so refusals from earlier writes do not pile up in it.
    std::vector<ServerStore::Refusal> refused;
    server->Send(records, &refused, &error);
  });
  std::printf(
      "PostgreSQL (%s): %.3f ms per record alone, %.3f ms per record in batches of %d "
      "(medians of %d and %d)\n",
      client->Describe(url).c_str(), figures.alone, figures.in_batches, kBatch, kRecords, kBatches);
}

// What the job's thread pays to hand a record over, and what the close waits, with the file
// free and with another process holding its write lock.
void JobEndAndClose(const std::filesystem::path& folder, bool locked) {
  const std::string path = (folder / "job.sqlite3").string();
  {
    std::string e, w;
    // The returned store is dropped at the end of this statement, so this opening is over before
    // the lock below is taken. The second call from main finds the file of the first.
    SqliteStore::Open(path, nullptr, &e, &w);
  }
  sqlite3* holder = nullptr;
  if (locked) {
    sqlite3_open(path.c_str(), &holder);
    // A second connection plays the other process, as SQLite keeps its locks apart by connection.
    // In WAL mode EXCLUSIVE takes the write lock but still lets readers in. It is held through all
    // 20 rounds, until the ROLLBACK.
    sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
  }
  std::vector<double> hand_over;
  std::vector<double> close;
  // Counts warnings, not records; only whether there were any matters for the printed line.
  int lost = 0;
  // Each round has its own recorder: 20 rounds of 10 records give the 200 hand-over times and 20
  // close times.
  for (int round = 0; round < 20; ++round) {
    auto recorder = std::make_unique<HistoryRecorder>(
        RecorderSettings{.target = {.enabled = true, .local_path = path, .server_url = {}},
                         .warn = [&lost](const std::string&) { ++lost; },
                         .close_budget = std::chrono::milliseconds(100)});
    for (int i = 0; i < 10; ++i) {
      const auto start = Clock::now();
      recorder->Keep(Sample(i));
      hand_over.push_back(MillisSince(start));
    }
    const auto start = Clock::now();
    // Destroying the recorder is the close being measured, so whatever its destructor waits for
    // shows here; compare the figure with the close_budget of 100 ms.
    recorder.reset();
    close.push_back(MillisSince(start));
  }
  // The holder exists only in the locked case. Its transaction changed nothing, so the rollback
  // just releases the lock.
  if (holder != nullptr) {
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
  }
  std::printf(
      "job's end with the file %s: %.4f ms to hand a record over (median of 200); close "
      "%.1f ms (median of 20)%s\n",
      locked ? "locked by another process" : "free", Median(hand_over), Median(close),
      lost > 0 ? "; the records were set aside for the next start" : "");
}

}  // namespace

int main(int argc, char** argv) {
  std::string pattern = (std::filesystem::temp_directory_path() / "history-bench-XXXXXX").string();
  // An optional second argument names the folder to measure in, for a file system other than that
  // of the temporary directory. An empty one is ignored.
  if (argc > 2 && argv[2][0] != '\0') pattern = std::string(argv[2]) + "/history-bench-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so the string must be modifiable and holds the
  // real path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const std::filesystem::path folder = pattern;
  SqlitePerRecord(folder);
  // An empty first argument skips PostgreSQL while still allowing a folder to be given second.
  if (argc > 1 && argv[1][0] != '\0') PostgresPerRecord(argv[1]);
  JobEndAndClose(folder, false);
  JobEndAndClose(folder, true);
  std::filesystem::remove_all(folder);
  return 0;
}
