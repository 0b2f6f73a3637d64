/*
 * Drives one VirtualDeviceModel with the reports a transport passes in and turns the model's state
 * into what the transport does next. TakeOutputReport waits out the latency, swaps in a new model
 * if a finished download is followed by SETIMGTYPE, then feeds the report and looks for removal or
 * completion. Status requests go through AnswerStatus. The received image lives in the model, and
 * output_written_ records whether it has reached the output file, so the two are reset together.
 */
#include "simulator/model_player.h"

#include <cinttypes>
#include <fstream>
#include <thread>

#include "engine/text_format.h"

namespace brindle {

namespace {

constexpr ModelOptions kModelOptions{.keep_image = true, .record_reports = false};

bool IsSetImageType(std::span<const std::uint8_t> report) {
  const auto command = DecodeCommand(report);
  return command && command->code == static_cast<std::uint8_t>(Command::SETIMGTYPE);
}

}  // namespace

ModelPlayer::ModelPlayer(Scenario scenario, PlayerOptions options, Logger log)
    : scenario_(scenario),
      options_(std::move(options)),
      log_(std::move(log)),
      model_(scenario, kModelOptions) {}

// One model per download: a new handshake after a completed download starts a fresh device,
// as a real one would after its reset.
void ModelPlayer::StartOverIfDone(std::span<const std::uint8_t> report) {
  // The write comes before the swap because the image goes away with the old model. It does
  // nothing if the file was written at completion, and tries again if that failed.
  if (!model_.completed() || !IsSetImageType(report)) return;
  WriteOutput();
  model_ = VirtualDeviceModel(scenario_, kModelOptions);
  output_written_ = false;
}

ModelPlayer::Then ModelPlayer::TakeOutputReport(std::span<const std::uint8_t> report,
                                                const char* path, bool* delivered) {
  if (options_.verbose) {
    Log(FormatText("output report by %s: %zu bytes, command 0x%02x", path, report.size(),
                   report.size() > kCommandOffset ? report[kCommandOffset] : 0));
  }
  // A report of the wrong size is logged and still handed to the model.
  if (report.size() != kOutputReportSize) {
    Log(FormatText("output report of %zu bytes, expected %zu", report.size(), kOutputReportSize));
  }
  std::this_thread::sleep_for(scenario_.latency);
  StartOverIfDone(report);
  // Read after a possible fresh start and before the report is fed in, so a download is counted
  // and logged once, however many reports follow its completion.
  const bool was_completed = model_.completed();
  *delivered = model_.OnOutputReport(report);
  // Removal is checked before completion, so a report after which the device is gone is not
  // counted as a download; writing the image is left to NoteRemoval.
  if (model_.removed()) return Then::Vanish;
  if (model_.completed() && !was_completed) {
    ++downloads_completed_;
    Log(FormatText("download complete: %" PRIu64 " bytes, image type %d, xxh3 %016" PRIx64,
                   model_.received_bytes(),
                   model_.image_type() ? static_cast<int>(*model_.image_type()) : -1,
                   model_.received_digest()));
    WriteOutput();
    if (options_.exit_after_download) return Then::LeaveAfterAnswer;
  }
  return Then::Stay;
}

bool ModelPlayer::NextSendFails() const {
  return model_.NextSendFails();
}

void ModelPlayer::RefuseOutputReport(const char* path) {
  std::this_thread::sleep_for(scenario_.latency);
  model_.OnOutputReport({});
  Log(FormatText("scenario failed an output report by %s", path));
}

bool ModelPlayer::AnswerStatus(std::uint8_t report_number, std::span<std::uint8_t> status) {
  std::this_thread::sleep_for(scenario_.latency + scenario_.read_latency);
  status[0] = report_number;
  const bool ok = model_.OnStatusRequest(status);
  if (options_.verbose) {
    Log(FormatText("status request: %s, state %u, next block %u", ok ? "answered" : "failed",
                   status[kStateOffset], static_cast<unsigned>(ReadU16(status, kNextBlockOffset))));
  }
  return ok;
}

void ModelPlayer::PeekStatus(std::span<std::uint8_t> status) const {
  model_.PeekStatus(status);
}

void ModelPlayer::NoteRemoval() {
  if (model_.removed())
    Log(FormatText("scenario removes the device at block %d", scenario_.remove_at_block));
  WriteOutput();
}

bool ModelPlayer::WriteOutput() {
  if (options_.output.empty() || output_written_) return true;
  const auto& image = model_.received_image();
  std::ofstream file(options_.output, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(image.data()),
             static_cast<std::streamsize>(image.size()));
  // Closing flushes the buffer, so a full disk may show only here; hence the stream is tested
  // afterwards. On failure output_written_ stays false and a later call tries again.
  file.close();
  if (!file) {
    Log("cannot write " + options_.output.string());
    return false;
  }
  output_written_ = true;
  Log(FormatText("wrote %zu bytes to %s", image.size(), options_.output.c_str()));
  return true;
}

}  // namespace brindle
