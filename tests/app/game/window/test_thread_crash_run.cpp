// Whole runs of zq6 on the demo's gpu scene where one of zq6's own threads crashes with its stack gone:
// the demo sets the stack pointer of the game's main thread, or of the vertical-blank thread that runs its
// callback, to a page where nothing is mapped (ZQ6_DEMO_BREAK_STACK). The player still reads exactly one
// "FATAL: " line naming the fault, and the signal ends zq6.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/zq6_run.h"

namespace game_test {
namespace {

using ::testing::ContainsRegex;

class ThreadCrashRun : public Zq6Run {};

TEST_F(ThreadCrashRun, ABrokenStackOnZq6sThreadsEndsWithOneFatalLine) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's runtime keeps its own report of a fatal signal";
#endif
  const struct {
    const char* asked;
    const char* thread;
  } cases[] = {{"main", "zq6-main"}, {"vblank", "zq6-vblank"}};
  for (const auto& c : cases) {
    const zq6test::ChildRun run =
        RunZq6({{"ZQ6_DEMO_SCENE", "gpu"}, {"ZQ6_DEMO_FRAMES", "600"}, {"ZQ6_DEMO_BREAK_STACK", c.asked}},
               {DemoRoot(), PackArg()});
    const std::string& output = run.output;
    EXPECT_EQ(run.status, -SIGSEGV) << c.thread << ":\n" << output;
    // The push onto the page below 0x10000 is what faults, in the demo game's library (other threads'
    // lines may come between).
    EXPECT_THAT(output, ContainsRegex(std::string("\ndemo: breaking the stack of thread ") + c.thread +
                                      "\n(.*\n)?FATAL: signal SIGSEGV \\(invalid memory access\\) in [^\n]*libzq6game\\.so at "
                                      "\\+0x[0-9a-f]+, address 0xfff8\n"))
        << c.thread << ":\n" << output;
    EXPECT_EQ(zq6test::Occurrences(output, "FATAL: "), 1u) << c.thread << ":\n" << output;
  }
}

}  // namespace
}  // namespace game_test
