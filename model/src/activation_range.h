#pragma once
// The interval a fused activation clamps to, for both inference paths.

#include <limits>
#include <utility>

#include "tflite_model.h"

namespace model {

inline std::pair<float, float> activation_range(tflite::Activation a) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  switch (a) {
    case tflite::Activation::relu:
      return {0.0f, inf};
    case tflite::Activation::relu_n1_to_1:
      return {-1.0f, 1.0f};
    case tflite::Activation::relu6:
      return {0.0f, 6.0f};
    case tflite::Activation::none:
      break;
  }
  return {-inf, inf};
}

}  // namespace model
