// The renderer's window tests: a renderer over the demo's shader pack on a window of the test's own
// display, its after-present calls recorded; with guest physical memory of the test's own where the
// renderer reads guest data.
#pragma once

#include <sys/mman.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "render/renderer.h"
#include "support/window_pixels.h"
#include "support/vulkan_fixture.h"

// The guest address of the front buffer the tests' resolves copy to and their swaps show.
inline constexpr uint32_t kFront = 0x1E000000;

class RendererWindow : public zq6test::VulkanWindowTest {
 protected:
  std::unique_ptr<zq6render::Renderer> MakeRenderer(const std::filesystem::path& shader_dir = ZQ6_DEMO_SHADER_PACK_DIR,
                                                    uint8_t* physical = nullptr) {
    zq6render::Config config;
    config.window = window_->Info();
    config.shader_dir = shader_dir;
    config.memory.physical = physical;
    config.on_present = [this](uint32_t w, uint32_t h) { presents_.push_back({w, h}); };
    return zq6render::Renderer::Create(config, nullptr);
  }

  // Reads the window until `ok` holds for its pixels (the present may reach the server a little later).
  zq6test::Pixels WaitForWindow(const std::function<bool(const zq6test::Pixels&)>& ok) {
    zq6test::Pixels p;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      p = zq6test::WindowPixels(x_, window_->id());
      if (!p.rgb.empty() && ok(p)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return p;
  }

  std::vector<std::pair<uint32_t, uint32_t>> presents_;
};

// A renderer whose guest physical memory is 512 MiB of the test's own (reserved, zero until written).
class GuestRendererWindow : public RendererWindow {
 protected:
  static constexpr uint32_t kGuestBytes = 0x20000000;

  // The display, a window of `width` x `height` on it and the renderer over the guest memory; callers
  // stop at a fatal failure.
  void StartGuestRenderer(uint32_t width, uint32_t height) {
    StartDisplay();
    if (HasFatalFailure()) return;
    MakeWindow(width, height);
    void* p = mmap(nullptr, kGuestBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    guest_ = static_cast<uint8_t*>(p);
    renderer_ = MakeRenderer(ZQ6_DEMO_SHADER_PACK_DIR, guest_);
  }
  void TearDown() override {
    renderer_.reset();
    if (guest_) munmap(guest_, kGuestBytes);
    RendererWindow::TearDown();
  }

  uint8_t* guest_ = nullptr;
  std::unique_ptr<zq6render::Renderer> renderer_;
};

