// The renderer's pipelines: the ready table the draws consult first, the pending table of pipelines being
// built, the compile pool that builds new ones while the draws go on, the ahead-of-time thread that
// rebuilds the pipelines of earlier runs at start, and the list of every key used (pipelines.list).
//
// The table knows no device: building, finding a listed pipeline's shader modules and saving the files
// are hooks, so that the same code runs with Vulkan in the renderer and with a fake builder in tests.
//
// Threads: Get, GetBlocking, NoteUsed and the ready table belong to the renderer's thread. The pool's
// workers ("zq6-pipeline0"...) touch only the job queue (queue mutex) and the pending entries (pending
// mutex); the ahead-of-time thread the pending table, the list (list mutex) and the save hook. The pending
// and queue mutexes are never held together; the build hook runs with no lock held.
#pragma once

#include <vulkan/vulkan_core.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "render/pipeline_desc.h"

namespace zq6render {

struct PipelineCounters {
  std::atomic<uint64_t> listed_at_start{0};
  std::atomic<uint64_t> ahead_built{0};
  std::atomic<uint64_t> ahead_build_ns{0};
  std::atomic<uint64_t> ahead_used{0};        // ahead-of-time pipelines taken by draws
  std::atomic<uint64_t> waited_ns{0};         // draws waiting for pipelines being built
  std::atomic<uint64_t> demand_built{0};      // built on demand, by a draw or by the pool
  std::atomic<uint64_t> demand_build_ns{0};
  std::atomic<uint64_t> demand_build_max_ns{0};
  std::atomic<uint64_t> pool_used{0};         // pool pipelines taken by draws
  std::atomic<uint64_t> went_without{0};      // draws that went without their pipeline for a frame
  std::atomic<uint64_t> longest_queue{0};
  std::atomic<uint64_t> created{0};           // every build attempt
};

struct PipelineSettings {
  bool async = true;                   // ZQ6_PIPELINE_ASYNC not beginning with "0"
  uint64_t budget_ns = 8'000'000;      // ZQ6_PIPELINE_WAIT_MS, per frame
  uint32_t pool_threads = 2;           // CompilePoolSize of the machine
  bool list_enabled = true;            // a cache folder is set and no debug shaders replace the game's
  int64_t save_period_ns = 15'000'000'000;
};
// A frame's wait for pipelines is at most a minute, however large ZQ6_PIPELINE_WAIT_MS is.
inline constexpr double kMaxPipelineWaitMs = 60'000;
// The two switches over `s` (either may be null): ZQ6_PIPELINE_ASYNC and ZQ6_PIPELINE_WAIT_MS (float ms;
// negative and unreadable count as 0, more than kMaxPipelineWaitMs as that; empty changes nothing).
void ApplyPipelineEnvironment(const char* async, const char* wait_ms, PipelineSettings* s);

class PipelineTable {
 public:
  struct Hooks {
    // Builds (any thread, several at once); null when creation failed.
    std::function<VkPipeline(const PipelineDesc&)> build;
    // Fills the modules of a listed description; false when one is missing (the pipeline is not built).
    std::function<bool(PipelineDesc&)> find_modules;
    // Writes both files (the ahead-of-time thread's periodic save and the save when it stops).
    std::function<void()> save;
  };

  PipelineTable(PipelineSettings settings, Hooks hooks);
  ~PipelineTable();  // stops every thread; the caller destroys the pipelines first (TakeAllPipelines)
  PipelineTable(const PipelineTable&) = delete;
  PipelineTable& operator=(const PipelineTable&) = delete;

  // The keys read from pipelines.list at start (before any thread runs).
  void SetListedKeys(std::vector<std::string> keys);
  std::vector<std::string> ListedKeys();
  // True once (until the list changes again) when a key was added since the last call.
  bool TakeListChanged() { return list_changed_.exchange(false); }

  // The pipeline for a draw of frame `frame`; null when the draw must go without it now (its build goes
  // on, and a later draw finds it), or when its build failed.
  VkPipeline Get(const PipelineDesc& d, uint64_t frame);
  VkPipeline GetBlocking(const PipelineDesc& d, const std::string& key);
  void NoteUsed(const PipelineDesc& d, const std::string& key);

  void StartPool();
  // Drops the queued jobs: their entries become ready without a pipeline, so no waiter waits for ever.
  void StopPool();
  // Starts the pool and the ahead-of-time thread (nothing while the thread exists).
  void StartAheadThread();
  // Stops the pool and the ahead-of-time thread, then saves.
  void StopAheadThread();
  bool AheadRunning() const { return ahead_running_.load(); }
  size_t PoolThreads() const { return workers_.size(); }

  // Every pipeline of both tables (the threads stopped), the tables emptied.
  std::vector<VkPipeline> TakeAllPipelines();

  PipelineCounters& counters() { return counters_; }
  const PipelineSettings& settings() const { return settings_; }

 private:
  struct Entry {
    VkPipeline pipeline = VK_NULL_HANDLE;
    bool ready = false;
    bool requested = false;  // asked for by a draw, not by the ahead-of-time thread
  };
  struct Job {
    std::string key;
    PipelineDesc desc;
    std::shared_ptr<Entry> entry;
  };

  VkPipeline TimedBuild(const PipelineDesc& d, bool ahead, uint64_t* ns);
  void Finish(const std::shared_ptr<Entry>& entry, VkPipeline pipeline);
  // A draw has its pipeline (now in ready_): the pending entry goes, and the ahead-of-time thread leaves the
  // key. Called with pending_mutex_ held.
  void Taken(const std::string& key);
  void WorkerMain();
  void AheadMain();

  const PipelineSettings settings_;
  const Hooks hooks_;
  PipelineCounters counters_;

  std::unordered_map<std::string, VkPipeline> ready_;  // renderer thread

  std::mutex pending_mutex_;
  std::condition_variable pending_cv_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> pending_;
  std::unordered_set<std::string> taken_;  // the keys of ready_, for the ahead-of-time thread

  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<Job> queue_;
  bool stop_pool_ = false;
  std::vector<std::thread> workers_;

  uint64_t budget_frame_ = UINT64_MAX;
  uint64_t frame_waited_ns_ = 0;

  std::mutex ahead_mutex_;
  std::condition_variable ahead_cv_;
  bool stop_ahead_ = false;
  std::thread ahead_;
  std::atomic<bool> ahead_running_{false};

  std::mutex list_mutex_;
  std::unordered_set<std::string> known_;
  std::vector<std::string> list_;
  std::atomic<bool> list_changed_{false};
};

}  // namespace zq6render
