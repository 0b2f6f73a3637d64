/*
 * Builds a USB gadget out of configfs directories and attributes, mounts the FunctionFS instance
 * behind its function, and attaches the whole to a device controller by name. Create makes the
 * tree from the outside in and returns an object that owns it; Bind and Unbind then write the
 * gadget's UDC attribute, and the destructor takes everything down through Remove. RemoveStale
 * runs the same teardown on gadgets found in configfs whose process is gone. That works because
 * the function name and the mount folder are both derived from the gadget's name.
 */
#include "simulator/usb/usb_gadget.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

namespace brindle {

namespace fs = std::filesystem;

namespace {

const fs::path kConfigfs = "/sys/kernel/config";
const fs::path kGadgets = "/sys/kernel/config/usb_gadget";
const fs::path kUdcClass = "/sys/class/udc";
// The process ID follows this prefix, as in brindleiap.1234. RemoveStale parses it from there, and
// InstanceName needs the dot.
constexpr std::string_view kNamePrefix = "brindleiap.";
// What the kernel shows of our program's name in /proc/PID/comm (15 characters).
constexpr std::string_view kOurComm = "brindleiap-virt";

std::string ErrnoText(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// configfs attributes take one write of the whole value.
bool WriteAttribute(const fs::path& path, const std::string& value, std::string* error) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (!file) {
    if (error) *error = ErrnoText("cannot open " + path.string());
    return false;
  }
  // stdio buffers the value, so the kernel gets to refuse it only at the flush; checking fputs
  // alone would miss a rejected attribute. An empty value causes no write at all.
  const bool written = std::fputs(value.c_str(), file) >= 0 && std::fflush(file) == 0;
  // fclose may change errno, so the cause of the failure is kept across it for the message.
  const int saved = errno;
  std::fclose(file);
  if (!written) {
    errno = saved;
    if (error) *error = ErrnoText("cannot write '" + value + "' to " + path.string());
  }
  return written;
}

// Gives an empty string when the file cannot be opened, which callers take as "not bound" or "no
// such process".
std::string ReadLine(const fs::path& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

// A directory that is already there counts as success.
bool MakeDir(const fs::path& path, std::string* error) {
  if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return true;
  if (error) *error = ErrnoText("cannot create " + path.string());
  return false;
}

std::string Hex4(std::uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04x", value);
  return text;
}

// The FunctionFS instance's name: the function folder is "ffs.NAME", the mount's device NAME.
std::string InstanceName(const std::string& gadget) {
  // brindleiap.1234 gives brindleiap1234. The name must hold a dot: without one, find returns npos
  // and erase throws.
  std::string name = gadget;
  name.erase(name.find('.'), 1);
  return name;
}

// brindleiap.1234 gives /run/brindleiap-ffs.1234. Create and RemoveStale both compute it here, so
// a later run finds the mount of a killed one.
fs::path MountDirFor(const std::string& gadget) {
  std::error_code ec;
  const fs::path base = fs::is_directory("/run", ec) ? "/run" : "/tmp";
  return base / ("brindleiap-ffs." + gadget.substr(kNamePrefix.size()));
}

// A process that is gone reads as an empty name, and a reused PID shows another program's name;
// both count as not ours.
bool ProcessIsOurs(pid_t pid) {
  return ReadLine(std::string("/proc/") + std::to_string(pid) + "/comm").starts_with(kOurComm);
}

// Controllers that a gadget of configfs is bound to.
bool UdcInUse(const std::string& udc) {
  std::error_code ec;
  for (const auto& gadget : fs::directory_iterator(kGadgets, ec)) {
    // An unbound gadget reads as an empty line, which matches no controller.
    if (ReadLine(gadget.path() / "UDC") == udc) return true;
  }
  return false;
}

}  // namespace

UsbGadget::UsbGadget(std::string name, fs::path dir, fs::path mount_dir)
    : name_(std::move(name)), dir_(std::move(dir)), mount_dir_(std::move(mount_dir)) {}

UsbGadget::~UsbGadget() {
  Remove(name_, mount_dir_);
}

// Undoes what Create did, in reverse, skipping whatever is not there.
void UsbGadget::Remove(const std::string& name, const fs::path& mount_dir) {
  const fs::path dir = kGadgets / name;
  const std::string function = "ffs." + InstanceName(name);
  // The controller is released before anything is dismantled. The value is a newline because an
  // empty string would never reach the kernel.
  if (!ReadLine(dir / "UDC").empty()) WriteAttribute(dir / "UDC", "\n", nullptr);
  // configfs refuses to remove a directory that is still linked to or still holds directories made
  // by hand, so the link goes before the function and the strings go before their configuration.
  unlink((dir / "configs/c.1" / function).c_str());
  rmdir((dir / "configs/c.1/strings/0x409").c_str());
  rmdir((dir / "configs/c.1").c_str());
  // MNT_DETACH takes the mount out of the tree even while files in it are open, where a plain
  // unmount would fail as busy.
  umount2(mount_dir.c_str(), MNT_DETACH);
  rmdir(mount_dir.c_str());
  rmdir((dir / "functions" / function).c_str());
  rmdir((dir / "strings/0x409").c_str());
  rmdir(dir.c_str());
}

void UsbGadget::RemoveStale(const Logger& log) {
  std::error_code ec;
  // Names are collected first, so that no directory is removed while the iterator is walking over
  // them.
  std::vector<std::string> stale;
  for (const auto& gadget : fs::directory_iterator(kGadgets, ec)) {
    const std::string name = gadget.path().filename().string();
    if (!name.starts_with(kNamePrefix)) continue;
    // atol gives 0 when no number follows the prefix, and such a gadget is left alone.
    const auto pid = std::atol(name.c_str() + kNamePrefix.size());
    if (pid > 0 && !ProcessIsOurs(static_cast<pid_t>(pid))) stale.push_back(name);
  }
  for (const std::string& name : stale) {
    Remove(name, MountDirFor(name));
    // Remove reports nothing, so its success is judged by whether the folder is still there.
    log(fs::exists(kGadgets / name) ? "cannot remove the gadget " + name + " of a killed run"
                                    : "removed the gadget " + name + " of a killed run");
  }
}

std::unique_ptr<UsbGadget> UsbGadget::Create(const GadgetIdentity& identity, std::string* error) {
  std::error_code ec;
  if (!fs::is_directory(kGadgets, ec)) {
    if (error) {
      *error = "no USB gadget support in configfs (" + kGadgets.string() +
               "); run as root, after 'modprobe -a configfs libcomposite usb_f_fs' and "
               "'mount -t configfs none " +
               kConfigfs.string() + "'";
    }
    return nullptr;
  }
  // One gadget per process: a second one made meanwhile would get the same name and share the
  // first one's folders.
  const std::string name = std::string(kNamePrefix) + std::to_string(getpid());
  const fs::path dir = kGadgets / name;
  // The object exists before the first directory does, so each early return below lets the
  // destructor clear a half-built tree.
  std::unique_ptr<UsbGadget> gadget(new UsbGadget(name, dir, MountDirFor(name)));
  if (!MakeDir(dir, error)) {
    if (error && errno == EACCES) *error += "; run as root";
    return nullptr;
  }
  const std::string function = "ffs." + InstanceName(name);
  // The chain stops at the first failure, leaving that step's message in `error`. Each directory
  // has to be made before the attributes inside it are written.
  const bool made =
      WriteAttribute(dir / "idVendor", Hex4(identity.vendor_id), error) &&
      WriteAttribute(dir / "idProduct", Hex4(identity.product_id), error) &&
      WriteAttribute(dir / "bcdUSB", "0x0200", error) &&
      WriteAttribute(dir / "bcdDevice", "0x0100", error) && MakeDir(dir / "strings/0x409", error) &&
      WriteAttribute(dir / "strings/0x409/manufacturer", identity.manufacturer, error) &&
      WriteAttribute(dir / "strings/0x409/product", identity.product, error) &&
      WriteAttribute(dir / "strings/0x409/serialnumber", identity.serial, error) &&
      (!identity.full_speed_only || WriteAttribute(dir / "max_speed", "full-speed", error)) &&
      MakeDir(dir / "configs/c.1", error) &&
      WriteAttribute(dir / "configs/c.1/MaxPower", "100", error);
  if (!made) return nullptr;
  // Making this folder asks the kernel for a FunctionFS instance. mkdir is called directly so that
  // errno can tell a missing module from other failures.
  if (mkdir((dir / "functions" / function).c_str(), 0755) != 0) {
    if (error) {
      *error = errno == ENOENT || errno == ENODEV || errno == EINVAL
                   ? "FunctionFS is missing; run as root, after 'modprobe usb_f_fs'"
                   : ErrnoText("cannot create the function " + function);
    }
    return nullptr;
  }
  if (symlink((dir / "functions" / function).c_str(), (dir / "configs/c.1" / function).c_str()) !=
      0) {
    if (error) *error = ErrnoText("cannot add " + function + " to the configuration");
    return nullptr;
  }
  if (!MakeDir(gadget->mount_dir_, error)) return nullptr;
  // The mount source must be the instance name without "ffs.", and the function folder must exist
  // by now, or FunctionFS finds no instance to attach to.
  if (mount(InstanceName(name).c_str(), gadget->mount_dir_.c_str(), "functionfs", 0, nullptr) !=
      0) {
    if (error) *error = ErrnoText("cannot mount FunctionFS on " + gadget->mount_dir_.string());
    return nullptr;
  }
  return gadget;
}

bool UsbGadget::Bind(const std::string& udc, std::string* error) {
  std::vector<std::string> candidates;
  if (!udc.empty()) {
    std::error_code ec;
    if (!fs::exists(kUdcClass / udc, ec)) {
      if (error) {
        *error = "no USB device controller '" + udc + "' in " + kUdcClass.string() + "; 'ls " +
                 kUdcClass.string() + "' lists them";
      }
      return false;
    }
    candidates.push_back(udc);
  } else {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(kUdcClass, ec)) {
      candidates.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified; sorting makes the automatic choice repeatable.
    std::sort(candidates.begin(), candidates.end());
    // Only the automatic choice skips controllers in use. A named one is tried as it is, and the
    // kernel's refusal is reported.
    std::erase_if(candidates, UdcInUse);
    if (candidates.empty()) {
      if (error) {
        *error = fs::is_empty(kUdcClass, ec) || ec
                     ? "no USB device controller (UDC) in " + kUdcClass.string() +
                           "; load the board's UDC driver, or 'modprobe dummy_hcd' for one in "
                           "software"
                     : "every USB device controller (UDC) is taken; name one with --usb=UDC "
                       "or load more ('modprobe dummy_hcd num=N')";
      }
      return false;
    }
  }
  // When all candidates refuse, `error` holds the last refusal. It can also hold text from an
  // earlier refusal after a success, so go by the return value.
  for (const std::string& candidate : candidates) {
    // Another program may take a controller between our look and our write: try the next.
    if (WriteAttribute(dir_ / "UDC", candidate, error)) {
      udc_ = candidate;
      return true;
    }
  }
  return false;
}

bool UsbGadget::Unbind(std::string* error) {
  // With nothing bound there is nothing to do, so a repeated call succeeds. After a failed write
  // udc_ is kept and the call can be repeated.
  if (udc_.empty()) return true;
  if (!WriteAttribute(dir_ / "UDC", "\n", error)) return false;
  udc_.clear();
  return true;
}

}  // namespace brindle
