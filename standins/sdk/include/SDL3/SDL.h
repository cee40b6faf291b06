// The SDL3 functions the program calls. SDL2 and SDL3 share names with different signatures, so every
// SDL3 name is mapped in these headers to a function of the SDK (zq6sdl3_*), implemented over SDL2 inside
// the SDK alone; program code never sees an SDL2 header. One header per SDL3 family.
#pragma once

#include <SDL3/SDL_audio.h>
#include <SDL3/SDL_dialog.h>
#include <SDL3/SDL_events.h>
#include <SDL3/SDL_gamepad.h>
#include <SDL3/SDL_hints.h>
#include <SDL3/SDL_init.h>
#include <SDL3/SDL_joystick.h>
#include <SDL3/SDL_keyboard.h>
#include <SDL3/SDL_properties.h>
#include <SDL3/SDL_rect.h>
#include <SDL3/SDL_video.h>
