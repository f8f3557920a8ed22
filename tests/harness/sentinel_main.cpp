// velk-sentinel: test-only program that runs the server's start-up with the
// monitor mode on. Usage: velk-sentinel -conf FILE (a YAML file with the SSL
// section and the "Sentinel:" section).
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "cmd/server/program.h"
#include "conf/conf.h"
#include "conf/sentinelconf.h"
#include "engine/sentinel/sentinel.h"
#include "log/log.h"

namespace {

using velk::util::Error;

std::string confArg(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if ((a == "-conf" || a == "--conf") && i + 1 < argc) return argv[i + 1];
    if (a.rfind("-conf=", 0) == 0) return a.substr(6);
    if (a.rfind("--conf=", 0) == 0) return a.substr(7);
  }
  return {};
}

// Reads and checks the sentinel section, publishes both records, and points
// the listener of the data-server record at the sentinel's address.
velk::conf::Error loadSentinel(const std::string& path) {
  namespace conf = velk::conf;
  using conf::Error;
  auto raw = std::make_shared<conf::sentinelConfig>();
  if (Error e = conf::ReadSentinelSection(path, raw.get()); !e.ok()) return e;
  std::shared_ptr<conf::SentinelConf> rt;
  if (Error e = conf::loadSentinelConf(*raw, &rt); !e.ok()) return e;
  conf::stnConfig.store(raw);
  conf::GlobalSentinelConf.store(rt);
  conf::Config& c = conf::GetConfig();
  c.network.Bind = rt->Bind.empty() ? conf::StringList{"127.0.0.1"} : rt->Bind;
  c.network.Port = rt->Port;
  std::shared_ptr<conf::Conf> flat;
  if (Error e = conf::loadConf(c, &flat); !e.ok()) return e;
  conf::PublishConf(std::move(flat));
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t watched;
  sigemptyset(&watched);
  sigaddset(&watched, SIGINT);
  sigaddset(&watched, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &watched, nullptr);

  std::string path = confArg(argc, argv);
  if (path.empty()) {
    std::fprintf(stderr, "Usage of %s:\n  -conf string\n    \tsentinel configuration file\n", argv[0]);
    return 2;
  }
  if (std::string err = velk::conf::InitConfig(path); !err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  if (velk::conf::Error err = loadSentinel(path); !err.ok()) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  auto sc = velk::conf::GlobalSentinelConf.load();
  velk::log::InitLog(sc->LogFile, sc->LogLevel, true);
  velk::program::InstallServices();
  auto program = velk::program::NewProgram(path, true);
  if (Error err = program->Run(watched); !err.ok()) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    velk::engine::ExitProcess(1);
  }
  velk::engine::ExitProcess(0);
}
