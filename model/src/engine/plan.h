#pragma once
// The shape of a model's run, worked out once from the model alone: which operators run
// (those whose results are read), which element-wise operators are folded into the
// convolution before them, and where every computed tensor lives in one arena. A run of
// convolutions the kernels may take in one pass (a depthwise convolution and the 1x1 one after
// it, and the convolution before them, each read only by the next) has its output laid apart
// from everything the run reads.
//
// Folding: a convolution (or depthwise convolution, or fully connected layer) whose result
// is read only by an ADD of a tensor of the same shape, or a per-channel PReLU, takes that
// operator into its epilogue, up to Epilogue::kMaxPost of them in a chain. The folded step
// runs where the last folded operator stood, so everything it reads has been computed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tflite_model.h"

namespace model::engine {

struct FusedPost {
  tflite::OpCode code = tflite::OpCode::add;  // add or prelu
  int op = -1;                                // the model operator folded in
  int tensor = -1;                            // add: the other tensor added; prelu: the slope
};

struct PlannedStep {
  int op = -1;                   // the model operator that computes
  std::vector<FusedPost> posts;  // folded operators, in order
  int output = -1;               // the tensor the step writes (the last folded one's)
};

struct Lifetime {
  std::size_t floats = 0;
  int first = 0, last = 0;  // steps that write it first and read it last, inclusive
};

// Offsets (in floats, each a multiple of 16) into one arena of `size` floats such that two
// buffers alive at the same step never share memory. A buffer laid where a dead one was is
// centred on it where that keeps the arena as small as the plain fit: two threads each write
// one half of a step's rows, so each line is then written by the same core for both, and
// never has to come over from the other core's cache.
struct ArenaLayout {
  std::vector<std::size_t> offset;
  std::size_t size = 0;
};
ArenaLayout lay_out_arena(const std::vector<Lifetime>& buffers);

struct Plan {
  std::vector<PlannedStep> steps;  // in run order
  // Per tensor: true if a constant (stored data, or the result of a DEQUANTIZE).
  std::vector<char> constant;
  // Per tensor: its place in the arena, or npos for constants, unread tensors and those
  // dropped as never stored (see drop_unstored).
  std::vector<std::size_t> offset;
  std::size_t arena_floats = 0;
  // The tensors in the arena, each with its life.
  struct Buffer {
    int tensor = -1;
    Lifetime life;
  };
  std::vector<Buffer> buffers;
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
};

// A pure function of the model's operators and shapes; reads no tensor data. Model inputs
// and outputs stay alive for the whole run (outputs are read after it, inputs written
// before it).
Plan plan_model(const tflite::Model& model);

// Lays the arena out again once the kernels are chosen: the tensors nonzero in `unstored`
// (per tensor) are never stored, as the kernels that take a run of steps in one pass hand them
// on in their caches. They lose their place (npos); the other tensors keep their lives. The
// arena never grows: if the new layout is no smaller, the plan stays as it is.
void drop_unstored(Plan& plan, const std::vector<char>& unstored);

// The most memory a runner of one model may take on the AVX2 kernels: the loader's bound on a
// file's tensors (tflite::kMaxModelBytes). The hand models take a few megabytes.
constexpr std::uint64_t kMaxRunBytes = std::uint64_t{256} << 20;

// Bytes a runner of `plan` takes on the AVX2 kernels with `threads` threads, worked out before
// anything is allocated: the arena, the constants in float32 and the weights as packed (their
// panels padded), the largest float32 copy made while packing, and each thread's scratch.
std::uint64_t run_bytes(const tflite::Model& model, const Plan& plan, int threads);

}  // namespace model::engine
