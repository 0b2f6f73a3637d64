/*
 * Runs the list command against emulated hidraw devices and checks the text it prints: a row for a
 * node, an explanation for a node that cannot be opened, and a plain line when there are none.
 */
#include "cli/list_command.h"

#include <gmock/gmock.h>
#include <unistd.h>

#include <cstdio>

#include "cli/exit_codes.h"
#include "tests/device/umockdev_fixture.h"

namespace brindle::testing {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;

class ListCommandTest : public UmockdevTest {
 protected:
  std::string List() {
    // RunList writes to a stream, so a temporary file catches its output; the rewind is needed
    // before the same stream can be read.
    std::FILE* out = std::tmpfile();
    EXPECT_EQ(cli::RunList(out), cli::kExitPass);
    std::rewind(out);
    std::string text;
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, out)) text += chunk;
    std::fclose(out);
    return text;
  }
};

TEST_F(ListCommandTest, ShowsNodeIdsAccessAndName) {
  EmulatedHidraw brindle(EmulatedHidraw::Identity{});
  EmulatedHidraw mouse(EmulatedHidraw::Identity{
      .vendor = 0x046D, .product = 0xC52B, .name = "USB Receiver", .usb_parent = false});
  testbed().Add(0, brindle);
  testbed().Add(1, mouse);
  const std::string text = List();
  EXPECT_THAT(text, ContainsRegex("/dev/hidraw0 +7A3E:5C21 +read/write +Brindle KVM\n"));
  EXPECT_THAT(text, ContainsRegex("/dev/hidraw1 +046D:C52B +read/write +USB Receiver\n"));
}

TEST_F(ListCommandTest, SaysWhyANodeCannotBeOpenedAndWhatFixesIt) {
  EmulatedHidraw brindle(EmulatedHidraw::Identity{});
  testbed().Add(0, brindle);
  // Only the node file goes; the emulated device stays in the test bed, so its row is still listed
  // and opening it fails.
  ASSERT_EQ(unlink(testbed().NodeFile(0).c_str()), 0);
  const std::string text = List();
  EXPECT_THAT(text, ContainsRegex("/dev/hidraw0 +7A3E:5C21 +no: No such file or directory"));
  EXPECT_THAT(text, HasSubstr("/dev/hidraw0: The device went away"));
}

TEST_F(ListCommandTest, NoInterfaces) {
  EXPECT_EQ(List(), "No hidraw interfaces.\n");
}

}  // namespace
}  // namespace brindle::testing
