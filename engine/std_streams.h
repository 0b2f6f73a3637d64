// Standard input, output and error that a parent closed (`prog >&-`).
#pragma once

namespace brindle {

// Opens /dev/null on whichever of file descriptors 0, 1 and 2 is closed, so that the next
// file the program opens (an image, a hidraw node) cannot take that number and receive what
// is printed. Call it first thing in main(), before any thread or file exists. Answers false
// when a closed one could not be filled.
bool OpenClosedStandardStreams();

}  // namespace brindle
