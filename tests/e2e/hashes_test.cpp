// Hash commands over the wire: replies and errors on both encodings, the
// conversion points, events, and a randomized comparison with a model.
#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "types_e2e.h"

namespace velk::test {
namespace {

using HashesE2E = TypesE2E;

// Most steps share the key "h", so each reply depends on the writes before it. HDEL with "f" named
// twice counts it once, and removing the last field of "nx" removes the key. A refused
// HINCRBYFLOAT on "fresh" must not leave an empty key behind.
TEST_F(HashesE2E, RepliesAndErrors) {
  auto c = Connect();
  RunSteps(*c, {
      {{"HSET", "h", "f", "v"}, "1"},
      {{"HSET", "h", "f", "v"}, "0"},
      {{"HSET", "h", "f", "v", "g", "w"}, "1"},
      {{"HMSET", "h", "f", "v"}, "OK"},
      {{"HSET", "h", "f", "v", "g"}, "ERR<ERR wrong number of arguments for HMSET>"},
      {{"HGETALL", "h"}, "[\"f\", \"v\", \"g\", \"w\"]"},
      {{"HKEYS", "h"}, "[\"f\", \"g\"]"},
      {{"HVALS", "h"}, "[\"v\", \"w\"]"},
      {{"HLEN", "h"}, "2"},
      {{"HMGET", "h", "f", "nope", "g"}, "[\"v\", (nil), \"w\"]"},
      {{"HMGET", "nokey", "a", "b"}, "[(nil), (nil)]"},
      {{"HGET", "nokey", "a"}, "(nil)"},
      {{"HGETALL", "nokey"}, "[]"},
      {{"HLEN", "nokey"}, "0"},
      {{"HSTRLEN", "nokey", "f"}, "0"},
      {{"HSET", "h", "n", "12345"}, "1"},
      {{"HSTRLEN", "h", "n"}, "5"},
      {{"HINCRBY", "h", "n", "5"}, "12350"},
      {{"HINCRBY", "h", "f", "1"}, "ERR<ERR hash value is not an integer>"},
      {{"HSET", "h", "max", "9223372036854775807"}, "1"},
      {{"HINCRBY", "h", "max", "1"}, "ERR<ERR increment or decrement would overflow>"},
      {{"HINCRBYFLOAT", "h", "fl", "0.1"}, "\"0.1\""},
      {{"HINCRBYFLOAT", "h", "fl", "0.2"}, "\"0.30000000000000004\""},
      {{"HINCRBYFLOAT", "h", "fl", "abc"}, "ERR<ERR value is not a valid float>"},
      {{"HINCRBYFLOAT", "h", "fl", "nan"}, "ERR<ERR increment would produce NaN or Infinity>"},
      {{"HINCRBYFLOAT", "fresh", "fl", "inf"}, "ERR<ERR increment would produce NaN or Infinity>"},
      {{"EXISTS", "fresh"}, "0"},
      {{"HDEL", "h", "f", "f", "nope"}, "1"},
      {{"HSETNX", "h", "g", "x"}, "0"},
      {{"HSETNX", "nx", "f", "v"}, "1"},
      {{"HDEL", "nx", "f", "g"}, "1"},
      {{"EXISTS", "nx"}, "0"},
      {{"SET", "str", "v"}, "OK"},
      {{"HSET", "str", "f", "v"}, "ERR<WRONGTYPE Operation against a key holding the wrong kind of value>"},
      {{"HGET", "str", "f"}, "ERR<WRONGTYPE Operation against a key holding the wrong kind of value>"},
      {{"HRANDFIELD", "str"}, "ERR<WRONGTYPE Operation against a key holding the wrong kind of value>"},
      {{"HRANDFIELD", "str", "2"}, "ERR<WRONGTYPE Operation against a key holding the wrong kind of value>"},
      {{"HRANDFIELD", "nokey"}, "(nil)"},
      {{"HSCAN", "h", "x"}, "ERR<ERR invalid cursor>"},
      {{"HSCAN", "nokey", "0"}, "[\"0\", []]"},
      {{"HSCAN", "str", "0"}, "ERR<WRONGTYPE Operation against a key holding the wrong kind of value>"},
  });
}

// A negative count returns exactly that many fields and may repeat them, while a positive count
// returns distinct fields and stops at the size of the hash. So -5 on a single field gives it five
// times, and 5 on three fields gives three.
TEST_F(HashesE2E, RandomFieldCounts) {
  auto c = Connect();
  c->Cmd({"HSET", "one", "f", "1"});
  c->Cmd({"HSET", "three", "a", "1", "b", "2", "c", "3"});
  RunSteps(*c, {
      {{"HRANDFIELD", "one", "-5"}, "[\"f\", \"f\", \"f\", \"f\", \"f\"]"},
      {{"HRANDFIELD", "one", "-2", "WITHVALUES"}, "[\"f\", \"1\", \"f\", \"1\"]"},
      {{"HRANDFIELD", "three", "0"}, "[]"},
      {{"HRANDFIELD", "three", "2", "WITHVALUE"}, "ERR<ERR syntax error>"},
      {{"HRANDFIELD", "three", "2", "WITHVALUES", "x"}, "ERR<ERR syntax error>"},
      {{"HRANDFIELD", "three", "x"}, "ERR<ERR value is not an integer or out of range>"},
      {{"HRANDFIELD", "three", "-9223372036854775808"}, "ERR<ERR value is out of range>"},
      {{"HRANDFIELD", "three", "-2147483648"}, "ERR<ERR value is out of range>"},
      {{"HRANDFIELD", "three", "9223372036854775807"}, "[\"a\", \"b\", \"c\"]"},
  });
  Reply all = c->Cmd({"HRANDFIELD", "three", "5"});
  ASSERT_EQ(all.elems.size(), 3u);
  Reply two = c->Cmd({"HRANDFIELD", "three", "2", "WITHVALUES"});
  ASSERT_EQ(two.elems.size(), 4u);
  // Fields sit at even positions and their values at odd ones, so 0 and 2 are the two chosen
  // fields.
  EXPECT_NE(two.elems[0].str, two.elems[2].str);
  for (size_t i = 0; i < 4; i += 2) {
    // The value is worked out from the field's letter: "a" gives "1", "b" gives "2", "c" gives
    // "3".
    EXPECT_EQ(two.elems[i + 1].str, std::string(1, char('1' + (two.elems[i].str[0] - 'a'))));
  }
  // Without a count the reply is a single bulk string, not an array of one.
  Reply one = c->Cmd({"HRANDFIELD", "three"});
  EXPECT_EQ(one.type, '$');
}

TEST_F(HashesE2E, ConversionPointsKeepContents) {
  auto c = Connect();
  // 512 fields stay compact, the 513th converts; values of 64 and 65 bytes;
  // a 65-byte field name. Every hash answers the same before and after.
  struct Case {
    // `extraField` is the start of every field name, with a number added after it. The row "cf65"
    // therefore sends 65 letters and a "0", and "c512" sends "f0" to "f512", one HSET each, so the
    // hash grows through the limit step by step.
    std::string key;
    int fields;
    std::string value, extraField;
  } cases[] = {
      {"c512", 513, "v", "f"},
      {"c64", 1, std::string(64, 'v'), "f"},
      {"c65", 1, std::string(65, 'v'), "f"},
      {"cf65", 1, "v", std::string(65, 'f')},
  };
  for (const auto& cs : cases) {
    std::map<std::string, std::string> model;
    for (int i = 0; i < cs.fields; i++) {
      std::string f = cs.extraField + std::to_string(i);
      ASSERT_EQ(Show(c->Cmd({"HSET", cs.key, f, cs.value})), "1");
      model[f] = cs.value;
    }
    EXPECT_EQ(Show(c->Cmd({"HLEN", cs.key})), std::to_string(model.size()));
    Reply all = c->Cmd({"HGETALL", cs.key});
    // The exact size also guarantees complete pairs for the loop below, which reads i + 1.
    ASSERT_EQ(all.elems.size(), 2 * model.size());
    std::map<std::string, std::string> got;
    for (size_t i = 0; i < all.elems.size(); i += 2) got[all.elems[i].str] = all.elems[i + 1].str;
    EXPECT_EQ(got, model) << cs.key;
    // A full HSCAN walk sees every field exactly once.
    std::map<std::string, std::string> scanned;
    std::string cursor = "0";
    do {
      Reply r = c->Cmd({"HSCAN", cs.key, cursor, "COUNT", "100"});
      ASSERT_EQ(r.elems.size(), 2u);
      cursor = r.elems[0].str;
      for (size_t i = 0; i + 1 < r.elems[1].elems.size(); i += 2) scanned[r.elems[1].elems[i].str] = r.elems[1].elems[i + 1].str;
    } while (cursor != "0");
    EXPECT_EQ(scanned, model) << cs.key;
  }
}

TEST_F(HashesE2E, Events) {
  // The watcher must run before the first write, or the "hset eh" event would be missed.
  EventWatcher w;
  ASSERT_TRUE(w.Start(srv->port));
  auto c = Connect();
  c->Cmd({"HSET", "eh", "f", "1", "g", "2"});
  c->Cmd({"HINCRBY", "eh", "f", "1"});
  c->Cmd({"HINCRBYFLOAT", "eh", "f", "1.5"});
  c->Cmd({"HSETNX", "eh", "f", "x"});  // no event
  c->Cmd({"HDEL", "eh", "nope"});      // no event
  c->Cmd({"HDEL", "eh", "f", "g"});
  // The last HDEL takes both remaining fields, so "del" follows "hdel". The two silent commands
  // come before it, so an event from either would shift the list and fail the comparison.
  std::vector<std::string> want = {"hset eh", "hincrby eh", "hincrbyfloat eh", "hdel eh", "del eh"};
  EXPECT_EQ(w.Take(want.size()), want);
}

// ---- randomized comparison with a model ----

TEST_F(HashesE2E, RandomCommandsMatchModel) {
  auto c = Connect();
  // The fixed seed repeats the same commands on each run with the same standard library, so the
  // step number in a failure leads back to the same command.
  std::mt19937_64 rng(777);
  auto rnd = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
  // Insertion order is what a compact hash iterates in; the model keeps it.
  std::vector<std::pair<std::string, std::string>> m;
  // The iterator is valid only until the next insert or erase in the vector, so each use looks the
  // field up again.
  auto find = [&](const std::string& f) {
    return std::find_if(m.begin(), m.end(), [&](const auto& p) { return p.first == f; });
  };
  // One name in five is a bare number from 0 to 40, the others are "f0" to "f700". These 742 names
  // are enough to pass 512 fields and few enough for commands to hit existing ones often.
  auto field = [&] { return rnd(0, 4) == 0 ? std::to_string(rnd(0, 40)) : "f" + std::to_string(rnd(0, 700)); };
  // One value in five is an integer, which lets HINCRBY succeed at times. The "v" and "val"
  // strings make it fail.
  auto value = [&]() -> std::string {
    switch (rnd(0, 4)) {
      case 0: return std::to_string(rnd(-1000, 1000));
      case 1: return std::string(rnd(60, 70), 'v');  // around the 64-byte limit
      default: return "val" + std::to_string(rnd(0, 99));
    }
  };
  // True once the server's hash must have left the compact encoding. It does not go back when
  // fields are deleted or long values are overwritten, only when the hash becomes empty.
  bool table = false;
  for (int i = 0; i < 3000; i++) {
    std::vector<std::string> args;
    std::string want;
    switch (rnd(0, 8)) {
      case 0:
      case 1:
      case 2: {
        args = {"HSET", "rh"};
        int64_t added = 0;
        // The model takes the pairs in argument order, as the server must: a field named twice in
        // one HSET counts as added once and keeps the last value.
        for (int64_t n = rnd(1, 3); n > 0; n--) {
          std::string f = field(), v = value();
          args.push_back(f);
          args.push_back(v);
          // Exactly 64 bytes still fit the compact form. The check covers each pair sent, even one
          // whose value is replaced later in the same command.
          if (f.size() > 64 || v.size() > 64) table = true;
          auto it = find(f);
          if (it == m.end()) {
            m.emplace_back(f, v);
            added++;
          } else {
            it->second = v;
          }
        }
        if (m.size() > 512) table = true;
        want = std::to_string(added);
        break;
      }
      case 3: {
        std::string f = field();
        auto it = find(f);
        args = {"HGET", "rh", f};
        // `want` is written the way Show prints a reply: strings in quotes, a missing value as
        // (nil), integers bare.
        want = it == m.end() ? "(nil)" : "\"" + it->second + "\"";
        break;
      }
      case 4: {
        args = {"HDEL", "rh"};
        int64_t removed = 0;
        for (int64_t n = rnd(1, 4); n > 0; n--) {
          std::string f = field();
          args.push_back(f);
          // The field is erased at once, so naming it again in the same HDEL finds nothing and is
          // not counted twice.
          auto it = find(f);
          if (it != m.end()) {
            m.erase(it);
            removed++;
          }
        }
        if (m.empty()) table = false;  // the key goes; a new one starts compact
        want = std::to_string(removed);
        break;
      }
      case 5: {
        std::string f = field();
        auto it = find(f);
        args = {"HSTRLEN", "rh", f};
        want = std::to_string(it == m.end() ? 0 : it->second.size());
        break;
      }
      case 6: {
        std::string f = field();
        int64_t incr = rnd(-50, 50);
        args = {"HINCRBY", "rh", f, std::to_string(incr)};
        auto it = find(f);
        // A missing field counts as 0 and is created at the end, so this command too can bring the
        // hash to 513 fields.
        if (it == m.end()) {
          m.emplace_back(f, std::to_string(incr));
          want = std::to_string(incr);
        } else {
          int64_t cur;
          try {
            size_t used;
            // stoll throws when the text does not start with a number, as with "val7", but accepts
            // "12x" and stops after 12. Comparing `used` with the length rejects such a tail as
            // well.
            cur = std::stoll(it->second, &used);
            if (used != it->second.size()) throw std::invalid_argument("trailing");
          } catch (const std::exception&) {
            want = "ERR<ERR hash value is not an integer>";
            // This leaves the switch with the model unchanged, since a refused increment must not
            // alter the field. The error text is still compared below.
            break;
          }
          // The value is replaced in place, because an update must not move the field in the
          // insertion order.
          it->second = std::to_string(cur + incr);
          want = it->second;
        }
        if (m.size() > 512) table = true;
        break;
      }
      case 7:
        args = {"HLEN", "rh"};
        want = std::to_string(m.size());
        break;
      default: {
        // Whole listings: compact hashes keep insertion order.
        args = {"HGETALL", "rh"};
        Reply r = c->Cmd(args);
        ASSERT_EQ(r.elems.size(), 2 * m.size()) << "step " << i;
        std::vector<std::pair<std::string, std::string>> got;
        for (size_t k = 0; k < r.elems.size(); k += 2) got.emplace_back(r.elems[k].str, r.elems[k + 1].str);
        // The order of a converted hash is not predicted, so both sides are sorted and only the
        // contents compared. A compact one must match the model's order exactly.
        if (table) {
          auto sorted = m;
          std::sort(got.begin(), got.end());
          std::sort(sorted.begin(), sorted.end());
          ASSERT_EQ(got, sorted) << "step " << i;
        } else {
          ASSERT_EQ(got, m) << "step " << i;
        }
        // Goes straight to the next step: the listing has been checked here, and `want` is empty
        // for the text comparison below.
        continue;
      }
    }
    ASSERT_EQ(Show(c->Cmd(args)), want) << "step " << i << ": " << Joined(args);
  }
}

}  // namespace
}  // namespace velk::test
