/*
 * Gathers text in pending_ across calls and returns the lines completed so far, so one splitter
 * must serve one stream in order.
 */
#include "engine/line_splitter.h"

namespace brindle {

std::vector<std::string> LineSplitter::Add(std::string_view text) {
  pending_.append(text);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = pending_.find('\n'); end != std::string::npos;
       end = pending_.find('\n', start)) {
    std::string line = pending_.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  // Keeps the unfinished tail: after "ab\r\ncd" start is 4 and "cd" stays.
  pending_.erase(0, start);
  return lines;
}

}  // namespace brindle
