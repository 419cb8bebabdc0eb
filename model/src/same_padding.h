#pragma once
// TensorFlow's SAME padding along one axis, for both inference paths: the padding that lets
// `out` windows of `kernel` taps `dilation` apart, `stride` apart, cover `in` pixels; the odd
// pixel goes after (below, right).

#include <algorithm>

namespace model {

struct AxisPadding {
  int before = 0;
  int after = 0;
};

inline AxisPadding same_padding(int in, int out, int kernel, int stride, int dilation) {
  const int span = (kernel - 1) * dilation + 1;
  const int total = std::max((out - 1) * stride + span - in, 0);
  return {total / 2, total - total / 2};
}

}  // namespace model
