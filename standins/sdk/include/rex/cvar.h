// Flag (cvar) registry of the SDK runtime.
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
std::vector<std::string> Init(int argc, char** argv);
// Applies REX_CVAR_<name>=value variables of the environment.
void ApplyEnvironment();
// Loads a TOML file into the registry (flags set on the command line or from the environment are kept).
void LoadConfig(const std::string& path);

std::string GetFlagByName(const std::string& name);  // "" for an unknown name
bool SetFlagByName(const std::string& name, const std::string& value);
bool ResetToDefault(const std::string& name);
void RegisterChangeCallback(const std::string& name, ChangeCallback fn);
Source GetFlagSource(const std::string& name);

// A snapshot of the registry in registration order; safe from any thread.
std::vector<FlagEntry> GetRegistry();

}  // namespace rex::cvar
