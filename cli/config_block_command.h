#pragma once

#include <filesystem>

namespace brindle::cli {

// `config-block`: parse a configuration text file and show the block it makes.
int RunConfigBlock(const std::filesystem::path& file);

}  // namespace brindle::cli
