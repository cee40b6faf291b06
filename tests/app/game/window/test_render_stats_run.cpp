// A whole run of zq6 on the demo's GPU frames with the renderer's statistics switched on, read from what
// zq6 writes: the statistics text of the first report with enough frames (every group, checked against
// what the demo sends), the hitch lines, the present-time file, the GPU profile, the trace's draw lines
// and the frame dumps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/read_file.h"
#include "support/text_search.h"
#include "support/zq6_run.h"

namespace game_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string PackArg() { return std::string("--shader_cache=") + DEMO_GAME_DIR + "/shaders"; }

using zq6test::Occurrences;

// The match's groups as numbers (0 for a group that took no part).
std::vector<uint64_t> GroupNumbers(const std::smatch& m) {
  std::vector<uint64_t> out;
  for (size_t i = 1; i < m.size(); ++i) out.push_back(m[i].matched ? uint64_t(std::stod(m[i].str())) : 0);
  return out;
}

// The groups of the statistics text, in order: the first line, then one per group ("\n    " each).
const char* const kGroups[] = {
    "^render: (\\d+) presented \\((\\d+) dropped\\); draws seen (\\d+), issued (\\d+), skipped (\\d+); resolves "
    "(\\d+); pipelines (\\d+); textures uploaded (\\d+); shader misses (\\d+); ring overflows (\\d+), ring peak "
    "([0-9.]+) MB; vulkan memory ([0-9.]+) MB; record ([0-9.]+) ms total; skips "
    "noop/vs/scan/prim/idx/mod/tgt/ring/pipe/noinput (\\d+)/(\\d+)/(\\d+)/(\\d+)/(\\d+)/(\\d+)/(\\d+)/(\\d+)/(\\d+)/"
    "(\\d+)$",
    "^    IM_LOAD_IMMEDIATE shaders (\\d+), of which not identified: (\\d+)$",
    "^    vertex IM_LOADs (\\d+), of which the same address with other microcode than its previous load: (\\d+)$",
    "^    microcode changed between IM_LOAD and the draw: (\\d+) of (\\d+) shader checks; draws of vertex shaders "
    "that export to memory: (\\d+)$",
    "^    uploads to the ring: vertices (\\d+) MB, indices (\\d+) MB, constants (\\d+) MB \\((\\d+) of (\\d+) "
    "constant blocks unchanged\\)$",
    "^    dependent vertex streams uploaded \\(shader-indexed fetches\\): (\\d+), (\\d+) MB$",
    "^    clears replayed on the same EDRAM base at another sample count: (\\d+); clears skipped because the image "
    "already held that value: (\\d+); passes reopened for a pending clear: (\\d+); snapshot mip chains made: "
    "(\\d+); draws asking for alpha-to-mask: (\\d+); resolved images (\\d+) MB \\((\\d+) freed to make room\\), "
    "render targets (\\d+) MB \\((\\d+) freed to make room, (\\d+) made again blank after being freed\\), "
    "resolves without their image by reason "
    "\\(size/memory/target\\): (\\d+)/(\\d+)/(\\d+)$",
    "^    pipelines: (\\d+) listed at start; (\\d+) built ahead of time \\((\\d+) ms of work\\), (\\d+) of them "
    "used \\(waited ([0-9.]+) ms in all\\); (\\d+) built on demand \\((\\d+) ms in all, longest ([0-9.]+) ms\\)"
    "(?:; compile pool: (\\d+) used by draws, draws that went without their pipeline for a frame: (\\d+), "
    "longest queue (\\d+))?$",
    "^    textures: (\\d+) ms re-hashing what the draws use \\(every frame\\), (\\d+) ms decoding (\\d+) MB of "
    "changed ones$",
    "^    write watch: (?:on|off); (\\d+) checks answered without reading, (\\d+) pages written \\(faults\\) and "
    "(\\d+) released \\(file reads, protection changes\\), (\\d+) pages armed, (\\d+) refused, (\\d+) textures "
    "back to hashing, (\\d+) changes only the safety hash saw$",
    "^    texture heaps used 2D (\\d+) / cube (\\d+) / samplers (\\d+) of 8192; fallback texel reads by reason "
    "\\(type/3d\\+format/range/image/staging/upload/heap/view/resolved\\): "
    "(\\d+)/(\\d+)/(\\d+)/(\\d+)/(\\d+)/(\\d+)/(\\d+)/(\\d+)/(\\d+)$",
    "^    GPU profile \\(per frame, (\\d+) frames\\):$",
    "^    window: ([0-9.]+) fps \\(swap interval avg ([0-9.]+) ms, max ([0-9.]+) ms\\); intervals "
    "<12/15/18/21/26/34/50/>=50 ms: (\\d+)/(\\d+)/(\\d+)/(\\d+)/(\\d+)/(\\d+)/(\\d+)/(\\d+); renderer CPU/frame avg "
    "([0-9.]+) ms max ([0-9.]+) ms \\(<12/15/18/21/26/34/50/>=50: (\\d+)/(\\d+)/(\\d+)/(\\d+)/(\\d+)/(\\d+)/(\\d+)/"
    "(\\d+)\\); GPU/frame avg ([0-9.]+) ms max ([0-9.]+) ms$",
    "^    draw cost per frame \\(ms\\): shaders ([0-9.]+), indices ([0-9.]+), modules\\+targets\\+vertex input "
    "([0-9.]+), textures ([0-9.]+), uploads ([0-9.]+), pipeline lookup ([0-9.]+), record ([0-9.]+) , vertex "
    "streams ([0-9.]+) \\(counted apart from uploads\\)$",
};
enum Group { kRender, kImmediate, kVertexLoads, kMicrocode, kUploads, kStreams, kClears, kPipelines, kTextures,
             kWatch, kHeaps, kProfile, kWindow, kDrawCost, kGroupCount };

struct Report {
  std::vector<std::vector<uint64_t>> groups;  // by Group: the numbers of its line
  std::vector<std::string> profile_labels;
  std::string window_line;
  double interval_avg_ms = 0;
  double gpu_ms = 0;  // per frame, on average
};

// The statistics text after "GPU T+<seconds>s ", its lines parsed by the table above.
bool ParseReport(const std::string& output, int seconds, Report* out, std::string* why) {
  const std::string start = "GPU T+" + std::to_string(seconds) + "s render: ";
  size_t at = output.find(start);
  if (at == std::string::npos) return *why = "no '" + start + "'", false;
  at += start.size() - std::string("render: ").size();
  std::vector<std::string> lines;
  for (size_t end; (end = output.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = output.substr(at, end - at);
    if (!lines.empty() && line.rfind("    ", 0) != 0) break;
    lines.push_back(line);
  }
  out->groups.assign(kGroupCount, {});
  size_t i = 0;
  for (int g = 0; g < kGroupCount; ++g) {
    std::smatch m;
    if (i >= lines.size() || !std::regex_search(lines[i], m, std::regex(kGroups[g]))) {
      return *why = "group " + std::to_string(g) + " does not match: " + (i < lines.size() ? lines[i] : "(end)"), false;
    }
    out->groups[g] = GroupNumbers(m);
    if (g == kWindow) {
      out->window_line = lines[i];
      out->interval_avg_ms = std::stod(m[2].str());
      out->gpu_ms = std::stod(m[22].str());
    }
    ++i;
    if (g == kProfile) {
      static const std::regex kLabel("^      [ 0-9]{3}\\.\\d\\d ms  [ 0-9]{3}\\.\\d segments  (.+)$");
      for (std::smatch l; i < lines.size() && std::regex_search(lines[i], l, kLabel); ++i) {
        out->profile_labels.push_back(l[1].str());
      }
    }
  }
  if (i != lines.size()) return *why = "more lines than groups: " + lines[i], false;
  return true;
}

class RenderStatsRun : public Zq6Run {};

TEST_F(RenderStatsRun, TheReportHoldsEveryGroupAndTheDiagnosticsFilesFollowTheFrames) {
  const auto times = home() / "present.txt";
  const auto trace = home() / "trace.txt";
  const auto dumps = home() / "dump";
  const int frames = 720;  // twelve seconds at 60 frames a second
  const zq6test::ChildRun run = RunZq6({{"ZQ6_VK_VALIDATION", "1"},
                                        {"ZQ6_DEMO_SCENE", "gpu"},
                                        {"ZQ6_DEMO_FRAMES", std::to_string(frames)},
                                        {"ZQ6_PRESENT_DUMP", times.string()},
                                        {"ZQ6_RENDER_HITCH_MS", "0"},
                                        {"ZQ6_RENDER_PROFILE", "1"},
                                        {"ZQ6_RENDER_PROFILE_SLOW", "0"},
                                        {"ZQ6_GPU_TRACE", trace.string()},
                                        {"ZQ6_GPU_TRACE_FRAMES", "5"},
                                        {"ZQ6_GPU_TRACE_SKIP", "3"},
                                        {"ZQ6_RENDER_DUMP", dumps.string()},
                                        {"ZQ6_RENDER_DUMP_EVERY", "60"},
                                        {"ZQ6_RENDER_DUMP_MAX", "1"},
                                        {"ZQ6_RENDER_DUMP_FINAL", "1"},
                                        // One more report after the frames (see below).
                                        {"ZQ6_DEMO_RUN_SECONDS", "11"}},
                                       {DemoRoot(), PackArg()});
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectDemoPassed(run.output);
  EXPECT_THAT(run.output, Not(HasSubstr("VULKAN ERROR")));
  EXPECT_THAT(run.output, Not(HasSubstr("Validation")));

  // The first report whose period holds enough frames for the counts below: the one at ten seconds, unless
  // a loaded machine spent most of them starting Vulkan (lavapipe with the validation layer); the game is
  // held after its frames long enough for one more report. The frame and draw counts add up over the run;
  // the window, profile and draw-cost lines count the period since the previous report.
  // A report made before Vulkan was ready (a slower build's first ten seconds) has no window lines yet
  // and counts no frame: the next one is read.
  Report r;
  std::string why;
  int seconds = 10;
  uint64_t before = 0;  // frames presented by the previous report
  while (!ParseReport(run.output, seconds, &r, &why) || r.groups[kRender][0] - before < 30) {
    ASSERT_NE(run.output.find("GPU T+" + std::to_string(seconds) + "s render: "), std::string::npos)
        << "no period of 30 frames: " << why << "\n" << run.output;
    if (ParseReport(run.output, seconds, &r, &why)) before = r.groups[kRender][0];
    seconds += 10;
  }
  // Each frame of the demo: three draws and one resolve, then its swap.
  const std::vector<uint64_t>& g = r.groups[kRender];
  const uint64_t presented = g[0], seen = g[2], resolves = g[5];
  EXPECT_EQ(g[1], 0u) << "dropped";
  EXPECT_GE(resolves, presented);
  EXPECT_LE(resolves, presented + 2);
  EXPECT_GE(seen, 4 * resolves);
  EXPECT_LE(seen, 4 * resolves + 3);
  // Two immediate loads a frame, all of them identified (the built-in shaders).
  EXPECT_GE(r.groups[kImmediate][0], 2 * presented);
  EXPECT_EQ(r.groups[kImmediate][1], 0u);
  // Profiling counts the loads of the game's vertex shader: one a frame, always the same microcode.
  EXPECT_GE(r.groups[kVertexLoads][0], presented);
  EXPECT_EQ(r.groups[kVertexLoads][1], 0u);

  // Paced on the vertical blank: never faster than about 60 frames a second, and as near it as the GPU
  // allows. Lavapipe draws on the CPU, so a loaded machine makes each GPU frame slow (the report's GPU/frame
  // average): the rate the machine could reach is 60 or 1000 / that average, whichever is lower, and the
  // demo holds at least 60% of it (40 frames a second on a machine with room). With room, a loaded moment
  // delays frames and the demo then catches up with the vertical blanks it missed (short intervals, not
  // fewer frames): most intervals stay below 18 ms.
  const std::vector<uint64_t>& w = r.groups[kWindow];
  uint64_t intervals = 0;
  for (int i = 3; i < 11; ++i) intervals += w[i];
  // One interval per swap of the period but the run's first; a report may catch a swap counted but not yet
  // timed, whose interval then falls in the next period.
  const uint64_t period = presented - before, timed = before == 0 ? period - 1 : period;
  EXPECT_GE(intervals + 1, timed) << r.window_line;
  EXPECT_LE(intervals, before == 0 ? timed : timed + 1) << r.window_line;
  EXPECT_LE(w[0], 80u) << r.window_line;
  const double reachable = std::min(60.0, 1000.0 / std::max(r.gpu_ms, 1.0));
  const double least_fps = std::min(40.0, 0.6 * reachable);
  EXPECT_GE(double(w[0]) + 1, least_fps) << r.window_line;  // the line's fps is whole here
  if (r.gpu_ms < 8.0) {
    EXPECT_GT((w[3] + w[4] + w[5]) * 2, intervals) << r.window_line;
  }

  // The profile: the frame's start and end segments, at most ten labels.
  EXPECT_GE(r.groups[kProfile][0], period - 3);
  EXPECT_LE(r.profile_labels.size(), 10u);
  EXPECT_THAT(r.profile_labels, ::testing::Contains("misc"));
  EXPECT_THAT(r.profile_labels, ::testing::Contains("resolve color s1"));
  // Every frame is slower than 0 ms, but none reaches frame 1501: none is printed.
  EXPECT_THAT(run.output, Not(HasSubstr("RENDER slow GPU frame")));

  // A limit of 0 ms makes every frame a hitch; 200 are printed.
  EXPECT_EQ(Occurrences(run.output, "RENDER hitch: frame "), 200u);

  // One present time per swap after the first, increasing; the period's intervals average as the window line
  // says (the period's first one is the file's line `before` - 1, or one off where a report fell mid-swap).
  std::istringstream lines(zq6test::ReadWhole(times));
  std::vector<double> t, interval;
  for (double a, b; lines >> a >> b;) t.push_back(a), interval.push_back(b);
  EXPECT_EQ(t.size(), size_t(frames - 1));
  EXPECT_TRUE(std::is_sorted(t.begin(), t.end()));
  double nearest = 1e9;
  const size_t first = before == 0 ? 0 : size_t(before - 1);
  for (size_t start : {first, first + 1, first == 0 ? first : first - 1}) {
    if (start + intervals > interval.size()) continue;
    double sum = 0;
    for (size_t i = start; i < start + intervals; ++i) sum += interval[i];
    nearest = std::min(nearest, std::abs(sum / double(intervals) - r.interval_avg_ms));
  }
  EXPECT_LE(nearest, 0.01) << r.window_line;

  // The trace: swaps 4 to 8, each with its resolve ("R") and three draws ("D") with the registers the
  // demo wrote (the resolve into the front buffer, 1280 x 720, format 6 << 7).
  const std::string text = zq6test::ReadWhole(trace);
  EXPECT_EQ(Occurrences(text, "S frame="), 5u) << text;
  EXPECT_EQ(Occurrences(text, "R prim="), 5u) << text;
  EXPECT_EQ(Occurrences(text, "D prim="), 15u) << text;
  static const std::regex kResolve("R prim=8 n=3 src=2 [^\n]* mode=6 [^\n]*\\| copy=00000000 dst=([0-9A-F]{8}) "
                                   "pitch=02D00500 info=00000300 clear=FF000000/00000000\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, kResolve)) << text;
  EXPECT_NE(text.find("S frame=3 front=" + m[1].str() + " 1280x720 draws=4 resolves=1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("S frame=7 "), std::string::npos) << text;

  // The dumps of frame 60: the front image (the resolved front buffer) and the presented window, the same
  // picture; none of frame 120 (at most one dump).
  const std::string front = zq6test::ReadWhole(dumps.string() + "_000060_front.ppm");
  const std::string window = zq6test::ReadWhole(dumps.string() + "_000060_final.ppm");
  const std::string header = "P6\n1280 720\n255\n";
  ASSERT_EQ(front.size(), header.size() + 1280 * 720 * 3);
  ASSERT_EQ(window.size(), front.size());
  EXPECT_EQ(front.substr(0, header.size()), header);
  EXPECT_EQ(window.substr(0, header.size()), header);
  for (size_t y : {100, 360, 600}) {
    for (size_t x : {100, 640, 1180}) {
      const size_t at = header.size() + (y * 1280 + x) * 3;
      EXPECT_EQ(front.substr(at, 3), window.substr(at, 3)) << x << "," << y;
    }
  }
  EXPECT_THAT(run.output, HasSubstr("RENDER dumped front of frame 60 to " + dumps.string() + "_000060_front.ppm\n"));
  EXPECT_THAT(run.output, HasSubstr("RENDER dumped the presented window of frame 60 to " + dumps.string() +
                                    "_000060_final.ppm\n"));
  EXPECT_THAT(run.output, Not(HasSubstr("_000120_")));
}

}  // namespace
}  // namespace game_test
