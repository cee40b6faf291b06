// The audio sink: carries the game's audio frames from the thread that renders them to an SDL3 output
// device without a lock on the audio path.
//
// One producer thread converts each guest frame into a single-producer single-consumer ring of
// interleaved frames (SubmitGuestFrame) and may wait for room (WaitForRoom). One consumer at a time
// takes frames from the ring: SDL's device thread, or, while there is no device, the software clock
// "zq6-audioclk" at the real-time rate. The consumer mixes each frame down to the device's channels
// with gain and clamping, puts silence out when the ring is empty (an underrun), and signals the
// producer per frame (the room word, on_consumed). While silent, the thread "zq6-audioprobe" looks for
// a device every 2 s and the clock hands over to the first one found.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/audio_format.h"

struct SDL_AudioStream;

namespace zq6plat::audio {

// A power-of-two ring of interleaved frames. The producer owns `write` and `cached_read`, the consumer
// `read` and `cached_write`; each counter sits on a cache line of its own.
struct FrameRing {
  // Deepest ring a sink makes (over 400 MB of frames): deeper queues are refused.
  static constexpr uint32_t kMaxSlots = 1u << 16;

  // The smallest power of two not below 2 × max(queue_frames, queue_limit) (queue_frames counted as at
  // least 2); 0 when that would pass kMaxSlots.
  static uint32_t SlotsFor(uint32_t queue_frames, uint32_t queue_limit);

  explicit FrameRing(uint32_t slots);  // slots: a power of two; zeroed frames
  ~FrameRing();
  FrameRing(const FrameRing&) = delete;
  FrameRing& operator=(const FrameRing&) = delete;

  float* Slot(uint64_t count) const { return frames + (count & mask) * kFrameFloats; }

  uint32_t slots;
  uint64_t mask;
  float* frames;  // slots × 1,536 floats, 64-byte aligned
  alignas(64) std::atomic<uint64_t> write{0};
  alignas(64) std::atomic<uint64_t> read{0};
  alignas(64) uint64_t cached_read = 0;
  alignas(64) uint64_t cached_write = 0;
};

// The test delay of a late output device: decimal seconds in text (null or empty: none) as
// milliseconds; text that is not a finite number, or not above 0, gives 0; at most one hour.
uint32_t LateDeviceMsFromText(const char* text);

class AudioSink {
 public:
  struct Options {
    uint32_t queue_frames = 8;           // pacing target; below 2 counts as 2
    uint32_t queue_limit = 0;            // deepest SetQueueFrames may ask for later
    uint32_t device_sample_frames = 512;  // SDL's device buffer, when not 0
    bool no_device = false;              // the software clock alone consumes
    bool silent_fallback = false;        // no device: run silent, look for one every 2 s
    uint32_t late_device_ms = 0;         // test aid: no device before this long after Open
    bool silence = false;                // put out silence, still consuming
    const std::atomic<bool>* mute = nullptr;  // live mute switch
    float gain = 1.0f;
    uint32_t channels = 0;  // submitted to the device: 2, or 6; 0 = 6, or 2 on a device of at most 2;
                            // any other count fails Open
    StereoFold fold;
    std::string app_name;   // SDL's application name, when not empty
    void (*on_consumed)(void* user) = nullptr;  // once per frame taken from the ring
    void* on_consumed_user = nullptr;
    std::string sdl_driver;  // SDL's audio driver, when not empty
    std::function<void(const std::string&)> log;  // every message of the sink
  };

  struct SinkStats {
    uint64_t submitted = 0;
    uint64_t dropped = 0;
    uint64_t played = 0;
    uint64_t underrun_episodes = 0;
    uint64_t underrun_frames = 0;
    uint64_t consumer_calls = 0;
    uint32_t queued = 0;
    uint32_t max_queued = 0;
    double max_consumer_us = 0;
    double max_submit_gap_ms = 0;
    double mean_submit_gap_ms = 0;  // 0 when no gap was measured
    uint32_t channels = 0;          // 0 while closed
  };

  AudioSink();
  ~AudioSink();  // closes
  AudioSink(const AudioSink&) = delete;
  AudioSink& operator=(const AudioSink&) = delete;

  // Opens a device (paused until Start), or the software clock (no_device, or no device with
  // silent_fallback). Already open: true, nothing changes. False with nothing running when no device
  // opens and there is no fallback, or the queue is too deep for a ring.
  bool Open(const Options& options);
  void Start();
  void Stop();
  // Stops the threads and the device; the ring stays allocated. Nothing when closed.
  void Close();

  // Producer: false when the frame was not taken (closed, stopping, or ring full: dropped and counted).
  bool SubmitGuestFrame(const uint8_t* guest_frame);
  // Producer: counts a frame it could not hand over (a bad address) as dropped.
  void DropFrame();
  // Producer: true once the queue is below the depth, false when the time passes first or the sink stops.
  bool WaitForRoom(uint32_t ms);

  // max(2, frames), never above the deepest queue allowed at Open.
  void SetQueueFrames(uint32_t frames);
  uint32_t QueueFrames() const;

  SinkStats Stats() const;
  // The queue, the device period and what SDL still holds, in milliseconds.
  double LatencyMs() const;
  bool UsingDevice() const;

  // Runs the consumer for `frames` frames into stream (null: consume without output).
  void PullInto(SDL_AudioStream* stream, uint32_t frames);

  // Live switches, read at the start of every consumer call.
  std::atomic<float> gain{1.0f};
  std::atomic<bool> silence{false};
  std::atomic<uint32_t> device_period_frames{0};

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zq6plat::audio
