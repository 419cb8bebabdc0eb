#pragma once
// The operators that move or combine values without weights to multiply, written plainly:
// they are a small share of a pass. Shapes are NHWC unless said otherwise.

#include <cstddef>
#include <vector>

namespace model {
class ThreadPool;
}

namespace model::engine {

// out = clamp(a + b, lo, hi) with NumPy broadcasting aligned at the last dimension;
// out_shape is the broadcast shape.
void add(const float* a, const std::vector<int>& a_shape, const float* b,
         const std::vector<int>& b_shape, float* out, const std::vector<int>& out_shape, float lo,
         float hi);

// x where x >= 0, x times the slope of its channel (the last dimension) where x < 0.
void prelu(const float* in, std::size_t n, const float* slope, std::size_t channels, float* out);

void logistic(const float* in, std::size_t n, float* out);

struct PoolGeometry {
  int batch = 1, in_h = 1, in_w = 1, channels = 1, out_h = 1, out_w = 1;
  int window_h = 1, window_w = 1, stride_h = 1, stride_w = 1, pad_top = 0, pad_left = 0;
};
// The largest value under each window, padding left out, then clamped; output rows spread
// over `pool`.
void max_pool(const PoolGeometry& g, const float* in, float* out, float lo, float hi,
              ThreadPool& pool);

// The mean over height and width of each channel: out is batch x channels.
void spatial_mean(const float* in, int batch, int h, int w, int channels, float* out);

// Zero padding of a tensor of any rank; runs along the last dimension spread over `pool`.
void pad(const float* in, const std::vector<int>& in_shape, const std::vector<int>& before,
         const std::vector<int>& out_shape, float* out, ThreadPool& pool);

// Joins `inputs` of `shapes` along `axis`.
void concatenate(const std::vector<const float*>& inputs,
                 const std::vector<std::vector<int>>& shapes, int axis, float* out);

// TensorFlow's bilinear resize of batch x in_h x in_w x channels to out_h x out_w, in its
// three conventions (corners aligned, half-pixel centres, or neither); output rows spread
// over `pool`.
void resize_bilinear(const float* in, int batch, int in_h, int in_w, int channels, int out_h,
                     int out_w, bool align_corners, bool half_pixel_centers, float* out,
                     ThreadPool& pool);

}  // namespace model::engine
