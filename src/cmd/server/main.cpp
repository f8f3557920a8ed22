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

#include "cmd/server/program.h"
#include "conf/conf.h"
#include "engine/acl/acl.h"
#include "engine/admin/admin.h"
#include "engine/net/client_repl.h"
#include "engine/net/connection_tls.h"
#include "engine/net/ioworkers.h"
#include "engine/core/engine.h"
#include "engine/keyspace/expirecycle.h"
#include "engine/persist/persist.h"
#include "engine/command/call.h"
#include "engine/net/server.h"
#include "exporter/exporter.h"
#include "log/log.h"
#include "proxy/proxy.h"
#include "util/daemon/daemon.h"
#include "util/heap_merge.h"

namespace {

using velk::engine::Engine;
using velk::engine::Server;
using velk::util::Error;

// Only prints. The caller picks the exit status: 0 when help was asked for, 2 for a bad command
// line.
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
    // A lone hyphen is too short to be an option and ends the parsing too.
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") break;
    // Drops one or two hyphens. With three, the name still begins with a hyphen and is refused
    // below.
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      std::fprintf(stderr, "bad flag syntax: %s\n", a.c_str());
      usage(argv[0]);
      std::exit(2);
    }
    std::string value;
    bool hasValue = false;
    // Splits at the first equals sign, so the value may hold more of them: -conf=a=b sets conf to
    // "a=b". An empty value after the sign counts as given, and the next argument is not taken for
    // it.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      usage(argv[0]);
      std::exit(0);
    }
    // Points at the field to fill. Null stands for a name that is not known.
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
      // The next argument is taken as it is, even when it starts with a hyphen, and the loop then
      // steps past it.
      value = argv[++i];
    }
    *target = value;
  }
}

}  // namespace

int main(int argc, char** argv) {
  velk::util::MergeFreesAtOnce();
  // Every thread inherits the mask, so SIGINT and SIGTERM reach only the
  // signal watcher.
  sigset_t watched;
  sigemptyset(&watched);
  sigaddset(&watched, SIGINT);
  sigaddset(&watched, SIGTERM);
  // A blocked signal stays pending until the sigwait in Program::Run takes it. One that arrives
  // while the data is loading is therefore acted on once the watcher runs.
  pthread_sigmask(SIG_BLOCK, &watched, nullptr);

  Options opt;
  parseOptions(argc, argv, &opt);
  // Everything below reads the published configuration, so it has to be loaded first. The log is
  // not open yet, so a failure goes to stderr.
  if (std::string err = velk::conf::InitConfig(opt.conf); !err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  auto c = velk::engine::CurrentConf();
  // Only the exact word "yes" counts. This comes before InitLog and NewProgram, so the log, the
  // listener and the side threads are set up after it.
  if (opt.daemonize == "yes")
    velk::daemon::BackgroundToFile(c->LogFile, std::vector<std::string>(argv, argv + argc));
  velk::log::InitLog(c->LogFile, c->LogLevel, false);
  // 0 leaves the processors as they are. The limit is set on the calling thread and inherited by
  // threads it creates later, so it has to come before NewProgram starts the side services.
  if (c->GoroutineMaxCpuNum != 0) {
    velk::program::limitProcessors(static_cast<int>(c->GoroutineMaxCpuNum));
    velk::log::Infof("GoroutineMaxCpuNum=%d", static_cast<int>(c->GoroutineMaxCpuNum));
  }
  velk::program::InstallServices();
  // No null check is needed, as NewProgram ends the process itself when the listener or the engine
  // cannot be made. The false asks for a normal server, which loads its data at this point.
  auto program = velk::program::NewProgram(opt.conf, false);
  if (Error err = program->Run(watched); !err.ok()) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    velk::engine::ExitProcess(1);
  }
  velk::engine::ExitProcess(0);
}
