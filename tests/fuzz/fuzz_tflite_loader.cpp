// libFuzzer target: any bytes given to the loader end in a model or in one sentence naming
// the file. Models that pass are also built into an XNNPACK runtime and run once, since the
// runner relies on the loader's checks.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "model/model_runner.h"
#include "tflite_model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string name = "fuzz.tflite";
  model::tflite::Model model;
  std::string error;
  if (!model::tflite::parse_model(data, size, name, &model, &error)) {
    if (error.rfind(name, 0) != 0 || error.empty() || error.back() != '.') std::abort();
    return 0;
  }
  // Large activations only cost time here; the loader already bounds each tensor.
  std::size_t elements = 0;
  for (const auto& t : model.tensors) elements += t.elements();
  if (elements > (std::size_t{1} << 20)) return 0;
  // Models of much work are loaded (the runner's memory check is fuzzed too) but not run: a
  // mutated convolution over a long input can ask for billions of multiply-adds, seconds
  // under the fuzzer's instrumentation, and the loader rightly accepts it. The work is
  // counted roughly: each output element of an operator reads one output channel's share of
  // its weights, or a pooling window.
  double work = 0;
  for (const auto& op : model.operators) {
    if (op.outputs.empty() || op.outputs[0] < 0) continue;
    const auto& out = model.tensors[op.outputs[0]];
    double per_element = static_cast<double>(op.filter_h) * op.filter_w;
    if (op.inputs.size() > 1 && op.inputs[1] >= 0) {
      const int channels = out.shape.empty() ? 1 : std::max(out.shape.back(), 1);
      per_element += static_cast<double>(model.tensors[op.inputs[1]].elements()) / channels;
    }
    work += static_cast<double>(out.elements()) * per_element;
  }
  const bool quick = work <= static_cast<double>(std::size_t{1} << 26);
  model::ModelRunner runner;
  if (runner.load(data, size, name, 1, &error)) {
    if (quick && !runner.run()) std::abort();
  } else if (error.rfind(name, 0) != 0) {
    std::abort();
  }
  return 0;
}
