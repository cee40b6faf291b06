// Three small races with the Vulkan driver (lavapipe with the validation layer), built like the tests of
// the ThreadSanitizer configuration, to show which reports are the driver's own: run with the case's name,
// each makes the reports it is named for and ends with 0.
//   copy           a thread of ours writes a mapped buffer, unordered before the driver's copy out of it
//                  (a race of ours against the driver's access);
//   driver-thread  the driver's own thread frees through our allocation callbacks while our thread does
//                  too (a race entirely in our code, on a thread the driver created);
//   driver         compute pipelines made on two threads and dispatched: only the driver's own work.
#include <vulkan/vulkan.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>


namespace {

// SPIR-V of:
//   #version 450
//   layout(local_size_x = 64) in;
//   layout(std430, binding = 0) buffer Data { uint v[]; } data;
//   void main() { data.v[gl_GlobalInvocationID.x] = gl_GlobalInvocationID.x * 3u + 1u; }
constexpr uint32_t kFillComp[] = {
    0x07230203, 0x00010000, 0x0008000b, 0x0000001e, 0x00000000, 0x00020011, 0x00000001, 0x0006000b,
    0x00000001, 0x4c534c47, 0x6474732e, 0x3035342e, 0x00000000, 0x0003000e, 0x00000000, 0x00000001,
    0x0006000f, 0x00000005, 0x00000004, 0x6e69616d, 0x00000000, 0x0000000f, 0x00060010, 0x00000004,
    0x00000011, 0x00000040, 0x00000001, 0x00000001, 0x00030003, 0x00000002, 0x000001c2, 0x00040005,
    0x00000004, 0x6e69616d, 0x00000000, 0x00040005, 0x00000008, 0x61746144, 0x00000000, 0x00040006,
    0x00000008, 0x00000000, 0x00000076, 0x00040005, 0x0000000a, 0x61746164, 0x00000000, 0x00080005,
    0x0000000f, 0x475f6c67, 0x61626f6c, 0x766e496c, 0x7461636f, 0x496e6f69, 0x00000044, 0x00040047,
    0x00000007, 0x00000006, 0x00000004, 0x00050048, 0x00000008, 0x00000000, 0x00000023, 0x00000000,
    0x00030047, 0x00000008, 0x00000003, 0x00040047, 0x0000000a, 0x00000022, 0x00000000, 0x00040047,
    0x0000000a, 0x00000021, 0x00000000, 0x00040047, 0x0000000f, 0x0000000b, 0x0000001c, 0x00040047,
    0x0000001d, 0x0000000b, 0x00000019, 0x00020013, 0x00000002, 0x00030021, 0x00000003, 0x00000002,
    0x00040015, 0x00000006, 0x00000020, 0x00000000, 0x0003001d, 0x00000007, 0x00000006, 0x0003001e,
    0x00000008, 0x00000007, 0x00040020, 0x00000009, 0x00000002, 0x00000008, 0x0004003b, 0x00000009,
    0x0000000a, 0x00000002, 0x00040015, 0x0000000b, 0x00000020, 0x00000001, 0x0004002b, 0x0000000b,
    0x0000000c, 0x00000000, 0x00040017, 0x0000000d, 0x00000006, 0x00000003, 0x00040020, 0x0000000e,
    0x00000001, 0x0000000d, 0x0004003b, 0x0000000e, 0x0000000f, 0x00000001, 0x0004002b, 0x00000006,
    0x00000010, 0x00000000, 0x00040020, 0x00000011, 0x00000001, 0x00000006, 0x0004002b, 0x00000006,
    0x00000016, 0x00000003, 0x0004002b, 0x00000006, 0x00000018, 0x00000001, 0x00040020, 0x0000001a,
    0x00000002, 0x00000006, 0x0004002b, 0x00000006, 0x0000001c, 0x00000040, 0x0006002c, 0x0000000d,
    0x0000001d, 0x0000001c, 0x00000018, 0x00000018, 0x00050036, 0x00000002, 0x00000004, 0x00000000,
    0x00000003, 0x000200f8, 0x00000005, 0x00050041, 0x00000011, 0x00000012, 0x0000000f, 0x00000010,
    0x0004003d, 0x00000006, 0x00000013, 0x00000012, 0x00050041, 0x00000011, 0x00000014, 0x0000000f,
    0x00000010, 0x0004003d, 0x00000006, 0x00000015, 0x00000014, 0x00050084, 0x00000006, 0x00000017,
    0x00000015, 0x00000016, 0x00050080, 0x00000006, 0x00000019, 0x00000017, 0x00000018, 0x00060041,
    0x0000001a, 0x0000001b, 0x0000000a, 0x0000000c, 0x00000013, 0x0003003e, 0x0000001b, 0x00000019,
    0x000100fd, 0x00010038,
};

// Any Vulkan call that returns something other than VK_SUCCESS prints the failed expression and
// its line, then exits with 2, not the 0 the test expects. The do/while(0) wrapper lets the macro
// stand as one statement after an if.
#define CHECK(x)                                                   \
  do {                                                             \
    if ((x) != VK_SUCCESS) {                                       \
      std::fprintf(stderr, "failed: %s (line %d)\n", #x, __LINE__); \
      std::exit(2);                                                \
    }                                                              \
  } while (0)

long g_frees = 0;  // written by our allocator's free on whichever thread calls it: unsynchronised on purpose

// Rounds the size up to a multiple of the alignment, which aligned_alloc requires. For example,
// size 100 with alignment 16 gives (100 + 15) / 16 * 16 = 112.
void* VKAPI_CALL Allocate(void*, size_t size, size_t alignment, VkSystemAllocationScope) {
  return aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}
// Always returns a new block, even when `old` is null; in that case it acts like Allocate.
void* VKAPI_CALL Reallocate(void*, void* old, size_t size, size_t alignment, VkSystemAllocationScope) {
  void* fresh = aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  if (old) {
    std::memcpy(fresh, old, size);  // the stand-in knows no old size; only small blocks pass here
    free(old);
  }
  return fresh;
}
// Kept out of line so that it shows as its own frame in ThreadSanitizer stacks, where the test
// looks for "CountedFree". The increment is the racing access when the driver's thread and ours
// free at the same time.
__attribute__((noinline)) void VKAPI_CALL CountedFree(void*, void* memory) {
  ++g_frees;
  free(memory);
}

// Holds one instance, its first physical device, one device and queue 0 of family 0. Buffer and
// Submit both work on these. `callbacks` is passed to the device only when the constructor is
// given true.
struct Gpu {
  VkInstance instance;
  VkPhysicalDevice physical;
  VkDevice device;
  VkQueue queue;
  uint32_t family = 0;
  // Order follows VkAllocationCallbacks: user data, allocation, reallocation, free, then the two
  // notification hooks left null.
  VkAllocationCallbacks callbacks{nullptr, Allocate, Reallocate, CountedFree, nullptr, nullptr};

  explicit Gpu(bool own_allocator) {
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo ici{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    ici.pApplicationInfo = &app;
    CHECK(vkCreateInstance(&ici, nullptr, &instance));
    // With n = 1, only the first physical device the instance lists is taken.
    uint32_t n = 1;
    vkEnumeratePhysicalDevices(instance, &n, &physical);
    float priority = 1.0f;
    VkDeviceQueueCreateInfo qci{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    // Family 0 is used here and again in Submit's command pool, so both agree on the same queue.
    qci.queueFamilyIndex = family;
    qci.queueCount = 1;
    qci.pQueuePriorities = &priority;
    VkDeviceCreateInfo dci{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    // With own_allocator, every device-level allocation and free the driver makes goes through
    // Allocate, Reallocate and CountedFree, on whatever thread the driver uses.
    CHECK(vkCreateDevice(physical, &dci, own_allocator ? &callbacks : nullptr, &device));
    vkGetDeviceQueue(device, family, 0, &queue);
  }

  // Creates a buffer usable as copy source, copy destination and storage buffer. It backs the
  // buffer with host-visible, coherent memory bound at offset 0, and maps the first `size` bytes
  // into *mapped, which stays mapped.
  VkBuffer Buffer(VkDeviceSize size, VkDeviceMemory* memory, void** mapped) {
    VkBufferCreateInfo bci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bci.size = size;
    bci.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    VkBuffer buffer;
    CHECK(vkCreateBuffer(device, &bci, nullptr, &buffer));
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(device, buffer, &req);
    VkPhysicalDeviceMemoryProperties props;
    vkGetPhysicalDeviceMemoryProperties(physical, &props);
    uint32_t type = 0;
    // Stops at the first memory type that the buffer allows (its bit set in memoryTypeBits) and
    // that has both wanted property flags.
    for (; type < props.memoryTypeCount; ++type) {
      const VkMemoryPropertyFlags want = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
      if ((req.memoryTypeBits & (1u << type)) && (props.memoryTypes[type].propertyFlags & want) == want) break;
    }
    VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    mai.allocationSize = req.size;
    mai.memoryTypeIndex = type;
    CHECK(vkAllocateMemory(device, &mai, nullptr, memory));
    CHECK(vkBindBufferMemory(device, buffer, *memory, 0));
    // The memory is coherent, so host writes and reads through this mapping need no flush or
    // invalidate calls.
    CHECK(vkMapMemory(device, *memory, 0, size, 0, mapped));
    return buffer;
  }

  // Records `record` into a fresh command buffer, submits it and waits.
  template <typename Record>
  void Submit(Record record, const std::function<void()>& after_submit = {}) {
    // Each call makes its own pool, command buffer and fence and destroys them before returning.
    // Calls therefore share nothing and run one after another.
    VkCommandPoolCreateInfo pci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    pci.queueFamilyIndex = family;
    VkCommandPool pool;
    CHECK(vkCreateCommandPool(device, &pci, nullptr, &pool));
    VkCommandBufferAllocateInfo cai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    cai.commandPool = pool;
    cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cai.commandBufferCount = 1;
    VkCommandBuffer cmd;
    CHECK(vkAllocateCommandBuffers(device, &cai, &cmd));
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    CHECK(vkBeginCommandBuffer(cmd, &begin));
    record(cmd);
    CHECK(vkEndCommandBuffer(cmd));
    // The fence starts unsignalled; the submit below signals it when the work completes.
    VkFenceCreateInfo fci{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    VkFence fence;
    CHECK(vkCreateFence(device, &fci, nullptr, &fence));
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cmd;
    CHECK(vkQueueSubmit(queue, 1, &si, fence));
    // Runs while the submitted work may still be in the driver's hands. DriverThreadCase relies on
    // this overlap to free on our thread while the driver's thread frees.
    if (after_submit) after_submit();
    CHECK(vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX));
    vkDestroyFence(device, fence, nullptr);
    // Destroying the pool also frees the command buffer allocated from it.
    vkDestroyCommandPool(device, pool, nullptr);
  }
};

// Ours against the driver's copy: a thread of ours writes a mapped buffer with nothing ordering the write
// before the driver's copy out of it.
__attribute__((noinline)) void WriteMapped(uint32_t* words, uint32_t value) {
  // 256 four-byte words cover the whole 1024-byte source buffer that the copy reads.
  for (int i = 0; i < 256; ++i) words[i] = value;
}

// Uses no allocation callbacks, so the only shared memory of ours is the mapped source buffer.
int CopyCase() {
  Gpu gpu(false);
  VkDeviceMemory src_memory, dst_memory;
  void *src, *dst;
  VkBuffer from = gpu.Buffer(1024, &src_memory, &src);
  VkBuffer to = gpu.Buffer(1024, &dst_memory, &dst);
  // The spin on `written` makes the write happen before the submit in real time. Because the store
  // and load are relaxed, ThreadSanitizer sees no happens-before edge and reports WriteMapped
  // against the driver's read.
  std::atomic<bool> written{false};
  std::thread writer([&] {
    WriteMapped(static_cast<uint32_t*>(src), 0x5EED);
    written.store(true, std::memory_order_relaxed);  // relaxed: orders nothing for the copy
  });
  while (!written.load(std::memory_order_relaxed)) std::this_thread::yield();
  gpu.Submit([&](VkCommandBuffer cmd) {
    // Copies all 1024 bytes, from offset 0 of `from` to offset 0 of `to`.
    VkBufferCopy region{0, 0, 1024};
    vkCmdCopyBuffer(cmd, from, to, 1, &region);
  });
  writer.join();
  // Submit has waited on its fence, so the first destination word holds what the writer stored,
  // printed as 5eed.
  std::printf("copied %x\n", static_cast<uint32_t*>(dst)[0]);
  return 0;
}

// Ours on a thread the driver made: the driver's submit thread frees through our allocator while this
// thread does too.
int DriverThreadCase() {
  // Set before the instance and device exist, so the variable is already in the environment when
  // the driver starts.
  setenv("MESA_VK_ENABLE_SUBMIT_THREAD", "1", 1);
  // True: the driver's own frees reach CountedFree as well as ours.
  Gpu gpu(true);
  // Twenty rounds, each creating and destroying 20 fences through our callbacks while a submit is
  // pending. That makes 400 create/destroy pairs that can overlap the driver's thread.
  for (int round = 0; round < 20; ++round) {
    gpu.Submit([](VkCommandBuffer) {},
               [&] {
                 for (int i = 0; i < 20; ++i) {
                   VkFenceCreateInfo fci{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
                   VkFence fence;
                   CHECK(vkCreateFence(gpu.device, &fci, &gpu.callbacks, &fence));
                   vkDestroyFence(gpu.device, fence, &gpu.callbacks);
                 }
               });
  }
  // Reads g_frees on the main thread after all submits have waited.
  std::printf("frees %ld\n", g_frees);
  return 0;
}

// Only the driver's own work: compute pipelines made on two threads at once and dispatched, as the
// renderer's pipeline threads do.
int DriverCase() {
  // Uses no callbacks, so the two pipeline threads touch no memory of ours and any race is in the
  // driver.
  Gpu gpu(false);
  VkShaderModuleCreateInfo smci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  smci.codeSize = sizeof kFillComp;
  smci.pCode = kFillComp;
  VkShaderModule module;
  CHECK(vkCreateShaderModule(gpu.device, &smci, nullptr, &module));
  VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
  VkDescriptorSetLayoutCreateInfo dslci{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  dslci.bindingCount = 1;
  dslci.pBindings = &binding;
  VkDescriptorSetLayout set_layout;
  CHECK(vkCreateDescriptorSetLayout(gpu.device, &dslci, nullptr, &set_layout));
  VkPipelineLayoutCreateInfo plci{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  plci.setLayoutCount = 1;
  plci.pSetLayouts = &set_layout;
  VkPipelineLayout layout;
  CHECK(vkCreatePipelineLayout(gpu.device, &plci, nullptr, &layout));
  // Four slots: each of the two threads fills two. The index t * 2 + i gives thread 0 slots 0 and
  // 1 and thread 1 slots 2 and 3, so the threads write disjoint elements.
  std::vector<VkPipeline> pipelines(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    // `t` is captured by value so each thread keeps its own index. The module, layout and vector
    // are shared by reference and outlive the threads because of the join below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2; ++i) {
        VkComputePipelineCreateInfo cpci{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
        cpci.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_COMPUTE_BIT,
                      module, "main", nullptr};
        cpci.layout = layout;
        CHECK(vkCreateComputePipelines(gpu.device, VK_NULL_HANDLE, 1, &cpci, nullptr, &pipelines[t * 2 + i]));
      }
    });
  }
  // All four pipelines exist only after both threads are joined; the dispatch loop needs them.
  for (auto& t : threads) t.join();
  VkDeviceMemory memory;
  void* mapped;
  // 4096 bytes hold 1024 uints, matching 16 workgroups of 64 invocations each. Every invocation
  // writes one word.
  VkBuffer buffer = gpu.Buffer(4096, &memory, &mapped);
  // The pool holds exactly the one storage-buffer descriptor the single set needs.
  VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1};
  VkDescriptorPoolCreateInfo dpci{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  dpci.maxSets = 1;
  dpci.poolSizeCount = 1;
  dpci.pPoolSizes = &size;
  VkDescriptorPool pool;
  CHECK(vkCreateDescriptorPool(gpu.device, &dpci, nullptr, &pool));
  VkDescriptorSetAllocateInfo dsai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  dsai.descriptorPool = pool;
  dsai.descriptorSetCount = 1;
  dsai.pSetLayouts = &set_layout;
  VkDescriptorSet set;
  CHECK(vkAllocateDescriptorSets(gpu.device, &dsai, &set));
  // Binds the whole buffer at binding 0, the binding the layout and shader use.
  VkDescriptorBufferInfo info{buffer, 0, 4096};
  VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  write.dstSet = set;
  write.descriptorCount = 1;
  write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  write.pBufferInfo = &info;
  vkUpdateDescriptorSets(gpu.device, 1, &write, 0, nullptr);
  // Every pipeline runs the same shader into the same buffer. Each Submit waits before the next
  // starts, so the dispatches run in turn.
  for (VkPipeline pipeline : pipelines) {
    gpu.Submit([&](VkCommandBuffer cmd) {
      vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
      vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0, nullptr);
      vkCmdDispatch(cmd, 16, 1, 1);
    });
  }
  // Word 5 was written by invocation 5 as 5 * 3 + 1, so the line prints 16.
  std::printf("filled %u\n", static_cast<uint32_t*>(mapped)[5]);
  return 0;
}

}  // namespace

// Picks the case by its first argument. A missing or unknown name prints usage and returns 2, the
// same code a failed CHECK exits with.
int main(int argc, char** argv) {
  const std::string which = argc > 1 ? argv[1] : "";
  if (which == "copy") return CopyCase();
  if (which == "driver-thread") return DriverThreadCase();
  if (which == "driver") return DriverCase();
  std::fprintf(stderr, "usage: %s copy|driver-thread|driver\n", argv[0]);
  return 2;
}
