#pragma once
// What a producing kernel (convolution, depthwise convolution, fully connected) does to each
// value before it stores it: the bias, the operator's own activation, then up to three of
// the element-wise operators that followed it in the model (a residual ADD with its
// activation, a PReLU), so that their intermediate tensors are never written.

#include <cstddef>
#include <limits>

namespace model::engine {

struct PostOp {
  enum class Kind { add, prelu };
  Kind kind = Kind::add;
  // add: a tensor of the output's layout, read at the same index as the value;
  // prelu: one slope per output channel.
  const float* data = nullptr;
  float lo = -std::numeric_limits<float>::infinity();  // add: its activation
  float hi = std::numeric_limits<float>::infinity();
};

struct Epilogue {
  static constexpr int kMaxPost = 3;
  const float* bias = nullptr;  // per output channel, or null for none
  float lo = -std::numeric_limits<float>::infinity();
  float hi = std::numeric_limits<float>::infinity();
  PostOp post[kMaxPost];
  int post_count = 0;
};

// The epilogue on one value of output channel `c` at flat output index `at`.
inline float apply_epilogue(const Epilogue& e, float v, std::size_t c, std::size_t at) {
  if (e.bias) v += e.bias[c];
  v = v < e.lo ? e.lo : (v > e.hi ? e.hi : v);
  for (int i = 0; i < e.post_count; ++i) {
    const PostOp& p = e.post[i];
    if (p.kind == PostOp::Kind::add) {
      v += p.data[at];
      v = v < p.lo ? p.lo : (v > p.hi ? p.hi : v);
    } else if (v < 0.0f) {
      v *= p.data[c];
    }
  }
  return v;
}

}  // namespace model::engine
