/*
 * Emulates hidraw devices inside a umockdev test bed. The test bed turns an identity into sysfs
 * records and attaches the device's ioctl handler to the node; from then on a client's ioctls
 * arrive in `Handle`, which answers from the identity, the descriptor and an optional model.
 * Requests are recorded for the test to read. The handler and the test may run on different
 * threads, so one mutex guards the changing state, and one condition variable lets a test stop a
 * client in the middle of an input read.
 */
#include "tests/device/linux/emulated_hidraw.h"

#include <linux/hidraw.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "engine/report_descriptor_bytes.h"

namespace brindle::testing {

namespace {

// Request numbers of HIDIOCGINPUT and HIDIOCSOUTPUT. Their full request codes also contain the
// caller's buffer length, so `Handle` matches these two by number and takes the length from the
// code.
constexpr unsigned kNrGetInput = 0x0A;
constexpr unsigned kNrSetOutput = 0x0B;

// Client memory at the ioctl's argument, `length` bytes, copied here; freed with the client.
UMockdevIoctlData* Resolve(UMockdevIoctlClient* client, std::size_t length) {
  GError* error = nullptr;
  UMockdevIoctlData* data =
      umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, length, &error);
  // Null is passed on to `Handle`, which answers the client with EFAULT.
  if (!data) {
    std::fprintf(stderr, "cannot resolve ioctl data: %s\n", error ? error->message : "?");
    g_clear_error(&error);
  }
  return data;
}

}  // namespace

// The handler keeps a bare pointer to this object as its callback data, so the object must stay at
// its address until the destructor disconnects it.
EmulatedHidraw::EmulatedHidraw(Identity identity)
    : identity_(std::move(identity)),
      handler_(umockdev_ioctl_base_new()),
      descriptor_(kBrindleReportDescriptor.begin(), kBrindleReportDescriptor.end()) {
  g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(OnIoctl), this);
}

// The order matters: a read still held is let go first, then the callback is cut off from this
// object, and only then is the reference dropped. Disconnecting is needed because the handler
// lives on if anything else holds a reference to it.
EmulatedHidraw::~EmulatedHidraw() {
  Release();
  g_signal_handlers_disconnect_by_data(handler_, this);
  g_object_unref(handler_);
}

// Replaces any earlier model, so its progress starts afresh. Without a model, every report is
// accepted and input buffers go back as they came.
void EmulatedHidraw::SetModel(Scenario scenario) {
  std::lock_guard lock(mutex_);
  model_.emplace(scenario);
}

void EmulatedHidraw::SetDescriptor(std::vector<std::uint8_t> descriptor) {
  std::lock_guard lock(mutex_);
  descriptor_ = std::move(descriptor);
}

// Makes requests with number `nr` fail with `error`. With `times` 2, two requests fail and the
// third is handled normally; a negative count never runs out, and 0 turns the failure off.
void EmulatedHidraw::FailIoctl(unsigned nr, int error, int times) {
  std::lock_guard lock(mutex_);
  failures_[nr] = {error, times};
}

void EmulatedHidraw::HoldInputReads() {
  std::lock_guard lock(mutex_);
  hold_reads_ = true;
}

// Returns true once a client is stopped inside an input read, at once if one already is, and false
// if none comes within the bound.
bool EmulatedHidraw::WaitUntilHeld() {
  std::unique_lock lock(mutex_);
  // A bound against hanging the test, not a measure of speed.
  return changed_.wait_for(lock, std::chrono::seconds(20), [this] { return held_; });
}

void EmulatedHidraw::Release() {
  std::lock_guard lock(mutex_);
  hold_reads_ = false;
  changed_.notify_all();
}

int EmulatedHidraw::ioctls() const {
  std::lock_guard lock(mutex_);
  return ioctls_;
}

// Returns a copy, since the handler may append more as soon as the lock is gone. Reports that the
// model refused are included; those failed through `FailIoctl` are not.
std::vector<std::vector<std::uint8_t>> EmulatedHidraw::output_reports() const {
  std::lock_guard lock(mutex_);
  return output_reports_;
}

std::vector<std::vector<std::uint8_t>> EmulatedHidraw::input_requests() const {
  std::lock_guard lock(mutex_);
  return input_requests_;
}

std::vector<std::uint8_t> EmulatedHidraw::received_image() const {
  std::lock_guard lock(mutex_);
  return model_ ? model_->received_image() : std::vector<std::uint8_t>{};
}

bool EmulatedHidraw::completed() const {
  std::lock_guard lock(mutex_);
  return model_ && model_->completed();
}

gboolean EmulatedHidraw::OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  return static_cast<EmulatedHidraw*>(self)->Handle(client) ? TRUE : FALSE;
}

bool EmulatedHidraw::Handle(UMockdevIoctlClient* client) {
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  // Requests outside hidraw's 'H' group are left unhandled and do not count in `ioctls()`.
  if (_IOC_TYPE(request) != 'H') return false;
  const unsigned nr = _IOC_NR(request);
  const std::size_t size = _IOC_SIZE(request);

  std::unique_lock lock(mutex_);
  ++ioctls_;
  // Planned failures come before any other work, so a failed request is counted but neither
  // recorded nor shown to the model.
  if (auto failure = failures_.find(nr); failure != failures_.end()) {
    auto& [error, times] = failure->second;
    if (times != 0) {
      if (times > 0) --times;
      umockdev_ioctl_client_complete(client, -1, error);
      return true;
    }
  }

  UMockdevIoctlData* data = nullptr;
  long result = 0;
  if (request == HIDIOCGRAWINFO) {
    data = Resolve(client, sizeof(hidraw_devinfo));
    hidraw_devinfo info{};
    info.bustype = identity_.bus;
    // The kernel's struct has signed 16-bit IDs. The cast keeps the bits: product 0xC52B is stored
    // as -15061, and a reader must convert it back to unsigned.
    info.vendor = static_cast<__s16>(identity_.vendor);
    info.product = static_cast<__s16>(identity_.product);
    if (data) std::memcpy(data->data, &info, sizeof info);
  } else if (request == HIDIOCGRDESCSIZE) {
    data = Resolve(client, sizeof(int));
    const int length = static_cast<int>(descriptor_.size());
    if (data) std::memcpy(data->data, &length, sizeof length);
  } else if (request == HIDIOCGRDESC) {
    data = Resolve(client, sizeof(hidraw_report_descriptor));
    if (data) {
      auto* descriptor = reinterpret_cast<hidraw_report_descriptor*>(data->data);
      // The client states in `size` how many bytes it wants; a shorter descriptor limits the copy.
      const std::size_t length = std::min<std::size_t>(descriptor->size, descriptor_.size());
      std::memcpy(descriptor->value, descriptor_.data(), length);
    }
  } else if (nr == kNrSetOutput && size > 0) {
    data = Resolve(client, size);
    if (data) {
      // Recorded before the model judges it, so a test also sees refused reports.
      output_reports_.emplace_back(data->data, data->data + size);
      const bool ok = !model_ || model_->OnOutputReport(output_reports_.back());
      result = ok ? static_cast<long>(size) : -1;
    }
  } else if (nr == kNrGetInput && size > 0) {
    data = Resolve(client, size);
    if (data) {
      // The request is copied before the model gets the same buffer to work on.
      input_requests_.emplace_back(data->data, data->data + size);
      held_ = true;
      changed_.notify_all();
      // Waiting gives up the mutex, so the test can see `held_`, read the records and call
      // `Release`. When reads are not held, this returns without unlocking and no other thread
      // ever sees `held_` set.
      changed_.wait(lock, [this] { return !hold_reads_; });
      held_ = false;
      const bool ok = !model_ || model_->OnStatusRequest(std::span(data->data, size));
      // The result is the report's length, not the buffer's: a larger buffer still yields
      // `kStatusReportSize`.
      result = ok ? static_cast<long>(std::min<std::size_t>(size, kStatusReportSize)) : -1;
    }
  } else {
    return false;
  }
  if (!data) {
    umockdev_ioctl_client_complete(client, -1, EFAULT);
    return true;
  }
  // A refusal by the model leaves -1 in `result` and reaches the client as EPIPE; otherwise errno
  // is 0.
  umockdev_ioctl_client_complete(client, result, result < 0 ? EPIPE : 0);
  g_object_unref(data);
  return true;
}

HidrawTestbed::HidrawTestbed() : testbed_(umockdev_testbed_new()) {}

HidrawTestbed::~HidrawTestbed() {
  g_object_unref(testbed_);
}

// Builds the device's ancestors and node as umockdev text, parents before children, with a blank
// line ending each record. With no port given, index 0 becomes port `1-1`, and its interface 0
// becomes `1-1:1.0`. The index also ends the HID name, `.0001` here, which keeps devices with
// equal IDs apart.
std::string HidrawTestbed::AddRecords(int index, const EmulatedHidraw::Identity& identity) {
  char hid_name[64];
  std::snprintf(hid_name, sizeof hid_name, "%04X:%04X:%04X.%04X", identity.bus, identity.vendor,
                identity.product, index + 1);
  char hid_id[64];
  std::snprintf(hid_id, sizeof hid_id, "%04X:%08X:%08X", identity.bus, identity.vendor,
                identity.product);
  const std::string port = identity.port.empty() ? "1-" + std::to_string(index + 1) : identity.port;
  const std::string usb = "/devices/pci0000:00/0000:00:14.0/usb1/" + port;
  const std::string interface =
      usb + "/" + port + ":1." + std::to_string(identity.interface_number);
  // Without a USB parent the device sits under uhid, and no USB records or endpoints are made.
  const std::string hid = identity.usb_parent
                              ? interface + "/" + hid_name
                              : std::string("/devices/virtual/misc/uhid/") + hid_name;
  const std::string node = "hidraw" + std::to_string(index);
  const std::string syspath = hid + "/hidraw/" + node;

  std::string records;
  if (identity.usb_parent) {
    char ids[64];
    std::snprintf(ids, sizeof ids, "A: idVendor=%04x\nA: idProduct=%04x\n", identity.vendor,
                  identity.product);
    records += "P: " + usb + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n" + ids;
    if (!identity.usb_serial.empty()) records += "A: serial=" + identity.usb_serial + "\n";
    char number[32];
    std::snprintf(number, sizeof number, "A: bInterfaceNumber=%02x\n", identity.interface_number);
    records +=
        "\nP: " + interface + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n" + number + "\n";
  }
  records += "P: " + hid + "\nE: SUBSYSTEM=hid\nE: HID_ID=" + hid_id +
             "\nE: HID_NAME=" + identity.name + "\n";
  if (!identity.uniq.empty()) records += "E: HID_UNIQ=" + identity.uniq + "\n";
  records += "\n";
  records += "P: " + syspath + "\nN: " + node + "=00\nE: SUBSYSTEM=hidraw\nE: DEVNAME=/dev/" +
             node + "\nA: dev=247:" + std::to_string(index) + "\n\n";
  GError* error = nullptr;
  if (!umockdev_testbed_add_from_string(testbed_, records.c_str(), &error)) {
    // The message is copied before the error that owns it is freed.
    const std::string message = error ? error->message : "?";
    g_clear_error(&error);
    throw std::runtime_error("cannot add emulated device: " + message);
  }
  if (identity.usb_parent) {
    // Endpoints as the kernel shows them below the interface: ep_<address>/direction and
    // type. Written as plain folders: as devices, two interfaces' ep_81 would clash in umockdev.
    AddEndpoint(interface + "/ep_81", "in", "Interrupt");
    // The type of the out endpoint is the only trace `interrupt_out` leaves in sysfs.
    AddEndpoint(interface + "/ep_02", "out", identity.interrupt_out ? "Interrupt" : "Bulk");
  }
  return "/sys" + syspath;
}

// `path` starts below `/sys`; the files go into the test bed's root folder, not the real system.
void HidrawTestbed::AddEndpoint(const std::string& path, const char* direction, const char* type) {
  gchar* root = umockdev_testbed_get_root_dir(testbed_);
  const std::filesystem::path folder = std::string(root) + "/sys" + path;
  g_free(root);
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "direction") << direction << "\n";
  std::ofstream(folder / "type") << type << "\n";
}

// The records come first because they create the node to which the handler is then attached.
// Returns the syspath that `SendUevent` and `SetAttribute` take.
std::string HidrawTestbed::Add(int index, EmulatedHidraw& device) {
  const std::string syspath = AddRecords(index, device.identity());
  const std::string node = "/dev/hidraw" + std::to_string(index);
  GError* error = nullptr;
  if (!umockdev_testbed_attach_ioctl(testbed_, node.c_str(), device.handler(), &error)) {
    const std::string message = error ? error->message : "?";
    g_clear_error(&error);
    throw std::runtime_error("cannot attach ioctl handler: " + message);
  }
  return syspath;
}

std::string HidrawTestbed::AddWithoutHandler(int index, const EmulatedHidraw::Identity& identity) {
  return AddRecords(index, identity);
}

void HidrawTestbed::SendUevent(const std::string& syspath, const char* action) {
  umockdev_testbed_uevent(testbed_, syspath.c_str(), action);
}

void HidrawTestbed::SetAttribute(const std::string& syspath, const char* name,
                                 const std::string& value) {
  umockdev_testbed_set_attribute(testbed_, syspath.c_str(), name, value.c_str());
}

// The file behind `/dev/hidrawN` in the test bed's root folder, for tests that open or lock it
// directly.
std::string HidrawTestbed::NodeFile(int index) const {
  gchar* root = umockdev_testbed_get_root_dir(testbed_);
  std::string file = std::string(root) + "/dev/hidraw" + std::to_string(index);
  g_free(root);
  return file;
}

}  // namespace brindle::testing
