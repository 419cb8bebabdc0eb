// The AVX2/FMA kernels against their plain scalar versions, on shapes picked to reach the
// edges of their tiles: channel counts off a multiple of 8 and of 16, rows off a multiple
// of 6, single pixels, strides, and padding on every side, with every fused epilogue; and
// the depthwise step run together with the 1x1 after it (and the 1x1 before it) against the
// kernels on their own, and the padding spread over the pool against a copy element by
// element; and the slab the weights are stored in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "engine/aligned.h"
#include "engine/basic_ops.h"
#include "engine/convolution.h"
#include "engine/depthwise.h"
#include "engine/executor.h"
#include "model/cpu_features.h"
#include "model/thread_pool.h"
#include "same_padding.h"

namespace {

using model::ThreadPool;
using model::engine::ConvGeometry;
using model::engine::DepthwiseSplit;
using model::engine::Epilogue;
using model::engine::PostOp;

// Values in [-2, 2) from a fixed sequence, different for each seed.
std::vector<float> values(std::size_t n, unsigned seed) {
  std::vector<float> v(n);
  unsigned x = seed * 2654435761u + 12345u;
  for (float& f : v) {
    x = x * 1664525u + 1013904223u;
    f = static_cast<float>(x >> 8) / static_cast<float>(1u << 24) * 4.0f - 2.0f;
  }
  return v;
}

// The epilogues a producer can carry, each on its own arrays.
enum class Fused { none, bias_relu6, add_then_prelu, prelu_then_add_relu };

struct EpilogueData {
  std::vector<float> bias, slope, residual;
  Epilogue e;
  EpilogueData(Fused kind, int channels, std::size_t outputs) {
    bias = values(channels, 7);
    slope = values(channels, 8);
    residual = values(outputs, 9);
    switch (kind) {
      case Fused::none:
        break;
      case Fused::bias_relu6:
        e.bias = bias.data();
        e.lo = 0.0f;
        e.hi = 6.0f;
        break;
      case Fused::add_then_prelu:
        e.bias = bias.data();
        e.post[0] = {PostOp::Kind::add, residual.data()};
        e.post[1] = {PostOp::Kind::prelu, slope.data()};
        e.post_count = 2;
        break;
      case Fused::prelu_then_add_relu:
        e.post[0] = {PostOp::Kind::prelu, slope.data()};
        e.post[1] = {PostOp::Kind::add, residual.data(), 0.0f};
        e.post_count = 2;
        break;
    }
  }
};

const Fused kAllFused[] = {Fused::none, Fused::bias_relu6, Fused::add_then_prelu,
                           Fused::prelu_then_add_relu};

// Largest difference relative to the scale of the sums (at least 1).
void expect_close(const std::vector<float>& got, const std::vector<float>& want,
                  const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  double scale = 1.0, worst = 0.0;
  std::size_t at = 0;
  for (float w : want) scale = std::max(scale, static_cast<double>(std::fabs(w)));
  for (std::size_t i = 0; i < got.size(); ++i) {
    const double d = std::fabs(static_cast<double>(got[i]) - want[i]);
    if (d > worst) worst = d, at = i;
  }
  EXPECT_LE(worst / scale, 1e-5) << what << ": at " << at << " got " << got[at] << " want "
                                 << want[at];
}

class EngineKernels : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!model::engine_kernels_supported())
      GTEST_SKIP() << "the engine's kernels do not run on this processor";
  }
};

TEST_F(EngineKernels, ProductMatchesScalarOnTileEdges) {
  struct Shape {
    std::size_t m;
    int k, n;
  };
  // Rows around the tiles (6 high on 16-wide panels, 12 on 8-wide ones, 4 on a 16-wide
  // panel read with the 8-wide last one after it; a short remainder shares the last full
  // tile's rows: 7 as 4 + 3, 8 as 4 + 4, 9 as 5 + 4, 13 as 7 + 6, and 10 as 4 + 3 + 3),
  // channels around the 8- and 16-wide panels (24, 40: a 16- and an 8-wide one read
  // together; 17, 50: the same with a masked last vector), short and long k, rows enough
  // to be cut into chunks, and fewer rows than channels with too long a k to stay in the
  // cache whole.
  const Shape shapes[] = {{1, 1, 1},     {5, 3, 7},      {6, 16, 8},     {7, 24, 9},
                          {13, 27, 16},  {12, 5, 17},    {49, 64, 24},   {50, 40, 36},
                          {3, 1152, 63}, {200, 112, 48}, {37, 8, 130},   {15, 7, 24},
                          {20, 33, 40},  {10, 9, 40},    {500, 100, 24}, {40, 1300, 50}};
  for (int threads : {1, 2, 3}) {
    model::ThreadPool pool(threads);
    for (const Shape& s : shapes) {
      for (Fused fused : kAllFused) {
        const std::vector<float> a = values(s.m * s.k, 1), w = values(std::size_t(s.n) * s.k, 2);
        EpilogueData ed(fused, s.n, s.m * s.n);
        std::vector<float> got(s.m * s.n, -99.0f), want(s.m * s.n, -99.0f);
        model::engine::gemm_ref(a.data(), s.k, s.m, w.data(), s.n, s.k, want.data(), s.n, ed.e);
        const model::engine::PackedWeights packed(w.data(), s.n, s.k);
        model::engine::gemm_avx2(a.data(), s.k, s.m, packed, got.data(), s.n, ed.e, pool);
        expect_close(got, want,
                     "m " + std::to_string(s.m) + " k " + std::to_string(s.k) + " n " +
                         std::to_string(s.n) + " epilogue " +
                         std::to_string(static_cast<int>(fused)) + " threads " +
                         std::to_string(threads));
      }
    }
  }
}

// A geometry with TensorFlow SAME padding (or none) for the given sizes.
ConvGeometry geometry(int in_h, int in_w, int in_c, int out_c, int kernel, int stride, bool same,
                      int dilation = 1) {
  ConvGeometry g;
  g.in_h = in_h;
  g.in_w = in_w;
  g.in_c = in_c;
  g.out_c = out_c;
  g.kernel_h = g.kernel_w = kernel;
  g.stride_h = g.stride_w = stride;
  g.dilation_h = g.dilation_w = dilation;
  const int span = (kernel - 1) * dilation + 1;
  g.out_h = same ? (in_h + stride - 1) / stride : (in_h - span) / stride + 1;
  g.out_w = same ? (in_w + stride - 1) / stride : (in_w - span) / stride + 1;
  if (same) {
    g.pad_top = model::same_padding(in_h, g.out_h, kernel, stride, dilation).before;
    g.pad_left = model::same_padding(in_w, g.out_w, kernel, stride, dilation).before;
  }
  return g;
}

std::string describe(const ConvGeometry& g) {
  return std::to_string(g.in_h) + "x" + std::to_string(g.in_w) + "x" + std::to_string(g.in_c) +
         " k" + std::to_string(g.kernel_h) + " s" + std::to_string(g.stride_h) + " d" +
         std::to_string(g.dilation_h) + " pad " + std::to_string(g.pad_top) + "," +
         std::to_string(g.pad_left) + " -> " + std::to_string(g.out_h) + "x" +
         std::to_string(g.out_w) + "x" + std::to_string(g.out_c);
}

std::size_t outputs(const ConvGeometry& g) {
  return static_cast<std::size_t>(g.batch) * g.out_h * g.out_w * g.out_c;
}

TEST_F(EngineKernels, ConvolutionMatchesScalar) {
  // The models' first layers (3x3 and 5x5 at stride 2 on RGB, also on rows of 16 pixels),
  // and odd sizes, valid windows, a 1x1 at stride 2, a dilated window, a batch of two, and
  // windows that leave the input only below its last row.
  std::vector<ConvGeometry> cases = {
      geometry(9, 7, 3, 24, 3, 2, true),  geometry(10, 10, 3, 32, 5, 2, true),
      geometry(5, 6, 5, 17, 3, 1, true),  geometry(6, 5, 4, 9, 3, 1, false),
      geometry(7, 7, 6, 8, 1, 2, true),   geometry(8, 9, 3, 5, 3, 1, true, 2),
      geometry(1, 1, 7, 20, 3, 1, true),  geometry(4, 4, 2, 3, 5, 1, true),
      geometry(6, 31, 3, 24, 3, 2, true), geometry(7, 8, 3, 5, 2, 2, true)};
  ConvGeometry batch = geometry(5, 5, 3, 10, 3, 2, true);
  batch.batch = 2;
  cases.push_back(batch);
  for (int threads : {1, 2}) {
    model::ThreadPool pool(threads);
    for (const ConvGeometry& g : cases) {
      for (Fused fused : kAllFused) {
        const std::vector<float> in =
            values(static_cast<std::size_t>(g.batch) * g.in_h * g.in_w * g.in_c, 3);
        const int k = g.kernel_h * g.kernel_w * g.in_c;
        const std::vector<float> w = values(static_cast<std::size_t>(g.out_c) * k, 4);
        EpilogueData ed(fused, g.out_c, outputs(g));
        std::vector<float> got(outputs(g), -99.0f), want(outputs(g), -99.0f);
        model::engine::conv2d_ref(g, in.data(), w.data(), want.data(), ed.e);
        const model::engine::PackedWeights packed(w.data(), g.out_c, k);
        model::engine::conv2d_avx2(g, in.data(), packed, got.data(), ed.e, pool);
        expect_close(got, want, describe(g) + " epilogue " + std::to_string(int(fused)));
      }
    }
  }
}

TEST_F(EngineKernels, DepthwiseMatchesScalar) {
  // SAME at stride 1 pads every side; at stride 2 the odd row or column goes after, and an
  // odd input pads both sides unevenly. Channels off a multiple of 8, single pixels, rows
  // narrower than the window, and rows cut into blocks of up to 8 pixels with the input's
  // edge inside the first and last (17 wide: 6 + 6 + 5 pixels at stride 1, 5 + 4 at stride
  // 2; 33 wide: five blocks, and 6 + 6 + 5), blocks wholly inside the input (7 x 30), valid
  // windows on a row a few pixels wide, and 1 KiB pixels, which the kernel reads two channel
  // vectors at a time (with three threads, some parts of the channels an odd number of them);
  // the work spread over the threads by rows and by parts of the channels.
  std::vector<ConvGeometry> cases;
  for (int kernel : {3, 5}) {
    for (int stride : {1, 2}) {
      for (int channels : {3, 8, 13, 24}) {
        cases.push_back(geometry(9, 11, channels, channels, kernel, stride, true));
        cases.push_back(geometry(1, 1, channels, channels, kernel, stride, true));
        cases.push_back(geometry(2, 3, channels, channels, kernel, stride, true));
        cases.push_back(geometry(8, 8, channels, channels, kernel, stride, true));
      }
      cases.push_back(geometry(7, 12, 20, 20, kernel, stride, false));
      cases.push_back(geometry(3, 17, 16, 16, kernel, stride, true));
      cases.push_back(geometry(4, 33, 19, 19, kernel, stride, true));
      cases.push_back(geometry(7, 30, 8, 8, kernel, stride, true));
      cases.push_back(geometry(5, 7, 32, 32, kernel, stride, false));
      cases.push_back(geometry(5, 13, 256, 256, kernel, stride, true));
      // Blocks whose window leaves the input on both sides (rows 2 and 7 wide, and 14 at
      // stride 2, cut 1 column on the left and 2 on the right by a 5-wide window) or on one
      // (14 at stride 1: two blocks of 7).
      cases.push_back(geometry(3, 2, 16, 16, kernel, stride, true));
      cases.push_back(geometry(7, 7, 24, 24, kernel, stride, true));
      cases.push_back(geometry(4, 14, 16, 16, kernel, stride, true));
    }
  }
  // Kernel sizes and a stride without blocks of their own, whole vectors and a tail.
  cases.push_back(geometry(9, 11, 19, 19, 7, 1, true));
  cases.push_back(geometry(8, 9, 16, 16, 2, 2, true));
  cases.push_back(geometry(10, 10, 16, 16, 3, 3, true));
  ConvGeometry batch = geometry(6, 5, 9, 9, 3, 1, true);
  batch.batch = 3;
  cases.push_back(batch);
  for (int threads : {1, 2, 3}) {
    model::ThreadPool pool(threads);
    for (const ConvGeometry& g : cases) {
      ASSERT_TRUE(model::engine::depthwise_avx2_handles(g)) << describe(g);
      for (Fused fused : kAllFused) {
        const std::vector<float> in =
            values(static_cast<std::size_t>(g.batch) * g.in_h * g.in_w * g.in_c, 5);
        const std::vector<float> w =
            values(static_cast<std::size_t>(g.kernel_h) * g.kernel_w * g.out_c, 6);
        EpilogueData ed(fused, g.out_c, outputs(g));
        std::vector<float> want(outputs(g), -99.0f);
        model::engine::depthwise_ref(g, in.data(), w.data(), want.data(), ed.e);
        for (auto split : {DepthwiseSplit::rows, DepthwiseSplit::channels}) {
          std::vector<float> got(outputs(g), -99.0f);
          model::engine::depthwise_avx2(g, in.data(), w.data(), got.data(), ed.e, pool, split);
          expect_close(got, want,
                       describe(g) + " epilogue " + std::to_string(int(fused)) + " split " +
                           (split == DepthwiseSplit::rows ? "rows" : "channels") + " threads " +
                           std::to_string(threads));
        }
      }
    }
  }
}

TEST_F(EngineKernels, DepthwiseThenPointwiseInOneMatchesTheTwoKernels) {
  // Both windows at both strides, channels off a multiple of 8 (the depthwise tail) and
  // 1x1 outputs off the 8- and 16-wide panels, rows of a few pixels (short tiles) and of
  // more than one tile, one row, and a batch; each with every epilogue on either step.
  struct Case {
    ConvGeometry g;
    int out_c;  // of the 1x1
  };
  std::vector<Case> cases;
  for (int kernel : {3, 5}) {
    for (int stride : {1, 2}) {
      cases.push_back({geometry(7, 30, 24, 24, kernel, stride, true), 16});
      cases.push_back({geometry(5, 9, 13, 13, kernel, stride, true), 7});
      cases.push_back({geometry(1, 26, 8, 8, kernel, stride, true), 40});
      cases.push_back({geometry(6, 14, 144, 144, kernel, stride, true), 24});
    }
  }
  Case batch{geometry(4, 5, 9, 9, 3, 1, true), 17};
  batch.g.batch = 2;
  cases.push_back(batch);
  for (int threads : {1, 3}) {
    model::ThreadPool pool(threads);
    for (const Case& c : cases) {
      const ConvGeometry& g = c.g;
      const std::size_t pixels = static_cast<std::size_t>(g.batch) * g.out_h * g.out_w;
      const std::vector<float> in =
          values(static_cast<std::size_t>(g.batch) * g.in_h * g.in_w * g.in_c, 5);
      const std::vector<float> w =
          values(static_cast<std::size_t>(g.kernel_h) * g.kernel_w * g.out_c, 6);
      const std::vector<float> pw = values(static_cast<std::size_t>(c.out_c) * g.out_c, 2);
      const model::engine::PackedWeights packed(pw.data(), c.out_c, g.out_c);
      for (Fused first : kAllFused) {
        for (Fused second : {Fused::none, Fused::add_then_prelu}) {
          const std::string what = describe(g) + " -> " + std::to_string(c.out_c) + " epilogues " +
                                   std::to_string(int(first)) + ", " + std::to_string(int(second)) +
                                   " threads " + std::to_string(threads);
          EpilogueData e1(first, g.out_c, outputs(g));
          EpilogueData e2(second, c.out_c, pixels * c.out_c);
          std::vector<float> mid(outputs(g)), want(pixels * c.out_c, -99.0f);
          model::engine::depthwise_avx2(g, in.data(), w.data(), mid.data(), e1.e, pool);
          model::engine::gemm_avx2(mid.data(), g.out_c, pixels, packed, want.data(), c.out_c, e2.e,
                                   pool);
          std::vector<float> got(want.size(), -99.0f);
          model::engine::depthwise_pointwise_avx2(g, in.data(), w.data(), e1.e, packed, got.data(),
                                                  e2.e, pool);
          ASSERT_EQ(got, want) << what;
          // And the plain kernels, to the usual tolerance.
          std::vector<float> ref_mid(outputs(g)), ref(want.size());
          model::engine::depthwise_ref(g, in.data(), w.data(), ref_mid.data(), e1.e);
          model::engine::gemm_ref(ref_mid.data(), g.out_c, pixels, pw.data(), c.out_c, g.out_c,
                                  ref.data(), c.out_c, e2.e);
          expect_close(got, ref, what);
        }
      }
    }
  }
}

TEST_F(EngineKernels, ExpandDepthwisePointwiseInOneMatchesTheThreeKernels) {
  // Both windows at both strides over pictures of odd heights, so that the threads' bands
  // of rows differ in size and meet where their windows overlap (with three threads, bands
  // of one or two rows, whose windows reach rows another band expands too); a picture of
  // one row, fewer rows than threads, channels off a multiple of 8 on every step, and a
  // batch whose bands cross from one picture to the next. The first convolution is a 1x1
  // one, or one with a window of its own over a larger picture, as the models' first layer
  // (3x3/2 on 3 channels), with its border columns and rows copied; an odd height leaves its
  // last rows' windows past the picture. Each with the epilogues the first convolution can
  // carry (no ADD) and every one on the other two steps.
  struct Case {
    ConvGeometry g;  // the depthwise step; g.in_c is what the first convolution makes
    int in_c;        // of the first convolution
    int out_c;       // of the last 1x1
    int first_kernel = 1, first_stride = 1;
  };
  std::vector<Case> cases;
  for (int kernel : {3, 5}) {
    for (int stride : {1, 2}) {
      cases.push_back({geometry(9, 30, 24, 24, kernel, stride, true), 5, 16});
      cases.push_back({geometry(5, 9, 13, 13, kernel, stride, true), 3, 7});
      cases.push_back({geometry(1, 26, 8, 8, kernel, stride, true), 16, 40});
      cases.push_back({geometry(11, 12, 144, 144, kernel, stride, true), 24, 24});
      cases.push_back({geometry(9, 30, 24, 24, kernel, stride, true), 3, 16, 3, 2});
      cases.push_back({geometry(5, 9, 13, 13, kernel, stride, true), 4, 7, 5, 1});
    }
  }
  Case batch{geometry(3, 5, 9, 9, 3, 1, true), 4, 17};
  batch.g.batch = 2;
  cases.push_back(batch);
  Case conv_batch{geometry(3, 5, 9, 9, 3, 1, true), 3, 17, 3, 2};
  conv_batch.g.batch = 2;
  cases.push_back(conv_batch);
  enum class First { none, bias_relu6, prelu };
  for (int threads : {1, 2, 3}) {
    model::ThreadPool pool(threads);
    for (const Case& c : cases) {
      const ConvGeometry& g = c.g;
      // The first convolution, SAME over a picture whose output is the depthwise input.
      const int st = c.first_stride;
      ConvGeometry xg = geometry(st * g.in_h - (st > 1 ? g.in_h % 2 : 0), st * g.in_w, c.in_c,
                                 g.in_c, c.first_kernel, st, true);
      xg.batch = g.batch;
      ASSERT_EQ(xg.out_h, g.in_h);
      ASSERT_EQ(xg.out_w, g.in_w);
      const bool pointwise_first = c.first_kernel == 1;
      const int xk = c.first_kernel * c.first_kernel * c.in_c;
      const std::size_t in_pixels = static_cast<std::size_t>(g.batch) * xg.in_h * xg.in_w;
      const std::size_t mid_pixels = static_cast<std::size_t>(g.batch) * g.in_h * g.in_w;
      const std::size_t pixels = static_cast<std::size_t>(g.batch) * g.out_h * g.out_w;
      const std::vector<float> in = values(in_pixels * c.in_c, 5);
      const std::vector<float> xw = values(static_cast<std::size_t>(g.in_c) * xk, 3);
      const std::vector<float> w =
          values(static_cast<std::size_t>(g.kernel_h) * g.kernel_w * g.out_c, 6);
      const std::vector<float> pw = values(static_cast<std::size_t>(c.out_c) * g.out_c, 2);
      const model::engine::PackedWeights expand(xw.data(), g.in_c, xk);
      const model::engine::PackedWeights packed(pw.data(), c.out_c, g.out_c);
      for (First first : {First::none, First::bias_relu6, First::prelu}) {
        EpilogueData e0(first == First::bias_relu6 ? Fused::bias_relu6 : Fused::none, g.in_c,
                        mid_pixels * g.in_c);
        if (first == First::prelu) {
          e0.e.post[0] = {PostOp::Kind::prelu, e0.slope.data()};
          e0.e.post_count = 1;
        }
        for (Fused second : kAllFused) {
          for (Fused third : {Fused::none, Fused::add_then_prelu}) {
            const std::string what =
                describe(xg) + " -> " + describe(g) + " -> " + std::to_string(c.out_c) +
                " epilogues " + std::to_string(int(first)) + ", " + std::to_string(int(second)) +
                ", " + std::to_string(int(third)) + " threads " + std::to_string(threads);
            EpilogueData e1(second, g.out_c, outputs(g));
            EpilogueData e2(third, c.out_c, pixels * c.out_c);
            std::vector<float> expanded(mid_pixels * g.in_c), mid(outputs(g));
            std::vector<float> want(pixels * c.out_c, -99.0f);
            if (pointwise_first) {
              model::engine::gemm_avx2(in.data(), c.in_c, in_pixels, expand, expanded.data(),
                                       g.in_c, e0.e, pool);
            } else {
              model::engine::conv2d_avx2(xg, in.data(), expand, expanded.data(), e0.e, pool);
            }
            model::engine::depthwise_avx2(g, expanded.data(), w.data(), mid.data(), e1.e, pool);
            model::engine::gemm_avx2(mid.data(), g.out_c, pixels, packed, want.data(), c.out_c,
                                     e2.e, pool);
            std::vector<float> got(want.size(), -99.0f);
            model::engine::expand_depthwise_pointwise_avx2(in.data(), xg, expand, e0.e, g, w.data(),
                                                           e1.e, packed, got.data(), e2.e, pool);
            ASSERT_EQ(got, want) << what;
            // And the plain kernels, to the usual tolerance.
            std::vector<float> ref_expanded(expanded.size()), ref_mid(outputs(g));
            std::vector<float> ref(want.size());
            model::engine::conv2d_ref(xg, in.data(), xw.data(), ref_expanded.data(), e0.e);
            model::engine::depthwise_ref(g, ref_expanded.data(), w.data(), ref_mid.data(), e1.e);
            model::engine::gemm_ref(ref_mid.data(), g.out_c, pixels, pw.data(), c.out_c, g.out_c,
                                    ref.data(), c.out_c, e2.e);
            expect_close(got, ref, what);
          }
        }
      }
    }
  }
}

TEST(EngineKernelsScalar, PadSpreadOverThePoolMatchesElementByElement) {
  // Padding before and after on every axis, on none, on the last alone (the palm models'
  // channels), an empty run, and ranks 1 to 4; more tasks than runs and fewer.
  struct Case {
    std::vector<int> in, before, after;
  };
  const Case cases[] = {{{1, 2, 3, 2}, {0, 1, 0, 0}, {0, 2, 1, 0}},
                        {{2, 3, 4, 5}, {1, 1, 2, 3}, {1, 0, 1, 2}},
                        {{1, 6, 5, 3}, {0, 0, 0, 0}, {0, 0, 0, 5}},
                        {{1, 4, 4, 3}, {0, 0, 0, 0}, {0, 0, 0, 0}},
                        {{3, 4}, {2, 0}, {1, 3}},
                        {{5}, {2}, {3}}};
  for (int threads : {1, 3}) {
    model::ThreadPool pool(threads);
    for (const Case& c : cases) {
      const std::size_t rank = c.in.size();
      std::vector<int> out_shape(rank);
      std::size_t n_in = 1, n_out = 1;
      for (std::size_t d = 0; d < rank; ++d) {
        out_shape[d] = c.before[d] + c.in[d] + c.after[d];
        n_in *= c.in[d];
        n_out *= out_shape[d];
      }
      const std::vector<float> in = values(n_in, 3);
      std::vector<float> want(n_out, 0.0f), got(n_out, -99.0f);
      for (std::size_t i = 0; i < n_in; ++i) {
        std::size_t rest = i, at = 0, stride = 1;
        for (std::size_t d = rank; d-- > 0;) {
          at += (rest % c.in[d] + c.before[d]) * stride;
          rest /= c.in[d];
          stride *= out_shape[d];
        }
        want[at] = in[i];
      }
      model::engine::pad(in.data(), c.in, c.before, out_shape, got.data(), pool);
      EXPECT_EQ(got, want) << "rank " << rank << ", " << threads << " threads";
    }
  }
}

TEST(EngineKernelsScalar, DepthwiseWithMultiplierAndDilationByHand) {
  // One input channel feeding two outputs, a 2x2 window dilated by 2 on a 3x3 input: each
  // output sums the four corners, times its own weights.
  ConvGeometry g = geometry(3, 3, 1, 2, 2, 1, false, 2);
  ASSERT_EQ(g.out_h, 1);
  const std::vector<float> in = {1, 0, 2, 0, 0, 0, 3, 0, 4};
  const std::vector<float> w = {1, 10, 2, 20, 3, 30, 4, 40};  // 1 x 2 x 2 x 2
  std::vector<float> out(2);
  EXPECT_FALSE(model::engine::depthwise_avx2_handles(g));
  model::engine::depthwise_ref(g, in.data(), w.data(), out.data(), Epilogue{});
  EXPECT_EQ(out[0], 1 * 1 + 2 * 2 + 3 * 3 + 4 * 4);
  EXPECT_EQ(out[1], 10 * (1 * 1 + 2 * 2 + 3 * 3 + 4 * 4));
}

}  // namespace

namespace {

// The weights' storage: blocks carved out of shared regions must each be zeroed, on a line
// boundary and apart from every other, outlive the slab, and a block larger than a region gets
// one of its own.
TEST(EngineStorage, SlabBlocksAreZeroedAlignedApartAndOutliveTheSlab) {
  using model::engine::AlignedFloats;
  using model::engine::FloatSlab;
  constexpr std::size_t kRegion = FloatSlab::kRegionBytes / sizeof(float);
  // Odd sizes, one that fills a region's rest exactly, a block larger than a region, empty ones.
  const std::size_t sizes[] = {1, 17, 0, 1000, kRegion - 16 - 32 - 1008, 3 * kRegion + 5, 16, 0, 5};
  std::vector<AlignedFloats> blocks;
  {
    FloatSlab slab;
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      AlignedFloats b = slab.take(sizes[i]);
      ASSERT_EQ(b.size(), sizes[i]);
      if (sizes[i] == 0) continue;
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data()) % 64, 0u) << "block " << i;
      EXPECT_TRUE(std::all_of(b.data(), b.data() + b.size(), [](float v) { return v == 0.0f; }))
          << "block " << i;
      std::fill(b.data(), b.data() + b.size(), static_cast<float>(i + 1));
      blocks.push_back(std::move(b));
    }
  }
  // Each block still holds what was written into it after all the others were taken.
  for (std::size_t i = 0, j = 0; i < std::size(sizes); ++i) {
    if (sizes[i] == 0) continue;
    const AlignedFloats& b = blocks[j++];
    const float mark = static_cast<float>(i + 1);
    EXPECT_TRUE(std::all_of(b.data(), b.data() + b.size(), [&](float v) { return v == mark; }))
        << "block " << i;
  }
}

}  // namespace
