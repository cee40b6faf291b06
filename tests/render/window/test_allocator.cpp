// The memory-allocator stand-in on a device without a window, and the context's buffers and images on one
// with a window: mapping, coherence seen by the device, device addresses, statistics, and many threads
// creating and destroying at once.
#include <gtest/gtest.h>
#include <vk_mem_alloc.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "render/context.h"
#include "support/vulkan_fixture.h"

namespace {

// Adds one to the std::atomic<int> passed as user data for each message at error severity and
// prints it. The counter is atomic because the threaded test can make the layer report from
// several threads at once. Returning VK_FALSE lets the call that raised the message go on.
VKAPI_ATTR VkBool32 VKAPI_CALL CountErrors(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                           VkDebugUtilsMessageTypeFlagsEXT, const VkDebugUtilsMessengerCallbackDataEXT* data,
                                           void* count) {
  // The severity bits grow with severity, so this comparison takes error messages; the messenger
  // below asks for errors only anyway.
  if (severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) {
    static_cast<std::atomic<int>*>(count)->fetch_add(1);
    std::fprintf(stderr, "VULKAN ERROR: %s\n", data->pMessage);
  }
  return VK_FALSE;
}

// A device with buffer device addresses and no surface, under the validation layer when it is installed.
class Allocator : public ::testing::Test {
 protected:
  // Creates the instance, the device and the allocator in that order, each needing the one before.
  // When Vulkan or a device is missing the test is skipped, and TearDown still runs on whatever
  // handles were left null.
  void SetUp() override {
    uint32_t n = 0;
    vkEnumerateInstanceLayerProperties(&n, nullptr);
    std::vector<VkLayerProperties> layers(n);
    vkEnumerateInstanceLayerProperties(&n, layers.data());
    bool validation = false;
    // Validation is enabled only when the layer is listed. The debug-utils extension and the
    // chained messenger depend on the same condition, so the instance can still be created without
    // the layer.
    for (const auto& l : layers) validation |= std::strcmp(l.layerName, "VK_LAYER_KHRONOS_validation") == 0;
    const char* layer = "VK_LAYER_KHRONOS_validation";
    const char* extension = VK_EXT_DEBUG_UTILS_EXTENSION_NAME;
    VkDebugUtilsMessengerCreateInfoEXT messenger{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    messenger.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    messenger.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT;
    messenger.pfnUserCallback = CountErrors;
    messenger.pUserData = &errors_;
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.apiVersion = VK_API_VERSION_1_3;
    // Chaining the messenger into the instance's create info hands CountErrors and errors_ to the
    // instance without a separate messenger object.
    VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, validation ? &messenger : nullptr};
    info.pApplicationInfo = &app;
    info.enabledLayerCount = validation ? 1 : 0;
    // With a count of zero the name arrays are not read, so they can point at the single names in
    // either case.
    info.ppEnabledLayerNames = &layer;
    info.enabledExtensionCount = validation ? 1 : 0;
    info.ppEnabledExtensionNames = &extension;
    if (vkCreateInstance(&info, nullptr, &instance_) != VK_SUCCESS) GTEST_SKIP() << "no Vulkan here";
    // Asks for one device only. When more are present the call returns VK_INCOMPLETE, a positive
    // code, so only negative results and an empty count mean there is no device.
    n = 1;
    if (vkEnumeratePhysicalDevices(instance_, &n, &physical_) < 0 || n == 0) GTEST_SKIP() << "no Vulkan device";
    vkGetPhysicalDeviceMemoryProperties(physical_, &memory_);

    // bufferDeviceAddress is enabled because the allocator is created with the device-address flag
    // and the buffers below use SHADER_DEVICE_ADDRESS usage.
    VkPhysicalDeviceVulkan12Features f12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    f12.bufferDeviceAddress = VK_TRUE;
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    // Queue family 0 is used without querying for it; the copy test's command pool leaves its
    // family at the zero default to match.
    queue.queueFamilyIndex = 0;
    queue.queueCount = 1;
    queue.pQueuePriorities = &priority;
    VkDeviceCreateInfo device{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, &f12};
    device.queueCreateInfoCount = 1;
    device.pQueueCreateInfos = &queue;
    ASSERT_EQ(vkCreateDevice(physical_, &device, nullptr, &device_), VK_SUCCESS);
    vkGetDeviceQueue(device_, 0, 0, &queue_);

    // The allocator gets only the two loader entry points and finds the rest itself for API
    // version 1.3.
    VmaVulkanFunctions functions{vkGetInstanceProcAddr, vkGetDeviceProcAddr};
    VmaAllocatorCreateInfo create{};
    create.flags = VMA_ALLOCATOR_CREATE_BUFFER_DEVICE_ADDRESS_BIT;
    create.physicalDevice = physical_;
    create.device = device_;
    create.instance = instance_;
    create.vulkanApiVersion = VK_API_VERSION_1_3;
    create.pVulkanFunctions = &functions;
    ASSERT_EQ(vmaCreateAllocator(&create, &allocator_), VK_SUCCESS);
  }
  // Destroys the objects in reverse creation order. Each handle is checked because a skipped or
  // failed SetUp leaves the later ones null. The error count is checked only after every object is
  // gone.
  void TearDown() override {
    if (allocator_) vmaDestroyAllocator(allocator_);
    if (device_) vkDestroyDevice(device_, nullptr);
    if (instance_) vkDestroyInstance(instance_, nullptr);
    EXPECT_EQ(errors_.load(), 0) << "the validation layer reported errors";
  }

  // Host buffers are persistently mapped and must be host-visible and coherent, so writes through
  // pMappedData reach the device with no flush. With the AUTO usages the allocator needs a
  // host-access flag on a mapped allocation. Device buffers get no flags and stay unmapped, which
  // leaves pMappedData null.
  VkResult MakeBuffer(uint64_t size, VkBufferUsageFlags usage, bool host, VkBuffer* buffer, VmaAllocation* allocation,
                      VmaAllocationInfo* info) {
    VkBufferCreateInfo b{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    b.size = size;
    b.usage = usage;
    VmaAllocationCreateInfo a{};
    a.usage = host ? VMA_MEMORY_USAGE_AUTO_PREFER_HOST : VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    if (host) {
      a.flags = VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;
      a.requiredFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    }
    return vmaCreateBuffer(allocator_, &b, &a, buffer, allocation, info);
  }

  // Bytes in all live allocations across every heap. The tests compare it before and after to see
  // that destroying returns everything.
  uint64_t Allocated() {
    VmaTotalStatistics stats;
    vmaCalculateStatistics(allocator_, &stats);
    return stats.total.statistics.allocationBytes;
  }

  std::atomic<int> errors_{0};
  VkInstance instance_ = VK_NULL_HANDLE;
  VkPhysicalDevice physical_ = VK_NULL_HANDLE;
  VkPhysicalDeviceMemoryProperties memory_{};
  VkDevice device_ = VK_NULL_HANDLE;
  VkQueue queue_ = VK_NULL_HANDLE;
  VmaAllocator allocator_ = nullptr;
};

TEST_F(Allocator, AHostWriteIsReadBackByADeviceCopy) {
  VkBuffer source, target;
  VmaAllocation source_memory, target_memory;
  VmaAllocationInfo source_info{}, target_info{};
  // 1 MiB, which is 262144 32-bit words.
  constexpr uint64_t kSize = 1 << 20;
  const uint32_t usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  ASSERT_EQ(MakeBuffer(kSize, usage, true, &source, &source_memory, &source_info), VK_SUCCESS);
  ASSERT_EQ(MakeBuffer(kSize, usage, true, &target, &target_memory, &target_info), VK_SUCCESS);
  ASSERT_NE(source_info.pMappedData, nullptr);
  ASSERT_NE(target_info.pMappedData, nullptr);
  const VkMemoryPropertyFlags flags = memory_.memoryTypes[source_info.memoryType].propertyFlags;
  EXPECT_TRUE(flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT);
  EXPECT_TRUE(flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
  // A persistently mapped allocation reports the same pointer when queried again, and mapping it
  // once more yields that pointer too. The unmap balances only that extra map and leaves the
  // persistent mapping in place.
  VmaAllocationInfo again{};
  vmaGetAllocationInfo(allocator_, source_memory, &again);
  EXPECT_EQ(again.pMappedData, source_info.pMappedData);
  void* mapped = nullptr;
  ASSERT_EQ(vmaMapMemory(allocator_, source_memory, &mapped), VK_SUCCESS);
  EXPECT_EQ(mapped, source_info.pMappedData);
  vmaUnmapMemory(allocator_, source_memory);

  auto* words = static_cast<uint32_t*>(source_info.pMappedData);
  // The multiplier is odd, so i times it modulo 2^32 differs for every i below 2^32. All 262144
  // words therefore differ, and a shifted or partial copy cannot match.
  for (uint32_t i = 0; i < kSize / 4; ++i) words[i] = i * 2654435761u;
  // The target starts zeroed, so a copy that never ran fails the comparison.
  std::memset(target_info.pMappedData, 0, kSize);

  // The pool's family stays 0, the family the queue was taken from. The allocate info's level is
  // left at zero, which is the primary level.
  VkCommandPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  VkCommandPool pool;
  ASSERT_EQ(vkCreateCommandPool(device_, &pool_info, nullptr, &pool), VK_SUCCESS);
  VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  allocate.commandPool = pool;
  allocate.commandBufferCount = 1;
  VkCommandBuffer cmd;
  ASSERT_EQ(vkAllocateCommandBuffers(device_, &allocate, &cmd), VK_SUCCESS);
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  vkBeginCommandBuffer(cmd, &begin);
  const VkBufferCopy copy{0, 0, kSize};
  vkCmdCopyBuffer(cmd, source, target, 1, &copy);
  vkEndCommandBuffer(cmd);
  VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &cmd;
  ASSERT_EQ(vkQueueSubmit(queue_, 1, &submit, VK_NULL_HANDLE), VK_SUCCESS);
  // Waiting for the queue to go idle is the only synchronisation before the host reads; coherent
  // memory needs no invalidate.
  vkQueueWaitIdle(queue_);
  EXPECT_EQ(std::memcmp(target_info.pMappedData, source_info.pMappedData, kSize), 0);

  // Destroying the pool frees the command buffer along with it.
  vkDestroyCommandPool(device_, pool, nullptr);
  vmaDestroyBuffer(allocator_, source, source_memory);
  vmaDestroyBuffer(allocator_, target, target_memory);
}

// The allocation count of 3 checked below holds because each test gets a fresh allocator, so these
// three allocations are its only ones.
TEST_F(Allocator, DeviceAddressesStatisticsAndImages) {
  const uint64_t before = Allocated();
  VkBuffer buffer, local;
  VmaAllocation memory, local_memory;
  VmaAllocationInfo info{}, local_info{};
  // 0x3000000 bytes is 48 MiB, host-visible and with a device address.
  ASSERT_EQ(MakeBuffer(0x3000000, VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, true,
                       &buffer, &memory, &info),
            VK_SUCCESS);
  VkBufferDeviceAddressInfo address{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO};
  address.buffer = buffer;
  // A buffer with SHADER_DEVICE_ADDRESS usage, under an allocator created with the device-address
  // flag, has a non-zero address.
  EXPECT_NE(vkGetBufferDeviceAddress(device_, &address), 0u);
  ASSERT_EQ(MakeBuffer(4096, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, false, &local, &local_memory, &local_info), VK_SUCCESS);
  EXPECT_EQ(local_info.pMappedData, nullptr);

  VkImageCreateInfo image_info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  image_info.imageType = VK_IMAGE_TYPE_2D;
  image_info.format = VK_FORMAT_R8G8B8A8_UNORM;
  image_info.extent = {256, 256, 1};
  image_info.mipLevels = 1;
  image_info.arrayLayers = 1;
  image_info.samples = VK_SAMPLE_COUNT_1_BIT;
  image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
  image_info.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
  VmaAllocationCreateInfo device_memory{};
  device_memory.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
  VkImage image;
  VmaAllocation image_memory;
  VmaAllocationInfo image_allocation{};
  ASSERT_EQ(vmaCreateImage(allocator_, &image_info, &device_memory, &image, &image_memory, &image_allocation), VK_SUCCESS);
  // Optimal tiling may add padding, so the size is only bounded below, by 256 × 256 × 4 = 262144
  // bytes.
  EXPECT_GE(image_allocation.size, 256u * 256 * 4);

  VmaTotalStatistics stats;
  vmaCalculateStatistics(allocator_, &stats);
  // The lower bound is 50331648 + 4096 + 262144 bytes above `before`. The check uses GE because
  // allocations may be rounded up.
  EXPECT_GE(stats.total.statistics.allocationBytes, before + 0x3000000 + 4096 + 256 * 256 * 4);
  EXPECT_EQ(stats.total.statistics.allocationCount, 3u);
  // The test expects all three allocations in the heap of the host buffer's memory type, which
  // holds only where host and device-preferred memory share one heap.
  EXPECT_EQ(stats.memoryHeap[memory_.memoryTypes[info.memoryType].heapIndex].statistics.allocationCount, 3u);

  vmaDestroyImage(allocator_, image, image_memory);
  vmaDestroyBuffer(allocator_, buffer, memory);
  vmaDestroyBuffer(allocator_, local, local_memory);
  // Destroying everything brings the total back exactly to where it started.
  EXPECT_EQ(Allocated(), before);
}

TEST_F(Allocator, ARequiredPropertyNoTypeHasIsRefused) {
  VkBufferCreateInfo b{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  b.size = 64;
  b.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
  VmaAllocationCreateInfo a{};
  // The device is created without protected memory, so no memory type has this required flag and
  // creation has to fail.
  a.requiredFlags = VK_MEMORY_PROPERTY_PROTECTED_BIT;
  // Non-null starting values show that a failed create writes null to both outputs rather than
  // leaving them as they were.
  VkBuffer buffer = reinterpret_cast<VkBuffer>(uintptr_t(1));
  VmaAllocation allocation = reinterpret_cast<VmaAllocation>(uintptr_t(1));
  EXPECT_NE(vmaCreateBuffer(allocator_, &b, &a, &buffer, &allocation, nullptr), VK_SUCCESS);
  EXPECT_EQ(buffer, VK_NULL_HANDLE);
  EXPECT_EQ(allocation, nullptr);
  // The failed attempt leaves nothing allocated.
  EXPECT_EQ(Allocated(), 0u);
}

// 8 threads × 50 rounds make 400 buffers through one allocator. The allocator synchronises itself
// because it is not created with the externally-synchronised flag.
TEST_F(Allocator, ThreadsCreateAndDestroyAtOnce) {
  constexpr int kThreads = 8, kRounds = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        VkBuffer buffer;
        VmaAllocation memory;
        VmaAllocationInfo info{};
        // Sizes cycle through 4096 × 1..7. For example, t = 3 and i = 5 give (8 % 7) + 1 = 2, so
        // 8192 bytes, and threads hold different sizes at the same moment.
        const uint64_t size = 4096u * uint64_t(1 + (t + i) % 7);
        if (MakeBuffer(size, VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT, true, &buffer, &memory, &info) != VK_SUCCESS ||
            !info.pMappedData) {
          // Failures are counted here and checked on the main thread once every thread has been
          // joined.
          failures.fetch_add(1);
          continue;
        }
        // Writes the whole buffer through its mapping, so every byte of each mapped range is
        // touched while other threads allocate and free.
        std::memset(info.pMappedData, t, size);
        vmaDestroyBuffer(allocator_, buffer, memory);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // With every buffer destroyed, nothing remains allocated.
  EXPECT_EQ(Allocated(), 0u);
}

// The context's buffers: host-visible ones mapped and coherent, device-address ones addressed, and the
// memory in use following what is made and destroyed.
class ContextMemory : public zq6test::VulkanWindowTest {};

// The display must be started before the window is made, and the context must be initialised on
// the window before any buffer or image is created.
TEST_F(ContextMemory, BuffersAndImagesCountInTheMemoryInUse) {
  StartDisplay();
  auto& window = MakeWindow(640, 360);
  zq6vk::Context context;
  std::string error;
  ASSERT_TRUE(context.Initialize(window.Info(), &error)) << error;
  // Taken after Initialize, so the context's own allocations are part of the baseline.
  const uint64_t before = context.DeviceMemoryInUse();

  zq6vk::Buffer host, addressed, local;
  ASSERT_TRUE(context.CreateBuffer(65536, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true, &host));
  EXPECT_NE(host.mapped, nullptr);
  EXPECT_EQ(host.size, 65536u);
  // Without SHADER_DEVICE_ADDRESS usage, no address is taken.
  EXPECT_EQ(host.device_address, 0u);
  // Writes the whole 64 KiB through the mapping.
  std::memset(host.mapped, 0x5A, 65536);
  ASSERT_TRUE(context.CreateBuffer(1 << 20, VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT, true, &addressed));
  EXPECT_NE(addressed.device_address, 0u);
  ASSERT_TRUE(context.CreateBuffer(4096, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, false, &local));
  EXPECT_EQ(local.mapped, nullptr);

  zq6vk::Image image;
  // A 64 × 32 RGBA8 image with 3 mip levels and 2 layers, viewed as a 2D array.
  ASSERT_TRUE(context.CreateImage(VK_FORMAT_R8G8B8A8_UNORM, 64, 32, 3, 2, VK_IMAGE_USAGE_SAMPLED_BIT, 0,
                                  VK_IMAGE_VIEW_TYPE_2D_ARRAY, VK_IMAGE_ASPECT_COLOR_BIT, &image));
  EXPECT_NE(image.view, VK_NULL_HANDLE);
  EXPECT_EQ(std::tie(image.width, image.height, image.mip_levels, image.layers, image.samples),
            std::make_tuple(64u, 32u, 3u, 2u, uint32_t(VK_SAMPLE_COUNT_1_BIT)));
  context.SetName(VK_OBJECT_TYPE_IMAGE, uint64_t(image.image), "test image");

  // The bound counts only level 0 of the image's two layers, 64 × 32 × 4 × 2 = 16384 bytes, plus
  // 65536 + 1048576 + 4096 bytes for the buffers. The smaller levels and any padding only add to
  // it.
  EXPECT_GE(context.DeviceMemoryInUse(), before + 65536 + (1 << 20) + 4096 + 64 * 32 * 4 * 2);
  context.DestroyBuffer(&host);
  context.DestroyBuffer(&addressed);
  context.DestroyBuffer(&local);
  context.DestroyImage(&image);
  // Destroying returns the memory in use to the baseline and resets the records: handles become
  // null and mip_levels goes back to 1.
  EXPECT_EQ(context.DeviceMemoryInUse(), before);
  EXPECT_EQ(host.buffer, VK_NULL_HANDLE);
  EXPECT_EQ(image.mip_levels, 1u);
  EXPECT_EQ(image.image, VK_NULL_HANDLE);
  // Destroying an empty record does nothing.
  context.DestroyBuffer(&host);
  context.DestroyImage(&image);
}

}  // namespace
