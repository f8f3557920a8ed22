// velk-server: the program's entry.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "conf/conf.h"
#include "engine/acl/acl.h"
#include "engine/admin/admin.h"
#include "engine/cluster/cluster.h"
#include "engine/net/client_repl.h"
#include "engine/net/connection_tls.h"
#include "engine/net/currentio.h"
#include "engine/core/engine.h"
#include "engine/keyspace/expirecycle.h"
#include "engine/persist/persist.h"
#include "engine/command/router.h"
#include "engine/core/server.h"
#include "exporter/exporter.h"
#include "log/log.h"
#include "proxy/proxy.h"
#include "util/daemon/daemon.h"

namespace {

using velk::engine::Engine;
using velk::engine::Server;
using velk::util::Error;

void usage(const char* prog) {
  std::fprintf(stderr,
               "Usage of %s:\n"
               "  -conf string\n"
               "    \tconf file path. (default \"conf.yaml\")\n"
               "  -daemonize string\n"
               "    \tdaemonize (default \"no\")\n",
               prog);
}

struct Options {
  std::string conf = "conf.yaml";
  std::string daemonize = "no";
};

// Reads "-name value", "-name=value" and the same with two hyphens; parsing
// stops at the first argument that is not an option, or after "--".
void parseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") break;
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      std::fprintf(stderr, "bad flag syntax: %s\n", a.c_str());
      usage(argv[0]);
      std::exit(2);
    }
    std::string value;
    bool hasValue = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      usage(argv[0]);
      std::exit(0);
    }
    std::string* target = name == "conf" ? &o->conf : name == "daemonize" ? &o->daemonize : nullptr;
    if (!target) {
      std::fprintf(stderr, "flag provided but not defined: -%s\n", name.c_str());
      usage(argv[0]);
      std::exit(2);
    }
    if (!hasValue) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "flag needs an argument: -%s\n", name.c_str());
        usage(argv[0]);
        std::exit(2);
      }
      value = argv[++i];
    }
    *target = value;
  }
}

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

// A group of tasks sharing one cancellation.
struct Group {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  void Cancel() {
    {
      std::lock_guard<std::mutex> g(mu);
      cancelled = true;
    }
    cv.notify_all();
  }
  void WaitCancelled() {
    std::unique_lock<std::mutex> g(mu);
    cv.wait(g, [this] { return cancelled; });
  }
};

struct Program {
  Group group;
  std::unique_ptr<Server> aeServer;
  Engine* engine = nullptr;

  Error Run(const sigset_t& watched);
  void Stop();
};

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
  if (err) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    std::exit(1);
  }
  p->engine = e;
  p->aeServer->engine = e;
  p->aeServer->el->engine = e;
  p->aeServer->iptableEnabled = !c->Ip.empty() || !c->Segment.empty();

  if (Error tlsErr = velk::engine::services.InitTlsConfig(*p->aeServer)) {
    velk::log::Error("load tls certification err: " + tlsErr.Text());
    velk::engine::ExitProcess(1);
  }
  e->SetInitialMemoryUsage(velk::engine::AllocatedBytes());
  if (!sentinelMode) {
    auto& s = velk::engine::services;
    s.AofLoadManifestFromDisk(*e);
    if (Error loadErr = s.LoadDataFromDisk(*e)) {
      velk::log::Warn("start velk-server without rdb file load");
      s.touchWatchedKeysOnFlush(*e, -1);
    }
    s.AofDelHistoryFiles(*e);
    s.AofOpenIfNeededOnServerStart(*e);
    if (c->ClusterEnabled && !s.VerifyClusterConfigWithData(*e)) {
      velk::log::Error(
          "You can't have keys in a DB different than DB 0 when in Cluster mode. Exiting.");
      velk::engine::ExitProcess(1);
    }
  }
  if (c->ProxyEnabled) std::thread(velk::proxy::Init).detach();
  if (c->ExporterEnalbed) std::thread(velk::exporter::StartPrometheusExporterServer).detach();
  return p;
}

void Program::Stop() {
  if (aeServer->Quit_fast.load()) {
    std::fputs("quick exit after user strong request exit\n", stdout);
    velk::engine::ExitProcess(0);
  }
  aeServer->Quit_fast.store(true);
  group.Cancel();
}

Error Program::Run(const sigset_t& watched) {
  signal(SIGHUP, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);

  // The signal watcher lives as long as the process, so that a second
  // signal is received after the first one cancelled the group.
  std::thread([this, watched] {
    for (;;) {
      int sig = 0;
      if (sigwait(&watched, &sig) == 0) Stop();
    }
  }).detach();

  Error loopErr;
  std::thread loop([this, &loopErr] {
    loopErr = aeServer->ListenAndServer();
    if (loopErr) group.Cancel();
  });
  std::thread watcher([this] {
    group.WaitCancelled();
    engine->SetShutdownAsap(true);
  });
  loop.join();
  group.Cancel();
  watcher.join();
  return loopErr;
}

}  // namespace

int main(int argc, char** argv) {
  // Every thread inherits the mask, so SIGINT and SIGTERM reach only the
  // signal watcher.
  sigset_t watched;
  sigemptyset(&watched);
  sigaddset(&watched, SIGINT);
  sigaddset(&watched, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &watched, nullptr);

  Options opt;
  parseOptions(argc, argv, &opt);
  if (std::string err = velk::conf::InitConfig(opt.conf); !err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  auto c = velk::engine::CurrentConf();
  if (opt.daemonize == "yes")
    velk::daemon::BackgroundToFile(c->LogFile, std::vector<std::string>(argv, argv + argc));
  velk::log::InitLog(c->LogFile, c->LogLevel, false);
  if (c->GoroutineMaxCpuNum != 0) {
    limitProcessors(static_cast<int>(c->GoroutineMaxCpuNum));
    velk::log::Infof("GoroutineMaxCpuNum=%d", static_cast<int>(c->GoroutineMaxCpuNum));
  }
  velk::engine::InstallTlsServices(velk::engine::services);
  velk::engine::InstallIOServices(velk::engine::services);
  velk::engine::InstallExpireServices(velk::engine::services);
  velk::engine::InstallAclServices(velk::engine::services);
  velk::engine::InstallAdminServices();
  velk::engine::InstallClusterServices();
  velk::engine::InstallPersistServices(velk::engine::services);
  velk::engine::InstallReplClientFeatures(velk::engine::features);
  auto program = NewProgram(opt.conf, false);
  if (Error err = program->Run(watched)) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    velk::engine::ExitProcess(1);
  }
  velk::engine::ExitProcess(0);
}
