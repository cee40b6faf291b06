// Start-up aids: intro and logo skip and autostart, the start-up timeline, the intro state the pad,
// swap and file hooks share, and the song-note hook of the keyboard play.
//
// Three means bring the player to the title menu quickly: the guest clock runs fast (the fast-forward)
// while logos and intro play, the pad hook pulses a button while the skip window is open, and the file
// hooks may hide the intro video. Every decision a function-local static caches is also a plain function
// here, over given inputs, so that its rules can be checked without a process of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "rt/host_services.h"
#include "rt/process_clock.h"

namespace rex {
class Runtime;
}

namespace zq6rt::hooks {
// ZQ6_INPUT_TRACE is set (read once).
bool InputTrace();

// The intro skip, decided once: the setting `skip_intro`; ZQ6_SKIP_INTRO set and not beginning with
// "0"; `skip_intro` true in the user's config.toml; autostart; a start-up mode other than "normal".
bool SkipIntroEnabled();
// Autostart, decided once: the setting `autostart`; ZQ6_AUTOSTART set and not beginning with "0";
// `autostart` true in config.toml.
bool AutostartEnabled();

bool IntroDone();
// The game has opened its intro video.
bool IntroVideoOpened();

// Speeds the guest clock up by `factor` unless the fast-forward already runs: one "intro fast-forward
// x<factor> (<reason>)" line.
void FastForwardBegin(double factor, const char* reason);

namespace detail {
// The intro state. The atomics are never reset.
extern std::atomic<bool> g_intro_done;
extern std::atomic<double> g_video_open_s;    // start-up seconds of the intro video's open, -1 until then
extern std::atomic<double> g_menu_reached_s;  // start-up seconds at which the intro ended, -1 until then
extern std::atomic<bool> g_fast_forward;
extern std::atomic<double> g_ff_started_s;
extern std::atomic<uint32_t> g_intro_video_handle;  // guest handle of the open intro video, 0 when none
extern std::atomic<uint32_t> g_intro_poll_count;    // pad reads while the skip window was open

// Ends the fast-forward when it runs: the guest clock back to 1.0 and one "intro fast-forward off" line.
void FastForwardEnd(const char* reason);

// Whether the pad hook pulses buttons now (the skip window, then the menu press or autostart).
bool IntroSkipActive();

// The swap hook's intro steps, in this order on every swap: the fast-forward's start on the first swap
// with the skip on, its timeout, and the detection of the title menu by frame rate.
void IntroSwapStart();
void IntroSwapTimeout();
void IntroSwapMenuSpeed(std::chrono::steady_clock::time_point now);

// ---- the rules, over given inputs -----------------------------------------------------------------------

// The value of `key` in config.toml text: true exactly for "1", "yes" or "true" on the first line
// naming the key (comments after "#" cut, spaces, tabs and carriage returns trimmed).
bool ConfigKeyTrue(std::string_view text, std::string_view key);
// config.toml of the configuration folder, read whole; empty when the folder is unknown or the file
// cannot be read.
std::string ReadConfigText(const std::string& config_dir);

// A decimal number of an environment variable, fractions allowed: `unset` when the variable is absent
// or reads as NaN, 0 for text that is no number, infinities as they read.
double EnvNumber(const char* value, double unset);
// The fast-forward factor ZQ6_SKIP_INTRO_SPEED asks for: 16 when unset, 0 (none) for a value of 1 or
// below or one that is not a finite number.
double FastForwardFactor(const char* value);

bool DecideAutostart(const Settings& settings, const char* env_autostart, std::string_view config);
bool DecideSkipIntro(const Settings& settings, const char* env_skip, const char* env_autostart,
                     std::string_view config);

// The skip window's rules; times in start-up seconds.
struct SkipWindowRules {
  bool skip = false;
  bool menu_mode = false;  // start-up mode "menu"
  bool autostart = false;
  double limit_s = 60;       // ZQ6_SKIP_INTRO_MAX
  double autostart_s = 30;  // ZQ6_AUTOSTART_SECONDS, else the setting
};
enum class SkipWindow { kClosed, kOpen, kTimedOut };
// The window at time t: before the intro is done it is open for limit_s after window_start and then
// times out (the caller marks the intro done); after it, m being the menu time (negative: unknown), it
// opens 1.2 to 1.7 s after the menu in menu mode, else for the autostart seconds with autostart.
SkipWindow SkipWindowAt(const SkipWindowRules& rules, bool intro_done, double window_start, double t, double m);

// The title menu by frame rate: once the intro video has opened, at least 3 frames slower than 24 ms and
// then a run of at least 12 frames faster than 20 ms.
class MenuSpeedDetector {
 public:
  // One frame interval; true when the intro counts as over with it.
  bool OnInterval(double ms, bool video_opened);

 private:
  int32_t slow_frames_ = 0;
  int32_t fast_run_ = 0;
};

// The pad hook's pulse level for the n-th read: pressed for `period` reads, released for as many, and so
// on; a period of 0 holds it pressed.
bool PulsePressed(uint32_t n, uint32_t period);

// The song-note object's test: the first float below 1000 and the second within 0.002 of 0.7854.
bool SongNote(float first, float second);

// ---- the logo-skip watcher ------------------------------------------------------------------------------

// Reads a user's pad for the watcher: the result code and, on 0, the buttons held.
using LogoPoll = std::function<uint32_t(uint32_t user, uint16_t* buttons)>;
enum class LogoWatchEnd { kIntroUnderway, kSimulatedPress, kButtonPressed, kTimeOut, kStopped };
// The watcher's loop on the calling thread, up to 40 s after start: stops once the intro video opened or
// the intro is done, at the ZQ6_TEST_LOGO_PRESS time (`simulated_press_s`, negative for none), or on a
// button of users 0 to 3 (both start the fast-forward), polling every 25 ms; StopLogoSkipWatcher ends it.
LogoWatchEnd WatchLogos(const LogoPoll& poll, double simulated_press_s);
// Starts the watcher thread over `poll` unless the skip is on or a watcher ran already; true when started.
bool StartLogoWatcher(LogoPoll poll);
}  // namespace detail
}  // namespace zq6rt::hooks

// Called by the open hook after every open it lets through, native or SDK, with the final status: notes
// the intro video's handle and the time it first opened.
void NoteIntroOpen(uint8_t* base, uint32_t object_attributes, uint32_t handle_address, uint32_t status);

// Starts the logo-skip watcher when the runtime has an input system and the intro skip is off;
// otherwise does nothing. runtime may be null.
void Zq6StartLogoSkipWatcher(rex::Runtime* runtime);
// Ends the watcher and waits for it, before the runtime it reads goes (the app's shutdown).
void Zq6StopLogoSkipWatcher();
