// SDL3 joysticks. A joystick id is never 0 (lists of ids end at 0); a stale id gives null, 0 or an
// empty answer, never another device's.
#pragma once

#include <cstdint>

#include <SDL3/SDL_properties.h>

extern "C" {

typedef uint32_t zq6sdl3_JoystickID;
#define SDL_JoystickID zq6sdl3_JoystickID

typedef struct zq6sdl3_Joystick zq6sdl3_Joystick;
#define SDL_Joystick zq6sdl3_Joystick

typedef struct zq6sdl3_GUID {
  uint8_t data[16];
} zq6sdl3_GUID;
#define SDL_GUID zq6sdl3_GUID

typedef int zq6sdl3_JoystickType;
#define SDL_JoystickType zq6sdl3_JoystickType
#define SDL_JOYSTICK_TYPE_UNKNOWN 0
#define SDL_JOYSTICK_TYPE_GAMEPAD 1
#define SDL_JOYSTICK_TYPE_WHEEL 2
#define SDL_JOYSTICK_TYPE_ARCADE_STICK 3
#define SDL_JOYSTICK_TYPE_FLIGHT_STICK 4
#define SDL_JOYSTICK_TYPE_DANCE_PAD 5
#define SDL_JOYSTICK_TYPE_GUITAR 6
#define SDL_JOYSTICK_TYPE_DRUM_KIT 7
#define SDL_JOYSTICK_TYPE_ARCADE_PAD 8
#define SDL_JOYSTICK_TYPE_THROTTLE 9

typedef int zq6sdl3_JoystickConnectionState;
#define SDL_JoystickConnectionState zq6sdl3_JoystickConnectionState
#define SDL_JOYSTICK_CONNECTION_INVALID (-1)
#define SDL_JOYSTICK_CONNECTION_UNKNOWN 0
#define SDL_JOYSTICK_CONNECTION_WIRED 1
#define SDL_JOYSTICK_CONNECTION_WIRELESS 2

typedef int zq6sdl3_PowerState;
#define SDL_PowerState zq6sdl3_PowerState
#undef SDL_POWERSTATE_ERROR
#undef SDL_POWERSTATE_UNKNOWN
#undef SDL_POWERSTATE_ON_BATTERY
#undef SDL_POWERSTATE_NO_BATTERY
#undef SDL_POWERSTATE_CHARGING
#undef SDL_POWERSTATE_CHARGED
#define SDL_POWERSTATE_ERROR (-1)
#define SDL_POWERSTATE_UNKNOWN 0
#define SDL_POWERSTATE_ON_BATTERY 1
#define SDL_POWERSTATE_NO_BATTERY 2
#define SDL_POWERSTATE_CHARGING 3
#define SDL_POWERSTATE_CHARGED 4

#ifndef SDL_HAT_CENTERED
#define SDL_HAT_CENTERED 0x00
#define SDL_HAT_UP 0x01
#define SDL_HAT_RIGHT 0x02
#define SDL_HAT_DOWN 0x04
#define SDL_HAT_LEFT 0x08
#endif

#define SDL_UpdateJoysticks zq6sdl3_UpdateJoysticks
#define SDL_GetJoysticks zq6sdl3_GetJoysticks
#define SDL_GetJoystickNameForID zq6sdl3_GetJoystickNameForID
#define SDL_GetJoystickPathForID zq6sdl3_GetJoystickPathForID
#define SDL_GetJoystickVendorForID zq6sdl3_GetJoystickVendorForID
#define SDL_GetJoystickProductForID zq6sdl3_GetJoystickProductForID
#define SDL_GetJoystickProductVersionForID zq6sdl3_GetJoystickProductVersionForID
#define SDL_GetJoystickGUIDForID zq6sdl3_GetJoystickGUIDForID
#define SDL_GUIDToString zq6sdl3_GUIDToString
#define SDL_GetJoystickTypeForID zq6sdl3_GetJoystickTypeForID
#define SDL_OpenJoystick zq6sdl3_OpenJoystick
#define SDL_CloseJoystick zq6sdl3_CloseJoystick
#define SDL_GetJoystickFromID zq6sdl3_GetJoystickFromID
#define SDL_GetJoystickID zq6sdl3_GetJoystickID
#define SDL_GetNumJoystickButtons zq6sdl3_GetNumJoystickButtons
#define SDL_GetNumJoystickHats zq6sdl3_GetNumJoystickHats
#define SDL_GetNumJoystickAxes zq6sdl3_GetNumJoystickAxes
#define SDL_GetJoystickButton zq6sdl3_GetJoystickButton
#define SDL_GetJoystickHat zq6sdl3_GetJoystickHat
#define SDL_GetJoystickAxis zq6sdl3_GetJoystickAxis
#define SDL_GetJoystickConnectionState zq6sdl3_GetJoystickConnectionState
#define SDL_GetJoystickPowerInfo zq6sdl3_GetJoystickPowerInfo
#define SDL_GetJoystickProperties zq6sdl3_GetJoystickProperties
#define SDL_RumbleJoystick zq6sdl3_RumbleJoystick
#define SDL_JoystickConnected zq6sdl3_JoystickConnected

// Reads every open joystick's state (and sees devices come and go).
void zq6sdl3_UpdateJoysticks(void);
// The ids of the joysticks present, ended by 0; count (may be null) gets their number. Free with SDL_free.
SDL_JoystickID* zq6sdl3_GetJoysticks(int* count);
const char* zq6sdl3_GetJoystickNameForID(SDL_JoystickID id);  // null when unknown
const char* zq6sdl3_GetJoystickPathForID(SDL_JoystickID id);  // null when unknown or none
uint16_t zq6sdl3_GetJoystickVendorForID(SDL_JoystickID id);
uint16_t zq6sdl3_GetJoystickProductForID(SDL_JoystickID id);
uint16_t zq6sdl3_GetJoystickProductVersionForID(SDL_JoystickID id);
SDL_GUID zq6sdl3_GetJoystickGUIDForID(SDL_JoystickID id);  // all zero when unknown
// 32 hex digits and a NUL when cbGUID is at least 33.
void zq6sdl3_GUIDToString(SDL_GUID guid, char* pszGUID, int cbGUID);
SDL_JoystickType zq6sdl3_GetJoystickTypeForID(SDL_JoystickID id);

SDL_Joystick* zq6sdl3_OpenJoystick(SDL_JoystickID id);  // null on failure (see SDL_GetError)
void zq6sdl3_CloseJoystick(SDL_Joystick* joystick);
SDL_Joystick* zq6sdl3_GetJoystickFromID(SDL_JoystickID id);  // null when not open
SDL_JoystickID zq6sdl3_GetJoystickID(SDL_Joystick* joystick);
int zq6sdl3_GetNumJoystickButtons(SDL_Joystick* joystick);  // -1 on error
int zq6sdl3_GetNumJoystickHats(SDL_Joystick* joystick);
int zq6sdl3_GetNumJoystickAxes(SDL_Joystick* joystick);
bool zq6sdl3_GetJoystickButton(SDL_Joystick* joystick, int button);
uint8_t zq6sdl3_GetJoystickHat(SDL_Joystick* joystick, int hat);
int16_t zq6sdl3_GetJoystickAxis(SDL_Joystick* joystick, int axis);
SDL_JoystickConnectionState zq6sdl3_GetJoystickConnectionState(SDL_Joystick* joystick);
// percent (may be null) gets the charge in percent, -1 when unknown.
SDL_PowerState zq6sdl3_GetJoystickPowerInfo(SDL_Joystick* joystick, int* percent);
SDL_PropertiesID zq6sdl3_GetJoystickProperties(SDL_Joystick* joystick);
bool zq6sdl3_RumbleJoystick(SDL_Joystick* joystick, uint16_t low_frequency_rumble,
                            uint16_t high_frequency_rumble, uint32_t duration_ms);
// False once the device of an open joystick is gone (and for null).
bool zq6sdl3_JoystickConnected(SDL_Joystick* joystick);

}  // extern "C"
