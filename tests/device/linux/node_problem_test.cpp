// What is wrong with a path given as --device, before anything is opened.
#include <gtest/gtest.h>

#include <string>

#include "device/linux/hidraw_access.h"
#include "tests/common/param_name.h"
#include "tests/common/scratch_dir.h"

namespace brindle::testing {
namespace {

struct NodeCase {
  const char* name;
  std::string path;  // "$T/" is a scratch directory holding the file "image.bin"
  bool may_be_missing;
  std::string problem;  // a piece of the answer; empty when the node is accepted
};

class DeviceNode : public ::testing::TestWithParam<NodeCase> {};

TEST_P(DeviceNode, RefusesWhatIsNoHidrawNode) {
  ScratchDir scratch;
  scratch.Write("image.bin", "x");
  std::string path = GetParam().path;
  if (path.starts_with("$T/")) path = (scratch.path() / path.substr(3)).string();
  const std::string problem = HidrawNodeProblem(path, GetParam().may_be_missing);
  if (GetParam().problem.empty()) {
    EXPECT_EQ(problem, "");
  } else {
    EXPECT_NE(problem.find(GetParam().problem), std::string::npos) << problem;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, DeviceNode,
    ::testing::Values(NodeCase{"Empty", "", false, "empty path"},
                      NodeCase{"EmptyEvenWhenWaiting", "", true, "empty path"},
                      NodeCase{"NullDevice", "/dev/null", false, "a mem device, not a hidraw node"},
                      NodeCase{"RegularFile", "$T/image.bin", false, "a regular file"},
                      NodeCase{"Directory", "$T/", false, "a directory"},
                      NodeCase{"Missing", "$T/hidraw9", false, "No such file or directory"},
                      // With --wait the node appears when the device does.
                      NodeCase{"MissingWhileWaiting", "$T/hidraw9", true, ""},
                      NodeCase{"MissingFolderWhileWaiting", "$T/image.bin/hidraw9", true,
                               "Not a directory"}),
    testing::ParamName{});

}  // namespace
}  // namespace brindle::testing
