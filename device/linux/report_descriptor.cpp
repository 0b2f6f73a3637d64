#include "device/linux/report_descriptor.h"

#include <array>
#include <map>
#include <vector>

namespace brindle {

namespace {

// Item types (bits 3..2 of the prefix) and the tags this parser acts on.
constexpr std::uint8_t kTypeMain = 0;
constexpr std::uint8_t kTypeGlobal = 1;
constexpr std::uint8_t kLongItemPrefix = 0xFE;

constexpr std::uint8_t kMainInput = 0x8;
constexpr std::uint8_t kMainOutput = 0x9;
constexpr std::uint8_t kMainFeature = 0xB;

constexpr std::uint8_t kGlobalReportSize = 0x7;
constexpr std::uint8_t kGlobalReportId = 0x8;
constexpr std::uint8_t kGlobalReportCount = 0x9;
constexpr std::uint8_t kGlobalPush = 0xA;
constexpr std::uint8_t kGlobalPop = 0xB;

// Far beyond any real descriptor (Linux allows 4); bounds memory on hostile input.
constexpr std::size_t kMaxPushDepth = 64;

enum Kind { kInput, kOutput, kFeature, kKinds };

struct GlobalState {
  std::uint32_t report_size = 0;
  std::uint32_t report_count = 0;
  std::uint32_t report_id = 0;
};

// Item data is little-endian, 0, 1, 2 or 4 bytes.
std::uint32_t ItemValue(std::span<const std::uint8_t> data) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < data.size(); ++i) value |= std::uint32_t{data[i]} << (8 * i);
  return value;
}

}  // namespace

std::optional<ReportLengths> ParseReportLengths(std::span<const std::uint8_t> descriptor) {
  GlobalState state;
  std::vector<GlobalState> stack;
  // Bits per report ID for each kind; reports of one ID in several collections add up.
  std::array<std::map<std::uint32_t, std::uint64_t>, kKinds> bits;

  std::size_t pos = 0;
  while (pos < descriptor.size()) {
    const std::uint8_t prefix = descriptor[pos];
    if (prefix == kLongItemPrefix) {
      // Long item: size byte, tag byte, then that many data bytes; none is defined yet.
      if (pos + 3 > descriptor.size()) return std::nullopt;
      const std::size_t data_size = descriptor[pos + 1];
      if (pos + 3 + data_size > descriptor.size()) return std::nullopt;
      pos += 3 + data_size;
      continue;
    }
    static constexpr std::array<std::size_t, 4> kDataSizes = {0, 1, 2, 4};
    const std::size_t data_size = kDataSizes[prefix & 0x3];
    if (pos + 1 + data_size > descriptor.size()) return std::nullopt;
    const std::uint8_t type = (prefix >> 2) & 0x3;
    const std::uint8_t tag = prefix >> 4;
    const std::uint32_t value = ItemValue(descriptor.subspan(pos + 1, data_size));
    pos += 1 + data_size;

    if (type == kTypeGlobal) {
      switch (tag) {
        case kGlobalReportSize:
          state.report_size = value;
          break;
        case kGlobalReportCount:
          state.report_count = value;
          break;
        case kGlobalReportId:
          if (value == 0 || value > 0xFF) return std::nullopt;
          state.report_id = value;
          break;
        case kGlobalPush:
          if (stack.size() == kMaxPushDepth) return std::nullopt;
          stack.push_back(state);
          break;
        case kGlobalPop:
          if (stack.empty()) return std::nullopt;
          state = stack.back();
          stack.pop_back();
          break;
        default:
          break;
      }
    } else if (type == kTypeMain) {
      int kind = kKinds;
      if (tag == kMainInput) kind = kInput;
      if (tag == kMainOutput) kind = kOutput;
      if (tag == kMainFeature) kind = kFeature;
      if (kind == kKinds) continue;  // collections carry no data
      // Both factors are at most 32 bits, so one product fits; the sum is checked below.
      std::uint64_t& total = bits[kind][state.report_id];
      total += std::uint64_t{state.report_size} * state.report_count;
      if (total > 8ULL * 0xFFFF) return std::nullopt;
    }
    // Local items and reserved types do not change report lengths.
  }

  ReportLengths lengths;
  std::array<std::uint16_t*, kKinds> out = {&lengths.input, &lengths.output, &lengths.feature};
  for (int kind = 0; kind < kKinds; ++kind) {
    for (const auto& [id, report_bits] : bits[kind]) {
      const std::uint64_t bytes = 1 + (report_bits + 7) / 8;
      if (bytes > 0xFFFF) return std::nullopt;
      if (bytes > *out[kind]) *out[kind] = static_cast<std::uint16_t>(bytes);
    }
  }
  return lengths;
}

}  // namespace brindle
