#pragma once
// A model ready to run on this project's kernels: the plan's steps with their weights in
// the form each kernel reads (packed for the matrix products), shared read-only by every
// runner of the model; each runner brings its own arena and threads.
//
//   auto program = engine::Program::build(model, engine::Kernels::avx2);
//   engine::AlignedFloats arena(program->arena_floats());
//   std::copy(picture, picture + n, program->data(arena.data(), model.inputs[0]));
//   program->run(arena.data(), pool);

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "engine/aligned.h"
#include "engine/plan.h"
#include "tflite_model.h"

namespace model {
class ThreadPool;
}

namespace model::engine {

enum class Kernels {
  avx2,       // AVX2/FMA kernels where they apply, the plain ones elsewhere
  reference,  // the plain scalar kernels throughout (the test oracle)
};

class Program {
 public:
  // `model` still points into its file's bytes; they are only read here.
  static std::shared_ptr<const Program> build(const tflite::Model& model, Kernels kernels);
  ~Program();

  std::size_t arena_floats() const { return plan_.arena_floats; }
  // Where a model input or output `t` lives: in `arena`, or among the constants for an
  // output that is one.
  float* data(float* arena, int t) const;
  // Bytes of weights and constants held.
  std::size_t weight_bytes() const;

  // One pass over `arena`. If step_seconds is given, it receives each step's wall time.
  void run(float* arena, ThreadPool& pool, std::vector<double>* step_seconds = nullptr) const;

  struct StepInfo {
    std::string what;            // e.g. "CONV_2D 1x1 56x56x24 -> 144 +ADD +PRELU"
    std::vector<int> operators;  // the model operators it covers
    double flops = 0;            // multiply-adds count twice
  };
  std::vector<StepInfo> steps() const;

  struct Step;

 private:
  Program();
  // Runs each depthwise step whose output only the 1x1 convolution after it reads together
  // with it, where that pays, and such a pair with the convolution before it whose
  // output only the pair reads.
  void fuse_depthwise_pointwise(const tflite::Model& model);
  // Frees the arena of the tensors that fused steps pass on in their caches.
  void drop_unstored_tensors(const tflite::Model& model);
  // Fills in each step's producer.
  void find_producers();
  StepInfo step_info(const Step& s) const;
  Plan plan_;
  std::vector<Step> steps_;
  std::vector<AlignedFloats> constants_;  // per tensor; empty unless a step reads it as is
};

}  // namespace model::engine
