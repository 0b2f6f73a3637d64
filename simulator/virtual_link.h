// The virtual device in the same process, reached as a DeviceLink.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "engine/device_connection.h"
#include "simulator/virtual_device.h"

namespace brindle {

class VirtualDeviceConnection final : public DeviceConnection {
 public:
  explicit VirtualDeviceConnection(Scenario scenario, ModelOptions options = {});

  bool SendOutputReport(std::span<const std::uint8_t> report) override;
  bool ReadInputReport(std::span<std::uint8_t> buffer) override;
  std::optional<std::uint16_t> InputReportLength() override;
  void Close() override;
  void SetRemovalHandler(std::function<void()> handler) override;
  std::string Description() const override { return "virtual device"; }

  // `handler` runs once, on the thread that closes the connection, after it is closed.
  void SetCloseHandler(std::function<void()> handler);

  // Runs `inspect` on the model under the connection's lock.
  void Inspect(const std::function<void(const VirtualDeviceModel&)>& inspect) const;

 private:
  void NotifyIfRemoved(bool was_removed);

  mutable std::mutex mutex_;
  VirtualDeviceModel model_;
  bool closed_ = false;
  std::function<void()> on_removed_;
  std::function<void()> on_closed_;
};

// Finds one virtual device with the given IDs, built from a scenario, as a real search would.
class VirtualDeviceFinder final : public DeviceFinder {
 public:
  VirtualDeviceFinder(Scenario scenario, ModelOptions options = {},
                      std::uint32_t vendor_id = kDefaultVendorId,
                      std::uint32_t product_id = kDefaultProductId)
      : scenario_(scenario), options_(options), vendor_id_(vendor_id), product_id_(product_id) {}

  std::shared_ptr<DeviceConnection> Find(std::uint32_t vendor_id, std::uint32_t product_id,
                                         StatusLog& log) override;

  // The connection most recently handed out, kept for inspection after a job.
  std::shared_ptr<VirtualDeviceConnection> last_connection() const { return last_; }

 private:
  Scenario scenario_;
  ModelOptions options_;
  std::uint32_t vendor_id_;
  std::uint32_t product_id_;
  std::shared_ptr<VirtualDeviceConnection> last_;
};

}  // namespace brindle
