// Key hash slots.
#include <gtest/gtest.h>

#include "engine/cluster/cluster.h"
#include "util/crc16.h"

namespace velk::engine {
namespace {

// Pins the key to slot mapping: a non-empty part between the first "{" and the next "}" is hashed
// alone, otherwise the whole key.
TEST(ClusterRouting, KeyHashSlot) {
  struct Case {
    const char* key;
    unsigned slot;
  } cases[] = {
      {"123456789", 12739},         {"foo", 12182},           {"bar", 5061},
      {"{user1000}.following", 3443}, {"{user1000}.followers", 3443},
      {"foo{}{bar}", 8363},         {"foo{{bar}}zap", 4015},  {"foo{bar}{zap}", 5061},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(keyHashSlot(c.key), c.slot) << c.key;
  // 0x31C3 is 12739, below 16384, so it equals the slot above.
  EXPECT_EQ(util::Crc16("123456789"), 0x31C3);
  EXPECT_EQ(util::crc16tab[1], 0x1021);
}

}  // namespace
}  // namespace velk::engine
