#pragma once
// The model layer, the lowest: it includes the standard library, XNNPACK and its own
// headers only.
//
// Runs one TFLite model, on this project's AVX2/FMA kernels or on XNNPACK. The model is
// checked when it is loaded; after that, run() reads the input buffer and writes the output
// buffers in place, allocating nothing.
//
//   model::ModelRunner palm;
//   std::string error;
//   if (!palm.load(blob.data, blob.size, blob.name, /*num_threads=*/2, &error)) fail(error);
//   std::copy(tensor.begin(), tensor.end(), palm.input(0));   // NHWC float32
//   palm.run();
//   const float* boxes = palm.output(0);

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "model/inference_path.h"
#include "model/thread_pool.h"

namespace model {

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
  // `name` names the model in error sentences. num_threads 0: min(2, cores). `path` is
  // decided here, once: automatic takes avx2 on a processor with AVX2 and FMA. On failure
  // the runner is empty and *error is one sentence starting with `name`.
  bool load(const void* data, std::size_t size, const std::string& name, int num_threads,
            std::string* error, InferencePath path = InferencePath::automatic);
  // The same on `pool`, which the runner keeps; runners sharing a pool must not run at once.
  bool load(const void* data, std::size_t size, const std::string& name,
            std::shared_ptr<ThreadPool> pool, std::string* error,
            InferencePath path = InferencePath::automatic);
  // Reads the whole file; errors name the path.
  bool load_file(const std::string& path, int num_threads, std::string* error,
                 InferencePath inference = InferencePath::automatic);

  // A second runner of the same model on `pool` (a new one of one thread if null), with its
  // own buffers, so that the two can run at the same time. On the avx2 path it shares the
  // weights; on XNNPACK it builds its own. Empty if this runner is, or if that fails.
  ModelRunner twin(std::shared_ptr<ThreadPool> pool) const;

  // avx2 or xnnpack once loaded; automatic while empty.
  InferencePath path() const;

  const std::vector<TensorInfo>& inputs() const;
  const std::vector<TensorInfo>& outputs() const;
  float* input(std::size_t i);
  const float* output(std::size_t i) const;

  // Runs the model once on the inputs as they are. False if the runner is empty (not
  // loaded) or XNNPACK reported a failure; the outputs are then not to be read.
  bool run();

  // One run, timed step by step (avx2 path; empty on XNNPACK): what each step computes,
  // the model operators it covers, its floating-point operations (a multiply-add counts
  // two) and its wall time.
  struct StepTime {
    std::string what;
    std::vector<int> operators;
    double flops = 0, seconds = 0;
  };
  std::vector<StepTime> run_timed();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace model
