#include "model/save_cut_model.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <set>

#include "model/model_gen.h"
#include "model/model_state.h"
#include "support/server.h"

namespace velk::model {

using test::Reply;
using test::RespClient;
using test::ServerProcess;
using test::Show;
using Env = std::vector<std::pair<std::string, std::string>>;

namespace {

constexpr int kBlockers = 3;
constexpr int kLongWaitMs = 180000;

long long nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The last lines of a log.
std::string tail(const std::string& text, int lines = 25) {
  size_t at = text.size();
  for (int n = 0; n <= lines && at != std::string::npos && at > 0; n++) at = text.rfind('\n', at - 1);
  return at == std::string::npos ? text : text.substr(at + 1);
}

struct Sent {
  int seq;
  int db;
  std::string text;
  bool inSave = false;
  std::string reply;
};

struct Blocker {
  RespClient c;
  long long id = 0;
  int db = 0;
  bool waiting = false;
};

// One run of the workload against one server.
struct Run {
  Settings s;
  Ctx ctx;
  RespClient main;
  std::vector<std::unique_ptr<Blocker>> blockers;
  std::vector<Sent> log;
  int seq = 0;
  int sent = 0;
  int inSave = 0;
  int cutSeq = 0;  // the first command after the save started
  std::vector<std::string> problems;
  std::function<void()> afterBatch;  // tracing: a check after every batch
};

std::string shortText(const Cmd& cmd) {
  std::string out;
  for (const auto& w : cmd) {
    std::string x = Printable(w.size() > 40 ? w.substr(0, 37) + "..." : w);
    out += (out.empty() ? "" : " ") + x;
  }
  return out;
}

void record(Run& r, const Cmd& cmd, const std::string& where = "") {
  r.log.push_back({r.seq++, r.ctx.db, where + shortText(cmd), false, ""});
}

bool saving(RespClient& c) {
  return test::InfoField(c.Cmd({"INFO", "persistence"}).str, "rdb_bgsave_in_progress") == "1";
}

std::vector<std::string> universe(const Run& r) {
  std::vector<std::string> out = ModelKeys();
  for (int i = 0; i < r.s.filler; i++) out.push_back("f:" + std::to_string(i));
  for (int i = 0; i < r.ctx.fresh; i++) out.push_back("o" + std::to_string(i));
  return out;
}

std::set<std::string> noScriptCommands(RespClient& c) {
  std::set<std::string> out;
  Reply all = c.Cmd({"COMMAND"});
  for (const Reply& d : all.elems) {
    if (d.elems.size() < 3) continue;
    for (const Reply& f : d.elems[2].elems)
      if (f.str == "noscript") {
        std::string n = d.elems[0].str;
        std::transform(n.begin(), n.end(), n.begin(), ::toupper);
        out.insert(n);
      }
  }
  return out;
}

bool connect(Run& r, int port, int sinkPort) {
  if (!r.main.Connect("127.0.0.1", port)) return false;
  for (int i = 0; i < kBlockers; i++) {
    auto b = std::make_unique<Blocker>();
    if (!b->c.Connect("127.0.0.1", port)) return false;
    b->id = b->c.Cmd({"CLIENT", "ID"}).integer;
    r.blockers.push_back(std::move(b));
  }
  r.ctx.sinkPort = sinkPort;
  r.ctx.noScript = noScriptCommands(r.main);
  r.ctx.sha = r.main.Cmd({"SCRIPT", "LOAD", RunnerScript()}).str;
  return !r.ctx.sha.empty();
}

// Sends a blocking command on an idle blocker; false when none is idle.
bool dispatch(Run& r, const Cmd& cmd) {
  for (auto& b : r.blockers) {
    if (b->waiting) continue;
    if (b->db != r.ctx.db) {
      b->c.Cmd({"SELECT", std::to_string(r.ctx.db)});
      b->db = r.ctx.db;
    }
    if (!b->c.Send(cmd)) return false;
    b->waiting = true;
    record(r, cmd, "[blocker " + std::to_string(b->id) + "] ");
    r.ctx.followUps.push_back(ServingPush(r.ctx, cmd));
    return true;
  }
  return false;
}

void pollBlockers(Run& r) {
  for (auto& b : r.blockers) {
    if (!b->waiting) continue;
    int keep = b->c.timeoutMs;
    b->c.timeoutMs = 0;
    if (b->c.Read().ok()) b->waiting = false;
    b->c.timeoutMs = keep;
  }
}

// Unblocks every waiting blocker; each must then answer.
void releaseBlockers(Run& r) {
  for (auto& b : r.blockers) {
    if (!b->waiting) continue;
    r.main.Cmd({"CLIENT", "UNBLOCK", std::to_string(b->id)});
    if (!b->c.Read().ok()) r.problems.push_back("blocked client " + std::to_string(b->id) + " never answered");
    b->waiting = false;
  }
}

std::vector<Cmd> multiBlock(Run& r) {
  std::vector<Cmd> out{{"MULTI"}};
  for (int i = r.ctx.rng.between(1, 4); i > 0; i--) {
    const Gen& g = PickGenerator(r.ctx);
    out.push_back(g.kind == kBlocking ? g.make(r.ctx) : PlainCommand(r.ctx, false));
  }
  out.push_back({r.ctx.rng.chance(90) ? "EXEC" : "DISCARD"});
  return out;
}

// The next commands for the main connection (a blocking one goes to a
// blocker instead, and then none is returned).
std::vector<Cmd> nextStep(Run& r) {
  Ctx& c = r.ctx;
  if (!c.followUps.empty() && c.rng.chance(60)) {
    Cmd push = c.followUps.front();
    c.followUps.pop_front();
    return {push};
  }
  if (c.rng.chance(4)) return multiBlock(r);
  if (c.shortTtls && c.rng.chance(3)) return ExpiringSource(c);
  // Mostly in database 1, where the model's keys start.
  if (c.rng.chance(c.db == 1 ? 2 : 10)) {
    c.db = 1 - c.db;
    return {{"SELECT", std::to_string(c.db)}};
  }
  const Gen& g = PickGenerator(c);
  Cmd cmd = g.make(c);
  if (g.kind != kBlocking) return {cmd};
  if (dispatch(r, cmd)) return {};
  return {{"MULTI"}, cmd, {"EXEC"}};
}

struct Batch {
  std::vector<Cmd> cmds;
  std::vector<size_t> logAt;  // each command's place in the log
  void add(Run& r, const Cmd& cmd) {
    logAt.push_back(r.log.size());
    record(r, cmd);
    cmds.push_back(cmd);
  }
};

// The next batch: the commands held for it, then steps up to a random size.
Batch nextBatch(Run& r, int room) {
  Batch b;
  std::deque<std::pair<int, Cmd>> waiting;
  for (auto& [n, cmd] : r.ctx.later) {
    if (--n <= 0)
      b.add(r, cmd);
    else
      waiting.push_back({n, cmd});
  }
  r.ctx.later = std::move(waiting);
  int size = std::min(room, r.ctx.rng.between(8, 24));
  while (int(b.cmds.size()) < size)
    for (const Cmd& cmd : nextStep(r)) b.add(r, cmd);
  return b;
}

// `n` commands in pipelined batches; counts those that ran during a save.
void drive(Run& r, int n) {
  int target = r.sent + n;
  int start = r.sent;
  while (r.sent < target && r.problems.empty()) {
    r.ctx.late = r.sent - start >= n * 9 / 10;
    size_t firstLog = r.log.size();
    Batch b = nextBatch(r, target - r.sent);
    bool before = saving(r.main);
    std::vector<Reply> replies = Pipeline(r.main, b.cmds);
    bool after = saving(r.main);
    for (size_t i = 0; i < replies.size(); i++) {
      if (!replies[i].ok()) r.problems.push_back("no reply to: " + shortText(b.cmds[i]));
      r.log[b.logAt[i]].reply = Show(replies[i]).substr(0, 60);
    }
    for (size_t i = firstLog; i < r.log.size(); i++) r.log[i].inSave = before && after;
    r.sent += int(b.cmds.size());
    if (before && after) r.inSave += int(b.cmds.size());
    pollBlockers(r);
    if (r.afterBatch) r.afterBatch();
  }
  releaseBlockers(r);
}

void fillKeys(Run& r) {
  std::vector<Cmd> cmds{{"SELECT", "0"}};
  for (int i = 0; i < r.s.filler; i++) {
    Cmd set{"SET", "f:" + std::to_string(i), "value-" + std::to_string(i)};
    if (i % 10 == 0) set.insert(set.end(), {"EX", "9000"});
    cmds.push_back(set);
  }
  cmds.push_back({"SELECT", std::to_string(r.ctx.db)});
  Pipeline(r.main, cmds);
}

// Payloads for RESTORE, one per family of the current keys.
void takePayloads(Run& r) {
  for (const auto& k : ModelKeys()) {
    Reply d = r.main.Cmd({"DUMP", k});
    if (d.type == '$' && !d.null && r.ctx.payloads.size() < 12) r.ctx.payloads.push_back(d.str);
  }
}

// The model's keys made anew in database 1, a warm-up, then the filler in
// database 0 (after the warm-up, whose flushes would take it away). A save
// walks database 0 first, so most commands meet their keys before the save
// has written them; and each key is a trial until a command first changes
// it, so every round starts from fresh keys.
void prepare(Run& r) {
  std::vector<Cmd> reset;
  for (int db = 0; db < kDbs; db++) {
    reset.push_back({"SELECT", std::to_string(db)});
    for (const auto& k : ModelKeys()) reset.push_back({"DEL", k});
  }
  reset.push_back({"SELECT", "1"});
  r.ctx.db = 1;
  for (const Cmd& c : Population(r.ctx)) reset.push_back(c);
  Pipeline(r.main, reset);
  takePayloads(r);
  int sent = r.sent, inSave = r.inSave;
  drive(r, r.s.warmup);
  r.sent = sent;
  r.inSave = inSave;
  fillKeys(r);
  r.cutSeq = r.seq;
}

std::string header(const char* name, const Run& r) {
  std::string out = std::string(name) + " seed=" + std::to_string(r.s.seed) + " commands=" + std::to_string(r.sent) +
                    " in-save=" + std::to_string(r.inSave) + " filler=" + std::to_string(r.s.filler) +
                    " saver-delay-us=" + std::to_string(r.s.saverDelayUs);
  if (!r.s.shortTtls) out += " no-short-ttls";
  for (const auto& n : r.s.skip) out += " skip=" + n;
  return out + " (rerun with VELK_MODEL_SEED=" + std::to_string(r.s.seed) + ")\n";
}

bool mentions(const std::string& text, const std::string& key) {
  size_t at = text.find(" " + key);
  while (at != std::string::npos) {
    size_t end = at + 1 + key.size();
    if (end == text.size() || text[end] == ' ') return true;
    at = text.find(" " + key, at + 1);
  }
  return false;
}

std::string logLine(const Sent& s) {
  return "      #" + std::to_string(s.seq) + " db" + std::to_string(s.db) + (s.inSave ? " save " : "      ") + s.text +
         "\n";
}

// The difference, then the commands that named its key from its database
// (moves between databases aside): the last few before the save started
// and the first ones after.
std::string explain(const Run& r, const std::string& diff) {
  size_t a = diff.find('\''), b = diff.find('\'', a + 1);
  std::string key = diff.substr(a + 1, b - a - 1);
  int db = diff[diff.find("db ") + 3] - '0';
  std::vector<const Sent*> before, after;
  for (const Sent& s : r.log)
    if (s.db == db && mentions(s.text, key)) (s.seq < r.cutSeq ? before : after).push_back(&s);
  std::string out = "  " + diff + "\n    commands naming it in db " + std::to_string(db) +
                    ", before the save started (last 4 of " + std::to_string(before.size()) + "):\n";
  for (size_t i = before.size() > 4 ? before.size() - 4 : 0; i < before.size(); i++) out += logLine(*before[i]);
  out += "    after (first 16 of " + std::to_string(after.size()) + "):\n";
  for (size_t i = 0; i < after.size() && i < 16; i++) out += logLine(*after[i]);
  return out;
}

// With VELK_MODEL_LOG set, every command of the run and its reply go to
// that file.
void writeLog(const Run& r) {
  const char* path = std::getenv("VELK_MODEL_LOG");
  if (!path || !*path) return;
  std::string text;
  for (const Sent& s : r.log) text += logLine(s) + "        -> " + Printable(s.reply) + "\n";
  test::WriteFile(path, text);
}

Outcome finish(const char* name, const Run& r, const std::vector<std::string>& diffs, int compared) {
  writeLog(r);
  Outcome o;
  o.sent = r.sent;
  o.inSave = r.inSave;
  o.compared = compared;
  o.ok = diffs.empty() && r.problems.empty();
  o.report = header(name, r);
  for (const auto& p : r.problems) o.report += "  problem: " + p + "\n";
  if (!diffs.empty()) o.report += std::to_string(diffs.size()) + " keys differ:\n";
  for (size_t i = 0; i < diffs.size() && i < 12; i++) o.report += explain(r, diffs[i]);
  return o;
}

Outcome failed(const char* name, Run& r, const std::string& why) {
  r.problems.push_back(why);
  return finish(name, r, {}, 0);
}

// ---- Run A: the snapshot holds the keyspace of its cut.

struct CutKey {
  Where where;
  std::string payload;
  long long pttl;
};

// BGSAVE and, in the same pipeline, DUMP and PTTL of every key.
bool takeCut(Run& r, std::vector<CutKey>& cut, long long& at) {
  std::vector<std::string> names = universe(r);
  std::vector<Cmd> cmds{{"BGSAVE"}};
  for (int db = 0; db < kDbs; db++) {
    cmds.push_back({"SELECT", std::to_string(db)});
    for (const auto& k : names) {
      cmds.push_back({"DUMP", k});
      cmds.push_back({"PTTL", k});
    }
  }
  cmds.push_back({"SELECT", std::to_string(r.ctx.db)});
  at = nowMs();
  std::vector<Reply> rs = Pipeline(r.main, cmds);
  if (Show(rs[0]) != "Background saving started") {
    r.problems.push_back("BGSAVE answered " + Show(rs[0]));
    return false;
  }
  size_t i = 1;
  for (int db = 0; db < kDbs; db++) {
    i++;  // SELECT
    for (const auto& k : names) {
      const Reply& dump = rs[i];
      if (dump.type == '$' && !dump.null && rs[i + 1].integer != -2) cut.push_back({{db, k}, dump.str, rs[i + 1].integer});
      i += 2;
    }
  }
  return true;
}

// The save ended, and it was the `n`-th that succeeded.
bool saveSucceeded(Run& r, ServerProcess& a, size_t n) {
  if (!test::Eventually([&] { return !saving(r.main); }, kLongWaitMs, 100)) {
    r.problems.push_back("the save did not end");
    return false;
  }
  const char* done = "Background saving terminated with success.";
  if (test::Eventually([&] { return test::CountOf(a.Stdout(), done) >= n; }) && test::CountOf(a.Stdout(), done) == n)
    return true;
  r.problems.push_back("saves that succeeded: " + std::to_string(test::CountOf(a.Stdout(), done)) + " (want " +
                       std::to_string(n) + ")\n" + tail(a.Stdout()));
  return false;
}

// Expected absent when it expired before `from`, unknown until `to`.
enum class Fate { kPresent, kAbsent, kUnsure };
Fate fateOf(const CutKey& k, long long cutAt, long long from, long long to) {
  if (k.pttl < 0) return Fate::kPresent;
  long long expires = cutAt + k.pttl;
  if (expires < from - 1500) return Fate::kAbsent;
  if (expires > to + 1500) return Fate::kPresent;
  return Fate::kUnsure;
}

// A server holding the cut, restored from its DUMP payloads.
bool buildOracle(Run& r, ServerProcess& o, const std::vector<CutKey>& cut, const std::vector<Fate>& fates) {
  if (!o.Start()) return false;
  RespClient c;
  if (!c.Connect("127.0.0.1", o.port)) return false;
  std::vector<Cmd> cmds;
  for (size_t i = 0; i < cut.size(); i++) {
    if (fates[i] != Fate::kPresent) continue;
    cmds.push_back({"SELECT", std::to_string(cut[i].where.first)});
    cmds.push_back({"RESTORE", cut[i].where.second, std::to_string(std::max(0LL, cut[i].pttl)), cut[i].payload});
  }
  std::vector<Reply> rs = Pipeline(c, cmds);
  for (size_t i = 1; i < rs.size(); i += 2)
    if (Show(rs[i]) != "OK") r.problems.push_back("oracle RESTORE " + shortText(cmds[i]) + ": " + Show(rs[i]));
  return r.problems.empty();
}

// A server loaded from the file in `dir` compared with the cut.
bool compareWithCut(Run& r, const std::string& dir, const std::vector<CutKey>& cut, long long cutAt,
                    const std::string& round, std::vector<std::string>& diffs, int& compared) {
  ServerProcess loaded, oracle;
  long long from = nowMs();
  if (!loaded.Start("", {{"RDB_DIR", dir}})) {
    r.problems.push_back("the saved file did not load:\n" + tail(loaded.Stdout()));
    return false;
  }
  RespClient lc;
  lc.Connect("127.0.0.1", loaded.port);
  State got = ReadState(lc, universe(r));
  long long to = nowMs();
  std::vector<Fate> fates;
  std::set<Where> skip;
  for (const CutKey& k : cut) {
    fates.push_back(fateOf(k, cutAt, from, to));
    if (fates.back() == Fate::kUnsure) skip.insert(k.where);
  }
  if (!buildOracle(r, oracle, cut, fates)) return false;
  RespClient oc;
  oc.Connect("127.0.0.1", oracle.port);
  State want = ReadState(oc, universe(r));
  for (const auto& d : Differences(want, got, skip, "at the cut", "in the file")) diffs.push_back(round + d);
  compared += int(want.size());
  return true;
}

// One round: the cut, the workload while the save runs, then the file
// compared with the cut.
bool snapshotRound(Run& r, ServerProcess& a, int round, std::vector<std::string>& diffs, int& compared) {
  std::vector<CutKey> cut;
  long long cutAt = 0;
  prepare(r);
  if (!takeCut(r, cut, cutAt)) return false;
  drive(r, r.s.commands);
  if (!saveSucceeded(r, a, size_t(round))) return false;
  return compareWithCut(r, a.dir, cut, cutAt, "[round " + std::to_string(round) + "] ", diffs, compared);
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
    for (const auto& k : universe(r)) cmds.push_back({"PTTL", k});
  }
  cmds.push_back({"SELECT", std::to_string(r.ctx.db)});
  for (const Reply& t : Pipeline(r.main, cmds))
    if (t.type == ':' && t.integer >= 0 && t.integer < 100000) return false;
  return true;
}

// The master once its save ended and no key is about to expire.
bool settle(Run& r) {
  return test::Eventually([&] { return !saving(r.main); }, kLongWaitMs, 100) &&
         test::Eventually([&] { return touchAll(r); }, kLongWaitMs, 100);
}

bool caughtUp(Run& r, RespClient& rc) {
  return test::Eventually(
      [&] {
        std::string m = replOffset(r.main, "master_repl_offset");
        return replOffset(rc, "master_link_status") == "up" && replOffset(rc, "slave_repl_offset") == m;
      },
      kLongWaitMs, 10);
}

// What a replica need not share with its master.
const ReadOptions kReplicaRead{.emptyConsumers = false, .hllCache = false};

struct Pair {
  ServerProcess& master;
  ServerProcess& replica;
  RespClient mc, rc;
};

// Once the replica caught up, the keys where it differs from its master.
bool replicaMatches(Run& r, Pair& p, const std::string& phase, std::vector<std::string>& diffs, int& compared) {
  if (!settle(r) || !caughtUp(r, p.rc)) {
    r.problems.push_back("the replica did not catch up " + phase + "; master:\n" + tail(p.master.Stdout()) +
                         "replica:\n" + tail(p.replica.Stdout()));
    return false;
  }
  State want = ReadState(p.mc, universe(r), kReplicaRead);
  State got = ReadState(p.rc, universe(r), kReplicaRead);
  for (const auto& d : Differences(want, got, {}, "master", "replica")) diffs.push_back("[" + phase + "] " + d);
  compared += int(want.size());
  return true;
}

// Tracing: the replica compared after every batch, up to the first
// difference.
void traceBatch(Run& r, Pair& p, std::vector<std::string>& diffs) {
  if (!caughtUp(r, p.rc)) {
    r.problems.push_back("the replica did not catch up");
    return;
  }
  State want = ReadState(p.mc, universe(r), kReplicaRead);
  State got = ReadState(p.rc, universe(r), kReplicaRead);
  for (const auto& d : Differences(want, got, {}, "master", "replica"))
    diffs.push_back("[first seen after command #" + std::to_string(r.seq - 1) + "] " + d);
  if (!diffs.empty()) r.problems.push_back("stopped at the first difference");
}

Env saverEnv(const Settings& s) { return {{"VELK_TEST_SAVER_DELAY_US", std::to_string(s.saverDelayUs)}}; }

void initRun(Run& r, const Settings& s, bool replica) {
  r.s = s;
  r.ctx.rng.g.seed(s.seed);
  r.ctx.filler = s.filler;
  r.ctx.replicaRun = replica;
  r.ctx.shortTtls = s.shortTtls;
  r.ctx.skip.insert(s.skip.begin(), s.skip.end());
}

long long envNumber(const char* name, long long fallback) {
  const char* v = std::getenv(name);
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
    if (d.elems.size() < 3) continue;
    bool replicated = false;
    for (const Reply& f : d.elems[2].elems) replicated |= f.str == "write" || f.str == "may_replicate";
    std::string n = d.elems[0].str;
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
  std::set<std::string> out;
  for (const Gen& g : Generators())
    if (g.kind != kRead && !table.count(g.name)) out.insert(g.name);
  return {out.begin(), out.end()};
}

Outcome RunSnapshotCut(const Settings& s) {
  const char* name = "snapshot-cut";
  Run r;
  initRun(r, s, false);
  ServerProcess a, sink;
  if (!a.Start("", saverEnv(s)) || !sink.Start()) return failed(name, r, "a server did not start");
  if (!connect(r, a.port, sink.port)) return failed(name, r, "no connection");
  std::vector<std::string> diffs;
  int compared = 0;
  for (int round = 1; round <= s.rounds && diffs.empty() && r.problems.empty(); round++)
    snapshotRound(r, a, round, diffs, compared);
  return finish(name, r, diffs, compared);
}

Outcome RunReplicaSync(const Settings& s) {
  const char* name = "replica-sync";
  Run r;
  initRun(r, s, true);
  ServerProcess m, replica, sink;
  if (!m.Start("", saverEnv(s)) || !replica.Start() || !sink.Start()) return failed(name, r, "a server did not start");
  if (!connect(r, m.port, sink.port)) return failed(name, r, "no connection");
  prepare(r);
  Pair p{m, replica, {}, {}};
  if (!p.mc.Connect("127.0.0.1", m.port) || !p.rc.Connect("127.0.0.1", replica.port))
    return failed(name, r, "no connection");
  if (Show(p.rc.Cmd({"REPLICAOF", "127.0.0.1", std::to_string(m.port)})) != "OK")
    return failed(name, r, "REPLICAOF refused");
  if (!test::Eventually([&] { return saving(r.main); }))
    return failed(name, r, "the full sync's save did not start:\n" + m.Stdout());
  drive(r, s.commands);
  std::vector<std::string> diffs;
  int compared = 0;
  if (!replicaMatches(r, p, "while its full sync ran", diffs, compared) || !diffs.empty())
    return finish(name, r, diffs, compared);
  // A save while the replica is online: keys met past their time meanwhile.
  prepare(r);
  if (!test::Eventually([&] { return Show(r.main.Cmd({"BGSAVE"})) == "Background saving started"; }))
    return failed(name, r, "BGSAVE did not start");
  if (std::getenv("VELK_MODEL_TRACE")) r.afterBatch = [&] { traceBatch(r, p, diffs); };
  drive(r, s.commands);
  if (!diffs.empty()) return finish(name, r, diffs, compared);
  replicaMatches(r, p, "while a save ran with the replica online", diffs, compared);
  return finish(name, r, diffs, compared);
}

}  // namespace velk::model
