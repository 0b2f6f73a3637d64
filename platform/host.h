// The machine and the user a program runs for.
#pragma once

#include <filesystem>
#include <string>

namespace brindle::platform {

// This machine's name; "localhost" when the system cannot tell.
std::string HostName();

// The user's home folder, from HOME or else the user database.
std::filesystem::path HomeDirectory();

// Where the program keeps state that outlives a run (the history):
// $XDG_STATE_HOME/brindleiap, or ~/.local/state/brindleiap when that is unset or relative.
std::filesystem::path StateDirectory();

}  // namespace brindle::platform
