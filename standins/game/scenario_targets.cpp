// Render targets, clears and resolves (ZQ6_DEMO_SCENE=targets, and the default run after the GPU frames):
// every frame is copy-mode draws only, in the ring of the run's GPU program (demo_gpu.h), swapped with
// the front buffer F:
//   - F in four quadrants, top left red, top right green, bottom left blue, bottom right white (opaque):
//     per quadrant a resolve that clears render target 0 (EDRAM 0, format 0) to the colour in 0x231E and
//     copies nothing (pitch 0), then a copy under the window scissor on the quadrant into F plus the
//     tile offset of the quadrant's corner, so that all four land in the one image keyed F;
//   - colour targets of formats 0, 2 (and 10 on the same base: the same target), 6 and 14, each cleared
//     and copied (256 x 256) to destination 0-4; formats 6 and 14 hold zero whatever the register says;
//   - a fixed-point depth target cleared to 1.0 (0xFFFFFF00) and copied to destination 5, then to 0.5
//     (0x80000000) and copied to 6; a floating-point one cleared to 0.5 (0xE0000000), copied to 7;
//   - a 4x surface (colour yellow, depth 0.5) copied to 8 and 9, and a 2x one (magenta, depth 0.25) to 10
//     and 11 (the device may make it 4x);
//   - a surface never drawn copied to 12 (zero); two copies to destination 13 with pitches 256 and 128
//     (the second replaces the first); a copy whose destination base 0x10000 lies below the tile offset
//     of its corner (640, 0), keyed by the base itself.
// Destination i is the physical address D + i * 0x80000; the scene says F and D in one line at its
// start: "demo: targets: front %08X, destinations from %08X, 0x80000 apart".
// Per frame: 34 resolves; identical clears repeated from the second frame on are skipped (10 per frame
// then, 4 in the first).
#include <cstdio>

#include "demo_frames.h"
#include "demo_gpu.h"

namespace {

namespace pm4 = zq6gpu::pm4;

namespace reg = zq6gpu::reg;

constexpr uint32_t kModeCopy = 6;
constexpr uint32_t kModeColorDepth = 4;
constexpr uint32_t kPrimitiveRectangleList = 8;

constexpr uint32_t kDestinations = 14;
constexpr uint32_t kDestinationStride = 0x80000;  // 256 x 256 texels of up to 8 bytes
constexpr uint32_t kLowDestination = 0x10000;     // below the 80 KiB tile offset of (640, 0)

// Destination texture formats, for their bytes per texel.
constexpr uint32_t kDest8888 = 6, kDest2101010 = 7, kDest1616Float = 31, kDest32Float = 36, kDestDepth = 22;

constexpr uint32_t Corner(uint32_t x, uint32_t y) { return (y << 16) | x; }
constexpr uint32_t Info(uint32_t edram_base, uint32_t format) { return edram_base | (format << 16); }
constexpr uint32_t kSamples2 = 1u << 16, kSamples4 = 2u << 16;
constexpr uint32_t kClearColour = 0x100, kClearDepth = 0x200, kSourceDepth = 4;

// One copy-mode draw's registers.
struct ResolveRegisters {
  uint32_t surface = 0;
  uint32_t colour_info = 0;
  uint32_t depth_info = 0;
  uint32_t tl = 0;
  uint32_t br = Corner(256, 256);
  uint32_t control = 0;
  uint32_t dest = 0;
  uint32_t pitch = Corner(256, 256);  // pitch | height << 16
  uint32_t dest_format = kDest8888;
  uint32_t depth_clear = 0;
  uint32_t colour_clear = 0;
};

void WriteResolve(pm4::Writer& w, const ResolveRegisters& r) {
  w.Registers(reg::kSurfaceInfo, {r.surface, r.colour_info, r.depth_info});
  w.Registers(reg::kWindowScissorTl, {r.tl, r.br});
  w.Registers(reg::kCopyControl, {r.control, r.dest, r.pitch, r.dest_format << 7});
  w.Registers(reg::kDepthClear, {r.depth_clear, r.colour_clear});
  w.DrawAuto(kPrimitiveRectangleList, 3);
}

// A clear of the surface, copying nothing (pitch 0), then a copy of it to `dest`.
void ClearAndCopy(pm4::Writer& w, ResolveRegisters r, uint32_t clear_bits, uint32_t dest) {
  ResolveRegisters clear = r;
  clear.control = clear_bits;
  clear.pitch = 0;
  WriteResolve(w, clear);
  r.control = (clear_bits == kClearDepth) ? kSourceDepth : 0;
  r.dest = dest;
  WriteResolve(w, r);
}

class TargetsProgram : public demo::gpu::GpuProgram {
 public:
  using GpuProgram::GpuProgram;

 protected:
  bool Prepare() override {
    destinations_ = Allocate(kDestinations * kDestinationStride);
    guest_.Check(destinations_ != 0, "targets: physical memory for the destinations");
    if (!destinations_) return false;
    char line[128];
    std::snprintf(line, sizeof line, "demo: targets: front %08X, destinations from %08X, 0x80000 apart",
                  Physical(front()), Physical(destinations_));
    demo::Log(1, line);
    return true;
  }

  uint32_t FrameBudget() const override { return 1024; }

  void WriteFrame(pm4::Writer& w, uint32_t /*frame*/) override {
    w.SetRegister(reg::kEdramMode, kModeCopy);
    const auto dest = [&](uint32_t i) { return Physical(destinations_) + i * kDestinationStride; };

    // The front buffer's quadrants.
    const uint32_t front = Physical(this->front());
    struct Quadrant {
      uint32_t x, y, colour;
    };
    const Quadrant quadrants[4] = {
        {0, 0, 0xFF0000FF}, {640, 0, 0xFF00FF00}, {0, 360, 0xFFFF0000}, {640, 360, 0xFFFFFFFF}};
    for (const Quadrant& q : quadrants) {
      ResolveRegisters r;
      r.colour_info = Info(0, 0);
      r.colour_clear = q.colour;
      r.control = kClearColour;
      r.pitch = 0;
      WriteResolve(w, r);
      r.control = 0;
      r.tl = Corner(q.x, q.y);
      r.br = Corner(q.x + 640, q.y + 360);
      r.pitch = Corner(demo::gpu::kDisplayWidth, demo::gpu::kDisplayHeight);
      // The tile (32 x 32 texels of 4 bytes) of the corner in a 1280-texel pitch.
      r.dest = front + 4 * 1024 * (40 * (q.y >> 5) + (q.x >> 5));
      WriteResolve(w, r);
    }

    // Colour formats on their own EDRAM bases.
    struct Colour {
      uint32_t base, format, clear, dest_format;
    };
    constexpr uint32_t kPacked = 1023u | (512u << 10) | (0u << 20) | (3u << 30);
    const Colour colours[5] = {{0x100, 0, 0xFF8040C0, kDest8888},
                               {0x200, 2, kPacked, kDest2101010},
                               {0x200, 10, kPacked, kDest2101010},
                               {0x300, 6, 0x3C003C00, kDest1616Float},
                               {0x380, 14, 0x3F800000, kDest32Float}};
    for (uint32_t i = 0; i < 5; ++i) {
      ResolveRegisters r;
      r.colour_info = Info(colours[i].base, colours[i].format);
      r.colour_clear = colours[i].clear;
      r.dest_format = colours[i].dest_format;
      ClearAndCopy(w, r, kClearColour, dest(i));
    }

    // Depth: fixed point 1.0 then 0.5, floating point 0.5.
    struct Depth {
      uint32_t info, clear;
    };
    const Depth depths[3] = {{Info(0x400, 0), 0xFFFFFF00}, {Info(0x400, 0), 0x80000000}, {Info(0x480, 1), 0xE0000000}};
    for (uint32_t i = 0; i < 3; ++i) {
      ResolveRegisters r;
      r.depth_info = depths[i].info;
      r.depth_clear = depths[i].clear;
      r.dest_format = kDestDepth;
      ClearAndCopy(w, r, kClearDepth, dest(5 + i));
    }

    // Multisampled surfaces: 4x, and 2x (which the device may not offer).
    struct Multisampled {
      uint32_t surface, colour_base, depth_base, colour, depth;
    };
    const Multisampled msaa[2] = {{kSamples4, 0x500, 0x580, 0xFF00FFFF, 0x80000000},
                                  {kSamples2, 0x600, 0x680, 0xFFFF00FF, 0x40000000}};
    for (uint32_t i = 0; i < 2; ++i) {
      ResolveRegisters r;
      r.surface = msaa[i].surface;
      r.colour_info = Info(msaa[i].colour_base, 0);
      r.depth_info = Info(msaa[i].depth_base, 0);
      r.colour_clear = msaa[i].colour;
      r.depth_clear = msaa[i].depth;
      r.control = kClearColour | kClearDepth;
      r.pitch = 0;
      WriteResolve(w, r);
      r.pitch = Corner(256, 256);
      r.control = 0;
      r.dest = dest(8 + 2 * i);
      WriteResolve(w, r);
      r.control = kSourceDepth;
      r.dest = dest(9 + 2 * i);
      r.dest_format = kDestDepth;
      WriteResolve(w, r);
    }

    // A surface never drawn; one destination at two pitches; a base below its corner's tile offset.
    ResolveRegisters never;
    never.colour_info = Info(0x700, 0);
    never.dest = dest(12);
    WriteResolve(w, never);
    ResolveRegisters twice;
    twice.colour_info = Info(0x100, 0);
    twice.dest = dest(13);
    WriteResolve(w, twice);
    twice.pitch = Corner(128, 256);
    WriteResolve(w, twice);
    ResolveRegisters low;
    low.colour_info = Info(0x100, 0);
    low.tl = Corner(640, 0);
    low.br = Corner(768, 128);
    low.pitch = Corner(1280, 128);
    low.dest = kLowDestination;
    WriteResolve(w, low);

    w.SetRegister(reg::kEdramMode, kModeColorDepth);
  }

 private:
  uint32_t destinations_ = 0;  // guest address
};

using TargetFrames = demo::gpu::ProgramFrames<TargetsProgram>;

}  // namespace

DEMO_FRAME_SCENE(300, "targets", true, TargetFrames);
