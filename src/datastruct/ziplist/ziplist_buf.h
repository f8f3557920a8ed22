#pragma once
// The bytes of one ziplist, with spare room kept before the first byte as
// well as after the last: an insert at the head moves only the header into
// the room in front instead of every entry behind it. A copy carries no room.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <new>

namespace velk::ziplist {

class ZlBuf {
 public:
  ZlBuf() = default;
  ZlBuf(const uint8_t* first, const uint8_t* last) { assign(first, last); }
  // The bytes with room for `room` more behind them, in one allocation.
  ZlBuf(const uint8_t* first, const uint8_t* last, size_t room) {
    const size_t n = size_t(last - first);
    resize_mem(0, n + room);
    if (n) std::memcpy(mem_, first, n);
    size_ = n;
  }
  ZlBuf(const ZlBuf& o) { assign(o.begin(), o.end()); }
  ZlBuf(ZlBuf&& o) noexcept : mem_(o.mem_), front_(o.front_), size_(o.size_), cap_(o.cap_) { o.forget(); }
  ZlBuf& operator=(const ZlBuf& o) {
    if (this != &o) assign(o.begin(), o.end());
    return *this;
  }
  ZlBuf& operator=(ZlBuf&& o) noexcept {
    if (this != &o) {
      ::operator delete(mem_);
      mem_ = o.mem_;
      front_ = o.front_;
      size_ = o.size_;
      cap_ = o.cap_;
      o.forget();
    }
    return *this;
  }
  ~ZlBuf() {
    if (mem_) ::operator delete(mem_);
  }

  uint8_t* data() { return mem_ + front_; }
  const uint8_t* data() const { return mem_ + front_; }
  uint8_t* begin() { return data(); }
  uint8_t* end() { return data() + size_; }
  const uint8_t* begin() const { return data(); }
  const uint8_t* end() const { return data() + size_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint8_t& operator[](size_t i) { return mem_[front_ + i]; }
  const uint8_t& operator[](size_t i) const { return mem_[front_ + i]; }
  // Room from the first byte on, and before it.
  size_t capacity() const { return cap_ - front_; }
  size_t frontRoom() const { return front_; }

  void assign(const uint8_t* first, const uint8_t* last) {
    size_t n = size_t(last - first);
    if (n > cap_) {
      size_ = 0;
      resize_mem(0, n);
    }
    front_ = 0;
    if (n) std::memmove(mem_, first, n);
    size_ = n;
  }

  // Room for n bytes from the first byte on; new room goes behind. Room in
  // front is kept up to half the size.
  void reserve(size_t n) {
    if (n > capacity()) replace(std::min(front_, size_ / 2), n);
  }

  // Grows or shrinks at the end; new bytes are zero.
  void resize(size_t n) {
    reserve(n);
    if (n > size_) std::memset(data() + size_, 0, n - size_);
    size_ = n;
  }

  // Moves the first byte n places later; the n bytes passed become room in
  // front.
  void shrinkFront(size_t n) {
    front_ += n;
    size_ -= n;
  }

  // Moves the first byte n places earlier, growing the room in front by half
  // the size again when it is short (room behind is kept up to half the
  // size); the n new bytes are not set.
  void growFront(size_t n) {
    if (front_ < n) {
      size_t room = std::max(n, size_ / 2);
      size_t back = std::min(capacity() - size_, size_ / 2);
      resize_mem(room, room + size_ + back);
    }
    front_ -= n;
    size_ += n;
  }

 private:
  void forget() {
    mem_ = nullptr;
    front_ = size_ = cap_ = 0;
  }

  // New memory of at least `want` bytes from the first byte on, keeping
  // `front` bytes of room before it; the bytes are kept.
  void replace(size_t front, size_t want) { resize_mem(front, front + want); }

  // The allocator's whole usable size counts as room behind. Through
  // operator new, which throws when memory is short, like every other
  // allocation of the structures.
  void resize_mem(size_t front, size_t total) {
    auto* m = static_cast<uint8_t*>(::operator new(total ? total : 1));
    if (size_) std::memcpy(m + front, data(), size_);
    ::operator delete(mem_);
    mem_ = m;
    front_ = front;
    cap_ = std::max(total, malloc_usable_size(m));
  }

  uint8_t* mem_ = nullptr;
  size_t front_ = 0, size_ = 0, cap_ = 0;
};

}  // namespace velk::ziplist
