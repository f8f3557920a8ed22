/*
 * Runs short Lua scripts against the channel library and compares the printed text, or the
 * reported error, with an exact string. The first two tests stay on one thread, so their channels
 * are buffered or their cases can go ahead at once. The others give two Lua states a thread
 * apiece: ShareTwoChannels makes two channels in a and passes them to b, whose script must receive
 * them from the carrier in the order they were sent. Text returned by the second thread is read
 * after join.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lib_runner.h"

namespace velk::lua::testing {
namespace {

TEST(ChannelLib, SingleState) {
  LibRunner r;
  // The buffer of 2 lets both sends finish before the first receive; an unbuffered channel would
  // leave this single thread waiting for a receiver.
  EXPECT_EQ(r.Run("local c = channel.make(2) c:send(1) c:send('two') print(c:receive()) print(c:receive())"),
            "true\t1\ntrue\ttwo\n");
  // Closing keeps what is already buffered: the 5 still comes out with true, and later receives
  // give false and nil without waiting.
  EXPECT_EQ(r.Run("local c = channel.make(2) c:send(5) c:close() print(c:receive()) print(c:receive()) "
                  "print(c:receive())"),
            "true\t5\nfalse\tnil\nfalse\tnil\n");
  EXPECT_EQ(r.Run("local c = channel.make(1) c:send({a = {1, 2}, [3] = 'x'}) local ok, t = c:receive() "
                  "print(ok, t.a[2], t[3])"),
            "true\t2\tx\n");
  // A cycle has to survive the transfer: the received table's self field must be the received
  // table itself.
  EXPECT_EQ(r.Run("local c = channel.make(1) local t = {} t.self = t c:send(t) local _, u = c:receive() "
                  "print(u.self == u)"),
            "true\n");
  EXPECT_EQ(r.Run("local c = channel.make(1) c:send(c) local _, d = c:receive() print(d == c, type(d))"),
            "true\tchannel\n");
  // The value counts as argument 2 because the colon call passes the channel as argument 1.
  const char* send = "error: user_script:1: bad argument #2 to send (can not send a function, userdata, thread "
                     "or table that has a metatable)";
  EXPECT_EQ(r.Run("channel.make(1):send(print)"), send);
  EXPECT_EQ(r.Run("channel.make(1):send(setmetatable({}, {}))"), send);
  EXPECT_EQ(r.Run("channel.make(1):send(coroutine.create(print))"), send);
  EXPECT_EQ(r.Run("local c = channel.make(1) c:close() c:send(1)"),
            "error: user_script:1: cannot send to a closed channel");
  EXPECT_EQ(r.Run("local c = channel.make(1) c:close() c:close()"),
            "error: user_script:1: channel is already closed");
  EXPECT_EQ(r.Run("channel.make(-1)"), "error: user_script:1: negative channel capacity");
  EXPECT_EQ(r.Run("print(tostring(channel.make()):sub(1, 9))"), "channel: \n");
}

TEST(ChannelLib, Select) {
  LibRunner r;
  // select returns the position of the chosen case, the value and the ok flag. The handler runs
  // before that, so its own print comes first.
  EXPECT_EQ(r.Run("local c = channel.make(1) "
                  "print(channel.select({'|<-', c}, {'default', function() print('default') end}))"),
            "default\n2\tnil\tfalse\n");
  EXPECT_EQ(r.Run("local c = channel.make(1) c:send(7) "
                  "print(channel.select({'|<-', c, function(ok, v) print('got', ok, v) end}))"),
            "got\ttrue\t7\n1\t7\ttrue\n");
  EXPECT_EQ(r.Run("local c = channel.make(1) print(channel.select({'<-|', c, 'v', function(v) print('sent', v) end})) "
                  "print(c:receive())"),
            "sent\tv\n1\tnil\tfalse\ntrue\tv\n");
  // A closed, empty channel counts as ready, so this returns at once with ok false although there
  // is no default case.
  EXPECT_EQ(r.Run("local c = channel.make(1) c:close() print(channel.select({'|<-', c}))"), "1\tnil\tfalse\n");
  EXPECT_EQ(r.Run("channel.select({'x', 1})"),
            "error: user_script:1: bad argument #1 to select (invalid channel direction:x)");
  EXPECT_EQ(r.Run("channel.select({'|<-', 1})"), "error: user_script:1: bad argument #1 to select (invalid select case)");
  EXPECT_EQ(r.Run("channel.select({'default'}, {5})"),
            "error: user_script:1: bad argument #2 to select (invalid select case)");
  EXPECT_EQ(r.Run("channel.select({'default'}, {'default'})"), "error: user_script:1: more than one default case");
  EXPECT_EQ(r.Run("channel.select()"), "error: user_script:1: bad argument #1 to select (table expected, got nil)");
  EXPECT_EQ(r.Run("channel.select({'<-|', channel.make(1), print})"),
            "error: user_script:1: bad argument #1 to select (can not send a function, userdata, thread or table "
            "that has a metatable)");
  // Both ready cases get chosen over many rounds.
  EXPECT_EQ(r.Run("local a, b = channel.make(1), channel.make(1) local seen = {0, 0} for i = 1, 200 do "
                  "a:send(1) b:send(2) local n = channel.select({'|<-', a}, {'|<-', b}) seen[n] = seen[n] + 1 "
                  "if n == 1 then b:receive() else a:receive() end end print(seen[1] > 20, seen[2] > 20)"),
            "true\ttrue\n");
}

// Makes channels `x` (buffer `xn`) and `y` (buffer `yn`) as G.x and G.y in
// a, and hands them to b through a buffered carrier, global `carrier` in b.
void ShareTwoChannels(LibRunner& a, LibRunner& b, const std::string& x, int xn, const std::string& y, int yn) {
  a.L->SetGlobal("G", LObject(LTTable, a.L->NewTable()));
  // The carrier's capacity of 2 holds both channels, so this script ends before b receives
  // anything. A failed ASSERT_EQ returns from this helper alone, which is why callers wrap the
  // call in ASSERT_NO_FATAL_FAILURE.
  ASSERT_EQ(a.Run("G." + x + " = channel.make(" + std::to_string(xn) + ") G." + y + " = channel.make(" +
                  std::to_string(yn) + ") G.carrier = channel.make(2) G.carrier:send(G." + x +
                  ") G.carrier:send(G." + y + ")"),
            "");
  b.L->SetGlobal("carrier", ShareChannel(b.L.get(), a.L->GetField(a.L->GetGlobal("G"), "carrier")));
}

TEST(ChannelLib, AcrossThreads) {
  LibRunner a, b;
  ASSERT_NO_FATAL_FAILURE(ShareTwoChannels(a, b, "ch", 0, "done", 0));
  std::string outB;
  std::thread t([&] {
    // The loop runs until the close makes ok false. The numbers 1 to 1000 give n = 1000 and sum =
    // 1000 * 1001 / 2 = 500500, sent in the order in which a prints them.
    outB = b.Run("local _, c = carrier:receive() local _, d = carrier:receive() "
                 "local sum, n = 0, 0 while true do local ok, v = c:receive() if not ok then break end "
                 "sum = sum + v n = n + 1 end d:send(n) d:send(sum)");
  });
  printBuffer = &a.out;
  std::string outA = a.Run("for i = 1, 1000 do G.ch:send(i) end G.ch:close() "
                           "print(G.done:receive()) print(G.done:receive())");
  t.join();
  EXPECT_EQ(outA, "true\t1000\ntrue\t500500\n");
  EXPECT_EQ(outB, "");
}

TEST(ChannelLib, SelectAcrossThreadsWithClose) {
  LibRunner a, b;
  ASSERT_NO_FATAL_FAILURE(ShareTwoChannels(a, b, "work", 4, "quit", 0));
  std::string outB;
  std::thread t([&] {
    outB = b.Run("local _, w = carrier:receive() local _, q = carrier:receive() local got = {} "
                 "while true do local n, v, ok = channel.select({'|<-', w}, {'|<-', q}) "
                 "if n == 2 then break end if ok then got[#got + 1] = v end end "
                 "print(#got, got[1], got[#got])");
  });
  // quit has no buffer, so the send beside a default goes through when b is parked in its select.
  // b parks once work is empty, so all 50 values have been taken by then, and the last one
  // collected is 50.
  EXPECT_EQ(a.Run("for i = 1, 50 do G.work:send(i) end while true do "
                  "local n = channel.select({'<-|', G.quit, 0}, {'default'}) if n == 1 then break end end"),
            "");
  t.join();
  // Compares from the first tab on, so the count printed before it is not checked here.
  EXPECT_EQ(outB.substr(outB.find('\t')), "\t1\t50\n");
}

// A send that wakes a select parked on two channels claims it: a second,
// non-blocking send on the other channel finds no receiver.
TEST(ChannelLib, SendClaimsAParkedSelect) {
  LibRunner a, b;
  ASSERT_NO_FATAL_FAILURE(ShareTwoChannels(a, b, "work", 4, "quit", 0));
  std::string outB;
  std::thread t([&] {
    outB = b.Run("local _, w = carrier:receive() local _, q = carrier:receive() "
                 "local n, v = channel.select({'|<-', w}, {'|<-', q}) print(n, v)");
  });
  // No hook shows b parked in its select: give it the time to get there.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Result 2 means the default ran because quit had no receiver. If b is late, the 7 waits in
  // work's buffer of 4 and the outcome is the same, though no parked select was involved.
  EXPECT_EQ(a.Run("G.work:send(7) local n = channel.select({'<-|', G.quit, 0}, {'default'}) "
                  "if n ~= 2 then error('sent to a claimed receiver') end"),
            "");
  t.join();
  EXPECT_EQ(outB, "1\t7\n");
}

}  // namespace
}  // namespace velk::lua::testing
