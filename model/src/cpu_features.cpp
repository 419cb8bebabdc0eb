/*
 * Asks the processor for its features once and answers each later question from that stored
 * result. Which branch applies is settled when the file is compiled, by the target architecture.
 */
#include "model/cpu_features.h"

namespace model {

namespace {

CpuFeatures query() {
  CpuFeatures f;
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  f.avx2 = __builtin_cpu_supports("avx2");
  f.fma = __builtin_cpu_supports("fma");
#elif defined(__aarch64__)
  f.neon = true;  // Advanced SIMD is part of the arm64 base architecture
#endif
  return f;
}

}  // namespace

const CpuFeatures& cpu_features() {
  // The first call runs query(), and C++ makes threads that arrive meanwhile wait for it to
  // finish.
  static const CpuFeatures features = query();
  return features;
}

bool engine_kernels_supported() {
#if defined(__x86_64__) || defined(__i386__)
  return cpu_features().avx2 && cpu_features().fma;
#elif defined(__aarch64__) && defined(KV_ENGINE_SIMDE)
  return cpu_features().neon;
#else
  return false;
#endif
}

const char* cpu_description() {
#if defined(__x86_64__) || defined(__i386__)
  return engine_kernels_supported() ? "x86-64 with AVX2 and FMA" : "x86-64 without AVX2 or FMA";
#elif defined(__aarch64__)
  return engine_kernels_supported() ? "arm64 with NEON" : "arm64 (engine kernels not built)";
#else
  return "an unknown processor";
#endif
}

}  // namespace model
