/*
 * These tests drive the rex::cvar registry through sdk_test::TestFlag, which registers a flag by
 * name, type and default text. Values reach flags from the command line through Init, from the
 * environment through ApplyEnvironment, from a TOML file through LoadConfig, and by name through
 * SetFlagByName and ResetToDefault. The tests check which source wins, which values are refused,
 * when change callbacks fire, and what registry snapshots hold. All tests share one process-wide
 * registry, so each test uses flag names of its own and resets any SDK flag it changes. Sources
 * are applied in the order Init, ApplyEnvironment, LoadConfig.
 */
#include <rex/cvar.h>
#include <rex/logging.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "sdk_test_support.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using rex::cvar::kTypeBool;
using rex::cvar::kTypeInt32;
using rex::cvar::kTypeString;
using rex::cvar::Source;
using zq6test::ScopedEnv;
using sdk_test::TestFlag;

// Runs rex::cvar::Init over a list of arguments (argv[0] added).
std::vector<std::string> InitWith(std::vector<std::string> args) {
  // Init treats the first element as the program name: none of the positional results checked
  // below include it.
  args.insert(args.begin(), "zq6");
  std::vector<char*> argv;
  // The pointers point into the strings of args, which stay alive until Init returns; the null
  // entry ends the list as in main's argv.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // Init returns the positional arguments, the ones it did not take as options.
  return rex::cvar::Init(static_cast<int>(args.size()), argv.data());
}

// A folder of its own for the configuration files of one test.
class TempDir : public zq6test::TempDir {
 public:
  TempDir() : zq6test::TempDir("sdk-cvar") {}
  // The stream is a temporary, so it is closed and flushed at the end of this statement, before
  // the path is returned and handed to LoadConfig.
  std::filesystem::path Write(const std::string& name, const std::string& text) const {
    std::filesystem::path file = path() / name;
    std::ofstream(file) << text;
    return file;
  }
};

// Records every change callback of a flag: value text and the thread it ran on.
struct CallbackLog {
  struct Call {
    std::string name;
    std::string value;
    std::thread::id thread;
  };
  // Guards calls because callbacks may run on any thread that sets a flag, as the worker thread in
  // the callback test does.
  std::mutex mutex;
  std::vector<Call> calls;

  void Watch(const std::string& flag) {
    // The lambda keeps a pointer to this log, so the log must stay alive for as long as the
    // watched flag can change during the test.
    rex::cvar::RegisterChangeCallback(flag, [this](const std::string& name, const std::string& value) {
      std::lock_guard lock(mutex);
      calls.push_back({name, value, std::this_thread::get_id()});
    });
  }
  // Returns a copy taken under the lock, so the caller can inspect it without holding the mutex.
  std::vector<Call> Calls() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

// All five flags are set up first and the three sources are then applied once, in order. For
// example, t_prec_all receives values from all three sources and ends as "cmd" with kCommandLine,
// because weaker sources applied later leave it alone.
TEST(CvarPrecedence, CommandLineThenEnvironmentThenConfigFile) {
  struct Case {
    const char* name;
    const char* command_line;
    const char* environment;
    const char* config;
    const char* expected;
    Source source;
  };
  const Case cases[] = {
      {"t_prec_all", "cmd", "env", "toml", "cmd", Source::kCommandLine},
      {"t_prec_cmd_toml", "cmd", nullptr, "toml", "cmd", Source::kCommandLine},
      {"t_prec_env_toml", nullptr, "env", "toml", "env", Source::kEnvironment},
      {"t_prec_toml", nullptr, nullptr, "toml", "toml", Source::kConfig},
      {"t_prec_none", nullptr, nullptr, nullptr, "default", Source::kDefault},
  };
  std::vector<std::unique_ptr<TestFlag>> flags;
  std::vector<std::string> args;
  ScopedEnv env;
  std::string toml;
  for (const Case& c : cases) {
    flags.push_back(std::make_unique<TestFlag>(c.name, kTypeString, "default"));
    if (c.command_line) args.push_back(std::string("--") + c.name + "=" + c.command_line);
    // The environment variable name is REX_CVAR_ followed by the flag name.
    if (c.environment) env.Set(std::string("REX_CVAR_") + c.name, c.environment);
    // Each case adds one line of the form name = "value".
    if (c.config) toml += std::string(c.name) + " = \"" + c.config + "\"\n";
  }
  TempDir dir;
  InitWith(args);
  rex::cvar::ApplyEnvironment();
  rex::cvar::LoadConfig(dir.Write("zq6.toml", toml));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rex::cvar::GetFlagByName(c.name), c.expected);
    EXPECT_EQ(rex::cvar::GetFlagSource(c.name), c.source);
  }
}

// "x8" and "lots" are not int32 text, so both flags keep kDefault as their source. The config
// file, the weakest source, can then still set them to 5 and 6.
TEST(CvarPrecedence, ARefusedValueDoesNotHoldTheFlagAgainstWeakerSources) {
  TestFlag from_command_line("t_prec_bad_cmd", kTypeInt32, "1");
  TestFlag from_environment("t_prec_bad_env", kTypeInt32, "1");
  ScopedEnv variable("REX_CVAR_t_prec_bad_env", "lots");
  TempDir dir;
  InitWith({"--t_prec_bad_cmd=x8"});
  rex::cvar::ApplyEnvironment();
  EXPECT_EQ(rex::cvar::GetFlagSource("t_prec_bad_cmd"), Source::kDefault);
  EXPECT_EQ(rex::cvar::GetFlagSource("t_prec_bad_env"), Source::kDefault);
  rex::cvar::LoadConfig(dir.Write("zq6.toml", "t_prec_bad_cmd = 5\nt_prec_bad_env = 6\n"));
  EXPECT_EQ(from_command_line.value(), "5");
  EXPECT_EQ(from_environment.value(), "6");
}

// The REX_CVAR_ prefix is matched with the flag name as written or upper-cased. ZQ6_ variables are
// ignored in both spellings, so t_env_program keeps "d".
TEST(CvarEnvironment, ReadsOwnPrefixInEitherCaseButNeverZq6Variables) {
  TestFlag exact("t_env_exact", kTypeString, "d");
  TestFlag upper("t_env_upper", kTypeString, "d");
  TestFlag program("t_env_program", kTypeString, "d");
  ScopedEnv e1("REX_CVAR_t_env_exact", "lower");
  ScopedEnv e2("REX_CVAR_T_ENV_UPPER", "upper");
  ScopedEnv e3("ZQ6_T_ENV_PROGRAM", "zq6");
  ScopedEnv e4("ZQ6_t_env_program", "zq6");
  rex::cvar::ApplyEnvironment();
  EXPECT_EQ(exact.value(), "lower");
  EXPECT_EQ(upper.value(), "upper");
  EXPECT_EQ(program.value(), "d");
}

// Only "first", "second", the lone "-" and "third" come back. The options "--guitar-mapper",
// "--no_such_flag=1", "-x" and the bare "--t_init_flag" are dropped. The bare option also leaves
// the earlier value "a=b" in place.
TEST(CvarInit, ReturnsPositionalArgumentsInOrderAndSkipsOtherOptions) {
  TestFlag flag("t_init_flag", kTypeString, "d");
  std::vector<std::string> positional = InitWith(
      {"first", "--guitar-mapper", "--t_init_flag=a=b", "--no_such_flag=1", "second", "-x", "--t_init_flag",
       "-", "third"});
  EXPECT_EQ(positional, (std::vector<std::string>{"first", "second", "-", "third"}));
  EXPECT_EQ(flag.value(), "a=b");  // the value is everything after the first "="
}

// A name followed by "=" and nothing else sets the empty string, and the command line counts as
// the source.
TEST(CvarInit, EmptyValueIsAValue) {
  TestFlag flag("t_init_empty", kTypeString, "d");
  InitWith({"--t_init_empty="});
  EXPECT_EQ(flag.value(), "");
  EXPECT_EQ(rex::cvar::GetFlagSource("t_init_empty"), Source::kCommandLine);
}

// "12abc" is accepted and stored as 12 from its leading digits, while "abc" is refused. Only the
// accepted set fires the callback, on the worker thread and with the raw text. accepted starts
// false and refused starts true, so the checks fail if the worker never ran.
TEST(CvarCallbacks, RunOnTheSettingThreadAfterAnAcceptedValueOnly) {
  TestFlag flag("t_cb_int", kTypeInt32, "0");
  CallbackLog log;
  log.Watch("t_cb_int");
  std::thread::id setter;
  bool accepted = false;
  bool refused = true;
  std::thread worker([&] {
    setter = std::this_thread::get_id();
    accepted = rex::cvar::SetFlagByName("t_cb_int", "12abc");
    refused = rex::cvar::SetFlagByName("t_cb_int", "abc");
  });
  worker.join();
  EXPECT_TRUE(accepted);
  EXPECT_FALSE(refused);
  EXPECT_EQ(flag.value(), "12");
  auto calls = log.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "t_cb_int");
  EXPECT_EQ(calls[0].value, "12abc");  // the text given, not the stored value
  EXPECT_EQ(calls[0].thread, setter);
}

// Expected order: command line, then environment, then config. The config's t_cb_cmd = "ignored"
// fires nothing, because the command line holds that flag. ResetToDefault then fires once more
// with the default "d" and returns the source to kDefault.
TEST(CvarCallbacks, FireForCommandLineEnvironmentConfigAndReset) {
  TestFlag cmd("t_cb_cmd", kTypeString, "d");
  TestFlag env("t_cb_env", kTypeString, "d");
  TestFlag toml("t_cb_toml", kTypeString, "d");
  CallbackLog log;
  for (const char* name : {"t_cb_cmd", "t_cb_env", "t_cb_toml"}) log.Watch(name);
  ScopedEnv variable("REX_CVAR_t_cb_env", "e");
  TempDir dir;
  InitWith({"--t_cb_cmd=c"});
  rex::cvar::ApplyEnvironment();
  rex::cvar::LoadConfig(dir.Write("c.toml", "t_cb_toml = \"t\"\nt_cb_cmd = \"ignored\"\n"));
  EXPECT_TRUE(rex::cvar::ResetToDefault("t_cb_cmd"));
  auto calls = log.Calls();
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& call : calls) seen.emplace_back(call.name, call.value);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"t_cb_cmd", "c"}, {"t_cb_env", "e"}, {"t_cb_toml", "t"}, {"t_cb_cmd", "d"}}));
  EXPECT_EQ(cmd.value(), "d");
  EXPECT_EQ(rex::cvar::GetFlagSource("t_cb_cmd"), Source::kDefault);
}

// The callback is registered before its flag exists and still fires once the flag is registered
// and set. Inside the callback the new value "v" is already readable, and it can set another flag.
// Setting t_cb_other does not fire t_cb_early again, so the log sees exactly one call.
TEST(CvarCallbacks, MayUseTheRegistryAndMayBeRegisteredBeforeTheFlag) {
  CallbackLog log;
  log.Watch("t_cb_early");
  std::string seen_inside;
  rex::cvar::RegisterChangeCallback("t_cb_early", [&](const std::string& name, const std::string&) {
    seen_inside = rex::cvar::GetFlagByName(name);
    rex::cvar::SetFlagByName("t_cb_other", "from callback");
  });
  TestFlag other("t_cb_other", kTypeString, "d");
  TestFlag flag("t_cb_early", kTypeString, "d");
  EXPECT_TRUE(rex::cvar::SetFlagByName("t_cb_early", "v"));
  EXPECT_EQ(seen_inside, "v");
  EXPECT_EQ(other.value(), "from callback");
  EXPECT_EQ(log.Calls().size(), 1u);
}

TEST(CvarLimits, AllowedValuesAndRangesRefuseWithOneWarningAndKeepTheOldValue) {
  TestFlag choice("t_lim_choice", kTypeString, "low");
  TestFlag number("t_lim_number", kTypeInt32, "2");
  // apply_ edits the stored entry of a registered flag in place, here adding an allowed list and a
  // range after registration.
  rex::cvar::FlagRegistrar::apply_("t_lim_choice", [](rex::cvar::FlagEntry& e) { e.allowed = {"low", "high"}; });
  rex::cvar::FlagRegistrar::apply_("t_lim_number", [](rex::cvar::FlagEntry& e) {
    e.min = 0;
    e.max = 16;
  });
  CallbackLog log;
  log.Watch("t_lim_choice");
  log.Watch("t_lim_number");
  auto sink = sdk_test::AddCaptureSink();
  struct Case {
    const char* name;
    const char* text;
    bool accepted;
    const char* value_after;
  };
  // Traces: "High" is refused because the allowed list is matched with case. 0 and 16 are
  // accepted, so both bounds are inclusive. "8x" is accepted as 8. "17", "-1" and "x8" are refused
  // and keep 8. That makes 5 refusals and 4 accepted values.
  const Case cases[] = {
      {"t_lim_choice", "high", true, "high"},  {"t_lim_choice", "High", false, "high"},
      {"t_lim_choice", "", false, "high"},     {"t_lim_number", "16", true, "16"},
      {"t_lim_number", "0", true, "0"},        {"t_lim_number", "8x", true, "8"},
      {"t_lim_number", "17", false, "8"},      {"t_lim_number", "-1", false, "8"},
      {"t_lim_number", "x8", false, "8"},
  };
  size_t refusals = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " <- " + c.text);
    EXPECT_EQ(rex::cvar::SetFlagByName(c.name, c.text), c.accepted);
    EXPECT_EQ(rex::cvar::GetFlagByName(c.name), c.value_after);
    if (!c.accepted) ++refusals;
    // Each refusal adds exactly one cvar log line containing "refused"; accepted values add none.
    EXPECT_EQ(sink->Matching("cvar", "refused").size(), refusals);
  }
  // Callbacks fire only for accepted values: 9 cases minus 5 refusals gives 4 calls.
  EXPECT_EQ(log.Calls().size(), std::size(cases) - refusals);
  auto lines = sink->Matching("cvar", "t_lim_choice");
  ASSERT_FALSE(lines.empty());
  // The first cvar line naming t_lim_choice is the warning for the refused "High", and it quotes
  // the refused text.
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  EXPECT_NE(lines[0].text.find("High"), std::string::npos);
}

TEST(CvarRegistry, DuplicatesUnregisterAndApplyToUnknownNames) {
  // A second flag with a name already taken is not registered, and the first keeps its value. An
  // entry with an empty name is refused too.
  TestFlag first("t_reg_dup", kTypeString, "first");
  TestFlag second("t_reg_dup", kTypeString, "second");
  EXPECT_TRUE(first.registered());
  EXPECT_FALSE(second.registered());
  EXPECT_FALSE(rex::cvar::RegisterFlag(rex::cvar::FlagEntry{}));  // no name
  EXPECT_EQ(first.value(), "first");

  bool ran = false;
  // apply_ runs nothing for an empty or unknown name.
  rex::cvar::FlagRegistrar::apply_("", [&](rex::cvar::FlagEntry&) { ran = true; });
  rex::cvar::FlagRegistrar::apply_("t_reg_none", [&](rex::cvar::FlagEntry&) { ran = true; });
  EXPECT_FALSE(ran);
  rex::cvar::FlagRegistrar::apply_("t_reg_dup", [](rex::cvar::FlagEntry& e) {
    e.lifecycle = rex::cvar::Lifecycle::kStartup;
  });
  bool found = false;
  // GetRegistry returns copies of the entries: the lifecycle set by apply_ shows, while the
  // default text stays "first".
  for (const auto& entry : rex::cvar::GetRegistry()) {
    if (entry.name != "t_reg_dup") continue;
    found = true;
    EXPECT_EQ(entry.lifecycle, rex::cvar::Lifecycle::kStartup);
    EXPECT_EQ(entry.default_text, "first");
  }
  EXPECT_TRUE(found);

  {
    // The flag is destroyed at the end of this block. After that its name reads as "", cannot be
    // set or reset, and reports kDefault.
    TestFlag gone("t_reg_gone", kTypeString, "d");
  }
  EXPECT_EQ(rex::cvar::GetFlagByName("t_reg_gone"), "");
  EXPECT_FALSE(rex::cvar::SetFlagByName("t_reg_gone", "x"));
  EXPECT_FALSE(rex::cvar::ResetToDefault("t_reg_gone"));
  EXPECT_EQ(rex::cvar::GetFlagSource("t_reg_gone"), Source::kDefault);
}

// The writer registers 200 flags and sets earlier ones while this thread takes snapshots. i/2 is
// never greater than i, so each set names a flag already registered, e.g. i = 5 sets t_snap_2.
// Every snapshot must list the t_snap_ flags as 0, 1, 2 and so on, with none skipped.
TEST(CvarRegistry, SnapshotKeepsRegistrationOrderWhileAnotherThreadRegistersAndSets) {
  constexpr int kFlags = 200;
  std::vector<std::unique_ptr<TestFlag>> flags(kFlags);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kFlags; ++i) {
      flags[i] = std::make_unique<TestFlag>("t_snap_" + std::to_string(i), kTypeString, "d");
      rex::cvar::SetFlagByName("t_snap_" + std::to_string(i / 2), "v" + std::to_string(i));
    }
    done = true;
  });
  std::string disorder;
  size_t snapshots = 0;
  // Loops until the writer has finished and at least one snapshot was taken, or stops early at the
  // first disorder found.
  while ((!done || snapshots == 0) && disorder.empty()) {
    int next = 0;
    for (const auto& entry : rex::cvar::GetRegistry()) {
      if (!entry.name.starts_with("t_snap_")) continue;
      if (entry.name != "t_snap_" + std::to_string(next++)) disorder = entry.name;
      entry.format();  // the snapshot's functions stay callable
    }
    ++snapshots;
  }
  writer.join();
  EXPECT_EQ(disorder, "") << "registration order broken";
  // Destroying the flags unregisters them before the test ends, once the writer has been joined.
  flags.clear();
}

TEST(CvarConfig, ConvertsTomlValuesAndReadsOneLevelOfTables) {
  struct Case {
    const char* name;
    int32_t type;
    const char* expected;
  };
  const Case cases[] = {
      {"t_toml_bool", kTypeBool, "true"},      {"t_toml_false", kTypeBool, "false"},
      {"t_toml_int", kTypeInt32, "-42"},       {"t_toml_float", kTypeString, "1.5"},
      {"t_toml_whole", kTypeString, "2"},      {"t_toml_string", kTypeString, "Left Shift"},
      {"t_toml_in_table", kTypeString, "tab"}, {"t_toml_deep", kTypeString, "d"},
      {"t_toml_array", kTypeString, "d"},      {"t_toml_log", kTypeString, "d"},
  };
  std::vector<std::unique_ptr<TestFlag>> flags;
  for (const Case& c : cases) flags.push_back(std::make_unique<TestFlag>(c.name, c.type, "d"));
  TempDir dir;
  // Expected conversions: bools become "true" or "false", -42 stays "-42", 1.5 becomes "1.5" and
  // 2.0 becomes "2". Keys inside [graphics] are read. Arrays, keys under [graphics.deeper], keys
  // under [log] and unknown keys leave flags at "d".
  rex::cvar::LoadConfig(dir.Write("c.toml", R"(
t_toml_bool = true
t_toml_false = false
t_toml_int = -42
t_toml_float = 1.5
t_toml_whole = 2.0
t_toml_string = "Left Shift"
t_toml_array = [1, 2]
t_no_such_flag = 3
[graphics]
t_toml_in_table = "tab"
[graphics.deeper]
t_toml_deep = "too deep"
[log]
t_toml_log = "debug"
)"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rex::cvar::GetFlagByName(c.name), c.expected);
  }
}

TEST(CvarConfig, UnreadableFilesGiveOneLogLineAndChangeNothing) {
  TestFlag flag("t_toml_bad", kTypeString, "d");
  TempDir dir;
  struct Case {
    const char* what;
    std::string path;
  };
  // The syntax-error file starts with a valid line, yet the flag keeps "d", so a file that fails
  // to parse applies none of its values.
  const Case cases[] = {
      {"syntax error", dir.Write("bad.toml", "t_toml_bad = \"x\"\nthis is not toml\n")},
      {"folder", dir.path().string()},
      {"missing file", (dir.path() / "missing.toml").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh sink for each case, so each case must log exactly one cvar line naming its own path.
    auto sink = sdk_test::AddCaptureSink();
    EXPECT_NO_THROW(rex::cvar::LoadConfig(c.path));
    EXPECT_EQ(sink->Matching("cvar", c.path).size(), 1u);
    EXPECT_EQ(flag.value(), "d");
  }
}

// A key or table name of tens of thousands of parts would take the parser's stack: such a file is refused
// like an unreadable one, while keys of up to 128 parts and dots in strings, comments and values stay fine.
TEST(CvarConfig, AKeyOfTooManyPartsIsRefusedNotFollowed) {
  TestFlag flag("t_toml_deep", kTypeString, "d");
  TempDir dir;
  // at_limit is 127 "k." parts: with a final "k" the key has 128 parts, and with "k.k" it has 129.
  std::string parts;
  for (int i = 0; i < 50000; ++i) parts += "a.";
  std::string at_limit;
  for (int i = 0; i < 127; ++i) at_limit += "k.";
  std::string floats;
  for (int i = 0; i < 300; ++i) floats += "1.5, ";
  // Each refused file starts with this line, so a refusal shows as the flag staying "d".
  const std::string set = "t_toml_deep = \"x\"\n";
  const std::string dots_elsewhere = "t_toml_deep = \"" + std::string(5000, '.') + "\" # " +
                                     std::string(5000, '.') + "\nlist = [" + floats + "2.5]\nmulti = '''\n" +
                                     std::string(300, '.') + "\n'''\n";
  struct Case {
    const char* what;
    std::string path;
    bool loaded;
  };
  const Case cases[] = {
      {"dotted key of 50000 parts", dir.Write("dotted.toml", set + parts + "a = 1\n"), false},
      {"table name of 50000 parts", dir.Write("header.toml", set + "[" + parts + "a]\n"), false},
      {"129 parts", dir.Write("over.toml", set + at_limit + "k.k = 1\n"), false},
      {"128 parts", dir.Write("at.toml", set + at_limit + "k = 1\n"), true},
      {"dots in strings, comments and values", dir.Write("strings.toml", dots_elsewhere), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Resets the flag to "d" before each case, so a file that loads shows as a change.
    ASSERT_TRUE(rex::cvar::SetFlagByName("t_toml_deep", "d"));
    auto sink = sdk_test::AddCaptureSink();
    rex::cvar::LoadConfig(c.path);
    EXPECT_EQ(sink->Matching("cvar", "not loaded").size(), c.loaded ? 0u : 1u);
    EXPECT_EQ(flag.value() != "d", c.loaded);
    // ParseCategoryLevelsFromConfig must also return nothing for each of these files.
    EXPECT_TRUE(rex::ParseCategoryLevelsFromConfig(c.path).empty());
  }
}

TEST(CvarSdkFlags, AreRegisteredFirstWithTheirDefaults) {
  struct Case {
    const char* name;
    int32_t type;
    const char* value;
  };
  const Case cases[] = {
      {"game_data_root", kTypeString, ""},    {"user_data_root", kTypeString, ""},
      {"update_data_root", kTypeString, ""},  {"cache_root", kTypeString, ""},
      {"metadata_root", kTypeString, ""},     {"log_level", kTypeString, "info"},
      {"log_verbose", kTypeBool, "false"},    {"fullscreen", kTypeBool, "false"},
      {"fullscreen_exclusive", kTypeBool, "false"}, {"monitor", kTypeInt32, "0"},
      {"window_width", kTypeInt32, "0"},      {"window_height", kTypeInt32, "0"},
      {"resolution", kTypeString, ""},        {"vsync", kTypeBool, "true"},
      {"rexcrt_heap_size_mb", kTypeInt32, "64"}, {"input_backend", kTypeString, "sdl"},
      {"guide_button", kTypeBool, "false"},   {"audio_mute", kTypeBool, "false"},
      {"audio_maxqframes", kTypeInt32, "8"},  {"present_effect", kTypeString, "bilinear"},
      {"present_dither", kTypeBool, "false"}, {"swap_post_effect", kTypeString, "none"},
      {"native_2x_msaa", kTypeBool, "true"},  {"resolution_scale", kTypeInt32, "1"},
      {"anisotropic_override", kTypeInt32, "-1"},
  };
  // The SDK flags are expected as the first entries of the registry, in exactly this order, each
  // with its type, default text and a non-empty help text.
  std::vector<rex::cvar::FlagEntry> registry = rex::cvar::GetRegistry();
  ASSERT_GE(registry.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(registry[i].name, c.name);  // before any flag of the program
    EXPECT_EQ(registry[i].type, c.type);
    EXPECT_EQ(registry[i].default_text, c.value);
    EXPECT_EQ(rex::cvar::GetFlagByName(c.name), c.value);
    EXPECT_FALSE(registry[i].help.empty());
  }
}

TEST(CvarSdkFlags, TextRulesAndNonDefaultValuesAreDecidable) {
  // Setting by name makes kProgram the source. "lots" is refused, and so is "99999999999", which
  // does not fit in int32; both keep the value 4.
  EXPECT_EQ(rex::cvar::GetFlagSource("audio_maxqframes"), Source::kDefault);
  EXPECT_TRUE(rex::cvar::SetFlagByName("audio_maxqframes", "4"));
  EXPECT_EQ(rex::cvar::GetFlagSource("audio_maxqframes"), Source::kProgram);
  EXPECT_FALSE(rex::cvar::SetFlagByName("audio_maxqframes", "lots"));
  EXPECT_FALSE(rex::cvar::SetFlagByName("audio_maxqframes", "99999999999"));
  EXPECT_EQ(rex::cvar::GetFlagByName("audio_maxqframes"), "4");
  EXPECT_TRUE(rex::cvar::ResetToDefault("audio_maxqframes"));

  struct Case {
    const char* text;
    const char* value;
  };
  // Every text here is accepted for a bool: "yes", "1" and "true" give true, while "True", "0" and
  // "" give false, so the match is case-sensitive.
  for (const Case& c : {Case{"yes", "true"}, Case{"1", "true"}, Case{"true", "true"}, Case{"True", "false"},
                        Case{"0", "false"}, Case{"", "false"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(rex::cvar::SetFlagByName("audio_mute", c.text));
    EXPECT_EQ(rex::cvar::GetFlagByName("audio_mute"), c.value);
  }
  // Puts the shared SDK flag back at its default so later tests see it unchanged.
  rex::cvar::ResetToDefault("audio_mute");
}

}  // namespace
