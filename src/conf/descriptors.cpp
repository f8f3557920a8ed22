// The shares of the process's descriptors.
#include "conf/conf.h"
#include "conf/config.h"

namespace velk::conf {

// Integer division rounds down: 1024 gives 64, 128 and 256.
DescriptorShares ShareDescriptors(uint64_t limit) {
  DescriptorShares d;
  d.limit = limit;
  d.exporter = limit / 16;
  d.proxy = limit / 8;
  d.bus = limit / 4;
  return d;
}

DescriptorShares CurrentDescriptorShares() {
  uint64_t soft = 0, hard = 0;
  std::string err;
  // A failed read leaves no usable limit, so 1024 is shared out instead.
  if (!SystemNoFileLimit().get(&soft, &hard, &err)) soft = 1024;
  return ShareDescriptors(soft);
}

}  // namespace velk::conf
