#pragma once
// SipHash-1-2 of a byte string under the first 16 bytes of `key`.
#include <cstddef>
#include <cstdint>

namespace velk::util {

uint64_t SipHash(const void* in, size_t len, const uint8_t* key);
// Same, with ASCII capitals folded to lower case.
uint64_t SipHash_nocase(const void* in, size_t len, const uint8_t* key);

}  // namespace velk::util
