// The game's audio frame and the conversions between it and what an output device takes.
//
// A guest frame is 256 samples of six channels at 48,000 Hz (5.333 ms), stored as six planes of 256
// big-endian floats, channel after channel: front left, front right, centre, low-frequency, surround
// left, surround right (6,144 bytes). The host keeps frames interleaved: out[f * 6 + c].
#pragma once

#include <cstdint>

namespace zq6plat::audio {

inline constexpr uint32_t kSampleRate = 48000;
inline constexpr uint32_t kFrameSamples = 256;
inline constexpr uint32_t kGuestChannels = 6;
inline constexpr uint32_t kFrameFloats = kFrameSamples * kGuestChannels;  // 1,536
inline constexpr uint32_t kGuestFrameBytes = kFrameFloats * 4;            // 6,144
inline constexpr int64_t kFrameNs = 5'333'333;
inline constexpr double kFrameMs = 5.333333333333333;

// Down-mix of the six channels to two: left = FL + center × C + lfe × LFE + surround × SL, right the
// same with FR and SR, both times gain (2 − √2 keeps full-scale front and centre at full scale).
struct StereoFold {
  float center = 0.70710677f;
  float surround = 0.70710677f;
  float lfe = 0.0f;
  float gain = 0.5857864f;
};

// out (1,536 floats) = the guest frame (6,144 bytes, any alignment) byte-swapped and interleaved.
void GuestFrameToInterleaved(const uint8_t* guest_frame, float* out);
// out (512 floats, left and right interleaved) = the fold of in (1,536 interleaved floats) times
// gain × fold.gain, clamped to [-1, 1].
void FoldToStereo(const float* in, float* out, const StereoFold& fold, float gain);
// out (1,536 floats) = in times gain, clamped to [-1, 1]. NaN comes out as -1, never as NaN.
void ScaleClamp6(const float* in, float* out, float gain);

}  // namespace zq6plat::audio
