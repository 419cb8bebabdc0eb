#pragma once
// IEEE 754 binary16 to binary32 widening, used for the models' float16 weights.
// Every half value is exactly representable as a float, so this is exact, including
// subnormals, infinities and NaN payloads.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace model {

// The float with the same value as the half-precision bit pattern `h`.
inline float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  std::uint32_t exponent = (h >> 10) & 0x1fu;
  std::uint32_t mantissa = h & 0x3ffu;
  std::uint32_t bits;
  if (exponent == 0x1fu) {
    bits = sign | 0x7f800000u | (mantissa << 13);
  } else if (exponent != 0) {
    // Rebias from 15 to 127.
    bits = sign | ((exponent + 112u) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    bits = sign;
  } else {
    // Subnormal half: shift the leading one into the implicit bit, lowering the exponent.
    exponent = 113u;
    while ((mantissa & 0x400u) == 0) {
      mantissa <<= 1;
      --exponent;
    }
    bits = sign | (exponent << 23) | ((mantissa & 0x3ffu) << 13);
  }
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Widens `count` little-endian halves starting at `src` (any alignment) into `dst`.
inline void halves_to_floats(const std::uint8_t* src, std::size_t count, float* dst) {
  for (std::size_t i = 0; i < count; ++i) {
    const auto h = static_cast<std::uint16_t>(src[2 * i] | (src[2 * i + 1] << 8));
    dst[i] = half_to_float(h);
  }
}

}  // namespace model
