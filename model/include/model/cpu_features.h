#pragma once
// What the processor offers the vector code, asked once for the whole program. The engine's
// own kernels are written with AVX2/FMA intrinsics: on x86-64 they need both instructions
// sets; on arm64 the same source is built on NEON through SIMDe, which every arm64 processor
// has. The image warps' vector path needs AVX2 and exists only on x86-64.

namespace model {

struct CpuFeatures {
  bool avx2 = false;  // x86-64: AVX2
  bool fma = false;   // x86-64: FMA3
  bool neon = false;  // arm64: Advanced SIMD
};

// The features of the processor this program runs on.
const CpuFeatures& cpu_features();

// True where the engine's own kernels run: AVX2 and FMA on x86-64, NEON on arm64.
bool engine_kernels_supported();

// The processor's kind and its features as the engine sees them, for messages, e.g.
// "x86-64 with AVX2 and FMA", "x86-64 without AVX2 or FMA", "arm64 with NEON".
const char* cpu_description();

}  // namespace model
