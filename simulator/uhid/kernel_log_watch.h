// Watches the kernel log for the HID core's word that it dropped output reports of ours:
// uhid keeps at most 32 events per device and drops output reports beyond that, telling
// nobody but the kernel log ("Output queue is full"). The lock-step protocol never gets
// near that, so seeing it means something upstream changed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace brindle {

class KernelLogWatch {
 public:
  // Takes ownership of `fd`: /dev/kmsg, or in tests a SOCK_SEQPACKET end (one record a read).
  KernelLogWatch(int fd, std::string device_prefix);
  ~KernelLogWatch();
  KernelLogWatch(const KernelLogWatch&) = delete;
  KernelLogWatch& operator=(const KernelLogWatch&) = delete;

  // Opens the log past its current end, watching the HID device with these IDs.
  static std::unique_ptr<KernelLogWatch> Open(const std::string& path, std::uint16_t vendor_id,
                                              std::uint16_t product_id, std::string* error);

  int fd() const { return fd_; }

  // Reads the records that arrived since the last call; answers how many tell of a full
  // output queue of our device.
  int CountDrops();

 private:
  int fd_;
  std::string device_prefix_;  // the HID core's name of the device up to its sequence number
};

}  // namespace brindle
