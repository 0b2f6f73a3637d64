// "setup.dat", where a window remembers the last image path: the path's bytes and CR LF.
#pragma once

#include <string>
#include <string_view>

namespace brindle::setup_file {

inline constexpr std::string_view kFileName = "setup.dat";
// What the path reads when there is no file to remember it by. It stands for "no file" and is
// never opened, even where a file of that name exists.
inline constexpr std::string_view kNoPath = "?????";

// The line rules over the file's bytes: a CR is never kept and swallows the byte after it; a
// CR LF makes everything collected so far the path, and collecting goes on after it. Empty
// when there is no complete line.
std::string ParseContent(std::string_view content);

// The bytes that remember `path`.
std::string Content(std::string_view path);

}  // namespace brindle::setup_file
