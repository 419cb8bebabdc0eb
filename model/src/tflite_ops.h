#pragma once
// The loader's side of each operator: an options reader and a shape check, and the table
// (built from KV_TFLITE_OPERATORS) that joins them to the schema's builtin codes. The model
// walk in tflite_model.cpp calls them for each operator in turn.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "flatbuffer.h"
#include "tflite_model.h"

namespace model::tflite {

// Far above anything the hand models hold (their largest tensor has 802816 elements),
// low enough that element and byte counts never overflow.
constexpr std::int64_t kMaxElements = std::int64_t{1} << 26;
constexpr int kMaxRank = 6;          // XNNPACK's limit
constexpr int kMaxWindow = 1 << 12;  // kernel sizes, strides, dilations, paddings

// The schema's name of a tensor type ("FLOAT16"), or "an unknown type".
const char* type_name(int type);
// The schema's name of a builtin operator code ("MUL"), or null for a code it does not list.
const char* builtin_name(int builtin);
// "tensor 3 \"conv1\"", for messages.
std::string tensor_label(const std::vector<Tensor>& tensors, int index);

// Sentences about one operator: "NAME: operator 4 (CONV_2D) WHAT.".
struct OpError {
  const std::string& model;
  std::size_t index;
  OpCode code;
  std::string* error;
  // Sets the sentence; always false.
  bool bad(const std::string& what) const;
};

// One operator's options table. Absent fields, and absent options, read as the schema's
// defaults, which the checks reject where an operator needs a value.
class OptionReader {
 public:
  OptionReader(const flatbuffer::Reader& r, const flatbuffer::Table& t, std::uint32_t index,
               const OpError& err)
      : r_(r), t_(t), where_{"an option", "operator", index}, err_(err) {}

  bool i8(int id, int* out) const { return r_.scalar_i8(t_, id, where_, out); }
  bool i32(int id, std::int32_t def, std::int32_t* out) const {
    return r_.scalar_i32(t_, id, def, where_, out);
  }
  bool flag(int id, bool* out) const { return r_.scalar_bool(t_, id, where_, out); }

  // Checks of the values several operators share; each sets the operator's field.
  bool activation(int code, Operator* op) const;
  bool padding(int code, Operator* op) const;
  bool strides(std::int32_t stride_h, std::int32_t stride_w, std::int32_t dilation_h,
               std::int32_t dilation_w, Operator* op) const;

  bool bad(const std::string& what) const { return err_.bad(what); }

 private:
  const flatbuffer::Reader& r_;
  const flatbuffer::Table& t_;
  flatbuffer::Where where_;
  const OpError& err_;
};

// The model around one operator, for its shape check: the tensors, which of them hold
// values known at load time, and which are available when the operator runs.
class ShapeCheck {
 public:
  ShapeCheck(const Operator& op, const std::vector<Tensor>& tensors,
             const std::vector<char>& constant, const std::vector<char>& written,
             const OpError& err)
      : op_(op), tensors_(tensors), constant_(constant), written_(written), err_(err) {}

  bool bad(const std::string& what) const { return err_.bad(what); }
  std::string label(int tensor) const { return tensor_label(tensors_, tensor); }
  std::string input_label(std::size_t k) const { return label(op_.inputs[k]); }

  // min_in to max_in inputs and one output.
  bool arity(std::size_t min_in, std::size_t max_in) const;
  // Input `k` is given and written before this operator runs.
  bool available(std::size_t k) const;
  // Input `k` is available and a float32 tensor computed at run time.
  bool computed(std::size_t k) const;
  // Input `k` is available and a constant of `type` and `rank`.
  bool constant(std::size_t k, TensorType type, std::size_t rank) const;
  // Input `k`, if given, is a constant float32 bias of `channels` values.
  bool optional_bias(std::size_t k, int channels) const;
  bool rank_of(std::size_t k, std::size_t rank) const;

  bool has_input(std::size_t k) const { return k < op_.inputs.size() && op_.inputs[k] >= 0; }
  const Tensor& input(std::size_t k) const { return tensors_[op_.inputs[k]]; }
  bool input_constant(std::size_t k) const { return constant_[op_.inputs[k]] != 0; }
  const std::vector<int>& in_shape(std::size_t k) const { return input(k).shape; }
  const std::vector<int>& out_shape() const { return tensors_[op_.outputs[0]].shape; }
  // The values of constant int32 input `k`.
  std::vector<int> int32_values(std::size_t k) const;

  // Set by a check whose output holds values known at load time (DEQUANTIZE of constants).
  bool constant_output = false;

 private:
  const Operator& op_;
  const std::vector<Tensor>& tensors_;
  const std::vector<char>& constant_;
  const std::vector<char>& written_;
  const OpError& err_;
};

// One row of the operator table.
struct OpInfo {
  OpCode code;
  int builtin;       // the schema's BuiltinOperator code
  const char* name;  // the schema's name
  int options;       // the schema's BuiltinOptions union tag; 0: none read
  bool (*read)(const OptionReader& options, Operator* op);
  // Sets `expected` to the output shape the inputs and options give.
  bool (*check)(ShapeCheck& check, Operator* op, std::vector<int>* expected);
};

// The row of a builtin code, or null for an operator the loader does not read.
const OpInfo* find_builtin(int builtin);
const OpInfo& op_info(OpCode code);
// The supported operators for messages: "ADD, CONCATENATION, ... or RESIZE_BILINEAR".
const std::string& supported_op_names();

}  // namespace model::tflite
