// The SDK's own flags. They are registered when the library is loaded, before the program's static
// initialisers run, so the program's flags follow them in the registry.
#include <atomic>
#include <charconv>
#include <memory>
#include <mutex>

#include <rex/cvar.h>

namespace rex::cvar {
namespace {

// Category that every flag defined below is filed under.
constexpr const char* kCategory = "SDK";

// Storage behind the entry's functions: any thread may read a flag while the UI thread sets it.
class BoolValue {
 public:
  // Only the exact, case-sensitive texts "1", "yes" and "true" give true. Any other text,
  // including "TRUE" or an empty string, sets false, and the call always reports success.
  bool Parse(std::string_view text) {
    value_ = text == "1" || text == "yes" || text == "true";
    return true;
  }
  std::string Format() const { return value_ ? "true" : "false"; }

 private:
  std::atomic<bool> value_{false};
};

class IntValue {
 public:
  bool Parse(std::string_view text) {
    int32_t value = 0;
    // from_chars fails on text with no leading decimal digit (including a leading '+' or space)
    // and on numbers outside int32, such as "3000000000". The stored value then stays as it was
    // and Parse returns false.
    if (std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc()) return false;
    value_ = value;
    return true;
  }
  // Prints the plain decimal, so a value parsed from "0042" comes back as "42".
  std::string Format() const { return std::to_string(value_.load()); }

 private:
  std::atomic<int32_t> value_{0};
};

// A string cannot be atomic, so a mutex serialises Parse and Format. Format returns a copy made
// under the lock, so a later Parse leaves the caller's string unchanged.
class StringValue {
 public:
  bool Parse(std::string_view text) {
    std::lock_guard lock(mutex_);
    value_ = text;
    return true;
  }
  std::string Format() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  // Mutable so that the const Format can still lock it.
  mutable std::mutex mutex_;
  std::string value_;
};

// One registration; the storage starts from the default text and lives as long as the entry's functions.
template <typename Value>
void Define(const char* name, int32_t type, const char* default_text, const char* help) {
  // Shared ownership: the parse and format lambdas each hold a copy of this pointer, so the
  // storage lives on while either function is kept.
  auto value = std::make_shared<Value>();
  // Parsing the default text gives the flag its starting value; for example, "64" sets
  // rexcrt_heap_size_mb's IntValue to 64.
  value->Parse(default_text);
  FlagEntry entry;
  entry.name = name;
  entry.type = type;
  entry.category = kCategory;
  entry.help = help;
  entry.parse = [value](std::string_view text) { return value->Parse(text); };
  entry.format = [value] { return value->Format(); };
  entry.default_text = default_text;
  RegisterFlag(std::move(entry));
}

// Each wrapper pairs one storage class with its registry type constant.
void DefineBool(const char* name, const char* value, const char* help) {
  Define<BoolValue>(name, kTypeBool, value, help);
}
void DefineInt(const char* name, const char* value, const char* help) {
  Define<IntValue>(name, kTypeInt32, value, help);
}
void DefineString(const char* name, const char* value, const char* help) {
  Define<StringValue>(name, kTypeString, value, help);
}

// The lambda runs once, during this translation unit's dynamic initialisation. The bool only gives
// it a place to run, hence [[maybe_unused]].
[[maybe_unused]] const bool kRegistered = [] {
  // An empty default parses to an empty string, which is the case where the fallback named in the
  // help text applies.
  DefineString("game_data_root", "", "Folder of the game's data (what game: names)");
  DefineString("user_data_root", "", "Folder of the user's data; empty: the user folder joined with the app name");
  DefineString("update_data_root", "", "Folder of the game's title update");
  DefineString("cache_root", "", "Folder of caches; empty: the user data folder joined with \"cache\"");
  DefineString("metadata_root", "", "Folder of content metadata");
  DefineString("log_level", "info", "Log level: trace, debug, info, warn, error, critical or off");
  DefineBool("log_verbose", "false", "Log everything: turns log level info into trace");
  DefineBool("fullscreen", "false", "Borderless fullscreen window");
  DefineBool("fullscreen_exclusive", "false", "Exclusive fullscreen instead of borderless");
  // Int defaults are parsed by IntValue like any later value, so each must be decimal text such as
  // "-1" for anisotropic_override.
  DefineInt("monitor", "0", "Monitor the window opens on (0 = the primary)");
  DefineInt("window_width", "0", "Window width in logical pixels (0 = not given)");
  DefineInt("window_height", "0", "Window height in logical pixels (0 = not given)");
  DefineString("resolution", "", "Window size as <width>x<height>; empty: from window_width and window_height");
  DefineBool("vsync", "true", "Wait for the vertical blank when presenting");
  DefineInt("rexcrt_heap_size_mb", "64", "Size of the game's C-runtime heap in MiB");
  DefineString("input_backend", "sdl", "Controller backend of the input system: sdl or none");
  DefineBool("guide_button", "false", "Report the guide button of controllers to the game");
  DefineBool("audio_mute", "false", "Mute the game's audio");
  DefineInt("audio_maxqframes", "8", "Guest audio queue depth in frames");
  DefineString("present_effect", "bilinear", "Output filter of the presenter: bilinear, cas or fsr");
  DefineBool("present_dither", "false", "Dither the presented picture against colour banding");
  DefineString("swap_post_effect", "none", "Post effect at swap: none, fxaa or fxaa_extreme");
  DefineBool("native_2x_msaa", "true", "Use the GPU's own 2x MSAA (else emulated with 4 samples)");
  DefineInt("resolution_scale", "1", "Internal resolution scale of the SDK's renderer (1 or 2)");
  DefineInt("anisotropic_override", "-1", "Anisotropic filtering of the SDK's renderer (-1 = as the game sets it)");
  return true;
}();

}  // namespace
}  // namespace rex::cvar
