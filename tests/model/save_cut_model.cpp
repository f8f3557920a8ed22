/*
 * Runs a random workload against a server while it saves in the background, then checks what the
 * save produced. The snapshot run captures the keyspace in the pipeline that starts the save,
 * loads the file into a second server, restores the captured payloads into a third and compares
 * those two. The replica run hangs two replicas in a chain below the master, waits for their
 * replication offsets to meet the master's and compares the keyspaces directly. Trouble with
 * servers or commands is noted in r.problems, differing keys in diffs, and the rounds stop once
 * either has an entry.
 */
#include "model/save_cut_model.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <utility>

#include "model/model_gen.h"
#include "model/model_run.h"
#include "model/model_state.h"
#include "support/server.h"

namespace velk::model {

using test::Reply;
using test::RespClient;
using test::ServerProcess;
using test::Show;
using Env = std::vector<std::pair<std::string, std::string>>;

namespace {

// `payload` is the DUMP reply as it came, fit for RESTORE; `pttl` is the PTTL reply, -1 for a key
// without expiry. Keys that answered -2 are left out.
struct CutKey {
  Where where;
  std::string payload;
  long long pttl;
};

// The keys at the cut, read between `start` and `end` (wall clock, ms).
struct Cut {
  std::vector<CutKey> keys;
  long long start = 0, end = 0;
};

// BGSAVE and, in the same pipeline, DUMP and PTTL of every key.
bool takeCut(Run& r, Cut& cut) {
  std::vector<std::string> names = Universe(r);
  // BGSAVE goes first, so no command of this connection can change a key between the start of the
  // save and that key's DUMP.
  std::vector<Cmd> cmds{{"BGSAVE"}};
  for (int db = 0; db < kDbs; db++) {
    cmds.push_back({"SELECT", std::to_string(db)});
    for (const auto& k : names) {
      cmds.push_back({"DUMP", k});
      cmds.push_back({"PTTL", k});
    }
  }
  // Back to the database the workload believes it is on; without this its next commands would run
  // in the last one dumped.
  cmds.push_back({"SELECT", std::to_string(r.ctx.db)});
  cut.start = NowMs();
  std::vector<Reply> rs = Pipeline(r.main, cmds);
  cut.end = NowMs();
  if (Show(rs[0]) != "Background saving started") {
    r.problems.push_back("BGSAVE answered " + Show(rs[0]));
    return false;
  }
  // Walks the replies in the order the commands were built: BGSAVE, then per database one SELECT
  // and two replies per name. With 10 names the first DUMP of database 0 is reply 2 and that of
  // database 1 is reply 23.
  size_t i = 1;
  for (int db = 0; db < kDbs; db++) {
    i++;  // SELECT
    for (const auto& k : names) {
      const Reply& dump = rs[i];
      // DUMP and PTTL are separate commands, so a key can expire between them; PTTL then says -2
      // and the key is dropped.
      if (dump.type == '$' && !dump.null && rs[i + 1].integer != -2)
        cut.keys.push_back({{db, k}, dump.str, rs[i + 1].integer});
      i += 2;
    }
  }
  return true;
}

// The save ended, and it was the `n`-th that succeeded.
bool saveSucceeded(Run& r, ServerProcess& a, size_t n) {
  if (!test::Eventually([&] { return !Saving(r.main); }, kLongWaitMs, 100)) {
    r.problems.push_back("the save did not end");
    return false;
  }
  const char* done = "Background saving terminated with success.";
  // The count covers the server's whole output, so round 2 waits for two lines. It must then be
  // exactly n: an additional save could have replaced the file that belongs to this cut.
  if (test::Eventually([&] { return test::CountOf(a.Stdout(), done) >= n; }) && test::CountOf(a.Stdout(), done) == n)
    return true;
  r.problems.push_back("saves that succeeded: " + std::to_string(test::CountOf(a.Stdout(), done)) + " (want " +
                       std::to_string(n) + ")\n" + Tail(a.Stdout()));
  return false;
}

// A key of the cut is expected in the file read from `from` to `to` unless
// it expired before; one that expired in between may be either way.
enum class Fate { kPresent, kAbsent, kUnsure };

Fate fateOf(const CutKey& k, const Cut& cut, long long from, long long to) {
  if (k.pttl < 0) return Fate::kPresent;
  // The key expires somewhere between cut.start + pttl and cut.end + pttl, and a second of slack
  // is allowed on both sides. With a cut from 10000 to 10200 and a pttl of 5000 that is 15000 to
  // 15200: a read starting at 16500 expects it gone, one ending at 13900 expects it there, and one
  // from 15800 to 17000 is unsure.
  if (cut.end + k.pttl < from - 1000) return Fate::kAbsent;
  if (cut.start + k.pttl > to + 1000) return Fate::kPresent;
  return Fate::kUnsure;
}

// A server holding the cut, restored from its DUMP payloads.
bool buildOracle(Run& r, ServerProcess& o, const std::vector<CutKey>& cut, const std::vector<Fate>& fates) {
  if (!o.Start()) return false;
  RespClient c;
  if (!c.Connect("127.0.0.1", o.port)) return false;
  std::vector<Cmd> cmds;
  for (size_t i = 0; i < cut.size(); i++) {
    // Keys expected to be gone stay out of the oracle, so one that is still in the file shows up
    // as a difference.
    if (fates[i] != Fate::kPresent) continue;
    cmds.push_back({"SELECT", std::to_string(cut[i].where.first)});
    // RESTORE takes 0 for "no expiry", hence the max that turns -1 into 0. A remaining time starts
    // anew here, which does no harm as only its presence is compared.
    cmds.push_back({"RESTORE", cut[i].where.second, std::to_string(std::max(0LL, cut[i].pttl)), cut[i].payload});
  }
  std::vector<Reply> rs = Pipeline(c, cmds);
  // Commands alternate SELECT and RESTORE, so the odd replies are those of RESTORE.
  for (size_t i = 1; i < rs.size(); i += 2)
    if (Show(rs[i]) != "OK") r.problems.push_back("oracle RESTORE " + ShortText(cmds[i]) + ": " + Show(rs[i]));
  return r.problems.empty();
}

// A server loaded from the file in `dir` compared with the cut.
bool compareWithCut(Run& r, const std::string& dir, const Cut& cut, const std::string& round,
                    std::vector<std::string>& diffs, int& compared) {
  ServerProcess loaded, oracle;
  // Taken before the server starts, because a key may already be dropped as expired during
  // loading; `to` is taken after the last read.
  long long from = NowMs();
  if (!loaded.Start("", {{"RDB_DIR", dir}})) {
    r.problems.push_back("the saved file did not load:\n" + Tail(loaded.Stdout()));
    return false;
  }
  RespClient lc;
  lc.Connect("127.0.0.1", loaded.port);
  State got = ReadState(lc, Universe(r));
  long long to = NowMs();
  std::vector<Fate> fates;
  std::set<Where> skip;
  for (const CutKey& k : cut.keys) {
    // `fates` runs parallel to cut.keys; buildOracle indexes both with the same i.
    fates.push_back(fateOf(k, cut, from, to));
    if (fates.back() == Fate::kUnsure) skip.insert(k.where);
  }
  if (!buildOracle(r, oracle, cut.keys, fates)) return false;
  RespClient oc;
  oc.Connect("127.0.0.1", oracle.port);
  // Both sides are read with the default options, so a HyperLogLog's cached cardinality is
  // compared here as well.
  State want = ReadState(oc, Universe(r));
  for (const auto& d : Differences(want, got, skip, "at the cut", "in the file")) diffs.push_back(round + d);
  compared += int(want.size());
  return true;
}

// One round: the cut, the workload while the save runs, then the file
// compared with the cut.
bool snapshotRound(Run& r, ServerProcess& a, int round, std::vector<std::string>& diffs, int& compared) {
  Cut cut;
  Prepare(r);
  if (!takeCut(r, cut)) return false;
  // Has to follow takeCut directly, so that the writes fall into the running save.
  Drive(r, r.s.commands);
  // The round number doubles as the number of saves expected so far, which holds because rounds
  // start at 1 and all use the same server.
  if (!saveSucceeded(r, a, size_t(round))) return false;
  return compareWithCut(r, a.dir, cut, "[round " + std::to_string(round) + "] ", diffs, compared);
}

// ---- Run B: a replica synced during the workload equals its master.
std::string replOffset(RespClient& c, const char* field) {
  return test::InfoField(c.Cmd({"INFO", "replication"}).str, field);
}

// Reads every key on the master so keys past their time are deleted and
// the deletions reach the replica; true when no key is left to expire
// soon.
bool touchAll(Run& r) {
  std::vector<Cmd> cmds;
  for (int db = 0; db < kDbs; db++) {
    cmds.push_back({"SELECT", std::to_string(db)});
    for (const auto& k : Universe(r)) cmds.push_back({"PTTL", k});
  }
  cmds.push_back({"SELECT", std::to_string(r.ctx.db)});
  // Under 100 seconds left counts as soon: a key with 42000 ms makes settle try again until it is
  // gone. Answers of -1 and -2 pass, and SELECT replies are not integers.
  for (const Reply& t : Pipeline(r.main, cmds))
    if (t.type == ':' && t.integer >= 0 && t.integer < 100000) return false;
  return true;
}

// The master once its save ended and no key is about to expire.
bool settle(Run& r) {
  return test::Eventually([&] { return !Saving(r.main); }, kLongWaitMs, 100) &&
         test::Eventually([&] { return touchAll(r); }, kLongWaitMs, 100);
}

bool caughtUp(Run& r, RespClient& rc) {
  return test::Eventually(
      [&] {
        // Read anew on each try, since the master's offset can move on. The chained replica is
        // measured against the same number, that of the top master.
        std::string m = replOffset(r.main, "master_repl_offset");
        return replOffset(rc, "master_link_status") == "up" && replOffset(rc, "slave_repl_offset") == m;
      },
      kLongWaitMs, 10);
}

// What a replica need not share with its master.
const ReadOptions kReplicaRead{.hllCache = false, .dbs = kDbs, .name = {}};

// A master, its replica and the replica's own replica.
struct Chain {
  // The servers are held by reference and must outlive the chain. `mc` is a connection apart from
  // r.main, so the SELECTs of a read do not move the workload to another database.
  ServerProcess& master;
  ServerProcess& replica;
  ServerProcess& chained;
  RespClient mc, rc, cc;
};

// Once both replicas caught up, the keys where either differs from the
// master.
bool replicaMatches(Run& r, Chain& p, const std::string& phase, std::vector<std::string>& diffs, int& compared) {
  // settle comes first: the deletions it provokes on the master enter the replication stream, and
  // the replicas must have those too.
  if (!settle(r) || !caughtUp(r, p.rc) || !caughtUp(r, p.cc)) {
    r.problems.push_back("a replica did not catch up " + phase + "; master:\n" + Tail(p.master.Stdout()) +
                         "replica:\n" + Tail(p.replica.Stdout()) + "chained replica:\n" + Tail(p.chained.Stdout()));
    return false;
  }
  State want = ReadState(p.mc, Universe(r), kReplicaRead);
  for (auto [c, who] : {std::pair{&p.rc, "replica"}, std::pair{&p.cc, "chained replica"}}) {
    State got = ReadState(*c, Universe(r), kReplicaRead);
    for (const auto& d : Differences(want, got, {}, "master", who)) diffs.push_back("[" + phase + "] " + d);
  }
  compared += int(want.size());
  return true;
}

// Tracing: the replica compared after every batch, up to the first
// difference.
void traceBatch(Run& r, Chain& p, std::vector<std::string>& diffs) {
  if (!caughtUp(r, p.rc)) {
    r.problems.push_back("the replica did not catch up");
    return;
  }
  State want = ReadState(p.mc, Universe(r), kReplicaRead);
  State got = ReadState(p.rc, Universe(r), kReplicaRead);
  for (const auto& d : Differences(want, got, {}, "master", "replica"))
    diffs.push_back("[first seen after command #" + std::to_string(r.seq - 1) + "] " + d);
  if (!diffs.empty()) r.problems.push_back("stopped at the first difference");
}

// Given just to the server whose save is to last; the others start without the delay.
Env saverEnv(const Settings& s) { return {{"VELK_TEST_SAVER_DELAY_US", std::to_string(s.saverDelayUs)}}; }
long long envNumber(const char* name, long long fallback) {
  const char* v = std::getenv(name);
  // Unset and empty both give the fallback, while text that is no number gives 0.
  return v && *v ? std::atoll(v) : fallback;
}

}  // namespace
Settings SettingsFromEnv(Settings base) {
  base.seed = uint64_t(envNumber("VELK_MODEL_SEED", (long long)base.seed));
  base.commands = int(envNumber("VELK_MODEL_COMMANDS", base.commands));
  base.warmup = int(envNumber("VELK_MODEL_WARMUP", base.warmup));
  base.filler = int(envNumber("VELK_MODEL_FILLER", base.filler));
  base.saverDelayUs = int(envNumber("VELK_MODEL_SAVER_DELAY_US", base.saverDelayUs));
  base.shortTtls = envNumber("VELK_MODEL_SHORT_TTLS", base.shortTtls) != 0;
  base.rounds = int(envNumber("VELK_MODEL_ROUNDS", base.rounds));
  if (const char* v = std::getenv("VELK_MODEL_SKIP")) {
    std::string list = v;
    // find gives npos after the last comma, which min turns into the list's end. "SET,,GET" adds
    // SET at 0 and GET at 5; the empty piece at 4 is passed over, and at = 9 ends the loop.
    for (size_t at = 0; at <= list.size();) {
      size_t end = std::min(list.find(',', at), list.size());
      if (end > at) base.skip.push_back(list.substr(at, end - at));
      at = end + 1;
    }
  }
  return base;
}

std::vector<std::string> ReplicatingCommands(RespClient& c) {
  std::vector<std::string> out;
  for (const Reply& d : c.Cmd({"COMMAND"}).elems) {
    // An entry starts with name, arity and flags, so three elements are needed to reach the flags.
    if (d.elems.size() < 3) continue;
    bool replicated = false;
    for (const Reply& f : d.elems[2].elems) replicated |= f.str == "write" || f.str == "may_replicate";
    std::string n = d.elems[0].str;
    // Later lookups compare names exactly, so the case has to be uniform.
    std::transform(n.begin(), n.end(), n.begin(), ::toupper);
    if (replicated) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> WithoutGenerator(const std::vector<std::string>& names) {
  std::set<std::string> known;
  for (const Gen& g : Generators()) known.insert(g.name);
  for (const Exclusion& e : Exclusions()) known.insert(e.name);
  std::vector<std::string> out;
  for (const auto& n : names)
    if (!known.count(n)) out.push_back(n);
  return out;
}

std::vector<std::string> StaleGenerators(const std::vector<std::string>& names) {
  std::set<std::string> table(names.begin(), names.end());
  // The result is a set because a command may have several generators. Those of kind kRead are not
  // checked, as `names` holds just commands that replicate.
  std::set<std::string> out;
  for (const Gen& g : Generators())
    if (g.kind != kRead && !table.count(g.name)) out.insert(g.name);
  return {out.begin(), out.end()};
}

Outcome RunSnapshotCut(const Settings& s) {
  const char* name = "snapshot-cut";
  Run r;
  InitRun(r, s);
  ServerProcess a, sink;
  if (!a.Start("", saverEnv(s)) || !sink.Start()) return Failed(name, r, "a server did not start");
  if (!ConnectRun(r, a.port, sink.port)) return Failed(name, r, "no connection");
  std::vector<std::string> diffs;
  int compared = 0;
  for (int round = 1; round <= s.rounds && diffs.empty() && r.problems.empty(); round++)
    snapshotRound(r, a, round, diffs, compared);
  return Finish(name, r, diffs, compared);
}

Outcome RunReplicaSync(const Settings& s) {
  const char* name = "replica-sync";
  Run r;
  InitRun(r, s);
  ServerProcess m, replica, chained, sink;
  if (!m.Start("", saverEnv(s)) || !replica.Start() || !chained.Start() || !sink.Start())
    return Failed(name, r, "a server did not start");
  if (!ConnectRun(r, m.port, sink.port)) return Failed(name, r, "no connection");
  Prepare(r);
  Chain p{m, replica, chained, {}, {}, {}};
  if (!p.mc.Connect("127.0.0.1", m.port) || !p.rc.Connect("127.0.0.1", replica.port) ||
      !p.cc.Connect("127.0.0.1", chained.port))
    return Failed(name, r, "no connection");
  // The chained replica is attached first, while its own master still has no master, so it has to
  // follow when the replica takes over the keyspace of its full sync.
  if (Show(p.cc.Cmd({"REPLICAOF", "127.0.0.1", std::to_string(replica.port)})) != "OK" ||
      Show(p.rc.Cmd({"REPLICAOF", "127.0.0.1", std::to_string(m.port)})) != "OK")
    return Failed(name, r, "REPLICAOF refused");
  // Without this wait the workload could be over before the save begins, and nothing would be
  // written during it.
  if (!test::Eventually([&] { return Saving(r.main); }))
    return Failed(name, r, "the full sync's save did not start:\n" + m.Stdout());
  Drive(r, s.commands);
  std::vector<std::string> diffs;
  int compared = 0;
  if (!replicaMatches(r, p, "while its full sync ran", diffs, compared) || !diffs.empty())
    return Finish(name, r, diffs, compared);
  // A save while the replica is online: keys met past their time meanwhile.
  Prepare(r);
  // Asked repeatedly, because a server refuses BGSAVE while another save is running.
  if (!test::Eventually([&] { return Show(r.main.Cmd({"BGSAVE"})) == "Background saving started"; }))
    return Failed(name, r, "BGSAVE did not start");
  // The lambda holds references to locals of this function, which is fine for the Drive call
  // below; it must not be called after the return.
  if (std::getenv("VELK_MODEL_TRACE")) r.afterBatch = [&] { traceBatch(r, p, diffs); };
  Drive(r, s.commands);
  if (!diffs.empty()) return Finish(name, r, diffs, compared);
  replicaMatches(r, p, "while a save ran with the replica online", diffs, compared);
  return Finish(name, r, diffs, compared);
}

}  // namespace velk::model
