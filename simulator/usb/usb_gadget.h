// A USB gadget of one FunctionFS function, made and unmade through configfs: the device the
// host sees (IDs and strings), the function whose ep0 and endpoints this program serves, and
// the device controller (UDC) it is bound to. Each gadget is named after the process that
// made it, so that one left by a killed run is recognised and removed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace brindle {

struct GadgetIdentity {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::string manufacturer;
  std::string product;
  std::string serial;
  bool full_speed_only = false;
};

class UsbGadget {
 public:
  using Logger = std::function<void(std::string_view)>;

  ~UsbGadget();
  UsbGadget(const UsbGadget&) = delete;
  UsbGadget& operator=(const UsbGadget&) = delete;

  // Removes gadgets of ours whose process is gone; logs each.
  static void RemoveStale(const Logger& log);
  // Makes the gadget and mounts its FunctionFS instance. Nothing, with `error` set to one line
  // naming what to load, when configfs, its gadget support or FunctionFS is missing.
  static std::unique_ptr<UsbGadget> Create(const GadgetIdentity& identity, std::string* error);

  // The FunctionFS folder holding ep0, ep1, ...
  const std::filesystem::path& function_dir() const { return mount_dir_; }

  // Binds to `udc`, or to the first free controller when it is empty. The descriptors must
  // be written to ep0 first.
  bool Bind(const std::string& udc, std::string* error);
  // Takes the device off the bus, as pulling its plug would.
  bool Unbind(std::string* error);
  const std::string& udc() const { return udc_; }

 private:
  UsbGadget(std::string name, std::filesystem::path dir, std::filesystem::path mount_dir);
  static void Remove(const std::string& name, const std::filesystem::path& mount_dir);

  std::string name_;
  std::filesystem::path dir_;
  std::filesystem::path mount_dir_;
  std::string udc_;
};

}  // namespace brindle
