// The program's arguments as the UTF-8 text every room holds.
#pragma once

#include <string>
#include <vector>

namespace brindle::platform {

// On Windows main()'s argv is in the ANSI code page, where a name outside it arrives as '?':
// the arguments are read again from the wide command line. Elsewhere they are argv's bytes.
std::vector<std::string> Utf8Arguments(int argc, char** argv);

}  // namespace brindle::platform
