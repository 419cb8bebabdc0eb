// The schema-free flatbuffer reader on a buffer built with the flatbuffers library: values
// as written, defaults for absent fields, and every cut of the buffer a clean sentence
// (under AddressSanitizer a read past the cut would be caught).
#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "flatbuffer.h"

namespace {

using model::flatbuffer::Reader;
using model::flatbuffer::Table;
using model::flatbuffer::Vector;

flatbuffers::voffset_t slot(int id) { return static_cast<flatbuffers::voffset_t>(4 + 2 * id); }

// Root table: 0 u32 7, 1 string "palm", 2 [int] {3, -1, 70000}, 3 i8 -2, 4 [table] of
// one table whose field 0 is u32 42; field 5 absent.
std::vector<std::uint8_t> sample() {
  flatbuffers::FlatBufferBuilder fbb;
  auto start = fbb.StartTable();
  fbb.AddElement<std::uint32_t>(slot(0), 42);
  const flatbuffers::Offset<flatbuffers::Table> inner(fbb.EndTable(start));
  const auto list = fbb.CreateVector(&inner, 1);
  const auto text = fbb.CreateString("palm");
  const auto ints = fbb.CreateVector(std::vector<std::int32_t>{3, -1, 70000});
  start = fbb.StartTable();
  fbb.AddElement<std::uint32_t>(slot(0), 7);
  fbb.AddOffset(slot(1), text);
  fbb.AddOffset(slot(2), ints);
  fbb.AddElement<std::int8_t>(slot(3), -2);
  fbb.AddOffset(slot(4), list);
  fbb.Finish(flatbuffers::Offset<flatbuffers::Table>(fbb.EndTable(start)));
  return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
}

// Reads every field of sample() and checks what it read.
bool read_all(const Reader& r) {
  Table root, inner;
  std::uint32_t u32 = 0, inner_u32 = 0, absent = 0;
  int i8 = 0;
  std::string text;
  std::vector<int> ints;
  Vector list;
  if (!r.root({"the root offset"}, {"the root table"}, &root) ||
      !r.scalar_u32(root, 0, 0, {"field 0"}, &u32) ||
      !r.string_field(root, 1, {"field 1"}, &text) || !r.int_vector(root, 2, {"field 2"}, &ints) ||
      !r.scalar_i8(root, 3, {"field 3"}, &i8) || !r.vector_field(root, 4, 4, {"field 4"}, &list) ||
      !r.scalar_u32(root, 5, 9, {"field 5"}, &absent) || list.count != 1 ||
      !r.table_in(list, 0, {"the table", "entry", 0}, &inner) ||
      !r.scalar_u32(inner, 0, 0, {"field 0", "entry", 0}, &inner_u32)) {
    return false;
  }
  EXPECT_EQ(u32, 7u);
  EXPECT_EQ(text, "palm");
  EXPECT_EQ(ints, (std::vector<int>{3, -1, 70000}));
  EXPECT_EQ(i8, -2);
  EXPECT_EQ(absent, 9u);  // the default given
  EXPECT_EQ(inner_u32, 42u);
  return true;
}

TEST(FlatbufferReader, ReadsWhatTheLibraryWrote) {
  const auto bytes = sample();
  std::string error;
  EXPECT_TRUE(read_all(Reader(bytes.data(), bytes.size(), "sample.bin", &error))) << error;
}

TEST(FlatbufferReader, EveryCutIsOneSentenceNamingTheBuffer) {
  const auto bytes = sample();
  for (std::size_t len = 0; len < bytes.size(); ++len) {
    SCOPED_TRACE("cut to " + std::to_string(len) + " bytes");
    // A copy of exactly `len` bytes, so reading past it is caught by the sanitizer.
    const std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + len);
    std::string error;
    // Cuts that only lose the padding at the end still read.
    if (read_all(Reader(cut.data(), cut.size(), "sample.bin", &error))) continue;
    EXPECT_EQ(error.rfind("sample.bin is truncated or corrupt: ", 0), 0u) << error;
    EXPECT_EQ(error.back(), '.') << error;
  }
}

TEST(FlatbufferReader, NamesWhereTheDamageIs) {
  auto bytes = sample();
  // The root offset pointing past the end.
  bytes[3] = 0x7f;
  std::string error;
  EXPECT_FALSE(read_all(Reader(bytes.data(), bytes.size(), "sample.bin", &error)));
  EXPECT_NE(error.find("the root offset points to byte"), std::string::npos) << error;
}

TEST(FlatbufferReader, QuotesBytesReadably) {
  const std::uint8_t bytes[] = {'T', 'F', '"', 0x01, '\\'};
  EXPECT_EQ(model::flatbuffer::quoted_bytes(bytes, 5), "\"TF\\x22\\x01\\x5c\"");
}

}  // namespace
