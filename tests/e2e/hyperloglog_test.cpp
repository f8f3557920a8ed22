// HyperLogLog commands over the wire: counting, merging, the debug views,
// the byte form through GET and SET, and events.
#include <string>
#include <vector>

#include "types_e2e.h"

namespace velk::test {
namespace {

using HyperLogLogE2E = TypesE2E;

// One command adds el<from> up to but not including el<to>, so (0, 1000) and (500, 1500) overlap
// in el500 to el999. The tests derive their expected counts from these ranges.
std::vector<std::string> PfaddArgs(const std::string& key, int from, int to) {
  std::vector<std::string> args = {"PFADD", key};
  for (int i = from; i < to; i++) args.push_back("el" + std::to_string(i));
  return args;
}

TEST_F(HyperLogLogE2E, AddCountAndType) {
  auto c = Connect();
  // The steps build on each other. A PFADD without elements still creates the key and answers 1,
  // then 0 once it exists. PFCOUNT treats a list as holding nothing and still counts the other
  // keys, while PFADD on a string is refused.
  RunSteps(*c, {
      {{"PFADD", "h"}, "1"},
      {{"PFADD", "h"}, "0"},
      {{"TYPE", "h"}, "loglog"},
      {{"PFCOUNT", "h"}, "0"},
      {{"PFADD", "h", "a", "b", "c"}, "1"},
      {{"PFADD", "h", "a", "b"}, "0"},
      {{"PFCOUNT", "h"}, "3"},
      {{"PFCOUNT", "nokey"}, "0"},
      {{"RPUSH", "lst", "x"}, "1"},
      {{"PFCOUNT", "lst"}, "0"},
      {{"PFCOUNT", "lst", "nokey", "h"}, "3"},
      {{"SET", "str", "v"}, "OK"},
      {{"PFADD", "str", "a"}, kWrongType},
  });
}

// Several keys count their union: shared elements are counted once.
TEST_F(HyperLogLogE2E, CountOfSeveralKeysIsTheUnion) {
  auto c = Connect();
  c->Cmd(PfaddArgs("u1", 0, 1000));
  c->Cmd(PfaddArgs("u2", 500, 1500));
  int64_t one = c->Cmd({"PFCOUNT", "u1"}).integer;
  int64_t both = c->Cmd({"PFCOUNT", "u1", "u2"}).integer;
  // Counts are estimates, so the margins are 2% of the true size. Counting the shared 500 elements
  // twice would give about 2000 for both keys, far outside 1500 ± 30.
  EXPECT_NEAR(one, 1000, 20);
  EXPECT_NEAR(both, 1500, 30);
  // Naming a key twice must give exactly the single-key estimate, because a union with itself
  // changes no register.
  EXPECT_EQ(c->Cmd({"PFCOUNT", "u1", "u1"}).integer, one);
}

TEST_F(HyperLogLogE2E, Merge) {
  auto c = Connect();
  c->Cmd(PfaddArgs("m1", 0, 300));
  c->Cmd(PfaddArgs("m2", 200, 600));
  // Both EXISTS steps check that a failed merge leaves no destination behind, whether a source is
  // missing or has the wrong type. The good merge therefore comes after them, and md is then
  // merged into itself.
  RunSteps(*c, {
      {{"PFMERGE", "md"}, "ERR<ERR ErrWrongNumberOfArguments [PFMERGE]>"},
      {{"pfmerge", "md"}, "ERR<ERR ErrWrongNumberOfArguments [pfmerge]>"},
      {{"PFMERGE", "md", "m1", "missing"}, "0"},
      {{"EXISTS", "md"}, "0"},
      {{"SET", "mstr", "v"}, "OK"},
      {{"PFMERGE", "md", "m1", "mstr"}, kWrongType},
      {{"EXISTS", "md"}, "0"},
      {{"PFMERGE", "mstr", "m1"}, kWrongType},
      {{"PFMERGE", "md", "m1", "m2"}, "OK"},
      {{"PFMERGE", "md", "md"}, "OK"},
  });
  // The two estimates must match exactly, since both come from the same union. The ranges hold 300
  // and 400 elements with 100 shared, hence 600.
  EXPECT_EQ(c->Cmd({"PFCOUNT", "md"}).integer, c->Cmd({"PFCOUNT", "m1", "m2"}).integer);
  EXPECT_NEAR(c->Cmd({"PFCOUNT", "md"}).integer, 600, 15);
}

TEST_F(HyperLogLogE2E, Debug) {
  auto c = Connect();
  RunSteps(*c, {
      {{"PFADD", "d"}, "1"},
      {{"PFDEBUG", "DECODE", "d"}, "\"z:16384\""},
      {{"PFDEBUG", "ENCODING", "d"}, "hll_sparse"},
      {{"PFDEBUG", "TODENSE", "d"}, "1"},
      {{"PFDEBUG", "encoding", "d"}, "hll_dense"},
      {{"PFDEBUG", "TODENSE", "d"}, "0"},
      {{"PFDEBUG", "DECODE", "d"}, "ERR<ERR HLL encoding is not sparse>"},
      {{"PFDEBUG", "NOPE", "d"}, "ERR<ERR Unknown PFDEBUG subcommand 'nope'>"},
      {{"PFDEBUG", "ENCODING", "nokey"}, "ERR<ERR The specified key does not exist>"},
      {{"SET", "dstr", "v"}, "OK"},
      {{"PFDEBUG", "ENCODING", "dstr"}, kWrongType},
      {{"PFADD", "one", "only"}, "1"},
  });
  // GETREG answers one integer per register, and a single added element may set just one of them.
  Reply regs = c->Cmd({"PFDEBUG", "GETREG", "one"});
  ASSERT_EQ(regs.elems.size(), 16384u);
  int nonzero = 0;
  for (const auto& r : regs.elems) nonzero += r.integer != 0;
  EXPECT_EQ(nonzero, 1);
  // Keep this after GETREG: in Redis that subcommand turns a sparse value dense, so asking earlier
  // would test a different state.
  EXPECT_EQ(Show(c->Cmd({"PFDEBUG", "ENCODING", "one"})), "hll_dense");
}

TEST_F(HyperLogLogE2E, ByteFormThroughGetAndSet) {
  auto c = Connect();
  c->Cmd({"PFADD", "fresh"});
  std::string fresh = c->Cmd({"GET", "fresh"}).str;
  // The explicit length is needed because the literal contains zero bytes, and construction from a
  // plain C string would stop at the first one.
  EXPECT_EQ(fresh, std::string("HYLL\x01\0\0\0\0\0\0\0\0\0\0\0\x7F\xFF", 18));
  for (int n : {50, 5000}) {
    std::string key = "bf" + std::to_string(n);
    c->Cmd(PfaddArgs(key, 0, n));
    // PFCOUNT runs before GET on purpose. In Redis it may store the computed count in the value's
    // header, so bytes taken earlier could differ from the copy's bytes after its own PFCOUNT.
    int64_t count = c->Cmd({"PFCOUNT", key}).integer;
    std::string bytes = c->Cmd({"GET", key}).str;
    ASSERT_EQ(Show(c->Cmd({"SET", key + "copy", bytes})), "OK");
    EXPECT_EQ(Show(c->Cmd({"TYPE", key + "copy"})), "loglog");
    EXPECT_EQ(c->Cmd({"PFCOUNT", key + "copy"}).integer, count);
    EXPECT_EQ(c->Cmd({"GET", key + "copy"}).str, bytes);
  }
  // A malformed form stays a string.
  std::string bad = fresh;
  bad[17] = '\xFE';  // 16383 registers
  ASSERT_EQ(Show(c->Cmd({"SET", "bad", bad})), "OK");
  EXPECT_EQ(Show(c->Cmd({"TYPE", "bad"})), "string");
  EXPECT_EQ(Show(c->Cmd({"PFADD", "bad", "x"})), kWrongType);
  EXPECT_EQ(Show(c->Cmd({"GETRANGE", "fresh", "0", "3"})), kWrongType);
}

TEST_F(HyperLogLogE2E, Events) {
  EventWatcher w;
  // The watcher has to be listening before the first command, or early events would be missed.
  ASSERT_TRUE(w.Start(srv->port));
  auto c = Connect();
  c->Cmd({"PFADD", "ev", "a"});
  c->Cmd({"PFADD", "ev", "a"});
  c->Cmd({"PFADD", "ev2", "b"});
  c->Cmd({"PFMERGE", "ev3", "ev", "ev2"});
  c->Cmd({"PFCOUNT", "ev3"});
  // This write marks the end. An event from the repeated PFADD or from PFCOUNT would push it out
  // of the first four and fail the comparison. PFMERGE is announced as a pfadd on its destination.
  c->Cmd({"SET", "evend", "x"});
  EXPECT_EQ(w.Take(4), (std::vector<std::string>{"pfadd ev", "pfadd ev2", "pfadd ev3", "set evend"}));
}

TEST_F(HyperLogLogE2E, Selftest) {
  auto c = Connect();
  c->timeoutMs = 250000;  // ten million additions in a sanitizer build
  EXPECT_EQ(Show(c->Cmd({"PFSELFTEST"})), "OK");
}

}  // namespace
}  // namespace velk::test
