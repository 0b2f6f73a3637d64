// Plays the virtual device model as a USB HID function through FunctionFS: answers the
// host's control requests on ep0 (descriptors, SET_IDLE, GET_REPORT, SET_REPORT), reads the
// interrupt OUT endpoint when there is one, and plays the scenario's failures on the wire
// (a stalled request) and its removal as an unbinding from the controller.
#pragma once

#include <atomic>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "simulator/model_player.h"

struct usb_ctrlrequest;
#include "simulator/usb/usb_gadget.h"

namespace brindle {

class UsbModelPlayer {
 public:
  enum class Outcome { KeepGoing, Finished, Failed };
  using Logger = ModelPlayer::Logger;

  UsbModelPlayer(UsbGadget& gadget, bool out_endpoint, Scenario scenario, PlayerOptions options,
                 Logger log);
  ~UsbModelPlayer();
  UsbModelPlayer(const UsbModelPlayer&) = delete;
  UsbModelPlayer& operator=(const UsbModelPlayer&) = delete;

  // Declares the function on ep0, opens its endpoints and binds the gadget to `udc` (the
  // first free controller when empty).
  bool Start(const std::string& udc, std::string* error);

  // Readable when ep0 has events; wake_fd when the interrupt OUT reader ended the play.
  int ep0_fd() const { return ep0_fd_; }
  int wake_fd() const { return wake_fd_; }

  // Handles one ep0 event.
  Outcome HandleEp0();
  // After wake_fd became readable: the play's end the OUT reader asked for.
  Outcome HandleWake();

  // Stops the OUT reader and closes the endpoints, which unbinds the gadget.
  void Stop();

  bool WriteOutput();
  int set_reports() const { return set_reports_; }
  int interrupt_outs() const { return interrupt_outs_; }

 private:
  using Then = ModelPlayer::Then;
  bool DeclareFunction(std::string* error);
  Outcome OnSetup(const usb_ctrlrequest& setup);
  Outcome OnGetDescriptor(const usb_ctrlrequest& setup);
  Outcome OnGetReport(const usb_ctrlrequest& setup);
  Outcome OnSetReport(const usb_ctrlrequest& setup);
  // The data stage of an IN request; false when the host gave up on it.
  bool SendData(std::span<const std::uint8_t> data, std::uint16_t length);
  void Acknowledge();
  void Stall(const usb_ctrlrequest& setup, const char* why);
  Outcome AfterOutput(Then then);
  Outcome Remove();
  void ReadInterruptOut();
  void Log(const std::string& text) const { player_.Log(text); }

  UsbGadget& gadget_;
  bool out_endpoint_;
  std::mutex mutex_;  // the model, between ep0 and the interrupt OUT reader
  ModelPlayer player_;
  int ep0_fd_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int wake_fd_ = -1;
  bool output_seen_ = false;  // since the host configured the device
  std::atomic<bool> stopping_ = false;
  std::atomic<bool> reader_done_ = false;
  std::atomic<bool> leave_ = false;  // the OUT reader's report ended the play
  std::thread out_reader_;
  std::atomic<int> set_reports_ = 0;
  std::atomic<int> interrupt_outs_ = 0;
};

}  // namespace brindle
