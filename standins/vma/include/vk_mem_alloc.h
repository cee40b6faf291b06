// VulkanMemoryAllocator, the subset the renderer calls: the allocator's own names and signatures over our
// own code (vma_standin.cpp). Each resource gets one dedicated VkDeviceMemory; memory types are chosen by
// the required flags first, then by the preferred ones. Every call may come from any thread.
//
// Not the production allocator: dedicated allocations count against maxMemoryAllocationCount (often
// 4096 on real GPUs), which the demo and the tests stay far below.
#pragma once

#include <vulkan/vulkan.h>

#ifdef __cplusplus
extern "C" {
#endif

VK_DEFINE_HANDLE(VmaAllocator)
VK_DEFINE_HANDLE(VmaAllocation)
VK_DEFINE_HANDLE(VmaPool)

typedef enum VmaAllocatorCreateFlagBits {
  VMA_ALLOCATOR_CREATE_EXTERNALLY_SYNCHRONIZED_BIT = 0x00000001,
  VMA_ALLOCATOR_CREATE_KHR_DEDICATED_ALLOCATION_BIT = 0x00000002,
  VMA_ALLOCATOR_CREATE_KHR_BIND_MEMORY2_BIT = 0x00000004,
  // The device has VK_EXT_memory_budget enabled: vmaGetHeapBudgets answers with the driver's numbers.
  VMA_ALLOCATOR_CREATE_EXT_MEMORY_BUDGET_BIT = 0x00000008,
  VMA_ALLOCATOR_CREATE_AMD_DEVICE_COHERENT_MEMORY_BIT = 0x00000010,
  // Buffers with VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT get memory allocated for device addresses.
  VMA_ALLOCATOR_CREATE_BUFFER_DEVICE_ADDRESS_BIT = 0x00000020,
  VMA_ALLOCATOR_CREATE_EXT_MEMORY_PRIORITY_BIT = 0x00000040,
  VMA_ALLOCATOR_CREATE_FLAG_BITS_MAX_ENUM = 0x7FFFFFFF
} VmaAllocatorCreateFlagBits;
typedef VkFlags VmaAllocatorCreateFlags;

typedef enum VmaMemoryUsage {
  VMA_MEMORY_USAGE_UNKNOWN = 0,
  VMA_MEMORY_USAGE_GPU_ONLY = 1,
  VMA_MEMORY_USAGE_CPU_ONLY = 2,
  VMA_MEMORY_USAGE_CPU_TO_GPU = 3,
  VMA_MEMORY_USAGE_GPU_TO_CPU = 4,
  VMA_MEMORY_USAGE_CPU_COPY = 5,
  VMA_MEMORY_USAGE_GPU_LAZILY_ALLOCATED = 6,
  VMA_MEMORY_USAGE_AUTO = 7,
  VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE = 8,
  VMA_MEMORY_USAGE_AUTO_PREFER_HOST = 9,
  VMA_MEMORY_USAGE_MAX_ENUM = 0x7FFFFFFF
} VmaMemoryUsage;

typedef enum VmaAllocationCreateFlagBits {
  VMA_ALLOCATION_CREATE_DEDICATED_MEMORY_BIT = 0x00000001,
  VMA_ALLOCATION_CREATE_NEVER_ALLOCATE_BIT = 0x00000002,
  // Keep the memory mapped for the allocation's life: VmaAllocationInfo::pMappedData.
  VMA_ALLOCATION_CREATE_MAPPED_BIT = 0x00000004,
  VMA_ALLOCATION_CREATE_USER_DATA_COPY_STRING_BIT = 0x00000020,
  VMA_ALLOCATION_CREATE_UPPER_ADDRESS_BIT = 0x00000040,
  VMA_ALLOCATION_CREATE_DONT_BIND_BIT = 0x00000080,
  VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT = 0x00000100,
  VMA_ALLOCATION_CREATE_CAN_ALIAS_BIT = 0x00000200,
  VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT = 0x00000400,
  VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT = 0x00000800,
  VMA_ALLOCATION_CREATE_HOST_ACCESS_ALLOW_TRANSFER_INSTEAD_BIT = 0x00001000,
  VMA_ALLOCATION_CREATE_FLAG_BITS_MAX_ENUM = 0x7FFFFFFF
} VmaAllocationCreateFlagBits;
typedef VkFlags VmaAllocationCreateFlags;

// The loader's two lookup entry points; every other function is found through them.
typedef struct VmaVulkanFunctions {
  PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr;
  PFN_vkGetDeviceProcAddr vkGetDeviceProcAddr;
} VmaVulkanFunctions;

typedef struct VmaAllocatorCreateInfo {
  VmaAllocatorCreateFlags flags;
  VkPhysicalDevice physicalDevice;
  VkDevice device;
  VkDeviceSize preferredLargeHeapBlockSize;            // unused: every allocation is dedicated
  const VkAllocationCallbacks* pAllocationCallbacks;   // unused
  const void* pDeviceMemoryCallbacks;                  // unused
  // Null, or per memory heap the most bytes allocated from it (VK_WHOLE_SIZE: no limit). A limited heap
  // is reported with the limit as its size, and an allocation past it fails with
  // VK_ERROR_OUT_OF_DEVICE_MEMORY.
  const VkDeviceSize* pHeapSizeLimit;
  const VmaVulkanFunctions* pVulkanFunctions;          // null: the loader this program links
  VkInstance instance;
  uint32_t vulkanApiVersion;
  const VkExternalMemoryHandleTypeFlagsKHR* pTypeExternalMemoryHandleTypes;  // unused
} VmaAllocatorCreateInfo;

typedef struct VmaAllocationCreateInfo {
  VmaAllocationCreateFlags flags;
  VmaMemoryUsage usage;
  VkMemoryPropertyFlags requiredFlags;
  VkMemoryPropertyFlags preferredFlags;
  uint32_t memoryTypeBits;  // 0: any type
  VmaPool pool;             // must be null
  void* pUserData;
  float priority;
} VmaAllocationCreateInfo;

typedef struct VmaAllocationInfo {
  uint32_t memoryType;
  VkDeviceMemory deviceMemory;
  VkDeviceSize offset;  // always 0: the memory is the allocation's own
  VkDeviceSize size;
  void* pMappedData;    // persistent mapping of a VMA_ALLOCATION_CREATE_MAPPED_BIT allocation, else null
  void* pUserData;
  const char* pName;
} VmaAllocationInfo;

typedef struct VmaStatistics {
  uint32_t blockCount;
  uint32_t allocationCount;
  VkDeviceSize blockBytes;
  VkDeviceSize allocationBytes;
} VmaStatistics;

typedef struct VmaDetailedStatistics {
  VmaStatistics statistics;
  uint32_t unusedRangeCount;
  VkDeviceSize allocationSizeMin;
  VkDeviceSize allocationSizeMax;
  VkDeviceSize unusedRangeSizeMin;
  VkDeviceSize unusedRangeSizeMax;
} VmaDetailedStatistics;

typedef struct VmaBudget {
  VmaStatistics statistics;  // this allocator's allocations in the heap
  VkDeviceSize usage;        // bytes of the heap in use, by this process (and others, as the driver counts)
  VkDeviceSize budget;       // bytes the heap can hold in use before allocations fail or slow down
} VmaBudget;

typedef struct VmaTotalStatistics {
  VmaDetailedStatistics memoryType[VK_MAX_MEMORY_TYPES];
  VmaDetailedStatistics memoryHeap[VK_MAX_MEMORY_HEAPS];
  VmaDetailedStatistics total;
} VmaTotalStatistics;

VkResult vmaCreateAllocator(const VmaAllocatorCreateInfo* pCreateInfo, VmaAllocator* pAllocator);
// Every allocation must have been freed first.
void vmaDestroyAllocator(VmaAllocator allocator);

VkResult vmaCreateBuffer(VmaAllocator allocator, const VkBufferCreateInfo* pBufferCreateInfo,
                         const VmaAllocationCreateInfo* pAllocationCreateInfo, VkBuffer* pBuffer,
                         VmaAllocation* pAllocation, VmaAllocationInfo* pAllocationInfo);
void vmaDestroyBuffer(VmaAllocator allocator, VkBuffer buffer, VmaAllocation allocation);

VkResult vmaCreateImage(VmaAllocator allocator, const VkImageCreateInfo* pImageCreateInfo,
                        const VmaAllocationCreateInfo* pAllocationCreateInfo, VkImage* pImage,
                        VmaAllocation* pAllocation, VmaAllocationInfo* pAllocationInfo);
void vmaDestroyImage(VmaAllocator allocator, VkImage image, VmaAllocation allocation);

void vmaGetAllocationInfo(VmaAllocator allocator, VmaAllocation allocation, VmaAllocationInfo* pAllocationInfo);

// Maps an allocation (a persistently mapped one answers its mapping); pairs with vmaUnmapMemory.
VkResult vmaMapMemory(VmaAllocator allocator, VmaAllocation allocation, void** ppData);
void vmaUnmapMemory(VmaAllocator allocator, VmaAllocation allocation);

// The device's memory properties as the allocator sees them (limited heaps with the limit as their size);
// valid for the allocator's life.
void vmaGetMemoryProperties(VmaAllocator allocator, const VkPhysicalDeviceMemoryProperties** ppPhysicalDeviceMemoryProperties);

// Per memory heap (as many as the device has), what is in use and what it can hold. With
// VK_EXT_memory_budget (VMA_ALLOCATOR_CREATE_EXT_MEMORY_BUDGET_BIT) the driver's usage and budget, the
// budget never above the heap's size; without it this allocator's bytes and 80 % of the heap's size. A
// limited heap's budget is at most its limit, and its usage is what this allocator has taken from it.
void vmaGetHeapBudgets(VmaAllocator allocator, VmaBudget* pBudgets);

// Totals over the live allocations; per type and heap as well as in `total`.
void vmaCalculateStatistics(VmaAllocator allocator, VmaTotalStatistics* pStats);

#ifdef __cplusplus
}
#endif
