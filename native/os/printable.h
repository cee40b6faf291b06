// Names that come from files (an entry of a package, a file found on disk, a name the game or a settings
// file gives) as they may stand in a log line.
#pragma once

#include <string>
#include <string_view>

namespace zq6os {

// The name with every control byte (below 0x20, and 0x7F) written as "\x" and two lower-case hex digits, so
// that a name holding a line feed or an escape sequence cannot fake a second log line or restyle the
// terminal; every other byte is kept as it is (the backslash too: the game's own paths are full of them).
std::string PrintableName(std::string_view name);

}  // namespace zq6os
