#pragma once
// LZF stream compression: literal runs and back references within 8 KiB.
#include <cstddef>
#include <cstdint>

namespace velk::lzf {

inline constexpr int htabLog = 14;
inline constexpr uint32_t htabSize = 1u << htabLog;
inline constexpr uint32_t HashTableSize = htabSize;
inline constexpr uint32_t maxLit = 1u << 5;
inline constexpr uint32_t maxOff = 1u << 13;
inline constexpr uint32_t maxRef = (1u << 8) + (1u << 3);

enum Error : uint8_t {
  OK = 0,
  ErrInsufficientBuffer,  // "ERR insufficient output buffer"
  ErrDaraCorruption,      // "ERR invalid compressed data"
};

// The error's reply text; empty for OK.
const char* ErrorText(Error e);

struct Result {
  size_t n = 0;  // bytes written to the output
  Error err = OK;
  bool ok() const { return err == OK; }
};

// Compresses in[0..inLen) into out[0..outLen). `htab` holds HashTableSize
// entries and is used as is (stale entries only cost ratio); null means a
// fresh zeroed table.
Result CompressFast(const void* in, size_t inLen, void* out, size_t outLen, uint32_t* htab);
Result Compress(const void* in, size_t inLen, void* out, size_t outLen);

// Decompresses a stream into out[0..outLen). Never reads or writes outside
// the two buffers, whatever the input.
Result Decompress(const void* in, size_t inLen, void* out, size_t outLen);

// Walks a stream without writing it: OK when it decodes to exactly
// `expectLen` bytes, else the error decompression would give (a stream that
// decodes to fewer bytes is ErrDaraCorruption).
Error CheckCompressed(const void* in, size_t inLen, size_t expectLen);

}  // namespace velk::lzf
