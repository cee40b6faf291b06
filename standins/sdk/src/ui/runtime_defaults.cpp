// The SDK's default audio and input systems and kernel initialiser, as far as the frame hands them on.
#include <rex/runtime_config.h>

#include <rex/input/input_system.h>

namespace rex {

// The default audio system (SDLAudioSystem::Create) is in audio_system.cpp.

std::unique_ptr<system::IInputSystem> input::CreateDefaultInputSystem(bool tool_mode) {
  return input::CreateInputSystemWithSdkDriver(tool_mode);
}

void kernel::InitializeKernel(Runtime*, system::KernelState*) {}

}  // namespace rex
