// Start of cluster mode and the operations the engine calls.
#include <unistd.h>

#include <algorithm>

#include "conf/conf.h"
#include "engine/cluster/cluster.h"
#include "engine/core/engine.h"
#include "engine/core/eventloop.h"
#include "engine/net/server.h"
#include "engine/repl/repl.h"
#include "log/log.h"
#include "util/socket.h"
#include "util/util.h"

namespace velk::engine {

// Starts cluster mode for an engine and gives the engine calls that act on its cluster state.
// clusterInit builds the state, loads or creates this node's identity, and then opens the bus
// listeners, exiting the process when the config lock or a listener cannot be had. The state hangs
// off the engine pointer and is null until clusterInit sets it, so the wrappers test for null and
// then pass on to the functions that take a clusterState.
clusterState* ClusterOf(const Engine& e) { return e.cluster; }

namespace {

// Steps 4 and 5: the base port and the bus listeners.
void listenOnBus(clusterState& cs, const conf::Conf& c) {
  const ClusterSettings& s = cs.conf;
  // The TLS port counts only when the bus itself uses TLS and that port is set; otherwise the
  // plain port is the base, and 6379 gives bus port 16379.
  int64_t base = s.tlsCluster && s.sslPort != 0 ? s.sslPort : s.port;
  if (base > CLUSTER_MAX_BASE_PORT) {
    log::Error(
        "Server port number too high. Cluster communication port is 10,000 port numbers higher "
        "than your Dudod port. Your port number must be lower than 55535.");
    ExitProcess(1);
  }
  if (base == 0 && !s.tlsCluster && s.sslEnabled) {
    log::Error("Enable tls on cluster error while using tls mode and not set TlsCluster=true");
    ExitProcess(1);
  }
  std::vector<std::string> binds(c.Bind.begin(), c.Bind.end());
  std::vector<int> fds;
  if (util::Error err = util::ListenToPort(binds, static_cast<int>(base + CLUSTER_PORT_INCR), &fds); !err.ok()) {
    log::Error(err.Text());
    ExitProcess(1);
  }
  // From here cs.cfd owns the descriptors, while the local fds still holds the same numbers for
  // registering the accept handler.
  cs.cfd = OwnedFds(fds);
  if (util::Error err = createSocketAcceptHandler(fds, clusterAcceptHandler); !err.ok())
    log::Fatal("Unrecoverable error creating Dudod Cluster socket accept handler.");
}

// The processed offset of a replica: its master client's, else the cached
// master's, else 0.
int64_t replicationGetSlaveOffset(Engine* e) {
  if (!e || e->master_host.empty()) return 0;
  const Client* m = e->master ? e->master : e->cached_master;
  return m ? std::max<int64_t>(0, m->GetReplOff()) : 0;
}

// The replication calls that cluster code makes through cs.repl. Each accepts a null engine:
// setMaster returns an error, unsetMaster does nothing and slaveOffset gives 0.
ClusterReplication engineReplication() {
  ClusterReplication r;
  r.setMaster = [](Engine* e, const std::string& ip, int port) {
    return e ? replicationSetMaster(*e, ip, port) : util::MakeError("no engine");
  };
  r.unsetMaster = [](Engine* e) {
    if (e) replicationUnsetMaster(*e);
  };
  r.slaveOffset = replicationGetSlaveOffset;
  return r;
}

}  // namespace

// Events are removed while the descriptors are still open, since clearing cfd closes them and
// their numbers could then be reused.
void clusterCloseListeners(Engine& e) {
  clusterState* cs = ClusterOf(e);
  if (!cs) return;
  if (e.el)
    for (const util::Fd& fd : cs->cfd) e.el->DeleteFileEvent(fd.get(), AE_READABLE);
  cs->cfd.clear();
}

util::Error clusterInit(Engine& e) {
  auto c = CurrentConf();
  auto* cs = new clusterState;
  cs->engine = &e;
  cs->conf = CurrentClusterSettings();
  cs->configFile = c->ClusterConfigFile;
  cs->repl = engineReplication();
  e.cluster = cs;
  // The slot hooks and cs->repl are in place before any node is loaded.
  InstallSlotIndexHooks();
  if (clusterLockConfig(*cs, cs->configFile) == -1) ExitProcess(1);
  util::RemoveStaleTemps(cs->configFile);
  // -1 means there is no configuration to load; a corrupt file ends the process inside
  // clusterLoadConfig.
  if (clusterLoadConfig(*cs, cs->configFile) == -1) {
    auto me = createClusterNode(*cs, "", CLUSTER_NODE_MYSELF | CLUSTER_NODE_MASTER);
    // The raw pointer is taken before me is moved into the node table; myself does not own the
    // node.
    cs->myself = me.get();
    log::Infof("No cluster configuration found, I'm %s", me->name.c_str());
    clusterAddNode(*cs, std::move(me));
    clusterSaveConfigOrDie(*cs);
  }
  listenOnBus(*cs, *c);
  AnnouncedPorts p = deriveAnnouncedPorts(cs->conf);
  // These ports replace what the nodes file held, so changed settings win after a restart.
  cs->myself->port = p.port;
  cs->myself->pport = p.pport;
  cs->myself->cport = p.cport;
  resetManualFailover(*cs);
  clusterUpdateMyselfFlags(*cs);
  return {};
}

void clusterCron(Engine& e) {
  if (clusterState* cs = ClusterOf(e)) {
    // Settings are copied again on each run, so changes reach cluster code at the next tick.
    cs->conf = CurrentClusterSettings();
    clusterCron(*cs);
  }
}

void clusterBeforeSleep(Engine& e) {
  if (clusterState* cs = ClusterOf(e)) clusterBeforeSleep(*cs);
}

void closeListeningSockets(Engine& e) {
  if (CurrentConf()->ClusterEnabled) clusterCloseListeners(e);
  if (e.server) e.server->CloseListeningSocket();
}

void clusterPublish(Engine& e, std::string_view channel, std::string_view message) {
  if (clusterState* cs = ClusterOf(e)) clusterSendPublish(*cs, nullptr, channel, message);
}

int64_t clusterManualFailoverEnd(Engine& e) {
  clusterState* cs = ClusterOf(e);
  return cs ? cs->mf_end : 0;
}

}  // namespace velk::engine
