// Whole runs of the game with a FIFO where one of zq6's files should be: the open of a FIFO waits for a
// writer for ever, so each of these once hung the program. Each run now ends along its orderly path,
// names the FIFO in one line, and leaves it in place.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/text_search.h"
#include "support/zq6_run.h"

namespace game_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class HostileFilesRun : public Zq6Run {};

TEST_F(HostileFilesRun, AFifoInEachFilesPlaceIsNamedAndTheRunEndsNormally) {
  struct Row {
    const char* place;
    // Makes the row's folders and returns the FIFO's path; fills the run's environment and arguments.
    std::function<fs::path(Env& env, std::vector<std::string>& args)> set_up;
  };
  const Row rows[] = {
      {"--shader_cache folder: shaders.pak",
       [this](Env&, std::vector<std::string>& args) {
         fs::create_directories(home() / "pack");
         args.push_back("--shader_cache=" + (home() / "pack").string());
         return home() / "pack" / "shaders.pak";
       }},
      {"ZQ6_D3D_OBSERVE: the observer's pack",
       [this](Env& env, std::vector<std::string>& args) {
         fs::create_directories(home() / "observed");
         env.emplace_back("ZQ6_D3D_OBSERVE", (home() / "observed").string());
         args.push_back(PackArg());
         return home() / "observed" / "shaders.pak";
       }},
      {"ZQ6_D3D_PROBE: the call probe's events",
       [this](Env& env, std::vector<std::string>&) {
         env.emplace_back("ZQ6_D3D_PROBE", (home() / "probe").string());
         return home() / "probe.events";
       }},
      {"ZQ6_GUITAR_MAPS",
       [this](Env& env, std::vector<std::string>&) {
         env.emplace_back("ZQ6_GUITAR_MAPS", (home() / "guitar_maps.ini").string());
         return home() / "guitar_maps.ini";
       }},
      {"ZQ6_BOUNDARY_TRACE",
       [this](Env& env, std::vector<std::string>&) {
         env.emplace_back("ZQ6_BOUNDARY_TRACE", (home() / "trace.bin").string());
         return home() / "trace.bin";
       }},
      {"zq6.toml beside the program",
       [this](Env&, std::vector<std::string>&) { return UseACopyOfZq6() / "zq6.toml"; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.place);
    Env env{{"ZQ6_DEMO_FRAMES", "5"}};
    std::vector<std::string> args{DemoRoot()};
    const fs::path fifo = row.set_up(env, args);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << fifo;
    const zq6test::ChildRun run = RunZq6(env, args);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_THAT(run.output, HasSubstr("Execution complete"));
    // Named by the open ("FILE refused: <path> is ...") or by the reader in its own words (the shader pack's
    // "cannot open <path>: it is ...").
    EXPECT_GE(zq6test::Occurrences(run.output, fifo.string() + " is a FIFO, not a regular file\n") +
                  zq6test::Occurrences(run.output, "cannot open " + fifo.string() + ": it is a FIFO, not a regular file\n"),
              1u)
        << run.output;
    EXPECT_TRUE(fs::is_fifo(fifo));
    fs::remove(fifo);
    program_.clear();
  }
}

}  // namespace
}  // namespace game_test
