#pragma once
// Plain computations of the operators in double precision, NHWC with batch 1: the oracle the
// operator tests and the engine's differential test check both inference paths against.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "float16.h"
#include "test_tflite_builder.h"

namespace op_reference {

using tflite_test::kFloat16;
using tflite_test::kInt32;
using tflite_test::ModelDesc;
using tflite_test::TensorDesc;

using Values = std::vector<double>;

// Index of (y, x, c) in an NHWC tensor with batch 1.
struct Hwc {
  int h, w, c;
  std::size_t at(int y, int x, int ch) const {
    return (static_cast<std::size_t>(y) * w + x) * c + ch;
  }
  std::size_t size() const { return static_cast<std::size_t>(h) * w * c; }
};

// A constant of the model as doubles (float32, float16 or int32 as stored).
inline Values constant(const ModelDesc& m, int tensor) {
  const TensorDesc& t = m.tensors[tensor];
  Values v;
  for (std::size_t i = 0; i < t.data.size();) {
    if (t.type == kFloat16) {
      v.push_back(model::half_to_float(static_cast<std::uint16_t>(t.data[i] | t.data[i + 1] << 8)));
      i += 2;
    } else {
      std::int32_t bits;
      std::memcpy(&bits, &t.data[i], 4);
      float f;
      std::memcpy(&f, &t.data[i], 4);
      v.push_back(t.type == kInt32 ? bits : f);
      i += 4;
    }
  }
  return v;
}

inline double clamp(double v, double lo, double hi) { return std::min(hi, std::max(lo, v)); }

// TensorFlow's SAME padding before the first element (the larger half goes after).
inline int same_before(int in, int out, int kernel, int stride, int dilation) {
  const int total = std::max((out - 1) * stride + (kernel - 1) * dilation + 1 - in, 0);
  return total / 2;
}

struct Window {
  int kernel_h, kernel_w, stride_h, stride_w, dilation_h, dilation_w;
  bool same;
};

// Convolution with an OHWI filter (depthwise: 1HW(C*multiplier)), bias and clamp.
inline Values convolution(const Values& in, Hwc is, const Values& filter, int out_c,
                          const Values& bias, Window k, Hwc os, bool depthwise, double lo,
                          double hi) {
  const int top = k.same ? same_before(is.h, os.h, k.kernel_h, k.stride_h, k.dilation_h) : 0;
  const int left = k.same ? same_before(is.w, os.w, k.kernel_w, k.stride_w, k.dilation_w) : 0;
  Values out(os.size());
  for (int oy = 0; oy < os.h; ++oy) {
    for (int ox = 0; ox < os.w; ++ox) {
      for (int oc = 0; oc < out_c; ++oc) {
        double sum = bias.empty() ? 0.0 : bias[oc];
        for (int ky = 0; ky < k.kernel_h; ++ky) {
          for (int kx = 0; kx < k.kernel_w; ++kx) {
            const int y = oy * k.stride_h + ky * k.dilation_h - top;
            const int x = ox * k.stride_w + kx * k.dilation_w - left;
            if (y < 0 || y >= is.h || x < 0 || x >= is.w) continue;
            if (depthwise) {
              const int ic = oc / (out_c / is.c);
              sum += in[is.at(y, x, ic)] * filter[(ky * k.kernel_w + kx) * out_c + oc];
            } else {
              for (int ic = 0; ic < is.c; ++ic) {
                sum += in[is.at(y, x, ic)] *
                       filter[((oc * k.kernel_h + ky) * k.kernel_w + kx) * is.c + ic];
              }
            }
          }
        }
        out[os.at(oy, ox, oc)] = clamp(sum, lo, hi);
      }
    }
  }
  return out;
}

// TensorFlow's three ways to place an output row over the input rows.
enum class Corners { legacy, align, half_pixel };

inline void source(int o, int in, int out, Corners rule, int* lower, int* upper, double* frac) {
  double scale = static_cast<double>(in) / out;
  if (rule == Corners::align && out > 1) scale = static_cast<double>(in - 1) / (out - 1);
  const double s = rule == Corners::half_pixel ? (o + 0.5) * scale - 0.5 : o * scale;
  const double f = std::floor(s);
  *lower = std::max(static_cast<int>(f), 0);
  *upper = std::min(static_cast<int>(std::ceil(s)), in - 1);
  if (rule != Corners::half_pixel) *upper = std::min(*lower + 1, in - 1);
  *frac = s - f;
}

inline Values resize(const Values& in, Hwc is, Hwc os, Corners rule) {
  Values out(os.size());
  for (int oy = 0; oy < os.h; ++oy) {
    int y0, y1;
    double fy;
    source(oy, is.h, os.h, rule, &y0, &y1, &fy);
    for (int ox = 0; ox < os.w; ++ox) {
      int x0, x1;
      double fx;
      source(ox, is.w, os.w, rule, &x0, &x1, &fx);
      for (int c = 0; c < is.c; ++c) {
        const double top = in[is.at(y0, x0, c)] * (1 - fx) + in[is.at(y0, x1, c)] * fx;
        const double bottom = in[is.at(y1, x0, c)] * (1 - fx) + in[is.at(y1, x1, c)] * fx;
        out[os.at(oy, ox, c)] = top * (1 - fy) + bottom * fy;
      }
    }
  }
  return out;
}

inline double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

}  // namespace op_reference
