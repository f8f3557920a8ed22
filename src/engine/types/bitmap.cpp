// The bit commands: SETBIT, GETBIT, BITCOUNT, BITPOS, BITOP, BITFIELD and
// BITFIELD_RO.
#include "engine/types/bitmap.h"

#include <cstring>
#include <string>
#include <vector>

#include "engine/keyspace/generic.h"
#include "engine/types/typecmd.h"

namespace velk::engine {

using define::NOTIFY_GENERIC;
using define::NOTIFY_STRING;
using define::OBJ_STRING;
using typecmd::KeyChanged;
using typecmd::WrongType;
using typecmd::AbsentOrWrongType;

namespace {

constexpr std::string_view kBadOffset = "bit offset is not an integer or out of range";
constexpr std::string_view kBadType =
    "Invalid bitfield type. Use something like i16 u8. Note that u64 is not supported but i64 is.";

const uint8_t* bytesOf(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Reads start/end of BITCOUNT and BITPOS against length n; false after the
// error reply.
bool parseRange(Client* c, std::string_view a, int64_t* out) {
  return getLongLongFromObjectOrReply(c, a, out) == define::C_OK;
}

// Turns negative positions into offsets from the end and clamps them. With n = 10, -3 and -1
// become 7 and 9. A start past the end is left alone, and n = 0 gives an end of -1; callers catch
// both with their end < start test.
void normalise(int64_t* start, int64_t* end, int64_t n) {
  if (*start < 0) *start += n;
  if (*end < 0) *end += n;
  if (*start < 0) *start = 0;
  if (*end < 0) *end = 0;
  if (*end >= n) *end = n - 1;
}

// One parsed subcommand. The offset counts bits, i64 is the value or increment and stays 0 for
// GET, and owtype is the overflow mode in force where the subcommand stood.
struct BitfieldOp {
  uint64_t offset;
  int64_t i64;
  int opcode;
  int owtype;
  int bits;
  int sign;
};

// Parses every subcommand; false after the error reply.
bool parseBitfieldOps(Client* c, std::vector<BitfieldOp>* ops, bool* writes, uint64_t* highest) {
  Argv argv = c->Args();
  // The mode holds from an OVERFLOW to the next one, so it affects only the subcommands after it.
  int owtype = BFOVERFLOW_WRAP;
  for (size_t j = 2; j < argv.size(); j++) {
    // Arguments left after the subcommand name. One with too few of them matches no branch and
    // ends as a syntax error.
    const size_t remargs = argv.size() - j - 1;
    std::string_view sub = argv[j];
    int opcode;
    if (typecmd::EqualFold(sub, "get") && remargs >= 2) {
      opcode = BITFIELDOP_GET;
    } else if (typecmd::EqualFold(sub, "set") && remargs >= 3) {
      opcode = BITFIELDOP_SET;
    } else if (typecmd::EqualFold(sub, "incrby") && remargs >= 3) {
      opcode = BITFIELDOP_INCRBY;
    } else if (typecmd::EqualFold(sub, "overflow") && remargs >= 1) {
      std::string_view mode = argv[++j];
      if (typecmd::EqualFold(mode, "wrap")) owtype = BFOVERFLOW_WRAP;
      else if (typecmd::EqualFold(mode, "sat")) owtype = BFOVERFLOW_SAT;
      else if (typecmd::EqualFold(mode, "fail")) owtype = BFOVERFLOW_FAIL;
      else {
        AddReplyError(c, "Invalid OVERFLOW type specified");
        return false;
      }
      // OVERFLOW adds no operation, and so no element to the reply.
      continue;
    } else {
      AddReply(c, util::Shared.SyntaxErr);
      return false;
    }
    BitfieldOp op{0, 0, opcode, owtype, 0, 0};
    // The type comes before the offset because the offset parser is given its width.
    if (!parseBitfieldType(argv[j + 1], &op.sign, &op.bits)) {
      AddReplyError(c, kBadType);
      return false;
    }
    if (!parseBitOffset(argv[j + 2], true, op.bits, &op.offset)) {
      AddReplyError(c, kBadOffset);
      return false;
    }
    if (opcode != BITFIELDOP_GET) {
      if (getLongLongFromObjectOrReply(c, argv[j + 3], &op.i64) != define::C_OK) return false;
      *writes = true;
      // The last bit the write touches: a u8 at offset 100 reaches bit 107. Only writes raise the
      // highest bit, since a GET never makes the string grow.
      uint64_t top = op.offset + static_cast<uint64_t>(op.bits) - 1;
      if (top > *highest) *highest = top;
      // Skips type, offset and value; the loop's own increment then steps to the next subcommand.
      j += 3;
    } else {
      j += 2;
    }
    ops->push_back(op);
  }
  return true;
}

// Runs one SET or INCRBY on the string bytes and replies its result.
void bitfieldWrite(Client* c, std::string& s, const BitfieldOp& op) {
  uint8_t* p = reinterpret_cast<uint8_t*>(s.data());
  const uint64_t bits = static_cast<uint64_t>(op.bits);
  if (op.sign) {
    int64_t oldval = getSignedBitfield(p, s.size(), op.offset, bits);
    int64_t newval, wrapped = 0;
    int overflow;
    if (op.opcode == BITFIELDOP_SET) {
      newval = op.i64;
      // A SET is checked as its value plus 0, which asks whether the value alone fits the width.
      overflow = checkSignedBitfieldOverflow(op.i64, 0, bits, op.owtype, &wrapped);
    } else {
      // Added as unsigned because signed overflow is undefined, and two 64-bit values can exceed
      // the range. If the check reports an overflow, this sum is replaced by `wrapped`.
      newval = static_cast<int64_t>(static_cast<uint64_t>(oldval) + static_cast<uint64_t>(op.i64));
      overflow = checkSignedBitfieldOverflow(oldval, op.i64, bits, op.owtype, &wrapped);
    }
    if (overflow) newval = wrapped;
    // FAIL answers null and returns before the store, so the field keeps its old value.
    if (overflow && op.owtype == BFOVERFLOW_FAIL) {
      AddReplyNull(c);
      return;
    }
    // SET answers the value it replaced, INCRBY the value it stored.
    AddReplyLongLong(c, op.opcode == BITFIELDOP_SET ? oldval : newval);
    setUnsignedBitfield(p, op.offset, bits, static_cast<uint64_t>(newval));
    return;
  }
  uint64_t oldval = getUnsignedBitfield(p, s.size(), op.offset, bits);
  uint64_t newval, wrapped = 0;
  int overflow;
  if (op.opcode == BITFIELDOP_SET) {
    newval = static_cast<uint64_t>(op.i64);
    overflow = checkUnsignedBitfieldOverflow(newval, 0, bits, op.owtype, &wrapped);
  } else {
    // A negative increment becomes a huge unsigned number, and the sum wraps back to the right
    // result: 5 plus -3 gives 2.
    newval = oldval + static_cast<uint64_t>(op.i64);
    overflow = checkUnsignedBitfieldOverflow(oldval, op.i64, bits, op.owtype, &wrapped);
  }
  if (overflow) newval = wrapped;
  if (overflow && op.owtype == BFOVERFLOW_FAIL) {
    AddReplyNull(c);
    return;
  }
  // The cast keeps the value because unsigned fields have at most 63 bits; u64 is refused as a
  // type.
  AddReplyLongLong(c, static_cast<int64_t>(op.opcode == BITFIELDOP_SET ? oldval : newval));
  setUnsignedBitfield(p, op.offset, bits, newval);
}

void replyBitfieldGet(Client* c, std::string_view s, const BitfieldOp& op) {
  if (op.sign) AddReplyLongLong(c, getSignedBitfield(bytesOf(s), s.size(), op.offset, uint64_t(op.bits)));
  else AddReplyLongLong(c, static_cast<int64_t>(getUnsignedBitfield(bytesOf(s), s.size(), op.offset, uint64_t(op.bits))));
}

void bitfieldGeneric(Client* c, int flags) {
  std::vector<BitfieldOp> ops;
  bool writes = false;
  uint64_t highest = 0;
  // The whole list is parsed before the key is looked up, so an error in a late subcommand leaves
  // the earlier ones unexecuted.
  if (!parseBitfieldOps(c, &ops, &writes, &highest)) return;
  std::string_view key = c->Args()[1];

  // With GETs alone the key is only read: it is neither created nor lengthened, and BITFIELD_RO
  // ends here too.
  if (!writes) {
    const DataEntry* o = c->db->lookupKeyReadWithFlags(key, LOOKUP_NONE);
    if (WrongType(c, o, OBJ_STRING)) return;
    char buf[kLongStrSize];
    // A missing key is an empty view, and each GET still gets its element in the reply.
    std::string_view s = o ? StringView(o, buf) : std::string_view();
    AddReplyArrayLen(c, static_cast<int64_t>(ops.size()));
    for (const BitfieldOp& op : ops) replyBitfieldGet(c, s, op);
    return;
  }
  // Refused before the lookup for writing, so the read-only command cannot change the key.
  if (flags & BITFIELD_FLAG_READONLY) {
    AddReplyError(c, "BITFIELD_RO only supports the GET subcommand");
    return;
  }
  // Given the highest bit of all the writes, so that the string is long enough before the first
  // one runs. The operations below never resize it and can share one reference.
  DataEntry* o = c->db->lookupStringForBitCommand(c, highest);
  if (!o) return;
  std::string& s = StringMutable(o);
  // The length goes out first, so every operation must add exactly one element; a failed write
  // adds its null.
  AddReplyArrayLen(c, static_cast<int64_t>(ops.size()));
  int64_t changes = 0;
  for (const BitfieldOp& op : ops) {
    if (op.opcode == BITFIELDOP_GET) {
      replyBitfieldGet(c, s, op);
    } else {
      bitfieldWrite(c, s, op);
      // A later reply that fails leaves this write made.
      if (changes++ == 0) MarkKeyChanged(c, key);
    }
  }
  // One event covers the whole command, however many fields were written.
  KeyChanged(c, NOTIFY_STRING, "setbit", key, changes);
}

}  // namespace

void execSetBit(Client* c) {
  Argv argv = c->Args();
  uint64_t offset;
  if (!parseBitOffset(argv[2], false, 0, &offset)) {
    AddReplyError(c, kBadOffset);
    return;
  }
  int64_t on;
  // Both arguments are checked before the lookup for writing, so a bad bit value does not touch
  // the key.
  if (!ParseLongLong(argv[3], &on) || (on != 0 && on != 1)) {
    AddReplyError(c, kBadOffset);
    return;
  }
  DataEntry* o = c->db->lookupStringForBitCommand(c, offset);
  if (!o) return;
  std::string& s = StringMutable(o);
  const uint64_t byte = offset >> 3;
  // Bit 0 is the highest bit of the first byte. Offset 10 is byte 1 and shift 5, so setting it in
  // a zero byte gives 0x20.
  const int bit = 7 - static_cast<int>(offset & 7);
  uint8_t v = static_cast<uint8_t>(s[byte]);
  // Read before the byte is changed, because the reply is the previous bit.
  int old = (v >> bit) & 1;
  v = static_cast<uint8_t>((v & ~(1u << bit)) | (static_cast<unsigned>(on) << bit));
  s[byte] = static_cast<char>(v);
  std::string_view key = argv[1];
  KeyChanged(c, NOTIFY_STRING, "setbit", key, 1);
  AddReply(c, old ? util::Shared.One : util::Shared.Zero);
}

void execGetBit(Client* c) {
  Argv argv = c->Args();
  uint64_t offset;
  if (!parseBitOffset(argv[2], false, 0, &offset)) {
    AddReplyError(c, kBadOffset);
    return;
  }
  const DataEntry* o = c->db->lookupKeyReadWithFlags(argv[1], LOOKUP_NONE);
  if (AbsentOrWrongType(c, o, OBJ_STRING, util::Shared.Zero)) return;
  // Room for the text of an integer-encoded value; the view may point into it, so it must live as
  // long as the view.
  char buf[kLongStrSize];
  std::string_view s = StringView(o, buf);
  const uint64_t byte = offset >> 3;
  int bit = 0;
  // A bit past the end of the string reads as 0.
  if (byte < s.size()) bit = (static_cast<uint8_t>(s[byte]) >> (7 - (offset & 7))) & 1;
  AddReply(c, bit ? util::Shared.One : util::Shared.Zero);
}

void execBitCount(Client* c) {
  Argv argv = c->Args();
  const DataEntry* o = c->db->lookupKeyReadWithFlags(argv[1], LOOKUP_NONE);
  if (AbsentOrWrongType(c, o, OBJ_STRING, util::Shared.Zero)) return;
  char buf[kLongStrSize];
  std::string_view s = StringView(o, buf);
  const int64_t n = static_cast<int64_t>(s.size());
  int64_t start = 0, end = n - 1;
  if (argv.size() == 4) {
    if (!parseRange(c, argv[2], &start) || !parseRange(c, argv[3], &end)) return;
    // Has to come before normalise, which could clamp both to 0 and hide the reversed order. With
    // n = 5, -10 and -20 would both become 0 and the first byte would be counted.
    if (start < 0 && end < 0 && start > end) {
      AddReply(c, util::Shared.Zero);
      return;
    }
    normalise(&start, &end, n);
  } else if (argv.size() != 2) {
    // A start without an end is refused here, unlike in BITPOS.
    AddReply(c, util::Shared.SyntaxErr);
    return;
  }
  // Catches a start past the end as well as the empty string, whose end is -1.
  if (end < start) {
    AddReply(c, util::Shared.Zero);
    return;
  }
  // Positions are bytes and the end is inclusive, hence the + 1.
  AddReplyLongLong(c, static_cast<int64_t>(dudodPopcount(bytesOf(s) + start, static_cast<size_t>(end - start + 1))));
}

void execBitPos(Client* c) {
  Argv argv = c->Args();
  int64_t bit;
  if (getLongLongFromObjectOrReply(c, argv[2], &bit) != define::C_OK) return;
  if (bit != 0 && bit != 1) {
    AddReplyError(c, "The bit argument must be 1 or 0.");
    return;
  }
  const DataEntry* o = c->db->lookupKeyReadWithFlags(argv[1], LOOKUP_NONE);
  if (!o) {
    // A missing key reads as an endless run of zeros: the first 0 is at position 0, and a 1 is
    // never found.
    AddReplyLongLong(c, bit ? -1 : 0);
    return;
  }
  if (WrongType(c, o, OBJ_STRING)) return;
  char buf[kLongStrSize];
  std::string_view s = StringView(o, buf);
  const int64_t n = static_cast<int64_t>(s.size());
  int64_t start = 0, end = n - 1;
  // Remembers whether the caller set the end, which decides the answer when no 0 is found.
  bool end_given = false;
  if (argv.size() == 4 || argv.size() == 5) {
    if (!parseRange(c, argv[3], &start)) return;
    if (argv.size() == 5) {
      if (!parseRange(c, argv[4], &end)) return;
      end_given = true;
    }
    normalise(&start, &end, n);
  } else if (argv.size() != 3) {
    AddReply(c, util::Shared.SyntaxErr);
    return;
  }
  if (end < start) {
    AddReplyLongLong(c, -1);
    return;
  }
  const size_t bytes = static_cast<size_t>(end - start + 1);
  int64_t pos = dudodBitpos(bytesOf(s) + start, bytes, static_cast<int>(bit));
  // For a range of ones alone, a result of bytes * 8 is the first position past it. That stands
  // when the range runs to the end of the string, taken as followed by zeros, but not when the
  // caller set the end. Two 0xff bytes give 16 without an end and -1 with one.
  if (end_given && bit == 0 && pos == static_cast<int64_t>(bytes) * 8) {
    AddReplyLongLong(c, -1);
    return;
  }
  // The search counted from the start byte, so its bits are added back: a hit at 3 with start 2 is
  // bit 19.
  AddReplyLongLong(c, pos == -1 ? -1 : pos + start * 8);
}

namespace {

// dst op= src over n bytes, a word at a time where the compiler can.
template <class Op>
void combineInto(uint8_t* dst, const uint8_t* src, size_t n, Op op) {
  size_t i = 0;
  // For n = 19 this takes two words, and the loop below the last three bytes. `op` must work bit
  // by bit, so that neither the split nor the byte order changes the result.
  for (; i + 8 <= n; i += 8) {
    uint64_t a, b;
    // memcpy lets the words be read at addresses that are not aligned to 8.
    std::memcpy(&a, dst + i, 8);
    std::memcpy(&b, src + i, 8);
    a = op(a, b);
    std::memcpy(dst + i, &a, 8);
  }
  // The bytes are widened for `op`, and the cast drops the upper bits, which a NOT would have set.
  for (; i < n; i++) dst[i] = static_cast<uint8_t>(op(uint64_t(dst[i]), uint64_t(src[i])));
}

// The result of BITOP over the sources, maxlen bytes; a source shorter than
// maxlen counts as zero bytes past its end.
std::string bitopCombine(int op, const std::vector<std::string_view>& src, size_t maxlen) {
  // Starts as zeros, so a first source shorter than maxlen is already padded.
  std::string res(maxlen, '\0');
  auto* out = reinterpret_cast<uint8_t*>(res.data());
  if (maxlen == 0) return res;
  // A missing first source is an empty view without a buffer.
  if (!src[0].empty()) std::memcpy(out, src[0].data(), src[0].size());
  if (op == BITOP_NOT) {
    // Source and destination may be the same buffer, because each step loads both operands before
    // it stores.
    combineInto(out, out, maxlen, [](uint64_t a, uint64_t) { return ~a; });
    return res;
  }
  for (size_t j = 1; j < src.size(); j++) {
    auto* s = reinterpret_cast<const uint8_t*>(src[j].data());
    size_t n = src[j].size();
    if (op == BITOP_AND) {
      combineInto(out, s, n, [](uint64_t a, uint64_t b) { return a & b; });
      // Past its end the source counts as zeros, and AND with zero is zero: after 3 of 5 bytes,
      // the last two are cleared. OR and XOR with zero change nothing, so their branches leave the
      // tail as it is.
      std::memset(out + n, 0, maxlen - n);
    } else if (op == BITOP_OR) {
      combineInto(out, s, n, [](uint64_t a, uint64_t b) { return a | b; });
    } else {
      combineInto(out, s, n, [](uint64_t a, uint64_t b) { return a ^ b; });
    }
  }
  return res;
}

}  // namespace

void execBitOp(Client* c) {
  Argv argv = c->Args();
  std::string_view opname = argv[1];
  int op;
  if (typecmd::EqualFold(opname, "and")) op = BITOP_AND;
  else if (typecmd::EqualFold(opname, "or")) op = BITOP_OR;
  else if (typecmd::EqualFold(opname, "xor")) op = BITOP_XOR;
  else if (typecmd::EqualFold(opname, "not")) op = BITOP_NOT;
  else {
    AddReply(c, util::Shared.SyntaxErr);
    return;
  }
  // The sources begin at argument 3, after the command, the operation and the destination. There
  // must be at least one, since bitopCombine reads the first without checking.
  const size_t numkeys = argv.size() - 3;
  if (op == BITOP_NOT && numkeys != 1) {
    AddReplyError(c, "BITOP NOT must be called with a single source key.");
    return;
  }
  // Views of the sources (integer-encoded ones through their own buffers);
  // they stay valid until the result replaces the destination.
  std::vector<std::string_view> src(numkeys);
  struct IntText {
    char b[kLongStrSize];
  };
  // Sized once and never grown, because the views below may point into its elements.
  std::vector<IntText> bufs(numkeys);
  size_t maxlen = 0;
  for (size_t j = 0; j < numkeys; j++) {
    const DataEntry* o = c->db->lookupKeyReadWithFlags(argv[j + 3], LOOKUP_NONE);
    // A missing source stays an empty view and so counts as all zeros.
    if (!o) continue;
    // A source of the wrong type ends the command while the destination is still untouched.
    if (WrongType(c, o, OBJ_STRING)) return;
    src[j] = StringView(o, bufs[j].b);
    if (src[j].size() > maxlen) maxlen = src[j].size();
  }
  // Asked before the result is allocated, and before the destination changes.
  if (!AdmitGrowth(c, maxlen)) return;
  // Built in a string of its own because the destination may also be one of the sources.
  std::string res = bitopCombine(op, src, maxlen);
  std::string_view dest = argv[2];
  // The destination is stored, or deleted, and counted as a write either way.
  if (maxlen > 0) {
    c->db->setKey(dest, NewStringEntryTaking(std::move(res)));
    KeyChanged(c, NOTIFY_STRING, "set", dest);
  } else if (c->db->dbDelete(dest)) {
    KeyChanged(c, NOTIFY_GENERIC, "del", dest);
  } else {
    CountChanges(c, 1);
  }
  // The reply is the length of the result in bytes, 0 when there was nothing to store.
  AddReplyLongLong(c, static_cast<int64_t>(maxlen));
}

void execBitField(Client* c) { bitfieldGeneric(c, BITFIELD_FLAG_NONE); }
void execBitFieldRO(Client* c) { bitfieldGeneric(c, BITFIELD_FLAG_READONLY); }

}  // namespace velk::engine
