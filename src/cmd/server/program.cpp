// Start-up shared by the programs.
#include "cmd/server/program.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "conf/conf.h"
#include "engine/acl/acl.h"
#include "engine/admin/admin.h"
#include "engine/assembly/engine_init.h"
#include "engine/cluster/cluster.h"
#include "engine/net/client_repl.h"
#include "engine/net/connection_tls.h"
#include "engine/core/engine.h"
#include "engine/persist/aof.h"
#include "engine/persist/persist.h"
#include "engine/repl/repl.h"
#include "engine/command/call.h"
#include "engine/net/server.h"
#include "exporter/exporter.h"
#include "log/log.h"
#include "proxy/proxy.h"
#include "util/daemon/daemon.h"
#include "util/util.h"

namespace velk::program {

using velk::engine::Engine;
using velk::engine::Server;
using velk::util::Error;

// Keeps the process on the first `n` processors it may use.
void limitProcessors(int n) {
  cpu_set_t cur;
  CPU_ZERO(&cur);
  if (sched_getaffinity(0, sizeof cur, &cur) != 0) return;
  cpu_set_t want;
  CPU_ZERO(&want);
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < n; cpu++) {
    if (CPU_ISSET(cpu, &cur)) {
      CPU_SET(cpu, &want);
      taken++;
    }
  }
  sched_setaffinity(0, sizeof want, &want);
}

void InstallServices() {
  velk::engine::InstallPersistServices();
  velk::log::SetRotationCheck(velk::util::HeldSetOf);
}

std::unique_ptr<Program> NewProgram(const std::string& confPath, bool sentinelMode) {
  auto p = std::make_unique<Program>();
  auto c = velk::engine::CurrentConf();
  Error err;
  p->aeServer = velk::engine::NewServer(c->Bind, static_cast<int>(c->Port), c->MaxClients, &err);
  if (!p->aeServer) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    std::exit(1);
  }
  Engine* e = velk::engine::NewEngine(confPath, sentinelMode, p->aeServer.get(),
                                      p->aeServer->el, &err);
  if (!err.ok()) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    std::exit(1);
  }
  p->engine = e;
  p->aeServer->engine = e;
  p->aeServer->el->engine = e;
  p->aeServer->iptableEnabled = !c->Ip.empty() || !c->Segment.empty();

  if (Error tlsErr = velk::engine::InitTlsConfig(*p->aeServer); !tlsErr.ok()) {
    velk::log::Error("load tls certification err: ", tlsErr.Text());
    velk::engine::ExitProcess(1);
  }
  e->initial_memory_usage = velk::engine::AllocatedBytes();
  if (!sentinelMode) velk::engine::LoadDataAtStart(*e);
  e->exporterService = &p->exporter;
  e->proxyService = &p->proxy;
  // Detached: the side services serve until the process ends (a shutdown
  // exits from the loop; no path returns to join them).
  if (c->ProxyEnabled) std::thread(velk::proxy::Init, std::ref(p->proxy)).detach();
  if (c->ExporterEnalbed)
    std::thread(velk::exporter::StartPrometheusExporterServer, std::ref(p->exporter)).detach();
  return p;
}

void Program::Stop() {
  if (aeServer->Quit_fast.load()) {
    std::fputs("quick exit after user strong request exit\n", stdout);
    velk::engine::ExitProcess(0);
  }
  aeServer->Quit_fast.store(true);
  engine->SetShutdownAsap(true);
}

Error Program::Run(const sigset_t& watched) {
  signal(SIGHUP, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  // A file-size limit fails the write (EFBIG), which each writer reports,
  // instead of ending the process in the middle of it.
  signal(SIGXFSZ, SIG_IGN);

  // The signal watcher lives as long as the process, so that a second
  // signal is received after the first one asked for the shutdown; detached,
  // as sigwait has no stop and the process ends with it.
  std::thread([this, watched] {
    for (;;) {
      int sig = 0;
      if (sigwait(&watched, &sig) == 0) Stop();
    }
  }).detach();

  // The loop ends the process itself on a shutdown; it returns only when it
  // could not serve. It runs on the process's first thread, so it allocates
  // from the arena that thread loaded the data into.
  return aeServer->ListenAndServer();
}

}  // namespace velk::program
