// Bus links: accepting and connecting, frame assembly on read, the send
// buffer and its write handler.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <cstring>
#include <functional>
#include <map>

#include "engine/cluster/cluster.h"
#include "engine/core/engine.h"
#include "engine/net/connection.h"
#include "engine/net/connection_tls.h"
#include "engine/net/server.h"
#include "log/log.h"
#include "util/socket.h"
#include "util/scope.h"
#include "util/tls.h"

namespace velk::engine {

namespace {

// Reads per handler call, so one busy peer cannot hold the event loop.
constexpr int kMaxReadsPerCall = 256;

}  // namespace

namespace {

// The link's pending output would pass its limit: drops it, stops the
// writes and leaves the link to the next before-sleep to free, since the
// caller may still be using it.
void overflowLink(clusterLink* link, size_t more) {
  clusterState& cs = *link->cs;
  log::Warnf("Cluster bus link %s holds %zu bytes of pending output and %zu more would pass the "
             "limit of %llu: closing it",
             link->node ? link->node->name.c_str() : "from a peer", link->sndbuf.size(), more,
             static_cast<unsigned long long>(cs.conf.busSendLimit));
  std::string().swap(link->sndbuf);
  if (link->conn) link->conn->Ctype->set_write_handler(link->conn, nullptr, 0);
  link->overflowed = true;
  cs.overflowed_links++;
}

}  // namespace

// Nothing is queued on a link that is not connected (yet): its first
// message goes when the connection is made.
void clusterSendMessage(clusterLink* link, std::string_view bytes) {
  if (bytes.empty() || !link->connected || link->overflowed) return;
  if (!link->sndbuf.empty() && link->cs &&
      link->sndbuf.size() + bytes.size() > link->cs->conf.busSendLimit) {
    overflowLink(link, bytes.size());
    return;
  }
  if (link->sndbuf.empty() && link->conn)
    link->conn->Ctype->set_write_handler(link->conn, clusterWriteHandler, 1);
  link->sndbuf.append(bytes);
}

void clusterFreeOverflowedLinks(clusterState& cs) {
  if (cs.overflowed_links == 0) return;
  std::vector<clusterLink*> doomed;
  for (clusterLink* l : cs.inbound)
    if (l->overflowed) doomed.push_back(l);
  for (clusterNode* n : cs.nodes.order)
    if (n->link && n->link->overflowed) doomed.push_back(n->link);
  for (clusterLink* l : doomed) freeClusterLink(l);
}

void clusterSendMessageWithHeader(clusterLink* link, std::string_view body, int type) {
  auto hdr = clusterBuildMessageHeader(static_cast<uint32_t>(body.size()));
  std::string frame;
  frame.reserve(hdr.size() + body.size());
  frame.append(hdr.data(), hdr.size());
  frame.append(body);
  clusterSendMessage(link, frame);
  if (link->cs && type >= 0 && type < CLUSTERMSG_TYPE_COUNT)
    link->cs->stats_bus_messages_sent[type]++;
}

// Accepting.

namespace {

// Of the inbound links no known node spoke on that `pick` takes, the
// oldest a stranger spoke on, else the oldest.
clusterLink* oldestStranger(const clusterState& cs, const std::function<bool(const clusterLink*)>& pick) {
  auto before = [](const clusterLink* a, const clusterLink* b) {
    return a->strangerSpoke != b->strangerSpoke ? a->strangerSpoke : a->ctime < b->ctime;
  };
  clusterLink* first = nullptr;
  for (clusterLink* l : cs.inbound)
    if (l->from.empty() && pick(l) && (!first || before(l, first))) first = l;
  return first;
}

// The address holding the most inbound links no known node spoke on.
std::string busiestStrangerAddress(const clusterState& cs) {
  std::map<std::string, size_t> held;
  for (const clusterLink* l : cs.inbound)
    if (l->from.empty()) held[l->peer]++;
  std::string top;
  size_t most = 0;
  for (const auto& [ip, n] : held)
    if (n > most) top = ip, most = n;
  return top;
}

// The link that must make room for one more from `ip`, or null: past the
// address's share, one of that address; past the strangers' bound, one of
// the address holding the most; past the bus's share of links, any.
clusterLink* strangerToDrop(const clusterState& cs, const std::string& ip) {
  size_t strangers = 0, fromIp = 0;
  for (const clusterLink* l : cs.inbound) {
    if (!l->from.empty()) continue;
    strangers++;
    fromIp += l->peer == ip ? 1 : 0;
  }
  size_t perAddress = std::max<size_t>(1, cs.conf.busStrangerLinks / 4);
  if (fromIp >= perAddress) return oldestStranger(cs, [&](const clusterLink* l) { return l->peer == ip; });
  if (strangers >= cs.conf.busStrangerLinks) {
    std::string top = busiestStrangerAddress(cs);
    return oldestStranger(cs, [&](const clusterLink* l) { return l->peer == top; });
  }
  if (cs.links >= cs.conf.busLinks) return oldestStranger(cs, [](const clusterLink*) { return true; });
  return nullptr;
}

}  // namespace

void clusterMakeRoomForInbound(clusterState& cs, const std::string& ip) {
  clusterLink* drop = strangerToDrop(cs, ip);
  if (!drop) return;
  if (cs.inboundLimitLog.Due(cs.Now()))
    log::Warnf("Closing the oldest cluster bus link from %s that no known node spoke on, to make room for a "
               "connection from %s (at most %zu such links, %zu links in all)",
               drop->peer.c_str(), ip.c_str(), cs.conf.busStrangerLinks, cs.conf.busLinks);
  freeClusterLink(drop);
}

void clusterInboundLinkFrom(clusterState& cs, clusterLink* link, const clusterNode* sender) {
  link->valid_frame_time = cs.Now();
  if (link->from == sender->name) return;
  std::vector<clusterLink*> held;
  for (clusterLink* l : cs.inbound)
    if (l != link && l->from == sender->name) held.push_back(l);
  link->from = sender->name;
  if (held.size() < CLUSTER_LINKS_PER_NODE) return;
  auto oldest = std::min_element(held.begin(), held.end(),
                                 [](const clusterLink* a, const clusterLink* b) { return a->ctime < b->ctime; });
  log::Infof("Closing an older inbound cluster bus link of node %s: it keeps %zu at most", sender->name.c_str(),
             CLUSTER_LINKS_PER_NODE);
  freeClusterLink(*oldest);
}

clusterLink* clusterLinkAccepted(clusterState& cs, Connection* conn, const ConnAddr& addr) {
  // What can fail for want of memory comes before the link is counted.
  std::string peer = addr.ip;
  cs.inbound.reserve(cs.inbound.size() + 1);
  clusterLink* link = createClusterLink(cs, nullptr);
  if (!link) return nullptr;
  link->conn = conn;
  link->fd = conn->fd;
  link->peer.swap(peer);
  conn->private_data = link;
  cs.inbound.push_back(link);
  return link;
}

void clusterAcceptHandler(EventLoop* el, int fd, void*, int) {
  clusterState* cs = globalEngine ? ClusterOf(*globalEngine) : nullptr;
  if (!cs) return;
  Engine* e = cs->engine;
  if (e && e->master_host.empty() && e->loading) return;
  for (int max = MAX_CLUSTER_ACCEPTS_PER_CALL; max > 0; max--) {
    util::PeerAddr peer;
    util::Error err;
    int cfd = util::TcpAccept(fd, &peer, &err);
    if (cfd == -1) {
      if (err.code == EAGAIN || err.code == EWOULDBLOCK) return;
      if (cs->acceptLog.Due(cs->Now()))
        log::Errorf("Error accepting cluster node: %s", err.Text().c_str());
      if (el) acceptBackoffIfScarce(*el, fd, err.code, cs->cfd);
      return;
    }
    ConnAddr addr;
    Connection* conn = nullptr;
    clusterLink* link = nullptr;
    // Held until a connection owns it: out of memory before, it is closed.
    util::Fd owned(cfd);
    try {
      addr = ConnAddr{peer.ip.String(), peer.port, peer.zone};
      clusterMakeRoomForInbound(*cs, addr.ip);
      conn = cs->conf.tlsCluster ? ConnCreateAcceptedTLS(cfd, "", addr)
                                 : NewSocketConnection(cfd, addr, CONN_STATE_ACCEPTING);
      owned.release();
      if (conn->State != CONN_STATE_ACCEPTING) {
        log::Errorf("Error creating an accepting connection for cluster node: %s",
                    conn->last_err.Text().c_str());
        conn->Ctype->close(conn);
        return;
      }
      link = clusterLinkAccepted(*cs, conn, addr);
    } catch (const std::bad_alloc&) {
      // Out of memory: this peer's connection is closed; it dials again.
      log::Write(define::LEVEL_WARN, {}, "Out of memory accepting a cluster node: its connection is closed");
      if (conn) conn->Ctype->close(conn);
      return;
    }
    if (!link) {
      conn->Ctype->close(conn);
      continue;
    }
    ConnNonBlock(conn);
    ConnEnableTcpNoDelay(conn);
    ConnKeepAlive(conn, cs->conf.nodeTimeout * 2);
    log::Infof("Accepted cluster node %s", addr.String().c_str());
    if (conn->Ctype->accept(conn, clusterConnAcceptHandler) == -1 && conn->State == CONN_STATE_ERROR) {
      log::Errorf("Error accepting cluster node connection: %s", conn->last_err.Text().c_str());
      freeClusterLink(link);
      return;
    }
  }
}

void clusterConnAcceptHandler(Connection* conn) {
  auto* link = static_cast<clusterLink*>(conn->private_data);
  if (!link) return;  // freed meanwhile, which closed the connection
  if (conn->State != CONN_STATE_CONNECTED) {
    log::Errorf("Error accepting cluster node connection: %s", conn->last_err.Text().c_str());
    freeClusterLink(link);
    return;
  }
  link->connected = true;
  link->connected_time = link->cs->Now();
  conn->Ctype->set_read_handler(conn, clusterReadHandler);
}

// Connecting.

namespace {

// Dials the node on a new link; false, the link freed, on an immediate
// failure.
bool dialOn(clusterState& cs, clusterNode* n, clusterLink* link) {
  Connection* conn = (cs.conf.sslEnabled && cs.conf.tlsCluster)
                         ? ConnCreateTLS()
                         : NewSocketConnection(-1, ConnAddr{}, CONN_STATE_NONE);
  link->conn = conn;
  conn->private_data = link;
  if (conn->Ctype->connect(conn, n->ip, n->cport, "", clusterLinkConnectHandler) == -1) {
    if (n->ping_sent == 0) n->ping_sent = cs.Now();
    std::string why = !conn->last_err.ok() ? conn->last_err.Text() : " with no error";
    log::Debugf("Unable to connect to Cluster Node [%s]:%d -> %s", n->ip.c_str(), n->cport,
                why.c_str());
    freeClusterLink(link);
    return false;
  }
  link->fd = conn->fd;
  n->link = link;
  return true;
}

}  // namespace

bool clusterLinkConnect(clusterState& cs, clusterNode* n) {
  clusterLink* link = createClusterLink(cs, n);
  if (!link) return false;
  n->connect_time = cs.Now();
  // A failure: not counted, and the node is dialled again on a later run.
  util::ScopeExit drop([&]() noexcept { freeClusterLink(link); });
  const bool dialled = dialOn(cs, n, link);
  drop.Dismiss();
  return dialled;
}

void clusterLinkConnectHandler(Connection* conn) {
  auto* link = static_cast<clusterLink*>(conn->private_data);
  if (!link) return;
  clusterNode* node = link->node;
  if (conn->State != CONN_STATE_CONNECTED) {
    log::Errorf("Connection with Node %.40s at %s:%d failed: %s", node->name.c_str(),
                node->ip.c_str(), node->cport, conn->last_err.Text().c_str());
    freeClusterLink(link);
    return;
  }
  link->fd = conn->fd;
  link->connected = true;
  link->connected_time = link->cs->Now();
  conn->Ctype->set_read_handler(conn, clusterReadHandler);
  int64_t oldPingSent = node->ping_sent;
  clusterSendPing(*link->cs, link,
                  node->Is(CLUSTER_NODE_MEET) ? CLUSTERMSG_TYPE_MEET : CLUSTERMSG_TYPE_PING);
  if (oldPingSent) node->ping_sent = oldPingSent;
  node->flags &= ~CLUSTER_NODE_MEET;
  log::Debugf("Connecting with Node %.40s at %s:%d", node->name.c_str(), node->ip.c_str(),
              node->cport);
}

// Reading and writing.

namespace {

// The 8th header byte arrived: checks the header and takes the body length.
// False once the link is gone.
bool takeFrameHeader(clusterLink* link) {
  uint32_t body = 0;
  for (int i = 0; i < 4; i++)
    body |= static_cast<uint32_t>(static_cast<uint8_t>(link->headbuf[4 + i])) << (8 * i);
  if (std::memcmp(link->headbuf, CLUSTER_FRAME_SIG, 4) != 0) {
    freeClusterLink(link);
    return false;
  }
  if (body > link->cs->conf.busFrameLimit) {
    log::Errorf("Cluster bus frame of %u bytes is over the limit, closing the link", body);
    freeClusterLink(link);
    return false;
  }
  link->totlen = body;
  return true;
}

// Appends body bytes within the budget all links share. False once the
// link is gone.
bool holdFrameBytes(clusterLink* link, const char* data, size_t take) {
  clusterState& cs = *link->cs;
  if (cs.rcv_held + take > cs.conf.busHeldLimit) {
    log::Errorf("Cluster bus links hold %llu unread bytes, over the limit of %llu: "
                "closing the link that asked for %zu more",
                static_cast<unsigned long long>(cs.rcv_held),
                static_cast<unsigned long long>(cs.conf.busHeldLimit), take);
    freeClusterLink(link);
    return false;
  }
  link->rcvbuf.append(data, take);
  link->held += take;
  cs.rcv_held += take;
  link->totlen -= static_cast<int64_t>(take);
  return true;
}

}  // namespace

bool clusterLinkFeed(clusterLink* link, const char* data, size_t len) {
  while (len > 0 || link->totlen == 0) {
    if (link->rcvheadbuflen < static_cast<int>(CLUSTER_FRAME_HEADER_LEN)) {
      if (link->rcvheadbuflen == 0) link->frame_start = link->cs->Now();
      size_t take = std::min(CLUSTER_FRAME_HEADER_LEN - link->rcvheadbuflen, len);
      std::memcpy(link->headbuf + link->rcvheadbuflen, data, take);
      link->rcvheadbuflen += static_cast<int>(take);
      data += take;
      len -= take;
      if (link->rcvheadbuflen < static_cast<int>(CLUSTER_FRAME_HEADER_LEN)) return true;
      if (!takeFrameHeader(link)) return false;
    }
    if (link->totlen > 0 && len > 0) {
      size_t take = std::min(static_cast<size_t>(link->totlen), len);
      if (!holdFrameBytes(link, data, take)) return false;
      data += take;
      len -= take;
    }
    if (link->totlen != 0) return true;
    link->rcvheadbuflen = 0;
    link->totlen = -1;
    link->cs->rcv_held -= link->held;
    link->held = 0;
    if (!clusterProcessPacket(link)) return false;
    if (link->rcvbuf.capacity() > (64u << 10))
      std::string().swap(link->rcvbuf);
    else
      link->rcvbuf.clear();
  }
  return true;
}

void clusterCloseStalledLinks(clusterState& cs) {
  int64_t now = cs.Now();
  auto stalled = [&](const clusterLink* l) {
    return l && l->rcvheadbuflen > 0 && now - l->frame_start > cs.conf.nodeTimeout;
  };
  int64_t firstFrame = std::max(cs.conf.nodeTimeout, CLUSTER_INBOUND_QUIET_MIN);
  int64_t nextFrame = std::max(2 * cs.conf.nodeTimeout, CLUSTER_INBOUND_QUIET_MIN);
  // The first frame is awaited from when the link came up: a TLS
  // handshake, bounded on its own, does not eat into its time.
  auto silent = [&](const clusterLink* l) {
    if (l->valid_frame_time) return now - l->valid_frame_time > nextFrame;
    if (!l->connected) return now - l->ctime > firstFrame + util::TLS_HANDSHAKE_TOTAL_MS;
    return now - l->connected_time > firstFrame;
  };
  std::vector<clusterLink*> doomed, quiet;
  for (clusterLink* l : cs.inbound) {
    if (stalled(l))
      doomed.push_back(l);
    else if (silent(l))
      quiet.push_back(l);
  }
  for (clusterNode* n : cs.nodes.order)
    if (stalled(n->link)) doomed.push_back(n->link);
  for (clusterLink* l : doomed) {
    log::Warnf("Closing the cluster bus link %s: a frame did not complete within %lld ms",
               l->node ? l->node->name.c_str() : "from a peer",
               static_cast<long long>(cs.conf.nodeTimeout));
    freeClusterLink(l);
  }
  if (!quiet.empty() && cs.silentLinkLog.Due(now))
    log::Warnf("Closing %zu inbound cluster bus links that sent no valid frame in time",
               quiet.size());
  for (clusterLink* l : quiet) freeClusterLink(l);
}

void clusterReadHandler(Connection* conn) {
  char buf[CLUSTER_READ_CHUNK];
  for (int i = 0; i < kMaxReadsPerCall; i++) {
    auto* link = static_cast<clusterLink*>(conn->private_data);
    if (!link) return;
    ssize_t n = conn->Ctype->read(conn, buf, sizeof buf);
    if (n < 0 && conn->State == CONN_STATE_CONNECTED) return;
    if (n <= 0) {
      log::Debug("I/O error reading from node link: connection closed");
      freeClusterLink(link);
      return;
    }
    if (!clusterLinkFeed(link, buf, static_cast<size_t>(n))) return;
  }
}

void clusterWriteHandler(Connection* conn) {
  auto* link = static_cast<clusterLink*>(conn->private_data);
  if (!link) return;
  ssize_t n = conn->Ctype->write(conn, link->sndbuf.data(), link->sndbuf.size());
  if (n < 0 && conn->State == CONN_STATE_CONNECTED) return;  // not writable after all
  if (n <= 0) {
    std::string why = n == 0 ? "short write" : conn->last_err.Text();
    log::Debugf("I/O error writing to node link: %s", why.c_str());
    freeClusterLink(link);
    return;
  }
  link->sndbuf.erase(0, static_cast<size_t>(n));
  if (link->sndbuf.empty()) conn->Ctype->set_write_handler(conn, nullptr, 0);
}

}  // namespace velk::engine
