#pragma once
// Resampling a picture straight into a model's float input tensor (NHWC, RGB 0..1).
// Sampling stays in float: rounding the resampled tensor to 8 bits moves the
// landmarks by a quarter pixel on average and by several pixels at worst.

#include <opencv2/core.hpp>

#include "hand_region.h"
#include "letterbox.h"

namespace tracker {

// The resampling code: plain C++ that runs anywhere, and an AVX2 version with the same
// results to the bit, taken where the processor has AVX2.
enum class WarpPath { scalar, avx2 };

bool warp_path_supported(WarpPath path);
// The fastest supported path (the processor is asked once).
WarpPath best_warp_path();

// Writes box.size x box.size x 3 floats: the picture (CV_8UC3 or CV_8UC4, red-green-blue
// first, any alpha ignored) letterboxed by `box`, bilinear at pixel centres; zero where
// an output pixel's centre falls outside the picture. An unsupported `path` runs the plain
// code.
void letterbox_into(const cv::Mat& rgb, const Letterbox& box, float* tensor,
                    WarpPath path = best_warp_path());

// Writes size x size x 3 floats: output pixel (i, j) is the region's point
// ((i + 0.5) / size - 0.5, (j + 0.5) / size - 0.5), bilinear at pixel centres, the
// picture's border replicated beyond its edge. An unsupported `path` runs the plain code.
void crop_into(const cv::Mat& rgb, const Region& region, int size, float* tensor,
               WarpPath path = best_warp_path());

}  // namespace tracker
