#include "engine/download_job.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <string>
#include <system_error>

namespace brindle {

// Where block data comes from: the image file, streamed, or the configuration block.
class CDownloadJob::DataSource {
 public:
  explicit DataSource(std::ifstream file, std::uint64_t size)
      : file_(std::move(file)), remaining_(size), total_(size) {}
  explicit DataSource(std::span<const std::uint8_t> block)
      : block_(block), remaining_(block.size()), total_(block.size()) {}

  std::uint64_t remaining() const { return remaining_; }
  std::uint64_t total() const { return total_; }

  // Copies the next `count` bytes into `out`; answers how many were really there.
  std::size_t Take(std::span<std::uint8_t> out) {
    std::size_t got = out.size();
    if (file_.is_open()) {
      file_.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
      got = static_cast<std::size_t>(file_.gcount());
    } else {
      std::copy_n(block_.begin() + static_cast<std::ptrdiff_t>(offset_), out.size(), out.begin());
      offset_ += out.size();
    }
    remaining_ -= out.size();
    return got;
  }

 private:
  std::ifstream file_;
  std::span<const std::uint8_t> block_;
  std::size_t offset_ = 0;
  std::uint64_t remaining_;
  std::uint64_t total_;
};

namespace {

// Opens the image for reading; only regular files count (a directory opens on Linux).
std::optional<std::pair<std::ifstream, std::uint64_t>> OpenImage(
    const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  const std::uint64_t size = std::filesystem::file_size(path, error);
  if (error) return std::nullopt;
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) return std::nullopt;
  return std::make_pair(std::move(file), size);
}

}  // namespace

void CDownloadJob::Log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char line[256];
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  ctx_.log.Append(line);
}

bool CDownloadJob::Run() {
  auto image = OpenImage(ctx_.image_path);
  if (!image) {
    Log("ERROR: Cannot open this Runtime binary file!!\r\n");
    return false;
  }
  const auto file_size = static_cast<std::int64_t>(image->second);
  Log("\r\nRuntime file is loaded. File size: %lld bytes.\r\n", static_cast<long long>(file_size));

  const int radio_index = ctx_.image_choice.RadioIndex();
  std::optional<DataSource> source;
  if (radio_index == kRadioSoftwareConfig) {
    image->first.close();
    const auto built = ctx_.config_block.Build(ctx_.image_path);
    if (!built.opened) {
      Log("ERROR: Cannot open this text file!!\r\n");
      return false;
    }
    if (built.count != kConfigValueCount) {
      Log("The Length of SW Configuation in text file is wrong !!\r\n");
    }
    source.emplace(std::span<const std::uint8_t>(ctx_.config_block.Bytes()));
  } else {
    source.emplace(std::move(image->first), image->second);
  }

  ctx_.progress.SetRange(file_size);
  ctx_.progress.SetPosition(0);
  Log("Start Runtime Transferring...\r\n");

  // A device declaring a longer input report gets a buffer of its size; an unknown length
  // falls back to the protocol's own.
  const std::size_t declared = ctx_.link.InputReportLength().value_or(kStatusReportSize);
  status_.assign(std::max(declared, kStatusReportSize), 0);

  if (!Handshake()) return false;
  return SendBlocks(*source, file_size);
}

bool CDownloadJob::Handshake() {
  ImageType type = ImageType::BootLoader;
  for (int attempt = 1;; ++attempt) {
    // The operator may change the choice while the device is busy; only the announced
    // type follows it, the data source stays as chosen at the start.
    const int radio_index = ctx_.image_choice.RadioIndex();
    type = ImageTypeFromRadioIndex(radio_index, type);

    EncodeImageTypeCommand(report_, Command::SETIMGTYPE, type);
    if (!ctx_.link.SendOutputReport(report_)) {
      ctx_.trace.Trace("Failed at SETIMGTYPE.\n");
      Log("SETIMGETYPE FAIL\r\n");
      if (radio_index == kRadioBootLoader) Log("Or Boot loader is memory write protection\r\n");
      return false;
    }

    if (!ReadStatus(status_)) {
      // A failed read is retried at once; it uses up an attempt like a busy device does.
      Log("GETSTATUS FAIL\r\n");
      if (attempt >= kMaxHandshakeAttempts) return false;
      continue;
    }
    const DeviceStatus status = DecodeStatus(status_);
    Log("Chip Revision : %x\r\n", status.chip_revision);
    if (status.chip_revision == 0) {
      Log("\r\nChip Revision wrong!!\r\n");
      EncodeImageTypeCommand(report_, Command::ABORT, type);
      ctx_.link.SendOutputReport(report_);
      return false;
    }
    if (status.state == STATE_dfuIDLE) return true;

    const Command recover = status.state == STATE_dfuERROR ? Command::CLRSTATUS : Command::ABORT;
    EncodeImageTypeCommand(report_, recover, type);
    if (!ctx_.link.SendOutputReport(report_)) {
      ctx_.trace.Trace("The state of device cannot go back to STATE_dfuIDLE.\n");
      Log("STATE_dfuIDLE FAIL\r\n");
      return false;
    }
    ctx_.clock.Sleep(kRetryPause);
    if (attempt >= kMaxHandshakeAttempts) return false;
  }
}

bool CDownloadJob::SendBlocks(DataSource& source, std::int64_t file_size) {
  ctx_.trace.Trace("Start download file to device\n");
  std::array<std::uint8_t, kBlockDataSize> data{};
  std::uint16_t block_number = 0;
  std::uint64_t acknowledged = 0;
  for (;;) {
    const std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>(source.remaining(), kBlockDataSize));
    const std::size_t got = source.Take(std::span(data).first(count));
    if (got != count) {
      // Never promise bytes in the length field that are not in the report.
      Log("ERROR: Runtime binary file ended early, block number = %x, expected %zu bytes, "
          "read %zu\r\n",
          block_number, count, got);
      return false;
    }
    EncodeDnload(report_, block_number, std::span(data).first(count));
    if (!SendBlock(block_number, source.remaining())) return false;
    if (!AwaitAcknowledge(block_number)) return false;

    acknowledged += count;
    ++block_number;  // wraps after 0xFFFF, as the device counts
    if (source.remaining() == 0) {
      EncodeTerminator(report_, block_number);
      ctx_.link.SendOutputReport(report_);
      ctx_.progress.SetPosition(file_size);
      Log("--- Runtime firmware is transmitted successfully ---\r\n\r\n");
      return true;
    }
    // The bar spans the file size; a configuration block is scaled onto it.
    ctx_.progress.SetPosition(static_cast<std::int64_t>(static_cast<std::uint64_t>(file_size) *
                                                        acknowledged / source.total()));
  }
}

bool CDownloadJob::SendBlock(std::uint16_t block_number, std::uint64_t remaining_after) {
  for (int failures = 1; !ctx_.link.SendOutputReport(report_); ++failures) {
    Log("DNLOAD FAIL, block number = %x, left len : %llx\r\n", block_number,
        static_cast<unsigned long long>(remaining_after));
    ctx_.clock.Sleep(kRetryPause);
    if (failures == kMaxBlockSends) return false;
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
      Log("Get status fail, block number = %x\r\n", block_number);
      if (++failures == kMaxBlockStatusReadFailures) return false;
    } else {
      const DeviceStatus status = DecodeStatus(status_bytes);
      if (status.state == STATE_dfuDNLOAD_IDLE && status.next_block == expected) return true;
      if (status.state == STATE_dfuERROR) {
        Log("Download failed at GET_STATUS\r\n");
        return false;
      }
    }
    if (ctx_.clock.Now() >= deadline) {
      Log("ERROR: Block number = %x was not acknowledged within %lld seconds\r\n", block_number,
          static_cast<long long>(kAcknowledgeTimeout.count()));
      return false;
    }
  }
}

bool CDownloadJob::ReadStatus(std::span<std::uint8_t> buffer) {
  buffer[0] = kReportId;
  return ctx_.link.ReadInputReport(buffer);
}

}  // namespace brindle
