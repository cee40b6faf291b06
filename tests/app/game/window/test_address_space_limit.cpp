// Whole runs of zq6 on the demo game under an address-space limit (ulimit -v): whatever the limit takes
// away (the guest memory's reservation, a thread's stack), zq6 ends by its own exit with a line that names
// the cause, or runs to its end; never by a signal (an uncaught exception's abort).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "support/zq6_run.h"

namespace game_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Limit {
  const char* name;
  double gib;
};
void PrintTo(const Limit& l, std::ostream* os) { *os << l.name; }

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
  if (output.find("Execution complete") != std::string::npos) {
    EXPECT_EQ(run.status, 0) << output;
  } else {
    EXPECT_NE(run.status, 0) << output;
    const bool named = output.find("Cannot allocate memory") != std::string::npos ||
                       output.find("Resource temporarily unavailable") != std::string::npos;
    EXPECT_TRUE(named) << "no line names what the limit refused:\n" << output;
  }
}

INSTANTIATE_TEST_SUITE_P(, DemoUnderAddressSpaceLimit,
                         ::testing::Values(Limit{"OneGiB", 1}, Limit{"ThreeGiB", 3}, Limit{"FourPointSevenGiB", 4.7},
                                           Limit{"FourPointNineGiB", 4.9}, Limit{"FiveGiB", 5.0},
                                           Limit{"FivePointOneGiB", 5.1}, Limit{"FivePointTwoGiB", 5.2},
                                           Limit{"FivePointFiveGiB", 5.5}),
                         [](const ::testing::TestParamInfo<Limit>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace game_test
