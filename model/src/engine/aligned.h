#pragma once
// Float storage on 64-byte boundaries (one cache line), zero-filled, for weights and arenas.

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace model::engine {

// n floats in whole 64-byte lines, in bytes.
inline std::size_t line_bytes(std::size_t n) { return (n * sizeof(float) + 63) / 64 * 64; }

// `bytes` on an `alignment` boundary, freed with std::free once the last owner lets it go.
inline std::shared_ptr<float> aligned_floats(std::size_t alignment, std::size_t bytes) {
  float* p = static_cast<float*>(std::aligned_alloc(alignment, bytes));
  if (!p) throw std::bad_alloc();
  return std::shared_ptr<float>(p, std::free);
}

class AlignedFloats {
 public:
  AlignedFloats() = default;
  explicit AlignedFloats(std::size_t n) : size_(n) {
    if (n == 0) return;
    const std::size_t bytes = line_bytes(n);
    owner_ = aligned_floats(64, bytes);
    data_ = owner_.get();
    std::memset(data_, 0, bytes);
  }
  // A moved-from one is empty, as its memory went with the move.
  AlignedFloats(AlignedFloats&& o) noexcept
      : owner_(std::move(o.owner_)),
        data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)) {}
  AlignedFloats& operator=(AlignedFloats&& o) noexcept {
    owner_ = std::move(o.owner_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    return *this;
  }
  AlignedFloats(const AlignedFloats&) = delete;
  AlignedFloats& operator=(const AlignedFloats&) = delete;

  float* data() { return data_; }
  const float* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  friend class FloatSlab;
  AlignedFloats(std::shared_ptr<float> region, float* data, std::size_t n)
      : owner_(std::move(region)), data_(data), size_(n) {}

  std::shared_ptr<float> owner_;  // the memory data_ lies in
  float* data_ = nullptr;
  std::size_t size_ = 0;
};

// Blocks carved one after another out of a few large regions, which the kernel may back with
// 2 MiB pages: a model's weights are read whole on every pass, and in 4 KiB pages their few
// megabytes take more entries than the processor's TLB holds (2.3% of a hand landmark pass on
// one thread). Each block keeps its region alive, the slab need not outlive them.
class FloatSlab {
 public:
  static constexpr std::size_t kRegionBytes = std::size_t{2} << 20;

  // n floats, zero-filled, on a 64-byte boundary.
  AlignedFloats take(std::size_t n) {
    if (n == 0) return AlignedFloats();
    const std::size_t floats = line_bytes(n) / sizeof(float);
    if (used_ + floats > capacity_) {
      const std::size_t bytes =
          (floats * sizeof(float) + kRegionBytes - 1) / kRegionBytes * kRegionBytes;
      region_ = aligned_floats(kRegionBytes, bytes);
#ifdef MADV_HUGEPAGE
      madvise(region_.get(), bytes, MADV_HUGEPAGE);  // advice only: 4 KiB pages if refused
#endif
      used_ = 0;
      capacity_ = bytes / sizeof(float);
    }
    float* at = region_.get() + used_;
    used_ += floats;
    std::memset(at, 0, floats * sizeof(float));
    return AlignedFloats(region_, at, n);
  }

 private:
  std::shared_ptr<float> region_;
  std::size_t used_ = 0, capacity_ = 0;  // floats
};

}  // namespace model::engine
