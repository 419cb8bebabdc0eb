#pragma once
// Counts and sizes computed from a model file's numbers. A file may hold any dimensions, so
// every product goes through `checked_multiply`: a crafted file is refused with a sentence
// rather than wrapping a count into a small, plausible one.

#include <cstdint>
#include <optional>
#include <vector>

namespace model {

// a * b for a, b >= 0; nothing when either is negative or the product passes `limit`.
inline std::optional<std::int64_t> checked_multiply(std::int64_t a, std::int64_t b,
                                                    std::int64_t limit = INT64_MAX) {
  std::int64_t product = 0;
  if (a < 0 || b < 0 || __builtin_mul_overflow(a, b, &product) || product > limit) {
    return std::nullopt;
  }
  return product;
}

// The product of `dims` (1 for none); nothing when a dimension is negative or the product
// passes `limit` on the way.
inline std::optional<std::int64_t> checked_product(const std::vector<int>& dims,
                                                   std::int64_t limit = INT64_MAX) {
  std::optional<std::int64_t> product = 1;
  for (int d : dims) {
    product = checked_multiply(*product, d, limit);
    if (!product) break;
  }
  return product;
}

}  // namespace model
