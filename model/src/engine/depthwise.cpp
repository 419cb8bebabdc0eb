#include "engine/depthwise.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "engine/simd_avx2.h"
#include "model/thread_pool.h"

namespace model::engine {

namespace {

constexpr int kMaxKernelRows = 16;
constexpr int kPixels = 4;  // output pixels a step: each weight load serves four of them

// Activation and fused operators on kPix pixels of channels [c, c + 8) (fewer with kMasked),
// the first at flat index `at`: one test of each operator for them all.
template <int kPix, bool kMasked>
KV_AVX2 inline void finish(const Epilogue& e, __m256 (&v)[kPix], std::size_t c, std::size_t at,
                           std::size_t channels, __m256i mask) {
  if (e.lo != -std::numeric_limits<float>::infinity() ||
      e.hi != std::numeric_limits<float>::infinity()) {
    const __m256 lo = _mm256_set1_ps(e.lo), hi = _mm256_set1_ps(e.hi);
#pragma GCC unroll 8
    for (int j = 0; j < kPix; ++j) v[j] = clamp8(v[j], lo, hi);
  }
#pragma GCC unroll 3
  for (int p = 0; p < Epilogue::kMaxPost; ++p) {
    if (p == e.post_count) break;
    const PostOp& op = e.post[p];
    if (op.kind == PostOp::Kind::add) {
      const __m256 lo = _mm256_set1_ps(op.lo), hi = _mm256_set1_ps(op.hi);
      const float* add = op.data + at;
#pragma GCC unroll 8
      for (int j = 0; j < kPix; ++j) {
        v[j] = clamp8(_mm256_add_ps(v[j], load8<kMasked>(add + j * channels, mask)), lo, hi);
      }
    } else {
      const __m256 slope = load8<kMasked>(op.data + c, mask);
#pragma GCC unroll 8
      for (int j = 0; j < kPix; ++j) v[j] = prelu8(v[j], slope);
    }
  }
}

// kPix neighbouring output pixels of one vector of channels, over taps kx in [kx0, kx1).
// rows[ky] is input row ky of the window at channel c (null outside the input), w the
// weights of tap (0, 0) at channel c, ix the input column of the first pixel's tap 0.
template <int kPix, bool kMasked>
KV_AVX2 inline void pixels(const float* const* rows, int kernel_h, int kernel_w, int kx0, int kx1,
                           const float* w, std::size_t channels, int ix, int stride, __m256 bias,
                           const Epilogue& e, float* out, std::size_t c, std::size_t at,
                           __m256i mask) {
  __m256 acc[kPix];
#pragma GCC unroll 4
  for (int j = 0; j < kPix; ++j) acc[j] = bias;
  const std::size_t step = static_cast<std::size_t>(stride) * channels;
  for (int ky = 0; ky < kernel_h; ++ky) {
    if (!rows[ky]) continue;
    const float* wk = w + static_cast<std::size_t>(ky) * kernel_w * channels;
    for (int kx = kx0; kx < kx1; ++kx) {
      const __m256 wv = load8<kMasked>(wk + kx * channels, mask);
      const float* x =
          rows[ky] + static_cast<std::ptrdiff_t>(ix + kx) * static_cast<std::ptrdiff_t>(channels);
#pragma GCC unroll 4
      for (int j = 0; j < kPix; ++j)
        acc[j] = _mm256_fmadd_ps(load8<kMasked>(x + j * step, mask), wv, acc[j]);
    }
  }
  finish<kPix, kMasked>(e, acc, c, at, channels, mask);
#pragma GCC unroll 4
  for (int j = 0; j < kPix; ++j) store8<kMasked>(out + j * channels, acc[j], mask);
}

// An output pixel whose window reaches past the left or right edge of the input.
template <bool kMasked>
KV_AVX2 inline void edge_pixel(const ConvGeometry& g, const float* const* rows, const float* w,
                               __m256 bias, const Epilogue& e, float* out, std::size_t at,
                               std::size_t c, __m256i mask, int ox) {
  const std::size_t channels = static_cast<std::size_t>(g.out_c);
  const int ix = ox * g.stride_w - g.pad_left;
  const int kx0 = std::max(0, -ix), kx1 = std::min(g.kernel_w, g.in_w - ix);
  pixels<1, kMasked>(rows, g.kernel_h, g.kernel_w, kx0, kx1, w, channels, ix, g.stride_w, bias, e,
                     out + ox * channels, c, at + ox * channels, mask);
}

// One output row, channels [c, c + 8) (fewer with kMasked).
template <bool kMasked>
KV_AVX2 void row_vector(const ConvGeometry& g, const float* const* rows, const float* w,
                        const Epilogue& e, float* out_row, std::size_t at_row, std::size_t c,
                        __m256i mask) {
  const std::size_t channels = static_cast<std::size_t>(g.out_c);
  const __m256 bias = e.bias ? load8<kMasked>(e.bias + c, mask) : _mm256_setzero_ps();
  const float* wc = w + c;
  const float* rc[kMaxKernelRows];
  for (int ky = 0; ky < g.kernel_h; ++ky) rc[ky] = rows[ky] ? rows[ky] + c : nullptr;
  // Output columns whose whole window lies inside the input.
  const int lo = std::min(g.out_w, (g.pad_left + g.stride_w - 1) / g.stride_w);
  const int span = g.in_w - g.kernel_w + g.pad_left;
  const int hi = span < 0 ? lo : std::max(lo, std::min(g.out_w, span / g.stride_w + 1));
  float* oc = out_row + c;
  const std::size_t at_c = at_row + c;
  int ox = 0;
  for (; ox < lo; ++ox) edge_pixel<kMasked>(g, rc, wc, bias, e, oc, at_c, c, mask, ox);
  for (; ox + kPixels <= hi; ox += kPixels) {
    const int ix = ox * g.stride_w - g.pad_left;
    pixels<kPixels, kMasked>(rc, g.kernel_h, g.kernel_w, 0, g.kernel_w, wc, channels, ix,
                             g.stride_w, bias, e, oc + ox * channels, c, at_c + ox * channels,
                             mask);
  }
  for (; ox < hi; ++ox) {
    const int ix = ox * g.stride_w - g.pad_left;
    pixels<1, kMasked>(rc, g.kernel_h, g.kernel_w, 0, g.kernel_w, wc, channels, ix, g.stride_w,
                       bias, e, oc + ox * channels, c, at_c + ox * channels, mask);
  }
  for (; ox < g.out_w; ++ox) edge_pixel<kMasked>(g, rc, wc, bias, e, oc, at_c, c, mask, ox);
}

// What the blocks of one output row share: the input rows of its window (at channel 0, null
// outside the input), the weights at tap (0, 0), and the row's place in the output.
struct RowPass {
  const ConvGeometry* g;
  const float* const* rows;
  const float* w;
  const Epilogue* e;
  float* out;  // the output row, channel 0
  std::size_t at;
  std::size_t channels;
};

// The columns of a block: kCols input columns from ix, of which [i0, i1) lie inside the
// input, the first of them `first` floats into the row.
struct BlockColumns {
  int ix, i0, i1;
  std::ptrdiff_t first;
};

// kPix neighbouring output pixels from column ox, for kVec channel vectors from channel c, with
// the kernel width and column stride known here. Along a kernel row the input vector at column
// i of the block serves each pixel j with kx = i - j * kStride, so a row of kKw weights and
// (kPix - 1) * kStride + kKw input vectors serve kPix * kKw FMAs from registers. Each output
// still sums bias, then ky, then kx in order, as one pixel at a time would. kEdge: the window
// reaches past the left or right edge of the input, whose columns are skipped.
template <int kKw, int kStride, int kPix, int kVec, bool kEdge>
KV_AVX2 inline void pass(const RowPass& p, const Epilogue& e, const BlockColumns& cols, int ox,
                         std::size_t c) {
  constexpr int kCols = (kPix - 1) * kStride + kKw;
  const std::size_t channels = p.channels;
  __m256 acc[kVec][kPix];
#pragma GCC unroll 2
  for (int u = 0; u < kVec; ++u) {
    const __m256 bias = e.bias ? _mm256_loadu_ps(e.bias + c + 8 * u) : _mm256_setzero_ps();
#pragma GCC unroll 8
    for (int j = 0; j < kPix; ++j) acc[u][j] = bias;
  }
#pragma GCC unroll 5
  for (int ky = 0; ky < kKw; ++ky) {
    const float* row = p.rows[ky];
    if (!row) continue;
#pragma GCC unroll 2
    for (int u = 0; u < kVec; ++u) {
      const float* wk = p.w + static_cast<std::size_t>(ky) * kKw * channels + c + 8 * u;
      __m256 wv[kKw];
#pragma GCC unroll 8
      for (int kx = 0; kx < kKw; ++kx) wv[kx] = _mm256_loadu_ps(wk + kx * channels);
      // Column i0 of the block; the columns inside the input follow it without a gap.
      const float* x = row + cols.first + c + 8 * u;
#pragma GCC unroll 32
      for (int i = 0; i < kCols; ++i) {
        if (kEdge && (i < cols.i0 || i >= cols.i1)) continue;
        const __m256 xv = _mm256_loadu_ps(x);
        x += channels;
#pragma GCC unroll 8
        for (int j = 0; j < kPix; ++j) {
          const int kx = i - j * kStride;
          if (kx >= 0 && kx < kKw) acc[u][j] = _mm256_fmadd_ps(xv, wv[kx], acc[u][j]);
        }
      }
    }
  }
  const std::size_t at = static_cast<std::size_t>(ox) * channels + c;
  const __m256i all = lane_mask(8);
#pragma GCC unroll 2
  for (int u = 0; u < kVec; ++u) {
    finish<kPix, false>(e, acc[u], c + 8 * u, p.at + at + 8 * u, channels, all);
#pragma GCC unroll 8
    for (int j = 0; j < kPix; ++j) _mm256_storeu_ps(p.out + at + 8 * u + j * channels, acc[u][j]);
  }
}

// The block of kPix pixels from column ox over whole channel vectors [v0, v1), kVec at a time.
template <int kKw, int kStride, int kPix, int kVec, bool kEdge>
KV_AVX2 void block(const RowPass& p, int ox, std::size_t v0, std::size_t v1) {
  constexpr int kCols = (kPix - 1) * kStride + kKw;
  // A copy the compiler knows no output store can change, so its fields stay in registers.
  const Epilogue e = *p.e;
  BlockColumns cols;
  cols.ix = ox * kStride - p.g->pad_left;
  cols.i0 = kEdge ? std::max(0, -cols.ix) : 0;
  cols.i1 = kEdge ? std::min(kCols, p.g->in_w - cols.ix) : kCols;
  cols.first =
      static_cast<std::ptrdiff_t>(cols.ix + cols.i0) * static_cast<std::ptrdiff_t>(p.channels);
  std::size_t v = v0;
  for (; v + kVec <= v1; v += kVec) pass<kKw, kStride, kPix, kVec, kEdge>(p, e, cols, ox, 8 * v);
  if constexpr (kVec > 1) {
    for (; v < v1; ++v) pass<kKw, kStride, kPix, 1, kEdge>(p, e, cols, ox, 8 * v);
  }
}

using BlockFn = void (*)(const RowPass&, int, std::size_t, std::size_t);
constexpr int kMaxBlock = 8;

// Blocks of 1..max_pix pixels, inside the input and at its edges.
struct BlockTable {
  int max_pix;
  BlockFn inside[kMaxBlock];
  BlockFn edge[kMaxBlock];
};

template <int kKw, int kStride, int kVec, std::size_t... kPix>
constexpr BlockTable block_table(std::index_sequence<kPix...>) {
  return {static_cast<int>(sizeof...(kPix)),
          {&block<kKw, kStride, kPix + 1, kVec, false>...},
          {&block<kKw, kStride, kPix + 1, kVec, true>...}};
}

// Pixels x vectors a pass: 8 accumulators hide the FMA latency beside a kernel row's weights.
template <int kKw, int kStride, int kVec>
constexpr BlockTable kBlocks =
    block_table<kKw, kStride, kVec>(std::make_index_sequence<8 / kVec>());

// Whether a block's window, read one channel vector (half a cache line) at a time, puts more
// lines on one set of a 32 KiB 8-way L1 than it has ways: then the second half of a line is
// gone before the next vector reads it. Pixels of a power of two of 512 bytes or more (128 or
// 256 channels) do that, as their columns and rows fall on a few sets.
bool window_crowds_l1(const ConvGeometry& g) {
  constexpr std::size_t kLine = 64, kSets = 64, kWays = 8;
  const std::size_t pixel = static_cast<std::size_t>(g.in_c) * sizeof(float);
  const std::size_t row = pixel * static_cast<std::size_t>(g.in_w);
  const int cols = std::min(g.in_w, (kMaxBlock - 1) * g.stride_w + g.kernel_w);
  std::size_t lines[kSets] = {};
  for (int ky = 0; ky < std::min(g.kernel_h, g.in_h); ++ky) {
    for (int i = 0; i < cols; ++i) {
      if (++lines[(ky * row + i * pixel) / kLine % kSets] > kWays) return true;
    }
  }
  return false;
}

// The blocks for the models' kernel widths and strides; null for any other. Two channel
// vectors a pass (a whole line) where one would crowd the L1.
const BlockTable* blocks_for(const ConvGeometry& g) {
  if (g.stride_w != 1 && g.stride_w != 2) return nullptr;
  if (g.kernel_w != 3 && g.kernel_w != 5) return nullptr;
  if (g.kernel_h != g.kernel_w) return nullptr;
  const bool s1 = g.stride_w == 1;
  if (window_crowds_l1(g)) {
    if (g.kernel_w == 3) return s1 ? &kBlocks<3, 1, 2> : &kBlocks<3, 2, 2>;
    return s1 ? &kBlocks<5, 1, 2> : &kBlocks<5, 2, 2>;
  }
  if (g.kernel_w == 3) return s1 ? &kBlocks<3, 1, 1> : &kBlocks<3, 2, 1>;
  return s1 ? &kBlocks<5, 1, 1> : &kBlocks<5, 2, 1>;
}

// The input row that kernel row ky of output row r (over batch and height) reads, counted
// over batch and height, or -1 outside the input.
std::ptrdiff_t input_row(const ConvGeometry& g, std::size_t r, int ky) {
  const int b = static_cast<int>(r / g.out_h), oy = static_cast<int>(r % g.out_h);
  const int iy = oy * g.stride_h - g.pad_top + ky;
  return iy < 0 || iy >= g.in_h ? -1 : static_cast<std::ptrdiff_t>(b) * g.in_h + iy;
}

// Output row `r` from the input rows of its window, rows[ky] for kernel row ky (null outside
// the input), into `out_row`, channel vectors [v0, v1); whole vectors in the table's blocks
// if there is one. An ADD in the epilogue reads its tensor at the row's place in the whole
// output.
KV_AVX2 void depthwise_row_from(const ConvGeometry& g, const BlockTable* table,
                                const float* const* rows, const float* w, float* out_row,
                                const Epilogue& e, std::size_t r, std::size_t v0, std::size_t v1) {
  const std::size_t channels = static_cast<std::size_t>(g.out_c);
  const std::size_t at_row = r * g.out_w * channels;
  const std::size_t full = channels / 8;
  std::size_t v = v0;
  if (table && v0 < std::min(v1, full)) {
    // The row in blocks of at most max_pix pixels, as even as they go (14 as 7 + 7, not
    // 8 + 6), so that no block is left with too few accumulators to hide the latency.
    const RowPass pass{&g, rows, w, &e, out_row, at_row, channels};
    const int count = (g.out_w + table->max_pix - 1) / table->max_pix;
    const int kw = g.kernel_w, stride = g.stride_w;
    v = std::min(v1, full);
    for (int k = 0, ox = 0; k < count; ++k) {
      const int pix = g.out_w / count + (k < g.out_w % count ? 1 : 0);
      const int ix = ox * stride - g.pad_left;
      const bool inside = ix >= 0 && ix + (pix - 1) * stride + kw <= g.in_w;
      (inside ? table->inside : table->edge)[pix - 1](pass, ox, v0, v);
      ox += pix;
    }
  }
  const __m256i all = lane_mask(8), tail = lane_mask(static_cast<int>(channels % 8));
  for (; v < v1; ++v) {
    if (v < full) {
      row_vector<false>(g, rows, w, e, out_row, at_row, 8 * v, all);
    } else {
      row_vector<true>(g, rows, w, e, out_row, at_row, 8 * v, tail);
    }
  }
}

// The same from the whole input tensor `in`.
KV_AVX2 void depthwise_row(const ConvGeometry& g, const BlockTable* table, const float* in,
                           const float* w, float* out_row, const Epilogue& e, std::size_t r,
                           std::size_t v0, std::size_t v1) {
  const float* rows[kMaxKernelRows];
  for (int ky = 0; ky < g.kernel_h; ++ky) {
    const std::ptrdiff_t at = input_row(g, r, ky);
    rows[ky] = at < 0 ? nullptr : in + static_cast<std::size_t>(at) * g.in_w * g.in_c;
  }
  depthwise_row_from(g, table, rows, w, out_row, e, r, v0, v1);
}

}  // namespace

void depthwise_ref(const ConvGeometry& g, const float* in, const float* w, float* out,
                   const Epilogue& e) {
  const int multiplier = g.out_c / g.in_c;
  std::size_t at = 0;
  for (int b = 0; b < g.batch; ++b) {
    for (int oy = 0; oy < g.out_h; ++oy) {
      for (int ox = 0; ox < g.out_w; ++ox) {
        for (int oc = 0; oc < g.out_c; ++oc, ++at) {
          float sum = 0.0f;
          for (int ky = 0; ky < g.kernel_h; ++ky) {
            const int iy = oy * g.stride_h - g.pad_top + ky * g.dilation_h;
            if (iy < 0 || iy >= g.in_h) continue;
            for (int kx = 0; kx < g.kernel_w; ++kx) {
              const int ix = ox * g.stride_w - g.pad_left + kx * g.dilation_w;
              if (ix < 0 || ix >= g.in_w) continue;
              sum += in[((static_cast<std::size_t>(b) * g.in_h + iy) * g.in_w + ix) * g.in_c +
                        oc / multiplier] *
                     w[(static_cast<std::size_t>(ky) * g.kernel_w + kx) * g.out_c + oc];
            }
          }
          out[at] = apply_epilogue(e, sum, oc, at);
        }
      }
    }
  }
}

bool depthwise_avx2_handles(const ConvGeometry& g) {
  return g.out_c == g.in_c && g.dilation_h == 1 && g.dilation_w == 1 &&
         g.kernel_h <= kMaxKernelRows;
}

void depthwise_avx2(const ConvGeometry& g, const float* in, const float* w, float* out,
                    const Epilogue& e, ThreadPool& pool, DepthwiseSplit split) {
  const std::size_t rows = static_cast<std::size_t>(g.batch) * g.out_h;
  const std::size_t vectors = (static_cast<std::size_t>(g.out_c) + 7) / 8;
  // Rows first; small late layers (7x7 pixels, many channels) also split their channels.
  // Split by channels, thread t starts on the t-th of equal runs of the parts, as the product
  // that made the input does with its panels.
  const std::size_t want = 4 * static_cast<std::size_t>(pool.threads());
  const bool by_channels = split == DepthwiseSplit::channels;
  const std::size_t groups =
      pool.threads() <= 1 ? 1
      : by_channels       ? std::min(vectors, want)
                          : std::min(vectors, std::max<std::size_t>(1, (want + rows - 1) / rows));
  const BlockTable* table = blocks_for(g);
  pool.parallel_for(rows * groups, [&](std::size_t t) {
    const std::size_t r = by_channels ? t % rows : t / groups;
    const std::size_t group = by_channels ? t / rows : t % groups;
    depthwise_row(g, table, in, w, out + r * g.out_w * g.out_c, e, r, group * vectors / groups,
                  (group + 1) * vectors / groups);
  });
}

}  // namespace model::engine

namespace model::engine {

bool depthwise_pointwise_pays(const ConvGeometry& g, const PackedWeights& pointwise) {
  // A task is one output row, whose pixels are the product's rows: rows of fewer pixels
  // than two tiles leave the product's tiles short, and weights larger than a share of
  // the second-level cache come back from farther for every row (unfused, the product
  // takes many rows under each panel instead). Both hold for the late 14x14 and 7x7 layers
  // with hundreds of channels.
  constexpr int kMinPixels = 24;
  constexpr std::size_t kMaxWeightBytes = 128 * 1024;
  return depthwise_avx2_handles(g) && g.out_w >= kMinPixels &&
         static_cast<std::size_t>(pointwise.k()) * pointwise.n() * sizeof(float) <=
             kMaxWeightBytes &&
         pointwise.k() == g.out_c;
}

void depthwise_pointwise_avx2(const ConvGeometry& g, const float* in, const float* w,
                              const Epilogue& e, const PackedWeights& pointwise, float* out,
                              const Epilogue& pe, ThreadPool& pool) {
  const std::size_t vectors = (static_cast<std::size_t>(g.out_c) + 7) / 8;
  const std::size_t width = static_cast<std::size_t>(g.out_w);
  const std::size_t channels = static_cast<std::size_t>(g.out_c);
  const BlockTable* table = blocks_for(g);
  pool.parallel_for(static_cast<std::size_t>(g.batch) * g.out_h, [&](std::size_t r) {
    // The row of the depthwise output, in the first-level cache while the product reads it.
    thread_local std::vector<float> row;
    row.resize(width * channels);
    depthwise_row(g, table, in, w, row.data(), e, r, 0, vectors);
    gemm_rows_avx2(row.data(), channels, r * width, width, pointwise, out,
                   static_cast<std::size_t>(pointwise.n()), pe);
  });
}

bool expand_depthwise_pointwise_pays(const ConvGeometry& g, const PackedWeights& expand,
                                     const PackedWeights& pointwise) {
  // Each of the threads' bands of output rows expands the input rows its window reaches
  // into a ring of kernel_h rows, so the rows where two bands meet are expanded twice: pays
  // where that is a small share of the rows (at most an eighth with the pool's two bands,
  // the early pictures of 56 rows and more), where the expanded tensor, which this keeps
  // from being written and read back, is large, and where the ring stays in the
  // second-level cache.
  constexpr std::size_t kMaxRingBytes = 256 * 1024;
  constexpr std::size_t kMaxWeightBytes = 128 * 1024;
  const int band = std::max(1, g.out_h / 2) * g.stride_h;
  const std::size_t ring = static_cast<std::size_t>(g.kernel_h) * g.in_w * g.in_c * sizeof(float);
  return depthwise_pointwise_pays(g, pointwise) && expand.n() == g.in_c &&
         static_cast<std::size_t>(expand.k()) * expand.n() * sizeof(float) <= kMaxWeightBytes &&
         ring <= kMaxRingBytes && 8 * std::max(0, g.kernel_h - g.stride_h) <= band;
}

void expand_depthwise_pointwise_avx2(const float* in, const ConvGeometry& xg,
                                     const PackedWeights& expand, const Epilogue& ee,
                                     const ConvGeometry& g, const float* w, const Epilogue& e,
                                     const PackedWeights& pointwise, float* out, const Epilogue& pe,
                                     ThreadPool& pool) {
  const std::size_t rows = static_cast<std::size_t>(g.batch) * g.out_h;
  const std::size_t vectors = (static_cast<std::size_t>(g.out_c) + 7) / 8;
  const std::size_t width = static_cast<std::size_t>(g.out_w);
  const std::size_t channels = static_cast<std::size_t>(g.out_c);
  const std::size_t expanded_row = static_cast<std::size_t>(g.in_w) * g.in_c;
  const BlockTable* table = blocks_for(g);
  const ConvRows expanded_rows(xg, expand);
  // One band of whole rows per thread, each on the rows the steps before and after give
  // that thread, and no more, as every band boundary expands rows twice.
  const std::size_t bands = std::min(rows, static_cast<std::size_t>(pool.threads()));
  pool.parallel_for(bands, [&](std::size_t band) {
    // Expanded input row `held[i]` lies in slot i of the ring (-1: none yet); the rows of a
    // window are consecutive, so each has a slot of its own.
    thread_local std::vector<float> ring, row;
    ring.resize(static_cast<std::size_t>(g.kernel_h) * expanded_row);
    row.resize(width * channels);
    std::ptrdiff_t held[kMaxKernelRows];
    std::fill(held, held + g.kernel_h, -1);
    for (std::size_t r = rows * band / bands; r < rows * (band + 1) / bands; ++r) {
      const float* window[kMaxKernelRows];
      for (int ky = 0; ky < g.kernel_h; ++ky) {
        const std::ptrdiff_t at = input_row(g, r, ky);
        window[ky] = nullptr;
        if (at < 0) continue;
        const std::size_t slot = static_cast<std::size_t>(at) % g.kernel_h;
        float* expanded = ring.data() + slot * expanded_row;
        if (held[slot] != at) {
          expanded_rows.make(in, static_cast<std::size_t>(at), expanded, ee);
          held[slot] = at;
        }
        window[ky] = expanded;
      }
      depthwise_row_from(g, table, window, w, row.data(), e, r, 0, vectors);
      gemm_rows_avx2(row.data(), channels, r * width, width, pointwise, out,
                     static_cast<std::size_t>(pointwise.n()), pe);
    }
  });
}

}  // namespace model::engine
