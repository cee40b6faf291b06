// Dear ImGui names newer than the library built in (1.86), mapped onto what 1.86 offers.
#pragma once

#include <imgui.h>

#if IMGUI_VERSION_NUM < 18700
// Gamepad keys of 1.87: kept beyond 1.86's key table; ImGuiCompat_AddKeyEvent turns them into the
// navigation inputs 1.86 reads.
enum ImGuiCompatGamepadKey_ : int {
  ImGuiKey_GamepadStart = 0x1000,
  ImGuiKey_GamepadBack,
  ImGuiKey_GamepadFaceLeft,
  ImGuiKey_GamepadFaceRight,
  ImGuiKey_GamepadFaceUp,
  ImGuiKey_GamepadFaceDown,
  ImGuiKey_GamepadDpadLeft,
  ImGuiKey_GamepadDpadRight,
  ImGuiKey_GamepadDpadUp,
  ImGuiKey_GamepadDpadDown,
  ImGuiKey_GamepadL1,
  ImGuiKey_GamepadR1,
  ImGuiKey_GamepadL2,
  ImGuiKey_GamepadR2,
  ImGuiKey_GamepadL3,
  ImGuiKey_GamepadR3,
  ImGuiKey_GamepadLStickLeft,
  ImGuiKey_GamepadLStickRight,
  ImGuiKey_GamepadLStickUp,
  ImGuiKey_GamepadLStickDown,
  ImGuiKey_GamepadRStickLeft,
  ImGuiKey_GamepadRStickRight,
  ImGuiKey_GamepadRStickUp,
  ImGuiKey_GamepadRStickDown,
};
#endif

#if IMGUI_VERSION_NUM < 19100
#define ImGuiCol_NavCursor ImGuiCol_NavHighlight
#endif

// ImGuiIO::AddKeyEvent and AddKeyAnalogEvent of 1.87 as free functions (1.86 cannot take members).
// As in 1.87, a key's state holds until the next event for it, and an event sent at any point of frame
// N is read by frame N+1: on 1.86 each gamepad key's state is kept here and written into io.NavInputs
// by ImGuiCompat_NewFrame, since 1.86 clears NavInputs at the end of every frame.
void ImGuiCompat_AddKeyEvent(ImGuiIO& io, int key, bool down);
void ImGuiCompat_AddKeyAnalogEvent(ImGuiIO& io, int key, bool down, float value);
// ImGui::NewFrame for the current context, after handing it the gamepad keys held.
void ImGuiCompat_NewFrame();
// Forgets the keys kept for a context's io (before the context is destroyed).
void ImGuiCompat_ForgetIO(ImGuiIO& io);
