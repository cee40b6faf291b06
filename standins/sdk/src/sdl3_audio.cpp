// SDL3 audio device streams over SDL2's callback devices. A stream owns one SDL2 device and a byte
// queue preallocated at open; SDL2's pull asks the SDL3 callback for the bytes still missing and then
// copies from the queue, putting silence where it runs short.
//
// Test seam: REX_TEST_AUDIO_DEVICE_CHANNELS (1 to 8) is the channel count every device reports (SDL2's
// disk and dummy drivers take any count), so code that reacts to a stereo or mono device can run
// headless. The device still plays what it was opened with.
#include <SDL3/SDL_audio.h>
#include <SDL3/SDL_init.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "sdl2_audio.h"

// Defines SDL3's opaque stream type, one per opened device. It holds the SDL3 callback, the
// reported format and a fixed-size ring of queued bytes that the SDL2 device thread drains.
struct SDL_AudioStream {
  rex::sdl2::Playback* playback = nullptr;
  SDL_AudioDeviceID device = 0;
  SDL_AudioStreamCallback callback = nullptr;
  void* userdata = nullptr;
  SDL_AudioSpec format{};  // what the device has (channel count as reported)
  int sample_frames = 0;
  std::string name;

  std::mutex mutex;  // guards the queue
  // Ring buffer: capacity is queue.size(), set once at open and never resized. head is the oldest
  // byte and size the number of bytes queued, so free space is capacity minus size.
  std::vector<uint8_t> queue;
  size_t head = 0;
  size_t size = 0;
};

namespace {

constexpr int kDefaultSampleFrames = 512;
// Floor of the ring's size, 1 MiB in bytes.
constexpr size_t kMinQueueBytes = size_t{1} << 20;
constexpr SDL_AudioDeviceID kPhysicalBase = 0x40000000u;  // physical ids: base + index + 1

// The hint holds SDL2's sample count, a 16-bit value: anything else gives the default.
int SampleFramesHint() {
  // Any text that is not a whole decimal in 1..65535 falls back to 512. For example, "1024x" fails
  // the end check and "70000" fails the range check.
  const char* text = rex::sdl2::Hint("SDL_AUDIO_DEVICE_SAMPLE_FRAMES");
  if (!text || !*text) return kDefaultSampleFrames;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < 1 || value > 65535) return kDefaultSampleFrames;
  return int(value);
}

int ReportedChannels(int actual) {
  const char* text = std::getenv("REX_TEST_AUDIO_DEVICE_CHANNELS");
  if (!text || !*text) return actual;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // Malformed or out-of-range text here keeps the device's real channel count.
  return *end == '\0' && value >= 1 && value <= 8 ? int(value) : actual;
}

struct Registry {
  std::mutex mutex;
  // Maps each open stream's SDL2 device id to its stream, so format and name queries on that id
  // are answered from the stream.
  std::unordered_map<SDL_AudioDeviceID, SDL_AudioStream*> open;
};

Registry& Streams() {
  static Registry* registry = new Registry;  // never destroyed: devices may close while the process exits
  return *registry;
}

// Copies up to len bytes in two pieces across the wrap point. For example, with capacity 8, head
// 6, size 5 and len 4: n is 4, the first 2 bytes come from 6..7 and the next 2 from 0..1; head
// becomes 2 and size 1.
size_t Take(SDL_AudioStream* stream, uint8_t* out, size_t len) {
  std::lock_guard lock(stream->mutex);
  const size_t n = std::min(len, stream->size);
  const size_t capacity = stream->queue.size();
  const size_t first = std::min(n, capacity - stream->head);
  std::memcpy(out, stream->queue.data() + stream->head, first);
  std::memcpy(out + first, stream->queue.data(), n - first);
  stream->head = (stream->head + n) % capacity;
  stream->size -= n;
  return n;
}

// Runs on SDL2's device thread without holding the stream mutex, so the callback may call
// PutAudioStreamData. The callback is asked for the bytes still missing: len 4096 with 1024 queued
// asks for 3072, and a queue holding len or more asks for 0.
void Pull(void* user, uint8_t* out, int len) {
  auto* stream = static_cast<SDL_AudioStream*>(user);
  if (stream->callback) {
    const int queued = SDL_GetAudioStreamQueued(stream);
    stream->callback(stream->userdata, stream, std::max(0, len - queued), len);
  }
  const size_t got = Take(stream, out, size_t(len));
  std::memset(out + got, 0, size_t(len) - got);  // float silence is all zero bits
}

}  // namespace

SDL_AudioStream* zq6sdl3_OpenAudioDeviceStream(SDL_AudioDeviceID device, const SDL_AudioSpec* spec,
                                               SDL_AudioStreamCallback callback, void* userdata) {
  // Only the default playback id or a physical id above the base passes; either way, OpenPlayback
  // opens SDL2's default device.
  if (device != SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK && (device <= kPhysicalBase)) {
    rex::sdl2::SetError("not a playback device");
    return nullptr;
  }
  if (!spec || spec->format != SDL_AUDIO_F32 || spec->freq <= 0) {
    rex::sdl2::SetError("only 32-bit float streams are supported");
    return nullptr;
  }
  auto* stream = new SDL_AudioStream;
  stream->callback = callback;
  stream->userdata = userdata;
  rex::sdl2::DeviceFormat have;
  stream->playback = rex::sdl2::OpenPlayback(spec->channels, spec->freq, SampleFramesHint(), Pull, stream, &have);
  if (!stream->playback) {
    delete stream;
    return nullptr;
  }
  stream->device = rex::sdl2::PlaybackDevice(stream->playback);
  // Channels here may be the test override, while queue sizing below uses the requested channel
  // count that the callback writes.
  stream->format = {SDL_AUDIO_F32, ReportedChannels(have.channels), have.freq};
  stream->sample_frames = have.samples;
  // The name is that of device index 0, when SDL2 lists any device.
  const char* name = rex::sdl2::CountPlayback() > 0 ? rex::sdl2::PlaybackName(0) : nullptr;
  stream->name = name ? name : "";
  // For example, 512 frames of 2 channels give 4096 bytes; 16 times that is 64 KiB, so the 1 MiB
  // floor wins.
  const size_t buffer_bytes = size_t(have.samples) * size_t(std::max(1, spec->channels)) * sizeof(float);
  stream->queue.assign(std::max(kMinQueueBytes, 16 * buffer_bytes), 0);
  // Registered only after every field is set, so a lookup never sees a half-built stream.
  std::lock_guard lock(Streams().mutex);
  Streams().open[stream->device] = stream;
  return stream;
}

SDL_AudioDeviceID zq6sdl3_GetAudioStreamDevice(SDL_AudioStream* stream) { return stream ? stream->device : 0; }

bool zq6sdl3_GetAudioDeviceFormat(SDL_AudioDeviceID device, SDL_AudioSpec* spec, int* sample_frames) {
  rex::sdl2::DeviceFormat format;
  {
    std::lock_guard lock(Streams().mutex);
    auto it = Streams().open.find(device);
    if (it != Streams().open.end()) {
      if (spec) *spec = it->second->format;
      if (sample_frames) *sample_frames = it->second->sample_frames;
      return true;
    }
  }
  // A physical id maps back to id minus base minus one, so 0x40000003 gives index 2; the default
  // id maps to index 0.
  const int index = device == SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK ? 0 : int(device - kPhysicalBase) - 1;
  if (device != SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK && device <= kPhysicalBase) {
    rex::sdl2::SetError("unknown audio device");
    return false;
  }
  if (!rex::sdl2::PlaybackFormat(index, &format)) return false;
  if (spec) *spec = {SDL_AUDIO_F32, ReportedChannels(format.channels), format.freq};
  if (sample_frames) *sample_frames = format.samples;
  return true;
}

const char* zq6sdl3_GetAudioDeviceName(SDL_AudioDeviceID device) {
  {
    std::lock_guard lock(Streams().mutex);
    auto it = Streams().open.find(device);
    // An empty name is reported as null.
    if (it != Streams().open.end()) return it->second->name.empty() ? nullptr : it->second->name.c_str();
  }
  if (device <= kPhysicalBase || device == SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK) return nullptr;
  return rex::sdl2::PlaybackName(int(device - kPhysicalBase) - 1);
}

bool zq6sdl3_ResumeAudioStreamDevice(SDL_AudioStream* stream) {
  if (!stream) return false;
  rex::sdl2::PausePlayback(stream->playback, false);
  return true;
}

bool zq6sdl3_PauseAudioStreamDevice(SDL_AudioStream* stream) {
  if (!stream) return false;
  rex::sdl2::PausePlayback(stream->playback, true);
  return true;
}

bool zq6sdl3_PutAudioStreamData(SDL_AudioStream* stream, const void* buf, int len) {
  if (!stream || !buf || len < 0) {
    rex::sdl2::SetError("invalid audio stream data");
    return false;
  }
  std::lock_guard lock(stream->mutex);
  const size_t capacity = stream->queue.size();
  // A write that does not fit is refused whole; nothing is queued partially.
  if (size_t(len) > capacity - stream->size) {
    rex::sdl2::SetError("audio stream queue is full");
    return false;
  }
  // The tail follows the queued bytes and wraps. For example, capacity 8, head 6 and size 1 give
  // tail 7, so a 3-byte write puts 1 byte at 7 and 2 at 0..1.
  const size_t tail = (stream->head + stream->size) % capacity;
  const size_t first = std::min(size_t(len), capacity - tail);
  const auto* bytes = static_cast<const uint8_t*>(buf);
  std::memcpy(stream->queue.data() + tail, bytes, first);
  std::memcpy(stream->queue.data(), bytes + first, size_t(len) - first);
  stream->size += size_t(len);
  return true;
}

int zq6sdl3_GetAudioStreamQueued(SDL_AudioStream* stream) {
  if (!stream) return -1;
  std::lock_guard lock(stream->mutex);
  return int(stream->size);
}

bool zq6sdl3_ClearAudioStream(SDL_AudioStream* stream) {
  if (!stream) return false;
  std::lock_guard lock(stream->mutex);
  // Drops the queued bytes; the ring's memory stays allocated.
  stream->head = 0;
  stream->size = 0;
  return true;
}

void zq6sdl3_DestroyAudioStream(SDL_AudioStream* stream) {
  if (!stream) return;
  {
    // Unregistered first so lookups stop finding it. ClosePlayback then waits for a running Pull,
    // which uses the stream, before the delete.
    std::lock_guard lock(Streams().mutex);
    Streams().open.erase(stream->device);
  }
  rex::sdl2::ClosePlayback(stream->playback);
  delete stream;
}

SDL_AudioDeviceID* zq6sdl3_GetAudioPlaybackDevices(int* count) {
  const int n = rex::sdl2::CountPlayback();
  if (n < 0) {
    if (count) *count = 0;
    return nullptr;
  }
  // One extra slot holds the terminating 0; the memory comes from SDL2's allocator.
  auto* ids = static_cast<SDL_AudioDeviceID*>(rex::sdl2::Malloc(sizeof(SDL_AudioDeviceID) * size_t(n + 1)));
  if (!ids) return nullptr;
  for (int i = 0; i < n; ++i) ids[i] = kPhysicalBase + SDL_AudioDeviceID(i) + 1;
  ids[n] = 0;
  if (count) *count = n;
  return ids;
}
