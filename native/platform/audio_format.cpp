#include "platform/audio_format.h"

#include <emmintrin.h>
#include <xmmintrin.h>

namespace zq6plat::audio {
namespace {

// Byte-swaps the four 32-bit lanes with SSE2 alone: swap the 16-bit halves, then the bytes of each.
inline __m128 LoadSwapped(const uint8_t* at) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xB1), 0xB1);
  v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
  return _mm_castsi128_ps(v);
}

// Clamps to [-1, 1]; max takes its second operand when the first is NaN, so NaN becomes -1.
inline __m128 Clamp1(__m128 v) { return _mm_min_ps(_mm_max_ps(v, _mm_set1_ps(-1.0f)), _mm_set1_ps(1.0f)); }

inline float Clamp1(float v) { return v > 1.0f ? 1.0f : (v >= -1.0f ? v : -1.0f); }

}  // namespace

void GuestFrameToInterleaved(const uint8_t* guest_frame, float* out) {
  constexpr uint32_t kPlaneBytes = kFrameSamples * 4;
  for (uint32_t f = 0; f < kFrameSamples; f += 4, out += 24) {
    const uint8_t* at = guest_frame + f * 4;
    __m128 c0 = LoadSwapped(at), c1 = LoadSwapped(at + kPlaneBytes), c2 = LoadSwapped(at + 2 * kPlaneBytes);
    __m128 c3 = LoadSwapped(at + 3 * kPlaneBytes);
    const __m128 c4 = LoadSwapped(at + 4 * kPlaneBytes), c5 = LoadSwapped(at + 5 * kPlaneBytes);
    _MM_TRANSPOSE4_PS(c0, c1, c2, c3);  // now c<i> holds channels 0..3 of sample f + i
    const __m128 rear01 = _mm_unpacklo_ps(c4, c5);  // SL, SR of samples f and f + 1
    const __m128 rear23 = _mm_unpackhi_ps(c4, c5);  // of samples f + 2 and f + 3
    _mm_storeu_ps(out, c0);
    _mm_storel_pi(reinterpret_cast<__m64*>(out + 4), rear01);
    _mm_storeu_ps(out + 6, c1);
    _mm_storeh_pi(reinterpret_cast<__m64*>(out + 10), rear01);
    _mm_storeu_ps(out + 12, c2);
    _mm_storel_pi(reinterpret_cast<__m64*>(out + 16), rear23);
    _mm_storeu_ps(out + 18, c3);
    _mm_storeh_pi(reinterpret_cast<__m64*>(out + 22), rear23);
  }
}

void FoldToStereo(const float* in, float* out, const StereoFold& fold, float gain) {
  const float g = gain * fold.gain;
  for (uint32_t f = 0; f < kFrameSamples; ++f, in += 6, out += 2) {
    const float shared = fold.center * in[2] + fold.lfe * in[3];
    out[0] = Clamp1((in[0] + shared + fold.surround * in[4]) * g);
    out[1] = Clamp1((in[1] + shared + fold.surround * in[5]) * g);
  }
}

void ScaleClamp6(const float* in, float* out, float gain) {
  const __m128 g = _mm_set1_ps(gain);
  for (uint32_t i = 0; i < kFrameFloats; i += 4) {
    _mm_storeu_ps(out + i, Clamp1(_mm_mul_ps(_mm_loadu_ps(in + i), g)));
  }
}

}  // namespace zq6plat::audio
