// Whole runs of zq6 on the demo game under an address-space limit (ulimit -v): whatever the limit takes
// away (the guest memory's reservation, a thread's stack), zq6 ends by its own exit with a line that names
// the cause, or runs to its end; never by a signal (an uncaught exception's abort). Where the renderer's
// driver crashes under the limit, the crash is told in a "FATAL: " line.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "support/zq6_run.h"

namespace game_test {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

struct Limit {
  const char* name;
  double gib;
};
void PrintTo(const Limit& l, std::ostream* os) { *os << l.name; }

// A run that was not ended by a signal: it reached its end with status 0, or ended by zq6's own exit
// with a line naming what the limit refused.
void ExpectTheEndOrALineNamingWhatWasRefused(const zq6test::ChildRun& run) {
  const std::string& output = run.output;
  if (output.find("Execution complete") != std::string::npos) {
    EXPECT_EQ(run.status, 0) << output;
    return;
  }
  EXPECT_NE(run.status, 0) << output;
  const bool named = output.find("Cannot allocate memory") != std::string::npos ||
                     output.find("Resource temporarily unavailable") != std::string::npos;
  EXPECT_TRUE(named) << "no line names what the limit refused:\n" << output;
}

class DemoUnderAddressSpaceLimit : public Zq6Run, public ::testing::WithParamInterface<Limit> {};

TEST_P(DemoUnderAddressSpaceLimit, EndsByItsOwnExitNamingTheCause) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer reserves its shadow memory at the start, which no address-space limit allows";
#endif
  address_space_kib_ = uint64_t(GetParam().gib * 1024 * 1024);
  // Where the game's own threads cannot be made, the demo's checks wait out their bounds (seconds each).
  deadline_ = std::chrono::seconds(240);
  const zq6test::ChildRun run = RunZq6({{"ZQ6_DEMO_SCENE", "bare"}, {"ZQ6_DEMO_FRAMES", "5"}}, {DemoRoot()});
  const std::string& output = run.output;
  ASSERT_GE(run.status, 0) << "ended by signal " << -run.status << ":\n" << output;
  EXPECT_THAT(output, Not(HasSubstr("terminate called")));
  ExpectTheEndOrALineNamingWhatWasRefused(run);
}

INSTANTIATE_TEST_SUITE_P(, DemoUnderAddressSpaceLimit,
                         ::testing::Values(Limit{"OneGiB", 1}, Limit{"ThreeGiB", 3}, Limit{"FourPointSevenGiB", 4.7},
                                           Limit{"FourPointNineGiB", 4.9}, Limit{"FiveGiB", 5.0},
                                           Limit{"FivePointOneGiB", 5.1}, Limit{"FivePointTwoGiB", 5.2},
                                           Limit{"FivePointFiveGiB", 5.5}),
                         [](const ::testing::TestParamInfo<Limit>& info) { return std::string(info.param.name); });

// The gpu scene under limits just above what the bare game needs: the renderer and the software Vulkan
// driver take the address space, and what then fails (an allocation of zq6's, or one inside the driver,
// which crashes there) still ends with a line: the run reaches its end, zq6 ends by its own exit naming
// the cause, or a "FATAL: " line names what ended it before the signal does.
class GpuSceneUnderAddressSpaceLimit : public Zq6Run, public ::testing::WithParamInterface<Limit> {};

std::string FatalLineFor(int signal_number) {
  switch (signal_number) {
    case SIGSEGV: return "FATAL: signal SIGSEGV";
    case SIGBUS: return "FATAL: signal SIGBUS";
    case SIGILL: return "FATAL: signal SIGILL";
    case SIGFPE: return "FATAL: signal SIGFPE";
    case SIGABRT: return "FATAL: ";  // the signal's own line, or an uncaught exception's before it
    default: return "FATAL: (no report for signal " + std::to_string(signal_number) + ")";
  }
}

TEST_P(GpuSceneUnderAddressSpaceLimit, EndsWithALine) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer reserves its shadow memory at the start, which no address-space limit allows";
#endif
  address_space_kib_ = uint64_t(GetParam().gib * 1024 * 1024);
  deadline_ = std::chrono::seconds(240);
  const zq6test::ChildRun run =
      RunZq6({{"ZQ6_DEMO_SCENE", "gpu"}, {"ZQ6_DEMO_FRAMES", "60"}}, {DemoRoot(), PackArg()});
  const std::string& output = run.output;
  EXPECT_THAT(output, Not(HasSubstr("terminate called")));
  if (run.status < 0) {
    // A line before the end says what ended it.
    EXPECT_THAT(output, ContainsRegex("(^|\n)" + FatalLineFor(-run.status)))
        << "ended by signal " << -run.status << " without a line:\n" << output;
    size_t fatal_lines = output.rfind("FATAL: ", 0) == 0 ? 1 : 0;
    for (size_t at = 0; (at = output.find("\nFATAL: ", at)) != std::string::npos; ++at) ++fatal_lines;
    EXPECT_EQ(fatal_lines, 1u) << output;
  } else {
    ExpectTheEndOrALineNamingWhatWasRefused(run);
  }
}

INSTANTIATE_TEST_SUITE_P(, GpuSceneUnderAddressSpaceLimit,
                         ::testing::Values(Limit{"FiveGiB", 5.0}, Limit{"FivePointZeroFiveGiB", 5.05},
                                           Limit{"FivePointOneGiB", 5.1}, Limit{"FivePointEightGiB", 5.8},
                                           Limit{"SixGiB", 6.0}, Limit{"SixPointTwoGiB", 6.2}),
                         [](const ::testing::TestParamInfo<Limit>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace game_test
