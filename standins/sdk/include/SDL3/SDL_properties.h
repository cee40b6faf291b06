// SDL3 property sets.
#pragma once

#include <cstdint>

extern "C" {

typedef uint32_t SDL_PropertiesID;  // 0: no set

#define SDL_PROP_JOYSTICK_CAP_RUMBLE_BOOLEAN "SDL.joystick.cap.rumble"

#define SDL_GetBooleanProperty zq6sdl3_GetBooleanProperty

// The boolean under the name, or default_value when the set has none.
bool zq6sdl3_GetBooleanProperty(SDL_PropertiesID props, const char* name, bool default_value);

}  // extern "C"
