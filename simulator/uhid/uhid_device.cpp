/*
 * Drives one virtual HID device by exchanging uhid_event structures with the kernel over a
 * descriptor. Create registers the device, ReadEvent turns the next queued kernel event into a
 * UhidEvent, and the reply and input methods build zeroed events and hand them to Write. Event
 * data is not copied out: it points into the single buffer that ReadEvent reuses. The destructor
 * destroys a device still registered before it closes the descriptor.
 */
#include "simulator/uhid/uhid_device.h"

#include <fcntl.h>
#include <linux/uhid.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace brindle {

namespace {

std::string ErrnoText(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Cuts text that does not fit: a 128-byte field takes at most 127 bytes. No terminator is written,
// so the field must already be zeroed, as it is in a value-initialized event.
template <std::size_t N>
void CopyString(std::uint8_t (&field)[N], const std::string& text) {
  const std::size_t n = std::min(text.size(), N - 1);  // keep the terminating zero
  std::memcpy(field, text.data(), n);
}

}  // namespace

UhidDevice::UhidDevice(int fd) : fd_(fd), event_(std::make_unique<uhid_event>()) {}

UhidDevice::~UhidDevice() {
  if (created_) Destroy(nullptr);
  if (fd_ >= 0) close(fd_);
}

std::unique_ptr<UhidDevice> UhidDevice::Open(const std::string& path, std::string* error) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (error) *error = ErrnoText("cannot open " + path);
    return nullptr;
  }
  return std::make_unique<UhidDevice>(fd);
}

// Passes one whole event in a single write. An interrupted write is repeated from the start, but a
// short one counts as a failure, since the rest sent on its own would be taken for a new event.
bool UhidDevice::Write(const void* event, std::size_t size, std::string* error) {
  ssize_t written;
  do {
    written = write(fd_, event, size);
  } while (written < 0 && errno == EINTR);
  if (written < 0) {
    if (error) *error = ErrnoText("uhid write");
    return false;
  }
  if (static_cast<std::size_t>(written) != size) {
    if (error) *error = "uhid write: short write";
    return false;
  }
  return true;
}

bool UhidDevice::Create(const UhidDeviceInfo& info, std::string* error) {
  uhid_event event{};
  event.type = UHID_CREATE2;
  auto& req = event.u.create2;
  if (info.report_descriptor.size() > sizeof(req.rd_data)) {
    if (error) *error = "report descriptor too long";
    return false;
  }
  CopyString(req.name, info.name);
  CopyString(req.phys, "brindleiap-virtual-device");
  // CopyString would silently shorten a long serial, and two devices could then share a unique ID,
  // so one that leaves no room for the terminating zero is refused. Name and phys may be cut.
  if (info.serial.size() >= sizeof(req.uniq)) {
    if (error) *error = "serial number too long";
    return false;
  }
  CopyString(req.uniq, info.serial);
  req.rd_size = static_cast<__u16>(info.report_descriptor.size());
  req.bus = BUS_USB;
  req.vendor = info.vendor_id;
  req.product = info.product_id;
  req.version = info.version;
  std::copy(info.report_descriptor.begin(), info.report_descriptor.end(), req.rd_data);
  if (!Write(&event, sizeof(event), error)) return false;
  // Set only once the kernel has taken the request, so a failed Create leaves nothing for Destroy
  // or the destructor to undo.
  created_ = true;
  return true;
}

bool UhidDevice::Destroy(std::string* error) {
  if (!created_) return true;
  // Cleared before the write: after a failed Destroy, a second call and the destructor do nothing
  // more, and closing the descriptor is what removes the device.
  created_ = false;
  uhid_event event{};
  event.type = UHID_DESTROY;
  return Write(&event, sizeof(event), error);
}

bool UhidDevice::ReadEvent(UhidEvent& event, std::string* error) {
  event = UhidEvent{};
  // Clears the previous event, so that a read shorter than the structure leaves zeros rather than
  // old bytes behind it. Spans from the last event lose their contents here, even when no new
  // event is waiting.
  std::memset(event_.get(), 0, sizeof(uhid_event));
  ssize_t got;
  do {
    got = read(fd_, event_.get(), sizeof(uhid_event));
  } while (got < 0 && errno == EINTR);
  // Nothing queued is a success: the event was reset above, so its kind is still None and the
  // caller can stop draining.
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
  if (got < 0) {
    if (error) *error = ErrnoText("uhid read");
    return false;
  }
  if (static_cast<std::size_t>(got) < sizeof(event_->type)) {
    if (error) *error = "uhid read: short event";
    return false;
  }

  const uhid_event& raw = *event_;
  event.raw_type = raw.type;
  switch (raw.type) {
    case UHID_START:
      event.kind = UhidEvent::Kind::Start;
      break;
    case UHID_STOP:
      event.kind = UhidEvent::Kind::Stop;
      break;
    case UHID_OPEN:
      event.kind = UhidEvent::Kind::Open;
      break;
    case UHID_CLOSE:
      event.kind = UhidEvent::Kind::Close;
      break;
    case UHID_OUTPUT: {
      const auto& req = raw.u.output;
      event.kind = UhidEvent::Kind::Output;
      event.report_type = static_cast<UhidReportType>(req.rtype);
      // The size comes from the event, so it is limited to the array: a size of 5000 with a
      // 4096-byte array gives a span of 4096.
      event.data = std::span(req.data).first(std::min<std::size_t>(req.size, sizeof(req.data)));
      break;
    }
    case UHID_GET_REPORT: {
      const auto& req = raw.u.get_report;
      event.kind = UhidEvent::Kind::GetReport;
      event.request_id = req.id;
      event.report_number = req.rnum;
      event.report_type = static_cast<UhidReportType>(req.rtype);
      break;
    }
    case UHID_SET_REPORT: {
      const auto& req = raw.u.set_report;
      event.kind = UhidEvent::Kind::SetReport;
      event.request_id = req.id;
      event.report_number = req.rnum;
      event.report_type = static_cast<UhidReportType>(req.rtype);
      event.data = std::span(req.data).first(std::min<std::size_t>(req.size, sizeof(req.data)));
      break;
    }
    default:
      event.kind = UhidEvent::Kind::Other;
      break;
  }
  return true;
}

bool UhidDevice::ReplyGetReport(std::uint32_t request_id, std::uint16_t error_code,
                                std::span<const std::uint8_t> report, std::string* error) {
  uhid_event event{};
  event.type = UHID_GET_REPORT_REPLY;
  auto& reply = event.u.get_report_reply;
  if (report.size() > sizeof(reply.data)) {
    if (error) *error = "report too long";
    return false;
  }
  reply.id = request_id;
  reply.err = error_code;
  // With an error code the report is left out and the size stays 0, though its length has been
  // checked all the same.
  if (error_code == 0) {
    reply.size = static_cast<__u16>(report.size());
    std::copy(report.begin(), report.end(), reply.data);
  }
  return Write(&event, sizeof(event), error);
}

bool UhidDevice::SendInput(std::span<const std::uint8_t> report, std::string* error) {
  uhid_event event{};
  event.type = UHID_INPUT2;
  auto& input = event.u.input2;
  if (report.size() > sizeof(input.data)) {
    if (error) *error = "report too long";
    return false;
  }
  input.size = static_cast<__u16>(report.size());
  std::copy(report.begin(), report.end(), input.data);
  return Write(&event, sizeof(event), error);
}

bool UhidDevice::ReplySetReport(std::uint32_t request_id, std::uint16_t error_code,
                                std::string* error) {
  uhid_event event{};
  event.type = UHID_SET_REPORT_REPLY;
  event.u.set_report_reply.id = request_id;
  event.u.set_report_reply.err = error_code;
  return Write(&event, sizeof(event), error);
}

}  // namespace brindle
