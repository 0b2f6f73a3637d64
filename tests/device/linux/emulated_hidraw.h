// Emulated hidraw interfaces for the real discovery and hidraw code: a umockdev test bed
// with sysfs entries, device nodes and an ioctl handler per node that plays the kernel's side.
#pragma once

#include <umockdev.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/device_connection.h"
#include "simulator/virtual_device.h"

namespace brindle::testing {

// What one node answers. Touched from umockdev's handler thread: use the accessors.
class EmulatedHidraw {
 public:
  struct Identity {
    std::uint16_t bus = 0x0003;
    std::uint16_t vendor = kDefaultVendorId;
    std::uint16_t product = kDefaultProductId;
    std::string name = "Brindle KVM";
    bool usb_parent = true;    // false: a uhid device, with no USB device above it
    std::string uniq{};        // the hid device's HID_UNIQ
    std::string usb_serial{};  // the USB device's serial attribute
    std::string port{};        // the USB device's sysfs name; empty: "1-<index + 1>"
    int interface_number = 0;
    bool interrupt_out = true;  // an interrupt OUT endpoint beside the interrupt IN one
  };

  explicit EmulatedHidraw(Identity identity);
  ~EmulatedHidraw();

  // Plays the device model behind HIDIOCSOUTPUT and HIDIOCGINPUT; without one they succeed
  // with an all-zero status.
  void SetModel(Scenario scenario);
  void SetDescriptor(std::vector<std::uint8_t> descriptor);
  // The ioctl with this number (_IOC_NR) fails with `error`, `times` times (-1: always).
  void FailIoctl(unsigned nr, int error, int times = -1);
  // HIDIOCGINPUT waits inside the handler until Release(); Entered() waits for it to arrive.
  void HoldInputReads();
  bool WaitUntilHeld();
  void Release();

  std::vector<std::vector<std::uint8_t>> output_reports() const;
  // How many hidraw ioctls the node was asked: every search that opens it asks its IDs.
  int ioctls() const;
  // The buffers HIDIOCGINPUT was called with, as the caller filled them.
  std::vector<std::vector<std::uint8_t>> input_requests() const;
  std::vector<std::uint8_t> received_image() const;
  bool completed() const;

  const Identity& identity() const { return identity_; }
  UMockdevIoctlBase* handler() const { return handler_; }

 private:
  static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
  bool Handle(UMockdevIoctlClient* client);

  Identity identity_;
  UMockdevIoctlBase* handler_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::uint8_t> descriptor_;
  std::optional<VirtualDeviceModel> model_;
  std::map<unsigned, std::pair<int, int>> failures_;  // nr -> errno, times left
  int ioctls_ = 0;
  bool hold_reads_ = false;
  bool held_ = false;
  std::vector<std::vector<std::uint8_t>> output_reports_;
  std::vector<std::vector<std::uint8_t>> input_requests_;
};

class HidrawTestbed {
 public:
  HidrawTestbed();
  ~HidrawTestbed();

  // Adds interface /dev/hidraw<index>, its hid parent (and a USB parent unless it is uhid),
  // and answers its ioctls with `device`, which must outlive the test bed.
  std::string Add(int index, EmulatedHidraw& device);
  // The node without an ioctl handler: every ioctl fails as on a non-hidraw file.
  std::string AddWithoutHandler(int index, const EmulatedHidraw::Identity& identity);

  void SendUevent(const std::string& syspath, const char* action);
  // Rewrites a sysfs attribute, as the kernel does while it fills a new device in.
  void SetAttribute(const std::string& syspath, const char* name, const std::string& value);
  std::string NodeFile(int index) const;  // the file that stands for /dev/hidraw<index>

 private:
  std::string AddRecords(int index, const EmulatedHidraw::Identity& identity);
  void AddEndpoint(const std::string& path, const char* direction, const char* type);

  UMockdevTestbed* testbed_;
};

}  // namespace brindle::testing
