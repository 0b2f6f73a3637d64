// The SHA-256 of an image, so that a record names exactly which bytes went out.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace brindle::line {

// Lower-case hex.
std::string Sha256Hex(std::span<const std::uint8_t> bytes);

}  // namespace brindle::line
