// The renderer's queue and command-buffer calls whose results decide whether frames can go on: beginning
// and ending a command buffer, submitting it and waiting for its fence. A submission that failed leaves
// its fence unsignalled and a lost device never signals one, so every fence is waited for with a bound;
// the renderer ends its frames at the first failure instead of blocking its thread for ever.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <string>

namespace zq6render {

// How long a fence may take before the device counts as hung: far beyond any frame, also of a software
// device on a loaded machine (its first frame after a change of resolution writes hundreds of megabytes of
// fresh image memory and has taken 40 s on a busy two-core machine).
inline constexpr uint64_t kFenceWaitNs = 60'000'000'000ull;

// Each returns the call's result. BeginCommands begins for one submission; WaitForFence gives VK_TIMEOUT
// once kFenceWaitNs have passed.
VkResult BeginCommands(VkCommandBuffer cmd);
VkResult EndCommands(VkCommandBuffer cmd);
VkResult ResetCommands(VkCommandBuffer cmd);
VkResult Submit(VkQueue queue, const VkSubmitInfo2& submit, VkFence fence);
VkResult WaitForFence(VkDevice device, VkFence fence);
VkResult ResetFence(VkDevice device, VkFence fence);
// vkDeviceWaitIdle under the same bound (the call itself has none): it runs on a thread of its own, and
// VK_TIMEOUT comes back once kFenceWaitNs have passed, that thread left blocked in the driver. The device
// must then be left as it is (nothing destroyed that it may still use).
VkResult WaitForIdle(VkDevice device);

// A sequence of the calls above: the one that failed and its result, or none (true) when all succeeded.
struct CallResult {
  const char* call = nullptr;
  VkResult result = VK_SUCCESS;
  explicit operator bool() const { return call == nullptr; }
};

// "<call>: VkResult <n>", the form the renderer's start gives its failures.
std::string ResultText(const char* call, VkResult result);

namespace detail {

// A test's stand-in for the device: called with the name of each call above ("vkBeginCommandBuffer",
// "vkEndCommandBuffer", "vkResetCommandBuffer", "vkQueueSubmit2", "vkWaitForFences", "vkResetFences",
// "vkDeviceWaitIdle") before it is made; a result other than VK_SUCCESS is returned in its place and the
// call is not made.
// nullptr (the default) leaves every call to the device.
using VulkanFault = VkResult (*)(const char* call);
void SetVulkanFaultForTest(VulkanFault fault);

}  // namespace detail
}  // namespace zq6render
