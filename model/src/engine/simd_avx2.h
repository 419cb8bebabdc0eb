#pragma once
// Helpers for the AVX2/FMA kernels. On x86-64 every function that uses these instructions
// carries KV_AVX2, so the rest of the build keeps to the baseline instruction set and the
// kernels are only called once the processor is known to have them. Elsewhere (arm64) the
// same intrinsics come from SIMDe, which maps them onto the processor's own vectors; the
// kernels are then part of the baseline and KV_AVX2 is empty.

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KV_AVX2 __attribute__((target("avx2,fma")))
#elif defined(KV_ENGINE_SIMDE)
#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/x86/avx2.h>
#include <simde/x86/fma.h>
#define KV_AVX2
#else
#error "the engine's kernels need x86-64 or SIMDe (Debian: libsimde-dev)"
#endif

namespace model::engine {

// Lanes 0..n-1 set, n from 0 to 8.
KV_AVX2 inline __m256i lane_mask(int n) {
  alignas(32) static const std::int32_t bits[16] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                                    0,  0,  0,  0,  0,  0,  0,  0};
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bits + 8 - n));
}

template <bool kMasked>
KV_AVX2 inline __m256 load8(const float* p, __m256i mask) {
  if constexpr (kMasked) {
    return _mm256_maskload_ps(p, mask);
  } else {
    (void)mask;
    return _mm256_loadu_ps(p);
  }
}

template <bool kMasked>
KV_AVX2 inline void store8(float* p, __m256 v, __m256i mask) {
  if constexpr (kMasked) {
    _mm256_maskstore_ps(p, mask, v);
  } else {
    (void)mask;
    _mm256_storeu_ps(p, v);
  }
}

// PReLU: the value where it is not negative, value times slope where it is.
KV_AVX2 inline __m256 prelu8(__m256 v, __m256 slope) {
  return _mm256_blendv_ps(v, _mm256_mul_ps(v, slope), v);
}

KV_AVX2 inline __m256 clamp8(__m256 v, __m256 lo, __m256 hi) {
  return _mm256_min_ps(_mm256_max_ps(v, lo), hi);
}

}  // namespace model::engine
