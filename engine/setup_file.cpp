#include "engine/setup_file.h"

namespace brindle::setup_file {

std::string ParseContent(std::string_view content) {
  std::string path;
  std::string line;
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (content[i] != '\r') {
      line.push_back(content[i]);
      continue;
    }
    ++i;  // the byte after a CR is consumed whatever it is
    if (i < content.size() && content[i] == '\n') path = line;
  }
  return path;
}

std::string Content(std::string_view path) {
  std::string content(path);
  content += "\r\n";
  return content;
}

}  // namespace brindle::setup_file
