// The HyperLogLog counter: sparse opcodes, dense registers, the estimator,
// merge and the self test.
#include "datastruct/loglog/loglog.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "util/util.h"

namespace velk::loglog {

const util::Error ErrNoSuchEncoding = util::MakeError("no such encoding, please check your object");
const util::Error ErrInvalidFormat = util::MakeError("invalid format");
const util::Error ErrWrongParam = util::MakeError("wrong parameter");
const util::Error ErrMerge = util::MakeError("hllMerge error ");

namespace {

// PE[i] = 2^-i.
const std::array<double, 64> PE = [] {
  std::array<double, 64> t{};
  t[0] = 1;
  for (int i = 1; i < 64; i++) t[i] = 1.0 / static_cast<double>(uint64_t(1) << i);
  return t;
}();

// The top bits of the first byte select the kind: 1vvvvvll is Val, 01 followed by 14 length bits
// is XZero, and 00 followed by 6 length bits is Zero. Lengths are stored less one, values as they
// are.
enum class OpKind { Zero, XZero, Val };

// One sparse opcode.
struct Op {
  OpKind kind;
  int len;        // registers covered
  uint8_t value;  // VAL only
  size_t size;    // bytes
};

// Reads the opcode at p; false when it is cut off by the end of the area.
bool readOp(const std::vector<uint8_t>& a, size_t p, Op* op) {
  // The caller must ensure p < a.size(); what is checked here is the second byte of an XZero.
  uint8_t b = a[p];
  if (b & HLL_SPARSE_VAL_BIT) {
    *op = {OpKind::Val, (b & 3) + 1, static_cast<uint8_t>((b >> 2) & 31), 1};
    return true;
  }
  if (b & HLL_SPARSE_XZERO_BIT) {
    if (p + 1 >= a.size()) return false;
    *op = {OpKind::XZero, (((b & 0x3F) << 8) | a[p + 1]) + 1, 0, 2};
    return true;
  }
  *op = {OpKind::Zero, (b & 0x3F) + 1, 0, 1};
  return true;
}

// The inverse of readOp's Val branch: value 5 over 3 registers gives 0x96. The masks drop whatever
// does not fit, so callers keep value at 31 or less and len within 1 to 4.
uint8_t valByte(uint8_t value, int len) {
  return static_cast<uint8_t>(HLL_SPARSE_VAL_BIT | ((value & 31) << 2) | ((len - 1) & 3));
}

// A zero run of len registers (1 .. 16384) as ZERO or XZERO; returns bytes written.
size_t zeroRun(uint8_t* out, int len) {
  // 64 registers still fit one byte, 0x3F; 65 need two, 0x40 0x40.
  if (len <= HLL_SPARSE_ZERO_MAX_LEN) {
    out[0] = static_cast<uint8_t>(len - 1);
    return 1;
  }
  out[0] = static_cast<uint8_t>(HLL_SPARSE_XZERO_BIT | ((len - 1) >> 8));
  out[1] = static_cast<uint8_t>((len - 1) & 0xFF);
  return 2;
}

// Walks the opcodes; fn(op, firstRegister) returns false to stop. Returns the
// register index after the last opcode walked and whether the walk reached
// the end of the area without a cut-off opcode.
template <class Fn>
std::pair<int64_t, bool> walkSparse(const std::vector<uint8_t>& a, Fn fn) {
  int64_t idx = 0;
  Op op;
  for (size_t p = 0; p < a.size(); p += op.size) {
    if (!readOp(a, p, &op)) return {idx, false};
    // A stop requested by fn also reports false, and the index is then the first register of the
    // opcode fn refused. The walk itself sets no upper limit on idx, so callers compare it with
    // HLL_REGISTERS.
    if (!fn(op, idx)) return {idx, false};
    idx += op.len;
  }
  return {idx, true};
}

uint64_t toCount(double est) {
  constexpr double kMax = 9.2e18;  // stays clear of the stale bit
  // Written as a negated comparison so that NaN also gives 0.
  if (!(est > 0)) return 0;
  // Converting a double too large for uint64_t is undefined, and the formula can get there: with
  // all registers at 63 the raw estimate is about 1.1e23.
  if (est >= kMax) return static_cast<uint64_t>(kMax);
  return static_cast<uint64_t>(est);
}

uint64_t estimateFromHisto(const uint32_t histo[64]) {
  double E = 0;
  // Going down from 63 adds the smallest terms first, which loses fewer of their bits to rounding.
  for (int v = 63; v >= 1; v--) E += histo[v] * PE[v];
  double ez = histo[0];
  E += ez;
  if (E <= 0) return 0;
  constexpr double m = HLL_REGISTERS;
  double est = 0.7212525005219688 * m * m / E;
  // While some registers are still zero and the raw estimate is below 40960, the count comes from
  // the share of zero registers instead. An empty counter gives m * ln(1) = 0; one set register
  // gives 16384 * ln(16384 / 16383), which truncates to 1. Otherwise estimates below 72000 are
  // corrected by a fitted percentage.
  if (est < 2.5 * m && ez != 0) {
    est = m * std::log(m / ez);
  } else if (est < 72000) {
    double bias = 5.9119e-18 * std::pow(est, 4) - 1.4253e-12 * std::pow(est, 3) +
                  1.294e-7 * std::pow(est, 2) - 0.0052921 * est + 83.3216;
    est -= est * bias / 100;
  }
  return toCount(est);
}

}  // namespace

// Hashing.

static_assert(std::endian::native == std::endian::little, "blocks are read as host words");

// The result decides which register an element lands in, so the constants and the seed are
// effectively part of the stored format: changing them would make old counters count known
// elements again.
uint64_t murmurHash64A(std::string_view key, uint64_t seed) {
  constexpr uint64_t m = 0xc6a4a7935bd1e995ULL;
  // Read as unsigned bytes, because a sign-extended tail byte of 0x80 or more would flip all the
  // higher bits of h.
  const auto* data = reinterpret_cast<const unsigned char*>(key.data());
  const size_t len = key.size();
  uint64_t h = seed ^ (len * m);
  const size_t blocks = len / 8;
  for (size_t i = 0; i < blocks; i++) {
    uint64_t k;
    std::memcpy(&k, data + i * 8, 8);  // little-endian host
    k *= m;
    k ^= k >> BIG_R;
    k *= m;
    h ^= k;
    h *= m;
  }
  const unsigned char* tail = data + blocks * 8;
  const size_t rest = len & 7;
  if (rest) {
    for (size_t j = 0; j < rest; j++) h ^= static_cast<uint64_t>(tail[j]) << (8 * j);
    h *= m;
  }
  h ^= h >> BIG_R;
  h *= m;
  h ^= h >> BIG_R;
  return h;
}

std::pair<int, uint8_t> hllPatLen(std::string_view element) {
  uint64_t h = murmurHash64A(element, SEED);
  int index = static_cast<int>(h & HLL_P_MASK);
  // The low 14 bits choose the register and the other 50 supply the zero run. Forcing bit 63 on
  // ends the run, so the count stays within 1 to 50 and fits six bits. A hash of 98309 gives index
  // 5 and bits 6 (binary 110), hence count 2.
  uint64_t bits = (h | (uint64_t(1) << 63)) >> HLL_P;
  return {index, static_cast<uint8_t>(std::countr_zero(bits) + 1)};
}

// Construction and the byte form.

HyperLogLog NewHyperLogLog() {
  HyperLogLog h;
  // One XZero opcode covering all 16384 registers. The zeroed card reads as a valid cache of 0,
  // which is the right count for an empty counter.
  h.registers = {0x7F, 0xFF};
  return h;
}

// Bytes without the "HYLL" mark give an empty counter, not an error. With it, the encoding and
// registers are taken unchecked and missing cache bytes stay 0, so a caller that needs a whole
// counter asks ValidLayout first.
HyperLogLog NewHyperLogLogByBytes(std::string_view bytes) {
  if (bytes.size() < 4 || bytes.substr(0, 4) != "HYLL") return NewHyperLogLog();
  HyperLogLog h;
  h.encoding = bytes.size() > 4 ? static_cast<uint8_t>(bytes[4]) : HLL_SPARSE;
  for (size_t i = 8; i < 16 && i < bytes.size(); i++) h.card[i - 8] = static_cast<uint8_t>(bytes[i]);
  if (bytes.size() > HLL_HDR_SIZE) h.registers.assign(bytes.begin() + HLL_HDR_SIZE, bytes.end());
  return h;
}

bool ValidLayout(std::string_view bytes) {
  if (bytes.size() < HLL_HDR_SIZE || bytes.substr(0, 4) != "HYLL") return false;
  uint8_t enc = static_cast<uint8_t>(bytes[4]);
  size_t area = bytes.size() - HLL_HDR_SIZE;
  if (enc == HLL_DENSE) return area == HLL_DENSE_SIZE;
  if (enc != HLL_SPARSE) return false;
  // Repeats readOp's decoding directly on the view, without copying the area into a vector; a
  // change to the opcodes has to be made in both places.
  const auto* a = reinterpret_cast<const uint8_t*>(bytes.data()) + HLL_HDR_SIZE;
  int64_t idx = 0;
  for (size_t p = 0; p < area;) {
    uint8_t b = a[p];
    if (b & HLL_SPARSE_VAL_BIT) {
      idx += (b & 3) + 1;
      p += 1;
    } else if (b & HLL_SPARSE_XZERO_BIT) {
      if (p + 1 >= area) return false;
      idx += (((b & 0x3F) << 8) | a[p + 1]) + 1;
      p += 2;
    } else {
      idx += (b & 0x3F) + 1;
      p += 1;
    }
    if (idx > HLL_REGISTERS) return false;
  }
  // Equality also rejects opcodes that stop short of the last register.
  return idx == HLL_REGISTERS;
}

std::string HyperLogLog::GetBytes() const {
  std::string out;
  out.reserve(HLL_HDR_SIZE + registers.size());
  out.append("HYLL");
  out.push_back(encoding != 0 ? 1 : 0);
  // Fills offsets 5 to 7, so that the cache starts at 8 and the registers at 16, where
  // NewHyperLogLogByBytes looks for them.
  out.append(3, '\0');
  out.append(reinterpret_cast<const char*>(card), 8);
  out.append(reinterpret_cast<const char*>(registers.data()), registers.size());
  return out;
}

// Going through the byte form leaves the copy's isUpdate false, whatever the source had.
HyperLogLog Copy(const HyperLogLog& h) { return NewHyperLogLogByBytes(h.GetBytes()); }

std::string_view HyperLogLog::GetEncode() const { return encoding == HLL_DENSE ? "HLL_DENSE" : "HLL_SPARSE"; }

void HyperLogLog::Clear() {
  *this = NewHyperLogLog();
}

uint64_t HyperLogLog::cacheGet() const {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | card[i];
  return v & ~(uint64_t(1) << 63);
}

std::string HyperLogLog::SparseDecode() const {
  std::string out;
  char buf[32];
  // Both zero kinds print alike. A fresh counter gives "z:16384"; after register 5 is set to 2 it
  // gives "z:5 v:2,1 z:16378". The text ends early at a cut-off opcode.
  walkSparse(registers, [&](const Op& op, int64_t) {
    if (op.kind == OpKind::Val)
      std::snprintf(buf, sizeof buf, "v:%d,%d ", op.value, op.len);
    else
      std::snprintf(buf, sizeof buf, "z:%d ", op.len);
    out += buf;
    return true;
  });
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Dense registers. Reads outside the area give 0 and writes there are
// dropped, so a malformed area is never overrun.

uint8_t HyperLogLog::DenseGet(int index) const {
  if (index < 0) return 0;
  size_t bit = static_cast<size_t>(index) * HLL_DENSE_BITS;
  size_t b = bit / 8, s = bit % 8;
  if (b >= registers.size()) return 0;
  unsigned v = registers[b] >> s;
  // The offset s is 0, 2, 4 or 6, and from 4 on the register continues in the next byte. Register
  // 1 starts at bit 6: two bits come from the top of byte 0 and four from the bottom of byte 1.
  if (s > 2 && b + 1 < registers.size()) v |= static_cast<unsigned>(registers[b + 1]) << (8 - s);
  return static_cast<uint8_t>(v & HLL_DENSE_MASK);
}

void HyperLogLog::denseSet(int index, uint8_t value) {
  if (index < 0) return;
  size_t bit = static_cast<size_t>(index) * HLL_DENSE_BITS;
  size_t b = bit / 8, s = bit % 8;
  // Drops the whole write when the second byte is missing, so no register is left half written.
  if (b >= registers.size() || (s > 2 && b + 1 >= registers.size())) return;
  unsigned v = value & HLL_DENSE_MASK;
  // Clears the register's bits, then sets the new ones, leaving its neighbours alone. Storing 50
  // in register 1 puts binary 10 in the top of byte 0 and 12 in the low four bits of byte 1.
  registers[b] = static_cast<uint8_t>((registers[b] & ~(HLL_DENSE_MASK << s)) | (v << s));
  if (s > 2) {
    registers[b + 1] = static_cast<uint8_t>((registers[b + 1] & ~(HLL_DENSE_MASK >> (8 - s))) | (v >> (8 - s)));
  }
  invalidCache();
  setUpdateFlag();
}

void HyperLogLog::denseAdd(int index, uint8_t count) {
  // An equal or smaller count changes nothing, so the cached estimate stays valid and the update
  // flag is not raised.
  if (count > DenseGet(index)) denseSet(index, count);
}

// Sparse registers.

util::Error HyperLogLog::Sparse2dense() {
  if (encoding != HLL_SPARSE) return {};
  // The dense registers exist before the sparse ones are let go.
  std::vector<uint8_t> dense(HLL_DENSE_SIZE, 0);
  // The opcodes must be moved out first, since denseSet writes into registers while the walk below
  // is still reading them.
  std::vector<uint8_t> old = std::move(registers);
  registers = std::move(dense);
  encoding = HLL_DENSE;
  bool overrun = false;
  auto [end, whole] = walkSparse(old, [&](const Op& op, int64_t first) {
    if (first + op.len > HLL_REGISTERS) {
      overrun = true;
      return false;
    }
    // Zero runs need no write because the dense area starts out zeroed.
    if (op.kind == OpKind::Val)
      for (int k = 0; k < op.len; k++) denseSet(static_cast<int>(first + k), op.value);
    return true;
  });
  if (overrun || !whole || end != HLL_REGISTERS) return ErrWrongParam;
  return {};
}

// Joins adjacent VAL opcodes of one value, looking at no more than 5
// opcodes from `from` on.
void HyperLogLog::sparseJoin(size_t from) {
  size_t p = from;
  for (int scan = 0; scan < 5 && p < registers.size(); scan++) {
    uint8_t b = registers[p];
    if (!(b & HLL_SPARSE_VAL_BIT)) {
      // An XZero has to be skipped whole, as its second byte could look like a Val opcode.
      p += (b & HLL_SPARSE_XZERO_BIT) ? 2 : 1;
      continue;
    }
    if (p + 1 < registers.size() && (registers[p + 1] & HLL_SPARSE_VAL_BIT)) {
      uint8_t n = registers[p + 1];
      int v1 = (b >> 2) & 31, v2 = (n >> 2) & 31;
      int len = (b & 3) + 1 + (n & 3) + 1;
      if (v1 == v2 && len <= HLL_SPARSE_VAL_MAX_LEN) {
        registers[p] = valByte(static_cast<uint8_t>(v1), len);
        registers.erase(registers.begin() + static_cast<std::ptrdiff_t>(p) + 1);
        invalidCache();
        setUpdateFlag();
        // Stays on the joined opcode so that it can also absorb the next one: 0x88 0x88 (value 2,
        // one register each) becomes 0x89, which is then compared with its new neighbour.
        continue;
      }
    }
    p++;
  }
}

util::Error HyperLogLog::sparseSet(int index, uint8_t count) {
  // Used when the sparse form cannot take the change. In both cases count exceeds the value the
  // register holds, so denseAdd really raises it.
  auto promote = [&]() -> util::Error {
    if (util::Error err = Sparse2dense(); !err.ok()) return err;
    denseAdd(index, count);
    return {};
  };
  // A Val opcode has five bits for the value, so 32 and above can be held by the dense form alone.
  if (count >= HLL_SPARSE_VAL_MAX_VALUE) return promote();

  // Find the opcode whose run covers the index.
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t p = 0, prev = kNone;
  int64_t first = 0;
  Op op{};
  for (;;) {
    // Running out of opcodes before reaching the index means the area does not cover all
    // registers; an empty area ends here at once.
    if (p >= registers.size() || !readOp(registers, p, &op) || op.len == 0) return ErrInvalidFormat;
    if (first + op.len - 1 >= index) break;
    first += op.len;
    prev = p;
    p += op.size;
  }
  // Joining starts one opcode earlier because the new Val may match the one before it. The offset
  // stays valid, as the edits below happen at p or later.
  const size_t joinFrom = prev == kNone ? 0 : prev;
  if (op.kind == OpKind::Val && op.value >= count) return {};
  // A Zero or Val of one register is a single byte and can be overwritten in place. An XZero takes
  // two bytes, so it goes through the split even when it covers one register.
  if (op.len == 1 && op.kind != OpKind::XZero) {
    registers[p] = valByte(count, 1);
    invalidCache();
    setUpdateFlag();
    sparseJoin(joinFrom);
    return {};
  }

  // Split the run around the index: at most 5 bytes.
  uint8_t seq[5];
  size_t n = 0;
  const int64_t last = first + op.len - 1;
  const int before = static_cast<int>(index - first), after = static_cast<int>(last - index);
  if (op.kind == OpKind::Val) {
    if (before > 0) seq[n++] = valByte(op.value, before);
    seq[n++] = valByte(count, 1);
    if (after > 0) seq[n++] = valByte(op.value, after);
  } else {
    // Setting register 5 to 2 in a fresh counter replaces 7F FF with 04 88 7F F9: 5 zeros, the
    // value, 16378 zeros. The longest result is XZero, Val, XZero, which fills all 5 bytes of seq.
    if (before > 0) n += zeroRun(seq + n, before);
    seq[n++] = valByte(count, 1);
    if (after > 0) n += zeroRun(seq + n, after);
  }
  // Tested before any edit, so that the conversion walks intact opcodes.
  if (registers.size() + n - op.size > HLL_SPARSE_MAX_BYTES) return promote();
  // Room first: the run is never erased without its replacement.
  registers.reserve(registers.size() + n - op.size);
  // Taken after reserve, which may move the buffer and invalidate iterators.
  auto at = registers.begin() + static_cast<std::ptrdiff_t>(p);
  at = registers.erase(at, at + static_cast<std::ptrdiff_t>(op.size));
  registers.insert(at, seq, seq + n);
  invalidCache();
  setUpdateFlag();
  sparseJoin(joinFrom);
  return {};
}

std::pair<bool, util::Error> HyperLogLog::AddElement(std::string_view element) {
  // Reset here so that the returned flag speaks for this element alone.
  isUpdate = false;
  auto [index, count] = hllPatLen(element);
  util::Error err;
  if (encoding == HLL_SPARSE) {
    err = sparseSet(index, count);
  } else if (encoding == HLL_DENSE) {
    // denseSet silently drops writes outside the area, so a wrong size has to be reported here.
    if (registers.size() != HLL_DENSE_SIZE) return {false, ErrInvalidFormat};
    denseAdd(index, count);
  } else {
    return {false, ErrNoSuchEncoding};
  }
  return {isUpdate, std::move(err)};
}

// Counting.

void HyperLogLog::registerHisto(uint32_t histo[64]) const {
  std::memset(histo, 0, 64 * sizeof(uint32_t));
  if (encoding == HLL_SPARSE) {
    walkSparse(registers, [&](const Op& op, int64_t) {
      histo[op.kind == OpKind::Val ? op.value : 0] += static_cast<uint32_t>(op.len);
      return true;
    });
    return;
  }
  // An area of another size is read through DenseGet, which gives 0 past its end; the unrolled
  // loop below relies on exactly 12288 bytes.
  if (registers.size() != HLL_DENSE_SIZE) {
    for (int i = 0; i < HLL_REGISTERS; i++) histo[DenseGet(i)]++;
    return;
  }
  // 16 registers per 12 bytes.
  const uint8_t* r = registers.data();
  for (int step = 0; step < HLL_REGISTERS / 16; step++, r += 12) {
    for (int half = 0; half < 2; half++) {
      // Six bytes, lowest first, form a 48-bit word holding eight registers in the same bit order
      // DenseGet uses.
      const uint8_t* q = r + half * 6;
      uint64_t w = 0;
      for (int k = 5; k >= 0; k--) w = (w << 8) | q[k];
      for (int k = 0; k < 8; k++) histo[(w >> (6 * k)) & 63]++;
    }
  }
}

uint64_t HyperLogLog::HllCount() {
  if (isCacheValid()) return cacheGet();
  if (encoding != HLL_SPARSE && encoding != HLL_DENSE) return 0;
  uint32_t histo[64];
  registerHisto(histo);
  uint64_t est = estimateFromHisto(histo);
  // Overwrites all eight bytes, stale mark included; toCount keeps the estimate below that bit, so
  // it can never be mistaken for the mark.
  for (int i = 0; i < 8; i++) card[i] = static_cast<uint8_t>(est >> (8 * i));
  validCache();
  return est;
}

uint64_t EstimateRegisters(const RegisterArray& regs) {
  uint32_t histo[64] = {};
  // The mask keeps the index inside the 64 slots whatever the array holds.
  for (uint8_t v : regs) histo[v & 63]++;
  return estimateFromHisto(histo);
}

// Merging.

util::Error HyperLogLog::merge2MaxArr(RegisterArray& max) const {
  if (encoding == HLL_DENSE) {
    for (int i = 0; i < HLL_REGISTERS; i++) max[i] = std::max(max[i], DenseGet(i));
    return {};
  }
  if (encoding != HLL_SPARSE) return ErrNoSuchEncoding;
  bool overrun = false;
  auto [end, whole] = walkSparse(registers, [&](const Op& op, int64_t first) {
    // A zero run cannot raise anything, so it skips the bounds test; if it runs too far, the next
    // Val or the final check on end catches it.
    if (op.kind != OpKind::Val) return true;
    if (first + op.len > HLL_REGISTERS) {
      overrun = true;
      return false;
    }
    for (int k = 0; k < op.len; k++) max[first + k] = std::max(max[first + k], op.value);
    return true;
  });
  if (overrun || !whole || end != HLL_REGISTERS) return ErrMerge;
  return {};
}

util::Error HyperLogLog::HllMerge(const std::vector<const HyperLogLog*>& sources) {
  // Sources are gathered here first, so a malformed one returns its error before this counter is
  // touched. Its own registers need not be included, since both setters below keep the larger
  // value.
  RegisterArray max{};
  for (const HyperLogLog* s : sources)
    if (util::Error err = s->merge2MaxArr(max); !err.ok()) return err;
  for (int i = 0; i < HLL_REGISTERS; i++) {
    if (max[i] == 0) continue;
    // The encoding is tested for each register because sparseSet may turn the counter dense
    // partway through; the rest then go to denseAdd.
    if (encoding == HLL_SPARSE) {
      if (util::Error err = sparseSet(i, max[i]); !err.ok()) return err;
    } else if (encoding == HLL_DENSE) {
      denseAdd(i, max[i]);
    } else {
      return ErrNoSuchEncoding;
    }
  }
  return {};
}

// Self test.

namespace {

util::Error registerTest() {
  HyperLogLog h = NewHyperLogLog();
  // The encoding still says sparse, but denseSet and DenseGet look at the registers alone, so a
  // large enough buffer is all this test needs.
  h.registers.assign(HLL_REGISTER_MAX, 0);
  std::vector<uint8_t> ref(HLL_REGISTERS);
  for (int cycle = 0; cycle < HLL_TEST_CYCLES; cycle++) {
    // Ten six-bit values per draw from the shared generator.
    uint64_t bits = 0;
    for (int i = 0; i < HLL_REGISTERS; i++) {
      if (i % 10 == 0) bits = util::RandUint64();
      ref[i] = static_cast<uint8_t>(bits & HLL_DENSE_MASK);
      bits >>= 6;
      h.denseSet(i, ref[i]);
    }
    // Reading back starts after every register is written, so a write that damaged a neighbour
    // shows up too.
    for (int i = 0; i < HLL_REGISTERS; i++) {
      uint8_t got = h.DenseGet(i);
      if (got != ref[i]) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "TESTFAILED Register %d should be %d but is %d", i, ref[i], got);
        return util::MakeError(buf);
      }
    }
  }
  return {};
}

util::Error approximationTest() {
  HyperLogLog dense = NewHyperLogLog();
  if (util::Error err = dense.Sparse2dense(); !err.ok()) return err;
  HyperLogLog sparse = NewHyperLogLog();
  uint64_t base = (util::RandUint64() >> 1) | ((util::RandUint64() >> 1) << 32);
  uint64_t checkpoint = 1;
  char buf[128];
  char num[24];
  for (uint64_t j = 1; j <= 10000000; j++) {
    // XOR with a fixed base gives a different number for each j, so exactly j distinct elements
    // have been added at any point.
    auto r = std::to_chars(num, num + sizeof num, base ^ j);
    std::string_view ele(num, static_cast<size_t>(r.ptr - num));
    dense.AddElement(ele);
    sparse.AddElement(ele);
    if (j != checkpoint) continue;
    if (j < 250 && sparse.encoding != HLL_SPARSE) return util::MakeError("TESTFAILED sparse encoding not used");
    uint64_t count = dense.HllCount();
    // Both counters saw the same elements, and the estimate depends on the register values alone,
    // so the two encodings must agree exactly.
    if (count != sparse.HllCount()) return util::MakeError("TESTFAILED dense/sparse disagree");
    std::printf("cnt= %llu\n", static_cast<unsigned long long>(count));
    std::fflush(stdout);
    // The allowed error grows with the count: 1 at the first checkpoint, 5 at 100 and 49 at 1000.
    uint64_t maxerr = j == 10 ? 1 : static_cast<uint64_t>(std::ceil(static_cast<double>(checkpoint) * 0.04875));
    // Subtracts the smaller from the larger, as an unsigned difference would wrap.
    uint64_t abserr = count > checkpoint ? count - checkpoint : checkpoint - count;
    if (abserr > maxerr) {
      std::snprintf(buf, sizeof buf, "TESTFAILED Too big error. card:%llu error:%llu",
                    static_cast<unsigned long long>(count), static_cast<unsigned long long>(abserr));
      return util::MakeError(buf);
    }
    checkpoint *= 10;
  }
  return {};
}

}  // namespace

util::Error Selftest() {
  // Register access is tested first because the approximation test builds on it. That second test
  // adds ten million elements to two counters and prints its progress to stdout.
  if (util::Error err = registerTest(); !err.ok()) return err;
  return approximationTest();
}

}  // namespace velk::loglog
