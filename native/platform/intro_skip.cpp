/*
 * Decides the start-up aids and drives them. IntroSkipEnabled and AutostartEnabled are decided
 * once from the settings, environment switches and config.toml. Shared atomics track the intro:
 * the file hooks note the intro video's open and close, the swap hook starts, times out and ends
 * the guest-clock fast-forward and detects the menu by frame rate, and the pad hook asks
 * IntroSkipActive whether to pulse buttons. With the skip off, a watcher thread polls users 0 to 3
 * during the logos and fast-forwards on any button. A hook on the game's song-note function tells
 * the host when a note reaches the keyboard strum.
 */
#include "platform/intro_skip.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <rex/input/input_system.h>
#include <rex/runtime.h>

#include "kernel/file_records.h"
#include "kernel/hooks_file.h"
#include "os/guest_bytes.h"
#include "os/printable.h"
#include "os/switches.h"
#include "os/thread_start.h"
#include "os/zq6os.h"
#include "rt/boundary.h"

namespace {

using zq6rt::hooks::SinceStart;

constexpr double kDefaultFastForward = 16.0;
constexpr double kDefaultFastForwardMaxS = 8.0;
constexpr double kDefaultSkipWindowS = 60.0;
// The menu-mode press window in seconds after the menu time: from 1.2 up to, but not including,
// 1.7.
constexpr double kMenuPressFromS = 1.2;
constexpr double kMenuPressToS = 1.7;
// A frame interval above 24 ms is slow and below 20 ms is fast; one from 20 to 24 ms neither
// extends nor breaks a fast run.
constexpr double kSlowFrameMs = 24.0;
constexpr double kFastFrameMs = 20.0;
constexpr int32_t kSlowFramesNeeded = 3;
constexpr int32_t kFastRunNeeded = 12;
// Measured in start-up seconds, not from the watcher's own start.
constexpr double kLogoWatchS = 40.0;
constexpr auto kLogoPollInterval = std::chrono::milliseconds(25);
constexpr uint32_t kUsers = 4;

// Only space, tab and carriage return are trimmed; ConfigKeyTrue has already split the text at
// newlines.
std::string_view Trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The settings of the run, copied once: the flags do not change what the start-up aids decided.
const zq6rt::Settings& Cfg() {
  static const zq6rt::Settings settings = zq6rt::Host().GetSettings();
  return settings;
}

const std::string& ConfigText() {
  static const std::string text = zq6rt::hooks::detail::ReadConfigText(zq6os::ConfigDir());
  return text;
}

// The watcher thread and what stops it. The thread reads the SDK's input system, which the runtime
// owns: the app's shutdown stops and joins it before the runtime goes.
struct LogoWatcher {
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  bool started = false;
  std::thread thread;
};

LogoWatcher& Watcher() {
  static LogoWatcher* const watcher = new LogoWatcher;  // threads may still ask while the process exits
  return *watcher;
}

// A big-endian word at a guest address whose bytes wrap at the top of the 32-bit guest space.
uint32_t LoadWordWrapping(const uint8_t* base, uint32_t address) {
  uint32_t word = 0;
  // The index is summed in uint32_t, so it wraps: address 0xFFFFFFFE reads the bytes at
  // 0xFFFFFFFE, 0xFFFFFFFF, 0 and 1.
  for (uint32_t i = 0; i < 4; ++i) word = word << 8 | base[uint32_t(address + i)];
  return word;
}

// The game's song-note object: the note's time and the angle the game keeps beside it, big-endian floats
// (read as their bits).
struct SongNoteObject {
  using Time = zq6k::mem::BEField<uint32_t, 0x2B8>;
  using Angle = zq6k::mem::BEField<uint32_t, 0x2BC>;
};

}  // namespace

namespace zq6rt::hooks {

bool InputTrace() {
  static const bool on = zq6os::SwitchSet("ZQ6_INPUT_TRACE");
  return on;
}

bool AutostartEnabled() {
  static const bool on = detail::DecideAutostart(Cfg(), zq6os::SwitchText("ZQ6_AUTOSTART"), ConfigText());
  return on;
}

bool SkipIntroEnabled() {
  static const bool on =
      detail::DecideSkipIntro(Cfg(), zq6os::SwitchText("ZQ6_SKIP_INTRO"), zq6os::SwitchText("ZQ6_AUTOSTART"),
                              ConfigText());
  return on;
}

bool IntroDone() { return detail::g_intro_done.load(); }

bool IntroVideoOpened() { return detail::g_video_open_s.load() >= 0; }

void FastForwardBegin(double factor, const char* reason) {
  // exchange lets only the first caller act; later calls keep the first factor and print nothing.
  if (detail::g_fast_forward.exchange(true)) return;
  const double now = SinceStart();
  detail::g_ff_started_s.store(now);
  Host().SetGuestTimeScalar(factor);
  std::fprintf(stderr, "T+%.1fs intro fast-forward x%.0f (%s)\n", now, factor, reason);
}

namespace detail {

std::atomic<bool> g_intro_done{false};
std::atomic<double> g_video_open_s{-1.0};
std::atomic<double> g_menu_reached_s{-1.0};
std::atomic<bool> g_fast_forward{false};
std::atomic<double> g_ff_started_s{0.0};
std::atomic<uint32_t> g_intro_video_handle{0};
std::atomic<uint32_t> g_intro_poll_count{0};

void FastForwardEnd(const char* reason) {
  // When no fast-forward runs, the exchange returns false and the clock is left alone.
  if (!g_fast_forward.exchange(false)) return;
  Host().SetGuestTimeScalar(1.0);
  std::fprintf(stderr, "T+%.1fs intro fast-forward off (%s)\n", SinceStart(), reason);
}

bool IntroSkipActive() {
  if (!SkipIntroEnabled()) return false;
  // Built on the first call with the skip on. limit_s defaults to 60 s and autostart_s to the
  // setting.
  static const SkipWindowRules rules = [] {
    SkipWindowRules r;
    r.skip = true;
    r.menu_mode = Cfg().startup_mode == "menu";
    r.autostart = AutostartEnabled();
    r.limit_s = EnvNumber(zq6os::SwitchText("ZQ6_SKIP_INTRO_MAX"), kDefaultSkipWindowS);
    r.autostart_s = EnvNumber(zq6os::SwitchText("ZQ6_AUTOSTART_SECONDS"), Cfg().autostart_seconds);
    return r;
  }();
  const bool done = g_intro_done.load();
  double window_start = 0;
  if (!done) {
    // The window starts at the first query made before the intro is done. For example, with a
    // first query at 3.0 s and a limit of 60 the window is open until 63.0 s and then times out.
    static const double first_query = SinceStart();
    window_start = first_query;
  }
  const double now = SinceStart();
  switch (SkipWindowAt(rules, done, window_start, now, g_menu_reached_s.load())) {
    case SkipWindow::kOpen:
      return true;
    case SkipWindow::kClosed:
      return false;
    case SkipWindow::kTimedOut:
      // The intro counts as done; the menu press and autostart then follow from now, as after a menu.
      if (!g_intro_done.exchange(true)) {
        double unset = -1.0;
        g_menu_reached_s.compare_exchange_strong(unset, now);
      }
      return false;
  }
  return false;
}

void IntroSwapStart() {
  if (!SkipIntroEnabled()) return;
  static std::atomic<bool> started{false};
  // Only the first swap acts, whichever thread makes it.
  if (started.exchange(true)) return;
  const double factor = FastForwardFactor(zq6os::SwitchText("ZQ6_SKIP_INTRO_SPEED"));
  // FastForwardFactor returns 0 for a speed of 1 or below, or one that is not finite, so no
  // fast-forward starts.
  if (factor > 0) FastForwardBegin(factor, "startup mode");
}

void IntroSwapTimeout() {
  if (!g_fast_forward.load()) return;
  // Defaults to 8 s. For example, a fast-forward started at 2.0 s ends on the first swap after
  // 10.0 s.
  static const double limit_s = EnvNumber(zq6os::SwitchText("ZQ6_SKIP_INTRO_FF_MAX"), kDefaultFastForwardMaxS);
  const double started = g_ff_started_s.load();
  // 0 only between another thread's start and its time stamp: not timed out yet.
  if (started > 0 && SinceStart() - started > limit_s) FastForwardEnd("timeout");
}

void IntroSwapMenuSpeed(std::chrono::steady_clock::time_point now) {
  if (!SkipIntroEnabled() || g_intro_done.load()) return;
  // The swapping thread's own state: the game swaps from one thread at a time.
  static bool has_last = false;
  static std::chrono::steady_clock::time_point last;
  static MenuSpeedDetector detector;
  // The first swap only records its time, since it has no interval to measure.
  if (!has_last) {
    has_last = true;
    last = now;
    return;
  }
  const double ms = std::chrono::duration<double, std::milli>(now - last).count();
  last = now;
  // Slow frames count only after the intro video has opened, so the logos' frame rate cannot end
  // the intro.
  if (!detector.OnInterval(ms, g_video_open_s.load() >= 0)) return;
  // Another path may already have marked the intro done; only the first sets the menu time.
  if (g_intro_done.exchange(true)) return;
  const double t = SinceStart();
  g_menu_reached_s.store(t);
  std::fprintf(stderr, "T+%.1fs INTRO done: guest reached menu speed\n", t);
}

// ---- rules ----------------------------------------------------------------------------------------------

bool ConfigKeyTrue(std::string_view text, std::string_view key) {
  // The first line naming the key decides, even when its value is false. For example, "skip_intro
  // = yes  # on" yields "yes" and returns true; lines without '=' are skipped.
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline empties the text, which ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (const size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (Trim(line.substr(0, eq)) != key) continue;
    const std::string_view value = Trim(line.substr(eq + 1));
    return value == "1" || value == "yes" || value == "true";
  }
  return false;
}

std::string ReadConfigText(const std::string& config_dir) {
  // An unknown folder gives empty text, so ConfigKeyTrue is false for every key.
  if (config_dir.empty()) return {};
  // A few lines in practice: a larger file (or a FIFO in its place) is refused with its line.
  constexpr uint64_t kConfigBytes = 1 << 20;
  std::string text;
  zq6os::ReadWholeFile(config_dir + "/config.toml", kConfigBytes, &text);
  return text;
}

double EnvNumber(const char* value, double unset) {
  const double number = zq6os::LeadingDecimal(value, unset);
  // A NaN reading becomes `unset`, so no caller compares against NaN.
  return std::isnan(number) ? unset : number;
}

double FastForwardFactor(const char* value) {
  const double factor = zq6os::LeadingDecimal(value, kDefaultFastForward);
  // "16" gives 16, while "1", "0.5" and "inf" give 0, which means no fast-forward.
  return std::isfinite(factor) && factor > 1 ? factor : 0;
}

bool DecideAutostart(const Settings& settings, const char* env_autostart, std::string_view config) {
  // Any one source turns autostart on; none can turn another off.
  return settings.autostart || zq6os::TextOn(env_autostart) || ConfigKeyTrue(config, "autostart");
}

bool DecideSkipIntro(const Settings& settings, const char* env_skip, const char* env_autostart,
                     std::string_view config) {
  // Autostart, or any start-up mode other than "normal", implies the skip.
  return settings.skip_intro || zq6os::TextOn(env_skip) || ConfigKeyTrue(config, "skip_intro") ||
         DecideAutostart(settings, env_autostart, config) || settings.startup_mode != "normal";
}

SkipWindow SkipWindowAt(const SkipWindowRules& rules, bool intro_done, double window_start, double t, double m) {
  if (!rules.skip) return SkipWindow::kClosed;
  // With limit 60 and window_start 3, t = 62 is open and t = 64 has timed out.
  if (!intro_done) return t - window_start <= rules.limit_s ? SkipWindow::kOpen : SkipWindow::kTimedOut;
  // The intro is done but its menu time is unknown, so no press is pulsed.
  if (m < 0) return SkipWindow::kClosed;
  const double since_menu = t - m;
  if (rules.menu_mode) {
    // With the menu at 20.0 s, the window is open for t from 21.2 up to 21.7.
    return since_menu >= kMenuPressFromS && since_menu < kMenuPressToS ? SkipWindow::kOpen : SkipWindow::kClosed;
  }
  // With autostart_s 30 and the menu at 20.0 s, the window stays open until 50.0 s.
  if (rules.autostart && since_menu < rules.autostart_s) return SkipWindow::kOpen;
  return SkipWindow::kClosed;
}

bool MenuSpeedDetector::OnInterval(double ms, bool video_opened) {
  // slow_frames_ is never reset, so three slow frames after the video opened count for good. Any
  // slow frame restarts the fast run: for example, 3 frames of 33 ms and then 12 of 16 ms return
  // true on the twelfth fast frame.
  if (ms > kSlowFrameMs) {
    fast_run_ = 0;
    if (video_opened) ++slow_frames_;
    return false;
  }
  if (ms < kFastFrameMs) ++fast_run_;
  return slow_frames_ >= kSlowFramesNeeded && fast_run_ >= kFastRunNeeded;
}

// With period 4, reads 0 to 3 are pressed, 4 to 7 released and 8 pressed again.
bool PulsePressed(uint32_t n, uint32_t period) { return period == 0 || (n / period) % 2 == 0; }

bool SongNote(float first, float second) { return first < 1000.0f && std::fabs(second - 0.7854f) < 0.002f; }

// ---- the logo-skip watcher ------------------------------------------------------------------------------

LogoWatchEnd WatchLogos(const LogoPoll& poll, double simulated_press_s) {
  LogoWatcher& w = Watcher();
  // The trace line is printed once per connected user.
  bool reported[kUsers] = {};
  // A watcher started after 40 s returns kTimeOut without polling.
  while (SinceStart() < kLogoWatchS) {
    if (IntroVideoOpened() || IntroDone()) return LogoWatchEnd::kIntroUnderway;
    if (simulated_press_s >= 0 && SinceStart() >= simulated_press_s) {
      FastForwardBegin(kDefaultFastForward, "simulated button press");
      return LogoWatchEnd::kSimulatedPress;
    }
    for (uint32_t user = 0; user < kUsers; ++user) {
      uint16_t buttons = 0;
      // A nonzero result skips that user for this round.
      if (poll(user, &buttons) != 0) continue;
      if (InputTrace() && !reported[user]) {
        reported[user] = true;
        std::fprintf(stderr, "LOGOWATCH polling user %u: connected, buttons=%04x\n", user, buttons);
      }
      if (buttons != 0) {
        FastForwardBegin(kDefaultFastForward, "button pressed during the logos");
        return LogoWatchEnd::kButtonPressed;
      }
    }
    std::unique_lock lock(w.mutex);
    // The predicate returns true once Zq6StopLogoSkipWatcher sets stop and notifies, so the wait
    // ends early; otherwise the loop polls again after 25 ms.
    if (w.wake.wait_for(lock, kLogoPollInterval, [&] { return w.stop; })) return LogoWatchEnd::kStopped;
  }
  return LogoWatchEnd::kTimeOut;
}

bool StartLogoWatcher(LogoPoll poll) {
  if (SkipIntroEnabled()) return false;
  // -1 when unset: no simulated press.
  static const double simulated_press_s = EnvNumber(zq6os::SwitchText("ZQ6_TEST_LOGO_PRESS"), -1);
  LogoWatcher& w = Watcher();
  std::lock_guard lock(w.mutex);
  // At most one watcher per process, and none once stop has been requested.
  if (w.started || w.stop) return false;
  w.thread = zq6os::StartOptionalThread("LOGOWATCH thread",
                                        [poll = std::move(poll)] { WatchLogos(poll, simulated_press_s); });
  // started records whether a joinable thread came back.
  w.started = w.thread.joinable();
  return w.started;
}

}  // namespace detail
}  // namespace zq6rt::hooks

void NoteIntroOpen(uint8_t* base, uint32_t object_attributes, uint32_t handle_address, uint32_t status) {
  using namespace zq6rt::hooks;
  using namespace zq6rt::hooks::detail;
  // Returns only when the skip is off, no fast-forward runs, the video was already noted and
  // ZQ6_TIMELINE is unset, so the first intro open is always noted.
  if (!SkipIntroEnabled() && !g_fast_forward.load() && g_video_open_s.load() >= 0 &&
      !zq6os::SwitchSet("ZQ6_TIMELINE")) {
    return;
  }
  // The handle word must lie wholly below 4 GiB: a handle_address of 0xFFFFFFFD would reach past
  // it and is ignored, as are failed opens and a null address.
  if (status != 0 || handle_address == 0 || uint64_t(handle_address) + 4 > (uint64_t{1} << 32)) return;
  const std::string path = zq6k::file::GuestPath(base, object_attributes);
  // Paths shorter than 9 characters cannot hold "intro.wmv".
  if (path.size() < 9 || path.find("intro.wmv") == std::string::npos) return;
  const uint32_t handle = zq6k::mem::LoadBE<uint32_t>(base + handle_address);
  g_intro_video_handle.store(handle);
  double unset = -1.0;
  const double now = SinceStart();
  // The handle is stored on every open, but the open time only on the first.
  g_video_open_s.compare_exchange_strong(unset, now);
  std::fprintf(stderr, "T+%.1fs open intro.wmv handle=%x\n", now, handle);
}

namespace {

// Step 1 of the open hook: a name holding "intro.wmv" ends the fast-forward, and is hidden with
// ZQ6_SKIP_INTRO_VIDEO.
bool HideIntroOpen(const uint8_t* base, uint32_t object_attributes, bool hide_video) {
  using namespace zq6rt::hooks::detail;
  // Neither hiding nor a running fast-forward: nothing to do.
  if (!hide_video && !g_fast_forward.load()) return false;
  if (object_attributes == 0 || !zq6k::file::GuestPathInGuest(base, object_attributes)) return false;
  char name[160] = {};
  const std::string path = zq6k::file::GuestPath(base, object_attributes);
  // The zero-filled buffer keeps at least one terminator, so strstr stops within it; longer paths
  // are cut at 159 bytes.
  std::memcpy(name, path.data(), std::min<size_t>(path.size(), 159));
  if (!std::strstr(name, "intro.wmv")) return false;
  FastForwardEnd("intro video reached");
  // Returns true only when the open is to be hidden; the fast-forward has ended either way.
  if (!hide_video) return false;
  std::fprintf(stderr, "T+%.1fs SKIP: hiding %s\n", zq6rt::hooks::SinceStart(), zq6os::PrintableName(name).c_str());
  return true;
}

// Step 1 of the close hook: the intro video's handle closing marks the intro done with the skip on.
void NoteIntroClose(uint32_t handle) {
  using namespace zq6rt::hooks::detail;
  uint32_t intro = handle;
  // The compare-exchange clears the stored handle only when it is this one, so closes of other
  // files change nothing, and handle 0 is never taken for it.
  if (handle != 0 && g_intro_video_handle.compare_exchange_strong(intro, 0)) {
    std::fprintf(stderr, "T+%.1fs close intro.wmv\n", zq6rt::hooks::SinceStart());
    // With the skip off, the close is logged but the intro is not marked done.
    if (zq6rt::hooks::SkipIntroEnabled() && !g_intro_done.exchange(true)) {
      g_menu_reached_s.store(zq6rt::hooks::SinceStart());
      std::fprintf(stderr, "T+%.1fs INTRO done: intro video closed\n", zq6rt::hooks::SinceStart());
    }
  }
}

// The file hooks' view of the intro video, theirs from the program's load.
constexpr zq6rt::hooks::detail::IntroFileWatch kIntroFileWatch{HideIntroOpen, NoteIntroOpen, NoteIntroClose};
// Registers the watch during static initialization, before any hook can run; the bool itself is
// not read.
[[maybe_unused]] const bool g_intro_watch_registered =
    (zq6rt::hooks::detail::SetIntroFileWatch(&kIntroFileWatch), true);

}  // namespace

void Zq6StartLogoSkipWatcher(rex::Runtime* runtime) {
  // A null runtime, or one without an input system, starts no watcher.
  rex::input::InputSystem* input = runtime ? runtime->input_system() : nullptr;
  if (!input) return;
  zq6rt::hooks::detail::StartLogoWatcher([input](uint32_t user, uint16_t* buttons) {
    rex::input::X_INPUT_STATE state{};
    const uint32_t result = input->GetStateForUI(user, &state);
    // The buttons are written only on success, as LogoPoll promises.
    if (result == 0) *buttons = state.gamepad.buttons;
    return result;
  });
}

void Zq6StopLogoSkipWatcher() {
  auto& w = Watcher();
  std::thread thread;
  {
    // The thread is moved out under the lock and joined outside it, so the watcher can take the
    // mutex in wait_for and see stop. stop stays set, so StartLogoWatcher refuses afterwards.
    std::lock_guard lock(w.mutex);
    w.stop = true;
    thread = std::move(w.thread);
  }
  w.wake.notify_all();
  if (thread.joinable()) thread.join();
}

// The game's song-note function: a note the player is to play reaches the keyboard's automatic strum.
extern "C" void sub_821D75F8(PPCContext& ctx, uint8_t* base) {
  // r3 holds the guest address of the note object.
  const uint32_t object = ctx.r3.u32;
  if (object != 0) {
    // Object plus offset is summed in uint32_t, so a read near the top of guest memory wraps
    // rather than leaving it.
    const float time = std::bit_cast<float>(LoadWordWrapping(base, object + SongNoteObject::Time::kOffset));
    const float angle = std::bit_cast<float>(LoadWordWrapping(base, object + SongNoteObject::Angle::kOffset));
    if (zq6rt::hooks::detail::SongNote(time, angle)) zq6rt::Host().KeyboardNoteInSong();
  }
  // The game's own function runs afterwards in every case, whether or not the note counted.
  __imp__sub_821D75F8(ctx, base);
}
