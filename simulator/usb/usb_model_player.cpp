/*
 * Serves a HID interface through FunctionFS files and lets the model behind player_ decide the
 * answers. Start declares the function, opens the endpoints, starts the interrupt OUT reader if
 * there is one, and binds last. From then on HandleEp0 answers control requests on the caller's
 * thread while ReadInterruptOut takes reports on its own; both feed the same player under mutex_.
 * When a report taken by the reader ends the play, it sets leave_ and signals wake_fd_, and
 * HandleWake does the unbinding on the caller's thread. Stop ends the reader before it closes the
 * files.
 */
#include "simulator/usb/usb_model_player.h"

#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include "engine/report_descriptor_bytes.h"
#include "engine/text_format.h"
#include "simulator/usb/ffs_descriptors.h"

namespace brindle {

namespace {

// Request and report type codes of the USB HID class. In GET_REPORT and SET_REPORT the high byte
// of wValue holds the report type and the low byte the report number.
constexpr std::uint8_t kGetReport = 0x01;
constexpr std::uint8_t kSetReport = 0x09;
constexpr std::uint8_t kSetIdle = 0x0A;
constexpr std::uint8_t kInputReportType = 1;
constexpr std::uint8_t kOutputReportType = 2;

std::string ErrnoText(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// FunctionFS takes each write on ep0 as one complete message, so a short write is a failure and is
// not continued; only an interrupted one is repeated.
bool WriteAll(int fd, std::span<const std::uint8_t> bytes) {
  ssize_t written;
  do {
    written = write(fd, bytes.data(), bytes.size());
  } while (written < 0 && errno == EINTR);
  return written == static_cast<ssize_t>(bytes.size());
}

// A signal that only breaks the OUT reader's blocking read.
void Interrupt(int) {}

}  // namespace

// The gadget is held by reference and must outlive its use here. No file is opened before Start.
UsbModelPlayer::UsbModelPlayer(UsbGadget& gadget, bool out_endpoint, Scenario scenario,
                               PlayerOptions options, Logger log)
    : gadget_(gadget),
      out_endpoint_(out_endpoint),
      player_(scenario, std::move(options), std::move(log)) {}

// Destroying a std::thread that is still joinable ends the program, so the reader has to be
// stopped and joined first.
UsbModelPlayer::~UsbModelPlayer() {
  Stop();
}

bool UsbModelPlayer::DeclareFunction(std::string* error) {
  const HidFunctionLayout layout{
      .report_descriptor_length = static_cast<std::uint16_t>(kBrindleReportDescriptor.size()),
      .out_endpoint = out_endpoint_,
      .interface_name = "Brindle HID"};
  // FunctionFS expects the descriptors first and the strings second, each in a write of its own.
  // Both come from one layout, so the strings match what the descriptors name.
  if (!WriteAll(ep0_fd_, FfsDescriptorsBlob(layout))) {
    if (error) *error = ErrnoText("FunctionFS refused the descriptors");
    return false;
  }
  if (!WriteAll(ep0_fd_, FfsStringsBlob(layout))) {
    if (error) *error = ErrnoText("FunctionFS refused the strings");
    return false;
  }
  return true;
}

// A failure part way leaves the files opened so far, and perhaps the reader thread, in place; Stop
// or the destructor releases them.
bool UsbModelPlayer::Start(const std::string& udc, std::string* error) {
  const auto dir = gadget_.function_dir();
  ep0_fd_ = open((dir / "ep0").c_str(), O_RDWR | O_CLOEXEC);
  if (ep0_fd_ < 0) {
    if (error) *error = ErrnoText("cannot open " + (dir / "ep0").string());
    return false;
  }
  // The endpoint files appear only after FunctionFS has accepted both blobs, so ep1 and ep2 cannot
  // be opened earlier.
  if (!DeclareFunction(error)) return false;
  in_fd_ = open((dir / "ep1").c_str(), O_RDWR | O_CLOEXEC);
  if (out_endpoint_) out_fd_ = open((dir / "ep2").c_str(), O_RDWR | O_CLOEXEC);
  if (in_fd_ < 0 || (out_endpoint_ && out_fd_ < 0)) {
    if (error) *error = ErrnoText("cannot open the endpoints in " + dir.string());
    return false;
  }
  // Non-blocking, so that HandleWake returns at once when no wake is pending.
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    if (error) *error = ErrnoText("eventfd");
    return false;
  }
  if (out_endpoint_) {
    struct sigaction action {};
    action.sa_handler = Interrupt;  // no SA_RESTART: the read must end
    // Installed before the thread starts, because the default action of SIGUSR1 would end the
    // whole process.
    sigaction(SIGUSR1, &action, nullptr);
    out_reader_ = std::thread([this] { ReadInterruptOut(); });
  }
  // Binding comes last: the host may send requests as soon as the gadget is on the bus, and by
  // then everything must be open.
  return gadget_.Bind(udc, error);
}

void UsbModelPlayer::Stop() {
  // Set before the first signal, so that a reader thrown out of its read sees the flag and leaves
  // instead of reading again.
  stopping_ = true;
  if (out_reader_.joinable()) {
    // A read blocked in FunctionFS ends only on a signal; one sent just before the read
    // starts is missed, so keep sending until the reader is gone.
    while (!reader_done_) {
      pthread_kill(out_reader_.native_handle(), SIGUSR1);
      usleep(10000);
    }
    out_reader_.join();
  }
  // The reader has been joined by now, so no thread can still use a descriptor that is closed
  // here. Each one is set to -1, which makes a second Stop, such as the destructor's, harmless.
  for (int* fd : {&out_fd_, &in_fd_, &ep0_fd_, &wake_fd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

bool UsbModelPlayer::WriteOutput() {
  std::lock_guard lock(mutex_);
  return player_.WriteOutput();
}

UsbModelPlayer::Outcome UsbModelPlayer::HandleEp0() {
  usb_functionfs_event event{};
  // The buffer has room for one event, so each call handles one; further events keep ep0 readable
  // for the next call.
  const ssize_t got = read(ep0_fd_, &event, sizeof event);
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return Outcome::KeepGoing;
  if (got != static_cast<ssize_t>(sizeof event)) {
    Log(ErrnoText("ep0 read"));
    return Outcome::Failed;
  }
  const bool verbose = player_.options().verbose;
  switch (event.type) {
    case FUNCTIONFS_SETUP:
      return OnSetup(event.u.setup);
    case FUNCTIONFS_ENABLE: {
      Log("configured by the host on " + gadget_.udc());
      std::lock_guard lock(mutex_);
      // Each new configuration starts over: until an output report arrives, status requests are
      // again taken as the host kernel's own.
      output_seen_ = false;
      break;
    }
    case FUNCTIONFS_DISABLE:
      if (verbose) Log("deconfigured by the host");
      break;
    case FUNCTIONFS_BIND:
      if (verbose) Log("function bound");
      break;
    case FUNCTIONFS_UNBIND:
      if (verbose) Log("function unbound");
      break;
    default:
      if (verbose) Log(FormatText("ignored ep0 event %u", event.type));
      break;
  }
  return Outcome::KeepGoing;
}

UsbModelPlayer::Outcome UsbModelPlayer::OnSetup(const usb_ctrlrequest& setup) {
  if (player_.options().verbose) {
    Log(FormatText("SETUP %02x %02x value %04x index %04x length %u", setup.bRequestType,
                   setup.bRequest, setup.wValue, setup.wIndex, setup.wLength));
  }
  // The mask keeps the two type bits: 0x81 gives 0x00, a standard request, and 0xA1 gives 0x20, a
  // class request.
  const unsigned type = setup.bRequestType & USB_TYPE_MASK;
  if (type == USB_TYPE_STANDARD && setup.bRequest == USB_REQ_GET_DESCRIPTOR &&
      (setup.bRequestType & USB_DIR_IN)) {
    return OnGetDescriptor(setup);
  }
  if (type == USB_TYPE_CLASS) {
    switch (setup.bRequest) {
      case kGetReport:
        return OnGetReport(setup);
      case kSetReport:
        return OnSetReport(setup);
      case kSetIdle:
        // Unanswered, it would hold up the host's binding by its control timeout.
        Acknowledge();
        return Outcome::KeepGoing;
      default:
        break;
    }
  }
  // A request that nobody answers would keep the host waiting for its timeout, so whatever is not
  // handled above is refused at once.
  Stall(setup, "unsupported request");
  return Outcome::KeepGoing;
}

UsbModelPlayer::Outcome UsbModelPlayer::OnGetDescriptor(const usb_ctrlrequest& setup) {
  // The descriptor type is the high byte: wValue 0x2200 asks for type 0x22, the report descriptor.
  const std::uint8_t kind = static_cast<std::uint8_t>(setup.wValue >> 8);
  if (kind == kHidDescriptorType) {
    SendData(HidClassDescriptor(kBrindleReportDescriptor.size()), setup.wLength);
  } else if (kind == kReportDescriptorType) {
    SendData(kBrindleReportDescriptor, setup.wLength);
  } else {
    Stall(setup, "unknown descriptor");
  }
  return Outcome::KeepGoing;
}

UsbModelPlayer::Outcome UsbModelPlayer::OnGetReport(const usb_ctrlrequest& setup) {
  const std::uint8_t report_type = static_cast<std::uint8_t>(setup.wValue >> 8);
  const std::uint8_t report_number = static_cast<std::uint8_t>(setup.wValue & 0xFF);
  if (report_type != kInputReportType || report_number != kReportId) {
    Stall(setup, "GET_REPORT of another report");
    return Outcome::KeepGoing;
  }
  std::array<std::uint8_t, kStatusReportSize> status{};
  bool ok = true;
  {
    // The lock covers only the model's answer and is released before the ep0 transfer, so a slow
    // host does not hold up the OUT reader.
    std::lock_guard lock(mutex_);
    // Until an output report was seen, `ok` stays true, so the scenario cannot fail such an early
    // request.
    if (output_seen_) {
      ok = player_.AnswerStatus(report_number, status);
    } else {
      // The host program always speaks first; a request before that is the kernel's own.
      player_.PeekStatus(status);
    }
  }
  if (ok) {
    SendData(status, setup.wLength);
  } else {
    Stall(setup, "scenario failed a status read");
  }
  return Outcome::KeepGoing;
}

UsbModelPlayer::Outcome UsbModelPlayer::OnSetReport(const usb_ctrlrequest& setup) {
  const std::uint8_t report_type = static_cast<std::uint8_t>(setup.wValue >> 8);
  if (report_type != kOutputReportType || setup.wLength == 0) {
    Stall(setup, "SET_REPORT of another report");
    return Outcome::KeepGoing;
  }
  std::unique_lock lock(mutex_);
  // Set even if the report is then refused, since the host program has spoken either way.
  output_seen_ = true;
  ++set_reports_;
  // Once its data is read the request has succeeded: a failure must stall it unseen.
  if (player_.NextSendFails()) {
    player_.RefuseOutputReport("SET_REPORT");
    lock.unlock();
    Stall(setup, "scenario failed an output report");
    return Outcome::KeepGoing;
  }
  // The read below waits for the host's data; keeping the lock would block the interrupt OUT
  // reader meanwhile.
  lock.unlock();
  std::vector<std::uint8_t> report(setup.wLength);
  const ssize_t got = read(ep0_fd_, report.data(), report.size());
  if (got < 0) {
    // EIDRM: the host went away before the data came.
    Log(ErrnoText("SET_REPORT data"));
    return Outcome::KeepGoing;
  }
  // The host may send less than wLength announced, so the report is cut to what arrived.
  report.resize(static_cast<std::size_t>(got));
  lock.lock();
  bool delivered = false;
  const Then then = player_.TakeOutputReport(report, "SET_REPORT", &delivered);
  // AfterOutput may call Remove, which locks mutex_ itself; std::mutex is not recursive, so it
  // must be free by then.
  lock.unlock();
  return AfterOutput(then);
}

UsbModelPlayer::Outcome UsbModelPlayer::AfterOutput(Then then) {
  return then == Then::Stay ? Outcome::KeepGoing : Remove();
}

bool UsbModelPlayer::SendData(std::span<const std::uint8_t> data, std::uint16_t length) {
  // The host gets at most what it asked for: of a 64-byte answer to a request for 8, the first 8
  // are sent. Shorter data goes out as it is.
  if (data.size() > length) data = data.first(length);
  if (WriteAll(ep0_fd_, data)) return true;
  // EIDRM: the request was cancelled by a disconnect.
  Log(ErrnoText("ep0 data stage"));
  return false;
}

void UsbModelPlayer::Acknowledge() {
  // For an OUT request without data, a zero-length read of ep0 completes the status stage.
  if (read(ep0_fd_, nullptr, 0) < 0) Log(ErrnoText("ep0 status stage"));
}

// FunctionFS stalls a request when it is answered in the wrong direction, and says so with
// EL2HLT.
void UsbModelPlayer::Stall(const usb_ctrlrequest& setup, const char* why) {
  if (player_.options().verbose) Log(std::string("stalled: ") + why);
  // The direction is wrong on purpose: GET_REPORT (0xA1) has the IN bit set and is answered with a
  // read, SET_REPORT (0x21) with a write.
  const ssize_t result =
      (setup.bRequestType & USB_DIR_IN) ? read(ep0_fd_, nullptr, 0) : write(ep0_fd_, nullptr, 0);
  // EL2HLT is the expected outcome here; anything else means the stall did not happen.
  if (result >= 0 || errno != EL2HLT) Log(ErrnoText("ep0 stall"));
}

UsbModelPlayer::Outcome UsbModelPlayer::Remove() {
  {
    std::lock_guard lock(mutex_);
    player_.NoteRemoval();
  }
  std::string error;
  if (!gadget_.Unbind(&error)) {
    Log(error);
    return Outcome::Failed;
  }
  Log("device unplugged (unbound from its controller)");
  return Outcome::Finished;
}

UsbModelPlayer::Outcome UsbModelPlayer::HandleWake() {
  std::uint64_t count = 0;
  // Reading resets the eventfd's counter; otherwise wake_fd_ would stay readable and wake the
  // caller again and again.
  if (read(wake_fd_, &count, sizeof count) < 0) return Outcome::KeepGoing;
  return leave_ ? Remove() : Outcome::KeepGoing;
}

// Interrupt OUT transfers are done before this program sees them: a failed one cannot be
// shown to the host, only dropped.
void UsbModelPlayer::ReadInterruptOut() {
  // A whole number of high-speed packets (1024 bytes) that holds a report: FunctionFS reads
  // OUT transfers in whole packets.
  constexpr std::size_t kPacket = 1024;
  // Rounds the report size up to whole packets: 1 to 1024 bytes give 1024, 1025 give 2048.
  std::vector<std::uint8_t> buffer((kOutputReportSize + kPacket - 1) / kPacket * kPacket);
  while (!stopping_) {
    const ssize_t got = read(out_fd_, buffer.data(), buffer.size());
    if (got < 0) {
      // EINTR: asked to stop; ESHUTDOWN: the host deconfigured us, and the next read waits
      // for the next configuration.
      if (errno != EINTR && errno != ESHUTDOWN && errno != EAGAIN) {
        Log(ErrnoText("ep2 read"));
        // The pause keeps a lasting error from spinning the loop and flooding the log.
        usleep(100000);
      }
      continue;
    }
    // A view into the buffer, valid only until the next read overwrites it.
    const auto report = std::span(buffer).first(static_cast<std::size_t>(got));
    std::unique_lock lock(mutex_);
    output_seen_ = true;
    ++interrupt_outs_;
    bool delivered = false;
    const Then then = player_.TakeOutputReport(report, "interrupt OUT", &delivered);
    lock.unlock();
    if (!delivered && then == Then::Stay) {
      Log("scenario failed an output report; dropped, the host cannot see the failure");
    }
    if (then != Then::Stay) {
      // Set before the wake is written, so that HandleWake finds it true when the eventfd becomes
      // readable.
      leave_ = true;
      const std::uint64_t one = 1;
      if (write(wake_fd_, &one, sizeof one) < 0) Log(ErrnoText("wake"));
      break;
    }
  }
  // Stop keeps sending signals until it sees this flag, so every way out of the loop has to pass
  // here.
  reader_done_ = true;
}

}  // namespace brindle
