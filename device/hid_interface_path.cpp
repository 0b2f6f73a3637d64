/*
 * Takes apart Windows device texts by string rules alone, with no system calls. ParseInterfacePath
 * folds the path to lower case, cuts out the segment between the prefix and the next '#', and has
 * IdAfter and InterfaceNumberIn search it. UsbPortOfLocation accepts or refuses a location as a
 * whole. DeviceLockName builds on the same folding, so spellings of a path that differ only in
 * case share one lock name.
 */
#include "device/hid_interface_path.h"

#include <cctype>

namespace brindle {

namespace {

bool IsHex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Expects a character that IsHex accepted; 'A' and 'a' both give 10.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

// The hex digits that follow `key` in `segment`: exactly four after "vid_", and the last four
// of up to eight after "vid&" (Bluetooth puts the ID's source in front).
std::optional<std::uint16_t> IdAfter(std::string_view segment, std::string_view key) {
  for (const char separator : {'_', '&'}) {
    const std::string wanted = std::string(key) + separator;
    const std::size_t at = segment.find(wanted);
    if (at == std::string_view::npos) continue;
    // The key must start a field, so that "xvid_" or "pid_" inside another word is no match.
    if (at > 0 && segment[at - 1] != '&' && segment[at - 1] != '_' && segment[at - 1] != '#') {
      continue;
    }
    std::size_t end = at + wanted.size();
    std::size_t digits = 0;
    while (end + digits < segment.size() && IsHex(segment[end + digits])) ++digits;
    // A key with the wrong number of digits ends the lookup; the other separator is not tried.
    if (separator == '_' ? digits != 4 : digits < 4 || digits > 8) return std::nullopt;
    unsigned value = 0;
    // Keeps the low 16 bits: for "vid&0002046d" i runs from 4 to 7 and the value is 0x046d. The
    // check above guarantees digits is at least 4.
    for (std::size_t i = digits - 4; i < digits; ++i)
      value = value * 16 + static_cast<unsigned>(HexValue(segment[end + i]));
    return static_cast<std::uint16_t>(value);
  }
  return std::nullopt;
}

std::optional<int> InterfaceNumberIn(std::string_view segment) {
  const std::size_t at = segment.find("&mi_");
  if (at == std::string_view::npos) return std::nullopt;
  // substr stops at the end of the segment, so the size is checked before either digit is read.
  const std::string_view digits = segment.substr(at + 4, 2);
  if (digits.size() != 2 || !IsHex(digits[0]) || !IsHex(digits[1])) return std::nullopt;
  return HexValue(digits[0]) * 16 + HexValue(digits[1]);
}

}  // namespace

std::string FoldedPath(std::string_view path) {
  std::string folded(path);
  for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return folded;
}

std::optional<InterfacePathIds> ParseInterfacePath(std::string_view path) {
  // The segment below is a view into this string, which must live until parsing is done.
  const std::string folded = FoldedPath(path);
  constexpr std::string_view kPrefix = "\\\\?\\hid#";
  if (!folded.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = std::string_view(folded).substr(kPrefix.size());
  const std::string_view segment = rest.substr(0, rest.find('#'));
  const auto vendor = IdAfter(segment, "vid");
  const auto product = IdAfter(segment, "pid");
  // Both IDs are required, while a missing interface number only leaves that field empty.
  if (!vendor || !product) return std::nullopt;
  return InterfacePathIds{
      .vendor = *vendor, .product = *product, .interface_number = InterfaceNumberIn(segment)};
}

std::optional<std::string> UsbPortOfLocation(std::string_view location) {
  // "Port_#0001.Hub_#0004": four decimal digits each.
  constexpr std::string_view kPort = "Port_#";
  constexpr std::string_view kHub = ".Hub_#";
  const auto digits_at = [&](std::size_t at) {
    if (location.size() < at + 4) return false;
    for (std::size_t i = at; i < at + 4; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(location[i]))) return false;
    }
    return true;
  };
  // Offset 10, just past "Port_#0001"; with ".Hub_#" and four digits the whole text must be 20
  // characters. The first digits_at call also ensures that substr at this offset cannot throw.
  const std::size_t hub = kPort.size() + 4;
  if (!location.starts_with(kPort) || !digits_at(kPort.size()) ||
      location.substr(hub, kHub.size()) != kHub || !digits_at(hub + kHub.size()) ||
      location.size() != hub + kHub.size() + 4) {
    return std::nullopt;
  }
  return std::string(location);
}

std::string DeviceLockName(std::string_view path) {
  // Object names take no backslash after their namespace.
  std::string name = "Global\\BrindleIAP-device:";
  for (const char c : FoldedPath(path)) name += c == '\\' ? '/' : c;
  return name;
}

}  // namespace brindle
