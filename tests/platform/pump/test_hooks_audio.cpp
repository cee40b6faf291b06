// The native audio pump: registration results and fall-backs, pacing by the sink, the adaptive queue,
// unregistration and the lifetime of a client whose thread does not stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <rex/testing/import_calls.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "os/guest_bytes.h"
#include "platform/hooks_audio.h"
#include "pump_doubles.h"
#include "rt/boundary.h"
#include "rt/host_services.h"
#include "support/child_run.h"
#include "support/read_file.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

using namespace pumptest;
using zq6k::mem::LoadBE;
using zq6k::mem::StoreBE;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kCallback = 0x82001000;
constexpr uint32_t kContextWord = 0xC0FFEE01;
constexpr uint32_t kDescriptor = 0x1000, kHandleAt = 0x1010, kValueAt = 0x1020, kFrame = 0x2000;
constexpr uint32_t kHandle = 0x41550000;

class FakeHost final : public zq6rt::InertServices {
 public:
  zq6rt::Settings GetSettings() override {
    zq6rt::Settings s;
    s.audio_pump = "native";
    s.audio_maxqframes = queue.load();
    s.audio_adaptive = adaptive.load();
    return s;
  }

  std::atomic<int32_t> queue{2};
  std::atomic<bool> adaptive{false};
};

FakeHost g_host;

// What the game's callback saw and does.
std::atomic<uint64_t> g_calls{0};
std::atomic<int> g_bad_calls{0};
std::atomic<uint32_t> g_stall_every{0};  // sleep g_stall_ms every n-th call (0: never)
std::atomic<uint32_t> g_stall_ms{0};
std::atomic<bool> g_block{false};  // the callback does not return while set
std::atomic<bool> g_blocked{false};  // a callback is held by g_block
std::atomic<uint32_t> g_submit_result{0};

void GameCallback(PPCContext& ctx, uint8_t* base) {
  const uint64_t n = g_calls.fetch_add(1) + 1;
  if (ctx.r1.u64 != 0x80000 - 176 || ctx.lr != 0xBCBCBCBC || LoadBE<uint32_t>(base + ctx.r3.u32) != kContextWord) {
    g_bad_calls.fetch_add(1);
  }
  while (g_block.load()) {
    g_blocked = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  g_blocked = false;
  if (const uint32_t every = g_stall_every.load(); every && n % every == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(g_stall_ms.load()));
  }
  PPCContext call = ctx;
  call.r3.u64 = kHandle;
  call.r4.u64 = kFrame;
  __wrap___imp__XAudioSubmitRenderDriverFrame(call, base);
  g_submit_result.store(call.r3.u32);
}

uint64_t SdkCalls(uint32_t slot) { return rex::testing::ImportCalls(slot).count; }

class AudioPump : public ::testing::Test {
 protected:
  void SetUp() override {
    zq6rt::SetHostServices(&g_host);
    env_.Set("SDL_AUDIODRIVER", "nonexistent");  // no device: the sink's software clock consumes
    env_.Set("ZQ6_AUDIO_PUMP", std::nullopt);
    env_.Set("ZQ6_TEST_AUDIO_LATE", std::nullopt);
    g_function_address = kCallback;
    g_function = &GameCallback;
    g_fail_thread_start = false;
    g_scratch_left = 1 << 20;
    g_host.queue = 2;
    g_host.adaptive = false;
    g_stall_every = 0;
    g_block = false;
    StoreBE<uint32_t>(Base() + kDescriptor, kCallback);
    StoreBE<uint32_t>(Base() + kDescriptor + 4, kContextWord);
  }

  void TearDown() override {
    g_block = false;
    Unregister(kHandle);
    JoinGuestThreads();
    zq6rt::SetHostServices(nullptr);
  }

  static uint8_t* Base() { return GuestBase(); }

  static uint32_t Register(uint32_t descriptor = kDescriptor) {
    PPCContext ctx{};
    ctx.r3.u64 = descriptor;
    ctx.r4.u64 = kHandleAt;
    __wrap___imp__XAudioRegisterRenderDriverClient(ctx, Base());
    return ctx.r3.u32;
  }

  static uint32_t Unregister(uint32_t handle) {
    PPCContext ctx{};
    ctx.r3.u64 = handle;
    __wrap___imp__XAudioUnregisterRenderDriverClient(ctx, Base());
    return ctx.r3.u32;
  }

  static uint32_t Submit(uint32_t handle, uint32_t frame) {
    PPCContext ctx{};
    ctx.r3.u64 = handle;
    ctx.r4.u64 = frame;
    __wrap___imp__XAudioSubmitRenderDriverFrame(ctx, Base());
    return ctx.r3.u32;
  }

  // The number after `label` in the stats line ("123 frames submitted" for "frames submitted").
  static uint64_t Stat(const std::string& label, const std::string& line = zq6rt::hooks::AudioStatsLine()) {
    std::smatch m;
    if (!std::regex_search(line, m, std::regex("(\\d+) " + label))) return UINT64_MAX;
    return std::stoull(m[1]);
  }

  zq6test::ScopedEnv env_;
};

// The pump switch is decided by the first audio call of the process, which another test of this binary
// may already have made: the check runs in a fresh process of this binary, where it comes first.
constexpr const char* kFirstCallVariable = "ZQ6_TEST_AUDIO_FIRST_CALL";

TEST_F(AudioPump, FirstCallRow) {
  if (!std::getenv(kFirstCallVariable)) GTEST_SKIP() << "runs as a child of AudioPump.CallsBeforeAnyRegistrationGoToTheRuntime";
  ASSERT_TRUE(zq6rt::hooks::AudioStatsLine().empty()) << "a native registration before the first call";
  const uint64_t submits = SdkCalls(zq6lists::kImp_XAudioSubmitRenderDriverFrame);
  const uint64_t volumes = SdkCalls(zq6lists::kImp_XAudioGetVoiceCategoryVolume);
  testing::internal::CaptureStderr();
  Submit(kHandle, kFrame);  // the first call decides the pump switch
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "AUDIO pump native: the game's render-driver callback runs on a native thread and feeds the SDL3 sink "
            "directly\n");
  PPCContext ctx{};
  ctx.r4.u64 = kValueAt;
  __wrap___imp__XAudioGetVoiceCategoryVolume(ctx, Base());
  EXPECT_EQ(SdkCalls(zq6lists::kImp_XAudioSubmitRenderDriverFrame), submits + 1);
  EXPECT_EQ(SdkCalls(zq6lists::kImp_XAudioGetVoiceCategoryVolume), volumes + 1);
}

TEST_F(AudioPump, CallsBeforeAnyRegistrationGoToTheRuntime) {
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  zq6os::SpawnOptions options;
  options.argv = {self, "--gtest_filter=AudioPump.FirstCallRow"};
  options.env = {{kFirstCallVariable, "1"}};
  const zq6test::ChildRun run = zq6test::RunChild(options, std::chrono::seconds(60));
  SCOPED_TRACE(run.output);
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.output.find("[       OK ] AudioPump.FirstCallRow"), std::string::npos);
}

TEST_F(AudioPump, BadDescriptorsAreRefusedAndStartNothing) {
  const int threads = g_threads_started;
  const uint64_t sdk = SdkCalls(zq6lists::kImp_XAudioRegisterRenderDriverClient);
  EXPECT_EQ(Register(0), 0x80070057u);
  StoreBE<uint32_t>(Base() + 0x1100, 0);
  EXPECT_EQ(Register(0x1100), 0x80070057u);
  EXPECT_EQ(g_threads_started, threads);
  EXPECT_EQ(SdkCalls(zq6lists::kImp_XAudioRegisterRenderDriverClient), sdk);
}

TEST_F(AudioPump, NoScratchMemoryIsReportedToTheGame) {
  const int threads = g_threads_started;
  g_scratch_left = 0;
  EXPECT_EQ(Register(), 0xC0000017u);
  EXPECT_EQ(g_threads_started, threads);
}

TEST_F(AudioPump, ResolverMissAndThreadFailureLeaveTheRegistrationToTheRuntime) {
  const std::string before = zq6rt::hooks::AudioStatsLine();
  struct Case {
    const char* what;
    bool resolves, thread_starts;
  };
  for (const Case& k : {Case{"resolver miss", false, true}, Case{"thread start failure", true, false}}) {
    g_function_address = k.resolves ? kCallback : 0;
    g_fail_thread_start = !k.thread_starts;
    const uint64_t sdk = SdkCalls(zq6lists::kImp_XAudioRegisterRenderDriverClient);
    Register();
    EXPECT_EQ(SdkCalls(zq6lists::kImp_XAudioRegisterRenderDriverClient), sdk + 1) << k.what;
    EXPECT_EQ(zq6rt::hooks::AudioStatsLine(), before) << k.what;  // the previous client (or none) is current
  }
}

TEST_F(AudioPump, TheSoftwareClockPacesTheCallbackAndFramesReachTheSink) {
  testing::internal::CaptureStderr();
  ASSERT_EQ(Register(), 0u);
  EXPECT_EQ(LoadBE<uint32_t>(Base() + kHandleAt), kHandle);
  const uint64_t calls0 = g_calls;
  const auto start = Clock::now();
  // A rate over 150 callbacks (0.8 s on schedule). The clock keeps its schedule: a loaded machine can only
  // make the callbacks late, never early, so only the upper bound is a property of the clock.
  ASSERT_TRUE(zq6test::WaitFor([&] { return g_calls - calls0 >= 150; }, std::chrono::seconds(60)));
  const double rate = double(g_calls - calls0) / std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_LT(rate, 187.5 * 1.1);
  EXPECT_EQ(g_bad_calls, 0);
  EXPECT_EQ(g_submit_result, 0u);
  // One callback per consumed frame, plus the two queued ahead (and the one running now).
  const std::string stats = zq6rt::hooks::AudioStatsLine();
  EXPECT_LE(Stat("callbacks", stats), Stat("played", stats) + 3) << stats;
  EXPECT_GT(Stat("frames submitted"), 50u);
  EXPECT_EQ(Stat("dropped"), 0u);
  const std::string line = zq6rt::hooks::AudioStatsLine();
  EXPECT_NE(line.find("audio: 6 ch, "), std::string::npos) << line;
  EXPECT_NE(line.find("(max 2)"), std::string::npos) << line;  // never deeper than the queue

  // Both volume answers, and a frame that would cross the top of the guest space: dropped, still 0.
  PPCContext ctx{};
  ctx.r3.u64 = kHandle;
  ctx.r4.u64 = kValueAt;
  StoreBE<uint32_t>(Base() + kValueAt, 0xFFFFFFFF);
  __wrap___imp__XAudioGetVoiceCategoryVolumeChangeMask(ctx, Base());
  EXPECT_EQ(ctx.r3.u32, 0u);
  EXPECT_EQ(LoadBE<uint32_t>(Base() + kValueAt), 0u);
  ctx.r3.u64 = 7;  // any category
  ctx.r4.u64 = kValueAt;
  __wrap___imp__XAudioGetVoiceCategoryVolume(ctx, Base());
  EXPECT_EQ(ctx.r3.u32, 0u);
  EXPECT_EQ(LoadBE<uint32_t>(Base() + kValueAt), std::bit_cast<uint32_t>(1.0f));
  const uint64_t dropped = Stat("dropped");
  EXPECT_EQ(Submit(kHandle, 0xFFFFF000), 0u);
  EXPECT_EQ(Stat("dropped"), dropped + 1);

  // Another handle is not ours.
  const uint64_t sdk = SdkCalls(zq6lists::kImp_XAudioSubmitRenderDriverFrame);
  Submit(kHandle + 1, kFrame);
  EXPECT_EQ(SdkCalls(zq6lists::kImp_XAudioSubmitRenderDriverFrame), sdk + 1);
  EXPECT_EQ(Unregister(kHandle), 0u);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("AUDIO client registered natively: callback 82001000, 2 queued frames"), std::string::npos) << err;
  EXPECT_NE(err.find("AUDIO SDL audio failed to start: "), std::string::npos) << err;
  EXPECT_NE(err.find("AUDIO mixer thread: "), std::string::npos) << err;
}

TEST_F(AudioPump, QueueDepthIsClampedToTwoUpToSixtyFour) {
  struct Case {
    int32_t setting;
    const char* line;
  };
  for (const Case& k : {Case{1, ", 2 queued frames"}, Case{100, ", 64 queued frames"}, Case{-5, ", 64 queued frames"},
                        Case{6, ", 6 queued frames"}}) {
    g_host.queue = k.setting;
    testing::internal::CaptureStderr();
    ASSERT_EQ(Register(), 0u);
    EXPECT_EQ(Unregister(kHandle), 0u);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(k.line), std::string::npos) << k.setting << ": " << err;
  }
}

TEST_F(AudioPump, UnregisterThenRegisterMakesANewClientAndThread) {
  ASSERT_EQ(Register(), 0u);
  const int threads = g_threads_started;
  ASSERT_TRUE(zq6test::WaitFor([] { return g_calls >= 3; }, std::chrono::seconds(30)));
  EXPECT_EQ(Unregister(kHandle), 0u);
  const uint64_t calls = g_calls;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(g_calls, calls);  // stopped
  ASSERT_EQ(Register(), 0u);
  EXPECT_EQ(g_threads_started, threads + 1);
  // A fresh client's counts: at most the callbacks made since (one may be under way), never the old
  // client's three or more on top of them, however soon the new thread runs.
  const uint64_t callbacks = Stat("callbacks");
  EXPECT_LE(callbacks, g_calls - calls + 1);
}

// An unregistration whose thread does not stop in time goes on after 2 s; until that thread has ended,
// a new registration is the runtime's, so the old thread never feeds a new client's ring.
TEST_F(AudioPump, AClientWhoseThreadOutlivesItsUnregistrationKeepsTheHandle) {
  ASSERT_EQ(Register(), 0u);
  g_block = true;
  ASSERT_TRUE(zq6test::WaitFor([] { return bool(g_blocked); }, std::chrono::seconds(30)));
  const auto start = Clock::now();
  EXPECT_EQ(Unregister(kHandle), 0u);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1900));
  const uint64_t sdk = SdkCalls(zq6lists::kImp_XAudioRegisterRenderDriverClient);
  const int threads = g_threads_started;
  Register();
  EXPECT_EQ(SdkCalls(zq6lists::kImp_XAudioRegisterRenderDriverClient), sdk + 1);
  EXPECT_EQ(g_threads_started, threads);
  g_block = false;  // the old thread submits once more (into its own closed sink) and ends
  JoinGuestThreads();
  EXPECT_EQ(Register(), 0u);
  EXPECT_EQ(g_threads_started, threads + 1);
}

// Standard error into a file that the test reads while it fills (GoogleTest's capture gives its text only
// at the end).
class StderrFile {
 public:
  StderrFile() : path_(dir_.path() / "stderr.txt") {
    std::fflush(stderr);
    saved_ = dup(2);
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrFile() { Restore(); }
  std::string Text() const { return zq6test::ReadWhole(path_); }
  // Standard error is the test's again; the text stays readable.
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }

 private:
  zq6test::TempDir dir_{"zq6-audio-stderr"};
  std::filesystem::path path_;
  int saved_ = -1;
};

TEST_F(AudioPump, AdaptiveQueueGrowsAfterTwoStarvationsAndStopsAtEight) {
  g_host.adaptive = true;
  g_stall_every = 25;
  g_stall_ms = 60;  // longer than eight queued frames (42.7 ms): every stall starves the output
  StderrFile err;
  ASSERT_EQ(Register(), 0u);
  // Six raises take twelve starvations and six polls of 0.5 s at the least; a loaded machine may take much
  // longer. After the last raise, more starvations over more polls must change nothing.
  const auto give_up = Clock::now() + std::chrono::seconds(90);
  while (Clock::now() < give_up && err.Text().find("queue raised to 8 frames") == std::string::npos) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const uint64_t underruns_at_eight = Stat("underruns");
  const auto at_eight = Clock::now();
  while (Clock::now() < give_up &&
         (Clock::now() - at_eight < std::chrono::seconds(2) || Stat("underruns") < underruns_at_eight + 6)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(Unregister(kHandle), 0u);
  err.Restore();
  const std::string seen = err.Text();
  // Each raise needs at least two starvations since the last one.
  EXPECT_TRUE(std::regex_search(seen, std::regex("AUDIO adaptive: the output starved [2-9] times, queue raised to 3 "
                                                 "frames \\(16\\.0 ms\\)")))
      << seen;
  for (int depth = 4; depth <= 8; ++depth) {
    EXPECT_NE(seen.find("queue raised to " + std::to_string(depth) + " frames"), std::string::npos) << depth;
  }
  EXPECT_EQ(seen.find("queue raised to 9 frames"), std::string::npos);
}

}  // namespace
