// The allocator behind vk_mem_alloc.h: one dedicated VkDeviceMemory per buffer or image.
#include <vk_mem_alloc.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

struct VmaAllocator_T {
  VkDevice device = VK_NULL_HANDLE;
  bool device_address = false;
  VkPhysicalDevice physical_device = VK_NULL_HANDLE;
  VkPhysicalDeviceMemoryProperties memory{};  // limited heaps with the limit as their size
  VkDeviceSize heap_limit[VK_MAX_MEMORY_HEAPS]{};  // VK_WHOLE_SIZE: none
  bool memory_budget = false;                    // VK_EXT_memory_budget is enabled on the device
  PFN_vkGetPhysicalDeviceMemoryProperties2 properties2 = nullptr;

  PFN_vkAllocateMemory allocate = nullptr;
  PFN_vkFreeMemory free = nullptr;
  PFN_vkMapMemory map = nullptr;
  PFN_vkUnmapMemory unmap = nullptr;
  PFN_vkCreateBuffer create_buffer = nullptr;
  PFN_vkDestroyBuffer destroy_buffer = nullptr;
  PFN_vkGetBufferMemoryRequirements buffer_requirements = nullptr;
  PFN_vkBindBufferMemory bind_buffer = nullptr;
  PFN_vkCreateImage create_image = nullptr;
  PFN_vkDestroyImage destroy_image = nullptr;
  PFN_vkGetImageMemoryRequirements image_requirements = nullptr;
  PFN_vkBindImageMemory bind_image = nullptr;

  // Live allocations by memory type: count and bytes.
  std::atomic<uint32_t> count[VK_MAX_MEMORY_TYPES]{};
  std::atomic<uint64_t> bytes[VK_MAX_MEMORY_TYPES]{};
  // Live bytes by memory heap, what a heap's limit is checked against.
  std::atomic<uint64_t> heap_bytes[VK_MAX_MEMORY_HEAPS]{};
};

struct VmaAllocation_T {
  VkDeviceMemory memory = VK_NULL_HANDLE;
  uint32_t type = 0;
  VkDeviceSize size = 0;
  void* persistent = nullptr;  // the mapping of a MAPPED_BIT allocation
  std::mutex map_mutex;        // vmaMapMemory / vmaUnmapMemory of a non-persistent allocation
  uint32_t map_count = 0;
  void* mapped = nullptr;
};

namespace {

// The memory type for `bits` (the resource's acceptable types): every required flag present, then as
// many of the preferred flags as possible; among equals the lowest index. -1 when none has the required.
int32_t ChooseType(const VkPhysicalDeviceMemoryProperties& memory, uint32_t bits, VkMemoryPropertyFlags required,
                   VkMemoryPropertyFlags preferred) {
  // best_score starts at -1 so the first eligible type wins even with a score of 0, that is, when
  // it has none of the preferred flags.
  int32_t best = -1;
  int best_score = -1;
  for (uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
    // Bit i of bits marks memory type i as acceptable; for example, bits 0b0110 allows only types
    // 1 and 2.
    if (!(bits & (1u << i))) continue;
    const VkMemoryPropertyFlags flags = memory.memoryTypes[i].propertyFlags;
    if ((flags & required) != required) continue;
    const int score = __builtin_popcount(flags & preferred);
    // Strict greater-than keeps the earlier index on a tie: if types 1 and 2 both have
    // DEVICE_LOCAL and that is the only preferred flag, both score 1 and type 1 stays.
    if (score > best_score) {
      best = int32_t(i);
      best_score = score;
    }
  }
  return best;
}

// Turns the create info into the required and preferred property flags that ChooseType tests,
// adding to whatever the caller asked for.
void Flags(const VmaAllocationCreateInfo& info, VkMemoryPropertyFlags* required, VkMemoryPropertyFlags* preferred) {
  *required = info.requiredFlags;
  *preferred = info.preferredFlags;
  const bool host_access = info.flags & (VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT |
                                         VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT);
  // Any host access or a persistent mapping makes HOST_VISIBLE a hard requirement, since the
  // memory will be mapped; a type without it is skipped rather than scored lower.
  if (host_access || (info.flags & VMA_ALLOCATION_CREATE_MAPPED_BIT)) *required |= VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
  switch (info.usage) {
    case VMA_MEMORY_USAGE_GPU_ONLY:
    case VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE:
      *preferred |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
      break;
    case VMA_MEMORY_USAGE_CPU_ONLY:
    case VMA_MEMORY_USAGE_CPU_TO_GPU:
    case VMA_MEMORY_USAGE_GPU_TO_CPU:
    case VMA_MEMORY_USAGE_AUTO_PREFER_HOST:
      *preferred |= VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
      break;
    // AUTO prefers device-local memory only when no host access is declared; with host access it
    // adds no preference beyond the required HOST_VISIBLE.
    case VMA_MEMORY_USAGE_AUTO:
      if (!host_access) *preferred |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
      break;
    default:
      break;
  }
}

void Fill(const VmaAllocation_T* a, VmaAllocationInfo* info) {
  // A null info is allowed, so the creation calls can be given no out-parameter.
  if (!info) return;
  *info = {};
  info->memoryType = a->type;
  info->deviceMemory = a->memory;
  info->size = a->size;
  // Null for an allocation created without MAPPED_BIT; a temporary vmaMapMemory mapping is not
  // reported here.
  info->pMappedData = a->persistent;
}

// Allocates and binds dedicated memory for a buffer (image null) or an image (buffer null).
VkResult Allocate(VmaAllocator allocator, const VkMemoryRequirements& requirements,
                  const VmaAllocationCreateInfo& create, VkBuffer buffer, VkImage image, bool device_address,
                  VmaAllocation* out) {
  // Custom pools are not supported, because every allocation here is its own dedicated memory.
  if (create.pool) return VK_ERROR_FEATURE_NOT_PRESENT;
  // Every allocation needs new device memory, so a request that forbids allocating can never be
  // met.
  if (create.flags & VMA_ALLOCATION_CREATE_NEVER_ALLOCATE_BIT) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  VkMemoryPropertyFlags required = 0, preferred = 0;
  Flags(create, &required, &preferred);
  uint32_t bits = requirements.memoryTypeBits;
  // Zero in the create info means no extra restriction; otherwise only the types allowed by both
  // the resource and the caller remain.
  if (create.memoryTypeBits) bits &= create.memoryTypeBits;
  const int32_t type = ChooseType(allocator->memory, bits, required, preferred);
  // No acceptable type has all the required flags, for example a HOST_VISIBLE requirement where
  // the resource fits only device-local types.
  if (type < 0) return VK_ERROR_FEATURE_NOT_PRESENT;

  VkMemoryDedicatedAllocateInfo dedicated{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO};
  dedicated.buffer = buffer;
  dedicated.image = image;
  VkMemoryAllocateFlagsInfo address{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO};
  address.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
  // The device-address struct is chained behind the dedicated info only when asked for; both live
  // on this stack frame, which outlives the vkAllocateMemory call.
  if (device_address) dedicated.pNext = &address;
  VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, &dedicated};
  info.allocationSize = requirements.size;
  info.memoryTypeIndex = uint32_t(type);

  // A limited heap: the bytes are taken from its limit first, and given back when the allocation fails.
  const uint32_t heap = allocator->memory.memoryTypes[type].heapIndex;
  std::atomic<uint64_t>& heap_bytes = allocator->heap_bytes[heap];
  // fetch_add reserves the bytes before the check, so two threads cannot both pass a limit that
  // only one of them fits. Example: limit 256 with 200 in use; a request of 100 sees 200 + 100 =
  // 300 > 256 and is taken back.
  if (heap_bytes.fetch_add(requirements.size, std::memory_order_relaxed) + requirements.size >
      allocator->heap_limit[heap]) {
    heap_bytes.fetch_sub(requirements.size, std::memory_order_relaxed);
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  }
  // nothrow new turns a host allocation failure into VK_ERROR_OUT_OF_HOST_MEMORY instead of an
  // exception through the C interface.
  auto* a = new (std::nothrow) VmaAllocation_T;
  if (!a) {
    heap_bytes.fetch_sub(requirements.size, std::memory_order_relaxed);
    return VK_ERROR_OUT_OF_HOST_MEMORY;
  }
  a->type = uint32_t(type);
  a->size = requirements.size;
  VkResult r = allocator->allocate(allocator->device, &info, nullptr, &a->memory);
  if (r == VK_SUCCESS) {
    // The callers pass one of buffer and image; the memory is bound at offset 0 since it holds
    // nothing else.
    r = buffer ? allocator->bind_buffer(allocator->device, buffer, a->memory, 0)
               : allocator->bind_image(allocator->device, image, a->memory, 0);
  }
  if (r == VK_SUCCESS && (create.flags & VMA_ALLOCATION_CREATE_MAPPED_BIT)) {
    // A persistent mapping covers the whole memory and stays until the memory is freed.
    r = allocator->map(allocator->device, a->memory, 0, VK_WHOLE_SIZE, 0, &a->persistent);
  }
  // Any failure after the reservation undoes all of it: the memory is freed only if
  // vkAllocateMemory produced a handle, the heap bytes are given back, and the caller destroys its
  // resource.
  if (r != VK_SUCCESS) {
    if (a->memory) allocator->free(allocator->device, a->memory, nullptr);
    delete a;
    heap_bytes.fetch_sub(requirements.size, std::memory_order_relaxed);
    return r;
  }
  // The per-type statistics count only allocations that got this far, so failed attempts never
  // show up in them.
  allocator->count[type].fetch_add(1, std::memory_order_relaxed);
  allocator->bytes[type].fetch_add(a->size, std::memory_order_relaxed);
  *out = a;
  return VK_SUCCESS;
}

void Release(VmaAllocator allocator, VmaAllocation a) {
  // A null allocation is allowed, so the destroy calls can pass one along with their resource.
  if (!a) return;
  // All three counters are taken back by the same size that Allocate added to them.
  allocator->count[a->type].fetch_sub(1, std::memory_order_relaxed);
  allocator->bytes[a->type].fetch_sub(a->size, std::memory_order_relaxed);
  allocator->heap_bytes[allocator->memory.memoryTypes[a->type].heapIndex].fetch_sub(a->size, std::memory_order_relaxed);
  // Freeing memory unmaps it.
  allocator->free(allocator->device, a->memory, nullptr);
  delete a;
}

// Looks up one device entry point into a typed pointer; returning false on null lets the && chain
// in vmaCreateAllocator stop at the first missing name.
template <typename F>
bool Load(PFN_vkGetDeviceProcAddr lookup, VkDevice device, const char* name, F* out) {
  *out = reinterpret_cast<F>(lookup(device, name));
  return *out != nullptr;
}

}  // namespace

extern "C" {

VkResult vmaCreateAllocator(const VmaAllocatorCreateInfo* info, VmaAllocator* out) {
  // The instance is needed for the memory-property lookups, and the device and physical device for
  // everything else.
  if (!info || !out || !info->device || !info->physicalDevice || !info->instance) return VK_ERROR_INITIALIZATION_FAILED;
  // Defaults to the loader's own entry points; a caller's pVulkanFunctions replaces either lookup
  // only where it supplies one.
  PFN_vkGetInstanceProcAddr instance_lookup = vkGetInstanceProcAddr;
  PFN_vkGetDeviceProcAddr device_lookup = vkGetDeviceProcAddr;
  if (info->pVulkanFunctions) {
    if (info->pVulkanFunctions->vkGetInstanceProcAddr) instance_lookup = info->pVulkanFunctions->vkGetInstanceProcAddr;
    if (info->pVulkanFunctions->vkGetDeviceProcAddr) device_lookup = info->pVulkanFunctions->vkGetDeviceProcAddr;
  }
  auto properties = reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties>(
      instance_lookup(info->instance, "vkGetPhysicalDeviceMemoryProperties"));
  // Without the memory properties no type can be chosen, so creation fails before anything is
  // allocated.
  if (!properties) return VK_ERROR_INITIALIZATION_FAILED;

  auto* a = new (std::nothrow) VmaAllocator_T;
  if (!a) return VK_ERROR_OUT_OF_HOST_MEMORY;
  a->device = info->device;
  a->physical_device = info->physicalDevice;
  a->device_address = info->flags & VMA_ALLOCATOR_CREATE_BUFFER_DEVICE_ADDRESS_BIT;
  // The properties are read once, so types and heaps stay fixed for the allocator's life.
  properties(info->physicalDevice, &a->memory);
  for (uint32_t h = 0; h < VK_MAX_MEMORY_HEAPS; ++h) {
    // A heap gets the caller's limit only if an array was given and the heap exists; every other
    // slot gets VK_WHOLE_SIZE, meaning no limit.
    a->heap_limit[h] = info->pHeapSizeLimit && h < a->memory.memoryHeapCount ? info->pHeapSizeLimit[h] : VK_WHOLE_SIZE;
    // The reported heap size is shrunk to its limit, so vmaGetMemoryProperties and the budgets see
    // the limit: an 8 GiB heap limited to 1 GiB reads as 1 GiB.
    if (a->heap_limit[h] < a->memory.memoryHeaps[h].size) a->memory.memoryHeaps[h].size = a->heap_limit[h];
  }
  // The budget extension is used only when the caller says it is enabled and the instance provides
  // vkGetPhysicalDeviceMemoryProperties2.
  if (info->flags & VMA_ALLOCATOR_CREATE_EXT_MEMORY_BUDGET_BIT) {
    a->properties2 = reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties2>(
        instance_lookup(info->instance, "vkGetPhysicalDeviceMemoryProperties2"));
    a->memory_budget = a->properties2 != nullptr;
  }
  const VkDevice d = info->device;
  const bool ok = Load(device_lookup, d, "vkAllocateMemory", &a->allocate) &&
                  Load(device_lookup, d, "vkFreeMemory", &a->free) && Load(device_lookup, d, "vkMapMemory", &a->map) &&
                  Load(device_lookup, d, "vkUnmapMemory", &a->unmap) &&
                  Load(device_lookup, d, "vkCreateBuffer", &a->create_buffer) &&
                  Load(device_lookup, d, "vkDestroyBuffer", &a->destroy_buffer) &&
                  Load(device_lookup, d, "vkGetBufferMemoryRequirements", &a->buffer_requirements) &&
                  Load(device_lookup, d, "vkBindBufferMemory", &a->bind_buffer) &&
                  Load(device_lookup, d, "vkCreateImage", &a->create_image) &&
                  Load(device_lookup, d, "vkDestroyImage", &a->destroy_image) &&
                  Load(device_lookup, d, "vkGetImageMemoryRequirements", &a->image_requirements) &&
                  Load(device_lookup, d, "vkBindImageMemory", &a->bind_image);
  // If any entry point is missing, the allocator is deleted before it is handed out, so a live
  // allocator has all of them.
  if (!ok) {
    delete a;
    return VK_ERROR_INITIALIZATION_FAILED;
  }
  *out = a;
  return VK_SUCCESS;
}

// Live allocations are not freed here; buffers and images must be destroyed first, since Release
// calls through this allocator's pointers and counters.
void vmaDestroyAllocator(VmaAllocator allocator) { delete allocator; }

VkResult vmaCreateBuffer(VmaAllocator allocator, const VkBufferCreateInfo* buffer_info,
                         const VmaAllocationCreateInfo* create, VkBuffer* buffer, VmaAllocation* allocation,
                         VmaAllocationInfo* info) {
  if (!allocator || !buffer_info || !create || !buffer || !allocation) return VK_ERROR_INITIALIZATION_FAILED;
  *buffer = VK_NULL_HANDLE;
  *allocation = nullptr;
  VkBuffer made = VK_NULL_HANDLE;
  VkResult r = allocator->create_buffer(allocator->device, buffer_info, nullptr, &made);
  if (r != VK_SUCCESS) return r;
  VkMemoryRequirements requirements{};
  allocator->buffer_requirements(allocator->device, made, &requirements);
  // Device-address memory is requested only when the allocator allows it and the buffer asks for
  // shader device addresses.
  const bool device_address =
      allocator->device_address && (buffer_info->usage & VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT);
  VmaAllocation a = nullptr;
  r = Allocate(allocator, requirements, *create, made, VK_NULL_HANDLE, device_address, &a);
  if (r != VK_SUCCESS) {
    // The buffer made above is destroyed on failure, since the caller never receives it.
    allocator->destroy_buffer(allocator->device, made, nullptr);
    return r;
  }
  *buffer = made;
  *allocation = a;
  Fill(a, info);
  return VK_SUCCESS;
}

void vmaDestroyBuffer(VmaAllocator allocator, VkBuffer buffer, VmaAllocation allocation) {
  if (!allocator) return;
  // A null buffer is skipped, while its allocation, if any, is still released.
  if (buffer) allocator->destroy_buffer(allocator->device, buffer, nullptr);
  Release(allocator, allocation);
}

VkResult vmaCreateImage(VmaAllocator allocator, const VkImageCreateInfo* image_info,
                        const VmaAllocationCreateInfo* create, VkImage* image, VmaAllocation* allocation,
                        VmaAllocationInfo* info) {
  if (!allocator || !image_info || !create || !image || !allocation) return VK_ERROR_INITIALIZATION_FAILED;
  *image = VK_NULL_HANDLE;
  *allocation = nullptr;
  VkImage made = VK_NULL_HANDLE;
  VkResult r = allocator->create_image(allocator->device, image_info, nullptr, &made);
  if (r != VK_SUCCESS) return r;
  VkMemoryRequirements requirements{};
  allocator->image_requirements(allocator->device, made, &requirements);
  VmaAllocation a = nullptr;
  // Images never get device-address memory.
  r = Allocate(allocator, requirements, *create, VK_NULL_HANDLE, made, false, &a);
  if (r != VK_SUCCESS) {
    allocator->destroy_image(allocator->device, made, nullptr);
    return r;
  }
  *image = made;
  *allocation = a;
  Fill(a, info);
  return VK_SUCCESS;
}

void vmaDestroyImage(VmaAllocator allocator, VkImage image, VmaAllocation allocation) {
  if (!allocator) return;
  if (image) allocator->destroy_image(allocator->device, image, nullptr);
  Release(allocator, allocation);
}

void vmaGetAllocationInfo(VmaAllocator allocator, VmaAllocation allocation, VmaAllocationInfo* info) {
  if (allocation) Fill(allocation, info);
}

VkResult vmaMapMemory(VmaAllocator allocator, VmaAllocation allocation, void** data) {
  if (!allocator || !allocation || !data) return VK_ERROR_INITIALIZATION_FAILED;
  // A persistently mapped allocation hands out its mapping without counting, and vmaUnmapMemory
  // ignores it in the same way.
  if (allocation->persistent) {
    *data = allocation->persistent;
    return VK_SUCCESS;
  }
  // The lock makes the count test and the map one step, so two threads never both call vkMapMemory
  // on the same memory.
  std::lock_guard lock(allocation->map_mutex);
  // Only the first map calls Vulkan. Map, map gives a count of 2 with one vkMapMemory, and the
  // memory stays mapped until the second unmap.
  if (allocation->map_count == 0) {
    const VkResult r = allocator->map(allocator->device, allocation->memory, 0, VK_WHOLE_SIZE, 0, &allocation->mapped);
    // On failure the count stays where it was, so a later call tries again.
    if (r != VK_SUCCESS) return r;
  }
  ++allocation->map_count;
  *data = allocation->mapped;
  return VK_SUCCESS;
}

void vmaUnmapMemory(VmaAllocator allocator, VmaAllocation allocation) {
  if (!allocator || !allocation || allocation->persistent) return;
  std::lock_guard lock(allocation->map_mutex);
  // An unmap with no matching map is ignored instead of taking the count below zero.
  if (allocation->map_count == 0) return;
  if (--allocation->map_count == 0) {
    allocator->unmap(allocator->device, allocation->memory);
    allocation->mapped = nullptr;
  }
}

void vmaGetMemoryProperties(VmaAllocator allocator, const VkPhysicalDeviceMemoryProperties** properties) {
  // The pointer is into the allocator, so it is valid until vmaDestroyAllocator; its heap sizes
  // are already shrunk to their limits.
  if (allocator && properties) *properties = &allocator->memory;
}

void vmaGetHeapBudgets(VmaAllocator allocator, VmaBudget* budgets) {
  // budgets needs room for memoryHeapCount entries.
  if (!allocator || !budgets) return;
  const VkPhysicalDeviceMemoryProperties& memory = allocator->memory;
  // Zero-initialised, so when the query is skipped every heapBudget reads 0 and the fallback
  // branch below is taken.
  VkPhysicalDeviceMemoryBudgetPropertiesEXT driver{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT};
  if (allocator->memory_budget) {
    VkPhysicalDeviceMemoryProperties2 properties{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2, &driver};
    allocator->properties2(allocator->physical_device, &properties);
  }
  for (uint32_t h = 0; h < memory.memoryHeapCount; ++h) {
    VmaBudget& b = budgets[h];
    b = {};
    for (uint32_t t = 0; t < memory.memoryTypeCount; ++t) {
      if (memory.memoryTypes[t].heapIndex != h) continue;
      const uint32_t count = allocator->count[t].load(std::memory_order_relaxed);
      const uint64_t bytes = allocator->bytes[t].load(std::memory_order_relaxed);
      // Each dedicated allocation is its own block, so the block and allocation figures are equal.
      b.statistics.blockCount += count;
      b.statistics.allocationCount += count;
      b.statistics.blockBytes += bytes;
      b.statistics.allocationBytes += bytes;
    }
    const VkDeviceSize size = memory.memoryHeaps[h].size;
    const bool limited = allocator->heap_limit[h] != VK_WHOLE_SIZE;
    // The driver's budget counts the whole heap; a limited heap is as large as its limit, and what counts
    // against that is this allocator's own.
    if (allocator->memory_budget && driver.heapBudget[h] != 0) {
      // A heap limited to 1 GiB with a driver budget of 6 GiB gets a budget of 1 GiB.
      b.budget = std::min(driver.heapBudget[h], size);
      // An unlimited heap takes the larger of the driver's usage, which includes other users of
      // the heap, and this allocator's own bytes.
      b.usage = limited ? b.statistics.blockBytes : std::max(driver.heapUsage[h], b.statistics.blockBytes);
    } else {
      // Without a driver figure the budget is 80% of the heap size, divided before multiplying: a
      // 1000-byte heap gives 1000 / 10 * 8 = 800.
      b.budget = size / 10 * 8;
      b.usage = b.statistics.blockBytes;
    }
  }
}

void vmaCalculateStatistics(VmaAllocator allocator, VmaTotalStatistics* stats) {
  if (!stats) return;
  // Zeroed before the allocator check, so a null allocator yields all-zero statistics.
  std::memset(stats, 0, sizeof(*stats));
  if (!allocator) return;
  for (uint32_t i = 0; i < allocator->memory.memoryTypeCount; ++i) {
    const uint32_t count = allocator->count[i].load(std::memory_order_relaxed);
    const uint64_t bytes = allocator->bytes[i].load(std::memory_order_relaxed);
    // Each type's figures go into three sums: the type itself, its heap and the total.
    for (VmaDetailedStatistics* s : {&stats->memoryType[i], &stats->memoryHeap[allocator->memory.memoryTypes[i].heapIndex],
                                     &stats->total}) {
      // Dedicated memory: one block per allocation, filled whole.
      s->statistics.blockCount += count;
      s->statistics.allocationCount += count;
      s->statistics.blockBytes += bytes;
      s->statistics.allocationBytes += bytes;
    }
  }
}

}  // extern "C"
