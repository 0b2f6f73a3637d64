// Finding a device by its IDs and holding it open: the seam between the engine's session and
// whatever stands behind it (the hidraw link, or a virtual device).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/device_link.h"
#include "engine/job_sinks.h"

namespace brindle {

inline constexpr std::uint32_t kDefaultVendorId = 0x7A3E;
inline constexpr std::uint32_t kDefaultProductId = 0x5C21;

// Device-layer diagnostics that the operator's fixed Status lines cannot carry. Details come
// with every failed operation; notices say something the user must act on. Busy is a notice
// as well (show it wherever notices go) that also says why a search passed a device over:
// another program holds it. A production line skips such a device rather than failing it.
enum class DiagnosticKind { Detail, Notice, Busy };
using DiagnosticSink = std::function<void(DiagnosticKind, std::string_view)>;

// Where a connected device sits, for its records: empty where the system does not say.
struct DevicePlace {
  std::string serial;  // the board's serial number
  std::string port;    // the USB port ("1-2.3")
};

// A device held open after a successful search.
class DeviceConnection : public DeviceLink {
 public:
  // Makes every later report operation fail and ends the removal watch. Safe from any
  // thread, also while a job is inside a report operation or from inside the removal
  // handler; closing twice is harmless.
  virtual void Close() = 0;

  // Called once, from any thread, when the device goes away while the connection is open.
  // The handler must only hand the news on, and must not drop the last reference to the
  // connection.
  virtual void SetRemovalHandler(std::function<void()> handler) = 0;

  // What the operator would recognise: the node, or "virtual device".
  virtual std::string Description() const = 0;

  virtual DevicePlace Place() const { return {}; }
};

class DeviceFinder {
 public:
  virtual ~DeviceFinder() = default;

  // The first device with these IDs, held open (shared: a running job keeps it alive while
  // the window lets go of it); nothing when none matches, after logging the search's own
  // lines. IDs above 0xFFFF never match.
  virtual std::shared_ptr<DeviceConnection> Find(std::uint32_t vendor_id, std::uint32_t product_id,
                                                 StatusLog& log) = 0;

  // Whether the last Find found nothing only because another program holds the device.
  virtual bool LastFindWasBusy() const { return false; }
};

}  // namespace brindle
