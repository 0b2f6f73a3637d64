/*
 * Copies the argument strings, program name included, without converting them.
 */
#include "platform/command_line.h"

namespace brindle::platform {

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
  return {argv, argv + argc};
}

}  // namespace brindle::platform
