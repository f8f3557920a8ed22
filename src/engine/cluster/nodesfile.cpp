// The nodes file: one line per node and a final variables line, replaced
// whole on every save; the same node line answers CLUSTER NODES.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/cluster/cluster.h"
#include "engine/core/engine.h"
#include "log/log.h"
#include "util/socket.h"
#include "util/strconv.h"
#include "util/text.h"
#include "util/util.h"

namespace velk::engine {

namespace {

// Turns the cluster state into the text of the nodes file and back, and keeps node addresses
// current. Saving joins one description per node with a variables line and replaces the file;
// loading splits the text into lines and fields and fills the same clusterState. Nodes can be
// named before their own line is read, so lookups during loading create them on demand. The writer
// and the parser share the field order and flag words and must change together.
struct FlagName {
  int flag;
  const char* name;
};

// The table order is the order of the words in the output. loadFlags has its own list of words, so
// a flag added here must be added there too, or the next load stops with CONFIG_LOAD_UNKNOWN_FLAG.
constexpr FlagName nodeFlagsTable[] = {
    {CLUSTER_NODE_MYSELF, "myself"},        {CLUSTER_NODE_MASTER, "master"},
    {CLUSTER_NODE_SLAVE, "slave"},          {CLUSTER_NODE_PFAIL, "fail?"},
    {CLUSTER_NODE_FAIL, "fail"},            {CLUSTER_NODE_HANDSHAKE, "handshake"},
    {CLUSTER_NODE_NOADDR, "noaddr"},        {CLUSTER_NODE_NOFAILOVER, "nofailover"},
};

// The leading space separates runs from the preceding field: 0 to 5460 gives " 0-5460", and 7 to 7
// gives " 7".
void appendSlotRun(std::string* out, int start, int end) {
  *out += ' ';
  *out += std::to_string(start);
  if (end != start) {
    *out += '-';
    *out += std::to_string(end);
  }
}

bool parseSlot(std::string_view s, int* slot) {
  return util::ParseNumber(s, slot) && *slot >= 0 && *slot < CLUSTER_SLOTS;
}

// A replica's line may name a master whose line comes later. That master is created here with no
// flags, and its own line then finds the same node and fills it in.
clusterNode* lookupOrCreate(clusterState& cs, std::string_view name) {
  if (!clusterValidNodeName(name)) {
    log::Errorf("Invalid node name in the cluster config file: '%s'", std::string(name).c_str());
    return nullptr;
  }
  if (clusterNode* n = clusterLookupNode(cs, name)) return n;
  return clusterAddNode(cs, createClusterNode(cs, name, 0));
}

bool loadVars(clusterState& cs, const std::vector<std::string_view>& f) {
  // The word "vars" plus name and value pairs makes an odd count: "vars currentEpoch 6
  // lastVoteEpoch 5" has five fields. This check also keeps f[j + 1] in range.
  if (f.size() % 2 == 0) return false;
  for (size_t j = 1; j < f.size(); j += 2) {
    uint64_t v = 0;
    if (util::EqualFold(f[j], "currentEpoch")) {
      if (!util::ParseNumber(f[j + 1], &v)) return false;
      cs.currentEpoch = v;
    } else if (util::EqualFold(f[j], "lastVoteEpoch")) {
      if (!util::ParseNumber(f[j + 1], &v)) return false;
      cs.lastVoteEpoch = v;
    } else {
      log::Warnf("Skipping unknown cluster config variable '%s'", std::string(f[j]).c_str());
    }
  }
  return true;
}

// "ip:port@cport", or "ip:port" with the bus port 10000 above; the port is
// after the last ":" before the "@", so IPv6 addresses load.
bool loadAddress(clusterNode* n, std::string_view a) {
  size_t at = a.find('@');
  std::string_view hostport = at == std::string_view::npos ? a : a.substr(0, at);
  // For "::1:6379@16379" the host part is "::1:6379"; its last colon gives ip "::1" and port 6379.
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  int port = 0, cport = 0;
  if (!util::ParseNumber(hostport.substr(colon + 1), &port) || port < 0) return false;
  if (at != std::string_view::npos) {
    if (!util::ParseNumber(a.substr(at + 1), &cport) || cport < 0) return false;
  } else {
    cport = port + CLUSTER_PORT_INCR;
  }
  // The node is changed only once every part has parsed. An empty ip before the colon is accepted.
  n->ip = std::string(hostport.substr(0, colon));
  n->port = port;
  n->cport = cport;
  return true;
}

int loadFlags(clusterState& cs, clusterNode* n, std::string_view field) {
  for (std::string_view w : util::SplitViews(field, ',')) {
    if (util::EqualFold(w, "myself")) {
      // Loading sets cs.myself only here, and ParseClusterConfig rejects a text that leaves it
      // null.
      cs.myself = n;
      n->flags |= CLUSTER_NODE_MYSELF;
    } else if (util::EqualFold(w, "master")) {
      n->flags |= CLUSTER_NODE_MASTER;
    } else if (util::EqualFold(w, "slave")) {
      n->flags |= CLUSTER_NODE_SLAVE;
    } else if (util::EqualFold(w, "fail?")) {
      n->flags |= CLUSTER_NODE_PFAIL;
    } else if (util::EqualFold(w, "fail")) {
      n->flags |= CLUSTER_NODE_FAIL;
      // The file does not store the time of failure, so it counts from the load.
      n->fail_time = cs.Now();
    } else if (util::EqualFold(w, "handshake")) {
      n->flags |= CLUSTER_NODE_HANDSHAKE;
    } else if (util::EqualFold(w, "noaddr")) {
      n->flags |= CLUSTER_NODE_NOADDR;
    } else if (util::EqualFold(w, "nofailover")) {
      n->flags |= CLUSTER_NODE_NOFAILOVER;
    } else if (!util::EqualFold(w, "noflags")) {
      return CONFIG_LOAD_UNKNOWN_FLAG;
    }
  }
  return CONFIG_LOAD_OK;
}

// "[slot->-name]" (migrating) or "[slot-<-name]" (importing).
bool loadOpenSlot(clusterState& cs, std::string_view f) {
  size_t dash = f.find('-');
  // At least one digit must stand between "[" and the dash, and the three arrow characters, a name
  // and "]" must follow. In "[93->-name]" the dash is at 3 and the name starts at 6.
  if (dash == std::string_view::npos || dash < 2 || f.size() < dash + 5 || f.back() != ']')
    return false;
  int slot;
  if (!parseSlot(f.substr(1, dash - 1), &slot)) return false;
  bool migrating = f[dash + 1] == '>';
  std::string_view name = f.substr(dash + 3, f.size() - 1 - (dash + 3));
  if (name.empty()) return false;
  clusterNode* n = lookupOrCreate(cs, name);
  if (!n) return false;
  if (migrating)
    cs.migrating_slots_to[slot] = n;
  else
    cs.importing_slots_from[slot] = n;
  return true;
}

bool loadSlotRange(clusterState& cs, clusterNode* n, std::string_view f) {
  int start, stop;
  size_t dash = f.find('-');
  if (dash == std::string_view::npos) {
    if (!parseSlot(f, &start)) return false;
    stop = start;
  } else {
    // A second dash is refused, so "1-2-3" is corrupt; a lone "7" becomes the range 7 to 7.
    if (f.find('-', dash + 1) != std::string_view::npos) return false;
    if (!parseSlot(f.substr(0, dash), &start) || !parseSlot(f.substr(dash + 1), &stop))
      return false;
  }
  for (int j = start; j <= stop; j++) clusterAddSlot(cs, n, j);
  return true;
}

int loadNodeLine(clusterState& cs, const std::vector<std::string_view>& f) {
  // The eight fixed fields are name, address, flags, master, ping, pong, epoch and link state. The
  // link state must be present but is not read, as links do not outlive the process.
  if (f.size() < 8 || f[0].empty()) return CONFIG_LOAD_CORRUPT;
  clusterNode* n = lookupOrCreate(cs, f[0]);
  if (!n || !loadAddress(n, f[1])) return CONFIG_LOAD_CORRUPT;
  if (int r = loadFlags(cs, n, f[2]); r != CONFIG_LOAD_OK) return r;
  if (f[3].empty()) return CONFIG_LOAD_CORRUPT;
  if (f[3][0] != '-') {
    clusterNode* master = lookupOrCreate(cs, f[3]);
    // A node cannot be its own master. The link is then set in both directions, slaveof on the
    // replica and the replica list on the master.
    if (!master || master == n) return CONFIG_LOAD_CORRUPT;
    n->slaveof = master;
    clusterNodeAddSlave(master, n);
  }
  if (!util::ParseNumber(f[4], &n->ping_sent) || !util::ParseNumber(f[5], &n->pong_received) ||
      !util::ParseNumber(f[6], &n->configEpoch))
    return CONFIG_LOAD_CORRUPT;
  // Fields from index 8 on are slots: "[" starts an open slot, and anything else is a single slot
  // or a range.
  for (size_t j = 8; j < f.size(); j++) {
    bool ok = !f[j].empty() && (f[j][0] == '[' ? loadOpenSlot(cs, f[j]) : loadSlotRange(cs, n, f[j]));
    if (!ok) return CONFIG_LOAD_CORRUPT;
  }
  return CONFIG_LOAD_OK;
}

}  // namespace

void representClusterNodeFlags(std::string* out, uint16_t flags) {
  // The string may already hold text, so its starting length shows whether a flag was written.
  // Each word ends with a comma and at least one is always added, so pop_back removes just the
  // last comma.
  size_t start = out->size();
  for (const FlagName& f : nodeFlagsTable) {
    if (flags & f.flag) {
      *out += f.name;
      *out += ',';
    }
  }
  if (out->size() == start) *out += "noflags,";
  out->pop_back();
}

std::string clusterGenNodeDescription(const clusterState& cs, const clusterNode* n, bool usePport) {
  std::string s;
  s.reserve(128);
  s += n->name;
  s += ' ';
  s += n->ip;
  s += ':';
  s += std::to_string(usePport ? n->pport : n->port);
  s += '@';
  s += std::to_string(n->cport);
  s += ' ';
  representClusterNodeFlags(&s, static_cast<uint16_t>(n->flags));
  s += ' ';
  s += n->slaveof ? n->slaveof->name : "-";
  s += ' ';
  s += std::to_string(n->ping_sent);
  s += ' ';
  s += std::to_string(n->pong_received);
  s += ' ';
  s += std::to_string(n->configEpoch);
  // The node itself counts as connected even without a link.
  s += (n->link || n->Is(CLUSTER_NODE_MYSELF)) ? " connected" : " disconnected";
  int start = -1;
  for (int j = 0; j < CLUSTER_SLOTS; j++) {
    bool bit = clusterNodeGetSlotBit(n, j);
    if (bit && start == -1) start = j;
    // A run ends at the first clear slot or at the last slot. With 0 to 2 set, j = 3 writes 0-2
    // using j - 1; a run reaching the last slot ends at j itself.
    if (start != -1 && (!bit || j == CLUSTER_SLOTS - 1)) {
      appendSlotRun(&s, start, bit ? j : j - 1);
      start = -1;
    }
  }
  // Open slots belong to this node's state, so they appear only on its own line; for a slot in
  // both tables, migrating wins.
  if (n->Is(CLUSTER_NODE_MYSELF)) {
    for (int j = 0; j < CLUSTER_SLOTS; j++) {
      if (cs.migrating_slots_to[j])
        s += " [" + std::to_string(j) + "->-" + cs.migrating_slots_to[j]->name + "]";
      else if (cs.importing_slots_from[j])
        s += " [" + std::to_string(j) + "-<-" + cs.importing_slots_from[j]->name + "]";
    }
  }
  return s;
}

// Nodes with any bit of filter are left out; a filter of 0 lists them all.
std::string clusterGenNodesDescription(const clusterState& cs, int filter, bool usePport) {
  std::string out;
  for (const clusterNode* n : cs.nodes.order) {
    if (n->flags & filter) continue;
    out += clusterGenNodeDescription(cs, n, usePport);
    out += '\n';
  }
  return out;
}

// Fills cs as it goes, so a failure leaves the nodes read so far in place. Blank lines are
// skipped, the last line needs no newline, and "vars" may stand on any line.
int ParseClusterConfig(clusterState& cs, std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.empty()) continue;
    std::vector<std::string_view> f = util::SplitViews(line, ' ');
    if (util::EqualFold(f[0], "vars")) {
      if (!loadVars(cs, f)) return CONFIG_LOAD_CORRUPT;
      continue;
    }
    if (int r = loadNodeLine(cs, f); r != CONFIG_LOAD_OK) return r;
  }
  if (!cs.myself) return CONFIG_LOAD_CORRUPT;
  return CONFIG_LOAD_OK;
}

// Returns -1 for a missing or empty file, which makes clusterInit create a new node. A failed open
// for another reason, a read error or bad content ends the process, so an existing identity is not
// replaced by a new one.
int clusterLoadConfig(clusterState& cs, const std::string& path) {
  std::string text;
  {
    util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
      if (errno == ENOENT) return -1;
      log::Errorf("Loading the cluster node config from %s: %s", path.c_str(), std::strerror(errno));
      ExitProcess(1);
    }
    struct stat st;
    if (::fstat(fd.get(), &st) == -1 || st.st_size == 0) return -1;
    char buf[65536];
    for (;;) {
      ssize_t r = ::read(fd.get(), buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        log::Errorf("Loading the cluster node config from %s: %s", path.c_str(), std::strerror(errno));
        ExitProcess(1);
      }
      if (r == 0) break;
      text.append(buf, static_cast<size_t>(r));
    }
  }
  int r = ParseClusterConfig(cs, text);
  if (r == CONFIG_LOAD_UNKNOWN_FLAG) log::Fatal("Unknown flag in velk cluster config file");
  if (r != CONFIG_LOAD_OK) {
    log::Error("Unrecoverable error: corrupted cluster config file.");
    ExitProcess(1);
  }
  log::Infof("Node configuration loaded, I'm %s", cs.myself->name.c_str());
  // The current epoch must not lie below a node's configEpoch: with 7 in the file and a node at 9,
  // it becomes 9.
  uint64_t maxEpoch = clusterGetMaxEpoch(cs);
  if (maxEpoch > cs.currentEpoch) cs.currentEpoch = maxEpoch;
  return 0;
}

util::Error clusterSaveConfig(clusterState& cs) {
  // The pending-save bit is cleared first, so a failed save returns its error with the bit already
  // off.
  cs.todo_before_sleep &= ~CLUSTER_TODO_SAVE_CONFIG;
  // Nodes still in handshake are not written, and the plain port is used, so pport is not stored.
  std::string content = clusterGenNodesDescription(cs, CLUSTER_NODE_HANDSHAKE, false);
  content += "vars currentEpoch " + std::to_string(cs.currentEpoch) + " lastVoteEpoch " +
             std::to_string(cs.lastVoteEpoch) + "\n";
  if (util::Error err = util::CheckNotInHeldSet(cs.configFile); !err.ok()) return err;
  return util::WriteFileAtomic(cs.configFile, content, 0644);
}

// An announced address wins over the peer address of the socket; a closed link or failed lookup
// gives an empty string.
std::string nodeIp2String(clusterLink* link, const std::string& announcedIp) {
  if (!announcedIp.empty()) return announcedIp;
  if (!link || link->fd < 0) return "";
  int port = 0;
  util::Error err;
  std::string ip = util::GetPeerName(link->fd, &port, &err);
  if (!err.ok()) return "";
  return ip;
}

int nodeUpdateAddressIfNeeded(clusterState& cs, clusterNode* n, clusterLink* link,
                              const clusterMsg& m) {
  // A message on the link already held for this node gives no reason to look up its address again.
  if (link == n->link) return 0;
  std::string ip = nodeIp2String(link, m.MyIp);
  if (n->port == m.Port && n->cport == m.CPort && n->pport == m.Pport && n->ip == ip) return 0;
  n->ip = ip;
  n->port = m.Port;
  n->pport = m.Pport;
  n->cport = m.CPort;
  // That link was opened to the old address, so it is dropped.
  if (n->link) freeClusterLink(n->link);
  n->flags &= ~CLUSTER_NODE_NOADDR;
  log::Warnf("Address updated for node %s, now %s:%d", n->name.c_str(), n->ip.c_str(), n->port);
  // When the moved node is our master, replication must follow it to the new address. A failure is
  // only logged, and the result is still 1 because the address changed.
  if (cs.myself->Is(CLUSTER_NODE_SLAVE) && cs.myself->slaveof == n) {
    if (util::Error err = cs.repl.setMaster(cs.engine, n->ip, n->port); !err.ok())
      log::Debugf("Cannot replicate from %s:%d: %s", n->ip.c_str(), n->port, err.Text().c_str());
  }
  return 1;
}

}  // namespace velk::engine
