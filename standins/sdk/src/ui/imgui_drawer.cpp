/*
 * Runs one ImGui context per drawer. Window key and mouse events pass through a queue that lets
 * every change be seen by some frame, and Draw builds a frame from the registered dialogs, feeds
 * ImGui's draw lists to an ImmediateDrawer, then deletes dialogs that asked to close. The font
 * atlas is uploaded as an immediate texture whose pointer is ImGui's texture id, so draw commands
 * hand it back to the drawer. The ImGuiCompat_ functions offer newer ImGui calls on 1.86: gamepad
 * keys become navigation inputs held per context in a locked map that ImGuiCompat_NewFrame
 * applies, and fonts are pushed at a size by scaling them.
 */
#include <rex/ui/imgui_drawer.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <mutex>

#include <imgui_internal.h>

#include <rex/ui/imgui_dialog.h>
#include <rex/ui/immediate_drawer.h>
#include <rex/ui/window.h>

// Lets RenderDrawData pass ImGui's vertex buffer to the immediate drawer without copying, and its
// index buffer as 16-bit indices.
static_assert(sizeof(ImDrawVert) == sizeof(rex::ui::ImmediateVertex), "ImGui's vertex is the immediate vertex");
static_assert(sizeof(ImDrawIdx) == 2, "ImGui's indices are 16-bit");

namespace rex::ui {

namespace {

// ImGui 1.86 reads its named keys through io.KeyMap: each names a slot of io.KeysDown, here the
// virtual-key number.
void MapKeys(ImGuiIO& io) {
  const std::pair<ImGuiKey, VirtualKey> kMap[] = {
      {ImGuiKey_Tab, VirtualKey::kTab},       {ImGuiKey_LeftArrow, VirtualKey::kLeft},
      {ImGuiKey_RightArrow, VirtualKey::kRight}, {ImGuiKey_UpArrow, VirtualKey::kUp},
      {ImGuiKey_DownArrow, VirtualKey::kDown}, {ImGuiKey_PageUp, VirtualKey::kPrior},
      {ImGuiKey_PageDown, VirtualKey::kNext}, {ImGuiKey_Home, VirtualKey::kHome},
      {ImGuiKey_End, VirtualKey::kEnd},       {ImGuiKey_Insert, VirtualKey::kInsert},
      {ImGuiKey_Delete, VirtualKey::kDelete}, {ImGuiKey_Backspace, VirtualKey::kBack},
      {ImGuiKey_Space, VirtualKey::kSpace},   {ImGuiKey_Enter, VirtualKey::kReturn},
      {ImGuiKey_Escape, VirtualKey::kEscape},
  };
  for (const auto& [imgui_key, key] : kMap) io.KeyMap[imgui_key] = int(key);
  // The shortcut letters, whose virtual-key numbers are their capitals.
  io.KeyMap[ImGuiKey_A] = 'A';
  io.KeyMap[ImGuiKey_C] = 'C';
  io.KeyMap[ImGuiKey_V] = 'V';
  io.KeyMap[ImGuiKey_X] = 'X';
  io.KeyMap[ImGuiKey_Y] = 'Y';
  io.KeyMap[ImGuiKey_Z] = 'Z';
}

}  // namespace

ImGuiDrawer::ImGuiDrawer(Window* window, size_t z_order, FontsCallback fonts, StyleCallback style)
    : window_(window), z_order_(z_order) {
  // The previous current context is restored afterwards, so creating a drawer does not switch the
  // caller's context. With none current, the new one stays current.
  ImGuiContext* previous = ImGui::GetCurrentContext();
  context_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  // No ini or log file is written for this context.
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  MapKeys(io);
  if (fonts) fonts(io.Fonts);
  // If the font callback adds nothing, the atlas still gets ImGui's default font, so the upload
  // always has one.
  if (io.Fonts->Fonts.empty()) io.Fonts->AddFontDefault();
  ImGui::StyleColorsDark();
  if (style) style(ImGui::GetStyle(), style_);
  if (previous) ImGui::SetCurrentContext(previous);
  if (window_) window_->AddInputListener(this, z_order_);
}

ImGuiDrawer::~ImGuiDrawer() {
  // Dialogs still registered belong to their owners; they must not reach back to a dead drawer.
  for (ImGuiDialog* dialog : dialogs_) dialog->DetachFromDrawer();
  dialogs_.clear();
  if (window_) window_->RemoveInputListener(this);
  SetPresenter(nullptr);
  font_texture_.reset();
  // The held gamepad entry is keyed by this io's address, which a later context could reuse, so it
  // is removed before the context is destroyed.
  ImGuiCompat_ForgetIO(context_->IO);
  if (ImGui::GetCurrentContext() == context_) ImGui::SetCurrentContext(nullptr);
  ImGui::DestroyContext(context_);
}

void ImGuiDrawer::MakeCurrent() const { ImGui::SetCurrentContext(context_); }

// Leaves ImGui's current context alone: the input system asks from its own threads while the UI thread
// may be inside a frame.
ImGuiIO& ImGuiDrawer::GetIO() { return context_->IO; }

// Moves this drawer from the old presenter to the new one at the same z-order; the same presenter
// again does nothing.
void ImGuiDrawer::SetPresenter(Presenter* presenter) {
  if (presenter_ == presenter) return;
  if (presenter_) presenter_->RemoveUIDrawerFromUIThread(this);
  presenter_ = presenter;
  if (presenter_) presenter_->AddUIDrawerFromUIThread(this, z_order_);
}

void ImGuiDrawer::SetImmediateDrawer(ImmediateDrawer* drawer) {
  if (immediate_drawer_ == drawer) return;
  // The font texture was made by the old drawer, so it is dropped and uploaded again through the
  // new one. With a null drawer, Draw skips its frames.
  font_texture_.reset();
  immediate_drawer_ = drawer;
  if (immediate_drawer_) UploadFontAtlas();
}

void ImGuiDrawer::UploadFontAtlas() {
  MakeCurrent();
  ImGuiIO& io = ImGui::GetIO();
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  font_texture_ = immediate_drawer_->CreateTexture(uint32_t(width), uint32_t(height), ImmediateTextureFilter::kLinear,
                                                   false, pixels);
  // RenderDrawData casts each command's TextureId back to this ImmediateTexture.
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(font_texture_.get()));
}

void ImGuiDrawer::AddDialog(ImGuiDialog* dialog) {
  // Adding a dialog twice keeps one entry and calls OnShow only the first time.
  if (std::find(dialogs_.begin(), dialogs_.end(), dialog) != dialogs_.end()) return;
  dialogs_.push_back(dialog);
  dialog->OnShow();
}

// Removing an unregistered dialog does nothing, which lets the dialog's destructor call this after
// Draw has already removed it.
void ImGuiDrawer::RemoveDialog(ImGuiDialog* dialog) { std::erase(dialogs_, dialog); }

void ImGuiDrawer::Draw(UIDrawContext& context) {
  if (dialogs_.empty() || !immediate_drawer_) {
    // With no frame to read them, all held input changes are applied at once so they do not pile
    // up.
    TakeHeldChanges(true);
    return;
  }
  MakeCurrent();
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(float(context.render_target_width()), float(context.render_target_height()));
  auto now = std::chrono::steady_clock::now();
  // The first frame assumes 1/60 s, and equal timestamps still give a positive delta of 1e-4 s.
  float delta = last_frame_time_ == std::chrono::steady_clock::time_point{}
                    ? 1.0f / 60.0f
                    : std::chrono::duration<float>(now - last_frame_time_).count();
  io.DeltaTime = std::max(delta, 1.0e-4f);
  last_frame_time_ = now;

  ImGuiCompat_NewFrame();
  // Dialogs may add or remove dialogs while drawing, so a copy is walked and each dialog is drawn
  // only while still registered. Dialogs added here are drawn from the next frame.
  std::vector<ImGuiDialog*> snapshot = dialogs_;
  for (ImGuiDialog* dialog : snapshot) {
    if (std::find(dialogs_.begin(), dialogs_.end(), dialog) != dialogs_.end()) dialog->OnDraw(io);
  }
  ImGui::Render();
  RenderDrawData(context);
  // This frame has read the inputs, so held changes now advance up to the next one that must wait.
  TakeHeldChanges(false);

  // Closing dialogs are collected after the frame, then removed, told and deleted by the drawer;
  // each destructor's RemoveDialog then finds nothing.
  std::vector<ImGuiDialog*> closing;
  for (ImGuiDialog* dialog : dialogs_) {
    if (dialog->close_pending()) closing.push_back(dialog);
  }
  for (ImGuiDialog* dialog : closing) {
    RemoveDialog(dialog);
    dialog->OnClose();
    delete dialog;
  }
}

void ImGuiDrawer::RenderDrawData(UIDrawContext& context) {
  ImDrawData* data = ImGui::GetDrawData();
  // The coordinate space equals the render target size, so ImGui's pixel positions are used
  // unscaled.
  immediate_drawer_->Begin(context, float(context.render_target_width()), float(context.render_target_height()));
  for (int i = 0; data && i < data->CmdListsCount; ++i) {
    const ImDrawList* list = data->CmdLists[i];
    ImmediateDrawBatch batch;
    batch.vertices = reinterpret_cast<const ImmediateVertex*>(list->VtxBuffer.Data);
    batch.vertex_count = list->VtxBuffer.Size;
    batch.indices = list->IdxBuffer.Data;
    batch.index_count = list->IdxBuffer.Size;
    immediate_drawer_->BeginDrawBatch(batch);
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      if (cmd.UserCallback) {
        // ResetRenderState has nothing to reset here and is skipped; other callbacks run with
        // their list and command.
        if (cmd.UserCallback != ImDrawCallback_ResetRenderState) cmd.UserCallback(list, &cmd);
        continue;
      }
      ImmediateDraw draw;
      draw.primitive_type = ImmediatePrimitiveType::kTriangles;
      draw.count = cmd.ElemCount;
      draw.index_offset = cmd.IdxOffset;
      draw.base_vertex = cmd.VtxOffset;
      draw.texture = reinterpret_cast<ImmediateTexture*>(cmd.TextureId);
      draw.scissor = true;
      // ClipRect (10, 20, 110, 70) at display origin (0, 0) gives left 10, top 20, width 100,
      // height 50.
      draw.scissor_left = int32_t(cmd.ClipRect.x - data->DisplayPos.x);
      draw.scissor_top = int32_t(cmd.ClipRect.y - data->DisplayPos.y);
      draw.scissor_width = int32_t(cmd.ClipRect.z - cmd.ClipRect.x);
      draw.scissor_height = int32_t(cmd.ClipRect.w - cmd.ClipRect.y);
      immediate_drawer_->Draw(draw);
    }
    immediate_drawer_->EndDrawBatch();
  }
  immediate_drawer_->End();
}

void ImGuiDrawer::UpdateModifiers(const KeyEvent& e) {
  // Reads the current context, so callers make this drawer's context current first.
  ImGuiIO& io = ImGui::GetIO();
  io.KeyShift = e.is_shift_pressed();
  io.KeyCtrl = e.is_ctrl_pressed();
  io.KeyAlt = e.is_alt_pressed();
  io.KeySuper = e.is_super_pressed();
}

// ImGui 1.86 reads key, button and mouse states once per frame, so a press and its release that arrive
// between two frames would never be seen, two presses would be seen as one, and a drag as a click at its
// end: a change waits while an earlier change of its key or button has not been seen by a frame, a mouse
// button's change waits for a frame in which the mouse did not move before it, and a move waits for the
// frame after a button's change; every change after a waiting one waits too, so that the frames see them
// in the order they came.
void ImGuiDrawer::QueueChange(const InputChange& change) {
  // Once any change is held, every later change is held behind it, even one that could apply now,
  // so that arrival order is kept.
  if (held_changes_.empty() && TakeChange(change, false)) return;
  held_changes_.push_back(change);
}

// Applies the change unless it must wait for the next frame (`now`: it never waits); false when it waits.
bool ImGuiDrawer::TakeChange(const InputChange& change, bool now) {
  ImGuiIO& io = context_->IO;
  // Only position and button changes use moves; key changes carry 0, 0.
  const bool moves = io.MousePos.x != change.x || io.MousePos.y != change.y;
  switch (change.kind) {
    case InputChange::Kind::kKey:
      // A key already in the wanted state has nothing to apply and never waits, so a second press
      // without a release is dropped.
      if (io.KeysDown[change.index] == change.down) return true;
      // A press and release of A between frames applies the press and holds the release, so the
      // next frame sees A down first.
      if (!now && std::find(changed_keys_.begin(), changed_keys_.end(), change.index) != changed_keys_.end()) {
        return false;
      }
      io.KeysDown[change.index] = change.down;
      changed_keys_.push_back(change.index);
      return true;
    case InputChange::Kind::kMousePos:
      if (!moves) return true;
      // After a press at (10, 10), a move to (50, 50) waits, so the frame sees the press where it
      // happened.
      if (!now && changed_buttons_ != 0) return false;
      io.MousePos = ImVec2(change.x, change.y);
      mouse_moved_ = true;
      return true;
    case InputChange::Kind::kMouseButton: {
      const bool changes = io.MouseDown[change.index] != change.down;
      if (!changes && !moves) return true;
      // A button change waits after any move or button change this frame. A release ending a drag
      // is therefore seen a frame after the drag's motion.
      if (!now && (mouse_moved_ || changed_buttons_ != 0)) return false;
      io.MousePos = ImVec2(change.x, change.y);
      io.MouseDown[change.index] = change.down;
      // changed_buttons_ has one bit per button index, so index 2 sets 0x4.
      if (changes) changed_buttons_ |= uint8_t(1u << change.index);
      if (moves) mouse_moved_ = true;
      return true;
    }
  }
  return true;
}

// Once a frame is drawn (its dialogs read the inputs as the frame began): the held changes up to the next
// one that must wait (all of them when no frame reads the inputs: without a dialog nothing would ever
// take them).
void ImGuiDrawer::TakeHeldChanges(bool all) {
  // A frame has just read the inputs, so the trackers of changes since the last frame start empty.
  changed_keys_.clear();
  changed_buttons_ = 0;
  mouse_moved_ = false;
  size_t taken = 0;
  while (taken < held_changes_.size() && TakeChange(held_changes_[taken], all)) ++taken;
  held_changes_.erase(held_changes_.begin(), held_changes_.begin() + ptrdiff_t(taken));
  // Forced changes were read by no frame, but the trackers are cleared anyway, so changes before
  // the next drawn frame are not held behind them.
  if (all) {
    changed_keys_.clear();
    changed_buttons_ = 0;
    mouse_moved_ = false;
  }
}

void ImGuiDrawer::OnKeyDown(KeyEvent& e) {
  MakeCurrent();
  ImGuiIO& io = ImGui::GetIO();
  UpdateModifiers(e);
  // Virtual keys beyond KeysDown are not tracked, but the modifiers are still taken from the
  // event.
  if (size_t key = size_t(e.virtual_key()); key < std::size(io.KeysDown)) {
    QueueChange({InputChange::Kind::kKey, key, true, 0, 0});
  }
  // WantCaptureKeyboard is ImGui's answer from the last frame, and events are claimed only while
  // some dialog is registered.
  if (!dialogs_.empty() && io.WantCaptureKeyboard) e.set_handled(true);
}

void ImGuiDrawer::OnKeyUp(KeyEvent& e) {
  MakeCurrent();
  ImGuiIO& io = ImGui::GetIO();
  UpdateModifiers(e);
  if (size_t key = size_t(e.virtual_key()); key < std::size(io.KeysDown)) {
    QueueChange({InputChange::Kind::kKey, key, false, 0, 0});
  }
  if (!dialogs_.empty() && io.WantCaptureKeyboard) e.set_handled(true);
}

void ImGuiDrawer::OnKeyChar(KeyCharEvent& e) {
  MakeCurrent();
  ImGuiIO& io = ImGui::GetIO();
  // Characters go straight into ImGui's queue, not through the held changes.
  io.AddInputCharacter(uint32_t(e.code_point()));
  if (!dialogs_.empty() && io.WantTextInput) e.set_handled(true);
}

void ImGuiDrawer::OnMouseDown(MouseEvent& e) {
  MakeCurrent();
  SetMouseButton(e, true);
  if (!dialogs_.empty() && ImGui::GetIO().WantCaptureMouse) e.set_handled(true);
}

void ImGuiDrawer::OnMouseUp(MouseEvent& e) {
  MakeCurrent();
  SetMouseButton(e, false);
  if (!dialogs_.empty() && ImGui::GetIO().WantCaptureMouse) e.set_handled(true);
}

void ImGuiDrawer::OnMouseMove(MouseEvent& e) {
  MakeCurrent();
  QueueChange({InputChange::Kind::kMousePos, 0, false, float(e.x()), float(e.y())});
  if (!dialogs_.empty() && ImGui::GetIO().WantCaptureMouse) e.set_handled(true);
}

void ImGuiDrawer::SetMouseButton(const MouseEvent& e, bool down) {
  // Only left, right and middle map to ImGui buttons 0, 1 and 2; any other button counts as a move
  // to its position.
  const int index = e.button() == MouseEvent::Button::kLeft     ? 0
                    : e.button() == MouseEvent::Button::kRight  ? 1
                    : e.button() == MouseEvent::Button::kMiddle ? 2
                                                                : -1;
  if (index < 0) {
    QueueChange({InputChange::Kind::kMousePos, 0, false, float(e.x()), float(e.y())});
  } else {
    QueueChange({InputChange::Kind::kMouseButton, size_t(index), down, float(e.x()), float(e.y())});
  }
}

void ImGuiDrawer::OnMouseWheel(MouseEvent& e) {
  MakeCurrent();
  ImGuiIO& io = ImGui::GetIO();
  // Wheel amounts accumulate until a frame reads them, so two events of 120 before a frame give
  // 2.0.
  io.MouseWheel += float(e.scroll_y()) / 120.0f;
  io.MouseWheelH += float(e.scroll_x()) / 120.0f;
  if (!dialogs_.empty() && io.WantCaptureMouse) e.set_handled(true);
}

ImGuiDialog::ImGuiDialog(ImGuiDrawer* drawer) : drawer_(drawer) {
  // The dialog registers itself on construction and unregisters on destruction; the drawer also
  // deletes it once it asks to close.
  if (drawer_) drawer_->AddDialog(this);
}

ImGuiDialog::~ImGuiDialog() {
  if (drawer_) drawer_->RemoveDialog(this);
}

}  // namespace rex::ui

namespace {

// Maps newer ImGui gamepad keys to 1.86 navigation inputs, or -1 for any other key.
int NavInputForKey(int key) {
  switch (key) {
    case ImGuiKey_GamepadFaceDown: return ImGuiNavInput_Activate;
    case ImGuiKey_GamepadFaceRight: return ImGuiNavInput_Cancel;
    case ImGuiKey_GamepadFaceUp: return ImGuiNavInput_Input;
    case ImGuiKey_GamepadFaceLeft: return ImGuiNavInput_Menu;
    case ImGuiKey_GamepadDpadLeft: return ImGuiNavInput_DpadLeft;
    case ImGuiKey_GamepadDpadRight: return ImGuiNavInput_DpadRight;
    case ImGuiKey_GamepadDpadUp: return ImGuiNavInput_DpadUp;
    case ImGuiKey_GamepadDpadDown: return ImGuiNavInput_DpadDown;
    case ImGuiKey_GamepadLStickLeft: return ImGuiNavInput_LStickLeft;
    case ImGuiKey_GamepadLStickRight: return ImGuiNavInput_LStickRight;
    case ImGuiKey_GamepadLStickUp: return ImGuiNavInput_LStickUp;
    case ImGuiKey_GamepadLStickDown: return ImGuiNavInput_LStickDown;
    case ImGuiKey_GamepadL1: return ImGuiNavInput_FocusPrev;
    case ImGuiKey_GamepadR1: return ImGuiNavInput_FocusNext;
    case ImGuiKey_GamepadL2: return ImGuiNavInput_TweakSlow;
    case ImGuiKey_GamepadR2: return ImGuiNavInput_TweakFast;
    default: return -1;
  }
}

}  // namespace

namespace {

// The gamepad keys held, per ImGui context (by its io), as 1.86's navigation inputs.
using HeldNavInputs = std::array<float, ImGuiNavInput_COUNT>;
// Guards g_held, which key events and ImGuiCompat_NewFrame may reach from different threads.
std::mutex g_held_mutex;
std::map<const ImGuiIO*, HeldNavInputs> g_held;

}  // namespace

void ImGuiCompat_AddKeyAnalogEvent(ImGuiIO& io, int key, bool down, float value) {
  int nav = NavInputForKey(key);
  if (nav >= 0) {
    std::lock_guard lock(g_held_mutex);
    // A context's entry is made and zeroed on its first gamepad key, and kept until
    // ImGuiCompat_ForgetIO.
    auto [it, added] = g_held.try_emplace(&io);
    if (added) it->second.fill(0.0f);
    it->second[size_t(nav)] = down ? value : 0.0f;
  } else if (key >= 0 && size_t(key) < std::size(io.KeysDown)) {
    io.KeysDown[key] = down;
  }
}

void ImGuiCompat_AddKeyEvent(ImGuiIO& io, int key, bool down) {
  ImGuiCompat_AddKeyAnalogEvent(io, key, down, down ? 1.0f : 0.0f);
}

// Replaces ImGui::NewFrame and needs the target context current, since it fills the current io's
// navigation inputs before ImGui reads them.
void ImGuiCompat_NewFrame() {
  ImGuiIO& io = ImGui::GetIO();
  // Enter (and keypad Enter) presses the focused item, as in newer ImGui; 1.86 presses it with Space only.
  if ((io.ConfigFlags & ImGuiConfigFlags_NavEnableKeyboard) && io.KeyMap[ImGuiKey_Enter] >= 0 &&
      size_t(io.KeyMap[ImGuiKey_Enter]) < std::size(io.KeysDown) && io.KeysDown[io.KeyMap[ImGuiKey_Enter]]) {
    io.NavInputs[ImGuiNavInput_Activate] = 1.0f;
  }
  {
    std::lock_guard lock(g_held_mutex);
    if (auto it = g_held.find(&io); it != g_held.end()) {
      for (size_t i = 0; i < it->second.size(); ++i) {
        // A key event wins over what the application may have set itself only while the key is held.
        if (it->second[i] > 0.0f) io.NavInputs[i] = it->second[i];
      }
    }
  }
  ImGui::NewFrame();
}

void ImGuiCompat_ForgetIO(ImGuiIO& io) {
  std::lock_guard lock(g_held_mutex);
  g_held.erase(&io);
}

namespace {

// Fonts pushed with a size, and the scale each had before, innermost last.
struct PushedFont {
  ImFont* font;
  float scale;
};
// Pushes and pops on one thread share one stack, so each ImGuiCompat_PopFont must follow its push
// on the same thread.
thread_local std::vector<PushedFont> g_pushed_fonts;

void PathEllipse(ImDrawList* list, const ImVec2& center, const ImVec2& radius, float rot, int num_segments) {
  // With radius 50 and max error 0.3, ceil(π / acos(1 − 0.3/50)) = ceil(28.7) = 29 points, clamped
  // to 12..512.
  if (num_segments <= 0) {
    // ImGui's automatic count for a circle of the larger radius.
    const float r = std::max(radius.x, radius.y);
    const float max_error = list->_Data->CircleSegmentMaxError;
    const float count = std::ceil(IM_PI / std::acos(1.0f - std::min(max_error, r) / std::max(r, 1.0f)));
    num_segments = std::clamp(int(count), 12, 512);
  }
  const float cos_rot = std::cos(rot), sin_rot = std::sin(rot);
  // Points go round once without repeating the first, each rotated by rot about the center.
  // Closing is left to the fill or the stroke's closed flag.
  for (int i = 0; i < num_segments; ++i) {
    const float a = float(i) / float(num_segments) * 2.0f * IM_PI;
    const float x = std::cos(a) * radius.x, y = std::sin(a) * radius.y;
    list->PathLineTo(ImVec2(center.x + x * cos_rot - y * sin_rot, center.y + x * sin_rot + y * cos_rot));
  }
}

}  // namespace

void ImGuiCompat_PushFont(ImFont* font, float size) {
  if (!font) font = ImGui::GetFont();
  g_pushed_fonts.push_back({font, font->Scale});
  // The font's own scale changes, so every use of it draws at the new size until the pop. A
  // FontSize of 13 pushed at 26 gets Scale 2, and a zero size keeps the current scale.
  if (font->FontSize > 0.0f && size > 0.0f) font->Scale = size / font->FontSize;
  ImGui::PushFont(font);
}

void ImGuiCompat_PopFont() {
  // With nothing pushed here, ImGui's font stack is not popped either.
  if (g_pushed_fonts.empty()) return;
  const PushedFont pushed = g_pushed_fonts.back();
  g_pushed_fonts.pop_back();
  // The scale first: popping makes the font below current again, which may be this one at its old size.
  pushed.font->Scale = pushed.scale;
  ImGui::PopFont();
}

void ImGuiCompat_AddEllipseFilled(ImDrawList* list, const ImVec2& center, const ImVec2& radius, ImU32 col, float rot,
                                  int num_segments) {
  // Fully transparent colors and non-positive radii draw nothing.
  if ((col & IM_COL32_A_MASK) == 0 || radius.x <= 0.0f || radius.y <= 0.0f) return;
  PathEllipse(list, center, radius, rot, num_segments);
  list->PathFillConvex(col);
}

void ImGuiCompat_AddEllipse(ImDrawList* list, const ImVec2& center, const ImVec2& radius, ImU32 col, float rot,
                            int num_segments, float thickness) {
  if ((col & IM_COL32_A_MASK) == 0 || radius.x <= 0.0f || radius.y <= 0.0f) return;
  PathEllipse(list, center, radius, rot, num_segments);
  list->PathStroke(col, ImDrawFlags_Closed, thickness);
}

bool ImGuiCompat_BeginChildPadded(const char* str_id, const ImVec2& size, ImGuiWindowFlags flags) {
  // The child has no border, and AlwaysUseWindowPadding keeps the window padding anyway.
  return ImGui::BeginChild(str_id, size, false, flags | ImGuiWindowFlags_AlwaysUseWindowPadding);
}

// Repeat is off, so a held key reports true only on the frame it went down.
bool ImGuiCompat_IsKeyPressedOnce(ImGuiKey key) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), false); }

bool ImGuiCompat_NavCursorVisible() {
  ImGuiContext* g = ImGui::GetCurrentContext();
  return g && !g->NavDisableHighlight;
}

void ImGuiCompat_SetNavCursorVisible(bool visible) {
  ImGuiContext* g = ImGui::GetCurrentContext();
  if (!g) return;
  g->NavDisableHighlight = !visible;
  // Showing the cursor also stops mouse hover from taking the highlight.
  if (visible) g->NavDisableMouseHover = true;
}

namespace {

struct ComboGetter {
  ImGuiCompatComboGetter getter;
  void* user_data;
};

}  // namespace

bool ImGuiCompat_Combo(const char* label, int* current_item, ImGuiCompatComboGetter getter, void* user_data,
                       int items_count, int popup_max_height_in_items) {
  // The adapter lives on the stack for this call only. A getter returning null makes that item's
  // text unavailable.
  ComboGetter adapter{getter, user_data};
  return ImGui::Combo(
      label, current_item,
      [](void* data, int index, const char** out_text) {
        const auto* a = static_cast<const ComboGetter*>(data);
        *out_text = a->getter(a->user_data, index);
        return *out_text != nullptr;
      },
      &adapter, items_count, popup_max_height_in_items);
}
