// The demo's frame rate at 720p on lavapipe: zq6 playing the demo's draws scene unpaced (its frame times
// from ZQ6_PRESENT_DUMP, after 60 frames of warm-up) against a minimal clear-and-present loop: plain
// Vulkan on a 1280 x 720 window of the same display (one device queue, a swapchain of the size, format,
// image count and present mode zq6 chooses, three frames in flight, each frame a clear of the acquired
// image and its present), and, for reference, the renderer's own overlay present (PresentOverlay: the
// same clear through the renderer's frame slots, its timestamps and the overlay's pass).
// Goal: the demo's frame time at most 9x the minimal loop's, measured just before and just after each demo
// run (their mean), so that the ratio compares the same minutes of a shared machine; run with repetitions
// and take the median. The frame times and the ratios are printed.
//
// Every loop runs without the Vulkan layers the environment asks for (scripts/with-display.sh turns the
// validation layer on for the tests): what is timed is zq6's frame, not the layer's checks of each call,
// which would fall on zq6's frame alone (a software device's present waits for the frame's work, so the
// renderer thread's recording is not hidden behind the device's).
//
// Needs an X display and Vulkan (run under scripts/with-display.sh), and the built zq6 and demo game.
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#define VK_USE_PLATFORM_XLIB_KHR
#include <vulkan/vulkan.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bench_window.h"
#include "os/process.h"
#include "render/context.h"
#include "render/renderer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWarmUp = 60;
constexpr int kMeasured = 300;

double g_overlay_ms = 0;

// The layers of the environment off for this process's instances and for the zq6 it starts.
constexpr const char* kLayersVariable = "VK_INSTANCE_LAYERS";
void WithoutEnvironmentLayers() { unsetenv(kLayersVariable); }

// The least a program does to show frames with Vulkan: each frame waits for its slot's fence, acquires an
// image, clears it (one transfer clear between two barriers), submits and presents.
class MinimalLoop {
 public:
  ~MinimalLoop() {
    if (device_) {
      vkDeviceWaitIdle(device_);
      for (Slot& s : slots_) {
        vkDestroyFence(device_, s.fence, nullptr);
        vkDestroySemaphore(device_, s.acquired, nullptr);
        vkDestroyCommandPool(device_, s.pool, nullptr);
      }
      for (VkSemaphore s : drawn_) vkDestroySemaphore(device_, s, nullptr);
      if (swapchain_) vkDestroySwapchainKHR(device_, swapchain_, nullptr);
      vkDestroyDevice(device_, nullptr);
    }
    if (surface_) vkDestroySurfaceKHR(instance_, surface_, nullptr);
    if (instance_) vkDestroyInstance(instance_, nullptr);
  }

  // Empty on success, else what failed.
  std::string Start(Display* display, ::Window window) {
    const char* instance_extensions[] = {VK_KHR_SURFACE_EXTENSION_NAME, VK_KHR_XLIB_SURFACE_EXTENSION_NAME};
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo instance{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    instance.pApplicationInfo = &app;
    instance.enabledExtensionCount = 2;
    instance.ppEnabledExtensionNames = instance_extensions;
    if (vkCreateInstance(&instance, nullptr, &instance_) != VK_SUCCESS) return "vkCreateInstance";
    VkXlibSurfaceCreateInfoKHR surface{VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR};
    surface.dpy = display;
    surface.window = window;
    if (vkCreateXlibSurfaceKHR(instance_, &surface, nullptr, &surface_) != VK_SUCCESS) return "the surface";
    uint32_t n = 0;
    vkEnumeratePhysicalDevices(instance_, &n, nullptr);
    std::vector<VkPhysicalDevice> devices(n);
    vkEnumeratePhysicalDevices(instance_, &n, devices.data());
    for (VkPhysicalDevice d : devices) {
      uint32_t families = 0;
      vkGetPhysicalDeviceQueueFamilyProperties(d, &families, nullptr);
      std::vector<VkQueueFamilyProperties> props(families);
      vkGetPhysicalDeviceQueueFamilyProperties(d, &families, props.data());
      for (uint32_t f = 0; f < families && !physical_; ++f) {
        VkBool32 present = VK_FALSE;
        vkGetPhysicalDeviceSurfaceSupportKHR(d, f, surface_, &present);
        if (present && (props[f].queueFlags & VK_QUEUE_GRAPHICS_BIT)) physical_ = d, family_ = f;
      }
      if (physical_) break;
    }
    if (!physical_) return "no device presents to the window";
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queue.queueFamilyIndex = family_;
    queue.queueCount = 1;
    queue.pQueuePriorities = &priority;
    const char* device_extensions[] = {VK_KHR_SWAPCHAIN_EXTENSION_NAME};
    VkDeviceCreateInfo device{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    device.queueCreateInfoCount = 1;
    device.pQueueCreateInfos = &queue;
    device.enabledExtensionCount = 1;
    device.ppEnabledExtensionNames = device_extensions;
    if (vkCreateDevice(physical_, &device, nullptr, &device_) != VK_SUCCESS) return "vkCreateDevice";
    vkGetDeviceQueue(device_, family_, 0, &queue_);

    // The swapchain zq6 would build for this window (its size, format, image count and present mode).
    VkSurfaceCapabilitiesKHR caps;
    vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physical_, surface_, &caps);
    const auto extent = zq6vk::choose::Extent(caps, 1280, 720);
    if (!extent) return "the window has no size";
    vkGetPhysicalDeviceSurfaceFormatsKHR(physical_, surface_, &n, nullptr);
    std::vector<VkSurfaceFormatKHR> formats(n);
    vkGetPhysicalDeviceSurfaceFormatsKHR(physical_, surface_, &n, formats.data());
    vkGetPhysicalDeviceSurfacePresentModesKHR(physical_, surface_, &n, nullptr);
    std::vector<VkPresentModeKHR> modes(n);
    vkGetPhysicalDeviceSurfacePresentModesKHR(physical_, surface_, &n, modes.data());
    const VkSurfaceFormatKHR format = zq6vk::choose::Format(formats);
    mode_ = zq6vk::choose::PresentMode(zq6vk::choose::PresentRequest(1, std::getenv("ZQ6_VK_PRESENT")), modes).mode;
    VkSwapchainCreateInfoKHR info{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    info.surface = surface_;
    info.minImageCount = zq6vk::choose::ImageCount(caps);
    info.imageFormat = format.format;
    info.imageColorSpace = format.colorSpace;
    info.imageExtent = *extent;
    info.imageArrayLayers = 1;
    info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.preTransform = caps.currentTransform;
    info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    info.presentMode = mode_;
    info.clipped = VK_TRUE;
    if (vkCreateSwapchainKHR(device_, &info, nullptr, &swapchain_) != VK_SUCCESS) return "vkCreateSwapchainKHR";
    vkGetSwapchainImagesKHR(device_, swapchain_, &n, nullptr);
    images_.resize(n);
    vkGetSwapchainImagesKHR(device_, swapchain_, &n, images_.data());
    VkSemaphoreCreateInfo semaphore{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    drawn_.resize(n);
    for (VkSemaphore& s : drawn_) vkCreateSemaphore(device_, &semaphore, nullptr, &s);
    for (Slot& s : slots_) {
      VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
      pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
      pool.queueFamilyIndex = family_;
      vkCreateCommandPool(device_, &pool, nullptr, &s.pool);
      VkCommandBufferAllocateInfo buffer{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
      buffer.commandPool = s.pool;
      buffer.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
      buffer.commandBufferCount = 1;
      vkAllocateCommandBuffers(device_, &buffer, &s.cmd);
      VkFenceCreateInfo fence{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
      fence.flags = VK_FENCE_CREATE_SIGNALED_BIT;
      vkCreateFence(device_, &fence, nullptr, &s.fence);
      vkCreateSemaphore(device_, &semaphore, nullptr, &s.acquired);
    }
    return {};
  }

  bool Frame() {
    Slot& s = slots_[next_];
    next_ = (next_ + 1) % kSlots;
    vkWaitForFences(device_, 1, &s.fence, VK_TRUE, UINT64_MAX);
    uint32_t index = 0;
    const VkResult acquired = vkAcquireNextImageKHR(device_, swapchain_, UINT64_MAX, s.acquired, VK_NULL_HANDLE, &index);
    if (acquired != VK_SUCCESS && acquired != VK_SUBOPTIMAL_KHR) return false;
    vkResetFences(device_, 1, &s.fence);
    vkResetCommandBuffer(s.cmd, 0);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(s.cmd, &begin);
    VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = images_[index];
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    vkCmdPipelineBarrier(s.cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &barrier);
    const VkClearColorValue black{{0.0f, 0.0f, 0.0f, 1.0f}};
    vkCmdClearColorImage(s.cmd, images_[index], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1,
                         &barrier.subresourceRange);
    barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.newLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = 0;
    vkCmdPipelineBarrier(s.cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 0, nullptr,
                         0, nullptr, 1, &barrier);
    vkEndCommandBuffer(s.cmd);
    const VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_TRANSFER_BIT;
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.waitSemaphoreCount = 1;
    submit.pWaitSemaphores = &s.acquired;
    submit.pWaitDstStageMask = &wait_stage;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &s.cmd;
    submit.signalSemaphoreCount = 1;
    submit.pSignalSemaphores = &drawn_[index];
    if (vkQueueSubmit(queue_, 1, &submit, s.fence) != VK_SUCCESS) return false;
    VkPresentInfoKHR present{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
    present.waitSemaphoreCount = 1;
    present.pWaitSemaphores = &drawn_[index];
    present.swapchainCount = 1;
    present.pSwapchains = &swapchain_;
    present.pImageIndices = &index;
    const VkResult presented = vkQueuePresentKHR(queue_, &present);
    return presented == VK_SUCCESS || presented == VK_SUBOPTIMAL_KHR;
  }

  VkPresentModeKHR mode() const { return mode_; }

 private:
  static constexpr uint32_t kSlots = 3;
  struct Slot {
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    VkSemaphore acquired = VK_NULL_HANDLE;
  };
  VkInstance instance_ = VK_NULL_HANDLE;
  VkSurfaceKHR surface_ = VK_NULL_HANDLE;
  VkPhysicalDevice physical_ = VK_NULL_HANDLE;
  uint32_t family_ = 0;
  VkDevice device_ = VK_NULL_HANDLE;
  VkQueue queue_ = VK_NULL_HANDLE;
  VkSwapchainKHR swapchain_ = VK_NULL_HANDLE;
  VkPresentModeKHR mode_ = VK_PRESENT_MODE_FIFO_KHR;
  std::vector<VkImage> images_;
  std::vector<VkSemaphore> drawn_;  // one per image: its clear is done
  Slot slots_[kSlots];
  uint32_t next_ = 0;
};

// The minimal loop's frame time in ms (after its warm-up) on `window`, or 0 with `error` set.
double MinimalLoopMs(const BenchWindow& window, std::string* error, VkPresentModeKHR* mode = nullptr) {
  WithoutEnvironmentLayers();
  if (!window.display) {
    *error = "no X display (run under scripts/with-display.sh)";
    return 0;
  }
  MinimalLoop loop;
  if (const std::string failed = loop.Start(window.display, window.window); !failed.empty()) {
    *error = "Vulkan: " + failed;
    return 0;
  }
  for (int i = 0; i < kWarmUp; ++i) {
    if (!loop.Frame()) {
      *error = "a frame failed";
      return 0;
    }
  }
  const auto start = Clock::now();
  for (int i = 0; i < kMeasured; ++i) loop.Frame();
  if (mode) *mode = loop.mode();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kMeasured;
}

void BM_MinimalClearAndPresentLoop(benchmark::State& state) {
  std::string error;
  VkPresentModeKHR mode = VK_PRESENT_MODE_FIFO_KHR;
  double ms = 0;
  const BenchWindow window;
  for (auto _ : state) {
    ms = MinimalLoopMs(window, &error, &mode);
    if (ms == 0) return state.SkipWithError(error.c_str());
  }
  state.counters["frame_ms"] = ms;
  state.counters["fps"] = 1000.0 / ms;
  state.counters["present_mode"] = double(mode);
}
BENCHMARK(BM_MinimalClearAndPresentLoop)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RendererOverlayPresentLoop(benchmark::State& state) {
  setenv("ZQ6_PIPELINE_CACHE", "off", 0);  // the loop builds no pipeline: no cache folder
  WithoutEnvironmentLayers();
  BenchWindow window;
  for (auto _ : state) {
    // Skipped inside the loop, as the other cases are: a repetition skipped before it counts no iteration,
    // and the interleaved repetitions' statistics then stop the whole run.
    if (!window.display) return state.SkipWithError("no X display (run under scripts/with-display.sh)");
    zq6render::Config config;
    config.window = window.Info();
    config.skip_shader_cache = true;
    auto renderer = zq6render::Renderer::Create(config, nullptr);
    for (int i = 0; i < kWarmUp; ++i) {
      if (!renderer->PresentOverlay()) return state.SkipWithError("Vulkan did not start");
    }
    const auto start = Clock::now();
    for (int i = 0; i < kMeasured; ++i) renderer->PresentOverlay();
    g_overlay_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kMeasured;
  }
  state.counters["frame_ms"] = g_overlay_ms;
  state.counters["fps"] = g_overlay_ms > 0 ? 1000.0 / g_overlay_ms : 0;
}
BENCHMARK(BM_RendererOverlayPresentLoop)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DemoDrawsUnpaced(benchmark::State& state) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("zq6-bench-frames-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path dump = dir / "present.txt";
  double demo_ms = 0, minimal_ms = 0;
  // One window for both loops, opened once (zq6's own window covers it while the demo plays).
  const BenchWindow window;
  for (auto _ : state) {
    // The minimal loop just before and just after the demo, so that the ratio compares the same minutes.
    std::string loop_error;
    const double before = MinimalLoopMs(window, &loop_error);
    if (before == 0) {
      state.SkipWithError(loop_error.c_str());
      break;
    }
    zq6os::SpawnOptions options;
    options.argv = {ZQ6_PATH, std::string("--game_data_root=") + DEMO_GAME_DIR,
                    std::string("--shader_cache=") + DEMO_GAME_DIR + "/shaders"};
    options.env = {{"ZQ6_DEMO_SCENE", "draws"},     {"ZQ6_DEMO_UNPACED", "1"},
                   {"ZQ6_DEMO_DRAWS_LOADING", "0"}, {"ZQ6_DEMO_FRAMES", std::to_string(kWarmUp + kMeasured)},
                   {"ZQ6_PRESENT_DUMP", dump.string()}, {"ZQ6_PIPELINE_CACHE_DIR", (dir / "pipelines").string()},
                   {"HOME", dir.string()}, {"SDL_AUDIODRIVER", "dummy"}};
    options.unset_env = {kLayersVariable};
    zq6os::Process child;
    std::string error;
    if (!child.Start(options, &error)) {
      state.SkipWithError(("cannot start zq6: " + error).c_str());
      break;
    }
    char buffer[4096];
    while (child.ReadOutput(buffer, sizeof buffer, 1000) >= 0) {
    }
    int code = 0;
    while (!child.Poll(&code)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(dump);
    std::vector<double> intervals;
    double t = 0, ms = 0;
    while (in >> t >> ms) intervals.push_back(ms);
    if (code != 0 || intervals.size() < size_t(kWarmUp + 10)) {
      state.SkipWithError("zq6 ended without its present times (ZQ6_PRESENT_DUMP)");
      break;
    }
    double sum = 0;
    for (size_t i = kWarmUp; i < intervals.size(); ++i) sum += intervals[i];
    demo_ms = sum / double(intervals.size() - kWarmUp);
    const double after = MinimalLoopMs(window, &loop_error);
    minimal_ms = after > 0 ? (before + after) / 2 : before;
  }
  std::filesystem::remove_all(dir);
  state.counters["frame_ms"] = demo_ms;
  state.counters["fps"] = demo_ms > 0 ? 1000.0 / demo_ms : 0;
  state.counters["minimal_ms"] = minimal_ms;
  if (minimal_ms > 0) state.counters["ratio_to_minimal"] = demo_ms / minimal_ms;  // goal: at most 9
  if (g_overlay_ms > 0) state.counters["ratio_to_overlay"] = demo_ms / g_overlay_ms;
  if (demo_ms > 0) {
    std::printf("demo frame %.2f ms; minimal clear-and-present loop around it %.2f ms, ratio %.2f (goal <= 9); "
                "renderer's overlay present %.2f ms, ratio %.2f\n",
                demo_ms, minimal_ms, minimal_ms > 0 ? demo_ms / minimal_ms : 0.0, g_overlay_ms,
                g_overlay_ms > 0 ? demo_ms / g_overlay_ms : 0.0);
  }
}
BENCHMARK(BM_DemoDrawsUnpaced)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
