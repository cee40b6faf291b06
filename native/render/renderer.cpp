// The renderer's frame life cycle: the lazy Vulkan start, the three frame slots, opening and submitting a
// frame, and what a swap presents.
#include "render/renderer.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "gpu/fetch_scan.h"
#include "gpu/registers.h"
#include "kernel/mem/arena.h"
#include "os/guest_bytes.h"
#include "os/switches.h"
#include "os/zq6os.h"
#include "render/renderer_impl.h"

namespace zq6render {

namespace {


// Steady-clock nanoseconds: monotonic, so differences between two calls time intervals even if the
// wall clock changes.
uint64_t NowNs() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

}  // namespace

// Reports only scopes longer than 4 ms, with the label and the value given at construction (in
// hex).
SlowTimer::~SlowTimer() {
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
  if (ms > 4.0) std::fprintf(stderr, "RENDER slow: %s %.1f ms (%llX)\n", label_, ms, (unsigned long long)value_);
}

// The switch is read once, at the first call. MSAA stays on when the switch is unset or has any
// text but "off" or "0". A reference to the shared flag is returned so callers can read or change
// it.
std::atomic<bool>& MsaaFlag() {
  static std::atomic<bool> flag = [] {
    const char* v = zq6os::SwitchText("ZQ6_MSAA");
    return !(v && (std::strcmp(v, "off") == 0 || std::strcmp(v, "0") == 0));
  }();
  return flag;
}

// A height of 0 means 720; any other height is clamped to 360..4320. The width is 16/9 of the
// height rounded to nearest: 720 gives 11524 / 9 = 1280, and 1000 gives 16004 / 9 = 1778.
InternalSize InternalResolution(uint32_t requested_height) {
  const uint32_t height = requested_height == 0 ? 720 : std::clamp(requested_height, 360u, 4320u);
  return {(16 * height + 4) / 9, height};
}

// Scales by the smaller of the two ratios and centres the result, truncating to whole pixels.
// Example: a 1920x1200 window and a 1280x720 image give a scale of min(1.5, 1.67) = 1.5, so the
// rect is 1920x1080 at (0, 60). An empty image gives an empty rect.
Letterbox LetterboxRect(uint32_t window_width, uint32_t window_height, uint32_t image_width, uint32_t image_height) {
  if (image_width == 0 || image_height == 0) return {0, 0, 0, 0};
  const float scale = std::min(float(window_width) / float(image_width), float(window_height) / float(image_height));
  const int32_t width = int32_t(float(image_width) * scale);
  const int32_t height = int32_t(float(image_height) * scale);
  return {(int32_t(window_width) - width) / 2, (int32_t(window_height) - height) / 2, width, height};
}

// ---- Renderer ----

Renderer::Renderer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Renderer::~Renderer() = default;

// Only settings are read here. Vulkan starts at the first frame, through BeginFrame and
// InitVulkan, and the error argument is left unused.
std::unique_ptr<Renderer> Renderer::Create(const Config& config, std::string* /*error*/) {
  auto impl = std::make_unique<Impl>();
  Impl& r = *impl;
  r.config = config;
  r.options.msaa = MsaaFlag().load();

  const InternalSize size = InternalResolution(config.internal_height);
  r.internal_width = size.width;
  r.internal_height = size.height;
  r.options.height = size.height;
  std::fprintf(stderr, "RENDER internal resolution %ux%u (scale %.3f)\n", size.width, size.height,
               double(size.height) / 720.0);

  r.diag.ReadSettings(config);
  if (const char* v = zq6os::SwitchText("ZQ6_RENDER_DUMP_BUILTIN")) r.dump_builtin_prefix = v;
  return std::unique_ptr<Renderer>(new Renderer(std::move(impl)));
}

// Each draw is counted and traced. A frame is opened only for work that records commands, and the
// call's CPU time is added to both the statistics and the frame's total.
void Renderer::OnDraw(const uint32_t* registers, const zq6gpu::DrawParams& params) {
  Impl& r = *impl_;
  const uint64_t start = NowNs();
  r.stats.draws_seen.fetch_add(1, std::memory_order_relaxed);
  ++r.diag.frame_draws;
  r.diag.TraceDraw(registers, params, r.active_vs.info ? r.active_vs.info->hash : 0,
                   r.active_ps.info ? r.active_ps.info->hash : 0);
  // One read of the register file for the draw's state: the mode that chooses the path is the one the
  // draw then works with.
  const DrawRegisters snapshot = ReadDrawRegisters(registers);
  const uint32_t mode = snapshot.edram_mode & 7;
  // Mode 6 goes to the resolve; modes 1, 4 and 5 go to the draw path. Any other mode is only
  // counted and traced.
  if (mode == 6) {
    r.stats.resolves.fetch_add(1, std::memory_order_relaxed);
    ++r.diag.frame_resolves;
    // BeginFrame opens the frame lazily at the first work. If no frame can be opened (Vulkan
    // failed, device hung, window released), the resolve is skipped.
    if (r.BeginFrame()) r.targets.Resolve(targets::ReadResolveRegisters(registers));
  } else if (mode == 4 || mode == 5 || mode == 1) {
    if (r.BeginFrame()) r.Draw(snapshot, params);
  }
  const uint64_t spent = NowNs() - start;
  r.stats.cpu_ns.fetch_add(spent, std::memory_order_relaxed);
  r.diag.frame_cpu_ns += spent;
}

// The trace sees the swap before the frame counter advances. A swap with no draws before it still
// opens a frame, so the window is presented anyway.
void Renderer::OnSwap(const uint32_t* /*registers*/, uint32_t front, uint32_t width, uint32_t height) {
  Impl& r = *impl_;
  r.diag.TraceSwap(front, width, height);
  ++r.frame;

  const uint64_t start = NowNs();
  // A frame that cannot open counts as dropped and skips the swap bookkeeping.
  if (!r.BeginFrame()) {
    r.stats.dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // FindResolved may find nothing for `front`. RecordPicture then leaves the window black.
  r.SubmitFrame(true, r.targets.FindResolved(front));
  if (r.config.on_present) r.config.on_present(r.ctx.swapchain_width, r.ctx.swapchain_height);

  r.diag.SwapBookkeeping(NowNs() - start);
}

void Renderer::OnIdle() {}

// ---- Shader registration ----

namespace {

constexpr uint64_t kHashBasis = 0x14650FB0739D0383ull;
constexpr uint64_t kHashMultiplier = 0x100000001B3ull;
// Loads longer than this many words are neither copied from memory nor looked up by shape.
constexpr uint32_t kMaxLoadWords = 4096;
// Only this many unidentified immediate loads are described on stderr.
constexpr uint32_t kUnidentifiedShown = 12;

}  // namespace

// The three words of each vertex fetch instruction are left out, so programs that differ only in
// their fetch words hash alike. A fetch at instruction 2 masks words 6, 7 and 8; masked words past
// `count` are skipped. The count is XORed in at the end.
uint64_t MicrocodeShapeHash(const uint32_t* words, size_t count) {
  std::vector<bool> fetch_word(count, false);
  for (const zq6gfx::d3d::VertexFetch& f : zq6gfx::d3d::ScanFetches(words, count).vertex_fetches) {
    for (size_t w = 3 * size_t(f.instruction); w < 3 * size_t(f.instruction) + 3 && w < count; ++w) fetch_word[w] = true;
  }
  uint64_t h = kHashBasis;
  for (size_t i = 0; i < count; ++i) {
    if (!fetch_word[i]) h = (h ^ words[i]) * kHashMultiplier;
  }
  return h ^ count;
}

// XOR-then-multiply over every word. Unlike the shape hash, it leaves out no words and does not
// mix in the count.
uint64_t MicrocodePlainHash(const uint32_t* words, size_t count) {
  uint64_t h = kHashBasis;
  for (size_t i = 0; i < count; ++i) h = (h ^ words[i]) * kHashMultiplier;
  return h;
}

// A fixed table keyed by shader type (0 for vertex, as OnShaderLoad uses it) and plain hash. Any
// other program gives null.
std::shared_ptr<const ShaderInfo> RecognizeBuiltinShader(uint32_t type, uint64_t plain_hash) {
  if (type == 0 && plain_hash == 0x1443297898A19A76ull) {
    return std::make_shared<const ShaderInfo>(
        ShaderInfo{kClearColorVertKey, true, {{3, 0, 0, 1, 0, 0x0A88}, {4, 10, 0, 0, 0, 0x0688}}});
  }
  if (type == 0 && plain_hash == 0x2633A3A81DFFE897ull) {
    return std::make_shared<const ShaderInfo>(ShaderInfo{kRect2dVertKey, true, {{2, 0, 0, 0, 0, 0x0B48}}});
  }
  if (type == 1 && plain_hash == 0xDB8EA0EB7FC160B9ull) {
    return std::make_shared<const ShaderInfo>(ShaderInfo{kPassthroughFragKey, false, {}});
  }
  return nullptr;
}

// Both maps are written under registry_mutex, and a later registration for the same address or
// shape replaces the earlier one. A shape of 0 leaves the shape map untouched.
void Renderer::RegisterShader(uint32_t address, uint64_t hash, bool is_vertex, std::vector<VertexElementInfo> elements,
                              uint64_t shape) {
  auto info = std::make_shared<const ShaderInfo>(ShaderInfo{hash, is_vertex, std::move(elements)});
  Impl& r = *impl_;
  std::lock_guard lock(r.registry_mutex);
  if (shape != 0) r.by_shape[shape] = info;
  r.by_address[address] = std::move(info);
}

// The shader becomes the active vertex shader (type 0) or pixel shader (any other type). Its words
// are copied out of guest memory only when it is registered, its length is within 1..kMaxLoadWords
// and the whole range lies in physical memory. The sum is taken in 64 bits so it cannot wrap. The
// words are read big-endian.
void Renderer::OnShaderLoad(uint32_t type, uint32_t address, uint32_t dwords) {
  Impl& r = *impl_;
  std::shared_ptr<const ShaderInfo> info;
  {
    std::lock_guard lock(r.registry_mutex);
    if (auto it = r.by_address.find(address); it != r.by_address.end()) info = it->second;
  }
  ActiveShader& active = type == 0 ? r.active_vs : r.active_ps;
  active.info = info;
  active.address = address;
  active.dwords = dwords;
  active.immediate = false;
  active.scanned = false;
  active.loaded_words.clear();
  if (info && dwords >= 1 && dwords <= kMaxLoadWords &&
      uint64_t(address) + 4ull * dwords <= zq6k::mem::kPhysicalMemorySize && r.config.memory.physical) {
    active.loaded_words.resize(dwords);
    const uint8_t* src = r.config.memory.physical + address;
    for (uint32_t i = 0; i < dwords; ++i) active.loaded_words[i] = zq6k::mem::LoadBE<uint32_t>(src + 4 * i);
  }
  // A load counts as changed microcode only when the same address was loaded before with a
  // different plain hash; the first load at an address only records its hash.
  if (type == 0 && r.diag.load_stats && !active.loaded_words.empty()) {
    const uint64_t plain = MicrocodePlainHash(active.loaded_words.data(), active.loaded_words.size());
    r.loads.vertex_loads.fetch_add(1, std::memory_order_relaxed);
    auto [it, fresh] = r.last_hash.try_emplace(address, plain);
    if (!fresh && it->second != plain) r.loads.changed_microcode.fetch_add(1, std::memory_order_relaxed);
    it->second = plain;
  }
  if (r.diag.TraceWriting()) {
    r.diag.Tracef("L type=%u addr=%08X size=%u hash=%016llX\n", type, address, dwords,
                  (unsigned long long)(info ? info->hash : 0));
  }
}

// The shape lookup runs only for 1..kMaxLoadWords words. The built-in table is a fallback keyed by
// the plain hash, which is tried for any non-empty program. An empty program matches nothing.
void Renderer::OnShaderLoadImmediate(uint32_t type, const uint32_t* words, uint32_t count) {
  Impl& r = *impl_;
  std::shared_ptr<const ShaderInfo> info;
  uint64_t shape = 0;
  if (count >= 1 && count <= kMaxLoadWords) {
    shape = MicrocodeShapeHash(words, count);
    std::lock_guard lock(r.registry_mutex);
    if (auto it = r.by_shape.find(shape); it != r.by_shape.end()) info = it->second;
  }
  const uint64_t plain = count ? MicrocodePlainHash(words, count) : 0;
  if (!info && count != 0) info = RecognizeBuiltinShader(type, plain);

  ActiveShader& active = type == 0 ? r.active_vs : r.active_ps;
  active.info = info;
  active.address = 0;
  active.dwords = count;
  active.immediate = true;
  active.words.assign(words, words + count);
  // Immediate programs keep their words both as given and as loaded words, so later steps find
  // them where they find address loads.
  active.loaded_words = active.words;
  active.scanned = false;
  r.loads.immediate_loads.fetch_add(1, std::memory_order_relaxed);

  if (!info) {
    // Each unidentified plain hash is dumped at most once per renderer (the `dumped` set). The
    // static writer is shared by every renderer in the process.
    if (r.dump_builtin_prefix && r.dumped.insert(plain).second) {
      char name[64];
      std::snprintf(name, sizeof(name), "_t%u_%016llX.bin", type, (unsigned long long)plain);
      static zq6os::FileWriter writer("RENDER builtin shader dump", {zq6os::Durability::kCached});
      writer.Replace(*r.dump_builtin_prefix + name, std::string_view(reinterpret_cast<const char*>(words), 4 * count));
    }
    r.loads.unidentified_immediate.fetch_add(1, std::memory_order_relaxed);
    if (r.unidentified_shown < kUnidentifiedShown) {
      ++r.unidentified_shown;
      const zq6gfx::d3d::FetchUsage usage = zq6gfx::d3d::ScanFetches(words, count);
      // Reads past a short program give 0, so a program of fewer than four words still prints four
      // values.
      auto word = [&](uint32_t i) { return i < count ? words[i] : 0u; };
      std::fprintf(stderr,
                   "RENDER unidentified IM_LOAD_IMMEDIATE: type %u, %u dwords, %zu vertex fetches, %u texture slots "
                   "mask %08X, first dwords %08X %08X %08X %08X, shape %016llX\n",
                   type, count, usage.vertex_fetches.size(), unsigned(std::popcount(usage.texture_mask)),
                   usage.texture_mask, word(0), word(1), word(2), word(3), (unsigned long long)shape);
    }
  }
  if (r.diag.TraceWriting()) {
    r.diag.Tracef("LI type=%u size=%u hash=%016llX\n", type, count, (unsigned long long)(info ? info->hash : 0));
  }
}

// Presents a frame with no front image: RecordPicture clears the window to black and the overlay
// is drawn over it. Returns false when no frame can be opened.
bool Renderer::PresentOverlay() {
  Impl& r = *impl_;
  ++r.frame;
  if (!r.BeginFrame()) return false;
  r.SubmitFrame(true, nullptr);
  return true;
}

// Runs once. A frame already open is submitted without presenting, so its recorded work still
// executes; with no frame open, SubmitFrame returns at once. After this, BeginFrame refuses new
// frames.
void Renderer::ReleaseWindow() {
  Impl& r = *impl_;
  if (r.window_released) return;
  r.window_released = true;
  if (!r.vulkan_started) return;
  r.SubmitFrame(false, nullptr);
  r.ctx.ReleaseWindow();
}

std::string Renderer::StatsLine() { return impl_->StatsLine(); }

const RenderStats* Renderer::stats() const { return &impl_->stats; }

// ---- Impl: start and teardown ----

Renderer::Impl::~Impl() {
  // A hung device keeps its objects (it may still use them): the process's end frees them.
  if (ctx.device && (ctx.WaitIdle() || !ctx.hung)) {
    // Device objects are freed only when the device went idle or is not hung. The order is: draw
    // objects, passes and query pools, then the slots whose pools own the command buffers.
    DestroyDeviceObjects();
    present_swap.Destroy(ctx.device);
    if (timing_pool) vkDestroyQueryPool(ctx.device, timing_pool, nullptr);
    diag.DestroyProfilePool();
    timing_pool = VK_NULL_HANDLE;
    DestroyFrameSlots();
  }
  diag.DestroyDumps();
  diag.trace.Close();
  // The pack, then the context (members in reverse order).
}

// Destroying a slot's pool also frees the command buffers allocated from it, including
// BeginOnce's. Each slot is reset to null handles, so a second call does nothing.
void Renderer::Impl::DestroyFrameSlots() {
  for (FrameSlot& slot : slots) {
    ctx.DestroyBuffer(&slot.ring);
    if (slot.acquired) vkDestroySemaphore(ctx.device, slot.acquired, nullptr);
    if (slot.fence) vkDestroyFence(ctx.device, slot.fence, nullptr);
    if (slot.pool) vkDestroyCommandPool(ctx.device, slot.pool, nullptr);
    slot = FrameSlot{};
  }
}

// Runs its body once. Failure is sticky: vulkan_failed makes every later call return false.
// Objects made before a failure are kept until the destructor frees them.
bool Renderer::Impl::InitVulkan() {
  if (vulkan_failed) return false;
  if (vulkan_started) return true;
  const auto fail = [this](const std::string& line) {
    std::fprintf(stderr, "RENDER vulkan: %s\n", line.c_str());
    vulkan_failed = true;
    return false;
  };

  std::string error;
  if (!ctx.Initialize(config.window, &error)) return fail(error);

  for (FrameSlot& slot : slots) {
    VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pool.queueFamilyIndex = ctx.queue_family;
    VkFenceCreateInfo fence{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    // Created signalled, so BeginFrame's first wait on each slot returns at once.
    fence.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    VkSemaphoreCreateInfo semaphore{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    // A slot without its pool, buffer, fence or semaphore cannot run a frame: the start fails as for the ring.
    if (vkCreateCommandPool(ctx.device, &pool, nullptr, &slot.pool) != VK_SUCCESS) {
      return fail("cannot create a frame slot's command pool");
    }
    VkCommandBufferAllocateInfo buffer{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    buffer.commandPool = slot.pool;
    buffer.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    buffer.commandBufferCount = 1;
    if (vkAllocateCommandBuffers(ctx.device, &buffer, &slot.cmd) != VK_SUCCESS ||
        vkCreateFence(ctx.device, &fence, nullptr, &slot.fence) != VK_SUCCESS ||
        vkCreateSemaphore(ctx.device, &semaphore, nullptr, &slot.acquired) != VK_SUCCESS) {
      return fail("cannot create a frame slot's command buffer, fence or semaphore");
    }
    // The ring must be host-mapped as well as allocated; either failure ends the start.
    if (!ctx.CreateBuffer(kRingBytes, kRingUsage, true, &slot.ring) || !slot.ring.mapped) {
      std::fprintf(stderr, "RENDER vulkan: cannot allocate the %llu MB upload ring\n",
                   (unsigned long long)(kRingBytes >> 20));
      vulkan_failed = true;
      return false;
    }
  }

  // A missing cache does not stop the start: Vulkan runs, but nothing can be drawn.
  if (!config.skip_shader_cache) {
    std::string pack_error;
    shader_cache = zq6gfx::ShaderCache::Open(config.shader_dir.string(), &pack_error);
    if (!shader_cache) std::fprintf(stderr, "RENDER shader cache: %s (nothing can be drawn)\n", pack_error.c_str());
  }

  if (!InitDeviceObjects()) return fail("cannot create the descriptor heap and device objects");

  VkQueryPoolCreateInfo query{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
  query.queryType = VK_QUERY_TYPE_TIMESTAMP;
  // Two timestamps per slot: the frame's start at 2 * slot and its end at 2 * slot + 1. If the
  // pool cannot be made, timing is simply off.
  query.queryCount = 2 * kFrameSlots;
  if (vkCreateQueryPool(ctx.device, &query, nullptr, &timing_pool) != VK_SUCCESS) timing_pool = VK_NULL_HANDLE;
  diag.CreateProfilePool();
  // A queue without timestamps cannot time frames.
  uint32_t families = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(ctx.physical_device, &families, nullptr);
  std::vector<VkQueueFamilyProperties> family(families);
  vkGetPhysicalDeviceQueueFamilyProperties(ctx.physical_device, &families, family.data());
  if (ctx.queue_family < families && family[ctx.queue_family].timestampValidBits == 0 && timing_pool) {
    vkDestroyQueryPool(ctx.device, timing_pool, nullptr);
    timing_pool = VK_NULL_HANDLE;
  }

  vulkan_started = true;
  // Published with release ordering, once everything above is set up.
  report_ready.store(true, std::memory_order_release);
  std::fprintf(stderr, "RENDER vulkan ready on %s (%zu shaders in the cache)\n", ctx.device_name.c_str(),
               size_t(shader_cache ? shader_cache->entry_count() : 0));
  if (shader_cache) pipes.StartAheadOfTimeBuilder();
  return true;
}

// ---- Impl: frames ----

void Renderer::Impl::EndFrames(const char* call, VkResult result) {
  if (!vulkan_failed) std::fprintf(stderr, "RENDER vulkan: %s\n", ResultText(call, result).c_str());
  vulkan_failed = true;
  open_slot = nullptr;
  cmd = VK_NULL_HANDLE;
}

bool Renderer::Impl::Succeeded(const char* call, VkResult result) {
  if (result == VK_SUCCESS) return true;
  EndFrames(call, result);
  return false;
}

// Allocates from slot 0's pool, which resets buffers one by one, so slot 0's own command buffer is
// untouched. Returns null on failure, freeing the buffer if it could not be begun.
VkCommandBuffer Renderer::Impl::BeginOnce() {
  VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  allocate.commandPool = slots[0].pool;
  allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  allocate.commandBufferCount = 1;
  VkCommandBuffer once = VK_NULL_HANDLE;
  if (vkAllocateCommandBuffers(ctx.device, &allocate, &once) != VK_SUCCESS) return VK_NULL_HANDLE;
  if (BeginCommands(once) != VK_SUCCESS) {
    vkFreeCommandBuffers(ctx.device, slots[0].pool, 1, &once);
    return VK_NULL_HANDLE;
  }
  return once;
}

// Uses a fence of its own and waits on it. The outcome holds the first call that failed, since
// each later step runs only after the previous one succeeded.
CallResult Renderer::Impl::SubmitOnce(VkCommandBuffer once) {
  CallResult outcome;
  const auto check = [&outcome](const char* call, VkResult result) {
    if (result != VK_SUCCESS) outcome = {call, result};
    return result == VK_SUCCESS;
  };
  VkFence fence = VK_NULL_HANDLE;
  const VkFenceCreateInfo fence_info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  if (check("vkEndCommandBuffer", EndCommands(once)) &&
      check("vkCreateFence", vkCreateFence(ctx.device, &fence_info, nullptr, &fence))) {
    VkCommandBufferSubmitInfo command{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
    command.commandBuffer = once;
    VkSubmitInfo2 submit{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
    submit.commandBufferInfoCount = 1;
    submit.pCommandBufferInfos = &command;
    if (check("vkQueueSubmit2", Submit(ctx.queue, submit, fence))) {
      check("vkWaitForFences", WaitForFence(ctx.device, fence));
    }
  }
  // Work still running after the bound keeps its command buffer and fence: the device may use them yet.
  if (outcome.result == VK_TIMEOUT) return outcome;
  if (fence) vkDestroyFence(ctx.device, fence, nullptr);
  vkFreeCommandBuffers(ctx.device, slots[0].pool, 1, &once);
  return outcome;
}

// Returns true at once while a frame is open. The chosen slot's fence is waited on before its
// command buffer is reset, because its previous submission, from kFrameSlots frames ago, may still
// be running.
bool Renderer::Impl::BeginFrame() {
  if (open_slot) return true;
  if (window_released || !InitVulkan()) return false;
  if (ctx.hung) return false;  // past the idle wait's bound (told in one line): no more frames
  ApplyShaderReload();
  ApplyOptions();

  const uint32_t index = next_slot;
  FrameSlot& slot = slots[index];
  {
    SlowTimer timer("wait for the frame slot's fence", index);
    if (!Succeeded("vkWaitForFences", WaitForFence(ctx.device, slot.fence))) return false;
  }
  if (!Succeeded("vkResetFences", ResetFence(ctx.device, slot.fence)) ||
      !Succeeded("vkResetCommandBuffer", ResetCommands(slot.cmd)) ||
      !Succeeded("vkBeginCommandBuffer", BeginCommands(slot.cmd))) {
    return false;
  }

  if (timing_pool) {
    if (slot.timestamps_written) {
      uint64_t t[2] = {0, 0};
      // The slot's previous frame is complete after the fence wait. Results that are not ready, or
      // an end before the start, are skipped. Ticks are converted with timestampPeriod: 1,000,000
      // ticks at a period of 1.0 give 1 ms.
      if (vkGetQueryPoolResults(ctx.device, timing_pool, 2 * index, 2, sizeof t, t, sizeof(uint64_t),
                                VK_QUERY_RESULT_64_BIT) == VK_SUCCESS &&
          t[1] >= t[0]) {
        const uint64_t ns = uint64_t(double(t[1] - t[0]) * double(ctx.properties.limits.timestampPeriod));
        window.gpu_sum_ns.fetch_add(ns, std::memory_order_relaxed);
        RaiseMax(window.gpu_max_ns, ns);
        window.gpu_frames.fetch_add(1, std::memory_order_relaxed);
      }
    }
    // The reset is recorded ahead of the start timestamp, so the pair can be written again this
    // frame.
    vkCmdResetQueryPool(slot.cmd, timing_pool, 2 * index, 2);
    vkCmdWriteTimestamp2(slot.cmd, VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, timing_pool, 2 * index);
    slot.timestamps_written = true;
  }
  if (diag.profile) diag.ProfCollect(index, slot.cmd);

  // Folds the slot's last ring use into the peak before zeroing it. The compare-exchange loop
  // retries while another thread raises the peak, and stops once the peak is at least ring_used.
  uint64_t peak = stats.ring_peak.load(std::memory_order_relaxed);
  while (slot.ring_used > peak && !stats.ring_peak.compare_exchange_weak(peak, slot.ring_used)) {
  }
  slot.ring_used = 0;

  open_slot = &slot;
  cmd = slot.cmd;
  diag.ProfMark("misc");
  // Descriptor sets are bound once per frame. ResetDrawBindings makes the first draw rebind
  // everything else.
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout, 0, uint32_t(sets.size()), sets.data(),
                          0, nullptr);
  ResetDrawBindings();
  return true;
}

namespace {

// Room in the open slot's ring for the red-blue swap of an unscaled `front` on a software device (where
// it is cheaper than the blit's conversion); false when the blit has to convert.
bool SwapRoom(Renderer::Impl& r, const TargetImage& front, uint64_t bytes, uint32_t* offset) {
  // The cheap checks come first. The pass is built only when the format and size allow the swap,
  // and RingAlloc runs last, so ring space is taken only when every other check has passed. The
  // uint32_t cast holds because bytes is at most kMaxQuads * 16 = 67,107,840. The extra 16 bytes
  // of room cover the allocation's alignment.
  const FrameSlot& slot = *r.open_slot;
  return r.ctx.properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU &&
         RedBlueSwapped(VkFormat(front.image.format), r.ctx.swapchain_format) &&
         bytes / 16 <= PresentSwapPass::kMaxQuads && bytes + 16 <= slot.ring.size - slot.ring_used &&
         r.present_swap.Ready(r.ctx.device) && r.RingAlloc(uint32_t(bytes), 16, offset);
}

// The front image's picture in the acquired swapchain image `window` (in the transfer-destination layout
// before and after): black where the letterbox leaves bands, and the picture blitted with a linear filter,
// or, when it fits its letterbox unscaled, copied: straight when it has the swapchain's format, else
// through the ring with red and blue swapped. Either gives the blit's pixels (at 1:1 every pixel's centre
// falls on a texel's centre). A copy that covers the window needs no clear under it.
void RecordPicture(Renderer::Impl& r, VkImage window, TargetImage* front) {
  const VkCommandBuffer cmd = r.cmd;
  const uint32_t window_width = r.ctx.swapchain_width, window_height = r.ctx.swapchain_height;
  const bool shown = front && front->image.image && !front->is_depth &&
                     front->layout == VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  const Letterbox box = shown ? LetterboxRect(window_width, window_height, front->width, front->height)
                              : Letterbox{0, 0, 0, 0};
  const bool drawn = box.width > 0 && box.height > 0;
  const bool unscaled = drawn && uint32_t(box.width) == front->width && uint32_t(box.height) == front->height;
  // The byte count is rounded up to whole 16-byte quads: 1280x720 gives 3,686,400 bytes (230,400
  // quads), while a 3x1 image gives 12 bytes, rounded up to 16.
  const uint64_t bytes = unscaled ? (uint64_t(front->width) * front->height * 4 + 15) & ~uint64_t(15) : 0;
  const bool same = unscaled && VkFormat(front->image.format) == r.ctx.swapchain_format;
  uint32_t ring_offset = 0;
  const bool swap = unscaled && !same && SwapRoom(r, *front, bytes, &ring_offset);
  // Only a copy that fills the window from its origin makes the black clear unnecessary.
  const bool covered = (same || swap) && box.x == 0 && box.y == 0 && uint32_t(box.width) == window_width &&
                       uint32_t(box.height) == window_height;
  // Also runs when nothing is shown, leaving the whole window black.
  if (!covered) {
    const VkImageSubresourceRange whole{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    const VkClearColorValue black{{0.0f, 0.0f, 0.0f, 1.0f}};
    vkCmdClearColorImage(cmd, window, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1, &whole);
  }
  if (!shown) return;
  if (!covered) {
    // The clear and the picture both write the image.
    r.ImageBarrier(window, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1);
  }
  r.Transition(front, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  const VkImageSubresourceLayers colour{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  if (same) {
    const VkImageCopy region{colour, {0, 0, 0}, colour, {box.x, box.y, 0}, {front->width, front->height, 1}};
    vkCmdCopyImage(cmd, front->image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, window,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  } else if (swap) {
    const VkBuffer ring = r.open_slot->ring.buffer;
    // A row length of 0 packs the rows tightly, so the pixels occupy width * height * 4 bytes from
    // ring_offset.
    VkBufferImageCopy region{ring_offset, 0, 0, colour, {0, 0, 0}, {front->width, front->height, 1}};
    vkCmdCopyImageToBuffer(cmd, front->image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, ring, 1, &region);
    r.present_swap.Record(cmd, r.open_slot->ring.device_address + ring_offset, uint32_t(bytes / 16));
    // The same region, pointed at the letterbox, copies the swapped pixels back.
    region.imageOffset = {box.x, box.y, 0};
    vkCmdCopyBufferToImage(cmd, ring, window, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  } else if (drawn) {
    // The fallback scales into the letterbox with a linear filter and converts the format when the
    // two images differ.
    VkImageBlit blit{};
    blit.srcSubresource = colour;
    blit.srcOffsets[1] = {int32_t(front->width), int32_t(front->height), 1};
    blit.dstSubresource = colour;
    blit.dstOffsets[0] = {box.x, box.y, 0};
    blit.dstOffsets[1] = {box.x + box.width, box.y + box.height, 1};
    vkCmdBlitImage(cmd, front->image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, window,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_LINEAR);
  }
  r.Transition(front, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
}

}  // namespace

// Does nothing without an open frame. Rendering is ended and pending clears are materialized
// before the picture or the dumps read the targets.
void Renderer::Impl::SubmitFrame(bool present, TargetImage* front) {
  if (!open_slot) return;
  targets.EndRendering();
  targets.MaterializePendingClears();
  diag.ProfMark("end");
  FrameSlot& slot = *open_slot;
  const uint32_t index = uint32_t(&slot - slots.data());
  const bool dumping = diag.DumpDue();
  // A screenshot takes the game's picture: the front image, without the overlay.
  const bool shooting = front && front->image.image && screenshots.Due(frame.load());

  zq6vk::Context::Frame frame;
  // If acquisition fails, the frame's work is still submitted, without any semaphores.
  const bool presenting = present && ctx.AcquireNext(slot.acquired, &frame);
  if (presenting) {
    // Old contents are discarded: RecordPicture either clears the window or covers it entirely.
    ImageBarrier(frame.image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1);
    RecordPicture(*this, frame.image, front);
    VkImageLayout layout = DrawOverlay(frame);
    // The final dump may move the image to another layout, so the barrier to PRESENT_SRC starts
    // from whatever layout it reports.
    if (dumping) diag.PrepareFinalDump({ctx.swapchain_width, ctx.swapchain_height}, frame.image, &layout);
    ImageBarrier(frame.image, VK_IMAGE_ASPECT_COLOR_BIT, layout, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, 1);
  }

  if (timing_pool) vkCmdWriteTimestamp2(cmd, VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT, timing_pool, 2 * index + 1);
  if (!Succeeded("vkEndCommandBuffer", EndCommands(cmd))) {
    stats.dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }

  VkCommandBufferSubmitInfo command{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
  command.commandBuffer = cmd;
  VkSemaphoreSubmitInfo wait{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
  wait.semaphore = slot.acquired;
  // These stages wait until the swapchain image has been acquired.
  wait.stageMask = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_2_BLIT_BIT |
                   VK_PIPELINE_STAGE_2_CLEAR_BIT | VK_PIPELINE_STAGE_2_COPY_BIT;
  VkSemaphoreSubmitInfo signal{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
  if (presenting) signal.semaphore = ctx.semaphores[frame.index];
  signal.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  VkSubmitInfo2 submit{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
  submit.commandBufferInfoCount = 1;
  submit.pCommandBufferInfos = &command;
  if (presenting) {
    submit.waitSemaphoreInfoCount = 1;
    submit.pWaitSemaphoreInfos = &wait;
    submit.signalSemaphoreInfoCount = 1;
    submit.pSignalSemaphoreInfos = &signal;
  }
  bool submitted;
  {
    SlowTimer timer("queue submit", 0);
    // The slot's fence is signalled when the work completes; the next BeginFrame on this slot
    // waits on it.
    submitted = Succeeded("vkQueueSubmit2", Submit(ctx.queue, submit, slot.fence));
  }
  if (!submitted) {
    stats.dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }

  bool shown = false;
  if (presenting) {
    SlowTimer timer("present", 0);
    shown = ctx.Present(frame, ctx.semaphores[frame.index]);
  }
  (shown ? stats.presented : stats.dropped).fetch_add(1, std::memory_order_relaxed);
  stats.vulkan_memory.store(ctx.DeviceMemoryInUse(), std::memory_order_relaxed);

  // The fence is waited on only when a screenshot or dump needs the GPU's results. On failure,
  // EndFrames has already closed the frame.
  if ((shooting || dumping) && !Succeeded("vkWaitForFences", WaitForFence(ctx.device, slot.fence))) return;
  if (shooting) ServeScreenshot(front);
  if (dumping) diag.DumpFrame(front, targets.colour_targets, targets.resolved, targets.resolved_depth);

  // The slots rotate 0, 1, 2, 0. The failure returns above leave next_slot where it was.
  open_slot = nullptr;
  cmd = VK_NULL_HANDLE;
  next_slot = (index + 1) % kFrameSlots;
}

}  // namespace zq6render
