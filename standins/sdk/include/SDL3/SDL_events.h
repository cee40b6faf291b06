// SDL3 events: only what event watches see of them (devices and keys).
#pragma once

#include <cstdint>

#include <SDL3/SDL_joystick.h>

extern "C" {

// The event type numbers the program reacts to are the same in SDL2 and SDL3.
#define SDL_EVENT_JOYSTICK_ADDED 0x605u
#define SDL_EVENT_JOYSTICK_REMOVED 0x606u
#define SDL_EVENT_GAMEPAD_ADDED 0x653u
#define SDL_EVENT_GAMEPAD_REMOVED 0x654u
#define SDL_EVENT_GAMEPAD_REMAPPED 0x655u
#define SDL_EVENT_KEY_DOWN 0x300u
#define SDL_EVENT_KEY_UP 0x301u

typedef struct zq6sdl3_JoyDeviceEvent {
  uint32_t type;
  uint32_t reserved;
  uint64_t timestamp;  // nanoseconds
  SDL_JoystickID which;
} zq6sdl3_JoyDeviceEvent;

typedef struct zq6sdl3_KeyboardEvent {
  uint32_t type;
  uint32_t reserved;
  uint64_t timestamp;  // nanoseconds
  uint32_t windowID;   // the window with keyboard focus, 0 for none
  uint32_t which;      // the keyboard, 0 when unknown
  int scancode;        // SDL_Scancode (SDL_keyboard.h)
  uint32_t key;        // the key code of the layout
  uint16_t mod;
  uint16_t raw;
  bool down;
  bool repeat;         // the key is held: the system repeats it
} zq6sdl3_KeyboardEvent;

typedef union zq6sdl3_Event {
  uint32_t type;
  zq6sdl3_JoyDeviceEvent jdevice;  // joystick and gamepad added, removed, remapped
  zq6sdl3_KeyboardEvent key;       // a key pressed or released
  uint8_t padding[128];
} zq6sdl3_Event;
#define SDL_Event zq6sdl3_Event

// Called at the moment an event is pushed, on the pushing thread; the answer is ignored for watches.
typedef bool (*zq6sdl3_EventFilter)(void* userdata, SDL_Event* event);
#define SDL_EventFilter zq6sdl3_EventFilter

#define SDL_AddEventWatch zq6sdl3_AddEventWatch
#define SDL_RemoveEventWatch zq6sdl3_RemoveEventWatch

bool zq6sdl3_AddEventWatch(SDL_EventFilter filter, void* userdata);
void zq6sdl3_RemoveEventWatch(SDL_EventFilter filter, void* userdata);

// Reads the pending window-system events into SDL's state (key states, focus). Video thread only.
#define SDL_PumpEvents zq6sdl3_PumpEvents
void zq6sdl3_PumpEvents(void);

}  // extern "C"
