// The engine against a double-precision computation on random models the loader accepts:
// chains of every operator and activation, odd channel counts, 1xN inputs, batches, kernels
// larger than their input, strides and paddings at the edges, float16 weights, convolutions
// followed by the ADD or PRELU the planner folds into them. Each model runs on both inference
// paths (the avx2 one where the processor has AVX2 and FMA) at 1 to 3 threads. The XNNPACK
// path may refuse a model with a reason (it lays joins out as contiguous slices only); an
// operator XNNPACK itself rejects is a fault.
//
// A fixed seed and 300 models here; KV_DIFFERENTIAL_MODELS=N runs N (CI runs more), and
// KV_DIFFERENTIAL_SEED=S another seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "float16.h"
#include "model/cpu_features.h"
#include "model/model_runner.h"
#include "op_reference.h"
#include "tflite_model.h"

namespace {

using namespace tflite_test;
using op_reference::Corners;
using op_reference::Hwc;
using op_reference::Values;

// Dimensions in batch, height, width, channel order, with the channel varying fastest. One batch
// entry is therefore a contiguous run of h * w * c values, which convolution and resize rely on
// when they cut slices out by iterator.
struct Shape {
  int b, h, w, c;
  std::vector<int> dims() const { return {b, h, w, c}; }
  std::size_t size() const { return static_cast<std::size_t>(b) * h * w * c; }
  // Row-major index with no bounds check. In a 1x2x3x4 shape, at(0, 1, 2, 3) is ((0 * 2 + 1) * 3 +
  // 2) * 4 + 3 = 23, the last of 24 values.
  std::size_t at(int n, int y, int x, int ch) const {
    return ((static_cast<std::size_t>(n) * h + y) * w + x) * c + ch;
  }
  Hwc slice() const { return {h, w, c}; }
  std::string text() const {
    return std::to_string(b) + "x" + std::to_string(h) + "x" + std::to_string(w) + "x" +
           std::to_string(c);
  }
};

// A float16 near `f` (|f| < 2): truncated, and flushed to zero below the normal range; any
// float16 is as good a weight as another.
std::uint16_t to_half(float f) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &f, 4);
  const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000);
  // Moves the exponent from float32's bias of 127 to float16's 15: 1.0f holds 127 and gives 15.
  // The largest scale passed to constant() is 3, whose exponent comes out as 16, so the top value
  // 31, kept for infinity and NaN, is not reached.
  const int exponent = static_cast<int>((bits >> 23) & 0xff) - 127 + 15;
  if (exponent <= 0) return sign;
  // The shifts bind tighter than the bitwise or. Of the 23 mantissa bits the upper 10 are kept and
  // the rest dropped, which rounds toward zero.
  return static_cast<std::uint16_t>(sign | exponent << 10 | (bits & 0x7fffff) >> 13);
}

// The activations the loader takes, by their schema codes.
double activate(int code, double v) {
  // Code 0, and whatever else is not listed, passes the value through unchanged.
  switch (code) {
    case 1:
      return std::max(0.0, v);  // RELU
    case 2:
      return op_reference::clamp(v, -1, 1);  // RELU_N1_TO_1
    case 3:
      return op_reference::clamp(v, 0, 6);  // RELU6
    default:
      return v;
  }
}

// Output length of a window, by TensorFlow's SAME and VALID rules; 0 when it does not fit.
int window_out(int in, int kernel, int stride, int dilation, bool same) {
  // The input divided by the stride, rounded up, whatever the kernel and dilation: 7 with stride 3
  // gives 3. This is why a kernel larger than its input is still possible with SAME.
  if (same) return (in + stride - 1) / stride;
  // The input cells a dilated kernel reaches across: kernel 3 with dilation 2 spans 5, so an input
  // of 9 with stride 2 gives (9 - 5) / 2 + 1 = 3.
  const int span = (kernel - 1) * dilation + 1;
  return span > in ? 0 : (in - span) / stride + 1;
}

// One random model, built with its expected values: every tensor's values in double, the
// model's inputs included.
class RandomModel {
 public:
  // Builds the graph front to back. t is the index of the latest tensor and s its shape; a step
  // that changes the shape must update s along with returning the new index, or the next operator
  // is built for the wrong dimensions.
  explicit RandomModel(std::uint32_t seed) : rng_(seed) {
    // Braces fix the evaluation order from left to right, so the four draws always happen in the
    // same sequence. In a constructor call with parentheses the order would be up to the compiler.
    Shape s{pick(1, 4) == 1 ? 2 : 1, pick(1, 9), pick(1, 9), pick(1, 7)};
    if (chance(0.25)) s.h = 1;  // a 1xN input
    int t = input(s);
    const int ops = pick(1, 4);
    for (int i = 0; i < ops; ++i) t = step(t, &s);
    // Comes last because its result has two dimensions, rows by units, which Shape cannot describe
    // to a following step.
    if (chance(0.2)) t = fully_connected(t, s);
    desc.outputs = {t};
  }

  ModelDesc desc;
  // Indexed like desc.tensors; add() appends to both, and nothing else may, or the expected values
  // shift against the tensors. The shape constant of a RESHAPE has an empty entry because no
  // computation reads it.
  std::vector<Values> values;  // per tensor
  std::string story;           // the operators, for a failure's message

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  float uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng_); }

  // Registers a tensor and its expected values together and returns the index operators refer to
  // it by. Constants pass their bytes in data; inputs and computed tensors leave it empty.
  int add(std::vector<int> shape, Values v, int type = kFloat32,
          std::vector<std::uint8_t> data = {}) {
    desc.tensors.push_back(
        tensor("t" + std::to_string(desc.tensors.size()), std::move(shape), type, std::move(data)));
    values.push_back(std::move(v));
    return static_cast<int>(desc.tensors.size()) - 1;
  }

  int input(const Shape& s) {
    Values v(s.size());
    // Drawn as float and widened, so the test's later cast back to float loses nothing and the
    // engine starts from exactly the values used here.
    for (double& x : v) x = uniform(-6, 6);
    const int t = add(s.dims(), v);
    desc.inputs.push_back(t);
    return t;
  }

  // A float32 constant of `shape`, stored as float16 behind a DEQUANTIZE at times.
  int constant(std::vector<int> shape, std::size_t n, float scale, bool may_be_half = true) {
    std::vector<float> f(n);
    for (float& x : f) x = uniform(-scale, scale);
    // With may_be_half false the chance is not drawn at all, so changing that argument at one call
    // also changes every later random choice in the model.
    if (may_be_half && chance(0.3)) {
      std::vector<std::uint16_t> h(n);
      Values v(n);
      for (std::size_t i = 0; i < n; ++i) {
        h[i] = to_half(f[i]);
        // The expected value is the half widened back, not the float first drawn. The truncation
        // in to_half is thus part of the model and does not count as an engine error.
        v[i] = model::half_to_float(h[i]);
      }
      const int stored = add(shape, v, kFloat16, halves(h));
      const int widened = add(shape, v);
      desc.ops.push_back(op(kDequantize, {stored}, {widened}));
      // Operators refer to the DEQUANTIZE result, not to the stored float16 tensor. Both entries
      // hold the same values.
      return widened;
    }
    return add(std::move(shape), Values(f.begin(), f.end()), kFloat32, floats(f));
  }

  int activation() {
    // Code 0 appears twice, so two draws in five leave the operator without an activation.
    static const int codes[] = {0, 0, 1, 2, 3};
    return codes[pick(0, 4)];
  }

  int step(int t, Shape* s) {
    // Eleven equally likely outcomes: plain convolution takes two, and mean and reshape share the
    // last. Only the convolutions break out of the switch to reach the follow-ups below; the
    // others return at once.
    switch (pick(0, 10)) {
      case 0:
      case 1:
        t = convolution(t, s, false);
        break;
      case 2:
        t = convolution(t, s, true);
        break;
      case 3:
        return max_pool(t, s);
      case 4:
        return add_to(t, *s);
      case 5:
        return prelu(t, *s);
      case 6:
        return logistic(t, *s);
      case 7:
        return pad(t, s);
      case 8:
        return resize(t, s);
      case 9:
        return concatenation(t, s);
      default:
        return chance(0.5) ? mean(t, s) : reshape(t, s);
    }
    // A convolution, then often what the planner folds into it.
    if (chance(0.3)) t = add_to(t, *s);
    // Independent of the ADD above, so a convolution may be followed by either, both or neither.
    // Neither changes the shape, so s stays valid.
    if (chance(0.3)) t = prelu(t, *s);
    return t;
  }

  int convolution(int t, Shape* s, bool depthwise) {
    const Shape in = *s;
    const bool same = chance(0.6);
    const int sh = pick(1, 3), sw = pick(1, 3);
    const int dh = chance(0.2) ? 2 : 1, dw = chance(0.2) ? 2 : 1;
    // Kernels larger than the input with SAME padding, at times.
    int kh = pick(1, 4), kw = pick(1, 4);
    if (same && chance(0.15)) kh = in.h + pick(1, 3);
    if (same && chance(0.15)) kw = in.w + pick(1, 3);
    if (!same) {
      // The largest kernel whose dilated span still fits: a height of 5 with dilation 2 allows (5
      // - 1) / 2 + 1 = 3, spanning exactly 5. Without this cap window_out could return 0 and the
      // output would be empty.
      kh = std::min(kh, (in.h - 1) / dh + 1);
      kw = std::min(kw, (in.w - 1) / dw + 1);
    }
    const int multiplier = depthwise ? pick(1, 2) : 1;
    const int out_c = depthwise ? in.c * multiplier : pick(1, 9);
    const Shape out{in.b, window_out(in.h, kh, sh, dh, same), window_out(in.w, kw, sw, dw, same),
                    out_c};
    const std::size_t fan_in = static_cast<std::size_t>(kh) * kw * (depthwise ? 1 : in.c);
    // Shrinks the weights as more of them are summed, so values keep a similar size through a
    // chain of layers: a fan-in of 9 gives weights within 1, a fan-in of 36 within 0.5.
    const float scale = 3.0f / std::sqrt(static_cast<float>(fan_in));
    const std::vector<int> filter_shape =
        depthwise ? std::vector<int>{1, kh, kw, out_c} : std::vector<int>{out_c, kh, kw, in.c};
    // The count fits both layouts. For a depthwise filter fan_in leaves out the input channels, so
    // fan_in * out_c is kh * kw * out_c, matching its leading dimension of 1.
    const int filter = constant(filter_shape, fan_in * out_c, scale);
    // An index of -1 means no bias: the reference then gets an empty vector and the operator only
    // two inputs.
    const int bias = chance(0.7) ? constant({out_c}, out_c, 0.5f, false) : -1;
    const int act = activation();
    Values v(out.size());
    const Values none;
    // The reference works on one image at a time, so each batch entry is copied out, computed and
    // written back at its own offset.
    for (int n = 0; n < in.b; ++n) {
      const Values slice(values[t].begin() + in.at(n, 0, 0, 0),
                         values[t].begin() + in.at(n, 0, 0, 0) + in.h * in.w * in.c);
      // The infinite limits leave the result unclamped; activate() applies the activation
      // afterwards.
      const Values o = op_reference::convolution(
          slice, in.slice(), values[filter], out_c, bias >= 0 ? values[bias] : none,
          {kh, kw, sh, sw, dh, dw, same}, out.slice(), depthwise, -INFINITY, INFINITY);
      for (std::size_t i = 0; i < o.size(); ++i) v[out.at(n, 0, 0, 0) + i] = activate(act, o[i]);
    }
    const int y = add(out.dims(), v);
    std::vector<int> inputs{t, filter};
    if (bias >= 0) inputs.push_back(bias);
    const std::int64_t padding = same ? 0 : 1;
    if (depthwise) {
      // The options list width before height, the reverse of the local variables. The depth
      // multiplier takes field 3, which moves the activation and the dilations one field on from
      // their places in a plain convolution.
      desc.ops.push_back(op(kDepthwiseConv2d, inputs, {y}, kDepthwiseConv2dOptions,
                            {{0, 1, padding},
                             {1, 4, sw},
                             {2, 4, sh},
                             {3, 4, multiplier},
                             {4, 1, act},
                             {5, 4, dw},
                             {6, 4, dh}}));
    } else {
      desc.ops.push_back(
          op(kConv2d, inputs, {y}, kConv2dOptions,
             {{0, 1, padding}, {1, 4, sw}, {2, 4, sh}, {3, 1, act}, {4, 4, dw}, {5, 4, dh}}));
    }
    story += std::string(depthwise ? " DEPTHWISE" : " CONV") + " " + std::to_string(kh) + "x" +
             std::to_string(kw) + "/" + std::to_string(sh) + "x" + std::to_string(sw) +
             (same ? " SAME" : " VALID") + " " + in.text() + "->" + out.text();
    *s = out;
    return y;
  }

  int max_pool(int t, Shape* s) {
    const Shape in = *s;
    const bool same = chance(0.6);
    int kh = pick(1, 4), kw = pick(1, 4);
    const int sh = pick(1, 3), sw = pick(1, 3);
    if (!same) {
      // Pooling has no dilation, so capping the kernel at the input size is enough for at least
      // one VALID window to fit.
      kh = std::min(kh, in.h);
      kw = std::min(kw, in.w);
    }
    const Shape out{in.b, window_out(in.h, kh, sh, 1, same), window_out(in.w, kw, sw, 1, same),
                    in.c};
    // Padding cells before the first input cell. Window oy starts at row oy * sh - top, which is
    // negative when the window begins in the padding.
    const int top = same ? op_reference::same_before(in.h, out.h, kh, sh, 1) : 0;
    const int left = same ? op_reference::same_before(in.w, out.w, kw, sw, 1) : 0;
    const int act = activation();
    Values v(out.size());
    for (int n = 0; n < in.b; ++n) {
      for (int oy = 0; oy < out.h; ++oy) {
        for (int ox = 0; ox < out.w; ++ox) {
          for (int c = 0; c < in.c; ++c) {
            // Padding cells are skipped rather than read as zero, so a window at the edge holding
            // only negative inputs keeps a negative maximum.
            double best = -INFINITY;
            for (int y = oy * sh - top; y < oy * sh - top + kh; ++y) {
              for (int x = ox * sw - left; x < ox * sw - left + kw; ++x) {
                if (y >= 0 && y < in.h && x >= 0 && x < in.w) {
                  best = std::max(best, values[t][in.at(n, y, x, c)]);
                }
              }
            }
            v[out.at(n, oy, ox, c)] = activate(act, best);
          }
        }
      }
    }
    const int y = add(out.dims(), v);
    desc.ops.push_back(
        op(kMaxPool2d, {t}, {y}, kPool2dOptions,
           {{0, 1, same ? 0 : 1}, {1, 4, sw}, {2, 4, sh}, {3, 4, kw}, {4, 4, kh}, {5, 1, act}}));
    story += " MAX_POOL " + std::to_string(kh) + "x" + std::to_string(kw) + "/" +
             std::to_string(sh) + "x" + std::to_string(sw) + (same ? " SAME " : " VALID ") +
             in.text();
    *s = out;
    return y;
  }

  // t + another computed tensor: the logistic of t, or a model input broadcast along the
  // leading dimensions.
  int add_to(int t, const Shape& s) {
    int other;
    std::vector<int> other_shape;
    // The logistic gives t a second consumer and an operand computed inside the graph; the other
    // branch adds another model input that the test has to fill.
    if (chance(0.5)) {
      other = logistic(t, s);
      other_shape = s.dims();
    } else {
      // One mask entry per dimension: 1 keeps the size, 0 sets it to 1. For a 1x5x4x3 tensor the
      // masks give 1x1x1x3, 1x1x4x3 and the full shape.
      static const std::vector<std::vector<int>> kinds = {{0, 0, 0, 1}, {0, 0, 1, 1}, {1, 1, 1, 1}};
      const std::vector<int>& keep = kinds[pick(0, 2)];
      const std::vector<int> full = s.dims();
      for (int d = 0; d < 4; ++d) other_shape.push_back(keep[d] ? full[d] : 1);
      if (chance(0.5)) {  // fewer dimensions, aligned at the last
        // Strips leading ones but leaves at least one dimension: {1, 1, 4, 3} becomes {4, 3}. A
        // full shape with batch 1 loses its first dimension too.
        while (other_shape.size() > 1 && other_shape.front() == 1)
          other_shape.erase(other_shape.begin());
      }
      std::size_t n = 1;
      for (int d : other_shape) n *= d;
      Values v(n);
      for (double& x : v) x = uniform(-6, 6);
      other = add(other_shape, v);
      desc.inputs.push_back(other);
    }
    // Puts the stripped ones back in front, so {4, 3} is read as 1x1x4x3 and the loop below can
    // use four indices in every case.
    std::vector<int> padded(4 - other_shape.size(), 1);
    padded.insert(padded.end(), other_shape.begin(), other_shape.end());
    const Shape o{padded[0], padded[1], padded[2], padded[3]};
    const int act = activation();
    Values v(s.size());
    for (int n = 0; n < s.b; ++n) {
      for (int y = 0; y < s.h; ++y) {
        for (int x = 0; x < s.w; ++x) {
          for (int c = 0; c < s.c; ++c) {
            // A dimension of size 1 is read at index 0 for every output position, which is the
            // broadcast.
            const double b = values[other][o.at(o.b == 1 ? 0 : n, o.h == 1 ? 0 : y,
                                                o.w == 1 ? 0 : x, o.c == 1 ? 0 : c)];
            v[s.at(n, y, x, c)] = activate(act, values[t][s.at(n, y, x, c)] + b);
          }
        }
      }
    }
    const int y = add(s.dims(), v);
    // Either order: the broadcast operand first or second.
    const bool swap = chance(0.3) && other_shape == s.dims();
    // The operands trade places only when other_shape equals the full four dimensions of s, so an
    // operand that is broadcast or written with fewer dimensions stays second.
    desc.ops.push_back(op(kAdd, swap ? std::vector<int>{other, t} : std::vector<int>{t, other}, {y},
                          kAddOptions, {{0, 1, act}}));
    story += " ADD";
    return y;
  }

  // One slope per channel, written as {c} or {1, 1, c} with the same values. The slopes lie within
  // 1 of zero and may be negative, so a negative input can come out positive.
  int prelu(int t, const Shape& s) {
    const int slope = constant(chance(0.5) ? std::vector<int>{s.c} : std::vector<int>{1, 1, s.c},
                               s.c, 1.0f, false);
    Values v(s.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      const double x = values[t][i];
      // Channels vary fastest, so i % s.c is the channel of element i.
      v[i] = x > 0 ? x : x * values[slope][i % s.c];
    }
    const int y = add(s.dims(), v);
    desc.ops.push_back(op(kPrelu, {t, slope}, {y}));
    story += " PRELU";
    return y;
  }

  // Besides being a step of its own, it supplies the second operand for add_to and concatenation.
  // Its output has the shape of t, and t itself stays usable.
  int logistic(int t, const Shape& s) {
    Values v(s.size());
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = op_reference::sigmoid(values[t][i]);
    const int y = add(s.dims(), v);
    desc.ops.push_back(op(kLogistic, {t}, {y}));
    story += " LOGISTIC";
    return y;
  }

  int pad(int t, Shape* s) {
    const Shape in = *s;
    // Before and after amounts for each dimension in turn. The batch pair p[0], p[1] stays zero,
    // and so does p[6], so extra channels are only added after the existing ones.
    std::vector<std::int32_t> p(8, 0);
    for (int d = 1; d <= 2; ++d) {
      p[2 * d] = pick(0, 2);
      p[2 * d + 1] = pick(0, 2);
    }
    if (chance(0.2)) p[7] = pick(0, 2);  // channels too
    const Shape out{in.b + p[0] + p[1], in.h + p[2] + p[3], in.w + p[4] + p[5], in.c + p[6] + p[7]};
    // Starts at zero, so the cells the loop does not write are the padding. With p[2] = 1 and p[3]
    // = 2 a height of 4 becomes 7 and input row 0 lands in row 1.
    Values v(out.size(), 0.0);
    for (int n = 0; n < in.b; ++n) {
      for (int y = 0; y < in.h; ++y) {
        for (int x = 0; x < in.w; ++x) {
          for (int c = 0; c < in.c; ++c) {
            v[out.at(n + p[0], y + p[2], x + p[4], c + p[6])] = values[t][in.at(n, y, x, c)];
          }
        }
      }
    }
    const int paddings = add({4, 2}, Values(p.begin(), p.end()), kInt32, ints(p));
    const int y = add(out.dims(), v);
    desc.ops.push_back(op(kPad, {t, paddings}, {y}));
    story += " PAD " + in.text() + "->" + out.text();
    *s = out;
    return y;
  }

  int resize(int t, Shape* s) {
    const Shape in = *s;
    const Shape out{in.b, pick(1, 8), pick(1, 8), in.c};
    // Rule 1 sets the align-corners flag and rule 2 the half-pixel flag in the options below; rule
    // 0 sets neither. The two are never set together.
    const int rule = pick(0, 2);
    const Corners corners = rule == 0   ? Corners::legacy
                            : rule == 1 ? Corners::align
                                        : Corners::half_pixel;
    Values v(out.size());
    for (int n = 0; n < in.b; ++n) {
      const Values slice(values[t].begin() + in.at(n, 0, 0, 0),
                         values[t].begin() + in.at(n, 0, 0, 0) + in.h * in.w * in.c);
      const Values o = op_reference::resize(slice, in.slice(), out.slice(), corners);
      std::copy(o.begin(), o.end(), v.begin() + out.at(n, 0, 0, 0));
    }
    // Height first, then width, as the operator reads its size tensor.
    const int size = add({2}, {double(out.h), double(out.w)}, kInt32, ints({out.h, out.w}));
    const int y = add(out.dims(), v);
    desc.ops.push_back(op(kResizeBilinear, {t, size}, {y}, kResizeBilinearOptions,
                          {{2, 1, rule == 1 ? 1 : 0}, {3, 1, rule == 2 ? 1 : 0}}));
    story += " RESIZE_BILINEAR " + in.text() + "->" + out.text() + " rule " + std::to_string(rule);
    *s = out;
    return y;
  }

  // t joined with its logistic along a random axis.
  int concatenation(int t, Shape* s) {
    const Shape in = *s;
    const int other = logistic(t, in);
    const int axis = pick(0, 3);
    std::vector<int> dims = in.dims();
    // Both operands have the same shape, so the joined axis doubles and the others keep their
    // size.
    dims[axis] *= 2;
    const Shape out{dims[0], dims[1], dims[2], dims[3]};
    Values v(out.size());
    for (int n = 0; n < in.b; ++n) {
      for (int y = 0; y < in.h; ++y) {
        for (int x = 0; x < in.w; ++x) {
          for (int c = 0; c < in.c; ++c) {
            int at[4] = {n, y, x, c};
            const std::size_t i = in.at(n, y, x, c);
            v[out.at(at[0], at[1], at[2], at[3])] = values[t][i];
            // Moves from the first operand's half to the second's. On the channel axis with 3
            // channels, channel 1 of t goes to 1 and channel 1 of the logistic to 4.
            at[axis] += in.dims()[axis];
            v[out.at(at[0], at[1], at[2], at[3])] = values[other][i];
          }
        }
      }
    }
    const int y = add(out.dims(), v);
    // The axis is written at times counted from the end, where channel axis 3 becomes -1, so both
    // spellings reach the loader.
    desc.ops.push_back(op(kConcatenation, {t, other}, {y}, kConcatenationOptions,
                          {{0, 4, chance(0.5) ? axis : axis - 4}, {1, 1, 0}}));
    story += " CONCATENATION axis " + std::to_string(axis);
    *s = out;
    return y;
  }

  int mean(int t, Shape* s) {
    const Shape in = *s;
    const Shape out{in.b, 1, 1, in.c};
    Values v(out.size(), 0.0);
    for (std::size_t i = 0; i < in.size(); ++i) {
      // The division picks the batch entry and the remainder the channel. In a 2x2x2x3 tensor,
      // element 16 has 16 / 12 = 1 and 16 % 3 = 1, so it adds to output 1 * 3 + 1 = 4.
      v[(i / (static_cast<std::size_t>(in.h) * in.w * in.c)) * in.c + i % in.c] +=
          values[t][i] / (in.h * in.w);
    }
    const int axes = add({2}, {1, 2}, kInt32, ints({1, 2}));
    const int y = add(out.dims(), v);
    // The option keeps the reduced dimensions with size 1, so the result is still b x 1 x 1 x c
    // and fits Shape for the next step.
    desc.ops.push_back(op(kMean, {t, axes}, {y}, kReducerOptions, {{0, 1, 1}}));
    story += " MEAN";
    *s = out;
    return y;
  }

  // The pixels of a row laid end to end: b x 1 x (h*w) x c.
  int reshape(int t, Shape* s) {
    const Shape out{s->b, 1, s->h * s->w, s->c};
    // The order of the elements does not change, so the expected values are copied as they are:
    // 2x3x4x5 becomes 2x1x12x5.
    const int y = add(out.dims(), values[t]);
    if (chance(0.5)) {
      // The width is written as -1, to be worked out from the element count.
      const int shape = add({4}, {}, kInt32, ints({out.b, 1, -1, out.c}));
      desc.ops.push_back(op(kReshape, {t, shape}, {y}));
    } else {
      // With neither a shape input nor options, the target shape stands only in the output tensor.
      desc.ops.push_back(op(kReshape, {t}, {y}));
    }
    story += " RESHAPE";
    *s = out;
    return y;
  }

  // Rows of the last dimension, or of each batch's whole tensor, times the weights.
  int fully_connected(int t, const Shape& s) {
    const bool per_pixel = chance(0.5);
    // For a 2x3x4x5 tensor, per pixel gives k = 5 and 24 rows; otherwise k = 60 and there is one
    // row for each of the 2 batch entries. k always divides the size, so rows is exact.
    const int k = per_pixel ? s.c : s.h * s.w * s.c;
    const int rows = static_cast<int>(s.size() / k);
    const int units = pick(1, 9);
    const int w = constant({units, k}, static_cast<std::size_t>(units) * k,
                           3.0f / std::sqrt(static_cast<float>(k)));
    const int bias = chance(0.6) ? constant({units}, units, 0.5f, false) : -1;
    const int act = activation();
    Values v(static_cast<std::size_t>(rows) * units);
    for (int r = 0; r < rows; ++r) {
      for (int u = 0; u < units; ++u) {
        double sum = bias >= 0 ? values[bias][u] : 0.0;
        for (int i = 0; i < k; ++i)
          sum += values[t][static_cast<std::size_t>(r) * k + i] *
                 values[w][static_cast<std::size_t>(u) * k + i];
        v[static_cast<std::size_t>(r) * units + u] = activate(act, sum);
      }
    }
    const int y = add({rows, units}, v);
    std::vector<int> inputs{t, w};
    if (bias >= 0) inputs.push_back(bias);
    // The zeros ask for the default weight layout and for dimensions not to be kept, which matches
    // the two-dimensional output declared above.
    desc.ops.push_back(op(kFullyConnected, inputs, {y}, kFullyConnectedOptions,
                          {{0, 1, act}, {1, 1, 0}, {2, 1, 0}}));
    story += " FULLY_CONNECTED " + std::to_string(rows) + "x" + std::to_string(k) + "->" +
             std::to_string(units);
    return y;
  }

  // Every random choice comes from this one generator, so the order of draws defines the model.
  // Adding, removing or moving a draw changes everything after it, and a seed noted from an
  // earlier failure then builds another model.
  std::mt19937 rng_;
};

// An unset or empty variable gives the fallback. Text that does not start with a number is read by
// strtoul as 0.
std::uint32_t env_number(const char* name, std::uint32_t fallback) {
  const char* text = std::getenv(name);
  return text && *text ? static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10)) : fallback;
}

TEST(EngineDifferential, RandomModelsMatchADoublePrecisionComputationOnBothPaths) {
  const std::uint32_t count = env_number("KV_DIFFERENTIAL_MODELS", 300);
  const std::uint32_t seed = env_number("KV_DIFFERENTIAL_SEED", 19);
  std::vector<model::InferencePath> paths{model::InferencePath::xnnpack};
  if (model::engine_kernels_supported()) paths.push_back(model::InferencePath::avx2);
  int failures = 0;
  int refused = 0;  // by the XNNPACK path, with a reason
  // Stops starting new models after five failures, to keep a broken kernel from flooding the
  // output. Both paths of a model still run, so the count can end at six.
  for (std::uint32_t i = 0; i < count && failures < 5; ++i) {
    // Each model has its own seed, so it can be rebuilt without the ones before it: seed 19 and
    // model 7 give 19 * 100003 + 7 = 1900064. Neighbouring seeds share no models while i stays
    // below 100003.
    const RandomModel m(seed * 100003u + i);
    const auto bytes = build(m.desc);
    model::tflite::Model parsed;
    std::string error;
    ASSERT_TRUE(
        model::tflite::parse_model(bytes.data(), bytes.size(), "random.tflite", &parsed, &error))
        << "model " << i << ":" << m.story << ": " << error;
    for (const model::InferencePath path : paths) {
      // Cycles through 1, 2 and 3 with the model index, so both paths run a given model at the
      // same thread count.
      const int threads = 1 + static_cast<int>(i % 3);
      SCOPED_TRACE("model " + std::to_string(i) + " (seed " + std::to_string(seed) + ") on " +
                   (path == model::InferencePath::avx2 ? "avx2" : "xnnpack") + " at " +
                   std::to_string(threads) + " threads:" + m.story);
      model::ModelRunner runner;
      if (!runner.load(bytes.data(), bytes.size(), "random.tflite", threads, &error, path)) {
        // The XNNPACK path may refuse what it cannot lay out (a join of slices that are not
        // contiguous), saying why in a sentence; an operator XNNPACK itself rejects, or any
        // refusal on the avx2 path, is a fault.
        const bool said = error.rfind("random.tflite: ", 0) == 0 && error.back() == '.' &&
                          error.find("expected") != std::string::npos &&
                          error.find("XNNPACK rejected") == std::string::npos;
        // An empty message fails the prefix test first, so back() is not called on it. A permitted
        // refusal skips the comparison for this path only.
        if (path == model::InferencePath::xnnpack && said) {
          ++refused;
          continue;
        }
        ADD_FAILURE() << "the loader accepts it, the path refuses it: " << error;
        ++failures;
        continue;
      }
      // The runner's inputs are matched by position in desc.inputs: the first tensor, then those
      // add_to created, in order of creation.
      for (std::size_t k = 0; k < m.desc.inputs.size(); ++k) {
        const Values& v = m.values[m.desc.inputs[k]];
        std::transform(v.begin(), v.end(), runner.input(k),
                       [](double x) { return static_cast<float>(x); });
      }
      ASSERT_TRUE(runner.run());
      const Values& want = m.values[m.desc.outputs[0]];
      // Checked before the loop below, which indexes the output by the expected count.
      ASSERT_EQ(runner.outputs()[0].elements(), want.size());
      std::size_t wrong = 0;
      double worst = 0;
      std::size_t worst_at = 0;
      for (std::size_t j = 0; j < want.size(); ++j) {
        // Close to absolute error for small values and relative for large ones: at an expected 0
        // the limit of 2e-4 allows 0.0002, at 99 it allows 0.02.
        const double error_j = std::abs(runner.output(0)[j] - want[j]) / (1 + std::abs(want[j]));
        // Written as a negated comparison so that a NaN, for which every ordered comparison is
        // false, counts as wrong.
        if (!(error_j <= 2e-4)) ++wrong;
        if (!(error_j <= worst)) {
          worst = error_j;
          worst_at = j;
        }
      }
      if (wrong > 0) {
        ADD_FAILURE() << wrong << " of " << want.size() << " values off; the worst at " << worst_at
                      << ": " << runner.output(0)[worst_at] << " for " << want[worst_at];
        ++failures;
      }
    }
  }
  std::printf("%u models; the XNNPACK path refused %d of them with a reason\n", count, refused);
  // Most run on both paths: the models are not all refused for one reason.
  EXPECT_LT(refused, static_cast<int>(count / 4));
}

}  // namespace
