#include "image_warp.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

#include "model/cpu_features.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KV_WARP_X86 1
#endif

namespace tracker {

namespace {

constexpr float to_unit = 1.f / 255.f;

// Bilinear taps along one axis for the continuous coordinate `x` (pixel centres at
// +0.5) in a line of `n` pixels, clamped to the edge.
struct Taps {
  int i0, i1;
  float w1;  // weight of i1; i0 gets 1 - w1
};

Taps taps(float x, int n) {
  // Far outside the picture every tap is the edge pixel; clamping first keeps the
  // integer conversion defined for any input, not-a-number included.
  const float s = x - 0.5f >= -1.f ? std::min(x - 0.5f, static_cast<float>(n)) : -1.f;
  const float f = std::floor(s);
  const int i = static_cast<int>(f);
  return {std::clamp(i, 0, n - 1), std::clamp(i + 1, 0, n - 1), s - f};
}

// Writes the 3 colour channels of the bilinear sample at taps (tx, ty) to `out`.
inline void sample(const cv::Mat& rgb, const Taps& tx, const Taps& ty, float* out) {
  const int ch = rgb.channels();
  const std::uint8_t* r0 = rgb.ptr<std::uint8_t>(ty.i0);
  const std::uint8_t* r1 = rgb.ptr<std::uint8_t>(ty.i1);
  const std::uint8_t* a = r0 + tx.i0 * ch;
  const std::uint8_t* b = r0 + tx.i1 * ch;
  const std::uint8_t* c = r1 + tx.i0 * ch;
  const std::uint8_t* d = r1 + tx.i1 * ch;
  const float wx = tx.w1, wy = ty.w1;
  for (int k = 0; k < 3; ++k) {
    const float top = a[k] + (b[k] - a[k]) * wx;
    const float bottom = c[k] + (d[k] - c[k]) * wx;
    out[k] = (top + (bottom - top) * wy) * to_unit;
  }
}

// The crop's sampling grid: output pixel (i, j) samples the picture at
// (row_x(j) + u(i) * ux, row_y(j) + u(i) * uy), less the half pixel of the pixel centres.
struct CropGrid {
  float ux, uy;  // picture step per output pixel along a crop row
  float vx, vy;  // and down a crop column
  float half;    // size / 2
  float cx, cy;
  float row_x(int j) const { return cx + (j + 0.5f - half) * vx - 0.5f; }
  float row_y(int j) const { return cy + (j + 0.5f - half) * vy - 0.5f; }
};

CropGrid crop_grid(const Region& region, int size) {
  const float c = std::cos(region.rotation), s = std::sin(region.rotation);
  return {region.width * c / size,
          region.width * s / size,
          -region.height * s / size,
          region.height * c / size,
          size / 2.f,
          region.cx,
          region.cy};
}

// One crop pixel at the picture point (sx, sy), less the half pixel. Points whose four
// taps all lie in the picture take the fast path; the others clamp their taps to the edge.
inline void crop_pixel(const cv::Mat& rgb, float sx, float sy, float* out) {
  if (!(sx >= 0.f && sy >= 0.f && sx < rgb.cols - 1.f && sy < rgb.rows - 1.f)) {
    sample(rgb, taps(sx + 0.5f, rgb.cols), taps(sy + 0.5f, rgb.rows), out);
    return;
  }
  const int ch = rgb.channels();
  const int ix = static_cast<int>(sx), iy = static_cast<int>(sy);
  const float wx = sx - ix, wy = sy - iy;
  const std::uint8_t* a = rgb.data + iy * rgb.step + ix * ch;
  const std::uint8_t* b = a + rgb.step;
  for (int k = 0; k < 3; ++k) {
    const float top = a[k] + (a[k + ch] - a[k]) * wx;
    const float bottom = b[k] + (b[k + ch] - b[k]) * wx;
    out[k] = (top + (bottom - top) * wy) * to_unit;
  }
}

// Crop pixels [from, size) of row j.
inline void crop_row_scalar(const cv::Mat& rgb, const CropGrid& g, int j, int from, int size,
                            float* row) {
  const float row_x = g.row_x(j), row_y = g.row_y(j);
  for (int i = from; i < size; ++i) {
    const float u = i + 0.5f - g.half;
    crop_pixel(rgb, row_x + u * g.ux, row_y + u * g.uy, row + 3 * i);
  }
}

void crop_scalar(const cv::Mat& rgb, const CropGrid& g, int size, float* tensor) {
  for (int j = 0; j < size; ++j) {
    crop_row_scalar(rgb, g, j, 0, size, tensor + static_cast<std::size_t>(j) * size * 3);
  }
}

#ifdef KV_WARP_X86

// AVX2 without FMA on purpose: every product is rounded before its sum, exactly as in the
// scalar code (which x86-64 compilers do not contract), so both paths agree to the bit.
__attribute__((target("avx2"))) inline __m256 channel(__m256i taps, int k) {
  return _mm256_cvtepi32_ps(
      _mm256_and_si256(_mm256_srli_epi32(taps, 8 * k), _mm256_set1_epi32(0xff)));
}

// Stores the 8 pixels (r, g, b) as 24 interleaved floats.
__attribute__((target("avx2"))) inline void store_rgb(float* out, __m256 r, __m256 g, __m256 b) {
  // Output vector n takes lane p from channel (8n + p) % 3, pixel (8n + p) / 3.
  const __m256i r0 = _mm256_setr_epi32(0, 0, 0, 1, 0, 0, 2, 0);
  const __m256i g0 = _mm256_setr_epi32(0, 0, 0, 0, 1, 0, 0, 2);
  const __m256i b0 = _mm256_setr_epi32(0, 0, 0, 0, 0, 1, 0, 0);
  const __m256i r1 = _mm256_setr_epi32(0, 3, 0, 0, 4, 0, 0, 5);
  const __m256i g1 = _mm256_setr_epi32(0, 0, 3, 0, 0, 4, 0, 0);
  const __m256i b1 = _mm256_setr_epi32(2, 0, 0, 3, 0, 0, 4, 0);
  const __m256i r2 = _mm256_setr_epi32(0, 0, 6, 0, 0, 7, 0, 0);
  const __m256i g2 = _mm256_setr_epi32(5, 0, 0, 6, 0, 0, 7, 0);
  const __m256i b2 = _mm256_setr_epi32(0, 5, 0, 0, 6, 0, 0, 7);
  // Blend masks as immediates: bit p set takes lane p from the second operand.
  const __m256 o0 = _mm256_blend_ps(
      _mm256_blend_ps(_mm256_permutevar8x32_ps(r, r0), _mm256_permutevar8x32_ps(g, g0), 0x92),
      _mm256_permutevar8x32_ps(b, b0), 0x24);
  const __m256 o1 = _mm256_blend_ps(
      _mm256_blend_ps(_mm256_permutevar8x32_ps(r, r1), _mm256_permutevar8x32_ps(g, g1), 0x24),
      _mm256_permutevar8x32_ps(b, b1), 0x49);
  const __m256 o2 = _mm256_blend_ps(
      _mm256_blend_ps(_mm256_permutevar8x32_ps(r, r2), _mm256_permutevar8x32_ps(g, g2), 0x49),
      _mm256_permutevar8x32_ps(b, b2), 0x92);
  _mm256_storeu_ps(out, o0);
  _mm256_storeu_ps(out + 8, o1);
  _mm256_storeu_ps(out + 16, o2);
}

// Stores the 8 RGB pixels blended from their four taps' bytes (a, b above; c, d below,
// each packing R, G, B in its low three bytes) with weights wx across and wy down, scaled
// to 0..1, in the order the scalar samplers sum them.
__attribute__((target("avx2"))) inline void blend_store_rgb(float* out, __m256i a, __m256i b,
                                                            __m256i c, __m256i d, __m256 wx,
                                                            __m256 wy) {
  const __m256 unit = _mm256_set1_ps(to_unit);
  __m256 px[3];
  for (int k = 0; k < 3; ++k) {
    const __m256 ak = channel(a, k), bk = channel(b, k), ck = channel(c, k), dk = channel(d, k);
    const __m256 t = _mm256_add_ps(ak, _mm256_mul_ps(_mm256_sub_ps(bk, ak), wx));
    const __m256 u = _mm256_add_ps(ck, _mm256_mul_ps(_mm256_sub_ps(dk, ck), wx));
    px[k] = _mm256_mul_ps(_mm256_add_ps(t, _mm256_mul_ps(_mm256_sub_ps(u, t), wy)), unit);
  }
  store_rgb(out, px[0], px[1], px[2]);
}

// Where a row of the picture holds the 4 bytes gathered for the taps on columns `x`: those
// that end with the pixel's last colour (shifted down by `shift` = 8 bits when read), or in
// column 0, the 4 that start with its first. No read leaves a picture 2 pixels wide or more.
struct TapBytes {
  __m256i offset, shift;
};

__attribute__((target("avx2"))) inline TapBytes tap_bytes(__m256i x, __m256i channels) {
  const __m256i past_first = _mm256_cmpgt_epi32(x, _mm256_setzero_si256());
  const __m256i last_byte = _mm256_sub_epi32(_mm256_mullo_epi32(x, channels), _mm256_set1_epi32(1));
  return {_mm256_and_si256(past_first, last_byte),
          _mm256_and_si256(past_first, _mm256_set1_epi32(8))};
}

// The tap bytes `x` of the picture rows starting at byte offsets `row` of `base`.
__attribute__((target("avx2"))) inline __m256i gather_tap(const int* base, __m256i row,
                                                          const TapBytes& x) {
  return _mm256_srlv_epi32(_mm256_i32gather_epi32(base, _mm256_add_epi32(row, x.offset), 1),
                           x.shift);
}

// The two taps along one axis of a line of `n` pixels and the weight of the second, for
// the points `s` (already clamped to -1..n, as taps() clamps them).
struct VectorTaps {
  __m256i i0, i1;
  __m256 w1;
};

__attribute__((target("avx2"))) inline VectorTaps vector_taps(__m256 s, int n) {
  const __m256 f = _mm256_floor_ps(s);
  const __m256i i = _mm256_cvttps_epi32(f);
  const __m256i zero = _mm256_setzero_si256(), last = _mm256_set1_epi32(n - 1);
  const __m256i next = _mm256_add_epi32(i, _mm256_set1_epi32(1));
  return {_mm256_min_epi32(_mm256_max_epi32(i, zero), last),
          _mm256_min_epi32(_mm256_max_epi32(next, zero), last), _mm256_sub_ps(s, f)};
}

// The coordinate taps() takes its taps at for the points `p` (less the half pixel) of a line
// of `n` pixels, in its order of operations: the half pixel added back and taken off again
// (which rounds), then clamped to -1..n, not-a-number to -1.
__attribute__((target("avx2"))) inline __m256 edge_coordinate(__m256 p, int n) {
  const __m256 half = _mm256_set1_ps(0.5f), minus_one = _mm256_set1_ps(-1.f);
  const __m256 s = _mm256_sub_ps(_mm256_add_ps(p, half), half);
  const __m256 in_range = _mm256_cmp_ps(s, minus_one, _CMP_GE_OQ);
  return _mm256_blendv_ps(minus_one, _mm256_min_ps(s, _mm256_set1_ps(static_cast<float>(n))),
                          in_range);
}

// Eight crop pixels of a group some of whose points have taps outside the picture, as
// crop_pixel takes them: the points `inside` from their own coordinates, the others from
// taps clamped to the edge. The picture is at least 2 pixels wide.
__attribute__((target("avx2"))) inline void crop_edge_group(const cv::Mat& rgb, __m256 sx,
                                                            __m256 sy, __m256 inside, float* out) {
  const VectorTaps tx =
      vector_taps(_mm256_blendv_ps(edge_coordinate(sx, rgb.cols), sx, inside), rgb.cols);
  const VectorTaps ty =
      vector_taps(_mm256_blendv_ps(edge_coordinate(sy, rgb.rows), sy, inside), rgb.rows);
  const __m256i channels = _mm256_set1_epi32(rgb.channels());
  const __m256i step = _mm256_set1_epi32(static_cast<int>(rgb.step));
  const TapBytes x0 = tap_bytes(tx.i0, channels), x1 = tap_bytes(tx.i1, channels);
  const __m256i row0 = _mm256_mullo_epi32(ty.i0, step), row1 = _mm256_mullo_epi32(ty.i1, step);
  const int* base = reinterpret_cast<const int*>(rgb.data);
  blend_store_rgb(out, gather_tap(base, row0, x0), gather_tap(base, row0, x1),
                  gather_tap(base, row1, x0), gather_tap(base, row1, x1), tx.w1, ty.w1);
}

// Eight crop pixels at a time, the groups whose taps all lie in the picture by the shortest
// way; the row's last size % 8 pixels, and on a picture 1 pixel wide the groups at its
// edge, go through crop_pixel.
__attribute__((target("avx2"))) void crop_avx2(const cv::Mat& rgb, const CropGrid& g, int size,
                                               float* tensor) {
  const int ch = rgb.channels();
  const int step = static_cast<int>(rgb.step);
  const int* base = reinterpret_cast<const int*>(rgb.data);
  // Each tap reads 4 bytes: pixel ix from its first byte, pixel ix + 1 from the byte
  // before it (then shifted down by 8 bits), so no read passes pixel ix + 1's last colour.
  const int* next = reinterpret_cast<const int*>(rgb.data + ch - 1);
  const __m256 zero = _mm256_setzero_ps();
  const __m256 last_x = _mm256_set1_ps(rgb.cols - 1.f), last_y = _mm256_set1_ps(rgb.rows - 1.f);
  const __m256 ux = _mm256_set1_ps(g.ux), uy = _mm256_set1_ps(g.uy);
  const __m256i vch = _mm256_set1_epi32(ch), vstep = _mm256_set1_epi32(step);
  const __m256 lanes = _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7);
  const int blocks = size / 8 * 8;
  for (int j = 0; j < size; ++j) {
    float* row = tensor + static_cast<std::size_t>(j) * size * 3;
    const __m256 row_x = _mm256_set1_ps(g.row_x(j)), row_y = _mm256_set1_ps(g.row_y(j));
    for (int i = 0; i < blocks; i += 8) {
      const __m256 u =
          _mm256_sub_ps(_mm256_add_ps(_mm256_add_ps(_mm256_set1_ps(static_cast<float>(i)), lanes),
                                      _mm256_set1_ps(0.5f)),
                        _mm256_set1_ps(g.half));
      const __m256 sx = _mm256_add_ps(row_x, _mm256_mul_ps(u, ux));
      const __m256 sy = _mm256_add_ps(row_y, _mm256_mul_ps(u, uy));
      const __m256 inside = _mm256_and_ps(
          _mm256_and_ps(_mm256_cmp_ps(sx, zero, _CMP_GE_OQ), _mm256_cmp_ps(sy, zero, _CMP_GE_OQ)),
          _mm256_and_ps(_mm256_cmp_ps(sx, last_x, _CMP_LT_OQ),
                        _mm256_cmp_ps(sy, last_y, _CMP_LT_OQ)));
      if (_mm256_movemask_ps(inside) != 0xff) {
        if (rgb.cols > 1) {
          crop_edge_group(rgb, sx, sy, inside, row + 3 * i);
        } else {
          alignas(32) float xs[8], ys[8];
          _mm256_store_ps(xs, sx);
          _mm256_store_ps(ys, sy);
          for (int k = 0; k < 8; ++k) crop_pixel(rgb, xs[k], ys[k], row + 3 * (i + k));
        }
        continue;
      }
      const __m256i ix = _mm256_cvttps_epi32(sx), iy = _mm256_cvttps_epi32(sy);
      const __m256 wx = _mm256_sub_ps(sx, _mm256_cvtepi32_ps(ix));
      const __m256 wy = _mm256_sub_ps(sy, _mm256_cvtepi32_ps(iy));
      const __m256i top =
          _mm256_add_epi32(_mm256_mullo_epi32(iy, vstep), _mm256_mullo_epi32(ix, vch));
      const __m256i bottom = _mm256_add_epi32(top, vstep);
      const __m256i a = _mm256_i32gather_epi32(base, top, 1);
      const __m256i b = _mm256_srli_epi32(_mm256_i32gather_epi32(next, top, 1), 8);
      const __m256i c = _mm256_i32gather_epi32(base, bottom, 1);
      const __m256i d = _mm256_srli_epi32(_mm256_i32gather_epi32(next, bottom, 1), 8);
      blend_store_rgb(row + 3 * i, a, b, c, d, wx, wy);
    }
    crop_row_scalar(rgb, g, j, blocks, size, row);
  }
}

// Per-column gather offsets and shifts for letterbox_avx2. A tap reads the 4 bytes that
// end with its pixel's last colour and shifts them down by 8 bits, or, in column 0, the 4
// starting with its first colour: no read leaves the picture.
struct ColumnTaps {
  std::vector<int> off0, off1, shift0, shift1;
  std::vector<float> w1;
};

ColumnTaps column_taps(const std::vector<Taps>& cols, int channels) {
  ColumnTaps c;
  for (const Taps& t : cols) {
    c.off0.push_back(t.i0 > 0 ? t.i0 * channels - 1 : 0);
    c.shift0.push_back(t.i0 > 0 ? 8 : 0);
    c.off1.push_back(t.i1 > 0 ? t.i1 * channels - 1 : 0);
    c.shift1.push_back(t.i1 > 0 ? 8 : 0);
    c.w1.push_back(t.w1);
  }
  return c;
}

// The 8 pixels from column i of a letterbox row whose rows are `ty`.
__attribute__((target("avx2"))) void letterbox_block_avx2(const cv::Mat& rgb, const ColumnTaps& c,
                                                          int i, const Taps& ty, float* out) {
  const int* r0 = reinterpret_cast<const int*>(rgb.ptr<std::uint8_t>(ty.i0));
  const int* r1 = reinterpret_cast<const int*>(rgb.ptr<std::uint8_t>(ty.i1));
  const auto* o0p = reinterpret_cast<const __m256i*>(c.off0.data() + i);
  const auto* o1p = reinterpret_cast<const __m256i*>(c.off1.data() + i);
  const auto* s0p = reinterpret_cast<const __m256i*>(c.shift0.data() + i);
  const auto* s1p = reinterpret_cast<const __m256i*>(c.shift1.data() + i);
  const __m256i o0 = _mm256_loadu_si256(o0p), o1 = _mm256_loadu_si256(o1p);
  const __m256i s0 = _mm256_loadu_si256(s0p), s1 = _mm256_loadu_si256(s1p);
  const __m256 wx = _mm256_loadu_ps(c.w1.data() + i), wy = _mm256_set1_ps(ty.w1);
  const __m256i a = _mm256_srlv_epi32(_mm256_i32gather_epi32(r0, o0, 1), s0);
  const __m256i b = _mm256_srlv_epi32(_mm256_i32gather_epi32(r0, o1, 1), s1);
  const __m256i cc = _mm256_srlv_epi32(_mm256_i32gather_epi32(r1, o0, 1), s0);
  const __m256i d = _mm256_srlv_epi32(_mm256_i32gather_epi32(r1, o1, 1), s1);
  blend_store_rgb(out, a, b, cc, d, wx, wy);
}

#endif

}  // namespace

bool warp_path_supported(WarpPath path) {
  switch (path) {
    case WarpPath::scalar:
      return true;
    case WarpPath::avx2:
#ifdef KV_WARP_X86
      return model::cpu_features().avx2;
#else
      return false;
#endif
  }
  return false;
}

WarpPath best_warp_path() {
  static const WarpPath best =
      warp_path_supported(WarpPath::avx2) ? WarpPath::avx2 : WarpPath::scalar;
  return best;
}

void letterbox_into(const cv::Mat& rgb, const Letterbox& box, float* tensor, WarpPath path) {
  const int n = box.size;
  std::vector<Taps> cols(n);
  std::vector<bool> col_inside(n);
  for (int i = 0; i < n; ++i) {
    const float x = (i + 0.5f - box.offset_x) / box.scale;
    col_inside[i] = x >= 0.f && x <= rgb.cols;
    cols[i] = taps(x, rgb.cols);
  }
  // Groups of 8 columns all inside the picture go through the vector path, if it runs.
  std::vector<bool> group_inside(n / 8, false);
#ifdef KV_WARP_X86
  ColumnTaps vector_taps;
  if (path == WarpPath::avx2 && warp_path_supported(path) && rgb.cols > 1) {
    vector_taps = column_taps(cols, rgb.channels());
    for (int g = 0; g < n / 8; ++g) {
      group_inside[g] = std::all_of(col_inside.begin() + 8 * g, col_inside.begin() + 8 * g + 8,
                                    [](bool b) { return b; });
    }
  }
#endif
  (void)path;
  for (int j = 0; j < n; ++j) {
    float* out = tensor + static_cast<std::size_t>(j) * n * 3;
    const float y = (j + 0.5f - box.offset_y) / box.scale;
    if (y < 0.f || y > rgb.rows) {
      std::fill(out, out + n * 3, 0.f);
      continue;
    }
    const Taps ty = taps(y, rgb.rows);
    for (int i = 0; i < n;) {
#ifdef KV_WARP_X86
      if (i % 8 == 0 && i / 8 < n / 8 && group_inside[i / 8]) {
        letterbox_block_avx2(rgb, vector_taps, i, ty, out);
        i += 8;
        out += 24;
        continue;
      }
#endif
      if (col_inside[i]) {
        sample(rgb, cols[i], ty, out);
      } else {
        std::fill(out, out + 3, 0.f);
      }
      ++i;
      out += 3;
    }
  }
}

void crop_into(const cv::Mat& rgb, const Region& region, int size, float* tensor, WarpPath path) {
  const CropGrid grid = crop_grid(region, size);
#ifdef KV_WARP_X86
  // The vector path addresses the picture with 32-bit byte offsets.
  if (path == WarpPath::avx2 && warp_path_supported(path) &&
      rgb.step * static_cast<std::size_t>(rgb.rows) < static_cast<std::size_t>(INT_MAX)) {
    crop_avx2(rgb, grid, size, tensor);
    return;
  }
#endif
  (void)path;
  crop_scalar(rgb, grid, size, tensor);
}

}  // namespace tracker
