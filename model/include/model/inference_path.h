#pragma once

namespace model {

// Which code runs the models. automatic takes the project's own AVX2/FMA kernels when the
// processor has both, else XNNPACK; the other two force one (for tests and benchmarks).
enum class InferencePath { automatic, avx2, xnnpack };

// The path `automatic` takes on this processor: avx2 or xnnpack.
InferencePath automatic_path();

// "automatic", "avx2" or "xnnpack".
const char* inference_path_name(InferencePath path);

}  // namespace model
