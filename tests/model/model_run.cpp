#include "model/model_run.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <set>

#include "model/model_state.h"
#include "support/server.h"

namespace velk::model {

using test::Reply;
using test::RespClient;
using test::Show;

namespace {

constexpr int kBlockers = 3;

void record(Run& r, const Cmd& cmd, const std::string& where = "") {
  r.log.push_back({r.seq++, r.ctx.db, where + ShortText(cmd), false, ""});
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

// Unblocks every waiting blocker; each must then answer. A blocker whose
// command the server had not read yet is asked again.
void releaseBlockers(Run& r) {
  for (auto& b : r.blockers) {
    if (!b->waiting) continue;
    int keep = b->c.timeoutMs;
    b->c.timeoutMs = 500;
    for (int i = 0; i < 20 && b->waiting; i++) {
      r.main.Cmd({"CLIENT", "UNBLOCK", std::to_string(b->id)});
      b->waiting = !b->c.Read().ok();
    }
    b->c.timeoutMs = keep;
    if (b->waiting) r.problems.push_back("blocked client " + std::to_string(b->id) + " never answered");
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
         (s.reply.empty() ? "" : "  -> " + Printable(s.reply)) + "\n";
}

// The words of a logged command that name keys, other than `key`.
std::vector<std::string> otherKeys(const Run& r, const Sent& s, const std::string& key) {
  static thread_local std::set<std::string> names;
  names.clear();
  for (const auto& n : Universe(r)) names.insert(n);
  std::vector<std::string> out;
  size_t at = 0;
  while (at < s.text.size()) {
    size_t end = std::min(s.text.find(' ', at), s.text.size());
    std::string w = s.text.substr(at, end - at);
    if (w != key && names.count(w) && std::find(out.begin(), out.end(), w) == out.end()) out.push_back(w);
    at = end + 1;
  }
  return out;
}

// The last two commands before `s` that named `key` in its database.
std::string lastNaming(const Run& r, const Sent& s, const std::string& key) {
  std::vector<const Sent*> found;
  for (const Sent& e : r.log)
    if (e.seq < s.seq && e.db == s.db && mentions(e.text, key)) found.push_back(&e);
  std::string out;
  for (size_t i = found.size() > 2 ? found.size() - 2 : 0; i < found.size(); i++)
    out += "        " + key + ":" + logLine(*found[i]).substr(5);
  return out;
}

// The difference, then the commands that named its key from its database
// (moves between databases aside): the last few before the save started
// and the first ones after, the first three with what last named the other
// keys they read or wrote.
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
  for (size_t i = 0; i < after.size() && i < 16; i++) {
    out += logLine(*after[i]);
    if (i < 3)
      for (const auto& other : otherKeys(r, *after[i], key)) out += lastNaming(r, *after[i], other);
  }
  return out;
}

// With VELK_MODEL_LOG set, every command of the run and its reply go to
// that file.
void writeLog(const Run& r) {
  const char* path = std::getenv("VELK_MODEL_LOG");
  if (!path || !*path) return;
  std::string text;
  for (const Sent& s : r.log) text += logLine(s);
  test::WriteFile(path, text);
}

}  // namespace

std::string Tail(const std::string& text, int lines) {
  size_t at = text.size();
  for (int n = 0; n <= lines && at != std::string::npos && at > 0; n++) at = text.rfind('\n', at - 1);
  return at == std::string::npos ? text : text.substr(at + 1);
}

std::string ShortText(const Cmd& cmd) {
  std::string out;
  for (const auto& w : cmd) {
    std::string x = Printable(w.size() > 40 ? w.substr(0, 37) + "..." : w);
    out += (out.empty() ? "" : " ") + x;
  }
  return out;
}

bool Saving(RespClient& c) {
  return test::InfoField(c.Cmd({"INFO", "persistence"}).str, "rdb_bgsave_in_progress") == "1";
}

std::vector<std::string> Universe(const Run& r) {
  std::vector<std::string> out = ModelKeys();
  for (int i = 0; i < r.s.filler; i++) out.push_back("f:" + std::to_string(i));
  for (int i = 0; i < r.ctx.fresh; i++) out.push_back("o" + std::to_string(i));
  return out;
}

bool ConnectRun(Run& r, int port, int sinkPort) {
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

// `n` commands in pipelined batches; counts those that ran during a save.
void Drive(Run& r, int n) {
  int target = r.sent + n;
  int start = r.sent;
  while (r.sent < target && r.problems.empty()) {
    r.ctx.late = r.sent - start >= n * 9 / 10;
    size_t firstLog = r.log.size();
    Batch b = nextBatch(r, target - r.sent);
    bool before = Saving(r.main);
    std::vector<Reply> replies = Pipeline(r.main, b.cmds);
    bool after = Saving(r.main);
    for (size_t i = 0; i < replies.size(); i++) {
      if (!replies[i].ok()) r.problems.push_back("no reply to: " + ShortText(b.cmds[i]));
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

// The model's keys made anew in database 1, a warm-up, then the filler in
// database 0 (after the warm-up, whose flushes would take it away). A save
// walks database 0 first, so most commands meet their keys before the save
// has written them; and each key is a trial until a command first changes
// it, so every round starts from fresh keys.
void Prepare(Run& r) {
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
  Drive(r, r.s.warmup);
  r.sent = sent;
  r.inSave = inSave;
  fillKeys(r);
  r.cutSeq = r.seq;
}

Outcome Finish(const char* name, const Run& r, const std::vector<std::string>& diffs, int compared) {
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

Outcome Failed(const char* name, Run& r, const std::string& why) {
  r.problems.push_back(why);
  return Finish(name, r, {}, 0);
}

// ---- Run A: the snapshot holds the keyspace of its cut.
void InitRun(Run& r, const Settings& s) {
  r.s = s;
  r.ctx.rng.g.seed(s.seed);
  r.ctx.filler = s.filler;
  r.ctx.shortTtls = s.shortTtls;
  r.ctx.skip.insert(s.skip.begin(), s.skip.end());
}

}  // namespace velk::model
