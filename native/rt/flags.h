// The system's own flags: their storage, read by the modules that own them, and the definition macro
// used by the flag table. Other modules' flags are read by name through rex::cvar::GetFlagByName.
//
// The registry writes a value on the thread that sets it (the UI thread) while guest threads read it,
// so every storage is safe to read from any thread: bool and int32 values are atomics, a string value
// is copied out under its own lock and never seen half-assigned.
#pragma once

#include <rex/cvar.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zq6flags {

// The value of a bool or int32 flag.
template <typename T>
class FlagValue {
 public:
  explicit FlagValue(T initial) : value_(initial) {}
  T get() const { return value_.load(std::memory_order_relaxed); }
  void set(T value) { value_.store(value, std::memory_order_relaxed); }

 private:
  std::atomic<T> value_;
};

// The value of a string flag.
template <>
class FlagValue<std::string> {
 public:
  explicit FlagValue(std::string initial) : value_(std::move(initial)) {}
  std::string get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(std::string value) {
    {
      std::lock_guard lock(mutex_);
      value_.swap(value);
    }  // the old text is freed outside the lock
  }

 private:
  mutable std::mutex mutex_;
  std::string value_;
};

// Text rules of the flags. bool: true exactly for "1", "yes" and "true". int32: an optional "-" and
// decimal digits, anything after the digits ignored; no digit or beyond 32 bits is refused (nullopt).
bool BoolFromText(std::string_view text);
std::optional<int32_t> Int32FromText(std::string_view text);
// The leading decimal number of a text as strtol reads it (leading blanks and a sign allowed, 0 without
// digits): how the application reads numbers it takes from other modules' flags.
long LongFromText(const std::string& text);

// The registry entry of a flag over its storage: type code, parse and format by the text rules, a
// change function that does nothing, lifecycle kLive and the storage's current value as default text.
rex::cvar::FlagEntry MakeEntry(const char* name, const char* category, const char* help, FlagValue<bool>& storage);
rex::cvar::FlagEntry MakeEntry(const char* name, const char* category, const char* help,
                               FlagValue<int32_t>& storage);
rex::cvar::FlagEntry MakeEntry(const char* name, const char* category, const char* help,
                               FlagValue<std::string>& storage);

}  // namespace zq6flags

// Declares the storage accessor of a flag.
#define ZQ6_DECLARE_FLAG(type, name) zq6flags::FlagValue<type>& FLAGS_##name##_storage_();

// Defines a flag's storage accessor and its registrar _cvar_reg_<name>; the modifiers of
// rex::cvar::FlagRegistrar may follow: ZQ6_DEFINE_FLAG(...).allowed({"sdk", "native"});
// The storage is made on first use and never destroyed, so threads still running at exit can read it.
#define ZQ6_DEFINE_FLAG(type, name, default_value, category, help)                             \
  zq6flags::FlagValue<type>& FLAGS_##name##_storage_() {                                      \
    static zq6flags::FlagValue<type>& storage = *new zq6flags::FlagValue<type>(default_value); \
    return storage;                                                                          \
  }                                                                                          \
  static rex::cvar::FlagRegistrar _cvar_reg_##name =                                         \
      rex::cvar::FlagRegistrar(zq6flags::MakeEntry(#name, category, help, FLAGS_##name##_storage_()))

// Host services.
ZQ6_DECLARE_FLAG(bool, skip_intro)
ZQ6_DECLARE_FLAG(std::string, startup_mode)
ZQ6_DECLARE_FLAG(bool, autostart)
ZQ6_DECLARE_FLAG(std::string, vfs)
ZQ6_DECLARE_FLAG(std::string, objects)
ZQ6_DECLARE_FLAG(std::string, threads)
ZQ6_DECLARE_FLAG(std::string, shader_cache)
ZQ6_DECLARE_FLAG(std::string, render_resolution)
ZQ6_DECLARE_FLAG(std::string, msaa)
ZQ6_DECLARE_FLAG(int32_t, render_anisotropy)
ZQ6_DECLARE_FLAG(std::string, present_mode)
ZQ6_DECLARE_FLAG(std::string, gpu)
ZQ6_DECLARE_FLAG(std::string, main_thread)
ZQ6_DECLARE_FLAG(std::string, xam_input)
ZQ6_DECLARE_FLAG(std::string, audio_pump)
ZQ6_DECLARE_FLAG(std::string, sync)
ZQ6_DECLARE_FLAG(int32_t, autostart_seconds)
// Options menu.
ZQ6_DECLARE_FLAG(int32_t, gfx_cas_sharpness)
ZQ6_DECLARE_FLAG(int32_t, gfx_fsr_softness)
ZQ6_DECLARE_FLAG(std::string, install_content)
ZQ6_DECLARE_FLAG(std::string, audio_latency)
ZQ6_DECLARE_FLAG(bool, show_fps)
// Controllers.
ZQ6_DECLARE_FLAG(bool, controller_guitars_first)
// Keyboard play.
ZQ6_DECLARE_FLAG(std::string, keyboard_player)
ZQ6_DECLARE_FLAG(std::string, keyboard_strum)
ZQ6_DECLARE_FLAG(std::string, kb_green)
ZQ6_DECLARE_FLAG(std::string, kb_red)
ZQ6_DECLARE_FLAG(std::string, kb_yellow)
ZQ6_DECLARE_FLAG(std::string, kb_blue)
ZQ6_DECLARE_FLAG(std::string, kb_orange)
ZQ6_DECLARE_FLAG(std::string, kb_strum_up)
ZQ6_DECLARE_FLAG(std::string, kb_strum_down)
ZQ6_DECLARE_FLAG(std::string, kb_start)
ZQ6_DECLARE_FLAG(std::string, kb_select)
ZQ6_DECLARE_FLAG(std::string, kb_whammy)
// Native input, arena and audio.
ZQ6_DECLARE_FLAG(std::string, input_reader)
ZQ6_DECLARE_FLAG(std::string, arena)
ZQ6_DECLARE_FLAG(std::string, heaps)
ZQ6_DECLARE_FLAG(std::string, audio_output)
// Launcher.
ZQ6_DECLARE_FLAG(bool, launcher)
ZQ6_DECLARE_FLAG(bool, guitar_mapper)
// Shader bootstrap.
ZQ6_DECLARE_FLAG(bool, shader_autobuild)
// App base.
ZQ6_DECLARE_FLAG(std::string, gpu_plugin)
