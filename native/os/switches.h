// The one reader of the host's switches: the environment variables named ZQ6_*. Each switch is read through
// one of these readings, so a value means the same wherever it is read. The readings of a variable take its
// name; the same readings of a text take a value already read (null standing for an unset variable), for
// the rules that are tested with texts.
#pragma once

#include <cstdint>
#include <optional>

namespace zq6os {

// The value, or null when the variable is unset (an empty value is a value).
const char* SwitchText(const char* name);

// The value when the variable is set and not empty, else null.
const char* SwitchNonEmpty(const char* name);

// Set, with any value, the empty one included.
bool SwitchSet(const char* name);

// Set and not beginning with "0": "", "1", "yes" and "off" are on; "0", "00" and "0x" are not.
bool SwitchOn(const char* name);
bool TextOn(const char* value);

// Set and beginning with "0": the switches that are on unless so turned off.
bool SwitchOff(const char* name);
bool TextOff(const char* value);

// A strict integer: the whole value an optional sign and decimal digits, within 64 bits; nothing for an
// unset or empty variable, blanks, a fraction, an exponent or any other text.
std::optional<int64_t> SwitchInteger(const char* name);
std::optional<int64_t> IntegerText(const char* value);

// A decimal: the whole value a finite decimal number, a fraction and an exponent allowed ("2", "-0.5",
// "1e3"); nothing for an unset or empty variable, blanks, trailing text, "nan" or "inf".
std::optional<double> SwitchDecimal(const char* name);
std::optional<double> DecimalText(const char* value);

// The number a value begins with, as C's decimal conversions read it (strtoll base 10, strtod): leading
// blanks and a sign allowed, the text after the number ignored, 0 for a text without one (the empty text
// included); `fallback` for null. The switches whose reading is "as strtol reads it" or "text without
// digits gives 0" use these, given SwitchText or, where an empty value counts as unset, SwitchNonEmpty.
int64_t LeadingInteger(const char* value, int64_t fallback = 0);
double LeadingDecimal(const char* value, double fallback = 0.0);

}  // namespace zq6os
