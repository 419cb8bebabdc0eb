#pragma once
// Latency figures of the tools and benchmarks, all by one rule.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

// The nearest-rank `q` quantile (0 < q <= 1): the smallest sample with at least q of all
// samples at or below it; 0 when there are none.
inline double percentile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  const auto r = static_cast<std::size_t>(std::ceil(q * static_cast<double>(n)));
  return samples[std::min(n, std::max<std::size_t>(r, 1)) - 1];
}
