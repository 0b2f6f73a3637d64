// The SHA-256 of an image file, so that a record names exactly which bytes went out.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace brindle::cli {

// Lower-case hex; nothing when the file cannot be read whole.
std::optional<std::string> Sha256OfFile(const std::filesystem::path& file);

}  // namespace brindle::cli
