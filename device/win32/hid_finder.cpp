/*
 * Searches the present HID interfaces for one with the wanted IDs that no other program holds, and
 * hands it over as an open connection. Each candidate passes from cheap checks to costly ones: the
 * IDs in its path, the user's selection, a claim against sibling programs, the real open, and the
 * IDs the device itself reports. Claim and open failures are collected rather than logged at once,
 * because a later interface may still succeed. Only when the list is exhausted are they written
 * out, together with a line explaining a selection that led to nothing usable.
 */
#include "device/win32/hid_finder.h"

#include <cstdio>
#include <exception>
#include <vector>

#include "device/win32/hid_connection.h"
#include "device/win32/hid_system.h"
#include "engine/hex_id.h"
#include "engine/text_format.h"

namespace brindle {

namespace {

void WriteToStderr(DiagnosticKind, std::string_view text) {
  // A string_view need not end in a null character, so the length is passed along.
  std::fprintf(stderr, "brindleiap: %.*s\n", static_cast<int>(text.size()), text.data());
}

// Vendor 0x12 and product 0xAB give "0012:00AB".
std::string IdsOrUnknown(const std::optional<InterfacePathIds>& ids) {
  return ids ? FormatText("%04X:%04X", ids->vendor, ids->product) : "unknown IDs";
}

// How the user narrowed the search, for the messages: "serial number X, port Port_#0001...".
std::string SelectionText(const HidFinderOptions& options) {
  std::string text;
  const auto add = [&text](const std::string& part) { text += text.empty() ? part : ", " + part; };
  if (!options.only_path.empty()) add(options.only_path);
  if (!options.serial.empty()) add("serial number " + options.serial);
  if (!options.port.empty()) add("USB port " + options.port);
  return text;
}

std::string BusyNotice(const std::string& path) {
  return path +
         " is in use by another program (another download, station or window holds it); "
         "finish or close that one first";
}

// The serial number, asked of a handle that only queries: it needs no access and shares all.
std::string SerialOf(const std::string& path) {
  OwnedHandle query(OpenHidInterface(path, true));
  return query ? ReadHidFacts(query.get()).serial : std::string();
}

bool Selected(const HidFinderOptions& options, const HidInterfaceEntry& entry) {
  // Cheapest test first: the path is compared in memory, the port is looked up in the device tree,
  // and only then is the device opened for its serial number.
  if (!options.only_path.empty() && FoldedPath(entry.path) != FoldedPath(options.only_path))
    return false;
  if (!options.port.empty() && PortOfDevice(entry.devinst) != options.port) return false;
  // An interface that cannot be queried yields an empty serial, which never equals the one asked
  // for.
  if (!options.serial.empty() && SerialOf(entry.path) != options.serial) return false;
  return true;
}

}  // namespace

HidFinder::HidFinder(HidFinderOptions options) : options_(std::move(options)) {
  // With a default in place, later code calls the sink without checking it.
  if (!options_.diagnostics) options_.diagnostics = WriteToStderr;
}

std::shared_ptr<DeviceConnection> HidFinder::Find(std::uint32_t vendor_id, std::uint32_t product_id,
                                                  StatusLog& log) {
  HidListError error = HidListError::None;
  const auto interfaces = ListHidInterfaces(&error);
  if (error == HidListError::OutOfMemory) {
    log.Append("allocate memory fail\r\n");
    return nullptr;
  }
  if (error == HidListError::ScanFailed) {
    log.Append("SetupDiGetDeviceInterfaceDetail fail\r\n");
    return nullptr;
  }
  const auto matches = [&](const std::optional<InterfacePathIds>& ids) {
    return ids && ids->vendor == vendor_id && ids->product == product_id;
  };
  last_find_busy_ = false;
  std::vector<std::string> unopened;
  std::vector<std::string> busy;
  const std::string selection = SelectionText(options_);
  const bool selective = !selection.empty();
  bool path_listed = false;
  std::optional<InterfacePathIds> listed_ids;

  for (const auto& entry : interfaces) {
    // The IDs come from the path: an interface of another device is never opened, and only a
    // selection makes the finder look closer at what is not ours.
    if (!selective && !matches(entry.ids)) continue;
    if (!Selected(options_, entry)) continue;
    path_listed = true;
    if (!matches(entry.ids)) {
      // Kept so that the closing message can say what the selected device turned out to be.
      listed_ids = entry.ids;
      continue;
    }
    DWORD claim_error = 0;
    auto claim = DeviceClaim::Take(entry.path, &claim_error);
    if (!claim) {
      // The name already exists when another program of the tool has the device; other causes are
      // real errors and get a line of their own.
      if (claim_error == ERROR_ALREADY_EXISTS) {
        busy.push_back(entry.path);
      } else {
        unopened.push_back(FormatText("ERROR: Cannot claim %s: %s\r\n", entry.path.c_str(),
                                      WindowsErrorText(claim_error).c_str()));
      }
      continue;
    }
    OwnedHandle handle(OpenHidInterface(entry.path, false));
    if (!handle) {
      // Read before the formatting below makes calls that could change it.
      const DWORD open_error = GetLastError();
      if (open_error == ERROR_SHARING_VIOLATION) {
        busy.push_back(entry.path);
      } else {
        unopened.push_back(FormatText("ERROR: Cannot open %s (%s): %s\r\n", entry.path.c_str(),
                                      IdsOrUnknown(entry.ids).c_str(),
                                      WindowsErrorText(open_error).c_str()));
      }
      continue;
    }
    // The path's IDs, checked against the device's own word.
    const HidFacts facts = ReadHidFacts(handle.get());
    // ReadHidFacts() sets both IDs or neither, so testing the vendor covers the product too; when
    // the query failed, the path's IDs stand.
    if (facts.vendor && (*facts.vendor != vendor_id || *facts.product != product_id)) {
      listed_ids = InterfacePathIds{
          .vendor = *facts.vendor, .product = *facts.product, .interface_number = {}};
      continue;
    }
    const auto lengths = ReadReportLengths(handle.get());
    try {
      DevicePlace place{.serial = facts.serial, .port = PortOfDevice(entry.devinst)};
      auto connection =
          std::make_shared<HidConnection>(std::move(handle), std::move(*claim), entry.path,
                                          std::move(place), lengths, options_.diagnostics);
      // On success the busy ones are worth only a detail, and the lines in unopened are dropped.
      for (const auto& other : busy) {
        options_.diagnostics(DiagnosticKind::Detail,
                             "passed over " + other + ": in use by another program");
      }
      return connection;
    } catch (const std::exception& e) {
      // No memory, or no thread for the removal watch: the device is not held after all.
      log.Append(FormatText("ERROR: Cannot hold %s open: %s\r\n", entry.path.c_str(), e.what()));
      return nullptr;
    }
  }

  for (const auto& line : unopened) log.Append(line);
  last_find_busy_ = !busy.empty();
  for (const auto& path : busy) options_.diagnostics(DiagnosticKind::Busy, BusyNotice(path));
  // True when the path was the only criterion: with path P and port Q the selection reads "P, USB
  // port Q" and differs from P.
  const bool path_alone = selection == options_.only_path;
  if (selective && !path_listed) {
    log.Append(path_alone ? FormatText("ERROR: %s is not a HID interface\r\n", selection.c_str())
                          : FormatText("ERROR: no HID interface has %s\r\n", selection.c_str()));
  } else if (selective && unopened.empty() && busy.empty()) {
    // Reached when interfaces fitted the selection but none had the wanted IDs; the last one seen
    // is named.
    const std::string ids = IdsOrUnknown(listed_ids);
    log.Append(path_alone ? FormatText("ERROR: %s is %s\r\n", selection.c_str(), ids.c_str())
                          : FormatText("ERROR: the device with %s is %s\r\n", selection.c_str(),
                                       ids.c_str()));
  }
  log.Append("Enum device over\r\n");
  return nullptr;
}

}  // namespace brindle
