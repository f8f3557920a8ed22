// What the server keeps about a client stays bounded, and no small request
// holds the other clients.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/resp.h"
#include "support/server.h"

namespace velk::test {
namespace {

using RecArgs = std::vector<std::string>;
// How long another client may wait on a hostile request before it counts as a
// stall: loose enough for a loaded sanitizer build, far below the minutes a
// backtracking match or an unbounded batch takes.
constexpr long long kStallMs = 5000;

int64_t UsedMemory(RespClient& c) { return std::atoll(InfoField(c, "used_memory").c_str()); }

struct ClientRecords : ::testing::Test {
  ServerProcess s;
  RespClient admin;
  void SetUp() override {
    ASSERT_TRUE(s.Start()) << s.Stdout();
    ASSERT_TRUE(admin.Connect("127.0.0.1", s.port));
    for (const RecArgs& w : std::vector<RecArgs>{
             {"ACL", "SETUSER", "limited", "on", "nopass", "~allowed:*", "&*", "+@all"},
             {"CONFIG", "SET", "slowlog-log-slower-than", "1"},
             {"CONFIG", "SET", "client-query-buffer-limit", "8mb"}})
      ASSERT_EQ(Show(admin.Cmd(w)), "OK") << w[1];
  }
  void connect(RespClient& c) { ASSERT_TRUE(c.Connect("127.0.0.1", s.port)); }
};

// Each case runs as one client and may leave records about it (ACL log,
// slow log) or hold queued commands; once it is gone, or while it idles
// with a transaction queued, the memory the server holds has not grown by
// what the client sent.
TEST_F(ClientRecords, RecordsAboutAClientKeepBoundedPrefixes) {
  const std::string big(256 * 1024, 'n');
  auto key = [&](int i) { return big + std::to_string(i); };
  struct Case {
    const char* name;
    std::function<void(RespClient&)> run;
    bool idleAfter;  // measured with the client still connected
  } cases[] = {
      {"refused keys and the client's name in the ACL log",
       [&](RespClient& c) {
         c.Cmd({"CLIENT", "SETNAME", big});
         c.Cmd({"AUTH", "limited", "x"});
         for (int i = 0; i < 128; i++) EXPECT_TRUE(c.Cmd({"GET", key(i)}).isError());
       },
       false},
      {"failed user names in the ACL log",
       [&](RespClient& c) {
         for (int i = 0; i < 128; i++) EXPECT_TRUE(c.Cmd({"AUTH", key(i), "x"}).isError());
       },
       false},
      {"the client's name in the slow log",
       [&](RespClient& c) {
         c.Cmd({"HELLO", "2", "SETNAME", big});
         for (int i = 0; i < 128; i++) c.Cmd({"EVAL", "return 1", "0"});
       },
       false},
      {"queued commands past the query buffer limit",
       [&](RespClient& c) {
         ASSERT_EQ(Show(c.Cmd({"MULTI"})), "OK");
         const std::string value(4 << 20, 'v');
         // Sent until refused: 64 of them would hold 256 MB.
         for (int i = 0; i < 64 && !c.Cmd({"SET", "k" + std::to_string(i), value}).isError(); i++) {
         }
       },
       true},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(Show(admin.Cmd({"ACL", "LOG", "RESET"})), "OK");
    ASSERT_EQ(Show(admin.Cmd({"SLOWLOG", "RESET"})), "OK");
    ASSERT_TRUE(Eventually([&] { return UsedMemory(admin) > 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the cron's figure settles: no count shows it
    const int64_t before = UsedMemory(admin);
    RespClient c;
    connect(c);
    k.run(c);
    if (!k.idleAfter) c.Close();
    // Sampled a little after the work: wait for a figure near the start.
    EXPECT_TRUE(Eventually([&] { return UsedMemory(admin) < before + (16 << 20); }, 5000, 20))
        << "before " << before << ", now " << UsedMemory(admin);
    if (k.idleAfter) {
      EXPECT_TRUE(Show(c.Cmd({"EXEC"})).find("EXECABORT") != std::string::npos);
    }
  }
}

// A small request that would cost its size squared: while it runs another
// client's PING is answered within a bound far below what it used to take.
TEST_F(ClientRecords, NoSmallRequestHoldsTheLoop) {
  const std::string text(256 * 1024, 'a');
  std::string literal = "*" + std::string(16 * 1024, 'a') + "b*";
  std::string wild = "*";
  for (int i = 0; i < 8 * 1024; i++) wild += "a?";
  wild += "b*";
  std::vector<std::string> many = {"WATCH"};
  for (int i = 0; i < 50000; i++) many.push_back("watched:" + std::to_string(i));
  RespClient setup;
  connect(setup);
  for (const RecArgs& w : std::vector<RecArgs>{{"SET", text, "v"},
                                               {"HSET", "h", text, "v"},
                                               {"SADD", "st", text},
                                               {"ZADD", "z", "1", text},
                                               {"ACL", "SETUSER", "patterned", "on", "nopass", "resetchannels",
                                                "~" + wild, "&" + wild, "+@all"}})
  {
    Reply r = setup.Cmd(w);
    ASSERT_FALSE(r.isError()) << w[0] << ": " << Show(r);
  }
  RespClient sub;
  connect(sub);
  ASSERT_TRUE(sub.Send({"PSUBSCRIBE", literal, wild}));
  sub.Read();
  sub.Read();
  struct Case {
    const char* name;
    RecArgs request;
    bool asPatterned;
  } cases[] = {
      {"WATCH of 50,000 keys", many, false},
      {"PUBLISH to pattern subscribers", {"PUBLISH", text, "m"}, false},
      {"SCAN MATCH", {"SCAN", "0", "MATCH", wild, "COUNT", "100"}, false},
      {"KEYS", {"KEYS", literal}, false},
      {"HSCAN MATCH", {"HSCAN", "h", "0", "MATCH", wild}, false},
      {"SSCAN MATCH", {"SSCAN", "st", "0", "MATCH", wild}, false},
      {"ZSCAN MATCH", {"ZSCAN", "z", "0", "MATCH", wild}, false},
      {"ACL key pattern", {"GET", text}, true},
      {"ACL channel pattern", {"PUBLISH", text, "m"}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RespClient c, ping;
    connect(c);
    connect(ping);
    if (k.asPatterned) {
      ASSERT_EQ(Show(c.Cmd({"AUTH", "patterned", "x"})), "OK");
    }
    c.timeoutMs = 120000;
    ASSERT_TRUE(c.Send(k.request));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the request is under way: nothing shows it
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Show(ping.Cmd({"PING"})), "PONG");
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LT(ms.count(), kStallMs);
    EXPECT_NE(c.Read().type, 0);
  }
}

using Reqs = std::vector<RecArgs>;

int64_t HeapBytes(RespClient& c) { return std::atoll(InfoField(c, "heap_alloc").c_str()); }

// `n` names of about 1 KB each: prefix, a number, padding, suffix.
RecArgs KiloNames(const std::string& cmd, const std::string& prefix, int n, const std::string& suffix = "") {
  RecArgs out = {cmd};
  const std::string pad(1000, 'x');
  for (int i = 0; i < n; i++) out.push_back(prefix + std::to_string(i) + pad + suffix);
  return out;
}

// Reads the replies to `reqs`: a SUBSCRIBE or PSUBSCRIBE answers one
// confirmation per name unless refused. The number of refused requests, each
// refused with the kept-records error.
int ReadKeptReplies(RespClient& h, const Reqs& reqs) {
  int refused = 0;
  for (const RecArgs& r : reqs) {
    Reply first = h.Read();
    EXPECT_TRUE(first.ok()) << r[0];
    if (first.isError()) {
      EXPECT_NE(first.str.find("query buffer limit"), std::string::npos) << first.str;
      refused++;
      continue;
    }
    if (r[0] != "SUBSCRIBE" && r[0] != "PSUBSCRIBE") continue;
    for (size_t i = 2; i < r.size(); i++) EXPECT_TRUE(h.Read().ok());
  }
  return refused;
}

// The value of `field` in the CLIENT LIST line of client `id`.
int64_t ClientListField(RespClient& admin, int64_t id, const std::string& field) {
  std::string list = admin.Cmd({"CLIENT", "LIST"}).str;
  size_t at = list.find("id=" + std::to_string(id) + " ");
  if (at == std::string::npos) return -1;
  size_t f = list.find(" " + field + "=", at);
  return f == std::string::npos ? -1 : std::atoll(list.c_str() + f + field.size() + 2);
}

// What one client asks the server to keep (watched keys, channels,
// patterns) or to build (a script's call reply, a reply it switched off)
// stays within that client's bounds: the server's memory grows little,
// another client waits little and may still write, and a refused request
// leaves nothing behind.
TEST(ClientBounds, WhatAClientKeepsOrBuildsStaysBounded) {
  const std::string member(64 * 1024, 'm');
  const std::string kilo(1024, 'k');
  Reqs watches, subs, psubs;
  for (int i = 0; i < 30; i++) {
    const std::string n = std::to_string(i);
    watches.push_back(KiloNames("WATCH", "w" + n + ":", 1000));
    subs.push_back(KiloNames("SUBSCRIBE", "c" + n + ":", 1000));
    psubs.push_back(KiloNames("PSUBSCRIBE", "p" + n + ":", 1000, "*"));
  }
  const Reqs mixed = {watches[0], watches[1], subs[0], subs[1], psubs[0], psubs[1]};
  const std::string lastWatched = watches.back()[1];
  auto none = [](RespClient&) {};
  auto replyOff = [](RespClient& h) { ASSERT_TRUE(h.Send({"CLIENT", "REPLY", "OFF"})); };
  auto bigMembers = [&](RespClient& a) {
    for (const RecArgs& w : Reqs{{"SADD", "s", member + "a", member + "b"},
                                 {"ZADD", "z", "1", member + "a", "2", member + "b"},
                                 {"HSET", "h", member + "a", member, member + "b", member}})
      ASSERT_FALSE(a.Cmd(w).isError()) << w[0];
  };
  // After a switched-off reply the client still answers, in order.
  auto answersAgain = [](RespClient& h, RespClient&, int64_t) {
    EXPECT_EQ(Show(h.Cmd({"CLIENT", "REPLY", "ON"})), "OK");
    EXPECT_EQ(Show(h.Cmd({"PING"})), "PONG");
  };
  struct Case {
    const char* name;
    std::function<void(RespClient&)> setup;    // the data, through the admin client
    std::function<void(RespClient&)> prepare;  // the client, before it sends `reqs`
    Reqs reqs;                                 // sent at once
    // Reads the replies and checks what the refused requests left.
    std::function<void(RespClient& h, RespClient& admin, int64_t id)> check;
  } cases[] = {
      {"30 WATCH of 1,000 keys of 1 KB", none, none, watches,
       [&](RespClient& h, RespClient& admin, int64_t) {
         EXPECT_GT(ReadKeptReplies(h, watches), 0);
         // A key of a refused WATCH is not watched: its change spoils nothing.
         EXPECT_EQ(Show(admin.Cmd({"SET", lastWatched, "v"})), "OK");
         EXPECT_EQ(Show(h.Cmd({"MULTI"})), "OK");
         EXPECT_EQ(Show(h.Cmd({"PING"})), "QUEUED");
         EXPECT_EQ(Show(h.Cmd({"EXEC"})), "[PONG]");
       }},
      {"30 SUBSCRIBE of 1,000 channels of 1 KB", none, none, subs,
       [&](RespClient& h, RespClient& admin, int64_t id) {
         int refused = ReadKeptReplies(h, subs);
         EXPECT_GT(refused, 0);
         EXPECT_EQ(ClientListField(admin, id, "sub"), (30 - refused) * 1000);
       }},
      {"30 PSUBSCRIBE of 1,000 patterns of 1 KB", none, none, psubs,
       [&](RespClient& h, RespClient& admin, int64_t id) {
         int refused = ReadKeptReplies(h, psubs);
         EXPECT_GT(refused, 0);
         EXPECT_EQ(ClientListField(admin, id, "psub"), (30 - refused) * 1000);
       }},
      {"watched keys, channels and patterns under one bound", none, none, mixed,
       [&](RespClient& h, RespClient& admin, int64_t id) {
         EXPECT_GT(ReadKeptReplies(h, mixed), 0);
         EXPECT_LT(ClientListField(admin, id, "sub") + ClientListField(admin, id, "psub"), 4000);
       }},
      {"a script's call reply past its memory budget",
       [&](RespClient& a) {
         ASSERT_FALSE(a.Cmd({"SADD", "s", kilo + "a", kilo + "b"}).isError());
       },
       none, Reqs{{"EVAL", "return #dudod.call('SRANDMEMBER', KEYS[1], ARGV[1])", "1", "s", "-200000"}},
       [](RespClient& h, RespClient&, int64_t) {
         Reply r = h.Read();
         EXPECT_TRUE(r.isError()) << Show(r);
         EXPECT_NE(r.str.find("reply is larger than a script may take"), std::string::npos) << r.str;
       }},
      {"SRANDMEMBER -100M with replies off", bigMembers, replyOff,
       Reqs{{"SRANDMEMBER", "s", "-100000000"}}, answersAgain},
      {"ZRANDMEMBER -100M WITHSCORES with replies off", bigMembers, replyOff,
       Reqs{{"ZRANDMEMBER", "z", "-100000000", "WITHSCORES"}}, answersAgain},
      {"HRANDFIELD -100M WITHVALUES with replies off", bigMembers, replyOff,
       Reqs{{"HRANDFIELD", "h", "-100000000", "WITHVALUES"}}, answersAgain},
      {"ZRANDMEMBER -100M with the reply skipped", bigMembers,
       [](RespClient& h) { ASSERT_TRUE(h.Send({"CLIENT", "REPLY", "SKIP"})); },
       Reqs{{"ZRANDMEMBER", "z", "-100000000"}},
       [](RespClient& h, RespClient&, int64_t) { EXPECT_EQ(Show(h.Cmd({"PING"})), "PONG"); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ServerProcess s;
    s.memoryCap = 3ULL << 30;
    ASSERT_TRUE(s.Start("", {{"ASAN_OPTIONS", "quarantine_size_mb=8:allocator_release_to_os_interval_ms=100"}}))
        << s.Stdout();
    RespClient admin, other, h;
    for (RespClient* c : {&admin, &other, &h}) ASSERT_TRUE(c->Connect("127.0.0.1", s.port));
    for (const RecArgs& w : Reqs{{"CONFIG", "SET", "client-query-buffer-limit", "8mb"},
                                 {"CONFIG", "SET", "maxmemory", "48mb"}})
      ASSERT_EQ(Show(admin.Cmd(w)), "OK") << w[2];
    k.setup(admin);
    const int64_t id = h.Cmd({"CLIENT", "ID"}).integer;
    k.prepare(h);
    const int64_t heapBefore = HeapBytes(admin);
    ASSERT_TRUE(ResetPeakResident(s.pid));
    const long long peakBefore = PeakResidentBytes(s.pid);
    std::string batch;
    for (const RecArgs& r : k.reqs) batch += EncodeCommand(r);
    h.timeoutMs = 120000;
    ASSERT_TRUE(h.SendRaw(batch));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the batch is under way: nothing shows it
    auto start = std::chrono::steady_clock::now();
    other.timeoutMs = 120000;
    EXPECT_EQ(Show(other.Cmd({"PING"})), "PONG");
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), kStallMs);
    k.check(h, admin, id);
    // The client idles, keeping what it was allowed to keep.
    EXPECT_LT(HeapBytes(admin), heapBefore + (16 << 20));
    EXPECT_LT(PeakResidentBytes(s.pid), peakBefore + (96LL << 20));
    // The memory limit's figure catches up within a few cron passes.
    const std::string mega(1 << 20, 'o');
    EXPECT_TRUE(Eventually([&] { return Show(other.Cmd({"SET", "other", mega})) == "OK"; }, 5000));
  }
}

// What a client gives back it may keep again: each kind of record fills the
// bound until refused; once dropped, as much fits again.
TEST(ClientBounds, DroppedRecordsMakeRoomAgain) {
  ServerProcess s;
  ASSERT_TRUE(s.Start()) << s.Stdout();
  RespClient admin;
  ASSERT_TRUE(admin.Connect("127.0.0.1", s.port));
  ASSERT_EQ(Show(admin.Cmd({"CONFIG", "SET", "client-query-buffer-limit", "8mb"})), "OK");
  const std::string value(1 << 20, 'v');
  struct Case {
    const char* name;
    std::function<RecArgs(int)> fill;  // the i-th request of about 1 MB
    RecArgs drop;
  } cases[] = {
      {"watched keys", [](int i) { return KiloNames("WATCH", "w" + std::to_string(i) + ":", 1000); }, {"UNWATCH"}},
      {"channels", [](int i) { return KiloNames("SUBSCRIBE", "c" + std::to_string(i) + ":", 1000); },
       {"UNSUBSCRIBE"}},
      {"patterns", [](int i) { return KiloNames("PSUBSCRIBE", "p" + std::to_string(i) + ":", 1000, "*"); },
       {"PUNSUBSCRIBE"}},
      {"queued commands", [&](int i) { return RecArgs{"SET", "k" + std::to_string(i), value}; }, {"DISCARD"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RespClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", s.port));
    const bool queued = k.drop[0] == "DISCARD";
    if (queued) {
      ASSERT_EQ(Show(c.Cmd({"MULTI"})), "OK");
    }
    // Requests accepted before the first refusal, for two rounds.
    int accepted[2] = {0, 0};
    for (int round = 0; round < 2; round++) {
      for (int i = 0; i < 40; i++) {
        RecArgs req = k.fill(i);
        ASSERT_TRUE(c.Send(req));
        Reply r = c.Read();
        if (r.isError()) break;
        // One confirmation per name for a subscription.
        if (req[0].ends_with("SUBSCRIBE")) {
          for (size_t j = 2; j < req.size(); j++) ASSERT_TRUE(c.Read().ok());
        }
        accepted[round]++;
      }
      // The drop's replies (one per name for a subscription), then a mark.
      ASSERT_TRUE(c.Send(k.drop));
      ASSERT_TRUE(c.Send({"ECHO", "dropped"}));
      for (Reply r = c.Read(); r.str != "dropped"; r = c.Read()) ASSERT_TRUE(r.ok() && !r.isError()) << Show(r);
      if (queued) {
        ASSERT_EQ(Show(c.Cmd({"MULTI"})), "OK");
      }
    }
    EXPECT_GT(accepted[0], 0);
    EXPECT_LT(accepted[0], 40);
    EXPECT_EQ(accepted[1], accepted[0]);
  }
}

}  // namespace
}  // namespace velk::test
