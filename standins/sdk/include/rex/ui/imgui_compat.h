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

#if IMGUI_VERSION_NUM < 19090
// The tab colours' names from 1.90.9 on.
#define ImGuiCol_TabSelected ImGuiCol_TabActive
#define ImGuiCol_TabDimmed ImGuiCol_TabUnfocused
#define ImGuiCol_TabDimmedSelected ImGuiCol_TabUnfocusedActive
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

// What the launcher draws with, as newer ImGui offers it.
#if IMGUI_VERSION_NUM < 19000
// 1.86 invisible buttons are navigation targets already.
#define ImGuiButtonFlags_EnableNav 0
#endif

// PushFont with a size: the font is drawn at `size` pixels until the matching ImGuiCompat_PopFont (on
// 1.86 by scaling the font's atlas glyphs). Pairs nest, as ImGui's own pushes do.
void ImGuiCompat_PushFont(ImFont* font, float size);
void ImGuiCompat_PopFont();
// Filled and outlined ellipses with ImGui's automatic segment count (0) or a given one.
void ImGuiCompat_AddEllipseFilled(ImDrawList* list, const ImVec2& center, const ImVec2& radius, ImU32 col,
                                  float rot = 0.0f, int num_segments = 0);
void ImGuiCompat_AddEllipse(ImDrawList* list, const ImVec2& center, const ImVec2& radius, ImU32 col,
                            float rot = 0.0f, int num_segments = 0, float thickness = 1.0f);
// A child window that always applies the window padding (newer ImGui's ImGuiChildFlags_AlwaysUseWindowPadding).
bool ImGuiCompat_BeginChildPadded(const char* str_id, const ImVec2& size, ImGuiWindowFlags flags = 0);
// A named key (ImGuiKey_Escape, ...) went down in this frame; a repeat does not count.
bool ImGuiCompat_IsKeyPressedOnce(ImGuiKey key);
// Whether ImGui shows its navigation cursor (newer ImGui's NavCursorVisible).
bool ImGuiCompat_NavCursorVisible();
// Shows (or hides) the navigation cursor, as newer ImGui's SetNavCursorVisible: after
// SetKeyboardFocusHere, so that the focused item is outlined even before the first pad input.
void ImGuiCompat_SetNavCursorVisible(bool visible);
// A combo over a getter of newer ImGui's form (a label per index, never null); 1.86's getter answers
// through an out pointer.
using ImGuiCompatComboGetter = const char* (*)(void* user_data, int index);
bool ImGuiCompat_Combo(const char* label, int* current_item, ImGuiCompatComboGetter getter, void* user_data,
                       int items_count, int popup_max_height_in_items = -1);
