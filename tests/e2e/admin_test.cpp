// CONFIG, INFO, COMMAND, MEMORY and the server administration commands
// against the real server.
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/keyspace_fixture.h"
#include "support/resp.h"
#include "support/server.h"

namespace velk::test {
namespace {

// Talks to a running server through its command protocol and compares replies, mostly in their
// printed form, with exact expected text. The Admin tests go through the fixture's main connection
// c and open extra connections where a second protocol version, a fresh login or a blocked client
// is needed. Settings, databases and counters on that server carry over from step to step, so the
// order inside a command table matters, and a test undoes changes that later steps would trip
// over. The AdminFile tests start processes of their own, because they rewrite the configuration,
// run without a file or end the server.
struct Admin : SharedServerTest<Admin> {};

// Keeps one entry per top-level element, whatever its type, so positions in the result match
// positions in the reply. MEMORY STATS relies on this to look up names by index.
std::vector<std::string> Strs(const Reply& r) {
  std::vector<std::string> out;
  for (const Reply& e : r.elems) out.push_back(e.str);
  return out;
}

TEST_F(Admin, ConfigGetPatterns) {
  Reply all = Cmd({"CONFIG", "GET", "*"});
  // The reply is a flat list of name, value, name, value: 132 elements are 66 parameters, with
  // names at even indexes, so index 130 is the last name. Adding or removing a parameter changes
  // this count. ASSERT stops the test before the fixed indexes below could run past a shorter
  // reply.
  ASSERT_EQ(all.elems.size(), 132u) << Show(all);
  EXPECT_EQ(all.elems[0].str, "Bind");
  EXPECT_EQ(all.elems[2].str, "Port");
  EXPECT_EQ(all.elems[130].str, "IptableSegment");
  Reply dashed = Cmd({"CONFIG", "GET", "*-*"});
  // An empty reply would let the loop below pass without checking anything.
  ASSERT_FALSE(dashed.elems.empty());
  // Steps by two to look at names only; a value need not contain a dash.
  for (size_t i = 0; i < dashed.elems.size(); i += 2)
    EXPECT_NE(dashed.elems[i].str.find('-'), std::string::npos) << dashed.elems[i].str;
  struct Case {
    std::string pattern;
    std::vector<std::string> names;
  };
  // Matching ignores case, but the reply carries the parameter's own spelling: both "port" and
  // "PORT" give "Port". A trailing star also matches nothing at all, so "repl-diskless-sync*"
  // finds the bare name as well as the longer one. A pattern without a match gives an empty list,
  // not an error.
  const std::vector<Case> cases = {
      {"port", {"Port"}},
      {"PORT", {"Port"}},
      {"appendonly", {"AppendOnly"}},
      {"APPENDONLY", {"AppendOnly"}},
      {"lfu-log-factor", {"lfu-log-factor"}},
      {"repl-diskless-sync*", {"repl-diskless-sync", "repl-diskless-sync-delay"}},
      {"groutine-max-cpu-num", {"groutine-max-cpu-num"}},
      {"nosuchthing", {}},
  };
  for (const Case& k : cases) {
    Reply r = Cmd({"CONFIG", "GET", k.pattern});
    std::vector<std::string> names;
    for (size_t i = 0; i < r.elems.size(); i += 2) names.push_back(r.elems[i].str);
    // Comparing whole lists also catches extra names and a changed order.
    EXPECT_EQ(names, k.names) << k.pattern;
  }
  EXPECT_EQ(Do({"CONFIG", "GET", "save"}), "[\"Save\", \"\"]");
  // HELLO 3 changes the protocol of the connection it is sent on, so it goes to a separate one and
  // c keeps getting flat arrays. Here the reply is a map, type '%', even when no name matches; its
  // elements still arrive as name then value, so one parameter counts as 2.
  auto r3 = Connect();
  ASSERT_TRUE(r3->Cmd({"HELLO", "3"}).ok());
  EXPECT_EQ(r3->Cmd({"CONFIG", "GET", "nosuch"}).type, '%');
  Reply m = r3->Cmd({"CONFIG", "GET", "port"});
  EXPECT_EQ(m.type, '%');
  EXPECT_EQ(m.elems.size(), 2u);
}

// A refused CONFIG SET names the parameter as the client typed it, and for a bad number also the
// allowed range. Sizes take units and read back in bytes: 100mb becomes 100 * 1024 * 1024 =
// 104857600. Memory limit and append-only mode are set back within the same table, so the later
// steps run under neither.
TEST_F(Admin, ConfigSetErrorsAndSideEffects) {
  RunSteps(c, {
                  {{"CONFIG", "SET", "maxclients2", "1"}, "ERR<ERR Unsupported CONFIG parameter: maxclients2>"},
                  {{"CONFIG", "SET", "port", "1"}, "ERR<ERR Unsupported CONFIG parameter: port>"},
                  {{"CONFIG", "SET", "timeout", "abc"},
                   "ERR<ERR Invalid argument 'abc' for CONFIG SET 'timeout' (Network.Timeout allows 0 to "
                   "9223372036854775807; 0 never closes)>"},
                  {{"CONFIG", "SET", "maxmemory", "abc"},
                   "ERR<ERR Invalid argument 'abc' for CONFIG SET 'maxmemory' (MemoryManagement.MaxMemory allows a "
                   "size of 0 to 18446744073709551615 bytes; 0 no limit)>"},
                  {{"CONFIG", "SET", "dbfilename", "a/b.rdb"}, "ERR<ERR dbfilename can't be a path, just a filename>"},
                  {{"CONFIG", "SET", "MaxMemory", "100mb"}, "OK"},
                  {{"CONFIG", "GET", "maxmemory"}, "[\"MaxMemory\", \"104857600\"]"},
                  {{"CONFIG", "SET", "maxmemory", "0"}, "OK"},
                  {{"CONFIG", "SET", "appendonly", "yes"}, "OK"},
                  {{"CONFIG", "GET", "appendonly"}, "[\"AppendOnly\", \"yes\"]"},
                  {{"CONFIG", "SET", "appendonly", "no"}, "OK"},
                  {{"CONFIG", "GET", "appendonly"}, "[\"AppendOnly\", \"no\"]"},
                  {{"CONFIG", "RESETSTAT", "x"},
                   "ERR<ERR Unknown subcommand or wrong number of arguments for 'RESETSTAT'. Try CONFIG HELP.>"},
                  {{"CONFIG", "GET"}, "ERR<ERR Unknown subcommand or wrong number of arguments for 'GET'. Try CONFIG HELP.>"},
                  {{"CONFIG", "nosuch"},
                   "ERR<ERR Unknown subcommand or wrong number of arguments for 'nosuch'. Try CONFIG HELP.>"},
              });
  EXPECT_EQ(Cmd({"CONFIG", "HELP"}).elems.size(), 11u);
  // requirepass: new connections must authenticate; the old one stays in.
  RunSteps(c, {{{"CONFIG", "SET", "requirepass", "pw"}, "OK"}});
  // Connected after the password was set, so its first command is refused until AUTH succeeds.
  auto d = Connect();
  RunSteps(*d, {{{"PING"}, "ERR<NOAUTH Authentication required.>"}, {{"AUTH", "pw"}, "OK"}});
  // c must still be accepted here, as it is the connection that clears the password again. Without
  // that, each later new connection would be refused with NOAUTH.
  RunSteps(c, {{{"PING"}, "PONG"}, {{"CONFIG", "SET", "requirepass", ""}, "OK"}});
  auto e = Connect();
  EXPECT_EQ(Show(e->Cmd({"PING"})), "PONG");
  // slowlog-max-len: a lower limit trims at the next record.
  RunSteps(c, {{{"CONFIG", "SET", "slowlog-log-slower-than", "0"}, "OK"}, {{"CONFIG", "SET", "slowlog-max-len", "1"}, "OK"}});
  // RESETSTAT zeroes the command counters INFO shows; RESETSTAT itself is
  // counted once it has run, INFO only after its report.
  RunSteps(c, {{{"CONFIG", "RESETSTAT"}, "OK"}});
  Reply info = Cmd({"INFO", "stats"});
  // The line ending is part of the searched text, so a count such as 12 cannot pass for 1.
  EXPECT_NE(info.str.find("total_commands_processed:1\r\n"), std::string::npos) << info.str;
  // Zero because c, d and e all connected before the reset.
  EXPECT_NE(info.str.find("total_connections_received:0\r\n"), std::string::npos) << info.str;
}

// Field names of one INFO section, in order.
const std::map<std::string, std::vector<std::string>> kSections = {
    {"Server",
     {"VELK_version", "dudod_version", "VELK_mode", "dudod_mode", "os", "arch_bits", "process_id", "run_id", "tcp_port",
      "uptime_in_seconds", "uptime_in_days", "hz", "lru_clock", "executable", "config_file"}},
    {"Clients", {"connected_clients", "blocked_clients"}},
    {"Memory",
     {"used_memory", "used_memory_human", "used_memory_rss", "used_memory_rss_human", "used_memory_peak",
      "used_memory_peak_human", "total_system_memory", "total_system_memory_human", "heap_alloc", "heap_alloc_human",
      "heap_inuse", "heap_inuse_human", "lookups", "next_gc", "next_gc_human", "last_gc", "num_gc", "num_forced_gc",
      "maxmemory", "maxmemory_human", "maxmemory_policy", "lazyfree_pending_objects"}},
    {"Persistence",
     {"rdb_changes_since_last_save", "rdb_bgsave_in_progress", "rdb_last_save_time", "rdb_last_bgsave_status",
      "rdb_last_bgsave_time_sec", "rdb_current_bgsave_time_sec", "aof_enabled", "aof_rewrite_in_progress",
      "aof_rewrite_scheduled", "aof_last_rewrite_time_sec", "aof_current_rewrite_time_sec", "aof_last_bgrewrite_status",
      "aof_last_write_status"}},
    {"Stats",
     {"total_connections_received", "total_commands_processed", "stat_net_input_bytes", "stat_net_output_bytes",
      "rejected_connections", "sync_full", "sync_partial_ok", "sync_partial_err", "expired_keys", "evicted_keys",
      "expired_stale_perc", "expired_time_cap_reached_count", "keyspace_hits", "keyspace_misses", "pubsub_channels",
      "pubsub_patterns", "slave_expires_tracked_keys"}},
    {"Replication",
     {"role", "connected_slaves", "master_replid", "master_replid2", "master_repl_offset", "second_repl_offset",
      "repl_backlog_active", "repl_backlog_size", "repl_backlog_first_byte_offset", "repl_backlog_histlen",
      "repl_last_start_time", "repl_last_repl_time", "repl_last_master_addr"}},
    {"CPU", {"used_cpu_sys", "used_cpu_user", "used_cpu_sys_children", "used_cpu_user_children"}},
    {"Cluster", {"cluster_enabled"}},
    {"Keyspace", {}},
};

// The map above iterates in alphabetical order, so the order of the report needs a list of its
// own. Each name here must also be a key of that map, since the lookup by at() throws for an
// unknown one.
const std::vector<std::string> kOrder = {"Server", "Clients", "Memory", "Persistence", "Stats",
                                         "Replication", "CPU", "Cluster", "Keyspace"};

// Section name -> its "name:value" lines; checks the frame on the way.
std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> Parse(const std::string& text) {
  // A list of pairs rather than a map keeps the order and any repeated section or field, so the
  // callers can detect both.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find("\r\n", pos);
    // The ASSERT macros need a function returning void, so a bad line is recorded with EXPECT and
    // handled by hand. The break below is required: npos + 2 wraps around to 1, and the loop would
    // start over near the beginning of the text.
    EXPECT_NE(eol, std::string::npos) << "line without CRLF";
    if (eol == std::string::npos) break;
    std::string line = text.substr(pos, eol - pos);
    pos = eol + 2;
    // Blank lines separate the sections and carry no data.
    if (line.empty()) continue;
    // rfind with position 0 can only match at the start, which makes it a prefix test.
    if (line.rfind("# ", 0) == 0) {
      out.push_back({line.substr(2), {}});
      continue;
    }
    // Splits at the first colon, so a value that contains colons itself stays whole.
    size_t colon = line.find(':');
    EXPECT_NE(colon, std::string::npos) << line;
    EXPECT_FALSE(out.empty()) << line;
    // The failed checks above do not leave the function; without this line a field ahead of the
    // first section header would call back() on an empty list.
    if (colon == std::string::npos || out.empty()) continue;
    out.back().second.push_back({line.substr(0, colon), line.substr(colon + 1)});
  }
  return out;
}

// Accepts an optional leading minus, then digits with at most one dot: "-12.5" passes, while
// "1.2.3" fails at its second dot and "1e5" at the letter. The empty string is rejected first,
// which also keeps v[0] from being read there.
bool IsNumber(const std::string& v) {
  if (v.empty()) return false;
  size_t i = v[0] == '-' ? 1 : 0;
  bool dot = false;
  for (; i < v.size(); i++) {
    if (v[i] == '.' && !dot) dot = true;
    else if (v[i] < '0' || v[i] > '9') return false;
  }
  return true;
}

TEST_F(Admin, InfoSectionsLineByLine) {
  // One key with a time to live and one without: the Keyspace check below expects expires=1. A key
  // with an expiry left in database 0 by another test would change that number.
  RunSteps(c, {{{"SET", "info:k", "v"}, "OK"}, {{"SET", "info:t", "v", "EX", "100"}, "OK"}});
  Reply r = Cmd({"INFO"});
  ASSERT_EQ(r.type, '$');
  // The report ends with a blank line after its last section.
  EXPECT_EQ(r.str.substr(r.str.size() - 4), "\r\n\r\n");
  auto sections = Parse(r.str);
  // Must stop the test on a mismatch, because the loop indexes sections by the positions of
  // kOrder.
  ASSERT_EQ(sections.size(), kOrder.size());
  for (size_t i = 0; i < kOrder.size(); i++) {
    EXPECT_EQ(sections[i].first, kOrder[i]);
    std::vector<std::string> names;
    for (const auto& [n, v] : sections[i].second) names.push_back(n);
    // The fields of this section are databases, not fixed names. Exactly one line is expected, so
    // keys left in another database would fail here; the number of keys and the average time to
    // live stay open.
    if (kOrder[i] == "Keyspace") {
      ASSERT_EQ(sections[i].second.size(), 1u);
      EXPECT_EQ(sections[i].second[0].first, "db0");
      EXPECT_EQ(sections[i].second[0].second.rfind("keys=", 0), 0u);
      EXPECT_NE(sections[i].second[0].second.find(",expires=1,avg_ttl="), std::string::npos);
      continue;
    }
    EXPECT_EQ(names, kSections.at(kOrder[i])) << kOrder[i];
    for (const auto& [n, v] : sections[i].second) {
      // Lists the fields that may hold something other than a number. The find() tests cover whole
      // families: "human" matches used_memory_human and "replid" matches both master_replid and
      // master_replid2. A new field with a text value has to be added here, or the number check
      // fails.
      bool text = n.find("human") != std::string::npos || n == "VELK_version" || n == "dudod_version" ||
                  n.find("mode") != std::string::npos || n == "os" || n == "arch_bits" || n == "run_id" ||
                  n == "executable" || n == "config_file" || n == "maxmemory_policy" ||
                  n.find("status") != std::string::npos || n == "role" || n.find("replid") != std::string::npos ||
                  n == "repl_last_master_addr";
      if (!text) {
        EXPECT_TRUE(IsNumber(v)) << n << "=" << v;
      }
    }
  }
  // Fixed values.
  auto field = [&](const std::string& sec, const std::string& name) {
    for (const auto& s : sections) {
      if (s.first != sec) continue;
      for (const auto& [n, v] : s.second) {
        if (n == name) return v;
      }
    }
    // A marker instead of an empty string, so a missing field cannot be mistaken for an empty one.
    // The type is spelled out because both returns of the lambda must deduce the same one.
    return std::string("<missing>");
  };
  EXPECT_EQ(field("Server", "VELK_version"), "v2.0");
  EXPECT_EQ(field("Server", "VELK_mode"), "standalone");
  EXPECT_EQ(field("Server", "hz"), "10");
  EXPECT_EQ(field("Server", "tcp_port"), std::to_string(server->port));
  EXPECT_EQ(field("Server", "config_file"), server->dir + "/conf.yaml");
  EXPECT_EQ(field("Replication", "role"), "master");
  EXPECT_EQ(field("Cluster", "cluster_enabled"), "0");

  EXPECT_EQ(Cmd({"INFO", "default"}).str.size() > 0, true);
  Reply server1 = Cmd({"INFO", "SERVER"});
  // The section name is accepted in upper case, while the header keeps its own spelling.
  EXPECT_EQ(server1.str.rfind("# Server\r\nVELK_version:v2.0\r\n", 0), 0u);
  RunSteps(c, {
                  {{"INFO", "all"}, "\"\""},
                  {{"INFO", "everything"}, "\"\""},
                  {{"INFO", "a", "b"}, "ERR<ERR syntax error>"},
              });
  // Named only: neither service runs here.
  EXPECT_EQ(Cmd({"INFO", "services"}).str,
            "# Services\r\nexporter_status:off\r\nexporter_restarts:0\r\nexporter_failed_starts:0\r\n"
            "exporter_retry_in_ms:0\r\nexporter_last_error:\r\nproxy_status:off\r\nproxy_restarts:0\r\n"
            "proxy_failed_starts:0\r\nproxy_retry_in_ms:0\r\nproxy_last_error:\r\n");
  EXPECT_FALSE(Has(Cmd({"INFO"}).str, "# Services"));
  auto r3 = Connect();
  ASSERT_TRUE(r3->Cmd({"HELLO", "3"}).ok());
  // Sent and read as raw bytes because the framing itself is under test, which a parsed reply
  // would hide.
  ASSERT_TRUE(r3->SendRaw("*2\r\n$4\r\nINFO\r\n$7\r\ncluster\r\n"));
  std::string raw = r3->ReadRaw(40);
  // The verbatim string holds 34 bytes: 4 for "txt:", 11 for the header line and 19 for the field
  // line, CRLFs included. With the 5 bytes of "=34" and its CRLF the compared prefix is 39 bytes
  // long, just within the 40 asked for.
  EXPECT_EQ(raw.rfind("=34\r\ntxt:# Cluster\r\ncluster_enabled:0\r\n", 0), 0u) << raw;
}

TEST_F(Admin, ServerAndDatabaseCommands) {
  // Database 3 is emptied first so that the DBSIZE numbers below are exact.
  RunSteps(c, {
                  {{"SELECT", "3"}, "OK"},
                  {{"FLUSHDB"}, "OK"},
                  {{"SET", "a", "1"}, "OK"},
                  {{"SET", "b", "2", "PX", "300"}, "OK"},
                  // A pause holds the active expiry back.
                  {{"CLIENT", "PAUSE", "3000", "WRITE"}, "OK"},
              });
  // Past the time to live, with no removal to wait for.
  usleep(400000);
  // The sleep of 400 ms is longer than b's 300 ms and well inside the 3000 ms pause, so b is past
  // its time but still counted. After the swap c stays on index 3 and sees what was in 4, hence 0,
  // and finds "a" by selecting 4. Indexes run from 0 to 15, so 16 is refused. The last step puts c
  // back on database 0.
  RunSteps(c, {
                  // Expired keys not yet removed still count.
                  {{"DBSIZE"}, "2"},
                  {{"CLIENT", "UNPAUSE"}, "OK"},
                  {{"SWAPDB", "3", "4"}, "OK"},
                  {{"DBSIZE"}, "0"},
                  {{"SELECT", "4"}, "OK"},
                  {{"GET", "a"}, "\"1\""},
                  {{"SWAPDB", "0", "0"}, "OK"},
                  {{"SWAPDB", "0", "16"}, "ERR<ERR DB index is out of range>"},
                  {{"SWAPDB", "-1", "0"}, "ERR<ERR DB index is out of range>"},
                  {{"SWAPDB", "x", "0"}, "ERR<ERR invalid first DB index>"},
                  {{"SWAPDB", "0", "y"}, "ERR<ERR invalid second DB index>"},
                  {{"FLUSHDB", "ASYNC"}, "OK"},
                  {{"DBSIZE"}, "0"},
                  {{"FLUSHDB", "SYNC"}, "ERR<ERR syntax error>"},
                  {{"FLUSHALL", "SYNC"}, "ERR<ERR syntax error>"},
                  {{"FLUSHALL", "ASYNC", "x"}, "ERR<ERR syntax error>"},
                  {{"VERSION"}, "VELK v2.0"},
                  {{"VERSION", "x"}, "ERR<ERR Unknown subcommand or wrong number of arguments for 'x'. Try VERSION HELP.>"},
                  {{"SHUTDOWN", "foo"}, "ERR<ERR syntax error>"},
                  {{"SHUTDOWN", "NOSAVE", "x"}, "ERR<ERR syntax error>"},
                  {{"LOLWUT", "x"}, "ERR<ERR Unknown subcommand or wrong number of arguments for 'x'. Try LOLWUT HELP.>"},
                  {{"SELECT", "0"}, "OK"},
              });
  EXPECT_EQ(Cmd({"LOLWUT"}).type, '$');
  // Taken before SAVE so that the save time must lie between this moment and the check at the end.
  // Both bounds are inclusive because the times are whole seconds and the save can fall within
  // one.
  int64_t beforeSave = static_cast<int64_t>(time(nullptr));
  EXPECT_EQ(Show(Cmd({"SAVE"})), "OK");
  Reply t = Cmd({"TIME"});
  // Two strings, the seconds and the microseconds within that second, so the second one stays
  // below 1000000.
  ASSERT_EQ(t.elems.size(), 2u);
  EXPECT_NEAR(std::stoll(t.elems[0].str), static_cast<long long>(time(nullptr)), 5);
  EXPECT_LT(std::stoll(t.elems[1].str), 1000000);
  Reply last = Cmd({"LASTSAVE"});
  EXPECT_EQ(last.type, ':');
  EXPECT_GE(last.integer, beforeSave);
  EXPECT_LE(last.integer, static_cast<int64_t>(time(nullptr)));
}

// The list starts in database 5, while one client watches and another blocks on the same key name
// in database 6, where it does not exist. Only the swap brings the list to them.
TEST_F(Admin, SwapdbTouchesWatchersAndWakesBlockedPops) {
  auto w = Connect();
  RunSteps(c, {{{"SELECT", "5"}, "OK"}, {{"RPUSH", "swap:l", "x"}, "1"}});
  c.Cmd({"SELECT", "0"});
  RunSteps(*w, {{{"SELECT", "6"}, "OK"}, {{"WATCH", "swap:l"}, "OK"}});
  auto blocked = Connect();
  ASSERT_EQ(Show(blocked->Cmd({"SELECT", "6"})), "OK");
  // Send without reading, as the reply comes only after the swap further down.
  ASSERT_TRUE(blocked->Send({"BLPOP", "swap:l", "5"}));
  // Without this wait the swap could run before BLPOP is blocked; the pop would then find the list
  // at once and no wake-up would be tested.
  ASSERT_TRUE(WaitBlocked(c, 1));
  EXPECT_EQ(Do({"SWAPDB", "5", "6"}), "OK");
  EXPECT_EQ(Show(blocked->Read()), "[\"swap:l\", \"x\"]");
  // The swap and the pop both changed the watched key's database after WATCH, so EXEC gives nil
  // and the queued PING does not run.
  RunSteps(*w, {{{"MULTI"}, "OK"}, {{"PING"}, "QUEUED"}, {{"EXEC"}, "(nil)"}});
}

TEST_F(Admin, CommandIntrospection) {
  Reply all = Cmd({"COMMAND"});
  Reply count = Cmd({"COMMAND", "COUNT"});
  // Pinned on purpose to one number: adding or removing a command means changing it. The full
  // listing must agree with it.
  EXPECT_EQ(count.integer, 213);
  EXPECT_EQ(static_cast<int64_t>(all.elems.size()), count.integer);
  // An unknown name gets a null in its own place, so the entries stay in the order of the request.
  Reply info = Cmd({"COMMAND", "INFO", "get", "nosuch", "memory"});
  ASSERT_EQ(info.elems.size(), 3u);
  // After the name comes the argument count, command name included: 2 is exact, while the -2 of
  // memory below means at least 2. The three numbers after the flags are first key, last key and
  // step; they are 0 for memory, whose keys depend on the subcommand.
  EXPECT_EQ(Show(info.elems[0]), "[\"get\", 2, [readonly, fast], 1, 1, 1, [@read, @string, @fast]]");
  EXPECT_TRUE(info.elems[1].null);
  EXPECT_EQ(Show(info.elems[2]), "[\"memory\", -2, [readonly, random, movablekeys], 0, 0, 0, [@read, @slow]]");
  Reply acl = Cmd({"COMMAND", "INFO", "acl"});
  EXPECT_EQ(Show(acl.elems[0]), "[\"acl\", -2, [admin, noscript, loading, stale], 0, 0, 0, [@admin, @slow, @dangerous]]");
  // GETKEYS checks the argument count of the inner command before it looks for keys, so "set k"
  // fails on the count. For commands that state their number of keys, that number decides: EVAL
  // with 2 gives k1 and k2 but not a, and ZUNIONSTORE with 3 but only two sources is refused.
  RunSteps(c, {
                  {{"COMMAND", "INFO"}, "ERR<ERR Unknown subcommand or wrong number of arguments for 'INFO'. Try COMMAND HELP.>"},
                  {{"COMMAND", "GETKEYS", "SET", "k", "v"}, "[\"k\"]"},
                  {{"COMMAND", "GETKEYS", "MSET", "a", "1", "b", "2"}, "[\"a\", \"b\"]"},
                  {{"COMMAND", "GETKEYS", "set", "k"}, "ERR<ERR Invalid number of arguments specified for command>"},
                  {{"COMMAND", "GETKEYS", "PING"}, "ERR<ERR The command has no key arguments>"},
                  {{"COMMAND", "GETKEYS", "NOSUCH"}, "ERR<ERR Invalid command specified>"},
                  {{"COMMAND", "GETKEYS", "MEMORY", "USAGE", "k"}, "[\"k\"]"},
                  {{"COMMAND", "GETKEYS", "memory", "usage", "k"}, "[\"k\"]"},
                  {{"COMMAND", "GETKEYS", "MEMORY", "STATS", "x"}, "ERR<ERR Invalid arguments specified for command>"},
                  {{"COMMAND", "GETKEYS", "EVAL", "s", "2", "k1", "k2", "a"}, "[\"k1\", \"k2\"]"},
                  // The sources first, then the destination, as the extractor lists them.
                  {{"COMMAND", "GETKEYS", "ZUNIONSTORE", "d", "2", "a", "b"}, "[\"a\", \"b\", \"d\"]"},
                  {{"COMMAND", "GETKEYS", "ZUNIONSTORE", "d", "3", "a", "b"}, "ERR<ERR Invalid arguments specified for command>"},
              });
  EXPECT_EQ(Cmd({"COMMAND", "HELP"}).elems.size(), 11u);
  auto r3 = Connect();
  ASSERT_TRUE(r3->Cmd({"HELLO", "3"}).ok());
  Reply g = r3->Cmd({"COMMAND", "INFO", "get"});
  // Under protocol 3 the flags (index 2) and the categories (index 6) are sets, type '~'.
  EXPECT_EQ(g.elems[0].elems[2].type, '~');
  EXPECT_EQ(g.elems[0].elems[6].type, '~');
}

TEST_F(Admin, MemoryUsageByTypeAndEncoding) {
  std::vector<std::string> intset = {"SADD", "mem:is"};
  for (int i = 0; i < 10; i++) intset.push_back(std::to_string(i));
  std::vector<std::string> hashHT = {"HSET", "mem:hh"};
  for (int i = 0; i < 600; i++) {
    hashHT.push_back("f" + std::to_string(i));
    hashHT.push_back("v");
  }
  // The exact member counts matter, as the sizes expected further down are computed from them.
  ASSERT_EQ(c.Cmd(intset).integer, 10);
  ASSERT_EQ(c.Cmd(hashHT).integer, 600);
  // Each total includes a key part of key length + 40. A string adds its length + 48, so "abc"
  // holding "hello" gives 5 + 48 + 3 + 40 = 96. The integer set gives 20 + 88 + 6 + 40 = 154. The
  // sample count makes no difference for a plain string.
  RunSteps(c, {
                  {{"SET", "abc", "hello"}, "OK"},
                  {{"MEMORY", "USAGE", "abc"}, "96"},
                  {{"MEMORY", "USAGE", "nosuch"}, "(nil)"},
                  // Ten 2-byte members: 10 * 2 + 88, plus the key part.
                  {{"MEMORY", "USAGE", "mem:is"}, std::to_string(10 * 2 + 88 + 6 + 40)},
                  {{"MEMORY", "USAGE", "abc", "SAMPLES", "3"}, "ERR<ERR syntax error>"},
                  {{"MEMORY", "USAGE", "abc", "SAMPLE"}, "ERR<ERR syntax error>"},
                  {{"MEMORY", "USAGE", "abc", "SAMPLE", "-1"}, "ERR<ERR syntax error>"},
                  {{"MEMORY", "USAGE", "abc", "SAMPLE", "x"}, "ERR<ERR value is not an integer or out of range>"},
                  {{"MEMORY", "USAGE", "abc", "sample", "0"}, "96"},
                  {{"MEMORY", "USAGE", "abc", "SAMPLE", "3"}, "96"},
                  {{"MEMORY", "nosuch"}, "ERR<ERR Unknown subcommand or wrong number of arguments for 'nosuch'. Try MEMORY HELP.>"},
                  {{"MEMORY", "STATS", "x"}, "ERR<ERR Unknown subcommand or wrong number of arguments for 'STATS'. Try MEMORY HELP.>"},
              });
  // A counter counts as a string of its byte form, sparse or dense.
  ASSERT_EQ(Cmd({"PFADD", "mem:hll", "a", "b"}).integer, 1);
  // GET returns the stored bytes of the counter, so the expected size follows the real sparse
  // length instead of a fixed number.
  size_t sparse = Cmd({"GET", "mem:hll"}).str.size();
  ASSERT_GT(sparse, 16u);
  EXPECT_EQ(Cmd({"MEMORY", "USAGE", "mem:hll"}).integer, static_cast<int64_t>(sparse + 48 + 7 + 40));
  ASSERT_EQ(Do({"PFDEBUG", "TODENSE", "mem:hll"}), "1");
  // The dense form has a fixed size: a 16-byte header and 16384 registers of 6 bits, which is
  // 12288 bytes. With the string and key parts the total is 12399.
  EXPECT_EQ(Cmd({"MEMORY", "USAGE", "mem:hll"}).integer, 16 + 12288 + 48 + 7 + 40);
  // A stream: its tree and node bytes, then 32 per group and per consumer
  // plus their pending trees (an empty tree is one node of 320).
  ASSERT_EQ(Cmd({"XADD", "mem:s", "1-1", "f", "v"}).str, "1-1");
  // The baseline with one entry and no groups. The checks after it compare differences, so the
  // exact size of the entry's node need not be known.
  int64_t bare = Cmd({"MEMORY", "USAGE", "mem:s"}).integer;
  EXPECT_GT(bare, 88 + 16 + 320 + 5 + 40) << bare;
  ASSERT_EQ(Do({"XGROUP", "CREATE", "mem:s", "g", "0"}), "OK");
  int64_t withGroup = Cmd({"MEMORY", "USAGE", "mem:s"}).integer;
  EXPECT_EQ(withGroup - bare, 32 + 320);
  ASSERT_EQ(Do({"XGROUP", "CREATECONSUMER", "mem:s", "g", "alice"}), "1");
  // A consumer also adds the length of its name, 5 for "alice": 32 + 5 + 320 = 357 on top of the
  // group.
  EXPECT_EQ(Cmd({"MEMORY", "USAGE", "mem:s"}).integer - withGroup, 32 + 5 + 320);
  // Many nodes: the sampled estimate extrapolates close to the full walk.
  for (int i = 0; i < 1000; i++)
    ASSERT_FALSE(Cmd({"XADD", "mem:big", "*", "field", "value" + std::to_string(i % 10)}).isError());
  // SAMPLE 0 measures all nodes and serves as the reference. The entries all have fields and
  // values of the same length, so a few nodes, or even one, represent the rest to within 10
  // percent.
  int64_t walked = Cmd({"MEMORY", "USAGE", "mem:big", "SAMPLE", "0"}).integer;
  int64_t sampled = Cmd({"MEMORY", "USAGE", "mem:big"}).integer;
  int64_t one = Cmd({"MEMORY", "USAGE", "mem:big", "SAMPLE", "1"}).integer;
  EXPECT_GT(walked, 1000 * 8) << walked;
  EXPECT_NEAR(static_cast<double>(sampled), static_cast<double>(walked), walked * 0.1);
  EXPECT_NEAR(static_cast<double>(one), static_cast<double>(walked), walked * 0.1);
  // A table hash: at least buckets * 40 + entries * (field + value + 40) + 184.
  Reply hh = Cmd({"MEMORY", "USAGE", "mem:hh", "SAMPLE", "0"});
  // 1024 is the smallest power of two that holds 600 entries. The shortest field, such as "f0",
  // has 2 bytes and the value 1, which makes this a lower bound: 40960 + 25800 + 184 + 46 = 66990.
  EXPECT_GE(hh.integer, 1024 * 40 + 600 * (2 + 1 + 40) + 184 + 6 + 40) << Show(hh);
  Reply st = Cmd({"MEMORY", "STATS"});
  // Eight names with their values, so names sit at even indexes and index 5 is the value of the
  // third name.
  ASSERT_EQ(st.elems.size(), 16u);
  EXPECT_EQ(Strs(st)[0], "total.allocated");
  EXPECT_EQ(st.elems[5].integer, 24);
  EXPECT_EQ(Strs(st)[10], "peak.percentage");
  auto r3 = Connect();
  ASSERT_TRUE(r3->Cmd({"HELLO", "3"}).ok());
  EXPECT_EQ(r3->Cmd({"MEMORY", "STATS"}).type, '%');
  EXPECT_EQ(Cmd({"MEMORY", "HELP"}).elems.size(), 8u);
}

// Changes two settings at run time, writes them to the file, stops the server and gives the file's
// text to a second one. The values can reach that server only through the text; 2mb reads back as
// 2 * 1024 * 1024 = 2097152.
TEST(AdminFile, RewriteReadBackByAFreshStart) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start("General:\n  Databases: 16\n")) << srv.Stderr();
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", srv.port));
  ASSERT_EQ(Show(c.Cmd({"CONFIG", "SET", "timeout", "77"})), "OK");
  ASSERT_EQ(Show(c.Cmd({"CONFIG", "SET", "maxmemory", "2mb"})), "OK");
  ASSERT_EQ(Show(c.Cmd({"CONFIG", "REWRITE"})), "OK");
  EXPECT_NE(srv.Stdout().find("CONFIG REWRITE executed with success."), std::string::npos);
  c.Close();
  srv.Signal(SIGTERM);
  // The file is read only after the process has ended, so nothing can still be writing to it.
  ASSERT_TRUE(srv.Wait());
  std::string text = ReadFile(srv.dir + "/conf.yaml");
  ServerProcess again;
  ASSERT_TRUE(again.Start(text)) << again.Stderr();
  RespClient d;
  ASSERT_TRUE(d.Connect("127.0.0.1", again.port));
  EXPECT_EQ(Show(d.Cmd({"CONFIG", "GET", "timeout"})), "[\"Timeout\", \"77\"]");
  EXPECT_EQ(Show(d.Cmd({"CONFIG", "GET", "maxmemory"})), "[\"MaxMemory\", \"2097152\"]");
}

TEST(AdminFile, RewriteWithoutAFileIsRefused) {
  ServerProcess s;
  // Directory and port are filled in by hand because the process is launched with Spawn, without a
  // configuration text; address and port reach it through the environment.
  s.dir = MakeTempDir();
  s.port = FreePort();
  ASSERT_TRUE(s.Spawn({"-conf", ""}, {{"NETWORK_PORT", std::to_string(s.port)}, {"NETWORK_BIND", "127.0.0.1"}}));
  RespClient c;
  // The process may not be listening yet right after the launch, so connecting is retried.
  ASSERT_TRUE(Eventually([&] { return c.Connect("127.0.0.1", s.port); })) << s.Stdout() << s.Stderr();
  EXPECT_EQ(Show(c.Cmd({"CONFIG", "REWRITE"})), "ERR<ERR The server is running without a config file.>");
  // The report names the working directory as the configuration file.
  Reply info = c.Cmd({"INFO", "server"});
  char cwd[4096];
  // The expected path is resolved first, since the temporary directory may be reached through a
  // symbolic link while a process sees its working directory resolved. realpath needs room for
  // PATH_MAX bytes, 4096 on Linux.
  ASSERT_NE(realpath(s.dir.c_str(), cwd), nullptr);
  EXPECT_NE(info.str.find(std::string("config_file:") + cwd + "\r\n"), std::string::npos) << info.str;
}

// SHUTDOWN ends the process only when its final snapshot (if any) is
// written; NOSAVE never writes one.
TEST(AdminFile, ShutdownAndItsFinalSnapshot) {
  struct Case {
    std::string name;
    std::string save;              // save points
    std::vector<std::string> cmd;  // the SHUTDOWN line
    bool blockSnapshot;            // a directory in the snapshot file's place
    // False when the snapshot fails: the command then returns an error and the server goes on
    // serving.
    bool exits;
    bool snapshotLine;             // "Saving the final RDB snapshot" logged
  };
  // A snapshot is attempted when SAVE is given, or when save points are set and NOSAVE is not. The
  // process stays up only if that attempt fails; without an attempt there is nothing that could
  // hold it back.
  const std::vector<Case> cases = {
      {"bare without save points", "", {"SHUTDOWN"}, false, true, false},
      {"nosave with save points", "900 1", {"SHUTDOWN", "NOSAVE"}, false, true, false},
      {"lower-case nosave", "900 1", {"shutdown", "nosave"}, false, true, false},
      {"save without save points", "", {"SHUTDOWN", "SAVE"}, false, true, true},
      {"bare with save points", "900 1", {"SHUTDOWN"}, false, true, true},
      {"save that fails", "", {"SHUTDOWN", "SAVE"}, true, false, true},
      {"save points, save fails", "900 1", {"SHUTDOWN"}, true, false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ServerProcess srv;
    // Each case needs a fresh process and directory, as most of them end the server and the check
    // for a snapshot file assumes that none was there before.
    ASSERT_TRUE(srv.Start("SnapShotting:\n  Save: \"" + k.save + "\"\n")) << srv.Stderr();
    if (k.blockSnapshot) {
      // A regular file can neither be opened for writing nor renamed over a directory, so the save
      // fails whatever rights the test runs with.
      ASSERT_EQ(mkdir((srv.dir + "/dump.rdb").c_str(), 0755), 0);
    }
    RespClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", srv.port));
    ASSERT_EQ(Show(c.Cmd({"SET", "k", "v"})), "OK");
    RespClient other;
    ASSERT_TRUE(other.Connect("127.0.0.1", srv.port));
    if (k.exits) {
      // Sent without waiting for a reply, because a successful shutdown ends the connection
      // instead of answering.
      ASSERT_TRUE(c.Send(k.cmd));
      // Must come before the checks on srv.result, which describe the finished process.
      ASSERT_TRUE(srv.Wait(10000));
      EXPECT_EQ(srv.result.status, 0) << srv.result.out << srv.result.err;
      EXPECT_NE(srv.result.out.find("Server is now ready to exit, bye bye..."), std::string::npos)
          << srv.result.out;
      struct stat st;
      // Compares two truth values, so it fails both for a missing file and for one that should not
      // exist.
      EXPECT_EQ(stat((srv.dir + "/dump.rdb").c_str(), &st) == 0, k.snapshotLine) << "snapshot file";
      EXPECT_FALSE(other.Cmd({"PING"}).ok()) << "the other client stays connected";
    } else {
      EXPECT_EQ(Show(c.Cmd(k.cmd)), "ERR<ERR trying to SHUTDOWN. Check logs.>");
      // A client that did not ask for the shutdown still gets its data after the refused attempt.
      EXPECT_EQ(Show(other.Cmd({"GET", "k"})), "\"v\"");
      EXPECT_NE(srv.Stdout().find("Error trying to save the DB, can't exit."), std::string::npos) << srv.Stdout();
      // The listener is closed only on the way out: new clients still connect.
      RespClient late;
      EXPECT_TRUE(late.Connect("127.0.0.1", srv.port));
    }
    // Checked on both paths: the line is logged when the attempt starts, so it is expected for a
    // save that fails as well.
    EXPECT_EQ(srv.Stdout().find("Saving the final RDB snapshot") != std::string::npos, k.snapshotLine)
        << srv.Stdout();
  }
}

}  // namespace
}  // namespace velk::test
