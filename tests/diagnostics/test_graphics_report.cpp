// The model's report (JSON object and summary line) and its debug output, the latter in a child process
// per setting: the debug setting is read once per process.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>

#include "graphics_fixture.h"
#include "support/child_run.h"
#include "support/read_file.h"
#include "support/temp_dir.h"

namespace zq6test::gfx {
namespace {

// The child program each test starts through RunSplit; every call is a fresh process, so each
// setting row below is read anew.
constexpr const char* kChild = ZQ6_GRAPHICS_CHILD;

// Counts non-overlapping matches: the search resumes after the end of each match, so "aa" in
// "aaaa" counts 2, not 3.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(GraphicsReport, GoldenJsonOfASmallFixedState) {
  // The debug setting is removed from the child's environment, so standard output holds only the
  // report text, compared byte for byte with the golden file.
  const ChildResult run = RunSplit({kChild, "golden"}, {{"ZQ6_D3D_VERIFY_DEBUG", std::nullopt}});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, ReadWhole(GRAPHICS_GOLDEN));
}

TEST(GraphicsReport, SummaryLineNumbersAreTheJsonNumbers) {
  const ChildResult run = RunSplit({kChild, "golden"}, {{"ZQ6_D3D_VERIFY_DEBUG", std::nullopt}});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const FlatJson json = FlatJsonReader(run.out).Read();
  ASSERT_TRUE(json.ok);
  std::smatch m;
  const std::regex line(
      R"(D3DGFX T\+(\d+)s frames (\d+) \| draws (\d+) complete (\d+) \(missing: pipeline (\d+) decl (\d+) ib (\d+) )"
      R"(vb (\d+) tex (\d+) rt (\d+)\) \| resources: tex (\d+) vb (\d+) ib (\d+) surf (\d+) decl (\d+) \| resolves )"
      R"((\d+) \(to texture (\d+)\) clears (\d+) \| verify checks (\d+) mismatches (\d+)\n)");
  // regex_match must consume the whole error stream, so the summary is the only thing the child
  // writes there, ended by exactly one newline.
  ASSERT_TRUE(std::regex_match(run.err, m, line)) << run.err;
  const char* paths[] = {"frames", "draws/total", "draws/complete", "draws/missing/pipeline",
                         "draws/missing/vertex_declaration", "draws/missing/index_buffer",
                         "draws/missing/vertex_stream", "draws/missing/texture", "draws/missing/render_target",
                         "resources/textures/registered", "resources/vertex_buffers/registered",
                         "resources/index_buffers/registered", "resources/surfaces/registered",
                         "resources/declarations/registered", "resolves/total", "resolves/to_registered_texture",
                         "clears/total", "verify/checks", "verify/mismatches"};
  // The first group is the elapsed time, which has no counterpart among the paths; the child's
  // fixed state prints it as 12.
  EXPECT_EQ(m[1].str(), "12");
  // Groups 2 to 20 pair in order with the paths; S gives the member as text, so the numbers must
  // agree digit for digit.
  for (size_t i = 0; i < std::size(paths); ++i) EXPECT_EQ(m[i + 2].str(), json.S(paths[i])) << paths[i];
}

// Another reader, one that keeps a member name given twice: the text is JSON, with both "verify".
TEST(GraphicsReport, TheTextIsJsonWithTwoVerifyMembers) {
  TempDir dir;
  const ChildResult run = RunSplit({kChild, "golden"}, {{"ZQ6_D3D_VERIFY_DEBUG", std::nullopt}});
  ASSERT_EQ(run.exit_status, 0);
  const std::string file = (dir.path() / "report.json").string();
  // The report goes to a file so the Python json module can read it as a whole document.
  std::ofstream(file) << run.out;
  const std::string script =
      "import json,sys\n"
      "pairs = json.load(open(sys.argv[1]), object_pairs_hook=lambda p: p)\n"
      "names = [k for k, v in pairs]\n"
      "assert names.count('verify') == 2, names\n"
      "assert pairs[1] == ('verify', True) and names[-1] == 'verify', names\n"
      "checks = dict(pairs[-1][1])['by_check']\n"
      "assert len(checks) == 21, len(checks)\n"
      "print('ok')\n";
  // The empty overrides list leaves the child's environment unchanged.
  const ChildResult py = RunSplit({PYTHON3_PATH, "-c", script, file}, {});
  EXPECT_EQ(py.exit_status, 0) << py.err;
  EXPECT_EQ(py.out, "ok\n");
}

TEST(GraphicsReport, AnEmptyModelReportsZerosAndEmptyObjects) {
  GraphicsState model(false);
  const std::string text = JsonText(model, 0);
  // The 42 characters cover the opening brace, seconds with two decimals, the false verify flag
  // and the indent of the next member.
  EXPECT_EQ(text.substr(0, 42), "{\n  \"seconds\": 0.00,\n  \"verify\": false,\n  ");
  // An empty model reports its complete percentage as 100.00, not 0.
  EXPECT_NE(text.find("\"complete_percent\": 100.00,"), std::string::npos);
  // An empty object prints its braces on separate lines at the member's own indent.
  EXPECT_NE(text.find("  \"sampler_state_calls_by_function\": {\n  },\n"), std::string::npos);
  EXPECT_NE(text.find("    \"missing_texture_examples\": {\n    },\n"), std::string::npos);
  EXPECT_NE(text.find("\"draw_threads\": \"\"\n  },"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n  }\n}\n"));
  const FlatJson json = FlatJsonReader(text).Read();
  ASSERT_TRUE(json.ok);
  // Members returns names in text order, so this fixes the order of the resource kinds.
  EXPECT_EQ(json.Members("resources"),
            (std::vector<std::string>{"vertex_buffers", "index_buffers", "textures", "surfaces", "declarations"}));
  const auto checks = json.Members("verify/by_check");
  ASSERT_EQ(checks.size(), 21u);
  // The by_check members follow kCheckNames index for index, and each starts with zero checks.
  for (int i = 0; i < 21; ++i) {
    EXPECT_EQ(checks[i], zq6gfx::d3d::kCheckNames[i]);
    EXPECT_EQ(json.U("verify/by_check/" + checks[i] + "/checks"), 0u);
  }
  // The top-level object starts with seconds and ends with the verify object.
  EXPECT_EQ(json.Members("").front(), "seconds");
  EXPECT_EQ(json.Members("").back(), "verify");
  // 3.5 seconds prints as T+4s, so the time is rounded rather than truncated.
  EXPECT_EQ(model.SummaryLine(3.5),
            "D3DGFX T+4s frames 0 | draws 0 complete 0 (missing: pipeline 0 decl 0 ib 0 vb 0 tex 0 rt 0) | resources: "
            "tex 0 vb 0 ib 0 surf 0 decl 0 | resolves 0 (to texture 0) clears 0 | verify checks 0 mismatches 0");
}

// ---- debug output of failing draws and resolves --------------------------------------------------------

// The first dump line of the child's draws, and its packet list: a draw packet, then 8-byte packets up to
// the 1600th byte of the 2020-byte range.
constexpr const char* kDumpLine =
    "D3DGFX-DEBUG DrawIndexedVertices device 40000000 args 00000004 00000000 00000000 00000024 00000000 range "
    "400FFFFC..401007E0 (2020 bytes) draw packets 1 indices 35 prim 4 frame 0\n"
    "    40100000: op 22 x4\n"
    "    40100014: reg 2000 x1\n"
    "    4010001C: reg 2001 x1\n";

TEST(GraphicsDebug, TwoOfThreeWrongDrawsAreDumpedToStandardError) {
  // Three mismatching draws with a limit of 2; ZQ6_D3D_REPORT is unset, so dumps go to standard
  // error.
  const ChildResult run = RunSplit({kChild, "draws:3"}, {{"ZQ6_D3D_VERIFY_DEBUG", "2"}, {"ZQ6_D3D_REPORT", std::nullopt}});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, "mismatches 3\n");
  EXPECT_EQ(Count(run.err, "D3DGFX-DEBUG "), 2u);
  // Offset 0 means nothing precedes the first dump, not even a warning line.
  EXPECT_EQ(run.err.find(kDumpLine), 0u) << run.err.substr(0, 400);
  // The draw packet and 198 register packets start before byte 1600; the last listed one at +0x63C.
  EXPECT_EQ(Count(run.err, "\n    "), 2u * 199);
  EXPECT_NE(run.err.find("    4010063C: reg 20C5 x1\nD3DGFX-DEBUG"), std::string::npos);
  // The packet 8 bytes after the last listed one is cut off by the byte limit.
  EXPECT_EQ(run.err.find("40100644:"), std::string::npos);
}

TEST(GraphicsDebug, WithAReportTheDumpsGoToItsDebugFile) {
  TempDir dir;
  const std::string report = (dir.path() / "report.json").string();
  // Earlier content in the debug file must survive, so the dumps are appended to it.
  std::ofstream(report + ".debug") << "earlier\n";
  const ChildResult run = RunSplit({kChild, "draws:3"}, {{"ZQ6_D3D_VERIFY_DEBUG", "2"}, {"ZQ6_D3D_REPORT", report}});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  // With a report set, standard error stays empty: every dump goes to the file.
  EXPECT_EQ(run.err, "");
  const std::string debug = ReadWhole(report + ".debug");
  EXPECT_EQ(debug.find(std::string("earlier\n") + kDumpLine), 0u);
  EXPECT_EQ(Count(debug, "D3DGFX-DEBUG "), 2u);
}

// A plain file used as a directory makes the open fail with "Not a directory"; the limit of 5
// exceeds the three draws, yet the message appears once.
TEST(GraphicsDebug, ADebugFileThatCannotBeOpenedCostsTheDumpAndSaysSoOnce) {
  TempDir dir;
  const std::string file = (dir.path() / "plain").string();
  std::ofstream(file) << "x";
  const ChildResult run = RunSplit({kChild, "draws:3"},
                                   {{"ZQ6_D3D_VERIFY_DEBUG", "5"}, {"ZQ6_D3D_REPORT", file + "/report.json"}});
  ASSERT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, "mismatches 3\n");
  EXPECT_EQ(run.err, "D3DGFX cannot open " + file + "/report.json.debug: Not a directory; the debug output meant for "
                     "it is lost\n");

  // A FIFO in the file's place: refused without waiting for a reader, left as it was.
  const std::string report = (dir.path() / "report.json").string();
  // A FIFO at the debug file's path; opening it for writing could block, so the child must refuse
  // it by type.
  ASSERT_EQ(mkfifo((report + ".debug").c_str(), 0600), 0);
  const ChildResult fifo =
      RunSplit({kChild, "draws:3"}, {{"ZQ6_D3D_VERIFY_DEBUG", "5"}, {"ZQ6_D3D_REPORT", report}});
  ASSERT_EQ(fifo.exit_status, 0);
  EXPECT_EQ(fifo.err, "D3DGFX cannot open " + report + ".debug: " + report +
                          ".debug is a FIFO, not a regular file; the debug output meant for it is lost\n");
  // The FIFO is still there after the run, neither removed nor replaced.
  EXPECT_TRUE(std::filesystem::is_fifo(report + ".debug"));
}

// A full disk (the file-size limit) takes the dump that does not fit: the debug file keeps what it held and
// every dump that fitted whole, and the failure is told once with its reason.
TEST(GraphicsDebug, ADebugFileOnAFullDiskKeepsWholeDumpsAndSaysWhyOnce) {
  TempDir dir;
  const std::string report = (dir.path() / "report.json").string();
  std::ofstream(report + ".debug") << "earlier\n";
  // Room for the first dump of the three (about 5 KB each), not for the second.
  const ChildResult run = RunSplit({kChild, "draws:3", "fsize:8000"},
                                   {{"ZQ6_D3D_VERIFY_DEBUG", "3"}, {"ZQ6_D3D_REPORT", report}});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, "mismatches 3\n");
  EXPECT_EQ(run.err, "D3DGFX debug output: cannot write " + report + ".debug: File too large\n");
  const std::string debug = ReadWhole(report + ".debug");
  EXPECT_EQ(debug.find(std::string("earlier\n") + kDumpLine), 0u);
  // One whole dump with its 199 packet lines and a final newline: the dump that did not fit left
  // no partial text.
  EXPECT_EQ(Count(debug, "D3DGFX-DEBUG "), 1u);
  EXPECT_EQ(Count(debug, "\n    "), 199u);
  EXPECT_EQ(debug.back(), '\n');
}

TEST(GraphicsDebug, SettingsThatAreNotACount) {
  struct Row {
    const char* value;
    size_t dumps;
    const char* line;
  };
  // "0" is silent; non-numbers, a negative value and the empty string warn and dump nothing; an
  // oversized value saturates to the largest 64-bit count, so all three draws are dumped.
  const Row rows[] = {
      {"0", 0, ""},
      {"abc", 0, "D3DGFX ZQ6_D3D_VERIFY_DEBUG=\"abc\" is not a base-10 number: no draw is dumped\n"},
      {"-1", 0, "D3DGFX ZQ6_D3D_VERIFY_DEBUG=\"-1\" is not a base-10 number: no draw is dumped\n"},
      {"", 0, "D3DGFX ZQ6_D3D_VERIFY_DEBUG=\"\" is not a base-10 number: no draw is dumped\n"},
      {"99999999999999999999999", 3,
       "D3DGFX ZQ6_D3D_VERIFY_DEBUG=\"99999999999999999999999\" is too large: taken as 18446744073709551615\n"},
  };
  for (const Row& row : rows) {
    const ChildResult run =
        RunSplit({kChild, "draws:3"}, {{"ZQ6_D3D_VERIFY_DEBUG", row.value}, {"ZQ6_D3D_REPORT", std::nullopt}});
    ASSERT_EQ(run.exit_status, 0);
    EXPECT_EQ(Count(run.err, "D3DGFX-DEBUG "), row.dumps) << row.value;
    // When no dump follows, find returns npos and substr takes the whole stream, which must then
    // equal the warning line.
    EXPECT_EQ(run.err.substr(0, run.err.find("D3DGFX-DEBUG")), row.line) << row.value;
    // "D3DGFX " with a space does not match "D3DGFX-DEBUG", so this counts only warning lines, one
    // or none.
    EXPECT_EQ(Count(run.err, "D3DGFX "), row.line[0] ? 1u : 0u) << row.value;
  }
}

TEST(GraphicsDebug, ResolveLinesAtEvery4001stCheckedResolve) {
  TempDir dir;
  const std::string report = (dir.path() / "report.json").string();
  // 4000 checked resolves stay below the first resolve line, so no debug file is created.
  const ChildResult few = RunSplit({kChild, "resolves:4000"}, {{"ZQ6_D3D_VERIFY_DEBUG", "x"}, {"ZQ6_D3D_REPORT", report}});
  ASSERT_EQ(few.exit_status, 0);
  EXPECT_EQ(few.out, "mismatches 4000\n");
  EXPECT_FALSE(std::filesystem::exists(report + ".debug"));

  // 8002 = 2 × 4001 gives exactly two RESOLVE lines, written even though the setting is 0, so the
  // resolve lines do not depend on the dump count.
  const ChildResult run = RunSplit({kChild, "resolves:8002"}, {{"ZQ6_D3D_VERIFY_DEBUG", "0"}, {"ZQ6_D3D_REPORT", report}});
  ASSERT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(ReadWhole(report + ".debug"),
            "RESOLVE flags 3 rect(4294967295,4294967295,4294967295,4294967295) point 00050006 dest 64x64 fmt 6 "
            "pitch 64 base 02000000 got 02000100 delta 100 args 00000000 00000007 00000008\n"
            "RESOLVE flags 3 rect(1,2,3,4) point 00050006 dest 64x64 fmt 6 pitch 64 base 02000000 got 02000100 "
            "delta 100 args 00000000 00000007 00000008\n");

  // Without a report nothing is written anywhere.
  const ChildResult quiet =
      RunSplit({kChild, "resolves:4001"}, {{"ZQ6_D3D_VERIFY_DEBUG", "1"}, {"ZQ6_D3D_REPORT", std::nullopt}});
  EXPECT_EQ(quiet.err, "");
}

}  // namespace
}  // namespace zq6test::gfx
