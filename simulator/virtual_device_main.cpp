// brindleiap-virtual-device: a Brindle device made of the virtual device model, visible to
// the whole system as a HID device (and a hidraw node): through /dev/uhid, or as a USB gadget
// on a USB device controller (--usb), which the host reaches through its own usbcore and
// usbhid.
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/brindleiap_version.h"
#include "engine/device_connection.h"
#include "engine/hex_id.h"
#include "engine/report_descriptor_bytes.h"
#include "platform/std_streams.h"
#include "simulator/uhid/kernel_log_watch.h"
#include "simulator/uhid/uhid_device.h"
#include "simulator/uhid/uhid_model_player.h"
#include "simulator/usb/usb_gadget.h"
#include "simulator/usb/usb_model_player.h"

namespace {

using namespace brindle;

// Main ends with one of these three codes: a refused command line, scenario or ID gives 2 before
// any device is made, and a failure after that gives 1.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitBadInput = 2;

// A string_view need not end in a null, so the precision of %.*s bounds the print; printf takes
// that precision as an int, hence the cast.
void Log(std::string_view text) {
  std::fprintf(stderr, "brindleiap-virtual-device: %.*s\n", static_cast<int>(text.size()),
               text.data());
}

// Device IDs are 16-bit: one to four hex digits, nothing else.
bool ParseId(const std::string& text, std::uint16_t& out) {
  // When the text does not parse, `out` keeps its earlier value and only the result tells.
  const auto id = ParseHexDigits<std::uint16_t>(text);
  if (id) out = *id;
  return id.has_value();
}

// SIGINT and SIGTERM arrive as readable data on a descriptor, beside the uhid one.
int BlockTerminationSignals() {
  // Blocking comes first: an unblocked SIGINT or SIGTERM would end the process by its default
  // action, and the image would not be written nor the device removed after the poll loop.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) return -1;
  return signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
}

// Waits without a timeout and returns an exit code when a signal comes, the node reports an error
// or the player is done. It only returns the code; writing the image and destroying the device are
// left to PlayUhid, which does both after any return from here.
int RunUhid(UhidDevice& device, UhidModelPlayer& player, int signal_fd, KernelLogWatch* log_watch) {
  // poll passes over an entry with a negative descriptor and sets its revents to 0, so a null
  // log_watch needs no second array and is not dereferenced below.
  pollfd fds[3] = {{device.fd(), POLLIN, 0},
                   {signal_fd, POLLIN, 0},
                   {log_watch ? log_watch->fd() : -1, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      Log(std::string("poll: ") + std::strerror(errno));
      return kExitFailed;
    }
    // The log first: its news must not be lost to a termination arriving at the same time.
    if (fds[2].revents & POLLIN) {
      if (const int drops = log_watch->CountDrops(); drops > 0) {
        Log(std::string("the kernel dropped ") + std::to_string(drops) +
            " output report(s): its uhid queue of 32 events was full");
      }
    }
    // A signal is taken before device events, so a busy host cannot put off the end. It is a
    // normal end: the code is 0 even if reading the signal's name fails.
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info{};
      if (read(signal_fd, &info, sizeof info) > 0) Log(strsignal(static_cast<int>(info.ssi_signo)));
      return kExitOk;
    }
    // poll reports these two conditions without being asked for them, which is why the events
    // field names only POLLIN.
    if (fds[0].revents & (POLLERR | POLLHUP)) {
      Log("uhid node reported an error");
      return kExitFailed;
    }
    if (fds[0].revents & POLLIN) {
      switch (player.HandleEvents()) {
        case UhidModelPlayer::Outcome::KeepGoing:
          break;
        case UhidModelPlayer::Outcome::Finished:
          return kExitOk;
        case UhidModelPlayer::Outcome::Failed:
          return kExitFailed;
      }
    }
  }
}

// The same loop for the gadget, with the signal looked at first; PlayUsb stops the player and
// writes the image after it returns.
int RunUsb(UsbModelPlayer& player, int signal_fd) {
  pollfd fds[3] = {
      {player.ep0_fd(), POLLIN, 0}, {signal_fd, POLLIN, 0}, {player.wake_fd(), POLLIN, 0}};
  for (;;) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      Log(std::string("poll: ") + std::strerror(errno));
      return kExitFailed;
    }
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info{};
      if (read(signal_fd, &info, sizeof info) > 0) Log(strsignal(static_cast<int>(info.ssi_signo)));
      return kExitOk;
    }
    // The wake descriptor is served before ep0. Once HandleWake answers Finished or Failed, ep0 is
    // left alone, so that answer decides the exit code and is not overwritten by HandleEp0.
    UsbModelPlayer::Outcome outcome = UsbModelPlayer::Outcome::KeepGoing;
    if (fds[2].revents & POLLIN) outcome = player.HandleWake();
    if (outcome == UsbModelPlayer::Outcome::KeepGoing && (fds[0].revents & POLLIN))
      outcome = player.HandleEp0();
    switch (outcome) {
      case UsbModelPlayer::Outcome::KeepGoing:
        break;
      case UsbModelPlayer::Outcome::Finished:
        return kExitOk;
      case UsbModelPlayer::Outcome::Failed:
        return kExitFailed;
    }
  }
}

// Main fills this from the command line for both front ends. out_endpoint and full_speed are
// refused without usb, and status_on_interrupt_in is read by PlayUhid alone.
struct Settings {
  Scenario scenario;
  std::string scenario_text;
  UhidDeviceInfo info;
  PlayerOptions options;
  std::string uhid_path;
  // Kept apart from udc, which stays empty when --usb names no controller.
  bool usb = false;
  std::string udc;  // empty: the first free one
  std::string manufacturer;
  bool out_endpoint = false;
  bool full_speed = false;
  bool status_on_interrupt_in = false;
};

std::string CreatedLine(const Settings& settings, const std::string& where) {
  char text[512];
  // snprintf stops at 511 characters and a null, so a long name or scenario shortens the line
  // instead of overrunning the buffer. IDs are padded to four digits: 1 is shown as 0001.
  std::snprintf(text, sizeof text, "created %04X:%04X \"%s\" serial \"%s\"%s, scenario %s",
                settings.info.vendor_id, settings.info.product_id, settings.info.name.c_str(),
                settings.info.serial.c_str(), where.c_str(), settings.scenario_text.c_str());
  return text;
}

// Opens the node, creates the device and plays it until RunUhid returns; the image is written
// before the device is destroyed.
int PlayUhid(Settings& settings, int signal_fd) {
  std::string error;
  UhidDeviceInfo& info = settings.info;
  for (const std::string& unplayed : UnplayedItems(settings.scenario, ScenarioPlayer::Uhid))
    Log(unplayed);
  // The descriptor has to be in `info` before Create is given it below.
  info.report_descriptor.assign(kBrindleReportDescriptor.begin(), kBrindleReportDescriptor.end());
  // The device first: without it nothing else matters, and its fix is the one line to say.
  auto device = UhidDevice::Open(settings.uhid_path, &error);
  if (!device) {
    Log(error + "; run as root, after 'modprobe uhid'");
    return kExitFailed;
  }
  // Without the kernel log (not root, or a restricted log) dropped reports go unnoticed.
  auto log_watch = KernelLogWatch::Open("/dev/kmsg", info.vendor_id, info.product_id, &error);
  // A null watch does not stop the run: RunUhid then waits on the other two descriptors only.
  if (!log_watch) Log(error + "; dropped output reports will not be noticed");
  if (!device->Create(info, &error)) {
    Log(error);
    return kExitFailed;
  }
  Log(CreatedLine(settings, ""));

  UhidModelPlayer player(*device, settings.scenario, settings.options, Log,
                         settings.status_on_interrupt_in);
  // From here the code can only turn into a failure: an image that cannot be written or a device
  // that cannot be destroyed overrides a good result of the loop.
  int code = RunUhid(*device, player, signal_fd, log_watch.get());
  if (!player.WriteOutput()) code = kExitFailed;
  Log(std::string("output reports taken: ") + std::to_string(player.output_events()) +
      " as output events, " + std::to_string(player.set_reports()) + " as Set_Report");
  Log(std::string("opened by the host ") + std::to_string(player.opens()) + " time(s)");
  if (settings.status_on_interrupt_in) {
    Log(std::string("status reports sent on interrupt IN: ") +
        std::to_string(player.input_reports()));
  }
  if (device->created()) {
    if (device->Destroy(&error)) {
      Log("device removed");
    } else {
      Log(error);
      code = kExitFailed;
    }
  }
  return code;
}

int PlayUsb(Settings& settings, int signal_fd) {
  std::string error;
  if (settings.out_endpoint && settings.scenario.fail_send_at > 0) {
    Log("fail-send: the host cannot see a failed send by interrupt OUT; those reports are "
        "dropped (those by SET_REPORT are stalled)");
  }
  // Done before Create, so it cannot touch the gadget this run makes.
  UsbGadget::RemoveStale(Log);
  const GadgetIdentity identity{.vendor_id = settings.info.vendor_id,
                                .product_id = settings.info.product_id,
                                .manufacturer = settings.manufacturer,
                                .product = settings.info.name,
                                .serial = settings.info.serial,
                                .full_speed_only = settings.full_speed};
  auto gadget = UsbGadget::Create(identity, &error);
  if (!gadget) {
    Log(error);
    return kExitFailed;
  }
  // Declared outside the block because it outlives the player. The player is built on *gadget, so
  // the block ends its life before gadget.reset() destroys the gadget.
  int code = kExitOk;
  {
    UsbModelPlayer player(*gadget, settings.out_endpoint, settings.scenario, settings.options, Log);
    // On this early return the player is destroyed first and the gadget after it, by the order of
    // their scopes.
    if (!player.Start(settings.udc, &error)) {
      Log(error);
      return kExitFailed;
    }
    // The controller's name comes from the gadget, since settings.udc is empty when the first free
    // one was asked for.
    Log(CreatedLine(settings,
                    " on " + gadget->udc() + (settings.out_endpoint ? " with interrupt OUT" : "")));
    code = RunUsb(player, signal_fd);
    player.Stop();
    if (!player.WriteOutput()) code = kExitFailed;
    Log(std::string("output reports taken: ") + std::to_string(player.set_reports()) +
        " by SET_REPORT, " + std::to_string(player.interrupt_outs()) + " by interrupt OUT");
  }
  // Reset by hand so that the removal is over when the next line reports it.
  gadget.reset();
  Log("gadget removed");
  return code;
}

}  // namespace

// Checks everything the user typed first, then blocks the signals, then hands over to one front
// end.
int Main(int argc, char** argv) {
  CLI::App app{
      "Creates a Brindle device through /dev/uhid, or as a USB gadget with --usb, and plays it "
      "until it is removed."};
  app.name("brindleiap-virtual-device");
  app.set_version_flag("--version", std::string("brindleiap-virtual-device ") + kVersion);
  Settings settings;
  // These defaults are set before the options are added, because capture_default_str takes the
  // value of that moment for the help text.
  settings.scenario_text = "ok";
  settings.uhid_path = "/dev/uhid";
  settings.manufacturer = "Brindle";
  settings.info.name = "Brindle virtual device";
  // The IDs stay text through the parse: bare hex digits such as 5C21 are no plain integer, so
  // ParseId converts them afterwards.
  std::string vid_text = FormatHexId(kDefaultVendorId);
  std::string pid_text = FormatHexId(kDefaultProductId);
  app.add_option("--scenario", settings.scenario_text, "Faults to play (see Scenarios below)")
      ->capture_default_str();
  app.footer(ScenarioHelp(ScenarioPlayer::Usb, "--scenario SCENARIO") +
             "Through /dev/uhid, and by an interrupt OUT endpoint, a failed send cannot be seen "
             "by the host: those reports are dropped.");
  app.add_option("--output", settings.options.output,
                 "Write the received image here when a download ends and on exit");
  app.add_option("--vid", vid_text, "Vendor ID in hex")->capture_default_str();
  app.add_option("--pid", pid_text, "Product ID in hex")->capture_default_str();
  app.add_option("--name", settings.info.name, "Device name (the USB product string)")
      ->capture_default_str();
  app.add_option("--serial", settings.info.serial,
                 "Serial number (the HID device's unique ID, the USB serial number string)")
      ->check([](const std::string& text) {
        // CLI11 takes an empty string from a check as approval and any other as the error to show:
        // 63 characters pass, 64 do not.
        return text.size() < 64 ? std::string() : std::string("at most 63 characters");
      });
  app.add_option("--uhid", settings.uhid_path, "uhid node")->capture_default_str();
  // Zero or one value is allowed, so --usb may stand alone; its presence is counted after the
  // parse.
  app.add_option("--usb", settings.udc,
                 "Be a USB gadget on this USB device controller (a name in /sys/class/udc), or "
                 "on the first free one when none is named")
      ->expected(0, 1);
  app.add_option("--manufacturer", settings.manufacturer, "USB manufacturer string")
      ->capture_default_str();
  app.add_flag("--out-endpoint", settings.out_endpoint,
               "USB: declare an interrupt OUT endpoint (output reports may then come on it)");
  app.add_flag("--full-speed", settings.full_speed, "USB: run at full speed only");
  app.add_flag("--exit-after-download", settings.options.exit_after_download,
               "Remove the device and exit once a download has ended");
  app.add_flag("--status-on-interrupt-in", settings.status_on_interrupt_in,
               "uhid: also send the status on interrupt IN after each output report and when "
               "the host opens the device, for hosts whose status read returns the last input "
               "report (Wine)");
  app.add_flag("--verbose", settings.options.verbose, "Log every event");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version end well; every other parse error is bad input, as the man page says.
    return app.exit(e) == 0 ? kExitOk : kExitBadInput;
  }
  settings.usb = app.count("--usb") > 0;
  if (!settings.usb && (settings.out_endpoint || settings.full_speed)) {
    Log("--out-endpoint and --full-speed need --usb");
    return kExitBadInput;
  }

  std::string error;
  const auto scenario = Scenario::Parse(settings.scenario_text, &error);
  if (!scenario) {
    Log(error);
    return kExitBadInput;
  }
  settings.scenario = *scenario;
  if (!ParseId(vid_text, settings.info.vendor_id) || !ParseId(pid_text, settings.info.product_id)) {
    Log("vendor and product IDs are one to four hex digits");
    return kExitBadInput;
  }

  // Blocked before either front end starts, so a signal that comes while the device is being made
  // stays pending and is seen by the first poll.
  const int signal_fd = BlockTerminationSignals();
  if (signal_fd < 0) {
    Log(std::string("signalfd: ") + std::strerror(errno));
    return kExitFailed;
  }
  const int code = settings.usb ? PlayUsb(settings, signal_fd) : PlayUhid(settings, signal_fd);
  close(signal_fd);
  return code;
}

int main(int argc, char** argv) {
  // Comes before anything is opened: a new file would otherwise take the number of a closed
  // standard descriptor, and log lines would land in it.
  brindle::platform::OpenClosedStandardStreams();
  try {
    // Catching here also makes the stack unwind, so the destructors of a device, gadget or player
    // made so far do run.
    return Main(argc, argv);
  } catch (const std::exception& e) {
    Log(e.what());
    return kExitFailed;
  }
}
