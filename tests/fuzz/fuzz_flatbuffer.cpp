// libFuzzer target for the schema-free flatbuffer reader alone: any bytes, read as nested
// tables whose every field is tried as each kind of value, give values or one sentence
// naming the buffer, never a read outside it (AddressSanitizer watches the reads).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "flatbuffer.h"

namespace {

using model::flatbuffer::Reader;
using model::flatbuffer::Table;
using model::flatbuffer::Vector;

const std::string kName = "fuzz.bin";

// A failed read must have left one sentence starting with the name.
void expect_sentence(const std::string& error) {
  if (error.rfind(kName, 0) != 0 || error.empty() || error.back() != '.') std::abort();
}

// Tables can share children, so the walk is bounded by the tables it visits.
void walk(const Reader& r, const std::string& error, const Table& t, int* budget) {
  if (--*budget < 0) return;
  for (int id = 0; id < 8; ++id) {
    std::uint8_t u8;
    std::uint32_t u32;
    std::uint64_t u64, target;
    int i8;
    bool flag;
    std::string text;
    std::vector<int> ints;
    Vector v;
    if (!r.scalar_u8(t, id, 0, {"a field"}, &u8)) expect_sentence(error);
    if (!r.scalar_i8(t, id, {"a field"}, &i8)) expect_sentence(error);
    if (!r.scalar_bool(t, id, {"a field"}, &flag)) expect_sentence(error);
    if (!r.scalar_u32(t, id, 0, {"a field"}, &u32)) expect_sentence(error);
    if (!r.scalar_u64(t, id, {"a field"}, &u64)) expect_sentence(error);
    if (!r.string_field(t, id, {"a string"}, &text)) expect_sentence(error);
    if (!r.int_vector(t, id, {"a vector"}, &ints)) expect_sentence(error);
    if (r.vector_field(t, id, 4, {"a table list"}, &v)) {
      for (std::uint32_t i = 0; i < v.count && i < 4; ++i) {
        Table inner;
        if (r.table_in(v, i, {"a table", "list entry", i}, &inner)) {
          walk(r, error, inner, budget);
        } else {
          expect_sentence(error);
        }
      }
    } else {
      expect_sentence(error);
    }
    Table inner;
    if (!r.ref_field(t, id, {"a table"}, &target)) {
      expect_sentence(error);
    } else if (target != 0) {
      if (r.table(target, {"a table"}, &inner)) {
        walk(r, error, inner, budget);
      } else {
        expect_sentence(error);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string error;
  const Reader r(data, size, kName, &error);
  Table root;
  if (!r.root({"the root offset"}, {"the root table"}, &root)) {
    expect_sentence(error);
    return 0;
  }
  int budget = 16;
  walk(r, error, root, &budget);
  return 0;
}
