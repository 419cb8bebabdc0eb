#pragma once
// Reads a TFLite flatbuffer into plain structs, limited to the operators the hand models
// use. Every offset and length is checked against the buffer before it is read, and every
// operator's output shape must follow from its inputs and options, so a model that parses
// can be handed to the runner without further checks on its structure.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tracker::tflite {

// Values are the schema's TensorType numbers.
enum class TensorType : std::int8_t { float32 = 0, float16 = 1, int32 = 2 };

enum class OpCode {
  add,
  concatenation,
  conv_2d,
  depthwise_conv_2d,
  dequantize,
  fully_connected,
  logistic,
  max_pool_2d,
  mean,
  pad,
  prelu,
  reshape,
  resize_bilinear,
};

enum class Activation { none, relu, relu_n1_to_1, relu6 };
enum class Padding { same, valid };

struct Tensor {
  std::string name;
  TensorType type = TensorType::float32;
  std::vector<int> shape;
  const std::uint8_t* data = nullptr;  // constant contents inside the model bytes, or null
  std::size_t bytes = 0;
  std::size_t elements() const;
};

struct Operator {
  OpCode code = OpCode::add;
  std::vector<int> inputs;  // tensor indices; -1 marks an absent optional bias
  std::vector<int> outputs;
  Activation activation = Activation::none;
  Padding padding = Padding::valid;
  int stride_h = 1, stride_w = 1;
  int dilation_h = 1, dilation_w = 1;
  int filter_h = 1, filter_w = 1;  // pooling window
  int depth_multiplier = 1;
  int axis = 0;                            // concatenation, in 0..rank-1
  std::vector<int> pad_before, pad_after;  // pad, one entry per dimension
  bool align_corners = false, half_pixel_centers = false;
  bool keep_dims = false;      // mean
  bool keep_num_dims = false;  // fully_connected
};

struct Model {
  std::vector<Tensor> tensors;
  std::vector<Operator> operators;  // in execution order
  std::vector<int> inputs, outputs;
};

// The schema's upper-case name, for messages: "CONV_2D".
const char* op_name(OpCode code);
// Shape as "1x192x192x3" ("scalar" for rank 0).
std::string shape_string(const std::vector<int>& shape);

// Parses and checks `size` bytes at `data`. On failure returns false and sets *error to one
// sentence that names `name`, what was expected and what was found. Tensor data points
// into `data`, which must outlive the model.
bool parse_model(const void* data, std::size_t size, const std::string& name, Model* model,
                 std::string* error);

}  // namespace tracker::tflite
