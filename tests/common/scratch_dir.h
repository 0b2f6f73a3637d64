// A directory of its own for each test, removed with everything in it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace brindle {

class ScratchDir {
 public:
  ScratchDir() {
    // A name no other test or process holds: create_directory answers false for one that is.
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      auto candidate = base / ("brindleiap-test-" + std::to_string(random()));
      std::error_code error;
      if (std::filesystem::create_directory(candidate, error)) path_ = std::move(candidate);
    }
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  std::filesystem::path Write(const std::string& name, const std::string& content) const {
    std::ofstream(path_ / name, std::ios::binary) << content;
    return path_ / name;
  }

  // A file of `size` bytes that takes no room on disk (where the file system can).
  std::filesystem::path Sparse(const std::string& name, std::uintmax_t size) const {
    const auto file = path_ / name;
    std::ofstream(file, std::ios::binary).close();
    std::error_code ignored;
    std::filesystem::resize_file(file, size, ignored);
    return file;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace brindle
