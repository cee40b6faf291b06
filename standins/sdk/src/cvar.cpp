// The flag registry: registration, setting by name, command line, environment and TOML file.
#include <rex/cvar.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "config_text.h"
#include "sdk_log.h"

namespace rex::cvar {
namespace {

// ApplyEnvironment joins this prefix to each flag name: flag "width" is read from REX_CVAR_width,
// then from REX_CVAR_WIDTH.
constexpr std::string_view kEnvironmentPrefix = "REX_CVAR_";
// The table of the configuration file that holds log category levels, not flags.
constexpr std::string_view kLogTable = "log";

// source records which kind of input last set the flag successfully; it starts as kDefault and is
// what Outranks compares against.
struct Flag {
  FlagEntry entry;
  Source source = Source::kDefault;
};

// Every field is guarded by mutex. Each Flag is owned through a unique_ptr, so the raw pointers in
// by_name stay valid when flags grows. callbacks is keyed by name alone, so a callback can be
// added before its flag registers, and it stays after the flag unregisters.
struct Registry {
  std::mutex mutex;
  std::vector<std::unique_ptr<Flag>> flags;  // registration order
  std::unordered_map<std::string, Flag*> by_name;
  std::unordered_map<std::string, std::vector<ChangeCallback>> callbacks;

  Flag* Find(const std::string& name) {
    auto it = by_name.find(name);
    return it == by_name.end() ? nullptr : it->second;
  }
};

// Never destroyed: registrars unregister during static destruction, and other threads may still set
// flags while the process ends.
Registry& State() {
  static Registry* registry = new Registry;
  return *registry;
}

void Warn(const std::string& text) { detail::SdkLogger("cvar").warn("{}", text); }

// The number a range is checked against: the leading integer for int32 flags (as their parse reads
// it), else the leading floating-point number. None when the text does not begin with a number.
std::optional<double> LeadingNumber(const FlagEntry& entry, std::string_view text) {
  // from_chars stops at the first character that is not part of a number, so "12px" gives 12. Text
  // with a leading space or '+' gives none, which leaves the range unchecked.
  const char* end = text.data() + text.size();
  if (entry.type == kTypeInt32) {
    long long value = 0;
    if (std::from_chars(text.data(), end, value).ec != std::errc()) return std::nullopt;
    return static_cast<double>(value);
  }
  double value = 0;
  if (std::from_chars(text.data(), end, value).ec != std::errc()) return std::nullopt;
  return value;
}

// Why the entry's allowed values or range refuse the text; empty when they accept it.
std::string LimitRefusal(const FlagEntry& entry, std::string_view text) {
  const auto& allowed = entry.allowed;
  // The whole text must equal one allowed value exactly, including case, and this test runs before
  // the range test.
  if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), text) == allowed.end()) {
    return fmt::format("allowed: {}", fmt::join(allowed, ", "));
  }
  if (entry.min || entry.max) {
    std::optional<double> number = LeadingNumber(entry, text);
    // Text that does not start with a number passes this test and is left to parse. Example: with
    // min 1 and max 8, "12" is refused as "range 1 to 8"; with only max 8 the message reads "range
    // -inf to 8".
    if (number && ((entry.min && *number < *entry.min) || (entry.max && *number > *entry.max))) {
      return fmt::format("range {} to {}", entry.min.value_or(-HUGE_VAL), entry.max.value_or(HUGE_VAL));
    }
  }
  return {};
}

// A value from a weaker source never replaces one from a stronger: command line, then environment,
// then the configuration file.
bool Outranks(Source current, Source incoming) {
  // Program sets and defaults are never refused here, and the command line always wins. An
  // environment value arriving after a command-line one meets current kCommandLine, so it is
  // dropped without a warning.
  if (incoming == Source::kConfig) return current == Source::kCommandLine || current == Source::kEnvironment;
  if (incoming == Source::kEnvironment) return current == Source::kCommandLine;
  return false;
}

// Sets one flag from text; on success runs the change functions on this thread, outside the lock.
bool Apply(const std::string& name, const std::string& text, Source source) {
  Registry& registry = State();
  std::function<void(std::string_view)> on_change;
  std::vector<ChangeCallback> callbacks;
  std::string refusal;
  {
    std::lock_guard lock(registry.mutex);
    Flag* flag = registry.Find(name);
    // An unknown name or an outranked source returns false without a warning.
    if (!flag || Outranks(flag->source, source)) return false;
    // Default texts skip the allowed values and the range; they only have to parse.
    if (source != Source::kDefault) refusal = LimitRefusal(flag->entry, text);
    // An entry without a parse function refuses every value.
    if (refusal.empty() && !(flag->entry.parse && flag->entry.parse(text))) refusal = "not a valid value";
    if (refusal.empty()) {
      // source changes only when parse accepted the text; a refused value keeps both the old value
      // and the old source.
      flag->source = source;
      on_change = flag->entry.on_change;
      // The change functions are copied under the lock and run after it is released. Because
      // std::mutex is not recursive, they may call back into the registry, and they still run if
      // the flag is unregistered in the meantime.
      if (auto it = registry.callbacks.find(name); it != registry.callbacks.end()) callbacks = it->second;
    }
  }
  if (!refusal.empty()) {
    Warn(fmt::format("flag {}: value \"{}\" refused ({}); keeping the old value", name, text, refusal));
    return false;
  }
  // on_change runs first, then the callbacks in the order they were registered, each with the text
  // as given rather than reformatted.
  if (on_change) on_change(text);
  for (const ChangeCallback& callback : callbacks) callback(name, text);
  return true;
}

// Gives a snapshot of names, so callers can apply flags one at a time without holding the lock
// across Apply.
std::vector<std::string> FlagNames() {
  Registry& registry = State();
  std::lock_guard lock(registry.mutex);
  std::vector<std::string> names;
  names.reserve(registry.flags.size());
  for (const auto& flag : registry.flags) names.push_back(flag->entry.name);
  return names;
}

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// Booleans, integers, floating-point numbers and strings have flag texts; other TOML values do not.
std::optional<std::string> ConfigText(const toml::node& node) {
  if (auto value = node.as_boolean()) return value->get() ? "true" : "false";
  if (auto value = node.as_integer()) return std::to_string(value->get());
  if (auto value = node.as_floating_point()) {
    char buffer[32];
    // to_chars writes the shortest text that reads back as the same double, so 0.5 becomes "0.5";
    // 32 bytes holds any double.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value->get());
    return std::string(buffer, result.ptr);
  }
  if (auto value = node.as_string()) return value->get();
  return std::nullopt;
}

void ApplyConfigValue(std::string_view key, const toml::node& node) {
  // Values with no text, such as arrays, dates and deeper tables, are skipped without a warning.
  if (std::optional<std::string> text = ConfigText(node)) Apply(std::string(key), *text, Source::kConfig);
}

}  // namespace

// An empty name is refused. A duplicate name is refused too, and the first registration stays.
bool RegisterFlag(FlagEntry entry) {
  if (entry.name.empty()) return false;
  Registry& registry = State();
  std::lock_guard lock(registry.mutex);
  if (registry.Find(entry.name)) return false;
  auto flag = std::make_unique<Flag>();
  flag->entry = std::move(entry);
  registry.by_name.emplace(flag->entry.name, flag.get());
  registry.flags.push_back(std::move(flag));
  return true;
}

void UnregisterFlag(const std::string& name) {
  Registry& registry = State();
  std::lock_guard lock(registry.mutex);
  // An unknown name does nothing. Callbacks registered for the name are kept.
  if (!registry.by_name.erase(name)) return;
  std::erase_if(registry.flags, [&](const auto& flag) { return flag->entry.name == name; });
}

// fn runs while the registry lock is held, so it must not call any registry function. An unknown
// name does nothing.
void FlagRegistrar::apply_(const std::string& name, const std::function<void(FlagEntry&)>& fn) {
  Registry& registry = State();
  std::lock_guard lock(registry.mutex);
  if (Flag* flag = registry.Find(name)) fn(flag->entry);
}

// argv[0] is skipped. "--width=640" sets flag "width" to "640", and words without a leading dash,
// or a lone "-", are returned in order as positional arguments.
std::vector<std::string> Init(int argc, char** argv) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!arg.starts_with('-') || arg == "-") {
      positional.emplace_back(arg);
      continue;
    }
    size_t equals = arg.find('=');
    // Single-dash options and "--name" without '=' are dropped without a warning; "--" is not
    // treated as the end of options.
    if (!arg.starts_with("--") || equals == std::string_view::npos) continue;
    Apply(std::string(arg.substr(2, equals - 2)), std::string(arg.substr(equals + 1)), Source::kCommandLine);
  }
  return positional;
}

void ApplyEnvironment() {
  // The names are taken as a snapshot first because Apply takes the lock itself.
  for (const std::string& name : FlagNames()) {
    std::string variable = std::string(kEnvironmentPrefix) + name;
    const char* value = std::getenv(variable.c_str());
    // The exact-case variable is tried first, then the all upper-case spelling.
    if (!value) value = std::getenv(Upper(variable).c_str());
    if (value) Apply(name, value, Source::kEnvironment);
  }
}

void LoadConfig(const std::string& path) {
  std::error_code error;
  // With an error_code, a missing path is not a folder, so it falls through to ParseFile, which
  // reports it.
  if (std::filesystem::is_directory(path, error)) {
    Warn(fmt::format("config {} is a folder, not a file; not loaded", path));
    return;
  }
  toml::table table;
  std::string reason;
  if (!config::ParseFile(path, &table, &reason)) {
    Warn(fmt::format("config {} not loaded: {}", path, reason));
    return;
  }
  // Top-level values are applied by key. Tables are flattened one level, so `[video] width = 640`
  // sets flag "width" and the section name is dropped. Tables nested deeper are ignored.
  for (auto&& [key, node] : table) {
    const toml::table* section = node.as_table();
    if (!section) {
      ApplyConfigValue(key.str(), node);
    } else if (key.str() != kLogTable) {
      for (auto&& [inner_key, inner_node] : *section) ApplyConfigValue(inner_key.str(), inner_node);
    }
  }
}

// format runs under the lock. An unknown flag, or one without format, gives an empty string.
std::string GetFlagByName(const std::string& name) {
  Registry& registry = State();
  std::lock_guard lock(registry.mutex);
  Flag* flag = registry.Find(name);
  return flag && flag->entry.format ? flag->entry.format() : std::string();
}

bool SetFlagByName(const std::string& name, const std::string& value) {
  return Apply(name, value, Source::kProgram);
}

// The lock is released before Apply, which locks again. Resetting passes Outranks and skips the
// limits, and it sets source back to kDefault, so the config file or environment can set the flag
// again later.
bool ResetToDefault(const std::string& name) {
  std::string text;
  {
    Registry& registry = State();
    std::lock_guard lock(registry.mutex);
    Flag* flag = registry.Find(name);
    if (!flag) return false;
    text = flag->entry.default_text;
  }
  return Apply(name, text, Source::kDefault);
}

// May be called for a name that is not registered yet.
void RegisterChangeCallback(const std::string& name, ChangeCallback fn) {
  Registry& registry = State();
  std::lock_guard lock(registry.mutex);
  registry.callbacks[name].push_back(std::move(fn));
}

// An unknown name also reports kDefault.
Source GetFlagSource(const std::string& name) {
  Registry& registry = State();
  std::lock_guard lock(registry.mutex);
  Flag* flag = registry.Find(name);
  return flag ? flag->source : Source::kDefault;
}

// Gives copies in registration order, including their functions, taken under the lock.
std::vector<FlagEntry> GetRegistry() {
  Registry& registry = State();
  std::lock_guard lock(registry.mutex);
  std::vector<FlagEntry> entries;
  entries.reserve(registry.flags.size());
  for (const auto& flag : registry.flags) entries.push_back(flag->entry);
  return entries;
}

}  // namespace rex::cvar
