// Text helpers of the SDK runtime. Texts are UTF-8 byte strings.
#pragma once

#include <string>
#include <string_view>

namespace rex::string {

// Byte-wise prefix and suffix tests (a UTF-8 prefix is a byte prefix).
bool utf8_starts_with(std::string_view text, std::string_view prefix);
bool utf8_ends_with(std::string_view text, std::string_view suffix);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string to_utf8(std::u16string_view text);

}  // namespace rex::string
