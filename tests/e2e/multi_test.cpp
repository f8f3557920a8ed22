// MULTI, EXEC, DISCARD, WATCH and UNWATCH against the real server.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/keyspace_fixture.h"
#include "support/resp.h"
#include "support/server.h"

namespace velk::test {
namespace {

struct Multi : SharedServerTest<Multi> {};

TEST_F(Multi, QueueAndErrors) {
  RunSteps(c, {
                  {{"MULTI"}, "OK"},
                  {{"EXEC"}, "[]"},
                  {{"EXEC"}, "ERR<ERR EXEC without MULTI>"},
                  {{"DISCARD"}, "ERR<ERR DISCARD without MULTI>"},
                  {{"MULTI"}, "OK"},
                  {{"MULTI"}, "ERR<ERR MULTI calls can not be nested>"},
                  {{"WATCH", "x"}, "ERR<ERR WATCH inside MULTI is not allowed>"},
                  {{"SET", "q:a", "1"}, "QUEUED"},
                  {{"EXEC"}, "[OK]"},
                  // A bad arity spoils the transaction.
                  {{"MULTI"}, "OK"},
                  {{"GET"}, "ERR<ERR wrong number of arguments for 'get' command>"},
                  {{"SET", "q:b", "1"}, "QUEUED"},
                  {{"EXEC"}, "ERR<EXECABORT Transaction discarded because of previous errors.>"},
                  {{"EXISTS", "q:b"}, "0"},
                  // So does an unknown command.
                  {{"MULTI"}, "OK"},
                  {{"NOSUCH"}, "ERR<ERR unknown command `NOSUCH`, with args beginning with: >"},
                  {{"EXEC"}, "ERR<EXECABORT Transaction discarded because of previous errors.>"},
                  // A runtime error is only that command's element.
                  {{"SET", "q:s", "abc"}, "OK"},
                  {{"MULTI"}, "OK"},
                  {{"INCR", "q:s"}, "QUEUED"},
                  {{"SET", "q:c", "1"}, "QUEUED"},
                  {{"EXEC"}, "[ERR<ERR value is not an integer or out of range>, OK]"},
                  {{"GET", "q:c"}, "\"1\""},
                  // DISCARD drops the queue.
                  {{"MULTI"}, "OK"},
                  {{"SET", "q:d", "1"}, "QUEUED"},
                  {{"DISCARD"}, "OK"},
                  {{"EXISTS", "q:d"}, "0"},
                  // UNWATCH inside MULTI is queued.
                  {{"MULTI"}, "OK"},
                  {{"UNWATCH"}, "QUEUED"},
                  {{"EXEC"}, "[OK]"},
              });
}

TEST_F(Multi, WatchedKeys) {
  auto other = Connect();
  RunSteps(c, {{{"SET", "w:a", "1"}, "OK"}, {{"WATCH", "w:a"}, "OK"}});
  EXPECT_EQ(Show(other->Cmd({"SET", "w:a", "2"})), "OK");
  RunSteps(c, {
                  {{"MULTI"}, "OK"},
                  {{"SET", "w:b", "x"}, "QUEUED"},
                  {{"EXEC"}, "(nil)"},
                  {{"EXISTS", "w:b"}, "0"},
                  // The watching client's own write counts too.
                  {{"WATCH", "w:a"}, "OK"},
                  {{"SET", "w:a", "3"}, "OK"},
                  {{"MULTI"}, "OK"},
                  {{"EXEC"}, "(nil)"},
                  // UNWATCH after the touch lets the queue run.
                  {{"WATCH", "w:a"}, "OK"},
                  {{"SET", "w:a", "4"}, "OK"},
                  {{"UNWATCH"}, "OK"},
                  {{"MULTI"}, "OK"},
                  {{"SET", "w:b", "y"}, "QUEUED"},
                  {{"EXEC"}, "[OK]"},
              });
  // A watched key whose time to live passes: caught by EXEC itself, or
  // touched when the active expiry removes it first.
  for (bool activePass : {false, true}) {
    RunSteps(c, {{{"SET", "w:t", "1", "PX", "50"}, "OK"}, {{"WATCH", "w:t"}, "OK"}});
    if (activePass) {
      // Removed by an active expiry pass (nothing reads the key meanwhile).
      auto expired = [&] { return std::atoll(InfoField(*other, "expired_keys").c_str()); };
      const long long before = expired();
      ASSERT_TRUE(Eventually([&] { return expired() > before; }));
    } else {
      // Past the time to live, likely before an active pass: only the clock shows it.
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    RunSteps(c, {{{"MULTI"}, "OK"}, {{"PING"}, "QUEUED"}, {{"EXEC"}, "(nil)"}});
  }
  // FLUSHALL touches watchers of existing keys only.
  RunSteps(c, {{{"SET", "w:f", "1"}, "OK"}, {{"WATCH", "w:f"}, "OK"}});
  auto flusher = Connect();
  if (flusher->Cmd({"FLUSHALL"}).type == '+') {
    RunSteps(c, {{{"MULTI"}, "OK"}, {{"EXEC"}, "(nil)"}, {{"WATCH", "w:none"}, "OK"}});
    ASSERT_EQ(Show(flusher->Cmd({"FLUSHALL"})), "OK");
    RunSteps(c, {{{"MULTI"}, "OK"}, {{"EXEC"}, "[]"}});
  }
  // RESP3 null for a touched watch.
  ASSERT_TRUE(c.Cmd({"HELLO", "3"}).ok());
  RunSteps(c, {{{"WATCH", "w:r"}, "OK"}, {{"SET", "w:r", "1"}, "OK"}, {{"MULTI"}, "OK"}});
  Reply r = c.Cmd({"EXEC"});
  EXPECT_EQ(r.type, '_');
}

TEST_F(Multi, NoCommandRunsBetweenQueuedCommands) {
  // A concurrent writer appends to the same list; the transaction's pushes
  // stay adjacent.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    RespClient w;
    ASSERT_TRUE(w.Connect("127.0.0.1", server->port));
    while (!stop) w.Cmd({"RPUSH", "iso:l", "w"});
  });
  for (int round = 0; round < 50; round++) {
    std::vector<std::string> cmds;
    c.Send({"MULTI"});
    for (int i = 0; i < 10; i++) c.Send({"RPUSH", "iso:l", "t" + std::to_string(round)});
    c.Send({"EXEC"});
    c.Read();
    for (int i = 0; i < 10; i++) c.Read();
    Reply r = c.Read();
    ASSERT_EQ(r.elems.size(), 10u) << Show(r);
    // The ten pushes got consecutive lengths.
    EXPECT_EQ(r.elems[9].integer - r.elems[0].integer, 9) << Show(r);
  }
  stop = true;
  writer.join();
}

TEST_F(Multi, AccessRefusalsWhileQueuedAndAtExec) {
  RunSteps(c, {{{"ACL", "SETUSER", "mu", "on", "nopass", "~*", "+@all", "-del"}, "OK"}});
  auto u = Connect();
  RunSteps(*u, {
                   {{"AUTH", "mu", "x"}, "OK"},
                   // A refusal while queuing spoils the transaction.
                   {{"MULTI"}, "OK"},
                   {{"DEL", "mu:x"}, "ERR<NOPERM this user has no permissions to run the DEL command or its subcommand>"},
                   {{"SET", "mu:a", "0"}, "QUEUED"},
                   {{"EXEC"}, "ERR<EXECABORT Transaction discarded because of previous errors.>"},
                   {{"EXISTS", "mu:a"}, "0"},
                   {{"MULTI"}, "OK"},
                   {{"SET", "mu:a", "1"}, "QUEUED"},
                   {{"GET", "mu:a"}, "QUEUED"},
               });
  RunSteps(c, {{{"ACL", "SETUSER", "mu", "-get"}, "OK"}});
  RunSteps(*u, {{{"EXEC"},
                 "[OK, ERR<ERR NOPERM ACLs rules changed between the moment the transaction was accumulated and EXEC "
                 "call. This command is no longer allowed for the following reason: no permission to execute the "
                 "command or subcommand>]"}});
  Reply log = c.Cmd({"ACL", "LOG", "1"});
  ASSERT_EQ(log.elems.size(), 1u);
  EXPECT_EQ(log.elems[0].elems[5].str, "multi");
  EXPECT_EQ(log.elems[0].elems[7].str, "GET");
  RunSteps(c, {{{"ACL", "DELUSER", "mu"}, "1"}});
}

}  // namespace
}  // namespace velk::test
