// The audio path per guest frame: SubmitGuestFrame (byte swap and interleave into the ring) plus one
// consumer pull of that frame into an SDL3 stream (scale and clamp, stream copy, counters and the room
// word), against memcpy of the same 6,144 bytes in the same run. Goal: at most 25x the memcpy.
//
// The stream belongs to a device of SDL's dummy driver that stays paused, so nothing but the pull
// touches it; it is emptied every 128 frames.
#include <benchmark/benchmark.h>

#include <SDL3/SDL.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/audio_format.h"
#include "platform/audio_sink.h"

namespace {

using zq6plat::audio::AudioSink;
using zq6plat::audio::kGuestFrameBytes;

std::vector<uint8_t> ToneFrame() {
  std::vector<uint8_t> frame(kGuestFrameBytes);
  for (uint32_t i = 0; i < kGuestFrameBytes / 4; ++i) {
    const float v = 0.25f * std::sin(0.01f * float(i));
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    bits = __builtin_bswap32(bits);
    std::memcpy(frame.data() + i * 4, &bits, 4);
  }
  return frame;
}

void BM_Memcpy(benchmark::State& state) {
  const std::vector<uint8_t> source = ToneFrame();
  std::vector<uint8_t> target(kGuestFrameBytes);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), kGuestFrameBytes);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kGuestFrameBytes);
}
BENCHMARK(BM_Memcpy);

void BM_SubmitAndPull(benchmark::State& state) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  if (!SDL_InitSubSystem(SDL_INIT_AUDIO)) {
    state.SkipWithError(SDL_GetError());
    return;
  }
  const SDL_AudioSpec spec{SDL_AUDIO_F32, 6, 48000};
  SDL_AudioStream* stream = SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &spec, nullptr, nullptr);
  if (!stream) {
    state.SkipWithError(SDL_GetError());
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return;
  }
  AudioSink::Options options;
  options.queue_frames = 8;
  options.no_device = true;  // paused and never started: only the benchmark consumes
  AudioSink sink;
  sink.Open(options);
  const std::vector<uint8_t> frame = ToneFrame();
  uint32_t n = 0;
  for (auto _ : state) {
    sink.SubmitGuestFrame(frame.data());
    sink.PullInto(stream, 1);
    if (++n % 128 == 0) SDL_ClearAudioStream(stream);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kGuestFrameBytes);
  if (sink.Stats().dropped != 0 || sink.Stats().underrun_frames != 0) state.SkipWithError("frames lost");
  sink.Close();
  SDL_DestroyAudioStream(stream);
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
}
BENCHMARK(BM_SubmitAndPull);

}  // namespace
