// Float16 weights widen exactly: every one of the 65536 bit patterns against a value
// computed from the binary16 definition with ldexp.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "float16.h"

namespace {

std::uint32_t bits_of(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

// sign * mantissa * 2^(exponent - 25), with the implicit leading one for normal numbers.
double reference(std::uint16_t h) {
  const int sign = (h >> 15) ? -1 : 1;
  const int exponent = (h >> 10) & 0x1f;
  const int mantissa = h & 0x3ff;
  if (exponent == 0x1f) {
    return mantissa ? std::numeric_limits<double>::quiet_NaN()
                    : sign * std::numeric_limits<double>::infinity();
  }
  if (exponent == 0) return sign * std::ldexp(mantissa, -24);
  return sign * std::ldexp(1024 + mantissa, exponent - 25);
}

TEST(Float16, EveryBitPatternWidensExactly) {
  int mismatches = 0;
  for (std::uint32_t i = 0; i < 65536; ++i) {
    const auto h = static_cast<std::uint16_t>(i);
    const float got = model::half_to_float(h);
    const double want = reference(h);
    if (std::isnan(want)) {
      // NaN keeps its sign and payload, shifted into the top of the float mantissa.
      const bool ok = std::isnan(got) && (bits_of(got) >> 31) == (i >> 15) &&
                      ((bits_of(got) >> 13) & 0x3ffu) == (i & 0x3ffu);
      mismatches += ok ? 0 : 1;
      EXPECT_TRUE(ok) << "half 0x" << std::hex << i;
    } else {
      const bool ok = static_cast<double>(got) == want && std::signbit(got) == (i >> 15 != 0);
      mismatches += ok ? 0 : 1;
      EXPECT_TRUE(ok) << "half 0x" << std::hex << i << " gave " << got << ", expected " << want;
    }
    if (mismatches > 10) FAIL() << "stopping after 10 mismatches";
  }
}

TEST(Float16, LandmarksOfTheFormat) {
  struct Case {
    std::uint16_t half;
    float value;
  };
  const Case cases[] = {
      {0x0000, 0.0f},
      {0x3c00, 1.0f},
      {0xc000, -2.0f},
      {0x7bff, 65504.0f},
      {0x0400, 6.103515625e-05f},
      {0x03ff, 6.097555160522461e-05f},
      {0x0001, 5.960464477539063e-08f},
      {0x3555, 0.333251953125f},
  };
  for (const Case& c : cases) EXPECT_EQ(model::half_to_float(c.half), c.value) << c.half;
  EXPECT_EQ(model::half_to_float(0x7c00), std::numeric_limits<float>::infinity());
  EXPECT_EQ(model::half_to_float(0xfc00), -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::signbit(model::half_to_float(0x8000)));
  EXPECT_TRUE(std::isnan(model::half_to_float(0x7e00)));
}

TEST(Float16, BulkDecodeReadsLittleEndianAtAnyAlignment) {
  // One spare byte in front puts the halves at an odd address.
  const std::vector<std::uint8_t> bytes = {0xff, 0x00, 0x3c, 0x00, 0xc0, 0x01, 0x00};
  float out[3];
  model::halves_to_floats(bytes.data() + 1, 3, out);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], -2.0f);
  EXPECT_EQ(out[2], 5.960464477539063e-08f);
}

}  // namespace
