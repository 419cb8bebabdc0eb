#include "engine/convolution.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "engine/simd_avx2.h"
#include "model/thread_pool.h"
#include "same_padding.h"

namespace model::engine {

namespace {

// An FMA's result is ready four cycles after it issues and two issue per cycle, so a tile
// keeps both units busy only with at least 8 independent accumulators: a tile of t rows
// by v vectors takes max(t * v / 2, 4) cycles per k step. Tiles are therefore 6 rows by 2
// vectors (12 accumulators of 16 ymm) on 16-wide panels and 12 rows by 1 vector on an
// 8-wide one, and a short remainder is not left on its own (see tile_heights). An 8-wide
// last panel after a 16-wide one is read with it, in tiles of 4 rows by 3 vectors: alone,
// each row's broadcast of the left-hand value serves one FMA instead of two or three, and
// its tiles run at 70% of the FMA units against 93% (24 and 40 output channels).
template <int kNv>
constexpr int kTileRows = kNv == 3   ? 4
                          : kNv == 2 ? 6
                                     : 12;
constexpr int kRows = kTileRows<2>;  // the row granularity of the tasks

std::size_t round_up(std::size_t v, std::size_t to) { return (v + to - 1) / to * to; }

// The epilogue for a block of rows starting at `row`: an ADD's tensor is read at the
// block's own indices.
Epilogue shifted(const Epilogue& e, std::size_t row, std::size_t ldc) {
  Epilogue s = e;
  for (int i = 0; i < s.post_count; ++i) {
    if (s.post[i].kind == PostOp::Kind::add) s.post[i].data += row * ldc;
  }
  return s;
}

// Where the rows of the left-hand matrix come from: row r, tap t reads `k` values from
// a + r * lda + offset[t]. A plain product has one tap at offset 0 with all of k; a
// convolution has a tap per window position, each reading the input channels of one pixel,
// so that its windows are never gathered into rows.
struct Taps {
  const std::ptrdiff_t* offset;
  int count;
  int k;  // values per tap
};

// One panel of the packed weights as a tile reads it: `stride` (its width) floats per k
// step, output channels from `col`, the lanes of the last vector in `mask`. Tiles of 3
// vectors read the 8-wide panel after it from `narrow`, 8 floats per k step.
struct PanelView {
  const float* b;
  int stride;
  int col;
  __m256i mask;
  const float* narrow = nullptr;
};

// The first tile over a panel also fetches the weights `ahead` floats past its own reads,
// the same k step of the next panel (kNoPrefetch: none). A model's weights are mostly out
// of the caches when its step runs: so each panel comes from memory once and in time, and
// the tiles after the first find it in the caches.
constexpr std::ptrdiff_t kNoPrefetch = 0;

// One register tile: kMr rows by kNv vectors of 8 output channels, over all taps, the
// summation of each output in the order bias, then k ascending. With kMasked the last
// vector holds fewer than 8 channels.
template <int kMr, int kNv, bool kMasked, bool kPrefetch>
KV_AVX2 __attribute__((noinline)) void gemm_tile(const float* a0, std::size_t lda, const Taps& taps,
                                                 const PanelView& p, float* c, std::size_t ldc,
                                                 const Epilogue& e, std::size_t row,
                                                 std::ptrdiff_t ahead) {
  const __m256i full = _mm256_set1_epi32(-1);
  const __m256i mask = p.mask;
  // The panel's vectors; a tile of 3 reads two from a 16-wide panel, one from the narrow.
  constexpr int kPanelNv = kNv == 3 ? 2 : kNv;
  constexpr int bstride = 8 * kPanelNv;  // the panel's width
  const int col = p.col;
  const float* b = p.b;
  const float* narrow = p.narrow;
  __m256 acc[kMr][kNv];
#pragma GCC unroll 3
  for (int v = 0; v < kNv; ++v) {
    const __m256i m = kMasked && v == kNv - 1 ? mask : full;
    const __m256 init = e.bias ? _mm256_maskload_ps(e.bias + col + 8 * v, m) : _mm256_setzero_ps();
#pragma GCC unroll 12
    for (int i = 0; i < kMr; ++i) acc[i][v] = init;
  }
  for (int t = 0; t < taps.count; ++t) {
    const float* a = a0 + taps.offset[t];
    for (int kk = 0; kk < taps.k; ++kk, b += bstride) {
      __m256 bv[kNv];
#pragma GCC unroll 2
      for (int v = 0; v < kPanelNv; ++v) bv[v] = _mm256_load_ps(b + 8 * v);
      if constexpr (kNv == 3) {
        bv[2] = _mm256_load_ps(narrow);
        narrow += 8;
      }
      if constexpr (kPrefetch) _mm_prefetch(reinterpret_cast<const char*>(b + ahead), _MM_HINT_T1);
#pragma GCC unroll 12
      for (int i = 0; i < kMr; ++i) {
        const __m256 av = _mm256_broadcast_ss(a + i * lda + kk);
#pragma GCC unroll 3
        for (int v = 0; v < kNv; ++v) acc[i][v] = _mm256_fmadd_ps(av, bv[v], acc[i][v]);
      }
    }
  }
  if (e.lo != -std::numeric_limits<float>::infinity() ||
      e.hi != std::numeric_limits<float>::infinity()) {
    const __m256 lo = _mm256_set1_ps(e.lo), hi = _mm256_set1_ps(e.hi);
#pragma GCC unroll 12
    for (int i = 0; i < kMr; ++i) {
#pragma GCC unroll 3
      for (int v = 0; v < kNv; ++v) acc[i][v] = clamp8(acc[i][v], lo, hi);
    }
  }
  for (int q = 0; q < e.post_count; ++q) {
    const PostOp& op = e.post[q];
    if (op.kind == PostOp::Kind::add) {
      const float* r = op.data + row * ldc + col;
      const __m256 lo = _mm256_set1_ps(op.lo), hi = _mm256_set1_ps(op.hi);
#pragma GCC unroll 12
      for (int i = 0; i < kMr; ++i) {
#pragma GCC unroll 3
        for (int v = 0; v < kNv; ++v) {
          const __m256 x =
              load8<kMasked>(r + i * ldc + 8 * v, kMasked && v == kNv - 1 ? mask : full);
          acc[i][v] = clamp8(_mm256_add_ps(acc[i][v], x), lo, hi);
        }
      }
    } else {
#pragma GCC unroll 3
      for (int v = 0; v < kNv; ++v) {
        const __m256 s =
            _mm256_maskload_ps(op.data + col + 8 * v, kMasked && v == kNv - 1 ? mask : full);
#pragma GCC unroll 12
        for (int i = 0; i < kMr; ++i) acc[i][v] = prelu8(acc[i][v], s);
      }
    }
  }
#pragma GCC unroll 12
  for (int i = 0; i < kMr; ++i) {
#pragma GCC unroll 3
    for (int v = 0; v < kNv; ++v) {
      if (kMasked && v == kNv - 1) {
        _mm256_maskstore_ps(c + i * ldc + 8 * v, mask, acc[i][v]);
      } else {
        _mm256_storeu_ps(c + i * ldc + 8 * v, acc[i][v]);
      }
    }
  }
}

// `count` tiles of kMr rows one under the other from row `row`; the first one prefetches
// `ahead` (a separate instance, as the check alone in the loop over k costs a few percent
// on short k).
template <int kMr, int kNv, bool kMasked>
KV_AVX2 void gemm_tiles(const float* a, std::size_t lda, std::size_t count, const Taps& taps,
                        const PanelView& p, float* c, std::size_t ldc, const Epilogue& e,
                        std::size_t row, std::ptrdiff_t ahead) {
  std::size_t i = 0;
  if (ahead != kNoPrefetch && count > 0) {
    gemm_tile<kMr, kNv, kMasked, true>(a + row * lda, lda, taps, p, c + row * ldc + p.col, ldc, e,
                                       row, ahead);
    ++i, row += kMr;
  }
  for (; i < count; ++i, row += kMr) {
    gemm_tile<kMr, kNv, kMasked, false>(a + row * lda, lda, taps, p, c + row * ldc + p.col, ldc, e,
                                        row, ahead);
  }
}

using TilesFn = void (*)(const float*, std::size_t, std::size_t, const Taps&, const PanelView&,
                         float*, std::size_t, const Epilogue&, std::size_t, std::ptrdiff_t);

// The runs of tiles of one panel kind by height: entry h - 1 is h rows high.
template <int kNv, bool kMasked, int... kH>
constexpr std::array<TilesFn, sizeof...(kH)> tiles_by_height(std::integer_sequence<int, kH...>) {
  return {&gemm_tiles<kH + 1, kNv, kMasked>...};
}
template <int kNv, bool kMasked>
constexpr std::array<TilesFn, kTileRows<kNv>> kTiles =
    tiles_by_height<kNv, kMasked>(std::make_integer_sequence<int, kTileRows<kNv>>());

// The heights of the tiles over n rows, at most `high` each, in order: full tiles, and a
// remainder too short to keep the FMA units busy (under 2/3 of a tile) shares the rows of
// the last full tile instead, in two near-equal tiles (6 + 1 rows as 4 + 3).
struct TileHeights {
  std::size_t full = 0;  // full tiles first
  int tail[2] = {0, 0};  // then these, 0 for none
};
TileHeights tile_heights(std::size_t n, int high) {
  TileHeights h;
  h.full = n / high;
  const int rest = static_cast<int>(n % high);
  if (rest == 0) return h;
  if (h.full == 0 || 3 * rest >= 2 * high) {
    h.tail[0] = rest;
  } else {
    --h.full;
    h.tail[0] = (high + rest + 1) / 2;
    h.tail[1] = (high + rest) / 2;
  }
  return h;
}

// Rows [r0, r1) of one panel with the tiles of its kind; the first tile prefetches `ahead`.
template <int kNv, bool kMasked>
KV_AVX2 void gemm_panel_rows(const float* a, std::size_t lda, std::size_t r0, std::size_t r1,
                             const Taps& taps, const PanelView& p, float* c, std::size_t ldc,
                             const Epilogue& e, std::ptrdiff_t ahead) {
  constexpr int kHigh = kTileRows<kNv>;
  const TileHeights h = tile_heights(r1 - r0, kHigh);
  std::size_t r = r0;
  const auto tiles = [&](int height, std::size_t count) {
    kTiles<kNv, kMasked>[height - 1](a, lda, count, taps, p, c, ldc, e, r, ahead);
    ahead = kNoPrefetch;
    r += height * count;
  };
  if (h.full > 0) tiles(kHigh, h.full);
  for (int height : h.tail) {
    if (height > 0) tiles(height, 1);
  }
}

// Whether panel p of the panels [.., p1) is read with the 8-wide last panel after it.
bool takes_narrow_panel(const PackedWeights& w, int p, int p1) {
  return p + 2 == w.panels() && p + 2 <= p1 && w.panel_stride(p + 1) == 8;
}

// The output channels panel p holds.
int panel_cols(const PackedWeights& w, int p) {
  return std::min(PackedWeights::kPanel, w.n() - p * PackedWeights::kPanel);
}

// Panel p, with the 8-wide panel after it if `with_narrow`; the mask is of the last vector.
KV_AVX2 PanelView panel_view(const PackedWeights& w, int p, bool with_narrow) {
  const int cols = panel_cols(w, with_narrow ? p + 1 : p);
  PanelView v{w.panel(p), w.panel_stride(p), p * PackedWeights::kPanel,
              lane_mask(cols % 8 == 0 ? 8 : cols % 8)};
  if (with_narrow) v.narrow = w.panel(p + 1);
  return v;
}

// Rows [r0, r1) of panel p (and the 8-wide panel after it, if `with_narrow`), with the
// tiles its width takes.
KV_AVX2 void gemm_panel(const float* a, std::size_t lda, const Taps& taps, std::size_t r0,
                        std::size_t r1, const PackedWeights& w, int p, bool with_narrow, float* c,
                        std::size_t ldc, const Epilogue& e, std::ptrdiff_t ahead) {
  const PanelView v = panel_view(w, p, with_narrow);
  const bool masked = panel_cols(w, with_narrow ? p + 1 : p) % 8 != 0;
  if (with_narrow) {
    if (masked) {
      gemm_panel_rows<3, true>(a, lda, r0, r1, taps, v, c, ldc, e, ahead);
    } else {
      gemm_panel_rows<3, false>(a, lda, r0, r1, taps, v, c, ldc, e, ahead);
    }
  } else if (v.stride == 16) {
    if (masked) {
      gemm_panel_rows<2, true>(a, lda, r0, r1, taps, v, c, ldc, e, ahead);
    } else {
      gemm_panel_rows<2, false>(a, lda, r0, r1, taps, v, c, ldc, e, ahead);
    }
  } else if (masked) {
    gemm_panel_rows<1, true>(a, lda, r0, r1, taps, v, c, ldc, e, ahead);
  } else {
    gemm_panel_rows<1, false>(a, lda, r0, r1, taps, v, c, ldc, e, ahead);
  }
}

// Rows [r0, r1) by panels [p0, p1), panel by panel so that each panel's weights stay in
// the caches while the rows pass under them; the first tile over a panel fetches the next
// panel's, past p1 too, as the task after a group of panels mostly takes the next group.
// A 16-wide panel and the 8-wide last one after it go in one, which fetches nothing ahead:
// no panel follows them.
KV_AVX2 void gemm_block(const float* a, std::size_t lda, const Taps& taps, std::size_t r0,
                        std::size_t r1, const PackedWeights& w, int p0, int p1, float* c,
                        std::size_t ldc, const Epilogue& e) {
  const std::ptrdiff_t next = static_cast<std::ptrdiff_t>(w.k()) * PackedWeights::kPanel;
  for (int p = p0; p < p1; ++p) {
    const bool with_narrow = takes_narrow_panel(w, p, p1);
    gemm_panel(a, lda, taps, r0, r1, w, p, with_narrow, c, ldc, e,
               p + 1 < w.panels() && !with_narrow ? next : kNoPrefetch);
    if (with_narrow) ++p;
  }
}

// How a product of m rows is cut into tasks: `parts` equal runs of rows, one per thread when
// the threads split the rows, each run in chunks of `rows` rows (its last one shorter), by
// groups of panels.
struct Split {
  std::size_t rows = 0, chunks = 1;  // chunks of each part
  int parts = 1, groups = 1;
  std::size_t tasks() const {
    return static_cast<std::size_t>(parts) * chunks * static_cast<std::size_t>(groups);
  }
};

Split split_product(std::size_t m, const PackedWeights& w, int threads) {
  // Rows whose inputs fit in a share of the second-level cache (512 KiB or more per core),
  // since every panel passes over them.
  constexpr std::size_t kRowBytes = 192 * 1024;
  const std::size_t kbytes = static_cast<std::size_t>(w.k()) * sizeof(float);
  const std::size_t cap = std::max<std::size_t>(kRows, kRowBytes / kbytes / kRows * kRows);
  const std::size_t want = 4 * static_cast<std::size_t>(threads);  // tasks, for balance
  const int panels = w.panels();
  // Few rows, or fewer rows than output channels whose inputs still fit that cache (the
  // weights the larger operand): every task takes all of them and a share of the panels, so
  // each panel's weights are read once.
  const bool few_rows = m <= kRows || m * kbytes <= kRowBytes ||
                        (m < static_cast<std::size_t>(w.n()) && m * kbytes <= 2 * kRowBytes);
  // Unless the weights are small enough for every thread to read them all from the caches
  // shared with the other cores: then the threads split the rows, so that each keeps the rows
  // it makes on its own core for the depthwise or 1x1 step after, which splits its rows
  // alike. Split by panels, each thread would read every row, half of them from the other
  // core's caches, and so would the step after it; the panel groups of an output of few
  // panels also spread over two threads unevenly (5 as 2 + 3).
  constexpr std::size_t kSharedWeightBytes = 256 * 1024;
  const bool shared_weights =
      threads > 1 &&
      static_cast<std::size_t>(w.k()) * w.n() * sizeof(float) <= kSharedWeightBytes &&
      m >= 2 * kRows * static_cast<std::size_t>(threads);
  Split s;
  if (few_rows && !shared_weights) {
    s.rows = m;
    s.groups = threads > 1 ? static_cast<int>(std::min<std::size_t>(panels, want)) : 1;
    return s;
  }
  // Split by rows, thread t starts on the t-th equal run of them, the rows that the step
  // before and the one after (a depthwise step by rows of pixels, or another product) give
  // it too: chunks that straddled two runs would leave their rows on the other core.
  s.parts = threads;
  const std::size_t part = (m + threads - 1) / threads;
  const std::size_t per_part = want / static_cast<std::size_t>(threads);
  s.rows = threads > 1 ? std::min(cap, round_up((part + per_part - 1) / per_part, kRows)) : cap;
  s.chunks = (part + s.rows - 1) / s.rows;
  return s;
}

}  // namespace

std::size_t PackedWeights::floats(int n, int k) {
  const std::size_t panels = static_cast<std::size_t>((n + kPanel - 1) / kPanel);
  if (panels == 0) return 0;
  const std::size_t last = n - (static_cast<int>(panels) - 1) * kPanel <= 8 ? 8 : kPanel;
  return ((panels - 1) * kPanel + last) * static_cast<std::size_t>(k);
}

PackedWeights::PackedWeights(const float* rows, int n, int k, FloatSlab* slab)
    : n_(n), k_(k), data_(slab ? slab->take(floats(n, k)) : AlignedFloats(floats(n, k))) {
  for (int p = 0; p < panels(); ++p) {
    float* dst = data_.data() + static_cast<std::size_t>(p) * k * kPanel;
    const int stride = panel_stride(p);
    for (int j = 0; j < stride && p * kPanel + j < n; ++j) {
      const float* src = rows + static_cast<std::size_t>(p * kPanel + j) * k;
      for (int i = 0; i < k; ++i) dst[static_cast<std::size_t>(i) * stride + j] = src[i];
    }
  }
}

int PackedWeights::panel_stride(int p) const {
  return p == panels() - 1 && n_ - p * kPanel <= 8 ? 8 : kPanel;
}

void gemm_ref(const float* a, std::size_t lda, std::size_t m, const float* w, int n, int k,
              float* c, std::size_t ldc, const Epilogue& e) {
  for (std::size_t r = 0; r < m; ++r) {
    for (int j = 0; j < n; ++j) {
      float sum = 0.0f;
      for (int i = 0; i < k; ++i) sum += a[r * lda + i] * w[static_cast<std::size_t>(j) * k + i];
      c[r * ldc + j] = apply_epilogue(e, sum, j, r * ldc + j);
    }
  }
}

bool gemm_splits_channels(std::size_t m, const PackedWeights& w, int threads) {
  return split_product(m, w, threads).groups > 1;
}

void gemm_avx2(const float* a, std::size_t lda, std::size_t m, const PackedWeights& w, float* c,
               std::size_t ldc, const Epilogue& e, ThreadPool& pool) {
  const Split s = split_product(m, w, pool.threads());
  pool.parallel_for(s.tasks(), [&](std::size_t t) {
    const std::size_t per_part = s.chunks * static_cast<std::size_t>(s.groups);
    const std::size_t part = t / per_part, chunk = t % per_part / s.groups;
    const int group = static_cast<int>(t % s.groups);
    const std::size_t part_end = m * (part + 1) / s.parts;
    const std::size_t r0 = m * part / s.parts + chunk * s.rows;
    const std::size_t r1 = std::min(part_end, r0 + s.rows);
    if (r0 >= r1) return;
    const int p0 = group * w.panels() / s.groups, p1 = (group + 1) * w.panels() / s.groups;
    const std::ptrdiff_t at = 0;
    gemm_block(a, lda, Taps{&at, 1, w.k()}, r0, r1, w, p0, p1, c, ldc, e);
  });
}

void gemm_rows_avx2(const float* a, std::size_t lda, std::size_t first, std::size_t count,
                    const PackedWeights& w, float* c, std::size_t ldc, const Epilogue& e) {
  const std::ptrdiff_t at = 0;
  gemm_block(a, lda, Taps{&at, 1, w.k()}, 0, count, w, 0, w.panels(), c + first * ldc, ldc,
             shifted(e, first, ldc));
}

void conv2d_ref(const ConvGeometry& g, const float* in, const float* w, float* out,
                const Epilogue& e) {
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
              const float* x =
                  in + ((static_cast<std::size_t>(b) * g.in_h + iy) * g.in_w + ix) * g.in_c;
              const float* f =
                  w + ((static_cast<std::size_t>(oc) * g.kernel_h + ky) * g.kernel_w + kx) * g.in_c;
              for (int ic = 0; ic < g.in_c; ++ic) sum += x[ic] * f[ic];
            }
          }
          out[at] = apply_epilogue(e, sum, oc, at);
        }
      }
    }
  }
}

ConvGeometry conv_geometry(const tflite::Model& model, const tflite::Operator& op) {
  const auto& in = model.tensors[op.inputs[0]].shape;
  const auto& f = model.tensors[op.inputs[1]].shape;
  const auto& out = model.tensors[op.outputs[0]].shape;
  ConvGeometry g;
  g.batch = in[0];
  g.in_h = in[1];
  g.in_w = in[2];
  g.in_c = in[3];
  g.out_h = out[1];
  g.out_w = out[2];
  g.out_c = out[3];
  g.kernel_h = f[1];
  g.kernel_w = f[2];
  g.stride_h = op.stride_h;
  g.stride_w = op.stride_w;
  g.dilation_h = op.dilation_h;
  g.dilation_w = op.dilation_w;
  if (op.padding == tflite::Padding::same) {
    g.pad_top = same_padding(g.in_h, g.out_h, g.kernel_h, g.stride_h, g.dilation_h).before;
    g.pad_left = same_padding(g.in_w, g.out_w, g.kernel_w, g.stride_w, g.dilation_w).before;
  }
  return g;
}

namespace {

// Output pixels whose windows conv2d_avx2 copies at a time: whole tiles, so that the tiles
// are those of one copy of the whole run (and the sums the same), and few enough that the
// copy of a wide row's border stays small.
constexpr int kCopiedPixels = 8 * kRows;

// The floats of the copied windows of `pixels` output pixels in a row.
std::size_t copied_floats(const ConvGeometry& g, int pixels) {
  const int span_w = (g.kernel_w - 1) * g.dilation_w + 1;
  const std::size_t width = static_cast<std::size_t>(pixels - 1) * g.stride_w + span_w;
  return static_cast<std::size_t>(g.kernel_h) * width * static_cast<std::size_t>(g.in_c);
}

}  // namespace

std::size_t conv2d_avx2_scratch_floats(const ConvGeometry& g) {
  return copied_floats(g, std::min(g.out_w, kCopiedPixels));
}

namespace {

// Tap offsets over rows of `width` pixels, `rows_apart` rows between window rows: a tap reads
// the kernel_w pixels of a window row side by side where there is no dilation along x (their
// weights lie side by side too, OHWI), else one pixel.
void tap_offsets(const ConvGeometry& g, int width, int rows_apart,
                 std::vector<std::ptrdiff_t>& to) {
  const int tap_pixels = g.dilation_w == 1 ? g.kernel_w : 1;
  to.clear();
  for (int ky = 0; ky < g.kernel_h; ++ky) {
    for (int kx = 0; kx < g.kernel_w; kx += tap_pixels) {
      to.push_back((static_cast<std::ptrdiff_t>(ky) * rows_apart * width +
                    static_cast<std::ptrdiff_t>(kx) * g.dilation_w) *
                   static_cast<std::ptrdiff_t>(g.in_c));
    }
  }
}

}  // namespace

ConvRows::ConvRows(const ConvGeometry& g, const PackedWeights& w) : g_(g), w_(&w) {
  const int span_w = (g.kernel_w - 1) * g.dilation_w + 1;
  // The windows of output pixels [x_lo, x_hi) lie inside the input's columns: on the rows
  // whose windows lie inside its rows too, those pixels read the input in place. All other
  // pixels read a copy of their windows with the zero border they need.
  x_lo_ = std::min(g.out_w, (g.pad_left + g.stride_w - 1) / g.stride_w);
  const int inside = g.in_w + g.pad_left - span_w;
  x_hi_ = std::clamp(inside < 0 ? 0 : inside / g.stride_w + 1, x_lo_, g.out_w);
  // A copied run of a few pixels would make short tiles, which keep the FMA units less busy
  // (see kTileRows): it takes pixels of the in-place run up to whole tiles.
  if (x_lo_ > 0) x_lo_ = std::min(static_cast<int>(round_up(x_lo_, kRows)), x_hi_);
  if (x_hi_ < g.out_w) {
    x_hi_ = std::max(g.out_w - static_cast<int>(round_up(g.out_w - x_hi_, kRows)), x_lo_);
  }
  tap_k_ = (g.dilation_w == 1 ? g.kernel_w : 1) * g.in_c;
  tap_offsets(g, g.in_w, g.dilation_h, in_place_);
}

void ConvRows::make(const float* in, std::size_t r, float* row, const Epilogue& e) const {
  const ConvGeometry& g = g_;
  const PackedWeights& w = *w_;
  const std::size_t c = static_cast<std::size_t>(g.in_c);
  const int span_h = (g.kernel_h - 1) * g.dilation_h + 1;
  const int span_w = (g.kernel_w - 1) * g.dilation_w + 1;
  const std::size_t ldc = static_cast<std::size_t>(g.out_c);
  // The row's pixels' windows step by the stride along an input row.
  const std::size_t lda = static_cast<std::size_t>(g.stride_w) * c;
  const int b = static_cast<int>(r / g.out_h), oy = static_cast<int>(r % g.out_h);
  const int y0 = oy * g.stride_h - g.pad_top;
  const std::size_t first = r * g.out_w;
  const auto input = [&](int y, int x) {
    return in + ((static_cast<std::size_t>(b) * g.in_h + y) * g.in_w + x) * c;
  };
  // Output pixels [x0, x1) of the row, from a copy of their windows, kCopiedPixels at a time.
  const auto copied_run = [&](int x0, int x1) {
    thread_local std::vector<float> rows;
    thread_local std::vector<std::ptrdiff_t> at;
    const int ix0 = x0 * g.stride_w - g.pad_left;
    const int width = (x1 - x0 - 1) * g.stride_w + span_w;
    rows.assign(copied_floats(g, x1 - x0), 0.0f);
    const int from = std::max(ix0, 0), to = std::min(ix0 + width, g.in_w);
    for (int ky = 0; ky < g.kernel_h; ++ky) {
      const int y = y0 + ky * g.dilation_h;
      if (y < 0 || y >= g.in_h || from >= to) continue;
      std::copy(input(y, from), input(y, to),
                rows.data() + (static_cast<std::size_t>(ky) * width + from - ix0) * c);
    }
    tap_offsets(g, width, 1, at);
    gemm_block(rows.data(), lda, Taps{at.data(), static_cast<int>(at.size()), tap_k_}, 0, x1 - x0,
               w, 0, w.panels(), row + x0 * ldc, ldc, shifted(e, first + x0, ldc));
  };
  const auto copied = [&](int x0, int x1) {
    for (int x = x0; x < x1; x += kCopiedPixels) copied_run(x, std::min(x1, x + kCopiedPixels));
  };
  if (y0 < 0 || y0 + span_h > g.in_h) {
    copied(0, g.out_w);
    return;
  }
  copied(0, x_lo_);
  if (x_lo_ < x_hi_) {
    const Taps taps{in_place_.data(), static_cast<int>(in_place_.size()), tap_k_};
    gemm_block(input(y0, x_lo_ * g.stride_w - g.pad_left), lda, taps, 0, x_hi_ - x_lo_, w, 0,
               w.panels(), row + x_lo_ * ldc, ldc, shifted(e, first + x_lo_, ldc));
  }
  copied(x_hi_, g.out_w);
}

void conv2d_avx2(const ConvGeometry& g, const float* in, const PackedWeights& w, float* out,
                 const Epilogue& e, ThreadPool& pool) {
  const ConvRows rows(g, w);
  const std::size_t row_floats = static_cast<std::size_t>(g.out_w) * g.out_c;
  // One task per output row.
  pool.parallel_for(static_cast<std::size_t>(g.batch) * g.out_h,
                    [&](std::size_t r) { rows.make(in, r, out + r * row_floats, e); });
}

}  // namespace model::engine
