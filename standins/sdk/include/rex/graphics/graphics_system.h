// The SDK's graphics system, made by the runtime when a GPU plugin is configured.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace rex::runtime {
class MMIOHandler;
}

namespace rex::graphics {

class GraphicsSystem {
 public:
  // The GPU's register window in guest addresses.
  static constexpr uint32_t kRegisterWindowBase = 0x7FC80000;
  static constexpr uint32_t kRegisterWindowSize = 0x10000;

  // Answers the GPU's register window from a register file of its own (every register reads back what
  // was last stored, 0 at first), through the process's MMIO handler: the one already installed, else
  // one it installs and keeps for its lifetime.
  GraphicsSystem();
  virtual ~GraphicsSystem();
  GraphicsSystem(const GraphicsSystem&) = delete;
  GraphicsSystem& operator=(const GraphicsSystem&) = delete;

  // Prepares the title's translated-shader storage under the cache root. This runtime keeps no shader
  // storage: it only remembers the last request.
  virtual void InitializeShaderStorage(const std::filesystem::path& cache_root, uint32_t title_id, bool blocking);

  const std::filesystem::path& shader_storage_root() const { return shader_storage_root_; }
  uint32_t shader_storage_title_id() const { return shader_storage_title_id_; }

 private:
  std::unique_ptr<runtime::MMIOHandler> own_mmio_;
  std::filesystem::path shader_storage_root_;
  uint32_t shader_storage_title_id_ = 0;
};

}  // namespace rex::graphics
