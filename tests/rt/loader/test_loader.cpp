// The module loader: where it looks, every refusal with its exact line and exit status, one success
// line, one load per process; and the demo game's entry run on an SDK guest thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "rt/boundary_trace.h"
#include "rt/host_side.h"
#include "support/child_run.h"

namespace {

namespace fs = std::filesystem;
using zq6test::EnvChanges;
using zq6test::RunSplit;

const std::string kProbe = ZQ6_MODULE_PROBE;
const std::string kModule = ZQ6_DEMO_MODULE;
const std::string kVariants = ZQ6_GAME_VARIANTS_DIR;

std::string SuccessLine(const std::string& path) {
  return "MODULE: " + path + ": contract v1, 179 kernel imports, 916 overridden game functions\n";
}

// The faulty build of the demo module; ZQ6_DEMO_FAULT names its fault.
const std::string kFaulty = kVariants + "/libzq6game_faulty.so";

// Every case runs with tracing off unless it says otherwise.
EnvChanges ModuleEnv(std::optional<std::string> module) {
  return {{"ZQ6_GAME_MODULE", std::move(module)}, {"ZQ6_BOUNDARY_TRACE", std::nullopt},
          {"ZQ6_DEMO_FAULT", std::nullopt}};
}

EnvChanges FaultyEnv(const std::string& fault) {
  EnvChanges env = ModuleEnv(kFaulty);
  env["ZQ6_DEMO_FAULT"] = fault;
  return env;
}

TEST(ModuleFolder, FolderOfTheExecutable) {
  struct Case {
    const char* exe;
    bool read_ok;
    std::optional<std::string> folder;
  };
  const Case cases[] = {
      {"/usr/bin/zq6", true, "/usr/bin"},
      {"/opt/zq6 dir/bin/zq6", true, "/opt/zq6 dir/bin"},
      {"/zq6", true, ""},  // the module is then "/libzq6game.so"
      // Never relative to the working folder: the folder is unknown.
      {"zq6", true, std::nullopt},
      {"", false, std::nullopt},
      {"/usr/bin/zq6", false, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zq6module::ModuleFolder(c.exe, c.read_ok), c.folder) << c.exe << " read_ok=" << c.read_ok;
  }
}

TEST(ModuleLoader, RefusalsPrintOneLineAndExitWithStatusOne) {
  struct Case {
    std::string module;
    std::string fault;   // of the faulty module, or empty
    std::string detail;  // after "MODULE: <module>"
  };
  const std::string missing = kVariants + "/no-such-module.so";
  const Case cases[] = {
      {missing, "", ": " + missing + ": cannot open shared object file: No such file or directory"},
      {kVariants + "/libnotgame.so", "", ": it has no zq6game_open (not a game module)"},
      {kFaulty, "kNullReply", ": zq6game_open returned nothing"},
      // The version is checked before the module's own text.
      {kFaulty, "kVersion2WithError", ": it was built for another version of the module contract"},
      {kFaulty, "kReplySize", ": it was built for another version of the module contract"},
      // The module's text comes before the comparisons.
      {kFaulty, "kErrorWithBadIdentity", ": demo module refuses this contract"},
      // Each field of the reply is compared on its own.
      {kFaulty, "kBadIdentity", ": it does not match this executable"},
      {kFaulty, "kWrongImportsHash", ": it does not match this executable"},
      {kFaulty, "kWrongOverridesHash", ": it does not match this executable"},
      {kFaulty, "kImportCount178", ": it does not match this executable"},
      {kFaulty, "kOverrideCount915", ": it does not match this executable"},
      {kFaulty, "kNullImage", ": it does not match this executable"},
      {kFaulty, "kNullOriginals", ": it does not match this executable"},
      {kFaulty, "kNullOriginal0", ": original code #0 is missing"},
      {kFaulty, "kNullOriginal500", ": original code #500 is missing"},
  };
  for (const Case& c : cases) {
    const auto r = RunSplit({kProbe, "open"}, c.fault.empty() ? ModuleEnv(c.module) : FaultyEnv(c.fault));
    EXPECT_EQ(r.exit_status, 1) << c.module << " " << c.fault;
    EXPECT_EQ(r.err, "MODULE: " + c.module + c.detail + "\n") << c.fault;
  }
}

TEST(ModuleLoader, TheFaultyBuildWithoutAFaultLoads) {
  const auto r = RunSplit({kProbe, "open"}, ModuleEnv(kFaulty));
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, SuccessLine(kFaulty));
}

TEST(ModuleLoader, OriginalsAreCopiedSlotBySlotUpToTheMissingOne) {
  struct Case {
    const char* fault;
    const char* originals;  // slots set, first empty slot; printed by the probe's exit handler
  };
  const Case cases[] = {
      {"kNullOriginal500", "ORIGINALS 500 500\n"},
      {"kNullOriginal0", "ORIGINALS 0 0\n"},
      {"kOverrideCount915", "ORIGINALS 0 0\n"},  // refused before any slot is copied
  };
  for (const Case& c : cases) {
    const auto r = RunSplit({kProbe, "open"}, FaultyEnv(c.fault));
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, c.originals) << c.fault;
  }
}

TEST(ModuleLoader, SuccessPrintsExactlyOneLineAndLaterCallsDoNotReopen) {
  const auto r = RunSplit({kProbe, "open"}, ModuleEnv(kModule));
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, SuccessLine(kModule));
  // Two concurrent first calls and a later one; zq6game_open logs once per call, so the module was
  // loaded and opened once.
  EXPECT_EQ(r.out, "SAME 1\nOPENS 1\nORIGINALS 916 -1\n");
}

TEST(ModuleLoader, WithoutAPathTheModuleIsLookedForBesideTheExecutable) {
  zq6test::TempDir dir;
  fs::copy_file(kProbe, dir.path() / "module_probe");
  fs::copy_file(kModule, dir.path() / "libzq6game.so");
  const std::string probe = dir.path() / "module_probe";
  const std::string expected = (dir.path() / "libzq6game.so").string();
  for (const auto& module : {std::optional<std::string>(), std::optional<std::string>("")}) {
    const auto r = RunSplit({probe, "open"}, ModuleEnv(module));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, SuccessLine(expected)) << "ZQ6_GAME_MODULE " << (module ? "empty" : "absent");
  }
}

TEST(ModuleLoader, ABareNameIsHandedToTheDynamicLoaderUnchanged) {
  EnvChanges env = ModuleEnv("libzq6game.so");
  env["LD_LIBRARY_PATH"] = fs::path(kModule).parent_path().string();
  const auto r = RunSplit({kProbe, "open"}, env);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, SuccessLine("libzq6game.so"));
}

TEST(ModuleLoader, ARefusalStillRunsTheTracersExitHandler) {
  zq6test::TempDir dir;
  const fs::path trace = dir.path() / "trace.bin";
  EnvChanges env = FaultyEnv("kNullReply");
  env["ZQ6_BOUNDARY_TRACE"] = trace.string();
  const auto r = RunSplit({kProbe, "open"}, env);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(fs::exists(fs::path(trace.string() + ".counts.json")));
}

// ---- the demo game's entry ---------------------------------------------------------------------------

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(DemoGame, EntryRunsOnAGuestThreadAndEveryCheckPasses) {
  const auto r = RunSplit({kProbe, "run"}, ModuleEnv(kModule));
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const auto out = Lines(r.out);
  EXPECT_TRUE(Has(out, "RESULT 0")) << r.out;  // the demo's failed checks are logged as errors
  EXPECT_TRUE(Has(out, "ADOPT 1"));

  // Log levels map 0 debug (below the threshold: dropped), 1 info, 2 warning, 7 error; texts are
  // never formats, and exactly the given bytes are logged.
  const std::vector<std::string> logs = {"LOG info demo: zq6game_open", "LOG info demo: content packs 0",
                                         "LOG info {}",
                                         "LOG warning demo: 100% {0} {:x}",
                                         "LOG error demo: error-level test line (expected, not a failure)",
                                         "LOG info demo: sync scenarios passed",
                                         "LOG info demo: thread scenarios passed",
                                         "LOG info demo: objects: the 300 ms wait starts",
                                         "LOG info demo: objects: the 300 ms wait ended",
                                         "LOG info demo: object scenarios passed",
                                         "LOG info demo: no game data folder: the file scenarios are skipped",
                                         "LOG info demo: three threads stay behind, delaying, suspended and waiting for ever",
                                         "LOG info demo: two threads stay behind, one parked on a section held for ever",
                                         "LOG info demo: gpu: nothing executes the ring; no more GPU frames",
                                         "LOG info demo: done"};
  std::vector<std::string> got;
  for (const auto& line : out) {
    if (line.rfind("LOG ", 0) == 0) got.push_back(line);
  }
  EXPECT_EQ(got, logs);

  // DbgPrint, KeQueryPerformanceFrequency, XamContentCreateEnumerator twice (the content scenario's and
  // an empty call), XamEnumerate once (no runtime: no packs), XamContentCreateEx 4 times; the frame loop's
  // ten bare frames and ten GPU frames (the runtime's GPU reads none of them, but ten fit in the ring):
  // VdSwap and XamInputGetCapabilities twenty times each.
  for (const char* line : {"IMPORT 1 1", "IMPORT 17 1", "IMPORT 148 2", "IMPORT 149 4", "IMPORT 152 1",
                           "IMPORT 128 20", "IMPORT 156 20"}) {
    EXPECT_TRUE(Has(out, line)) << line;
  }
  // The loader's line first; the package of the listed type opened twice: one line; the other type:
  // none. (The selection lines of the services the demo reaches come in between and after.)
  EXPECT_EQ(r.err.rfind(SuccessLine(kModule), 0), 0u) << r.err;
  const auto err = Lines(r.err);
  EXPECT_EQ(std::count_if(err.begin(), err.end(), [](const std::string& l) { return l.rfind("CONTENT", 0) == 0; }), 1)
      << r.err;
  EXPECT_TRUE(Has(err, "CONTENT opened by the game: DemoPackage-0123456789ABCDEF0123456789ABCD")) << r.err;
}

// The frame loop's switches: how many frames (each one pad poll and one swap), which scene, a late frame.
TEST(DemoGame, FrameLoopSwitches) {
  struct Case {
    const char* what;
    EnvChanges env;
    unsigned failures;
    unsigned frames;  // of the whole run: the default run plays its two scenes (bare, gpu) that many each
    const char* log;  // a line the run logs, or null
  };
  const Case cases[] = {
      {"three unpaced frames", {{"ZQ6_DEMO_FRAMES", "3"}, {"ZQ6_DEMO_UNPACED", "1"}}, 0, 6, nullptr},
      {"no frames", {{"ZQ6_DEMO_SCENE", "bare"}, {"ZQ6_DEMO_FRAMES", "0"}}, 0, 0, nullptr},
      {"a count that is no number", {{"ZQ6_DEMO_FRAMES", "7x"}, {"ZQ6_DEMO_FRAME_MS", "1"}}, 0, 20, nullptr},
      {"a slow interval", {{"ZQ6_DEMO_FRAMES", "2"}, {"ZQ6_DEMO_FRAME_MS", "50.5"}}, 0, 4, nullptr},
      {"a late frame", {{"ZQ6_DEMO_FRAMES", "4"}, {"ZQ6_DEMO_STALL_MS", "40"}}, 0, 8,
       "LOG info demo: frame 2 is late by 40 ms"},
      {"a scene nobody has",
       {{"ZQ6_DEMO_SCENE", "nothing"}},
       1,
       0,
       "LOG error demo check failed: ZQ6_DEMO_SCENE names a scene of the frame loop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EnvChanges env = ModuleEnv(kModule);
    for (const auto& [name, value] : c.env) env[name] = value;
    for (const char* unset : {"ZQ6_DEMO_SCENE", "ZQ6_DEMO_FRAMES", "ZQ6_DEMO_FRAME_MS", "ZQ6_DEMO_UNPACED",
                              "ZQ6_DEMO_STALL_MS"}) {
      env.try_emplace(unset, std::nullopt);
    }
    const auto r = RunSplit({kProbe, "run"}, env);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const auto out = Lines(r.out);
    EXPECT_TRUE(Has(out, "RESULT " + std::to_string(c.failures))) << r.out;
    EXPECT_TRUE(Has(out, "IMPORT 128 " + std::to_string(c.frames))) << r.out;
    EXPECT_TRUE(Has(out, "IMPORT 156 " + std::to_string(c.frames))) << r.out;
    if (c.log) {
      EXPECT_TRUE(Has(out, c.log)) << r.out;
    }
  }
}

using Event = zq6rt::trace::TraceEvent;

TEST(DemoGame, CallbacksRecordTheirPseudoEvents) {
  zq6test::TempDir dir;
  const fs::path trace = dir.path() / "trace.bin";
  EnvChanges env = ModuleEnv(kModule);
  env["ZQ6_BOUNDARY_TRACE"] = trace.string();
  const auto r = RunSplit({kProbe, "run"}, env);
  ASSERT_EQ(r.exit_status, 0) << r.err;

  const std::string bytes = zq6test::ReadWhole(trace);
  ASSERT_EQ(bytes.size() % sizeof(Event), 0u);
  std::vector<Event> events(bytes.size() / sizeof(Event));
  std::memcpy(events.data(), bytes.data(), bytes.size());

  struct Expected {
    uint16_t id;
    uint32_t arg0, arg1, result;
  };
  // In the order the demo makes the calls.
  const std::vector<Expected> expected = {
      {181, 0x823B51E0, 0, 1},          {181, 0x12345678, 0, 0},
      {180, 0x7FC80010, 0xCAFEF00D, 1}, {179, 0x7FC80010, 0xCAFEF00D, 1},
      {180, 0x7FD00000, 1, 0},          {179, 0x7FD00000, 0, 0},
  };
  std::vector<Expected> pseudo;
  for (const Event& e : events) {
    if (e.kind != 2) continue;
    EXPECT_TRUE(e.args[2] == 0 && e.args[3] == 0 && e.args[4] == 0 && e.args[5] == 0);
    pseudo.push_back({e.id, e.args[0], e.args[1], e.result});
  }
  // Later scenarios' start wrappers resolve their threads' entries, each found; the GPU frames publish
  // their write pointer through the register window.
  ASSERT_GE(pseudo.size(), expected.size());
  for (size_t i = expected.size(); i < pseudo.size(); ++i) {
    EXPECT_TRUE((pseudo[i].id == 181 && pseudo[i].result == 1) ||
                (pseudo[i].id == 180 && pseudo[i].arg0 == 0x7FC80714))
        << i << ": id " << pseudo[i].id << " " << std::hex << pseudo[i].arg0 << " " << pseudo[i].arg1 << " "
        << pseudo[i].result;
  }
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(pseudo[i].id, expected[i].id) << i;
    EXPECT_EQ(pseudo[i].arg0, expected[i].arg0) << i;
    EXPECT_EQ(pseudo[i].arg1, expected[i].arg1) << i;
    EXPECT_EQ(pseudo[i].result, expected[i].result) << i;
  }
  // The content hooks are host implementations: kind 1 under their own slots.
  int content_events = 0;
  for (const Event& e : events) content_events += e.kind == 1 && (e.id == 148 || e.id == 149);
  EXPECT_EQ(content_events, 6);
}

}  // namespace
