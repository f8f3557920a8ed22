#pragma once
// Listpack: a sequence of strings and integers in one byte buffer, walkable
// from both ends. The layout is a stored format:
//   total bytes (u32 LE) | count (u16 LE, 65535 = unknown) | elements | 0xFF
// Each element is encoding + data followed by its back-length.
//
// A position is a pointer into the buffer at an element or at the end byte;
// positions stay valid until the listpack is changed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datastruct/listpack/lpcode.h"

namespace velk::listpack {

struct Listpack {
  // The listpack is the first total-bytes bytes; the buffer may be longer
  // and the bytes after the end byte carry no meaning.
  std::vector<uint8_t> data;

  // An empty listpack in a 7-byte buffer.
  Listpack();

  // A buffer of max(cap, 7) zero bytes holding the empty listpack.
  static Listpack NewlpWithCap(size_t cap);
  // Wraps bytes from outside after lpValidate; none (with *err set when
  // given) when they do not hold a consistent listpack.
  static std::optional<Listpack> NewlpWithData(std::vector<uint8_t> bytes, std::string* err = nullptr);

  uint32_t GetTotalBytes() const;
  uint32_t Bytes() const { return GetTotalBytes(); }
  uint16_t GetNumElements() const;
  void SetTotalBytes(uint32_t n);
  void SetNumElements(uint16_t n);

  // The whole buffer, spare room included.
  std::vector<uint8_t>& Data() { return data; }
  const std::vector<uint8_t>& Data() const { return data; }
  Listpack Copy() const { return *this; }
  // Releases the buffer; the listpack is empty afterwards.
  void Free();
  // Trims the buffer to the total bytes.
  void ShrinkToFit();
  // Room for `extra` more bytes: changes that together add at most that
  // much allocate nothing, so none of them can fail half-way.
  void Reserve(size_t extra) {
    const size_t n = size_t(GetTotalBytes()) + extra;
    if (data.capacity() < n) data.reserve(std::max(n, data.capacity() + data.capacity() / 2));
  }

  // Number of elements; counts by walking when the header says unknown and
  // writes the count back when it is at most 65534.
  uint32_t Length();

  uint8_t* First();
  uint8_t* Next(uint8_t* p);
  uint8_t* Prev(uint8_t* p);
  uint8_t* Last();
  uint8_t* Seek(int64_t index);

  // The general change: inserts ele before/after p, or replaces the element
  // at p (ele null deletes it). Gives the buffer, or null when nothing was
  // done (no position, or the result would exceed 4294967295 bytes).
  // *newp, when given, receives the position of the new element (for a
  // deletion: the following one, null when that is the end byte).
  uint8_t* Insert(const uint8_t* ele, uint32_t size, uint8_t* p, int where, uint8_t** newp);
  uint8_t* Append(const uint8_t* ele, uint32_t size);
  uint8_t* Append(std::string_view s);
  uint8_t* AppendInteger(int64_t v);
  uint8_t* Delete(uint8_t* p, uint8_t** newp);
  // Replaces the element at *p with v (stored as an integer); *p moves to
  // the new element.
  uint8_t* ReplaceInteger(uint8_t** p, int64_t v);

  // Debug output.
  void Show(std::ostream& os);
};

// Encoding + data size of the element at p; 1 for the end byte, 0 for an
// invalid first byte.
uint64_t lpCurrentEncodedSize(const uint8_t* p);
// The position after the element at p.
uint8_t* lpSkip(uint8_t* p);

// A string element gives a view of its bytes and *count its length. An
// integer element without intbuf gives null and *count its value; with
// intbuf (LP_INTBUF_SIZE bytes) its decimal text is written there and
// returned, *count being the text's length.
const uint8_t* LpGet(const uint8_t* p, int64_t* count, uint8_t* intbuf);
// The value of an integer element; a string element is parsed as an
// integer, and a text that is not one gives its length.
int64_t GetInteger(const uint8_t* p);

// Checks that buf[0..len) holds a consistent listpack: the total within the
// buffer, every element's encoding and back-length inside the listpack, the
// end byte where the total says and a known count matching the elements.
bool lpValidate(const uint8_t* buf, size_t len, std::string* err = nullptr);

}  // namespace velk::listpack
