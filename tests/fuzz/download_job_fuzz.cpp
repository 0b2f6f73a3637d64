// Fuzz target: the download job against a hostile device. Every answer of the device (failed
// sends and reads, removal, chip revision, state, next block) and the operator's image choice
// at each handshake attempt come from the input; once it runs out, every call fails. Time is
// virtual: each report costs a fixed amount, pauses cost what they ask for.
//
// Input: byte 0 picks the image size (with a start choice of the configuration, the file is
// read as configuration text and a 256-byte block goes out); then, as the job asks, one byte per
// radio read, one byte per output report (bit 0: fails, 0xFF: the device is removed), and per
// status read one control byte like a send's, followed by revision, state and two bytes of next
// block.
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "engine/config_block.h"
#include "engine/download_job.h"

namespace {

using namespace brindle;
using namespace std::chrono_literals;

// Large enough that an input of a few kilobytes can outwait the acknowledgement limit.
constexpr auto kReportCost = 100ms;

// Sizes around the block edges; the first ones are what most inputs get.
constexpr std::array<std::size_t, 8> kImageSizes{1, 1024, 1025, 2048, 3000, 0, 1023, 4096};

void Check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

std::uint8_t ImageByte(std::size_t i) {
  return static_cast<std::uint8_t>((i * 31 + (i >> 10) + 7) & 0xFF);
}

// One image file per size, written once per process into a folder removed at exit.
const std::filesystem::path& ImageFile(std::size_t size) {
  struct Folder {
    Folder()
        : path(std::filesystem::temp_directory_path() /
               ("brindleiap-job-fuzz-" + std::to_string(getpid()))) {
      std::filesystem::create_directories(path);
    }
    ~Folder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
    std::map<std::size_t, std::filesystem::path> files;
  };
  static Folder folder;
  auto [it, added] = folder.files.try_emplace(size);
  if (added) {
    it->second = folder.path / ("image-" + std::to_string(size) + ".bin");
    std::ofstream out(it->second, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(ImageByte(i)));
  }
  return it->second;
}

class Input {
 public:
  explicit Input(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  // Nothing once the input has run out.
  bool Next(std::uint8_t& out) {
    if (next_ >= bytes_.size()) return false;
    out = bytes_[next_++];
    return true;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t next_ = 0;
};

class VirtualClock final : public JobClock {
 public:
  void Sleep(std::chrono::milliseconds duration) override { now_ += duration; }
  std::chrono::steady_clock::time_point Now() override { return now_; }
  void Spend(std::chrono::milliseconds duration) { now_ += duration; }
  std::chrono::steady_clock::duration elapsed() const { return now_ - start_; }

 private:
  const std::chrono::steady_clock::time_point start_{};
  std::chrono::steady_clock::time_point now_ = start_;
};

class FuzzChoice final : public ImageChoiceSource {
 public:
  explicit FuzzChoice(Input& input) : input_(input) {}
  int RadioIndex() override {
    const int index = Pick();
    if (!first_) first_ = index;
    return index;
  }
  // The choice the job started with: it decides the data source.
  bool started_with_configuration() const { return first_ == kRadioSoftwareConfig; }

 private:
  int Pick() {
    std::uint8_t byte = 0;
    if (!input_.Next(byte)) return kRadioKvmSystemCode;
    switch (byte & 7) {
      case 5:
        return kRadioBootLoader;
      case 6:
        return kRadioSoftwareConfig;
      case 7:
        return kRadioNone;
      default:
        return kRadioKvmSystemCode;
    }
  }

  Input& input_;
  std::optional<int> first_;
};

struct NullSinks final : StatusLog, ProgressSink, DebugTrace {
  void Append(std::string_view) override {}
  void SetRange(std::int64_t) override {}
  void SetPosition(std::int64_t) override {}
  void Trace(std::string_view) override {}
};

// The hostile device, and a record of what really reached it.
class HostileDevice final : public DeviceLink {
 public:
  // The data the device must receive: the file's bytes, or once the job has built it, the
  // configuration block.
  HostileDevice(Input& input, VirtualClock& clock, std::size_t file_size, const FuzzChoice& choice,
                const ConfigBlock& config_block)
      : input_(input),
        clock_(clock),
        file_size_(file_size),
        choice_(choice),
        config_block_(config_block) {}

  bool SendOutputReport(std::span<const std::uint8_t> report) override {
    Check(report.size() == kOutputReportSize, "output report size");
    const auto command = DecodeCommand(report);
    Check(command.has_value(), "well-formed output report");
    const bool dnload = command->code == static_cast<std::uint8_t>(Command::DNLOAD);
    if (!dnload) {
      // Checked on every attempt: nothing of a type that does not fit the data goes out.
      const bool announces_configuration =
          command->image_type == static_cast<std::uint8_t>(ImageType::SoftwareConfig);
      Check(announces_configuration == choice_.started_with_configuration(),
            "announced type fits the data source");
      Check(blocks_reached_ == 0 && !terminator_sent_, "handshake commands only before data");
    } else if (command->length == 0 && data_complete()) {
      // Its own result is not looked at: the attempt is what counts.
      Check(command->block_number == static_cast<std::uint16_t>(blocks_reached_),
            "closing block numbered after the last data block");
      terminator_sent_ = true;
    } else {
      Check(!terminator_sent_, "no data after the closing block");
    }
    if (!Answer()) return false;
    if (dnload && !terminator_sent_) ReachedDataBlock(*command);
    return true;
  }

  bool ReadInputReport(std::span<std::uint8_t> buffer) override {
    Check(buffer.size() >= kStatusReportSize && buffer[0] == kReportId, "status buffer");
    if (!Answer()) return false;
    std::array<std::uint8_t, 4> fields{};
    for (auto& field : fields) {
      if (!input_.Next(field)) return false;
    }
    const DeviceStatus status{.chip_revision = static_cast<std::uint8_t>(fields[0] & 0x0F),
                              .state = fields[1],
                              .next_block = static_cast<std::uint16_t>(fields[2] | fields[3] << 8)};
    EncodeStatus(buffer, status);
    // An answer that names the block after the last one sent acknowledges it.
    if (awaiting_ack_ && status.state == STATE_dfuDNLOAD_IDLE &&
        status.next_block == static_cast<std::uint16_t>(blocks_reached_)) {
      awaiting_ack_ = false;
      ++blocks_acknowledged_;
    }
    return true;
  }

  std::optional<std::uint16_t> InputReportLength() override { return kStatusReportSize; }

  std::size_t reports() const { return reports_; }
  std::size_t image_size() const {
    return choice_.started_with_configuration() ? kConfigBlockSize : file_size_;
  }
  std::size_t blocks_expected() const {
    return image_size() == 0 ? 1 : (image_size() + kBlockDataSize - 1) / kBlockDataSize;
  }
  bool data_complete() const {
    return blocks_reached_ == blocks_expected() && blocks_acknowledged_ == blocks_reached_;
  }
  bool terminator_sent() const { return terminator_sent_; }

 private:
  // Every report costs time and one control byte; false when it fails.
  bool Answer() {
    ++reports_;
    clock_.Spend(kReportCost);
    std::uint8_t control = 0;
    if (removed_ || !input_.Next(control)) return false;
    if (control == 0xFF) removed_ = true;
    return (control & 1) == 0;
  }

  void ReachedDataBlock(const DecodedCommand& command) {
    // Sent again only after a failed send, so a block that arrived is never repeated.
    Check(blocks_acknowledged_ == blocks_reached_, "previous block acknowledged");
    Check(command.block_number == static_cast<std::uint16_t>(blocks_reached_), "blocks in order");
    const std::size_t offset = blocks_reached_ * kBlockDataSize;
    const std::size_t size = image_size();
    Check(offset + command.length <= size &&
              (command.length == kBlockDataSize || offset + command.length == size),
          "block length");
    const bool configuration = choice_.started_with_configuration();
    for (std::size_t i = 0; i < command.length; ++i) {
      const std::uint8_t expected =
          configuration ? config_block_.Bytes()[offset + i] : ImageByte(offset + i);
      Check(command.data[i] == expected, "block data is the image's");
    }
    ++blocks_reached_;
    awaiting_ack_ = true;
  }

  Input& input_;
  VirtualClock& clock_;
  const std::size_t file_size_;
  const FuzzChoice& choice_;
  const ConfigBlock& config_block_;
  std::size_t reports_ = 0;
  bool removed_ = false;
  std::size_t blocks_reached_ = 0;
  std::size_t blocks_acknowledged_ = 0;
  bool awaiting_ack_ = false;
  bool terminator_sent_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input input({data, size});
  std::uint8_t pick = 0;
  input.Next(pick);
  const std::size_t image_size = kImageSizes[pick % kImageSizes.size()];

  VirtualClock clock;
  FuzzChoice choice(input);
  ConfigBlock config_block;
  HostileDevice device(input, clock, image_size, choice, config_block);
  NullSinks sinks;
  const JobContext context{.image = ImageFile(image_size),
                           .link = device,
                           .log = sinks,
                           .progress = sinks,
                           .image_choice = choice,
                           .trace = sinks,
                           .clock = clock,
                           .config_block = config_block};
  const bool passed = CDownloadJob(context).Run();

  // Bounds from the job's own limits. Handshake: per attempt SETIMGTYPE, a status read and a
  // recovery command, then a pause; one ABORT more after a refused revision. Per block: its
  // sends with a pause after each failed one, then status reads until the acknowledgement
  // limit has passed (each read costs kReportCost). One closing block.
  const std::size_t blocks = device.blocks_expected();
  const std::size_t reads_per_block =
      static_cast<std::size_t>(kAcknowledgeTimeout / kReportCost) + 2;
  const std::size_t max_reports =
      kMaxHandshakeAttempts * 3 + 1 + blocks * (kMaxBlockSends + reads_per_block) + 1;
  const auto max_time = kMaxHandshakeAttempts * (3 * kReportCost + kRetryPause) + kReportCost +
                        blocks * (kMaxBlockSends * (kReportCost + kRetryPause) +
                                  kAcknowledgeTimeout + 2 * kReportCost) +
                        kReportCost;
  Check(device.reports() <= max_reports, "bounded number of reports");
  Check(clock.elapsed() <= max_time, "bounded virtual time");
  if (passed) {
    Check(device.data_complete(), "a pass means every block arrived in order, acknowledged");
    Check(device.terminator_sent(), "a pass means the closing block went out");
  }
  return 0;
}
