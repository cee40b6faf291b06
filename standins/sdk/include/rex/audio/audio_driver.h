// An output of the SDK's audio system: takes the frames the game's render-driver callback submits.
#pragma once

#include <cstdint>

namespace rex::memory {
class Memory;
}

namespace rex::audio {

class AudioDriver {
 public:
  explicit AudioDriver(memory::Memory* memory) : memory_(memory) {}
  virtual ~AudioDriver() = default;
  AudioDriver(const AudioDriver&) = delete;
  AudioDriver& operator=(const AudioDriver&) = delete;

  // One frame at a guest address: six planes of 256 big-endian floats (6,144 bytes).
  virtual void SubmitFrame(uint32_t guest_frame) = 0;

 protected:
  memory::Memory* memory_;
};

}  // namespace rex::audio
