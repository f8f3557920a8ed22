#pragma once
// Bit commands and their helpers over byte strings: population count, bit search, bit
// fields and their overflow rules, and the argument readers of the bit
// commands. Bit n is bit 7 - (n mod 8) of byte n / 8.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velk::engine {

inline constexpr int BITFIELDOP_GET = 0;
inline constexpr int BITFIELDOP_SET = 1;
inline constexpr int BITFIELDOP_INCRBY = 2;

inline constexpr int BFOVERFLOW_WRAP = 0;
inline constexpr int BFOVERFLOW_SAT = 1;
inline constexpr int BFOVERFLOW_FAIL = 2;

inline constexpr int BITOP_AND = 0;
inline constexpr int BITOP_OR = 1;
inline constexpr int BITOP_XOR = 2;
inline constexpr int BITOP_NOT = 3;

inline constexpr int BITFIELD_FLAG_NONE = 0;
inline constexpr int BITFIELD_FLAG_READONLY = 1;

// Largest bit offset accepted by the bit commands.
inline constexpr uint64_t kMaxBitOffset = 4294967295ULL;

// Number of set bits in `count` bytes.
uint64_t dudodPopcount(const uint8_t* s, size_t count);

// Position of the first bit equal to `bit` in `count` bytes; -1 when looking
// for 1 and none is set; count * 8 when looking for 0 and every bit is set.
int64_t dudodBitpos(const uint8_t* s, size_t count, int bit);

// Bit fields of `bits` (1..64) bits at bit `offset` of the `len` bytes at
// `p`; bytes past the end read as zero.
uint64_t getUnsignedBitfield(const uint8_t* p, size_t len, uint64_t offset, uint64_t bits);
int64_t getSignedBitfield(const uint8_t* p, size_t len, uint64_t offset, uint64_t bits);
// Writes the low `bits` bits of value; the bytes must cover the field.
void setUnsignedBitfield(uint8_t* p, uint64_t offset, uint64_t bits, uint64_t value);

// Range checks for value + incr in a field of `bits` bits: 0 fits, 1
// overflow, -1 underflow; on a breach `limit` gets the WRAP or SAT result
// (left alone for FAIL).
int checkUnsignedBitfieldOverflow(uint64_t value, int64_t incr, uint64_t bits, int owtype,
                                  uint64_t* limit);
int checkSignedBitfieldOverflow(int64_t value, int64_t incr, uint64_t bits, int owtype,
                                int64_t* limit);

// "n" (or "#k" = k * bits when `hash` is allowed) to a bit offset in
// 0..kMaxBitOffset; false otherwise.
bool parseBitOffset(std::string_view arg, bool hash, int bits, uint64_t* out);
// "iN" (1..64) or "uN" (1..63); false otherwise.
bool parseBitfieldType(std::string_view arg, int* sign, int* bits);

struct Client;
void execSetBit(Client* c);
void execGetBit(Client* c);
void execBitCount(Client* c);
void execBitPos(Client* c);
void execBitOp(Client* c);
void execBitField(Client* c);
void execBitFieldRO(Client* c);

struct CommandRows;
// Adds the rows of the bitmap commands to the table's rows.
void RegisterBitmapCommands(CommandRows& rows);

}  // namespace velk::engine
