// The append-only file under appendfsync always when the device fills up:
// the process ends, and once space returns a restart loads every write that
// was acknowledged.
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/resp.h"
#include "support/server.h"

namespace velk::test {
namespace {

struct AofFullDisk : ::testing::Test {
  std::string top = MakeTempDir();
  std::string data = top + "/small";
  bool mounted = false;

  void TearDown() override {
    if (mounted) ::umount2(data.c_str(), MNT_DETACH);
    (void)!system(("rm -rf '" + top + "'").c_str());
  }
  // A size-limited tmpfs at `data`; false with the reason when it cannot be made.
  bool mountSmall(const char* size, std::string* why) {
    ::mkdir(data.c_str(), 0755);
    std::string opt = std::string("size=") + size;
    if (::mount("tmpfs", data.c_str(), "tmpfs", 0, opt.c_str()) != 0) {
      *why = std::string("cannot mount a small tmpfs (needs root): ") + std::strerror(errno);
      return false;
    }
    mounted = true;
    return true;
  }
  bool grow(const char* size) {
    std::string opt = std::string("size=") + size;
    return ::mount("tmpfs", data.c_str(), "tmpfs", MS_REMOUNT, opt.c_str()) == 0;
  }
};

// Writes of 1000-byte values, one at a time, until the device is full and the
// server ends; the last write is cut short inside a command. After the device
// grows the server starts (the default refuses a truncated file) and holds
// every acknowledged value.
TEST_F(AofFullDisk, AlwaysCutsTheShortWriteBeforeExiting) {
  std::string why;
  if (!mountSmall("64k", &why)) GTEST_SKIP() << why;
  const std::string conf = "AppendOnlyMode:\n  AppendOnly: \"yes\"\n  AppendFSync: \"always\"\n";
  const std::vector<std::pair<std::string, std::string>> env{{"RDB_DIR", data}};
  const std::string value(1000, 'v');
  int acked = 0;
  {
    ServerProcess a;
    ASSERT_TRUE(a.Start(conf, env)) << a.Stderr();
    RespClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", a.port));
    for (int i = 0; i < 1000; i++) {
      Reply r = c.Cmd({"SET", "k" + std::to_string(i), value});
      if (!r.ok() || r.isError()) break;
      acked++;
    }
    ASSERT_TRUE(a.Wait());
    EXPECT_EQ(a.result.status, 1);
    EXPECT_NE(a.Stdout().find("Can't recover from AOF write error when the AOF fsync policy is 'always'"),
              std::string::npos)
        << a.Stdout();
  }
  ASSERT_GT(acked, 10);
  ASSERT_LT(acked, 1000) << "the device never filled up";
  ASSERT_TRUE(grow("16m"));
  ServerProcess b;
  ASSERT_TRUE(b.Start(conf, env)) << b.Stdout();
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", b.port));
  EXPECT_EQ(c.Cmd({"DBSIZE"}).integer, acked);
  for (int i = 0; i < acked; i++) ASSERT_EQ(c.Cmd({"GET", "k" + std::to_string(i)}).str, value) << i;
}

}  // namespace
}  // namespace velk::test
