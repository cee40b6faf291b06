#include "demo_d3d.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <initializer_list>
#include <set>
#include <string>
#include <utility>

#include "demo_shaders.h"
#include "diagnostics/d3d_device.h"
#include "gpu/pm4_writer.h"
#include "gpu/registers.h"
#include "gpu/shader_container.h"
#include "kernel/mem/arena.h"
#include "os/guest_bytes.h"
#include "zq6_lists.h"

namespace demo::d3d {
namespace {

using zq6gfx::PixelShaderObject;
using zq6gfx::ShaderContainer;
using zq6gfx::ShaderInfoBlock;
using zq6gfx::VertexShaderObject;
using zq6k::mem::BEField;
namespace pm4 = zq6gpu::pm4;
namespace reg = zq6gpu::reg;
using zq6k::mem::PhysicalAddress;
using namespace zq6lists;

constexpr uint32_t kPageReadWrite = 0x04;
constexpr uint32_t kLargePages = 0x20000000;
constexpr uint32_t kWaitUserMode = 1;

// The game's D3D device: the fields the host reads (zq6gfx::d3d::D3DDevice), and the library's own.
struct Device : zq6gfx::d3d::D3DDevice {
  static constexpr uint32_t kBytes = 0x3200;
  using CommandsFirst = BEField<uint32_t, 0x34>;  // the command buffer's first and last word
  using CommandsLast = BEField<uint32_t, 0x38>;
  using Fvf = BEField<uint32_t, 0x48>;
  using BeginCount = BEField<uint32_t, 0x4C>;  // vertices of the open BeginVertices
  using BeginPrimitive = BEField<uint32_t, 0x50>;
  using FvfDeclaration = BEField<uint32_t, 0x54>;  // the declaration SetFVF makes current
  // Stream j's vertex fetch constant is slot 95 - j of the fetch shadow.
};
static_assert(Device::kTextures + Device::kTextureCount * 4 <= Device::kBytes);

// A resource object as the game's library lays it out: the common word (bits 0-3 the type), then the
// library's own fields, then the GPU words of its kind. Buffers keep their data behind the object;
// textures in a page-aligned block of their own.
struct Resource {
  static constexpr uint32_t kHeaderBytes = 0x40;
  using Common = BEField<uint32_t, 0x00>;
  using DataBytes = BEField<uint32_t, 0x04>;
  using Width = BEField<uint32_t, 0x08>;
  using Height = BEField<uint32_t, 0x0C>;
  using Data = BEField<uint32_t, 0x10>;
  static constexpr uint32_t kBufferFetch = 0x18;   // buffers: fetch word 0 (data | 3, or the data) and the size
  static constexpr uint32_t kSurfaceInfo = 0x18;   // surfaces: 6 words
  static constexpr uint32_t kTextureFetch = 0x1C;  // textures: the 6-word texture fetch constant
};
static_assert(Resource::kTextureFetch + 24 <= Resource::kHeaderBytes);
enum ResourceType : uint32_t {
  kVertexBufferType = 1,
  kIndexBufferType = 2,
  kTextureType = 3,
  kSurfaceType = 4,
  kDeclarationType = 5,
  kTiledTextureType = 12,  // the library's tiled textures
};

// A shader object as the library makes it (zq6gfx::VertexShaderObject, PixelShaderObject): the guest address
// of its data area, and a header block, a copy of the container's header and data area (the data area is
// the copy's). The commit loads the microcode that the header block's information block names: the live
// microcode, which the game may patch.
constexpr uint32_t kMaxContainerBytes = 0x10000;

// The scene's data block: what the loading thread hands the frames, and blocks passed to calls.
struct SceneData {
  static constexpr uint32_t kBytes = 0x2000;
  using Marker = BEField<uint32_t, 0x000>;  // a block whose first word the scene sets
  using Declaration = BEField<uint32_t, 0x200>;
  using VertexBuffer = BEField<uint32_t, 0x204>;
  using IndexBuffer = BEField<uint32_t, 0x208>;
  using Texture = BEField<uint32_t, 0x20C>;
  using RenderTarget = BEField<uint32_t, 0x210>;
  using DepthStencil = BEField<uint32_t, 0x214>;
  using VertexShader = BEField<uint32_t, 0x218>;
  using PixelShader = BEField<uint32_t, 0x21C>;
  using Device = BEField<uint32_t, 0x220>;
  using ColourBuffer = BEField<uint32_t, 0x224>;  // stream 1
  using TiledTexture = BEField<uint32_t, 0x228>;
  using FrontBuffer = BEField<uint32_t, 0x22C>;   // a texture
  using ChangedPixelShader = BEField<uint32_t, 0x230>;  // from a container made at run time
  using ForgedPixelShader = BEField<uint32_t, 0x234>;   // a copy no creation returned (fault "unregistered")
  static constexpr uint32_t kTextureHeader = 0x240;  // 6 words
  static constexpr uint32_t kElements = 0x300;       // vertex elements, 12 bytes each
  static constexpr uint32_t kRects = 0x400;
  static constexpr uint32_t kUpIndices = 0x500;  // 16-bit indices of the UP draw
  static constexpr uint32_t kThread = 0x600;     // handle, id
  static constexpr uint32_t kContainers = 0x800;
};

constexpr uint32_t kMarkerWord = 0x4D41524B;
constexpr uint32_t kCommandBytes = 0x10000;
constexpr uint32_t kSwapWords = 64;
constexpr uint32_t kManyCalls = 2000;
constexpr uint32_t kOddWord = 0x00012345;
// The library draws at most this many indices with one draw packet.
constexpr uint32_t kIndicesPerPacket = 30;
constexpr uint32_t kOpSegmentJump = 0x3F;
// The shader pair the frames bind: two vertex streams and texture fetch constant 0.
constexpr std::string_view kSceneVertexShader = "demo_vs_streams";
constexpr std::string_view kScenePixelShader = "demo_ps_texture";

// ZQ6_DEMO_D3D_FAULT: one disagreement between what the library holds and what it emits, in one call
// of one middle frame.
enum class Fault { kNone, kRegister, kCount, kJump, kStale, kResolve, kPatch, kMagic, kUnregistered };
Fault g_fault = Fault::kNone;
// Set by the scene for the one call that carries the fault; the library takes it.
bool g_fault_armed = false;
uint32_t g_fault_frame = 0;

Fault FaultFromEnvironment() {
  const char* name = std::getenv("ZQ6_DEMO_D3D_FAULT");
  const std::string_view n = name ? name : "";
  if (n == "register") return Fault::kRegister;
  if (n == "count") return Fault::kCount;
  if (n == "jump") return Fault::kJump;
  if (n == "stale") return Fault::kStale;
  if (n == "resolve") return Fault::kResolve;
  if (n == "patch") return Fault::kPatch;
  if (n == "magic") return Fault::kMagic;
  if (n == "unregistered") return Fault::kUnregistered;
  return Fault::kNone;
}
// True once, for the armed call, when the fault is `f`.
bool TakeFault(Fault f) {
  if (!g_fault_armed || g_fault != f) return false;
  g_fault_armed = false;
  return true;
}

const GameAccess* g_access = nullptr;

// What the game did with shaders in the run, for the scene's closing line: creations from valid
// containers and their distinct containers (by content) per stage (0 vertex, 1 pixel), the distinct
// (vertex, pixel) object pairs that commits loaded, and the scene's commits with the changed pixel shader.
struct ShaderCounts {
  uint32_t created[2] = {};
  std::set<std::string> containers[2];
  uint32_t changed_commits = 0;
};
ShaderCounts g_shader_counts;
std::set<std::pair<uint32_t, uint32_t>> g_bound_pairs;
// r3 as the library's function last left it on this thread.
thread_local uint32_t t_result = 0;

uint8_t* At(uint8_t* base, uint32_t address) { return base + address; }

void Return(PPCContext& ctx, uint32_t value) {
  ctx.r3.u64 = value;
  t_result = value;
}

void SetArgs(PPCContext& ctx, std::initializer_list<uint32_t> args) {
  PPCRegister* registers[] = {&ctx.r3, &ctx.r4, &ctx.r5, &ctx.r6, &ctx.r7, &ctx.r8, &ctx.r9, &ctx.r10};
  size_t i = 0;
  for (uint32_t arg : args) registers[i++]->u64 = arg;
}

uint32_t Import(PPCContext& ctx, uint8_t* base, uint32_t slot, std::initializer_list<uint32_t> args) {
  SetArgs(ctx, args);
  g_access->call_import(slot, ctx, base);
  return ctx.r3.u32;
}

uint32_t Game(PPCContext& ctx, uint8_t* base, uint32_t slot, std::initializer_list<uint32_t> args) {
  SetArgs(ctx, args);
  g_access->call_override(slot, ctx, base);
  return ctx.r3.u32;
}

// Zeroed guest physical memory, `alignment` bytes aligned (0: the default); 0 when refused.
uint32_t AllocatePhysical(PPCContext& ctx, uint8_t* base, uint32_t bytes, uint32_t alignment = 0) {
  const uint32_t address = Import(ctx, base, kImp_MmAllocatePhysicalMemoryEx,
                                  {0, bytes, kLargePages | kPageReadWrite, 0, 0xFFFFFFFF, alignment});
  if (address) std::memset(At(base, address), 0, bytes);
  return address;
}


uint32_t Load(const uint8_t* base, uint32_t address) { return zq6k::mem::LoadBE<uint32_t>(base + address); }
void Store(uint8_t* base, uint32_t address, uint32_t value) { zq6k::mem::StoreBE<uint32_t>(base + address, value); }

// Appends whole packets at the device's position; Done() moves the position past them.
class Commands {
 public:
  Commands(uint8_t* base, uint32_t device)
      : base_(base),
        device_(device),
        first_(Device::CommandsFirst::Load(At(base, device))),
        writer_(At(base, first_), Device::CommandsLast::Load(At(base, device)) + 4 - first_,
                (Device::CommandPosition::Load(At(base, device)) + 4 - first_) / 4) {}
  pm4::Writer& w() { return writer_; }
  // The guest address the next word goes to.
  uint32_t next() const { return first_ + 4 * writer_.write_pointer(); }
  void Done() { Device::CommandPosition::Store(At(base_, device_), next() - 4); }

 private:
  uint8_t* base_;
  uint32_t device_;
  uint32_t first_;
  pm4::Writer writer_;
};

// A resource object of `type` with `data_bytes` of zeroed data behind it.
uint32_t NewResource(PPCContext& ctx, uint8_t* base, uint32_t type, uint32_t data_bytes, uint32_t width = 0,
                     uint32_t height = 0) {
  const uint32_t object = AllocatePhysical(ctx, base, Resource::kHeaderBytes + data_bytes);
  if (!object) return 0;
  uint8_t* r = At(base, object);
  Resource::Common::Store(r, type);
  Resource::DataBytes::Store(r, data_bytes);
  Resource::Width::Store(r, width);
  Resource::Height::Store(r, height);
  Resource::Data::Store(r, object + Resource::kHeaderBytes);
  return object;
}

uint32_t DataOf(const uint8_t* base, uint32_t object) { return object ? Resource::Data::Load(base + object) : 0; }

// Bytes of mip level `level` of a 32-bit texture (the library's textures are all 4 bytes a texel or
// smaller, so this bounds every level).
uint32_t LevelBytes(uint32_t width, uint32_t height, uint32_t level) {
  return std::max(1u, width >> level) * std::max(1u, height >> level) * 4;
}

// ---- the library's functions (the originals) -----------------------------------------------------------

// (container): a shader object; 0 for a container larger than the library takes.
void CreateShader(PPCContext& ctx, uint8_t* base, bool vertex) {
  const uint32_t container = ctx.r3.u32;
  const uint32_t header = ShaderContainer::DataOffset::Load(At(base, container));
  const uint32_t data = ShaderContainer::DataSize::Load(At(base, container));
  if (header > kMaxContainerBytes || data > kMaxContainerBytes - header) return Return(ctx, 0);
  const uint32_t block = vertex ? VertexShaderObject::kHeaderBlock : PixelShaderObject::kHeaderBlock;
  const uint32_t object = AllocatePhysical(ctx, base, block + header + data);
  if (object) {
    std::memcpy(At(base, object + block), At(base, container), header + data);
    uint8_t* o = At(base, object);
    if (vertex) {
      VertexShaderObject::DataArea::Store(o, object + block + header);
    } else {
      PixelShaderObject::DataArea::Store(o, object + block + header);
    }
  }
  Return(ctx, object);
}

// The live microcode of a shader object: its guest address and size in bytes.
struct Microcode {
  uint32_t address = 0, bytes = 0;
};
Microcode LiveMicrocode(const uint8_t* base, uint32_t object, bool vertex) {
  const uint32_t block = object + (vertex ? VertexShaderObject::kHeaderBlock : PixelShaderObject::kHeaderBlock);
  const uint32_t record = block + ShaderContainer::InfoOffset::Load(base + block);
  const uint32_t data =
      vertex ? VertexShaderObject::DataArea::Load(base + object) : PixelShaderObject::DataArea::Load(base + object);
  return {data + ShaderInfoBlock::MicrocodeOffset::Load(base + record),
          ShaderInfoBlock::MicrocodeSize::Load(base + record)};
}

// (device, shader): the shader object the next commits load.
void SetVertexShader(PPCContext& ctx, uint8_t* base) {
  Device::VertexShader::Store(At(base, ctx.r3.u32), ctx.r4.u32);
  Return(ctx, 0);
}
void SetPixelShader(PPCContext& ctx, uint8_t* base) {
  Device::PixelShader::Store(At(base, ctx.r3.u32), ctx.r4.u32);
  Return(ctx, 0);
}
void CreateVertexShader(PPCContext& ctx, uint8_t* base) { CreateShader(ctx, base, true); }
void CreatePixelShader(PPCContext& ctx, uint8_t* base) { CreateShader(ctx, base, false); }

// The draw-state commit: loads the current shaders' microcode and writes the fetch constants the
// shaders use from the device's shadow to their registers: texture constant 0, the vertex slots of
// streams 0 and 1, and register 0x4800 once more in one-register mode.
void CommitDrawState(PPCContext& ctx, uint8_t* base) {
  const uint32_t device = ctx.r3.u32;
  uint8_t* d = At(base, device);
  Commands c(base, device);
  const uint32_t vs = Device::VertexShader::Load(d), ps = Device::PixelShader::Load(d);
  if (vs) {
    const Microcode live = LiveMicrocode(base, vs, true);
    c.w().ImLoad(0, PhysicalAddress(live.address), live.bytes / 4);
  }
  if (ps) {
    const Microcode live = LiveMicrocode(base, ps, false);
    c.w().ImLoad(1, PhysicalAddress(live.address), live.bytes / 4);
  }
  if (vs || ps) g_bound_pairs.insert({vs, ps});
  const auto shadow = [&](uint32_t r) {
    return Load(base, device + Device::kFetchShadow + 4 * (r - reg::kFetchConstants));
  };
  constexpr uint32_t kStreamSlots = reg::kFetchConstants + 2 * 94;  // the vertex slots 94 and 95
  uint32_t texture[6], streams[4];
  for (uint32_t i = 0; i < 6; ++i) texture[i] = shadow(reg::kFetchConstants + i);
  for (uint32_t i = 0; i < 4; ++i) streams[i] = shadow(kStreamSlots + i);
  if (TakeFault(Fault::kRegister)) texture[2] ^= 0x00002000;
  c.w().Registers(reg::kFetchConstants, texture, 6);
  c.w().Registers(kStreamSlots, streams, 4);
  c.w().Registers(reg::kFetchConstants, {texture[0], texture[0]}, true);
  c.Done();
  Return(ctx, c.next() - 4);
}

void SetVertexDeclaration(PPCContext& ctx, uint8_t* base) {
  Device::Declaration::Store(At(base, ctx.r3.u32), ctx.r4.u32);
  Return(ctx, 0);
}
// (elements): a declaration object holding the 12-byte elements up to and with the end mark (a first
// halfword of 0x00FF), at most 32 of them.
void CreateVertexDeclaration(PPCContext& ctx, uint8_t* base) {
  const uint32_t elements = ctx.r3.u32;
  uint32_t count = 0;
  while (count < 32 && zq6k::mem::LoadBE<uint16_t>(At(base, elements + 12 * count)) != 0x00FF) ++count;
  const uint32_t bytes = 12 * std::min(count + 1, 32u);
  const uint32_t object = NewResource(ctx, base, kDeclarationType, bytes);
  if (object) std::memcpy(At(base, DataOf(base, object)), At(base, elements), bytes);
  Return(ctx, object);
}
// (device, fvf): makes the device's declaration for the FVF current (made at the first call).
void SetFvf(PPCContext& ctx, uint8_t* base) {
  const uint32_t device = ctx.r3.u32, fvf = ctx.r4.u32;
  uint8_t* d = At(base, device);
  uint32_t declaration = Device::FvfDeclaration::Load(d);
  if (!declaration) {
    declaration = NewResource(ctx, base, kDeclarationType, 12);
    Device::FvfDeclaration::Store(d, declaration);
  }
  Device::Fvf::Store(d, fvf);
  Device::Declaration::Store(d, declaration);
  Return(ctx, 0);
}
// (device, length, usage): a vertex buffer.
void CreateVertexBuffer(PPCContext& ctx, uint8_t* base) {
  const uint32_t bytes = ctx.r4.u32;
  const uint32_t object = NewResource(ctx, base, kVertexBufferType, bytes);
  if (object) {
    Store(base, object + Resource::kBufferFetch, DataOf(base, object) | 3);
    Store(base, object + Resource::kBufferFetch + 4, bytes);
  }
  Return(ctx, object);
}
// (device, length, format): an index buffer.
void CreateIndexBuffer(PPCContext& ctx, uint8_t* base) {
  const uint32_t bytes = ctx.r4.u32;
  const uint32_t object = NewResource(ctx, base, kIndexBufferType, bytes);
  if (object) {
    Store(base, object + Resource::kBufferFetch, DataOf(base, object));
    Store(base, object + Resource::kBufferFetch + 4, bytes);
  }
  Return(ctx, object);
}
// (device, stream, buffer, offset, stride): the stream on the device and its vertex fetch slot.
void SetStreamSource(PPCContext& ctx, uint8_t* base) {
  const uint32_t device = ctx.r3.u32, stream = ctx.r4.u32 & 15, buffer = ctx.r5.u32, offset = ctx.r6.u32;
  uint8_t* d = At(base, device);
  zq6k::mem::StoreBE<uint32_t>(d + Device::kStreamBuffers + 4 * stream, buffer);
  d[Device::kStreamStrides + stream] = static_cast<uint8_t>(ctx.r7.u32 >> 2);
  const uint32_t slot = device + Device::kFetchShadow + 8 * (95 - stream);
  if (buffer) {
    Store(base, slot, PhysicalAddress(DataOf(base, buffer) + offset) | 3);
    Store(base, slot + 4, Resource::DataBytes::Load(At(base, buffer)) - offset);
  } else {
    Store(base, slot, 0);
    Store(base, slot + 4, 0);
  }
  Return(ctx, 0);
}
void SetIndices(PPCContext& ctx, uint8_t* base) {
  Device::IndexBuffer::Store(At(base, ctx.r3.u32), ctx.r4.u32);
  Return(ctx, 0);
}
// (device, width, height, levels, usage, format): the format code in bits 0-5, 0x80 for a tiled texture.
// The data (every level) in a page-aligned block; the fetch constant in the object.
void CreateTexture(PPCContext& ctx, uint8_t* base) {
  const uint32_t width = ctx.r4.u32, height = ctx.r5.u32, format = ctx.r8.u32;
  const bool tiled = format & 0x80;
  const uint32_t level0 = LevelBytes(width, height, 0);
  const uint32_t data = AllocatePhysical(ctx, base, 2 * level0, 0x1000);
  const uint32_t object = data ? NewResource(ctx, base, tiled ? kTiledTextureType : kTextureType, 0, width, height) : 0;
  if (object) {
    Resource::Data::Store(At(base, object), data);
    Resource::DataBytes::Store(At(base, object), 2 * level0);
    const uint32_t fetch[6] = {2 | ((width / 32) << 22) | (tiled ? 0x80000000u : 0), data | (format & 0x3F),
                               (width - 1) | ((height - 1) << 13), 0, 0, data + level0};
    for (uint32_t i = 0; i < 6; ++i) Store(base, object + Resource::kTextureFetch + 4 * i, fetch[i]);
  }
  Return(ctx, object);
}
// (width, height, format, header): fills a texture's fetch constant without memory behind it.
void CreateTextureHeader(PPCContext& ctx, uint8_t* base) {
  const uint32_t width = ctx.r3.u32, height = ctx.r4.u32, format = ctx.r5.u32, header = ctx.r6.u32;
  const uint32_t words[6] = {2, format & 0x3F, ((height - 1) << 13) | (width - 1), 0, 0, 0};
  for (uint32_t i = 0; i < 6; ++i) Store(base, header + 4 * i, words[i]);
  Return(ctx, header);
}
// (device, width, height, format)
void CreateSurface(PPCContext& ctx, uint8_t* base) {
  const uint32_t width = ctx.r4.u32, height = ctx.r5.u32, format = ctx.r6.u32;
  const uint32_t object = NewResource(ctx, base, kSurfaceType, width * height * 4, width, height);
  if (object) {
    const uint32_t info[6] = {width, height, format, PhysicalAddress(DataOf(base, object)), 0, 0};
    for (uint32_t i = 0; i < 6; ++i) Store(base, object + Resource::kSurfaceInfo + 4 * i, info[i]);
  }
  Return(ctx, object);
}
// (device, sampler, texture): the texture on the device and its fetch constant, with physical
// addresses, in the shadow.
void SetTexture(PPCContext& ctx, uint8_t* base) {
  const uint32_t device = ctx.r3.u32, sampler = ctx.r4.u32 % 26, texture = ctx.r5.u32;
  Store(base, device + Device::kTextures + 4 * sampler, texture);
  if (texture) {
    const bool stale = TakeFault(Fault::kStale);
    for (uint32_t i = 0; i < 6; ++i) {
      uint32_t word = Load(base, texture + Resource::kTextureFetch + 4 * i);
      if (i == 1 || i == 5) word = PhysicalAddress(word);
      if (stale && i == 2) continue;  // the size word the texture bound before left
      Store(base, device + Device::kFetchShadow + 24 * sampler + 4 * i, word);
    }
  }
  Return(ctx, 0);
}
// Sampler states (device, sampler, value): filter bits of fetch word 3 and address bits of word 4.
template <uint32_t kWord, uint32_t kShift>
void SetSamplerState(PPCContext& ctx, uint8_t* base) {
  uint8_t* word = At(base, ctx.r3.u32) + Device::kFetchShadow + 24 * (ctx.r4.u32 % 32) + 4 * kWord;
  const uint32_t old = zq6k::mem::LoadBE<uint32_t>(word);
  zq6k::mem::StoreBE<uint32_t>(word, (old & ~(3u << kShift)) | ((ctx.r5.u32 & 3) << kShift));
  Return(ctx, 0);
}
// (device, index, surface)
void SetRenderTarget(PPCContext& ctx, uint8_t* base) {
  zq6k::mem::StoreBE<uint32_t>(At(base, ctx.r3.u32) + Device::kRenderTargets + 4 * (ctx.r4.u32 & 3), ctx.r5.u32);
  Return(ctx, 0);
}
void SetDepthStencilSurface(PPCContext& ctx, uint8_t* base) {
  Device::DepthStencil::Store(At(base, ctx.r3.u32), ctx.r4.u32);
  Return(ctx, 0);
}
// (device, count, rects, flags, color, z): the clear values to their registers and the clear event.
void Clear(PPCContext& ctx, uint8_t* base) {
  const uint32_t device = ctx.r3.u32, color = ctx.r7.u32, z = ctx.r8.u32;
  Commands c(base, device);
  static_assert(reg::kColorClear == reg::kDepthClear + 1);
  c.w().Registers(reg::kDepthClear, {z, color});
  c.w().EventWrite(0x16);
  c.Done();
  Return(ctx, 0);
}
// (device, flags, rect, destination texture, point, level): the copy control and destination (the
// level's address) to registers 0x2318 and 0x2319, then the copy event.
void Resolve(PPCContext& ctx, uint8_t* base) {
  const uint32_t device = ctx.r3.u32, texture = ctx.r6.u32, level = ctx.r8.u32;
  uint32_t destination = 0;
  if (texture) {
    uint32_t address = DataOf(base, texture);
    const uint32_t width = Resource::Width::Load(At(base, texture)), height = Resource::Height::Load(At(base, texture));
    for (uint32_t l = 0; l < level; ++l) address += LevelBytes(width, height, l);
    destination = PhysicalAddress(address);
    if (TakeFault(Fault::kResolve)) destination += 0x1000;
  }
  Commands c(base, device);
  c.w().Registers(reg::kCopyControl, {0x00400100, destination});
  c.w().EventWrite(0x18);
  c.Done();
  Return(ctx, 0);
}
void CommitThroughTable(PPCContext& ctx, uint8_t* base, uint32_t device) {
  Game(ctx, base, kOvr_sub_823D4CC8, {device});
}
// (device, primitive, start, count)
void DrawVertices(PPCContext& ctx, uint8_t* base) {
  const uint32_t device = ctx.r3.u32, primitive = ctx.r4.u32, count = ctx.r6.u32;
  CommitThroughTable(ctx, base, device);
  Commands c(base, device);
  c.w().Packet3(pm4::op::kDrawIndx, {0, pm4::DrawInitiator(primitive, pm4::IndexSource::kAuto, count)});
  // The segment jump a full command buffer would take (here into the buffer's own start).
  if (TakeFault(Fault::kJump)) c.w().Packet3(kOpSegmentJump, {PhysicalAddress(Device::CommandsFirst::Load(At(base, device))), 0});
  c.Done();
  Return(ctx, 0);
}
// (device, primitive, base vertex, start index, count): draw packets of at most kIndicesPerPacket
// 16-bit indices each.
void DrawIndexedVertices(PPCContext& ctx, uint8_t* base) {
  const uint32_t device = ctx.r3.u32, primitive = ctx.r4.u32, start = ctx.r6.u32, count = ctx.r7.u32;
  CommitThroughTable(ctx, base, device);
  const uint32_t indices = DataOf(base, Device::IndexBuffer::Load(At(base, device)));
  const bool wrong_count = TakeFault(Fault::kCount);
  Commands c(base, device);
  for (uint32_t done = 0; done < count;) {
    const uint32_t n = std::min(count - done, kIndicesPerPacket);
    const uint32_t initiator = pm4::DrawInitiator(primitive, pm4::IndexSource::kIndexBuffer, wrong_count ? n - 1 : n);
    c.w().Packet3(pm4::op::kDrawIndx, {0, initiator, PhysicalAddress(indices + 2 * (start + done)), n});
    done += n;
  }
  c.Done();
  Return(ctx, 0);
}
// (device, primitive, count, indices, vertices, stride): the indices inline in the draw packet.
void DrawIndexedVerticesUP(PPCContext& ctx, uint8_t* base) {
  const uint32_t device = ctx.r3.u32, primitive = ctx.r4.u32, count = ctx.r5.u32, indices = ctx.r6.u32;
  CommitThroughTable(ctx, base, device);
  Commands c(base, device);
  const uint32_t index_words = (count + 1) / 2;
  c.w().Word(pm4::Type3(pm4::op::kDrawIndx, 2 + index_words));
  c.w().Word(0).Word(pm4::DrawInitiator(primitive, pm4::IndexSource::kInline, count));
  for (uint32_t i = 0; i < index_words; ++i) c.w().Word(zq6k::mem::LoadBE<uint32_t>(At(base, indices + 4 * i)));
  c.Done();
  Return(ctx, 0);
}
// (device, primitive, count, stride): the draw packet, then room for the vertices in a NOP packet;
// answers the room's guest address.
void BeginVertices(PPCContext& ctx, uint8_t* base) {
  const uint32_t device = ctx.r3.u32, primitive = ctx.r4.u32, count = ctx.r5.u32, stride = ctx.r6.u32;
  CommitThroughTable(ctx, base, device);
  uint8_t* d = At(base, device);
  Device::BeginCount::Store(d, count);
  Device::BeginPrimitive::Store(d, primitive);
  Commands c(base, device);
  c.w().Packet3(pm4::op::kDrawIndx, {0, pm4::DrawInitiator(primitive, pm4::IndexSource::kAuto, count)});
  const uint32_t room = c.next() + 4;
  c.w().Nop((count * stride + 3) / 4);
  c.Done();
  Return(ctx, room);
}
// (device): closes the vertices with a flush event.
void EndVertices(PPCContext& ctx, uint8_t* base) {
  const uint32_t device = ctx.r3.u32;
  Device::BeginCount::Store(At(base, device), 0);
  Commands c(base, device);
  c.w().EventWrite(0x07);
  c.Done();
  Return(ctx, 0);
}
// (buffer, offset, bytes, flags): the guest address of the data at the offset.
void LockBuffer(PPCContext& ctx, uint8_t* base) { Return(ctx, DataOf(base, ctx.r3.u32) + ctx.r4.u32); }
// (texture, level): the guest address of the level's data.
void TextureLevelAddress(PPCContext& ctx, uint8_t* base) {
  const uint32_t texture = ctx.r3.u32, level = ctx.r4.u32;
  const uint32_t width = Resource::Width::Load(At(base, texture)), height = Resource::Height::Load(At(base, texture));
  uint32_t address = DataOf(base, texture);
  for (uint32_t l = 0; l < level; ++l) address += LevelBytes(width, height, l);
  Return(ctx, address);
}
// (device, front buffer texture): reserves the swap packet's room, hands it and the front buffer's
// fetch constant to VdSwap, then moves the position past it.
void Swap(PPCContext& ctx, uint8_t* base) {
  const uint32_t device = ctx.r3.u32, front = ctx.r4.u32;
  Commands c(base, device);
  const uint32_t room = c.next();
  c.w().Nop(kSwapWords - 1);  // what VdSwap replaces with the swap packet, the same size
  Import(ctx, base, kImp_VdSwap, {room, front ? front + Resource::kTextureFetch : 0, kSwapWords, 0, 0, 0});
  c.Done();
  Return(ctx, 0);
}

// Probed functions without a hook: each reads its argument registers and answers from them.
void MixSixWords(PPCContext& ctx, uint8_t*) {
  Return(ctx, ctx.r3.u32 ^ ctx.r4.u32 ^ ctx.r5.u32 ^ ctx.r6.u32 ^ ctx.r7.u32 ^ ctx.r8.u32);
}
void Step(PPCContext& ctx, uint8_t*) { Return(ctx, ctx.r3.u32 * 3 + 1); }
void SumThree(PPCContext& ctx, uint8_t*) { Return(ctx, ctx.r3.u32 + ctx.r4.u32 + ctx.r5.u32); }

struct LibraryFunction {
  uint32_t slot;
  PPCFunc* body;
};
constexpr LibraryFunction kLibrary[] = {
    {kOvr_sub_823CBE80, CreateVertexShader},
    {kOvr_sub_823CBD70, CreatePixelShader},
    {kOvr_sub_823CA718, SetVertexShader},
    {kOvr_sub_823CA800, SetPixelShader},
    {kOvr_sub_823D4CC8, CommitDrawState},
    {kOvr_sub_823CA620, SetVertexDeclaration},
    {kOvr_sub_823CBF70, SetFvf},
    {kOvr_sub_823CA638, CreateVertexDeclaration},
    {kOvr_sub_823C3C68, CreateVertexBuffer},
    {kOvr_sub_823C3D90, CreateIndexBuffer},
    {kOvr_sub_823BFE20, SetStreamSource},
    {kOvr_sub_823BFFC8, SetIndices},
    {kOvr_sub_823BD238, CreateTexture},
    {kOvr_sub_823BCBD8, CreateTextureHeader},
    {kOvr_sub_823BD358, CreateSurface},
    {kOvr_sub_823BD580, SetTexture},
    {kOvr_sub_823BF2F0, SetSamplerState<3, 0>},
    {kOvr_sub_823BF3E0, SetSamplerState<4, 10>},
    {kOvr_sub_823C0718, SetRenderTarget},
    {kOvr_sub_823C0A80, SetDepthStencilSurface},
    {kOvr_sub_823C2770, Resolve},
    {kOvr_sub_823C1EA8, Clear},
    {kOvr_sub_823CF950, Swap},
    {kOvr_sub_823C7A08, DrawVertices},
    {kOvr_sub_823C7DF0, DrawIndexedVertices},
    {kOvr_sub_823C74D8, DrawIndexedVerticesUP},
    {kOvr_sub_823C6FB8, BeginVertices},
    {kOvr_sub_823C7458, EndVertices},
    {kOvr_sub_823C3D30, LockBuffer},
    {kOvr_sub_823C3E40, LockBuffer},
    {kOvr_sub_823BCA80, TextureLevelAddress},
    {kOvr_sub_823B0010, MixSixWords},
    {kOvr_sub_823B0058, Step},
    {kOvr_sub_82539D48, SumThree},
};

// ---- the scene ---------------------------------------------------------------------------------------------

// Calls of the game's functions through the override table, checking that r3 comes back as the
// library's function left it.
class Scene {
 public:
  Scene(PPCContext& ctx, uint8_t* base) : ctx_(ctx), base_(base) {}

  uint32_t Call(uint32_t slot, std::initializer_list<uint32_t> args, const char* what) {
    t_result = ~0u;
    const uint32_t r3 = Game(ctx_, base_, slot, args);
    g_access->check(r3 == t_result, what);
    return r3;
  }
  uint32_t Load(uint32_t address) const { return zq6k::mem::LoadBE<uint32_t>(At(base_, address)); }
  // A field of the guest record at `record`.
  template <typename Field>
  uint32_t Get(uint32_t record) const {
    return Field::Load(At(base_, record));
  }
  // Keeps a made object in the record's field; checks that it was made.
  template <typename Field>
  uint32_t Keep(uint32_t record, uint32_t object, const char* what) {
    g_access->check(object != 0, what);
    Field::Store(At(base_, record), object);
    return object;
  }
  void Store(uint32_t address, uint32_t value) { zq6k::mem::StoreBE<uint32_t>(At(base_, address), value); }
  PPCContext& ctx() { return ctx_; }
  uint8_t* base() { return base_; }

 private:
  PPCContext& ctx_;
  uint8_t* base_;
};

void LogLine(const char* format, uint32_t a, uint32_t b, uint32_t c = 0) {
  char line[128];
  std::snprintf(line, sizeof line, format, a, b, c);
  g_access->log(line);
}

// A copy of a demo container at `*at` in the scene's container area (which it moves past the copy); 0
// when the area is full.
uint32_t PlaceContainer(Scene& s, uint32_t data, uint32_t* at, const demo::shaders::Container& c) {
  if (*at + c.size > data + SceneData::kBytes) return 0;
  const uint32_t placed = *at;
  std::memcpy(At(s.base(), placed), c.bytes, c.size);
  *at += (c.size + 15) / 16 * 16;
  return placed;
}

uint32_t CreateShaderObject(Scene& s, uint32_t container, bool vertex) {
  return vertex ? s.Call(kOvr_sub_823CBE80, {container}, "the vertex shader creation answers as the game's function")
                : s.Call(kOvr_sub_823CBD70, {container}, "the pixel shader creation answers as the game's function");
}

// The shaders the frames bind, from the game's containers: the scene's pair, and a pixel shader from a
// container made here from the pair's with one word of its data area changed (so the pack lacks it).
// Fault "magic": one more creation, from a copy of the vertex container with a bad magic. Fault
// "unregistered": a pixel shader object that no creation returned, copied from a made one.
void LoadShaders(Scene& s, uint32_t data) {
  uint32_t at = data + SceneData::kContainers;
  for (const demo::shaders::Container& c : demo::shaders::kContainers) {
    const std::string_view name = c.name;
    if (name != kSceneVertexShader && name != kScenePixelShader) continue;
    const uint32_t container = PlaceContainer(s, data, &at, c);
    const uint32_t object = container ? CreateShaderObject(s, container, c.vertex) : 0;
    if (c.vertex) {
      s.Keep<SceneData::VertexShader>(data, object, "a shader is made");
    } else {
      s.Keep<SceneData::PixelShader>(data, object, "a shader is made");
    }
    if (object) TallyShaderCreation(c.bytes, c.size, c.vertex);
    if (!object || c.vertex) {
      if (object && g_fault == Fault::kMagic) {
        const uint32_t bad = PlaceContainer(s, data, &at, c);
        if (bad) s.Store(bad, s.Load(bad) ^ 0x01000000);  // 0x112A1101
        CreateShaderObject(s, bad, true);
      }
      continue;
    }
    const uint32_t changed = PlaceContainer(s, data, &at, c);
    if (changed) {
      const uint32_t data_area = changed + ShaderContainer::DataOffset::Load(At(s.base(), changed));
      s.Store(data_area, s.Load(data_area) ^ 0x5A5A5A5A);
      if (s.Keep<SceneData::ChangedPixelShader>(data, CreateShaderObject(s, changed, false), "a shader is made")) {
        TallyShaderCreation(At(s.base(), changed), c.size, false);
      }
    }
    if (g_fault == Fault::kUnregistered) {
      const uint32_t bytes = PixelShaderObject::kHeaderBlock + c.size;
      const uint32_t forged = AllocatePhysical(s.ctx(), s.base(), bytes);
      if (forged) {
        std::memcpy(At(s.base(), forged), At(s.base(), object), bytes);
        PixelShaderObject::DataArea::Store(
            At(s.base(), forged), forged + PixelShaderObject::kHeaderBlock + ShaderContainer::DataOffset::Load(c.bytes));
      }
      s.Keep<SceneData::ForgedPixelShader>(data, forged, "room for a forged shader object");
    }
  }
  g_access->check(s.Get<SceneData::VertexShader>(data) && s.Get<SceneData::PixelShader>(data),
                  "the scene's shader pair is made");
}

// Resource creation and locks, on the loading thread: everything the frames use.
void Load(Scene& s, uint32_t data) {
  const uint32_t device = s.Get<SceneData::Device>(data);
  // Position (float3, stream 0) and colour (D3DCOLOR, stream 1), then the end mark: 12-byte elements of
  // stream and offset halfwords, the type word, and method, usage and usage index bytes.
  const uint32_t elements[] = {0x00000000, 0x002A23B9, 0x00000000, 0x00010000, 0x00182186,
                               0x000A0000, 0x00FF0000, 0xFFFFFFFF, 0x00000000};
  for (uint32_t i = 0; i < std::size(elements); ++i) s.Store(data + SceneData::kElements + 4 * i, elements[i]);
  s.Keep<SceneData::Declaration>(
      data,
      s.Call(kOvr_sub_823CA638, {data + SceneData::kElements}, "CreateVertexDeclaration answers as the game's function"),
      "a vertex declaration is made");

  const uint32_t vb = s.Keep<SceneData::VertexBuffer>(
      data, s.Call(kOvr_sub_823C3C68, {device, 36 * 16, 0}, "CreateVertexBuffer answers as the game's function"),
      "a vertex buffer is made");
  const uint32_t vertices =
      s.Call(kOvr_sub_823C3D30, {vb, 0, 36 * 16, 0}, "LockVertexBuffer answers as the game's function");
  g_access->check(vb && vertices == DataOf(s.base(), vb), "a locked vertex buffer answers its data");
  if (vb) {
    for (uint32_t i = 0; i < 36 * 4; ++i) s.Store(vertices + 4 * i, 0x3F800000u ^ i);
  }
  s.Keep<SceneData::ColourBuffer>(
      data, s.Call(kOvr_sub_823C3C68, {device, 36 * 4, 0}, "CreateVertexBuffer answers as the game's function"),
      "a colour buffer is made");
  const uint32_t ib = s.Keep<SceneData::IndexBuffer>(
      data, s.Call(kOvr_sub_823C3D90, {device, 36 * 2, 0}, "CreateIndexBuffer answers as the game's function"),
      "an index buffer is made");
  const uint32_t indices =
      s.Call(kOvr_sub_823C3E40, {ib, 0, 36 * 2, 0}, "LockIndexBuffer answers as the game's function");
  g_access->check(ib && indices == DataOf(s.base(), ib), "a locked index buffer answers its data");
  if (ib) {
    for (uint32_t i = 0; i < 36; ++i)
      zq6k::mem::StoreBE<uint16_t>(At(s.base(), indices + 2 * i), static_cast<uint16_t>(i));
  }

  // Textures of two types, formats and sizes (one tiled), and the front buffer.
  const uint32_t texture = s.Keep<SceneData::Texture>(
      data, s.Call(kOvr_sub_823BD238, {device, 64, 64, 1, 0, 0x06}, "CreateTexture answers as the game's function"),
      "a texture is made");
  s.Keep<SceneData::TiledTexture>(
      data, s.Call(kOvr_sub_823BD238, {device, 128, 64, 1, 0, 0x80 | 18}, "CreateTexture answers as the game's function"),
      "a tiled texture is made");
  s.Keep<SceneData::FrontBuffer>(
      data, s.Call(kOvr_sub_823BD238, {device, 1280, 720, 1, 0, 0x06}, "CreateTexture answers as the game's function"),
      "a front buffer is made");
  const uint32_t level0 = s.Call(kOvr_sub_823BCA80, {texture, 0}, "TextureLevelAddress answers as the game's function");
  g_access->check(texture && level0 == DataOf(s.base(), texture), "level 0 of a texture is its data");
  const uint32_t header = data + SceneData::kTextureHeader;
  g_access->check(s.Call(kOvr_sub_823BCBD8, {1280, 720, 0x06, header},
                         "CreateTextureHeader answers as the game's function") == header &&
                      s.Load(header + 8) == ((719u << 13) | 1279u),
                  "a texture header holds its size");
  s.Keep<SceneData::RenderTarget>(
      data, s.Call(kOvr_sub_823BD358, {device, 1280, 720, 0x06}, "CreateSurface answers as the game's function"),
      "a render target is made");
  s.Keep<SceneData::DepthStencil>(
      data, s.Call(kOvr_sub_823BD358, {device, 1280, 720, 0x2D}, "CreateSurface answers as the game's function"),
      "a depth surface is made");

  LoadShaders(s, data);
}

// One frame. The frame `fault_frame` arms the fault switch for its one call.
void Frame(Scene& s, uint32_t data, uint32_t frame, uint32_t fault_frame) {
  const uint32_t device = s.Get<SceneData::Device>(data);
  const uint32_t marker = data;
  const uint32_t texture = s.Get<SceneData::Texture>(data), tiled = s.Get<SceneData::TiledTexture>(data);
  const uint32_t render_target = s.Get<SceneData::RenderTarget>(data);
  const bool faulty = frame == fault_frame;
  // The command buffer starts again at each frame: nothing executes these words.
  Device::CommandPosition::Store(At(s.base(), device), Device::CommandsFirst::Load(At(s.base(), device)) - 4);

  if (frame == 0) {
    bool steps = true;
    for (uint32_t i = 0; i < kManyCalls; ++i) {
      t_result = ~0u;
      steps = Game(s.ctx(), s.base(), kOvr_sub_823B0058, {2 * i + 1, i, 0, 0, 0, 0}) == (2 * i + 1) * 3 + 1 &&
              s.ctx().r3.u32 == t_result && steps;
    }
    g_access->check(steps, "a probed function called 2000 times answers as the game's function each time");
  }
  const uint32_t mixed = s.Call(kOvr_sub_823B0010, {marker, device, 0x0000FFFC, 0xFFFF0000, kOddWord, frame},
                                "sub_823B0010 answers as the game's function");
  g_access->check(mixed == (marker ^ device ^ 0x0000FFFC ^ 0xFFFF0000 ^ kOddWord ^ frame),
                  "sub_823B0010 reads its six words");

  s.Call(kOvr_sub_823C0718, {device, 0, render_target}, "SetRenderTarget answers as the game's function");
  s.Call(kOvr_sub_823C0A80, {device, s.Get<SceneData::DepthStencil>(data)},
         "SetDepthStencilSurface answers as the game's function");
  s.Call(kOvr_sub_823C1EA8, {device, 0, 0, 0x7, 0xFF203040, 0x3F800000}, "Clear answers as the game's function");
  if (frame % 2 == 0) {
    s.Call(kOvr_sub_823CA620, {device, s.Get<SceneData::Declaration>(data)},
           "SetVertexDeclaration answers as the game's function");
  } else {
    s.Call(kOvr_sub_823CBF70, {device, 0x00000042}, "SetFVF answers as the game's function");
  }
  s.Call(kOvr_sub_823BFE20, {device, 0, s.Get<SceneData::VertexBuffer>(data), 0, 16},
         "SetStreamSource answers as the game's function");
  s.Call(kOvr_sub_823BFE20, {device, 1, s.Get<SceneData::ColourBuffer>(data), 0, 4},
         "SetStreamSource answers as the game's function");
  s.Call(kOvr_sub_823BFFC8, {device, s.Get<SceneData::IndexBuffer>(data)}, "SetIndices answers as the game's function");
  s.Call(kOvr_sub_823BD580, {device, 0, texture}, "SetTexture answers as the game's function");
  s.Call(kOvr_sub_823BF2F0, {device, 0, 2}, "a sampler state answers as the game's function");
  s.Call(kOvr_sub_823BF3E0, {device, 0, 1}, "a sampler state answers as the game's function");
  // Fault "patch": one word of the bound vertex shader's live microcode changes, from this frame on.
  if (faulty && g_fault == Fault::kPatch) {
    const Microcode live = LiveMicrocode(s.base(), s.Get<SceneData::VertexShader>(data), true);
    if (live.bytes >= 4) s.Store(live.address + live.bytes - 4, s.Load(live.address + live.bytes - 4) ^ 0x00000100);
  }
  s.Call(kOvr_sub_823CA718, {device, s.Get<SceneData::VertexShader>(data)}, "SetVertexShader answers as the game's function");
  s.Call(kOvr_sub_823CA800, {device, s.Get<SceneData::PixelShader>(data)}, "SetPixelShader answers as the game's function");

  // 36 indices: two draw packets. Then 12 from index 6: one.
  s.Call(kOvr_sub_823C7DF0, {device, 4, 0, 0, 36}, "DrawIndexedVertices answers as the game's function");
  g_fault_armed = faulty && g_fault == Fault::kCount;
  s.Call(kOvr_sub_823C7DF0, {device, 4, 0, 6, 12}, "DrawIndexedVertices answers as the game's function");
  g_fault_armed = faulty && g_fault == Fault::kStale;
  s.Call(kOvr_sub_823BD580, {device, 0, tiled}, "SetTexture answers as the game's function");
  g_fault_armed = faulty && (g_fault == Fault::kRegister || g_fault == Fault::kJump);
  s.Call(kOvr_sub_823C7A08, {device, 4, 0, 3 + frame}, "DrawVertices answers as the game's function");
  g_fault_armed = false;
  s.Call(kOvr_sub_823BD580, {device, 0, texture}, "SetTexture answers as the game's function");
  for (uint32_t i = 0; i < 3; ++i)
    zq6k::mem::StoreBE<uint16_t>(At(s.base(), data + SceneData::kUpIndices + 2 * i), static_cast<uint16_t>(i));
  s.Call(kOvr_sub_823C74D8,
         {device, 4, 3, data + SceneData::kUpIndices, DataOf(s.base(), s.Get<SceneData::VertexBuffer>(data)), 16},
         "DrawIndexedVerticesUP answers as the game's function");
  const uint32_t room = s.Call(kOvr_sub_823C6FB8, {device, 5, 4, 16}, "BeginVertices answers as the game's function");
  const uint32_t first = Device::CommandsFirst::Load(At(s.base(), device));
  const uint32_t last = Device::CommandsLast::Load(At(s.base(), device));
  g_access->check(room >= first && room + 64 <= last + 4, "BeginVertices answers room in the command buffer");
  if (room >= first && room + 64 <= last + 4) {
    for (uint32_t i = 0; i < 16; ++i) s.Store(room + 4 * i, 0x3F000000u | i);
  }
  s.Call(kOvr_sub_823C7458, {device}, "EndVertices answers as the game's function");

  // A pass with only the depth-stencil surface, and the pixel shader of the changed container (fault
  // "unregistered": the forged object).
  const bool forged = faulty && g_fault == Fault::kUnregistered;
  s.Call(kOvr_sub_823CA800,
         {device, forged ? s.Get<SceneData::ForgedPixelShader>(data) : s.Get<SceneData::ChangedPixelShader>(data)},
         "SetPixelShader answers as the game's function");
  if (!forged) ++g_shader_counts.changed_commits;
  s.Call(kOvr_sub_823C0718, {device, 0, 0}, "SetRenderTarget answers as the game's function");
  s.Call(kOvr_sub_823C7A08, {device, 4, 0, 3}, "DrawVertices answers as the game's function");
  s.Call(kOvr_sub_823C0718, {device, 0, render_target}, "SetRenderTarget answers as the game's function");
  s.Call(kOvr_sub_823CA800, {device, s.Get<SceneData::PixelShader>(data)}, "SetPixelShader answers as the game's function");

  // The image into the texture, and into its mip level 1.
  const uint32_t rect = data + SceneData::kRects;
  for (uint32_t i = 0; i < 4; ++i) s.Store(rect + 4 * i, i < 2 ? 0 : 64);
  g_fault_armed = faulty && g_fault == Fault::kResolve;
  s.Call(kOvr_sub_823C2770, {device, 0, rect, texture, 0, 0}, "Resolve answers as the game's function");
  g_fault_armed = false;
  s.Call(kOvr_sub_823C2770, {device, 0x10, rect, texture, 0, 1}, "Resolve answers as the game's function");
  const uint32_t sum =
      s.Call(kOvr_sub_82539D48, {device, frame, 7, 0, 0, 0}, "sub_82539D48 answers as the game's function");
  g_access->check(sum == device + frame + 7, "sub_82539D48 reads its words");
}

void Present(Scene& s, uint32_t data) {
  s.Call(kOvr_sub_823CF950, {s.Get<SceneData::Device>(data), s.Get<SceneData::FrontBuffer>(data)},
         "Swap answers as the game's function");
}

void ReportOriginalCalls() {
  auto report = [](uint32_t slot, uint32_t address) {
    if (const uint32_t calls = g_access->original_calls(slot)) LogLine("demo: calls %08X %u", address, calls);
  };
#define ZQ6_DEMO_PROBED(slot, name, address, kind) \
  if (std::string_view(#kind) == "probe" || std::string_view(#kind) == "d3d") report(slot, address);
  ZQ6_OVERRIDE_LIST(ZQ6_DEMO_PROBED)
#undef ZQ6_DEMO_PROBED
}

}  // namespace

void TallyShaderCreation(const uint8_t* container, size_t size, bool vertex) {
  ++g_shader_counts.created[vertex ? 0 : 1];
  g_shader_counts.containers[vertex ? 0 : 1].emplace(reinterpret_cast<const char*>(container), size);
}

PPCFunc* LibraryOriginal(uint32_t slot) {
  for (const LibraryFunction& f : kLibrary) {
    if (f.slot == slot) return f.body;
  }
  return nullptr;
}

void LoaderThread(PPCContext& ctx, uint8_t* base) {
  Scene scene(ctx, base);
  Load(scene, ctx.r3.u32);
  ctx.r3.u64 = 0;
}

bool SceneRun::Begin() {
  g_access = &access_;
  PPCContext& ctx = ctx_;
  uint8_t* base = access_.base;
  const uint32_t device = AllocatePhysical(ctx, base, Device::kBytes);
  const uint32_t commands = AllocatePhysical(ctx, base, kCommandBytes);
  const uint32_t data = AllocatePhysical(ctx, base, SceneData::kBytes);
  access_.check(device && commands && data, "d3d: room for the device, its commands and the scene");
  if (!device || !commands || !data) return false;
  Scene s(ctx, base);
  Device::CommandsFirst::Store(At(base, device), commands);
  Device::CommandsLast::Store(At(base, device), commands + kCommandBytes - 4);
  Device::CommandPosition::Store(At(base, device), commands - 4);
  SceneData::Marker::Store(At(base, data), kMarkerWord);
  SceneData::Device::Store(At(base, data), device);
  LogLine("demo: d3d device %08X commands %08X..%08X", device, commands, commands + kCommandBytes - 4);
  LogLine("demo: d3d marker %08X word %08X", data, kMarkerWord);

  // A fault goes into one call of the middle frame (or, "magic", into a creation of the loading thread).
  g_fault = FaultFromEnvironment();
  g_fault_frame = access_.frames / 2;
  // The loading thread; the frames follow once it is done.
  const uint32_t thread = data + SceneData::kThread;
  const uint32_t status =
      Import(ctx, base, kImp_ExCreateThread, {thread, 0, thread + 4, 0, kLoaderThreadAddress, data, 0});
  access_.check(status == 0, "d3d: the loading thread starts");
  if (status != 0) return false;
  const uint32_t handle = s.Load(thread);
  access_.check(Import(ctx, base, kImp_NtWaitForSingleObjectEx, {handle, kWaitUserMode, 0, 0}) == 0,
                "d3d: the loading thread's end is waited for");
  Import(ctx, base, kImp_NtClose, {handle});
  data_ = data;
  return true;
}

void SceneRun::Draw(uint32_t frame) {
  Scene s(ctx_, access_.base);
  Frame(s, data_, frame, g_fault_frame);
}

void SceneRun::Present() {
  Scene s(ctx_, access_.base);
  d3d::Present(s, data_);
}

void SceneRun::End() {
  ReportOriginalCalls();
  const ShaderCounts& n = g_shader_counts;
  char line[200];
  std::snprintf(line, sizeof line,
                "demo: d3d shaders: commits %u (%u with the changed pixel shader), created vs %u ps %u, containers vs "
                "%u ps %u, pairs %zu",
                access_.original_calls(kOvr_sub_823D4CC8), n.changed_commits, n.created[0], n.created[1],
                static_cast<uint32_t>(n.containers[0].size()), static_cast<uint32_t>(n.containers[1].size()),
                g_bound_pairs.size());
  access_.log(line);
}

}  // namespace demo::d3d
