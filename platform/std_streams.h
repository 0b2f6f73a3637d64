// Standard input, output and error that a parent closed (`prog >&-`).
#pragma once

namespace brindle::platform {

// Opens the null device on whichever of standard input, output and error is closed, so that
// the next file the program opens (an image, a hidraw node) cannot take its number and receive
// what is printed. Call it first thing in main(), before any thread or file exists. Answers
// false when a closed one could not be filled.
bool OpenClosedStandardStreams();

}  // namespace brindle::platform
