/*
 * Keeps distinct integers in ascending order in one byte vector, all at the same width. Add and
 * Remove locate a value by binary search and shift the tail with memmove. A value too wide for the
 * current width makes Add rewrite the whole set through upgradeAndAdd, and later removals do not
 * narrow it again. GetBytes and NewInsetBytes convert to and from a stored form, whose order is
 * checked on reading because Search depends on it.
 */
#include "datastruct/intset/intset.h"

#include <algorithm>
#include <cstring>

#include "util/util.h"

namespace velk::intset {

namespace {

INTSET_ENC valueEncoding(int64_t v) {
  if (v < INT32_MIN || v > INT32_MAX) return INTSET_ENC_INT64;
  if (v < INT16_MIN || v > INT16_MAX) return INTSET_ENC_INT32;
  return INTSET_ENC_INT16;
}

// Members sit at byte offsets that need not suit the wider types' alignment, hence memcpy. Narrow
// values sign-extend on return, so a 2-byte -5 comes back as -5.
int64_t loadLE(const uint8_t* p, int width) {
  switch (width) {
    case 2: { int16_t v; std::memcpy(&v, p, 2); return v; }
    case 4: { int32_t v; std::memcpy(&v, p, 4); return v; }
    default: { int64_t v; std::memcpy(&v, p, 8); return v; }
  }
}

void storeLE(uint8_t* p, int64_t v, int width) {
  switch (width) {
    case 2: { int16_t x = int16_t(v); std::memcpy(p, &x, 2); break; }
    case 4: { int32_t x = int32_t(v); std::memcpy(p, &x, 4); break; }
    default: std::memcpy(p, &v, 8);
  }
}

uint32_t loadU32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

IntSet NewIntSet() { return IntSet{}; }

int64_t IntSet::getEncoded(int64_t pos, INTSET_ENC enc) const {
  return loadLE(contents.data() + pos * enc, enc);
}

void IntSet::setEncoded(int64_t pos, int64_t value, INTSET_ENC enc) {
  storeLE(contents.data() + pos * enc, value, enc);
}

int64_t IntSet::_get(int64_t pos) const { return getEncoded(pos, encoding); }

// The value must fit the current encoding: storeLE casts it down to that width, which would drop
// the high bytes of a wider one.
void IntSet::Set(int64_t pos, int64_t value) { setEncoded(pos, value, encoding); }

void IntSet::resize(int64_t n) { resizeFor(n, encoding); }

void IntSet::resizeFor(int64_t n, INTSET_ENC enc) {
  size_t need = size_t(n) * size_t(enc);
  // Doubling leaves spare room for later adds: on an empty set, three 2-byte adds need 2, 4 and 6
  // bytes and leave the vector at 4, 8 and 8. A smaller need never shrinks it.
  if (need >= contents.size()) contents.resize(need * 2);
}

std::pair<int64_t, bool> IntSet::Search(int64_t value) const {
  if (length == 0) return {0, false};
  // Testing both ends first spares ascending inserts the binary search.
  if (value > _get(length - 1)) return {length, false};
  if (value < _get(0)) return {0, false};
  int64_t low = 0, high = length - 1;
  while (low <= high) {
    int64_t mid = (low + high) / 2;
    int64_t cur = _get(mid);
    if (cur < value) low = mid + 1;
    else if (cur > value) high = mid - 1;
    else return {mid, true};
  }
  // Here all members before low are smaller and those from low on are larger. For 25 in {10, 20,
  // 30}, mid 1 sets low to 2, mid 2 sets high to 1, and the result is position 2.
  return {low, false};
}

bool IntSet::upgradeAndAdd(int64_t value) {
  INTSET_ENC old = encoding;
  // The room comes before the wider encoding is set: a failed allocation
  // leaves the set as it was.
  resizeFor(length + 1, valueEncoding(value));
  encoding = valueEncoding(value);
  int64_t shift = value < 0 ? 1 : 0;
  // A value that needs a wider encoding lies beyond all members, so it goes first if negative,
  // else last. Going from the last member down keeps a wide write from covering a narrow member
  // not yet read: widening {1, 2} from 2 to 4 bytes moves 2 to bytes 4-7 before 1 is rewritten at
  // bytes 0-3.
  for (int64_t i = length - 1; i >= 0; i--) setEncoded(i + shift, getEncoded(i, old), encoding);
  Set(value < 0 ? 0 : length, value);
  length++;
  return true;
}

bool IntSet::Add(int64_t value) {
  if (valueEncoding(value) > encoding) return upgradeAndAdd(value);
  auto [pos, found] = Search(value);
  if (found) return false;
  resize(length + 1);
  if (pos < length) {
    uint8_t* p = contents.data() + pos * encoding;
    std::memmove(p + encoding, p, size_t(length - pos) * encoding);
  }
  Set(pos, value);
  length++;
  return true;
}

bool IntSet::Remove(int64_t value) {
  // A value wider than the encoding cannot be a member, so no search is needed.
  if (valueEncoding(value) > encoding) return false;
  auto [pos, found] = Search(value);
  if (!found) return false;
  uint8_t* p = contents.data() + pos * encoding;
  std::memmove(p, p + encoding, size_t(length - pos - 1) * encoding);
  resize(length - 1);
  length--;
  return true;
}

bool IntSet::Find(int64_t value) const {
  return valueEncoding(value) <= encoding && Search(value).second;
}

std::pair<int64_t, bool> IntSet::Get(int64_t pos) const {
  if (pos < 0 || pos >= length) return {-1, false};
  return {_get(pos), true};
}

int64_t IntSet::Random() const {
  return _get(util::RandInt63n(length));
}

std::vector<std::string> IntSet::RandomN(int64_t count) const {
  count = std::clamp<int64_t>(count, 0, length);
  std::vector<std::string> out;
  out.reserve(size_t(count));
  for (int64_t i = 0; i < count; i++) out.push_back(std::to_string(_get(i)));
  // Fisher-Yates shuffle: each slot from the end swaps with a random slot at or before it.
  for (int64_t i = count - 1; i > 0; i--) std::swap(out[size_t(i)], out[size_t(util::RandInt63n(i + 1))]);
  return out;
}

void IntSet::Clear() {
  length = 0;
  contents.clear();
  contents.shrink_to_fit();
  encoding = INTSET_ENC_INT16;
}

IntSet IntSet::Copy() const {
  IntSet c;
  // Members arrive in ascending order, so each add lands at the end. The copy starts at 2 bytes
  // and may end up narrower than a set whose wide members were removed.
  for (int64_t i = 0; i < length; i++) c.Add(_get(i));
  return c;
}

std::string IntSet::GetBytes() const {
  size_t body = size_t(length) * size_t(encoding);
  std::string out(8 + body, '\0');
  uint32_t w = uint32_t(encoding), n = uint32_t(length);
  std::memcpy(out.data(), &w, 4);
  std::memcpy(out.data() + 4, &n, 4);
  if (body) std::memcpy(out.data() + 8, contents.data(), body);
  return out;
}

bool ValidateIntSetBytes(std::string_view blob, std::string* why) {
  auto fail = [why](const char* msg) {
    if (why) *why = msg;
    return false;
  };
  if (blob.size() < 8) return fail("intset header truncated");
  uint32_t width = loadU32(blob.data()), count = loadU32(blob.data() + 4);
  if (width != 2 && width != 4 && width != 8) return fail("intset width is not 2, 4 or 8");
  // The product is taken in 64 bits, since a 32-bit count times 8 could wrap and pass the check.
  if (uint64_t(count) * width > blob.size() - 8) return fail("intset members run past the blob");
  const auto* p = reinterpret_cast<const uint8_t*>(blob.data()) + 8;
  for (uint32_t i = 1; i < count; i++) {
    if (loadLE(p + size_t(i - 1) * width, int(width)) >= loadLE(p + size_t(i) * width, int(width)))
      return fail("intset members are not strictly ascending");
  }
  return true;
}

std::optional<IntSet> NewInsetBytes(std::string_view blob) {
  if (!ValidateIntSetBytes(blob, nullptr)) return std::nullopt;
  IntSet s;
  s.encoding = INTSET_ENC(loadU32(blob.data()));
  s.length = loadU32(blob.data() + 4);
  s.contents.assign(blob.begin() + 8, blob.end());
  return s;
}

}  // namespace velk::intset
