// The Vulkan context on a window of the test's own display, with lavapipe and the validation layer.
#include <gtest/gtest.h>

#include <cstring>

#include "render/context.h"
#include "support/vulkan_fixture.h"

namespace {

using zq6test::VulkanWindowTest;

class ContextWindow : public VulkanWindowTest {};

// Stderr is captured before the context exists, so the swapchain lines of both builds, at 1280 ×
// 720 and at 800 × 600, land in the capture. The context lives in the inner scope so that it is
// destroyed before the capture ends.
TEST_F(ContextWindow, BuildsTheSwapchainOfTheWindowAndRebuildsItAtANewSize) {
  StartDisplay();
  auto& window = MakeWindow(1280, 720);
  ::testing::internal::CaptureStderr();
  {
    zq6vk::Context context;
    std::string error;
    ASSERT_TRUE(context.Initialize(window.Info(), &error)) << error;
    EXPECT_EQ(context.swapchain_width, 1280u);
    EXPECT_EQ(context.swapchain_height, 720u);
    // Both the requested and the built present mode are expected to be 1.
    EXPECT_EQ(context.present_mode, 1);
    EXPECT_EQ(context.built_present_mode, 1);

    // After the resize, AcquireNext is what rebuilds the swapchain at the window's new size, so
    // the dimensions are checked only after that call.
    window.Resize(800, 600);
    VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    VkSemaphore semaphore;
    ASSERT_EQ(vkCreateSemaphore(context.device, &info, nullptr, &semaphore), VK_SUCCESS);
    zq6vk::Context::Frame frame;
    ASSERT_TRUE(context.AcquireNext(semaphore, &frame));
    EXPECT_EQ(context.swapchain_width, 800u);
    EXPECT_EQ(context.swapchain_height, 600u);
    // The acquired image goes to the present layout in a submit that waits for it, and is presented.
    VkCommandPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pool_info.queueFamilyIndex = context.queue_family;
    VkCommandPool pool;
    ASSERT_EQ(vkCreateCommandPool(context.device, &pool_info, nullptr, &pool), VK_SUCCESS);
    VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    allocate.commandPool = pool;
    allocate.commandBufferCount = 1;
    VkCommandBuffer cmd;
    ASSERT_EQ(vkAllocateCommandBuffers(context.device, &allocate, &cmd), VK_SUCCESS);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    vkBeginCommandBuffer(cmd, &begin);
    VkImageMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    barrier.srcStageMask = barrier.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    // UNDEFINED as the old layout discards the image's contents, which loses nothing because
    // nothing was drawn into it.
    barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    barrier.newLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = frame.image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dependency.imageMemoryBarrierCount = 1;
    dependency.pImageMemoryBarriers = &barrier;
    vkCmdPipelineBarrier2(cmd, &dependency);
    vkEndCommandBuffer(cmd);
    VkCommandBufferSubmitInfo command{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
    command.commandBuffer = cmd;
    VkSemaphoreSubmitInfo wait{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
    wait.semaphore = semaphore;
    wait.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    VkSemaphoreSubmitInfo signal{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
    // Signals the context's semaphore for this image, which is then given to Present to wait on
    // before the image is shown.
    signal.semaphore = context.semaphores[frame.index];
    signal.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    VkSubmitInfo2 submit{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
    submit.commandBufferInfoCount = 1;
    submit.pCommandBufferInfos = &command;
    submit.waitSemaphoreInfoCount = 1;
    submit.pWaitSemaphoreInfos = &wait;
    submit.signalSemaphoreInfoCount = 1;
    submit.pSignalSemaphoreInfos = &signal;
    ASSERT_EQ(vkQueueSubmit2(context.queue, 1, &submit, VK_NULL_HANDLE), VK_SUCCESS);
    EXPECT_TRUE(context.Present(frame, context.semaphores[frame.index]));
    // The device must be idle before the semaphore and the pool are destroyed, because the submit
    // above may still be using them.
    vkDeviceWaitIdle(context.device);
    vkDestroySemaphore(context.device, semaphore, nullptr);
    vkDestroyCommandPool(context.device, pool, nullptr);
  }
  const std::string out = ::testing::internal::GetCapturedStderr();
  // Writes the captured text back to stderr so it still appears in the test log.
  std::fputs(out.c_str(), stderr);
  // Each swapchain build prints one such line, and both sizes must appear.
  EXPECT_NE(out.find("VULKAN swapchain 1280x720, 4 images, format 44, present mode 1 on llvmpipe"), std::string::npos)
      << out;
  EXPECT_NE(out.find("VULKAN swapchain 800x600, 4 images, format 44, present mode 1 on llvmpipe"), std::string::npos)
      << out;
}

}  // namespace
