// The Vulkan context: everything of Vulkan 1.3 the renderer does not create itself. The instance, the
// window surface (Wayland or Xlib), the chosen device with its one queue, the memory allocator and the
// swapchain with its images, views and per-image semaphores; and the small services every renderer part
// uses: buffers and images through the allocator, debug names, the device memory in use, acquiring a
// swapchain image and presenting it.
//
// One context per renderer, used only on the thread that drives that renderer ("zq6-gpu" for the game,
// the launcher's render thread for the launcher); the one exception is `requested_present_mode`, an
// atomic. The context never draws.
//
// Environment (each read where it is used):
//   ZQ6_VK_VALIDATION  set and not beginning with "0": the validation layer and a messenger that prints
//                      "VULKAN ERROR: <message>" / "VULKAN warning: <message>" lines on standard error.
//   ZQ6_VK_DEVICE      a device index ("1") or a part of a device's name: that device is preferred.
//   ZQ6_VK_PRESENT     exactly "fifo", "mailbox" or "immediate": overrides the renderer's present mode.
#pragma once

#include <vk_mem_alloc.h>
#include <vulkan/vulkan.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zq6vk {

// The window to present to, filled by whoever makes the renderer.
struct WindowInfo {
  static constexpr int32_t kWayland = 1;
  static constexpr int32_t kXlib = 2;

  int32_t kind = 0;          // kWayland or kXlib; anything else: no window to present to
  void* display = nullptr;   // wl_display* or X Display*
  uintptr_t surface = 0;     // wl_surface* or the X window id
  // The window's pixel size, kept current by the window's owner on its own thread (0 while minimised);
  // either may be null. They must stay valid for the renderer's life.
  const std::atomic<uint32_t>* width = nullptr;
  const std::atomic<uint32_t>* height = nullptr;
};

// A buffer from the allocator. The empty state has every field zero.
struct Buffer {
  VkBuffer buffer = VK_NULL_HANDLE;
  VmaAllocation allocation = nullptr;
  void* mapped = nullptr;       // persistent, coherent mapping of a host-visible buffer; else null
  uint64_t size = 0;
  uint64_t device_address = 0;  // non-zero only for usage with VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT
};

// A 2D (or cube, or array) image from the allocator, with one view over all its mips and layers.
struct Image {
  VkImage image = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  VmaAllocation allocation = nullptr;
  uint32_t format = 0;  // VkFormat
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t mip_levels = 1;
  uint32_t layers = 1;
  uint32_t samples = 1;  // VkSampleCountFlagBits
};

// The pure decisions of the context, apart from any device so that they can be checked alone.
namespace choose {

// ZQ6_VK_VALIDATION's value (nullptr: unset): on unless unset, empty or beginning with "0".
bool ValidationOn(const char* value);

struct DeviceCandidate {
  std::string name;
  VkPhysicalDeviceType type = VK_PHYSICAL_DEVICE_TYPE_OTHER;
  bool usable = false;  // has a queue family that presents and does graphics, compute and transfer
};
// 100 discrete, 50 integrated, 10 anything else; +1000 when `wanted` (ZQ6_VK_DEVICE, may be null) is
// non-empty and is part of the name or the decimal text of `index`.
int32_t DeviceScore(const DeviceCandidate& device, uint32_t index, const char* wanted);
// The usable device with the strictly highest score (the first among equals); -1 when none is usable.
int32_t PickDevice(const std::vector<DeviceCandidate>& devices, const char* wanted);

// The swapchain size: the window size (0 for a null pointer), replaced by the surface's current extent
// when it has one; a 0 side becomes 1280 / 720 and each side is clamped to the surface limits. nullopt
// when a side ends as 0 (a minimised window): there is nothing to build.
std::optional<VkExtent2D> Extent(const VkSurfaceCapabilitiesKHR& caps, uint32_t window_width, uint32_t window_height);
// max(minimum + 1, 3), lowered to a non-zero maximum.
uint32_t ImageCount(const VkSurfaceCapabilitiesKHR& caps);
// B8G8R8A8_UNORM / sRGB non-linear when listed (or nothing is listed), else the first pair.
VkSurfaceFormatKHR Format(const std::vector<VkSurfaceFormatKHR>& formats);

// The present-mode request after ZQ6_VK_PRESENT (`env`, may be null): "fifo" 0, "mailbox" 1,
// "immediate" 2; any other text keeps `requested`.
int32_t PresentRequest(int32_t requested, const char* env);
struct PresentChoice {
  VkPresentModeKHR mode = VK_PRESENT_MODE_FIFO_KHR;
  int32_t achieved = 0;  // 2 immediate, 1 mailbox, 0 fifo
};
// Request 2+: immediate, else mailbox, else fifo; request 1: mailbox, else fifo; lower: fifo.
PresentChoice PresentMode(int32_t request, const std::vector<VkPresentModeKHR>& available);

// Whether AcquireNext must rebuild before acquiring: no swapchain; a request change while ZQ6_VK_PRESENT
// is unset; or a window size (both sides non-zero) that differs from the one the swapchain was built for.
// Not the swapchain's own size: that is the surface's current extent, which may differ from the size the
// window's owner reports for good (a fullscreen switch without a window manager), and a rebuild would
// give the same extent again at every frame.
bool NeedsRebuild(bool have_swapchain, int32_t requested, int32_t built, bool present_env_set, uint32_t window_width,
                  uint32_t window_height, uint32_t built_for_width, uint32_t built_for_height);

}  // namespace choose

// Error messages the validation messenger has printed in this process ("VULKAN ERROR:" lines); tests
// check that it does not move.
uint64_t ValidationErrorCount();

class Context {
 public:
  struct Frame {
    VkImage image = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    uint32_t index = 0;
  };

  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  // Waits for the device, then destroys the swapchain, surface, allocator, device, messenger and instance;
  // a hung device (WaitIdle) is left as it is.
  ~Context();

  // Builds everything up to and including the first swapchain. On failure returns false with *error
  // (when given) set to one of "no window to present to", "vkCreateInstance: VkResult <n>", "creating
  // the window surface: VkResult <n>", "no Vulkan device can present to the window", "vkCreateDevice:
  // VkResult <n>", "vmaCreateAllocator: VkResult <n>", "creating the swapchain"; what was built stays for
  // the destructor. Not to be called twice.
  bool Initialize(const WindowInfo& window, std::string* error);

  // Builds a swapchain for the window's current size and the present-mode request, replacing the current
  // one only once the new one exists. False (the old swapchain kept) on a zero-sized window, a surface
  // query failure or a refused swapchain. Prints "VULKAN swapchain WxH, N images, format F, present mode
  // M on <device>".
  bool CreateSwapchain();
  // Destroys the views, semaphores and swapchain; does not wait for the device.
  void DestroySwapchain();
  // Waits for the device to finish its work, with a bound (WaitForIdle). True when it did; past the bound
  // the device counts as hung: one line "RENDER vulkan: vkDeviceWaitIdle: VkResult 2", `hung` set, and
  // from then on false at once. A lost device answers at once and does not count as hung.
  bool WaitIdle();
  // Lets go of the window for good, before its owner destroys it: waits for the device, then destroys the
  // swapchain and the surface. The window system may still be putting presented images on the window
  // after vkQueuePresentKHR returned (Mesa's X11 swapchain does it on a thread of its own); destroying
  // the swapchain ends that work, so nothing reaches the window after this returns. Later acquires fail.
  void ReleaseWindow();

  // Acquires the next image, rebuilding the swapchain first when needed (see choose::NeedsRebuild) or
  // when the last present found it out of date, and after an out-of-date answer; `signal` is signalled
  // when the image is ready.
  bool AcquireNext(VkSemaphore signal, Frame* out);
  // Presents `frame` after `wait`; true for success or suboptimal. An out-of-date answer has the next
  // acquire rebuild.
  bool Present(const Frame& frame, VkSemaphore wait);

  // Host-visible buffers are persistently mapped and coherent; others device-local.
  bool CreateBuffer(uint64_t size, uint32_t usage, bool host_visible, Buffer* out);
  void DestroyBuffer(Buffer* buffer);
  // Optimal tiling, undefined initial layout, one view of `view_type` over every mip and layer. On an
  // allocator failure `out` is untouched; on a view failure the image is destroyed and `out` emptied.
  bool CreateImage(uint32_t format, uint32_t width, uint32_t height, uint32_t mip_levels, uint32_t layers,
                   uint32_t usage, uint32_t flags, VkImageViewType view_type, uint32_t aspect, Image* out,
                   uint32_t samples = VK_SAMPLE_COUNT_1_BIT);
  void DestroyImage(Image* image);

  // A debug name for the object (only when the debug-utils entry point exists).
  void SetName(VkObjectType type, uint64_t handle, const char* name) const;
  // Bytes of all live allocations; 0 without an allocator.
  uint64_t DeviceMemoryInUse() const;
  // Whether `bytes` more fit in the memory budget of the largest device-local heap: what the driver says
  // the device can still take where it has VK_EXT_memory_budget (enabled when it does), else what the
  // allocator allows (80 % of the heap). False without an allocator.
  bool DeviceHasRoom(uint64_t bytes) const;

  VkInstance instance = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
  VkPhysicalDevice physical_device = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  bool hung = false;  // an idle wait passed its bound: nothing the device may still use is destroyed
  VkQueue queue = VK_NULL_HANDLE;
  uint32_t queue_family = 0;
  VmaAllocator allocator = nullptr;
  VkPhysicalDeviceProperties properties{};
  // The heaps as the allocator uses them: a heap limited by `heap_limit` has the limit as its size.
  VkPhysicalDeviceMemoryProperties memory_properties{};
  // Set before Initialize, not 0: every device-local heap is taken to be at most this many bytes (the
  // allocator's heap-size limit: what a device with less memory would offer).
  uint64_t heap_limit = 0;
  std::string device_name;
  WindowInfo window;
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  VkSwapchainKHR swapchain = VK_NULL_HANDLE;
  VkFormat swapchain_format = VK_FORMAT_UNDEFINED;
  uint32_t swapchain_width = 0;
  uint32_t swapchain_height = 0;
  // The window size read through the window's pointers when the current swapchain was built.
  uint32_t built_for_width = 0;
  uint32_t built_for_height = 0;
  // The last present answered that the swapchain is out of date.
  bool out_of_date = false;
  std::vector<VkImage> images;
  std::vector<VkImageView> views;
  // One per image: signalled by the frame that drew into the image, waited on by its present.
  std::vector<VkSemaphore> semaphores;
  PFN_vkSetDebugUtilsObjectNameEXT set_name = nullptr;
  // 0 fifo, 1 mailbox, 2 immediate. `requested_present_mode` is the renderer's wish (stored before each
  // frame); `built_present_mode` the request, after ZQ6_VK_PRESENT, of the current swapchain (-1 before
  // the first); `present_mode` what the current swapchain achieved. Both are set only when a swapchain
  // was actually built.
  std::atomic<int32_t> requested_present_mode{1};
  int32_t built_present_mode = -1;
  int32_t present_mode = 0;

 private:
  void WindowSize(uint32_t* width, uint32_t* height) const;
};

}  // namespace zq6vk
