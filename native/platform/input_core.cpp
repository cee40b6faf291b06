/*
 * Polls SDL gamepads and joysticks at a fixed rate, turns each device's state into a console-style
 * pad record and publishes it through per-device sequence-locked entries that other threads read
 * without locking. Devices are found by Scan, which runs when an SDL add, remove or remap event
 * sets the rescan flag through Watch, or every two seconds, and each device is opened through a
 * guitar map, as an SDL gamepad or as a raw joystick. Each change of the open set publishes a new
 * Table of entry pointers; tables and entries are kept until destruction, so a pointer loaded from
 * current stays valid. Start or StartOnCallingThread comes first, RunCycle only drives the second,
 * and Stop closes every device and publishes an empty table.
 */
#include "platform/input_core.h"

#include <SDL3/SDL.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "os/switches.h"
#include "os/thread_start.h"
#include "os/zq6os.h"
#include "platform/pad_buttons.h"

namespace zq6plat {

// Maps an SDL gamepad button index (0 to 20) to a console button bit; ReadRaw also uses the first
// 15 entries for raw joystick button indices. Indices 5, 15 and 20 land on the guide bit, which is
// what GuideLike tests.
const std::array<uint16_t, 21> kXButton = {
    pad::kA, pad::kB, pad::kX, pad::kY,                          // south, east, west, north
    pad::kBack, pad::kGuide, pad::kStart,                        //
    pad::kLeftThumb, pad::kRightThumb,                           //
    pad::kLeftShoulder, pad::kRightShoulder,                     //
    pad::kDpadUp, pad::kDpadDown, pad::kDpadLeft, pad::kDpadRight,  //
    pad::kGuide,                                                 // misc (guide-like)
    pad::kY, pad::kB, pad::kX, pad::kA,                          // paddles
    pad::kGuide,                                                 // touchpad (guide-like)
};

namespace detail {

namespace {

// Buttons in bits 0-15, the triggers in 16-23 and 24-31, the left stick in 32-47 and 48-63; each
// stick is cast to uint16_t first so a negative value cannot sign-extend over the fields above it,
// e.g. thumb_lx -1 becomes 0xFFFF in bits 32-47.
constexpr uint64_t PackFirst(const Sample& s) {
  return uint64_t(s.buttons) | uint64_t(s.left_trigger) << 16 | uint64_t(s.right_trigger) << 24 |
         uint64_t(uint16_t(s.thumb_lx)) << 32 | uint64_t(uint16_t(s.thumb_ly)) << 48;
}
// The right stick fills the low 32 bits and the packet number the high 32.
constexpr uint64_t PackSecond(const Sample& s) {
  return uint64_t(uint16_t(s.thumb_rx)) | uint64_t(uint16_t(s.thumb_ry)) << 16 | uint64_t(s.packet) << 32;
}

}  // namespace

// Sequence-lock writer: the sequence is odd while the words change. Only the thread running cycles
// writes, so the sequence can be read and bumped relaxed; the release fence keeps the odd value
// ahead of the data stores and the final release store publishes them.
void Entry::Write(const Sample& sample) {
  const uint32_t s = sequence.load(std::memory_order_relaxed);
  sequence.store(s + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  words[0].store(PackFirst(sample), std::memory_order_relaxed);
  words[1].store(PackSecond(sample), std::memory_order_relaxed);
  words[2].store(sample.time_ns, std::memory_order_relaxed);
  sequence.store(s + 2, std::memory_order_release);
}

// Retries while a write is in progress (odd sequence) or the sequence moved during the copy; the
// acquire fence keeps the three data loads ahead of the second sequence load, so a torn copy is
// always caught.
Sample Entry::Read() const {
  uint64_t w0, w1, w2;
  for (;;) {
    const uint32_t before = sequence.load(std::memory_order_acquire);
    if (before & 1) {
      zq6os::YieldThread();
      continue;
    }
    w0 = words[0].load(std::memory_order_relaxed);
    w1 = words[1].load(std::memory_order_relaxed);
    w2 = words[2].load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (sequence.load(std::memory_order_relaxed) == before) break;
  }
  Sample s;
  s.buttons = uint16_t(w0);
  s.left_trigger = uint8_t(w0 >> 16);
  s.right_trigger = uint8_t(w0 >> 24);
  s.thumb_lx = int16_t(uint16_t(w0 >> 32));
  s.thumb_ly = int16_t(uint16_t(w0 >> 48));
  s.thumb_rx = int16_t(uint16_t(w1));
  s.thumb_ry = int16_t(uint16_t(w1 >> 16));
  s.packet = uint32_t(w1 >> 32);
  s.time_ns = w2;
  return s;
}

// Linear search; returns null for any serial not in this table, and serial 0 never matches since
// serials start at 1.
Entry* Table::Find(uint64_t serial) const {
  for (Entry* e : entries) {
    if (e->info.serial == serial) return e;
  }
  return nullptr;
}

}  // namespace detail

namespace {

// Devices are rescanned at least this often even when no SDL event asks for it.
constexpr uint64_t kRescanAfterNs = 2'000'000'000;
// Start waits at most this long for the reader thread's first scan.
constexpr auto kStartWait = std::chrono::milliseconds(1500);
// Duration handed to SDL with each rumble request.
constexpr uint32_t kRumbleMs = 65535;
constexpr int kGamepadButtons = 21;
// Raw joysticks use only buttons 0-14, the part of kXButton below the misc, paddle and touchpad
// entries.
constexpr int kRawXButtons = 15;

bool GuideLike(int button) { return button == 5 || button == 15 || button == 20; }

// nanosleep can return early on a signal; the loop recomputes what is left from the steady clock
// and sleeps again until the deadline has passed.
void SleepUntil(uint64_t deadline_ns) {
  for (uint64_t now; (now = InputCore::NowNs()) < deadline_ns;) {
    const uint64_t left = deadline_ns - now;
    timespec ts{time_t(left / 1'000'000'000), long(left % 1'000'000'000)};
    nanosleep(&ts, nullptr);  // a signal only shortens it: the loop sleeps the rest
  }
}

// Raises target to value only if value is larger; a failed compare_exchange_weak reloads seen, so
// the loop ends once another thread has stored something at least as large.
void StoreMax(std::atomic<uint64_t>& target, uint64_t value) {
  uint64_t seen = target.load(std::memory_order_relaxed);
  while (value > seen && !target.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

// The reader thread's record of an opened device.
struct Open {
  SDL_JoystickID id = 0;
  SDL_Gamepad* gamepad = nullptr;    // exactly one of gamepad and joystick is set
  SDL_Joystick* joystick = nullptr;
  const GuitarMap* map = nullptr;
  detail::Entry* entry = nullptr;
  uint32_t gamepad_buttons = 0;  // bit b: SDL gamepad button b exists
  int raw_buttons = 0, raw_hats = 0, raw_axes = 0;
  Pad last;
  uint32_t packet = 0;
  bool written = false;

  // A gamepad's underlying joystick serves the calls that take a joystick, such as power and
  // properties.
  SDL_Joystick* Joystick() const { return joystick ? joystick : SDL_GetGamepadJoystick(gamepad); }
};

// SDL returns a negative count on failure, which clamps to 0.
int Count(int sdl_count, int limit) { return std::clamp(sdl_count, 0, limit); }

// A battery power state counts as wireless even when SDL does not report a wireless connection.
bool Wireless(SDL_Joystick* joystick) {
  if (SDL_GetJoystickConnectionState(joystick) == SDL_JOYSTICK_CONNECTION_WIRELESS) return true;
  const SDL_PowerState power = SDL_GetJoystickPowerInfo(joystick, nullptr);
  return power == SDL_POWERSTATE_ON_BATTERY || power == SDL_POWERSTATE_CHARGING ||
         power == SDL_POWERSTATE_CHARGED;
}

}  // namespace

struct InputCore::Impl {
  Options options;
  // Replaced in Prepare from options.poll_hz.
  uint64_t period_ns = 1'000'000;
  std::vector<GuitarMap> maps;

  std::mutex life_mutex;  // Start and Stop
  std::atomic<bool> started{false};
  std::atomic<bool> stop{false};
  std::atomic<bool> rescan{false};
  std::mutex start_mutex;
  std::condition_variable start_cv;
  // Guarded by start_mutex; Start waits on start_cv for it.
  bool ready = false;
  std::thread thread;

  // Reader-side state: the reader thread's alone while it runs.
  std::vector<Open> open;
  // Ids already logged as not opened, so a device that cannot be opened adds one skipped line, not
  // one per scan.
  std::unordered_set<SDL_JoystickID> reported;
  uint64_t next_serial = 1;
  uint64_t last_scan_ns = 0;
  // Counts cycles so the thread's CPU time is sampled only every 256th.
  uint64_t cpu_cycle = 0;

  // Everything ever published, kept until destruction.
  std::vector<std::unique_ptr<detail::Entry>> entries;
  std::vector<std::unique_ptr<detail::Table>> tables;
  std::atomic<const detail::Table*> current{nullptr};
  // Bumped after each Publish; a caller seeing it change knows the device set may have changed.
  std::atomic<uint64_t> generation{0};

  std::atomic<uint64_t> cycles{0}, overruns{0}, longest_cycle_ns{0}, changes{0}, scans{0}, opened{0},
      removed{0}, last_cycle_ns{0}, thread_cpu_ns{0};
  mutable std::mutex stats_mutex;
  std::vector<std::string> skipped;

  // Lines longer than 511 characters are cut off by vsnprintf.
  void Log(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (!options.log) return;
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    options.log(line);
  }

  // Runs in SDL's event watch, so it only raises the rescan flag; the reader picks it up on its
  // next cycle.
  static bool Watch(void* userdata, SDL_Event* event) {
    switch (event->type) {
      case SDL_EVENT_JOYSTICK_ADDED:
      case SDL_EVENT_JOYSTICK_REMOVED:
      case SDL_EVENT_GAMEPAD_ADDED:
      case SDL_EVENT_GAMEPAD_REMOVED:
      case SDL_EVENT_GAMEPAD_REMAPPED:
        static_cast<Impl*>(userdata)->rescan.store(true, std::memory_order_relaxed);
        break;
      default:
        break;
    }
    return true;
  }

  // What Start does before the first scan.
  void Prepare(const Options& given) {
    options = given;
    // E.g. poll_hz 1000 gives 1,000,000 ns; 0 clamps to 10 Hz (100 ms) and 20000 to 8000 Hz
    // (125,000 ns).
    period_ns = 1'000'000'000ull / std::clamp<uint32_t>(options.poll_hz, 10, 8000);
    maps = LoadGuitarMaps(options.map_path);
    // One line for the file, however many maps it holds: each device says later which map it took.
    if (!maps.empty()) Log("guitar maps: %zu in %s", maps.size(), options.map_path.c_str());
    stop = false;
    rescan = true;
    {
      std::lock_guard lock(start_mutex);
      ready = false;
    }
    // Added before the first scan so no device event is missed; Stop, or a failed Start, removes
    // it.
    SDL_AddEventWatch(&Watch, this);
  }

  // The new table stays owned by tables, so readers holding an older one never see it freed;
  // generation is bumped only after current is stored.
  void Publish() {
    auto table = std::make_unique<detail::Table>();
    for (const Open& o : open) table->entries.push_back(o.entry);
    current.store(table.get(), std::memory_order_release);
    tables.push_back(std::move(table));
    generation.fetch_add(1, std::memory_order_release);
  }

  // Records and logs a device only the first time its id fails; returns nothing, so callers pair
  // it with false.
  void NotOpened(SDL_JoystickID id, const std::string& reason) {
    if (!reported.insert(id).second) return;
    {
      std::lock_guard lock(stats_mutex);
      skipped.push_back(reason);
    }
    Log("not opened: %s", reason.c_str());
  }

  // Examines a device that is not open yet and opens it when it can; true when it was opened.
  bool TryOpen(SDL_JoystickID id) {
    DeviceInfo info;
    info.joystick_id = id;
    const char* name = SDL_GetJoystickNameForID(id);
    info.name = name ? name : "";
    info.vendor = SDL_GetJoystickVendorForID(id);
    info.product = SDL_GetJoystickProductForID(id);
    info.version = SDL_GetJoystickProductVersionForID(id);
    const char* path = SDL_GetJoystickPathForID(id);
    info.path = path ? path : "";
    char guid[33] = {};
    SDL_GUIDToString(SDL_GetJoystickGUIDForID(id), guid, sizeof guid);
    info.guid = guid;
    const int type = SDL_GetJoystickTypeForID(id);
    // SDL joystick types outside 1..9 are passed to Classify as 0.
    DeviceClass cls = Classify({info.vendor, info.product, info.name, uint8_t(type >= 1 && type <= 9 ? type : 0)});
    const GuitarMap* map = FindGuitarMap(maps, info.guid, info.vendor, info.product, info.name);

    Open o;
    o.id = id;
    // A guitar map wins over SDL's gamepad mapping: the device is opened as a plain joystick so
    // the map can read its raw inputs.
    if (map) {
      o.joystick = SDL_OpenJoystick(id);
      if (!o.joystick) return NotOpened(id, info.name + ": SDL_OpenJoystick failed: " + SDL_GetError()), false;
      if (cls.kind != DeviceKind::kGuitar) cls = {DeviceKind::kGuitar, 6, Evidence::kGuitarMap, "guitar map"};
      o.map = map;
      info.guitar_map = true;
      // A mapped device can navigate menus only if its map gives the Start output a source.
      info.navigation = map->sources[size_t(MapOutput::kStart)].kind != MapSource::kNone;
    } else if (SDL_IsGamepad(id)) {
      o.gamepad = SDL_OpenGamepad(id);
      if (!o.gamepad) return NotOpened(id, info.name + ": SDL_OpenGamepad failed: " + SDL_GetError()), false;
      for (int b = 0; b < kGamepadButtons; ++b) {
        if (SDL_GamepadHasButton(o.gamepad, b)) o.gamepad_buttons |= 1u << b;
      }
      // Bits for SDL buttons 4 and 6 (back, start in kXButton) and 11-14 (the d-pad); navigation
      // needs all six.
      constexpr uint32_t kNavigation = 1u << 6 | 1u << 4 | 1u << 11 | 1u << 12 | 1u << 13 | 1u << 14;
      info.navigation = (o.gamepad_buttons & kNavigation) == kNavigation;
    } else if (options.raw_instruments && cls.kind != DeviceKind::kGamepad) {
      o.joystick = SDL_OpenJoystick(id);
      if (!o.joystick) return NotOpened(id, info.name + ": SDL_OpenJoystick failed: " + SDL_GetError()), false;
      o.raw_buttons = Count(SDL_GetNumJoystickButtons(o.joystick), 64);
      o.raw_hats = Count(SDL_GetNumJoystickHats(o.joystick), 4);
      o.raw_axes = Count(SDL_GetNumJoystickAxes(o.joystick), 16);
      info.raw = true;
      info.navigation = true;
    } else {
      char ids[32];
      std::snprintf(ids, sizeof ids, " (%04x:%04x)", info.vendor, info.product);
      NotOpened(id, "'" + info.name + "'" + ids + " is not a gamepad in SDL (no mapping), kind " + KindName(cls.kind));
      return false;
    }

    SDL_Joystick* joystick = o.Joystick();
    info.wireless = Wireless(joystick);
    info.rumble = SDL_GetBooleanProperty(SDL_GetJoystickProperties(joystick), SDL_PROP_JOYSTICK_CAP_RUMBLE_BOOLEAN,
                                         false);
    info.kind = cls.kind;
    info.subtype = cls.subtype;
    info.evidence = cls.evidence;
    info.reason = cls.reason;
    // Serials are never reused: a device that reconnects gets a new serial.
    info.serial = next_serial++;
    auto entry = std::make_unique<detail::Entry>();
    entry->info = info;
    entry->wireless.store(info.wireless, std::memory_order_relaxed);
    o.entry = entry.get();
    entries.push_back(std::move(entry));
    open.push_back(o);
    Log("added: serial %llu '%s' %04x:%04x %s%s -> %s (%s: %s)", static_cast<unsigned long long>(info.serial),
        info.name.c_str(), info.vendor, info.product, info.path.c_str(),
        info.guitar_map ? " [guitar map]" : info.raw ? " [raw layout]" : "", KindName(info.kind),
        EvidenceName(info.evidence), info.reason);
    opened.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  static void Close(Open& o) {
    if (o.gamepad) SDL_CloseGamepad(o.gamepad);
    if (o.joystick) SDL_CloseJoystick(o.joystick);
    o.gamepad = nullptr;
    o.joystick = nullptr;
  }

  void CloseAll() {
    for (Open& o : open) Close(o);
    open.clear();
  }

  // Devices SDL no longer lists are closed, new ids are tried, and the set is republished only if
  // something changed. When SDL_GetJoysticks fails, count is 0 and every open device is closed.
  void Scan() {
    scans.fetch_add(1, std::memory_order_relaxed);
    int count = 0;
    SDL_JoystickID* ids = SDL_GetJoysticks(&count);
    if (!ids) count = 0;
    const auto listed = [&](SDL_JoystickID id) { return std::find(ids, ids + count, id) != ids + count; };
    bool changed = false;
    for (auto it = open.begin(); it != open.end();) {
      if (listed(it->id)) {
        ++it;
        continue;
      }
      Close(*it);
      Log("removed: %s (id %u)", it->entry->info.name.c_str(), unsigned(it->id));
      removed.fetch_add(1, std::memory_order_relaxed);
      it = open.erase(it);
      changed = true;
    }
    for (int i = 0; i < count; ++i) {
      const SDL_JoystickID id = ids[i];
      if (std::none_of(open.begin(), open.end(), [id](const Open& o) { return o.id == id; })) changed |= TryOpen(id);
    }
    SDL_free(ids);
    // New devices are polled once before Publish, so no reader can find an entry that has no
    // sample yet.
    if (std::any_of(open.begin(), open.end(), [](const Open& o) { return !o.written; })) {
      SDL_UpdateJoysticks();
      const uint64_t now = NowNs();
      for (Open& o : open) {
        if (!o.written) Poll(o, now);
      }
    }
    for (Open& o : open) o.entry->wireless.store(Wireless(o.Joystick()), std::memory_order_relaxed);
    if (changed) Publish();
  }

  // Buttons the device lacks are skipped, as are guide-like buttons unless options.guide is set.
  Pad ReadGamepad(const Open& o) const {
    Pad p;
    for (int b = 0; b < kGamepadButtons; ++b) {
      if (!(o.gamepad_buttons >> b & 1) || (GuideLike(b) && !options.guide)) continue;
      if (SDL_GetGamepadButton(o.gamepad, b)) p.buttons |= kXButton[b];
    }
    p.thumb_lx = SDL_GetGamepadAxis(o.gamepad, SDL_GAMEPAD_AXIS_LEFTX);
    // SDL's Y axes grow downward and the console's upward; ~ flips -32768 to 32767 and 32767 to
    // -32768 without the overflow a negation of -32768 would have.
    p.thumb_ly = int16_t(~SDL_GetGamepadAxis(o.gamepad, SDL_GAMEPAD_AXIS_LEFTY));
    p.thumb_rx = SDL_GetGamepadAxis(o.gamepad, SDL_GAMEPAD_AXIS_RIGHTX);
    p.thumb_ry = int16_t(~SDL_GetGamepadAxis(o.gamepad, SDL_GAMEPAD_AXIS_RIGHTY));
    // SDL triggers run 0..32767; shifting right by 7 gives 0..255, e.g. 32767 becomes 255.
    p.left_trigger = uint8_t(std::max<int>(SDL_GetGamepadAxis(o.gamepad, SDL_GAMEPAD_AXIS_LEFT_TRIGGER), 0) >> 7);
    p.right_trigger = uint8_t(std::max<int>(SDL_GetGamepadAxis(o.gamepad, SDL_GAMEPAD_AXIS_RIGHT_TRIGGER), 0) >> 7);
    return p;
  }

  Pad ReadRaw(const Open& o) const {
    Pad p;
    for (int b = 0; b < std::min(o.raw_buttons, kRawXButtons); ++b) {
      // Button 5 is the guide entry of kXButton.
      if (b == 5 && !options.guide) continue;
      if (SDL_GetJoystickButton(o.joystick, b)) p.buttons |= kXButton[b];
    }
    // Only the first hat is read; its directions set the four low button bits.
    if (o.raw_hats > 0) {
      const uint8_t hat = SDL_GetJoystickHat(o.joystick, 0);
      if (hat & SDL_HAT_UP) p.buttons |= 0x0001;
      if (hat & SDL_HAT_DOWN) p.buttons |= 0x0002;
      if (hat & SDL_HAT_LEFT) p.buttons |= 0x0004;
      if (hat & SDL_HAT_RIGHT) p.buttons |= 0x0008;
    }
    const auto axis = [&](int i) -> int16_t { return i < o.raw_axes ? SDL_GetJoystickAxis(o.joystick, i) : 0; };
    // Maps a full-range axis to 0..255: -32768 gives 0, 0 gives 128 and 32767 gives 255.
    const auto trigger = [&](int i) -> uint8_t { return i < o.raw_axes ? uint8_t((axis(i) + 32768) >> 8) : 0; };
    p.thumb_lx = axis(0);
    p.thumb_ly = int16_t(~axis(1));
    p.thumb_rx = axis(2);
    p.thumb_ry = int16_t(~axis(3));
    p.left_trigger = trigger(4);
    p.right_trigger = trigger(5);
    return p;
  }

  // Writes a sample only on the first poll or when the pad changed, so the packet number advances
  // once per change and changes does not count the first write.
  void Poll(Open& o, uint64_t t1) {
    Pad p;
    if (o.map) {
      RawJoystick raw;
      ReadRawJoystick(o.joystick, &raw);
      p = ApplyGuitarMap(*o.map, raw);
      if (!options.guide) p.buttons &= ~kGuideBit;
    } else if (o.gamepad) {
      p = ReadGamepad(o);
    } else {
      p = ReadRaw(o);
    }
    if (!o.written || !(p == o.last)) {
      Sample sample;
      static_cast<Pad&>(sample) = p;
      sample.packet = ++o.packet;
      sample.time_ns = t1;
      o.entry->Write(sample);
      if (o.written) changes.fetch_add(1, std::memory_order_relaxed);
      o.written = true;
      o.last = p;
    }
    // Only the latest Rumble request is applied; the high half of the word is the low-frequency
    // motor.
    if (o.entry->rumble_pending.exchange(false, std::memory_order_acq_rel)) {
      const uint32_t word = o.entry->rumble.load(std::memory_order_relaxed);
      const auto low = uint16_t(word >> 16), high = uint16_t(word);
      if (o.gamepad) {
        SDL_RumbleGamepad(o.gamepad, low, high, kRumbleMs);
      } else {
        SDL_RumbleJoystick(o.joystick, low, high, kRumbleMs);
      }
    }
  }

  // The sample time is taken after SDL_UpdateJoysticks, so every device polled this cycle gets the
  // same timestamp.
  void Cycle() {
    const uint64_t t0 = NowNs();
    SDL_UpdateJoysticks();
    const uint64_t t1 = NowNs();
    if (rescan.exchange(false, std::memory_order_relaxed) || t1 - last_scan_ns > kRescanAfterNs) {
      Scan();
      last_scan_ns = t1;
    }
    for (Open& o : open) Poll(o, t1);
    const uint64_t t2 = NowNs();
    last_cycle_ns.store(t2, std::memory_order_relaxed);
    cycles.fetch_add(1, std::memory_order_relaxed);
    StoreMax(longest_cycle_ns, t2 - t0);
    if (++cpu_cycle % 256 == 0) {
      // A zero CPU reading leaves the previous value in place.
      if (const uint64_t cpu = zq6os::CurrentThreadCpuNs()) thread_cpu_ns.store(cpu, std::memory_order_relaxed);
    }
  }

  void FirstScan() {
    rescan.store(false, std::memory_order_relaxed);
    Scan();
    last_scan_ns = NowNs();
  }

  // Deadlines advance by one period from the previous deadline, so short cycles keep a steady
  // rate.
  void Run() {
    zq6os::SetCurrentThreadName("zq6-input");
    // SDL settles its device list over its first updates.
    for (int i = 0; i < 3; ++i) {
      SDL_UpdateJoysticks();
      zq6os::SleepNs(8'000'000);
    }
    FirstScan();
    {
      std::lock_guard lock(start_mutex);
      ready = true;
    }
    start_cv.notify_all();
    uint64_t deadline = NowNs();
    while (!stop.load(std::memory_order_acquire)) {
      Cycle();
      deadline += period_ns;
      const uint64_t now = NowNs();
      if (deadline <= now) {
        // Catching up would only bunch cycles together: the schedule restarts from now.
        overruns.fetch_add(1, std::memory_order_relaxed);
        deadline = now + period_ns;
      }
      SleepUntil(deadline);
    }
    CloseAll();
  }
};

InputCore::InputCore() : impl_(std::make_unique<Impl>()) {}

// Stop does nothing if the core was never started.
InputCore::~InputCore() { Stop(); }

bool InputCore::InitSdl(const Options& options) {
  if (options.background_events) SDL_SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1");
  // SDL's HIDAPI and libusb drivers stay off unless ZQ6_INPUT_HIDAPI is set.
  if (!zq6os::SwitchSet("ZQ6_INPUT_HIDAPI")) {
    SDL_SetHint("SDL_JOYSTICK_HIDAPI", "0");
    SDL_SetHint("SDL_HIDAPI_LIBUSB", "0");
  }
  return SDL_InitSubSystem(SDL_INIT_GAMEPAD);
}

void InputCore::QuitSdl() { SDL_QuitSubSystem(SDL_INIT_GAMEPAD); }

uint64_t InputCore::NowNs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// Returns true at once if already started and false if SDL's gamepad subsystem is not initialised.
// A first scan that takes longer than kStartWait does not fail the start: started is set either
// way.
bool InputCore::Start(const Options& options) {
  std::lock_guard life(impl_->life_mutex);
  if (impl_->started.load()) return true;
  if (!SDL_WasInit(SDL_INIT_GAMEPAD)) return false;
  impl_->Prepare(options);
  impl_->thread = zq6os::StartOptionalThread("INPUT native reader thread", [impl = impl_.get()] { impl->Run(); });
  // The thread could not start: the watch added in Prepare is removed and started stays false.
  if (!impl_->thread.joinable()) {
    SDL_RemoveEventWatch(&Impl::Watch, impl_.get());
    return false;
  }
  {
    std::unique_lock lock(impl_->start_mutex);
    impl_->start_cv.wait_for(lock, kStartWait, [this] { return impl_->ready; });
  }
  impl_->started.store(true);
  return true;
}

// Runs the first scan here and starts no thread; the caller must then call RunCycle itself, at its
// own rate.
bool InputCore::StartOnCallingThread(const Options& options) {
  std::lock_guard life(impl_->life_mutex);
  if (impl_->started.load()) return true;
  if (!SDL_WasInit(SDL_INIT_GAMEPAD)) return false;
  impl_->Prepare(options);
  SDL_UpdateJoysticks();
  impl_->FirstScan();
  impl_->started.store(true);
  return true;
}

void InputCore::RunCycle() { impl_->Cycle(); }

// The exchange makes only the first call after a start do the work. A joined thread has already
// closed its devices in Run; otherwise they are closed here, and the empty open list is published
// as an empty table.
void InputCore::Stop() {
  std::lock_guard life(impl_->life_mutex);
  if (!impl_->started.exchange(false)) return;
  SDL_RemoveEventWatch(&Impl::Watch, impl_.get());
  impl_->stop.store(true, std::memory_order_release);
  if (impl_->thread.joinable()) {
    impl_->thread.join();
  } else {
    impl_->CloseAll();
  }
  impl_->Publish();
}

// Copies the current table's device records, with wireless read live from each entry; empty before
// the first publish.
std::vector<DeviceInfo> InputCore::Devices() const {
  std::vector<DeviceInfo> devices;
  const detail::Table* table = impl_->current.load(std::memory_order_acquire);
  if (!table) return devices;
  devices.reserve(table->entries.size());
  for (const detail::Entry* e : table->entries) {
    devices.push_back(e->info);
    devices.back().wireless = e->wireless.load(std::memory_order_relaxed);
  }
  return devices;
}

// False when nothing is published yet or the serial is not in the current table, e.g. after the
// device was removed.
bool InputCore::Read(uint64_t serial, Sample* out) const {
  const detail::Table* table = impl_->current.load(std::memory_order_acquire);
  const detail::Entry* entry = table ? table->Find(serial) : nullptr;
  if (!entry) return false;
  *out = entry->Read();
  return true;
}

// Only stores the request; the cycle that next polls the device sends it to SDL, and a newer
// request before then replaces it.
void InputCore::Rumble(uint64_t serial, uint16_t low, uint16_t high) {
  const detail::Table* table = impl_->current.load(std::memory_order_acquire);
  detail::Entry* entry = table ? table->Find(serial) : nullptr;
  if (!entry) return;
  entry->rumble.store(uint32_t(low) << 16 | high, std::memory_order_relaxed);
  entry->rumble_pending.store(true, std::memory_order_release);
}

uint64_t InputCore::Generation() const { return impl_->generation.load(std::memory_order_acquire); }

// Each counter is loaded on its own, so the values may come from different cycles; only skipped is
// copied under a lock.
CoreStats InputCore::Stats() const {
  CoreStats s;
  s.cycles = impl_->cycles.load(std::memory_order_relaxed);
  s.overruns = impl_->overruns.load(std::memory_order_relaxed);
  s.longest_cycle_ns = impl_->longest_cycle_ns.load(std::memory_order_relaxed);
  s.changes = impl_->changes.load(std::memory_order_relaxed);
  s.scans = impl_->scans.load(std::memory_order_relaxed);
  s.opened = impl_->opened.load(std::memory_order_relaxed);
  s.removed = impl_->removed.load(std::memory_order_relaxed);
  s.last_cycle_ns = impl_->last_cycle_ns.load(std::memory_order_relaxed);
  s.thread_cpu_ns = impl_->thread_cpu_ns.load(std::memory_order_relaxed);
  std::lock_guard lock(impl_->stats_mutex);
  s.skipped = impl_->skipped;
  return s;
}

}  // namespace zq6plat
