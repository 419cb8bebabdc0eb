#pragma once
// Convolutions as matrix products: a 1x1 convolution and a fully connected layer multiply the
// input's rows of channels by the weights directly; any other convolution reads each output
// pixel's window as one tap per window position, in place away from the border, from a copy
// with the zero border it needs at the edges; windows are never gathered into rows.
//
// Each kernel has a plain scalar version (the *_ref functions) that the AVX2/FMA one is
// tested against.

#include <cstddef>
#include <vector>

#include "engine/aligned.h"
#include "engine/epilogue.h"
#include "tflite_model.h"

namespace model {
class ThreadPool;
}

namespace model::engine {

// The geometry of a 2-D convolution over an NHWC tensor. pad_top and pad_left are the
// zero rows and columns before the input; whatever the output size needs after it is zero.
struct ConvGeometry {
  int batch = 1;
  int in_h = 1, in_w = 1, in_c = 1;
  int out_h = 1, out_w = 1, out_c = 1;
  int kernel_h = 1, kernel_w = 1;
  int stride_h = 1, stride_w = 1;
  int dilation_h = 1, dilation_w = 1;
  int pad_top = 0, pad_left = 0;
};

// The geometry of a CONV_2D or DEPTHWISE_CONV_2D operator of `model`, as the loader checked it.
ConvGeometry conv_geometry(const tflite::Model& model, const tflite::Operator& op);

// Floats of scratch one thread of conv2d_avx2 holds for `g`: the windows of the output pixels
// it copies at a time with their zero border.
std::size_t conv2d_avx2_scratch_floats(const ConvGeometry& g);

// Weights for the product, as rows of `k` values per output channel (TFLite's OHWI order),
// packed into panels of 16 output channels (the last one 8 wide when 8 are enough), each
// panel k rows of its channels, zero past the last channel.
class PackedWeights {
 public:
  static constexpr int kPanel = 16;
  PackedWeights() = default;
  // In memory of its own, or taken from `slab`.
  PackedWeights(const float* rows, int n, int k, FloatSlab* slab = nullptr);
  // Floats held for n channels of k values: whole panels, the last one 8 wide if it can be.
  static std::size_t floats(int n, int k);

  int n() const { return n_; }
  int k() const { return k_; }
  int panels() const { return (n_ + kPanel - 1) / kPanel; }
  const float* panel(int p) const {
    return data_.data() + static_cast<std::size_t>(p) * k_ * kPanel;
  }
  // 16, or 8 for a last panel of at most 8 channels.
  int panel_stride(int p) const;
  std::size_t bytes() const { return data_.size() * sizeof(float); }

 private:
  int n_ = 0, k_ = 0;
  AlignedFloats data_;
};

// c[r][j] = epilogue(sum_i a[r][i] * w[j][i]) for the m rows of `a` (row stride lda) and the
// n output channels of `w` (n rows of k); c has row stride ldc, and an ADD in the epilogue
// reads its tensor at c's index.
void gemm_ref(const float* a, std::size_t lda, std::size_t m, const float* w, int n, int k,
              float* c, std::size_t ldc, const Epilogue& e);
void gemm_avx2(const float* a, std::size_t lda, std::size_t m, const PackedWeights& w, float* c,
               std::size_t ldc, const Epilogue& e, ThreadPool& pool);

// Whether gemm_avx2 over m rows on `threads` threads gives each thread a share of the output
// channels of every row (else a share of the rows with all their channels).
bool gemm_splits_channels(std::size_t m, const PackedWeights& w, int threads);

// Rows [first, first + count) of the same product on the calling thread alone, for a kernel
// that makes the left-hand rows itself a block at a time: `a` holds those rows (row stride
// lda) and c is the whole output, which an ADD in the epilogue indexes as above. The same
// sums as gemm_avx2's, to the bit.
void gemm_rows_avx2(const float* a, std::size_t lda, std::size_t first, std::size_t count,
                    const PackedWeights& w, float* c, std::size_t ldc, const Epilogue& e);

// A convolution with weights `w` in OHWI order (packed: rows of kernel_h*kernel_w*in_c).
void conv2d_ref(const ConvGeometry& g, const float* in, const float* w, float* out,
                const Epilogue& e);
void conv2d_avx2(const ConvGeometry& g, const float* in, const PackedWeights& w, float* out,
                 const Epilogue& e, ThreadPool& pool);

// The output rows of the same convolution one at a time on the calling thread: conv2d_avx2
// makes them over the pool, and a kernel that reads a few rows of its input at a time makes
// them as it goes. Each row holds the same sums as conv2d_avx2's, to the bit. `w` must outlive
// this.
class ConvRows {
 public:
  ConvRows(const ConvGeometry& g, const PackedWeights& w);
  // Output row r (of g.batch * g.out_h) into `row`, g.out_w pixels of g.out_c channels; an ADD
  // in the epilogue reads its tensor at the row's place in the whole output.
  void make(const float* in, std::size_t r, float* row, const Epilogue& e) const;

 private:
  ConvGeometry g_;
  const PackedWeights* w_;
  // Output pixels [x_lo_, x_hi_) read the input in place on rows whose windows lie inside it.
  int x_lo_ = 0, x_hi_ = 0;
  int tap_k_ = 0;                         // values a tap reads
  std::vector<std::ptrdiff_t> in_place_;  // the taps' offsets into the input itself
};

}  // namespace model::engine
