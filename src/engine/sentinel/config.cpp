// Sentinel configuration statements, their rewrite and the flush.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string_view>

#include "conf/config.h"
#include "conf/sentinelconf.h"
#include "engine/core/engine.h"
#include "engine/sentinel/sentinel.h"
#include "log/log.h"
#include "util/socket.h"
#include "util/text.h"

namespace velk::engine {

namespace {

using util::Error;

// Accepts a word only if all of it is a number: "12x" stops at the x and is refused, as are an
// empty word, a leading blank and a leading plus. In the "12x" case `out` has already been set to
// 12, so callers should pass a local and store it only on success.
template <typename T>
Error parseNumber(const std::string& w, T* out) {
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), *out);
  // Tested first, so that a number with too many digits is called out of range and not malformed.
  if (ec == std::errc::result_out_of_range) return util::MakeError("value out of range: \"" + w + "\"");
  if (ec != std::errc() || p != w.data() + w.size() || w.empty())
    return util::MakeError("invalid number: \"" + w + "\"");
  return {};
}

// An epoch as the file holds it: at most the top one. `out` is written
// only when it is.
Error parseEpoch(const std::string& w, uint64_t* out) {
  uint64_t v = 0;
  if (Error e = parseNumber(w, &v); !e.ok()) return e;
  if (v > SENTINEL_MAX_EPOCH) return util::MakeError("epoch out of range: \"" + w + "\"");
  *out = v;
  return {};
}

const Error errNoMaster = util::MakeError("no such master with specified name");

struct Statement {
  const char* name;
  // Counts all words of the statement, including the leading one and the name. The arguments
  // therefore start at w[2], and apply may index up to words - 1 without a check.
  size_t words;
  Error (*apply)(SentinelState& st, const std::vector<std::string>& w);
};

// Statements about a master depend on this lookup, so its monitor statement has to stand before
// them in the file.
Error needMaster(const std::string& name, sentinelInstance** out) {
  *out = sentinelGetMasterByName(name);
  return *out ? Error{} : errNoMaster;
}

// A per-master number, checked before it is stored (a refused value never
// takes effect) as SENTINEL SET checks it.
Error parseOption(std::string_view option, const std::string& w, int64_t* out) {
  int64_t v = 0;
  if (Error e = parseNumber(w, &v); !e.ok()) return e;
  if (Error e = sentinelCheckOptionNumber(option, w, v); !e.ok()) return e;
  *out = v;
  return {};
}

// Creates the master that later statements look up by name.
Error stMonitor(SentinelState&, const std::vector<std::string>& w) {
  int64_t port = 0, quorum = 0;
  if (Error e = parseNumber(w[4], &port); !e.ok()) return e;
  if (Error e = parseOption("quorum", w[5], &quorum); !e.ok()) return e;
  sentinelInstance* m = nullptr;
  return createSentinelInstance(w[2], SRI_MASTER, w[3], port, static_cast<int>(quorum), nullptr, &m);
}

Error stDownAfter(SentinelState&, const std::vector<std::string>& w) {
  sentinelInstance* m = sentinelGetMasterByName(w[2]);
  if (!m) return util::MakeError("o such master with specified name");
  int64_t v = 0;
  if (Error e = parseOption("down-after-milliseconds", w[3], &v); !e.ok()) return e;
  m->down_after_period = v;
  // Reaches only the replicas and sentinels attached to the master so far, each of which holds its
  // own copy of the period.
  for (auto& [n, r] : m->slaves) r->down_after_period = v;
  for (auto& [n, r] : m->sentinels) r->down_after_period = v;
  return {};
}

Error stFailoverTimeout(SentinelState&, const std::vector<std::string>& w) {
  sentinelInstance* m = nullptr;
  if (Error e = needMaster(w[2], &m); !e.ok()) return e;
  int64_t v = 0;
  if (Error e = parseOption("failover-timeout", w[3], &v); !e.ok()) return e;
  m->failover_timeout = v;
  return {};
}

Error stParallelSyncs(SentinelState&, const std::vector<std::string>& w) {
  sentinelInstance* m = nullptr;
  if (Error e = needMaster(w[2], &m); !e.ok()) return e;
  int64_t v = 0;
  if (Error e = parseOption("parallel-syncs", w[3], &v); !e.ok()) return e;
  m->parallel_syncs = static_cast<int>(v);
  return {};
}

Error stNotificationScript(SentinelState&, const std::vector<std::string>& w) {
  sentinelInstance* m = nullptr;
  if (Error e = needMaster(w[2], &m); !e.ok()) return e;
  m->notification_script = w[3];
  return {};
}

Error stClientReconfigScript(SentinelState&, const std::vector<std::string>& w) {
  sentinelInstance* m = nullptr;
  if (Error e = needMaster(w[2], &m); !e.ok()) return e;
  // Checked while the configuration is read, so a path that cannot be executed makes the statement
  // fail now and not at the first failover.
  if (access(w[3].c_str(), X_OK) != 0)
    return util::MakeError("client reconfiguration script seems non existing or non executable");
  m->client_reconfig_script = w[3];
  return {};
}

Error stAuthPass(SentinelState&, const std::vector<std::string>& w) {
  sentinelInstance* m = nullptr;
  if (Error e = needMaster(w[2], &m); !e.ok()) return e;
  m->auth_pass = w[3];
  return {};
}

// Only ever raises the epoch, so the order of the epoch statements does not matter: a config-epoch
// of 7 followed by a current-epoch of 5 leaves 7.
Error stCurrentEpoch(SentinelState& st, const std::vector<std::string>& w) {
  uint64_t v = 0;
  if (Error e = parseEpoch(w[2], &v); !e.ok()) return e;
  if (v > st.current_epoch) st.current_epoch = v;
  return {};
}

Error stMyid(SentinelState& st, const std::vector<std::string>& w) {
  // Only the length is checked, not the characters.
  if (w[2].size() != 40) return util::MakeError("malformed Sentinel id in myid option");
  st.myid = w[2];
  return {};
}

Error stConfigEpoch(SentinelState& st, const std::vector<std::string>& w) {
  sentinelInstance* m = nullptr;
  if (Error e = needMaster(w[2], &m); !e.ok()) return e;
  uint64_t v = 0;
  if (Error e = parseEpoch(w[3], &v); !e.ok()) return e;
  m->config_epoch = v;
  // Keeps the rule that the current epoch is not below the configuration epoch of a master read
  // here.
  if (v > st.current_epoch) st.current_epoch = v;
  return {};
}

// The field itself can be the target, because parseEpoch leaves it untouched on failure. Unlike
// config-epoch, this does not raise the current epoch.
Error stLeaderEpoch(SentinelState&, const std::vector<std::string>& w) {
  sentinelInstance* m = nullptr;
  if (Error e = needMaster(w[2], &m); !e.ok()) return e;
  return parseEpoch(w[3], &m->leader_epoch);
}

// The replica is created without a name of its own, tied to its master and with the master's
// quorum. No pointer is asked back, since nothing more is set on it.
Error stKnownReplica(SentinelState&, const std::vector<std::string>& w) {
  sentinelInstance* m = nullptr;
  if (Error e = needMaster(w[2], &m); !e.ok()) return e;
  int64_t port = 0;
  if (Error e = parseNumber(w[4], &port); !e.ok()) return e;
  return createSentinelInstance("", SRI_SLAVE, w[3], port, m->quorum, m, nullptr);
}

Error stKnownSentinel(SentinelState&, const std::vector<std::string>& w) {
  // The five-word form carries no run id; it is accepted without effect, so a file that holds one
  // still loads.
  if (w.size() == 5) return {};
  sentinelInstance* m = nullptr;
  if (Error e = needMaster(w[2], &m); !e.ok()) return e;
  int64_t port = 0;
  if (Error e = parseNumber(w[4], &port); !e.ok()) return e;
  sentinelInstance* si = nullptr;
  // The run id also serves as the instance's name.
  if (Error e = createSentinelInstance(w[5], SRI_SENTINEL, w[3], port, m->quorum, m, &si); !e.ok()) return e;
  // Stored before connection sharing is tried, so that the call sees the instance with its run id.
  si->runid = w[5];
  sentinelTryConnectionSharing(si);
  return {};
}

Error stRenameCommand(SentinelState&, const std::vector<std::string>& w) {
  sentinelInstance* m = nullptr;
  if (Error e = needMaster(w[2], &m); !e.ok()) return e;
  // A later statement for the same command replaces the earlier one.
  m->renamed_commands[w[3]] = w[4];
  return {};
}

Error stAnnounceIp(SentinelState& st, const std::vector<std::string>& w) {
  // An empty address is accepted and changes nothing.
  if (!w[2].empty()) st.announce_ip = w[2];
  return {};
}

Error stAnnouncePort(SentinelState& st, const std::vector<std::string>& w) {
  int port = 0;
  if (Error e = parseNumber(w[2], &port); !e.ok()) return e;
  // Zero is allowed and stands for "not set": the rewrite leaves the statement out for it.
  if (port < 0 || port > 65535) return util::MakeError("port out of range: \"" + w[2] + "\"");
  st.announce_port = port;
  return {};
}

Error stDenyScripts(SentinelState& st, const std::vector<std::string>& w) {
  // Yes and no are taken in any case; anything else is refused.
  std::string v = util::ToLower(w[2]);
  if (v != "yes" && v != "no")
    return util::MakeError("please specify yes or no for the deny-scripts-reconfig options");
  st.deny_scripts_reconfig = v == "yes" ? 1 : 0;
  return {};
}

// Name and word count select an entry together, which is why known-sentinel stands here twice.
// Both replica spellings lead to the same handler, while the rewrite writes only known-replica.
const Statement kStatements[] = {
    {"monitor", 6, stMonitor},
    {"down-after-milliseconds", 4, stDownAfter},
    {"failover-timeout", 4, stFailoverTimeout},
    {"parallel-syncs", 4, stParallelSyncs},
    {"notification-script", 4, stNotificationScript},
    {"client-reconfig-script", 4, stClientReconfigScript},
    {"auth-pass", 4, stAuthPass},
    {"current-epoch", 3, stCurrentEpoch},
    {"myid", 3, stMyid},
    {"config-epoch", 4, stConfigEpoch},
    {"leader-epoch", 4, stLeaderEpoch},
    {"known-replica", 5, stKnownReplica},
    {"known-slave", 5, stKnownReplica},
    {"known-sentinel", 6, stKnownSentinel},
    {"known-sentinel", 5, stKnownSentinel},
    {"rename-command", 5, stRenameCommand},
    {"announce-ip", 3, stAnnounceIp},
    {"announce-port", 3, stAnnouncePort},
    {"deny-scripts-reconfig", 3, stDenyScripts},
};

// Statement words. A word that is empty, starts with a double quote or
// holds a blank or a byte outside printable ASCII is written between double
// quotes, a double quote or a backslash inside preceded by a backslash and
// any other byte outside printable ASCII written as \x and two hex digits;
// every other word is written as it is. So a statement reads back to the
// same words, whatever bytes a value holds.

bool plainWord(std::string_view w) {
  if (w.empty() || w[0] == '"') return false;
  // Bytes from 0x80 up fail whichever way char is signed: as negative values they are below the
  // blank, as positive ones they are above 0x7e.
  return std::all_of(w.begin(), w.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

// Must stay the exact inverse of quotedWord. For example, a b becomes "a b" in quotes, and a line
// feed inside a word becomes \x0a.
std::string word(std::string_view w) {
  if (plainWord(w)) return std::string(w);
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : w) {
    // Taken as unsigned so that the shift and the mask below give table indexes from 0 to 15; 0x1f
    // yields 1 and f.
    auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < ' ' || b >= 0x7f) {
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Returns -1 for a character that is no hex digit. Upper case is understood too, although word
// writes lower case.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A quoted word at the front of `s`: its bytes and the length it takes, or
// false when `s` does not start with one that ends at a blank or the end.
bool quotedWord(std::string_view s, std::string* out, size_t* used) {
  // The caller has to make sure that `s` starts with the opening quote, as the scan begins after
  // it. When this returns false, `out` may hold part of the word and must be overwritten.
  out->clear();
  for (size_t i = 1; i < s.size(); i++) {
    char c = s[i];
    if (c == '"') {
      // A closing quote in mid-word, as in "ab"c, means that this is not a word written by word(),
      // and the caller then takes the text literally. The length set below counts both quotes:
      // "ab" takes 4.
      if (i + 1 < s.size() && s[i + 1] != ' ') return false;
      *used = i + 1;
      return true;
    }
    if (c != '\\') {
      out->push_back(c);
      continue;
    }
    // A backslash at the very end has nothing to escape.
    if (++i == s.size()) return false;
    if (s[i] == '"' || s[i] == '\\') {
      out->push_back(s[i]);
    } else if (s[i] == 'x' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      out->push_back(static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2])));
      // Steps over the first hex digit and onto the second; the loop's own increment then moves
      // past it.
      i += 2;
    } else {
      return false;
    }
  }
  // The text ended without a closing quote.
  return false;
}

// The words of a statement, split at every single blank; a word in quotes
// as written above is read back to its bytes, and one that only starts with
// a double quote is taken as it stands.
std::vector<std::string> statementWords(std::string_view s) {
  std::vector<std::string> words;
  // Each blank separates two words, so two blanks in a row give an empty word between them and a
  // blank at the end gives an empty last word. Empty input yields one empty word, so the result is
  // never an empty list.
  for (size_t i = 0;;) {
    std::string_view rest = s.substr(i);
    std::string w;
    size_t used = 0;
    if (rest.empty() || rest[0] != '"' || !quotedWord(rest, &w, &used)) {
      // Without a further blank, find returns its largest value and the minimum becomes the rest
      // of the text. The assignment below also discards what a failed quotedWord left in w.
      used = std::min(rest.find(' '), rest.size());
      w.assign(rest.substr(0, used));
    }
    words.push_back(std::move(w));
    i += used;
    // Both ways of reading a word stop at a blank or at the end, so if this is not the end, the
    // character to skip is a blank.
    if (i == s.size()) return words;
    i++;  // the blank
  }
}

Error applyStatement(SentinelState& st, const std::string& item) {
  std::vector<std::string> w = statementWords(item);
  // Guards the use of w[1] below. The first word itself is not compared with anything.
  if (w.size() < 2) return util::MakeError("SentinelItem error : " + item);
  std::string name = util::ToLower(w[1]);
  // A known name with the wrong number of words falls through to the same error as an unknown
  // name: a monitor statement without its quorum has 5 words and matches no entry.
  for (const Statement& s : kStatements)
    if (name == s.name && w.size() == s.words) return s.apply(st, w);
  return util::MakeError("unrecognized sentinel configuration statement");
}

// Quoting happens in two layers: word() protects the parts within a statement, and quoteYAML
// protects the whole statement as a list item in the file.
void line(std::string& out, const std::string& stmt) { out += "    - " + conf::quoteYAML(stmt) + "\n"; }

std::string u64(uint64_t v) { return std::to_string(v); }

// Writes the monitor statement first, because the others find the master by name when the file is
// read back. Optional settings that are empty are left out.
void rewriteMaster(std::string& out, const sentinelInstance* m) {
  const sentinelAddr* a = &m->addr;
  // Late in a failover the promoted replica is written as the master, so a restart at that point
  // goes on with the new one. cmdGetMasterAddr gives clients the same answer.
  if ((m->flags & SRI_FAILOVER_IN_PROGRESS) && m->failover_state >= SENTINEL_FAILOVER_STATE_RECONF_SLAVES &&
      m->promoted_slave)
    a = &m->promoted_slave->addr;
  const std::string n = word(m->name);
  line(out, "sentinel monitor " + n + " " + word(a->ip) + " " + std::to_string(a->port) + " " +
                std::to_string(m->quorum));
  line(out, "sentinel down-after-milliseconds " + n + " " + std::to_string(m->down_after_period));
  line(out, "sentinel failover-timeout " + n + " " + std::to_string(m->failover_timeout));
  line(out, "sentinel parallel-syncs " + n + " " + std::to_string(m->parallel_syncs));
  if (!m->notification_script.empty())
    line(out, "sentinel notification-script " + n + " " + word(m->notification_script));
  if (!m->client_reconfig_script.empty())
    line(out, "sentinel client-reconfig-script " + n + " " + word(m->client_reconfig_script));
  if (!m->auth_pass.empty()) line(out, "sentinel auth-pass " + n + " " + word(m->auth_pass));
  line(out, "sentinel config-epoch " + n + " " + u64(m->config_epoch));
  line(out, "sentinel leader-epoch " + n + " " + u64(m->leader_epoch));
  for (auto& [rn, r] : m->slaves) {
    const sentinelAddr* ra = &r->addr;
    // The promoted replica is already written as the master, so its replica entry takes the old
    // master's address. With master A, promoted B and another replica C, the file says monitor B,
    // known-replica A and known-replica C. Outside a failover, the swap would only put the
    // master's own address in its place.
    if (ra->ip == a->ip && ra->port == a->port) ra = &m->addr;
    line(out, "sentinel known-replica " + n + " " + word(ra->ip) + " " + std::to_string(ra->port));
  }
  for (auto& [sn, s] : m->sentinels) {
    // The run id is the name under which a sentinel is loaded, so one whose id is not known yet
    // cannot be written.
    if (s->runid.empty()) continue;
    line(out, "sentinel known-sentinel " + n + " " + word(s->addr.ip) + " " + std::to_string(s->addr.port) + " " +
                  word(s->runid));
  }
  for (auto& [from, to] : m->renamed_commands)
    line(out, "sentinel rename-command " + n + " " + word(from) + " " + word(to));
}

}  // namespace

// Stops at the first statement that fails; those before it stay applied. The order of the items
// matters, since a master must exist before it is configured.
Error sentinelHandleConfiguration(const std::vector<std::string>& items) {
  SentinelState* st = sentinelState();
  for (const std::string& item : items)
    if (Error e = applyStatement(*st, item); !e.ok()) return e;
  return {};
}

// Produces only list items, so the caller has to put them after the text that opens the list.
// Values at their default, such as a zero announce-port, are left out.
std::string rewriteConfigSentinelOption() {
  const SentinelState* st = sentinelState();
  std::string out;
  line(out, "sentinel myid " + word(st->myid));
  if (st->deny_scripts_reconfig == 1) line(out, "sentinel deny-scripts-reconfig yes");
  for (auto& [name, m] : st->masters) rewriteMaster(out, m);
  line(out, "sentinel current-epoch " + u64(st->current_epoch));
  if (!st->announce_ip.empty()) line(out, "sentinel announce-ip " + word(st->announce_ip));
  if (st->announce_port != 0) line(out, "sentinel announce-port " + std::to_string(st->announce_port));
  return out;
}

Error rewriteConfig(const std::string& path) {
  if (path.empty()) return util::MakeError("no configuration file path");
  // The whole text is built in memory before the file is touched.
  std::string text = conf::RewriteSentinelConfig() + rewriteConfigSentinelOption();
  if (conf::Error e = conf::RewriteConfigFile(path, text); !e.ok()) return util::MakeError(e.Text());
  log::Info("sentinel config flush");
  return {};
}

// Without an engine the path is empty, which rewriteConfig turns into an ordinary error.
Error sentinelFlushConfig() { return rewriteConfig(globalEngine ? globalEngine->confFilePath : ""); }

// For callers that have already replied, or have no client to tell, so a failure can only be
// logged.
void sentinelFlushConfigLogged() {
  if (Error e = sentinelFlushConfig(); !e.ok()) log::Error(e.Text());
}

}  // namespace velk::engine
