/*
 * Turns a request into a run that is ready to start, or into the first refusal met. The marks, the
 * device node and the file's size are tested first, then the image is loaded and inspected, then
 * the log, the simulated line and the history are settled; the devices are made last. The
 * PreparedRun owns what its jobs use, apart from a history or reporter the caller lends. Start
 * comes before the run methods, which empty the event queue before they return. LookAtImage uses
 * the same size check and loading to describe an image without a run.
 */
#include "service/run_preparation.h"

#include <cstdlib>
#include <system_error>

#include "device/system_devices.h"
#include "engine/image_choices.h"
#include "platform/readable_file.h"
#include "platform/utf8_path.h"
#include "simulator/simulated_line.h"

namespace brindle::service {

namespace {

// Callers pass `said` as true only for refusals from the image checks, which were given the same
// notes to write to.
Preparation Refused(Refusal refusal, CheckNotes notes = {}, bool said = false) {
  return Preparation{.run = nullptr,
                     .refusal = std::move(refusal),
                     .refusal_said = said,
                     .notes = std::move(notes)};
}

// An image refused from the size of its file, before it is read; nothing for a file that is no
// regular file (the load says why) or may be read.
std::optional<Refusal> RefusalBySize(const std::filesystem::path& path, bool configuration,
                                     bool force, CheckNotes* notes) {
  const auto found = platform::LookAt(path);
  // Nothing here means only "go on and load": it does not say the image is good.
  if (!found || found->type != platform::FileType::Regular) return std::nullopt;
  return CheckImageFileSize(path, static_cast<std::uint64_t>(found->stamp.size), configuration,
                            force, notes);
}

}  // namespace

// Takes over the image, so PrepareRun must use image_ from then on. The device path is made
// canonical because it is later compared with the devices' nodes as plain text.
PreparedRun::PreparedRun(line::LoadedImage image, const RunRequest& request)
    : image_(std::move(image)),
      vendor_id_(request.vendor_id),
      product_id_(request.product_id),
      device_(CanonicalDevicePath(request.device)),
      serial_(request.serial),
      port_(request.port),
      diagnostics_(request.diagnostics) {}

PreparedRun::~PreparedRun() {
  // The jobs end before what they record into and read from goes.
  line_.reset();
}

void PreparedRun::SetTraces(
    std::function<std::unique_ptr<DebugTrace>(const InventoryDevice&)> make_trace) {
  setup_.make_trace = std::move(make_trace);
}

void PreparedRun::Start(line::ProductionReporter& reporter) {
  // The line is built over the queue, so the queue comes first. Until this has run line_ is null,
  // and the run and stop methods use it without a test.
  queued_ = std::make_unique<line::QueuedReporter>(reporter);
  line_ = std::make_unique<line::ProductionLine>(*inventory_.devices, *queued_, setup_);
}

line::LineResult PreparedRun::RunAll() {
  const line::LineResult result = line_->RunAll();
  // The result waits for the queue, so a summary the caller prints on return comes after the last
  // event.
  queued_->Flush();
  return result;
}

line::LineResult PreparedRun::RunFirst(std::chrono::milliseconds wait) {
  const line::LineResult result = line_->RunFirst(wait);
  queued_->Flush();
  return result;
}

line::LineResult PreparedRun::RunStation(const line::StationSettings& settings) {
  const line::LineResult result = line_->RunStation(settings);
  queued_->Flush();
  return result;
}

void PreparedRun::StopTaking() {
  line_->StopTaking();
}

void PreparedRun::StopRunning() {
  line_->StopRunning();
}

void PreparedRun::ExplainNoneFound(StatusLog& status) {
  if (simulated_ || (device_.empty() && serial_.empty() && port_.empty())) return;
  // Waited for, the node never came: there is nothing there to call a wrong one.
  if (!device_.empty() && !DevicePathPresent(device_)) {
    status.Append("ERROR: " + device_ + " did not appear within the wait\r\n");
    return;
  }
  // A new search with the same node, serial number and port, made for what it writes to `status`.
  // Should a device turn up this time, it is closed at once and no job runs on it.
  const auto explain = MakeSystemFinder(
      {.only_device = device_, .diagnostics = diagnostics_, .serial = serial_, .port = port_});
  if (auto found = explain->Find(vendor_id_, product_id_, status)) found->Close();
}

std::optional<line::ImageFacts> LookAtImage(const std::filesystem::path& path, int radio_index,
                                            std::string* error) {
  // `radio_index` must name an existing choice, as the pointer is used without a null test; the
  // same holds in PrepareRun.
  const ImageChoice* choice = ImageChoiceOfIndex(radio_index);
  CheckNotes notes;
  // Force is off and the notes are dropped: the caller gets only the refusal, as text.
  if (auto refusal = RefusalBySize(path, choice->configuration, false, &notes)) {
    refusal->subject.clear();  // the caller names the file
    *error = Wording(*refusal);
    return std::nullopt;
  }
  auto image = line::LoadedImage::Load(path, std::string(choice->cli_name), error);
  if (!image) return std::nullopt;
  return image->facts();
}

Preparation PrepareRun(const RunRequest& request) {
  const std::pair<const char*, const std::string&> marks[] = {
      {"the station name", request.origin.station},
      {"the operator", request.origin.operator_name},
      {"the work order", request.origin.work_order}};
  // The first bad mark ends the preparation, before the device or a file is looked at. An unset
  // mark is empty and passes.
  for (const auto& [which, text] : marks) {
    std::string problem = RecordMarkProblem(text);
    if (!problem.empty()) {
      return Refused({.kind = RefusalKind::RecordMark, .subject = which, .detail = problem});
    }
  }
  // Tests the flag, not the text: an empty path would otherwise count as "any device", though the
  // user did name a node.
  if (request.device_named) {
    // Waiting, the node may not exist yet; anything else that is no HID interface is a typo.
    std::string problem = DevicePathProblem(request.device, request.device_may_be_missing);
    if (!problem.empty()) {
      return Refused({.kind = RefusalKind::DeviceNode,
                      .subject = request.device,
                      .detail = std::move(problem)});
    }
  }
  const ImageChoice* choice = ImageChoiceOfIndex(request.radio_index);
  // One list for the rest of the preparation: the size check and the content check both write to
  // it, and each return from here on hands it over, refused or not.
  CheckNotes notes;
  if (auto refusal = RefusalBySize(request.image, choice->configuration, request.force, &notes)) {
    return Refused(std::move(*refusal), std::move(notes), true);
  }
  // The image is read once: every device receives these bytes, and every check and record
  // describes them.
  std::string error;
  auto image = line::LoadedImage::Load(request.image, std::string(choice->cli_name), &error);
  if (!image) {
    return Refused({.kind = RefusalKind::ImageUnreadable,
                    .subject = platform::Utf8OfPath(request.image),
                    .detail = error},
                   std::move(notes));
  }
  // The size check looked only at the file's entry and passed over what is no regular file; this
  // one judges the bytes that were loaded.
  if (auto refusal = CheckImage(request.image, *image->bytes(), choice->configuration,
                                request.force, &notes)) {
    return Refused(std::move(*refusal), std::move(notes), true);
  }
  // `force` has no say here: a digest that does not match refuses the run even when the image
  // checks were overridden.
  if (!request.expect_sha256.empty() &&
      !line::DigestMatches(image->facts().sha256, request.expect_sha256)) {
    return Refused({.kind = RefusalKind::DigestMismatch,
                    .subject = platform::Utf8OfPath(request.image),
                    .detail = image->facts().sha256,
                    .wanted = request.expect_sha256},
                   std::move(notes));
  }
  std::unique_ptr<records::TraceabilityLog> log;
  if (request.log_path) {
    // Opened only after the image has passed, so a refused image leaves the log alone.
    log = records::TraceabilityLog::Open(*request.log_path, {request.image}, &error);
    if (!log) {
      return Refused(
          {.kind = RefusalKind::LogUnusable, .subject = *request.log_path, .detail = error},
          std::move(notes));
    }
  }
  // The caller's factory wins, even with `simulate` set. Only the factory is chosen here; it is
  // called at the end, so a bad scenario is refused before any device is made.
  InventoryFactory make_inventory = request.make_inventory;
  if (!make_inventory && request.simulate) {
    auto scenarios = ParseSimulatedLine(request.scenario, request.several, &error);
    if (!scenarios) {
      return Refused(
          {.kind = RefusalKind::ScenarioInvalid, .subject = request.scenario, .detail = error},
          std::move(notes));
    }
    make_inventory = SimulatedRunInventory(
        std::move(*scenarios),
        request.one_after_another ? kSimulatedStationApart : std::chrono::milliseconds(0));
  }
  std::optional<records::HistoryTarget> history_target;
  // A keeper lent by the caller skips all of this; with neither a keeper nor a choice, the run has
  // no history.
  if (request.history == nullptr && request.history_choice) {
    records::HistoryChoice history_choice = *request.history_choice;
    history_choice.simulated = request.simulate;
    history_target =
        records::ResolveHistory(history_choice, std::getenv("BRINDLEIAP_HISTORY"), &error);
    if (!history_target) {
      return Refused({.kind = RefusalKind::HistoryRefused, .subject = {}, .detail = error},
                     std::move(notes));
    }
    // A history never takes the place of a file the run reads or logs to.
    std::vector<std::filesystem::path> inputs = {request.image};
    if (request.log_path) inputs.push_back(platform::PathOfUtf8(*request.log_path));
    // A history that is off has no file that could clash, so its path is not tested.
    const std::string problem =
        history_target->enabled ? records::HistoryFileProblem(history_target->local_path, inputs)
                                : std::string();
    if (!problem.empty()) {
      return Refused({.kind = RefusalKind::HistoryRefused,
                      .subject = history_target->local_path,
                      .detail = "--history " + problem},
                     std::move(notes));
    }
  }

  // The constructor is private and open to this friend only, so std::make_unique could not call
  // it. No refusal follows, so the recorder and devices made below never have to be undone for
  // one.
  std::unique_ptr<PreparedRun> run(new PreparedRun(std::move(*image), request));
  records::RecordKeeper* history = request.history;
  if (history_target && history_target->enabled) {
    run->own_history_ = std::make_unique<records::HistoryRecorder>(
        records::RecorderSettings{.target = *history_target,
                                  .warn = request.history_warn,
                                  .close_budget = std::chrono::milliseconds(100)});
    // The run's own recorder is declared before records_ and so outlives it. A lent one is held
    // only as a pointer: its owner must keep it alive as long as the run.
    history = run->own_history_.get();
  }
  // With neither a log nor a history, records_ stays null and the line gets a null recorder.
  if (log || history != nullptr) {
    run->records_ = std::make_unique<records::DownloadRecords>(
        request.origin, std::move(log), history, run->own_history_ != nullptr);
  }
  run->simulated_ = request.simulate || request.make_inventory != nullptr;
  if (!make_inventory) make_inventory = SystemRunInventory(request.watch_arrivals);
  // Passes the run's image, since the local one has been moved from.
  run->inventory_ = make_inventory(run->image_, choice->configuration, request.diagnostics);
  if (!request.make_inventory && !request.simulate) {
    // The filters must all match, and an empty one matches anything: serial "A1" alone takes that
    // device on any node and port. Simulated devices and the caller's own get no filter.
    run->setup_.accept = [node = run->device_, serial = request.serial,
                          port = request.port](const InventoryDevice& d) {
      return (node.empty() || d.node == node) && (serial.empty() || d.serial == serial) &&
             (port.empty() || d.port == port);
    };
  }
  // Points into the object on the heap, which stays put when `run` is moved into the Preparation,
  // so the lambda below can keep the pointer for as long as the run lives.
  const line::LoadedImage* loaded = &run->image_;
  run->setup_.settings = {.vendor_id = request.vendor_id,
                          .product_id = request.product_id,
                          .radio_index = request.radio_index,
                          .image = loaded->source(),
                          .trace_reports = request.trace};
  run->setup_.image = loaded->facts();
  run->setup_.recorder = run->records_.get();
  run->setup_.verify = run->inventory_.verify;
  run->setup_.image_changed_on_disk = [loaded] { return loaded->ChangedOnDisk(); };
  return Preparation{.run = std::move(run),
                     .refusal = std::nullopt,
                     .refusal_said = false,
                     .notes = std::move(notes)};
}

}  // namespace brindle::service
