// A device lost while the game runs: zq6's application, made and run as main does it, in a child process
// (this test binary again) on an X display of the test's own, with the demo's GPU scene on the native GPU
// and a device whose submissions are refused as lost from the sixth on. The renderer says so in one line
// and the game goes on without pictures, as after a failed start: its swaps keep reaching the GPU thread,
// which drops them instead of waiting for ever on a fence no submission will signal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "render/gpu_renderer.h"
#include "in_process_game.h"
#include "render/renderer.h"
#include "render/vk_calls.h"
#include "support/in_child.h"
#include "support/own_display.h"
#include "support/temp_dir.h"
#include "support/text_search.h"

namespace game_test {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> g_submissions{0};

VkResult LostFromTheSixthSubmission(const char* call) {
  if (std::string(call) != "vkQueueSubmit2") return VK_SUCCESS;
  return g_submissions.fetch_add(1) + 1 >= 6 ? VK_ERROR_DEVICE_LOST : VK_SUCCESS;
}

// On the driver thread: the game's swaps go on being dropped long after the device was lost.
int WaitForDroppedSwaps() {
  for (const auto until = Clock::now() + std::chrono::seconds(90); Clock::now() < until;) {
    const zq6render::Renderer* renderer = zq6rt::gpu::ActiveRenderer();
    if (renderer && g_submissions.load() >= 6 && renderer->stats()->dropped.load() >= 60) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const zq6render::Renderer* renderer = zq6rt::gpu::ActiveRenderer();
  std::fprintf(stderr, "FAILED: %d submissions, %llu frames presented and %llu dropped after 90 s\n",
               g_submissions.load(), renderer ? (unsigned long long)renderer->stats()->presented.load() : 0ull,
               renderer ? (unsigned long long)renderer->stats()->dropped.load() : 0ull);
  return 1;
}

int RunTheGameOnALostDevice() {
  zq6render::detail::SetVulkanFaultForTest(&LostFromTheSixthSubmission);
  return RunDemoWithDriver({}, [](rex::ui::WindowedAppContext&, rex::ReXApp&) { return WaitForDroppedSwaps(); });
}

constexpr const char* kLostDeviceChild = "ZQ6_TEST_LOST_DEVICE_CHILD";

TEST(LostDeviceRun, TheGameGoesOnWithoutPicturesAfterOneLine) {
  if (std::getenv(kLostDeviceChild)) {
    std::fflush(nullptr);
    std::_Exit(RunTheGameOnALostDevice());
  }
  zq6test::OwnDisplay display;
  ASSERT_TRUE(display.Start());
  const zq6test::TempDir home("zq6-lost-device");
  const zq6test::ChildRun run =
      RunGameChild("LostDeviceRun.TheGameGoesOnWithoutPicturesAfterOneLine", kLostDeviceChild, display, home.path(),
                   {{"ZQ6_DEMO_SCENE", "gpu"}, {"ZQ6_DEMO_FRAMES", "100000"}});  // the driver ends the run
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, ::testing::HasSubstr("RENDER vulkan ready on "));
  EXPECT_EQ(zq6test::Occurrences(run.output, "RENDER vulkan: vkQueueSubmit2: VkResult -4\n"), 1u) << run.output;
  EXPECT_EQ(zq6test::Occurrences(run.output, "RENDER vulkan:"), 1u) << run.output;
}

}  // namespace
}  // namespace game_test
