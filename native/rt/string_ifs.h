// Integer reading of the SDK's text helpers, compiled into the program.
#pragma once

#include <string_view>

namespace rex::string::detail {

// Reads an integer: a leading "-" negates; "0x" after it or a trailing "h" selects base 16, otherwise
// base 16 when hex is set and base 10 when not; anything after the digits is ignored. No digit or a
// value out of range gives 0.
template <typename T>
T ifs(std::string_view text, bool hex);

template <>
int ifs<int>(std::string_view text, bool hex);

}  // namespace rex::string::detail
