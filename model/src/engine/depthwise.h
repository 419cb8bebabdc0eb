#pragma once
// Depthwise convolution over NHWC: each output channel filters one input channel
// (channel c / multiplier) with its own kernel_h x kernel_w window.

#include "engine/convolution.h"
#include "engine/epilogue.h"

namespace model {
class ThreadPool;
}

namespace model::engine {

// `w` is TFLite's 1 x kernel_h x kernel_w x out_c. Any multiplier, stride and dilation.
void depthwise_ref(const ConvGeometry& g, const float* in, const float* w, float* out,
                   const Epilogue& e);

// The AVX2/FMA version, for a multiplier of 1 and no dilation. Square 3x3 and 5x5 windows at
// a column stride of 1 or 2 run in blocks of up to 8 output pixels whose kernel row's weights
// and inputs stay in registers; other windows and a last part-vector of channels, a few pixels
// at a time. Both sum each output in the same order (bias, then rows, then columns).
//
// How the work is spread over the pool's threads: by output rows (small late layers also by
// parts of the channels within them), or by parts of the channels first, each over every
// row, for an input whose producer gave each thread a part of the channels (see
// gemm_splits_channels), so that each thread reads the channels its core made.
enum class DepthwiseSplit { rows, channels };
bool depthwise_avx2_handles(const ConvGeometry& g);
void depthwise_avx2(const ConvGeometry& g, const float* in, const float* w, float* out,
                    const Epilogue& e, ThreadPool& pool,
                    DepthwiseSplit split = DepthwiseSplit::rows);

// A depthwise convolution (epilogue e) and the 1x1 convolution that reads its output
// (weights `pointwise`, epilogue pe) in one pass: each output row of the first goes
// through the second while it is in the cache, and is never stored whole. The same results
// as the two kernels one after the other, to the bit. Pays for rows wide enough and 1x1
// weights small enough; depthwise_pointwise_pays says whether it does for these two.
bool depthwise_pointwise_pays(const ConvGeometry& g, const PackedWeights& pointwise);
void depthwise_pointwise_avx2(const ConvGeometry& g, const float* in, const float* w,
                              const Epilogue& e, const PackedWeights& pointwise, float* out,
                              const Epilogue& pe, ThreadPool& pool);

// A convolution (geometry xg, weights `expand`, epilogue ee, which holds no ADD), the
// depthwise convolution that reads its output and the 1x1 convolution after that, in one pass:
// each thread takes a band of output rows and makes only the rows of the first convolution's
// output their windows reach, a few at a time, so that this tensor, the largest of the three
// after a 1x1 expansion and larger than the caches after the models' first layer, is never
// stored whole. The same results as the three kernels one after the other, to the bit. `in` is
// the first convolution's input.
bool expand_depthwise_pointwise_pays(const ConvGeometry& g, const PackedWeights& expand,
                                     const PackedWeights& pointwise);
void expand_depthwise_pointwise_avx2(const float* in, const ConvGeometry& xg,
                                     const PackedWeights& expand, const Epilogue& ee,
                                     const ConvGeometry& g, const float* w, const Epilogue& e,
                                     const PackedWeights& pointwise, float* out, const Epilogue& pe,
                                     ThreadPool& pool);

}  // namespace model::engine
