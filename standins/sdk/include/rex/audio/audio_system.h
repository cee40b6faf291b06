// The SDK's audio system: runs each registered render-driver client's callback on a guest thread of
// its own, one call per permit of the client's semaphore, and hands the frames the callback submits to
// the client's driver, whose consumption releases the permits. The XAudio kernel exports reach the
// audio system of the running runtime.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include <rex/runtime_config.h>

namespace rex::memory {
class Memory;
}
namespace rex::runtime {
class FunctionDispatcher;
}
namespace rex::thread {
class Semaphore;
}
namespace rex::system {
class KernelState;
class XThread;
}  // namespace rex::system

namespace rex::audio {

class AudioDriver;

class AudioSystem : public system::IAudioSystem {
 public:
  static constexpr size_t kMaximumClientCount = 8;
  // Handles are this value plus the client's index (1 up).
  static constexpr uint32_t kHandleBase = 0x41550000;

  explicit AudioSystem(runtime::FunctionDispatcher* dispatcher);
  // Stops every client that is still registered.
  ~AudioSystem() override;

  // Makes this the audio system the XAudio exports reach, then Initialize. 0 on success.
  virtual uint32_t Setup(system::KernelState* kernel_state);
  // Stops every client and leaves the exports without an audio system.
  virtual void Shutdown();
  virtual uint32_t Initialize();
  // A driver for client index whose consumption releases semaphore once per frame; 0 on success.
  virtual uint32_t CreateDriver(size_t index, thread::Semaphore* semaphore, AudioDriver** out_driver) = 0;
  virtual void DestroyDriver(AudioDriver* driver) = 0;

  runtime::FunctionDispatcher* dispatcher() const { return dispatcher_; }
  memory::Memory* memory() const;
  // The guest audio queue depth: the frames a client's callback may run ahead of its driver (the SDK
  // flag audio_maxqframes when the system was made, as it reads).
  int32_t queued_frames() const { return queued_frames_; }

  // The XAudio exports' work. Register: the callback runs with r3 pointing at a guest object whose first
  // word is callback_arg; the handle is stored (big-endian) at guest address handle_at before the first
  // callback runs. 0 or the console's error status.
  uint32_t RegisterClient(uint32_t callback, uint32_t callback_arg, uint32_t handle_at);
  uint32_t UnregisterClient(uint32_t handle);
  uint32_t SubmitFrame(uint32_t handle, uint32_t guest_frame);

 private:
  struct Client;
  Client* ClientOf(uint32_t handle);  // with clients_mutex_ held
  // Stops the client at index (its thread first, then its driver) and frees its slot.
  void StopClient(size_t index);

  runtime::FunctionDispatcher* dispatcher_;
  int32_t queued_frames_;
  std::mutex clients_mutex_;
  std::array<std::unique_ptr<Client>, kMaximumClientCount> clients_;
};

}  // namespace rex::audio
