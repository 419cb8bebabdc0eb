#pragma once
// Runs one TFLite model on XNNPACK. The model is checked when it is loaded; after
// that, run() reads the input buffer and writes the output buffers in place,
// allocating nothing.
//
//   tracker::ModelRunner palm;
//   std::string error;
//   if (!palm.load(blob.data, blob.size, blob.name, /*num_threads=*/2, &error)) fail(error);
//   std::copy(tensor.begin(), tensor.end(), palm.input(0));   // NHWC float32
//   palm.run();
//   const float* boxes = palm.output(0);

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "model/thread_pool.h"

namespace tracker {

struct TensorInfo {
  std::string name;
  std::vector<int> shape;
  std::size_t elements() const;
};

class ModelRunner {
 public:
  ModelRunner();
  ~ModelRunner();
  ModelRunner(ModelRunner&&) noexcept;
  ModelRunner& operator=(ModelRunner&&) noexcept;

  // `data` is only read during the call (weights are copied, float16 widened to float32).
  // `name` names the model in error sentences. num_threads 0: min(2, cores). On failure
  // the runner is empty and *error is one sentence starting with `name`.
  bool load(const void* data, std::size_t size, const std::string& name, int num_threads,
            std::string* error);
  // The same on `pool`, which the runner keeps; runners sharing a pool must not run at once.
  bool load(const void* data, std::size_t size, const std::string& name,
            std::shared_ptr<ThreadPool> pool, std::string* error);
  // Reads the whole file; errors name the path.
  bool load_file(const std::string& path, int num_threads, std::string* error);

  const std::vector<TensorInfo>& inputs() const;
  const std::vector<TensorInfo>& outputs() const;
  float* input(std::size_t i);
  const float* output(std::size_t i) const;

  bool run();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tracker
