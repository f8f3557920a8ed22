#pragma once
// Sorted set of distinct integers packed at the smallest width that holds
// them all (2, 4 or 8 bytes, little-endian).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::intset {

using INTSET_ENC = int8_t;
inline constexpr INTSET_ENC INTSET_ENC_INT16 = 2;
inline constexpr INTSET_ENC INTSET_ENC_INT32 = 4;
inline constexpr INTSET_ENC INTSET_ENC_INT64 = 8;

struct IntSet {
  int64_t length = 0;
  std::vector<uint8_t> contents;  // member i at byte i * encoding; may have spare room
  INTSET_ENC encoding = INTSET_ENC_INT16;

  bool Add(int64_t value);
  bool Remove(int64_t value);
  bool Find(int64_t value) const;
  // The member's position, or where it would be inserted.
  std::pair<int64_t, bool> Search(int64_t value) const;
  // (member, true), or (-1, false) when pos is not below length.
  std::pair<int64_t, bool> Get(int64_t pos) const;
  int64_t _get(int64_t pos) const;
  void Set(int64_t pos, int64_t value);
  // A uniformly drawn member; the set must not be empty.
  int64_t Random() const;
  // Members at positions 0..count-1 in a random order, as decimal texts.
  std::vector<std::string> RandomN(int64_t count) const;
  int64_t Len() const { return length; }
  int GetIntSetEncodingLen() const { return encoding; }
  void Clear();
  IntSet Copy() const;
  // Width, count, then the members: the stored form.
  std::string GetBytes() const;
  int64_t MemSize() const { return int64_t(encoding) * length + 40; }

 private:
  int64_t getEncoded(int64_t pos, INTSET_ENC enc) const;
  void setEncoded(int64_t pos, int64_t value, INTSET_ENC enc);
  void resize(int64_t n);
  // Room for n members of enc.
  void resizeFor(int64_t n, INTSET_ENC enc);
  bool upgradeAndAdd(int64_t value);
};

IntSet NewIntSet();

// Checks a stored form: width 2, 4 or 8, at least count * width element
// bytes, members strictly ascending. False with the reason in `why`.
bool ValidateIntSetBytes(std::string_view blob, std::string* why);

// Reads a stored form; nothing when it fails ValidateIntSetBytes. Bytes
// beyond count * width are kept as spare room.
std::optional<IntSet> NewInsetBytes(std::string_view blob);

}  // namespace velk::intset
