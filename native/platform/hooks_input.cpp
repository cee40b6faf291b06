// The game's pad hooks (see hooks_input.h). Both run on whichever guest thread reads the pad, possibly
// several at once: switches are function-local statics, counters atomics; the last-logged and
// last-printed values are plain, so two readers at the same moment may print a line twice or miss one.
#include "platform/hooks_input.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "os/switches.h"
#include "os/written_file.h"
#include "os/zq6os.h"
#include "platform/intro_skip.h"
#include "platform/pad_buttons.h"
#include "rt/boundary.h"
#include "rt/hook_args.h"
#include "rt/host_services.h"
#include "rt/stall_watchdog.h"

namespace {

using zq6plat::GuestPadCaps;
using zq6plat::GuestPadState;
using zq6rt::GuestAddr;

// Status returned when the capabilities call has no record and the host answers.
constexpr uint32_t kBadArguments = 160;
// A low byte equal to this means any user; PadUser maps it to user 0.
constexpr uint32_t kAnyUserIndex = 0xFF;
constexpr uint32_t kFlagGamepad = 1;
constexpr uint32_t kFlagAnyUser = 1u << 30;
// Only users 0 to 3 are logged and have their capabilities printed; higher users are skipped.
constexpr uint32_t kLoggedUsers = 4;
// Right-stick change beyond which the input log treats the axes as moved.
constexpr int32_t kAxesMoved = 4096;
// The first call and every 200th GetState call are traced.
constexpr uint32_t kGetStateTraceEvery = 200;
constexpr uint32_t kCapsPrintedPerUser = 2;
// Right-stick X written while the keyboard's whammy is held: the int16 maximum.
constexpr int16_t kWhammyRx = 32767;

constexpr uint8_t kTypeGamepad = 1;
constexpr uint8_t kSubTypeGuitar = 6;
constexpr uint8_t kSubTypeGuitarAlternate = 7;
constexpr uint8_t kSubTypeGuitarBass = 11;
constexpr uint16_t kGuitarButtons = 0xF3FF;

const char* const kNativeEntriesLine =
    "INPUT native entries: XamInputGetState / XamInputGetCapabilities are answered by the hooks, the pad comes "
    "from the host\n";

// The host answers both pad calls: decided on the first call of either hook.
bool NativeEntries() {
  // Computed on the first call of either hook. The setting, overridden by a nonempty
  // ZQ6_XAM_INPUT, must be "native" and the host must have a pad source; the notice prints once.
  static const bool on = [] {
    std::string choice = zq6rt::Host().GetSettings().xam_input;
    if (const char* forced = zq6os::SwitchNonEmpty("ZQ6_XAM_INPUT")) choice = forced;
    if (choice != "native" || !zq6rt::Host().PadSourceAvailable()) return false;
    std::fputs(kNativeEntriesLine, stderr);
    return true;
  }();
  return on;
}

// The game's flags the host answers: the gamepad flag, or none at all.
bool FlagsSupported(uint32_t flags) { return (flags & 0xFF) == 0 || (flags & kFlagGamepad) != 0; }

// The any-user index and the any-user flag read the first user's pad.
uint32_t PadUser(uint32_t user, uint32_t flags) {
  // Example: user 0x1FF has low byte 0xFF → 0; any flags with bit 30 set → 0; user 2 with flags 1
  // → 2.
  return (user & 0xFF) == kAnyUserIndex || (flags & kFlagAnyUser) ? 0 : user;
}

// Copies the guest record into a PadState so GetState can merge into it and write it back with
// StoreState.
zq6rt::PadState LoadState(const uint8_t* p) {
  zq6rt::PadState s;
  s.packet = GuestPadState::PacketNumber::Load(p);
  s.buttons = GuestPadState::Buttons::Load(p);
  s.left_trigger = GuestPadState::LeftTrigger::Load(p);
  s.right_trigger = GuestPadState::RightTrigger::Load(p);
  s.thumb_lx = GuestPadState::ThumbLX::Load(p);
  s.thumb_ly = GuestPadState::ThumbLY::Load(p);
  s.thumb_rx = GuestPadState::ThumbRX::Load(p);
  s.thumb_ry = GuestPadState::ThumbRY::Load(p);
  return s;
}

void StoreState(uint8_t* p, const zq6rt::PadState& s) {
  GuestPadState::PacketNumber::Store(p, s.packet);
  GuestPadState::Buttons::Store(p, s.buttons);
  GuestPadState::LeftTrigger::Store(p, s.left_trigger);
  GuestPadState::RightTrigger::Store(p, s.right_trigger);
  GuestPadState::ThumbLX::Store(p, s.thumb_lx);
  GuestPadState::ThumbLY::Store(p, s.thumb_ly);
  GuestPadState::ThumbRX::Store(p, s.thumb_rx);
  GuestPadState::ThumbRY::Store(p, s.thumb_ry);
}

void StoreCaps(uint8_t* p, const zq6rt::PadCaps& c) {
  GuestPadCaps::Type::Store(p, c.type);
  GuestPadCaps::SubType::Store(p, c.sub_type);
  GuestPadCaps::Flags::Store(p, c.flags);
  GuestPadCaps::Buttons::Store(p, c.gamepad.buttons);
  GuestPadCaps::LeftTrigger::Store(p, c.gamepad.left_trigger);
  GuestPadCaps::RightTrigger::Store(p, c.gamepad.right_trigger);
  GuestPadCaps::ThumbLX::Store(p, c.gamepad.thumb_lx);
  GuestPadCaps::ThumbLY::Store(p, c.gamepad.thumb_ly);
  GuestPadCaps::ThumbRX::Store(p, c.gamepad.thumb_rx);
  GuestPadCaps::ThumbRY::Store(p, c.gamepad.thumb_ry);
  GuestPadCaps::LeftMotor::Store(p, c.left_motor);
  GuestPadCaps::RightMotor::Store(p, c.right_motor);
}

// What a keyboard-only player's pad reports: a guitar with every fret and full ranges, no motors.
zq6rt::PadCaps KeyboardGuitarCaps() {
  zq6rt::PadCaps c;
  c.type = kTypeGamepad;
  c.sub_type = kSubTypeGuitarAlternate;
  c.gamepad.buttons = kGuitarButtons;
  c.gamepad.left_trigger = 0xFF;
  c.gamepad.right_trigger = 0xFF;
  c.gamepad.thumb_lx = c.gamepad.thumb_ly = c.gamepad.thumb_rx = c.gamepad.thumb_ry = -1;  // 0xFFFF
  return c;
}

uint64_t SteadyNs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// ZQ6_INPUT_LOG: each change of users 0 to 3, one line each, flushed as written.
struct GuestInputLog {
  zq6os::TraceFile file{"ZQ6_INPUT_LOG"};  // closed when unset, not openable, or once a write failed
  // Read once at construction: whether the log also records the right stick.
  bool axes = zq6os::SwitchSet("ZQ6_INPUT_LOG_AXES");
  // Last logged state per user. seen is false until a user's first line, so each user's first read
  // is always logged.
  bool seen[kLoggedUsers] = {};
  uint16_t buttons[kLoggedUsers] = {};
  int32_t rx[kLoggedUsers] = {};
  int32_t ry[kLoggedUsers] = {};

  GuestInputLog() {
    const char* path = zq6os::SwitchText("ZQ6_INPUT_LOG");
    // Without a path or an openable file the log stays closed, and Note returns at once.
    if (!path || !file.Open(path)) return;
    file.Printf("# steady_clock ns of the XamInputGetState call, user, packet number, buttons (hex)%s\n",
                axes ? ", rx, ry" : "");
    file.Flush();
  }

  void Note(uint64_t ns, uint32_t user, const zq6rt::PadState& s) {
    if (!file.is_open() || user >= kLoggedUsers) return;
    const int32_t x = s.thumb_rx, y = s.thumb_ry;
    // Example: last rx 0, now 5000 → |5000| > 4096, so a line is written even though the buttons
    // are unchanged.
    const bool moved = axes && (std::abs(x - rx[user]) > kAxesMoved || std::abs(y - ry[user]) > kAxesMoved);
    if (seen[user] && buttons[user] == s.buttons && !moved) return;
    if (axes) {
      file.Printf("%llu %u %u %04x %d %d\n", static_cast<unsigned long long>(ns), user, s.packet, s.buttons, x, y);
    } else {
      file.Printf("%llu %u %u %04x\n", static_cast<unsigned long long>(ns), user, s.packet, s.buttons);
    }
    seen[user] = true;
    buttons[user] = s.buttons;
    rx[user] = x;
    ry[user] = y;
    file.Flush();
  }
};

GuestInputLog& InputLog() {
  static GuestInputLog* const log = new GuestInputLog;  // guest threads may read pads while the process exits
  return *log;
}

// ZQ6_INPUT_TRACE's memory of the state reads.
struct StateTrace {
  std::atomic<uint32_t> calls{0};
  std::chrono::steady_clock::time_point first_call;
  std::once_flag first;
  // With these start values, the first TracePad prints unless the pad reads all buttons set and
  // every axis at -1.
  uint16_t buttons = 0xFFFF;
  int16_t axes[4] = {-1, -1, -1, -1};
};

StateTrace& Trace() {
  static StateTrace* const trace = new StateTrace;
  return *trace;
}

void TraceStateCall() {
  StateTrace& t = Trace();
  // call_once makes the first traced call the time base, even with several readers at once.
  std::call_once(t.first, [&] { t.first_call = std::chrono::steady_clock::now(); });
  // n counts from 1, so lines print at calls 1, 200, 400 and so on.
  const uint32_t n = t.calls.fetch_add(1) + 1;
  if (n == 1 || n % kGetStateTraceEvery == 0) {
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t.first_call).count();
    std::fprintf(stderr, "GETSTATE call #%u at %.1fs\n", n, s);
  }
}

void TracePad(const zq6rt::PadState& s) {
  StateTrace& t = Trace();
  const int16_t axes[4] = {s.thumb_lx, s.thumb_ly, s.thumb_rx, s.thumb_ry};
  // Prints only when the buttons or any stick axis changed since the last print.
  if (t.buttons == s.buttons && std::memcmp(t.axes, axes, sizeof axes) == 0) return;
  t.buttons = s.buttons;
  std::memcpy(t.axes, axes, sizeof axes);
  std::fprintf(stderr, "PAD btn=%04x LX=%d LY=%d RX=%d RY=%d\n", s.buttons, s.thumb_lx, s.thumb_ly, s.thumb_rx,
               s.thumb_ry);
}

// The intro skip's button pulses: a schedule over every pad read of the process.
struct Pulses {
  // Parsed with base 0, so a 0x prefix works; defaults to the A button when unset.
  uint16_t mask = [] {
    const char* text = zq6os::SwitchText("ZQ6_SKIP_INTRO_BUTTONS");
    return uint16_t(text ? std::strtoul(text, nullptr, 0) : zq6plat::pad::kA);
  }();
  uint32_t period = uint32_t(zq6os::LeadingInteger(zq6os::SwitchText("ZQ6_SKIP_INTRO_PERIOD"), 4));
  std::atomic<int32_t> last_level{-1};  // -1 before the first pulse, then 0 released, 1 pressed
  std::atomic<uint32_t> bias{0};        // level changes so far: the packet number moves with each
};

void Pulse(zq6rt::PadState& s) {
  // Static: one schedule for the whole process, shared by every reading thread.
  static Pulses pulses;
  // Every pad read, whatever the user, advances the one shared poll count.
  const uint32_t n = zq6rt::hooks::detail::g_intro_poll_count.fetch_add(1);
  const int32_t level = zq6rt::hooks::detail::PulsePressed(n, pulses.period) ? 1 : 0;
  // Each level change bumps bias, so the reported packet number also changes whenever the pulse
  // toggles.
  if (pulses.last_level.exchange(level) != level) pulses.bias.fetch_add(1);
  s.packet += pulses.bias.load();
  if (level) s.buttons |= pulses.mask;
}

}  // namespace

extern "C" void __wrap___imp__XamInputGetState(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "XamInputGetState");
  static const bool timeline = zq6os::SwitchSet("ZQ6_TIMELINE");
  static std::atomic<bool> first_call{true};
  // Prints once per process, on the first call from any thread.
  if (timeline && first_call.exchange(false)) {
    std::fprintf(stderr, "T+%.1fs first XamInputGetState\n", zq6rt::hooks::SinceStart());
  }
  static const bool logging = zq6os::SwitchSet("ZQ6_INPUT_LOG");
  // Taken at entry, before the host or the runtime answers, so the log time is the time of the
  // call.
  const uint64_t log_ns = logging ? SteadyNs() : 0;

  auto [user, flags, record] = zq6rt::HookArgs<uint32_t, uint32_t, GuestAddr>(ctx);
  zq6rt::HostServices& host = zq6rt::Host();
  if (!NativeEntries()) {
    __imp__XamInputGetState(ctx, base);
  } else if (FlagsSupported(flags)) {
    zq6rt::PadState pad;
    // A null record still queries the host, passing nullptr, and only the result is returned.
    const uint32_t result = host.PadGetState(PadUser(user, flags), record ? &pad : nullptr);
    if (record && result == 0) StoreState(base + record, pad);
    zq6rt::SetResult(ctx, result);
  } else {
    zq6rt::SetResult(ctx, zq6rt::kPadNotConnected);
  }
  // Everything below edits the record, so nothing more happens without one.
  if (record == 0) return;

  // The keyboard's player: a missing pad becomes an empty one, the keys on top.
  const zq6rt::KeyboardPad keyboard = host.PollKeyboard(user);
  if (keyboard.connected) {
    // A failed read from the host or the runtime becomes a success with a zeroed record, which the
    // keys then fill.
    if (ctx.r3.u32 != 0) {
      std::memset(base + record, 0, GuestPadState::kSize);
      zq6rt::SetResult(ctx, 0u);
    }
  } else if (ctx.r3.u32 != 0) {
    return;
  }
  // Reads back whatever the host, the runtime or the zeroing wrote, so the merge below works with
  // any source.
  zq6rt::PadState s = LoadState(base + record);
  if (keyboard.connected) {
    // Adding the keyboard's counter keeps the packet number changing when only keys change.
    s.packet += keyboard.counter;
    s.buttons |= keyboard.buttons;
    if (keyboard.whammy) s.thumb_rx = kWhammyRx;
  }
  // A guitar user's triggers always read 0.
  if (host.UserIsGuitar(user)) s.left_trigger = s.right_trigger = 0;
  if (logging) InputLog().Note(log_ns, user, s);
  const bool trace = zq6rt::hooks::InputTrace();
  if (trace) TraceStateCall();
  // The pulse is applied after the log and before the trace, so ZQ6_INPUT_LOG records the pad
  // without pulses while the trace shows them.
  if (zq6rt::hooks::detail::IntroSkipActive()) Pulse(s);
  if (trace) TracePad(s);
  // Written back even when nothing changed.
  StoreState(base + record, s);
}

extern "C" void __wrap___imp__XamInputGetCapabilities(PPCContext& ctx, uint8_t* base) {
  ZQ6_TRACE_HOOK(ctx, "XamInputGetCapabilities");
  zq6rt::hooks::detail::Heartbeat();  // a game polls its pad once a frame, also while it presents nothing

  auto [user, flags, record] = zq6rt::HookArgs<uint32_t, uint32_t, GuestAddr>(ctx);
  zq6rt::HostServices& host = zq6rt::Host();
  if (!NativeEntries()) {
    __imp__XamInputGetCapabilities(ctx, base);
  } else if (record == 0) {
    // Unlike GetState, a null record is rejected here when the host answers.
    zq6rt::SetResult(ctx, kBadArguments);
  } else if (FlagsSupported(flags)) {
    zq6rt::PadCaps caps;
    const uint32_t result = host.PadGetCapabilities(PadUser(user, flags), flags, &caps);
    if (result == 0) StoreCaps(base + record, caps);
    zq6rt::SetResult(ctx, result);
  } else {
    zq6rt::SetResult(ctx, zq6rt::kPadNotConnected);
  }

  const int32_t keyboard_slot = host.KeyboardSlot();
  // The keyboard player's slot gets the guitar caps when no real device is there, overriding any
  // earlier result, failures included.
  if (keyboard_slot >= 0 && uint32_t(keyboard_slot) == user && !host.UserHasRealDevice(user) && record != 0) {
    StoreCaps(base + record, KeyboardGuitarCaps());
    zq6rt::SetResult(ctx, 0u);
  }
  // The game knows one guitar sub-type.
  if (ctx.r3.u32 == 0 && record != 0 && GuestPadCaps::Type::Load(base + record) == kTypeGamepad) {
    // Runs after any successful answer, the runtime's included, so sub-types 6 and 11 reach the
    // game as 7.
    const uint8_t sub = GuestPadCaps::SubType::Load(base + record);
    if (sub == kSubTypeGuitar || sub == kSubTypeGuitarBass) GuestPadCaps::SubType::Store(base + record, kSubTypeGuitarAlternate);
  }

  if (zq6rt::hooks::InputTrace() && user < kLoggedUsers) {
    // Static per-user counters: the first two capability calls of each of users 0 to 3 are
    // printed.
    static std::atomic<uint32_t> printed[kLoggedUsers] = {};
    if (printed[user].fetch_add(1) < kCapsPrintedPerUser) {
      // Without a record there are no bytes to show.
      std::string bytes;
      for (size_t i = 0; record != 0 && i < GuestPadCaps::kSize; ++i) {
        char hex[4];
        // Four bytes hold two hex digits, a space and the terminator.
        std::snprintf(hex, sizeof hex, "%02x ", base[record + i]);
        bytes += hex;
      }
      std::fprintf(stderr, "CAPS user=%u result=%u %s\n", user, ctx.r3.u32, bytes.c_str());
    }
  }
}
