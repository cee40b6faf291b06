/*
 * Hands out one VkPipeline per serialised description, sharing the builds between the draw thread,
 * a pool of compile threads and an ahead-of-time thread. Get looks first in ready_, the pipelines
 * it already handed out. Otherwise it builds on the spot through GetBlocking, or queues a Job for
 * WorkerMain and waits as long as the frame's budget allows. Every build in progress has a shared
 * Entry in pending_ under pending_mutex_, and Taken moves finished keys to taken_ so the ahead
 * thread skips them. StartAheadThread starts the pool; StopAheadThread stops it before the ahead
 * thread.
 */
#include "render/pipeline_table.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "os/switches.h"
#include "os/thread_start.h"
#include "os/zq6os.h"

namespace zq6render {
namespace {

using Clock = std::chrono::steady_clock;

uint64_t Since(Clock::time_point start) {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

// A lock-free running maximum: a failed compare-exchange reloads `seen`, and the loop ends once
// the stored value is at least `value`.
void Raise(std::atomic<uint64_t>& max, uint64_t value) {
  uint64_t seen = max.load();
  while (value > seen && !max.compare_exchange_weak(seen, value)) {
  }
}

// The renderer's own debug shaders carry 0xDEB0 in their top 16 bits: never worth rebuilding next time.
bool DebugShader(uint64_t hash) { return hash >> 48 == 0xDEB0; }

}  // namespace

// A wait of 0 or less gives a budget of 0, so draws never wait; "2.5" gives 2,500,000 ns.
void ApplyPipelineEnvironment(const char* async, const char* wait_ms, PipelineSettings* s) {
  if (zq6os::TextOff(async)) s->async = false;
  if (wait_ms && *wait_ms) {
    // Clamped before the conversion: "1e999" reads as infinity, which no integer holds.
    const double ms = zq6os::LeadingDecimal(wait_ms);
    s->budget_ns = ms > 0 ? uint64_t(std::min(ms, kMaxPipelineWaitMs) * 1e6) : 0;
  }
}

PipelineTable::PipelineTable(PipelineSettings settings, Hooks hooks)
    : settings_(settings), hooks_(std::move(hooks)) {}

// StopAheadThread already stops the pool; the second StopPool covers a pool started without it,
// and otherwise finds no workers and an empty queue.
PipelineTable::~PipelineTable() {
  StopAheadThread();
  StopPool();
}

// known_, which NoteUsed shares, drops repeats, so a key that is both listed and used later is
// listed once. list_changed_ stays unset, so loading alone causes no save.
void PipelineTable::SetListedKeys(std::vector<std::string> keys) {
  std::lock_guard lock(list_mutex_);
  for (auto& key : keys) {
    if (known_.insert(key).second) list_.push_back(std::move(key));
  }
  counters_.listed_at_start = list_.size();
}

std::vector<std::string> PipelineTable::ListedKeys() {
  std::lock_guard lock(list_mutex_);
  return list_;
}

// Every build counts in `created`, which the ahead thread watches to decide whether to save; only
// demand builds feed the maximum.
VkPipeline PipelineTable::TimedBuild(const PipelineDesc& d, bool ahead, uint64_t* ns) {
  const auto start = Clock::now();
  const VkPipeline pipeline = hooks_.build(d);
  *ns = Since(start);
  counters_.created.fetch_add(1);
  if (ahead) {
    counters_.ahead_built.fetch_add(1);
    counters_.ahead_build_ns.fetch_add(*ns);
  } else {
    counters_.demand_built.fetch_add(1);
    counters_.demand_build_ns.fetch_add(*ns);
    Raise(counters_.demand_build_max_ns, *ns);
  }
  return pipeline;
}

// Set under pending_mutex_ so a waiter's predicate sees both fields together. notify_all, because
// waiters on different entries share one condition variable.
void PipelineTable::Finish(const std::shared_ptr<Entry>& entry, VkPipeline pipeline) {
  {
    std::lock_guard lock(pending_mutex_);
    entry->pipeline = pipeline;
    entry->ready = true;
  }
  pending_cv_.notify_all();
}

VkPipeline PipelineTable::Get(const PipelineDesc& d, uint64_t frame) {
  std::string key = PipelineKey(d);
  // A hit here takes no lock.
  if (auto it = ready_.find(key); it != ready_.end()) return it->second;
  if (!settings_.async || workers_.empty()) return GetBlocking(d, key);

  std::shared_ptr<Entry> entry;
  bool queue = false;
  {
    std::lock_guard lock(pending_mutex_);
    // The first request for a key creates and queues the entry. A later call, including one after
    // a missed wait, reuses it and only waits. An entry the ahead thread created is waited on but
    // never queued.
    auto& slot = pending_[key];
    if (!slot) {
      slot = std::make_shared<Entry>();
      slot->requested = true;
      queue = true;
    }
    entry = slot;
  }
  if (queue) {
    {
      std::lock_guard lock(queue_mutex_);
      queue_.push_back(Job{key, d, entry});
      Raise(counters_.longest_queue, queue_.size());
    }
    queue_cv_.notify_one();
  }

  const auto start = Clock::now();
  // The budget is per frame: waits add up while `frame` stays the same and restart at 0 when it
  // changes.
  if (frame != budget_frame_) {
    budget_frame_ = frame;
    frame_waited_ns_ = 0;
  }
  // Once the budget is spent, the deadline is now, so the wait only checks whether the entry is
  // already ready. A 3 ms budget with 2 ms already waited allows 1 ms more.
  const auto deadline =
      frame_waited_ns_ >= settings_.budget_ns ? start : start + std::chrono::nanoseconds(settings_.budget_ns - frame_waited_ns_);
  bool got = false;
  VkPipeline pipeline = VK_NULL_HANDLE;
  {
    std::unique_lock lock(pending_mutex_);
    got = pending_cv_.wait_until(lock, deadline, [&] { return entry->ready; });
    if (got) {
      pipeline = entry->pipeline;
      // Still under the lock, the key moves to taken_ so the ahead thread skips it.
      Taken(key);
    }
  }
  const uint64_t waited = Since(start);
  frame_waited_ns_ += waited;
  counters_.waited_ns.fetch_add(waited);
  // The draw goes without; the entry stays pending, so a later call waits for the same build.
  if (!got) {
    counters_.went_without.fetch_add(1);
    return VK_NULL_HANDLE;
  }
  // Only Get marks entries as requested. Ahead-built ones already come from the list, so only
  // requested ones are noted.
  if (entry->requested) {
    counters_.pool_used.fetch_add(1);
    NoteUsed(d, key);
  } else {
    counters_.ahead_used.fetch_add(1);
  }
  ready_.emplace(std::move(key), pipeline);
  return pipeline;
}

// Waits without limit for a build already in progress, or else builds on this thread.
VkPipeline PipelineTable::GetBlocking(const PipelineDesc& d, const std::string& key) {
  std::unique_lock lock(pending_mutex_);
  if (auto it = pending_.find(key); it != pending_.end()) {
    const std::shared_ptr<Entry> entry = it->second;
    const auto start = Clock::now();
    pending_cv_.wait(lock, [&] { return entry->ready; });
    const VkPipeline pipeline = entry->pipeline;
    Taken(key);
    lock.unlock();
    const uint64_t waited = Since(start);
    counters_.waited_ns.fetch_add(waited);
    if (waited > 4'000'000) {
      std::fprintf(stderr, "RENDER slow: waited %.1f ms for a pipeline the background thread was building\n",
                   waited / 1e6);
    }
    counters_.ahead_used.fetch_add(1);
    ready_.emplace(key, pipeline);
    return pipeline;
  }
  auto entry = std::make_shared<Entry>();
  // Registered before building, so the ahead thread's emplace fails and it does not build the same
  // key.
  pending_.emplace(key, entry);
  lock.unlock();
  uint64_t ns = 0;
  const VkPipeline pipeline = TimedBuild(d, false, &ns);
  if (ns > 4'000'000) {
    std::fprintf(stderr, "RENDER slow: pipeline creation %.1f ms (%016llX / %016llX)\n", ns / 1e6,
                 (unsigned long long)d.vs_hash, (unsigned long long)d.ps_hash);
  }
  Finish(entry, pipeline);  // a waiter of the same key (none on this thread) would see it too
  {
    std::lock_guard relock(pending_mutex_);
    Taken(key);
  }
  ready_.emplace(key, pipeline);
  NoteUsed(d, key);
  return pipeline;
}

// Every caller holds pending_mutex_.
void PipelineTable::Taken(const std::string& key) {
  pending_.erase(key);
  taken_.insert(key);
}

// A new key sets list_changed_, which the ahead thread turns into a save.
void PipelineTable::NoteUsed(const PipelineDesc& d, const std::string& key) {
  if (!settings_.list_enabled || DebugShader(d.vs_hash) || DebugShader(d.ps_hash)) return;
  std::lock_guard lock(list_mutex_);
  if (known_.insert(key).second) {
    list_.push_back(key);
    list_changed_ = true;
  }
}

// Does nothing when workers already run. stop_pool_ is cleared so that a pool restarted after
// StopPool does not exit at once.
void PipelineTable::StartPool() {
  if (!workers_.empty()) return;
  if (!settings_.async) {
    std::fprintf(stderr, "RENDER pipelines: built by the draw that needs them (ZQ6_PIPELINE_ASYNC=0)\n");
    return;
  }
  {
    std::lock_guard lock(queue_mutex_);
    stop_pool_ = false;
  }
  for (uint32_t i = 0; i < settings_.pool_threads; ++i) {
    std::thread worker = zq6os::StartOptionalThread("RENDER pipeline thread " + std::to_string(i), [this, i] {
      zq6os::SetCurrentThreadName("zq6-pipeline" + std::to_string(i));
      WorkerMain();
    });
    if (!worker.joinable()) break;  // the system gives no more: the pool is as large as it got
    workers_.push_back(std::move(worker));
  }
  if (workers_.empty()) {
    std::fprintf(stderr, "RENDER pipelines: built by the draw that needs them (no compile thread)\n");
    return;
  }
  std::fprintf(stderr,
               "RENDER pipelines: new ones are compiled by %zu threads; the draws of a frame wait %.1f ms for them "
               "in all, then go without them until they are ready\n",
               workers_.size(), settings_.budget_ns / 1e6);
}

// Checks the stop flag before taking work, so jobs still queued at shutdown go to StopPool instead
// of being built. Pool builds are counted as demand builds.
void PipelineTable::WorkerMain() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(queue_mutex_);
      queue_cv_.wait(lock, [&] { return stop_pool_ || !queue_.empty(); });
      if (stop_pool_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    uint64_t ns = 0;
    Finish(job.entry, TimedBuild(job.desc, false, &ns));
  }
}

void PipelineTable::StopPool() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(queue_mutex_);
    stop_pool_ = true;
    // The queue is swapped out before joining, so no worker can take these jobs afterwards.
    dropped.swap(queue_);
  }
  queue_cv_.notify_all();
  for (auto& t : workers_) t.join();
  workers_.clear();
  // Dropped jobs are never built: their entries become ready without a pipeline, so that nobody waits
  // for them; the key is forgotten, and a later draw builds it again.
  for (auto& job : dropped) {
    Finish(job.entry, VK_NULL_HANDLE);
    std::lock_guard lock(pending_mutex_);
    // Erased only while the map still holds this job's entry, which leaves any other entry for the
    // key alone.
    if (auto it = pending_.find(job.key); it != pending_.end() && it->second == job.entry) pending_.erase(it);
  }
}

void PipelineTable::StartAheadThread() {
  if (ahead_.joinable()) return;
  StartPool();
  {
    std::lock_guard lock(ahead_mutex_);
    stop_ahead_ = false;
  }
  // ahead_running_ is true only when there is a list to build, and goes false again if the thread
  // cannot start.
  ahead_running_ = !ListedKeys().empty();
  ahead_ = zq6os::StartOptionalThread("RENDER ahead-of-time pipeline builder", [this] { AheadMain(); });
  if (!ahead_.joinable()) ahead_running_ = false;
}

// The ahead thread notices its stop flag between builds, and a last save runs after it has joined;
// without an ahead thread, nothing is saved here.
void PipelineTable::StopAheadThread() {
  StopPool();
  if (!ahead_.joinable()) return;
  {
    std::lock_guard lock(ahead_mutex_);
    stop_ahead_ = true;
  }
  ahead_cv_.notify_all();
  ahead_.join();
  if (hooks_.save) hooks_.save();
}

void PipelineTable::AheadMain() {
  zq6os::LowerCurrentThreadPriority();
  // Works on a copy of the list, so draws can add keys in the meantime. Records that no longer
  // decode, or whose modules find_modules refuses, are skipped.
  const std::vector<std::string> keys = ListedKeys();
  const auto start = Clock::now();
  const auto stopping = [&] {
    std::lock_guard lock(ahead_mutex_);
    return stop_ahead_;
  };
  uint64_t built = 0, work_ns = 0;
  for (const auto& key : keys) {
    if (stopping()) break;
    PipelineDesc d;
    if (Deserialize(reinterpret_cast<const uint8_t*>(key.data()), key.size(), &d) == 0) continue;
    if (hooks_.find_modules && !hooks_.find_modules(d)) continue;
    auto entry = std::make_shared<Entry>();
    {
      std::lock_guard lock(pending_mutex_);
      // A draw that came first built it (or is building it): each pipeline is built once.
      if (taken_.count(key) || !pending_.emplace(key, entry).second) continue;
    }
    uint64_t ns = 0;
    Finish(entry, TimedBuild(d, true, &ns));
    ++built;
    work_ns += ns;
  }
  if (!keys.empty()) {
    std::fprintf(stderr, "RENDER pipelines ahead of time: %llu of %zu listed, %.0f ms of work in %.1f s\n",
                 (unsigned long long)built, keys.size(), work_ns / 1e6, Since(start) / 1e9);
  }
  ahead_running_ = false;

  // After the list, wakes every save_period_ns or at stop, and saves only when a pipeline was
  // created or the list grew since the last save. The lock is dropped during the save so
  // StopAheadThread can set the stop flag meanwhile.
  uint64_t created_at_save = counters_.created.load();
  std::unique_lock lock(ahead_mutex_);
  for (;;) {
    ahead_cv_.wait_for(lock, std::chrono::nanoseconds(settings_.save_period_ns), [&] { return stop_ahead_; });
    if (stop_ahead_) return;
    const uint64_t created = counters_.created.load();
    const bool list_changed = list_changed_.exchange(false);
    if (created != created_at_save || list_changed) {
      created_at_save = created;
      lock.unlock();
      if (hooks_.save) hooks_.save();
      lock.lock();
    }
  }
}

// Collects every non-null handle from ready_ and from finished pending entries, then forgets all
// keys, so a later Get builds them again.
std::vector<VkPipeline> PipelineTable::TakeAllPipelines() {
  std::vector<VkPipeline> all;
  for (auto& [key, pipeline] : ready_) {
    if (pipeline) all.push_back(pipeline);
  }
  ready_.clear();
  std::lock_guard lock(pending_mutex_);
  for (auto& [key, entry] : pending_) {
    if (entry->ready && entry->pipeline) all.push_back(entry->pipeline);
  }
  pending_.clear();
  taken_.clear();
  return all;
}

}  // namespace zq6render
