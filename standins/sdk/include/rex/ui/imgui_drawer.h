// Dear ImGui over the window and an immediate drawer: the process's one ImGui context.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <rex/ui/imgui_compat.h>
#include <rex/ui/presenter.h>
#include <rex/ui/window_listener.h>

namespace rex::ui {

class ImGuiDialog;
class ImmediateDrawer;
class ImmediateTexture;
class Window;

// The SDK's own style values, next to ImGui's.
struct Style {
  float font_size = 13.0f;
  float ui_scale = 1.0f;
};

class ImGuiDrawer : public WindowInputListener, public UIDrawer {
 public:
  using FontsCallback = std::function<void(ImFontAtlas*)>;
  using StyleCallback = std::function<void(ImGuiStyle&, Style&)>;

  // Either callback may be empty. Registers as the window's input listener with z_order.
  ImGuiDrawer(Window* window, size_t z_order, FontsCallback fonts = {}, StyleCallback style = {});
  ~ImGuiDrawer() override;

  Window* window() const { return window_; }
  ImGuiIO& GetIO();
  const Style& style() const { return style_; }

  // Registers as a UI drawer of the presenter (null: none), so that its frames carry the dialogs.
  void SetPresenter(Presenter* presenter);
  // The drawer the frames are drawn with; the font atlas is uploaded to it (null: none).
  void SetImmediateDrawer(ImmediateDrawer* drawer);

  void AddDialog(ImGuiDialog* dialog);
  void RemoveDialog(ImGuiDialog* dialog);
  bool HasDialogs() const { return !dialogs_.empty(); }

  // One ImGui frame with every dialog, drawn through the immediate drawer; dialogs that asked to close
  // are deleted after it.
  void Draw(UIDrawContext& context) override;

  void OnKeyDown(KeyEvent& e) override;
  void OnKeyUp(KeyEvent& e) override;
  void OnKeyChar(KeyCharEvent& e) override;
  void OnMouseDown(MouseEvent& e) override;
  void OnMouseMove(MouseEvent& e) override;
  void OnMouseUp(MouseEvent& e) override;
  void OnMouseWheel(MouseEvent& e) override;

 private:
  void MakeCurrent() const;
  void UploadFontAtlas();
  void RenderDrawData(UIDrawContext& context);
  void UpdateModifiers(const KeyEvent& e);
  // A change of a key, of a mouse button (at its position) or of the mouse position.
  struct InputChange {
    enum class Kind : uint8_t { kKey, kMouseButton, kMousePos };
    Kind kind;
    size_t index;  // the key or the button
    bool down;
    float x, y;  // the mouse position
  };
  void QueueChange(const InputChange& change);
  void SetMouseButton(const MouseEvent& e, bool down);
  bool TakeChange(const InputChange& change, bool now);
  void TakeHeldChanges(bool all);

  Window* window_;
  size_t z_order_;
  Style style_;
  ImGuiContext* context_ = nullptr;
  Presenter* presenter_ = nullptr;
  ImmediateDrawer* immediate_drawer_ = nullptr;
  std::unique_ptr<ImmediateTexture> font_texture_;
  std::vector<ImGuiDialog*> dialogs_;
  std::chrono::steady_clock::time_point last_frame_time_{};
  // What changed since the last frame (keys, mouse buttons as bits, whether the mouse moved), and the
  // changes held back, oldest first: a frame sees at most one change of each key, and a mouse button's
  // change in a frame of its own at its position, so a press and its release between two frames, two
  // presses, or the moves of a drag each reach a frame of their own (newer ImGui's event queue does the
  // same).
  std::vector<size_t> changed_keys_;
  uint8_t changed_buttons_ = 0;
  bool mouse_moved_ = false;
  std::vector<InputChange> held_changes_;
};

}  // namespace rex::ui
