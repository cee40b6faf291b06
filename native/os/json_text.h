// The one way the host writes a text into a JSON file (reports, trace descriptions): every text, whatever
// bytes it holds (a path the game gave, a command line, a thread's name), gives a valid JSON string.
#pragma once

#include <string>
#include <string_view>

namespace zq6os {

// `text` as a JSON string, quotes included: a backslash before each backslash and double quote, control
// bytes (0x00 to 0x1F) as \u00xx, well-formed UTF-8 unchanged, and each byte that is not part of
// well-formed UTF-8 as \u00xx of its value, so that the file stays UTF-8 text, as JSON must be.
std::string JsonString(std::string_view text);

}  // namespace zq6os
