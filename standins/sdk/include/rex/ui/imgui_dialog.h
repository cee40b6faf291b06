// A window of the ImGui overlay: registered with the drawer while it lives.
#pragma once

#include <rex/ui/imgui_compat.h>

namespace rex::ui {

class ImGuiDrawer;

class ImGuiDialog {
 public:
  explicit ImGuiDialog(ImGuiDrawer* drawer);
  ImGuiDialog(const ImGuiDialog&) = delete;
  ImGuiDialog& operator=(const ImGuiDialog&) = delete;
  virtual ~ImGuiDialog();

  ImGuiDrawer* imgui_drawer() const { return drawer_; }

  // Asks to close: after the current frame the drawer calls OnClose and deletes the dialog, so only
  // dialogs the drawer may own (made with new and not owned elsewhere) call it.
  void Close() { close_pending_ = true; }
  bool close_pending() const { return close_pending_; }

  virtual void OnShow() {}
  virtual void OnClose() {}
  virtual void OnDraw(ImGuiIO& io) {}

 private:
  friend class ImGuiDrawer;
  // A drawer that goes away first lets go of its dialogs, which then no longer reach back to it.
  void DetachFromDrawer() { drawer_ = nullptr; }

  ImGuiDrawer* drawer_;
  bool close_pending_ = false;
};

}  // namespace rex::ui
