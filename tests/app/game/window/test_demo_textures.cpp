// Whole runs of zq6 on the demo's textures scene (ZQ6_DEMO_SCENE=textures, lavapipe, validation on): every
// quad shows the texels its texture's pattern predicts, in the front image's dump and in the window; the
// refused textures show the fallback texel and their lines come once each; the texture dumps hold level 0
// as the linear source; each rewrite of a texture is uploaded exactly once, seen by the write watch
// through every guest view and by the file read; without the watch the pictures are the same.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/pixels.h"
#include "support/read_file.h"
#include "support/text_search.h"
#include "support/zq6_run.h"
// Xlib's macros last: they clash with names of the test framework.
#include <X11/Xlib.h>

#include "support/window_pixels.h"

namespace game_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Rgb = zq6test::Pixels::Rgb;

// The scene's pattern (scenario_textures.cpp): 4 x 4 blocks, palette colour (bx + 2 by + shift) mod 7.
constexpr Rgb kPalette[8] = {{255, 0, 0},   {0, 255, 0},   {0, 0, 255},     {255, 255, 0},
                             {0, 255, 255}, {255, 0, 255}, {255, 255, 255}, {0, 0, 0}};
Rgb Block(uint32_t bx, uint32_t by, uint32_t shift) { return kPalette[(bx + 2 * by + shift) % 7]; }
using zq6test::kBlack;

using zq6test::Occurrences;

using zq6test::Pixels;
using zq6test::ReadPpm;

using zq6test::Show;

// What the quads show: every block centre of every cell, against its prediction. `rewrite_shift` is the
// pattern of the textures rewritten every 60 frames (none when negative: not checked).
std::string WrongTexels(const Pixels& p, int rewrite_shift) {
  if (p.width != 1280 || p.height != 720) return "picture " + std::to_string(p.width) + "x" + std::to_string(p.height);
  std::string wrong;
  const auto check = [&](uint32_t col, uint32_t row, const char* what, auto predict) {
    for (uint32_t by = 0; by < 4; ++by)
      for (uint32_t bx = 0; bx < 4; ++bx) {
        const uint32_t x = col * 160 + 16 + 32 * bx + 16, y = row * 144 + 16 + 32 * by + 16;
        const Rgb want = predict(bx, by), got = p.At(x, y);
        if (!(want == got)) {
          wrong += std::string(what) + " block " + std::to_string(bx) + "," + std::to_string(by) + " " + Show(got) +
                   " not " + Show(want) + "; ";
        }
      }
  };
  const auto pattern = [](uint32_t shift) { return [shift](uint32_t bx, uint32_t by) { return Block(bx, by, shift); }; };
  const auto solid = [](Rgb c) { return [c](uint32_t, uint32_t) { return c; }; };
  check(0, 0, "tiled 8_8_8_8", pattern(0));
  check(1, 0, "linear 8_8_8_8, blitted level 1", pattern(0));
  check(2, 0, "DXT1, the guest's level 1", pattern(1));
  check(3, 0, "8", [](uint32_t bx, uint32_t by) { return Rgb{uint8_t(85 * ((bx + by) % 4)), 0, 0}; });
  check(4, 0, "5_6_5", pattern(0));
  check(5, 0, "first swizzle", pattern(0));
  check(6, 0, "second swizzle (red and blue swapped)", [](uint32_t bx, uint32_t by) {
    const Rgb c = Block(bx, by, 0);
    return Rgb{c.b, c.g, c.r};
  });
  check(7, 0, "resolve snapshot", solid(Rgb{180, 120, 60}));
  for (uint32_t face = 0; face < 6; ++face) check(face, 1, "cube face", solid(kPalette[face]));
  check(6, 1, "type 0", solid(kBlack));
  check(7, 1, "4_4_4_4", solid(kBlack));
  check(0, 2, "3D", solid(kBlack));
  check(1, 2, "8192 x 8192 near the top", solid(kBlack));
  check(2, 2, "no Vulkan format", solid(kBlack));
  check(3, 2, "mip address beyond the end", solid(kBlack));
  check(4, 2, "pitch 0", pattern(0));
  if (rewrite_shift >= 0) {
    check(5, 2, "rewritten through 0xA0000000", pattern(uint32_t(rewrite_shift)));
    check(6, 2, "rewritten through 0xC0000000", pattern(uint32_t(rewrite_shift)));
    check(7, 2, "rewritten through 0xE0000000", pattern(uint32_t(rewrite_shift)));
    check(0, 3, "rewritten through 0x7F000000", pattern(uint32_t(rewrite_shift)));
  }
  // The file's bytes as an 8-bit linear 32 x 32: texel (tx, ty) is byte i = 32 ty + tx, i mod 251 below 1000.
  const uint32_t texels[][2] = {{2, 2}, {10, 20}, {31, 30}, {31, 31}, {7, 0}};
  for (const auto& t : texels) {
    const uint32_t i = 32 * t[1] + t[0];
    const Rgb want{uint8_t(i < 1000 ? i % 251 : 0), 0, 0};
    const Rgb got = p.At(2 * 160 + 16 + 4 * t[0] + 2, 3 * 144 + 16 + 4 * t[1] + 2);
    if (!(want == got)) wrong += "file texel " + std::to_string(i) + " " + Show(got) + " not " + Show(want) + "; ";
  }
  return wrong;
}

class DemoTextures : public Zq6Run {
 protected:
  zq6test::ChildRun Run(uint32_t frames, Env extra = {}, std::function<bool(const std::string&)> watch = nullptr) {
    Env env = {{"ZQ6_DEMO_SCENE", "textures"}, {"ZQ6_DEMO_FRAMES", std::to_string(frames)}, {"ZQ6_VK_VALIDATION", "1"}};
    env.insert(env.end(), extra.begin(), extra.end());
    return RunZq6(env, {DemoRoot(), PackArg()}, std::move(watch));
  }
  // The dump files of the prefix whose names contain `part`.
  std::vector<std::filesystem::path> Dumps(const std::string& part) {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(home())) {
      const std::string name = e.path().filename().string();
      if (name.rfind("tex_", 0) == 0 && name.find(part) != std::string::npos) out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

void ExpectCleanRun(const zq6test::ChildRun& run) {
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectDemoPassed(run.output);
  EXPECT_THAT(run.output, Not(HasSubstr("VULKAN ERROR")));
  EXPECT_THAT(run.output, Not(HasSubstr("Validation")));
}

// 130 frames with the front image dumped every 60 and the textures dumped as uploaded: frame 120's dump
// shows every predicted texel (the rewrites of frame 60 included), the refusals' lines come once per
// combination, and every texture was uploaded once, plus once per rewrite.
TEST_F(DemoTextures, TheDumpsShowEveryTextureAndEachRewriteIsUploadedOnce) {
  const std::string front = (home() / "dump").string(), tex = (home() / "tex").string();
  const zq6test::ChildRun run =
      Run(130, {{"ZQ6_RENDER_DUMP", front}, {"ZQ6_RENDER_DUMP_EVERY", "60"}, {"ZQ6_RENDER_DUMP_TEX", tex}});
  ExpectCleanRun(run);
  EXPECT_EQ(WrongTexels(ReadPpm(front + "_000060_front.ppm"), 0), "");
  EXPECT_EQ(WrongTexels(ReadPpm(front + "_000120_front.ppm"), 1), "");

  EXPECT_EQ(Occurrences(run.output, "RENDER texture fallback (format not supported): "), 2u) << run.output;
  EXPECT_EQ(Occurrences(run.output, " format 15 (4_4_4_4) tiled 0"), 1u);
  EXPECT_EQ(Occurrences(run.output, " dimension 1 format 1 (?) tiled 1"), 1u);
  EXPECT_EQ(Occurrences(run.output, "RENDER texture fallback (3D texture): "), 1u);
  EXPECT_EQ(Occurrences(run.output, "RENDER texture fallback ("), 3u) << "beyond guest memory is only counted";

  // Level 0 of every layer, as decoded: the linear source.
  const auto tiled = Dumps("_256x256_fmt6_t1_e2_8_8_8_8_mips1.bin");
  ASSERT_EQ(tiled.size(), 1u);
  std::string want(256 * 256 * 4, '\0');
  for (uint32_t y = 0; y < 256; ++y)
    for (uint32_t x = 0; x < 256; ++x) {
      const Rgb c = Block(x / 64, y / 64, 0);
      const size_t i = (size_t(y) * 256 + x) * 4;
      want[i] = char(c.r), want[i + 1] = char(c.g), want[i + 2] = char(c.b), want[i + 3] = char(255);
    }
  EXPECT_TRUE(zq6test::ReadWhole(tiled[0]) == want) << "tiled 8_8_8_8";
  ASSERT_EQ(Dumps("_256x256_fmt6_t0_e2_8_8_8_8_mips1.bin").size(), 1u);
  EXPECT_TRUE(zq6test::ReadWhole(Dumps("_256x256_fmt6_t0_e2_8_8_8_8_mips1.bin")[0]) == want) << "linear 8_8_8_8";
  const auto dxt1 = Dumps("_256x256_fmt18_t1_e1_DXT1_mips4.bin");
  ASSERT_EQ(dxt1.size(), 1u);
  std::string blocks(64 * 64 * 8, '\0');
  for (uint32_t y = 0; y < 64; ++y)
    for (uint32_t x = 0; x < 64; ++x) {
      const Rgb c = Block(x / 16, y / 16, 0);
      const uint16_t v = uint16_t((c.r >> 3) << 11 | (c.g >> 2) << 5 | c.b >> 3);
      const size_t i = (size_t(y) * 64 + x) * 8;
      blocks[i] = blocks[i + 2] = char(v & 0xFF);
      blocks[i + 1] = blocks[i + 3] = char(v >> 8);
    }
  EXPECT_TRUE(zq6test::ReadWhole(dxt1[0]) == blocks) << "DXT1 level 0";
  bool cube_found = false;
  for (const auto& path : Dumps("_32x32_fmt6_t1_e2_8_8_8_8_mips1.bin")) {
    const std::string bytes = zq6test::ReadWhole(path);
    if (bytes.size() != 6 * 32 * 32 * 4) continue;
    cube_found = true;
    for (uint32_t face = 0; face < 6; ++face) {
      EXPECT_EQ(uint8_t(bytes[face * 4096 + 100 * 4]), kPalette[face].r) << face;
      EXPECT_EQ(uint8_t(bytes[face * 4096 + 100 * 4 + 1]), kPalette[face].g) << face;
      EXPECT_EQ(uint8_t(bytes[face * 4096 + 100 * 4 + 2]), kPalette[face].b) << face;
    }
  }
  EXPECT_TRUE(cube_found);

  // Uploads by base address: each texture once; the four rewritten ones once more per rewrite (frames 60
  // and 120); the file's once more after NtReadFile; the one rewritten every frame once a frame.
  std::map<std::string, size_t> uploads;
  for (const auto& e : std::filesystem::directory_iterator(home())) {
    const std::string name = e.path().filename().string();
    if (name.rfind("tex_", 0) == 0) ++uploads[name.substr(8)];  // "tex_NNN_" off
  }
  size_t threes = 0, ones = 0, twos = 0, many = 0;
  for (const auto& [name, n] : uploads) {
    threes += n == 3;
    ones += n == 1;
    twos += n == 2;
    if (n >= 100) {
      ++many;
      EXPECT_GE(n, 129u) << name << ": uploaded every frame";
      EXPECT_LE(n, 130u) << name;
    }
  }
  EXPECT_EQ(threes, 4u) << "the textures rewritten through the four views";
  EXPECT_EQ(twos, 1u) << "the file read's";
  EXPECT_EQ(ones, 8u) << "the unchanged ones";
  EXPECT_EQ(many, 1u);
  EXPECT_EQ(uploads.size(), 14u);
}

// ZQ6_RENDER_DUMP_TEX set but empty: the dumps are on, with an empty prefix, in the working folder.
TEST_F(DemoTextures, AnEmptyTextureDumpPrefixDumpsIntoTheWorkingFolder) {
  working_dir_ = home() / "cwd";
  std::filesystem::create_directories(working_dir_);
  const zq6test::ChildRun run = Run(10, {{"ZQ6_RENDER_DUMP_TEX", ""}});
  ExpectCleanRun(run);
  size_t dumps = 0;
  for (const auto& e : std::filesystem::directory_iterator(working_dir_)) {
    if (e.path().filename().string().rfind("_000_", 0) == 0) ++dumps;
  }
  EXPECT_EQ(dumps, 1u) << "the first texture dump, named from an empty prefix";
}

// Without the write watch every used texture is hashed each frame: the same pictures, byte for byte.
TEST_F(DemoTextures, WithoutTheWatchThePicturesAreTheSame) {
  const std::string with = (home() / "with").string(), without = (home() / "without").string();
  const zq6test::ChildRun a = Run(130, {{"ZQ6_RENDER_DUMP", with}, {"ZQ6_RENDER_DUMP_EVERY", "60"}});
  ExpectCleanRun(a);
  const zq6test::ChildRun b =
      Run(130, {{"ZQ6_RENDER_DUMP", without}, {"ZQ6_RENDER_DUMP_EVERY", "60"}, {"ZQ6_TEX_WATCH", "0"}});
  ExpectCleanRun(b);
  for (const char* frame : {"_000060_front.ppm", "_000120_front.ppm"}) {
    const std::string pa = zq6test::ReadWhole(with + frame), pb = zq6test::ReadWhole(without + frame);
    EXPECT_FALSE(pa.empty()) << frame;
    EXPECT_TRUE(pa == pb) << frame;
  }
}

// The window shows what the dumps show. The window is read until it does, for as long as a loaded machine's
// first frames may take after Vulkan is ready (10 s passed without a frame on two busy cores).
TEST_F(DemoTextures, TheWindowShowsTheTexels) {
  Display* display = XOpenDisplay(display_.name().c_str());
  ASSERT_NE(display, nullptr);
  std::string wrong = "never read";
  const zq6test::ChildRun run = Run(300, {}, [&](const std::string& output) {
    if (output.find("RENDER vulkan ready") == std::string::npos) return false;
    const auto until = std::chrono::steady_clock::now() + zq6test::Scaled(std::chrono::seconds(60));
    while (!wrong.empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const ::Window window = zq6test::FindGameWindow(display);
      if (!window) continue;
      wrong = WrongTexels(zq6test::WindowPixels(display, window), -1);
    }
    return true;
  });
  XCloseDisplay(display);
  EXPECT_EQ(wrong, "");
  ExpectCleanRun(run);
}

using zq6test::CaughtNumber;

// The first whole report (every ten seconds, counting from the start) of more than 60 frames; "" while
// there is none. A loaded machine, or a slower build, may spend most of the first ten seconds starting.
std::string FirstReportOfSixtyFrames(const std::string& output) {
  for (int seconds = 10;; seconds += 10) {
    const size_t at = output.find("GPU T+" + std::to_string(seconds) + "s render: ");
    if (at == std::string::npos) return "";
    const size_t end = output.find("\nGPU T+", at + 1);
    if (end == std::string::npos) return "";
    const std::string report = output.substr(at, end - at);
    if (CaughtNumber(report, "draws seen (\\d+)") / 30 > 60) return report;
  }
}

// The first report of more than 60 frames: the unchanged textures cost one check a frame (less the
// safety hashes and the rewrites); the rewrites are seen by faults, the file read by a release; the
// texture written every frame goes back to hashing once and is uploaded every frame all the same.
TEST_F(DemoTextures, TheWriteWatchCountsWhatItSaw) {
  const zq6test::ChildRun run =
      // Held after its frames for one more report, ended once the report is there.
      Run(720, {{"ZQ6_DEMO_RUN_SECONDS", "11"}},
          EndTheRunWhen([](const std::string& output) { return !FirstReportOfSixtyFrames(output).empty(); }));
  ExpectCleanRun(run);
  const std::string report = FirstReportOfSixtyFrames(run.output);
  ASSERT_NE(report, "") << run.output;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      report, m,
      std::regex("write watch: on; (\\d+) checks answered without reading, (\\d+) pages written \\(faults\\) and "
                 "(\\d+) released \\(file reads, protection changes\\), (\\d+) pages armed, (\\d+) refused, (\\d+) "
                 "textures back to hashing, (\\d+) changes only the safety hash saw")))
      << report;
  const uint64_t checks = std::stoull(m[1]), faults = std::stoull(m[2]), released = std::stoull(m[3]);
  EXPECT_EQ(std::stoull(m[5]), 0u) << report;
  EXPECT_EQ(std::stoull(m[6]), 1u) << report;
  EXPECT_EQ(std::stoull(m[7]), 0u) << report;
  EXPECT_GE(released, 1u) << report;
  // Frames recorded so far: 30 draws each (3 of them resolves).
  const uint64_t draws = CaughtNumber(report, "draws seen (\\d+)");
  const uint64_t frames = draws / 30;
  ASSERT_GT(frames, 60u) << report;
  const uint64_t rewrites = (frames - 1) / 60;
  // Each rewrite faults one page of each of the four textures; the texture written every frame faults
  // in its first frames, until it goes back to hashing.
  EXPECT_GE(faults, 4 * rewrites) << report;
  EXPECT_LE(faults, 4 * rewrites + 8) << report;
  // 13 textures are left unchanged frame to frame: one check each a frame, but at its safety hash (one
  // frame in 64), its first frame and a frame after each of its rewrites.
  const double expected = 13.0 * (frames - 1) * 63 / 64 - 4.0 * rewrites;
  EXPECT_NEAR(double(checks), expected, 13 * 3) << report;
  // Uploads: 14 textures, the file's again after its read, one a frame for the one written every frame,
  // and one per rewrite (within a frame: the report may come in the middle of one).
  const uint64_t uploads = CaughtNumber(report, "textures uploaded (\\d+)");
  EXPECT_GE(uploads + 1, 15 + (frames - 1) + 4 * rewrites) << report;
  EXPECT_LE(uploads, 15 + frames + 4 * ((frames + 1) / 60) + 1) << report;
  EXPECT_THAT(report, HasSubstr("fallback texel reads by reason (type/3d+format/range/image/staging/upload/heap/"
                                "view/resolved): "));
}

// A screenshot's frame logs every textured draw's slot 0: what it got, the snapshot and the fallbacks.
TEST_F(DemoTextures, AScreenshotLogsEachDrawsTexture) {
  const std::filesystem::path runtime = home() / "runtime";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  // The shot at 5 s, while the frames run (600: 10 s at 60 fps); a slower build starts later and draws
  // slower, so there the shot comes later and the frames are more, ended once the shot is saved.
  const zq6test::ChildRun run =
      Run(600 * zq6test::TimeScale(),
          {{"ZQ6_TEST_SHOT", std::to_string(zq6test::Scaled(std::chrono::seconds(5)).count())},
           {"XDG_RUNTIME_DIR", runtime.string()}},
          EndTheRunWhen([](const std::string& output) { return output.find("SCREENSHOT saved ") != std::string::npos; }));
  ExpectCleanRun(run);
  std::vector<std::string> lines;
  for (size_t at = run.output.find("SHOTLOG texture for draw #"); at != std::string::npos;
       at = run.output.find("SHOTLOG texture for draw #", at + 1)) {
    lines.push_back(run.output.substr(at, run.output.find('\n', at) - at));
  }
  ASSERT_EQ(lines.size(), 27u) << run.output;  // the frame's 27 draws, one textured slot each
  size_t fallbacks = 0, snapshots = 0, served = 0;
  for (const std::string& line : lines) {
    EXPECT_TRUE(std::regex_match(line, std::regex("SHOTLOG texture for draw #\\d+ slot 0: base [0-9A-F]{8} \\d+x\\d+ "
                                                  "format \\d+ type [02] -> heap \\d+.*")))
        << line;
    fallbacks += line.find(" -> heap 0 FALLBACK TEXEL") != std::string::npos;
    snapshots += line.find(" (render target snapshot colour)") != std::string::npos;
    served += line.find(" -> heap 0") == std::string::npos;
  }
  EXPECT_EQ(fallbacks, 6u);  // type 0, 4_4_4_4, 3D, 8192 x 8192, no Vulkan format, mip beyond the end
  EXPECT_EQ(snapshots, 1u);
  EXPECT_EQ(served, 21u);
  EXPECT_EQ(Occurrences(run.output, "format 6 type 0 -> heap 0 FALLBACK TEXEL"), 1u);
}

TEST_F(DemoTextures, WithoutTheWatchTheReportSaysOff) {
  const zq6test::ChildRun run = Run(660, {{"ZQ6_TEX_WATCH", "0"}});
  ExpectCleanRun(run);
  EXPECT_THAT(run.output, HasSubstr("write watch: off; 0 checks answered without reading, 0 pages written (faults)"));
}

}  // namespace
}  // namespace game_test
