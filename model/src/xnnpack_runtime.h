#pragma once
// The XNNPACK path of the runner: one subgraph built from the parsed model, with its own
// buffers for the model's inputs and outputs. XNNPACK packs its own copy of the weights.

#include <xnnpack.h>

#include <cstddef>
#include <string>
#include <vector>

#include "model/thread_pool.h"
#include "tflite_model.h"

namespace model {

// True once XNNPACK has started on this processor; else false, with `why` (if given) a
// clause saying so, without a full stop. XNNPACK is started once per program.
bool xnnpack_available(std::string* why);

class XnnpackRuntime {
 public:
  XnnpackRuntime() = default;
  ~XnnpackRuntime();
  XnnpackRuntime(const XnnpackRuntime&) = delete;
  XnnpackRuntime& operator=(const XnnpackRuntime&) = delete;

  // `model` still points into its bytes, which are only read here; `pool` must outlive this.
  // On failure *error is one sentence starting with `name`.
  bool build(const tflite::Model& model, const std::string& name, ThreadPool& pool,
             std::string* error);

  float* input(std::size_t i) { return inputs_[i]; }
  const float* output(std::size_t i) const { return outputs_[i]; }
  bool run();

 private:
  std::vector<float*> inputs_, outputs_;
  std::vector<std::vector<float>> buffers_;  // inputs, outputs, concatenation results
  std::vector<std::vector<float>> weights_;  // float32 copies of every constant XNNPACK reads
  xnn_runtime_t runtime_ = nullptr;
};

}  // namespace model
