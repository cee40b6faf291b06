#include <rex/graphics/graphics_system.h>

#include <rex/runtime/mmio_handler.h>

namespace rex::graphics {

GraphicsSystem::GraphicsSystem() : own_mmio_(runtime::MMIOHandler::Install()) {
  runtime::MMIOHandler* handler = own_mmio_ ? own_mmio_.get() : runtime::MMIOHandler::global_handler();
  if (!handler) return;
  // Shared with the callbacks: a handler that is not ours may outlive this graphics system. The handler
  // runs the callbacks under its own lock, so the file needs none.
  auto registers = std::make_shared<std::vector<uint32_t>>(kRegisterWindowSize / 4);
  handler->RegisterRange(
      kRegisterWindowBase, kRegisterWindowSize,
      [registers](uint32_t address) { return (*registers)[(address - kRegisterWindowBase) / 4]; },
      [registers](uint32_t address, uint32_t value) { (*registers)[(address - kRegisterWindowBase) / 4] = value; });
}

GraphicsSystem::~GraphicsSystem() = default;

void GraphicsSystem::InitializeShaderStorage(const std::filesystem::path& cache_root, uint32_t title_id, bool) {
  shader_storage_root_ = cache_root;
  shader_storage_title_id_ = title_id;
}

}  // namespace rex::graphics
