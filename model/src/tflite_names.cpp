// The published TFLite schema's names (tensorflow/lite/schema/schema.fbs), for messages
// about models that use what the loader does not read.
#include <cstddef>
#include <iterator>

#include "tflite_ops.h"

namespace model::tflite {

// Gives the name of a raw TensorType number for error text. It takes an int, not the enum, because
// the table also covers types the loader does not read. A name's position is its code, so the
// order is the mapping: 2 gives "INT32" and 9 gives "INT8". The result is never null, so callers
// can append it to a string directly.
const char* type_name(int type) {
  static const char* const names[] = {"FLOAT32", "FLOAT16",    "INT32",  "UINT8",     "INT64",
                                      "STRING",  "BOOL",       "INT16",  "COMPLEX64", "INT8",
                                      "FLOAT64", "COMPLEX128", "UINT64", "RESOURCE",  "VARIANT",
                                      "UINT32",  "UINT16",     "INT4"};
  // The size is cast to int so that the comparison stays signed. The test for a negative code
  // comes first, and codes 0 to 17 have a name.
  if (type >= 0 && type < static_cast<int>(std::size(names))) return names[type];
  return "an unknown type";
}

namespace {

// The schema's BuiltinOperator codes and their names, by code.
struct BuiltinName {
  // Repeats the row's position. Lookups do not read it; it is there so that codes_are_places() can
  // compare the two while building.
  int code;
  const char* name;
};
// Laid out by hand: rows of codes read better than one name to a line.
// clang-format off
constexpr BuiltinName kBuiltinNames[] = {
    {0, "ADD"}, {1, "AVERAGE_POOL_2D"}, {2, "CONCATENATION"}, {3, "CONV_2D"},
    {4, "DEPTHWISE_CONV_2D"}, {5, "DEPTH_TO_SPACE"}, {6, "DEQUANTIZE"}, {7, "EMBEDDING_LOOKUP"},
    {8, "FLOOR"}, {9, "FULLY_CONNECTED"}, {10, "HASHTABLE_LOOKUP"}, {11, "L2_NORMALIZATION"},
    {12, "L2_POOL_2D"}, {13, "LOCAL_RESPONSE_NORMALIZATION"}, {14, "LOGISTIC"},
    {15, "LSH_PROJECTION"}, {16, "LSTM"}, {17, "MAX_POOL_2D"}, {18, "MUL"}, {19, "RELU"},
    {20, "RELU_N1_TO_1"}, {21, "RELU6"}, {22, "RESHAPE"}, {23, "RESIZE_BILINEAR"}, {24, "RNN"},
    {25, "SOFTMAX"}, {26, "SPACE_TO_DEPTH"}, {27, "SVDF"}, {28, "TANH"}, {29, "CONCAT_EMBEDDINGS"},
    {30, "SKIP_GRAM"}, {31, "CALL"}, {32, "CUSTOM"}, {33, "EMBEDDING_LOOKUP_SPARSE"}, {34, "PAD"},
    {35, "UNIDIRECTIONAL_SEQUENCE_RNN"}, {36, "GATHER"}, {37, "BATCH_TO_SPACE_ND"},
    {38, "SPACE_TO_BATCH_ND"}, {39, "TRANSPOSE"}, {40, "MEAN"}, {41, "SUB"}, {42, "DIV"},
    {43, "SQUEEZE"}, {44, "UNIDIRECTIONAL_SEQUENCE_LSTM"}, {45, "STRIDED_SLICE"},
    {46, "BIDIRECTIONAL_SEQUENCE_RNN"}, {47, "EXP"}, {48, "TOPK_V2"}, {49, "SPLIT"},
    {50, "LOG_SOFTMAX"}, {51, "DELEGATE"}, {52, "BIDIRECTIONAL_SEQUENCE_LSTM"}, {53, "CAST"},
    {54, "PRELU"}, {55, "MAXIMUM"}, {56, "ARG_MAX"}, {57, "MINIMUM"}, {58, "LESS"}, {59, "NEG"},
    {60, "PADV2"}, {61, "GREATER"}, {62, "GREATER_EQUAL"}, {63, "LESS_EQUAL"}, {64, "SELECT"},
    {65, "SLICE"}, {66, "SIN"}, {67, "TRANSPOSE_CONV"}, {68, "SPARSE_TO_DENSE"}, {69, "TILE"},
    {70, "EXPAND_DIMS"}, {71, "EQUAL"}, {72, "NOT_EQUAL"}, {73, "LOG"}, {74, "SUM"}, {75, "SQRT"},
    {76, "RSQRT"}, {77, "SHAPE"}, {78, "POW"}, {79, "ARG_MIN"}, {80, "FAKE_QUANT"},
    {81, "REDUCE_PROD"}, {82, "REDUCE_MAX"}, {83, "PACK"}, {84, "LOGICAL_OR"}, {85, "ONE_HOT"},
    {86, "LOGICAL_AND"}, {87, "LOGICAL_NOT"}, {88, "UNPACK"}, {89, "REDUCE_MIN"}, {90, "FLOOR_DIV"},
    {91, "REDUCE_ANY"}, {92, "SQUARE"}, {93, "ZEROS_LIKE"}, {94, "FILL"}, {95, "FLOOR_MOD"},
    {96, "RANGE"}, {97, "RESIZE_NEAREST_NEIGHBOR"}, {98, "LEAKY_RELU"}, {99, "SQUARED_DIFFERENCE"},
    {100, "MIRROR_PAD"}, {101, "ABS"}, {102, "SPLIT_V"}, {103, "UNIQUE"}, {104, "CEIL"},
    {105, "REVERSE_V2"}, {106, "ADD_N"}, {107, "GATHER_ND"}, {108, "COS"}, {109, "WHERE"},
    {110, "RANK"}, {111, "ELU"}, {112, "REVERSE_SEQUENCE"}, {113, "MATRIX_DIAG"}, {114, "QUANTIZE"},
    {115, "MATRIX_SET_DIAG"}, {116, "ROUND"}, {117, "HARD_SWISH"}, {118, "IF"}, {119, "WHILE"},
    {120, "NON_MAX_SUPPRESSION_V4"}, {121, "NON_MAX_SUPPRESSION_V5"}, {122, "SCATTER_ND"},
    {123, "SELECT_V2"}, {124, "DENSIFY"}, {125, "SEGMENT_SUM"}, {126, "BATCH_MATMUL"},
    {127, "PLACEHOLDER_FOR_GREATER_OP_CODES"}, {128, "CUMSUM"}, {129, "CALL_ONCE"},
    {130, "BROADCAST_TO"}, {131, "RFFT2D"}, {132, "CONV_3D"}, {133, "IMAG"}, {134, "REAL"},
    {135, "COMPLEX_ABS"}, {136, "HASHTABLE"}, {137, "HASHTABLE_FIND"}, {138, "HASHTABLE_IMPORT"},
    {139, "HASHTABLE_SIZE"}, {140, "REDUCE_ALL"}, {141, "CONV_3D_TRANSPOSE"}, {142, "VAR_HANDLE"},
    {143, "READ_VARIABLE"}, {144, "ASSIGN_VARIABLE"}, {145, "BROADCAST_ARGS"},
    {146, "RANDOM_STANDARD_NORMAL"}, {147, "BUCKETIZE"}, {148, "RANDOM_UNIFORM"},
    {149, "MULTINOMIAL"}, {150, "GELU"}, {151, "DYNAMIC_UPDATE_SLICE"}, {152, "RELU_0_TO_1"},
    {153, "UNSORTED_SEGMENT_PROD"}, {154, "UNSORTED_SEGMENT_MAX"}, {155, "UNSORTED_SEGMENT_SUM"},
    {156, "ATAN2"}, {157, "UNSORTED_SEGMENT_MIN"}, {158, "SIGN"}, {159, "BITCAST"},
    {160, "BITWISE_XOR"}, {161, "RIGHT_SHIFT"},
};
// clang-format on

// Each row's code is its place in the table, so that a name missed or put in the wrong place
// does not build.
constexpr bool codes_are_places() {
  // Runs at build time through the static_assert below. If the rows for 8 and 9 were swapped, the
  // loop would stop at i = 8. If row 8 were dropped, the row for 9 would sit at place 8 and fail
  // in the same way.
  for (std::size_t i = 0; i < std::size(kBuiltinNames); ++i) {
    if (kBuiltinNames[i].code != static_cast<int>(i)) return false;
  }
  return true;
}
static_assert(codes_are_places(), "the builtin names run from code 0 without a gap");
// The check above still passes when rows are missing from the end, since those that remain are in
// place. The count catches that case, so adding code 162 means adding its row and raising this
// number together.
static_assert(std::size(kBuiltinNames) == 162, "codes 0 to 161, RIGHT_SHIFT the last");

}  // namespace

// Covers the operators the loader rejects as well: 18 gives "MUL" here, while find_builtin(18)
// finds no row. Indexing by code is correct only because of the two assertions above. Unlike
// type_name(), it returns null for a code outside the table, so a caller has to test the result
// before building a message from it.
const char* builtin_name(int builtin) {
  if (builtin >= 0 && builtin < static_cast<int>(std::size(kBuiltinNames))) {
    return kBuiltinNames[builtin].name;
  }
  return nullptr;
}

}  // namespace model::tflite
