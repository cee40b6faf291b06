// The application frame's UI thread: its job queue and its message loop.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace rex::ui {

// The thread that constructs the context is the UI thread. Jobs posted from any thread run on it, in the
// order they were posted, inside the message loop or in ExecutePendingFunctionsFromUIThread.
class WindowedAppContext {
 public:
  WindowedAppContext(const WindowedAppContext&) = delete;
  WindowedAppContext& operator=(const WindowedAppContext&) = delete;
  // Jobs still queued are dropped; synchronous callers waiting for them get false.
  virtual ~WindowedAppContext();

  bool IsInUIThread() const { return std::this_thread::get_id() == ui_thread_id_; }

  // Queues the job and wakes the message loop; callable from any thread.
  void CallInUIThread(std::function<void()> job);
  // Queues the job, also when called on the UI thread: it runs on a later turn of the loop.
  void CallInUIThreadDeferred(std::function<void()> job);
  // On the UI thread the job runs at once. Elsewhere it is queued and the caller waits until it ran:
  // true then; false when the loop had already been asked to quit, or the context went away first.
  bool CallInUIThreadSynchronous(std::function<void()> job);

  // Asks the message loop to return; UI thread only.
  void QuitFromUIThread();
  bool HasQuitFromUIThread() const;

  // Runs the jobs queued so far (jobs they post wait for the next call); UI thread only.
  void ExecutePendingFunctionsFromUIThread(bool is_final = false);

  virtual int RunMainMessageLoop() = 0;

 protected:
  WindowedAppContext();
  // Wakes the message loop so that it runs the pending jobs; any thread.
  virtual void NotifyUILoopOfPendingFunctions() = 0;

 private:
  void Enqueue(std::function<void()> job);

  std::thread::id ui_thread_id_;
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> pending_;
  bool quit_requested_ = false;
};

// The context over SDL: its message loop turns SDL events into window events and runs the jobs.
class SDLWindowedAppContext final : public WindowedAppContext {
 public:
  SDLWindowedAppContext();
  ~SDLWindowedAppContext() override;

  // Initialises SDL's video and events; false when SDL cannot start (no usable video driver).
  bool Initialize();
  // Returns 0 once QuitFromUIThread was called. SDL's quit request asks the open windows to close; it
  // does not end the loop by itself.
  int RunMainMessageLoop() override;

 protected:
  void NotifyUILoopOfPendingFunctions() override;

 private:
  bool initialized_ = false;
  uint32_t wake_event_type_ = 0;
};

}  // namespace rex::ui
