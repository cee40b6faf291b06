// The set-up options the application hands to the runtime, and the SDK's default factories for them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <rex/system/gpu_plugin.h>

namespace rex {
class Runtime;
namespace runtime {
class FunctionDispatcher;
}
namespace system {
class KernelState;

class IAudioSystem {
 public:
  virtual ~IAudioSystem() = default;
};

class IInputSystem {
 public:
  virtual ~IInputSystem() = default;
};
}  // namespace system

struct RuntimeConfig {
  std::unique_ptr<system::GpuPlugin> gpu_plugin;
  std::string gpu_plugin_name;
  std::function<std::unique_ptr<system::IAudioSystem>(runtime::FunctionDispatcher*)> audio_system_factory;
  std::function<std::unique_ptr<system::IInputSystem>(bool)> input_system_factory;
  std::function<void(Runtime*, system::KernelState*)> kernel_init;
  bool reserved = false;  // passed on to the runtime; always false here
};

namespace audio::sdl {
class SDLAudioSystem : public system::IAudioSystem {
 public:
  static std::unique_ptr<system::IAudioSystem> Create(runtime::FunctionDispatcher* dispatcher);
};
}  // namespace audio::sdl

namespace input {
std::unique_ptr<system::IInputSystem> CreateDefaultInputSystem(bool tool_mode);
}

namespace kernel {
void InitializeKernel(Runtime* runtime, system::KernelState* kernel_state);
}

}  // namespace rex
