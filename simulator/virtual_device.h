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

namespace brindle {

// Faults the model plays, chosen by a scenario string of comma-separated items:
//   ok                 a well-behaved device (also the empty string)
//   busy=N[:STATE]     the first N handshake status reads show STATE (default 8, error)
//   never-ready        every handshake status read shows state 8
//   chip-rev=R         chip revision R (0..15, default 1)
//   fail-send=N[:C]    output reports N .. N+C-1 (1-based, all commands) fail, default C 1
//   fail-read=N[:C]    status reads N .. N+C-1 (1-based) fail
//   wrong-ack=K[:C]    the first C status reads after block K name the wrong next block
//   error-after=K      block K is answered with state 8
//   stop-ack=K         from block K on, the device answers but never acknowledges
//   remove-at=K        the device disappears when block K arrives
//   latency=MS         every report takes MS milliseconds
struct Scenario {
  int busy_attempts = 0;
  std::uint8_t busy_state = STATE_dfuERROR;
  bool never_ready = false;
  std::uint8_t chip_revision = 1;
  int fail_send_at = 0;  // 0: none
  int fail_send_count = 1;
  int fail_read_at = 0;
  int fail_read_count = 1;
  int wrong_ack_block = -1;
  int wrong_ack_count = 1;
  int error_after_block = -1;
  int stop_ack_block = -1;
  int remove_at_block = -1;
  std::chrono::milliseconds latency{0};

  // Nothing, with `error` set, when the text is not a valid scenario.
  static std::optional<Scenario> Parse(std::string_view text, std::string* error);
};

// 64-bit FNV-1a, for telling whether the device received exactly a file's bytes without
// keeping either in memory.
class Fnv1a64 {
 public:
  void Add(std::span<const std::uint8_t> bytes);
  std::uint64_t value() const { return value_; }

 private:
  std::uint64_t value_ = 0xcbf29ce484222325ULL;
};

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
  Fnv1a64 digest_;
  std::vector<std::uint8_t> image_;
  std::vector<Report> reports_;
};

}  // namespace brindle
