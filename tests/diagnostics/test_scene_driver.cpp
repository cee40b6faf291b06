// The demo's D3D scene through the real D3D hooks into a verifying graphics-state model
// (d3d_scene_driver): clean, every check runs and agrees; with each fault switch, exactly the injected
// disagreement shows.
#include <string>

#include "graphics_fixture.h"
#include "support/child_run.h"

namespace zq6test::gfx {
namespace {

using zq6gfx::d3d::kCheckNames;

struct SceneRun {
  ChildResult child;
  FlatJson json;
};

// Each run is given 4 frames, and ZQ6_D3D_REPORT is passed as nullopt. The fault and debug
// switches are passed only when given; otherwise they are also nullopt. These checks use EXPECT,
// so a failed run still returns its SceneRun.
SceneRun RunScene(const char* fault, const char* debug = nullptr) {
  SceneRun run;
  EnvChanges env = {{"ZQ6_DEMO_FRAMES", "4"}, {"ZQ6_D3D_REPORT", std::nullopt}};
  env["ZQ6_DEMO_D3D_FAULT"] = fault ? std::optional<std::string>(fault) : std::nullopt;
  env["ZQ6_D3D_VERIFY_DEBUG"] = debug ? std::optional<std::string>(debug) : std::nullopt;
  run.child = RunSplit({D3D_SCENE_DRIVER}, env);
  run.json = FlatJsonReader(run.child.out).Read();
  EXPECT_EQ(run.child.exit_status, 0) << run.child.err;
  EXPECT_TRUE(run.json.ok) << run.child.out;
  // Even a fault run must not print "check failed" on stderr, so an injected fault may only show
  // up as a counted mismatch in the JSON.
  EXPECT_EQ(run.child.err.find("check failed"), std::string::npos) << run.child.err;
  return run;
}

// This builds the key for one check's counter. For example, Check(14, "mismatches") gives
// "verify/by_check/" + kCheckNames[14] + "/mismatches". n must be below kCheckCount.
std::string Check(int n, const char* what) { return std::string("verify/by_check/") + kCheckNames[n] + "/" + what; }

TEST(SceneDriver, TheCleanSceneRunsEveryCheckWithoutAMismatch) {
  const SceneRun run = RunScene(nullptr);
  const FlatJson& j = run.json;
  EXPECT_EQ(j.U("frames"), 4u);
  EXPECT_EQ(j.U("verify/mismatches"), 0u);
  // Every check in kCheckNames must have run at least once on the clean scene.
  for (int i = 0; i < zq6gfx::d3d::kCheckCount; ++i) EXPECT_GE(j.U(Check(i, "checks")), 1u) << kCheckNames[i];
  EXPECT_EQ(j.S("draws/complete_percent"), "100.00");
  EXPECT_GT(j.U("draws/total"), 0u);
  const auto calls = j.Members("calls");
  // The count is an ASSERT so that the per-call loop below only runs over the expected set of 25
  // call names.
  ASSERT_EQ(calls.size(), 25u);
  for (const std::string& call : calls) EXPECT_GE(j.U("calls/" + call), 1u) << call;
  // What the scene makes, as the model sees it.
  EXPECT_EQ(j.U("resources/textures/registered"), 3u);
  EXPECT_EQ(j.U("resources/textures/tiled"), 1u);
  EXPECT_EQ(j.Members("resources/textures/formats"), (std::vector<std::string>{"8_8_8_8", "DXT1"}));
  EXPECT_EQ(j.U("resources/declarations/elements"), 2u);
  EXPECT_EQ(j.U("resources/declarations/adopted_when_first_bound"), 1u);  // the FVF's
  // This and the next three counts each equal the 4 frames that RunScene asks for.
  EXPECT_EQ(j.U("draws/without_color_target_depth_only"), 4u);
  EXPECT_EQ(j.U("swaps/front_buffer_registered"), 4u);
  EXPECT_EQ(j.U("verify/resolves_to_a_mip_level_above_0"), 4u);
  EXPECT_EQ(j.U("verify/resolve_destination_exactly_the_texture_base"), 4u);
  EXPECT_GT(j.U("verify/pm4_draw_packets"), j.U("verify/pm4_draws_parsed"));  // a split draw
  EXPECT_EQ(j.U("draws/missing/pipeline") + j.U("draws/missing/texture") + j.U("draws/missing/vertex_stream"), 0u);
  EXPECT_EQ(j.S("draws/draw_threads"), "1");  // the frames thread; the loading thread came first
  // The run must print its timed "D3DGFX T+" line on stderr.
  EXPECT_NE(run.child.err.find("D3DGFX T+"), std::string::npos);
}

// Each row gives the fault switch's value, the index into kCheckNames of the check that must count
// the mismatch, and the prefix that the first reported mismatch must start with.
struct FaultRow {
  const char* fault;
  int check;                   // the one failing check, -1 for none
  const char* first_mismatch;  // its text's start
};

TEST(SceneDriver, EachFaultShowsAsExactlyItsDisagreement) {
  const FaultRow rows[] = {
      {"register", 19, "pm4.fetch_register_equals_shadow: tracked/emitted 0007C07F, expected 0007E07F (detail 18434)"},
      {"count", 14, "pm4.draw_count: tracked/emitted 0000000B, expected 0000000C (detail 0)"},
      {"jump", -1, nullptr},
      {"stale", 9, "shadow.texture_fetch2_size: tracked/emitted 0007E03F, expected 0007E07F (detail 0)"},
      {"resolve", 20, "pm4.resolve_destination_equals_texture: tracked/emitted "},
  };
  // Each row runs the driver in a separate child process.
  for (const FaultRow& row : rows) {
    const SceneRun run = RunScene(row.fault);
    const FlatJson& j = run.json;
    for (int i = 0; i < zq6gfx::d3d::kCheckCount; ++i)
      EXPECT_EQ(j.U(Check(i, "mismatches")), i == row.check ? 1u : 0u) << row.fault << " " << kCheckNames[i];
    // A row with no failing check must show its fault as a single draw skipped at a segment switch
    // instead, and every other row must show none.
    EXPECT_EQ(j.U("verify/pm4_draws_skipped_segment_switch"), row.check < 0 ? 1u : 0u) << row.fault;
    if (row.first_mismatch) {
      // rfind(prefix, 0) == 0 is a starts-with test. This lets the "resolve" row fix only the text
      // before its values.
      EXPECT_EQ(j.S("verify/first_mismatches/0").rfind(row.first_mismatch, 0), 0u)
          << row.fault << ": " << j.S("verify/first_mismatches/0");
    } else {
      // With no mismatch, the report has no first_mismatches entry.
      EXPECT_FALSE(j.Has("verify/first_mismatches/0")) << row.fault;
    }
    EXPECT_EQ(j.S("draws/complete_percent"), "100.00") << row.fault;
    // Without the debug switch, no dump is printed even when a mismatch happens.
    EXPECT_EQ(run.child.err.find("D3DGFX-DEBUG"), std::string::npos) << row.fault;
  }
}

TEST(SceneDriver, TheWrongCountDrawIsDumped) {
  // This is the "count" fault with ZQ6_D3D_VERIFY_DEBUG set to "1".
  const SceneRun run = RunScene("count", "1");
  EXPECT_EQ(run.json.U("verify/mismatches"), 1u);
  const std::string& err = run.child.err;
  const size_t dump = err.find("D3DGFX-DEBUG DrawIndexedVertices device ");
  ASSERT_NE(dump, std::string::npos) << err;
  // Every search starts at the dump header, so these pieces must come after it. The 0000000C in
  // the args and the "indices 11" in the draw packets match the 0000000C and 0000000B in the count
  // row's mismatch text.
  EXPECT_NE(err.find(" args 00000004 00000000 00000006 0000000C ", dump), std::string::npos) << err;
  EXPECT_NE(err.find(" draw packets 1 indices 11 prim 4 frame 2\n", dump), std::string::npos) << err;
  EXPECT_NE(err.find(": op 22 x4\n", dump), std::string::npos) << err;
  EXPECT_NE(err.find(": reg 4800 x6\n", dump), std::string::npos) << err;
  // Searching again from dump + 1 makes sure that exactly one dump was printed.
  EXPECT_EQ(err.find("D3DGFX-DEBUG", dump + 1), std::string::npos);
}

}  // namespace
}  // namespace zq6test::gfx
