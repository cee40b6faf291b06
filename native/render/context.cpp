/*
 * Sets up and owns the Vulkan objects the renderer draws with: an instance for a Wayland or Xlib
 * window, that window's surface, a physical device chosen by score, a logical device with one
 * queue, a memory allocator and a swapchain. Initialize runs CreateInstance, CreateSurface,
 * PickPhysicalDevice, CreateDevice and CreateSwapchain in that order, and each step reads handles
 * the earlier ones stored in the Context. The pure decisions (device score, extent, image count,
 * format, present mode, rebuild test) sit in namespace choose and take plain values. AcquireNext
 * rebuilds the swapchain when Present marked it out of date, the requested present mode changed or
 * the window size changed. A device wait that times out marks the Context hung, and from then on
 * teardown leaves its objects in place.
 */
#include "render/context.h"

// The two window systems' surface entry points; their headers stay inside this file (Xlib's macros).
#include <X11/Xlib.h>
#include <vulkan/vulkan_wayland.h>
#include <vulkan/vulkan_xlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "os/switches.h"
#include "render/vk_calls.h"

namespace zq6vk {

namespace {

// Tally of error-severity validation messages from any thread; relaxed order is enough because it
// is only counted and read back by ValidationErrorCount.
std::atomic<uint64_t> g_validation_errors{0};

// Debug messenger callback; it always returns VK_FALSE, so the Vulkan call that raised the message
// is never aborted.
VKAPI_ATTR VkBool32 VKAPI_CALL OnValidationMessage(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                   VkDebugUtilsMessageTypeFlagsEXT, const VkDebugUtilsMessengerCallbackDataEXT* data,
                                                   void*) {
  // Severity bits grow with importance, so one comparison drops verbose and info messages and
  // keeps warnings and errors.
  if (severity < VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) return VK_FALSE;
  const bool error = severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
  if (error) g_validation_errors.fetch_add(1, std::memory_order_relaxed);
  // Missing callback data or a missing message prints an empty text after the label.
  std::fprintf(stderr, "VULKAN %s: %s\n", error ? "ERROR" : "warning", data && data->pMessage ? data->pMessage : "");
  return VK_FALSE;
}

// Writes the step's text, with its result code when there is one, into error when the caller
// passed one, and returns false so call sites can end with return Fail(...).
bool Fail(std::string* error, const char* text, VkResult code = VK_SUCCESS) {
  if (error) {
    // A step without a code gives its text alone.
    *error = code != VK_SUCCESS ? zq6render::ResultText(text, code) : std::string(text);
  }
  return false;
}

// ZQ6_VK_PRESENT, read once (a copy: the environment may change under a later setenv); null when unset.
const char* PresentEnv() {
  // A function-local static: it is filled on the first call only and is thread-safe under C++11,
  // so later changes to the variable are not seen.
  static const std::optional<std::string> value = []() -> std::optional<std::string> {
    const char* v = zq6os::SwitchText("ZQ6_VK_PRESENT");
    if (!v) return std::nullopt;
    return std::string(v);
  }();
  // The pointer stays valid for the whole run because it points into the static string.
  return value ? value->c_str() : nullptr;
}

}  // namespace

uint64_t ValidationErrorCount() { return g_validation_errors.load(std::memory_order_relaxed); }

namespace choose {

// An empty value counts as off even where TextOn alone would accept it.
bool ValidationOn(const char* value) { return zq6os::TextOn(value) && value[0] != '\0'; }

// Type gives the base: discrete 100, integrated 50, any other 10. Matching wanted, either as a
// part of the name or as the index written in decimal, adds 1000, so a wanted device beats any
// type. Example: wanted "1", integrated at index 1 scores 1050 and beats a discrete at index 0
// with 100. Because a name may contain the text, "1" also matches any device whose name has a 1 in
// it.
int32_t DeviceScore(const DeviceCandidate& device, uint32_t index, const char* wanted) {
  int32_t score = device.type == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU     ? 100
                  : device.type == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU ? 50
                                                                          : 10;
  if (wanted && wanted[0] != '\0' &&
      (device.name.find(wanted) != std::string::npos || std::to_string(index) == wanted)) {
    score += 1000;
  }
  return score;
}

// Index of the highest-scoring usable device, or -1 when the list is empty or none is usable. The
// strict comparison keeps the earlier device on a tie.
int32_t PickDevice(const std::vector<DeviceCandidate>& devices, const char* wanted) {
  int32_t best = -1;
  int32_t best_score = -1;
  for (uint32_t i = 0; i < devices.size(); ++i) {
    if (!devices[i].usable) continue;
    const int32_t score = DeviceScore(devices[i], i, wanted);
    if (score > best_score) {
      best = int32_t(i);
      best_score = score;
    }
  }
  return best;
}

// A currentExtent of 0xFFFFFFFF is the Vulkan marker that the swapchain decides the size, so the
// window's size is used then. A zero side falls back to 1280 or 720, then each side is clamped to
// the surface's limits. Example: marker extent, window 0x0, limits 1..4096 give 1280x720. Nullopt
// only when clamping still leaves a zero side, as when the maximum extent is zero.
std::optional<VkExtent2D> Extent(const VkSurfaceCapabilitiesKHR& caps, uint32_t window_width, uint32_t window_height) {
  uint32_t width = window_width;
  uint32_t height = window_height;
  if (caps.currentExtent.width != 0xFFFFFFFFu) {
    width = caps.currentExtent.width;
    height = caps.currentExtent.height;
  }
  if (width == 0) width = 1280;
  if (height == 0) height = 720;
  width = std::min(std::max(width, caps.minImageExtent.width), caps.maxImageExtent.width);
  height = std::min(std::max(height, caps.minImageExtent.height), caps.maxImageExtent.height);
  if (width == 0 || height == 0) return std::nullopt;
  return VkExtent2D{width, height};
}

// One image more than the minimum but at least 3, capped by the maximum unless that is 0, which
// means no cap. Example: min 2, max 0 gives 3; min 4, max 4 gives 4.
uint32_t ImageCount(const VkSurfaceCapabilitiesKHR& caps) {
  uint32_t count = std::max(caps.minImageCount + 1, 3u);
  if (caps.maxImageCount != 0) count = std::min(count, caps.maxImageCount);
  return count;
}

// Prefers 8-bit BGRA UNORM in the sRGB nonlinear space, else the first format listed; an empty
// list returns the preferred pair untested.
VkSurfaceFormatKHR Format(const std::vector<VkSurfaceFormatKHR>& formats) {
  const VkSurfaceFormatKHR wanted{VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
  if (formats.empty()) return wanted;
  for (const auto& f : formats) {
    if (f.format == wanted.format && f.colorSpace == wanted.colorSpace) return f;
  }
  return formats.front();
}

// Turns the environment text into a request (fifo 0, mailbox 1, immediate 2); no text or any other
// text, compared case-sensitively, keeps the caller's request.
int32_t PresentRequest(int32_t requested, const char* env) {
  if (!env) return requested;
  if (std::strcmp(env, "fifo") == 0) return 0;
  if (std::strcmp(env, "mailbox") == 0) return 1;
  if (std::strcmp(env, "immediate") == 0) return 2;
  return requested;
}

// Steps down from the request to what the surface offers, ending at FIFO, which every Vulkan
// surface supports. Example: request 2 with only FIFO and mailbox gives mailbox, achieved 1.
PresentChoice PresentMode(int32_t request, const std::vector<VkPresentModeKHR>& available) {
  const auto has = [&](VkPresentModeKHR m) { return std::find(available.begin(), available.end(), m) != available.end(); };
  if (request >= 2 && has(VK_PRESENT_MODE_IMMEDIATE_KHR)) return {VK_PRESENT_MODE_IMMEDIATE_KHR, 2};
  if (request >= 1 && has(VK_PRESENT_MODE_MAILBOX_KHR)) return {VK_PRESENT_MODE_MAILBOX_KHR, 1};
  return {VK_PRESENT_MODE_FIFO_KHR, 0};
}

// Rebuilds when there is no swapchain, when the requested mode differs from the built one, or when
// a known window size differs from the size the chain was built for. With ZQ6_VK_PRESENT set,
// built holds the environment's mode, which may never equal the request, so that comparison is
// skipped to avoid a rebuild every frame. A zero width or height means the size is unknown and
// never forces a rebuild.
bool NeedsRebuild(bool have_swapchain, int32_t requested, int32_t built, bool present_env_set, uint32_t window_width,
                  uint32_t window_height, uint32_t built_for_width, uint32_t built_for_height) {
  if (!have_swapchain) return true;
  if (requested != built && !present_env_set) return true;
  return window_width != 0 && window_height != 0 &&
         (window_width != built_for_width || window_height != built_for_height);
}

}  // namespace choose

// Once hung it returns false without touching the device again. Only VK_TIMEOUT marks the device
// hung; any other failure just returns false, so callers still tear down.
bool Context::WaitIdle() {
  if (hung) return false;
  const VkResult result = zq6render::WaitForIdle(device);
  if (result == VK_TIMEOUT) {
    std::fprintf(stderr, "RENDER vulkan: %s\n", zq6render::ResultText("vkDeviceWaitIdle", result).c_str());
    hung = true;
  }
  return result == VK_SUCCESS;
}

Context::~Context() {
  // A hung device may still be using all of it, and its waiting thread is still inside the driver.
  if (device && !WaitIdle() && hung) return;
  // Children go before their parents: swapchain before surface, allocator before device, device
  // and messenger before instance. A wait that fails without timing out still lets teardown go on.
  DestroySwapchain();
  if (surface) vkDestroySurfaceKHR(instance, surface, nullptr);
  if (allocator) vmaDestroyAllocator(allocator);
  if (device) vkDestroyDevice(device, nullptr);
  if (messenger) {
    auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
    if (destroy) destroy(instance, messenger, nullptr);
  }
  if (instance) vkDestroyInstance(instance, nullptr);
}

// Reads the window's shared size atomics; a missing pointer reads as 0, which Extent and
// NeedsRebuild treat as an unknown size.
void Context::WindowSize(uint32_t* width, uint32_t* height) const {
  *width = window.width ? window.width->load(std::memory_order_relaxed) : 0;
  *height = window.height ? window.height->load(std::memory_order_relaxed) : 0;
}

namespace {

// The instance for the window's kind, with the validation layer and its messenger when asked for.
bool CreateInstance(Context& c, bool validation, std::string* error) {
  // The generic surface extension plus the one for this window system; any other kind fails before
  // a Vulkan call is made.
  std::vector<const char*> extensions{VK_KHR_SURFACE_EXTENSION_NAME};
  if (c.window.kind == WindowInfo::kWayland) {
    extensions.push_back(VK_KHR_WAYLAND_SURFACE_EXTENSION_NAME);
  } else if (c.window.kind == WindowInfo::kXlib) {
    extensions.push_back(VK_KHR_XLIB_SURFACE_EXTENSION_NAME);
  } else {
    return Fail(error, "no window to present to");
  }
  std::vector<const char*> layers;
  // Validation adds the debug utils extension and the Khronos layer; vkCreateInstance fails when
  // that layer is not installed, so Initialize fails with it.
  if (validation) {
    extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    layers.push_back("VK_LAYER_KHRONOS_validation");
  }

  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.pApplicationName = "zq6";
  app.applicationVersion = 0;
  // 1.3 is needed for the Vulkan 1.3 features CreateDevice asks for and matches the allocator's
  // vulkanApiVersion.
  app.apiVersion = VK_API_VERSION_1_3;
  VkInstanceCreateInfo instance_info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  instance_info.pApplicationInfo = &app;
  instance_info.enabledExtensionCount = uint32_t(extensions.size());
  instance_info.ppEnabledExtensionNames = extensions.data();
  instance_info.enabledLayerCount = uint32_t(layers.size());
  instance_info.ppEnabledLayerNames = layers.data();
  if (VkResult r = vkCreateInstance(&instance_info, nullptr, &c.instance); r != VK_SUCCESS) {
    // Reset so the destructor does not destroy a handle that was never made.
    c.instance = VK_NULL_HANDLE;
    return Fail(error, "vkCreateInstance", r);
  }

  if (validation) {
    // The messenger's create call comes from the extension, loaded by name; a missing call or a
    // failed create is not an error, and a null messenger is skipped by the destructor.
    auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(c.instance, "vkCreateDebugUtilsMessengerEXT"));
    if (create) {
      VkDebugUtilsMessengerCreateInfoEXT m{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
      m.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
      m.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT;
      m.pfnUserCallback = OnValidationMessage;
      if (create(c.instance, &m, nullptr, &c.messenger) != VK_SUCCESS) c.messenger = VK_NULL_HANDLE;
    }
  }
  return true;
}

// The window's surface, of the window's kind.
bool CreateSurface(Context& c, std::string* error) {
  VkResult r;
  // Any kind other than Wayland is treated as Xlib here, since CreateInstance already failed on
  // other kinds; for Xlib the surface field holds the window id.
  if (c.window.kind == WindowInfo::kWayland) {
    VkWaylandSurfaceCreateInfoKHR s{VK_STRUCTURE_TYPE_WAYLAND_SURFACE_CREATE_INFO_KHR};
    s.display = static_cast<wl_display*>(c.window.display);
    s.surface = reinterpret_cast<wl_surface*>(c.window.surface);
    r = vkCreateWaylandSurfaceKHR(c.instance, &s, nullptr, &c.surface);
  } else {
    VkXlibSurfaceCreateInfoKHR s{VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR};
    s.dpy = static_cast<Display*>(c.window.display);
    s.window = ::Window(c.window.surface);
    r = vkCreateXlibSurfaceKHR(c.instance, &s, nullptr, &c.surface);
  }
  if (r != VK_SUCCESS) {
    c.surface = VK_NULL_HANDLE;
    return Fail(error, "creating the window surface", r);
  }
  return true;
}

// The device: the best score among those with a queue family that presents and does everything.
bool PickPhysicalDevice(Context& c, std::string* error) {
  // The usual two-call enumeration; count is read back and the list trimmed in case fewer devices
  // are returned the second time.
  uint32_t count = 0;
  vkEnumeratePhysicalDevices(c.instance, &count, nullptr);
  std::vector<VkPhysicalDevice> devices(count);
  vkEnumeratePhysicalDevices(c.instance, &count, devices.data());
  devices.resize(count);
  std::vector<choose::DeviceCandidate> candidates(count);
  std::vector<uint32_t> families(count, 0);
  for (uint32_t i = 0; i < count; ++i) {
    VkPhysicalDeviceProperties p{};
    vkGetPhysicalDeviceProperties(devices[i], &p);
    candidates[i].name = p.deviceName;
    candidates[i].type = p.deviceType;
    uint32_t n = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(devices[i], &n, nullptr);
    std::vector<VkQueueFamilyProperties> q(n);
    vkGetPhysicalDeviceQueueFamilyProperties(devices[i], &n, q.data());
    // A family counts only if it can present to this surface and has graphics, compute and
    // transfer, since one queue does everything; the first such family per device is kept.
    constexpr VkQueueFlags kAll = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT;
    for (uint32_t f = 0; f < n; ++f) {
      VkBool32 present = VK_FALSE;
      // A failed support query is treated as no presentation.
      if (vkGetPhysicalDeviceSurfaceSupportKHR(devices[i], f, c.surface, &present) != VK_SUCCESS) present = VK_FALSE;
      if (present && (q[f].queueFlags & kAll) == kAll) {
        candidates[i].usable = true;
        families[i] = f;
        break;
      }
    }
  }
  // Read once per process; unset gives an empty text, which DeviceScore ignores.
  static const std::string wanted = [] {
    const char* v = zq6os::SwitchText("ZQ6_VK_DEVICE");
    return std::string(v ? v : "");
  }();
  const int32_t pick = choose::PickDevice(candidates, wanted.c_str());
  if (pick < 0) return Fail(error, "no Vulkan device can present to the window");
  c.physical_device = devices[size_t(pick)];
  c.queue_family = families[size_t(pick)];
  // Cached for later use; memory_properties is replaced in CreateDevice by the allocator's view.
  vkGetPhysicalDeviceProperties(c.physical_device, &c.properties);
  vkGetPhysicalDeviceMemoryProperties(c.physical_device, &c.memory_properties);
  c.device_name = c.properties.deviceName;
  return true;
}

// Two-call enumeration of the device's extensions; any failed call reports the extension as
// absent.
bool DeviceHasExtension(VkPhysicalDevice device, const char* name) {
  uint32_t count = 0;
  if (vkEnumerateDeviceExtensionProperties(device, nullptr, &count, nullptr) != VK_SUCCESS) return false;
  std::vector<VkExtensionProperties> extensions(count);
  if (vkEnumerateDeviceExtensionProperties(device, nullptr, &count, extensions.data()) != VK_SUCCESS) return false;
  for (const VkExtensionProperties& e : extensions) {
    if (std::strcmp(e.extensionName, name) == 0) return true;
  }
  return false;
}

// The device with exactly the features the renderer and the translated shaders use, its queue and the
// memory allocator.
bool CreateDevice(Context& c, std::string* error) {
  // The 1.3 struct is chained under the 1.2 struct, which is chained under Features2, and the
  // whole chain is passed as the device's pNext. Features are not checked in PickPhysicalDevice,
  // so a device lacking one makes vkCreateDevice fail here rather than being skipped.
  VkPhysicalDeviceVulkan13Features f13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
  f13.synchronization2 = VK_TRUE;
  f13.dynamicRendering = VK_TRUE;
  VkPhysicalDeviceVulkan12Features f12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES, &f13};
  f12.samplerMirrorClampToEdge = VK_TRUE;
  f12.descriptorIndexing = VK_TRUE;
  f12.shaderSampledImageArrayNonUniformIndexing = VK_TRUE;
  f12.descriptorBindingSampledImageUpdateAfterBind = VK_TRUE;
  f12.descriptorBindingUpdateUnusedWhilePending = VK_TRUE;
  f12.descriptorBindingPartiallyBound = VK_TRUE;
  f12.descriptorBindingVariableDescriptorCount = VK_TRUE;
  f12.runtimeDescriptorArray = VK_TRUE;
  f12.scalarBlockLayout = VK_TRUE;
  f12.hostQueryReset = VK_TRUE;
  f12.timelineSemaphore = VK_TRUE;
  f12.bufferDeviceAddress = VK_TRUE;
  VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &f12};
  features.features.independentBlend = VK_TRUE;
  features.features.geometryShader = VK_TRUE;
  features.features.depthClamp = VK_TRUE;
  features.features.depthBiasClamp = VK_TRUE;
  features.features.fillModeNonSolid = VK_TRUE;
  features.features.samplerAnisotropy = VK_TRUE;
  features.features.textureCompressionBC = VK_TRUE;
  features.features.fragmentStoresAndAtomics = VK_TRUE;
  features.features.shaderStorageImageExtendedFormats = VK_TRUE;
  features.features.shaderInt64 = VK_TRUE;

  const float priority = 1.0f;
  VkDeviceQueueCreateInfo queue_info{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  queue_info.queueFamilyIndex = c.queue_family;
  queue_info.queueCount = 1;
  queue_info.pQueuePriorities = &priority;
  // The swapchain extension is always needed; memory budget is added only when the device lists
  // it, because enabling an absent extension fails device creation.
  std::vector<const char*> device_extensions{VK_KHR_SWAPCHAIN_EXTENSION_NAME};
  // Where the driver tells how much of its memory the device can still take, the allocator asks it.
  const bool memory_budget = DeviceHasExtension(c.physical_device, VK_EXT_MEMORY_BUDGET_EXTENSION_NAME);
  if (memory_budget) device_extensions.push_back(VK_EXT_MEMORY_BUDGET_EXTENSION_NAME);
  VkDeviceCreateInfo device_info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, &features};
  device_info.queueCreateInfoCount = 1;
  device_info.pQueueCreateInfos = &queue_info;
  device_info.enabledExtensionCount = uint32_t(device_extensions.size());
  device_info.ppEnabledExtensionNames = device_extensions.data();
  if (VkResult r = vkCreateDevice(c.physical_device, &device_info, nullptr, &c.device); r != VK_SUCCESS) {
    c.device = VK_NULL_HANDLE;
    return Fail(error, "vkCreateDevice", r);
  }
  // Queue 0 of the one family created with a single queue.
  vkGetDeviceQueue(c.device, c.queue_family, 0, &c.queue);
  // SetName checks this pointer for null before use.
  c.set_name = reinterpret_cast<PFN_vkSetDebugUtilsObjectNameEXT>(
      vkGetInstanceProcAddr(c.instance, "vkSetDebugUtilsObjectNameEXT"));

  VmaVulkanFunctions functions{};
  functions.vkGetInstanceProcAddr = vkGetInstanceProcAddr;
  functions.vkGetDeviceProcAddr = vkGetDeviceProcAddr;
  // The limit applies to device-local heaps only; the others keep VK_WHOLE_SIZE, which the
  // allocator reads as no limit. Example: heap_limit 2 GiB with an 8 GiB device-local heap and a
  // 16 GiB host heap gives limits of 2 GiB and none. The array is passed only when a limit is set.
  std::vector<VkDeviceSize> heap_limits(c.memory_properties.memoryHeapCount, VK_WHOLE_SIZE);
  for (uint32_t h = 0; h < c.memory_properties.memoryHeapCount; ++h) {
    if (c.heap_limit != 0 && (c.memory_properties.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)) {
      heap_limits[h] = c.heap_limit;
    }
  }
  VmaAllocatorCreateInfo allocator_info{};
  // Device addresses are enabled to match the bufferDeviceAddress feature that CreateBuffer relies
  // on.
  allocator_info.flags = VMA_ALLOCATOR_CREATE_BUFFER_DEVICE_ADDRESS_BIT |
                         (memory_budget ? VMA_ALLOCATOR_CREATE_EXT_MEMORY_BUDGET_BIT : 0);
  if (c.heap_limit != 0) allocator_info.pHeapSizeLimit = heap_limits.data();
  allocator_info.vulkanApiVersion = VK_API_VERSION_1_3;
  allocator_info.instance = c.instance;
  allocator_info.physicalDevice = c.physical_device;
  allocator_info.device = c.device;
  allocator_info.pVulkanFunctions = &functions;
  if (VkResult r = vmaCreateAllocator(&allocator_info, &c.allocator); r != VK_SUCCESS) {
    c.allocator = nullptr;
    return Fail(error, "vmaCreateAllocator", r);
  }
  // The heaps as the allocator uses them (a limited heap is as large as its limit).
  const VkPhysicalDeviceMemoryProperties* limited = nullptr;
  vmaGetMemoryProperties(c.allocator, &limited);
  // DeviceHasRoom then picks the largest device-local heap by these limited sizes.
  if (limited) c.memory_properties = *limited;

  return true;
}

}  // namespace

// The window is stored first because CreateInstance and CreateSurface read it. The chain stops at
// the first failure, leaving what was made for the destructor to release.
bool Context::Initialize(const WindowInfo& info, std::string* error) {
  window = info;
  // Read on each Initialize, unlike the cached device and present switches.
  const bool validation = choose::ValidationOn(zq6os::SwitchText("ZQ6_VK_VALIDATION"));
  if (!CreateInstance(*this, validation, error) || !CreateSurface(*this, error) || !PickPhysicalDevice(*this, error) ||
      !CreateDevice(*this, error)) {
    return false;
  }
  // CreateSwapchain gives no result code, so the error is the text alone.
  if (!CreateSwapchain()) return Fail(error, "creating the swapchain");
  return true;
}

bool Context::CreateSwapchain() {
  if (!surface) return false;  // the window was released
  VkSurfaceCapabilitiesKHR caps{};
  // Capabilities are queried on every build because the surface's size and limits change with the
  // window.
  if (vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physical_device, surface, &caps) != VK_SUCCESS) return false;
  uint32_t window_width, window_height;
  WindowSize(&window_width, &window_height);
  const auto extent = choose::Extent(caps, window_width, window_height);
  if (!extent) return false;

  uint32_t n = 0;
  vkGetPhysicalDeviceSurfaceFormatsKHR(physical_device, surface, &n, nullptr);
  std::vector<VkSurfaceFormatKHR> formats(n);
  vkGetPhysicalDeviceSurfaceFormatsKHR(physical_device, surface, &n, formats.data());
  formats.resize(n);
  const VkSurfaceFormatKHR format = choose::Format(formats);

  n = 0;
  vkGetPhysicalDeviceSurfacePresentModesKHR(physical_device, surface, &n, nullptr);
  std::vector<VkPresentModeKHR> modes(n);
  vkGetPhysicalDeviceSurfacePresentModesKHR(physical_device, surface, &n, modes.data());
  modes.resize(n);
  // The caller's atomic request, overridden by the environment when set.
  const int32_t request = choose::PresentRequest(requested_present_mode.load(), PresentEnv());
  const choose::PresentChoice mode = choose::PresentMode(request, modes);

  VkSwapchainCreateInfoKHR info{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
  info.surface = surface;
  info.minImageCount = choose::ImageCount(caps);
  info.imageFormat = format.format;
  info.imageColorSpace = format.colorSpace;
  info.imageExtent = *extent;
  info.imageArrayLayers = 1;
  // Rendering and copies into the image are always allowed; copies out of it only when the surface
  // supports that.
  info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  if (caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) info.imageUsage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.preTransform = caps.currentTransform;
  // Opaque when the surface supports it, else inherit, leaving alpha to the window system.
  info.compositeAlpha = (caps.supportedCompositeAlpha & VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR)
                            ? VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR
                            : VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR;
  info.presentMode = mode.mode;
  info.clipped = VK_TRUE;
  // Passing the current chain lets the driver reuse its resources; the old chain still has to be
  // destroyed, which DestroySwapchain does below.
  info.oldSwapchain = swapchain;
  VkSwapchainKHR made = VK_NULL_HANDLE;
  // On failure the old chain and all its fields stay as they were.
  if (vkCreateSwapchainKHR(device, &info, nullptr, &made) != VK_SUCCESS) return false;

  // The new swapchain exists: only now does it replace the old one and its present mode. A hung device may
  // still be using the old one: it stays as it is, and the new one goes.
  if (swapchain && !WaitIdle() && hung) {
    vkDestroySwapchainKHR(device, made, nullptr);
    return false;
  }
  // Clears the old views, semaphores and images before the new handle is stored.
  DestroySwapchain();
  swapchain = made;
  swapchain_format = format.format;
  swapchain_width = extent->width;
  swapchain_height = extent->height;
  // The window size is recorded, not the clamped extent, so NeedsRebuild compares like with like;
  // comparing the extent would rebuild every frame whenever clamping changed the size.
  built_for_width = window_width;
  built_for_height = window_height;
  out_of_date = false;
  // The request after the environment override, which NeedsRebuild compares; present_mode holds
  // what the surface gave.
  built_present_mode = request;
  present_mode = mode.achieved;
  n = 0;
  vkGetSwapchainImagesKHR(device, swapchain, &n, nullptr);
  images.resize(n);
  vkGetSwapchainImagesKHR(device, swapchain, &n, images.data());
  images.resize(n);
  // One view and one semaphore per image, at the same index as the image; DestroySwapchain skips
  // any null handle.
  for (VkImage image : images) {
    VkImageViewCreateInfo v{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    v.image = image;
    v.viewType = VK_IMAGE_VIEW_TYPE_2D;
    v.format = format.format;
    v.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView view = VK_NULL_HANDLE;
    vkCreateImageView(device, &v, nullptr, &view);
    views.push_back(view);
    VkSemaphoreCreateInfo s{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    VkSemaphore semaphore = VK_NULL_HANDLE;
    vkCreateSemaphore(device, &s, nullptr, &semaphore);
    semaphores.push_back(semaphore);
  }
  std::fprintf(stderr, "VULKAN swapchain %ux%u, %u images, format %d, present mode %d on %s\n", swapchain_width,
               swapchain_height, uint32_t(images.size()), int(swapchain_format), int(mode.mode), device_name.c_str());
  return true;
}

// On a hung device only the window description is forgotten and the swapchain and surface stay.
// Otherwise both go, and the null surface makes later CreateSwapchain and AcquireNext calls return
// false.
void Context::ReleaseWindow() {
  if (device && !WaitIdle() && hung) {
    window = WindowInfo{};
    return;
  }
  DestroySwapchain();
  if (surface) vkDestroySurfaceKHR(instance, surface, nullptr);
  surface = VK_NULL_HANDLE;
  window = WindowInfo{};
}

// Views and semaphores first, then the swapchain, which owns its images, so images are only
// cleared from the list.
void Context::DestroySwapchain() {
  for (VkImageView view : views) {
    if (view) vkDestroyImageView(device, view, nullptr);
  }
  for (VkSemaphore semaphore : semaphores) {
    if (semaphore) vkDestroySemaphore(device, semaphore, nullptr);
  }
  views.clear();
  semaphores.clear();
  images.clear();
  if (swapchain) vkDestroySwapchainKHR(device, swapchain, nullptr);
  swapchain = VK_NULL_HANDLE;
}

// Rebuilds first when needed, then acquires with no timeout; signal is signalled when the image is
// ready. An out-of-date result rebuilds once and retries, so at most two acquires are made, and a
// suboptimal result is used as it is.
bool Context::AcquireNext(VkSemaphore signal, Frame* out) {
  if (!surface) return false;  // the window was released
  uint32_t window_width, window_height;
  WindowSize(&window_width, &window_height);
  if ((out_of_date || choose::NeedsRebuild(swapchain != VK_NULL_HANDLE, requested_present_mode.load(),
                                           built_present_mode, PresentEnv() != nullptr, window_width, window_height,
                                           built_for_width, built_for_height)) &&
      !CreateSwapchain()) {
    return false;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    uint32_t index = 0;
    const VkResult r = vkAcquireNextImageKHR(device, swapchain, UINT64_MAX, signal, VK_NULL_HANDLE, &index);
    if (r == VK_SUCCESS || r == VK_SUBOPTIMAL_KHR) {
      *out = {images[index], views[index], index};
      return true;
    }
    // Any other error, or a failed rebuild, ends the call.
    if (r != VK_ERROR_OUT_OF_DATE_KHR || !CreateSwapchain()) return false;
  }
  return false;
}

// A null wait semaphore gives a count of 0, so the pointer is not read. Out of date only sets a
// flag so the next AcquireNext rebuilds; suboptimal counts as success with no rebuild.
bool Context::Present(const Frame& frame, VkSemaphore wait) {
  VkPresentInfoKHR info{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
  info.waitSemaphoreCount = wait ? 1 : 0;
  info.pWaitSemaphores = &wait;
  info.swapchainCount = 1;
  info.pSwapchains = &swapchain;
  info.pImageIndices = &frame.index;
  const VkResult r = vkQueuePresentKHR(queue, &info);
  if (r == VK_ERROR_OUT_OF_DATE_KHR) out_of_date = true;
  return r == VK_SUCCESS || r == VK_SUBOPTIMAL_KHR;
}

// Host-visible buffers stay mapped, are written sequentially and must be coherent, so writes need
// no flush; others prefer device memory. A failed create returns before size, mapped and
// device_address are set.
bool Context::CreateBuffer(uint64_t size, uint32_t usage, bool host_visible, Buffer* out) {
  VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  info.size = size;
  info.usage = usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VmaAllocationCreateInfo alloc{};
  if (host_visible) {
    alloc.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    alloc.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;
    alloc.requiredFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  } else {
    alloc.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
  }
  VmaAllocationInfo result{};
  if (vmaCreateBuffer(allocator, &info, &alloc, &out->buffer, &out->allocation, &result) != VK_SUCCESS) return false;
  out->size = size;
  out->mapped = result.pMappedData;
  // Zero means the buffer has no device address; one is fetched only when its usage includes
  // device addresses.
  out->device_address = 0;
  if (usage & VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT) {
    VkBufferDeviceAddressInfo a{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO};
    a.buffer = out->buffer;
    out->device_address = vkGetBufferDeviceAddress(device, &a);
  }
  return true;
}

// Resets the caller's struct to a default Buffer after freeing it.
void Context::DestroyBuffer(Buffer* buffer) {
  if (buffer->buffer || buffer->allocation) vmaDestroyBuffer(allocator, buffer->buffer, buffer->allocation);
  *buffer = Buffer{};
}

// Always a 2D, optimally tiled image starting in the undefined layout, so its first use must
// change the layout. The view spans every mip and layer with the given aspect; if the view fails,
// the image is freed and out reset.
bool Context::CreateImage(uint32_t format, uint32_t width, uint32_t height, uint32_t mip_levels, uint32_t layers,
                          uint32_t usage, uint32_t flags, VkImageViewType view_type, uint32_t aspect, Image* out,
                          uint32_t samples) {
  VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  info.flags = flags;
  info.imageType = VK_IMAGE_TYPE_2D;
  info.format = VkFormat(format);
  info.extent = {width, height, 1};
  info.mipLevels = mip_levels;
  info.arrayLayers = layers;
  info.samples = VkSampleCountFlagBits(samples);
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  info.usage = usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  VmaAllocationCreateInfo alloc{};
  alloc.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
  VkImage image = VK_NULL_HANDLE;
  VmaAllocation allocation = nullptr;
  if (vmaCreateImage(allocator, &info, &alloc, &image, &allocation, nullptr) != VK_SUCCESS) return false;

  VkImageViewCreateInfo v{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  v.image = image;
  v.viewType = view_type;
  v.format = VkFormat(format);
  v.subresourceRange = {aspect, 0, mip_levels, 0, layers};
  VkImageView view = VK_NULL_HANDLE;
  if (vkCreateImageView(device, &v, nullptr, &view) != VK_SUCCESS) {
    vmaDestroyImage(allocator, image, allocation);
    *out = Image{};
    return false;
  }
  *out = Image{image, view, allocation, format, width, height, mip_levels, layers, samples};
  return true;
}

// The view goes before the image it looks at, then the struct is reset to a default Image.
void Context::DestroyImage(Image* image) {
  if (image->view) vkDestroyImageView(device, image->view, nullptr);
  if (image->image || image->allocation) vmaDestroyImage(allocator, image->image, image->allocation);
  *image = Image{};
}

// Does nothing when the naming call was not found or no device exists.
void Context::SetName(VkObjectType type, uint64_t handle, const char* name) const {
  if (!set_name || !device) return;
  VkDebugUtilsObjectNameInfoEXT info{VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT};
  info.objectType = type;
  info.objectHandle = handle;
  info.pObjectName = name;
  set_name(device, &info);
}

// Picks the largest device-local heap, whose size is the limited one after CreateDevice, and
// compares the request with that heap's budget minus usage. Usage above budget gives false before
// the subtraction can wrap. Example: budget 6 GiB, usage 5 GiB, 2 GiB asked gives false.
bool Context::DeviceHasRoom(uint64_t bytes) const {
  if (!allocator) return false;
  uint32_t largest = UINT32_MAX;
  for (uint32_t h = 0; h < memory_properties.memoryHeapCount && h < VK_MAX_MEMORY_HEAPS; ++h) {
    const VkMemoryHeap& heap = memory_properties.memoryHeaps[h];
    if (!(heap.flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)) continue;
    if (largest == UINT32_MAX || heap.size > memory_properties.memoryHeaps[largest].size) largest = h;
  }
  if (largest == UINT32_MAX) return true;  // no device-local heap named: the allocation decides
  VmaBudget budgets[VK_MAX_MEMORY_HEAPS]{};
  vmaGetHeapBudgets(allocator, budgets);
  const VmaBudget& b = budgets[largest];
  return b.usage <= b.budget && bytes <= b.budget - b.usage;
}

uint64_t Context::DeviceMemoryInUse() const {
  if (!allocator) return 0;
  VmaTotalStatistics stats;
  vmaCalculateStatistics(allocator, &stats);
  // Bytes held in allocations across all heaps, not the larger memory blocks the allocator
  // reserved for them.
  return stats.total.statistics.allocationBytes;
}

}  // namespace zq6vk
