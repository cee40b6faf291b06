// The SDK's default audio and input systems and kernel initialiser, as far as the frame hands them on.
#include <rex/runtime_config.h>

namespace rex {

namespace {
class SilentAudioSystem final : public audio::sdl::SDLAudioSystem {};
class NoInputSystem final : public system::IInputSystem {};
}  // namespace

std::unique_ptr<system::IAudioSystem> audio::sdl::SDLAudioSystem::Create(runtime::FunctionDispatcher*) {
  return std::make_unique<SilentAudioSystem>();
}

std::unique_ptr<system::IInputSystem> input::CreateDefaultInputSystem(bool) {
  return std::make_unique<NoInputSystem>();
}

void kernel::InitializeKernel(Runtime*, system::KernelState*) {}

}  // namespace rex
