// SDL3 joysticks, gamepads, their events and properties over SDL2.
//
// An SDL3 joystick id is SDL2's instance id plus one: SDL2 numbers its first device 0, and SDL3's id
// lists end at 0. SDL2 finds devices that are not open by index, and indices shift as devices come and
// go on other threads, so every id-to-index lookup and the call that uses the index are made under
// SDL2's joystick lock. A stale id finds no index and gets what SDL3 gives then (null, 0, empty).
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include <SDL2/SDL.h>

#include "sdl3_internal.h"

namespace {

using Joystick2 = SDL_Joystick;
using Gamepad2 = SDL_GameController;

// Texts SDL3 hands out stay valid; SDL2's die with their device. Each distinct text is kept once.
const char* Persistent(const char* text) {
  if (!text) return nullptr;
  static std::mutex mutex;
  static auto* texts = new std::unordered_set<std::string>;
  std::lock_guard lock(mutex);
  return texts->insert(text).first->c_str();
}

// Runs f(index) under the joystick lock when the id names a present device; else gives `absent`.
template <typename T, typename F>
T WithIndex(uint32_t id, T absent, F f) {
  if (id == 0) return absent;
  const SDL_JoystickID instance = static_cast<SDL_JoystickID>(id - 1);
  SDL_LockJoysticks();
  T result = absent;
  const int count = SDL_NumJoysticks();
  for (int i = 0; i < count; ++i) {
    if (SDL_JoystickGetDeviceInstanceID(i) == instance) {
      result = f(i);
      break;
    }
  }
  SDL_UnlockJoysticks();
  return result;
}

// The ids of the devices attached now (all, or only those SDL2 knows as game controllers), ending with
// 0, in memory the caller frees with SDL_free.
uint32_t* DeviceIds(int* count, bool gamepads_only) {
  SDL_LockJoysticks();
  const int n = SDL_NumJoysticks() > 0 ? SDL_NumJoysticks() : 0;
  auto* ids = static_cast<uint32_t*>(SDL_malloc(sizeof(uint32_t) * (n + 1)));
  int kept = 0;
  if (ids) {
    for (int i = 0; i < n; ++i) {
      const SDL_JoystickID instance = SDL_JoystickGetDeviceInstanceID(i);
      if (instance >= 0 && (!gamepads_only || SDL_IsGameController(i))) ids[kept++] = static_cast<uint32_t>(instance) + 1;
    }
    ids[kept] = 0;
  }
  SDL_UnlockJoysticks();
  if (count) *count = kept;
  return ids;
}

const char* GamepadName2(uint32_t id) {
  return WithIndex<const char*>(id, nullptr, [](int i) { return Persistent(SDL_GameControllerNameForIndex(i)); });
}

const char* Name2(uint32_t id) {
  return WithIndex<const char*>(id, nullptr, [](int i) { return Persistent(SDL_JoystickNameForIndex(i)); });
}
const char* Path2(uint32_t id) {
  return WithIndex<const char*>(id, nullptr, [](int i) { return Persistent(SDL_JoystickPathForIndex(i)); });
}
uint16_t Vendor2(uint32_t id) { return WithIndex<uint16_t>(id, 0, SDL_JoystickGetDeviceVendor); }
uint16_t Product2(uint32_t id) { return WithIndex<uint16_t>(id, 0, SDL_JoystickGetDeviceProduct); }
uint16_t Version2(uint32_t id) { return WithIndex<uint16_t>(id, 0, SDL_JoystickGetDeviceProductVersion); }
void Guid2(uint32_t id, uint8_t out[16]) {
  const SDL_JoystickGUID guid = WithIndex<SDL_JoystickGUID>(id, SDL_JoystickGUID{}, SDL_JoystickGetDeviceGUID);
  std::memcpy(out, guid.data, 16);
}
void GuidText2(const uint8_t in[16], char* text, int size) {
  SDL_JoystickGUID guid;
  std::memcpy(guid.data, in, 16);
  SDL_JoystickGetGUIDString(guid, text, size);
}
// SDL2's joystick types have SDL3's numbers.
int Type2(uint32_t id) {
  return WithIndex<int>(id, 0, [](int i) { return static_cast<int>(SDL_JoystickGetDeviceType(i)); });
}
bool IsGamepad2(uint32_t id) {
  return WithIndex<bool>(id, false, [](int i) { return SDL_IsGameController(i) == SDL_TRUE; });
}
void* OpenJoystick2(uint32_t id) {
  bool found = false;
  void* j = WithIndex<void*>(id, nullptr, [&found](int i) -> void* {
    found = true;
    return SDL_JoystickOpen(i);
  });
  if (!found) SDL_SetError("There is no joystick with id %u", id);
  return j;
}
void* OpenGamepad2(uint32_t id) {
  bool found = false;
  void* g = WithIndex<void*>(id, nullptr, [&found](int i) -> void* {
    found = true;
    return SDL_GameControllerOpen(i);
  });
  if (!found) SDL_SetError("There is no joystick with id %u", id);
  return g;
}
char* Mapping2(uint32_t id) {
  return WithIndex<char*>(id, nullptr, [](int i) { return SDL_GameControllerMappingForDeviceIndex(i); });
}
void CloseJoystick2(void* j) { SDL_JoystickClose(static_cast<Joystick2*>(j)); }
void CloseGamepad2(void* g) { SDL_GameControllerClose(static_cast<Gamepad2*>(g)); }
void* JoystickFromId2(uint32_t id) {
  return id ? SDL_JoystickFromInstanceID(static_cast<SDL_JoystickID>(id - 1)) : nullptr;
}
uint32_t IdOf2(void* j) {
  const SDL_JoystickID instance = j ? SDL_JoystickInstanceID(static_cast<Joystick2*>(j)) : -1;
  return instance >= 0 ? static_cast<uint32_t>(instance) + 1 : 0;
}
int NumButtons2(void* j) { return j ? SDL_JoystickNumButtons(static_cast<Joystick2*>(j)) : -1; }
int NumHats2(void* j) { return j ? SDL_JoystickNumHats(static_cast<Joystick2*>(j)) : -1; }
int NumAxes2(void* j) { return j ? SDL_JoystickNumAxes(static_cast<Joystick2*>(j)) : -1; }
bool Button2(void* j, int b) { return j && SDL_JoystickGetButton(static_cast<Joystick2*>(j), b) != 0; }
uint8_t Hat2(void* j, int h) { return j ? SDL_JoystickGetHat(static_cast<Joystick2*>(j), h) : 0; }
int16_t Axis2(void* j, int a) { return j ? SDL_JoystickGetAxis(static_cast<Joystick2*>(j), a) : 0; }
// SDL2 reports a charge level, not whether the device runs on its battery.
int PowerState2(void* j, int* percent) {
  if (percent) *percent = -1;
  if (!j) return -1;
  switch (SDL_JoystickCurrentPowerLevel(static_cast<Joystick2*>(j))) {
    case SDL_JOYSTICK_POWER_EMPTY:
    case SDL_JOYSTICK_POWER_LOW:
    case SDL_JOYSTICK_POWER_MEDIUM:
    case SDL_JOYSTICK_POWER_FULL:
      return 1;  // on battery
    case SDL_JOYSTICK_POWER_WIRED:
      return 2;  // no battery
    default:
      return 0;  // unknown
  }
}
bool HasRumble2(void* j) { return j && SDL_JoystickHasRumble(static_cast<Joystick2*>(j)) == SDL_TRUE; }
bool RumbleJoystick2(void* j, uint16_t lo, uint16_t hi, uint32_t ms) {
  return j && SDL_JoystickRumble(static_cast<Joystick2*>(j), lo, hi, ms) == 0;
}
bool RumbleGamepad2(void* g, uint16_t lo, uint16_t hi, uint32_t ms) {
  return g && SDL_GameControllerRumble(static_cast<Gamepad2*>(g), lo, hi, ms) == 0;
}
void* GamepadJoystick2(void* g) {
  return g ? SDL_GameControllerGetJoystick(static_cast<Gamepad2*>(g)) : nullptr;
}
bool GamepadHasButton2(void* g, int b) {
  return g && SDL_GameControllerHasButton(static_cast<Gamepad2*>(g), static_cast<SDL_GameControllerButton>(b));
}
bool GamepadButton2(void* g, int b) {
  return g && SDL_GameControllerGetButton(static_cast<Gamepad2*>(g), static_cast<SDL_GameControllerButton>(b));
}
int16_t GamepadAxis2(void* g, int a) {
  return g ? SDL_GameControllerGetAxis(static_cast<Gamepad2*>(g), static_cast<SDL_GameControllerAxis>(a)) : 0;
}
void Update2() { SDL_JoystickUpdate(); }
void UpdateGamepads2() { SDL_GameControllerUpdate(); }
bool Connected2(void* j) { return j && SDL_JoystickGetAttached(static_cast<Joystick2*>(j)) == SDL_TRUE; }

// What a watch hands on of an SDL2 event: the type, the timestamp, a device's SDL3 id, and a key's
// window, scancode, key code, modifiers, press and repeat.
struct Event2 {
  uint32_t type = 0;
  uint64_t ns = 0;
  uint32_t which = 0;
  uint32_t window = 0;
  int scancode = 0;
  uint32_t key = 0;
  uint16_t mod = 0;
  bool down = false;
  bool repeat = false;
};

// An SDL3 event watch registered with SDL2: SDL2 calls the trampoline with its own event, which is
// reshaped into SDL3's (device events name an instance id in SDL3; SDL2's added events name an index).
struct Watch3 {
  std::function<void(const Event2&)> deliver;
  bool (*filter)(void*, void*);  // the SDL3 filter, as registered
  void* userdata;
};

int WatchTrampoline(void* userdata, SDL_Event* event) {
  auto* watch = static_cast<Watch3*>(userdata);
  Event2 e;
  e.type = event->type;
  e.ns = uint64_t(event->common.timestamp) * 1000000u;
  switch (event->type) {
    case SDL_JOYDEVICEADDED:
    case SDL_CONTROLLERDEVICEADDED: {
      const SDL_JoystickID instance = SDL_JoystickGetDeviceInstanceID(event->jdevice.which);
      e.which = instance >= 0 ? static_cast<uint32_t>(instance) + 1 : 0;
      break;
    }
    case SDL_JOYDEVICEREMOVED:
    case SDL_CONTROLLERDEVICEREMOVED:
    case SDL_CONTROLLERDEVICEREMAPPED:
      e.which = static_cast<uint32_t>(event->jdevice.which) + 1;
      break;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      e.window = event->key.windowID;
      e.scancode = int(event->key.keysym.scancode);
      e.key = uint32_t(event->key.keysym.sym);
      e.mod = event->key.keysym.mod;
      e.down = event->key.state == SDL_PRESSED;
      e.repeat = event->key.repeat != 0;
      break;
    default:
      break;
  }
  watch->deliver(e);
  return 1;
}

std::mutex g_watch_mutex;
std::vector<Watch3*>* g_watches = new std::vector<Watch3*>;

void AddWatch2(Watch3* watch) {
  {
    std::lock_guard lock(g_watch_mutex);
    g_watches->push_back(watch);
  }
  SDL_AddEventWatch(&WatchTrampoline, watch);
}

// SDL2 holds its watcher lock while it calls watches, so once SDL_DelEventWatch returns the record is
// no longer in use and may go.
void RemoveWatch2(bool (*filter)(void*, void*), void* userdata) {
  Watch3* found = nullptr;
  {
    std::lock_guard lock(g_watch_mutex);
    for (auto it = g_watches->begin(); it != g_watches->end(); ++it) {
      if ((*it)->filter == filter && (*it)->userdata == userdata) {
        found = *it;
        g_watches->erase(it);
        break;
      }
    }
  }
  if (!found) return;
  SDL_DelEventWatch(&WatchTrampoline, found);
  delete found;
}

}  // namespace

#include <SDL3/SDL_events.h>
#include <SDL3/SDL_gamepad.h>
#include <SDL3/SDL_joystick.h>
#include <SDL3/SDL_properties.h>

namespace {

SDL_Joystick* J3(void* j) { return static_cast<SDL_Joystick*>(j); }
// Joystick property sets are the instance's id with a family tag, never 0.
constexpr SDL_PropertiesID kJoystickProperties = 0x40000000u;

}  // namespace

void zq6sdl3_UpdateJoysticks(void) { Update2(); }
SDL_JoystickID* zq6sdl3_GetJoysticks(int* count) { return DeviceIds(count, false); }
const char* zq6sdl3_GetJoystickNameForID(SDL_JoystickID id) { return Name2(id); }
const char* zq6sdl3_GetJoystickPathForID(SDL_JoystickID id) { return Path2(id); }
uint16_t zq6sdl3_GetJoystickVendorForID(SDL_JoystickID id) { return Vendor2(id); }
uint16_t zq6sdl3_GetJoystickProductForID(SDL_JoystickID id) { return Product2(id); }
uint16_t zq6sdl3_GetJoystickProductVersionForID(SDL_JoystickID id) { return Version2(id); }
SDL_GUID zq6sdl3_GetJoystickGUIDForID(SDL_JoystickID id) {
  SDL_GUID guid{};
  Guid2(id, guid.data);
  return guid;
}
void zq6sdl3_GUIDToString(SDL_GUID guid, char* pszGUID, int cbGUID) { GuidText2(guid.data, pszGUID, cbGUID); }
SDL_JoystickType zq6sdl3_GetJoystickTypeForID(SDL_JoystickID id) { return Type2(id); }

SDL_Joystick* zq6sdl3_OpenJoystick(SDL_JoystickID id) { return J3(OpenJoystick2(id)); }
void zq6sdl3_CloseJoystick(SDL_Joystick* joystick) { CloseJoystick2(joystick); }
SDL_Joystick* zq6sdl3_GetJoystickFromID(SDL_JoystickID id) { return J3(JoystickFromId2(id)); }
SDL_JoystickID zq6sdl3_GetJoystickID(SDL_Joystick* joystick) { return IdOf2(joystick); }
int zq6sdl3_GetNumJoystickButtons(SDL_Joystick* joystick) { return NumButtons2(joystick); }
int zq6sdl3_GetNumJoystickHats(SDL_Joystick* joystick) { return NumHats2(joystick); }
int zq6sdl3_GetNumJoystickAxes(SDL_Joystick* joystick) { return NumAxes2(joystick); }
bool zq6sdl3_GetJoystickButton(SDL_Joystick* joystick, int button) { return Button2(joystick, button); }
uint8_t zq6sdl3_GetJoystickHat(SDL_Joystick* joystick, int hat) { return Hat2(joystick, hat); }
int16_t zq6sdl3_GetJoystickAxis(SDL_Joystick* joystick, int axis) { return Axis2(joystick, axis); }

// SDL2 knows no connection state: unknown unless a test says otherwise.
SDL_JoystickConnectionState zq6sdl3_GetJoystickConnectionState(SDL_Joystick* joystick) {
  const uint32_t id = IdOf2(joystick);
  if (id == 0) return SDL_JOYSTICK_CONNECTION_INVALID;
  int state = SDL_JOYSTICK_CONNECTION_UNKNOWN;
  zq6sdl3::ConnectionOverride(id, &state);
  return state;
}

SDL_PowerState zq6sdl3_GetJoystickPowerInfo(SDL_Joystick* joystick, int* percent) {
  const int state = PowerState2(joystick, percent);
  int overridden = 0;
  if (state != SDL_POWERSTATE_ERROR && zq6sdl3::PowerOverride(IdOf2(joystick), &overridden)) return overridden;
  return state;
}

SDL_PropertiesID zq6sdl3_GetJoystickProperties(SDL_Joystick* joystick) {
  const uint32_t id = IdOf2(joystick);
  return id ? kJoystickProperties | id : 0;
}

bool zq6sdl3_GetBooleanProperty(SDL_PropertiesID props, const char* name, bool default_value) {
  if ((props & 0xC0000000u) == kJoystickProperties && name &&
      std::strcmp(name, SDL_PROP_JOYSTICK_CAP_RUMBLE_BOOLEAN) == 0) {
    void* joystick = JoystickFromId2(props & ~kJoystickProperties);
    return joystick ? HasRumble2(joystick) : default_value;
  }
  return default_value;
}

bool zq6sdl3_RumbleJoystick(SDL_Joystick* joystick, uint16_t low, uint16_t high, uint32_t duration_ms) {
  return RumbleJoystick2(joystick, low, high, duration_ms);
}

bool zq6sdl3_JoystickConnected(SDL_Joystick* joystick) { return Connected2(joystick); }

bool zq6sdl3_IsGamepad(SDL_JoystickID id) { return IsGamepad2(id); }
SDL_JoystickID* zq6sdl3_GetGamepads(int* count) { return DeviceIds(count, true); }
const char* zq6sdl3_GetGamepadNameForID(SDL_JoystickID id) { return GamepadName2(id); }
void zq6sdl3_UpdateGamepads(void) { UpdateGamepads2(); }
SDL_Gamepad* zq6sdl3_OpenGamepad(SDL_JoystickID id) { return static_cast<SDL_Gamepad*>(OpenGamepad2(id)); }
void zq6sdl3_CloseGamepad(SDL_Gamepad* gamepad) { CloseGamepad2(gamepad); }
SDL_Joystick* zq6sdl3_GetGamepadJoystick(SDL_Gamepad* gamepad) { return J3(GamepadJoystick2(gamepad)); }
bool zq6sdl3_GamepadHasButton(SDL_Gamepad* gamepad, SDL_GamepadButton button) {
  return GamepadHasButton2(gamepad, button);
}
bool zq6sdl3_GetGamepadButton(SDL_Gamepad* gamepad, SDL_GamepadButton button) {
  return GamepadButton2(gamepad, button);
}
int16_t zq6sdl3_GetGamepadAxis(SDL_Gamepad* gamepad, SDL_GamepadAxis axis) { return GamepadAxis2(gamepad, axis); }
char* zq6sdl3_GetGamepadMappingForID(SDL_JoystickID id) { return Mapping2(id); }
bool zq6sdl3_RumbleGamepad(SDL_Gamepad* gamepad, uint16_t low, uint16_t high, uint32_t duration_ms) {
  return RumbleGamepad2(gamepad, low, high, duration_ms);
}

bool zq6sdl3_AddEventWatch(SDL_EventFilter filter, void* userdata) {
  if (!filter) return false;
  auto* watch = new Watch3;
  watch->filter = reinterpret_cast<bool (*)(void*, void*)>(filter);
  watch->userdata = userdata;
  watch->deliver = [filter, userdata](const Event2& e) {
    SDL_Event event{};
    if (e.type == SDL_EVENT_KEY_DOWN || e.type == SDL_EVENT_KEY_UP) {
      event.key.type = e.type;
      event.key.timestamp = e.ns;
      event.key.windowID = e.window;
      event.key.scancode = e.scancode;
      event.key.key = e.key;
      event.key.mod = e.mod;
      event.key.down = e.down;
      event.key.repeat = e.repeat;
    } else {
      event.jdevice.type = e.type;
      event.jdevice.timestamp = e.ns;
      event.jdevice.which = e.which;
    }
    filter(userdata, &event);
  };
  AddWatch2(watch);
  return true;
}

void zq6sdl3_RemoveEventWatch(SDL_EventFilter filter, void* userdata) {
  RemoveWatch2(reinterpret_cast<bool (*)(void*, void*)>(filter), userdata);
}
