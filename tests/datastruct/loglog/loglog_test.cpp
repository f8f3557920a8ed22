/*
 * Checks a counter that estimates how many distinct elements it has seen from 16384 small
 * registers. An element is hashed to a register and a value, and the register keeps the highest
 * value. Registers live in a sparse area of run-length opcodes or a dense area of six bits each,
 * and a counter moves from the first to the second as it fills. The byte form puts a 16-byte
 * header with a cached count before that area. The tests compare both forms, merge counters,
 * damage their bytes and limit the memory an add may use.
 */
#include "datastruct/loglog/loglog.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support/failed_alloc.h"

namespace velk::loglog {
namespace {

// Builds the string from numbers because a literal would end at the first zero byte and these
// forms are full of them.
std::string bytesOf(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

// A form with the given encoding byte and register area.
std::string form(uint8_t enc, const std::string& area) {
  // The header is four letters, the encoding byte, three unused bytes and eight bytes for the
  // cached count. With zeros there, the cache reads as valid and holding 0.
  return "HYLL" + bytesOf({enc, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) + area;
}

// Sets registers directly, because AddElement picks them by hash. The check uses EXPECT since the
// ASSERT macros return without a value and cannot stand in a function that returns one.
HyperLogLog denseWith(std::initializer_list<std::pair<int, uint8_t>> regs) {
  HyperLogLog d = NewHyperLogLog();
  EXPECT_TRUE(d.Sparse2dense().ok());
  for (auto [i, v] : regs) d.denseSet(i, v);
  return d;
}

// Merging into a new counter is the way to get a sparse counter with chosen registers. It stays
// sparse as long as the values fit that form, as 31 does and 32 does not.
HyperLogLog sparseMergedFrom(const HyperLogLog& src) {
  HyperLogLog h = NewHyperLogLog();
  EXPECT_TRUE(h.HllMerge({&src}).ok());
  return h;
}

TEST(LogLog, NewCounterBytes) {
  HyperLogLog h = NewHyperLogLog();
  // The area 7F FF is one two-byte opcode for a run of zeros: the low 14 bits are 0x3FFF = 16383,
  // and the run is one longer, 16384. With the header this makes 18 bytes.
  EXPECT_EQ(h.GetBytes(), "HYLL" + bytesOf({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x7F, 0xFF}));
  EXPECT_EQ(h.GetBytes().size(), 18u);
  EXPECT_EQ(h.SparseDecode(), "z:16384");
  EXPECT_EQ(h.GetEncode(), "HLL_SPARSE");
  EXPECT_EQ(h.HllCount(), 0u);
  EXPECT_TRUE(ValidLayout(h.GetBytes()));
}

TEST(LogLog, HashVectors) {
  struct Case {
    std::string in;
    uint64_t hash;
    int index;
    int count;
  };
  // The index is the low 14 bits of the hash, and the count is the position of the first set bit
  // above them, starting at 1. For "hello" the hash ends in 0x8807: the low bits give 0x0807 =
  // 2055, bit 14 is clear and bit 15 is set, so the count is 2.
  const Case cases[] = {
      {"", 0x742d0865aa627b0bULL, 15115, 1},
      {"a", 0x6ee2d45a1217e2fdULL, 8957, 1},
      {"hello", 0x9c6a0b91ce5d8807ULL, 2055, 2},
      {"abcdefgh", 0x2050c16e4fcc5436ULL, 5174, 1},
      {"hello world, 123", 0xbe7f95fab0adf16fULL, 12655, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(murmurHash64A(c.in, SEED), c.hash) << c.in;
    auto [index, count] = hllPatLen(c.in);
    EXPECT_EQ(index, c.index) << c.in;
    EXPECT_EQ(count, c.count) << c.in;
  }
}

TEST(LogLog, DenseRegisterPlacement) {
  // Register 16383 starts at bit 16383 * 6 = 98298, which is bit 2 of byte 12287. Its 63 therefore
  // fills the upper six bits, 0xFC.
  HyperLogLog d = denseWith({{16383, 63}});
  ASSERT_EQ(d.registers.size(), HLL_DENSE_SIZE);
  EXPECT_EQ(d.registers[12287], 0xFC);  // top six bits of the last byte
  d.denseSet(16383, 0);
  // 10923 * 6 = 65538 is bit 2 of byte 8192, so the value appears shifted left by two and the byte
  // before it stays zero.
  d.denseSet(10923, 0x2D);
  EXPECT_EQ(d.registers[8192], 0x2D << 2);
  EXPECT_EQ(d.registers[8191], 0);
  EXPECT_EQ(d.DenseGet(10923), 0x2D);
  // Register 1 crosses bytes 0 and 1.
  d.denseSet(1, 63);
  // Register 1 covers bits 6 to 11: its two low bits are at the top of byte 0 and the other four
  // at the bottom of byte 1. Registers 0 and 2 share those bytes and must keep their zeros.
  EXPECT_EQ(d.registers[0], 0xC0);
  EXPECT_EQ(d.registers[1], 0x0F);
  EXPECT_EQ(d.DenseGet(0), 0);
  EXPECT_EQ(d.DenseGet(2), 0);
}

TEST(LogLog, SparseSplicesAndJoins) {
  struct Case {
    std::initializer_list<std::pair<int, uint8_t>> regs;
    std::string decode;
  };
  // z:n is a run of n zero registers and v:x,n a run of n registers at x. A value run holds at
  // most four, so ten registers at 5 become 4, 4 and 2. The runs in a line add up to 16384, as in
  // 100 + 1 + 16282 + 1.
  const Case cases[] = {
      {{{2, 3}}, "z:2 v:3,1 z:16381"},
      {{{0, 5}, {1, 5}, {2, 5}, {3, 5}, {4, 5}, {5, 5}, {6, 5}, {7, 5}, {8, 5}, {9, 5}},
       "v:5,4 v:5,4 v:5,2 z:16374"},
      {{{0, 1}, {1, 2}, {2, 1}}, "v:1,1 v:2,1 v:1,1 z:16381"},
      {{{100, 7}, {16383, 9}}, "z:100 v:7,1 z:16282 v:9,1"},
      {{{7, 31}}, "z:7 v:31,1 z:16376"},
  };
  for (const auto& c : cases) {
    HyperLogLog h = sparseMergedFrom(denseWith(c.regs));
    const std::string& want = c.decode;
    EXPECT_EQ(h.SparseDecode(), want);
    EXPECT_EQ(h.encoding, HLL_SPARSE);
    EXPECT_TRUE(ValidLayout(h.GetBytes())) << want;
    for (auto [i, v] : c.regs) {
      // The registers are read from a converted copy, so h itself remains sparse for the next
      // register.
      HyperLogLog d = Copy(h);
      ASSERT_TRUE(d.Sparse2dense().ok());
      EXPECT_EQ(d.DenseGet(i), v) << want << " register " << i;
    }
  }
}

TEST(LogLog, SplitOfAValueRunKeepsItsNeighbours) {
  // Registers 0..3 at 4 make one run; raising register 1 splits it.
  HyperLogLog h = sparseMergedFrom(denseWith({{0, 4}, {1, 4}, {2, 4}, {3, 4}}));
  EXPECT_EQ(h.SparseDecode(), "v:4,4 z:16380");
  HyperLogLog raise = denseWith({{1, 6}});
  ASSERT_TRUE(h.HllMerge({&raise}).ok());
  // The run of four is cut into 1, 1 and 2, so registers 0, 2 and 3 keep their 4 and the zeros
  // after them do not shift.
  EXPECT_EQ(h.SparseDecode(), "v:4,1 v:6,1 v:4,2 z:16380");
}

TEST(LogLog, ValueOf32TurnsDense) {
  HyperLogLog h = sparseMergedFrom(denseWith({{7, 31}}));
  EXPECT_EQ(h.encoding, HLL_SPARSE);
  HyperLogLog big = denseWith({{9, 32}});
  // One value that the sparse form cannot hold converts the whole counter, and register 7 must
  // bring its 31 along.
  ASSERT_TRUE(h.HllMerge({&big}).ok());
  EXPECT_EQ(h.encoding, HLL_DENSE);
  EXPECT_EQ(h.DenseGet(7), 31);
  EXPECT_EQ(h.DenseGet(9), 32);
  EXPECT_EQ(h.GetEncode(), "HLL_DENSE");
}

TEST(LogLog, SparseAreaNeverPassesItsLimit) {
  HyperLogLog h = NewHyperLogLog();
  int added = 0;
  // Runs until an add converts the counter. The size is checked before the add as well, so growth
  // up to the limit is seen in each round.
  while (h.encoding == HLL_SPARSE) {
    size_t before = h.registers.size();
    ASSERT_LE(before, HLL_SPARSE_MAX_BYTES);
    h.AddElement("e" + std::to_string(added++));
    if (h.encoding == HLL_SPARSE) {
      ASSERT_LE(h.registers.size(), before + 4);  // at most 5 bytes replace one opcode
      ASSERT_TRUE(ValidLayout(h.GetBytes()));
    }
  }
  EXPECT_GT(added, 100);
  EXPECT_EQ(h.registers.size(), HLL_DENSE_SIZE);
}

TEST(LogLog, AddTwiceChangesNothing) {
  for (bool dense : {false, true}) {
    HyperLogLog h = NewHyperLogLog();
    if (dense) {
      ASSERT_TRUE(h.Sparse2dense().ok());
    }
    auto [first, err1] = h.AddElement("x");
    auto [second, err2] = h.AddElement("x");
    EXPECT_TRUE(first);
    // The same element gives the same register and value, so the second add raises nothing and
    // reports no change, in both forms.
    EXPECT_FALSE(second);
    EXPECT_TRUE(err1.ok());
    EXPECT_TRUE(err2.ok());
  }
}

TEST(LogLog, SparseAndDenseAgree) {
  HyperLogLog s = NewHyperLogLog();
  HyperLogLog d = NewHyperLogLog();
  ASSERT_TRUE(d.Sparse2dense().ok());
  for (int n = 0; n < 3000; n++) {
    std::string e = "m" + std::to_string(n * 7919);
    // Both counters get the same elements, and each add must report the same answer on whether a
    // register rose. The costlier counts are compared every 97 elements.
    EXPECT_EQ(s.AddElement(e).first, d.AddElement(e).first) << n;
    if (n % 97 == 0) {
      ASSERT_EQ(s.HllCount(), d.HllCount()) << n;
    }
  }
  HyperLogLog conv = Copy(s);
  ASSERT_TRUE(conv.Sparse2dense().ok());
  for (int i = 0; i < HLL_REGISTERS; i++) ASSERT_EQ(conv.DenseGet(i), d.DenseGet(i)) << i;
}

TEST(LogLog, EstimatesAreClose) {
  struct Case {
    int n;
    double tolerance;
  };
  for (auto [n, tol] : {Case{100, 0.02}, Case{20000, 0.03}, Case{200000, 0.03}}) {
    HyperLogLog h = NewHyperLogLog();
    for (int i = 0; i < n; i++) h.AddElement("item:" + std::to_string(i));
    double got = static_cast<double>(h.HllCount());
    // The tolerance is a share of n: 2 for 100 elements, 600 for 20000 and 6000 for 200000.
    EXPECT_NEAR(got, n, n * tol) << n;
  }
}

TEST(LogLog, CacheAndStaleBit) {
  HyperLogLog h = NewHyperLogLog();
  for (int i = 0; i < 50; i++) h.AddElement(std::to_string(i));
  EXPECT_FALSE(h.isCacheValid());
  // Byte 15 is the last of the cached count, and its top bit marks the cache as stale. HllCount
  // clears it by storing a fresh result.
  EXPECT_EQ(static_cast<uint8_t>(h.GetBytes()[15]) & 0x80, 0x80);
  uint64_t n = h.HllCount();
  EXPECT_TRUE(h.isCacheValid());
  std::string b = h.GetBytes();
  uint64_t stored = 0;
  // The count is little-endian, so reading from byte 15 down to 8 puts the highest byte first.
  for (int i = 15; i >= 8; i--) stored = (stored << 8) | static_cast<uint8_t>(b[i]);
  EXPECT_EQ(stored, n);
  // A valid cache answers without summing: a cache holding 12345 is believed.
  h.card[0] = 0x39;
  h.card[1] = 0x30;
  for (int i = 2; i < 8; i++) h.card[i] = 0;
  EXPECT_EQ(h.HllCount(), 12345u);
  h.AddElement("new one");
  EXPECT_NE(h.HllCount(), 12345u);
}

TEST(LogLog, MergeRaisesOnly) {
  HyperLogLog a = denseWith({{1, 10}, {2, 3}});
  HyperLogLog b = denseWith({{1, 2}, {2, 8}, {3, 1}});
  HyperLogLog dst = denseWith({{1, 20}});
  // The result for a register is the maximum over the sources and the target itself: 20 stays
  // above 10 and 2, while register 2 rises from 0 to 8.
  ASSERT_TRUE(dst.HllMerge({&a, &b}).ok());
  EXPECT_EQ(dst.DenseGet(1), 20);
  EXPECT_EQ(dst.DenseGet(2), 8);
  EXPECT_EQ(dst.DenseGet(3), 1);
  // merge2MaxArr raises entries of the caller's array, so the array must start at zero and can
  // then gather several counters in turn.
  RegisterArray max{};
  ASSERT_TRUE(a.merge2MaxArr(max).ok());
  ASSERT_TRUE(b.merge2MaxArr(max).ok());
  EXPECT_EQ(max[1], 10);
  EXPECT_EQ(max[2], 8);
}

TEST(LogLog, UnionEstimateMatchesMergedCounter) {
  HyperLogLog a = NewHyperLogLog(), b = NewHyperLogLog();
  for (int i = 0; i < 3000; i++) a.AddElement("k" + std::to_string(i));
  for (int i = 1500; i < 5000; i++) b.AddElement("k" + std::to_string(i));
  RegisterArray max{};
  ASSERT_TRUE(a.merge2MaxArr(max).ok());
  ASSERT_TRUE(b.merge2MaxArr(max).ok());
  HyperLogLog m = NewHyperLogLog();
  ASSERT_TRUE(m.HllMerge({&a, &b}).ok());
  EXPECT_EQ(EstimateRegisters(max), m.HllCount());
  // The ranges 0 to 2999 and 1500 to 4999 overlap, so the union has 5000 elements, and 150 allows
  // an error of 3 percent.
  EXPECT_NEAR(static_cast<double>(m.HllCount()), 5000, 150);
}

TEST(LogLog, ClearAndCopy) {
  HyperLogLog h = NewHyperLogLog();
  for (int i = 0; i < 1000; i++) h.AddElement(std::to_string(i));
  HyperLogLog c = Copy(h);
  EXPECT_EQ(c.GetBytes(), h.GetBytes());
  h.Clear();
  EXPECT_EQ(h.GetBytes(), NewHyperLogLog().GetBytes());
  EXPECT_NE(c.GetBytes(), h.GetBytes());
}

TEST(LogLog, LayoutCheck) {
  const std::string dense(HLL_DENSE_SIZE, '\0');
  struct Case {
    std::string bytes;
    bool valid;
  };
  // A dense area must have its exact size, and sparse runs must add up to exactly 16384. 7F FE is
  // 16383 zeros: a value run of one (0x80) completes it, while a run of two (0x81) goes one too
  // far. 7F FD leaves two registers, so 0x85 fits and 0x84 falls one short.
  const Case cases[] = {
      {form(1, bytesOf({0x7F, 0xFF})), true},
      {form(0, dense), true},
      {form(0, dense + "x"), false},
      {form(0, dense.substr(1)), false},
      {form(2, bytesOf({0x7F, 0xFF})), false},
      {form(1, bytesOf({0x7F, 0xFE})), false},                  // 16383 registers
      {form(1, bytesOf({0x7F, 0xFE, 0x80})), true},             // + VAL 0 of 1
      {form(1, bytesOf({0x7F, 0xFE, 0x81})), false},            // one too many
      {form(1, bytesOf({0x7F, 0xFF, 0x00})), false},            // trailing opcode
      {form(1, bytesOf({0x00, 0x7F})), false},                  // XZERO cut off
      {form(1, bytesOf({0x7F, 0xFD, 0x85})), true},             // VAL(1) of 2 ends exactly
      {form(1, bytesOf({0x7F, 0xFD, 0x84})), false},
      {form(1, ""), false},
      {"HYLX" + form(1, bytesOf({0x7F, 0xFF})).substr(4), false},
      {"HYL", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidLayout(c.bytes), c.valid) << c.bytes.size();
}

TEST(LogLog, ByteFormRoundTrip) {
  HyperLogLog h = NewHyperLogLog();
  for (int i = 0; i < 40; i++) h.AddElement("v" + std::to_string(i));
  // Counting first stores a fresh cache, so the round trip has a real number to carry in the
  // header.
  h.HllCount();
  std::string b = h.GetBytes();
  HyperLogLog back = NewHyperLogLogByBytes(b);
  EXPECT_EQ(back.GetBytes(), b);
  EXPECT_EQ(back.encoding, HLL_SPARSE);
  // Bytes 5..7 are ignored on input and zero on output.
  std::string odd = b;
  odd[5] = 'x';
  EXPECT_EQ(NewHyperLogLogByBytes(odd).GetBytes(), b);
}

// Every operation on random and mutated forms stays inside the area; forms
// that fail the layout check are never built by the server, but the counter
// must not overrun on them either.
TEST(LogLog, FuzzFormsAndOperations) {
  std::mt19937_64 rng(20261214);
  HyperLogLog seedSparse = NewHyperLogLog();
  for (int i = 0; i < 60; i++) seedSparse.AddElement(std::to_string(i));
  HyperLogLog seedDense = denseWith({{3, 9}, {16383, 40}});
  // The rounds take turns with a filled sparse form, a dense form and a new counter.
  const std::string seeds[] = {seedSparse.GetBytes(), seedDense.GetBytes(), NewHyperLogLog().GetBytes()};
  HyperLogLog other = NewHyperLogLog();
  for (int i = 0; i < 300; i++) other.AddElement("o" + std::to_string(i));
  int valid = 0;
  for (int round = 0; round < 1500; round++) {
    std::string b = seeds[round % 3];
    // Every fifth round drops the seed for random bytes behind the four letters, possibly none at
    // all.
    if (round % 5 == 4) {
      b = "HYLL" + std::string(rng() % 40, '\0');
      for (size_t i = 4; i < b.size(); i++) b[i] = static_cast<char>(rng());
    }
    int flips = 1 + static_cast<int>(rng() % 4);
    // Changes begin after the four letters. The size check also stops the loop when erasing has
    // left nothing more, since the modulo below would then divide by zero.
    for (int f = 0; f < flips && b.size() > 4; f++) {
      size_t at = 4 + rng() % (b.size() - 4);
      switch (rng() % 3) {
        case 0: b[at] = static_cast<char>(rng()); break;
        case 1: b.erase(at, 1); break;
        default: b.insert(at, 1, static_cast<char>(rng())); break;
      }
    }
    bool ok = ValidLayout(b);
    valid += ok;
    // The counter is built even if the layout check failed. For such forms errors are allowed, and
    // the operations just have to stay within the area.
    HyperLogLog h = NewHyperLogLogByBytes(b);
    for (int i = 0; i < 5; i++) {
      auto [changed, err] = h.AddElement("f" + std::to_string(rng()));
      if (ok) {
        EXPECT_TRUE(err.ok()) << round;
      }
    }
    h.HllCount();
    (void)h.SparseDecode();
    RegisterArray max{};
    util::Error merr = h.merge2MaxArr(max);
    if (ok) {
      EXPECT_TRUE(merr.ok()) << round;
    }
    HyperLogLog m = NewHyperLogLog();
    (void)m.HllMerge({&h});
    (void)h.HllMerge({&other});
    HyperLogLog conv = Copy(h);
    (void)conv.Sparse2dense();
    // The step of 511 samples 33 registers from 0 to 16352, which keeps 1500 rounds quick.
    for (int i = 0; i < HLL_REGISTERS; i += 511) (void)conv.DenseGet(i);
    if (ok) {
      // A valid form stays valid through the operations.
      EXPECT_TRUE(ValidLayout(h.GetBytes())) << round;
    }
  }
  EXPECT_GT(valid, 50);
}

TEST(LogLog, Selftest) {
  util::Error err = Selftest();
  EXPECT_TRUE(err.ok()) << err.Text();
}

// An add meeting a failed allocation (a run split in the sparse form, the
// move to the dense form) leaves the counter as it was; with memory to
// spare it gives what it gives anyway.
TEST(LogLogFailedAllocation, AnAddIsWholeOrNotAtAll) {
  HyperLogLog h = NewHyperLogLog();
  int checked = 0, turnedDense = 0;
  for (int i = 0; h.encoding == HLL_SPARSE; i++) {
    const std::string e = "element-" + std::to_string(i);
    // Worked out without a limit on allocations, this copy is what a completed add must look like.
    HyperLogLog expected = Copy(h);
    ASSERT_TRUE(expected.AddElement(e).second.ok());
    // Samples every 25th add, and in any case the one that turns the counter dense, where the
    // larger area has to be allocated.
    if (i % 25 == 0 || expected.encoding == HLL_DENSE) {
      SCOPED_TRACE(e);
      checked++;
      turnedDense += expected.encoding == HLL_DENSE;
      bool done = false;
      // Allows one more allocation per attempt until the add completes. Each attempt starts from a
      // fresh copy, made outside the lambda so that its own allocations do not count.
      for (int allowed = 0; !done && allowed < 8; allowed++) {
        HyperLogLog t = Copy(h);
        const std::string before = t.GetBytes();
        done = velk::testing::CompletesWith(allowed, [&] { t.AddElement(e); });
        // There are two permitted outcomes: the full result of the add, or the bytes from before
        // it.
        EXPECT_EQ(t.GetBytes(), done ? expected.GetBytes() : before) << "after " << allowed << " allocations";
        EXPECT_EQ(t.encoding, done ? expected.encoding : h.encoding);
      }
      EXPECT_TRUE(done);
    }
    h.AddElement(e);
  }
  EXPECT_GT(checked, 3);
  // The loop ends as soon as h turns dense, so exactly one sampled add makes that move.
  EXPECT_EQ(turnedDense, 1);
}

}  // namespace
}  // namespace velk::loglog
