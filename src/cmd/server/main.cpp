// velk-server: the program's entry.
#include <cstdio>
#include <cstring>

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

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    if (!std::strcmp(argv[i], "-h") || !std::strcmp(argv[i], "--help") ||
        !std::strcmp(argv[i], "-help")) {
      usage(argv[0]);
      return 0;
    }
  }
  usage(argv[0]);
  return 2;
}
