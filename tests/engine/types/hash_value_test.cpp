// Hash values: encodings, conversion points, integer entries, and the hash
// commands' replies, rewrites and RESP3 shapes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/types/hash.h"
#include "support/failed_alloc.h"
#include "types_fixture.h"

namespace velk::engine {
namespace {

using define::OBJ_ENCODING_HT;
using define::OBJ_ENCODING_ZIPLIST;

// Frees the entry when the test leaves its scope, a failed ASSERT included. Copying is deleted
// because two owners would free the same entry.
struct Owned {
  DataEntry* e;
  explicit Owned(DataEntry* x) : e(x) {}
  ~Owned() { FreeDataEntry(e); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
};

// Lists fields and values alternately, in iteration order. The strings are copies, so a list taken
// before a change can be compared with the hash after it. A ziplist iterates in insertion order;
// for a table no order may be assumed.
std::vector<std::string> pairs(DataEntry* o) {
  std::vector<std::string> out;
  hashTypeIterator hi = NewHashTypeIterator(o);
  while (hashTypeNext(&hi) != -1) {
    HashValue f, v;
    hashTypeCurrent(&hi, OBJ_HASH_KEY, &f);
    hashTypeCurrent(&hi, OBJ_HASH_VALUE, &v);
    out.emplace_back(f.View());
    out.emplace_back(v.View());
  }
  hashTypeReleaseIterator(&hi);
  return out;
}

// The marker keeps a missing field apart from one that holds an empty value.
std::string get(DataEntry* o, std::string_view field) {
  HashValue v;
  if (!hashTypeGetValue(o, field, &v)) return "<none>";
  return std::string(v.View());
}

// The compact form holds up to 512 fields and the 513th turns it into a table. The change is
// one-way: deleting f0 to f509 leaves three fields, still in a table.
TEST(HashValue, FieldCountConversionPoint) {
  Owned h(createHashObject());
  EXPECT_EQ(h.e->Encoding, OBJ_ENCODING_ZIPLIST);
  // hashTypeSet returns 0 for a field it adds and 1 for one it overwrites.
  for (int i = 0; i < 512; i++) EXPECT_EQ(hashTypeSet(h.e, "f" + std::to_string(i), std::to_string(i)), 0);
  EXPECT_EQ(h.e->Encoding, OBJ_ENCODING_ZIPLIST);
  EXPECT_EQ(hashTypeLength(h.e), 512u);
  hashTypeSet(h.e, "f512", "last");
  EXPECT_EQ(h.e->Encoding, OBJ_ENCODING_HT);
  EXPECT_EQ(hashTypeLength(h.e), 513u);
  for (int i = 0; i < 512; i++) EXPECT_EQ(get(h.e, "f" + std::to_string(i)), std::to_string(i));
  for (int i = 0; i < 510; i++) EXPECT_EQ(hashTypeDelete(h.e, "f" + std::to_string(i)), 1);
  EXPECT_EQ(h.e->Encoding, OBJ_ENCODING_HT);
  EXPECT_EQ(hashTypeLength(h.e), 3u);
  EXPECT_EQ(hashTypeDelete(h.e, "f0"), 0);
}

// A field or value of 64 bytes still fits the compact form, and one of 65 does not.
TEST(HashValue, LengthConversionPoint) {
  struct Case {
    std::string field, value;
    int8_t want;
  } cases[] = {
      {"f", std::string(64, 'v'), OBJ_ENCODING_ZIPLIST},
      {"f", std::string(65, 'v'), OBJ_ENCODING_HT},
      {std::string(64, 'f'), "v", OBJ_ENCODING_ZIPLIST},
      {std::string(65, 'f'), "v", OBJ_ENCODING_HT},
  };
  for (const auto& c : cases) {
    Owned h(createHashObject());
    std::string_view argv[] = {"HSET", "k", c.field, c.value};
    // The lengths are checked over arguments 2 to 3, both included, which are the field and the
    // value after "HSET k". This comes before the set, so the long string goes straight into the
    // table.
    hashTypeTryConversion(h.e, argv, 2, 3);
    hashTypeSet(h.e, c.field, c.value);
    EXPECT_EQ(h.e->Encoding, c.want) << c.field.size() << "/" << c.value.size();
    EXPECT_EQ(get(h.e, c.field), c.value);
  }
}

TEST(HashValue, UpdateKeepsPositionAndIntegersReadAsText) {
  Owned h(createHashObject());
  hashTypeSet(h.e, "a", "1");
  hashTypeSet(h.e, "12", "12345");
  hashTypeSet(h.e, "c", "x");
  EXPECT_EQ(hashTypeSet(h.e, "a", "changed"), 1);
  EXPECT_EQ(pairs(h.e), (std::vector<std::string>{"a", "changed", "12", "12345", "c", "x"}));
  // The length is that of the decimal text: "12345" counts five characters in both encodings. A
  // missing field gives 0 rather than an error.
  EXPECT_EQ(hashTypeGetValueLength(h.e, "12"), 5u);
  EXPECT_EQ(hashTypeGetValueLength(h.e, "missing"), 0u);
  EXPECT_TRUE(hashTypeExists(h.e, "12"));
  // "1" is a prefix of "12" and an earlier value of "a", and neither may count as a field.
  EXPECT_FALSE(hashTypeExists(h.e, "1"));
  std::vector<std::string> before = pairs(h.e);
  hashTypeConvert(h.e, OBJ_ENCODING_HT);
  EXPECT_EQ(h.e->Encoding, OBJ_ENCODING_HT);
  // Conversion may change the order, so the pairs are looked up by field instead of comparing two
  // lists.
  for (size_t i = 0; i < before.size(); i += 2) EXPECT_EQ(get(h.e, before[i]), before[i + 1]);
  EXPECT_EQ(hashTypeLength(h.e), 3u);
  EXPECT_EQ(hashTypeGetValueLength(h.e, "12"), 5u);
}

TEST(HashValue, CopyAndRandomPairBothEncodings) {
  for (bool table : {false, true}) {
    Owned h(createHashObject());
    hashTypeSet(h.e, "f", "7");
    if (table) hashTypeConvert(h.e, OBJ_ENCODING_HT);
    Owned copy(Copy(h.e));
    // Changing the source after the copy shows that the two share no value; "7" must survive in
    // the copy.
    hashTypeSet(h.e, "f", "changed");
    EXPECT_EQ(get(copy.e, "f"), "7");
    ziplist::ZiplistEntry k, v;
    // With a single field the random choice has one outcome, so the result can be compared
    // exactly. The buffers have to outlive the views made from them.
    hashTypeRandomElement(copy.e, 1, &k, &v);
    char kb[kLongStrSize], vb[kLongStrSize];
    EXPECT_EQ(ziplistEntryView(k, kb), "f");
    EXPECT_EQ(ziplistEntryView(v, vb), "7");
  }
}

using HashCommands = testing::TypesTest;

// Sends commands in order against one keyspace and compares the raw replies. Steps build on
// earlier ones: "fl" goes from 0.1 to 0.2 and then, with 5e3 added, to 5000.2. Refused commands
// must leave no trace, so "newkey" does not exist after its failed increment. Deleting the last
// field removes the key, and naming that field twice in HDEL counts once.
TEST_F(HashCommands, RepliesAndErrors) {
  struct Step {
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Step> steps = {
      {{"HSET", "h", "f", "v"}, ":1\r\n"},
      {{"HSET", "h", "f", "v"}, ":0\r\n"},
      {{"HSET", "h", "f", "v", "g", "w"}, ":1\r\n"},
      {{"HMSET", "h", "f", "v"}, "+OK\r\n"},
      {{"HSET", "h", "f", "v", "g"}, "-ERR wrong number of arguments for HMSET\r\n"},
      {{"HSTRLEN", "h", "f"}, ":1\r\n"},
      {{"HSET", "h", "n", "12345"}, ":1\r\n"},
      {{"HSTRLEN", "h", "n"}, ":5\r\n"},
      {{"HGET", "h", "n"}, "$5\r\n12345\r\n"},
      {{"HMGET", "nokey", "a", "b"}, "*2\r\n$-1\r\n$-1\r\n"},
      {{"HGET", "nokey", "a"}, "$-1\r\n"},
      {{"HGETALL", "nokey"}, "*0\r\n"},
      {{"HKEYS", "nokey"}, "*0\r\n"},
      {{"HINCRBY", "h", "f", "1"}, "-ERR hash value is not an integer\r\n"},
      {{"HSET", "h", "big", "9223372036854775807"}, ":1\r\n"},
      {{"HINCRBY", "h", "big", "1"}, "-ERR increment or decrement would overflow\r\n"},
      {{"HINCRBY", "h", "cnt", "-5"}, ":-5\r\n"},
      {{"HINCRBY", "h", "cnt", "x"}, "-ERR value is not an integer or out of range\r\n"},
      {{"HINCRBYFLOAT", "h", "fl", "0.1"}, "$3\r\n0.1\r\n"},
      {{"HINCRBYFLOAT", "h", "fl", "0.1"}, "$3\r\n0.2\r\n"},
      {{"HINCRBYFLOAT", "h", "fl", "5e3"}, "$6\r\n5000.2\r\n"},
      {{"HINCRBYFLOAT", "h", "f", "1"}, "-ERR hash value is not a float\r\n"},
      {{"HINCRBYFLOAT", "h", "e", "1e300"}, ""},
      {{"HINCRBYFLOAT", "h", "e", "1.7976931348623157e308"}, "-ERR increment would produce NaN or Infinity\r\n"},
      {{"HINCRBYFLOAT", "h", "e", "nan"}, "-ERR increment would produce NaN or Infinity\r\n"},
      {{"HINCRBYFLOAT", "newkey", "e", "inf"}, "-ERR increment would produce NaN or Infinity\r\n"},
      {{"EXISTS", "newkey"}, ":0\r\n"},
      {{"HEXISTS", "h", "f"}, ":1\r\n"},
      {{"HEXISTS", "h", "zz"}, ":0\r\n"},
      {{"HSETNX", "h", "f", "other"}, ":0\r\n"},
      {{"HSETNX", "nx", "f", "v"}, ":1\r\n"},
      {{"HDEL", "nx", "f", "f"}, ":1\r\n"},
      {{"EXISTS", "nx"}, ":0\r\n"},
      {{"SET", "str", "x"}, "+OK\r\n"},
      {{"HSET", "str", "f", "v"}, "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n"},
      {{"HRANDFIELD", "str"}, "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n"},
      {{"HRANDFIELD", "str", "3"}, "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n"},
      {{"HRANDFIELD", "h", "0"}, "*0\r\n"},
      {{"HRANDFIELD", "h", "2", "WITHVALUE"}, "-ERR syntax error\r\n"},
      {{"HRANDFIELD", "h", "-9223372036854775808"}, "-ERR value is out of range\r\n"},
      {{"HRANDFIELD", "h", "-2147483648"}, "-ERR value is out of range\r\n"},
      {{"HSCAN", "h", "x"}, "-ERR invalid cursor\r\n"},
      {{"HSCAN", "nokey", "0"}, "*2\r\n$1\r\n0\r\n*0\r\n"},
  };
  for (const auto& s : steps) {
    // The command is put together again as text so that a failure tells which step it was.
    std::string line;
    for (const auto& a : s.args) line += a + " ";
    std::string out = Run(s.args);
    // An empty expectation only asks for a reply that is not an error.
    if (s.want.empty()) {
      EXPECT_NE(out[0], '-') << line << out;
    } else {
      EXPECT_EQ(out, s.want) << line;
    }
  }
}

// The hook is given no pointer to the test, so it finds its list through this global. It must be
// set before a write reaches the hook.
std::vector<std::string>* gFed;
void recordFeed(Engine&, int, Argv argv) {
  std::string line;
  for (auto a : argv) line += (line.empty() ? "" : " ") + std::string(a);
  gFed->push_back(line);
}

TEST_F(HashCommands, HincrbyfloatPropagatesAsHset) {
  std::vector<std::string> fed;
  gFed = &fed;
  upcalls_detail::table.ReplicationFeedSlaves = recordFeed;
  Run({"HINCRBYFLOAT", "h", "f", "0.5"});
  Run({"HINCRBYFLOAT", "h", "f", "x"});
  Run({"HINCRBYFLOAT", "h", "f", "1.25"});
  EXPECT_EQ(fed, (std::vector<std::string>{"HSET h f 0.5", "HSET h f 1.75"}));
  // The list is local to this test, so the global must not keep pointing at it.
  gFed = nullptr;
}

TEST_F(HashCommands, RandomFieldsEveryStrategyAndProtocol) {
  // One hash per encoding; integer fields and values come back as text.
  Run({"HSET", "z", "1", "10", "2", "20", "3", "30"});
  // The 70-byte value is over the 64-byte limit, which puts "t" in a table while "z" stays
  // compact.
  Run({"HSET", "t", "1", "10", "2", "20", "3", "30", "long", std::string(70, 'x')});
  for (const std::string key : {"z", "t"}) {
    const int64_t size = key == "z" ? 3 : 4;
    for (int64_t count : {int64_t(-5), int64_t(1), int64_t(2), size, int64_t(50)}) {
      for (int resp : {2, 3}) {
        c->resp = resp;
        std::string out = Run({"HRANDFIELD", key, std::to_string(count), "WITHVALUES"});
        // A negative count allows repeats and gives exactly that many, so -5 yields 5 even from
        // three fields. A positive count gives distinct fields and is capped at the size: 50
        // yields 3 for "z" and 4 for "t".
        int64_t n = count < 0 ? -count : std::min(count, size);
        // RESP2 sends fields and values in one flat array, and RESP3 sends an array of two-element
        // arrays. For a count of -5 the headers are "*10" and "*5".
        std::string header = "*" + std::to_string(resp == 2 ? 2 * n : n) + "\r\n";
        EXPECT_EQ(out.substr(0, header.size()), header) << key << " " << count << " resp" << resp;
        if (resp == 3) {
          EXPECT_NE(out.find("*2\r\n"), std::string::npos);
        }
        // Every field is followed by its own value.
        for (const char* f : {"1", "2", "3"}) {
          // The short fields have themselves followed by a 0 as value, so "2" must be followed
          // directly by "20". In RESP3 the inner "*2" header stands before the field, so the same
          // text matches in both protocols.
          std::string pair = "$1\r\n" + std::string(f) + "\r\n$2\r\n" + f + "0\r\n";
          size_t field = out.find("$1\r\n" + std::string(f) + "\r\n");
          // A small or repeating sample can leave a field out, so absence is no failure.
          if (field != std::string::npos) {
            EXPECT_EQ(out.compare(field, pair.size(), pair), 0) << out;
          }
        }
      }
    }
  }
  // The protocol is set back because the loop ends in RESP3. Without WITHVALUES the reply counts
  // fields only: three, although five were asked for.
  c->resp = 2;
  EXPECT_EQ(Run({"HRANDFIELD", "z", "5"}).substr(0, 4), "*3\r\n");
  EXPECT_EQ(Run({"HGETALL", "z"}), "*6\r\n$1\r\n1\r\n$2\r\n10\r\n$1\r\n2\r\n$2\r\n20\r\n$1\r\n3\r\n$2\r\n30\r\n");
  c->resp = 3;
  // In RESP3, HGETALL replies with a map, whose header counts pairs: "%3" where RESP2 has "*6".
  EXPECT_EQ(Run({"HGETALL", "nokey"}), "%0\r\n");
  EXPECT_EQ(Run({"HGETALL", "z"}).substr(0, 4), "%3\r\n");
}

// Asks for fewer fields than the hash has, once from a table (600 fields) and once from the
// compact form (100), and requires the fields to be distinct. 90 out of 100 makes a repeat very
// likely if picks were independent.
TEST_F(HashCommands, DistinctFieldsWhenCountIsBelowSize) {
  std::vector<std::string> args = {"HSET", "big"};
  for (int i = 0; i < 600; i++) {
    args.push_back("f" + std::to_string(i));
    args.push_back(std::to_string(i));
  }
  Run(args);
  std::vector<std::string> small = {"HSET", "small"};
  for (int i = 0; i < 100; i++) {
    small.push_back("f" + std::to_string(i));
    small.push_back("v");
  }
  Run(small);
  for (const std::string key : {"big", "small"}) {
    for (int count : {10, 90}) {
      std::string out = Run({"HRANDFIELD", key, std::to_string(count)});
      const std::string header = "*" + std::to_string(count) + "\r\n";
      ASSERT_EQ(out.substr(0, header.size()), header);
      std::vector<std::string> seen;
      // Walks the bulk strings by their stated lengths. In "$2\r\nf7\r\n" the "$" is at 0 and the
      // line end at 2, so the payload starts at 4; `p` then moves to 6, past the payload, before
      // the next search.
      for (size_t p = out.find("$"); p != std::string::npos; p = out.find("$", p + 1)) {
        size_t nl = out.find("\r\n", p);
        size_t len = std::stoul(out.substr(p + 1, nl - p - 1));
        seen.push_back(out.substr(nl + 2, len));
        p = nl + 2 + len;
      }
      // std::unique drops only adjacent duplicates, so the list is sorted first. Getting the end
      // back means nothing was dropped.
      std::sort(seen.begin(), seen.end());
      EXPECT_EQ(seen.size(), size_t(count));
      EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end()) << key << " " << count;
    }
  }
}

// A field that moves the hash to a table goes in whole or not at all.
TEST(HashValueFailedAllocation, AConvertingSetIsWholeOrNotAtAll) {
  bool done = false;
  // Each of the first allocations, then every seventh: the conversion makes
  // one or two per member.
  for (int allowed = 0; !done && allowed < 4000; allowed += allowed < 16 ? 1 : 7) {
    // Each round starts from a new hash with 512 short fields, the most the compact form holds, so
    // that adding "new" has to convert it.
    Owned h(createHashObject());
    for (int i = 0; i < 512; i++) hashTypeSet(h.e, "f" + std::to_string(i), "v");
    ASSERT_EQ(h.e->Encoding, OBJ_ENCODING_ZIPLIST);
    // Taken before memory runs short, this is what the hash must still hold if the set fails.
    std::vector<std::string> want = pairs(h.e);
    // The set runs with `allowed` allocations granted, and `done` tells whether it got through.
    // The first success ends the loop.
    done = velk::testing::CompletesWith(allowed, [&] { hashTypeSet(h.e, "new", "value"); });
    if (done) {
      want.push_back("new");
      want.push_back("value");
    }
    std::vector<std::string> got = pairs(h.e);
    // Sizes are compared, not contents, because the table may list its pairs in another order.
    EXPECT_EQ(got.size(), want.size()) << "after " << allowed << " allocations";
    EXPECT_EQ(hashTypeLength(h.e), want.size() / 2);
    // The new field may be present only if the set completed. Together with the length check this
    // rules out a field that was added but not counted.
    EXPECT_EQ(hashTypeExists(h.e, "new"), done);
    if (done) {
      EXPECT_EQ(h.e->Encoding, OBJ_ENCODING_HT);
    }
  }
  // Without a success in the end, the loop would have tested failures alone and never the finished
  // conversion.
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace velk::engine
