// SDL3 subsystem start and stop, application metadata, errors and SDL's allocator.
#pragma once

#include <cstdint>

extern "C" {

typedef uint32_t SDL_InitFlags;

#define SDL_INIT_AUDIO 0x00000010u
#define SDL_INIT_VIDEO 0x00000020u
#define SDL_INIT_JOYSTICK 0x00000200u
#define SDL_INIT_HAPTIC 0x00001000u
#define SDL_INIT_GAMEPAD 0x00002000u
#define SDL_INIT_EVENTS 0x00004000u

#define SDL_PROP_APP_METADATA_NAME_STRING "SDL.app.metadata.name"

#define SDL_InitSubSystem zq6sdl3_InitSubSystem
#define SDL_QuitSubSystem zq6sdl3_QuitSubSystem
#define SDL_WasInit zq6sdl3_WasInit
#define SDL_SetAppMetadataProperty zq6sdl3_SetAppMetadataProperty
#define SDL_GetError zq6sdl3_GetError
#define SDL_free zq6sdl3_free

// Starts the subsystems (reference-counted); true when all of them run, else SDL_GetError tells why.
bool zq6sdl3_InitSubSystem(SDL_InitFlags flags);
// Drops one reference of each subsystem; the last one stops it.
void zq6sdl3_QuitSubSystem(SDL_InitFlags flags);
// The subset of flags whose subsystems run (every running one for flags 0).
SDL_InitFlags zq6sdl3_WasInit(SDL_InitFlags flags);
// Sets a metadata property of the application (its name goes to the audio and window servers).
bool zq6sdl3_SetAppMetadataProperty(const char* name, const char* value);
// The calling thread's last SDL error text ("" when none).
const char* zq6sdl3_GetError(void);
// Frees memory that SDL handed out.
void zq6sdl3_free(void* memory);

}  // extern "C"
