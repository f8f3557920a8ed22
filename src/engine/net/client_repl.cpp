/*
 * Moves replication clients between link states. For a replica, bytes gathered in replpreamble are
 * drained over its connection, by repeated calls if need be, and going online hands its output to
 * SendReplyToClient. A failed write or handler registration gives up that client. For a master, a
 * dropped link loses its buffered input, open transaction and pending output, is parked in
 * cached_master, and the engine goes back to connecting.
 */
#include "engine/net/client_repl.h"

#include <cstring>

#include "engine/net/client.h"
#include "engine/net/connection.h"
#include "engine/core/engine.h"
#include "engine/core/upcalls.h"
#include "engine/net/networking.h"
#include "engine/net/server.h"
#include "log/log.h"
#include "util/socket.h"

namespace velk::engine {

// Prefers slave_ip, then the socket's peer address, then the id, so client 7 with neither address
// gives "client id #7". The peer's port is ignored because an incoming connection's source port is
// not a listening port.
std::string GetReplicationGetSlaveName(const Client* c) {
  std::string ip = c->slave_ip;
  if (ip.empty() && c->fd != -1) {
    int port = 0;
    util::Error err;
    ip = util::GetPeerName(c->fd, &port, &err);
    if (!err.ok()) ip.clear();
  }
  if (ip.empty()) return "client id #" + std::to_string(c->id);
  if (c->slave_listening_port > 0) return util::FormatAddr(ip, c->slave_listening_port);
  return ip + ":<unknown-replica-port>";
}

void CatReplPreamble(Client* c, std::string_view bytes) { c->replpreamble.append(bytes); }

int64_t SendPreamble(Client* c, util::Error* err) {
  *err = util::Error{};
  if (c->replpreamble.empty() || !c->conn) return 0;
  Connection* conn = c->conn;
  ssize_t n = conn->Ctype->write(conn, c->replpreamble.data(), c->replpreamble.size());
  if (n == -1) {
    *err = conn->Ctype->get_last_error(conn);
    log::Infof("Write error sending RDB preamble to replica: %s", err->Text().c_str());
    FreeClientAsync(c);
    return -1;
  }
  if (c->server) c->server->AddStatNetOutputBytes(n);
  // Only the sent prefix goes, so the next call resumes there: with 20 bytes queued and 12
  // written, 8 stay and the caller gets 12 with an error set, though the client is kept.
  c->replpreamble.erase(0, static_cast<size_t>(n));
  if (!c->replpreamble.empty()) {
    *err = util::MakeError("replpreamble buffer error");
    return n;
  }
  c->replpreamble.clear();
  c->replpreamble.shrink_to_fit();
  return 0;
}

void PutSlaveOnline(Client* c) {
  c->replstate = SLAVE_STATE_ONLINE;
  c->repl_put_online_on_ack = 0;
  c->repl_ack_time = c->engine ? c->engine->unixtime.load() : 0;
  if (!c->conn || c->conn->Ctype->set_write_handler(c->conn, SendReplyToClient, 0) == define::C_ERR) {
    log::Warnf("Unable to register writable event for replica bulk transfer: %s",
               c->conn ? c->conn->Ctype->get_last_error(c->conn).Text().c_str() : "no connection");
    // The error text is read above because c must not be used after this.
    FreeClient(c);
    return;
  }
  if (c->engine) up::RefreshGoodSlavesCount(*c->engine);
  log::Infof("Synchronization with replica %s succeeded", GetReplicationGetSlaveName(c).c_str());
}

void CopyClientOutputBuffer(Client* c, const Client* src) {
  c->reply.clear();
  c->sentlen = 0;
  for (const clientReplyBlock& b : src->reply) {
    clientReplyBlock copy;
    copy.size = b.size;
    copy.used = b.used;
    if (!b.IsPlaceholder()) {
      copy.buf = std::make_unique<char[]>(static_cast<size_t>(b.size));
      std::memcpy(copy.buf.get(), b.buf.get(), static_cast<size_t>(b.used));
    }
    c->reply.push_back(std::move(copy));
  }
  std::memcpy(c->buf, src->buf, sizeof c->buf);
  c->bufpos = src->bufpos;
  c->reply_bytes = src->reply_bytes;
  // The copy may send what the source may; the rest waits with the source's.
  if (c->out_gate >= 0 || src->out_gate >= 0) {
    // The gate counts in c's own sent_total, so the source's is translated: 1000 bytes sent by c
    // and 200 sendable at the source give 1200. A source without a gate lifts c's.
    c->out_gate = src->out_gate < 0 ? -1 : c->sent_total + src->SendableBytes();
    if (src->gateFlags && c->server) ReplyGateNote(c);
  }
}

void replicationCacheMaster(Engine& e, Client* c) {
  log::Info("Caching the disconnected master state.");
  UnlinkClient(c);
  // Chosen before ReplicationHandleMasterDisconnection clears e.master.
  Client* m = e.master ? e.master : c;
  if (m->querybuf) m->querybuf->len = 0;
  m->qb_pos = 0;
  m->pending_querybuf.clear();
  // Input past reploff was just dropped, so the read position falls back to it: 500 read with
  // reploff 420 becomes 420.
  m->read_reploff = m->reploff;
  if (m->HasFlags(CLIENT_MULTI)) up::DiscardTransaction(m);
  m->reply.clear();
  m->reply_bytes = 0;
  m->sentlen = 0;
  m->bufpos = 0;
  resetClient(m);
  e.cached_master = m;
  m->peerid.clear();
  ReplicationHandleMasterDisconnection(e);
}

void ReplicationHandleMasterDisconnection(Engine& e) {
  e.master = nullptr;
  e.repl_state = REPL_STATE_CONNECT;
  e.repl_down_since = e.unixtime.load();
}

}  // namespace velk::engine
