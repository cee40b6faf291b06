// Guest threads of the SDK runtime.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include <rex/system/xobject.h>

namespace rex::system {

class KernelState;

class XThread : public XObject {
 public:
  // A suspended guest thread that will run body on a host thread of its own once resumed.
  XThread(KernelState* kernel_state, std::function<void()> body);

  // True on a thread that runs as a guest thread: an SDK guest thread, or a host thread given one
  // with SetCurrentXThreadForHost.
  static bool IsInThread();
  // The calling thread's guest thread, or null.
  static XThread* GetCurrentThread();

  KernelState* kernel_state() const { return kernel_state_; }

  // Starts the thread; a second resume does nothing. Returns 0 (success).
  uint32_t Resume();
  // Signalled once the body has returned (at once for a thread never resumed).
  uint32_t Wait(uint32_t wait_reason, uint32_t processor_mode, uint32_t alertable, uint64_t* opt_timeout) override;

 private:
  void Run();

  KernelState* kernel_state_;
  std::function<void()> body_;
  std::mutex mutex_;
  std::condition_variable ended_cv_;
  bool started_ = false;
  bool ended_ = false;
};

// Makes thread the calling host thread's current guest thread (null clears it). The caller keeps
// the thread alive while it is current.
void SetCurrentXThreadForHost(XThread* thread);

}  // namespace rex::system
