/*
 * Simulates a line of devices that come and go, each with a scenario of its own.
 * ParseSimulatedLine turns one text into a Scenario per device, and SimulatedInventory gives each
 * a slot with the times at which it appears, leaves and returns. List and the waits read those
 * times. A Finder leads to Open, which puts a new connection in the slot; if the device is to be
 * re-plugged, closing that connection sets its departure and return. The slot keeps the
 * connection, so that DeliveryCheck can compare what arrived once the job is over.
 */
#include "simulator/simulated_line.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <thread>

#include "simulator/content_digest.h"

namespace brindle {

namespace {

constexpr int kMaxReplugMs = 3600000;

// Takes a decimal number within both bounds, inclusive. Trailing characters ("3x"), an empty text
// and a number too big for int give nothing.
std::optional<int> ParseCount(std::string_view text, int max, int min = 1) {
  int value = 0;
  const auto* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || at != end || value < min || value > max) return std::nullopt;
  return value;
}

// One device's items by name ("busy" for "busy=3"), in the order given.
using Items = std::map<std::string, std::string>;

std::string NameOf(std::string_view item) {
  return std::string(item.substr(0, item.find('=')));
}

// False when the item is there already: the same fault twice for one device is a typo.
bool Add(Items& items, std::string_view item) {
  return items.emplace(NameOf(item), std::string(item)).second;
}

}  // namespace

// `error` must not be null, since it is written to directly. "devices=3,busy=2,2:busy=5" gives
// three scenarios: devices 1 and 3 have busy_attempts 2, device 2 has 5. An empty text gives one
// device with the default scenario.
std::optional<std::vector<Scenario>> ParseSimulatedLine(std::string_view text, bool several,
                                                        std::string* error) {
  int count = 1;
  bool count_given = false;
  Items common;
  std::map<int, Items> own;  // device number (from 1) -> its own items
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view item = text.substr(start, comma - start);
    start = comma + 1;
    // Empty items are skipped here, so "busy=3,,ok" passes although Scenario::Parse alone refuses
    // it.
    if (item.empty()) continue;
    const std::size_t colon = item.find(':');
    const std::size_t equals = item.find('=');
    // "2:busy=3:8" has its first colon before '=' and is for device 2; "busy=3:8" has it after and
    // is for the whole line; "2:ok" has no '=' and is for device 2.
    const bool per_device =
        colon != std::string_view::npos && (equals == std::string_view::npos || colon < equals);
    if (!several && (item.starts_with("devices=") || item.starts_with("replug=") || per_device)) {
      *error = std::string("'").append(item).append(
          "': devices=N, replug=MS and K:ITEM belong to download --all and station");
      return std::nullopt;
    }
    if (item.starts_with("replug=")) {
      // The line's own item: a single virtual device has no one to plug it in again.
      if (!Add(common, item)) {
        *error = std::string("'").append(item).append("': replug is given twice");
        return std::nullopt;
      }
    } else if (item.starts_with("devices=")) {
      const auto value = ParseCount(item.substr(8), kMaxSimulatedDevices);
      if (!value) {
        *error = std::string("'").append(item).append("': devices takes 1 to ");
        *error += std::to_string(kMaxSimulatedDevices);
        return std::nullopt;
      }
      // The flag is needed because count is 1 both by default and after "devices=1".
      if (count_given) {
        *error = std::string("'").append(item).append("': devices is given twice");
        return std::nullopt;
      }
      count = *value;
      count_given = true;
    } else if (per_device) {
      // "K:ITEM": the colon before any '=' tells it from "busy=N:STATE".
      const auto device = ParseCount(item.substr(0, colon), kMaxSimulatedDevices);
      if (!device || colon + 1 == item.size()) {
        *error = std::string("'").append(item).append("' is not DEVICE:ITEM with DEVICE from 1");
        return std::nullopt;
      }
      if (!Add(own[*device], item.substr(colon + 1))) {
        *error = std::string("'").append(item).append("': device ");
        error->append(std::to_string(*device)).append(" has ");
        error->append(NameOf(item.substr(colon + 1))).append(" twice");
        return std::nullopt;
      }
    } else if (!Add(common, item)) {
      *error = std::string("'").append(item).append("': ");
      error->append(NameOf(item)).append(" is given twice");
      return std::nullopt;
    }
  }
  // Checked after the whole text is read, as devices=N may follow the items it limits. The map is
  // sorted, so its last key is the highest device number.
  if (!own.empty() && own.rbegin()->first > count) {
    *error = std::string("device ") + std::to_string(own.rbegin()->first) +
             std::string(" is past devices=") + std::to_string(count);
    return std::nullopt;
  }
  std::vector<Scenario> scenarios;
  for (int device = 1; device <= count; ++device) {
    // A device's own item overrides the line-wide one of the same name.
    Items items = common;
    if (const auto it = own.find(device); it != own.end()) {
      // The item is replaced whole: with "devices=2,busy=3:5,2:busy=1" device 2 keeps nothing of
      // the 5 and gets the default state.
      for (const auto& [name, item] : it->second) items[name] = item;
    }
    std::chrono::milliseconds replug{-1};
    if (const auto it = items.find("replug"); it != items.end()) {
      const auto value = ParseCount(std::string_view(it->second).substr(7), kMaxReplugMs, 0);
      if (!value) {
        *error = std::string("'").append(it->second).append("': replug takes 0 to ");
        *error += std::to_string(kMaxReplugMs);
        return std::nullopt;
      }
      replug = std::chrono::milliseconds(*value);
      // The scenario table has no replug row, so Parse would refuse the item; it is taken out here
      // and its time set on the result afterwards.
      items.erase(it);
    }
    std::string joined;
    // The map yields items sorted by name, not as typed. Names differ and each item sets fields of
    // its own, so the scenario comes out the same; the order decides just which of several invalid
    // items is reported.
    for (const auto& [name, item] : items) joined += (joined.empty() ? "" : ",") + item;
    auto scenario = Scenario::Parse(joined, error);
    if (!scenario) return std::nullopt;
    scenario->replug = replug;
    scenarios.push_back(*scenario);
  }
  return scenarios;
}

std::string SimulatedSerial(std::size_t index) {
  char text[32];  // room for any size_t
  std::snprintf(text, sizeof text, "SIM%04zu", index + 1);
  return text;
}

// Hands out its one device only, as a search that found it.
class SimulatedInventory::Finder final : public DeviceFinder {
 public:
  Finder(SimulatedInventory& owner, std::size_t index) : owner_(owner), index_(index) {}
  std::shared_ptr<DeviceConnection> Find(std::uint32_t vendor_id, std::uint32_t product_id,
                                         StatusLog& log) override {
    return owner_.Open(index_, vendor_id, product_id, log);
  }

 private:
  SimulatedInventory& owner_;
  std::size_t index_;
};

SimulatedInventory::SimulatedInventory(std::vector<Scenario> scenarios, std::uint16_t vendor_id,
                                       std::uint16_t product_id, std::chrono::milliseconds apart) {
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < scenarios.size(); ++i) {
    const std::string number = std::to_string(i + 1);
    // With `apart` at 100 ms, the third slot appears 200 ms after construction.
    slots_.push_back(Slot{.scenario = scenarios[i],
                          .device = {.node = "virtual" + number,
                                     .serial = SimulatedSerial(i),
                                     .port = "sim-" + number,
                                     .syspath = "/virtual/" + number,
                                     .vendor_id = vendor_id,
                                     .product_id = product_id},
                          .appears = start + apart * static_cast<int>(i),
                          .connection = nullptr,
                          .leaves = std::nullopt,
                          .back = std::nullopt,
                          .replugs = 0});
  }
}

// The caller must hold mutex_. leaves and back are set together on close and cleared together in
// Open, so a set back means that *leaves is valid. Closed at 1000 ms with a take-away of 50 and
// replug=200, the device leaves at 1050 and returns at 1250: present before the one and from the
// other on. Without a return time, it is absent if its scenario removed it.
bool SimulatedInventory::PresentLocked(const Slot& slot,
                                       std::chrono::steady_clock::time_point now) const {
  if (now < slot.appears) return false;
  if (slot.back) return now < *slot.leaves || now >= *slot.back;
  bool removed = false;
  if (slot.connection) {
    slot.connection->Inspect([&](const VirtualDeviceModel& model) { removed = model.removed(); });
  }
  return !removed;
}

std::vector<InventoryDevice> SimulatedInventory::List(std::uint32_t vendor_id,
                                                      std::uint32_t product_id) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  std::vector<InventoryDevice> present;
  // WaitUntilNext counts changes from this moment, the same one the slots below are judged by.
  last_list_ = now;
  for (const Slot& slot : slots_) {
    if (slot.device.vendor_id != vendor_id || slot.device.product_id != product_id) continue;
    if (PresentLocked(slot, now)) present.push_back(ListedLocked(slot, now));
  }
  return present;
}

// Each plug-in is listed under a path of its own, as the kernel names a re-plugged HID device
// anew, so that a station tells a board plugged in again from one that stayed.
InventoryDevice SimulatedInventory::ListedLocked(const Slot& slot,
                                                 std::chrono::steady_clock::time_point now) const {
  InventoryDevice device = slot.device;
  // replugs counts the returns that Open has seen; one that is listed but not yet opened is added
  // here. After the first return the path ends in "/plug2", and it stays so once Open has raised
  // replugs to 1 and cleared back.
  const unsigned replugs = slot.replugs + (slot.back && now >= *slot.back ? 1 : 0);
  if (replugs > 0) device.syspath += "/plug" + std::to_string(replugs + 1);
  return device;
}

std::unique_ptr<DeviceFinder> SimulatedInventory::FinderFor(const InventoryDevice& device) {
  const auto index = IndexOf(device);
  // An unknown device gets an index past the end, which Open refuses as it does an absent device.
  return std::make_unique<Finder>(*this, index.value_or(slots_.size()));
}

bool SimulatedInventory::WaitForChange(std::chrono::milliseconds timeout) {
  return WaitUntilNext(timeout, true);
}

bool SimulatedInventory::WaitForArrival(std::chrono::milliseconds timeout) {
  return WaitUntilNext(timeout, false);
}

bool SimulatedInventory::WaitUntilNext(std::chrono::milliseconds timeout, bool departures) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mutex_);
  for (;;) {
    // The first arrival (or departure) since the last look. A removal by the scenario
    // happens during a job, which tells the line itself; a close sets a new time and wakes
    // the wait.
    std::optional<Clock::time_point> next;
    auto consider = [&](Clock::time_point at) {
      if (at > last_list_ && (!next || at < *next)) next = at;
    };
    for (const Slot& slot : slots_) {
      consider(slot.appears);
      if (slot.back) consider(*slot.back);
      if (slot.leaves && departures) consider(*slot.leaves);
    }
    const auto now = Clock::now();
    // Tested before the deadline, so a change already due is reported even with a timeout of zero.
    // Otherwise the wait releases mutex_, and each wake-up recomputes `next`, since a close may
    // have set new times.
    if (next && *next <= now) return true;
    if (now >= deadline) return false;
    changed_.wait_until(lock, next ? std::min(*next, deadline) : deadline);
  }
}

std::shared_ptr<DeviceConnection> SimulatedInventory::Open(std::size_t index,
                                                           std::uint32_t vendor_id,
                                                           std::uint32_t product_id,
                                                           StatusLog& log) {
  std::lock_guard lock(mutex_);
  if (index >= slots_.size() || slots_[index].device.vendor_id != vendor_id ||
      slots_[index].device.product_id != product_id ||
      !PresentLocked(slots_[index], std::chrono::steady_clock::now())) {
    log.Append("Enum device over\r\n");
    return nullptr;
  }
  Slot& slot = slots_[index];
  // Must precede the reset of back below. A device opened again before it left has not been
  // re-plugged and keeps its count.
  if (slot.back && std::chrono::steady_clock::now() >= *slot.back) ++slot.replugs;
  // Each opening gets a new connection, so CheckReceived judges the latest one. The image is not
  // kept because that check needs just its size and digest.
  slot.connection = std::make_shared<VirtualDeviceConnection>(
      slot.scenario, ModelOptions{.keep_image = false, .record_reports = false});
  slot.leaves.reset();
  slot.back.reset();
  if (slot.scenario.replug.count() >= 0) {
    // Taken away once the job has let go of it, and plugged in again later.
    slot.connection->SetCloseHandler([this, index] {
      // Takes mutex_, so code that holds it must not close the connection; and as the handler uses
      // `this`, the inventory must still exist at the close.
      std::lock_guard closed_lock(mutex_);
      Slot& closed = slots_[index];
      bool removed = false;
      closed.connection->Inspect(
          [&](const VirtualDeviceModel& model) { removed = model.removed(); });
      const auto now = std::chrono::steady_clock::now();
      closed.leaves = removed ? now : now + kSimulatedTakeAway;
      closed.back = *closed.leaves + closed.scenario.replug;
      // A wait under way chose its wake-up time without these two, so it must look again.
      changed_.notify_all();
    });
  }
  return slot.connection;
}

std::optional<std::size_t> SimulatedInventory::IndexOf(const InventoryDevice& device) const {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    // Compared by node, which stays the same for a slot, whereas the listed syspath changes with a
    // re-plug.
    if (slots_[i].device.node == device.node) return i;
  }
  return std::nullopt;
}

std::string SimulatedInventory::CheckReceived(const InventoryDevice& device, std::uint64_t size,
                                              std::uint64_t digest) const {
  std::lock_guard lock(mutex_);
  const auto index = IndexOf(device);
  if (!index || !slots_[*index].connection) return "the virtual device was never opened";
  // Stays empty, meaning no problem, if the download completed and both size and digest match; an
  // unfinished download is reported too.
  std::string problem;
  slots_[*index].connection->Inspect([&](const VirtualDeviceModel& model) {
    if (model.completed() && model.received_bytes() == size && model.received_digest() == digest)
      return;
    problem = std::string("ERROR: the virtual device received ") +
              std::to_string(model.received_bytes()) + " bytes that differ from the image";
  });
  return problem;
}

// The image is hashed once here, and just its size and digest are stored. For a configuration the
// digest is 0 and goes unused, as the block to compare comes with each call.
DeliveryCheck::DeliveryCheck(const SimulatedInventory& devices, std::span<const std::uint8_t> image,
                             bool configuration)
    : devices_(&devices),
      configuration_(configuration),
      image_size_(image.size()),
      image_digest_(configuration ? 0 : ContentDigest::Of(image)) {}

std::string DeliveryCheck::operator()(const InventoryDevice& device,
                                      std::span<const std::uint8_t> config_block) const {
  if (!configuration_) return devices_->CheckReceived(device, image_size_, image_digest_);
  return devices_->CheckReceived(device, config_block.size(), ContentDigest::Of(config_block));
}

// The limits are written out in the text, so a change to kMaxReplugMs must be repeated here.
std::string LineScenarioHelp(std::string_view where) {
  return "\nWith " + std::string(where) +
         ", three more items:\n"
         "  devices=N         plays N devices (1 to 64, default 1)\n"
         "  replug=MS         each device is unplugged 50 ms after its download has ended\n"
         "                    and plugged in again MS milliseconds later (0 to 3600000)\n"
         "  K:ITEM            gives ITEM to device K only (from 1), overriding the same\n"
         "                    item given to all; the same item twice for one device is refused\n";
}

}  // namespace brindle
