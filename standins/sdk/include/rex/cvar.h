// Flag (cvar) registry of the SDK runtime.
//
// Flags are kept in registration order under one mutex; every function may be called from any thread,
// also during static initialisation. A value is set by running the entry's parse function, which must
// not call back into the registry (nor must format). After a value was accepted, the entry's on_change
// and then every change callback of that flag run on the setting thread with the flag name and the
// text given, outside the registry lock, so a callback may use the registry.
//
// Checks made before parse: a flag with allowed values refuses any other text, and a flag with a range
// refuses a number outside it (for int32 flags, the leading integer of the text). A refused value keeps
// the old one and writes one warning line to the log category "cvar".
//
// Lifecycle is informative: the registry accepts changes of kStartup flags too; their users read them
// once at start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rex::cvar {

// When a changed value takes effect: 0 only at start-up, 1 at any time.
enum class Lifecycle : int32_t { kStartup = 0, kLive = 1 };

// Type codes of FlagEntry::type.
inline constexpr int32_t kTypeBool = 0;
inline constexpr int32_t kTypeInt32 = 1;
inline constexpr int32_t kTypeString = 6;

struct FlagEntry {
  std::string name;
  int32_t type = kTypeString;
  std::string category;
  std::string help;
  std::function<bool(std::string_view)> parse;   // writes the flag's storage; false = refused
  std::function<std::string()> format;           // reads the flag's storage as text
  std::function<void(std::string_view)> on_change;
  Lifecycle lifecycle = Lifecycle::kLive;
  std::optional<double> min;
  std::optional<double> max;
  std::vector<std::string> allowed;
  std::function<void()> extra;
  std::string default_text;
  bool reserved_flag = false;
  int32_t reserved_int = 0;
};

// The registration object of one flag; defined by the program except apply_, which is the registry's.
class FlagRegistrar {
 public:
  explicit FlagRegistrar(FlagEntry entry);
  FlagRegistrar(FlagRegistrar&& other) noexcept;
  FlagRegistrar(const FlagRegistrar&) = delete;
  FlagRegistrar& operator=(const FlagRegistrar&) = delete;
  ~FlagRegistrar();

  FlagRegistrar&& allowed(std::initializer_list<const char*> values) &&;
  FlagRegistrar&& range(double min, double max) &&;
  FlagRegistrar&& lifecycle(Lifecycle value) &&;

  const std::string& name() const { return name_; }

  // Applies fn to the registry's entry called name; an empty or unknown name does nothing.
  static void apply_(const std::string& name, const std::function<void(FlagEntry&)>& fn);

 private:
  std::string name_;
};

// Where a flag's current value came from; LoadConfig never overrides kCommandLine or kEnvironment.
enum class Source { kDefault, kCommandLine, kEnvironment, kConfig, kProgram };

using ChangeCallback = std::function<void(const std::string& name, const std::string& value)>;

bool RegisterFlag(FlagEntry entry);  // false when the name is already registered
void UnregisterFlag(const std::string& name);

// Applies "--name=value" arguments; returns the other (positional) arguments in order, argv[0] excluded.
// Other arguments beginning with "-" (unknown flags such as "--guitar-mapper", "--name" without a
// value, "-x") are skipped without error; a lone "-" is positional.
std::vector<std::string> Init(int argc, char** argv);
// Applies the environment variables REX_CVAR_<name> (or REX_CVAR_<NAME> in capitals) of registered
// flags, except to flags set on the command line.
void ApplyEnvironment();
// Loads a TOML file into the registry: top-level keys and the keys of first-level tables name flags
// (the table [log] holds log category levels and is skipped); booleans become "true"/"false", numbers
// their decimal text, strings stay. Unknown names are skipped; flags set on the command line or from
// the environment are kept. An unreadable file or a syntax error gives one log line, no exception.
void LoadConfig(const std::string& path);

std::string GetFlagByName(const std::string& name);  // "" for an unknown name
// False for an unknown name or a refused value (see above). The flag's source becomes kProgram.
bool SetFlagByName(const std::string& name, const std::string& value);
// Sets the default text again (change callbacks run); the source becomes kDefault.
bool ResetToDefault(const std::string& name);
// Callbacks are kept by name: one registered before its flag exists works once the flag is registered.
void RegisterChangeCallback(const std::string& name, ChangeCallback fn);
// kDefault for an unknown name or a flag never set: "has a non-default value" is source != kDefault.
Source GetFlagSource(const std::string& name);

// A snapshot of the registry in registration order; safe from any thread.
std::vector<FlagEntry> GetRegistry();

}  // namespace rex::cvar
