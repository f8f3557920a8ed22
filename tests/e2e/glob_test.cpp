// Long glob patterns against long keys and channels: KEYS, SCAN MATCH,
// pattern subscriptions and ACL key and channel patterns give the answer
// the matching rules give.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/keyspace_fixture.h"
#include "support/resp.h"

namespace velk::test {
namespace {

// Passing its own type gives this fixture its own instantiation of the base template, with static
// members separate from those of other fixtures.
struct GlobPatterns : SharedServerTest<GlobPatterns> {};

// One pattern with a string it matches and a near miss. Rows are filled by position, so the field
// order matters.
struct GlobRow {
  std::string name, pattern, matching, other;
};

// Twenty pieces of a run of "?" and a letter, after a star each.
std::string TwentyPiecePattern() {
  // The letters run from "b" to "u". Each piece needs 60 characters, so a match takes at least
  // 1200.
  std::string p;
  for (int i = 0; i < 20; i++) p += "*" + std::string(59, '?') + std::string(1, static_cast<char>('b' + i));
  return p + "*";
}
// With `all` false the last piece ends in "a" instead of "u", and "u" then occurs nowhere in the
// key. Nineteen pieces fit and the last cannot, which is costly for a matcher that goes back to
// every earlier star. The tail of 1200 characters gives the stars room to slide.
std::string TwentyPieceKey(bool all) {
  std::string k;
  for (int i = 0; i < 20; i++)
    k += std::string(59, 'a') + std::string(1, static_cast<char>(all || i < 19 ? 'b' + i : 'a'));
  return k + std::string(1200, 'a');
}

// In the "wide" row the "x" needs at least 64 characters before it. Both strings are 5001 long and
// differ only in the last character.
std::vector<GlobRow> GlobRows() {
  return {
      {"wide", "*" + std::string(64, '?') + "x*", std::string(5000, 'a') + "x", std::string(5001, 'a')},
      {"twenty pieces", TwentyPiecePattern(), TwentyPieceKey(true), TwentyPieceKey(false)},
  };
}

std::set<std::string> Strings(const Reply& r) {
  std::set<std::string> out;
  for (const Reply& e : r.elems) out.insert(e.str);
  return out;
}

TEST_F(GlobPatterns, KeysAndScanFindTheMatchingKey) {
  for (const GlobRow& row : GlobRows()) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(Do({"FLUSHALL"}), "OK");
    ASSERT_EQ(Do({"SET", row.matching, "v"}), "OK");
    ASSERT_EQ(Do({"SET", row.other, "v"}), "OK");
    EXPECT_EQ(Strings(Cmd({"KEYS", row.pattern})), std::set<std::string>{row.matching});
    // SCAN may return a key more than once or an empty page, so names are gathered in a set until
    // the cursor is "0" again. That is also the starting value, hence the do-while.
    std::set<std::string> scanned;
    std::string cursor = "0";
    do {
      Reply r = Cmd({"SCAN", cursor, "MATCH", row.pattern, "COUNT", "100"});
      ASSERT_EQ(r.elems.size(), 2u) << Show(r);
      cursor = r.elems[0].str;
      for (const auto& k : Strings(r.elems[1])) scanned.insert(k);
    } while (cursor != "0");
    EXPECT_EQ(scanned, std::set<std::string>{row.matching});
  }
}

TEST_F(GlobPatterns, PatternSubscriberGetsTheMessage) {
  for (const GlobRow& row : GlobRows()) {
    SCOPED_TRACE(row.name);
    auto sub = Connect();
    // Reading the confirmation first ensures the subscription is in place before anything is
    // published.
    ASSERT_EQ(sub->Cmd({"PSUBSCRIBE", row.pattern}).elems.size(), 3u);
    EXPECT_EQ(Do({"PUBLISH", row.other, "no"}), "0");
    EXPECT_EQ(Do({"PUBLISH", row.matching, "yes"}), "1");
    // "no" was published first, so finding "yes" here also shows that the near miss was not
    // delivered.
    Reply m = sub->Read();
    ASSERT_EQ(m.elems.size(), 4u) << Show(m);
    EXPECT_EQ(m.elems[0].str, "pmessage");
    EXPECT_EQ(m.elems[1].str, row.pattern);
    EXPECT_EQ(m.elems[2].str, row.matching);
    EXPECT_EQ(m.elems[3].str, "yes");
  }
}

TEST_F(GlobPatterns, AclPatternsAllowTheMatchingKeyAndChannel) {
  const std::string noKey = "ERR<NOPERM this user has no permissions to access one of the keys used as arguments>";
  const std::string noChannel =
      "ERR<NOPERM this user has no permissions to access one of the channels used as arguments>";
  for (const GlobRow& row : GlobRows()) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(Do({"SET", row.matching, "v"}), "OK");
    // "reset" clears the patterns of the previous row, and "nopass" lets the AUTH below succeed
    // with any password.
    ASSERT_EQ(Do({"ACL", "SETUSER", "globber", "reset", "resetchannels", "on", "nopass", "~" + row.pattern,
                  "&" + row.pattern, "+get", "+publish"}),
              "OK");
    auto u = Connect();
    ASSERT_EQ(Show(u->Cmd({"AUTH", "globber", "any"})), "OK");
    EXPECT_EQ(Show(u->Cmd({"GET", row.matching})), "\"v\"");
    EXPECT_EQ(Show(u->Cmd({"GET", row.other})), noKey);
    EXPECT_EQ(u->Cmd({"PUBLISH", row.matching, "m"}).type, ':');  // delivered to however many listen
    EXPECT_EQ(Show(u->Cmd({"PUBLISH", row.other, "m"})), noChannel);
  }
}

}  // namespace
}  // namespace velk::test
