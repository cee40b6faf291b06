/*
 * Wraps each SDL window in a Window that tracks its open and close phase, fullscreen, monitor,
 * size, DPI, focus and cursor auto-hide. A static registry of live Windows lets DispatchSdlEvent
 * map an SDL window ID back to its Window. It turns keyboard, text, mouse, wheel and file-drop
 * events into the library's event types. WindowListeners receive lifecycle events in registration
 * order. WindowInputListeners receive input highest z-order first, until one marks it handled.
 * Both lists are walked over snapshots so handlers may change them. The testing functions push
 * synthetic SDL events that take the same path, and can swap the cursor clock.
 */
#include <rex/ui/window.h>

#include <algorithm>
#include <cstring>
#include <charconv>
#include <cstdio>
#include <string_view>

#include <rex/cvar.h>
#include <rex/ui/presenter.h>
#include <rex/ui/testing.h>
#include <rex/ui/windowed_app_context.h>

#include "ui/sdl_windows.h"

namespace rex::ui {

namespace {

// Every constructed Window, oldest first. A function-local static exists before any Window's
// constructor registers. UI thread only.
std::vector<Window*>& Windows() {
  static std::vector<Window*> windows;
  return windows;
}

// Empty or non-numeric text leaves 0, which callers treat as unset.
uint32_t FlagU32(const char* name) {
  std::string text = cvar::GetFlagByName(name);
  uint32_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// Only these three spellings count as true; anything else, including upper case, is false.
bool FlagTrue(const char* name) {
  std::string text = cvar::GetFlagByName(name);
  return text == "true" || text == "1" || text == "yes";
}

// Null means SDL's tick counter; tests install their own clock through SetCursorClock.
uint64_t (*g_cursor_clock)() = nullptr;

uint64_t CursorClockMs() { return g_cursor_clock ? g_cursor_clock() : SDL_GetTicks64(); }

// Null for an unknown ID, or for an SDL window no registered Window owns; events for it are then
// dropped.
Window* WindowFromSdlId(uint32_t id) {
  SDL_Window* sdl = SDL_GetWindowFromID(id);
  if (!sdl) return nullptr;
  for (Window* window : Windows()) {
    if (window->sdl_window() == sdl) return window;
  }
  return nullptr;
}

VirtualKey VirtualKeyFromSdl(SDL_Keycode key) {
  // Letters, digits and F1 to F12 are contiguous in both enumerations, so an offset maps them.
  // Example: SDLK_c is 2 past SDLK_a and becomes kA + 2.
  if (key >= SDLK_a && key <= SDLK_z) return VirtualKey(uint16_t(VirtualKey::kA) + (key - SDLK_a));
  if (key >= SDLK_0 && key <= SDLK_9) return VirtualKey(uint16_t(VirtualKey::k0) + (key - SDLK_0));
  if (key >= SDLK_F1 && key <= SDLK_F12) return VirtualKey(uint16_t(VirtualKey::kF1) + (key - SDLK_F1));
  switch (key) {
    case SDLK_BACKSPACE: return VirtualKey::kBack;
    case SDLK_TAB: return VirtualKey::kTab;
    case SDLK_RETURN: return VirtualKey::kReturn;
    // Both Enter keys map to kReturn, so the reverse mapping can give back only one of them.
    case SDLK_KP_ENTER: return VirtualKey::kReturn;
    case SDLK_ESCAPE: return VirtualKey::kEscape;
    case SDLK_SPACE: return VirtualKey::kSpace;
    case SDLK_PAGEUP: return VirtualKey::kPrior;
    case SDLK_PAGEDOWN: return VirtualKey::kNext;
    case SDLK_END: return VirtualKey::kEnd;
    case SDLK_HOME: return VirtualKey::kHome;
    case SDLK_LEFT: return VirtualKey::kLeft;
    case SDLK_UP: return VirtualKey::kUp;
    case SDLK_RIGHT: return VirtualKey::kRight;
    case SDLK_DOWN: return VirtualKey::kDown;
    case SDLK_INSERT: return VirtualKey::kInsert;
    case SDLK_DELETE: return VirtualKey::kDelete;
    case SDLK_LSHIFT: return VirtualKey::kLShift;
    case SDLK_RSHIFT: return VirtualKey::kRShift;
    case SDLK_LCTRL: return VirtualKey::kLControl;
    case SDLK_RCTRL: return VirtualKey::kRControl;
    case SDLK_LALT: return VirtualKey::kLMenu;
    case SDLK_RALT: return VirtualKey::kRMenu;
    case SDLK_BACKQUOTE: return VirtualKey::kOem3;
    // Any key not listed becomes kNone.
    default: return VirtualKey::kNone;
  }
}

SDL_Keycode SdlFromVirtualKey(VirtualKey key) {
  auto code = uint16_t(key);
  if (code >= uint16_t(VirtualKey::kA) && code < uint16_t(VirtualKey::kA) + 26) return SDLK_a + (code - 0x41);
  if (code >= uint16_t(VirtualKey::k0) && code < uint16_t(VirtualKey::k0) + 10) return SDLK_0 + (code - 0x30);
  if (code >= uint16_t(VirtualKey::kF1) && code <= uint16_t(VirtualKey::kF12)) return SDLK_F1 + (code - 0x70);
  // Each candidate is run through VirtualKeyFromSdl and the first match is returned, so this list
  // must hold every key that switch names. SDLK_KP_ENTER is absent, so kReturn comes back as
  // SDLK_RETURN.
  static constexpr SDL_Keycode kOthers[] = {
      SDLK_BACKSPACE, SDLK_TAB,    SDLK_RETURN, SDLK_ESCAPE, SDLK_SPACE,  SDLK_PAGEUP, SDLK_PAGEDOWN,
      SDLK_END,       SDLK_HOME,   SDLK_LEFT,   SDLK_UP,     SDLK_RIGHT,  SDLK_DOWN,   SDLK_INSERT,
      SDLK_DELETE,    SDLK_LSHIFT, SDLK_RSHIFT, SDLK_LCTRL,  SDLK_RCTRL,  SDLK_LALT,   SDLK_RALT,
      SDLK_BACKQUOTE};
  for (SDL_Keycode k : kOthers) {
    if (VirtualKeyFromSdl(k) == key) return k;
  }
  // kNone, and any key without a match, ends here.
  return SDLK_UNKNOWN;
}

KeyEvent MakeKeyEvent(Window* window, const SDL_KeyboardEvent& key) {
  uint16_t mod = key.keysym.mod;
  // A repeated key reports a count of 2 and was-down set. The modifier masks cover both sides, so
  // left or right Shift alike sets shift.
  return KeyEvent(window, VirtualKeyFromSdl(key.keysym.sym), key.repeat ? 2 : 1, key.repeat != 0,
                  (mod & KMOD_SHIFT) != 0, (mod & KMOD_CTRL) != 0, (mod & KMOD_ALT) != 0, (mod & KMOD_GUI) != 0);
}

MouseEvent::Button ButtonFromSdl(uint8_t button) {
  switch (button) {
    case SDL_BUTTON_LEFT: return MouseEvent::Button::kLeft;
    case SDL_BUTTON_RIGHT: return MouseEvent::Button::kRight;
    case SDL_BUTTON_MIDDLE: return MouseEvent::Button::kMiddle;
    case SDL_BUTTON_X1: return MouseEvent::Button::kX1;
    case SDL_BUTTON_X2: return MouseEvent::Button::kX2;
    default: return MouseEvent::Button::kNone;
  }
}

// Decodes one code point at i and moves i past it. The lead byte sets the length: 0xxxxxxx gives
// 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4. A stray continuation byte, or a sequence running past the
// end, yields U+FFFD and skips a single byte, so the caller's loop always advances.
char32_t DecodeUtf8(std::string_view text, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  int length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
  if (length == 0 || i + length > text.size()) {
    ++i;
    return U'\uFFFD';
  }
  // The mask strips the length marker: for length 2, 0x7F >> 2 = 0x1F keeps 5 payload bits.
  // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
  for (int k = 1; k < length; ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
  i += length;
  return cp;
}

void DispatchWindowEvent(Window& window, const SDL_WindowEvent& event) {
  switch (event.event) {
    case SDL_WINDOWEVENT_SIZE_CHANGED: window.OnSizeChanged(); break;
    case SDL_WINDOWEVENT_DISPLAY_CHANGED: window.OnDpiMaybeChanged(); break;
    case SDL_WINDOWEVENT_FOCUS_GAINED: window.OnFocusChanged(true); break;
    case SDL_WINDOWEVENT_FOCUS_LOST: window.OnFocusChanged(false); break;
    case SDL_WINDOWEVENT_MINIMIZED: window.OnMinimizedChanged(true); break;
    case SDL_WINDOWEVENT_RESTORED: window.OnMinimizedChanged(false); break;
    // A close-button press goes through RequestClose, so listeners can refuse it.
    case SDL_WINDOWEVENT_CLOSE: window.RequestClose(); break;
    default: break;
  }
}

}  // namespace

namespace detail {

void RegisterWindow(Window* window) { Windows().push_back(window); }

void UnregisterWindow(Window* window) { std::erase(Windows(), window); }

std::vector<SDL_Window*> SdlWindows() {
  std::vector<SDL_Window*> list;
  for (Window* window : Windows()) {
    if (window->sdl_window()) list.push_back(window->sdl_window());
  }
  return list;
}

void DispatchSdlEvent(const SDL_Event& event) {
  switch (event.type) {
    case SDL_QUIT: {
      // Collected first, and each is looked up again before RequestClose, since closing one window
      // may destroy another.
      std::vector<Window*> open;
      for (Window* window : Windows()) {
        if (window->IsOpen()) open.push_back(window);
      }
      for (Window* window : open) {
        if (std::find(Windows().begin(), Windows().end(), window) != Windows().end()) window->RequestClose();
      }
      break;
    }
    case SDL_WINDOWEVENT:
      if (Window* window = WindowFromSdlId(event.window.windowID)) DispatchWindowEvent(*window, event.window);
      break;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      if (Window* window = WindowFromSdlId(event.key.windowID)) {
        KeyEvent e = MakeKeyEvent(window, event.key);
        event.type == SDL_KEYDOWN ? window->DeliverKeyDown(e) : window->DeliverKeyUp(e);
      }
      break;
    case SDL_TEXTINPUT:
      if (Window* window = WindowFromSdlId(event.text.windowID)) {
        std::string_view text(event.text.text);
        // DecodeUtf8 advances i, giving one KeyCharEvent per code point.
        for (size_t i = 0; i < text.size();) {
          KeyCharEvent e(window, DecodeUtf8(text, i));
          window->DeliverKeyChar(e);
        }
      }
      break;
    case SDL_MOUSEMOTION:
      if (Window* window = WindowFromSdlId(event.motion.windowID)) {
        MouseEvent e(window, MouseEvent::Button::kNone, event.motion.x, event.motion.y);
        window->DeliverMouse(e, &WindowInputListener::OnMouseMove);
      }
      break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      if (Window* window = WindowFromSdlId(event.button.windowID)) {
        MouseEvent e(window, ButtonFromSdl(event.button.button), event.button.x, event.button.y);
        window->DeliverMouse(e, event.type == SDL_MOUSEBUTTONDOWN ? &WindowInputListener::OnMouseDown
                                                                  : &WindowInputListener::OnMouseUp);
      }
      break;
    case SDL_MOUSEWHEEL:
      if (Window* window = WindowFromSdlId(event.wheel.windowID)) {
        int x = 0, y = 0;
        SDL_GetMouseState(&x, &y);
        // The wheel event carries no pointer position, so the current one is read. Each notch is
        // scaled by 120.
        MouseEvent e(window, MouseEvent::Button::kNone, x, y, event.wheel.x * 120, event.wheel.y * 120);
        window->DeliverMouse(e, &WindowInputListener::OnMouseWheel);
      }
      break;
    case SDL_DROPFILE:
      if (Window* window = WindowFromSdlId(event.drop.windowID)) {
        FileDropEvent e(window, event.drop.file);
        window->DeliverFileDrop(e);
      }
      // Freed after delivery whether or not a window matched, since SDL leaves the string to the
      // event's reader.
      SDL_free(event.drop.file);
      break;
    default: break;
  }
}

void PaintWindows() {
  // Copied so a window registered or unregistered during a paint leaves the loop's iteration
  // intact.
  std::vector<Window*> windows = Windows();
  for (Window* window : windows) {
    if (window->IsOpen() && window->presenter()) window->presenter()->PaintFromUIThread();
  }
}

void UpdateCursors() {
  for (Window* window : Windows()) {
    if (window->IsOpen()) window->UpdateCursorAutoHide();
  }
}

}  // namespace detail

std::unique_ptr<Window> Window::Create(WindowedAppContext& context, const std::string& title) {
  // Returns null without SDL video or off the UI thread.
  if (!SDL_WasInit(SDL_INIT_VIDEO) || !context.IsInUIThread()) return nullptr;
  return std::unique_ptr<Window>(new Window(context, title));
}

// Only registers; the SDL window is made later by Open.
Window::Window(WindowedAppContext& context, std::string title) : context_(context), title_(std::move(title)) {
  detail::RegisterWindow(this);
}

Window::~Window() {
  // The presenter is detached while the SDL window still exists.
  if (presenter_) presenter_->SetWindowFromUIThread(nullptr);
  DestroySdlWindow();
  detail::UnregisterWindow(this);
}

void Window::SetTitle(const std::string& title) {
  title_ = title;
  if (sdl_window_) SDL_SetWindowTitle(sdl_window_, title_.c_str());
}

void Window::AddListener(WindowListener* listener) {
  // Adding a listener twice keeps one entry.
  if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end()) listeners_.push_back(listener);
}

void Window::RemoveListener(WindowListener* listener) { std::erase(listeners_, listener); }

void Window::AddInputListener(WindowInputListener* listener, size_t z_order) {
  // Re-adding updates the z-order. The list stays highest first, which is the delivery order:
  // adding z 3 to 5, 3, 3 gives 5, 3, 3, 3 with the new entry last.
  RemoveInputListener(listener);
  // Among equal z-orders the earlier listener stays first.
  auto at = std::find_if(input_listeners_.begin(), input_listeners_.end(),
                         [&](const InputListenerEntry& e) { return e.z_order < z_order; });
  input_listeners_.insert(at, {listener, z_order});
}

void Window::RemoveInputListener(WindowInputListener* listener) {
  std::erase_if(input_listeners_, [&](const InputListenerEntry& e) { return e.listener == listener; });
}

template <typename Fn>
void Window::ForEachListener(Fn&& fn) {
  // A listener may remove itself or others while the event is delivered.
  std::vector<WindowListener*> snapshot = listeners_;
  for (WindowListener* listener : snapshot) {
    if (std::find(listeners_.begin(), listeners_.end(), listener) != listeners_.end()) fn(*listener);
  }
}

template <typename Event, typename Fn>
void Window::ForEachInputListener(Event& e, Fn&& fn) {
  // Delivery stops at the first listener that marks the event handled. A listener removed during
  // delivery is skipped.
  std::vector<InputListenerEntry> snapshot = input_listeners_;
  for (const InputListenerEntry& entry : snapshot) {
    if (e.is_handled()) break;
    bool present = std::any_of(input_listeners_.begin(), input_listeners_.end(),
                               [&](const InputListenerEntry& x) { return x.listener == entry.listener; });
    if (present) fn(*entry.listener);
  }
}

void Window::SetFullscreen(bool fullscreen) {
  fullscreen_ = fullscreen;
  ApplyFullscreen();
}

void Window::RefreshFullscreen() { ApplyFullscreen(); }

// Exclusive mode is read from the fullscreen_exclusive flag on each call; otherwise the
// desktop-sized mode is used. Mode 0 leaves fullscreen.
void Window::ApplyFullscreen() {
  if (!sdl_window_) return;
  uint32_t mode = 0;
  if (fullscreen_) mode = FlagTrue("fullscreen_exclusive") ? SDL_WINDOW_FULLSCREEN : SDL_WINDOW_FULLSCREEN_DESKTOP;
  SDL_SetWindowFullscreen(sdl_window_, mode);
}

void Window::SetMonitor(int32_t monitor) {
  // The choice is kept even when out of range or before a window exists, so Open can use it later.
  monitor_ = monitor;
  if (!sdl_window_ || monitor < 0 || monitor >= SDL_GetNumVideoDisplays()) return;
  if (SDL_GetWindowDisplayIndex(sdl_window_) == monitor) return;
  // Recentring on the new display is followed by reapplying fullscreen, so a fullscreen window
  // moves with it.
  SDL_SetWindowPosition(sdl_window_, SDL_WINDOWPOS_CENTERED_DISPLAY(monitor), SDL_WINDOWPOS_CENTERED_DISPLAY(monitor));
  ApplyFullscreen();
}

// Order of precedence: window_width and window_height when both are positive, then resolution as
// WIDTHxHEIGHT, then 1280x720. Example: "1920x1080" gives 1920 and 1080, while "1920x" parses h as
// 0 and falls back to 1280x720.
void Window::ResolveConfiguredLogicalSize(uint32_t& width, uint32_t& height) const {
  width = FlagU32("window_width");
  height = FlagU32("window_height");
  if (width > 0 && height > 0) return;
  std::string resolution = cvar::GetFlagByName("resolution");
  size_t x = resolution.find('x');
  uint32_t w = 0, h = 0;
  if (x != std::string::npos) {
    std::from_chars(resolution.data(), resolution.data() + x, w);
    std::from_chars(resolution.data() + x + 1, resolution.data() + resolution.size(), h);
  }
  if (w > 0 && h > 0) {
    width = w;
    height = h;
  } else {
    width = 1280;
    height = 720;
  }
}

// Remembered even while closed or fullscreen. It is applied to a live windowed window at once, and
// Open uses it when both values are nonzero.
void Window::SetDesiredLogicalSize(uint32_t width, uint32_t height) {
  desired_width_ = width;
  desired_height_ = height;
  if (sdl_window_ && !fullscreen_ && width > 0 && height > 0) {
    SDL_SetWindowSize(sdl_window_, int(width), int(height));
  }
}

bool Window::Open() {
  // Opening a window that already has an SDL window returns true and does nothing.
  if (sdl_window_) return true;
  uint32_t width = desired_width_, height = desired_height_;
  if (width == 0 || height == 0) ResolveConfiguredLogicalSize(width, height);
  int display = monitor_ >= 0 && monitor_ < SDL_GetNumVideoDisplays() ? monitor_ : 0;
  // Set before creation so RequestClose accepts a close from a listener during OnOpened.
  phase_.store(Phase::kOpening, std::memory_order_release);
  sdl_window_ = SDL_CreateWindow(title_.c_str(), SDL_WINDOWPOS_CENTERED_DISPLAY(display),
                                 SDL_WINDOWPOS_CENTERED_DISPLAY(display), int(width), int(height),
                                 SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
  if (!sdl_window_) {
    std::fprintf(stderr, "Window could not be created: %s\n", SDL_GetError());
    phase_.store(Phase::kClosedOpenable, std::memory_order_release);
    return false;
  }
  detail::KeepRunningIfTheConnectionOfIsLost(sdl_window_);
  // Applies a fullscreen setting made before the window existed.
  ApplyFullscreen();
  // A bare X server has no window manager to hand the new window the keyboard focus.
  SDL_RaiseWindow(sdl_window_);
  SDL_SetWindowInputFocus(sdl_window_);
  UISetupEvent opened(this, true);
  ForEachListener([&](WindowListener& l) { l.OnOpened(opened); });
  if (!sdl_window_) return false;  // a listener closed it
  // Only now is the window fully open. DPI and size are then announced once, so listeners start
  // from current values.
  phase_.store(Phase::kOpen, std::memory_order_release);
  OnDpiMaybeChanged();
  UISetupEvent resize(this, true);
  ForEachListener([&](WindowListener& l) { l.OnResize(resize); });
  // Focus the window already holds is reported here; OnFocusChanged drops it if it was already
  // recorded.
  if (sdl_window_ && (SDL_GetWindowFlags(sdl_window_) & SDL_WINDOW_INPUT_FOCUS)) OnFocusChanged(true);
  return true;
}

void Window::RequestClose() {
  Phase phase = phase_.load(std::memory_order_acquire);
  // Only an opening or open window can be asked, so requests during closing or after close,
  // including re-entrant ones from listeners, are ignored.
  if (phase != Phase::kOpening && phase != Phase::kOpen) return;
  UIEvent e(this);
  phase_.store(Phase::kOpenBeforeClosing, std::memory_order_release);
  bool agreed = true;
  // Once a listener refuses, && short-circuits and later listeners are not asked.
  ForEachListener([&](WindowListener& l) { agreed = agreed && l.OnCloseRequested(e); });
  if (!agreed) {
    // A refusal restores the phase in effect before, kOpening or kOpen.
    phase_.store(phase, std::memory_order_release);
    return;
  }
  phase_.store(Phase::kClosing, std::memory_order_release);
  ForEachListener([&](WindowListener& l) { l.OnClosing(e); });
  // Closing listeners run while the SDL window still exists.
  DestroySdlWindow();
}

void Window::DestroySdlWindow() {
  // With no SDL window it still clears focus and sets kClosedOpenable, so the Window can be opened
  // again.
  if (sdl_window_) {
    // Without its connection the window went with it: it is only forgotten.
    if (!detail::XConnectionLost()) SDL_DestroyWindow(sdl_window_);
    sdl_window_ = nullptr;
  }
  has_focus_.store(false, std::memory_order_release);
  phase_.store(Phase::kClosedOpenable, std::memory_order_release);
}

void Window::SetPresenter(Presenter* presenter) {
  if (presenter_ == presenter) return;
  // The old presenter is detached before the new one is attached.
  if (presenter_) presenter_->SetWindowFromUIThread(nullptr);
  presenter_ = presenter;
  if (presenter_) presenter_->SetWindowFromUIThread(this);
}

// Relies on the declared order of Phase: every phase from kOpening through kClosing counts as
// open.
bool Window::IsOpen() const {
  Phase phase = this->phase();
  return phase >= Phase::kOpening && phase <= Phase::kClosing;
}

uint32_t Window::GetActualPhysicalWidth() const {
  if (!sdl_window_) return 0;
  int w = 0, h = 0;
  // Pixels, not logical units, so on a high-DPI display this can exceed the logical size. The
  // result is 0 while there is no SDL window.
  SDL_GetWindowSizeInPixels(sdl_window_, &w, &h);
  return uint32_t(w);
}

uint32_t Window::GetActualPhysicalHeight() const {
  if (!sdl_window_) return 0;
  int w = 0, h = 0;
  SDL_GetWindowSizeInPixels(sdl_window_, &w, &h);
  return uint32_t(h);
}

void Window::SetCursorVisibility(CursorVisibility visibility) {
  cursor_visibility_ = visibility;
  // Resetting the timer gives an auto-hidden cursor a full delay of visibility.
  cursor_moved_at_ms_ = CursorClockMs();
  ShowCursor(visibility != CursorVisibility::kHidden);
}

void Window::ShowCursor(bool shown) {
  cursor_shown_ = shown;
  // SDL's cursor visibility is global, so the last window to set it decides.
  SDL_ShowCursor(shown ? SDL_ENABLE : SDL_DISABLE);
}

// Runs on each loop pass. Example: with a 3000 ms delay and the last motion at 10000 ms, the
// cursor hides on the first pass at or after 13000 ms.
void Window::UpdateCursorAutoHide() {
  if (cursor_visibility_ != CursorVisibility::kAutoHidden || !cursor_shown_) return;
  if (CursorClockMs() - cursor_moved_at_ms_ >= cursor_auto_hide_delay_ms_) ShowCursor(false);
}

void Window::OnSizeChanged() {
  UISetupEvent e(this);
  ForEachListener([&](WindowListener& l) { l.OnResize(e); });
}

void Window::OnDpiMaybeChanged() {
  float ddpi = 0;
  int display = sdl_window_ ? SDL_GetWindowDisplayIndex(sdl_window_) : -1;
  // Horizontal DPI rounded to nearest, so 95.6 becomes 96. A failed query or a missing window
  // gives 0.
  uint32_t dpi = display >= 0 && SDL_GetDisplayDPI(display, &ddpi, nullptr, nullptr) == 0 ? uint32_t(ddpi + 0.5f) : 0;
  // Listeners hear only real changes.
  if (dpi == dpi_) return;
  dpi_ = dpi;
  UISetupEvent e(this);
  ForEachListener([&](WindowListener& l) { l.OnDpiChanged(e); });
}

void Window::OnFocusChanged(bool focused) {
  // exchange makes a repeated report a no-op: a second gain with no loss between sends nothing.
  if (has_focus_.exchange(focused, std::memory_order_acq_rel) == focused) return;
  UISetupEvent e(this);
  ForEachListener([&](WindowListener& l) { focused ? l.OnGotFocus(e) : l.OnLostFocus(e); });
}

void Window::OnMinimizedChanged(bool minimized) {
  UIEvent e(this);
  ForEachListener([&](WindowListener& l) { minimized ? l.OnMinimized(e) : l.OnRestored(e); });
}

void Window::DeliverKeyDown(KeyEvent& e) {
  ForEachInputListener(e, [&](WindowInputListener& l) { l.OnKeyDown(e); });
}

void Window::DeliverKeyUp(KeyEvent& e) {
  ForEachInputListener(e, [&](WindowInputListener& l) { l.OnKeyUp(e); });
}

void Window::DeliverKeyChar(KeyCharEvent& e) {
  ForEachInputListener(e, [&](WindowInputListener& l) { l.OnKeyChar(e); });
}

void Window::DeliverMouse(MouseEvent& e, void (WindowInputListener::*handler)(MouseEvent&)) {
  // Motion resets the auto-hide timer and brings a hidden cursor back before listeners see the
  // move.
  if (handler == &WindowInputListener::OnMouseMove && cursor_visibility_ == CursorVisibility::kAutoHidden) {
    cursor_moved_at_ms_ = CursorClockMs();
    if (!cursor_shown_) ShowCursor(true);
  }
  ForEachInputListener(e, [&](WindowInputListener& l) { (l.*handler)(e); });
}

void Window::DeliverFileDrop(FileDropEvent& e) {
  // File drops go to window listeners, not input listeners, so no z-order or handled flag applies.
  ForEachListener([&](WindowListener& l) { l.OnFileDrop(e); });
}

namespace testing {

namespace {
// Sets no repeat flag and no modifiers, so MakeKeyEvent sees a plain first press. A window without
// an SDL window gets ID 0.
void PushWindowEvent(const Window& window, uint32_t type, SDL_Keycode key) {
  SDL_Event event{};
  event.type = type;
  event.key.windowID = window.sdl_window() ? SDL_GetWindowID(window.sdl_window()) : 0;
  event.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
  event.key.keysym.sym = key;
  event.key.keysym.scancode = SDL_GetScancodeFromKey(key);
  SDL_PushEvent(&event);
}
}  // namespace

void PushQuitEvent() {
  SDL_Event event{};
  event.type = SDL_QUIT;
  SDL_PushEvent(&event);
}

// Queues key down then key up for the loop rather than delivering them at once. A key with no SDL
// counterpart goes as SDLK_UNKNOWN, which maps back to kNone.
void PushKeyPress(const Window& window, VirtualKey key) {
  SDL_Keycode code = SdlFromVirtualKey(key);
  PushWindowEvent(window, SDL_KEYDOWN, code);
  PushWindowEvent(window, SDL_KEYUP, code);
}

void PushWindowCloseEvent(const Window& window) {
  SDL_Event event{};
  event.type = SDL_WINDOWEVENT;
  event.window.event = SDL_WINDOWEVENT_CLOSE;
  event.window.windowID = window.sdl_window() ? SDL_GetWindowID(window.sdl_window()) : 0;
  SDL_PushEvent(&event);
}

void PushMouseMove(const Window& window, int32_t x, int32_t y) {
  SDL_Event event{};
  event.type = SDL_MOUSEMOTION;
  event.motion.windowID = window.sdl_window() ? SDL_GetWindowID(window.sdl_window()) : 0;
  event.motion.x = x;
  event.motion.y = y;
  SDL_PushEvent(&event);
}

void PushMouseButton(const Window& window, int32_t x, int32_t y, bool down) {
  SDL_Event event{};
  event.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
  event.button.windowID = window.sdl_window() ? SDL_GetWindowID(window.sdl_window()) : 0;
  event.button.button = SDL_BUTTON_LEFT;
  event.button.state = down ? SDL_PRESSED : SDL_RELEASED;
  event.button.clicks = 1;
  event.button.x = x;
  event.button.y = y;
  SDL_PushEvent(&event);
}

void PushFileDrop(const Window& window, const std::string& path) {
  SDL_Event event{};
  event.type = SDL_DROPFILE;
  event.drop.windowID = window.sdl_window() ? SDL_GetWindowID(window.sdl_window()) : 0;
  // The loop frees it with SDL_free, as it does SDL's own.
  event.drop.file = static_cast<char*>(SDL_malloc(path.size() + 1));
  // If allocation fails, nothing is pushed.
  if (!event.drop.file) return;
  std::memcpy(event.drop.file, path.data(), path.size());
  event.drop.file[path.size()] = '\0';
  SDL_PushEvent(&event);
}

void PushFocusChange(const Window& window, bool focused) {
  SDL_Event event{};
  event.type = SDL_WINDOWEVENT;
  event.window.event = focused ? SDL_WINDOWEVENT_FOCUS_GAINED : SDL_WINDOWEVENT_FOCUS_LOST;
  event.window.windowID = window.sdl_window() ? SDL_GetWindowID(window.sdl_window()) : 0;
  SDL_PushEvent(&event);
}

// Passing null returns to SDL's tick counter.
void SetCursorClock(uint64_t (*clock)()) { g_cursor_clock = clock; }

// Reads SDL's global cursor state rather than any one window's.
bool IsCursorShown() { return SDL_ShowCursor(SDL_QUERY) == SDL_ENABLE; }

}  // namespace testing

}  // namespace rex::ui
