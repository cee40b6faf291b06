// Cost of a series of dump files (a frame dumped at every frame, a texture at each upload): a replace that
// syncs each file to the disk against one that leaves the writing out to the system, beside the physical
// floor of the same bytes (a plain open, write and close of a new file) in the same run.
//
// Run on the disk the dumps go to (the folder ZQ6_BENCH_DIR names, else the system's temporary folder):
//   bench_dump_files --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
//                    --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "os/zq6os.h"

namespace {

namespace fs = std::filesystem;

// A folder of the run's own, removed at the end of the process.
const fs::path& Folder() {
  static const struct Made {
    fs::path path;
    Made() {
      const char* given = std::getenv("ZQ6_BENCH_DIR");
      path = fs::path(given && *given ? given : fs::temp_directory_path().string()) /
             ("zq6-bench-dumps-" + std::to_string(getpid()));
      fs::create_directories(path);
    }
    ~Made() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } made;
  return made.path;
}

// The bytes of one dump: a 1280x720 frame as PPM (2.7 MB), or a 128x128 texture of 4 bytes a texel.
std::string DumpBytes(int64_t size) {
  std::string bytes(size_t(size), '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 131 + (i >> 12));
  return bytes;
}

// The series cycles through 32 names, as a dump prefix's frame numbers would, without filling the disk.
std::string NameOf(uint64_t n) { return (Folder() / ("dump_" + std::to_string(n % 32) + ".ppm")).string(); }

void Replace(benchmark::State& state, zq6os::Durability durability) {
  const std::string bytes = DumpBytes(state.range(0));
  uint64_t n = 0;
  for (auto _ : state) {
    if (!zq6os::ReplaceFile(NameOf(n++), bytes, nullptr, {durability})) state.SkipWithError("the replace failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_DumpSynced(benchmark::State& state) { Replace(state, zq6os::Durability::kDurable); }
void BM_DumpCached(benchmark::State& state) { Replace(state, zq6os::Durability::kCached); }

// The floor: the same bytes into a new file by plain system calls, nothing checked or renamed.
void BM_PlainWrite(benchmark::State& state) {
  const std::string bytes = DumpBytes(state.range(0));
  uint64_t n = 0;
  for (auto _ : state) {
    const int fd = open(NameOf(n++).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) state.SkipWithError("write");
    close(fd);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

constexpr int64_t kFrame = 1280 * 720 * 3 + 15, kTexture = 128 * 128 * 4;

BENCHMARK(BM_PlainWrite)->Arg(kFrame)->Arg(kTexture)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DumpCached)->Arg(kFrame)->Arg(kTexture)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DumpSynced)->Arg(kFrame)->Arg(kTexture)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
