// Whole runs of zq6 with the options menu: opened and closed with F2 over the demo's targets scene (read
// back from the renderer's window dumps), the start hint, an F9 screenshot without the menu, the scale on
// a 1080-line display, the footer's test aids, the SDK variant's output filter, and the settings file
// beside a copy of zq6 read at the next start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "fps_window_dumps.h"
#include "overlay/settings_file.h"
#include "support/pixels.h"
#include "support/read_file.h"
#include "support/zq6_run.h"
// Xlib's macros last: they clash with names of the test framework.
#include "window_watch.h"

namespace game_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using zq6test::Pixels;

// The window dumps of a run, by frame.
std::map<int, fs::path> FinalDumps(const fs::path& folder) {
  std::map<int, fs::path> dumps;
  const std::regex name(R"(d_(\d+)_final\.ppm)");
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::smatch m;
    const std::string file = entry.path().filename().string();
    if (std::regex_match(file, m, name)) dumps[std::stoi(m[1])] = entry.path();
  }
  return dumps;
}

using zq6test::Near;

constexpr Pixels::Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255};

// The scene's quadrant at a point of a 1280 x 720 picture.
Pixels::Rgb Quadrant(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  if (y < height / 2) return x < width / 2 ? kRed : kGreen;
  return x < width / 2 ? kBlue : kWhite;
}

// The panel's left and right edges on row y: where the picture first differs from the scene's quadrants
// from each side; (-1, -1) when the row is the scene's throughout.
std::pair<int, int> PanelEdges(const Pixels& p, uint32_t y) {
  int left = -1, right = -1;
  for (uint32_t x = 0; x < p.width; ++x) {
    if (!Near(p.At(x, y), Quadrant(x, y, p.width, p.height), 8)) {
      left = int(x);
      break;
    }
  }
  for (uint32_t x = p.width; x-- > 0;) {
    if (!Near(p.At(x, y), Quadrant(x, y, p.width, p.height), 8)) {
      right = int(x);
      break;
    }
  }
  return {left, right};
}

// Whether the menu's dark background covers the point (the scene shows through at 4 %).
bool PanelAt(const Pixels& p, uint32_t x, uint32_t y) {
  const Pixels::Rgb c = p.At(x, y);
  return c.r < 40 && c.g < 40 && c.b < 40;
}

// Gold text of the hint (255, 210, 70) in the bottom-left corner, left of where the panel may be.
bool HintShown(const Pixels& p) {
  for (uint32_t y = p.height - 30; y < p.height - 12; ++y) {
    for (uint32_t x = 10; x < 270; ++x) {
      const Pixels::Rgb c = p.At(x, y);
      if (c.r > 150 && c.g > 120 && c.b < 140) return true;
    }
  }
  return false;
}

// The pixels of a PNG the screenshot writer made (stored deflate blocks, filter 0 rows), or empty.
Pixels ReadStoredPng(const fs::path& path) {
  Pixels out;
  const std::string bytes = zq6test::ReadWhole(path);
  if (bytes.size() < 33 || bytes.compare(1, 3, "PNG") != 0) return out;
  const auto be32 = [&](size_t at) {
    return uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16 |
           uint32_t(uint8_t(bytes[at + 2])) << 8 | uint32_t(uint8_t(bytes[at + 3]));
  };
  const uint32_t width = be32(16), height = be32(20);
  std::string zlib;
  for (size_t at = 8; at + 8 <= bytes.size();) {
    const uint32_t length = be32(at);
    if (bytes.compare(at + 4, 4, "IDAT") == 0) zlib += bytes.substr(at + 8, length);
    at += 12 + size_t(length);
  }
  std::string raw;
  for (size_t at = 2; at + 5 <= zlib.size();) {
    const bool final = zlib[at] & 1;
    const size_t length = uint8_t(zlib[at + 1]) | size_t(uint8_t(zlib[at + 2])) << 8;
    raw += zlib.substr(at + 5, length);
    at += 5 + length;
    if (final) break;
  }
  if (raw.size() != size_t(height) * (size_t(width) * 3 + 1)) return out;
  out.width = width;
  out.height = height;
  for (uint32_t y = 0; y < height; ++y) {
    const size_t row = size_t(y) * (size_t(width) * 3 + 1) + 1;
    out.rgb.insert(out.rgb.end(), raw.begin() + long(row), raw.begin() + long(row + size_t(width) * 3));
  }
  return out;
}

class DemoMenu : public Zq6Run {
 protected:
  // Presses a key on the test's display, as a keyboard would.
  void Key(const char* key) {
    zq6os::SpawnOptions options;
    options.argv = {"xdotool", "key", key};
    options.env = {{"DISPLAY", display_.name()}};
    const zq6test::ChildRun run = zq6test::RunChild(options, std::chrono::seconds(10));
    EXPECT_EQ(run.status, 0) << run.output;
  }
  Env DumpEnv(const char* frames, const char* every = "30") {
    return {{"ZQ6_VK_VALIDATION", "1"}, {"ZQ6_DEMO_SCENE", "targets"}, {"ZQ6_DEMO_FRAMES", frames},
            {"ZQ6_RENDER_DUMP", (home() / "d").string()}, {"ZQ6_RENDER_DUMP_EVERY", every},
            {"ZQ6_RENDER_DUMP_MAX", "200"}, {"ZQ6_RENDER_DUMP_FINAL", "1"}};
  }
  // The newest dump frame so far.
  int NewestDump() {
    const auto dumps = FinalDumps(home());
    return dumps.empty() ? 0 : dumps.rbegin()->first;
  }
};

TEST_F(DemoMenu, F2OpensThePanelOverTheGameAndF2AgainRemovesIt) {
  int step = 0, opened_at = 0, shot_at = 0;
  const auto started = fs::file_time_type::clock::now();
  // 600 frames: the last F2 comes near frame 300, and the game runs on for at least 10 s, past the hint's 8.
  const zq6test::ChildRun run = RunZq6(DumpEnv("600"), {DemoRoot(), PackArg()}, [&](const std::string&) {
    const int newest = NewestDump();
    if (step == 0 && newest >= 30) {
      Key("F2");
      opened_at = newest;
      step = 1;
    } else if (step == 1 && newest >= opened_at + 120) {
      Key("F9");
      shot_at = newest;
      step = 2;
    } else if (step == 2 && newest >= shot_at + 120) {
      Key("F2");
      step = 3;
    }
    return step == 3;
  });
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectDemoPassed(run.output);
  EXPECT_THAT(run.output, Not(HasSubstr("VULKAN ERROR:")));
  ASSERT_EQ(step, 3) << run.output;

  // Closed, open, closed again: each dump shows the panel or not, in three runs.
  std::vector<bool> shown, hint;
  for (const auto& [frame, path] : FinalDumps(home())) {
    const Pixels p = zq6test::ReadPpm(path);
    // The hint lives 8 s from the menu's installation, which follows the start within a few seconds.
    const double age = std::chrono::duration<double>(fs::last_write_time(path) - started).count();
    if (age < 7.5) {
      EXPECT_TRUE(HintShown(p)) << frame << " at " << age << " s";
    }
    if (age > 14) {
      EXPECT_FALSE(HintShown(p)) << frame << " at " << age << " s";
    }
    if (hint.empty() || hint.back() != HintShown(p)) hint.push_back(HintShown(p));
    ASSERT_EQ(p.width, 1280u) << path;
    ASSERT_EQ(p.height, 720u);
    // Outside the panel the scene is untouched.
    EXPECT_TRUE(Near(p.At(100, 100), kRed, 8)) << frame;
    EXPECT_TRUE(Near(p.At(1200, 650), kWhite, 8)) << frame;
    const bool panel = PanelAt(p, 960, 150);
    if (panel) {
      const auto [left, right] = PanelEdges(p, 150);
      EXPECT_NEAR(right - left + 1, 720, 2) << frame;
      EXPECT_NEAR((left + right) / 2.0, 639.5, 2) << frame;
      // The title bar along the top, in the theme's red.
      EXPECT_TRUE(Near(p.At(960, 32), {204, 28, 26}, 16)) << frame << " " << int(p.At(960, 32).r);
    } else {
      EXPECT_TRUE(Near(p.At(960, 150), kGreen, 8)) << frame;
    }
    if (shown.empty() || shown.back() != panel) shown.push_back(panel);
  }
  EXPECT_EQ(shown, (std::vector<bool>{false, true, false}));
  // Shown in the first dumps (unless the machine took 8 s to the first), then never again.
  EXPECT_TRUE(hint == std::vector<bool>({true, false}) || hint == std::vector<bool>({false})) << hint.size();

  // The screenshot taken while the menu was open holds the game's picture only.
  int shots = 0;
  for (const auto& entry : fs::directory_iterator(home() / "zq6_shots")) {
    const Pixels shot = ReadStoredPng(entry.path());
    ASSERT_EQ(shot.width, 1280u) << entry.path();
    EXPECT_TRUE(Near(shot.At(960, 150), kGreen, 8));
    EXPECT_TRUE(Near(shot.At(400, 200), kRed, 8));
    EXPECT_TRUE(Near(shot.At(640 - 300, 360 + 200), kBlue, 8));
    ++shots;
  }
  EXPECT_EQ(shots, 1);
}

// The same on a display of 1920 x 1080.
class DemoMenuFullHd : public DemoMenu {
 protected:
  void SetUp() override { ASSERT_TRUE(display_.Start("1920x1080x24")); }
};

TEST_F(DemoMenuFullHd, OnA1080LineDisplayThePanelScalesToOneAndAHalf) {
  Env env = DumpEnv("120", "60");
  env.push_back({"ZQ6_OPEN_GFX_MENU", "1"});
  env.push_back({"ZQ6_MENU_DEBUG", "1"});
  const zq6test::ChildRun run = RunZq6(env, {DemoRoot(), PackArg(), "--render_resolution=1080p"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("MENU display=1920x1080 scale=1.50 fontsize="));
  EXPECT_THAT(run.output, HasSubstr("MENU after: fontsize="));
  const auto dumps = FinalDumps(home());
  ASSERT_FALSE(dumps.empty());
  const Pixels p = zq6test::ReadPpm(dumps.rbegin()->second);
  ASSERT_EQ(p.width, 1920u);
  const auto [left, right] = PanelEdges(p, 250);
  EXPECT_NEAR(right - left + 1, 1080, 3);
  EXPECT_NEAR((left + right) / 2.0, 959.5, 3);
}

// ZQ6_TEST_CLOSE closes the menu 6 s after the footer's first frame, which follows the renderer's first
// present: the window, read back every 0.2 s while it runs, shows the panel and then the scene without
// it, and the frames end then. ZQ6_TEST_QUIT_POPUP with ZQ6_TEST_QUIT_YES at 0 quits on the footer's 301st frame: the
// run ends by the window's close, not the demo's end.
TEST_F(DemoMenu, TheFooterAidsCloseTheMenuAndQuitTheGame) {
  deadline_ = std::chrono::seconds(240);  // a loaded machine's software GPU takes long over its first frames
  {
    const Env env = {{"ZQ6_VK_VALIDATION", "1"}, {"ZQ6_DEMO_SCENE", "targets"}, {"ZQ6_DEMO_FRAMES", "1000000"},
                     {"ZQ6_OPEN_GFX_MENU", "1"}, {"ZQ6_TEST_CLOSE", "1"}};
    // The panel in the window, then (the scene's green beside where it was) no panel. The first frames may
    // show the scene alone: the menu's first frame is drawn after the renderer's first present.
    bool opened = false, closed = false;
    const auto panel = [&opened, &closed](const Pixels& p) {
      if (!Near(p.At(1200, 150), kGreen, 8)) return false;
      if (PanelAt(p, 960, 150)) {
        EXPECT_FALSE(closed) << "the panel came back";
        opened = true;
      } else {
        closed = opened;
      }
      return closed;
    };
    const zq6test::ChildRun run =
        RunZq6(env, {DemoRoot(), PackArg()},
               [watch = WindowShows(display_.name(), panel), this](const std::string&) mutable {
                 if (!watch()) return false;
                 EndTheRun();
                 return true;
               });
    EXPECT_EQ(run.status, 0) << run.output;
    ExpectDemoPassed(run.output);
    EXPECT_TRUE(opened && closed) << run.output;
  }
  {
    const zq6test::ChildRun run =
        RunZq6({{"ZQ6_DEMO_SCENE", "targets"}, {"ZQ6_DEMO_FRAMES", "100000"}, {"ZQ6_OPEN_GFX_MENU", "1"},
                {"ZQ6_TEST_QUIT_POPUP", "1"}, {"ZQ6_TEST_QUIT_YES", "0"}},
               {DemoRoot(), PackArg()});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_THAT(run.output, Not(HasSubstr("demo: done")));  // ended by the window's close, not the demo
  }
}

// The rows at column x where a title bar in the theme's red runs for at least 12 rows: its first row, or -1.
int TitleBarTop(const Pixels& p, uint32_t x, uint32_t from, uint32_t to) {
  int run = 0;
  for (uint32_t y = from; y < to; ++y) {
    run = Near(p.At(x, y), {204, 28, 26}, 16) ? run + 1 : 0;
    if (run == 12) return int(y) - 11;
  }
  return -1;
}

TEST_F(DemoMenu, ADragMovesThePanelUntilItClosesAndTheNextIsCentredAgain) {
  int step = 0, dragged_at = 0, closed_at = 0, reopened_at = 0;
  Env env = DumpEnv("900");
  env.push_back({"ZQ6_OPEN_GFX_MENU", "1"});
  const zq6test::ChildRun run = RunZq6(env, {DemoRoot(), PackArg()}, [&](const std::string&) {
    const int newest = NewestDump();
    if (step == 0 && newest >= 60) {
      zq6os::SpawnOptions options;
      options.argv = {"xdotool", "mousemove", "960", "32", "sleep", "0.3", "mousedown", "1", "sleep", "0.3",
                      "mousemove", "1010", "32", "sleep", "0.3", "mousemove", "1060", "32", "sleep", "0.3",
                      "mouseup", "1", "sleep", "0.3", "mousemove", "5", "5"};
      options.env = {{"DISPLAY", display_.name()}};
      EXPECT_EQ(zq6test::RunChild(options, std::chrono::seconds(20)).status, 0);
      dragged_at = NewestDump();
      step = 1;
    } else if (step == 1 && newest >= dragged_at + 90) {
      Key("F2");
      closed_at = NewestDump();
      step = 2;
    } else if (step == 2 && newest >= closed_at + 60) {
      Key("F2");
      reopened_at = NewestDump();
      step = 3;
    } else if (step == 3 && newest >= reopened_at + 60) {
      EndTheRun();  // two dumps of the next menu are enough
      step = 4;
    }
    return step == 4;
  });
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectDemoPassed(run.output);
  ASSERT_GE(step, 3);
  // Centred, then 100 pixels to the right until closed; the next menu is centred again.
  std::vector<int> centres;
  for (const auto& [frame, path] : FinalDumps(home())) {
    const Pixels p = zq6test::ReadPpm(path);
    const auto [left, right] = PanelEdges(p, 150);
    const int centre = left >= 0 && PanelAt(p, uint32_t(left + right) / 2, 150) ? (left + right) / 2 : -1;
    if (centres.empty() || std::abs(centres.back() - centre) > 3) centres.push_back(centre);
  }
  // A dump taken while the mouse was still on its way shows a centre in between.
  const auto closed = std::find(centres.begin(), centres.end(), -1);
  ASSERT_NE(closed, centres.end()) << ::testing::PrintToString(centres);
  ASSERT_GE(closed - centres.begin(), 2) << ::testing::PrintToString(centres);
  EXPECT_NEAR(centres.front(), 640, 3) << ::testing::PrintToString(centres);
  EXPECT_NEAR(*(closed - 1), 740, 3) << ::testing::PrintToString(centres);
  EXPECT_TRUE(std::is_sorted(centres.begin(), closed)) << ::testing::PrintToString(centres);
  EXPECT_EQ(centres.end() - closed, 2) << ::testing::PrintToString(centres);
  EXPECT_NEAR(centres.back(), 640, 3);
}

// The question opens on the footer's 301st frame and stays until answered; the run ends once a dump
// shows it (its answer is the footer test's).
TEST_F(DemoMenu, TheQuitQuestionShowsCentred) {
  deadline_ = std::chrono::seconds(240);  // a loaded machine's software GPU takes long over its first frames
  Env env = DumpEnv("100000", "20");
  env.push_back({"ZQ6_OPEN_GFX_MENU", "1"});
  env.push_back({"ZQ6_TEST_QUIT_POPUP", "1"});
  bool question = false;  // a dump showed it
  size_t looked = 0;      // the dumps looked at (each whole once its line is out)
  const zq6test::ChildRun run = RunZq6(env, {DemoRoot(), PackArg()}, [&](const std::string& output) {
    const std::vector<Dump> dumps = Dumps(output);
    for (; looked < dumps.size() && !question; ++looked) {
      question = TitleBarTop(zq6test::ReadPpm(dumps[looked].path), 640, 100, 360) >= 0;
    }
    if (question) EndTheRun();
    return question;
  });
  EXPECT_EQ(run.status, 0) << run.output;
  ASSERT_TRUE(question) << run.output;
  for (const auto& [frame, path] : FinalDumps(home())) {
    const Pixels p = zq6test::ReadPpm(path);
    const int top = TitleBarTop(p, 640, 100, 360);
    if (top < 0) continue;
    // The question's title bar runs as far left of the centre as right of it.
    uint32_t left = 640, right = 640;
    while (left > 0 && Near(p.At(left - 1, uint32_t(top) + 2), {204, 28, 26}, 16)) --left;
    while (right + 1 < p.width && Near(p.At(right + 1, uint32_t(top) + 2), {204, 28, 26}, 16)) ++right;
    EXPECT_NEAR((left + right) / 2.0, 639.5, 3) << frame;
    EXPECT_GT(right - left, 360u);  // two 180-wide buttons
  }
}

// The aid's three switches come 4, 8 and 12 s after the menu's installation; the frames end once the
// presenter printed the last.
TEST_F(DemoMenu, TheSdkVariantSwitchesThePresentersOutputFilter) {
  const std::vector<std::string> filters = {"GFX output filter=bilinear cas=0% fsr_softness=2/10 dither=0\n",
                                            "GFX output filter=fsr cas=0% fsr_softness=2/10 dither=0\n",
                                            "GFX output filter=cas cas=0% fsr_softness=2/10 dither=0\n",
                                            "GFX output filter=bilinear cas=0% fsr_softness=2/10 dither=0\n"};
  const auto all_printed = [&filters](const std::string& output) {
    size_t at = 0;
    for (const std::string& line : filters) {
      if ((at = output.find(line, at)) == std::string::npos) return false;
      at += line.size();
    }
    return true;
  };
  const zq6test::ChildRun run =
      RunZq6({{"ZQ6_DEMO_FRAMES", "1000000"}, {"ZQ6_GFX_TEST_SWITCH", "1"}, {"ZQ6_OPEN_GFX_MENU", "1"},
              {"ZQ6_MENU_DEBUG", "1"}},
             {DemoRoot(), "--gpu=sdk", "--gpu_plugin=test-sdlrenderer"}, EndTheRunWhen(all_printed));
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectDemoPassed(run.output);
  ExpectInOrder(run.output, filters);
  EXPECT_THAT(run.output, HasSubstr("scale=1.00"));
  EXPECT_THAT(run.output, Not(HasSubstr("GFX render options")));
}

// Runs of a copy of zq6 (UseACopyOfZq6), whose zq6.toml is the test's own.
class DemoMenuSettings : public DemoMenu {
 protected:
  zq6test::ChildRun RunCopy(const fs::path& folder, Env env, std::vector<std::string> args) {
    zq6os::SpawnOptions options;
    options.argv = {(folder / "zq6").string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    env.emplace_back("HOME", home().string());
    env.emplace_back("XDG_DATA_HOME", (home() / "data").string());
    env.emplace_back("SDL_AUDIODRIVER", "dummy");
    env.emplace_back("DISPLAY", display_.name());
    options.env = std::move(env);
    return zq6test::RunChild(options, std::chrono::seconds(90));
  }
};

TEST_F(DemoMenuSettings, ASavedFileIsReadAtTheNextStart) {
  const fs::path folder = UseACopyOfZq6();
  const std::map<std::string, std::string> values = {{"present_effect", "bilinear"}, {"startup_mode", "normal"}, {"swap_post_effect", "none"},
            {"render_resolution", "1080p"}, {"msaa", "auto"}, {"present_mode", "fifo"},
            {"keyboard_player", "auto"}, {"keyboard_strum", "pick"}, {"kb_green", "\\"}, {"kb_red", "S"},
            {"kb_yellow", "D"}, {"kb_blue", "F"}, {"kb_orange", "G"}, {"kb_strum_up", "Up"},
            {"kb_strum_down", "Down"}, {"kb_start", "Return"}, {"kb_select", "Space"}, {"kb_whammy", "Left Shift"},
            {"present_dither", "false"}, {"fullscreen", "false"}, {"native_2x_msaa", "true"},
            {"anisotropic_override", "-1"}, {"resolution_scale", "1"}, {"render_anisotropy", "0"},
            {"window_width", "1920"}, {"window_height", "1080"}, {"gfx_cas_sharpness", "0"},
            {"gfx_fsr_softness", "2"}, {"controller_guitars_first", "true"}, {"show_fps", "false"}};
  const Zq6SettingsText text =
      Zq6BuildSettingsText("# mine\ngpu = \"native\"\n", [&](const std::string& key) { return values.at(key); });
  std::ofstream(folder / "zq6.toml") << text.text;
  const zq6test::ChildRun run =
      RunCopy(folder, {{"ZQ6_DEMO_FRAMES", "30"}, {"ZQ6_DUMP_CVARS", "1"}}, {DemoRoot(), PackArg()});
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectDemoPassed(run.output);
  EXPECT_THAT(run.output, HasSubstr("CVAR [ZQ6] kb_green = \\ (default A) -- "));
  EXPECT_THAT(run.output,
              HasSubstr("GFX render options: 1080p, msaa on, anisotropy 0x (0 = as the game sets), present fifo\n"));
  EXPECT_EQ(zq6test::ReadWhole(folder / "zq6.toml"), text.text);
}

TEST_F(DemoMenuSettings, ASettingsFileThatCannotBeReadLeavesTheDefaultsAndStaysAsItWas) {
  const fs::path folder = UseACopyOfZq6();
  const std::string cases[] = {
      "render_resolution = \"1080p\"\nkb_green = \"A\n",  // cut inside a string
      "render_resolution = \"1080p\"\nkb_green = \"\xFF\"\n",
      std::string("render_resolution = \"1080p\"\nkb_green = \"A\0\"\n", 44),
  };
  for (const std::string& bad : cases) {
    fs::remove_all(folder / "zq6.toml");
    std::ofstream(folder / "zq6.toml", std::ios::binary) << bad;
    const zq6test::ChildRun run = RunCopy(folder, {{"ZQ6_DEMO_FRAMES", "10"}}, {DemoRoot(), PackArg()});
    EXPECT_EQ(run.status, 0) << run.output;
    ExpectDemoPassed(run.output);
    EXPECT_THAT(run.output, HasSubstr("RENDER internal resolution 1280x720 (scale 1.000)"));
    EXPECT_THAT(run.output, Not(HasSubstr("1920x1080")));
    EXPECT_EQ(zq6test::ReadWhole(folder / "zq6.toml"), bad);
    // One warning line, naming the file.
    const std::string warning = (folder / "zq6.toml").string() + " not loaded: ";
    const size_t at = run.output.find(warning);
    EXPECT_NE(at, std::string::npos) << run.output;
    EXPECT_EQ(run.output.find(warning, at + 1), std::string::npos);
  }
  fs::remove_all(folder / "zq6.toml");
  fs::create_directory(folder / "zq6.toml");
  const zq6test::ChildRun run = RunCopy(folder, {{"ZQ6_DEMO_FRAMES", "10"}}, {DemoRoot(), PackArg()});
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectDemoPassed(run.output);
  EXPECT_TRUE(fs::is_directory(folder / "zq6.toml"));
  EXPECT_THAT(run.output, HasSubstr((folder / "zq6.toml").string() + " is a folder"));
}

}  // namespace
}  // namespace game_test
