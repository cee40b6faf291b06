// SDL3 gamepads: joysticks SDL has a mapping for, read as a standard controller.
#pragma once

#include <cstdint>

#include <SDL3/SDL_joystick.h>

extern "C" {

typedef struct zq6sdl3_Gamepad zq6sdl3_Gamepad;
#define SDL_Gamepad zq6sdl3_Gamepad

// Button and axis numbers are the same in SDL2 and SDL3.
typedef int SDL_GamepadButton;
#define SDL_GAMEPAD_BUTTON_SOUTH 0
#define SDL_GAMEPAD_BUTTON_EAST 1
#define SDL_GAMEPAD_BUTTON_WEST 2
#define SDL_GAMEPAD_BUTTON_NORTH 3
#define SDL_GAMEPAD_BUTTON_BACK 4
#define SDL_GAMEPAD_BUTTON_GUIDE 5
#define SDL_GAMEPAD_BUTTON_START 6
#define SDL_GAMEPAD_BUTTON_LEFT_STICK 7
#define SDL_GAMEPAD_BUTTON_RIGHT_STICK 8
#define SDL_GAMEPAD_BUTTON_LEFT_SHOULDER 9
#define SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER 10
#define SDL_GAMEPAD_BUTTON_DPAD_UP 11
#define SDL_GAMEPAD_BUTTON_DPAD_DOWN 12
#define SDL_GAMEPAD_BUTTON_DPAD_LEFT 13
#define SDL_GAMEPAD_BUTTON_DPAD_RIGHT 14
#define SDL_GAMEPAD_BUTTON_MISC1 15
#define SDL_GAMEPAD_BUTTON_RIGHT_PADDLE1 16
#define SDL_GAMEPAD_BUTTON_LEFT_PADDLE1 17
#define SDL_GAMEPAD_BUTTON_RIGHT_PADDLE2 18
#define SDL_GAMEPAD_BUTTON_LEFT_PADDLE2 19
#define SDL_GAMEPAD_BUTTON_TOUCHPAD 20
#define SDL_GAMEPAD_BUTTON_COUNT 21

typedef int SDL_GamepadAxis;
#define SDL_GAMEPAD_AXIS_LEFTX 0
#define SDL_GAMEPAD_AXIS_LEFTY 1
#define SDL_GAMEPAD_AXIS_RIGHTX 2
#define SDL_GAMEPAD_AXIS_RIGHTY 3
#define SDL_GAMEPAD_AXIS_LEFT_TRIGGER 4
#define SDL_GAMEPAD_AXIS_RIGHT_TRIGGER 5

#define SDL_IsGamepad zq6sdl3_IsGamepad
#define SDL_GetGamepads zq6sdl3_GetGamepads
#define SDL_GetGamepadNameForID zq6sdl3_GetGamepadNameForID
#define SDL_UpdateGamepads zq6sdl3_UpdateGamepads
#define SDL_OpenGamepad zq6sdl3_OpenGamepad
#define SDL_CloseGamepad zq6sdl3_CloseGamepad
#define SDL_GetGamepadJoystick zq6sdl3_GetGamepadJoystick
#define SDL_GamepadHasButton zq6sdl3_GamepadHasButton
#define SDL_GetGamepadButton zq6sdl3_GetGamepadButton
#define SDL_GetGamepadAxis zq6sdl3_GetGamepadAxis
#define SDL_GetGamepadMappingForID zq6sdl3_GetGamepadMappingForID
#define SDL_RumbleGamepad zq6sdl3_RumbleGamepad

bool zq6sdl3_IsGamepad(SDL_JoystickID id);
// The ids of the present joysticks that are gamepads, ended by 0; count (may be null) gets their number.
// Free with SDL_free.
SDL_JoystickID* zq6sdl3_GetGamepads(int* count);
const char* zq6sdl3_GetGamepadNameForID(SDL_JoystickID id);  // null when unknown or without a name
// Reads every open gamepad's state.
void zq6sdl3_UpdateGamepads(void);
SDL_Gamepad* zq6sdl3_OpenGamepad(SDL_JoystickID id);  // null on failure (see SDL_GetError)
void zq6sdl3_CloseGamepad(SDL_Gamepad* gamepad);
SDL_Joystick* zq6sdl3_GetGamepadJoystick(SDL_Gamepad* gamepad);
bool zq6sdl3_GamepadHasButton(SDL_Gamepad* gamepad, SDL_GamepadButton button);
bool zq6sdl3_GetGamepadButton(SDL_Gamepad* gamepad, SDL_GamepadButton button);
int16_t zq6sdl3_GetGamepadAxis(SDL_Gamepad* gamepad, SDL_GamepadAxis axis);
// The mapping text ("GUID,name,key:value,..."), or null; free with SDL_free.
char* zq6sdl3_GetGamepadMappingForID(SDL_JoystickID id);
bool zq6sdl3_RumbleGamepad(SDL_Gamepad* gamepad, uint16_t low_frequency_rumble, uint16_t high_frequency_rumble,
                           uint32_t duration_ms);

}  // extern "C"
