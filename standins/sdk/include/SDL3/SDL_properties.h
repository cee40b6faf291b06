// SDL3 property sets.
#pragma once

#include <cstdint>

extern "C" {

typedef uint32_t SDL_PropertiesID;  // 0: no set

#define SDL_PROP_JOYSTICK_CAP_RUMBLE_BOOLEAN "SDL.joystick.cap.rumble"

#define SDL_GetBooleanProperty zq6sdl3_GetBooleanProperty
#define SDL_GetPointerProperty zq6sdl3_GetPointerProperty
#define SDL_GetNumberProperty zq6sdl3_GetNumberProperty

// The boolean under the name, or default_value when the set has none.
bool zq6sdl3_GetBooleanProperty(SDL_PropertiesID props, const char* name, bool default_value);
// The pointer (number) under the name, or default_value when the set has none.
void* zq6sdl3_GetPointerProperty(SDL_PropertiesID props, const char* name, void* default_value);
int64_t zq6sdl3_GetNumberProperty(SDL_PropertiesID props, const char* name, int64_t default_value);

}  // extern "C"
