#include "engine/download_job.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/readable_file.h"

namespace brindle {

// Where block data comes from: the image file, streamed, or bytes in memory (a loaded image
// or the configuration block).
class CDownloadJob::DataSource {
 public:
  DataSource(platform::ReadableFile file, ImageReadSink* read_sink)
      : read_sink_(read_sink),
        file_(std::move(file)),
        remaining_(static_cast<std::uint64_t>(file_->opened().size)),
        total_(remaining_) {}
  DataSource(std::span<const std::uint8_t> bytes, bool configuration)
      : bytes_(bytes),
        configuration_(configuration),
        remaining_(bytes.size()),
        total_(bytes.size()) {}
  DataSource(const DataSource&) = delete;
  DataSource& operator=(const DataSource&) = delete;

  bool is_configuration() const { return configuration_; }
  std::uint64_t remaining() const { return remaining_; }
  std::uint64_t total() const { return total_; }

  // Copies the next `count` bytes into `out`; answers how many were really there.
  std::size_t Take(std::span<std::uint8_t> out) {
    const std::size_t got = file_ ? TakeFromFile(out) : TakeFromMemory(out);
    remaining_ -= out.size();
    return got;
  }

  // Whether the open file still has the size and modification time it had when opened. A
  // file rewritten in place while it is read would reach the device as a mix of both.
  bool Unchanged() const {
    if (!file_) return true;
    const auto now = file_->Now();
    return now && now->SameContent(file_->opened());
  }

 private:
  // Files are read in large pieces: one read() per 1 KiB block would cost more than the
  // rest of the block's host work together.
  static constexpr std::size_t kReadAhead = std::size_t{64} * 1024;

  std::size_t TakeFromFile(std::span<std::uint8_t> out) {
    std::size_t got = 0;
    while (got < out.size()) {
      if (buffered_ == consumed_ && !Refill()) break;
      const std::size_t n = std::min(out.size() - got, buffered_ - consumed_);
      std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_), n,
                  out.begin() + static_cast<std::ptrdiff_t>(got));
      consumed_ += n;
      got += n;
    }
    return got;
  }

  bool Refill() {
    buffer_.resize(kReadAhead);
    consumed_ = buffered_ = 0;
    const std::ptrdiff_t n = file_->Read(buffer_);
    if (n <= 0) return false;
    buffered_ = static_cast<std::size_t>(n);
    if (read_sink_ != nullptr) read_sink_->Read(std::span(buffer_).first(buffered_));
    return true;
  }

  std::size_t TakeFromMemory(std::span<std::uint8_t> out) {
    const std::size_t n = std::min(out.size(), bytes_.size() - offset_);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset_), n, out.begin());
    offset_ += n;
    return n;
  }

  ImageReadSink* read_sink_ = nullptr;
  std::optional<platform::ReadableFile> file_;
  std::vector<std::uint8_t> buffer_;
  std::size_t buffered_ = 0;
  std::size_t consumed_ = 0;
  std::span<const std::uint8_t> bytes_;
  bool configuration_ = false;
  std::size_t offset_ = 0;
  std::uint64_t remaining_;
  std::uint64_t total_;
};

std::string CDownloadJob::Log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char line[256];
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  ctx_.log.Append(line);
  return line;
}

bool CDownloadJob::Fail(OutcomeKind kind, std::string line) {
  outcome_.kind = kind;
  outcome_.failing_line = WithoutLineEnds(line);
  return false;
}

bool CDownloadJob::Run() {
  std::optional<DataSource> source;
  if (!Open(source)) return false;
  const auto file_size = static_cast<std::int64_t>(outcome_.bytes_to_send);
  outcome_.bytes_to_send = source->total();

  ctx_.progress.SetRange(file_size);
  ctx_.progress.SetPosition(0);
  ctx_.progress.Acknowledged(0, source->total());
  Log("Start Runtime Transferring...\r\n");

  // A device declaring a longer input report gets a buffer of its size; an unknown length
  // falls back to the protocol's own.
  const std::size_t declared = ctx_.link.InputReportLength().value_or(kStatusReportSize);
  status_.assign(std::max(declared, kStatusReportSize), 0);

  if (!Handshake(source->is_configuration())) return false;
  return SendBlocks(*source, file_size);
}

// Logs the opening lines and makes the data source; leaves the file's size (the bar's range)
// in bytes_to_send.
bool CDownloadJob::Open(std::optional<DataSource>& source) {
  const ImageBytes& loaded = ctx_.image.bytes();
  std::optional<platform::ReadableFile> file;
  if (!loaded) {
    int error = 0;
    file = platform::ReadableFile::Open(ctx_.image.path(), &error);
    if (!file)
      return Fail(OutcomeKind::CannotOpen,
                  Log("ERROR: Cannot open this Runtime binary file!!\r\n"));
  }
  const auto file_size = loaded ? static_cast<std::int64_t>(loaded->size()) : file->opened().size;
  outcome_.bytes_to_send = static_cast<std::uint64_t>(file_size);
  Log("\r\nRuntime file is loaded. File size: %lld bytes.\r\n", static_cast<long long>(file_size));

  if (ctx_.image_choice.RadioIndex() != kRadioSoftwareConfig) {
    if (loaded) {
      source.emplace(std::span<const std::uint8_t>(*loaded), false);
    } else {
      source.emplace(std::move(*file), ctx_.image_read);
    }
    return true;
  }
  file.reset();
  ConfigBlock::BuildResult built;
  if (loaded) {
    built = ctx_.config_block.BuildFromText(
        std::string_view(reinterpret_cast<const char*>(loaded->data()), loaded->size()));
  } else {
    built = ctx_.config_block.Build(ctx_.image.path(), ctx_.image_read);
  }
  if (!built.opened)
    return Fail(OutcomeKind::CannotOpen, Log("ERROR: Cannot open this text file!!\r\n"));
  if (built.count != kConfigValueCount) {
    Log("The Length of SW Configuation in text file is wrong !!\r\n");
  }
  source.emplace(std::span<const std::uint8_t>(ctx_.config_block.Bytes()), true);
  return true;
}

bool CDownloadJob::Handshake(bool sending_configuration) {
  ImageType type = ImageType::BootLoader;
  for (int attempt = 1;; ++attempt) {
    // The operator may change the choice while the device is busy. KVM and boot loader code
    // come from the same file, so only the announced type follows; the configuration block
    // is other data altogether, and announcing it for a binary (or the reverse) would have
    // the device take the wrong thing.
    const int radio_index = ctx_.image_choice.RadioIndex();
    type = ImageTypeFromRadioIndex(radio_index, type);
    if ((type == ImageType::SoftwareConfig) != sending_configuration) {
      return Fail(OutcomeKind::ImageTypeChanged,
                  Log("ERROR: Image type changed between binary and configuration during the "
                      "download!!\r\n"));
    }

    EncodeImageTypeCommand(report_, Command::SETIMGTYPE, type);
    if (!ctx_.link.SendOutputReport(report_)) {
      ctx_.trace.Trace("Failed at SETIMGTYPE.\n");
      std::string line = Log("SETIMGETYPE FAIL\r\n");
      if (radio_index == kRadioBootLoader) Log("Or Boot loader is memory write protection\r\n");
      return Fail(OutcomeKind::SendFailed, std::move(line));
    }

    if (!ReadStatus(status_)) {
      // A failed read is retried at once; it uses up an attempt like a busy device does.
      std::string line = Log("GETSTATUS FAIL\r\n");
      if (attempt >= kMaxHandshakeAttempts) return Fail(OutcomeKind::StatusReadFailed, line);
      continue;
    }
    const DeviceStatus status = DecodeStatus(status_);
    outcome_.chip_revision = status.chip_revision;
    Log("Chip Revision : %x\r\n", status.chip_revision);
    if (status.chip_revision == 0) {
      std::string line = Log("\r\nChip Revision wrong!!\r\n");
      EncodeImageTypeCommand(report_, Command::ABORT, type);
      ctx_.link.SendOutputReport(report_);
      return Fail(OutcomeKind::HandshakeRefused, std::move(line));
    }
    if (status.state == STATE_dfuIDLE) return true;

    const Command recover = status.state == STATE_dfuERROR ? Command::CLRSTATUS : Command::ABORT;
    EncodeImageTypeCommand(report_, recover, type);
    if (!ctx_.link.SendOutputReport(report_)) {
      ctx_.trace.Trace("The state of device cannot go back to STATE_dfuIDLE.\n");
      return Fail(OutcomeKind::SendFailed, Log("STATE_dfuIDLE FAIL\r\n"));
    }
    ctx_.clock.Sleep(kRetryPause);
    if (attempt >= kMaxHandshakeAttempts) return Fail(OutcomeKind::NeverReady);
  }
}

bool CDownloadJob::SendBlocks(DataSource& source, std::int64_t file_size) {
  ctx_.trace.Trace("Start download file to device\n");
  std::array<std::uint8_t, kBlockDataSize> data{};
  std::uint16_t block_number = 0;  // as the device counts it: it wraps after 0xFFFF
  std::uint64_t block_index = 0;   // as the records count it
  std::uint64_t acknowledged = 0;
  for (;;) {
    outcome_.block = block_index;
    const std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>(source.remaining(), kBlockDataSize));
    const std::size_t got = source.Take(std::span(data).first(count));
    if (got != count) {
      // Never promise bytes in the length field that are not in the report.
      return Fail(OutcomeKind::ImageChanged,
                  Log("ERROR: Runtime binary file ended early, block number = %x, expected %zu "
                      "bytes, read %zu\r\n",
                      block_number, count, got));
    }
    EncodeDnload(report_, block_number, std::span(data).first(count));
    if (!SendBlock(block_number, source.remaining())) return false;
    if (!AwaitAcknowledge(block_number)) return false;

    acknowledged += count;
    outcome_.bytes_acknowledged = acknowledged;
    ++block_number;
    ++block_index;
    if (source.remaining() == 0) {
      outcome_.block = block_index;
      if (!source.Unchanged()) {
        return Fail(OutcomeKind::ImageChanged,
                    Log("ERROR: Runtime binary file changed while it was sent!!\r\n"));
      }
      // A stop asked for until now wins; from here the device holds the whole image, and the
      // closing block's answer is not looked at (the device may restart at once).
      if (ctx_.stop_gate != nullptr && !ctx_.stop_gate->Finish()) {
        return Fail(OutcomeKind::Stopped);
      }
      EncodeTerminator(report_, block_number);
      ctx_.link.SendOutputReport(report_);
      ctx_.progress.SetPosition(file_size);
      ctx_.progress.Acknowledged(acknowledged, source.total());
      Log("--- Runtime firmware is transmitted successfully ---\r\n\r\n");
      outcome_.kind = OutcomeKind::Passed;
      return true;
    }
    // The bar spans the file size; a configuration block is scaled onto it.
    ctx_.progress.SetPosition(static_cast<std::int64_t>(static_cast<std::uint64_t>(file_size) *
                                                        acknowledged / source.total()));
    ctx_.progress.Acknowledged(acknowledged, source.total());
  }
}

bool CDownloadJob::SendBlock(std::uint16_t block_number, std::uint64_t remaining_after) {
  for (int failures = 1; !ctx_.link.SendOutputReport(report_); ++failures) {
    std::string line = Log("DNLOAD FAIL, block number = %x, left len : %llx\r\n", block_number,
                           static_cast<unsigned long long>(remaining_after));
    ctx_.clock.Sleep(kRetryPause);
    if (failures == kMaxBlockSends) return Fail(OutcomeKind::SendFailed, std::move(line));
  }
  return true;
}

bool CDownloadJob::AwaitAcknowledge(std::uint16_t block_number) {
  const auto expected = static_cast<std::uint16_t>(block_number + 1);
  const auto deadline = ctx_.clock.Now() + kAcknowledgeTimeout;
  int failures = 0;
  for (;;) {
    const auto status_bytes = std::span(status_).first(kStatusReportSize);
    if (!ReadStatus(status_bytes)) {
      std::string line = Log("Get status fail, block number = %x\r\n", block_number);
      if (++failures == kMaxBlockStatusReadFailures)
        return Fail(OutcomeKind::StatusReadFailed, std::move(line));
    } else {
      const DeviceStatus status = DecodeStatus(status_bytes);
      if (status.state == STATE_dfuDNLOAD_IDLE && status.next_block == expected) return true;
      if (status.state == STATE_dfuERROR) {
        return Fail(OutcomeKind::BlockNotAcknowledged, Log("Download failed at GET_STATUS\r\n"));
      }
    }
    if (ctx_.clock.Now() >= deadline) {
      return Fail(OutcomeKind::BlockNotAcknowledged,
                  Log("ERROR: Block number = %x was not acknowledged within %lld seconds\r\n",
                      block_number, static_cast<long long>(kAcknowledgeTimeout.count())));
    }
  }
}

bool CDownloadJob::ReadStatus(std::span<std::uint8_t> buffer) {
  buffer[0] = kReportId;
  return ctx_.link.ReadInputReport(buffer);
}

}  // namespace brindle
