/*
 * Each call asks the test seam first: a non-success result from the installed fault function is
 * returned in place of the Vulkan call, otherwise the real call runs. Fence waits are bounded by
 * kFenceWaitNs. WaitForIdle gets its bound by running vkDeviceWaitIdle on a detached thread and
 * waiting on a condition variable that the thread signals.
 */
#include "render/vk_calls.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "os/thread_start.h"

namespace zq6render {

namespace {

// Null unless a test installs a fault; read relaxed on every call, since no other data is
// published with it.
std::atomic<detail::VulkanFault> g_fault{nullptr};

// The seam's answer for `call`, or VK_SUCCESS when the call is to be made.
VkResult Fault(const char* call) {
  const detail::VulkanFault fault = g_fault.load(std::memory_order_relaxed);
  return fault ? fault(call) : VK_SUCCESS;
}

}  // namespace

VkResult BeginCommands(VkCommandBuffer cmd) {
  if (const VkResult r = Fault("vkBeginCommandBuffer"); r != VK_SUCCESS) return r;
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  return vkBeginCommandBuffer(cmd, &begin);
}

VkResult EndCommands(VkCommandBuffer cmd) {
  if (const VkResult r = Fault("vkEndCommandBuffer"); r != VK_SUCCESS) return r;
  return vkEndCommandBuffer(cmd);
}

VkResult ResetCommands(VkCommandBuffer cmd) {
  if (const VkResult r = Fault("vkResetCommandBuffer"); r != VK_SUCCESS) return r;
  return vkResetCommandBuffer(cmd, 0);
}

VkResult Submit(VkQueue queue, const VkSubmitInfo2& submit, VkFence fence) {
  if (const VkResult r = Fault("vkQueueSubmit2"); r != VK_SUCCESS) return r;
  return vkQueueSubmit2(queue, 1, &submit, fence);
}

VkResult WaitForFence(VkDevice device, VkFence fence) {
  if (const VkResult r = Fault("vkWaitForFences"); r != VK_SUCCESS) return r;
  return vkWaitForFences(device, 1, &fence, VK_TRUE, kFenceWaitNs);
}

VkResult ResetFence(VkDevice device, VkFence fence) {
  if (const VkResult r = Fault("vkResetFences"); r != VK_SUCCESS) return r;
  return vkResetFences(device, 1, &fence);
}

VkResult WaitForIdle(VkDevice device) {
  if (const VkResult r = Fault("vkDeviceWaitIdle"); r != VK_SUCCESS) return r;
  // Shared with the waiting thread, which outlives this call when the bound passes.
  struct Wait {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    VkResult result = VK_SUCCESS;
  };
  // Held through a shared_ptr so that the detached thread's copy keeps the state alive after a
  // VK_TIMEOUT return.
  auto wait = std::make_shared<Wait>();
  std::thread waiter = zq6os::TryStartThread(nullptr, [device, wait] {
    const VkResult result = vkDeviceWaitIdle(device);
    std::lock_guard lock(wait->mutex);
    wait->result = result;
    wait->done = true;
    wait->done_cv.notify_all();
  });
  // Without a thread of its own the wait has no bound.
  if (!waiter.joinable()) return vkDeviceWaitIdle(device);
  // Detached rather than joined: after the bound passes, the thread may stay blocked in the driver
  // while this call returns.
  waiter.detach();
  std::unique_lock lock(wait->mutex);
  // The predicate covers a thread that finished before the wait began, and spurious wakeups; false
  // means the bound passed.
  if (!wait->done_cv.wait_for(lock, std::chrono::nanoseconds(kFenceWaitNs), [&] { return wait->done; })) {
    return VK_TIMEOUT;
  }
  return wait->result;
}

std::string ResultText(const char* call, VkResult result) {
  // For example, "vkQueueSubmit2" with VK_ERROR_DEVICE_LOST gives "vkQueueSubmit2: VkResult -4".
  return std::string(call) + ": VkResult " + std::to_string(int(result));
}

namespace detail {

void SetVulkanFaultForTest(VulkanFault fault) { g_fault.store(fault, std::memory_order_relaxed); }

}  // namespace detail
}  // namespace zq6render
