// A HID device played through the kernel's uhid interface: creating and destroying it,
// reading the requests the HID core queues for it and answering them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct uhid_event;

namespace brindle {

struct UhidDeviceInfo {
  std::string name;
  std::string serial;  // the HID device's unique ID (HID_UNIQ); may be empty
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint32_t version = 0x0100;
  std::vector<std::uint8_t> report_descriptor;
};

// Report types as the kernel numbers them in uhid events.
enum class UhidReportType : std::uint8_t { Feature = 0, Output = 1, Input = 2 };

struct UhidEvent {
  enum class Kind { None, Start, Stop, Open, Close, Output, GetReport, SetReport, Other };
  Kind kind = Kind::None;
  std::uint32_t request_id = 0;    // GetReport, SetReport: echoed in the reply
  std::uint8_t report_number = 0;  // GetReport, SetReport
  UhidReportType report_type = UhidReportType::Output;
  std::span<const std::uint8_t> data;  // Output, SetReport; valid until the next read
  std::uint32_t raw_type = 0;          // the event's type number, for logging Other
};

class UhidDevice {
 public:
  // Takes ownership of `fd`: /dev/uhid, or in tests one end of a SOCK_SEQPACKET pair.
  explicit UhidDevice(int fd);
  ~UhidDevice();
  UhidDevice(const UhidDevice&) = delete;
  UhidDevice& operator=(const UhidDevice&) = delete;

  // Opens the node non-blocking; nothing, with `error` set, on failure.
  static std::unique_ptr<UhidDevice> Open(const std::string& path, std::string* error);

  bool Create(const UhidDeviceInfo& info, std::string* error);
  // Removes the device from the HID core; harmless when there is none.
  bool Destroy(std::string* error);
  bool created() const { return created_; }
  int fd() const { return fd_; }

  // The next queued event; kind None when none is waiting. False on a read error.
  bool ReadEvent(UhidEvent& event, std::string* error);

  // `error_code` 0 with the report (report ID in byte 0), or an errno value for the host.
  bool ReplyGetReport(std::uint32_t request_id, std::uint16_t error_code,
                      std::span<const std::uint8_t> report, std::string* error);
  bool ReplySetReport(std::uint32_t request_id, std::uint16_t error_code, std::string* error);
  // Sends `report` (report ID in byte 0) as an input report on interrupt IN.
  bool SendInput(std::span<const std::uint8_t> report, std::string* error);

 private:
  bool Write(const void* event, std::size_t size, std::string* error);

  int fd_;
  bool created_ = false;
  std::unique_ptr<uhid_event> event_;  // the last event read; spans point into it
};

}  // namespace brindle
