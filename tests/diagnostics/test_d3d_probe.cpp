// The call probe: its table and wrappers in this process (probe off), and the recorder through a driver
// process per case (the probe is switched on at load time), its files read back by this file's own reader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "diagnostics/d3d_probe.h"
#include "os/process.h"
#include "rt/boundary.h"
#include "support/child_run.h"
#include "support/read_file.h"
#include "support/temp_dir.h"
#include "support/text_search.h"

namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using zq6gfx::d3d::kNotProbed;
using zq6gfx::d3d::kProbeFunctions;
using zq6gfx::d3d::ProbeArgs;
using zq6gfx::d3d::ProbeIndexOf;

// ---- the records, as the file formats give them -----------------------------------------------------------

struct Event {
  // One 64-byte event: sequence number, function index (0xFFFF for a frame event), kind, recording
  // thread's number, six argument words, a value (the result on a leave, the new frame on a frame
  // event), the word read at each argument (0xFFFFFFFF where none was read) and the frame.
  uint32_t seq;
  uint16_t fn;
  uint8_t kind;
  uint8_t thread;
  uint32_t args[6];
  uint32_t value;
  uint32_t deref[6];
  uint32_t frame;
};
// Both static_asserts pin the in-memory layout to the files' record sizes, since records are
// copied byte for byte.
static_assert(sizeof(Event) == 64);

// One 72-byte dump: the seq of its event, that event's kind, which argument was read, a zero field
// and the 64 bytes read at that argument.
struct Dump {
  uint32_t seq;
  uint8_t kind;
  uint8_t arg;
  uint16_t zero;
  uint8_t bytes[64];
};
static_assert(sizeof(Dump) == 72);

// One PM4 capture: the seq of its leave event, the guest address of its first word, and its words.
struct Capture {
  uint32_t seq = 0;
  uint32_t first = 0;
  std::vector<uint32_t> words;  // host order
};

constexpr uint8_t kEnter = 0, kLeave = 1, kFrame = 2;

// Copies a whole file into packed records in host order; a size that is not a multiple of the
// record flags a cut file, and the partial tail is dropped.
template <typename T>
std::vector<T> ReadRecords(const std::filesystem::path& path) {
  const std::string bytes = zq6test::ReadWhole(path);
  EXPECT_EQ(bytes.size() % sizeof(T), 0u) << path;
  std::vector<T> records(bytes.size() / sizeof(T));
  if (!records.empty()) std::memcpy(records.data(), bytes.data(), records.size() * sizeof(T));
  return records;
}

std::vector<Capture> ReadCaptures(const std::filesystem::path& path) {
  const std::string bytes = zq6test::ReadWhole(path);
  std::vector<Capture> captures;
  size_t p = 0;
  // Each capture is a 12-byte header of three host-order words, seq, first address and word count,
  // followed by that many big-endian words.
  while (p + 12 <= bytes.size()) {
    uint32_t header[3];
    std::memcpy(header, bytes.data() + p, 12);
    p += 12;
    Capture c{header[0], header[1], {}};
    // Stops early at the end of the file; the check after the loop requires every byte to have
    // been consumed.
    for (uint32_t i = 0; i < header[2] && p + 4 <= bytes.size(); ++i, p += 4) {
      uint32_t be;
      std::memcpy(&be, bytes.data() + p, 4);
      // Stored big-endian; the swap gives the value a little-endian host reads.
      c.words.push_back(__builtin_bswap32(be));
    }
    captures.push_back(std::move(c));
  }
  EXPECT_EQ(p, bytes.size()) << "a capture is cut";
  return captures;
}

// Keeps only the probe's own lines, which start with D3DPROBE and a space.
std::vector<std::string> ProbeLines(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("D3DPROBE ", 0) == 0) lines.push_back(line);
  }
  return lines;
}

// ---- the driver --------------------------------------------------------------------------------------------

class Probe : public ::testing::Test {
 protected:
  // Every output file is this prefix plus a suffix, e.g. dir/p.events.
  std::string prefix() const { return (dir_.path() / "p").string(); }
  std::filesystem::path File(const char* suffix) const { return prefix() + suffix; }

  // Runs the driver with ZQ6_D3D_PROBE set to the prefix, or to `probe` when given ("unset": not at all),
  // and ZQ6_D3D_PROBE_WINDOW to the window when given.
  zq6test::ChildRun Drive(std::vector<std::string> commands, const char* window = nullptr,
                          std::optional<std::string> probe = std::nullopt) {
    zq6os::SpawnOptions options;
    options.argv = {ZQ6_PROBE_DRIVER};
    options.argv.insert(options.argv.end(), commands.begin(), commands.end());
    // Both variables are removed first so the test's own environment never reaches the driver.
    options.unset_env = {"ZQ6_D3D_PROBE", "ZQ6_D3D_PROBE_WINDOW"};
    // The string "unset" leaves ZQ6_D3D_PROBE absent; any other given value, the empty one
    // included, is passed as is, and none passes the prefix.
    if (probe != std::string("unset")) options.env.emplace_back("ZQ6_D3D_PROBE", probe ? *probe : prefix());
    if (window) options.env.emplace_back("ZQ6_D3D_PROBE_WINDOW", window);
    // A run gets 120 seconds and must exit with status 0.
    zq6test::ChildRun run = zq6test::RunChild(options, std::chrono::seconds(120));
    EXPECT_EQ(run.status, 0) << run.output;
    return run;
  }

  // Reads the file afresh on each call, so it sees what the last run wrote.
  std::vector<Event> Events() const { return ReadRecords<Event>(File(".events")); }
  std::vector<Event> EventsOf(uint16_t fn) const {
    std::vector<Event> out;
    for (const Event& e : Events()) {
      if (e.fn == fn) out.push_back(e);
    }
    return out;
  }

  zq6test::TempDir dir_{"zq6-probe"};
};

// The start line up to the prefix; the tests append the prefix, the .* pattern and the rest.
const std::string kFirstLine = "D3DPROBE recording the 912 functions of the D3D block to ";

// ---- the table and the wrappers, probe off ---------------------------------------------------------------

TEST(ProbeTable, IndexOfFindsEveryRowAndNothingElse) {
  // The first and the last of the 912 rows.
  EXPECT_EQ(ProbeIndexOf(0x823B0010), 0u);
  EXPECT_EQ(ProbeIndexOf(0x82539D48), 911u);
  // The D3D hooks' rows.
  const std::pair<uint32_t, uint32_t> hooks[] = {
      {240, 0x823BCA80}, {242, 0x823BCBD8}, {250, 0x823BD238}, {251, 0x823BD358}, {255, 0x823BD580}, {436, 0x823BF2F0},
      {438, 0x823BF3E0}, {440, 0x823BF478}, {442, 0x823BF568}, {444, 0x823BF600}, {446, 0x823BF658}, {448, 0x823BF6F0},
      {450, 0x823BF768}, {451, 0x823BF7C8}, {452, 0x823BF810}, {453, 0x823BF870}, {454, 0x823BF8B0}, {456, 0x823BF930},
      {458, 0x823BF9B0}, {460, 0x823BFA20}, {462, 0x823BFA70}, {464, 0x823BFAC0}, {466, 0x823BFB10}, {468, 0x823BFB68},
      {470, 0x823BFBC0}, {478, 0x823BFE20}, {480, 0x823BFFC8}, {491, 0x823C0718}, {492, 0x823C0A80}, {498, 0x823C1EA8},
      {506, 0x823C2770}, {513, 0x823C3C68}, {514, 0x823C3D30}, {516, 0x823C3D90}, {517, 0x823C3E40}, {550, 0x823C6FB8},
      {551, 0x823C7458}, {554, 0x823C74D8}, {555, 0x823C7A08}, {556, 0x823C7DF0}, {598, 0x823CA620}, {599, 0x823CA638},
      {637, 0x823CBD70}, {638, 0x823CBE80}, {639, 0x823CBF70}, {704, 0x823CF950}, {778, 0x823D4CC8},
  };
  // The 47 D3D hook addresses sit at these rows.
  for (const auto& [index, address] : hooks) EXPECT_EQ(ProbeIndexOf(address), index) << std::hex << address;
  // Every row's address maps back to its own index.
  for (uint32_t i = 0; i < zq6gfx::d3d::kProbeFunctionCount; ++i) ASSERT_EQ(ProbeIndexOf(kProbeFunctions[i]), i);
  // Words just before the first row and after the last, an unaligned address, addresses inside the
  // range that are no row, zero and 0xFFFFFFFC all answer kNotProbed.
  const uint32_t absent[] = {0x823C6B50, 0x823B0014, 0x823B0010 + 1, 0x823DFFE4, 0x82539994, 0x823B000C,
                             0x82539D4C, 0,          0xFFFFFFFC};
  for (uint32_t address : absent) EXPECT_EQ(ProbeIndexOf(address), kNotProbed) << std::hex << address;
}

// An original that changes registers (r3, r4, f1) and guest memory.
void ChangingOriginal(PPCContext& ctx, uint8_t* base) {
  // r3 depends on both r3 and r8, so a wrapper passing either differently would give another
  // result.
  ctx.r3.u64 = ctx.r3.u64 * 7 + ctx.r8.u64;
  ctx.r4.u64 = ~ctx.r4.u64;
  ctx.f1.f64 = 2.5;
  // Flips one byte chosen by r5's low byte, so the memory check shows whether the original ran on
  // the caller's memory.
  base[ctx.r5.u32 & 0xFF] ^= 0x5A;
}

// Every generated wrapper: its override slot, probe index and guest address.
struct GeneratedWrapper {
  uint32_t slot;
  uint32_t index;
  uint32_t address;
};
// Built from d3d_probe.gen: each ZQ6_PROBE_WRAPPER row gives its override slot, index and address,
// and ZQ6_PROBE_HOOKED rows expand to nothing.
constexpr GeneratedWrapper kGeneratedWrappers[] = {
#define ZQ6_PROBE_WRAPPER(index, address) {zq6lists::kOvr_sub_##address, index, 0x##address},
#define ZQ6_PROBE_HOOKED(index, address)
#include "d3d_probe.gen"
#undef ZQ6_PROBE_WRAPPER
#undef ZQ6_PROBE_HOOKED
};

// Records what reaches the probe, in order.
struct WatchingProbe : zq6gfx::d3d::TestProbe {
  // Wrappers are checked to report their own index, so this lookup answers no index.
  uint32_t IndexOf(uint32_t) override { return kNotProbed; }
  void Enter(uint32_t index, const ProbeArgs& args, const uint8_t*) override {
    seen.push_back({'E', index, 0, args});
  }
  void Leave(uint32_t index, uint32_t result, const ProbeArgs& args, const uint8_t*) override {
    seen.push_back({'L', index, result, args});
  }
  void SetDevice(uint32_t) override { seen.push_back({'D', 0, 0, {}}); }
  void FrameMark(const ProbeArgs&, const uint8_t*) override { seen.push_back({'F', 0, 0, {}}); }
  struct Seen {
    char what;
    uint32_t index;
    uint32_t result;
    ProbeArgs args;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
};

// Each wrapper runs its original with the caller's registers and memory, and so leaves both exactly as
// the original does; with the probe on it also tells the probe its own index, the six argument words
// and the original's result.
TEST(ProbeWrappers, EveryWrapperPassesTheCallThroughWithItsOwnIndex) {
  ASSERT_EQ(std::size(kGeneratedWrappers), 865u);
  // Each wrapper runs twice against ChangingOriginal placed in its slot, with the probe off and
  // on, and is compared with a direct call on identical registers and memory.
  for (const GeneratedWrapper& w : kGeneratedWrappers) {
    SCOPED_TRACE(::testing::Message() << "sub_" << std::hex << std::uppercase << w.address);
    // The wrapper's index row must name its own address.
    ASSERT_EQ(kProbeFunctions[w.index], w.address);
    // The slot's original is saved here and restored after both settings.
    PPCFunc* const saved = zq6h_originals[w.slot];
    zq6h_originals[w.slot] = ChangingOriginal;
    for (const bool on : {false, true}) {
      WatchingProbe probe;
      zq6gfx::d3d::InstallTestProbe(&probe);
      // The switch is set directly; an installed probe alone records nothing, as the off case
      // checks.
      zq6gfx::d3d::detail::g_probe_on = on;

      PPCContext direct{}, wrapped{};
      PPCRegister* a[] = {&direct.r3, &direct.r4, &direct.r5, &direct.r6, &direct.r7, &direct.r8};
      PPCRegister* b[] = {&wrapped.r3, &wrapped.r4, &wrapped.r5, &wrapped.r6, &wrapped.r7, &wrapped.r8};
      // High word 0x12345678 and low word 17 * i + slot, so the probe must report only the low
      // words, as built below.
      for (int i = 0; i < 6; ++i) a[i]->u64 = b[i]->u64 = 0x1234567800000000ull + 17 * i + w.slot;
      uint8_t memory_direct[256], memory_wrapped[256];
      // Both memories start from the same pattern.
      for (int i = 0; i < 256; ++i) memory_direct[i] = memory_wrapped[i] = static_cast<uint8_t>(i * 3);
      ChangingOriginal(direct, memory_direct);
      zq6h_overrides[w.slot](wrapped, memory_wrapped);
      zq6gfx::d3d::detail::g_probe_on = false;
      zq6gfx::d3d::InstallTestProbe(nullptr);

      // Registers, and then memory, must match the direct call byte for byte in both settings.
      ASSERT_EQ(std::memcmp(&direct, &wrapped, sizeof direct), 0) << "probe " << (on ? "on" : "off");
      ASSERT_EQ(std::memcmp(memory_direct, memory_wrapped, sizeof memory_direct), 0) << "probe " << (on ? "on" : "off");
      if (!on) {
        ASSERT_TRUE(probe.seen.empty());
        continue;
      }
      ProbeArgs words;
      for (int i = 0; i < 6; ++i) words[i] = static_cast<uint32_t>(17 * i + w.slot);  // the low words
      // The leave carries the low word of the original's r3.
      const std::vector<WatchingProbe::Seen> expected = {{'E', w.index, 0, words},
                                                         {'L', w.index, direct.r3.u32, words}};
      ASSERT_EQ(probe.seen, expected);
    }
    zq6h_originals[w.slot] = saved;
  }
}

// ---- the start and the window ---------------------------------------------------------------------------

struct StartCase {
  const char* what;
  std::optional<std::string> probe;  // "unset", "" or nullopt (the prefix)
  const char* window;
  const char* wait;  // the driver's command: a short sleep, or one whole cycle of the recorder
  std::vector<std::string> lines;  // after the first line; "FIRST" stands for it
  // files means .events and .functions exist, counts that .counts exists, window_files that .dumps
  // and .pm4 exist.
  bool files;
  bool counts;
  bool window_files;
  const char* counts_window;  // the .counts window line, or null
};

TEST_F(Probe, TheStartReadsTheSwitchAndTheWindow) {
  const std::string ignored = "D3DPROBE ZQ6_D3D_PROBE_WINDOW=";
  // An unset or empty ZQ6_D3D_PROBE starts nothing; a window must be FIRST:COUNT in two decimal
  // numbers that fit 32 bits, else an ignored line precedes the start line; 100:10 covers frames
  // 100 to 109, a COUNT of 0 adds no window, and 4294967295:1 ends at 4294967295 itself.
  const StartCase cases[] = {
      {"no variable", std::string("unset"), nullptr, "sleep:100", {}, false, false, false, nullptr},
      {"an empty one", std::string(""), nullptr, "sleep:100", {}, false, false, false, nullptr},
      {"a prefix, before a cycle", std::nullopt, nullptr, "sleep:100", {"FIRST)"}, true, false, false, nullptr},
      {"a prefix, after a cycle", std::nullopt, nullptr, "cycles:1", {"FIRST)"}, true, true, false, nullptr},
      {"a window",
       std::nullopt,
       "100:10",
       "cycles:1",
       {"FIRST; every call, with pointer dumps and PM4, in frames )", "D3DPROBE window: frames 100 to 109"},
       true,
       true,
       true,
       "window 100 10"},
      {"a window of no frame", std::nullopt, "100:0", "cycles:1", {"FIRST)"}, true, true, false, nullptr},
      {"letters", std::nullopt, "abc", "cycles:1", {"IGNORED", "FIRST)"}, true, true, false, nullptr},
      {"one number", std::nullopt, "100", "cycles:1", {"IGNORED", "FIRST)"}, true, true, false, nullptr},
      {"a number above 32 bits",
       std::nullopt,
       "4294967296:1",
       "cycles:1",
       {"IGNORED", "FIRST)"},
       true,
       true,
       false,
       nullptr},
      {"a sign", std::nullopt, "-1:5", "cycles:1", {"IGNORED", "FIRST)"}, true, true, false, nullptr},
      {"trailing text", std::nullopt, "5:3x", "cycles:1", {"IGNORED", "FIRST)"}, true, true, false, nullptr},
      {"blanks", std::nullopt, " 7: 9", "cycles:1", {"IGNORED", "FIRST)"}, true, true, false, nullptr},
      {"the largest numbers",
       std::nullopt,
       "4294967295:1",
       "cycles:1",
       {"FIRST; every call, with pointer dumps and PM4, in frames )",
        "D3DPROBE window: frames 4294967295 to 4294967295"},
       true,
       true,
       true,
       "window 4294967295 1"},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty directory so no file of an earlier case is seen.
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    const zq6test::ChildRun run = Drive({c.wait}, c.window, c.probe);
    std::vector<std::string> expected;
    for (const std::string& line : c.lines) {
      // "FIRST)" expands to a start line ending in ")", and the longer form to one naming the
      // window mode before the window line.
      if (line.rfind("FIRST", 0) == 0)
        expected.push_back(kFirstLine + prefix() + ".* (first 1500 calls of each" + line.substr(5));
      else if (line == "IGNORED")
        expected.push_back(ignored + "\"" + c.window + "\" ignored: not FIRST:COUNT in two decimal numbers");
      else
        expected.push_back(line);
    }
    EXPECT_EQ(ProbeLines(run.output), expected);
    if (!c.files) {
      // Without a prefix the probe creates nothing in the directory.
      EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
      continue;
    }
    EXPECT_TRUE(std::filesystem::exists(File(".events")));
    std::string functions;
    // .functions lists each row as decimal index and eight-digit hex address.
    for (uint32_t i = 0; i < 912; ++i) {
      char line[32];
      std::snprintf(line, sizeof line, "%u %08X\n", i, kProbeFunctions[i]);
      functions += line;
    }
    EXPECT_EQ(zq6test::ReadWhole(File(".functions")), functions);
    // Before the first cycle there is no .counts; a run that lasted 0.5 s (a slow, sanitized build) may
    // have had one.
    if (c.counts || run.seconds < 0.5) { EXPECT_EQ(std::filesystem::exists(File(".counts")), c.counts); }
    EXPECT_EQ(std::filesystem::exists(File(".dumps")), c.window_files);
    EXPECT_EQ(std::filesystem::exists(File(".pm4")), c.window_files);
    // After one cycle with no calls .counts holds only the frame count and, with a window, its
    // first frame and count.
    if (c.counts) {
      EXPECT_EQ(zq6test::ReadWhole(File(".counts")),
                std::string("frames 0\n") + (c.counts_window ? std::string(c.counts_window) + "\n" : ""));
    }
  }
}

TEST_F(Probe, AWindowFromFrameZeroCoversTheCallsBeforeTheFirstSwap) {
  // The window 0:1 covers frame 0 only: the first call is inside it, and after the frame command
  // the second call is outside.
  Drive({"store:0x10000:0x11223344", "call:3:0x10000:0:0:0:0:0", "frame:0:0:0:0:0:0", "call:3:0x10000:0:0:0:0:0",
         "cycles:2"},
        "0:1");
  const std::vector<Event> events = Events();
  // Enter and leave of each call plus the frame event.
  ASSERT_EQ(events.size(), 5u);
  const std::vector<Dump> dumps = ReadRecords<Dump>(File(".dumps"));
  ASSERT_EQ(dumps.size(), 2u);  // the enter and the leave of frame 0
  EXPECT_EQ(dumps[0].seq, 0u);
  EXPECT_EQ(dumps[0].kind, kEnter);
  EXPECT_EQ(dumps[1].seq, 1u);
  EXPECT_EQ(dumps[1].kind, kLeave);
  // Only argument 0, the pointer 0x10000, is dumped, its first four bytes the stored word in
  // memory order.
  for (const Dump& d : dumps) {
    EXPECT_EQ(d.arg, 0);
    EXPECT_EQ(d.zero, 0);
    EXPECT_THAT(std::vector<uint8_t>(d.bytes, d.bytes + 4), ElementsAre(0x11, 0x22, 0x33, 0x44));
  }
}

TEST_F(Probe, OutsideTheWindowTheFirst1500CallsOfAFunctionAreRecorded) {
  // Function 7 is called 1501 times and function 8 three times.
  Drive({"calls:7:1501", "calls:8:3", "cycles:2"});
  const std::vector<Event> events = EventsOf(7);
  // Only the first 1500 calls of function 7 are recorded, an enter and a leave each; the 1500th
  // carries 1500 as argument and result.
  ASSERT_EQ(events.size(), 3000u);
  EXPECT_EQ(events[2998].kind, kEnter);
  EXPECT_EQ(events[2998].args[0], 1500u);
  EXPECT_EQ(events[2999].kind, kLeave);
  EXPECT_EQ(events[2999].value, 1500u);
  EXPECT_EQ(EventsOf(8).size(), 6u);
  const std::string counts = zq6test::ReadWhole(File(".counts"));
  char line[64];
  // .counts still counts all 1501 calls: index, address and count per line, then the frames.
  std::snprintf(line, sizeof line, "7 %08X 1501\n8 %08X 3\nframes 0\n", kProbeFunctions[7], kProbeFunctions[8]);
  EXPECT_EQ(counts, line);
}

TEST_F(Probe, AFrameEventCarriesTheNewFrameAndTheSwapsFirstFiveWords) {
  // The event keeps the new frame number in args[0] and the first five given words after it, e.g.
  // 1, 11, 12, 13, 14, 15 for the first.
  Drive({"frame:11:12:13:14:15:16", "frame:21:22:23:24:25:26", "cycles:2"});
  const std::vector<Event> events = Events();
  ASSERT_EQ(events.size(), 2u);
  for (uint32_t k = 0; k < 2; ++k) {
    const Event& e = events[k];
    const uint32_t w = 10 * (k + 1);
    EXPECT_EQ(e.seq, k);
    // A frame event belongs to no function.
    EXPECT_EQ(e.fn, 0xFFFF);
    EXPECT_EQ(e.kind, kFrame);
    EXPECT_EQ(e.value, k + 1);
    EXPECT_EQ(e.frame, k + 1);
    EXPECT_THAT(e.args, ElementsAre(k + 1, w + 1, w + 2, w + 3, w + 4, w + 5));
  }
  // Two frames were marked.
  EXPECT_THAT(zq6test::ReadWhole(File(".counts")), HasSubstr("frames 2\n"));
}

TEST_F(Probe, DerefReadsOnlyPointerLikeWordsOnReadablePages) {
  // 0x50000FE0: readable, but its 64 bytes run into the inaccessible page after it.
  Drive({"store:0x10000:0x11223344", "store:0x50000FE0:0x55667788",
         "call:3:0xFFFC:0xFFFF0000:0x10001:0x10000:0x30000000:0x50000FE0", "device:0x10000", "call:3:0x10000:0:0:0:0:0",
         "cycles:2"},
        "0:1");
  // Of the six argument words only 0x10000 and 0x50000FE0 are read; every other word shows
  // 0xFFFFFFFF, at enter and at leave alike.
  const std::vector<Event> events = Events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_THAT(events[0].deref, ElementsAre(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0x11223344, 0xFFFFFFFF, 0x55667788));
  EXPECT_THAT(events[1].deref, ElementsAre(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0x11223344, 0xFFFFFFFF, 0x55667788));
  // The driver's call returned 0.
  EXPECT_EQ(events[1].value, 0u);
  // The device's address: read for deref, never dumped.
  EXPECT_EQ(events[2].deref[0], 0x11223344u);
  const std::vector<Dump> dumps = ReadRecords<Dump>(File(".dumps"));
  // The enter and the leave of the first call, both of argument 3 (0x10000); 0x50000FE0 is read
  // for deref but not dumped.
  ASSERT_EQ(dumps.size(), 2u);
  for (const Dump& d : dumps) {
    EXPECT_LE(d.seq, 1u);
    EXPECT_EQ(d.arg, 3);
  }
}

TEST_F(Probe, CapturesTakeTheWordsACallWroteUpTo0x4000Bytes) {
  // The device at 0x40000000, its position word at +48.
  Drive({"store:0x40000030:0x40001000", "store:0x40001004:0xC0001000", "device:0x40000000",
         "capture:3:0x4000",            // 4096 words
         "capture:3:0x4004",            // too many: none
         "capture:3:1", "capture:3:3",  // n = 0
         "capture:3:0xFFFFFFF0",        // the position went back: none
         "device:0", "capture:3:8",     // no device: none
         "cycles:2"},
        "0:1");
  // One capture of 4096 words and two empty ones for the calls that moved less than a word; the
  // other commands made none.
  const std::vector<Capture> captures = ReadCaptures(File(".pm4"));
  ASSERT_EQ(captures.size(), 3u);
  // The capture starts at 0x40001004, where the stored 0xC0001000 is read back as its first word.
  EXPECT_EQ(captures[0].first, 0x40001004u);
  ASSERT_EQ(captures[0].words.size(), 4096u);
  EXPECT_EQ(captures[0].words[0], 0xC0001000u);
  EXPECT_EQ(captures[1].words.size(), 0u);
  EXPECT_EQ(captures[2].words.size(), 0u);
  const std::vector<Event> events = Events();
  for (const Capture& c : captures) {
    ASSERT_LT(c.seq, events.size());
    // Each capture belongs to a leave event.
    EXPECT_EQ(events[c.seq].kind, kLeave);
  }
}

TEST_F(Probe, TheEventBufferHolds2097152EventsAndCountingGoesOn) {
  // The driver records until the buffer is full and prints the index of the last function it
  // called.
  const zq6test::ChildRun run = Drive({"fill", "cycles:2"});
  unsigned last_index = 0;
  ASSERT_EQ(
      std::sscanf(run.output.substr(run.output.find("fill last index")).c_str(), "fill last index %u", &last_index), 1);
  // 2^21 events of 64 bytes, 128 MiB; later events are not kept.
  EXPECT_EQ(std::filesystem::file_size(File(".events")), (uint64_t{1} << 21) * 64);
  const std::vector<std::string> lines = ProbeLines(run.output);
  // The full buffer is told once.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("event buffer is full") != std::string::npos; }),
            1);
  char line[64];
  // The last function's single call is still counted.
  std::snprintf(line, sizeof line, "\n%u %08X 1\nframes 0\n", last_index, kProbeFunctions[last_index]);
  EXPECT_THAT(zq6test::ReadWhole(File(".counts")), HasSubstr(line));
}

TEST_F(Probe, The257thRecordingThreadIsNumberedZero) {
  // 257 threads each call function 5 once.
  Drive({"threads:257", "cycles:2"});
  const std::vector<Event> events = EventsOf(5);
  ASSERT_EQ(events.size(), 2u * 257);
  // Thread numbers are 8 bits and equal the low byte of each event's argument, so the last
  // thread's number wraps to 0.
  for (const Event& e : events) EXPECT_EQ(e.thread, static_cast<uint8_t>(e.args[0])) << e.args[0];
  EXPECT_EQ(events.back().thread, 0);
}

TEST_F(Probe, ThreadsRecordingThroughSeveralCyclesLeaveNoTornEvent) {
  // 4 threads each make 1300 calls while the recorder runs its cycles.
  Drive({"race:4:1300", "cycles:2"}, "0:1");
  const std::vector<Event> events = Events();
  ASSERT_GT(events.size(), 1000u);
  for (size_t k = 0; k < events.size(); ++k) {
    const Event& e = events[k];
    const uint32_t v = e.args[0];
    // Sequence numbers run from 0 without a gap.
    ASSERT_EQ(e.seq, k);
    // Each thread's function index is 9 plus the top byte of its value.
    ASSERT_EQ(v >> 24, e.fn - 9u) << k;
    // Every field of one event comes from one call, so an event mixing two writes would break this
    // pattern.
    ASSERT_THAT(e.args, ElementsAre(v, v, v, v, v, v | 1)) << k;
    // Only a leave carries the value, and no frame event appears.
    ASSERT_EQ(e.value, e.kind == kLeave ? v : 0u) << k;
    ASSERT_LE(e.kind, kLeave) << k;
  }
}

TEST_F(Probe, AFileSizeLimitGivesOneLineAndTheProcessEndsNormally) {
  // The file-size limit makes the .events writes fail part way; the run still exits with 0.
  const zq6test::ChildRun run = Drive({"fsize:8192", "calls:3:1500", "cycles:2"});
  const std::vector<std::string> lines = ProbeLines(run.output);
  // The start line and one failure line.
  ASSERT_EQ(lines.size(), 2u) << run.output;
  EXPECT_EQ(lines[1].rfind("D3DPROBE writing " + prefix() + ".events failed: ", 0), 0u) << lines[1];
  EXPECT_THAT(lines[1], HasSubstr("later records of this file are lost"));
  // The file keeps whole records only, the first ones in order.
  const std::string events = zq6test::ReadWhole(File(".events"));
  EXPECT_EQ(events.size() % sizeof(Event), 0u) << events.size();
  const std::vector<Event> kept = Events();
  // The records kept are the first ones, in order.
  for (size_t k = 0; k < kept.size(); ++k) ASSERT_EQ(kept[k].seq, k);
}

// A full disk from the start (the file-size limit, which fails a write the same way): the list of
// functions, the events, dumps and captures never end in part of a record, and each file that failed is
// named once with the reason.
TEST_F(Probe, AFullDiskLeavesNoCutFile) {
  // The shell sets the limit and execs the driver as $0 with the remaining words as its arguments.
  zq6os::SpawnOptions options;
  // Four blocks (512 or 1024 bytes each, as the shell counts them); SIGXFSZ ignored, so a write past the
  // limit fails as on a full disk.
  options.argv = {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 4 && exec \"$0\" \"$@\"", ZQ6_PROBE_DRIVER,
                  "store:0x40000030:0x40001000", "device:0x40000000", "capture:7:1600", "capture:7:1600", "capture:7:1600", "capture:7:1600",
                  "call:8:0x40000000:0:0:0:0:0", "calls:3:1400", "frames:3", "cycles:2"};
  // A window over frames 0 to 4 turns on dumps and captures.
  options.env = {{"ZQ6_D3D_PROBE", prefix()}, {"ZQ6_D3D_PROBE_WINDOW", "0:5"}};
  const zq6test::ChildRun run = zq6test::RunChild(options, std::chrono::seconds(120));
  EXPECT_EQ(run.status, 0) << run.output;
  // The list of functions does not fit, nor do the events or the captures.
  EXPECT_FALSE(std::filesystem::exists(File(".functions")));
  EXPECT_THAT(run.output, HasSubstr("D3DPROBE cannot create " + File(".functions").string() + ": cannot write "));
  EXPECT_THAT(run.output, HasSubstr("File too large"));
  EXPECT_EQ(zq6test::Occurrences(run.output, "D3DPROBE writing " + File(".events").string() + " failed: File too large"),
            1u)
      << run.output;
  // .events and .dumps end on whole records.
  EXPECT_EQ(zq6test::ReadWhole(File(".events")).size() % sizeof(Event), 0u);
  EXPECT_EQ(zq6test::ReadWhole(File(".dumps")).size() % sizeof(Dump), 0u);
  EXPECT_EQ(zq6test::Occurrences(run.output, "D3DPROBE writing " + File(".pm4").string() + " failed: File too large"),
            1u)
      << run.output;
  ReadCaptures(File(".pm4"));  // fails on a cut capture
  // .counts still records all three frames.
  EXPECT_THAT(zq6test::ReadWhole(File(".counts")), HasSubstr("frames 3\n"));
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    // No temporary file is left behind.
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path() << " was left behind";
  }
}

TEST_F(Probe, FilesThatCannotBeMadeAreNamedAndTheRunGoesOn) {
  // A regular file named plain, so plain/p has a file as its directory, while missing/p has none.
  std::ofstream(dir_.path() / "plain") << "x";
  for (const std::string& probe : {(dir_.path() / "missing" / "p").string(), (dir_.path() / "plain" / "p").string()}) {
    SCOPED_TRACE(probe);
    const zq6test::ChildRun run = Drive({"calls:3:10", "frames:3", "sleep:1300"}, "0:5", probe);
    const std::vector<std::string> lines = ProbeLines(run.output);
    // Four cannot-create lines, the start line, the window line and one .counts failure.
    ASSERT_EQ(lines.size(), 7u) << run.output;
    const char* suffixes[] = {".functions", ".events", ".dumps", ".pm4"};
    // The files are named in the order .functions, .events, .dumps, .pm4.
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(lines[i].rfind("D3DPROBE cannot create " + probe + suffixes[i] + ": ", 0), 0u) << lines[i];
    EXPECT_EQ(lines[4].rfind(kFirstLine + probe + ".* ", 0), 0u);
    // 0:5 covers frames 0 to 4.
    EXPECT_EQ(lines[5], "D3DPROBE window: frames 0 to 4");
    // Two cycles fail to write .counts: one line.
    EXPECT_EQ(lines[6].rfind("D3DPROBE cannot write " + probe + ".counts: ", 0), 0u) << lines[6];
  }
}

// A FIFO in each output file's place: each is named once, in the probe's own line, and left as it was.
TEST_F(Probe, AFifoInAnOutputFilesPlaceIsNamedInOneLine) {
  const char* suffixes[] = {".functions", ".events", ".dumps", ".pm4"};
  // Each output file's name is taken by a FIFO.
  for (const char* suffix : suffixes) ASSERT_EQ(mkfifo(File(suffix).c_str(), 0600), 0) << suffix;
  const zq6test::ChildRun run = Drive({"calls:3:10", "frames:3"}, "0:5");
  // Six newlines in the whole output: nothing else is printed.
  EXPECT_EQ(zq6test::Occurrences(run.output, "\n"), 6u) << run.output;  // four refusals and the two start lines
  const std::vector<std::string> lines = ProbeLines(run.output);
  ASSERT_EQ(lines.size(), 6u) << run.output;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(lines[i], "D3DPROBE cannot create " + File(suffixes[i]).string() + ": " + File(suffixes[i]).string() +
                            " is a FIFO, not a regular file");
    // The FIFO stays in place.
    EXPECT_TRUE(std::filesystem::is_fifo(File(suffixes[i])));
  }
}

// .counts cannot be replaced for many cycles: its cause is told once, a new cause once more, and the file
// is written again once the cause is gone.
TEST_F(Probe, ACountsFileThatCannotBeWrittenIsToldOncePerCause) {
  // counts:fifo, counts:folder and counts:none put a FIFO, a folder and then nothing where .counts
  // goes, the first two each followed by four eventcycles.
  const zq6test::ChildRun run = Drive({"counts:fifo", "eventcycles:4", "counts:folder", "eventcycles:4",
                                       "counts:none", "cycles:2"});
  // Neither phrase may appear anywhere in the output.
  EXPECT_THAT(run.output, Not(HasSubstr("were not seen"))) << run.output;
  EXPECT_THAT(run.output, Not(HasSubstr("FILE refused"))) << run.output;
  const std::vector<std::string> lines = ProbeLines(run.output);
  // The start line, then one line for each of the two causes.
  ASSERT_EQ(lines.size(), 3u) << run.output;
  const std::string counts = File(".counts").string();
  EXPECT_EQ(lines[1], "D3DPROBE cannot write " + counts + ": " + counts + " is a FIFO, not a regular file");
  EXPECT_EQ(lines[2], "D3DPROBE cannot write " + counts + ": Is a directory");
  // Once nothing is in the way, .counts is written.
  EXPECT_THAT(zq6test::ReadWhole(File(".counts")), HasSubstr("frames 0\n"));
}

// What another program or an earlier probe left where .counts' temporary file used to be named
// (P.counts.<pid>.tmp): a FIFO, or a link to another file of the user's. .counts is written all the same
// through a temporary of its own; the link's target is untouched, and nothing is said.
TEST_F(Probe, WhatLiesAtTheOldTemporaryNameOfCountsIsNeitherInTheWayNorFollowed) {
  // Once with a FIFO and once with a link at the old temporary name.
  for (const char* kind : {"fifo", "link"}) {
    SCOPED_TRACE(kind);
    // The file a link could lead to; its content must survive.
    std::ofstream(File(".victim")) << "the user's own file\n";
    std::filesystem::remove(File(".counts"));
    const zq6test::ChildRun run = Drive({std::string("countstmp:") + kind, "calls:3:2", "cycles:2"});
    EXPECT_THAT(run.output, Not(HasSubstr("cannot write"))) << run.output;
    EXPECT_THAT(run.output, Not(HasSubstr("FILE refused"))) << run.output;
    EXPECT_EQ(zq6test::ReadWhole(File(".victim")), "the user's own file\n");
    // .counts ends up a regular file, not the link.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(File(".counts"))));
    const std::string counts = zq6test::ReadWhole(File(".counts"));
    // Function 3 was called twice.
    EXPECT_THAT(counts, HasSubstr(" 2\nframes 0\n")) << counts;
    EXPECT_THAT(counts, EndsWith("\n"));
  }
}

TEST_F(Probe, AnotherProcessesTemporaryCountsFileIsLeftAlone) {
  // Two processes given one prefix (a game and whoever started it) each replace .counts through a
  // temporary file of their own.
  const std::filesystem::path other = File(".counts.tmp");
  // A file at p.counts.tmp that this run must not touch.
  std::ofstream(other) << "another process's counts\n";
  Drive({"calls:3:2", "cycles:2"});
  EXPECT_EQ(zq6test::ReadWhole(other), "another process's counts\n");
  EXPECT_THAT(zq6test::ReadWhole(File(".counts")), HasSubstr("frames 0\n"));
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    const std::string name = entry.path().filename();
    // Only the test's own p.counts.tmp may carry .tmp in its name.
    EXPECT_TRUE(name == "p.counts.tmp" || name.find(".tmp") == std::string::npos) << name << " was left behind";
  }
}

TEST_F(Probe, AWrapperEntersAndLeavesWithItsIndexAndTheOriginalsResult) {
  // The override slots of the first and the last row, each called with six argument words.
  const std::string first = "wrapper:" + std::to_string(zq6lists::kOvr_sub_823B0010) + ":1:2:3:4:5:6";
  const std::string last = "wrapper:" + std::to_string(zq6lists::kOvr_sub_82539D48) + ":0x10:0x20:0x30:0x40:0x50:0x60";
  const zq6test::ChildRun run = Drive({first, last, "cycles:2"});
  // The driver prints r3 after each wrapper and a running call count: 7 and then 0x70 here.
  EXPECT_THAT(run.output, HasSubstr("wrapper r3 00000007 calls 1\n"));
  EXPECT_THAT(run.output, HasSubstr("wrapper r3 00000070 calls 2\n"));
  const std::vector<Event> events = Events();
  ASSERT_EQ(events.size(), 4u);
  // The first row's events carry index 0, the last row's 911.
  EXPECT_EQ(events[0].fn, 0);
  EXPECT_EQ(events[0].kind, kEnter);
  EXPECT_THAT(events[0].args, ElementsAre(1, 2, 3, 4, 5, 6));
  EXPECT_EQ(events[1].fn, 0);
  EXPECT_EQ(events[1].kind, kLeave);
  EXPECT_EQ(events[1].value, 7u);
  EXPECT_THAT(events[1].args, ElementsAre(1, 2, 3, 4, 5, 6));
  EXPECT_EQ(events[2].fn, 911);
  EXPECT_THAT(events[2].args, ElementsAre(0x10, 0x20, 0x30, 0x40, 0x50, 0x60));
  EXPECT_EQ(events[3].fn, 911);
  EXPECT_EQ(events[3].value, 0x70u);
  // .counts gives one call to each of the two rows.
  EXPECT_THAT(zq6test::ReadWhole(File(".counts")), HasSubstr("0 823B0010 1\n911 82539D48 1\n"));
}

}  // namespace
