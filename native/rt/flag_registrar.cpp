// The flag registrar, the text rules of the flags' storage and the integer reader ifs.
#include <rex/string.h>

#include <charconv>
#include <cstdlib>
#include <utility>
#include <vector>

#include "rt/flags.h"
#include "rt/string_ifs.h"

namespace rex::cvar {

// name_ is copied from the entry in the initialiser, before the body moves the entry into the
// registry, so the move cannot leave the registrar without its name.
FlagRegistrar::FlagRegistrar(FlagEntry entry) : name_(entry.name) {
  // A name the registry already holds is not ours to modify or unregister.
  if (!RegisterFlag(std::move(entry))) name_.clear();
}

// Moving empties the source's name, so only the registrar moved to unregisters the flag; the
// static _cvar_reg_ variables of ZQ6_DEFINE_FLAG are initialised from a temporary this way.
FlagRegistrar::FlagRegistrar(FlagRegistrar&& other) noexcept : name_(std::exchange(other.name_, {})) {}

FlagRegistrar::~FlagRegistrar() {
  if (!name_.empty()) UnregisterFlag(name_);
}

// The modifiers are rvalue-qualified so they chain on the temporary in ZQ6_DEFINE_FLAG; the C
// strings are turned into std::string values before the entry is changed.
FlagRegistrar&& FlagRegistrar::allowed(std::initializer_list<const char*> values) && {
  std::vector<std::string> list(values.begin(), values.end());
  apply_(name_, [&list](FlagEntry& entry) { entry.allowed = list; });
  return std::move(*this);
}

// Both bounds are set in one apply_ call, then the registrar is handed on so more modifiers can
// follow.
FlagRegistrar&& FlagRegistrar::range(double min, double max) && {
  apply_(name_, [min, max](FlagEntry& entry) {
    entry.min = min;
    entry.max = max;
  });
  return std::move(*this);
}

FlagRegistrar&& FlagRegistrar::lifecycle(Lifecycle value) && {
  apply_(name_, [value](FlagEntry& entry) { entry.lifecycle = value; });
  return std::move(*this);
}

}  // namespace rex::cvar

namespace zq6flags {
namespace {

// Every entry starts with a change function that does nothing and lifecycle kLive; each MakeEntry
// overload then adds parse, format and the default text for its type.
rex::cvar::FlagEntry BaseEntry(const char* name, int32_t type, const char* category, const char* help) {
  rex::cvar::FlagEntry entry;
  entry.name = name;
  entry.type = type;
  entry.category = category;
  entry.help = help;
  entry.on_change = [](std::string_view) {};
  entry.lifecycle = rex::cvar::Lifecycle::kLive;
  return entry;
}

}  // namespace

// An exact, case-sensitive match: "True", "on" or "2" all read false.
bool BoolFromText(std::string_view text) { return text == "1" || text == "yes" || text == "true"; }

// from_chars stops at the first non-digit, so "42abc" gives 42, while "+5", " 5", "" and
// "3000000000" give nullopt.
std::optional<int32_t> Int32FromText(std::string_view text) {
  int32_t value = 0;
  if (std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc()) return std::nullopt;
  return value;
}

// "12x" gives 12 and "x" gives 0; an out-of-range number saturates at LONG_MAX or LONG_MIN.
long LongFromText(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10); }

rex::cvar::FlagEntry MakeEntry(const char* name, const char* category, const char* help, FlagValue<bool>& storage) {
  rex::cvar::FlagEntry entry = BaseEntry(name, rex::cvar::kTypeBool, category, help);
  // A bool flag accepts every text: anything but the three true spellings stores false.
  entry.parse = [&storage](std::string_view text) {
    storage.set(BoolFromText(text));
    return true;
  };
  entry.format = [&storage] { return std::string(storage.get() ? "true" : "false"); };
  // The default text is formatted from the storage at the moment the entry is made, e.g. "false"
  // for storage created with false.
  entry.default_text = entry.format();
  return entry;
}

rex::cvar::FlagEntry MakeEntry(const char* name, const char* category, const char* help,
                               FlagValue<int32_t>& storage) {
  rex::cvar::FlagEntry entry = BaseEntry(name, rex::cvar::kTypeInt32, category, help);
  // A refused text leaves the stored value unchanged and returns false to the registry.
  entry.parse = [&storage](std::string_view text) {
    std::optional<int32_t> value = Int32FromText(text);
    if (value) storage.set(*value);
    return value.has_value();
  };
  entry.format = [&storage] { return std::to_string(storage.get()); };
  entry.default_text = entry.format();
  return entry;
}

rex::cvar::FlagEntry MakeEntry(const char* name, const char* category, const char* help,
                               FlagValue<std::string>& storage) {
  rex::cvar::FlagEntry entry = BaseEntry(name, rex::cvar::kTypeString, category, help);
  entry.parse = [&storage](std::string_view text) {
    storage.set(std::string(text));
    return true;
  };
  entry.format = [&storage] { return storage.get(); };
  entry.default_text = entry.format();
  return entry;
}

}  // namespace zq6flags

namespace rex::string::detail {

// A leading "-" is removed first; then a "0x" prefix or an "h" suffix forces base 16. For example,
// "-0x1F" reads -31 and "10h" reads 16, while "12abc" reads 12. Any text that from_chars refuses,
// the empty text included, gives 0.
template <>
int ifs<int>(std::string_view text, bool hex) {
  const bool negative = utf8_starts_with(text, "-");
  if (negative) text.remove_prefix(1);
  int base = hex ? 16 : 10;
  if (utf8_starts_with(text, "0x")) {
    text.remove_prefix(2);
    base = 16;
  }
  if (utf8_ends_with(text, "h")) {
    text.remove_suffix(1);
    base = 16;
  }
  int value = 0;
  if (std::from_chars(text.data(), text.data() + text.size(), value, base).ec != std::errc()) return 0;
  // Negated in unsigned arithmetic: "--2147483648" reads INT_MIN, whose negation stays INT_MIN.
  return negative ? static_cast<int>(0u - static_cast<unsigned>(value)) : value;
}

}  // namespace rex::string::detail
