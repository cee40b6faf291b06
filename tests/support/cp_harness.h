// Test harness of the command processor: a physical view of exactly 512 MiB followed by an inaccessible
// page (so any access past its end faults instead of passing silently), a sink and an interrupt callback
// that record what they see, and helpers that write and execute PM4 streams.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <chrono>
#include <thread>

#include "gpu/command_processor.h"
#include "gpu/pm4_writer.h"

namespace zq6test {

namespace pm4 = zq6gpu::pm4;

class PhysicalView {
 public:
  PhysicalView() {
    const size_t total = zq6k::mem::kPhysicalMemorySize + kGuard;
    void* p = mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return;
    if (mprotect(p, zq6k::mem::kPhysicalMemorySize, PROT_READ | PROT_WRITE) != 0) {
      munmap(p, total);
      return;
    }
    base_ = static_cast<uint8_t*>(p);
  }
  ~PhysicalView() {
    if (base_) munmap(base_, zq6k::mem::kPhysicalMemorySize + kGuard);
  }
  PhysicalView(const PhysicalView&) = delete;
  PhysicalView& operator=(const PhysicalView&) = delete;

  uint8_t* data() const { return base_; }
  uint8_t* at(uint32_t address) const { return base_ + address; }
  uint32_t LoadBE(uint32_t address) const { return __builtin_bswap32(LoadHost(address)); }
  uint32_t LoadHost(uint32_t address) const {
    uint32_t v;
    std::memcpy(&v, base_ + address, 4);
    return v;
  }
  void StoreBE(uint32_t address, uint32_t value) const {
    const uint32_t be = __builtin_bswap32(value);
    std::memcpy(base_ + address, &be, 4);
  }

 private:
  static constexpr size_t kGuard = 4096;
  uint8_t* base_ = nullptr;
};

struct SinkCall {
  std::string what;  // "load", "load_immediate", "draw", "swap"
  uint32_t a = 0, b = 0, c = 0;
  std::vector<uint32_t> words;
  zq6gpu::DrawParams draw;
};

class RecordingSink : public zq6gpu::Sink {
 public:
  void OnShaderLoad(uint32_t type, uint32_t address, uint32_t dwords) override {
    Push({"load", type, address, dwords, {}, {}});
  }
  void OnShaderLoadImmediate(uint32_t type, const uint32_t* words, uint32_t count) override {
    Push({"load_immediate", type, count, 0, std::vector<uint32_t>(words, words + count), {}});
  }
  void OnDraw(const uint32_t* registers, const zq6gpu::DrawParams& params) override {
    Push({"draw", 0, 0, 0, {}, params});
    if (on_draw) on_draw();
  }
  void OnSwap(const uint32_t* registers, uint32_t front, uint32_t width, uint32_t height) override {
    Push({"swap", front, width, height, {}, {}});
    swaps.fetch_add(1);
  }
  void OnIdle() override { idles.fetch_add(1); }

  std::vector<SinkCall> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::atomic<int> idles{0};
  std::atomic<int> swaps{0};
  std::function<void()> on_draw;  // runs on the GPU thread inside OnDraw

 private:
  void Push(SinkCall c) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(c));
  }
  std::mutex mutex_;
  std::vector<SinkCall> calls_;
};

struct Interrupt {
  uint32_t source, cpu;
  bool operator==(const Interrupt&) const = default;
};

// Where the tests put their streams and data in physical memory.
inline constexpr uint32_t kStreamAddress = 0x00100000;
inline constexpr uint32_t kStreamBytes = 0x00100000;
inline constexpr uint32_t kDataAddress = 0x00400000;

// Everything a test touches, public so that table rows (lambdas) can reach it.
class ProcessorFixture {
 public:
  bool Init() {
    if (!view_.data()) return false;
    zq6gpu::Callbacks callbacks;
    callbacks.interrupt = [this](uint32_t source, uint32_t cpu) {
      std::lock_guard lock(interrupt_mutex_);
      interrupts_.push_back({source, cpu});
    };
    processor_ = std::make_unique<zq6gpu::CommandProcessor>(zq6gpu::GuestMemory{nullptr, view_.data()}, &sink_,
                                                             std::move(callbacks));
    return true;
  }

  // A writer over a flat stream buffer at `address`.
  pm4::Writer StreamAt(uint32_t address, uint32_t bytes = kStreamBytes) { return pm4::Writer(view_.at(address), bytes); }

  struct Result {
    bool ok = true;         // no packet failed
    uint32_t consumed = 0;  // dwords the stream moved
  };
  // Executes the dwords a builder writes at kStreamAddress the way a batch does: packet after packet,
  // stopping at the first failure.
  Result Execute(const std::function<void(pm4::Writer&)>& build) { return ExecuteAt(kStreamAddress, build); }
  Result ExecuteAt(uint32_t address, const std::function<void(pm4::Writer&)>& build) {
    pm4::Writer w = StreamAt(address);
    build(w);
    return ExecuteWords(address, static_cast<uint32_t>(w.written()));
  }
  Result ExecuteWords(uint32_t address, uint32_t dwords) {
    pm4::Reader reader(view_.at(address), dwords * 4, 0, dwords * 4);
    Result r;
    while (reader.remaining() > 0) {
      if (!processor_->ExecutePacket(reader)) {
        r.ok = false;
        break;
      }
    }
    r.consumed = (dwords * 4 - reader.remaining()) / 4;
    return r;
  }

  uint32_t Reg(uint32_t index) const { return processor_->ReadRegisterValue(index); }
  std::vector<Interrupt> Interrupts() {
    std::lock_guard lock(interrupt_mutex_);
    return interrupts_;
  }

  PhysicalView view_;
  RecordingSink sink_;
  std::unique_ptr<zq6gpu::CommandProcessor> processor_;
  std::mutex interrupt_mutex_;
  std::vector<Interrupt> interrupts_;
};

// Waits (yielding, then sleeping 100 us) until the condition holds or the time-out passes.
inline bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (int i = 0;; ++i) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (i < 100) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
}

// Run() on its own thread for the life of the object.
class RunThread {
 public:
  explicit RunThread(zq6gpu::CommandProcessor& p)
      : processor_(p), thread_([this] {
          processor_.Run();
          finished_.store(true);
        }) {}
  ~RunThread() { Stop(); }
  // Asks for the stop and waits for Run to return; false when it did not return within the time-out.
  bool Stop(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    if (!thread_.joinable()) return true;
    processor_.RequestStop();
    const bool returned = WaitFor([this] { return finished_.load(); }, timeout);
    thread_.join();
    return returned;
  }

 private:
  zq6gpu::CommandProcessor& processor_;
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

template <typename Base>
class ProcessorTestOf : public Base, public ProcessorFixture {
 protected:
  void SetUp() override {
    if (!Init()) GTEST_SKIP() << "cannot map a 512 MiB physical view";
  }
};
using ProcessorTest = ProcessorTestOf<::testing::Test>;

}  // namespace zq6test
