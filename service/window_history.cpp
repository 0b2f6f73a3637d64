/*
 * Writes a window's downloads into the history. Begin gives out a Download, whose Read hashes the
 * bytes as the job reads them; Finish hashes whatever the job left, then hands one finished record
 * to the shared recorder. The bytes must come in file order from the start, and Finish comes last,
 * once. A Download refers back to its WindowHistory and must not outlive it.
 */
#include "service/window_history.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "engine/image_choices.h"
#include "platform/readable_file.h"
#include "records/history_recorder.h"

namespace brindle::service {

namespace {

// Hashes what the job left unread (it stopped early), from where it stopped: every byte of
// the file is still read once. Answers the file's size then; -1 when it cannot be read.
std::int64_t ReadRest(const std::filesystem::path& image, std::uint64_t from,
                      brindle::line::Sha256Stream& digest) {
  int error = 0;
  auto file = brindle::platform::ReadableFile::Open(image, &error);
  // With 4096 of 10000 bytes already hashed, this adds the other 5904 and answers 10000. If the
  // job read the whole file, the first read finds nothing and the answer is `from`.
  if (!file || !file->Seek(from)) return -1;
  std::array<std::uint8_t, 65536> buffer{};
  std::uint64_t total = from;
  for (;;) {
    const std::ptrdiff_t n = file->Read(buffer);
    if (n <= 0) break;
    digest.Add(std::span(buffer).first(static_cast<std::size_t>(n)));
    total += static_cast<std::uint64_t>(n);
  }
  return static_cast<std::int64_t>(total);
}

}  // namespace

std::unique_ptr<records::RecordKeeper> WindowHistoryRecorder(
    std::function<void(const std::string&)> warn) {
  std::string error;
  const auto target =
      brindle::records::ResolveHistory({}, std::getenv("BRINDLEIAP_HISTORY"), &error);
  if (!target) {
    std::fprintf(stderr, "brindleiap: history: %s\n", error.c_str());
    return nullptr;
  }
  // A history that is switched off is no error, so unlike the refusal above it gives no message.
  if (!target->enabled) return nullptr;
  return std::make_unique<brindle::records::HistoryRecorder>(brindle::records::RecorderSettings{
      .target = *target, .warn = std::move(warn), .close_budget = std::chrono::milliseconds(100)});
}

std::shared_ptr<WindowHistory> WindowHistory::FromEnvironment() {
  // Captures nothing, so it stays valid however long the recorder keeps it.
  auto recorder = WindowHistoryRecorder([](const std::string& text) {
    std::fprintf(stderr, "brindleiap: history: %s\n", text.c_str());
  });
  if (!recorder) return nullptr;
  return std::make_shared<WindowHistory>(std::move(recorder));
}

std::shared_ptr<WindowHistory> WindowHistory::ForWindow(bool virtual_devices) {
  return virtual_devices ? nullptr : FromEnvironment();
}

WindowHistory::WindowHistory(std::unique_ptr<records::RecordKeeper> recorder)
    : recorder_(std::move(recorder)) {}

WindowHistory::~WindowHistory() = default;

std::unique_ptr<WindowHistory::Download> WindowHistory::Begin(std::filesystem::path image) {
  return std::make_unique<Download>(*this, std::move(image));
}

WindowHistory::Download::Download(WindowHistory& owner, std::filesystem::path image)
    : owner_(owner), image_(std::move(image)) {}

void WindowHistory::Download::Read(std::span<const std::uint8_t> bytes) {
  // The digest and the count must advance together: read_ is where ReadRest takes up the file, so
  // a difference would hash bytes twice or skip them.
  digest_.Add(bytes);
  read_ += bytes.size();
}

void WindowHistory::Download::Finish(const brindle::DownloadOutcome& outcome,
                                     const brindle::DeviceConnection* connection, int radio_index,
                                     std::uint32_t vendor_id, std::uint32_t product_id,
                                     std::span<const std::uint8_t> config_block) {
  // Without a connection the record has an empty node, serial number and port, but still the
  // vendor and product IDs the caller passed.
  const brindle::DevicePlace place = connection ? connection->Place() : brindle::DevicePlace{};
  brindle::line::DeviceOutcome done;
  done.device = {.node = connection ? connection->Description() : std::string(),
                 .serial = place.serial,
                 .port = place.port,
                 .syspath = {},
                 .vendor_id = static_cast<std::uint16_t>(vendor_id),
                 .product_id = static_cast<std::uint16_t>(product_id)};
  done.download = outcome;
  done.started = started_;
  done.ended = std::chrono::system_clock::now();
  done.seconds = std::chrono::duration<double>(done.ended - done.started).count();
  // Must come before the facts are built, since digest_.Finish() has to cover the rest of the file
  // too. With no path, or a file that cannot be opened, the answer is -1 and the record gets size
  // 0 and no digest, not the digest of a part.
  const std::int64_t size = image_.empty() ? -1 : ReadRest(image_, read_, digest_);
  const brindle::ImageChoice* choice = brindle::ImageChoiceOfIndex(radio_index);
  brindle::line::ImageFacts facts{.path = image_,
                                  .size = size < 0 ? 0 : static_cast<std::uintmax_t>(size),
                                  .sha256 = size < 0 ? std::string() : digest_.Finish(),
                                  .type = choice ? std::string(choice->cli_name) : std::string()};
  const bool configuration = choice != nullptr && choice->configuration;
  // For a binary the file's own digest serves as the written one too; an unknown choice is treated
  // the same way. For a configuration it is the digest of the block, set only when the job read
  // the whole text: after 300 of 1200 bytes read_ differs from the size, and the field is left
  // unset.
  if (!configuration) {
    facts.written_sha256 = facts.sha256;
  } else if (!config_block.empty() && size >= 0 && read_ == static_cast<std::uint64_t>(size)) {
    // The job builds the block once it has read the whole text, and sends only that.
    facts.written_sha256 = brindle::line::Sha256Hex(config_block);
  }
  owner_.recorder_->Keep(brindle::records::MakeDownloadRecord(
      done, facts, {.station = {}, .front_end = "brindleiap"}));
}

}  // namespace brindle::service
