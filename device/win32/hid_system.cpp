/*
 * Wraps the Windows calls that the HID code rests on: text conversion, error texts, listing
 * interfaces, finding a device's USB port, opening and querying it, and claiming it between
 * processes. A listing gives each interface's path and device node; the path is what opening and
 * claiming take, the node is where the search for the port starts. The handle from opening then
 * serves the queries for IDs, strings and report lengths. Those queries answer a failure with an
 * empty value, so callers can go on without it.
 */
#include "device/win32/hid_system.h"

// The HID headers need the types of <windows.h> first, and C linkage.
// clang-format off
#include <setupapi.h>
#include <cfgmgr32.h>
extern "C" {
#include <hidsdi.h>
#include <hidpi.h>
}
// clang-format on

#include <new>

namespace brindle {

// The first call only measures and the second fills. Lengths are passed explicitly, so no
// terminator is counted, and text that cannot be converted gives an empty string.
std::string Utf8Of(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), size,
                        nullptr, nullptr);
  }
  return utf8;
}

std::wstring WideOf(const std::string& text) {
  if (text.empty()) return {};
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0) {
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  }
  return wide;
}

std::string WindowsErrorText(DWORD error) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = length > 0 && buffer != nullptr ? std::wstring(buffer, length) : L"";
  if (buffer != nullptr) LocalFree(buffer);
  // System messages end in a line break, which would split the sentences they are put into.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
    text.pop_back();
  if (text.empty()) return "error " + std::to_string(error);
  return Utf8Of(text);
}

namespace {

struct DevInfoList {
  HDEVINFO set;
  ~DevInfoList() {
    if (set != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set);
  }
};

std::string InstanceIdOf(HDEVINFO set, SP_DEVINFO_DATA& device) {
  wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
  if (!SetupDiGetDeviceInstanceIdW(set, &device, id, MAX_DEVICE_ID_LEN + 1, nullptr)) return {};
  return Utf8Of(id);
}

std::string LocationOf(DEVINST devinst) {
  wchar_t location[256] = {};
  ULONG size = sizeof location;
  ULONG type = 0;
  if (CM_Get_DevNode_Registry_PropertyW(devinst, CM_DRP_LOCATION_INFORMATION, &type, location,
                                        &size, 0) != CR_SUCCESS ||
      type != REG_SZ) {
    return {};
  }
  return Utf8Of(location);
}

}  // namespace

std::vector<HidInterfaceEntry> ListHidInterfaces(HidListError* error) {
  *error = HidListError::None;
  GUID hid_guid;
  HidD_GetHidGuid(&hid_guid);
  const DevInfoList list{
      SetupDiGetClassDevsW(&hid_guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)};
  if (list.set == INVALID_HANDLE_VALUE) {
    *error = HidListError::ScanFailed;
    return {};
  }
  std::vector<HidInterfaceEntry> found;
  SP_DEVICE_INTERFACE_DATA listed{};
  listed.cbSize = sizeof listed;
  for (DWORD index = 0; SetupDiEnumDeviceInterfaces(list.set, nullptr, &hid_guid, index, &listed);
       ++index) {
    DWORD size = 0;
    // This call is expected to fail: it has no buffer and only reports the size needed.
    SetupDiGetDeviceInterfaceDetailW(list.set, &listed, nullptr, 0, &size, nullptr);
    // An interface removed since the list was made has no detail: it is simply not there.
    if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
    std::vector<std::uint8_t> buffer;
    try {
      buffer.resize(size);
    } catch (const std::bad_alloc&) {
      *error = HidListError::OutOfMemory;
      return {};
    }
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
    // The API wants the size of the fixed structure here; the full buffer size goes in as a
    // separate argument.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    if (!SetupDiGetDeviceInterfaceDetailW(list.set, &listed, detail, size, nullptr, &device)) {
      // Any other failure concerns this interface alone, so it is left out and the listing goes
      // on.
      if (GetLastError() != ERROR_NOT_ENOUGH_MEMORY) continue;
      *error = HidListError::OutOfMemory;
      return {};
    }
    HidInterfaceEntry entry;
    entry.path = Utf8Of(detail->DevicePath);
    entry.instance_id = InstanceIdOf(list.set, device);
    entry.devinst = device.DevInst;
    entry.ids = ParseInterfacePath(entry.path);
    found.push_back(std::move(entry));
  }
  // The enumeration ends by failing, and only this code means the end was reached; after another
  // one the partial list is discarded.
  if (GetLastError() != ERROR_NO_MORE_ITEMS) {
    *error = HidListError::ScanFailed;
    return {};
  }
  return found;
}

std::string PortOfDevice(DWORD devinst) {
  // The HID node, the USB interface of a composite device, the USB device: the port is written
  // on the last.
  DEVINST node = devinst;
  // Looks at the node itself and up to three ancestors, and stops at the first with a USB port in
  // its location.
  for (int level = 0; level < 4; ++level) {
    if (auto port = UsbPortOfLocation(LocationOf(node))) return *port;
    DEVINST parent = 0;
    if (CM_Get_Parent(&parent, node, 0) != CR_SUCCESS) break;
    node = parent;
  }
  return {};
}

HANDLE OpenHidInterface(const std::string& path, bool query_only) {
  const std::wstring wide = WideOf(path);
  // Without write sharing, the open fails with ERROR_SHARING_VIOLATION while another handle has
  // write access, and later writers are refused too. A query asks for no access, so it works
  // beside a holder.
  return CreateFileW(wide.c_str(), query_only ? 0 : GENERIC_READ | GENERIC_WRITE,
                     query_only ? FILE_SHARE_READ | FILE_SHARE_WRITE : FILE_SHARE_READ, nullptr,
                     OPEN_EXISTING, 0, nullptr);
}

HidFacts ReadHidFacts(HANDLE handle) {
  HidFacts facts;
  HIDD_ATTRIBUTES attributes{};
  attributes.Size = sizeof attributes;
  if (HidD_GetAttributes(handle, &attributes)) {
    facts.vendor = attributes.VendorID;
    facts.product = attributes.ProductID;
  }
  // The strings come as at most 126 wide characters and a terminator (USB's own limit).
  wchar_t text[128] = {};
  // The size leaves out the last element: 256 bytes less 2 is 254, so text[127] stays zero and
  // ends the string.
  if (HidD_GetSerialNumberString(handle, text, sizeof text - sizeof text[0]))
    facts.serial = Utf8Of(text);
  text[0] = L'\0';
  if (HidD_GetProductString(handle, text, sizeof text - sizeof text[0]))
    facts.product_name = Utf8Of(text);
  return facts;
}

std::optional<HidReportLengths> ReadReportLengths(HANDLE handle) {
  PHIDP_PREPARSED_DATA preparsed = nullptr;
  if (!HidD_GetPreparsedData(handle, &preparsed)) return std::nullopt;
  HIDP_CAPS caps{};
  const NTSTATUS status = HidP_GetCaps(preparsed, &caps);
  HidD_FreePreparsedData(preparsed);
  if (status != HIDP_STATUS_SUCCESS) return std::nullopt;
  return HidReportLengths{.input = caps.InputReportByteLength,
                          .output = caps.OutputReportByteLength};
}

std::optional<DeviceClaim> DeviceClaim::Take(const std::string& path, DWORD* error) {
  const std::wstring name = WideOf(DeviceLockName(path));
  // The named event serves as a lock: it exists as long as some process has a handle to it, so a
  // claim also ends with its process. If it already exists, CreateEventW still succeeds and only
  // the last error tells.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
  *error = GetLastError();
  if (event == nullptr) return std::nullopt;
  if (*error == ERROR_ALREADY_EXISTS) {
    // Keeping this handle would hold the name alive after the real owner has let go.
    CloseHandle(event);
    return std::nullopt;
  }
  *error = 0;
  return DeviceClaim(event);
}

}  // namespace brindle
