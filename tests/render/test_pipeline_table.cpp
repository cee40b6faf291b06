// The pipeline table with a fake builder: the per-frame wait budget, the blocking road, the list of used
// keys, the ahead-of-time thread and the stop of the compile pool. Builds are held at a gate, so every
// "not ready yet" is a state the test chose, not a race it hopes to win.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "render/pipeline_table.h"

namespace {

using zq6render::PipelineDesc;
using zq6render::PipelineSettings;
using zq6render::PipelineTable;
using namespace std::chrono_literals;

// A builder whose builds wait until the gate opens; each build gives a new fake handle.
struct FakeBuilder {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = true;
  bool fail = false;
  uint64_t started = 0;
  std::atomic<uint64_t> next{1};
  std::thread::id last_thread;

  VkPipeline Build(const PipelineDesc&) {
    std::unique_lock lock(mutex);
    ++started;
    last_thread = std::this_thread::get_id();
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    if (fail) return VK_NULL_HANDLE;
    return reinterpret_cast<VkPipeline>(uintptr_t(next++));
  }
  void Close() {
    std::lock_guard lock(mutex);
    open = false;
  }
  void Open() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    cv.notify_all();
  }
  void WaitStarted(uint64_t n) {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return started >= n; });
  }
};

PipelineDesc Desc(uint64_t vs, uint64_t ps = 0x5000) {
  PipelineDesc d;
  d.vs_hash = vs;
  d.ps_hash = ps;
  d.color_format = VK_FORMAT_B8G8R8A8_UNORM;
  return d;
}

PipelineSettings Settings(uint64_t budget_ns, uint32_t threads = 2) {
  PipelineSettings s;
  s.budget_ns = budget_ns;
  s.pool_threads = threads;
  return s;
}

PipelineTable::Hooks Hooks(FakeBuilder& b, std::atomic<int>* saves = nullptr) {
  PipelineTable::Hooks h;
  h.build = [&b](const PipelineDesc& d) { return b.Build(d); };
  h.find_modules = [](PipelineDesc& d) { return d.vs_hash != 0xBAD; };
  if (saves) h.save = [saves] { saves->fetch_add(1); };
  return h;
}

// Asks frame after frame until the pipeline comes (bounded: a lost wake-up fails instead of hanging).
VkPipeline GetWithin(PipelineTable& table, const PipelineDesc& d, uint64_t* frame) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (VkPipeline p = table.Get(d, (*frame)++)) return p;
    std::this_thread::yield();
  }
  return VK_NULL_HANDLE;
}

TEST(PipelineTable, BudgetZeroGoesWithoutThenGetsIt) {
  FakeBuilder builder;
  builder.Close();
  PipelineTable table(Settings(0), Hooks(builder));
  table.StartPool();
  ASSERT_EQ(table.PoolThreads(), 2u);
  const PipelineDesc d = Desc(1);
  uint64_t frame = 0;
  EXPECT_EQ(table.Get(d, frame++), VK_NULL_HANDLE);
  EXPECT_EQ(table.Get(d, frame++), VK_NULL_HANDLE);  // the same job, not a second one
  builder.WaitStarted(1);
  EXPECT_EQ(table.counters().went_without.load(), 2u);
  builder.Open();
  const VkPipeline p = GetWithin(table, d, &frame);
  ASSERT_NE(p, VK_NULL_HANDLE);
  EXPECT_EQ(table.Get(d, frame), p);  // from the ready table
  EXPECT_EQ(builder.started, 1u);
  EXPECT_EQ(table.counters().pool_used.load(), 1u);
  EXPECT_EQ(table.counters().demand_built.load(), 1u);
  EXPECT_EQ(table.counters().longest_queue.load(), 1u);
  EXPECT_EQ(table.ListedKeys(), std::vector{zq6render::PipelineKey(d)});
  EXPECT_TRUE(table.TakeListChanged());
  EXPECT_FALSE(table.TakeListChanged());
  table.StopPool();
  EXPECT_EQ(table.TakeAllPipelines(), std::vector{p});
}

TEST(PipelineTable, BudgetIsSpentOncePerFrame) {
  FakeBuilder builder;
  builder.Close();
  PipelineTable table(Settings(150'000'000), Hooks(builder));
  table.StartPool();
  auto timed = [&](const PipelineDesc& d, uint64_t frame) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(table.Get(d, frame), VK_NULL_HANDLE);
    return std::chrono::steady_clock::now() - start;
  };
  EXPECT_GE(timed(Desc(1), 7), 150ms);
  EXPECT_LT(timed(Desc(2), 7), 100ms);  // the frame's budget is spent: no second wait
  EXPECT_GE(timed(Desc(3), 8), 150ms);  // a new frame, a new budget
  builder.Open();
  table.StopPool();
  table.TakeAllPipelines();
}

TEST(PipelineTable, ABuildWithinTheBudgetIsUsedAtOnce) {
  FakeBuilder builder;
  PipelineTable table(Settings(10'000'000'000), Hooks(builder));
  table.StartPool();
  EXPECT_NE(table.Get(Desc(1), 0), VK_NULL_HANDLE);
  EXPECT_EQ(table.counters().went_without.load(), 0u);
  EXPECT_NE(builder.last_thread, std::this_thread::get_id());
}

TEST(PipelineTable, AsyncOffBuildsOnTheDrawsThread) {
  FakeBuilder builder;
  PipelineSettings s = Settings(0);
  zq6render::ApplyPipelineEnvironment("0", nullptr, &s);
  ASSERT_FALSE(s.async);
  PipelineTable table(s, Hooks(builder));
  table.StartPool();
  EXPECT_EQ(table.PoolThreads(), 0u);
  EXPECT_NE(table.Get(Desc(1), 0), VK_NULL_HANDLE);
  EXPECT_EQ(builder.last_thread, std::this_thread::get_id());
  EXPECT_EQ(table.counters().demand_built.load(), 1u);
  EXPECT_EQ(table.ListedKeys().size(), 1u);
}

TEST(PipelineTable, EnvironmentSwitches) {
  const struct {
    const char* async;
    const char* wait;
    bool want_async;
    uint64_t want_budget;
  } cases[] = {
      {nullptr, nullptr, true, 8'000'000}, {"1", "", true, 8'000'000}, {"0", "2.5", false, 2'500'000},
      {"off", "-3", true, 0},              {"00", "0", false, 0},      {"", "x", true, 0},
      // Past what the budget holds: a minute.
      {"1", "1e999", true, 60'000'000'000}, {"1", "inf", true, 60'000'000'000},
      {"1", "1e300", true, 60'000'000'000}, {"1", "60000.5", true, 60'000'000'000},
      {"1", "nan", true, 0},
  };
  for (const auto& c : cases) {
    PipelineSettings s;
    zq6render::ApplyPipelineEnvironment(c.async, c.wait, &s);
    EXPECT_EQ(s.async, c.want_async) << (c.async ? c.async : "-");
    EXPECT_EQ(s.budget_ns, c.want_budget) << (c.wait ? c.wait : "-");
  }
}

TEST(PipelineTable, FailedBuildStaysNull) {
  FakeBuilder builder;
  builder.fail = true;
  PipelineTable table(Settings(10'000'000'000), Hooks(builder));
  table.StartPool();
  EXPECT_EQ(table.Get(Desc(1), 0), VK_NULL_HANDLE);
  EXPECT_EQ(table.Get(Desc(1), 1), VK_NULL_HANDLE);
  EXPECT_EQ(builder.started, 1u);
  EXPECT_EQ(table.counters().created.load(), 1u);
  EXPECT_EQ(table.counters().went_without.load(), 0u);
}

TEST(PipelineTable, DebugShadersAndListOffNeverListed) {
  FakeBuilder builder;
  PipelineSettings s = Settings(0);
  s.async = false;
  PipelineTable table(s, Hooks(builder));
  table.Get(Desc(0xDEB0000000000010ull), 0);
  table.Get(Desc(1, 0xDEB0000000000080ull), 0);
  EXPECT_TRUE(table.ListedKeys().empty());
  table.Get(Desc(1), 0);
  EXPECT_EQ(table.ListedKeys().size(), 1u);

  s.list_enabled = false;  // no cache folder, or ZQ6_RENDER_DEBUG
  PipelineTable off(s, Hooks(builder));
  off.Get(Desc(1), 0);
  EXPECT_TRUE(off.ListedKeys().empty());
}

// Jobs still queued when the pool stops are never built: whoever waits for them must not wait for ever.
TEST(PipelineTable, StoppedPoolReleasesWaiters) {
  FakeBuilder builder;
  builder.Close();
  PipelineTable table(Settings(0, 1), Hooks(builder));
  table.StartPool();
  const PipelineDesc first = Desc(1), second = Desc(2);
  EXPECT_EQ(table.Get(first, 0), VK_NULL_HANDLE);
  builder.WaitStarted(1);  // the one worker is busy with the first
  EXPECT_EQ(table.Get(second, 0), VK_NULL_HANDLE);  // queued behind it
  auto waiter = std::async(std::launch::async, [&] {
    return table.GetBlocking(second, zq6render::PipelineKey(second));
  });
  auto stopper = std::async(std::launch::async, [&] { table.StopPool(); });
  builder.Open();
  ASSERT_EQ(stopper.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(waiter.wait_for(20s), std::future_status::ready);
  waiter.get();  // null when it waited for the dropped job, a new build when it came after the stop
  table.TakeAllPipelines();
}

TEST(PipelineTable, AheadOfTimeBuildsTheListAndSaves) {
  FakeBuilder builder;
  std::atomic<int> saves{0};
  PipelineSettings s = Settings(0);
  PipelineTable table(s, Hooks(builder, &saves));
  std::string refused = zq6render::PipelineKey(Desc(3));
  refused[36] = 0;  // a point list
  table.SetListedKeys({zq6render::PipelineKey(Desc(1)), zq6render::PipelineKey(Desc(0xBAD)), refused,
                       zq6render::PipelineKey(Desc(1))});
  EXPECT_EQ(table.counters().listed_at_start.load(), 3u);
  table.StartAheadThread();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (table.AheadRunning() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_FALSE(table.AheadRunning());
  EXPECT_EQ(table.counters().ahead_built.load(), 1u);
  uint64_t frame = 0;
  EXPECT_NE(GetWithin(table, Desc(1), &frame), VK_NULL_HANDLE);
  EXPECT_EQ(table.counters().ahead_used.load(), 1u);
  EXPECT_EQ(table.counters().demand_built.load(), 0u);
  EXPECT_FALSE(table.TakeListChanged());  // nothing new
  table.StopAheadThread();
  EXPECT_EQ(saves.load(), 1);
  EXPECT_EQ(table.TakeAllPipelines().size(), 1u);
}

// A listed pipeline that a draw needed before the ahead-of-time thread reached it is built once, on demand
// (by the draw's thread, or by the compile pool): the thread leaves it and builds the rest of the list.
TEST(PipelineTable, AListedPipelineADrawBuiltFirstIsNotBuiltAgainAheadOfTime) {
  for (const bool pool : {false, true}) {
    SCOPED_TRACE(pool ? "built by the pool" : "built by the draw");
    FakeBuilder builder;
    PipelineTable table(Settings(0), Hooks(builder));
    table.SetListedKeys({zq6render::PipelineKey(Desc(1)), zq6render::PipelineKey(Desc(2))});
    if (pool) table.StartPool();
    uint64_t frame = 0;
    ASSERT_NE(GetWithin(table, Desc(2), &frame), VK_NULL_HANDLE);
    table.StartAheadThread();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (table.AheadRunning() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_FALSE(table.AheadRunning());
    EXPECT_EQ(table.counters().demand_built.load(), 1u);
    EXPECT_EQ(table.counters().ahead_built.load(), 1u);
    EXPECT_NE(GetWithin(table, Desc(1), &frame), VK_NULL_HANDLE);
    EXPECT_EQ(table.counters().created.load(), 2u);
    table.StopAheadThread();
    EXPECT_EQ(table.TakeAllPipelines().size(), 2u);
  }
}

TEST(PipelineTable, PeriodicSaveAfterChanges) {
  FakeBuilder builder;
  std::mutex m;
  std::condition_variable cv;
  int saves = 0;
  PipelineSettings s = Settings(0);
  s.async = false;
  s.save_period_ns = 5'000'000;
  PipelineTable::Hooks hooks = Hooks(builder);
  hooks.save = [&] {
    std::lock_guard lock(m);
    ++saves;
    cv.notify_all();
  };
  PipelineTable table(s, hooks);
  table.StartAheadThread();
  table.Get(Desc(1), 0);  // built on demand: a new key and a created pipeline
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return saves >= 1; }));
  }
  table.StopAheadThread();
  std::lock_guard lock(m);
  EXPECT_GE(saves, 2);  // the periodic one and the one at the stop
}

TEST(PipelineTable, ManyDrawsManyKeys) {
  FakeBuilder builder;
  PipelineTable table(Settings(1'000'000, 4), Hooks(builder));
  table.StartPool();
  uint64_t frame = 0;
  for (int round = 0; round < 3; ++round) {
    for (uint64_t k = 1; k <= 40; ++k) table.Get(Desc(k), frame);
    ++frame;
  }
  for (uint64_t k = 1; k <= 40; ++k) EXPECT_NE(GetWithin(table, Desc(k), &frame), VK_NULL_HANDLE) << k;
  EXPECT_EQ(table.counters().demand_built.load(), 40u);
  EXPECT_EQ(table.ListedKeys().size(), 40u);
  table.StopPool();
  EXPECT_EQ(table.TakeAllPipelines().size(), 40u);
}

}  // namespace
