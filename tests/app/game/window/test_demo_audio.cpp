// Whole runs of zq6 with the demo game's audio: the game's render-driver callback feeds the native
// audio system, SDL2's disk driver writes what the device played, and the file is read back: each
// channel carries its own tone, in the order and at the level the game rendered it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/read_file.h"
#include "support/text_search.h"
#include "support/zq6_run.h"

namespace game_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using DemoAudio = Zq6Run;

constexpr double kRate = 48000.0;
// The demo's tones, front left to surround right, each at 0.25.
constexpr double kToneHz[6] = {440, 550, 660, 110, 770, 880};
constexpr double kLevel = 0.25;

struct Played {
  std::vector<float> samples;  // interleaved
  int channels = 0;
  size_t Rows() const { return samples.size() / size_t(channels); }
  float At(size_t row, int c) const { return samples[row * size_t(channels) + size_t(c)]; }
};

Played ReadPlayed(const std::filesystem::path& file, int channels) {
  const std::string bytes = zq6test::ReadWhole(file);
  Played p;
  p.channels = channels;
  p.samples.resize(bytes.size() / 4 / size_t(channels) * size_t(channels));
  std::memcpy(p.samples.data(), bytes.data(), p.samples.size() * 4);
  return p;
}

// The first row from which every row up to `rows` later holds sound (leading silence skipped).
size_t FirstSoundRow(const Played& p, size_t from = 0) {
  for (size_t r = from; r < p.Rows(); ++r) {
    if (p.At(r, 0) != 0.0f) return r;
  }
  return p.Rows();
}

// Amplitude of the frequency hz in a column over [begin, end), by a single-bin transform.
double LevelAt(const Played& p, int c, size_t begin, size_t end, double hz) {
  double re = 0, im = 0;
  for (size_t r = begin; r < end; ++r) {
    const double phase = 2 * M_PI * hz * double(r) / kRate;
    re += p.At(r, c) * std::cos(phase);
    im += p.At(r, c) * std::sin(phase);
  }
  return 2 * std::hypot(re, im) / double(end - begin);
}

// Stretches of 0.1 s (a whole number of periods of every tone) from the first sound on, without a
// gap of silence from a late frame of the loaded machine.
std::vector<size_t> SoundChunks(const Played& p) {
  constexpr size_t kChunk = 4800;
  std::vector<size_t> starts;
  for (size_t r = FirstSoundRow(p) + kChunk; r + 2 * kChunk < p.Rows(); r += kChunk) {
    size_t zeros = 0, longest = 0;
    for (size_t i = r; i < r + kChunk; ++i) longest = std::max(longest, zeros = p.At(i, 0) == 0.0f ? zeros + 1 : 0);
    if (longest < 4) starts.push_back(r);
  }
  return starts;
}

// The stretches of silence (at least four rows of zeros in the front left and low-frequency columns, which
// a tone never has) that begin within `rows` rows of the first sound and end before the last sound.
size_t SilentGaps(const Played& p, size_t rows) {
  const size_t first = FirstSoundRow(p);
  size_t last = p.Rows();
  while (last > first && p.At(last - 1, 0) == 0.0f) --last;
  size_t gaps = 0, zeros = 0;
  for (size_t r = first; r < last; ++r) {
    zeros = p.At(r, 0) == 0.0f && p.At(r, 3) == 0.0f ? zeros + 1 : 0;
    if (zeros == 4 && r - 3 < first + rows) ++gaps;
  }
  return gaps;
}

// The frequency of a tone in a column over [begin, end): half-periods between the first and the last sign
// change, each placed between its two samples by linear interpolation. (Counting the sign changes of the
// whole window would be off by one of them by the tone's phase: 5 Hz in a tenth of a second.)
double ZeroCrossingHz(const Played& p, int c, size_t begin, size_t end) {
  size_t crossings = 0;
  double first = 0, last = 0;
  for (size_t r = begin + 1; r < end; ++r) {
    const double a = p.At(r - 1, c), b = p.At(r, c);
    if ((a < 0) == (b < 0)) continue;
    const double at = double(r - 1) + a / (a - b);
    if (crossings++ == 0) first = at;
    last = at;
  }
  if (crossings < 2) return 0;
  return double(crossings - 1) / 2.0 / ((last - first) / kRate);
}

double PeakLevel(const Played& p, int c, size_t begin, size_t end) {
  double sum = 0;
  for (size_t r = begin; r < end; ++r) sum += double(p.At(r, c)) * p.At(r, c);
  return std::sqrt(sum / double(end - begin)) * std::sqrt(2.0);
}

using zq6test::Occurrences;

// Each of the six columns holds its own tone at its level, over the stretches of sound.
void ExpectSixTones(const Played& p) {
  const std::vector<size_t> chunks = SoundChunks(p);
  ASSERT_GE(chunks.size(), 10u) << "less than a second of sound";
  for (int c = 0; c < 6; ++c) {
    double hz = 0, level = 0;
    for (size_t r : chunks) hz += ZeroCrossingHz(p, c, r, r + 4800), level += PeakLevel(p, c, r, r + 4800);
    EXPECT_NEAR(hz / double(chunks.size()), kToneHz[c], kToneHz[c] * 0.005) << "channel " << c;
    EXPECT_NEAR(level / double(chunks.size()), kLevel, kLevel * 0.02) << "channel " << c;
  }
}

class DiskRun : public DemoAudio {
 protected:
  zq6test::ChildRun Run(Env env, std::vector<std::string> args = {}) {
    env.emplace_back("SDL_AUDIODRIVER", "disk");
    env.emplace_back("SDL_DISKAUDIOFILE", file_.string());
    env.emplace_back("ZQ6_DEMO_AUDIO", "1");
    args.push_back(DemoRoot());
    zq6test::ChildRun run = RunZq6(std::move(env), std::move(args));
    EXPECT_EQ(run.status, 0) << run.output;
    ExpectDemoPassed(run.output);
    return run;
  }
  std::filesystem::path file_ = home() / "played.raw";
};

TEST_F(DiskRun, EachOfTheSixChannelsCarriesItsToneAtItsLevel) {
  const zq6test::ChildRun run = Run({});
  // With the native threads the game's callback runs on the pump's own native thread.
  EXPECT_THAT(run.output, HasSubstr("AUDIO pump native: the game's render-driver callback runs on a native thread"));
  EXPECT_THAT(run.output, HasSubstr("AUDIO client registered natively: callback 826F0000, 2 queued frames\n"));
  EXPECT_EQ(Occurrences(run.output, "AUDIO mixer thread: "), 1u) << run.output;
  EXPECT_THAT(run.output, HasSubstr("demo: audio bad descriptor r=80070057"));
  EXPECT_THAT(run.output, HasSubstr("AUDIO SDL audio endpoint 'System audio output device': 6 ch, 48000 Hz, "
                                    "period 128 frames; submitting 6 ch"));
  EXPECT_THAT(run.output, HasSubstr("demo: audio callbacks "));
  ExpectSixTones(ReadPlayed(file_, 6));
}

// A steady run plays on without a gap of silence; a machine too loaded to feed the device in time shows
// as the sink's own underruns, which the tone-level checks above step over. Every gap heard within the
// first 9 s is one the sink counted by its tenth second; with the game's queue at its safe depth there is
// normally none at all.
TEST_F(DiskRun, ASteadyRunHasNoGapTheSinkDidNotCount) {
  const zq6test::ChildRun run =
      Run({{"ZQ6_AUDIO_TRACE", "1"}, {"ZQ6_DEMO_AUDIO_SECONDS", "11"}}, {"--audio_latency=safe"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(run.output, m, std::regex("AUDIO T\\+10s audio: [^\n]* (\\d+) underruns,")))
      << run.output;
  const Played p = ReadPlayed(file_, 6);
  ASSERT_GT(p.Rows(), FirstSoundRow(p) + 9 * 48000) << "less than 9 s of sound";
  EXPECT_LE(SilentGaps(p, 9 * 48000), size_t(std::stoul(m[1]))) << m.str();
}

// The runtime's render-driver path (the SDK's threads call the game's callback) plays through the native
// audio system the same tones; its statistics line has no callback count.
TEST_F(DiskRun, TheRuntimesPumpPlaysTheSameTonesThroughTheNativeAudioSystem) {
  const zq6test::ChildRun run =
      Run({{"ZQ6_AUDIO_TRACE", "1"}, {"ZQ6_DEMO_AUDIO_SECONDS", "11"}}, {"--audio_pump=sdk"});
  EXPECT_THAT(run.output, Not(HasSubstr("AUDIO pump native")));
  EXPECT_THAT(run.output, Not(HasSubstr("AUDIO client registered natively")));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(run.output, m, std::regex("AUDIO T\\+10s audio: 6 ch, [^\n]*\n"))) << run.output;
  EXPECT_THAT(m.str(), Not(HasSubstr("callbacks"))) << m.str();
  EXPECT_THAT(m.str(), HasSubstr(" | latency estimate ")) << m.str();
  // The runtime's queue holds at most its depth (the low preset's 2).
  const std::string line = m.str();
  std::smatch max;
  ASSERT_TRUE(std::regex_search(line, max, std::regex("queue \\d+ \\(max (\\d+)\\)"))) << line;
  EXPECT_LE(std::stoi(max[1]), 2) << line;
  ExpectSixTones(ReadPlayed(file_, 6));
}

TEST_F(DiskRun, WithTheRuntimesThreadsThePumpStaysWithTheRuntime) {
  const zq6test::ChildRun run = Run({}, {"--threads=sdk"});
  EXPECT_THAT(run.output, HasSubstr("AUDIO pump native needs --threads=native: staying with the runtime's\n"));
  EXPECT_THAT(run.output, Not(HasSubstr("AUDIO client registered natively")));
  ExpectSixTones(ReadPlayed(file_, 6));
}

// A device that comes 3 s late: silence, then "is here" at the probe's next look (every 2 s: about 4 s after
// the sink opened, never at the look before, at 2 s, nor as late as the look after, at 6 s), then the tone.
// Both moments are when the test reads the lines, which a loaded machine delays.
TEST_F(DiskRun, ALateDeviceTakesOverAndTheToneStarts) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point opened{}, here{};
  DemoAudio::RunZq6({{"SDL_AUDIODRIVER", "disk"}, {"SDL_DISKAUDIOFILE", file_.string()}, {"ZQ6_DEMO_AUDIO", "1"},
                     {"ZQ6_DEMO_AUDIO_SECONDS", "8"}, {"ZQ6_TEST_AUDIO_LATE", "3"}},
                    {DemoRoot()}, [&](const std::string& output) {
                      if (opened == Clock::time_point{} && output.find("AUDIO no audio output device") != std::string::npos) {
                        opened = Clock::now();
                      }
                      if (output.find("' is here: sound starts") == std::string::npos) return false;
                      here = Clock::now();
                      return true;
                    });
  ASSERT_NE(opened, Clock::time_point{});
  ASSERT_NE(here, Clock::time_point{});
  const double found_after = std::chrono::duration<double>(here - opened).count();
  EXPECT_GT(found_after, 2.5);
  EXPECT_LT(found_after, 5.8);
  const Played p = ReadPlayed(file_, 6);
  const size_t first = FirstSoundRow(p);
  ASSERT_LT(first + 48000, p.Rows()) << "less than a second of sound";
  // The median of five tenths of a second: a loaded machine may let the device play a gap of silence in one.
  std::vector<double> hz;
  for (size_t r = first + 2400; r < first + 26400; r += 4800) hz.push_back(ZeroCrossingHz(p, 0, r, r + 4800));
  std::nth_element(hz.begin(), hz.begin() + 2, hz.end());
  EXPECT_NEAR(hz[2], 440.0, 440.0 * 0.01);
}

// An overrun: the burst's frames past the ring are dropped and counted, and every submit answers 0 (the
// demo checks that).
TEST_F(DiskRun, ABurstIsDroppedAndCounted) {
  const zq6test::ChildRun run =
      Run({{"ZQ6_AUDIO_TRACE", "1"}, {"ZQ6_DEMO_AUDIO_SECONDS", "11"}, {"ZQ6_DEMO_AUDIO_BURST", "40"}});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(run.output, m,
                                std::regex("AUDIO T\\+10s audio: 6 ch, \\d+ frames submitted, \\d+ played, \\d+ underruns, "
                                           "(\\d+) dropped, queue \\d+ \\(max (\\d+)\\)[^\n]* \\| \\d+ callbacks")))
      << run.output;
  // 40 frames into a 16-slot ring holding up to 2: at least 20 go.
  EXPECT_GE(std::stoi(m[1]), 20) << m.str();
  EXPECT_LE(std::stoi(m[2]), 16) << m.str();
}

// Two stalls within 5 s raise the queue by one frame; the deepest queue never passes the depth it had. The
// count starts again every 5 s, so three stalls: two of them fall within one count however they lie. A
// loaded machine may starve the output more often than the stalls do: the queue grows all the same, from
// its 2 frames to 3 first, and perhaps further.
TEST_F(DiskRun, RepeatedStallsRaiseTheQueueWhenAdaptive) {
  const zq6test::ChildRun run = Run({{"ZQ6_AUDIO_ADAPTIVE", "1"}, {"ZQ6_DEMO_AUDIO_STALL_MS", "200"},
                                     {"ZQ6_DEMO_AUDIO_STALLS", "3"}, {"ZQ6_AUDIO_TRACE", "1"},
                                     {"ZQ6_DEMO_AUDIO_SECONDS", "11"}});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(run.output, m,
                                std::regex("AUDIO adaptive: the output starved (\\d+) times, queue raised to 3 frames "
                                           "\\(16\\.0 ms\\)\n")))
      << run.output;
  EXPECT_GE(std::stoi(m[1]), 2) << m.str();
  // The deepest queue of the whole run, in the last statistics line, against the last depth raised to.
  int depth = 2;
  std::string stats;
  for (std::string rest = run.output;
       std::regex_search(rest, m, std::regex("queue raised to (\\d+) frames|AUDIO T\\+\\d+s audio: [^\n]*"));
       rest = m.suffix()) {
    if (m[1].matched) {
      depth = std::stoi(m[1]);
    } else {
      stats = m.str();
    }
  }
  ASSERT_TRUE(std::regex_search(stats, m, std::regex("queue \\d+ \\(max (\\d+)\\)"))) << run.output;
  EXPECT_LE(std::stoi(m[1]), depth) << stats;
}

TEST_F(DemoAudio, TwiceRegistersNativelyTwiceEachWithItsOwnThread) {
  const zq6test::ChildRun run = RunZq6({{"ZQ6_DEMO_AUDIO", "twice"}, {"ZQ6_DEMO_AUDIO_SECONDS", "2"}}, {DemoRoot()});
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectDemoPassed(run.output);
  EXPECT_EQ(Occurrences(run.output, "AUDIO client registered natively: callback 826F0000"), 2u) << run.output;
  EXPECT_EQ(Occurrences(run.output, "AUDIO mixer thread: "), 2u) << run.output;
}

// Left = (FL + 0.7071 C + 0.7071 SL) x 0.5858, right the same with FR and SR; the low-frequency channel
// is left out.
TEST_F(DiskRun, AStereoDeviceGetsTheFoldOfTheSixChannels) {
  const zq6test::ChildRun run = Run({{"REX_TEST_AUDIO_DEVICE_CHANNELS", "2"}});
  EXPECT_THAT(run.output, HasSubstr("': 2 ch, 48000 Hz, period 128 frames; submitting 2 ch"));
  const Played p = ReadPlayed(file_, 2);
  const std::vector<size_t> chunks = SoundChunks(p);
  ASSERT_GE(chunks.size(), 10u) << "less than a second of sound";
  const double g = 0.5857864, side = 0.70710677 * g;
  const double expected[2][6] = {{g, 0, side, 0, side, 0}, {0, g, side, 0, 0, side}};
  for (int c = 0; c < 2; ++c) {
    for (int tone = 0; tone < 6; ++tone) {
      double level = 0;
      for (size_t r : chunks) level += LevelAt(p, c, r, r + 4800, kToneHz[tone]);
      EXPECT_NEAR(level / double(chunks.size()), kLevel * expected[c][tone], kLevel * 0.02)
          << "column " << c << ", tone " << kToneHz[tone];
    }
  }
}

TEST_F(DiskRun, MutedAudioIsPlayedAsZeros) {
  const zq6test::ChildRun run = Run({}, {"--audio_mute=true"});
  const Played p = ReadPlayed(file_, 6);
  EXPECT_GT(p.Rows(), 48000u) << "the device played";
  EXPECT_EQ(FirstSoundRow(p), p.Rows()) << "a sample that is not zero";
  EXPECT_THAT(run.output, HasSubstr("demo: audio callbacks "));
}

// A callback that sleeps 200 ms starves the device: a stretch of silence of about the stall less the
// queued frames, then the tone again.
TEST_F(DiskRun, AStalledCallbackLeavesAGapAndTheToneResumes) {
  Run({{"ZQ6_DEMO_AUDIO_STALL_MS", "200"}});
  const Played p = ReadPlayed(file_, 6);
  size_t row = FirstSoundRow(p), longest = 0, gap_end = 0;
  for (size_t r = row, run = 0; r < p.Rows(); ++r) {
    run = p.At(r, 0) == 0.0f && p.At(r, 3) == 0.0f ? run + 1 : 0;
    if (run > longest) longest = run, gap_end = r;
  }
  const double gap_ms = double(longest) * 1000.0 / kRate;
  EXPECT_GE(SilentGaps(p, p.Rows()), 1u);
  EXPECT_GT(gap_ms, 120.0);
  EXPECT_LT(gap_ms, 330.0);
  const size_t after = gap_end + 2400;
  ASSERT_LT(after + 24000, p.Rows()) << "no sound after the gap";
  EXPECT_NEAR(ZeroCrossingHz(p, 0, after, after + 24000), 440.0, 440.0 * 0.01);
}

TEST_F(DemoAudio, WithoutADeviceTheSoftwareClockPacesTheGame) {
  const zq6test::ChildRun run = RunZq6({{"SDL_AUDIODRIVER", "nonexistent"}, {"ZQ6_DEMO_AUDIO", "1"}}, {DemoRoot()});
  EXPECT_EQ(run.status, 0) << run.output;
  ExpectDemoPassed(run.output);
  EXPECT_THAT(run.output, HasSubstr("AUDIO SDL audio failed to start: "));
  EXPECT_THAT(run.output, HasSubstr("AUDIO no audio output device could be opened: the game runs silent (a software "
                                    "clock takes the frames) and a device is looked for every 2 s"));
  EXPECT_THAT(run.output, HasSubstr("AUDIO client registered natively: callback 826F0000, 2 queued frames"));
  // The rates after the first second, when the run is steady.
  std::smatch m;
  std::string rest = run.output;
  std::vector<int> rates;
  while (std::regex_search(rest, m, std::regex("demo: audio callbacks (\\d+)/s"))) {
    rates.push_back(std::stoi(m[1]));
    rest = m.suffix();
  }
  // A loaded machine can only make a second slower (a late callback loses its frames); never faster.
  ASSERT_EQ(rates.size(), 3u) << run.output;
  EXPECT_NEAR(*std::max_element(rates.begin() + 1, rates.end()), 187.5, 12) << run.output;
  EXPECT_LE(*std::max_element(rates.begin(), rates.end()), 200) << run.output;
}

// The presets set the device's period and the queue's depth; audio_maxqframes on the command line keeps
// its depth under every preset.
TEST_F(DemoAudio, LatencyPresetsSetTheDevicePeriodAndTheQueue) {
  struct Preset {
    const char* name;
    int period, frames, frames_with_six;
  } presets[] = {{"low", 128, 2, 6}, {"balanced", 256, 4, 6}, {"safe", 512, 8, 6}};
  for (const Preset& p : presets) {
    for (const bool six : {false, true}) {
      if (!six && p.period == 128) continue;  // the plain low preset is every disk run's
      std::vector<std::string> args = {DemoRoot(), std::string("--audio_latency=") + p.name};
      if (six) args.push_back("--audio_maxqframes=6");
      const zq6test::ChildRun run = RunZq6({{"ZQ6_DEMO_AUDIO", "1"}, {"ZQ6_DEMO_AUDIO_SECONDS", "1"}}, args);
      EXPECT_EQ(run.status, 0) << run.output;
      ExpectDemoPassed(run.output);
      EXPECT_THAT(run.output, HasSubstr("6 ch, 48000 Hz, period " + std::to_string(p.period) +
                                        " frames; submitting 6 ch"))
          << p.name;
      EXPECT_THAT(run.output, HasSubstr("callback 826F0000, " + std::to_string(six ? p.frames_with_six : p.frames) +
                                        " queued frames\n"))
          << p.name << (six ? " with 6" : "");
    }
  }
}

}  // namespace
}  // namespace game_test
