// Whole runs of zq6 on the demo game: its guest memory calls go through the host's memory hooks to the
// SDK's exports, whose heaps the native heap authority places; and the GPU's registers answer when the
// runtime has a graphics system.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "rt/boundary_trace.h"
#include "support/read_file.h"
#include "support/zq6_run.h"

namespace game_test {
namespace {

using ::testing::HasSubstr;

using zq6test::ReadWhole;

using DemoMemory = Zq6Run;

bool InRange(uint32_t address, uint32_t low, uint64_t high) { return address >= low && address < high; }

// Where the first whole heap statistics line after the demo's end starts, or npos.
size_t HeapsReportAfterDone(const std::string& output) {
  const size_t done = output.find("demo: done");
  if (done == std::string::npos) return std::string::npos;
  const size_t at = output.find("HEAPS T+", done);
  return at != std::string::npos && output.find('\n', at) != std::string::npos ? at : std::string::npos;
}

// The size of the memory scenario's blocks: other scenarios allocate physical memory of other sizes.
constexpr uint32_t kMemoryScenarioBlock = 0x3000;

TEST_F(DemoMemory, TheDemoAllocatesAndFreesThroughTheNativeHeaps) {
  const std::filesystem::path trace = home() / "memory.txt";
  // Held after its checks for longer than the heap statistics' ten-second period, so that they report
  // once after the demo freed its blocks while the game still runs (the hold ends once that report's line
  // is out). On a slow machine the reports before it come while the demo is still allocating.
  const zq6test::ChildRun run =
      RunZq6({{"ZQ6_DEMO_RUN_SECONDS", "60"}, {"ZQ6_MEM_TRACE", trace.string()}}, {DemoRoot()},
             EndTheRunWhen([](const std::string& output) { return HeapsReportAfterDone(output) != std::string::npos; }));
  const std::string& output = run.output;
  EXPECT_EQ(run.status, 0) << output;
  ExpectDemoPassed(output);
  EXPECT_THAT(output, HasSubstr("HEAPS native: "));

  // Each call went through the host's memory hooks; each block the SDK gave lies in its heap or window.
  std::istringstream lines(ReadWhole(trace));
  int virtual_blocks = 0, physical_blocks = 0, releases = 0;
  for (std::string line; std::getline(lines, line);) {
    uint32_t words[8] = {};
    if (std::sscanf(line.c_str(), "AV %x %x %x %x -> %x %x status %x", &words[0], &words[1], &words[2], &words[3],
                    &words[4], &words[5], &words[6]) == 7 &&
        words[6] == 0) {
      EXPECT_TRUE(InRange(words[4], 0x10000, 0x40000000) || InRange(words[4], 0x40000000, 0x7F000000)) << line;
      ++virtual_blocks;
    } else if (std::sscanf(line.c_str(), "AP %x %x %x %x %x %x -> %x", &words[0], &words[1], &words[2], &words[3],
                           &words[4], &words[5], &words[6]) == 7 &&
               words[6] != 0 && words[1] == kMemoryScenarioBlock) {
      EXPECT_TRUE(InRange(words[6], 0xA0000000, 0x100000000ull)) << line;
      ++physical_blocks;
    } else if (std::sscanf(line.c_str(), "FV %x %x %x -> %x %x status %x", &words[0], &words[1], &words[2],
                           &words[3], &words[4], &words[5]) == 6 &&
               words[5] == 0) {
      ++releases;
    }
  }
  // The content scenario's block, freed; three blocks of the memory scenario, freed again; the sync,
  // thread and object scenarios', kept for their threads; and the file scenario's, freed.
  EXPECT_EQ(virtual_blocks, 8);
  EXPECT_EQ(physical_blocks, 2);
  EXPECT_EQ(releases, 5);

  // The native heap authority placed and released them.
  const size_t at = HeapsReportAfterDone(output);
  ASSERT_NE(at, std::string::npos) << output;
  unsigned long long allocations = 0, fixed = 0, released = 0, refused = 0;
  size_t live_physical = 99;
  ASSERT_EQ(std::sscanf(output.c_str() + at,
                        "HEAPS T+%*ds native allocations %llu (fixed %llu), releases %llu, refused %llu | live blocks: "
                        "4K %*u, 64K %*u, xex %*u+%*u, physical %zu",
                        &allocations, &fixed, &released, &refused, &live_physical),
            5)
      << output.substr(at, 200);
  EXPECT_GE(allocations, 5u + 2u) << "the demo's five blocks besides the main thread's stack and PCR";
  EXPECT_GE(released, 5u);
  EXPECT_EQ(refused, 0u);
  EXPECT_EQ(live_physical, 0u) << "the demo freed its physical blocks";
}

struct Event {
  uint64_t time;
  uint32_t sequence, thread;
  uint16_t id, kind;
  uint32_t args[6];
  uint32_t result;
};
static_assert(sizeof(Event) == 48);

// A user's file-size limit (`ulimit -f 128`) far below the guest memory file's 4.5 GB: the native arena
// cannot size its file and says so, the runtime makes its own guest memory and the game runs to its end.
// Other writes past the limit fail with their own lines (the first-start build's executable image), and a
// program zq6 starts meets the limit as any program does: ended by SIGXFSZ (the stand-in pipeline below
// writes past it).
TEST_F(DemoMemory, AFileSizeLimitFailsTheWritesPastItButEndsNoRun) {
  namespace fs = std::filesystem;
  const fs::path tools = home() / "native" / "tools";
  const fs::path translator = home() / "native" / "third_party/build/xenosrecomp/XenosRecomp/XenosRecomp";
  fs::create_directories(tools);
  fs::create_directories(translator.parent_path());
  std::ofstream(tools / "shader_pipeline.py") << "";
  std::ofstream(translator) << "";
  const fs::path python = home() / "python3";
  std::ofstream(python) << "#!/bin/sh\nexec head -c 1048576 /dev/zero > '" << (home() / "past-the-limit").string()
                        << "'\n";
  const fs::path limited = home() / "limited.sh";
  std::ofstream(limited) << "#!/bin/bash\nulimit -f 128 || exit 99\nexec '" << ZQ6_PATH << "' \"$@\"\n";
  for (const fs::path& program : {python, limited}) fs::permissions(program, fs::perms::owner_all);
  program_ = limited;

  const std::string pipeline_failed = "SHADERS: the shader pipeline failed (";
  const zq6test::ChildRun run = RunZq6(
      {{"ZQ6_DEMO_SCENE", "bare"},
       {"ZQ6_DEMO_RUN_SECONDS", "60"},
       {"ZQ6_SHADER_AUTOBUILD", "1"},
       {"ZQ6_SHADER_CACHE", (home() / "pack").string()},
       {"ZQ6_NATIVE_TOOLS", tools.string()},
       {"ZQ6_PYTHON", python.string()}},
      {DemoRoot()}, EndTheRunWhen([&](const std::string& output) {
        return output.find("demo: done") != std::string::npos && output.find(pipeline_failed) != std::string::npos;
      }));
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("ARENA native reservation failed (creating the guest memory file: File too "
                                    "large): the runtime makes its own\n"));
  ExpectDemoPassed(run.output);
  EXPECT_THAT(run.output, HasSubstr("Execution complete"));
  EXPECT_THAT(run.output, HasSubstr("SHADERS: no executable image: the three shaders of the intro video are left "
                                    "out: cannot write " +
                                    (home() / "data" / "zq6" / "shader_build" / "default.pe").string() +
                                    ": File too large\n"));
  EXPECT_THAT(run.output, HasSubstr(pipeline_failed + "killed by signal 25 SIGXFSZ)"));
}

TEST_F(DemoMemory, WithAGraphicsSystemTheGpuRegistersAnswer) {
  const std::filesystem::path trace = home() / "boundary.bin";
  const zq6test::ChildRun run =
      RunZq6({{"ZQ6_BOUNDARY_TRACE", trace.string()}}, {DemoRoot(), "--gpu_plugin=test-null-presenter"});
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectDemoPassed(run.output);

  const std::string bytes = ReadWhole(trace);
  ASSERT_EQ(bytes.size() % sizeof(Event), 0u);
  std::vector<Event> events(bytes.size() / sizeof(Event));
  std::memcpy(events.data(), bytes.data(), bytes.size());
  int answered = 0;
  for (const Event& e : events) {
    const bool mmio = e.kind == 2 && (e.id == 179 || e.id == 180);  // pseudo events of the MMIO load and store
    if (mmio && e.args[0] == 0x7FC80010) {
      EXPECT_EQ(e.result, 1u) << "event " << e.id;
      ++answered;
    }
  }
  EXPECT_EQ(answered, 2) << "one store and one load of a GPU register";

  // The five memory exports are hooked by the host: each call the demo makes is recorded as a host event
  // with the export's own id.
  for (const char* name : {"NtAllocateVirtualMemory", "NtFreeVirtualMemory", "MmAllocatePhysicalMemoryEx",
                           "MmFreePhysicalMemory", "MmQueryAllocationSize"}) {
    const uint16_t id = zq6rt::trace::IdOf(name);
    int host = 0, other = 0;
    for (const Event& e : events) {
      if (e.id == id) ++(e.kind == zq6rt::trace::kKindHost ? host : other);
    }
    EXPECT_GT(host, 0) << name;
    EXPECT_EQ(other, 0) << name;
  }
}

}  // namespace
}  // namespace game_test
