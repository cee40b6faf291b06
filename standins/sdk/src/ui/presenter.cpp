/*
 * Keeps a presenter's UI drawers sorted by ascending z-order and draws them in that order,
 * skipping any removed mid-pass. Also tracks an ImmediateDrawer's current draw context and the
 * presenter it belongs to.
 */
#include <rex/ui/immediate_drawer.h>
#include <rex/ui/presenter.h>

#include <algorithm>

namespace rex::ui {

// Re-adding moves a drawer. It goes after every entry of equal z-order, so equal drawers draw in
// the order added.
void Presenter::AddUIDrawerFromUIThread(UIDrawer* drawer, size_t z_order) {
  RemoveUIDrawerFromUIThread(drawer);
  auto at = std::find_if(ui_drawers_.begin(), ui_drawers_.end(), [&](const Entry& e) { return e.z_order > z_order; });
  ui_drawers_.insert(at, {drawer, z_order});
}

void Presenter::RemoveUIDrawerFromUIThread(UIDrawer* drawer) {
  std::erase_if(ui_drawers_, [&](const Entry& e) { return e.drawer == drawer; });
}

void Presenter::DrawUIDrawers(UIDrawContext& context) {
  // The snapshot lets a drawer add or remove drawers during Draw.
  std::vector<Entry> snapshot = ui_drawers_;
  for (const Entry& entry : snapshot) {
    bool present = std::any_of(ui_drawers_.begin(), ui_drawers_.end(),
                               [&](const Entry& e) { return e.drawer == entry.drawer; });
    if (present) entry.drawer->Draw(context);
  }
}

void ImmediateDrawer::Begin(UIDrawContext& context, float coordinate_space_width, float coordinate_space_height) {
  draw_context_ = &context;
  coordinate_space_width_ = coordinate_space_width;
  coordinate_space_height_ = coordinate_space_height;
}

void ImmediateDrawer::End() { draw_context_ = nullptr; }

void ImmediateDrawer::SetPresenter(Presenter* presenter) {
  // The old presenter is left before the switch and the new one entered after it.
  if (presenter_ == presenter) return;
  if (presenter_) OnLeavePresenter();
  presenter_ = presenter;
  if (presenter_) OnEnterPresenter();
}

}  // namespace rex::ui
