// Text that every store takes: a record's fields come from file names, device strings and the
// command line, none of which promise UTF-8, and a server refuses text that is not.
#pragma once

#include <string>
#include <string_view>

namespace brindle::records {

// `text` with each byte that is not part of valid UTF-8 (and each NUL) written as "\xHH";
// `changed` tells whether any was.
std::string ValidUtf8(std::string_view text, bool* changed);

// The bytes of `text` as lower-case hex.
std::string HexOfBytes(std::string_view text);

}  // namespace brindle::records
