// The Vulkan context's decisions, apart from any device.
#include <gtest/gtest.h>

#include "render/context.h"

namespace {

namespace choose = zq6vk::choose;
using choose::DeviceCandidate;

constexpr auto kDiscrete = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
constexpr auto kIntegrated = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
constexpr auto kCpu = VK_PHYSICAL_DEVICE_TYPE_CPU;

// PickDevice returns the index of the best-scoring candidate that can present, or -1. The scores
// checked at the end show the order: a discrete GPU scores 100 and an integrated one 50. A wanted
// value that names the device's index lifts even the CPU device at index 1 to 1010, past any type.
TEST(ContextChoices, DevicePick) {
  // Index 0 is discrete and index 1 the CPU device, so a wanted value must match the index or part
  // of the name to beat the discrete GPU. 'LLVMPIPE', '' and '7' match nothing, so the type
  // decides.
  const std::vector<DeviceCandidate> discrete_then_cpu = {{"Radeon RX 7600", kDiscrete, true},
                                                          {"llvmpipe (LLVM 15.0.6, 256 bits)", kCpu, true}};
  // Equal scores go to the earlier device. 'B' matches only 'GPU B'.
  const std::vector<DeviceCandidate> two_discrete = {{"GPU A", kDiscrete, true}, {"GPU B", kDiscrete, true}};
  // The discrete GPU cannot present, so even when named it loses to the integrated GPU at index 1.
  const std::vector<DeviceCandidate> unusable_discrete = {{"GPU A", kDiscrete, false}, {"iGPU", kIntegrated, true}};
  // devices is a reference, so the vectors above must outlive this table.
  const struct {
    const char* what;
    const std::vector<DeviceCandidate>& devices;
    const char* wanted;
    int32_t picked;
  } cases[] = {
      {"no preference: the discrete GPU", discrete_then_cpu, nullptr, 0},
      {"\"1\" picks the second device over a discrete GPU", discrete_then_cpu, "1", 1},
      {"a part of the name", discrete_then_cpu, "llvmpipe", 1},
      {"names are case-sensitive", discrete_then_cpu, "LLVMPIPE", 0},
      {"an empty value does nothing", discrete_then_cpu, "", 0},
      {"an index past the list does nothing", discrete_then_cpu, "7", 0},
      {"two discrete GPUs: the first", two_discrete, nullptr, 0},
      {"two discrete GPUs, the second by name", two_discrete, "B", 1},
      {"a device that cannot present is skipped", unusable_discrete, "GPU A", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(choose::PickDevice(c.devices, c.wanted), c.picked) << c.what;
  // With no device able to present, or no device at all, there is nothing to pick.
  EXPECT_EQ(choose::PickDevice({{"GPU A", kDiscrete, false}}, nullptr), -1);
  EXPECT_EQ(choose::PickDevice({}, nullptr), -1);
  EXPECT_EQ(choose::DeviceScore({"x", kDiscrete, true}, 0, nullptr), 100);
  EXPECT_EQ(choose::DeviceScore({"x", kIntegrated, true}, 0, nullptr), 50);
  // DeviceScore takes the candidate, its index and the wanted value.
  EXPECT_EQ(choose::DeviceScore({"x", kCpu, true}, 1, "1"), 1010);
}

// Capabilities with only the extent bounds and minImageCount set; every other field stays zero.
VkSurfaceCapabilitiesKHR Caps(uint32_t current_w, uint32_t current_h, VkExtent2D min = {1, 1},
                              VkExtent2D max = {16384, 16384}) {
  VkSurfaceCapabilitiesKHR caps{};
  caps.currentExtent = {current_w, current_h};
  caps.minImageExtent = min;
  caps.maxImageExtent = max;
  caps.minImageCount = 3;
  return caps;
}

TEST(ContextChoices, Extent) {
  // In Vulkan a current extent of 0xFFFFFFFF means the surface takes its size from the swapchain,
  // so Extent has to fall back to the window.
  constexpr uint32_t kNone = 0xFFFFFFFF;
  // extent is empty where no swapchain should be built.
  const struct {
    const char* what;
    VkSurfaceCapabilitiesKHR caps;
    uint32_t window_w, window_h;
    std::optional<std::pair<uint32_t, uint32_t>> extent;
  } cases[] = {
      {"the surface's current extent wins", Caps(1920, 1200), 800, 600, std::pair{1920u, 1200u}},
      {"no current extent: the window", Caps(kNone, kNone), 800, 600, std::pair{800u, 600u}},
      {"no size anywhere: 1280 x 720", Caps(kNone, kNone), 0, 0, std::pair{1280u, 720u}},
      {"1280 x 720 within the limits", Caps(kNone, kNone, {1, 1}, {1024, 512}), 0, 0, std::pair{1024u, 512u}},
      {"raised to the minimum", Caps(kNone, kNone, {640, 480}), 320, 200, std::pair{640u, 480u}},
      {"a minimised window (current extent 0 x 0)", Caps(0, 0, {0, 0}, {0, 0}), 1280, 720, std::nullopt},
      {"a zero maximum", Caps(kNone, kNone, {0, 0}, {0, 16384}), 800, 600, std::nullopt},
  };
  // The rows trace the fallbacks in order: the surface's current extent if it gives one, else the
  // window size, else 1280 x 720. The result is then held between minImageExtent and
  // maxImageExtent, so 1280 x 720 under a 1024 x 512 maximum gives 1024 x 512, and 320 x 200 over
  // a 640 x 480 minimum gives 640 x 480. A 0 x 0 current extent, or a zero in the maximum, gives
  // no extent.
  for (const auto& c : cases) {
    const auto e = choose::Extent(c.caps, c.window_w, c.window_h);
    // A mismatch in presence ends the test, and the pair is compared only when both sides have
    // one.
    ASSERT_EQ(e.has_value(), c.extent.has_value()) << c.what;
    if (e) { EXPECT_EQ(std::pair(e->width, e->height), *c.extent) << c.what; }
  }
}

// The rows fit one rule: one image more than minImageCount, at least 3, held at maxImageCount when
// that is nonzero (a maximum of 0 means no upper limit in Vulkan). For min 5, max 8 that gives 6;
// min 8, max 8 gives 9 held to 8; min 1, max 2 gives 3 held to 2.
TEST(ContextChoices, ImageCount) {
  const struct {
    uint32_t min, max, count;
  } cases[] = {{2, 0, 3}, {3, 0, 4}, {1, 2, 2}, {2, 2, 2}, {1, 0, 3}, {5, 8, 6}, {8, 8, 8}};
  for (const auto& c : cases) {
    VkSurfaceCapabilitiesKHR caps{};
    caps.minImageCount = c.min;
    caps.maxImageCount = c.max;
    EXPECT_EQ(choose::ImageCount(caps), c.count) << "min " << c.min << " max " << c.max;
  }
}

// Format takes B8G8R8A8_UNORM with the sRGB nonlinear colour space whenever it is listed, even
// after an sRGB format. Otherwise it takes the first entry, and for an empty list it gives
// B8G8R8A8_UNORM.
TEST(ContextChoices, Format) {
  constexpr auto kSrgb = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
  const VkSurfaceFormatKHR chosen = choose::Format({{VK_FORMAT_B8G8R8A8_SRGB, kSrgb}, {VK_FORMAT_B8G8R8A8_UNORM, kSrgb}});
  EXPECT_EQ(chosen.format, VK_FORMAT_B8G8R8A8_UNORM);
  EXPECT_EQ(choose::Format({}).format, VK_FORMAT_B8G8R8A8_UNORM);
  EXPECT_EQ(choose::Format({{VK_FORMAT_R8G8B8A8_UNORM, kSrgb}, {VK_FORMAT_B8G8R8A8_SRGB, kSrgb}}).format,
            VK_FORMAT_R8G8B8A8_UNORM);
  // The pair must match: B8G8R8A8_UNORM in another colour space is not taken.
  EXPECT_EQ(choose::Format({{VK_FORMAT_R8G8B8A8_UNORM, kSrgb},
                            {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_DISPLAY_P3_NONLINEAR_EXT}})
                .format,
            VK_FORMAT_R8G8B8A8_UNORM);
}

// Requests run 0 for FIFO, 1 for mailbox and 2 for immediate. PresentMode clamps the request into
// 0..2, steps down to the nearest mode the surface has, and reports the level reached in achieved.
// Request 2 with only FIFO and mailbox gives mailbox with achieved 1; 7 gives immediate and -1
// gives FIFO.
TEST(ContextChoices, PresentMode) {
  const std::vector<VkPresentModeKHR> fifo_mailbox = {VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_MAILBOX_KHR};
  const std::vector<VkPresentModeKHR> fifo = {VK_PRESENT_MODE_FIFO_KHR};
  const std::vector<VkPresentModeKHR> all = {VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_MAILBOX_KHR,
                                             VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_FIFO_RELAXED_KHR};
  const struct {
    int32_t request;
    const std::vector<VkPresentModeKHR>& available;
    VkPresentModeKHR mode;
    int32_t achieved;
  } cases[] = {
      {2, fifo_mailbox, VK_PRESENT_MODE_MAILBOX_KHR, 1}, {1, fifo, VK_PRESENT_MODE_FIFO_KHR, 0},
      {2, all, VK_PRESENT_MODE_IMMEDIATE_KHR, 2},        {1, all, VK_PRESENT_MODE_MAILBOX_KHR, 1},
      {0, all, VK_PRESENT_MODE_FIFO_KHR, 0},             {7, all, VK_PRESENT_MODE_IMMEDIATE_KHR, 2},
      {-1, all, VK_PRESENT_MODE_FIFO_KHR, 0},
  };
  for (const auto& c : cases) {
    const auto choice = choose::PresentMode(c.request, c.available);
    EXPECT_EQ(choice.mode, c.mode) << c.request;
    EXPECT_EQ(choice.achieved, c.achieved) << c.request;
  }

  // The environment value replaces the requested level only when it is exactly 'fifo', 'mailbox'
  // or 'immediate'. Unset, empty, a different case or a trailing space all keep the request.
  const struct {
    const char* env;
    int32_t requested, result;
  } requests[] = {{nullptr, 1, 1}, {"fifo", 1, 0},     {"mailbox", 0, 1}, {"immediate", 0, 2},
                  {"vsync", 1, 1}, {"Immediate", 0, 0}, {"", 2, 2},        {"fifo ", 1, 1}};
  for (const auto& r : requests) {
    EXPECT_EQ(choose::PresentRequest(r.requested, r.env), r.result) << (r.env ? r.env : "(unset)");
  }
}

// Without a swapchain the answer is to rebuild. Otherwise a rebuild follows a changed present
// request, unless the environment variable set the mode, or a window size that differs from the
// built size. A window that reads 0 on either side gives no rebuild in these rows.
TEST(ContextChoices, Rebuild) {
  const struct {
    const char* what;
    bool have;
    int32_t requested, built;
    bool env_set;
    uint32_t ww, wh, built_w, built_h;  // the window size now and when the swapchain was built
    bool rebuild;
  } cases[] = {
      {"no swapchain", false, 1, 1, false, 1280, 720, 0, 0, true},
      {"nothing changed", true, 1, 1, false, 1280, 720, 1280, 720, false},
      {"request changed", true, 0, 1, false, 1280, 720, 1280, 720, true},
      {"request changed, ZQ6_VK_PRESENT set", true, 0, 2, true, 1280, 720, 1280, 720, false},
      {"window resized", true, 1, 1, false, 800, 600, 1280, 720, true},
      {"window reads 0 (minimised)", true, 1, 1, false, 0, 0, 1280, 720, false},
      {"one side reads 0", true, 1, 1, false, 800, 0, 1280, 720, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose::NeedsRebuild(c.have, c.requested, c.built, c.env_set, c.ww, c.wh, c.built_w, c.built_h),
              c.rebuild)
        << c.what;
  }
}

// '0yes' is off while 'yes' is on, so the value is not matched as a whole word; unset, empty and
// '0' are off as well.
TEST(ContextChoices, Validation) {
  const struct {
    const char* value;
    bool on;
  } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"0yes", false}, {"1", true}, {"yes", true}, {"on", true}};
  for (const auto& c : cases) EXPECT_EQ(choose::ValidationOn(c.value), c.on) << (c.value ? c.value : "(unset)");
}

// Kinds 0, 3 and -1 are rejected by Initialize before any Vulkan object exists: instance stays
// VK_NULL_HANDLE and no device memory is counted. A new Context each round keeps one failure from
// carrying into the next.
TEST(ContextChoices, AWindowOfNoKnownKindFailsBeforeAnyVulkanCall) {
  for (int32_t kind : {0, 3, -1}) {
    zq6vk::Context context;
    zq6vk::WindowInfo window;
    window.kind = kind;
    std::string error;
    EXPECT_FALSE(context.Initialize(window, &error));
    EXPECT_EQ(error, "no window to present to") << kind;
    EXPECT_EQ(context.instance, VK_NULL_HANDLE);
    // A null error pointer is accepted, and the call still returns false.
    EXPECT_FALSE(context.Initialize(window, nullptr));
    EXPECT_EQ(context.DeviceMemoryInUse(), 0u);
  }
}

}  // namespace
