// Status text cut into lines.
#include "engine/line_splitter.h"

#include <gtest/gtest.h>

namespace brindle {
namespace {

TEST(LineSplitter, JoinsPiecesAndDropsEmptyLines) {
  LineSplitter splitter;
  EXPECT_EQ(splitter.Add("\r\n--- Start ---\r\nRuntime "),
            std::vector<std::string>{"--- Start ---"});
  // The first call held back "Runtime " because no line end had come yet; "file" completes it. The
  // empty line before "next" is dropped.
  EXPECT_EQ(splitter.Add("file\r\n\r\nnext\n"), (std::vector<std::string>{"Runtime file", "next"}));
  EXPECT_TRUE(splitter.Add("no end yet").empty());
}

}  // namespace
}  // namespace brindle
