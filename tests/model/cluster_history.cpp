#include "model/cluster_history.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "model/model_run.h"
#include "support/resp.h"
#include "support/server.h"
#include "support/tls_certs.h"

namespace velk::model {

using test::Reply;
using test::RespClient;

namespace {

constexpr int kMasters = 3;
constexpr int kRanges[kMasters][2] = {{0, 5460}, {5461, 10922}, {10923, 16383}};
constexpr int kTagsPerMaster = 3;
constexpr int kBatch = 100;  // keys per MIGRATE
constexpr int kPollMs = 50;
// What a replica logs when it dials its master in vain.
constexpr const char* kFailedDial = "Error condition on socket for SYNC";

// One server of the cluster, with its files, ports and name, which survive
// a restart.
struct HNode {
  test::ServerProcess proc;
  int port = 0;
  int tls = 0;  // the TLS port, 0 on a plain cluster
  std::string id;
  std::vector<std::pair<std::string, std::string>> env;
  int runs = 0;

  bool Start() { return Spawn() && Listening(); }
  bool Spawn() {
    proc.port = port;
    runs++;
    return proc.Spawn({"-conf", proc.dir + "/conf.yaml"}, env);
  }
  bool Listening() {
    return test::Eventually([&] { return test::PortOpen(port) && test::ListensOn(proc.pid, port); }, test::kWaitMs,
                            kPollMs);
  }
  Reply Cmd(const std::vector<std::string>& args) {
    RespClient c;
    if (!c.Connect("127.0.0.1", port)) return Reply{};
    return c.Cmd(args);
  }
  std::string Str(const std::vector<std::string>& args) { return Cmd(args).str; }
  int BasePort() const { return tls ? tls : port; }
  bool IsMaster() { return test::InfoField(Str({"INFO", "replication"}), "role") == "master"; }
  // The fields of its own line in CLUSTER NODES.
  std::vector<std::string> MyLine() {
    std::istringstream lines(Str({"CLUSTER", "NODES"}));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("myself") == std::string::npos) continue;
      std::istringstream f(line);
      std::vector<std::string> out;
      for (std::string w; f >> w;) out.push_back(w);
      return out;
    }
    return {};
  }
};

std::string configFor(const HistorySettings& s) {
  std::string y = "Cluster:\n  ClusterEnabled: \"yes\"\n  ClusterNodeTimeout: " + std::to_string(s.nodeTimeoutMs) + "\n";
  if (!s.failover) y += "  ClusterReplicaNoFailover: \"yes\"\n";
  // A kill can cut the file's last write short: it was not answered, and
  // the node starts without it.
  return y + "AppendOnlyMode:\n  AppendOnly: \"yes\"\n  AppendFSync: \"always\"\n  AofLoadTruncated: \"yes\"\n";
}

struct History;

// Writes unique keys with incompressible values to its tags' slots,
// following MOVED and ASK; a write WAIT 1 confirms is remembered.
struct Writer {
  History* h = nullptr;
  int id = 0;
  std::vector<int> tags;  // indexes into History::tags
  std::map<int, std::unique_ptr<RespClient>> conns;
  std::mt19937_64 rng;

  RespClient* To(int port);
  void Write(int tag, int i);
  void Run();
};

struct History {
  const HistorySettings& s;
  HistoryOutcome out;
  std::vector<std::string> problems;
  std::mt19937_64 rng;
  std::vector<std::unique_ptr<HNode>> nodes;
  std::vector<std::string> tags;
  std::vector<int> tagSlot;
  std::unique_ptr<std::atomic<int64_t>[]> confirmedPerTag;
  std::mutex mu;
  std::map<std::string, std::string> acked;
  std::map<std::string, int> confirmedOn;  // the port a write was confirmed on
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<Writer>> writers;
  std::vector<std::thread> threads;
  std::vector<int> moved;  // the slots moved

  explicit History(const HistorySettings& settings) : s(settings), rng(settings.seed) {}
  ~History() { StopWriters(); }

  void Problem(const std::string& what) { problems.push_back(what); }

  HNode* ById(const std::string& id) {
    for (auto& n : nodes)
      if (n->id == id) return n.get();
    return nullptr;
  }

  // The slot map `n` holds (ranges and their masters), "" while its state
  // is not ok or it does not see every node, or sees one failing.
  std::string ViewOf(HNode& n) {
    if (test::InfoField(n.Str({"CLUSTER", "INFO"}), "cluster_state") != "ok") return "";
    std::istringstream lines(n.Str({"CLUSTER", "NODES"}));
    size_t known = 0;
    for (std::string line; std::getline(lines, line); known++) {
      std::istringstream f(line);
      std::string name, addr, flags;
      f >> name >> addr >> flags;
      for (const char* bad : {"fail", "fail?", "handshake", "noaddr"})
        if (("," + flags + ",").find(std::string(",") + bad + ",") != std::string::npos) return "";
    }
    if (known != nodes.size()) return "";
    std::map<int64_t, std::string> ranges;
    for (const Reply& r : n.Cmd({"CLUSTER", "SLOTS"}).elems)
      if (r.elems.size() >= 3 && r.elems[2].elems.size() >= 3)
        ranges[r.elems[0].integer] = std::to_string(r.elems[1].integer) + "@" + r.elems[2].elems[2].str;
    std::string v;
    for (const auto& [start, rest] : ranges) v += std::to_string(start) + "-" + rest + " ";
    return v;
  }
  bool OneView() {
    std::string first;
    for (auto& n : nodes) {
      std::string v = ViewOf(*n);
      if (v.empty() || (!first.empty() && v != first)) return false;
      first = v;
    }
    return true;
  }
  std::string Views() {
    std::string out;
    for (auto& n : nodes) out += "node " + std::to_string(n->port) + ":\n" + n->Str({"CLUSTER", "NODES"});
    return out;
  }
  // Waits for one view; false (and a problem) past the bound.
  bool AwaitOneView(const std::string& after, int64_t* tookMs = nullptr) {
    int64_t start = NowMs();
    bool ok = test::Eventually([&] { return OneView(); }, static_cast<int>(s.boundMs), kPollMs);
    if (tookMs) *tookMs = NowMs() - start;
    if (!ok) Problem("no one view within " + std::to_string(s.boundMs) + " ms " + after + "\n" + Views());
    return ok;
  }

  HNode* OwnerOf(int slot) {
    for (auto& n : nodes)
      for (const Reply& r : n->Cmd({"CLUSTER", "SLOTS"}).elems)
        if (r.elems.size() >= 3 && r.elems[0].integer <= slot && slot <= r.elems[1].integer &&
            r.elems[2].elems.size() >= 3)
          return ById(r.elems[2].elems[2].str);
    return nullptr;
  }
  // The master `n` replicates, or `n` itself.
  HNode* MasterOf(HNode* n) {
    std::vector<std::string> f = n->MyLine();
    if (f.size() < 4 || f[2].find("slave") == std::string::npos) return n;
    HNode* m = ById(f[3]);
    return m ? m : n;
  }

  void SaveLog(HNode& n, const std::string& what) {
    if (!s.logDir.empty())
      test::WriteFile(s.logDir + "/" + std::to_string(n.port) + "." + what + ".log", n.proc.Stdout());
  }

  bool Form();
  void PickTags();
  void StartWriters();
  void StopWriters() {
    stop = true;
    for (auto& t : threads) t.join();
    threads.clear();
  }
  bool Migrate(int slot, HNode* src, HNode* dst, bool once);
  void Fill(int tag, HNode* owner);
  int fills = 0;
  std::string phases;  // how long each part took
  std::string trace;   // the moves made
  bool Gone(HNode* n, const std::map<HNode*, size_t>& dialsBefore);
  bool AwaitGone(HNode* victim);
  bool Kill(HNode* victim, int slot, HNode*& src, HNode*& dst, int step);
  bool ConfirmedAgainOn(HNode* master);
  void Move(int m);
  void CheckWrites();
  void CheckCopies();
  void Report();
};

RespClient* Writer::To(int port) {
  auto& c = conns[port];
  if (!c) {
    c = std::make_unique<RespClient>();
    c->timeoutMs = 3000;
    if (!c->Connect("127.0.0.1", port)) c.reset();
  }
  return c.get();
}

void Writer::Write(int tag, int i) {
  std::string key = "{" + h->tags[tag] + "}w" + std::to_string(id) + ":" + std::to_string(i);
  std::string value = "v" + std::to_string(i) + ":";
  for (int k = 0; k < 120; k++) value += static_cast<char>('a' + rng() % 26);
  int port = h->nodes[tag % kMasters]->port;
  bool asking = false;
  for (int hop = 0; hop < 6; hop++) {
    RespClient* c = To(port);
    Reply r;
    if (c && (!asking || c->Cmd({"ASKING"}).str == "OK")) r = c->Cmd({"SET", key, value});
    if (r.type == '+') {
      Reply w = c->Cmd({"WAIT", "1", "1000"});
      if (w.type == ':' && w.integer >= 1) {
        std::lock_guard<std::mutex> g(h->mu);
        h->acked[key] = value;
        h->confirmedOn[key] = port;
        h->confirmedPerTag[tag]++;
      }
      if (w.type == 0) conns.erase(port);
      return;
    }
    bool moved = r.str.rfind("MOVED ", 0) == 0, ask = r.str.rfind("ASK ", 0) == 0;
    if (!moved && !ask) {
      // Down, restarting or not answering: back off.
      if (r.type == 0) conns.erase(port);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return;
    }
    asking = ask;
    port = std::atoi(r.str.substr(r.str.rfind(':') + 1).c_str());
  }
}

void Writer::Run() {
  for (int i = 0; !h->stop; i++)
    for (int tag : tags) {
      if (h->stop) return;
      Write(tag, i);
    }
}

bool History::Form() {
  test::CertFiles certs;
  if (s.tls) certs = test::MakeTestCerts(test::MakeTempDir(), "history");
  for (int i = 0; i < 2 * kMasters; i++) {
    auto n = std::make_unique<HNode>();
    n->proc.dir = test::MakeTempDir();
    test::WriteFile(n->proc.dir + "/conf.yaml", configFor(s));
    // The bus listens 10000 above the TLS port, or above the plain one.
    n->port = s.tls ? test::FreePort() : test::FreePortPair(10000);
    n->env = {{"NETWORK_PORT", std::to_string(n->port)}, {"NETWORK_BIND", "127.0.0.1"}};
    if (s.tls) {
      n->tls = test::FreePortPair(10000);
      std::vector<std::pair<std::string, std::string>> tlsEnv = {
          {"SSL_ENABLE", "true"},
          {"SSL_PORT", std::to_string(n->tls)},
          {"SSL_TLS_CERT_FILE", certs.serverCert},
          {"SSL_TLS_KEY_FILE", certs.serverKey},
          {"SSL_TLS_CA_CERT_FILE", certs.caCert},
          {"SSL_CLIENT_CERT_FILE", certs.clientCert},
          {"SSL_TLS_CLIENT_KEY_FILE", certs.clientKey},
          {"SSL_AUTH_CLIENTS", "yes"},
          {"SSL_TLS_CLUSTER", "true"},
          {"SSL_TLS_REPLICATION", "true"}};
      n->env.insert(n->env.end(), tlsEnv.begin(), tlsEnv.end());
    }
    nodes.push_back(std::move(n));
  }
  for (auto& n : nodes)
    if (!n->Spawn()) return Problem("a node did not start"), false;
  for (auto& n : nodes)
    if (!n->Listening()) return Problem("a node did not start: " + n->proc.Stdout()), false;
  for (auto& n : nodes) n->id = n->Str({"CLUSTER", "MYID"});
  for (size_t i = 1; i < nodes.size(); i++)
    nodes[0]->Str({"CLUSTER", "MEET", "127.0.0.1", std::to_string(nodes[i]->BasePort())});
  for (int i = 0; i < kMasters; i++) {
    std::vector<std::string> args = {"CLUSTER", "ADDSLOTS"};
    for (int slot = kRanges[i][0]; slot <= kRanges[i][1]; slot++) args.push_back(std::to_string(slot));
    nodes[i]->Str(args);
  }
  auto allKnown = [&] {
    for (auto& n : nodes)
      if (test::CountOf(n->Str({"CLUSTER", "NODES"}), "\n") != nodes.size()) return false;
    return true;
  };
  if (!test::Eventually(allKnown, static_cast<int>(s.boundMs), kPollMs))
    return Problem("the nodes did not meet\n" + Views()), false;
  for (int i = 0; i < kMasters; i++) nodes[kMasters + i]->Str({"CLUSTER", "REPLICATE", nodes[i]->id});
  for (int i = 0; i < kMasters; i++) {
    HNode& r = *nodes[kMasters + i];
    if (!test::Eventually([&] { return test::InfoField(r.Str({"INFO", "replication"}), "master_link_status") == "up"; },
                          static_cast<int>(s.boundMs), kPollMs))
      return Problem("a replica did not sync: " + r.proc.Stdout()), false;
  }
  return AwaitOneView("after forming the cluster");
}

void History::PickTags() {
  int count[kMasters] = {};
  for (int i = 0; static_cast<int>(tags.size()) < kMasters * kTagsPerMaster; i++) {
    std::string tag = "h" + std::to_string(i);
    int slot = static_cast<int>(nodes[0]->Cmd({"CLUSTER", "KEYSLOT", tag}).integer);
    int owner = slot <= kRanges[0][1] ? 0 : slot <= kRanges[1][1] ? 1 : 2;
    if (count[owner] == kTagsPerMaster) continue;
    // Tag t goes first to master t % kMasters.
    if (static_cast<int>(tags.size()) % kMasters != owner) continue;
    count[owner]++;
    tags.push_back(tag);
    tagSlot.push_back(slot);
  }
  confirmedPerTag = std::make_unique<std::atomic<int64_t>[]>(tags.size());
}

void History::StartWriters() {
  for (int w = 0; w < s.writers; w++) {
    auto wr = std::make_unique<Writer>();
    wr->h = this;
    wr->id = w;
    wr->rng.seed(s.seed * 131 + static_cast<uint64_t>(w));
    for (size_t t = 0; t < tags.size(); t++)
      if (static_cast<int>(t) % s.writers == w || s.writers > static_cast<int>(tags.size())) wr->tags.push_back(static_cast<int>(t));
    writers.push_back(std::move(wr));
  }
  for (auto& w : writers) threads.emplace_back([p = w.get()] { p->Run(); });
}

// Moves the slot's keys still on the source, a batch at a time (one batch
// with `once`). A failing MIGRATE is tried again until the bound: the
// target may be restarting; REPLACE, as the source's value is the one
// served until the key has moved.
bool History::Migrate(int slot, HNode* src, HNode* dst, bool once) {
  int64_t deadline = NowMs() + s.boundMs;
  std::string last;
  while (NowMs() < deadline) {
    Reply keys = src->Cmd({"CLUSTER", "GETKEYSINSLOT", std::to_string(slot), std::to_string(kBatch)});
    if (keys.type == '*' && keys.elems.empty()) return true;
    if (keys.type == '*') {
      std::vector<std::string> cmd = {"MIGRATE", "127.0.0.1", std::to_string(dst->BasePort()), "", "0", "5000", "REPLACE", "KEYS"};
      for (const Reply& k : keys.elems) cmd.push_back(k.str);
      last = src->Str(cmd);
      if (last == "OK" || last == "NOKEY") {
        if (once) return true;
        continue;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Problem("the keys of slot " + std::to_string(slot) + " did not move within the bound; MIGRATE answered: " + last);
  return false;
}

// Writes `s.fill` keys with values of 400 bytes to the slot of `tag`,
// remembered once WAIT 1 confirms them.
void History::Fill(int tag, HNode* owner) {
  std::vector<std::vector<std::string>> cmds;
  std::map<std::string, std::string> batch;
  for (int i = 0; i < s.fill; i++) {
    std::string key = "{" + tags[tag] + "}fill" + std::to_string(fills) + ":" + std::to_string(i);
    std::string value;
    for (int k = 0; k < 400; k++) value += static_cast<char>('a' + rng() % 26);
    cmds.push_back({"SET", key, value});
    batch[key] = value;
  }
  fills++;
  cmds.push_back({"WAIT", "1", "5000"});
  RespClient c;
  if (!c.Connect("127.0.0.1", owner->port)) return;
  std::vector<Reply> rs = c.Pipeline(cmds);
  for (size_t i = 0; i + 1 < rs.size(); i++)
    if (rs[i].str != "OK") return Problem("filling slot " + std::to_string(tagSlot[tag]) + ": " + rs[i].str);
  if (rs.back().integer < 1) return;
  std::lock_guard<std::mutex> g(mu);
  acked.insert(batch.begin(), batch.end());
}

// Writes to a slot of `master` are confirmed again within the bound, when
// it has a replica (after failovers a master may be left without one).
bool History::ConfirmedAgainOn(HNode* master) {
  std::string list = master->Str({"CLUSTER", "NODES"});
  if (!test::Has(list, " " + master->id + " ")) return true;
  std::vector<std::pair<int, int64_t>> before;
  for (size_t t = 0; t < tags.size(); t++)
    if (OwnerOf(tagSlot[t]) == master) before.emplace_back(static_cast<int>(t), confirmedPerTag[t].load());
  if (before.empty()) return true;
  bool ok = test::Eventually([&] {
    for (auto [t, n] : before)
      if (confirmedPerTag[t].load() > n) return true;
    return false;
  }, static_cast<int>(s.boundMs), kPollMs);
  if (!ok)
    Problem("no write confirmed on the slots of " + std::to_string(master->port) + " within the bound after its restart\n" +
            Views());
  return ok;
}

// Whether every other node has lost its link to `n` and n's replicas have
// dialled it in vain since `dialsBefore` (their failed dials then).
bool History::Gone(HNode* n, const std::map<HNode*, size_t>& dialsBefore) {
  for (auto& o : nodes) {
    if (o.get() == n) continue;
    std::istringstream lines(o->Str({"CLUSTER", "NODES"}));
    for (std::string line; std::getline(lines, line);)
      if (line.rfind(n->id + " ", 0) == 0 && !test::Has(line, " disconnected")) return false;
  }
  for (const auto& [r, before] : dialsBefore)
    if (test::CountOf(r->proc.Stdout(), kFailedDial) <= before) return false;
  return true;
}

// Waits while the killed `victim` is down until its peers and its replicas
// have found it gone and dialled it in vain.
bool History::AwaitGone(HNode* victim) {
  std::map<HNode*, size_t> dials;
  for (auto& n : nodes)
    if (n.get() != victim && MasterOf(n.get()) == victim) dials[n.get()] = test::CountOf(n->proc.Stdout(), kFailedDial);
  if (test::Eventually([&] { return Gone(victim, dials); }, static_cast<int>(s.boundMs), kPollMs)) return true;
  Problem("the peers of " + std::to_string(victim->port) + " did not find it gone within the bound\n" + Views());
  return false;
}

// Kills `victim` and starts it again on its files; then one view, the
// move it is part of kept, and writes confirmed again. `src` and `dst`
// follow a failover.
bool History::Kill(HNode* victim, int slot, HNode*& src, HNode*& dst, int step) {
  out.kills++;
  victim->proc.Signal(SIGKILL);
  victim->proc.Wait();
  SaveLog(*victim, "run" + std::to_string(victim->runs));
  if (!AwaitGone(victim)) return false;
  if (!victim->Start()) return Problem("the killed node did not start again: " + victim->proc.Stdout()), false;
  int64_t took = 0;
  bool ok = AwaitOneView("after the restart of " + std::to_string(victim->port), &took);
  out.slowestViewMs = std::max(out.slowestViewMs, took);
  HNode* s2 = MasterOf(src);
  HNode* d2 = MasterOf(dst);
  if (s2 != src || d2 != dst) {
    out.failovers++;
    if (!s.failover) Problem("a replica took a master's place although none may");
    trace += "  a failover: the move goes on from " + std::to_string(s2->port) + " to " + std::to_string(d2->port) + "\n";
    src = s2;
    dst = d2;
    if (src != dst && OwnerOf(slot) != dst) {
      dst->Str({"CLUSTER", "SETSLOT", std::to_string(slot), "IMPORTING", src->id});
      src->Str({"CLUSTER", "SETSLOT", std::to_string(slot), "MIGRATING", dst->id});
    }
  } else {
    // The restarted node resumes the move from its nodes file.
    std::string mark = victim == src ? "[" + std::to_string(slot) + "->-" + dst->id + "]"
                                     : "[" + std::to_string(slot) + "-<-" + src->id + "]";
    bool expected = victim == src || step < 3;
    std::vector<std::string> line = victim->MyLine();
    bool has = std::find(line.begin(), line.end(), mark) != line.end();
    if (expected && !has) Problem("node " + std::to_string(victim->port) + " came back without " + mark);
  }
  // Its peers are where they were: none of them moved.
  if (test::Has(victim->proc.Stdout(), "Address updated"))
    Problem("node " + std::to_string(victim->port) + " took a peer for moved after its restart");
  return ConfirmedAgainOn(MasterOf(victim)) && ok;
}

void History::Move(int m) {
  int tag = static_cast<int>(rng() % tags.size());
  int slot = tagSlot[tag];
  HNode* src = OwnerOf(slot);
  std::vector<HNode*> others;
  for (auto& n : nodes)
    if (n.get() != src && n->IsMaster()) others.push_back(n.get());
  if (!src || others.empty()) return Problem("no master to move slot " + std::to_string(slot) + " to");
  HNode* dst = others[rng() % others.size()];
  const bool killSource = m % 2 == 0;
  const int step = static_cast<int>(rng() % 4);
  const std::string sl = std::to_string(slot);
  trace += "move " + std::to_string(m) + ": slot " + sl + " from " + std::to_string(src->port) + " to " +
           std::to_string(dst->port) + ", the " + (killSource ? "source" : "target") + " killed at step " +
           std::to_string(step) + "\n";
  Fill(tag, src);
  auto killAt = [&](int at) {
    if (at == step) Kill(killSource ? src : dst, slot, src, dst, step);
  };
  // As a resharding tool does, a move whose keys do not all move stops
  // there: the slot is not handed over with keys left behind.
  dst->Str({"CLUSTER", "SETSLOT", sl, "IMPORTING", src->id});
  src->Str({"CLUSTER", "SETSLOT", sl, "MIGRATING", dst->id});
  killAt(0);
  if (src != dst && !Migrate(slot, src, dst, true)) return;
  killAt(1);
  if (src != dst && !Migrate(slot, src, dst, false)) return;
  killAt(2);
  // After a failover the new source took writes before it knew of the
  // move: they go too before the target claims the slot.
  if (src != dst && step == 2 && !Migrate(slot, src, dst, false)) return;
  if (src != dst) dst->Str({"CLUSTER", "SETSLOT", sl, "NODE", dst->id});
  killAt(3);
  if (src != dst) {
    // Keys the source took while it did not know of the move follow.
    if (!Migrate(slot, src, dst, false)) return;
    std::string r = src->IsMaster() ? src->Str({"CLUSTER", "SETSLOT", sl, "NODE", dst->id}) : "OK";
    if (r != "OK") Problem("SETSLOT NODE on the source of slot " + sl + ": " + r);
  }
  for (auto& n : nodes)
    if (n.get() != src && n.get() != dst && n->IsMaster()) n->Str({"CLUSTER", "SETSLOT", sl, "NODE", dst->id});
  moved.push_back(slot);
  if (AwaitOneView("after moving slot " + sl) && OwnerOf(slot) != dst)
    Problem("slot " + sl + " did not end on its target");
}

// The value of `key` as the cluster serves it, MOVED and ASK followed.
std::string readBack(std::map<int, std::unique_ptr<RespClient>>& conns, int port, const std::string& key) {
  bool asking = false;
  for (int hop = 0; hop < 5; hop++) {
    auto& c = conns[port];
    if (!c) c = std::make_unique<RespClient>();
    if (c->fd < 0 && !c->Connect("127.0.0.1", port)) return "no answer";
    Reply r = asking ? c->Pipeline({{"ASKING"}, {"GET", key}}).back() : c->Cmd({"GET", key});
    asking = r.isError() && r.str.rfind("ASK ", 0) == 0;
    if (!asking && !(r.isError() && r.str.rfind("MOVED ", 0) == 0)) return r.null ? "(nil)" : r.str;
    port = std::atoi(r.str.substr(r.str.rfind(':') + 1).c_str());
  }
  return "no answer";
}

// Every confirmed write reads back with its value: read from its slot's
// owner in one pipeline per slot, then one at a time where that missed.
void History::CheckWrites() {
  std::map<int, std::unique_ptr<RespClient>> conns;
  std::map<int, std::vector<const std::pair<const std::string, std::string>*>> bySlot;
  for (const auto& kv : acked) {
    size_t t = 0;
    while (t < tags.size() && kv.first.rfind("{" + tags[t] + "}", 0) != 0) t++;
    bySlot[t < tags.size() ? tagSlot[t] : -1].push_back(&kv);
  }
  int lost = 0;
  for (const auto& [slot, kvs] : bySlot) {
    HNode* owner = slot >= 0 ? OwnerOf(slot) : nullptr;
    std::vector<Reply> rs;
    if (owner) {
      std::vector<std::vector<std::string>> gets;
      for (const auto* kv : kvs) gets.push_back({"GET", kv->first});
      RespClient c;
      if (c.Connect("127.0.0.1", owner->port)) rs = c.Pipeline(gets);
    }
    for (size_t i = 0; i < kvs.size(); i++) {
      const auto& [key, value] = *kvs[i];
      if (i < rs.size() && rs[i].type == '$' && rs[i].str == value) continue;
      std::string got = readBack(conns, nodes[0]->port, key);
      if (got != value && lost++ < 10)
        Problem("confirmed write " + key + " (on " + std::to_string(confirmedOn[key]) + ") lost: " + got.substr(0, 40));
    }
  }
  if (lost) Problem(std::to_string(lost) + " of " + std::to_string(acked.size()) + " confirmed writes lost");
  out.confirmed = static_cast<int64_t>(acked.size());
}

// A moved slot's keys sit on its owner alone.
void History::CheckCopies() {
  for (int slot : moved) {
    HNode* owner = OwnerOf(slot);
    for (auto& n : nodes) {
      if (n.get() == owner || !n->IsMaster()) continue;
      Reply keys = n->Cmd({"CLUSTER", "GETKEYSINSLOT", std::to_string(slot), "3"});
      if (keys.elems.empty()) continue;
      std::string names;
      for (const Reply& k : keys.elems) names += " " + k.str;
      std::string what = "node " + std::to_string(n->port) + " still holds keys of moved slot " + std::to_string(slot) + ":" + names;
      // A replica promoted before its master's deletions reached it keeps
      // copies of keys that moved away: noted, they are no write lost.
      if (s.failover)
        out.orphans++;
      else
        Problem(what);
    }
  }
}

void History::Report() {
  std::ostringstream o;
  o << "seed " << s.seed << (s.tls ? ", TLS" : ", plain") << ", node timeout " << s.nodeTimeoutMs << " ms: " << out.kills
    << " kills, " << out.failovers << " failovers, " << out.confirmed << " confirmed writes kept, slowest view "
    << out.slowestViewMs << " ms (" << phases << ")" << (out.orphans ? ", " + std::to_string(out.orphans) + " slots with copies left on a promoted replica" : "") << "\n";
  for (const std::string& p : problems) o << p << "\n";
  if (!problems.empty()) o << trace;
  if (!problems.empty())
    for (auto& n : nodes) o << "--- node " << n->port << " log tail\n" << Tail(n->proc.Stdout(), 40);
  out.report = o.str();
  out.ok = problems.empty();
}

}  // namespace

HistorySettings HistorySettingsFromEnv(HistorySettings base) {
  auto num = [](const char* name, auto* field) {
    if (const char* v = std::getenv(name)) *field = static_cast<std::remove_pointer_t<decltype(field)>>(std::atoll(v));
  };
  num("VELK_HISTORY_SEED", &base.seed);
  num("VELK_HISTORY_MOVES", &base.moves);
  num("VELK_HISTORY_WRITERS", &base.writers);
  num("VELK_HISTORY_NODE_TIMEOUT", &base.nodeTimeoutMs);
  num("VELK_HISTORY_TLS", &base.tls);
  num("VELK_HISTORY_FAILOVER", &base.failover);
  num("VELK_HISTORY_BOUND", &base.boundMs);
  num("VELK_HISTORY_FILL", &base.fill);
  if (const char* v = std::getenv("VELK_HISTORY_LOGDIR")) base.logDir = v;
  return base;
}

HistoryOutcome RunClusterHistory(const HistorySettings& s) {
  History h(s);
  long long t0 = NowMs();
  if (h.Form()) {
    h.PickTags();
    h.StartWriters();
    h.phases += "formed in " + std::to_string(NowMs() - t0) + " ms";
    for (int m = 0; m < s.moves && h.problems.empty(); m++) {
      long long t = NowMs();
      h.Move(m);
      h.phases += ", move " + std::to_string(m) + " " + std::to_string(NowMs() - t) + " ms";
    }
    h.StopWriters();
    if (h.AwaitOneView("at the end")) {
      h.CheckWrites();
      h.CheckCopies();
    }
  }
  for (auto& n : h.nodes) h.SaveLog(*n, "end");
  h.Report();
  return h.out;
}

}  // namespace velk::model
