// A model of a Brindle device playing the device side of the protocol. It knows nothing of
// how reports reach it: the in-process link and the uhid front end both drive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/report_protocol.h"
#include "simulator/content_digest.h"
#include "simulator/scenario.h"

namespace brindle {

struct ModelOptions {
  bool keep_image = true;      // keep the received bytes (costs memory of the image's size)
  bool record_reports = true;  // keep every report seen
};

class VirtualDeviceModel {
 public:
  enum class Direction { Output, Input };
  struct Report {
    Direction direction;
    std::vector<std::uint8_t> bytes;  // output: as sent; input: as answered (empty if failed)
    bool delivered;                   // false when the transfer was made to fail
  };

  explicit VirtualDeviceModel(Scenario scenario, ModelOptions options = {});

  // An output report reaching the device; false when the transfer fails.
  bool OnOutputReport(std::span<const std::uint8_t> report);
  // A status request; fills kStatusReportSize bytes of `buffer`. False when it fails.
  bool OnStatusRequest(std::span<std::uint8_t> buffer);
  // Whether the next output report fails whatever it holds (the scenario's failed sends).
  bool NextSendFails() const;
  // The status as it stands, into kStatusReportSize bytes of `buffer`, counting nothing: for
  // requests that are not the host program's.
  void PeekStatus(std::span<std::uint8_t> buffer) const;

  const Scenario& scenario() const { return scenario_; }
  bool removed() const { return removed_; }
  bool completed() const { return completed_; }  // the empty closing block arrived
  std::uint64_t received_bytes() const { return received_bytes_; }
  std::uint64_t received_digest() const { return digest_.value(); }
  const std::vector<std::uint8_t>& received_image() const { return image_; }
  std::optional<ImageType> image_type() const { return image_type_; }
  const std::vector<Report>& reports() const { return reports_; }

 private:
  void Record(Direction direction, std::span<const std::uint8_t> bytes, bool delivered);
  void Apply(const DecodedCommand& command);
  void AcceptBlock(const DecodedCommand& command);
  DeviceStatus CurrentStatus();

  Scenario scenario_;
  ModelOptions options_;
  int sends_ = 0;
  int reads_ = 0;
  int handshake_reads_ = 0;
  bool downloading_ = false;
  bool removed_ = false;
  bool completed_ = false;
  std::uint8_t state_ = STATE_dfuIDLE;
  std::uint16_t expected_block_ = 0;
  int last_block_ = -1;
  int wrong_acks_left_ = 0;
  std::optional<ImageType> image_type_;
  std::uint64_t received_bytes_ = 0;
  ContentDigest digest_;
  std::vector<std::uint8_t> image_;
  std::vector<Report> reports_;
};

}  // namespace brindle
