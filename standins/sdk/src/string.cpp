// Text helpers of the SDK runtime.
#include <rex/string.h>

namespace rex::string {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Picks one to four bytes by range, e.g. U+00E9 becomes 0xC3 0xA9.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

// Both compare bytes, with no UTF-8 decoding.
bool utf8_starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

bool utf8_ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

// Joins each high-low surrogate pair into one code point, and a surrogate standing alone becomes
// U+FFFD.
std::string to_utf8(std::u16string_view text) {
  std::string out;
  // Every unit yields at least one byte, so this is a lower bound, and longer encodings grow the
  // string.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      // For example 0xD83D 0xDE00 gives (0x3D << 10) + 0x200 + 0x10000 = 0x1F600.
      AppendUtf8(out, 0x10000 + ((char32_t(c) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00));
      ++i;
    } else {
      AppendUtf8(out, IsHighSurrogate(c) || IsLowSurrogate(c) ? kReplacement : char32_t(c));
    }
  }
  return out;
}

}  // namespace rex::string
