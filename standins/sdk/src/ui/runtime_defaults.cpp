// The SDK's default audio and input systems and kernel initialiser, as far as the frame hands them on.
#include <rex/runtime_config.h>

#include <rex/input/input_system.h>

namespace rex {

namespace {
class SilentAudioSystem final : public audio::sdl::SDLAudioSystem {};
}  // namespace

std::unique_ptr<system::IAudioSystem> audio::sdl::SDLAudioSystem::Create(runtime::FunctionDispatcher*) {
  return std::make_unique<SilentAudioSystem>();
}

std::unique_ptr<system::IInputSystem> input::CreateDefaultInputSystem(bool tool_mode) {
  return std::make_unique<input::InputSystem>(tool_mode);
}

void kernel::InitializeKernel(Runtime*, system::KernelState*) {}

}  // namespace rex
