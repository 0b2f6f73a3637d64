/*
 * Runs the list command over emulated hidraw nodes and checks its text table and its JSON lines. A
 * test first writes a quirks file if it needs one and adds its devices, then lists, because the
 * command has to find both in place when it is called. The output goes to a temporary stream that
 * is rewound and read back. Most checks concern where output reports go, and whether a warning
 * comes with it.
 */
#include "cli/list_command.h"

#include <gmock/gmock.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/exit_codes.h"
#include "tests/device/linux/umockdev_fixture.h"

namespace brindle::testing {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

class ListCommandTest : public UmockdevTest {
 protected:
  void TearDown() override {
    // Some tests write no quirks file; std::remove() then returns an error, which is ignored.
    std::remove(quirks_file_.c_str());
    UmockdevTest::TearDown();
  }
  // Fills the file whose path the command is given as its quirks file. A test that does not call
  // this leaves the file absent, which is how usbhid not being loaded looks.
  void SetQuirks(const char* text) {
    std::FILE* file = std::fopen(quirks_file_.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs(text, file);
    std::fclose(file);
  }
  std::string List() {
    std::FILE* out = std::tmpfile();
    // EXPECT, because ASSERT can only be used in a function returning void.
    EXPECT_EQ(cli::RunList(out, quirks_file_), cli::kExitPass);
    std::rewind(out);
    std::string text;
    // fgets() takes at most 255 characters at a time; a longer line arrives in pieces, and
    // appending joins them again.
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, out)) text += chunk;
    std::fclose(out);
    return text;
  }

  std::string quirks_file_ = ::testing::TempDir() + "list_quirks_" + std::to_string(getpid());
};

// Scripts read the output path by name: the quirk set, an interrupt OUT endpoint without it,
// and no USB interface to tell by.
TEST_F(ListCommandTest, JsonNamesWhereOutputReportsGo) {
  // Names 7A3E:5C21 only, so device 1234:0001 keeps its interrupt OUT path although a quirks file
  // exists.
  SetQuirks("0x7a3e:0x5c21:0x40000,(null),(null),(null)\n");
  EmulatedHidraw quirked(EmulatedHidraw::Identity{.interrupt_out = true});
  EmulatedHidraw other(EmulatedHidraw::Identity{
      .vendor = 0x1234, .product = 0x0001, .port = "1-5", .interrupt_out = true});
  EmulatedHidraw uhid(EmulatedHidraw::Identity{.usb_parent = false});
  testbed().Add(0, quirked);
  testbed().Add(1, other);
  testbed().Add(2, uhid);
  std::FILE* out = std::tmpfile();
  ASSERT_EQ(cli::RunListJson(out, quirks_file_), cli::kExitPass);
  std::rewind(out);
  std::vector<std::string> outputs;
  // Each line is parsed as a JSON object of its own, so it has to fit this buffer: a line split by
  // fgets() would not parse.
  char line[4096];
  while (std::fgets(line, sizeof line, out)) {
    outputs.push_back(nlohmann::json::parse(line).at("output").get<std::string>());
  }
  std::fclose(out);
  EXPECT_EQ(outputs, (std::vector<std::string>{"control", "interrupt_out", "unknown"}));
}

TEST_F(ListCommandTest, ShowsNodeIdsAccessIdentityOutputPathAndName) {
  SetQuirks("0x7a3e:0x5c21:0x40000,(null),(null),(null)\n");
  EmulatedHidraw brindle(EmulatedHidraw::Identity{
      .uniq = "BR-17", .port = "1-2.3", .interface_number = 2, .interrupt_out = true});
  EmulatedHidraw mouse(EmulatedHidraw::Identity{
      .vendor = 0x046D, .product = 0xC52B, .name = "USB Receiver", .usb_parent = false});
  testbed().Add(0, brindle);
  testbed().Add(1, mouse);
  const std::string text = List();
  // " +" accepts any number of spaces, so the column widths may change but not the order of the
  // columns.
  EXPECT_THAT(text, ContainsRegex("NODE +VID:PID +ACCESS +SERIAL +PORT +IF +OUTPUT +NAME\n"));
  EXPECT_THAT(text, ContainsRegex("/dev/hidraw0 +7A3E:5C21 +read/write +BR-17 +1-2.3 +2 +control "
                                  "+Brindle KVM\n"));
  // Off USB there is no port, interface or output path to show.
  EXPECT_THAT(text, ContainsRegex("/dev/hidraw1 +046D:C52B +read/write +- +- +- +n/a "
                                  "+USB Receiver\n"));
  // The first device has an interrupt OUT endpoint, but its quirk sends reports to control; the
  // second is off USB. Neither calls for a warning.
  EXPECT_THAT(text, Not(HasSubstr("WARNING")));
}

struct ListPathCase {
  const char* name;
  EmulatedHidraw::Identity identity;
  const char* quirks;  // nullptr: usbhid not loaded
  const char* output;
  bool warned;
};

// WithParamInterface adds the parameter alone. TestWithParam would bring in a second
// ::testing::Test base beside the one from ListCommandTest.
class ListPathTest : public ListCommandTest, public ::testing::WithParamInterface<ListPathCase> {};

// Only a Brindle device is warned about; the column is shown for every interface.
TEST_P(ListPathTest, ShowsWhereOutputReportsGo) {
  if (GetParam().quirks) SetQuirks(GetParam().quirks);
  EmulatedHidraw device(GetParam().identity);
  testbed().Add(0, device);
  const std::string text = List();
  // The two spaces mark the end of the column, as "interrupt OUT" has a single space within it.
  EXPECT_THAT(text, ContainsRegex(std::string("/dev/hidraw0 .* ") + GetParam().output + "  "));
  // Compares two bools, so an unexpected warning fails the test just as a missing one does.
  EXPECT_EQ(text.find("WARNING: /dev/hidraw0 sends output reports to its interrupt OUT") !=
                std::string::npos,
            GetParam().warned)
      << text;
}

// The first three rows share one device: without a matching quirk, or without the file, it shows
// interrupt OUT and a warning; with 0x7a3e:0x5c21:0x40000 it shows control and none.
INSTANTIATE_TEST_SUITE_P(
    Paths, ListPathTest,
    ::testing::Values(
        ListPathCase{
            "InterruptOutWithoutQuirk", {}, "(null),(null),(null),(null)\n", "interrupt OUT", true},
        ListPathCase{"InterruptOutUsbhidNotLoaded", {}, nullptr, "interrupt OUT", true},
        ListPathCase{"InterruptOutWithQuirk", {}, "0x7a3e:0x5c21:0x40000\n", "control", false},
        ListPathCase{"NoInterruptOutEndpoint", {.interrupt_out = false}, nullptr, "control", false},
        ListPathCase{"OtherDeviceIsNotWarnedAbout",
                     {.vendor = 0x046D, .product = 0xC52B},
                     nullptr,
                     "interrupt OUT",
                     false},
        ListPathCase{"Uhid", {.usb_parent = false, .uniq = "U-1"}, nullptr, "n/a", false}),
    [](const auto& row) { return std::string(row.param.name); });

// The USB serial attribute stands in when the hid device has no HID_UNIQ.
TEST_F(ListCommandTest, SerialFallsBackOnTheUsbDevice) {
  EmulatedHidraw brindle(EmulatedHidraw::Identity{.usb_serial = "USB-5", .port = "2-1"});
  testbed().Add(0, brindle);
  EXPECT_THAT(List(), ContainsRegex("/dev/hidraw0 +7A3E:5C21 +read/write +USB-5 +2-1 +0 "));
}

TEST_F(ListCommandTest, SaysWhyANodeCannotBeOpenedAndWhatFixesIt) {
  EmulatedHidraw brindle(EmulatedHidraw::Identity{});
  testbed().Add(0, brindle);
  // Only the node file goes. The device is still enumerated, so its row appears with the open
  // error under ACCESS, and the advice follows on a line that starts with the node.
  ASSERT_EQ(unlink(testbed().NodeFile(0).c_str()), 0);
  const std::string text = List();
  EXPECT_THAT(text, ContainsRegex("/dev/hidraw0 +7A3E:5C21 +no: No such file or directory"));
  EXPECT_THAT(text, HasSubstr("/dev/hidraw0: The device went away"));
}

TEST_F(ListCommandTest, NoInterfaces) {
  // It says what to try next.
  const std::string listed = List();
  // rfind() from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(listed.rfind("No hidraw interfaces.\n", 0), 0U) << listed;
  EXPECT_NE(listed.find("'lsusb'"), std::string::npos) << listed;
  EXPECT_NE(listed.find("DEVICE ACCESS in brindleiap-cli(1)"), std::string::npos) << listed;
}

}  // namespace
}  // namespace brindle::testing
