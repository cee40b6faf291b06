// The game's D3D library as the host's D3D hooks see it: shaders created from the game's shader
// containers (whose keys the demo's shaders.pak holds), the draw-state commit and a few device calls
// that move the device's command-buffer position. Every hook must leave r3 as the game's function set it.
#include <cstring>
#include <initializer_list>
#include <vector>

#include "demo_d3d.h"
#include "demo_frames.h"
#include "demo_guest.h"
#include "demo_shaders.h"

namespace {

constexpr uint32_t kPageReadWrite = 0x04;
constexpr uint32_t kLargePages = 0x20000000;

// A shader object as the game's library lays it out: the guest address of its data area at +32 (vertex)
// or +24 (pixel), and a header block from +0x368 (vertex) or +0x28 (pixel) on: a copy of the container
// (its header, then its data area, which is the object's).
constexpr uint32_t kVertexDataWord = 32;
constexpr uint32_t kPixelDataWord = 24;
constexpr uint32_t kVertexHeaderBlock = 0x368;
constexpr uint32_t kPixelHeaderBlock = 0x28;

// The container's header words the game's creation functions read.
constexpr uint32_t kContainerDataOffset = 4;
constexpr uint32_t kContainerDataSize = 8;

// The device: as large as the game's, zeroed (no shader bound); its command-buffer write position.
constexpr uint32_t kDeviceSize = 0x3200;
constexpr uint32_t kDevicePosition = 48;
constexpr uint32_t kCommandBytes = 0x1000;

// r3 as each of the game's functions below last left it.
uint32_t g_last_result = 0;

// Calls an import from inside a game function, as translated code does: the arguments in r3 upwards.
uint32_t CallFromGame(PPCContext& ctx, uint8_t* base, uint32_t slot, std::initializer_list<uint32_t> args) {
  PPCRegister* registers[] = {&ctx.r3, &ctx.r4, &ctx.r5, &ctx.r6, &ctx.r7, &ctx.r8};
  size_t i = 0;
  for (uint32_t arg : args) registers[i++]->u64 = arg;
  demo::CallImport(slot, ctx, base);
  return ctx.r3.u32;
}

// Guest physical memory of `size` bytes, 0 when refused.
uint32_t AllocatePhysical(PPCContext& ctx, uint8_t* base, uint32_t size) {
  return CallFromGame(ctx, base, zq6lists::kImp_MmAllocatePhysicalMemoryEx,
                      {0, size, kLargePages | kPageReadWrite, 0, 0xFFFFFFFF, 0});
}

// The game's shader creation: r3 the container. Copies the container into a new shader object in
// physical memory and returns it (0 when out of memory).
void CreateShader(PPCContext& ctx, uint8_t* base, bool vertex) {
  const uint32_t container = ctx.r3.u32;
  const uint32_t data_offset = demo::Load32(base, container + kContainerDataOffset);
  const uint32_t data_size = demo::Load32(base, container + kContainerDataSize);
  const uint32_t block = vertex ? kVertexHeaderBlock : kPixelHeaderBlock;
  const uint32_t object = AllocatePhysical(ctx, base, block + data_offset + data_size);
  if (object) {
    std::memset(base + object, 0, block);
    std::memcpy(base + object + block, base + container, data_offset + data_size);
    demo::Store32(base, object + (vertex ? kVertexDataWord : kPixelDataWord), object + block + data_offset);
  }
  ctx.r3.u64 = object;
  g_last_result = object;
}

// A device call that writes `words` command words: moves the position and answers it.
void WriteCommands(PPCContext& ctx, uint8_t* base, uint32_t words) {
  const uint32_t device = ctx.r3.u32;
  const uint32_t position = demo::Load32(base, device + kDevicePosition) + 4 * words;
  demo::Store32(base, device + kDevicePosition, position);
  ctx.r3.u64 = position;
  g_last_result = position;
}

// Device calls that move the device's command-buffer position, each by the words it writes.
void DeviceCalls(demo::Guest& guest) {
  uint8_t* base = guest.base();
  // A device with a zeroed command buffer behind it.
  const uint32_t device = guest.Call(zq6lists::kImp_MmAllocatePhysicalMemoryEx,
                                     {0, kDeviceSize + kCommandBytes, kLargePages | kPageReadWrite, 0, 0xFFFFFFFF, 0});
  guest.Check(device != 0, "room for the device");
  if (!device) return;
  std::memset(base + device, 0, kDeviceSize + kCommandBytes);
  guest.Store32(device + kDevicePosition, device + kDeviceSize - 4);
  struct DeviceCall {
    uint32_t slot;
    uint32_t words;
    const char* what;
  };
  const DeviceCall calls[] = {
      {zq6lists::kOvr_sub_823BD580, 0, "SetTexture answers as the game's function"},
      {zq6lists::kOvr_sub_823C1EA8, 20, "Clear answers as the game's function"},
      {zq6lists::kOvr_sub_823D4CC8, 12, "the draw-state commit answers as the game's function"},
      {zq6lists::kOvr_sub_823C7A08, 3, "DrawVertices answers as the game's function"},
      {zq6lists::kOvr_sub_823CF950, 64, "Swap answers as the game's function"},
  };
  for (const DeviceCall& call : calls) {
    const uint32_t before = guest.Load32(device + kDevicePosition);
    const uint32_t result = guest.CallGame(call.slot, {device, 0, 0x1F});
    guest.Check(result == g_last_result && result == before + 4 * call.words &&
                    guest.Load32(device + kDevicePosition) == result,
                call.what);
  }

  guest.Call(zq6lists::kImp_MmFreePhysicalMemory, {0, device});
}

}  // namespace

DEMO_ORIGINAL(zq6lists::kOvr_sub_823CBE80) { CreateShader(ctx, base, true); }
DEMO_ORIGINAL(zq6lists::kOvr_sub_823CBD70) { CreateShader(ctx, base, false); }
DEMO_ORIGINAL(zq6lists::kOvr_sub_823D4CC8) { WriteCommands(ctx, base, 12); }  // draw-state commit
DEMO_ORIGINAL(zq6lists::kOvr_sub_823BD580) { WriteCommands(ctx, base, 0); }   // SetTexture: state only
DEMO_ORIGINAL(zq6lists::kOvr_sub_823C1EA8) { WriteCommands(ctx, base, 20); }  // Clear
DEMO_ORIGINAL(zq6lists::kOvr_sub_823C7A08) { WriteCommands(ctx, base, 3); }   // DrawVertices
DEMO_ORIGINAL(zq6lists::kOvr_sub_823CF950) { WriteCommands(ctx, base, 64); }  // Swap

DEMO_SCENARIO(650, "D3D shaders and device calls") {
  uint8_t* base = guest.base();

  // The containers, as the game holds them, in guest physical memory.
  uint32_t total = 0;
  for (const demo::shaders::Container& c : demo::shaders::kContainers) total += (c.size + 15) / 16 * 16;
  const uint32_t containers = guest.Call(zq6lists::kImp_MmAllocatePhysicalMemoryEx,
                                         {0, total, kLargePages | kPageReadWrite, 0, 0xFFFFFFFF, 0});
  guest.Check(containers != 0, "room for the shader containers");
  if (!containers) return;

  std::vector<uint32_t> objects;
  uint32_t at = containers;
  for (const demo::shaders::Container& c : demo::shaders::kContainers) {
    std::memcpy(base + at, c.bytes, c.size);
    const uint32_t slot = c.vertex ? zq6lists::kOvr_sub_823CBE80 : zq6lists::kOvr_sub_823CBD70;
    const uint32_t object = guest.CallGame(slot, {at});
    guest.Check(object != 0 && object == g_last_result, "a shader creation answers the game's shader object");
    if (object) {
      demo::d3d::TallyShaderCreation(c.bytes, c.size, c.vertex);
      objects.push_back(object);
      const uint32_t copy = guest.Load32(object + (c.vertex ? kVertexDataWord : kPixelDataWord));
      const uint32_t data_offset = demo::Load32(c.bytes, kContainerDataOffset);
      const uint32_t data_size = demo::Load32(c.bytes, kContainerDataSize);
      const uint32_t block = c.vertex ? kVertexHeaderBlock : kPixelHeaderBlock;
      guest.Check(copy == object + block + data_offset &&
                      std::memcmp(base + copy, c.bytes + data_offset, data_size) == 0,
                  "a shader object holds the copy of its container's data area");
    }
    at += (c.size + 15) / 16 * 16;
  }

  // The D3D scene (ZQ6_DEMO_SCENE=d3d) makes these calls on a device of the game's layout, and the
  // diagnostics that watch it count every device's calls: there this scenario only creates shaders.
  if (demo::AskedScene() != "d3d") DeviceCalls(guest);

  // The game releases its shaders and their containers.
  for (uint32_t object : objects) guest.Call(zq6lists::kImp_MmFreePhysicalMemory, {0, object});
  guest.Call(zq6lists::kImp_MmFreePhysicalMemory, {0, containers});
}
