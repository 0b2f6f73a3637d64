/*
 * Makes arbitrary bytes storable as text: valid UTF-8 other than NUL is copied through, each other
 * byte becomes a visible escape, and a separate helper writes every byte as hex.
 */
#include "records/utf8_text.h"

namespace brindle::records {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The length of the valid UTF-8 sequence at the start of `text`, 0 when there is none: no
// overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t ValidSequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // Reads without a size check, so the text must not be empty; the loop in ValidUtf8 ensures it.
  const unsigned char lead = byte(0);
  if (lead >= 0x01 && lead <= 0x7F) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // E0 80 would start an overlong form and ED A0 the surrogate U+D800, so the second byte's
    // range narrows.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(i);
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return 0;
  }
  return length;
}

}  // namespace

std::string ValidUtf8(std::string_view text, bool* changed) {
  *changed = false;
  std::string valid;
  valid.reserve(text.size());
  while (!text.empty()) {
    const std::size_t length = ValidSequenceLength(text);
    if (length > 0) {
      valid.append(text.substr(0, length));
      text.remove_prefix(length);
      continue;
    }
    const auto bad = static_cast<unsigned char>(text.front());
    valid += "\\x";
    valid += kHex[bad >> 4];
    valid += kHex[bad & 0x0F];
    // Only one byte goes, so the bytes after it get their own chance: E2 82 41 becomes \xe2\x82A.
    text.remove_prefix(1);
    *changed = true;
  }
  return valid;
}

std::string HexOfBytes(std::string_view text) {
  std::string hex;
  hex.reserve(text.size() * 2);
  for (const char c : text) {
    // Where char is signed, a byte from 0x80 up would otherwise give a negative index.
    const auto byte = static_cast<unsigned char>(c);
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0x0F];
  }
  return hex;
}

}  // namespace brindle::records
