// Whole runs of zq6 on the demo with its shader pack and the overlay: render options changed while the
// game runs (ZQ6_TEST_SET) reach the renderer at its next frames, and the options file follows them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <string>

#include "support/read_file.h"
#include "zq6_run.h"

namespace game_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class DemoOverlay : public Zq6Run {
 protected:
  std::filesystem::path Runtime() {
    const std::filesystem::path folder = home() / "runtime";
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    return folder;
  }
};

TEST_F(DemoOverlay, RenderOptionsChangedWhileTheGameRunsReachTheRenderer) {
  const std::filesystem::path runtime = Runtime();
  const zq6test::ChildRun run =
      RunZq6({{"ZQ6_VK_VALIDATION", "1"}, {"XDG_RUNTIME_DIR", runtime.string()}, {"ZQ6_DEMO_SCENE", "gpu"},
              {"ZQ6_DEMO_FRAMES", "540"}, {"ZQ6_TEST_SET", "msaa=off@5;render_resolution=1080@6;present_mode=fifo@7"}},
             {DemoRoot(), PackArg()});
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectDemoPassed(run.output);
  EXPECT_THAT(run.output, Not(HasSubstr("VULKAN ERROR:")));
  // Each change is printed when it is set and reaches the renderer at a later frame start (the renderer
  // may still be starting Vulkan when the first ones come).
  const std::string gfx = "GFX render options: ";
  const std::string tail = " anisotropy 0x (0 = as the game sets), present ";
  ExpectInOrder(run.output, {gfx + "720p, msaa off," + tail + "mailbox\n", "RENDER option: multisampling off\n"});
  ExpectInOrder(run.output, {gfx + "1080p, msaa off," + tail + "mailbox\n",
                             "RENDER option: internal resolution 1920x1080 (scale 1.500)\n"});
  ExpectInOrder(run.output, {"VULKAN swapchain 1280x720, 4 images, format 44, present mode 1 on llvmpipe",
                             gfx + "1080p, msaa off," + tail + "fifo\n",
                             "VULKAN swapchain 1280x720, 4 images, format 44, present mode 2 on llvmpipe"});
  EXPECT_THAT(run.output, HasSubstr("TESTSET msaa=off@5\n"));
  EXPECT_THAT(run.output, HasSubstr("TESTSET render_resolution=1080@6\n"));
  EXPECT_THAT(run.output, HasSubstr("TESTSET present_mode=fifo@7\n"));
  EXPECT_EQ(zq6test::ReadWhole(runtime / "zq6_render.txt"), "1920x1080 MSAA off\n");
}

TEST_F(DemoOverlay, TestShotsSaveTheGamesPictureAsThreePngFilesWithSerialsZeroToTwo) {
  const zq6test::ChildRun run =
      RunZq6({{"ZQ6_VK_VALIDATION", "1"}, {"XDG_RUNTIME_DIR", Runtime().string()}, {"ZQ6_DEMO_SCENE", "gpu"},
              {"ZQ6_DEMO_FRAMES", "360"}, {"ZQ6_TEST_SHOT", "4,4.1,4.2"}},
             {DemoRoot(), PackArg()});
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectDemoPassed(run.output);
  EXPECT_THAT(run.output, Not(HasSubstr("VULKAN ERROR:")));
  EXPECT_THAT(run.output, Not(HasSubstr("SCREENSHOT FAILED")));
  EXPECT_TRUE(std::regex_search(run.output, std::regex(R"(SCREENSHOT captured at \d+\.\d{3} s \(steady clock\)\n)")));
  const std::filesystem::path shots = home() / "zq6_shots";
  std::set<std::string> serials;
  for (const auto& entry : std::filesystem::directory_iterator(shots)) {
    const std::string name = entry.path().filename().string();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(name, m, std::regex(R"(zq6_\d{8}_\d{6}_1280x720_msaa-on_vsync-mailbox_(\d)\.png)")))
        << name;
    serials.insert(m[1].str());
    EXPECT_THAT(run.output, HasSubstr("SCREENSHOT saved " + entry.path().string() + "\n"));
    if (std::system("command -v pngcheck >/dev/null 2>&1") == 0) {
      EXPECT_EQ(std::system(("pngcheck -q '" + entry.path().string() + "' >/dev/null").c_str()), 0) << name;
    }
  }
  EXPECT_EQ(serials, (std::set<std::string>{"0", "1", "2"}));
}

}  // namespace
}  // namespace game_test
