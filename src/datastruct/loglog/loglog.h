#pragma once
// The HyperLogLog cardinality counter: 16384 six-bit registers kept either as
// run-length opcodes ("sparse") while few are set or packed six bits apiece
// ("dense"), plus a cached estimate. Its byte form ("HYLL" header, then the
// register area) is what GET shows and what SET and snapshots read back.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace velk::loglog {

inline constexpr int HLL_P = 14;
inline constexpr int HLL_REGISTERS = 1 << HLL_P;
inline constexpr uint64_t HLL_P_MASK = HLL_REGISTERS - 1;
inline constexpr int HLL_DENSE_BITS = 6;
inline constexpr uint8_t HLL_DENSE_MASK = 63;
inline constexpr uint8_t HLL_DENSE = 0;
inline constexpr uint8_t HLL_SPARSE = 1;
inline constexpr uint8_t HLL_SPARSE_XZERO_BIT = 64;
inline constexpr uint8_t HLL_SPARSE_VAL_BIT = 128;
inline constexpr int HLL_SPARSE_ZERO_MAX_LEN = 64;
inline constexpr int HLL_SPARSE_XZERO_LEN = 16384;
inline constexpr int HLL_SPARSE_VAL_MAX_VALUE = 32;
inline constexpr int HLL_SPARSE_VAL_MAX_LEN = 4;
inline constexpr size_t HLL_SPARSE_MAX_BYTES = 500;
inline constexpr int HLL_TEST_CYCLES = 1000;
inline constexpr uint64_t SEED = 0x1234ABCD;
inline constexpr int BIG_R = 47;
inline constexpr int HLL_REGISTER_MAX = 16384;
// Bytes of the dense register area and of the byte form's header.
inline constexpr size_t HLL_DENSE_SIZE = HLL_REGISTERS * HLL_DENSE_BITS / 8;
inline constexpr size_t HLL_HDR_SIZE = 16;

extern const util::Error ErrNoSuchEncoding;
extern const util::Error ErrInvalidFormat;
extern const util::Error ErrWrongParam;
extern const util::Error ErrMerge;

// One register value per register, as the merge and the union count use.
using RegisterArray = std::array<uint8_t, HLL_REGISTERS>;

struct HyperLogLog {
  uint8_t encoding = HLL_SPARSE;
  uint8_t card[8] = {};            // cached estimate, little-endian; top bit of card[7] = stale
  std::vector<uint8_t> registers;  // 12288 bytes dense, or sparse opcodes
  bool isUpdate = false;

  // Hashes the element and raises its register. Returns whether a register
  // changed, or the error.
  std::pair<bool, util::Error> AddElement(std::string_view element);
  // The estimate, from the cache when valid; writes the cache.
  uint64_t HllCount();
  // Raises every register to the largest value among the sources.
  util::Error HllMerge(const std::vector<const HyperLogLog*>& sources);
  util::Error Sparse2dense();
  std::string GetBytes() const;
  std::string_view GetEncode() const;
  std::string SparseDecode() const;
  uint8_t DenseGet(int index) const;
  void denseSet(int index, uint8_t value);
  void Clear();

  // Raises the entries of `max` to this counter's registers.
  util::Error merge2MaxArr(RegisterArray& max) const;

  void invalidCache() { card[7] |= 0x80; }
  void validCache() { card[7] &= 0x7F; }
  bool isCacheValid() const { return (card[7] & 0x80) == 0; }
  uint64_t cacheGet() const;
  void setUpdateFlag() { isUpdate = true; }
  bool getUpdateFlag() const { return isUpdate; }

 private:
  util::Error sparseSet(int index, uint8_t count);
  void denseAdd(int index, uint8_t count);
  void sparseJoin(size_t from);
  void registerHisto(uint32_t histo[64]) const;
};

HyperLogLog NewHyperLogLog();
// A counter from the byte form, taken as it is (see ValidLayout).
HyperLogLog NewHyperLogLogByBytes(std::string_view bytes);
// True when the bytes are a whole counter: "HYLL", encoding 0 with exactly
// 12288 register bytes or encoding 1 with opcodes covering registers 0 to
// 16383 exactly, none cut off.
bool ValidLayout(std::string_view bytes);
HyperLogLog Copy(const HyperLogLog& h);

uint64_t murmurHash64A(std::string_view key, uint64_t seed);
// The register index and the run of zero bits (plus one) of an element.
std::pair<int, uint8_t> hllPatLen(std::string_view element);
// The estimate over a full register array (the union count of several
// counters).
uint64_t EstimateRegisters(const RegisterArray& regs);

// PFSELFTEST's register and approximation test.
util::Error Selftest();

}  // namespace velk::loglog
