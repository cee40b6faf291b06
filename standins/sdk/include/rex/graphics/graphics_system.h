// The SDK's graphics system, made by the runtime when a GPU plugin is configured.
#pragma once

#include <cstdint>
#include <filesystem>

namespace rex::graphics {

class GraphicsSystem {
 public:
  virtual ~GraphicsSystem() = default;

  // Prepares the title's translated-shader storage under the cache root. This runtime keeps no shader
  // storage: it only remembers the last request.
  virtual void InitializeShaderStorage(const std::filesystem::path& cache_root, uint32_t title_id, bool blocking);

  const std::filesystem::path& shader_storage_root() const { return shader_storage_root_; }
  uint32_t shader_storage_title_id() const { return shader_storage_title_id_; }

 private:
  std::filesystem::path shader_storage_root_;
  uint32_t shader_storage_title_id_ = 0;
};

}  // namespace rex::graphics
