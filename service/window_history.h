// The window's downloads in the history. The image's SHA-256 is made from the bytes the job
// reads as it sends them, so the file is not read a second time for it. Warnings go to
// standard error; the Status pane is the device's story alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "engine/device_connection.h"
#include "engine/download_outcome.h"
#include "engine/image_source.h"
#include "line/sha256.h"
#include "records/download_record.h"

namespace brindle::service {

// The history of a window of the program, where BRINDLEIAP_HISTORY or else the default file
// says; null when it is off or refused (said on standard error).
std::unique_ptr<records::RecordKeeper> WindowHistoryRecorder(
    std::function<void(const std::string&)> warn);

class WindowHistory {
 public:
  // Where BRINDLEIAP_HISTORY, or else the default file, says; null when it is off or refused
  // (said on standard error).
  static std::shared_ptr<WindowHistory> FromEnvironment();
  // A window's history: none over virtual devices, which leave the history alone; otherwise
  // FromEnvironment().
  static std::shared_ptr<WindowHistory> ForWindow(bool virtual_devices);

  explicit WindowHistory(std::unique_ptr<records::RecordKeeper> recorder);
  ~WindowHistory();
  WindowHistory(const WindowHistory&) = delete;
  WindowHistory& operator=(const WindowHistory&) = delete;

  // One download's record in the making, on the worker: the job's request takes it as its
  // image reader, and Finish hands the record over.
  class Download final : public brindle::ImageReadSink {
   public:
    Download(WindowHistory& owner, std::filesystem::path image);
    void Read(std::span<const std::uint8_t> bytes) override;
    // `connection`: the one the job ran on, if any; `radio_index` the choice the job ended with;
    // `config_block` the block the job built, for a configuration.
    void Finish(const brindle::DownloadOutcome& outcome,
                const brindle::DeviceConnection* connection, int radio_index,
                std::uint32_t vendor_id, std::uint32_t product_id,
                std::span<const std::uint8_t> config_block);

   private:
    WindowHistory& owner_;
    const std::filesystem::path image_;
    const std::chrono::system_clock::time_point started_ = std::chrono::system_clock::now();
    brindle::line::Sha256Stream digest_;
    std::uint64_t read_ = 0;
  };

  std::unique_ptr<Download> Begin(std::filesystem::path image);

 private:
  std::unique_ptr<records::RecordKeeper> recorder_;
};

}  // namespace brindle::service
