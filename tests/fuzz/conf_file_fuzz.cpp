// The bytes of a configuration file through its reader (the first byte
// picks YAML or the .conf lines) and the checks; a configuration they
// accept holds every number within the range its setting declares.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "conf/config.h"

namespace {

velk::conf::Config defaults() {
  velk::conf::Config c;
  if (!velk::conf::Unmarshal("", &c).ok()) std::abort();
  return c;
}

// Where the input is written as a file: the readers take a path.
struct Scratch {
  std::string dir;
  Scratch() {
    char tmpl[] = "/tmp/velk-fuzz-conf-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    if (!d) std::abort();
    dir = d;
  }
  ~Scratch() {
    ::unlink((dir + "/in.conf").c_str());
    ::unlink((dir + "/in.yaml").c_str());
    ::rmdir(dir.c_str());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velk::conf;
  if (size == 0) return 0;
  static const Config base = defaults();
  static const Scratch scratch;
  const std::string path = scratch.dir + (data[0] & 1 ? "/in.conf" : "/in.yaml");
  ::unlink(path.c_str());  // a new file: rewriting one in place waits for the disk
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data + 1),
                                                               static_cast<std::streamsize>(size - 1));
  Config file, c = base;
  FileSettings given;
  if (!getFileValues(path, &file, &given).ok()) return 0;
  mergeFileValues(c, file, given);
  c.rdb.Save = ToSave(c.rdb.Save);
  if (!CheckConfig(c).ok()) return 0;
  for (const SectionDecl& s : Sections())
    for (const FieldDecl& f : s.fields)
      if (!CheckValue(s, f, c).ok()) std::abort();
  return 0;
}
