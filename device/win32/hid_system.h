// What the HID class of Windows gives without holding a device: its interfaces through SetupAPI,
// each one's instance and location through CfgMgr32, and strings and lengths asked of an open
// handle. Text crosses this seam as UTF-8.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device/hid_interface_path.h"

namespace brindle {

// Sole owner of one handle; closes it once.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) noexcept
      : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~OwnedHandle() { reset(); }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.release()) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  HANDLE get() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != nullptr; }
  [[nodiscard]] HANDLE release() noexcept {
    HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }
  void reset(HANDLE handle = nullptr) noexcept {
    if (handle_ != nullptr) CloseHandle(handle_);
    handle_ = handle == INVALID_HANDLE_VALUE ? nullptr : handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

std::string Utf8Of(const std::wstring& text);
std::wstring WideOf(const std::string& text);

// The system's text for an error code ("Access is denied."), without the line end.
std::string WindowsErrorText(DWORD error);

struct HidInterfaceEntry {
  std::string path{};                   // the device interface path, as --device takes it
  std::string instance_id{};            // "HID\VID_7A3E&PID_5C21\7&1A2B&0&0000"
  DWORD devinst = 0;                    // the device node, for its location
  std::optional<InterfacePathIds> ids;  // from the path, known without opening it
};

enum class HidListError { None, OutOfMemory, ScanFailed };

// Every present HID interface, in SetupAPI's order. Empty, with `error` set, when SetupAPI
// cannot list them.
std::vector<HidInterfaceEntry> ListHidInterfaces(HidListError* error);

// The USB port the device node sits at ("Port_#0001.Hub_#0004"), from its own location or that
// of the USB device above it; empty when there is none (a virtual device).
std::string PortOfDevice(DWORD devinst);

// Opens an interface. With `query_only` the handle only asks (attributes, strings), which needs
// no access to the device and shares everything; otherwise it reads and writes and shares only
// reading, so that another writer is refused. INVALID_HANDLE_VALUE with GetLastError() set on
// failure.
HANDLE OpenHidInterface(const std::string& path, bool query_only);

struct HidFacts {
  std::optional<std::uint16_t> vendor;  // HidD_GetAttributes; nothing when it fails
  std::optional<std::uint16_t> product;
  std::string serial{};        // HidD_GetSerialNumberString, may be empty
  std::string product_name{};  // HidD_GetProductString, may be empty
};

HidFacts ReadHidFacts(HANDLE handle);

struct HidReportLengths {
  std::uint16_t input = 0;  // report ID byte included
  std::uint16_t output = 0;
};

// From HidD_GetPreparsedData and HidP_GetCaps; nothing when the device will not say.
std::optional<HidReportLengths> ReadReportLengths(HANDLE handle);

// A system-wide claim on one device between the tool's programs, held while it lives.
class DeviceClaim {
 public:
  // Nothing when another program holds the claim (or the system refuses the object).
  static std::optional<DeviceClaim> Take(const std::string& path, DWORD* error);
  DeviceClaim(DeviceClaim&&) noexcept = default;
  DeviceClaim& operator=(DeviceClaim&&) noexcept = default;
  // Lets other programs have the device.
  void Release() { handle_.reset(); }

 private:
  explicit DeviceClaim(HANDLE handle) : handle_(handle) {}
  OwnedHandle handle_;
};

}  // namespace brindle
