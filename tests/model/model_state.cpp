/*
 * Reads a server's databases into a map of canonical text and lists where two such maps differ. In
 * each database the names passed in are merged with those the server lists; one pipeline then
 * fetches types and expiries, a second fetches values by type, and streams need a further exchange
 * per group. Hash fields and set members are sorted, so equal data gives equal text whatever order
 * a server replies in. Replies are found by the position of their command, so the code that builds
 * a batch and the code that reads it must change together.
 */
#include "model/model_state.h"

#include <algorithm>
#include <chrono>

namespace velk::model {

using test::Reply;
using test::Show;
using Cmd = std::vector<std::string>;

namespace {

constexpr size_t kChunk = 512;

// A flat field/value reply without the named fields.
std::string withoutFields(const Reply& r, const std::set<std::string>& drop) {
  // An error or other unexpected reply is rendered whole, so it shows up in a comparison instead
  // of vanishing.
  if (r.type != '*' && r.type != '%') return Show(r);
  std::string out = "[";
  for (size_t i = 0; i + 1 < r.elems.size(); i += 2) {
    if (drop.count(r.elems[i].str)) continue;
    out += Show(r.elems[i]) + "=" + Show(r.elems[i + 1]) + " ";
  }
  return out + "]";
}

// Each element of an array reply, rendered by `one`.
template <typename F>
std::string eachOf(const Reply& r, F one) {
  if (r.type != '*') return Show(r);
  std::string out = "[";
  for (const Reply& e : r.elems) out += one(e) + " ";
  return out + "]";
}

// Fields of equal hashes may come back in different orders: b 2 a 1 and a 1 b 2 must give the same
// text. Pairs are joined before sorting so a value stays with its field.
std::string sortedPairs(const Reply& r) {
  if (r.type != '*' && r.type != '%') return Show(r);
  std::vector<std::string> pairs;
  for (size_t i = 0; i + 1 < r.elems.size(); i += 2) pairs.push_back(Show(r.elems[i]) + "=" + Show(r.elems[i + 1]));
  std::sort(pairs.begin(), pairs.end());
  std::string out = "{";
  for (const auto& p : pairs) out += p + " ";
  return out + "}";
}

std::string sortedMembers(const Reply& r) {
  if (r.type != '*' && r.type != '~') return Show(r);
  std::vector<std::string> m;
  for (const Reply& e : r.elems) m.push_back(Show(e));
  std::sort(m.begin(), m.end());
  std::string out = "{";
  for (const auto& x : m) out += x + " ";
  return out + "}";
}

// A pending entry without its idle time.
std::string pendingEntry(const Reply& e) {
  // An extended XPENDING entry is ID, consumer, idle time, delivery count; element 2 is passed
  // over because it depends on when the question is asked.
  if (e.elems.size() != 4) return Show(e);
  return Show(e.elems[0]) + "/" + Show(e.elems[1]) + "/" + Show(e.elems[3]);
}

// The order of the reads is a contract: valueText takes a stream's replies as 0, 1 and 2, and
// readDb hands the third to groupDetail. A type not listed here gets no reads.
std::vector<Cmd> valueReads(const std::string& type, const std::string& k) {
  if (type == "string" || type == "loglog") return {{"GET", k}};
  if (type == "list") return {{"LRANGE", k, "0", "-1"}};
  if (type == "hash") return {{"HGETALL", k}};
  if (type == "set") return {{"SMEMBERS", k}};
  if (type == "zset") return {{"ZRANGE", k, "0", "-1", "WITHSCORES"}};
  if (type == "stream") return {{"XRANGE", k, "-", "+"}, {"XINFO", "STREAM", k}, {"XINFO", "GROUPS", k}};
  return {};
}

// A HyperLogLog without its cached cardinality (header bytes 8 to 15).
std::string withoutCache(const Reply& r) {
  std::string bytes = r.str;
  if (bytes.size() >= 16) std::fill(bytes.begin() + 8, bytes.begin() + 16, '\0');
  return "\"" + bytes + "\"";
}

std::string valueText(const std::string& type, const std::vector<Reply>& r, const ReadOptions& opt) {
  if (type == "hash") return sortedPairs(r[0]);
  if (type == "set") return sortedMembers(r[0]);
  if (type == "loglog" && !opt.hllCache) return withoutCache(r[0]);
  if (type == "stream") {
    // The two dropped fields describe the stream's internal tree, which can differ between servers
    // that hold the same entries.
    return "entries=" + Show(r[0]) + " info=" + withoutFields(r[1], {"radix-tree-keys", "radix-tree-nodes"}) +
           " groups=" + eachOf(r[2], [&](const Reply& g) { return withoutFields(g, {}); });
  }
  // Strings, lists and sorted sets keep the reply's order, since it is part of their value. A type
  // without reads ends up with empty text.
  return r.empty() ? "" : Show(r[0]);
}

// `cmds` under the names the server's rules give them.
std::vector<Reply> PipelineNamed(test::RespClient& c, std::vector<Cmd> cmds, const ReadOptions& opt) {
  if (opt.name)
    for (Cmd& cmd : cmds) cmd[0] = opt.name(cmd[0]);
  return Pipeline(c, cmds);
}

// The consumers and pending entries of each group of stream `k`.
std::string groupDetail(test::RespClient& c, const std::string& k, const Reply& groups, const ReadOptions& opt) {
  std::string out;
  if (groups.type != '*') return out;
  for (const Reply& g : groups.elems) {
    if (g.elems.size() < 2) continue;
    // The first field of a group's description is its name, so element 1 is the name itself.
    std::string name = g.elems[1].str;
    std::vector<Reply> r =
        PipelineNamed(c, {{"XINFO", "CONSUMERS", k, name}, {"XPENDING", k, name, "-", "+", "1000000"}}, opt);
    out += " group " + name + ": consumers=" +
           eachOf(r[0], [](const Reply& x) { return withoutFields(x, {"idle"}); }) +
           " pending=" + eachOf(r[1], pendingEntry);
  }
  return out;
}

// Leaves the connection on `db`. Reply 0 belongs to SELECT, the key list is reply 1.
std::vector<std::string> keysOf(test::RespClient& c, int db, const ReadOptions& opt) {
  std::vector<Reply> r = PipelineNamed(c, {{"SELECT", std::to_string(db)}, {"KEYS", "*"}}, opt);
  std::vector<std::string> out;
  for (const Reply& e : r[1].elems) out.push_back(e.str);
  return out;
}

void readDb(test::RespClient& c, int db, std::vector<std::string> names, const ReadOptions& opt, State& out) {
  std::vector<std::string> listed = keysOf(c, db, opt);
  names.insert(names.end(), listed.begin(), listed.end());
  // std::unique drops only adjacent equals, so the sort has to come first; a name both given and
  // listed would otherwise be read twice.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::vector<Cmd> probe{{"SELECT", std::to_string(db)}};
  for (const auto& k : names) {
    probe.push_back({"TYPE", k});
    probe.push_back({"PTTL", k});
  }
  const long long seenFrom = NowMs();
  std::vector<Reply> pr = PipelineNamed(c, probe, opt);
  const long long seenTo = NowMs();
  std::vector<Cmd> reads;
  std::vector<std::pair<size_t, size_t>> spans;  // per key: first read, count
  std::vector<KeyState> states(names.size());
  for (size_t i = 0; i < names.size(); i++) {
    // Reply 0 answers SELECT, so key i has its type at 1 + 2i and its PTTL at 2 + 2i: key 3 is at
    // 7 and 8.
    states[i].type = pr[1 + 2 * i].str;
    states[i].pttl = pr[2 + 2 * i].integer;
    states[i].seenFrom = seenFrom;
    states[i].seenTo = seenTo;
    std::vector<Cmd> rs = valueReads(states[i].type, names[i]);
    // For a string, a stream and a list the spans are {0,1}, {1,3} and {4,1}.
    spans.push_back({reads.size(), rs.size()});
    reads.insert(reads.end(), rs.begin(), rs.end());
  }
  std::vector<Reply> rr = PipelineNamed(c, reads, opt);
  for (size_t i = 0; i < names.size(); i++) {
    // A missing key gets no entry at all, which Differences then reports as absent.
    if (states[i].type == "none" || states[i].type.empty()) continue;
    std::vector<Reply> mine(rr.begin() + long(spans[i].first), rr.begin() + long(spans[i].first + spans[i].second));
    states[i].value = valueText(states[i].type, mine, opt);
    if (states[i].type == "stream") states[i].value += groupDetail(c, names[i], mine[2], opt);
    out[{db, names[i]}] = states[i];
  }
}

std::string describe(const KeyState* k) {
  if (!k) return "(absent)";
  return k->type + " " + TtlClass(k->pttl) + " " + Printable(k->value);
}

}  // namespace

long long NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::vector<Reply> Pipeline(test::RespClient& c, const std::vector<Cmd>& cmds) {
  std::vector<Reply> out;
  // Batches run in order on one connection, so a SELECT in one still holds in the next. 1300
  // commands go as 512, 512 and 276.
  for (size_t at = 0; at < cmds.size(); at += kChunk) {
    size_t end = std::min(cmds.size(), at + kChunk);
    std::vector<Reply> part = c.Pipeline({cmds.begin() + long(at), cmds.begin() + long(end)});
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

State ReadState(test::RespClient& c, const std::vector<std::string>& names, ReadOptions opt) {
  State out;
  for (int db = 0; db < opt.dbs; db++) readDb(c, db, names, opt, out);
  return out;
}

std::string Printable(const std::string& text) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps the shift below from going negative for bytes of 128 and up. A newline
  // becomes \x0a; a backslash is printable and stays as it is.
  for (unsigned char ch : text) {
    if (ch >= 32 && ch < 127) {
      out += char(ch);
      continue;
    }
    out += "\\x";
    out += kHex[ch >> 4];
    out += kHex[ch & 15];
  }
  return out;
}

// Remaining times are not compared, since two servers are read at different moments: 5000 and 4200
// are both "ttl".
std::string TtlClass(long long pttl) { return pttl == -1 ? "persist" : "ttl"; }

std::vector<std::string> Differences(const State& want, const State& got, const std::set<Where>& skip,
                                     const std::string& wantName, const std::string& gotName) {
  // The union of both sides, so a key held by just one of them is seen too; its order sorts the
  // report by database, then key.
  std::set<Where> all;
  for (const auto& [w, _] : want) all.insert(w);
  for (const auto& [w, _] : got) all.insert(w);
  std::vector<std::string> out;
  for (const Where& w : all) {
    if (skip.count(w)) continue;
    auto a = want.find(w), b = got.find(w);
    const KeyState* x = a == want.end() ? nullptr : &a->second;
    const KeyState* y = b == got.end() ? nullptr : &b->second;
    if (x && y && x->type == y->type && x->value == y->value && TtlClass(x->pttl) == TtlClass(y->pttl)) continue;
    out.push_back("db " + std::to_string(w.first) + " key '" + w.second + "'\n    " + wantName + ": " + describe(x) +
                  "\n    " + gotName + ": " + describe(y));
  }
  return out;
}

}  // namespace velk::model
