// SHA-256 and random bytes from each system's library, checked against published values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/random_bytes.h"
#include "platform/sha256.h"

namespace brindle::platform {
namespace {

std::string Hex(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : digest) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

struct Vector {
  std::string input;
  std::size_t repeat;
  std::string digest;
};

class Sha256Vectors : public testing::TestWithParam<Vector> {};

// Fed whole and in uneven pieces that cross the 64-byte block boundary: both give the value.
TEST_P(Sha256Vectors, WholeAndInPieces) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < GetParam().repeat; ++i) {
    const auto piece = Bytes(GetParam().input);
    bytes.insert(bytes.end(), piece.begin(), piece.end());
  }
  Sha256 whole;
  whole.Add(bytes);
  const auto whole_digest = whole.Finish();
  ASSERT_TRUE(whole_digest.has_value());
  EXPECT_EQ(Hex(*whole_digest), GetParam().digest);

  Sha256 pieces;
  for (std::size_t at = 0, size = 1; at < bytes.size(); at += size, size = size * 3 % 97 + 1) {
    pieces.Add(std::span(bytes).subspan(at, std::min(size, bytes.size() - at)));
  }
  const auto pieces_digest = pieces.Finish();
  ASSERT_TRUE(pieces_digest.has_value());
  EXPECT_EQ(Hex(*pieces_digest), GetParam().digest);
}

INSTANTIATE_TEST_SUITE_P(
    Published, Sha256Vectors,
    testing::Values(
        Vector{"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        Vector{"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        Vector{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
               "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        Vector{"a", 1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}));

TEST(Sha256, IsSpentAfterFinish) {
  Sha256 digest;
  digest.Add(Bytes("abc"));
  ASSERT_TRUE(digest.Finish().has_value());
  EXPECT_FALSE(digest.Finish().has_value());
}

// Larger than one request to the kernel may give at once; two fills never repeat.
TEST(RandomBytes, FillsLargeBuffersAndDoesNotRepeat) {
  std::vector<std::uint8_t> first(40u << 20);
  std::vector<std::uint8_t> second(16);
  ASSERT_TRUE(FillRandom(first));
  ASSERT_TRUE(FillRandom(second));
  EXPECT_NE(std::vector<std::uint8_t>(first.begin(), first.begin() + 16), second);
  // The tail is filled too, not left as zeros by a short read.
  EXPECT_FALSE(std::all_of(first.end() - 4096, first.end(), [](std::uint8_t b) { return b == 0; }));
}

}  // namespace
}  // namespace brindle::platform
