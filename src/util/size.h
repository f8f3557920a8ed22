#pragma once
// DeepSize: an estimate of the bytes a value holds with what it refers to,
// counting each referenced object once.
//
// Kinds and their fixed sizes: a text (std::string, std::string_view) 16;
// a sequence (std::vector) 24; a reference (raw or shared pointer) 8; a map
// 8; numbers and other plain values their own size.
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace velk::util {

using SizeSeen = std::unordered_set<const void*>;

namespace size_detail {

template <class T> struct isVector : std::false_type {};
template <class T, class A> struct isVector<std::vector<T, A>> : std::true_type {};
template <class T> struct isMap : std::false_type {};
template <class K, class V, class... R> struct isMap<std::map<K, V, R...>> : std::true_type {};
template <class K, class V, class... R> struct isMap<std::unordered_map<K, V, R...>> : std::true_type {};
template <class T> struct isShared : std::false_type {};
template <class T> struct isShared<std::shared_ptr<T>> : std::true_type {};

template <class T>
constexpr uint64_t fixedSize() {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) return 16;
  else if constexpr (isVector<T>::value) return 24;
  else if constexpr (std::is_pointer_v<T> || isShared<T>::value || isMap<T>::value) return 8;
  else return sizeof(T);
}

// Buckets of a map holding n entries: 2^ceil(log2(n / 6.5)), at least 1.
inline uint64_t mapBuckets(size_t n) {
  double e = std::ceil(std::log2(static_cast<double>(n) / 6.5));
  double nb = std::pow(2.0, e);
  uint64_t b = nb >= 1 ? static_cast<uint64_t>(nb) : 0;
  return b < 1 ? 1 : b;
}

}  // namespace size_detail

template <class T>
uint64_t valueSize(const T& v, SizeSeen& seen);

template <class T>
uint64_t referenceSize(const T* p, SizeSeen& seen) {
  uint64_t n = 8;
  if (p != nullptr && seen.insert(static_cast<const void*>(p)).second) n += valueSize(*p, seen);
  return n;
}

template <class T>
uint64_t valueSize(const T& v, SizeSeen& seen) {
  using namespace size_detail;
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return 16 + v.size();
  } else if constexpr (isVector<T>::value) {
    using E = typename T::value_type;
    uint64_t n = 24;
    for (const auto& e : v) n += valueSize(e, seen);
    return n + (v.capacity() - v.size()) * fixedSize<E>();
  } else if constexpr (std::is_pointer_v<T>) {
    return referenceSize(v, seen);
  } else if constexpr (isShared<T>::value) {
    return referenceSize(v.get(), seen);
  } else if constexpr (isMap<T>::value) {
    using K = typename T::key_type;
    using V = typename T::mapped_type;
    uint64_t nb = mapBuckets(v.size());
    uint64_t n = 16 * nb;
    for (const auto& [k, val] : v) n += valueSize(k, seen) + valueSize(val, seen);
    return n + (8 * nb - v.size()) * (fixedSize<K>() + fixedSize<V>());
  } else {
    return fixedSize<T>();
  }
}

template <class T>
uint64_t DeepSize(const T& v) {
  SizeSeen seen;
  return valueSize(v, seen);
}

// A byte sequence held elsewhere: its fixed size plus its capacity.
inline uint64_t DeepSizeBytes(size_t len, size_t capacity) {
  return 24 + len + (capacity > len ? capacity - len : 0);
}

}  // namespace velk::util
