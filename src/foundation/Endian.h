// Fixed-width integers of a stated byte order, stored as plain byte arrays:
// le16/le32/le64 for files, be16/be32/be64 for the wires. Each has alignment
// 1, so a record built from them needs no packing and never takes a
// misaligned reference; fields are read with get() and written with set().
// ho32/ho64 hold a value in host order at any alignment, for records that are
// converted in place between host and wire order.
//
// The free functions read and write the same encodings at a byte address.
#pragma once

#include <cstdint>
#include <cstring>

// Operations on bytes
inline uint16_t LoadBe16(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}
inline uint32_t LoadBe32(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
         (static_cast<uint32_t>(b[2]) << 8) | b[3];
}
inline uint64_t LoadBe64(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return (static_cast<uint64_t>(LoadBe32(b)) << 32) | LoadBe32(b + 4);
}
inline void StoreBe16(void* p, uint16_t v) {
  uint8_t* b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(v >> 8);
  b[1] = static_cast<uint8_t>(v);
}
inline void StoreBe32(void* p, uint32_t v) {
  uint8_t* b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(v >> 24);
  b[1] = static_cast<uint8_t>(v >> 16);
  b[2] = static_cast<uint8_t>(v >> 8);
  b[3] = static_cast<uint8_t>(v);
}
inline void StoreBe64(void* p, uint64_t v) {
  uint8_t* b = static_cast<uint8_t*>(p);
  StoreBe32(b, static_cast<uint32_t>(v >> 32));
  StoreBe32(b + 4, static_cast<uint32_t>(v));
}
inline uint16_t LoadLe16(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}
inline uint32_t LoadLe32(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return b[0] | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
         (static_cast<uint32_t>(b[3]) << 24);
}
inline uint64_t LoadLe64(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return LoadLe32(b) | (static_cast<uint64_t>(LoadLe32(b + 4)) << 32);
}
inline void StoreLe16(void* p, uint16_t v) {
  uint8_t* b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(v);
  b[1] = static_cast<uint8_t>(v >> 8);
}
inline void StoreLe32(void* p, uint32_t v) {
  uint8_t* b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(v);
  b[1] = static_cast<uint8_t>(v >> 8);
  b[2] = static_cast<uint8_t>(v >> 16);
  b[3] = static_cast<uint8_t>(v >> 24);
}
inline void StoreLe64(void* p, uint64_t v) {
  uint8_t* b = static_cast<uint8_t*>(p);
  StoreLe32(b, static_cast<uint32_t>(v));
  StoreLe32(b + 4, static_cast<uint32_t>(v >> 32));
}

// Records
struct be16 {
  uint8_t b[2];
  uint16_t get() const { return LoadBe16(b); }
  void set(uint16_t v) { StoreBe16(b, v); }
};
struct be32 {
  uint8_t b[4];
  uint32_t get() const { return LoadBe32(b); }
  void set(uint32_t v) { StoreBe32(b, v); }
};
struct be64 {
  uint8_t b[8];
  uint64_t get() const { return LoadBe64(b); }
  void set(uint64_t v) { StoreBe64(b, v); }
};
struct le16 {
  uint8_t b[2];
  uint16_t get() const { return LoadLe16(b); }
  void set(uint16_t v) { StoreLe16(b, v); }
};
struct le32 {
  uint8_t b[4];
  uint32_t get() const { return LoadLe32(b); }
  void set(uint32_t v) { StoreLe32(b, v); }
};
struct le64 {
  uint8_t b[8];
  uint64_t get() const { return LoadLe64(b); }
  void set(uint64_t v) { StoreLe64(b, v); }
};
struct ho32 {
  uint8_t b[4];
  uint32_t get() const {
    uint32_t v;
    memcpy(&v, b, 4);
    return v;
  }
  void set(uint32_t v) { memcpy(b, &v, 4); }
};
struct ho64 {
  uint8_t b[8];
  uint64_t get() const {
    uint64_t v;
    memcpy(&v, b, 8);
    return v;
  }
  void set(uint64_t v) { memcpy(b, &v, 8); }
};

static_assert(sizeof(be16) == 2 && alignof(be16) == 1);
static_assert(sizeof(be32) == 4 && alignof(be32) == 1);
static_assert(sizeof(be64) == 8 && alignof(be64) == 1);
static_assert(sizeof(le16) == 2 && alignof(le16) == 1);
static_assert(sizeof(le32) == 4 && alignof(le32) == 1);
static_assert(sizeof(le64) == 8 && alignof(le64) == 1);
static_assert(sizeof(ho32) == 4 && alignof(ho32) == 1);
static_assert(sizeof(ho64) == 8 && alignof(ho64) == 1);
