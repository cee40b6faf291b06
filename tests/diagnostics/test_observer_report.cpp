// The shader observer's reports: the JSON text, the report thread's schedule on a clock of the test's own,
// report files that cannot be written, and the observer's hand-over and end of life while game threads
// keep calling it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "observer_fixture.h"
#include "support/wait_for.h"

namespace zq6test::obs {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr uint32_t kVsContainer = 0x10000000, kPsContainer = 0x10001000;
constexpr uint32_t kVs = 0x20000000, kPs = 0x20100000;

// A registered pair from the pack's containers, two commits (the second with an unregistered pixel
// object) and an IM_LOAD of the vertex shader only.
void FixedState(ObserverWorld& w) {
  const std::vector<uint32_t> vs_code = FetchMicrocode({95}, 2), ps_code = FetchMicrocode({}, 1);
  const uint64_t vs = WriteContainer(w.g(), kVsContainer, kVertexMagic, vs_code);
  const uint64_t ps = WriteContainer(w.g(), kPsContainer, kPixelMagic, ps_code);
  w.WritePack({vs, ps});
}
void FixedCalls(ObserverWorld& w) {
  const uint32_t vs_live = WriteObject(w.g(), kVs, true, kVsContainer);
  WriteObject(w.g(), kPs, false, kPsContainer);
  w.Create(Stage::kVertex, kVsContainer, kVs);
  w.Create(Stage::kPixel, kPsContainer, kPs);
  w.Commit(kVs, kPs, 0x31000000, ImLoad(0, vs_live, uint32_t(FetchMicrocode({95}, 2).size())));
  w.Commit(kVs, 0x40000200, 0x31000000, {});
}

// Waits (without a fixed sleep) until `done` holds; false after 20 s.
template <typename F>
bool WaitFor(F done) { return zq6test::WaitFor(done, std::chrono::seconds(20)); }

TEST(ObserverReport, TheJsonTextAndTheSummaryLineOfAFixedState) {
  ObserverWorld w;
  FixedState(w);
  testing::internal::CaptureStderr();
  w.Make(5.0);
  FixedCalls(w);
  // The report thread's first report, at 10 s, also on standard error.
  w.SetSeconds(10.0);
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(w.report()); }));
  w.SetSeconds(12.34);
  w.End();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountLines(err, "D3DOBS T+"), 1u) << err;
  EXPECT_THAT(err, HasSubstr("D3DOBS T+10s commits 2 | created: vs 1 (1 containers, 1 in cache), ps 1 (1, 1) | draws "
                             "with a registered shader: vs 2/2 ps 1/2, in cache: vs 2 ps 1 | unregistered objects "
                             "bound: 1 (1 draws)\nD3DGFX T+10s frames 0 | draws 0"));

  const std::string text = ReadWhole(w.report());
  const std::string head =
      "{\n"
      " \"seconds\": 12.3,\n"
      " \"commits\": 2,\n"
      " \"bad_containers\": 0,\n"
      " \"stage_mismatch\": 0,\n"
      " \"unregistered_objects\": 1,\n"
      " \"unregistered_draws\": 1,\n"
      " \"distinct_vs_ps_pairs\": 2,\n"
      " \"vertex\": {\"created\": 1, \"distinct_containers\": 1, \"distinct_containers_in_cache\": 1, "
      "\"bound_draws\": 2, \"registered_draws\": 2, \"cache_hit_draws\": 2, \"im_loads\": 1, \"im_load_address_ok\": 1, "
      "\"ucode_layout_ok\": 1, \"ucode_checked\": 1, \"ucode_identical\": 1, \"diff_words_buckets\": {\"0\": 1}},\n"
      " \"pixel\": {\"created\": 1, \"distinct_containers\": 1, \"distinct_containers_in_cache\": 1, "
      "\"bound_draws\": 2, \"registered_draws\": 1, \"cache_hit_draws\": 1, \"im_loads\": 0, \"im_load_address_ok\": 0, "
      "\"ucode_layout_ok\": 0, \"ucode_checked\": 0, \"ucode_identical\": 0, \"diff_words_buckets\": {}}\n"
      " ,\"graphics\": {\n";
  EXPECT_THAT(text, StartsWith(head));
  EXPECT_EQ(text.substr(text.size() - 4), "}\n}\n");
  const FlatJson json = FlatJsonReader(text).Read();
  ASSERT_TRUE(json.ok) << text;
  EXPECT_EQ(json.S("graphics/seconds"), "12.34");
  EXPECT_EQ(json.S("graphics/verify"), "false");
}

TEST(ObserverReport, ARunShorterThanTenSecondsWritesOnlyTheFinalReport) {
  ObserverWorld w;
  FixedState(w);
  testing::internal::CaptureStderr();
  w.Make(9.9);
  FixedCalls(w);
  EXPECT_FALSE(std::filesystem::exists(w.report()));
  const FlatJson json = w.End();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(json.S("seconds"), "9.9");
  EXPECT_EQ(json.U("commits"), 2u);
  EXPECT_EQ(CountLines(err, "D3DOBS T+"), 0u) << err;
  EXPECT_THAT(err, HasSubstr("D3DOBS observing the game's D3D library; shader cache with 2 shaders\n"));
}

TEST(ObserverReport, WithoutAReportPathNoFileIsWritten) {
  ObserverWorld w;
  FixedState(w);
  w.Make(1.0, false);
  FixedCalls(w);
  w.observer().End();
  EXPECT_FALSE(std::filesystem::exists(w.report()));
  EXPECT_EQ(zq6test::TemporariesOf(w.report()), std::vector<std::string>{});
}

// A clock that moves 200 ms with each sleep of the report thread (or further, once, to hold it up), and
// stops at a limit; each sleep also notes the report the tick before it wrote.
class SteppedClock {
 public:
  SteppedClock(std::filesystem::path report, int64_t limit_ms) : report_(std::move(report)), limit_ms_(limit_ms) {}

  zq6gfx::d3d::ObserverClock Clock() {
    zq6gfx::d3d::ObserverClock clock;
    clock.now = [this] {
      std::lock_guard lock(mutex_);
      return epoch_ + std::chrono::milliseconds(ms_);
    };
    clock.sleep = [this](std::chrono::milliseconds wait) { Sleep(wait); };
    return clock;
  }
  // The next sleep taken at `at_ms` moves the clock by `by_ms`.
  void HoldAt(int64_t at_ms, int64_t by_ms) {
    hold_at_ = at_ms;
    hold_by_ = by_ms;
  }
  // Runs at the sleep that starts at `at_ms`.
  void At(int64_t at_ms, std::function<void()> action) { actions_.emplace(at_ms, std::move(action)); }
  void WaitForLimit() {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(30), [this] { return reached_; }));
  }
  // The seconds of each report found in the file, in order.
  const std::vector<std::string>& reports() const { return reports_; }
  bool whole() const { return whole_; }

 private:
  void Sleep(std::chrono::milliseconds wait) {
    const std::string text = ReadWhole(report_);
    if (!text.empty()) {
      whole_ = whole_ && FlatJsonReader(text).Read().ok;
      const std::string seconds = FlatJsonReader(text).Read().S("seconds");
      if (reports_.empty() || reports_.back() != seconds) reports_.push_back(seconds);
    }
    std::unique_lock lock(mutex_);
    if (auto it = actions_.find(ms_); it != actions_.end()) {
      auto action = std::move(it->second);
      actions_.erase(it);
      lock.unlock();
      action();
      lock.lock();
    }
    if (ms_ >= limit_ms_) {
      reached_ = true;
      cv_.notify_all();
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return;
    }
    ms_ += ms_ == hold_at_ ? hold_by_ : wait.count();
  }

  const std::filesystem::path report_;
  const int64_t limit_ms_;
  const std::chrono::steady_clock::time_point epoch_ = std::chrono::steady_clock::now();
  std::mutex mutex_;
  std::condition_variable cv_;
  int64_t ms_ = 0;
  int64_t hold_at_ = -1, hold_by_ = 0;
  bool reached_ = false;
  std::map<int64_t, std::function<void()>> actions_;
  std::vector<std::string> reports_;
  bool whole_ = true;
};

TEST(ObserverReport, ReportsAtTheFirstTicksPastEachDueTimeOneATick) {
  ObserverWorld w;
  FixedState(w);
  SteppedClock clock(w.report(), 31000);
  clock.HoldAt(15000, 12000);  // held up from 15 s to 27 s: past the reports due at 20 and 25 s
  testing::internal::CaptureStderr();
  std::unique_ptr<ShaderObserver> observer =
      zq6gfx::d3d::MakeShaderObserver(w.pack_dir().string(), w.report().string(), clock.Clock());
  ASSERT_NE(observer, nullptr);
  clock.WaitForLimit();
  observer->End();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(clock.reports(), (std::vector<std::string>{"10.0", "15.0", "27.0", "27.2", "30.0"}));
  EXPECT_TRUE(clock.whole());
  EXPECT_EQ(CountLines(err, "D3DOBS T+"), 3u) << err;
  EXPECT_EQ(CountLines(err, "D3DGFX T+"), 3u) << err;
  for (const char* at : {"D3DOBS T+10s ", "D3DOBS T+27s ", "D3DOBS T+30s "}) EXPECT_THAT(err, HasSubstr(at));
  const FlatJson last = FlatJsonReader(ReadWhole(w.report())).Read();
  ASSERT_TRUE(last.ok);
  EXPECT_EQ(last.S("seconds"), "31.0");
}

// A report path that cannot be written: one line for each run of failures, no temporary file left behind, and
// the next good report replaces the file.
TEST(ObserverReport, AReportThatCannotBeWrittenIsToldOncePerRunOfFailures) {
  ObserverWorld w;
  FixedState(w);
  const std::filesystem::path blocker = w.report().parent_path() / "blocker";
  const std::filesystem::path path = blocker / "report.json";
  std::ofstream(blocker) << "a regular file";
  auto unblock = [&] {
    std::filesystem::remove(blocker);
    std::filesystem::create_directory(blocker);
  };
  auto block = [&] {
    std::filesystem::remove_all(blocker);
    std::ofstream(blocker) << "a regular file";
  };
  SteppedClock clock(path, 26000);
  clock.At(15000, unblock);  // the report at 15 s fails too; the one at 20 s is written
  clock.At(20000, block);    // the one at 25 s fails again
  testing::internal::CaptureStderr();
  std::unique_ptr<ShaderObserver> observer =
      zq6gfx::d3d::MakeShaderObserver(w.pack_dir().string(), path.string(), clock.Clock());
  ASSERT_NE(observer, nullptr);
  clock.WaitForLimit();
  observer->End();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountLines(err, "D3DOBS cannot write the report " + path.string() + ": Not a directory"), 2u) << err;
  EXPECT_EQ(CountLines(err, "D3DOBS T+"), 2u) << err;  // the summaries go on
  EXPECT_EQ(clock.reports(), (std::vector<std::string>{"20.0"}));
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));  // the folder is a file again at the end
}

TEST(ObserverReport, AReportPathNamingAFolderKeepsTheFolderAndLeavesNoTemporaryFile) {
  ObserverWorld w;
  FixedState(w);
  std::filesystem::create_directory(w.report());
  testing::internal::CaptureStderr();
  w.Make(1.0);
  w.observer().End();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountLines(err, "D3DOBS cannot write the report " + w.report().string() + ": "), 1u) << err;
  EXPECT_TRUE(std::filesystem::is_directory(w.report()));
  EXPECT_EQ(zq6test::TemporariesOf(w.report()), std::vector<std::string>{});
}

// What another program or an earlier writer left where the report's temporary file used to be named
// ("<report>.tmp"): a FIFO, or a link to another file of the user's. The report is written all the same,
// whole, through a temporary of its own; the link's target is untouched, and nothing is said of it.
TEST(ObserverReport, WhatLiesBesideTheReportIsNeitherInTheWayNorFollowed) {
  for (const char* kind : {"FIFO", "link"}) {
    SCOPED_TRACE(kind);
    ObserverWorld w;
    FixedState(w);
    const std::filesystem::path victim = w.report().parent_path() / "victim";
    std::ofstream(victim) << "the user's own file\n";
    const std::string planted = w.report().string() + ".tmp";
    if (kind == std::string("FIFO")) {
      ASSERT_EQ(mkfifo(planted.c_str(), 0600), 0);
    } else {
      std::filesystem::create_symlink(victim, planted);
    }
    testing::internal::CaptureStderr();
    w.Make(1.0);
    FixedCalls(w);
    w.SetSeconds(2.5);
    w.observer().End();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(CountLines(err, "D3DOBS cannot write"), 0u) << err;
    EXPECT_EQ(CountLines(err, "FILE refused"), 0u) << err;
    EXPECT_EQ(ReadWhole(victim), "the user's own file\n");
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(w.report())));
    const std::string text = ReadWhole(w.report());
    EXPECT_THAT(text, ::testing::EndsWith("}\n}\n"));
    const FlatJson json = FlatJsonReader(text).Read();
    EXPECT_TRUE(json.ok) << text;
    if (!json.ok) continue;
    EXPECT_EQ(json.S("seconds"), "2.5");
    EXPECT_EQ(json.U("commits"), 2u);
  }
}

// Counts what reaches it.
class CountingObserver : public zq6gfx::d3d::Observer {
 public:
  void OnShaderCreated(uint8_t*, Stage, uint32_t, uint32_t) override { ++created; }
  void OnDrawStateCommit(uint8_t*, uint32_t, uint32_t, uint32_t) override { ++commits; }
  void OnCall(uint8_t*, const zq6gfx::d3d::Call&) override { ++calls; }
  std::atomic<int> created{0}, commits{0}, calls{0};
};

// The notifications as a hook makes them: to whatever the slot holds.
void NotifyThroughTheSlot(ObserverWorld& w) {
  if (zq6gfx::d3d::Observer* o = zq6gfx::d3d::GetObserver()) {
    o->OnShaderCreated(w.base(), Stage::kVertex, kVsContainer, kVs);
    o->OnDrawStateCommit(w.base(), ObserverWorld::kDevice, 0, 0);
    o->OnCall(w.base(), gfx::MakeCall(zq6gfx::d3d::Api::Swap, {ObserverWorld::kDevice}));
  }
}

TEST(ObserverLife, AfterAnotherObserverTakesTheSlotTheCountersStayAsTheyWere) {
  ObserverWorld w;
  FixedState(w);
  WriteObject(w.g(), kVs, true, kVsContainer);
  ShaderObserver& observer = w.Make();
  zq6gfx::d3d::SetObserver(&observer);
  NotifyThroughTheSlot(w);
  CountingObserver renderer;
  zq6gfx::d3d::SetObserver(&renderer);  // as the native GPU's renderer does when it starts
  NotifyThroughTheSlot(w);
  NotifyThroughTheSlot(w);
  const FlatJson json = w.End();
  EXPECT_EQ(zq6gfx::d3d::GetObserver(), &renderer);  // not this observer's any more: left alone
  zq6gfx::d3d::SetObserver(nullptr);
  EXPECT_EQ(json.U("vertex/created"), 1u);
  EXPECT_EQ(json.U("commits"), 1u);
  EXPECT_EQ(json.U("graphics/frames"), 1u);
  EXPECT_EQ(renderer.created, 2);
  EXPECT_EQ(renderer.commits, 2);
  EXPECT_EQ(renderer.calls, 2);
}

// Game threads that read the slot before the end keep calling all three notifications while the end
// runs and after it: nothing changes after the final report, which is in the file, and the observer
// leaves the slot.
TEST(ObserverLife, TheEndWhileGameThreadsKeepCalling) {
  ObserverWorld w;
  FixedState(w);
  const uint32_t vs_live = WriteObject(w.g(), kVs, true, kVsContainer);
  ShaderObserver& observer = w.Make();
  zq6gfx::d3d::SetObserver(&observer);
  const std::vector<uint32_t> load = ImLoad(0, vs_live, uint32_t(FetchMicrocode({95}, 2).size()));
  for (size_t i = 0; i < load.size(); ++i) w.g().Store(ObserverWorld::kCommands + 4 * uint32_t(i), load[i]);
  w.g().Store(ObserverWorld::kDevice + kVertexShaderWord, kVs);
  w.Create(Stage::kVertex, kVsContainer, kVs);

  std::atomic<bool> run{true};
  std::atomic<uint64_t> notices{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      zq6gfx::d3d::Observer* o = &observer;  // read from the slot before the end
      const uint32_t before = ObserverWorld::kCommands - 4, after = before + 4 * uint32_t(load.size());
      while (run.load()) {
        o->OnShaderCreated(w.base(), Stage::kVertex, kVsContainer, kVs + 0x10 * uint32_t(t));
        o->OnDrawStateCommit(w.base(), ObserverWorld::kDevice, before, after);
        o->OnCall(w.base(), gfx::MakeCall(zq6gfx::d3d::Api::Swap, {ObserverWorld::kDevice}));
        notices.fetch_add(1);
      }
    });
  }
  ASSERT_TRUE(WaitFor([&] { return notices.load() >= 200; }));
  observer.End();
  const std::string final_report = ReadWhole(w.report());
  const uint64_t at_end = notices.load();
  ASSERT_TRUE(WaitFor([&] { return notices.load() >= at_end + 200; }));
  run = false;
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(zq6gfx::d3d::GetObserver(), nullptr);
  observer.End();  // a second end does nothing
  EXPECT_EQ(ReadWhole(w.report()), final_report);
  const FlatJson json = FlatJsonReader(final_report).Read();
  ASSERT_TRUE(json.ok) << final_report;
  EXPECT_GE(json.U("commits"), 50u);
  EXPECT_EQ(json.U("vertex/im_loads"), json.U("commits"));
  EXPECT_EQ(json.U("vertex/ucode_identical"), json.U("commits"));
  // A thread may have committed without its swap yet when the end came.
  EXPECT_LE(json.U("commits") - json.U("graphics/frames"), 4u);
}

}  // namespace
}  // namespace zq6test::obs
