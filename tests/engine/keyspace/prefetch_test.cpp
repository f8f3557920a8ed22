#include "engine/keyspace/prefetch.h"

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/types/zset.h"

#include "engine/keyspace/db.h"
#include "engine/reqpath_fixture.h"

namespace velk::engine::testing {
namespace {

struct PrefetchTest : ReqPathTest {
  // Puts bytes in the query buffer without running them.
  static void Queue(Client* c, std::string_view bytes) {
    QueryBuf& qb = *c->querybuf;
    qb.MakeRoomFor(bytes.size());
    std::memcpy(qb.data + qb.len, bytes.data(), bytes.size());
    qb.len += bytes.size();
  }
};

std::string bulk(std::string_view s) { return "$" + std::to_string(s.size()) + "\r\n" + std::string(s) + "\r\n"; }

std::string req(std::initializer_list<std::string_view> args) {
  std::string r = "*" + std::to_string(args.size()) + "\r\n";
  for (std::string_view a : args) r += bulk(a);
  return r;
}

std::string getReq(int i) {
  std::string k = "k" + std::to_string(i);
  return "*2\r\n$3\r\nGET\r\n$" + std::to_string(k.size()) + "\r\n" + k + "\r\n";
}

TEST_F(PrefetchTest, ScanStopsAtBatchEndOrIncompleteRequest) {
  Client* c = NewTestClient();
  for (int i = 0; i < 40; i++) ASSERT_TRUE(c->db->dbAdd("k" + std::to_string(i), NewStringEntry("v")));
  uint64_t slots = c->db->dict->Slots();
  int64_t rehash = c->db->dict->rehashidx;

  std::string reqs;
  for (int i = 0; i < 20; i++) reqs += getReq(i);
  Queue(c, reqs);
  size_t batchEnd = 0;
  for (size_t i = 0; i < kPrefetchBatch; i++) batchEnd += getReq(static_cast<int>(i)).size();
  EXPECT_EQ(PrefetchQueuedKeys(c), batchEnd);

  // From a later position; the third request is cut short.
  c->querybuf->len = 0;
  std::string part = getReq(1) + getReq(2) + getReq(3).substr(0, 9);
  Queue(c, "PING\r\n" + part);
  c->qb_pos = 6;
  EXPECT_EQ(PrefetchQueuedKeys(c), 6 + getReq(1).size() + getReq(2).size());

  // Inline text, bad headers and empty requests end the scan where they are.
  for (std::string bad : {"GET k1\r\n", "*2\r\n$3\r\nGET\r\n#2\r\nk1\r\n", "*0\r\n", "*-1\r\n", "*2\r\n$-1\r\n",
                          "*99999999999999999999\r\n", "*1\r\n$99999999999999999999\r\n"}) {
    c->querybuf->len = 0;
    c->qb_pos = 0;
    Queue(c, getReq(1) + bad + getReq(2));
    EXPECT_EQ(PrefetchQueuedKeys(c), getReq(1).size()) << bad;
  }
  // Not from an I/O thread's read.
  c->AddFlags(CLIENT_PENDING_READ);
  EXPECT_EQ(PrefetchQueuedKeys(c), static_cast<size_t>(c->qb_pos));
  c->RemoveFlags(CLIENT_PENDING_READ);
  c->querybuf->len = 0;
  c->qb_pos = 0;
  EXPECT_EQ(c->db->dict->Slots(), slots);
  EXPECT_EQ(c->db->dict->rehashidx, rehash);
  EXPECT_EQ(c->db->GetDictSize(), 40u);
}

TEST_F(PrefetchTest, PipelinedBatchesRunInOrder) {
  Client* c = NewTestClient();
  std::string in, want;
  for (int i = 0; i < 40; i++) {
    std::string k = "key" + std::to_string(i % 7), v = "v" + std::to_string(i);
    in += "*3\r\n$3\r\nSET\r\n$" + std::to_string(k.size()) + "\r\n" + k + "\r\n$" + std::to_string(v.size()) +
          "\r\n" + v + "\r\n";
    in += "*2\r\n$3\r\nGET\r\n$" + std::to_string(k.size()) + "\r\n" + k + "\r\n";
    want += "+OK\r\n$" + std::to_string(v.size()) + "\r\n" + v + "\r\n";
    if (i == 20) {
      // The database changes in the middle of a batch.
      in += "*2\r\n$6\r\nSELECT\r\n$1\r\n5\r\n*2\r\n$3\r\nGET\r\n$4\r\nkey0\r\n";
      want += "+OK\r\n$-1\r\n";
    }
  }
  // Split in the middle of a request, then the rest.
  size_t cut = in.size() / 2 + 3;
  Feed(c, std::string_view(in).substr(0, cut));
  Feed(c, std::string_view(in).substr(cut));
  EXPECT_EQ(Output(c), want);
  EXPECT_EQ(c->db->id, 5);
  EXPECT_EQ(c->querybuf->len, 0u);
}

TEST_F(PrefetchTest, ScanLaysOutRequestsAndHashesKeys) {
  Client* c = NewTestClient();
  ASSERT_TRUE(c->db->dbAdd("k1", NewStringEntry("v")));
  std::string in = req({"SET", "k1", "abc"}) + req({"PING"}) + req({"GET", "some-key"});
  Queue(c, in);
  RequestScan scan;
  EXPECT_EQ(PrefetchQueuedKeys(c, &scan), in.size());
  ASSERT_EQ(scan.count, 3u);
  const char* data = c->querybuf->data;
  auto arg = [&](const ScannedRequest& r, size_t i) {
    const ScannedArg& a = scan.args[r.firstArg + i];
    return std::string_view(data + a.off, a.len);
  };
  EXPECT_EQ(scan.reqs[0].start, 0u);
  EXPECT_EQ(scan.reqs[0].argc, 3u);
  EXPECT_EQ(arg(scan.reqs[0], 2), "abc");
  EXPECT_EQ(scan.reqs[0].maxLen, 3u);
  EXPECT_TRUE(scan.reqs[0].hashed);
  EXPECT_EQ(scan.reqs[0].keyHash, c->db->dict->KeyHash("k1"));
  EXPECT_FALSE(scan.reqs[1].hashed);
  EXPECT_EQ(scan.reqs[2].start, scan.reqs[1].end);
  EXPECT_EQ(arg(scan.reqs[2], 1), "some-key");
  EXPECT_EQ(scan.reqs[2].keyHash, c->db->dict->KeyHash("some-key"));
  EXPECT_EQ(scan.reqs[2].end, in.size());
  c->querybuf->len = 0;
  // More arguments than places left: found, but left to the full parse.
  std::string wide = "*70\r\n";
  for (int i = 0; i < 70; i++) wide += bulk("a");
  in.clear();
  for (int i = 0; i < 3; i++) in += wide;
  Queue(c, in);
  EXPECT_EQ(PrefetchQueuedKeys(c, &scan), 0u);  // over the 64 scanned
  c->querybuf->len = 0;
  wide = "*60\r\n";
  for (int i = 0; i < 60; i++) wide += bulk("a");
  Queue(c, wide + wide + wide);
  EXPECT_EQ(PrefetchQueuedKeys(c, &scan), 3 * wide.size());
  ASSERT_EQ(scan.count, 3u);
  EXPECT_EQ(scan.reqs[0].argc, 60u);
  EXPECT_EQ(scan.reqs[1].argc, 60u);
  EXPECT_EQ(scan.reqs[2].argc, 0u);
  c->querybuf->len = 0;
}

// Length lines of every width: the scan takes what the full parse takes,
// and stops where a line is malformed or not complete.
TEST_F(PrefetchTest, ScanReadsLengthLinesOfEveryWidth) {
  Client* c = NewTestClient();
  struct Row {
    std::string line;   // the second argument's length line
    std::string bytes;  // what follows it
    int64_t len;        // its length; -1: the scan stops before the request
  };
  const std::string twelve = "000000000012";
  const Row rows[] = {
      {"$0\r\n", "\r\n", 0},
      {"$1\r\n", "a\r\n", 1},
      {"$01\r\n", "a\r\n", 1},
      {"$9\r\n", std::string(9, 'b') + "\r\n", 9},
      {"$10\r\n", std::string(10, 'c') + "\r\n", 10},
      {"$99\r\n", std::string(99, 'd') + "\r\n", 99},
      {"$100\r\n", std::string(100, 'e') + "\r\n", 100},
      {"$" + twelve + "\r\n", std::string(12, 'f') + "\r\n", 12},
      {"$0" + twelve + "\r\n", std::string(12, 'f') + "\r\n", -1},
      {"$\r\n", "\r\n", -1},
      {"$1x\r\n", "a\r\n", -1},
      {"$12\n", std::string(12, 'g') + "\r\n", -1},
      {"$-1\r\n", "\r\n", -1},
      {"#1\r\n", "a\r\n", -1},
  };
  for (const Row& r : rows) {
    std::string first = req({"GET", "k"});
    std::string in = first + "*2\r\n$3\r\nGET\r\n" + r.line + r.bytes;
    Queue(c, in);
    RequestScan scan;
    size_t reached = PrefetchQueuedKeys(c, &scan);
    if (r.len < 0) {
      EXPECT_EQ(reached, first.size()) << r.line;
      EXPECT_EQ(scan.count, 1u) << r.line;
    } else {
      EXPECT_EQ(reached, in.size()) << r.line;
      ASSERT_EQ(scan.count, 2u) << r.line;
      const ScannedArg& a = scan.args[scan.reqs[1].firstArg + 1];
      EXPECT_EQ(a.len, static_cast<uint32_t>(r.len)) << r.line;
      EXPECT_EQ(std::string_view(c->querybuf->data + a.off, a.len), r.bytes.substr(0, a.len)) << r.line;
    }
    // Every cut of a good request short of its end is incomplete.
    for (size_t cut = first.size(); r.len >= 0 && cut < in.size(); cut++) {
      c->querybuf->len = cut;
      EXPECT_EQ(PrefetchQueuedKeys(c, &scan), first.size()) << r.line << " cut " << cut;
    }
    c->querybuf->len = 0;
  }
}

// Hashes carried from the scan to the lookups stay right while the table
// grows and rehashes and keys are renamed or deleted inside one batch.
TEST_F(PrefetchTest, CarriedHashesHoldAcrossRehashAndKeyChanges) {
  Client* c = NewTestClient();
  for (int i = 0; i < 6; i++) ASSERT_TRUE(c->db->dbAdd("old" + std::to_string(i), NewStringEntry("o")));
  std::string in, want;
  for (int round = 0; round < 30; round++) {
    std::string k = "k" + std::to_string(round), r = "r" + std::to_string(round);
    in += req({"SET", k, "v" + k}) + req({"GET", k}) + req({"RENAME", k, r}) + req({"GET", k}) + req({"GET", r});
    want += "+OK\r\n" + bulk("v" + k) + "+OK\r\n$-1\r\n" + bulk("v" + k);
    in += req({"DEL", r}) + req({"GET", r}) + req({"SET", r, "w"}) + req({"GET", r});
    want += ":1\r\n$-1\r\n+OK\r\n" + bulk("w");
    in += req({"SET", k, "x"}) + req({"EXISTS", k});
    want += "+OK\r\n:1\r\n";
  }
  // All of it in one buffer, so batches are scanned while the table rehashes.
  Feed(c, in);
  EXPECT_EQ(Output(c), want);
  EXPECT_EQ(c->db->knownHash.key, nullptr);
  EXPECT_EQ(c->hashedKey, nullptr);
  // Every key sits where a lookup without a carried hash finds it.
  EXPECT_EQ(c->db->GetDictSize(), 66u);
  for (int round = 0; round < 30; round++) {
    EXPECT_NE(c->db->dict->Find("k" + std::to_string(round)), nullptr) << round;
    EXPECT_NE(c->db->dict->Find("r" + std::to_string(round)), nullptr) << round;
  }
}

// Member hints follow sorted-set commands only into sorted sets: other
// values, missing keys and every argument form answer as without hints, and
// no table changes.
TEST_F(PrefetchTest, MemberHintsOnlyReadSortedSets) {
  Client* c = NewTestClient();
  Feed(c, req({"ZADD", "zs", "1", "a", "2", "b", "3", "c"}) + req({"SET", "str", "x"}) +
              req({"GEOADD", "geo", "13.361389", "38.115556", "p"}));
  ASSERT_EQ(Output(c), ":3\r\n+OK\r\n:1\r\n");
  ClearOutput(c);
  const dict::Dict& members = ZsetOf(c->db->lookupKeyRead("zs"))->dict;
  uint64_t slots = members.Slots();
  std::vector<std::string> reqs;
  for (std::string_view key : {"zs", "str", "nokey"}) {
    for (std::string r : {req({"ZSCORE", key, "b"}), req({"zmscore", key, "c", "z"}), req({"ZRANK", key, "a"}),
                          req({"ZREVRANK", key, "a"}), req({"ZINCRBY", key, "1", "c"}),
                          req({"ZADD", key, "XX", "ch", "5", "a"}), req({"ZADD", key, "NX"}),
                          req({"GEOADD", key, "13.36", "38.11", "b"})})
      reqs.push_back(r);
  }
  std::string in;
  size_t batchEnd = 0;
  for (size_t i = 0; i < reqs.size(); i++) {
    in += reqs[i];
    if (i < kPrefetchBatch) batchEnd += reqs[i].size();
  }
  Queue(c, in);
  EXPECT_EQ(PrefetchQueuedKeys(c), batchEnd);
  EXPECT_EQ(members.Slots(), slots);
  EXPECT_EQ(members.rehashidx, -1);
  c->querybuf->len = 0;
  Feed(c, in);
  const std::string wrong = "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n";
  std::string want = bulk("2") + "*2\r\n" + bulk("3") + "$-1\r\n" + ":0\r\n:2\r\n" + bulk("4") + ":1\r\n" +
                     "-ERR wrong number of arguments for 'zadd' command\r\n:0\r\n";
  for (int i = 0; i < 2; i++) {
    // On a string every command is refused; on a missing key they answer empty.
    if (i == 0) {
      for (int j = 0; j < 6; j++) want += wrong;
      want += "-ERR wrong number of arguments for 'zadd' command\r\n" + wrong;
    } else {
      want += "$-1\r\n*2\r\n$-1\r\n$-1\r\n$-1\r\n$-1\r\n" + bulk("1") + ":0\r\n" +
              "-ERR wrong number of arguments for 'zadd' command\r\n:1\r\n";
    }
  }
  EXPECT_EQ(Output(c), want);
}

// The value hints read list, hash and set records of every encoding (and
// skip the other types) before a batch runs; the batch itself then changes,
// converts and deletes those values, and the next batches read them again.
TEST_F(PrefetchTest, ValueHintsFollowEveryEncoding) {
  Client* c = NewTestClient();
  auto big = [](int i) { return std::string(70, char('a' + i % 26)); };
  std::string setup = req({"RPUSH", "list", "a", "1", "b"}) + req({"HSET", "zh", "f", "v"}) +
                      req({"SADD", "is", "3", "1", "2"}) + req({"SADD", "ts", "x", "y"}) +
                      req({"SET", "str", "v"}) + req({"ZADD", "zs", "1", "m"});
  std::string want = ":3\r\n:1\r\n:3\r\n:2\r\n+OK\r\n:1\r\n";
  // A list of several nodes, a hash and a set past their small encodings.
  for (int i = 0; i < 300; i++) {
    std::string n = std::to_string(i);
    setup += req({"RPUSH", "biglist", big(i) + n}) + req({"HSET", "th", "f" + n, big(i)}) + req({"SADD", "bs", "m" + n});
    want += ":" + std::to_string(i + 1) + "\r\n:1\r\n:1\r\n";
  }
  Feed(c, setup);
  ASSERT_EQ(Output(c), want);
  ClearOutput(c);
  ASSERT_EQ(c->db->lookupKeyRead("zh")->Encoding, define::OBJ_ENCODING_ZIPLIST);
  ASSERT_EQ(c->db->lookupKeyRead("th")->Encoding, define::OBJ_ENCODING_HT);
  ASSERT_EQ(c->db->lookupKeyRead("is")->Encoding, define::OBJ_ENCODING_INTSET);
  ASSERT_EQ(c->db->lookupKeyRead("bs")->Encoding, define::OBJ_ENCODING_HT);
  ASSERT_EQ(c->db->lookupKeyRead("list")->Encoding, define::OBJ_ENCODING_QUICKLIST);
  ASSERT_EQ(c->db->lookupKeyRead("biglist")->Encoding, define::OBJ_ENCODING_QUICKLIST);

  struct Case {
    std::vector<std::string_view> args;
    std::string first, second;  // the replies of the first and the second round
  };
  const std::string b0 = bulk(big(0) + "0"), b1 = bulk(big(1) + "1"), h7 = bulk(big(7));
  const std::vector<Case> cases = {
      {{"LPUSH", "list", "h"}, ":4", ":1"},
      {{"RPOP", "list"}, bulk("b"), bulk("h")},
      {{"LPOP", "biglist"}, b0, b1},
      {{"RPUSH", "biglist", "t"}, ":300", ":300"},
      {{"HSET", "zh", "f", "w"}, ":0", ":0"},
      {{"HGET", "th", "f7"}, h7, h7},
      {{"SADD", "is", "0"}, ":1", ":0"},
      {{"SISMEMBER", "is", "3"}, ":1", ":1"},
      {{"SADD", "is", "word"}, ":1", ":0"},
      {{"SISMEMBER", "is", "2"}, ":1", ":1"},
      {{"SISMEMBER", "bs", "m299"}, ":1", ":1"},
      {{"SADD", "ts", "x"}, ":0", ":0"},
      {{"DEL", "list"}, ":1", ":0"},
      {{"LPUSH", "list", "n"}, ":1", ":1"},
      {{"LLEN", "list"}, ":1", ":1"},
      {{"GET", "str"}, bulk("v"), bulk("v")},
      {{"ZSCORE", "zs", "m"}, bulk("1"), bulk("1")},
      {{"HLEN", "nokey"}, ":0", ":0"},
      {{"LPOP", "list"}, bulk("n"), bulk("n")},
      {{"EXISTS", "list"}, ":0", ":0"},
  };
  auto line = [](const std::string& r) { return r.back() == '\n' ? r : r + "\r\n"; };
  std::string in, first, second;
  for (const Case& k : cases) {
    in += "*" + std::to_string(k.args.size()) + "\r\n";
    for (std::string_view a : k.args) in += bulk(a);
    first += line(k.first);
    second += line(k.second);
  }
  // The hints alone change nothing.
  Queue(c, in);
  EXPECT_GT(PrefetchQueuedKeys(c), 0u);
  EXPECT_EQ(Output(c), "");
  c->querybuf->len = 0;
  Feed(c, in + in);
  EXPECT_EQ(Output(c), first + second);
  EXPECT_EQ(c->db->lookupKeyRead("is")->Encoding, define::OBJ_ENCODING_HT);
  EXPECT_EQ(c->db->lookupKeyRead("list"), nullptr);
}

// Where the member is comes from the command's row, found by the name it is
// filed under: a renamed ZSCORE keeps its hint, and its old name has none.
TEST_F(PrefetchTest, MemberPositionsFollowTheRows) {
  ASSERT_TRUE(CmdTable().Move("ZSCORE", "ZGET"));
  Client* c = NewTestClient();
  std::string in = req({"zget", "zs", "m0"}) + req({"ZSCORE", "zs", "m0"});
  Queue(c, in);
  RequestScan scan;
  EXPECT_EQ(PrefetchQueuedKeys(c, &scan), in.size());
  c->querybuf->len = 0;
  ASSERT_TRUE(CmdTable().Move("ZGET", "ZSCORE"));
  ASSERT_EQ(scan.count, 2u);
  EXPECT_EQ(scan.reqs[0].memberArg, 2);
  EXPECT_EQ(scan.reqs[1].memberArg, 0);
}

// The scan hands each sorted-set command the hash of its member in the
// member table; the commands' own lookups and inserts use it, so members
// added through carried hashes, while the table grows and rehashes inside
// one batch, must sit where a lookup without one finds them.
TEST_F(PrefetchTest, CarriedMemberHashesFindAndPlaceMembers) {
  Client* c = NewTestClient();
  Feed(c, req({"ZADD", "zs", "1", "m0"}) + req({"SET", "str", "x"}));
  ASSERT_EQ(Output(c), ":1\r\n+OK\r\n");
  ClearOutput(c);
  // What one scan records for each form.
  std::string in = req({"ZSCORE", "zs", "m0"}) + req({"ZADD", "zs", "XX", "ch", "5", "m0"}) +
                   req({"GEOADD", "zs", "13.36", "38.11", "g0"}) + req({"ZMSCORE", "zs", "m0", "z"}) +
                   req({"ZSCORE", "str", "m0"}) + req({"ZSCORE", "nokey", "m0"}) + req({"ZINCRBY", "zs", "1", ""});
  Queue(c, in);
  RequestScan scan;
  ASSERT_EQ(PrefetchQueuedKeys(c, &scan), in.size());
  ASSERT_EQ(scan.count, 7u);
  const struct {
    uint16_t arg;
    const char* member;
  } want[] = {{2, "m0"}, {5, "m0"}, {4, "g0"}, {2, "m0"}, {2, nullptr}, {2, nullptr}, {3, nullptr}};
  for (size_t i = 0; i < scan.count; i++) {
    const ScannedRequest& r = scan.reqs[i];
    EXPECT_EQ(r.memberArg, want[i].arg) << i;
    if (!want[i].member) {
      EXPECT_EQ(r.memberBy, nullptr) << i;
      continue;
    }
    EXPECT_EQ(r.memberBy, &dict::ZsetDictType) << i;
    EXPECT_EQ(r.memberHash, zsetMemberHash(want[i].member)) << i;
  }
  c->querybuf->len = 0;

  // The score every point below gets.
  ClearOutput(c);
  Feed(c, req({"GEOADD", "ref", "13.361389", "38.115556", "p"}) + req({"ZSCORE", "ref", "p"}));
  ASSERT_EQ(Output(c).substr(0, 5), ":1\r\n$");
  const std::string point = Output(c).substr(4);
  ClearOutput(c);
  in.clear();
  std::string out;
  for (int i = 1; i <= 300; i++) {
    std::string m = "m" + std::to_string(i), g = "g" + std::to_string(i), n = std::to_string(i);
    in += req({"ZADD", "zs", n, m}) + req({"ZSCORE", "zs", m}) + req({"ZADD", "zs", "NX", "ch", "0", m}) +
          req({"GEOADD", "zs", "13.361389", "38.115556", g}) + req({"ZINCRBY", "zs", "1", m}) +
          req({"ZRANK", "zs", "m0"}) + req({"ZMSCORE", "zs", m, g});
    out += ":1\r\n" + bulk(n) + ":0\r\n:1\r\n" + bulk(std::to_string(i + 1)) + ":0\r\n";
    out += "*2\r\n" + bulk(std::to_string(i + 1)) + point;
  }
  Feed(c, in);
  // (The scan above ran nothing: m0 keeps score 1, the lowest.)
  EXPECT_EQ(Output(c), out);
  EXPECT_EQ(c->hashedMember, nullptr);
  const dict::Dict& members = ZsetOf(c->db->lookupKeyRead("zs"))->dict;
  EXPECT_EQ(members.Size(), 601u);
  for (int i = 0; i <= 300; i++) {
    EXPECT_NE(const_cast<dict::Dict&>(members).Find("m" + std::to_string(i)), nullptr) << i;
    if (i) {
      EXPECT_NE(const_cast<dict::Dict&>(members).Find("g" + std::to_string(i)), nullptr) << i;
    }
  }
}

// Pipelined score writes are walked ahead of their batch: a batch that
// also removes members, deletes the key, gives it another type, refuses
// scores and writes other keys answers exactly as the same requests sent
// one at a time, and leaves the same sets.
TEST_F(PrefetchTest, WalkedScoreWritesAnswerAsUnpipelined) {
  std::mt19937 rng(5);
  const char* scores[] = {"7", "-0", "0", "2.5", "inf", "-inf", "1e400", "nan", "abc", "+3", "39"};
  auto score = [&] { return rng() % 4 ? std::to_string(rng() % 40) : std::string(scores[rng() % 11]); };
  // Each request for keys with the given prefix.
  // Sets large enough to be walked ahead: filled at the start and again now and then.
  std::vector<std::string> fill = {"ZADD", ""};
  for (int i = 0; i < 2500; i++) {
    fill.push_back(std::to_string(i % 40));
    fill.push_back("m" + std::to_string(i));
  }
  auto fillReq = [&](const std::string& k) {
    fill[1] = k;
    std::string r = "*" + std::to_string(fill.size()) + "\r\n";
    for (const std::string& a : fill) r += bulk(a);
    return r;
  };
  std::vector<std::function<std::string(const std::string&)>> script;
  script.push_back([&](const std::string& p) { return fillReq(p + "z") + fillReq(p + "y0"); });
  for (int i = 0; i < 3000; i++) {
    const std::string key = rng() % 6 ? "z" : "y" + std::to_string(rng() % 2), m = "m" + std::to_string(rng() % 3000);
    const std::string s = score(), m2 = "m" + std::to_string(rng() % 3000), s2 = score();
    const unsigned kind = rng() % 100;
    script.push_back([=, &fillReq](const std::string& p) {
      const std::string k = p + key;
      if (kind < 2) return fillReq(k);
      if (kind < 45) return req({"ZADD", k, s, m});
      if (kind < 60) return req({"ZINCRBY", k, s, m});
      if (kind < 64) return req({"ZADD", k, "INCR", s, m});
      if (kind < 67) return req({"ZADD", k, kind % 2 ? "NX" : "XX", "CH", s, m});
      if (kind < 70) return req({"ZADD", k, s, m, s2, m2});
      if (kind < 80) return req({"ZREM", k, m});
      if (kind < 82) return req({"DEL", k});
      if (kind < 83) return req({"SET", k, "x"});
      if (kind < 84) return req({"DEL", k});
      if (kind < 86) return req({"zadd", k, s, m});
      if (kind < 93) return req({"ZSCORE", k, m});
      return req({"ZRANK", k, m});
    });
  }
  Client* piped = NewTestClient();
  Client* single = NewTestClient();
  std::string in;
  for (const auto& r : script) in += r("p:");
  Feed(piped, in);
  std::string want;
  for (const auto& r : script) {
    Feed(single, r("s:"));
    want += Output(single);
    ClearOutput(single);
  }
  const std::string got = Output(piped);
  const size_t at = std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
  EXPECT_EQ(got.size(), want.size());
  EXPECT_EQ(got.substr(at, 80), want.substr(std::min(at, want.size()), 80)) << "at byte " << at;
  ClearOutput(piped);
  for (std::string key : {"z", "y0", "y1"}) {
    Feed(piped, req({"ZRANGE", "p:" + key, "0", "-1", "WITHSCORES"}));
    Feed(single, req({"ZRANGE", "s:" + key, "0", "-1", "WITHSCORES"}));
    EXPECT_EQ(Output(piped), Output(single)) << key;
    ClearOutput(piped);
    ClearOutput(single);
  }
}

}  // namespace
}  // namespace velk::engine::testing
