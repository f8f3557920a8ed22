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
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int64_t before = UsedMemory(admin);
    RespClient c;
    connect(c);
    k.run(c);
    if (!k.idleAfter) c.Close();
    // Sampled a little after the work: wait for a figure near the start.
    EXPECT_TRUE(Eventually([&] { return UsedMemory(admin) < before + (16 << 20); }, 5000, 100))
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
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Show(ping.Cmd({"PING"})), "PONG");
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LT(ms.count(), 1500);
    EXPECT_NE(c.Read().type, 0);
  }
}

}  // namespace
}  // namespace velk::test
