#pragma once

#include <cstddef>
#include <cstdint>

namespace model {

// One model file built into the library (see embedded_models.S.in).
struct EmbeddedModel {
  const char* name;  // file name, for messages: "palm_detection_full.tflite"
  const std::uint8_t* data;
  std::size_t size;
};

enum class ModelId {
  palm_detection_full,
  palm_detection_lite,
  hand_landmark_full,
  hand_landmark_lite
};

EmbeddedModel embedded_model(ModelId id);

}  // namespace model
