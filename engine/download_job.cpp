#include "engine/download_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <optional>
#include <string>

namespace brindle {

// Where block data comes from: the image file, streamed, or the configuration block.
class CDownloadJob::DataSource {
 public:
  // Takes ownership of `fd`, open on the image; `opened` is what it looked like then.
  DataSource(int fd, const struct stat& opened)
      : fd_(fd),
        opened_(opened),
        remaining_(static_cast<std::uint64_t>(opened.st_size)),
        total_(remaining_) {}
  explicit DataSource(std::span<const std::uint8_t> block)
      : block_(block), remaining_(block.size()), total_(block.size()) {}
  ~DataSource() {
    if (fd_ >= 0) close(fd_);
  }
  DataSource(const DataSource&) = delete;
  DataSource& operator=(const DataSource&) = delete;

  bool is_configuration() const { return fd_ < 0; }
  std::uint64_t remaining() const { return remaining_; }
  std::uint64_t total() const { return total_; }

  // Copies the next `count` bytes into `out`; answers how many were really there.
  std::size_t Take(std::span<std::uint8_t> out) {
    std::size_t got = out.size();
    if (fd_ >= 0) {
      got = 0;
      while (got < out.size()) {
        const ssize_t n = read(fd_, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
    } else {
      std::copy_n(block_.begin() + static_cast<std::ptrdiff_t>(offset_), out.size(), out.begin());
      offset_ += out.size();
    }
    remaining_ -= out.size();
    return got;
  }

  // Whether the open file still has the size and modification time it had when opened. A
  // file rewritten in place while it is read would reach the device as a mix of both.
  bool Unchanged() const {
    if (fd_ < 0) return true;
    struct stat now {};
    if (fstat(fd_, &now) != 0) return false;
    return now.st_size == opened_.st_size && now.st_mtim.tv_sec == opened_.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == opened_.st_mtim.tv_nsec;
  }

 private:
  int fd_ = -1;
  struct stat opened_ {};
  std::span<const std::uint8_t> block_;
  std::size_t offset_ = 0;
  std::uint64_t remaining_;
  std::uint64_t total_;
};

namespace {

// An image opened for reading, with what it looked like at that moment.
struct OpenedImage {
  int fd = -1;
  struct stat info {};
};

// Opens the image for reading; only regular files count (a directory opens on Linux).
// Non-blocking, so that a FIFO is refused instead of waiting for a writer; for a regular
// file the flag changes nothing.
std::optional<OpenedImage> OpenImage(const std::filesystem::path& path) {
  OpenedImage image;
  image.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (image.fd < 0) return std::nullopt;
  if (fstat(image.fd, &image.info) != 0 || !S_ISREG(image.info.st_mode)) {
    close(image.fd);
    return std::nullopt;
  }
  return image;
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
  const auto file_size = static_cast<std::int64_t>(image->info.st_size);
  Log("\r\nRuntime file is loaded. File size: %lld bytes.\r\n", static_cast<long long>(file_size));

  const int radio_index = ctx_.image_choice.RadioIndex();
  std::optional<DataSource> source;
  if (radio_index == kRadioSoftwareConfig) {
    close(image->fd);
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
    source.emplace(image->fd, image->info);
  }

  ctx_.progress.SetRange(file_size);
  ctx_.progress.SetPosition(0);
  Log("Start Runtime Transferring...\r\n");

  // A device declaring a longer input report gets a buffer of its size; an unknown length
  // falls back to the protocol's own.
  const std::size_t declared = ctx_.link.InputReportLength().value_or(kStatusReportSize);
  status_.assign(std::max(declared, kStatusReportSize), 0);

  if (!Handshake(source->is_configuration())) return false;
  return SendBlocks(*source, file_size);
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
      Log("ERROR: Image type changed between binary and configuration during the download!!\r\n");
      return false;
    }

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
      if (!source.Unchanged()) {
        Log("ERROR: Runtime binary file changed while it was sent!!\r\n");
        return false;
      }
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
