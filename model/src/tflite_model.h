#pragma once
// Reads a TFLite flatbuffer into plain structs, limited to the operators the hand models
// use. Every offset and length is checked against the buffer before it is read
// (flatbuffer.h), every operator's output shape must follow from its inputs and options
// (tflite_ops.cpp), and all tensors together stay within kMaxModelBytes, so a model that
// parses can be handed to the runner without further checks on its structure.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace model::tflite {

// Values are the schema's TensorType numbers.
enum class TensorType : std::int8_t { float32 = 0, float16 = 1, int32 = 2 };

// The operators the loader reads, one row each: the OpCode, the schema's builtin code and
// name, and the schema's options table the operator carries (None: none the runner uses).
// A row is whole or does not build: each of the three tables built from it names the row's
// functions, an options reader read_<code> and a shape check check_<code> (tflite_ops.cpp),
// the engine's step builder step_<code> (engine/executor.cpp) and XNNPACK's node definer
// define_<code> (xnnpack_runtime.cpp).
#define KV_TFLITE_OPERATOR_ROWS(X)                                     \
  X(add, 0, "ADD", AddOptions)                                         \
  X(concatenation, 2, "CONCATENATION", ConcatenationOptions)           \
  X(conv_2d, 3, "CONV_2D", Conv2DOptions)                              \
  X(depthwise_conv_2d, 4, "DEPTHWISE_CONV_2D", DepthwiseConv2DOptions) \
  X(dequantize, 6, "DEQUANTIZE", None)                                 \
  X(fully_connected, 9, "FULLY_CONNECTED", FullyConnectedOptions)      \
  X(logistic, 14, "LOGISTIC", None)                                    \
  X(max_pool_2d, 17, "MAX_POOL_2D", Pool2DOptions)                     \
  X(mean, 40, "MEAN", ReducerOptions)                                  \
  X(pad, 34, "PAD", None)                                              \
  X(prelu, 54, "PRELU", None)                                          \
  X(reshape, 22, "RESHAPE", None)                                      \
  X(resize_bilinear, 23, "RESIZE_BILINEAR", ResizeBilinearOptions)

// The table the build reads. The operator-completeness test (tests/operator_rows_test.py)
// defines it first, to the rows above and one more.
#ifndef KV_TFLITE_OPERATORS
#define KV_TFLITE_OPERATORS(X) KV_TFLITE_OPERATOR_ROWS(X)
#endif

enum class OpCode {
#define KV_TFLITE_OP_ENUM(code, builtin, name, options) code,
  KV_TFLITE_OPERATORS(KV_TFLITE_OP_ENUM)
#undef KV_TFLITE_OP_ENUM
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

// Bytes all tensors of a model may take together, as the runner holds them (float32, four
// bytes an element): four times the hand models' largest (palm_detection_full's 413
// tensors take 59 MB), low enough that a small file cannot make the runner ask for gigabytes.
constexpr std::size_t kMaxModelBytes = std::size_t{256} << 20;

// The schema's upper-case name, for messages: "CONV_2D".
const char* op_name(OpCode code);
// Shape as "1x192x192x3" ("scalar" for rank 0).
std::string shape_string(const std::vector<int>& shape);

// Per operator: true if the model's outputs read what it computes, directly or through other
// operators. Both runners leave the rest out.
std::vector<char> live_operators(const Model& model);

// Parses and checks `size` bytes at `data`. On failure returns false and sets *error to one
// sentence that names `name`, what was expected and what was found. Tensor data points
// into `data`, which must outlive the model.
bool parse_model(const void* data, std::size_t size, const std::string& name, Model* model,
                 std::string* error);

}  // namespace model::tflite
