#pragma once
// Byte-exact sequence of short strings and integers in one blob:
// header (total bytes, tail offset, count), entries, end byte 0xFF.
// Positions are byte offsets into the blob; -1 means no entry.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "datastruct/skiplist/zrange.h"
#include "datastruct/ziplist/ziplist_buf.h"

namespace velk::ziplist {

using skiplist::ZLexRangeSpec;
using skiplist::ZrangeSpec;

inline constexpr uint8_t ZIP_END = 255;
inline constexpr uint8_t ZIP_BIGLEN = 254;
inline constexpr uint8_t ZIP_STR_MASK = 0xC0;
inline constexpr uint8_t ZIP_STR_06B = 0x00;
inline constexpr uint8_t ZIP_STR_14B = 0x40;
inline constexpr uint8_t ZIP_STR_32B = 0x80;
inline constexpr uint8_t ZIP_INT_16B = 0xC0;
inline constexpr uint8_t ZIP_INT_32B = 0xD0;
inline constexpr uint8_t ZIP_INT_64B = 0xE0;
inline constexpr uint8_t ZIP_INT_24B = 0xF0;
inline constexpr uint8_t ZIP_INT_8B = 0xFE;
inline constexpr uint8_t ZIP_INT_IMM_MIN = 0xF1;
inline constexpr uint8_t ZIP_INT_IMM_MAX = 0xFD;
inline constexpr int32_t INT24_MIN = -8388608;
inline constexpr int32_t INT24_MAX = 8388607;

inline constexpr uint32_t ZIPLIST_HEADER_SIZE = 10;
inline constexpr uint32_t ZIPLIST_END_SIZE = 1;
inline constexpr int ZIPLIST_HEAD = 0;
inline constexpr int ZIPLIST_TAIL = 1;
inline constexpr uint32_t ZIPLIST_MAX_SAFETY_SIZE = 1u << 30;
inline constexpr uint16_t ZIPLIST_COUNT_UNKNOWN = 65535;

// A decoded entry.
struct Zlentry {
  uint32_t prevlensize = 0, prevlen = 0;
  uint32_t lensize = 0, len = 0;
  uint32_t headersize = 0;
  uint8_t encoding = 0;
  uint32_t offset = 0;
};

// A decoded encoding field alone.
struct TDecodeRet {
  uint8_t encoding = 0;
  uint32_t lensize = 0, len = 0;
};

// The value of an entry: a string (a copy) or an integer.
struct ZlValue {
  bool ok = false;
  bool isInt = false;
  std::string sval;
  int64_t lval = -1;
};

// The value of an entry without copying: sval views the blob and is valid
// until the ziplist changes.
struct ZlRef {
  bool ok = false;
  bool isInt = false;
  std::string_view sval;
  int64_t lval = -1;
};

// One drawn entry: Sval for a string (none for an integer), Lval for an
// integer (-1 for a string when both are filled).
struct ZiplistEntry {
  std::optional<std::string> Sval;
  int64_t Lval = -1;
};

// The most bytes an entry takes beyond its string: previous length and
// encoding, five bytes each at most.
inline constexpr size_t ZIPLIST_ENTRY_MAX_OVERHEAD = 10;

class ZipList {
 public:
  ZipList();
  // Empty, its buffer made with room for `room` bytes of entries at once.
  explicit ZipList(size_t room);

  // Reading.
  std::span<const uint8_t> GetZl() const { return {zl.data(), BlobLen()}; }
  std::string_view GetZlView() const { return {reinterpret_cast<const char*>(zl.data()), BlobLen()}; }
  uint32_t BlobLen() const;
  bool SafeToAdd(uint32_t add) const { return uint64_t(BlobLen()) + add <= ZIPLIST_MAX_SAFETY_SIZE; }
  // Entry count; walks when the header does not keep it and writes a
  // count below 65535 back.
  uint32_t Len();
  // Entry count without touching the header.
  uint32_t countEntries() const;
  int32_t Index(int32_t index) const;
  int32_t Next(int32_t p) const;
  int32_t Prev(int32_t p) const;
  ZlValue Get(int32_t p) const;
  ZlRef GetRef(int32_t p) const;
  int32_t Find(std::string_view v, uint32_t skip) const;
  bool Compare(int32_t p, std::string_view v) const;
  ZipList Copy() const { return *this; }
  void Repr() const;
  void Clear();

  // Changing.
  void Resize(uint32_t n);
  // Room for `extra` more bytes: pushes at the tail that together add at
  // most that much allocate nothing, so none of them can fail half-way.
  void Reserve(size_t extra) {
    const size_t n = size_t(BlobLen()) + extra;
    if (zl.capacity() < n) zl.reserve(std::max(n, zl.capacity() + zl.capacity() / 2));
  }
  void Insert(int32_t p, std::string_view v);
  // Overwrites the entry at p with v when v's encoding and data take exactly
  // the entry's room and the length fields around it are in their short or
  // long form by size (so a delete and insert would write the same bytes);
  // false, with nothing changed, otherwise.
  bool ReplaceInPlace(int32_t p, std::string_view v);
  void Push(std::string_view v, int where);
  void DeleteNum(int32_t p, uint32_t n);
  void Delete(int32_t p) { DeleteNum(p, 1); }
  void DeleteRange(int32_t index, uint32_t n);

  // Sorted-set layout (member, score, ...).
  double GetScore(int32_t sptr) const;
  bool IsInRange(const ZrangeSpec& r) const;
  int32_t FirstInRange(const ZrangeSpec& r) const;
  int32_t LastInRange(const ZrangeSpec& r) const;
  bool ZzlLexValueGteMin(int32_t p, const ZLexRangeSpec& r) const;
  bool ZzlLexValueLetMax(int32_t p, const ZLexRangeSpec& r) const;
  bool IsInLexRange(const ZLexRangeSpec& r) const;
  int32_t FirstInLexRange(const ZLexRangeSpec& r) const;
  int32_t LastInLexRange(const ZLexRangeSpec& r) const;

  // Random pairs of a field-value or member-score layout.
  void ZiplistRandomPair(uint64_t pairs, ZiplistEntry* key, ZiplistEntry* val) const;
  void ZiplistRandomPairs(uint32_t count, ZiplistEntry* keys, ZiplistEntry* vals) const;
  uint32_t RandomPairsUnique(uint32_t count, ZiplistEntry* keys, ZiplistEntry* vals) const;

  // Header fields.
  uint32_t getTailOffset() const;
  uint16_t getZllen() const;

  void cascadeUpdate(uint32_t p);
  void setBytes(uint32_t n);
  void setTailOffset(uint32_t n);
  void setZllen(uint16_t n);
  void incrZllen(int delta);

  // The blob; its size is always the header's total; capacity may be larger.
  ZlBuf zl;

 private:
  Zlentry zipEntry(uint32_t p) const;
  bool insertAtHead(std::string_view v);
  void deleteHead(uint32_t q, uint32_t deleted);
  uint32_t zipRawEntryLength(uint32_t p) const;
  uint32_t cascadeGrowth(uint32_t p, uint32_t rawlen) const;
  bool lexTest(int32_t p, const ZLexRangeSpec& r, bool min, const char* what) const;
};

// A ziplist holding v alone, in a buffer made to its size.
ZipList ZipListOf(std::string_view v);
// A ziplist over loaded bytes, unchanged and unchecked: validate first.
ZipList NewZipList();
ZipList NewZipListBytes(std::string_view blob);

// Checks a blob from outside before any other operation reads it: the
// header total equals the blob size, every entry lies inside the blob with a
// known encoding and a previous length that matches, the end byte sits where
// the header says, and the tail offset and a kept count (not 65535) agree.
// With `pairs`, the number of entries must be even. False with the reason.
bool ValidateZiplistBytes(std::string_view blob, bool pairs, std::string* why);

struct MergeResult {
  ZipList* merged = nullptr;
  bool first = false;
  bool second = false;
};

// Joins two ziplists into the one with more entries (the first on a tie);
// the caller discards the other.
MergeResult MergeZiplist(ZipList* first, ZipList* second);

// Encoding helpers.
// A value as an entry stores it: an integer in its encoding, or the string.
struct EncodedValue {
  bool isInt = false;
  int64_t ival = 0;
  uint8_t enc = ZIP_STR_06B;
  uint32_t enclen = 0;   // bytes of the encoding field
  uint32_t datalen = 0;  // bytes after it
};
EncodedValue zipEncodeValue(std::string_view v);
// Writes the encoding field and data of a value at p.
void zipWriteValue(uint8_t* p, const EncodedValue& ev, std::string_view v);
// The integer a value's text is stored as, with its encoding; none when the
// value is stored as a string.
bool zipTryEncoding(std::string_view v, int64_t* value, uint8_t* encoding);
TDecodeRet zipDecodeLength(const uint8_t* p);
uint32_t zipEncodeLength(uint8_t* p, uint8_t encoding, uint32_t rawlen);
uint32_t zipIntSize(uint8_t encoding);
bool zipIsStr(uint8_t encoding);
int64_t zipLoadInteger(const uint8_t* p, uint8_t encoding);
void zipSaveInteger(uint8_t* p, int64_t value, uint8_t encoding);
uint32_t zipPrevEncodeLength(uint8_t* p, uint32_t len);
void zipPrevEncodeLengthForceLarge(uint8_t* p, uint32_t len);

}  // namespace velk::ziplist
