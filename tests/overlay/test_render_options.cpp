// Render options and screenshots on the UI side: the record built from the flags, the apply with its file
// and line, the resize due time, the screenshot's name, folder and writer, and the test aids' parsing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <rex/cvar.h>
#include <rex/ui/keybinds.h>
#include <rex/ui/windowed_app_context.h>

#include "overlay/graphics_dialog.h"
#include "overlay/graphics_menu.h"
#include "overlay/render_options.h"
#include "render/gpu_renderer.h"
#include "render/renderer.h"
#include "support/in_child.h"
#include "support/read_file.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using zq6render::RenderOptions;

// The table shows how the flags are read. msaa "auto" or empty is on below a height of 2160 and
// off at 2160. Env "0" or "off" turns "on" or "true" off, env "1" does not turn "off" on, and "on"
// at 2160 stays on under env "1". "On" is not read as "on". Present "fifo" is 0, "immediate" 2,
// and "mailbox" or anything else 1, "FIFO" included. Anisotropy keeps 8, caps 32 at 16, and gives
// 0 for "1", negatives and non-numbers.
TEST(RenderOptionsFromFlags, Table) {
  const struct {
    uint32_t height;
    const char *msaa, *anisotropy, *present, *env;
    RenderOptions out;
  } cases[] = {
      {2160, "auto", "0", "mailbox", nullptr, {2160, false, 0, 1}},
      {1440, "auto", "0", "mailbox", nullptr, {1440, true, 0, 1}},
      {720, "", "0", "mailbox", nullptr, {720, true, 0, 1}},
      {720, "on", "0", "fifo", "0", {720, false, 0, 0}},
      {720, "true", "0", "fifo", "off", {720, false, 0, 0}},
      {720, "off", "0", "fifo", "1", {720, false, 0, 0}},
      {2160, "on", "0", "fifo", "1", {2160, true, 0, 0}},
      {720, "On", "0", "immediate", nullptr, {720, false, 0, 2}},
      {720, "on", "1", "FIFO", nullptr, {720, true, 0, 1}},
      {720, "on", "8", "vsync", nullptr, {720, true, 8, 1}},
      {720, "on", "32", "mailbox", nullptr, {720, true, 16, 1}},
      {720, "on", "-4", "mailbox", nullptr, {720, true, 0, 1}},
      {720, "on", "x", "mailbox", nullptr, {720, true, 0, 1}},
  };
  for (const auto& c : cases) {
    const RenderOptions o = Zq6RenderOptionsFromFlags(c.height, c.msaa, c.anisotropy, c.present, c.env);
    EXPECT_EQ(o.height, c.out.height);
    EXPECT_EQ(o.msaa, c.out.msaa) << c.msaa << " at " << c.height << " env " << (c.env ? c.env : "-");
    EXPECT_EQ(o.anisotropy, c.out.anisotropy) << c.anisotropy;
    EXPECT_EQ(o.present_mode, c.out.present_mode) << c.present;
  }
}

// Flags set for one test and put back after it.
class FlagScope {
 public:
  // The flag's current value is recorded before each change, so undoing in reverse brings back its
  // value from before this scope. A failing set ends only this call.
  void Set(const std::string& name, const std::string& value) {
    saved_.emplace_back(name, rex::cvar::GetFlagByName(name));
    ASSERT_TRUE(rex::cvar::SetFlagByName(name, value)) << name << "=" << value;
  }
  ~FlagScope() {
    // Reverse order matters for a flag set twice: its earliest saved value is written last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) rex::cvar::SetFlagByName(it->first, it->second);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

// An adopted renderer without Vulkan, and the runtime folder in a temporary folder.
class ApplyOptions : public ::testing::Test {
 protected:
  // Stderr is captured and dropped while the renderer is made without a device. The three flags
  // then start every test at msaa auto, mailbox and anisotropy 0.
  void SetUp() override {
    ::testing::internal::CaptureStderr();
    zq6rt::gpu::AdoptOverlayRenderer(zq6render::Renderer::Create(zq6render::Config{}, nullptr));
    ::testing::internal::GetCapturedStderr();
    flags_.Set("msaa", "auto");
    flags_.Set("present_mode", "mailbox");
    flags_.Set("render_anisotropy", "0");
  }
  // Dropping the adopted renderer leaves none for later tests.
  void TearDown() override { zq6rt::gpu::AdoptOverlayRenderer(nullptr); }
  std::string Apply() {
    ::testing::internal::CaptureStderr();
    // Returns what Zq6ApplyRenderOptions prints, which the tests compare against its one-line
    // summary.
    Zq6ApplyRenderOptions();
    return ::testing::internal::GetCapturedStderr();
  }
  std::filesystem::path RenderFile() const { return runtime_.path() / "zq6_render.txt"; }

  zq6test::TempDir runtime_;
  // The runtime folder variable points into runtime_, so zq6_render.txt is written there.
  zq6test::ScopedEnv env_{"XDG_RUNTIME_DIR", runtime_.path().string()};
  FlagScope flags_;
};

TEST_F(ApplyOptions, WritesTheRenderFileAndPrintsTheLineOnlyWhenSomethingChanged) {
  flags_.Set("render_resolution", "1080p");
  // At 1080p msaa auto reads as on, as in the table. The file holds width x height followed by the
  // MSAA state.
  EXPECT_EQ(Apply(), "GFX render options: 1080p, msaa on, anisotropy 0x (0 = as the game sets), present mailbox\n");
  EXPECT_EQ(zq6test::ReadWhole(RenderFile()), "1920x1080 MSAA on\n");
  EXPECT_EQ(Apply(), "") << "the same options again";
  // The renderer itself took the new height.
  EXPECT_EQ(zq6rt::gpu::ActiveRenderer()->GetOptions().height, 1080u);

  flags_.Set("render_resolution", "720p");
  flags_.Set("present_mode", "fifo");
  EXPECT_EQ(Apply(), "GFX render options: 720p, msaa on, anisotropy 0x (0 = as the game sets), present fifo\n");
  EXPECT_EQ(zq6test::ReadWhole(RenderFile()), "1280x720 MSAA on\n");
}

TEST_F(ApplyOptions, ALinkPlantedAsTheRenderFileIsNotFollowed) {
  const std::filesystem::path victim = runtime_.path() / "victim";
  std::ofstream(victim) << "keep me";
  // A symlink at the render file's path leads to another file. After the apply that file still
  // holds its text, so the write did not go through the link.
  std::filesystem::create_symlink(victim, RenderFile());
  Apply();
  EXPECT_EQ(zq6test::ReadWhole(victim), "keep me");
}

// A write killed between its temporary file and the rename leaves the temporary: the next write removes
// those of writers that are gone and keeps a live process's (this one's and another's).
TEST_F(ApplyOptions, TheNextWriteRemovesTheTemporariesOfAKilledWriter) {
  // The child exits at once, and after waitpid its process id belongs to no live process.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);  // gone, and its id not yet reused within this test
  const std::string file = RenderFile().string();
  const std::string stale[] = {file + ".tmp-" + std::to_string(child) + "-0",
                               file + ".tmp-" + std::to_string(child) + "-7"};
  // These carry this process's id and id 1, which on Linux is always a running process.
  const std::string live[] = {file + ".tmp-" + std::to_string(getpid()) + "-900", file + ".tmp-1-0"};
  // "1920x" is the kind of partial text a write cut short would leave.
  for (const std::string& name : stale) std::ofstream(name) << "1920x";
  for (const std::string& name : live) std::ofstream(name) << "1920x";
  flags_.Set("render_resolution", "1080p");
  Apply();
  EXPECT_EQ(zq6test::ReadWhole(RenderFile()), "1920x1080 MSAA on\n");
  for (const std::string& name : stale) EXPECT_FALSE(std::filesystem::exists(name)) << name;
  for (const std::string& name : live) EXPECT_TRUE(std::filesystem::exists(name)) << name;
}

// A UI thread that never runs its jobs.
class IdleContext final : public rex::ui::WindowedAppContext {
 public:
  int RunMainMessageLoop() override { return 0; }

 protected:
  void NotifyUILoopOfPendingFunctions() override {}
};

TEST_F(ApplyOptions, WithTheSdkGpuTheMenuBindsNoScreenshotKeyAndRenderFlagsCallNothing) {
  // The GPU is the SDK's: no shader pack in a data folder of the test's own (the user's may hold one). The
  // choice is made once per process, so in a fresh one.
  const zq6test::TempDir data;
  zq6test::ScopedEnv env("XDG_DATA_HOME", data.path().string());
  env.Set("ZQ6_SHADER_CACHE", std::nullopt);
  env.Set("ZQ6_GPU", std::nullopt);
  zq6test::InChild([this] {
    ::testing::internal::CaptureStderr();
    IdleContext context;
    // The menu is installed with null pointers and an empty last argument; whatever it prints is
    // dropped.
    Zq6InstallGraphicsMenu(nullptr, nullptr, nullptr, context, nullptr, {});
    ::testing::internal::GetCapturedStderr();
    // With the SDK's GPU no screenshot key is bound, and changing msaa prints nothing and writes
    // no render file.
    REQUIRE(!rex::ui::IsBindRegistered("bind_zq6_screenshot"));
    ::testing::internal::CaptureStderr();
    flags_.Set("msaa", "off");
    REQUIRE(::testing::internal::GetCapturedStderr().empty());
    REQUIRE(!std::filesystem::exists(RenderFile()));
    Zq6MenuSetPointers({});  // the context goes with this scope
    return 0;
  });
}

TEST_F(ApplyOptions, NothingWithoutARenderer) {
  zq6rt::gpu::AdoptOverlayRenderer(nullptr);
  // With no renderer, Apply prints nothing and writes no file.
  EXPECT_EQ(Apply(), "");
  EXPECT_FALSE(std::filesystem::exists(RenderFile()));
}

TEST(RenderOptionsWindowChanged, OnlyWithTheResolutionAutoAndOnceAfterTheResizingStops) {
  FlagScope flags;
  flags.Set("render_resolution", "720p");
  // Gives steady_clock time in nanoseconds, the unit TakeDue's argument is measured in here.
  const auto now = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  // With a fixed resolution a window change schedules nothing, so even 10 s later nothing is due.
  Zq6RenderOptionsWindowChanged();
  EXPECT_FALSE(Zq6RenderOptionsTakeDue(now() + 10'000'000'000));

  // "AUTO" in capitals still counts as the automatic resolution here.
  flags.Set("render_resolution", "AUTO");
  const int64_t first = now();
  Zq6RenderOptionsWindowChanged();
  EXPECT_FALSE(Zq6RenderOptionsTakeDue(first + 300'000'000));
  Zq6RenderOptionsWindowChanged();  // a later resize pushes the time out
  const int64_t second = now();
  // second is read just after the call, so the due time, 600 ms after that call, lies at most a
  // few ms before second + 600 ms. That makes 590 ms still early and 601 ms surely past.
  EXPECT_FALSE(Zq6RenderOptionsTakeDue(second + 590'000'000));
  EXPECT_TRUE(Zq6RenderOptionsTakeDue(second + 600'000'000 + 1'000'000));
  EXPECT_FALSE(Zq6RenderOptionsTakeDue(second + 10'000'000'000)) << "cleared once taken";
}

TEST(Screenshot, TagFolderAndName) {
  // The tag joins the MSAA state with the present mode: 0 is fifo, 1 mailbox and 2 off.
  EXPECT_EQ(Zq6ScreenshotTag({720, true, 0, 1}), "_msaa-on_vsync-mailbox");
  EXPECT_EQ(Zq6ScreenshotTag({720, false, 0, 0}), "_msaa-off_vsync-fifo");
  EXPECT_EQ(Zq6ScreenshotTag({720, true, 0, 2}), "_msaa-on_vsync-off");
  // The folder is zq6_shots under home, with a trailing slash not doubled, or under the runtime
  // folder when home is empty.
  EXPECT_EQ(Zq6ScreenshotFolder("/home/ab", "/run/user/1"), "/home/ab/zq6_shots");
  EXPECT_EQ(Zq6ScreenshotFolder("/home/ab/", "/run/user/1"), "/home/ab/zq6_shots");
  EXPECT_EQ(Zq6ScreenshotFolder("", "/run/user/1"), "/run/user/1/zq6_shots");

  // TZ is set to UTC and tzset rereads it, so the local time in the name matches the expected one
  // on any machine. The name is zq6_, date, time, width x height, the tag and the serial passed
  // last, then .png.
  zq6test::ScopedEnv tz("TZ", "UTC");
  tzset();
  // 3 February 2026, 14:05:09 UTC.
  EXPECT_EQ(Zq6ScreenshotFileName(1770127509, 1280, 720, "_msaa-on_vsync-mailbox", 0),
            "zq6_20260203_140509_1280x720_msaa-on_vsync-mailbox_0.png");
}

class ScreenshotWriter : public ::testing::Test {
 protected:
  std::string Save(uint32_t width = 4, uint32_t height = 2) {
    ::testing::internal::CaptureStderr();
    // Writes width x height x 3 bytes of value 9 with the tag "_t" and keeps the printed line in
    // last_line_.
    const std::string path = Zq6SaveScreenshot(width, height, "_t", std::vector<uint8_t>(size_t(width) * height * 3, 9));
    last_line_ = ::testing::internal::GetCapturedStderr();
    return path;
  }
  zq6test::TempDir home_;
  zq6test::TempDir runtime_;
  // HOME and XDG_RUNTIME_DIR both point into temporary folders, so no shot lands in the user's own
  // home.
  zq6test::ScopedEnv env_{"HOME", home_.path().string()};
  zq6test::ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", runtime_.path().string()};
  std::string last_line_;
};

TEST_F(ScreenshotWriter, SavesIntoAPrivateShotsFolderOfTheHomeFolder) {
  const std::string path = Save();
  EXPECT_EQ(last_line_, "SCREENSHOT saved " + path + "\n");
  EXPECT_EQ(std::filesystem::path(path).parent_path(), home_.path() / "zq6_shots");
  EXPECT_TRUE(std::regex_match(std::filesystem::path(path).filename().string(),
                               std::regex(R"(zq6_\d{8}_\d{6}_4x2_t_\d+\.png)")))
      << path;
  // zq6_shots must be created with mode 0700. The file must begin with the PNG signature, whose
  // bytes 1 to 3 are "PNG".
  struct stat st{};
  ASSERT_EQ(stat((home_.path() / "zq6_shots").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(zq6test::ReadWhole(path).substr(1, 3), "PNG");
}

TEST_F(ScreenshotWriter, WithAnEmptyHomeTheRuntimeFolderIsUsed) {
  // An empty HOME counts as none, so the shots go under the runtime folder.
  env_.Set("HOME", "");
  const std::string path = Save();
  EXPECT_EQ(std::filesystem::path(path).parent_path(), runtime_.path() / "zq6_shots");
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(ScreenshotWriter, AShotsFolderThatIsALinkOrCannotBeMadeFails) {
  std::filesystem::create_directory(home_.path() / "elsewhere");
  // A shots folder that is a symlink to a real folder is refused, and nothing is written into its
  // target. A regular file in its place fails as well.
  std::filesystem::create_directory_symlink(home_.path() / "elsewhere", home_.path() / "zq6_shots");
  const std::string path = Save();
  EXPECT_EQ(last_line_,
            "SCREENSHOT FAILED " + path + ": the folder cannot be made, or is not the user's own folder\n");
  EXPECT_TRUE(std::filesystem::is_empty(home_.path() / "elsewhere"));

  std::filesystem::remove(home_.path() / "zq6_shots");
  std::ofstream(home_.path() / "zq6_shots") << "a file";
  Save();
  EXPECT_EQ(last_line_.rfind("SCREENSHOT FAILED ", 0), 0u) << last_line_;
}

// Every file of the shots folder with its size.
std::set<std::string> ShotsFolder(const std::filesystem::path& folder) {
  // The size is part of each entry, so comparing two sets also catches a file that changed length.
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    files.insert(entry.path().filename().string() + " " + std::to_string(entry.file_size()));
  }
  return files;
}

// A full disk (here the file-size limit, which fails a write the same way) leaves no picture under the
// screenshot's name, cut or whole, and no temporary file; the line says why.
TEST_F(ScreenshotWriter, AFullDiskLeavesNoCutPictureAndSaysWhy) {
  // Run in a child, so the 4096-byte file-size limit and the ignored SIGXFSZ leave the test
  // process alone. The failing write gives EFBIG, whose text is "File too large".
  zq6test::InChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit small{4096, 4096};
    REQUIRE(setrlimit(RLIMIT_FSIZE, &small) == 0);
    const std::string path = Save(64, 64);  // 12 KiB of pixels
    REQUIRE(last_line_ == "SCREENSHOT FAILED " + path + ": File too large\n");
    REQUIRE(ShotsFolder(home_.path() / "zq6_shots").empty());
    // A 4x2 picture is small enough to pass the same limit, and it ends up the only file in the
    // folder.
    const std::string small_path = Save(4, 2);  // the limit still lets a small one through
    REQUIRE(last_line_ == "SCREENSHOT saved " + small_path + "\n");
    REQUIRE(ShotsFolder(home_.path() / "zq6_shots").size() == 1);
    return 0;
  });
}

// Names are per second: a file that already has the name (another process's picture of the same second)
// is kept, and the new picture fails with the reason.
TEST_F(ScreenshotWriter, AScreenshotNeverReplacesAFile) {
  zq6test::InChild([&] {  // a fresh process: its first serial is 0
    const std::filesystem::path folder = home_.path() / "zq6_shots";
    std::filesystem::create_directory(folder);
    REQUIRE(chmod(folder.c_str(), 0700) == 0);
    const std::time_t now = std::time(nullptr);
    // Names for this second and the next two, each with serial 0, are taken in advance, so the
    // save meets a taken name even if the clock ticks over once or twice.
    for (std::time_t t = now; t <= now + 2; ++t) std::ofstream(folder / Zq6ScreenshotFileName(t, 4, 2, "_t", 0)) << "mine";
    const auto before = ShotsFolder(folder);
    const std::string path = Save(4, 2);
    REQUIRE(last_line_ == "SCREENSHOT FAILED " + path + ": a file of that name is already there\n");
    // The old file is untouched and the folder listing, sizes included, is unchanged.
    REQUIRE(zq6test::ReadWhole(path) == "mine");
    REQUIRE(ShotsFolder(folder) == before);
    return 0;
  });
}

// Three threads save at once. Each path must exist, the serials after the last '_' of each name
// must differ, and the highest minus the lowest must be 2, so the serials are consecutive.
TEST_F(ScreenshotWriter, OverlappingWritersTakeConsecutiveSerials) {
  std::vector<std::string> paths(3);
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> writers;
  for (int i = 0; i < 3; ++i) {
    writers.emplace_back([&paths, i] { paths[i] = Zq6SaveScreenshot(2, 2, "_t", std::vector<uint8_t>(12, 1)); });
  }
  for (auto& t : writers) t.join();
  ::testing::internal::GetCapturedStderr();
  std::set<int> serials;
  for (const std::string& path : paths) {
    const std::string name = std::filesystem::path(path).stem().string();
    serials.insert(std::stoi(name.substr(name.rfind('_') + 1)));
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  ASSERT_EQ(serials.size(), 3u);
  EXPECT_EQ(*serials.rbegin() - *serials.begin(), 2);
}

TEST(TestAids, TestSetItems) {
  // Items are split on ';' and read as name=value@seconds, with item keeping the original text.
  // Five of the eight are kept; "present_mode=mailbox" (no '@') and "a=b@zz" (no number) are not
  // among them. A wait is the item's time minus that of the previous applied item. So 2.5 − 1
  // gives 1500, 1 − 2 gives −1, held at 0, and −1 after 2.5 also gives 0.
  const auto items = Zq6ParseTestSet("msaa=off@2;present_mode=mailbox;present_mode=fifo@1;x@3;=v@1;a=b@zz;c=d@2.5;e=f@-1");
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].item, "msaa=off@2");
  EXPECT_EQ(items[0].name, "msaa");
  EXPECT_EQ(items[0].value, "off");
  EXPECT_EQ(items[0].wait_ms, 2000u);
  EXPECT_EQ(items[1].item, "present_mode=fifo@1");
  EXPECT_EQ(items[1].wait_ms, 0u) << "a negative wait is 0";
  EXPECT_EQ(items[2].name, "");
  EXPECT_EQ(items[2].wait_ms, 0u);
  EXPECT_EQ(items[3].name, "c");
  EXPECT_EQ(items[3].wait_ms, 1500u) << "counted from the previous applied item";
  EXPECT_EQ(items[4].wait_ms, 0u);
  EXPECT_TRUE(Zq6ParseTestSet("").empty());

  // Times of 2, 4 and 6 s each give a wait of 2000, the first counted from 0.
  const auto real = Zq6ParseTestSet("msaa=off@2;render_resolution=1080@4;present_mode=fifo@6");
  ASSERT_EQ(real.size(), 3u);
  EXPECT_EQ(real[1].value, "1080");
  EXPECT_EQ(real[1].wait_ms, 2000u);
  EXPECT_EQ(real[2].wait_ms, 2000u);
}

TEST(TestAids, TestShotTimes) {
  // Seconds become milliseconds. Empty and non-number entries are dropped, 2.0006 s comes out as
  // 2001 ms, and −1 as 0.
  EXPECT_EQ(Zq6ParseTestShot("3,3.1,3.2"), (std::vector<uint32_t>{3000, 3100, 3200}));
  EXPECT_EQ(Zq6ParseTestShot("1,,x,2.0006,-1"), (std::vector<uint32_t>{1000, 2001, 0}));
  EXPECT_TRUE(Zq6ParseTestShot("").empty());
}

// ZQ6_TEST_REPORT's delay: below 2 s, or not a number, counts as 1 s.
TEST(TestAids, OneNumberDelays) {
  // 1.99 is below 2 and gives 1000. A null text counts like an empty one. 1e9 s is far beyond what
  // a uint32_t holds in milliseconds, so it is capped at UINT32_MAX.
  const std::pair<const char*, uint32_t> cases[] = {{"4", 4000},   {"2", 2000}, {"2.5", 2500}, {"1.99", 1000},
                                                    {"0", 1000},   {"-3", 1000}, {"abc", 1000}, {"", 1000},
                                                    {nullptr, 1000}, {"1e9", UINT32_MAX}};
  for (const auto& [text, ms] : cases) EXPECT_EQ(Zq6TestAidDelayMs(text), ms) << (text ? text : "(null)");
}

}  // namespace
