/*
 * Joins the host side to the device model inside one process: sending or reading a report waits
 * out the scenario's latency, then calls the model under one mutex. That mutex also guards the
 * closed flag and both handlers, which are moved out under it and run after it is released. Once
 * closed, the link refuses sends and reads. The finder makes a new connection for each match and
 * keeps the latest for inspection.
 */
#include "simulator/virtual_link.h"

#include <thread>

namespace brindle {

VirtualDeviceConnection::VirtualDeviceConnection(Scenario scenario, ModelOptions options)
    : model_(scenario, options) {}

bool VirtualDeviceConnection::SendOutputReport(std::span<const std::uint8_t> report) {
  // The wait is outside the lock, so Close and Inspect are not held up by the latency; the closed
  // flag is therefore tested after it.
  std::this_thread::sleep_for(model_.scenario().latency);
  bool was_removed = false;
  bool ok = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    was_removed = model_.removed();
    ok = model_.OnOutputReport(report);
  }
  NotifyIfRemoved(was_removed);
  return ok;
}

bool VirtualDeviceConnection::ReadInputReport(std::span<std::uint8_t> buffer) {
  std::this_thread::sleep_for(model_.scenario().latency + model_.scenario().read_latency);
  if (buffer.size() < kStatusReportSize) return false;
  std::lock_guard lock(mutex_);
  return !closed_ && model_.OnStatusRequest(buffer);
}

std::optional<std::uint16_t> VirtualDeviceConnection::InputReportLength() {
  return static_cast<std::uint16_t>(kStatusReportSize);
}

void VirtualDeviceConnection::Close() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    on_removed_ = nullptr;
    handler = std::move(on_closed_);
  }
  // Outside the lock: the handler's owner may inspect the model under its own lock.
  if (handler) handler();
}

void VirtualDeviceConnection::SetCloseHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  on_closed_ = std::move(handler);
}

void VirtualDeviceConnection::SetRemovalHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  on_removed_ = std::move(handler);
}

void VirtualDeviceConnection::Inspect(
    const std::function<void(const VirtualDeviceModel&)>& inspect) const {
  std::lock_guard lock(mutex_);
  inspect(model_);
}

// The removal is announced once, outside the lock, so that the handler may call back in.
void VirtualDeviceConnection::NotifyIfRemoved(bool was_removed) {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    // was_removed was read before the report, so only a change from present to removed gets past
    // this line.
    if (was_removed || !model_.removed()) return;
    handler = std::move(on_removed_);
    on_removed_ = nullptr;
  }
  if (handler) handler();
}

std::shared_ptr<DeviceConnection> VirtualDeviceFinder::Find(std::uint32_t vendor_id,
                                                            std::uint32_t product_id,
                                                            StatusLog& log) {
  if (vendor_id != vendor_id_ || product_id != product_id_) {
    log.Append("Enum device over\r\n");
    return nullptr;
  }
  auto connection = std::make_shared<VirtualDeviceConnection>(scenario_, options_);
  last_ = connection;
  return connection;
}

}  // namespace brindle
