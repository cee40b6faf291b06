/*
 * Tests the flag system of rt/flags.h on top of rex::cvar: how MakeEntry entries parse and format
 * bool, int32 and string text into FlagValue storage, how the ifs number reader treats its input,
 * and how FlagRegistrar adds, changes and removes registry entries over its lifetime. The registry
 * table is then checked against a golden listing and a table of types, limits and lifecycles. The
 * tests also check the order in which command line, environment and a toml file win, change
 * callbacks, and torn string reads. The registry is shared by the whole process, so tests that set
 * real flags put them back to their defaults through FlagsRestored or the fixture's TearDown.
 */
#include <gtest/gtest.h>
#include <rex/cvar.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rt/flags.h"
#include "rt/string_ifs.h"
#include "support/scoped_env.h"

namespace {

using rex::cvar::FlagEntry;
using rex::cvar::FlagRegistrar;
using rex::cvar::Lifecycle;
using zq6flags::FlagValue;
using zq6flags::MakeEntry;

// Scans the registry in order and returns the first entry with this name, or nullopt when none has
// it; the registrar tests rely on nullopt to show that an entry was unregistered.
std::optional<FlagEntry> RegistryEntry(const std::string& name) {
  for (FlagEntry& entry : rex::cvar::GetRegistry()) {
    if (entry.name == name) return std::move(entry);
  }
  return std::nullopt;
}

// Puts the named flags back to their defaults when the test ends, so that tests sharing a process
// (the binary run by hand) see the registry as it was.
class FlagsRestored {
 public:
  explicit FlagsRestored(std::vector<std::string> names) : names_(std::move(names)) {}
  // Runs even when an ASSERT ends the test early, so a failed check still leaves the flags at
  // their defaults for later tests.
  ~FlagsRestored() {
    for (const std::string& name : names_) rex::cvar::ResetToDefault(name);
  }

 private:
  std::vector<std::string> names_;
};

// ---------------------------------------------------------------------------------------------------
// Text rules of the storage

TEST(FlagText, BoolTrueOnlyForOneYesTrue) {
  struct Case {
    const char* text;
    bool value;
  };
  for (const Case& c : {Case{"1", true}, Case{"yes", true}, Case{"true", true}, Case{"True", false},
                        Case{"YES", false}, Case{"", false}, Case{"0", false}, Case{"false", false},
                        Case{"on", false}, Case{"true ", false}, Case{" 1", false}}) {
    FlagValue<bool> storage(!c.value);  // start opposite so that every case writes
    FlagEntry entry = MakeEntry("t", "ZQ6", "h", storage);
    // Bool parsing never refuses: any text other than exactly "1", "yes" or "true" is accepted and
    // stores false, so "True", "on" and "true " all give false.
    EXPECT_TRUE(entry.parse(c.text)) << c.text;
    EXPECT_EQ(storage.get(), c.value) << c.text;
    // Format gives the canonical word, not the text that was parsed: "yes" and "1" both read back
    // as "true".
    EXPECT_EQ(entry.format(), c.value ? "true" : "false");
  }
}

TEST(FlagText, Int32ReadsLeadingDecimalAndRefusesTheRest) {
  constexpr int32_t kBefore = 123;
  struct Case {
    const char* text;
    std::optional<int32_t> value;  // nullopt: refused, the value stays
  };
  // Only a leading decimal run counts, with an optional "-": "8x" gives 8, while "+5", " 5", "-"
  // and "" have no digit first and are refused. Values outside int32 are refused whole. INT_MIN is
  // spelled -2147483647 - 1 because the literal 2147483648 does not fit int32 before it is
  // negated.
  for (const Case& c : {Case{"8", 8}, Case{"8x", 8}, Case{"-5", -5}, Case{"007", 7}, Case{"0", 0},
                        Case{"2147483647", 2147483647}, Case{"-2147483648", -2147483647 - 1},
                        Case{"x8", std::nullopt}, Case{"+5", std::nullopt}, Case{" 5", std::nullopt},
                        Case{"", std::nullopt}, Case{"-", std::nullopt}, Case{"99999999999", std::nullopt},
                        Case{"2147483648", std::nullopt}, Case{"-2147483649", std::nullopt}}) {
    FlagValue<int32_t> storage(kBefore);
    FlagEntry entry = MakeEntry("t", "ZQ6", "h", storage);
    // A refused text leaves the storage at kBefore, and format then shows "123".
    EXPECT_EQ(entry.parse(c.text), c.value.has_value()) << c.text;
    EXPECT_EQ(storage.get(), c.value.value_or(kBefore)) << c.text;
    EXPECT_EQ(entry.format(), std::to_string(c.value.value_or(kBefore))) << c.text;
  }
}

TEST(FlagText, StringStoredAsGiven) {
  // String storage keeps each text byte for byte: the empty string, surrounding blanks, separators
  // and non-ASCII bytes are kept, and format returns them unchanged.
  for (const char* text : {"", "native", " with blanks ", "a=b;c", "ünïcödé"}) {
    FlagValue<std::string> storage("before");
    FlagEntry entry = MakeEntry("t", "ZQ6", "h", storage);
    EXPECT_TRUE(entry.parse(text));
    EXPECT_EQ(storage.get(), text);
    EXPECT_EQ(entry.format(), text);
  }
}

TEST(FlagText, EntryCarriesTypeDefaultAndEmptyLimits) {
  FlagValue<bool> b(true);
  FlagValue<int32_t> i(30);
  FlagValue<std::string> s("native");
  struct Case {
    FlagEntry entry;
    int32_t type;
    const char* default_text;
  };
  // Each entry takes its type tag and default text from the storage at construction ("true", "30",
  // "native"), and starts live, with no min, max, allowed list or extra, a callable on_change and
  // zeroed reserved fields.
  for (const Case& c : {Case{MakeEntry("b", "ZQ6", "hb", b), rex::cvar::kTypeBool, "true"},
                        Case{MakeEntry("i", "Graphics", "hi", i), rex::cvar::kTypeInt32, "30"},
                        Case{MakeEntry("s", "GPU", "hs", s), rex::cvar::kTypeString, "native"}}) {
    EXPECT_EQ(c.entry.type, c.type);
    EXPECT_EQ(c.entry.default_text, c.default_text);
    EXPECT_EQ(c.entry.lifecycle, Lifecycle::kLive);
    EXPECT_FALSE(c.entry.min || c.entry.max);
    EXPECT_TRUE(c.entry.allowed.empty());
    EXPECT_FALSE(c.entry.extra);
    ASSERT_TRUE(c.entry.on_change);
    c.entry.on_change("anything");  // does nothing
    EXPECT_FALSE(c.entry.reserved_flag);
    EXPECT_EQ(c.entry.reserved_int, 0);
  }
  // Building the entries and calling on_change leaves the storage values unchanged.
  EXPECT_EQ(b.get(), true);
  EXPECT_EQ(s.get(), "native");
}

TEST(FlagText, IfsTable) {
  struct Case {
    const char* text;
    bool hex;
    int value;
  };
  // A "0x" prefix or a trailing "h" makes the text hex, and hex=true forces it, so "10" gives 16.
  // Text that yields no number or goes out of range gives 0: "abc", "99999999999" and "0X10",
  // whose uppercase prefix is not taken. Trailing junk is dropped, so "12px" gives 12.
  for (const Case& c : {Case{"42", false, 42}, Case{"-42", false, -42}, Case{"0x1F", false, 31},
                        Case{"1Fh", false, 31}, Case{"abc", false, 0}, Case{"7", true, 7}, Case{"10", true, 16},
                        Case{"-0x10", false, -16}, Case{"0x1Fh", false, 31}, Case{"12px", false, 12},
                        Case{"", false, 0}, Case{"-", true, 0}, Case{"ff", true, 255}, Case{"99999999999", false, 0},
                        Case{"0X10", false, 0},
                        // The "-" comes off first, so 2147483648 is read: out of range, 0.
                        Case{"-2147483648", false, 0},
                        // The second "-" is from_chars' own: INT_MIN, whose negation stays INT_MIN.
                        Case{"--2147483648", false, -2147483647 - 1}}) {
    EXPECT_EQ(rex::string::detail::ifs<int>(c.text, c.hex), c.value) << c.text << " hex=" << c.hex;
  }
}

// ---------------------------------------------------------------------------------------------------
// Registrar

TEST(FlagRegistrarTest, RegistersAppliesModifiersAndUnregistersAtTheEnd) {
  FlagValue<int32_t> storage(3);
  {
    // Construction registers the entry. Each modifier changes the registered entry in place, so
    // the registry already shows the range, the allowed list and the lifecycle, and destroying the
    // registrar at the end of the block removes the entry.
    FlagRegistrar registrar = FlagRegistrar(MakeEntry("zq6_test_limits", "ZQ6", "h", storage))
                                  .range(1, 5)
                                  .allowed({"1", "3", "5"})
                                  .lifecycle(Lifecycle::kStartup);
    EXPECT_EQ(registrar.name(), "zq6_test_limits");
    std::optional<FlagEntry> entry = RegistryEntry("zq6_test_limits");
    ASSERT_TRUE(entry);
    // Range limits are kept as doubles, so range(1, 5) reads back as 1.0 and 5.0.
    EXPECT_EQ(entry->min, 1.0);
    EXPECT_EQ(entry->max, 5.0);
    EXPECT_EQ(entry->allowed, (std::vector<std::string>{"1", "3", "5"}));
    EXPECT_EQ(entry->lifecycle, Lifecycle::kStartup);
    EXPECT_EQ(rex::cvar::GetFlagByName("zq6_test_limits"), "3");
    // Setting by name goes through the entry to the storage, which reads 5 at once; "5" is within
    // the range and in the allowed list.
    EXPECT_TRUE(rex::cvar::SetFlagByName("zq6_test_limits", "5"));
    EXPECT_EQ(storage.get(), 5);
  }
  EXPECT_FALSE(RegistryEntry("zq6_test_limits"));
}

TEST(FlagRegistrarTest, MovedFromRegistrarUnregistersNothing) {
  FlagValue<bool> storage(false);
  {
    FlagRegistrar first(MakeEntry("zq6_test_moved", "ZQ6", "h", storage));
    {
      FlagRegistrar second(std::move(first));
      EXPECT_EQ(second.name(), "zq6_test_moved");
      // The move leaves the source nameless, so its destructor has nothing to unregister.
      EXPECT_EQ(first.name(), "");
    }
    EXPECT_FALSE(RegistryEntry("zq6_test_moved"));  // the new owner unregistered it
  }
  // Destroying the moved-from registrar afterwards is harmless: the entry is still absent.
  EXPECT_FALSE(RegistryEntry("zq6_test_moved"));
}

// A second registration under an existing name fails quietly. The registrar gets an empty name,
// its modifiers do not reach the real entry, and its destructor does not remove the real flag.
TEST(FlagRegistrarTest, DuplicateOfARealFlagIsNamelessAndHarmless) {
  const std::optional<FlagEntry> before = RegistryEntry("gpu");
  ASSERT_TRUE(before);
  FlagValue<std::string> other("sdk");
  {
    FlagRegistrar duplicate =
        FlagRegistrar(MakeEntry("gpu", "Other", "other help", other)).allowed({"x"}).range(7, 9);
    EXPECT_EQ(duplicate.name(), "");
  }
  const std::optional<FlagEntry> after = RegistryEntry("gpu");
  ASSERT_TRUE(after);  // nothing was unregistered
  EXPECT_EQ(after->help, before->help);
  EXPECT_EQ(after->category, "ZQ6");
  EXPECT_EQ(after->allowed, (std::vector<std::string>{"sdk", "native"}));
  EXPECT_FALSE(after->min || after->max);
  EXPECT_EQ(rex::cvar::GetFlagByName("gpu"), "native");  // still served by the real storage
  // The duplicate's storage is never written by the registry.
  EXPECT_EQ(other.get(), "sdk");
}

// ---------------------------------------------------------------------------------------------------
// The table in the registry

std::string GoldenPath() { return FLAGS_GOLDEN_PATH; }

std::vector<std::string> ReadLines(const std::string& path) {
  // A missing or unreadable golden file gives an empty vector, which the size assertion in the
  // listing test reports.
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string NameOfListingLine(const std::string& line) {
  // Takes the text between "] " and the next space, which is the flag name in a ListingLine.
  const size_t start = line.find("] ") + 2;
  return line.substr(start, line.find(' ', start) - start);
}

// The registry as the host services dump it, one "CVAR [...]" line per flag.
std::string ListingLine(const FlagEntry& entry) {
  // Example shape: "CVAR [ZQ6] name = current (default text) -- help". The current value comes
  // from format, so a flag left changed by an earlier test would break the golden comparison.
  return "CVAR [" + entry.category + "] " + entry.name + " = " + entry.format() + " (default " + entry.default_text + ") -- " + entry.help;
}

TEST(FlagTable, ListingMatchesTheGoldenFile) {
  const std::vector<std::string> golden = ReadLines(GoldenPath());
  // 43 matches the number of entries in the TypesLimitsAndLifecycles table.
  ASSERT_EQ(golden.size(), 43u) << GoldenPath();
  std::vector<std::string> own_names;
  for (const std::string& line : golden) own_names.push_back(NameOfListingLine(line));

  // The registry also holds the SDK's flags: compare the system's own, in registry order.
  std::vector<std::string> listing;
  // Filtering by the golden names keeps registry order, so a change in registration order fails
  // the line-by-line comparison even when the set of flags is the same.
  for (const FlagEntry& entry : rex::cvar::GetRegistry()) {
    if (std::find(own_names.begin(), own_names.end(), entry.name) != own_names.end()) {
      listing.push_back(ListingLine(entry));
    }
  }
  ASSERT_EQ(listing.size(), golden.size());
  // The index is reported one-based, to match the line numbers of the golden file.
  for (size_t i = 0; i < golden.size(); ++i) EXPECT_EQ(listing[i], golden[i]) << "line " << i + 1;
}

TEST(FlagTable, TypesLimitsAndLifecycles) {
  struct Expect {
    int32_t type = 0;
    std::vector<std::string> allowed = {};
    std::optional<double> min = std::nullopt;
    std::optional<double> max = std::nullopt;
    // The defaults are a live flag with no limits and no allowed list, so each table row only
    // spells out what differs.
    Lifecycle lifecycle = Lifecycle::kLive;
  };
  const std::vector<std::string> kSelector = {"sdk", "native"};
  constexpr int32_t B = rex::cvar::kTypeBool, I = rex::cvar::kTypeInt32, S = rex::cvar::kTypeString;
  // min and max are compared as optional<double>: a flag that gains or loses a limit fails as well
  // as one with a wrong bound. Of these rows only gpu_plugin is startup-only.
  const std::map<std::string, Expect> expected = {
      {"skip_intro", {.type = B}},
      {"startup_mode", {.type = S, .allowed = {"normal", "menu"}}},
      {"autostart", {.type = B}},
      {"vfs", {.type = S, .allowed = {"sdk", "shadow", "native"}}},
      {"objects", {.type = S, .allowed = kSelector}},
      {"threads", {.type = S, .allowed = kSelector}},
      {"shader_cache", {.type = S}},
      {"render_resolution", {.type = S}},
      {"msaa", {.type = S, .allowed = {"auto", "on", "off"}}},
      {"render_anisotropy", {.type = I, .min = 0, .max = 16}},
      {"present_mode", {.type = S, .allowed = {"fifo", "mailbox", "immediate"}}},
      {"gpu", {.type = S, .allowed = kSelector}},
      {"main_thread", {.type = S, .allowed = kSelector}},
      {"xam_input", {.type = S, .allowed = kSelector}},
      {"audio_pump", {.type = S, .allowed = kSelector}},
      {"sync", {.type = S, .allowed = kSelector}},
      {"autostart_seconds", {.type = I}},
      {"gfx_cas_sharpness", {.type = I, .min = 0, .max = 100}},
      {"gfx_fsr_softness", {.type = I, .min = 0, .max = 20}},
      {"install_content", {.type = S}},
      {"audio_latency", {.type = S, .allowed = {"low", "balanced", "safe"}}},
      {"show_fps", {.type = B}},
      {"controller_guitars_first", {.type = B}},
      {"keyboard_player", {.type = S, .allowed = {"auto", "off", "1", "2", "3", "4"}}},
      {"keyboard_strum", {.type = S, .allowed = {"pick", "frets_only"}}},
      {"kb_green", {.type = S}},
      {"kb_red", {.type = S}},
      {"kb_yellow", {.type = S}},
      {"kb_blue", {.type = S}},
      {"kb_orange", {.type = S}},
      {"kb_strum_up", {.type = S}},
      {"kb_strum_down", {.type = S}},
      {"kb_start", {.type = S}},
      {"kb_select", {.type = S}},
      {"kb_whammy", {.type = S}},
      {"input_reader", {.type = S, .allowed = {"native", "sdk"}}},
      {"arena", {.type = S, .allowed = kSelector}},
      {"heaps", {.type = S, .allowed = kSelector}},
      {"audio_output", {.type = S, .allowed = {"native", "sdk"}}},
      {"launcher", {.type = B}},
      {"guitar_mapper", {.type = B}},
      {"shader_autobuild", {.type = B}},
      {"gpu_plugin", {.type = S, .lifecycle = Lifecycle::kStartup}},
  };
  for (const auto& [name, e] : expected) {
    std::optional<FlagEntry> entry = RegistryEntry(name);
    ASSERT_TRUE(entry) << name;
    EXPECT_EQ(entry->type, e.type) << name;
    EXPECT_EQ(entry->allowed, e.allowed) << name;
    EXPECT_EQ(entry->min, e.min) << name;
    EXPECT_EQ(entry->max, e.max) << name;
    EXPECT_EQ(entry->lifecycle, e.lifecycle) << name;
  }
}

TEST(FlagTable, StorageAndRegistryAgree) {
  FlagsRestored restore({"render_anisotropy", "show_fps", "kb_green"});
  // These are the registered defaults, read straight from the storage accessors before anything is
  // set.
  EXPECT_EQ(FLAGS_autostart_seconds_storage_().get(), 30);
  EXPECT_EQ(FLAGS_controller_guitars_first_storage_().get(), true);
  EXPECT_EQ(FLAGS_kb_whammy_storage_().get(), "Left Shift");

  // SetFlagByName uses the entry's parse rules: "8x" is taken as 8, while "x8" is refused and
  // returns false, leaving 8.
  ASSERT_TRUE(rex::cvar::SetFlagByName("render_anisotropy", "8x"));
  EXPECT_EQ(FLAGS_render_anisotropy_storage_().get(), 8);
  EXPECT_FALSE(rex::cvar::SetFlagByName("render_anisotropy", "x8"));
  EXPECT_EQ(FLAGS_render_anisotropy_storage_().get(), 8);
  ASSERT_TRUE(rex::cvar::SetFlagByName("show_fps", "yes"));
  EXPECT_TRUE(FLAGS_show_fps_storage_().get());
  ASSERT_TRUE(rex::cvar::SetFlagByName("kb_green", "Z"));
  EXPECT_EQ(FLAGS_kb_green_storage_().get(), "Z");
  EXPECT_EQ(rex::cvar::GetFlagByName("kb_green"), "Z");
}

TEST(FlagTable, SdlSignalHandlersAreDisabledBeforeMain) {
  // CTest runs this once more with SDL_NO_SIGNAL_HANDLERS=0 already set, which must stay.
  const char* expected = std::getenv("ZQ6_TEST_EXPECT_SDL_NO_SIGNAL_HANDLERS");
  const char* value = std::getenv("SDL_NO_SIGNAL_HANDLERS");
  ASSERT_NE(value, nullptr);
  // SDL_NO_SIGNAL_HANDLERS has to be present before main runs. The expected value comes from
  // ZQ6_TEST_EXPECT_SDL_NO_SIGNAL_HANDLERS when that is set, otherwise "1".
  EXPECT_STREQ(value, expected ? expected : "1");
}

// ---------------------------------------------------------------------------------------------------
// Command line, environment and zq6.toml

class FlagSources : public testing::Test {
 protected:
  // Every flag a test of this fixture may set; TearDown resets all of them whether or not a given
  // test changed it.
  const std::vector<std::string> kTouched = {"msaa", "present_mode", "keyboard_strum", "render_anisotropy",
                                             "show_fps", "autostart_seconds", "skip_intro", "kb_red"};

  void TearDown() override {
    for (const std::string& name : kTouched) rex::cvar::ResetToDefault(name);
    // The toml file exists only after WriteToml, so tests that never wrote one skip the removal.
    if (!toml_.empty()) std::filesystem::remove(toml_);
  }

  std::string WriteToml(const std::string& text) {
    // The process id in the name keeps test processes running at the same time from sharing one
    // file.
    toml_ = (std::filesystem::temp_directory_path() / ("zq6_flags_" + std::to_string(getpid()) + ".toml")).string();
    std::ofstream(toml_) << text;
    return toml_;
  }

  static std::vector<std::string> Init(std::vector<std::string> args) {
    std::vector<char*> argv;
    // argv points into the strings of the by-value args, which live until Init returns; it ends
    // with a null pointer like a C argv, and the count leaves that out.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    return rex::cvar::Init(static_cast<int>(args.size()), argv.data());
  }

  std::string toml_;
};

TEST_F(FlagSources, CommandLineBeatsEnvironmentBeatsToml) {
  zq6test::ScopedEnv env;
  env.Set("REX_CVAR_msaa", "on");
  env.Set("REX_CVAR_present_mode", "fifo");
  const std::string toml = WriteToml(
      "msaa = \"auto\"\npresent_mode = \"immediate\"\nkeyboard_strum = \"frets_only\"\n"
      "render_anisotropy = 8\nshow_fps = true\n");

  // Init returns the positional arguments only. The program name and "--guitar-mapper" are not
  // among them, so only "game_dir" comes back.
  const std::vector<std::string> positional = Init({"zq6", "--msaa=off", "--guitar-mapper", "game_dir"});
  rex::cvar::ApplyEnvironment();
  // The sources are applied command line first, then environment, then toml. Yet msaa ends "off"
  // (over env "on" and toml "auto") and present_mode ends "fifo" (over toml "immediate"), so a
  // later source does not override one that ranks higher.
  rex::cvar::LoadConfig(toml);

  EXPECT_EQ(positional, (std::vector<std::string>{"game_dir"}));
  EXPECT_EQ(FLAGS_msaa_storage_().get(), "off");               // command line
  EXPECT_EQ(FLAGS_present_mode_storage_().get(), "fifo");      // environment
  EXPECT_EQ(FLAGS_keyboard_strum_storage_().get(), "frets_only");  // zq6.toml
  EXPECT_EQ(FLAGS_render_anisotropy_storage_().get(), 8);
  EXPECT_TRUE(FLAGS_show_fps_storage_().get());
  // kb_red was set by no source and keeps its default "S".
  EXPECT_EQ(FLAGS_kb_red_storage_().get(), "S");  // untouched
}

TEST_F(FlagSources, CommandLineTextRules) {
  Init({"zq6", "--skip_intro=yes", "--render_anisotropy=8x", "--autostart_seconds=-5"});
  EXPECT_TRUE(FLAGS_skip_intro_storage_().get());
  EXPECT_EQ(FLAGS_render_anisotropy_storage_().get(), 8);
  EXPECT_EQ(FLAGS_autostart_seconds_storage_().get(), -5);

  // A second Init in the same process parses again over the values left by the first call.
  Init({"zq6", "--skip_intro=True", "--render_anisotropy=x8", "--autostart_seconds=99999999999"});
  EXPECT_FALSE(FLAGS_skip_intro_storage_().get());                // case-sensitive: False
  EXPECT_EQ(FLAGS_render_anisotropy_storage_().get(), 8);         // refused, kept
  EXPECT_EQ(FLAGS_autostart_seconds_storage_().get(), -5);        // refused, kept
}

TEST_F(FlagSources, ChangeCallbacksFireOnTheSettingThread) {
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<std::thread::id> threads;
  };
  // Callbacks stay registered for the process: keep what they write alive with them.
  auto seen = std::make_shared<Seen>();
  // The callback receives the flag name and the new value. It records the calling thread under the
  // mutex, because one set below comes from another thread.
  rex::cvar::RegisterChangeCallback("kb_red", [seen](const std::string& name, const std::string& value) {
    std::lock_guard lock(seen->mutex);
    seen->calls.push_back(name + "=" + value);
    seen->threads.push_back(std::this_thread::get_id());
  });

  ASSERT_TRUE(rex::cvar::SetFlagByName("kb_red", "Q"));
  // The join makes sure the set on the other thread has finished, and its callback has run, before
  // that thread's id is read.
  std::thread([] { rex::cvar::SetFlagByName("kb_red", "W"); }).join();
  const std::thread::id other = [&] {
    std::lock_guard lock(seen->mutex);
    return seen->threads.back();
  }();
  // Command-line parsing in Init also fires change callbacks, on the thread that calls Init.
  Init({"zq6", "--kb_red=E"});

  std::lock_guard lock(seen->mutex);
  // One call per set, in the order of the sets, each with the value that was just set.
  EXPECT_EQ(seen->calls, (std::vector<std::string>{"kb_red=Q", "kb_red=W", "kb_red=E"}));
  EXPECT_EQ(seen->threads.front(), std::this_thread::get_id());
  EXPECT_NE(other, std::this_thread::get_id());
}

// ---------------------------------------------------------------------------------------------------
// Concurrent reads

TEST(FlagConcurrency, StringIsNeverReadHalfAssigned) {
  FlagsRestored restore({"install_content"});
  // The two lengths differ, so a value copied during an assignment would show up as neither
  // string.
  const std::string a(1000, 'a');
  const std::string b(3000, 'b');
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop.load()) {
      const std::string value = FLAGS_install_content_storage_().get();
      // An empty value is let through as well as the two written strings; any other content counts
      // as torn.
      if (!value.empty() && value != a && value != b) ++torn;
    }
  });
  // Odd i writes a and even i writes b, so the last write (i = 19999) leaves a; the restore object
  // then puts the default back.
  for (int i = 0; i < 20000; ++i) rex::cvar::SetFlagByName("install_content", i % 2 ? a : b);
  // stop is set only after every write, so the reader's loop runs across all 20000 assignments.
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
