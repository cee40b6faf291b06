// What the UI side hands the renderer: the render options (and, later, the overlay frames).
#pragma once

#include <cstdint>

namespace zq6render {

struct RenderOptions {
  uint32_t height = 720;     // internal render height in pixels
  bool msaa = true;          // multisampled render targets
  uint32_t anisotropy = 0;   // 0 and 1: as the game sets it; 2..16 raise filtered fetches
  uint32_t present_mode = 1; // 0 fifo, 1 mailbox, 2 immediate
};

}  // namespace zq6render
