#include <rex/ui/windowed_app_context.h>

#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "ui/sdl_windows.h"
// Xlib's internal header (the display's own lock) last: its min and max macros clash with the library.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace rex::ui {

namespace {

// The X error handler in place before ours (Xlib's own, which ends the process).
XErrorHandler g_previous_x_error_handler = nullptr;

// The last X window that an error found gone (0: none since the loop looked).
std::atomic<unsigned long> g_gone_x_window{0};

// A window can go away under the program: SDL wakes its waiting event loop by sending an event to one of
// its windows over a second connection, which may be destroyed before the server handles it, and another
// X client may destroy a window of ours (XDestroyWindow) at any time, even while the renderer is still
// making its surface. Every request on it then fails with BadWindow or BadDrawable, which would end the
// process. Such errors are noted instead; the message loop turns a window of ours gone into its close
// request, the orderly end. Every other error goes on as before.
//
// The handler is put in place before SDL's video starts: SDL puts its own in front and hands it every error
// it does not expect, and when its video ends it puts back the one it found, ours, before closing its
// connections (which is when the errors of the last requests on a gone window arrive).
int IgnoreErrorsOfAGoneWindow(Display* display, XErrorEvent* error) {
  if (error->error_code == BadWindow || error->error_code == BadDrawable) {
    g_gone_x_window.store(error->resourceid, std::memory_order_relaxed);
    return 0;
  }
  return g_previous_x_error_handler ? g_previous_x_error_handler(display, error) : 0;
}

// Set for good when an X connection of ours is gone (another client's XKillClient, the server's end); the
// message loop's own flag is taken when it closes the windows.
std::atomic<bool> g_x_connection_lost{false};
std::atomic<bool> g_x_connection_lost_unseen{false};

// Xlib's answer to a lost connection is a line and the end of the process: here the loss is noted instead,
// the connection's later requests do nothing, and the message loop closes the windows along the orderly
// path.
void NoteLostConnection() {
  g_x_connection_lost.store(true, std::memory_order_relaxed);
  g_x_connection_lost_unseen.store(true, std::memory_order_relaxed);
}
int NoteLostConnection(Display*) {
  NoteLostConnection();
  return 0;
}
// Xlib gives up the display's own lock before it calls the handlers of a lost connection (they are meant to
// end the process), and the call that met the loss gives it up again on its way out once the exit handler
// returns: an unlock of a mutex nobody holds, which may release another thread's hold on it. Taking the
// lock again here leaves it as that caller expects.
void KeepRunningAfterLostConnection(Display* display, void*) {
  NoteLostConnection();
  LockDisplay(display);
}

// The X11 window of an SDL window, 0 when it has none.
unsigned long X11WindowOf(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  return SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_X11 ? info.info.x11.window : 0;
}

void RequestCloseOf(SDL_Window* window) {
  SDL_Event close{};
  close.type = SDL_WINDOWEVENT;
  close.window.event = SDL_WINDOWEVENT_CLOSE;
  close.window.windowID = SDL_GetWindowID(window);
  detail::DispatchSdlEvent(close);
}

// Asks the window of ours whose X11 window is gone to close, as its close button would.
void CloseGoneWindow(unsigned long x_window) {
  if (x_window == 0) return;
  for (SDL_Window* window : detail::SdlWindows()) {
    if (X11WindowOf(window) != x_window) continue;
    std::fprintf(stderr, "WINDOW: the window was destroyed by another program: closing\n");
    RequestCloseOf(window);
    return;
  }
}

// Closes every window once an X connection was lost.
void CloseAllIfTheConnectionWasLost() {
  if (!g_x_connection_lost_unseen.exchange(false, std::memory_order_relaxed)) return;
  std::fprintf(stderr, "WINDOW: the connection to the X server was lost: closing\n");
  for (SDL_Window* window : detail::SdlWindows()) RequestCloseOf(window);
}

// The state a synchronous caller waits on. The job carries a guard that reports when the job ran or was
// dropped unrun (queue destroyed), so the caller never waits on a context that is gone.
struct SyncWait {
  std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;
  bool ran = false;
};

class SyncGuard {
 public:
  explicit SyncGuard(std::shared_ptr<SyncWait> wait) : wait_(std::move(wait)) {}
  SyncGuard(SyncGuard&& other) noexcept = default;
  ~SyncGuard() {
    if (!wait_) return;
    std::lock_guard lock(wait_->mutex);
    wait_->finished = true;
    wait_->cv.notify_all();
  }
  void MarkRan() {
    std::lock_guard lock(wait_->mutex);
    wait_->ran = true;
  }

 private:
  std::shared_ptr<SyncWait> wait_;
};

}  // namespace

WindowedAppContext::WindowedAppContext() : ui_thread_id_(std::this_thread::get_id()) {}

WindowedAppContext::~WindowedAppContext() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(pending_);
  }
}

void WindowedAppContext::Enqueue(std::function<void()> job) {
  bool was_empty;
  {
    std::lock_guard lock(mutex_);
    was_empty = pending_.empty();
    pending_.push_back(std::move(job));
  }
  // One wake-up per batch: the loop runs every job queued by the time it wakes.
  if (was_empty) NotifyUILoopOfPendingFunctions();
}

void WindowedAppContext::CallInUIThread(std::function<void()> job) { Enqueue(std::move(job)); }

void WindowedAppContext::CallInUIThreadDeferred(std::function<void()> job) { Enqueue(std::move(job)); }

bool WindowedAppContext::CallInUIThreadSynchronous(std::function<void()> job) {
  if (IsInUIThread()) {
    job();
    return true;
  }
  auto wait = std::make_shared<SyncWait>();
  {
    std::lock_guard lock(mutex_);
    if (quit_requested_) return false;
    auto guard = std::make_shared<SyncGuard>(wait);
    pending_.push_back([job = std::move(job), guard] {
      job();
      guard->MarkRan();
    });
  }
  NotifyUILoopOfPendingFunctions();
  std::unique_lock lock(wait->mutex);
  wait->cv.wait(lock, [&] { return wait->finished; });
  return wait->ran;
}

void WindowedAppContext::QuitFromUIThread() {
  {
    std::lock_guard lock(mutex_);
    quit_requested_ = true;
  }
  NotifyUILoopOfPendingFunctions();
}

bool WindowedAppContext::HasQuitFromUIThread() const {
  std::lock_guard lock(mutex_);
  return quit_requested_;
}

void WindowedAppContext::ExecutePendingFunctionsFromUIThread(bool is_final) {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(pending_);
  }
  while (!batch.empty()) {
    std::function<void()> job = std::move(batch.front());
    batch.pop_front();
    job();
  }
}

namespace detail {

void KeepRunningIfTheConnectionOfIsLost(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return;
  XSetIOErrorExitHandler(info.info.x11.display, KeepRunningAfterLostConnection, nullptr);
}

bool XConnectionLost() { return g_x_connection_lost.load(std::memory_order_relaxed); }

}  // namespace detail

SDLWindowedAppContext::SDLWindowedAppContext() = default;

SDLWindowedAppContext::~SDLWindowedAppContext() {
  // Without the X connection SDL's video is left as it is: ending it would wait for the server.
  if (initialized_ && !detail::XConnectionLost()) {
    SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
  }
}

bool SDLWindowedAppContext::Initialize() {
  // Behind SDL's (see IgnoreErrorsOfAGoneWindow); once per process, whatever the number of contexts.
  static const bool x_errors_handled = [] {
    g_previous_x_error_handler = XSetErrorHandler(IgnoreErrorsOfAGoneWindow);
    XSetIOErrorHandler(NoteLostConnection);
    return true;
  }();
  (void)x_errors_handled;
  if (SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
    std::fprintf(stderr, "SDL could not start: %s\n", SDL_GetError());
    return false;
  }
  initialized_ = true;
  if (const char* driver = SDL_GetCurrentVideoDriver(); driver && std::strcmp(driver, "x11") == 0) {
    // Another client's XDestroyWindow on a window of ours arrives as its DestroyNotify.
    SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
  }
  wake_event_type_ = SDL_RegisterEvents(1);
  return wake_event_type_ != static_cast<uint32_t>(-1);
}

void SDLWindowedAppContext::NotifyUILoopOfPendingFunctions() {
  if (!initialized_) return;
  SDL_Event event{};
  event.type = wake_event_type_;
  SDL_PushEvent(&event);
}

int SDLWindowedAppContext::RunMainMessageLoop() {
  constexpr auto kFrameInterval = std::chrono::milliseconds(16);
  auto next_paint = std::chrono::steady_clock::now();
  while (!HasQuitFromUIThread()) {
    auto now = std::chrono::steady_clock::now();
    int timeout_ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(next_paint - now).count());
    SDL_Event event;
    if (SDL_WaitEventTimeout(&event, timeout_ms > 0 ? timeout_ms : 0)) {
      do {
        if (event.type == SDL_SYSWMEVENT) {
          const SDL_SysWMmsg* message = event.syswm.msg;
          if (message && message->subsystem == SDL_SYSWM_X11 && message->msg.x11.event.type == DestroyNotify) {
            CloseGoneWindow(message->msg.x11.event.xdestroywindow.window);
          }
        } else if (event.type != wake_event_type_) {
          detail::DispatchSdlEvent(event);
        }
      } while (!HasQuitFromUIThread() && SDL_PollEvent(&event));
    }
    CloseGoneWindow(g_gone_x_window.exchange(0, std::memory_order_relaxed));
    CloseAllIfTheConnectionWasLost();
    ExecutePendingFunctionsFromUIThread();
    detail::UpdateCursors();
    if (std::chrono::steady_clock::now() >= next_paint && !HasQuitFromUIThread()) {
      detail::PaintWindows();
      next_paint = std::chrono::steady_clock::now() + kFrameInterval;
    }
  }
  return 0;
}

}  // namespace rex::ui
