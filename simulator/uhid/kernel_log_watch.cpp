/*
 * Counts the kernel log records that report a full output queue for one kind of HID device. Open
 * places a non-blocking descriptor at the log's end and builds the name prefix to match; each
 * CountDrops call then drains what has arrived since, so no record is counted twice.
 */
#include "simulator/uhid/kernel_log_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace brindle {

KernelLogWatch::KernelLogWatch(int fd, std::string device_prefix)
    : fd_(fd), device_prefix_(std::move(device_prefix)) {}

KernelLogWatch::~KernelLogWatch() {
  if (fd_ >= 0) close(fd_);
}

std::unique_ptr<KernelLogWatch> KernelLogWatch::Open(const std::string& path,
                                                     std::uint16_t vendor_id,
                                                     std::uint16_t product_id, std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (error) *error = "cannot read " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  // Only what happens from now on is ours.
  lseek(fd, 0, SEEK_END);
  char prefix[32];
  // Bus 0003 is USB and the IDs are upper-case hex: vendor 0x1A2B with product 0x3C gives
  // "0003:1A2B:003C.", which fits whatever sequence number the kernel appends.
  std::snprintf(prefix, sizeof prefix, "0003:%04X:%04X.", vendor_id, product_id);
  return std::make_unique<KernelLogWatch>(fd, prefix);
}

int KernelLogWatch::CountDrops() {
  int drops = 0;
  char record[2048];
  for (;;) {
    const ssize_t got = read(fd_, record, sizeof record - 1);
    if (got < 0 && (errno == EINTR || errno == EPIPE)) continue;  // EPIPE: records overwritten
    // An empty log (EAGAIN), end of file and other errors all end the drain with the count so far.
    if (got <= 0) return drops;
    // "PRIORITY,SEQUENCE,TIME,FLAGS;MESSAGE\n" followed by key=value lines.
    const std::string_view text(record, static_cast<std::size_t>(got));
    const auto start = text.find(';');
    if (start == std::string_view::npos) continue;
    const std::string_view message = text.substr(start + 1, text.find('\n', start) - start - 1);
    if (message.find(device_prefix_) != std::string_view::npos &&
        message.find("Output queue is full") != std::string_view::npos) {
      ++drops;
    }
  }
}

}  // namespace brindle
