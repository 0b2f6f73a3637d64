// Status text as lines: what a job writes comes in pieces that need not end where lines do.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brindle {

// Cuts Status text into lines: CR LF and LF end a line, a line without its end waits for the
// next text, empty lines are dropped.
class LineSplitter {
 public:
  std::vector<std::string> Add(std::string_view text);

 private:
  std::string pending_;
};

}  // namespace brindle
