// velk-server: the program's entry.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "util/daemon/daemon.h"

namespace {

void usage(const char* prog) {
  std::fprintf(stderr,
               "Usage of %s:\n"
               "  -conf string\n"
               "    \tconfiguration file (default \"conf.yaml\")\n"
               "  -daemonize string\n"
               "    \trun as a daemon: yes or no (default \"no\")\n",
               prog);
}

struct Options {
  std::string conf = "conf.yaml";
  std::string daemonize = "no";
};

// Accepts "-name value", "--name value", "-name=value" and "--name=value".
bool parseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    size_t dash = a.compare(0, 2, "--") == 0 ? 2 : a.compare(0, 1, "-") == 0 ? 1 : 0;
    if (dash == 0) return false;
    std::string name = a.substr(dash), value;
    size_t eq = name.find('=');
    bool attached = eq != std::string::npos;
    if (attached) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    std::string* slot = name == "conf" ? &o->conf : name == "daemonize" ? &o->daemonize : nullptr;
    if (!slot) return false;
    if (!attached) {
      if (i + 1 >= argc) return false;
      value = argv[++i];
    }
    *slot = value;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    if (!std::strcmp(argv[i], "-h") || !std::strcmp(argv[i], "--help") ||
        !std::strcmp(argv[i], "-help")) {
      usage(argv[0]);
      return 0;
    }
  }
  Options opts;
  if (!parseOptions(argc, argv, &opts)) {
    usage(argv[0]);
    return 2;
  }
  if (opts.daemonize == "yes") velk::daemon::BackgroundToFile("", std::vector<std::string>(argv, argv + argc));
  usage(argv[0]);
  return 2;
}
