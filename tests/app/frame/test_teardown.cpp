// The orderly teardown turns away what may still reach the application from outside, such as the resume
// function kept by a deferring OnFinalizePaths.
#include <gtest/gtest.h>

#include <rex/runtime.h>

#include "frame_fixture.h"

namespace frame_test {
namespace {

using FrameTeardown = FrameTest;

rex::PathConfig PathsWithGameRoot(const std::filesystem::path& root) {
  rex::PathConfig paths;
  paths.game_data_root = root;
  return paths;
}

TEST_F(FrameTeardown, ResumeAfterTheTeardownBuildsNoRuntime) {
  ProbeApp& app = MakeApp();
  ASSERT_TRUE(app.OnInitialize());  // the probe defers its paths
  ASSERT_TRUE(app.kept_resume);
  app.OnDestroy();
  // A game data root that exists: a resume that still reached the application would build a runtime.
  app.kept_resume(PathsWithGameRoot(std::filesystem::temp_directory_path()));
  EXPECT_EQ(app.runtime(), nullptr);
  EXPECT_FALSE(context_->HasQuitFromUIThread());
}

}  // namespace
}  // namespace frame_test
