// libFuzzer target: any bytes given to the loader end in a model or in one sentence naming
// the file. Models that pass are also built into an XNNPACK runtime and run once, since the
// runner relies on the loader's checks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "model/model_runner.h"
#include "tflite_model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string name = "fuzz.tflite";
  tracker::tflite::Model model;
  std::string error;
  if (!tracker::tflite::parse_model(data, size, name, &model, &error)) {
    if (error.rfind(name, 0) != 0 || error.empty() || error.back() != '.') std::abort();
    return 0;
  }
  // Large activations only cost time here; the loader already bounds each tensor.
  std::size_t elements = 0;
  for (const auto& t : model.tensors) elements += t.elements();
  if (elements > (std::size_t{1} << 20)) return 0;
  tracker::ModelRunner runner;
  if (runner.load(data, size, name, 1, &error)) {
    if (!runner.run()) std::abort();
  } else if (error.rfind(name, 0) != 0) {
    std::abort();
  }
  return 0;
}
