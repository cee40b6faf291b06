// Whole runs of zq6 on the demo's D3D scene with the shader observer: the SDK's GPU (the native GPU's
// renderer would take the observer slot), the build's shader pack copied into the test's own folder
// (the observer appends unknown_hashes.log to it), and the report compared with what the scene says it did.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>

#include "support/zq6_run.h"
#include "diagnostics/graphics_fixture.h"
#include "diagnostics/graphics_state.h"
#include "support/read_file.h"

namespace game_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using zq6test::gfx::FlatJson;
using zq6test::gfx::FlatJsonReader;

// What the scene's closing line says it did.
struct SceneLine {
  // These fields are filled from the seven values in the scene's closing line.
  unsigned commits = 0, changed = 0, vs = 0, ps = 0, vs_containers = 0, ps_containers = 0;
  size_t pairs = 0;
  bool found = false;
};
// The line is found by its first occurrence. If there is no such line, every field stays 0 and
// found stays false. found becomes true only when sscanf converts all seven values, so any change
// to the line's literal text makes sscanf stop early.
SceneLine ReadSceneLine(const std::string& output) {
  SceneLine s;
  const size_t at = output.find("demo: d3d shaders: ");
  if (at == std::string::npos) return s;
  s.found = std::sscanf(output.c_str() + at,
                        "demo: d3d shaders: commits %u (%u with the changed pixel shader), created vs %u ps %u, "
                        "containers vs %u ps %u, pairs %zu",
                        &s.commits, &s.changed, &s.vs, &s.ps, &s.vs_containers, &s.ps_containers, &s.pairs) == 7;
  return s;
}

// This counts non-overlapping occurrences of part anywhere in text, not lines. Each search resumes
// after the match, so "ab ab" with part "ab" gives 2.
size_t CountLines(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

class ObserverRun : public Zq6Run {
 protected:
  void SetUp() override {
    Zq6Run::SetUp();
    // The build's pack is copied under home() so that the observer writes into this test's own
    // copy.
    std::filesystem::copy(std::filesystem::path(DEMO_GAME_DIR) / "shaders", pack());
  }
  std::filesystem::path pack() const { return home() / "pack"; }
  std::filesystem::path report() const { return home() / "report.json"; }

  // These are the environment entries for the D3D scene, with 10 frames unless told otherwise.
  static Env SceneEnv(const char* frames = "10") {
    return {{"ZQ6_DEMO_SCENE", "d3d"}, {"ZQ6_DEMO_FRAMES", frames}};
  }
  // The entries come in a fixed order: the two scene entries, then OBSERVE, REPORT and VERIFY. The
  // unwritable-report test relies on this order when it replaces env.back() and env[3].
  Env ObservedEnv(const char* frames = "10") {
    Env env = SceneEnv(frames);
    env.emplace_back("ZQ6_D3D_OBSERVE", pack().string());
    env.emplace_back("ZQ6_D3D_REPORT", report().string());
    env.emplace_back("ZQ6_D3D_VERIFY", "1");
    return env;
  }
  // Every run here must exit 0 and pass the demo. This includes the fault runs and the runs whose
  // pack or report fails, so the observer's problems must never stop the game.
  zq6test::ChildRun Run(const Env& env, std::function<bool(const std::string&)> watch = nullptr) {
    zq6test::ChildRun run = RunZq6(env, {DemoRoot(), "--gpu=sdk"}, std::move(watch));
    EXPECT_EQ(run.status, 0) << run.output;
    ExpectDemoPassed(run.output);
    return run;
  }
  // The report is read from the file the run wrote. If it does not parse, the failure message
  // shows the file's text.
  FlatJson Report() const {
    const std::string text = zq6test::ReadWhole(report());
    FlatJson json = FlatJsonReader(text).Read();
    EXPECT_TRUE(json.ok) << text;
    return json;
  }
  // The pack's number of entries (its header's u32 at 12).
  uint32_t PackEntries() const {
    const std::string pak = zq6test::ReadWhole((pack() / "shaders.pak"));
    uint32_t n = 0;
    // A file shorter than 16 bytes gives 0. memcpy reads the four bytes in host byte order.
    if (pak.size() >= 16) std::memcpy(&n, pak.data() + 12, 4);
    return n;
  }
};

TEST_F(ObserverRun, TwelveSecondsOfTheSceneAddUpWithWhatTheSceneDid) {
  Env env = ObservedEnv();
  // The run is allowed 11 seconds, so the report lines written after ten seconds have time to
  // appear.
  env.emplace_back("ZQ6_DEMO_RUN_SECONDS", "11");
  // Held until the lines after ten seconds are out; the report file is the one written at the end.
  const zq6test::ChildRun run = Run(env, EndTheRunWhen([](const std::string& output) {
    // The watch ends the run only after the "D3DGFX T+10s frames " line has been printed in full,
    // meaning a newline follows its start.
    const size_t at = output.find("\nD3DGFX T+10s frames ");
    return at != std::string::npos && output.find('\n', at + 1) != std::string::npos;
  }));
  const std::string& out = run.output;
  // The observer's opening line must state the same shader count as the pack header.
  EXPECT_THAT(out, HasSubstr("D3DOBS observing the game's D3D library; shader cache with " +
                             std::to_string(PackEntries()) + " shaders\n"));
  // The observer's ten-second line must be followed directly by the graphics model's ten-second
  // line.
  EXPECT_TRUE(std::regex_search(out, std::regex("\nD3DOBS T\\+10s commits [^\n]*\nD3DGFX T\\+10s frames ")))
      << out;
  const SceneLine scene = ReadSceneLine(out);
  ASSERT_TRUE(scene.found) << out;

  const FlatJson j = Report();
  // The report's totals must equal what the scene's closing line says it did.
  EXPECT_EQ(j.U("commits"), scene.commits);
  EXPECT_EQ(j.U("bad_containers"), 0u);
  EXPECT_EQ(j.U("stage_mismatch"), 0u);
  EXPECT_EQ(j.U("unregistered_objects"), 0u);
  EXPECT_EQ(j.U("distinct_vs_ps_pairs"), scene.pairs);
  EXPECT_EQ(j.U("vertex/created"), scene.vs);
  EXPECT_EQ(j.U("pixel/created"), scene.ps);
  EXPECT_EQ(j.U("vertex/distinct_containers"), scene.vs_containers);
  EXPECT_EQ(j.U("pixel/distinct_containers"), scene.ps_containers);
  // s is a std::string, so s == "vertex" compares text, and the key concatenations are valid.
  for (const std::string s : {"vertex", "pixel"}) {
    SCOPED_TRACE(s);
    const uint64_t registered = j.U(s + "/registered_draws");
    EXPECT_EQ(registered, j.U(s + "/bound_draws"));
    // Every vertex draw is a cache hit. Pixel draws lose one hit for each commit with the changed
    // pixel shader; for example, 40 registered draws and 10 changed commits give 30 hits.
    EXPECT_EQ(j.U(s + "/cache_hit_draws"), s == "vertex" ? registered : registered - scene.changed);
    const uint64_t loads = j.U(s + "/im_loads");
    EXPECT_GT(loads, 0u);
    // Every load must pass each of these checks, and the only diff bucket must be "0", holding all
    // of the loads.
    for (const char* same : {"im_load_address_ok", "ucode_layout_ok", "ucode_checked", "ucode_identical"}) {
      EXPECT_EQ(j.U(s + "/" + same), loads) << same;
    }
    EXPECT_EQ(j.Members(s + "/diff_words_buckets"), std::vector<std::string>{"0"});
    EXPECT_EQ(j.U(s + "/diff_words_buckets/0"), loads);
  }
  EXPECT_EQ(j.S("graphics/verify"), "true");
  EXPECT_EQ(j.U("graphics/verify/mismatches"), 0u);
  for (const char* name : zq6gfx::d3d::kCheckNames) {
    EXPECT_GE(j.U(std::string("graphics/verify/by_check/") + name + "/checks"), 1u) << name;
  }
  EXPECT_EQ(j.S("graphics/draws/complete_percent"), "100.00");
  // This is the 10 frames from ObservedEnv's default. The graphics model must have seen two
  // threads.
  EXPECT_EQ(j.U("graphics/frames"), 10u);
  EXPECT_EQ(j.Members("graphics/threads").size(), 2u);

  const std::string unknown = zq6test::ReadWhole((pack() / "unknown_hashes.log"));
  // regex_match must cover the whole file, so the log must hold exactly one line: for one pixel
  // shader, logged on d3d create.
  EXPECT_TRUE(std::regex_match(unknown, std::regex("[0-9T:-]+Z [0-9A-F]{16} ps [0-9]+ d3d create, container at "
                                                   "guest [0-9A-F]{8}, object [0-9A-F]{8}\n")))
      << unknown;
}

// Each block makes its own run with one fault switch, and then reads the report that run wrote.
TEST_F(ObserverRun, EachFaultShowsInItsCounter) {
  {
    SCOPED_TRACE("patch");
    Env env = ObservedEnv();
    env.emplace_back("ZQ6_DEMO_D3D_FAULT", "patch");
    env.emplace_back("ZQ6_D3D_DUMP_PATCHES", "1");
    const std::string out = Run(env).output;
    // The patch dump must appear exactly once: for a 15-word vertex shader whose word 14 differs
    // by xor 00000100.
    const std::regex patch("D3DOBS patch of vertex shader [0-9A-F]{16} \\(15 words\\): \\[14: ([0-9A-F]{8}) -> "
                           "([0-9A-F]{8}), xor 00000100\\]\n");
    EXPECT_EQ(std::distance(std::sregex_iterator(out.begin(), out.end(), patch), std::sregex_iterator()), 1) << out;
    const FlatJson j = Report();
    EXPECT_GT(j.U("vertex/diff_words_buckets/1-2"), 0u);
    // Every checked vertex ucode falls into bucket 0 or bucket 1-2, and the pixel shaders are left
    // untouched.
    EXPECT_EQ(j.U("vertex/diff_words_buckets/0") + j.U("vertex/diff_words_buckets/1-2"), j.U("vertex/ucode_checked"));
    EXPECT_EQ(j.Members("pixel/diff_words_buckets"), std::vector<std::string>{"0"});
  }
  {
    SCOPED_TRACE("magic");
    Env env = ObservedEnv();
    env.emplace_back("ZQ6_DEMO_D3D_FAULT", "magic");
    Run(env);
    EXPECT_EQ(Report().U("bad_containers"), 1u);
  }
  {
    SCOPED_TRACE("unregistered");
    Env env = ObservedEnv();
    env.emplace_back("ZQ6_DEMO_D3D_FAULT", "unregistered");
    const std::string out = Run(env).output;
    const std::regex line("D3DOBS a pixel shader object [0-9A-F]{8} was bound that the hooked creation functions "
                          "never returned\n");
    EXPECT_EQ(std::distance(std::sregex_iterator(out.begin(), out.end(), line), std::sregex_iterator()), 1) << out;
    const FlatJson j = Report();
    EXPECT_EQ(j.U("unregistered_objects"), 1u);
    EXPECT_EQ(j.U("unregistered_draws"), 1u);
    EXPECT_EQ(j.U("distinct_vs_ps_pairs"), ReadSceneLine(out).pairs);  // one of them (vertex hash, 0)
  }
  {
    SCOPED_TRACE("register");
    Env env = ObservedEnv();
    env.emplace_back("ZQ6_DEMO_D3D_FAULT", "register");
    Run(env);
    const FlatJson j = Report();
    EXPECT_EQ(j.U("graphics/verify/mismatches"), 1u);
    // Index 19 is the same check that the scene driver's "register" row expects.
    EXPECT_EQ(j.U(std::string("graphics/verify/by_check/") + zq6gfx::d3d::kCheckNames[19] + "/mismatches"), 1u);
  }
}

TEST_F(ObserverRun, AShortRunLeavesOnlyTheFinalReportAndTheSwitchesDoWhatTheySay) {
  {
    SCOPED_TRACE("short");
    const auto start = std::chrono::steady_clock::now();
    // This is a short observed run of 3 frames.
    const std::string out = Run(ObservedEnv("3")).output;
    EXPECT_THAT(out, HasSubstr("D3DOBS observing the game's D3D library"));
    // Three frames end before the first ten-second report, unless the build is so slow (ThreadSanitizer's
    // start alone can take longer) that the run itself outlasts it.
    if (std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
      EXPECT_THAT(out, Not(HasSubstr("D3DOBS T+")));
    }
    EXPECT_EQ(Report().U("graphics/frames"), 3u);
  }
  // The report is removed so that the next two blocks can check that no report gets written.
  std::filesystem::remove(report());
  {
    SCOPED_TRACE("no report");
    Env env = SceneEnv("3");
    env.emplace_back("ZQ6_D3D_OBSERVE", pack().string());
    // With OBSERVE set but no REPORT, the observer still runs but writes no report.
    EXPECT_THAT(Run(env).output, HasSubstr("D3DOBS observing"));
    EXPECT_FALSE(std::filesystem::exists(report()));
  }
  {
    SCOPED_TRACE("not observed");
    Env env = SceneEnv("3");
    env.emplace_back("ZQ6_D3D_REPORT", report().string());
    // With REPORT set but no OBSERVE, nothing is observed, so there is no D3DOBS output and no
    // report.
    EXPECT_THAT(Run(env).output, Not(HasSubstr("D3DOBS")));
    EXPECT_FALSE(std::filesystem::exists(report()));
  }
}

TEST_F(ObserverRun, APackThatDoesNotOpenLeavesTheGameUnobserved) {
  // These are four folders that cannot serve as a pack: a missing path, a regular file, an empty
  // folder, and a shaders.pak that holds nothing after its leading text.
  const std::filesystem::path file = home() / "file", empty = home() / "empty", damaged = home() / "damaged";
  std::ofstream(file) << "not a folder";
  std::filesystem::create_directories(empty);
  std::filesystem::create_directories(damaged);
  std::ofstream(damaged / "shaders.pak") << "ZQ6SHDR1 but nothing after it";
  for (const std::filesystem::path& folder : {home() / "missing", file, empty, damaged}) {
    SCOPED_TRACE(folder.string());
    Env env = SceneEnv("3");
    env.emplace_back("ZQ6_D3D_OBSERVE", folder.string());
    env.emplace_back("ZQ6_D3D_REPORT", report().string());
    const std::string out = Run(env).output;
    // Each case prints exactly one D3DOBS line, the cannot-open message, and writes no report even
    // though REPORT is set. Run still requires the demo to pass.
    EXPECT_EQ(CountLines(out, "D3DOBS "), 1u) << out;
    EXPECT_THAT(out, HasSubstr("D3DOBS cannot open the shader cache " + folder.string() + ": "));
    EXPECT_FALSE(std::filesystem::exists(report()));
  }
}

TEST_F(ObserverRun, AReportThatCannotBeWrittenIsToldOnceAndTheGameGoesOn) {
  const std::filesystem::path file = home() / "file";
  std::ofstream(file) << "a regular file";
  std::filesystem::create_directories(home() / "folder");
  // These are two unwritable report paths: one under a regular file, and one that is an existing
  // directory.
  for (const std::filesystem::path& path : {file / "report.json", home() / "folder"}) {
    SCOPED_TRACE(path.string());
    Env env = ObservedEnv("3");
    // VERIFY is turned off. env[3] is the REPORT entry in ObservedEnv's order, and it is pointed
    // at the unwritable path.
    env.back() = {"ZQ6_D3D_VERIFY", "0"};
    env[3] = {"ZQ6_D3D_REPORT", path.string()};
    const std::string out = Run(env).output;
    // The failure must be reported exactly once, and no ".tmp" file may be left beside the path.
    EXPECT_EQ(CountLines(out, "D3DOBS cannot write the report " + path.string() + ": "), 1u) << out;
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
  }
  // The directory used as a report path must still be a directory after the run.
  EXPECT_TRUE(std::filesystem::is_directory(home() / "folder"));
}

}  // namespace
}  // namespace game_test
