/*
 * Turns a finished download into one history record. The recorder is built from an environment
 * setting, and no WindowHistory exists when that yields none. Each Download hashes the image bytes
 * passed to Read, then Finish hashes the remainder from disk, so that the digest covers the file
 * even after a job that stopped early.
 */
#include "ui/window_history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "engine/image_choices.h"
#include "history/history_recorder.h"

namespace {

// Hashes what the job left unread (it stopped early), from where it stopped: every byte of
// the file is still read once. Answers the file's size then; -1 when it cannot be read.
std::int64_t ReadRest(const std::filesystem::path& image, std::uint64_t from,
                      brindle::line::Sha256Stream& digest) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here; the S_ISREG test below
  // then turns such a path away.
  const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat info {};
  std::int64_t size = -1;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
      lseek(fd, static_cast<off_t>(from), SEEK_SET) >= 0) {
    std::array<std::uint8_t, 65536> buffer{};
    // Counting starts at the offset, so the result is the whole file's size: with 4096 bytes
    // already hashed and 5904 left, it is 10000.
    std::uint64_t total = from;
    for (;;) {
      const ssize_t n = read(fd, buffer.data(), buffer.size());
      // A signal may interrupt a read before any data arrives; the same read is simply tried
      // again.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      digest.Add(std::span(buffer).first(static_cast<std::size_t>(n)));
      total += static_cast<std::uint64_t>(n);
    }
    size = static_cast<std::int64_t>(total);
  }
  close(fd);
  return size;
}

}  // namespace

std::unique_ptr<brindle::history::HistoryRecorder> WindowHistoryRecorder(
    std::string front_end, std::function<void(const std::string&)> warn) {
  std::string error;
  const auto target =
      brindle::history::ResolveHistory({}, std::getenv("BRINDLEIAP_HISTORY"), &error);
  // A setting that cannot be resolved is reported on stderr, while a disabled history gives null
  // silently; callers see the same null for both.
  if (!target) {
    std::fprintf(stderr, "brindleiap: history: %s\n", error.c_str());
    return nullptr;
  }
  if (!target->enabled) return nullptr;
  return std::make_unique<brindle::history::HistoryRecorder>(brindle::history::RecorderSettings{
      .target = *target,
      .origin = {.station = brindle::history::LocalHostName(), .front_end = std::move(front_end)},
      .warn = std::move(warn),
      .close_budget = std::chrono::milliseconds(100)});
}

std::shared_ptr<WindowHistory> WindowHistory::FromEnvironment() {
  auto recorder = WindowHistoryRecorder("brindleiap", [](const std::string& text) {
    std::fprintf(stderr, "brindleiap: history: %s\n", text.c_str());
  });
  if (!recorder) return nullptr;
  return std::make_shared<WindowHistory>(std::move(recorder));
}

WindowHistory::WindowHistory(std::unique_ptr<brindle::history::HistoryRecorder> recorder)
    : recorder_(std::move(recorder)) {}

WindowHistory::~WindowHistory() = default;

std::unique_ptr<WindowHistory::Download> WindowHistory::Begin(std::filesystem::path image) {
  return std::make_unique<Download>(*this, std::move(image));
}

// Keeps a reference to the owner, whose recorder Finish uses, so the WindowHistory must outlive
// the Download.
WindowHistory::Download::Download(WindowHistory& owner, std::filesystem::path image)
    : owner_(owner), image_(std::move(image)) {}

void WindowHistory::Download::Read(std::span<const std::uint8_t> bytes) {
  digest_.Add(bytes);
  // Doubles as the file offset where ReadRest resumes, so the chunks must arrive in order from the
  // file's start, without gaps or repeats.
  read_ += bytes.size();
}

void WindowHistory::Download::Finish(const brindle::DownloadOutcome& outcome,
                                     const std::string& device, int radio_index,
                                     std::uint32_t vendor_id, std::uint32_t product_id) {
  brindle::line::DeviceOutcome done;
  // The IDs keep their low 16 bits: 0x12345 is recorded as 0x2345.
  done.device = {.node = device,
                 .serial = {},
                 .port = {},
                 .syspath = {},
                 .vendor_id = static_cast<std::uint16_t>(vendor_id),
                 .product_id = static_cast<std::uint16_t>(product_id)};
  done.download = outcome;
  done.started = started_;
  done.ended = std::chrono::system_clock::now();
  done.seconds = std::chrono::duration<double>(done.ended - done.started).count();
  // Must come before digest_.Finish() below, since it still adds bytes to the digest.
  const std::int64_t size = image_.empty() ? -1 : ReadRest(image_, read_, digest_);
  const brindle::ImageChoice* choice = brindle::ImageChoiceOfIndex(radio_index);
  // An unreadable image is recorded with size 0 and no digest; an empty but readable file also has
  // size 0, yet carries a digest.
  owner_.recorder_->Record(done, {.path = image_,
                                  .size = size < 0 ? 0 : static_cast<std::uintmax_t>(size),
                                  .sha256 = size < 0 ? std::string() : digest_.Finish(),
                                  .type = choice ? std::string(choice->cli_name) : std::string()});
}
