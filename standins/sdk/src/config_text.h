// The configuration file's text, read safely: the TOML parser follows a dotted key or table name part by
// part on its own stack, so a key of tens of thousands of parts would overflow it. Every reader of the
// configuration file parses through here; such a file is refused like any other unreadable one.
#pragma once

#include <string>

#include <toml++/toml.h>

namespace rex::config {

// The most parts a key or table name may have (real configurations use two or three).
inline constexpr int kMaxKeyParts = 128;

// Line (from 1) of the first key or table name with more than kMaxKeyParts parts, or 0 when there is
// none. Dots inside strings and comments do not count.
int FirstOverlongKeyLine(std::string_view text);

// Parses the file. On failure *error (line included) describes why; the table is then empty.
bool ParseFile(const std::string& path, toml::table* table, std::string* error);

}  // namespace rex::config
