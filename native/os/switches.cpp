/*
 * Reads environment variables with std::getenv and interprets their text in a few fixed ways:
 * presence, on or off by the first character, a strict whole-text integer or decimal, or the
 * leading number as strtoll and strtod find it. Each reading by name passes getenv's result to the
 * matching text reading, so null means unset throughout. Nothing is cached, so each call reads the
 * environment again.
 */
#include "os/switches.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace zq6os {

const char* SwitchText(const char* name) { return std::getenv(name); }

const char* SwitchNonEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

bool SwitchSet(const char* name) { return std::getenv(name) != nullptr; }

bool TextOn(const char* value) { return value != nullptr && value[0] != '0'; }
bool SwitchOn(const char* name) { return TextOn(std::getenv(name)); }

bool TextOff(const char* value) { return value != nullptr && value[0] == '0'; }
bool SwitchOff(const char* name) { return TextOff(std::getenv(name)); }

std::optional<int64_t> IntegerText(const char* value) {
  if (value == nullptr) return std::nullopt;
  const char* digits = value + (*value == '-' || *value == '+' ? 1 : 0);
  // strtoll would also take leading blanks: the whole text must be the number.
  if (*digits < '0' || *digits > '9') return std::nullopt;
  char* end = nullptr;
  // Cleared first because strtoll sets errno only on overflow: "9223372036854775808" gives
  // LLONG_MAX with ERANGE, and so nothing.
  errno = 0;
  const long long n = std::strtoll(value, &end, 10);
  if (*end != '\0' || errno == ERANGE) return std::nullopt;
  return static_cast<int64_t>(n);
}
std::optional<int64_t> SwitchInteger(const char* name) { return IntegerText(std::getenv(name)); }

std::optional<double> DecimalText(const char* value) {
  if (value == nullptr) return std::nullopt;
  const char* digits = value + (*value == '-' || *value == '+' ? 1 : 0);
  // A digit or a point first: no blanks, and none of strtod's "nan", "inf" or hexadecimal words.
  if (!((*digits >= '0' && *digits <= '9') || *digits == '.')) return std::nullopt;
  // The first-character test lets "0x10" through, which strtod would take as hexadecimal 16.
  if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) return std::nullopt;
  char* end = nullptr;
  const double d = std::strtod(value, &end);
  // A lone "." or "-." passes the first-character test, yet strtod reads nothing and leaves end at
  // value; "1e999" overflows to infinity and is refused by isfinite.
  if (end == value || *end != '\0' || !std::isfinite(d)) return std::nullopt;
  return d;
}
std::optional<double> SwitchDecimal(const char* name) { return DecimalText(std::getenv(name)); }

int64_t LeadingInteger(const char* value, int64_t fallback) {
  return value != nullptr ? static_cast<int64_t>(std::strtoll(value, nullptr, 10)) : fallback;
}

double LeadingDecimal(const char* value, double fallback) {
  return value != nullptr ? std::strtod(value, nullptr) : fallback;
}

}  // namespace zq6os
