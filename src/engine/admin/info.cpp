// The INFO report.
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>

#include "conf/conf.h"
#include "conf/config_get.h"
#include "engine/admin/admin.h"
#include "engine/core/engine.h"
#include "engine/net/server.h"
#include "engine/keyspace/db.h"
#include "engine/net/client.h"
#include "engine/net/reply.h"
#include "engine/persist/bio.h"
#include "engine/core/aofstate.h"
#include "engine/repl/replstate.h"
#include "util/heap_count.h"
#include "util/shared.h"
#include "util/side_service.h"
#include "util/socket.h"
#include "util/text.h"
#include "util/util.h"

namespace velk::engine {

using util::Shared;

namespace {

// Must equal the value e.repl_state holds during a transfer, or replicaOfLines would never print
// its sync lines.
inline constexpr int REPL_STATE_TRANSFER = 14;

// Appends one "name:value" line.
void line(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Formats into a stack buffer first and goes to the heap only for text that does not fit. The line
// end is added here, so callers pass none.
void line(std::string& out, const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // A negative result is a formatting error; the line is then left out whole, line end included.
  if (n < 0) return;
  // vsnprintf returns the length the full text needs, without its closing NUL. So 511 characters
  // fit in the 512 bytes, while 512 would already lose the last one.
  if (static_cast<size_t>(n) < sizeof buf) {
    out.append(buf, static_cast<size_t>(n));
  } else {
    // One byte more than the text, since vsnprintf also writes the NUL: 600 characters need 601
    // bytes. The resize below drops that byte again.
    std::string big(static_cast<size_t>(n) + 1, '\0');
    // The first vsnprintf used up the argument list, so it must be started again before the second
    // pass.
    va_start(ap, fmt);
    std::vsnprintf(big.data(), big.size(), fmt, ap);
    va_end(ap);
    big.resize(static_cast<size_t>(n));
    out += big;
  }
  out += "\r\n";
}

// Writes the figure twice, as plain bytes under the name itself and in readable form under the
// name with "_human" added.
void bytesLine(std::string& out, const char* name, uint64_t v) {
  line(out, "%s:%llu", name, static_cast<unsigned long long>(v));
  line(out, "%s_human:%s", name, util::BytesToHuman(v).c_str());
}

// int64_t may be plain long on 64-bit Linux, while %lld wants long long; the cast keeps the format
// check on line() satisfied.
long long ll(int64_t v) { return static_cast<long long>(v); }

// Cluster mode is tested first and wins over sentinel mode.
std::string modeName(const Engine& e) {
  if (CurrentConf()->ClusterEnabled) return "cluster";
  return e.sentinel_mode ? "sentinel" : "standalone";
}

std::string ownExecutable() {
  char buf[PATH_MAX];
  // readlink adds no closing NUL, so the string is built from the returned length. A failed call
  // gives an empty string.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// An absolute path comes back unchanged and an empty one gives the working directory alone. A
// relative one is joined to it: "velk.conf" in "/srv" becomes "/srv/velk.conf". Parts such as ".."
// are not resolved.
std::string absoluteConfigPath(const std::string& path) {
  char cwd[PATH_MAX];
  std::string dir = ::getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string();
  if (path.empty()) return dir;
  if (path[0] == '/') return path;
  return dir + "/" + path;
}

// Adds up the bytes in the blocks, not the number of blocks.
uint64_t aofRewriteBufferSize(const Engine& e) {
  uint64_t n = 0;
  for (const std::string& b : e.aof.rewrite_buf_blocks) n += b.size();
  return n;
}

}  // namespace

std::string infoServer(Engine& e) {
  std::string out = "# Server\r\n";
  // Worked out once, because the same value is reported under two names below.
  std::string mode = modeName(e);
  line(out, "VELK_version:%s", "v2.0");
  line(out, "dudod_version:%s", "v2.0");
  line(out, "VELK_mode:%s", mode.c_str());
  line(out, "dudod_mode:%s", mode.c_str());
  line(out, "os:%s", "linux");
  line(out, "arch_bits:%s", "amd64");
  line(out, "process_id:%d", static_cast<int>(::getpid()));
  line(out, "run_id:%s", e.runID.c_str());
  // e.server can be null, and the port then reads 0. The other sections guard their server figures
  // in the same way.
  line(out, "tcp_port:%d", e.server ? e.server->port : 0);
  // Uses the engine's stored clock rather than asking the system for the time.
  int64_t uptime = e.unixtime.load() - e.stats.stat_starttime;
  line(out, "uptime_in_seconds:%lld", ll(uptime));
  // Whole days only: 90000 seconds of uptime show as 1.
  line(out, "uptime_in_days:%lld", ll(uptime / 86400));
  line(out, "hz:%d", 10);
  line(out, "lru_clock:%u", e.lruclock.load());
  line(out, "executable:%s", ownExecutable().c_str());
  line(out, "config_file:%s", absoluteConfigPath(e.confFilePath).c_str());
  return out;
}

std::string infoClients(Engine& e) {
  std::string out = "# Clients\r\n";
  line(out, "connected_clients:%lld", ll(e.server ? e.server->GetClientsNum() : 0));
  line(out, "blocked_clients:%d", e.blocked_clients);
  return out;
}

std::string infoMemory(Engine& e) {
  std::string out = "# Memory\r\n";
  // This figure and the peak are stored in the engine, while heap_alloc below is asked for at this
  // moment, so the two need not agree.
  bytesLine(out, "used_memory", e.usedMemory);
  int64_t rss = 0;
  // When the resident size cannot be read, both of its lines are missing rather than zero. The
  // same goes for total_system_memory below.
  if (util::GetRss(&rss).ok()) bytesLine(out, "used_memory_rss", static_cast<uint64_t>(rss));
  bytesLine(out, "used_memory_peak", e.usedMemoryPeak);
  struct sysinfo si;
  // sysinfo counts memory in units of mem_unit bytes. The cast comes before the product, so the
  // multiplication is done in 64 bits.
  if (::sysinfo(&si) == 0) bytesLine(out, "total_system_memory", static_cast<uint64_t>(si.totalram) * si.mem_unit);
  // The allocator's figures: bytes handed out, and bytes it holds from the
  // system (resident anonymous memory: its own figure walks its free lists
  // under its lock).
  const uint64_t alloc = AllocatedBytes();
  uint64_t held = 0;
  // Falls back to the allocated bytes, so that heap_inuse is printed even when the resident figure
  // cannot be read.
  if (!util::AnonResidentBytes(&held)) held = alloc;
  bytesLine(out, "heap_alloc", alloc);
  bytesLine(out, "heap_inuse", held);
  // The lookups row and the gc rows after it are constants, not measurements.
  line(out, "lookups:%d", 0);
  bytesLine(out, "next_gc", 0);
  line(out, "last_gc:%d", 0);
  line(out, "num_gc:%d", 0);
  line(out, "num_forced_gc:%d", 0);
  auto cf = CurrentConf();
  bytesLine(out, "maxmemory", cf->MaxMemory);
  // Copied into a std::string, whose c_str() has the closing NUL that %s relies on.
  line(out, "maxmemory_policy:%s",
       std::string(conf::configEnumName(conf::maxmemory_policy_enum, cf->MaxMemoryPolicy)).c_str());
  line(out, "lazyfree_pending_objects:%lld", ll(LazyfreePendingObjects()));
  return out;
}

std::string infoPersistence(Engine& e) {
  std::string out = "# Persistence\r\n";
  // Cut to whole seconds, to match the start times it is compared with below.
  int64_t now = util::MsTime() / 1000;
  bool saving = e.rdbChildPid.load() != -1;
  bool rewriting = e.aof.child_pid != -1;
  line(out, "rdb_changes_since_last_save:%lld", ll(e.dirty));
  line(out, "rdb_bgsave_in_progress:%d", saving ? 1 : 0);
  line(out, "rdb_last_save_time:%lld", ll(e.lastSave));
  // Anything but C_OK reads "err" here, while the two aof statuses below read "err" only for
  // C_ERR. A third value would show as "err" in this row and "ok" in those.
  line(out, "rdb_last_bgsave_status:%s", e.lastBgSaveStatus == define::C_OK ? "ok" : "err");
  line(out, "rdb_last_bgsave_time_sec:%lld", ll(e.rdbSaveTimeLast));
  // -1 means that no save is running; the start time is used only while a child exists. The aof
  // rewrite row below follows the same rule.
  line(out, "rdb_current_bgsave_time_sec:%lld", ll(saving ? now - e.rdbSaveTimeStart : -1));
  // Read once into a local, so that aof_enabled and the early return below cannot disagree if the
  // setting changes in between.
  bool aofOn = CurrentConf()->AppendOnly.load() != AOF_OFF;
  line(out, "aof_enabled:%d", aofOn ? 1 : 0);
  line(out, "aof_rewrite_in_progress:%d", rewriting ? 1 : 0);
  line(out, "aof_rewrite_scheduled:%d", e.aof.rewrite_scheduled ? 1 : 0);
  line(out, "aof_last_rewrite_time_sec:%lld", ll(e.aof.rewrite_time_last));
  line(out, "aof_current_rewrite_time_sec:%lld", ll(rewriting ? now - e.aof.rewrite_time_start : -1));
  line(out, "aof_last_bgrewrite_status:%s", e.aof.lastbgrewrite_status == define::C_ERR ? "err" : "ok");
  line(out, "aof_last_write_status:%s", e.aof.last_write_status == define::C_ERR ? "err" : "ok");
  // With the append-only file off, the size and buffer rows are left out, not printed as zero. A
  // reader of the report must accept their absence.
  if (!aofOn) return out;
  line(out, "aof_current_size:%lld", ll(e.aof.current_size));
  line(out, "aof_base_size:%lld", ll(e.aof.rewrite_base_size));
  // The same flag as aof_rewrite_scheduled above, shown again under a second name.
  line(out, "aof_pending_rewrite:%d", e.aof.rewrite_scheduled ? 1 : 0);
  line(out, "aof_buffer_length:%zu", e.aof.buf.size());
  line(out, "aof_rewrite_buffer_length:%llu", static_cast<unsigned long long>(aofRewriteBufferSize(e)));
  line(out, "aof_pending_bio_fsync:%lld", ll(BioPendingJobsOfType(BIO_AOF_FSYNC)));
  line(out, "aof_delayed_fsync:%llu", static_cast<unsigned long long>(e.aof.delayed_fsync));
  return out;
}

std::string infoStats(Engine& e) {
  std::string out = "# Stats\r\n";
  // Null when the engine runs without a server; the connection and traffic rows then read 0.
  Server* s = e.server;
  line(out, "total_connections_received:%lld", ll(s ? s->stat_numconnections : 0));
  line(out, "total_commands_processed:%lld", ll(e.stats.stat_numcommands));
  line(out, "stat_net_input_bytes:%lld", ll(s ? s->stat_net_input_bytes.load() : 0));
  line(out, "stat_net_output_bytes:%lld", ll(s ? s->stat_net_output_bytes.load() : 0));
  line(out, "rejected_connections:%lld", ll(s ? s->stat_rejected_conn : 0));
  line(out, "sync_full:%lld", ll(e.stats.stat_sync_full));
  line(out, "sync_partial_ok:%lld", ll(e.stats.stat_sync_partial_ok));
  line(out, "sync_partial_err:%lld", ll(e.stats.stat_sync_partial_err));
  line(out, "expired_keys:%llu", static_cast<unsigned long long>(e.stats.stat_expiredkeys));
  line(out, "evicted_keys:%lld", ll(e.stats.stat_evictedkeys));
  // The statistic is a fraction: 0.25 is printed as 25.00.
  line(out, "expired_stale_perc:%.2f", e.stats.stat_expired_stale_perc * 100);
  line(out, "expired_time_cap_reached_count:%lld", ll(e.stats.stat_expired_time_cap_reached_count));
  line(out, "keyspace_hits:%lld", ll(e.stats.stat_keyspace_hits));
  line(out, "keyspace_misses:%lld", ll(e.stats.stat_keyspace_misses));
  line(out, "pubsub_channels:%zu", e.pubsub_channels.size());
  line(out, "pubsub_patterns:%zu", e.pubsub_patterns.size());
  // The table may not exist, which counts as no tracked keys.
  dict::Dict* sk = SlaveKeysWithExpire();
  line(out, "slave_expires_tracked_keys:%llu", static_cast<unsigned long long>(sk ? sk->Size() : 0));
  return out;
}

namespace {

// Both waiting states share one name. A null result means the state is not reported, and
// replicaLines then skips the replica.
const char* slaveStateName(int st) {
  switch (st) {
    case SLAVE_STATE_WAIT_BGSAVE_START:
    case SLAVE_STATE_WAIT_BGSAVE_END: return "wait_bgsave";
    case SLAVE_STATE_SEND_BULK: return "send_bulk";
    case SLAVE_STATE_ONLINE: return "online";
    default: return nullptr;
  }
}

// Called only when master_host is set. The ages are measured against the engine's stored clock.
void replicaOfLines(Engine& e, std::string& out) {
  int64_t now = e.unixtime.load();
  line(out, "master_host:%s", e.master_host.c_str());
  line(out, "master_port:%d", e.repl->master_port);
  line(out, "master_link_status:%s", e.repl_state == REPL_STATE_CONNECTED ? "up" : "down");
  // -1 means there is no live link to the master to measure.
  line(out, "master_last_io_seconds_ago:%lld", ll(e.master ? now - e.master->lastInteraction : -1));
  line(out, "master_sync_in_progress:%d", e.repl_state == REPL_STATE_TRANSFER ? 1 : 0);
  // Takes the offset from the live master link, else from the cached one, and gives -1 when
  // neither exists.
  int64_t off = e.master ? e.master->reploff : e.cached_master ? e.cached_master->reploff : -1;
  line(out, "slave_repl_offset:%lld", ll(off));
  if (e.repl_state == REPL_STATE_TRANSFER) {
    // What is still to come: with a size of 1000 and 400 read, 600 are left.
    line(out, "master_sync_left_bytes:%lld", ll(e.repl->repl_transfer_size - e.repl->repl_transfer_read));
    line(out, "master_sync_last_io_seconds_ago:%lld", ll(now - e.repl->repl_transfer_lastio));
  }
  // Any state other than connected counts as down, so this row also appears during a transfer.
  if (e.repl_state != REPL_STATE_CONNECTED)
    line(out, "master_link_down_since_seconds:%lld", ll(now - e.repl_down_since));
  auto cf = CurrentConf();
  line(out, "slave_priority:%lld", ll(cf->ReplicaPriority));
  line(out, "slave_read_only:%d", cf->ReplicaReadOnly ? 1 : 0);
}

void replicaLines(Engine& e, std::string& out) {
  // Numbers only the replicas that are printed, so the names run slave0, slave1 and so on without
  // gaps even when some are skipped.
  int n = 0;
  int64_t now = util::MsTime() / 1000;
  for (Client* s : e.slaves) {
    const char* state = slaveStateName(s->replstate);
    if (!state) continue;
    std::string ip = s->slave_ip;
    // An address stored for the replica is preferred. Without one the peer address of its socket
    // is used, and a replica with neither is skipped.
    if (ip.empty()) {
      int port = 0;
      util::Error err;
      ip = s->fd >= 0 ? util::GetPeerName(s->fd, &port, &err) : std::string();
      if (!err.ok() || ip.empty()) continue;
    }
    // Seconds since the last acknowledgement. A replica that is not online yet reports 0.
    int64_t lag = s->replstate == SLAVE_STATE_ONLINE ? now - s->repl_ack_time : 0;
    line(out, "slave%d:ip=%s,port=%d,state=%s,offset=%lld,lag=%lld", n++, ip.c_str(), s->slave_listening_port,
         state, ll(s->repl_ack_off), ll(lag));
  }
}

}  // namespace

std::string infoReplication(Engine& e) {
  std::string out = "# Replication\r\n";
  // The role depends only on a master being configured, so a server whose link is down still
  // reports "slave".
  bool replica = !e.master_host.empty();
  line(out, "role:%s", replica ? "slave" : "master");
  if (replica) replicaOfLines(e, out);
  // Counts every entry in e.slaves. The list from replicaLines can be shorter, since it skips
  // replicas without a reportable state or address.
  line(out, "connected_slaves:%zu", e.slaves.size());
  auto cf = CurrentConf();
  // The count of good replicas is shown only when both limits are set.
  if (cf->MinReplicasToWrite > 0 && cf->MinReplicasMaxLag > 0)
    line(out, "min_slaves_good_slaves:%d", e.repl->repl_good_slaves_count);
  replicaLines(e, out);
  line(out, "master_replid:%s", e.replid.c_str());
  line(out, "master_replid2:%s", e.repl->replid2.c_str());
  line(out, "master_repl_offset:%lld", ll(e.master_repl_offset));
  line(out, "second_repl_offset:%lld", ll(e.repl->second_replid_offset));
  line(out, "repl_backlog_active:%d", e.repl_backlog_exists ? 1 : 0);
  line(out, "repl_backlog_size:%lld", ll(e.repl->repl_backlog_size));
  line(out, "repl_backlog_first_byte_offset:%lld", ll(e.repl->repl_backlog_off));
  line(out, "repl_backlog_histlen:%lld", ll(e.repl_backlog_histlen));
  line(out, "repl_last_start_time:%lld", ll(e.repl->repl_last_start_time));
  line(out, "repl_last_repl_time:%lld", ll(e.repl->repl_last_repl_time));
  line(out, "repl_last_master_addr:%s", e.repl->repl_last_master_addr.c_str());
  return out;
}

std::string infoCpu(Engine&) {
  std::string out = "# CPU\r\n";
  // The figures for children cover those that have ended and been waited for, so a save child
  // still running is not in them yet.
  struct rusage self {}, kids {};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &kids);
  auto tv = [&](const char* name, const timeval& t) {
    // The microseconds are padded to six digits, or the fraction would be wrong: 2 s and 5000 us
    // must read 2.005000, not 2.5000.
    line(out, "%s:%ld.%06ld", name, static_cast<long>(t.tv_sec), static_cast<long>(t.tv_usec));
  };
  tv("used_cpu_sys", self.ru_stime);
  tv("used_cpu_user", self.ru_utime);
  tv("used_cpu_sys_children", kids.ru_stime);
  tv("used_cpu_user_children", kids.ru_utime);
  return out;
}

std::string infoCluster(Engine&) {
  std::string out = "# Cluster\r\n";
  line(out, "cluster_enabled:%d", CurrentConf()->ClusterEnabled ? 1 : 0);
  return out;
}

std::string infoKeyspace(Engine& e) {
  std::string out = "# Keyspace\r\n";
  for (int j = 0; j < e.dbNum; j++) {
    DB* db = e.GetDB(j);
    // A database that has not been set up has no tables to read. GetDB is used so that a report
    // does not create it.
    if (!db) continue;
    uint64_t keys = db->dict->Size(), expires = db->expires->Size();
    // Empty databases are left out, so an empty server prints just the heading.
    if (keys == 0 && expires == 0) continue;
    line(out, "db%d:keys=%llu,expires=%llu,avg_ttl=%lld", j, static_cast<unsigned long long>(keys),
         static_cast<unsigned long long>(expires), ll(db->avg_ttl));
  }
  return out;
}

namespace {

void sideLines(std::string& out, const char* name, const util::SideService* s) {
  // Without a service a default view is used, so the same five rows appear either way.
  const util::SideView v = s ? s->View() : util::SideView{};
  std::string why = v.lastError;
  // A line break inside the error text would end the row early and pass the rest off as a new one.
  // "bind\nfailed" becomes "bind failed".
  std::replace_if(why.begin(), why.end(), [](char ch) { return ch == '\r' || ch == '\n'; }, ' ');
  line(out, "%s_status:%s", name, util::SideStateName(v.state));
  line(out, "%s_restarts:%lld", name, ll(v.restarts));
  line(out, "%s_failed_starts:%lld", name, ll(v.failedStarts));
  line(out, "%s_retry_in_ms:%lld", name, ll(v.retryInMs));
  line(out, "%s_last_error:%s", name, why.c_str());
}

}  // namespace

// Built only when asked for by name; infoDefault does not include it.
std::string infoServices(Engine& e) {
  std::string out = "# Services\r\n";
  sideLines(out, "exporter", e.exporterService);
  sideLines(out, "proxy", e.proxyService);
  return out;
}

std::string infoDefault(Engine& e) {
  std::string out;
  // The order here is the order of the report. Each section is followed by an empty line, which a
  // section requested alone does not get.
  for (auto* f : {infoServer, infoClients, infoMemory, infoPersistence, infoStats, infoReplication, infoCpu,
                  infoCluster, infoKeyspace}) {
    out += f(e);
    out += "\r\n";
  }
  return out;
}

void execInfo(Client* c) {
  if (c->argc > 2) {
    AddReply(c, Shared.SyntaxErr);
    return;
  }
  // Lowered once, so the table below needs only lower-case names and "INFO Server" works too.
  std::string section = c->argc == 2 ? util::ToLower(c->argv[1]) : "default";
  struct Section {
    const char* name;
    std::string (*build)(Engine&);
  };
  // A new section needs a row here to be reachable by name, and an entry in infoDefault to be part
  // of the plain INFO.
  static constexpr Section sections[] = {
      {"server", infoServer},   {"clients", infoClients},         {"memory", infoMemory},
      {"persistence", infoPersistence}, {"stats", infoStats},      {"replication", infoReplication},
      {"cpu", infoCpu},         {"cluster", infoCluster},         {"keyspace", infoKeyspace},
      {"services", infoServices}, {"default", infoDefault},
  };
  for (const Section& s : sections) {
    if (section != s.name) continue;
    AddReplyVerbatim(c, s.build(*c->engine), "txt");
    return;
  }
  // An unknown section is answered with an empty string, not with an error.
  AddReply(c, Shared.EmptyBulk);
}

}  // namespace velk::engine
