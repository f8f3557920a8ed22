// SYNC/PSYNC, REPLCONF, REPLICAOF/SLAVEOF and ROLE, and the installation of
// the replication operations.
#include <algorithm>

#include "conf/conf.h"
#include "engine/block/block.h"
#include "engine/command/call.h"
#include "engine/core/engine.h"
#include "engine/keyspace/generic.h"
#include "engine/net/client_repl.h"
#include "engine/net/reply.h"
#include "engine/persist/bgsave.h"
#include "engine/persist/rdb.h"
#include "engine/repl/repl.h"
#include "engine/persist/bgsave.h"
#include "engine/repl/replstate.h"
#include "log/log.h"
#include "util/shared.h"
#include "util/socket.h"
#include "util/text.h"
#include "util/util.h"

namespace velk::engine {

using util::Shared;

namespace {

// Answers the replication commands from the engine's state and passes the end of a background save
// on to the replicas waiting for it. An empty master_host means this engine is a master, and that
// test decides between the two forms of ROLE. A replica describes itself through REPLCONF, which
// fills in the port, address and capabilities on its client; ROLE then reports the port and
// address. Its later acknowledgements move the offset that ROLE shows and can put it online. The
// exec functions at the end adapt all this to the command table.
void roleOfMaster(Engine& e, Client* c) {
  AddReplyArrayLen(c, 3);
  AddReplyBulk(c, std::string_view("master"));
  AddReplyLongLong(c, e.master_repl_offset);
  // The number of replicas is known only after the filters in the loop, so the length is filled in
  // at the end.
  DeferredLen len = AddReplyDeferredLen(c);
  int64_t n = 0;
  for (Client* s : e.slaves) {
    if (s->replstate != SLAVE_STATE_ONLINE) continue;
    std::string ip = replicaAddress(s);
    // A replica whose address cannot be found is left out, and n does not count it.
    if (ip.empty()) continue;
    AddReplyArrayLen(c, 3);
    AddReplyBulk(c, ip);
    AddReplyBulk(c, std::to_string(s->slave_listening_port));
    AddReplyBulk(c, std::to_string(static_cast<long long>(s->repl_ack_off)));
    n++;
  }
  SetDeferredArrayLen(c, len, n);
}

void roleOfReplica(Engine& e, Client* c) {
  AddReplyArrayLen(c, 5);
  AddReplyBulk(c, std::string_view("slave"));
  AddReplyBulk(c, e.master_host);
  AddReplyLongLong(c, e.repl->master_port);
  AddReplyBulk(c, std::string_view(ReplStateText(e.repl_state)));
  // Without a link to the master there is no offset to report, so -1 stands in.
  AddReplyLongLong(c, e.master ? e.master->reploff : -1);
}

// One REPLCONF acknowledgement from a replica.
void replconfAck(Engine& e, Client* c, std::string_view value) {
  int64_t off;
  if (getLongLongFromObjectOrReply(c, value, &off) != define::C_OK) return;
  // Never more than its socket took: WAIT trusts the figure.
  if (off < 0) return;
  // With 900 bytes sent, a claim of 1000 is recorded as 900.
  off = std::min(off, replicaSentOffset(e, c));
  // The offset only moves forward: with 900 on record, an acknowledgement of 850 refreshes just
  // the time below.
  if (off > c->repl_ack_off) c->repl_ack_off = off;
  c->repl_ack_time = e.unixtime.load();
  // The acknowledgement shows that the replica has loaded its snapshot and is reading, which is
  // what this flag was waiting for.
  if (c->repl_put_online_on_ack && c->replstate == SLAVE_STATE_ONLINE) PutSlaveOnline(c);
}

}  // namespace

// The background save's completion by child type, then the replicas
// waiting for it.
void backgroundSaveDoneHandler(Engine& e, int exitcode, int bysignal) {
  // Read before the handlers run, in case they change it; the waiting replicas must be told the
  // type of the save that ended.
  const int type = e.rdbChildType;
  bool ok = exitcode == 0 && bysignal == 0;
  if (type == RDB_CHILD_TYPE_SOCKET) {
    backgroundSaveDoneHandlerSocket(e, exitcode, bysignal);
  } else {
    backgroundSaveDoneHandlerDisk(e, exitcode, bysignal);
    // A child that exits cleanly is not enough for a disk save; the handler's own verdict, left in
    // lastBgSaveStatus, has to be good as well.
    ok = ok && e.lastBgSaveStatus == define::C_OK;
  }
  updateSlavesWaitingBgsave(e, ok ? define::C_OK : define::C_ERR, type);
}

void stopRunningSave(Engine& e) {
  // No child is running, so no replica is waiting on one.
  if (e.rdbChildPid.load() == -1) return;
  const int type = e.rdbChildType;
  // The stop call reports how the save ended, so one that did complete still counts as good for
  // the replicas waiting on it.
  const bool ok = type == RDB_CHILD_TYPE_SOCKET ? stopTransferChild(e)
                                                : stopBackgroundSave(e) && e.lastBgSaveStatus == define::C_OK;
  updateSlavesWaitingBgsave(e, ok ? define::C_OK : define::C_ERR, type, false);
}

// The address a replica announced wins over the one its socket shows, which can differ behind
// address translation. The result is empty when there is neither, or when the lookup fails.
std::string replicaAddress(const Client* s) {
  if (!s->slave_ip.empty()) return s->slave_ip;
  if (s->fd == -1) return {};
  int port = 0;
  util::Error err;
  std::string ip = util::GetPeerName(s->fd, &port, &err);
  return err.ok() ? ip : std::string();
}

// Loads the snapshot a replica received from its master.
util::Error loadSnapshot(Engine& e, const std::string& path, rdbSaveInfo* rsi) {
  if (rdbLoad(e, path, rsi, true) != 0) return util::MakeError("ERR Fatal error loading the RDB file");
  return {};
}

const char* ReplStateText(int state) {
  if (state == REPL_STATE_NONE) return "none";
  if (state == REPL_STATE_CONNECT) return "connect";
  if (state == REPL_STATE_CONNECTING) return "connecting";
  // Relies on the handshake states being numbered consecutively; a state added between these two
  // is reported as handshake too.
  if (state >= REPL_STATE_RECEIVE_PONG && state <= REPL_STATE_RECEIVE_PSYNC) return "handshake";
  if (state == REPL_STATE_TRANSFER) return "sync";
  if (state == REPL_STATE_CONNECTED) return "connected";
  return "unknown";
}

// Options are read as name and value pairs and applied one by one, so those ahead of a bad one
// stay in effect when the error is returned.
void ReplConf(Engine& e, Client* c) {
  for (int j = 1; j < c->argc; j += 2) {
    std::string opt = util::ToLower(c->argv[j]);
    bool hasValue = j + 1 < c->argc;
    std::string_view value = hasValue ? c->argv[j + 1] : std::string_view();
    // A valid acknowledgement gets no reply, since the connection carries the replication stream
    // towards the replica. One from a client that is not a replica is dropped silently.
    if (opt == "ack") {
      if (!c->HasFlags(CLIENT_SLAVE)) return;
      if (!hasValue) {
        AddReply(c, Shared.SyntaxErr);
        return;
      }
      replconfAck(e, c, value);
      return;
    }
    if (opt == "getack") {
      // Only a replica with a live link to its master answers this with an acknowledgement;
      // elsewhere the pair is passed over and the command can still end in OK.
      if (!e.master_host.empty() && e.master) {
        replicationSendAck(e);
        return;
      }
      continue;
    }
    // Unknown names are refused before the value is looked at, so an unknown option without a
    // value is reported as unrecognized, not as a syntax error.
    if (opt != "listening-port" && opt != "ip-address" && opt != "capa") {
      AddReplyErrorFormat(c, "Unrecognized REPLCONF option: %s", std::string(c->argv[j]).c_str());
      return;
    }
    if (!hasValue) {
      AddReply(c, Shared.SyntaxErr);
      return;
    }
    if (opt == "listening-port") {
      int64_t port;
      if (getLongLongFromObjectOrReply(c, value, &port) != define::C_OK) return;
      if (port < 0 || port > 65535) {
        AddReplyError(c, "ERR invalid listening-port, must be between 0 and 65535");
        return;
      }
      c->slave_listening_port = static_cast<int>(port);
    } else if (opt == "ip-address") {
      if (value.size() > 45) {
        AddReplyErrorFormat(c, "REPLCONF ip-address provided by replica instance is too long: %d bytes",
                            static_cast<int>(value.size()));
        return;
      }
      c->slave_ip = value;
    } else {
      std::string capa = util::ToLower(value);
      // Capabilities add up over repeated pairs, and unknown ones are ignored, so a replica may
      // announce more than this engine knows.
      if (capa == "eof") c->AddSlaveCapa(SLAVE_CAPA_EOF);
      if (capa == "psync2") c->AddSlaveCapa(SLAVE_CAPA_PSYNC2);
    }
  }
  AddReply(c, Shared.OK);
}

void Replicaof(Engine& e, Client* c) {
  auto cf = CurrentConf();
  if (cf->ClusterEnabled) {
    AddReplyError(c, "REPLICAOF not allowed in cluster mode.");
    return;
  }
  // Tested before the port is parsed, because "one" is not a number. On an engine that is already
  // a master it changes nothing and still answers OK.
  if (util::EqualFold(c->argv[1], "no") && util::EqualFold(c->argv[2], "one")) {
    if (!e.master_host.empty()) {
      replicationUnsetMaster(e);
      log::Infof("MASTER MODE enabled (user request from '%s')", c->ClientInfoString().c_str());
    }
    AddReply(c, Shared.OK);
    return;
  }
  // A client that replicates from this engine may not make the engine a replica of another.
  if (c->HasFlags(CLIENT_SLAVE)) {
    AddReplyError(c, "Command is not valid when client is a replica.");
    return;
  }
  int64_t port;
  if (getLongLongFromObjectOrReply(c, c->argv[2], &port) != define::C_OK) return;
  std::string host(c->argv[1]);
  // Repeating the current master must not drop a working link and start a new synchronization.
  // Hosts are compared as text, so a name and its numeric address count as different.
  if (!e.master_host.empty() && e.master_host == host && e.repl->master_port == port) {
    log::Info("REPLICAOF would result into synchronization with the master we are already connected with. No "
              "operation performed.");
    AddReply(c, "+OK Already connected to specified master\r\n");
    return;
  }
  if (util::Error err = replicationSetMaster(e, host, static_cast<int>(port)); !err.ok()) {
    AddReplyError(c, err.Text());
    return;
  }
  log::Infof("REPLICAOF %s:%d enabled (user request from '%s')", e.master_host.c_str(), e.repl->master_port,
             c->ClientInfoString().c_str());
  AddReply(c, Shared.OK);
}

void Role(Engine& e, Client* c) {
  // Decided by the configured master, not by the link: a replica that has lost its connection
  // still answers as a replica.
  if (e.master_host.empty())
    roleOfMaster(e, c);
  else
    roleOfReplica(e, c);
}

// Also serves PSYNC, so Sync has to tell the two commands apart from the client's arguments.
void execSync(Client* c) { Sync(*c->engine, c); }
void execReplConf(Client* c) { ReplConf(*c->engine, c); }
void execReplicaof(Client* c) { Replicaof(*c->engine, c); }
void execRole(Client* c) { Role(*c->engine, c); }

}  // namespace velk::engine
