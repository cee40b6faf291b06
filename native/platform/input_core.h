// The input core: reads every controller SDL offers on its own thread, "zq6-input", about a thousand
// times a second, and publishes one XInput-style sample per device that any thread reads without a lock.
//
// Devices are classified when they appear; guitars with a guitar map are read through it, SDL gamepads
// through SDL's gamepad layer, other instruments through a fixed raw layout. Samples change only when the
// device's state changes, each change with the next packet number (the first sample has packet 1).
// Entries of removed devices and superseded device tables live until the core is destroyed, so a reader
// may keep any table or entry pointer it loaded.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/guitar_classifier.h"
#include "platform/guitar_map.h"

namespace zq6plat {

// The published state of one device. Y axes are up-positive, as in XInput.
struct Sample : Pad {
  uint32_t packet = 0;   // counts the changes of the device's state; the first sample is 1
  uint64_t time_ns = 0;  // steady-clock time of the polling cycle that saw the change
};

struct CoreStats {
  uint64_t cycles = 0;
  uint64_t overruns = 0;  // cycles whose deadline had passed: the schedule restarted from then
  uint64_t longest_cycle_ns = 0;
  uint64_t changes = 0;  // samples published after a device's first
  uint64_t scans = 0;
  uint64_t opened = 0;
  uint64_t removed = 0;
  uint64_t last_cycle_ns = 0;  // steady-clock end of the last cycle
  uint64_t thread_cpu_ns = 0;  // the reader thread's CPU time, refreshed every 256 cycles
  std::vector<std::string> skipped;  // why devices were not opened, each reason once
};

// XInput bit of each SDL gamepad button (0 south .. 20); the guide-like buttons 5, 15 and 20 count only
// when the guide button is reported.
extern const std::array<uint16_t, 21> kXButton;
inline constexpr uint16_t kGuideBit = 0x0400;

namespace detail {

// One opened device. The sample is three words under a sequence lock: the writer makes the counter odd,
// stores the words and makes it even again; a reader retries while it is odd or changed under it.
struct Entry {
  DeviceInfo info;
  std::atomic<uint32_t> sequence{0};
  std::array<std::atomic<uint64_t>, 3> words{};  // [buttons|LT|RT|LX|LY], [RX|RY|packet], [time]
  std::atomic<bool> wireless{false};
  std::atomic<uint32_t> rumble{0};  // low-frequency strength << 16 | high-frequency strength
  std::atomic<bool> rumble_pending{false};

  void Write(const Sample& sample);
  Sample Read() const;
};

// The devices open at one moment, in the order they were opened. Never changes once published.
struct Table {
  std::vector<Entry*> entries;
  Entry* Find(uint64_t serial) const;
};

}  // namespace detail

class InputCore {
 public:
  struct Options {
    uint32_t poll_hz = 1000;        // clamped to 10 .. 8000
    bool guide = false;             // report the guide-like buttons
    bool background_events = true;  // SDL delivers joystick events while the window has no focus
    bool raw_instruments = true;    // open instruments SDL has no gamepad mapping for, with the raw layout
    std::string map_path;           // guitar_maps.ini
    void (*log)(const char* line) = nullptr;
  };

  InputCore();
  ~InputCore();  // stops the core first
  InputCore(const InputCore&) = delete;
  InputCore& operator=(const InputCore&) = delete;

  // Sets SDL's joystick hints and starts its gamepad subsystem; must have succeeded before Start.
  static bool InitSdl(const Options& options);
  static void QuitSdl();
  static uint64_t NowNs();  // steady clock

  // Loads the guitar maps and starts the reader thread, waiting at most 1.5 s for its first scan. True
  // at once when already started; false when SDL's gamepad subsystem is not running.
  bool Start(const Options& options);
  // Stops and joins the thread and publishes an empty table; harmless when not started.
  void Stop();

  std::vector<DeviceInfo> Devices() const;
  // False when no current device has the serial (before the first scan, after a removal).
  bool Read(uint64_t serial, Sample* out) const;
  // Applied by the reader thread in its next cycle; ignored for a serial no current device has.
  void Rumble(uint64_t serial, uint16_t low, uint16_t high);
  uint64_t Generation() const;  // tables published so far
  CoreStats Stats() const;

  // For tests and benchmarks, with the reader thread not started: does what Start does but runs the
  // first scan on the calling thread instead of starting the thread, and then one polling cycle per
  // RunCycle call. False when SDL's gamepad subsystem is not running.
  bool StartOnCallingThread(const Options& options);
  void RunCycle();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zq6plat
