// Virtual controllers over SDL2's virtual joysticks, the REX_TEST_VIRTUAL_PADS script that drives them
// in a zq6 process, and the connection and power states SDL2 cannot report.
#include <rex/testing/virtual_pads.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <SDL2/SDL.h>

#include "host_thread.h"
#include "sdl3_internal.h"

namespace {

// One attached pad. Records are never freed: SDL may still hold the userdata pointer of a device it
// is tearing down on another thread.
struct Pad {
  SDL_Joystick* handle = nullptr;  // the pad's own open handle, through which its state is set
  // RumbleCallback calls this with SDL's two rumble strengths. When it is empty, AttachVirtualPad
  // registers no Rumble callback at all.
  std::function<void(uint16_t, uint16_t)> rumble;
  // UpdateCallback calls this on each SDL update of the device; it may be empty.
  std::function<void()> update;
};

// by_id maps a pad's id (its SDL instance id plus one) to its record, guarded by mutex. connection
// and power are guarded by override_mutex. DetachVirtualPad takes override_mutex while holding
// mutex, so any code that takes both must take them in that order.
struct Pads {
  std::mutex mutex;
  std::map<uint32_t, Pad*> by_id;
  std::mutex override_mutex;
  std::map<uint32_t, int> connection;
  std::map<uint32_t, int> power;
};

Pads& State() {
  static Pads* pads = new Pads;  // never destroyed: exports and SDL threads may run while the process exits
  return *pads;
}

// Reports success to SDL whether or not a handler is set.
int RumbleCallback(void* userdata, Uint16 low, Uint16 high) {
  auto* pad = static_cast<Pad*>(userdata);
  if (pad->rumble) pad->rumble(low, high);
  return 0;
}

void UpdateCallback(void* userdata) {
  auto* pad = static_cast<Pad*>(userdata);
  if (pad->update) pad->update();
}

// Index of an instance under the joystick lock held by the caller; -1 when gone.
int IndexOfInstance(SDL_JoystickID instance) {
  // Instance ids stay fixed while device indexes shift as joysticks come and go, so the index is
  // searched anew on each call.
  for (int i = 0, n = SDL_NumJoysticks(); i < n; ++i) {
    if (SDL_JoystickGetDeviceInstanceID(i) == instance) return i;
  }
  return -1;
}

// Runs f on the pad under the pad lock, so a detach cannot close its handle meanwhile. Returns
// false for an unknown id or when f fails.
template <typename F>
bool WithPad(uint32_t id, F f) {
  Pads& pads = State();
  std::lock_guard lock(pads.mutex);
  auto it = pads.by_id.find(id);
  return it != pads.by_id.end() && f(*it->second);
}

}  // namespace

namespace rex::testing {

// Returns the new pad's id, which is the SDL instance id plus one so that 0 can mean failure. For
// example, instance 0 gives id 1.
uint32_t AttachVirtualPad(const VirtualPad& wanted) {
  Pads& pads = State();
  std::lock_guard lock(pads.mutex);
  // The record must exist before the attach, because SDL keeps it as the device's userdata. On
  // failure it is not freed either.
  auto* pad = new Pad{nullptr, wanted.rumble, wanted.update};
  SDL_VirtualJoystickDesc desc{};
  desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  desc.type = static_cast<Uint16>(wanted.type);
  desc.naxes = static_cast<Uint16>(wanted.axes);
  desc.nbuttons = static_cast<Uint16>(wanted.buttons);
  desc.nhats = static_cast<Uint16>(wanted.hats);
  desc.vendor_id = wanted.vendor;
  desc.product_id = wanted.product;
  desc.name = wanted.name.c_str();
  desc.userdata = pad;
  desc.Update = &UpdateCallback;
  if (wanted.rumble) desc.Rumble = &RumbleCallback;
  // The attach, the instance lookup and the open all run under one joystick lock, so the index
  // cannot shift between them.
  SDL_LockJoysticks();
  const int index = SDL_JoystickAttachVirtualEx(&desc);
  SDL_JoystickID instance = -1;
  if (index >= 0) {
    instance = SDL_JoystickGetDeviceInstanceID(index);
    pad->handle = SDL_JoystickOpen(index);
  }
  SDL_UnlockJoysticks();
  if (index < 0 || instance < 0) return 0;
  // The open failed, so the device is detached again. It is found by instance, because its index
  // may have moved once the lock was released.
  if (!pad->handle) {
    SDL_LockJoysticks();
    const int now = IndexOfInstance(instance);
    if (now >= 0) SDL_JoystickDetachVirtual(now);
    SDL_UnlockJoysticks();
    return 0;
  }
  const uint32_t id = static_cast<uint32_t>(instance) + 1;
  pads.by_id[id] = pad;
  return id;
}

// Closes the handle, detaches the device and drops the id and its overrides; the record stays for
// SDL's callbacks. Returns false for an unknown id, or when the device was gone or the detach
// failed, but the id is forgotten either way.
bool DetachVirtualPad(uint32_t id) {
  Pads& pads = State();
  std::lock_guard lock(pads.mutex);
  auto it = pads.by_id.find(id);
  if (it == pads.by_id.end()) return false;
  SDL_LockJoysticks();
  SDL_JoystickClose(it->second->handle);
  // The instance id is the pad's id minus one.
  const int index = IndexOfInstance(static_cast<SDL_JoystickID>(id - 1));
  const bool detached = index >= 0 && SDL_JoystickDetachVirtual(index) == 0;
  SDL_UnlockJoysticks();
  pads.by_id.erase(it);
  std::lock_guard overrides(pads.override_mutex);
  pads.connection.erase(id);
  pads.power.erase(id);
  return detached;
}

bool SetVirtualButton(uint32_t id, int button, bool down) {
  return WithPad(id, [&](Pad& pad) { return SDL_JoystickSetVirtualButton(pad.handle, button, down) == 0; });
}

bool SetVirtualAxis(uint32_t id, int axis, int16_t value) {
  return WithPad(id, [&](Pad& pad) { return SDL_JoystickSetVirtualAxis(pad.handle, axis, value) == 0; });
}

bool SetVirtualHat(uint32_t id, int hat, uint8_t mask) {
  return WithPad(id, [&](Pad& pad) { return SDL_JoystickSetVirtualHat(pad.handle, hat, mask) == 0; });
}

// A negative state removes the override, so ConnectionOverride then returns false. Any id is
// accepted, whether or not a pad is attached.
void SetVirtualConnectionState(uint32_t id, int state) {
  Pads& pads = State();
  std::lock_guard lock(pads.override_mutex);
  if (state < 0) {
    pads.connection.erase(id);
  } else {
    pads.connection[id] = state;
  }
}

void SetVirtualPowerState(uint32_t id, int state) {
  Pads& pads = State();
  std::lock_guard lock(pads.override_mutex);
  if (state < 0) {
    pads.power.erase(id);
  } else {
    pads.power[id] = state;
  }
}

}  // namespace rex::testing

namespace zq6sdl3 {

// The mutex is recursive, so a thread that already holds it can take it again. RunLine holds it
// for every command except wait. It is never destroyed.
std::recursive_mutex& SubsystemMutex() {
  static auto* mutex = new std::recursive_mutex;
  return *mutex;
}

// Returns true and sets *state when an override exists; otherwise *state is left untouched.
bool ConnectionOverride(uint32_t id, int* state) {
  Pads& pads = State();
  std::lock_guard lock(pads.override_mutex);
  auto it = pads.connection.find(id);
  if (it == pads.connection.end()) return false;
  *state = it->second;
  return true;
}

bool PowerOverride(uint32_t id, int* state) {
  Pads& pads = State();
  std::lock_guard lock(pads.override_mutex);
  auto it = pads.power.find(id);
  if (it == pads.power.end()) return false;
  *state = it->second;
  return true;
}

namespace {

// One script line run; false when it does not parse (or names a slot with no pad).
bool RunLine(const std::string& line, std::map<int, uint32_t>& slots) {
  // Commands: wait MS; attach SLOT TYPE VID:PID BUTTONS AXES HATS NAME; detach SLOT; press or
  // release SLOT BUTTON; wireless SLOT 0|1; axis SLOT AXIS VALUE; hat SLOT HAT MASK.
  std::istringstream in(line);
  std::string command;
  in >> command;
  // An unknown slot gives 0, which no attached pad's id can be.
  auto pad_of = [&](int slot) {
    auto it = slots.find(slot);
    return it == slots.end() ? 0u : it->second;
  };
  int slot = 0;
  // wait sleeps without holding SubsystemMutex.
  if (command == "wait") {
    long ms = -1;
    if (!(in >> ms) || ms < 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return true;
  }
  if (!(in >> slot)) return false;
  std::lock_guard lock(SubsystemMutex());
  if (!SDL_WasInit(SDL_INIT_JOYSTICK)) return true;  // SDL is going away: nothing to drive any more
  if (command == "attach") {
    std::string type, ids;
    rex::testing::VirtualPad pad;
    if (!(in >> type >> ids >> pad.buttons >> pad.axes >> pad.hats)) return false;
    if (type == "gamepad") {
      pad.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    } else if (type == "guitar") {
      pad.type = SDL_JOYSTICK_TYPE_GUITAR;
    } else if (type == "unknown") {
      pad.type = SDL_JOYSTICK_TYPE_UNKNOWN;
    } else {
      // A number is used as SDL's joystick type as it stands, and strtol must consume the whole
      // word. For example, "3" passes and "3x" fails.
      char* end = nullptr;
      pad.type = int(std::strtol(type.c_str(), &end, 10));
      if (type.empty() || *end) return false;
    }
    unsigned vendor = 0, product = 0;
    char tail = 0;
    // Two hex ids of up to four digits each and nothing after them. "1234:abcd" converts 2 fields;
    // a trailing character makes it 3, and the line fails.
    if (std::sscanf(ids.c_str(), "%4x:%4x%c", &vendor, &product, &tail) != 2) return false;
    pad.vendor = uint16_t(vendor);
    pad.product = uint16_t(product);
    // The name is the rest of the line with leading blanks skipped, so it may contain spaces.
    std::getline(in >> std::ws, pad.name);
    // An occupied slot or a negative count fails before anything is attached.
    if (pad.buttons < 0 || pad.axes < 0 || pad.hats < 0 || slots.count(slot)) return false;
    const uint32_t id = rex::testing::AttachVirtualPad(pad);
    if (id == 0) return false;
    slots[slot] = id;
    return true;
  }
  const uint32_t id = pad_of(slot);
  if (id == 0) return false;
  // The slot is freed even when the detach reports failure.
  if (command == "detach") {
    slots.erase(slot);
    return rex::testing::DetachVirtualPad(id);
  }
  int control = 0;
  long value = 0;
  if (command == "press" || command == "release") {
    return (in >> control) && rex::testing::SetVirtualButton(id, control, command == "press");
  }
  if (command == "wireless") {
    if (!(in >> value) || (value != 0 && value != 1)) return false;
    // wireless 1 stores connection state 2, and wireless 0 stores state 1.
    rex::testing::SetVirtualConnectionState(id, value ? 2 : 1);
    return true;
  }
  if (!(in >> control >> value)) return false;
  // Values outside the int16 range fall through to false.
  if (command == "axis" && value >= -32768 && value <= 32767) {
    return rex::testing::SetVirtualAxis(id, control, int16_t(value));
  }
  // The mask must fit in four bits, so values from 0 to 15.
  if (command == "hat" && value >= 0 && value <= 15) return rex::testing::SetVirtualHat(id, control, uint8_t(value));
  return false;
}

void RunScript(std::string path) {
  std::ifstream file(path);  // a named pipe waits here for its writer
  if (!file) {
    std::fprintf(stderr, "REX_TEST_VIRTUAL_PADS: cannot read %s\n", path.c_str());
    return;
  }
  // Slots belong to this one run of the script.
  std::map<int, uint32_t> slots;
  int number = 0;
  for (std::string line; std::getline(file, line);) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Blank lines and lines whose first non-blank character is '#' are skipped, but still counted,
    // so reported numbers match the file's lines.
    if (line.find_first_not_of(" \t") == std::string::npos || line[line.find_first_not_of(" \t")] == '#') continue;
    if (!RunLine(line, slots)) {
      std::fprintf(stderr, "REX_TEST_VIRTUAL_PADS: line %d skipped: %s\n", number, line.c_str());
    }
  }
}

}  // namespace

// Does nothing when the variable is unset or empty. Otherwise the first such call starts one
// thread that runs the script, and later calls do nothing.
void StartVirtualPadScript() {
  static std::once_flag once;
  const char* path = std::getenv("REX_TEST_VIRTUAL_PADS");
  if (!path || !*path) return;
  std::call_once(once, [script = std::string(path)] {
    std::thread runner = rex::detail::StartHostThread("the virtual pad script", [script] { RunScript(script); });
    if (runner.joinable()) runner.detach();
  });
}

}  // namespace zq6sdl3
