// Whole runs of zq6 on the demo game: its guest memory calls go through the host's memory hooks to the
// SDK's exports, whose heaps the native heap authority places; and the GPU's registers answer when the
// runtime has a graphics system.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "os/process.h"
#include "own_display.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class DemoMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("zq6-demomem-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder_);
    ASSERT_TRUE(display_.Start());
  }
  void TearDown() override {
    display_.Stop();
    std::filesystem::remove_all(folder_);
  }

  // Runs zq6 on the demo game to its end; its exit status goes to *status, its output is returned.
  std::string Run(std::vector<std::pair<std::string, std::string>> env, std::vector<std::string> args, int* status) {
    zq6os::SpawnOptions options;
    options.argv = {ZQ6_PATH, std::string("--game_data_root=") + DEMO_GAME_DIR};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    env.emplace_back("HOME", folder_.string());
    env.emplace_back("XDG_DATA_HOME", (folder_ / "data").string());  // no shader pack: the GPU falls back
    env.emplace_back("SDL_AUDIODRIVER", "dummy");
    env.emplace_back("DISPLAY", display_.name());
    options.env = std::move(env);
    zq6os::Process process;
    std::string error, output;
    if (!process.Start(options, &error)) {
      ADD_FAILURE() << "cannot start zq6: " << error;
      return output;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    std::array<char, 4096> buffer;
    for (int32_t n; (n = process.ReadOutput(buffer.data(), buffer.size(), 100)) >= 0;) {
      output.append(buffer.data(), size_t(n));
      if (std::chrono::steady_clock::now() > deadline) {
        process.Terminate();
        ADD_FAILURE() << "zq6 did not end:\n" << output;
        break;
      }
    }
    while (!process.Poll(status)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return output;
  }

  std::filesystem::path folder_;
  OwnDisplay display_;
};

void ExpectDemoPassed(const std::string& output) {
  EXPECT_THAT(output, HasSubstr("demo: done"));
  EXPECT_THAT(output, Not(HasSubstr("demo check failed")));
}

bool InRange(uint32_t address, uint32_t low, uint64_t high) { return address >= low && address < high; }

TEST_F(DemoMemory, TheDemoAllocatesAndFreesThroughTheNativeHeaps) {
  const std::filesystem::path trace = folder_ / "memory.txt";
  int status = -1;
  // Held past ten seconds, so that the heap statistics report once while the game still runs.
  const std::string output =
      Run({{"ZQ6_DEMO_RUN_SECONDS", "12"}, {"ZQ6_MEM_TRACE", trace.string()}}, {}, &status);
  EXPECT_EQ(status, 0) << output;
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
               words[6] != 0) {
      EXPECT_TRUE(InRange(words[6], 0xA0000000, 0x100000000ull)) << line;
      ++physical_blocks;
    } else if (std::sscanf(line.c_str(), "FV %x %x %x -> %x %x status %x", &words[0], &words[1], &words[2],
                           &words[3], &words[4], &words[5]) == 6 &&
               words[5] == 0) {
      ++releases;
    }
  }
  EXPECT_EQ(virtual_blocks, 3);
  EXPECT_EQ(physical_blocks, 2);
  EXPECT_EQ(releases, 3);

  // The native heap authority placed and released them.
  const size_t at = output.find("HEAPS T+10s native allocations ");
  ASSERT_NE(at, std::string::npos) << output;
  unsigned long long allocations = 0, fixed = 0, released = 0, refused = 0;
  size_t live_physical = 99;
  ASSERT_EQ(std::sscanf(output.c_str() + at,
                        "HEAPS T+10s native allocations %llu (fixed %llu), releases %llu, refused %llu | live blocks: "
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

TEST_F(DemoMemory, WithAGraphicsSystemTheGpuRegistersAnswer) {
  const std::filesystem::path trace = folder_ / "boundary.bin";
  int status = -1;
  const std::string output = Run({{"ZQ6_BOUNDARY_TRACE", trace.string()}}, {"--gpu_plugin=test-null-presenter"}, &status);
  EXPECT_EQ(status, 0) << output;
  ExpectDemoPassed(output);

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
}

}  // namespace
