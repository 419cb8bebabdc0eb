#pragma once
// Reads a flatbuffer without knowing its schema: offsets, tables and their field tables,
// scalars, vectors and strings. Every read is checked against the buffer first, so no
// bytes, however damaged, make it read outside them; a failed check sets one sentence,
// "NAME is truncated or corrupt: WHAT.", and returns false.
//
//   flatbuffer::Reader r(bytes, size, "palm.tflite", &error);
//   flatbuffer::Table root;
//   std::uint32_t version;
//   if (!r.root(&root) || !r.scalar_u32(root, 0, 0, {"the version"}, &version)) fail(error);

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace model::flatbuffer {

// A place in the buffer, turned into words only when something is wrong there:
// {"the shape", "tensor", 3} reads "the shape of tensor 3".
struct Where {
  const char* field;
  const char* owner = nullptr;
  std::uint64_t index = 0;
  std::string str() const;
};

// A table found at `pos`, with its field table (vtable) at `vtable`.
struct Table {
  std::uint64_t pos = 0;
  std::uint64_t vtable = 0;
  std::uint32_t vsize = 0;  // bytes of the field table; 0 for an absent table
  std::uint32_t tsize = 0;
};

struct Vector {
  std::uint64_t first = 0;  // byte of element 0
  std::uint32_t count = 0;
};

class Reader {
 public:
  // `name` starts every sentence; `error` may be null.
  Reader(const std::uint8_t* bytes, std::size_t size, const std::string& name, std::string* error)
      : b_(bytes), size_(size), name_(name), error_(error) {}

  const std::uint8_t* bytes() const { return b_; }
  std::uint64_t size() const { return size_; }
  const std::string& name() const { return name_; }

  // Sets `sentence` as the error; always false.
  bool fail(const std::string& sentence) const;
  // "NAME is truncated or corrupt: WHAT."; always false.
  bool corrupt(const std::string& what) const;

  bool in_bounds(std::uint64_t pos, std::uint64_t len) const {
    return pos <= size_ && len <= size_ - pos;
  }
  bool need(std::uint64_t pos, std::uint64_t len, const Where& w) const;

  // Little-endian reads at positions already checked by need() or a successful read.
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
  bool offset(std::uint64_t pos, const Where& w, std::uint64_t* target) const;
  // The table at `pos`, with its field table inside the buffer.
  bool table(std::uint64_t pos, const Where& w, Table* t) const;
  // The root table, through the offset at byte 0.
  bool root(const Where& offset_w, const Where& table_w, Table* t) const;

  // Byte position of field `id` (`width` bytes wide), or 0 when the field is absent.
  bool field(const Table& t, int id, unsigned width, const Where& w, std::uint64_t* pos) const;

  // Scalar fields; an absent field reads as `def` (0 where no default is given).
  bool scalar_u8(const Table& t, int id, std::uint8_t def, const Where& w, std::uint8_t* out) const;
  bool scalar_i8(const Table& t, int id, const Where& w, int* out) const;
  bool scalar_bool(const Table& t, int id, const Where& w, bool* out) const;
  bool scalar_u32(const Table& t, int id, std::uint32_t def, const Where& w,
                  std::uint32_t* out) const;
  bool scalar_i32(const Table& t, int id, std::int32_t def, const Where& w,
                  std::int32_t* out) const;
  bool scalar_u64(const Table& t, int id, const Where& w, std::uint64_t* out) const;

  // Target of an offset field, or 0 when absent (a present offset never points to byte 0).
  bool ref_field(const Table& t, int id, const Where& w, std::uint64_t* target) const;

  // A vector of `count` elements of `elem` bytes at `pos`, all inside the buffer.
  bool vector_at(std::uint64_t pos, unsigned elem, const Where& w, Vector* v) const;
  // A vector field; an absent one is empty.
  bool vector_field(const Table& t, int id, unsigned elem, const Where& w, Vector* v) const;
  bool int_vector(const Table& t, int id, const Where& w, std::vector<int>* out) const;
  // A string field with its terminating zero inside the buffer; an absent one is empty.
  bool string_field(const Table& t, int id, const Where& w, std::string* out) const;
  // Table `i` of a vector of tables.
  bool table_in(const Vector& v, std::uint32_t i, const Where& w, Table* t) const;

 private:
  const std::uint8_t* b_;
  std::uint64_t size_;
  const std::string& name_;
  std::string* error_;
};

// `n` bytes as a double-quoted string, non-printing ones as \xNN: for echoing file contents.
std::string quoted_bytes(const std::uint8_t* p, std::size_t n);

}  // namespace model::flatbuffer
