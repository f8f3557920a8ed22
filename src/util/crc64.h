#pragma once
// CRC-64 with the Jones polynomial (0xad93d23594c935a9), reflected input and
// output, initial value 0, no final inversion. The check value of
// "123456789" is 0xe9c6d914c4b8d9ca.
#include <cstddef>
#include <cstdint>

namespace velk::util {

// The running checksum `crc` extended by len bytes.
uint64_t Crc64(uint64_t crc, const void* data, size_t len);

// The byte-at-a-time table: entry i is the checksum step of the byte i.
extern const uint64_t* const crc64Table;

}  // namespace velk::util
