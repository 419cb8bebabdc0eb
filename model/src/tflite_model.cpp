#include "tflite_model.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace tracker::tflite {

namespace {

// Numbers from the published TFLite schema (tensorflow/lite/schema/schema.fbs).
namespace builtin {
constexpr int add = 0, concatenation = 2, conv_2d = 3, depthwise_conv_2d = 4, dequantize = 6,
              fully_connected = 9, logistic = 14, max_pool_2d = 17, reshape = 22,
              resize_bilinear = 23, custom = 32, pad = 34, mean = 40, prelu = 54;
}
// BuiltinOptions union tags.
namespace tag {
constexpr int conv_2d = 1, depthwise_conv_2d = 2, pool_2d = 5, fully_connected = 8,
              concatenation = 10, add = 11, resize_bilinear = 15, reducer = 27;
}

// The builtin operators the hand models use, with the options table each carries (0: none).
struct SupportedOp {
  int builtin;
  OpCode code;
  int options_tag;
};
constexpr SupportedOp supported_ops[] = {
    {builtin::add, OpCode::add, tag::add},
    {builtin::concatenation, OpCode::concatenation, tag::concatenation},
    {builtin::conv_2d, OpCode::conv_2d, tag::conv_2d},
    {builtin::depthwise_conv_2d, OpCode::depthwise_conv_2d, tag::depthwise_conv_2d},
    {builtin::dequantize, OpCode::dequantize, 0},
    {builtin::fully_connected, OpCode::fully_connected, tag::fully_connected},
    {builtin::logistic, OpCode::logistic, 0},
    {builtin::max_pool_2d, OpCode::max_pool_2d, tag::pool_2d},
    {builtin::mean, OpCode::mean, tag::reducer},
    {builtin::pad, OpCode::pad, 0},
    {builtin::prelu, OpCode::prelu, 0},
    {builtin::reshape, OpCode::reshape, 0},
    {builtin::resize_bilinear, OpCode::resize_bilinear, tag::resize_bilinear},
};

// Far above anything the hand models hold (their largest tensor has about 300k elements),
// low enough that element and byte counts never overflow.
constexpr std::int64_t kMaxElements = std::int64_t{1} << 26;
constexpr int kMaxRank = 6;          // XNNPACK's limit
constexpr int kMaxWindow = 1 << 12;  // kernel sizes, strides, dilations, paddings

std::string number(std::uint64_t v) { return std::to_string(v); }

std::string quoted_bytes(const std::uint8_t* p, std::size_t n) {
  std::string s = "\"";
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] >= 0x20 && p[i] < 0x7f && p[i] != '"' && p[i] != '\\') {
      s += static_cast<char>(p[i]);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", p[i]);
      s += hex;
    }
  }
  return s + "\"";
}

const char* type_name(int type) {
  static const char* const names[] = {"FLOAT32", "FLOAT16",    "INT32",  "UINT8",     "INT64",
                                      "STRING",  "BOOL",       "INT16",  "COMPLEX64", "INT8",
                                      "FLOAT64", "COMPLEX128", "UINT64", "RESOURCE",  "VARIANT",
                                      "UINT32",  "UINT16",     "INT4"};
  if (type >= 0 && type < static_cast<int>(sizeof names / sizeof names[0])) return names[type];
  return "an unknown type";
}

std::size_t type_size(TensorType t) { return t == TensorType::float16 ? 2 : 4; }

// A place in the file, turned into words only when something is wrong there.
struct Where {
  const char* field;
  const char* owner = nullptr;
  std::uint64_t index = 0;
  std::string str() const {
    std::string s = field;
    if (owner) s += std::string(" of ") + owner + " " + number(index);
    return s;
  }
};

struct Table {
  std::uint64_t pos = 0;
  std::uint64_t vtable = 0;
  std::uint32_t vsize = 0;
  std::uint32_t tsize = 0;
};

struct Vector {
  std::uint64_t first = 0;  // byte of element 0
  std::uint32_t count = 0;
};

struct OpCodeEntry {
  int builtin = 0;
  std::string custom;
};

struct BufferEntry {
  std::uint64_t first = 0;
  std::uint32_t bytes = 0;
};

// All reads go through this class; each one is preceded by a bounds check.
class Parser {
 public:
  Parser(const std::uint8_t* bytes, std::size_t size, const std::string& name, std::string* error)
      : b_(bytes), size_(size), name_(name), error_(error) {}

  bool run(Model* model);

 private:
  bool fail(const std::string& sentence) {
    if (error_) *error_ = sentence;
    return false;
  }
  bool corrupt(const std::string& what) {
    return fail(name_ + " is truncated or corrupt: " + what + ".");
  }
  bool in_bounds(std::uint64_t pos, std::uint64_t len) const {
    return pos <= size_ && len <= size_ - pos;
  }
  bool need(std::uint64_t pos, std::uint64_t len, const Where& w) {
    if (in_bounds(pos, len)) return true;
    return corrupt(w.str() + " needs " + number(len) + " bytes at byte " + number(pos) +
                   ", but the file ends at byte " + number(size_));
  }

  std::uint8_t u8(std::uint64_t p) const { return b_[p]; }
  std::uint16_t u16(std::uint64_t p) const {
    return static_cast<std::uint16_t>(b_[p] | (b_[p + 1] << 8));
  }
  std::uint32_t u32(std::uint64_t p) const {
    return static_cast<std::uint32_t>(b_[p]) | (static_cast<std::uint32_t>(b_[p + 1]) << 8) |
           (static_cast<std::uint32_t>(b_[p + 2]) << 16) |
           (static_cast<std::uint32_t>(b_[p + 3]) << 24);
  }
  std::uint64_t u64(std::uint64_t p) const {
    return static_cast<std::uint64_t>(u32(p)) | (static_cast<std::uint64_t>(u32(p + 4)) << 32);
  }
  static std::int32_t as_signed(std::uint32_t v) {
    return v < 0x80000000u ? static_cast<std::int32_t>(v) : -static_cast<std::int32_t>(~v) - 1;
  }

  // Follows the 32-bit forward offset stored at `pos`.
  bool offset(std::uint64_t pos, const Where& w, std::uint64_t* target) {
    if (!need(pos, 4, w)) return false;
    *target = pos + u32(pos);
    if (*target >= size_) {
      return corrupt(w.str() + " points to byte " + number(*target) +
                     ", but the file ends at byte " + number(size_));
    }
    return true;
  }

  bool table(std::uint64_t pos, const Where& w, Table* t) {
    if (!need(pos, 4, w)) return false;
    const std::int64_t vtable =
        static_cast<std::int64_t>(pos) - static_cast<std::int64_t>(as_signed(u32(pos)));
    if (vtable < 0 || !in_bounds(static_cast<std::uint64_t>(vtable), 4)) {
      return corrupt(w.str() + " at byte " + number(pos) + " has its field table at byte " +
                     std::to_string(vtable) + ", outside the file of " + number(size_) + " bytes");
    }
    t->pos = pos;
    t->vtable = static_cast<std::uint64_t>(vtable);
    t->vsize = u16(t->vtable);
    t->tsize = u16(t->vtable + 2);
    if (t->vsize < 4 || t->vsize % 2 != 0 || t->tsize < 4) {
      return corrupt(w.str() + " has a field table of " + number(t->vsize) +
                     " bytes for a table of " + number(t->tsize) +
                     " bytes; expected an even size and both at least 4");
    }
    return need(t->vtable, t->vsize, w) && need(pos, t->tsize, w);
  }

  // Byte position of field `id` (`width` bytes wide), or 0 when the field is absent.
  bool field(const Table& t, int id, unsigned width, const Where& w, std::uint64_t* pos) {
    *pos = 0;
    const std::uint32_t slot = 4 + 2 * static_cast<std::uint32_t>(id);
    if (slot + 2 > t.vsize) return true;
    const std::uint16_t off = u16(t.vtable + slot);
    if (off == 0) return true;
    if (off + width > t.tsize) {
      return corrupt(w.str() + " lies at offset " + number(off) + " of a table of " +
                     number(t.tsize) + " bytes; expected its " + number(width) +
                     " bytes inside the table");
    }
    *pos = t.pos + off;
    return true;
  }

  bool scalar_u8(const Table& t, int id, std::uint8_t def, const Where& w, std::uint8_t* out) {
    std::uint64_t p;
    if (!field(t, id, 1, w, &p)) return false;
    *out = p ? u8(p) : def;
    return true;
  }
  bool scalar_i8(const Table& t, int id, const Where& w, int* out) {
    std::uint8_t v;
    if (!scalar_u8(t, id, 0, w, &v)) return false;
    *out = v < 0x80 ? v : static_cast<int>(v) - 256;
    return true;
  }
  bool scalar_bool(const Table& t, int id, const Where& w, bool* out) {
    std::uint8_t v;
    if (!scalar_u8(t, id, 0, w, &v)) return false;
    *out = v != 0;
    return true;
  }
  bool scalar_u32(const Table& t, int id, std::uint32_t def, const Where& w, std::uint32_t* out) {
    std::uint64_t p;
    if (!field(t, id, 4, w, &p)) return false;
    *out = p ? u32(p) : def;
    return true;
  }
  bool scalar_i32(const Table& t, int id, std::int32_t def, const Where& w, std::int32_t* out) {
    std::uint32_t v;
    if (!scalar_u32(t, id, static_cast<std::uint32_t>(def), w, &v)) return false;
    *out = as_signed(v);
    return true;
  }
  bool scalar_u64(const Table& t, int id, const Where& w, std::uint64_t* out) {
    std::uint64_t p;
    if (!field(t, id, 8, w, &p)) return false;
    *out = p ? u64(p) : 0;
    return true;
  }

  // Target of an offset field, or 0 when absent (a present offset never points to byte 0).
  bool ref_field(const Table& t, int id, const Where& w, std::uint64_t* target) {
    std::uint64_t p;
    if (!field(t, id, 4, w, &p)) return false;
    *target = 0;
    return p == 0 || offset(p, w, target);
  }

  bool vector_at(std::uint64_t pos, unsigned elem, const Where& w, Vector* v) {
    if (!need(pos, 4, w)) return false;
    v->count = u32(pos);
    v->first = pos + 4;
    if (!in_bounds(v->first, static_cast<std::uint64_t>(v->count) * elem)) {
      return corrupt(w.str() + " at byte " + number(pos) + " claims " + number(v->count) +
                     " elements of " + number(elem) + " bytes, but the file ends at byte " +
                     number(size_));
    }
    return true;
  }
  bool vector_field(const Table& t, int id, unsigned elem, const Where& w, Vector* v) {
    std::uint64_t target;
    if (!ref_field(t, id, w, &target)) return false;
    *v = Vector{};
    return target == 0 || vector_at(target, elem, w, v);
  }
  bool int_vector(const Table& t, int id, const Where& w, std::vector<int>* out) {
    Vector v;
    if (!vector_field(t, id, 4, w, &v)) return false;
    out->resize(v.count);
    for (std::uint32_t i = 0; i < v.count; ++i) (*out)[i] = as_signed(u32(v.first + 4 * i));
    return true;
  }
  bool string_field(const Table& t, int id, const Where& w, std::string* out) {
    Vector v;
    if (!vector_field(t, id, 1, w, &v)) return false;
    if (v.count > 0 && !need(v.first + v.count, 1, w)) return false;  // the terminating zero
    out->assign(reinterpret_cast<const char*>(b_ + v.first), v.count);
    return true;
  }
  // Table `i` of a vector of tables.
  bool table_in(const Vector& v, std::uint32_t i, const Where& w, Table* t) {
    std::uint64_t target;
    return offset(v.first + 4 * static_cast<std::uint64_t>(i), w, &target) && table(target, w, t);
  }

  bool read_tensor(std::uint32_t index, const Table& t, Tensor* out);
  bool read_operator(std::uint32_t index, const Table& t, Operator* op);
  bool check_operator(std::size_t index, Operator* op);

  // Sentence about operator `index`.
  bool op_fail(std::size_t index, OpCode code, const std::string& what) {
    return fail(name_ + ": operator " + number(index) + " (" + op_name(code) + ") " + what + ".");
  }
  std::string tensor_label(int t) const {
    return "tensor " + std::to_string(t) + " \"" + tensors_[t].name + "\"";
  }

  const std::uint8_t* b_;
  std::uint64_t size_;
  const std::string& name_;
  std::string* error_;

  std::vector<OpCodeEntry> codes_;
  std::vector<BufferEntry> buffers_;
  std::vector<Tensor> tensors_;
  std::vector<char> constant_;  // tensor holds data, or is dequantized from constant data
  std::vector<char> written_;   // tensor is available when an operator runs
};

bool Parser::run(Model* model) {
  if (size_ < 8) {
    return fail(name_ + " is too short to be a TFLite model: expected at least 8 bytes, found " +
                number(size_) + ".");
  }
  if (b_[4] != 'T' || b_[5] != 'F' || b_[6] != 'L' || b_[7] != '3') {
    return fail(name_ +
                " is not a TFLite model: expected the identifier \"TFL3\" at byte 4, found " +
                quoted_bytes(b_ + 4, 4) + ".");
  }
  std::uint64_t root;
  Table m;
  if (!offset(0, {"the root offset"}, &root) || !table(root, {"the model table"}, &m)) {
    return false;
  }
  std::uint32_t version;
  if (!scalar_u32(m, 0, 0, {"the schema version"}, &version)) return false;
  if (version != 3) {
    return fail(name_ + ": expected TFLite schema version 3, found version " + number(version) +
                ".");
  }

  Vector codes;
  if (!vector_field(m, 1, 4, {"the operator code list"}, &codes)) return false;
  codes_.resize(codes.count);
  for (std::uint32_t i = 0; i < codes.count; ++i) {
    Table c;
    int deprecated = 0;
    std::int32_t code = 0;
    if (!table_in(codes, i, {"the table", "operator code", i}, &c) ||
        !scalar_i8(c, 0, {"the builtin code", "operator code", i}, &deprecated) ||
        !string_field(c, 1, {"the custom code", "operator code", i}, &codes_[i].custom) ||
        !scalar_i32(c, 3, 0, {"the builtin code", "operator code", i}, &code)) {
      return false;
    }
    // Codes below 127 are stored in the old byte field too; the larger one is right.
    codes_[i].builtin = std::max<int>(deprecated, code);
  }

  Vector buffers;
  if (!vector_field(m, 4, 4, {"the buffer list"}, &buffers)) return false;
  buffers_.resize(buffers.count);
  for (std::uint32_t i = 0; i < buffers.count; ++i) {
    Table t;
    Vector data;
    std::uint64_t outside_size = 0;
    if (!table_in(buffers, i, {"the table", "buffer", i}, &t) ||
        !vector_field(t, 0, 1, {"the data", "buffer", i}, &data) ||
        !scalar_u64(t, 2, {"the data size", "buffer", i}, &outside_size)) {
      return false;
    }
    if (outside_size != 0) {
      return fail(name_ + ": buffer " + number(i) + " keeps " + number(outside_size) +
                  " bytes outside the flatbuffer; expected its data inside it.");
    }
    buffers_[i] = {data.first, data.count};
  }

  Vector subgraphs;
  if (!vector_field(m, 2, 4, {"the subgraph list"}, &subgraphs)) return false;
  if (subgraphs.count == 0) return fail(name_ + ": expected at least one subgraph, found none.");
  Table sg;
  if (!table_in(subgraphs, 0, {"the table", "subgraph", 0}, &sg)) return false;

  Vector tensors;
  if (!vector_field(sg, 0, 4, {"the tensor list"}, &tensors)) return false;
  tensors_.resize(tensors.count);
  constant_.assign(tensors.count, 0);
  written_.assign(tensors.count, 0);
  for (std::uint32_t i = 0; i < tensors.count; ++i) {
    Table t;
    if (!table_in(tensors, i, {"the table", "tensor", i}, &t) || !read_tensor(i, t, &tensors_[i])) {
      return false;
    }
    constant_[i] = written_[i] = tensors_[i].data != nullptr;
  }

  std::vector<int> inputs, outputs;
  if (!int_vector(sg, 1, {"the input list"}, &inputs) ||
      !int_vector(sg, 2, {"the output list"}, &outputs)) {
    return false;
  }
  if (inputs.empty() || outputs.empty()) {
    return fail(name_ + ": expected at least one input and one output, found " +
                number(inputs.size()) + " inputs and " + number(outputs.size()) + " outputs.");
  }
  for (int t : inputs) {
    if (t < 0 || static_cast<std::size_t>(t) >= tensors_.size()) {
      return fail(name_ + ": the model input list names tensor " + std::to_string(t) +
                  "; expected an index below " + number(tensors_.size()) + ".");
    }
    if (tensors_[t].type != TensorType::float32 || constant_[t] || written_[t]) {
      return fail(name_ + ": model input " + tensor_label(t) +
                  " must be a distinct float32 tensor without data.");
    }
    written_[t] = 1;
  }

  Vector ops;
  if (!vector_field(sg, 3, 4, {"the operator list"}, &ops)) return false;
  std::vector<Operator> operators(ops.count);
  for (std::uint32_t i = 0; i < ops.count; ++i) {
    Table t;
    if (!table_in(ops, i, {"the table", "operator", i}, &t) ||
        !read_operator(i, t, &operators[i]) || !check_operator(i, &operators[i])) {
      return false;
    }
  }

  for (int t : outputs) {
    if (t < 0 || static_cast<std::size_t>(t) >= tensors_.size()) {
      return fail(name_ + ": the model output list names tensor " + std::to_string(t) +
                  "; expected an index below " + number(tensors_.size()) + ".");
    }
    if (!written_[t] || constant_[t] || std::count(inputs.begin(), inputs.end(), t) > 0) {
      return fail(name_ + ": model output " + tensor_label(t) +
                  " is not computed by any operator; expected an operator to write it.");
    }
  }

  model->tensors = std::move(tensors_);
  model->operators = std::move(operators);
  model->inputs = std::move(inputs);
  model->outputs = std::move(outputs);
  return true;
}

bool Parser::read_tensor(std::uint32_t index, const Table& t, Tensor* out) {
  int type = 0;
  std::uint32_t buffer = 0;
  std::uint64_t sparsity = 0;
  if (!int_vector(t, 0, {"the shape", "tensor", index}, &out->shape) ||
      !scalar_i8(t, 1, {"the type", "tensor", index}, &type) ||
      !scalar_u32(t, 2, 0, {"the buffer index", "tensor", index}, &buffer) ||
      !string_field(t, 3, {"the name", "tensor", index}, &out->name) ||
      !ref_field(t, 6, {"the sparsity", "tensor", index}, &sparsity)) {
    return false;
  }
  const std::string label = "tensor " + number(index) + " \"" + out->name + "\"";
  if (type != 0 && type != 1 && type != 2) {
    return fail(name_ + ": " + label + " has type " + type_name(type) +
                "; expected FLOAT32, FLOAT16 or INT32.");
  }
  out->type = static_cast<TensorType>(type);
  if (sparsity != 0) return fail(name_ + ": " + label + " is sparse; expected a dense tensor.");
  if (out->shape.size() > static_cast<std::size_t>(kMaxRank)) {
    return fail(name_ + ": " + label + " has " + number(out->shape.size()) +
                " dimensions; expected at most " + number(kMaxRank) + ".");
  }
  std::int64_t elements = 1;
  for (int d : out->shape) {
    if (d < 1 || d > kMaxElements || (elements *= d) > kMaxElements) {
      return fail(name_ + ": " + label + " has shape " + shape_string(out->shape) +
                  "; expected positive dimensions and at most " + number(kMaxElements) +
                  " elements.");
    }
  }
  if (buffer >= buffers_.size()) {
    return fail(name_ + ": " + label + " refers to buffer " + number(buffer) +
                ", but the file has " + number(buffers_.size()) + " buffers.");
  }
  const BufferEntry& data = buffers_[buffer];
  if (data.bytes != 0) {
    const std::uint64_t expected = static_cast<std::uint64_t>(elements) * type_size(out->type);
    if (data.bytes != expected) {
      return fail(name_ + ": " + label + " holds " + number(data.bytes) +
                  " bytes of data; expected " + number(expected) + " for " + type_name(type) +
                  " shape " + shape_string(out->shape) + ".");
    }
    out->data = b_ + data.first;
    out->bytes = data.bytes;
  }
  return true;
}

bool read_activation(int value, Activation* out) {
  switch (value) {
    case 0:
      *out = Activation::none;
      return true;
    case 1:
      *out = Activation::relu;
      return true;
    case 2:
      *out = Activation::relu_n1_to_1;
      return true;
    case 3:
      *out = Activation::relu6;
      return true;
    default:
      return false;
  }
}

bool Parser::read_operator(std::uint32_t index, const Table& t, Operator* op) {
  std::uint32_t code_index = 0;
  std::uint8_t options_type = 0;
  std::uint64_t opt_pos = 0;
  if (!scalar_u32(t, 0, 0, {"the operator code index", "operator", index}, &code_index) ||
      !int_vector(t, 1, {"the input list", "operator", index}, &op->inputs) ||
      !int_vector(t, 2, {"the output list", "operator", index}, &op->outputs) ||
      !scalar_u8(t, 3, 0, {"the options type", "operator", index}, &options_type) ||
      !ref_field(t, 4, {"the options", "operator", index}, &opt_pos)) {
    return false;
  }
  const std::string label = name_ + ": operator " + number(index);
  if (code_index >= codes_.size()) {
    return fail(label + " uses operator code " + number(code_index) + ", but the file lists " +
                number(codes_.size()) + " codes.");
  }
  const OpCodeEntry& entry = codes_[code_index];
  const auto supported =
      std::find_if(std::begin(supported_ops), std::end(supported_ops),
                   [&](const SupportedOp& o) { return o.builtin == entry.builtin; });
  if (entry.builtin == builtin::custom) {
    return fail(label + " is the custom operator " +
                quoted_bytes(reinterpret_cast<const std::uint8_t*>(entry.custom.data()),
                             std::min<std::size_t>(entry.custom.size(), 64)) +
                "; expected a builtin operator.");
  }
  if (supported == std::end(supported_ops)) {
    return fail(label + " uses builtin operator " + std::to_string(entry.builtin) +
                "; expected one of ADD, CONCATENATION, CONV_2D, DEPTHWISE_CONV_2D, "
                "DEQUANTIZE, FULLY_CONNECTED, LOGISTIC, MAX_POOL_2D, MEAN, PAD, PRELU, "
                "RESHAPE or RESIZE_BILINEAR.");
  }
  op->code = supported->code;
  const int wanted_tag = supported->options_tag;
  for (int i : op->inputs) {
    if (i < -1 || (i >= 0 && static_cast<std::size_t>(i) >= tensors_.size())) {
      return op_fail(index, op->code,
                     "reads tensor " + std::to_string(i) + "; expected an index below " +
                         number(tensors_.size()));
    }
  }
  for (int o : op->outputs) {
    if (o < 0 || static_cast<std::size_t>(o) >= tensors_.size()) {
      return op_fail(index, op->code,
                     "writes tensor " + std::to_string(o) + "; expected an index below " +
                         number(tensors_.size()));
    }
  }
  if (wanted_tag == 0) return true;  // options, if any, carry nothing these operators use
  if (options_type != wanted_tag && (options_type != 0 || opt_pos != 0)) {
    return op_fail(index, op->code,
                   "carries options of union type " + number(options_type) + "; expected " +
                       number(wanted_tag));
  }
  Table o;  // absent options read as defaults, which the checks below reject where needed
  if (opt_pos != 0 && !table(opt_pos, {"the options", "operator", index}, &o)) return false;
  const Where w{"an option", "operator", index};
  int padding = 0, activation = 0;
  std::int32_t stride_w = 0, stride_h = 0, dil_w = 1, dil_h = 1, filter_w = 0, filter_h = 0;
  std::int32_t multiplier = 0, axis = 0;
  int weights_format = 0;
  bool ok = true;
  switch (op->code) {
    case OpCode::conv_2d:
      ok = scalar_i8(o, 0, w, &padding) && scalar_i32(o, 1, 0, w, &stride_w) &&
           scalar_i32(o, 2, 0, w, &stride_h) && scalar_i8(o, 3, w, &activation) &&
           scalar_i32(o, 4, 1, w, &dil_w) && scalar_i32(o, 5, 1, w, &dil_h);
      break;
    case OpCode::depthwise_conv_2d:
      ok = scalar_i8(o, 0, w, &padding) && scalar_i32(o, 1, 0, w, &stride_w) &&
           scalar_i32(o, 2, 0, w, &stride_h) && scalar_i32(o, 3, 0, w, &multiplier) &&
           scalar_i8(o, 4, w, &activation) && scalar_i32(o, 5, 1, w, &dil_w) &&
           scalar_i32(o, 6, 1, w, &dil_h);
      break;
    case OpCode::max_pool_2d:
      ok = scalar_i8(o, 0, w, &padding) && scalar_i32(o, 1, 0, w, &stride_w) &&
           scalar_i32(o, 2, 0, w, &stride_h) && scalar_i32(o, 3, 0, w, &filter_w) &&
           scalar_i32(o, 4, 0, w, &filter_h) && scalar_i8(o, 5, w, &activation);
      break;
    case OpCode::fully_connected:
      ok = scalar_i8(o, 0, w, &activation) && scalar_i8(o, 1, w, &weights_format) &&
           scalar_bool(o, 2, w, &op->keep_num_dims);
      break;
    case OpCode::concatenation:
      ok = scalar_i32(o, 0, 0, w, &axis) && scalar_i8(o, 1, w, &activation);
      break;
    case OpCode::add:
      ok = scalar_i8(o, 0, w, &activation);
      break;
    case OpCode::resize_bilinear:
      ok =
          scalar_bool(o, 2, w, &op->align_corners) && scalar_bool(o, 3, w, &op->half_pixel_centers);
      break;
    case OpCode::mean:
      ok = scalar_bool(o, 0, w, &op->keep_dims);
      break;
    default:
      break;
  }
  if (!ok) return false;
  if (!read_activation(activation, &op->activation)) {
    static const char* const names[] = {"TANH", "SIGN_BIT"};
    const std::string found = activation == 4 || activation == 5
                                  ? names[activation - 4]
                                  : "code " + std::to_string(activation);
    return op_fail(
        index, op->code,
        "has fused activation " + found + "; expected NONE, RELU, RELU_N1_TO_1 or RELU6");
  }
  if (padding != 0 && padding != 1) {
    return op_fail(
        index, op->code,
        "has padding code " + std::to_string(padding) + "; expected SAME (0) or VALID (1)");
  }
  op->padding = padding == 0 ? Padding::same : Padding::valid;
  if (weights_format != 0) {
    return op_fail(
        index, op->code,
        "has weights format " + std::to_string(weights_format) + "; expected DEFAULT (0)");
  }
  if (op->align_corners && op->half_pixel_centers) {
    return op_fail(index, op->code,
                   "sets both align_corners and half_pixel_centers; expected at most one");
  }
  const bool windowed = op->code == OpCode::conv_2d || op->code == OpCode::depthwise_conv_2d ||
                        op->code == OpCode::max_pool_2d;
  if (windowed) {
    auto in_range = [](std::int32_t v) { return v >= 1 && v <= kMaxWindow; };
    if (!in_range(stride_h) || !in_range(stride_w) || !in_range(dil_h) || !in_range(dil_w)) {
      return op_fail(index, op->code,
                     "has strides " + std::to_string(stride_h) + "x" + std::to_string(stride_w) +
                         " and dilations " + std::to_string(dil_h) + "x" + std::to_string(dil_w) +
                         "; expected values from 1 to " + std::to_string(kMaxWindow));
    }
    if (op->code == OpCode::max_pool_2d && (!in_range(filter_h) || !in_range(filter_w))) {
      return op_fail(index, op->code,
                     "has a pooling window of " + std::to_string(filter_h) + "x" +
                         std::to_string(filter_w) + "; expected sides from 1 to " +
                         std::to_string(kMaxWindow));
    }
  }
  op->stride_h = stride_h;
  op->stride_w = stride_w;
  op->dilation_h = dil_h;
  op->dilation_w = dil_w;
  op->filter_h = filter_h;
  op->filter_w = filter_w;
  op->depth_multiplier = multiplier;
  op->axis = axis;
  return true;
}

// Output length of a sliding window, by TensorFlow's SAME and VALID rules; -1 when the
// window does not fit.
std::int64_t window_output(std::int64_t in, std::int64_t kernel, std::int64_t stride,
                           std::int64_t dilation, Padding padding) {
  if (padding == Padding::same) return (in + stride - 1) / stride;
  const std::int64_t span = (kernel - 1) * dilation + 1;
  return span > in ? -1 : (in - span) / stride + 1;
}

std::int64_t element_count(const std::vector<int>& shape) {
  std::int64_t n = 1;
  for (int d : shape) n *= d;
  return n;
}

bool Parser::check_operator(std::size_t index, Operator* op) {
  const OpCode code = op->code;
  auto bad = [&](const std::string& what) { return op_fail(index, code, what); };
  auto arity = [&](std::size_t min_in, std::size_t max_in) {
    if (op->inputs.size() < min_in || op->inputs.size() > max_in || op->outputs.size() != 1) {
      const std::string in =
          min_in == max_in ? number(min_in) : number(min_in) + " to " + number(max_in);
      return bad("has " + number(op->inputs.size()) + " inputs and " + number(op->outputs.size()) +
                 " outputs; expected " + in + " inputs and 1 output");
    }
    return true;
  };
  // Input `k` must exist and be written before this operator runs.
  auto available = [&](std::size_t k) {
    const int t = op->inputs[k];
    if (t < 0) return bad("leaves required input " + number(k) + " empty");
    if (!written_[t]) return bad("reads " + tensor_label(t) + " before any operator writes it");
    return true;
  };
  auto computed = [&](std::size_t k) {
    if (!available(k)) return false;
    const int t = op->inputs[k];
    if (constant_[t] || tensors_[t].type != TensorType::float32) {
      return bad("expects input " + number(k) + " to be a computed float32 tensor, found " +
                 (constant_[t] ? std::string("constant ") : std::string()) +
                 type_name(static_cast<int>(tensors_[t].type)) + " " + tensor_label(t));
    }
    return true;
  };
  auto constant = [&](std::size_t k, TensorType type, std::size_t rank) {
    if (!available(k)) return false;
    const int t = op->inputs[k];
    if (!constant_[t] || tensors_[t].type != type || tensors_[t].shape.size() != rank) {
      return bad("expects input " + number(k) + " to be a constant " +
                 type_name(static_cast<int>(type)) + " tensor of rank " + number(rank) +
                 ", found " + (constant_[t] ? "constant " : "computed ") +
                 type_name(static_cast<int>(tensors_[t].type)) + " " + tensor_label(t) +
                 " of shape " + shape_string(tensors_[t].shape));
    }
    return true;
  };
  auto optional_bias = [&](std::size_t k, int channels) {
    if (op->inputs.size() <= k || op->inputs[k] < 0) return true;
    if (!constant(k, TensorType::float32, 1)) return false;
    const Tensor& b = tensors_[op->inputs[k]];
    if (b.shape[0] != channels) {
      return bad("has a bias of shape " + shape_string(b.shape) + "; expected " +
                 std::to_string(channels) + " values");
    }
    return true;
  };
  auto rank_of = [&](std::size_t k, std::size_t rank) {
    const Tensor& t = tensors_[op->inputs[k]];
    if (t.shape.size() != rank) {
      return bad("expects input " + number(k) + " of rank " + number(rank) + ", found " +
                 tensor_label(op->inputs[k]) + " of shape " + shape_string(t.shape));
    }
    return true;
  };
  auto int32_values = [&](std::size_t k) {
    const Tensor& t = tensors_[op->inputs[k]];
    std::vector<int> v(t.elements());
    for (std::size_t i = 0; i < v.size(); ++i)
      v[i] = as_signed(static_cast<std::uint32_t>(t.data[4 * i]) |
                       (static_cast<std::uint32_t>(t.data[4 * i + 1]) << 8) |
                       (static_cast<std::uint32_t>(t.data[4 * i + 2]) << 16) |
                       (static_cast<std::uint32_t>(t.data[4 * i + 3]) << 24));
    return v;
  };
  auto in_shape = [&](std::size_t k) -> const std::vector<int>& {
    return tensors_[op->inputs[k]].shape;
  };

  std::vector<int> expected;
  TensorType out_type = TensorType::float32;
  switch (code) {
    case OpCode::conv_2d:
    case OpCode::depthwise_conv_2d: {
      if (!arity(2, 3) || !computed(0) || !rank_of(0, 4) || !constant(1, TensorType::float32, 4)) {
        return false;
      }
      const auto& in = in_shape(0);
      const auto& f = in_shape(1);
      int out_channels;
      if (code == OpCode::conv_2d) {
        if (f[3] != in[3]) {
          return bad("has filter shape " + shape_string(f) + " for " + std::to_string(in[3]) +
                     " input channels; expected OxHxWx" + std::to_string(in[3]));
        }
        out_channels = f[0];
      } else {
        if (f[0] != 1 || f[3] % in[3] != 0 || op->depth_multiplier != f[3] / in[3]) {
          return bad("has filter shape " + shape_string(f) + " and depth multiplier " +
                     std::to_string(op->depth_multiplier) + " for " + std::to_string(in[3]) +
                     " input channels; expected 1xHxWx(channels times multiplier)");
        }
        out_channels = f[3];
      }
      if (f[1] > kMaxWindow || f[2] > kMaxWindow) {
        return bad("has a " + std::to_string(f[1]) + "x" + std::to_string(f[2]) +
                   " kernel; expected sides up to " + std::to_string(kMaxWindow));
      }
      if (!optional_bias(2, out_channels)) return false;
      const std::int64_t h = window_output(in[1], f[1], op->stride_h, op->dilation_h, op->padding);
      const std::int64_t w = window_output(in[2], f[2], op->stride_w, op->dilation_w, op->padding);
      if (h < 1 || w < 1) {
        return bad("slides a " + std::to_string(f[1]) + "x" + std::to_string(f[2]) +
                   " kernel over a " + std::to_string(in[1]) + "x" + std::to_string(in[2]) +
                   " input; expected the kernel to fit");
      }
      expected = {in[0], static_cast<int>(h), static_cast<int>(w), out_channels};
      break;
    }
    case OpCode::max_pool_2d: {
      if (!arity(1, 1) || !computed(0) || !rank_of(0, 4)) return false;
      const auto& in = in_shape(0);
      const std::int64_t h = window_output(in[1], op->filter_h, op->stride_h, 1, op->padding);
      const std::int64_t w = window_output(in[2], op->filter_w, op->stride_w, 1, op->padding);
      if (h < 1 || w < 1) {
        return bad("pools a " + std::to_string(op->filter_h) + "x" + std::to_string(op->filter_w) +
                   " window over a " + std::to_string(in[1]) + "x" + std::to_string(in[2]) +
                   " input; expected the window to fit");
      }
      expected = {in[0], static_cast<int>(h), static_cast<int>(w), in[3]};
      break;
    }
    case OpCode::add: {
      if (!arity(2, 2) || !computed(0) || !computed(1)) return false;
      // NumPy broadcasting, aligned at the last dimension.
      const auto& a = in_shape(0);
      const auto& b = in_shape(1);
      expected.assign(std::max(a.size(), b.size()), 1);
      for (std::size_t i = 0; i < expected.size(); ++i) {
        const int da = i < a.size() ? a[a.size() - 1 - i] : 1;
        const int db = i < b.size() ? b[b.size() - 1 - i] : 1;
        if (da != db && da != 1 && db != 1) {
          return bad("adds shapes " + shape_string(a) + " and " + shape_string(b) +
                     "; expected equal or broadcastable shapes");
        }
        expected[expected.size() - 1 - i] = std::max(da, db);
      }
      break;
    }
    case OpCode::prelu: {
      if (!arity(2, 2) || !computed(0) || !available(1)) return false;
      const auto& in = in_shape(0);
      const int t = op->inputs[1];
      const auto& s = tensors_[t].shape;
      bool per_channel = constant_[t] && tensors_[t].type == TensorType::float32 && !in.empty() &&
                         !s.empty() && s.size() <= in.size() && s.back() == in.back();
      for (std::size_t i = 0; per_channel && i + 1 < s.size(); ++i) per_channel = s[i] == 1;
      if (!per_channel) {
        return bad("has slope " + tensor_label(t) + " of shape " + shape_string(s) + " for input " +
                   shape_string(in) + "; expected a constant float32 slope per channel");
      }
      expected = in;
      break;
    }
    case OpCode::pad: {
      if (!arity(2, 2) || !computed(0) || !constant(1, TensorType::int32, 2)) return false;
      const auto& in = in_shape(0);
      const auto& p = in_shape(1);
      if (p[0] != static_cast<int>(in.size()) || p[1] != 2) {
        return bad("has paddings of shape " + shape_string(p) + " for input " + shape_string(in) +
                   "; expected " + number(in.size()) + "x2");
      }
      const std::vector<int> v = int32_values(1);
      expected = in;
      op->pad_before.resize(in.size());
      op->pad_after.resize(in.size());
      for (std::size_t d = 0; d < in.size(); ++d) {
        const int before = v[2 * d], after = v[2 * d + 1];
        if (before < 0 || after < 0 || before > kMaxWindow || after > kMaxWindow) {
          return bad("pads dimension " + number(d) + " by " + std::to_string(before) + " and " +
                     std::to_string(after) + "; expected values from 0 to " +
                     std::to_string(kMaxWindow));
        }
        op->pad_before[d] = before;
        op->pad_after[d] = after;
        expected[d] = in[d] + before + after;
      }
      break;
    }
    case OpCode::reshape: {
      if (!arity(1, 2) || !computed(0)) return false;
      const auto& out = tensors_[op->outputs[0]].shape;
      if (element_count(out) != element_count(in_shape(0))) {
        return bad("reshapes " + shape_string(in_shape(0)) + " into " + shape_string(out) +
                   "; expected the same number of elements");
      }
      if (op->inputs.size() == 2 && op->inputs[1] >= 0) {
        if (!available(1)) return false;
        const Tensor& s = tensors_[op->inputs[1]];
        if (s.type != TensorType::int32 || s.shape.size() != 1) {
          return bad("has a shape input " + tensor_label(op->inputs[1]) +
                     "; expected a rank 1 int32 tensor");
        }
        if (s.data) {
          std::vector<int> wanted = int32_values(1);
          // One -1 stands for whatever the element count leaves.
          bool matches = wanted.size() == out.size();
          for (std::size_t i = 0; matches && i < out.size(); ++i) {
            matches = wanted[i] == out[i] || wanted[i] == -1;
          }
          if (!matches) {
            return bad("is asked for shape " + shape_string(wanted) + " but declares " +
                       shape_string(out) + "; expected them to agree");
          }
        }
      }
      expected = out;
      break;
    }
    case OpCode::resize_bilinear: {
      if (!arity(2, 2) || !computed(0) || !rank_of(0, 4) || !constant(1, TensorType::int32, 1)) {
        return false;
      }
      const std::vector<int> size = int32_values(1);
      if (size.size() != 2 || size[0] < 1 || size[1] < 1 || size[0] > kMaxElements ||
          size[1] > kMaxElements) {
        return bad("asks for size " + shape_string(size) +
                   "; expected a positive height and width");
      }
      const auto& in = in_shape(0);
      expected = {in[0], size[0], size[1], in[3]};
      if (element_count(expected) > kMaxElements) {
        return bad("asks for size " + shape_string(size) + "; expected at most " +
                   number(kMaxElements) + " output elements");
      }
      break;
    }
    case OpCode::concatenation: {
      if (op->inputs.empty() || op->outputs.size() != 1) return arity(1, op->inputs.size() + 1);
      if (op->activation != Activation::none) {
        return bad("has a fused activation; expected NONE");
      }
      for (std::size_t k = 0; k < op->inputs.size(); ++k) {
        if (!computed(k)) return false;
      }
      const auto& first = in_shape(0);
      const int rank = static_cast<int>(first.size());
      const int axis = op->axis < 0 ? op->axis + rank : op->axis;
      if (axis < 0 || axis >= rank) {
        return bad("joins along axis " + std::to_string(op->axis) +
                   "; expected an axis of a rank " + std::to_string(rank) + " tensor");
      }
      op->axis = axis;
      expected = first;
      std::int64_t total = first[axis];
      for (std::size_t k = 1; k < op->inputs.size(); ++k) {
        const auto& s = in_shape(k);
        bool fits = s.size() == first.size();
        for (int d = 0; fits && d < rank; ++d) fits = d == axis || s[d] == first[d];
        if (!fits) {
          return bad("joins " + shape_string(first) + " and " + shape_string(s) + " along axis " +
                     std::to_string(axis) + "; expected all other dimensions to agree");
        }
        total += s[axis];
      }
      if (total > kMaxElements) return bad("joins too many elements");
      expected[axis] = static_cast<int>(total);
      break;
    }
    case OpCode::fully_connected: {
      if (!arity(2, 3) || !computed(0) || !constant(1, TensorType::float32, 2)) return false;
      const auto& in = in_shape(0);
      const auto& wt = in_shape(1);
      if (!optional_bias(2, wt[0])) return false;
      const std::int64_t n = element_count(in);
      if (in.empty() || n % wt[1] != 0 || (op->keep_num_dims && in.back() != wt[1])) {
        return bad("multiplies input " + shape_string(in) + " by weights " + shape_string(wt) +
                   "; expected the input to hold rows of " + std::to_string(wt[1]) + " values");
      }
      if (op->keep_num_dims) {
        expected = in;
        expected.back() = wt[0];
      } else {
        expected = {static_cast<int>(n / wt[1]), wt[0]};
      }
      if (element_count(expected) > kMaxElements) return bad("produces too many elements");
      break;
    }
    case OpCode::logistic: {
      if (!arity(1, 1) || !computed(0)) return false;
      expected = in_shape(0);
      break;
    }
    case OpCode::mean: {
      if (!arity(2, 2) || !computed(0) || !rank_of(0, 4) || !constant(1, TensorType::int32, 1)) {
        return false;
      }
      std::vector<int> axes = int32_values(1);
      for (int& a : axes) a = a < 0 ? a + 4 : a;
      std::sort(axes.begin(), axes.end());
      if (axes != std::vector<int>{1, 2}) {
        return bad("averages over axes " + shape_string(int32_values(1)) +
                   "; expected the spatial axes 1 and 2");
      }
      const auto& in = in_shape(0);
      expected =
          op->keep_dims ? std::vector<int>{in[0], 1, 1, in[3]} : std::vector<int>{in[0], in[3]};
      break;
    }
    case OpCode::dequantize: {
      if (!arity(1, 1) || !available(0) || !constant(0, TensorType::float16, in_shape(0).size())) {
        return false;
      }
      expected = in_shape(0);
      break;
    }
  }

  const int out = op->outputs[0];
  const Tensor& t = tensors_[out];
  if (written_[out]) {
    return bad("writes " + tensor_label(out) +
               ", which already holds data or is written earlier; expected a fresh tensor");
  }
  if (t.type != out_type || t.shape != expected) {
    return bad("writes " + tensor_label(out) + " as " + type_name(static_cast<int>(t.type)) + " " +
               shape_string(t.shape) + "; its inputs give FLOAT32 " + shape_string(expected));
  }
  written_[out] = 1;
  constant_[out] = code == OpCode::dequantize;
  return true;
}

}  // namespace

std::size_t Tensor::elements() const {
  std::size_t n = 1;
  for (int d : shape) n *= static_cast<std::size_t>(d);
  return n;
}

const char* op_name(OpCode code) {
  switch (code) {
    case OpCode::add:
      return "ADD";
    case OpCode::concatenation:
      return "CONCATENATION";
    case OpCode::conv_2d:
      return "CONV_2D";
    case OpCode::depthwise_conv_2d:
      return "DEPTHWISE_CONV_2D";
    case OpCode::dequantize:
      return "DEQUANTIZE";
    case OpCode::fully_connected:
      return "FULLY_CONNECTED";
    case OpCode::logistic:
      return "LOGISTIC";
    case OpCode::max_pool_2d:
      return "MAX_POOL_2D";
    case OpCode::mean:
      return "MEAN";
    case OpCode::pad:
      return "PAD";
    case OpCode::prelu:
      return "PRELU";
    case OpCode::reshape:
      return "RESHAPE";
    case OpCode::resize_bilinear:
      return "RESIZE_BILINEAR";
  }
  return "?";
}

std::string shape_string(const std::vector<int>& shape) {
  if (shape.empty()) return "scalar";
  std::string s;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) s += 'x';
    s += std::to_string(shape[i]);
  }
  return s;
}

bool parse_model(const void* data, std::size_t size, const std::string& name, Model* model,
                 std::string* error) {
  if (data == nullptr && size != 0) {
    if (error) *error = name + ": no model bytes were given.";
    return false;
  }
  static const std::uint8_t empty = 0;
  Parser parser(data ? static_cast<const std::uint8_t*>(data) : &empty, size, name, error);
  Model result;
  if (!parser.run(&result)) return false;
  *model = std::move(result);
  return true;
}

}  // namespace tracker::tflite
